// The points where section reading calls into ELF code that comes with the
// output and link work.
// Each function here is the smallest form that keeps reading correct; the
// work that completes a function replaces its body here.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "obk/elf.h"
#include "obk/obk_link.h"

// Until the ELF symbol adding handles links into formats with the generic
// link hash table, the symbols of ELF inputs of such a link go through the
// generic adding (one global symbol at a time, archives by their maps),
// which is what the ELF adding does for such a table.
bool _obk_elf_link_add_symbols(obk_handle* input, obk_link_info* info) {
  if (info->hash != nullptr && info->hash->type == OBK_GENERIC_LINK_TABLE)
    return _obk_plain_link_add_symbols(input, info);
  return elf_link_add_object_symbols(input, info);
}
