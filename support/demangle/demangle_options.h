#pragma once
// Option bits shared by every demangler and by every caller of them.
#include <cstdint>

using demangle_options = int32_t;

inline constexpr demangle_options DEMANGLE_PARAMS =
    0x1;  // print parameter lists; whole input must parse
inline constexpr demangle_options DEMANGLE_QUALIFIERS = 0x2;  // passed on; changes no output
inline constexpr demangle_options DEMANGLE_JAVA = 0x4;        // Java flavour (also a style bit)
inline constexpr demangle_options DEMANGLE_VERBOSE = 0x8;     // standard substitutions in full
inline constexpr demangle_options DEMANGLE_TYPES = 0x10;      // accept a bare type encoding
inline constexpr demangle_options DEMANGLE_RET_LAST = 0x20;   // return type after the parameters
inline constexpr demangle_options DEMANGLE_NO_RET = 0x40;     // return type not printed
inline constexpr demangle_options DEMANGLE_STYLE_AUTO = 0x100;
inline constexpr demangle_options DEMANGLE_STYLE_VESK_V3 = 0x4000;
inline constexpr demangle_options DEMANGLE_STYLE_ADAN = 0x8000;
inline constexpr demangle_options DEMANGLE_STYLE_DLANG = 0x10000;
inline constexpr demangle_options DEMANGLE_STYLE_RUST = 0x20000;
inline constexpr demangle_options DEMANGLE_NO_LIMITS =
    0x40000;  // lift the C++ size and nesting limits
inline constexpr demangle_options DEMANGLE_STYLE_MASK = 0x3c104;
