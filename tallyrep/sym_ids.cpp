// Symbol specifications: the texts of options that name functions, lines
// or files (and caller/callee pairs) to include in or exclude from a
// listing, resolved against the main table into tables of address ranges.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "obk/obk.h"
#include "support/alloc.h"
#include "tallyrep/tallyrep.h"

namespace tallyrep {

symtab syms[NUM_TABLES];

namespace {

const char* const kTableNames[NUM_TABLES] = {
    "INCL_GRAPH", "EXCL_GRAPH", "INCL_ARCS", "EXCL_ARCS", "INCL_FLAT", "EXCL_FLAT",
    "INCL_TIME",  "EXCL_TIME",  "INCL_ANNO", "EXCL_ANNO", "INCL_EXEC", "EXCL_EXEC",
};

// A file specification naming no known file points here, so it matches
// no symbol.
source_file non_existent_file{nullptr, "<non-existent-file>", 0, 0, nullptr};

struct match_part {
  int prev_index = 0;                // entry of the run being extended
  sym_record* prev_match = nullptr;  // last main-table record matched
  sym_record* first_sym = nullptr;   // newest table entry of this side
  sym_record sym;                    // the pattern
};

struct sym_spec {
  sym_spec* next = nullptr;
  char* spec = nullptr;
  table_kind which_table = INCL_GRAPH;
  bool has_right = false;
  match_part left;
  match_part right;
};

sym_spec* id_list = nullptr;
symtab right_ids;  // the right-hand sides of arc specifications

bool directly_follows(const sym_record* previous, const sym_record* sym) {
  return previous != nullptr && sym == previous + 1;
}

void sym_table_add_match(match_part* m, sym_record* sym, symtab* table) {
  if (directly_follows(m->prev_match, sym)) {
    table->base[m->prev_index].end_address = sym->end_address;
  } else {
    m->prev_index = table->len;
    sym_record* entry = &table->base[table->len++];
    *entry = *sym;
    entry->next = m->first_sym;
    m->first_sym = entry;
  }
  m->prev_match = sym;
}

void print_pattern(const sym_record* pattern) {
  std::printf("%s:", pattern->file != nullptr ? pattern->file->name : "*");
  if (pattern->name != nullptr)
    std::printf("%s", pattern->name);
  else if (pattern->line != 0)
    std::printf("%d", pattern->line);
  else
    std::printf("*");
}

const char* file_text(const sym_record* s) { return s->file != nullptr ? s->file->name : "*"; }
const char* name_text(const sym_record* s) { return s->name != nullptr ? s->name : "*"; }

bool is_arc_table(int kind) { return kind == INCL_ARCS || kind == EXCL_ARCS; }

// Arc tables are searched entry by entry for a caller's range and an arc
// from that entry, so every entry stays, even where two specifications
// share a caller (-k a/b -k a/c); sorting moves the entries, so each
// entry's arcs are pointed back at it.
void finalize_arc_table(symtab* table) {
  std::stable_sort(table->base, table->base + table->len,
                   [](const sym_record& a, const sym_record& b) {
                     return cmp_symbol_address(&a, &b) < 0;
                   });
  for (int i = 0; i < table->len; ++i)
    for (arc_record* arc = table->base[i].children; arc != nullptr; arc = arc->next_child)
      arc->parent = &table->base[i];
  table->limit = table->base + table->len;
}

// Membership tables are searched by address, which needs ranges that do
// not overlap: ranges that overlap or share a start (a file and a
// function in it, two specifications of one function) are merged into
// one entry covering both, so no address of either is lost.
void finalize_membership_table(symtab* table) {
  std::stable_sort(table->base, table->base + table->len,
                   [](const sym_record& a, const sym_record& b) {
                     return cmp_symbol_address(&a, &b) < 0;
                   });
  int out = 0;
  for (int i = 0; i < table->len; ++i) {
    sym_record* entry = &table->base[i];
    if (out > 0 && entry->address <= table->base[out - 1].end_address) {
      sym_record* kept = &table->base[out - 1];
      kept->end_address = std::max(kept->end_address, entry->end_address);
      continue;
    }
    if (out != i) table->base[out] = *entry;
    ++out;
  }
  table->len = out;
  table->limit = table->base + out;
  if (debugging(DEBUG_AOUT | DEBUG_IDSYM))
    for (int i = 0; i < out; ++i)
      std::printf("[symtab_finalize] 0x%lx-0x%lx\t%s\n",
                  static_cast<unsigned long>(table->base[i].address),
                  static_cast<unsigned long>(table->base[i].end_address),
                  name_text(&table->base[i]));
}

}  // namespace

void sym_id_add(const char* spec, table_kind which) {
  auto* id = new sym_spec;
  id->spec = strdup_or_exit(spec);
  id->which_table = which;
  id->next = id_list;
  id_list = id;
}

void parse_sym_spec(char* spec, sym_record* pattern) {
  sym_record_init(pattern);
  char* colon = std::strrchr(spec, ':');
  if (colon != nullptr) {
    *colon = '\0';
    if (colon > spec) {
      pattern->file = source_file_lookup_name(spec);
      if (pattern->file == nullptr) pattern->file = &non_existent_file;
    }
    const char* rest = colon + 1;
    if (*rest != '\0') {
      if (std::isdigit(static_cast<unsigned char>(*rest)))
        pattern->line = static_cast<int>(std::strtol(rest, nullptr, 10));
      else
        pattern->name = rest;
    }
  } else if (*spec != '\0') {
    if (std::strchr(spec, '.') != nullptr) {
      pattern->file = source_file_lookup_name(spec);
      if (pattern->file == nullptr) pattern->file = &non_existent_file;
    } else if (std::isdigit(static_cast<unsigned char>(*spec))) {
      pattern->line = static_cast<int>(std::strtol(spec, nullptr, 10));
    } else {
      pattern->name = spec;
    }
  }
}

bool sym_spec_matches(const sym_record* pattern, const sym_record* sym) {
  if (pattern->file != nullptr && pattern->file != sym->file) return false;
  if (pattern->line != 0 && pattern->line != sym->line) return false;
  if (pattern->name != nullptr) {
    const char* name = sym->name;
    if (name == nullptr) return false;
    const char leading =
        core.handle != nullptr ? static_cast<char>(core.handle->target->symbol_leading_char) : 0;
    if (leading != '\0' && name[0] == leading) ++name;
    return std::strcmp(pattern->name, name) == 0;
  }
  return true;
}

void sym_id_parse() {
  for (sym_spec* id = id_list; id != nullptr; id = id->next) {
    if (debugging(DEBUG_IDSYM)) std::printf("[parse_id] %s -> ", id->spec);
    char* slash = std::strchr(id->spec, '/');
    if (slash != nullptr) {
      parse_sym_spec(slash + 1, &id->right.sym);
      *slash = '\0';
      id->has_right = true;
    }
    parse_sym_spec(id->spec, &id->left.sym);
    if (debugging(DEBUG_IDSYM)) {
      print_pattern(&id->left.sym);
      if (id->has_right) {
        std::printf("/");
        print_pattern(&id->right.sym);
      }
      std::printf("\n");
    }
  }

  // Counting pass: one entry per run of consecutive matching records.
  for (int i = 0; i < symbol_table.len; ++i) {
    sym_record* sym = &symbol_table.base[i];
    for (sym_spec* id = id_list; id != nullptr; id = id->next) {
      if (sym_spec_matches(&id->left.sym, sym)) {
        if (!directly_follows(id->left.prev_match, sym)) ++syms[id->which_table].len;
        id->left.prev_match = sym;
      }
      if (id->has_right && sym_spec_matches(&id->right.sym, sym)) {
        if (!directly_follows(id->right.prev_match, sym)) ++right_ids.len;
        id->right.prev_match = sym;
      }
    }
  }

  for (symtab& table : syms) {
    if (table.len == 0) continue;
    table.base = static_cast<sym_record*>(calloc_or_exit(table.len, sizeof(sym_record)));
    table.limit = table.base + table.len;
    table.len = 0;
  }
  if (right_ids.len != 0) {
    right_ids.base = static_cast<sym_record*>(calloc_or_exit(right_ids.len, sizeof(sym_record)));
    right_ids.limit = right_ids.base + right_ids.len;
    right_ids.len = 0;
  }
  for (sym_spec* id = id_list; id != nullptr; id = id->next) {
    id->left.prev_match = nullptr;
    id->right.prev_match = nullptr;
  }

  // Filling pass, in the same order.
  for (int i = 0; i < symbol_table.len; ++i) {
    sym_record* sym = &symbol_table.base[i];
    for (sym_spec* id = id_list; id != nullptr; id = id->next) {
      if (sym_spec_matches(&id->left.sym, sym))
        sym_table_add_match(&id->left, sym, &syms[id->which_table]);
      if (id->has_right && sym_spec_matches(&id->right.sym, sym))
        sym_table_add_match(&id->right, sym, &right_ids);
    }
  }

  // Arc specifications become arcs from every left entry to every right one.
  for (sym_spec* id = id_list; id != nullptr; id = id->next) {
    if (!id->has_right) continue;
    for (sym_record* left = id->left.first_sym; left != nullptr; left = left->next) {
      for (sym_record* right = id->right.first_sym; right != nullptr; right = right->next) {
        if (debugging(DEBUG_IDSYM))
          std::printf("[sym_id_parse]: arc %s:%s(%lx-%lx) -> %s:%s(%lx-%lx) to %s\n",
                      file_text(left), name_text(left), static_cast<unsigned long>(left->address),
                      static_cast<unsigned long>(left->end_address), file_text(right),
                      name_text(right), static_cast<unsigned long>(right->address),
                      static_cast<unsigned long>(right->end_address),
                      kTableNames[id->which_table]);
        arc_add(left, right, 0);
      }
    }
  }

  for (int kind = 0; kind < NUM_TABLES; ++kind) {
    if (debugging(DEBUG_IDSYM)) std::printf("[sym_id_parse] syms[%s]:\n", kTableNames[kind]);
    if (syms[kind].len == 0) continue;
    if (is_arc_table(kind))
      finalize_arc_table(&syms[kind]);
    else
      finalize_membership_table(&syms[kind]);
  }
}

bool sym_id_arc_listed(const symtab* table, sym_record* parent, sym_record* child) {
  for (sym_record* entry = table->base; entry != nullptr && entry < table->limit; ++entry)
    if (entry->address <= parent->address && parent->address <= entry->end_address &&
        arc_lookup(entry, child) != nullptr)
      return true;
  return false;
}

bool sym_in_listing(table_kind incl, table_kind excl, uint32_t address) {
  if (sym_lookup(&syms[incl], address) != nullptr) return true;
  return syms[incl].len == 0 && sym_lookup(&syms[excl], address) == nullptr;
}

void reset_spec_state() {
  for (sym_spec* id = id_list; id != nullptr;) {
    sym_spec* next = id->next;
    std::free(id->spec);
    delete id;
    id = next;
  }
  id_list = nullptr;
  std::free(right_ids.base);
  right_ids = symtab{};
  for (symtab& table : syms) {
    std::free(table.base);
    table = symtab{};
  }
}

}  // namespace tallyrep
