// File-name comparison, hashing, base names, real paths, the current
// directory and the shell-pattern matcher.
#include "support/filenames.h"

#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cctype>
#include <cstring>
#include <string_view>

#include "support/alloc.h"
#include "support/char_tables.h"

namespace {

bool is_dir_separator(char c) { return c == '/' || c == '\\'; }

// Case-folded, with "/" counted as a backslash.
int fold_name_char(char c) {
  // Both separators order as the backslash (92), so "a/b" sorts behind "a0b", whose "0" is 48.
  const int folded = char_to_lower(c);
  return folded == '/' ? '\\' : folded;
}

}  // namespace

int filename_compare(const char* a, const char* b) {
  for (;; a++, b++) {
    const int ca = fold_name_char(*a);
    const int cb = fold_name_char(*b);
    if (ca != cb) return ca - cb;
    if (ca == '\0') return 0;
  }
}

int filename_compare_n(const char* a, const char* b, size_t n) {
  // Stops at n characters or at a shared NUL, whichever comes first; n of 0 compares equal.
  for (; n > 0; n--, a++, b++) {
    const int ca = fold_name_char(*a);
    const int cb = fold_name_char(*b);
    if (ca != cb) return ca - cb;
    if (ca == '\0') return 0;
  }
  return 0;
}

int filename_equal(const char* a, const char* b) { return filename_compare(a, b) == 0; }

uint32_t filename_hash_value(const char* name) {
  uint32_t h = 0;
  for (const char* p = name; *p; p++) {
    // Folds the separators the other way round from fold_name_char. Either direction works, as
    // long as names that compare equal feed the same characters into the hash. "A" and "a" both
    // give 97 - 113, which wraps to 4294967280.
    const int c = *p == '\\' ? '/' : char_to_lower(*p);
    h = h * 67 + static_cast<uint32_t>(c) - 113;
  }
  return h;
}

int filename_equal_canonical(const char* a, const char* b) {
  // A name that realpath cannot resolve comes back as it was given, so two missing files are
  // compared by spelling alone.
  char* real_a = real_path_copy(a);
  char* real_b = real_path_copy(b);
  const int equal = filename_equal(real_a, real_b);
  std::free(real_a);
  std::free(real_b);
  return equal;
}

const char* file_base_name_dos(const char* path) {
  // The drive prefix is skipped first so that "C:foo" yields "foo". The result points into path
  // and is empty when path ends in a separator.
  if (char_is_alpha(path[0]) && path[1] == ':') path += 2;
  const char* base = path;
  for (const char* p = path; *p; p++)
    if (is_dir_separator(*p)) base = p + 1;
  return base;
}

const char* file_base_name(const char* path) { return file_base_name_dos(path); }

bool filename_is_absolute(const char* name) {
  // The drive test takes any character before the colon and does not ask for a separator behind
  // it, so "C:foo" counts as absolute too. Checking name[0] first keeps name[1] inside the string.
  return is_dir_separator(name[0]) || (name[0] != '\0' && name[1] == ':');
}

bool filename_stays_below(const char* path) {
  std::string_view text(path);
  if (!text.empty() && is_dir_separator(text[0])) return false;
  if (text.size() >= 2 && std::isalpha(static_cast<unsigned char>(text[0])) && text[1] == ':')
    return false;
  // Walks the components between separators. Only a component that is exactly ".." is refused:
  // "a/../b" fails although it leads back below, while "..a" passes. The empty path passes as
  // well.
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = start;
    while (end < text.size() && !is_dir_separator(text[end])) ++end;
    if (text.substr(start, end - start) == "..") return false;
    // Behind the last component this becomes size + 1, which ends the loop.
    start = end + 1;
  }
  return true;
}

const char* file_base_name_posix(const char* path) {
  const char* slash = std::strrchr(path, '/');
  return slash ? slash + 1 : path;
}

char* real_path_copy(const char* name) {
  char buffer[PATH_MAX];
  const char* real = realpath(name, buffer);
  return strdup_or_exit(real ? real : name);
}

const char* current_directory_name() {
  static char* cached = nullptr;
  static int cached_errno = 0;
  if (cached) return cached;
  if (cached_errno) {
    errno = cached_errno;
    return nullptr;
  }
  // PWD is preferred because it keeps the spelling by which the directory was reached, symbolic
  // links included. It is believed only if it is absolute and has the same device and inode as
  // ".", since the variable may be stale.
  const char* pwd = std::getenv("PWD");
  struct stat pwd_stat, dot_stat;
  if (pwd && pwd[0] == '/' && stat(pwd, &pwd_stat) == 0 && stat(".", &dot_stat) == 0 &&
      pwd_stat.st_dev == dot_stat.st_dev && pwd_stat.st_ino == dot_stat.st_ino) {
    cached = strdup_or_exit(pwd);
    return cached;
  }
  size_t size = 513;
  for (;;) {
    char* buffer = static_cast<char*>(alloc_or_exit(size));
    if (getcwd(buffer, size)) {
      cached = buffer;
      return cached;
    }
    // Saved before free, which may change errno.
    const int error = errno;
    std::free(buffer);
    if (error != ERANGE) {
      cached_errno = error;
      errno = error;
      return nullptr;
    }
    // ERANGE means that the path did not fit, so the next round tries 1026 bytes, then 2052.
    size *= 2;
  }
}

// ---- shell patterns ----

namespace {

// Holds what stays fixed during one match; the positions in pattern and name travel as arguments.
// name_start lets leading_period recognise the first character of the name.
struct PatternMatcher {
  const char* name_start;
  int flags;

  bool flag(int bit) const { return (flags & bit) != 0; }

  int fold(char c) const {
    return flag(FILENAME_MATCH_CASEFOLD) ? char_to_lower(c) : static_cast<unsigned char>(c);
  }

  // A "." that only an explicit "." of the pattern may match.
  bool leading_period(const char* n) const {
    if (!flag(FILENAME_MATCH_PERIOD) || *n != '.') return false;
    // The start test comes first, so n[-1] is read only when a character precedes n.
    return n == name_start || (flag(FILENAME_MATCH_PATHNAME) && n[-1] == '/');
  }

  // Whether a wildcard ("?", "*" or a bracket) may stand for the name
  // character at n.
  bool wildcard_may_match(const char* n) const {
    if (flag(FILENAME_MATCH_PATHNAME) && *n == '/') return false;
    return !leading_period(n);
  }

  // Matches the bracket expression starting behind "[" at p against c.
  // Returns the pattern position behind "]" and sets matched, or null when
  // the bracket is not closed (the "[" is then an ordinary character).
  const char* bracket(const char* p, char c, bool& matched) const {
    bool negate = false;
    if (*p == '!' || *p == '^') {
      negate = true;
      p++;
    }
    const int fc = fold(c);
    bool found = false;
    bool first = true;
    for (;;) {
      if (*p == '\0') return nullptr;
      // A "]" in first place, also behind "!" or "^", is a member and does not close the set:
      // "[]a]" matches "]" or "a".
      if (*p == ']' && !first) break;
      first = false;
      char lo = *p++;
      if (lo == '\\' && !flag(FILENAME_MATCH_NOESCAPE)) {
        if (*p == '\0') return nullptr;
        lo = *p++;
      }
      char hi = lo;
      // A "-" just before the closing "]" is no range but a member of its own, so "[a-]" matches
      // "a" or "-".
      if (*p == '-' && p[1] != ']' && p[1] != '\0') {
        p++;
        hi = *p++;
        if (hi == '\\' && !flag(FILENAME_MATCH_NOESCAPE)) {
          if (*p == '\0') return nullptr;
          hi = *p++;
        }
      }
      // Both ends are folded like the character, so with case folding "[A-C]" matches "b". A
      // reversed range such as "z-a" matches nothing. The scan goes on after a hit because the
      // closing "]" must still be found.
      if (fold(lo) <= fc && fc <= fold(hi)) found = true;
    }
    matched = found != negate;
    return p + 1;
  }

  // Last-star backtracking: every pattern element but "*" matches exactly
  // one character, so on a mismatch only the latest "*" needs to take one
  // more character; time stays proportional to pattern times name.
  int match(const char* p, const char* n) const {
    const char* star_p = nullptr;
    const char* star_n = nullptr;
    for (;;) {
      if (*p == '*') {
        // Final even if an earlier star exists: the period either starts the name or follows a "/"
        // that no star may cross.
        if (leading_period(n)) return 1;
        while (*p == '*') p++;
        if (*p == '\0') {
          if (flag(FILENAME_MATCH_PATHNAME) && std::strchr(n, '/'))
            return flag(FILENAME_MATCH_LEADING_DIR) ? 0 : 1;
          return 0;
        }
        // The star begins by taking no characters. For "*ab" against "aab" the "b" fails at the
        // second "a"; the star then takes one character and "ab" matches the rest.
        star_p = p;
        star_n = n;
        continue;
      }
      bool ok;
      if (*p == '\0') {
        if (*n == '\0' || (flag(FILENAME_MATCH_LEADING_DIR) && *n == '/')) return 0;
        ok = false;
      } else if (*n == '\0') {
        ok = false;
      } else if (*p == '?') {
        ok = wildcard_may_match(n);
        p++;
      } else {
        bool matched = false;
        const char* after = *p == '[' ? bracket(p + 1, *n, matched) : nullptr;
        if (after) {
          ok = matched && wildcard_may_match(n);
          p = after;
        } else {
          char literal = *p++;
          // A backslash that ends the pattern has nothing to escape and stands for itself.
          if (literal == '\\' && !flag(FILENAME_MATCH_NOESCAPE) && *p != '\0') literal = *p++;
          ok = fold(literal) == fold(*n);
        }
      }
      if (ok) {
        n++;
        continue;
      }
      // The star may not swallow the name's end, nor a "/" in path-name
      // mode (no earlier star could either).
      if (!star_p || *star_n == '\0' || (flag(FILENAME_MATCH_PATHNAME) && *star_n == '/'))
        return 1;
      p = star_p;
      n = ++star_n;
    }
  }
};

}  // namespace

int filename_pattern_match(const char* pattern, const char* name, int flags) {
  return PatternMatcher{name, flags}.match(pattern, name);
}
