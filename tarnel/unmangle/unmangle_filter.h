#pragma once
// The demangling filter's work on names: one word, and a whole stream in
// which every symbol-like word is replaced by its demangled form.
#include <cstdio>

#include "support/demangle.h"

struct unmangle_settings {
  // Parameters, qualifiers and verbose details shown.
  demangle_options flags = DEMANGLE_PARAMS | DEMANGLE_QUALIFIERS | DEMANGLE_VERBOSE;
  bool strip_underscore = false;
};

// Longest word the filter collects before it demangles what it has.
inline constexpr size_t UNMANGLE_WORD_MAX = 32766;

// True for the characters a symbol-like word is made of: letters, digits,
// "_", "$" and ".".
bool is_symbol_char(int c);

// Writes the demangled form of word (through the common entry, with the
// current style) or, when it does not demangle, the word itself.  One
// leading "." or "$" is set aside first (a "." is written back before the
// result) and, when stripping, one "_" after it.
void unmangle_word(const char* word, const unmangle_settings& settings, FILE* out);

// Copies in to out, replacing every word of symbol characters by its
// demangled form; out is flushed after every newline and at the end.
// False, with no more input read, once a flush found a failed write.
bool unmangle_stream(FILE* in, FILE* out, const unmangle_settings& settings);
