// Temporary directory choice and uniquely named temporary files.
#include "support/tempfiles.h"

#include <fcntl.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "support/alloc.h"

#ifndef O_BINARY
// Zero adds nothing to the open flags where the platform has no text and binary distinction to
// select.
#define O_BINARY 0
#endif

namespace {

// Set by the first temp_directory() call and kept from then on, so callers share this string and
// must not free it.
char* chosen_directory = nullptr;
uint64_t name_state = 0;

constexpr char letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
// Leaves out the terminator, which makes 62 letters.
constexpr uint64_t letter_count = sizeof letters - 1;
constexpr int max_attempts = 999999;
constexpr uint64_t attempt_step = 7777;
constexpr char default_prefix[] = "cc";
constexpr size_t unique_length = 6;

// A null path, as from an unset variable, is refused before access() sees it.
bool usable_directory(const char* dir) {
  return dir && access(dir, R_OK | W_OK | X_OK) == 0;
}

}  // namespace

const char* temp_directory() {
  // Later changes to the environment no longer matter once a directory was chosen.
  if (chosen_directory) return chosen_directory;
  const char* dir = nullptr;
  for (const char* variable : {"TMPDIR", "TMP", "TEMP"}) {
    const char* value = std::getenv(variable);
    if (usable_directory(value)) {
      dir = value;
      break;
    }
  }
  if (!dir) {
    // The host's own default comes first, then the usual places.
    for (const char* fixed : {P_tmpdir, "/var/tmp", "/usr/tmp", "/tmp"}) {
      if (usable_directory(fixed)) {
        dir = fixed;
        break;
      }
    }
  }
  // Last resort, taken without a check; a failure then shows when a file is created.
  if (!dir) dir = ".";
  const size_t length = std::strlen(dir);
  // Two bytes more for the slash and the terminator: "/tmp" takes 6 and becomes "/tmp/".
  chosen_directory = static_cast<char*>(alloc_or_exit(length + 2));
  std::memcpy(chosen_directory, dir, length);
  chosen_directory[length] = '/';
  chosen_directory[length + 1] = '\0';
  return chosen_directory;
}

// Rewrites the six X characters in place and returns an open descriptor that the caller must
// close. A malformed template is left as it was; when no file can be opened, the text is emptied
// and errno tells why.
int make_unique_file(char* templ, int suffix_len, unsigned mode) {
  const size_t length = std::strlen(templ);
  if (suffix_len < 0 || length < unique_length + static_cast<size_t>(suffix_len)) {
    errno = EINVAL;
    return -1;
  }
  // For "/tmp/ccXXXXXX.o" with suffix length 2, the offset is 15 - 2 - 6 = 7.
  char* const x = templ + length - suffix_len - unique_length;
  if (std::strncmp(x, "XXXXXX", unique_length) != 0) {
    errno = EINVAL;
    return -1;
  }
  struct timeval now;
  gettimeofday(&now, nullptr);
  // Adds to the earlier state, so calls within one process do not depend on the clock alone.
  name_state += (static_cast<uint64_t>(now.tv_usec) << 16) ^ static_cast<uint64_t>(now.tv_sec) ^
                static_cast<uint64_t>(static_cast<int64_t>(getpid()));
  for (int attempt = 0; attempt < max_attempts; attempt++) {
    uint64_t v = name_state;
    // Writes base-62 digits, lowest first: a state of 63 gives "bbaaaa".
    for (size_t i = 0; i < unique_length; i++) {
      x[i] = letters[v % letter_count];
      v /= letter_count;
    }
    // O_EXCL makes the test for an existing name and the creation one step, so another process
    // cannot slip in between.
    const int fd = open(templ, O_RDWR | O_CREAT | O_EXCL | O_BINARY, static_cast<mode_t>(mode));
    if (fd >= 0) return fd;
    // Only a taken name is worth another try; other errors would come back with the next name.
    if (errno != EEXIST && errno != EISDIR) break;
    name_state += attempt_step;
  }
  templ[0] = '\0';
  return -1;
}

// Returns the name of an existing, empty, closed file; failures abort instead of returning null.
char* create_temp_file_with_prefix(const char* prefix, const char* suffix) {
  if (!prefix) prefix = default_prefix;
  if (!suffix) suffix = "";
  const char* dir = temp_directory();
  std::string name = std::string(dir) + prefix + "XXXXXX" + suffix;
  char* result = strdup_or_exit(name.c_str());
  const int fd = make_unique_file(result, static_cast<int>(std::strlen(suffix)));
  if (fd < 0) {
    std::fprintf(stderr, "Cannot create temporary file in %s: %s\n", dir, error_text(errno));
    std::abort();
  }
  if (close(fd) != 0) std::abort();
  return result;
}

char* create_temp_file(const char* suffix) { return create_temp_file_with_prefix(nullptr, suffix); }

// Builds only the text, creating nothing: "dir/file" gives "dir/stXXXXXX", and plain "file" gives
// "stXXXXXX".
std::string temp_template_beside(const char* path) {
  static constexpr std::string_view kTemplate = "stXXXXXX";
  std::string_view text(path);
  size_t slash = text.find_last_of("/\\");
  std::string result;
  if (slash != std::string_view::npos) {
    result.assign(text.substr(0, slash));
  } else if (text.size() >= 2 && text[1] == ':') {
    // "d:file": the drive alone is the directory part.
    result.assign(text.substr(0, 2));
  }
  // The slash is tested as well because "/file" leaves an empty directory part and still needs its
  // separator.
  if (slash != std::string_view::npos || !result.empty()) {
    // A bare drive names its current directory, which "X:/" would not.
    if (result.size() == 2 && result[1] == ':') result += '.';
    result += '/';
  }
  result += kTemplate;
  return result;
}
