// Rust names of the legacy scheme.  They are C++-style encodings whose last
// path part is a hash ("h" and 16 hexadecimal digits) and whose parts carry
// "$"-escapes for characters the C++ scheme cannot hold.  The C++ demangler
// has already turned them into text such as a::b$LT$c$GT$::h0123456789abcdef;
// here that text is recognised and rewritten into a::b<c>.
#include <bit>
#include <cstring>

#include "support/char_tables.h"
#include "support/demangle.h"

namespace {

// "::h" and 16 hexadecimal digits.
constexpr size_t HASH_SUFFIX_LENGTH = 19;
constexpr size_t HASH_DIGITS = 16;

struct rust_escape {
  const char* sequence;
  char character;
};

// Tried in this order; the scan and the rewriting share it.
constexpr rust_escape RUST_ESCAPES[] = {
    {"$C$", ','},   {"$SP$", '@'},  {"$BP$", '*'},  {"$RF$", '&'},  {"$LT$", '<'},   {"$GT$", '>'},
    {"$LP$", '('},  {"$RP$", ')'},  {"$u20$", ' '}, {"$u22$", '"'}, {"$u27$", '\''}, {"$u2b$", '+'},
    {"$u3b$", ';'}, {"$u5b$", '['}, {"$u5d$", ']'}, {"$u7b$", '{'}, {"$u7d$", '}'},  {"$u7e$", '~'},
};

bool is_lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// Characters that stand for themselves in a Rust path.
bool is_plain_path_char(char c) { return char_is_alnum(c) || c == ':' || c == '_'; }

// Length of the escape at text, or 0 when none begins there.
size_t escape_length_at(const char* text) {
  for (const rust_escape& escape : RUST_ESCAPES) {
    size_t length = std::strlen(escape.sequence);
    if (std::strncmp(text, escape.sequence, length) == 0) return length;
  }
  return 0;
}

}  // namespace

int rust_is_legacy_symbol(const char* text) {
  if (!text) return 0;
  size_t length = std::strlen(text);
  if (length <= HASH_SUFFIX_LENGTH) return 0;

  const char* suffix = text + length - HASH_SUFFIX_LENGTH;
  if (std::strncmp(suffix, "::h", 3) != 0) return 0;
  // Real hashes mix their digits; a run of few distinct digits is a name
  // that merely looks like one.
  unsigned seen = 0;
  for (size_t i = 0; i < HASH_DIGITS; ++i) {
    char c = suffix[3 + i];
    if (!is_lower_hex(c)) return 0;
    seen |= 1u << hex_value(c);
  }
  int distinct = std::popcount(seen);
  if (distinct < 5 || distinct > 15) return 0;

  for (const char* p = text; p < suffix;) {
    if (*p == '$') {
      size_t step = escape_length_at(p);
      if (step == 0) return 0;
      p += step;
    } else if (*p == '.') {
      if (p[1] == '.' && p[2] == '.') return 0;
      ++p;
    } else if (is_plain_path_char(*p)) {
      ++p;
    } else {
      return 0;
    }
  }
  return 1;
}

int rust_match_escape(const char** in, char** out, const char* sequence, char ch) {
  size_t length = std::strlen(sequence);
  if (std::strncmp(*in, sequence, length) != 0) return 0;
  **out = ch;
  *in += length;
  ++*out;
  return 1;
}

void rust_rewrite_in_place(char* text) {
  if (!text) return;
  size_t length = std::strlen(text);
  // Only a text long enough to carry the hash has one to drop.
  const char* end =
      length >= HASH_SUFFIX_LENGTH ? text + length - HASH_SUFFIX_LENGTH : text + length;

  const char* in = text;
  char* out = text;
  char previous = 0;  // the last input character consumed (0 at the start)
  while (in < end) {
    if (*in == '$') {
      bool matched = false;
      for (const rust_escape& escape : RUST_ESCAPES) {
        if (rust_match_escape(&in, &out, escape.sequence, escape.character)) {
          matched = true;
          break;
        }
      }
      if (!matched) break;
      previous = '$';
    } else if (*in == '.') {
      if (in[1] == '.') {
        *out++ = ':';
        *out++ = ':';
        in += 2;
      } else {
        *out++ = '-';
        ++in;
      }
      previous = '.';
    } else if (*in == '_' && (previous == 0 || previous == ':') && in[1] == '$') {
      // The mangler puts "_" before a part that begins with an escape.
      ++in;
      previous = '_';
    } else if (is_plain_path_char(*in)) {
      previous = *in;
      *out++ = *in++;
    } else {
      break;
    }
  }
  if (in < end) {
    *out++ = '?';
  }
  *out = '\0';
}
