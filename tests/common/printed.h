#pragma once
// What a printing call writes, as a string: the call gets an in-memory
// stream, and whatever it wrote there is returned once the stream is
// closed.  Tests of every library and tool compare printed text this way.
#include <cstdio>
#include <cstdlib>
#include <string>

namespace test_common {

template <typename F>
std::string printed(F&& print) {
  char* buf = nullptr;
  size_t len = 0;
  std::FILE* f = open_memstream(&buf, &len);
  print(f);
  std::fclose(f);
  std::string s(buf, len);
  std::free(buf);
  return s;
}

}  // namespace test_common
