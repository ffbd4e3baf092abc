// locus on programs whose identical functions the link editor folded
// (tests/fixtures/dwarf/icf): every copy's line sequence covers the kept
// copy's code, and the line printed must lie in the function named.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "run_locus.h"

namespace {

const std::string kIcf = std::string(VT_FIXTURES) + "/dwarf/icf/";

// The lines of each function of the source: from its first line to the
// closing brace in the first column.
std::map<std::string, std::pair<int, int>> function_lines(const std::string& path) {
  std::map<std::string, std::pair<int, int>> out;
  std::ifstream in(path);
  const std::regex start(R"(^(?:int|void) (\w+)\()");
  std::string open;
  int number = 0;
  for (std::string line; std::getline(in, line);) {
    ++number;
    std::smatch m;
    if (std::regex_search(line, m, start)) {
      open = m[1];
      out[open] = {number, number};
    } else if (line == "}" && !open.empty()) {
      out[open].second = number;
      open.clear();
    }
  }
  return out;
}

// The group of a copy: "g3" of "g3_b"; "_start" is of none but its own.
std::string group_of(const std::string& function) {
  return function.substr(0, function.find('_', 1));
}

// Folded into one copy, each group of identical functions is named by that
// copy alone, and every line printed for an address lies in the function
// named (in the kept copy, not in one of the others, whose sequences cover
// the same code).  Lines of no row ("?", also past a function's last row)
// say nothing of which copy answered.
TEST(LocusFolded, TheLineLiesInTheFunctionNamed) {
  const std::map<std::string, std::pair<int, int>> lines = function_lines(kIcf + "icf.c");
  ASSERT_FALSE(lines.empty());
  std::map<std::string, int> copies;
  for (const auto& [function, range] : lines) ++copies[group_of(function)];
  std::vector<std::string> addresses;
  {
    std::ifstream list(kIcf + "icf.addr");
    for (std::string a; std::getline(list, a);) addresses.push_back("0x" + a);
  }
  ASSERT_FALSE(addresses.empty());
  for (const char* program : {"icf-dwarf4.exe", "icf-dwarf5.exe"}) {
    const LocusRun run = run_locus("-a -f", kIcf + program, addresses);
    EXPECT_EQ(run.status, 0) << program;
    EXPECT_EQ(run.err, "") << program;
    std::istringstream out(run.out);
    std::map<std::string, std::set<std::string>> named;  // group: the copies named
    size_t answers = 0;
    for (std::string address, function, place;
         std::getline(out, address) && std::getline(out, function) && std::getline(out, place);
         ++answers) {
      const auto range = lines.find(function);
      ASSERT_NE(range, lines.end()) << program << " " << address << ": " << function;
      named[group_of(function)].insert(function);
      const std::string line = place.substr(place.rfind(':') + 1);
      if (line == "?") continue;
      EXPECT_EQ(place.substr(0, place.rfind(':')), "/src/icf.c") << program << " " << address;
      const int n = std::stoi(line);
      EXPECT_TRUE(n >= range->second.first && n <= range->second.second)
          << program << " " << address << ": " << function << " at line " << n << ", which lies in ["
          << range->second.first << ", " << range->second.second << "]";
    }
    EXPECT_EQ(answers, addresses.size()) << program;
    for (const auto& [group, count] : copies)
      EXPECT_EQ(named[group].size(), 1u) << program << " " << group << " of " << count;
  }
}

}  // namespace
