// Separate debug files: the build id, debug link and alternate link that an
// ELF file names its debugging information by, the search for the file
// they name, and the debug-link section of an output file.
#include "obk/obk.h"

const obk_build_id* _obk_get_build_id(obk_handle*) { return nullptr; }
char* obk_get_debug_link(obk_handle*, uint32_t*) { return nullptr; }
char* obk_get_alt_debug_link(obk_handle*, uint32_t*, uint8_t**) { return nullptr; }
char* obk_follow_debug_link(obk_handle*, const char*) { return nullptr; }
char* obk_follow_alt_debug_link(obk_handle*, const char*) { return nullptr; }
char* obk_follow_build_id(obk_handle*, const char*) { return nullptr; }
uint32_t obk_debuglink_crc32(uint32_t crc, const uint8_t*, uint32_t) { return crc; }
obk_section* obk_create_debuglink_section(obk_handle*, const char*) {
  obk_set_error(OBK_ERR_INVALID_OP);
  return nullptr;
}
bool obk_fill_debuglink_section(obk_handle*, obk_section*, const char*) {
  obk_set_error(OBK_ERR_INVALID_OP);
  return false;
}
char* _obk_find_separate_debug_file(obk_handle*, const char*, bool, obk_debug_name_fn,
                                    obk_debug_check_fn, void*) {
  return nullptr;
}
