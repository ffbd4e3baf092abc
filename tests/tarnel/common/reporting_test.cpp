// Reporting behind the program name, the library-error reports, the name
// lists, archive-member names and descriptions, and the target table.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <string>

#include "obk/obk.h"
#include "tarnel/common/tool_common.h"
#include "tests/common/printed.h"

namespace {

// The trailing slash lets the tests append a bare file name. The same text is reused in the
// expected messages, so paths are compared exactly as they were passed in.
const std::string kFixtures = std::string(VT_FIXTURES) + "/size/";

// Captures standard error of one call.
template <typename F>
std::string stderr_of(F&& call) {
  ::testing::internal::CaptureStderr();
  call();
  return ::testing::internal::GetCapturedStderr();
}

template <typename F>
std::string stdout_of(F&& call) {
  ::testing::internal::CaptureStdout();
  call();
  // Text still held in stdio's buffer is pushed out while the capture is in place, so it counts as
  // output of this call.
  std::fflush(stdout);
  return ::testing::internal::GetCapturedStdout();
}

// An archive opened and recognised, or null.
obk_handle* open_archive(const std::string& path) {
  obk_handle* archive = obk_open_read(path.c_str(), nullptr);
  // A file that opens but is not an archive is closed here, so a null result leaves the caller
  // nothing to release. A non-null handle is the caller's to close.
  if (archive != nullptr && !obk_detect_format(archive, obk_archive)) {
    obk_close(archive);
    archive = nullptr;
  }
  return archive;
}

class ToolCommon : public ::testing::Test {
 protected:
  void SetUp() override {
    // The program name outlives a test: one test below changes it to "other/name". Setting it
    // again here keeps the expected "tool:" prefixes independent of the order in which tests run.
    set_program_name("tool");
    ASSERT_EQ(obk_init(), kObkInterfaceVersion);
  }
};

// Turns ordinary arguments into the va_list that report takes, so a test can call it like printf.
// It reports once per call.
void report_twice(const char* format, ...) {
  va_list args;
  va_start(args, format);
  report(format, args);
  va_end(args);
}

TEST_F(ToolCommon, ReportAndNonFatalPrefixTheProgramName) {
  EXPECT_EQ(stderr_of([] { report_twice("%s has %d", "x", 3); }), "tool: x has 3\n");
  EXPECT_EQ(stderr_of([] { report_non_fatal("plain"); }), "tool: plain\n");
  // The name is printed whole, directory part included; it is not cut down to what follows the
  // slash.
  set_program_name("other/name");
  EXPECT_EQ(stderr_of([] { report_non_fatal("%u%%", 5u); }), "other/name: 5%\n");
}

TEST_F(ToolCommon, FatalEndsWithStatusOne) {
  // The call runs in a child process, so its exit does not end the test run. The pattern is
  // anchored at both ends, so extra text on standard error would fail it.
  EXPECT_EXIT(fatal("cannot go on: %s", "why"), ::testing::ExitedWithCode(1),
              "^tool: cannot go on: why\n$");
}

TEST_F(ToolCommon, LibraryErrorReports) {
  // Sets the library's current error, which both reports below then read. The second one finds it
  // still set, so reporting must not clear it. A null name drops the file part together with its
  // colon.
  obk_set_error(OBK_ERR_UNRECOGNIZED);
  EXPECT_EQ(stderr_of([] { report_obk_error("x.o"); }), "tool: x.o: file format not recognized\n");
  EXPECT_EQ(stderr_of([] { report_obk_error(nullptr); }), "tool: file format not recognized\n");
  obk_set_error(OBK_ERR_BAD_ARCHIVE);
  EXPECT_EXIT(report_obk_error_and_exit("lib.a"), ::testing::ExitedWithCode(1),
              "^tool: lib.a: malformed archive\n$");
  // A member that could not be read names itself inside the message.
  obk_handle* member = obk_open_read((kFixtures + "ia16.o").c_str(), nullptr);
  ASSERT_NE(member, nullptr);
  // Ties the error to this handle as well as to a code. The report is given "lib.a", yet its text
  // also names ia16.o, which comes from the handle, so the handle stays open until the report is
  // done.
  obk_set_input_error(member, OBK_ERR_TRUNCATED);
  EXPECT_EQ(stderr_of([] { report_obk_error("lib.a"); }),
            "tool: lib.a: error reading " + kFixtures + "ia16.o: file truncated\n");
  EXPECT_TRUE(obk_close(member));
}

TEST_F(ToolCommon, ErrorAfterFailedRecognitionNamesTheFile) {
  obk_handle* file = obk_open_read((kFixtures + "i386.s").c_str(), nullptr);
  ASSERT_NE(file, nullptr);
  // No error is set by hand here: the failed recognition must leave the one that is reported. The
  // file name in the message comes from the argument "x.o", not from the handle.
  EXPECT_FALSE(obk_detect_format(file, obk_object));
  EXPECT_EQ(stderr_of([] { report_obk_error("x.o"); }), "tool: x.o: file format not recognized\n");
  EXPECT_TRUE(obk_close(file));
}

TEST_F(ToolCommon, ErrorInContext) {
  obk_handle* archive = open_archive(kFixtures + "lib.a");
  ASSERT_NE(archive, nullptr);
  obk_handle* member = obk_archive_next_member(archive, nullptr);
  ASSERT_NE(member, nullptr);
  // The member has to be recognised as an object before its section is looked up by name.
  ASSERT_TRUE(obk_detect_format(member, obk_object));
  obk_section* text = obk_section_by_name(member, ".text");
  ASSERT_NE(text, nullptr);
  const std::string lib = kFixtures + "lib.a";

  obk_set_error(OBK_ERR_BAD_VALUE);
  // With no name given, the location is built from the handles as archive(member)[section], and
  // the formatted context follows. This form has no space after "tool:", unlike the plain reports.
  EXPECT_EQ(stderr_of([&] { report_obk_error_in_context(nullptr, member, text, "at %d", 4); }),
            "tool:" + lib + "(i386.o)[.text]: at 4: bad value\n");
  // A given name replaces the archive(member) text, and a null section and a null format each drop
  // their part. The error set above is still the current one.
  EXPECT_EQ(stderr_of([&] { report_obk_error_in_context("given", member, nullptr, nullptr); }),
            "tool:given: bad value\n");
  // Without a handle neither the file nor the section is named.
  EXPECT_EQ(stderr_of([&] { report_obk_error_in_context("given", nullptr, text, "x"); }),
            "tool: x: bad value\n");
  EXPECT_TRUE(obk_close(archive));
}

TEST_F(ToolCommon, ArchiveMemberNames) {
  const std::string lib = kFixtures + "lib.a";
  obk_handle* archive = open_archive(lib);
  ASSERT_NE(archive, nullptr);
  // Passing null asks for the first member; passing a member asks for the one after it. The
  // members are not closed separately, only the archive is.
  obk_handle* first = obk_archive_next_member(archive, nullptr);
  ASSERT_NE(first, nullptr);
  EXPECT_STREQ(obk_get_archive_filename(first), (lib + "(i386.o)").c_str());
  obk_handle* second = obk_archive_next_member(archive, first);
  ASSERT_NE(second, nullptr);
  EXPECT_STREQ(obk_get_archive_filename(second), (lib + "(ia16.o)").c_str());
  // A plain file is named by its own name.
  EXPECT_STREQ(obk_get_archive_filename(archive), lib.c_str());
  EXPECT_TRUE(obk_close(archive));

  // A member of a thin archive is named by its own path.
  archive = open_archive(kFixtures + "thin.a");
  ASSERT_NE(archive, nullptr);
  first = obk_archive_next_member(archive, nullptr);
  ASSERT_NE(first, nullptr);
  // The expected name is the directory of thin.a joined with the member's name, with neither the
  // archive's name nor parentheses.
  EXPECT_STREQ(obk_get_archive_filename(first), (kFixtures + "i386.o").c_str());
  EXPECT_TRUE(obk_close(archive));
}

// The member status the archive's target reports, set by each test.
struct stat g_member_status;
// The target's hook has no parameter for test data, so the status travels through the global
// above. The 0 returned means success.
int stat_from_test(obk_handle*, struct stat* out) {
  *out = g_member_status;
  return 0;
}

TEST_F(ToolCommon, DescribeArchiveMember) {
  obk_handle* archive = open_archive(kFixtures + "lib.a");
  ASSERT_NE(archive, nullptr);
  obk_handle* member = obk_archive_next_member(archive, nullptr);
  ASSERT_NE(member, nullptr);
  // The archive's target with a member status of our own.
  obk_target target = *archive->target;
  // Only this copy is changed, so the library's own target table keeps its real hook. The copy is
  // a local variable, which is why the real pointer is put back before the archive is closed.
  target.member_stat = stat_from_test;
  const obk_target* real = archive->target;
  archive->target = &target;

  g_member_status = {};
  g_member_status.st_mode = S_IFREG | 0640;
  g_member_status.st_uid = 1000;
  g_member_status.st_gid = 100;
  g_member_status.st_size = 752;
  g_member_status.st_mtime = 86400 * 365;
  const time_t when = g_member_status.st_mtime;
  const char* text = std::ctime(&when);
  // From a ctime text such as "Fri Jan  1 00:00:00 1971", 12 characters at offset 4 give "Jan  1
  // 00:00" and 4 at offset 20 give "1971". Going through ctime here too keeps the expectation
  // right in any time zone. The pieces are copied at once because ctime reuses its buffer.
  const std::string date = std::string(text + 4, 12) + " " + std::string(text + 20, 4);

  // In the offset case, 8 bytes of archive magic, 60 + 44 for the map and 60 for the member's
  // header add up to 172, printed as 0xac.
  struct Case { bool verbose, offsets; std::string expected; };
  const Case cases[] = {
      {false, false, "i386.o\n"},
      // The data of i386.o starts at 172: the map's header and 44 bytes,
      // then the member's header.
      {false, true, "i386.o 0xac\n"},
      {true, false, "rw-r----- 1000/100    752 " + date + " i386.o\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(test_common::printed([&](FILE* stream) {
                describe_archive_member(stream, member, c.verbose, c.offsets);
              }),
              c.expected)
        << c.verbose << c.offsets;
  }
  // A date ctime cannot show.
  g_member_status.st_mtime = std::numeric_limits<time_t>::max();
  EXPECT_EQ(test_common::printed(
                [&](FILE* stream) { describe_archive_member(stream, member, true, false); }),
            "rw-r----- 1000/100    752 <time data corrupt> i386.o\n");
  archive->target = real;
  EXPECT_TRUE(obk_close(archive));
}

TEST_F(ToolCommon, NameLists) {
  char a[] = "elf32-little", b[] = "elf32-big";
  // The list carries no count; the null pointer ends it.
  char* names[] = {a, b, nullptr};
  EXPECT_EQ(stderr_of([&] { print_matching_formats(names); }),
            "tool: Matching formats: elf32-little elf32-big\n");
  const std::string all =
      " elf32-i386 msdos a.out-i386 elf32-little elf32-big srec symbolsrec verilog tekhex"
      " binary ihex\n";
  EXPECT_EQ(stdout_of([] { print_supported_targets("size", stdout); }),
            "size: supported targets:" + all);
  EXPECT_EQ(stdout_of([] { print_supported_targets(nullptr, stdout); }),
            "Supported targets:" + all);
  // Searching backwards from position 0 can match only at the start, so this checks the heading
  // and leaves the names after it open.
  EXPECT_EQ(stdout_of([] { print_supported_architectures(nullptr, stdout); }).rfind(
                "Supported architectures: ", 0),
            0u);
}

TEST_F(ToolCommon, DefaultTargetIsTheI386Vector) {
  select_default_obk_target();
  ASSERT_NE(obk_default_target(), nullptr);
  EXPECT_STREQ(obk_default_target()->name, "elf32-i386");
  check_obk_interface();  // returns: the library matches
}

TEST_F(ToolCommon, ParseNumberOrDie) {
  // The prefix picks the base: 0x1f is 31, 017 is octal 15 and 42 is decimal.
  EXPECT_EQ(parse_number_or_die("0x1f", "count"), 0x1fu);
  EXPECT_EQ(parse_number_or_die("017", "count"), 017u);
  EXPECT_EQ(parse_number_or_die("42", "count"), 42u);
  // The value is one more than 32 bits can hold and comes back as the largest 32-bit value; it
  // does not wrap to 0.
  EXPECT_EQ(parse_number_or_die("0x100000000", "count"), 0xffffffffu);  // as 32 bits give
  EXPECT_EXIT(parse_number_or_die("12k", "count"), ::testing::ExitedWithCode(1),
              "^tool: count: bad number: 12k\n$");
}

TEST_F(ToolCommon, TargetTableProbesEveryTarget) {
  // Starts at a value that differs from the expected 0, so the check below depends on the call's
  // own result.
  int result = -1;
  const std::string out = stdout_of([&] { result = display_obk_info(); });
  EXPECT_EQ(result, 0);
  EXPECT_EQ(out.rfind("OBK header file version (Vesk Tarnel) ", 0), 0u) << out;
  EXPECT_NE(out.find("elf32-i386\n (header little endian, data little endian)\n  i386\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("srec\n (header endianness unknown, data endianness unknown)\n"),
            std::string::npos);
  EXPECT_NE(out.find("elf32-big\n (header big endian, data big endian)\n"), std::string::npos);
}

TEST_F(ToolCommon, TargetTableGroupsFitTheColumns) {
  // The environment belongs to the whole process, so the variable is removed again before the
  // checks and later tests do not inherit the narrow width.
  setenv("COLUMNS", "40", 1);
  const std::string out = stdout_of([] { display_obk_info(); });
  unsetenv("COLUMNS");
  // Architecture names are 8 wide ("UNKNOWN!"); 40 - 8 - 1 = 31 columns
  // take "elf32-i386 msdos a.out-i386 " (28) but not "elf32-little".
  EXPECT_NE(out.find("\n         elf32-i386 msdos a.out-i386 \n"), std::string::npos) << out;
  // In the rows the architecture name is right-aligned in its 8 columns, so "i386" has four spaces
  // before it and one after. The heading line above leaves those 9 columns blank.
  EXPECT_NE(out.find("\n    i386 elf32-i386"), std::string::npos) << out;
}

}  // namespace
