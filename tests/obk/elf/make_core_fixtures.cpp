// Writes the byte-built core files of tests/fixtures/core:
//   make_core_fixtures DIR
#include <cstdio>
#include <string>

#include "core_fixtures.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_core_fixtures DIR\n");
    return 2;
  }
  fixture::write_file(std::string(argv[1]) + "/freebsd.core", corefix::freebsd_core());
  return 0;
}
