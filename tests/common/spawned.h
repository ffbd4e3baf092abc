#pragma once
// A program run the way the tests of failed writes need it: standard output
// on a descriptor the test chose (a full device, a pipe nobody reads), the
// disposition of SIGPIPE set, a limit on the size of the files it writes
// (with SIGXFSZ ignored, so that the write fails instead of the process),
// its own umask and working folder, and standard input from a descriptor
// whose offset the test can read afterwards to see how far it read.
// Standard error is collected, and the peak memory the kernel counted.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>
#include <vector>

extern char** environ;

namespace test_common {

// A descriptor setting for a standard stream left closed in the program.
inline constexpr int kClosedStream = -2;

struct SpawnSettings {
  std::string program;              // the path it is run from
  std::vector<std::string> args;    // argument 0 first
  int stdin_fd = -1;                // -1: /dev/null; or kClosedStream
  int stdout_fd = -1;               // -1: /dev/null; or kClosedStream
  bool ignore_sigpipe = false;      // else SIGPIPE has its default action
  std::optional<rlim_t> file_size_limit;
  std::optional<mode_t> umask;
  std::string cwd;                  // empty: the test's own
};

struct Spawned {
  bool exited = false;
  int status = -1;  // the exit status when it exited
  int signal = 0;   // the signal that ended it otherwise
  std::string err;  // its standard error
  long peak_kib = 0;  // its peak resident memory
};

inline Spawned spawn_and_wait(const SpawnSettings& s) {
  Spawned result;
  std::vector<std::string> args = s.args;
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  int err[2];
  if (pipe(err) != 0) return result;
  const int null_fd = open("/dev/null", O_RDWR);
  const pid_t pid = fork();
  if (pid == 0) {
    // Only calls that are safe between fork and exec from here on.
    const int given[2] = {s.stdin_fd, s.stdout_fd};
    for (int stream = 0; stream < 2; ++stream) {
      if (given[stream] == kClosedStream)
        close(stream);
      else
        dup2(given[stream] >= 0 ? given[stream] : null_fd, stream);
    }
    dup2(err[1], 2);
    close(err[0]);
    close(err[1]);
    ::signal(SIGPIPE, s.ignore_sigpipe ? SIG_IGN : SIG_DFL);
    if (s.file_size_limit) {
      ::signal(SIGXFSZ, SIG_IGN);
      const struct rlimit limit = {*s.file_size_limit, *s.file_size_limit};
      if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(126);
    }
    if (s.umask) ::umask(*s.umask);
    if (!s.cwd.empty() && chdir(s.cwd.c_str()) != 0) _exit(126);
    execve(s.program.c_str(), argv.data(), environ);
    _exit(127);
  }
  close(err[1]);
  if (null_fd >= 0) close(null_fd);
  if (pid < 0) {
    close(err[0]);
    return result;
  }
  char buffer[4096];
  ssize_t got;
  while ((got = read(err[0], buffer, sizeof buffer)) > 0 || (got < 0 && errno == EINTR))
    if (got > 0) result.err.append(buffer, static_cast<size_t>(got));
  close(err[0]);
  int status = 0;
  rusage usage{};
  while (wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
  }
  result.peak_kib = usage.ru_maxrss;
  result.exited = WIFEXITED(status);
  if (result.exited) result.status = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  return result;
}

}  // namespace test_common
