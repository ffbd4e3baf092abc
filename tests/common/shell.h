#pragma once
// Shell commands and scratch folders for the tests that run programs: the
// LLVM tools that read our output back, compilers making fixtures at test
// time, and the programs our link and copy tools write.
#include <stdlib.h>
#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>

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

// A folder under /tmp, removed with all it holds at the end of the scope.
class Scratch {
 public:
  Scratch() {
    char dir[] = "/tmp/vt_testXXXXXX";
    dir_ = mkdtemp(dir) != nullptr ? dir : "/tmp";
  }
  ~Scratch() {
    std::error_code ignored;
    if (dir_ != "/tmp") std::filesystem::remove_all(dir_, ignored);
  }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  std::string path(const std::string& name) const { return dir_ + "/" + name; }

 private:
  std::string dir_;
};

}  // namespace test_common
