#pragma once
// Small helpers shared by the C++ demangler tests.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "support/demangle/cplus_demangle.h"

// The demangled text, or nullopt when the name was not demangled.
inline std::optional<std::string> demangled(const std::string& name,
                                            demangle_options options = DEMANGLE_PARAMS) {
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

inline std::string show(const std::optional<std::string>& s) {
  return s ? *s : std::string("(null)");
}

// Checks each case: the expected text, or failure where none is expected.
template <size_t N>
void expect_cases(const demangle_case (&cases)[N]) {
  for (const demangle_case& c : cases) {
    auto r = demangled(c.mangled, c.options);
    if (c.expected)
      EXPECT_EQ(show(r), c.expected) << c.mangled;
    else
      EXPECT_FALSE(r) << c.mangled << " gave " << *r;
  }
}
