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
// Section garbage collection: the relocation targets that .eh_frame parsing
// and marking ask for, without the marking of whole sections.

obk_section* _obk_elf_gc_default_mark_hook(obk_section* section, obk_link_info*,
                                           elf_internal_rela*, obk_elf_link_hash_entry* h,
                                           elf_raw_symbol* sym) {
  if (h != nullptr) {
    if (elf_entry_is_defined(h)) return h->root.u.def.section;
    if (h->root.type == obk_link_hash_common && h->root.u.c.p != nullptr)
      return h->root.u.c.p->section;
    return nullptr;
  }
  return obk_section_from_elf_index(section->owner, static_cast<unsigned>(sym->st_shndx));
}

obk_section* _obk_elf_gc_reloc_target_section(obk_link_info* info, obk_section* section,
                                              elf_gc_mark_hook_fn hook,
                                              obk_elf_reloc_cookie* cookie, bool* start_stop) {
  const uint32_t r_symndx = cookie->rel->r_info >> cookie->r_sym_shift;
  if (r_symndx == 0) return nullptr;
  if (r_symndx < cookie->locsymcount &&
      elf_st_bind(cookie->locsyms[r_symndx].st_info) == STB_LOCAL)
    return hook(section, info, cookie->rel, nullptr, &cookie->locsyms[r_symndx]);
  obk_elf_link_hash_entry* h =
      cookie->sym_hashes != nullptr && r_symndx >= cookie->extsymoff
          ? cookie->sym_hashes[r_symndx - cookie->extsymoff]
          : nullptr;
  if (h == nullptr) {
    info->callbacks->message(info, "%F%P: corrupt input: %pB\n", section->owner);
    return nullptr;
  }
  h = elf_entry_follow(h);
  h->gc_mark = 1;
  if (start_stop != nullptr && h->is_start_stop) {
    *start_stop = !h->vtable_or_section.section->gc_mark;
    return h->vtable_or_section.section;
  }
  return hook(section, info, cookie->rel, h, nullptr);
}

bool _obk_elf_gc_mark_for_reloc(obk_link_info* info, obk_section* section,
                                elf_gc_mark_hook_fn hook, obk_elf_reloc_cookie* cookie) {
  obk_section* target = _obk_elf_gc_reloc_target_section(info, section, hook, cookie, nullptr);
  if (target != nullptr) target->gc_mark = 1;
  return true;
}

obk_section* _obk_elf_section_for_reloc_symbol(obk_elf_reloc_cookie* cookie,
                                               uint32_t symbol_index, bool discarded_only) {
  if (symbol_index >= cookie->locsymcount ||
      elf_st_bind(cookie->locsyms[symbol_index].st_info) != STB_LOCAL) {
    if (cookie->sym_hashes == nullptr || symbol_index < cookie->extsymoff) return nullptr;
    obk_elf_link_hash_entry* h = cookie->sym_hashes[symbol_index - cookie->extsymoff];
    if (h == nullptr) return nullptr;
    h = elf_entry_follow(h);
    if (elf_entry_is_defined(h) && obk_elf_section_discarded(h->root.u.def.section))
      return h->root.u.def.section;
    return nullptr;
  }
  obk_section* s = obk_section_from_elf_index(
      cookie->handle, static_cast<unsigned>(cookie->locsyms[symbol_index].st_shndx));
  if (s != nullptr && (!discarded_only || obk_elf_section_discarded(s))) return s;
  return nullptr;
}

// ---------------------------------------------------------------------------
// Garbage collection: vtable data is not recorded.

bool obk_elf_gc_note_vtable_parent(obk_handle*, obk_section*, obk_elf_link_hash_entry*,
                                   uint32_t) {
  return true;
}

bool obk_elf_gc_note_vtable_slot(obk_handle*, obk_section*, obk_elf_link_hash_entry*, uint32_t) {
  return true;
}
