// The launcher's tool table and name handling, and the launcher itself run
// under redirected names against a stand-in tool.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "fixture_builder.h"
#include "launcher/tool_table.h"
#include "tests/common/scratch.h"

namespace {

namespace fs = std::filesystem;

// Walks the table up to the row whose compare length is 0, which ends it. The check inside the
// loop stops a longer table from running past the expected names, and the count at the end catches
// a shorter one.
TEST(ToolhopTable, HoldsTheSixToolsInOrder) {
  const char* expected[] = {"size", "strings", "locus", "unmangle", "tallyrep", "hdrpatch"};
  size_t i = 0;
  for (const tool_row* row = tool_table; row->compare_length != 0; ++row, ++i) {
    ASSERT_LT(i, std::size(expected));
    EXPECT_EQ(row->program_name(), expected[i]);
    // Five characters count at most: "size" is compared over 4, "strings" over 5.
    EXPECT_EQ(row->compare_length, std::min<size_t>(5, row->program_name().size()));
  }
  EXPECT_EQ(i, std::size(expected));
}

// The separator stays with the directory, so directory and base joined give the invoked name back.
// Without a separator the directory is empty, and after a trailing one the base is.
TEST(ToolhopTable, SplitsAtTheLastSeparatorOfEitherKind) {
  struct Case {
    const char* invoked;
    const char* directory;
    const char* base;
  } cases[] = {
      {"C:\\PKG\\BIN\\XTBSIZE.EXE", "C:\\PKG\\BIN\\", "XTBSIZE.EXE"},
      {"/opt/x/bin/xtbsize", "/opt/x/bin/", "xtbsize"},
      {"a/b\\c/d", "a/b\\c/", "d"},
      {"c:\\dos/mixed\\xtblocus", "c:\\dos/mixed\\", "xtblocus"},
      {"xtbsize", "", "xtbsize"},
      {"dir/", "dir/", ""},
      {"", "", ""},
  };
  for (const Case& c : cases) {
    invoked_name_parts parts = split_invoked_name(c.invoked);
    EXPECT_EQ(parts.directory, c.directory) << c.invoked;
    EXPECT_EQ(parts.base, c.base) << c.invoked;
  }
}

// An "xtb" prefix is dropped first, then the row's compare length decides. "XTBSTRIN.EXE" and
// "strinGS" agree with "strings" in five characters, while "strixx" differs at the fifth. Whatever
// follows the compared part, an extension included, has no say.
TEST(ToolhopTable, MatchesOverTheCompareLengthWithoutCase) {
  struct Case {
    const char* base;
    const char* tool;  // null: no row matches
  } cases[] = {
      {"XTBSIZE.EXE", "size"},
      {"xtbsize", "size"},
      {"size", "size"},
      {"SiZe", "size"},
      {"sizes", "size"},      // only four characters count for size
      {"siz", nullptr},       // too short for size's four
      {"xtbstrin.exe", "strings"},
      {"strinGS", "strings"},
      {"strin", "strings"},
      {"strixx", nullptr},
      {"XtBlocus", "locus"},
      {"locusts", "locus"},
      {"unman", "unmangle"},
      {"xtbunman.exe", "unmangle"},
      {"tally", "tallyrep"},
      {"tallyho", "tallyrep"},  // the full table name still goes into the path
      {"xtbhdrpa.exe", "hdrpatch"},
      {"HDRPATCH", "hdrpatch"},
      {"hdr", nullptr},
      {"xtb", nullptr},
      {"", nullptr},
      {"xtbxtbsize", nullptr},  // the prefix is dropped once only
      {"toolhop", nullptr},
      {"gcc", nullptr},
  };
  for (const Case& c : cases) {
    const tool_row* row = find_tool(c.base);
    if (c.tool == nullptr) {
      EXPECT_EQ(row, nullptr) << c.base;
    } else {
      // Must end the test on failure, because the next line reads through the pointer.
      ASSERT_NE(row, nullptr) << c.base;
      EXPECT_EQ(row->program_name(), c.tool) << c.base;
    }
  }
}

TEST(ToolhopTable, BuildsThePathBesideTheLauncherDirectory) {
  const tool_row* tally = find_tool("xtbtally");
  ASSERT_NE(tally, nullptr);
  // The directory is put in front unchanged, so it has to bring its own separator. The rest uses
  // forward slashes whatever kind the directory has.
  EXPECT_EQ(tool_path("C:\\PKG\\BIN\\", *tally), "C:\\PKG\\BIN\\../ia16-elf/bin/tallyrep.exe");
  EXPECT_EQ(tool_path("", *tally), "../ia16-elf/bin/tallyrep.exe");
  // A long directory is no problem for the path.
  std::string deep(3000, 'd');
  deep += '/';
  EXPECT_EQ(tool_path(deep, *tally), deep + "../ia16-elf/bin/tallyrep.exe");
}

// Runs the launcher with the given argument vector and environment; its
// standard output and error go to files in dir.
struct RunResult {
  // Stays -1 when the launcher could not be started or did not exit normally.
  int status = -1;
  std::string out, err;
};

// The program started is TOOLHOP_PATH whatever the first argument says, so a test can give the
// launcher a name without making a file of that name. The environment is just what env lists, with
// nothing passed on from the test itself, but the working folder is inherited.
RunResult run_launcher(const fs::path& dir, const std::vector<std::string>& args,
                 const std::vector<std::string>& env) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  std::string out_path = dir / "stdout", err_path = dir / "stderr";
  posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::vector<char*> argv, envp;
  // The pointers borrow the strings of args and env, which outlive the spawn call.
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  RunResult run;
  pid_t pid;
  int spawned = posix_spawn(&pid, TOOLHOP_PATH, &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return run;
  int wstatus = 0;
  // Waiting comes before reading, so that the output files are complete.
  waitpid(pid, &wstatus, 0);
  run.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
  auto out = fixture::read_file(out_path), err = fixture::read_file(err_path);
  run.out.assign(out.begin(), out.end());
  run.err.assign(err.begin(), err.end());
  return run;
}

// Gives every test a scratch tree with bin beside ia16-elf/bin. The bin folder has to exist even
// when nothing is put in it, because the tool's path climbs out of it through "..".
class ToolhopRun : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(root_ / "bin");
    fs::create_directories(root_ / "ia16-elf" / "bin");
  }

  // Puts the stand-in tool in the target directory under the tool's name.
  void install_probe(const std::string& tool) {
    // The copy takes over the permissions of the source, so it can be run. Installing the same
    // tool twice in one test would throw.
    fs::copy_file(PROBE_TOOL_PATH, root_ / "ia16-elf" / "bin" / (tool + ".exe"));
  }

  test_common::Scratch scratch_;
  // Initialized from scratch_, so it has to be declared after it.
  const fs::path root_{scratch_.path()};
};

TEST_F(ToolhopRun, RunsTheToolWithTheSameArgumentsAndEnvironment) {
  install_probe("locus");
  // No file of this name is made; the launcher takes both its directory and the tool from the
  // string.
  std::string invoked = (root_ / "bin" / "XTBLocus").string();
  RunResult run = run_launcher(root_, {invoked, "-e", "a b", "", "@resp"}, {"TOOLHOP_PROBE=passed"});
  std::string tool = (root_ / "bin").string() + "/../ia16-elf/bin/locus.exe";
  EXPECT_EQ(run.status, 7);  // the tool's own status
  // The tool sees its own path as argument 0, not the invoked name. The blank, the empty argument
  // and "@resp" arrive untouched.
  EXPECT_EQ(run.out, "[" + tool + "]\n[-e]\n[a b]\n[]\n[@resp]\nTOOLHOP_PROBE=passed\n");
  EXPECT_EQ(run.err, "");
}

TEST_F(ToolhopRun, FullTableNameIsUsedForALongerSpelling) {
  install_probe("unmangle");
  // Matches "unmangle" by its first five letters without case; the path below still uses the
  // table's spelling.
  std::string invoked = (root_ / "bin" / "unmanGLED").string();
  RunResult run = run_launcher(root_, {invoked}, {});
  EXPECT_EQ(run.status, 7);
  EXPECT_EQ(run.out, "[" + (root_ / "bin").string() + "/../ia16-elf/bin/unmangle.exe]\nTOOLHOP_PROBE=(unset)\n");
}

TEST_F(ToolhopRun, WithoutDirectoryThePathIsRelativeToTheCurrentDirectory) {
  install_probe("size");
  // The launcher starts in root_/bin, so ../ia16-elf/bin/ is found there.
  char* old = getcwd(nullptr, 0);
  // The launcher inherits the test's working folder, so the test itself has to move there.
  ASSERT_EQ(chdir((root_ / "bin").c_str()), 0);
  // The empty environment has no PATH, so a bare name yields no directory.
  RunResult run = run_launcher(root_, {"xtbsize", "x"}, {});
  // Going back keeps later tests in this process from starting in a folder that belongs to this
  // one.
  ASSERT_EQ(chdir(old), 0);
  std::free(old);
  EXPECT_EQ(run.status, 7);
  EXPECT_EQ(run.out, "[../ia16-elf/bin/size.exe]\n[x]\nTOOLHOP_PROBE=(unset)\n");
}

TEST_F(ToolhopRun, BareNameFoundThroughPathTakesThatEntrysDirectory) {
  install_probe("size");
  // This copy is there for the PATH search to find; the program started is still TOOLHOP_PATH.
  fs::copy_file(TOOLHOP_PATH, root_ / "bin" / "xtbsize");
  // Started from another folder, as a shell that searched PATH starts it: a
  // missing entry and an entry without the name come first.
  std::string bin = (root_ / "bin").string();
  // The first folder does not exist and the second has no xtbsize directly in it, so the search
  // has to go on to the third.
  std::string path = "PATH=" + (root_ / "missing").string() + ":" + (root_ / "ia16-elf").string() +
                     ":" + bin;
  RunResult run = run_launcher(root_, {"xtbsize", "x"}, {path});
  EXPECT_EQ(run.status, 7);
  EXPECT_EQ(run.out, "[" + bin + "/../ia16-elf/bin/size.exe]\n[x]\nTOOLHOP_PROBE=(unset)\n");
}

// Calls the search directly. Candidates that cannot run are put in front of a good one, so
// stopping at the first matching name would give the wrong directory.
TEST_F(ToolhopRun, PathSearchSkipsDirectoriesAndFilesThatCannotRun) {
  fs::create_directories(root_ / "a" / "xtbsize");              // a directory of that name
  fs::create_directories(root_ / "b");
  fixture::write_file(root_ / "b" / "xtbsize", {'#', '!'});     // not executable
  // Leaves no execute permission for anyone.
  chmod((root_ / "b" / "xtbsize").c_str(), 0644);
  fs::copy_file(TOOLHOP_PATH, root_ / "bin" / "xtbsize");
  std::string list = (root_ / "a").string() + ":" + (root_ / "b").string() + ":" +
                     (root_ / "bin").string() + "/";
  // The entry already ends in a slash and must not get a second one.
  EXPECT_EQ(directory_on_path("xtbsize", list.c_str()), (root_ / "bin").string() + "/");
  // When nothing on the list can run, the result is empty, as it is for a null list.
  EXPECT_EQ(directory_on_path("xtbsize", (root_ / "a").c_str()), "");
  EXPECT_EQ(directory_on_path("xtbsize", nullptr), "");
  // An empty entry is the current directory.
  char* old = getcwd(nullptr, 0);
  ASSERT_EQ(chdir((root_ / "bin").c_str()), 0);
  // The leading colon makes the first entry empty, and the copy in bin is found through it.
  EXPECT_EQ(directory_on_path("xtbsize", ":/nonexistent"), "./");
  ASSERT_EQ(chdir(old), 0);
  std::free(old);
}

TEST_F(ToolhopRun, UnknownNameWritesOneByteAndExits127) {
  // The base names are one with no row, the launcher's own, an empty one, and a prefix with
  // nothing behind it.
  for (const char* invoked : {"xtbgcc", "/some/dir/toolhop", "", "xtb"}) {
    RunResult run = run_launcher(root_, {invoked, "arg"}, {});
    EXPECT_EQ(run.status, 127) << invoked;
    EXPECT_EQ(run.out, "") << invoked;
    // Standard error holds this single byte, with no line end after it.
    EXPECT_EQ(run.err, "\xA8") << invoked;
  }
}

TEST_F(ToolhopRun, NoArgumentsAtAllNamesNoTool) {
  // The argument vector is just the closing null pointer, and the outcome has to match that of an
  // unknown name.
  RunResult run = run_launcher(root_, {}, {});
  EXPECT_EQ(run.status, 127);
  EXPECT_EQ(run.err, "\xA8");
}

TEST_F(ToolhopRun, ToolThatCannotStartIsReported) {
  // Missing tool, then one without execute permission.
  std::string invoked = (root_ / "bin" / "xtbstrings").string();
  std::string tool = (root_ / "bin").string() + "/../ia16-elf/bin/strings.exe";
  // Has to run before the file is written below, while the tool is still missing.
  RunResult missing = run_launcher(root_, {invoked}, {});
  EXPECT_EQ(missing.status, 127);
  EXPECT_EQ(missing.out, "");
  EXPECT_EQ(missing.err, "Cannot run " + tool + ": No such file or directory\n");

  // Now the path exists but may not be executed. The status stays 127 as for a missing tool, so
  // the reason in the message is what tells the two apart.
  fixture::write_file(root_ / "ia16-elf" / "bin" / "strings.exe", {'#', '!'});
  chmod((root_ / "ia16-elf" / "bin" / "strings.exe").c_str(), 0644);
  RunResult denied = run_launcher(root_, {invoked}, {});
  EXPECT_EQ(denied.status, 127);
  EXPECT_EQ(denied.err, "Cannot run " + tool + ": Permission denied\n");
}

}  // namespace
