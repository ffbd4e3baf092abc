// x86 program properties: the ISA and feature words of ".note.gnu.property"
// (types 0xc0000000-0xc0017fff), each a 32-bit value that accumulates by OR
// when a file carries the type more than once.
#include "obk/elf/internal.h"
#include "obk/i386/elf32_i386.h"

namespace {
constexpr unsigned X86_PROPERTY_FIRST = 0xc0000000, X86_PROPERTY_LAST = 0xc0017fff;
}

int _obk_x86_elf_read_gnu_property(obk_handle* h, unsigned type, uint8_t* data, unsigned size) {
  if (type < X86_PROPERTY_FIRST || type > X86_PROPERTY_LAST) return PROPERTY_IGNORED;
  if (size != 4) {
    _obk_error_report("error: %pB: <corrupt x86 property (0x%x) size: 0x%x>", h, type, size);
    return PROPERTY_CORRUPT;
  }
  elf_property* p = _obk_elf_get_property(h, type, size);
  p->value |= elfint::get32(h, data);
  p->pr_kind = PROPERTY_NUMBER;
  return PROPERTY_NUMBER;
}
