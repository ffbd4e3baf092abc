// Fuzz target: the demanglers' common entry in every style.  The first
// byte picks the option bits (the limits always stay on); the rest is the
// name, demangled once in each style and once in the current style.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "support/demangle.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const demangle_options option_bits =
      data[0] & (DEMANGLE_PARAMS | DEMANGLE_QUALIFIERS | DEMANGLE_VERBOSE | DEMANGLE_TYPES |
                 DEMANGLE_RET_LAST | DEMANGLE_NO_RET);
  const std::string name(reinterpret_cast<const char*>(data) + 1, size - 1);
  static const demangle_options styles[] = {
      0, DEMANGLE_STYLE_AUTO, DEMANGLE_STYLE_VESK_V3, DEMANGLE_JAVA,
      DEMANGLE_STYLE_ADAN, DEMANGLE_STYLE_DLANG, DEMANGLE_STYLE_RUST};
  for (demangle_options style : styles) std::free(demangle_symbol(name.c_str(), option_bits | style));
  std::free(demangle_rust_symbol(name.c_str(), option_bits));
  return 0;
}
