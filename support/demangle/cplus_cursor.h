#pragma once
// The C++ demangler's view of its input: one cursor that never reads past
// the end (a read at the end gives NUL).
#include "support/demangle/cplus_internal.h"

namespace demangle_cursor {

inline char peek(const demangle_parse_state* st) { return st->cur < st->end ? *st->cur : '\0'; }
inline char peek_next(const demangle_parse_state* st) {
  return st->end - st->cur >= 2 ? st->cur[1] : '\0';
}
inline void advance(demangle_parse_state* st, int n) {
  st->cur = (st->end - st->cur >= n) ? st->cur + n : st->end;
}
inline bool check_char(demangle_parse_state* st, char c) {
  if (st->cur < st->end && *st->cur == c) {
    ++st->cur;
    return true;
  }
  return false;
}
inline bool is_digit(char c) { return c >= '0' && c <= '9'; }
inline bool is_lower(char c) { return c >= 'a' && c <= 'z'; }
inline bool is_upper(char c) { return c >= 'A' && c <= 'Z'; }

}  // namespace demangle_cursor
