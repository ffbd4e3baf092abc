// Handle queries: relocation counts, file flags, address width and
// printing, gp values, page sizes, recorded segments, the ELF-class
// conversion of sizes and contents, core files, and demangling.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "../symbols/sym_test_util.h"
#include "debug_test_util.h"
#include "support/demangle.h"
#include "test_support.h"
#include "tests/common/written.h"

using debugtest::block;
using debugtest::Object;

namespace {

// The macro is wrapped in a std::string before the joins, since adding two character pointers
// would not compile.
std::string fixture(const std::string& relative) { return std::string(VT_FIXTURES) + "/" + relative; }

// Relocation queries test the handle's format before they look at the section: an archive is
// refused with -1 even though the section, buffer and symbol arguments are all null.
TEST(HandleQueries, RelocationsAreReadOnlyFromObjects) {
  test_common::Opened archive(debugtest::fixture_path("pull.a"));
  ASSERT_TRUE(obk_detect_format(archive, obk_archive));
  // The error code stays set until something overwrites it, so it is cleared before a call whose
  // error is checked. Otherwise a code left by an earlier call could satisfy the check.
  obk_set_error(OBK_ERR_NONE);
  EXPECT_EQ(obk_reloc_array_bound(archive, nullptr), -1);
  EXPECT_EQ(obk_current_error(), OBK_ERR_INVALID_OP);
  obk_set_error(OBK_ERR_NONE);
  EXPECT_EQ(obk_read_section_relocs(archive, nullptr, nullptr, nullptr), -1);
  EXPECT_EQ(obk_current_error(), OBK_ERR_INVALID_OP);

  Object o(debugtest::fixture_path("debugrel.o"));
  obk_section* info = obk_section_by_name(o.h, ".debug_info");
  int32_t bound = obk_reloc_array_bound(o.h, info);
  ASSERT_GT(bound, 0);
  // The bound counts bytes, not entries: with 8-byte pointers a bound of 40 makes 5 slots. It is
  // signed, so it must be known to be positive before this unsigned division.
  std::vector<obk_reloc_entry*> relocs(bound / sizeof(obk_reloc_entry*));
  std::vector<obk_symbol*> symbols = symtest::read_symbols(o.h);
  // The symbol array is passed without a length, so a null pointer has to mark its end.
  symbols.push_back(nullptr);
  EXPECT_EQ(obk_read_section_relocs(o.h, info, relocs.data(), symbols.data()), 4);
}

TEST(HandleQueries, FileFlags) {
  Object read(debugtest::fixture_path("debugrel.o"));
  obk_set_error(OBK_ERR_NONE);
  EXPECT_FALSE(obk_set_file_flags(read.h, OBK_FILE_HAS_SYMS));
  EXPECT_EQ(obk_current_error(), OBK_ERR_INVALID_OP);

  // The same file as above, but no format detection is asked for on this handle; that alone turns
  // the error from INVALID_OP into WRONG_FORMAT.
  test_common::Opened unrecognised(debugtest::fixture_path("debugrel.o"));
  obk_set_error(OBK_ERR_NONE);
  EXPECT_FALSE(obk_set_file_flags(unrecognised, OBK_FILE_HAS_SYMS));
  EXPECT_EQ(obk_current_error(), OBK_ERR_WRONG_FORMAT);

  test_common::WrittenFile w("elf32-i386");
  ASSERT_NE(w.h, nullptr);
  EXPECT_TRUE(obk_set_file_flags(w.h, OBK_FILE_HAS_SYMS | OBK_FILE_EXECUTABLE));
  EXPECT_EQ(obk_get_file_flags(w.h), OBK_FILE_HAS_SYMS | OBK_FILE_EXECUTABLE);
  // A flag the vector cannot hold: refused, yet stored.
  obk_set_error(OBK_ERR_NONE);
  EXPECT_FALSE(obk_set_file_flags(w.h, OBK_FILE_HAS_SYMS | OBK_FILE_IN_MEMORY));
  EXPECT_EQ(obk_current_error(), OBK_ERR_INVALID_OP);
  // The executable flag set earlier is gone: a call replaces the whole set instead of adding to
  // it, and does so even when it returns false.
  EXPECT_EQ(obk_get_file_flags(w.h), OBK_FILE_HAS_SYMS | OBK_FILE_IN_MEMORY);
}

TEST(HandleQueries, AddressesAndElfValues) {
  Object o(debugtest::fixture_path("debugrel.o"));
  test_common::Opened binary(debugtest::fixture_path("debugrel.o"), "binary");
  EXPECT_EQ(obk_address_size(o.h), 32u);
  EXPECT_EQ(obk_address_size(binary), 32u);
  // The answer has three states: 0 for no, and -1 with an error for a target that cannot tell.
  // Used as a plain boolean, -1 would read as yes.
  EXPECT_EQ(obk_sign_extends_addresses(o.h), 0);
  obk_set_error(OBK_ERR_NONE);
  EXPECT_EQ(obk_sign_extends_addresses(binary), -1);
  EXPECT_EQ(obk_current_error(), OBK_ERR_WRONG_FORMAT);

  EXPECT_TRUE(obk_store_start_address(o.h, 0x1234));
  EXPECT_EQ(o.h->start_address, 0x1234u);

  obk_set_gp_size(o.h, 8);
  _obk_set_gp_value(o.h, 0x8000);
  EXPECT_EQ(obk_get_gp_size(o.h), 8u);
  EXPECT_EQ(_obk_gp_value_of(o.h), 0x8000u);
  // Setting the gp size on a non-ELF handle is ignored without a report, and the getter goes on
  // giving 0.
  obk_set_gp_size(binary, 8);
  EXPECT_EQ(obk_get_gp_size(binary), 0u);
  EXPECT_EQ(_obk_gp_value_of(nullptr), 0u);
  // Reading the gp value accepts a null handle, but setting it ends the process. EXPECT_EXIT runs
  // the call in a child process and matches the message on its stderr, so the test itself goes on.
  EXPECT_EXIT(_obk_set_gp_value(nullptr, 1), ::testing::ExitedWithCode(1),
              "internal error, aborting at .* in _obk_set_gp_value");

  // A wrong machine code is planted first, so that finding EM_386 afterwards proves that
  // alternative 0 wrote the main code back.
  elf_tdata(o.h)->elf_header.e_machine = 99;
  EXPECT_TRUE(obk_use_alt_machine_code(o.h, 0));
  EXPECT_EQ(elf_tdata(o.h)->elf_header.e_machine, EM_386);
  EXPECT_FALSE(obk_use_alt_machine_code(o.h, 1));  // the i386 record has no alternatives
  EXPECT_FALSE(obk_use_alt_machine_code(o.h, 3));
  EXPECT_FALSE(obk_use_alt_machine_code(binary, 0));

  // The formatter is given no buffer length, so the caller must leave room: a 32-bit address takes
  // 8 zero-padded hex digits and the terminator, 9 bytes in all.
  char text[16];
  obk_format_address(o.h, text, 0xbeef);
  EXPECT_STREQ(text, "0000beef");
}

TEST(HandleQueries, ParsingAddresses) {
  // Base 0 takes the base from the prefix, so "017" is 1 * 8 + 7 = 15. Overflow is judged on the
  // digits before the sign is applied: "-0x100000000" gives all ones, where negating modulo 2^32
  // would give 0. The used count takes in leading blanks and signs, as well as the digits of a
  // number that is too large.
  struct Case {
    const char* text;
    int base;
    uint32_t value;
    size_t used;
  } cases[] = {
      {"0x1f", 0, 0x1f, 4},        {"017", 0, 15, 3},           {"42k", 0, 42, 2},
      {"ff", 16, 0xff, 2},         {"-1", 0, 0xffffffff, 2},    {"  7", 10, 7, 3},
      {"0xffffffff", 0, 0xffffffff, 10},
      {"0x100000000", 0, 0xffffffff, 11},  // too large: all ones, as 32 bits give
      {"-0x100000000", 0, 0xffffffff, 12},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    char* end = nullptr;
    EXPECT_EQ(obk_parse_address(c.text, &end, c.base), c.value);
    EXPECT_EQ(static_cast<size_t>(end - c.text), c.used);
  }
  char* end = nullptr;
  // A successful parse need not reset errno, so it is cleared here to make sure that ERANGE comes
  // from this call.
  errno = 0;
  obk_parse_address("0x100000000", &end, 0);
  EXPECT_EQ(errno, ERANGE);
}

TEST(HandleQueries, PageSizesAlongTheAlternativeChain) {
  EXPECT_EQ(obk_get_target_max_page_size("elf32-i386"), 0x1000u);
  EXPECT_EQ(obk_get_target_common_page_size("elf32-i386", false), 0x1000u);
  EXPECT_EQ(obk_get_target_common_page_size("elf32-i386", true), 0x1000u);
  // A target without a page size and a name that matches no target both give 0, so a caller cannot
  // tell the two apart by the result.
  EXPECT_EQ(obk_get_target_max_page_size("binary"), 0u);
  EXPECT_EQ(obk_get_target_max_page_size("no-such-target"), 0u);

  // The setters work on a target found by name, not on a handle, so their effect outlasts this
  // test. The old values are kept here and put back at the end, or later tests in the same process
  // would see the changed sizes.
  uint32_t max = obk_get_target_max_page_size("elf32-little");
  uint32_t common = obk_get_target_common_page_size("elf32-little", false);
  obk_set_target_max_page_size("elf32-little", 0x4000);
  obk_set_target_common_page_size("elf32-little", 0x2000);
  EXPECT_EQ(obk_get_target_max_page_size("elf32-big"), 0x4000u);  // its alternative
  EXPECT_EQ(obk_get_target_common_page_size("elf32-big", false), 0x2000u);
  // The change reaches the alternative of the target named, but not another ELF target such as
  // this one.
  EXPECT_EQ(obk_get_target_max_page_size("elf32-i386"), 0x1000u);
  obk_set_target_max_page_size("elf32-little", max);
  obk_set_target_common_page_size("elf32-little", common);
}

TEST(HandleQueries, RecordedSegmentsJoinThePlanInOrder) {
  test_common::WrittenFile w("elf32-i386");
  ASSERT_NE(w.h, nullptr);
  obk_section* a = obk_section_create(w.h, ".a");
  obk_section* b = obk_section_create(w.h, ".b");
  obk_section* both[] = {a, b};
  // Flags and address each come with a boolean telling whether the value counts; the two booleans
  // after the address ask for the file header and the program headers to be included.
  ASSERT_TRUE(obk_record_segment(w.h, PT_LOAD, true, PF_R | PF_X, true, 0x8000, true, true, 2,
                                 both));
  ASSERT_TRUE(obk_record_segment(w.h, PT_NOTE, false, 0, false, 0, false, false, 0, nullptr));
  elf_segment_record* m = elf_tdata(w.h)->o->seg_map;
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->p_type, PT_LOAD);
  EXPECT_EQ(m->p_flags, PF_R | PF_X);
  EXPECT_EQ(m->p_paddr, 0x8000u);
  EXPECT_TRUE(m->p_flags_valid && m->p_paddr_valid && m->includes_filehdr && m->includes_phdrs);
  EXPECT_EQ(m->count, 2u);
  EXPECT_EQ(m->sections[1], b);
  // The second record hangs behind the first: recording appends at the tail, so the order of the
  // calls is the order of the segments.
  ASSERT_NE(m->next, nullptr);
  EXPECT_EQ(m->next->p_type, PT_NOTE);
  EXPECT_EQ(m->next->count, 0u);
  EXPECT_EQ(m->next->next, nullptr);

  test_common::Opened binary(debugtest::fixture_path("debugrel.o"), "binary");
  // A handle opened as binary also answers true, so success alone does not show that an ELF
  // segment plan exists.
  EXPECT_TRUE(obk_record_segment(binary, PT_LOAD, false, 0, false, 0, false, false, 0, nullptr));
}

// The i386 vector as if it were of the 64-bit class: an output of the
// other class for the conversions.
struct Class64 {
  // Copies, so that the changes below leave the shared i386 tables as they are for every other
  // handle.
  elf_class_info info = obk_elf32_size_info;
  obk_elf_backend_data bed = elf32_i386_backend_data;
  obk_target vec = elf32_i386_vec;
  // The three copies are chained by pointers into this very object: vec to bed, bed to info. A
  // copied Class64 would still point into the first one, and the object must outlive the use of
  // any handle whose target is set to its vec.
  Class64() {
    info.elfclass = ELFCLASS64;
    info.arch_size = 64;
    bed.s = &info;
    vec.backend_data = &bed;
  }
};

TEST(HandleQueries, PropertyNotesForAnOutputOfTheOtherClass) {
  Class64 c64;
  Object in(debugtest::fixture_path("cet.o"));
  Object out(debugtest::fixture_path("cet.o"));
  ASSERT_NE(in.h, nullptr);
  obk_section* note = obk_section_by_name(in.h, ".note.gnu.property");
  ASSERT_NE(note, nullptr);
  EXPECT_EQ(obk_section_size_for_output_class(in.h, note, out.h, 28), 28u);  // same class

  out.h->target = &c64.vec;
  // The note header and one x86 property of 4 bytes, padded to 8.
  EXPECT_EQ(obk_section_size_for_output_class(in.h, note, out.h, 28), 32u);
  obk_section* osec = obk_section_by_name(out.h, ".note.gnu.property");
  osec->size = 32;
  // The conversion also raises the alignment of the output section, checked below as power 3, or 8
  // bytes, so the note has to be tied to its output section first.
  note->output_section = osec;
  uint8_t* contents = nullptr;
  ASSERT_TRUE(obk_get_full_section_contents(in.h, note, &contents));
  uint32_t size = 0;
  ASSERT_TRUE(obk_section_contents_for_output_class(in.h, note, out.h, &contents, &size));
  // Ownership is taken only now because the conversion received the address of the pointer and may
  // have put another buffer there.
  auto c = block(contents);
  EXPECT_EQ(size, 32u);
  EXPECT_EQ(osec->alignment_power, 3u);
  // The words are name size 4, descriptor size 16, note type 5, "GNU" with its null, then the
  // property: type, data size 4, value 3 and a word of padding. The descriptor grew from 12 to 16
  // bytes, which makes 16 + 16 = 32.
  const uint32_t expected[] = {4, 16, 5, 0x00554e47, 0xc0000002, 4, 3, 0};
  for (int i = 0; i < 8; ++i) EXPECT_EQ(debugtest::le32(c.get() + 4 * i), expected[i]) << i;
  // The output section belongs to the other handle, which is destroyed before this one, so the
  // link is cut before it can dangle.
  note->output_section = nullptr;
  out.h->target = &elf32_i386_vec;
}

// Four words make a 16-byte section: 12 bytes of header and 4 of payload. The payload need not be
// a valid zlib stream, since a conversion of the header carries it over without inflating it.
fixture::byte_vector compressed_section_file() {
  fixture::Bytes header;
  header.u32(1).u32(100).u32(4).u32(0xabcdef01);  // zlib, 100 bytes, aligned to 4; then data
  fixture::Elf32Builder b;
  b.add_section({.name = ".comment.z", .flags = 0x800, .data = header.data(), .align = 4});
  return b.build();
}

TEST(HandleQueries, CompressionHeadersForAnOutputOfTheOtherClass) {
  Class64 c64;
  obk_handle* in = symtest::open_elf(compressed_section_file(), "z.o");
  obk_handle* out = symtest::open_elf(compressed_section_file(), "z.o");
  ASSERT_NE(in, nullptr);
  obk_section* s = obk_section_by_name(in, ".comment.z");
  ASSERT_NE(s, nullptr);
  ASSERT_EQ(s->size, 16u);
  out->target = &c64.vec;
  // The payload keeps its length while the header changes: 16 - 12 + 24 = 28.
  EXPECT_EQ(obk_section_size_for_output_class(in, s, out, 16), 28u);

  // 12-byte header to 24 bytes.
  auto* contents = static_cast<uint8_t*>(obk_checked_malloc(16));
  ASSERT_TRUE(obk_get_section_contents(in, s, contents, 0, 16));
  uint32_t size = 0;
  ASSERT_TRUE(obk_section_contents_for_output_class(in, s, out, &contents, &size));
  EXPECT_EQ(size, 28u);
  // The wide header has a reserved word after the type, and its size and alignment take 64 bits
  // each, so 100 and 4 are both followed by a zero high word.
  const uint32_t wide[] = {1, 0, 100, 0, 4, 0, 0xabcdef01};
  for (int i = 0; i < 7; ++i) EXPECT_EQ(debugtest::le32(contents + 4 * i), wide[i]) << i;

  // And back: the 24-byte header shrinks to 12 in place.
  std::swap(in->target, out->target);
  // The section must now describe the widened contents, as the input plays the 64-bit side: 28 -
  // 24 + 12 gives 16 again.
  s->size = 28;
  EXPECT_EQ(obk_section_size_for_output_class(in, s, out, 28), 16u);
  ASSERT_TRUE(obk_section_contents_for_output_class(in, s, out, &contents, &size));
  EXPECT_EQ(size, 16u);
  const uint32_t narrow[] = {1, 100, 4, 0xabcdef01};
  for (int i = 0; i < 4; ++i) EXPECT_EQ(debugtest::le32(contents + 4 * i), narrow[i]) << i;
  std::free(contents);
  s->size = 16;
  std::swap(in->target, out->target);
  out->target = &elf32_i386_vec;

  // With decompression asked for on the input, its compression header is not converted, so the
  // size stays 16 although the classes differ.
  in->file_flags |= OBK_FILE_DECOMPRESS;
  out->target = &c64.vec;
  EXPECT_EQ(obk_section_size_for_output_class(in, s, out, 16), 16u);
  out->target = &elf32_i386_vec;
  obk_close(in);
  obk_close(out);
}

TEST(HandleQueries, CoreFiles) {
  test_common::Opened core(fixture("size/core-cmd"));
  ASSERT_TRUE(obk_detect_format(core, obk_core));
  EXPECT_STREQ(obk_core_command(core), "prog -x");
  Object exe(debugtest::fixture_path("split-stripped.exe"));
  struct Case {
    obk_handle* h;
  } not_cores[] = {{exe.h}};
  // A signal or pid of 0 does not by itself show a failure; the error code does, which is why it
  // is checked after each query.
  for (const Case& c : not_cores) {
    obk_set_error(OBK_ERR_NONE);
    EXPECT_EQ(obk_core_command(c.h), nullptr);
    EXPECT_EQ(obk_current_error(), OBK_ERR_INVALID_OP);
    obk_set_error(OBK_ERR_NONE);
    EXPECT_EQ(obk_core_signal(c.h), 0);
    EXPECT_EQ(obk_current_error(), OBK_ERR_INVALID_OP);
    obk_set_error(OBK_ERR_NONE);
    EXPECT_EQ(obk_core_pid(c.h), 0);
    EXPECT_EQ(obk_current_error(), OBK_ERR_INVALID_OP);
  }
  obk_set_error(OBK_ERR_NONE);
  EXPECT_FALSE(obk_core_file_matches_executable(exe.h, exe.h));
  EXPECT_EQ(obk_current_error(), OBK_ERR_WRONG_FORMAT);

  // The base names are compared as file names (case folded).
  elf_core_data* data = elf_tdata(core)->core;
  char command[] = "/usr/bin/prog";
  // The replacement command is an array on the stack, so the original pointer is kept and put back
  // before the core handle is closed.
  char* kept = data->command;
  data->command = command;
  const char* name = exe.h->filename;
  exe.h->filename = "bin/PROG";
  EXPECT_TRUE(_obk_plain_core_matches_executable(core, exe.h));
  exe.h->filename = "bin/other";
  EXPECT_FALSE(_obk_plain_core_matches_executable(core, exe.h));
  exe.h->filename = name;
  data->command = kept;
  // Without a core there is nothing to contradict the executable, so the answer is a match.
  EXPECT_TRUE(_obk_plain_core_matches_executable(nullptr, exe.h));
}

TEST(HandleQueries, DemanglingAsTheFilePresentsNames) {
  Object o(debugtest::fixture_path("debugrel.o"));
  obk_target underscored = elf32_i386_vec;
  underscored.symbol_leading_char = '_';
  // Leading dots and dollars and anything from the first '@' are set aside, the middle is
  // demangled, and the parts are joined again: "$._Z1gi@@V1" becomes "$." + "g(int)" + "@@V1". A
  // name that is not mangled gives null, unless the target's leading character was stripped from
  // it: then the rest is returned, as "_x" gives "x".
  struct Case {
    bool leading_underscore;
    const char* name;
    const char* expected;  // null: no result
  } cases[] = {
      {false, "_Z1fv@plt", "f()@plt"},
      {false, ".._Z1fv", "..f()"},
      {false, "$._Z1gi@@V1", "$.g(int)@@V1"},
      {false, "_Z1fv", "f()"},
      {false, "plain", nullptr},
      {true, "__Z1fv", "f()"},
      {true, "_x", "x"},
      {true, "_x@v", "x@v"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    o.h->target = c.leading_underscore ? &underscored : &elf32_i386_vec;
    auto got = block(obk_demangle_symbol(o.h, c.name, DEMANGLE_PARAMS | DEMANGLE_STYLE_AUTO));
    if (c.expected == nullptr)
      EXPECT_EQ(got, nullptr);
    else
      EXPECT_STREQ(reinterpret_cast<char*>(got.get()), c.expected);
  }
  // The modified vector was declared after the object and goes out of scope before it, so the
  // object must not still point there when it closes.
  o.h->target = &elf32_i386_vec;
  auto no_handle = block(obk_demangle_symbol(nullptr, "_Z1fv", DEMANGLE_PARAMS));
  EXPECT_STREQ(reinterpret_cast<char*>(no_handle.get()), "f()");
}

}  // namespace
