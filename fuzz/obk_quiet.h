#pragma once
// Library set-up shared by the obk fuzz targets: the tools' start-up steps,
// and an error handler that still runs every message through the library's
// formatter (so "%pA"/"%pB" on damaged handles is exercised) but prints it
// to the null device.
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "obk/obk.h"

namespace fuzz {

inline std::FILE* null_stream() {
  static std::FILE* stream = std::fopen("/dev/null", "w");
  return stream;
}

inline void format_to_null(const char* format, va_list args) {
  if (std::FILE* stream = null_stream()) {
    _obk_doprnt(stream, format, args);
    std::fputc('\n', stream);
  }
}

inline void setup_obk(const char* program) {
  if (obk_init() != OBK_INIT_MAGIC) std::abort();
  obk_set_message_prefix_name(program);
  if (!obk_choose_default_target("ia16-unknown-elf")) std::abort();
  obk_install_error_handler(format_to_null);
}

// Opens the input as an in-memory file and recognises it as an object
// (with the named target, or by probing the list when null); null (with
// the handle closed) when it is none.
inline obk_handle* open_object(const uint8_t* data, size_t size, const char* target = nullptr) {
  if (size > UINT32_MAX) return nullptr;
  obk_handle* file = obk_open_memory("input", target, data, static_cast<uint32_t>(size));
  if (file == nullptr) return nullptr;
  if (!obk_detect_format(file, obk_object)) {
    obk_close(file);
    return nullptr;
  }
  return file;
}

}  // namespace fuzz
