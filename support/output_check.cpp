// The check of standard output: the first cause kept, one message, and
// the flush and close at exit.
#include "support/output_check.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <string>

#include "support/alloc.h"

namespace {

std::atomic<bool> failed{false};
// The error number of the first failure that gave one.
std::atomic<int> first_cause{0};
std::atomic<bool> reported{false};
// Closed by the check at exit: nothing may touch the stream after that.
std::atomic<bool> closed{false};
std::atomic<output_error_report> reporter{nullptr};

void keep_cause(int errnum) {
  failed = true;
  int none = 0;
  if (errnum != 0) first_cause.compare_exchange_strong(none, errnum);
}

void report_once() {
  if (reported.exchange(true)) return;
  std::string message = "write error";
  if (const int cause = first_cause.load(); cause != 0) {
    message += ": ";
    message += error_text(cause);
  }
  if (output_error_report report = reporter.load())
    report(message.c_str());
  else
    std::fprintf(stderr, "%s\n", message.c_str());
}

void check_at_exit() {
  bool ok = flush_output(stdout);
  if (ok) {
    // Closing reports what the system could not write back before; a
    // descriptor that was never open (and never written) is no failure.
    errno = 0;
    const bool closed_well = std::fclose(stdout) == 0 || errno == EBADF;
    closed = true;
    if (!closed_well) {
      keep_cause(errno);
      ok = false;
    }
  }
  if (ok) return;
  report_once();
  // exit() is under way: only this ends it with another status.
  std::_Exit(1);
}

}  // namespace

size_t write_output(FILE* stream, const void* bytes, size_t count) {
  if (count == 0) return 0;
  const size_t written = std::fwrite(bytes, 1, count, stream);
  if (written != count && stream == stdout) keep_cause(errno);
  return written;
}

bool flush_output(FILE* stream) {
  const bool standard = stream == stdout;
  if (standard && closed) return !failed;
  const int saved = errno;
  errno = 0;
  bool ok = std::fflush(stream) == 0;
  if (!ok && standard) keep_cause(errno);
  ok = ok && !std::ferror(stream);
  if (!ok && standard) failed = true;
  errno = saved;
  return ok;
}

void check_standard_output_at_exit(output_error_report report) {
  reporter = report;
  static const bool registered = std::atexit(check_at_exit) == 0;
  (void)registered;
}

bool standard_output_failed() { return failed || (!closed && std::ferror(stdout) != 0); }

void stop_if_standard_output_failed() {
  if (!standard_output_failed()) return;
  report_once();
  exit_with_hook(1);
}

void flush_standard_output_or_exit() {
  flush_output(stdout);
  stop_if_standard_output_failed();
}
