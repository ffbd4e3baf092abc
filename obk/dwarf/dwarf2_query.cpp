// The DWARF query: the nearest line of a section offset, the line of a
// symbol, the chain of inlined callers, and the ELF symbol-table function
// finder that names a function when DWARF does not.
#include <algorithm>
#include <cstring>
#include <new>
#include <unordered_map>
#include <vector>

#include "obk/dwarf/dwarf2_internal.h"
#include "obk/elf.h"

namespace {

constexpr uint32_t kHashTrigger = 100;

bool relocatable(const obk_handle* h) {
  return (h->file_flags & (OBK_FILE_EXECUTABLE | OBK_FILE_DYNAMIC)) == 0;
}

uint32_t section_address(const obk_section* s) {
  return s->output_section != nullptr ? s->output_section->vma + s->output_offset : s->vma;
}

uint64_t lowest_address(const dwarf2_function_record* f) {
  uint64_t low = f->arange.low;
  for (const dwarf2_address_range* r = f->arange.next; r != nullptr; r = r->next)
    low = std::min(low, r->low);
  return low;
}

bool find_line_fast(dwarf2_debug_state* state, obk_symbol* symbol, uint64_t address,
                    const char** file, uint32_t* line) {
  if ((symbol->flags & OBK_SYM_FUNCTION) == 0) {
    for (dwarf2_name_list_node* n = _obk_dwarf2_hash_lookup(state->varinfo_hash_table, symbol->name);
         n != nullptr; n = n->next) {
      auto* v = static_cast<dwarf2_variable_record*>(n->record);
      if (v->addr == address && (v->sec == nullptr || v->sec == symbol->section)) {
        v->sec = symbol->section;
        *file = v->file;
        *line = v->line;
        return true;
      }
    }
    return false;
  }
  dwarf2_function_record* best = nullptr;
  uint64_t best_size = 0;
  for (dwarf2_name_list_node* n = _obk_dwarf2_hash_lookup(state->funcinfo_hash_table, symbol->name);
       n != nullptr; n = n->next) {
    auto* f = static_cast<dwarf2_function_record*>(n->record);
    if (f->sec != nullptr && f->sec != symbol->section) continue;
    for (const dwarf2_address_range* r = &f->arange; r != nullptr; r = r->next)
      if (address >= r->low && address < r->high &&
          (best == nullptr || r->high - r->low < best_size)) {
        best = f;
        best_size = r->high - r->low;
      }
  }
  if (best == nullptr) return false;
  best->sec = symbol->section;
  *file = best->file;
  *line = best->line;
  return true;
}

bool unit_may_hold(const dwarf2_comp_unit* unit, uint64_t address) {
  return unit->arange.high == 0 || _obk_dwarf2_address_in_ranges(unit, address);
}

}  // namespace

bool _obk_dwarf2_lookup_address_line(obk_handle* h, obk_symbol** symbols, obk_symbol* symbol,
                                     obk_section* section, uint32_t offset, const char** file,
                                     const char** function_out, uint32_t* line,
                                     uint32_t* discriminator, const dwarf2_debug_section* table,
                                     uint32_t address_size, void** slot) {
  *file = nullptr;
  if (function_out != nullptr) *function_out = nullptr;
  *line = 0;
  if (discriminator != nullptr) *discriminator = 0;
  const bool place = relocatable(h);
  if (!_obk_dwarf2_load_debug_info(h, nullptr, table, symbols, slot, place)) {
    if (place) _obk_dwarf2_unplace_sections(static_cast<dwarf2_debug_state*>(*slot));
    return false;
  }
  auto* state = static_cast<dwarf2_debug_state*>(*slot);
  auto finish = [&](bool result) {
    if (place) _obk_dwarf2_unplace_sections(state);
    return result;
  };

  bool do_line = symbol != nullptr;
  if (do_line) {
    OBK_ASSERT(section == nullptr && offset == 0 && function_out == nullptr);
    section = symbol->section;
    offset = symbol->value;
  } else {
    OBK_ASSERT(section != nullptr && function_out != nullptr);
    if (symbols != nullptr && (section->flags & OBK_SEC_CODE) == 0) {
      for (obk_symbol** s = symbols; *s != nullptr; ++s)
        if ((*s)->owner == h && (*s)->section == section && (*s)->value == offset &&
            ((*s)->flags & OBK_SYM_SECTION_SYM) == 0) {
          symbol = *s;
          do_line = true;
          if (((*s)->flags & OBK_SYM_GLOBAL) != 0) break;
        }
    }
  }
  if (section == nullptr) return finish(false);
  const uint64_t address = static_cast<uint64_t>(offset) + section_address(section);
  if (state->info_buffer == nullptr) return finish(false);
  state->inliner_chain = nullptr;

  bool found = false;
  bool covered = false;  // a row with line 0 covers the address
  dwarf2_function_record* function = nullptr;
  bool searched = false;
  if (do_line) {
    if (state->hash_status == 0 && state->lookup_count++ >= kHashTrigger) {
      state->funcinfo_hash_table = _obk_dwarf2_hash_table_create(state->debug_handle);
      state->varinfo_hash_table = _obk_dwarf2_hash_table_create(state->debug_handle);
      if (state->funcinfo_hash_table == nullptr || state->varinfo_hash_table == nullptr)
        state->hash_status = 2;
      else if (_obk_dwarf2_update_hash_tables(state))
        state->hash_status = 1;
    }
    if (state->hash_status == 1) _obk_dwarf2_update_hash_tables(state);
    if (state->hash_status == 1) {
      if (find_line_fast(state, symbol, address, file, line)) found = true;
    } else {
      for (dwarf2_comp_unit* u = state->all_comp_units; u != nullptr && !found; u = u->next_unit)
        if (((symbol->flags & OBK_SYM_FUNCTION) == 0 || unit_may_hold(u, address)) &&
            _obk_dwarf2_find_line_by_symbol(u, symbol, address, file, line, state))
          found = true;
    }
    searched = found;
  } else {
    // A covering row with line 0 is an answer too (the address belongs to
    // no source line): it stands unless a unit read below gives a better
    // one, so that an address gets the same answer whether or not its unit
    // had been read by an earlier query.
    uint64_t best = ~uint64_t{0};
    std::vector<dwarf2_comp_unit*> units;
    _obk_dwarf2_candidate_units(state, address, &units);
    for (dwarf2_comp_unit* u : units) {
      const char* unit_file = nullptr;
      dwarf2_function_record* unit_function = nullptr;
      uint32_t unit_line = 0, unit_discriminator = 0;
      uint64_t size = _obk_dwarf2_find_nearest_line_in_unit(
          u, address, &unit_file, &unit_function, &unit_line, &unit_discriminator, state);
      if (size == 0 || size > best) continue;
      if (unit_file != nullptr) *file = unit_file;
      if (unit_function != nullptr) function = unit_function;
      if (discriminator != nullptr && unit_discriminator != 0) *discriminator = unit_discriminator;
      if (unit_line != 0) *line = unit_line;
      best = size;
      covered = true;
    }
    if (*line != 0) {
      found = true;
      searched = true;
    }
  }

  // Units not read yet, each asked as soon as it is read.
  while (!searched) {
    dwarf2_comp_unit* u = nullptr;
    dwarf2_read_result r = _obk_dwarf2_read_next_unit(state, address_size, &u);
    if (r == dwarf2_read_result::bad_length) return finish(false);
    if (r != dwarf2_read_result::unit) break;
    if (do_line) {
      found = ((symbol->flags & OBK_SYM_FUNCTION) == 0 || unit_may_hold(u, address)) &&
              _obk_dwarf2_find_line_by_symbol(u, symbol, address, file, line, state);
    } else if (unit_may_hold(u, address)) {
      const char* unit_file = nullptr;
      dwarf2_function_record* unit_function = nullptr;
      uint32_t unit_line = 0, unit_discriminator = 0;
      dwarf2_function_record* chain = state->inliner_chain;
      found = _obk_dwarf2_find_nearest_line_in_unit(u, address, &unit_file, &unit_function,
                                                    &unit_line, &unit_discriminator, state) != 0;
      if (found) {
        *file = unit_file;
        function = unit_function;
        *line = unit_line;
        if (discriminator != nullptr) *discriminator = unit_discriminator;
      } else {
        state->inliner_chain = chain;
      }
    }
    if (found) break;
  }
  if (!found && covered) found = true;

  if (function != nullptr) {
    if (!function->is_linkage) {
      const char* symbol_name = nullptr;
      obk_symbol* sym = _obk_elf_symbol_function_at(h, symbols, section, offset,
                                                    *file != nullptr ? nullptr : file,
                                                    &symbol_name);
      if (sym != nullptr &&
          static_cast<uint64_t>(sym->value) + section_address(section) == lowest_address(function))
        function->name = symbol_name;
      // Looked up once, whatever the answer.
      function->is_linkage = true;
    }
    if (function_out != nullptr) *function_out = function->name;
  }
  // Inlined callers belong to an answer; without one there are none.
  if (!found) state->inliner_chain = nullptr;
  return finish(found);
}

bool _obk_dwarf2_next_inline_caller(obk_handle*, const char** file, const char** function,
                                    uint32_t* line, void** slot) {
  auto* state = slot != nullptr ? static_cast<dwarf2_debug_state*>(*slot) : nullptr;
  if (state == nullptr) return false;
  dwarf2_function_record* f = state->inliner_chain;
  if (f == nullptr || f->caller_func == nullptr) return false;
  *file = f->caller_file;
  *function = f->caller_func->name;
  *line = f->caller_line;
  state->inliner_chain = f->caller_func;
  return true;
}

uint32_t _obk_dwarf2_symbol_address_bias(obk_symbol** symbols, void** slot) {
  auto* state = slot != nullptr ? static_cast<dwarf2_debug_state*>(*slot) : nullptr;
  if (state == nullptr || symbols == nullptr) return 0;
  for (dwarf2_comp_unit* u = state->all_comp_units; u != nullptr; u = u->next_unit) {
    if (u->function_table == nullptr && !u->error) {
      if (u->line_table == nullptr && u->stmtlist) {
        u->line_table = _obk_dwarf2_decode_line_info(u, state);
        if (u->line_table == nullptr) u->error = true;
      }
      if (u->line_table != nullptr && !u->scanned && !scan_unit_for_symbols(u)) u->error = true;
    }
    for (dwarf2_function_record* f = u->function_table; f != nullptr; f = f->prev_func) {
      if (f->name == nullptr) continue;
      const uint64_t low = lowest_address(f);
      if (low == 0) continue;
      for (obk_symbol** s = symbols; *s != nullptr; ++s)
        if (((*s)->flags & OBK_SYM_FUNCTION) != 0 && (*s)->section != nullptr &&
            std::strcmp((*s)->name, f->name) == 0)
          return static_cast<uint32_t>(low - (*s)->section->vma - (*s)->value);
    }
  }
  return 0;
}

// ---------------------------------------------------------------------------
// The ELF function finder.

namespace {

// What a search of the symbols finds for a section, made once per section
// (and symbol array) instead of walking every symbol at each search: the
// function symbols of the section in search order, each with the file name
// the walk would give it.
struct function_candidate {
  uint32_t code_offset;
  uint32_t size;
  uint32_t order;  // position in the symbol array
  obk_symbol* symbol;
  const char* filename;
};

struct function_index {
  obk_symbol** symbols = nullptr;  // the array the candidates come from
  std::unordered_map<const obk_section*, std::vector<function_candidate>> by_section;
};

struct elf_function_cache {
  obk_section* last_section;
  obk_symbol* func;
  const char* filename;
  uint32_t code_size;
  function_index* index;  // heap, freed with the DWARF state
};

// The walk over the symbols in order: a file symbol names the functions
// after it, local ones always and others while no file symbol has come
// after the first other symbol.
std::vector<function_candidate> section_candidates(obk_handle* h, obk_symbol** symbols,
                                                   obk_section* section) {
  enum { nothing_seen, symbol_seen, file_after_symbol_seen } seen = nothing_seen;
  const obk_elf_backend_data* bed = get_elf_backend_data(h);
  std::vector<function_candidate> out;
  obk_symbol* file_symbol = nullptr;
  uint32_t order = 0;
  for (obk_symbol** p = symbols; *p != nullptr; ++p, ++order) {
    obk_symbol* sym = *p;
    if ((sym->flags & OBK_SYM_FILE) != 0) {
      file_symbol = sym;
      if (seen == symbol_seen) seen = file_after_symbol_seen;
      continue;
    }
    uint32_t code_off = 0;
    uint32_t size = bed->maybe_function_sym(sym, section, &code_off);
    if (size != 0) {
      const char* filename = nullptr;
      // A nameless file symbol names no file: it only ends the run of the
      // file before it (a link puts one before the symbols it made local).
      if (file_symbol != nullptr && file_symbol->name[0] != '\0' &&
          ((sym->flags & OBK_SYM_LOCAL) != 0 || seen != file_after_symbol_seen))
        filename = file_symbol->name;
      out.push_back({code_off, size, order, sym, filename});
    }
    if (seen == nothing_seen) seen = symbol_seen;
  }
  // The search takes the highest code offset at or below the offset, then
  // the largest size, then the first in the array: sorted so, it is the
  // last candidate at or below the offset.
  std::sort(out.begin(), out.end(), [](const function_candidate& a, const function_candidate& b) {
    if (a.code_offset != b.code_offset) return a.code_offset < b.code_offset;
    if (a.size != b.size) return a.size < b.size;
    return a.order > b.order;
  });
  return out;
}

const std::vector<function_candidate>* candidates_of(obk_handle* h, elf_function_cache* cache,
                                                      obk_symbol** symbols,
                                                      obk_section* section) {
  if (cache->index == nullptr) {
    cache->index = new (std::nothrow) function_index();
    if (cache->index == nullptr) return nullptr;
  }
  function_index* index = cache->index;
  if (index->symbols != symbols) {
    index->by_section.clear();
    index->symbols = symbols;
  }
  auto found = index->by_section.find(section);
  if (found == index->by_section.end())
    found = index->by_section.emplace(section, section_candidates(h, symbols, section)).first;
  return &found->second;
}

}  // namespace

obk_symbol* _obk_elf_symbol_function_at(obk_handle* h, obk_symbol** symbols,
                                        obk_section* section, uint32_t offset, const char** file,
                                        const char** function) {
  if (symbols == nullptr || h->target->flavour != obk_target_elf_flavour) return nullptr;
  elf_file_data* tdata = elf_tdata(h);
  if (tdata == nullptr) return nullptr;
  auto* cache = static_cast<elf_function_cache*>(tdata->elf_find_function_cache);
  if (cache == nullptr) {
    cache = static_cast<elf_function_cache*>(obk_pool_zalloc(h, sizeof(elf_function_cache)));
    if (cache == nullptr) return nullptr;
    tdata->elf_find_function_cache = cache;
  }
  if (cache->last_section != section || cache->func == nullptr ||
      offset < cache->func->value ||
      static_cast<uint64_t>(offset) >= static_cast<uint64_t>(cache->func->value) + cache->code_size) {
    const std::vector<function_candidate>* candidates =
        candidates_of(h, cache, symbols, section);
    if (candidates == nullptr) return nullptr;
    cache->filename = nullptr;
    cache->func = nullptr;
    cache->code_size = 0;
    cache->last_section = section;
    auto after = std::upper_bound(
        candidates->begin(), candidates->end(), offset,
        [](uint32_t o, const function_candidate& c) { return o < c.code_offset; });
    if (after != candidates->begin()) {
      const function_candidate& best = *(after - 1);
      cache->func = best.symbol;
      cache->code_size = best.size;
      cache->filename = best.filename;
    }
  }
  if (cache->func == nullptr) return nullptr;
  if (file != nullptr) *file = cache->filename;
  if (function != nullptr) *function = cache->func->name;
  return cache->func;
}

void _obk_elf_free_function_cache(obk_handle* h) {
  elf_file_data* tdata = elf_tdata(h);
  auto* cache =
      tdata != nullptr ? static_cast<elf_function_cache*>(tdata->elf_find_function_cache) : nullptr;
  if (cache == nullptr) return;
  delete cache->index;
  cache->index = nullptr;
}
