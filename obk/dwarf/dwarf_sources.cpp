// The DWARF readers' sources of bytes and files.
#include "obk/dwarf/dwarf_sources.h"

#include <cstdlib>
#include <cstring>

#include "obk/obk_symbols.h"

uint8_t* _obk_dwarf_section_contents(obk_handle* h, obk_section* s, obk_symbol** symbols,
                                     bool relocate) {
  (void)symbols;
  (void)relocate;
  uint32_t n = s->rawsize != 0 ? s->rawsize : s->size;
  if (n >= 0x7fffffffu) {
    obk_set_error(OBK_ERR_MEMORY);
    return nullptr;
  }
  // The full-contents reader checks the claimed size against the stored
  // bytes before it allocates anything.
  uint8_t* data = nullptr;
  if (n != 0 && !obk_get_full_section_contents(h, s, &data)) return nullptr;
  auto* out = static_cast<uint8_t*>(obk_checked_realloc(data, n + 1));
  if (out == nullptr) {
    std::free(data);
    return nullptr;
  }
  out[n] = 0;
  return out;
}

obk_handle* _obk_dwarf_open_separate_debug_file(obk_handle*, obk_symbol***) { return nullptr; }

obk_handle* _obk_dwarf_open_alt_file(obk_handle*) { return nullptr; }
