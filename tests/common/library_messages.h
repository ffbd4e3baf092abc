#pragma once
// Collects every message of the object-file library while it lives,
// rendered as the default handler would render its text (without the
// program prefix and the newline); the handler it replaced is put back at
// the end.
#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

#include "obk/obk.h"
#include "tests/common/printed.h"

namespace test_common {

class LibraryMessages {
 public:
  LibraryMessages() {
    messages().clear();
    previous_ = obk_install_error_handler(&LibraryMessages::handler);
  }
  ~LibraryMessages() { obk_install_error_handler(previous_); }
  LibraryMessages(const LibraryMessages&) = delete;
  LibraryMessages& operator=(const LibraryMessages&) = delete;

  static std::vector<std::string>& messages() {
    static std::vector<std::string> m;
    return m;
  }
  // Every message followed by a newline.
  static std::string all() {
    std::string s;
    for (const std::string& m : messages()) s += m + "\n";
    return s;
  }

 private:
  static void handler(const char* format, va_list args) {
    messages().push_back(printed([&](std::FILE* f) { _obk_doprnt(f, format, args); }));
  }
  obk_error_handler_fn previous_;
};

}  // namespace test_common
