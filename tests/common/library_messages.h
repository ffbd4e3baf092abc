#pragma once
// The object-file library's messages as the tests see them: the text of
// one, and every one the library reports while a capture lives.
#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

#include "obk/obk.h"
#include "tests/common/printed.h"

namespace test_common {

// A message format of the library with its arguments, worded as the
// library words it (its own conversions, such as a handle's name, done).
inline std::string library_text(const char* format, va_list args) {
  return printed([&](std::FILE* f) { _obk_doprnt(f, format, args); });
}

// Collects every message of the library while it lives, rendered as the
// default handler would render its text (without the program prefix and
// the newline); the handler it replaced is put back at the end.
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
    messages().push_back(library_text(format, args));
  }
  obk_error_handler_fn previous_;
};

}  // namespace test_common
