// strings printing into a pipe while the file it scans is cut short under
// it: once its first string came, the file is truncated, then the rest of
// its output is read.  Every string printed is the file's own; the run
// either prints them all or, having printed every string of the bytes the
// file kept that it read, ends with the file's error and status 1.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "fixture_builder.h"
#include "tests/common/scratch.h"

extern char** environ;

namespace {

// Lines of text, each a string of its own: "sNNNNNNN-" and 16 letters.
std::string text_lines(size_t count, size_t first = 0) {
  std::string text;
  char line[32];
  for (size_t i = first; i < first + count; ++i) {
    std::snprintf(line, sizeof line, "s%07zu-abcdefghijklmnop\n", i);
    text += line;
  }
  return text;
}
constexpr size_t kLine = 26;

// Whether the output is the text wanted; else where they part (the whole
// texts are too long for a readable difference).
::testing::AssertionResult same_text(const std::string& printed, const std::string& wanted) {
  if (printed == wanted) return ::testing::AssertionSuccess();
  size_t at = 0;
  while (at < printed.size() && at < wanted.size() && printed[at] == wanted[at]) ++at;
  return ::testing::AssertionFailure()
         << printed.size() << " bytes printed, " << wanted.size() << " wanted, parting at " << at
         << ": \"" << printed.substr(at, 40) << "\" for \"" << wanted.substr(at, 40) << "\"";
}


TEST(StringsFileCutShort, StringsPrintedAreTheFilesThenAllOrTheError) {
  test_common::Scratch scratch;
  constexpr size_t kHalf = 40000;  // lines: a megabyte or so
  const std::string front = text_lines(kHalf), back = text_lines(kHalf, kHalf);
  fixture::Elf32Builder elf;
  elf.add_section({.name = ".data", .flags = 3,
                   .data = fixture::byte_vector(front.begin(), front.end())});
  elf.add_section({.name = ".data.more", .flags = 3,
                   .data = fixture::byte_vector(back.begin(), back.end())});
  const fixture::byte_vector object = elf.build();
  const struct {
    const char* what;
    std::vector<std::string> options;
    std::string file;   // its bytes
    int64_t cut;        // where it is cut
    std::string kept;   // what must be printed of it when it ends in error
  } cases[] = {
      // Read to its end: every string before the cut, then the error.
      {"the whole file", {}, front + back, static_cast<int64_t>(kHalf * 3 / 2 * kLine),
       text_lines(kHalf * 3 / 2)},
      // Sections read whole: the first, read before the cut, and no more.
      {"its data sections", {"-d"}, std::string(object.begin(), object.end()),
       static_cast<int64_t>(object.size() * 3 / 4), front},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = scratch.write("cut", c.file);
    const std::string err_path = scratch.path("err");
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    std::vector<std::string> args = {"strings"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    args.push_back(path);
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, STRINGS_PATH, &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    FILE* from = fdopen(out[0], "r");
    ASSERT_NE(from, nullptr);

    // Its first string is out: it has begun reading, and the pipe holds
    // it back long before the end.
    std::string printed(kLine, '\0');
    ASSERT_EQ(std::fread(printed.data(), 1, kLine, from), kLine);
    ASSERT_EQ(truncate(path.c_str(), c.cut), 0);
    char buffer[65536];
    size_t got;
    while ((got = std::fread(buffer, 1, sizeof buffer, from)) > 0) printed.append(buffer, got);
    std::fclose(from);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    const std::string err = scratch.read("err");
    if (WEXITSTATUS(status) == 0) {
      EXPECT_TRUE(same_text(printed, front + back));
      EXPECT_EQ(err, "");
    } else {
      EXPECT_EQ(WEXITSTATUS(status), 1);
      EXPECT_TRUE(same_text(printed, c.kept));
      EXPECT_EQ(err, "strings: " + path + ": file truncated\n");
    }
  }
}

}  // namespace
