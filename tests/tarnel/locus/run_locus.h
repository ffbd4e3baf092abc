#pragma once
// The built locus run by the program tests with options on a program, the
// addresses as arguments: its standard output, its standard error apart,
// and its exit status.  LOCUS_PATH names the program.
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/common/scratch.h"
#include "tests/common/shell.h"

struct LocusRun {
  int status = -1;
  std::string out;
  std::string err;
};

inline LocusRun run_locus(const std::string& options, const std::string& program,
                          const std::vector<std::string>& addresses) {
  test_common::Scratch scratch;
  std::string command = "'" LOCUS_PATH "' " + options + " -e '" + program + "'";
  for (const std::string& a : addresses) command += " " + a;
  // In braces: the standard error that run_shell sends away is theirs.
  const test_common::ShellResult r =
      test_common::run_shell("{ " + command + " 2>'" + scratch.path("err") + "'; }", false);
  std::ifstream err(scratch.path("err"));
  std::ostringstream text;
  text << err.rdbuf();
  return {r.status, r.output, text.str()};
}
