// The i386 relocation checks: what they record and the GOT load
// conversion, on clang objects.
#include <gtest/gtest.h>

#include "link_harness.h"

using i386link::bytes_at;
using i386link::test_name;
using i386link::Harness;
using test_common::LibraryMessages;

namespace {

using bytes = std::vector<uint8_t>;

elf_dynreloc_tally* tally_for(elf_dynreloc_tally* p, obk_section* s) {
  for (; p != nullptr; p = p->next)
    if (p->sec == s) return p;
  return nullptr;
}

}  // namespace

// got_forms.s, one instruction each: the record at `field` is given the type
// R_386_GOT32X and the checks rewrite the two bytes before the field.
struct GotLoadCase {
  const char* what;
  uint32_t field;
  bytes exe;  // bytes field-2 .. field+3 after the checks of an executable
  unsigned exe_type;
  uint32_t exe_offset;
  bytes lib;  // the same for a shared library (empty: the link fails)
  unsigned lib_type;
};

// Listings show a case by what it is, not by the bytes of its record.
void PrintTo(const GotLoadCase& c, std::ostream* out) { *out << c.what; }

class GotLoadConversion : public ::testing::TestWithParam<GotLoadCase> {};

TEST_P(GotLoadConversion, RewritesTheInstruction) {
  const GotLoadCase& c = GetParam();
  for (int kind : {OBK_LINK_EXECUTABLE, OBK_LINK_SHARED}) {
    SCOPED_TRACE(kind == OBK_LINK_EXECUTABLE ? "executable" : "shared library");
    const bool exe = kind == OBK_LINK_EXECUTABLE;
    Harness hs(kind);
    obk_handle* in = hs.add("got-forms.o");
    ASSERT_TRUE(hs.setup());
    elf_internal_rela* r = hs.record(in, ".text", c.field);
    ASSERT_NE(r, nullptr);
    hs.retype(in, ".text", c.field, R_386_GOT32X);
    LibraryMessages messages;
    if (!exe && c.lib.empty()) {
      EXPECT_FALSE(hs.scan());
      EXPECT_EQ(i386link::plain(LibraryMessages::all()),
                std::string("got-forms.o: direct GOT relocation R_386_GOT32X against `") +
                    (c.field == 0x2c ? "loc_fn" : "loc_var") +
                    "' without base register can not be used when making a shared object\n");
      EXPECT_TRUE(x86_check_relocs_failed(hs.section(in, ".text")));
      continue;
    }
    ASSERT_TRUE(hs.scan()) << i386link::plain(LibraryMessages::all());
    const std::vector<uint8_t>& text = hs.contents(in, ".text");
    EXPECT_EQ(bytes_at(text, c.field - 2, 6), exe ? c.exe : c.lib);
    EXPECT_EQ(r->r_info & 0xff, exe ? c.exe_type : c.lib_type);
    EXPECT_EQ(r->r_offset, exe ? c.exe_offset : (c.lib_type == R_386_PC32 ? c.exe_offset : c.field));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Forms, GotLoadConversion,
    ::testing::Values(
        // A call through the GOT of a local function: a direct call with the
        // address-size prefix as pad; the field becomes -4.
        GotLoadCase{"call *loc_fn@GOT(%ebx)", 0x02, {0x67, 0xe8, 0xfc, 0xff, 0xff, 0xff},
                    R_386_PC32, 0x02, {0x67, 0xe8, 0xfc, 0xff, 0xff, 0xff}, R_386_PC32},
        // A jump: jmp rel32 one byte earlier and a trailing nop.
        GotLoadCase{"jmp *loc_fn@GOT(%ebx)", 0x08, {0xe9, 0xfc, 0xff, 0xff, 0xff, 0x90},
                    R_386_PC32, 0x07, {0xe9, 0xfc, 0xff, 0xff, 0xff, 0x90}, R_386_PC32},
        // A load: movl $loc_var, %ecx in an executable, leal loc_var@GOTOFF(%ebx)
        // in a library.
        GotLoadCase{"movl loc_var@GOT(%ebx), %ecx", 0x0e, {0xc7, 0xc1, 0, 0, 0, 0}, R_386_32,
                    0x0e, {0x8d, 0x8b, 0, 0, 0, 0}, R_386_GOTOFF},
        GotLoadCase{"movl loc_var@GOT, %ecx", 0x14, {0xc7, 0xc1, 0, 0, 0, 0}, R_386_32, 0x14, {},
                    0},
        // test and binary operations take an immediate outside a library.
        GotLoadCase{"testl %ecx, loc_var@GOT(%ebx)", 0x1a, {0xf7, 0xc1, 0, 0, 0, 0}, R_386_32,
                    0x1a, {0x85, 0x8b, 0, 0, 0, 0}, R_386_GOT32X},
        GotLoadCase{"addl loc_var@GOT(%ebx), %edx", 0x20, {0x81, 0xc2, 0, 0, 0, 0}, R_386_32,
                    0x20, {0x03, 0x93, 0, 0, 0, 0}, R_386_GOT32X},
        GotLoadCase{"subl loc_var@GOT, %esi", 0x26, {0x81, 0xee, 0, 0, 0, 0}, R_386_32, 0x26, {},
                    0},
        GotLoadCase{"call *loc_fn@GOT", 0x2c, {0x67, 0xe8, 0xfc, 0xff, 0xff, 0xff}, R_386_PC32,
                    0x2c, {}, 0},
        // Symbols defined elsewhere keep their GOT slot.
        GotLoadCase{"call *ext_fn@GOT(%ebx)", 0x32, {0xff, 0x93, 0, 0, 0, 0}, R_386_GOT32X,
                    0x32, {0xff, 0x93, 0, 0, 0, 0}, R_386_GOT32X},
        GotLoadCase{"movl ext_var@GOT(%ebx), %ecx", 0x38, {0x8b, 0x8b, 0, 0, 0, 0},
                    R_386_GOT32X, 0x38, {0x8b, 0x8b, 0, 0, 0, 0}, R_386_GOT32X}),
    [](const ::testing::TestParamInfo<GotLoadCase>& info) { return test_name(info.param.what); });

TEST(GotLoadConversionOptions, CallPadByteAsSuffixAndTlsAddressCall) {
  Harness hs;
  obk_handle* in = hs.add("got-forms.o");
  ASSERT_TRUE(hs.setup());
  hs.info().call_nop_as_suffix = true;
  hs.info().call_nop_byte = 0x90;
  hs.retype(in, ".text", 0x02, R_386_GOT32X);
  ASSERT_TRUE(hs.scan());
  const std::vector<uint8_t>& text = hs.contents(in, ".text");
  // call rel32 one byte earlier, the pad byte after it.
  EXPECT_EQ(bytes_at(text, 0, 6), (bytes{0xe8, 0xfc, 0xff, 0xff, 0xff, 0x90}));
  EXPECT_EQ(hs.record(in, ".text", 0x01)->r_info & 0xff, R_386_PC32);

  // The call of the TLS address function keeps the address-size prefix.
  Harness tls;
  obk_handle* t = tls.add("got-forms.o");
  ASSERT_TRUE(tls.setup());
  x86_entry(tls.sym("loc_fn"))->tls_get_addr = 1;
  tls.retype(t, ".text", 0x02, R_386_GOT32X);
  ASSERT_TRUE(tls.scan());
  EXPECT_EQ(bytes_at(tls.contents(t, ".text"), 0, 2), (bytes{0x67, 0xe8}));
}

TEST(GotLoadConversionOptions, NonZeroFieldOrShortOffsetIsLeftAlone) {
  Harness hs;
  obk_handle* in = hs.add("got-forms.o");
  ASSERT_TRUE(hs.setup());
  hs.retype(in, ".text", 0x02, R_386_GOT32X);
  elf_internal_rela* r = hs.record(in, ".text", 0x02);
  r->r_offset = 1;  // no room for the opcode before the field
  hs.retype(in, ".text", 0x08, R_386_GOT32X);
  // A field holding an addend is not a plain GOT load.
  std::vector<uint8_t>& text = hs.contents(in, ".text");
  text[0x08] = 4;
  elf_section_data(hs.section(in, ".text"))->this_hdr.contents = text.data();
  ASSERT_TRUE(hs.scan());
  EXPECT_EQ(bytes_at(text, 0, 12), (bytes{0xff, 0x93, 0, 0, 0, 0, 0xff, 0xa3, 4, 0, 0, 0}));
  EXPECT_EQ(r->r_info & 0xff, uint32_t{R_386_GOT32X});
  EXPECT_EQ(hs.record(in, ".text", 0x08)->r_info & 0xff, uint32_t{R_386_GOT32X});
  elf_section_data(hs.section(in, ".text"))->this_hdr.contents = nullptr;
}

// -fPIC objects with relaxable GOT loads, and the same built with
// relaxation off, in a static executable.
TEST(ScanRelocs, RelaxableGotLoadsOfPicObjects) {
  for (const char* name : {"got-relax.o", "got-norelax.o"}) {
    SCOPED_TRACE(name);
    const bool relax = std::string(name) == "got-relax.o";
    Harness hs;
    obk_handle* in = hs.add(name);
    ASSERT_TRUE(hs.setup());
    ASSERT_TRUE(hs.scan());
    const std::vector<uint8_t>& text = hs.contents(in, ".text");
    // movl def_var@GOT(%ecx), %ecx: movl $def_var, %ecx when relaxable.
    EXPECT_EQ(bytes_at(text, 0x1a, 2), relax ? (bytes{0xc7, 0xc1}) : (bytes{0x8b, 0x89}));
    EXPECT_EQ(hs.sym("def_var")->got_use.refcount, relax ? 0 : 1);
    // ext_var is defined elsewhere: its GOT slot stays.
    EXPECT_EQ(bytes_at(text, 0x0c, 2), (bytes{0x8b, 0x91}));
    EXPECT_EQ(hs.sym("ext_var")->got_use.refcount, 1);
    EXPECT_TRUE(hs.htab()->flags & X86_GOT_REFERENCED);
  }
}

// Without kept memory the checks keep what a conversion changed, and only
// that, for the relocation of the section.
TEST(ScanRelocs, ConvertedContentsAndRecordsAreKept) {
  for (const char* name : {"got-relax.o", "got-norelax.o"}) {
    SCOPED_TRACE(name);
    const bool relax = std::string(name) == "got-relax.o";
    Harness hs;
    obk_handle* in = hs.add(name);
    ASSERT_TRUE(hs.setup());
    ASSERT_TRUE(hs.scan(false));
    elf_section_info* esd = elf_section_data(hs.section(in, ".text"));
    EXPECT_EQ(x86_relocs_converted(hs.section(in, ".text")), relax);
    if (!relax) {
      EXPECT_EQ(esd->this_hdr.contents, nullptr);
      EXPECT_EQ(esd->relocs, nullptr);
      continue;
    }
    ASSERT_NE(esd->this_hdr.contents, nullptr);
    EXPECT_EQ(esd->this_hdr.contents[0x1a], 0xc7);
    ASSERT_NE(esd->relocs, nullptr);
    EXPECT_EQ(hs.record(in, ".text", 0x1c)->r_info & 0xff, uint32_t{R_386_32});
  }
}

TEST(ScanRelocs, TextRelocationInAnExecutableIsCounted) {
  for (int kind : {OBK_LINK_EXECUTABLE, OBK_LINK_PIE}) {
    Harness hs(kind);
    obk_handle* in = hs.add("textrel.o");
    ASSERT_TRUE(hs.setup());
    ASSERT_TRUE(hs.scan());
    obk_section* text = hs.section(in, ".text");
    obk_elf_link_hash_entry* var = hs.sym("shared_var");
    // movl $shared_var, %eax needs the variable's address in read-only code.
    EXPECT_TRUE(var->address_needed);
    EXPECT_TRUE(var->non_got_ref);
    EXPECT_EQ(var->plt_use.refcount, 1);
    elf_dynreloc_tally* p = tally_for(x86_entry(var)->dyn_relocs, text);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->count, 1u);
    EXPECT_EQ(p->pc_count, 0u);
    ASSERT_NE(elf_section_data(text)->sreloc, nullptr);
    EXPECT_STREQ(elf_section_data(text)->sreloc->name, ".rel.text");
    // helper and calls are defined here: a position-dependent executable
    // needs no dynamic relocation for them, a PIE one for the absolute uses.
    EXPECT_EQ(x86_entry(hs.sym("helper"))->dyn_relocs, nullptr);
    elf_dynreloc_tally* calls = tally_for(x86_entry(hs.sym("calls"))->dyn_relocs, text);
    if (kind == OBK_LINK_EXECUTABLE) {
      EXPECT_EQ(calls, nullptr);
    } else {
      ASSERT_NE(calls, nullptr);
      EXPECT_EQ(calls->count, 2u);
    }
  }
}

TEST(ScanRelocs, PcRelativeCallCountsInALibraryOnly) {
  Harness lib(OBK_LINK_SHARED);
  lib.add("textrel.o");
  ASSERT_TRUE(lib.setup());
  ASSERT_TRUE(lib.scan());
  elf_dynreloc_tally* p = x86_entry(lib.sym("helper"))->dyn_relocs;
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->count, 1u);
  EXPECT_EQ(p->pc_count, 1u);
  EXPECT_TRUE(lib.info().dt_flags == 0);

  Harness symbolic(OBK_LINK_SHARED);
  symbolic.info().symbolic = true;
  symbolic.add("textrel.o");
  ASSERT_TRUE(symbolic.setup());
  ASSERT_TRUE(symbolic.scan());
  EXPECT_EQ(x86_entry(symbolic.sym("helper"))->dyn_relocs, nullptr);
}

TEST(ScanRelocs, TlsKindsMergeAcrossAccesses) {
  // x is reached by GD, descriptors, IE_32 and IE in a shared library: the
  // descriptor joins GD, initial exec wins, and both IE forms are kept.
  Harness hs(OBK_LINK_SHARED);
  hs.add("tls-forms.o");
  ASSERT_TRUE(hs.setup());
  ASSERT_TRUE(hs.scan());
  EXPECT_EQ(x86_entry(hs.sym("x"))->tls_type, GOT_TLS_IE_BOTH);
  EXPECT_EQ(hs.sym("x")->got_use.refcount, 1);
  EXPECT_TRUE(hs.info().dt_flags & OBK_DF_STATIC_TLS);
  EXPECT_EQ(hs.htab()->tls_ld_or_ldm_got.refcount, 1);
}

TEST(ScanRelocs, NormalAndThreadLocalUseOfOneSymbolFails) {
  Harness hs(OBK_LINK_SHARED);
  obk_handle* in = hs.add("mixed.o");
  ASSERT_TRUE(hs.setup());
  LibraryMessages messages;
  EXPECT_FALSE(hs.scan());
  EXPECT_EQ(i386link::plain(LibraryMessages::all()),
            "mixed.o: `counter' accessed both as normal and thread local symbol\n");
  EXPECT_EQ(obk_current_error(), OBK_ERR_BAD_VALUE);
  EXPECT_TRUE(x86_check_relocs_failed(hs.section(in, ".text")));
  // The section is not relocated afterwards.
  hs.place();
  EXPECT_FALSE(hs.relocate(in, ".text"));
}

TEST(ScanRelocs, SegmentDifferenceInALibraryEndsTheLink) {
  Harness hs(OBK_LINK_SHARED);
  obk_handle* in = hs.add("ia16.o");
  ASSERT_TRUE(hs.setup());
  hs.retype(in, ".text", 0x01, R_386_SUB16);
  EXPECT_FALSE(hs.scan());
  ASSERT_FALSE(linktest::calls().empty());
  EXPECT_EQ(linktest::calls().back(),
            "message LD: ia16.o: unsupported relocation R_386_SUB16 against symbol `far_data'\n");
}

TEST(ScanRelocs, NonPicCallOfIfuncInALibraryFails) {
  Harness hs(OBK_LINK_SHARED);
  hs.add("ifunc.o");
  ASSERT_TRUE(hs.setup());
  LibraryMessages messages;
  EXPECT_FALSE(hs.scan());
  EXPECT_EQ(i386link::plain(LibraryMessages::all()),
            "ifunc.o: unsupported non-PIC call to IFUNC `chosen'\n");
}

TEST(ScanRelocs, BadSymbolIndexFailsTheSection) {
  Harness hs;
  obk_handle* in = hs.add("textrel.o");
  ASSERT_TRUE(hs.setup());
  elf_internal_rela* r = hs.relocs(in, ".text");
  r->r_info = (1000u << 8) | R_386_32;
  LibraryMessages messages;
  EXPECT_FALSE(hs.scan());
  EXPECT_EQ(i386link::plain(LibraryMessages::all()), "textrel.o: bad symbol index: 1000\n");
  EXPECT_TRUE(x86_check_relocs_failed(hs.section(in, ".text")));
}

TEST(ScanRelocs, AnotherTableKindFailsTheSection) {
  linktest::Link plain(OBK_LINK_EXECUTABLE, true);
  linktest::Input in(i386link::fixture("textrel.o"));
  obk_section* text = obk_section_by_name(in.h, ".text");
  elf_internal_rela* r = _obk_elf_link_load_relocs(in.h, text, nullptr, nullptr, true);
  EXPECT_FALSE(elf_i386_scan_relocs(in.h, &plain.info, text, r));
  EXPECT_TRUE(x86_check_relocs_failed(text));
}

TEST(ScanRelocs, RelocatableLinksAndUnallocatedSectionsRecordNothing) {
  Harness hs(OBK_LINK_RELOCATABLE);
  obk_handle* in = hs.add("textrel.o");
  obk_section* text = hs.section(in, ".text");
  EXPECT_TRUE(elf_i386_scan_relocs(in, &hs.info(), text, hs.relocs(in, ".text")));
  EXPECT_EQ(x86_entry(hs.sym("shared_var"))->dyn_relocs, nullptr);
  EXPECT_FALSE(hs.sym("shared_var")->ref_by_regular);
}

// Records whose instruction bytes would lie past the section: a GOT load at
// the last byte is left alone, a TLS sequence there fails its transition.
TEST(ScanRelocs, SequencesAtTheSectionEndStayInside) {
  Harness hs;
  obk_handle* in = hs.add("tls-forms.o");
  ASSERT_TRUE(hs.setup());
  const uint32_t size = hs.section(in, ".text")->size;
  hs.retype(in, ".text", 0x14, R_386_GOT32X);
  hs.retype(in, ".text", 0x4c, R_386_GOT32X);
  hs.record(in, ".text", 0x14)->r_offset = size - 1;
  ASSERT_TRUE(hs.scan(false));
  Harness late;
  obk_handle* t = late.add("tls-forms.o");
  ASSERT_TRUE(late.setup());
  late.record(t, ".text", 0x02)->r_offset = size - 2;
  LibraryMessages messages;
  EXPECT_FALSE(late.scan(false));
  EXPECT_EQ(i386link::plain(LibraryMessages::all()),
            "tls-forms.o: TLS transition from R_386_TLS_GD to R_386_TLS_IE_32 against `x' at 0x5b "
            "in section `.text' failed\n");
}
