// The filter's word and stream handling, driven through memory streams.
#include "tarnel/unmangle/unmangle_filter.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "tests/common/printed.h"

namespace {

using test_common::printed;

std::string filtered(const std::string& input, const unmangle_settings& settings) {
  return printed([&](FILE* out) {
    FILE* in = fmemopen(const_cast<char*>(input.data()), input.size(), "r");
    unmangle_stream(in, out, settings);
    std::fclose(in);
  });
}

// The D and Ada styles keep these tests to demanglers of this unit's own
// choosing; the style is put back afterwards.
class UnmangleFilter : public ::testing::Test {
 protected:
  void TearDown() override { set_demangling_style(DEMANGLE_STYLE_AUTO); }
};

TEST_F(UnmangleFilter, SymbolCharacters) {
  for (int c : {'a', 'Z', '0', '9', '_', '$', '.'}) EXPECT_TRUE(is_symbol_char(c)) << c;
  const int others[] = {' ', '\n', '\t', '(', ':', '-', '@', '<', 0, 0x80, 0xe9, 0xff};
  for (int c : others) EXPECT_FALSE(is_symbol_char(c)) << c;
}

TEST_F(UnmangleFilter, WordPrefixesAndStripping) {
  set_demangling_style(DEMANGLE_STYLE_DLANG);
  struct {
    const char* word;
    bool strip;
    const char* expected;
  } cases[] = {
      {"_D3foo3barFZv", false, "foo.bar()"},
      {"._D3foo3barFZv", false, ".foo.bar()"},
      {"$_D3foo3barFZv", false, "foo.bar()"},  // the "$" is not written back
      {"__D3foo3barFZv", true, "foo.bar()"},
      {"__D3foo3barFZv", false, "__D3foo3barFZv"},  // echoed whole
      {"._D3foo3barFZv", true, "._D3foo3barFZv"},   // "." then "_" stripped: no D name left
      {".__D3foo3barFZv", true, ".foo.bar()"},
      {"..._D3foo3barFZv", false, "..._D3foo3barFZv"},
      {"plain", false, "plain"},
      {"", false, ""},
  };
  for (const auto& c : cases) {
    unmangle_settings settings;
    settings.strip_underscore = c.strip;
    EXPECT_EQ(printed([&](FILE* out) { unmangle_word(c.word, settings, out); }), c.expected)
        << c.word << (c.strip ? " (stripping)" : "");
  }
}

TEST_F(UnmangleFilter, FlagsReachTheDemangler) {
  set_demangling_style(DEMANGLE_STYLE_DLANG);
  unmangle_settings settings;
  EXPECT_EQ(settings.flags, 0xB);
  EXPECT_EQ(printed([&](FILE* out) { unmangle_word("_D3foo3barFZv", settings, out); }),
            "foo.bar()");
  set_demangling_style(-1);
  EXPECT_EQ(printed([&](FILE* out) { unmangle_word("._D3foo3barFZv", settings, out); }),
            "._D3foo3barFZv");
}

TEST_F(UnmangleFilter, StreamReplacesWordsAndCopiesTheRest) {
  set_demangling_style(DEMANGLE_STYLE_DLANG);
  unmangle_settings settings;
  struct {
    std::string input;
    std::string expected;
  } cases[] = {
      {"call _D3foo3barFZv now\n", "call foo.bar() now\n"},
      {"(_D3foo3barFZv,_Dmain)\n\n", "(foo.bar(),D main)\n\n"},
      {"_D3foo3barFZv", "foo.bar()"},  // no newline at the end
      {"x\tfoo.bar:_D3foo3bari", "x\tfoo.bar:foo.bar"},
      {"._D3foo3barFZv $_Dmain", ".foo.bar() D main"},
      {std::string("a\0_Dmain\xff_Dmain", 15), std::string("a\0D main\xff"
                                                           "D main",
                                                           15)},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(filtered(c.input, settings), c.expected) << c.input;
}

TEST_F(UnmangleFilter, LongWordsAreCutAtTheBufferSize) {
  // Ada gives names it rejects back in angle brackets, which shows where
  // each word began and ended.
  set_demangling_style(DEMANGLE_STYLE_ADAN);
  unmangle_settings settings;
  const size_t max = UNMANGLE_WORD_MAX;
  EXPECT_EQ(max, 32766u);

  std::string input(40000, 'A');
  std::string expected =
      "<" + std::string(max, 'A') + ">" + "A" + "<" + std::string(40000 - max - 1, 'A') + ">";
  EXPECT_EQ(filtered(input, settings), expected);

  // Exactly a full buffer, then the end of the word.
  EXPECT_EQ(filtered(std::string(max, 'A') + "\n", settings), "<" + std::string(max, 'A') + ">\n");
  // One more: the extra character comes out alone.
  EXPECT_EQ(filtered(std::string(max + 1, 'A') + " x", settings),
            "<" + std::string(max, 'A') + ">A x");
}

}  // namespace
