// The chaining of the link orders on call graphs built in memory, and the
// reading of function-mapping files.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <iterator>
#include <string>
#include <vector>

#include "report_test_support.h"
#include "tests/common/scratch.h"

using namespace tallyrep;
using tallyrep_test::ReportTest;
using tallyrep_test::record_spec;

namespace {

class Ordering : public ReportTest {
 protected:
  // Functions with the given names, 16 bytes apart from 0x1000.
  void functions(const std::vector<std::string>& names) {
    names_ = names;
    std::vector<record_spec> specs;
    for (size_t i = 0; i < names_.size(); ++i)
      specs.push_back({0x1000 + 16 * static_cast<uint32_t>(i), names_[i].c_str()});
    text_.size = 16 * static_cast<uint32_t>(names_.size());
    make_table(specs);
  }
  // An arc as a profile gives it: the callee's calls grow by the count.
  void call(const std::string& from, const std::string& to, uint32_t count) {
    cg_tally(sym(from.c_str())->address, sym(to.c_str())->address, count);
  }

  std::vector<std::string> names_;
};

// A ring of three equal arcs makes one chain; the arc that would close
// the ring is left for later.
TEST_F(Ordering, ARingBecomesAChain) {
  functions({"A", "B", "C"});
  call("A", "B", 1);
  call("B", "C", 1);
  call("C", "A", 1);
  std::vector<arc_record*> unplaced(arcs.size());
  size_t unplaced_count = 0;
  EXPECT_EQ(stdout_of([&] {
              order_functions_by_arcs(arcs.data(), arcs.size(), true, unplaced.data(),
                                      &unplaced_count);
            }),
            "A\nB\nC\n");
  ASSERT_EQ(unplaced_count, 1u);
  EXPECT_STREQ(unplaced[0]->parent->name, "C");
  EXPECT_STREQ(unplaced[0]->child->name, "A");
}

// Arcs of equal counts: the last 1 % of the total is left for later.
TEST_F(Ordering, TheLightestHundredthIsLeftForLater) {
  std::vector<std::string> names;
  for (int i = 0; i <= 200; ++i) names.push_back("f" + std::to_string(i));
  functions(names);
  for (int i = 0; i < 200; ++i) call(names[i], names[i + 1], 1);
  std::vector<arc_record*> unplaced(arcs.size());
  size_t unplaced_count = 0;
  std::string chain;
  for (int i = 0; i <= 198; ++i) chain += names[i] + "\n";
  EXPECT_EQ(stdout_of([&] {
              order_functions_by_arcs(arcs.data(), arcs.size(), false, unplaced.data(),
                                      &unplaced_count);
            }),
            chain);
  ASSERT_EQ(unplaced_count, 2u);
  EXPECT_STREQ(unplaced[0]->child->name, "f199");
  EXPECT_STREQ(unplaced[1]->child->name, "f200");
}

// Called functions come first, chained along their heaviest arcs; a
// function never called comes after them, even when it calls others.
TEST_F(Ordering, FunctionOrderOfASmallProgram) {
  functions({"main", "init", "loop", "work", "log", "idle"});
  call("main", "init", 1);
  call("main", "loop", 1);
  call("loop", "work", 100);
  call("work", "log", 30);
  call("init", "log", 2);
  call("idle", "log", 5);
  // Sorted: loop>work 100, work>log 30, idle>log 5, init>log 2,
  // main>init 1, main>loop 1.  The first two make the chain loop, work,
  // log; idle and main are never called, so their arcs wait; init joins
  // the chain behind log, its nearer end; the calls from main make up the
  // last 1 % of the total.
  EXPECT_EQ(stdout_of(print_function_ordering), "loop\nwork\nlog\ninit\nmain\nidle\n");
}

// From 80 called functions on, the most used ones (the callees of the
// heaviest arcs) lead the order.
TEST_F(Ordering, MostUsedFunctionsLead) {
  std::vector<std::string> names = {"main"};
  for (int i = 0; i < 158; ++i) names.push_back("g" + std::to_string(i));
  names.push_back("X");
  names.push_back("Y");
  functions(names);
  for (int i = 0; i < 158; ++i) {
    call(names[i + 1], "X", 10);
    call(names[i + 1], "Y", 10);
  }
  for (int i = 0; i < 158; ++i) call("main", names[i + 1], 1);
  // 160 called functions: two are picked, X and Y, each the callee of
  // 149 of the arcs that make up 90 % of the calls.  Their arcs are then
  // placed, and the calls from main (never called) cannot be.
  std::string expected = "X\nY\n";
  for (int i = 0; i < 158; ++i) expected += names[i + 1] + "\n";
  expected += "main\n";
  EXPECT_EQ(stdout_of(print_function_ordering), expected);
  EXPECT_EQ(sym("X")->uses, 149);
  EXPECT_EQ(sym("Y")->uses, 149);
}

// Mapping lines: the file up to the first colon, the function as the last
// word of the rest; lines saying that a file has no symbols are passed
// over; the first line of each run of one file is marked.
TEST_F(Ordering, MappingFiles) {
  const std::string text =
      "b.o:00000010 T zeta\n"
      "b.o:00000020 T alpha\n"
      "No symbols in empty.o\n"
      "  sub/A.o: T beta\n"
      "sub/a.o:gamma\n"
      "b.o:00000030 t  delta\n";
  const test_common::ScratchFile file(std::vector<uint8_t>(text.begin(), text.end()));
  read_function_mappings(file.c_str());

  const struct {
    const char* function;
    const char* file;
    bool first;
  } expected[] = {
      {":gamma", "sub/a.o", false}, {"alpha", "b.o", false}, {"beta", "sub/A.o", true},
      {"delta", "b.o", true},       {"zeta", "b.o", true},
  };
  ASSERT_EQ(symbol_map.size(), std::size(expected));
  for (size_t i = 0; i < symbol_map.size(); ++i) {
    EXPECT_STREQ(symbol_map[i].function_name, expected[i].function) << i;
    EXPECT_STREQ(symbol_map[i].file_name, expected[i].file) << i;
    EXPECT_EQ(symbol_map[i].is_first != 0, expected[i].first) << i;
  }
  ASSERT_NE(find_function_mapping("delta"), nullptr);
  EXPECT_STREQ(find_function_mapping("delta")->file_name, "b.o");
  EXPECT_EQ(find_function_mapping("gamma"), nullptr);
}

}  // namespace
