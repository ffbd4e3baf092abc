// The style table, the current style and the common entry's choice of
// demangler.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "support/demangle.h"
#include "table_cases.h"

namespace {

// Every test starts and ends with the initial style.
class DemangleCommon : public ::testing::Test {
 protected:
  void SetUp() override { set_demangling_style(DEMANGLE_STYLE_AUTO); }
  void TearDown() override { set_demangling_style(DEMANGLE_STYLE_AUTO); }
};

TEST_F(DemangleCommon, StyleTableRowsInOrder) {
  struct row {
    const char* name;
    int value;
    const char* description;
  };
  const row expected[] = {
      {"none", -1, "Demangling disabled"},
      {"auto", 0x100, "Automatic selection based on executable"},
      {"vesk-v3", 0x4000, "Vesk (ostra) V3 (Itanium C++ ABI) style demangling"},
      {"java", 0x4, "Java style demangling"},
      {"adan", 0x8000, "ADAN style demangling"},
      {"dlang", 0x10000, "DLANG style demangling"},
      {"rust", 0x20000, "Rust style demangling"},
  };
  size_t i = 0;
  for (; demangling_style_table[i].name; ++i) {
    ASSERT_LT(i, std::size(expected));
    EXPECT_STREQ(demangling_style_table[i].name, expected[i].name);
    EXPECT_EQ(demangling_style_table[i].value, expected[i].value);
    EXPECT_STREQ(demangling_style_table[i].description, expected[i].description);
  }
  EXPECT_EQ(i, std::size(expected));
  EXPECT_EQ(current_demangling_style(), DEMANGLE_STYLE_AUTO);
}

TEST_F(DemangleCommon, SetStyleAcceptsOnlyTableValues) {
  struct {
    int style;
    int result;
    int current_after;
  } cases[] = {
      {0x4, 0x4, 0x4},
      {0, 0, 0x4},
      {0x1, 0, 0x4},
      {0x8000, 0x8000, 0x8000},
      {0x3c104, 0, 0x8000},
      {-1, -1, -1},
      {0x20000, 0x20000, 0x20000},
      {-2, 0, 0x20000},
      {0x40000, 0, 0x20000},
      {0x4000, 0x4000, 0x4000},
      {0x10000, 0x10000, 0x10000},
      {0x100, 0x100, 0x100},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(set_demangling_style(c.style), c.result) << c.style;
    EXPECT_EQ(current_demangling_style(), c.current_after) << c.style;
  }
}

TEST_F(DemangleCommon, StyleFromNameIsExact) {
  struct {
    const char* name;
    int value;
  } cases[] = {
      {"none", -1},       {"auto", 0x100},   {"vesk-v3", 0x4000}, {"java", 4},  {"adan", 0x8000},
      {"dlang", 0x10000}, {"rust", 0x20000}, {"Auto", 0},         {"auto ", 0}, {"", 0},
      {"gnu-v3", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(demangling_style_from_name(c.name), c.value) << c.name;
  EXPECT_EQ(demangling_style_from_name(nullptr), 0);
}

TEST_F(DemangleCommon, StyleNoneCopiesEveryName) {
  set_demangling_style(-1);
  for (const char* name : {"_Z1fv", "_D3foo3barFZv", "pack__proc", "", "plain"}) {
    char* text = demangle_symbol(name, DEMANGLE_PARAMS | DEMANGLE_STYLE_DLANG);
    ASSERT_NE(text, nullptr) << name;
    EXPECT_NE(text, name);
    EXPECT_STREQ(text, name);
    std::free(text);
  }
}

TEST_F(DemangleCommon, StyleBitsChooseTheDemangler) {
  struct {
    int current;
    demangle_options options;
    const char* mangled;
    const char* expected;  // null: no result
  } cases[] = {
      // auto tries only the C++ demangler.
      {0x100, 0x1, "_D3foo3barFZv", nullptr},
      {0x100, 0x1, "pack__proc", nullptr},
      // Style bits in the options win over the current style.
      {0x100, 0x10001, "_D3foo3barFZv", "foo.bar()"},
      {0x100, 0x8000, "pack__proc", "pack.proc"},
      {0x8000, 0x10000, "_D3foo3barFZv", "foo.bar()"},
      // Without style bits the current style's are used.
      {0x8000, 0x1, "pack__proc", "pack.proc"},
      {0x10000, 0x1, "_D3foo3barFZv", "foo.bar()"},
      {0x10000, 0, "_Dmain", "D main"},
      // Ada is tried before D, and never fails.
      {0x100, 0x18000, "_D3foo3barFZv", "<_D3foo3barFZv>"},
      // A failed Java attempt goes on to D.
      {0x100, 0x10004, "_D3foo3barFZv", "foo.bar()"},
      // A failed C++ attempt under auto goes on to D when both are asked.
      {0x100, 0x10100, "_D3foo3barFZv", "foo.bar()"},
      // Under the plain C++ and Rust styles a failed C++ attempt ends it.
      {0x100, 0x14000, "_D3foo3barFZv", nullptr},
      {0x100, 0x30000, "_D3foo3barFZv", nullptr},
      {0x100, 0x28000, "pack__proc", nullptr},
      // Bits outside the style mask are not styles.
      {0x100, 0x40001, "pack__proc", nullptr},
  };
  for (const auto& c : cases) {
    set_demangling_style(c.current);
    auto text = take_text(demangle_symbol(c.mangled, c.options));
    SCOPED_TRACE(std::string(c.mangled) + " options " + std::to_string(c.options));
    expect_text(text, c.expected);
  }
  EXPECT_EQ(demangle_symbol(nullptr, 0x10000), nullptr);
}

TEST_F(DemangleCommon, CxxAndRustThroughTheEntry) {
  const char* rust_name = "_ZN4demo5outer5Point4norm17he9ca3c11d8e10d2cE";
  struct {
    demangle_options options;
    const char* mangled;
    const char* expected;
  } cases[] = {
      {0x1, "_Z1fv", "f()"},
      {0x4001, "_Z1fv", "f()"},
      // The plain C++ style keeps the Rust text and its hash.
      {0x4000, rust_name, "demo::outer::Point::norm::he9ca3c11d8e10d2c"},
      {0x100, rust_name, "demo::outer::Point::norm"},
      {0x20000, rust_name, "demo::outer::Point::norm"},
      // A C++ name that is not a Rust name: kept by auto, refused by rust.
      {0x20001, "_Z1fv", nullptr},
      {0x20101, "_Z1fv", nullptr},
  };
  for (const auto& c : cases) {
    auto text = take_text(demangle_symbol(c.mangled, c.options));
    SCOPED_TRACE(std::string(c.mangled) + " options " + std::to_string(c.options));
    expect_text(text, c.expected);
  }
  set_demangling_style(0x20000);
  EXPECT_FALSE(take_text(demangle_symbol("_Z1fv", DEMANGLE_PARAMS)).has_value());
  EXPECT_EQ(take_text(demangle_symbol(rust_name, DEMANGLE_PARAMS)).value_or(""),
            "demo::outer::Point::norm");

  EXPECT_EQ(take_text(demangle_rust_symbol(rust_name, 0)).value_or(""), "demo::outer::Point::norm");
  EXPECT_FALSE(take_text(demangle_rust_symbol("_Z1fv", DEMANGLE_PARAMS)).has_value());
  EXPECT_FALSE(take_text(demangle_rust_symbol("not_mangled", 0)).has_value());
}

}  // namespace
