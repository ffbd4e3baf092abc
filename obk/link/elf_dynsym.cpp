// Dynamic symbols and symbol versions: which symbols get a .dynsym slot
// (global entries and chosen local symbols of inputs) and in what order,
// the flags that settle how a definition and its references bind, exports,
// the version each regular definition belongs to (from the version script
// or a name@ver suffix), the back end's per-symbol dynamic adjustment, and
// the tests of whether a reference binds locally.
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "obk/link/elf_link.h"

namespace {

obk_elf_version_node* script_of(const obk_link_info* info) {
  return static_cast<obk_elf_version_node*>(info->version_info);
}

bool is_undefined_kind(const obk_elf_link_hash_entry* h) {
  return h->root.type == obk_link_hash_undefined || h->root.type == obk_link_hash_undefweak;
}

// A definition that no input made: a common the link allocated.
bool is_common_definition(const obk_elf_link_hash_entry* h) {
  return h->root.type == obk_link_hash_defined && !h->def_by_regular && !h->def_by_shared;
}

bool owner_is_elf(const obk_handle* h) {
  return h != nullptr && h->target->flavour == obk_target_elf_flavour;
}

// The back end that settles dynamic symbols: that of the input carrying
// the linker-made sections, or the output's before there is one.
const obk_elf_backend_data* dynamic_backend(const obk_link_info* info) {
  const obk_elf_link_hash_table* htab = obk_elf_link_table(info);
  const obk_handle* owner =
      htab != nullptr && htab->dyn_owner != nullptr ? htab->dyn_owner : info->output_bfd;
  return get_elf_backend_data(owner);
}

// References bind to the output's own definition: not in an executable,
// not for a unique symbol, and asked for by -Bsymbolic, by a start/stop
// symbol, or by a dynamic list that leaves the entry out.
bool binds_symbolically(const obk_link_info* info, const obk_elf_link_hash_entry* h) {
  return !obk_link_executable(info) && !h->unique_binding &&
         (info->symbolic || h->is_start_stop || (info->dynamic && !h->force_dynamic));
}

// The strong definition that a weak alias stands beside.
obk_elf_link_hash_entry* strong_alias_of(obk_elf_link_hash_entry* h) {
  while (h->is_weak_alias) h = h->alias_or_hash.alias;
  return h;
}

void hide(const obk_link_info* info, obk_elf_link_hash_entry* h, bool force_local) {
  get_elf_backend_data(info->output_bfd)
      ->elf_backend_hide_symbol(const_cast<obk_link_info*>(info), h, force_local);
}

bool defined_in_discarded_section(const obk_elf_link_hash_entry* h) {
  return elf_entry_is_defined(h) && obk_elf_section_discarded(h->root.u.def.section);
}

// The name of a versioned entry without its version.
std::string unversioned_name(const char* name) {
  const char* at = std::strchr(name, '@');
  return at != nullptr ? std::string(name, at) : std::string(name);
}

}  // namespace

// ---------------------------------------------------------------------------
// .dynsym slots

bool obk_elf_record_dynamic_symbol(obk_link_info* info, obk_elf_link_hash_entry* h) {
  if (h->dyn_index != -1) return true;
  obk_elf_link_hash_table* htab = obk_elf_link_table(info);
  if (htab == nullptr) return true;
  const unsigned vis = elf_st_visibility(h->other);
  if ((vis == STV_INTERNAL || vis == STV_HIDDEN) && !is_undefined_kind(h)) {
    h->made_local = 1;
    if (!htab->relocatable_executable) return true;
  }
  h->dyn_index = static_cast<int32_t>(htab->dynsym_count++);
  if (htab->dynstr == nullptr) {
    htab->dynstr = _obk_elf_strpool_init();
    if (htab->dynstr == nullptr) return false;
  }
  // .dynsym names carry no version: .gnu.version says it.
  const char* name = h->root.root.string;
  const uint32_t index = std::strchr(name, '@') == nullptr
                             ? _obk_elf_strpool_add(htab->dynstr, name, false)
                             : _obk_elf_strpool_add(htab->dynstr,
                                                    unversioned_name(name).c_str(), true);
  if (index == OBK_STRPOOL_NONE) return false;
  h->dynstr_offset = index;
  return true;
}

int obk_elf_add_local_dynsym(obk_link_info* info, obk_handle* input, uint32_t input_index) {
  obk_elf_link_hash_table* htab = obk_elf_link_table(info);
  if (htab == nullptr) return 0;
  for (obk_elf_local_dynsym* e = htab->local_dynsyms; e != nullptr; e = e->next)
    if (e->input == input && e->input_index == input_index) return 1;

  if (input->target->flavour != obk_target_elf_flavour || input->format_data == nullptr) {
    obk_set_error(OBK_ERR_INVALID_OP);
    return 0;
  }
  // The index must name a symbol of the input's table.
  elf_section_header* symtab = &elf_tdata(input)->symtab_hdr;
  const uint32_t entsize = get_elf_backend_data(input)->s->sizeof_sym;
  if (input_index >= symtab->sh_size / entsize) {
    obk_set_error(OBK_ERR_BAD_VALUE);
    return 0;
  }
  auto* entry =
      static_cast<obk_elf_local_dynsym*>(obk_pool_zalloc(input, sizeof(obk_elf_local_dynsym)));
  if (entry == nullptr) return 0;
  elf32_external_sym esym;
  elf_external_sym_shndx eshndx;
  if (obk_elf_get_elf_syms(input, symtab, 1, input_index, &entry->sym, &esym, &eshndx) ==
      nullptr)
    return 0;
  if (entry->sym.st_shndx != static_cast<int32_t>(SHN_UNDEF) && entry->sym.st_shndx >= 0 &&
      entry->sym.st_shndx < static_cast<int32_t>(SHN_LORESERVE)) {
    obk_section* s = obk_section_from_elf_index(input, static_cast<unsigned>(entry->sym.st_shndx));
    if (s == nullptr || (s->output_section != nullptr && obk_is_abs_section(s->output_section)))
      return 2;  // the record stays in the input's pool, unused
  }
  const char* name = obk_elf_string_from_section(input, symtab->sh_link, entry->sym.st_name);
  if (name == nullptr) return 0;
  if (htab->dynstr == nullptr) {
    htab->dynstr = _obk_elf_strpool_init();
    if (htab->dynstr == nullptr) return 0;
  }
  const uint32_t index = _obk_elf_strpool_add(htab->dynstr, name, false);
  if (index == OBK_STRPOOL_NONE) return 0;
  entry->sym.st_name = index;
  entry->input = input;
  entry->input_index = input_index;
  entry->dyn_index = -1;
  entry->next = htab->local_dynsyms;
  htab->local_dynsyms = entry;
  ++htab->dynsym_count;
  entry->sym.st_info = elf_st_info(STB_LOCAL, elf_st_type(entry->sym.st_info));
  return 1;
}

int32_t obk_elf_local_dynsym_index(obk_link_info* info, obk_handle* input, uint32_t input_index) {
  obk_elf_link_hash_table* htab = obk_elf_link_table(info);
  if (htab == nullptr) return -1;
  for (obk_elf_local_dynsym* e = htab->local_dynsyms; e != nullptr; e = e->next)
    if (e->input == input && e->input_index == input_index) return e->dyn_index;
  return -1;
}

namespace {

// The entries made local are numbered first, in the table's order, then the
// local records, then the other entries in the table's order: one walk
// numbers the first and keeps the others to be numbered after the records
// (numbering changes no entry's place among them).
struct numbering {
  uint32_t count;
  std::vector<obk_elf_link_hash_entry*> globals;
};

bool number_entry(obk_link_hash_entry* e, void* data) {
  auto* n = static_cast<numbering*>(data);
  obk_elf_link_hash_entry* h = elf_entry(e);
  if (h->dyn_index == -1) return true;
  if (h->made_local != 0) h->dyn_index = static_cast<int32_t>(++n->count);
  else n->globals.push_back(h);
  return true;
}

}  // namespace

uint32_t _obk_elf_link_number_dynsyms(obk_handle* output, obk_link_info* info,
                                      uint32_t* section_count) {
  obk_elf_link_hash_table* htab = obk_elf_link_table(info);
  if (htab == nullptr) return 0;
  numbering n{0, {}};
  if (obk_link_pic(info) || htab->relocatable_executable) {
    const obk_elf_backend_data* bed = get_elf_backend_data(output);
    // A section symbol serves only section-relative dynamic relocations:
    // without any (or with a back end that makes none) a slot would stay
    // empty, and stay zero when the section leaves the output later.
    for (obk_section* p = output->sections; p != nullptr; p = p->next) {
      const bool numbered =
          (p->flags & (OBK_SEC_EXCLUDE | OBK_SEC_ALLOC)) == OBK_SEC_ALLOC &&
          htab->has_dynamic_relocs &&
          !(bed->elf_backend_omit_section_dynsym != nullptr &&
            bed->elf_backend_omit_section_dynsym(output, info, p));
      if (numbered) ++n.count;
      if (section_count != nullptr && elf_section_data(p) != nullptr)
        elf_section_data(p)->dynindx = numbered ? static_cast<int>(n.count) : 0;
    }
  }
  if (section_count != nullptr) *section_count = n.count;

  obk_link_hash_traverse(&htab->root, number_entry, &n);
  // The list holds the newest record first: that is the order of numbers.
  for (obk_elf_local_dynsym* e = htab->local_dynsyms; e != nullptr; e = e->next)
    e->dyn_index = static_cast<int32_t>(++n.count);
  htab->local_dynsym_count = n.count;

  constexpr size_t kAhead = 16;  // the entries lie far apart
  for (size_t i = 0; i < n.globals.size(); ++i) {
    if (i + kAhead < n.globals.size()) __builtin_prefetch(&n.globals[i + kAhead]->dyn_index, 1);
    n.globals[i]->dyn_index = static_cast<int32_t>(++n.count);
  }
  htab->dynsym_count = n.count + 1;  // the null symbol
  return htab->dynsym_count;
}

// ---------------------------------------------------------------------------
// Settling the flags of an entry

bool _obk_elf_settle_symbol_flags(obk_link_hash_entry* e, void* data) {
  auto* eif = static_cast<elf_info_failed*>(data);
  obk_link_info* info = eif->info;
  obk_elf_link_hash_entry* h = elf_entry(e);

  if (h->from_foreign) {
    // Seen only through a format that is not ELF (or a script): what it
    // is comes from where it ended up.
    while (h->root.type == obk_link_hash_indirect) h = elf_entry(h->root.u.i.link);
    if (!elf_entry_is_defined(h) || owner_is_elf(h->root.u.def.section->owner)) {
      h->ref_by_regular = 1;
      h->strong_ref_by_regular = 1;
    } else {
      h->def_by_regular = 1;
    }
    if (h->dyn_index == -1 && (h->def_by_shared || h->ref_by_shared) &&
        !obk_elf_record_dynamic_symbol(info, h)) {
      eif->failed = true;
      return false;
    }
  } else if (elf_entry_is_defined(h) && !h->def_by_regular) {
    const obk_section* sec = h->root.u.def.section;
    if (sec->owner != nullptr ? !owner_is_elf(sec->owner)
                              : obk_is_abs_section(sec) && !h->def_by_shared)
      h->def_by_regular = 1;
  }

  const obk_elf_backend_data* bed = dynamic_backend(info);
  if (bed->elf_backend_fixup_symbol != nullptr && !bed->elf_backend_fixup_symbol(info, h)) {
    eif->failed = true;
    return false;
  }

  // A common that the link itself allocated counts as a regular definition.
  if (h->root.type == obk_link_hash_defined && !h->def_by_regular && h->ref_by_regular &&
      !h->def_by_shared) {
    const obk_handle* owner = h->root.u.def.section->owner;
    if (owner == nullptr || (owner->file_flags & (OBK_FILE_DYNAMIC | OBK_FILE_PLUGIN)) == 0)
      h->def_by_regular = 1;
  }

  const unsigned vis = elf_st_visibility(h->other);
  if (h->root.type == obk_link_hash_undefined && h->out_index == -3) {
    hide(info, h, true);
  } else if (h->root.type == obk_link_hash_undefweak && vis != STV_DEFAULT) {
    hide(info, h, true);
  } else if (obk_link_executable(info) && h->version_state == ELF_VERSION_HIDDEN &&
             !info->export_dynamic && !h->force_dynamic && !h->ref_by_shared &&
             h->def_by_regular) {
    // A hidden version that nothing outside asks for.
    hide(info, h, true);
  } else if (h->wants_plt && obk_link_pic(info) && obk_is_elf_link_table(info->hash) &&
             (binds_symbolically(info, h) || vis != STV_DEFAULT) && h->def_by_regular) {
    // Calls go straight to the local definition: no PLT entry.
    hide(info, h, vis == STV_INTERNAL || vis == STV_HIDDEN);
  }

  if (h->is_weak_alias) {
    obk_elf_link_hash_entry* def = strong_alias_of(h);
    if (def->def_by_regular) {
      // A regular definition took over: the aliases stand on their own.
      for (obk_elf_link_hash_entry* a = def->alias_or_hash.alias; a != nullptr && a != def;
           a = a->alias_or_hash.alias)
        a->is_weak_alias = 0;
    } else {
      obk_elf_link_hash_entry* w = h;
      while (w->root.type == obk_link_hash_indirect) w = elf_entry(w->root.u.i.link);
      OBK_ASSERT(elf_entry_is_defined(w));
      OBK_ASSERT(def->def_by_shared && def->root.type == obk_link_hash_defined);
      bed->elf_backend_copy_indirect_symbol(info, def, w);
    }
  }
  return true;
}

// ---------------------------------------------------------------------------
// Exports and versions

bool obk_elf_export_entry(obk_link_hash_entry* e, void* data) {
  auto* eif = static_cast<elf_info_failed*>(data);
  obk_elf_link_hash_entry* h = elf_entry(e);
  if (h->root.type == obk_link_hash_indirect) return true;
  if (!eif->info->export_dynamic && !h->force_dynamic) return true;
  if (h->dyn_index == -1 && (h->def_by_regular || h->ref_by_regular) &&
      !_obk_elf_link_hidden_by_version_script(eif->info, h->root.root.string) &&
      !obk_elf_record_dynamic_symbol(eif->info, h)) {
    eif->failed = true;
    return false;
  }
  return true;
}

bool obk_elf_find_version_node(obk_link_info* info, obk_elf_link_hash_entry* h,
                               const char* version, obk_elf_version_node** node, bool* hide) {
  *node = nullptr;
  for (obk_elf_version_node* t = script_of(info); t != nullptr; t = t->next) {
    if (std::strcmp(t->name, version) != 0) continue;
    // The name before "@" or "@@".
    const char* name = h->root.root.string;
    size_t len = static_cast<size_t>(version - name);
    if (len > 0) --len;
    if (len > 0 && name[len - 1] == '@') --len;
    auto* bare = static_cast<char*>(obk_checked_malloc(static_cast<uint32_t>(len + 1)));
    if (bare == nullptr) return false;
    std::memcpy(bare, name, len);
    bare[len] = '\0';
    h->version_ref.node = t;
    t->used = true;
    elf_version_pattern* d = nullptr;
    if (t->globals.list != nullptr) d = t->match(&t->globals, nullptr, bare);
    if (d == nullptr && t->locals.list != nullptr) {
      d = t->match(&t->locals, nullptr, bare);
      if (d != nullptr && h->dyn_index != -1 && !info->export_dynamic) *hide = true;
    }
    std::free(bare);
    *node = t;
    break;
  }
  return true;
}

namespace {

// The version text of a versioned name (behind "@" or "@@"), or null.
const char* version_text(const char* name) {
  const char* p = std::strchr(name, '@');
  if (p == nullptr) return nullptr;
  ++p;
  if (*p == '@') ++p;
  return p;
}

// The number a node made for a version the script does not list gets:
// one past the named nodes.
uint32_t next_version_number(const obk_link_info* info) {
  uint32_t n = 1;
  const obk_elf_version_node* t = script_of(info);
  if (t != nullptr && t->vernum == 0) n = 0;  // the anonymous node has no number
  for (; t != nullptr; t = t->next) ++n;
  return n;
}

}  // namespace

bool _obk_elf_assign_symbol_version(obk_link_hash_entry* e, void* data) {
  auto* eif = static_cast<elf_info_failed*>(data);
  obk_link_info* info = eif->info;
  obk_elf_link_hash_entry* h = elf_entry(e);

  if (!_obk_elf_settle_symbol_flags(e, data)) {
    eif->failed = true;
    return false;
  }
  if (!h->def_by_regular) {
    if (defined_in_discarded_section(h)) hide(info, h, true);
    return true;
  }

  bool hidden = false;
  const char* version = version_text(h->root.root.string);
  if (version != nullptr && h->version_ref.node == nullptr) {
    if (*version == '\0') return true;
    obk_elf_version_node* t = nullptr;
    if (!obk_elf_find_version_node(info, h, version, &t, &hidden)) {
      eif->failed = true;
      return false;
    }
    if (hidden) hide(info, h, true);
    if (t == nullptr) {
      if (!obk_link_executable(info)) {
        _obk_error_report("%pB: version node not found for symbol %s", info->output_bfd,
                          h->root.root.string);
        obk_set_error(OBK_ERR_BAD_VALUE);
        eif->failed = true;
        return false;
      }
      // An executable exports a version nobody scripted under a node of
      // its own, when the symbol is exported at all.
      if (h->dyn_index == -1) return true;
      t = static_cast<obk_elf_version_node*>(
          obk_pool_zalloc(info->output_bfd, sizeof(obk_elf_version_node)));
      if (t == nullptr) {
        eif->failed = true;
        return false;
      }
      t->name = version;
      t->name_indx = ~0u;
      t->used = true;
      t->vernum = next_version_number(info);
      obk_elf_version_node** pp = reinterpret_cast<obk_elf_version_node**>(&info->version_info);
      while (*pp != nullptr) pp = &(*pp)->next;
      *pp = t;
      h->version_ref.node = t;
    }
  }

  if (!hidden && h->version_ref.node == nullptr && script_of(info) != nullptr) {
    h->version_ref.node = _obk_elf_link_version_node(info, h->root.root.string, &hidden);
    if (h->version_ref.node != nullptr && hidden) hide(info, h, true);
  }
  return true;
}

bool _obk_elf_hide_symbol_by_version(obk_link_info* info, obk_elf_link_hash_entry* h) {
  // The script hides only what the output defines.
  if (!h->def_by_regular && !is_common_definition(h)) return true;
  bool hidden = false;
  const char* version = version_text(h->root.root.string);
  if (version != nullptr && h->version_ref.node == nullptr && *version != '\0') {
    obk_elf_version_node* t = nullptr;
    if (obk_elf_find_version_node(info, h, version, &t, &hidden) && hidden) {
      hide(info, h, true);
      return true;
    }
  }
  if (h->version_ref.node == nullptr && script_of(info) != nullptr) {
    h->version_ref.node = _obk_elf_link_version_node(info, h->root.root.string, &hidden);
    if (h->version_ref.node != nullptr && hidden) {
      hide(info, h, true);
      return true;
    }
  }
  return false;
}

// ---------------------------------------------------------------------------
// The back end's adjustment of dynamic symbols

bool _obk_elf_settle_dynamic_symbol(obk_link_hash_entry* e, void* data) {
  auto* eif = static_cast<elf_info_failed*>(data);
  obk_link_info* info = eif->info;
  obk_elf_link_hash_table* htab = obk_elf_link_table(info);
  if (htab == nullptr) return false;
  obk_elf_link_hash_entry* h = elf_entry(e);
  if (h->root.type == obk_link_hash_indirect) return true;
  if (!_obk_elf_settle_symbol_flags(e, data)) return false;

  if (h->root.type == obk_link_hash_undefweak) {
    if (info->dynamic_undefined_weak == 0) {
      hide(info, h, true);
    } else if (info->dynamic_undefined_weak > 0 && h->ref_by_regular &&
               elf_st_visibility(h->other) == STV_DEFAULT &&
               !_obk_elf_link_hidden_by_version_script(info, h->root.root.string) &&
               !obk_elf_record_dynamic_symbol(info, h)) {
      eif->failed = true;
      return false;
    }
  }

  // Nothing to place for a symbol that needs no PLT entry and that a shared
  // object does not define for a regular reference.
  if (!h->wants_plt && h->type != STT_GNU_IFUNC &&
      (h->def_by_regular || !h->def_by_shared ||
       (!h->ref_by_regular && (!h->is_weak_alias || strong_alias_of(h)->dyn_index == -1)))) {
    h->plt_use = htab->plt_none;
    return true;
  }
  // Reached again through a weak alias.
  if (h->dyn_adjusted) return true;
  h->dyn_adjusted = 1;

  if (h->is_weak_alias) {
    obk_elf_link_hash_entry* def = strong_alias_of(h);
    def->ref_by_regular = 1;
    if (!_obk_elf_settle_dynamic_symbol(&def->root, data)) return false;
  }
  if (h->size == 0 && h->type == STT_NOTYPE && !h->wants_plt)
    _obk_error_report("warning: type and size of dynamic symbol `%s' are not defined",
                      h->root.root.string);

  const obk_elf_backend_data* bed = dynamic_backend(info);
  if (bed->elf_backend_adjust_dynamic_symbol != nullptr &&
      !bed->elf_backend_adjust_dynamic_symbol(info, h)) {
    eif->failed = true;
    return false;
  }
  return true;
}

bool _obk_elf_place_copy_relocated_symbol(obk_link_info* info, obk_elf_link_hash_entry* h,
                                          obk_section* dynbss) {
  const obk_section* sec = h->root.u.def.section;
  // The symbol's own alignment: that of its section, less what its value
  // says it cannot have.
  uint32_t power = sec->alignment_power < 32 ? sec->alignment_power : 31;
  uint32_t mask = (uint32_t{1} << power) - 1;
  while ((h->root.u.def.value & mask) != 0) {
    mask >>= 1;
    --power;
  }
  if (power > dynbss->alignment_power) dynbss->alignment_power = power;
  const uint64_t aligned = (uint64_t{dynbss->size} + mask) & ~uint64_t{mask};
  dynbss->size = aligned > 0xffffffffu ? 0xffffffffu : static_cast<uint32_t>(aligned);
  h->root.u.def.section = dynbss;
  h->root.u.def.value = dynbss->size;
  dynbss->size += h->size;

  const bool backend_allows =
      (get_elf_backend_data(dynbss->owner != nullptr ? dynbss->owner : info->output_bfd)->flags &
       ELF_BED_EXTERN_PROTECTED_DATA) != 0;
  if (h->protected_in_shared &&
      (info->extern_protected_data == 0 || (info->extern_protected_data < 0 && !backend_allows)))
    info->callbacks->message(info, "%P: copy reloc against protected `%pT' is dangerous\n",
                             h->root.root.string);
  return true;
}

bool obk_elf_pie_undefweak_dynsym(obk_link_info* info, obk_elf_link_hash_entry* h) {
  if (info->output_kind == OBK_LINK_PIE && h->root.type == obk_link_hash_undefweak &&
      h->dyn_index == -1)
    return obk_elf_record_dynamic_symbol(info, h);
  return true;
}

// ---------------------------------------------------------------------------
// Binding tests

bool _obk_elf_binds_locally(obk_elf_link_hash_entry* h, obk_link_info* info,
                            bool local_protected) {
  if (h == nullptr) return true;  // a local symbol
  const unsigned vis = elf_st_visibility(h->other);
  if (vis == STV_INTERNAL || vis == STV_HIDDEN || h->made_local) return true;
  if (!h->def_by_regular && !is_common_definition(h)) return false;
  if (h->dyn_index == -1 || obk_link_executable(info) || binds_symbolically(info, h))
    return true;
  if (vis == STV_DEFAULT) return false;
  if (!obk_is_elf_link_table(info->hash)) return true;
  // Protected: data binds locally unless outside references to protected
  // data must work (copy relocations in executables).
  const obk_elf_backend_data* bed = dynamic_backend(info);
  if (!bed->is_function_type(h->type) &&
      (info->extern_protected_data == 0 ||
       (info->extern_protected_data < 0 && (bed->flags & ELF_BED_EXTERN_PROTECTED_DATA) == 0)))
    return true;
  return local_protected;
}

bool _obk_elf_is_dynamic_symbol(obk_elf_link_hash_entry* h, obk_link_info* info,
                                bool not_local_protected) {
  if (h == nullptr) return false;
  h = elf_entry_follow(h);
  if (h->dyn_index == -1 || h->made_local) return false;
  bool stays_local = obk_link_executable(info) || binds_symbolically(info, h);
  switch (elf_st_visibility(h->other)) {
    case STV_INTERNAL:
    case STV_HIDDEN:
      return false;
    case STV_PROTECTED:
      if (!obk_is_elf_link_table(info->hash)) return false;
      // A protected function's address may still have to come from the
      // dynamic linker for pointer equality.
      if (!not_local_protected || !dynamic_backend(info)->is_function_type(h->type))
        stays_local = true;
      break;
    default:
      break;
  }
  if (!h->def_by_regular && !is_common_definition(h)) return true;
  return !stays_local;
}

bool _obk_elf_symbol_output_defined(obk_elf_link_hash_entry* h) {
  if (h->made_local || is_undefined_kind(h)) return false;
  if (elf_entry_is_defined(h) && h->root.u.def.section->output_section == nullptr) return false;
  return true;
}
