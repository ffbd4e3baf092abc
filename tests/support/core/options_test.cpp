/*
 * Runs a command line parser over small argument vectors and compares its whole behaviour with
 * recorded text. For each case run_case builds the vector, sets the environment, restarts the
 * parser and turns every returned option into a token; the test then checks the transcript, the
 * reordered vector and the standard error output. The parser keeps its position and results in the
 * globals of namespace support, which the using declarations select over the C library's globals
 * of the same names. Since all the tests share that state, each one must set optind to 0 before
 * its first call.
 */
#include "support/options.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

using support::optarg;
using support::opterr;
using support::optind;
using support::optopt;

// Target of the --flag entry. run_case clears it, so a 7 found afterwards comes from the latest
// parse.
int flag_target = 0;

// The order matters because transcripts contain the entry's index, as in "n=x#2" for font. The
// names overlap on purpose: "--fo" fits three entries, "--foob" just one, and "--foo" is a full
// name that wins over foobar. The entry with a null name ends the table.
const long_option long_table[] = {
    {"foo", OPTION_NO_ARGUMENT, nullptr, 'f'},
    {"foobar", OPTION_NO_ARGUMENT, nullptr, 'F'},
    {"font", OPTION_REQUIRED_ARGUMENT, nullptr, 'n'},
    {"opt", OPTION_OPTIONAL_ARGUMENT, nullptr, 'o'},
    {"flag", OPTION_NO_ARGUMENT, &flag_target, 7},
    {nullptr, 0, nullptr, 0},
};

// With a single entry even "--f" is a unique prefix; in the larger table it would also fit font
// and flag.
const long_option only_foo[] = {
    {"foo", OPTION_NO_ARGUMENT, nullptr, 'f'},
    {nullptr, 0, nullptr, 0},
};

// Selects which of the three parser entry points run_case calls.
enum class Mode { short_only, with_long, long_only };

struct Case {
  // Also becomes part of the generated test name, so it must be unique and use only letters,
  // digits and underscores.
  const char* name;
  const char* optstring;
  Mode mode;
  std::vector<std::string> args;  // behind argument 0 ("prog")
  bool posix;
  // One token per call until -1: the result (a character or a number),
  // "=optarg" when set, "/optopt" after '?' or ':', "#index" for a long
  // match; then "end@optind".
  std::string transcript;
  // Shows the reordering: with permutation, "x -a" ends as "-a x", while a parser that stops at
  // the first operand leaves the vector as it was.
  std::string final_argv;  // the vector afterwards, blank-separated
  std::string messages;    // standard error
  // Rows that leave this out use the larger table.
  const long_option* table = long_table;
};

// Test listings name a case by its name, not by the bytes of its record.
void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

std::string token(int r, int index) {
  // Results that are not visible characters are written as numbers. An operand returned in order
  // has result 1, giving "1=x", and an option that stored its value through a pointer gives "0".
  std::string t = (r > ' ' && r < 127) ? std::string(1, static_cast<char>(r)) : std::to_string(r);
  // Tests for null and not for empty text, so "--font=" gives "n=#2" while an option without an
  // argument has no '=' at all.
  if (optarg) t += "=" + std::string(optarg);
  if (r == '?' || r == ':') t += "/" + std::to_string(optopt);
  // The caller presets -1, so an index appears only if the parser wrote one.
  if (index >= 0) t += "#" + std::to_string(index);
  return t;
}

// Fills the caller's storage and argv instead of local ones, because the test still reads the
// permuted pointers after the return.
std::string run_case(const Case& c, std::vector<std::string>& storage, std::vector<char*>& argv) {
  storage = {"prog"};
  storage.insert(storage.end(), c.args.begin(), c.args.end());
  argv.clear();
  // Pointers are taken only after storage has its final size; adding a string later could move the
  // others and leave these dangling.
  for (auto& s : storage) argv.push_back(s.data());
  // The closing null imitates the vector passed to main and is not counted in argc.
  argv.push_back(nullptr);
  const int argc = static_cast<int>(storage.size());
  // Set or removed for each case before the restart, since the parser picks up the variable when a
  // new scan begins. This also overrides whatever the calling shell had set.
  if (c.posix)
    setenv("POSIXLY_CORRECT", "1", 1);
  else
    unsetenv("POSIXLY_CORRECT");
  // Zero asks for a full restart, which drops the position and ordering mode of the previous case.
  optind = 0;
  opterr = 1;
  flag_target = 0;
  std::string transcript;
  // No case needs close to 50 calls. If the parser never returned -1, the loop would still end and
  // the overlong transcript would fail the comparison.
  for (int guard = 0; guard < 50; guard++) {
    // Reset for each call, so an index from an earlier long option cannot show up in a later
    // token.
    int index = -1;
    int r;
    if (c.mode == Mode::short_only)
      r = parse_options(argc, argv.data(), c.optstring);
    else if (c.mode == Mode::with_long)
      r = parse_options_long(argc, argv.data(), c.optstring, c.table, &index);
    else
      r = parse_options_long_only(argc, argv.data(), c.optstring, c.table, &index);
    if (r == -1) break;
    transcript += token(r, index) + " ";
  }
  // Keeps the setting from leaking into the tests that follow.
  unsetenv("POSIXLY_CORRECT");
  return transcript + "end@" + std::to_string(optind);
}

std::string joined(const std::vector<char*>& argv) {
  std::string s;
  for (char* a : argv)
    if (a) s += (s.empty() ? "" : " ") + std::string(a);
  return s;
}

// In "permute" the operands x, y and z move behind "-a -b v", so optind ends at 4, the place of x.
// The numbers after '/' are character codes: "-b" without its argument gives "?/98", and an
// unknown or ambiguous long name gives 0. A leading ':' in the option string changes the result
// from '?' to ':' but leaves the message in place. A "-W" word that fits no long name comes back
// as a plain W option with that word as its argument.
const Case cases[] = {
    // Reordering and the end of the options.
    {"permute", "ab:", Mode::short_only, {"x", "-a", "y", "-b", "v", "z"}, false,
     "a b=v end@4", "prog -a -b v x y z", ""},
    {"posixly_correct_stops_at_operand", "ab:", Mode::short_only, {"x", "-a", "y", "-b", "v", "z"}, true,
     "end@1", "prog x -a y -b v z", ""},
    {"plus_stops_at_operand", "+ab:", Mode::short_only, {"-a", "x", "-b", "v"}, false,
     "a end@2", "prog -a x -b v", ""},
    {"minus_returns_operands_in_order", "-ab:", Mode::short_only, {"x", "-a", "y"}, false,
     "1=x a 1=y end@4", "prog x -a y", ""},
    {"double_dash_ends_options", "ab:", Mode::short_only, {"-a", "--", "-b", "x"}, false,
     "a end@3", "prog -a -- -b x", ""},
    {"double_dash_behind_operand", "ab:", Mode::short_only, {"x", "-a", "--", "-b"}, false,
     "a end@3", "prog -a -- x -b", ""},
    {"lone_dash_is_operand", "a", Mode::short_only, {"-", "-a"}, false,
     "a end@2", "prog -a -", ""},
    {"no_arguments", "a", Mode::short_only, {}, false, "end@1", "prog", ""},
    // Short options, clusters and arguments.
    {"cluster", "ab:", Mode::short_only, {"-ab", "x"}, false, "a b=x end@3", "prog -ab x", ""},
    {"attached_argument", "ab:", Mode::short_only, {"-bvalue"}, false, "b=value end@2", "prog -bvalue", ""},
    {"missing_argument", "ab:", Mode::short_only, {"-b"}, false, "?/98 end@2", "prog -b",
     "prog: option requires an argument -- b\n"},
    {"missing_argument_colon", ":ab:", Mode::short_only, {"-b"}, false, ":/98 end@2", "prog -b",
     "prog: option requires an argument -- b\n"},
    {"optional_argument", "c::", Mode::short_only, {"-cval", "-c", "x"}, false,
     "c=val c end@3", "prog -cval -c x", ""},
    {"invalid_option", "a", Mode::short_only, {"-z"}, false, "?/122 end@2", "prog -z",
     "prog: invalid option -- z\n"},
    {"illegal_option_posix", "a", Mode::short_only, {"-z"}, true, "?/122 end@2", "prog -z",
     "prog: illegal option -- z\n"},
    {"colon_is_not_an_option", "a:", Mode::short_only, {"-:"}, false, "?/58 end@2", "prog -:",
     "prog: invalid option -- :\n"},
    // Long options.
    {"ambiguous_prefix", "a", Mode::with_long, {"--fo"}, false, "?/0 end@2", "prog --fo",
     "prog: option `--fo' is ambiguous\n"},
    {"exact_match_beats_longer_name", "a", Mode::with_long, {"--foo"}, false, "f#0 end@2", "prog --foo", ""},
    {"unique_prefix", "a", Mode::with_long, {"--foob", "--fon", "x"}, false, "F#1 n=x#2 end@4",
     "prog --foob --fon x", ""},
    {"single_prefix_match", "a", Mode::with_long, {"--f"}, false, "f#0 end@2", "prog --f", "", only_foo},
    {"argument_not_allowed", "a", Mode::with_long, {"--foo=1"}, false, "?/102 end@2", "prog --foo=1",
     "prog: option `--foo' doesn't allow an argument\n"},
    {"required_argument_forms", "a", Mode::with_long, {"--font=x", "--font", "y", "--font="}, false,
     "n=x#2 n=y#2 n=#2 end@5", "prog --font=x --font y --font=", ""},
    {"required_argument_missing", "a", Mode::with_long, {"--font"}, false, "?/110 end@2", "prog --font",
     "prog: option `--font' requires an argument\n"},
    {"required_argument_missing_colon", ":a", Mode::with_long, {"--font"}, false, ":/110 end@2",
     "prog --font", "prog: option `--font' requires an argument\n"},
    {"optional_argument_only_attached", "a", Mode::with_long, {"--opt", "v", "--opt=w"}, false,
     "o#3 o=w#3 end@3", "prog --opt --opt=w v", ""},
    {"flag_pointer", "a", Mode::with_long, {"--flag"}, false, "0#4 end@2", "prog --flag", ""},
    {"unrecognized", "a", Mode::with_long, {"--nope=3", "-a"}, false, "?/0 a end@3", "prog --nope=3 -a",
     "prog: unrecognized option `--nope=3'\n"},
    {"long_options_permute_too", "a", Mode::with_long, {"x", "--font", "v", "y"}, false,
     "n=v#2 end@3", "prog --font v x y", ""},
    {"double_dash_with_long_table", "a", Mode::with_long, {"--", "--foo"}, false, "end@2", "prog -- --foo", ""},
    // Long-only mode.
    {"long_only_single_dash", "a", Mode::long_only, {"-foo", "-a"}, false, "f#0 a end@3", "prog -foo -a", ""},
    {"long_only_ambiguous", "a", Mode::long_only, {"-fo"}, false, "?/0 end@2", "prog -fo",
     "prog: option `-fo' is ambiguous\n"},
    {"long_only_unrecognized", "a", Mode::long_only, {"-xyz"}, false, "?/0 end@2", "prog -xyz",
     "prog: unrecognized option `-xyz'\n"},
    {"long_only_argument_not_allowed", "a", Mode::long_only, {"-foo=1"}, false, "?/102 end@2",
     "prog -foo=1", "prog: option `-foo' doesn't allow an argument\n"},
    {"long_only_falls_back_to_short", "ab", Mode::long_only, {"-ab"}, false, "a b end@2", "prog -ab", ""},
    // -W word.
    {"w_word_long_option", "aW;", Mode::with_long, {"-W", "foo", "-Wfont=x", "-W", "opt"}, false,
     "f#0 n=x#2 o#3 end@6", "prog -W foo -Wfont=x -W opt", ""},
    {"w_word_required_argument", "aW;", Mode::with_long, {"-W", "font", "v"}, false, "n=v#2 end@4",
     "prog -W font v", ""},
    {"w_word_unknown", "aW;", Mode::with_long, {"-W", "nope"}, false, "W=nope end@3", "prog -W nope", ""},
    {"w_word_ambiguous", "aW;", Mode::with_long, {"-W", "fo"}, false, "?/0 end@3", "prog -W fo",
     "prog: option `-W fo' is ambiguous\n"},
    {"w_word_argument_not_allowed", "aW;", Mode::with_long, {"-Wfoo=1"}, false, "?/102 end@2",
     "prog -Wfoo=1", "prog: option `-W foo' doesn't allow an argument\n"},
    {"w_word_missing", "aW;", Mode::with_long, {"-W"}, false, "?/87 end@2", "prog -W",
     "prog: option requires an argument -- W\n"},
    {"w_word_argument_missing", "aW;", Mode::with_long, {"-W", "font"}, false, "?/110 end@3",
     "prog -W font", "prog: option `font' requires an argument\n"},
    {"w_without_long_table", "aW;", Mode::short_only, {"-Wfoo"}, false, "W=foo end@2", "prog -Wfoo", ""},
};

class OptionCases : public testing::TestWithParam<Case> {};

TEST_P(OptionCases, Transcript) {
  const Case& c = GetParam();
  std::vector<std::string> storage;
  std::vector<char*> argv;
  // Capturing must start before the parse and be closed by the matching Get call before any check,
  // because only one capture of standard error can be active.
  testing::internal::CaptureStderr();
  const std::string transcript = run_case(c, storage, argv);
  const std::string messages = testing::internal::GetCapturedStderr();
  EXPECT_EQ(transcript, c.transcript);
  // Compared after the parse, since the parser permutes the pointers in argv itself.
  EXPECT_EQ(joined(argv), c.final_argv);
  EXPECT_EQ(messages, c.messages);
}

// Names each test after its row instead of its position, so adding a row does not rename the
// others.
INSTANTIATE_TEST_SUITE_P(Parser, OptionCases, testing::ValuesIn(cases),
                         [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

TEST(Options, FlagPointerStoresTheValue) {
  std::vector<std::string> storage;
  std::vector<char*> argv;
  // The expected texts are left empty because nothing compares them here; the transcript case
  // above shows the returned 0, and this test looks at the stored value.
  run_case({"flag", "a", Mode::with_long, {"--flag"}, false, "", "", ""}, storage, argv);
  EXPECT_EQ(flag_target, 7);
}

TEST(Options, OpterrZeroSilencesMessages) {
  // Arrays instead of literals, as the parser takes pointers to mutable characters.
  char prog[] = "prog", z[] = "-z", f[] = "--nope";
  char* argv[] = {prog, z, f, nullptr};
  optind = 0;
  opterr = 0;
  testing::internal::CaptureStderr();
  // Errors are still reported through the result when messages are off: '?' for the short option,
  // '?' for the long one, then -1. A null index pointer is accepted when the caller has no use for
  // the entry number.
  EXPECT_EQ(parse_options_long(3, argv, "a", long_table, nullptr), '?');
  EXPECT_EQ(parse_options_long(3, argv, "a", long_table, nullptr), '?');
  EXPECT_EQ(parse_options_long(3, argv, "a", long_table, nullptr), -1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  // Restores the setting, which later tests in the same process share.
  opterr = 1;
}

TEST(Options, RestartReadsTheEnvironmentAgain) {
  char prog[] = "prog", x[] = "x", a[] = "-a";
  char* argv[] = {prog, x, a, nullptr};
  setenv("POSIXLY_CORRECT", "", 1);
  optind = 0;
  // With the variable set the scan stops at x straight away, so "-a" is never returned and argv
  // keeps its order for the second half.
  EXPECT_EQ(parse_options(3, argv, "a"), -1);
  EXPECT_EQ(optind, 1);
  unsetenv("POSIXLY_CORRECT");
  optind = 0;
  // The same vector now gives 'a', because setting optind to 0 made the parser look at the
  // environment again.
  EXPECT_EQ(parse_options(3, argv, "a"), 'a');
  EXPECT_EQ(parse_options(3, argv, "a"), -1);
  // x has been moved behind "-a", so index 2 is where the operands begin.
  EXPECT_EQ(optind, 2);
}

}  // namespace
