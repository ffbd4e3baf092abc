#pragma once
// Small helpers shared by the C++ demangler tests.
#include <cstdlib>
#include <optional>
#include <string>

#include "support/demangle/cplus_demangle.h"

// The demangled text, or nullopt when the name was not demangled.
inline std::optional<std::string> demangled(const std::string& name, demangle_options options = DEMANGLE_PARAMS)
{
    char* r = demangle_cxx(name.c_str(), options);
    if (!r) return std::nullopt;
    std::string s(r);
    free(r);
    return s;
}

struct demangle_case {
    const char* mangled;
    demangle_options options;
    const char* expected;  // null: must fail
};

inline std::string show(const std::optional<std::string>& s) { return s ? *s : std::string("(null)"); }
