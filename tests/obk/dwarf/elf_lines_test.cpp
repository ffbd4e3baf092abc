// The ELF vector's nearest-line order (DWARF 2-5, DWARF 1, stabs, the symbol
// table) and the separate debug files DWARF is found in.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <random>
#include <string>

#include "dwarf_test_util.h"
#include "tests/common/scratch.h"

using namespace dwtest;

namespace {

// Stabs of one unit: /src/ and a.c at `base`, main at `base` with lines 3,
// 4 and 5 at offsets 0, 4 and 10.
std::vector<std::pair<std::string, byte_vector>> stabs_sections(uint32_t base) {
  Bytes strings;
  strings.u8(0);
  auto add = [&](const char* s) {
    uint32_t at = static_cast<uint32_t>(strings.size());
    cstr(strings, s);
    return at;
  };
  const uint32_t dir = add("/src/"), file = add("a.c"), main = add("main:F1");
  Bytes stabs;
  auto entry = [&](uint32_t str, uint8_t type, uint16_t desc, uint32_t value) {
    stabs.u32(str).u8(type).u8(0).u16(desc).u32(value);
  };
  entry(0, 0, 6, static_cast<uint32_t>(strings.size()));  // the unit: its strings' size
  entry(dir, 0x64, 0, base);
  entry(file, 0x64, 0, base);
  entry(main, 0x24, 0, base);
  entry(0, 0x44, 3, 0);
  entry(0, 0x44, 4, 4);
  entry(0, 0x44, 5, 10);
  return {{".stab", stabs.data()}, {".stabstr", strings.data()}};
}

// DWARF 1 of one unit "one.c" over [0x1080, 0x10c0) with a line 40 from
// 0x1080 to 0x10a0.
std::vector<std::pair<std::string, byte_vector>> dwarf1_sections() {
  Bytes debug;
  debug.u32(0).u16(0x11);
  debug.u16(0x38);
  cstr(debug, "one.c");
  debug.u16(0x111).u32(0x1080).u16(0x121).u32(0x10c0).u16(0x106).u32(0);
  debug.put32_at(0, static_cast<uint32_t>(debug.size()));
  Bytes line;
  line.u32(28).u32(0x1080);
  line.u32(40).u16(0).u32(0);
  line.u32(41).u16(0).u32(0x20);
  return {{".debug", debug.data()}, {".line", line.data()}};
}

TEST(ElfNearestLine, DwarfThenDwarf1ThenStabsThenSymbols) {
  DebugFile f = two_functions();  // DWARF over [0x1000, 0x1040)
  for (auto& s : dwarf1_sections()) f.sections.push_back(s);
  for (auto& s : stabs_sections(0x10d0)) f.sections.push_back(s);
  f.symbols = {{"between", 0x1050, 0x10, STT_FUNC, STB_GLOBAL, 1}};
  Query q(f.build());
  ASSERT_TRUE(q.ok());
  struct Case {
    uint32_t offset;
    const char* file;
    const char* function;
    uint32_t line;
  };
  const Case cases[] = {
      {0x06, "/cu/unit.c", "f", 10},    // DWARF
      {0x84, "one.c", "between", 40},   // DWARF 1; the symbol table names the function
      {0xd6, "/src/a.c", "main", 4},    // stabs
      {0x54, "(null)", "between", 0},   // below every stab: the symbol table
  };
  for (const Case& c : cases) {
    Answer a = q.at(c.offset);
    EXPECT_TRUE(a.found) << c.offset;
    EXPECT_EQ(a.file, c.file) << c.offset;
    EXPECT_EQ(a.function, c.function) << c.offset;
    EXPECT_EQ(a.line, c.line) << c.offset;
  }
}

// Past the DWARF, the symbol table: of the function symbols whose sizes
// cover the offset, the one with the highest start, the largest of those,
// the first of equal ones; where none covers it, the symbol of any kind
// with the highest start at or below it, chosen so (a label too).  A local
// label inside a function does not name it, and no answer depends on what
// was asked before: each asked alone and in runs, as a stripped library's
// ".L93" was named, or not, after what came before.
TEST(ElfNearestLine, SymbolTableAnswersTakeTheCoveringFunctionWithTheHighestStart) {
  DebugFile f = two_functions();  // DWARF over [0x1000, 0x1040)
  f.symbols = {{"small", 0x1050, 0x10, STT_FUNC, STB_GLOBAL, 1},
               {"large", 0x1050, 0x20, STT_FUNC, STB_GLOBAL, 1},
               {"large_too", 0x1050, 0x20, STT_FUNC, STB_GLOBAL, 1},
               {"inner", 0x1058, 0x4, STT_FUNC, STB_GLOBAL, 1},
               {".L93", 0x1066, 0, STT_NOTYPE, STB_LOCAL, 1},
               {"data", 0x1060, 0x4, STT_OBJECT, STB_GLOBAL, 1},
               {"unsized", 0x1080, 0, STT_FUNC, STB_GLOBAL, 1},
               {".L7", 0x1084, 0, STT_NOTYPE, STB_LOCAL, 1},
               {"to_the_end", 0x1090, 0xffffffff, STT_FUNC, STB_GLOBAL, 1},
               {".L8", 0x1094, 0, STT_NOTYPE, STB_LOCAL, 1}};
  expect_in_every_run(f.build(),
                      {not_found(0x40),
                       {0x50, "large", "(null)", 0},
                       {0x54, "large", "(null)", 0},
                       {0x59, "inner", "(null)", 0},
                       {0x5c, "large", "(null)", 0},  // past inner, still in large
                       {0x66, "large", "(null)", 0},  // the label inside large
                       {0x6a, "large", "(null)", 0},
                       {0x75, ".L93", "(null)", 0},  // past large: nothing covers it
                       {0x80, "unsized", "(null)", 0},
                       {0x86, ".L7", "(null)", 0},
                       {0x98, "to_the_end", "(null)", 0}},  // its end past 32 bits
                      "symbols only");
}

// The same rule over symbol tables drawn at random (functions and labels,
// sized, unsized and reaching past 32 bits, overlapping or not), at every
// offset, against a search of every symbol.  Where two symbols tie on
// start and size, either may answer.
TEST(ElfNearestLine, SymbolTableAnswersFollowTheRuleOnRandomTables) {
  struct Sym {
    uint32_t offset;
    uint32_t size;  // 1 for an unsized one, as the search counts it
    bool function;
    std::string name;
  };
  std::mt19937 draw(5);
  for (int table = 0; table < 300; ++table) {
    DebugFile f;
    std::vector<Sym> syms;
    for (uint32_t i = 0, n = 1 + draw() % 12; i < n; ++i) {
      const uint32_t size = draw() % 17 == 0 ? UINT32_MAX - draw() % 4
                            : draw() % 3 == 0 ? 0
                                                : draw() % 0x30;
      Sym s{static_cast<uint32_t>(draw() % 0x40), size == 0 ? 1 : size, draw() % 3 != 0,
            "s" + std::to_string(i)};
      f.symbols.push_back({s.name, 0x1000 + s.offset, size, s.function ? STT_FUNC : STT_NOTYPE,
                           draw() % 2 == 0 ? STB_LOCAL : STB_GLOBAL, 1});
      syms.push_back(s);
    }
    Query q(f.build());
    ASSERT_TRUE(q.ok());
    for (uint32_t offset = 0; offset < 0x80; ++offset) {
      auto better = [](const Sym& s, const Sym* than) {
        return than == nullptr || s.offset > than->offset ||
               (s.offset == than->offset && s.size > than->size);
      };
      const Sym* best = nullptr;
      for (const Sym& s : syms)
        if (s.function && s.offset <= offset && uint64_t{s.offset} + s.size > offset &&
            better(s, best))
          best = &s;
      const bool covered = best != nullptr;
      for (const Sym& s : syms)
        if (!covered && s.offset <= offset && better(s, best)) best = &s;
      const Answer a = q.at(offset);
      ASSERT_EQ(a.found, best != nullptr) << table << " " << offset;
      if (best == nullptr) continue;
      bool tied = false;
      for (const Sym& s : syms)
        tied |= s.offset == best->offset && s.size == best->size &&
                (s.function || !covered) && a.function == s.name;
      EXPECT_TRUE(tied) << "table " << table << ", offset " << offset << ": " << a.function
                        << ", not " << best->name;
    }
  }
}

TEST(ElfNearestLine, StabsAnswerWhenNoDwarfDoes) {
  DebugFile f;
  f.sections = stabs_sections(0x1000);
  Query q(f.build());
  Answer a = q.at(6);
  EXPECT_TRUE(a.found);
  EXPECT_EQ(a.file, "/src/a.c");
  EXPECT_EQ(a.function, "main");
  EXPECT_EQ(a.line, 4u);
  EXPECT_EQ(q.at(10).line, 5u);
}

std::string fixture(const std::string& name) {
  return std::string(VT_FIXTURES) + "/dwarf/" + name;
}

// Runs in a fresh folder that holds copies of the named fixtures (their
// folders made as needed), and goes back at the end.
class InFolder {
 public:
  std::string copy(const std::string& from, const std::string& to) {
    return scratch_.write(to, fixture::read_file(from));
  }

 private:
  test_common::Scratch scratch_;
  test_common::WorkingDirectory here_{scratch_.path()};
};

Answer ask(const std::string& path, uint32_t offset) {
  Query q(Query::at_path{path});
  return q.at(offset);
}

TEST(SeparateDebugFiles, FoundByBuildId) {
  const std::string id_file = ".build-id/de/bffeac620aa6a039ed1a8f4344adfc433c60df.debug";
  InFolder folder;
  std::string exe = folder.copy(fixture("stripped-id.exe"), "stripped-id.exe");
  EXPECT_FALSE(ask(exe, 0x59).line != 0);  // not yet where a search looks
  folder.copy(fixture("build-id/" + id_file), id_file);
  Answer a = ask(exe, 0x59);
  EXPECT_TRUE(a.found);
  EXPECT_EQ(a.file, "/src/lines.c");
  EXPECT_EQ(a.function, "sum_squares");
  EXPECT_EQ(a.line, 14u);
}

TEST(SeparateDebugFiles, FoundByDebugLinkWhenItsChecksumMatches) {
  InFolder folder;
  std::string exe = folder.copy(fixture("stripped-link.exe"), "dir/stripped-link.exe");
  std::string debug = folder.copy(fixture("linked.debug"), "dir/.debug/linked.debug");
  Answer a = ask(exe, 0xf8);
  EXPECT_EQ(a.file, "/src/util.c");
  EXPECT_EQ(a.line, 7u);
  // A file of that name whose checksum differs is passed over.
  fixture::byte_vector changed = fixture::read_file(debug);
  changed.back() ^= 1;
  fixture::write_file(debug, changed);
  EXPECT_EQ(ask(exe, 0xf8).line, 0u);
}

}  // namespace
