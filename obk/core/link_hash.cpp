// The generic link hash table: one entry per global name, whose kind moves
// between undefined, defined, common, indirect and warning as the link's
// inputs are added, with the list of undefined entries, lookups that honour
// symbol wrapping, and the generic adding of an object's symbols (one at a
// time through the action table) and of an archive's (by its symbol map).
#include <cstdlib>
#include <cstring>
#include <memory>

#include "obk/obk_link.h"
#include "obk/obk_symbols.h"

// ---------------------------------------------------------------------------
// Table and entries

obk_hash_entry* _obk_link_table_new_entry(obk_hash_entry* entry, obk_hash_table* table,
                                          const char* string) {
  // A derived creator passes in a block it has already allocated at its own larger size, so memory
  // is taken here only when the caller has none.
  if (entry == nullptr) {
    entry = static_cast<obk_hash_entry*>(obk_hash_allocate(table, sizeof(obk_link_hash_entry)));
    if (entry == nullptr) return nullptr;
  }
  // obk_hash_new_entry sets up the embedded hash entry first. The link fields are reached by
  // casting that same pointer, so the hash entry must stay at the start of obk_link_hash_entry.
  entry = obk_hash_new_entry(entry, table, string);
  if (entry != nullptr) {
    auto* h = reinterpret_cast<obk_link_hash_entry*>(entry);
    h->type = obk_link_hash_new;
    h->ref_regular = 0;
    h->ref_dynamic = 0;
    h->linker_def = 0;
    h->provisional = 0;
    h->next = nullptr;
    std::memset(&h->u, 0, sizeof h->u);
  }
  return entry;
}

// Allocates the larger plain entry and hands it down to _obk_link_table_new_entry, which then
// skips its own allocation and fills only the fields the two kinds share.
obk_hash_entry* _obk_plain_link_table_new_entry(obk_hash_entry* entry, obk_hash_table* table,
                                                const char* string) {
  if (entry == nullptr) {
    entry = static_cast<obk_hash_entry*>(
        obk_hash_allocate(table, sizeof(obk_plain_link_hash_entry)));
    if (entry == nullptr) return nullptr;
  }
  entry = _obk_link_table_new_entry(entry, table, string);
  if (entry != nullptr) {
    auto* g = reinterpret_cast<obk_plain_link_hash_entry*>(entry);
    g->written = false;
    g->sym = nullptr;
  }
  return entry;
}

// Sets up a table that the caller allocated and attaches it to output, which must not have one
// yet. The entry size must be the one newfunc allocates. On failure output is left untouched and
// the caller still owns the table.
bool _obk_link_table_init(obk_link_hash_table* table, obk_handle* output,
                          obk_link_entry_newfunc newfunc, uint32_t entsize) {
  OBK_ASSERT(output->link.hash == nullptr && !output->is_linker_output);
  table->undefs = nullptr;
  table->undefs_tail = nullptr;
  table->type = OBK_GENERIC_LINK_TABLE;
  if (!obk_hash_table_init(&table->table, newfunc, entsize)) return false;
  table->hash_table_free = _obk_link_table_free;
  // Attaching comes last, so an output marked as linker output has a table that is ready for use
  // and has its free routine set.
  output->link.hash = table;
  output->is_linker_output = 1;
  return true;
}

obk_link_hash_table* _obk_plain_link_table_create(obk_handle* output) {
  auto* table = static_cast<obk_link_hash_table*>(obk_checked_malloc(sizeof(obk_link_hash_table)));
  if (table == nullptr) return nullptr;
  if (!_obk_link_table_init(table, output, _obk_plain_link_table_new_entry,
                            sizeof(obk_plain_link_hash_entry))) {
    // The failed init attached nothing to output, so this block has no other owner and must be
    // freed here.
    std::free(table);
    return nullptr;
  }
  return table;
}

// Releases the entries and then the table block itself with std::free, so the table must have come
// from a matching heap allocation. Entry pointers kept elsewhere are dead after this. Clearing
// both output fields restores the state that _obk_link_table_init asserts.
void _obk_link_table_free(obk_handle* output) {
  OBK_ASSERT(output->is_linker_output && output->link.hash != nullptr);
  obk_link_hash_table* table = output->link.hash;
  if (table != nullptr) {
    obk_hash_table_free(&table->table);
    std::free(table);
  }
  output->link.hash = nullptr;
  output->is_linker_output = 0;
}

// ---------------------------------------------------------------------------
// Lookups

obk_link_hash_entry* obk_link_hash_lookup(obk_link_hash_table* table, const char* name,
                                          bool create, bool copy, bool follow) {
  // A null table or name counts as not found. Callers that pass create as true therefore see null
  // both here and when an entry cannot be made.
  if (table == nullptr || name == nullptr) return nullptr;
  auto* h = reinterpret_cast<obk_link_hash_entry*>(
      obk_hash_lookup(&table->table, name, create, copy));
  if (h != nullptr && follow) {
    // This walk has no step limit and ends only because chains end. The IND action keeps that true
    // by refusing, through stands_for, any link that would close a loop.
    while (h->type == obk_link_hash_indirect || h->type == obk_link_hash_warning)
      h = h->u.i.link;
  }
  return h;
}

namespace {

// "prefix" + "text" + "rest" in a library heap block (null on failure).
char* joined_name(char first, const char* middle, const char* rest) {
  // A first of 0 means no prefix character, so nothing is written for it and the result starts
  // with middle.
  size_t a = first != 0 ? 1 : 0, b = std::strlen(middle), c = std::strlen(rest);
  // The limit keeps the total, terminator included, within what the cast to uint32_t below can
  // carry without truncation.
  if (a + b + c + 1 > 0x7fffffffu) {
    obk_set_error(OBK_ERR_MEMORY);
    return nullptr;
  }
  auto* s = static_cast<char*>(obk_checked_malloc(static_cast<uint32_t>(a + b + c + 1)));
  if (s == nullptr) return nullptr;
  if (a) s[0] = first;
  std::memcpy(s + a, middle, b);
  std::memcpy(s + a + b, rest, c + 1);
  return s;
}

}  // namespace

// Applies symbol wrapping to a reference. With foo in wrap_hash, "foo" is looked up as
// "__wrap_foo" and "__real_foo" as "foo". A leading character is set aside and put back in front:
// if it is '_', "_foo" becomes "___wrap_foo". Names that match neither case go to the plain lookup
// unchanged.
obk_link_hash_entry* obk_link_hash_lookup_wrapping(obk_handle* handle, obk_link_info* info,
                                                   const char* name, bool create, bool copy,
                                                   bool follow) {
  if (info->wrap_hash != nullptr) {
    const char* l = name;
    char prefix = 0;
    // The test for an empty name comes first because a target's leading character may be 0.
    // Without it, an empty name could match and the pointer would step past the terminator.
    if (*l != 0 && (static_cast<unsigned char>(*l) == handle->target->symbol_leading_char ||
                    *l == info->wrap_char)) {
      prefix = *l;
      ++l;
    }
    static const char wrap[] = "__wrap_";
    static const char real[] = "__real_";
    if (obk_hash_lookup(info->wrap_hash, l, false, false) != nullptr) {
      // A reference to a wrapped symbol goes to its wrapper.
      std::unique_ptr<char, decltype(&std::free)> n(joined_name(prefix, wrap, l), &std::free);
      if (!n) return nullptr;
      // The joined name is freed on return, so copy is forced to true whatever the caller asked
      // for. Otherwise a created entry would point at freed memory.
      return obk_link_hash_lookup(info->hash, n.get(), create, true, follow);
    }
    if (std::strncmp(l, real, sizeof real - 1) == 0 &&
        obk_hash_lookup(info->wrap_hash, l + sizeof real - 1, false, false) != nullptr) {
      // A reference to the real name goes to the wrapped symbol itself.
      std::unique_ptr<char, decltype(&std::free)> n(
          joined_name(prefix, "", l + sizeof real - 1), &std::free);
      if (!n) return nullptr;
      return obk_link_hash_lookup(info->hash, n.get(), create, true, follow);
    }
  }
  return obk_link_hash_lookup(info->hash, name, create, copy, follow);
}

// Goes the opposite way to obk_link_hash_lookup_wrapping: from the entry for "__wrap_foo" to the
// entry for "foo", if foo is being wrapped. Other entries come back as they are, as does h when
// the name cannot be built. Nothing is created, so the result is null when the wrapped name has no
// entry.
obk_link_hash_entry* _obk_link_unwrap_lookup(obk_link_info* info, obk_handle* handle,
                                             obk_link_hash_entry* h) {
  const char* l = h->root.string;
  char prefix = 0;
  if (*l != 0 && (static_cast<unsigned char>(*l) == handle->target->symbol_leading_char ||
                  *l == info->wrap_char)) {
    prefix = *l;
    ++l;
  }
  static const char wrap[] = "__wrap_";
  if (std::strncmp(l, wrap, sizeof wrap - 1) != 0) return h;
  l += sizeof wrap - 1;
  if (info->wrap_hash == nullptr || obk_hash_lookup(info->wrap_hash, l, false, false) == nullptr)
    return h;
  std::unique_ptr<char, decltype(&std::free)> n(joined_name(prefix, "", l), &std::free);
  if (!n) return h;
  return obk_link_hash_lookup(info->hash, n.get(), false, false, false);
}

namespace {
// Carries the caller's function and data through the generic hash walk. ahead is null for a plain
// traversal, which is fine because visit_entry does not read it.
struct walk_closure {
  bool (*func)(obk_link_hash_entry*, void*);
  obk_link_walk_ahead ahead;
  void* info;
};

bool visit_entry(obk_hash_entry* e, void* data) {
  auto* cl = static_cast<walk_closure*>(data);
  auto* h = reinterpret_cast<obk_link_hash_entry*>(e);
  // A warning entry has taken its target's place in the hash table, so the target is reached only
  // through this link. The callback gets the real symbol instead of the warning wrapper.
  if (h->type == obk_link_hash_warning) h = h->u.i.link;
  return cl->func(h, cl->info);
}
}  // namespace

void obk_link_hash_traverse(obk_link_hash_table* table,
                            bool (*func)(obk_link_hash_entry*, void*), void* info) {
  walk_closure c{func, nullptr, info};
  obk_hash_traverse(&table->table, visit_entry, &c);
}

// Like obk_link_hash_traverse, but also calls ahead on entries the walk has yet to reach, with a
// stage number. Warning entries are left out of that early call.
void _obk_link_hash_traverse_ahead(obk_link_hash_table* table,
                                   bool (*func)(obk_link_hash_entry*, void*), void* info,
                                   obk_link_walk_ahead ahead) {
  walk_closure c{func, ahead, info};
  _obk_hash_traverse_ahead(
      &table->table, visit_entry, &c,
      [](const obk_hash_entry* e, unsigned stage, void* data) {
        auto* cl = static_cast<walk_closure*>(data);
        const auto* h = reinterpret_cast<const obk_link_hash_entry*>(e);
        // A warning's target is read only once the walk gets there.
        if (h->type != obk_link_hash_warning) cl->ahead(h, stage, cl->info);
      });
}

// ---------------------------------------------------------------------------
// The undefined list

void _obk_link_add_undef(obk_link_hash_table* table, obk_link_hash_entry* h) {
  // An entry may be appended only while it is unlinked. New entries go at the tail, and
  // _obk_link_add_archive_symbols relies on this: a changed tail tells it that a member brought in
  // new names to resolve.
  OBK_ASSERT(h->next == nullptr);
  if (table->undefs_tail != nullptr) table->undefs_tail->next = h;
  if (table->undefs == nullptr) table->undefs = h;
  table->undefs_tail = h;
}

// Drops entries that are new or weak undefined and keeps the rest, defined ones included, in
// order. Walking by the address of the link lets the head be removed in the same way as a middle
// entry.
void _obk_link_undefs_prune(obk_link_hash_table* table) {
  obk_link_hash_entry** pun = &table->undefs;
  // The old tail may be one of the entries dropped, so the tail is rebuilt as the last entry kept,
  // or null if none is.
  table->undefs_tail = nullptr;
  while (*pun != nullptr) {
    obk_link_hash_entry* h = *pun;
    if (h->type == obk_link_hash_new || h->type == obk_link_hash_undefweak) {
      *pun = h->next;
      h->next = nullptr;
    } else {
      table->undefs_tail = h;
      pun = &h->next;
    }
  }
}

namespace {

// On the undefined list: linked onward, or its last entry.
bool on_undef_list(const obk_link_hash_table* table, const obk_link_hash_entry* h) {
  // An entry that REF or REFC linked to itself also answers true although the list does not
  // contain it. That is how a reference to a defined symbol is remembered for CWARN.
  return h->next != nullptr || table->undefs_tail == h;
}

}  // namespace

// ---------------------------------------------------------------------------
// Adding symbols

bool _obk_read_symbols_once(obk_handle* h) {
  // Symbols already read are reused, so the archive check and the later adding of the same member
  // share one array and the udata set on its symbols.
  if (h->outsymbols != nullptr) return true;
  int32_t bound = obk_symtab_bound(h);
  if (bound < 0) return false;
  auto** symbols = static_cast<obk_symbol**>(obk_pool_alloc(h, static_cast<uint32_t>(bound)));
  // A bound of 0 may give a null block without being an error; the count is then 0.
  if (symbols == nullptr && bound != 0) return false;
  int32_t count = symbols != nullptr ? obk_read_symbols(h, symbols) : 0;
  if (count < 0) return false;
  // The array and its count are stored only after a successful read, so a failed one leaves
  // outsymbols null and the handle is not taken as read.
  h->outsymbols = symbols;
  h->symcount = static_cast<uint32_t>(count);
  return true;
}

namespace {

bool is_common_section(const obk_section* s) {
  return s != nullptr && (s->flags & OBK_SEC_COMMON) != 0;
}

// Keeps in the entry the symbol that best stands for the name in the output, provided the output
// has the same target as h. The first symbol is taken, a definition replaces what is there, a
// common replaces only an undefined one, and an undefined one replaces nothing. So undefined,
// common, defined in that order ends with the defined symbol.
void record_output_symbol(obk_link_info* info, obk_handle* h, obk_symbol* p,
                          obk_link_hash_entry* entry) {
  if (info->output_bfd == nullptr || info->output_bfd->target != h->target) return;
  auto* g = reinterpret_cast<obk_plain_link_hash_entry*>(entry);
  if (g->sym == nullptr ||
      (!obk_is_und_section(p->section) &&
       (!is_common_section(p->section) || obk_is_und_section(g->sym->section)))) {
    g->sym = p;
    if (is_common_section(p->section)) p->flags |= OBK_SYM_OLD_COMMON;
  }
}

// Feeds an object's symbols to _obk_generic_link_add_one_symbol and leaves in each added symbol's
// udata the hash entry it belongs to. An indirect or warning symbol uses up two places in the
// array.
bool add_object_symbols(obk_handle* h, obk_link_info* info) {
  if (!_obk_read_symbols_once(h)) return false;
  obk_symbol** symbols = h->outsymbols;
  uint32_t count = h->symcount;
  for (uint32_t i = 0; i < count; ++i) {
    obk_symbol* p = symbols[i];
    const uint32_t wanted = OBK_SYM_INDIRECT | OBK_SYM_WARNING | OBK_SYM_GLOBAL |
                            OBK_SYM_CONSTRUCTOR | OBK_SYM_WEAK;
    // Plain local symbols take no part in global resolution. Undefined, common and indirect
    // symbols are recognised by their section, even when no flag marks them.
    if ((p->flags & wanted) == 0 && !obk_is_und_section(p->section) &&
        !is_common_section(p->section) && !obk_is_ind_section(p->section))
      continue;
    const char* name = p->name;
    const char* string = name;
    if (((p->flags & OBK_SYM_INDIRECT) != 0 || obk_is_ind_section(p->section)) &&
        i + 1 < count) {
      // The symbol itself is the alias and the next one names its target. Advancing i here keeps
      // the target from being added again as a symbol of its own.
      string = symbols[++i]->name;
    } else if ((p->flags & OBK_SYM_WARNING) != 0 && i + 1 < count) {
      // The first symbol carries the text, the next one the name warned of.
      name = symbols[++i]->name;
    }
    obk_link_hash_entry* entry = nullptr;
    if (!_obk_generic_link_add_one_symbol(info, h, name, p->flags, p->section, p->value, string,
                                          false, false, &entry))
      return false;
    // The SET action calls add_to_set without changing the entry's kind. An entry that is still
    // new therefore stands for no real symbol, and the constructor symbol is left without one.
    if ((p->flags & OBK_SYM_CONSTRUCTOR) != 0 &&
        (entry == nullptr || entry->type == obk_link_hash_new)) {
      p->udata.p = nullptr;
      continue;
    }
    record_output_symbol(info, h, p, entry);
    p->udata.p = entry;
  }
  return true;
}

}  // namespace

// Entry point for both kinds of input: an object adds all its global symbols, while an archive
// adds only the members that _obk_plain_archive_member_check finds a need for.
bool _obk_plain_link_add_symbols(obk_handle* h, obk_link_info* info) {
  switch (h->format) {
    case obk_object:
      return add_object_symbols(h, info);
    case obk_archive:
      return _obk_link_add_archive_symbols(h, info, _obk_plain_archive_member_check);
    default:
      obk_set_error(OBK_ERR_WRONG_FORMAT);
      return false;
  }
}

// ---------------------------------------------------------------------------
// Adding one symbol: the action table

namespace {

// These values index the rows of link_action_table, so the two orders must change together. The
// columns depend in the same way on the numeric order of the entry kinds.
enum link_row { UNDEF_ROW, UNDEFW_ROW, DEF_ROW, DEFW_ROW, COMMON_ROW, INDR_ROW, WARN_ROW,
                SET_ROW };

enum link_action {
  FAIL,   // an impossible combination
  UND,    // becomes undefined
  WEAK,   // becomes weak undefined
  DEF,    // becomes defined
  DEFW,   // becomes weak defined
  COM,    // becomes common
  REF,    // marks it referenced
  CREF,   // a common meets a definition: report
  CDEF,   // a definition meets a common: report, then define
  NOACT,  // nothing
  BIG,    // a common meets a common: report, keep the larger
  MDEF,   // multiple definition
  MIND,   // multiple indirect: mdef unless it names the same target
  CIND,   // an indirect meets a common: report, then indirect
  IND,    // becomes indirect
  CWARN,  // warns at once, or becomes a warning entry (MWARN)
  MWARN,  // becomes a warning entry
  CYCLE,  // goes on with the entry it stands for
  REFC,   // REF, then CYCLE
  WARNC,  // issues the pending warning, then CYCLE
  SET,    // adds to a set
};

// Rows by the symbol, columns by the entry's kind: new, undefined, weak
// undefined, defined, weak defined, common, indirect, warning.
constexpr link_action link_action_table[8][8] = {
    /* UNDEF_ROW  */ {UND, NOACT, UND, REF, REF, NOACT, REFC, WARNC},
    /* UNDEFW_ROW */ {WEAK, NOACT, NOACT, REF, REF, NOACT, REFC, WARNC},
    /* DEF_ROW    */ {DEF, DEF, DEF, MDEF, DEF, CDEF, MDEF, CYCLE},
    /* DEFW_ROW   */ {DEFW, DEFW, DEFW, NOACT, NOACT, NOACT, NOACT, CYCLE},
    /* COMMON_ROW */ {COM, COM, COM, CREF, COM, BIG, REFC, WARNC},
    /* INDR_ROW   */ {IND, IND, IND, MDEF, IND, CIND, MIND, CYCLE},
    /* WARN_ROW   */ {MWARN, CWARN, CWARN, CWARN, CWARN, CWARN, CWARN, NOACT},
    /* SET_ROW    */ {SET, SET, SET, SET, SET, SET, CYCLE, CYCLE},
};

// Whether target is entry, or stands (through indirect and warning
// entries) for it: making entry indirect to it would close a loop, which
// every later lookup that follows links would walk for ever.
bool stands_for(const obk_link_hash_table* table, obk_link_hash_entry* target,
                const obk_link_hash_entry* entry) {
  // The step limit makes the walk end even on a chain that already loops. Running out of steps
  // falls through to true, so the new link is refused.
  uint64_t steps = uint64_t{table->table.count} + 1;
  for (obk_link_hash_entry* t = target; steps-- != 0; t = t->u.i.link) {
    if (t == entry) return true;
    if (t->type != obk_link_hash_indirect && t->type != obk_link_hash_warning) return false;
  }
  return true;
}

// The common section a common symbol of handle h in section s lives in.
obk_section* common_section_for(obk_handle* h, obk_section* s) {
  // A symbol in the general common section moves to a "COMMON" section of h, and one in another
  // handle's section to a section of that name in h. A section h already owns is returned as it
  // is, without touching its flags. The result is null if the section cannot be made.
  obk_section* c;
  if (obk_is_com_section(s))
    c = obk_section_get_or_create(h, "COMMON");
  else if (s->owner != h)
    c = obk_section_get_or_create(h, s->name);
  else
    return s;
  if (c != nullptr) c->flags |= OBK_SEC_ALLOC;
  return c;
}

// Derives the alignment from the size and caps it at 2^4, or 16 bytes. A size of 8 gives power 3,
// while 64 would give 6 and is cut to 4.
unsigned common_alignment_power(uint32_t size) {
  unsigned power = obk_log2(size);
  return power > 4 ? 4 : power;
}

// The handle that defined or referenced h, for a warning.
obk_handle* handle_of_entry(obk_link_hash_entry* h) {
  while (h->type == obk_link_hash_warning) h = h->u.i.link;
  // Warning entries have been stepped through by now. A new or indirect entry has no handle to
  // report and gives null.
  switch (h->type) {
    case obk_link_hash_undefined:
    case obk_link_hash_undefweak:
      return h->u.undef.abfd;
    case obk_link_hash_defined:
    case obk_link_hash_defweak:
      return h->u.def.section->owner;
    case obk_link_hash_common:
      return h->u.c.p->section->owner;
    default:
      return nullptr;
  }
}

// Calls the constructor callback for names of the form
// _GLOBAL_$I$name (constructors) and _GLOBAL_$D$name (destructors), with
// any run of leading underscores and any character in place of '$'.
void maybe_constructor(obk_link_info* info, obk_handle* h, const char* name,
                       obk_section* section, uint32_t value, obk_link_hash_entry* entry,
                       unsigned old_type) {
  if (*name != '_') return;
  const char* s = name + 1;
  while (*s == '_') ++s;
  static const char global[] = "GLOBAL_";
  if (std::strncmp(s, global, sizeof global - 1) != 0) return;
  s += sizeof global - 1;
  // For "_GLOBAL_$I$init", s is at the first '$', s[1] is 'I' and s[2] repeats the '$'. The tests
  // run left to right and stop at the first failure, so a short name is not read past its
  // terminator.
  if (s[0] != '\0' && (s[1] == 'I' || s[1] == 'D') && s[2] == s[0]) {
    // The name's earlier weak definition, now replaced, was no constructor
    // seen by this step: the combination is not expected.
    if (old_type == obk_link_hash_defweak)
      _obk_abort_internal(__FILE__, __LINE__, "_obk_generic_link_add_one_symbol");
    info->callbacks->constructor(info, s[1] == 'I', entry->root.string, h, section, value);
  }
}

}  // namespace

// Classes the incoming symbol as a table row, finds or creates its entry, reports it if asked,
// then runs actions until one does not ask for another round. string is the target name for an
// indirect symbol and the text for a warning. A non-null *hashp supplies the entry and skips the
// lookup; on success it receives the entry now holding the name.
bool _obk_generic_link_add_one_symbol(obk_link_info* info, obk_handle* h, const char* name,
                                      uint32_t flags, obk_section* section, uint32_t value,
                                      const char* string, bool copy, bool collect,
                                      obk_link_hash_entry** hashp) {
  obk_link_hash_entry* inh = nullptr;
  link_row row;
  if (section == nullptr) {
    _obk_assert_report(__FILE__, __LINE__);
    section = obk_und_section();
  }
  // The order of these tests decides mixed cases. Indirect, warning and constructor marks win over
  // an undefined section, and weak is tested before common, so a weak symbol in a common section
  // is handled as a weak definition.
  if (obk_is_ind_section(section) || (flags & OBK_SYM_INDIRECT) != 0) {
    row = INDR_ROW;
    // The target's entry is created now if it is missing. Links are not followed, so the alias
    // refers to the name as given even when that name is itself indirect.
    inh = obk_link_hash_lookup_wrapping(h, info, string, true, copy, false);
    if (inh == nullptr) return false;
  } else if (flags & OBK_SYM_WARNING) {
    row = WARN_ROW;
  } else if (flags & OBK_SYM_CONSTRUCTOR) {
    row = SET_ROW;
  } else if (obk_is_und_section(section)) {
    row = (flags & OBK_SYM_WEAK) != 0 ? UNDEFW_ROW : UNDEF_ROW;
  } else if (flags & OBK_SYM_WEAK) {
    row = DEFW_ROW;
  } else if (is_common_section(section)) {
    row = COMMON_ROW;
    // Checking name[0] first makes name + 1 valid; the second comparison allows for one extra
    // leading underscore. The message does not stop the symbol from being added as a common.
    if (info->output_kind != OBK_LINK_RELOCATABLE && name[0] == '_' &&
        (std::strcmp(name, "__vesk_lto_slim") == 0 ||
         std::strcmp(name + 1, "__vesk_lto_slim") == 0))
      _obk_error_report("%pB: plugin needed to handle lto object", h);
  } else {
    row = DEF_ROW;
  }

  obk_link_hash_entry* entry;
  if (hashp != nullptr && *hashp != nullptr) {
    entry = *hashp;
  } else {
    // Only references are redirected by wrapping. A definition of foo must stay under foo, or
    // "__real_foo" would have nothing to reach.
    if (row == UNDEF_ROW || row == UNDEFW_ROW)
      entry = obk_link_hash_lookup_wrapping(h, info, name, true, copy, false);
    else
      entry = obk_link_hash_lookup(info->hash, name, true, copy, false);
    if (entry == nullptr) {
      if (hashp != nullptr) *hashp = nullptr;
      return false;
    }
  }

  // The callback runs before any change, so it sees the entry's previous kind, and a false return
  // stops the symbol from being applied. inh is null except for indirect symbols.
  if (info->notice_all ||
      (info->notice_hash != nullptr &&
       obk_hash_lookup(info->notice_hash, name, false, false) != nullptr)) {
    if (!info->callbacks->notice(info, entry, inh, h, section, value, flags)) return false;
  }
  if (hashp != nullptr) *hashp = entry;

  obk_link_hash_table* table = info->hash;
  bool cycle;
  do {
    unsigned prev = entry->type;
    // A provisional entry is treated as undefined whatever its kind, so a real definition selects
    // DEF and replaces it instead of being reported as a duplicate.
    if (entry->provisional) prev = obk_link_hash_undefined;
    link_action action = link_action_table[row][prev];
    cycle = false;
    switch (action) {
      case FAIL:
        _obk_abort_internal(__FILE__, __LINE__, "_obk_generic_link_add_one_symbol");

      case NOACT:
        break;

      case UND:
        entry->type = obk_link_hash_undefined;
        entry->u.undef.abfd = h;
        _obk_link_add_undef(table, entry);
        break;

      case WEAK:
        // A weak reference is not put on the undefined list, and this kind does not pull in an
        // archive member either. A later strong reference selects UND, which does both.
        entry->type = obk_link_hash_undefweak;
        entry->u.undef.abfd = h;
        break;

      case CDEF:
        OBK_ASSERT(entry->type == obk_link_hash_common);
        // The report comes before the entry is overwritten, so the callback can still see the
        // common symbol's size and section.
        info->callbacks->multiple_common(info, entry, h, obk_link_hash_defined, 0);
        [[fallthrough]];
      case DEF:
      case DEFW: {
        // The kind must be saved before the next line replaces it, because maybe_constructor
        // checks what the entry used to be.
        const unsigned old_type = entry->type;
        entry->type = action == DEFW ? obk_link_hash_defweak : obk_link_hash_defined;
        entry->u.def.section = section;
        entry->u.def.value = value;
        entry->linker_def = 0;
        entry->provisional = 0;
        if (collect) maybe_constructor(info, h, name, section, value, entry, old_type);
        break;
      }

      case COM: {
        // An undefined entry is already on the list and must not be appended twice; a new one is
        // added here so that later passes see the common.
        if (entry->type == obk_link_hash_new) _obk_link_add_undef(table, entry);
        entry->type = obk_link_hash_common;
        entry->u.c.p = static_cast<obk_link_common_record*>(
            obk_hash_allocate(&table->table, sizeof(obk_link_common_record)));
        if (entry->u.c.p == nullptr) return false;
        // The value of a common symbol is its size, not an address.
        entry->u.c.size = value;
        entry->u.c.p->alignment_power = common_alignment_power(value);
        entry->u.c.p->section = common_section_for(h, section);
        entry->linker_def = 0;
        entry->provisional = 0;
        break;
      }

      case REF:
        // A reference to a symbol that is off the list is marked by linking the entry to itself.
        // The real list is not altered, and on_undef_list now answers true.
        if (!on_undef_list(table, entry)) entry->next = entry;
        break;

      case BIG:
        OBK_ASSERT(entry->type == obk_link_hash_common);
        info->callbacks->multiple_common(info, entry, h, obk_link_hash_common, value);
        // The largest size wins and brings its own alignment and section. A common of 8 followed
        // by one of 32 ends at 32 with power 4; an equal or smaller one changes nothing.
        if (value > entry->u.c.size) {
          entry->u.c.size = value;
          entry->u.c.p->alignment_power = common_alignment_power(value);
          entry->u.c.p->section = common_section_for(h, section);
        }
        break;

      case CREF:
        info->callbacks->multiple_common(info, entry, h, obk_link_hash_common, value);
        break;

      case MIND:
        if (inh != nullptr && std::strcmp(inh->root.string, string) == 0) break;
        [[fallthrough]];
      case MDEF:
        info->callbacks->multiple_definition(info, entry, h, section, value);
        break;

      case CIND:
        OBK_ASSERT(entry->type == obk_link_hash_common);
        info->callbacks->multiple_common(info, entry, h, obk_link_hash_indirect, 0);
        [[fallthrough]];
      case IND:
        // The loop test comes before any change to either entry. Making b indirect to a while a
        // already stands for b fails here, as does making a name indirect to itself.
        if (stands_for(table, inh, entry)) {
          _obk_error_report("%pB: indirect symbol `%s' to `%s' is a loop", h, name, string);
          obk_set_error(OBK_ERR_INVALID_OP);
          return false;
        }
        // A target seen for the first time becomes undefined and joins the list, so that archives
        // searched later can supply it.
        if (inh->type == obk_link_hash_new) {
          inh->type = obk_link_hash_undefined;
          inh->u.undef.abfd = h;
          _obk_link_add_undef(table, inh);
        }
        // A symbol that was referenced already passes the reference on.
        if (entry->type != obk_link_hash_new) {
          // The next round finds this entry indirect, so UNDEF_ROW selects REFC, which marks it
          // and moves on to the target. If a was undefined and becomes indirect to b, b then gets
          // an ordinary undefined reference on the round after.
          row = UNDEF_ROW;
          cycle = true;
        }
        entry->type = obk_link_hash_indirect;
        entry->u.i.link = inh;
        break;

      case SET:
        info->callbacks->add_to_set(info, entry, OBK_RELOC_CTOR, h, section, value);
        break;

      case WARNC:
        // The text is cleared once issued, so the warning appears for the first reference only. A
        // plugin file neither triggers it nor uses it up.
        if (entry->u.i.warning != nullptr && (h->file_flags & OBK_FILE_PLUGIN) == 0) {
          info->callbacks->warning(info, entry->u.i.warning, entry->root.string, h, nullptr, 0);
          entry->u.i.warning = nullptr;
        }
        // The same row is now applied to the real entry, so a reference still counts after the
        // warning has been dealt with.
        entry = entry->u.i.link;
        cycle = true;
        break;

      case REFC:
        if (!on_undef_list(table, entry)) entry->next = entry;
        entry = entry->u.i.link;
        cycle = true;
        break;

      case CYCLE:
        // A definition or set element that meets a warning entry passes through silently to the
        // entry behind it. The warning stays in place for later references.
        entry = entry->u.i.link;
        cycle = true;
        break;

      case CWARN:
        // If the symbol has already been referenced, the warning is due now and no warning entry
        // is made. While a plugin is active, the undefined list is not taken as proof of a
        // reference and only the two ref flags count.
        if ((!info->plugin_active && on_undef_list(table, entry)) || entry->ref_regular ||
            entry->ref_dynamic) {
          info->callbacks->warning(info, string, entry->root.string, handle_of_entry(entry),
                                   nullptr, 0);
          break;
        }
        [[fallthrough]];
      case MWARN: {
        // Calling the table's own creator with null gives a block of the size that table's entries
        // need, which may be larger than the generic entry.
        auto* sub = reinterpret_cast<obk_link_hash_entry*>(
            table->table.newfunc(nullptr, &table->table, entry->root.string));
        if (sub == nullptr) return false;
        // The warning entry takes over the name; the entry it stands for
        // keeps everything else.
        auto* raw = reinterpret_cast<unsigned char*>(sub);
        // Only the generic part is copied. This must come before obk_hash_replace and before the
        // kind and link are set below, since it would overwrite both.
        std::memcpy(raw, entry, sizeof(obk_link_hash_entry));
        obk_hash_replace(&table->table, &entry->root, &sub->root);
        sub->type = obk_link_hash_warning;
        sub->u.i.link = entry;
        if (!copy) {
          // The text is borrowed here, so without copy the caller's string must live as long as
          // the entry does.
          sub->u.i.warning = string;
        } else {
          size_t len = std::strlen(string) + 1;
          auto* w = static_cast<char*>(
              obk_hash_allocate(&table->table, static_cast<uint32_t>(len)));
          if (w == nullptr) return false;
          std::memcpy(w, string, len);
          sub->u.i.warning = w;
        }
        // The caller gets the warning entry, as that is what a lookup of the name now finds.
        if (hashp != nullptr) *hashp = sub;
        break;
      }
    }
  } while (cycle);
  return true;
}

// ---------------------------------------------------------------------------
// Archives

bool _obk_link_add_archive_symbols(obk_handle* archive, obk_link_info* info,
                                   bool (*check)(obk_handle*, obk_link_info*,
                                                 obk_link_hash_entry*, const char*, bool*)) {
  obk_archive_data* ad = obk_archive_data_of(archive);
  if (!archive->has_armap || ad == nullptr) {
    // An archive without a symbol map is accepted only if it has no members; otherwise there is no
    // way to tell which are needed.
    if (obk_archive_next_member(archive, nullptr) == nullptr) return true;
    obk_set_error(OBK_ERR_NO_INDEX);
    return false;
  }
  uint32_t count = ad->symdef_count;
  if (count == 0) return true;
  // One byte per map entry; a 1 means the entry needs no further look in this or later passes.
  std::unique_ptr<char, decltype(&std::free)> marks(
      static_cast<char*>(obk_checked_malloc_zeroed_array(count, 1)), &std::free);
  if (!marks) return false;
  char* included = marks.get();
  const obk_armap_entry* map = ad->symdefs;
  bool again;
  do {
    // A member pulled in may need one whose entries were already passed over. If the map lists a
    // and then b, and only b is wanted but its member refers to a, the first pass takes b and the
    // second takes a.
    again = false;
    int64_t last = -1;
    obk_handle* member = nullptr;
    bool needed = false;
    for (uint32_t i = 0; i < count; ++i) {
      if (included[i]) continue;
      // Map entries of the member just included follow it directly, so they are marked without a
      // lookup. Comparing the offset keeps a needed left over from one member from covering the
      // next.
      if (needed && map[i].file_offset == last) {
        included[i] = 1;
        continue;
      }
      const char* name = map[i].name;
      if (name == nullptr) return false;
      // Nothing is created here: a name the link has not mentioned gives no reason to include a
      // member.
      obk_link_hash_entry* h = obk_link_hash_lookup(info->hash, name, false, false, true);
      // With auto_import on, a map name such as "__imp_foo" also answers an undefined reference to
      // plain foo.
      if (h == nullptr && info->auto_import && std::strncmp(name, "__imp_", 6) == 0)
        h = obk_link_hash_lookup(info->hash, name + 6, false, false, true);
      if (h == nullptr) continue;
      if (h->type != obk_link_hash_undefined && h->type != obk_link_hash_common) {
        // A defined name is settled and marked as done. A weak undefined one stays open, since a
        // member included later may refer to it strongly.
        if (h->type != obk_link_hash_undefweak) included[i] = 1;
        continue;
      }
      // Neighbouring entries for the same member reuse the open handle. It is fetched and its
      // format checked only when the offset changes.
      if (member == nullptr || map[i].file_offset != last) {
        last = map[i].file_offset;
        member = _obk_archive_member_at(archive, last);
        if (member == nullptr || !obk_detect_format(member, obk_object)) return false;
      }
      // Saved before the check, because adding the member's symbols may append to the list.
      // Comparing tails afterwards shows whether another pass is needed.
      obk_link_hash_entry* undefs_tail = info->hash->undefs_tail;
      if (!check(member, info, h, name, &needed)) return false;
      if (needed) {
        // Every entry of this member just before this one is done too.
        for (uint32_t j = i + 1; j-- > 0;) {
          if (map[j].file_offset != last) break;
          included[j] = 1;
        }
        if (info->hash->undefs_tail != undefs_tail) again = true;
      }
    }
  } while (again);
  return true;
}

// Looks for a symbol in the member that the link still wants, and adds the whole member on the
// first one that justifies it. Commons may instead only update an existing entry, leaving needed
// false. A false return means failure, not that the member is unwanted.
bool _obk_plain_archive_member_check(obk_handle* member, obk_link_info* info,
                                     obk_link_hash_entry*, const char*, bool* needed) {
  *needed = false;
  if (!_obk_read_symbols_once(member)) return false;
  obk_symbol** symbols = member->outsymbols;
  for (uint32_t i = 0; i < member->symcount; ++i) {
    obk_symbol* p = symbols[i];
    bool common = is_common_section(p->section);
    if (!common && (p->flags & (OBK_SYM_GLOBAL | OBK_SYM_INDIRECT | OBK_SYM_WEAK)) == 0)
      continue;
    obk_link_hash_entry* h = obk_link_hash_lookup(info->hash, p->name, false, false, true);
    if (h == nullptr ||
        (h->type != obk_link_hash_undefined && h->type != obk_link_hash_common))
      continue;
    // A true definition pulls the member in for an undefined or a common entry. A common does so
    // only if the undefined entry records no referring handle, because the branch below needs that
    // handle to hold the common section.
    if (!common || (h->type == obk_link_hash_undefined && h->u.undef.abfd == nullptr)) {
      *needed = true;
      obk_handle* use = member;
      // The callback may put another handle in use, so the symbols are added through that handle
      // and its target's own routine.
      if (!info->callbacks->add_archive_element(info, member, p->name, &use)) return false;
      return use->target->link_add_symbols(use, info);
    }
    uint32_t size = p->value + (p->section != nullptr ? p->section->vma : 0);
    if (h->type == obk_link_hash_undefined) {
      // A common in a member makes the reference common without pulling
      // the member in.
      obk_handle* referrer = h->u.undef.abfd;
      // The referring handle was read first because u is about to be refilled for the common kind.
      // Changing the kind also means that a later common for this name takes the size comparison
      // below.
      h->type = obk_link_hash_common;
      h->u.c.p = static_cast<obk_link_common_record*>(
          obk_hash_allocate(&info->hash->table, sizeof(obk_link_common_record)));
      if (h->u.c.p == nullptr) return false;
      h->u.c.size = size;
      h->u.c.p->alignment_power = common_alignment_power(size);
      h->u.c.p->section = obk_section_get_or_create(
          referrer, obk_is_com_section(p->section) ? "COMMON" : p->section->name);
      if (h->u.c.p->section != nullptr) h->u.c.p->section->flags |= OBK_SEC_ALLOC;
    } else if (size > h->u.c.size) {
      h->u.c.size = size;
    }
  }
  return true;
}

// Makes a section supply symbol addresses without a place of its own in the output. With the
// absolute section as its output and its vma as the offset, a symbol 0x10 into a section at 0x1000
// comes out at 0x1010.
void _obk_plain_link_just_symbols(obk_section* s, obk_link_info*) {
  s->sec_info_type = OBK_SEC_INFO_JUST_SYMS;
  s->output_section = obk_abs_section();
  s->output_offset = s->vma;
}
