// The scanner of `strings`.  Single-byte encodings take a fast path that
// walks each input block in two tight loops (skip the other bytes, then
// measure the run); wider characters are read one at a time from the same
// blocks, so giving back the trailing bytes of a rejected character is just
// a step back of the cursor.
#include "tarnel/strings/string_scanner.h"

#include <cstring>

#include "support/char_tables.h"

namespace {

constexpr size_t kOutputBufferSize = size_t{1} << 16;
constexpr size_t kInputBlockSize = size_t{1} << 20;

}  // namespace

bool is_valid_encoding(char encoding) {
  switch (encoding) {
    case 's': case 'S': case 'b': case 'l': case 'B': case 'L': return true;
    default: return false;
  }
}

int encoding_char_size(char encoding) {
  switch (encoding) {
    case 'b': case 'l': return 2;
    case 'B': case 'L': return 4;
    default: return 1;
  }
}

// ---- Output ------------------------------------------------------------------

scan_output::scan_output(FILE* stream) : stream_(stream), buffer_(kOutputBufferSize) {}

scan_output::~scan_output() { flush(); }

void scan_output::drain() {
  if (used_ != 0) std::fwrite(buffer_.data(), 1, used_, stream_);
  used_ = 0;
}

void scan_output::flush() {
  drain();
  std::fflush(stream_);
}

void scan_output::append(const uint8_t* bytes, size_t count) {
  if (count > buffer_.size() - used_) {
    drain();
    if (count >= buffer_.size()) {
      std::fwrite(bytes, 1, count, stream_);
      return;
    }
  }
  std::memcpy(buffer_.data() + used_, bytes, count);
  used_ += count;
}

void scan_output::append_text(const char* text) {
  append(reinterpret_cast<const uint8_t*>(text), std::strlen(text));
}

// ---- Input -------------------------------------------------------------------

// One source of bytes: a memory buffer, or a stream read in large blocks.
// Offsets are those of the file: `base` is the offset of `origin`.
struct string_scanner::source {
  FILE* stream = nullptr;  // null: the buffer is all there is
  const uint8_t* origin = nullptr;
  const uint8_t* cur = nullptr;
  const uint8_t* end = nullptr;
  int64_t base = 0;
  bool at_end = false;
  std::vector<uint8_t> block;

  int64_t offset_of(const uint8_t* p) const { return base + (p - origin); }

  // Moves the unread bytes to the front of the block and appends what the
  // stream gives next.  False when nothing more came (the unread bytes are
  // still there).
  bool refill() {
    if (stream == nullptr || at_end) return false;
    if (block.empty()) block.resize(kInputBlockSize);
    const size_t tail = static_cast<size_t>(end - cur);
    base = offset_of(cur);
    if (tail != 0) std::memmove(block.data(), cur, tail);
    const size_t got = std::fread(block.data() + tail, 1, block.size() - tail, stream);
    origin = cur = block.data();
    end = cur + tail + got;
    if (got == 0) {
      at_end = true;
      return false;
    }
    return true;
  }
};

// ---- Scanner -----------------------------------------------------------------

string_scanner::string_scanner(const scan_settings& settings, FILE* out)
    : settings_(settings), char_size_(encoding_char_size(settings.encoding)), out_(out) {
  for (int c = 0; c < 256; ++c) {
    string_char_[c] = c == '\t' || char_is_print(c) || (settings_.encoding == 'S' && c > 127) ||
                      (settings_.include_all_whitespace && char_is_space(c));
  }
}

void string_scanner::scan_stream(FILE* stream, const char* name) {
  source in;
  in.stream = stream;
  name_ = name;
  scan(in);
}

void string_scanner::scan_buffer(std::span<const uint8_t> bytes, int64_t start_offset,
                                 const char* name) {
  source in;
  in.origin = in.cur = bytes.data();
  in.end = bytes.data() + bytes.size();
  in.base = start_offset;
  name_ = name;
  scan(in);
}

void string_scanner::scan(source& in) {
  pending_.clear();
  if (char_size_ == 1)
    scan_narrow(in);
  else
    scan_wide(in);
}

void string_scanner::print_prefix(int64_t start) {
  if (settings_.print_file_name) {
    out_.append_text(name_);
    out_.append_text(": ");
  }
  if (settings_.radix != 0) {
    const char* format = settings_.radix == 8 ? "%7llo " : settings_.radix == 10 ? "%7lld " : "%7llx ";
    char text[32];
    const int n = std::snprintf(text, sizeof text, format, static_cast<long long>(start));
    out_.append(reinterpret_cast<const uint8_t*>(text), static_cast<size_t>(n));
  }
}

void string_scanner::end_run() {
  if (settings_.separator != nullptr)
    out_.append_text(settings_.separator);
  else
    out_.put('\n');
}

// Single-byte characters: a run is printed once it has min_length bytes, so
// the bytes before that are held in pending_ only while a run crosses the
// end of a block.
void string_scanner::scan_narrow(source& in) {
  const bool* is_string = string_char_;
  const size_t min = static_cast<size_t>(settings_.min_length);
  bool in_run = false;
  bool printed = false;
  int64_t run_start = 0;
  for (;;) {
    const uint8_t* p = in.cur;
    const uint8_t* const end = in.end;
    while (p < end) {
      if (!in_run) {
        while (p < end && !is_string[*p]) ++p;
        if (p == end) break;
        in_run = true;
        printed = false;
        run_start = in.offset_of(p);
        pending_.clear();
      }
      const uint8_t* q = p;
      while (q < end && is_string[*q]) ++q;
      const size_t n = static_cast<size_t>(q - p);
      if (printed) {
        out_.append(p, n);
      } else if (pending_.size() + n >= min) {
        print_prefix(run_start);
        out_.append(pending_.data(), pending_.size());
        out_.append(p, n);
        pending_.clear();
        printed = true;
      } else {
        pending_.insert(pending_.end(), p, q);
      }
      p = q;
      if (q < end) {  // the run stops at a byte that is not a string character
        if (printed) end_run();
        in_run = false;
        ++p;
      }
    }
    in.cur = end;
    if (!in.refill()) break;
  }
  if (in_run && printed) end_run();
}

// Wider characters, one at a time.  A rejected character gives back all of
// its bytes but the first, so the scan resumes one byte after its start.
void string_scanner::scan_wide(source& in) {
  const size_t size = static_cast<size_t>(char_size_);
  const char encoding = settings_.encoding;
  const size_t min = static_cast<size_t>(settings_.min_length);

  // Reads the next character; false at end of input (a partial character
  // at the end is consumed and dropped).
  auto next_char = [&](uint32_t& c) {
    while (static_cast<size_t>(in.end - in.cur) < size) {
      if (!in.refill()) {
        in.cur = in.end;
        return false;
      }
    }
    const uint8_t* b = in.cur;
    in.cur += size;
    if (size == 2)
      c = encoding == 'b' ? (uint32_t{b[0]} << 8 | b[1]) : (uint32_t{b[1]} << 8 | b[0]);
    else if (encoding == 'B')
      c = uint32_t{b[0]} << 24 | uint32_t{b[1]} << 16 | uint32_t{b[2]} << 8 | b[3];
    else
      c = uint32_t{b[3]} << 24 | uint32_t{b[2]} << 16 | uint32_t{b[1]} << 8 | b[0];
    return true;
  };
  auto is_string = [&](uint32_t c) { return c <= 255 && string_char_[c]; };
  auto give_back = [&] { in.cur -= size - 1; };

  for (;;) {
    const int64_t start = in.offset_of(in.cur);
    pending_.clear();
    uint32_t c = 0;
    bool rejected = false;
    while (pending_.size() < min) {
      if (!next_char(c)) return;
      if (!is_string(c)) {
        give_back();
        rejected = true;
        break;
      }
      pending_.push_back(static_cast<uint8_t>(c));
    }
    if (rejected) continue;
    print_prefix(start);
    out_.append(pending_.data(), pending_.size());
    while (next_char(c)) {
      if (!is_string(c)) {
        give_back();
        break;
      }
      out_.put(static_cast<uint8_t>(c));
    }
    end_run();
  }
}
