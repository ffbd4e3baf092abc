// The style table, the process-wide current style and the common entry that
// picks a demangler by the style bits of the options.
#include <cstdlib>
#include <cstring>

#include "support/alloc.h"
#include "support/demangle.h"

const demangling_style_row demangling_style_table[] = {
    {"none", -1, "Demangling disabled"},
    {"auto", DEMANGLE_STYLE_AUTO, "Automatic selection based on executable"},
    {"vesk-v3", DEMANGLE_STYLE_VESK_V3, "Vesk (ostra) V3 (Itanium C++ ABI) style demangling"},
    {"java", DEMANGLE_JAVA, "Java style demangling"},
    {"adan", DEMANGLE_STYLE_ADAN, "ADAN style demangling"},
    {"dlang", DEMANGLE_STYLE_DLANG, "DLANG style demangling"},
    {"rust", DEMANGLE_STYLE_RUST, "Rust style demangling"},
    {nullptr, 0, nullptr},
};

namespace {
int the_current_style = DEMANGLE_STYLE_AUTO;
}

int current_demangling_style() { return the_current_style; }

int set_demangling_style(int style) {
  if (style == -1) {
    the_current_style = style;
    return style;
  }
  // Row 0 ("none") is the -1 above; the settable styles follow it.
  for (const demangling_style_row* row = demangling_style_table + 1; row->name; ++row) {
    if (row->value == style) {
      the_current_style = style;
      return style;
    }
  }
  return 0;
}

int demangling_style_from_name(const char* name) {
  if (!name) return 0;
  for (const demangling_style_row* row = demangling_style_table; row->name; ++row)
    if (std::strcmp(row->name, name) == 0) return row->value;
  return 0;
}

char* demangle_rust_symbol(const char* mangled, demangle_options options) {
  char* text = demangle_cxx(mangled, options);
  if (!text) return nullptr;
  if (!rust_is_legacy_symbol(text)) {
    std::free(text);
    return nullptr;
  }
  rust_rewrite_in_place(text);
  return text;
}

char* demangle_symbol(const char* mangled, demangle_options options) {
  if (!mangled) return nullptr;
  if (the_current_style == -1) return strdup_or_exit(mangled);

  if ((options & DEMANGLE_STYLE_MASK) == 0) options |= the_current_style & DEMANGLE_STYLE_MASK;

  // The plain C++ style takes the C++ text as it is, whatever it looks like.
  if (options & DEMANGLE_STYLE_VESK_V3) return demangle_cxx(mangled, options);
  // The Rust style takes only C++ texts that are Rust names; a failed C++
  // attempt ends it too.
  if (options & DEMANGLE_STYLE_RUST) return demangle_rust_symbol(mangled, options);
  if (options & DEMANGLE_STYLE_AUTO) {
    if (char* text = demangle_cxx(mangled, options)) {
      if (rust_is_legacy_symbol(text)) rust_rewrite_in_place(text);
      return text;
    }
  }

  if (options & DEMANGLE_JAVA) {
    if (char* text = demangle_java(mangled)) return text;
  }
  if (options & DEMANGLE_STYLE_ADAN) return demangle_ada_name(mangled, options);
  if (options & DEMANGLE_STYLE_DLANG) return demangle_dlang(mangled, options);
  return nullptr;
}
