// The layout of a written ELF file, first half: the file header, one
// section header per library section, the numbering of every section
// (relocation sections and the writer's own tables included), the links
// between headers and the group contents.  The symbol table, the segment
// plan and the file positions follow in their own files.
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "obk/elfout/internal.h"
#include "obk/obk_symbols.h"

namespace {

// The state passed through the untyped argument of `obk_map_over_sections`. The callback returns
// nothing, so a failure is recorded in `failed`, which later calls test first and the caller reads
// after the walk. `info` is null when a file is copied rather than linked.
struct header_arg {
  obk_link_info* info;
  bool failed;
};

bool starts_with(const char* s, const char* prefix) {
  return std::strncmp(s, prefix, std::strlen(prefix)) == 0;
}

// The name a section takes in the output: its own, or the other form of a
// debugging section's name when a copy compresses or decompresses it.
// Null when a renaming fails.
const char* output_name(obk_handle* abfd, obk_section* asect) {
  const char* name = asect->name;
  if ((asect->flags & OBK_SEC_ELF_RENAME) == 0) return name;
  if (abfd->file_flags & (OBK_FILE_DECOMPRESS | OBK_FILE_COMPRESS_GABI)) {
    // Both flags call for the `.debug` form of the name, so `.zdebug_info`, with its 'z' at index
    // 1, is renamed while `.debug_info` passes through. Testing `name[0]` first keeps an empty
    // name from being read past its end.
    if (name[0] != '\0' && name[1] == 'z') return _obk_elf_zdebug_to_debug_name(abfd, name);
  } else if (asect->compress_status == OBK_COMPRESS_WRITTEN) {
    // A section written in the older compressed form should still carry its plain name here; one
    // that already has the 'z' is reported, and the renaming goes on.
    if (name[0] == '.' && name[1] == 'z') _obk_assert_report(__FILE__, __LINE__);
    return _obk_elf_debug_to_zdebug_name(abfd, name);
  }
  return name;
}

// Sets `sh_entsize` for the types whose entry size is fixed by the format or the ELF class. Other
// types, and relocation types the back end does not use, keep the value the header already has.
void set_entry_size(obk_handle* abfd, elf_section_header* hdr) {
  const obk_elf_backend_data* bed = get_elf_backend_data(abfd);
  const elf_class_info* cls = bed->s;
  elf_file_data* t = elf_tdata(abfd);
  switch (hdr->sh_type) {
    case SHT_DYNAMIC: hdr->sh_entsize = cls->sizeof_dyn; break;
    case SHT_RELA:
      if (bed->flags & ELF_BED_MAY_USE_RELA) hdr->sh_entsize = cls->sizeof_rela;
      break;
    case SHT_REL:
      if (bed->flags & ELF_BED_MAY_USE_REL) hdr->sh_entsize = cls->sizeof_rel;
      break;
    case SHT_HASH: hdr->sh_entsize = cls->sizeof_hash_entry; break;
    case SHT_DYNSYM: hdr->sh_entsize = cls->sizeof_sym; break;
    case SHT_INIT_ARRAY:
    case SHT_FINI_ARRAY:
    // `arch_size` is in bits, and these arrays hold addresses: 32 gives entries of 4 bytes, 64
    // gives 8.
    case SHT_PREINIT_ARRAY: hdr->sh_entsize = cls->arch_size / 8u; break;
    case SHT_GROUP: hdr->sh_entsize = 4; break;
    // The 64-bit GNU hash table mixes 8-byte filter words with 4-byte buckets and chains, so no
    // single entry size describes it and 0 is stored.
    case SHT_GNU_HASH: hdr->sh_entsize = cls->arch_size == 64 ? 0 : 4; break;
    case SHT_GNU_versym: hdr->sh_entsize = 2; break;
    case SHT_GNU_verdef:
    case SHT_GNU_verneed: {
      hdr->sh_entsize = 0;
      unsigned count = hdr->sh_type == SHT_GNU_verdef ? t->cverdefs : t->cverrefs;
      // For version sections `sh_info` is the number of entries. A zero is filled in from the file
      // data; a value already present is kept, and is reported if it disagrees with a nonzero
      // count.
      if (hdr->sh_info == 0)
        hdr->sh_info = count;
      else if (count != 0 && hdr->sh_info != count)
        _obk_assert_report(__FILE__, __LINE__);
      break;
    }
    default: break;
  }
}

}  // namespace

// Fills `this_hdr` from the library section. It adds to what the header holds instead of starting
// afresh: a type already set is normally kept, and flags are only ORed in. Indices, links and file
// offsets wait for the later steps, which need every header to exist first.
void _obk_elf_build_output_section_header(obk_handle* abfd, obk_section* asect, void* argument) {
  auto* arg = static_cast<header_arg*>(argument);
  if (arg->failed) return;
  const obk_elf_backend_data* bed = get_elf_backend_data(abfd);
  elf_section_info* esd = elf_section_data(asect);
  elf_section_header* hdr = &esd->this_hdr;
  elf_output_data* o = elf_tdata(abfd)->o;

  // The name; a section that a link compresses is named once its
  // compressed form is known.
  const char* name = asect->name;
  bool name_later = false;
  if (arg->info != nullptr) {
    // Matches names such as `.debug_info`, with 'd' at index 1 and '_' at index 6. The length test
    // comes first so that index 6 exists. The flag set here also makes `placed_later` postpone the
    // section's file position, since its compressed size is not known yet.
    if ((arg->info->compress_debug & 1) && (asect->flags & OBK_SEC_DEBUGGING) &&
        std::strlen(name) >= 7 && name[1] == 'd' && name[6] == '_') {
      asect->flags |= OBK_SEC_ELF_COMPRESS;
      name_later = true;
    }
  } else {
    name = output_name(abfd, asect);
    if (name == nullptr) {
      arg->failed = true;
      return;
    }
  }
  if (name_later) {
    hdr->sh_name = OBK_STRPOOL_NONE;
  } else {
    // The name goes into the pool that `init_file_header` has just created, so that step has to
    // run before the walk over the sections.
    hdr->sh_name = _obk_elf_strpool_add(o->strtab_ptr, name, false);
    if (hdr->sh_name == OBK_STRPOOL_NONE) {
      arg->failed = true;
      return;
    }
  }

  // Address and size.
  hdr->sh_addr = (asect->flags & OBK_SEC_ALLOC) || asect->user_set_vma ? asect->vma : 0;
  // Zero stands for "not placed yet": `place_in_segment` gives a thread-local NOBITS section
  // outside a PT_LOAD its offset only while this field is still 0.
  hdr->sh_offset = 0;
  hdr->sh_size = asect->size;
  hdr->sh_link = 0;
  hdr->section = asect;
  hdr->contents = nullptr;

  // Alignment.
  if (asect->alignment_power > 30) {
    _obk_error_report("%pB: error: alignment power %d of section `%pA' is too big", abfd,
                      static_cast<int>(asect->alignment_power), asect);
    arg->failed = true;
    return;
  }
  // The check above keeps the shift within the field: the largest accepted power, 30, gives
  // 0x40000000.
  hdr->sh_addralign = 1u << asect->alignment_power;

  // Type.
  uint32_t sh_type = (asect->flags & OBK_SEC_GROUP) ? SHT_GROUP
                                                     : _obk_elf_default_section_type(asect->flags);
  // A type set earlier wins over the one derived from the flags. The exception is an allocated
  // NOBITS section whose flags now call for PROGBITS: left as NOBITS, it would get no room in the
  // file for its bytes.
  if (hdr->sh_type == SHT_NULL) {
    hdr->sh_type = sh_type;
  } else if (hdr->sh_type == SHT_NOBITS && sh_type == SHT_PROGBITS &&
             (asect->flags & OBK_SEC_ALLOC)) {
    _obk_error_report("warning: section `%pA' type changed to PROGBITS", asect);
    hdr->sh_type = sh_type;
  }

  // Entry sizes that follow from the type.
  set_entry_size(abfd, hdr);

  // Flags.
  const uint32_t f = asect->flags;
  if (f & OBK_SEC_ALLOC) hdr->sh_flags |= SHF_ALLOC;
  if ((f & OBK_SEC_READONLY) == 0) hdr->sh_flags |= SHF_WRITE;
  if (f & OBK_SEC_CODE) hdr->sh_flags |= SHF_EXECINSTR;
  if (f & OBK_SEC_MERGE) {
    hdr->sh_flags |= SHF_MERGE;
    // The section's own entry size replaces whatever `set_entry_size` chose, because merging works
    // on units of this size.
    hdr->sh_entsize = asect->entsize;
  }
  if (f & OBK_SEC_STRINGS) hdr->sh_flags |= SHF_STRINGS;
  // Marks members of a group. The group section itself is left out, even when its group name is
  // set.
  if ((f & OBK_SEC_GROUP) == 0 && esd->group.name != nullptr) hdr->sh_flags |= SHF_GROUP;
  if (f & OBK_SEC_THREAD_LOCAL) {
    hdr->sh_flags |= SHF_TLS;
    // An empty thread-local section of a link takes the size of what its
    // link orders put in it.
    if (asect->size == 0 && (f & OBK_SEC_HAS_CONTENTS) == 0) {
      // The size is the end of the last link order: one at offset 0x10 with 8 bytes gives 0x18.
      // Without link orders the section stays empty and keeps its type.
      auto* last = static_cast<const obk_link_order*>(asect->map_tail);
      hdr->sh_size = last != nullptr ? last->offset + last->size : 0;
      if (hdr->sh_size != 0) hdr->sh_type = SHT_NOBITS;
    }
  }
  if ((f & (OBK_SEC_EXCLUDE | OBK_SEC_GROUP)) == OBK_SEC_EXCLUDE) hdr->sh_flags |= SHF_EXCLUDE;

  // Relocation headers.
  if (f & OBK_SEC_RELOC) {
    bool ok = true;
    // A link that keeps relocations already has the counts, and a section may need a REL header, a
    // RELA header or both; a header that exists is left alone. In the other case one header is
    // made, of the kind `use_rela_p` selects.
    if (arg->info != nullptr && esd->rel.count + esd->rela.count != 0 &&
        (arg->info->output_kind == OBK_LINK_RELOCATABLE || arg->info->emitrelocations)) {
      if (esd->rel.count != 0 && esd->rel.hdr == nullptr)
        ok = _obk_elf_init_reloc_header(abfd, &esd->rel.hdr, name, false, name_later);
      if (ok && esd->rela.count != 0 && esd->rela.hdr == nullptr)
        ok = _obk_elf_init_reloc_header(abfd, &esd->rela.hdr, name, true, name_later);
    } else {
      bool rela = asect->use_rela_p != 0;
      ok = _obk_elf_init_reloc_header(abfd, rela ? &esd->rela.hdr : &esd->rel.hdr, name, rela,
                                      name_later);
    }
    if (!ok) {
      arg->failed = true;
      return;
    }
  }

  // The back end's word; a sized NOBITS section stays NOBITS.
  uint32_t noted = hdr->sh_type;
  if (bed->elf_backend_fake_sections != nullptr &&
      !bed->elf_backend_fake_sections(abfd, hdr, asect)) {
    arg->failed = true;
    return;
  }
  // The hook may have changed the type. For a section that was NOBITS and has a size the change is
  // undone, as it would otherwise claim file space for bytes the section does not have.
  if (noted == SHT_NOBITS && asect->size != 0) hdr->sh_type = noted;
}

namespace {

// The file header.
bool init_file_header(obk_handle* abfd, obk_link_info* info) {
  const obk_elf_backend_data* bed = get_elf_backend_data(abfd);
  const elf_class_info* cls = bed->s;
  elf_file_data* t = elf_tdata(abfd);
  elf_output_data* o = t->o;
  if (bed->elf_backend_begin_write_processing != nullptr)
    bed->elf_backend_begin_write_processing(abfd, info);

  // Any earlier name pool is replaced, so `sh_name` values taken from it no longer apply; names
  // are added again from here on.
  _obk_elf_strpool_free(o->strtab_ptr);
  o->strtab_ptr = _obk_elf_strpool_init();
  if (o->strtab_ptr == nullptr) return false;

  elf_file_header* h = &t->elf_header;
  h->e_ident[EI_MAG0] = 0x7f;
  h->e_ident[EI_MAG1] = 'E';
  h->e_ident[EI_MAG2] = 'L';
  h->e_ident[EI_MAG3] = 'F';
  h->e_ident[EI_CLASS] = cls->elfclass;
  h->e_ident[EI_DATA] = abfd->target->byteorder == OBK_ENDIAN_BIG ? ELFDATA2MSB : ELFDATA2LSB;
  h->e_ident[EI_VERSION] = cls->ev_current;

  // The order of the tests matters: a file marked both dynamic and executable becomes ET_DYN.
  // `write_program_headers` may still turn a position-independent executable into ET_EXEC.
  if (abfd->file_flags & OBK_FILE_DYNAMIC)
    h->e_type = ET_DYN;
  else if (abfd->file_flags & OBK_FILE_EXECUTABLE)
    h->e_type = ET_EXEC;
  else if (abfd->format == obk_core)
    h->e_type = ET_CORE;
  else
    h->e_type = ET_REL;

  h->e_machine = obk_handle_arch(abfd) != obk_arch_unknown ? bed->elf_machine_code : EM_NONE;
  h->e_version = cls->ev_current;
  h->e_entry = abfd->start_address;
  h->e_ehsize = cls->sizeof_ehdr;
  h->e_shentsize = cls->sizeof_shdr;
  // These zeros stand for a relocatable file. For other files `count_program_headers` fills the
  // fields in once the segment plan is known.
  h->e_phoff = 0;
  h->e_phentsize = 0;
  h->e_phnum = 0;

  // These three headers belong to the writer and not to a library section, so the walk over the
  // sections does not name them. Their names are added now but referenced in `number_sections`,
  // where it is known which tables the file gets.
  t->symtab_hdr.sh_name = _obk_elf_strpool_add(o->strtab_ptr, ".symtab", false);
  t->strtab_hdr.sh_name = _obk_elf_strpool_add(o->strtab_ptr, ".strtab", false);
  t->shstrtab_hdr.sh_name = _obk_elf_strpool_add(o->strtab_ptr, ".shstrtab", false);
  if (t->symtab_hdr.sh_name == OBK_STRPOOL_NONE || t->strtab_hdr.sh_name == OBK_STRPOOL_NONE ||
      t->shstrtab_hdr.sh_name == OBK_STRPOOL_NONE)
    return false;

  // This hook runs last, so the back end sees the finished header fields and can replace them.
  if (bed->elf_backend_post_process_headers != nullptr)
    bed->elf_backend_post_process_headers(abfd, info);
  return true;
}

// Takes the section out of the handle's list and repairs the list's ends, without freeing it. Its
// own links are cleared, so a caller walking the list must fetch the next section beforehand.
void unlink_section(obk_handle* abfd, obk_section* sec) {
  if (sec->prev != nullptr) sec->prev->next = sec->next;
  else abfd->sections = sec->next;
  if (sec->next != nullptr) sec->next->prev = sec->prev;
  else abfd->section_last = sec->prev;
  sec->next = sec->prev = nullptr;
  abfd->section_count--;
}

// Every section, relocation section and table gets its ELF index.
bool number_sections(obk_handle* abfd, obk_link_info* info) {
  elf_file_data* t = elf_tdata(abfd);
  elf_output_data* o = t->o;
  obk_elf_strpool* names = o->strtab_ptr;
  _obk_elf_strpool_clear_refs(names);
  // Index 0 belongs to the null header. For example, `.text` with a relocation header and then
  // `.data` get 1, 2 and 3, the symbol table 4, its strings 5 and `.shstrtab` 6. `number` ends at
  // 7, which is the header count including index 0.
  uint64_t number = 1;

  // ELF requires a group's header to come before those of its members, so the groups are numbered
  // in a pass of their own and the main loop skips them.
  if (info == nullptr || !info->resolve_section_groups) {
    // Groups come first; groups the linker made for itself are dropped.
    uint64_t relocs = 0;
    for (obk_section *sec = abfd->sections, *next; sec != nullptr; sec = next) {
      next = sec->next;
      elf_section_info* d = elf_section_data(sec);
      if (d->this_hdr.sh_type == SHT_GROUP) {
        if (sec->flags & OBK_SEC_LINKER_CREATED)
          unlink_section(abfd, sec);
        else
          d->this_idx = static_cast<int>(number++);
      }
      relocs += sec->reloc_count;
    }
    // This has to happen before `need_symtab` is asked below, as it reads the flag: a relocatable
    // copy without symbols or relocations then gets no symbol table.
    if (relocs == 0) abfd->file_flags &= ~OBK_FILE_HAS_RELOCS;
  }

  for (obk_section* sec = abfd->sections; sec != nullptr; sec = sec->next) {
    elf_section_info* d = elf_section_data(sec);
    if (d->this_hdr.sh_type != SHT_GROUP) d->this_idx = static_cast<int>(number++);
    _obk_elf_strpool_addref(names, d->this_hdr.sh_name);
    for (elf_reloc_header_data* r : {&d->rel, &d->rela}) {
      if (r->hdr != nullptr) {
        r->idx = static_cast<int>(number++);
        _obk_elf_strpool_addref(names, r->hdr->sh_name);
      } else {
        // Index 0 tells `build_header_array` that the section has no relocation header of this
        // kind.
        r->idx = 0;
      }
    }
    // Beyond this the indices no longer fit their fields; the total is
    // refused below.
    if (number >= 0xffffff00u) break;
  }

  if (elfout::need_symtab(abfd, info)) {
    t->symtab_section = static_cast<unsigned>(number++);
    _obk_elf_strpool_addref(names, t->symtab_hdr.sh_name);
    // `number` is the next free index, with the string table and `.shstrtab` still to come. At
    // 0xfefe they take 0xfefe and 0xfeff, just below the reserved range. At 0xfeff one would reach
    // 0xff00, which a symbol's 16-bit index field cannot express, so the extended-index table is
    // added.
    if (number > ((SHN_LORESERVE - 2) & 0xffff)) {
      if (t->symtab_shndx_list != nullptr) _obk_assert_report(__FILE__, __LINE__);
      auto* entry = static_cast<elf_shndx_entry*>(obk_pool_zalloc(abfd, sizeof(elf_shndx_entry)));
      if (entry == nullptr) return false;
      entry->ndx = static_cast<unsigned>(number++);
      entry->hdr.sh_name = _obk_elf_strpool_add(names, ".symtab_shndx", false);
      if (entry->hdr.sh_name == OBK_STRPOOL_NONE) return false;
      t->symtab_shndx_list = entry;
    }
    o->strtab_section = static_cast<unsigned>(number++);
    _obk_elf_strpool_addref(names, t->strtab_hdr.sh_name);
  } else {
    // Zero doubles as "no symbol table"; `build_header_array` and `placed_later` test for it.
    t->symtab_section = 0;
  }

  o->shstrtab_section = static_cast<unsigned>(number++);
  _obk_elf_strpool_addref(names, t->shstrtab_hdr.sh_name);
  t->elf_header.e_shstrndx = o->shstrtab_section;

  if (number >= 0xffffff00u) {
    _obk_error_report("%pB: too many sections: %u", abfd, static_cast<unsigned>(number));
    obk_set_error(OBK_ERR_BAD_VALUE);
    return false;
  }
  t->elf_header.e_shnum = static_cast<uint32_t>(number);
  t->num_elf_sections = static_cast<unsigned>(number);
  return true;
}

// The index of the section of that name in the output, or 0.
unsigned index_by_name(obk_handle* abfd, const char* name) {
  obk_section* s = obk_section_by_name(abfd, name);
  return s != nullptr ? static_cast<unsigned>(elf_section_data(s)->this_idx) : 0;
}

// SHF_LINK_ORDER: the index of the section the header's section
// is ordered after.
bool link_order_target(obk_handle* abfd, obk_link_info* info,
                       obk_section* sec, elf_section_header* hdr) {
  // `linked_to` names a section whose output section supplies the index. A missing link draws at
  // most a warning from the back end and leaves `sh_link` as it is.
  obk_section* s = elf_section_data(sec)->linked_to;
  if (s == nullptr) {
    const obk_elf_backend_data* bed = get_elf_backend_data(abfd);
    if (bed->link_order_error_handler != nullptr)
      bed->link_order_error_handler("%pB: warning: sh_link not set for section `%pA'", abfd, sec);
    return true;
  }
  if (info == nullptr) {
    if (s->output_section == nullptr) {
      _obk_error_report("%pB: sh_link of section `%pA' points to removed section `%pA' of `%pB'",
                        abfd, sec, s, s->owner);
      obk_set_error(OBK_ERR_BAD_VALUE);
      return false;
    }
  } else {
    // In a link, a section mapped to the absolute section counts as discarded, unless it is itself
    // absolute or its contents were merged or taken for symbols alone.
    bool discarded = !obk_is_abs_section(s) && s->output_section != nullptr &&
                     obk_is_abs_section(s->output_section) &&
                     s->sec_info_type != OBK_SEC_INFO_MERGE &&
                     s->sec_info_type != OBK_SEC_INFO_JUST_SYMS;
    if (discarded) {
      _obk_error_report(
          "%pB: sh_link of section `%pA' points to discarded section `%pA' of `%pB'", abfd, sec,
          s, s->owner);
      // The message has been printed by now, but the link goes on if another kept section can
      // stand in for the discarded one.
      obk_section* kept = _obk_elf_kept_section_of(s, info);
      if (kept == nullptr) {
        obk_set_error(OBK_ERR_BAD_VALUE);
        return false;
      }
      s = kept;
    }
    if (s->output_section == nullptr) {
      obk_set_error(OBK_ERR_BAD_VALUE);
      return false;
    }
  }
  s = s->output_section;
  hdr->sh_link = static_cast<uint32_t>(elf_section_data(s)->this_idx);
  return true;
}

bool link_by_type(obk_handle* abfd, obk_section* sec, elf_section_header* hdr, int this_idx) {
  const obk_elf_backend_data* bed = get_elf_backend_data(abfd);
  elf_file_data* t = elf_tdata(abfd);
  auto link_to = [&](const char* name) {
    // The existence test keeps a missing section from overwriting `sh_link` with 0.
    if (obk_section_by_name(abfd, name) != nullptr) hdr->sh_link = index_by_name(abfd, name);
  };
  switch (hdr->sh_type) {
    case SHT_DYNAMIC:
    case SHT_DYNSYM:
    case SHT_GNU_verdef:
    case SHT_GNU_verneed: link_to(".dynstr"); break;
    case SHT_HASH:
    case SHT_GNU_HASH:
    case SHT_GNU_versym: link_to(".dynsym"); break;
    case SHT_REL:
    case SHT_RELA: {
      link_to(".dynsym");
      const char* prefix = hdr->sh_type == SHT_RELA ? ".rela" : ".rel";
      if (starts_with(sec->name, prefix)) {
        // Dropping the prefix leaves the target's name: `.rela.plt` becomes `.plt`. The type picks
        // the prefix, so a RELA section named `.rel.plt` does not match.
        obk_section* target = bed->get_reloc_section(abfd, sec->name + std::strlen(prefix));
        if (target != nullptr) {
          hdr->sh_info = static_cast<uint32_t>(elf_section_data(target)->this_idx);
          hdr->sh_flags |= SHF_INFO_LINK;
        }
      }
      break;
    }
    case SHT_STRTAB: {
      size_t len = std::strlen(sec->name);
      if (starts_with(sec->name, ".stab") && len >= 3 && std::strcmp(sec->name + len - 3, "str") == 0) {
        char* stab = static_cast<char*>(std::malloc(len - 2));
        if (stab == nullptr) {
          obk_set_error(OBK_ERR_MEMORY);
          return false;
        }
        // `.stabstr` has 8 characters: the first 5, `.stab`, are copied and terminated in a buffer
        // of 6 bytes.
        std::memcpy(stab, sec->name, len - 3);
        stab[len - 3] = '\0';
        obk_section* s = obk_section_by_name(abfd, stab);
        std::free(stab);
        if (s != nullptr) {
          elf_section_header* sh = &elf_section_data(s)->this_hdr;
          // The link runs the other way here: the string table's turn sets the header of the stab
          // section that uses it. The default entry size is 12 bytes for 32-bit files and 20 for
          // 64-bit ones.
          sh->sh_link = static_cast<uint32_t>(this_idx);
          if (sh->sh_entsize == 0) sh->sh_entsize = 4 + 2 * bed->s->arch_size / 8u;
        }
      }
      break;
    }
    case SHT_GROUP: hdr->sh_link = t->symtab_section; break;
    case SHT_GNU_LIBLIST:
      link_to((sec->flags & OBK_SEC_ALLOC) ? ".dynstr" : ".gnu.libstr");
      break;
    default: break;
  }
  return true;
}

// The header array and the links between headers.
bool build_header_array(obk_handle* abfd, obk_link_info* info) {
  elf_file_data* t = elf_tdata(abfd);
  elf_output_data* o = t->o;
  unsigned total = t->num_elf_sections;
  // The array starts zeroed, so an index no header claims stays null, and the loops that assign
  // positions skip it.
  auto** array = static_cast<elf_section_header**>(
      obk_pool_zalloc_array(abfd, total, sizeof(elf_section_header*)));
  if (array == nullptr) return false;
  array[0] = static_cast<elf_section_header*>(obk_pool_zalloc(abfd, sizeof(elf_section_header)));
  if (array[0] == nullptr) {
    obk_pool_release(abfd, array);
    return false;
  }
  t->elf_sect_ptr = array;

  array[o->shstrtab_section] = &t->shstrtab_hdr;
  if (t->symtab_section != 0) {
    array[t->symtab_section] = &t->symtab_hdr;
    // This limit matches the one in `number_sections`: a total of 0xff00 needs no extended-index
    // table, while a larger one should have its entry waiting in the list.
    if (total > (SHN_LORESERVE & 0xffff)) {
      elf_shndx_entry* entry = t->symtab_shndx_list;
      if (entry == nullptr) {
        _obk_assert_report(__FILE__, __LINE__);
      } else {
        array[entry->ndx] = &entry->hdr;
        entry->hdr.sh_link = t->symtab_section;
      }
    }
    array[o->strtab_section] = &t->strtab_hdr;
    t->symtab_hdr.sh_link = o->strtab_section;
  }

  for (obk_section* sec = abfd->sections; sec != nullptr; sec = sec->next) {
    elf_section_info* d = elf_section_data(sec);
    elf_section_header* hdr = &d->this_hdr;
    array[d->this_idx] = hdr;
    for (elf_reloc_header_data* r : {&d->rel, &d->rela}) {
      if (r->idx == 0) continue;
      array[r->idx] = r->hdr;
      // Relocations refer to symbols through `sh_link` and to the section they change through
      // `sh_info`; the flag says that `sh_info` holds a section index.
      r->hdr->sh_link = t->symtab_section;
      r->hdr->sh_info = static_cast<uint32_t>(d->this_idx);
      r->hdr->sh_flags |= SHF_INFO_LINK;
    }
    // The ordering link is resolved first; `link_by_type` may then set `sh_link` again for the
    // types it knows.
    if ((hdr->sh_flags & SHF_LINK_ORDER) && !link_order_target(abfd, info, sec, hdr))
      return false;
    if (!link_by_type(abfd, sec, hdr, d->this_idx)) return false;
  }
  return true;
}

}  // namespace

bool elfout::need_symtab(const obk_handle* abfd, const obk_link_info* info) {
  // A copy counts as relocatable when, of the three flags, just the relocation flag is set.
  // `number_sections` may clear that flag, so the answer is settled only from that point on.
  return abfd->symcount != 0 ||
         (info == nullptr &&
          (abfd->file_flags & (OBK_FILE_HAS_RELOCS | OBK_FILE_EXECUTABLE | OBK_FILE_DYNAMIC)) ==
              OBK_FILE_HAS_RELOCS);
}

bool _obk_elf_compute_file_layout(obk_handle* abfd, obk_link_info* info) {
  // The layout is done once: `output_begun` is set at the very end, so later calls return at once,
  // while a failed run leaves it clear.
  if (abfd->output_begun) return true;
  elf_file_data* t = elf_tdata(abfd);
  if (t == nullptr || t->o == nullptr) {
    obk_set_error(OBK_ERR_INVALID_OP);
    return false;
  }
  const obk_elf_backend_data* bed = get_elf_backend_data(abfd);

  if (!init_file_header(abfd, info)) return false;

  header_arg arg{info, false};
  // Numbering reads the types and relocation headers built by this walk, and the header array
  // needs the numbers, which fixes the order of these three steps.
  obk_map_over_sections(abfd, _obk_elf_build_output_section_header, &arg);
  if (arg.failed) return false;

  if (!number_sections(abfd, info)) return false;
  if (!build_header_array(abfd, info)) return false;

  // This stays null in a link and in a copy without symbol table, and the placing step below is
  // then skipped.
  obk_elf_strpool* symstrtab = nullptr;
  if (info == nullptr && elfout::need_symtab(abfd, info) &&
      !elfout::build_symbol_table(abfd, &symstrtab))
    return false;

  // Group contents and the section-name table's header.
  if (info == nullptr) {
    // Group contents refer to members by section index, so they are filled in after the numbering.
    bool failed = false;
    obk_map_over_sections(abfd, _obk_elf_set_group_contents, &failed);
    if (failed) {
      _obk_elf_strpool_free(symstrtab);
      return false;
    }
  }
  elfout::init_string_table_header(&t->shstrtab_hdr, bed);

  if (!elfout::assign_file_positions(abfd, info)) {
    _obk_elf_strpool_free(symstrtab);
    return false;
  }
  // The symbol tables behind everything else.
  if (symstrtab != nullptr && !elfout::place_symbol_tables(abfd, symstrtab)) return false;
  abfd->output_begun = 1;
  return true;
}

