// locus on programs whose units cover one address or refer into one
// another (tests/fixtures/dwarf/units), and on programs whose functions are
// named from symbols (tests/fixtures/dwarf/names): an answer never depends
// on the addresses asked before it in the run.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "run_locus.h"
#include "tests/common/runs.h"
#include "tests/common/scratch.h"
#include "tests/common/shell.h"

namespace {

const std::string kUnits = std::string(VT_FIXTURES) + "/dwarf/units/";

struct Expected {
  const char* address;
  const char* answer;  // what locus prints for it
};

// Every run of the addresses prints each address's answer.
void expect_in_every_run(const std::string& options, const std::string& program,
                         const std::vector<Expected>& expected) {
  for (const std::vector<size_t>& run : test_common::runs_of(expected.size())) {
    std::vector<std::string> addresses;
    std::string wanted;
    for (size_t i : run) {
      addresses.push_back(expected[i].address);
      wanted += expected[i].answer;
    }
    const LocusRun r = run_locus(options, program, addresses);
    std::string asked;
    for (const std::string& address : addresses) asked += " " + address;
    EXPECT_EQ(r.status, 0) << asked;
    EXPECT_EQ(r.err, "") << asked;
    EXPECT_EQ(r.out, wanted) << program << ", asked" << asked;
  }
}

// bigfn's unit covers [0x1060, 0x1103) with one sequence (big.c:10 from
// 0x1085, :12 from 0x1095), smallfn's unit [0x1080, 0x1090) with one of
// 0x10 bytes (small.c:20, :21 from 0x1088); thirdfn's unit lies at 0x1200.
// Where both cover an address the smaller sequence answers: asked alone,
// after an address of either unit or of the third, and in every run.
TEST(LocusQueryOrder, OverlappingUnitsAnswerAsTheSmallerSequenceInEveryRun) {
  const std::vector<Expected> expected = {
      {"0x1085", "smallfn\n/src/small.c:20\n"}, {"0x1088", "smallfn\n/src/small.c:21\n"},
      {"0x1090", "bigfn\n/src/big.c:10\n"},     {"0x1070", "bigfn\n/src/big.c:5\n"},
      {"0x1095", "bigfn\n/src/big.c:12\n"},     {"0x1200", "thirdfn\n/src/third.c:30\n"},
  };
  expect_in_every_run("-f", kUnits + "overlap.exe", expected);
}

const std::string kNames = std::string(VT_FIXTURES) + "/dwarf/names/";

// count_odd (C), (anonymous namespace)::sum_small and main (C++, named by
// their symbols) have ".cold" parts below their bodies: each is named at
// its entry, in its body and in its ".cold" part (limit inlined there, the
// function its caller) as at its entry, in every run.
TEST(LocusQueryOrder, AFunctionWithAColdPartIsNamedAfterItsEntryInEveryRun) {
  const std::string sum_small = "(anonymous namespace)::sum_small(int const*, int)\n";
  const std::string sum_small_entry = sum_small + "/src/sum.cpp:15\n";
  const std::string sum_small_cold = "limit\n/src/sum.cpp:13\n" + sum_small + "/src/sum.cpp:19\n";
  const std::vector<Expected> expected = {
      {"0x1830", "count_odd\n/src/count.c:4\n"},  // entry
      {"0x1840", "count_odd\n/src/count.c:4\n"},
      {"0x1818", "count_odd\n/src/count.c:8\n"},  // .cold
      {"0x18e0", sum_small_entry.c_str()},         // entry
      {"0x18f0", sum_small_entry.c_str()},
      {"0x18ac", sum_small_cold.c_str()},                                 // .cold, in limit
      {"0x1960", "main\n/src/sum.cpp:29\n"},                             // entry
      {"0x1980", "main\n/src/sum.cpp:29\n"},
      {"0x1928", "limit\n/src/sum.cpp:13\nmain\n/src/sum.cpp:33\n"},  // .cold, in limit
  };
  expect_in_every_run("-f -i -C", kNames + "cold", expected);
}

// In a program without debugging information, the local label .L93 lies
// inside first (whose size covers it) and .L7 past second: .L93 names no
// function, .L7 is all there is, in every run.
TEST(LocusQueryOrder, AnAddressAtALocalLabelInsideAFunctionIsNamedByTheFunctionInEveryRun) {
  const std::vector<Expected> expected = {
      {"0x1000", "first\n??:?\n"}, {"0x1010", "first\n??:?\n"}, {"0x1014", "first\n??:?\n"},
      {"0x1018", "second\n??:?\n"}, {"0x101a", ".L7\n??:?\n"},
  };
  expect_in_every_run("-f", kNames + "labels.exe", expected);
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The answer of each address of a `locus -a ...` run: what follows the
// address up to the next one.
std::map<std::string, std::string> by_address(const std::string& answers) {
  std::map<std::string, std::string> out;
  std::string* current = nullptr;
  for (const std::string& line : lines_of(answers)) {
    if (line.rfind("0x", 0) == 0)
      current = &out[line];
    else if (current != nullptr)
      *current += line + "\n";
  }
  return out;
}

// Linked with -flto, main's unit holds mix (of lto-mix.c) and leaf (of
// lto-leaf.c) inlined, mix's copy holding twice; tally's unit holds twice
// (of lto-main.c) and leaf inlined: inlined calls refer to entries of the
// units ahead and behind by DW_FORM_ref_addr.  Every address, asked alone,
// answers with every inline frame as in the run of all of them, forwards
// and backwards.
TEST(LocusQueryOrder, ReferencesBetweenUnitsAnswerAloneAsInARun) {
  // Worked out from the line tables and the inlined calls' ranges and call
  // sites.
  const std::map<std::string, std::string> known = {
      {"0x00001000", "main\n/src/lto-main.c:15\n"},
      {"0x0000100c",
       "twice\n/src/lto-main.c:11\nmix\n/src/lto-mix.c:6\nmain\n/src/lto-main.c:17\n"},
      {"0x00001012", "mix\n/src/lto-mix.c:6\nmain\n/src/lto-main.c:17\n"},
      {"0x00001019", "mix\n/src/lto-mix.c:7\nmain\n/src/lto-main.c:17\n"},
      {"0x00001023", "leaf\n/src/lto-leaf.c:4\nmain\n/src/lto-main.c:18\n"},
      {"0x00001029", "leaf\n/src/lto-leaf.c:5\nmain\n/src/lto-main.c:18\n"},
      {"0x00001031", "main\n/src/lto-main.c:19\n"},
      {"0x00001050", "twice\n/src/lto-main.c:11\ntally\n/src/lto-mix.c:11\n"},
      {"0x00001056", "twice\n/src/lto-main.c:12\ntally\n/src/lto-mix.c:11\n"},
      {"0x00001059", "tally\n/src/lto-mix.c:12\n"},
      {"0x0000105e", "leaf\n/src/lto-leaf.c:4\ntally\n/src/lto-mix.c:13\n"},
      {"0x00001064", "twice\n/src/lto-main.c:11\ntally\n/src/lto-mix.c:13\n"},
      {"0x00001071", "tally\n/src/lto-mix.c:13\n"},
  };
  std::vector<std::string> addresses;
  {
    std::ifstream list(kUnits + "lto.addr");
    for (std::string a; std::getline(list, a);) addresses.push_back("0x" + a);
  }
  ASSERT_FALSE(addresses.empty());
  for (const char* program : {"lto-dwarf4.exe", "lto-dwarf5.exe"}) {
    const std::string path = kUnits + program;
    const LocusRun run = run_locus("-a -f -i", path, addresses);
    EXPECT_EQ(run.status, 0) << program;
    EXPECT_EQ(run.err, "") << program;
    const std::map<std::string, std::string> in_run = by_address(run.out);
    EXPECT_EQ(in_run.size(), addresses.size()) << program;
    for (const auto& [address, answer] : known) {
      auto found = in_run.find(address);
      EXPECT_TRUE(found != in_run.end() && found->second == answer)
          << program << " " << address << ": "
          << (found != in_run.end() ? found->second : "(missing)");
    }
    const std::vector<std::string> reversed(addresses.rbegin(), addresses.rend());
    EXPECT_TRUE(by_address(run_locus("-a -f -i", path, reversed).out) == in_run) << program;
    // One shell runs every lone query.
    test_common::Scratch scratch;
    std::string script;
    for (const std::string& a : addresses)
      script += "'" LOCUS_PATH "' -a -f -i -e '" + path + "' " + a + "\n";
    const test_common::ShellResult alone =
        test_common::run_shell("sh '" + scratch.write("alone.sh", script) + "'", false);
    const std::map<std::string, std::string> lone = by_address(alone.output);
    EXPECT_EQ(lone.size(), addresses.size()) << program;
    for (const auto& [address, answer] : lone) {
      auto found = in_run.find(address);
      EXPECT_TRUE(found != in_run.end() && found->second == answer)
          << program << " " << address << " alone: " << answer;
    }
  }
}

}  // namespace
