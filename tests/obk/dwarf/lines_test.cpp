// Line programs: row order, sequences, file names and the row that covers an
// address.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <deque>
#include <iterator>
#include <list>
#include <random>
#include <string>

#include "dwarf_test_util.h"
#include "obk/dwarf/dwarf2_internal.h"

using namespace dwtest;

namespace {

// A handle whose pool the line tables below can use.
struct PoolHandle {
  Query query{DebugFile{}.build()};
  obk_handle* h() const { return query.handle(); }
};

std::vector<uint64_t> row_addresses(const dwarf2_line_table* t, const dwarf2_line_sequence& seq) {
  std::vector<uint64_t> v;
  for (uint32_t i = 0; i < seq.num_lines; ++i) v.push_back(t->rows[seq.first + i].address);
  return v;
}

struct TableRow {
  uint64_t address;
  bool end = false;
  uint8_t op_index = 0;
};

// Adds rows to a fresh table, row i with line i + 1, and sorts its
// sequences.
dwarf2_line_table* table_with(obk_handle* h, const std::vector<TableRow>& rows) {
  auto* t = static_cast<dwarf2_line_table*>(obk_pool_zalloc(h, sizeof(dwarf2_line_table)));
  t->handle = h;
  uint32_t line = 1;
  for (const TableRow& r : rows)
    EXPECT_TRUE(_obk_dwarf2_add_line_info(t, r.address, r.op_index, dwarf2_row_name_of_entry(0),
                                          line++, 0, r.end));
  EXPECT_TRUE(_obk_dwarf2_sort_sequences(t));
  return t;
}

TEST(DwarfLines, RowsOutOfOrderAreKeptInAddressOrder) {
  PoolHandle p;
  dwarf2_line_table* t = table_with(p.h(), {{0x10, false}, {0x20, false}, {0x18, false}});
  ASSERT_EQ(t->num_sequences, 1u);
  EXPECT_EQ(row_addresses(t, t->sequences[0]), (std::vector<uint64_t>{0x10, 0x18, 0x20}));
}

// A row as the tests below show it: address, ".op index" where it is not
// 0, ":line", and " end" for an end row ("0x10.1:5", "0x40:7 end").
std::string row_text(uint64_t address, uint8_t op_index, uint32_t line, bool end) {
  char hex[24];
  std::snprintf(hex, sizeof hex, "%#llx", static_cast<unsigned long long>(address));
  return hex + (op_index != 0 ? "." + std::to_string(op_index) : "") + ":" +
         std::to_string(line) + (end ? " end" : "");
}

// The rows of each sequence, in sequence order.
std::vector<std::vector<std::string>> sequence_rows(const dwarf2_line_table* t) {
  std::vector<std::vector<std::string>> out;
  for (uint32_t s = 0; s < t->num_sequences; ++s) {
    const dwarf2_line_sequence& seq = t->sequences[s];
    std::vector<std::string> rows;
    for (uint32_t i = 0; i < seq.num_lines; ++i) {
      const dwarf2_table_row& r = t->rows[seq.first + i];
      rows.push_back(row_text(r.address, _obk_dwarf2_row_op_index(t, seq.first + i), r.line,
                              (r.word & DWARF2_ROW_END) != 0));
    }
    out.push_back(rows);
  }
  return out;
}

// Whatever order a producer writes its rows in, each sequence comes out as
// the rules place them one by one: in address order (then op index), a row
// that sorts before the last one going before every row of its own address,
// a row of the last row's address and kind replacing it, and the end row
// last.  Row i of a case has line i + 1.
TEST(DwarfLines, RowsInAnyOrderComeOutAsTheRulesPlaceThem) {
  using Rows = std::vector<std::string>;
  struct Case {
    const char* what;
    std::vector<TableRow> rows;  // in program order
    std::vector<Rows> sequences;
    std::vector<uint64_t> lows;
  };
  const Case cases[] = {
      {"two ascending halves",
       {{0x40}, {0x44}, {0x48}, {0x10}, {0x14}, {0x18}, {0x50, true}},
       {{"0x10:4", "0x14:5", "0x18:6", "0x40:1", "0x44:2", "0x48:3", "0x50:7 end"}},
       {0x10}},
      {"descending",
       {{0x30}, {0x20}, {0x10}, {0x00}, {0x40, true}},
       {{"0:4", "0x10:3", "0x20:2", "0x30:1", "0x40:5 end"}},
       {0}},
      {"zig-zag from both ends inwards",
       {{0x00}, {0x30}, {0x08}, {0x28}, {0x10}, {0x20}, {0x40, true}},
       {{"0:1", "0x8:3", "0x10:5", "0x20:6", "0x28:4", "0x30:2", "0x40:7 end"}},
       {0}},
      {"shuffled",
       {{0x20}, {0x08}, {0x30}, {0x00}, {0x18}, {0x28}, {0x10}, {0x40, true}},
       {{"0:4", "0x8:2", "0x10:7", "0x18:5", "0x20:1", "0x28:6", "0x30:3", "0x40:8 end"}},
       {0}},
      // 0x30 (line 3) replaces the last row, and so does 0x30 (line 7),
      // which stays behind the later rows of 0x20 and 0x10; the others of an
      // address already there go before it, newest first.
      {"repeated addresses, replacing the last row or not",
       {{0x10}, {0x30}, {0x30}, {0x20}, {0x20}, {0x10}, {0x30}, {0x40, true}},
       {{"0x10:6", "0x10:1", "0x20:5", "0x20:4", "0x30:7", "0x40:8 end"}},
       {0x10}},
      {"op indices of one address",
       {{0x10}, {0x10, false, 2}, {0x10, false, 1}, {0x10, false, 2}, {0x10, false, 1},
        {0x20, true}},
       {{"0x10:1", "0x10.1:5", "0x10.1:3", "0x10.2:4", "0x20:6 end"}},
       {0x10}},
      // The end row goes last, whatever its address; a row that comes out of
      // order still starts the sequence.
      {"an end row below earlier rows",
       {{0x20}, {0x30}, {0x18}, {0x10, true}},
       {{"0x18:3", "0x20:1", "0x30:2", "0x10:4 end"}},
       {0x18}},
      // Sorted by their lowest rows; a second end row of the same address
      // replaces the first.
      {"several sequences of one unit",
       {{0x50}, {0x40}, {0x60, true}, {0x60, true}, {0x10}, {0x08}, {0x18}, {0x20, true},
        {0x30}, {0x38, true}},
       {{"0x8:6", "0x10:5", "0x18:7", "0x20:8 end"},
        {"0x30:9", "0x38:10 end"},
        {"0x40:2", "0x50:1", "0x60:4 end"}},
       {0x08, 0x30, 0x40}},
  };
  for (const Case& c : cases) {
    PoolHandle p;
    dwarf2_line_table* t = table_with(p.h(), c.rows);
    EXPECT_EQ(sequence_rows(t), c.sequences) << c.what;
    std::vector<uint64_t> lows;
    for (uint32_t s = 0; s < t->num_sequences; ++s) lows.push_back(t->sequences[s].low_pc);
    EXPECT_EQ(lows, c.lows) << c.what;
  }
}

TEST(DwarfLines, ARowAtTheSameAddressReplacesTheLastOne) {
  PoolHandle p;
  dwarf2_line_table* t = table_with(p.h(), {{0x10, false}, {0x10, false}, {0x20, true}});
  ASSERT_EQ(t->num_sequences, 1u);
  EXPECT_EQ(row_addresses(t, t->sequences[0]), (std::vector<uint64_t>{0x10, 0x20}));
  EXPECT_EQ(t->rows[t->sequences[0].first].line, 2u);
}

TEST(DwarfLines, NestedSequencesAreDroppedAndOverlapsTrimmed) {
  struct Case {
    uint64_t second_low, second_high;
    uint32_t kept;
    uint64_t second_kept_low;
  };
  const Case cases[] = {
      {0x150, 0x180, 1, 0},      // inside [0x100, 0x200): dropped
      {0x180, 0x280, 2, 0x200},  // overlapping its end: starts where it ends
      {0x200, 0x280, 2, 0x200},  // touching: kept as it is
  };
  for (const Case& c : cases) {
    PoolHandle p;
    dwarf2_line_table* t = table_with(
        p.h(), {{0x100, false}, {0x200, true}, {c.second_low, false}, {c.second_high, true}});
    ASSERT_EQ(t->num_sequences, c.kept) << std::hex << c.second_low;
    EXPECT_EQ(t->sequences[0].low_pc, 0x100u);
    if (c.kept == 2) EXPECT_EQ(t->sequences[1].low_pc, c.second_kept_low);
  }
}

TEST(DwarfLines, FileNamesJoinDirectoriesByVersion) {
  dwarf2_line_table t{};
  const char* dirs[] = {"/abs", "rel"};
  dwarf2_file_entry files[] = {{"a.c", 1, 0, 0}, {"b.c", 2, 0, 0}, {"/x/c.c", 2, 0, 0},
                               {"d.c", 7, 0, 0}, {nullptr, 0, 0, 0}};
  t.dirs = dirs;
  t.num_dirs = 2;
  t.files = files;
  t.num_files = 5;
  struct Case {
    uint16_t version;
    const char* comp_dir;
    uint32_t file;
    const char* expected;
  };
  const Case cases[] = {
      {4, "/cu", 1, "/abs/a.c"},     // absolute directory: the unit's left out
      {4, "/cu", 2, "/cu/rel/b.c"},  // relative: under the unit's directory
      {4, nullptr, 2, "rel/b.c"},
      {4, "/cu", 3, "/x/c.c"},       // absolute name as it is
      {4, "/cu", 4, "/cu/d.c"},      // no such directory
      {4, nullptr, 4, "d.c"},
      {4, "/cu", 5, "<unknown>"},    // no name
      {4, "/cu", 0, "<unknown>"},    // versions 2-4 count from 1
      {4, "/cu", 6, "<unknown>"},
      {5, "/cu", 0, "/cu/rel/a.c"},  // version 5 counts files and directories from 0
      {5, "/cu", 1, "/cu/b.c"},      // directory 2 does not exist
      {5, "/cu", 4, "<unknown>"},
      {5, "/cu", 5, "<unknown>"},
  };
  test_common::LibraryMessages messages;
  for (const Case& c : cases) {
    t.version = c.version;
    t.comp_dir = c.comp_dir;
    char* name = _obk_dwarf2_concat_filename(&t, c.file);
    EXPECT_STREQ(name, c.expected) << "version " << c.version << " file " << c.file;
    std::free(name);
  }
  // Version 5's directory 0 is the unit's directory, relative or not: it
  // stands once in the name, and later directories stand under it.
  const char* v5_dirs[] = {".", "sub"};
  dwarf2_file_entry v5_files[] = {{"p.c", 0, 0, 0}, {"q.c", 1, 0, 0}};
  dwarf2_line_table v5 = t;
  v5.version = 5;
  v5.comp_dir = ".";
  v5.dirs = v5_dirs;
  v5.num_dirs = 2;
  v5.files = v5_files;
  v5.num_files = 2;
  for (auto [file, expected] : {std::pair<uint32_t, const char*>{0, "./p.c"}, {1, "./sub/q.c"}}) {
    char* name = _obk_dwarf2_concat_filename(&v5, file);
    EXPECT_STREQ(name, expected) << "version 5 file " << file;
    std::free(name);
  }
  // Numbers out of range are reported, except 0 of versions 2-4.
  EXPECT_EQ(messages.all(),
            "DWARF error: mangled line number section (bad file number)\n"
            "DWARF error: mangled line number section (bad file number)\n");
}

// A one-unit file whose line program is given; the unit covers
// [0x1000, 0x1100).
byte_vector file_with_program(const LineProgram& lp, uint16_t info_version = 4) {
  DebugFile f;
  f.sections.push_back(
      {".debug_abbrev",
       abbrev_table({{1, DW_TAG_compile_unit, false,
                      {{DW_AT_name, DW_FORM_string}, {DW_AT_stmt_list, DW_FORM_data4},
                       {DW_AT_comp_dir, DW_FORM_string}}}})});
  Bytes die;
  die.u8(1);
  cstr(die, "unit.c");
  die.u32(0);
  cstr(die, "/cu");
  f.sections.push_back({".debug_info", info_unit(info_version, die.data())});
  f.sections.push_back({".debug_line", lp.build()});
  return f.build();
}

// Directories and files by the hundred, from the header and from
// DW_LNE_define_file, each one named as its number says, whichever step of
// the arrays' growth it came in on.
TEST(DwarfLines, ManyDirectoriesAndDefinedFilesKeepTheirNumbers) {
  constexpr uint32_t dirs = 150, header_files = 70, defined_files = 700;
  LineProgram lp;
  for (uint32_t d = 1; d <= dirs; ++d) lp.dirs.push_back("d" + std::to_string(d));
  auto name_of = [](uint32_t n) { return "f" + std::to_string(n) + ".c"; };
  // The files of directory 0 (every 151st) stand in the unit's directory.
  auto path_of = [&](uint32_t n) {
    const uint32_t d = n % (dirs + 1);
    return d == 0 ? "/cu/" + name_of(n) : "/cu/d" + std::to_string(d) + "/" + name_of(n);
  };
  for (uint32_t n = 1; n <= header_files; ++n) lp.files.push_back({name_of(n), n % (dirs + 1)});
  for (uint32_t n = header_files + 1; n <= header_files + defined_files; ++n)
    lp.define_file(name_of(n), n % (dirs + 1));
  // Row i, at offset i, in one of the files, through every growth step;
  // the line is the file's number.
  std::vector<uint32_t> files;
  for (uint32_t n = 1; n <= header_files + defined_files; n += 1 + n / 16) files.push_back(n);
  lp.set_address(0x1000);
  int32_t line = 1;
  for (uint32_t n : files) {
    lp.set_file(n).advance_line(static_cast<int32_t>(n) - line).copy().advance_pc(1);
    line = static_cast<int32_t>(n);
  }
  lp.end_sequence();
  test_common::LibraryMessages quiet;
  Query q(file_with_program(lp));
  ASSERT_TRUE(q.ok());
  for (uint32_t i = 0; i < files.size(); ++i) {
    const Answer a = q.at(i);
    EXPECT_EQ(a.file, path_of(files[i])) << "file " << files[i];
    EXPECT_EQ(a.line, files[i]) << "file " << files[i];
  }
  EXPECT_EQ(quiet.all(), "");
}

TEST(DwarfLines, OpIndexAdvancesWithSeveralOperationsPerInstruction) {
  LineProgram lp;
  lp.max_ops = 4;
  lp.files = {{"a.c", 0}};
  // op index 3 (address 0x1000), then 2 more operations: op index 1 at 0x1001.
  lp.set_address(0x1000).advance_pc(3).copy().advance_pc(2).advance_line(1).copy();
  lp.advance_pc(16).end_sequence();
  Query q(file_with_program(lp));
  EXPECT_EQ(q.at(0).line, 1u);
  EXPECT_EQ(q.at(1).line, 2u);
  EXPECT_EQ(q.at(4).line, 2u);
}

TEST(DwarfLines, TheEndOfASequenceIsNotCovered) {
  LineProgram lp;
  lp.files = {{"a.c", 0}};
  lp.set_address(0x1000).advance_line(4).copy().special(0x10, 1).special(0x10, 0).end_sequence();
  Query q(file_with_program(lp));
  EXPECT_EQ(q.at(0x5).line, 5u);
  EXPECT_EQ(q.at(0x10).line, 6u);
  // 0x1020 ends the sequence: no DWARF answer, and no symbols to fall back on.
  EXPECT_FALSE(q.at(0x20).found);
}

TEST(DwarfLines, Version5NumbersFilesFromZeroAndReadsTheMd5Column) {
  for (bool md5 : {false, true}) {
    LineProgram lp;
    lp.version = 5;
    lp.v5_tables = v5_tables({"/cu", "sub"}, {{"a.c", 0}, {"b.c", 1}}, md5);
    // The file register starts at 1; the program selects file 0 explicitly.
    lp.set_address(0x1000).set_file(0).copy().set_file(1).special(0x10, 1);
    lp.advance_pc(0x10).end_sequence();
    test_common::LibraryMessages messages;
    Query q(file_with_program(lp, 5));
    Answer first = q.at(0);
    EXPECT_TRUE(first.found) << "md5 " << md5;
    EXPECT_EQ(first.file, "/cu/a.c");
    EXPECT_EQ(first.line, 1u);
    EXPECT_EQ(q.at(0x10).file, "/cu/sub/b.c");
    EXPECT_EQ(messages.all(), "");
  }
}

TEST(DwarfLines, DiscriminatorsComeWithTheirRow) {
  LineProgram lp;
  lp.files = {{"a.c", 0}};
  lp.set_address(0x1000).copy();
  lp.program.u8(0).u8(2).u8(4).u8(7);  // set_discriminator 7
  lp.special(4, 1).special(4, 1).advance_pc(4).end_sequence();
  Query q(file_with_program(lp));
  EXPECT_EQ(q.at(0).discriminator, 0u);
  EXPECT_EQ(q.at(4).discriminator, 7u);
  EXPECT_EQ(q.at(8).discriminator, 0u);
}

// Version 5 counts files from 0: of two files, 1 is the last that names
// one, and 2 names none.  The complaint about 2 comes once, when the
// program is decoded, not at each answer that gives its row.
TEST(DwarfLines, Version5FileNumbersEndOneBelowTheCount) {
  LineProgram lp;
  lp.version = 5;
  lp.v5_tables = v5_tables({"/cu"}, {{"a.c", 0}, {"b.c", 0}}, false);
  lp.set_address(0x1000).set_file(1).copy().set_file(2).special(0x10, 1);
  lp.advance_pc(0x10).end_sequence();
  const byte_vector file = file_with_program(lp, 5);
  const std::string complaint = "DWARF error: mangled line number section (bad file number)\n";
  for (bool bad_first : {true, false}) {
    test_common::LibraryMessages messages;
    Query q(file);
    if (!bad_first) EXPECT_EQ(q.at(0x4).file, "/cu/b.c");
    Answer bad = q.at(0x14);
    EXPECT_TRUE(bad.found);
    EXPECT_EQ(bad.file, "<unknown>");
    EXPECT_EQ(bad.line, 2u);
    EXPECT_EQ(messages.all(), complaint) << "bad first " << bad_first;
    EXPECT_EQ(q.at(0x14).file, "<unknown>");
    EXPECT_EQ(q.at(0x4).file, "/cu/b.c");
    EXPECT_EQ(messages.all(), complaint) << "bad first " << bad_first;
  }
}

// A row that sorts before the last row of its sequence goes in address
// order, whether it goes just before the row that the last such row went
// before (the cursor) or is searched for from the end; one that goes
// before every row of its sequence starts the sequence, so that a query
// there answers with it, and the search stops there, also when an earlier
// sequence of the unit lies above it.  Row i of a case has line i + 1; a
// case ends at the last of its kept rows.
TEST(DwarfLines, ARowOutOfOrderGoesInAddressOrderAndMayStartItsSequence) {
  struct Case {
    const char* what;
    std::vector<uint32_t> rows;  // in program order
    std::vector<uint64_t> kept;  // in sequence order, the end last
    uint64_t low;
    bool after_sequence_above = false;  // 0xa0-0xb0, line 100, comes first
  };
  const Case cases[] = {
      // 0x08 sorts before the cursor, the sequence's first row.
      {"to the front, before the cursor", {0x10, 0x20, 0x08}, {0x08, 0x10, 0x20, 0x40}, 0x08},
      // 0x18 leaves the cursor at 0x20; 0x08 is not just before it.
      {"to the front, by the search",
       {0x10, 0x20, 0x18, 0x08},
       {0x08, 0x10, 0x18, 0x20, 0x40},
       0x08},
      {"between rows, by the search",
       {0x10, 0x20, 0x30, 0x18},
       {0x10, 0x18, 0x20, 0x30, 0x40},
       0x10},
      {"between rows, before the cursor",
       {0x10, 0x20, 0x30, 0x18, 0x1c},
       {0x10, 0x18, 0x1c, 0x20, 0x30, 0x40},
       0x10},
      // The search would find no place in the earlier sequence either.
      {"to the front of a second sequence, by the search",
       {0x60, 0x70, 0x68, 0x40},
       {0x40, 0x60, 0x68, 0x70, 0x80},
       0x40,
       true},
  };
  for (const Case& c : cases) {
    const auto end = static_cast<uint32_t>(c.kept.back());
    std::vector<TableRow> table_rows;
    LineProgram lp;
    lp.files = {{"unit.c", 0}};
    std::vector<Expected> expected = {not_found(static_cast<uint32_t>(c.low) - 1), not_found(end)};
    if (c.after_sequence_above) {
      table_rows = {{0xa0, false}, {0xb0, true}};
      lp.sequence({{0x10a0, 100}}, 0x10b0);
      expected.push_back({0xa0, nullptr, "/cu/unit.c", 100});
      expected.push_back({0xaf, nullptr, "/cu/unit.c", 100});
      expected.push_back(not_found(0xb0));
    }
    std::vector<std::pair<uint32_t, uint32_t>> program_rows;
    for (size_t i = 0; i < c.rows.size(); ++i) {
      const uint32_t line = static_cast<uint32_t>(i) + 1;
      table_rows.push_back({c.rows[i], false});
      program_rows.push_back({0x1000 + c.rows[i], line});
      expected.push_back({c.rows[i], nullptr, "/cu/unit.c", line});
    }
    table_rows.push_back({end, true});
    lp.sequence(program_rows, 0x1000 + end);
    PoolHandle p;
    dwarf2_line_table* t = table_with(p.h(), table_rows);
    ASSERT_EQ(t->num_sequences, c.after_sequence_above ? 2u : 1u) << c.what;
    EXPECT_EQ(row_addresses(t, t->sequences[0]), c.kept) << c.what;
    EXPECT_EQ(t->sequences[0].low_pc, c.low) << c.what;
    if (c.after_sequence_above)
      EXPECT_EQ(row_addresses(t, t->sequences[1]), (std::vector<uint64_t>{0xa0, 0xb0})) << c.what;
    expect_in_every_run(file_with_program(lp), expected, c.what);
  }
}

// The rules as they read, row by row: each sequence a list with its
// insertion cursor, then the sequences sorted and those nested in an
// earlier one dropped; the row of an address found by walking the lists.
class PlainLineTable {
 public:
  void add(const TableRow& in, uint32_t line) {
    const Row row{in.address, in.op_index, line, in.end};
    Sequence* s = sequences_.empty() ? nullptr : &sequences_.back();
    if (s != nullptr) {
      Row& last = s->rows.back();
      if (last.address == row.address && last.op_index == row.op_index && last.end == row.end) {
        last = row;  // the cursor, an iterator, stays on it
        return;
      }
    }
    if (s == nullptr || s->rows.back().end) {
      Sequence& fresh = sequences_.emplace_back();
      fresh.low = row.address;
      fresh.rows.push_back(row);
      fresh.cursor = fresh.rows.begin();
      return;
    }
    if (row.end || after(row, s->rows.back())) {
      s->rows.push_back(row);
      return;
    }
    const auto first = s->rows.begin();
    if (!after(row, *s->cursor) &&
        (s->cursor == first || after(row, *std::prev(s->cursor)))) {
      s->rows.insert(s->cursor, row);
    } else {
      for (auto r = std::prev(s->rows.end());; --r) {
        if (!after(row, *r) && (r == first || after(row, *std::prev(r)))) {
          s->rows.insert(r, row);
          s->cursor = r;
          break;
        }
      }
    }
    s->low = std::min(s->low, row.address);
  }

  // Sorts and drops; the rows as sequence_rows gives a table's.
  std::vector<std::vector<std::string>> finish() {
    std::vector<const Sequence*> order;
    for (const Sequence& s : sequences_) order.push_back(&s);
    // Equal sequences in program order: the first stays.
    std::stable_sort(order.begin(), order.end(), [](const Sequence* a, const Sequence* b) {
      if (a->low != b->low) return a->low < b->low;
      return after(a->rows.back(), b->rows.back());
    });
    uint64_t high = 0;
    for (const Sequence* s : order) {
      Kept k{s->low, std::vector<Row>(s->rows.begin(), s->rows.end())};
      if (!kept_.empty() && k.low < high) {
        if (k.rows.back().address <= high) continue;
        k.low = high;
      }
      high = k.rows.back().address;
      kept_.push_back(std::move(k));
    }
    std::vector<std::vector<std::string>> out;
    for (const Kept& k : kept_) {
      std::vector<std::string> rows;
      for (const Row& r : k.rows)
        rows.push_back(row_text(r.address, r.op_index, r.line, r.end));
      out.push_back(rows);
    }
    return out;
  }

  // The line of the row that covers an address, or 0.
  uint32_t line_at(uint64_t address) const {
    for (const Kept& k : kept_) {
      if (address < k.low || address >= k.rows.back().address) continue;
      for (size_t i = 0; i + 1 < k.rows.size(); ++i)
        if (k.rows[i].address <= address && address < k.rows[i + 1].address)
          return k.rows[i].end ? 0 : k.rows[i].line;
      return 0;
    }
    return 0;
  }

 private:
  struct Row {
    uint64_t address;
    uint8_t op_index;
    uint32_t line;
    bool end;
  };
  struct Sequence {
    uint64_t low = 0;
    std::list<Row> rows;
    std::list<Row>::iterator cursor;
  };
  struct Kept {
    uint64_t low;
    std::vector<Row> rows;
  };
  static bool after(const Row& a, const Row& b) {
    return a.address > b.address || (a.address == b.address && a.op_index > b.op_index);
  }
  std::deque<Sequence> sequences_;  // a deque: the cursors stay valid
  std::vector<Kept> kept_;
};

// Seeded random programs of one to three sequences over .text, rows set
// anywhere (often at an address already used) or a few bytes on, each
// sequence ended at an address of its own, sometimes below its rows: every
// row of every sequence, and the answer at every address of .text, as the
// plain rules give them.  Row i of a program has line i + 1.
TEST(DwarfLines, RandomRowOrdersAnswerAsThePlainRules) {
  for (uint32_t seed = 1; seed <= 200; ++seed) {
    std::mt19937 random(seed);
    auto below = [&random](uint32_t n) { return static_cast<uint32_t>(random() % n); };
    LineProgram lp;
    lp.files = {{"unit.c", 0}};
    PlainLineTable plain;
    std::vector<TableRow> table_rows;
    // Ends of their own: sequences that end together would tie in the sort.
    std::vector<uint32_t> ends;
    for (uint32_t a = 0; a < 0x100; a += 4) ends.push_back(a);
    std::shuffle(ends.begin(), ends.end(), random);
    const uint32_t sequences = 1 + below(3);
    for (uint32_t s = 0; s < sequences; ++s) {
      uint32_t address = 0;
      int32_t line = 1;
      auto add = [&](bool end) {
        table_rows.push_back({address, end});
        plain.add(table_rows.back(), static_cast<uint32_t>(table_rows.size()));
      };
      for (uint32_t n = 1 + below(40); n > 0; --n) {
        const int32_t next_line = static_cast<int32_t>(table_rows.size()) + 1;
        if (below(3) != 0 || address == 0) {
          address = 4 * below(0x40);
          lp.set_address(0x1000 + address).advance_line(next_line - line).copy();
        } else {
          const uint32_t step = below(5);
          address += step;
          lp.special(step, next_line - line);
        }
        line = next_line;
        add(false);
      }
      address = ends[s] + (below(2) != 0 ? 1 : 0);
      lp.set_address(0x1000 + address).advance_line(static_cast<int32_t>(table_rows.size()) + 1 - line);
      lp.end_sequence();
      add(true);
    }
    const std::vector<std::vector<std::string>> want = plain.finish();
    PoolHandle p;
    EXPECT_EQ(sequence_rows(table_with(p.h(), table_rows)), want) << "seed " << seed;
    test_common::LibraryMessages quiet;
    Query q(file_with_program(lp));
    ASSERT_TRUE(q.ok());
    for (uint32_t offset = 0; offset < 0x100; ++offset) {
      const uint32_t line = plain.line_at(offset);
      const Answer a = q.at(offset);
      EXPECT_EQ(a.found, line != 0) << "seed " << seed << " at " << offset;
      if (a.found && line != 0) {
        EXPECT_EQ(a.line, line) << "seed " << seed << " at " << offset;
        EXPECT_EQ(a.file, "/cu/unit.c") << "seed " << seed << " at " << offset;
      }
    }
  }
}

// The same with op indices, and addresses spread over the whole 64 bits,
// row by row as the table keeps them (line programs of this target write
// neither); one program in four has long sequences, of up to 700 rows.
TEST(DwarfLines, RandomRowsWithOpIndicesAndWideAddressesSortAsThePlainRules) {
  const uint64_t bases[] = {0, 0x7f, 0x1'0000'0000, 0x8000'0000'0000'0000,
                            0xffff'ffff'ffff'ff00};
  for (uint32_t seed = 1; seed <= 200; ++seed) {
    std::mt19937_64 random(seed);
    auto below = [&random](uint64_t n) { return random() % n; };
    PlainLineTable plain;
    std::vector<TableRow> rows;
    const uint64_t sequences = 1 + below(3);
    for (uint64_t s = 0; s < sequences; ++s) {
      for (uint64_t n = 1 + below(seed % 4 == 0 ? 700 : 60); n > 0; --n) {
        rows.push_back({bases[below(std::size(bases))] + below(8), false,
                        static_cast<uint8_t>(below(3))});
        plain.add(rows.back(), static_cast<uint32_t>(rows.size()));
      }
      // Ends of their own, so that no two sequences tie in the sort.
      rows.push_back({bases[below(std::size(bases))] + 0x10 + s, true});
      plain.add(rows.back(), static_cast<uint32_t>(rows.size()));
    }
    PoolHandle p;
    EXPECT_EQ(sequence_rows(table_with(p.h(), rows)), plain.finish()) << "seed " << seed;
  }
}

// Two sequences that start at one address: the longer one answers inside
// both, whichever comes first in the program (sorted, the later end comes
// first, and the shorter one, which ends inside it, goes).
TEST(DwarfLines, OfSequencesStartingTogetherTheLongerOneAnswers) {
  const std::vector<Expected> expected = {
      {0x00, nullptr, "/cu/unit.c", 10}, {0x0c, nullptr, "/cu/unit.c", 10},
      {0x10, nullptr, "/cu/unit.c", 10}, {0x20, nullptr, "/cu/unit.c", 11},
      not_found(0x40),
  };
  for (bool long_first : {true, false}) {
    LineProgram lp;
    lp.files = {{"unit.c", 0}};
    for (bool is_long : {long_first, !long_first}) {
      if (is_long) lp.sequence({{0x1000, 10}, {0x1020, 11}}, 0x1040);
      else lp.sequence({{0x1000, 50}}, 0x1010);
    }
    expect_in_every_run(file_with_program(lp), expected,
                        long_first ? "the long sequence first" : "the short sequence first");
  }
}

// Copies of one function that the link editor folded into the first, as
// --icf=all leaves them: every copy's sequence covers the kept copy's code
// with lines of its own, and each later copy's entry keeps a low_pc of 0.
// Of such equal sequences the first in the program answers, however many
// there are and whatever lies between them (a sequence of another function
// after each copy here), so the line agrees with the function named.
TEST(DwarfLines, OfEqualSequencesTheFirstInTheProgramAnswers) {
  for (uint32_t copies : {2u, 16u, 17u, 40u, 100u}) {
    LineProgram lp;
    lp.files = {{"unit.c", 0}};
    lp.sequence({{0x1000, 10}}, 0x1010);
    for (uint32_t i = 0; i < copies; ++i) {
      lp.sequence({{0x1010, 1000 + 10 * i}, {0x1018, 1001 + 10 * i}}, 0x1020);
      lp.sequence({{0x1100 + 4 * i, 500 + i}}, 0x1104 + 4 * i);
    }
    const byte_vector file =
        file_of_units({lp}, [&](size_t, uint32_t stmt_list, const std::vector<uint32_t>&,
                                Entries& e) {
          e.unit("unit.c", "/cu", 0x1000, 0x300, 0x0c, stmt_list);
          e.function("before", 0x1000, 0x10, 9);
          for (uint32_t i = 0; i < copies; ++i) {
            e.function(i == 0 ? "kept" : "folded", i == 0 ? 0x1010 : 0, 0x10, 99);
            e.function("other", 0x1100 + 4 * i, 4, 199);
          }
          e.end();
        }).build();
    const uint32_t last_other = 0x100 + 4 * (copies - 1);
    expect_in_every_run(file,
                        {{0x10, "kept", "/cu/unit.c", 1000}, {0x17, "kept", "/cu/unit.c", 1000},
                         {0x18, "kept", "/cu/unit.c", 1001}, {0x1f, "kept", "/cu/unit.c", 1001},
                         {0x0f, "before", "/cu/unit.c", 10},
                         {last_other, "other", "/cu/unit.c", 500 + copies - 1},
                         not_found(0x20)},
                        std::to_string(copies) + " copies");
  }
}

// Functions laid end to end, each its own sequence: the end of a sequence
// is not in it, so the first byte of the next answers with the next's
// first line.
TEST(DwarfLines, BackToBackSequencesAnswerFromTheirFirstByte) {
  LineProgram lp;
  lp.files = {{"unit.c", 0}};
  lp.sequence({{0x1000, 10}}, 0x1010).sequence({{0x1010, 20}}, 0x1020);
  lp.sequence({{0x1020, 30}}, 0x1030);
  expect_in_every_run(file_with_program(lp),
                      {{0x00, nullptr, "/cu/unit.c", 10}, {0x0f, nullptr, "/cu/unit.c", 10},
                       {0x10, nullptr, "/cu/unit.c", 20}, {0x1f, nullptr, "/cu/unit.c", 20},
                       {0x20, nullptr, "/cu/unit.c", 30}, {0x2f, nullptr, "/cu/unit.c", 30},
                       not_found(0x30)},
                      "three sequences end to end");
}

// const_add_pc moves by the operations of special opcode 255, rounded down
// ((255 - 13) / 14 = 17, and (255 - 13) / 3 = 80 where 256 would give 81,
// of 2 bytes each here); fixed_advance_pc adds its operand to the address
// as it is and starts the instruction's operations anew, so that one more
// operation stays in the instruction (4 operations of 2 bytes each here).
TEST(DwarfLines, ConstAddPcAndFixedAdvancePcMoveByTheirOwnRules) {
  auto by_const = [](uint8_t line_range) {
    LineProgram lp;
    lp.files = {{"unit.c", 0}};
    lp.min_inst_length = 2;
    lp.line_range = line_range;
    lp.set_address(0x1000).advance_line(9).copy();
    lp.const_add_pc().advance_line(1).copy();
    return lp.advance_pc(1).end_sequence();
  };
  LineProgram by_fixed;
  by_fixed.files = {{"unit.c", 0}};
  by_fixed.min_inst_length = 2;
  by_fixed.max_ops = 4;
  by_fixed.set_address(0x1000).advance_pc(3).advance_line(9).copy();     // operation 3
  by_fixed.fixed_advance_pc(0x10).advance_pc(1).advance_line(1).copy();  // 0x1010, operation 1
  by_fixed.advance_pc(8).end_sequence();                                 // 0x1014, operation 1
  const struct {
    const char* what;
    LineProgram program;
    std::vector<Expected> expected;
  } cases[] = {
      {"const_add_pc, line range 14", by_const(14),  // rows at 0x1022, end 0x1024
       {{0x21, nullptr, "/cu/unit.c", 10}, {0x22, nullptr, "/cu/unit.c", 11},
        {0x23, nullptr, "/cu/unit.c", 11}, not_found(0x24)}},
      {"const_add_pc, line range 3", by_const(3),  // rows at 0x10a0, end 0x10a2
       {{0x9f, nullptr, "/cu/unit.c", 10}, {0xa0, nullptr, "/cu/unit.c", 11},
        {0xa1, nullptr, "/cu/unit.c", 11}, not_found(0xa2)}},
      {"fixed_advance_pc", by_fixed,
       {{0x0f, nullptr, "/cu/unit.c", 10}, {0x10, nullptr, "/cu/unit.c", 11},
        {0x13, nullptr, "/cu/unit.c", 11}, not_found(0x14)}},
  };
  for (const auto& c : cases) expect_in_every_run(file_with_program(c.program), c.expected, c.what);
}

// Standard opcodes that the reader passes over (set_prologue_end and
// set_isa with operand counts of their own, epilogue_begin, and 13, which
// no version defines) skip the operands that the header gives each, no
// more and no fewer: each operand here is a special opcode, which read as
// an opcode would add a row a byte and a line further on.
TEST(DwarfLines, OpcodesPassedOverSkipTheOperandsTheHeaderGivesThem) {
  LineProgram lp;
  lp.files = {{"unit.c", 0}};
  lp.opcode_base = 14;
  lp.opcode_lengths = {0, 1, 1, 1, 1, 0, 0, 0, 1, 2, 0, 3, 1};
  const auto operand = static_cast<uint8_t>((1 - lp.line_base) + lp.line_range + lp.opcode_base);
  lp.set_address(0x1000).advance_line(9).copy();
  lp.program.u8(10).u8(operand).u8(operand);
  lp.program.u8(11);
  lp.program.u8(12).u8(operand).u8(operand).u8(operand);
  lp.program.u8(13).u8(operand);
  lp.special(0x10, 1).advance_pc(0x10).end_sequence();
  expect_in_every_run(file_with_program(lp),
                      {{0x00, nullptr, "/cu/unit.c", 10}, {0x0f, nullptr, "/cu/unit.c", 10},
                       {0x10, nullptr, "/cu/unit.c", 11}, {0x1f, nullptr, "/cu/unit.c", 11},
                       not_found(0x20)},
                      "opcodes 10 to 13 passed over");
}

}  // namespace
