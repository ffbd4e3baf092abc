// locus reading its debugging information from another file (found by
// build id, by debug link, or the alternate file a link names): the file
// read is the file that was checked.  Each candidate is opened once, and
// what the name becomes after that open never matters; a name flipped to
// a FIFO before a second open would hold locus for ever.  A file cut short
// under its check is a file cut under the run, not another file.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "fixture_builder.h"
#include "support/filenames.h"
#include "tests/common/scratch.h"
#include "tests/common/shell.h"

namespace {

const std::string kFixtures = std::string(VT_FIXTURES) + "/";

struct Case {
  const char* what;
  const char* program;  // fixture, copied into the working folder
  std::vector<std::pair<std::string, std::string>> files;  // fixture, name there
  const char* watched;  // the candidate's path as locus opens it ("@" the folder)
  const char* options;
  const char* addresses;
  const char* answer;  // in the answers, from the file found
};
const Case kCases[] = {
    {"build id", "dwarf/stripped-id.exe",
     {{"dwarf/build-id/.build-id/de/bffeac620aa6a039ed1a8f4344adfc433c60df.debug",
       ".build-id/de/bffeac620aa6a039ed1a8f4344adfc433c60df.debug"}},
     ".build-id/de/bffeac620aa6a039ed1a8f4344adfc433c60df.debug", "-f", "1059",
     "sum_squares\n/src/lines.c:14\n"},
    {"debug link", "dwarf/stripped-link.exe", {{"dwarf/linked.debug", "linked.debug"}},
     "@/linked.debug", "-f", "10f8", "twice\n/src/util.c:7\n"},
    {"alternate file", "dwarf/alt/shared/c-one", {{"dwarf/alt/shared/c.debug", "c.debug"}},
     "@/c.debug", "-f -i", "16de", "dist2\n/src/./geom.h:5\nmain\n/src/one.c:7\n"},
};

// The case's files in a fresh folder.
struct Folder {
  explicit Folder(const Case& c)
      : program(dir.write(file_base_name(c.program), fixture::read_file(kFixtures + c.program))),
        watched(c.watched[0] == '@' ? dir.path() + (c.watched + 1) : c.watched),
        watched_file(watched[0] == '/' ? watched : dir.path(watched)) {
    for (const auto& [from, to] : c.files) dir.write(to, fixture::read_file(kFixtures + from));
  }
  test_common::Scratch dir;
  std::string program;
  std::string watched;       // as locus names it, from the folder
  std::string watched_file;  // as the test names it
};

// The shell command that runs locus on the case in its folder, with the
// environment given (a preloaded stand-in and its settings); its standard
// error goes to the folder's file "err" when `err` is set.
std::string locus_command(const Folder& folder, const Case& c, const std::string& env,
                          bool err = false) {
  return "(cd '" + folder.dir.path() + "' && timeout 60 env " + env + " '" LOCUS_PATH "' " +
         c.options + " -e '" + folder.program + "' " + c.addresses +
         (err ? " 2>'" + folder.dir.path("err") + "')" : ")");
}

TEST(LocusDebugFiles, EachCandidateIsOpenedOnceAndReadThroughThatOpen) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    Folder folder(c);
    const test_common::Scratch& dir = folder.dir;
    const test_common::ShellResult plain = test_common::run_shell(locus_command(folder, c, ""));
    ASSERT_EQ(plain.status, 0) << plain.output;
    ASSERT_NE(plain.output.find(c.answer), std::string::npos) << plain.output;

    ASSERT_EQ(mkfifo(dir.path("fifo").c_str(), 0600), 0);
    const test_common::ShellResult watching = test_common::run_shell(locus_command(
        folder, c,
        "LD_PRELOAD='" OPEN_WATCH_PATH "' VT_WATCH_PATH='" + folder.watched +
            "' VT_WATCH_FIFO='" + dir.path("fifo") + "' VT_WATCH_LOG='" + dir.path("log") +
            "'"));
    EXPECT_EQ(watching.status, 0) << watching.output;
    EXPECT_EQ(watching.output, plain.output);
    const fixture::byte_vector log = fixture::read_file(dir.path("log"));
    EXPECT_EQ(std::string(log.begin(), log.end()), "open\n");
  }
}

// The debug file cut short under its check (the stand-in for mmap() and
// read() preloaded into locus cuts it once locus opened it and learned its
// size, before locus read a byte of it): locus says so of it, as of any
// file cut under the run, with status 1 and no answer.  A debug link's
// file is so also when it is large and of another CRC (a sparse tail of a
// gigabyte: the CRC pass, cut at its first page, is not read to its end).
// Not cut, a file of another CRC is passed over in silence.
TEST(LocusDebugFiles, AFileCutUnderItsCheckIsAFileTruncated) {
  const Case& link = kCases[1];
  const struct {
    const Case& c;
    int64_t padded;  // the debug file's size, grown with zeros (0: as it is)
    int64_t cut;     // the size it is cut to; -1: half its size, below: that much short
  } runs[] = {
      {kCases[0], 0, -1},
      {link, 0, 0},
      {link, 0, -1},
      {link, 0, -100},  // inside its last page: the bytes lost read as zeros
      {link, 1 << 30, 4096},
      {kCases[2], 0, -1},
  };
  for (const auto& run : runs) {
    SCOPED_TRACE(std::string(run.c.what) + ", cut to " + std::to_string(run.cut));
    Folder folder(run.c);
    const std::string& file = folder.watched_file;
    if (run.padded != 0) ASSERT_EQ(truncate(file.c_str(), run.padded), 0);
    const int64_t size = static_cast<int64_t>(std::filesystem::file_size(file));
    const int64_t cut = run.cut == -1 ? size / 2 : run.cut < 0 ? size + run.cut : run.cut;
    const test_common::ShellResult r = test_common::run_shell(
        locus_command(folder, run.c,
                      "LD_PRELOAD='" CUT_ON_MAP_PATH "' VT_CUT_PATH='" + folder.watched +
                          "' VT_CUT_SIZE=" + std::to_string(cut),
                      true),
        false);
    EXPECT_EQ(std::filesystem::file_size(file), static_cast<uintmax_t>(cut));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.output, "");
    EXPECT_EQ(folder.dir.read("err"),
              std::string(LOCUS_PATH) + ": " + folder.watched + ": file truncated\n");
  }

  Folder folder(link);
  const std::string& file = folder.watched_file;
  ASSERT_EQ(truncate(file.c_str(), std::filesystem::file_size(file) + 4096), 0);
  const test_common::ShellResult r =
      test_common::run_shell(locus_command(folder, link, "", true), false);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.output, "twice\n??:?\n");
  EXPECT_EQ(folder.dir.read("err"), "");
}

}  // namespace
