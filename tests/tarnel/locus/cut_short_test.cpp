// locus answering from a pipe while its file is cut short under it
// (tests/fixtures/dwarf/wide: many units, .debug_line and .debug_str read
// in place, the other sections inflated): after the first answer the copy
// it reads is truncated, then the other addresses come.  Every answer
// printed is the intact file's, and the run either answers them all or
// ends with the file's error and a nonzero status.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/common/opened.h"
#include "tests/common/scratch.h"

namespace {

const std::string kWide = std::string(VT_FIXTURES) + "/dwarf/wide/";

struct Function {
  std::string address;
  std::string answer;  // what `locus -f` prints for its first address
};

// Every function of wide.exe: wide_NNN_K starts at line 4K + 2 of
// wide-NNN.c.
std::vector<Function> functions() {
  std::vector<Function> all;
  std::ifstream list(kWide + "wide.addr");
  std::string address, name;
  while (list >> address >> name) {
    const std::string unit = name.substr(5, 3);
    const int k = std::stoi(name.substr(9));
    all.push_back({"0x" + address,
                   name + "\n/src/wide-" + unit + ".c:" + std::to_string(4 * k + 2) + "\n"});
  }
  return all;
}

// locus -f on a file, its standard input and output through pipes, its
// standard error into a file.
class Coprocess {
 public:
  Coprocess(const std::string& program, const std::string& err_path) {
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], STDIN_FILENO);
      dup2(out[1], STDOUT_FILENO);
      const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(err, STDERR_FILENO);
      for (int fd : {in[0], in[1], out[0], out[1], err}) close(fd);
      execl(LOCUS_PATH, "locus", "-f", "-e", program.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    to_ = in[1];
    from_ = fdopen(out[0], "r");
  }
  ~Coprocess() { finish(); }

  bool started() const { return pid_ > 0 && from_ != nullptr; }
  void write_text(const std::string& text) {
    if (to_ >= 0) (void)!::write(to_, text.data(), text.size());
  }
  std::string read_lines(int count) {
    std::string text;
    char* line = nullptr;
    size_t size = 0;
    while (count-- > 0 && getline(&line, &size, from_) > 0) text += line;
    std::free(line);
    return text;
  }
  // Closes its input, reads the rest of its output and waits for it; its
  // exit status, or -1 when it did not exit.
  int finish(std::string* rest = nullptr) {
    if (to_ >= 0) close(to_);
    to_ = -1;
    if (from_ != nullptr) {
      char buffer[4096];
      size_t got;
      while ((got = std::fread(buffer, 1, sizeof buffer, from_)) > 0)
        if (rest != nullptr) rest->append(buffer, got);
      std::fclose(from_);
      from_ = nullptr;
    }
    if (pid_ <= 0) return -1;
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
  int to_ = -1;
  FILE* from_ = nullptr;
};

// Where the plain line table lies in the file.
struct Extent {
  int64_t at = 0;
  uint32_t size = 0;
};
Extent line_table() {
  test_common::Opened wide(kWide + "wide.exe", nullptr, obk_object);
  const obk_section* s = wide ? obk_section_by_name(wide, ".debug_line") : nullptr;
  return s != nullptr ? Extent{s->filepos, s->size} : Extent{};
}

TEST(LocusFileCutShort, AnswersPrintedAreTheIntactFilesThenAllOrTheError) {
  signal(SIGPIPE, SIG_IGN);  // a run that ended takes no more input
  const std::vector<Function> all = functions();
  ASSERT_GT(all.size(), 1000u);
  const Extent line = line_table();
  ASSERT_GT(line.size, 3 * 4096u);
  // The first function of each unit, the first unit's first: the later
  // units' lines and names lie in pages the first answer never read.
  std::vector<const Function*> asked;
  for (size_t i = 0; i < all.size(); i += 12) asked.push_back(&all[i]);
  std::string later;
  for (size_t i = 1; i < asked.size(); ++i) later += asked[i]->address + "\n";

  const struct {
    const char* what;
    int64_t size;
  } cuts[] = {
      {"to nothing", 0},
      {"at a page in the line table", (line.at + line.size / 2) & ~int64_t{4095}},
      {"inside a page of the line table", line.at + line.size / 2 + 100},
  };
  for (const auto& cut : cuts) {
    SCOPED_TRACE(cut.what);
    test_common::Scratch scratch;
    const std::string copy = scratch.path("wide.exe");
    std::filesystem::copy_file(kWide + "wide.exe", copy);
    Coprocess locus(copy, scratch.path("err"));
    ASSERT_TRUE(locus.started());
    locus.write_text(asked[0]->address + "\n");
    ASSERT_EQ(locus.read_lines(2), asked[0]->answer);
    ASSERT_EQ(truncate(copy.c_str(), cut.size), 0);
    locus.write_text(later);
    std::string printed;
    const int status = locus.finish(&printed);
    const std::string err = scratch.read("err");

    // Whole answers, each the intact file's, in order.
    std::string expected;
    size_t answered = 0;
    while (answered + 1 < asked.size() && expected.size() < printed.size())
      expected += asked[++answered]->answer;
    EXPECT_EQ(printed, expected);
    if (status == 0) {
      EXPECT_EQ(answered, asked.size() - 1);
      EXPECT_EQ(err, "");
    } else {
      EXPECT_EQ(status, 1);
      EXPECT_EQ(err, "locus: " + copy + ": file truncated\n");
    }
  }
}

}  // namespace
