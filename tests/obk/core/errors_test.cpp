// Error codes, messages, the default handler's prefix, the formatter and
// the assertion and internal-error reports.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "obk/obk.h"
#include "test_support.h"
#include "tests/common/library_messages.h"
#include "vt_config.h"

namespace {

// Exercises the library's error layer: stored codes and their message texts, the printf-like
// formatter, and the reports that go to stderr or end the process. The helper packs its arguments
// into a va_list for the shared library_text, so formatter cases compare plain strings. The
// message prefix, the group-name reader and the assertion handler outlive a single test, so tests
// that change them in this process put them back. Calls that end the process run inside
// EXPECT_EXIT, whose child process keeps its changes away from later tests.
std::string format(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string s = test_common::library_text(fmt, ap);
  va_end(ap);
  return s;
}

TEST(ObkErrors, MessagesOfEveryCode) {
  // Codes are plain integers, cast at the call, so that a value outside the known ones, such as
  // 100, can be tried too.
  struct { int code; const char* text; } cases[] = {
      {0, "no error"},
      {2, "invalid obk target"},
      {3, "file in wrong format"},
      {4, "archive object file in wrong format"},
      {5, "invalid operation"},
      {6, "memory exhausted"},
      {8, "archive has no index; run mapgen to add one"},
      {9, "no more archived files"},
      {10, "malformed archive"},
      {12, "file format not recognized"},
      {13, "file format is ambiguous"},
      {17, "bad value"},
      {18, "file truncated"},
      {19, "file too big"},
      {21, "#<invalid error code>"},
      {22, "#<invalid error code>"},
      {100, "#<invalid error code>"},
  };
  for (auto& c : cases)
    EXPECT_STREQ(obk_error_message(static_cast<obk_error>(c.code)), c.text) << c.code;
  // The system code takes its text from errno, which is set only after the loop because the calls
  // in it may change errno.
  errno = ENOENT;
  EXPECT_STREQ(obk_error_message(OBK_ERR_SYSTEM), std::strerror(ENOENT));
}

TEST(ObkErrors, InputErrorNamesTheMember) {
  obk_handle* h = _obk_new_handle();
  h->filename = strdup("m.o");
  // The handle's name and the inner code both end up in the message, while the current error
  // becomes the wrapping code.
  obk_set_input_error(h, OBK_ERR_TRUNCATED);
  EXPECT_EQ(obk_current_error(), OBK_ERR_READING_INPUT);
  EXPECT_STREQ(obk_error_message(OBK_ERR_READING_INPUT), "error reading m.o: file truncated");
  _obk_delete_handle(h);
}

TEST(ObkErrors, SettingReservedCodesAbortsTheProcess) {
  // The line number is matched by a pattern, so edits to the library source do not break the test.
  EXPECT_EXIT(obk_set_error(OBK_ERR_READING_INPUT), ::testing::ExitedWithCode(1),
              "internal error, aborting at obk/errors:[0-9]+ in obk_set_error");
  EXPECT_EXIT(obk_set_input_error(nullptr, OBK_ERR_READING_INPUT),
              ::testing::ExitedWithCode(1), "in obk_set_input_error");
}

TEST(ObkErrors, PrintErrorWithAndWithoutText) {
  obk_set_error(OBK_ERR_BAD_VALUE);
  testing::internal::CaptureStderr();
  obk_print_error("file.o");
  // Empty and null text both drop the leading "text: " and leave the bare message.
  obk_print_error("");
  obk_print_error(nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "file.o: bad value\nbad value\nbad value\n");
}

TEST(ObkErrors, DefaultHandlerPrefix) {
  testing::internal::CaptureStderr();
  obk_set_message_prefix_name(nullptr);
  _obk_error_report("%s: something %d", "x.o", 3);
  obk_set_message_prefix_name("size");
  _obk_error_report("plain");
  obk_set_message_prefix_name(nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "OBK: x.o: something 3\nsize: plain\n");
}

TEST(ObkErrors, FormatterConversions) {
  // Positions pick values by number, but a va_list can only be read in order, so the values are
  // fetched before they are printed.
  EXPECT_EQ(format("%2$s %1$s", "x", "y"), "y x");
  EXPECT_EQ(format("[%*d]", -5, 7), "[    7]");
  EXPECT_EQ(format("[%-4s|%.2s]", "ab", "xyz"), "[ab  |xy]");
  EXPECT_EQ(format("%d%% %ld %lld %u %x", -1, 2L, 3LL, 4u, 255u), "-1% 2 3 4 ff");
  EXPECT_EQ(format("%.*f|%c", 2, 1.5, 'q'), "1.50|q");
  EXPECT_EQ(format("%3$d %1$d %2$d", 1, 2, 3), "3 1 2");
  EXPECT_EQ(format("%Lg", static_cast<long double>(2.5)), "2.5");
}

TEST(ObkErrors, FormatterFilesAndSections) {
  // lib.a(a.o) with section .text; the same member of a thin archive.
  obk_handle* archive = _obk_new_handle();
  archive->filename = strdup("lib.a");
  obk_handle* member = _obk_new_handle();
  member->filename = strdup("a.o");
  member->parent_archive = archive;
  member->target = &elf32_le_vec;
  obk_section s{};
  s.name = ".text";
  s.owner = member;
  EXPECT_EQ(format("%pB: bad section %pA", member, &s), "lib.a(a.o): bad section .text");
  // Only this flag changes between the two checks: in a thin archive the member's name stands
  // alone, without the archive around it.
  archive->is_thin_archive = 1;
  EXPECT_EQ(format("%pB: bad section %pA", member, &s), "a.o: bad section .text");
  _obk_delete_handle(member);
  _obk_delete_handle(archive);
}

TEST(ObkErrors, GroupMembersPrintTheirGroup) {
  obk_handle* h = _obk_new_handle();
  h->filename = strdup("g.o");
  h->target = &elf32_le_vec;
  obk_section member{}, group{};
  member.name = ".text.f";
  member.owner = h;
  group.name = ".group";
  group.owner = h;
  group.flags = OBK_SEC_GROUP;
  // The reader answers "f" for any section, so the missing brackets after .group come from its
  // group flag and not from the reader.
  _obk_set_group_name_reader([](const obk_section*) -> const char* { return "f"; });
  EXPECT_EQ(format("%pA %pA", &member, &group), ".text.f[f] .group");
  _obk_set_group_name_reader(nullptr);
  _obk_delete_handle(h);
}

TEST(ObkErrors, BadFormatsAreInternalErrors) {
  EXPECT_EXIT(format("%pA", nullptr), ::testing::ExitedWithCode(1), "in _obk_doprnt");
  EXPECT_EXIT(format("%q", 1), ::testing::ExitedWithCode(1), "in _obk_doprnt_scan");
  // Position 2 is never named, so its type is unknown and the va_list cannot be stepped past it to
  // the third value.
  EXPECT_EXIT(format("%1$d %3$d", 1, 2, 3), ::testing::ExitedWithCode(1),
              "in error_handler_internal");
  // Ten conversions over nine named positions: the tenth value has no type.
  EXPECT_EXIT(format("%1$d%2$d%3$d%4$d%5$d%6$d%7$d%8$d%9$d%1$d", 1, 2, 3, 4, 5, 6, 7, 8, 9),
              ::testing::ExitedWithCode(1), "in error_handler_internal");
}

TEST(ObkErrors, AssertionPrintsAndGoesOn) {
  testing::internal::CaptureStderr();
  obk_set_message_prefix_name("prog");
  _obk_assert_report("obk/x.cpp", 42);
  obk_set_message_prefix_name(nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            std::string("prog: OBK ") + VT_VERSION_TEXT + " assertion fail obk/x.cpp:42\n");
}

TEST(ObkErrors, InternalErrorReportAndStatus) {
  EXPECT_EXIT(
      {
        obk_set_message_prefix_name("prog");
        _obk_abort_internal("obk/obk", 7, "somewhere");
      },
      ::testing::ExitedWithCode(1),
      "^prog: OBK \\(Vesk Tarnel\\) [0-9.]+ internal error, aborting at obk/obk:7 in "
      "somewhere\n\nprog: Please report this bug.\n\n$");
  // A null function name leaves out the " in ..." part. The earlier "prog" prefix was set in
  // another child, so the default one shows here.
  EXPECT_EXIT(_obk_abort_internal("obk/obk", 8, nullptr), ::testing::ExitedWithCode(1),
              "^OBK: OBK \\(Vesk Tarnel\\) [0-9.]+ internal error, aborting at obk/obk:8\n\n");
}

TEST(ObkErrors, HandlersAreReplaceable) {
  // Static, because a lambda without captures cannot use an automatic local.
  static std::string seen;
  auto old = obk_install_assert_handler(
      [](const char* fmt, const char* version, const char* file, int line) {
        // The handler receives the format unexpanded, with its values apart, so the %s and %d
        // still stand in the recorded text.
        seen = std::string(fmt) + "|" + version + "|" + file + "|" + std::to_string(line);
      });
  _obk_assert_report("f.c", 9);
  obk_install_assert_handler(old);
  EXPECT_EQ(seen, std::string("OBK %s assertion fail %s:%d|") + VT_VERSION_TEXT + "|f.c|9");
}

}  // namespace
