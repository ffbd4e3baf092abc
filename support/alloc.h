#pragma once
// Exit-on-failure allocation: callers never see a null result.  When the
// heap is exhausted the program prints one fixed message naming itself and
// ends with status 1 through exit_with_hook.  Blocks are released with free.
#include <cstddef>

// Records the program name printed by the out-of-memory message (the caller
// keeps the text alive); the first call also records the initial break.
void set_alloc_program_name(const char* name);

void* alloc_or_exit(size_t size);                 // size 0 is taken as 1
void* calloc_or_exit(size_t count, size_t size);  // zeroed; 0 in either: 1 x 1
void* realloc_or_exit(void* block, size_t size);  // null block: fresh block
char* strdup_or_exit(const char* text);

// "\n<name>: out of memory allocating N bytes after a total of M bytes",
// then exit_with_hook(1).  Allocates nothing itself.
[[noreturn]] void report_out_of_memory(size_t size);

// Registers the process-wide clean-up hook run by exit_with_hook (none by
// default; null removes it).
void set_exit_cleanup_hook(void (*hook)());
// Runs the clean-up hook when there is one, then exit(status).
[[noreturn]] void exit_with_hook(int status);

// strerror of errnum, or "undocumented error #N" in a static buffer that
// the next such call overwrites.
const char* error_text(int errnum);
