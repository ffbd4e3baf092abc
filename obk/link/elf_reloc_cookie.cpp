// The relocation cookie: an input's local symbols and one section's
// relocations, read once and walked in offset order by gc marking,
// exception-frame editing and the discard pass, and the questions those
// passes ask of a relocation through it (does its target go, which section
// does its symbol name).
#include <cstdlib>
#include <cstring>

#include "obk/elf/elf_read.h"
#include "obk/link/gc_internal.h"

using namespace elf_gc;

// Fills the part of the cookie that covers the whole input. The relocation pointers stay null from
// the memset until obk_elf_cookie_for_section sets them. When this returns false, locsyms is null,
// so the caller has no symbols to release.
bool _obk_elf_init_reloc_cookie(obk_elf_reloc_cookie* cookie, obk_link_info* info,
                                obk_handle* input) {
  std::memset(cookie, 0, sizeof *cookie);
  elf_file_data* t = elf_tdata(input);
  elf_section_header* symtab = &t->symtab_hdr;
  const obk_elf_backend_data* bed = get_elf_backend_data(input);
  cookie->handle = input;
  cookie->sym_hashes = t->sym_hashes;
  cookie->bad_symtab = t->has_no_locals_first;
  if (cookie->bad_symtab) {
    // When locals and globals are mixed, sh_info does not bound the locals, so every symbol in the
    // table is counted: 480 bytes of 16-byte symbols give 30.
    cookie->locsymcount = symtab->sh_size / bed->s->sizeof_sym;
    cookie->extsymoff = 0;
  } else {
    cookie->locsymcount = cookie->extsymoff = symtab->sh_info;
  }
  // In 32-bit ELF the symbol index sits above an 8-bit type, so an r_info of 0x1203 names symbol
  // 0x12.
  cookie->r_sym_shift = bed->s->arch_size == 32 ? 8 : 32;
  cookie->locsyms = reinterpret_cast<elf_raw_symbol*>(symtab->contents);
  if (cookie->locsyms == nullptr && cookie->locsymcount != 0) {
    elf_raw_symbol* buffer = nullptr;
    // Kept symbols live as long as the input; the others are the caller's
    // to release.  The file must hold them before memory is asked for.
    if (info->keep_memory &&
        elf_read::range_in_file(input, symtab->sh_offset,
                                uint64_t{cookie->locsymcount} * bed->s->sizeof_sym))
      buffer = static_cast<elf_raw_symbol*>(
          obk_pool_alloc_array(input, cookie->locsymcount, sizeof(elf_raw_symbol)));
    cookie->locsyms = obk_elf_get_elf_syms(input, symtab, cookie->locsymcount, 0, buffer,
                                           nullptr, nullptr);
    if (cookie->locsyms == nullptr) {
      if (buffer != nullptr) obk_pool_release(input, buffer);
      info->callbacks->message(info, "%P%X: can not read symbols: %E\n");
      return false;
    }
    // Storing the pool buffer in the header lets later cookies for this input reuse it without
    // another read, and it is also how the release function knows not to free it.
    if (buffer != nullptr) symtab->contents = reinterpret_cast<uint8_t*>(buffer);
  }
  return true;
}

void _obk_elf_release_reloc_cookie(obk_elf_reloc_cookie* cookie, obk_handle* input) {
  // Ownership is told by pointer: a table that is the header's own contents belongs to the input,
  // and any other was read for this cookie alone.
  if (cookie->locsyms != nullptr &&
      reinterpret_cast<uint8_t*>(cookie->locsyms) != elf_tdata(input)->symtab_hdr.contents)
    std::free(cookie->locsyms);
  cookie->locsyms = nullptr;
}

// After a true result the caller must call obk_elf_release_section_cookie. On false the symbols
// have already been released.
bool obk_elf_cookie_for_section(obk_elf_reloc_cookie* cookie, obk_link_info* info,
                                obk_section* section) {
  if (!_obk_elf_init_reloc_cookie(cookie, info, section->owner)) return false;
  if ((section->flags & OBK_SEC_RELOC) == 0 || section->reloc_count == 0) {
    // Three null pointers make an empty range, so walks end at once; the symbols are still loaded
    // and still need releasing.
    cookie->rels = cookie->rel = cookie->relend = nullptr;
    return true;
  }
  cookie->rels =
      _obk_elf_link_load_relocs(section->owner, section, nullptr, nullptr, info->keep_memory);
  if (cookie->rels == nullptr) {
    _obk_elf_release_reloc_cookie(cookie, section->owner);
    return false;
  }
  cookie->rel = cookie->rels;
  // The end is counted in internal records: 5 external relocations that expand to 3 each give 15.
  cookie->relend =
      cookie->rels + section->reloc_count *
                         get_elf_backend_data(section->owner)->s->int_rels_per_ext_rel;
  return true;
}

void obk_elf_release_section_cookie(obk_elf_reloc_cookie* cookie, obk_section* section) {
  // Relocations cached in the section data outlive the cookie; only a private copy is freed.
  if (cookie->rels != nullptr && cookie->rels != elf_section_data(section)->relocs)
    std::free(cookie->rels);
  cookie->rels = cookie->rel = cookie->relend = nullptr;
  _obk_elf_release_reloc_cookie(cookie, section->owner);
}

// The cursor c->rel persists between calls, so offsets must be asked in ascending order: once a
// query for 0x20 has moved past a record at 0x10, asking for 0x10 answers false. The cursor stays
// on a match, so the same offset may be asked again.
bool obk_elf_reloc_target_deleted(uint32_t offset, void* cookie_arg) {
  auto* c = static_cast<obk_elf_reloc_cookie*>(cookie_arg);
  // With a mixed symbol table the records are not assumed to be sorted, so each query rescans from
  // the start and the early exit below is off.
  if (c->bad_symtab) c->rel = c->rels;
  for (; c->rel < c->relend; ++c->rel) {
    if (!c->bad_symtab && c->rel->r_offset > offset) return false;
    if (c->rel->r_offset != offset) continue;
    const uint32_t index = c->rel->r_info >> c->r_sym_shift;
    if (index == 0) return true;
    if (!is_local_index(c, index)) {
      obk_elf_link_hash_entry* h = cookie_entry(c, index);
      if (h != nullptr && elf_entry_is_defined(h)) {
        obk_section* s = h->root.u.def.section;
        // A definition owned by another input counts as gone for this one, even if that other
        // section is kept.
        if (s->owner != c->handle || s->kept_section != nullptr || obk_elf_section_discarded(s))
          return true;
      }
    } else {
      obk_section* s = section_of_local(c->handle, &c->locsyms[index]);
      if (s != nullptr && (s->kept_section != nullptr || obk_elf_section_discarded(s)))
        return true;
    }
    return false;
  }
  return false;
}

// The discarded_only flag matters for local symbols only; a global's section is returned only when
// it is discarded, whatever the flag says.
obk_section* _obk_elf_section_for_reloc_symbol(obk_elf_reloc_cookie* c, uint32_t index,
                                               bool discarded_only) {
  if (!is_local_index(c, index)) {
    obk_elf_link_hash_entry* h = cookie_entry(c, index);
    if (h != nullptr && elf_entry_is_defined(h) && obk_elf_section_discarded(h->root.u.def.section))
      return h->root.u.def.section;
    return nullptr;
  }
  obk_section* s = section_of_local(c->handle, &c->locsyms[index]);
  if (s != nullptr && (!discarded_only || obk_elf_section_discarded(s))) return s;
  return nullptr;
}
