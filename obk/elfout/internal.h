#pragma once
// Pieces of the ELF writer shared between its files: the steps of the
// layout, run in order by `_obk_elf_compute_file_layout`.
#include "obk/elf.h"
#include "obk/obk_link.h"

namespace elfout {

// Whether the writer makes the symbol table itself: the handle has symbols,
// or it is a relocatable object without a link that holds relocations.
bool need_symtab(const obk_handle* abfd, const obk_link_info* info);

// Orders the output symbols (locals first) and builds `.symtab` and the
// symbol string table, which is handed back for `place_symbol_tables`.
bool build_symbol_table(obk_handle* abfd, obk_elf_strpool** strtab);

// File positions of every header and the program headers.
bool assign_file_positions(obk_handle* abfd, obk_link_info* info);

// Places `.symtab`, its extended-index table and `.strtab` behind
// everything else and writes the symbol string table.
bool place_symbol_tables(obk_handle* abfd, obk_elf_strpool* strtab);

// bias(address, offset, alignment): how far the offset must move to be
// congruent to the address modulo the alignment.
inline uint64_t offset_bias(uint64_t address, uint64_t offset, uint64_t alignment) {
  return alignment == 0 ? 0 : (address - offset) % alignment;
}

// The fixed fields of a string table the writer makes.
inline void init_string_table_header(elf_section_header* hdr, const obk_elf_backend_data* bed) {
  hdr->sh_type = SHT_STRTAB;
  hdr->sh_flags = bed->elf_strtab_flags;
  hdr->sh_addr = 0;
  hdr->sh_entsize = 0;
  hdr->sh_link = 0;
  hdr->sh_info = 0;
  hdr->sh_addralign = 1;
}

// The header of a library section of an output handle.
inline elf_section_header* header_of(obk_section* sec) {
  return &elf_section_data(sec)->this_hdr;
}

}  // namespace elfout
