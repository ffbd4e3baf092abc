// Argument vectors, the quoting splitter and writer, and response-file
// expansion.
#include "support/argv.h"

#include <sys/stat.h>

#include <cstdlib>
#include <cstring>

#include "support/alloc.h"
#include "support/char_tables.h"

namespace {

// Each @-argument met in one expansion uses up one of these; the last one
// ends the program (a response file that names itself would never stop).
constexpr int response_file_allowance = 2000;

const char* skip_space(const char* p) {
  while (char_is_space(*p)) p++;
  return p;
}

bool only_space(const char* p) { return *skip_space(p) == '\0'; }

[[noreturn]] void response_file_fatal(const char* prog, const char* what) {
  std::fprintf(stderr, "%s: error: %s\n", prog, what);
  exit_with_hook(1);
}

// The whole file as a NUL-terminated text (caller frees), or null when it
// cannot be opened, measured or read.
char* read_response_file(const char* name) {
  FILE* f = std::fopen(name, "r");
  if (!f) return nullptr;
  char* text = nullptr;
  if (std::fseek(f, 0, SEEK_END) == 0) {
    const long length = std::ftell(f);
    if (length >= 0 && std::fseek(f, 0, SEEK_SET) == 0) {
      text = static_cast<char*>(alloc_or_exit(static_cast<size_t>(length) + 1));
      const size_t got = std::fread(text, 1, static_cast<size_t>(length), f);
      if (got < static_cast<size_t>(length) && std::ferror(f)) {
        std::free(text);
        text = nullptr;
      } else {
        text[got] = '\0';
      }
    }
  }
  std::fclose(f);
  return text;
}

}  // namespace

char** argv_duplicate(char* const* argv) {
  if (!argv) return nullptr;
  const int count = argv_count(argv);
  auto** copy = static_cast<char**>(alloc_or_exit((static_cast<size_t>(count) + 1) * sizeof(char*)));
  for (int i = 0; i < count; i++) copy[i] = strdup_or_exit(argv[i]);
  copy[count] = nullptr;
  return copy;
}

void argv_free(char** argv) {
  if (!argv) return;
  for (char** p = argv; *p; p++) std::free(*p);
  std::free(argv);
}

int argv_count(char* const* argv) {
  int count = 0;
  if (argv)
    while (argv[count]) count++;
  return count;
}

char** argv_from_string(const char* text) {
  if (!text) return nullptr;
  char* buffer = static_cast<char*>(alloc_or_exit(std::strlen(text) + 1));
  char** argv = nullptr;
  size_t count = 0;
  size_t room = 0;
  bool squote = false;
  bool dquote = false;
  const char* p = text;
  do {
    p = skip_space(p);
    if (!argv) {
      room = 8;
      argv = static_cast<char**>(alloc_or_exit(room * sizeof(char*)));
      argv[count] = nullptr;
    } else if (count >= room - 1) {
      room *= 2;
      argv = static_cast<char**>(realloc_or_exit(argv, room * sizeof(char*)));
      argv[count] = nullptr;
    }
    char* out = buffer;
    bool escape = false;
    for (; *p; p++) {
      const char c = *p;
      if (char_is_space(c) && !squote && !dquote && !escape) break;
      if (escape) {
        *out++ = c;
        escape = false;
      } else if (c == '\\') {
        escape = true;
      } else if (squote) {
        if (c == '\'') squote = false;
        else *out++ = c;
      } else if (dquote) {
        if (c == '"') dquote = false;
        else *out++ = c;
      } else if (c == '\'') {
        squote = true;
      } else if (c == '"') {
        dquote = true;
      } else {
        *out++ = c;
      }
    }
    *out = '\0';
    argv[count++] = strdup_or_exit(buffer);
    argv[count] = nullptr;
    p = skip_space(p);
  } while (*p);
  std::free(buffer);
  return argv;
}

int argv_write_quoted(char* const* argv, FILE* stream) {
  if (!stream) return 1;
  for (; argv && *argv; argv++) {
    for (const char* p = *argv; *p; p++) {
      if (char_is_space(*p) || *p == '\\' || *p == '\'' || *p == '"')
        if (std::fputc('\\', stream) == EOF) return 1;
      if (std::fputc(*p, stream) == EOF) return 1;
    }
    if (std::fputc('\n', stream) == EOF) return 1;
  }
  return 0;
}

void expand_response_files(int* argcp, char*** argvp) {
  char** const original = *argvp;
  int allowance = response_file_allowance;
  int argc = *argcp;
  char** argv = *argvp;
  for (int i = 1; i < argc; i++) {
    if (argv[i][0] != '@') continue;
    if (--allowance == 0)
      response_file_fatal(argv[0], "too many @-files encountered");
    const char* name = argv[i] + 1;
    struct stat st;
    if (stat(name, &st) != 0) continue;
    if (S_ISDIR(st.st_mode))
      response_file_fatal(argv[0], "@-file refers to a directory");
    char* text = read_response_file(name);
    if (!text) continue;

    char** added = nullptr;
    int n = 0;
    if (!only_space(text)) {
      added = argv_from_string(text);
      n = argv_count(added);
    }
    if (argv == original) argv = argv_duplicate(argv);

    std::free(argv[i]);
    argv = static_cast<char**>(
        realloc_or_exit(argv, (static_cast<size_t>(argc) + n + 1) * sizeof(char*)));
    // Arguments behind i and the terminating null move up behind the new ones.
    std::memmove(argv + i + n, argv + i + 1,
                 (static_cast<size_t>(argc) - i) * sizeof(char*));
    if (n > 0) std::memcpy(argv + i, added, static_cast<size_t>(n) * sizeof(char*));
    argc += n - 1;
    std::free(added);
    std::free(text);
    *argcp = argc;
    *argvp = argv;
    i--;  // the first inserted argument is examined next
  }
}
