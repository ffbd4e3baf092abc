/*
 * Checks how the temporary directory is chosen, how files are created in it, and what callers get
 * on failure. Code that depends on TMPDIR, TMP or TEMP runs through run_in_child, and the parent
 * judges it by the returned status, output and abort flag. make_unique_file takes its directory
 * from the template, so its tests call it directly in the test process. The fixture supplies two
 * separate directories, so a result shows which environment variable won.
 */
#include "support/tempfiles.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <regex>
#include <string>

#include "child_process.h"
#include "tests/common/scratch.h"

namespace {

using test_support::run_in_child;

class TempFiles : public testing::Test {
 protected:
  // Declared before the path strings because members are initialised in declaration order and the
  // strings call path() on these objects.
  test_common::Scratch scratch_a_, scratch_b_;
  const std::string dir_a_ = scratch_a_.path(), dir_b_ = scratch_b_.path();
};

// The directory is chosen once per process, so each environment is tried
// in a child of its own; the child prints what it chose.
std::string chosen_with(const char* tmpdir, const char* tmp, const char* temp) {
  auto r = run_in_child([&] {
    // A null value unsets the variable, so nothing inherited from the parent's environment can
    // decide the result.
    auto set = [](const char* var, const char* value) {
      if (value) setenv(var, value, 1); else unsetenv(var);
    };
    set("TMPDIR", tmpdir);
    set("TMP", tmp);
    set("TEMP", temp);
    std::fputs(temp_directory(), stdout);
    std::fflush(stdout);
    // Compares the two returned pointers, not the texts. A differing pointer adds " (not cached)"
    // to the output, which then no longer equals the expected path.
    std::fputs(temp_directory() == temp_directory() ? "" : " (not cached)", stdout);
  });
  EXPECT_EQ(r.status, 0);
  return r.out;
}

TEST_F(TempFiles, DirectoryComesFromTheEnvironmentInOrder) {
  const char* a = dir_a_.c_str();
  const char* b = dir_b_.c_str();
  // Never created, so a variable naming it has to be passed over in favour of the next one.
  const std::string missing = dir_a_ + "/missing";
  EXPECT_EQ(chosen_with(a, b, b), dir_a_ + "/");
  EXPECT_EQ(chosen_with(nullptr, a, b), dir_a_ + "/");
  EXPECT_EQ(chosen_with(missing.c_str(), nullptr, b), dir_b_ + "/");
  EXPECT_EQ(chosen_with(nullptr, missing.c_str(), a), dir_a_ + "/");
  // Nothing set: the host's default temporary directory.
  EXPECT_EQ(chosen_with(nullptr, nullptr, nullptr), std::string(P_tmpdir) + "/");
}

TEST_F(TempFiles, CreatedFilesAreEmptyPrivateAndUnique) {
  auto r = run_in_child([&] {
    unsetenv("TMPDIR");
    setenv("TMP", dir_a_.c_str(), 1);
    char* one = create_temp_file(nullptr);
    char* two = create_temp_file(nullptr);  // same microsecond or not: distinct
    char* three = create_temp_file_with_prefix("pre", ".sfx");
    std::printf("%s\n%s\n%s\n", one, two, three);
    std::free(one);
    std::free(two);
    std::free(three);
  });
  ASSERT_EQ(r.status, 0) << r.err;
  // A null prefix gives "cc", and six letters or digits stand between prefix and suffix.
  const std::regex lines(dir_a_ + "/cc[a-zA-Z0-9]{6}\n" + dir_a_ + "/cc[a-zA-Z0-9]{6}\n" + dir_a_ +
                         "/pre[a-zA-Z0-9]{6}\\.sfx\n");
  EXPECT_TRUE(std::regex_match(r.out, lines)) << r.out;
  int files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir_a_)) {
    files++;
    struct stat st;
    ASSERT_EQ(stat(entry.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
  EXPECT_EQ(files, 3);
}

TEST_F(TempFiles, MakeUniqueFileChecksTheTemplate) {
  // suffix counts the characters after the six X's: ".c" needs 2, and the same template with 0 is
  // malformed.
  struct Case { std::string templ; int suffix; bool ok; };
  const Case cases[] = {
      {dir_a_ + "/fileXXXXXX", 0, true},
      {dir_a_ + "/fileXXXXXX.c", 2, true},
      {dir_a_ + "/fileXXXXXX.c", 0, false},
      {dir_a_ + "/fileXXXXX", 0, false},
      {"XXXXXX", 0, true},
      {"XXXXX", 0, false},
      {"XXXXXX", 1, false},
      {"abc", 10, false},
  };
  const auto old_cwd = std::filesystem::current_path();
  // The bare "XXXXXX" template creates its file in the current directory, so the test moves into a
  // scratch one and back afterwards.
  std::filesystem::current_path(dir_b_);
  for (const Case& c : cases) {
    std::string buffer = c.templ;
    const int fd = make_unique_file(buffer.data(), c.suffix);
    EXPECT_EQ(fd >= 0, c.ok) << c.templ << " " << c.suffix;
    if (fd >= 0) {
      close(fd);
      EXPECT_EQ(buffer.find("XXXXXX"), std::string::npos) << buffer;
      EXPECT_EQ(buffer.size(), c.templ.size());
      EXPECT_EQ(buffer.substr(buffer.size() - c.suffix), c.templ.substr(c.templ.size() - c.suffix));
      EXPECT_TRUE(std::filesystem::exists(buffer));
    } else {
      EXPECT_EQ(buffer, c.templ) << "a malformed template is left unchanged";
    }
  }
  std::filesystem::current_path(old_cwd);
}

TEST_F(TempFiles, FailureClearsTheTemplate) {
  std::string buffer = dir_a_ + "/no/such/dir/fXXXXXX";
  EXPECT_EQ(make_unique_file(buffer.data(), 0), -1);
  EXPECT_EQ(errno, ENOENT);
  // An emptied buffer tells a failed creation from a malformed template, which stays as it was.
  EXPECT_EQ(buffer[0], '\0');
}

TEST_F(TempFiles, CreateFailureAbortsWithAMessage) {
  // A directory that passes the access check but cannot hold files is not
  // to be had; a prefix naming a missing subdirectory fails the same way.
  auto r = run_in_child([&] {
    setenv("TMPDIR", dir_a_.c_str(), 1);
    create_temp_file_with_prefix("missing/sub", nullptr);
  });
  EXPECT_TRUE(r.aborted);
  // The message names the chosen directory, without the prefix that caused the failure.
  EXPECT_EQ(r.err, "Cannot create temporary file in " + dir_a_ + "/: No such file or directory\n");
}

}  // namespace
