// The scanner of `strings`.  Single-byte encodings take a fast path that
// classifies 64 bytes at a time into a bit mask and finds the runs with
// shifts; wider characters are read one at a time from the same blocks, so
// giving back the trailing bytes of a rejected character is just a step
// back of the cursor.
#include "tarnel/strings/string_scanner.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <bit>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "support/char_tables.h"
#include "support/output_check.h"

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
  write_output(stream_, buffer_.data(), used_);
  used_ = 0;
}

void scan_output::flush() {
  drain();
  flush_output(stream_);
}

bool scan_output::failed() const { return std::ferror(stream_) != 0; }

void scan_output::append(const uint8_t* bytes, size_t count) {
  if (count > buffer_.size() - used_) {
    drain();
    if (count >= buffer_.size()) {
      write_output(stream_, bytes, count);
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
//
// Streams are read with read(2) on their descriptor (the stream itself has
// buffered nothing yet: it is freshly opened, or standard input untouched),
// so a pipe or terminal hands over what it has instead of holding the
// scan until a whole block has come.  After such a short read, the output
// so far is flushed before the next read, which may wait.  Once a write of
// the output failed, no more is read.
struct string_scanner::source {
  FILE* stream = nullptr;  // null: the buffer is all there is
  scan_output* out = nullptr;
  const uint8_t* origin = nullptr;
  const uint8_t* cur = nullptr;
  const uint8_t* end = nullptr;
  int64_t base = 0;
  bool at_end = false;
  bool last_read_short = false;
  int64_t bytes_read = 0;
  int read_error = 0;
  std::vector<uint8_t> block;

  int64_t offset_of(const uint8_t* p) const { return base + (p - origin); }

  // Moves the unread bytes to the front of the block and appends what the
  // stream gives next.  False at end of input or on a read error (the
  // unread bytes are still there).
  bool refill() {
    if (stream == nullptr || at_end) return false;
    if (block.empty()) block.resize(kInputBlockSize);
    const size_t tail = static_cast<size_t>(end - cur);
    base = offset_of(cur);
    if (tail != 0) std::memmove(block.data(), cur, tail);
    origin = cur = block.data();
    end = cur + tail;
    if (last_read_short && out != nullptr) out->flush();
    // Output that is lost ends the scan: reading on would only lose more.
    if (out != nullptr && out->failed()) {
      at_end = true;
      return false;
    }
    const size_t room = block.size() - tail;
    ssize_t got;
    do {
      got = ::read(fileno(stream), block.data() + tail, room);
    } while (got < 0 && errno == EINTR);
    if (got <= 0) {
      if (got < 0) read_error = errno;
      at_end = true;
      return false;
    }
    bytes_read += got;
    last_read_short = static_cast<size_t>(got) < room;
    end += got;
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
  // The vector classifier knows only this rule; any other table keeps to
  // the table look-ups.
  vector_rule_ = true;
  for (int c = 0; c < 256; ++c) {
    const bool rule = (c >= 0x20 && c <= 0x7e) ||
                      (settings_.include_all_whitespace ? c >= 0x09 && c <= 0x0d : c == '\t') ||
                      (settings_.encoding == 'S' && c >= 0x80);
    if (rule != string_char_[c]) vector_rule_ = false;
  }
}

int64_t string_scanner::scan_stream(FILE* stream, const char* name) {
  source in;
  in.stream = stream;
  in.out = &out_;
  set_name(name);
  scan(in);
  if (in.read_error == 0) return in.bytes_read;
  errno = in.read_error;
  return -1;
}

void string_scanner::scan_buffer(std::span<const uint8_t> bytes, int64_t start_offset,
                                 const char* name) {
  source in;
  in.origin = in.cur = bytes.data();
  in.end = bytes.data() + bytes.size();
  in.base = start_offset;
  set_name(name);
  scan(in);
}

void string_scanner::set_name(const char* name) {
  name_ = name;
  name_length_ = std::strlen(name);
}

void string_scanner::scan(source& in) {
  pending_.clear();
  if (char_size_ == 1)
    scan_narrow(in);
  else
    scan_wide(in);
}

// "<name>: " and the offset as "%7llo ", "%7lld " or "%7llx " would print
// it (right-aligned in at least seven columns), written here directly: the
// offset goes before every run, and a formatted print each time would cost
// more than the scan itself.
void string_scanner::print_prefix(int64_t start) {
  if (settings_.print_file_name) {
    out_.append(reinterpret_cast<const uint8_t*>(name_), name_length_);
    out_.append(reinterpret_cast<const uint8_t*>(": "), 2);
  }
  if (settings_.radix == 0) return;
  uint8_t text[32];
  uint8_t* const stop = text + sizeof text;
  uint8_t* p = stop;
  *--p = ' ';
  const bool negative = settings_.radix == 10 && start < 0;
  uint64_t value = negative ? 0 - static_cast<uint64_t>(start) : static_cast<uint64_t>(start);
  const unsigned radix = static_cast<unsigned>(settings_.radix);
  do {
    *--p = static_cast<uint8_t>("0123456789abcdef"[value % radix]);
    value /= radix;
  } while (value != 0);
  if (negative) *--p = '-';
  while (stop - p < 8) *--p = ' ';
  out_.append(p, static_cast<size_t>(stop - p));
}

void string_scanner::end_run() {
  if (settings_.separator != nullptr)
    out_.append_text(settings_.separator);
  else
    out_.put('\n');
}

// ---- Single-byte characters ---------------------------------------------------

// Bit i set: byte i of the 64 is a string character.  The vector form
// computes the same rule as the table (checked when the scanner is made).
uint64_t string_scanner::classify64(const uint8_t* p) const {
#if defined(__SSE2__)
  if (vector_rule_) {
    const __m128i space_below = _mm_set1_epi8(0x1f), del = _mm_set1_epi8(0x7f);
    const __m128i tab = _mm_set1_epi8('\t'), below_tab = _mm_set1_epi8(0x08),
                  after_cr = _mm_set1_epi8(0x0e), zero = _mm_setzero_si128();
    uint64_t mask = 0;
    for (int k = 0; k < 4; ++k) {
      // Signed compares: bytes above 127 are negative.
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * k));
      __m128i m = _mm_and_si128(_mm_cmpgt_epi8(v, space_below), _mm_cmplt_epi8(v, del));
      if (settings_.include_all_whitespace)
        m = _mm_or_si128(m, _mm_and_si128(_mm_cmpgt_epi8(v, below_tab), _mm_cmplt_epi8(v, after_cr)));
      else
        m = _mm_or_si128(m, _mm_cmpeq_epi8(v, tab));
      if (settings_.encoding == 'S') m = _mm_or_si128(m, _mm_cmplt_epi8(v, zero));
      mask |= uint64_t{static_cast<uint16_t>(_mm_movemask_epi8(m))} << (16 * k);
    }
    return mask;
  }
#endif
  uint64_t mask = 0;
  for (int i = 0; i < 64; ++i) mask |= uint64_t{string_char_[p[i]]} << i;
  return mask;
}

namespace {

// Positions (bits of cur) where a run of at least min (1 to 64) string
// characters ends; prev holds the 64 bytes before cur.  Each step doubles
// the run length that a set bit vouches for, at most.
uint64_t runs_reaching(uint64_t prev, uint64_t cur, unsigned min) {
  unsigned __int128 y = static_cast<unsigned __int128>(cur) << 64 | prev;
  for (unsigned have = 1; have < min;) {
    const unsigned step = std::min(have, min - have);
    y &= y << step;
    have += step;
  }
  return static_cast<uint64_t>(y >> 64);
}

}  // namespace

// Finds where a run first reaches the minimum in [p, end), given the len
// string characters just before p.  Returns that position, or null with len
// updated to the string characters at the end.  A run can only reach the
// minimum at the byte (min - len - 1) places on: when that byte is not a
// string character the scan leaps past it, and when it is, a look back
// from it counts what leads up to it, so each byte is looked at once at
// most.
const uint8_t* string_scanner::find_min_run(const uint8_t* p, const uint8_t* end,
                                           uint64_t& len) const {
  const uint64_t min = static_cast<uint64_t>(settings_.min_length);
  const bool* is_string = string_char_;
  while (p < end) {
    const uint64_t need = min - len - 1;  // len < min here
    if (need >= static_cast<uint64_t>(end - p)) {
      const uint8_t* u = end;
      while (u > p && is_string[u[-1]]) --u;
      len = u == p ? len + static_cast<uint64_t>(end - p) : static_cast<uint64_t>(end - u);
      return nullptr;
    }
    const uint8_t* t = p + need;
    if (!is_string[*t]) {
      len = 0;
      p = t + 1;
      continue;
    }
    const uint8_t* u = t;
    while (u > p && is_string[u[-1]]) --u;
    if (u == p) return t;
    len = static_cast<uint64_t>(t + 1 - u);
    p = t + 1;
  }
  return nullptr;
}

// The end of the run of string characters that starts at p (or end).
const uint8_t* string_scanner::run_end(const uint8_t* p, const uint8_t* end) const {
  while (end - p >= 64) {
    const uint64_t others = ~classify64(p);
    if (others != 0) return p + std::countr_zero(others);
    p += 64;
  }
  while (p < end && string_char_[*p]) ++p;
  return p;
}

// Up to a minimum of 64, the bytes go 64 at a time into a bit mask, where
// shifts find every place a run reaches the minimum; a run that also ends
// inside those 64 bytes is printed straight from the mask.  The last bytes
// of a block, and larger minimums, take find_min_run.  A run that reaches a
// block's end unprinted is kept in pending_ until the next block decides
// it; one already printed just goes on.
void string_scanner::scan_narrow(source& in) {
  const uint64_t min = static_cast<uint64_t>(settings_.min_length);
  uint64_t len = 0;       // string characters just before p, fewer than min
  bool printing = false;  // inside a run that is already printed
  for (;;) {
    const uint8_t* const block = in.cur;
    const uint8_t* const end = in.end;
    // Prints the run of string characters [q - min, stop); the part before
    // the block, if any, is in pending_.
    auto print_run = [&](const uint8_t* q, const uint8_t* stop) {
      print_prefix(in.offset_of(q) - static_cast<int64_t>(min));
      if (min > static_cast<uint64_t>(q - block)) {
        out_.append(pending_.data(), pending_.size());
        out_.append(block, static_cast<size_t>(stop - block));
      } else {
        out_.append(q - min, static_cast<size_t>(stop - (q - min)));
      }
    };
    const uint8_t* p = block;
    if (printing) {
      const uint8_t* q = run_end(p, end);
      out_.append(p, static_cast<size_t>(q - p));
      if (q < end) {
        end_run();
        printing = false;
        p = q + 1;
      } else {
        p = end;
      }
    }
    while (p < end) {
      const uint8_t* t = nullptr;  // where a run reaches the minimum
      if (min <= 64 && end - p >= 64) {
        uint64_t prev = len == 0 ? 0 : ~uint64_t{0} << (64 - len);  // len < min <= 64
        for (; end - p >= 64; p += 64) {
          const uint64_t cur = classify64(p);
          uint64_t hits = cur == 0 ? 0 : runs_reaching(prev, cur, static_cast<unsigned>(min));
          prev = cur;
          while (hits != 0) {
            const int i = std::countr_zero(hits);
            const uint64_t others_after = i == 63 ? 0 : ~cur >> (i + 1);
            if (others_after == 0) {  // the run goes on past these 64 bytes
              t = p + i;
              break;
            }
            const int j = i + 1 + std::countr_zero(others_after);
            print_run(p + i + 1, p + j);
            end_run();
            hits = j == 63 ? 0 : hits & (~uint64_t{0} << (j + 1));
          }
          if (t != nullptr) break;
        }
        if (t == nullptr) len = static_cast<uint64_t>(std::countl_one(prev));
      }
      if (t == nullptr) t = find_min_run(p, end, len);
      if (t == nullptr) break;
      // The run holds min characters up to t and goes on after it.
      const uint8_t* const q = t + 1;
      const uint8_t* const stop = run_end(q, end);
      print_run(q, stop);
      len = 0;
      if (stop < end) {
        end_run();
        p = stop + 1;
      } else {
        printing = true;
        p = end;
      }
    }
    if (printing || len == 0) {
      pending_.clear();
    } else if (len > static_cast<uint64_t>(end - block)) {
      pending_.insert(pending_.end(), block, end);
    } else {
      pending_.assign(end - len, end);
    }
    in.cur = end;
    if (!in.refill()) break;
  }
  if (printing) end_run();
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
