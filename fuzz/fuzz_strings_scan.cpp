// Fuzz target: the string scanner in every encoding.  The first byte picks
// the encoding and the minimum length, the second the prefixes, the
// white-space rule and the separator; the rest is scanned both as a
// buffer and as a stream, and the two listings must be the same.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "fuzz/fuzz_support.h"
#include "tarnel/strings/string_scanner.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::scratch();
  return 0;
}

namespace {

// Output gathered in memory; the caller frees the text.
struct listing {
  char* text = nullptr;
  size_t length = 0;
  ~listing() { std::free(text); }
};

void scan_buffer(const scan_settings& settings, const uint8_t* bytes, size_t length,
                 listing& out) {
  FILE* stream = open_memstream(&out.text, &out.length);
  if (stream == nullptr) std::abort();
  {
    string_scanner scanner(settings, stream);
    scanner.scan_buffer({bytes, length}, 0, "input");
    scanner.flush();
  }
  std::fclose(stream);
}

void scan_stream(const scan_settings& settings, const uint8_t* bytes, size_t length,
                 listing& out) {
  FILE* stream = open_memstream(&out.text, &out.length);
  if (stream == nullptr) std::abort();
  // A file of its own: the stream scanner reads through the descriptor.
  FILE* in = std::fopen(fuzz::input_file("input", bytes, length).c_str(), "rb");
  if (in == nullptr) std::abort();
  {
    string_scanner scanner(settings, stream);
    scanner.scan_stream(in, "input");
    scanner.flush();
  }
  std::fclose(in);
  std::fclose(stream);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  static const char encodings[] = {'s', 'S', 'b', 'l', 'B', 'L'};
  static const int radixes[] = {0, 8, 10, 16};
  scan_settings settings;
  settings.encoding = encodings[(data[0] & 0x7) % 6];
  // Minimums 1 to 32 are where the scanner's paths differ; one bit lifts
  // them past the 64-byte leaps of the single-byte scan.
  settings.min_length = 1 + (data[0] >> 3);
  if ((data[1] & 0x20) != 0) settings.min_length += 60;
  settings.print_file_name = (data[1] & 0x1) != 0;
  settings.radix = radixes[(data[1] >> 1) & 0x3];
  settings.include_all_whitespace = (data[1] & 0x8) != 0;
  settings.separator = (data[1] & 0x10) != 0 ? "--" : nullptr;

  const uint8_t* body = data + 2;
  const size_t length = size - 2;
  listing from_buffer, from_stream;
  scan_buffer(settings, body, length, from_buffer);
  scan_stream(settings, body, length, from_stream);
  if (from_buffer.length != from_stream.length ||
      std::memcmp(from_buffer.text, from_stream.text, from_buffer.length) != 0) {
    std::fprintf(stderr, "strings: buffer and stream scans differ\n");
    std::abort();
  }
  return 0;
}
