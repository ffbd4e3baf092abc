#pragma once
// The growable text the D and Ada demanglers write into.  Allocation goes through
// the exit-on-failure allocator, so no operation can fail; the text is
// released with free (by the destructor unless it was handed over).
#include <cstddef>

class dstring {
 public:
  dstring() = default;
  dstring(const dstring&) = delete;
  dstring& operator=(const dstring&) = delete;
  ~dstring();

  // Room for n more bytes: the first allocation takes max(n, 32) bytes,
  // later ones twice (used length + n) when fewer than n bytes are free.
  void reserve(size_t n);
  void append(const char* text);
  void append_n(const char* bytes, size_t n);
  void append(const dstring& other) { append_n(other.begin_, other.length()); }
  void append(char c) { append_n(&c, 1); }
  void prepend(const char* text);
  // Moves the end back to start + length; never forward.
  void set_length(size_t length);

  size_t length() const { return static_cast<size_t>(end_ - begin_); }
  const char* data() const { return begin_; }
  // The text, NUL-terminated, now owned by the caller; the string is left
  // empty.
  char* release();

 private:
  char* begin_ = nullptr;
  char* end_ = nullptr;
  char* limit_ = nullptr;
};
