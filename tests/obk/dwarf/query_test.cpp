// The nearest-line query: units and functions chosen for an address, inlined
// callers, entries shared out into an alternate file, lookups by symbol and
// their hash tables, names from the symbol table, and relocatable files.
#include <gtest/gtest.h>

#include <string>

#include "dwarf_test_util.h"
#include "obk/dwarf/dwarf2_internal.h"

using namespace dwtest;

namespace {

TEST(DwarfQuery, AnswersFileLineAndFunction) {
  Query q(two_functions().build());
  ASSERT_TRUE(q.ok());
  struct Case {
    uint32_t offset;
    const char* function;
    uint32_t line;
  };
  const Case cases[] = {{0x00, "f", 10}, {0x0c, "f", 11}, {0x10, "g", 20}, {0x3f, "g", 30}};
  for (const Case& c : cases) {
    Answer a = q.at(c.offset);
    EXPECT_TRUE(a.found) << c.offset;
    EXPECT_EQ(a.file, "/cu/unit.c");
    EXPECT_EQ(a.function, c.function);
    EXPECT_EQ(a.line, c.line);
    EXPECT_TRUE(a.callers.empty());
  }
  EXPECT_FALSE(q.at(0x40).found);  // past the sequence, no symbols
}

TEST(DwarfQuery, AFileWithoutDebuggingInformationFallsBackSilently) {
  DebugFile f;
  f.symbols = {{"prog.c", 0, 0, STT_FILE, STB_LOCAL, 0xfff1},
               {"start", 0x1000, 0x20, STT_FUNC, STB_GLOBAL, 1}};
  test_common::LibraryMessages messages;
  Query with_symbols(f.build());
  Answer a = with_symbols.at(0x10);
  EXPECT_TRUE(a.found);
  EXPECT_EQ(a.function, "start");
  EXPECT_EQ(a.file, "prog.c");
  EXPECT_EQ(a.line, 0u);
  Query without(DebugFile{}.build());
  EXPECT_FALSE(without.at(0x10).found);
  EXPECT_FALSE(without.at(0x10).found);
  EXPECT_EQ(messages.all(), "");
}

TEST(DwarfQuery, UnitsWithEqualSequencesAnswerInInfoOrder) {
  // Both units cover [0x1000, 0x1010) with a sequence of that size; the
  // second also covers [0x1020, 0x1030).
  Entries first, second;
  first.unit("first.c", "/cu", 0x1000, 0x10);
  first.end();
  LineProgram lines_first = line_rows({{0x1000, 1}}, 0x1010, "first.c");
  byte_vector line_section = lines_first.build();
  second.unit("second.c", "/cu", 0x1000, 0x30, 0x0c, static_cast<uint32_t>(line_section.size()));
  second.end();
  LineProgram lines_second = line_rows({{0x1000, 2}}, 0x1010, "second.c");
  lines_second.set_address(0x1020).copy().set_address(0x1030).end_sequence();
  byte_vector more = lines_second.build();
  line_section.insert(line_section.end(), more.begin(), more.end());
  byte_vector info = first.build();
  byte_vector info2 = second.build();
  info.insert(info.end(), info2.begin(), info2.end());
  DebugFile f;
  f.sections = {{".debug_abbrev", standard_abbrevs()},
                {".debug_info", info},
                {".debug_line", line_section}};
  Query q(f.build());
  EXPECT_EQ(q.at(0x24).file, "/cu/second.c");  // reads both units
  Answer a = q.at(0x4);
  EXPECT_EQ(a.file, "/cu/first.c");
  EXPECT_EQ(a.line, 1u);
}

// Units read one at a time as queries need them, their ranges growing as
// their line programs are decoded: every answer is the one a reader that
// starts afresh for that address gives, whatever was asked before it.
// Every third unit has no ranges of its own until its line program is
// read; all units are entered again and again into the address index.
DebugFile many_units(int units) {
  DebugFile f = two_functions();
  Bytes info, lines;
  for (int u = 0; u < units; ++u) {
    const uint32_t low = 0x1000 + 0x10 * static_cast<uint32_t>(u);
    const std::string name = "u" + std::to_string(u) + ".c";
    Entries e;
    const bool ranged = u % 3 != 0;
    e.unit(name.c_str(), "/cu", ranged ? low : 0, ranged ? 0x10 : 0, 0x0c,
           static_cast<uint32_t>(lines.size()));
    e.function(("f" + std::to_string(u)).c_str(), low, 0x10, static_cast<uint8_t>(u + 1));
    e.end();
    for (uint8_t b : e.build()) info.u8(b);
    const uint32_t line = 100 + static_cast<uint32_t>(u);
    for (uint8_t b : line_rows({{low, line}, {low + 8, line + 1}}, low + 0x10, name.c_str()).build())
      lines.u8(b);
  }
  f.text_size = 0x10 * static_cast<uint32_t>(units) + 0x10;
  f.sections[1].second = info.data();
  f.sections[2].second = lines.data();
  return f;
}

TEST(DwarfQuery, AnswersDoNotDependOnWhichUnitsEarlierQueriesRead) {
  const int units = 40;
  const byte_vector file = many_units(units).build();
  // Offsets in a scrambled order, each asked twice, and one past the units.
  std::vector<uint32_t> offsets;
  for (int round = 0; round < 2; ++round)
    for (int i = 0; i <= units; ++i)
      offsets.push_back(static_cast<uint32_t>((i * 17) % (units + 1)) * 0x10 + (round ? 9 : 3));
  Query q(file);
  ASSERT_TRUE(q.ok());
  for (uint32_t offset : offsets) {
    Answer fresh = Query(file).at(offset);
    Answer a = q.at(offset);
    EXPECT_EQ(a.found, fresh.found) << offset;
    if (a.found) EXPECT_EQ(a.file, fresh.file) << offset;
    EXPECT_EQ(a.function, fresh.function) << offset;
    EXPECT_EQ(a.line, fresh.line) << offset;
    const uint32_t u = offset / 0x10;
    if (u < units) {
      EXPECT_EQ(a.function, "f" + std::to_string(u)) << offset;
      EXPECT_EQ(a.line, 100 + u + (offset % 0x10 >= 8 ? 1 : 0)) << offset;
    } else {
      EXPECT_FALSE(a.found) << offset;
    }
  }
  EXPECT_EQ(q.state()->unit_count, static_cast<uint32_t>(units));
}

TEST(DwarfQuery, TheSmallerOfTwoFunctionsWithTheSameStartWins) {
  Entries e;
  e.unit("unit.c", "/cu", 0x1000, 0x40);
  e.function("outer", 0x1000, 0x40, 5, true);
  e.function("inner", 0x1000, 0x10, 6);
  e.end();
  e.end();
  DebugFile f = two_functions();
  f.sections[1].second = e.build();
  Query q(f.build());
  EXPECT_EQ(q.at(0x4).function, "inner");
  EXPECT_EQ(q.at(0x14).function, "outer");
}

// The file of two_functions() with these entries and lines instead.
DebugFile one_unit(const Entries& e, const LineProgram& lines) {
  DebugFile f = two_functions();
  f.sections[1].second = e.build();
  f.sections[2].second = lines.build();
  return f;
}

// outer [0x1000, 0x1040) calls middle inline at line 20, which calls inner
// inline at line 7.
DebugFile inlined_chain() {
  Entries e;
  e.unit("unit.c", "/cu", 0x1000, 0x40);
  uint32_t inner = e.abstract("inner", 3);
  uint32_t middle = e.abstract("middle", 6);
  e.function("outer", 0x1000, 0x40, 18, true);
  e.inlined(middle, 0x1010, 0x20, 20);
  e.inlined(inner, 0x1018, 0x8, 7);
  e.end();
  e.end();
  e.end();
  e.end();
  return one_unit(
      e, line_rows({{0x1000, 18}, {0x1010, 6}, {0x1018, 4}, {0x1020, 8}, {0x1030, 21}}, 0x1040));
}

TEST(DwarfQuery, InlinedCallersAreWalkedOutwards) {
  Query q(inlined_chain().build());
  Answer deepest = q.at(0x1a);
  EXPECT_EQ(deepest.function, "inner");
  EXPECT_EQ(deepest.line, 4u);
  EXPECT_EQ(deepest.callers,
            (std::vector<std::string>{"middle /cu/unit.c:7", "outer /cu/unit.c:20"}));
  Answer middle = q.at(0x12);
  EXPECT_EQ(middle.function, "middle");
  EXPECT_EQ(middle.callers, (std::vector<std::string>{"outer /cu/unit.c:20"}));
  Answer outer = q.at(0x34);
  EXPECT_EQ(outer.function, "outer");
  EXPECT_TRUE(outer.callers.empty());
  // A query that finds nothing leaves no callers behind.
  q.at(0x1a);
  EXPECT_FALSE(q.at(0x80).found);
  const char* file;
  const char* function;
  uint32_t line;
  EXPECT_FALSE(q.handle()->target->find_inliner_info(q.handle(), &file, &function, &line));
}

// A function kept only as the caller of inlined calls, with no range of its
// own (none given, or a range list that is empty), is named in their
// frames as any caller is, whichever address is asked first.
TEST(DwarfQuery, ACallerWithoutRangesOfItsOwnIsNamed) {
  constexpr uint32_t TAG_subprogram = 0x2e, AT_name = 0x03, AT_ranges = 0x55,
                     AT_decl_file = 0x3a, AT_decl_line = 0x3b;
  constexpr uint32_t FORM_string = 0x08, FORM_data1 = 0x0b, FORM_sec_offset = 0x17;
  constexpr uint32_t kCaller = 30, kCallerWithRanges = 31;
  byte_vector abbrevs = standard_abbrevs();
  abbrevs.pop_back();
  const byte_vector own = abbrev_table(
      {{kCaller, TAG_subprogram, true,
        {{AT_name, FORM_string}, {AT_decl_file, FORM_data1}, {AT_decl_line, FORM_data1}}},
       {kCallerWithRanges, TAG_subprogram, true,
        {{AT_ranges, FORM_sec_offset}, {AT_name, FORM_string}, {AT_decl_line, FORM_data1}}}});
  abbrevs.insert(abbrevs.end(), own.begin(), own.end());
  Entries e;
  e.unit("unit.c", "/cu", 0x1000, 0x40);
  const uint32_t inl = e.abstract("inl", 3);
  e.bytes().u8(kCaller);
  cstr(e.bytes(), "work");
  e.bytes().u8(1).u8(8);
  e.inlined(inl, 0x1000, 0x10, 9);
  e.end();
  e.end();
  e.bytes().u8(kCallerWithRanges).u32(0);  // the list at 0 ends at once
  cstr(e.bytes(), "rest");
  e.bytes().u8(11);
  e.inlined(inl, 0x1010, 0x10, 12);
  e.end();
  e.end();
  e.end();
  DebugFile f = two_functions();
  f.sections = {{".debug_abbrev", abbrevs},
                {".debug_info", e.build()},
                {".debug_line", line_rows({{0x1000, 4}, {0x1010, 5}}, 0x1040).build()},
                {".debug_ranges", byte_vector(8, 0)}};
  expect_in_every_run(f.build(),
                      {{0x04, "inl", "/cu/unit.c", 4, {"work /cu/unit.c:9"}},
                       {0x14, "inl", "/cu/unit.c", 5, {"rest /cu/unit.c:12"}}},
                      "callers without ranges");
}

// Functions nested in others: inlined calls, one in another and two of one
// range (the one declared later answers), and a function defined inside
// another, whose own inlined call has it for its caller.  The answers are
// the same before and after a lookup by symbol, which needs every function
// of the unit.
TEST(DwarfQuery, NestedFunctionsAnswerAlikeBeforeAndAfterALookupByName) {
  Entries e;
  e.unit("unit.c", "/cu", 0x1000, 0x40);
  const uint32_t a = e.abstract("a", 3), b = e.abstract("b", 4), c = e.abstract("c", 5);
  e.function("outer", 0x1000, 0x40, 18, true);
  e.inlined(a, 0x1010, 0x10, 20);
  e.inlined(b, 0x1010, 0x8, 21);
  e.end();
  e.end();
  e.inlined(c, 0x1010, 0x10, 22);
  e.end();
  e.function("local", 0x1030, 0x8, 30, true);
  e.inlined(b, 0x1030, 0x4, 31);
  e.end();
  e.end();
  e.end();
  e.end();
  DebugFile f = one_unit(e, line_rows({{0x1000, 18}, {0x1030, 19}}, 0x1040));
  f.symbols = {{"outer", 0x1000, 0x40, STT_FUNC, STB_GLOBAL, 1}};
  const std::vector<Expected> expected = {
      {0x14, "b", "/cu/unit.c", 18, {"a /cu/unit.c:21", "outer /cu/unit.c:20"}},
      {0x1c, "c", "/cu/unit.c", 18, {"outer /cu/unit.c:22"}},
      {0x32, "b", "/cu/unit.c", 19, {"local /cu/unit.c:31"}},
      {0x36, "local", "/cu/unit.c", 19},
      {0x04, "outer", "/cu/unit.c", 18}};
  expect_in_every_run(f.build(), expected, "nested functions");
  for (bool asked_first : {false, true}) {
    Query q(f.build());
    ASSERT_TRUE(q.ok());
    if (asked_first) q.at(0x14);
    std::string file;
    EXPECT_EQ(q.line_of_symbol("outer", &file), 18u);
    for (const Expected& x : expected) {
      const Answer got = q.at(x.offset);
      EXPECT_EQ(got.function, x.function) << asked_first << " " << x.offset;
      EXPECT_EQ(got.callers, x.callers) << asked_first << " " << x.offset;
    }
  }
}

// Many inlined calls in one function, more than fill a block of the rows of
// nested functions, with one call of the whole function's length among
// them: each address answers with the smallest call around it, the long
// call where none other is.
TEST(DwarfQuery, ManyNestedCallsAnswerWithTheSmallestAroundTheAddress) {
  Entries e;
  e.unit("unit.c", "/cu", 0x1000, 0x100);
  const uint32_t small = e.abstract("small", 3), whole = e.abstract("whole", 4);
  e.function("outer", 0x1000, 0x100, 18, true);
  e.inlined(whole, 0x1000, 0xf8, 19);
  e.end();
  for (uint32_t i = 0; i < 40; ++i) {
    e.inlined(small, 0x1000 + 6 * i, 4, static_cast<uint8_t>(20 + i));
    e.end();
  }
  e.end();
  e.end();
  DebugFile f = one_unit(e, line_rows({{0x1000, 18}}, 0x1100));
  std::vector<Expected> expected;
  for (uint32_t i = 0; i < 40; i += 3) {
    const std::string call = "outer /cu/unit.c:" + std::to_string(20 + i);
    expected.push_back({6 * i + 2, "small", "/cu/unit.c", 18, {call}});
    expected.push_back({6 * i + 4, "whole", "/cu/unit.c", 18, {"outer /cu/unit.c:19"}});
  }
  expected.push_back({0xfa, "outer", "/cu/unit.c", 18});
  Query q(f.build());
  ASSERT_TRUE(q.ok());
  for (const Expected& x : expected) {
    const Answer got = q.at(x.offset);
    EXPECT_EQ(got.function, x.function) << x.offset;
    EXPECT_EQ(got.callers, x.callers) << x.offset;
  }
}

// Nested calls at the top of the address space, one whose range adds up
// past 32 bits: both answer.
TEST(DwarfQuery, NestedCallsWhoseRangesPassThirtyTwoBitsAnswer) {
  constexpr uint32_t kBase = 0xffffff00;
  Entries e;
  e.unit("unit.c", "/cu", kBase, 0x100);
  const uint32_t near = e.abstract("near", 3), far = e.abstract("far", 4);
  e.function("outer", kBase, 0x100, 18, true);
  e.inlined(near, kBase + 0x10, 0x8, 20);
  e.end();
  e.inlined(far, kBase + 0xf0, 0x20, 21);  // to 2^32 + 0x10
  e.end();
  e.end();
  e.end();
  DebugFile f = one_unit(e, line_rows({{kBase, 18}}, kBase + 0xfc));
  f.text_addr = kBase;
  expect_in_every_run(f.build(),
                      {{0x14, "near", "/cu/unit.c", 18, {"outer /cu/unit.c:20"}},
                       {0xf8, "far", "/cu/unit.c", 18, {"outer /cu/unit.c:21"}},
                       {0x40, "outer", "/cu/unit.c", 18}},
                      "past 32 bits");
}

// A file that the line program defines (DW_LNE_define_file, after its
// first sequence) names the entries' files as the header's files do, though
// the entries are read before the program's rows; a number past every file
// of the program draws the complaint, once, and "<unknown>".
TEST(DwarfQuery, EntriesNameFilesThatTheLineProgramDefines) {
  LineProgram lp = line_rows({{0x1000, 18}, {0x1010, 4}}, 0x1020);
  lp.define_file("x.h", 0).set_file(2).sequence({{0x1020, 3}}, 0x1040);
  Entries e;
  e.unit("unit.c", "/cu", 0x1000, 0x40);
  const uint32_t inl = e.abstract("inl", 3);
  e.bytes().u8(ABBREV_PARENT);  // outer, declared at x.h:18
  cstr(e.bytes(), "outer");
  e.bytes().u32(0x1000).u32(0x40).u8(2).u8(18);
  e.bytes().u8(ABBREV_INLINED).u32(inl).u32(0x1008).u32(0x8).u8(2).u8(9);
  e.end();
  e.bytes().u8(ABBREV_INLINED).u32(inl).u32(0x1018).u32(0x8).u8(3).u8(10);
  e.end();
  e.end();
  e.end();
  DebugFile f = two_functions();
  f.sections[1].second = e.build();
  f.sections[2].second = lp.build();
  f.symbols = {{"outer", 0x1000, 0x40, STT_FUNC, STB_GLOBAL, 1}};
  for (bool by_symbol_first : {true, false}) {
    test_common::LibraryMessages messages;
    Query q(f.build());
    std::string file;
    if (by_symbol_first) {
      EXPECT_EQ(q.line_of_symbol("outer", &file), 18u);
      EXPECT_EQ(file, "/cu/x.h");
    }
    Answer past = q.at(0x1a);
    EXPECT_EQ(past.callers, (std::vector<std::string>{"outer <unknown>:10"})) << by_symbol_first;
    Answer defined = q.at(0xa);
    EXPECT_EQ(defined.file, "/cu/unit.c") << by_symbol_first;
    EXPECT_EQ(defined.callers, (std::vector<std::string>{"outer /cu/x.h:9"})) << by_symbol_first;
    EXPECT_EQ(q.at(0x24).file, "/cu/x.h") << by_symbol_first;
    EXPECT_EQ(q.line_of_symbol("outer", &file), 18u);
    EXPECT_EQ(file, "/cu/x.h");
    EXPECT_EQ(messages.all(), "DWARF error: mangled line number section (bad file number)\n")
        << by_symbol_first;
  }
}

// Entries shared out into an alternate file are read with the unit of
// that file that holds them: its abbreviations (whose numbers mean other
// entries in the file that refers), its strings, its offset size and its
// line table.  Without the alternate file a unit loses the names kept
// there, never its lines; the file that cannot be opened is reported once.
TEST(DwarfQuery, EntriesOfAnAlternateFileAreReadWithTheirOwnUnit) {
  struct Case {
    bool with_alt;
    const char* inlined;
    const char* caller;
    uint32_t declared_line;    // of the symbol "declared"
    const char* declared_file;
    const char* messages;
  };
  const Case cases[] = {
      {true, "inl", "caller", 40, "/alt/inl.h", ""},
      {false, "(null)", "(null)", 0, "(null)",
       ": warning: cannot open alternate debug file alt.debug\n"},
  };
  for (const Case& c : cases) {
    test_common::Scratch dir;
    test_common::LibraryMessages messages;
    const std::string program = alt_pair().write(dir, c.with_alt);
    Query q(Query::at_path{program});
    ASSERT_TRUE(q.ok());
    Answer inlined = q.at(0x8);
    EXPECT_TRUE(inlined.found) << c.with_alt;
    EXPECT_EQ(inlined.file, "/cu/main.c") << c.with_alt;
    EXPECT_EQ(inlined.line, 30u) << c.with_alt;
    EXPECT_EQ(inlined.function, c.inlined) << c.with_alt;
    EXPECT_EQ(inlined.callers, (std::vector<std::string>{std::string(c.caller) + " /cu/main.c:7"}))
        << c.with_alt;
    Answer caller = q.at(0x10);
    EXPECT_EQ(caller.line, 6u) << c.with_alt;
    EXPECT_EQ(caller.function, c.caller) << c.with_alt;
    // The symbol names the function when DWARF cannot.
    Answer declared = q.at(0x24);
    EXPECT_EQ(declared.line, 41u) << c.with_alt;
    EXPECT_EQ(declared.function, "declared") << c.with_alt;
    // The declaration's file comes from the line table of the alternate
    // file's second unit.
    std::string file;
    EXPECT_EQ(q.line_of_symbol("declared", &file), c.declared_line) << c.with_alt;
    EXPECT_EQ(file, c.declared_file) << c.with_alt;
    // The file that could not be opened is named once.
    EXPECT_EQ(messages.all(), *c.messages != '\0' ? program + c.messages : "") << c.with_alt;
  }
}

// A file as a compressor leaves it within itself: a partial unit before the
// compilation unit that shares its line program (it holds no code, so
// asked by address it would answer for the unit's code without the
// functions), and one after it that holds the entry an inlined call refers
// to by DW_FORM_ref_addr, with an abbreviation table of its own whose
// numbers mean other entries in the unit that refers.  Every address
// answers the same whatever was asked before it.
TEST(DwarfQuery, EntriesSharedWithinTheFileAnswerTheSameInAnyOrder) {
  constexpr uint32_t TAG_partial_unit = 0x3c, TAG_subprogram = 0x2e, TAG_inlined = 0x1d;
  constexpr uint32_t AT_name = 0x03, AT_stmt_list = 0x10, AT_low_pc = 0x11, AT_high_pc = 0x12,
                     AT_abstract_origin = 0x31, AT_decl_line = 0x3b, AT_call_file = 0x58,
                     AT_call_line = 0x59;
  constexpr uint32_t FORM_addr = 0x01, FORM_data4 = 0x06, FORM_string = 0x08,
                     FORM_data1 = 0x0b, FORM_ref_addr = 0x10;
  byte_vector abbrevs = standard_abbrevs();
  abbrevs.pop_back();
  const byte_vector inlined_by_ref_addr = abbrev_table(
      {{40, TAG_inlined, false,
        {{AT_abstract_origin, FORM_ref_addr}, {AT_low_pc, FORM_addr}, {AT_high_pc, FORM_data4},
         {AT_call_file, FORM_data1}, {AT_call_line, FORM_data1}}}});
  abbrevs.insert(abbrevs.end(), inlined_by_ref_addr.begin(), inlined_by_ref_addr.end());
  const uint32_t partial_abbrevs = static_cast<uint32_t>(abbrevs.size());
  // Number 6 is a variable in the standard table.
  const byte_vector partial = abbrev_table(
      {{1, TAG_partial_unit, true, {{AT_stmt_list, FORM_data4}}},
       {6, TAG_subprogram, false, {{AT_decl_line, FORM_data1}, {AT_name, FORM_string}}}});
  abbrevs.insert(abbrevs.end(), partial.begin(), partial.end());

  Bytes before_unit;
  before_unit.u8(1).u32(0).u8(0);
  const byte_vector first = info_unit(4, before_unit.data(), partial_abbrevs);
  Bytes shared;
  shared.u8(1).u32(0);
  const uint32_t inl_at = 11 + static_cast<uint32_t>(shared.size());
  shared.u8(6).u8(3);
  cstr(shared, "inl");
  shared.u8(0);
  Entries e;
  e.unit("a.c", "/cu", 0x1000, 0x40, 0x0c);
  e.function("outer", 0x1000, 0x40, 2, true);
  const uint32_t unit_size = static_cast<uint32_t>(e.build().size()) + 17;  // and the call, two ends
  e.bytes().u8(40).u32(static_cast<uint32_t>(first.size()) + unit_size + inl_at);
  e.bytes().u32(0x1008).u32(0x8).u8(1).u8(7);
  e.end();
  e.end();
  byte_vector info = first;
  const byte_vector unit = e.build();
  ASSERT_EQ(unit.size(), unit_size);
  info.insert(info.end(), unit.begin(), unit.end());
  const byte_vector last = info_unit(4, shared.data(), partial_abbrevs);
  info.insert(info.end(), last.begin(), last.end());
  DebugFile f;
  f.sections = {{".debug_abbrev", abbrevs},
                {".debug_info", info},
                {".debug_line",
                 line_rows({{0x1000, 5}, {0x1008, 30}, {0x1010, 6}}, 0x1040, "a.c").build()}};
  f.symbols = {{"outer", 0x1000, 0x40, STT_FUNC, STB_GLOBAL, 1}};
  const byte_vector bytes = f.build();

  struct Expected {
    uint32_t offset;
    const char* function;
    uint32_t line;
    std::vector<std::string> callers;
  };
  const Expected expected[] = {{0x8, "inl", 30, {"outer /cu/a.c:7"}},
                               {0x0, "outer", 5, {}},
                               {0x10, "outer", 6, {}}};
  // Each address asked first, and each after all the others.
  for (const Expected& first_asked : expected) {
    test_common::LibraryMessages messages;
    Query q(bytes);
    ASSERT_TRUE(q.ok());
    std::vector<const Expected*> order = {&first_asked};
    for (const Expected& e : expected) order.push_back(&e);
    for (const Expected* x : order) {
      Answer a = q.at(x->offset);
      EXPECT_TRUE(a.found) << first_asked.offset << " then " << x->offset;
      EXPECT_EQ(a.file, "/cu/a.c") << first_asked.offset << " then " << x->offset;
      EXPECT_EQ(a.line, x->line) << first_asked.offset << " then " << x->offset;
      EXPECT_EQ(a.function, x->function) << first_asked.offset << " then " << x->offset;
      EXPECT_EQ(a.callers, x->callers) << first_asked.offset << " then " << x->offset;
    }
    EXPECT_EQ(messages.all(), "");
  }
}

// An alternate file named by an absolute path (as distributions and
// `dwz -M /dir/name` write it) is opened as it stands, wherever the file
// that names it lies.
TEST(DwarfQuery, AnAlternateFileNamedByAnAbsolutePathIsOpened) {
  test_common::Scratch alt_dir, dir;
  const AltPair p = alt_pair(alt_dir.path("alt.debug"));
  alt_dir.write("alt.debug", p.alt.build());
  test_common::LibraryMessages messages;
  Query q(Query::at_path{p.write(dir, false)});
  ASSERT_TRUE(q.ok());
  Answer inlined = q.at(0x8);
  EXPECT_EQ(inlined.function, "inl");
  EXPECT_EQ(inlined.callers, (std::vector<std::string>{"caller /cu/main.c:7"}));
  EXPECT_EQ(messages.all(), "");
}

TEST(DwarfQuery, LookupsBySymbolSwitchToHashTablesAndStillReadNewUnits) {
  DebugFile f = two_functions();
  // A second unit, read only when a lookup needs it.
  Entries second;
  second.unit("late.c", "/cu", 0x1080, 0x10, 0x0c, static_cast<uint32_t>(f.sections[2].second.size()));
  second.function("late", 0x1080, 0x10, 44);
  second.end();
  byte_vector more = second.build();
  f.sections[1].second.insert(f.sections[1].second.end(), more.begin(), more.end());
  byte_vector late_lines = line_rows({{0x1080, 45}}, 0x1090, "late.c").build();
  f.sections[2].second.insert(f.sections[2].second.end(), late_lines.begin(), late_lines.end());
  f.symbols = {{"f", 0x1000, 0x10, STT_FUNC, STB_GLOBAL, 1},
               {"g", 0x1010, 0x30, STT_FUNC, STB_GLOBAL, 1},
               {"late", 0x1080, 0x10, STT_FUNC, STB_GLOBAL, 1}};
  Query q(f.build());
  obk_symbol** syms = q.symbols();
  ASSERT_NE(syms, nullptr);
  auto line_of = [&](const char* name) {
    for (obk_symbol** s = syms; *s != nullptr; ++s)
      if (std::string((*s)->name) == name) {
        const char* file = nullptr;
        uint32_t line = 0;
        if (!q.handle()->target->find_line(q.handle(), syms, *s, &file, &line)) return 0u;
        return line;
      }
    return 0u;
  };
  for (int i = 0; i < 120; ++i) {
    EXPECT_EQ(line_of(i % 2 ? "f" : "g"), i % 2 ? 10u : 20u) << i;
    if (i == 99) EXPECT_EQ(q.state()->hash_status, 0);
  }
  EXPECT_EQ(q.state()->hash_status, 1);
  EXPECT_EQ(q.state()->unit_count, 1u);
  EXPECT_EQ(line_of("late"), 44u);
  EXPECT_EQ(q.state()->unit_count, 2u);
  EXPECT_EQ(line_of("late"), 44u);
}

TEST(DwarfQuery, ANameThatIsNotFinalTakesTheSymbolsName) {
  struct Case {
    uint8_t language;
    const char* expected;
  };
  // C++ (4) mangles its names: the DWARF name gives way to the symbol's;
  // C (0xc) does not.
  const Case cases[] = {{0x04, "_Z1fv"}, {0x0c, "f"}};
  for (const Case& c : cases) {
    DebugFile f = two_functions(c.language);
    f.symbols = {{"_Z1fv", 0x1000, 0x10, STT_FUNC, STB_GLOBAL, 1}};
    Query q(f.build());
    EXPECT_EQ(q.at(0x4).function, c.expected);
    EXPECT_EQ(q.at(0x8).function, c.expected);  // decided once, kept
  }
  // The symbol is looked up where the function starts, not where the query
  // asks: an address under another symbol (a part split off) names the
  // function as its start does, whichever is asked first.
  for (uint32_t first : {0x24u, 0x14u}) {
    DebugFile f = two_functions(0x04);
    f.symbols = {{"_Z1gv", 0x1010, 0x10, STT_FUNC, STB_GLOBAL, 1},
                 {"_Z1gv.part.0", 0x1020, 0x20, STT_FUNC, STB_LOCAL, 1}};
    Query q(f.build());
    EXPECT_EQ(q.at(first).function, "_Z1gv") << first;
    EXPECT_EQ(q.at(0x14).function, "_Z1gv") << first;
    EXPECT_EQ(q.at(0x24).function, "_Z1gv") << first;
  }
}

// A function whose DWARF name is not final, in pieces (GCC's ".cold" part
// below its body) or entered past its start, takes the name of the symbol
// at its entry, at every one of its addresses and in every order: the
// entry is DW_AT_entry_pc (an address, or an offset from the low address
// or from the start of the first range listed), else the low address,
// else the start of the first range listed, which need not be the lowest
// (nor a range of its own once a range after it is joined to it).  With no
// symbol at the entry the DWARF name stands.
TEST(DwarfQuery, AFunctionIsNamedAfterTheSymbolAtItsEntry) {
  constexpr uint32_t TAG_subprogram = 0x2e, AT_name = 0x03, AT_low_pc = 0x11,
                     AT_high_pc = 0x12, AT_entry_pc = 0x52, AT_ranges = 0x55;
  constexpr uint32_t FORM_addr = 0x01, FORM_data4 = 0x06, FORM_string = 0x08,
                     FORM_data1 = 0x0b, FORM_sec_offset = 0x17;
  constexpr uint32_t kRanged = 30, kEnteredAt = 31, kRangedEnteredBy = 32, kEnteredBy = 33;
  byte_vector abbrevs = standard_abbrevs();
  abbrevs.pop_back();
  const byte_vector own = abbrev_table(
      {{kRanged, TAG_subprogram, false, {{AT_name, FORM_string}, {AT_ranges, FORM_sec_offset}}},
       {kEnteredAt, TAG_subprogram, false,
        {{AT_name, FORM_string}, {AT_low_pc, FORM_addr}, {AT_high_pc, FORM_data4},
         {AT_entry_pc, FORM_addr}}},
       {kRangedEnteredBy, TAG_subprogram, false,
        {{AT_name, FORM_string}, {AT_ranges, FORM_sec_offset}, {AT_entry_pc, FORM_data1}}},
       {kEnteredBy, TAG_subprogram, false,
        {{AT_name, FORM_string}, {AT_low_pc, FORM_addr}, {AT_high_pc, FORM_data4},
         {AT_entry_pc, FORM_data1}}}});
  abbrevs.insert(abbrevs.end(), own.begin(), own.end());
  // Range lists, offsets from the unit's base 0x1000.
  Bytes ranges;
  auto list = [&](std::vector<std::pair<uint32_t, uint32_t>> pieces) {
    const uint32_t at = static_cast<uint32_t>(ranges.size());
    for (auto [low, high] : pieces) ranges.u32(low).u32(high);
    ranges.u32(0).u32(0);
    return at;
  };
  Entries e;
  e.unit("unit.cc", "/cu", 0x1000, 0x90, 0x04);  // C++: DW_AT_name is not final
  auto named = [&](uint32_t abbrev, const char* name) {
    e.bytes().u8(static_cast<uint8_t>(abbrev));
    cstr(e.bytes(), name);
  };
  named(kRanged, "split");  // body first, its cold part below
  e.bytes().u32(list({{0x10, 0x20}, {0x00, 0x08}}));
  named(kEnteredAt, "entered");
  e.bytes().u32(0x1020).u32(0x10).u32(0x1028);
  named(kRangedEnteredBy, "offset");  // entered 4 bytes into the first range
  e.bytes().u32(list({{0x38, 0x40}, {0x30, 0x34}})).u8(4);
  named(kRanged, "kept");  // no symbol at its entry
  e.bytes().u32(list({{0x50, 0x60}, {0x40, 0x48}}));
  named(kEnteredBy, "low");
  e.bytes().u32(0x1060).u32(0x20).u8(0x10);
  named(kRanged, "joined");  // the second range ends where the first begins
  e.bytes().u32(list({{0x88, 0x90}, {0x80, 0x88}}));
  e.end();
  DebugFile f;
  f.sections = {{".debug_abbrev", abbrevs},
                {".debug_info", e.build()},
                {".debug_line", line_rows({{0x1000, 7}}, 0x1090).build()},
                {".debug_ranges", ranges.data()}};
  f.symbols = {{"_Z5splitv.cold", 0x1000, 0x8, STT_FUNC, STB_LOCAL, 1},
               {"_Z5splitv", 0x1010, 0x10, STT_FUNC, STB_GLOBAL, 1},
               {"entered_low", 0x1020, 0x8, STT_FUNC, STB_LOCAL, 1},
               {"entered_here", 0x1028, 0x8, STT_FUNC, STB_GLOBAL, 1},
               {"offset_head", 0x1030, 0x4, STT_FUNC, STB_LOCAL, 1},
               {"offset_here", 0x103c, 0x4, STT_FUNC, STB_GLOBAL, 1},
               {"kept.cold", 0x1040, 0x8, STT_FUNC, STB_LOCAL, 1},
               {"low_head", 0x1060, 0x10, STT_FUNC, STB_LOCAL, 1},
               {"low_here", 0x1070, 0x10, STT_FUNC, STB_GLOBAL, 1},
               {"joined.cold", 0x1080, 0x8, STT_FUNC, STB_LOCAL, 1},
               {"joined", 0x1088, 0x8, STT_FUNC, STB_GLOBAL, 1}};
  expect_in_every_run(f.build(),
                      {{0x00, "_Z5splitv", "/cu/unit.c", 7},
                       {0x04, "_Z5splitv", "/cu/unit.c", 7},
                       {0x10, "_Z5splitv", "/cu/unit.c", 7},
                       {0x1c, "_Z5splitv", "/cu/unit.c", 7},
                       {0x20, "entered_here", "/cu/unit.c", 7},
                       {0x2c, "entered_here", "/cu/unit.c", 7},
                       {0x30, "offset_here", "/cu/unit.c", 7},
                       {0x3c, "offset_here", "/cu/unit.c", 7},
                       {0x44, "kept", "/cu/unit.c", 7},
                       {0x54, "kept", "/cu/unit.c", 7},
                       {0x60, "low_here", "/cu/unit.c", 7},
                       {0x84, "joined", "/cu/unit.c", 7},
                       {0x8c, "joined", "/cu/unit.c", 7}},
                      "functions named at their entries");
}

// Out-of-line definitions and abstract instances that refer to a
// declaration (DW_AT_specification): a linkage name of the referring entry
// stays, and a declaration without a name leaves the referring entry's name.
TEST(DwarfQuery, ALinkageNameOutlivesTheDeclarationsShortName) {
  Entries e;
  e.unit("unit.cc", "/cu", 0x1000, 0x40, 0x04);  // C++: DW_AT_name is not final
  const uint32_t constructor = e.abstract("Sq", 5);
  const uint32_t destructor = e.abstract("~Sq", 6);
  const uint32_t nameless = e.unnamed(7);
  // The abstract instance of the destructor: linkage name, then the
  // declaration in the class.
  const uint32_t destructor_abstract = e.declaration("_ZN2ns2SqD2Ev", destructor, true);
  // A declaration with a linkage name of its own, whose own declaration
  // has no name.
  const uint32_t member = e.declaration("_ZNK2ns2Sq4areaEv", nameless, true);
  e.specified(constructor, 0x1000, 0x8, "_ZN2ns2SqC2Ei", true);
  e.specified(nameless, 0x1008, 0x8, "plain");
  e.specified(member, 0x1010, 0x10);
  e.specified(destructor_abstract, 0x1020, 0x10);
  e.function("outer", 0x1030, 0x10, 18, true);
  e.inlined(destructor_abstract, 0x1038, 0x8, 20);
  e.end();
  e.end();
  e.end();
  DebugFile f = two_functions();
  f.sections[1].second = e.build();
  // A symbol at the constructor's address: a linkage name needs none.
  f.symbols = {{"other", 0x1000, 0x8, STT_FUNC, STB_GLOBAL, 1}};
  Query q(f.build());
  struct Case {
    uint32_t offset;
    const char* function;
  };
  const Case cases[] = {{0x00, "_ZN2ns2SqC2Ei"}, {0x08, "plain"},         {0x10, "_ZNK2ns2Sq4areaEv"},
                        {0x20, "_ZN2ns2SqD2Ev"}, {0x3a, "_ZN2ns2SqD2Ev"}, {0x00, "_ZN2ns2SqC2Ei"}};
  for (const Case& c : cases) {
    Answer a = q.at(c.offset);
    EXPECT_TRUE(a.found) << c.offset;
    EXPECT_EQ(a.function, c.function) << c.offset;
  }
  EXPECT_EQ(q.at(0x3a).callers, (std::vector<std::string>{"outer /cu/unit.c:20"}));
}

TEST(DwarfQuery, DataAddressesAreLookedUpAsVariables) {
  Entries e;
  e.unit("unit.c", "/cu", 0x1000, 0x40);
  e.variable("counter", 0x3000, 9);
  e.end();
  DebugFile f = two_functions();
  f.data_size = 8;
  f.sections[1].second = e.build();
  f.symbols = {{"counter", 0x3000, 4, STT_OBJECT, STB_GLOBAL, 2}};
  Query q(f.build());
  Answer a = q.at(0, ".data");
  EXPECT_TRUE(a.found);
  EXPECT_EQ(a.file, "/cu/unit.c");
  EXPECT_EQ(a.line, 9u);
  EXPECT_EQ(a.function, "(null)");
  EXPECT_FALSE(q.at(4, ".data").found);
}

TEST(DwarfQuery, MovingASectionRebuildsTheState) {
  Query q(two_functions().build());
  EXPECT_EQ(q.at(0x4).line, 10u);
  obk_section* text = obk_section_by_name(q.handle(), ".text");
  text->vma += 0x1000;
  EXPECT_FALSE(q.at(0x4).found);  // 0x2004 is no address of the unit
  text->vma -= 0x1000;
  EXPECT_EQ(q.at(0x4).line, 10u);
}

TEST(DwarfQuery, SymbolAddressBias) {
  for (uint32_t shift : {0u, 0x10u}) {
    Entries e;
    e.unit("unit.c", "/cu", 0x1000, 0x40);
    e.function("f", 0x1000 + shift, 0x10, 10);
    e.end();
    DebugFile f = two_functions();
    f.sections[1].second = e.build();
    f.symbols = {{"f", 0x1000, 0x10, STT_FUNC, STB_GLOBAL, 1}};
    Query q(f.build());
    q.at(0);
    EXPECT_EQ(_obk_dwarf2_symbol_address_bias(q.symbols(), &elf_tdata(q.handle())->dwarf2_find_line_info),
              shift);
  }
}

TEST(DwarfQuery, SectionsOfARelocatableFileArePlacedOnlyDuringAQuery) {
  fixture::Elf32Builder elf;
  elf.add_section({.name = ".text", .flags = fixture::SHF_ALLOC | fixture::SHF_EXECINSTR,
                   .data = byte_vector(6, 0x90), .align = 4});
  elf.add_section({.name = ".data", .flags = fixture::SHF_ALLOC | fixture::SHF_WRITE,
                   .data = byte_vector(8, 0), .align = 4});
  Entries e;
  e.unit("unit.c", "/cu", 0, 6);
  e.end();
  elf.add_section({.name = ".debug_abbrev", .data = standard_abbrevs()});
  elf.add_section({.name = ".debug_info", .data = e.build()});
  elf.add_section({.name = ".debug_line", .data = line_rows({{0, 3}}, 6).build()});
  Query q(elf.build());
  ASSERT_TRUE(q.ok());
  obk_handle* h = q.handle();
  obk_section* text = obk_section_by_name(h, ".text");
  obk_section* data = obk_section_by_name(h, ".data");
  void* slot = nullptr;
  ASSERT_TRUE(_obk_dwarf2_load_debug_info(h, nullptr, dwarf2_debug_section_names, nullptr, &slot,
                                          true));
  EXPECT_EQ(text->vma, 0u);
  EXPECT_EQ(data->vma, 8u);
  _obk_dwarf2_unplace_sections(static_cast<dwarf2_debug_state*>(slot));
  EXPECT_EQ(data->vma, 0u);
  _obk_dwarf2_free_debug_state(h, &slot);
  // Through the vector: the answer, and every address 0 again afterwards,
  // also after a query that finds nothing.
  EXPECT_EQ(q.at(2).line, 3u);
  EXPECT_EQ(data->vma, 0u);
  EXPECT_FALSE(q.at(4, ".data").found);
  EXPECT_EQ(text->vma, 0u);
  EXPECT_EQ(data->vma, 0u);
}

}  // namespace
