#pragma once
// Standard output as every program checks it.  A write that the system
// refused is noticed where the program flushes and at exit; the program's
// own message routine reports it once, however many writes failed, and
// the run ends with status 1.  (Where SIGPIPE is not ignored, a write into
// a pipe nobody reads ends the process by that signal before any of this.)
//
// The write and flush below serve any stream; on standard output they keep
// the error number of the first refusal, which stdio itself forgets, as
// the cause that the message names.
#include <cstddef>
#include <cstdio>

// fwrite.
size_t write_output(FILE* stream, const void* bytes, size_t count);
// fflush; false once any write to the stream failed, now or before.  The
// caller's errno is kept, so a flush before a message leaves its cause.
bool flush_output(FILE* stream);

// Prints the one message, "write error: <the cause's text>" ("write error"
// alone when the system gave no cause), as the program words its messages.
using output_error_report = void (*)(const char* message);
// Names the program's routine and has standard output flushed, checked and
// closed at exit: a failure not reported yet is reported then, and the
// process ends with status 1.  Standard output that was never written
// gives no message, also when it is closed or a full device.
void check_standard_output_at_exit(output_error_report report);

// True once a write to standard output failed (nothing is flushed).
bool standard_output_failed();
// When standard output failed: the message, unless it was printed already,
// then exit_with_hook(1).
void stop_if_standard_output_failed();
// flush_output(stdout), then stop_if_standard_output_failed(): where a
// program hands over what it printed before it reads or works on.
void flush_standard_output_or_exit();
