// The i386 relocation kinds: the table's rows, the lookups by type, code
// and name, the local-label test, segment paragraphs and the OZ kinds.
#include <gtest/gtest.h>

#include <set>

#include "../symbols/sym_test_util.h"
#include "obk/i386/elf32_i386.h"

namespace {

using test_common::Opened;
using test_common::LibraryMessages;

// One expected row of the howto table. The bytes field is the width obk_get_reloc_size reports,
// not the raw size code kept in the howto, and the single mask is compared with both src_mask and
// dst_mask.
struct RowCase {
  unsigned type;
  const char* name;
  unsigned bytes, bits, shift, overflow;
  bool pcrel, inplace, pcoff;
  uint32_t mask;
};

TEST(I386Howto, RowsByType) {
  const RowCase rows[] = {
      {0, "R_386_NONE", 0, 0, 0, OBK_OVERFLOW_NONE, false, true, false, 0},
      {1, "R_386_32", 4, 32, 0, OBK_OVERFLOW_BITFIELD, false, true, false, 0xffffffff},
      {2, "R_386_PC32", 4, 32, 0, OBK_OVERFLOW_BITFIELD, true, true, true, 0xffffffff},
      {10, "R_386_GOTPC", 4, 32, 0, OBK_OVERFLOW_BITFIELD, true, true, true, 0xffffffff},
      {14, "R_386_TLS_TPOFF", 4, 32, 0, OBK_OVERFLOW_BITFIELD, false, true, false, 0xffffffff},
      {20, "R_386_16", 2, 16, 0, OBK_OVERFLOW_BITFIELD, false, true, false, 0xffff},
      {21, "R_386_PC16", 2, 16, 0, OBK_OVERFLOW_BITFIELD, true, true, true, 0xffff},
      {22, "R_386_8", 1, 8, 0, OBK_OVERFLOW_BITFIELD, false, true, false, 0xff},
      {23, "R_386_PC8", 1, 8, 0, OBK_OVERFLOW_SIGNED, true, true, true, 0xff},
      {32, "R_386_TLS_LDO_32", 4, 32, 0, OBK_OVERFLOW_BITFIELD, false, true, false, 0xffffffff},
      {38, "R_386_SIZE32", 4, 32, 0, OBK_OVERFLOW_UNSIGNED, false, true, false, 0xffffffff},
      {40, "R_386_TLS_DESC_CALL", 1, 0, 0, OBK_OVERFLOW_NONE, false, false, false, 0},
      {43, "R_386_GOT32X", 4, 32, 0, OBK_OVERFLOW_BITFIELD, false, true, false, 0xffffffff},
      {45, "R_386_SEG16", 2, 16, 4, OBK_OVERFLOW_BITFIELD, false, true, false, 0xffff},
      {46, "R_386_SUB16", 2, 16, 0, OBK_OVERFLOW_BITFIELD, false, true, false, 0xffff},
      {47, "R_386_SUB32", 4, 32, 0, OBK_OVERFLOW_BITFIELD, false, true, false, 0xffffffff},
      {48, "R_386_SEGRELATIVE", 2, 16, 4, OBK_OVERFLOW_BITFIELD, false, true, false, 0xffff},
      {80, "R_386_OZSEG16", 2, 16, 0, OBK_OVERFLOW_NONE, false, true, false, 0xffff},
      {81, "R_386_OZRELSEG16", 2, 16, 0, OBK_OVERFLOW_NONE, false, true, false, 0xffff},
      {250, "R_386_GNU_VTINHERIT", 4, 0, 0, OBK_OVERFLOW_NONE, false, false, false, 0},
      {251, "R_386_GNU_VTENTRY", 4, 0, 0, OBK_OVERFLOW_NONE, false, false, false, 0},
  };
  // Looks each kind up by type number, so the cases need not follow the table's order and may
  // leave kinds out. The ASSERT ends the test at a missing row, because the checks after it read
  // through the pointer.
  for (const RowCase& c : rows) {
    const obk_reloc_howto* r = elf_i386_howto_for_type(c.type);
    ASSERT_NE(r, nullptr) << c.type;
    EXPECT_STREQ(r->name, c.name);
    EXPECT_EQ(r->type, c.type);
    EXPECT_EQ(obk_get_reloc_size(r), c.bytes) << c.name;
    EXPECT_EQ(r->bitsize, c.bits) << c.name;
    EXPECT_EQ(r->rightshift, c.shift) << c.name;
    EXPECT_EQ(r->bitpos, 0u) << c.name;
    EXPECT_EQ(r->complain_on_overflow, c.overflow) << c.name;
    EXPECT_EQ(r->pc_relative != 0, c.pcrel) << c.name;
    EXPECT_EQ(r->partial_inplace != 0, c.inplace) << c.name;
    EXPECT_EQ(r->pcrel_offset != 0, c.pcoff) << c.name;
    // No row listed here sets negate, not even R_386_SUB16 and R_386_SUB32. Their subtraction is
    // therefore not expressed in the howto, and SubtractingKindsAddOutsideALink relies on that.
    EXPECT_EQ(r->negate, 0u) << c.name;
    EXPECT_EQ(r->src_mask, c.mask) << c.name;
    EXPECT_EQ(r->dst_mask, c.mask) << c.name;
  }
  // The OZ rows have their own function; VTINHERIT none.
  EXPECT_EQ(elf_i386_howto_for_type(80)->special_function, &elf_i386_ozseg16_reloc);
  EXPECT_EQ(elf_i386_howto_for_type(250)->special_function, nullptr);
}

// Walks the real table and compares addresses, so a lookup must return the table's own row and not
// an equal one. Two rows with the same type would fail here, since the lookup can return just one
// of them.
TEST(I386Howto, EveryRowFoundByItsOwnTypeAndTypesWithoutKind) {
  std::set<unsigned> types;
  for (const obk_reloc_howto& r : elf_i386_howto_table) {
    EXPECT_EQ(elf_i386_howto_for_type(r.type), &r) << r.name;
    types.insert(r.type);
  }
  // The set counts distinct type numbers. Adding a kind to the table means raising this count.
  EXPECT_EQ(types.size(), 41u);
  // Going up to 299 covers the gaps between kinds, such as 44, and the numbers above the last
  // listed kind, 251. A lookup that indexed the table without minding the gaps would return a
  // neighbour's row here.
  for (unsigned t = 0; t < 300; ++t)
    if (types.count(t) == 0) EXPECT_EQ(elf_i386_howto_for_type(t), nullptr) << t;
}

TEST(I386Howto, InfoToHowtoReportsUnsupportedTypes) {
  Opened h(symtest::memory_handle({}));
  LibraryMessages msgs;
  obk_reloc_entry e{};
  // ELF32 packs the symbol index above an 8-bit type, so symbol 3 with type 45 is 0x32d. The
  // lookup has to use the low byte alone.
  elf_internal_rela rel{0, obk_elf32_r_info(3, 45), 0};
  EXPECT_TRUE(elf_i386_info_to_howto(h.h, &e, &rel));
  EXPECT_STREQ(e.howto->name, "R_386_SEG16");
  // Type 44 has no row; in hex it is the 0x2c of the expected message. The same entry is used
  // again on purpose: it still holds the SEG16 howto, and the failed call must replace that with
  // null so that no stale kind is left behind.
  rel.r_info = obk_elf32_r_info(3, 44);
  EXPECT_FALSE(elf_i386_info_to_howto(h.h, &e, &rel));
  EXPECT_EQ(e.howto, nullptr);
  EXPECT_EQ(obk_current_error(), OBK_ERR_BAD_VALUE);
  ASSERT_EQ(LibraryMessages::messages().size(), 1u);
  EXPECT_EQ(LibraryMessages::messages()[0], "mem: unsupported relocation type 0x2c");
}

TEST(I386Howto, ByCode) {
  Opened h(symtest::memory_handle({}));
  const struct {
    obk_reloc_code code;
    const char* name;
  } cases[] = {
      {OBK_RELOC_NONE, "R_386_NONE"},          {OBK_RELOC_32, "R_386_32"},
      {OBK_RELOC_CTOR, "R_386_32"},            {OBK_RELOC_32_PCREL, "R_386_PC32"},
      {OBK_RELOC_16, "R_386_16"},              {OBK_RELOC_16_PCREL, "R_386_PC16"},
      {OBK_RELOC_8, "R_386_8"},                {OBK_RELOC_8_PCREL, "R_386_PC8"},
      {OBK_RELOC_SIZE32, "R_386_SIZE32"},      {OBK_RELOC_386_GOT32, "R_386_GOT32"},
      {OBK_RELOC_386_TLS_DESC, "R_386_TLS_DESC"}, {OBK_RELOC_386_SEG16, "R_386_SEG16"},
      {OBK_RELOC_386_SUB32, "R_386_SUB32"},    {OBK_RELOC_386_OZRELSEG16, "R_386_OZRELSEG16"},
      {OBK_RELOC_VTABLE_INHERIT, "R_386_GNU_VTINHERIT"},
      {OBK_RELOC_VTABLE_ENTRY, "R_386_GNU_VTENTRY"},
  };
  // Several codes may lead to one kind: OBK_RELOC_32 and OBK_RELOC_CTOR both give R_386_32, a
  // plain 32-bit address.
  for (const auto& c : cases) {
    const obk_reloc_howto* r = elf_i386_howto_for_code(h.h, c.code);
    ASSERT_NE(r, nullptr) << c.name;
    EXPECT_STREQ(r->name, c.name);
  }
  // Every library code named after an i386 kind finds that kind.
  for (int code = OBK_RELOC_386_GOT32; code <= OBK_RELOC_386_OZRELSEG16; ++code) {
    // The loop steps through the enum by number, so the i386 codes from GOT32 to OZRELSEG16 must
    // stay consecutive and each must have a row.
    const obk_reloc_howto* r = elf_i386_howto_for_code(h.h, static_cast<obk_reloc_code>(code));
    ASSERT_NE(r, nullptr) << code;
    // Skips "R_386_" (6 characters) on one side and "OBK_RELOC_386_" (14) on the other, so for the
    // SEG16 code both sides leave "SEG16". Renaming a kind on one side alone breaks the match.
    EXPECT_STREQ(r->name + 6, obk_reloc_code_name(code) + 14) << code;
  }
  LibraryMessages msgs;
  // OBK_RELOC_64 is code 1, hence the 0x1 in the message. An unknown code sets the error and
  // reports one message, unlike an unknown name, which returns null without a message.
  EXPECT_EQ(elf_i386_howto_for_code(h.h, OBK_RELOC_64), nullptr);
  EXPECT_EQ(obk_current_error(), OBK_ERR_BAD_VALUE);
  ASSERT_EQ(LibraryMessages::messages().size(), 1u);
  EXPECT_EQ(LibraryMessages::messages()[0], "mem: unsupported relocation type: 0x1");
}

TEST(I386Howto, ByNameIgnoresCase) {
  Opened h(symtest::memory_handle({}));
  LibraryMessages msgs;
  // The pointers are compared, so name and type lookups must reach the same row. The whole name
  // has to match: the prefix "R_386_SEG" finds nothing although R_386_SEG16 exists.
  EXPECT_EQ(elf_i386_howto_for_name(h.h, "r_386_seg16"), elf_i386_howto_for_type(45));
  EXPECT_EQ(elf_i386_howto_for_name(h.h, "R_386_PC32"), elf_i386_howto_for_type(2));
  EXPECT_EQ(elf_i386_howto_for_name(h.h, "R_386_SEG"), nullptr);
  EXPECT_EQ(elf_i386_howto_for_name(h.h, ""), nullptr);
  EXPECT_TRUE(LibraryMessages::messages().empty());
}

// Local labels are those starting with ".X", ".L", ".." or "_.L_", and the form L, digit, control
// character. Case counts, so ".x" is not local, and a digit alone is not enough: "L1\001" is local
// while "L12" and "L1x" are not.
TEST(I386Howto, LocalLabels) {
  Opened h(symtest::memory_handle({}));
  const struct {
    const char* name;
    bool local;
  } cases[] = {
      {".Xanything", true}, {".X", true},    {".Lfoo", true},  {"..dot", true},
      {"_.L_x", true},      {"L1\001", true}, {"L1x", false},  {"L12", false},
      {".x", false},        {"main", false}, {"", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(elf_i386_local_label_test(h.h, c.name), c.local) << c.name;
}

// An output section at 0x10000 loaded at 0x20000, with an MZ header.
struct SegmentFixture {
  // The handle is declared first so that it exists before the constructor body creates sections in
  // it.
  Opened h{symtest::memory_handle({})};
  obk_section* text = nullptr;
  obk_section* mz = nullptr;
  SegmentFixture(uint32_t mz_size = 0x200) {
    text = obk_section_create(h.h, ".text");
    text->vma = 0x10000;
    text->lma = 0x20000;
    text->size = 8;
    // The section serves as its own output section. Without one the paragraph cannot be worked
    // out, as the ".lone" case in Failures shows.
    text->output_section = text;
    mz = obk_section_create(h.h, ".msdos_mz_hdr");
    mz->lma = 0;
    mz->size = mz_size;
  }
};

// A paragraph is 16 bytes. The base here is 0x10000, which is both the VMA and the LMA less the
// VMA; minus the 0x200-byte header it is 0xfe00, or paragraph 0xfe0. With a header of 0x1f0 bytes
// the rest is 0xfe10, giving 0xfe1.
TEST(I386Segment, Paragraph) {
  SegmentFixture f;
  uint32_t p = 0;
  ASSERT_TRUE(elf_i386_segment_paragraph(f.text, &p));
  EXPECT_EQ(p, 0xfe0u);
  f.mz->size = 0x1f0;
  ASSERT_TRUE(elf_i386_segment_paragraph(f.text, &p));
  EXPECT_EQ(p, 0xfe1u);
}

TEST(I386Segment, Failures) {
  SegmentFixture f;
  LibraryMessages msgs;
  uint32_t p = 0;
  // 0x1f8 is not a multiple of 16, so the header does not end on a paragraph boundary. The size is
  // put back before the next step so that the second failure comes from the section's address
  // alone.
  f.mz->size = 0x1f8;
  EXPECT_FALSE(elf_i386_segment_paragraph(f.text, &p));
  f.mz->size = 0x200;
  f.text->vma = 0x10008;
  EXPECT_FALSE(elf_i386_segment_paragraph(f.text, &p));
  EXPECT_FALSE(elf_i386_segment_paragraph(obk_und_section(), &p));
  obk_section* lone = obk_section_create(f.h.h, ".lone");
  EXPECT_FALSE(elf_i386_segment_paragraph(lone, &p));
  // Each of the four failing calls reports one message, in call order. The last two carry no "mem:
  // " prefix.
  const std::vector<std::string> expected = {
      "mem: R_386_OZSEG16 or R_386_OZRELSEG16 with unaligned MZ header",
      "mem: R_386_OZSEG16 or R_386_OZRELSEG16 with unaligned section `.text'",
      "R_386_OZSEG16 or R_386_OZRELSEG16 for symbol with no output section",
      "R_386_OZSEG16 or R_386_OZRELSEG16 for symbol with no output section",
  };
  EXPECT_EQ(LibraryMessages::messages(), expected);
}

TEST(I386Segment, OzRelocation) {
  SegmentFixture f;
  obk_symbol sym{};
  sym.owner = f.h.h;
  sym.name = "far_thing";
  sym.section = f.text;
  sym.flags = OBK_SYM_GLOBAL;
  obk_symbol* sp = &sym;
  uint8_t data[8] = {1, 0, 0, 0, 0, 0, 0, 0};
  for (unsigned type : {80u, 81u}) {
    // The field is set back to 1 for each type because the relocation adds to what is there: 0xfe0
    // + 1 = 0xfe1. Without the reset the second type would start from 0xfe1 and end at 0x1fc1.
    obk_put_le16(1, data);
    obk_reloc_entry e{&sp, 0, 0, elf_i386_howto_for_type(type)};
    EXPECT_EQ(obk_apply_reloc_to_data(f.h.h, &e, data, f.text, nullptr, nullptr), obk_reloc_ok);
    EXPECT_EQ(obk_get_le16(data), 0xfe1u) << type;
  }
  // The last byte of the section leaves no room for the field.
  obk_reloc_entry last{&sp, 7, 0, elf_i386_howto_for_type(80)};
  // The field is two bytes wide, so at address 7 it would end at 9 in a section of 8 bytes.
  EXPECT_EQ(obk_apply_reloc_to_data(f.h.h, &last, data, f.text, nullptr, nullptr),
            obk_reloc_outofrange);
  // In 32 bits 0xffffffff + 2 wraps to 1, which would pass a check that just compared the end with
  // the size. The range test must not be fooled by that.
  obk_reloc_entry wrap{&sp, 0xffffffff, 0, elf_i386_howto_for_type(80)};
  EXPECT_EQ(obk_apply_reloc_to_data(f.h.h, &wrap, data, f.text, nullptr, nullptr),
            obk_reloc_outofrange);
  // A weak undefined symbol adds nothing.
  sym.section = obk_und_section();
  // The entries point at sp and not at a copy of the symbol, so changes to sym apply to the
  // entries made after them. The 5 placed in the field must come through unchanged.
  sym.flags = OBK_SYM_WEAK;
  obk_put_le16(5, data + 2);
  obk_reloc_entry weak{&sp, 2, 0, elf_i386_howto_for_type(81)};
  EXPECT_EQ(obk_apply_reloc_to_data(f.h.h, &weak, data, f.text, nullptr, nullptr), obk_reloc_ok);
  EXPECT_EQ(obk_get_le16(data + 2), 5u);
  // A symbol without an output section: status "other".
  LibraryMessages msgs;
  // The section is still the undefined one; dropping the weak flag is what turns success into a
  // failure.
  sym.flags = OBK_SYM_GLOBAL;
  obk_reloc_entry bad{&sp, 2, 0, elf_i386_howto_for_type(80)};
  EXPECT_EQ(obk_apply_reloc_to_data(f.h.h, &bad, data, f.text, nullptr, nullptr),
            obk_reloc_other);
  // A relocatable link only moves the entry.
  Opened out(symtest::memory_handle({}));
  // Passing an output handle selects the relocatable case. The address becomes 2 + 0x30 = 0x32,
  // and the call succeeds although the symbol is still undefined, so no paragraph is needed at
  // this stage.
  f.text->output_offset = 0x30;
  obk_reloc_entry moved{&sp, 2, 0, elf_i386_howto_for_type(80)};
  EXPECT_EQ(obk_apply_reloc_to_data(f.h.h, &moved, data, f.text, out.h, nullptr), obk_reloc_ok);
  EXPECT_EQ(moved.address, 0x32u);
}

TEST(I386Howto, SubtractingKindsAddOutsideALink) {
  SegmentFixture f;
  // With the section at 0 the symbol contributes its value 3 alone, which keeps the sums readable.
  f.text->vma = 0;
  obk_symbol sym{};
  sym.owner = f.h.h;
  sym.section = f.text;
  sym.value = 3;
  sym.flags = OBK_SYM_GLOBAL;
  obk_symbol* sp = &sym;
  uint8_t data[8] = {};
  obk_put_le16(0x10, data);
  obk_put_le32(0x100, data + 4);
  // Applied through obk_apply_reloc_to_data, both kinds add: 0x10 + 3 = 0x13 and 0x100 + 3 =
  // 0x103. A subtraction would have given 0xd and 0xfd.
  obk_reloc_entry sub16{&sp, 0, 0, elf_i386_howto_for_type(46)};
  obk_reloc_entry sub32{&sp, 4, 0, elf_i386_howto_for_type(47)};
  EXPECT_EQ(obk_apply_reloc_to_data(f.h.h, &sub16, data, f.text, nullptr, nullptr), obk_reloc_ok);
  EXPECT_EQ(obk_apply_reloc_to_data(f.h.h, &sub32, data, f.text, nullptr, nullptr), obk_reloc_ok);
  EXPECT_EQ(obk_get_le16(data), 0x13u);
  EXPECT_EQ(obk_get_le32(data + 4), 0x103u);
}

}  // namespace
