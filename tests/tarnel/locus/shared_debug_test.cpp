// locus on programs whose debugging information dwz shared out into an
// alternate file (tests/fixtures/dwarf/alt): every instruction address
// answers as it did before the sharing; without the alternate file, or
// with a damaged one, the names kept there are lost and the lines stay.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "fixture_builder.h"
#include "tests/common/opened.h"
#include "tests/common/scratch.h"
#include "tests/common/shell.h"

namespace {

const std::string kDir = std::string(VT_FIXTURES) + "/dwarf/alt/";

std::string slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

struct Answers {
  int status = -1;
  std::string out;
  std::string err;
};

// locus with options on a program, every instruction address of `listed`
// (from its address list) on standard input.
Answers locus(const std::string& options, const std::string& program,
              const std::string& listed) {
  test_common::Scratch scratch;
  const std::string err = scratch.path("err");
  test_common::ShellResult r = test_common::run_shell(
      "{ '" LOCUS_PATH "' " + options + " -e '" + program + "' < '" + kDir + listed +
          ".addr' 2>'" + err + "'; }",
      false);
  return {r.status, r.output, slurp(err)};
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The answers with the compilation directory that only the alternate file
// names ("/src/") taken off the file names.
std::string without_directory(const std::string& answers) {
  std::string out;
  for (const std::string& line : lines_of(answers))
    out += (line.rfind("/src/", 0) == 0 ? line.substr(5) : line) + "\n";
  return out;
}

TEST(LocusSharedDebug, EveryAddressAnswersAsBeforeTheSharing) {
  struct Case {
    const char* program;  // before the sharing
    const char* shared;   // after it
    const char* inlined;  // a frame that only the alternate file names
  };
  const Case cases[] = {
      {"c-one", "shared/c-one", "dist2\n/src/./geom.h:5\nmain\n/src/one.c:7\n"},
      {"c-two", "shared/c-two", "dist2\n/src/./geom.h:6\nlongest\n/src/two.c:7\n"},
      {"cxx-first", "shared/cxx-first",
       "std::vector<std::unique_ptr<item, std::default_delete<item> >, "
       "std::allocator<std::unique_ptr<item, std::default_delete<item> > > >::end() const\n"},
      {"cxx-second", "shared/cxx-second", "item::item(int)\n/src/./bag.h:6\n"},
      {"gcc-one", "shared/gcc-one", "dist2\n/src/geom.h:6\nmain\n/src/one.c:7\n"},
      {"gcc-two", "shared/gcc-two", "dist2\n/src/geom.h:6\nlongest\n/src/two.c:7\n"},
      // Compressed within the program itself (partial units in the file).
      {"c-two", "single/c-two", "dist2\n/src/./geom.h:6\nlongest\n/src/two.c:7\n"},
  };
  for (const Case& c : cases) {
    Answers before = locus("-f -i -C", kDir + c.program, c.program);
    Answers after = locus("-f -i -C", kDir + c.shared, c.program);
    EXPECT_EQ(before.status, 0) << c.program;
    EXPECT_EQ(before.err, "") << c.program;
    EXPECT_NE(before.out.find(c.inlined), std::string::npos) << c.program;
    EXPECT_EQ(after.status, 0) << c.shared;
    EXPECT_EQ(after.err, "") << c.shared;
    EXPECT_TRUE(after.out == before.out) << c.shared;
  }
}

// The alternate file that dwz named is not there: the lines stay.  clang's
// DWARF 4 line tables name files relative to the compilation directory,
// whose name dwz moved into the alternate file; GCC's (from clang's
// assembler, version 5) name it themselves.
TEST(LocusSharedDebug, WithoutTheAlternateFileTheLinesStay) {
  struct Case {
    const char* program;
    bool directory_lost;
  };
  const Case cases[] = {{"c-one", true},     {"c-two", true},   {"cxx-first", true},
                        {"cxx-second", true}, {"gcc-one", false}, {"gcc-two", false}};
  const std::regex reported(".*locus: DWARF error: unable to read alt ref [0-9]+\n");
  for (const Case& c : cases) {
    test_common::Scratch alone;
    const std::string program =
        alone.write(c.program, fixture::read_file(kDir + "shared/" + c.program));
    Answers before = locus("", kDir + c.program, c.program);
    Answers after = locus("", program, c.program);
    EXPECT_EQ(after.status, 0) << c.program;
    EXPECT_TRUE(std::regex_match(after.err, reported)) << c.program << ": " << after.err;
    EXPECT_TRUE(after.out == (c.directory_lost ? without_directory(before.out) : before.out))
        << c.program;
    // With the functions and inlined frames asked for as well: every
    // address is still answered.
    Answers full = locus("-f -i -C", program, c.program);
    EXPECT_EQ(full.status, 0) << c.program;
    EXPECT_GE(lines_of(full.out).size(), 2 * lines_of(before.out).size()) << c.program;
  }
}

// A damaged alternate file: names are lost where it cannot be read, the
// lines stay (with the compilation directory when its string is readable).
TEST(LocusSharedDebug, ADamagedAlternateFileCostsNamesNotLines) {
  const std::string program = "cxx-first";
  const fixture::byte_vector alt = fixture::read_file(kDir + "shared/cxx.debug");
  test_common::Opened opened(kDir + "shared/cxx.debug", "elf32-i386", obk_object);
  ASSERT_NE(opened.h, nullptr);
  // The alternate file with a section's contents overwritten.
  auto overwritten = [&](const char* section, uint8_t value) {
    obk_section* s = obk_section_by_name(opened, section);
    fixture::byte_vector bytes = alt;
    if (s != nullptr)
      std::fill_n(bytes.begin() + s->filepos, s->size, value);
    return bytes;
  };
  struct Case {
    const char* what;
    fixture::byte_vector bytes;
    bool directory_kept;
  };
  const Case cases[] = {
      {"cut short", fixture::byte_vector(alt.begin(), alt.begin() + 4096), false},
      {"entries overwritten", overwritten(".debug_info", 0xff), true},
      {"abbreviations overwritten", overwritten(".debug_abbrev", 0x7f), true},
      {"line tables overwritten", overwritten(".debug_line", 0xff), true},
      {"strings emptied", overwritten(".debug_str", 0), false},
  };
  Answers before = locus("", kDir + program, program);
  for (const Case& c : cases) {
    test_common::Scratch dir;
    const std::string path = dir.write(program, fixture::read_file(kDir + "shared/" + program));
    dir.write("cxx.debug", c.bytes);
    Answers after = locus("", path, program);
    EXPECT_EQ(after.status, 0) << c.what;
    EXPECT_TRUE(after.out == (c.directory_kept ? before.out : without_directory(before.out)))
        << c.what;
    Answers full = locus("-f -i -C", path, program);
    EXPECT_EQ(full.status, 0) << c.what;
    EXPECT_GE(lines_of(full.out).size(), 2 * lines_of(before.out).size()) << c.what;
  }
}

}  // namespace
