// The fixed character tables, built at compile time from the class rules.
#include "support/char_tables.h"

#include <array>

namespace {

// Works out the character rules for the values 0 to 255 at compile time and keeps the answers in
// four tables, which the inline functions of the header index. classify gives the class bits of
// one value, and build runs a rule over the whole range. Being constant-initialised, the tables
// can be read even by code that runs during static initialisation.
constexpr uint16_t classify(int c) {
  uint16_t m = 0;
  const bool lower = c >= 'a' && c <= 'z';
  const bool upper = c >= 'A' && c <= 'Z';
  const bool digit = c >= '0' && c <= '9';
  if (c == '\t' || c == ' ') m |= CHAR_BLANK;
  if ((c >= 0 && c <= 31) || c == 127) m |= CHAR_CONTROL;
  if (digit) m |= CHAR_DIGIT | CHAR_XDIGIT;
  if (lower) m |= CHAR_LOWER | CHAR_IDSTART;
  if (upper) m |= CHAR_UPPER | CHAR_IDSTART;
  if (c >= 32 && c <= 126) m |= CHAR_PRINT;
  if (c > 32 && c <= 126 && !lower && !upper && !digit) m |= CHAR_PUNCT;
  if (c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r' || c == ' ') m |= CHAR_SPACE;
  if ((c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')) m |= CHAR_XDIGIT;
  if (c == '_') m |= CHAR_IDSTART;
  if (c == '\n' || c == '\r') m |= CHAR_VSPACE;
  // NUL has this class but not CHAR_SPACE, so a loop that skips by it needs its own test for the
  // end of a text.
  if (c == 0 || c == '\t' || c == '\v' || c == '\f' || c == ' ') m |= CHAR_NVSPACE;
  return m;
}

template <typename T, typename F>
constexpr std::array<T, 256> build(F f) {
  std::array<T, 256> table{};
  for (int c = 0; c < 256; c++) table[c] = static_cast<T>(f(c));
  return table;
}

}  // namespace

extern constinit const std::array<uint16_t, 256> char_class_table = build<uint16_t>(classify);
extern constinit const std::array<unsigned char, 256> char_upper_table =
    build<unsigned char>([](int c) { return c >= 'a' && c <= 'z' ? c - 32 : c; });
extern constinit const std::array<unsigned char, 256> char_lower_table =
    build<unsigned char>([](int c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; });
// Digits give 0 to 15, as 'f' gives 102 - 97 + 10 = 15, so 99 cannot be mistaken for one.
extern constinit const std::array<unsigned char, 256> hex_value_table = build<unsigned char>([](int c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return 99;
});

void hex_table_init() {}
