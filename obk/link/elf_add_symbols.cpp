// ELF symbol adding: the global symbols of a relocatable object, a shared
// object or the needed members of an archive entered into the link hash
// table.  Shared objects' symbols get their version names, default versions
// get indirect symbols for their plain names, weak definitions of shared
// objects find their strong aliases, and an as-needed shared object that
// turns out not to be needed leaves the table as it found it.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "obk/elf/elf_read.h"
#include "obk/link/elf_link.h"

namespace {

constexpr uint32_t DT_NULL = 0, DT_NEEDED = 1, DT_RPATH = 15, DT_SONAME = 14, DT_RUNPATH = 29,
                   DT_AUDIT = 0x6ffffefc;

bool is_dynamic(const obk_handle* h) { return (h->file_flags & OBK_FILE_DYNAMIC) != 0; }
bool is_plugin(const obk_handle* h) { return h != nullptr && (h->file_flags & OBK_FILE_PLUGIN) != 0; }
bool is_common_section(const obk_section* s) { return (s->flags & OBK_SEC_COMMON) != 0; }

bool strip_debugging(const obk_link_info* info) {
  return info->strip == OBK_STRIP_DEBUGGER || info->strip == OBK_STRIP_ALL;
}

// A copy of text in the hash table's memory (null when memory runs out).
char* table_string(obk_link_info* info, const char* text, size_t length) {
  auto* s = static_cast<char*>(obk_hash_allocate(&info->hash->table,
                                                 static_cast<uint32_t>(length + 1)));
  if (s == nullptr) return nullptr;
  std::memcpy(s, text, length);
  s[length] = '\0';
  return s;
}

char* handle_string(obk_handle* h, const char* text) {
  size_t length = std::strlen(text);
  auto* s = static_cast<char*>(obk_pool_alloc(h, static_cast<uint32_t>(length + 1)));
  if (s != nullptr) std::memcpy(s, text, length + 1);
  return s;
}

// 2^power for a message; a power of 32 (from a value above 2^31, which no
// 32-bit alignment can be) shows as 0.
unsigned alignment_bytes(unsigned power) { return power < 32 ? 1u << power : 0u; }

bool is_common_definition(const obk_elf_link_hash_entry* h) {
  return h->root.type == obk_link_hash_defined && !h->def_by_regular && !h->def_by_shared;
}

// ---------------------------------------------------------------------------
// Archives

// Does the archive member at this map entry define name as global data
// (so that a common symbol of the link should be replaced by it)?
bool member_defines_data(obk_handle* archive, const obk_armap_entry& entry, const char* name,
                         bool* failed) {
  obk_handle* member = _obk_archive_member_at(archive, entry.file_offset);
  if (member == nullptr || !obk_detect_format(member, obk_object)) {
    *failed = true;
    return false;
  }
  if (member->target->flavour != obk_target_elf_flavour) return false;
  elf_file_data* t = elf_tdata(member);
  const obk_elf_backend_data* bed = get_elf_backend_data(member);
  elf_section_header* hdr = is_dynamic(member) && t->dynsymtab_section != 0
                                ? &t->dynsymtab_hdr
                                : &t->symtab_hdr;
  const uint32_t count = hdr->sh_size / bed->s->sizeof_sym;
  uint32_t first = t->has_no_locals_first ? 0 : hdr->sh_info;
  if (first >= count) return false;
  std::unique_ptr<elf_raw_symbol, decltype(&std::free)> syms(
      obk_elf_get_elf_syms(member, hdr, count - first, first, nullptr, nullptr, nullptr),
      &std::free);
  if (!syms) return false;
  for (uint32_t i = 0; i < count - first; ++i) {
    const elf_raw_symbol* sym = &syms.get()[i];
    const char* symname = obk_elf_string_from_section(member, hdr->sh_link, sym->st_name);
    if (symname == nullptr || std::strcmp(symname, name) != 0) continue;
    const unsigned bind = elf_st_bind(sym->st_info);
    const bool reserved_low = sym->st_shndx >= static_cast<int32_t>(SHN_LORESERVE) - 0x10000 &&
                              sym->st_shndx < SHN_ABS_INTERNAL;
    return (bind == STB_GLOBAL || bind >= STB_LOOS) &&
           !bed->is_function_type(elf_st_type(sym->st_info)) && sym->st_shndx != SHN_UNDEF &&
           sym->st_shndx != SHN_COMMON_INTERNAL && !reserved_low;
  }
  return false;
}

bool add_archive_symbols(obk_handle* archive, obk_link_info* info) {
  obk_archive_data* ad = obk_archive_data_of(archive);
  if (!archive->has_armap || ad == nullptr) {
    if (obk_archive_next_member(archive, nullptr) == nullptr) return true;
    obk_set_error(OBK_ERR_NO_INDEX);
    return false;
  }
  const uint32_t count = ad->symdef_count;
  if (count == 0) return true;
  std::vector<char> settled(count, 0);
  const obk_armap_entry* map = ad->symdefs;
  const obk_elf_backend_data* bed = get_elf_backend_data(archive);
  bool again;
  do {
    again = false;
    int64_t last = -1;
    for (uint32_t i = 0; i < count; ++i) {
      if (settled[i]) continue;
      const char* name = map[i].name;
      if (name == nullptr) return false;
      if (map[i].file_offset == last) {
        settled[i] = 1;
        continue;
      }
      obk_link_hash_entry* h = bed->elf_backend_archive_symbol_lookup(archive, info, name);
      if (h == OBK_ARMAP_LOOKUP_FAILED) return false;
      if (h == nullptr) continue;
      if (h->type == obk_link_hash_common) {
        bool failed = false;
        if (!member_defines_data(archive, map[i], name, &failed)) {
          if (failed) return false;
          continue;
        }
      } else if (h->type != obk_link_hash_undefined) {
        if (h->type != obk_link_hash_undefweak) settled[i] = 1;
        continue;
      }

      obk_handle* member = _obk_archive_member_at(archive, map[i].file_offset);
      if (member == nullptr || !obk_detect_format(member, obk_object)) return false;
      obk_link_hash_entry* undefs_tail = info->hash->undefs_tail;
      obk_handle* use = member;
      if (!info->callbacks->add_archive_element(info, member, name, &use)) continue;
      if (!use->target->link_add_symbols(use, info)) return false;
      if (info->hash->undefs_tail != undefs_tail) again = true;
      // This entry and the entries of the same member just before it.
      for (uint32_t j = i + 1; j-- > 0 && map[j].file_offset == map[i].file_offset;)
        settled[j] = 1;
      last = map[i].file_offset;
    }
  } while (again);
  return true;
}

// ---------------------------------------------------------------------------
// Shared objects: .dynamic, read-only-after-relocation sections

struct dynamic_names {
  const char* soname = nullptr;
  const char* audit = nullptr;
};

// Appends to the end of a list of needed names.
void append_needed(obk_elf_needed** list, obk_elf_needed* n) {
  while (*list != nullptr) list = &(*list)->next;
  *list = n;
}

bool read_dynamic_section(obk_handle* abfd, obk_link_info* info, obk_elf_link_hash_table* htab,
                          dynamic_names* out) {
  obk_section* s = obk_section_by_name(abfd, ".dynamic");
  if (s == nullptr) return true;
  uint8_t* contents = nullptr;
  if (!obk_section_read_whole(abfd, s, &contents)) return false;
  std::unique_ptr<uint8_t, decltype(&std::free)> hold(contents, &std::free);
  const unsigned link = elf_section_data(s)->this_hdr.sh_link;
  const obk_elf_backend_data* bed = get_elf_backend_data(abfd);
  const uint32_t step = bed->s->sizeof_dyn;
  obk_elf_needed* runpath = nullptr;
  obk_elf_needed* rpath = nullptr;
  auto record = [&](const char* text) -> obk_elf_needed* {
    auto* n = static_cast<obk_elf_needed*>(obk_pool_alloc(abfd, sizeof(obk_elf_needed)));
    char* copy = handle_string(abfd, text);
    if (n == nullptr || copy == nullptr) return nullptr;
    n->next = nullptr;
    n->by = abfd;
    n->name = copy;
    return n;
  };
  (void)info;
  for (uint32_t off = 0; off + step <= s->size; off += step) {
    elf_internal_dyn dyn;
    bed->s->swap_dyn_in(abfd, contents + off, &dyn);
    if (dyn.d_tag == DT_NULL) break;
    if (dyn.d_tag != DT_SONAME && dyn.d_tag != DT_NEEDED && dyn.d_tag != DT_RUNPATH &&
        dyn.d_tag != DT_RPATH && dyn.d_tag != DT_AUDIT)
      continue;
    const char* text = obk_elf_string_from_section(abfd, link, dyn.d_val);
    if (text == nullptr) return false;
    if (dyn.d_tag == DT_SONAME) {
      out->soname = text;
    } else if (dyn.d_tag == DT_AUDIT) {
      out->audit = text;
    } else if (dyn.d_tag == DT_NEEDED) {
      obk_elf_needed* n = record(text);
      if (n == nullptr) return false;
      append_needed(&htab->needed_list, n);
    } else if (dyn.d_tag == DT_RUNPATH) {
      obk_elf_needed* n = record(text);
      if (n == nullptr) return false;
      append_needed(&runpath, n);
      rpath = nullptr;
    } else if (runpath == nullptr) {  // DT_RPATH counts only without DT_RUNPATH
      obk_elf_needed* n = record(text);
      if (n == nullptr) return false;
      append_needed(&rpath, n);
    }
  }
  obk_elf_needed* winner = runpath != nullptr ? runpath : rpath;
  if (winner != nullptr) append_needed(&htab->runpath_list, winner);
  return true;
}

// Allocated sections wholly inside the last PT_GNU_RELRO segment are
// read-only once relocated.
void mark_relro_sections(obk_handle* abfd) {
  elf_file_data* t = elf_tdata(abfd);
  const elf_program_header* relro = nullptr;
  for (unsigned i = 0; t->phdr != nullptr && i < t->elf_header.e_phnum; ++i)
    if (t->phdr[i].p_type == PT_GNU_RELRO) relro = &t->phdr[i];
  if (relro == nullptr) return;
  const uint64_t start = relro->p_vaddr, end = start + relro->p_memsz;
  for (obk_section* s = abfd->sections; s != nullptr; s = s->next)
    if ((s->flags & OBK_SEC_ALLOC) != 0 && s->vma >= start && uint64_t{s->vma} + s->size <= end)
      s->flags |= OBK_SEC_READONLY;
}

// ---------------------------------------------------------------------------
// The snapshot of the table taken before an as-needed shared object

struct table_snapshot {
  bool taken = false;
  std::vector<obk_hash_entry*> buckets;
  uint32_t size = 0, count = 0;
  std::vector<uint8_t> entries;  // entry bytes in bucket order (warning targets behind)
  struct common_state {
    obk_link_hash_entry* h;
    obk_link_common_record* p;
    obk_link_common_record record;
  };
  std::vector<common_state> commons;
  obk_link_hash_entry* undefs = nullptr;
  obk_link_hash_entry* undefs_tail = nullptr;
  bool had_dynstr = false;
  obk_elf_strpool_saved* dynstr = nullptr;
  void* mark = nullptr;

  ~table_snapshot() { std::free(dynstr); }

  template <typename F>
  static void each_entry(obk_elf_link_hash_table* htab, F f) {
    obk_hash_table* table = &htab->root.table;
    for (uint32_t i = 0; i < table->size; ++i)
      for (obk_hash_entry* p = table->table[i]; p != nullptr; p = p->next) {
        auto* h = reinterpret_cast<obk_link_hash_entry*>(p);
        f(h);
        if (h->type == obk_link_hash_warning) f(h->u.i.link);
      }
  }

  bool take(obk_elf_link_hash_table* htab) {
    obk_hash_table* table = &htab->root.table;
    const uint32_t entsize = table->entsize;
    buckets.assign(table->table, table->table + table->size);
    size = table->size;
    count = table->count;
    each_entry(htab, [&](obk_link_hash_entry* h) {
      const auto* bytes = reinterpret_cast<const uint8_t*>(h);
      entries.insert(entries.end(), bytes, bytes + entsize);
      if (h->type == obk_link_hash_common)
        commons.push_back({h, h->u.c.p, *h->u.c.p});
    });
    undefs = htab->root.undefs;
    undefs_tail = htab->root.undefs_tail;
    had_dynstr = htab->dynstr != nullptr;
    if (had_dynstr) {
      dynstr = _obk_elf_strpool_save(htab->dynstr);
      if (dynstr == nullptr) return false;
    }
    mark = obk_hash_allocate(table, 1);
    if (mark == nullptr) return false;
    taken = true;
    return true;
  }

  // Puts the table back as it was; commons keep the larger size and
  // alignment, and every entry keeps its reference from a regular dynamic
  // object (the object may still be loaded by another one at run time).
  void restore(obk_elf_link_hash_table* htab) {
    obk_hash_table* table = &htab->root.table;
    const uint32_t entsize = table->entsize;
    // What adding changed in the common entries, before their bytes return.
    std::vector<std::pair<uint32_t, unsigned>> grown;
    for (const common_state& c : commons)
      grown.emplace_back(c.h->type == obk_link_hash_common ? c.h->u.c.size : 0,
                         c.p->alignment_power);
    // Growth in between freed the array the buckets were taken from: they
    // go back into the current one, cut down to the old size (a shrinking
    // realloc that fails leaves the larger array, which serves as well).
    if (table->size != size) {
      if (void* smaller = std::realloc(table->table, sizeof(obk_hash_entry*) * size))
        table->table = static_cast<obk_hash_entry**>(smaller);
    }
    table->size = size;
    table->count = count;
    _obk_hash_table_changed(table);
    std::copy(buckets.begin(), buckets.end(), table->table);
    htab->root.undefs = undefs;
    htab->root.undefs_tail = undefs_tail;
    size_t at = 0;
    each_entry(htab, [&](obk_link_hash_entry* h) {
      const unsigned ref_dynamic = h->ref_dynamic;
      std::memcpy(static_cast<void*>(h), entries.data() + at, entsize);
      at += entsize;
      h->ref_dynamic |= ref_dynamic;
    });
    for (size_t i = 0; i < commons.size(); ++i) {
      const common_state& c = commons[i];
      c.p->section = c.record.section;
      c.p->alignment_power = std::max(c.record.alignment_power, grown[i].second);
      if (c.h->type == obk_link_hash_common && grown[i].first > c.h->u.c.size)
        c.h->u.c.size = grown[i].first;
    }
    if (had_dynstr) {
      _obk_elf_strpool_restore(htab->dynstr, dynstr);
    } else if (htab->dynstr != nullptr) {
      _obk_elf_strpool_free(htab->dynstr);
      htab->dynstr = nullptr;
    }
    chunk_pool_free_to(table->memory, mark);
  }
};

// ---------------------------------------------------------------------------
// One symbol

struct add_state {
  obk_handle* abfd;
  obk_link_info* info;
  obk_elf_link_hash_table* htab;  // null for a table of another kind
  const obk_elf_backend_data* bed;
  bool dynamic;
  bool add_needed;
  elf_section_header* hdr;  // the symbol table read
  uint32_t extsymoff = 0;
  uint32_t extsymcount = 0;
  obk_elf_link_hash_entry** sym_hashes = nullptr;
  std::vector<uint8_t> versym;  // raw .gnu.version
  // Weak data definitions of a shared object, in the order met (taken
  // newest first).  They are kept here rather than chained through their
  // alias fields: a name that the object defines twice would otherwise be
  // chained twice, closing the chain on itself.
  std::vector<obk_elf_link_hash_entry*> weaks;
  std::unordered_set<obk_elf_link_hash_entry*> weak_set;
  std::vector<obk_elf_link_hash_entry*> nondefault_versions;
};

// The version of symbol index i (ELF tables only); false with the message
// when the file's version data cannot give it.
bool version_of_symbol(add_state& st, uint32_t index, uint16_t* out) {
  elf_file_data* t = elf_tdata(st.abfd);
  if (st.versym.empty() && t->dynversym_section == 0) {
    *out = st.info->default_imported_symver ? static_cast<uint16_t>(t->cverdefs) : 0;
    return true;
  }
  if (uint64_t{index} * 2 + 2 > st.versym.size()) {
    _obk_error_report("%pB: not enough version information", st.abfd);
    obk_set_error(OBK_ERR_BAD_VALUE);
    return false;
  }
  _obk_elf_versym_from_file(st.abfd, st.versym.data() + uint64_t{index} * 2, out);
  return true;
}

// name + "@" (+ "@" for a default version) + the version's name.
bool versioned_name(add_state& st, const elf_raw_symbol* isym, uint16_t iver,
                    obk_section* sec, const char** name) {
  elf_file_data* t = elf_tdata(st.abfd);
  const unsigned vernum = iver & ELF_VERSYM_VERSION;
  const bool hidden = (iver & ELF_VERSYM_HIDDEN) != 0;
  if (!hidden && !(vernum > 1 && (!obk_is_abs_section(sec) ||
                                  st.bed->is_function_type(elf_st_type(isym->st_info)))))
    return true;
  const char* verstr = nullptr;
  if (isym->st_shndx != SHN_UNDEF) {
    if (vernum <= t->cverdefs) verstr = vernum > 1 ? t->verdef[vernum - 1].vd_nodename : "";
    if (verstr == nullptr) {
      _obk_error_report("%pB: %s: invalid version %u (max %d)", st.abfd, *name, vernum,
                        static_cast<int>(t->cverdefs));
      obk_set_error(OBK_ERR_BAD_VALUE);
      return false;
    }
  } else {
    for (elf_version_need* n = t->verref; n != nullptr && verstr == nullptr; n = n->vn_nextref)
      for (elf_version_need_aux* a = n->vn_auxptr; a != nullptr; a = a->vna_nextptr)
        if (a->vna_other == vernum) {
          verstr = a->vna_nodename;
          break;
        }
    if (verstr == nullptr) {
      _obk_error_report("%pB: %s: invalid needed version %d", st.abfd, *name,
                        static_cast<int>(vernum));
      obk_set_error(OBK_ERR_BAD_VALUE);
      return false;
    }
  }
  std::string full = *name;
  full += '@';
  if (!hidden && isym->st_shndx != SHN_UNDEF) full += '@';
  full += verstr;
  char* copy = table_string(st.info, full.data(), full.size());
  if (copy == nullptr) return false;
  *name = copy;
  return true;
}

// The dynamic-ness a default version's indirections pass on.
void pass_indirect_flags(add_state& st, obk_elf_link_hash_entry* target,
                         obk_elf_link_hash_entry* ind, bool* dynsym, bool shared_definition) {
  st.bed->elf_backend_copy_indirect_symbol(st.info, target, ind);
  target->strong_ref_by_shared |= ind->strong_ref_by_shared;
  ind->shared_def_seen |= target->shared_def_seen;
  if (*dynsym) return;
  if (!st.dynamic) {
    if (!obk_link_executable(st.info) || ind->ref_by_shared ||
        (shared_definition && ind->def_by_shared))
      *dynsym = true;
  } else if (ind->ref_by_regular) {
    *dynsym = true;
  }
}

// A definition name@@ver also defines name (an indirect symbol to it) and
// name@ver.
bool add_default_version(add_state& st, obk_elf_link_hash_entry* h, const char* name,
                         elf_raw_symbol* sym, obk_section* sec, uint32_t value,
                         obk_handle** old_owner, bool* dynsym) {
  if (h->version_state == ELF_VERSION_NONE || h->version_state == ELF_VERSION_HIDDEN)
    return true;
  const char* p = std::strchr(name, '@');
  if (h->version_state == ELF_VERSION_UNKNOWN) {
    if (p == nullptr) {
      h->version_state = ELF_VERSION_NONE;
      return true;
    }
    if (p[1] != '@') {
      h->version_state = ELF_VERSION_HIDDEN;
      return true;
    }
    h->version_state = ELF_VERSION_VERSIONED;
  } else if (p == nullptr) {
    return true;
  }
  obk_link_info* info = st.info;
  const size_t shortlen = static_cast<size_t>(p - name);
  const bool collect = (st.bed->flags & ELF_BED_COLLECT) != 0;
  bool skip, override, type_ok, size_ok, matched;
  obk_elf_link_hash_entry* hi = nullptr;

  const char* shortname = table_string(info, name, shortlen);
  if (shortname == nullptr) return false;
  type_ok = size_ok = false;
  matched = true;
  obk_section* tmp_sec = sec;
  uint32_t tmp_value = value;
  if (!_obk_elf_resolve_definition(st.abfd, info, shortname, sym, &tmp_sec, &tmp_value, &hi,
                                   old_owner, nullptr, nullptr, &skip, &override, &type_ok,
                                   &size_ok, &matched))
    return false;
  bool to_nondefault = skip;
  if (!to_nondefault && (hi->def_by_regular || is_common_definition(hi))) {
    if (hi->version_ref.node == nullptr && info->version_info != nullptr) {
      bool hide = false;
      hi->version_ref.node = _obk_elf_link_version_node(info, hi->root.root.string, &hide);
      if (hi->version_ref.node != nullptr && hide) {
        st.bed->elf_backend_hide_symbol(info, hi, true);
        to_nondefault = true;
      }
    }
    if (!to_nondefault && hi->version_ref.node != nullptr &&
        std::strcmp(p + 1 + (p[1] == '@'), hi->version_ref.node->name) != 0)
      to_nondefault = true;
  }

  if (!to_nondefault) {
    if (!override) {
      if (!obk_link_relocatable(info)) {
        obk_link_hash_entry* bh = &hi->root;
        if (bh->type == obk_link_hash_defined && bh->u.def.section->owner != nullptr &&
            is_plugin(bh->u.def.section->owner)) {
          // The plug-in's placeholder definition gives way.
          obk_handle* owner = bh->u.def.section->owner;
          bh->type = obk_link_hash_undefined;
          bh->u.undef.abfd = owner;
        }
        if (!_obk_generic_link_add_one_symbol(info, st.abfd, shortname, OBK_SYM_INDIRECT,
                                              obk_ind_section(), 0, name, false, collect, &bh))
          return false;
        hi = elf_entry(bh);
      }
    } else {
      // A regular definition of the plain name overrides the shared one:
      // the versioned name stands for it.  (A plain name that stands for
      // this very entry already leaves it be: it cannot stand for itself.)
      hi = elf_entry_follow(hi);
      if (hi != h) {
        h->root.type = obk_link_hash_indirect;
        h->root.u.i.link = &hi->root;
        if (h->def_by_shared) {
          h->def_by_shared = 0;
          hi->ref_by_shared = 1;
          if ((hi->ref_by_regular || hi->def_by_regular) &&
              !obk_elf_record_dynamic_symbol(info, hi))
            return false;
        }
      }
      hi = h;
    }
    if (hi->root.type == obk_link_hash_warning) hi = elf_entry(hi->root.u.i.link);
    if (hi->root.type == obk_link_hash_indirect)
      pass_indirect_flags(st, elf_entry(hi->root.u.i.link), hi, dynsym, true);
  }

  // name@ver: an indirect symbol to name@@ver.
  std::string nondefault(name, shortlen);
  nondefault += p + 1;
  const char* nname = table_string(info, nondefault.data(), nondefault.size());
  if (nname == nullptr) return false;
  type_ok = size_ok = false;
  tmp_sec = sec;
  tmp_value = value;
  hi = nullptr;
  if (!_obk_elf_resolve_definition(st.abfd, info, nname, sym, &tmp_sec, &tmp_value, &hi,
                                   old_owner, nullptr, nullptr, &skip, &override, &type_ok,
                                   &size_ok, &matched))
    return false;
  if (skip) return true;
  if (override) {
    if (hi->root.type != obk_link_hash_defined && hi->root.type != obk_link_hash_defweak)
      _obk_error_report("%pB: unexpected redefinition of indirect versioned symbol `%s'",
                        st.abfd, nname);
    return true;
  }
  obk_link_hash_entry* bh = &hi->root;
  if (!_obk_generic_link_add_one_symbol(info, st.abfd, nname, OBK_SYM_INDIRECT,
                                        obk_ind_section(), 0, name, false, collect, &bh))
    return false;
  hi = elf_entry(bh);
  if (hi->root.type == obk_link_hash_indirect) pass_indirect_flags(st, h, hi, dynsym, false);
  return true;
}

// What the steps of adding one symbol share.
struct symbol_add {
  add_state& st;
  uint32_t index;         // in the input's array of global entries
  elf_raw_symbol* isym;
  uint32_t flags = 0;
  uint32_t value;
  bool common;            // the back end takes the symbol for a common
  unsigned bind;
  obk_section* sec = nullptr;
  bool discarded = false;  // defined in a dropped section
  const char* name = nullptr;
  const obk_section* new_sec = nullptr;  // the section before the table had its say
  bool definition = false;
  bool type_change_ok = false, size_change_ok = false;
  bool old_weak = false, matched = false, override = false;
  unsigned old_alignment = 0;
  obk_handle* old_bfd = nullptr;
  unsigned vernum = 0;
  // The final entry, and the one the name found.
  obk_elf_link_hash_entry* h = nullptr;
  obk_elf_link_hash_entry* hi = nullptr;
  bool dynsym = false;  // the symbol must become dynamic

  obk_elf_link_hash_entry*& slot() { return st.sym_hashes[index]; }
};

// How a step that may end the symbol's adding ended: go on, or return
// true or false.
enum class step_result { go_on, done, failed };

// The flags of the binding; false for a local symbol, which is not added.
bool take_binding(symbol_add& s) {
  switch (s.bind) {
    case STB_LOCAL:
      return false;
    case STB_GLOBAL:
      if (s.isym->st_shndx != SHN_UNDEF && !s.common) s.flags = OBK_SYM_GLOBAL;
      break;
    case STB_WEAK:
      s.flags = OBK_SYM_WEAK;
      break;
    case STB_GNU_UNIQUE:
      s.flags = OBK_SYM_UNIQUE_GLOBAL;
      break;
    default:
      break;  // the back end's add-symbol hook decides
  }
  return true;
}

// The symbol's section, from its index.
void find_section(symbol_add& s) {
  elf_raw_symbol* isym = s.isym;
  obk_handle* abfd = s.st.abfd;
  if (isym->st_shndx == SHN_UNDEF) {
    s.sec = obk_und_section();
  } else if (isym->st_shndx == SHN_ABS_INTERNAL) {
    s.sec = obk_abs_section();
  } else if (isym->st_shndx == SHN_COMMON_INTERNAL) {
    s.sec = obk_com_section();
    s.value = isym->st_size;
  } else {
    s.sec = isym->st_shndx > 0
                ? obk_section_from_elf_index(abfd, static_cast<unsigned>(isym->st_shndx))
                : nullptr;
    if (s.sec == nullptr) {
      s.sec = obk_abs_section();
    } else if (obk_elf_section_discarded(s.sec)) {
      // Symbols of a dropped section are references; they keep their
      // visibility.
      s.sec = obk_und_section();
      s.discarded = true;
      isym->st_shndx = SHN_UNDEF;
    } else if ((abfd->file_flags & (OBK_FILE_EXECUTABLE | OBK_FILE_DYNAMIC)) != 0) {
      s.value -= s.sec->vma;
    }
  }
}

// Sections that the library makes for commons, and the back end's say.
step_result place_in_special_section(symbol_add& s) {
  obk_handle* abfd = s.st.abfd;
  elf_raw_symbol* isym = s.isym;
  const obk_elf_backend_data* bed = s.st.bed;
  if (is_common_section(s.sec) && is_plugin(abfd)) {
    obk_section* c = obk_section_by_name(abfd, "COMMON");
    if (c == nullptr)
      c = obk_section_create_with_flags(
          abfd, "COMMON", OBK_SEC_ALLOC | OBK_SEC_COMMON | OBK_SEC_KEEP | OBK_SEC_EXCLUDE);
    if (c == nullptr) return step_result::failed;
    s.sec = c;
  } else if (isym->st_shndx == SHN_COMMON_INTERNAL && elf_st_type(isym->st_info) == STT_TLS &&
             !obk_link_relocatable(s.st.info)) {
    obk_section* c = obk_section_by_name(abfd, ".tcommon");
    if (c == nullptr)
      c = obk_section_create_with_flags(abfd, ".tcommon",
                                        OBK_SEC_ALLOC | OBK_SEC_COMMON | OBK_SEC_KEEP |
                                            OBK_SEC_THREAD_LOCAL | OBK_SEC_LINKER_CREATED);
    if (c == nullptr) return step_result::failed;
    s.sec = c;
  } else if (bed->elf_add_symbol_hook != nullptr) {
    if (!bed->elf_add_symbol_hook(abfd, s.st.info, isym, &s.name, &s.flags, &s.sec, &s.value))
      return step_result::failed;
    if (s.name == nullptr) return step_result::done;
  }
  if (s.sec == nullptr) {
    obk_set_error(OBK_ERR_BAD_VALUE);
    return step_result::failed;
  }
  if (elf_st_type(isym->st_info) == STT_TLS && s.sec->sec_info_type == OBK_SEC_INFO_JUST_SYMS)
    return step_result::done;
  return step_result::go_on;
}

// A defined symbol of an input marked not to export becomes hidden.
void hide_unexported(symbol_add& s) {
  if (!obk_is_und_section(s.sec) && !s.st.dynamic && s.st.abfd->no_export &&
      elf_st_visibility(s.isym->st_other) != STV_INTERNAL)
    s.isym->st_other = static_cast<uint8_t>((s.isym->st_other & ~3u) | STV_HIDDEN);
}

// The versioned name, then the combination with the table's entry.
step_result combine_with_table(symbol_add& s) {
  add_state& st = s.st;
  uint16_t iver = 0;
  if (!version_of_symbol(st, st.extsymoff + s.index, &iver)) return step_result::failed;
  s.vernum = iver & ELF_VERSYM_VERSION;
  if (!versioned_name(st, s.isym, iver, s.sec, &s.name)) return step_result::failed;

  bool skip = false;
  obk_elf_link_hash_entry* looked = nullptr;
  if (!_obk_elf_resolve_definition(st.abfd, st.info, s.name, s.isym, &s.sec, &s.value, &looked,
                                   &s.old_bfd, &s.old_weak, &s.old_alignment, &skip, &s.override,
                                   &s.type_change_ok, &s.size_change_ok, &s.matched))
    return step_result::failed;
  // The input's slot names the entry even when this symbol is skipped
  // (a weak definition that an earlier one wins over): the input's
  // relocations against the symbol still reach the entry through it.
  s.slot() = looked;
  if (skip) return step_result::done;
  if (s.override && s.matched) s.definition = false;
  obk_elf_link_hash_entry* h = elf_entry_follow(looked);
  elf_file_data* t = elf_tdata(st.abfd);
  if (t->verdef != nullptr && s.vernum > 1 && s.definition)
    h->version_ref.verdef = &t->verdef[s.vernum - 1];
  return step_result::go_on;
}

// The symbol goes into the table; the output learns that it holds IFUNC
// or unique symbols.
bool enter_symbol(symbol_add& s) {
  add_state& st = s.st;
  obk_link_info* info = st.info;
  obk_link_hash_entry* bh = s.slot() != nullptr ? &s.slot()->root : nullptr;
  if (!_obk_generic_link_add_one_symbol(info, st.abfd, s.name, s.flags, s.sec, s.value, nullptr,
                                        false, (st.bed->flags & ELF_BED_COLLECT) != 0, &bh))
    return false;
  if (!st.dynamic && info->output_bfd->target->flavour == obk_target_elf_flavour &&
      info->output_bfd->format_data != nullptr) {
    elf_file_data* ot = elf_tdata(info->output_bfd);
    if (elf_st_type(s.isym->st_info) == STT_GNU_IFUNC)
      ot->has_gnu_osabi |= ELF_OSABI_IFUNC | ELF_OSABI_ANY;
    if ((s.flags & OBK_SYM_UNIQUE_GLOBAL) != 0)
      ot->has_gnu_osabi |= ELF_OSABI_UNIQUE | ELF_OSABI_ANY;
  }
  s.hi = elf_entry(bh);
  s.h = elf_entry_follow(s.hi);
  if (s.discarded && st.htab != nullptr) s.h->out_index = -3;
  s.slot() = s.h;
  return true;
}

// Weak data definitions of shared objects look for strong aliases.
void queue_weak_definition(symbol_add& s) {
  add_state& st = s.st;
  obk_elf_link_hash_entry* h = s.h;
  if (st.dynamic && s.definition && (s.flags & OBK_SYM_WEAK) != 0 &&
      !st.bed->is_function_type(elf_st_type(s.isym->st_info)) && st.htab != nullptr &&
      h->alias_or_hash.alias == nullptr) {
    if (st.weak_set.insert(h).second) st.weaks.push_back(h);
  }
}

// The alignment of a common.
void raise_common_alignment(symbol_add& s) {
  obk_elf_link_hash_entry* h = s.h;
  if ((s.common || is_common_section(s.sec)) && h->root.type == obk_link_hash_common) {
    // An alignment above 2^31 cannot be met in a 32-bit address space (and
    // would shift the alignment out of its word): the largest one stands
    // for it.
    const unsigned align =
        s.common ? std::min(obk_log2(s.isym->st_value), 31u) : s.new_sec->alignment_power;
    h->root.u.c.p->alignment_power = std::max(align, s.old_alignment);
  }
}

// References and definitions from regular and shared inputs, and whether
// the symbol must become dynamic.
void mark_references_and_definitions(symbol_add& s) {
  add_state& st = s.st;
  obk_elf_link_hash_entry* h = s.h;
  obk_elf_link_hash_entry* hi = s.hi;
  if (is_plugin(st.abfd)) return;
  if (!st.dynamic) {
    if (!s.definition) {
      h->ref_by_regular = 1;
      if (s.bind != STB_WEAK) h->strong_ref_by_regular = 1;
    } else {
      h->def_by_regular = 1;
      if (h->def_by_shared) {
        h->def_by_shared = 0;
        h->ref_by_shared = 1;
      }
    }
  } else if (!s.definition) {
    h->ref_by_shared = 1;
    hi->ref_by_shared = 1;
  } else {
    h->def_by_shared = 1;
    hi->def_by_shared = 1;
  }
  if (h != hi && hi->made_local) {
    // The indirect name was made local: the real one stays as it is.
  } else if (!st.dynamic) {
    if (obk_link_shared(st.info) || h->def_by_shared || h->ref_by_shared) s.dynsym = true;
  } else if (h->def_by_regular || h->ref_by_regular ||
             (h->is_weak_alias && h->alias_or_hash.alias->dyn_index != -1)) {
    s.dynsym = true;
  }
}

// Default versions: name@@ver also defines name and name@ver.
bool add_default_versions(symbol_add& s) {
  obk_elf_link_hash_entry* h = s.h;
  if (!((s.definition || (!s.override && h->root.type == obk_link_hash_common)) &&
        !(s.hi != h && s.hi->version_state == ELF_VERSION_HIDDEN)))
    return true;
  return add_default_version(s.st, h, s.name, s.isym, s.sec, s.value, &s.old_bfd, &s.dynsym);
}

// A common that met a definition: the definition's alignment should be
// no smaller than the common's.
void check_common_alignment(symbol_add& s) {
  obk_elf_link_hash_entry* h = s.h;
  if (!((s.old_alignment != 0 || s.common) && h->root.type != obk_link_hash_common)) return;
  if (!elf_entry_is_defined(h)) {
    _obk_assert_report("obk/elflink", __LINE__);
    return;
  }
  obk_section* dsec = h->root.u.def.section;
  const uint32_t dvalue = h->root.u.def.value;
  const unsigned symbol_align = dvalue != 0 ? static_cast<unsigned>(__builtin_ctz(dvalue)) : ~0u;
  unsigned normal_align = symbol_align;
  if (dsec->owner != nullptr && !is_dynamic(dsec->owner) && !is_plugin(dsec->owner))
    normal_align = std::min(dsec->alignment_power, symbol_align);
  unsigned common_align;
  obk_handle *common_bfd, *normal_bfd;
  if (s.old_alignment != 0) {
    common_align = s.old_alignment;
    common_bfd = s.old_bfd;
    normal_bfd = s.st.abfd;
  } else {
    common_align = obk_log2(s.isym->st_value);
    common_bfd = s.st.abfd;
    normal_bfd = s.old_bfd;
  }
  if (normal_align >= common_align || common_bfd == nullptr) return;
  if (normal_bfd == nullptr)
    _obk_error_report(
        "warning: alignment %u of common symbol `%s' in %pB is greater than the "
        "alignment (%u) of its section %pA",
        alignment_bytes(common_align), s.name, common_bfd, alignment_bytes(normal_align), dsec);
  else
    _obk_error_report("warning: alignment %u of symbol `%s' in %pB is smaller than %u in %pB",
                      alignment_bytes(normal_align), s.name, normal_bfd,
                      alignment_bytes(common_align), common_bfd);
}

// The entry's size, and a warning when a definition changes it.
void settle_size(symbol_add& s) {
  obk_elf_link_hash_entry* h = s.h;
  const elf_raw_symbol* isym = s.isym;
  if (isym->st_size != 0 && isym->st_shndx != SHN_UNDEF && (s.definition || h->size == 0)) {
    if (h->size != 0 && h->size != isym->st_size && !s.size_change_ok && s.old_bfd != nullptr)
      _obk_error_report("warning: size of symbol `%s' changed from %llu in %pB to %llu in %pB",
                        s.name, static_cast<unsigned long long>(h->size), s.old_bfd,
                        static_cast<unsigned long long>(isym->st_size), s.st.abfd);
    h->size = isym->st_size;
  }
  if (h->root.type == obk_link_hash_common) h->size = h->root.u.c.size;
}

// The entry's type, and a warning when a definition changes it.
void settle_type(symbol_add& s) {
  obk_elf_link_hash_entry* h = s.h;
  const unsigned symtype = elf_st_type(s.isym->st_info);
  if (symtype == STT_NOTYPE ||
      !((s.definition && (s.flags & OBK_SYM_WEAK) == 0) ||
        (s.old_weak && h->root.type == obk_link_hash_common) || h->type == STT_NOTYPE))
    return;
  const unsigned type = symtype == STT_GNU_IFUNC && s.st.dynamic ? STT_FUNC : symtype;
  if (h->type == type) return;
  if (h->type != STT_NOTYPE && !s.type_change_ok)
    _obk_error_report("warning: type of symbol `%s' changed from %d to %d in %pB", s.name,
                      static_cast<int>(h->type), static_cast<int>(type), s.st.abfd);
  h->type = static_cast<uint8_t>(type);
}

// Visibility and the target's bits; what never becomes dynamic.
void merge_visibility_and_target_bits(symbol_add& s) {
  obk_elf_link_hash_entry* h = s.h;
  add_state& st = s.st;
  _obk_elf_merge_symbol_visibility(st.abfd, h, s.isym, s.sec, s.definition, st.dynamic);
  if (s.definition && (s.sec->flags & OBK_SEC_DEBUGGING) != 0 && !obk_link_relocatable(st.info))
    s.dynsym = false;
  if (is_plugin(st.abfd)) s.dynsym = false;
  if (s.definition) {
    h->target_internal = s.isym->st_target_internal;
    h->unique_binding = (s.flags & OBK_SYM_UNIQUE_GLOBAL) != 0;
  }
}

// name@ver definitions of regular inputs, for the check after the loop.
void queue_nondefault_version(symbol_add& s) {
  if (!s.definition || s.st.dynamic) return;
  const char* p = std::strchr(s.name, '@');
  if (p != nullptr && p[1] != '@') s.st.nondefault_versions.push_back(s.h);
}

// A symbol that must become dynamic gets its index (with its strong
// alias); a dynamic one that is hidden after all is made local.
bool settle_dynamic_index(symbol_add& s) {
  obk_elf_link_hash_entry* h = s.h;
  obk_link_info* info = s.st.info;
  if (s.dynsym && h->dyn_index == -1) {
    if (!obk_elf_record_dynamic_symbol(info, h)) return false;
    if (h->is_weak_alias && h->alias_or_hash.alias->dyn_index == -1 &&
        !obk_elf_record_dynamic_symbol(info, h->alias_or_hash.alias))
      return false;
  } else if (h->dyn_index != -1) {
    const unsigned vis = elf_st_visibility(h->other);
    if (vis == STV_INTERNAL || vis == STV_HIDDEN) {
      s.st.bed->elf_backend_hide_symbol(info, h, true);
      s.dynsym = false;
    }
  }
  return true;
}

// A symbol that makes an as-needed object needed.
bool note_needed_object(symbol_add& s) {
  add_state& st = s.st;
  obk_link_info* info = st.info;
  obk_elf_link_hash_entry* h = s.h;
  elf_file_data* t = elf_tdata(st.abfd);
  if (st.add_needed || !s.matched || !s.definition ||
      !((s.dynsym && h->strong_ref_by_regular && !is_plugin(s.old_bfd)) ||
        (h->strong_ref_by_shared && (t->dyn_lib_class & DYN_AS_NEEDED) != 0 &&
         !obk_elf_needed_by_chain(t->dt_name, st.htab->needed_list, nullptr))))
    return true;
  info->callbacks->map_message(info, "%!", t->dt_name, s.old_bfd, h->root.root.string);
  if (s.old_bfd != nullptr && (t->dyn_lib_class & DYN_NO_NEEDED) != 0) {
    _obk_error_report("%pB: undefined reference to symbol '%s'", s.old_bfd, s.name);
    obk_set_error(OBK_ERR_DSO_MISSING);
    return false;
  }
  t->dyn_lib_class &= ~DYN_AS_NEEDED;
  st.add_needed = true;
  int ret = _obk_elf_add_dt_needed_tag(st.abfd, info, t->dt_name, true);
  if (ret < 0) return false;
  if (ret != 0) _obk_assert_report("obk/elflink", __LINE__);
  return true;
}

bool add_one_symbol(add_state& st, uint32_t i, elf_raw_symbol* isym) {
  symbol_add s{.st = st,
               .index = i,
               .isym = isym,
               .value = isym->st_value,
               .common = st.bed->common_definition(isym),
               .bind = elf_st_bind(isym->st_info)};
  if (!take_binding(s)) return true;
  find_section(s);
  s.name = obk_elf_string_from_section(st.abfd, st.hdr->sh_link, isym->st_name);
  if (s.name == nullptr) return false;
  if (const step_result r = place_in_special_section(s); r != step_result::go_on)
    return r == step_result::done;

  s.new_sec = s.sec;
  s.definition = !obk_is_und_section(s.sec) && !is_common_section(s.sec);
  s.type_change_ok = (st.bed->flags & ELF_BED_TYPE_CHANGE_OK) != 0;
  // Before the versioned name, which does not depend on it.
  hide_unexported(s);
  if (st.htab != nullptr) {
    if (const step_result r = combine_with_table(s); r != step_result::go_on)
      return r == step_result::done;
  }
  if (!enter_symbol(s)) return false;
  queue_weak_definition(s);
  raise_common_alignment(s);
  if (st.htab == nullptr) return true;

  mark_references_and_definitions(s);
  if (!add_default_versions(s)) return false;
  check_common_alignment(s);
  settle_size(s);
  settle_type(s);
  merge_visibility_and_target_bits(s);
  queue_nondefault_version(s);
  return settle_dynamic_index(s) && note_needed_object(s);
}

// After the loop: a regular definition name@ver at the same place as name
// makes name an indirect symbol to name@ver.
void resolve_nondefault_aliases(add_state& st) {
  for (obk_elf_link_hash_entry* h : st.nondefault_versions) {
    const char* full = h->root.root.string;
    const char* p = std::strchr(full, '@');
    if (p == nullptr || !elf_entry_is_defined(h)) continue;
    std::string shortname(full, p);
    obk_elf_link_hash_entry* hi =
        elf_entry_lookup(st.htab, shortname.c_str(), false, false, false);
    if (hi == nullptr || hi->root.type != h->root.type ||
        hi->root.u.def.value != h->root.u.def.value ||
        hi->root.u.def.section != h->root.u.def.section)
      continue;
    st.bed->elf_backend_hide_symbol(st.info, hi, true);
    hi->root.type = obk_link_hash_indirect;
    hi->root.u.i.link = &h->root;
    st.bed->elf_backend_copy_indirect_symbol(st.info, h, hi);
    for (uint32_t k = 0; k < st.extsymcount; ++k)
      if (st.sym_hashes[k] == hi) {
        st.sym_hashes[k] = h;
        break;
      }
  }
}

// Weak data definitions of a shared object take the strong definition at the
// same place (the largest, when there are several) as their alias.
bool link_weak_aliases(add_state& st) {
  std::vector<obk_elf_link_hash_entry*> sorted;
  for (uint32_t k = 0; k < st.extsymcount; ++k) {
    obk_elf_link_hash_entry* h = st.sym_hashes[k];
    if (h != nullptr && h->root.type == obk_link_hash_defined &&
        !st.bed->is_function_type(h->type))
      sorted.push_back(h);
  }
  auto key_less = [](const obk_elf_link_hash_entry* a, const obk_elf_link_hash_entry* b) {
    if (a->root.u.def.value != b->root.u.def.value)
      return a->root.u.def.value < b->root.u.def.value;
    if (a->root.u.def.section->id != b->root.u.def.section->id)
      return a->root.u.def.section->id < b->root.u.def.section->id;
    return a->size < b->size;
  };
  std::stable_sort(sorted.begin(), sorted.end(), key_less);

  for (auto w = st.weaks.rbegin(); w != st.weaks.rend(); ++w) {
    obk_elf_link_hash_entry* hlook = *w;
    if (!elf_entry_is_defined(hlook)) continue;
    const obk_section* slook = hlook->root.u.def.section;
    const uint32_t vlook = hlook->root.u.def.value;
    auto same_place = [&](const obk_elf_link_hash_entry* h) {
      return h->root.u.def.section == slook && h->root.u.def.value == vlook;
    };
    // The run of entries at this place; the largest comes last.
    auto lo = std::lower_bound(sorted.begin(), sorted.end(), hlook,
                               [&](const obk_elf_link_hash_entry* a, const obk_elf_link_hash_entry*) {
                                 return a->root.u.def.value < vlook ||
                                        (a->root.u.def.value == vlook &&
                                         a->root.u.def.section->id < slook->id);
                               });
    auto hi_end = lo;
    while (hi_end != sorted.end() && (*hi_end)->root.u.def.value == vlook &&
           (*hi_end)->root.u.def.section->id == slook->id)
      ++hi_end;
    for (auto it = hi_end; it != lo;) {
      obk_elf_link_hash_entry* h = *--it;
      if (!same_place(h)) break;
      if (h == hlook) continue;
      hlook->alias_or_hash.alias = h;
      hlook->is_weak_alias = 1;
      // Into h's ring of aliases (a ring of one when h has none yet).
      obk_elf_link_hash_entry* t = h;
      for (size_t steps = sorted.size() + st.weaks.size();
           t->alias_or_hash.alias != nullptr && t->alias_or_hash.alias != h && steps != 0;
           --steps)
        t = t->alias_or_hash.alias;
      t->alias_or_hash.alias = hlook;
      if (hlook->dyn_index != -1 && h->dyn_index == -1 &&
          !obk_elf_record_dynamic_symbol(st.info, h))
        return false;
      if (h->dyn_index != -1 && hlook->dyn_index == -1 &&
          !obk_elf_record_dynamic_symbol(st.info, hlook))
        return false;
      break;
    }
  }
  return true;
}

// With a plug-in at work, the globals that regular inputs' relocations name
// are referenced by a real (not intermediate) object.
bool note_relocation_references(add_state& st) {
  obk_handle* abfd = st.abfd;
  for (obk_section* s = abfd->sections; s != nullptr; s = s->next) {
    if ((s->flags & OBK_SEC_RELOC) == 0 || s->reloc_count == 0 ||
        (s->flags & OBK_SEC_EXCLUDE) != 0 ||
        ((s->flags & OBK_SEC_DEBUGGING) != 0 && strip_debugging(st.info)))
      continue;
    elf_internal_rela* relocs =
        _obk_elf_link_load_relocs(abfd, s, nullptr, nullptr, st.info->keep_memory);
    if (relocs == nullptr) return false;
    for (uint32_t k = 0; k < s->reloc_count; ++k) {
      const uint32_t index = relocs[k].r_info >> 8;
      if (index < st.extsymoff || index - st.extsymoff >= st.extsymcount) continue;
      obk_elf_link_hash_entry* h = st.sym_hashes[index - st.extsymoff];
      if (h == nullptr) continue;
      h = elf_entry_follow(h);
      h->root.ref_regular = 1;
    }
    if (elf_section_data(s)->relocs != relocs) std::free(relocs);
  }
  return true;
}

// ".stab" and ".stab.<digit>..." sections share the input's ".stabstr".
bool link_stabs(add_state& st) {
  obk_handle* abfd = st.abfd;
  obk_section* stabstr = obk_section_by_name(abfd, ".stabstr");
  if (stabstr == nullptr) return true;
  uint32_t string_offset = 0;
  for (obk_section* s = abfd->sections; s != nullptr; s = s->next) {
    const char* n = s->name;
    if (std::strncmp(n, ".stab", 5) != 0 ||
        !(n[5] == '\0' || (n[5] == '.' && n[6] >= '0' && n[6] <= '9')))
      continue;
    if ((s->flags & OBK_SEC_MERGE) != 0 ||
        (s->output_section != nullptr && obk_is_abs_section(s->output_section)))
      continue;
    elf_section_info* esd = elf_section_data(s);
    if (!_obk_stabs_link_section(abfd, &st.htab->stabs, s, stabstr, &esd->sec_info,
                                 &string_offset))
      return false;
    if (esd->sec_info != nullptr) s->sec_info_type = OBK_SEC_INFO_STABS;
  }
  return true;
}

// The global table is far larger than the caches, and each symbol's
// lookup would wait for its bucket and then for its chain's first entry.
// The names of the symbols a little ahead are hashed early and their
// buckets asked for; a few symbols later, their chains' first entries; a
// few more, the names those entries hold, which a lookup that finds the
// entry compares in full; the lookups of the symbol itself take the hash.
// (Only the plain name is looked ahead: the lookup of a versioned or
// wrapped name merely misses the hints.)
class symbol_lookahead {
 public:
  symbol_lookahead(const add_state& st, const elf_raw_symbol* syms)
      : syms_(syms), count_(st.extsymcount) {
    elf_file_data* t = elf_tdata(st.abfd);
    const unsigned link = st.hdr->sh_link;
    // Only a string table that was read and ends in a NUL, as a sound one
    // does: hashing a name must not run past it.
    const elf_section_header* strings =
        t->elf_sect_ptr != nullptr && link < t->num_elf_sections ? t->elf_sect_ptr[link] : nullptr;
    if (st.info->hash != nullptr && strings != nullptr && strings->contents != nullptr &&
        strings->sh_size != 0 && strings->contents[strings->sh_size - 1] == '\0') {
      table_ = &st.info->hash->table;
      strings_ = reinterpret_cast<const char*>(strings->contents);
      string_bytes_ = strings->sh_size;
    }
    for (uint32_t j = 0; j < kBucketAhead; ++j) hash_ahead(j);
    for (uint32_t j = 0; j < kChainAhead; ++j) chain_ahead(j);
    for (uint32_t j = 0; j < kKeyAhead; ++j) key_ahead(j);
  }

  void step(uint32_t i) {
    hash_ahead(i + kBucketAhead);
    chain_ahead(i + kChainAhead);
    key_ahead(i + kKeyAhead);
  }

  // The lookups of symbol i's name take the hash worked out for it.
  void hint(uint32_t i) {
    if (table_ != nullptr && i < count_ && valid_[i % kRing])
      _obk_hash_hint(table_, strings_ + syms_[i].st_name, hashes_[i % kRing]);
  }

  void forget() {
    if (table_ != nullptr) _obk_hash_hint(table_, nullptr, 0);
  }

 private:
  static constexpr uint32_t kBucketAhead = 16, kChainAhead = 8, kKeyAhead = 4, kRing = 32;

  void hash_ahead(uint32_t j) {
    if (table_ == nullptr || j >= count_) return;
    const elf_raw_symbol& sym = syms_[j];
    // Named globals only, at offsets the table holds.
    const bool wanted = elf_st_bind(sym.st_info) != STB_LOCAL && sym.st_name != 0 &&
                        sym.st_name < string_bytes_;
    valid_[j % kRing] = wanted;
    if (wanted) hashes_[j % kRing] = _obk_hash_prefetch_bucket(table_, strings_ + sym.st_name);
  }

  void chain_ahead(uint32_t j) {
    if (table_ != nullptr && j < count_ && valid_[j % kRing])
      _obk_hash_prefetch_chain(table_, hashes_[j % kRing]);
  }

  void key_ahead(uint32_t j) {
    if (table_ != nullptr && j < count_ && valid_[j % kRing])
      _obk_hash_prefetch_key(table_, hashes_[j % kRing]);
  }

  const elf_raw_symbol* syms_;
  uint32_t count_;
  obk_hash_table* table_ = nullptr;
  const char* strings_ = nullptr;
  uint64_t string_bytes_ = 0;
  uint32_t hashes_[kRing] = {};
  bool valid_[kRing] = {};
};

bool add_object_symbols(obk_handle* abfd, obk_link_info* info) {
  add_state st;
  st.abfd = abfd;
  st.info = info;
  st.htab = obk_elf_link_table(info);
  st.bed = get_elf_backend_data(abfd);
  st.dynamic = is_dynamic(abfd);
  elf_file_data* t = elf_tdata(abfd);
  const obk_elf_backend_data* bed = st.bed;

  // Shared objects only go into ELF links of their own vector.
  if (st.dynamic) {
    if (obk_link_relocatable(info)) {
      obk_set_error(OBK_ERR_INVALID_OP);
      return false;
    }
    if (st.htab == nullptr || info->output_bfd->target != abfd->target) {
      obk_set_error(OBK_ERR_WRONG_FORMAT);
      return false;
    }
  }

  // The alternative machine numbers.
  const uint32_t machine = t->elf_header.e_machine;
  if (info->warn_alternate_em && machine != bed->elf_machine_code &&
      ((bed->elf_machine_alt1 != 0 && machine == bed->elf_machine_alt1) ||
       (bed->elf_machine_alt2 != 0 && machine == bed->elf_machine_alt2)))
    _obk_error_report("alternate ELF machine code found (%d) in %pB, expecting %d",
                      static_cast<int>(machine), abfd, static_cast<int>(bed->elf_machine_code));

  // Link warnings.
  static const char warning_prefix[] = ".gnu.warning.";
  for (obk_section* s = abfd->sections; s != nullptr; s = s->next) {
    if (std::strncmp(s->name, warning_prefix, sizeof warning_prefix - 1) != 0) continue;
    const char* symbol = s->name + sizeof warning_prefix - 1;
    if (st.dynamic) {
      obk_link_hash_entry* h = obk_link_hash_lookup(info->hash, symbol, false, false, true);
      if (h != nullptr && (h->type == obk_link_hash_defined || h->type == obk_link_hash_defweak))
        continue;
    }
    uint8_t* contents = nullptr;
    if (!obk_section_read_whole(abfd, s, &contents)) return false;
    std::unique_ptr<uint8_t, decltype(&std::free)> hold(contents, &std::free);
    auto* text = static_cast<char*>(obk_pool_alloc(abfd, s->size + 1));
    if (text == nullptr) return false;
    if (s->size != 0) std::memcpy(text, contents, s->size);
    text[s->size] = '\0';
    if (!_obk_generic_link_add_one_symbol(info, abfd, symbol, OBK_SYM_WARNING, s, 0, text, false,
                                          (bed->flags & ELF_BED_COLLECT) != 0, nullptr))
      return false;
    if (obk_link_executable(info)) {
      // The text is no part of the output.
      s->size = 0;
      s->flags |= OBK_SEC_EXCLUDE;
    }
  }

  // 4, 5. Dynamic sections, and a shared object's own data.
  st.add_needed = true;
  if (!st.dynamic) {
    if (!obk_elf_just_symbols(abfd) &&
        (obk_link_pic(info) || (!obk_link_relocatable(info) && info->nointerp &&
                                (info->export_dynamic || info->dynamic))) &&
        st.htab != nullptr && info->output_bfd->target == abfd->target &&
        !st.htab->dynamic_sections_made &&
        !_obk_elf_link_make_dynamic_sections(abfd, info))
      return false;
  } else {
    if (obk_elf_just_symbols(abfd)) _obk_abort_internal(__FILE__, __LINE__, "elf_link_add_object_symbols");
    st.add_needed =
        (t->dyn_lib_class & (DYN_AS_NEEDED | DYN_ADD_NEEDED_TAG | DYN_NO_NEEDED)) == 0;
    dynamic_names names;
    if (!read_dynamic_section(abfd, info, st.htab, &names)) return false;
    mark_relro_sections(abfd);
    // A shared object contributes no sections to the output.
    _obk_section_list_clear(abfd);
    const char* soname = names.soname != nullptr ? names.soname
                         : t->dt_name != nullptr ? t->dt_name
                                                 : abfd->filename;
    t->dt_name = soname;
    int ret = _obk_elf_add_dt_needed_tag(abfd, info, soname, st.add_needed);
    if (ret < 0) return false;
    if (ret > 0) return true;  // already in the link
    t->dt_audit = names.audit;
  }

  // The symbol table.
  st.hdr = st.dynamic && t->dynsymtab_section != 0 ? &t->dynsymtab_hdr : &t->symtab_hdr;
  const uint32_t symcount = st.hdr->sh_size / bed->s->sizeof_sym;
  if (t->has_no_locals_first) {
    st.extsymoff = 0;
  } else {
    st.extsymoff = st.hdr->sh_info;
  }
  st.extsymcount = symcount > st.extsymoff ? symcount - st.extsymoff : 0;
  std::unique_ptr<elf_raw_symbol, decltype(&std::free)> isymbuf(nullptr, &std::free);
  if (st.extsymcount != 0) {
    isymbuf.reset(obk_elf_get_elf_syms(abfd, st.hdr, st.extsymcount, st.extsymoff, nullptr,
                                       nullptr, nullptr));
    if (!isymbuf) return false;
    if (t->sym_hashes == nullptr) {
      t->sym_hashes = static_cast<obk_elf_link_hash_entry**>(
          obk_pool_zalloc_array(abfd, st.extsymcount, sizeof(obk_elf_link_hash_entry*)));
      if (t->sym_hashes == nullptr) return false;
    }
    st.sym_hashes = t->sym_hashes;
  }

  // Versions of a shared object.
  if (st.dynamic) {
    if ((t->dynverdef_section != 0 || t->dynverref_section != 0 ||
         info->default_imported_symver) &&
        !_obk_elf_read_version_tables(abfd, info->default_imported_symver))
      return false;
    if (t->dynversym_section != 0) {
      const elf_section_header* vh = &t->dynversym_hdr;
      if (!elf_read::range_in_file(abfd, vh->sh_offset, vh->sh_size)) {
        obk_set_error(OBK_ERR_TRUNCATED);
        return false;
      }
      st.versym.resize(vh->sh_size);
      if (!elf_read::read_at(abfd, vh->sh_offset, st.versym.data(), vh->sh_size)) return false;
    }
  }

  // An as-needed object may leave again.
  table_snapshot snapshot;
  if ((t->dyn_lib_class & DYN_AS_NEEDED) != 0) {
    if (!snapshot.take(st.htab)) return false;
    if (!bed->notice_as_needed(abfd, info, 0)) return false;
  }

  // The symbols.
  symbol_lookahead ahead(st, isymbuf.get());
  for (uint32_t i = 0; i < st.extsymcount; ++i) {
    ahead.step(i);
    ahead.hint(i);
    const bool added = add_one_symbol(st, i, &isymbuf.get()[i]);
    ahead.forget();
    if (!added) return false;
  }

  // References from relocations, with a plug-in at work.
  if (info->plugin_active && !obk_link_relocatable(info) && !is_plugin(abfd) &&
      !obk_elf_just_symbols(abfd) && st.extsymcount != 0 && !st.dynamic &&
      !note_relocation_references(st))
    return false;

  // An as-needed object that nothing needed.
  if (snapshot.taken) {
    if ((t->dyn_lib_class & DYN_AS_NEEDED) != 0) {
      if (st.sym_hashes != nullptr)
        std::memset(st.sym_hashes, 0, st.extsymcount * sizeof(obk_elf_link_hash_entry*));
      snapshot.restore(st.htab);
      return bed->notice_as_needed(abfd, info, 1);
    }
    if (!bed->notice_as_needed(abfd, info, 2)) return false;
  }

  // .symver name, name@ver: references to name become name@ver.
  if (!obk_link_relocatable(info) && st.htab != nullptr) resolve_nondefault_aliases(st);

  // Weak aliases.
  if (!st.weaks.empty() && !link_weak_aliases(st)) return false;

  // The back end's directives.
  if (bed->check_directives != nullptr && !bed->check_directives(abfd, info)) return false;

  // Stabs.
  if (!st.dynamic && !info->traditional_format && st.htab != nullptr &&
      !strip_debugging(info) && !link_stabs(st))
    return false;

  // The inputs loaded.
  if (st.htab != nullptr && st.add_needed) {
    auto* n = static_cast<obk_elf_loaded*>(obk_pool_alloc(abfd, sizeof(obk_elf_loaded)));
    if (n == nullptr) return false;
    n->handle = abfd;
    n->next = st.htab->loaded_list;
    st.htab->loaded_list = n;
  }
  return true;
}

}  // namespace

bool elf_link_add_object_symbols(obk_handle* abfd, obk_link_info* info) {
  switch (abfd->format) {
    case obk_object:
      return add_object_symbols(abfd, info);
    case obk_archive:
      return add_archive_symbols(abfd, info);
    default:
      obk_set_error(OBK_ERR_WRONG_FORMAT);
      return false;
  }
}

// The i386 vectors' inputs also go into links whose output format keeps the
// generic link hash table (flat binary, hex, S-records, a.out).  Such a link
// adds every input the generic way, ELF ones too, so that its rules hold for
// all of them alike: an archive member, for one, comes in only when it really
// defines the symbol the map names it for.
bool _obk_elf_link_add_symbols(obk_handle* input, obk_link_info* info) {
  if (!_obk_elf_input_alignments_valid(input)) return false;
  if (info->hash != nullptr && info->hash->type == OBK_GENERIC_LINK_TABLE)
    return _obk_plain_link_add_symbols(input, info);
  return elf_link_add_object_symbols(input, info);
}

obk_link_hash_entry* obk_elf_armap_entry_lookup(obk_handle* archive, obk_link_info* info,
                                                const char* name) {
  obk_link_hash_entry* h = obk_link_hash_lookup(info->hash, name, false, false, true);
  if (h != nullptr) return h;
  const char* p = std::strchr(name, '@');
  if (p == nullptr || p[1] != '@') return nullptr;
  const size_t len = std::strlen(name);
  const size_t first = static_cast<size_t>(p - name) + 1;
  auto* copy = static_cast<char*>(obk_pool_alloc(archive, static_cast<uint32_t>(len)));
  if (copy == nullptr) return OBK_ARMAP_LOOKUP_FAILED;
  // name@ver first, then the plain name.
  std::memcpy(copy, name, first);
  std::memcpy(copy + first, p + 2, len - first - 1);
  copy[len - 1] = '\0';
  h = obk_link_hash_lookup(info->hash, copy, false, false, true);
  if (h == nullptr) {
    copy[first - 1] = '\0';
    h = obk_link_hash_lookup(info->hash, copy, false, false, true);
  }
  obk_pool_release(archive, copy);
  return h;
}

bool obk_elf_as_needed_notice(obk_handle* input, obk_link_info* info, int action) {
  return info->callbacks->notice(info, nullptr, nullptr, input, nullptr, 0,
                                 static_cast<uint32_t>(action));
}

bool obk_elf_needed_by_chain(const char* name, obk_elf_needed* list, obk_elf_needed* stop) {
  if (name == nullptr) return false;
  for (obk_elf_needed* look = list; look != stop; look = look->next) {
    if (std::strcmp(name, look->name) != 0) continue;
    // A library needed only by an as-needed one counts when that one is
    // needed; its own name comes earlier in the list.
    if ((obk_elf_dynlib_class(look->by) & DYN_AS_NEEDED) == 0 ||
        obk_elf_needed_by_chain(obk_elf_soname_of(look->by), list, look))
      return true;
  }
  return false;
}
