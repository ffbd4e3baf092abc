// The Berkeley and System V layouts printed from rows made here.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "tarnel/size/size_layout.h"

namespace {

// Collects what a printing call writes.
class Capture {
 public:
  // The stream gets the addresses of buffer_ and length_ and rewrites both on each flush or close,
  // so neither may be read straight after a write.
  Capture() { stream_ = open_memstream(&buffer_, &length_); }
  // The stream must be closed before the buffer is freed, since closing flushes into it. A failed
  // open leaves stream_ null, which fclose must not get.
  ~Capture() {
    if (stream_) std::fclose(stream_);
    std::free(buffer_);
  }
  FILE* stream() { return stream_; }
  // Flushing brings buffer_ and length_ up to date. The result is a copy because a later write may
  // move the buffer, so a test can call this and then go on printing.
  std::string text() {
    std::fflush(stream_);
    return std::string(buffer_, length_);
  }

 private:
  char* buffer_ = nullptr;
  size_t length_ = 0;
  FILE* stream_ = nullptr;
};

// .text 0x100 code, .data 0x20 data, .bss 0x10 without contents, and a
// debugging section that takes no memory.
std::vector<size_section_row> small_object() {
  // Each row holds name, size, address, Berkeley column and a flag that is false for a row to be
  // left out. The three counted columns add up to 256 + 32 + 16 = 304; the System V total also
  // takes in .comment's 43 bytes, giving 347.
  return {
      {".text", 0x100, 0, berkeley_column::text, true},
      {".data", 0x20, 0x100, berkeley_column::data, true},
      {".bss", 0x10, 0x120, berkeley_column::bss, true},
      {".comment", 0x2b, 0, berkeley_column::none, true},
  };
}

TEST(SizeNumber, RadixPrefixes) {
  struct Case { uint32_t value; int radix; const char* text; };
  // Zero keeps its radix prefix, so it prints as "00" in octal and "0x0" in hexadecimal. The
  // 0xffffffff cases hold the longest text a 32-bit value needs in each radix.
  const Case cases[] = {
      {0, 10, "0"},          {304, 10, "304"},         {0, 8, "00"},
      {0x100, 8, "0400"},    {0, 16, "0x0"},           {0x100, 16, "0x100"},
      {0xffffffff, 10, "4294967295"}, {0xffffffff, 16, "0xffffffff"},
      {0xffffffff, 8, "037777777777"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(format_size_number(c.value, c.radix), c.text) << c.value << " radix " << c.radix;
}

TEST(SizeBerkeley, ColumnsInEachRadix) {
  struct Case { int radix; const char* expected; };
  // The sum 304 is 0x130 and octal 460. Radix 8 turns the first sum column into "oct", and neither
  // sum column carries a prefix, unlike the sizes.
  const Case cases[] = {
      {10, "   text\t   data\t    bss\t    dec\t    hex\tfilename\n"
           "    256\t     32\t     16\t    304\t    130\tx.o"},
      // Hexadecimal sizes; the first sum column stays decimal.
      {16, "   text\t   data\t    bss\t    dec\t    hex\tfilename\n"
           "  0x100\t   0x20\t   0x10\t    304\t    130\tx.o"},
      {8, "   text\t   data\t    bss\t    oct\t    hex\tfilename\n"
          "   0400\t    040\t    020\t    460\t    130\tx.o"},
  };
  for (const Case& c : cases) {
    size_settings settings;
    settings.radix = c.radix;
    size_lister lister(settings);
    Capture out;
    auto rows = small_object();
    lister.print(out.stream(), rows, 0, "x.o", nullptr);
    EXPECT_EQ(out.text(), c.expected) << "radix " << c.radix;
  }
}

TEST(SizeBerkeley, OneHeaderCommonInBssMemberNameAndTotals) {
  size_settings settings;
  settings.show_totals = true;
  size_lister lister(settings);
  Capture out;
  auto rows = small_object();
  // Only the first print on a lister writes the header, so both objects must go through the same
  // one. A Berkeley row ends without a newline, which the caller adds.
  lister.print(out.stream(), rows, 0, "a.o", nullptr);
  std::fputc('\n', out.stream());
  // The 8 common bytes raise bss from 16 to 24 and the sum from 304 to 312, or 0x138.
  lister.print(out.stream(), rows, 8, "b.o", "lib.a");  // common size counts as bss
  std::fputc('\n', out.stream());
  lister.print_totals(out.stream());
  EXPECT_EQ(out.text(),
            "   text\t   data\t    bss\t    dec\t    hex\tfilename\n"
            "    256\t     32\t     16\t    304\t    130\ta.o\n"
            "    256\t     32\t     24\t    312\t    138\tb.o (ex lib.a)\n"
            "    512\t     64\t     40\t    616\t    268\t(TOTALS)\n");
}

TEST(SizeBerkeley, TotalsStayZeroWithoutTheOption) {
  size_lister lister(size_settings{});
  Capture out;
  auto rows = small_object();
  lister.print(out.stream(), rows, 0, "a.o", nullptr);
  // The totals line is printed even without the option, but nothing was added to it. It follows
  // "a.o" directly, as no newline was written between, hence the search for a substring.
  lister.print_totals(out.stream());
  EXPECT_NE(out.text().find("      0\t      0\t      0\t      0\t      0\t(TOTALS)\n"),
            std::string::npos);
}

TEST(SizeBerkeley, SumsWrapAt32Bits) {
  size_lister lister(size_settings{});
  Capture out;
  std::vector<size_section_row> rows = {
      {"a", 0xffffffff, 0, berkeley_column::text, true},
      {"b", 2, 0, berkeley_column::data, true},
  };
  // 0xffffffff + 2 is 0x100000001, which keeps only its low 32 bits and prints as 1 in both sum
  // columns, while the text column still shows the full 4294967295.
  lister.print(out.stream(), rows, 0, "big", nullptr);
  EXPECT_NE(out.text().find("4294967295\t      2\t      0\t      1\t      1\tbig"),
            std::string::npos)
      << out.text();
}

TEST(SizeSysv, TableWidthsAndRows) {
  struct Case { int radix; bool common; const char* expected; };
  // The longest number sets a column's width: the hexadecimal total "0x15b" needs five characters,
  // so that table is wider than the decimal one. In octal the 8 common bytes lift the total from
  // 0533 to 0543.
  const Case cases[] = {
      // Size and address columns are at least 4 wide; the section column
      // is as wide as the longest name.
      {10, false,
       "x.o  :\n"
       "section    size   addr\n"
       ".text       256      0\n"
       ".data        32    256\n"
       ".bss         16    288\n"
       ".comment     43      0\n"
       "Total       347\n\n"},
      {16, false,
       "x.o  :\n"
       "section     size    addr\n"
       ".text      0x100     0x0\n"
       ".data       0x20   0x100\n"
       ".bss        0x10   0x120\n"
       ".comment    0x2b     0x0\n"
       "Total      0x15b\n\n"},
      {8, true,
       "x.o  :\n"
       "section    size   addr\n"
       ".text      0400     00\n"
       ".data       040   0400\n"
       ".bss        020   0440\n"
       ".comment    053     00\n"
       "*COM*       010     00\n"
       "Total      0543\n\n"},
  };
  for (const Case& c : cases) {
    size_settings settings;
    settings.berkeley = false;
    settings.radix = c.radix;
    settings.show_common = c.common;
    size_lister lister(settings);
    Capture out;
    auto rows = small_object();
    lister.print(out.stream(), rows, c.common ? 8 : 0, "x.o", nullptr);
    EXPECT_EQ(out.text(), c.expected) << "radix " << c.radix;
  }
}

TEST(SizeSysv, ShortNamesWidenOnlyForCommonAndSkipHiddenRows) {
  // The hidden row has a longer name, a larger size and a longer address than .t, so counting it
  // anywhere would widen a column or change the total of 1.
  std::vector<size_section_row> rows = {
      {".t", 1, 0, berkeley_column::text, true},
      {"*COM*-like hidden", 99, 0x99999, berkeley_column::none, false},
  };
  // Without the common row the section column is two wide, for ".t", and the heading "section"
  // overhangs it. With it, "*COM*" makes the column five wide, and the row appears even though the
  // common size is 0.
  for (bool common : {false, true}) {
    size_settings settings;
    settings.berkeley = false;
    settings.show_common = common;
    size_lister lister(settings);
    Capture out;
    lister.print(out.stream(), rows, 0, "m.o", "lib.a");
    EXPECT_EQ(out.text(), common ? "m.o   (ex lib.a):\n"
                                   "section   size   addr\n"
                                   ".t         1      0\n"
                                   "*COM*      0      0\n"
                                   "Total      1\n\n"
                                 : "m.o   (ex lib.a):\n"
                                   "section   size   addr\n"
                                   ".t      1      0\n"
                                   "Total      1\n\n");
  }
}

}  // namespace
