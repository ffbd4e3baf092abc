// The D demangler: the hand-written table, and hostile input.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "support/demangle.h"
#include "table_cases.h"

namespace {

TEST(DemangleDlang, TableOfNames) {
  for (const table_case& c : read_table_cases("dlang.tsv")) {
    SCOPED_TRACE("dlang.tsv:" + std::to_string(c.line) + " " + c.mangled);
    auto text = take_text(demangle_dlang(c.mangled.c_str(), 0));
    EXPECT_EQ(text, c.expected);
    // The common entry gives the same under the D style.
    EXPECT_EQ(take_text(demangle_symbol(c.mangled.c_str(), DEMANGLE_STYLE_DLANG | DEMANGLE_PARAMS)),
              c.expected);
  }
}

TEST(DemangleDlang, NotADName) {
  EXPECT_EQ(demangle_dlang(nullptr, 0), nullptr);
  EXPECT_EQ(demangle_dlang("", 0), nullptr);
  EXPECT_EQ(demangle_dlang("_", 0), nullptr);
  EXPECT_EQ(demangle_dlang("_Dmain2", 0), nullptr);
}

TEST(DemangleDlang, DeepNestingFailsWithoutExhaustingTheStack) {
  // A pointer to a pointer to ... int, far deeper than any real name.
  std::string pointers = "_D4test1pFi" + std::string(200000, 'P') + "iZv";
  EXPECT_EQ(demangle_dlang(pointers.c_str(), 0), nullptr);

  // A shallow chain still reads.
  std::string few = "_D4test1pF" + std::string(20, 'P') + "iZv";
  EXPECT_EQ(take_text(demangle_dlang(few.c_str(), 0)), "test.p(int" + std::string(20, '*') + ")");

  // Array values inside array values.
  std::string arrays = "_D4test10__T1aVAiA1";
  for (int i = 0; i < 100000; ++i) arrays += "A1";
  arrays += "i1Z1aFZv";
  EXPECT_EQ(demangle_dlang(arrays.c_str(), 0), nullptr);
}

TEST(DemangleDlang, NestedTemplateParametersEndInGoodTime) {
  // A symbol parameter's length digits may run into the parameter, so
  // several lengths are tried, and each try reads the whole template
  // instance inside it again: every level multiplies the work (18 levels
  // took 20 s before the work for one name was capped).
  std::string inner = "Ti";
  for (int level = 0; level < 40; ++level) {
    std::string instance = "__T1b" + inner + "Z";
    inner = "S9" + std::to_string(instance.size()) + instance + "Ti";
  }
  std::string instance = "__T1c" + inner + "Z";
  std::string mangled = "_D" + std::to_string(instance.size()) + instance + std::string(20000, 'a');
  EXPECT_EQ(demangle_dlang(mangled.c_str(), 0), nullptr);
}

// Names of the table with random changes: no crash, no read past the end
// (the sanitizer build checks), and a non-empty text or null.
TEST(DemangleDlang, ChangedNamesAreSafe) {
  const std::string letters = "_D0123456789ZMFUWVRYNOxyAGHPICSETBnvghstiklmfdeopjqrcbauwzXJKLQ";
  std::vector<std::string> names;
  for (const table_case& c : read_table_cases("dlang.tsv")) names.push_back(c.mangled);
  name_mutator mutator(12345);
  for (int round = 0; round < 40000; ++round) {
    std::string name = mutator.change(names[mutator.next() % names.size()], letters, 2);
    char* text = demangle_dlang(name.c_str(), 0);
    if (text) EXPECT_GT(std::strlen(text), 0u) << name;
    std::free(text);
  }
}

}  // namespace
