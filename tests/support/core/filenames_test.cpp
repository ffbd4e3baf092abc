/*
 * Checks file name comparison, hashing, base names, pattern matching, path lookup and the
 * character tables with fixed inputs and known answers. Most tests walk a table of cases and print
 * the inputs when a row fails. The pattern matcher is tested twice, first against hand-written
 * rows and then against a slow recursive matcher fed with the same random pattern, name and flags.
 * Tests that change the working directory or the environment run in a child process, so the change
 * ends with that child.
 */
#include "support/filenames.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>

#include "child_process.h"
#include "support/char_tables.h"

namespace {

// Reduces a comparison result to -1, 0 or 1, because the table below fixes the order of two names
// and not the distance: sign(-5) is 0 - 1 = -1.
int sign(int v) { return (v > 0) - (v < 0); }

TEST(FileNames, CompareFoldsCaseAndSeparators) {
  struct Case { const char* a; const char* b; int sign; };
  const Case cases[] = {
      {"A/B.O", "a\\b.o", 0},   {"a/b", "a\\c", -1},  {"a/c", "a\\b", 1},
      {"abc", "abc", 0},        {"ab", "abc", -1},    {"", "", 0},
      {"Lib/X.A", "lib\\x.a", 0}, {"a/", "a0", 1},    // backslash (92) sorts after '0'
  };
  for (const Case& c : cases) {
    EXPECT_EQ(sign(filename_compare(c.a, c.b)), c.sign) << c.a << " vs " << c.b;
    // Equality must be nonzero exactly where the comparison gives 0, so the two functions cannot
    // drift apart on case or separators.
    EXPECT_EQ(filename_equal(c.a, c.b) != 0, c.sign == 0) << c.a << " vs " << c.b;
  }
  // Here the value itself counts: the result is the difference of the first unequal characters, 98
  // - 99 = -1, with '/' and '\\' before them taken as equal.
  EXPECT_EQ(filename_compare("a/b", "a\\c"), 'b' - 'c');
  // Four characters cover "DIR/" and compare equal; a fifth brings in 'o' against 't' and makes
  // the result negative.
  EXPECT_EQ(filename_compare_n("DIR/one", "dir\\two", 4), 0);
  EXPECT_LT(filename_compare_n("DIR/one", "dir\\two", 5), 0);
  // A limit beyond the end is harmless because equal names end together at their terminator, and a
  // limit of 0 compares nothing.
  EXPECT_EQ(filename_compare_n("ab", "ab", 10), 0);
  EXPECT_EQ(filename_compare_n("x", "y", 0), 0);
}

TEST(FileNames, HashAgreesWithComparison) {
  EXPECT_EQ(filename_hash_value("Lib\\X.A"), filename_hash_value("lib/x.a"));
  EXPECT_EQ(filename_hash_value(""), 0u);
  // The upper-case letter is hashed as 'a': 97 - 113 = -16, which wraps to 4294967280 in 32 bits.
  // Names that compare equal must hash equal, so the hash has to fold as the comparison does.
  EXPECT_EQ(filename_hash_value("A"), 4294967280u);
  EXPECT_NE(filename_hash_value("a/b"), filename_hash_value("a/c"));
}

TEST(FileNames, BaseNames) {
  struct Case { const char* path; const char* dos; const char* posix; };
  // A drive prefix needs a letter before the colon, so "c:file.c" loses its prefix under DOS rules
  // while "1:x" stays whole. A trailing separator leaves an empty base name.
  const Case cases[] = {
      {"c:\\dir/sub\\file.c", "file.c", "sub\\file.c"},
      {"c:file.c", "file.c", "c:file.c"},
      {"dir\\file.c", "file.c", "dir\\file.c"},
      {"/usr/lib/", "", ""},
      {"plain", "plain", "plain"},
      {"", "", ""},
      {"1:x", "1:x", "1:x"},
  };
  for (const Case& c : cases) {
    // The general function is expected to follow the DOS rules on this platform too, hence the
    // shared column.
    EXPECT_STREQ(file_base_name(c.path), c.dos) << c.path;
    EXPECT_STREQ(file_base_name_dos(c.path), c.dos) << c.path;
    EXPECT_STREQ(file_base_name_posix(c.path), c.posix) << c.path;
  }
}

TEST(FileNames, PatternMatcher) {
  constexpr int P = FILENAME_MATCH_PATHNAME, N = FILENAME_MATCH_NOESCAPE,
                D = FILENAME_MATCH_PERIOD, L = FILENAME_MATCH_LEADING_DIR,
                C = FILENAME_MATCH_CASEFOLD;
  struct Case { const char* pattern; const char* name; int flags; bool match; };
  // A matching name is reported as 0, which the loop turns into true. The row with many stars has
  // no 'b' in its name, so a matcher that retried each star against each position would take
  // exponential time there. With the leading-directory flag the match may end early only at a '/',
  // so "a" accepts "a/b/c" but not "ab".
  const Case cases[] = {
      {"i[3-7]86-*-elf*", "i686-pc-elf", 0, true},
      {"i[3-7]86-*-elf*", "ia16-elf", 0, false},
      {"i[3-7]86-*-elf*", "i386-unknown-elf32", 0, true},
      {"*.O", "a.o", C, true},
      {"*.O", "a.o", 0, false},
      {"[A-C]x", "bx", C, true},
      {"", "", 0, true},
      {"", "a", 0, false},
      {"*", "", 0, true},
      {"?", "", 0, false},
      {"a?c", "abc", 0, true},
      {"a*b*c*d", "aXbYbZcWd", 0, true},
      {"a*b*c*d", "aXbYbZcW", 0, false},
      {"*a*a*a*a*a*a*a*a*b", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", 0, false},
      {"[!a]x", "bx", 0, true},
      {"[^a]x", "ax", 0, false},
      {"[]]", "]", 0, true},
      {"[!]]", "a", 0, true},
      {"[a-]", "-", 0, true},
      {"[", "[", 0, true},          // unclosed bracket is an ordinary "["
      {"[ab", "[ab", 0, true},
      {"\\*", "*", 0, true},
      {"\\*", "x", 0, false},
      {"\\*", "*", N, false},
      {"\\*", "\\anything", N, true},
      {"[\\]]", "]", 0, true},
      {"a\\", "a\\", 0, true},       // trailing backslash stands for itself
      {"*", "a/b", 0, true},
      {"*", "a/b", P, false},
      {"a?b", "a/b", P, false},
      {"a[/]b", "a/b", P, false},
      {"a/*", "a/b", P, true},
      {"*/b", "a/b", P, true},
      {"*/*x", "a/b/cx", P, false},
      {"*", ".hidden", D, false},
      {".*", ".hidden", D, true},
      {"?hidden", ".hidden", D, false},
      {"[.]hidden", ".hidden", D, false},
      {"*", ".hidden", 0, true},
      {"a/*", "a/.b", P | D, false},
      {"a/.*", "a/.b", P | D, true},
      {"a*", "x/.b", D, false},
      {"x*", "x/.b", D, true},        // only the name's start counts without path-name mode
      {"a", "a/b/c", L, true},
      {"a*", "abc/def", P | L, true},
      {"a*c", "abc/def", P | L, true},
      {"a*", "abc/def", P, false},
      {"a", "ab", L, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(filename_pattern_match(c.pattern, c.name, c.flags) == 0, c.match)
        << "pattern " << c.pattern << " name " << c.name << " flags " << c.flags;
}

// A plain recursive matcher (exponential, fine for short texts) for the
// pattern elements other than brackets, to check the backtracking one.
struct ReferenceMatcher {
  // Beginning of the whole name. It stays fixed through the recursion so that leading_period can
  // tell the first character from later ones.
  const char* start;
  int flags;
  bool has(int bit) const { return (flags & bit) != 0; }
  // The test n == start comes first, which keeps n[-1] from being read in front of the name. With
  // the period and path-name flags both set, the '.' in "a/.b" counts as leading as well.
  bool leading_period(const char* n) const {
    return has(FILENAME_MATCH_PERIOD) && *n == '.' &&
           (n == start || (has(FILENAME_MATCH_PATHNAME) && n[-1] == '/'));
  }
  int fold(char c) const { return has(FILENAME_MATCH_CASEFOLD) ? char_to_lower(c) : c; }
  bool match(const char* p, const char* n) const {
    if (*p == '\0') return *n == '\0' || (has(FILENAME_MATCH_LEADING_DIR) && *n == '/');
    if (*p == '*') {
      // A star may not stand before a leading period even when it would match nothing, so "*.a"
      // fails on ".a" with the period flag.
      if (leading_period(n)) return false;
      while (*p == '*') p++;
      // Tries the rest of the pattern at each position the star could reach, starting with an
      // empty match. The loop ends only by returning, so the code below never sees a star.
      for (const char* m = n;; m++) {
        if (match(p, m)) return true;
        // The check follows the attempt, so the rest may still match at the '/' or at the
        // terminator, but the star never swallows either.
        if (*m == '\0' || (has(FILENAME_MATCH_PATHNAME) && *m == '/')) return false;
      }
    }
    if (*n == '\0') return false;
    if (*p == '?')
      return !(has(FILENAME_MATCH_PATHNAME) && *n == '/') && !leading_period(n) && match(p + 1, n + 1);
    char literal = *p++;
    // A backslash that ends the pattern has nothing to escape and remains the literal, and so does
    // any backslash under the no-escape flag.
    if (literal == '\\' && !has(FILENAME_MATCH_NOESCAPE) && *p) literal = *p++;
    // A literal '.' or '/' needs no flag check: naming the character outright is how a pattern
    // gets past a leading period or a separator.
    return fold(literal) == fold(*n) && match(p, n + 1);
  }
};

TEST(FileNames, PatternMatcherAgreesWithAPlainRecursiveOne) {
  // The fixed seed gives the same cases on each run, so a failure can be repeated.
  std::mt19937 rng(99);
  const char pattern_chars[] = "ab*?/.\\A";
  const char name_chars[] = "ab/.\\*A";
  int matches = 0;
  for (int round = 0; round < 200000; round++) {
    std::string pattern, name;
    // The length is drawn once, from 0 to 7, so empty patterns occur. Subtracting 1 from sizeof
    // keeps the terminator out of the alphabet.
    for (unsigned i = rng() % 8; i > 0; i--) pattern += pattern_chars[rng() % (sizeof pattern_chars - 1)];
    for (unsigned i = rng() % 9; i > 0; i--) name += name_chars[rng() % (sizeof name_chars - 1)];
    // Values 0 to 31 cover each combination of the five lowest flag bits.
    const int flags = static_cast<int>(rng() % 32);
    const bool expected = ReferenceMatcher{name.c_str(), flags}.match(pattern.c_str(), name.c_str());
    ASSERT_EQ(filename_pattern_match(pattern.c_str(), name.c_str(), flags) == 0, expected)
        << "pattern [" << pattern << "] name [" << name << "] flags " << flags;
    matches += expected;
  }
  // Guards against agreement that means little: if nearly all pairs failed to match, a matcher
  // that always refused would almost pass.
  EXPECT_GT(matches, 5000) << "the random cases must exercise matches too";
}

TEST(FileNames, RealPathCopy) {
  // A path that cannot be resolved comes back as an unchanged copy. Either way the caller owns the
  // result and releases it with free.
  char* missing = real_path_copy("no/such/file/here");
  EXPECT_STREQ(missing, "no/such/file/here");
  std::free(missing);
  char* dot = real_path_copy(".");
  EXPECT_EQ(std::string(dot), std::filesystem::current_path().string());
  std::free(dot);
  EXPECT_TRUE(filename_equal_canonical(".", "./"));
  // Holds as long as the tests are not started in the root directory, where both names would mean
  // the same place.
  EXPECT_FALSE(filename_equal_canonical(".", "/"));
}

TEST(FileNames, CurrentDirectoryIsCached) {
  // The child keeps chdir away from the other tests, and its distinct exit codes tell which step
  // failed.
  auto r = test_support::run_in_child([] {
    const char* first = current_directory_name();
    if (!first || std::filesystem::path(first) != std::filesystem::current_path()) std::_Exit(2);
    // Moving away must not change the answer: it comes from the cache.
    if (chdir("/") != 0) std::_Exit(3);
    // Comparing the pointers, not the text, shows that the second call returned the stored string.
    const char* second = current_directory_name();
    std::_Exit(second == first ? 0 : 4);
  });
  EXPECT_EQ(r.status, 0);

  // A PWD that does not name the current directory is not believed.
  auto pwd = test_support::run_in_child([] {
    // An existing directory is the harder case: the name is valid but is not where the process
    // stands. A new child is needed because a name already cached would hide the effect of PWD.
    setenv("PWD", "/proc", 1);
    const char* dir = current_directory_name();
    std::_Exit(dir && std::filesystem::path(dir) == std::filesystem::current_path() ? 0 : 5);
  });
  EXPECT_EQ(pwd.status, 0);
}

TEST(CharTables, ClassesCaseAndHexValues) {
  EXPECT_TRUE(char_is_blank('\t') && char_is_blank(' ') && !char_is_blank('\n'));
  for (int c : {'\t', '\n', '\v', '\f', '\r', ' '}) EXPECT_TRUE(char_is_space(c)) << c;
  EXPECT_FALSE(char_is_space(0));
  EXPECT_TRUE(char_is_vspace('\n') && char_is_vspace('\r') && !char_is_vspace(' '));
  for (int c : {'\0', '\t', '\v', '\f', ' '}) EXPECT_TRUE(char_is_nvspace(c)) << c;
  EXPECT_TRUE(char_is_control(0) && char_is_control(31) && char_is_control(127) && !char_is_control(32));
  EXPECT_TRUE(char_is_print(' ') && char_is_print('~') && !char_is_print(127));
  // Classes overlap: '_' is punctuation here and may also start an identifier in the next check.
  EXPECT_TRUE(char_is_punct('!') && char_is_punct('_') && !char_is_punct(' ') && !char_is_punct('a'));
  EXPECT_TRUE(char_is_idstart('_') && char_is_idstart('Z') && !char_is_idstart('1'));
  EXPECT_TRUE(char_is_idchar('1') && !char_is_idchar('-'));
  EXPECT_TRUE(char_is_xdigit('f') && char_is_xdigit('F') && !char_is_xdigit('g'));
  EXPECT_TRUE(char_is_alnum('q') && char_is_alpha('Q') && !char_is_alpha('5'));
  // Bytes from 128 up belong to no class, keep their value under both case mappings and give 99,
  // the same value that 'g' gives as a non-digit.
  for (int c = 128; c < 256; c++) {
    EXPECT_EQ(char_class_table[c], 0) << c;
    EXPECT_EQ(char_to_lower(c), c);
    EXPECT_EQ(char_to_upper(c), c);
    EXPECT_EQ(hex_value(c), 99);
  }
  EXPECT_FALSE(char_is_space(static_cast<char>(0xa0)));  // a signed char argument still indexes safely
  EXPECT_EQ(char_to_upper('a'), 'A');
  EXPECT_EQ(char_to_lower('Z'), 'z');
  EXPECT_EQ(char_to_upper('['), '[');
  // The loop above has already used hex_value, so lookups work before this call; the checks below
  // show that they also hold after it.
  hex_table_init();
  EXPECT_EQ(hex_value('0'), 0);
  EXPECT_EQ(hex_value('9'), 9);
  EXPECT_EQ(hex_value('a'), 10);
  EXPECT_EQ(hex_value('F'), 15);
  EXPECT_EQ(hex_value('g'), 99);
}

}  // namespace
