// The header editor's error and warning printers.
#include <cstdarg>
#include <cstdio>

#include "support/output_check.h"
#include "tarnel/hdrpatch/hdrpatch.h"

namespace {

void report(const char* kind, const char* format, va_list args) {
  // Keeps earlier standard output ahead of the message when both streams go to the same terminal
  // or file.
  flush_output(stdout);
  std::fprintf(stderr, "%s: %s: ", "hdrpatch", kind);
  std::vfprintf(stderr, format, args);
}

}  // namespace

void hdrpatch_error(const char* format, ...) {
  va_list args;
  va_start(args, format);
  report("Error", format, args);
  va_end(args);
}

void hdrpatch_warning(const char* format, ...) {
  va_list args;
  va_start(args, format);
  report("Warning", format, args);
  va_end(args);
}

// Printed through "%s" so that a percent sign in the message is not taken as a conversion.
void hdrpatch_write_error(const char* message) { hdrpatch_error("%s\n", message); }
