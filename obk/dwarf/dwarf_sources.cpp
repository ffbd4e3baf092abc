// The DWARF readers' sources of bytes and files.
#include "obk/dwarf/dwarf_sources.h"

#include <cstdlib>
#include <cstring>

#include "obk/core/compress.h"
#include "obk/dwarf/dwarf2_internal.h"
#include "obk/obk_link.h"
#include "obk/obk_symbols.h"
#include "vt_config.h"

namespace {

// False when the file cannot hold the section's claimed contents: nothing
// is allocated for them then.
bool contents_can_exist(obk_handle* h, const obk_section* s, uint32_t n) {
  if ((s->flags & OBK_SEC_HAS_CONTENTS) == 0 || (s->flags & OBK_SEC_IN_MEMORY) != 0) return true;
  const int64_t file_size = obk_file_size(h);
  if (file_size <= 0) return true;
  if (s->compress_status == OBK_DECOMPRESS_SIZED)
    return n <= obk_zlib::inflate_limit(s->compressed_size);
  return s->filepos >= 0 && s->filepos <= file_size &&
         static_cast<uint64_t>(file_size - s->filepos) >= n;
}

// A debug file found that the reader does not take is closed; but one that
// shrank under its reading (also under the search's check) stays open,
// unread, in *held while that is free: the program learns of the loss
// from it (obk_shrunk_file) as long as the reader's state lives.
void put_aside(obk_handle* file, obk_handle** held) {
  if (*held == nullptr && _obk_handle_shrank(file, true)) *held = file;
  else obk_close(file);
}

// A file the debug-file search found and opened, as an object file; one
// cut under the search's check is not read at all.
obk_handle* as_object_file(obk_handle* file, obk_handle** held) {
  if (file == nullptr) return nullptr;
  if (!_obk_handle_shrank(file, false) && obk_detect_format(file, obk_object)) return file;
  put_aside(file, held);
  return nullptr;
}

}  // namespace

bool _obk_dwarf_section_fits(obk_handle* h, const obk_section* s) {
  return contents_can_exist(h, s, s->rawsize != 0 ? s->rawsize : s->size);
}

uint8_t* _obk_dwarf_section_contents(obk_handle* h, obk_section* s, obk_symbol** symbols,
                                     bool relocate) {
  uint32_t n = s->rawsize != 0 ? s->rawsize : s->size;
  const uint32_t room = s->size > n ? s->size : n;
  if (room >= 0x7fffffffu) {
    obk_set_error(OBK_ERR_MEMORY);
    return nullptr;
  }
  if (!contents_can_exist(h, s, n)) {
    obk_set_error(OBK_ERR_TRUNCATED);
    return nullptr;
  }
  auto* data = static_cast<uint8_t*>(obk_checked_malloc(room + 1));
  if (data == nullptr) return nullptr;
  if (n != 0) {
    uint8_t* got = relocate ? obk_simple_relocated_contents(h, s, data, symbols)
                       : (obk_get_full_section_contents(h, s, &data) ? data : nullptr);
    if (got == nullptr) {
      std::free(data);
      return nullptr;
    }
  }
  data[n] = 0;
  return data;
}

obk_handle* _obk_dwarf_open_separate_debug_file(obk_handle* h, obk_symbol*** symbols,
                                                 obk_handle** held) {
  obk_handle* debug = _obk_open_build_id_file(h, VT_DEBUGDIR);
  if (debug == nullptr) debug = _obk_open_debug_link_file(h, VT_DEBUGDIR);
  debug = as_object_file(debug, held);
  if (debug == nullptr) return nullptr;
  if (_obk_dwarf2_find_debug_info(debug, dwarf2_debug_section_names, nullptr) == nullptr ||
      !_obk_read_symbols_once(debug)) {
    put_aside(debug, held);
    return nullptr;
  }
  *symbols = debug->outsymbols;
  return debug;
}

obk_handle* _obk_dwarf_open_alt_file(obk_handle* h, obk_handle** held) {
  const obk_handle* held_before = *held;
  obk_handle* alt = as_object_file(_obk_open_alt_debug_file(h, VT_DEBUGDIR), held);
  if (alt != nullptr) return alt;
  // One cut under the reading is reported as that.
  if (*held != held_before) return nullptr;
  // Every name kept in the alternate file is lost: the user learns which
  // file would have held them.
  uint32_t id_length = 0;
  uint8_t* id = nullptr;
  char* name = obk_get_alt_debug_link(h, &id_length, &id);
  if (name != nullptr)
    _obk_error_report("%pB: warning: cannot open alternate debug file %s", h, name);
  else
    _obk_error_report("%pB: warning: no alternate debug file is named", h);
  std::free(name);
  std::free(id);
  return nullptr;
}
