// The points where section reading calls into ELF code that comes with the
// symbol, relocation, note, attribute, compression, output and link work.
// Each function here is the smallest form that keeps reading correct; the
// work that completes a function replaces its body here.
#include <cstdio>
#include <cstdlib>

#include "obk/elf.h"
#include "obk/elf/internal.h"

using namespace elfint;

// The name of one symbol, for the identifying symbol of a section group:
// the string at st_name in the table's string table; a nameless section
// symbol takes its section header's name; "(null)" when a lookup fails.
const char* _obk_elf_read_symbol_name_at(obk_handle* abfd,
                                         const elf_section_header* symtab_hdr,
                                         unsigned index) {
  elf_file_data* t = elf_tdata(abfd);
  const uint32_t entsize = sizeof(elf32_external_sym);
  if (symtab_hdr->sh_size / entsize <= index) return nullptr;
  int64_t pos = symtab_hdr->sh_offset + int64_t{index} * entsize;
  elf32_external_sym x_sym;
  if (obk_seek(abfd, pos, SEEK_SET) != 0 ||
      obk_read(&x_sym, sizeof x_sym, abfd) != int64_t{sizeof x_sym})
    return nullptr;
  // The extended index, when the symbol needs one and the file has it.
  elf_external_sym_shndx x_shndx{};
  const void* shndx = nullptr;
  for (elf_shndx_entry* e = t->symtab_shndx_list; e != nullptr; e = e->next)
    if (t->elf_sect_ptr[e->hdr.sh_link] == symtab_hdr) {
      if (obk_seek(abfd, e->hdr.sh_offset + int64_t{index} * 4, SEEK_SET) ==
              0 &&
          obk_read(&x_shndx, sizeof x_shndx, abfd) == int64_t{sizeof x_shndx})
        shndx = &x_shndx;
      break;
    }
  elf_raw_symbol sym;
  if (!obk_elf32_swap_symbol_in(abfd, &x_sym, shndx, &sym)) sym.st_shndx = 0;

  const char* name;
  if (sym.st_name != 0) {
    name = obk_elf_string_from_section(abfd, symtab_hdr->sh_link, sym.st_name);
  } else if ((sym.st_info & 0xf) == 3 && sym.st_shndx > 0 &&
             static_cast<unsigned>(sym.st_shndx) < t->num_elf_sections) {
    name = obk_elf_string_from_section(
        abfd, t->elf_header.e_shstrndx,
        t->elf_sect_ptr[sym.st_shndx]->sh_name);
  } else {
    name = "";
  }
  return name != nullptr ? name : "(null)";
}

// Notes of SHT_NOTE sections (build ids, program properties, stapsdt)
// are parsed with the note reader; until then they are accepted unread.
bool _obk_elf_parse_notes(obk_handle*, uint8_t*, size_t, int64_t, size_t) {
  return true;
}

// Object attributes are parsed with the attribute reader.
void _obk_elf_parse_attributes(obk_handle*, elf_section_header*) {}

// Compression on output is prepared only for handles that ask for it; no
// reading program does.
bool _obk_elf_prepare_section_compression(obk_handle*, obk_section*) {
  return true;
}

bool _obk_elf_slurp_reloc_table(obk_handle*, obk_section*, obk_symbol**,
                                bool) {
  obk_set_error(OBK_ERR_INVALID_OP);
  return false;
}

long _obk_elf_slurp_symbol_table(obk_handle*, obk_symbol**, bool) {
  obk_set_error(OBK_ERR_INVALID_OP);
  return -1;
}

int _obk_elf_symbol_output_index(obk_handle*, obk_symbol***) {
  obk_set_error(OBK_ERR_INVALID_OP);
  return -1;
}

bool _obk_elf_validate_foreign_reloc(obk_handle*, obk_reloc_entry*, int*) {
  obk_set_error(OBK_ERR_INVALID_OP);
  return false;
}

void _obk_elf_strtab_free(obk_elf_strpool*) {}

void _obk_elf_free_dwarf_state(obk_handle*) {}

bool _obk_elf_link_add_symbols(obk_handle*, obk_link_info*) {
  obk_set_error(OBK_ERR_INVALID_OP);
  return false;
}
