#pragma once
// The scanner of `strings`: finds every run of at least N string characters
// in a byte stream or a memory buffer, in one of six encodings, and prints
// each run with the optional file name and offset prefixes.
//
// Input is read in large blocks and output is gathered in a buffer of our
// own, so the work per byte is a table look-up and a copy: no stdio call is
// made per byte or per run.
#include <cstdint>
#include <cstdio>
#include <span>
#include <vector>

struct scan_settings {
  // Runs shorter than this are not printed; at least 1.  Memory for a run is
  // taken as the run grows, never up front from this number, so a huge
  // minimum costs nothing until such a long run appears.
  int min_length = 4;
  // 's' 7-bit, 'S' 8-bit, 'b'/'l' 16-bit big/little-endian, 'B'/'L' 32-bit.
  char encoding = 's';
  bool print_file_name = false;
  // 0: no offsets; else 8, 10 or 16.
  int radix = 0;
  // Space, newline, vertical tab, form feed and carriage return count as
  // string characters (tab always does).
  bool include_all_whitespace = false;
  // Written after each run; null means a newline.
  const char* separator = nullptr;
};

// True for the six encoding letters.
bool is_valid_encoding(char encoding);
// Bytes per character of a valid encoding: 1, 2 or 4.
int encoding_char_size(char encoding);

// Gathers output in a large buffer and hands it to the stream in big
// writes.  Everything is handed over by flush() (and by the destructor).
class scan_output {
 public:
  explicit scan_output(FILE* stream);
  ~scan_output();
  scan_output(const scan_output&) = delete;
  scan_output& operator=(const scan_output&) = delete;

  void append(const uint8_t* bytes, size_t count);
  void append_text(const char* text);
  void put(uint8_t byte) {
    if (used_ == buffer_.size()) drain();
    buffer_[used_++] = byte;
  }
  void flush();
  // True once a write to the stream failed.
  bool failed() const;

 private:
  void drain();
  FILE* stream_;
  std::vector<uint8_t> buffer_;
  size_t used_ = 0;
};

class string_scanner {
 public:
  // The settings must be valid (encoding among the six, minimum at least 1).
  string_scanner(const scan_settings& settings, FILE* out);

  // Scans a stream from offset 0 to its end (or its first read error, or
  // the first failed write of the output).  It
  // is read through its descriptor, so it must hold no buffered input of
  // its own: freshly opened, or standard input not yet read.  The bytes
  // read, or -1 after a read error (errno set).
  int64_t scan_stream(FILE* stream, const char* name);
  // Scans a buffer whose first byte lies at start_offset in the file.
  void scan_buffer(std::span<const uint8_t> bytes, int64_t start_offset, const char* name);
  // Hands everything printed so far to the output stream; callers do this
  // before any message so that messages follow the output.
  void flush() { out_.flush(); }

 private:
  struct source;
  void scan(source& in);
  void scan_narrow(source& in);
  uint64_t classify64(const uint8_t* p) const;
  const uint8_t* find_min_run(const uint8_t* p, const uint8_t* end, uint64_t& len) const;
  const uint8_t* run_end(const uint8_t* p, const uint8_t* end) const;
  void scan_wide(source& in);
  void set_name(const char* name);
  void print_prefix(int64_t start);
  void end_run();

  scan_settings settings_;
  int char_size_;
  bool string_char_[256];
  bool vector_rule_ = false;  // string_char_ follows the rule classify64 vectorises
  scan_output out_;
  const char* name_ = "";
  size_t name_length_ = 0;
  std::vector<uint8_t> pending_;  // characters of a run not yet printed
};
