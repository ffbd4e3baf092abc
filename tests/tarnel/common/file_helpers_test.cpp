// Permission strings, temporary names beside a file, member-path safety and
// the input-file check.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "fixture_builder.h"
#include "tarnel/common/tool_common.h"
#include "tests/common/scratch.h"

namespace {

// A set-id bit shares the place of the execute letter of its class: a small s when execute is set
// as well, a capital S when it is not. So set-user-id with 0644 turns the owner's rw- into rwS,
// while with 0755 rwx becomes rws.
TEST(ModeString, TypeLettersAndSetIdBits) {
  struct Case { unsigned long mode; const char* text; };
  const Case cases[] = {
      {S_IFDIR | 0755, "drwxr-xr-x"},
      {S_IFREG | S_ISUID | 0644, "-rwSr--r--"},
      {S_IFREG | S_ISUID | 0755, "-rwsr-xr-x"},
      {S_IFREG | S_ISGID | 0750, "-rwxr-s---"},
      {S_IFREG | S_ISGID | 0740, "-rwxr-S---"},
      {S_IFLNK | 0777, "lrwxrwxrwx"},
      {S_IFBLK | 0660, "brw-rw----"},
      {S_IFCHR | 0600, "crw-------"},
      {S_IFIFO | 0644, "prw-r--r--"},
      {S_IFREG | 0, "----------"},
  };
  for (const Case& c : cases) {
    char buffer[11] = {};
    mode_string(c.mode, buffer);
    // The length is given because the ten characters carry no terminator of their own; the
    // zero-filled eleventh byte shows up a stray character written past them.
    EXPECT_EQ(std::string(buffer, 10), c.text) << std::oct << c.mode;
    EXPECT_EQ(buffer[10], '\0');  // exactly ten characters are written
  }
}

// The file name is cut at the last separator of either kind, and that separator comes out as a
// forward slash, while earlier backslashes stay. With no separator and no drive, the template
// stands alone.
TEST(TempTemplate, DirectoryPartAndDrives) {
  struct Case { const char* path; const char* text; };
  const Case cases[] = {
      {"src/sub/file.o", "src/sub/stXXXXXX"},
      {"file.o", "stXXXXXX"},
      {"/file.o", "/stXXXXXX"},
      {"a\\b/c\\file.o", "a\\b/c/stXXXXXX"},  // the later separator ends it
      {"c:/file.o", "c:./stXXXXXX"},
      {"c:\\file.o", "c:./stXXXXXX"},
      {"d:file.o", "d:./stXXXXXX"},
      {"", "stXXXXXX"},
  };
  for (const Case& c : cases) {
    char* text = make_temp_template(c.path);
    EXPECT_STREQ(text, c.text) << c.path;
    // The template comes from the C heap and belongs to the caller.
    std::free(text);
  }
}

TEST(TempBeside, MakesFileAndDirectoryNextToThePath) {
  test_common::Scratch scratch;
  const std::string beside = scratch.path("x.o");

  char* file = make_temp_file_beside(beside.c_str());
  ASSERT_NE(file, nullptr);
  // Searching backwards from position 0 can match only at the start, so this is a prefix test:
  // same directory, name beginning with st.
  EXPECT_EQ(std::string(file).rfind(scratch.path("st"), 0), 0u) << file;
  struct stat info;
  ASSERT_EQ(stat(file, &info), 0);
  EXPECT_TRUE(S_ISREG(info.st_mode));
  EXPECT_EQ(info.st_size, 0);

  char* dir = make_temp_dir_beside(beside.c_str());
  ASSERT_NE(dir, nullptr);
  ASSERT_EQ(stat(dir, &info), 0);
  EXPECT_TRUE(S_ISDIR(info.st_mode));

  // The returned strings are the only record of the random names, so the entries are removed
  // before the strings are freed.
  unlink(file);
  rmdir(dir);
  std::free(file);
  std::free(dir);
  // Beside a path in a folder that does not exist nothing can be made.
  EXPECT_EQ(make_temp_file_beside(scratch.path("no/x.o").c_str()), nullptr);
  EXPECT_EQ(make_temp_dir_beside(scratch.path("no/x.o").c_str()), nullptr);
}

// Only a whole component of two dots is refused, with either slash as separator, so "..b", "a.."
// and "..." pass. A drive prefix or a leading separator is refused too.
TEST(SafeMemberPath, AbsoluteAndParentComponents) {
  struct Case { const char* path; bool safe; };
  const Case cases[] = {
      {"a/../b", false}, {"a/..b", true},   {"c:x", false},    {"/etc/x", false},
      {"\\x", false},    {"..", false},     {"../x", false},   {"x/..", false},
      {"a\\..\\b", false}, {"...", true},   {"a..", true},     {"", true},
      {"dir/file.o", true}, {"./x", true},
  };
  for (const Case& c : cases) EXPECT_EQ(is_safe_member_path(c.path), c.safe) << c.path;
}

class InputFileSize : public ::testing::Test {
 protected:
  // The expected messages begin with this name.
  void SetUp() override { set_program_name("tool"); }
  // The size and what was printed to standard error.
  std::pair<int32_t, std::string> check(const std::string& name) {
    ::testing::internal::CaptureStderr();
    // The call has to sit between the start of the capture and its reading, which ends it.
    int32_t size = input_file_size(name.c_str());
    return {size, ::testing::internal::GetCapturedStderr()};
  }
  test_common::Scratch scratch_;
  // Members are initialised in the order of declaration, so this must stay below scratch_.
  const std::string dir_ = scratch_.path();
};

TEST_F(InputFileSize, OrdinaryEmptyAndRefusedFiles) {
  fixture::write_file(dir_ + "/seven", fixture::byte_vector(7, 'x'));
  fixture::write_file(dir_ + "/empty", {});
  ASSERT_EQ(mkfifo((dir_ + "/fifo").c_str(), 0600), 0);

  EXPECT_EQ(check(dir_ + "/seven"), std::make_pair(7, std::string()));
  EXPECT_EQ(check(dir_ + "/empty"), std::make_pair(0, std::string()));
  EXPECT_EQ(check(dir_), std::make_pair(-1, "tool: Warning: '" + dir_ + "' is a directory\n"));
  EXPECT_EQ(check(dir_ + "/fifo"),
            std::make_pair(-1, "tool: Warning: '" + dir_ + "/fifo' is not an ordinary file\n"));
  EXPECT_EQ(check(dir_ + "/missing"),
            std::make_pair(-1, "tool: '" + dir_ + "/missing': No such file\n"));
  // Here a parent component is a regular file, so the failure is "not a directory" rather than a
  // missing file, and the message carries the system's reason.
  EXPECT_EQ(check(dir_ + "/seven/below"),
            std::make_pair(-1, "tool: Warning: could not locate '" + dir_ +
                                   "/seven/below'.  reason: Not a directory\n"));
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(input_file_size(nullptr), -1);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST_F(InputFileSize, TooLargeForThirtyTwoBits) {
  // A sparse file one byte past 4 GiB must not pass as a one-byte file.
  const std::string name = dir_ + "/huge";
  FILE* f = std::fopen(name.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  std::fclose(f);
  // Extending by truncate needs an existing file, hence the open and close before it; a file
  // system that refuses the size skips the test instead of failing it.
  if (truncate(name.c_str(), 0x100000001LL) != 0) GTEST_SKIP() << "no sparse files here";
  EXPECT_EQ(check(name), std::make_pair(-1, "tool: Warning: '" + name +
                                                "' has negative size, probably it is too large\n"));
}

}  // namespace
