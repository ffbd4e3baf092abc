// ELF symbol adding: the global symbols of an object, a shared object or
// the needed members of an archive entered into the ELF link hash table.
#include "obk/link/elf_link.h"

bool elf_link_add_object_symbols(obk_handle*, obk_link_info*) {
  obk_set_error(OBK_ERR_INVALID_OP);
  return false;
}
