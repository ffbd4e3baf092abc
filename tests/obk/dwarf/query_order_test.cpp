// Answers that must not depend on what was asked before: units that cover
// one address, units read through references from other units, a unit
// that covers an address only with a line-0 row; and functions whose
// DWARF name is lost, named by the symbol that covers the address.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dwarf_test_util.h"

using namespace dwtest;

namespace {

// Units 1 and 2 overlap, as hand-written assembly, overlays or code folded
// by the link editor make them: unit 1 covers [0x1060, 0x1103) with one
// sequence (bigfn; big.c:5, :10 from 0x1085, :12 from 0x1095), unit 2
// [0x1080, 0x1090) with one of 0x10 bytes (smallfn; small.c:20, :21 from
// 0x1088); unit 3 lies elsewhere ([0x1200, 0x1210), thirdfn, third.c:30).
// `ranged`: the units' top entries give their ranges; otherwise only the
// line programs tell what a unit covers.
byte_vector overlapping_units(bool ranged) {
  struct Unit {
    const char* name;
    const char* function;
    uint32_t low, size;
    uint8_t decl_line;
  };
  const Unit units[] = {{"big.c", "bigfn", 0x1060, 0xa3, 4},
                        {"small.c", "smallfn", 0x1080, 0x10, 19},
                        {"third.c", "thirdfn", 0x1200, 0x10, 29}};
  const std::vector<LineProgram> lines = {
      line_rows({{0x1060, 5}, {0x1085, 10}, {0x1095, 12}}, 0x1103, "big.c"),
      line_rows({{0x1080, 20}, {0x1088, 21}}, 0x1090, "small.c"),
      line_rows({{0x1200, 30}}, 0x1210, "third.c")};
  return file_of_units(lines,
                       [&](size_t i, uint32_t stmt_list, const std::vector<uint32_t>&, Entries& e) {
                         const Unit& u = units[i];
                         e.unit(u.name, "/cu", ranged ? u.low : 0, ranged ? u.size : 0, 0x0c,
                                stmt_list);
                         e.function(u.function, u.low, u.size, u.decl_line);
                         e.end();
                       })
      .build();
}

// Where both units cover an address the smaller sequence, unit 2's,
// answers (of equal ones, the unit that comes first in .debug_info): the
// answer is that of every unit covering the address, whether this query
// or an earlier one read them.  0x1085 is big.c:10 to unit 1; 0x1090 lies
// just past unit 2.
TEST(DwarfQueryOrder, OverlappingUnitsAnswerAsTheSmallerSequenceInEveryRun) {
  const std::vector<Expected> expected = {
      {0x85, "smallfn", "/cu/small.c", 20},  {0x88, "smallfn", "/cu/small.c", 21},
      {0x8f, "smallfn", "/cu/small.c", 21},  {0x90, "bigfn", "/cu/big.c", 10},
      {0x70, "bigfn", "/cu/big.c", 5},       {0x95, "bigfn", "/cu/big.c", 12},
      {0x200, "thirdfn", "/cu/third.c", 30},
  };
  for (bool ranged : {true, false})
    expect_in_every_run(overlapping_units(ranged), expected, ranged ? "with ranges" : "lines only");
}

// Unit 1 ("one.c", [0x1000, 0x1100)): outer, with a call of unit 3's inl
// inlined at [0x1010, 0x1018) by a DW_FORM_ref_addr reference (call line 7),
// as the link-time optimiser writes one unit's function inlined into
// another; rows 5 at 0x1000, 6 at 0x1010, 8 at 0x1018.  Unit 2 ("two.c",
// [0x1200, 0x1210)): two, row 20.  Unit 3 ("three.c", [0x1040, 0x1050)):
// inl's abstract entry and three, row 31.  `hole`: unit 1's line program
// leaves [0x1040, 0x1050) out (a second sequence from 0x1050, row 9);
// otherwise one sequence covers all of [0x1000, 0x1100).
byte_vector units_with_a_reference(bool hole) {
  LineProgram one =
      line_rows({{0x1000, 5}, {0x1010, 6}, {0x1018, 8}}, hole ? 0x1040 : 0x1100, "one.c");
  if (hole) one.set_address(0x1050).advance_line(8).copy().set_address(0x1100).end_sequence();
  const std::vector<LineProgram> lines = {one, line_rows({{0x1200, 20}}, 0x1210, "two.c"),
                                          line_rows({{0x1040, 31}}, 0x1050, "three.c")};
  uint32_t inl_at = 0;  // in unit 3, known once unit 3 was written
  return file_of_units(lines,
                       [&](size_t i, uint32_t stmt_list, const std::vector<uint32_t>& starts,
                           Entries& e) {
                         switch (i) {
                           case 0:
                             e.unit("one.c", "/cu", 0x1000, 0x100, 0x0c, stmt_list);
                             e.function("outer", 0x1000, 0x100, 4, true);
                             e.inlined_by_ref_addr(starts[2] + inl_at, 0x1010, 0x8, 7);
                             e.end();
                             break;
                           case 1:
                             e.unit("two.c", "/cu", 0x1200, 0x10, 0x0c, stmt_list);
                             e.function("two", 0x1200, 0x10, 19);
                             break;
                           default:
                             e.unit("three.c", "/cu", 0x1040, 0x10, 0x0c, stmt_list);
                             inl_at = e.abstract("inl", 3);
                             e.function("three", 0x1040, 0x10, 30);
                             break;
                         }
                         e.end();
                       })
      .build();
}

// Asking unit 1 reads units 2 and 3 through the reference.  Unit 3 then
// answers for its own address in the query that read it: where unit 1
// has no row there, and where unit 1's larger sequence has one.
TEST(DwarfQueryOrder, AUnitReadThroughAReferenceIsAskedByTheQueryThatReadIt) {
  struct Case {
    bool hole;
    uint32_t line_past_unit_3;  // unit 1's line at 0x1054
  };
  for (const Case& c : {Case{true, 9}, Case{false, 8}}) {
    const std::vector<Expected> expected = {
        {0x44, "three", "/cu/three.c", 31}, {0x12, "inl", "/cu/one.c", 6, {"outer /cu/one.c:7"}},
        {0x04, "outer", "/cu/one.c", 5},    {0x54, "outer", "/cu/one.c", c.line_past_unit_3},
        {0x204, "two", "/cu/two.c", 20},
    };
    expect_in_every_run(units_with_a_reference(c.hole), expected,
                        c.hole ? "unit 1 without a row at 0x1044" : "unit 1 with a row at 0x1044");
  }
}

// Unit 1 ("zero.c", [0x1000, 0x1040)): zero, rows 4 at 0x1000, 0 at
// 0x1010, 6 at 0x1020.  Unit 2 ("line.c"), not read until a query needs it:
// lined with row 12 over [0x1010, 0x1020) (`smaller`) or over [0x1000,
// 0x1080), and later at [0x1100, 0x1110), row 40.
byte_vector line_zero_ahead(bool smaller, bool ranged) {
  const uint32_t low = smaller ? 0x1010 : 0x1000, high = smaller ? 0x1020 : 0x1080;
  LineProgram two = line_rows({{low, 12}}, high, "line.c");
  two.set_address(0x1100).advance_line(39).copy().set_address(0x1110).end_sequence();
  const std::vector<LineProgram> lines = {
      line_rows({{0x1000, 4}, {0x1010, 0}, {0x1020, 6}}, 0x1040, "zero.c"), two};
  return file_of_units(lines,
                       [&](size_t i, uint32_t stmt_list, const std::vector<uint32_t>&, Entries& e) {
                         if (i == 0) {
                           e.unit("zero.c", "/cu", ranged ? 0x1000 : 0, ranged ? 0x40 : 0, 0x0c,
                                  stmt_list);
                           e.function("zero", 0x1000, 0x40, 3);
                         } else {
                           e.unit("line.c", "/cu", ranged ? low : 0, ranged ? 0x1110 - low : 0,
                                  0x0c, stmt_list);
                           e.function("lined", low, high - low, 11);
                           e.function("later", 0x1100, 0x10, 39);
                         }
                         e.end();
                       })
      .build();
}

// A covering row of line 0 is an answer that a later unit betters: the
// line is found, asked alone and in any run.  Where unit 2's sequence is
// the larger, the smaller one's unit still gives the file and function
// (which only the line is checked for here).
TEST(DwarfQueryOrder, ALineZeroRowGivesWayToTheLineOfAUnitNotReadYet) {
  for (bool smaller : {true, false})
    for (bool ranged : {true, false}) {
      std::vector<Expected> expected = {
          {0x14, smaller ? "lined" : nullptr, smaller ? "/cu/line.c" : nullptr, 12},
          {0x04, "zero", "/cu/zero.c", 4},
          {0x24, "zero", "/cu/zero.c", 6},
          {0x104, "later", "/cu/line.c", 40},
      };
      if (!smaller) expected.push_back({0x44, "lined", "/cu/line.c", 12});
      expect_in_every_run(line_zero_ahead(smaller, ranged), expected,
                          std::string(smaller ? "smaller" : "larger") +
                              (ranged ? " sequence, with ranges" : " sequence, lines only"));
    }
}

// A damaged line program that ends inside its last sequence: one at
// [0x1100, 0x1110) (whole, line 50) comes first, then rows of lines 1, 2
// and 3 at 0x1000, 0x1008 and 0x1010 with no end_sequence after them.  The
// rows still answer up to the last one, which covers nothing; and where
// only the lines tell what the unit covers, the unit covers them once its
// lines are decoded as it did before, whichever address came first.
TEST(DwarfQueryOrder, ASequenceCutOffByTheProgramsEndAnswersInEveryRun) {
  LineProgram lines;
  lines.files = {{"a.c", 0}};
  lines.sequence({{0x1100, 50}}, 0x1110);
  lines.set_address(0x1000).copy().special(8, 1).special(8, 1);
  for (bool ranged : {false, true}) {
    const byte_vector file =
        file_of_units({lines}, [&](size_t, uint32_t stmt_list, const std::vector<uint32_t>&,
                                   Entries& e) {
          e.unit("a.c", "/cu", ranged ? 0x1000 : 0, ranged ? 0x110 : 0, 0x0c, stmt_list);
          e.function("cut", 0x1000, 0x10, 1);
          e.function("whole", 0x1100, 0x10, 49);
          e.end();
        }).build();
    expect_in_every_run(file,
                        {{0x100, "whole", "/cu/a.c", 50}, {0x00, "cut", "/cu/a.c", 1},
                         {0x0f, "cut", "/cu/a.c", 2}, not_found(0x10), not_found(0x110)},
                        ranged ? "with ranges" : "lines only");
  }
}

// A function whose DWARF name is lost, [0x1008, 0x1018), where no symbol
// starts: the symbol covering each address names it ("first" [0x1000,
// 0x1010), "second" [0x1010, 0x1020)), in either order, as where DWARF
// names no function at all (0x1004).
TEST(DwarfQueryOrder, AFunctionWhoseNameIsLostIsNamedByTheSymbolCoveringTheAddress) {
  enum class Lost { no_name, unreadable_string, missing_alternate_file };
  const std::pair<Lost, const char*> cases[] = {{Lost::no_name, "no name"},
                                                {Lost::unreadable_string, "a name past .debug_str"},
                                                {Lost::missing_alternate_file,
                                                 "a name in a missing alternate file"}};
  for (auto [lost, what] : cases) {
    Entries e;
    e.unit("unit.c", "/cu", 0x1000, 0x20, 0x0c);
    const uint32_t nameless = e.unnamed(7);
    switch (lost) {
      case Lost::no_name: e.specified(nameless, 0x1008, 0x10); break;
      case Lost::unreadable_string:
        e.function_named_at(0x100, false, 0x1008, 0x10);  // past .debug_str
        break;
      case Lost::missing_alternate_file: e.function_named_at(1, true, 0x1008, 0x10); break;
    }
    e.end();
    DebugFile f;
    f.sections = {{".debug_abbrev", standard_abbrevs()},
                  {".debug_info", e.build()},
                  {".debug_line",
                   line_rows({{0x1000, 3}, {0x1008, 8}, {0x1010, 9}}, 0x1020).build()},
                  {".debug_str", byte_vector{0, 'x', 0}}};
    if (lost == Lost::missing_alternate_file) {
      Bytes link;
      cstr(link, "missing.debug");
      link.fill(20, 0x5a);
      f.sections.push_back({".gnu_debugaltlink", link.data()});
    }
    f.symbols = {{"first", 0x1000, 0x10, STT_FUNC, STB_GLOBAL, 1},
                 {"second", 0x1010, 0x10, STT_FUNC, STB_GLOBAL, 1}};
    const std::vector<Expected> expected = {{0x0c, "first", "/cu/unit.c", 8},
                                            {0x14, "second", "/cu/unit.c", 9},
                                            {0x04, "first", "/cu/unit.c", 3}};
    expect_in_every_run(f.build(), expected, what);
  }
}

}  // namespace
