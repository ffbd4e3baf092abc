// The scanner on byte buffers and streams: every case runs both ways and
// must print the same, including runs that cross the scanner's input blocks.
#include <gtest/gtest.h>

#include <poll.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tarnel/strings/string_scanner.h"
#include "tests/common/printed.h"

namespace {

using bytes = std::vector<uint8_t>;

bytes of(const std::string& text) { return bytes(text.begin(), text.end()); }
// From a literal, embedded NULs included (the terminator is not).
template <size_t N>
bytes of(const char (&text)[N]) {
  return bytes(text, text + N - 1);
}

// Runs the scanner on data held in memory.
std::string scan_memory(const scan_settings& settings, const bytes& data, int64_t start = 0,
                        const char* name = "in") {
  return test_common::printed([&](FILE* out) {
    string_scanner scanner(settings, out);
    scanner.scan_buffer(data, start, name);
  });
}

// Runs the scanner on the same data read through a stream.
std::string scan_file(const scan_settings& settings, const bytes& data, const char* name = "in") {
  FILE* in = std::tmpfile();
  EXPECT_NE(in, nullptr);
  std::fwrite(data.data(), 1, data.size(), in);
  std::rewind(in);
  std::string result = test_common::printed([&](FILE* out) {
    string_scanner scanner(settings, out);
    scanner.scan_stream(in, name);
  });
  std::fclose(in);
  return result;
}

scan_settings with(char encoding, int min = 4) {
  scan_settings s;
  s.encoding = encoding;
  s.min_length = min;
  return s;
}

struct scan_case {
  const char* what;
  scan_settings settings;
  bytes input;
  std::string expected;
};

TEST(StringScanner, CasesReadFromMemoryAndFromStreams) {
  scan_settings whitespace = with('s');
  whitespace.include_all_whitespace = true;
  scan_settings separated = with('s', 2);
  separated.separator = "|";
  scan_settings empty_separator = with('s', 2);
  empty_separator.separator = "";
  scan_settings hex = with('s');
  hex.radix = 16;
  scan_settings octal_named = with('s', 3);
  octal_named.radix = 8;
  octal_named.print_file_name = true;
  scan_settings decimal = with('s', 1);
  decimal.radix = 10;

  const std::vector<scan_case> cases = {
      {"shorter runs are dropped", with('s'), of("ab\0abcd\0"), "abcd\n"},
      {"run at the end still ends with a newline", with('s'), of("xx\x01hello"), "hello\n"},
      {"tab counts, newline does not", with('s'), of("a\tbc\nde"), "a\tbc\n"},
      {"with -w every white space counts", whitespace, of("ab\ncd\r\v\f \x01zz"), "ab\ncd\r\v\f \n"},
      {"7-bit rejects bytes above 127", with('s'), of("ab\xe9""cd"), ""},
      {"8-bit takes bytes above 127", with('S'), of("ab\xe9""cd\x7f"), "ab\xe9""cd\n"},
      {"DEL is never a string character", with('S', 1), of("a\x7f""b"), "a\nb\n"},
      {"minimum 1 prints single characters", with('s', 1), of("a\0b\0\0c"), "a\nb\nc\n"},
      {"separator replaces the newline", separated, of("ab\0cd\0e"), "ab|cd|"},
      {"empty separator", empty_separator, of("ab\0cd"), "abcd"},
      {"hex offset right-aligned in 7 columns", hex, of(std::string(16, '\0') + "text"),
       "     10 text\n"},
      {"file name then octal offset", octal_named, of(std::string(9, '\x01') + "abc"),
       "in:      11 abc\n"},
      {"decimal offsets", decimal, of("a\0\0bc"), "      0 a\n      3 bc\n"},
      {"16-bit little-endian", with('l'), {0x41, 0, 0x42, 0, 0x43, 0, 0x44, 0}, "ABCD\n"},
      {"16-bit big-endian on the same bytes", with('b'), {0x41, 0, 0x42, 0, 0x43, 0, 0x44, 0}, ""},
      {"16-bit big-endian", with('b'), {0, 0x41, 0, 0x42, 0, 0x43, 0, 0x44}, "ABCD\n"},
      {"rejected 16-bit character resumes at its second byte", with('l'),
       {0x00, 0x41, 0x00, 0x42, 0x00, 0x43, 0x00, 0x44, 0x00}, "ABCD\n"},
      {"16-bit values above 255 are not characters", with('l', 1), {0x41, 0x01, 0x42, 0x00}, "B\n"},
      {"wide characters 128 to 255 are not string characters", with('l', 1),
       {0xe9, 0x00, 0x61, 0x00}, "a\n"},
      {"32-bit little-endian", with('L', 2),
       {0x68, 0, 0, 0, 0x69, 0, 0, 0, 0x21, 0, 0, 0}, "hi!\n"},
      {"32-bit big-endian", with('B', 2), {0, 0, 0, 0x68, 0, 0, 0, 0x69}, "hi\n"},
      {"rejected 32-bit character resumes one byte on", with('L', 2),
       {0xff, 0x68, 0, 0, 0, 0x69, 0, 0, 0}, "hi\n"},
      {"partial character at the end is dropped", with('l', 2), {0x61, 0, 0x62, 0, 0x63}, "ab\n"},
      {"wide run continues past the minimum", with('l', 2),
       {0x61, 0, 0x62, 0, 0x63, 0, 0x64, 0, 0x0a, 0, 0x65, 0}, "abcd\n"},
  };
  for (const scan_case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(scan_memory(c.settings, c.input), c.expected);
    EXPECT_EQ(scan_file(c.settings, c.input), c.expected);
  }
}

TEST(StringScanner, WideOffsetsCountEveryByteAndFollowTheGiveBack) {
  scan_settings s = with('l', 2);
  s.radix = 16;
  // 00 41: rejected (0x4100), given back; the run starts at byte 1.
  const bytes input = {0x00, 0x41, 0x00, 0x42, 0x00, 0x01, 0x01, 0x43, 0x00, 0x44, 0x00};
  EXPECT_EQ(scan_memory(s, input), "      1 AB\n      7 CD\n");
  EXPECT_EQ(scan_file(s, input), "      1 AB\n      7 CD\n");
}

TEST(StringScanner, BufferOffsetsStartAtTheGivenFilePosition) {
  scan_settings s = with('s');
  s.radix = 16;
  s.print_file_name = true;
  EXPECT_EQ(scan_memory(s, of("\x01word"), 0x200, "obj.o"), "obj.o:     201 word\n");
  // Offsets wider than seven columns are not cut.
  s.print_file_name = false;
  EXPECT_EQ(scan_memory(s, of("word"), 0x123456789), "123456789 word\n");
  s.radix = 10;
  EXPECT_EQ(scan_memory(s, of("word"), 12345678), "12345678 word\n");
  s.radix = 8;
  EXPECT_EQ(scan_memory(s, of("word"), 077777777), "77777777 word\n");
}

// The stream is read in blocks of 1 MiB; runs and characters that straddle a
// block's end must come out as if the input were one piece.
TEST(StringScanner, RunsAndCharactersAcrossInputBlocks) {
  const size_t block = size_t{1} << 20;
  struct straddle {
    const char* what;
    scan_settings settings;
    size_t before;  // bytes of the run before the block's end
    bytes run;
    std::string expected;
  };
  const std::vector<straddle> cases = {
      {"short head, long tail", with('s'), 2, of("abcdef"), "abcdef\n"},
      {"head reaches the minimum", with('s'), 5, of("abcdef"), "abcdef\n"},
      {"too short even joined", with('s', 7), 3, of("abcdef"), ""},
      {"16-bit character split in two", with('l'), 3, {0x61, 0, 0x62, 0, 0x63, 0, 0x64, 0}, "abcd\n"},
      {"32-bit character split", with('B', 2), 6, {0, 0, 0, 0x61, 0, 0, 0, 0x62, 0, 0, 0, 0x63},
       "abc\n"},
  };
  for (const straddle& c : cases) {
    SCOPED_TRACE(c.what);
    bytes input(block - c.before, 0x01);
    input.insert(input.end(), c.run.begin(), c.run.end());
    input.push_back(0x01);
    input.push_back(0x01);
    input.push_back(0x01);
    input.push_back(0x01);
    EXPECT_EQ(scan_file(c.settings, input), c.expected);
    EXPECT_EQ(scan_memory(c.settings, input), c.expected);
  }
  // A give-back across the block's end: 01 | 61 00 62 00 ... with -e l.
  bytes input(block - 1, 0x00);
  input.push_back(0x01);
  for (char ch : std::string("wxyz")) {
    input.push_back(static_cast<uint8_t>(ch));
    input.push_back(0);
  }
  scan_settings s = with('l');
  s.radix = 16;
  // Pairs from 0 are 00 00 (rejected, each giving back one byte) until the
  // pair 00 01 at block - 2, then 01 77 (0x7701) at block - 1, given back,
  // so the run starts at the block's first byte.
  EXPECT_EQ(scan_file(s, input), " 100000 wxyz\n");
  EXPECT_EQ(scan_memory(s, input), " 100000 wxyz\n");
}

TEST(StringScanner, LongRunsAndHugeMinimum) {
  // A run longer than the output buffer goes out whole.
  bytes input(300000, 'q');
  input.push_back(0);
  EXPECT_EQ(scan_file(with('s'), input), std::string(300000, 'q') + "\n");
  // The largest minimum takes no memory up front and prints nothing short.
  EXPECT_EQ(scan_file(with('s', INT_MAX), of("plenty of text but not two gigabytes")), "");
  EXPECT_EQ(scan_memory(with('l', INT_MAX), {0x61, 0, 0x62, 0}), "");
}

// The scanning rules written out plainly, one character at a time, with
// the rejected character's trailing bytes given back: the scanner's block
// reading, bit masks and leaps must print exactly what this prints.
std::string reference_scan(const scan_settings& s, const bytes& data) {
  const size_t size = static_cast<size_t>(encoding_char_size(s.encoding));
  size_t pos = 0;
  auto next = [&](uint32_t& c) {
    if (data.size() - pos < size) {
      pos = data.size();
      return false;
    }
    c = 0;
    for (size_t i = 0; i < size; ++i) c = c << 8 | data[pos + i];
    if (s.encoding == 'l') c = (c >> 8 | c << 8) & 0xffff;
    if (s.encoding == 'L') c = __builtin_bswap32(c);
    pos += size;
    return true;
  };
  auto is_string = [&](uint32_t c) {
    if (c > 255) return false;
    if (c == '\t' || (c >= 0x20 && c <= 0x7e)) return true;
    if (s.encoding == 'S' && c > 127) return true;
    return s.include_all_whitespace && (c == ' ' || (c >= '\t' && c <= '\r'));
  };
  std::string out;
  for (;;) {
  restart:
    const size_t start = pos;
    std::string run;
    uint32_t c = 0;
    while (run.size() < static_cast<size_t>(s.min_length)) {
      if (!next(c)) return out;
      if (!is_string(c)) {
        pos -= size - 1;
        goto restart;
      }
      run.push_back(static_cast<char>(c));
    }
    if (s.print_file_name) out += "in: ";
    if (s.radix != 0) {
      char text[32];
      std::snprintf(text, sizeof text, s.radix == 8 ? "%7zo " : s.radix == 10 ? "%7zu " : "%7zx ", start);
      out += text;
    }
    out += run;
    while (next(c)) {
      if (!is_string(c)) {
        pos -= size - 1;
        break;
      }
      out.push_back(static_cast<char>(c));
    }
    out += s.separator != nullptr ? s.separator : "\n";
  }
}

// Text in every encoding at odd alignments, between stretches of bytes of
// all kinds, so that runs of every length and broken characters occur.
bytes mixed_input(uint32_t seed, size_t size) {
  std::mt19937 rng(seed);
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<uint32_t>(n)); };
  const std::string alphabet = "abcXYZ019 \t\n\r\v\f~!\x7f\x80\xe9\xff";
  bytes out;
  while (out.size() < size) {
    const int kind = pick(6);
    const int length = pick(kind == 0 ? 40 : 90);
    for (int i = 0; i < length; ++i) {
      const uint8_t ch = static_cast<uint8_t>(pick(4) == 0 ? alphabet[pick(static_cast<int>(alphabet.size()))]
                                                          : 'a' + pick(26));
      switch (kind) {
        case 0: out.push_back(static_cast<uint8_t>(rng())); break;
        case 1: out.push_back(ch); break;
        case 2: out.insert(out.end(), {ch, 0}); break;
        case 3: out.insert(out.end(), {0, ch}); break;
        case 4: out.insert(out.end(), {ch, 0, 0, 0}); break;
        default: out.insert(out.end(), {0, 0, 0, ch}); break;
      }
    }
    if (pick(3) == 0) out.push_back(static_cast<uint8_t>(pick(3)));
  }
  return out;
}

TEST(StringScanner, AgreesWithThePlainRulesOnMixedInput) {
  const std::vector<int> mins = {1, 2, 3, 4, 7, 63, 64, 65, 200};
  for (uint32_t seed = 1; seed <= 3; ++seed) {
    const bytes input = mixed_input(seed, 20000);
    for (char e : std::string("sSblBL")) {
      for (int min : mins) {
        for (int variant = 0; variant < 4; ++variant) {
          scan_settings s = with(e, min);
          if (variant == 1) {
            s.include_all_whitespace = true;
            s.radix = 16;
            s.print_file_name = true;
            s.separator = "<>";
          }
          if (variant == 2) s.radix = 8;
          if (variant == 3) s.radix = 10;
          SCOPED_TRACE(testing::Message() << "seed " << seed << " encoding " << e << " min " << min
                                          << " variant " << variant);
          const std::string expected = reference_scan(s, input);
          ASSERT_EQ(scan_memory(s, input), expected);
          ASSERT_EQ(scan_file(s, input), expected);
        }
      }
    }
  }
}

// Past the first input block, on a file whose text ends right at and
// around the block boundary in each encoding.
TEST(StringScanner, AgreesWithThePlainRulesAcrossBlocks) {
  const bytes input = mixed_input(99, (size_t{1} << 20) + 70000);
  for (char e : std::string("sSblBL")) {
    for (int min : {1, 4, 64, 100}) {
      scan_settings s = with(e, min);
      s.radix = 16;
      SCOPED_TRACE(testing::Message() << "encoding " << e << " min " << min);
      const std::string expected = reference_scan(s, input);
      ASSERT_EQ(scan_file(s, input), expected);
      ASSERT_EQ(scan_memory(s, input), expected);
    }
  }
}

// From a pipe, what has come is scanned and printed while the writer is
// still there, instead of waiting for a whole block.
TEST(StringScanner, PrintsWhatAPipeHasGivenBeforeWaitingForMore) {
  int in[2], out[2];
  ASSERT_EQ(pipe(in), 0);
  ASSERT_EQ(pipe(out), 0);
  FILE* in_stream = fdopen(in[0], "rb");
  FILE* out_stream = fdopen(out[1], "wb");
  std::thread scan([&] {
    string_scanner scanner(with('s'), out_stream);
    scanner.scan_stream(in_stream, "pipe");
  });
  ASSERT_EQ(write(in[1], "hello world\0\1", 13), 13);
  pollfd ready = {out[0], POLLIN, 0};
  const int waited = poll(&ready, 1, 20000);  // the writer is still open
  char text[64] = {};
  const ssize_t got = waited == 1 ? read(out[0], text, sizeof text) : -1;
  close(in[1]);
  scan.join();
  std::fclose(in_stream);
  std::fclose(out_stream);
  close(out[0]);
  ASSERT_EQ(waited, 1);
  EXPECT_EQ(std::string(text, static_cast<size_t>(got)), "hello world\n");
}

TEST(StringScanner, Encodings) {
  for (char e : std::string("sSblBL")) EXPECT_TRUE(is_valid_encoding(e)) << e;
  for (char e : std::string("xXa0\0", 5)) EXPECT_FALSE(is_valid_encoding(e)) << e;
  EXPECT_EQ(encoding_char_size('s'), 1);
  EXPECT_EQ(encoding_char_size('S'), 1);
  EXPECT_EQ(encoding_char_size('b'), 2);
  EXPECT_EQ(encoding_char_size('l'), 2);
  EXPECT_EQ(encoding_char_size('B'), 4);
  EXPECT_EQ(encoding_char_size('L'), 4);
}

}  // namespace
