/*
 * Checks splitting a string into arguments, writing arguments back in quoted form, and replacing
 * @file arguments by the contents of the file. Splitter and writer are tested as inverses: what
 * the writer produces must split into the same arguments. Vectors are null-terminated arrays that
 * the caller frees with argv_free. Expansion tests work on files in a scratch directory, and those
 * that end the program run in a forked child.
 */
#include "support/argv.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "child_process.h"
#include "tests/common/scratch.h"

using test_support::run_in_child;

namespace {

// Copies up to the terminating null. A null vector gives an empty result.
std::vector<std::string> to_vector(char** argv) {
  std::vector<std::string> v;
  for (char** p = argv; p && *p; p++) v.emplace_back(*p);
  return v;
}

using Args = std::vector<std::string>;

TEST(ArgvFromString, SplitsWithQuotesAndEscapes) {
  struct Case { const char* text; Args expected; };
  // Blank text gives one empty argument, not none. A backslash makes the next character literal,
  // inside either kind of quotes too. An open quote runs to the end of the text, and a lone
  // backslash at the end is dropped.
  const Case cases[] = {
      {"", {""}},
      {"   \t ", {""}},
      {"a", {"a"}},
      {"  a  b\n\tc\r\v\fd  ", {"a", "b", "c", "d"}},
      {"a 'b c' \"d\\\"e\"", {"a", "b c", "d\"e"}},
      {"'a\\'b'", {"a'b"}},                      // backslash escapes inside single quotes too
      {"\"it's\" 'say \"hi\"'", {"it's", "say \"hi\""}},
      {"ab'cd'\"ef\"gh", {"abcdefgh"}},            // adjacent pieces join
      {"a\\ b c\\\\d", {"a b", "c\\d"}},
      {"''", {""}},
      {"'unterminated text", {"unterminated text"}},
      {"trailing\\", {"trailing"}},
  };
  for (const Case& c : cases) {
    char** argv = argv_from_string(c.text);
    EXPECT_EQ(to_vector(argv), c.expected) << "text: [" << c.text << "]";
    EXPECT_EQ(argv_count(argv), static_cast<int>(c.expected.size()));
    argv_free(argv);
  }
  // Null text gives a null vector, unlike empty text, which gives one empty argument.
  EXPECT_EQ(argv_from_string(nullptr), nullptr);
}

TEST(ArgvFromString, GrowsPastEightArguments) {
  // The counts sit around 8 and 16, where an array that starts small and doubles must grow. Eight
  // arguments already need nine slots because of the terminating null. The trailing space in the
  // text must not add an empty argument.
  for (int n : {7, 8, 9, 16, 17, 100}) {
    std::string text;
    Args expected;
    for (int i = 0; i < n; i++) {
      text += "w" + std::to_string(i) + " ";
      expected.push_back("w" + std::to_string(i));
    }
    char** argv = argv_from_string(text.c_str());
    EXPECT_EQ(to_vector(argv), expected);
    argv_free(argv);
  }
}

TEST(ArgvHelpers, DuplicateCountAndFreeHandleNull) {
  EXPECT_EQ(argv_duplicate(nullptr), nullptr);
  EXPECT_EQ(argv_count(nullptr), 0);
  argv_free(nullptr);
  char a[] = "x", b[] = "y z";
  char* src[] = {a, b, nullptr};
  char** copy = argv_duplicate(src);
  EXPECT_EQ(to_vector(copy), (Args{"x", "y z"}));
  // The strings are copied as well as the array, so freeing the copy leaves the local buffers
  // alone.
  EXPECT_NE(copy[0], a);
  argv_free(copy);
}

std::string write_quoted(const Args& args) {
  std::vector<std::string> storage = args;
  std::vector<char*> argv;
  // Pointers are taken once storage is complete, since growing it could move the characters they
  // point to.
  for (auto& s : storage) argv.push_back(s.data());
  argv.push_back(nullptr);
  FILE* f = std::tmpfile();
  EXPECT_EQ(argv_write_quoted(argv.data(), f), 0);
  const std::string text = test_support::read_all(f);
  std::fclose(f);
  return text;
}

TEST(ArgvWriteQuoted, WritesWhatTheSplitterReadsBack) {
  // Special characters are escaped with a backslash, and an argument ends with a newline.
  EXPECT_EQ(write_quoted({"a b"}), "a\\ b\n");
  const Args tricky = {"plain", "a b", "tab\there", "q'uote", "d\"q", "back\\slash", "new\nline"};
  const std::string text = write_quoted(tricky);
  char** back = argv_from_string(text.c_str());
  EXPECT_EQ(to_vector(back), tricky);
  argv_free(back);
}

TEST(ArgvWriteQuoted, RandomVectorsSurviveTheRoundTrip) {
  std::mt19937 rng(3);
  const char chars[] = "ab \t\n'\"\\@x";
  for (int round = 0; round < 2000; round++) {
    Args args;
    for (unsigned n = 1 + rng() % 5; n > 0; n--) {
      std::string arg;
      // The fixed seed repeats the same vectors on every run. The sizeof less one keeps the
      // string's terminating null out of the choice.
      for (unsigned len = 1 + rng() % 6; len > 0; len--) arg += chars[rng() % (sizeof chars - 1)];
      args.push_back(arg);
    }
    // The temporary string lives until the end of the full expression, so its c_str() stays valid
    // during the call.
    char** back = argv_from_string(write_quoted(args).c_str());
    ASSERT_EQ(to_vector(back), args);
    argv_free(back);
  }
}

TEST(ArgvWriteQuoted, ReportsWriteFailures) {
  char a[] = "a";
  char* argv[] = {a, nullptr};
  EXPECT_EQ(argv_write_quoted(argv, nullptr), 1);
  FILE* full = std::fopen("/dev/full", "w");
  ASSERT_NE(full, nullptr);
  // Writes to /dev/full fail for lack of space. Without buffering the error appears inside the
  // call; otherwise it could surface only at fclose, after the result was returned.
  std::setvbuf(full, nullptr, _IONBF, 0);
  EXPECT_EQ(argv_write_quoted(argv, full), 1);
  std::fclose(full);
}

// Response files live in a scratch directory; the tests run there.
class ResponseFiles : public testing::Test {
 protected:
  void write(const std::string& name, const std::string& text) {
    // The temporary stream is closed at the end of the statement, so the file is complete before a
    // test reads it.
    std::ofstream(name, std::ios::binary) << text;
  }
  // Expands a copy of args (argument 0 "prog") and returns the result; the
  // caller's vector is checked to be left alone.
  Args expand(const Args& args) {
    std::vector<std::string> storage = args;
    std::vector<char*> argv;
    for (auto& s : storage) argv.push_back(s.data());
    argv.push_back(nullptr);
    int argc = static_cast<int>(args.size());
    // A separate pointer is passed so that a replaced vector can be told from the original. If
    // nothing is expanded, vec still points into argv and must not be freed.
    char** vec = argv.data();
    expand_response_files(&argc, &vec);
    Args result = to_vector(vec);
    EXPECT_EQ(static_cast<int>(result.size()), argc);
    EXPECT_EQ(vec[argc], nullptr);
    if (vec != argv.data()) {
      EXPECT_EQ(storage, args) << "the platform's vector is never changed";
      argv_free(vec);
    }
    return result;
  }
  // Declared before here_, which needs its path. Members are destroyed in reverse order, so here_
  // goes first.
  test_common::Scratch scratch_;
  test_common::WorkingDirectory here_{scratch_.path()};
};

TEST_F(ResponseFiles, ExpandsInPlaceAndRecursively) {
  write("one", "-a 'b c'\n@two last");
  write("two", "x\\ y \"z\"");
  write("empty", "");
  write("blank", " \n\t \n");
  struct Case { Args in; Args out; };
  // In the first case the arguments of "two" land between "b c" and "last", where the nested @two
  // stood. Empty and blank files contribute no argument, although blank text given to the splitter
  // yields an empty one.
  const Case cases[] = {
      {{"prog", "@one", "tail"}, {"prog", "-a", "b c", "x y", "z", "last", "tail"}},
      {{"prog", "first", "@two"}, {"prog", "first", "x y", "z"}},
      {{"prog", "@empty", "b"}, {"prog", "b"}},
      {{"prog", "a", "@blank"}, {"prog", "a"}},
      {{"prog", "@missing", "b"}, {"prog", "@missing", "b"}},
      {{"prog", "@"}, {"prog", "@"}},
      {{"@one", "b"}, {"@one", "b"}},  // argument 0 is never expanded
      {{"prog", "@two", "@two"}, {"prog", "x y", "z", "x y", "z"}},
      {{"prog"}, {"prog"}},
  };
  for (const Case& c : cases) EXPECT_EQ(expand(c.in), c.out);
}

TEST_F(ResponseFiles, UnreadableFileStaysAnArgument) {
  if (geteuid() == 0) GTEST_SKIP() << "root reads every file";
  write("secret", "-x");
  // Mode 0 denies reading to ordinary users but not to root, hence the skip above.
  chmod("secret", 0);
  EXPECT_EQ(expand({"prog", "@secret"}), (Args{"prog", "@secret"}));
}

TEST_F(ResponseFiles, FileThatCannotBeOpenedStaysAnArgument) {
  // A socket exists for stat but cannot be opened, whoever runs the test.
  const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The relative name stays well within the short limit on sun_path, whatever the scratch
  // directory is called. Binding creates the file.
  std::strcpy(address.sun_path, "sock");
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  EXPECT_EQ(expand({"prog", "@sock", "b"}), (Args{"prog", "@sock", "b"}));
  close(fd);
}

TEST_F(ResponseFiles, DirectoryEndsTheProgram) {
  std::filesystem::create_directory("sub");
  auto r = run_in_child([this] { expand({"prog", "@sub"}); });
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "prog: error: @-file refers to a directory\n");
}

TEST_F(ResponseFiles, SelfReferenceRunsOutOfAllowance) {
  // One expansion yields "a" and another @self, so nothing but the allowance can end it.
  write("self", "a @self");
  auto r = run_in_child([this] { expand({"prog", "@self"}); });
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "prog: error: too many @-files encountered\n");
}

TEST_F(ResponseFiles, FileNamingItselfThousandsOfTimesEndsAtTheAllowance) {
  // 16,000 self-references in 96 KB: the expansion must reach the
  // allowance without building the millions of arguments the file asks for.
  std::string text;
  for (int i = 0; i < 16000; i++) text += "@self ";
  // Splicing in 16,000 words for each of nearly 2,000 expansions would build about 32 million
  // arguments.
  write("self", text);
  auto r = run_in_child([this] { expand({"prog", "@self", "tail"}); });
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "prog: error: too many @-files encountered\n");
}

TEST_F(ResponseFiles, FileNamedManyTimesGivesItsArgumentsEachTime) {
  write("two", "x\\ y \"z\"");
  std::string text;
  Args expected = {"prog"};
  // With @many itself this makes 1,501 expansions, below the limit. Naming a file repeatedly is
  // not taken for a loop.
  for (int i = 0; i < 1500; i++) {
    text += "@two n" + std::to_string(i) + " ";
    expected.insert(expected.end(), {"x y", "z", "n" + std::to_string(i)});
  }
  write("many", text);
  expected.push_back("tail");
  EXPECT_EQ(expand({"prog", "@many", "tail"}), expected);
}

TEST_F(ResponseFiles, TheTwoThousandthAtArgumentIsFatal) {
  // Missing files count too; 1,999 of them are left alone.
  Args below = {"prog"};
  for (int i = 0; i < 1999; i++) below.push_back("@nothing" + std::to_string(i));
  EXPECT_EQ(expand(below), below);
  Args at_limit = below;
  // This is number 2,000. The limit counts @ arguments met, not files read.
  at_limit.push_back("@one-more");
  auto r = run_in_child([&] { expand(at_limit); });
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "prog: error: too many @-files encountered\n");
}

}  // namespace
