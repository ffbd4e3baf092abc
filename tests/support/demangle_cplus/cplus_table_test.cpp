// Names harvested from real objects, each checked by hand: one
// "mangled<TAB>expected" line per name (see the README beside the table).
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "cplus_test_util.h"

namespace {

void run_table(const char* file, demangle_options options) {
  std::ifstream in(std::string(VT_FIXTURES) + "/demangle_cplus/" + file);
  ASSERT_TRUE(in) << file;
  std::string line;
  int rows = 0;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    size_t tab = line.find('\t');
    ASSERT_NE(tab, std::string::npos) << line;
    std::string mangled = line.substr(0, tab), expected = line.substr(tab + 1);
    EXPECT_EQ(show(demangled(mangled, options)), expected) << mangled;
    ++rows;
  }
  EXPECT_GT(rows, 0);
}

TEST(CplusTable, LibstdcxxNames) { run_table("libstdcxx.txt", DEMANGLE_PARAMS); }
TEST(CplusTable, FixtureNames) { run_table("fixture.txt", DEMANGLE_PARAMS); }
TEST(CplusTable, ClosureNames) { run_table("closures.txt", DEMANGLE_PARAMS); }

}  // namespace
