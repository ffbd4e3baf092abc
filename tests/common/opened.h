#pragma once
// An object-file handle a test opened (or took over), closed at the end of
// the scope whatever the test did with it, so that no run leaks one.
#include <cstdint>
#include <string>
#include <vector>

#include "obk/obk.h"
#include "tests/common/held.h"

namespace test_common {

// Null when opening (or, where asked for, recognising) failed, with the
// library's error kept.
struct Opened : HeldHandle<obk_close> {
  Opened() = default;
  explicit Opened(obk_handle* handle) : HeldHandle(handle) {}
  // A file read through the named target (null: the default one).
  explicit Opened(const std::string& path, const char* target = nullptr)
      : HeldHandle(obk_open_read(path.c_str(), target)) {
    if (h == nullptr) error = obk_current_error();
  }
  // Bytes read from memory under a file name (the library keeps a copy).
  Opened(const std::string& name, const std::vector<uint8_t>& bytes, const char* target = nullptr) {
    static const uint8_t none = 0;
    h = obk_open_memory(name.c_str(), target, bytes.empty() ? &none : bytes.data(),
                        static_cast<uint32_t>(bytes.size()));
    if (h == nullptr) error = obk_current_error();
  }
  // Either of those recognised as `format`; null when it is not.
  Opened(const std::string& path, const char* target, obk_format format) : Opened(path, target) {
    recognise_or_close(format);
  }
  Opened(const std::string& name, const std::vector<uint8_t>& bytes, const char* target,
         obk_format format)
      : Opened(name, bytes, target) {
    recognise_or_close(format);
  }

  // Reads through a vector that no name reaches (the variant vectors do
  // not): the caller puts it in the handle before recognising.
  void use_target(const obk_target* target) {
    if (h == nullptr || target == nullptr) return;
    h->target = target;
    h->target_defaulted = 0;
  }
  // Recognises the handle as `format`; false, with the error kept and the
  // handle left open for a look at what was refused, when it is not.
  bool recognise(obk_format format = obk_object) {
    if (h == nullptr) return false;
    if (obk_detect_format(h, format)) return true;
    error = obk_current_error();
    return false;
  }
  // The same, but an unrecognised handle is closed (null).
  bool recognise_or_close(obk_format format = obk_object) {
    if (recognise(format)) return true;
    close();
    return false;
  }
  void close() { drop(); }
};

}  // namespace test_common
