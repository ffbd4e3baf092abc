// Compilation units of the info data: unit headers (DWARF 2 to 5, 32- and
// 64-bit offsets), abbreviation tables, the attributes of each unit's first
// entry, attribute values of every form, target addresses, strings and
// address-range lists.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <unordered_set>
#include <utility>
#include <vector>

#include "obk/dwarf/dwarf2_internal.h"
#include "obk/elf.h"

namespace {

// Turns raw debug sections into linked units that queries can search. _obk_dwarf2_read_next_unit
// takes the next length field at the state's info_ptr, has parse_comp_unit check the header and
// decode the first entry, and links the result; _obk_dwarf2_unit_at drives the same reader until a
// wanted offset is covered. Attribute reading has two steps: indexed strings and addresses are
// first stored as bare indexes, then resolved once the unit's table bases are known. The shared
// debug state holds the loaded sections, the abbreviation tables cached by offset, the unit lists
// and the spare range nodes. Readers run against an end pointer, and short data generally yields
// zero or null.
const char kSource[] = "obk/dwarf/dwarf2_units.cpp";

// Range lists that grew this long are not searched further for a neighbour
// to merge with; a new range simply gets a node of its own.
constexpr uint32_t kRangeMergeWalk = 256;

}  // namespace

// At the end of the data this gives 0 and leaves p where it is, so a 0 result alone does not tell
// a stored zero from exhausted input. Otherwise p moves by the length that the bounded reader
// reports.
uint32_t dwarf_read::uleb_long(obk_handle* h, const uint8_t*& p, const uint8_t* end) {
  if (p >= end) return 0;
  uint32_t length = 0;
  uint32_t v = _obk_read_leb128_bounded(h, p, &length, false, end);
  p += length;
  return v;
}

// Same contract as uleb_long, but the reader is told to sign-extend, and the 32-bit result is
// taken as signed.
int32_t dwarf_read::sleb_long(obk_handle* h, const uint8_t*& p, const uint8_t* end) {
  if (p >= end) return 0;
  uint32_t length = 0;
  auto v = static_cast<int32_t>(_obk_read_leb128_bounded(h, p, &length, true, end));
  p += length;
  return v;
}

// ---------------------------------------------------------------------------
// Small readers.

uint64_t read_address(dwarf2_comp_unit* unit, const uint8_t*& pos, const uint8_t* end) {
  obk_handle* h = unit->handle;
  const unsigned size = unit->addr_size;
  // A size other than 2, 4 or 8 is a broken precondition, not bad input: parse_comp_unit refuses
  // such units before they exist.
  if (size != 2 && size != 4 && size != 8) _obk_abort_internal(kSource, __LINE__, "read_address");
  // An address that is cut off uses up the remaining bytes and reads as 0, so a caller that loops
  // until the end still makes progress.
  if (pos >= end || static_cast<size_t>(end - pos) < size) {
    pos = end;
    return 0;
  }
  // Some ELF targets keep addresses sign-extended. There a 4-byte 0x80001000 becomes
  // 0xffffffff80001000, while other targets give 0x80001000. Values compared with each other must
  // come through the same rule.
  bool sign_extend = h->target->flavour == obk_target_elf_flavour &&
                     (get_elf_backend_data(h)->flags & ELF_BED_SIGN_EXTEND_VMA) != 0;
  uint64_t v;
  switch (size) {
    case 8:
      v = sign_extend ? static_cast<uint64_t>(h->target->data_get_signed_64(pos))
                      : h->target->data_get_64(pos);
      break;
    case 4:
      v = sign_extend ? static_cast<uint64_t>(static_cast<int64_t>(h->target->data_get_signed_32(pos)))
                      : h->target->data_get_32(pos);
      break;
    default:
      v = sign_extend ? static_cast<uint64_t>(static_cast<int64_t>(h->target->data_get_signed_16(pos)))
                      : h->target->data_get_16(pos);
      break;
  }
  pos += size;
  return v;
}

// The length tells the caller how far to move whether or not a string comes back. It counts the
// NUL when there is one: "ab" gives 3. Without a NUL before the end, the result is null and the
// length is all that remains, so the caller lands on the end.
const char* _obk_dwarf2_read_string(const uint8_t* pos, const uint8_t* end, uint32_t* length) {
  if (pos >= end) {
    *length = 0;
    return nullptr;
  }
  const void* nul = std::memchr(pos, 0, static_cast<size_t>(end - pos));
  if (nul == nullptr) {
    *length = static_cast<uint32_t>(end - pos);
    return nullptr;
  }
  *length = static_cast<uint32_t>(static_cast<const uint8_t*>(nul) - pos) + 1;
  return reinterpret_cast<const char*>(pos);
}

namespace {

// The string at an offset of a whole section buffer; null when the offset
// is out of range or the string is empty.  A string that the section's
// end cuts off runs to that end: bytes read where they lie in the file
// have no NUL of ours after them, so the first such string makes the
// section a heap copy with one.
const char* string_at(dwarf2_section_buffer* b, uint64_t offset) {
  // The offset comes from the data and is compared with the size before it is added to the
  // pointer.
  if (b->data == nullptr || offset >= b->size) return nullptr;
  const char* s = reinterpret_cast<const char*>(b->data + offset);
  if (*s == '\0') return nullptr;
  // A copy is needed only if no NUL stops this string. The cheap tests come first: a section
  // already copied ends in our NUL, and a section whose last byte is 0 stops every string in it.
  // Only then is the rest of the section searched.
  if (b->owned != nullptr || b->data[b->size - 1] == 0 ||
      std::memchr(s, 0, static_cast<size_t>(b->size - offset)) != nullptr)
    return s;
  auto* copy = static_cast<uint8_t*>(obk_checked_malloc(static_cast<uint32_t>(b->size + 1)));
  if (copy == nullptr) return nullptr;
  std::memcpy(copy, b->data, static_cast<size_t>(b->size));
  copy[b->size] = 0;
  // The buffer keeps the copy through its owned field, and data moves to it, so later lookups use
  // the copy and pass the first test above. Strings handed out earlier still point into the old
  // bytes, which must therefore stay in place.
  b->owned = copy;
  b->data = copy;
  return reinterpret_cast<const char*>(copy + offset);
}

// Any position other than DWARF2_SEC_STR selects the line string section, so callers must pass one
// of those two.
const char* read_indirect_string(dwarf2_comp_unit* unit, int position, uint64_t offset) {
  dwarf2_debug_state* state = unit->stash;
  dwarf2_section_buffer* b = position == DWARF2_SEC_STR ? &state->str : &state->line_str;
  if (!_obk_dwarf2_state_section(state, position, offset, b)) return nullptr;
  return string_at(b, offset);
}

// The string lies in the alternate debug state, not in the unit's own. When that state or its
// section can't be had, the attribute simply has no string.
const char* read_alt_indirect_string(dwarf2_comp_unit* unit, uint64_t offset) {
  dwarf2_debug_state* alt = _obk_dwarf2_alt_state(unit->stash);
  if (alt == nullptr || !_obk_dwarf2_state_section(alt, DWARF2_SEC_STR_ALT, offset, &alt->str))
    return nullptr;
  return string_at(&alt->str, offset);
}

// Three bytes have no accessor in the target's table here, so the byte order is chosen by hand.
// Short data moves p to the end and gives 0.
uint32_t read_3(obk_handle* h, const uint8_t*& p, const uint8_t* end) {
  if (p >= end || end - p < 3) {
    if (p < end) p = end;
    return 0;
  }
  uint32_t v = h->target->byteorder == OBK_ENDIAN_BIG ? obk_get_be24(p) : obk_get_le24(p);
  p += 3;
  return v;
}

}  // namespace

// Reads one entry of the address table that starts at the unit's addr_base. With base 8, 4-byte
// addresses and index 3, the entry is at 8 + 3 * 4 = 20. A failed lookup gives 0, which callers
// can't tell from a real address 0.
uint64_t _obk_dwarf2_indexed_address(dwarf2_comp_unit* unit, uint64_t index) {
  dwarf2_debug_state* state = unit->stash;
  uint64_t at = unit->addr_base + index * unit->addr_size;
  // Limiting the index to 32 bits keeps index * addr_size from overflowing 64 bits. The product is
  // formed above, but its result is not used when the index is refused.
  if (index > 0xffffffffu || !_obk_dwarf2_state_section(state, DWARF2_SEC_ADDR, at, &state->addr))
    return 0;
  const uint8_t* p = state->addr.data + at;
  return read_address(unit, p, state->addr.data + state->addr.size);
}

namespace {

// An offset of an offsets table that follows a base (string offsets, range
// list offsets).
bool indexed_offset(dwarf2_comp_unit* unit, int position, dwarf2_section_buffer* b,
                    uint64_t base, uint64_t index, uint64_t* out) {
  uint64_t at = base + index * unit->offset_size;
  if (index > 0xffffffffu || !_obk_dwarf2_state_section(unit->stash, position, at, b) ||
      at >= b->size)
    return false;
  const uint8_t* p = b->data + at;
  *out = dwarf_read::offset(unit->handle, p, b->data + b->size, unit->offset_size);
  return true;
}

}  // namespace

// Holds for the indexed string forms too, so the answer is the same before and after
// _obk_dwarf2_resolve_indexed_value rewrites them to DW_FORM_strp.
bool _obk_dwarf2_is_string_form(uint32_t form) {
  return form == DW_FORM_string || form == DW_FORM_strp || form == DW_FORM_line_strp ||
         form == DW_FORM_GNU_strp_alt || dwarf2_is_strx(form);
}

bool _obk_dwarf2_is_int_form(const dwarf2_attribute* attr) {
  switch (attr->form) {
    case DW_FORM_data1: case DW_FORM_data2: case DW_FORM_data4: case DW_FORM_data8:
    case DW_FORM_udata: case DW_FORM_sdata: case DW_FORM_sec_offset: case DW_FORM_flag:
    case DW_FORM_flag_present: case DW_FORM_implicit_const:
      return true;
    default:
      return false;
  }
}

// Second step of reading an indexed attribute: the index in u.val is replaced by the string or
// address it names. It must run after the unit's bases are set. Other forms pass through
// unchanged.
void _obk_dwarf2_resolve_indexed_value(dwarf2_attribute* attr, dwarf2_comp_unit* unit) {
  if (dwarf2_is_strx(attr->form)) {
    uint64_t offset = 0;
    dwarf2_debug_state* state = unit->stash;
    // The form changes even if the lookup then fails, so a second call can't take the result for
    // an index, and users see an ordinary string form with a null string.
    attr->form = DW_FORM_strp;
    if (!indexed_offset(unit, DWARF2_SEC_STR_OFFSETS, &state->str_offsets,
                        unit->str_offsets_base, attr->u.val, &offset)) {
      attr->u.str = nullptr;
      return;
    }
    attr->u.str = read_indirect_string(unit, DWARF2_SEC_STR, offset);
  } else if (dwarf2_is_addrx(attr->form)) {
    attr->form = DW_FORM_addr;
    attr->u.val = _obk_dwarf2_indexed_address(unit, attr->u.val);
  }
}

// Decodes one value and returns the position after it. Null is returned only for an unknown form,
// whose size can't be told, so nothing behind it could be read. Data that has run out gives a zero
// value and an unmoved position instead. Blocks, and strings stored inline, point into the section
// bytes and are not copied.
const uint8_t* _obk_dwarf2_read_attribute(dwarf2_attribute* attr, uint32_t form,
                                          dwarf2_comp_unit* unit, const uint8_t* pos,
                                          const uint8_t* end, int64_t implicit_const) {
  using namespace dwarf_read;
  obk_handle* h = unit->handle;
  // Indirect forms name the real form in the data; each step uses a byte,
  // so a chain of them ends with the data.
  while (form == DW_FORM_indirect && pos < end) {
    form = uleb(h, pos, end);
    // An indirect form can name an implicit constant, and then the constant follows in the entry's
    // own data and replaces the one passed in from the abbreviation.
    if (form == DW_FORM_implicit_const) implicit_const = sleb(h, pos, end);
  }
  attr->form = form;
  attr->u.val = 0;
  // A present flag takes no bytes, so it is valid even at the very end. An indirect chain that
  // used up the data also stops here.
  if (pos >= end && form != DW_FORM_flag_present) {
    _obk_dwarf2_error("DWARF error: info pointer extends beyond end of attributes");
    return pos;
  }
  // Shared by the block forms. The length is compared with the bytes left rather than added to pos
  // first, which could overflow the pointer. A block that doesn't fit becomes empty and ends the
  // data, so its bytes are not read as further attributes.
  auto block = [&](uint64_t length) {
    if (pos >= end || length > static_cast<uint64_t>(end - pos)) {
      attr->u.blk = {0, nullptr};
      pos = end;
      return;
    }
    attr->u.blk = {static_cast<uint32_t>(length), pos};
    pos += length;
  };
  switch (form) {
    case DW_FORM_addr:
      attr->u.val = read_address(unit, pos, end);
      break;
    case DW_FORM_ref_addr:
      // An address in version 2; an offset from version 3 on.
      if (unit->version == 2) attr->u.val = read_address(unit, pos, end);
      else attr->u.val = offset(h, pos, end, unit->offset_size);
      break;
    case DW_FORM_GNU_ref_alt:
    case DW_FORM_sec_offset:
      attr->u.val = offset(h, pos, end, unit->offset_size);
      break;
    case DW_FORM_block2: block(u16(h, pos, end)); break;
    case DW_FORM_block4: block(u32(h, pos, end)); break;
    case DW_FORM_block1: block(u8(pos, end)); break;
    case DW_FORM_block:
    case DW_FORM_exprloc:
      block(uleb(h, pos, end));
      break;
    // Sixteen bytes don't fit the 64-bit value field, so this constant is handed out as a block.
    case DW_FORM_data16: block(16); break;
    case DW_FORM_data2:
    case DW_FORM_ref2:
      attr->u.val = u16(h, pos, end);
      break;
    case DW_FORM_data4:
    case DW_FORM_ref4:
      attr->u.val = u32(h, pos, end);
      break;
    case DW_FORM_data8:
    case DW_FORM_ref8:
    case DW_FORM_ref_sig8:
      attr->u.val = u64(h, pos, end);
      break;
    case DW_FORM_data1:
    case DW_FORM_flag:
    case DW_FORM_ref1:
      attr->u.val = u8(pos, end);
      break;
    case DW_FORM_sdata:
      // Widened through int64_t so that -1 is stored as 64 one bits; a cast straight from the
      // unsigned 32-bit form would lose the sign.
      attr->u.val = static_cast<uint64_t>(static_cast<int64_t>(sleb(h, pos, end)));
      break;
    case DW_FORM_udata:
    case DW_FORM_ref_udata:
    case DW_FORM_strx:
    case DW_FORM_addrx:
    case DW_FORM_loclistx:
    case DW_FORM_rnglistx:
      // For the indexed forms this is only the index. _obk_dwarf2_resolve_indexed_value, or the
      // range list reader for DW_FORM_rnglistx, turns it into something usable.
      attr->u.val = uleb(h, pos, end);
      break;
    case DW_FORM_strx1: case DW_FORM_addrx1: attr->u.val = u8(pos, end); break;
    case DW_FORM_strx2: case DW_FORM_addrx2: attr->u.val = u16(h, pos, end); break;
    case DW_FORM_strx3: case DW_FORM_addrx3: attr->u.val = read_3(h, pos, end); break;
    case DW_FORM_strx4: case DW_FORM_addrx4: attr->u.val = u32(h, pos, end); break;
    case DW_FORM_string: {
      uint32_t length = 0;
      const char* s = _obk_dwarf2_read_string(pos, end, &length);
      pos += length;
      // An empty string is stored as null, as string_at does, so users have one test for a missing
      // name.
      attr->u.str = s != nullptr && *s != '\0' ? s : nullptr;
      break;
    }
    case DW_FORM_strp:
    case DW_FORM_line_strp: {
      uint64_t off = offset(h, pos, end, unit->offset_size);
      attr->u.str = read_indirect_string(
          unit, form == DW_FORM_strp ? DWARF2_SEC_STR : DWARF2_SEC_LINE_STR, off);
      break;
    }
    case DW_FORM_GNU_strp_alt: {
      uint64_t off = offset(h, pos, end, unit->offset_size);
      attr->u.str = read_alt_indirect_string(unit, off);
      break;
    }
    case DW_FORM_flag_present:
      attr->u.val = 1;
      break;
    case DW_FORM_implicit_const:
      // The constant came from the abbreviation, so no byte of the entry is used. Under
      // DW_FORM_sdata it looks like any other signed constant.
      attr->form = DW_FORM_sdata;
      attr->u.val = static_cast<uint64_t>(implicit_const);
      break;
    default:
      _obk_dwarf2_error("DWARF error: invalid or unhandled FORM value: %#x", form);
      return nullptr;
  }
  return pos;
}

// ---------------------------------------------------------------------------
// Address ranges.

namespace {

// Adds a range to a list whose first node is embedded in its owner. An empty range is dropped, and
// high == 0 in the first node marks an empty list. The list is not sorted.
bool add_range_node(dwarf2_comp_unit* unit, dwarf2_address_range* first, uint64_t low,
                    uint64_t high) {
  if (low == high) return true;
  if (first->high == 0) {
    first->low = low;
    first->high = high;
    return true;
  }
  uint32_t steps = 0;
  for (dwarf2_address_range* n = first; n != nullptr && steps < kRangeMergeWalk;
       n = n->next, ++steps) {
    // Ranges that touch at an end are joined: [0x100, 0x200) plus [0x200, 0x280) becomes [0x100,
    // 0x280). Only the first match grows. If the new range closes a gap between two nodes, they
    // stay separate but still cover the same addresses.
    if (n->high == low) {
      n->high = high;
      return true;
    }
    if (n->low == high) {
      n->low = low;
      return true;
    }
  }
  // Nodes given back by _obk_dwarf2_spare_ranges are used before the pool is asked for more.
  dwarf2_address_range* node = unit->stash != nullptr ? unit->stash->spare_ranges : nullptr;
  if (node != nullptr) {
    unit->stash->spare_ranges = node->next;
  } else {
    node = static_cast<dwarf2_address_range*>(
        obk_pool_alloc(unit->handle, sizeof(dwarf2_address_range)));
    if (node == nullptr) return false;
  }
  node->low = low;
  node->high = high;
  // The new node goes right behind the first one, which can't move because others hold its
  // address. This also avoids a walk to the tail of a long list.
  node->next = first->next;
  first->next = node;
  return true;
}

}  // namespace

// Moves all nodes behind the first to the state's spare list for reuse by add_range_node. The
// first node belongs to its owner and keeps its low and high, so the owner must reset it before
// starting a new list.
void _obk_dwarf2_spare_ranges(dwarf2_comp_unit* unit, dwarf2_address_range* first) {
  while (dwarf2_address_range* n = first->next) {
    first->next = n->next;
    n->next = unit->stash->spare_ranges;
    unit->stash->spare_ranges = n;
  }
}

bool _obk_dwarf2_add_range(dwarf2_comp_unit* unit, dwarf2_address_range* first, uint64_t low,
                           uint64_t high) {
  if (!add_range_node(unit, first, low, high)) return false;
  // The unit's own list is recognised by the address of its first node, and only its ranges enter
  // the lookup index. Other lists pass through without touching it. A reversed range is kept and
  // noted in odd_ranges.
  if (first == &unit->arange) {
    if (low > high) unit->odd_ranges = true;
    _obk_dwarf2_index_range(unit, low, high);
  }
  return true;
}

namespace {

// Besides adding the range, records the first forward, non-empty range of the list as it was
// written. The main list can't give that later, since merging may widen its nodes and new ones go
// in second place. The caller must pass listed_first with high set to 0, or null if it doesn't
// want the range.
bool add_listed_range(dwarf2_comp_unit* unit, dwarf2_address_range* first, uint64_t low,
                      uint64_t high, dwarf2_address_range* listed_first) {
  if (listed_first != nullptr && listed_first->high == 0 && low < high) {
    listed_first->low = low;
    listed_first->high = high;
  }
  return _obk_dwarf2_add_range(unit, first, low, high);
}

// Reads pairs of addresses until a pair of zeros. Each pair is relative to a base that starts as
// the unit's base address: with base 0x1000, the pair (0x10, 0x30) gives [0x1010, 0x1030). A list
// that ends without its zero pair returns false, though the ranges read up to then stay added.
bool read_debug_ranges(dwarf2_comp_unit* unit, dwarf2_address_range* first, uint64_t offset,
                       dwarf2_address_range* listed_first) {
  dwarf2_debug_state* state = unit->stash;
  if (!_obk_dwarf2_state_section(state, DWARF2_SEC_RANGES, 0, &state->ranges)) return false;
  if (offset > state->ranges.size) return false;
  const uint8_t* p = state->ranges.data + offset;
  const uint8_t* end = state->ranges.data + state->ranges.size;
  // The largest address of the unit's size, 0xffffffff for 4 bytes. Eight bytes need their own
  // case because shifting a 64-bit value by 64 is undefined.
  const uint64_t all_ones =
      unit->addr_size >= 8 ? ~uint64_t{0} : (uint64_t{1} << (8 * unit->addr_size)) - 1;
  uint64_t base = unit->base_address;
  for (;;) {
    if (static_cast<size_t>(end - p) < 2u * unit->addr_size) return false;
    uint64_t low = read_address(unit, p, end);
    uint64_t high = read_address(unit, p, end);
    if (low == 0 && high == 0) return true;
    // A low value of all ones marks a new base, not a range. The mask matters on targets that
    // sign-extend, where a 4-byte 0xffffffff is read as 64 one bits.
    if ((low & all_ones) == all_ones && (high & all_ones) != all_ones) {
      base = high;
    } else if (!add_listed_range(unit, first, base + low, base + high, listed_first)) {
      return false;
    }
  }
}

// A DWARF 5 range list of .debug_rnglists.
bool read_rnglist(dwarf2_comp_unit* unit, dwarf2_address_range* first, uint64_t offset,
                  dwarf2_address_range* listed_first) {
  using namespace dwarf_read;
  dwarf2_debug_state* state = unit->stash;
  if (!_obk_dwarf2_state_section(state, DWARF2_SEC_RNGLISTS, 0, &state->rnglists)) return false;
  if (offset > state->rnglists.size) return false;
  obk_handle* h = unit->handle;
  const uint8_t* p = state->rnglists.data + offset;
  const uint8_t* end = state->rnglists.data + state->rnglists.size;
  uint64_t base = unit->base_address;
  // Each entry starts with a kind byte. The kinds that set the base go straight to the next entry;
  // the others fill low and high and fall out of the switch to be added. An unknown kind ends the
  // reading with failure, since its length isn't known.
  for (;;) {
    if (p >= end) return false;
    uint64_t low, high;
    switch (u8(p, end)) {
      case 0:  // end of list
        return true;
      case 1:  // base address by index
        base = _obk_dwarf2_indexed_address(unit, uleb(h, p, end));
        continue;
      case 2:  // start and end by index
        // The two reads stay separate statements because each moves p, and the start is stored
        // before the end.
        low = _obk_dwarf2_indexed_address(unit, uleb(h, p, end));
        high = _obk_dwarf2_indexed_address(unit, uleb(h, p, end));
        break;
      case 3:  // start by index, length
        low = _obk_dwarf2_indexed_address(unit, uleb(h, p, end));
        high = low + uleb(h, p, end);
        break;
      case 4:  // offsets from the base
        low = base + uleb(h, p, end);
        // Of the range kinds, only this one uses the base; the others carry full addresses or a
        // start with a length. With base 0x4000, offsets 0x20 and 0x50 give [0x4020, 0x4050).
        high = base + uleb(h, p, end);
        break;
      case 5:  // base address
        base = read_address(unit, p, end);
        continue;
      case 6:  // start and end
        low = read_address(unit, p, end);
        high = read_address(unit, p, end);
        break;
      case 7:  // start, length
        low = read_address(unit, p, end);
        high = low + uleb(h, p, end);
        break;
      default:
        return false;
    }
    if (!add_listed_range(unit, first, low, high, listed_first)) return false;
  }
}

}  // namespace

// Chooses the list format by the unit's version. The attribute must still be as
// _obk_dwarf2_read_attribute left it, with DW_FORM_rnglistx holding an index. False can mean a
// damaged list, a missing section or no memory, and ranges may already have been added by then.
bool _obk_dwarf2_read_rangelist(dwarf2_comp_unit* unit, dwarf2_address_range* first,
                                const dwarf2_attribute* attr,
                                dwarf2_address_range* listed_first) {
  if (unit->version < 5) return read_debug_ranges(unit, first, attr->u.val, listed_first);
  uint64_t offset = attr->u.val;
  if (attr->form == DW_FORM_rnglistx) {
    uint64_t base = unit->has_rnglists_base ? unit->rnglists_base : 12;
    // The table entry counts from the base, not from the section start. With base 12, 4-byte
    // offsets and index 2, the entry is read at 20; if it holds 0x40, the list starts at 0x40 + 12
    // = 0x4c.
    if (!indexed_offset(unit, DWARF2_SEC_RNGLISTS, &unit->stash->rnglists, base, attr->u.val,
                        &offset))
      return false;
    offset += base;
  }
  return read_rnglist(unit, first, offset, listed_first);
}

// ---------------------------------------------------------------------------
// Abbreviations.

const dwarf2_abbrev* _obk_dwarf2_lookup_sparse_abbrev(uint32_t number,
                                                      const dwarf2_abbrev_table* table) {
  const uint32_t* pairs = table->sparse;
  uint32_t low = 0, high = table->sparse_count;
  while (low < high) {
    const uint32_t mid = low + (high - low) / 2;
    if (pairs[2 * mid] < number) low = mid + 1;
    else high = mid;
  }
  if (low == table->sparse_count || pairs[2 * low] != number) return nullptr;
  return &table->records[pairs[2 * low + 1]];
}

// One free is enough because pack_abbrevs puts the table, its records and all its specs in a
// single block.
void _obk_dwarf2_free_abbrevs(dwarf2_abbrev_table* table) { std::free(table); }

namespace {

// The numbers of a table being read: a bitmap of the small ones, a set of
// the others (only damaged or unusual tables have them).
class abbrev_numbers {
 public:
  bool has(uint32_t n) const {
    // Number 130 is bit 2 of word 2. A word not yet allocated means that the number was never
    // added.
    if (n < kSmall) return n / 64 < bits_.size() && (bits_[n / 64] >> (n % 64) & 1) != 0;
    return others_.count(n) != 0;
  }
  void add(uint32_t n) {
    if (n >= kSmall) {
      others_.insert(n);
      return;
    }
    if (n / 64 >= bits_.size()) bits_.resize(n / 64 + 1);
    bits_[n / 64] |= uint64_t{1} << (n % 64);
  }

 private:
  static constexpr uint32_t kSmall = 1u << 16;
  std::vector<uint64_t> bits_;
  std::unordered_set<uint32_t> others_;
};

// Adds a spec's size to an abbreviation's plan: fixed bytes, or one
// address, offset or ref_addr value; false for a form whose size the data
// gives (or that the readers do not know).
bool plan_form(uint32_t form, uint64_t* bytes, uint64_t* addrs, uint64_t* offsets,
               uint64_t* ref_addrs) {
  switch (form) {
    case DW_FORM_flag_present: case DW_FORM_implicit_const:
      return true;
    case DW_FORM_data1: case DW_FORM_ref1: case DW_FORM_flag: case DW_FORM_strx1:
    case DW_FORM_addrx1:
      *bytes += 1;
      return true;
    case DW_FORM_data2: case DW_FORM_ref2: case DW_FORM_strx2: case DW_FORM_addrx2:
      *bytes += 2;
      return true;
    case DW_FORM_strx3: case DW_FORM_addrx3:
      *bytes += 3;
      return true;
    case DW_FORM_data4: case DW_FORM_ref4: case DW_FORM_strx4: case DW_FORM_addrx4:
      *bytes += 4;
      return true;
    case DW_FORM_data8: case DW_FORM_ref8: case DW_FORM_ref_sig8:
      *bytes += 8;
      return true;
    case DW_FORM_data16:
      *bytes += 16;
      return true;
    case DW_FORM_addr:
      ++*addrs;
      return true;
    case DW_FORM_ref_addr:
      ++*ref_addrs;
      return true;
    case DW_FORM_strp: case DW_FORM_line_strp: case DW_FORM_sec_offset:
    case DW_FORM_GNU_ref_alt: case DW_FORM_GNU_strp_alt:
      ++*offsets;
      return true;
    default:
      return false;
  }
}

}  // namespace

// Gives each form its size in bytes for this unit, or DWARF2_SIZE_VARIES. The unit's address size,
// offset size and version must be set first. A version 4 unit with 4-byte addresses and 8-byte
// offsets gets 4 for DW_FORM_addr but 8 for DW_FORM_ref_addr.
void _obk_dwarf2_set_form_sizes(dwarf2_comp_unit* unit) {
  for (uint32_t form = 0; form < DWARF2_FORM_SIZES; ++form) {
    uint64_t bytes = 0, addrs = 0, offsets = 0, ref_addrs = 0;
    unit->form_sizes[form] =
        plan_form(form, &bytes, &addrs, &offsets, &ref_addrs)
            ? static_cast<uint8_t>(bytes + addrs * unit->addr_size +
                                   offsets * unit->offset_size +
                                   ref_addrs * (unit->version == 2 ? unit->addr_size
                                                                   : unit->offset_size))
            : DWARF2_SIZE_VARIES;
  }
}

namespace {

// Copies the abbreviations read, their specs and wide specs into one
// block: each numbered 1 .. count in the record of its number, the others
// in the records left free.
dwarf2_abbrev_table* pack_abbrevs(const std::vector<dwarf2_abbrev>& abbrevs,
                                  const std::vector<uint32_t>& specs,
                                  const std::vector<dwarf2_wide_spec>& wide) {
  const auto count = static_cast<uint32_t>(abbrevs.size());
  std::vector<uint8_t> taken(count);
  std::vector<std::pair<uint32_t, uint32_t>> sparse;  // (number, index in abbrevs)
  for (uint32_t i = 0; i < count; ++i) {
    // Subtracting first makes a single unsigned test cover both ends. For the numbers 1, 2 and 9,
    // count is 3: 1 and 2 take records 0 and 1, while 9 is sparse and later gets record 2 with the
    // pair (9, 2).
    if (abbrevs[i].number - 1 < count) taken[abbrevs[i].number - 1] = 1;
    else sparse.push_back({abbrevs[i].number, i});
  }
  // _obk_dwarf2_lookup_sparse_abbrev does a binary search, so the pairs must be in order of their
  // numbers.
  std::sort(sparse.begin(), sparse.end());
  const uint64_t size = sizeof(dwarf2_abbrev_table) + uint64_t{count} * sizeof(dwarf2_abbrev) +
                        uint64_t{sparse.size()} * 2 * sizeof(uint32_t) +
                        uint64_t{specs.size()} * sizeof(uint32_t) +
                        uint64_t{wide.size()} * sizeof(dwarf2_wide_spec);
  // The allocator takes a 32-bit size. The sum is formed in 64 bits and checked so that the cast
  // can't cut it down to a block that is too small.
  if (size > 0xffffffffu) {
    obk_set_error(OBK_ERR_MEMORY);
    return nullptr;
  }
  auto* block = static_cast<uint8_t*>(obk_checked_malloc(static_cast<uint32_t>(size)));
  if (block == nullptr) return nullptr;
  auto* table = reinterpret_cast<dwarf2_abbrev_table*>(block);
  auto* records = reinterpret_cast<dwarf2_abbrev*>(block + sizeof(dwarf2_abbrev_table));
  auto* pairs = reinterpret_cast<uint32_t*>(records + count);
  auto* words = pairs + 2 * sparse.size();
  auto* wides = reinterpret_cast<dwarf2_wide_spec*>(words + specs.size());
  // The search for a free record needs no bound: the numbers are distinct, so the taken records
  // and the sparse ones together make exactly count. A duplicate number would break this, which is
  // why the reader stops at one.
  uint32_t free_record = 0;
  for (size_t i = 0; i < sparse.size(); ++i) {
    while (taken[free_record] != 0) ++free_record;
    records[free_record] = abbrevs[sparse[i].second];
    pairs[2 * i] = sparse[i].first;
    pairs[2 * i + 1] = free_record++;
  }
  for (const dwarf2_abbrev& a : abbrevs)
    if (a.number - 1 < count) records[a.number - 1] = a;
  // The order of specs and wide specs is kept, so the first field of each record and the indexes
  // inside wide entries stay valid in the block.
  std::copy(specs.begin(), specs.end(), words);
  std::copy(wide.begin(), wide.end(), wides);
  *table = {count, static_cast<uint32_t>(sparse.size()), records, pairs, words, wides};
  return table;
}

}  // namespace

// Reads the table at an offset of the abbreviation section, or returns the one read before. A
// table in the map belongs to the state and is shared, so callers must not change or free it. A
// failure is not remembered, and the next request tries again.
dwarf2_abbrev_table* _obk_dwarf2_read_abbrevs(dwarf2_debug_state* state, uint64_t offset) {
  using namespace dwarf_read;
  if (!_obk_dwarf2_state_section(state, DWARF2_SEC_ABBREV, offset, &state->abbrev))
    return nullptr;
  // Units that name the same table share one copy.
  if (state->abbrev_tables == nullptr)
    state->abbrev_tables =
        new (std::nothrow) std::unordered_map<uint64_t, dwarf2_abbrev_table*>();
  // Without memory for the map, tables are still read, but they are not shared.
  if (state->abbrev_tables != nullptr) {
    auto found = state->abbrev_tables->find(offset);
    if (found != state->abbrev_tables->end()) return found->second;
  }
  obk_handle* h = state->debug_handle;
  const uint8_t* start = state->abbrev.data;
  const uint8_t* p = start + offset;
  const uint8_t* end = start + state->abbrev.size;
  // Every abbreviation and every spec takes at least a byte: what is kept
  // grows with the bytes read.
  std::vector<dwarf2_abbrev> abbrevs;
  std::vector<uint32_t> specs;
  std::vector<dwarf2_wide_spec> wide;
  // Holds every number already in this table, for the test that ends the loop below.
  abbrev_numbers numbers;
  uint32_t number = uleb(h, p, end);
  while (number != 0) {
    dwarf2_abbrev a{};
    a.number = number;
    a.tag = uleb(h, p, end);
    a.has_children = static_cast<uint8_t>(u8(p, end));
    a.first = static_cast<uint32_t>(specs.size());
    uint64_t bytes = 0, addrs = 0, offsets = 0, ref_addrs = 0;
    bool fixed = true;
    for (;;) {
      uint32_t name = uleb(h, p, end);
      uint32_t form = uleb(h, p, end);
      int32_t implicit = -1;
      if (form == DW_FORM_implicit_const) implicit = sleb(h, p, end);
      // The end of a spec list is tested after the form, and any constant, has been read, so the
      // closing pair is consumed as a whole and p stands at the next abbreviation.
      if (name == 0) break;
      // A common spec is packed into one word: form 0x08 and name 0x03 give 0x00080003. The limit
      // on the form leaves the top bit clear. Larger values, and implicit constants with their
      // third value, go to the wide list, and the word then holds their index.
      if (name <= 0xffff && form <= 0x7fff && form != DW_FORM_implicit_const) {
        specs.push_back(form << 16 | name);
      } else {
        if (wide.size() >= DWARF2_SPEC_WIDE) {
          obk_set_error(OBK_ERR_MEMORY);
          return nullptr;
        }
        specs.push_back(DWARF2_SPEC_WIDE | static_cast<uint32_t>(wide.size()));
        wide.push_back({name, form, implicit});
      }
      // The first form of varying size settles the matter, and the counts gathered so far are then
      // unused.
      if (fixed) fixed = plan_form(form, &bytes, &addrs, &offsets, &ref_addrs);
    }
    if (specs.size() > 0xffffffffu) {
      obk_set_error(OBK_ERR_MEMORY);
      return nullptr;
    }
    a.num_attrs = static_cast<uint32_t>(specs.size()) - a.first;
    // Plans too large for their fields are left to the walk spec by spec.
    a.fixed = fixed && bytes <= 0xffff && addrs <= 0xff && offsets <= 0xff && ref_addrs <= 0xff;
    if (a.fixed) {
      a.fixed_bytes = static_cast<uint16_t>(bytes);
      a.fixed_addrs = static_cast<uint8_t>(addrs);
      a.fixed_offsets = static_cast<uint8_t>(offsets);
      a.fixed_ref_addrs = static_cast<uint8_t>(ref_addrs);
    }
    abbrevs.push_back(a);
    numbers.add(number);
    // A table cut off before its closing zero keeps the abbreviations read up to there.
    if (p >= end) break;
    number = uleb(h, p, end);
    // A repeated number also ends the table, and the first definition stands. This stops the
    // reader when a table without a terminator runs on into the next one.
    if (numbers.has(number)) break;
  }
  dwarf2_abbrev_table* table = pack_abbrevs(abbrevs, specs, wide);
  if (table == nullptr) return nullptr;
  if (state->abbrev_tables != nullptr) (*state->abbrev_tables)[offset] = table;
  return table;
}

// ---------------------------------------------------------------------------
// Units.

void _obk_dwarf2_link_unit(dwarf2_debug_state* state, dwarf2_comp_unit* unit) {
  if (state->all_comp_units != nullptr) state->all_comp_units->prev_unit = unit;
  else state->last_comp_unit = unit;
  unit->next_unit = state->all_comp_units;
  state->all_comp_units = unit;
  unit->number = state->unit_count++;
  if (state->units_by_position == nullptr)
    state->units_by_position = new (std::nothrow) std::vector<dwarf2_comp_unit*>();
  // Appending keeps this vector sorted because units are read from front to back. The binary
  // search in _obk_dwarf2_unit_at depends on that order.
  if (state->units_by_position != nullptr) state->units_by_position->push_back(unit);
  _obk_dwarf2_index_unit(state, unit);
}

// Finds the unit whose bytes, header included, hold an offset of the info data, reading more units
// if needed. Null means that the offset is outside the data or in no unit that could be read.
dwarf2_comp_unit* _obk_dwarf2_unit_at(dwarf2_debug_state* state, uint64_t offset) {
  if (state->info_buffer == nullptr ||
      offset >= static_cast<uint64_t>(state->info_ptr_end - state->info_buffer))
    return nullptr;
  const uint8_t* pos = state->info_buffer + offset;
  // Units come in the order of their position: once the next one starts
  // past the offset, every unit that can hold it has been read.  Units read
  // here are read as a query would read them, and later queries ask them.
  while (state->info_ptr != nullptr && state->info_ptr <= pos) {
    dwarf2_comp_unit* unit = nullptr;
    dwarf2_read_result r = _obk_dwarf2_read_next_unit(state, 0, &unit);
    // A bad unit has already been stepped over, so reading goes on. The end of the data or a bad
    // length leaves nothing to read, and the units known by then are searched.
    if (r != dwarf2_read_result::unit && r != dwarf2_read_result::bad_unit) break;
  }
  std::vector<dwarf2_comp_unit*>* units = state->units_by_position;
  if (units == nullptr) return nullptr;
  // Finds the first unit starting after the position; the one before it is the only candidate.
  // With units at 0 and 0x40, offset 0x52 gives the second.
  auto after = std::upper_bound(units->begin(), units->end(), pos,
                                [](const uint8_t* p, const dwarf2_comp_unit* u) {
                                  return p < u->info_ptr_unit;
                                });
  if (after == units->begin()) return nullptr;
  dwarf2_comp_unit* unit = *(after - 1);
  // The candidate may end before the position, for instance when a damaged unit or padding follows
  // it.
  return pos < unit->end_ptr ? unit : nullptr;
}

namespace {

// Builds a unit from the bytes after its length field, or returns null when it can't be used. The
// caller then skips it as a whole, so nothing here needs to restore a position. Linking is left to
// the caller and happens only on success.
dwarf2_comp_unit* parse_comp_unit(dwarf2_debug_state* state, const uint8_t* p,
                                  uint64_t unit_length, const uint8_t* unit_start,
                                  unsigned offset_size) {
  using namespace dwarf_read;
  obk_handle* h = state->debug_handle;
  const uint8_t* end = p + unit_length;
  if (end - p < 2) return nullptr;
  uint32_t version = u16(h, p, end);
  if (version < 2 || version > 5) {
    // Version 0 is refused without a message.
    if (version != 0)
      _obk_dwarf2_error(
          "DWARF error: found dwarf version '%u', this reader only handles version 2, 3, 4 "
          "and 5 information",
          version);
    return nullptr;
  }
  uint32_t unit_type = 1;
  uint32_t addr_size = 0;
  // Version 5 puts the unit type and address size before the abbreviation offset; older versions
  // have no type and put the address size after the offset. The reads must follow that order.
  if (version == 5) {
    unit_type = u8(p, end);
    addr_size = u8(p, end);
  }
  uint64_t abbrev_offset = offset(h, p, end, offset_size);
  if (version < 5) addr_size = u8(p, end);
  switch (unit_type) {
    case 2:  // type units: signature and type offset
    case 6:
      // These fields are not kept, but they must be passed to reach the first entry. With 4-byte
      // offsets that is 12 bytes.
      skip(p, end, 8 + offset_size);
      break;
    case 4:  // skeleton and split units: their id
    case 5:
      skip(p, end, 8);
      break;
    default:
      break;
  }
  if (addr_size > 4) {
    _obk_dwarf2_error(
        "DWARF error: found address size '%u', this reader can not handle sizes greater "
        "than '%u'",
        addr_size, 4u);
    return nullptr;
  }
  // Past this point the address size is 2 or 4, which keeps read_address from its abort.
  if (addr_size != 2 && addr_size != 4) {
    _obk_dwarf2_error(
        "DWARF error: found address size '%u', this reader can only handle address sizes "
        "'2', '4' and '8'",
        addr_size);
    return nullptr;
  }
  const dwarf2_abbrev_table* abbrevs = _obk_dwarf2_read_abbrevs(state, abbrev_offset);
  if (abbrevs == nullptr) return nullptr;
  uint32_t number = uleb(h, p, end);
  // A zero number is a null entry, so the unit has no first entry to describe it and is dropped
  // without a message.
  if (number == 0) return nullptr;
  const dwarf2_abbrev* abbrev = _obk_dwarf2_lookup_abbrev(number, abbrevs);
  if (abbrev == nullptr) {
    _obk_dwarf2_error("DWARF error: could not find abbrev number %u", number);
    return nullptr;
  }
  // Zeroed memory matters: high == 0 makes the unit's range list empty, and unset names are null.
  // The memory comes from the handle's pool, so the failure returns below don't free it.
  auto* unit = static_cast<dwarf2_comp_unit*>(obk_pool_zalloc(h, sizeof(dwarf2_comp_unit)));
  if (unit == nullptr) return nullptr;
  unit->stash = state;
  unit->handle = h;
  unit->version = version;
  unit->addr_size = static_cast<uint8_t>(addr_size);
  unit->offset_size = static_cast<uint8_t>(offset_size);
  unit->abbrevs = abbrevs;
  // Needs the version and both sizes set just above.
  _obk_dwarf2_set_form_sizes(unit);
  // True for 4-byte addresses that are read without sign extension.
  unit->plain_addresses = addr_size == 4 && !(h->target->flavour == obk_target_elf_flavour &&
                                              (get_elf_backend_data(h)->flags &
                                               ELF_BED_SIGN_EXTEND_VMA) != 0);
  unit->end_ptr = end;
  unit->info_ptr_unit = unit_start;
  unit->entries_only = abbrev->tag == DW_TAG_partial_unit || abbrev->tag == DW_TAG_type_unit;
  // Indexed forms of the first entry are read before the bases that the
  // same entry gives; these are the values for an entry that gives none.
  unit->str_offsets_base = unit->addr_base = offset_size == 8 ? 16 : 8;

  // The first entry takes three passes: read all values, pick out the bases, then resolve and use
  // them. A single pass would resolve an index against the default base whenever the attribute
  // giving the real one comes later in the entry.
  std::vector<dwarf2_attribute> attrs(abbrev->num_attrs);
  for (uint32_t i = 0; i < abbrev->num_attrs; ++i) {
    const dwarf2_attr_spec spec = dwarf2_spec(abbrevs, abbrev, i);
    attrs[i].name = spec.name;
    p = _obk_dwarf2_read_attribute(&attrs[i], spec.form, unit, p, end, spec.implicit_const);
    // Without the size of this value, the start of the next attribute is unknown, so the whole
    // unit is given up.
    if (p == nullptr) return nullptr;
  }
  for (const dwarf2_attribute& a : attrs) {
    if (a.name == DW_AT_str_offsets_base) unit->str_offsets_base = a.u.val;
    else if (a.name == DW_AT_addr_base) unit->addr_base = a.u.val;
    else if (a.name == DW_AT_rnglists_base) {
      unit->rnglists_base = a.u.val;
      unit->has_rnglists_base = true;
    }
  }
  // The bounds are collected here and joined after the loop, since the high bound may be listed
  // before the low one it counts from.
  uint64_t low_pc = 0, high_pc = 0;
  bool high_relative = false;
  for (dwarf2_attribute& a : attrs) {
    _obk_dwarf2_resolve_indexed(&a, unit);
    switch (a.name) {
      case DW_AT_name:
        if (_obk_dwarf2_is_string_form(a.form)) unit->name = a.u.str;
        break;
      case DW_AT_stmt_list:
        // The flag is needed because 0 is a valid line offset and can't stand for a missing one.
        unit->stmtlist = true;
        unit->line_offset = a.u.val;
        break;
      case DW_AT_low_pc:
        low_pc = a.u.val;
        if (abbrev->tag == DW_TAG_compile_unit) unit->base_address = low_pc;
        break;
      case DW_AT_high_pc:
        high_pc = a.u.val;
        // Any form but an address means a length from the low bound. The test works for indexed
        // addresses because they were turned into DW_FORM_addr at the top of the loop.
        high_relative = a.form != DW_FORM_addr;
        break;
      case DW_AT_comp_dir:
        if (!_obk_dwarf2_is_string_form(a.form)) {
          _obk_dwarf2_error(
              "DWARF error: DW_AT_comp_dir attribute encountered with a non-string form");
          unit->comp_dir = nullptr;
        } else if (const char* dir = a.u.str) {
          // A host name in front ("host.:/path") is dropped.
          const char* colon = std::strchr(dir, ':');
          // The colon must follow a dot and precede a slash: "build.:/src/a" becomes "/src/a",
          // while "c:/src" stays whole. The test against dir guards the read of colon[-1]. The
          // result points into the same string.
          if (colon != nullptr && colon != dir && colon[-1] == '.' && colon[1] == '/')
            dir = colon + 1;
          unit->comp_dir = dir;
        }
        break;
      case DW_AT_ranges:
        if (!_obk_dwarf2_read_rangelist(unit, &unit->arange, &a)) return nullptr;
        break;
      case DW_AT_language:
        unit->lang = static_cast<uint32_t>(a.u.val);
        break;
      default:
        break;
    }
  }
  // A low bound of 0x1000 with a length of 0x200 gives [0x1000, 0x1200).
  if (high_relative) high_pc += low_pc;
  if (high_pc != 0 && !_obk_dwarf2_add_range(unit, &unit->arange, low_pc, high_pc))
    return nullptr;
  // Taken now, while the list holds only what the first entry itself gave; ranges added later
  // don't change this flag.
  unit->has_entry_ranges = unit->arange.high != 0;
  // All attributes of the first entry have been read, so p stands at the entry after it.
  unit->first_child_die_ptr = p;
  return unit;
}

}  // namespace

// Reads one unit and moves info_ptr behind it whatever the outcome, so repeated calls always get
// on. A bad_unit result allows a further call, while bad_length leaves only end_of_data to come.
// The output is set only for the unit result.
dwarf2_read_result _obk_dwarf2_read_next_unit(dwarf2_debug_state* state, uint32_t address_size,
                                              dwarf2_comp_unit** out) {
  using namespace dwarf_read;
  *out = nullptr;
  if (address_size == 0) address_size = 4;
  OBK_ASSERT(address_size == 4 || address_size == 8);
  obk_handle* h = state->debug_handle;
  for (;;) {
    const uint8_t* unit_start = state->info_ptr;
    // The length field (at most 12 bytes), then the unit it gives.
    if (unit_start != nullptr && unit_start < state->info_ptr_end)
      _obk_dwarf2_info_ready(state, unit_start + std::min<ptrdiff_t>(12, state->info_ptr_end - unit_start));
    // Fetched after the call above, so that a change it makes to info_ptr_end counts.
    const uint8_t* end = state->info_ptr_end;
    if (unit_start == nullptr || unit_start >= end) return dwarf2_read_result::end_of_data;
    const uint8_t* p = unit_start;
    uint64_t length = u32(h, p, end);
    unsigned offset_size = 4;
    // A first word of 0xffffffff announces a 64-bit length and 8-byte offsets. A first word of 0
    // followed by a nonzero word also means 8-byte offsets, with the second word as the length.
    if (length == 0xffffffffu) {
      length = u64(h, p, end);
      offset_size = 8;
    } else if (length == 0) {
      length = u32(h, p, end);
      offset_size = 8;
    }
    state->info_ptr = p;
    // Two zero words are padding. Since info_ptr already stands behind them, the loop goes on with
    // the next eight bytes.
    if (length == 0) continue;
    // The rest of the unit is requested only when its length fits the data, so a wild length never
    // forms a pointer past the end.
    if (p < end && length <= static_cast<uint64_t>(end - p)) {
      _obk_dwarf2_info_ready(state, p + length);
      end = state->info_ptr_end;
    }
    if (p >= end || length > static_cast<uint64_t>(end - p)) {
      // Nothing after a length that runs past the data can be trusted.
      state->info_ptr = end;
      return dwarf2_read_result::bad_length;
    }
    const uint8_t* next = p + length;
    dwarf2_comp_unit* unit = parse_comp_unit(state, p, length, unit_start, offset_size);
    // A damaged unit is passed over as a whole: later queries go on with
    // the unit after it, never with bytes from its middle.
    state->info_ptr = next;
    if (unit == nullptr) return dwarf2_read_result::bad_unit;
    // Linking follows a successful parse, so the lists never hold a half-built unit.
    _obk_dwarf2_link_unit(state, unit);
    if (state->sec != nullptr) {
      const uint32_t size = state->sec->rawsize != 0 ? state->sec->rawsize : state->sec->size;
      // The info data may come from several sections laid end to end. Once info_ptr reaches the
      // end of the current one, the next is looked up and its start recorded. A start of 0x100 and
      // a size of 0x200 make the switch happen at 0x300.
      if (state->sec_info_ptr + size <= state->info_ptr) {
        state->sec = _obk_dwarf2_find_debug_info(state->debug_handle, state->debug_sections,
                                                 state->sec);
        state->sec_info_ptr = state->info_ptr;
      }
    }
    *out = unit;
    return dwarf2_read_result::unit;
  }
}
