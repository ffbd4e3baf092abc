#pragma once
// An object-file handle a test opened for writing (or took over): the test
// writes it with close(), and whatever it left open is closed without
// writing at the end of the scope, so that no run leaks one.  Also such a
// handle written to a scratch file of its own.
#include <cstdint>
#include <string>

#include "obk/obk.h"
#include "tests/common/held.h"
#include "tests/common/scratch.h"

namespace test_common {

// Null when opening or giving the format failed, with the library's error
// kept.
struct Written : HeldHandle<obk_close_no_write> {
  Written() = default;
  explicit Written(obk_handle* handle) : HeldHandle(handle) {}
  // A file written through the named target (null: the default one), as
  // `format`.
  explicit Written(const std::string& path, const char* target = nullptr,
                   obk_format format = obk_object)
      : Written(path, target, nullptr, format) {}
  // The same through a vector that no name reaches (a test's own copy of
  // one): the file is opened through the named target, whose vector it
  // replaces before the format is given.
  Written(const std::string& path, const char* target, const obk_target* vector,
          obk_format format = obk_object)
      : HeldHandle(obk_open_write(path.c_str(), target)) {
    if (h == nullptr) {
      error = obk_current_error();
      return;
    }
    if (vector != nullptr) h->target = vector;
    if (!obk_assign_format(h, format)) {
      error = obk_current_error();
      discard();
    }
  }

  // Writes the file and closes the handle; false, with the error kept and
  // the handle left open for a look at it (the end of the scope drops it),
  // when writing failed.
  bool close() {
    if (h == nullptr) return false;
    if (!obk_close(h)) {
      error = obk_current_error();
      return false;
    }
    h = nullptr;
    return true;
  }
  // Closes the handle without writing; false when closing failed.
  bool discard() { return drop(); }

  // A new symbol of the handle, for the caller's list of output symbols.
  obk_symbol* symbol(const char* name, obk_section* section, uint32_t value, uint32_t flags) {
    obk_symbol* s = obk_make_empty_symbol(h);
    s->name = name;
    s->section = section;
    s->value = value;
    s->flags = flags;
    return s;
  }
};

// A handle written to a file of its own, in a scratch folder that goes
// with it once the handle is closed.
class WrittenFile : private ScratchFile, public Written {
 public:
  explicit WrittenFile(const char* target = nullptr, obk_format format = obk_object)
      : Written(ScratchFile::path(), target, format) {}
  using ScratchFile::path;
};

}  // namespace test_common
