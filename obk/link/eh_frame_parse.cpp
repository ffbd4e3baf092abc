// Exception-frame parsing: each input .eh_frame of an ELF link is read once
// into a table of its CIEs and FDEs, so that the link can later drop the
// FDEs of discarded code, merge equal CIEs, make absolute pointers relative
// and build the .eh_frame_hdr lookup table.  A section that is not
// understood is left as it is, and the lookup table is given up.
#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "obk/link/eh_internal.h"

namespace {

constexpr uint8_t DW_CFA_nop = 0x00, DW_CFA_set_loc = 0x01;

// The count is compared with the bytes left instead of being added first, so a huge value from the
// input cannot carry the pointer out of the buffer. On failure the position moves to the end,
// which read_terminator relies on.
bool skip_bytes(const uint8_t** p, const uint8_t* end, uint64_t n) {
  if (static_cast<uint64_t>(end - *p) < n) {
    *p = end;
    return false;
  }
  *p += n;
  return true;
}

bool read_byte(const uint8_t** p, const uint8_t* end, uint8_t* out) {
  if (*p >= end) return false;
  *out = *(*p)++;
  return true;
}

// A set top bit means that another byte follows. The position ends just behind the last byte, or
// at the end of the data when the number is cut off.
bool skip_leb128(const uint8_t** p, const uint8_t* end) {
  while (*p < end)
    if ((*(*p)++ & 0x80) == 0) return true;
  return false;
}

// The lowest seven bits come first, so the bytes are gathered from the last back to the first. The
// single byte 0x7c gives 124; its 0x40 bit is set, so the bits from 7 upwards are filled and the
// result is -4.
bool read_sleb128(const uint8_t** p, const uint8_t* end, int32_t* out) {
  const uint8_t* start = *p;
  if (!skip_leb128(p, end)) return false;
  uint32_t value = 0;
  const uint8_t* q = *p;
  const unsigned shift = 7 * static_cast<unsigned>(q - start);
  const bool negative = (q[-1] & 0x40) != 0;
  while (--q >= start) value = (value << 7) | (*q & 0x7f);
  // Sign-extend from the last byte's sign bit.
  if (shift < 32 && negative) value |= ~0u << shift;
  *out = static_cast<int32_t>(value);
  return true;
}

// The state of one parse: the section's bytes and the cookie's relocations
// as the reading passes them.
struct parser {
  const uint8_t* base;
  obk_elf_reloc_cookie* cookie;

  uint32_t at(const uint8_t* p) const { return static_cast<uint32_t>(p - base); }
  // Relocations before the position must be empty ones.
  bool no_relocs_before(const uint8_t* p) const {
    // The cursor only moves forward here, so positions must be asked for in rising order and the
    // relocations must be sorted by offset. One with a nonzero r_info would change bytes that the
    // parser reads as plain data, so the section is refused. A relocation exactly at p stays for
    // reloc_at.
    while (cookie->rel < cookie->relend && cookie->rel->r_offset < at(p)) {
      if (cookie->rel->r_info != 0) return false;
      ++cookie->rel;
    }
    return true;
  }
  void skip_relocs_before(const uint8_t* p) const {
    while (cookie->rel < cookie->relend && cookie->rel->r_offset < at(p)) ++cookie->rel;
  }
  // This looks at the current relocation alone, so one of the two functions above must first have
  // moved the cursor up to p. It does not consume what it finds.
  elf_internal_rela* reloc_at(const uint8_t* p) const {
    return cookie->rel < cookie->relend && cookie->rel->r_offset == at(p) ? cookie->rel
                                                                          : nullptr;
  }
};

}  // namespace

// The bytes are gathered from last to first, as in read_sleb128: 0xe5 0x8e 0x26 gives 624485. Bits
// above the 32nd are lost, and a number that is cut off leaves *value untouched.
bool eh_uleb_read(const uint8_t** position, const uint8_t* end, uint32_t* value) {
  const uint8_t* start = *position;
  if (!skip_leb128(position, end)) return false;
  uint32_t v = 0;
  for (const uint8_t* q = *position; --q >= start;) v = (v << 7) | (*q & 0x7f);
  *value = v;
  return true;
}

// The first word counts the words that follow; then comes one record per entry: its index, a count
// n, and n offsets. In {7, 2, 1, 9, 5, 2, 9, 14} the search for index 5 steps over 2 + 1 words and
// returns a pointer to the count 2, with the offsets 9 and 14 behind it. Null means that the entry
// has no record.
const uint32_t* eh_set_loc_offsets(const eh_section_info* sec_info, uint32_t index) {
  if (sec_info->set_locs == nullptr) return nullptr;
  const uint32_t* word = sec_info->set_locs + 1;
  const uint32_t* const end = word + sec_info->set_locs[0];
  while (end - word >= 2) {
    if (word[0] == index) return word + 1;
    word += 2 + word[1];
  }
  return nullptr;
}

// Moves the position over one instruction and its operands without interpreting them. The width is
// that of a DW_CFA_set_loc operand and follows from the FDE encoding.
bool eh_cfa_insn_skip(const uint8_t** position, const uint8_t* end, unsigned width) {
  uint8_t op;
  if (!read_byte(position, end, &op)) return false;
  uint32_t length;
  // Opcodes with one of the top two bits set carry an operand in their low six bits, so they are
  // reduced to the top bits: 0x8e becomes 0x80, followed by one LEB128 number. All others are
  // compared whole.
  switch (op & 0xc0 ? op & 0xc0 : op) {
    case 0x00: case 0x0a: case 0x0b: case 0x2d: case 0x40: case 0xc0:
      return true;
    case 0x01:
      return skip_bytes(position, end, width);
    case 0x02:
      return skip_bytes(position, end, 1);
    case 0x03:
      return skip_bytes(position, end, 2);
    case 0x04:
      return skip_bytes(position, end, 4);
    case 0x1d:
      return skip_bytes(position, end, 8);
    case 0x06: case 0x07: case 0x08: case 0x0d: case 0x0e: case 0x13: case 0x2e: case 0x80:
      return skip_leb128(position, end);
    case 0x05: case 0x09: case 0x0c: case 0x11: case 0x12: case 0x14: case 0x15: case 0x2f:
      return skip_leb128(position, end) && skip_leb128(position, end);
    case 0x0f:
      // An expression is preceded by its own length in bytes, so it can be stepped over unread.
      return eh_uleb_read(position, end, &length) && skip_bytes(position, end, length);
    case 0x10: case 0x16:
      return skip_leb128(position, end) && eh_uleb_read(position, end, &length) &&
             skip_bytes(position, end, length);
    default:
      // With an unknown opcode the operand length is unknown too, and nothing behind it could be
      // located; the caller must give up the section.
      return false;
  }
}

// Returns 0 for encodings without a fixed width, such as LEB128 or DW_EH_PE_omit. The mask 7
// ignores the sign bit, so udata4 and sdata4 both give 4, and what the value is relative to plays
// no part.
unsigned eh_encoding_width(uint8_t encoding, unsigned address_size) {
  // Both bits of 0x60 set is not an encoding that exists.
  if ((encoding & 0x60) == 0x60) return 0;
  switch (encoding & 7) {
    case DW_EH_PE_udata2: return 2;
    case DW_EH_PE_udata4: return 4;
    case DW_EH_PE_udata8: return 8;
    case DW_EH_PE_absptr: return address_size;
    default: return 0;
  }
}

// Signed values are widened with their sign: the 16-bit 0xfffc becomes 0xfffffffffffffffc. A width
// other than 2, 4 or 8 aborts, so a zero from eh_encoding_width must be caught before this call.
uint64_t eh_value_read(obk_handle* handle, const uint8_t* address, unsigned width,
                       bool is_signed) {
  const obk_target* t = handle->target;
  switch (width) {
    case 2:
      return is_signed ? static_cast<uint64_t>(int64_t{t->data_get_signed_16(address)})
                       : t->data_get_16(address);
    case 4:
      return is_signed ? static_cast<uint64_t>(int64_t{t->data_get_signed_32(address)})
                       : t->data_get_32(address);
    case 8:
      return is_signed ? static_cast<uint64_t>(t->data_get_signed_64(address))
                       : t->data_get_64(address);
    default:
      _obk_abort_internal(__FILE__, __LINE__, "eh_value_read");
  }
}

// Upper bits are dropped without a range check, so a negative value in 64-bit form is stored
// correctly as long as it fits the width.
void eh_value_write(obk_handle* handle, uint8_t* address, uint64_t value, unsigned width) {
  const obk_target* t = handle->target;
  switch (width) {
    case 2: t->data_put_16(static_cast<uint32_t>(value), address); break;
    case 4: t->data_put_32(static_cast<uint32_t>(value), address); break;
    case 8: t->data_put_64(value, address); break;
    default: _obk_abort_internal(__FILE__, __LINE__, "eh_value_write");
  }
}

namespace {

// What the parse builds: the entries and the CIEs in full (both in the
// input's memory, released with it), and the code sections whose FDE lists
// gained an FDE (undone when the parse fails).
struct parse_result {
  eh_section_info* sec_info = nullptr;
  eh_cie_info* cies = nullptr;
  std::vector<uint32_t> set_locs;  // the words of sec_info->set_locs after the first
  std::vector<obk_section*> fde_owners;
  void unlink_fdes() {
    // Each FDE was put at the head of its section's list, so undoing in reverse order finds this
    // parse's own FDE at the head each time. A section appears here once for every FDE it gained.
    // The lists would be damaged if something else had been added to them in between.
    for (auto it = fde_owners.rbegin(); it != fde_owners.rend(); ++it) {
      elf_section_info* data = elf_section_data(*it);
      data->fde_list = static_cast<eh_entry_info*>(data->fde_list)->u.next_for_section;
    }
    fde_owners.clear();
  }
};

// Steps over the call-frame instructions from p to end: gives the end of the
// last one that is not padding and the number of DW_CFA_set_loc among them.
bool walk_instructions(const uint8_t* p, const uint8_t* end, unsigned width,
                       const uint8_t** insns_end, uint32_t* set_loc_count) {
  *insns_end = p;
  *set_loc_count = 0;
  // A no-op between two instructions is kept, since the next real instruction moves the end past
  // it. For 0c 07 08 00 00 the end lies after three bytes and the last two are padding.
  while (p < end) {
    uint8_t op = *p;
    if (op == DW_CFA_set_loc) ++*set_loc_count;
    if (!eh_cfa_insn_skip(&p, end, width)) return false;
    if (op != DW_CFA_nop) *insns_end = p;
  }
  return true;
}

// The state of the parse of one section: what it reads, what it builds,
// and what the link asks of it.
struct entry_parse {
  obk_handle* abfd;
  obk_link_info* info;
  obk_section* sec;
  obk_elf_reloc_cookie* cookie;
  const obk_elf_backend_data* bed;
  const obk_target* t;
  const uint8_t* ehbuf;
  const uint8_t* end;
  unsigned ptr_size;
  parse_result* out;
  parser ps;
  bool pic;
  bool relocatable;
  bool linker_made_plain;  // made by the linker, and without relocations
  // The first two are set by count_entries and give the table sizes; ecie_count then climbs
  // towards num_cies as the CIEs are read.
  uint32_t num_cies = 0, num_entries = 0;
  uint32_t ecie_count = 0;  // the CIEs read so far
};

// The counting pass: every entry lies inside the section.
bool count_entries(entry_parse& st) {
  const obk_target* t = st.t;
  for (const uint8_t* buf = st.ehbuf; buf < st.end;) {
    if (st.end - buf < 4) return false;
    uint32_t length = t->data_get_32(buf);
    if (length == 0xffffffffu) return false;  // 64-bit DWARF
    buf += 4;
    // The terminator is counted as well, since it takes a slot in the entry table.
    ++st.num_entries;
    if (length == 0) break;
    // The length must at least cover the 4-byte identifier that is read next, and it may not reach
    // past the section.
    if (length < 4 || static_cast<uint64_t>(st.end - buf) < length) return false;
    // A zero identifier marks a CIE; in an FDE this field holds the distance back to its CIE.
    if (t->data_get_32(buf) == 0) ++st.num_cies;
    buf += length;
  }
  return true;
}

bool allocate_tables(entry_parse& st) {
  parse_result* out = st.out;
  // The entries are a trailing array, so the size is the offset of that array plus the slots. The
  // memory comes zeroed, which lets the reading pass set just the flags that apply.
  out->sec_info = static_cast<eh_section_info*>(obk_pool_zalloc(
      st.abfd, static_cast<uint32_t>(offsetof(eh_section_info, entry)) +
                   st.num_entries * static_cast<uint32_t>(sizeof(eh_entry_info))));
  if (out->sec_info == nullptr) return false;
  if (st.num_cies != 0) {
    out->cies = static_cast<eh_cie_info*>(
        obk_pool_zalloc_array(st.abfd, st.num_cies, sizeof(eh_cie_info)));
    if (out->cies == nullptr) return false;
  }
  return true;
}

// The terminator: only zero words (and fewer than 4 odd bytes) and no
// relocations may follow it.
bool read_terminator(const entry_parse& st, const uint8_t* buf) {
  // When fewer than 4 bytes are left, the failing skip still moves buf to the section's end, so
  // the relocation check below covers the whole tail.
  while (skip_bytes(&buf, st.end, 4))
    if (st.t->data_get_32(buf - 4) != 0) return false;
  return st.ps.no_relocs_before(buf);
}

// A CIE's fixed fields: version, augmentation string, alignments and
// return-address column.
bool read_cie_header(const entry_parse& st, eh_entry_info* this_inf, eh_cie_info* cie,
                     const uint8_t** pbuf, const uint8_t* entry_end, bool* eh_aug) {
  const uint8_t*& buf = *pbuf;
  if (!read_byte(&buf, entry_end, &cie->version)) return false;
  if (cie->version != 1 && cie->version != 3 && cie->version != 4) return false;
  const auto* aug_end =
      static_cast<const uint8_t*>(std::memchr(buf, 0, static_cast<size_t>(entry_end - buf)));
  // The string must end inside this entry and fit the fixed array together with its zero byte,
  // which aug_str_len counts too.
  if (aug_end == nullptr || aug_end - buf >= static_cast<ptrdiff_t>(sizeof cie->augmentation))
    return false;
  std::memcpy(cie->augmentation, buf, static_cast<size_t>(aug_end - buf) + 1);
  this_inf->u.cie.aug_str_len = static_cast<uint8_t>(aug_end - buf + 1);
  buf = aug_end + 1;
  if (!st.ps.no_relocs_before(buf)) return false;
  *eh_aug = std::strcmp(cie->augmentation, "eh") == 0;
  // An "eh" CIE carries one extra pointer between the augmentation string and the alignment
  // factors.
  if (*eh_aug && !skip_bytes(&buf, entry_end, st.ptr_size)) return false;
  if (cie->version >= 4) {
    uint8_t address_size, segment_size;
    // Version 4 adds these two bytes. An address size other than the target's would make the
    // pointer widths used elsewhere wrong, and segment selectors would add a field that the FDE
    // reader does not expect.
    if (!read_byte(&buf, entry_end, &address_size) || address_size != st.ptr_size ||
        !read_byte(&buf, entry_end, &segment_size) || segment_size != 0)
      return false;
  }
  if (!eh_uleb_read(&buf, entry_end, &cie->code_align) ||
      !read_sleb128(&buf, entry_end, &cie->data_align))
    return false;
  // Version 1 stores the return-address column in a single byte, later versions as a ULEB128
  // number.
  if (cie->version == 1) {
    uint8_t ra;
    if (!read_byte(&buf, entry_end, &ra)) return false;
    cie->ra_column = ra;
  } else if (!eh_uleb_read(&buf, entry_end, &cie->ra_column)) {
    return false;
  }
  return st.ps.no_relocs_before(buf);
}

// The personality pointer of a CIE: its encoding, its place (kept as an
// offset from the CIE's fields) and the relocation that must lie there.
bool read_personality(const entry_parse& st, eh_entry_info* this_inf, eh_cie_info* cie,
                      const uint8_t** pbuf, const uint8_t* entry_end, const uint8_t* start) {
  const uint8_t*& buf = *pbuf;
  obk_elf_reloc_cookie* cookie = st.cookie;
  if (!read_byte(&buf, entry_end, &cie->per_encoding)) return false;
  unsigned per_width = eh_encoding_width(cie->per_encoding, st.ptr_size);
  if (per_width == 0) return false;
  if ((cie->per_encoding & 0x70) == DW_EH_PE_aligned) {
    // Padding is measured from the section's start: at offset 0x13 with a width of 8, -0x13 & 7
    // gives 5, and the pointer lies at 0x18.
    uint32_t pad = -st.ps.at(buf) & (per_width - 1);
    if (!skip_bytes(&buf, entry_end, pad)) return false;
    if (per_width == 8) this_inf->u.cie.per_encoding_aligned8 = 1;
  }
  // The offset is kept in 8 bits, so a larger one is refused rather than truncated.
  if (buf - start > 0xff) return false;
  this_inf->u.cie.personality_offset = static_cast<uint8_t>(buf - start);
  if (!st.ps.no_relocs_before(buf) || st.ps.reloc_at(buf) == nullptr) return false;
  // The index of the first relocation at this place is noted before the loop below moves the
  // cursor past all of them.
  cie->personality.reloc_index = static_cast<uint32_t>(cookie->rel - cookie->rels);
  // Composite relocations put several at one place.
  while (st.ps.reloc_at(buf) != nullptr) ++cookie->rel;
  return skip_bytes(&buf, entry_end, per_width);
}

// The augmentation data a CIE's letters announce.
bool read_augmentation(const entry_parse& st, eh_entry_info* this_inf, eh_cie_info* cie,
                       const uint8_t** pbuf, const uint8_t* entry_end, const uint8_t* start) {
  const uint8_t*& buf = *pbuf;
  const char* aug = cie->augmentation;
  const uint8_t* aug_data = buf;
  if (*aug == 'z') {
    ++aug;
    // The 'z' size is recorded but not used for skipping; the position advances by what the
    // letters themselves consume.
    if (!eh_uleb_read(&buf, entry_end, &cie->augmentation_size)) return false;
    if (!st.ps.no_relocs_before(buf)) return false;
    aug_data = buf;
  }
  // The data lies in the order of the letters, so they are handled one by one from left to right.
  // 'B' and 'S' have no data; after an unknown letter the position of everything else is
  // uncertain, so the CIE is refused.
  for (; *aug != 0; ++aug) {
    switch (*aug) {
      case 'B':
      case 'S':
        break;
      case 'L':
        if (!read_byte(&buf, entry_end, &cie->lsda_encoding) || !st.ps.no_relocs_before(buf) ||
            eh_encoding_width(cie->lsda_encoding, st.ptr_size) == 0)
          return false;
        break;
      case 'R':
        if (!read_byte(&buf, entry_end, &cie->fde_encoding) || !st.ps.no_relocs_before(buf) ||
            eh_encoding_width(cie->fde_encoding, st.ptr_size) == 0)
          return false;
        break;
      case 'P':
        if (!read_personality(st, this_inf, cie, &buf, entry_end, start)) return false;
        break;
      default:
        return false;
    }
  }
  if (buf - aug_data > 0xff) return false;
  this_inf->u.cie.aug_data_len = static_cast<uint8_t>(buf - aug_data);
  return true;
}

// Absolute pointers can become pc-relative in position-independent
// output, so that they need no run-time relocation.  An "eh" CIE has no
// augmentation letters that the editor could add to.
void choose_relative_pointers(const entry_parse& st, eh_entry_info* this_inf, eh_cie_info* cie,
                              bool eh_aug) {
  const obk_elf_backend_data* bed = st.bed;
  if (!st.pic || eh_aug || !bed->elf_backend_can_make_relative_eh_frame(st.abfd, st.info, st.sec))
    return;
  // The bits 0x70 say what a pointer is relative to. DW_EH_PE_omit has all of them set, so a CIE
  // without an 'R' letter falls to the second branch instead of passing for absolute.
  if ((cie->fde_encoding & 0x70) == DW_EH_PE_absptr) {
    this_inf->make_relative = 1;
  } else if (cie->fde_encoding == DW_EH_PE_omit &&
             (cie->per_encoding & 0x70) != DW_EH_PE_aligned) {
    // An 'R' byte can be added where there was none. A CIE with an empty string also lacks the
    // augmentation size, so its entries must gain that field too. Aligned personality pointers are
    // excluded because inserted bytes would shift them.
    if (cie->augmentation[0] == 0) this_inf->add_augmentation_size = 1;
    this_inf->u.cie.add_fde_encoding = 1;
    this_inf->make_relative = 1;
  }
  // This is just permission for the CIE; read_fde sets make_lsda_relative once an FDE really has a
  // relocation at its LSDA pointer.
  if ((cie->lsda_encoding & 0x70) == DW_EH_PE_absptr &&
      bed->elf_backend_can_make_lsda_relative_eh_frame(st.abfd, st.info, st.sec))
    cie->can_make_lsda_relative = 1;
}

// A CIE up to its initial instructions; null when it is refused.
eh_cie_info* read_cie(entry_parse& st, eh_entry_info* this_inf, uint32_t hdr_length,
                      const uint8_t** pbuf, const uint8_t* entry_end) {
  this_inf->cie = 1;
  // The table has as many slots as the counting pass found zero identifiers, so running out means
  // that the two passes disagree.
  if (st.ecie_count >= st.num_cies) {
    _obk_assert_report(__FILE__, __LINE__);
    return nullptr;
  }
  eh_cie_info* cie = &st.out->cies[st.ecie_count++];
  cie->cie_inf = this_inf;
  cie->length = hdr_length;
  // The zeroed memory would read as DW_EH_PE_absptr, so encodings that no letter sets must be
  // marked as omitted explicitly.
  cie->per_encoding = cie->lsda_encoding = cie->fde_encoding = DW_EH_PE_omit;
  const uint8_t* start = *pbuf;
  bool eh_aug;
  if (!read_cie_header(st, this_inf, cie, pbuf, entry_end, &eh_aug)) return nullptr;
  if (!eh_aug && !read_augmentation(st, this_inf, cie, pbuf, entry_end, start)) return nullptr;
  choose_relative_pointers(st, this_inf, cie, eh_aug);
  // This default may be filled in only after choose_relative_pointers, which must still tell an
  // omitted encoding from an absolute one.
  if (cie->fde_encoding == DW_EH_PE_omit) cie->fde_encoding = DW_EH_PE_absptr;
  if (!st.relocatable) {
    // The link to the full CIE is set in the same case in which _obk_elf_eh_frame_parse keeps the
    // CIE table; a relocatable link does neither.
    this_inf->link.full_cie = cie;
    this_inf->u.cie.per_encoding_relative = (cie->per_encoding & 0x70) == DW_EH_PE_pcrel;
  }
  return cie;
}

// An FDE's CIE is the one this far before its identifier.  The CIEs so far
// are in offset order: a binary search keeps a section of many small
// entries from costing quadratic time.
eh_cie_info* find_cie(const entry_parse& st, const uint8_t* id_field, uint32_t cie_id) {
  // With a CIE at offset 0 and an FDE at 0x18, the identifier lies at 0x1c and holds 0x1c, which
  // gives 0. An identifier larger than its own position wraps to a huge offset, which the search
  // does not find. CIEs that come later in the section are not found either.
  const uint32_t cie_offset = st.ps.at(id_field) - cie_id;
  eh_cie_info* cies_end = st.out->cies + st.ecie_count;
  eh_cie_info* found = std::lower_bound(
      st.out->cies, cies_end, cie_offset,
      [](const eh_cie_info& c, uint32_t off) { return c.cie_inf->offset < off; });
  if (found == cies_end || found->cie_inf->offset != cie_offset) return nullptr;
  return found;
}

// The FDE joins the FDE list of the code it describes, named by the
// relocation at its initial location.
bool hang_on_code_section(const entry_parse& st, eh_entry_info* this_inf, const uint8_t* buf) {
  if (st.ps.reloc_at(buf) == nullptr) return false;
  obk_section* rsec = _obk_elf_gc_reloc_target_section(st.info, st.sec, eh_mark_hook(st.abfd),
                                                       st.cookie, nullptr);
  // With no section behind the relocation the FDE is still accepted, but it joins no list, so
  // walking a code section's list will not reach it.
  if (rsec == nullptr) return true;
  // A section of another input here would be a broken object.
  if (rsec->owner != st.sec->owner) return false;
  elf_section_info* rdata = elf_section_data(rsec);
  // The FDE goes to the head of the list, and its section is recorded so that unlink_fdes can take
  // it off again.
  this_inf->u.next_for_section = static_cast<eh_entry_info*>(rdata->fde_list);
  rdata->fde_list = this_inf;
  st.out->fde_owners.push_back(rsec);
  return true;
}

// An FDE up to its instructions: its CIE, its code, its address range and
// its augmentation data; null when it is refused.
eh_cie_info* read_fde(entry_parse& st, eh_entry_info* this_inf, const uint8_t* id_field,
                      uint32_t cie_id, const uint8_t** pbuf, const uint8_t* entry_end) {
  const uint8_t*& buf = *pbuf;
  eh_cie_info* cie = find_cie(st, id_field, cie_id);
  if (cie == nullptr) return nullptr;
  this_inf->link.cie_inf = cie->cie_inf;
  // An FDE must be rewritten in the same way as its CIE: relative pointers if the CIE says so, and
  // an augmentation size if the CIE gains one.
  this_inf->make_relative = cie->cie_inf->make_relative;
  this_inf->add_augmentation_size = cie->cie_inf->add_augmentation_size;

  // Without relocations nothing names the code, so such linker-made FDEs are read but hung on no
  // section.
  if (!st.linker_made_plain && !hang_on_code_section(st, this_inf, buf)) return nullptr;

  const uint8_t* pc = buf;
  const unsigned length = eh_encoding_width(cie->fde_encoding, st.ptr_size);
  // The initial location and the address range have the same width, and afterwards buf - length is
  // the place of the range.
  if (!skip_bytes(&buf, entry_end, 2 * length)) return nullptr;
  st.ps.skip_relocs_before(buf - length);
  // A zero range counts as empty only without a relocation, since a relocated field gets its value
  // later. The entry keeps its slot, but its null CIE link marks it as unusable, and
  // _obk_elf_eh_frame_gc_mark tests for that.
  if (st.ps.reloc_at(buf - length) == nullptr &&
      eh_value_read(st.abfd, buf - length, length, false) == 0) {
    st.info->callbacks->message(st.info, "discarding zero address range FDE in %pB(%pA).\n",
                                st.abfd, st.sec);
    this_inf->link.cie_inf = nullptr;
  }
  uint32_t aug_size = 0;
  if (cie->augmentation[0] == 'z' && !eh_uleb_read(&buf, entry_end, &aug_size)) return nullptr;
  // Of the letters accepted in a CIE, 'L' is the one that puts data into the FDE: the LSDA
  // pointer.
  if (cie->lsda_encoding != DW_EH_PE_omit) {
    st.ps.skip_relocs_before(buf);
    if (cie->can_make_lsda_relative && st.ps.reloc_at(buf) != nullptr)
      cie->cie_inf->u.cie.make_lsda_relative = 1;
    if (buf - pc > 0xff) return nullptr;
    this_inf->lsda_offset = static_cast<uint8_t>(buf - pc);
    // Without a 'z' size the start of the instructions is unknown, so the rest of the entry is
    // taken as augmentation data. No padding is then trimmed and no instruction is walked.
    if (cie->augmentation[0] != 'z') aug_size = static_cast<uint32_t>(entry_end - buf);
  }
  if (!skip_bytes(&buf, entry_end, aug_size)) return nullptr;
  return cie;
}

// The instructions; trailing DW_CFA_nop padding is left out of the size,
// and an FDE whose DW_CFA_set_loc operands may change keeps where they
// are.
bool read_instructions(const entry_parse& st, eh_entry_info* this_inf, eh_cie_info* cie,
                       const uint8_t* insns, const uint8_t* entry_end, const uint8_t* id_field) {
  const unsigned set_loc_width = eh_encoding_width(cie->fde_encoding, st.ptr_size);
  const uint8_t* insns_end;
  uint32_t set_loc_count;
  if (!walk_instructions(insns, entry_end, set_loc_width, &insns_end, &set_loc_count))
    return false;
  // Operands of DW_CFA_set_loc are tracked for FDEs alone, so a CIE that contains one is refused.
  if (this_inf->cie && set_loc_count != 0) return false;
  const uint32_t padding = static_cast<uint32_t>(entry_end - insns_end);
  // An entry of 32 bytes with 3 trailing no-ops is recorded as 29; a CIE's own length shrinks by
  // the same amount.
  this_inf->size -= padding;
  if (this_inf->cie) {
    cie->initial_insn_length = static_cast<uint32_t>(insns_end - insns);
    cie->length -= padding;
    // The copy stops at the array's size, while initial_insn_length keeps the full count, so a
    // length above that size means that the copy is incomplete.
    std::memcpy(cie->initial_instructions, insns,
                std::min<size_t>(cie->initial_insn_length, sizeof cie->initial_instructions));
  } else if (set_loc_count != 0 &&
             ((cie->fde_encoding & 0x70) == DW_EH_PE_pcrel || this_inf->make_relative)) {
    std::vector<uint32_t>& words = st.out->set_locs;
    words.push_back(static_cast<uint32_t>(this_inf - st.out->sec_info->entry));
    words.push_back(set_loc_count);
    const uint8_t* pc = id_field + 4;  // the initial location
    for (const uint8_t* p = insns; p < insns_end;) {
      // The operand starts one byte after the opcode, and its offset counts from the initial
      // location, not from the entry's start.
      if (*p == DW_CFA_set_loc) words.push_back(static_cast<uint32_t>(p + 1 - pc));
      // The result needs no test, as walk_instructions has already stepped over the same bytes
      // with the same width.
      eh_cfa_insn_skip(&p, insns_end, set_loc_width);
    }
    this_inf->has_set_loc = 1;
  }
  return true;
}

// One CIE or FDE after its length field.
bool read_entry(entry_parse& st, eh_entry_info* this_inf, const uint8_t* buf,
                uint32_t hdr_length) {
  const uint8_t* entry_end = buf + hdr_length;
  const uint8_t* id_field = buf;
  uint32_t cie_id = st.t->data_get_32(buf);
  buf += 4;
  if (!st.ps.no_relocs_before(buf)) return false;

  eh_cie_info* cie = cie_id == 0 ? read_cie(st, this_inf, hdr_length, &buf, entry_end)
                                 : read_fde(st, this_inf, id_field, cie_id, &buf, entry_end);
  if (cie == nullptr) return false;
  if (!read_instructions(st, this_inf, cie, buf, entry_end, id_field)) return false;
  this_inf->fde_encoding = cie->fde_encoding;
  this_inf->lsda_encoding = cie->lsda_encoding;
  // An entry starts out marked as removed, and nothing in the parse clears the mark.
  this_inf->removed = 1;
  // The count goes up only after the entry is complete; until then it is the index of the entry
  // being read.
  st.out->sec_info->count++;
  // Relocations inside an FDE's instructions (DW_CFA_set_loc operands)
  // are expected.
  if (!this_inf->cie) st.ps.skip_relocs_before(entry_end);
  return true;
}

bool parse_entries(obk_handle* abfd, obk_link_info* info, obk_section* sec,
                   obk_elf_reloc_cookie* cookie, const uint8_t* ehbuf, parse_result* out) {
  const obk_elf_backend_data* bed = get_elf_backend_data(abfd);
  entry_parse st{abfd,
                 info,
                 sec,
                 cookie,
                 bed,
                 abfd->target,
                 ehbuf,
                 ehbuf + sec->size,
                 bed->elf_backend_eh_frame_address_size(abfd, sec),
                 out,
                 parser{ehbuf, cookie},
                 obk_link_pic(info),
                 info->output_kind == OBK_LINK_RELOCATABLE,
                 (sec->flags & OBK_SEC_LINKER_CREATED) != 0 && cookie->rels == cookie->relend};
  // A backend that gives no address size for this section leaves pointer widths undefined, so
  // nothing is parsed.
  if (st.ptr_size == 0) return false;
  if (!count_entries(st) || !allocate_tables(st)) return false;

  eh_section_info* sec_info = out->sec_info;
  // The cursor is rewound once; from here on it only moves forward along with the reading
  // position.
  cookie->rel = cookie->rels;
  for (const uint8_t* buf = ehbuf; buf < st.end;) {
    if (sec_info->count >= st.num_entries) {
      _obk_assert_report(__FILE__, __LINE__);
      return false;
    }
    eh_entry_info* this_inf = &sec_info->entry[sec_info->count];
    uint32_t hdr_length = st.t->data_get_32(buf);
    this_inf->offset = st.ps.at(buf);
    // The size includes the length field, so offset + size is the end of the entry until padding
    // is trimmed.
    this_inf->size = 4 + hdr_length;
    // The cursor stands at the first relocation not yet consumed, which is where
    // eh_mark_entry_relocs starts for this entry.
    this_inf->reloc_index = static_cast<uint32_t>(cookie->rel - cookie->rels);
    buf += 4;
    if (hdr_length == 0) {
      if (!read_terminator(st, buf)) return false;
      sec_info->count++;
      // The tail was checked by read_terminator and holds no entries.
      break;
    }
    if (!read_entry(st, this_inf, buf, hdr_length)) return false;
    buf += hdr_length;
  }
  if (sec_info->count != st.num_entries || st.ecie_count != st.num_cies) {
    _obk_assert_report(__FILE__, __LINE__);
    return false;
  }
  // The words were gathered in a vector that ends with the parse, so they are copied into the
  // input's memory, with their number in front as eh_set_loc_offsets expects.
  if (!out->set_locs.empty()) {
    const auto words = static_cast<uint32_t>(out->set_locs.size());
    auto* set_locs = static_cast<uint32_t*>(obk_pool_alloc_array(abfd, words + 1, sizeof(uint32_t)));
    if (set_locs == nullptr) return false;
    set_locs[0] = words;
    std::memcpy(set_locs + 1, out->set_locs.data(), size_t{words} * sizeof(uint32_t));
    sec_info->set_locs = set_locs;
  }
  return true;
}

}  // namespace

void _obk_elf_eh_frame_parse(obk_handle*, obk_link_info* info, obk_section* sec,
                             obk_elf_reloc_cookie* cookie) {
  // A section whose type is already set has been handled before; reading it again would hang its
  // FDEs on the code sections twice.
  if (sec->size == 0 || sec->sec_info_type != OBK_SEC_INFO_NONE ||
      (sec->output_section != nullptr && obk_is_abs_section(sec->output_section)))
    return;
  obk_handle* abfd = sec->owner;
  uint8_t* ehbuf = nullptr;
  parse_result result;
  bool ok = obk_get_full_section_contents(abfd, sec, &ehbuf) &&
            parse_entries(abfd, info, sec, cookie, ehbuf, &result);
  // The tables keep offsets and copied bytes, not pointers into this buffer, so it can go at once
  // whether or not the parse worked.
  std::free(ehbuf);
  if (!ok) {
    _obk_error_report("error in %pB(%pA); no .eh_frame_hdr table will be created", abfd, sec);
    // One unreadable section costs the whole link its lookup table, because a table without that
    // section's FDEs would be incomplete.
    eh_info(info)->u.dwarf.table = false;
    // FDEs already hung on their code sections are taken off again.
    result.unlink_fdes();
    return;
  }
  eh_section_info* sec_info = result.sec_info;
  if (info->output_kind != OBK_LINK_RELOCATABLE) sec_info->cies = result.cies;
  elf_section_data(sec)->sec_info = sec_info;
  // The type is set last, and only on success, so a refused section stays untyped and is not taken
  // for a parsed one.
  sec->sec_info_type = OBK_SEC_INFO_EH_FRAME;
}

// True covers sections that need no entry as well as recorded ones; false means that the code
// described could not be determined.
bool _obk_elf_eh_frame_entry_parse(obk_link_info* info, obk_section* sec,
                                   obk_elf_reloc_cookie* cookie) {
  if (sec->size == 0 || sec->sec_info_type != OBK_SEC_INFO_NONE || obk_elf_section_discarded(sec))
    return true;
  // The first relocation names the code the entry describes.
  if (cookie->rels == nullptr || cookie->rels >= cookie->relend) return false;
  uint32_t r_symndx = cookie->rels[0].r_info >> cookie->r_sym_shift;
  if (r_symndx == 0) return false;
  obk_section* text = _obk_elf_section_for_reloc_symbol(cookie, r_symndx, false);
  if (text == nullptr) return false;

  elf_section_data(text)->eh_frame_entry = sec;
  // An entry for discarded code is still recorded below; _obk_elf_eh_frame_entries_prune drops it
  // later because of this flag.
  if (obk_elf_section_discarded(text)) sec->flags |= OBK_SEC_EXCLUDE;
  sec->sec_info_type = OBK_SEC_INFO_EH_FRAME_ENTRY;
  elf_section_data(sec)->sec_info = text;

  eh_lookup_table_info* hdr_info = eh_info(info);
  // This selects the compact arm of the union before its fields are used; with array_count and
  // allocated_entries both 0, the first section triggers the first allocation.
  hdr_info->compact = true;
  auto& compact = hdr_info->u.compact;
  if (hdr_info->array_count == compact.allocated_entries) {
    // The capacity goes 2, 4, 8 and so on, so recording many sections does not copy the array each
    // time.
    uint32_t capacity = compact.allocated_entries == 0 ? 2 : 2 * compact.allocated_entries;
    auto* grown = static_cast<obk_section**>(
        obk_checked_realloc_array(compact.entries, capacity, sizeof(obk_section*)));
    if (grown == nullptr) _obk_abort_internal(__FILE__, __LINE__, "_obk_elf_eh_frame_entry_parse");
    compact.entries = grown;
    compact.allocated_entries = capacity;
  }
  compact.entries[hdr_info->array_count++] = sec;
  return true;
}

// Marks what the relocations of one CIE or FDE refer to. The cookie must belong to the section
// that the entry was parsed from, since reloc_index counts from that section's first relocation.
bool eh_mark_entry_relocs(obk_link_info* info, obk_section* eh_frame, eh_entry_info* entry,
                          elf_gc_mark_hook_fn hook, obk_elf_reloc_cookie* cookie) {
  if (cookie->rels == nullptr) return true;
  for (cookie->rel = cookie->rels + entry->reloc_index;
       cookie->rel < cookie->relend && cookie->rel->r_offset < entry->offset + entry->size;
       ++cookie->rel)
    if (!_obk_elf_gc_mark_for_reloc(info, eh_frame, hook, cookie)) return false;
  return true;
}

// Code that is kept also keeps what its FDEs need, such as the LSDA, and through the CIE the
// personality routine. A false result from marking ends the walk at once.
bool _obk_elf_eh_frame_gc_mark(obk_link_info* info, obk_section* code, obk_section* eh_frame,
                               elf_gc_mark_hook_fn hook, obk_elf_reloc_cookie* cookie) {
  for (auto* fde = static_cast<eh_entry_info*>(elf_section_data(code)->fde_list); fde != nullptr;
       fde = fde->u.next_for_section) {
    if (!eh_mark_entry_relocs(info, eh_frame, fde, hook, cookie)) return false;
    eh_entry_info* cie = fde->link.cie_inf;
    // The link is null for FDEs with an empty range. A CIE shared by several FDEs is marked once,
    // and the flag is set before its relocations are followed.
    if (cie != nullptr && !cie->u.cie.gc_mark) {
      cie->u.cie.gc_mark = 1;
      if (!eh_mark_entry_relocs(info, eh_frame, cie, hook, cookie)) return false;
    }
  }
  return true;
}
