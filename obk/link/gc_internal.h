#pragma once
// What the garbage-collection files of the ELF linker share: gc itself
// (elf_gc.cpp), the relocation cookie (elf_reloc_cookie.cpp), virtual-table
// use (elf_gc_vtables.cpp), GOT offsets after gc (elf_got_offsets.cpp) and
// the removal of .stab and .eh_frame entries of removed code
// (elf_discard_info.cpp).  They ask the same small questions of inputs and
// of the symbols a relocation cookie names, answered once here.
#include <cstdint>

#include "obk/link/elf_link.h"

namespace elf_gc {

inline constexpr const char* kSource = "obk/elflink";

inline bool is_elf(const obk_handle* h) {
  return h != nullptr && h->target->flavour == obk_target_elf_flavour && h->format_data != nullptr;
}

// The number of global symbols of the cookie's input (the entries of its
// link-entry array).
inline uint32_t cookie_external_count(const obk_elf_reloc_cookie* c) {
  const elf_file_data* t = elf_tdata(c->handle);
  const uint32_t size = get_elf_backend_data(c->handle)->s->sizeof_sym;
  const uint32_t total = t->symtab_hdr.sh_size / size;
  return total > c->extsymoff ? total - c->extsymoff : 0;
}

// The link entry a symbol index names, followed to what it stands for;
// null when the input has none for it.
inline obk_elf_link_hash_entry* cookie_entry(const obk_elf_reloc_cookie* c, uint32_t index) {
  if (c->sym_hashes == nullptr || index < c->extsymoff ||
      index - c->extsymoff >= cookie_external_count(c))
    return nullptr;
  obk_elf_link_hash_entry* h = c->sym_hashes[index - c->extsymoff];
  return h != nullptr ? elf_entry_follow(h) : nullptr;
}

inline bool is_local_index(const obk_elf_reloc_cookie* c, uint32_t index) {
  return index < c->locsymcount && elf_st_bind(c->locsyms[index].st_info) == STB_LOCAL;
}

inline obk_section* section_of_local(obk_handle* h, const elf_raw_symbol* sym) {
  return sym->st_shndx > 0 ? obk_section_from_elf_index(h, static_cast<unsigned>(sym->st_shndx))
                           : nullptr;
}

// Carries the used entries of virtual tables from parents to children and
// clears the relocations of entries no one uses, before gc marks through
// them (elf_gc_vtables.cpp); false when relocations cannot be read.
bool carry_vtable_use(obk_link_info* info, obk_elf_link_hash_table* htab);

}  // namespace elf_gc
