// Every program with its standard output on a full device, and on a pipe
// nobody reads with SIGPIPE ignored: each write fails, and the run must say
// so once, naming the cause, and end with status 1.  The ones that read
// their input as they answer stop reading at the first failed write.
// With SIGPIPE at its default the process ends by the signal, quietly; an
// output never written gives no message; and a header that hdrpatch cannot
// write back is reported with the file left as it was.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/common/scratch.h"
#include "tests/common/spawned.h"

namespace {

namespace fs = std::filesystem;

const std::string kFixtures = VT_FIXTURES;

// The two broken outputs and the cause each must be named by.
enum class sink { full_device, closed_pipe };

struct broken_output {
  int fd = -1;
  ~broken_output() {
    if (fd >= 0) close(fd);
  }
};

// A descriptor every write to which fails.
void open_broken(sink kind, broken_output& out) {
  if (kind == sink::full_device) {
    out.fd = open("/dev/full", O_WRONLY);
    return;
  }
  int ends[2];
  if (pipe(ends) != 0) return;
  close(ends[0]);
  out.fd = ends[1];
}

const char* cause_of(sink kind) {
  return kind == sink::full_device ? "No space left on device" : "Broken pipe";
}

// Inputs that make plenty of output: lines that are strings, addresses
// and symbol-like words all at once.
std::string address_lines(size_t count) {
  std::string text;
  text.reserve(count * 7);
  for (size_t i = 0; i < count; ++i) text += "0x1000\n";
  return text;
}

std::vector<std::string> repeated(std::vector<std::string> front, const std::string& item,
                                  size_t count) {
  for (size_t i = 0; i < count; ++i) front.push_back(item);
  return front;
}

struct program_case {
  const char* what;
  std::string program;
  std::vector<std::string> args;  // argument 0 first
  bool reads_input = false;       // standard input: the address lines
  // The message's prefix: the program's name, as its other messages have it.
  std::string prefix;
};

class OutputErrors : public ::testing::Test {
 protected:
  void SetUp() override {
    input_ = scratch_.write("input", address_lines(600000));  // 4.2 MB
    // A toolhop layout: the launcher under a redirected name, the tool
    // where it looks for it.
    fs::create_directories(scratch_.path("bin"));
    fs::create_directories(scratch_.path("ia16-elf/bin"));
    fs::create_symlink(TOOLHOP_PATH, scratch_.path("bin/xtbstrings"));
    fs::create_symlink(STRINGS_PATH, scratch_.path("ia16-elf/bin/strings.exe"));
  }

  std::vector<program_case> cases() const {
    const std::string prog = kFixtures + "/tallyrep/prog";
    const std::string gmon = kFixtures + "/tallyrep/both.gmon";
    return {
        {"size", SIZE_PATH, repeated({"size"}, prog, 400), false, "size: "},
        {"size -A", SIZE_PATH, repeated({"size", "-A"}, prog, 100), false, "size: "},
        {"size --help", SIZE_PATH, {"size", "--help"}, false, "size: "},
        {"strings -a", STRINGS_PATH, {"strings", "-a", input_}, false, "strings: "},
        {"strings, standard input", STRINGS_PATH, {"strings"}, true, "strings: "},
        {"strings -v", STRINGS_PATH, {"strings", "-v"}, false, "strings: "},
        {"locus -f", LOCUS_PATH, repeated({"locus", "-f", "-e", prog}, "0x1000", 3000), false,
         "locus: "},
        {"locus, standard input", LOCUS_PATH, {"locus", "-f", "-e", prog}, true, "locus: "},
        {"locus --help", LOCUS_PATH, {"locus", "--help"}, false, "locus: "},
        {"unmangle", UNMANGLE_PATH, repeated({"unmangle"}, "_Z1fv", 3000), false, "unmangle: "},
        {"unmangle, standard input", UNMANGLE_PATH, {"unmangle"}, true, "unmangle: "},
        {"unmangle -v", UNMANGLE_PATH, {"unmangle", "-v"}, false, "unmangle: "},
        {"tallyrep -b", TALLYREP_PATH, {"tallyrep", "-b", prog, gmon}, false, "tallyrep: "},
        {"tallyrep --help", TALLYREP_PATH, {"tallyrep", "--help"}, false, "tallyrep: "},
        {"tallyrep -v", TALLYREP_PATH, {"tallyrep", "-v"}, false, "tallyrep: "},
        {"hdrpatch --help", HDRPATCH_PATH, {"hdrpatch", "--help"}, false, "hdrpatch: Error: "},
        {"hdrpatch -v", HDRPATCH_PATH, {"hdrpatch", "-v"}, false, "hdrpatch: Error: "},
        // toolhop prints nothing itself: it is the tool it runs, under the
        // path it ran it by.
        {"toolhop", scratch_.path("bin/xtbstrings"),
         {scratch_.path("bin/xtbstrings"), "-a", input_}, false,
         scratch_.path("bin/") + "../ia16-elf/bin/strings.exe: "},
    };
  }

  test_common::Scratch scratch_;
  std::string input_;
};

TEST_F(OutputErrors, EveryProgramReportsTheFailedWriteOnce) {
  const off_t input_size = static_cast<off_t>(fs::file_size(input_));
  for (const sink kind : {sink::full_device, sink::closed_pipe}) {
    for (const program_case& c : cases()) {
      SCOPED_TRACE(std::string(c.what) + (kind == sink::full_device ? ", /dev/full" : ", pipe"));
      broken_output out;
      open_broken(kind, out);
      ASSERT_GE(out.fd, 0);
      const int in = c.reads_input ? open(input_.c_str(), O_RDONLY) : -1;
      const test_common::Spawned r = test_common::spawn_and_wait(
          {.program = c.program, .args = c.args, .stdin_fd = in, .stdout_fd = out.fd,
           .ignore_sigpipe = true});
      ASSERT_TRUE(r.exited) << "signal " << r.signal;
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.err, c.prefix + "write error: " + cause_of(kind) + "\n");
      if (in >= 0) {
        // The input shares its offset with ours: how far it was read.
        EXPECT_LT(lseek(in, 0, SEEK_CUR), input_size / 2);
        close(in);
      }
    }
  }
}

// A write into a pipe nobody reads ends the process by SIGPIPE where it is
// not ignored: no message, whether it reads its input or its arguments.
TEST_F(OutputErrors, SigpipeAtItsDefaultEndsTheRunQuietly) {
  for (const program_case& c : cases()) {
    if (c.what != std::string("strings -a") && c.what != std::string("locus, standard input"))
      continue;
    SCOPED_TRACE(c.what);
    broken_output out;
    open_broken(sink::closed_pipe, out);
    const int in = c.reads_input ? open(input_.c_str(), O_RDONLY) : -1;
    const test_common::Spawned r = test_common::spawn_and_wait(
        {.program = c.program, .args = c.args, .stdin_fd = in, .stdout_fd = out.fd});
    if (in >= 0) close(in);
    EXPECT_FALSE(r.exited);
    EXPECT_EQ(r.signal, SIGPIPE);
    EXPECT_EQ(r.err, "");
  }
}

// A run that writes nothing on its standard output has nothing to report
// there, whatever that output is: hdrpatch editing a header, tallyrep
// writing its sum.
TEST_F(OutputErrors, OutputNeverWrittenGivesNoMessage) {
  fs::copy_file(kFixtures + "/hdrpatch/obj32.o", scratch_.path("obj32.o"));
  const std::string prog = kFixtures + "/tallyrep/prog";
  const struct {
    const char* program;
    std::vector<std::string> args;
  } runs[] = {
      {HDRPATCH_PATH, {"hdrpatch", "--output-type", "exec", scratch_.path("obj32.o")}},
      {TALLYREP_PATH, {"tallyrep", "-s", prog, kFixtures + "/tallyrep/both.gmon"}},
  };
  for (const sink kind : {sink::full_device, sink::closed_pipe}) {
    for (const auto& run : runs) {
      SCOPED_TRACE(run.args[0]);
      broken_output out;
      open_broken(kind, out);
      const test_common::Spawned r = test_common::spawn_and_wait(
          {.program = run.program, .args = run.args, .stdout_fd = out.fd,
           .ignore_sigpipe = true, .cwd = scratch_.path()});
      EXPECT_TRUE(r.exited);
      EXPECT_EQ(r.status, 0);
      EXPECT_EQ(r.err, "");
    }
  }
  // Nor does a standard output that is not open at all (the run's one
  // message is its own).
  const test_common::Spawned closed = test_common::spawn_and_wait(
      {.program = HDRPATCH_PATH,
       .args = {"hdrpatch", "--output-type", "rel", scratch_.path("missing.o")},
       .stdout_fd = test_common::kClosedStream});
  EXPECT_EQ(closed.status, 1);
  EXPECT_EQ(closed.err, "hdrpatch: Error: '" + scratch_.path("missing.o") + "': No such file\n");
}

// hdrpatch writes the header back in place; a write that fails (the file
// may grow no further than its first byte) is reported with status 1, and
// the bytes written before the failure are those the file had.
TEST_F(OutputErrors, HeaderThatCannotBeWrittenBackIsReported) {
  const std::string file = scratch_.path("obj32.o");
  fs::copy_file(kFixtures + "/hdrpatch/obj32.o", file);
  const std::string before = scratch_.read("obj32.o");
  const test_common::Spawned r = test_common::spawn_and_wait(
      {.program = HDRPATCH_PATH,
       .args = {"hdrpatch", "--output-type", "exec", "--output-osabi", "linux", file},
       .file_size_limit = 1});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "hdrpatch: Error: " + file + ": Failed to update ELF header: File too large\n");
  EXPECT_EQ(scratch_.read("obj32.o"), before);
}

}  // namespace
