// Units that name one line program: it is decoded once for all the units
// that read it alike, each unit still answers with its own directory and
// its own ranges, and what is wrong with the program is reported once.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "dwarf_test_util.h"
#include "obk/dwarf/dwarf2_internal.h"
#include "tests/common/library_messages.h"
#include "tests/common/runs.h"

using namespace dwtest;

namespace {

// The line tables that the units read so far hold.
std::set<const dwarf2_line_table*> tables_of(const Query& q) {
  std::set<const dwarf2_line_table*> tables;
  for (const dwarf2_comp_unit* u = q.state()->all_comp_units; u != nullptr; u = u->next_unit)
    tables.insert(u->line_table);
  return tables;
}

// 64 units: unit i over [0x1000 + 4i, +4) with f<i> there, all naming one
// program whose row i lies at 0x1000 + 4i with line i + 1 in rows.c (see
// units_of_one_program).  The units' first entries give their ranges, or
// none of them do, or those of the odd units do: a unit that gives none
// takes what the lines cover, all of [0x1000, 0x1100), whichever unit had
// the program decoded first (asked from the last unit down, the lines are
// decoded for unit 63 first, which needs no ranges from them).
constexpr uint32_t kUnits = 64;

TEST(DwarfSharedLines, UnitsNamingOneProgramShareOneDecodingOfIt) {
  const std::pair<UnitRanges, const char*> cases[] = {{UnitRanges::all, "with ranges"},
                                                      {UnitRanges::none, "lines only"},
                                                      {UnitRanges::odd_units, "odd units ranged"}};
  for (auto [ranges, what] : cases) {
    const byte_vector file = units_of_one_program(kUnits, kUnits, 4, ranges, true).build();
    std::vector<std::string> names;
    std::vector<Expected> every;
    for (uint32_t i = 0; i < kUnits; ++i) names.push_back("f" + std::to_string(i));
    for (uint32_t i = 0; i < kUnits; ++i)
      every.push_back({4 * i + 1, names[i].c_str(), "/cu/rows.c", i + 1});
    expect_in_every_run(file, {every[0], every[17], every[40], every[63]}, what);

    Query q(file);
    ASSERT_TRUE(q.ok());
    for (auto x = every.rbegin(); x != every.rend(); ++x) {
      const Answer a = q.at(x->offset);
      EXPECT_EQ(a.function + " " + a.file + ":" + std::to_string(a.line),
                std::string(x->function) + " " + x->file + ":" + std::to_string(x->line))
          << what;
    }
    EXPECT_EQ(q.state()->unit_count, kUnits) << what;
    EXPECT_EQ(tables_of(q).size(), 1u) << what;
    // Each unit kept its own ranges, or took what the shared lines cover.
    for (const dwarf2_comp_unit* u = q.state()->all_comp_units; u != nullptr; u = u->next_unit) {
      const bool ranged =
          ranges == UnitRanges::all || (ranges == UnitRanges::odd_units && u->number % 2 == 1);
      const uint64_t low = ranged ? 0x1000 + 4 * u->number : 0x1000;
      EXPECT_EQ(u->arange.low, low) << what << ", unit " << u->number;
      EXPECT_EQ(u->arange.high, low + (ranged ? 4 : 0x100)) << what << ", unit " << u->number;
      EXPECT_EQ(u->arange.next, nullptr) << what << ", unit " << u->number;
    }
  }
}

// One program named by units that read it apart: a, b, c and e (address
// size 4) over [T, T + 0x10), [T + 0x10, ...) and so on, T = 0x06061000;
// d (address size 2) over [0x1000, 0x1040).  The program's set_address
// holds the bytes 00 10 06 06: 0x06061000 to a unit of 4-byte addresses;
// 0x1000 and then two negate_stmt (which change nothing here) to one of
// 2-byte addresses.  Its rows, 0x10 apart from there: line 1 in a.c, 2 in
// sub/b.c, 3 and 4 in a.c.  The directories: /one for a, /two for b, /one
// again (another string) for c, none for e, /d for d.  b's function holds
// an inlined call made at its line 9 of a.c.
byte_vector units_reading_one_program_apart() {
  constexpr uint32_t T = 0x06061000;
  LineProgram lines;
  lines.dirs = {"sub"};
  lines.files = {{"a.c", 0}, {"b.c", 1}};
  lines.set_address(T).copy().set_file(2).special(0x10, 1).set_file(1).special(0x10, 1);
  lines.special(0x10, 1).advance_pc(0x10).end_sequence();
  struct Unit {
    const char* name;
    const char* dir;
    const char* function;
  };
  const Unit units[] = {
      {"a.c", "/one", "afn"}, {"b.c", "/two", "bfn"}, {"c.c", "/one", "cfn"}, {"e.c", "", "efn"}};
  DebugFile f =
      file_of_units({lines}, {0, 0, 0, 0},
                    [&](size_t i, uint32_t stmt_list, const std::vector<uint32_t>&, Entries& e) {
                      const auto low = static_cast<uint32_t>(T + 0x10 * i);
                      e.unit(units[i].name, units[i].dir, low, 0x10, 0x0c, stmt_list);
                      if (i == 1) {
                        const uint32_t inl = e.abstract("inl", 5);
                        e.function("bfn", low, 0x10, 2, true);
                        e.inlined(inl, low + 4, 4, 9);
                        e.end();
                        e.end();
                      } else {
                        e.function(units[i].function, low, 0x10, 1);
                      }
                      e.end();
                    });
  // d's first entry, with the same abbreviation: its low_pc takes 2 bytes.
  Bytes d;
  d.u8(ABBREV_UNIT);
  cstr(d, "d.c");
  d.u32(0).u16(0x1000).u32(0x40);
  cstr(d, "/d");
  d.u8(0x0c).u8(0);
  const byte_vector unit_d = info_unit(4, d.data(), 0, 2);
  byte_vector& info = f.sections[1].second;
  info.insert(info.end(), unit_d.begin(), unit_d.end());
  f.text_addr = T;
  f.text_size = 0x40;
  f.data_addr = 0x1000;
  f.data_size = 0x40;
  return f.build();
}

TEST(DwarfSharedLines, UnitsThatReadTheProgramApartAnswerEachWithTheirOwn) {
  const byte_vector file = units_reading_one_program_apart();
  const std::vector<Expected> expected = {
      {0x04, "afn", "/one/a.c", 1},
      {0x14, "inl", "/two/sub/b.c", 2, {"bfn /two/a.c:9"}},
      {0x24, "cfn", "/one/a.c", 3},
      {0x34, "efn", "a.c", 4},
      {0x04, nullptr, "/d/a.c", 1, {}, true, ".data"},
      {0x14, nullptr, "/d/sub/b.c", 2, {}, true, ".data"},
  };
  expect_in_every_run(file, expected, "one program read apart");
  Query q(file);
  ASSERT_TRUE(q.ok());
  for (const Expected& x : expected) EXPECT_TRUE(q.at(x.offset, x.section).found);
  // The units of 4-byte addresses share one decoding, whatever their
  // directories; d has its own.
  EXPECT_EQ(tables_of(q).size(), 2u);
}

// Version 5 units a, b and c over [0x1000, 0x1010), [0x1010, 0x1020)
// and [0x1020, 0x1030) name one program whose files (both in /cu, its
// directory 0) take their names by DW_FORM_strx1 index 0: through the
// string offsets at a's and c's base (8) it is "a.c", at b's (12) "b.c".
// Rows of lines 1, 2 and 3 at 0x1000, 0x1010 and 0x1020.
TEST(DwarfSharedLines, UnitsOfOtherStringBasesReadIndexedNamesApart) {
  constexpr uint32_t TAG_compile_unit = 0x11, AT_name = 0x03, AT_stmt_list = 0x10, AT_low_pc = 0x11,
                     AT_high_pc = 0x12, AT_comp_dir = 0x1b, AT_str_offsets_base = 0x72;
  constexpr uint32_t FORM_addr = 0x01, FORM_data4 = 0x06, FORM_string = 0x08, FORM_udata = 0x0f,
                     FORM_sec_offset = 0x17, FORM_strx1 = 0x25;
  LineProgram lines;
  lines.version = 5;
  Bytes tables;
  tables.u8(1);  // directories: a path as a string
  uleb(tables, 1);
  uleb(tables, FORM_string);
  uleb(tables, 1);
  cstr(tables, "/cu");
  tables.u8(2);  // files: a path by string index, a directory index
  uleb(tables, 1);
  uleb(tables, FORM_strx1);
  uleb(tables, 2);
  uleb(tables, FORM_udata);
  uleb(tables, 2);
  tables.u8(0).u8(0).u8(0).u8(0);
  lines.v5_tables = tables.data();
  lines.set_address(0x1000).copy().special(0x10, 1).special(0x10, 1);
  lines.advance_pc(0x10).end_sequence();
  byte_vector info;
  for (uint32_t i = 0; i < 3; ++i) {
    Bytes e;
    e.u8(1);
    cstr(e, "u.c");
    e.u32(0).u32(0x1000 + 0x10 * i).u32(0x10);
    cstr(e, "/cu");
    e.u32(i == 1 ? 12 : 8);
    const byte_vector unit = info_unit(5, e.data());
    info.insert(info.end(), unit.begin(), unit.end());
  }
  Bytes str_offsets;
  str_offsets.u32(0).u32(0).u32(1).u32(5);  // a header's 8 bytes, then the offsets
  DebugFile f;
  f.sections = {{".debug_abbrev", abbrev_table({{1,
                                                 TAG_compile_unit,
                                                 false,
                                                 {{AT_name, FORM_string},
                                                  {AT_stmt_list, FORM_sec_offset},
                                                  {AT_low_pc, FORM_addr},
                                                  {AT_high_pc, FORM_data4},
                                                  {AT_comp_dir, FORM_string},
                                                  {AT_str_offsets_base, FORM_sec_offset}}}})},
                {".debug_info", info},
                {".debug_line", lines.build()},
                {".debug_str", byte_vector{0, 'a', '.', 'c', 0, 'b', '.', 'c', 0}},
                {".debug_str_offsets", str_offsets.data()}};
  const byte_vector file = f.build();
  expect_in_every_run(
      file,
      {{0x04, nullptr, "/cu/a.c", 1}, {0x14, nullptr, "/cu/b.c", 2}, {0x24, nullptr, "/cu/a.c", 3}},
      "names by string index");
  Query q(file);
  ASSERT_TRUE(q.ok());
  for (uint32_t offset : {0x04, 0x14, 0x24}) EXPECT_TRUE(q.at(offset).found);
  EXPECT_EQ(tables_of(q).size(), 2u);
}

// Three units over [0x1000, 0x1010), [0x1010, 0x1020) and [0x1020,
// 0x1030) name one program that cannot be read: its header, or a row.
// Whichever unit meets it first reports it, once; the others fail with it
// silently.
TEST(DwarfSharedLines, AProgramThatCannotBeReadIsReportedOnce) {
  struct Case {
    const char* what;
    LineProgram lines;
    const char* message;
  };
  LineProgram bad_version = line_rows({{0x1000, 1}}, 0x1030);
  bad_version.version = 7;
  LineProgram bad_row = line_rows({{0x1000, 1}}, 0x1030);
  bad_row.program.u8(0).u8(1).u8(0x55);  // an extended opcode of no meaning
  const Case cases[] = {
      {"header", bad_version, "DWARF error: unhandled .debug_line version 7\n"},
      {"row", bad_row, "DWARF error: mangled line number section\n"},
  };
  for (const Case& c : cases) {
    const byte_vector file =
        file_of_units({c.lines}, {0, 0, 0},
                      [&](size_t i, uint32_t stmt_list, const std::vector<uint32_t>&, Entries& e) {
                        const auto low = static_cast<uint32_t>(0x1000 + 0x10 * i);
                        e.unit("u.c", "/cu", low, 0x10, 0x0c, stmt_list);
                        e.function("f", low, 0x10, 1);
                        e.end();
                      })
            .build();
    for (const std::vector<size_t>& run : test_common::runs_of(3)) {
      test_common::LibraryMessages messages;
      Query q(file);
      ASSERT_TRUE(q.ok());
      for (size_t i : run) EXPECT_FALSE(q.at(static_cast<uint32_t>(0x10 * i + 4)).found);
      EXPECT_EQ(messages.all(), c.message) << c.what << ", " << run.size() << " asked";
    }
  }
}

// Units 0 ("one", [0x1200, 0x1210), with the abstract entry of inl) and 1
// ("two", [0x1240, 0x1250)) name one program that cannot be read; unit 2
// ("outer", [0x1000, 0x1100), its own lines) holds an inlined call of inl
// by a DW_FORM_ref_addr reference.  A lookup of outer by its symbol reads
// unit 2's entries again, with the messages held back (they were reported
// when first read), and so meets unit 0's program first: unit 1, asked
// after, still reports it, once.
TEST(DwarfSharedLines, AFailureMetWhileMessagesAreHeldBackIsReportedByTheNextUnit) {
  LineProgram bad = line_rows({{0x1200, 1}}, 0x1250);
  bad.version = 7;
  const LineProgram good = line_rows({{0x1000, 5}, {0x1010, 6}, {0x1018, 8}}, 0x1100, "main.c");
  uint32_t inl_at = 0;
  DebugFile f = file_of_units({bad, good}, {0, 0, 1},
                              [&](size_t i, uint32_t stmt_list, const std::vector<uint32_t>& starts,
                                  Entries& e) {
                                switch (i) {
                                  case 0:
                                    e.unit("one.c", "/cu", 0x1200, 0x10, 0x0c, stmt_list);
                                    inl_at = e.abstract("inl", 3);
                                    e.function("one", 0x1200, 0x10, 2);
                                    break;
                                  case 1:
                                    e.unit("two.c", "/cu", 0x1240, 0x10, 0x0c, stmt_list);
                                    e.function("two", 0x1240, 0x10, 2);
                                    break;
                                  default:
                                    e.unit("main.c", "/cu", 0x1000, 0x100, 0x0c, stmt_list);
                                    e.function("outer", 0x1000, 0x100, 4, true);
                                    e.inlined_by_ref_addr(starts[0] + inl_at, 0x1010, 0x8, 7);
                                    e.end();
                                    break;
                                }
                                e.end();
                              });
  f.symbols = {{"outer", 0x1000, 0x100, STT_FUNC, STB_GLOBAL, 1}};
  const byte_vector file = f.build();
  for (bool symbol_first : {true, false}) {
    test_common::LibraryMessages messages;
    Query q(file);
    ASSERT_TRUE(q.ok());
    EXPECT_EQ(q.at(0x04).function, "outer");
    std::string outer_file;
    if (symbol_first) EXPECT_EQ(q.line_of_symbol("outer", &outer_file), 4u);
    // Named by the symbol below it alone: its unit has no lines.
    const Answer two = q.at(0x244);
    EXPECT_EQ(two.file + ":" + std::to_string(two.line), "(null):0");
    if (!symbol_first) EXPECT_EQ(q.line_of_symbol("outer", &outer_file), 4u);
    EXPECT_EQ(outer_file, "/cu/main.c");
    EXPECT_EQ(messages.all(), "DWARF error: unhandled .debug_line version 7\n") << symbol_first;
  }
}

}  // namespace
