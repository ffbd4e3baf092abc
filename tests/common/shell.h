#pragma once
// Shell commands for the tests that run programs: the LLVM tools that read
// our output back, compilers making fixtures at test time, and the programs
// our link and copy tools write.  The scratch folders they work in come
// along (scratch.h).
#include <stdlib.h>
#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <string>

#include "tests/common/scratch.h"

namespace test_common {

struct ShellResult {
  int status = -1;  // the exit status, -1 when the command did not exit
  std::string output;
};

// Runs a shell command; its standard output, followed by its standard
// error unless that is dropped.
inline ShellResult run_shell(const std::string& command, bool with_stderr = true) {
  ShellResult r;
  FILE* p = popen((command + (with_stderr ? " 2>&1" : " 2>/dev/null")).c_str(), "r");
  if (p == nullptr) return r;
  std::array<char, 4096> buf;
  size_t n;
  while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) r.output.append(buf.data(), n);
  const int status = pclose(p);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

}  // namespace test_common
