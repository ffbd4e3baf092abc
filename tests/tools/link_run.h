// Helpers of the tests that link programs with obk-link and run them
// beside their lld twins: shell commands, scratch directories, the C
// runtime's files, compiling the sources of tests/fixtures/elfrun.
#ifndef VT_TESTS_TOOLS_LINK_RUN_H
#define VT_TESTS_TOOLS_LINK_RUN_H

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace link_run {

struct Result {
  int status;
  std::string output;
};

// Runs a shell command; standard output (and standard error when asked)
// captured.
inline Result run(const std::string& command, bool with_stderr = false) {
  std::string full = command + (with_stderr ? " 2>&1" : " 2>/dev/null");
  FILE* p = popen(full.c_str(), "r");
  if (p == nullptr) return {-1, ""};
  std::string out;
  std::array<char, 4096> buf;
  size_t n;
  while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
  const int status = pclose(p);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

inline std::string source(const std::string& name) {
  return std::string(VT_FIXTURES) + "/elfrun/" + name;
}

inline std::string fixture(const std::string& name) { return std::string(VT_FIXTURES) + "/" + name; }

inline bool exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

class Scratch {
 public:
  Scratch() {
    char dir[] = "/tmp/elf_link_runXXXXXX";
    dir_ = mkdtemp(dir) != nullptr ? dir : "/tmp";
  }
  ~Scratch() { run("rm -rf '" + dir_ + "'"); }
  std::string path(const std::string& name) const { return dir_ + "/" + name; }

 private:
  std::string dir_;
};

inline std::string print_file(const std::string& name) {
  std::string p = run("clang -m32 -print-file-name=" + name).output;
  while (!p.empty() && p.back() == '\n') p.pop_back();
  return p;
}

inline std::string dir_of(const std::string& path) { return path.substr(0, path.rfind('/')); }

// The C runtime around the objects of a static program.
inline std::string static_link_args(const std::string& objects) {
  const std::string libc = print_file("libc.a");
  const std::string libgcc = print_file("libgcc.a");
  return print_file("crt1.o") + " " + print_file("crti.o") + " " + print_file("crtbeginT.o") +
         " " + objects + " -L" + dir_of(libc) + " -L" + dir_of(libgcc) +
         " --start-group -lstdc++ -lm -lc -lgcc -lgcc_eh --end-group " +
         print_file("crtend.o") + " " + print_file("crtn.o");
}

inline Result obk_link(const std::string& args) { return run(std::string(OBK_LINK) + " " + args, true); }

inline bool compile(const std::string& src, const std::string& flags, const std::string& out) {
  const bool cxx = src.size() > 4 && src.compare(src.size() - 4, 4, ".cpp") == 0;
  Result r = run(std::string(cxx ? "clang++" : "clang") + " -m32 -O1 " + flags + " -c " +
                     source(src) + " -o " + out,
                 true);
  EXPECT_EQ(r.status, 0) << r.output;
  return r.status == 0;
}

// Runs ours and the lld twin of the same objects: same output and status.
inline void expect_runs_as_lld(const std::string& ours, const std::string& lld) {
  Result a = run(ours);
  Result b = run(lld);
  EXPECT_EQ(a.status, b.status);
  EXPECT_EQ(a.output, b.output);
}

}  // namespace link_run

#endif  // VT_TESTS_TOOLS_LINK_RUN_H
