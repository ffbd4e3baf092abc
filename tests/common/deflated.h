#pragma once
// Bytes as one zlib stream, as compressed debugging sections store them
// after their header; tests cut, damage or chain such streams to make the
// inputs that no tool writes.
#include <zlib.h>

#include <cstdint>
#include <vector>

namespace test_common {

// Empty when zlib refuses (it does not for memory the test holds).
inline std::vector<uint8_t> deflated(const std::vector<uint8_t>& data) {
  uLongf length = compressBound(data.size());
  std::vector<uint8_t> out(length);
  if (compress(out.data(), &length, data.data(), data.size()) != Z_OK) return {};
  out.resize(length);
  return out;
}

}  // namespace test_common
