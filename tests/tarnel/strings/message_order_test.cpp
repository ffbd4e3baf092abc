// The program with its output and its messages going to one place, as on a
// terminal: a message must come after every string printed before it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

extern char** environ;

namespace {

struct run_result {
  int status = -1;
  std::string text;  // standard output and standard error, interleaved
};

run_result run_strings(std::vector<std::string> args) {
  run_result result;
  int pipe_ends[2];
  if (pipe(pipe_ends) != 0) return result;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addchdir_np(&actions, VT_FIXTURES);
  posix_spawn_file_actions_adddup2(&actions, pipe_ends[1], 1);
  posix_spawn_file_actions_adddup2(&actions, pipe_ends[1], 2);
  posix_spawn_file_actions_addclose(&actions, pipe_ends[0]);
  args.insert(args.begin(), "strings");
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, STRINGS_PATH, &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(pipe_ends[1]);
  if (spawned == 0) {
    char buffer[4096];
    ssize_t got;
    while ((got = read(pipe_ends[0], buffer, sizeof buffer)) > 0)
      result.text.append(buffer, static_cast<size_t>(got));
    int status = 0;
    waitpid(pid, &status, 0);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  close(pipe_ends[0]);
  return result;
}

// The first file's sections are scanned from memory; the second one makes
// the object-file library complain while reading its headers.
TEST(StringsProgram, LibraryMessagesComeAfterEarlierOutput) {
  const run_result r = run_strings({"-d", "strings/data.o", "strings/bad-name.o"});
  const std::string first = "code words\nread only text\nloaded data\n";
  ASSERT_GE(r.text.size(), first.size()) << r.text;
  EXPECT_EQ(r.text.substr(0, first.size()), first) << r.text;
  const std::string message = "strings: strings/bad-name.o: ";
  EXPECT_EQ(r.text.compare(first.size(), message.size(), message), 0) << r.text;
  EXPECT_EQ(r.status, 0);
}

}  // namespace
