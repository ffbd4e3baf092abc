// The a.out relocation kinds: the standard table (indexed by the record's
// length and mode bits), the extended table (indexed by the record's 5-bit
// type), the two record layouts in both byte orders, and the lookups by
// relocation code and by name.
#include <cstring>

#include "obk/formats/aout.h"

namespace {

// Translates between packed a.out relocation records, their decoded fields and the table rows that
// describe how each kind is applied. A standard record is decoded into flags, which are summed
// into a row number; an extended record carries its type directly, along with its own addend. The
// lookups by code and by name go the other way, from a request to a row, and first choose the
// table from the handle's relocation entry size. Both tables are constant, so callers receive
// pointers to shared rows and must not expect a private copy.
constexpr unsigned NONE = OBK_OVERFLOW_NONE, BITFIELD = OBK_OVERFLOW_BITFIELD,
                   SIGNED = OBK_OVERFLOW_SIGNED;

// Fills every field from its arguments except `bitpos`, `negate` and `special_function`, which are
// fixed, so no row here has a custom handler. Being constexpr, it lets the tables be initialised
// before any code runs. The `size` argument is a code and not a byte count: the tables pair 0 with
// 8 bits, 1 with 16, 2 with 32 and 4 with 64.
constexpr obk_reloc_howto howto(uint32_t type, unsigned size, unsigned bits, unsigned shift,
                                bool pcrel, unsigned overflow, bool partial, uint32_t src,
                                uint32_t dst, bool pcrel_offset, const char* name) {
  obk_reloc_howto h{};
  h.type = type;
  h.size = size;
  h.bitsize = bits;
  h.rightshift = shift;
  h.bitpos = 0;
  h.complain_on_overflow = overflow;
  h.negate = 0;
  h.pc_relative = pcrel;
  h.partial_inplace = partial;
  h.pcrel_offset = pcrel_offset;
  h.src_mask = src;
  h.dst_mask = dst;
  h.special_function = nullptr;
  h.name = name;
  return h;
}

// An empty row of the standard table.
constexpr obk_reloc_howto EMPTY = howto(0xffffffffu, 0, 0, 0, false, NONE, false, 0, 0, false,
                                        nullptr);

// One mask serves as both source and destination, because a standard record has no addend field:
// for the partial-inplace rows the addend sits in the section contents. No standard row shifts its
// value.
constexpr obk_reloc_howto std_row(uint32_t row, unsigned size, unsigned bits, bool pcrel,
                                  unsigned overflow, bool partial, uint32_t mask,
                                  const char* name) {
  return howto(row, size, bits, 0, pcrel, overflow, partial, mask, mask, false, name);
}

// The source mask is 0 and the row is not partial-inplace, since the addend comes from the record
// and not from the bytes being relocated.
constexpr obk_reloc_howto ext_row(uint32_t type, unsigned size, unsigned bits, unsigned shift,
                                  bool pcrel, unsigned overflow, uint32_t dst,
                                  bool pcrel_offset, const char* name) {
  return howto(type, size, bits, shift, pcrel, overflow, false, 0, dst, pcrel_offset, name);
}

// Field of the lowest `bits` bits.
constexpr uint32_t low_bits(unsigned bits) {
  // The test for 32 is needed because shifting a 32-bit value by 32 is undefined. For 13 bits the
  // result is 0x1fff.
  return bits >= 32 ? 0xffffffffu : (uint32_t{1} << bits) - 1;
}

}  // namespace

// A row's position is its meaning: length, plus 4 for pc-relative, 8 for baserel, 16 for jmptable
// and 32 for relative. The empty rows hold the places of combinations without a kind, so none may
// be dropped; row 40, for example, is relative plus baserel.
extern const obk_reloc_howto aout_std_howto_table[AOUT_STD_HOWTO_COUNT] = {
    std_row(0, 0, 8, false, BITFIELD, true, 0xff, "8"),
    std_row(1, 1, 16, false, BITFIELD, true, 0xffff, "16"),
    std_row(2, 2, 32, false, BITFIELD, true, 0xffffffff, "32"),
    std_row(3, 4, 64, false, BITFIELD, true, 0xdeaddead, "64"),
    std_row(4, 0, 8, true, SIGNED, true, 0xff, "DISP8"),
    std_row(5, 1, 16, true, SIGNED, true, 0xffff, "DISP16"),
    std_row(6, 2, 32, true, SIGNED, true, 0xffffffff, "DISP32"),
    std_row(7, 4, 64, true, SIGNED, true, 0xfeedface, "DISP64"),
    std_row(8, 2, 0, false, BITFIELD, false, 0, "GOT_REL"),
    std_row(9, 1, 16, false, BITFIELD, false, 0xffffffff, "BASE16"),
    std_row(10, 2, 32, false, BITFIELD, false, 0xffffffff, "BASE32"),
    EMPTY, EMPTY, EMPTY, EMPTY, EMPTY,
    std_row(16, 2, 0, false, BITFIELD, false, 0, "JMP_TABLE"),
    EMPTY, EMPTY, EMPTY, EMPTY, EMPTY, EMPTY, EMPTY, EMPTY,
    EMPTY, EMPTY, EMPTY, EMPTY, EMPTY, EMPTY, EMPTY,
    std_row(32, 2, 0, false, BITFIELD, false, 0, "RELATIVE"),
    EMPTY, EMPTY, EMPTY, EMPTY, EMPTY, EMPTY, EMPTY,
    std_row(40, 2, 0, false, BITFIELD, false, 0, "BASEREL"),
};

// Indexed by position, which the lookup by code relies on, so rows must not be reordered. The
// shift drops low bits before the field is stored: for the address 0x12345678, HI22 holds 0x48d15
// (shifted right by 10) and LO10 holds the remaining 0x278.
extern const obk_reloc_howto aout_ext_howto_table[AOUT_EXT_HOWTO_COUNT] = {
    ext_row(0, 0, 8, 0, false, BITFIELD, 0xff, false, "8"),
    ext_row(1, 1, 16, 0, false, BITFIELD, 0xffff, false, "16"),
    ext_row(2, 2, 32, 0, false, BITFIELD, 0xffffffff, false, "32"),
    ext_row(3, 0, 8, 0, true, SIGNED, 0xff, false, "DISP8"),
    ext_row(4, 1, 16, 0, true, SIGNED, 0xffff, false, "DISP16"),
    ext_row(5, 2, 32, 0, true, SIGNED, 0xffffffff, false, "DISP32"),
    ext_row(6, 2, 30, 2, true, SIGNED, low_bits(30), false, "WDISP30"),
    ext_row(7, 2, 22, 2, true, SIGNED, low_bits(22), false, "WDISP22"),
    ext_row(8, 2, 22, 10, false, BITFIELD, low_bits(22), false, "HI22"),
    ext_row(9, 2, 22, 0, false, BITFIELD, low_bits(22), false, "22"),
    ext_row(10, 2, 13, 0, false, BITFIELD, low_bits(13), false, "13"),
    ext_row(11, 2, 10, 0, false, NONE, low_bits(10), false, "LO10"),
    ext_row(12, 2, 32, 0, false, BITFIELD, 0xffffffff, false, "SFA_BASE"),
    ext_row(13, 2, 32, 0, false, BITFIELD, 0xffffffff, false, "SFA_OFF13"),
    ext_row(14, 2, 10, 0, false, NONE, low_bits(10), false, "BASE10"),
    ext_row(15, 2, 13, 0, false, SIGNED, low_bits(13), false, "BASE13"),
    ext_row(16, 2, 22, 10, false, BITFIELD, low_bits(22), false, "BASE22"),
    ext_row(17, 2, 10, 0, true, NONE, low_bits(10), true, "PC10"),
    ext_row(18, 2, 22, 10, true, SIGNED, low_bits(22), true, "PC22"),
    ext_row(19, 2, 30, 2, true, SIGNED, low_bits(30), false, "JMP_TBL"),
    ext_row(20, 2, 0, 0, false, BITFIELD, 0, false, "SEGOFF16"),
    ext_row(21, 2, 0, 0, false, BITFIELD, 0, false, "GLOB_DAT"),
    ext_row(22, 2, 0, 0, false, BITFIELD, 0, false, "JMP_SLOT"),
    ext_row(23, 2, 0, 0, false, BITFIELD, 0, false, "RELATIVE"),
    ext_row(0, 3, 0, 0, false, NONE, 0, false, "R_SPARC_NONE"),
    ext_row(0, 3, 0, 0, false, NONE, 0, false, "R_SPARC_NONE"),
    ext_row(26, 2, 32, 0, false, NONE, 0xffffffff, false, "R_SPARC_REV32"),
};

// ---------------------------------------------------------------------------
// Record layouts.  The 24-bit index is stored low byte first in
// little-endian files and high byte first in big-endian ones; the bits of
// the last byte sit at opposite ends.

namespace {

// The order is that of the file, passed in by the caller, and does not depend on the host.
uint32_t get_index(const uint8_t* p, bool big) {
  return big ? obk_get_be24(p) : obk_get_le24(p);
}
void put_index(uint32_t v, uint8_t* p, bool big) {
  if (big) obk_put_be24(v, p);
  else obk_put_le24(v, p);
}
uint32_t get32(const uint8_t* p, bool big) { return big ? obk_get_be32(p) : obk_get_le32(p); }
void put32(uint32_t v, uint8_t* p, bool big) {
  if (big) obk_put_be32(v, p);
  else obk_put_le32(v, p);
}

}  // namespace

// Reads 8 bytes: the address, a 24-bit index and a byte of flags. A pc-relative, external record
// of length 2 has the last byte 0x0d in little-endian form and 0xd0 in big-endian form; both
// decode to the same fields.
void aout_decode_std_reloc(const uint8_t* r, bool big, aout_std_reloc_fields* out) {
  out->address = get32(r, big);
  out->index = get_index(r + 4, big);
  const uint8_t bits = r[7];
  if (big) {
    out->pcrel = (bits & 0x80) != 0;
    out->length = (bits & 0x60) >> 5;
    out->external = (bits & 0x10) != 0;
    out->baserel = (bits & 0x08) != 0;
    out->jmptable = (bits & 0x04) != 0;
    out->relative = (bits & 0x02) != 0;
  } else {
    out->pcrel = (bits & 0x01) != 0;
    out->length = (bits & 0x06) >> 1;
    out->external = (bits & 0x08) != 0;
    out->baserel = (bits & 0x10) != 0;
    out->jmptable = (bits & 0x20) != 0;
    out->relative = (bits & 0x40) != 0;
  }
}

// Mirrors the decoder bit for bit, so a change to one layout has to be made in both. The one bit
// of the last byte that the decoder ignores is written as 0.
void aout_encode_std_reloc(const aout_std_reloc_fields& in, bool big, uint8_t* r) {
  put32(in.address, r, big);
  put_index(in.index, r + 4, big);
  uint8_t bits;
  if (big)
    bits = static_cast<uint8_t>((in.pcrel ? 0x80 : 0) | ((in.length & 3) << 5) |
                                (in.external ? 0x10 : 0) | (in.baserel ? 0x08 : 0) |
                                (in.jmptable ? 0x04 : 0) | (in.relative ? 0x02 : 0));
  else
    bits = static_cast<uint8_t>((in.pcrel ? 0x01 : 0) | ((in.length & 3) << 1) |
                                (in.external ? 0x08 : 0) | (in.baserel ? 0x10 : 0) |
                                (in.jmptable ? 0x20 : 0) | (in.relative ? 0x40 : 0));
  r[7] = bits;
}

// Reads 12 bytes. The type field can hold 0 to 31 while the extended table has 27 rows, so a
// caller has to check the type before using it as an index.
void aout_decode_ext_reloc(const uint8_t* r, bool big, aout_ext_reloc_fields* out) {
  out->address = get32(r, big);
  out->index = get_index(r + 4, big);
  const uint8_t bits = r[7];
  if (big) {
    out->external = (bits & 0x80) != 0;
    out->type = bits & 0x1f;
  } else {
    out->external = (bits & 0x01) != 0;
    out->type = (bits >> 3) & 0x1f;
  }
  out->addend = get32(r + 8, big);
}

// An external record of type 6 gets the last byte 0x31 in little-endian form and 0x86 in
// big-endian form. The two unused bits are written as 0.
void aout_encode_ext_reloc(const aout_ext_reloc_fields& in, bool big, uint8_t* r) {
  put32(in.address, r, big);
  put_index(in.index, r + 4, big);
  if (big)
    r[7] = static_cast<uint8_t>((in.external ? 0x80 : 0) | (in.type & 0x1f));
  else
    r[7] = static_cast<uint8_t>((in.external ? 0x01 : 0) | ((in.type & 0x1f) << 3));
  put32(in.addend, r + 8, big);
}

const obk_reloc_howto* aout_std_howto_of(const aout_std_reloc_fields& f) {
  // The bools count as 0 or 1 here, and `external` plays no part in the choice. Length 2 with
  // pc-relative gives row 6, DISP32; adding baserel gives row 14, which is empty and yields null.
  // The sum can reach 63, hence the bound.
  const uint32_t row = f.length + 4 * f.pcrel + 8 * f.baserel + 16 * f.jmptable + 32 * f.relative;
  if (row >= AOUT_STD_HOWTO_COUNT || aout_std_howto_table[row].name == nullptr) return nullptr;
  return &aout_std_howto_table[row];
}

// ---------------------------------------------------------------------------
// Lookups.

namespace {

bool extended_records(const obk_handle* h) {
  // A null handle, or one without private data yet, counts as using standard records.
  const aout_private_data* d = h != nullptr ? aout_data(h) : nullptr;
  return d != nullptr && d->reloc_entry_size == AOUT_EXT_RELOC_SIZE;
}

}  // namespace

// Resolves the shared codes first, then those specific to the chosen table. Null means that the
// format has no such relocation.
const obk_reloc_howto* aout_howto_for_code(obk_handle* h, obk_reloc_code code) {
  const bool ext = extended_records(h);
  const obk_reloc_howto* table = ext ? aout_ext_howto_table : aout_std_howto_table;
  // Rows shared by both tables: the plain and pc-relative 8-, 16- and
  // 32-bit fields.
  const int disp_base = ext ? 3 : 4;
  switch (code) {
    case OBK_RELOC_32: return &table[2];
    case OBK_RELOC_16: return &table[1];
    case OBK_RELOC_8: return &table[0];
    case OBK_RELOC_32_PCREL: return &table[disp_base + 2];
    case OBK_RELOC_16_PCREL: return &table[disp_base + 1];
    case OBK_RELOC_8_PCREL: return &table[disp_base];
    case OBK_RELOC_CTOR:
      // A constructor entry is address-sized, so it maps to the 32-bit row only when addresses
      // have 32 bits; a null handle is taken as such.
      return (h == nullptr || obk_address_bits(h) == 32) ? &table[2] : nullptr;
    default: break;
  }
  if (!ext) {
    switch (code) {
      case OBK_RELOC_32_BASEREL: return &table[10];
      case OBK_RELOC_16_BASEREL: return &table[9];
      default: return nullptr;
    }
  }
  switch (code) {
    case OBK_RELOC_32_PCREL_S2: return &table[6];
    case OBK_RELOC_HI22: return &table[8];
    case OBK_RELOC_LO10: return &table[11];
    case OBK_RELOC_SPARC_WDISP22: return &table[7];
    case OBK_RELOC_SPARC13: return &table[10];
    case OBK_RELOC_SPARC_GOT10: return &table[14];
    case OBK_RELOC_SPARC_GOT13: return &table[15];
    case OBK_RELOC_SPARC_GOT22: return &table[16];
    case OBK_RELOC_SPARC_PC10: return &table[17];
    case OBK_RELOC_SPARC_PC22: return &table[18];
    case OBK_RELOC_SPARC_WPLT30: return &table[19];
    // Shares row 15 with the GOT13 code, so the two cannot be told apart from the row returned.
    case OBK_RELOC_SPARC_BASE13: return &table[15];
    case OBK_RELOC_SPARC_REV32: return &table[26];
    default: return nullptr;
  }
}

// Matches the exact, case-sensitive name within the handle's own table, so "RELATIVE" gives row 32
// for standard records and row 23 for extended ones. Where a name occurs twice, the first row
// wins.
const obk_reloc_howto* aout_howto_for_name(obk_handle* h, const char* name) {
  const bool ext = extended_records(h);
  const obk_reloc_howto* table = ext ? aout_ext_howto_table : aout_std_howto_table;
  // The count must belong to the same table as the pointer, as the two differ in length. The null
  // test in the loop keeps the empty standard rows away from `strcmp`.
  const int count = ext ? AOUT_EXT_HOWTO_COUNT : AOUT_STD_HOWTO_COUNT;
  // The search starts at row 1, as it always has: row 0 ("8") is not
  // found by name.
  for (int i = 1; i < count; ++i)
    if (table[i].name != nullptr && std::strcmp(table[i].name, name) == 0) return &table[i];
  return nullptr;
}
