#pragma once
// An object-file handle a test opened (or took over), closed at the end of
// the scope whatever the test did with it, so that no run leaks one.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "obk/obk.h"

namespace test_common {

struct Opened {
  // Public so that tests hand it to the library as it is; null when
  // opening (or, where asked for, recognising) failed.
  obk_handle* h = nullptr;
  // The library's error when opening or recognising failed.
  obk_error error = OBK_ERR_NONE;

  Opened() = default;
  explicit Opened(obk_handle* handle) : h(handle) {}
  // A file read through the named target (null: the default one).
  explicit Opened(const std::string& path, const char* target = nullptr)
      : h(obk_open_read(path.c_str(), target)) {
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

  ~Opened() { close(); }
  Opened(Opened&& other) noexcept
      : h(std::exchange(other.h, nullptr)), error(other.error) {}
  Opened& operator=(Opened&& other) noexcept {
    if (this != &other) {
      close();
      h = std::exchange(other.h, nullptr);
      error = other.error;
    }
    return *this;
  }
  Opened(const Opened&) = delete;
  Opened& operator=(const Opened&) = delete;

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
  void close() {
    if (h != nullptr) obk_close(h);
    h = nullptr;
  }
  // Hands the handle to the caller, who closes it.
  obk_handle* release() { return std::exchange(h, nullptr); }

  obk_handle* get() const { return h; }
  obk_handle* operator->() const { return h; }
  operator obk_handle*() const { return h; }
};

}  // namespace test_common
