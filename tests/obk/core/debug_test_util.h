#pragma once
// Helpers of the debugging-section and link-table tests: fixtures of
// tests/fixtures/debug opened and recognised, owned library blocks, and
// little-endian words.
#include <cstdlib>
#include <memory>
#include <string>

#include "../elf/elf_test_util.h"
#include "obk/obk.h"

namespace debugtest {

inline std::string fixture_path(const std::string& name) {
  return std::string(VT_FIXTURES) + "/debug/" + name;
}

// A recognised object file on disk, closed at the end of the scope.
struct Object : test_common::Opened {
  explicit Object(const std::string& path, const char* target = nullptr)
      : Opened(path, target, obk_object) {}
};

// A block of the library's allocator, freed at the end of the scope.
using Block = std::unique_ptr<uint8_t, decltype(&std::free)>;
inline Block block(uint8_t* p) { return Block(p, &std::free); }
inline Block block(char* p) { return Block(reinterpret_cast<uint8_t*>(p), &std::free); }

inline uint32_t le32(const uint8_t* p) {
  return p[0] | (p[1] << 8) | (p[2] << 16) | (uint32_t{p[3]} << 24);
}

}  // namespace debugtest
