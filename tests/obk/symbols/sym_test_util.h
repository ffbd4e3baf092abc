#pragma once
// Helpers of the symbol, relocation and compression tests: an in-memory
// handle over given bytes, recognised ELF files, and message capture.
#include <string>
#include <vector>

#include "../elf/elf_test_util.h"
#include "fixture_builder.h"
#include "obk/core/vector_defaults.h"
#include "obk/obk_symbols.h"

namespace symtest {

inline std::string fixture_path(const std::string& name) {
  return std::string(VT_FIXTURES) + "/symbols/" + name;
}

// Every library message, as the default handler would word it.
using test_common::LibraryMessages;

// Handles taken over and closed at the end of the scope.
using test_common::Opened;

// An unrecognised in-memory handle of the i386 ELF target (for field
// arithmetic, which needs only the target's byte order).
inline obk_handle* memory_handle(const fixture::byte_vector& bytes) {
  return Opened("mem", bytes, "elf32-i386").release();
}

// A vector of a format without symbols or relocations: every such slot
// holds its stub.
inline const obk_target* plain_vector() {
  static const obk_target plain = obk_internal::stub_vector(
      {"plain", obk_target_unknown_flavour, OBK_ENDIAN_LITTLE, OBK_ENDIAN_LITTLE, 0, 0, 0, ' ',
       15, 0});
  return &plain;
}

// An in-memory ELF object recognised by the i386 vector (null on failure).
inline obk_handle* open_elf(const fixture::byte_vector& bytes, const char* name = "test.o") {
  return Opened(name, bytes, "elf32-i386", obk_object).release();
}

// A fixture read into memory under its own base name (so that messages
// name it as "name").
inline obk_handle* open_fixture(const std::string& name) {
  return open_elf(fixture::read_file(fixture_path(name)), name.c_str());
}

// Reads a handle's symbols through its vector (empty on failure).
inline std::vector<obk_symbol*> read_symbols(obk_handle* h, bool dynamic = false) {
  int32_t bound = dynamic ? h->target->dynamic_symtab_bound(h) : h->target->symtab_bound(h);
  if (bound < 0) return {};
  std::vector<obk_symbol*> syms(bound / sizeof(obk_symbol*) + 1);
  int32_t n = dynamic ? h->target->read_dynamic_symbols(h, syms.data())
                      : h->target->read_symbols(h, syms.data());
  if (n < 0) return {};
  syms.resize(n);
  return syms;
}

inline obk_symbol* find_symbol(const std::vector<obk_symbol*>& syms, const std::string& name) {
  for (obk_symbol* s : syms)
    if (name == s->name) return s;
  return nullptr;
}

}  // namespace symtest
