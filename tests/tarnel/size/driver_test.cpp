// The per-file road of size on inputs that the program tests cannot hold:
// a file that several formats claim, and a file with more sections than
// the ELF header's 16-bit count.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "fixture_builder.h"
#include "obk/obk.h"
#include "tarnel/common/tool_common.h"
#include "tarnel/size/size_driver.h"
#include "tests/common/scratch.h"

namespace {

const std::string kFixtures = std::string(VT_FIXTURES) + "/size/";

struct Result {
  std::string out, err;
  int status;
};

Result run(const size_settings& settings, const std::string& file) {
  size_program program(settings, nullptr);
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  program.display_file(file.c_str());
  program.finish();
  std::fflush(stdout);
  Result r;
  r.out = ::testing::internal::GetCapturedStdout();
  r.err = ::testing::internal::GetCapturedStderr();
  r.status = program.exit_status();
  return r;
}

class SizeDriver : public ::testing::Test {
 protected:
  void SetUp() override {
    set_program_name("size");
    obk_set_message_prefix_name("size");
    ASSERT_EQ(obk_init(), kObkInterfaceVersion);
    select_default_obk_target();
  }
};

TEST_F(SizeDriver, SeveralFormatsOfOnePriorityAreListed) {
  // Two i386 variants of the same priority, neither the default target,
  // both take an i386 object.
  static const obk_target* const list[] = {&elf32_i386_sol2_vec, &elf32_i386_vxworks_vec,
                                           nullptr};
  const obk_target* const* previous = _obk_install_target_list(list);
  const std::string file = kFixtures + "i386.o";
  Result r = run(size_settings{}, file);
  _obk_install_target_list(previous);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "size: " + file + ": file format is ambiguous\n" +
                       "size: Matching formats: elf32-i386-sol2 elf32-i386-vxworks\n");
  EXPECT_EQ(r.status, 3);
}

TEST_F(SizeDriver, ExtendedSectionNumbering) {
  // 65,296 one-byte .bss sections and the name table: the count lives in
  // the first section header.
  test_common::Scratch scratch;
  const std::string file = scratch.path("many.o");
  const std::string maker = std::string(VT_MAKE_FIXTURES);
  ASSERT_EQ(std::system((maker + " sections " + file + " 65296").c_str()), 0);
  Result r = run(size_settings{}, file);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "   text\t   data\t    bss\t    dec\t    hex\tfilename\n"
                   "      0\t      0\t  65296\t  65296\t   ff10\t" + file + "\n");
}

// An archive cut short while size lists it, at the library's message
// about the second member's bad section name, after that member's names
// were mapped: the first member's listing stays, the second's, whose names
// the file lost, is not printed, and the archive's error follows.
std::string cut_at_message;
obk_error_handler_fn library_messages = nullptr;

void report_then_cut(const char* format, va_list args) {
  library_messages(format, args);
  if (!cut_at_message.empty()) EXPECT_EQ(truncate(cut_at_message.c_str(), 0), 0);
  cut_at_message.clear();
}

TEST_F(SizeDriver, ArchiveCutShortWhileListedIsListedNoFurther) {
  auto member = [](bool bad_name) {
    fixture::Elf32Builder elf;
    elf.add_section({.name = ".text", .flags = 6, .data = fixture::byte_vector(16, 0x90)});
    elf.add_section({.name = ".data", .flags = 3, .data = fixture::byte_vector(8, 1)});
    fixture::byte_vector bytes = elf.build();
    if (bad_name) {
      // .data's name lies past the end of the name table.
      fixture::Bytes patch;
      patch.data() = bytes;
      const uint32_t shoff = bytes[32] | bytes[33] << 8 | bytes[34] << 16 | bytes[35] << 24;
      patch.put32_at(shoff + 2 * 40, 0xffff);
      bytes = patch.data();
    }
    return bytes;
  };
  fixture::ArBuilder ar;
  ar.add("a.o", member(false)).add("b.o", member(true)).add("c.o", member(false));
  test_common::Scratch scratch;
  const std::string file = scratch.write("lib.a", ar.build());
  cut_at_message = file;
  library_messages = obk_install_error_handler(report_then_cut);
  size_settings sysv;
  sysv.berkeley = false;
  Result r = run(sysv, file);
  obk_install_error_handler(library_messages);
  EXPECT_EQ(r.out, "a.o   (ex " + file + "):\n"
                   "section   size   addr\n"
                   ".text     16      0\n"
                   ".data      8      0\n"
                   "Total     24\n\n\n");
  EXPECT_EQ(r.err, "size: " + file + "(b.o): invalid string offset 65535 >= 23 for section "
                   "`.shstrtab'\n"
                   "size: " + file + ": file truncated\n");
  EXPECT_EQ(r.status, 1);
}

}  // namespace
