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

// A symbol that says it is a function: a local label or another untyped
// symbol inside one names no function.
bool typed_function(const obk_symbol* sym) {
  return (sym->flags & (OBK_SYM_FUNCTION | OBK_SYM_INDIRECT_FUNCTION)) != 0;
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

// What one unit answers for an address.
struct unit_answer {
  uint32_t number;  // the unit's place in the reading order
  uint64_t size;    // of the sequence that covers the address
  const char* file;
  dwarf2_function_record* function;
  uint32_t line;
  uint32_t discriminator;
};

// Asks a unit; an answer (a covering sequence, even with line 0) joins the
// list.
void ask_unit(dwarf2_comp_unit* unit, uint64_t address, dwarf2_debug_state* state,
              std::vector<unit_answer>* answers) {
  unit_answer a{unit->number, 0, nullptr, nullptr, 0, 0};
  a.size = _obk_dwarf2_find_nearest_line_in_unit(unit, address, &a.file, &a.function, &a.line,
                                                 &a.discriminator, state);
  if (a.size != 0) answers->push_back(a);
}

// The answer of the units that cover an address, made the same whatever
// order they were read in: taken newest first, each unit whose sequence is
// no larger than the best so far puts in what it found, so the smallest
// sequence wins and, of equal ones, the unit that comes first in the info
// data.
unit_answer merge_answers(std::vector<unit_answer>* answers) {
  std::sort(answers->begin(), answers->end(),
            [](const unit_answer& a, const unit_answer& b) { return a.number > b.number; });
  unit_answer out{0, ~uint64_t{0}, nullptr, nullptr, 0, 0};
  for (const unit_answer& a : *answers) {
    if (a.size > out.size) continue;
    if (a.file != nullptr) out.file = a.file;
    if (a.function != nullptr) out.function = a.function;
    if (a.discriminator != 0) out.discriminator = a.discriminator;
    if (a.line != 0) out.line = a.line;
    out.size = a.size;
  }
  return out;
}

// The units a query goes on with once it has asked the units it knew at its
// start: first those read since (a reference into the info data reads the
// units up to it), oldest first, then each unit as it is read.  Asked so,
// every unit is asked in reading order, whichever query read it.
class later_units {
 public:
  later_units(dwarf2_debug_state* state, dwarf2_comp_unit* known, uint32_t address_size)
      : state_(state), last_(known), address_size_(address_size) {}

  // The next unit; null at the end of the data or at a unit that cannot be
  // read (which ends the query).
  dwarf2_comp_unit* next() {
    dwarf2_comp_unit* u = last_ != nullptr ? last_->prev_unit : state_->last_comp_unit;
    if (u == nullptr && _obk_dwarf2_read_next_unit(state_, address_size_, &u) !=
                            dwarf2_read_result::unit)
      return nullptr;
    last_ = u;
    return u;
  }

 private:
  dwarf2_debug_state* state_;
  dwarf2_comp_unit* last_;
  uint32_t address_size_;
};

// Reads every unit not read yet (their first entries), up to a unit whose
// length runs past the data, which ends all reading.  What the units
// before such a unit answer stands (a line-0 row too), whether this query
// or an earlier one came upon it.
void read_remaining_units(dwarf2_debug_state* state, uint32_t address_size) {
  for (;;) {
    dwarf2_comp_unit* u = nullptr;
    switch (_obk_dwarf2_read_next_unit(state, address_size, &u)) {
      case dwarf2_read_result::unit:
      case dwarf2_read_result::bad_unit:
        continue;
      case dwarf2_read_result::bad_length:
      case dwarf2_read_result::end_of_data:
        return;
    }
  }
}

// The units that ".debug_aranges" names for an address, newest first (the
// order the merge takes them in): the units to ask when the table names
// any, read as far as the last of them.  False when the table names none
// that can be read (or the file has none, or is relocatable, whose table
// would need its sections placed): then every unit is read and asked by
// its own ranges.
bool aranges_candidates(dwarf2_debug_state* state, uint64_t address, bool relocatable_file,
                        std::vector<dwarf2_comp_unit*>* units) {
  std::vector<uint64_t> offsets;
  if (relocatable_file || !_obk_dwarf2_aranges_units(state, address, &offsets) ||
      offsets.empty())
    return false;
  for (uint64_t offset : offsets) {
    dwarf2_comp_unit* u = _obk_dwarf2_unit_at(state, offset);
    // The table names units by their headers; one that names anything else
    // names no unit.  (A unit that failed stays a candidate: asked, it
    // answers nothing, so which units the table names never changes.)
    if (u != nullptr && u->info_ptr_unit == state->info_buffer + offset && !u->entries_only)
      units->push_back(u);
  }
  std::sort(units->begin(), units->end(),
            [](const dwarf2_comp_unit* a, const dwarf2_comp_unit* b) { return a->number > b->number; });
  return !units->empty();
}

// The allocated section of a file that holds an address.
obk_section* section_holding(obk_handle* h, uint64_t address) {
  for (obk_section* s = h->sections; s != nullptr; s = s->next) {
    const uint64_t start = section_address(s);
    if ((s->flags & OBK_SEC_ALLOC) != 0 && address >= start && address - start < s->size)
      return s;
  }
  return nullptr;
}

// The name of the function symbol that starts at an address; null when
// none does.
const char* symbol_starting_at(obk_handle* h, obk_symbol** symbols, uint64_t address) {
  obk_section* s = section_holding(h, address);
  if (s == nullptr) return nullptr;
  const char* name = nullptr;
  obk_symbol* sym = _obk_elf_symbol_function_at(
      h, symbols, s, static_cast<uint32_t>(address - section_address(s)), nullptr, &name);
  return sym != nullptr && static_cast<uint64_t>(sym->value) + section_address(s) == address
             ? name
             : nullptr;
}

// A function whose DWARF name is not final takes the name of the symbol
// that starts at the function's entry, looked up there and not where the
// query asked, so that the name is the same at every address of the
// function whichever comes first.  The entry, not the lowest address: GCC
// puts a function's ".cold" part, with a symbol of its own, below it.  An
// inlined call is named by DWARF alone: the symbol at its start names the
// function it was inlined into.
void name_from_symbols(obk_handle* h, obk_symbol** symbols, dwarf2_function_record* f) {
  if (f->is_linkage || f->tag == DW_TAG_inlined_subroutine) return;
  const char* name = nullptr;
  if (f->entry_given == dwarf2_entry_address)
    name = symbol_starting_at(h, symbols, f->entry);
  else if (f->entry_given != dwarf2_entry_unreachable)
    name = symbol_starting_at(h, symbols, lowest_address(f));
  if (name != nullptr) f->name = name;
  // A name that could not be read at all (in a missing alternate file) and
  // no symbol at the entry: each answer is named by the function symbol
  // that covers its address.
  f->unnamed_in_dwarf = f->name == nullptr;
  // Looked up once, whatever the answer.
  f->is_linkage = true;
}

// The name of a function that neither DWARF nor a symbol at its entry
// names, at an address that no function symbol covers: the symbol that
// starts its piece below the address, else none.
const char* piece_name(obk_handle* h, obk_symbol** symbols, const dwarf2_function_record* f,
                       uint64_t address) {
  const dwarf2_address_range* piece = nullptr;
  for (const dwarf2_address_range* r = &f->arange; r != nullptr; r = r->next)
    if (r->low <= address && (piece == nullptr || r->low > piece->low)) piece = r;
  return piece != nullptr ? symbol_starting_at(h, symbols, piece->low) : nullptr;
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
  // Inlined callers belong to this query's answer, also when it finds none.
  if (*slot != nullptr) {
    static_cast<dwarf2_debug_state*>(*slot)->inliner_chain = nullptr;
    static_cast<dwarf2_debug_state*>(*slot)->outermost_symbol_name = nullptr;
  }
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

  bool found = false;
  dwarf2_function_record* function = nullptr;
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
    const bool is_function = (symbol->flags & OBK_SYM_FUNCTION) != 0;
    auto answers = [&](dwarf2_comp_unit* u) {
      return (!is_function || unit_may_hold(u, address)) &&
             _obk_dwarf2_find_line_by_symbol(u, symbol, address, file, line, state);
    };
    dwarf2_comp_unit* known = state->all_comp_units;
    if (state->hash_status == 1) {
      found = find_line_fast(state, symbol, address, file, line);
    } else {
      for (dwarf2_comp_unit* u = known; u != nullptr && !found; u = u->next_unit)
        found = answers(u);
    }
    // Units not asked yet, each asked as soon as it is read.
    later_units more(state, known, address_size);
    while (!found) {
      dwarf2_comp_unit* u = more.next();
      if (u == nullptr) break;
      found = answers(u);
    }
  } else {
    // Every unit that covers the address has its say (a covering row with
    // line 0 is an answer too, which another unit may better), so the
    // answer is the same whichever queries came before.  Which units cover
    // it is told by the address table of the file, or else by the units'
    // first entries, all read then: either costs little beside decoding
    // the lines of every unit until one answers.
    std::vector<unit_answer> answers;
    std::vector<dwarf2_comp_unit*> units;
    if (!aranges_candidates(state, address, place, &units)) {
      read_remaining_units(state, address_size);
      _obk_dwarf2_candidate_units(state, address, &units);
    }
    for (dwarf2_comp_unit* u : units) ask_unit(u, address, state, &answers);
    const unit_answer best = merge_answers(&answers);
    found = !answers.empty();
    if (found) {
      *file = best.file;
      *line = best.line;
      if (discriminator != nullptr) *discriminator = best.discriminator;
      function = best.function;
    }
  }

  if (function != nullptr) {
    dwarf2_function_record* outermost =
        function->outermost_caller != nullptr ? function->outermost_caller : function;
    name_from_symbols(h, symbols, outermost);
    if (outermost->unnamed_in_dwarf) {
      // The function symbol that covers the address ("main" in the body,
      // "main.cold" in the cold part); a local label there names no
      // function.
      const char* covering = nullptr;
      obk_symbol* sym = _obk_elf_symbol_function_at(h, symbols, section, offset, nullptr, &covering);
      state->outermost_symbol_name = sym != nullptr && typed_function(sym)
                                         ? covering
                                         : piece_name(h, symbols, outermost, address);
    }
    if (*file == nullptr) _obk_elf_symbol_function_at(h, symbols, section, offset, file, nullptr);
    if (function_out != nullptr)
      *function_out = function == outermost && outermost->unnamed_in_dwarf
                          ? state->outermost_symbol_name
                          : function->name;
    if (function->tag == DW_TAG_inlined_subroutine) state->inliner_chain = function;
  }
  return finish(found);
}

bool _obk_dwarf2_answer_is_unnamed_inline(void** slot) {
  auto* state = slot != nullptr ? static_cast<dwarf2_debug_state*>(*slot) : nullptr;
  return state != nullptr && state->inliner_chain != nullptr &&
         state->inliner_chain->name == nullptr;
}

bool _obk_dwarf2_next_inline_caller(obk_handle*, const char** file, const char** function,
                                    uint32_t* line, void** slot) {
  auto* state = slot != nullptr ? static_cast<dwarf2_debug_state*>(*slot) : nullptr;
  if (state == nullptr) return false;
  dwarf2_function_record* f = state->inliner_chain;
  if (f == nullptr || f->caller_func == nullptr) return false;
  *file = f->caller_file;
  *function = f->caller_func->name;
  if (f->caller_func->unnamed_in_dwarf) *function = state->outermost_symbol_name;
  *line = f->caller_line;
  state->inliner_chain = f->caller_func;
  return true;
}

uint32_t _obk_dwarf2_symbol_address_bias(obk_symbol** symbols, void** slot) {
  auto* state = slot != nullptr ? static_cast<dwarf2_debug_state*>(*slot) : nullptr;
  if (state == nullptr || symbols == nullptr) return 0;
  for (dwarf2_comp_unit* u = state->all_comp_units; u != nullptr; u = u->next_unit) {
    if (u->entries_only) continue;
    if ((u->function_table == nullptr || !u->whole) && !u->error) {
      if (u->line_table == nullptr && u->stmtlist) {
        u->line_table = _obk_dwarf2_decode_line_info(u, state);
        if (u->line_table == nullptr) u->error = true;
      }
      if (u->line_table != nullptr && !scan_unit_for_symbols(u)) u->error = true;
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

constexpr uint32_t kNoCandidate = UINT32_MAX;

// From `start` on, up to the next span, the candidate that a symbol of
// function type whose size covers the offset gives (kNoCandidate: none).
struct covering_span {
  uint32_t start;
  uint32_t candidate;
};

struct section_functions {
  std::vector<function_candidate> candidates;
  std::vector<covering_span> covering;
};

struct function_index {
  obk_symbol** symbols = nullptr;  // the array the candidates come from
  std::unordered_map<const obk_section*, section_functions> by_section;
};

struct elf_function_cache {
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

// The spans of the functions whose sizes cover offsets: at each offset the
// one of those covering it that the search prefers, the last in search
// order.  Swept in that order, the functions still open form a stack whose
// top is the latest; those that ended below it leave when it does.  Only
// the spans whose function is not what the search without them gives (the
// last candidate at or below the offset: a label, or a function nested in
// it, starts inside it) are kept, so that a table of functions that do not
// overlap, and have no labels inside, needs none.
std::vector<covering_span> covering_spans(const std::vector<function_candidate>& candidates) {
  std::vector<covering_span> spans;
  // The span being made: from `from` on, `covering` covers the offsets.
  uint64_t from = 0;
  uint32_t covering = kNoCandidate;
  size_t last = 0;  // the last candidate at or below `from`, once one covers it
  // Ends the span being made at `to`.
  auto keep = [&](uint64_t to) {
    // (A function that ends past the last offset covers it to the end.)
    if (from > UINT32_MAX) return;
    uint32_t c = covering;
    if (c != kNoCandidate) {
      while (last + 1 < candidates.size() && candidates[last + 1].code_offset <= from) ++last;
      if (last == c &&
          (last + 1 == candidates.size() || candidates[last + 1].code_offset >= to))
        c = kNoCandidate;
    }
    if (spans.empty() ? c != kNoCandidate : spans.back().candidate != c)
      spans.push_back({static_cast<uint32_t>(from), c});
  };
  auto start = [&](uint64_t at, uint32_t candidate) {
    if (at != from) {
      keep(at);
      from = at;
    }
    covering = candidate;
  };
  auto end_of = [&](uint32_t i) {
    return uint64_t{candidates[i].code_offset} + candidates[i].size;
  };
  std::vector<uint32_t> open;
  // Closes the functions that end at or below an offset.
  auto close_to = [&](uint64_t at) {
    while (!open.empty() && end_of(open.back()) <= at) {
      const uint64_t end = end_of(open.back());
      while (!open.empty() && end_of(open.back()) <= end) open.pop_back();
      start(end, open.empty() ? kNoCandidate : open.back());
    }
  };
  for (uint32_t i = 0; i < candidates.size(); ++i) {
    if (!typed_function(candidates[i].symbol)) continue;
    close_to(candidates[i].code_offset);
    open.push_back(i);
    start(candidates[i].code_offset, i);
  }
  close_to(~uint64_t{0});
  keep(~uint64_t{0});
  return spans;
}

const section_functions* functions_of(obk_handle* h, elf_function_cache* cache,
                                      obk_symbol** symbols, obk_section* section) {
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
  if (found == index->by_section.end()) {
    section_functions made;
    made.candidates = section_candidates(h, symbols, section);
    made.covering = covering_spans(made.candidates);
    found = index->by_section.emplace(section, std::move(made)).first;
  }
  return &found->second;
}

// The function at an offset: of the symbols of function type whose sizes
// cover it, the one with the highest code offset (then the largest size,
// then the first in the array); where none does, the symbol of any kind
// at or below it chosen so.  An answer of the offset alone, whatever was
// asked before.
const function_candidate* function_at(const section_functions& s, uint32_t offset) {
  auto span = std::upper_bound(s.covering.begin(), s.covering.end(), offset,
                               [](uint32_t o, const covering_span& c) { return o < c.start; });
  if (span != s.covering.begin() && (span - 1)->candidate != kNoCandidate)
    return &s.candidates[(span - 1)->candidate];
  auto after = std::upper_bound(
      s.candidates.begin(), s.candidates.end(), offset,
      [](uint32_t o, const function_candidate& c) { return o < c.code_offset; });
  return after != s.candidates.begin() ? &*(after - 1) : nullptr;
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
  const section_functions* functions = functions_of(h, cache, symbols, section);
  if (functions == nullptr) return nullptr;
  const function_candidate* found = function_at(*functions, offset);
  if (found == nullptr) return nullptr;
  if (file != nullptr) *file = found->filename;
  if (function != nullptr) *function = found->symbol->name;
  return found->symbol;
}

void _obk_elf_free_function_cache(obk_handle* h) {
  elf_file_data* tdata = elf_tdata(h);
  auto* cache =
      tdata != nullptr ? static_cast<elf_function_cache*>(tdata->elf_find_function_cache) : nullptr;
  if (cache == nullptr) return;
  delete cache->index;
  cache->index = nullptr;
}
