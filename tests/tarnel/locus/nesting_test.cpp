// locus on function entries nested 300,000 deep (inlined calls, inlined
// calls around lexical blocks or without addresses of their own, nested
// subprograms: tests/obk/dwarf/nesting_fixtures.h, written by the build):
// every frame of the chain of inlined callers is printed, whichever kind of
// lookup read the unit first, and the program ends as on any other file.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "run_locus.h"
#include "tests/obk/dwarf/nesting_fixtures.h"

namespace {

// The frames of an address of line `line`: the innermost inlined call, then
// each of its callers at its call site.
std::string frames(const std::string& kind, int line) {
  const std::string innermost = "inl\n/cu/a.c:" + std::to_string(line) + "\n";
  if (kind == "subprograms") return innermost + "sub\n/cu/a.c:3\n";
  if (kind == "siblings") return innermost + "main\n/cu/a.c:3\n";
  std::string out = innermost;
  out.reserve(innermost.size() + size_t{nesting::kDepth} * 14);
  for (uint32_t i = 1; i < nesting::kDepth; ++i) out += "inl\n/cu/a.c:3\n";
  return out + "main\n/cu/a.c:3\n";
}

// The counter's line, through the lookup by symbol (a data symbol is no
// function: the name is unknown).
const std::string kCounter = "??\n/cu/a.c:9\n";

// Where two outputs part (a whole output would be megabytes in a message).
std::string first_difference(const std::string& got, const std::string& want) {
  size_t at = 0;
  while (at < got.size() && at < want.size() && got[at] == want[at]) ++at;
  if (at == got.size() && at == want.size()) return "";
  const size_t line = static_cast<size_t>(std::count(got.begin(), got.begin() + at, '\n')) + 1;
  return "output line " + std::to_string(line) + " of " +
         std::to_string(std::count(got.begin(), got.end(), '\n')) + " (" +
         std::to_string(std::count(want.begin(), want.end(), '\n')) + " expected): \"" +
         got.substr(at, 40) + "\" for \"" + want.substr(at, 40) + "\"";
}

class LocusNesting : public testing::TestWithParam<const char*> {};

// Asked first by address (the unit's nested functions listed, the frames'
// records made for the answer, then every function recorded for the lookup
// by symbol), and first by symbol (every function recorded at once).
TEST_P(LocusNesting, EveryFrameOfTheChainIsPrinted) {
  const std::string file = GetParam();
  const std::string kind = file == "inlined-compressed" ? "inlined" : file;
  const std::string program = std::string(NESTING_FIXTURES) + "/" + file;
  struct Order {
    std::vector<std::string> addresses;
    std::string expected;
  };
  const Order orders[] = {
      {{"0x1000", "0x3000", "0x1080"}, frames(kind, 5) + kCounter + frames(kind, 6)},
      {{"0x3000", "0x1080"}, kCounter + frames(kind, 6)},
  };
  for (const Order& o : orders) {
    SCOPED_TRACE(o.addresses.front());
    const LocusRun r = run_locus("-f -i", program, o.addresses);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(first_difference(r.out, o.expected), "");
  }
}

INSTANTIATE_TEST_SUITE_P(Kinds, LocusNesting,
                         testing::Values("inlined", "bare", "blocks", "subprograms",
                                         "siblings", "inlined-compressed"),
                         [](const testing::TestParamInfo<const char*>& p) {
                           std::string name = p.param;
                           std::erase(name, '-');
                           return name;
                         });

}  // namespace
