// Present bodies of the link pieces that other work completes: each gives
// the neutral answer of its piece (nothing registered, nothing changed), or
// the least of its behaviour that the ELF symbol adding, section operations
// and garbage collection rely on.  Each block goes when its piece arrives.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "obk/link/pending_link.h"

// ---------------------------------------------------------------------------
// Dynamic symbols: a .dynsym slot for an entry.

bool obk_elf_record_dynamic_symbol(obk_link_info* info, obk_elf_link_hash_entry* h) {
  if (h->dyn_index != -1) return true;
  obk_elf_link_hash_table* htab = obk_elf_link_table(info);
  if (htab == nullptr) return true;
  const unsigned vis = elf_st_visibility(h->other);
  if ((vis == STV_INTERNAL || vis == STV_HIDDEN) &&
      h->root.type != obk_link_hash_undefined && h->root.type != obk_link_hash_undefweak) {
    h->made_local = 1;
    if (!htab->relocatable_executable) return true;
  }
  h->dyn_index = static_cast<int32_t>(htab->dynsym_count++);
  if (htab->dynstr == nullptr) {
    htab->dynstr = _obk_elf_strpool_init();
    if (htab->dynstr == nullptr) return false;
  }
  const char* name = h->root.root.string;
  const char* at = std::strchr(name, '@');
  uint32_t index = at == nullptr
                       ? _obk_elf_strpool_add(htab->dynstr, name, false)
                       : _obk_elf_strpool_add(htab->dynstr, std::string(name, at).c_str(), true);
  if (index == OBK_STRPOOL_NONE) return false;
  h->dynstr_offset = index;
  return true;
}

// ---------------------------------------------------------------------------
// Dynamic sections and DT_NEEDED tags: none are made yet.

bool _obk_elf_link_make_dynamic_sections(obk_handle*, obk_link_info*) { return true; }

int _obk_elf_add_dt_needed_tag(obk_handle*, obk_link_info*, const char*, bool) { return 0; }

// ---------------------------------------------------------------------------
// Kept sections: no symbol sets are compared yet.

bool _obk_elf_match_symbols_in_sections(obk_section*, obk_section*, obk_link_info*) {
  return false;
}

// ---------------------------------------------------------------------------
// The ELF final link.

bool obk_elf_final_link(obk_handle*, obk_link_info*) {
  obk_set_error(OBK_ERR_INVALID_OP);
  return false;
}

// ---------------------------------------------------------------------------
// Local binding of references.

bool _obk_elf_binds_locally(obk_elf_link_hash_entry* h, obk_link_info* info,
                            bool local_protected) {
  if (h == nullptr) return true;
  const unsigned vis = elf_st_visibility(h->other);
  if (vis == STV_INTERNAL || vis == STV_HIDDEN || h->made_local) return true;
  const bool common_def = elf_entry_is_defined(h) && !h->def_by_regular && !h->def_by_shared;
  if (!h->def_by_regular && !common_def) return false;
  const bool symbolic =
      !obk_link_executable(info) && !h->unique_binding &&
      (info->symbolic || h->is_start_stop || (info->dynamic && !h->force_dynamic));
  if (h->dyn_index == -1 || obk_link_executable(info) || symbolic) return true;
  if (vis == STV_DEFAULT) return false;
  obk_elf_link_hash_table* htab = obk_elf_link_table(info);
  if (htab == nullptr) return true;
  const obk_elf_backend_data* bed = get_elf_backend_data(info->output_bfd);
  if (!bed->is_function_type(h->type) &&
      (info->extern_protected_data == 0 ||
       (info->extern_protected_data < 0 && (bed->flags & ELF_BED_EXTERN_PROTECTED_DATA) == 0)))
    return true;
  return local_protected;
}

bool _obk_elf_symbol_output_defined(obk_elf_link_hash_entry* h) {
  if (h->made_local || h->root.type == obk_link_hash_undefined ||
      h->root.type == obk_link_hash_undefweak)
    return false;
  if (elf_entry_is_defined(h) && h->root.u.def.section->output_section == nullptr) return false;
  return true;
}

// ---------------------------------------------------------------------------
// Linker-made sections: per-section dynamic relocations and the GOT.

obk_section* _obk_elf_new_dynamic_reloc_section(obk_section* sec, obk_handle* owner,
                                                unsigned alignment, obk_handle* handle,
                                                bool rela) {
  elf_section_info* esd = elf_section_data(sec);
  if (esd->sreloc != nullptr) return esd->sreloc;
  if (sec->name == nullptr) return nullptr;
  const char* prefix = rela ? ".rela" : ".rel";
  const size_t len = std::strlen(prefix) + std::strlen(sec->name) + 1;
  auto* name = static_cast<char*>(obk_pool_alloc(handle, static_cast<uint32_t>(len)));
  if (name == nullptr) return nullptr;
  std::snprintf(name, len, "%s%s", prefix, sec->name);
  obk_section* reloc = obk_linker_section_by_name(owner, name);
  if (reloc == nullptr) {
    uint32_t flags =
        OBK_SEC_HAS_CONTENTS | OBK_SEC_READONLY | OBK_SEC_IN_MEMORY | OBK_SEC_LINKER_CREATED;
    if ((sec->flags & OBK_SEC_ALLOC) != 0) flags |= OBK_SEC_ALLOC | OBK_SEC_LOAD;
    reloc = obk_section_create_unique_with_flags(owner, name, flags);
    if (reloc == nullptr) return nullptr;
    elf_section_data(reloc)->this_hdr.sh_type = rela ? SHT_RELA : SHT_REL;
    reloc->alignment_power = alignment;
  }
  esd->sreloc = reloc;
  return reloc;
}

obk_elf_link_hash_entry* _obk_elf_define_linkage_symbol(obk_handle* owner, obk_link_info* info,
                                                        obk_section* sec, const char* name) {
  obk_elf_link_hash_table* htab = obk_elf_link_table(info);
  obk_elf_link_hash_entry* h = elf_entry_lookup(htab, name, false, false, false);
  if (h != nullptr) h->root.type = obk_link_hash_new;
  const obk_elf_backend_data* bed = get_elf_backend_data(owner);
  obk_link_hash_entry* bh = h != nullptr ? &h->root : nullptr;
  if (!_obk_generic_link_add_one_symbol(info, owner, name, OBK_SYM_GLOBAL, sec, 0, nullptr, false,
                                        (bed->flags & ELF_BED_COLLECT) != 0, &bh))
    return nullptr;
  h = elf_entry(bh);
  h->def_by_regular = 1;
  h->from_foreign = 0;
  h->root.linker_def = 1;
  h->type = STT_OBJECT;
  if (elf_st_visibility(h->other) != STV_INTERNAL)
    h->other = static_cast<uint8_t>((h->other & ~3u) | STV_HIDDEN);
  bed->elf_backend_hide_symbol(info, h, true);
  return h;
}

bool _obk_elf_make_got_sections(obk_handle* owner, obk_link_info* info) {
  obk_elf_link_hash_table* htab = obk_elf_link_table(info);
  if (htab == nullptr) return false;
  if (htab->sgot != nullptr) return true;
  const obk_elf_backend_data* bed = get_elf_backend_data(owner);
  const uint32_t f = bed->dynamic_sec_flags;
  const unsigned align = bed->s->log_file_align;
  const bool rela = (bed->flags & ELF_BED_RELA_PLTS) != 0;
  obk_section* s = obk_section_create_unique_with_flags(owner, rela ? ".rela.got" : ".rel.got",
                                                        f | OBK_SEC_READONLY);
  if (s == nullptr) return false;
  s->alignment_power = align;
  htab->srelgot = s;
  s = obk_section_create_unique_with_flags(owner, ".got", f);
  if (s == nullptr) return false;
  s->alignment_power = align;
  htab->sgot = s;
  if ((bed->flags & ELF_BED_PLT_TO_GOTPLT) != 0) {
    s = obk_section_create_unique_with_flags(owner, ".got.plt", f);
    if (s == nullptr) return false;
    s->alignment_power = align;
    htab->sgotplt = s;
  }
  s->size += bed->got_header_size;
  if ((bed->flags & ELF_BED_WANT_GOT_SYM) != 0) {
    htab->got_symbol = _obk_elf_define_linkage_symbol(owner, info, s, "_GLOBAL_OFFSET_TABLE_");
    if (htab->got_symbol == nullptr) return false;
  }
  return true;
}

// ---------------------------------------------------------------------------
// .dynamic entries: appended to the linker-made section.

bool _obk_elf_append_dynamic_tag(obk_link_info* info, uint32_t tag, uint32_t value) {
  obk_elf_link_hash_table* htab = obk_elf_link_table(info);
  if (htab == nullptr) return false;
  if (tag == 7 || tag == 17) htab->has_dynamic_relocs = true;
  obk_section* s =
      htab->dyn_owner != nullptr ? obk_linker_section_by_name(htab->dyn_owner, ".dynamic") : nullptr;
  if (s == nullptr) {
    _obk_assert_report(__FILE__, __LINE__);
    return false;
  }
  const elf_class_info* c = get_elf_backend_data(htab->dyn_owner)->s;
  const uint32_t size = s->size + c->sizeof_dyn;
  auto* grown = static_cast<uint8_t*>(obk_pool_alloc(htab->dyn_owner, size));
  if (grown == nullptr) return false;
  if (s->size != 0 && s->contents != nullptr) std::memcpy(grown, s->contents, s->size);
  const elf_internal_dyn dyn{tag, value};
  c->swap_dyn_out(htab->dyn_owner, &dyn, grown + s->size);
  s->contents = grown;
  s->size = size;
  return true;
}

// ---------------------------------------------------------------------------
// Copy relocations: the symbol's place in the dynamic bss.

bool _obk_elf_place_copy_relocated_symbol(obk_link_info* info, obk_elf_link_hash_entry* h,
                                          obk_section* dynbss) {
  obk_section* sec = h->root.u.def.section;
  unsigned power = sec->alignment_power;
  while (power > 0 && (h->root.u.def.value & ((1u << power) - 1)) != 0) --power;
  if (power > dynbss->alignment_power) dynbss->alignment_power = power;
  const uint64_t align = uint64_t{1} << power;
  const uint64_t rounded = (uint64_t{dynbss->size} + align - 1) & ~(align - 1);
  const uint32_t at = rounded > 0xffffffffu ? 0xffffffffu : static_cast<uint32_t>(rounded);
  h->root.u.def.section = dynbss;
  h->root.u.def.value = at;
  dynbss->size = at + h->size;
  if (h->protected_in_shared &&
      (info->extern_protected_data == 0 ||
       (info->extern_protected_data < 0 &&
        (get_elf_backend_data(info->output_bfd)->flags & ELF_BED_EXTERN_PROTECTED_DATA) == 0)))
    info->callbacks->message(info, "%P: copy reloc against protected `%pT' is dangerous\n",
                             h->root.root.string);
  return true;
}
