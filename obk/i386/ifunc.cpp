// IFUNC support: symbols of type STT_GNU_IFUNC name a resolver whose result
// is the function's address, fixed at load time by R_386_IRELATIVE.  In an
// executable they get entries in ".iplt", ".igot.plt" and ".rel.iplt"; in a
// shared library they use the ordinary PLT.  Position-independent outputs
// put their pointer relocations in ".rel.ifunc".
#include "obk/i386/x86_link.h"

namespace {

// Creates the sections that IFUNC symbols need, then reserves room in them one symbol at a time.
// The section maker leaves its results in the link hash table, and the allocator later reads them
// there; it only settles sizes, offsets and counts and writes no contents. For each symbol it
// decides on a PLT entry, on dynamic pointer relocations or on both, and then on a GOT slot. A
// non-null `splt` in the table sends PLT entries to the ordinary PLT instead of the IFUNC one.
obk_section* make_section(obk_handle* owner, const char* name, uint32_t flags, unsigned align) {
  obk_section* s = obk_section_create_unique_with_flags(owner, name, flags);
  if (s != nullptr) s->alignment_power = align;
  return s;
}

}  // namespace

bool _obk_elf_make_ifunc_sections(obk_handle* owner, obk_link_info* info) {
  obk_elf_link_hash_table* htab = obk_elf_link_table(info);
  if (htab == nullptr) return false;
  // A repeated call ends here without making the sections twice. Both fields are tested because a
  // shared library gets only `irelifunc` and a non-PIC executable only `iplt`.
  if (htab->iplt != nullptr || htab->irelifunc != nullptr) return true;
  const obk_elf_backend_data* bed = get_elf_backend_data(owner);
  const uint32_t flags = bed->dynamic_sec_flags;
  uint32_t pltflags = flags;
  if ((bed->flags & ELF_BED_PLT_NOT_LOADED) != 0)
    pltflags &= ~(OBK_SEC_CODE | OBK_SEC_LOAD | OBK_SEC_HAS_CONTENTS);
  else
    pltflags |= OBK_SEC_ALLOC | OBK_SEC_LOAD | OBK_SEC_CODE;
  if ((bed->flags & ELF_BED_PLT_READONLY) != 0) pltflags |= OBK_SEC_READONLY;
  const bool rela = (bed->flags & ELF_BED_RELA_PLTS) != 0;
  const unsigned file_align = bed->s->log_file_align;

  // Every position-independent output sends the pointer relocations of
  // its IFUNC symbols here, a position-independent executable as much as a
  // shared library; the executable still needs the IFUNC PLT when it has
  // no ordinary one.
  if (obk_link_pic(info)) {
    htab->irelifunc = make_section(owner, rela ? ".rela.ifunc" : ".rel.ifunc",
                                   flags | OBK_SEC_READONLY, file_align);
    if (htab->irelifunc == nullptr) return false;
    if (obk_link_shared(info)) return true;
  }
  htab->iplt = make_section(owner, ".iplt", pltflags, elf_bed_plt_alignment(bed));
  if (htab->iplt == nullptr) return false;
  htab->irelplt = make_section(owner, rela ? ".rela.iplt" : ".rel.iplt", flags | OBK_SEC_READONLY,
                               file_align);
  if (htab->irelplt == nullptr) return false;
  htab->igotplt = make_section(
      owner, (bed->flags & ELF_BED_PLT_TO_GOTPLT) != 0 ? ".igot.plt" : ".igot", flags, file_align);
  return htab->igotplt != nullptr;
}

bool _obk_elf_allocate_ifunc_dyn_relocs(obk_link_info* info, obk_elf_link_hash_entry* h,
                                        elf_dynreloc_tally** head, bool* readonly_dynrelocs,
                                        uint32_t plt_entry_size, uint32_t plt_header_size,
                                        uint32_t got_entry_size, bool avoid_plt) {
  obk_elf_link_hash_table* htab = obk_elf_link_table(info);
  const obk_elf_backend_data* bed = get_elf_backend_data(info->output_bfd);
  const bool pic = obk_link_pic(info);
  const uint32_t reloc_size =
      (bed->flags & ELF_BED_RELA_PLTS) != 0 ? bed->s->sizeof_rela : bed->s->sizeof_rel;

  // The PLT is given up only when the caller asks for that and no PLT use is counted. Pointers to
  // the symbol then need load-time relocations even in a non-PIC output.
  bool use_plt = !(avoid_plt && h->plt_use.refcount <= 0);
  bool need_dynamic = !use_plt || pic;

  if (!need_dynamic) {
    // Pointer equality needs the PLT entry as the symbol's address, which a
    // definition from a shared object cannot give.
    if (!h->def_by_regular && (h->dyn_index != -1 || info->export_dynamic) &&
        h->address_needed) {
      obk_section* s = elf_entry_is_defined(h) ? h->root.u.def.section : nullptr;
      info->callbacks->message(info,
                               "%F%P: dynamic STT_GNU_IFUNC symbol `%s' with pointer equality in "
                               "`%pB' can not be used when making an executable; recompile with "
                               "-fPIE and relink with -pie\n",
                               h->root.root.string, s != nullptr ? s->owner : nullptr);
      obk_set_error(OBK_ERR_BAD_VALUE);
      return false;
    }
  }

  bool keep = false;
  // One tally with a nonzero count is enough to keep the symbol, even when its PLT and GOT
  // reference counts are both zero.
  if (need_dynamic && h->ref_by_regular) {
    for (elf_dynreloc_tally* p = *head; p != nullptr; p = p->next) {
      if (p->count == 0) continue;
      h->non_got_ref = 1;
      keep = true;
      // A PC-relative reference needs code at a fixed distance to reach, so it forces a PLT entry.
      // With that entry in place only a PIC output still needs dynamic relocations, which is the
      // rule `need_dynamic` started from.
      if (p->pc_count != 0) {
        use_plt = true;
        need_dynamic = pic;
        break;
      }
    }
  }
  if (!keep) {
    // Nothing refers to the symbol, so it must leave before any section grows on its behalf.
    if (h->plt_use.refcount <= 0 && h->got_use.refcount <= 0) {
      h->got_use = htab->got_none;
      h->plt_use = htab->plt_none;
      *head = nullptr;
      return true;
    }
    if (!h->ref_by_regular)
      _obk_abort_internal(__FILE__, __LINE__, "_obk_elf_allocate_ifunc_dyn_relocs");
  }

  obk_section *plt, *gotplt, *relplt;
  if (htab->splt != nullptr) {
    plt = htab->splt;
    gotplt = htab->sgotplt;
    relplt = htab->srelplt;
    // The header is added once, by the first entry put into an empty ordinary PLT. With a 16-byte
    // header and 16-byte entries, the first symbol gets offset 16 and leaves the size at 32.
    // Entries in `iplt` start at 0, without a header.
    if (use_plt && plt->size == 0) plt->size += plt_header_size;
  } else {
    plt = htab->iplt;
    gotplt = htab->igotplt;
    relplt = htab->irelplt;
  }
  if (use_plt) {
    if (plt == nullptr || gotplt == nullptr || relplt == nullptr)
      _obk_abort_internal(__FILE__, __LINE__, "_obk_elf_allocate_ifunc_dyn_relocs");
    // The offset is the size before it grows. The entry, its GOT-PLT slot and its relocation are
    // reserved together, so the three sections stay in step.
    h->plt_use.offset = plt->size;
    plt->size += plt_entry_size;
    gotplt->size += got_entry_size;
    relplt->size += reloc_size;
    relplt->reloc_count++;
  }

  if (!need_dynamic || !h->non_got_ref) {
    *head = nullptr;
  } else {
    uint32_t count = 0;
    for (elf_dynreloc_tally* p = *head; p != nullptr; p = p->next) {
      count += p->count;
      obk_section* o = p->sec->output_section;
      // The flag is raised but not cleared here, so a caller can pass the same variable for many
      // symbols.
      if (readonly_dynrelocs != nullptr && o != nullptr && (o->flags & OBK_SEC_READONLY) != 0)
        *readonly_dynrelocs = true;
    }
    obk_section* target =
        pic ? htab->irelifunc : htab->splt != nullptr ? htab->srelgot : htab->irelplt;
    if (target == nullptr)
      _obk_abort_internal(__FILE__, __LINE__, "_obk_elf_allocate_ifunc_dyn_relocs");
    // Tallies of 2 and 1 with 8-byte relocations add 24 bytes. The relocation count is kept only
    // when the target is `irelplt`, the section that also counts its PLT relocations.
    target->size += count * reloc_size;
    if (target == htab->irelplt) target->reloc_count += count;
  }

  // The GOT-PLT slot serves as the GOT entry where it can.
  if (use_plt && (h->got_use.refcount <= 0 ||
                  (pic && (h->dyn_index == -1 || h->made_local)) ||
                  (!pic && !h->address_needed) || info->output_kind == OBK_LINK_PIE ||
                  htab->sgot == nullptr)) {
    // An offset of all ones marks a symbol that has no GOT slot of its own.
    h->got_use.offset = ~0u;
    return true;
  }
  if (!use_plt) h->plt_use.offset = ~0u;
  if (h->got_use.refcount <= 0) {
    h->got_use.offset = ~0u;
    return true;
  }
  if (htab->sgot == nullptr)
    _obk_abort_internal(__FILE__, __LINE__, "_obk_elf_allocate_ifunc_dyn_relocs");
  h->got_use.offset = htab->sgot->size;
  htab->sgot->size += got_entry_size;
  // A non-PIC output that kept its PLT entry gets the slot without a load-time relocation.
  if (need_dynamic) {
    obk_section* rel = htab->splt != nullptr ? htab->srelgot : htab->irelplt;
    rel->size += reloc_size;
    if (rel == htab->irelplt) rel->reloc_count++;
  }
  return true;
}
