// Damaged DWARF: each input gives the reader's message (or none) and an
// answer of "not found" or of what was still readable; never a crash, a read
// outside the data, a hang or an endless allocation.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <tuple>

#include "dwarf_test_util.h"
#include "obk/dwarf/dwarf2_internal.h"

using namespace dwtest;

namespace {

byte_vector& section(DebugFile& f, const char* name) {
  for (auto& [n, data] : f.sections)
    if (n == name) return data;
  static byte_vector none;
  return none;
}

void put32(byte_vector& v, size_t at, uint32_t value) {
  for (int i = 0; i < 4; ++i) v[at + i] = static_cast<uint8_t>(value >> (8 * i));
}

// Offsets in the unit of two_functions(): the unit's first entry begins at
// 11; its abbreviation number is the byte there.
constexpr size_t kFirstEntry = 11;

struct HostileCase {
  const char* what;
  std::function<byte_vector()> make;
  bool found;
  uint32_t line;  // when found
  const char* messages;
};

// The unit's abbreviation of standard_abbrevs(), for tables written anew.
Abbrev unit_abbrev() {
  return {1, DW_TAG_compile_unit, true,
          {{DW_AT_name, DW_FORM_string}, {DW_AT_stmt_list, DW_FORM_data4},
           {DW_AT_low_pc, DW_FORM_addr}, {DW_AT_high_pc, DW_FORM_data4},
           {DW_AT_comp_dir, DW_FORM_string}, {DW_AT_language, DW_FORM_data1}}};
}

const char kBadFile[] = "DWARF error: mangled line number section (bad file number)\n";

TEST(DwarfHostile, DamagedInputsAnswerSafely) {
  const HostileCase cases[] = {
      {"unit length past the section",
       [] {
         DebugFile f = two_functions();
         put32(section(f, ".debug_info"), 0, 0x7ffffff0);
         return f.build();
       },
       false, 0, ""},
      {"missing abbreviation number",
       [] {
         DebugFile f = two_functions();
         section(f, ".debug_info")[kFirstEntry] = 40;
         return f.build();
       },
       false, 0, "DWARF error: could not find abbrev number 40\n"},
      {"abbreviation numbers that repeat end the table",
       [] {
         DebugFile f = two_functions();
         section(f, ".debug_abbrev") = abbrev_table(
             {unit_abbrev(),
              {1, DW_TAG_variable, false, {}},
              {2, DW_TAG_subprogram, false,
               {{DW_AT_name, DW_FORM_string}, {DW_AT_low_pc, DW_FORM_addr},
                {DW_AT_high_pc, DW_FORM_data4}, {DW_AT_decl_file, DW_FORM_data1},
                {DW_AT_decl_line, DW_FORM_data1}}}});
         return f.build();
       },
       false, 0, "DWARF error: could not find abbrev number 2\n"},
      {"unknown form",
       [] {
         DebugFile f = two_functions();
         section(f, ".debug_abbrev") = abbrev_table(
             {unit_abbrev(),
              {2, DW_TAG_subprogram, false, {{DW_AT_name, 0x7f}}}});
         return f.build();
       },
       false, 0, "DWARF error: invalid or unhandled FORM value: 0x7f\n"},
      {"attributes past the unit's end",
       [] {
         DebugFile f = two_functions();
         // The unit ends behind the first entry's name and stmt_list.
         put32(section(f, ".debug_info"), 0, 7 + 1 + 7 + 4);
         return f.build();
       },
       true, 10,
       "DWARF error: info pointer extends beyond end of attributes\n"
       "DWARF error: info pointer extends beyond end of attributes\n"
       "DWARF error: info pointer extends beyond end of attributes\n"
       "DWARF error: info pointer extends beyond end of attributes\n"},
      {"line program cut inside an opcode",
       [] {
         DebugFile f = two_functions();
         LineProgram lp = line_rows({{0x1000, 10}}, 0x1040);
         lp.program.u8(0).u8(5).u8(2).u8(0x10);  // set_address without its bytes
         section(f, ".debug_line") = lp.build();
         return f.build();
       },
       true, 10, ""},
      {"unknown extended opcode",
       [] {
         DebugFile f = two_functions();
         LineProgram lp = line_rows({{0x1000, 10}}, 0x1040);
         lp.program.u8(0).u8(1).u8(0x42);
         section(f, ".debug_line") = lp.build();
         return f.build();
       },
       false, 0, "DWARF error: mangled line number section\n"},
      {"file number out of range",
       [] {
         DebugFile f = two_functions();
         LineProgram lp;
         lp.files = {{"unit.c", 0}};
         lp.set_file(9).set_address(0x1000).advance_line(9).copy();
         lp.set_address(0x1040).end_sequence();
         section(f, ".debug_line") = lp.build();
         return f.build();
       },
       true, 10, kBadFile},
      {"line section too small",
       [] {
         DebugFile f = two_functions();
         section(f, ".debug_line").resize(10);
         return f.build();
       },
       false, 0, "DWARF error: line info section is too small (10)\n"},
      {"line program longer than its section",
       [] {
         DebugFile f = two_functions();
         put32(section(f, ".debug_line"), 0, 0x1000);
         return f.build();
       },
       false, 0,
       "DWARF error: line info data is bigger (0x1000) than the space remaining in the section "
       "(0x56)\n"},
      {"line program of version 6",
       [] {
         DebugFile f = two_functions();
         section(f, ".debug_line")[4] = 6;
         return f.build();
       },
       false, 0, "DWARF error: unhandled .debug_line version 6\n"},
      {"line program offset past its section",
       [] {
         DebugFile f = two_functions();
         // stmt_list follows the name "unit.c" of the first entry.
         put32(section(f, ".debug_info"), kFirstEntry + 8, 0x400);
         return f.build();
       },
       false, 0, "DWARF error: offset (1024) greater than or equal to .debug_line size (90)\n"},
      {"no abbreviation section",
       [] {
         DebugFile f = two_functions();
         f.sections.erase(f.sections.begin());
         return f.build();
       },
       false, 0, "DWARF error: can't find .debug_abbrev section.\n"},
  };
  for (const HostileCase& c : cases) {
    test_common::LibraryMessages messages;
    Query q(c.make());
    ASSERT_TRUE(q.ok()) << c.what;
    Answer a = q.at(0);
    EXPECT_EQ(a.found, c.found) << c.what;
    if (c.found) EXPECT_EQ(a.line, c.line) << c.what;
    EXPECT_EQ(messages.all(), c.messages) << c.what;
  }
}

// An entry that the scan passes over whole, all of whose values have fixed
// sizes, cut off by the unit's end: the position stops at the end, and
// each value that begins there is reported, as when the values are passed
// over one by one.  The unit is then unreadable (its entries do not end).
TEST(DwarfHostile, EntriesPassedOverWholeStopAtTheUnitsEnd) {
  constexpr uint32_t kMember = 0x0d, kType = 0x49, kByteSize = 0x0b;
  const char kBeyond[] = "DWARF error: info pointer extends beyond end of attributes\n";
  struct Case {
    const char* what;
    std::vector<std::pair<uint32_t, uint32_t>> attrs;
    std::vector<int64_t> implicit_consts;
    uint32_t present;  // bytes of the entry's values in the unit
    bool terminated;   // the unit's entries end after them
    bool found;
    int beyond;  // messages of values that begin at the end
  };
  const Case cases[] = {
      {"fixed values cut inside the first",
       {{kType, DW_FORM_data4}, {kByteSize, DW_FORM_data4}, {DW_AT_decl_line, DW_FORM_data1},
        {DW_AT_external, DW_FORM_flag_present}},
       {}, 2, false, false, 2},
      {"an address cut off after an offset",
       {{DW_AT_name, DW_FORM_strp}, {DW_AT_low_pc, DW_FORM_addr}, {kType, DW_FORM_ref_addr},
        {kByteSize, DW_FORM_data2}},
       {}, 5, false, false, 2},
      {"values that end at the end, then an implicit constant",
       {{kType, DW_FORM_data4}, {DW_AT_decl_line, DW_FORM_implicit_const}}, {3}, 4, false,
       false, 1},
      {"values that end at the end, then a flag present",
       {{kType, DW_FORM_data4}, {DW_AT_external, DW_FORM_flag_present}}, {}, 4, false, false, 0},
      {"values that end at the end", {{kByteSize, DW_FORM_data2}, {kType, DW_FORM_data1}}, {}, 3,
       false, false, 0},
      {"values all there", {{kByteSize, DW_FORM_data2}, {kType, DW_FORM_ref4}}, {}, 6, true, true,
       0},
  };
  for (const Case& c : cases) {
    DebugFile f = two_functions();
    section(f, ".debug_abbrev") = abbrev_table(
        {unit_abbrev(),
         {2, DW_TAG_subprogram, false,
          {{DW_AT_name, DW_FORM_string}, {DW_AT_low_pc, DW_FORM_addr},
           {DW_AT_high_pc, DW_FORM_data4}}},
         {3, kMember, false, c.attrs, c.implicit_consts}});
    Bytes die;
    die.u8(1);
    cstr(die, "unit.c");
    die.u32(0).u32(0x1000).u32(0x40);
    cstr(die, "/cu");
    die.u8(0x0c);
    die.u8(2);
    cstr(die, "f");
    die.u32(0x1000).u32(0x40);
    die.u8(3);
    die.fill(c.present, 0);
    if (c.terminated) die.u8(0);
    section(f, ".debug_info") = info_unit(4, die.data());
    test_common::LibraryMessages messages;
    Query q(f.build());
    ASSERT_TRUE(q.ok()) << c.what;
    Answer a = q.at(0x4);
    EXPECT_EQ(a.found, c.found) << c.what;
    if (c.found) EXPECT_EQ(a.function, "f") << c.what;
    std::string expected;
    for (int i = 0; i < c.beyond; ++i) expected += kBeyond;
    EXPECT_EQ(messages.all(), expected) << c.what;
  }
}

// The string sections are read where they lie in the file, with no NUL of
// ours after them: a name that the end of .debug_str cuts off ends there,
// and the bytes of the section after it are not read as part of it.
TEST(DwarfHostile, ANameThatTheEndOfItsSectionCutsOffEndsThere) {
  Entries e;
  e.unit("unit.c", "/cu", 0x1000, 0x40);
  e.function_named_at(7, false, 0x1000, 0x20);
  e.function_named_at(1, false, 0x1020, 0x20);
  e.end();
  DebugFile f;
  const char str[] = "\0first\0tail";
  f.sections = {{".debug_abbrev", standard_abbrevs()},
                {".debug_info", e.build()},
                {".debug_line", line_rows({{0x1000, 3}, {0x1020, 4}}, 0x1040).build()},
                {".debug_str", byte_vector(str, str + sizeof str - 1)},
                {".comment", byte_vector{'M', 'O', 'R', 'E', 0}}};
  expect_in_every_run(f.build(),
                      {{0x04, "tail", "/cu/unit.c", 3}, {0x24, "first", "/cu/unit.c", 4}},
                      "a cut-off name");
}

// An inlined call whose function's entry holds, but whose name cannot be
// read from it (the entry's own reference is damaged), loses its name
// alone: its unit still answers, the call keeps its place between its
// caller and the address, and the damage is reported when an answer shows
// the call, whichever was asked before (a lookup by name included).
TEST(DwarfHostile, ANestedCallWithADamagedReferenceLosesOnlyItsName) {
  Entries e;
  e.unit("unit.c", "/cu", 0x1000, 0x40);
  const uint32_t inl = e.abstract("inl", 3);
  const uint32_t declared = e.declaration("lost", 0x7000);  // refers past the unit
  e.function("outer", 0x1000, 0x40, 18, true);
  e.inlined(declared, 0x1008, 0x8, 9);
  e.end();
  e.inlined(inl, 0x1020, 0x8, 12);
  e.end();
  e.end();
  e.end();
  DebugFile f = two_functions();
  f.sections[1].second = e.build();
  f.sections[2].second = line_rows({{0x1000, 4}, {0x1008, 5}, {0x1010, 6}}, 0x1040).build();
  f.symbols = {{"outer", 0x1000, 0x40, STT_FUNC, STB_GLOBAL, 1}};
  for (bool by_name_first : {false, true}) {
    test_common::LibraryMessages messages;
    Query q(f.build());
    ASSERT_TRUE(q.ok());
    if (by_name_first) {
      const char* file = nullptr;
      uint32_t line = 0;
      obk_symbol* outer = q.symbols()[0];
      EXPECT_TRUE(q.handle()->target->find_line(q.handle(), q.symbols(), outer, &file, &line));
      EXPECT_EQ(line, 18u);
    }
    const Answer damaged = q.at(0xc);
    EXPECT_TRUE(damaged.found) << by_name_first;
    EXPECT_EQ(damaged.line, 5u) << by_name_first;
    EXPECT_EQ(damaged.function, "(null)") << by_name_first;
    EXPECT_EQ(damaged.callers, (std::vector<std::string>{"outer /cu/unit.c:9"})) << by_name_first;
    const Answer fine = q.at(0x24);
    EXPECT_EQ(fine.function, "inl") << by_name_first;
    EXPECT_EQ(fine.callers, (std::vector<std::string>{"outer /cu/unit.c:12"})) << by_name_first;
    EXPECT_EQ(q.at(0x14).function, "outer") << by_name_first;
    EXPECT_EQ(messages.all(), "DWARF error: invalid abstract instance DIE ref\n") << by_name_first;
  }
}

// Entries damaged where a reference, an abbreviation number or a size
// stops holding: no answer shows a frame made of the bytes read past the
// damage.  The scan meets each damage in the unit's first reading, for
// an answer or for a lookup by name, whichever comes first: it reports it
// once and the unit fails, as when naming a function fails; the symbols
// still name the functions.  Undamaged, the unit answers with its inlined
// calls.
TEST(DwarfHostile, DamagedEntriesMakeNoFrames) {
  using Damage = std::function<void(const InlinedUnit&, byte_vector&)>;
  const char kInvalidRef[] = "DWARF error: invalid abstract instance DIE ref\n";
  struct Case {
    const char* what;
    Damage damage;
    const char* messages;
  };
  const Case cases[] = {
      // 's' of sq's name: no abbreviation 0x73.
      {"a reference into the middle of an entry",
       [](const InlinedUnit& u, byte_vector& info) { put32(info, u.call + 1, u.sq + 1); },
       "DWARF error: could not find abbrev number 115\n"},
      // sq's decl_file, 1: the number of the unit's own entry.
      {"a reference to values that read as an entry of no function",
       [](const InlinedUnit& u, byte_vector& info) { put32(info, u.call + 1, u.sq + 4); },
       kInvalidRef},
      {"a reference past the unit",
       [](const InlinedUnit& u, byte_vector& info) { put32(info, u.call + 1, 0x7000); },
       kInvalidRef},
      // Reported unless it is the number reported last in the process,
      // as the first case of DamagedInputsAnswerSafely shows: not compared.
      {"an abbreviation number that does not exist",
       [](const InlinedUnit& u, byte_vector& info) { info[u.call] = 40; }, nullptr},
      // The entries end with the unit: its end is no entry's.
      {"a size that runs past the unit",
       [](const InlinedUnit& u, byte_vector& info) { info[u.block_length_at] = 0x7f; }, ""},
      {"a size that stops inside the value",
       [](const InlinedUnit& u, byte_vector& info) { info[u.block_length_at] = 1; }, kInvalidRef},
  };
  struct Language {
    uint8_t code;
    const char* work;
    const char* rec;
  };
  for (const Language& l : {Language{0x0c, "work", "rec"},
                            Language{0x04, "_ZN2ns4workEi", "_ZN2ns2D11fEi"}}) {
    expect_in_every_run(inlined_unit(l.code, l.work, l.rec).file.build(),
                        {{0x04, l.work, "/cu/a.c", 3},
                         {0x0c, "sq", "/cu/a.c", 1, {std::string(l.work) + " /cu/a.c:4"}},
                         {0x24, l.rec, "/cu/a.c", 8},
                         {0x2c, "sq", "/cu/a.c", 1, {std::string(l.rec) + " /cu/a.c:10"}}},
                        l.work);
    for (const Case& c : cases) {
      InlinedUnit u = inlined_unit(l.code, l.work, l.rec);
      c.damage(u, u.info());
      const byte_vector bytes = u.file.build();
      const std::string what = std::string(c.what) + ", " + l.rec;
      expect_in_every_run(bytes,
                          {{0x04, l.work, "(null)", 0},
                           {0x24, l.rec, "(null)", 0},
                           {0x2c, l.rec, "(null)", 0}},
                          what);
      for (bool by_name_first : {false, true}) {
        test_common::LibraryMessages messages;
        Query q(bytes);
        ASSERT_TRUE(q.ok()) << what;
        if (by_name_first) {
          const char* file = nullptr;
          uint32_t line = 0;
          EXPECT_FALSE(q.handle()->target->find_line(q.handle(), q.symbols(), q.symbols()[1],
                                                     &file, &line))
              << what;
        }
        for (uint32_t offset : {0x2cu, 0x0cu}) {
          const Answer a = q.at(offset);
          EXPECT_EQ(a.line, 0u) << what << " " << offset;
          EXPECT_TRUE(a.callers.empty()) << what << " " << offset;
        }
        if (c.messages != nullptr)
          EXPECT_EQ(messages.all(), c.messages) << what << ", by name first " << by_name_first;
      }
    }
  }
}

TEST(DwarfHostile, FileOutOfRangeGivesAnUnknownName) {
  DebugFile f = two_functions();
  LineProgram lp;
  lp.files = {{"unit.c", 0}};
  lp.set_file(9).set_address(0x1000).copy().set_address(0x1040).end_sequence();
  section(f, ".debug_line") = lp.build();
  test_common::LibraryMessages messages;
  Query q(f.build());
  EXPECT_EQ(q.at(0).file, "<unknown>");
}

TEST(DwarfHostile, SpecificationCyclesAreBounded) {
  for (bool self : {true, false}) {
    Entries e;
    e.unit("unit.c", "/cu", 0x1000, 0x40);
    // Entry offsets: the unit's first entry is at 11 and takes
    // 1 + 7 + 4 + 4 + 4 + 4 + 1 = 25 bytes; a declaration named "a" or "b"
    // takes 1 + 2 + 4 = 7.
    const uint32_t a_at = 36, b_at = 43;
    e.declaration("a", self ? a_at : b_at);
    e.declaration("b", a_at);
    e.specified(a_at, 0x1000, 0x10);
    e.end();
    DebugFile f = two_functions();
    section(f, ".debug_info") = e.build();
    test_common::LibraryMessages messages;
    Query q(f.build());
    EXPECT_FALSE(q.at(0).found) << self;
    EXPECT_EQ(messages.all(), "DWARF error: abstract instance recursion detected\n") << self;
  }
}

// References into an alternate file that cannot be followed, or that
// loop there, lose the names they would give, never the unit's lines.
TEST(DwarfHostile, AlternateFileReferencesThatFailLoseOnlyTheirNames) {
  struct AltCase {
    const char* what;
    std::function<void(AltPair&)> damage;
    std::optional<byte_vector> alt_bytes;  // replaces the alternate file
    uint32_t offset;
    uint32_t line;
    const char* function;
    const char* messages;
  };
  const AltCase cases[] = {
      {"reference past the alternate file's entries",
       [](AltPair& p) { put32(section(p.main, ".debug_info"), p.inlined_ref_at, 0x7fff0000); },
       {}, 0x8, 30, "(null)", "DWARF error: unable to read alt ref 2147418112\n"},
      {"string past the alternate file's strings",
       [](AltPair& p) { put32(section(p.main, ".debug_info"), p.caller_name_at, 0x100000); },
       {}, 0x10, 6, "(null)",
       "DWARF error: offset (1048576) greater than or equal to .debug_str size (26)\n"},
      {"alternate file that is no object file", [](AltPair&) {},
       byte_vector{'n', 'o', 't', ' ', 'E', 'L', 'F'}, 0x8, 30, "(null)",
       "PROG: warning: cannot open alternate debug file alt.debug\n"},
      // A file of another build (a stale one), or one whose build id
      // cannot be told, is no alternate file of this one: reading it would
      // take its entries for the ones referred to.
      {"alternate file of another build id",
       [](AltPair& p) { section(p.alt, ".note.gnu.build-id")[16] ^= 1; }, {}, 0x8, 30, "(null)",
       "PROG: warning: cannot open alternate debug file alt.debug\n"},
      {"alternate file without a build id",
       [](AltPair& p) { p.alt.sections.pop_back(); }, {}, 0x8, 30, "(null)",
       "PROG: warning: cannot open alternate debug file alt.debug\n"},
      // The reference reported is the first one read: declared's (47), which
      // the unit's first scan names, before inl's (36), named when an
      // answer shows the inlined call.
      {"alternate file without entries",
       [](AltPair& p) { p.alt.sections.erase(p.alt.sections.begin() + 1); }, {}, 0x8, 30,
       "(null)",
       "DWARF error: can't find .debug_info section.\n"
       "DWARF error: unable to read alt ref 47\n"},
      {"alternate unit longer than its data",
       [](AltPair& p) { put32(section(p.alt, ".debug_info"), 4, 0x7ffffff0); }, {}, 0x8, 30,
       "(null)", "DWARF error: unable to read alt ref 47\n"},
      {"alternate entry of an unknown abbreviation",
       [](AltPair& p) { section(p.alt, ".debug_info")[AltPair::kInl] = 9; }, {}, 0x8, 30,
       "(null)", "DWARF error: could not find abbrev number 9\n"},
      {"alternate entry declaring what it declares itself",
       [](AltPair& p) {
         put32(section(p.alt, ".debug_info"), AltPair::kDeclaredSpecAt,
               AltPair::kDeclaredInstance);
       },
       {}, 0x24, 41, "declared", "DWARF error: abstract instance recursion detected\n"},
  };
  for (const AltCase& c : cases) {
    AltPair p = alt_pair();
    c.damage(p);
    test_common::Scratch dir;
    if (c.alt_bytes) dir.write("alt.debug", *c.alt_bytes);
    test_common::LibraryMessages messages;
    const std::string program = p.write(dir, !c.alt_bytes);
    Query q(Query::at_path{program});
    ASSERT_TRUE(q.ok()) << c.what;
    Answer a = q.at(c.offset);
    EXPECT_TRUE(a.found) << c.what;
    EXPECT_EQ(a.file, "/cu/main.c") << c.what;
    EXPECT_EQ(a.line, c.line) << c.what;
    EXPECT_EQ(a.function, c.function) << c.what;
    EXPECT_EQ(q.at(0x1c).line, 6u) << c.what;
    std::string expected = c.messages;
    if (expected.rfind("PROG", 0) == 0) expected.replace(0, 4, program);
    EXPECT_EQ(messages.all(), expected) << c.what;
  }
}

TEST(DwarfHostile, InfoSectionsWhoseSizesWrapAreRefused) {
  // A relocatable file with two .debug_info sections of 2 GiB each: their
  // total does not fit in 32 bits and nothing is allocated for it.
  fixture::Elf32Builder elf;
  elf.add_section({.name = ".text", .flags = fixture::SHF_ALLOC | fixture::SHF_EXECINSTR,
                   .data = byte_vector(16, 0x90)});
  elf.add_section({.name = ".debug_info", .data = byte_vector(16, 0)});
  elf.add_section({.name = ".debug_info", .data = byte_vector(16, 0)});
  byte_vector bytes = elf.build();
  const uint32_t shoff = bytes[32] | bytes[33] << 8 | bytes[34] << 16 | bytes[35] << 24;
  for (unsigned index : {2u, 3u}) put32(bytes, shoff + 40 * index + 20, 0x80000000u);
  test_common::LibraryMessages messages;  // the ELF reader warns about the sizes
  Query q(bytes);
  ASSERT_TRUE(q.ok());
  EXPECT_FALSE(q.at(0).found);
}

TEST(DwarfHostile, AUnitPastTheDataEndsReadingButEarlierUnitsStillAnswer) {
  DebugFile f = two_functions();
  byte_vector& info = section(f, ".debug_info");
  byte_vector good = info;
  // A second unit whose length runs past the section.
  Bytes bad;
  bad.u32(0x1000).u16(4);
  info.insert(info.end(), bad.data().begin(), bad.data().end());
  Query q(f.build());
  EXPECT_EQ(q.at(0x10).line, 20u);
  EXPECT_FALSE(q.at(0x80).found);  // reads the bad unit: all reading ends
  EXPECT_FALSE(q.at(0x80).found);
  EXPECT_EQ(q.at(0x20).line, 30u);
}

// A covering row of line 0 in a unit before the one whose length runs past
// the data is that unit's answer whichever query reads the bad unit: the
// same alone, first, and again (the symbol covering the address names the
// function DWARF leaves unnamed; its file symbol names another file).
TEST(DwarfHostile, ALineZeroAnswerBeforeAUnitPastTheDataStaysTheSame) {
  DebugFile f = two_functions();
  Entries e;
  e.unit("a.c", "/cu", 0x1000, 0x40);
  e.function("f", 0x1000, 0x10, 10);
  e.end();
  section(f, ".debug_info") = e.build();
  section(f, ".debug_line") = line_rows({{0x1000, 10}, {0x1020, 0}}, 0x1040, "a.c").build();
  Bytes bad;
  bad.u32(0x1000).u16(4);
  byte_vector& info = section(f, ".debug_info");
  info.insert(info.end(), bad.data().begin(), bad.data().end());
  f.symbols = {{"c.cpp", 0, 0, STT_FILE, STB_LOCAL, 0xfff1},
               {"memset", 0x1020, 0x20, STT_FUNC, STB_LOCAL, 1}};
  expect_in_every_run(f.build(),
                      {{0x24, "memset", "/cu/a.c", 0}, {0x28, "memset", "/cu/a.c", 0},
                       {0x4, "f", "/cu/a.c", 10}},
                      "line 0 before a unit past the data");
}

}  // namespace

namespace {

// Real files with one byte of their debugging sections changed at a time:
// every lookup ends, with an answer or without.
// Compressed sections: every byte of their streams flipped in turn, and
// the file cut short at every few bytes of them, give answers or "not
// found", never a crash or a read outside the data (the sanitizers watch).
TEST(DwarfHostile, MutatedAndCutCompressedSectionsAnswerSafely) {
  const byte_vector original =
      fixture::read_file(std::string(VT_FIXTURES) + "/dwarf/clang-O2-dwarf5-gz.exe");
  // The compressed debugging sections follow .text (0x238 bytes from
  // 0x1000) and end at 0x196b, before the symbols and section headers.
  const size_t first = 0x1238;
  constexpr std::ptrdiff_t kSectionsEnd = 0x196b;
  {
    Query q(original);
    ASSERT_TRUE(q.ok());
    ASSERT_TRUE(q.at(0x30).found);
  }
  auto ask = [](const byte_vector& bytes) {
    test_common::LibraryMessages messages;
    Query q(bytes);
    if (!q.ok()) return;
    for (uint32_t offset : {0x0u, 0x30u, 0x1a0u, 0x228u}) q.at(offset);
  };
  for (size_t at = first; at < original.size(); ++at) {
    byte_vector bytes = original;
    bytes[at] ^= static_cast<uint8_t>(0x80 | at);
    ask(bytes);
  }
  // Cut inside the sections: the section headers go with the tail, so the
  // headers are kept and the sections' bytes beyond the cut become zeros.
  for (size_t cut = first; cut < kSectionsEnd; cut += 5) {
    byte_vector bytes = original;
    std::fill(bytes.begin() + static_cast<std::ptrdiff_t>(cut),
              bytes.begin() + kSectionsEnd, static_cast<uint8_t>(0));
    ask(bytes);
  }
}

TEST(DwarfHostile, MutatedRealFilesAnswerSafely) {
  for (const char* name : {"clang-O2-dwarf5.exe", "gcc-O2.exe", "clang-O0-dwarf2.exe"}) {
    const byte_vector original = fixture::read_file(std::string(VT_FIXTURES) + "/dwarf/" + name);
    // The debugging sections follow .text (0x1000 bytes from offset 0x1000).
    for (size_t at = 0x1100; at < original.size(); at += 13) {
      byte_vector bytes = original;
      bytes[at] ^= static_cast<uint8_t>(0x80 | at);
      test_common::LibraryMessages messages;
      Query q(bytes);
      if (!q.ok()) continue;
      for (uint32_t offset : {0x0u, 0x30u, 0x1a0u, 0x228u}) q.at(offset);
    }
  }
}

// Alternate files that dwz wrote, with one byte changed at a time, beside
// the programs whose entries they hold: every lookup ends.
TEST(DwarfHostile, MutatedAlternateFilesAnswerSafely) {
  const std::string dir = std::string(VT_FIXTURES) + "/dwarf/alt/shared/";
  for (auto [program, alt, step] : {std::tuple{"c-two", "c.debug", 3},
                                    std::tuple{"cxx-first", "cxx.debug", 211}}) {
    const byte_vector original = fixture::read_file(dir + alt);
    test_common::Scratch scratch;
    const std::string path = scratch.write(program, fixture::read_file(dir + program));
    for (size_t at = 0; at < original.size(); at += static_cast<size_t>(step)) {
      byte_vector bytes = original;
      bytes[at] ^= static_cast<uint8_t>(0x80 | at);
      scratch.write(alt, bytes);
      test_common::LibraryMessages messages;
      Query q(Query::at_path{path});
      ASSERT_TRUE(q.ok());
      const uint32_t size = obk_section_by_name(q.handle(), ".text")->size;
      for (uint32_t offset = 0; offset < size; offset += 7) q.at(offset);
    }
  }
}

}  // namespace
