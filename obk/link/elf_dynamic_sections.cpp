// The linker-made sections of a dynamic link: .interp, the version
// sections, .dynsym, .dynstr, .dynamic and the hash tables, and through the
// back end's default hook the PLT, the GOT and the copy-relocation
// sections; .dynamic entries and DT_NEEDED; the dynamic relocation section
// of an input section; which output sections get a section symbol in
// .dynsym.
#include <cstdio>
#include <cstring>

#include "obk/link/dynamic_internal.h"

namespace {

constexpr uint32_t DT_NEEDED = 1, DT_RELA = 7, DT_REL = 17;

bool is_plugin_or_dynamic(const obk_handle* h) {
  return (h->file_flags & (OBK_FILE_DYNAMIC | OBK_FILE_PLUGIN)) != 0;
}

// An input fit to carry the linker-made sections: a regular ELF object of
// the table's kind that is not only there for its symbols.
bool can_own_dynamic_sections(const obk_handle* h, const obk_elf_link_hash_table* htab) {
  if ((h->file_flags & (OBK_FILE_DYNAMIC | OBK_FILE_EXECUTABLE | OBK_FILE_PLUGIN |
                        OBK_FILE_LINKER_CREATED)) != 0)
    return false;
  if (h->target->flavour != obk_target_elf_flavour || h->format_data == nullptr) return false;
  if (static_cast<int>(elf_tdata(h)->object_id) != htab->table_id) return false;
  return !obk_elf_just_symbols(h);
}

// A linker-made section of the owner, made whether or not one of that name
// exists already.
obk_section* make_section(obk_handle* owner, const char* name, uint32_t flags,
                          unsigned alignment) {
  obk_section* s = obk_section_create_with_flags(owner, name, flags);
  if (s != nullptr) s->alignment_power = alignment;
  return s;
}

}  // namespace

bool obk_elf_make_dynstr(obk_handle* input, obk_link_info* info) {
  obk_elf_link_hash_table* htab = obk_elf_link_table(info);
  if (htab == nullptr) return false;
  if (htab->dyn_owner == nullptr) {
    htab->dyn_owner = input;
    // A shared object or a plug-in's input carries no sections of ours:
    // the first regular input takes them.
    if (is_plugin_or_dynamic(input)) {
      for (obk_handle* in = info->input_bfds; in != nullptr; in = in->link.next)
        if (can_own_dynamic_sections(in, htab)) {
          htab->dyn_owner = in;
          break;
        }
    }
  }
  if (htab->dynstr == nullptr) {
    htab->dynstr = _obk_elf_strpool_init();
    if (htab->dynstr == nullptr) return false;
  }
  return true;
}

bool _obk_elf_link_make_dynamic_sections(obk_handle* input, obk_link_info* info) {
  obk_elf_link_hash_table* htab = obk_elf_link_table(info);
  if (htab == nullptr) return false;
  if (htab->dynamic_sections_made) return true;
  if (!obk_elf_make_dynstr(input, info)) return false;

  obk_handle* owner = htab->dyn_owner;
  const obk_elf_backend_data* bed = get_elf_backend_data(input);
  const uint32_t f = bed->dynamic_sec_flags;
  const unsigned align = bed->s->log_file_align;

  if (obk_link_executable(info) && !info->nointerp &&
      make_section(owner, ".interp", f | OBK_SEC_READONLY, 0) == nullptr)
    return false;
  if (make_section(owner, ".gnu.version_d", f | OBK_SEC_READONLY, align) == nullptr ||
      make_section(owner, ".gnu.version", f | OBK_SEC_READONLY, 1) == nullptr ||
      make_section(owner, ".gnu.version_r", f | OBK_SEC_READONLY, align) == nullptr)
    return false;
  htab->dynsym = make_section(owner, ".dynsym", f | OBK_SEC_READONLY, align);
  if (htab->dynsym == nullptr) return false;
  if (make_section(owner, ".dynstr", f | OBK_SEC_READONLY, 0) == nullptr) return false;
  obk_section* dynamic = make_section(owner, ".dynamic", f, align);
  if (dynamic == nullptr) return false;

  // _DYNAMIC exists only where .dynamic does: start-up code looks at it to
  // tell a dynamic program.
  htab->dynamic_symbol = _obk_elf_define_linkage_symbol(owner, info, dynamic, "_DYNAMIC");
  if (htab->dynamic_symbol == nullptr) return false;

  if (info->emit_hash) {
    obk_section* s = make_section(owner, ".hash", f | OBK_SEC_READONLY, align);
    if (s == nullptr) return false;
    elf_section_data(s)->this_hdr.sh_entsize = bed->s->sizeof_hash_entry;
  }
  if (info->emit_gnu_hash) {
    obk_section* s = make_section(owner, ".gnu.hash", f | OBK_SEC_READONLY, align);
    if (s == nullptr) return false;
    elf_section_data(s)->this_hdr.sh_entsize = bed->s->arch_size == 64 ? 0 : 4;
  }

  if (bed->elf_backend_create_dynamic_sections == nullptr ||
      !bed->elf_backend_create_dynamic_sections(owner, info))
    return false;
  htab->dynamic_sections_made = true;
  return true;
}

bool obk_elf_default_dynamic_sections(obk_handle* owner, obk_link_info* info) {
  obk_elf_link_hash_table* htab = obk_elf_link_table(info);
  if (htab == nullptr) return false;
  const obk_elf_backend_data* bed = get_elf_backend_data(owner);
  const uint32_t f = bed->dynamic_sec_flags;
  const unsigned align = bed->s->log_file_align;
  const bool rela = (bed->flags & ELF_BED_RELA_PLTS) != 0;

  uint32_t plt_flags = f;
  if ((bed->flags & ELF_BED_PLT_NOT_LOADED) != 0)
    plt_flags &= ~(OBK_SEC_CODE | OBK_SEC_LOAD | OBK_SEC_HAS_CONTENTS);
  else
    plt_flags |= OBK_SEC_ALLOC | OBK_SEC_LOAD | OBK_SEC_CODE;
  if ((bed->flags & ELF_BED_PLT_READONLY) != 0) plt_flags |= OBK_SEC_READONLY;

  htab->splt = make_section(owner, ".plt", plt_flags, elf_bed_plt_alignment(bed));
  if (htab->splt == nullptr) return false;
  if ((bed->flags & ELF_BED_WANT_PLT_SYM) != 0) {
    htab->plt_symbol =
        _obk_elf_define_linkage_symbol(owner, info, htab->splt, "_PROCEDURE_LINKAGE_TABLE_");
    if (htab->plt_symbol == nullptr) return false;
  }
  htab->srelplt =
      make_section(owner, rela ? ".rela.plt" : ".rel.plt", f | OBK_SEC_READONLY, align);
  if (htab->srelplt == nullptr) return false;
  if (!_obk_elf_make_got_sections(owner, info)) return false;

  if ((bed->flags & ELF_BED_WANT_DYNBSS) != 0) {
    // Copy relocations put their symbols here; the sections are made now
    // so that the link maps them, and dropped later when left empty.
    htab->sdynbss =
        make_section(owner, ".dynbss", OBK_SEC_ALLOC | OBK_SEC_LINKER_CREATED, 0);
    if (htab->sdynbss == nullptr) return false;
    const bool relro = (bed->flags & ELF_BED_WANT_DYNRELRO) != 0;
    if (relro) {
      htab->sdynrelro = make_section(owner, ".data.rel.ro", f, 0);
      if (htab->sdynrelro == nullptr) return false;
    }
    // Shared objects make no copy relocations.
    if (obk_link_executable(info)) {
      htab->srelbss =
          make_section(owner, rela ? ".rela.bss" : ".rel.bss", f | OBK_SEC_READONLY, align);
      if (htab->srelbss == nullptr) return false;
      if (relro) {
        htab->sreldynrelro = make_section(owner, rela ? ".rela.data.rel.ro" : ".rel.data.rel.ro",
                                          f | OBK_SEC_READONLY, align);
        if (htab->sreldynrelro == nullptr) return false;
      }
    }
  }
  return true;
}

bool _obk_elf_make_got_sections(obk_handle* owner, obk_link_info* info) {
  obk_elf_link_hash_table* htab = obk_elf_link_table(info);
  if (htab == nullptr) return false;
  if (htab->sgot != nullptr) return true;
  const obk_elf_backend_data* bed = get_elf_backend_data(owner);
  const uint32_t f = bed->dynamic_sec_flags;
  const unsigned align = bed->s->log_file_align;
  const bool rela = (bed->flags & ELF_BED_RELA_PLTS) != 0;

  htab->srelgot = make_section(owner, rela ? ".rela.got" : ".rel.got", f | OBK_SEC_READONLY, align);
  if (htab->srelgot == nullptr) return false;
  obk_section* s = make_section(owner, ".got", f, align);
  if (s == nullptr) return false;
  htab->sgot = s;
  if ((bed->flags & ELF_BED_PLT_TO_GOTPLT) != 0) {
    s = make_section(owner, ".got.plt", f, align);
    if (s == nullptr) return false;
    htab->sgotplt = s;
  }
  // The header the dynamic linker reads: _DYNAMIC and its own slots.
  s->size += bed->got_header_size;
  if ((bed->flags & ELF_BED_WANT_GOT_SYM) != 0) {
    htab->got_symbol = _obk_elf_define_linkage_symbol(owner, info, s, "_GLOBAL_OFFSET_TABLE_");
    if (htab->got_symbol == nullptr) return false;
  }
  return true;
}

obk_elf_link_hash_entry* _obk_elf_define_linkage_symbol(obk_handle* owner, obk_link_info* info,
                                                        obk_section* section, const char* name) {
  obk_elf_link_hash_table* htab = obk_elf_link_table(info);
  if (htab == nullptr) return nullptr;
  obk_elf_link_hash_entry* h = elf_entry_lookup(htab, name, false, false, false);
  // A definition from an as-needed object that was dropped would stand in
  // the way: the linker's own one replaces whatever was there.
  if (h != nullptr) h->root.type = obk_link_hash_new;
  obk_link_hash_entry* bh = h != nullptr ? &h->root : nullptr;
  const obk_elf_backend_data* bed = get_elf_backend_data(owner);
  if (!_obk_generic_link_add_one_symbol(info, owner, name, OBK_SYM_GLOBAL, section, 0, nullptr,
                                        false, (bed->flags & ELF_BED_COLLECT) != 0, &bh))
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

bool _obk_elf_append_dynamic_tag(obk_link_info* info, uint32_t tag, uint32_t value) {
  obk_elf_link_hash_table* htab = obk_elf_link_table(info);
  if (htab == nullptr) return false;
  if (tag == DT_RELA || tag == DT_REL) htab->has_dynamic_relocs = true;
  obk_section* s = dynamic_section(htab, ".dynamic");
  if (s == nullptr) {
    _obk_assert_report(__FILE__, __LINE__);
    return false;
  }
  const obk_elf_backend_data* bed = get_elf_backend_data(htab->dyn_owner);
  const uint32_t step = bed->s->sizeof_dyn;
  if (s->size > 0xffffffffu - step) {
    obk_set_error(OBK_ERR_TOO_BIG);
    return false;
  }
  // The section holds few entries: a fresh block per entry costs little
  // and lives as long as the owner.
  auto* grown = static_cast<uint8_t*>(obk_pool_alloc(htab->dyn_owner, s->size + step));
  if (grown == nullptr) return false;
  if (s->size != 0 && s->contents != nullptr) std::memcpy(grown, s->contents, s->size);
  const elf_internal_dyn dyn{tag, value};
  bed->s->swap_dyn_out(htab->dyn_owner, &dyn, grown + s->size);
  s->contents = grown;
  s->size += step;
  return true;
}

int _obk_elf_add_dt_needed_tag(obk_handle* input, obk_link_info* info, const char* soname,
                               bool do_it) {
  if (!obk_elf_make_dynstr(input, info)) return -1;
  obk_elf_link_hash_table* htab = obk_elf_link_table(info);
  const uint32_t index = _obk_elf_strpool_add(htab->dynstr, soname, false);
  if (index == OBK_STRPOOL_NONE) return -1;

  if (_obk_elf_strpool_refcount(htab->dynstr, index) != 1) {
    // The name was there before: perhaps as a DT_NEEDED entry already.
    obk_section* s = dynamic_section(htab, ".dynamic");
    if (s != nullptr && s->contents != nullptr) {
      const obk_elf_backend_data* bed = get_elf_backend_data(htab->dyn_owner);
      const uint32_t step = bed->s->sizeof_dyn;
      for (uint32_t off = 0; off + step <= s->size; off += step) {
        elf_internal_dyn dyn;
        bed->s->swap_dyn_in(htab->dyn_owner, s->contents + off, &dyn);
        if (dyn.d_tag == DT_NEEDED && dyn.d_val == index) {
          _obk_elf_strpool_delref(htab->dynstr, index);
          return 1;
        }
      }
    }
  }
  if (do_it) {
    if (!_obk_elf_link_make_dynamic_sections(input, info)) return -1;
    if (!_obk_elf_append_dynamic_tag(info, DT_NEEDED, index)) return -1;
  } else {
    _obk_elf_strpool_delref(htab->dynstr, index);
  }
  return 0;
}

// ---------------------------------------------------------------------------
// Dynamic relocation sections of input sections

const char* obk_elf_dynrel_section_name(obk_handle* handle, obk_section* section, bool rela) {
  if (section->name == nullptr) return nullptr;
  const char* prefix = rela ? ".rela" : ".rel";
  const size_t len = std::strlen(prefix) + std::strlen(section->name) + 1;
  if (len > 0xffffffffu) return nullptr;
  auto* name = static_cast<char*>(obk_pool_alloc(handle, static_cast<uint32_t>(len)));
  if (name == nullptr) return nullptr;
  std::snprintf(name, len, "%s%s", prefix, section->name);
  return name;
}

namespace {

// The section's cached dynamic relocation section, else the linker-made one
// of its name in `in` (cached when found); *name is that name.
obk_section* known_dynrel_section(obk_handle* handle, obk_section* section, obk_handle* in,
                                  bool rela, const char** name) {
  elf_section_info* esd = elf_section_data(section);
  *name = nullptr;
  if (esd->sreloc != nullptr) return esd->sreloc;
  *name = obk_elf_dynrel_section_name(handle, section, rela);
  if (*name == nullptr) return nullptr;
  obk_section* s = obk_linker_section_by_name(in, *name);
  if (s != nullptr) esd->sreloc = s;
  return s;
}

}  // namespace

obk_section* _obk_elf_dynamic_reloc_section_of(obk_handle* handle, obk_section* section,
                                               bool rela) {
  const char* name;
  return known_dynrel_section(handle, section, handle, rela, &name);
}

obk_section* _obk_elf_new_dynamic_reloc_section(obk_section* section, obk_handle* owner,
                                                unsigned alignment, obk_handle* handle,
                                                bool rela) {
  const char* name;
  obk_section* s = known_dynrel_section(handle, section, owner, rela, &name);
  if (s != nullptr || name == nullptr) return s;
  uint32_t flags =
      OBK_SEC_HAS_CONTENTS | OBK_SEC_READONLY | OBK_SEC_IN_MEMORY | OBK_SEC_LINKER_CREATED;
  if ((section->flags & OBK_SEC_ALLOC) != 0) flags |= OBK_SEC_ALLOC | OBK_SEC_LOAD;
  s = obk_section_create_with_flags(owner, name, flags);
  if (s != nullptr) {
    // The type follows the kind of records, whatever the name suggests
    // (".relauto" of a section named "auto" is no RELA section).
    elf_section_data(s)->this_hdr.sh_type = rela ? SHT_RELA : SHT_REL;
    if (alignment < 32)
      s->alignment_power = alignment;
    else
      s = nullptr;
  }
  elf_section_data(section)->sreloc = s;
  return s;
}

// ---------------------------------------------------------------------------
// Section symbols in .dynsym

bool obk_elf_skip_section_dynsym(obk_handle*, obk_link_info* info, obk_section* p) {
  const elf_section_info* esd = elf_section_data(p);
  const uint32_t type = esd != nullptr ? esd->this_hdr.sh_type : SHT_PROGBITS;
  if (type != SHT_PROGBITS && type != SHT_NOBITS && type != SHT_NULL) return true;
  const obk_elf_link_hash_table* htab = obk_elf_link_table(info);
  if (htab == nullptr) return true;
  if (htab->tls_section == p) return false;
  if (htab->text_symbol_section != nullptr)
    return p != htab->text_symbol_section && p != htab->data_symbol_section;
  // Without index sections, only the output sections of our own
  // linker-made sections keep a symbol.
  if (htab->dyn_owner == nullptr) return true;
  const obk_section* ip = obk_linker_section_by_name(htab->dyn_owner, p->name);
  return ip == nullptr || ip->output_section != p;
}

bool obk_elf_skip_all_section_dynsyms(obk_handle*, obk_link_info*, obk_section*) {
  return true;
}

void obk_elf_pick_text_symbol_section(obk_handle* output, obk_link_info* info) {
  obk_elf_link_hash_table* htab = obk_elf_link_table(info);
  if (htab == nullptr) return;
  for (obk_section* s = output->sections; s != nullptr; s = s->next)
    if ((s->flags & (OBK_SEC_EXCLUDE | OBK_SEC_ALLOC)) == OBK_SEC_ALLOC &&
        !obk_elf_skip_section_dynsym(output, info, s)) {
      htab->text_symbol_section = s;
      return;
    }
}

void obk_elf_pick_text_data_symbol_sections(obk_handle* output, obk_link_info* info) {
  obk_elf_link_hash_table* htab = obk_elf_link_table(info);
  if (htab == nullptr) return;
  // The data section first: once a text section is chosen the omit test
  // keeps only the chosen ones.
  constexpr uint32_t kMask = OBK_SEC_EXCLUDE | OBK_SEC_ALLOC | OBK_SEC_READONLY;
  obk_section* data = nullptr;
  obk_section* text = nullptr;
  for (obk_section* s = output->sections; s != nullptr; s = s->next)
    if ((s->flags & kMask) == OBK_SEC_ALLOC && !obk_elf_skip_section_dynsym(output, info, s)) {
      data = s;
      break;
    }
  for (obk_section* s = output->sections; s != nullptr; s = s->next)
    if ((s->flags & kMask) == (OBK_SEC_ALLOC | OBK_SEC_READONLY) &&
        !obk_elf_skip_section_dynsym(output, info, s)) {
      text = s;
      break;
    }
  htab->data_symbol_section = data;
  htab->text_symbol_section = text != nullptr ? text : data;
}
