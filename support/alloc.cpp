// Exit-on-failure allocation, the process exit with its clean-up hook, and
// error-number texts.
#include "support/alloc.h"

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// Start of the initialised data segment, for the out-of-memory total when
// no initial break was recorded.  Weak: a link without it gives null.
extern "C" char __data_start[] __attribute__((weak));

namespace {

const char* program_name = "";
void* initial_break = nullptr;
bool initial_break_recorded = false;
void (*cleanup_hook)() = nullptr;
char error_buffer[64];

}  // namespace

void set_alloc_program_name(const char* name) {
  program_name = name ? name : "";
  if (!initial_break_recorded) {
    initial_break = sbrk(0);
    initial_break_recorded = true;
  }
}

void report_out_of_memory(size_t size) {
  // Nothing here may allocate: the message is formatted on the stack and
  // written straight to the descriptor.
  const uintptr_t now = reinterpret_cast<uintptr_t>(sbrk(0));
  uintptr_t start = initial_break_recorded ? reinterpret_cast<uintptr_t>(initial_break)
                                           : reinterpret_cast<uintptr_t>(__data_start);
  if (start == 0 || start == UINTPTR_MAX || now == UINTPTR_MAX) start = now;
  const unsigned long total = now > start ? static_cast<unsigned long>(now - start) : 0UL;
  char message[512];
  const int length =
      std::snprintf(message, sizeof message,
                    "\n%s%sout of memory allocating %lu bytes after a total of %lu bytes\n",
                    program_name, *program_name ? ": " : "",
                    static_cast<unsigned long>(size), total);
  if (length > 0) {
    size_t todo = static_cast<size_t>(length) < sizeof message ? static_cast<size_t>(length)
                                                               : sizeof message - 1;
    const char* p = message;
    while (todo > 0) {
      const ssize_t done = write(STDERR_FILENO, p, todo);
      if (done <= 0) break;
      p += done;
      todo -= static_cast<size_t>(done);
    }
  }
  exit_with_hook(1);
}

void* alloc_or_exit(size_t size) {
  if (size == 0) size = 1;
  void* block = std::malloc(size);
  if (!block) report_out_of_memory(size);
  return block;
}

void* calloc_or_exit(size_t count, size_t size) {
  if (count == 0 || size == 0) count = size = 1;
  void* block = std::calloc(count, size);
  if (!block) {
    // The product may not fit: report the largest size the type holds then.
    size_t total = count * size;
    if (total / size != count) total = SIZE_MAX;
    report_out_of_memory(total);
  }
  return block;
}

void* realloc_or_exit(void* block, size_t size) {
  if (size == 0) size = 1;
  void* result = block ? std::realloc(block, size) : std::malloc(size);
  if (!result) report_out_of_memory(size);
  return result;
}

char* strdup_or_exit(const char* text) {
  const size_t length = std::strlen(text) + 1;
  return static_cast<char*>(std::memcpy(alloc_or_exit(length), text, length));
}

void set_exit_cleanup_hook(void (*hook)()) { cleanup_hook = hook; }

void exit_with_hook(int status) {
  if (cleanup_hook) cleanup_hook();
  std::exit(status);
}

const char* error_text(int errnum) {
  // This C library never returns null: numbers it has no text for come back
  // as "Unknown error N", which counts as no text here.
  const char* text = std::strerror(errnum);
  if (text && std::strncmp(text, "Unknown error", 13) != 0) return text;
  std::snprintf(error_buffer, sizeof error_buffer, "undocumented error #%d", errnum);
  return error_buffer;
}
