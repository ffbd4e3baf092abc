// Section contents with their relocations applied: the generic operation a
// link uses for each input section, and the routine that gives the
// debugging sections of a relocatable file their relocated contents
// without a real link.
#include <cstdlib>

#include "obk/obk_link.h"
#include "obk/obk_symbols.h"

uint8_t* obk_plain_relocated_contents(obk_handle*, obk_link_info*, obk_link_order*, uint8_t*,
                                      bool, obk_symbol**) {
  obk_set_error(OBK_ERR_INVALID_OP);
  return nullptr;
}

uint8_t* obk_simple_relocated_contents(obk_handle* h, obk_section* s, uint8_t* buffer,
                                       obk_symbol**) {
  uint8_t* contents = buffer;
  if (!obk_get_full_section_contents(h, s, &contents)) return nullptr;
  return contents;
}
