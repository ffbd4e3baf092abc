// Fuzz target: response-file expansion and the quoting splitter.  The
// input up to its first NUL byte is the response file "r1", the rest is
// "r2"; both are named on a command line and expanded (relative names in
// them resolve inside the scratch folder).  The split of the whole input
// is also written back quoted and split again, which must give the same
// arguments.
#include <setjmp.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz/fuzz_support.h"
#include "support/alloc.h"
#include "support/argv.h"

namespace {

// The expansion ends the program for a directory or for too many
// @-arguments; here the exit hook comes back to the target instead, and the
// leak checker then shows anything the expansion failed to free first.
jmp_buf exit_jump;

void exit_hook() { longjmp(exit_jump, 1); }

void check_round_trip(const std::string& text) {
  char** args = argv_from_string(text.c_str());
  bool has_empty = false;
  for (char** a = args; a != nullptr && *a != nullptr; ++a)
    if (**a == '\0') has_empty = true;
  // An empty argument is written as an empty line, which splitting skips.
  if (!has_empty) {
    char* written = nullptr;
    size_t written_size = 0;
    FILE* out = open_memstream(&written, &written_size);
    if (out == nullptr) std::abort();
    if (argv_write_quoted(args, out) != 0) std::abort();
    std::fclose(out);
    char** again = argv_from_string(written);
    const int n = argv_count(args);
    bool same = argv_count(again) == n || (n == 0 && argv_count(again) == 1 && **again == '\0');
    for (int i = 0; same && n > 0 && i < n; ++i) same = std::strcmp(args[i], again[i]) == 0;
    if (!same) {
      std::fprintf(stderr, "argv: quoted arguments do not split back the same\n");
      std::abort();
    }
    argv_free(again);
    std::free(written);
  }
  argv_free(args);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::scratch();
  set_alloc_program_name("response");
  set_exit_cleanup_hook(exit_hook);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const uint8_t* nul = static_cast<const uint8_t*>(std::memchr(data, 0, size));
  const size_t first = nul != nullptr ? static_cast<size_t>(nul - data) : size;
  fuzz::input_file("r1", data, first);
  if (nul != nullptr)
    fuzz::input_file("r2", nul + 1, size - first - 1);
  else
    fuzz::input_file("r2", nullptr, 0);

  static char prog[] = "response", a1[] = "@r1", a2[] = "plain", a3[] = "@r2";
  static char* given[] = {prog, a1, a2, a3, nullptr};
  // Static, so that their values are sound after a jump back (the
  // expansion frees what it holds before it ends the program, and leaves
  // the caller's vector as it was).
  static int argc;
  static char** argv;
  argc = 4;
  argv = given;
  if (setjmp(exit_jump) == 0) {
    expand_response_files(&argc, &argv);
    for (int i = 0; i < argc; ++i)
      if (argv[i] == nullptr) std::abort();
    if (argv[argc] != nullptr) std::abort();
  }
  if (argv != given) argv_free(argv);

  check_round_trip(std::string(reinterpret_cast<const char*>(data), first));
  return 0;
}
