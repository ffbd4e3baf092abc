// The Ada demangler: real link names, the encoding's corners, and names
// whose demangled form is longer than the name.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "support/demangle.h"
#include "table_cases.h"

namespace {

// Each row goes through the Ada entry and through the common entry with the Ada style, and both
// must give the same text.
TEST(DemangleAda, TableOfRealNames) {
  for (const table_case& c : read_table_cases("ada.tsv")) {
    SCOPED_TRACE("ada.tsv:" + std::to_string(c.line) + " " + c.mangled);
    EXPECT_EQ(take_text(demangle_ada_name(c.mangled.c_str(), 0)), c.expected);
    EXPECT_EQ(take_text(demangle_symbol(c.mangled.c_str(), DEMANGLE_STYLE_ADAN)), c.expected);
  }
}

// A name that breaks the encoding is not refused but returned in angle brackets, so "pack__Oxyz"
// gives "<pack__Oxyz>". A name that already starts with "<" is not wrapped again, and the "_ada_"
// prefix is dropped first, so "_ada_" alone leaves "<>".
TEST(DemangleAda, EncodingCorners) {
  struct {
    const char* mangled;
    const char* expected;
  } cases[] = {
      {"pack__proc", "pack.proc"},
      {"_ada_main", "main"},
      {"pack__Oadd", "pack.\"+\""},
      {"pack__Oxyz", "<pack__Oxyz>"},
      {"pack__Osubtract", "pack.\"-\""},
      {"pack__Ole", "pack.\"<=\""},
      {"Pack__proc", "<Pack__proc>"},
      {"<already>", "<already>"},
      {"_ada_<x>", "<x>"},
      {"", "<>"},
      {"_ada_", "<>"},
      {"pack__proc__2", "pack.proc"},
      {"pack__proc__2_3_14", "pack.proc"},
      {"pack__proc__2Xnb", "pack.proc"},
      {"pack__procX", "pack.proc"},
      {"pack__procXbnbn", "pack.proc"},
      {"pack__rec___size", "pack.rec'Size"},
      {"pack__rec___alignment", "pack.rec'Alignment"},
      {"pack__rec___other", "<pack__rec___other>"},
      {"pack____x", "<pack____x>"},
      {"pack__tDA", "pack.t.Adjust"},
      {"pack__tDFrest", "pack.t.Finalize"},
      {"pack__tDX", "<pack__tDX>"},
      {"pack__taskTKB", "pack.task"},
      {"pack__taskTK__inner", "pack.task.inner"},
      {"pack__taskTKBx", "<pack__taskTKBx>"},
      {"pack__taskT", "<pack__taskT>"},
      {"pack__tSR", "pack.t'Read"},
      {"pack__tSR__u", "pack.t'Read.u"},
      {"pack__tSx", "<pack__tSx>"},
      {"pack__tS", "<pack__tS>"},
      {"pack__tSRx", "<pack__tSRx>"},
      {"pack__tE", "<pack__tE>"},
      {"pack__tN", "pack.t"},
      {"pack__tNx", "<pack__tNx>"},
      {"pack__tP", "pack.t"},
      {"pack__e_B12s", "pack.e"},
      {"pack__e_E3s", "pack.e"},
      {"pack__e_B12", "<pack__e_B12>"},
      {"pack__e_Q", "<pack__e_Q>"},
      {"pack__sub.7", "pack.sub"},
      {"pack__sub.x", "<pack__sub.x>"},
      {"my_var2", "my_var2"},
      {"a_", "<a_>"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(take_text(demangle_ada_name(c.mangled, 0)), c.expected) << c.mangled;
  // Null input is the one case here that gives null; even the empty name above yields a text.
  EXPECT_EQ(demangle_ada_name(nullptr, 0), nullptr);
}

// Stream attributes write five or more characters for two; a chain of them
// grows well past the name's own length.
TEST(DemangleAda, OutputLongerThanTheName) {
  // Each round adds 5 characters to the name and 9 to the expected text, so 500 rounds turn 2501
  // characters into 4501. An output buffer sized from the name alone would be too small.
  std::string mangled = "a";
  std::string expected = "a";
  for (int i = 0; i < 500; ++i) {
    mangled += "SO__a";
    expected += "'Output.a";
  }
  EXPECT_EQ(take_text(demangle_ada_name(mangled.c_str(), 0)), expected);

  // The last attribute ends the name with no "__" after it, so no dot may follow the final
  // 'Output.
  EXPECT_EQ(take_text(demangle_ada_name("aSO__bSO__cSO", 0)), "a'Output.b'Output.c'Output");
}

// Names of the table with random changes: always a text, and no read past
// the end (the sanitizer build checks).
TEST(DemangleAda, ChangedNamesAreSafe) {
  // Mostly characters that mean something to the encoding, so changes tend to reach the decoder's
  // special cases.
  const std::string letters = "abxnz019_ODTKBENPSXRWIAF.<";
  std::vector<std::string> names;
  for (const table_case& c : read_table_cases("ada.tsv")) names.push_back(c.mangled);
  // The fixed seed repeats the same 40000 names on every run, so a failure can be reproduced.
  name_mutator mutator(777);
  for (int round = 0; round < 40000; ++round) {
    // Keeping 0 characters lets even the first one change, and a very short name may become empty.
    std::string name = mutator.change(names[mutator.next() % names.size()], letters, 0);
    ASSERT_TRUE(take_text(demangle_ada_name(name.c_str(), 0)).has_value()) << name;
  }
}

}  // namespace
