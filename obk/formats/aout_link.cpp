// Linking a.out files into an a.out output: the link hash table of a.out
// entries, the external symbols of objects and archive members added
// straight from their raw nlists, and the final link, which takes one input
// at a time (its symbols, with duplicate header-file stabs dropped, then its
// text and data relocated with the raw records, and for relocatable output
// the adjusted records), then the globals not yet written, the relocations
// that link orders ask for, and the string table.  The exec header is
// written when the output is closed.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "obk/formats/aout.h"

namespace {

constexpr const char* SOURCE = "obk/formats/aout_link";

using heap_block = std::unique_ptr<uint8_t, decltype(&std::free)>;

// Raw nlist fields.
uint8_t nlist_type(const uint8_t* n) { return n[4]; }

bool is_aout(const obk_handle* h) {
  return h->target->flavour == obk_target_aout_flavour && aout_data(h) != nullptr;
}

bool is_relocatable(const obk_link_info* info) {
  return info->output_kind == OBK_LINK_RELOCATABLE;
}

bool is_position_independent(const obk_link_info* info) {
  return info->output_kind == OBK_LINK_SHARED || info->output_kind == OBK_LINK_PIE;
}

aout_link_entry* aout_entry(obk_link_hash_entry* h) { return reinterpret_cast<aout_link_entry*>(h); }

bool is_defined(const obk_link_hash_entry* h) {
  return h->type == obk_link_hash_defined || h->type == obk_link_hash_defweak;
}

// The name of a raw nlist of h; a string offset outside the string table
// is reported as the reader reports it, and fails.
const char* nlist_name(obk_handle* h, const uint8_t* n) {
  const aout_private_data* d = aout_data(h);
  const uint32_t strx = h->target->header_get_32(n);
  if (strx >= d->external_string_size || d->external_strings == nullptr) {
    _obk_error_report("%pB: invalid string offset %llu >= %llu", h,
                      static_cast<unsigned long long>(strx),
                      static_cast<unsigned long long>(d->external_string_size));
    obk_set_error(OBK_ERR_BAD_VALUE);
    return nullptr;
  }
  return d->external_strings + strx;
}

uint32_t nlist_count(const obk_handle* h) {
  const aout_private_data* d = aout_data(h);
  return d->external_syms != nullptr ? d->external_sym_count : 0;
}

// Frees what was read of the symbols for the link; the strings stay while
// symbols translated for another caller point into them.
void release_symbols(obk_handle* h) {
  aout_private_data* d = aout_data(h);
  std::free(d->external_syms);
  d->external_syms = nullptr;
  if (d->symbols == nullptr) {
    std::free(d->external_strings);
    d->external_strings = nullptr;
    d->external_string_size = 0;
  }
}

obk_hash_entry* new_link_entry(obk_hash_entry* entry, obk_hash_table* table, const char* string) {
  if (entry == nullptr) {
    entry = static_cast<obk_hash_entry*>(obk_hash_allocate(table, sizeof(aout_link_entry)));
    if (entry == nullptr) return nullptr;
  }
  entry = _obk_link_table_new_entry(entry, table, string);
  if (entry != nullptr) {
    auto* h = reinterpret_cast<aout_link_entry*>(entry);
    h->written = false;
    h->indx = -1;
  }
  return entry;
}

// The largest alignment a common symbol may ask for: a.out keeps no section
// alignment, so the architecture's.
uint32_t architecture_alignment(const obk_handle* h) {
  return static_cast<uint32_t>(obk_arch_entry(h)->section_align_power);
}

// ---------------------------------------------------------------------------
// Adding symbols

bool enter_object_symbols(obk_handle* h, obk_link_info* info) {
  aout_private_data* d = aout_data(h);
  const uint32_t count = nlist_count(h);
  if (count == 0) return true;
  auto** hashes =
      static_cast<aout_link_entry**>(obk_pool_zalloc_array(h, count, sizeof(aout_link_entry*)));
  if (hashes == nullptr) return false;
  d->sym_hashes = hashes;
  const obk_target* t = h->target;
  const bool copy = !info->keep_memory;

  for (uint32_t i = 0; i < count; ++i) {
    const uint8_t* n = d->external_syms + static_cast<size_t>(i) * AOUT_NLIST_SIZE;
    hashes[i] = nullptr;
    const uint8_t type = nlist_type(n);
    if ((type & N_STAB) != 0) continue;
    const char* name = nlist_name(h, n);
    if (name == nullptr) return false;
    uint32_t value = t->header_get_32(n + 8);
    uint32_t flags = OBK_SYM_GLOBAL;
    const char* string = nullptr;
    obk_section* section;
    // Indirect and warning symbols take the following nlist with them.
    auto following_name = [&]() -> const char* {
      ++i;
      return nlist_name(h, d->external_syms + static_cast<size_t>(i) * AOUT_NLIST_SIZE);
    };
    switch (type) {
      case N_UNDF | N_EXT:
        if (value == 0) {
          section = obk_und_section();
          flags = 0;
        } else {
          section = obk_com_section();
        }
        break;
      case N_ABS | N_EXT:
        section = obk_abs_section();
        break;
      case N_TEXT | N_EXT:
        section = d->text;
        value -= section->vma;
        break;
      case N_DATA | N_EXT:
      case N_SETV | N_EXT:
        section = d->data;
        value -= section->vma;
        break;
      case N_BSS | N_EXT:
        section = d->bss;
        value -= section->vma;
        break;
      case N_INDR | N_EXT:
        if (i + 1 >= count) {
          obk_set_error(OBK_ERR_BAD_VALUE);
          return false;
        }
        string = following_name();
        if (string == nullptr) return false;
        section = obk_ind_section();
        flags |= OBK_SYM_INDIRECT;
        break;
      case N_INDR:
        // A local indirect symbol and its target: nothing to add.
        ++i;
        continue;
      case N_COMM | N_EXT:
        section = obk_com_section();
        break;
      case N_SETA:
      case N_SETA | N_EXT:
        section = obk_abs_section();
        flags |= OBK_SYM_CONSTRUCTOR;
        break;
      case N_SETT:
      case N_SETT | N_EXT:
      case N_SETD:
      case N_SETD | N_EXT:
      case N_SETB:
      case N_SETB | N_EXT:
        section = (type & ~N_EXT) == N_SETT ? d->text : (type & ~N_EXT) == N_SETD ? d->data : d->bss;
        value -= section->vma;
        flags |= OBK_SYM_CONSTRUCTOR;
        break;
      case N_WARNING:
        // The text is this name; the symbol warned of is the next one.
        if (i + 1 >= count) return true;
        string = name;
        name = following_name();
        if (name == nullptr) return false;
        section = obk_und_section();
        flags |= OBK_SYM_WARNING;
        break;
      case N_WEAKU:
      case N_WEAKA:
      case N_WEAKT:
      case N_WEAKD:
      case N_WEAKB:
        section = aout_weak_symbol_section(d, type, &value);
        flags = OBK_SYM_WEAK;
        break;
      default:
        // Not visible outside its file.
        continue;
    }
    const size_t slot = (type == (N_INDR | N_EXT) || type == N_WARNING) ? i - 1 : i;
    obk_link_hash_entry* entry = nullptr;
    if (!_obk_generic_link_add_one_symbol(info, h, name, flags, section, value, string, copy,
                                          false, &entry))
      return false;
    hashes[slot] = aout_entry(entry);
    if (entry == nullptr) continue;
    if (entry->type == obk_link_hash_common &&
        entry->u.c.p->alignment_power > architecture_alignment(h))
      entry->u.c.p->alignment_power = architecture_alignment(h);
    // A set element when sets are not built leaves its entry new.
    if (entry->type == obk_link_hash_new) {
      OBK_ASSERT((flags & OBK_SYM_CONSTRUCTOR) != 0);
      hashes[slot] = nullptr;
    }
  }
  return true;
}

// Whether the member must be linked: it defines a symbol that is undefined
// (or common, unless the link says otherwise), or holds a weak definition of
// an undefined one.  A common symbol of the member makes an undefined
// reference common without pulling the member in.
bool check_archive_symbols(obk_handle* member, obk_link_info* info, bool* needed,
                           obk_handle** substitute) {
  *needed = false;
  const aout_private_data* d = aout_data(member);
  const uint32_t count = nlist_count(member);
  for (uint32_t i = 0; i < count; ++i) {
    const uint8_t* n = d->external_syms + static_cast<size_t>(i) * AOUT_NLIST_SIZE;
    const uint8_t type = nlist_type(n);
    const bool weak_defined = type == N_WEAKA || type == N_WEAKT || type == N_WEAKD ||
                              type == N_WEAKB;
    if (((type & N_EXT) == 0 || (type & N_STAB) != 0 || type == N_FN) && !weak_defined) {
      if (type == N_WARNING || type == N_INDR) ++i;
      continue;
    }
    const char* name = nlist_name(member, n);
    if (name == nullptr) return false;
    obk_link_hash_entry* h = obk_link_hash_lookup(info->hash, name, false, false, true);
    if (h == nullptr || (h->type != obk_link_hash_undefined && h->type != obk_link_hash_common)) {
      if (type == (N_INDR | N_EXT)) ++i;
      continue;
    }
    if (type == (N_TEXT | N_EXT) || type == (N_DATA | N_EXT) || type == (N_BSS | N_EXT) ||
        type == (N_ABS | N_EXT) || type == (N_INDR | N_EXT)) {
      if (h->type == obk_link_hash_common) {
        bool skip;
        switch (info->common_skip_ar_symbols) {
          case OBK_LINK_COMMON_SKIP_NONE: skip = false; break;
          case OBK_LINK_COMMON_SKIP_TEXT: skip = type == (N_TEXT | N_EXT); break;
          case OBK_LINK_COMMON_SKIP_DATA: skip = type == (N_DATA | N_EXT); break;
          default: skip = true; break;
        }
        if (skip) continue;
      }
      if (!info->callbacks->add_archive_element(info, member, name, substitute)) return false;
      *needed = true;
      return true;
    }
    if (type == (N_UNDF | N_EXT)) {
      const uint32_t value = member->target->header_get_32(n + 8);
      if (value != 0) {
        if (h->type == obk_link_hash_undefined) {
          obk_handle* referrer = h->u.undef.abfd;
          if (referrer == nullptr) {
            // A reference made outside the inputs: the member is linked.
            if (!info->callbacks->add_archive_element(info, member, name, substitute))
              return false;
            *needed = true;
            return true;
          }
          h->type = obk_link_hash_common;
          h->u.c.p = static_cast<obk_link_common_record*>(
              obk_hash_allocate(&info->hash->table, sizeof(obk_link_common_record)));
          if (h->u.c.p == nullptr) return false;
          h->u.c.size = value;
          uint32_t power = obk_log2(value);
          if (power > architecture_alignment(member)) power = architecture_alignment(member);
          h->u.c.p->alignment_power = power;
          h->u.c.p->section = obk_section_get_or_create(referrer, "COMMON");
          if (h->u.c.p->section == nullptr) return false;
        } else if (value > h->u.c.size) {
          h->u.c.size = value;
        }
      }
    }
    if (weak_defined && h->type == obk_link_hash_undefined) {
      if (!info->callbacks->add_archive_element(info, member, name, substitute)) return false;
      *needed = true;
      return true;
    }
  }
  return true;
}

}  // namespace

obk_link_hash_table* aout_link_hash_table_create(obk_handle* output) {
  auto* table = static_cast<obk_link_hash_table*>(obk_checked_malloc(sizeof(obk_link_hash_table)));
  if (table == nullptr) return nullptr;
  if (!_obk_link_table_init(table, output, new_link_entry, sizeof(aout_link_entry))) {
    std::free(table);
    return nullptr;
  }
  return table;
}

bool aout_link_archive_member_needed(obk_handle* member, obk_link_info* info,
                                     obk_link_hash_entry*, const char*, bool* needed) {
  *needed = false;
  if (!is_aout(member)) {
    obk_set_error(OBK_ERR_WRONG_FORMAT);
    return false;
  }
  if (!aout_load_external_symbols(member)) return false;
  obk_handle* use = member;
  if (!check_archive_symbols(member, info, needed, &use)) return false;
  if (*needed) {
    if (use != member) {
      if (!info->keep_memory) release_symbols(member);
      if (!is_aout(use)) return use->target->link_add_symbols(use, info);
      if (!aout_load_external_symbols(use)) return false;
    }
    if (!enter_object_symbols(use, info)) return false;
  }
  if (!info->keep_memory || !*needed) release_symbols(use);
  return true;
}

bool aout_link_enter_symbols(obk_handle* h, obk_link_info* info) {
  switch (h->format) {
    case obk_object: {
      if (!is_aout(h)) break;
      if (!aout_load_external_symbols(h)) return false;
      const bool ok = enter_object_symbols(h, info);
      if (!info->keep_memory) release_symbols(h);
      return ok;
    }
    case obk_archive:
      return _obk_link_add_archive_symbols(h, info, aout_link_archive_member_needed);
    default:
      break;
  }
  obk_set_error(OBK_ERR_WRONG_FORMAT);
  return false;
}

// ---------------------------------------------------------------------------
// The final link

namespace {

struct include_totals {
  include_totals* next;
  uint32_t total;
};
struct include_entry {
  obk_hash_entry root;
  include_totals* totals;
};

obk_hash_entry* new_include_entry(obk_hash_entry* entry, obk_hash_table* table,
                                  const char* string) {
  if (entry == nullptr) {
    entry = static_cast<obk_hash_entry*>(obk_hash_allocate(table, sizeof(include_entry)));
    if (entry == nullptr) return nullptr;
  }
  entry = obk_hash_new_entry(entry, table, string);
  if (entry != nullptr) reinterpret_cast<include_entry*>(entry)->totals = nullptr;
  return entry;
}

struct final_state {
  obk_link_info* info;
  obk_handle* output;
  int64_t treloff = 0, dreloff = 0, symoff = 0;
  obk_strtab* strtab = nullptr;
  heap_block contents{nullptr, &std::free};
  heap_block relocs{nullptr, &std::free};
  std::unique_ptr<int32_t, decltype(&std::free)> symbol_map{nullptr, &std::free};
  heap_block output_syms{nullptr, &std::free};
  obk_hash_table includes{};
  bool includes_ready = false;
  uint32_t symbols_written = 0;  // nlists of the output so far
  ~final_state() {
    if (includes_ready) obk_hash_table_free(&includes);
    if (strtab != nullptr) _obk_strtab_free(strtab);
  }
};

aout_private_data* out_data(const final_state& st) { return aout_data(st.output); }

// The offset of a name in the output's string table (+ 4 for the size
// word), or ~0u when it cannot be added.
uint32_t add_string(final_state& st, const char* name, bool copy) {
  const bool fold = (st.output->file_flags & OBK_FILE_TRADITIONAL) == 0;
  const uint32_t offset = _obk_strtab_add(st.strtab, name, fold, copy);
  return offset == ~0u ? ~0u : offset + 4;
}

void put_nlist(const final_state& st, uint8_t* n, uint32_t strx, uint8_t type, uint8_t other,
               uint16_t desc, uint32_t value) {
  const obk_target* t = st.output->target;
  t->header_put_32(strx, n);
  n[4] = type;
  n[5] = other;
  t->header_put_16(desc, n + 6);
  t->header_put_32(value, n + 8);
}

// The section a non-external record's index names; other indices name the
// absolute section, as when such a record is read.
obk_section* index_section(obk_handle* h, uint32_t index) {
  const aout_private_data* d = aout_data(h);
  switch (index & N_TYPE) {
    case N_TEXT: return d->text;
    case N_DATA: return d->data;
    case N_BSS: return d->bss;
    default: return obk_abs_section();
  }
}

// The output's section kind of a defined entry.
uint8_t output_type_of(const final_state& st, const obk_section* out, bool weak) {
  const aout_private_data* d = out_data(st);
  if (out == d->text) return weak ? N_WEAKT : N_TEXT;
  if (out == d->data) return weak ? N_WEAKD : N_DATA;
  if (out == d->bss) return weak ? N_WEAKB : N_BSS;
  return weak ? N_WEAKA : N_ABS;
}

bool write_other_symbol(obk_link_hash_entry* entry, void* data) {
  auto* st = static_cast<final_state*>(data);
  aout_link_entry* h = aout_entry(entry);
  if (h->root.type == obk_link_hash_warning) {
    h = aout_entry(h->root.u.i.link);
    if (h->root.type == obk_link_hash_new) return true;
  }
  if (h->written) return true;
  h->written = true;
  const obk_link_info* info = st->info;
  if (h->indx != -2 &&
      (info->strip == OBK_STRIP_ALL ||
       (info->strip == OBK_STRIP_SOME &&
        (info->keep_hash == nullptr ||
         obk_hash_lookup(info->keep_hash, h->root.root.string, false, false) == nullptr))))
    return true;
  uint8_t type;
  uint32_t value;
  switch (h->root.type) {
    case obk_link_hash_undefined:
      type = N_UNDF | N_EXT;
      value = 0;
      break;
    case obk_link_hash_defined:
    case obk_link_hash_defweak: {
      obk_section* sec = h->root.u.def.section;
      obk_section* out = sec->output_section != nullptr ? sec->output_section : sec;
      OBK_ASSERT(obk_is_abs_section(out) || out->owner == st->output);
      type = output_type_of(*st, out, h->root.type == obk_link_hash_defweak) | N_EXT;
      value = h->root.u.def.value + out->vma + sec->output_offset;
      break;
    }
    case obk_link_hash_common:
      type = N_UNDF | N_EXT;
      value = h->root.u.c.size;
      break;
    case obk_link_hash_undefweak:
      type = N_WEAKU;
      value = 0;
      break;
    default:
      // New entries (set elements of a link that builds no sets) and
      // indirect ones (their targets are in the table) are not written.
      return true;
  }
  const uint32_t strx = add_string(*st, h->root.root.string, false);
  if (strx == ~0u) _obk_abort_internal(SOURCE, __LINE__, "aout_link_write_other_symbol");
  uint8_t n[AOUT_NLIST_SIZE];
  put_nlist(*st, n, strx, type, 0, 0, value);
  if (obk_seek(st->output, st->symoff, SEEK_SET) != 0 ||
      obk_write(n, AOUT_NLIST_SIZE, st->output) != AOUT_NLIST_SIZE)
    _obk_abort_internal(SOURCE, __LINE__, "aout_link_write_other_symbol");
  st->symoff += AOUT_NLIST_SIZE;
  h->indx = static_cast<int32_t>(st->symbols_written++);
  return true;
}

// Forces out an entry a relocation refers to although the symbol was
// stripped, and gives its index.
uint32_t forced_index(final_state& st, aout_link_entry* h) {
  if (h->indx < 0) {
    h->indx = -2;
    h->written = false;
    write_other_symbol(&h->root, &st);
  }
  return static_cast<uint32_t>(h->indx);
}

// The sum of the characters of a header file's stabs (those at its own
// nesting level, leaving out the file numbers after each '('), from the
// nlist after its N_BINCL.
bool header_total(obk_handle* input, uint32_t from, uint32_t* total) {
  const aout_private_data* d = aout_data(input);
  const uint32_t count = nlist_count(input);
  uint32_t value = 0;
  int nest = 0;
  for (uint32_t i = from; i < count; ++i) {
    const uint8_t* n = d->external_syms + static_cast<size_t>(i) * AOUT_NLIST_SIZE;
    const uint8_t type = nlist_type(n);
    if (type == N_EINCL) {
      if (nest == 0) break;
      --nest;
    } else if (type == N_BINCL) {
      ++nest;
    } else if (nest == 0) {
      const char* s = nlist_name(input, n);
      if (s == nullptr) return false;
      for (; *s != '\0'; ++s) {
        value += static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>(*s)));
        if (*s == '(') {
          while (s[1] >= '0' && s[1] <= '9') ++s;
        }
      }
    }
  }
  *total = value;
  return true;
}

// Marks the stabs of a header file already included (up to and including
// its N_EINCL) as never written.
void drop_header_stabs(obk_handle* input, uint32_t from, int32_t* map) {
  const aout_private_data* d = aout_data(input);
  const uint32_t count = nlist_count(input);
  int nest = 0;
  for (uint32_t i = from; i < count; ++i) {
    const uint8_t type = nlist_type(d->external_syms + static_cast<size_t>(i) * AOUT_NLIST_SIZE);
    if (type == N_EINCL) {
      if (nest == 0) {
        map[i] = -1;
        break;
      }
      --nest;
    } else if (type == N_BINCL) {
      ++nest;
    } else if (nest == 0) {
      map[i] = -1;
    }
  }
}

// ---------------------------------------------------------------------------
// One input's symbol records, written out in their order as named steps
// over the walk's state.

// Whether the link keeps a symbol of that name when it strips only some.
bool kept_by_name(const obk_link_info* info, const char* name) {
  return info->keep_hash != nullptr &&
         obk_hash_lookup(info->keep_hash, name, false, false) != nullptr;
}

// The walk over one input's records: where the next output record goes,
// the map from input records to output indices, and what the record just
// written says of the next one.
struct symbol_walk {
  final_state& st;
  obk_handle* input;
  aout_private_data* d;
  const obk_target* t;
  int32_t* map;
  aout_link_entry** hashes;
  uint8_t* next_out;
  bool pass = false;       // the next record is passed through unchanged
  bool skip_next = false;  // the next record goes with one not written
};

// One input record on its way out: the nlist, and the type, name, link
// entry and value it is written with.
struct symbol_record {
  const uint8_t* n;
  uint8_t type;
  const char* name;
  aout_link_entry* h;
  uint32_t value;
};

enum class record_step { write, skip, fail };

// A symbol naming the input, at the place of its text.
bool write_file_symbol(symbol_walk& w) {
  const obk_link_info* info = w.st.info;
  const int strip = info->strip;
  if (strip != OBK_STRIP_ALL && (strip != OBK_STRIP_SOME || kept_by_name(info, w.input->filename)) &&
      info->discard != OBK_DISCARD_ALL) {
    const uint32_t strx = add_string(w.st, w.input->filename, false);
    if (strx == ~0u) return false;
    put_nlist(w.st, w.next_out, strx, N_TEXT, 0, 0,
              w.d->text->output_section->vma + w.d->text->output_offset);
    w.next_out += AOUT_NLIST_SIZE;
    ++w.st.symbols_written;
  }
  return true;
}

// The record's link entry, and what an indirect or warning entry stands
// for, which relocations go to from now on.
aout_link_entry* resolve_entry(symbol_walk& w, uint32_t i, symbol_record& r) {
  r.h = w.hashes != nullptr ? w.hashes[i] : nullptr;
  aout_link_entry* h = r.h;
  if (h != nullptr && h->root.type != obk_link_hash_warning) r.name = h->root.root.string;
  // Relocations go to the symbol an indirect or warning entry stands for.
  aout_link_entry* resolved = h;
  if (h != nullptr &&
      (h->root.type == obk_link_hash_indirect || h->root.type == obk_link_hash_warning)) {
    resolved = aout_entry(h->root.u.i.link);
    while (resolved->root.type == obk_link_hash_indirect ||
           resolved->root.type == obk_link_hash_warning)
      resolved = aout_entry(resolved->root.u.i.link);
    w.hashes[i] = resolved;
  }
  return resolved;
}

// Whether stripping leaves the record out.
bool stripped(const obk_link_info* info, uint8_t type, const char* name) {
  bool skip = false;
  switch (info->strip) {
    case OBK_STRIP_DEBUGGER: skip = (type & N_STAB) != 0; break;
    case OBK_STRIP_SOME: skip = !kept_by_name(info, name); break;
    case OBK_STRIP_ALL: skip = true; break;
    default: break;
  }
  return skip;
}

// The record's output type and value: by the section it is defined in, by
// what its entry resolved to, or passed through for stabs and for the
// targets of indirect and warning symbols.
void place_record(symbol_walk& w, symbol_record& r, aout_link_entry* resolved) {
  const obk_target* t = w.t;
  aout_private_data* d = w.d;
  const uint8_t* n = r.n;
  obk_section* symsec = nullptr;
  if ((r.type & N_TYPE) == N_TEXT || r.type == N_WEAKT) {
    symsec = d->text;
  } else if ((r.type & N_TYPE) == N_DATA || r.type == N_WEAKD) {
    symsec = d->data;
  } else if ((r.type & N_TYPE) == N_BSS || r.type == N_WEAKB) {
    symsec = d->bss;
  } else if ((r.type & N_TYPE) == N_ABS || r.type == N_WEAKA) {
    symsec = obk_abs_section();
  } else if (((r.type & N_TYPE) == N_INDR &&
              (resolved == nullptr || (!is_defined(&resolved->root) &&
                                       resolved->root.type != obk_link_hash_common))) ||
             r.type == N_WARNING) {
    // The next nlist goes through unchanged; an indirect symbol that
    // has a definition is written with it instead.
    w.pass = true;
    r.value = t->header_get_32(n + 8);
  } else if ((r.type & N_STAB) != 0) {
    r.value = t->header_get_32(n + 8);
  } else {
    if ((r.type & N_TYPE) == N_INDR) w.skip_next = true;
    if (r.h == nullptr) {
      switch (r.type & N_TYPE) {
        case N_SETT: symsec = d->text; break;
        case N_SETD: symsec = d->data; break;
        case N_SETB: symsec = d->bss; break;
        case N_SETA: symsec = obk_abs_section(); break;
        default: r.value = 0; break;
      }
    } else if (is_defined(&resolved->root)) {
      obk_section* in = resolved->root.u.def.section;
      obk_section* out_section = in->output_section != nullptr ? in->output_section : in;
      OBK_ASSERT(obk_is_abs_section(out_section) || out_section->owner == w.st.output);
      r.value = resolved->root.u.def.value + out_section->vma + in->output_offset;
      if (r.type == N_SETT || r.type == N_SETD || r.type == N_SETB || r.type == N_SETA)
        r.type |= N_EXT;
      r.type = static_cast<uint8_t>(
          (r.type & ~N_TYPE) |
          output_type_of(w.st, out_section, resolved->root.type == obk_link_hash_defweak));
    } else if (resolved->root.type == obk_link_hash_common) {
      r.value = resolved->root.u.c.size;
    } else if (resolved->root.type == obk_link_hash_undefweak) {
      r.value = 0;
      r.type = N_WEAKU;
    } else {
      r.value = 0;
    }
  }
  if (symsec != nullptr) {
    obk_section* out_section =
        symsec->output_section != nullptr ? symsec->output_section : symsec;
    r.value = out_section->vma + symsec->output_offset + (t->header_get_32(n + 8) - symsec->vma);
  }
}

// Whether discarding leaves out a record that has no link entry (set
// elements are always written).
bool discarded(const symbol_walk& w, const symbol_record& r) {
  if ((r.type & N_TYPE) == N_SETT || (r.type & N_TYPE) == N_SETD ||
      (r.type & N_TYPE) == N_SETB || (r.type & N_TYPE) == N_SETA)
    return false;
  bool skip = false;
  switch (w.st.info->discard) {
    case OBK_DISCARD_NONE:
    case OBK_DISCARD_SEC_MERGE:
      break;
    case OBK_DISCARD_L:
      skip = (r.type & N_STAB) == 0 && w.input->target->is_local_label_name(w.input, r.name);
      break;
    default:
      skip = true;
      break;
  }
  return skip;
}

// A header file whose stabs were seen before is kept as one N_EXCL
// symbol.  False when its stabs cannot be summed or memory runs out.
bool fold_repeated_header(symbol_walk& w, uint32_t i, symbol_record& r) {
  final_state& st = w.st;
  uint32_t total;
  if (!header_total(w.input, i + 1, &total)) return false;
  auto* incl = reinterpret_cast<include_entry*>(
      obk_hash_lookup(&st.includes, r.name, true, !st.info->keep_memory));
  if (incl == nullptr) return false;
  include_totals* found = incl->totals;
  while (found != nullptr && found->total != total) found = found->next;
  if (found == nullptr) {
    auto* added = static_cast<include_totals*>(
        obk_hash_allocate(&st.includes, sizeof(include_totals)));
    if (added == nullptr) return false;
    added->total = total;
    added->next = incl->totals;
    incl->totals = added;
  } else {
    r.type = N_EXCL;
    drop_header_stabs(w.input, i + 1, w.map);
  }
  return true;
}

// A record that is not passed through: whether it is written, and with
// what type and value.
record_step settle_record(symbol_walk& w, uint32_t i, symbol_record& r) {
  aout_link_entry* resolved = resolve_entry(w, i, r);
  aout_link_entry* h = r.h;
  if (h != nullptr && h->written) {
    if ((r.type & N_TYPE) == N_INDR || r.type == N_WARNING) w.skip_next = true;
    w.map[i] = h->indx;
    return record_step::skip;
  }
  if (stripped(w.st.info, r.type, r.name)) {
    if (h != nullptr) h->written = true;
    return record_step::skip;
  }
  place_record(w, r, resolved);
  if (h != nullptr) {
    h->written = true;
    h->indx = static_cast<int32_t>(w.st.symbols_written);
  } else if (discarded(w, r)) {
    w.pass = false;
    return record_step::skip;
  }
  if (r.type == N_BINCL && !fold_repeated_header(w, i, r)) return record_step::fail;
  return record_step::write;
}

// Writes the record into the output's symbol buffer.
bool emit_record(symbol_walk& w, uint32_t i, symbol_record& r) {
  // A name that belongs to the input's strings (freed after this input)
  // is copied unless the link keeps them.
  bool copy = false;
  if (!w.st.info->keep_memory) {
    if (r.h != nullptr)
      r.name = r.h->root.root.string;
    else
      copy = true;
  }
  const uint32_t strx = add_string(w.st, r.name, copy);
  if (strx == ~0u) return false;
  put_nlist(w.st, w.next_out, strx, r.type, r.n[5],
            static_cast<uint16_t>(w.t->header_get_16(r.n + 6)), r.value);
  w.next_out += AOUT_NLIST_SIZE;
  w.map[i] = static_cast<int32_t>(w.st.symbols_written++);
  return true;
}

bool write_input_symbols(final_state& st, obk_handle* input) {
  aout_private_data* d = aout_data(input);
  const uint32_t count = nlist_count(input);
  uint8_t* out = st.output_syms.get();
  symbol_walk w{st, input, d, input->target, st.symbol_map.get(), d->sym_hashes, out};
  if (!write_file_symbol(w)) return false;

  if (count != 0) std::memset(w.map, 0, count * sizeof(int32_t));
  for (uint32_t i = 0; i < count; ++i) {
    if (w.map[i] == -1) continue;
    w.map[i] = -1;
    symbol_record r;
    r.n = d->external_syms + static_cast<size_t>(i) * AOUT_NLIST_SIZE;
    r.type = nlist_type(r.n);
    r.name = nlist_name(input, r.n);
    if (r.name == nullptr) return false;
    r.h = nullptr;
    r.value = 0;

    if (w.pass) {
      // The target of an indirect or warning symbol, passed through.
      r.value = w.t->header_get_32(r.n + 8);
      w.pass = false;
    } else if (w.skip_next) {
      w.skip_next = false;
      continue;
    } else {
      const record_step step = settle_record(w, i, r);
      if (step == record_step::fail) return false;
      if (step == record_step::skip) continue;
    }
    if (!emit_record(w, i, r)) return false;
  }

  const int64_t bytes = w.next_out - out;
  if (bytes > 0) {
    obk_handle* output = st.output;
    if (obk_seek(output, st.symoff, SEEK_SET) != 0 || obk_write(out, bytes, output) != bytes)
      return false;
    st.symoff += bytes;
  }
  return true;
}

// Reports a field that lies outside its section, as the generic relocation
// of contents does, and fails the link.
bool field_out_of_range(final_state& st, obk_handle* input, obk_section* section,
                        const obk_reloc_howto* howto, uint32_t address) {
  obk_reloc_entry shown{};
  shown.address = address;
  shown.howto = howto;
  st.info->callbacks->message(st.info, "%X%P: %pB(%pA): relocation \"%pR\" goes out of range\n",
                              input, section, &shown);
  obk_set_error(OBK_ERR_BAD_VALUE);
  return false;
}

bool field_fits(const obk_reloc_howto* howto, const obk_section* section, uint32_t address) {
  const uint32_t size = obk_get_reloc_size(howto);
  return address <= section->size && size <= section->size - address;
}

// The name of the symbol of a record that overflowed.
const char* overflow_name(obk_handle* input, bool symbol_record, uint32_t index,
                          const aout_link_entry* h) {
  if (h != nullptr) return nullptr;
  if (symbol_record) {
    if (index >= nlist_count(input)) return nullptr;
    return nlist_name(input, aout_data(input)->external_syms +
                                 static_cast<size_t>(index) * AOUT_NLIST_SIZE);
  }
  return index_section(input, index)->name;
}

bool check_status(final_state& st, obk_reloc_status status, obk_handle* input,
                  obk_section* section, const obk_reloc_howto* howto, uint32_t address,
                  const aout_link_entry* h, bool symbol_record, uint32_t index) {
  switch (status) {
    case obk_reloc_ok:
      return true;
    case obk_reloc_overflow:
      st.info->callbacks->reloc_overflow(
          st.info, h != nullptr ? const_cast<obk_link_hash_entry*>(&h->root) : nullptr,
          overflow_name(input, symbol_record, index, h), howto->name, 0, input, section,
          address);
      return true;
    case obk_reloc_outofrange:
      return field_out_of_range(st, input, section, howto, address);
    default:
      _obk_abort_internal(SOURCE, __LINE__, "aout_link_input_section");
  }
}

// The entry of an external record's index, or none; an index past the
// input's nlists names the absolute section, as when the record is read.
aout_link_entry* entry_of_index(obk_handle* input, uint32_t index, bool* past_end) {
  *past_end = index >= nlist_count(input);
  const aout_private_data* d = aout_data(input);
  return *past_end || d->sym_hashes == nullptr ? nullptr : d->sym_hashes[index];
}

uint32_t output_index_of(const final_state& st, const obk_section* out) {
  const aout_private_data* od = out_data(st);
  if (out == od->text) return N_TEXT;
  if (out == od->data) return N_DATA;
  if (out == od->bss) return N_BSS;
  return N_ABS;
}

// The nlist of an index that is known to lie in the table.
const uint8_t* nlist_at(obk_handle* input, uint32_t index) {
  return aout_data(input)->external_syms + static_cast<size_t>(index) * AOUT_NLIST_SIZE;
}

// How far a section's contents moved from where the input placed them.
uint32_t move_of(const obk_section* s) {
  return s->output_section->vma + s->output_offset - s->vma;
}

// A record that names a symbol, made fit for a relocatable output: a
// defined symbol becomes a record against its output section (and
// *relocation its address), another takes the symbol's output index.  The
// entry of the index is used unless the record is base-relative.
bool retarget_symbol_record(final_state& st, obk_handle* input, obk_section* section,
                            uint32_t address, bool use_entry, bool* external, uint32_t* index,
                            uint32_t* relocation, aout_link_entry** h) {
  *relocation = 0;
  *h = nullptr;
  if (*index >= nlist_count(input)) {
    // Nothing to refer to: a record against the absolute section.
    *external = false;
    *index = N_ABS;
    return true;
  }
  const aout_private_data* d = aout_data(input);
  if (use_entry && d->sym_hashes != nullptr) *h = d->sym_hashes[*index];
  if (*h != nullptr && is_defined(&(*h)->root)) {
    obk_section* in = (*h)->root.u.def.section;
    *external = false;
    *index = output_index_of(st, in->output_section);
    *relocation = (*h)->root.u.def.value + in->output_section->vma + in->output_offset;
    return true;
  }
  int32_t out_index = st.symbol_map.get()[*index];
  if (out_index == -1) {
    if (*h != nullptr) {
      out_index = static_cast<int32_t>(forced_index(st, *h));
    } else {
      const char* name = nlist_name(input, nlist_at(input, *index));
      if (name == nullptr) return false;
      st.info->callbacks->unattached_reloc(st.info, name, input, section, address);
      out_index = 0;
    }
  }
  *index = static_cast<uint32_t>(out_index);
  return true;
}

// The value a record naming a symbol takes in a final link; an undefined
// symbol is reported unless the record is base-relative or the output is
// position-independent.
bool symbol_record_value(final_state& st, obk_handle* input, obk_section* section,
                         uint32_t address, uint32_t index, bool baserel, uint32_t* relocation,
                         aout_link_entry** h) {
  *relocation = 0;
  bool past_end;
  *h = entry_of_index(input, index, &past_end);
  if (past_end) return true;
  if (*h != nullptr && is_defined(&(*h)->root)) {
    obk_section* in = (*h)->root.u.def.section;
    *relocation = (*h)->root.u.def.value + in->output_section->vma + in->output_offset;
    return true;
  }
  if ((*h != nullptr && (*h)->root.type == obk_link_hash_undefweak) || baserel ||
      is_position_independent(st.info))
    return true;
  const char* name = *h != nullptr ? (*h)->root.root.string
                                   : nlist_name(input, nlist_at(input, index));
  if (name == nullptr) return false;
  st.info->callbacks->undefined_symbol(st.info, name, input, section, address, true);
  return true;
}

bool unsupported(obk_handle* input, const obk_reloc_howto* howto, bool extended, uint32_t type) {
  // Empty rows of the table and fields of 8 bytes name nothing this linker
  // can apply.
  if (howto != nullptr && obk_get_reloc_size(howto) <= 4) return false;
  if (extended)
    _obk_error_report("%pB: unsupported relocation type %#x", input, type);
  else
    _obk_error_report("%pB: unsupported relocation type", input);
  obk_set_error(OBK_ERR_BAD_VALUE);
  return true;
}

bool relocate_std(final_state& st, obk_handle* input, obk_section* section, uint8_t* relocs,
                  uint32_t rel_size, uint8_t* contents) {
  obk_handle* output = st.output;
  OBK_ASSERT(aout_data(input)->reloc_entry_size == AOUT_STD_RELOC_SIZE);
  OBK_ASSERT(input->target->header_byteorder == output->target->header_byteorder);
  const bool big = output->target->header_byteorder == OBK_ENDIAN_BIG;

  for (uint32_t i = 0; i < rel_size / AOUT_STD_RELOC_SIZE; ++i) {
    uint8_t* record = relocs + static_cast<size_t>(i) * AOUT_STD_RELOC_SIZE;
    aout_std_reloc_fields f;
    aout_decode_std_reloc(record, big, &f);
    const obk_reloc_howto* howto = aout_std_howto_of(f);
    if (unsupported(input, howto, false, 0)) return false;
    if (!field_fits(howto, section, f.address))
      return field_out_of_range(st, input, section, howto, f.address);
    const uint32_t address = f.address;
    const uint32_t index = f.index;
    const bool symbol_record = f.external || f.baserel;
    aout_link_entry* h = nullptr;
    uint32_t relocation;
    obk_reloc_status status;
    if (is_relocatable(st.info)) {
      if (!f.external)
        relocation = move_of(index_section(input, f.index));
      else if (!retarget_symbol_record(st, input, section, address, true, &f.external, &f.index,
                                       &relocation, &h))
        return false;
      f.address += section->output_offset;
      if (f.pcrel) relocation -= move_of(section);
      aout_encode_std_reloc(f, big, record);
      status = relocation == 0
                   ? obk_reloc_ok
                   : _obk_relocate_contents(howto, input, relocation, contents + address);
    } else {
      if (f.external) {
        if (!symbol_record_value(st, input, section, address, index, f.baserel, &relocation, &h))
          return false;
      } else {
        relocation = move_of(index_section(input, index));
        if (f.pcrel) relocation += section->vma;
      }
      status = _obk_apply_link_reloc(howto, input, section, contents, address, relocation, 0);
    }
    if (!check_status(st, status, input, section, howto, address, h, symbol_record, index))
      return false;
  }
  return true;
}

bool relocate_ext(final_state& st, obk_handle* input, obk_section* section, uint8_t* relocs,
                  uint32_t rel_size, uint8_t* contents) {
  const bool big = st.output->target->header_byteorder == OBK_ENDIAN_BIG;

  for (uint32_t i = 0; i < rel_size / AOUT_EXT_RELOC_SIZE; ++i) {
    uint8_t* record = relocs + static_cast<size_t>(i) * AOUT_EXT_RELOC_SIZE;
    aout_ext_reloc_fields f;
    aout_decode_ext_reloc(record, big, &f);
    const obk_reloc_howto* howto =
        f.type < AOUT_EXT_HOWTO_COUNT ? &aout_ext_howto_table[f.type] : nullptr;
    if (unsupported(input, howto, true, f.type)) return false;
    if (!field_fits(howto, section, f.address))
      return field_out_of_range(st, input, section, howto, f.address);
    // The base-relative kinds always name a symbol.
    const bool baserel = f.type >= 14 && f.type <= 16;
    const bool symbol_record = f.external || baserel;
    const uint32_t address = f.address;
    const uint32_t index = f.index;
    aout_link_entry* h = nullptr;
    uint32_t relocation;
    if (is_relocatable(st.info)) {
      if (!symbol_record)
        relocation = move_of(index_section(input, f.index));
      else if (!retarget_symbol_record(st, input, section, address, !baserel, &f.external,
                                       &f.index, &relocation, &h))
        return false;
      if (howto->pc_relative && !howto->pcrel_offset) relocation -= move_of(section);
      // The addend, not the contents, carries the change.
      f.addend += relocation;
      f.address += section->output_offset;
      aout_encode_ext_reloc(f, big, record);
      continue;
    }
    if (symbol_record) {
      if (!symbol_record_value(st, input, section, address, index, baserel, &relocation, &h))
        return false;
    } else {
      relocation = move_of(index_section(input, index));
      if (howto->pc_relative) relocation += section->vma;
    }
    const obk_reloc_status status =
        _obk_apply_link_reloc(howto, input, section, contents, address, relocation, f.addend);
    if (!check_status(st, status, input, section, howto, address, h, symbol_record, index))
      return false;
  }
  return true;
}

bool write_relocs_at(final_state& st, int64_t* position, const uint8_t* records, uint32_t size) {
  obk_handle* output = st.output;
  if (obk_seek(output, *position, SEEK_SET) != 0 || obk_write(records, size, output) != size)
    return false;
  *position += size;
  // Text relocations end before the data relocations, all before the
  // symbols.
  OBK_ASSERT(*position <= out_data(st)->sym_filepos &&
             (position != &st.treloff || *position <= out_data(st)->data->rel_filepos));
  return true;
}

bool link_input_section(final_state& st, obk_handle* input, obk_section* section,
                        int64_t* reloff, uint32_t rel_size) {
  uint8_t* contents = st.contents.get();
  if (section->size != 0 &&
      !obk_get_section_contents(input, section, contents, 0, section->size))
    return false;
  uint8_t* relocs = st.relocs.get();
  if (rel_size > 0 && (obk_seek(input, section->rel_filepos, SEEK_SET) != 0 ||
                       obk_read(relocs, rel_size, input) != static_cast<int64_t>(rel_size)))
    return false;
  const bool ok = aout_data(input)->reloc_entry_size == AOUT_STD_RELOC_SIZE
                      ? relocate_std(st, input, section, relocs, rel_size, contents)
                      : relocate_ext(st, input, section, relocs, rel_size, contents);
  if (!ok) return false;
  if (!obk_section_set_contents(st.output, section->output_section, contents,
                                section->output_offset, section->size))
    return false;
  if (is_relocatable(st.info) && rel_size > 0 && !write_relocs_at(st, reloff, relocs, rel_size))
    return false;
  return true;
}

// Whether an input of another format holds code of a machine that the
// a.out output cannot name: a known architecture without an a.out machine
// type, or an ELF file of a machine this library does not know.  Images
// of the text formats hold bytes of no particular machine and are taken.
bool foreign_machine(const obk_handle* input) {
  uint32_t type;
  if (obk_handle_arch(input) != obk_arch_unknown)
    return !aout_machine_type(obk_handle_arch(input), obk_handle_mach(input), &type);
  return input->target->flavour == obk_target_elf_flavour;
}

// The relocation bytes of a section that make whole records: the output's
// header counts records.
uint32_t whole_records(const aout_private_data* d, uint32_t bytes) {
  return bytes - bytes % d->reloc_entry_size;
}

bool link_input(final_state& st, obk_handle* input) {
  aout_private_data* d = aout_data(input);
  if (!aout_load_external_symbols(input)) return false;
  bool ok = write_input_symbols(st, input);
  if (ok && d->text->linker_mark)
    ok = link_input_section(st, input, d->text, &st.treloff, whole_records(d, d->hdr->a_trsize));
  if (ok && d->data->linker_mark)
    ok = link_input_section(st, input, d->data, &st.dreloff, whole_records(d, d->hdr->a_drsize));
  if (!st.info->keep_memory) release_symbols(input);
  return ok;
}

bool reloc_link_order(final_state& st, obk_section* o, obk_link_order* p) {
  obk_handle* output = st.output;
  aout_private_data* od = out_data(st);
  obk_link_order_reloc* pr = p->u.reloc.p;
  uint32_t index;
  bool external;
  if (p->type == obk_section_reloc_link_order) {
    external = false;
    if (obk_is_abs_section(pr->u.section)) {
      index = N_ABS | N_EXT;
    } else {
      OBK_ASSERT(pr->u.section->owner == output);
      index = static_cast<uint32_t>(pr->u.section->target_index);
    }
  } else {
    external = true;
    obk_link_hash_entry* entry =
        obk_link_hash_lookup_wrapping(output, st.info, pr->u.name, false, false, true);
    aout_link_entry* h = entry != nullptr ? aout_entry(entry) : nullptr;
    if (h != nullptr && h->indx >= 0) {
      index = static_cast<uint32_t>(h->indx);
    } else if (h != nullptr) {
      index = forced_index(st, h);
    } else {
      st.info->callbacks->unattached_reloc(st.info, pr->u.name, nullptr, nullptr, 0);
      index = 0;
    }
  }
  const obk_reloc_howto* howto = obk_reloc_howto_for_code(output, pr->reloc);
  if (howto == nullptr) {
    obk_set_error(OBK_ERR_BAD_VALUE);
    return false;
  }
  int64_t* reloff;
  if (o == od->text)
    reloff = &st.treloff;
  else if (o == od->data)
    reloff = &st.dreloff;
  else
    _obk_abort_internal(SOURCE, __LINE__, "aout_link_reloc_link_order");

  const bool big = output->target->header_byteorder == OBK_ENDIAN_BIG;
  uint8_t record[AOUT_EXT_RELOC_SIZE] = {};
  if (od->reloc_entry_size == AOUT_STD_RELOC_SIZE) {
    aout_std_reloc_fields f{};
    f.address = p->offset;
    f.index = index;
    f.external = external;
    f.pcrel = howto->pc_relative;
    f.baserel = (howto->type & 8) != 0;
    f.jmptable = (howto->type & 16) != 0;
    f.relative = (howto->type & 32) != 0;
    f.length = obk_log2(obk_get_reloc_size(howto));
    aout_encode_std_reloc(f, big, record);
    // Standard records are in place: the addend goes into the field,
    // which holds zeros until then.
    if (pr->addend != 0) {
      const uint32_t size = obk_get_reloc_size(howto);
      heap_block field(static_cast<uint8_t*>(obk_checked_malloc_zeroed(size)), &std::free);
      if (field == nullptr && size != 0) return false;
      switch (_obk_relocate_contents(howto, output, pr->addend, field.get())) {
        case obk_reloc_ok:
          break;
        case obk_reloc_overflow:
          st.info->callbacks->reloc_overflow(
              st.info, nullptr,
              p->type == obk_section_reloc_link_order ? pr->u.section->name : pr->u.name,
              howto->name, pr->addend, nullptr, nullptr, 0);
          break;
        default:
          _obk_abort_internal(SOURCE, __LINE__, "aout_link_reloc_link_order");
      }
      if (!obk_section_set_contents(output, o, field.get(), p->offset, size)) return false;
    }
  } else {
    aout_ext_reloc_fields f{};
    f.address = p->offset;
    f.index = index;
    f.external = external;
    f.type = howto->type;
    f.addend = pr->addend;
    aout_encode_ext_reloc(f, big, record);
  }
  return write_relocs_at(st, reloff, record, od->reloc_entry_size);
}

// The input sizes this link reads, checked against each input's file so
// that no buffer is made for bytes that are not there.
bool input_fits(obk_handle* input) {
  const aout_private_data* d = aout_data(input);
  const aout_exec_header& x = *d->hdr;
  const int64_t size = obk_file_size(input);
  auto inside = [size](int64_t position, uint64_t count) {
    return position >= 0 && position <= size && count <= static_cast<uint64_t>(size - position);
  };
  if (inside(d->text->filepos, d->text->size) && inside(d->data->filepos, d->data->size) &&
      inside(d->text->rel_filepos, x.a_trsize) && inside(d->data->rel_filepos, x.a_drsize) &&
      inside(d->sym_filepos, x.a_syms))
    return true;
  obk_set_input_error(input, OBK_ERR_TRUNCATED);
  return false;
}

}  // namespace

bool aout_final_link(obk_handle* output, obk_link_info* info,
                     void (*positions)(obk_handle*, int64_t*, int64_t*, int64_t*)) {
  if (is_position_independent(info)) output->file_flags |= OBK_FILE_DYNAMIC;
  final_state st;
  st.info = info;
  st.output = output;
  if (!obk_hash_table_init_sized(&st.includes, new_include_entry, sizeof(include_entry), 251))
    return false;
  st.includes_ready = true;

  uint32_t trsize = 0, drsize = 0, max_contents = 0, max_relocs = 0, max_syms = 0;
  for (obk_handle* sub = info->input_bfds; sub != nullptr; sub = sub->link.next) {
    if (is_relocatable(info)) {
      if (!is_aout(sub)) {
        _obk_error_report("%pB: relocatable link from %s to %s not supported", output,
                          sub->target->name, output->target->name);
        obk_set_error(OBK_ERR_INVALID_OP);
        return false;
      }
      const aout_private_data* d = aout_data(sub);
      trsize += whole_records(d, d->hdr->a_trsize);
      drsize += whole_records(d, d->hdr->a_drsize);
    }
    if (!is_aout(sub)) {
      if (foreign_machine(sub)) {
        _obk_error_report("%pB: architecture %s of input file is incompatible with %s output",
                          sub, obk_handle_arch_printable_name(sub), output->target->name);
        obk_set_error(OBK_ERR_INVALID_OP);
        return false;
      }
      continue;
    }
    if (!input_fits(sub)) return false;
    const aout_private_data* d = aout_data(sub);
    max_contents = std::max({max_contents, d->text->size, d->data->size});
    max_relocs = std::max({max_relocs, d->hdr->a_trsize, d->hdr->a_drsize});
    max_syms = std::max(max_syms, d->hdr->a_syms / AOUT_NLIST_SIZE);
  }

  aout_private_data* od = aout_data(output);
  if (!aout_make_sections(output)) return false;
  if (is_relocatable(info)) {
    trsize += _obk_count_reloc_link_orders(obk_first_link_order(od->text)) * od->reloc_entry_size;
    drsize += _obk_count_reloc_link_orders(obk_first_link_order(od->data)) * od->reloc_entry_size;
  }
  od->hdr->a_trsize = trsize;
  od->hdr->a_drsize = drsize;
  od->hdr->a_entry = output->start_address;

  if (!aout_adjust_sizes_and_addresses(output)) return false;
  positions(output, &st.treloff, &st.dreloff, &st.symoff);
  od->text->rel_filepos = st.treloff;
  od->data->rel_filepos = st.dreloff;
  od->sym_filepos = st.symoff;

  st.strtab = _obk_strtab_init();
  if (st.strtab == nullptr) return false;
  st.contents.reset(static_cast<uint8_t*>(obk_checked_malloc(max_contents)));
  st.relocs.reset(static_cast<uint8_t*>(obk_checked_malloc(max_relocs)));
  st.symbol_map.reset(
      static_cast<int32_t*>(obk_checked_malloc_array(max_syms, sizeof(int32_t))));
  st.output_syms.reset(
      static_cast<uint8_t*>(obk_checked_malloc_array(max_syms + 1, AOUT_NLIST_SIZE)));
  if ((st.contents == nullptr && max_contents != 0) || (st.relocs == nullptr && max_relocs != 0) ||
      (st.symbol_map == nullptr && max_syms != 0) || st.output_syms == nullptr)
    return false;

  if (obk_link_hash_entry* h =
          obk_link_hash_lookup(info->hash, "__DYNAMIC", false, false, false))
    write_other_symbol(h, &st);

  for (obk_handle* sub = info->input_bfds; sub != nullptr; sub = sub->link.next)
    sub->output_begun = 0;
  for (obk_section* o = output->sections; o != nullptr; o = o->next)
    for (obk_link_order* p = obk_first_link_order(o); p != nullptr; p = p->next)
      if (p->type == obk_indirect_link_order) p->u.indirect.section->linker_mark = 1;

  bool link_order_relocs = false;
  for (obk_section* o = output->sections; o != nullptr; o = o->next) {
    for (obk_link_order* p = obk_first_link_order(o); p != nullptr; p = p->next) {
      if (p->type == obk_indirect_link_order && is_aout(p->u.indirect.section->owner)) {
        obk_handle* input = p->u.indirect.section->owner;
        if (!input->output_begun) {
          if (!link_input(st, input)) return false;
          input->output_begun = 1;
        }
      } else if (p->type == obk_section_reloc_link_order ||
                 p->type == obk_symbol_reloc_link_order) {
        link_order_relocs = true;
      } else if (!_obk_default_link_order(output, info, o, p)) {
        return false;
      }
    }
  }

  obk_link_hash_traverse(info->hash, write_other_symbol, &st);

  if (link_order_relocs)
    for (obk_section* o = output->sections; o != nullptr; o = o->next)
      for (obk_link_order* p = obk_first_link_order(o); p != nullptr; p = p->next)
        if ((p->type == obk_section_reloc_link_order || p->type == obk_symbol_reloc_link_order) &&
            !reloc_link_order(st, o, p))
          return false;

  output->symcount = st.symbols_written;
  od->hdr->a_syms = output->symcount * AOUT_NLIST_SIZE;
  od->str_filepos = od->sym_filepos + od->hdr->a_syms;
  od->text->reloc_count = od->hdr->a_trsize / od->reloc_entry_size;
  od->data->reloc_count = od->hdr->a_drsize / od->reloc_entry_size;
  if (obk_seek(output, od->str_filepos, SEEK_SET) != 0) return false;
  if (output->symcount > 0) return aout_write_string_table(output, st.strtab);
  const uint8_t zero[4] = {};
  return obk_write(zero, 4, output) == 4;
}

namespace {

void i386_positions(obk_handle* output, int64_t* treloff, int64_t* dreloff, int64_t* symoff) {
  const aout_exec_header& x = *aout_data(output)->hdr;
  *treloff = AOUT_EXEC_HEADER_SIZE + static_cast<int64_t>(x.a_text) + x.a_data;
  *dreloff = *treloff + x.a_trsize;
  *symoff = *dreloff + x.a_drsize;
}

}  // namespace

bool aout_i386_final_link(obk_handle* output, obk_link_info* info) {
  // The i386 output's records are the standard ones, as writing it makes
  // them; the link counts them before that, also when no input gave the
  // output its architecture (one of an unknown machine, or archives alone).
  aout_data(output)->reloc_entry_size = AOUT_STD_RELOC_SIZE;
  return aout_final_link(output, info, i386_positions);
}
