#pragma once
// One object-file handle held by a test until the end of the scope and
// then dropped by `Drop`: what a handle read (opened.h) and a handle being
// written (written.h) have in common.  Moved, never copied, and handed to
// the library as it is.
#include <utility>

#include "obk/obk.h"

namespace test_common {

template <bool (*Drop)(obk_handle*)>
struct HeldHandle {
  // Public so that tests hand it to the library as it is; null when none
  // is held.
  obk_handle* h = nullptr;
  // The library's error when the holder's last step failed.
  obk_error error = OBK_ERR_NONE;

  HeldHandle() = default;
  explicit HeldHandle(obk_handle* handle) : h(handle) {}

  ~HeldHandle() { drop(); }
  HeldHandle(HeldHandle&& other) noexcept
      : h(std::exchange(other.h, nullptr)), error(other.error) {}
  HeldHandle& operator=(HeldHandle&& other) noexcept {
    if (this != &other) {
      drop();
      h = std::exchange(other.h, nullptr);
      error = other.error;
    }
    return *this;
  }
  HeldHandle(const HeldHandle&) = delete;
  HeldHandle& operator=(const HeldHandle&) = delete;

  // Drops the handle now; false when the library failed to.
  bool drop() {
    if (h == nullptr) return true;
    return Drop(std::exchange(h, nullptr));
  }
  // Hands the handle to the caller, who closes it.
  obk_handle* release() { return std::exchange(h, nullptr); }

  obk_handle* get() const { return h; }
  obk_handle* operator->() const { return h; }
  operator obk_handle*() const { return h; }
};

}  // namespace test_common
