// Argument vectors, the quoting splitter and writer, and response-file
// expansion.
#include "support/argv.h"

#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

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

// Reads one argument of text from p into out (which has room for the rest
// of the text): white space before it is skipped, single and double quotes
// group, a backslash takes the next character as it is.  Returns where the
// next argument begins (white space after this one is skipped as well).
const char* split_one_argument(const char* p, char* out) {
  p = skip_space(p);
  bool squote = false;
  bool dquote = false;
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
  return skip_space(p);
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
  const char* p = text;
  do {
    if (!argv) {
      room = 8;
      argv = static_cast<char**>(alloc_or_exit(room * sizeof(char*)));
      argv[count] = nullptr;
    } else if (count >= room - 1) {
      room *= 2;
      argv = static_cast<char**>(realloc_or_exit(argv, room * sizeof(char*)));
      argv[count] = nullptr;
    }
    p = split_one_argument(p, buffer);
    argv[count++] = strdup_or_exit(buffer);
    argv[count] = nullptr;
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

namespace {

// The state of one expansion.  Arguments are taken from a stack of
// response files being read (each a position in its text) before the rest
// of the command line, so an expanded file's arguments are examined first
// without moving the arguments behind them: the work stays in proportion to
// the arguments examined, however often a file names itself.  Each file is
// read once; its text serves every @-argument that names it.
struct expansion {
  expansion(char* const* args, int count) : given(args), given_count(count) {}

  char* const* given;
  int given_count;
  int next_given = 1;
  std::vector<const char*> reading;                  // positions in texts
  std::unordered_map<std::string, char*> texts;      // by file name
  char* buffer = nullptr;                            // the argument being split
  size_t buffer_room = 0;
  std::vector<char*> result;                         // owned copies
  bool changed = false;

  ~expansion() { release(); }

  // Frees everything held, the containers' own storage too: before the
  // program is ended, an exit hook may leave this frame behind.
  void release() {
    for (char* a : result) std::free(a);
    std::vector<char*>().swap(result);
    for (auto& entry : texts) std::free(entry.second);
    std::unordered_map<std::string, char*>().swap(texts);
    std::vector<const char*>().swap(reading);
    std::free(buffer);
    buffer = nullptr;
    buffer_room = 0;
  }

  // The next argument to examine, or null at the end.
  const char* next() {
    while (!reading.empty()) {
      const char*& p = reading.back();
      if (*p == '\0') {
        reading.pop_back();
        continue;
      }
      p = split_one_argument(p, buffer);
      return buffer;
    }
    return next_given < given_count ? given[next_given++] : nullptr;
  }

  // The text of a response file, read on its first use; null when it
  // cannot be read.
  const char* text_of(const std::string& name) {
    auto found = texts.find(name);
    if (found != texts.end()) return found->second;
    char* text = read_response_file(name.c_str());
    if (!text) return nullptr;
    texts.emplace(name, text);
    const size_t need = std::strlen(text) + 1;
    if (need > buffer_room) {
      // The argument in the buffer has been used up by now.
      std::free(buffer);
      buffer = static_cast<char*>(alloc_or_exit(need));
      buffer_room = need;
    }
    return text;
  }
};

}  // namespace

void expand_response_files(int* argcp, char*** argvp) {
  if (*argcp < 1) return;
  char** const given = *argvp;
  int allowance = response_file_allowance;
  expansion x(given, *argcp);
  x.result.reserve(static_cast<size_t>(*argcp));
  x.result.push_back(strdup_or_exit(given[0]));
  while (const char* arg = x.next()) {
    if (arg[0] == '@') {
      if (--allowance == 0) {
        x.release();
        response_file_fatal(given[0], "too many @-files encountered");
      }
      const std::string name = arg + 1;
      struct stat st;
      if (stat(name.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) {
          x.release();
          response_file_fatal(given[0], "@-file refers to a directory");
        }
        if (const char* text = x.text_of(name)) {
          x.changed = true;
          if (!only_space(text)) x.reading.push_back(text);
          continue;
        }
      }
    }
    x.result.push_back(strdup_or_exit(arg));
  }
  if (!x.changed) return;
  const size_t count = x.result.size();
  auto** argv = static_cast<char**>(alloc_or_exit((count + 1) * sizeof(char*)));
  std::memcpy(argv, x.result.data(), count * sizeof(char*));
  argv[count] = nullptr;
  x.result.clear();
  *argcp = static_cast<int>(count);
  *argvp = argv;
}
