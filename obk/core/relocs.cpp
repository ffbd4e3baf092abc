// Relocation fields and their arithmetic: reading and writing fields of 1 to
// 4 bytes (and 3-byte fields), the overflow checks, applying one relocation
// to section contents for a final or a relocatable link, clearing a field,
// and the howto lookups through the target.
#include <cstring>

#include "obk/obk_symbols.h"

namespace {

constexpr const char* kSource = "obk/reloc";

// The lowest n bits set; n = 32 gives all ones.
constexpr uint32_t n_ones(unsigned n) {
  return n == 0 ? 0 : static_cast<uint32_t>(2 * ((uint64_t{1} << (n - 1))) - 1);
}

bool writing(const obk_handle* h) {
  return h->direction == OBK_WRITE_DIRECTION || h->direction == OBK_BOTH_DIRECTION;
}

// The section's byte count as the in-range test sees it.
uint32_t section_limit(const obk_handle* h, const obk_section* s) {
  return writing(h) || s->rawsize == 0 ? s->size : s->rawsize;
}

// x = (x & ~dst) | (((x & src) + v) & dst), v negated for negating howtos.
void apply_reloc_field(const obk_reloc_howto* howto, obk_handle* h, uint8_t* location,
                       uint32_t v) {
  uint32_t x = read_reloc(h, location, howto);
  if (howto->negate) v = 0u - v;
  x = (x & ~howto->dst_mask) | (((x & howto->src_mask) + v) & howto->dst_mask);
  write_reloc(h, x, location, howto);
}

uint32_t octets_per_unit(const obk_handle* h) {
  return h->arch_info != nullptr ? obk_arch_octets_per_unit(h) : 1;
}

uint32_t address_bits(const obk_handle* h) {
  return h->arch_info != nullptr ? obk_address_bits(h) : 32;
}

// The value a relocation entry stands for: its symbol's value (0 for a
// common symbol) and the symbol section's place, the addend, and for
// pc-relative howtos less the place of the field.
uint32_t entry_value(const obk_reloc_entry* entry, const obk_section* input_section,
                     bool add_output_address, bool subtract_address) {
  const obk_symbol* symbol = *entry->sym_ptr_ptr;
  const obk_reloc_howto* howto = entry->howto;
  uint32_t relocation = (symbol->section->flags & OBK_SEC_COMMON) ? 0 : symbol->value;
  if (add_output_address && symbol->section->output_section != nullptr)
    relocation += symbol->section->output_section->vma;
  relocation += symbol->section->output_offset;
  relocation += entry->addend;
  if (howto->pc_relative) {
    relocation -= (input_section->output_section != nullptr
                       ? input_section->output_section->vma
                       : 0) +
                  input_section->output_offset;
    if (howto->pcrel_offset && subtract_address) relocation -= entry->address;
  }
  return relocation;
}

// The field bits of a value: shifted right by the howto's shift and left
// by its bit position.
uint32_t field_bits(const obk_reloc_howto* howto, uint32_t relocation) {
  uint32_t v = howto->rightshift < 32 ? relocation >> howto->rightshift : 0;
  return howto->bitpos < 32 ? v << howto->bitpos : 0;
}

}  // namespace

extern const obk_reloc_howto _obk_none_howto = {
    .type = 0, .size = 3, .bitsize = 0, .rightshift = 0, .bitpos = 0,
    .complain_on_overflow = OBK_OVERFLOW_NONE, .negate = 0, .pc_relative = 0,
    .partial_inplace = 0, .pcrel_offset = 0, .src_mask = 0, .dst_mask = 0,
    .special_function = nullptr, .name = "none"};

unsigned obk_get_reloc_size(const obk_reloc_howto* howto) {
  switch (howto->size) {
    case 0: return 1;
    case 1: return 2;
    case 2: return 4;
    case 3: return 0;
    case 4: return 8;
    case 5: return 3;
    default: _obk_abort_internal(kSource, __LINE__, "obk_get_reloc_size");
  }
}

uint32_t read_reloc(obk_handle* h, const uint8_t* p, const obk_reloc_howto* howto) {
  const obk_target* t = h->target;
  switch (howto->size) {
    case 0: return p[0];
    case 1: return t->data_get_16(p);
    case 2: return t->data_get_32(p);
    case 3: return 0;
    case 5:
      return t->byteorder == OBK_ENDIAN_LITTLE ? obk_get_le24(p) : obk_get_be24(p);
    default: _obk_abort_internal(kSource, __LINE__, "read_reloc");
  }
}

void write_reloc(obk_handle* h, uint32_t x, uint8_t* p, const obk_reloc_howto* howto) {
  const obk_target* t = h->target;
  switch (howto->size) {
    case 0: p[0] = static_cast<uint8_t>(x); break;
    case 1: t->data_put_16(x, p); break;
    case 2: t->data_put_32(x, p); break;
    case 3: break;
    case 5:
      if (t->byteorder == OBK_ENDIAN_LITTLE)
        obk_put_le24(x, p);
      else
        obk_put_be24(x, p);
      break;
    default: _obk_abort_internal(kSource, __LINE__, "write_reloc");
  }
}

obk_reloc_status obk_check_overflow(unsigned kind, unsigned bitsize, unsigned rightshift,
                                    unsigned addrsize, uint32_t relocation) {
  uint32_t fieldmask = n_ones(bitsize);
  uint32_t signmask = ~fieldmask;
  uint32_t addrmask = n_ones(addrsize) | (rightshift < 32 ? fieldmask << rightshift : 0);
  uint32_t a = rightshift < 32 ? (relocation & addrmask) >> rightshift : 0;
  switch (kind) {
    case OBK_OVERFLOW_NONE:
      return obk_reloc_ok;
    case OBK_OVERFLOW_UNSIGNED:
      return (a & signmask) != 0 ? obk_reloc_overflow : obk_reloc_ok;
    case OBK_OVERFLOW_SIGNED:
      signmask = ~(fieldmask >> 1);
      [[fallthrough]];
    case OBK_OVERFLOW_BITFIELD: {
      uint32_t s = a & signmask;
      uint32_t shifted = rightshift < 32 ? addrmask >> rightshift : 0;
      return s != 0 && s != (shifted & signmask) ? obk_reloc_overflow : obk_reloc_ok;
    }
    default:
      _obk_abort_internal(kSource, __LINE__, "obk_check_overflow");
  }
}

bool obk_reloc_field_fits(const obk_reloc_howto* howto, obk_handle* h, obk_section* s,
                          uint32_t offset) {
  uint64_t size = section_limit(h, s);
  return offset <= size && uint64_t{offset} + obk_get_reloc_size(howto) <= size;
}

obk_reloc_status _obk_relocate_contents(const obk_reloc_howto* howto, obk_handle* h,
                                        uint32_t relocation, uint8_t* location) {
  obk_reloc_status flag = obk_reloc_ok;
  if (howto->negate) relocation = 0u - relocation;
  uint32_t x = read_reloc(h, location, howto);
  const unsigned rs = howto->rightshift, bp = howto->bitpos;

  if (howto->complain_on_overflow != OBK_OVERFLOW_NONE) {
    uint32_t fieldmask = n_ones(howto->bitsize);
    uint32_t signmask = ~fieldmask;
    uint32_t addrmask = n_ones(address_bits(h)) | (rs < 32 ? fieldmask << rs : 0);
    uint32_t a = rs < 32 ? (relocation & addrmask) >> rs : 0;
    uint32_t b = bp < 32 ? (x & howto->src_mask & addrmask) >> bp : 0;
    addrmask = rs < 32 ? addrmask >> rs : 0;

    switch (howto->complain_on_overflow) {
      case OBK_OVERFLOW_UNSIGNED: {
        uint32_t sum = (a + b) & addrmask;
        if (((a | b | sum) & signmask) != 0) flag = obk_reloc_overflow;
        break;
      }
      case OBK_OVERFLOW_SIGNED:
        signmask = ~(fieldmask >> 1);
        [[fallthrough]];
      case OBK_OVERFLOW_BITFIELD: {
        uint32_t ss = a & signmask;
        if (ss != 0 && ss != (addrmask & signmask)) flag = obk_reloc_overflow;
        // Sign-extend the addend held in the field, then test the sum.
        uint32_t t = bp < 32 ? (((~howto->src_mask) >> 1) & howto->src_mask) >> bp : 0;
        b = (b ^ t) - t;
        uint32_t sum = a + b;
        if ((~(a ^ b) & (a ^ sum) & signmask & addrmask) != 0) flag = obk_reloc_overflow;
        break;
      }
      default:
        _obk_abort_internal(kSource, __LINE__, "_obk_relocate_contents");
    }
  }

  x = (x & ~howto->dst_mask) |
      (((x & howto->src_mask) + field_bits(howto, relocation)) & howto->dst_mask);
  write_reloc(h, x, location, howto);
  return flag;
}

obk_reloc_status _obk_apply_link_reloc(const obk_reloc_howto* howto, obk_handle* h,
                                       obk_section* s, uint8_t* contents, uint32_t address,
                                       uint32_t value, uint32_t addend) {
  uint32_t octets = address * octets_per_unit(h);
  if (!obk_reloc_field_fits(howto, h, s, octets)) return obk_reloc_outofrange;
  uint32_t relocation = value + addend;
  if (howto->pc_relative) {
    relocation -= (s->output_section != nullptr ? s->output_section->vma : 0) + s->output_offset;
    if (howto->pcrel_offset) relocation -= address;
  }
  return _obk_relocate_contents(howto, h, relocation, contents + octets);
}

// A field of 8 bytes (a 64-bit kind, which a.out files can name) is more
// than this library's 32-bit arithmetic holds: applying it is refused as
// not supported rather than reaching the field readers, which treat such a
// field as an internal error.
namespace {
bool field_unsupported(const obk_reloc_howto* howto) { return howto->size == 4; }

// What comes before a field is written, for a final link as for an output:
// with an output, an entry against the absolute section only moves with
// its section (ok, nothing written); a field needs a kind, must lie inside
// the section and be of a size the arithmetic holds.  obk_reloc_continue
// with the field's offset in octets when the caller is to write it.
obk_reloc_status field_to_write(obk_reloc_entry* entry, obk_handle* h,
                                obk_section* input_section, bool for_output, uint32_t* octets) {
  if (for_output && obk_is_abs_section((*entry->sym_ptr_ptr)->section)) {
    entry->address += input_section->output_offset;
    return obk_reloc_ok;
  }
  const obk_reloc_howto* howto = entry->howto;
  if (howto == nullptr) return obk_reloc_undefined;
  *octets = entry->address * octets_per_unit(h);
  if (!obk_reloc_field_fits(howto, h, input_section, *octets)) return obk_reloc_outofrange;
  if (field_unsupported(howto)) return obk_reloc_notsupported;
  return obk_reloc_continue;
}
}  // namespace

obk_reloc_status obk_apply_reloc_to_data(obk_handle* h, obk_reloc_entry* entry, void* data,
                                         obk_section* input_section, obk_handle* output,
                                         char** error_message) {
  obk_symbol* symbol = *entry->sym_ptr_ptr;
  const obk_reloc_howto* howto = entry->howto;
  obk_reloc_status flag = obk_reloc_ok;
  if (obk_is_und_section(symbol->section) && (symbol->flags & OBK_SYM_WEAK) == 0 &&
      output == nullptr)
    flag = obk_reloc_undefined;

  if (howto != nullptr && howto->special_function != nullptr) {
    obk_reloc_status cont = howto->special_function(h, entry, symbol, data, input_section,
                                                    output, error_message);
    if (cont != obk_reloc_continue) return cont;
  }

  uint32_t octets = 0;
  if (obk_reloc_status done = field_to_write(entry, h, input_section, output != nullptr, &octets);
      done != obk_reloc_continue)
    return done;

  // A relocatable link leaves the output section's address out of an
  // addend that is not kept in place.
  uint32_t relocation =
      entry_value(entry, input_section, output == nullptr || howto->partial_inplace, true);

  if (output != nullptr) {
    entry->address += input_section->output_offset;
    if (!howto->partial_inplace) {
      entry->addend = relocation;
      return flag;
    }
    entry->addend = relocation;
  }

  if (howto->complain_on_overflow != OBK_OVERFLOW_NONE && flag == obk_reloc_ok)
    flag = obk_check_overflow(howto->complain_on_overflow, howto->bitsize, howto->rightshift,
                              address_bits(h), relocation);

  apply_reloc_field(howto, h, static_cast<uint8_t*>(data) + octets, field_bits(howto, relocation));
  return flag;
}

obk_reloc_status obk_store_reloc_in_place(obk_handle* h, obk_reloc_entry* entry,
                                          void* data_start, uint32_t data_start_offset,
                                          obk_section* input_section, char** error_message) {
  obk_symbol* symbol = *entry->sym_ptr_ptr;
  const obk_reloc_howto* howto = entry->howto;
  obk_reloc_status flag = obk_reloc_ok;

  if (howto != nullptr && howto->special_function != nullptr) {
    obk_reloc_status cont = howto->special_function(
        h, entry, symbol, static_cast<uint8_t*>(data_start) - data_start_offset,
        input_section, h, error_message);
    if (cont != obk_reloc_continue) return cont;
  }
  uint32_t octets = 0;
  if (obk_reloc_status done = field_to_write(entry, h, input_section, true, &octets);
      done != obk_reloc_continue)
    return done;

  uint32_t relocation =
      entry_value(entry, input_section, howto->partial_inplace, howto->partial_inplace);

  if (!howto->partial_inplace) {
    entry->addend = relocation;
    entry->address += input_section->output_offset;
    return flag;
  }
  entry->address += input_section->output_offset;
  entry->addend = relocation;

  if (howto->complain_on_overflow != OBK_OVERFLOW_NONE)
    flag = obk_check_overflow(howto->complain_on_overflow, howto->bitsize, howto->rightshift,
                              address_bits(h), relocation);

  // The field lies in the caller's window of the section's data.
  if (octets < data_start_offset) return obk_reloc_outofrange;
  apply_reloc_field(howto, h, static_cast<uint8_t*>(data_start) + (octets - data_start_offset),
                    field_bits(howto, relocation));
  return flag;
}

obk_reloc_status _obk_clear_reloc_field(const obk_reloc_howto* howto, obk_handle* h,
                                        obk_section* s, uint8_t* contents, uint32_t offset) {
  if (!obk_reloc_field_fits(howto, h, s, offset)) return obk_reloc_outofrange;
  uint8_t* p = contents + offset;
  uint32_t x = read_reloc(h, p, howto);
  x &= ~howto->dst_mask;
  // A zero end-of-list pair in a range list would end the list early.
  if (std::strcmp(s->name, ".debug_ranges") == 0 && (howto->dst_mask & 1) != 0) x |= 1;
  write_reloc(h, x, p, howto);
  return obk_reloc_ok;
}

const obk_reloc_howto* obk_reloc_howto_for_code(obk_handle* h, obk_reloc_code code) {
  return h->target->howto_for_code(h, code);
}

const obk_reloc_howto* obk_reloc_howto_for_name(obk_handle* h, const char* name) {
  return h->target->howto_for_name(h, name);
}

const obk_reloc_howto* _obk_default_howto_for_code(obk_handle* h, obk_reloc_code code) {
  static const obk_reloc_howto plain32 = {
      .type = 0, .size = 2, .bitsize = 32, .rightshift = 0, .bitpos = 0,
      .complain_on_overflow = OBK_OVERFLOW_BITFIELD, .negate = 0, .pc_relative = 0,
      .partial_inplace = 0, .pcrel_offset = 0, .src_mask = 0xffffffff,
      .dst_mask = 0xffffffff, .special_function = nullptr, .name = "32"};
  if (code == OBK_RELOC_CTOR && address_bits(h) == 32) return &plain32;
  _obk_assert_report(kSource, __LINE__);
  return nullptr;
}

void _obk_plain_set_relocs(obk_handle*, obk_section* s, obk_reloc_entry** relocs,
                           uint32_t count) {
  s->orelocation = relocs;
  s->reloc_count = count;
}

bool _obk_unrecognized_reloc(obk_handle* h, obk_section* s, unsigned type) {
  _obk_error_report("%pB: unrecognized relocation type %#x in section `%pA'", h, type, s);
  _obk_error_report("is this version of the linker - %s - out of date ?", obk_version_text());
  obk_set_error(OBK_ERR_BAD_VALUE);
  return false;
}

namespace {

// The library code of a relocation kind by its size alone: a pc-relative
// or absolute field of 8 to 64 bits.
obk_reloc_code code_by_size(const obk_reloc_howto* howto) {
  if (howto->pc_relative) {
    switch (howto->bitsize) {
      case 8: return OBK_RELOC_8_PCREL;
      case 12: return OBK_RELOC_12_PCREL;
      case 16: return OBK_RELOC_16_PCREL;
      case 24: return OBK_RELOC_24_PCREL;
      case 32: return OBK_RELOC_32_PCREL;
      case 64: return OBK_RELOC_64_PCREL;
      default: return OBK_RELOC_UNINITIALIZED;
    }
  }
  switch (howto->bitsize) {
    case 8: return OBK_RELOC_8;
    case 14: return OBK_RELOC_14;
    case 16: return OBK_RELOC_16;
    case 26: return OBK_RELOC_26;
    case 32: return OBK_RELOC_32;
    case 64: return OBK_RELOC_64;
    default: return OBK_RELOC_UNINITIALIZED;
  }
}

// Whether the relocation's own format means more by its kind than a field
// of its size: a GOT, PLT or base-relative kind is not the kind that format
// gives for the plain code of that size.
bool special_in_own_format(const obk_reloc_entry* entry, obk_reloc_code code) {
  obk_handle* owner = (*entry->sym_ptr_ptr)->owner;
  if (owner == nullptr || owner->target->howto_for_code == _obk_default_howto_for_code)
    return false;
  const obk_error saved = obk_current_error();
  const obk_reloc_howto* own = owner->target->howto_for_code(owner, code);
  obk_set_error(saved);
  return own != nullptr && own != entry->howto;
}

// Whether the format of `h` has this very kind: vectors of one format
// share their kinds.
bool own_kind(obk_handle* h, const obk_reloc_howto* howto) {
  if (howto->name == nullptr) return false;
  const obk_error saved = obk_current_error();
  const bool own = h->target->howto_for_name(h, howto->name) == howto;
  obk_set_error(saved);
  return own;
}

}  // namespace

const obk_reloc_howto* _obk_foreign_reloc_howto(obk_handle* h, const obk_reloc_entry* entry,
                                                uint32_t* addend) {
  const obk_reloc_howto* old = entry->howto;
  *addend = entry->addend;
  if (own_kind(h, old)) return old;
  obk_reloc_code code = code_by_size(old);
  if (code != OBK_RELOC_UNINITIALIZED && special_in_own_format(entry, code))
    code = OBK_RELOC_UNINITIALIZED;
  const obk_reloc_howto* howto =
      code != OBK_RELOC_UNINITIALIZED ? h->target->howto_for_code(h, code) : nullptr;
  if (howto == nullptr) {
    _obk_error_report("%pB: %s unsupported", h, old->name);
    obk_set_error(OBK_ERR_BAD_VALUE);
    return nullptr;
  }
  if (old->pcrel_offset != howto->pcrel_offset) {
    if (howto->pcrel_offset)
      *addend += entry->address;
    else
      *addend -= entry->address;
  }
  return howto;
}

bool _obk_add_addend_in_place(obk_handle* h, obk_section* s, const obk_reloc_howto* howto,
                              uint32_t address, uint32_t addend) {
  const unsigned size = obk_get_reloc_size(howto);
  if (addend == 0 || size == 0) return true;
  if (size > 4 || !obk_reloc_field_fits(howto, h, s, address)) {
    _obk_error_report("%pB(%pA): %s relocation at %#x has no field for its addend", h, s,
                      howto->name, address);
    obk_set_error(OBK_ERR_BAD_VALUE);
    return false;
  }
  uint8_t field[4] = {};
  const int64_t at = s->filepos + address;
  // Contents never written read as zeros.
  if (obk_seek(h, at, SEEK_SET) != 0 || obk_read(field, size, h) < 0) return false;
  if (_obk_relocate_contents(howto, h, addend, field) != obk_reloc_ok) {
    _obk_error_report("%pB(%pA): %s relocation at %#x cannot hold its addend", h, s,
                      howto->name, address);
    obk_set_error(OBK_ERR_BAD_VALUE);
    return false;
  }
  return obk_seek(h, at, SEEK_SET) == 0 && obk_write(field, size, h) == static_cast<int64_t>(size);
}
