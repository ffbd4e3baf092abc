// The points where section reading calls into ELF code that comes with the
// attribute, output and link work.
// Each function here is the smallest form that keeps reading correct; the
// work that completes a function replaces its body here.
#include <cstdio>
#include <cstdlib>

#include "obk/elf.h"

// Object attributes are parsed with the attribute reader.
void _obk_elf_parse_attributes(obk_handle*, elf_section_header*) {}

void _obk_elf_strtab_free(obk_elf_strpool*) {}

bool _obk_elf_link_add_symbols(obk_handle*, obk_link_info*) {
  obk_set_error(OBK_ERR_INVALID_OP);
  return false;
}
