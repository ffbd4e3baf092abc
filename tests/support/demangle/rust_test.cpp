// The Rust legacy test and rewriting, and real Rust names through the
// common entry.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "support/demangle.h"
#include "table_cases.h"

namespace {

TEST(DemangleRust, LegacySymbolTest) {
  struct {
    const char* text;
    int expected;
  } cases[] = {
      {"a::h0123456789abcdee", 1},
      {"::h0123456789abcdee", 0},   // exactly 19 characters
      {"a::h0000000000000000", 0},  // one distinct digit
      {"a::h0123012301230123", 0},  // four distinct digits
      {"a::h0123401234012340", 1},  // five
      {"a::h0123456789abcdef", 0},  // sixteen
      {"a::h0123456789ABCDEE", 0},  // upper case
      {"a::h0123456789abcdeg", 0},
      {"a::g0123456789abcdee", 0},
      {"a:.h0123456789abcdee", 0},
      {"a::h0123456789abcde", 0},  // a digit short
      {"a..b.c::h0123456789abcdee", 1},
      {"a...b::h0123456789abcdee", 0},
      {"$C$$SP$$BP$$RF$$LT$$GT$$LP$$RP$::h0123456789abcdee", 1},
      {"$u20$$u22$$u27$$u2b$$u3b$$u5b$$u5d$$u7b$$u7d$$u7e$::h0123456789abcdee", 1},
      {"a$u3d$b::h0123456789abcdee", 0},  // not an escape Rust names use
      {"a$LT::h0123456789abcdee", 0},
      {"a$::h0123456789abcdee", 0},
      {"a b::h0123456789abcdee", 0},
      {"a<b>::h0123456789abcdee", 0},
      {"Az09_:::h0123456789abcdee", 1},
  };
  for (const auto& c : cases) EXPECT_EQ(rust_is_legacy_symbol(c.text), c.expected) << c.text;
  EXPECT_EQ(rust_is_legacy_symbol(nullptr), 0);
}

TEST(DemangleRust, RewriteInPlace) {
  struct {
    const char* text;
    const char* expected;
  } cases[] = {
      {"a::b::h0123456789abcdee", "a::b"},
      {"_$LT$a$GT$::h0123456789abcdee", "<a>"},
      {"x::_$LT$a$GT$::h0123456789abcdee", "x::<a>"},
      {"x_$LT$a::h0123456789abcdee", "x_<a"},  // "_" kept inside a part
      {"x::_a::h0123456789abcdee", "x::_a"},   // kept when no escape follows
      {"a..b.c::h0123456789abcdee", "a::b-c"},
      {"$C$$SP$$BP$$RF$$LT$$GT$$LP$$RP$::h0123456789abcdee", ",@*&<>()"},
      {"$u20$$u22$$u27$$u2b$$u3b$$u5b$$u5d$$u7b$$u7d$$u7e$::h0123456789abcdee", " \"'+;[]{}~"},
      {"fn$LP$i32$RP$$u20$.$GT$$u20$i32::h0123456789abcdee", "fn(i32) -> i32"},
      // Texts that would fail the test end at the first unknown piece.
      {"ab$XX$cd::h0123456789abcdee", "ab?"},
      {"ab cd::h0123456789abcdee", "ab?"},
      {"short", "short"},
  };
  for (const auto& c : cases) {
    std::string buffer = c.text;
    rust_rewrite_in_place(buffer.data());
    EXPECT_STREQ(buffer.c_str(), c.expected) << c.text;
  }
  rust_rewrite_in_place(nullptr);
}

TEST(DemangleRust, MatchEscapeMovesBothCursors) {
  char out_buffer[8] = {};
  const char* in = "$LT$x";
  char* out = out_buffer;
  EXPECT_EQ(rust_match_escape(&in, &out, "$GT$", '>'), 0);
  EXPECT_EQ(out, out_buffer);
  EXPECT_STREQ(in, "$LT$x");
  EXPECT_EQ(rust_match_escape(&in, &out, "$LT$", '<'), 1);
  EXPECT_EQ(out, out_buffer + 1);
  EXPECT_EQ(out_buffer[0], '<');
  EXPECT_STREQ(in, "x");
}

// Random texts: the test and the rewriting stay inside the text, and the
// rewriting never lengthens it.
TEST(DemangleRust, RandomTextsAreSafe) {
  const std::string letters = "$$$..::_CSPBRFLTGuh0123456789abcdef7e2 ";
  name_mutator mutator(99);
  for (int round = 0; round < 40000; ++round) {
    std::string text;
    for (size_t length = mutator.next() % 30; length > 0; --length)
      text += letters[mutator.next() % letters.size()];
    if (mutator.next() % 2) text += "::h0123456789abcdee";
    rust_is_legacy_symbol(text.c_str());
    std::string buffer = text;
    rust_rewrite_in_place(buffer.data());
    EXPECT_LE(std::strlen(buffer.c_str()), text.size()) << text;
  }
}

TEST(DemangleRust, RealNamesThroughTheCommonEntry) {
  for (const table_case& c : read_table_cases("rust.tsv")) {
    SCOPED_TRACE("rust.tsv:" + std::to_string(c.line) + " " + c.mangled);
    EXPECT_EQ(take_text(demangle_symbol(c.mangled.c_str(), DEMANGLE_STYLE_AUTO | DEMANGLE_PARAMS)),
              c.expected);
  }
}

}  // namespace
