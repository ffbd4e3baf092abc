// Helpers of the tests that link programs with obk-link and run them
// beside their lld twins: shell commands, scratch directories, the C
// runtime's files, compiling the sources of tests/fixtures/elfrun.
#ifndef VT_TESTS_TOOLS_LINK_RUN_H
#define VT_TESTS_TOOLS_LINK_RUN_H

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>

#include "tests/common/shell.h"

namespace link_run {

using Result = test_common::ShellResult;
using test_common::Scratch;

// Runs a shell command; its standard output, and its standard error only
// when asked (a program's run is compared by what it prints to stdout).
inline Result run(const std::string& command, bool with_stderr = false) {
  return test_common::run_shell(command, with_stderr);
}

inline std::string source(const std::string& name) {
  return std::string(VT_FIXTURES) + "/elfrun/" + name;
}

inline std::string fixture(const std::string& name) { return std::string(VT_FIXTURES) + "/" + name; }

inline bool exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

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

// The C runtime of a dynamic program.
// The shared C library, its companions, and the C++ library; the dynamic
// loader is named for the symbols the C library takes from it.
inline const char* const kRuntimeLibraries[] = {"libstdc++.so", "libm.so.6",     "libc.so.6",
                                          "libc_nonshared.a", "ld-linux.so.2", "libgcc.a",
                                          "libgcc_s.so.1"};

// clang answers a bare name for a file it does not find.
inline bool have_dynamic_libc() {
  for (const char* name : kRuntimeLibraries)
    if (!exists(print_file(name))) return false;
  return exists(print_file("Scrt1.o")) && exists(print_file("crtbeginS.o"));
}

#define REQUIRE_DYNAMIC_LIBC()                                                  \
  if (!have_dynamic_libc()) GTEST_SKIP() << "the 32-bit C library's shared files are missing"

inline std::string libraries() {
  std::string all;
  for (const char* name : kRuntimeLibraries) all += " " + print_file(name);
  return all;
}

// The arguments of a dynamic program or library around its objects.
inline std::string dynamic_args(const std::string& kind, const std::string& objects) {
  const bool pic = kind != "";
  std::string args = kind == "-shared" ? kind : kind + " -dynamic-linker /lib/ld-linux.so.2";
  if (kind != "-shared") args += " " + print_file(pic ? "Scrt1.o" : "crt1.o");
  return args + " " + print_file("crti.o") + " " + print_file(pic ? "crtbeginS.o" : "crtbegin.o") +
         " " + objects + libraries() + " " + print_file(pic ? "crtendS.o" : "crtend.o") + " " +
         print_file("crtn.o");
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

// Compiles the space-separated sources into the folder; appends each
// object's path, after a space, to objects.
inline bool compile_all(Scratch& dir, const std::string& sources, const std::string& flags,
                        std::string* objects) {
  std::istringstream names(sources);
  for (std::string src; names >> src;) {
    const std::string obj = dir.path(src + ".o");
    if (!compile(src, flags, obj)) return false;
    *objects += " " + obj;
  }
  return true;
}

// Runs ours and the lld twin of the same objects: same output and status.
inline void expect_runs_as_lld(const std::string& ours, const std::string& lld) {
  Result a = run(ours);
  Result b = run(lld);
  EXPECT_EQ(a.status, b.status);
  EXPECT_EQ(a.output, b.output);
}

// Links a program of its own start (no C library) from the objects -static
// with the same options, by obk-link into `ours` (which must say nothing)
// and by ld.lld into `lld`; false after a failure is reported.
inline bool link_own_start(const std::string& objects, const std::string& ours,
                           const std::string& lld, const std::string& options = "") {
  Result r = obk_link("-static " + options + " -o " + ours + " " + objects);
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(r.output, "");
  Result twin = run("ld.lld -m elf_i386 -static " + options + " -o " + lld + " " + objects, true);
  EXPECT_EQ(twin.status, 0) << twin.output;
  return r.status == 0 && twin.status == 0;
}

}  // namespace link_run

#endif  // VT_TESTS_TOOLS_LINK_RUN_H
