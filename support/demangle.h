#pragma once
// The demanglers' public interface: the option bits, the named styles, the
// common entry that every tool goes through, and the D, Rust and Ada
// demanglers.  The C++ entries live in support/demangle/cplus_demangle.h.
//
// Every returned text is newly allocated and NUL-terminated; the caller
// releases it with free.  The D and Ada demanglers (and the copy made when
// demangling is off) allocate through the exit-on-failure allocator; the C++
// results come from realloc and are null when memory runs out.
#include <cstdint>

#include "support/demangle/cplus_demangle.h"
#include "support/demangle/demangle_options.h"

// One row of the style table: the name given on command lines, the style's
// option bits (-1 for "demangling off") and a line for usage texts.
struct demangling_style_row {
  const char* name;
  int32_t value;
  const char* description;
};

// "none", "auto", "vesk-v3", "java", "adan", "dlang", "rust", then a row
// whose name is null.
extern const demangling_style_row demangling_style_table[];

// The process-wide style: 0x100 ("auto") at start, -1 when demangling is off.
int current_demangling_style();
// Makes style current when it is -1 or the value of one of the rows "auto"
// to "rust" and returns it; any other value changes nothing and gives 0.
int set_demangling_style(int style);
// The value of the first row named exactly name, or 0 when there is none.
int demangling_style_from_name(const char* name);

// The common entry: chooses the demanglers by the style bits of options
// (the current style's when options has none).  Null when nothing fits.
char* demangle_symbol(const char* mangled, demangle_options options);

// C++ demangling followed by the Rust legacy rewriting; null when the C++
// demangler fails or its text is not a Rust symbol.
char* demangle_rust_symbol(const char* mangled, demangle_options options);

// Rust legacy names: the test made on a C++ demangler's text (1 or 0; null
// gives 0), the in-place rewriting of a text that passed it (never longer
// than the input; null is left alone), and one escape step: when *in begins
// with sequence, ch is stored at *out and both cursors move on (1), else 0.
int rust_is_legacy_symbol(const char* text);
void rust_rewrite_in_place(char* text);
int rust_match_escape(const char** in, char** out, const char* sequence, char ch);

// D names ("_D..."): null when the name is not one; the options are not read.
char* demangle_dlang(const char* mangled, demangle_options options);

// Ada link names: never null for a non-null name; a name that cannot be read
// comes back as "<name>" (or unchanged when it already begins with "<").
// The options are not read.
char* demangle_ada_name(const char* mangled, demangle_options options);
