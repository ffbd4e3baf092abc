// Suggested link orders: of functions (-r), so that functions that call
// each other often end up next to each other, and of object files (-R),
// from a mapping of functions to the files that define them.  Both join
// symbols into chains along the heaviest arcs first.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "support/filenames.h"
#include "tallyrep/tallyrep.h"

namespace tallyrep {

// Sorted by function name once read_function_mappings has returned, as the binary search in
// find_function_mapping requires. The entries point into mapping_texts, so both are cleared
// together.
std::vector<function_map_entry> symbol_map;

namespace {

constexpr size_t kMostFieldChars = 1023;

// The texts the mapping entries point at, as long as the report lives.
std::deque<std::string> mapping_texts;

// A deque does not move its elements when it grows at the end, so the pointer stays good until
// mapping_texts is cleared. In a vector, short strings would move with their characters.
char* keep_text(const std::string& text) { return mapping_texts.emplace_back(text).data(); }

[[noreturn]] void mapping_file_parse_error(const char* file_name) {
  fatal_error("%s: unable to parse mapping file %s.\n", settings.whoami, file_name);
}

// The cast is needed because isspace is undefined for negative values, which a plain char can hold
// for bytes above 127.
bool is_space(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

// One line of a mapping file: the file name up to the first ":" or
// newline, and the rest of the line (both at most 1,023 characters; a
// longer text goes on as the next field).
struct mapping_line {
  std::string file;
  // Begins with the colon that ended the file name: "a.o:00001000 T main" gives "a.o" and
  // ":00001000 T main".
  std::string rest;
  bool no_symbols = false;
};

// Reads the lines of a mapping file held in memory; a line that cannot be
// read ends the program.
std::vector<mapping_line> parse_mapping(const std::string& text, const char* file_name) {
  std::vector<mapping_line> lines;
  size_t pos = 0;
  // Skips newlines as well, so blank lines between entries and blanks in front of the next one
  // disappear.
  const auto skip_space = [&]() {
    while (pos < text.size() && is_space(text[pos])) ++pos;
  };
  while (pos < text.size()) {
    mapping_line line;
    size_t end = pos;
    while (end < text.size() && end - pos < kMostFieldChars && text[end] != '\n' && text[end] != ':')
      ++end;
    if (end == pos) mapping_file_parse_error(file_name);
    line.file.assign(text, pos, end - pos);
    pos = end;
    // A notice about a file without symbols yields no entry. It must be followed by at least one
    // more character, normally its newline, or the file counts as unreadable.
    if (line.file.rfind("No symbols in ", 0) == 0) {
      if (pos >= text.size()) mapping_file_parse_error(file_name);
      skip_space();
      continue;
    }
    end = pos;
    while (end < text.size() && end - pos < kMostFieldChars && text[end] != '\n') ++end;
    // A line without a colon ends up here: the file name ran up to the newline, so nothing is left
    // for the rest.
    if (end == pos) mapping_file_parse_error(file_name);
    line.rest.assign(text, pos, end - pos);
    pos = end;
    skip_space();
    lines.push_back(std::move(line));
  }
  return lines;
}

unsigned long long total_count(arc_record* const* the_arcs, size_t n) {
  unsigned long long total = 0;
  for (size_t i = 0; i < n; ++i) total += the_arcs[i]->count;
  return total;
}

bool placed(const sym_record* sym) { return (sym->flags & SYM_PLACED) != 0; }
void set_placed(sym_record* sym) { sym->flags |= SYM_PLACED; }
void clear_placed(sym_record* sym) { sym->flags &= ~SYM_PLACED; }
// True for a symbol in a chain of two or more; a symbol on its own has neither neighbour.
bool linked(const sym_record* sym) { return sym->next != nullptr || sym->prev != nullptr; }

// Walks to the front of the chain and counts the steps. It would not end on a ring, which is why
// order_functions_by_arcs refuses to close one.
sym_record* chain_first(sym_record* sym, int* steps) {
  *steps = 0;
  while (sym->prev != nullptr) {
    sym = sym->prev;
    ++*steps;
  }
  return sym;
}

sym_record* chain_last(sym_record* sym, int* steps) {
  *steps = 0;
  while (sym->next != nullptr) {
    sym = sym->next;
    ++*steps;
  }
  return sym;
}

void print_symbol_name(const sym_record* sym) {
  std::printf("%s\n", sym->name != nullptr ? sym->name : "");
}

// Arcs of arc specifications (-k, -q and -Q with "from/to") link the
// ranges of the specification tables, not functions: they are no part of
// a link order, and are taken as placed from the start, so that no name
// is printed twice.
void place_arcs_between_ranges() {
  for (arc_record* arc : arcs)
    if (!in_main_table(arc->parent) || !in_main_table(arc->child)) arc->has_been_placed = 1;
}

// The stable sort keeps arcs of equal count in their former order, so the result does not vary
// between runs on the same data.
void sort_by_count(std::vector<arc_record*>& list) {
  std::stable_sort(list.begin(), list.end(), [](const arc_record* a, const arc_record* b) {
    return cmp_arc_count(a, b) < 0;
  });
}

}  // namespace

// The entries go together with the texts they point at; a pointer obtained from
// find_function_mapping must not be used after this.
void reset_function_mappings() {
  symbol_map.clear();
  mapping_texts.clear();
}

int cmp_arc_count(const arc_record* a, const arc_record* b) {
  if (a->count != b->count) return a->count > b->count ? -1 : 1;
  return 0;
}

int cmp_symbol_arc_uses(const sym_record* a, const sym_record* b) {
  if (a->uses != b->uses) return a->uses > b->uses ? -1 : 1;
  return 0;
}

int cmp_mapping_function_name(const function_map_entry* a, const function_map_entry* b) {
  return std::strcmp(a->function_name, b->function_name);
}

// Takes the name first, so a positive result means that the entry sorts before the name.
int search_mapping_function_name(const char* name, const function_map_entry* entry) {
  return std::strcmp(name, entry->function_name);
}

int cmp_file_name(const function_map_entry* a, const function_map_entry* b) {
  return filename_compare(a->file_name, b->file_name);
}

// Reads the whole file, splits it into lines and replaces the former map. A file that cannot be
// opened or parsed ends the program.
void read_function_mappings(const char* file_name) {
  FILE* f = std::fopen(file_name, "r");
  if (f == nullptr) fatal_error("%s: could not open %s.\n", settings.whoami, file_name);
  std::string text;
  char block[8192];
  size_t n;
  while ((n = std::fread(block, 1, sizeof block, f)) > 0) text.append(block, n);
  std::fclose(f);

  const std::vector<mapping_line> lines = parse_mapping(text, file_name);
  reset_function_mappings();
  symbol_map.reserve(lines.size());
  for (const mapping_line& line : lines) {
    // The function name is what follows the last blank or tab: ":00001000 T main" gives "main".
    const size_t blank = line.rest.find_last_of(" \t");
    const std::string function =
        blank == std::string::npos ? line.rest : line.rest.substr(blank + 1);
    function_map_entry entry{};
    entry.function_name = keep_text(function);
    entry.file_name = keep_text(line.file);
    // Marks the first entry of a run of lines with the same file name. This has to happen in the
    // order of the file, before the sort by function name breaks up the runs.
    entry.is_first = symbol_map.empty() ||
                     filename_compare(symbol_map.back().file_name, entry.file_name) != 0;
    symbol_map.push_back(entry);
  }
  std::stable_sort(symbol_map.begin(), symbol_map.end(),
                   [](const function_map_entry& a, const function_map_entry& b) {
                     return cmp_mapping_function_name(&a, &b) < 0;
                   });
}

const function_map_entry* find_function_mapping(const char* function_name) {
  if (function_name == nullptr || symbol_map.empty()) return nullptr;
  // The map is kept sorted by function name.
  const auto it = std::lower_bound(symbol_map.begin(), symbol_map.end(), function_name,
                                   [](const function_map_entry& e, const char* name) {
                                     return search_mapping_function_name(name, &e) > 0;
                                   });
  if (it == symbol_map.end() || search_mapping_function_name(function_name, &*it) != 0)
    return nullptr;
  // If a function is listed more than once, this is its first line in the mapping file, because
  // the sort was stable.
  return &*it;
}

// Joins symbols into chains in the order of the arcs given, then prints the chains. Arcs that
// cannot be used are appended to unplaced, whose counter goes on from the caller's value, so there
// must be room for n more. With all set, the 99 percent limit is dropped and parents left without
// a chain are printed too.
void order_functions_by_arcs(arc_record** the_arcs, size_t n, bool all, arc_record** unplaced,
                             size_t* unplaced_count) {
  const unsigned long long total = all ? 0 : total_count(the_arcs, n);
  unsigned long long running = 0;
  for (size_t i = 0; i < n; ++i) {
    arc_record* arc = the_arcs[i];
    running += arc->count;
    if (arc->has_been_placed) continue;
    // Counts of 90, 9 and 1 reach 0.90, 0.99 and 1.00 of the total, so the third arc is put aside.
    // If all counts are zero, the quotient is not a number, the comparison is false and no arc is
    // cut. Arcs that touch a symbol already printed are put aside as well.
    if ((!all && static_cast<double>(running) / static_cast<double>(total) > 0.99) ||
        placed(arc->child) || placed(arc->parent)) {
      unplaced[(*unplaced_count)++] = arc;
      continue;
    }
    sym_record* parent = arc->parent;
    sym_record* child = arc->child;
    int prev_steps = 0, next_steps = 0;
    bool child_unattached = false;
    // Two existing chains are not joined: if both symbols are linked, the arc is put aside. If the
    // parent alone is linked, the child is added to an end of its chain.
    if (parent->next != nullptr && parent->prev != nullptr) {
      if (linked(child)) {
        unplaced[(*unplaced_count)++] = arc;
        continue;
      }
      child_unattached = true;
    } else if (linked(parent)) {
      if (linked(child)) {
        unplaced[(*unplaced_count)++] = arc;
        continue;
      }
      child_unattached = true;
    } else {
      // The parent joins the nearer end of the child's chain.
      sym_record* last = chain_last(child, &next_steps);
      sym_record* first = chain_first(child, &prev_steps);
      child = next_steps < prev_steps ? last : first;
    }
    if (child_unattached) {
      sym_record* first = chain_first(parent, &prev_steps);
      sym_record* last = chain_last(parent, &next_steps);
      // The child goes to the end nearer to the parent. In a chain A, B, C with B as the parent
      // both ends are one step away, and the tie goes to C.
      parent = prev_steps < next_steps ? first : last;
    }

    // Joining the two ends of one chain would close a ring.
    int steps = 0;
    // From here on both symbols are ends of their chains, or stand alone; this finds the opposite
    // ends.
    sym_record* parent_end =
        parent->next != nullptr ? chain_last(parent, &steps) : chain_first(parent, &steps);
    sym_record* child_end =
        child->next != nullptr ? chain_last(child, &steps) : chain_first(child, &steps);
    // An arc from a function to itself is caught here too: a lone symbol is both ends of its own
    // chain.
    if (parent_end == child && child_end == parent) {
      unplaced[(*unplaced_count)++] = arc;
      continue;
    }

    // The parent is the first of its chain, so the child goes in front of it.
    if (parent->next != nullptr) {
      if (child->next == nullptr) {
        parent->prev = child;
        child->next = parent;
        arc->has_been_placed = 1;
      }
    } else if (parent->prev != nullptr) {
      if (child->prev == nullptr) {
        parent->next = child;
        child->prev = parent;
        arc->has_been_placed = 1;
      }
    } else {
      // The parent stands alone. It goes behind a child that ends a chain, and in front of a child
      // that begins one or stands alone.
      if (child->prev != nullptr) {
        parent->prev = child;
        child->next = parent;
      } else {
        parent->next = child;
        child->prev = parent;
      }
      arc->has_been_placed = 1;
    }
  }

  // The completed chains, each from its first symbol.
  for (size_t i = 0; i < n; ++i) {
    arc_record* arc = the_arcs[i];
    // Printing a chain marks all its symbols, so further arcs of the same chain do not print it
    // again.
    if (placed(arc->parent) || placed(arc->child)) continue;
    if (!linked(arc->parent)) continue;
    int steps = 0;
    for (sym_record* s = chain_first(arc->parent, &steps); s != nullptr; s = s->next) {
      print_symbol_name(s);
      set_placed(s);
    }
  }
  if (all) {
    for (size_t i = 0; i < n; ++i) {
      arc_record* arc = the_arcs[i];
      if (placed(arc->parent) || placed(arc->child)) continue;
      set_placed(arc->parent);
      print_symbol_name(arc->parent);
    }
  }
}

void print_function_ordering() {
  std::vector<sym_record*> used, unused;
  for (sym_record* sym = symbol_table.base; sym != nullptr && sym < symbol_table.limit; ++sym) {
    // Functions without calls are marked as placed, which keeps their arcs out of the chains;
    // their names are printed at the very end. The others start with clean marks and links, since
    // the chains are built on next and prev.
    if (sym->calls == 0) {
      unused.push_back(sym);
      set_placed(sym);
    } else {
      used.push_back(sym);
      clear_placed(sym);
      sym->next = sym->prev = nullptr;
      sym->uses = 0;
    }
  }

  sort_by_count(arcs);
  const unsigned long long total = total_count(arcs.data(), arcs.size());
  // Clearing comes first, since it would wipe out the marks that the next call sets.
  for (arc_record* arc : arcs) arc->has_been_placed = 0;
  place_arcs_between_ranges();
  unsigned long long running = 0;
  for (arc_record* arc : arcs) {
    running += arc->count;
    // Counts how many of the heaviest arcs, up to 90 percent of the calls, lead to a function.
    // With counts of 60, 25, 10 and 5 the sums are 60, 85 and 95 percent, so the first two arcs
    // raise uses.
    if (static_cast<double>(running) / static_cast<double>(total) > 0.9) break;
    ++arc->child->uses;
  }

  // The most used functions are placed first, each with the arcs that
  // touch it.
  std::vector<sym_record*> by_uses = used;
  std::stable_sort(by_uses.begin(), by_uses.end(), [](const sym_record* a, const sym_record* b) {
    return cmp_symbol_arc_uses(a, b) < 0;
  });
  // One function in 80 is considered: 800 used functions give 10 candidates, fewer than 80 give
  // none.
  const size_t picked_count = used.size() / 80;
  std::vector<sym_record*> picked;
  std::vector<arc_record*> scratch;
  for (size_t i = 0; i < picked_count; ++i) {
    sym_record* sym = by_uses[i];
    if (sym->uses == 5) break;
    for (arc_record* arc = sym->children; arc != nullptr; arc = arc->next_child) {
      arc->has_been_placed = 1;
      if (arc->parent != arc->child) scratch.push_back(arc);
    }
    for (arc_record* arc = sym->parents; arc != nullptr; arc = arc->next_parent) {
      arc->has_been_placed = 1;
      if (arc->parent != arc->child) scratch.push_back(arc);
    }
    set_placed(sym);
    picked.push_back(sym);
  }
  std::vector<arc_record*> high_use;
  for (arc_record* arc : scratch) {
    // An arc between two picked functions was collected from both of them. Clearing the marks
    // makes its second copy fail this test, and makes both functions available to the ordering
    // below again.
    if (placed(arc->child) && placed(arc->parent)) {
      high_use.push_back(arc);
      clear_placed(arc->child);
      clear_placed(arc->parent);
    }
  }
  // Picked functions that still bear the mark are in no arc of high_use, so they are printed here
  // at once.
  for (const sym_record* sym : picked)
    if (placed(sym)) print_symbol_name(sym);

  sort_by_count(high_use);
  // The first two passes append to this list and share its counter; as a pass adds an arc at most
  // once, the sum of both sizes is enough.
  std::vector<arc_record*> unplaced(arcs.size() + high_use.size());
  size_t unplaced_count = 0;
  order_functions_by_arcs(high_use.data(), high_use.size(), true, unplaced.data(),
                          &unplaced_count);
  order_functions_by_arcs(arcs.data(), arcs.size(), false, unplaced.data(), &unplaced_count);
  std::vector<arc_record*> leftover(unplaced_count);
  size_t leftover_count = 0;
  // The arcs put aside get another try, without the 99 percent limit. What this pass cannot use is
  // not looked at again; the loop below prints the used functions that are still missing.
  order_functions_by_arcs(unplaced.data(), unplaced_count, true, leftover.data(),
                          &leftover_count);

  for (const sym_record* sym : used)
    if (!placed(sym)) print_symbol_name(sym);
  for (const sym_record* sym : unused) print_symbol_name(sym);
}

// Works on the marks as it finds them and clears none, so it relies on no function order having
// been made before it in the same run.
void print_file_ordering() {
  place_arcs_between_ranges();
  // Arcs with an end that has no mapping say nothing about files, so they are taken out of the
  // ordering.
  for (arc_record* arc : arcs)
    if ((arc->parent->flags & SYM_MAPPED) == 0 || (arc->child->flags & SYM_MAPPED) == 0)
      arc->has_been_placed = 1;
  std::vector<arc_record*> leftover(arcs.size());
  size_t leftover_count = 0;
  order_functions_by_arcs(arcs.data(), arcs.size(), false, leftover.data(), &leftover_count);

  // Mapped symbols that joined no chain follow in the order of the symbol table.
  for (const sym_record* sym = symbol_table.base; sym != nullptr && sym < symbol_table.limit;
       ++sym)
    if ((sym->flags & SYM_MAPPED) != 0 && !placed(sym)) print_symbol_name(sym);

  // Object files that own no function of the table come last, once each.
  std::vector<const function_map_entry*> by_file;
  for (const function_map_entry& e : symbol_map) by_file.push_back(&e);
  // Sorting by file name puts entries of the same file next to each other, so comparing with the
  // previous entry is enough to drop repetitions.
  std::stable_sort(by_file.begin(), by_file.end(),
                   [](const function_map_entry* a, const function_map_entry* b) {
                     return cmp_file_name(a, b) < 0;
                   });
  const function_map_entry* previous = nullptr;
  for (const function_map_entry* e : by_file) {
    if (previous != nullptr && filename_compare(previous->file_name, e->file_name) == 0) continue;
    previous = e;
    bool owned = false;
    for (const sym_record* sym = symbol_table.base;
         sym != nullptr && sym < symbol_table.limit && !owned; ++sym)
      owned = (sym->flags & SYM_MAPPED) != 0 && filename_compare(sym->name, e->file_name) == 0;
    if (!owned) std::printf("%s\n", e->file_name);
  }
}

}  // namespace tallyrep
