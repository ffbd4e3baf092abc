#pragma once
// Runs a piece of test code in a forked child with its standard output and
// standard error captured, for the paths that end the process (exit status
// and exact message bytes are compared by the caller), or for checks that
// need a process of their own.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>

namespace test_support {

struct ChildResult {
  int status = -1;     // exit status, or -1 when the child did not exit
  bool aborted = false;  // ended by SIGABRT
  std::string out;
  std::string err;
};

inline std::string read_all(FILE* f) {
  std::string text;
  std::rewind(f);
  char buffer[4096];
  size_t got;
  while ((got = std::fread(buffer, 1, sizeof buffer, f)) > 0) text.append(buffer, got);
  return text;
}

inline ChildResult run_in_child(const std::function<void()>& body) {
  ChildResult result;
  FILE* out = std::tmpfile();
  FILE* err = std::tmpfile();
  std::fflush(stdout);
  std::fflush(stderr);
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(fileno(out), STDOUT_FILENO);
    dup2(fileno(err), STDERR_FILENO);
    body();
    std::fflush(stdout);
    std::fflush(stderr);
    _exit(0);
  }
  int wstatus = 0;
  waitpid(pid, &wstatus, 0);
  if (WIFEXITED(wstatus)) result.status = WEXITSTATUS(wstatus);
  if (WIFSIGNALED(wstatus) && WTERMSIG(wstatus) == SIGABRT) result.aborted = true;
  result.out = read_all(out);
  result.err = read_all(err);
  std::fclose(out);
  std::fclose(err);
  return result;
}

// The failed checks of the running test so far.
inline int failed_checks() {
  const testing::TestResult* result =
      testing::UnitTest::GetInstance()->current_test_info()->result();
  int failed = 0;
  for (int i = 0; i < result->total_part_count(); ++i)
    failed += result->GetTestPartResult(i).failed() ? 1 : 0;
  return failed;
}

// Runs a test's checks (its EXPECTs and ASSERTs) in a forked child: the
// status is 0 when they all held, and the output holds their messages.
template <class Checks>
ChildResult run_checks_in_child(Checks checks) {
  return run_in_child([&] {
    const int before = failed_checks();
    checks();
    std::fflush(stdout);
    _exit(failed_checks() > before ? 1 : 0);
  });
}

}  // namespace test_support
