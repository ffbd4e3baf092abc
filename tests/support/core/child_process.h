#pragma once
// Runs a piece of test code in a forked child with its standard output and
// standard error captured, for the paths that end the process (exit status
// and exact message bytes are compared by the caller).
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

}  // namespace test_support
