// The i386 relocation kinds: the standard i386 ELF kinds and the six kinds
// of 16-bit ia16 code that address memory by segment paragraphs, with the
// lookups by ELF type, by library code and by name, the local-label test of
// the i386 vectors, and the segment-paragraph computation.
#include <strings.h>

#include <cstring>

#include "obk/elf/vector.h"
#include "obk/i386/elf32_i386.h"
#include "obk/obk_symbols.h"

namespace {

// Describes each i386 relocation kind as one row of a constant table and finds rows by ELF type,
// library code or name. The type lookup is the hub: reading a record, mapping a library code and
// patching a segment field all go through it, while the name lookup scans the table itself. The
// paragraph computation serves both the per-relocation function at the end and the
// relocate-section hook. Row order and the index arithmetic of the type lookup must change
// together.
constexpr unsigned NONE = OBK_OVERFLOW_NONE, BITFIELD = OBK_OVERFLOW_BITFIELD,
                   SIGNED = OBK_OVERFLOW_SIGNED, UNSIGNED = OBK_OVERFLOW_UNSIGNED;

using special_fn = obk_reloc_status (*)(obk_handle*, obk_reloc_entry*, obk_symbol*, void*,
                                        obk_section*, obk_handle*, char**);

// The arguments are positional, with three adjacent bools and several unsigned integers, so two
// swapped ones still compile. Bit position and negate are fixed at 0 for every row.
constexpr obk_reloc_howto row(uint32_t type, unsigned size, unsigned bits, unsigned shift,
                              unsigned overflow, bool pcrel, bool inplace, bool pcoff,
                              uint32_t src, uint32_t dst, special_fn fn, const char* name) {
  return obk_reloc_howto{.type = type, .size = size, .bitsize = bits, .rightshift = shift,
                         .bitpos = 0, .complain_on_overflow = overflow, .negate = 0,
                         .pc_relative = pcrel, .partial_inplace = inplace,
                         .pcrel_offset = pcoff, .src_mask = src, .dst_mask = dst,
                         .special_function = fn, .name = name};
}

// Size codes: 3 no field, 0 one byte, 1 two bytes, 2 four bytes.
constexpr obk_reloc_howto abs32(uint32_t type, const char* name) {
  // Partial-inplace with a full source mask means the addend is taken from the four-byte field
  // itself, as REL records carry none.
  return row(type, 2, 32, 0, BITFIELD, false, true, false, 0xffffffff, 0xffffffff,
             obk_elf_generic_reloc, name);
}
constexpr obk_reloc_howto pc32(uint32_t type, const char* name) {
  // Differs from abs32 only in setting both the pc-relative and the pcrel-offset flags.
  return row(type, 2, 32, 0, BITFIELD, true, true, true, 0xffffffff, 0xffffffff,
             obk_elf_generic_reloc, name);
}

// R_386_OZRELSEG16 gets the same value as R_386_OZSEG16, so a change to elf_i386_ozseg16_reloc
// affects both kinds.
obk_reloc_status ozrelseg16_reloc(obk_handle* h, obk_reloc_entry* e, obk_symbol* s, void* d,
                                  obk_section* sec, obk_handle* out, char** msg) {
  return elf_i386_ozseg16_reloc(h, e, s, d, sec, out, msg);
}

}  // namespace

// Rows must stay in ascending type order without placeholders for unused numbers, because
// elf_i386_howto_for_type computes the index by subtraction. A right shift of 4, as in
// R_386_SEG16, stores an address as 16-byte paragraphs: 0x12340 becomes 0x1234.
extern const obk_reloc_howto elf_i386_howto_table[ELF_I386_HOWTO_COUNT] = {
    row(0, 3, 0, 0, NONE, false, true, false, 0, 0, obk_elf_generic_reloc, "R_386_NONE"),
    abs32(1, "R_386_32"),
    pc32(2, "R_386_PC32"),
    abs32(3, "R_386_GOT32"),
    pc32(4, "R_386_PLT32"),
    abs32(5, "R_386_COPY"),
    abs32(6, "R_386_GLOB_DAT"),
    abs32(7, "R_386_JUMP_SLOT"),
    abs32(8, "R_386_RELATIVE"),
    abs32(9, "R_386_GOTOFF"),
    pc32(10, "R_386_GOTPC"),
    abs32(14, "R_386_TLS_TPOFF"),
    abs32(15, "R_386_TLS_IE"),
    abs32(16, "R_386_TLS_GOTIE"),
    abs32(17, "R_386_TLS_LE"),
    abs32(18, "R_386_TLS_GD"),
    abs32(19, "R_386_TLS_LDM"),
    row(20, 1, 16, 0, BITFIELD, false, true, false, 0xffff, 0xffff, obk_elf_generic_reloc,
        "R_386_16"),
    row(21, 1, 16, 0, BITFIELD, true, true, true, 0xffff, 0xffff, obk_elf_generic_reloc,
        "R_386_PC16"),
    row(22, 0, 8, 0, BITFIELD, false, true, false, 0xff, 0xff, obk_elf_generic_reloc,
        "R_386_8"),
    row(23, 0, 8, 0, SIGNED, true, true, true, 0xff, 0xff, obk_elf_generic_reloc, "R_386_PC8"),
    abs32(32, "R_386_TLS_LDO_32"),
    abs32(33, "R_386_TLS_IE_32"),
    abs32(34, "R_386_TLS_LE_32"),
    abs32(35, "R_386_TLS_DTPMOD32"),
    abs32(36, "R_386_TLS_DTPOFF32"),
    abs32(37, "R_386_TLS_TPOFF32"),
    row(38, 2, 32, 0, UNSIGNED, false, true, false, 0xffffffff, 0xffffffff,
        obk_elf_generic_reloc, "R_386_SIZE32"),
    abs32(39, "R_386_TLS_GOTDESC"),
    row(40, 0, 0, 0, NONE, false, false, false, 0, 0, obk_elf_generic_reloc,
        "R_386_TLS_DESC_CALL"),
    abs32(41, "R_386_TLS_DESC"),
    abs32(42, "R_386_IRELATIVE"),
    abs32(43, "R_386_GOT32X"),
    row(45, 1, 16, 4, BITFIELD, false, true, false, 0xffff, 0xffff, obk_elf_generic_reloc,
        "R_386_SEG16"),
    row(46, 1, 16, 0, BITFIELD, false, true, false, 0xffff, 0xffff, obk_elf_generic_reloc,
        "R_386_SUB16"),
    abs32(47, "R_386_SUB32"),
    row(48, 1, 16, 4, BITFIELD, false, true, false, 0xffff, 0xffff, obk_elf_generic_reloc,
        "R_386_SEGRELATIVE"),
    row(80, 1, 16, 0, NONE, false, true, false, 0xffff, 0xffff, elf_i386_ozseg16_reloc,
        "R_386_OZSEG16"),
    row(81, 1, 16, 0, NONE, false, true, false, 0xffff, 0xffff, ozrelseg16_reloc,
        "R_386_OZRELSEG16"),
    row(250, 2, 0, 0, NONE, false, false, false, 0, 0, nullptr, "R_386_GNU_VTINHERIT"),
    row(251, 2, 0, 0, NONE, false, false, false, 0, 0, obk_elf_vtable_entry_reloc,
        "R_386_GNU_VTENTRY"),
};

// Each run of consecutive types subtracts the number of unused types before it. Type 14 follows
// the gap 11 to 13 and lands at 14 - 3 = 11; type 45 lands at 45 - 12 = 33; type 250 at 250 - 211
// = 39. Types in a gap give null, and no error is set here.
const obk_reloc_howto* elf_i386_howto_for_type(unsigned type) {
  unsigned indx;
  if (type <= 10)
    indx = type;
  else if (type >= 14 && type <= 23)
    indx = type - 3;
  else if (type >= 32 && type <= 43)
    indx = type - 11;
  else if (type >= 45 && type <= 48)
    indx = type - 12;
  else if (type >= 80 && type <= 81)
    indx = type - 43;
  else if (type >= 250 && type <= 251)
    indx = type - 211;
  else
    return nullptr;
  // Catches a table and arithmetic that have drifted apart: a misplaced row yields null instead of
  // the wrong description. The bound must be tested first, since the second test reads the row.
  if (indx >= ELF_I386_HOWTO_COUNT || elf_i386_howto_table[indx].type != type) return nullptr;
  return &elf_i386_howto_table[indx];
}

// On an unknown type the entry is left with a null howto and the error is set, so callers must
// stop on false.
bool elf_i386_info_to_howto(obk_handle* h, obk_reloc_entry* entry, elf_internal_rela* rel) {
  unsigned type = obk_elf32_r_type(rel->r_info);
  entry->howto = elf_i386_howto_for_type(type);
  if (entry->howto == nullptr) {
    _obk_error_report("%pB: unsupported relocation type %#x", h, type);
    obk_set_error(OBK_ERR_BAD_VALUE);
    return false;
  }
  return true;
}

const obk_reloc_howto* elf_i386_howto_for_code(obk_handle* h, obk_reloc_code code) {
  // The second field is an ELF type, not a table index: 45 selects R_386_SEG16, which sits at
  // index 33. A new table row needs an entry here to be found by code.
  static const struct {
    obk_reloc_code code;
    unsigned type;
  } map[] = {
      {OBK_RELOC_NONE, 0},
      {OBK_RELOC_32, 1},
      {OBK_RELOC_CTOR, 1},
      {OBK_RELOC_32_PCREL, 2},
      {OBK_RELOC_16, 20},
      {OBK_RELOC_16_PCREL, 21},
      {OBK_RELOC_8, 22},
      {OBK_RELOC_8_PCREL, 23},
      {OBK_RELOC_SIZE32, 38},
      {OBK_RELOC_386_GOT32, 3},
      {OBK_RELOC_386_PLT32, 4},
      {OBK_RELOC_386_COPY, 5},
      {OBK_RELOC_386_GLOB_DAT, 6},
      {OBK_RELOC_386_JUMP_SLOT, 7},
      {OBK_RELOC_386_RELATIVE, 8},
      {OBK_RELOC_386_GOTOFF, 9},
      {OBK_RELOC_386_GOTPC, 10},
      {OBK_RELOC_386_TLS_TPOFF, 14},
      {OBK_RELOC_386_TLS_IE, 15},
      {OBK_RELOC_386_TLS_GOTIE, 16},
      {OBK_RELOC_386_TLS_LE, 17},
      {OBK_RELOC_386_TLS_GD, 18},
      {OBK_RELOC_386_TLS_LDM, 19},
      {OBK_RELOC_386_TLS_LDO_32, 32},
      {OBK_RELOC_386_TLS_IE_32, 33},
      {OBK_RELOC_386_TLS_LE_32, 34},
      {OBK_RELOC_386_TLS_DTPMOD32, 35},
      {OBK_RELOC_386_TLS_DTPOFF32, 36},
      {OBK_RELOC_386_TLS_TPOFF32, 37},
      {OBK_RELOC_386_TLS_GOTDESC, 39},
      {OBK_RELOC_386_TLS_DESC_CALL, 40},
      {OBK_RELOC_386_TLS_DESC, 41},
      {OBK_RELOC_386_IRELATIVE, 42},
      {OBK_RELOC_386_GOT32X, 43},
      {OBK_RELOC_386_SEG16, 45},
      {OBK_RELOC_386_SUB16, 46},
      {OBK_RELOC_386_SUB32, 47},
      {OBK_RELOC_386_SEGRELATIVE, 48},
      {OBK_RELOC_386_OZSEG16, 80},
      {OBK_RELOC_386_OZRELSEG16, 81},
      {OBK_RELOC_VTABLE_INHERIT, 250},
      {OBK_RELOC_VTABLE_ENTRY, 251},
  };
  for (const auto& m : map)
    if (m.code == code) return elf_i386_howto_for_type(m.type);
  _obk_error_report("%pB: unsupported relocation type: %#x", h, static_cast<unsigned>(code));
  obk_set_error(OBK_ERR_BAD_VALUE);
  return nullptr;
}

// Ignores case and, unlike the lookup by code, returns null without reporting or setting an error.
const obk_reloc_howto* elf_i386_howto_for_name(obk_handle*, const char* name) {
  for (const obk_reloc_howto& r : elf_i386_howto_table)
    if (r.name != nullptr && strcasecmp(r.name, name) == 0) return &r;
  return nullptr;
}

bool elf_i386_local_label_test(obk_handle* h, const char* name) {
  // An empty name ends the test at its terminator, so name[1] is read only after a dot.
  if (name[0] == '.' && name[1] == 'X') return true;
  return elfint::elf_is_local_label_name(h, name);
}

// Yields the paragraph distance between load and virtual address, less the MZ header. The result
// is written only on success; on failure a message is printed and the caller chooses the error
// code, as value_by_type does.
bool elf_i386_segment_paragraph(obk_section* section, uint32_t* result) {
  if (obk_is_std_section(section) || section->output_section == nullptr) {
    _obk_error_report("R_386_OZSEG16 or R_386_OZRELSEG16 for symbol with no output section");
    return false;
  }
  obk_section* out = section->output_section;
  // Both addresses are shifted separately, so their low four bits must agree for the difference to
  // be whole paragraphs. Load address 0x1008 with virtual address 0x4 differs by 0x1004 and is
  // refused.
  if ((out->lma & 0xf) != (out->vma & 0xf)) {
    _obk_error_report("%pB: R_386_OZSEG16 or R_386_OZRELSEG16 with unaligned section `%pA'",
                      out->owner, out);
    return false;
  }
  uint32_t paragraph = (out->lma >> 4) - (out->vma >> 4);
  obk_section* header =
      out->owner != nullptr ? obk_section_by_name(out->owner, ".msdos_mz_hdr") : nullptr;
  if (header != nullptr) {
    if ((header->lma & 0xf) != 0 || (header->size & 0xf) != 0) {
      _obk_error_report("%pB: R_386_OZSEG16 or R_386_OZRELSEG16 with unaligned MZ header",
                        out->owner);
      return false;
    }
    // Subtracts the paragraph where the header ends. With load address 0x12340, virtual address
    // 0x340 and a 0x200-byte header at 0: 0x1234 - 0x34 - 0x20 = 0x11e0.
    paragraph -= (header->lma >> 4) + (header->size >> 4);
  }
  *result = paragraph;
  return true;
}

obk_reloc_status elf_i386_ozseg16_reloc(obk_handle* h, obk_reloc_entry* entry,
                                        obk_symbol* symbol, void* data,
                                        obk_section* input_section, obk_handle* output,
                                        char**) {
  // With an output handle the record is kept: only its address moves to the output section, and
  // the contents stay untouched.
  if (output != nullptr) {
    entry->address += input_section->output_offset;
    return obk_reloc_ok;
  }
  bool writing = h->direction == OBK_WRITE_DIRECTION || h->direction == OBK_BOTH_DIRECTION;
  // When reading, a nonzero raw size is the bound; when writing, the current size is.
  uint32_t limit = writing || input_section->rawsize == 0 ? input_section->size
                                                          : input_section->rawsize;
  uint32_t octets = h->arch_info != nullptr ? obk_arch_octets_per_unit(h) : 1;
  limit /= octets;
  // The first test stops address + 2 from wrapping in 32 bits: 0xfffffffe + 2 would be 0 and pass.
  // With a limit of 0x100, 0xfe is the last accepted address.
  if (entry->address >= 0xfffffffeu || entry->address + 2 > limit) return obk_reloc_outofrange;

  uint32_t value = 0;
  // A weak undefined symbol keeps the value 0 and must bypass the paragraph computation, which
  // fails without an output section. Only the symbol's section matters, not its value.
  if (!((symbol->flags & OBK_SYM_WEAK) != 0 && obk_is_und_section(symbol->section)) &&
      !elf_i386_segment_paragraph(symbol->section, &value))
    return obk_reloc_other;
  // Borrows the R_386_16 row, which asks for a bitfield overflow check, whereas the two OZ rows
  // ask for none.
  const obk_reloc_howto* r16 = elf_i386_howto_for_type(20);
  return _obk_relocate_contents(r16, h, value,
                                static_cast<uint8_t*>(data) + uint64_t{entry->address} * octets);
}
