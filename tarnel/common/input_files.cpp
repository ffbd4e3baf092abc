// The input-file check shared by the tools.
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <cstring>

#include "support/alloc.h"
#include "tarnel/common/tool_common.h"

int32_t input_file_size(const char* name) {
  if (name == nullptr) return -1;
  struct stat info;
  if (stat(name, &info) < 0) {
    if (errno == ENOENT)
      report_non_fatal("'%s': No such file", name);
    else
      report_non_fatal("Warning: could not locate '%s'.  reason: %s", name,
                       error_text(errno));
    return -1;
  }
  if (S_ISDIR(info.st_mode)) {
    report_non_fatal("Warning: '%s' is a directory", name);
    return -1;
  }
  if (!S_ISREG(info.st_mode)) {
    report_non_fatal("Warning: '%s' is not an ordinary file", name);
    return -1;
  }
  // The result is a signed 32-bit size: a file too large for it must not
  // wrap around into a small positive size.
  if (info.st_size < 0 || info.st_size > INT32_MAX) {
    report_non_fatal("Warning: '%s' has negative size, probably it is too large", name);
    return -1;
  }
  return static_cast<int32_t>(info.st_size);
}
