// Line lookup from stabs on byte-built files: functions, source-file
// pairs, included files, files without functions, the cache, relocated
// stabs, and hostile string offsets and sizes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../symbols/sym_test_util.h"

namespace {

constexpr uint8_t N_UNDF = 0, N_FUN = 0x24, N_SLINE = 0x44, N_SO = 0x64, N_SOL = 0x84;

struct Stab {
  uint32_t strx;
  uint8_t type;
  uint16_t desc;
  uint32_t value;
};

fixture::byte_vector stab_bytes(const std::vector<Stab>& stabs) {
  fixture::Bytes b;
  for (const Stab& s : stabs) b.u32(s.strx).u8(s.type).u8(0).u16(s.desc).u32(s.value);
  return b.data();
}

fixture::byte_vector text(std::string_view s) { return fixture::byte_vector(s.begin(), s.end()); }

struct StabFile {
  std::vector<Stab> stabs;
  std::string strings;
  const char* stab_name = ".stab";
  const char* str_name = ".stabstr";
  // A relocation of the stab word at this offset against .text's section
  // symbol (type 1: R_386_32), when not 0.
  uint32_t reloc_offset = 0;
  uint8_t reloc_type = 1;

  fixture::byte_vector build() const {
    fixture::Elf32Builder b;
    size_t text_index = b.add_section({.name = ".text", .flags = fixture::SHF_ALLOC |
                                                                 fixture::SHF_EXECINSTR,
                                       .data = fixture::byte_vector(0x400, 0x90)});
    size_t stab_index = b.add_section({.name = stab_name, .data = stab_bytes(stabs), .align = 4});
    b.add_section({.name = str_name, .data = text(strings)});
    if (reloc_offset != 0) {
      fixture::Bytes sym;
      sym.fill(16);                                                       // the null symbol
      sym.u32(0).u32(0).u32(0).u8(3).u8(0).u16(uint16_t(text_index));  // .text, STT_SECTION
      size_t strtab = b.add_section({.name = ".strtab", .type = 3, .data = {0}});
      size_t symtab = b.add_section({.name = ".symtab", .type = 2, .data = sym.data(),
                                     .link = uint32_t(strtab), .info = 2, .align = 4,
                                     .entsize = 16});
      fixture::Bytes rel;
      rel.u32(reloc_offset).u32((1u << 8) | reloc_type);
      b.add_section({.name = std::string(".rel") + stab_name, .type = 9, .data = rel.data(),
                     .link = uint32_t(symtab), .info = uint32_t(stab_index), .align = 4,
                     .entsize = 8});
    }
    return b.build();
  }
};

struct Answer {
  bool ok = false;
  bool found = false;
  std::string file, function;
  uint32_t line = 0;
};

struct Lookup : test_common::Opened {
  obk_section* text;
  void* state = nullptr;
  std::vector<obk_symbol*> symbols;  // null-terminated, as the caller passes them
  explicit Lookup(const StabFile& f) : Opened(symtest::open_elf(f.build(), "stabs.o")) {
    text = h != nullptr ? obk_section_by_name(h, ".text") : nullptr;
    if (h != nullptr) symbols = symtest::read_symbols(h);
    symbols.push_back(nullptr);
  }
  Answer at(uint32_t offset) {
    Answer a;
    const char* file = nullptr;
    const char* function = nullptr;
    a.ok = _obk_stab_nearest_line(h, symbols.data(), text, offset, &a.found, &file, &function, &a.line,
                                  &state);
    a.file = file != nullptr ? file : "(none)";
    a.function = function != nullptr ? function : "(none)";
    return a;
  }
};

void expect(const Answer& a, bool found, const std::string& file, const std::string& function,
            uint32_t line) {
  EXPECT_TRUE(a.ok);
  EXPECT_EQ(a.found, found);
  EXPECT_EQ(a.file, file);
  EXPECT_EQ(a.function, function);
  EXPECT_EQ(a.line, line);
}

// Strings: "" (0), "src/" (1), "a.c" (6), "main:F1" (10), "helper:f1" (18).
const char kStrings[] = "\0src/\0a.c\0main:F1\0helper:f1";
StabFile two_functions() {
  StabFile f;
  f.strings.assign(kStrings, sizeof kStrings);
  f.stabs = {{0, N_UNDF, 9, uint32_t(sizeof kStrings)},
             {1, N_SO, 0, 0x100},
             {6, N_SO, 0, 0x100},
             {10, N_FUN, 0, 0x100},
             {0, N_SLINE, 3, 0},
             {0, N_SLINE, 4, 4},
             {0, N_SLINE, 5, 10},
             {18, N_FUN, 0, 0x200},
             {0, N_SLINE, 20, 0},
             {0, N_SO, 0, 0x300}};
  return f;
}

TEST(StabsLineLookup, FunctionsLinesAndTheDirectoryFilePair) {
  Lookup l(two_functions());
  ASSERT_NE(l.h, nullptr);
  struct Case {
    uint32_t address;
    bool found;
    const char* file;
    const char* function;
    uint32_t line;
  } cases[] = {
      {0x100, true, "src/a.c", "main", 3},    // at the function's first line
      {0x106, true, "src/a.c", "main", 4},    // between line entries
      {0x108, true, "src/a.c", "main", 4},    // again, from the cache
      {0x10a, true, "src/a.c", "main", 5},    // at the last line entry
      {0x1ff, true, "src/a.c", "main", 5},    // past it, before the next function
      {0x200, true, "src/a.c", "helper", 20},
      {0x5000, true, "src/a.c", "helper", 20},  // up to the end marker
      {0x50, false, "stabs.o", "(none)", 0},  // below every entry
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    expect(l.at(c.address), c.found, c.file, c.function, c.line);
  }
}

TEST(StabsLineLookup, AbsoluteNamesIncludedFilesAndFilesWithoutFunctions) {
  // "" (0), "/usr/x.c" (1), "inc.h" (10), "b.c" (16), "f:F1" (20)
  const char strings[] = "\0/usr/x.c\0inc.h\0b.c\0f:F1";
  StabFile f;
  f.strings.assign(strings, sizeof strings);
  f.stabs = {{0, N_UNDF, 0, uint32_t(sizeof strings)},
             {1, N_SO, 0, 0x10},
             {20, N_FUN, 0, 0x10},
             {0, N_SLINE, 7, 0},
             {10, N_SOL, 0, 0x14},
             {0, N_SLINE, 8, 8},
             {0, N_SO, 0, 0x40},
             {16, N_SO, 0, 0x40},
             {0, N_SLINE, 30, 0x44},
             {0, N_SO, 0, 0x50}};
  Lookup l(f);
  ASSERT_NE(l.h, nullptr);
  expect(l.at(0x12), true, "/usr/x.c", "f", 7);
  expect(l.at(0x1a), true, "inc.h", "f", 8);
  expect(l.at(0x46), true, "b.c", "(none)", 30);  // line values are absolute here
}

TEST(StabsLineLookup, TheOtherSectionPairAndFilesWithoutStabs) {
  StabFile gdb = two_functions();
  gdb.stab_name = "$GDB_SYMBOLS$";
  gdb.str_name = "$GDB_STRINGS$";
  Lookup l(gdb);
  ASSERT_NE(l.h, nullptr);
  expect(l.at(0x106), true, "src/a.c", "main", 4);

  StabFile none = two_functions();
  none.stab_name = ".comment";
  Lookup n(none);
  ASSERT_NE(n.h, nullptr);
  expect(n.at(0x106), false, "stabs.o", "(none)", 0);
  void* kept = n.state;
  EXPECT_NE(kept, nullptr);  // later calls return at once
  expect(n.at(0x106), false, "stabs.o", "(none)", 0);
  EXPECT_EQ(n.state, kept);

  // Stabs without a function or file to index: the state is kept too, so
  // that later calls do not read the stabs again.
  StabFile lines_only;
  lines_only.strings.assign("\0", 1);
  lines_only.stabs = {{0, N_SLINE, 1, 0x10}, {0, N_SLINE, 2, 0x20}};
  Lookup unindexed(lines_only);
  ASSERT_NE(unindexed.h, nullptr);
  expect(unindexed.at(0x10), false, "stabs.o", "(none)", 0);
  kept = unindexed.state;
  EXPECT_NE(kept, nullptr);
  expect(unindexed.at(0x20), false, "stabs.o", "(none)", 0);
  EXPECT_EQ(unindexed.state, kept);
}

TEST(StabsLineLookup, StabsAreRelocatedInRelocatableFiles) {
  StabFile f = two_functions();
  f.reloc_offset = 3 * 12 + 8;  // the value of main's N_FUN
  Lookup l(f);
  ASSERT_NE(l.h, nullptr);
  l.text->vma = 0x1000;
  // main now starts at 0x1100; the lookup adds the section's address.
  expect(l.at(0x106), true, "src/a.c", "main", 4);
  expect(l.at(0x1ff), true, "src/a.c", "main", 5);

  StabFile pcrel = two_functions();
  pcrel.reloc_offset = 3 * 12 + 8;
  pcrel.reloc_type = 2;  // R_386_PC32
  Lookup bad(pcrel);
  ASSERT_NE(bad.h, nullptr);
  test_common::LibraryMessages messages;
  obk_set_error(OBK_ERR_NONE);
  Answer a = bad.at(0x106);
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(obk_current_error(), OBK_ERR_INVALID_OP);
  EXPECT_EQ(messages.all(), "unsupported .stab relocation\n");
}

TEST(StabsLineLookup, HostileStringsAndSizes) {
  // An empty string section: nothing to name, and no byte to end a string.
  StabFile empty = two_functions();
  empty.strings.clear();
  Lookup e(empty);
  ASSERT_NE(e.h, nullptr);
  expect(e.at(0x106), false, "stabs.o", "(none)", 0);

  // Offsets past the strings name nothing; a last string without its NUL
  // ends at the section's end; a unit size past the strings is ignored.
  StabFile wild;
  wild.strings = std::string("\0main", 5);  // no NUL at the end
  wild.stabs = {{0, N_UNDF, 0, 0x7fffffff},
                {0x7ffffff0, N_SO, 0, 0x100},
                {1, N_FUN, 0, 0x100},
                {0, N_SLINE, 9, 0},
                {0xfffffff0, N_FUN, 0, 0x200},
                {0, N_SLINE, 10, 0},
                {0, N_UNDF, 0, 4},
                {0xfffffffe, N_SOL, 0, 0x300}};
  Lookup w(wild);
  ASSERT_NE(w.h, nullptr);
  expect(w.at(0x100), true, "(none)", "mai", 9);
  expect(w.at(0x204), true, "(none)", "(none)", 10);

  // A stab section whose size is no multiple of 12: the tail is ignored.
  StabFile ragged = two_functions();
  Lookup r(ragged);
  ASSERT_NE(r.h, nullptr);
  obk_section_by_name(r.h, ".stab")->size -= 5;  // cuts the last stab short
  expect(r.at(0x106), true, "src/a.c", "main", 4);
}

}  // namespace
