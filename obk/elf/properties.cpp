// Program properties: the ".note.gnu.property" notes of a file, kept as a
// sorted list, and their contents for an output of the other ELF class.
#include "obk/elf.h"

uint32_t _obk_elf_property_note_size(obk_handle*, obk_handle*) { return 0; }
bool _obk_elf_convert_property_note(obk_handle*, obk_section*, obk_handle*, uint8_t**,
                                    uint32_t*) {
  return true;
}
