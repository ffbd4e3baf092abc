/*
 * Answers each question about a character with one array read. The class tests pass the character
 * and a mask of class bits to char_has_class, which reads char_class_table, while the case maps
 * and hex_value read tables of their own. The tables are constant, so no call has to come first.
 */
#pragma once
// Locale-independent character classes, case maps and hexadecimal values.
// The whole system uses these instead of <cctype>; bytes above 127 have no
// class.  Every test takes an int and looks it up as an unsigned char.
#include <array>
#include <cstdint>

// Each class has its own bit, so one entry can hold several: '_' has PRINT, PUNCT and IDSTART,
// 0x10 + 0x20 + 0x200 = 0x230.
inline constexpr uint16_t CHAR_BLANK = 0x1;
inline constexpr uint16_t CHAR_CONTROL = 0x2;
inline constexpr uint16_t CHAR_DIGIT = 0x4;
inline constexpr uint16_t CHAR_LOWER = 0x8;
inline constexpr uint16_t CHAR_PRINT = 0x10;
inline constexpr uint16_t CHAR_PUNCT = 0x20;
inline constexpr uint16_t CHAR_SPACE = 0x40;
inline constexpr uint16_t CHAR_UPPER = 0x80;
inline constexpr uint16_t CHAR_XDIGIT = 0x100;
inline constexpr uint16_t CHAR_IDSTART = 0x200;
inline constexpr uint16_t CHAR_VSPACE = 0x400;
inline constexpr uint16_t CHAR_NVSPACE = 0x800;

extern const std::array<uint16_t, 256> char_class_table;
extern const std::array<unsigned char, 256> char_upper_table;
extern const std::array<unsigned char, 256> char_lower_table;
extern const std::array<unsigned char, 256> hex_value_table;  // 99 for non-digits

// One shared bit is enough, so a mask of several classes accepts a member of any of them. The cast
// keeps the index within 0 to 255: a signed char of -23 reads entry 233.
inline bool char_has_class(int c, uint16_t mask) {
  return (char_class_table[static_cast<unsigned char>(c)] & mask) != 0;
}
inline bool char_is_blank(int c) { return char_has_class(c, CHAR_BLANK); }
inline bool char_is_control(int c) { return char_has_class(c, CHAR_CONTROL); }
inline bool char_is_digit(int c) { return char_has_class(c, CHAR_DIGIT); }
inline bool char_is_lower(int c) { return char_has_class(c, CHAR_LOWER); }
inline bool char_is_upper(int c) { return char_has_class(c, CHAR_UPPER); }
inline bool char_is_alpha(int c) { return char_has_class(c, CHAR_LOWER | CHAR_UPPER); }
inline bool char_is_alnum(int c) { return char_has_class(c, CHAR_LOWER | CHAR_UPPER | CHAR_DIGIT); }
inline bool char_is_print(int c) { return char_has_class(c, CHAR_PRINT); }
inline bool char_is_punct(int c) { return char_has_class(c, CHAR_PUNCT); }
inline bool char_is_space(int c) { return char_has_class(c, CHAR_SPACE); }
inline bool char_is_xdigit(int c) { return char_has_class(c, CHAR_XDIGIT); }
inline bool char_is_idstart(int c) { return char_has_class(c, CHAR_IDSTART); }
inline bool char_is_idchar(int c) { return char_has_class(c, CHAR_IDSTART | CHAR_DIGIT); }
inline bool char_is_vspace(int c) { return char_has_class(c, CHAR_VSPACE); }
inline bool char_is_nvspace(int c) { return char_has_class(c, CHAR_NVSPACE); }
// The result is never negative: -23 comes back as 233, so comparing it with a plain signed char
// can fail for bytes above 127.
inline int char_to_upper(int c) { return char_upper_table[static_cast<unsigned char>(c)]; }
inline int char_to_lower(int c) { return char_lower_table[static_cast<unsigned char>(c)]; }
inline int hex_value(int c) { return hex_value_table[static_cast<unsigned char>(c)]; }
// The hexadecimal table is static; kept for callers that initialise it.
void hex_table_init();
