/*
 * Builds text in one heap buffer that grows at either end, with the length held as a pointer
 * difference. Text is written only after reserving room, which may move the buffer, so a pointer
 * from data() may not outlive the next write. Handing the buffer over leaves the object empty and
 * reusable.
 */
#include "support/demangle/dlang_string.h"

#include <cstdlib>
#include <cstring>

#include "support/alloc.h"

dstring::~dstring() { std::free(begin_); }

void dstring::reserve(size_t n) {
  if (!begin_) {
    size_t size = n < 32 ? 32 : n;
    begin_ = static_cast<char*>(alloc_or_exit(size));
    end_ = begin_;
    limit_ = begin_ + size;
    return;
  }
  if (static_cast<size_t>(limit_ - end_) >= n) return;
  size_t used = length();
  size_t size = 2 * (used + n);
  begin_ = static_cast<char*>(realloc_or_exit(begin_, size));
  end_ = begin_ + used;
  limit_ = begin_ + size;
}

void dstring::append(const char* text) { append_n(text, std::strlen(text)); }

void dstring::append_n(const char* bytes, size_t n) {
  if (n == 0) return;
  reserve(n);
  std::memcpy(end_, bytes, n);
  end_ += n;
}

void dstring::prepend(const char* text) {
  size_t n = std::strlen(text);
  if (n == 0) return;
  reserve(n);
  // The old text overlaps its new place, hence memmove.
  std::memmove(begin_ + n, begin_, length());
  std::memcpy(begin_, text, n);
  end_ += n;
}

void dstring::set_length(size_t length_wanted) {
  if (length_wanted < length()) end_ = begin_ + length_wanted;
}

char* dstring::release() {
  // Gives even an unused string a buffer for the NUL.
  reserve(1);
  *end_ = '\0';
  char* text = begin_;
  begin_ = end_ = limit_ = nullptr;
  return text;
}
