// Setting up the DWARF reader's state for a file: finding the info data (in
// the file or a separate debug file), reading and concatenating it, reading
// the other DWARF sections on first need, placing the sections of
// relocatable files at distinct temporary addresses for a query, and
// freeing everything when the file is closed.
#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "obk/core/compress.h"
#include "obk/dwarf/dwarf2_internal.h"
#include "obk/dwarf/dwarf_sources.h"
#include "obk/elf.h"

// Keeps one dwarf2_debug_state per queried file, reached through the caller's slot.
// _obk_dwarf2_load_debug_info builds the state or reuses it while the section addresses still
// match its snapshot, then makes the info bytes available. The other sections arrive through
// _obk_dwarf2_state_section, from a prefetch if one succeeded and otherwise by a direct read.
// Temporary addresses set for a query must be undone with _obk_dwarf2_unplace_sections before the
// next load compares addresses. The name table is indexed by the DWARF2_SEC_ constants, so its row
// order must match them, including the repeated rows.
const dwarf2_debug_section dwarf2_debug_section_names[] = {
    {".debug_abbrev", ".zdebug_abbrev"},
    {".debug_aranges", ".zdebug_aranges"},
    {".debug_frame", ".zdebug_frame"},
    {".debug_info", ".zdebug_info"},
    {".debug_info", ".zdebug_info"},
    {".debug_line", ".zdebug_line"},
    {".debug_loc", ".zdebug_loc"},
    {".debug_macinfo", ".zdebug_macinfo"},
    {".debug_macro", ".zdebug_macro"},
    {".debug_pubnames", ".zdebug_pubnames"},
    {".debug_pubtypes", ".zdebug_pubtypes"},
    {".debug_ranges", ".zdebug_ranges"},
    {".debug_static_func", ".zdebug_static_func"},
    {".debug_static_vars", ".zdebug_static_vars"},
    {".debug_str", ".zdebug_str"},
    {".debug_str", ".zdebug_str"},
    {".debug_line_str", ".zdebug_line_str"},
    {".debug_types", ".zdebug_types"},
    {".debug_sfnames", ".zdebug_sfnames"},
    {".debug_srcinfo", ".zdebug_srcinfo"},
    {".debug_funcnames", ".zdebug_funcnames"},
    {".debug_typenames", ".zdebug_typenames"},
    {".debug_varnames", ".zdebug_varnames"},
    {".debug_weaknames", ".zdebug_weaknames"},
    {".debug_str_offsets", ".zdebug_str_offsets"},
    {".debug_addr", ".zdebug_addr"},
    {".debug_rnglists", ".zdebug_rnglists"},
    {nullptr, nullptr},
};

namespace {
// A depth rather than a flag, so that nested dwarf2_quiet objects work: messages come back only
// when the outermost one is destroyed.
int quiet_depth = 0;
}  // namespace

// Quieting suppresses just the message. The error code is set either way, so callers that test it
// behave the same inside a dwarf2_quiet scope.
void _obk_dwarf2_error(const char* format, ...) {
  if (quiet_depth == 0) {
    va_list ap;
    va_start(ap, format);
    _obk_error_vreport(format, ap);
    va_end(ap);
  }
  obk_set_error(OBK_ERR_BAD_VALUE);
}

// Constructor and destructor must stay paired on the same counter; an object's lifetime is the
// span during which _obk_dwarf2_error prints nothing.
dwarf2_quiet::dwarf2_quiet() { ++quiet_depth; }
dwarf2_quiet::~dwarf2_quiet() { --quiet_depth; }
bool _obk_dwarf2_quiet() { return quiet_depth != 0; }

namespace {

// For a section assigned to an output section the address is taken from there: an output vma of
// 0x1000 and an offset of 0x40 give 0x1040, whatever the section's own vma holds.
uint32_t section_address(const obk_section* s) {
  return s->output_section != nullptr ? s->output_section->vma + s->output_offset : s->vma;
}

// The third test is a prefix match, 17 being the length of ".gnu.linkonce.wi.", so whatever
// follows the prefix is accepted.
bool is_info_name(const char* name) {
  return std::strcmp(name, ".debug_info") == 0 || std::strcmp(name, ".zdebug_info") == 0 ||
         std::strncmp(name, ".gnu.linkonce.wi.", 17) == 0;
}

// The bytes a section's contents occupy (the raw size when it has one).
uint32_t contents_size(const obk_section* s) { return s->rawsize != 0 ? s->rawsize : s->size; }

// An info section read on its own whose contents are compressed and need
// no relocations (a linked file, or one without relocations for it).
bool inflates_alone(const obk_handle* h, const obk_section* s) {
  // The name test leaves out ".gnu.linkonce.wi." sections, which therefore never take the inflater
  // path in _obk_dwarf2_load_debug_info.
  return s->compress_status == OBK_DECOMPRESS_SIZED && !_obk_section_is_relocated(h, s) &&
         (std::strcmp(s->name, ".debug_info") == 0 || std::strcmp(s->name, ".zdebug_info") == 0);
}

// The sections that queries read whole, when compressed, are inflated by
// threads of their own while the first query reads units: on the
// reader's first need they are there (or the reader reads them itself).
// Sections that need relocations are read as they always are.
void prefetch_sections(obk_handle* debug, dwarf2_debug_state* state) {
  // These positions index both debug_sections and state->prefetched, so _obk_dwarf2_state_section
  // finds a prefetch under the same constant its caller passes.
  static constexpr int kPositions[] = {DWARF2_SEC_ABBREV, DWARF2_SEC_ARANGES, DWARF2_SEC_LINE,
                                       DWARF2_SEC_RANGES, DWARF2_SEC_STR, DWARF2_SEC_LINE_STR,
                                       DWARF2_SEC_STR_OFFSETS, DWARF2_SEC_ADDR,
                                       DWARF2_SEC_RNGLISTS};
  for (int position : kPositions) {
    obk_section* s = _obk_dwarf2_named_section(debug, state->debug_sections[position]);
    // A skipped position keeps its null entry, which _obk_dwarf2_state_section takes to mean that
    // it must read the section directly.
    if (s == nullptr || _obk_section_is_relocated(debug, s)) continue;
    state->prefetched[position] = _obk_section_prefetch(debug, s);
  }
}

// True when the snapshot of section addresses still holds.
bool addresses_unchanged(obk_handle* h, const dwarf2_debug_state* state) {
  if (h->sections == nullptr) return true;
  // The count is compared first because sections added or removed since the snapshot would shift
  // the positions by which addresses are matched below.
  if (state->section_vmas == nullptr || state->section_vma_count != h->section_count)
    return false;
  // Addresses are matched by list position, so the walk must follow the same order as the one in
  // take_snapshot.
  uint32_t i = 0;
  for (obk_section* s = h->sections; s != nullptr; s = s->next, ++i)
    if (i >= state->section_vma_count || state->section_vmas[i] != section_address(s))
      return false;
  return true;
}

// Must run before any section is placed: the snapshot then holds the files' own addresses, which
// are the ones seen again once _obk_dwarf2_unplace_sections has run.
bool take_snapshot(obk_handle* h, dwarf2_debug_state* state) {
  state->section_vma_count = h->section_count;
  if (h->section_count == 0) return true;
  state->section_vmas =
      static_cast<uint32_t*>(obk_checked_malloc_array(h->section_count, sizeof(uint32_t)));
  if (state->section_vmas == nullptr) return false;
  uint32_t i = 0;
  for (obk_section* s = h->sections; s != nullptr && i < h->section_count; s = s->next, ++i)
    state->section_vmas[i] = section_address(s);
  return true;
}

// Frees what the state holds; the state record itself stays (pool memory).
void release_state(obk_handle* h, dwarf2_debug_state* state) {
  // next_unit is read after the unit has been freed, so _obk_dwarf2_free_unit has to leave the
  // unit record itself readable.
  for (dwarf2_comp_unit* u = state->all_comp_units; u != nullptr; u = u->next_unit)
    _obk_dwarf2_free_unit(u);
  _obk_dwarf2_free_line_tables(state);
  if (state->abbrev_tables != nullptr) {
    // The map owns the tables through plain pointers; deleting it alone would leak each
    // abbreviation table.
    for (auto& entry : *state->abbrev_tables) _obk_dwarf2_free_abbrevs(entry.second);
    delete state->abbrev_tables;
  }
  delete state->unit_index;
  if (state->funcinfo_hash_table != nullptr) obk_hash_table_free(state->funcinfo_hash_table);
  if (state->varinfo_hash_table != nullptr) obk_hash_table_free(state->varinfo_hash_table);
  for (dwarf2_section_buffer* b : {&state->abbrev, &state->line, &state->str, &state->line_str,
                                   &state->ranges, &state->str_offsets, &state->addr,
                                   &state->rnglists})
    _obk_dwarf2_free_section_buffer(b);
  // Closed before info_owned is freed further down, because the inflater was opened with that
  // buffer as its destination.
  _obk_section_inflater_close(state->info_inflater);
  state->info_inflater = nullptr;
  // Prefetches nobody collected are dropped here, while debug_handle, whose sections they read, is
  // still open. Collected ones have already been set to null.
  for (obk_section_prefetch*& p : state->prefetched) {
    _obk_section_prefetch_drop(p);
    p = nullptr;
  }
  _obk_dwarf2_free_aranges(state);
  std::free(state->info_owned);
  // The debug file is closed only if _obk_dwarf2_load_debug_info opened it. One passed in by the
  // caller, or the queried file itself, stays open.
  if (state->close_on_cleanup && state->debug_handle != nullptr && state->debug_handle != h)
    obk_close(state->debug_handle);
  std::free(state->section_vmas);
  std::free(state->placed);
  delete state->units_by_position;
  // The alternate file's state lives in that file's pool: released before
  // the file is closed.
  if (state->alt != nullptr) release_state(state->alt_handle, state->alt);
  // Tested apart from alt, since the handle can be open with no state when the allocation in
  // _obk_dwarf2_alt_state failed. The recursive call does not close it, as that state never sets
  // close_on_cleanup.
  if (state->alt_handle != nullptr) obk_close(state->alt_handle);
}

}  // namespace

// The uncompressed name wins when a file has both; the compressed name is looked up only as a
// fallback.
obk_section* _obk_dwarf2_named_section(obk_handle* h, const dwarf2_debug_section& entry) {
  obk_section* s = obk_section_by_name(h, entry.uncompressed_name);
  return s != nullptr ? s : obk_section_by_name(h, entry.compressed_name);
}

// Works as an iterator: pass null to get the first info section, then the previous result to get
// the next, until null comes back. The first call prefers the standard names over a
// ".gnu.linkonce.wi." section even if the latter comes earlier in the list.
obk_section* _obk_dwarf2_find_debug_info(obk_handle* h, const dwarf2_debug_section* table,
                                         obk_section* after) {
  const dwarf2_debug_section& info = table[DWARF2_SEC_INFO];
  if (after == nullptr) {
    if (obk_section* s = _obk_dwarf2_named_section(h, info)) return s;
    for (obk_section* s = h->sections; s != nullptr; s = s->next)
      if (std::strncmp(s->name, ".gnu.linkonce.wi.", 17) == 0) return s;
    return nullptr;
  }
  for (obk_section* s = after->next; s != nullptr; s = s->next)
    if (std::strcmp(s->name, info.uncompressed_name) == 0 ||
        std::strcmp(s->name, info.compressed_name) == 0 ||
        std::strncmp(s->name, ".gnu.linkonce.wi.", 17) == 0)
      return s;
  return nullptr;
}

// owned is null when data merely points into the file's bytes, so freeing it leaves those alone.
// The reset makes data null again, and a later read would load the section anew.
void _obk_dwarf2_free_section_buffer(dwarf2_section_buffer* b) {
  std::free(b->owned);
  *b = {};
}

// Loads the section on the first call for a buffer, and on later calls only checks the offset.
// Null symbols mean that the contents are taken without applying relocations.
bool _obk_dwarf2_read_section(obk_handle* h, const dwarf2_debug_section* entry,
                              obk_symbol** symbols, uint64_t offset, dwarf2_section_buffer* b) {
  const char* name = entry->uncompressed_name;
  if (b->data == nullptr) {
    obk_section* s = _obk_dwarf2_named_section(h, *entry);
    if (s == nullptr) {
      _obk_dwarf2_error("DWARF error: can't find %s section.", name);
      return false;
    }
    uint32_t n = contents_size(s);
    if (n == 0xffffffffu) {
      obk_set_error(OBK_ERR_MEMORY);
      return false;
    }
    // Plain bytes that need no relocations are read where they lie.
    const uint8_t* view = symbols == nullptr || !_obk_section_is_relocated(h, s)
                              ? _obk_section_view(h, s, n)
                              : nullptr;
    // Viewed bytes are borrowed: owned stays null and the data is usable only as long as the
    // file's bytes are. Otherwise a heap copy is made, which the buffer owns.
    if (view != nullptr) {
      b->data = view;
    } else {
      b->owned = _obk_dwarf_section_contents(h, s, symbols, symbols != nullptr);
      if (b->owned == nullptr) return false;
      b->data = b->owned;
    }
    b->size = n;
  }
  // Offset 0 passes even for an empty section, so a caller can load without asking for a
  // particular byte. With a size of 0x20, offset 0x1f passes and 0x20 fails.
  if (offset != 0 && offset >= b->size) {
    _obk_dwarf2_error("DWARF error: offset (%llu) greater than or equal to %s size (%llu)",
                      static_cast<unsigned long long>(offset), name,
                      static_cast<unsigned long long>(b->size));
    return false;
  }
  return true;
}

// Hands over a prefetched section if there is one, then goes through _obk_dwarf2_read_section in
// either case: that call does the offset check, and reads the section itself when the buffer is
// still empty.
bool _obk_dwarf2_state_section(dwarf2_debug_state* state, int position, uint64_t offset,
                               dwarf2_section_buffer* b) {
  if (b->data == nullptr && state->prefetched[position] != nullptr) {
    uint8_t* data = nullptr;
    uint32_t size = 0;
    obk_section_prefetch* p = state->prefetched[position];
    // Cleared before the result is asked for, so a prefetch is consumed once whether it succeeded
    // or not, and release_state does not drop it again.
    state->prefetched[position] = nullptr;
    // The same pointer goes in as data and as owned, which makes the buffer responsible for
    // freeing it.
    if (_obk_section_prefetched(p, &data, &size)) *b = {data, size, data};
  }
  return _obk_dwarf2_read_section(state->debug_handle, &state->debug_sections[position],
                                  state->syms, offset, b);
}

bool _obk_dwarf2_place_sections(obk_handle* h, dwarf2_debug_state* state) {
  // placed_count has three states: 0 means not worked out yet, -1 means nothing needs placing, and
  // a positive value is the number of remembered entries.
  if (state->placed_count == -1) return true;
  if (state->placed_count > 0) {
    // Repeats the addresses chosen the first time, so that data already read under them stays
    // consistent from query to query.
    for (int32_t i = 0; i < state->placed_count; ++i)
      state->placed[i].section->vma = state->placed[i].address;
    return true;
  }
  obk_handle* debug = state->debug_handle;
  // Picks sections with no address yet: info sections of either file, and allocated sections of
  // the queried file only. One already assigned to another output section is left out unless it is
  // a debugging section.
  auto counts = [&](obk_handle* owner, obk_section* s) {
    if (s->vma != 0) return false;
    if (s->output_section != nullptr && s->output_section != s &&
        (s->flags & OBK_SEC_DEBUGGING) == 0)
      return false;
    return is_info_name(s->name) || (owner == h && (s->flags & OBK_SEC_ALLOC) != 0);
  };
  uint32_t count = 0;
  // Visits the queried file, then the debug file if it is a different one, then stops. The filling
  // loop below must visit in the same order and with the same test.
  for (obk_handle* owner = h; owner != nullptr; owner = owner == h && debug != h ? debug : nullptr)
    for (obk_section* s = owner->sections; s != nullptr; s = s->next)
      if (counts(owner, s)) ++count;
  // A single section at address 0 collides with nothing, so it is left there and the answer is
  // remembered as -1.
  if (count <= 1) {
    state->placed_count = -1;
    return true;
  }
  state->placed = static_cast<dwarf2_placed_section*>(
      obk_checked_malloc_array(count, sizeof(dwarf2_placed_section)));
  if (state->placed == nullptr) return false;
  uint32_t filled = 0;
  // Info and code sections are laid out by separate counters, each starting at 0.
  uint64_t debug_address = 0, code_address = 0;
  for (obk_handle* owner = h; owner != nullptr; owner = owner == h && debug != h ? debug : nullptr)
    for (obk_section* s = owner->sections; s != nullptr && filled < count; s = s->next) {
      if (!counts(owner, s)) continue;
      uint32_t size = contents_size(s);
      if (is_info_name(s->name)) {
        // Info sections must follow each other without padding, so that their addresses equal
        // their offsets in the joined buffer of _obk_dwarf2_load_debug_info. Sizes 0x40 and 0x30
        // give addresses 0 and 0x40.
        OBK_ASSERT(s->alignment_power == 0);
        s->vma = static_cast<uint32_t>(debug_address);
        debug_address += size;
      } else {
        uint64_t align = s->alignment_power < 32 ? uint64_t{1} << s->alignment_power : 1;
        // Rounds up to the alignment: after 0x13 bytes of code, a section with alignment_power 4
        // gets (0x13 + 0xf) & ~0xf = 0x20. Powers of 32 and up count as no alignment, which keeps
        // the shift in range.
        code_address = (code_address + align - 1) & ~(align - 1);
        s->vma = static_cast<uint32_t>(code_address);
        code_address += s->size;
      }
      state->placed[filled++] = {s, s->vma};
    }
  state->placed_count = static_cast<int32_t>(filled);
  // A separate debug file's copies of the queried file's sections take
  // their places.
  if (debug != h) {
    // The two lists advance together even where names differ, so sections are paired by position.
    // The walk ends at the debug file's first debugging section.
    obk_section* a = h->sections;
    obk_section* b = debug->sections;
    for (; a != nullptr && b != nullptr && (b->flags & OBK_SEC_DEBUGGING) == 0;
         a = a->next, b = b->next) {
      if (std::strcmp(a->name, b->name) != 0) continue;
      b->output_section = a->output_section;
      b->output_offset = a->output_offset;
      b->vma = a->vma;
    }
  }
  return true;
}

void _obk_dwarf2_unplace_sections(dwarf2_debug_state* state) {
  if (state == nullptr) return;
  // Zero is the original value, since only sections with a vma of 0 were chosen for placing. A
  // placed_count of 0 or -1 makes this loop do nothing.
  for (int32_t i = 0; i < state->placed_count; ++i) state->placed[i].section->vma = 0;
}

// Returns true when info data is set up for the file. The slot is filled before the search, so a
// search that finds no debug file is remembered too and is not repeated by the next call.
bool _obk_dwarf2_load_debug_info(obk_handle* h, obk_handle* debug,
                                 const dwarf2_debug_section* table, obk_symbol** symbols,
                                 void** slot, bool do_place) {
  auto* state = static_cast<dwarf2_debug_state*>(*slot);
  if (state != nullptr) {
    if (state->orig_handle == h && addresses_unchanged(h, state)) {
      // A null debug_handle in a matching state records that earlier failed search.
      if (state->debug_handle == nullptr) return false;
      // Placing is repeated on reuse because the addresses are reset to 0 after a query.
      return !do_place || _obk_dwarf2_place_sections(h, state);
    }
    release_state(h, state);
    // The record is pool memory and is used again, so it is cleared by hand. held_file is carried
    // over because release_state does not close it; only _obk_dwarf2_free_debug_state does.
    obk_handle* held = state->held_file;
    std::memset(static_cast<void*>(state), 0, sizeof *state);
    state->held_file = held;
  } else {
    state = static_cast<dwarf2_debug_state*>(obk_pool_zalloc(h, sizeof(dwarf2_debug_state)));
    if (state == nullptr) return false;
  }
  state->orig_handle = h;
  state->debug_sections = table;
  state->syms = symbols;
  if (!take_snapshot(h, state)) return false;
  *slot = state;

  if (debug == nullptr) debug = h;
  obk_section* first = _obk_dwarf2_find_debug_info(debug, table, nullptr);
  // A separate file is looked for only if the caller did not name one and the queried file has no
  // info section of its own.
  if (first == nullptr && debug == h) {
    obk_symbol** debug_symbols = nullptr;
    debug = _obk_dwarf_open_separate_debug_file(h, &debug_symbols, &state->held_file);
    if (debug == nullptr) return false;
    // Sections are now read from the other file, so its symbols replace the caller's for
    // relocations.
    symbols = debug_symbols;
    state->syms = symbols;
    state->close_on_cleanup = true;
    first = _obk_dwarf2_find_debug_info(debug, table, nullptr);
  }
  state->debug_handle = debug;
  // Done before any contents are read, so that the sections already carry their temporary
  // addresses at that point.
  if (do_place && !_obk_dwarf2_place_sections(h, state)) return false;

  uint64_t total = 0;
  if (first != nullptr && _obk_dwarf2_find_debug_info(debug, table, first) != nullptr) {
    // Several info sections (relocatable files with groups) are read one
    // after the other into one buffer.
    // The total is taken in 64 bits, and only of bytes the file holds.
    for (obk_section* s = first; s != nullptr; s = _obk_dwarf2_find_debug_info(debug, table, s)) {
      if (!_obk_dwarf_section_fits(debug, s)) {
        obk_set_error(OBK_ERR_TRUNCATED);
        return false;
      }
      total += contents_size(s);
    }
    // Two sections of 0x90000000 bytes add up to 0x120000000 and are refused here; a 32-bit sum
    // would have wrapped to 0x20000000 and passed.
    if (total >= 0x80000000u) {
      obk_set_error(OBK_ERR_MEMORY);
      return false;
    }
    state->info_owned = static_cast<uint8_t*>(obk_checked_malloc(static_cast<uint32_t>(total)));
    if (state->info_owned == nullptr) return false;
    state->info_buffer = state->info_owned;
    uint64_t at = 0;
    for (obk_section* s = first; s != nullptr;
         s = _obk_dwarf2_find_debug_info(debug, table, s)) {
      uint32_t n = contents_size(s);
      if (n == 0) continue;
      uint8_t* data = _obk_dwarf_section_contents(debug, s, symbols, true);
      if (data == nullptr) return false;
      std::memcpy(state->info_owned + at, data, n);
      std::free(data);
      at += n;
    }
  } else if (first != nullptr && inflates_alone(debug, first)) {
    const uint32_t n = contents_size(first);
    // Keeps n + 1, the size allocated below with its extra zero byte, under 0x80000000.
    if (n >= 0x7fffffffu) {
      obk_set_error(OBK_ERR_MEMORY);
      return false;
    }
    if (!_obk_dwarf_section_fits(debug, first)) {
      obk_set_error(OBK_ERR_TRUNCATED);
      return false;
    }
    state->info_owned = static_cast<uint8_t*>(obk_checked_malloc(n + 1));
    if (state->info_owned == nullptr) return false;
    state->info_owned[n] = 0;
    state->info_buffer = state->info_owned;
    state->info_inflater = _obk_section_inflater_open(debug, first, state->info_owned, n);
    if (state->info_inflater == nullptr) {
      // Refused (or failed before): the state holds no info data.
      std::free(state->info_owned);
      // Set to null so that release_state does not free the buffer a second time.
      state->info_owned = nullptr;
      state->info_buffer = nullptr;
      return false;
    }
    // Inflated by a thread of its own while the other sections are read
    // (and inflated by theirs): the first unit read waits for the rest.
    _obk_section_inflater_run_ahead(state->info_inflater);
    total = n;
  } else {
    // With no info section at all this call reports the missing name and the load fails.
    dwarf2_section_buffer info{};
    if (!_obk_dwarf2_read_section(debug, &table[DWARF2_SEC_INFO], symbols, 0, &info))
      return false;
    state->info_buffer = info.data;
    state->info_owned = info.owned;
    total = info.size;
  }
  // While an inflater is open, info_ptr_end marks the claimed size only: _obk_dwarf2_info_ready
  // may pull it back to the start. info_size keeps the claimed value.
  state->info_ptr = state->info_buffer;
  state->info_ptr_end = state->info_buffer + total;
  state->info_size = total;
  state->sec = first;
  state->sec_info_ptr = state->info_buffer;
  // Comes last, so that a load that fails on the info data starts no prefetch.
  prefetch_sections(debug, state);
  return true;
}

// Must be called before bytes up to upto are read. The first call waits for the inflater and
// closes it; later ones just compare. After a failed inflate the end equals the start, so any upto
// beyond the start gives false.
bool _obk_dwarf2_info_ready(dwarf2_debug_state* state, const uint8_t* upto) {
  if (state->info_inflater != nullptr) {
    // No byte of the stream is read before all of it is there and its
    // checksum checked out: a section that fails leaves no info data.
    if (!_obk_section_inflater_finish(state->info_inflater))
      state->info_ptr_end = state->info_buffer;
    _obk_section_inflater_close(state->info_inflater);
    state->info_inflater = nullptr;
  }
  return upto <= state->info_ptr_end;
}

dwarf2_debug_state* _obk_dwarf2_alt_state(dwarf2_debug_state* state) {
  if (state->alt != nullptr || state->alt_tried) return state->alt;
  // Set before the attempt, so a failure is remembered and the file is not searched for again.
  state->alt_tried = true;
  state->alt_handle = _obk_dwarf_open_alt_file(state->debug_handle, &state->held_file);
  obk_handle* alt = state->alt_handle;
  if (alt == nullptr) return nullptr;
  // Allocated in the alternate file's own pool, so the state is valid only while alt_handle is
  // open.
  auto* s = static_cast<dwarf2_debug_state*>(obk_pool_zalloc(alt, sizeof(dwarf2_debug_state)));
  if (s == nullptr) return nullptr;
  s->orig_handle = s->debug_handle = alt;
  s->debug_sections = state->debug_sections;
  // The alternate file names no alternate file of its own.
  s->alt_tried = true;
  state->alt = s;
  return s;
}

// Reads the alternate file's info section at most once; after a failure info_buffer stays null and
// every later call returns false. Null symbols are passed, so no relocations are applied.
bool _obk_dwarf2_alt_info(dwarf2_debug_state* alt) {
  if (!alt->alt_info_read) {
    alt->alt_info_read = true;
    dwarf2_section_buffer info{};
    if (_obk_dwarf2_read_section(alt->debug_handle, &alt->debug_sections[DWARF2_SEC_INFO_ALT],
                                 nullptr, 0, &info)) {
      alt->info_buffer = info.data;
      alt->info_owned = info.owned;
      alt->info_ptr = alt->info_buffer;
      alt->info_ptr_end = alt->info_buffer + info.size;
    }
  }
  return alt->info_buffer != nullptr;
}

// Accepts a null file, slot or state, so it can be called for a file that was never queried.
void _obk_dwarf2_free_debug_state(obk_handle* h, void** slot) {
  if (h == nullptr || slot == nullptr || *slot == nullptr) return;
  auto* state = static_cast<dwarf2_debug_state*>(*slot);
  release_state(h, state);
  // Closed after release_state, which has by then closed the debug and alternate files opened
  // along with it.
  if (state->held_file != nullptr) obk_close(state->held_file);
  state->held_file = nullptr;
}
