// Generic symbols: class letters, symbol information, the flags printout,
// local labels, output symbols and minisymbols.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <deque>
#include <string>

#include "sym_test_util.h"
#include "tests/common/printed.h"

namespace {

using test_common::Opened;

// One symbol and the letter expected for it. The section name is only a prefix; the loop adds a
// suffix to it.
struct LetterCase {
  const char* section;  // null: the symbol has no section
  uint32_t section_flags;
  uint32_t symbol_flags;
  char letter;
};

// Checks the order in which a letter is chosen. Weak, unique and indirect-function flags win over
// the section; then a known name prefix decides, and after that the section flags. A global symbol
// gets the upper-case form where the letter has one, and a symbol that is neither local nor global
// gets a question mark.
TEST(SymbolClass, LettersBySectionAndFlags) {
  Opened h(symtest::memory_handle({}));
  const uint32_t L = OBK_SYM_LOCAL, G = OBK_SYM_GLOBAL;
  const LetterCase cases[] = {
      {".text.startup", OBK_SEC_CODE, G, 'T'},
      {".textual", 0, L, 't'},
      {".sdata2", 0, L, 'g'},
      {".debug_info", 0, L, 'N'},
      {".bss.x", 0, G, 'B'},
      {".rodata.str1.1", 0, L, 'r'},
      {".data", 0, L | OBK_SYM_WEAK | OBK_SYM_FUNCTION, 'W'},
      {".data", 0, L | OBK_SYM_WEAK | OBK_SYM_OBJECT, 'V'},
      {".data", 0, 0, '?'},
      {".data", 0, G | OBK_SYM_INDIRECT_FUNCTION, 'i'},
      {".data", 0, OBK_SYM_UNIQUE_GLOBAL, 'u'},
      {"zerovars", 0, G, 'B'},
      // Writable data in sections named like code sections is data.
      {".init_array", OBK_SEC_DATA, L, 'd'},
      {".fini_array", OBK_SEC_DATA, G, 'D'},
      {".init_array", OBK_SEC_DATA | OBK_SEC_SMALL_DATA, L, 'g'},
      {".init", OBK_SEC_CODE, L, 't'},
      {".fini", OBK_SEC_CODE | OBK_SEC_DATA, G, 'T'},
      {".text.rodata", OBK_SEC_DATA | OBK_SEC_READONLY, L, 't'},
      // No prefix matches: the section flags decide.
      {"seg1", OBK_SEC_CODE, L, 't'},
      {"seg1", OBK_SEC_DATA | OBK_SEC_READONLY, L, 'r'},
      {"seg1", OBK_SEC_DATA | OBK_SEC_SMALL_DATA, L, 'g'},
      {"seg1", OBK_SEC_DATA, G, 'D'},
      {"seg1", OBK_SEC_HAS_CONTENTS | OBK_SEC_DEBUGGING, L, 'N'},
      {"seg1", OBK_SEC_HAS_CONTENTS | OBK_SEC_READONLY, L, 'n'},
      {"seg1", OBK_SEC_HAS_CONTENTS, L, '?'},
      {"seg1", OBK_SEC_SMALL_DATA, L, 's'},
      {"seg1", 0, G, 'B'},
      {"seg1", OBK_SEC_COMMON, G, 'C'},
      {nullptr, 0, L, '?'},
  };
  // A deque does not move its strings when it grows, so the c_str pointers handed to the sections
  // stay valid through the loop. A growing vector could move short strings and leave such pointers
  // dangling.
  std::deque<std::string> names;
  for (const LetterCase& c : cases) {
    obk_section* s = nullptr;
    if (c.section != nullptr) {
      // A name of its own per case, with the case's prefix.
      names.push_back(std::string(c.section) + "." + std::to_string(names.size()));
      // The suffix is the number of names so far, so the first case becomes .text.startup.0.
      // Without it the repeated .data and seg1 rows would ask for the same section name again.
      s = obk_section_create(h.h, names.back().c_str());
      ASSERT_NE(s, nullptr);
      s->flags = c.section_flags;
    }
    obk_symbol sym{};
    sym.owner = h.h;
    sym.name = "x";
    sym.section = s;
    sym.flags = c.symbol_flags;
    EXPECT_EQ(obk_symbol_class_letter(&sym), c.letter)
        << (c.section ? c.section : "(none)") << " flags " << std::hex << c.symbol_flags;
  }
}

// The shared standard sections decide by identity, without an owning handle. Undefined symbols
// split into U, w for weak and v for weak objects; common and indirect have one letter each, and
// absolute follows the binding.
TEST(SymbolClass, StandardSections) {
  const struct {
    obk_section* section;
    uint32_t flags;
    char letter;
  } cases[] = {
      {obk_und_section(), 0, 'U'},
      {obk_und_section(), OBK_SYM_WEAK, 'w'},
      {obk_und_section(), OBK_SYM_WEAK | OBK_SYM_OBJECT, 'v'},
      {obk_com_section(), OBK_SYM_GLOBAL, 'C'},
      {obk_ind_section(), OBK_SYM_GLOBAL, 'I'},
      {obk_abs_section(), OBK_SYM_LOCAL, 'a'},
      {obk_abs_section(), OBK_SYM_GLOBAL, 'A'},
  };
  for (const auto& c : cases) {
    obk_symbol sym{};
    sym.section = c.section;
    sym.flags = c.flags;
    EXPECT_EQ(obk_symbol_class_letter(&sym), c.letter) << c.section->name;
  }
  // Just the three undefined letters count, and case matters: the upper-case form of one says
  // nothing about the other.
  for (char c : std::string("UvwabCTt?"))
    EXPECT_EQ(obk_is_undefined_class(c), c == 'U' || c == 'v' || c == 'w') << c;
}

TEST(SymbolInfo, ValueIsAddressUnlessUndefined) {
  Opened h(symtest::memory_handle({}));
  obk_section* s = obk_section_create(h.h, ".data");
  s->vma = 0x1000;
  obk_symbol sym{};
  sym.name = "thing";
  sym.section = s;
  sym.value = 0x24;
  sym.flags = OBK_SYM_GLOBAL;
  obk_symbol_info info{};
  obk_fill_symbol_info(&sym, &info);
  // The section address is added to the symbol's value: 0x1000 + 0x24.
  EXPECT_EQ(info.value, 0x1024u);
  EXPECT_EQ(info.type, 'D');
  EXPECT_STREQ(info.name, "thing");
  sym.section = obk_und_section();
  // A nonzero value is left in on purpose: for an undefined symbol the reported value must be 0
  // whatever the symbol holds.
  sym.value = 0x24;
  obk_fill_symbol_info(&sym, &info);
  EXPECT_EQ(info.value, 0u);
  EXPECT_EQ(info.type, 'U');
}

// Captures what the library prints to a stream, so that the exact spacing can be compared as a
// string.
std::string printout(obk_handle* h, const obk_symbol& sym) {
  return test_common::printed([&](FILE* f) { obk_print_symbol_value_flags(h, f, &sym); });
}

TEST(SymbolPrint, ValueAndSevenColumns) {
  Opened h(symtest::memory_handle({}));
  obk_section* s = obk_section_create(h.h, ".text");
  s->vma = 0x100;
  obk_symbol sym{};
  sym.section = s;
  sym.value = 0x10;
  const struct {
    uint32_t flags;
    const char* text;
  } cases[] = {
      {OBK_SYM_LOCAL | OBK_SYM_GLOBAL, "00000110 !      "},
      {OBK_SYM_LOCAL | OBK_SYM_DEBUGGING | OBK_SYM_FILE, "00000110 l    df"},
      {OBK_SYM_GLOBAL | OBK_SYM_FUNCTION, "00000110 g     F"},
      {OBK_SYM_UNIQUE_GLOBAL | OBK_SYM_OBJECT, "00000110 u     O"},
      {OBK_SYM_WEAK | OBK_SYM_CONSTRUCTOR | OBK_SYM_WARNING | OBK_SYM_INDIRECT, "00000110  wCWI  "},
      {OBK_SYM_INDIRECT_FUNCTION | OBK_SYM_DYNAMIC, "00000110     iD "},
  };
  for (const auto& c : cases) {
    sym.flags = c.flags;
    EXPECT_EQ(printout(h.h, sym), c.text);
  }
  // Without a section there is no address to add, so the bare value 0x10 is printed.
  sym.section = nullptr;
  sym.flags = 0;
  EXPECT_EQ(printout(h.h, sym), "00000010        ");
}

// The flags are asked first. Any of the four in the loop settles the answer as false, even beside
// the local flag and with a name like .L1. Otherwise the target judges the name, and a null name
// is never a local label.
TEST(SymbolLocalLabel, ByFlagsThenTarget) {
  Opened h(symtest::memory_handle({}));
  obk_symbol sym{};
  sym.name = ".L1";
  sym.flags = OBK_SYM_LOCAL;
  EXPECT_EQ(obk_symbol_is_local_label(h.h, &sym), h->target->is_local_label_name(h.h, ".L1"));
  for (uint32_t f : {OBK_SYM_GLOBAL, OBK_SYM_WEAK, OBK_SYM_SECTION_SYM, OBK_SYM_FILE}) {
    sym.flags = OBK_SYM_LOCAL | f;
    EXPECT_FALSE(obk_symbol_is_local_label(h.h, &sym)) << f;
  }
  sym.flags = OBK_SYM_LOCAL;
  sym.name = nullptr;
  EXPECT_FALSE(obk_symbol_is_local_label(h.h, &sym));
}

// The refusal depends on how the handle was opened and not on the list: even an empty one is
// turned down.
TEST(SymbolOutput, RefusedOnAReadHandle) {
  Opened h(symtest::memory_handle({}));
  obk_symbol* none[1] = {nullptr};
  EXPECT_FALSE(obk_set_output_symbols(h.h, none, 0));
  EXPECT_EQ(obk_current_error(), OBK_ERR_INVALID_OP);
}

TEST(SymbolStubs, FormatsWithoutSymbols) {
  const obk_target& plain = *symtest::plain_vector();
  Opened h(symtest::memory_handle({}));
  h->target = &plain;
  obk_symbol sym{};
  bool hidden;
  const char* file;
  const char* function;
  uint32_t line;
  // The stub runs while the arguments are evaluated, so the error it sets is there when the body
  // checks it. Clearing the error afterwards makes each stub set its own instead of passing on the
  // previous one's.
  auto invalid = [](auto result, auto expected) {
    bool ok = result == expected && obk_current_error() == OBK_ERR_INVALID_OP;
    obk_set_error(OBK_ERR_NONE);
    return ok;
  };
  // Starts from a clear error, so that the first stub cannot pass on one left by earlier work.
  obk_set_error(OBK_ERR_NONE);
  EXPECT_TRUE(invalid(plain.symbol_version_string(h.h, &sym, &hidden), nullptr));
  EXPECT_TRUE(invalid(plain.get_lineno(h.h, &sym), nullptr));
  EXPECT_TRUE(invalid(
      plain.find_nearest_line(h.h, nullptr, nullptr, 0, &file, &function, &line, nullptr), false));
  EXPECT_TRUE(invalid(plain.find_line(h.h, nullptr, &sym, &file, &line), false));
  EXPECT_TRUE(invalid(plain.find_inliner_info(h.h, &file, &function, &line), false));
  EXPECT_TRUE(invalid(plain.make_debug_symbol(h.h, nullptr, 0), nullptr));
  void* array = nullptr;
  uint32_t size = 0;
  EXPECT_TRUE(invalid(plain.read_minisymbols(h.h, false, &array, &size), -1));
  EXPECT_TRUE(invalid(plain.minisymbol_to_symbol(h.h, false, &array, &sym), nullptr));
  obk_symbol* made = nullptr;
  EXPECT_TRUE(invalid(plain.synthetic_symbols(h.h, 0, nullptr, 0, nullptr, &made), -1));
  // The exception among the stubs: reading dynamic symbols reports an empty table with no error.
  // The check relies on the last call above having cleared the error.
  EXPECT_EQ(plain.read_dynamic_symbols(h.h, nullptr), 0);
  EXPECT_EQ(obk_current_error(), OBK_ERR_NONE);
  // Restores the ELF vector before the handle is closed at the end of the scope.
  h->target = &elf32_i386_vec;
}

}  // namespace
