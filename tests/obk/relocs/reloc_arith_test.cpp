// Relocation field arithmetic: field sizes, the overflow checks, applying a
// value to a field, applying one relocation entry, clearing a field, and
// the relocation-code names.
#include <gtest/gtest.h>

#include <cstring>

#include "../symbols/sym_test_util.h"
#include "obk/i386/elf32_i386.h"

namespace {

using test_common::Opened;

// Builds a howto for tests that need a shape of their own. The size argument is a size code and
// not a byte count (2 means four bytes), and the one mask serves as both source and destination
// mask. Fields not set here, such as special_function and bitpos, stay zero or null.
obk_reloc_howto make_howto(unsigned size, unsigned bits, unsigned shift, unsigned overflow,
                           bool pcrel, uint32_t mask, bool negate = false,
                           bool inplace = true, bool pcoff = false) {
  obk_reloc_howto h{};
  h.size = size;
  h.bitsize = bits;
  h.rightshift = shift;
  h.complain_on_overflow = overflow;
  h.pc_relative = pcrel;
  h.partial_inplace = inplace;
  h.pcrel_offset = pcoff;
  h.negate = negate;
  h.src_mask = mask;
  h.dst_mask = mask;
  h.name = "test";
  return h;
}

TEST(RelocSize, SizeCodes) {
  // The codes do not grow with the width: code 3 is an empty field, 4 is eight bytes and 5 is
  // three bytes.
  const unsigned expected[] = {1, 2, 4, 0, 8, 3};
  for (unsigned code = 0; code < 6; ++code) {
    obk_reloc_howto h = make_howto(code, 0, 0, 0, false, 0);
    EXPECT_EQ(obk_get_reloc_size(&h), expected[code]) << "size code " << code;
  }
}

// One call of obk_check_overflow. The value is the full one before the shift, and the shift is
// applied as part of the check.
struct OverflowCase {
  unsigned kind, bits, shift;
  uint32_t value;
  obk_reloc_status expected;
};

// The signed 16-bit cases sit on the limits: 0x8000 is 32768 and too large, 0xffff8000 is -32768
// and fits, 0xffff7fff is -32769 and does not. A bit field accepts both readings, so the bits
// above it must be all zeros or all ones: 0xffff and 0xffff0000 pass, 0x10000 fails. With a shift
// of 4, 0xfffff becomes 0xffff and fits, while 0x100000 becomes 0x10000 and does not.
TEST(RelocOverflow, CheckOverflowTable) {
  const OverflowCase cases[] = {
      {OBK_OVERFLOW_BITFIELD, 32, 0, 0xffffffff, obk_reloc_ok},
      {OBK_OVERFLOW_BITFIELD, 32, 0, 0x80000000, obk_reloc_ok},
      {OBK_OVERFLOW_SIGNED, 16, 0, 0x8000, obk_reloc_overflow},
      {OBK_OVERFLOW_SIGNED, 16, 0, 0xffff8000, obk_reloc_ok},
      {OBK_OVERFLOW_SIGNED, 16, 0, 0x7fff, obk_reloc_ok},
      {OBK_OVERFLOW_SIGNED, 16, 0, 0xffff7fff, obk_reloc_overflow},
      {OBK_OVERFLOW_UNSIGNED, 8, 0, 0xff, obk_reloc_ok},
      {OBK_OVERFLOW_UNSIGNED, 8, 0, 0x100, obk_reloc_overflow},
      {OBK_OVERFLOW_UNSIGNED, 8, 0, 0xffffffff, obk_reloc_overflow},
      {OBK_OVERFLOW_BITFIELD, 16, 0, 0xffff, obk_reloc_ok},
      {OBK_OVERFLOW_BITFIELD, 16, 0, 0xffff0000, obk_reloc_ok},
      {OBK_OVERFLOW_BITFIELD, 16, 0, 0x10000, obk_reloc_overflow},
      // A paragraph field: 16 bits after a shift of 4.
      {OBK_OVERFLOW_BITFIELD, 16, 4, 0xfffff, obk_reloc_ok},
      {OBK_OVERFLOW_BITFIELD, 16, 4, 0x100000, obk_reloc_overflow},
      {OBK_OVERFLOW_NONE, 8, 0, 0x12345678, obk_reloc_ok},
  };
  for (const OverflowCase& c : cases)
    EXPECT_EQ(obk_check_overflow(c.kind, c.bits, c.shift, 32, c.value), c.expected)
        << "kind " << c.kind << " bits " << c.bits << " shift " << c.shift << " value "
        << std::hex << c.value;
}

// One call of _obk_relocate_contents. The expected field holds the bits under dst_mask, and it is
// given for overflowing cases too, because the field is written even then.
struct FieldCase {
  const char* what;
  obk_reloc_howto howto;
  uint32_t field;  // little-endian field contents before
  uint32_t value;
  uint32_t expected_field;
  obk_reloc_status expected;
};

// Each case adds the shifted value to the old field. For the paragraph field, 0x12345 >> 4 is
// 0x1234, plus the old 1 gives 0x1235. For the unsigned byte, 0xf0 + 0x20 is 0x110, so 0x10 is
// stored and overflow is returned: the check covers the sum and not just the value. With negate
// set the value is taken away, 0x10 - 3 = 0xd.
TEST(RelocContents, RelocateContentsTable) {
  const FieldCase cases[] = {
      {"32-bit bit field wraps without overflow",
       make_howto(2, 32, 0, OBK_OVERFLOW_BITFIELD, false, 0xffffffff), 1, 0xffffffff, 0,
       obk_reloc_ok},
      {"signed 16 given 0x8000", make_howto(1, 16, 0, OBK_OVERFLOW_SIGNED, false, 0xffff), 0,
       0x8000, 0x8000, obk_reloc_overflow},
      {"signed 16 given -0x8000", make_howto(1, 16, 0, OBK_OVERFLOW_SIGNED, false, 0xffff), 0,
       0xffff8000, 0x8000, obk_reloc_ok},
      {"unsigned 8 sum does not fit", make_howto(0, 8, 0, OBK_OVERFLOW_UNSIGNED, false, 0xff),
       0xf0, 0x20, 0x10, obk_reloc_overflow},
      {"unsigned 8 sum fits", make_howto(0, 8, 0, OBK_OVERFLOW_UNSIGNED, false, 0xff), 0x0f,
       0x20, 0x2f, obk_reloc_ok},
      {"paragraph field adds value >> 4",
       make_howto(1, 16, 4, OBK_OVERFLOW_BITFIELD, false, 0xffff), 0x0001, 0x12345, 0x1235,
       obk_reloc_ok},
      {"pc-relative 8 given +128", make_howto(0, 8, 0, OBK_OVERFLOW_SIGNED, true, 0xff), 0,
       0x80, 0x80, obk_reloc_overflow},
      {"pc-relative 8 given -128", make_howto(0, 8, 0, OBK_OVERFLOW_SIGNED, true, 0xff), 0,
       0xffffff80, 0x80, obk_reloc_ok},
      {"negating 16-bit field subtracts",
       make_howto(1, 16, 0, OBK_OVERFLOW_BITFIELD, false, 0xffff, true), 0x0010, 3, 0x000d,
       obk_reloc_ok},
      {"no overflow check", make_howto(1, 16, 0, OBK_OVERFLOW_NONE, false, 0xffff), 0xfff0,
       0x20, 0x0010, obk_reloc_ok},
      {"24-bit field", make_howto(5, 24, 0, OBK_OVERFLOW_BITFIELD, false, 0xffffff), 0x000001,
       0x100, 0x000101, obk_reloc_ok},
  };
  Opened h(symtest::memory_handle({}));
  ASSERT_NE(h.h, nullptr);
  for (const FieldCase& c : cases) {
    // Eight bytes are more than the widest field in the table, so a write past the field lands in
    // the buffer where the last loop can see it.
    uint8_t bytes[8] = {};
    // Four bytes are written whatever the field's width, so for narrow fields the upper bytes of
    // c.field become the neighbours that must survive.
    obk_put_le32(c.field, bytes);
    EXPECT_EQ(_obk_relocate_contents(&c.howto, h.h, c.value, bytes), c.expected) << c.what;
    uint32_t mask = c.howto.dst_mask;
    EXPECT_EQ(obk_get_le32(bytes) & mask, c.expected_field) << c.what;
    // Bytes beyond the field stay as they were.
    unsigned size = obk_get_reloc_size(&c.howto);
    // Bytes up to index 3 must still hold their part of c.field, and the rest must still be zero.
    for (unsigned i = size; i < 8; ++i)
      EXPECT_EQ(bytes[i], i < 4 ? (c.field >> (8 * i)) & 0xff : 0u) << c.what;
  }
}

// A section with contents in a handle read from memory.
struct Fixture {
  Opened h;
  obk_section* sec = nullptr;
  obk_symbol sym{};
  // Points at this object's own sym, and relocation entries take the address of this pointer. A
  // copied Fixture would still refer to the first one's symbol, so tests use it in place.
  obk_symbol* sym_ptr = &sym;
  // The constructor sets no output_section. Tests whose result depends on the section's address
  // set it to the section itself.
  Fixture() : h(symtest::memory_handle({})) {
    sec = obk_section_create(h.h, ".data");
    sec->size = 8;
    sym.owner = h.h;
    sym.name = "target";
    sym.section = sec;
    sym.flags = OBK_SYM_GLOBAL;
  }
};

// A field may end exactly at the section's end: 7 + 1 and 4 + 4 both reach 8 and fit, while one
// byte further does not. Offset 0xfffffffe plus 4 wraps to 2 in 32 bits and must still be refused.
TEST(RelocRange, FieldFitsAtTheEnd) {
  Fixture f;
  obk_reloc_howto one = make_howto(0, 8, 0, OBK_OVERFLOW_NONE, false, 0xff);
  EXPECT_TRUE(obk_reloc_field_fits(&one, f.h.h, f.sec, 7));
  EXPECT_FALSE(obk_reloc_field_fits(&one, f.h.h, f.sec, 8));
  obk_reloc_howto four = make_howto(2, 32, 0, OBK_OVERFLOW_NONE, false, 0xffffffff);
  EXPECT_TRUE(obk_reloc_field_fits(&four, f.h.h, f.sec, 4));
  EXPECT_FALSE(obk_reloc_field_fits(&four, f.h.h, f.sec, 5));
  EXPECT_FALSE(obk_reloc_field_fits(&four, f.h.h, f.sec, 0xfffffffe));
  // A read handle measures by the raw size when there is one.
  f.sec->rawsize = 4;
  // The section's size is still 8, which accepted this same offset above. The raw size of 4 now
  // decides, and 4 + 4 goes beyond it.
  EXPECT_FALSE(obk_reloc_field_fits(&four, f.h.h, f.sec, 4));
}

TEST(RelocApply, ToDataAddsSymbolValueAndAddend) {
  Fixture f;
  f.sym.value = 0x100;
  f.sec->vma = 0x2000;
  f.sec->output_section = f.sec;
  // A local copy of the table's row gives the entry a howto of its own. R_386_32 works in place,
  // which is why the 5 already in the data counts towards the result.
  obk_reloc_howto r32 = *elf_i386_howto_for_type(1);  // R_386_32
  uint8_t data[8] = {0, 0, 0, 0, 5, 0, 0, 0};
  obk_reloc_entry e{&f.sym_ptr, 4, 0x10, &r32};
  EXPECT_EQ(obk_apply_reloc_to_data(f.h.h, &e, data, f.sec, nullptr, nullptr), obk_reloc_ok);
  // In place: old contents 5 + symbol 0x100 + section 0x2000 + addend 0x10.
  EXPECT_EQ(obk_get_le32(data + 4), 0x2115u);
}

TEST(RelocApply, PcRelativeSubtractsPlace) {
  Fixture f;
  f.sym.value = 0x40;
  f.sec->output_section = f.sec;
  // The R_386_PC32 row sets pc_relative and pcrel_offset, so the field's own offset 4 is taken off
  // as well as the section's address, which is 0 here.
  obk_reloc_howto pc32 = *elf_i386_howto_for_type(2);  // R_386_PC32
  uint8_t data[8] = {};
  obk_put_le32(0xfffffffc, data + 4);  // -4 in place
  obk_reloc_entry e{&f.sym_ptr, 4, 0, &pc32};
  EXPECT_EQ(obk_apply_reloc_to_data(f.h.h, &e, data, f.sec, nullptr, nullptr), obk_reloc_ok);
  // 0x40 - 4 (place) - 4 (in place) = 0x38.
  EXPECT_EQ(obk_get_le32(data + 4), 0x38u);
}

TEST(RelocApply, UndefinedAndWeakSymbols) {
  Fixture f;
  obk_reloc_howto r32 = *elf_i386_howto_for_type(1);
  f.sym.section = obk_und_section();
  uint8_t data[8] = {};
  obk_reloc_entry e{&f.sym_ptr, 0, 7, &r32};
  // An undefined symbol that is not weak is reported through the status, so callers have to look
  // at it before using the data.
  EXPECT_EQ(obk_apply_reloc_to_data(f.h.h, &e, data, f.sec, nullptr, nullptr),
            obk_reloc_undefined);
  // A weak undefined symbol counts as 0: the field receives the addend.
  std::memset(data, 0, sizeof data);
  // The entry reaches the symbol through sym_ptr, so changing the flag here is enough and the
  // entry can be used again. The buffer was zeroed first because anything the earlier call left in
  // the field would be added to the 7.
  f.sym.flags = OBK_SYM_WEAK;
  EXPECT_EQ(obk_apply_reloc_to_data(f.h.h, &e, data, f.sec, nullptr, nullptr), obk_reloc_ok);
  EXPECT_EQ(obk_get_le32(data), 7u);
}

TEST(RelocApply, OutOfRangeAndOverflow) {
  Fixture f;
  obk_reloc_howto r32 = *elf_i386_howto_for_type(1);
  uint8_t data[8] = {};
  // Address 5 plus four bytes ends at 9, past the section's 8.
  obk_reloc_entry e{&f.sym_ptr, 5, 0, &r32};
  EXPECT_EQ(obk_apply_reloc_to_data(f.h.h, &e, data, f.sec, nullptr, nullptr),
            obk_reloc_outofrange);
  obk_reloc_howto r8 = *elf_i386_howto_for_type(22);  // R_386_8
  // 0x1ff needs nine bits. The status is overflow, yet the low eight bits, 0xff, are still stored,
  // so the status is the one sign that the value was cut. Address 7 is the last byte and is in
  // range for this one-byte field.
  f.sym.value = 0x1ff;
  obk_reloc_entry e8{&f.sym_ptr, 7, 0, &r8};
  EXPECT_EQ(obk_apply_reloc_to_data(f.h.h, &e8, data, f.sec, nullptr, nullptr),
            obk_reloc_overflow);
  EXPECT_EQ(data[7], 0xff);
}

TEST(RelocApply, RelocatableOutputMovesTheEntry) {
  Fixture f;
  // With inplace false the addend lives in the entry and not in the section's bytes, so the
  // adjustment must go there.
  obk_reloc_howto rela32 = make_howto(2, 32, 0, OBK_OVERFLOW_BITFIELD, false, 0xffffffff,
                                      false, /*inplace=*/false);
  f.sym.value = 0x20;
  // The section holds both the field and the symbol, so this offset counts twice: the address
  // becomes 4 + 0x100 = 0x104 and the addend 0x20 + 0x100 + 3 = 0x123. The data bytes stay zero,
  // since the final value is left to a later link.
  f.sec->output_offset = 0x100;
  uint8_t data[8] = {};
  obk_reloc_entry e{&f.sym_ptr, 4, 3, &rela32};
  Opened out(symtest::memory_handle({}));
  EXPECT_EQ(obk_apply_reloc_to_data(f.h.h, &e, data, f.sec, out.h, nullptr), obk_reloc_ok);
  EXPECT_EQ(e.address, 0x104u);
  EXPECT_EQ(e.addend, 0x123u);  // value + output offset + addend
  EXPECT_EQ(obk_get_le32(data + 4), 0u);
}

TEST(RelocClear, DebugRangesKeepsBitZero) {
  Fixture f;
  obk_reloc_howto r32 = *elf_i386_howto_for_type(1);
  uint8_t data[8];
  // A non-zero filler shows that clearing really writes the field; on a zeroed buffer the first
  // check would prove nothing.
  std::memset(data, 0xaa, sizeof data);
  EXPECT_EQ(_obk_clear_reloc_field(&r32, f.h.h, f.sec, data, 0), obk_reloc_ok);
  EXPECT_EQ(obk_get_le32(data), 0u);
  // The section's name decides what is written. In DWARF a pair of zeros ends a range list, so a
  // cleared entry in .debug_ranges becomes 1 to keep the entries after it readable.
  obk_section_rename(f.h.h, f.sec, ".debug_ranges");
  EXPECT_EQ(_obk_clear_reloc_field(&r32, f.h.h, f.sec, data, 4), obk_reloc_ok);
  EXPECT_EQ(obk_get_le32(data + 4), 1u);
  // Offset 6 plus four bytes ends at 10, so the range check holds for clearing as well as for
  // applying.
  EXPECT_EQ(_obk_clear_reloc_field(&r32, f.h.h, f.sec, data, 6), obk_reloc_outofrange);
}

// Codes 0 and 2364 are markers around the real codes and have names of their own. Numbers outside
// them, on either side, give null. Adding a code moves the numbers written here.
TEST(RelocCodes, Names) {
  EXPECT_STREQ(obk_reloc_code_name(0), "@@uninitialized@@");
  EXPECT_STREQ(obk_reloc_code_name(1), "OBK_RELOC_64");
  EXPECT_STREQ(obk_reloc_code_name(2), "OBK_RELOC_32");
  EXPECT_STREQ(obk_reloc_code_name(3), "OBK_RELOC_26");
  EXPECT_STREQ(obk_reloc_code_name(568), "OBK_RELOC_CTOR");
  EXPECT_STREQ(obk_reloc_code_name(OBK_RELOC_386_OZRELSEG16), "OBK_RELOC_386_OZRELSEG16");
  EXPECT_STREQ(obk_reloc_code_name(2364), "@@overflow: OBK_RELOC_UNUSED@@");
  EXPECT_EQ(obk_reloc_code_name(2365), nullptr);
  EXPECT_EQ(obk_reloc_code_name(-1), nullptr);
  // Goes through each code between the markers; a name missing from or shifted into the wrong
  // place at the ends of the list would show as a wrong prefix. The 10 is the length of
  // "OBK_RELOC_".
  for (int code = 1; code < 2364; ++code)
    EXPECT_EQ(std::strncmp(obk_reloc_code_name(code), "OBK_RELOC_", 10), 0) << code;
}

TEST(RelocCodes, DefaultHowtoForCtor) {
  Opened h(symtest::memory_handle({}));
  // The default lookup is called directly, without going through the i386 table. It must describe
  // a plain 32-bit address: four bytes, not relative to the place.
  const obk_reloc_howto* r = _obk_default_howto_for_code(h.h, OBK_RELOC_CTOR);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(obk_get_reloc_size(r), 4u);
  EXPECT_EQ(r->bitsize, 32u);
  EXPECT_FALSE(r->pc_relative);
}

TEST(RelocCodes, FormatsWithoutRelocationsHaveNoKinds) {
  const obk_target& plain = *symtest::plain_vector();
  Opened h(symtest::memory_handle({}));
  // Swaps the target under an open handle, so the generic lookups go to a format that has no
  // relocation support.
  h->target = &plain;
  // The error is cleared before each call. Otherwise the OBK_ERR_INVALID_OP left by one call would
  // let the next check pass even if that call set nothing.
  obk_set_error(OBK_ERR_NONE);
  EXPECT_EQ(obk_reloc_howto_for_code(h.h, OBK_RELOC_32), nullptr);
  EXPECT_EQ(obk_current_error(), OBK_ERR_INVALID_OP);
  obk_set_error(OBK_ERR_NONE);
  EXPECT_EQ(obk_reloc_howto_for_name(h.h, "R_386_32"), nullptr);
  EXPECT_EQ(obk_current_error(), OBK_ERR_INVALID_OP);
  obk_set_error(OBK_ERR_NONE);
  // This function returns a count, so failure is -1 and not null; 0 would read as no relocations.
  EXPECT_EQ(plain.read_dynamic_relocs(h.h, nullptr, nullptr), -1);
  EXPECT_EQ(obk_current_error(), OBK_ERR_INVALID_OP);
  // Puts the i386 target back before h goes out of scope, so that whatever happens to the handle
  // from here on sees the format it was opened with.
  h->target = &elf32_i386_vec;
}

}  // namespace
