// Line lookup in the first version of DWARF: entries in ".debug", line
// numbers in ".line".  Asked when the DWARF 2-5 reader finds nothing; the
// unit's name is the file name.
#include <cstdlib>
#include <cstring>

#include "obk/dwarf/dwarf1.h"
#include "obk/dwarf/dwarf_sources.h"
#include "obk/elf.h"

namespace {

// Maps an address to file, function and line, parsing no more than a query needs.
// _obk_dwarf1_nearest_line_query sets up one state per handle, asks the units already known, then
// parses on from next_die until a unit covers the address. _obk_dwarf1_unit_find_nearest_line
// loads that unit's line table and functions when they are first needed and searches them. Units
// and tables live in the handle's pool, while the two section buffers are freed by
// _obk_dwarf1_free_state. Returned names point into the debug buffer and last only as long as it
// does.
constexpr uint16_t TAG_entry_point = 0x3, TAG_global_subroutine = 0x6,
                   TAG_compile_unit = 0x11, TAG_subroutine = 0x14,
                   TAG_inlined_subroutine = 0x1d;
// The low four bits of an attribute code are its form, which is how the parser knows the size of a
// value even for attributes it ignores. AT_name, 0x38, has form 8, a string; AT_low_pc, 0x111, has
// form 1, an address.
constexpr uint16_t AT_sibling = 0x12, AT_name = 0x38, AT_stmt_list = 0x106,
                   AT_low_pc = 0x111, AT_high_pc = 0x121;
constexpr unsigned FORM_addr = 1, FORM_ref = 2, FORM_block2 = 3, FORM_block4 = 4,
                   FORM_data2 = 5, FORM_data4 = 6, FORM_data8 = 7, FORM_string = 8;

bool is_function_tag(uint16_t tag) {
  return tag == TAG_entry_point || tag == TAG_global_subroutine || tag == TAG_subroutine ||
         tag == TAG_inlined_subroutine;
}

}  // namespace

// An entry is a four-byte length that counts itself, a two-byte tag, then attributes up to the
// end. Clearing the record first means that a missing attribute reads as 0 or null. False means
// the entry does not fit its bounds.
bool _obk_dwarf1_parse_die(obk_handle* h, dwarf1_die_info* die, const uint8_t* pos,
                           const uint8_t* end) {
  std::memset(die, 0, sizeof *die);
  if (pos >= end || end - pos < 4) return false;
  die->length = h->target->data_get_32(pos);
  // A zero length would keep a caller on the same entry forever, and one beyond the section would
  // lead it out of the buffer.
  if (die->length == 0 || die->length > static_cast<uint64_t>(end - pos)) return false;
  const uint8_t* die_end = pos + die->length;
  pos += 4;
  // Too short to hold a tag, yet valid: the caller steps over it by its length.
  if (die->length < 6) {
    die->tag = 0;  // padding
    return true;
  }
  die->tag = static_cast<uint16_t>(h->target->data_get_16(pos));
  pos += 2;
  while (die_end - pos >= 2) {
    uint16_t attr = static_cast<uint16_t>(h->target->data_get_16(pos));
    pos += 2;
    switch (attr & 0xf) {
      case FORM_data4:
        if (attr == AT_stmt_list && die_end - pos >= 4) {
          die->has_stmt_list = true;
          die->stmt_list_offset = h->target->data_get_32(pos);
        }
        // A value cut off by the end of the entry moves the position to that end, which stops the
        // loop while keeping the attributes read so far.
        pos = die_end - pos >= 4 ? pos + 4 : die_end;
        break;
      case FORM_data8:
        pos = die_end - pos >= 8 ? pos + 8 : die_end;
        break;
      case FORM_data2:
        pos = die_end - pos >= 2 ? pos + 2 : die_end;
        break;
      case FORM_string:
        if (attr == AT_name) die->name = reinterpret_cast<const char*>(pos);
        {
          const void* nul = std::memchr(pos, 0, static_cast<size_t>(die_end - pos));
          // The search for the NUL is limited to this entry, so an unterminated string cannot run
          // into the next one.
          pos = nul != nullptr ? static_cast<const uint8_t*>(nul) + 1 : die_end;
          // A name without its NUL inside the entry is no name.
          if (nul == nullptr && attr == AT_name) die->name = nullptr;
        }
        break;
      case FORM_addr:
      case FORM_ref:
        if (die_end - pos >= 4) {
          uint32_t v = h->target->data_get_32(pos);
          if (attr == AT_sibling) die->sibling = v;
          else if (attr == AT_low_pc) die->low_pc = v;
          else if (attr == AT_high_pc) die->high_pc = v;
          pos += 4;
        } else {
          pos = die_end;
        }
        break;
      case FORM_block2:
      case FORM_block4: {
        // A length field, then that many bytes, all inside the entry.
        const unsigned width = (attr & 0xf) == FORM_block2 ? 2 : 4;
        // Unlike a cut-off fixed-size value, a block that overruns the entry makes the whole parse
        // fail. A two-byte block of length 3 moves the position by 5 in all.
        if (die_end - pos < width) return false;
        uint32_t n = width == 2 ? h->target->data_get_16(pos) : h->target->data_get_32(pos);
        pos += width;
        if (n > static_cast<uint64_t>(die_end - pos)) return false;
        pos += n;
        break;
      }
      default:
        break;  // an unknown form has no value bytes
    }
  }
  return true;
}

namespace {

dwarf1_debug_state* state_of(obk_handle* h) {
  return static_cast<dwarf1_debug_state*>(elf_tdata(h)->dwarf1_find_line_info);
}

// Where parsing goes on after an entry: its sibling when that lies after
// the entry (a link backwards would never end), else the entry's end.
const uint8_t* next_entry(const dwarf1_debug_state* state, const dwarf1_die_info& die,
                          const uint8_t* entry) {
  // Sibling links are offsets from the start of the section. With 0x100 bytes of data and an entry
  // of length 0x10 at 0x40, a link to 0x80 is followed, a link to 0x20 is ignored and gives 0x50,
  // and a link to 0x200 ends the parse.
  if (die.sibling != 0) {
    const uint8_t* sibling = state->debug_start + die.sibling;
    if (die.sibling < static_cast<uint64_t>(state->debug_end - state->debug_start) &&
        sibling > entry)
      return sibling;
    if (die.sibling >= static_cast<uint64_t>(state->debug_end - state->debug_start))
      return state->debug_end;
  }
  return entry + die.length;
}

// The section is loaded once for all units. line_tried remembers a failure as well, so a missing
// ".line" is not searched for again.
bool read_line_section(dwarf1_debug_state* state) {
  if (state->line_start != nullptr) return true;
  if (state->line_tried) return false;
  state->line_tried = true;
  obk_section* s = obk_section_by_name(state->handle, ".line");
  if (s == nullptr) return false;
  uint8_t* data = _obk_dwarf_section_contents(state->handle, s, state->symbols, true);
  if (data == nullptr) return false;
  state->line_buffer = data;
  state->line_start = data;
  state->line_end = data + (s->rawsize != 0 ? s->rawsize : s->size);
  return true;
}

}  // namespace

bool _obk_dwarf1_unit_find_nearest_line(dwarf1_debug_state* state, dwarf1_unit* unit,
                                        uint32_t address, const char** file,
                                        const char** function, uint32_t* line) {
  obk_handle* h = state->handle;
  // The unit's range excludes high_pc. A unit without a statement list gives no answer at all,
  // function names included.
  if (address < unit->low_pc || address >= unit->high_pc || !unit->has_stmt_list) return false;
  // The separate flag is needed because a table with no entries leaves line_table null and would
  // otherwise be read again on each query.
  if (unit->line_table == nullptr && !unit->line_table_read) {
    if (!read_line_section(state)) return false;
    unit->line_table_read = true;
    const uint64_t available = static_cast<uint64_t>(state->line_end - state->line_start);
    // Subtracting after the first comparison avoids an overflow that adding 8 to the offset could
    // cause. The 8 bytes are the table's header, its total size and base address.
    if (unit->stmt_list_offset > available || available - unit->stmt_list_offset < 8) return false;
    const uint8_t* p = state->line_start + unit->stmt_list_offset;
    uint32_t total = h->target->data_get_32(p);
    uint32_t base = h->target->data_get_32(p + 4);
    p += 8;
    // The total includes the header, and each entry takes 10 bytes, so a total of 58 gives 5
    // entries. A total below 8 gives none instead of wrapping around.
    uint32_t count = total >= 8 ? (total - 8) / 10 : 0;
    // The count is clamped to the entries the section really holds.
    const uint64_t room = static_cast<uint64_t>(state->line_end - p) / 10;
    if (count > room) count = static_cast<uint32_t>(room);
    unit->line_count = count;
    if (count > 0) {
      unit->line_table =
          static_cast<dwarf1_line_entry*>(obk_pool_alloc_array(h, count, sizeof(dwarf1_line_entry)));
      if (unit->line_table == nullptr) return false;
      for (uint32_t i = 0; i < count; ++i, p += 10) {
        unit->line_table[i].line = h->target->data_get_32(p);
        // Addresses are stored relative to the base: base 0x1000 and offset 0x24 give 0x1024. The
        // offset starts at byte 6 because the two bytes after the line number are skipped.
        unit->line_table[i].address = base + h->target->data_get_32(p + 6);
      }
    }
  }
  // Walks the unit's children along their sibling links, which step over nested entries. A
  // function is recorded before its link is tested, so the last child, which may have none, still
  // counts.
  if (unit->functions == nullptr && unit->first_child != nullptr) {
    const uint8_t* p = unit->first_child;
    while (p != nullptr && p < state->debug_end) {
      dwarf1_die_info die;
      if (!_obk_dwarf1_parse_die(h, &die, p, state->debug_end)) return false;
      if (is_function_tag(die.tag)) {
        auto* f = static_cast<dwarf1_function*>(obk_pool_zalloc(h, sizeof(dwarf1_function)));
        if (f == nullptr) return false;
        f->name = die.name;
        f->low_pc = die.low_pc;
        f->high_pc = die.high_pc;
        f->next = unit->functions;
        unit->functions = f;
      }
      if (die.sibling == 0) break;
      const uint8_t* next = next_entry(state, die, p);
      // Only forward moves inside the section are accepted, which guarantees that the walk ends.
      if (next <= p || next >= state->debug_end) break;
      p = next;
    }
  }
  bool found_line = false, found_function = false;
  for (uint32_t i = 0; i + 1 < unit->line_count; ++i) {
    if (unit->line_table[i].address <= address && address < unit->line_table[i + 1].address) {
      *file = unit->name;
      *line = unit->line_table[i].line;
      found_line = true;
      break;
    }
  }
  for (dwarf1_function* f = unit->functions; f != nullptr; f = f->next)
    if (f->low_pc <= address && address < f->high_pc) {
      *function = f->name;
      found_function = true;
      break;
    }
  // One of the two is enough. If only the function was found, file and line keep the null and 0
  // set by the query.
  return found_line || found_function;
}

bool _obk_dwarf1_nearest_line_query(obk_handle* h, obk_symbol** symbols, obk_section* section,
                                    uint32_t offset, const char** file, const char** function,
                                    uint32_t* line) {
  *file = nullptr;
  *function = nullptr;
  *line = 0;
  elf_file_data* tdata = elf_tdata(h);
  dwarf1_debug_state* state = state_of(h);
  if (state == nullptr) {
    state = static_cast<dwarf1_debug_state*>(obk_pool_zalloc(h, sizeof(dwarf1_debug_state)));
    if (state == nullptr) return false;
    // Stored before the section is looked up, so that after a failure later queries find a state
    // without data and give up at once.
    tdata->dwarf1_find_line_info = state;
    obk_section* s = obk_section_by_name(h, ".debug");
    if (s == nullptr) return false;  // the state stays empty: no DWARF 1 here
    uint8_t* data = _obk_dwarf_section_contents(h, s, symbols, true);
    if (data == nullptr) return false;
    state->debug_buffer = data;
    state->debug_start = data;
    state->debug_end = data + (s->rawsize != 0 ? s->rawsize : s->size);
    state->handle = h;
    // The symbol array is kept by pointer for the later load of ".line", so it must remain valid
    // between queries.
    state->symbols = symbols;
    state->next_die = data;
  }
  if (state->debug_start == nullptr) return false;
  const uint32_t address = offset + section->vma;
  // The first known unit that covers the address gives the final answer, even when that answer is
  // false.
  for (dwarf1_unit* u = state->units; u != nullptr; u = u->next)
    if (u->low_pc <= address && address < u->high_pc)
      return _obk_dwarf1_unit_find_nearest_line(state, u, address, file, function, line);
  while (state->next_die != nullptr && state->next_die < state->debug_end) {
    const uint8_t* entry = state->next_die;
    dwarf1_die_info die;
    if (!_obk_dwarf1_parse_die(h, &die, entry, state->debug_end)) return false;
    dwarf1_unit* unit = nullptr;
    if (die.tag == TAG_compile_unit) {
      unit = static_cast<dwarf1_unit*>(obk_pool_zalloc(h, sizeof(dwarf1_unit)));
      if (unit == nullptr) return false;
      unit->name = die.name;
      unit->low_pc = die.low_pc;
      unit->high_pc = die.high_pc;
      unit->has_stmt_list = die.has_stmt_list;
      unit->stmt_list_offset = die.stmt_list_offset;
      // Children start right after the unit's own entry. If the sibling link points to that same
      // place, the unit has no children and the function walk is skipped.
      const uint8_t* child = entry + die.length;
      const uint8_t* sibling = die.sibling != 0 ? state->debug_start + die.sibling : nullptr;
      unit->first_child =
          child >= state->debug_end || (die.sibling != 0 && child == sibling) ? nullptr : child;
      unit->next = state->units;
      state->units = unit;
    }
    // Advanced before the return below, so the next query resumes after this unit and does not add
    // it a second time.
    state->next_die = next_entry(state, die, entry);
    if (unit != nullptr && unit->low_pc <= address && address < unit->high_pc)
      return _obk_dwarf1_unit_find_nearest_line(state, unit, address, file, function, line);
  }
  return false;
}

// Releases the two section buffers only; the state and its units stay in the pool. Call it when
// the names returned by earlier queries are no longer needed. Clearing the pointers makes a
// repeated call do nothing.
void _obk_dwarf1_free_state(obk_handle* h) {
  if (h->format_data == nullptr) return;
  dwarf1_debug_state* state = state_of(h);
  if (state == nullptr) return;
  std::free(state->debug_buffer);
  std::free(state->line_buffer);
  state->debug_buffer = state->line_buffer = nullptr;
}
