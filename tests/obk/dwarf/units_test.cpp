// Units, abbreviations and attribute forms.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "dwarf_test_util.h"
#include "obk/dwarf/dwarf2_internal.h"

using namespace dwtest;

namespace {

TEST(DwarfUnits, StringsEndAtTheirNulOrAreRefused) {
  const uint8_t abc[] = {'a', 'b', 'c', 0, 'x'};
  uint32_t length = 0;
  EXPECT_STREQ(_obk_dwarf2_read_string(abc, abc + 5, &length), "abc");
  EXPECT_EQ(length, 4u);
  EXPECT_EQ(_obk_dwarf2_read_string(abc, abc + 3, &length), nullptr);  // no NUL before the end
  EXPECT_EQ(length, 3u);
  EXPECT_EQ(_obk_dwarf2_read_string(abc + 5, abc + 5, &length), nullptr);
  EXPECT_EQ(length, 0u);
  EXPECT_STREQ(_obk_dwarf2_read_string(abc + 3, abc + 5, &length), "");
  EXPECT_EQ(length, 1u);
}

TEST(DwarfUnits, TouchingRangesMerge) {
  Query q(DebugFile{}.build());
  dwarf2_comp_unit unit{};
  unit.handle = q.handle();
  ASSERT_TRUE(_obk_dwarf2_add_range(&unit, &unit.arange, 0x100, 0x200));
  ASSERT_TRUE(_obk_dwarf2_add_range(&unit, &unit.arange, 0x200, 0x300));
  ASSERT_TRUE(_obk_dwarf2_add_range(&unit, &unit.arange, 0x80, 0x100));
  ASSERT_TRUE(_obk_dwarf2_add_range(&unit, &unit.arange, 0x500, 0x500));  // empty: ignored
  EXPECT_EQ(unit.arange.low, 0x80u);
  EXPECT_EQ(unit.arange.high, 0x300u);
  EXPECT_EQ(unit.arange.next, nullptr);
  ASSERT_TRUE(_obk_dwarf2_add_range(&unit, &unit.arange, 0x400, 0x480));
  ASSERT_NE(unit.arange.next, nullptr);
  EXPECT_TRUE(_obk_dwarf2_address_in_ranges(&unit, 0x47f));
  EXPECT_FALSE(_obk_dwarf2_address_in_ranges(&unit, 0x300));
}

// A unit whose first entry uses the abbreviation `number`, defined after
// abbreviation 1.
byte_vector unit_with_abbrev(uint32_t number) {
  std::vector<Abbrev> abbrevs;
  abbrevs.push_back({1, DW_TAG_compile_unit, false, {{DW_AT_name, DW_FORM_string}}});
  if (number != 1)
    abbrevs.push_back({number, DW_TAG_compile_unit, false,
                       {{DW_AT_name, DW_FORM_string}, {DW_AT_stmt_list, DW_FORM_data4}}});
  Bytes die;
  uleb(die, number);
  cstr(die, "shared.c");
  if (number != 1) die.u32(0);
  DebugFile f;
  f.sections = {{".debug_abbrev", abbrev_table(abbrevs)},
                {".debug_info", info_unit(4, die.data())},
                {".debug_line", line_rows({{0x1000, 7}}, 0x1010, "shared.c").build()}};
  return f.build();
}

TEST(DwarfUnits, AbbreviationNumbersSharingABucketStayApart) {
  // 1 and 122 fall in one of the 121 buckets.
  test_common::LibraryMessages messages;
  Query q(unit_with_abbrev(122));
  Answer a = q.at(0x4);
  EXPECT_TRUE(a.found);
  EXPECT_EQ(a.file, "shared.c");
  EXPECT_EQ(a.line, 7u);
  EXPECT_EQ(messages.all(), "");
}

// The abbreviation tables read from .debug_abbrev at each offset, through
// the reader state of a file that carries them after the tables of its
// unit.
class AbbrevTables {
 public:
  explicit AbbrevTables(const std::vector<byte_vector>& tables) {
    DebugFile f = two_functions();
    byte_vector all = standard_abbrevs();
    for (const byte_vector& t : tables) {
      offsets_.push_back(static_cast<uint32_t>(all.size()));
      all.insert(all.end(), t.begin(), t.end());
    }
    f.sections[0].second = all;
    query_.emplace(f.build());
    EXPECT_TRUE(_obk_dwarf2_load_debug_info(query_->handle(), nullptr, dwarf2_debug_section_names,
                                            nullptr, &slot_, false));
  }
  ~AbbrevTables() { _obk_dwarf2_free_debug_state(query_->handle(), &slot_); }
  const dwarf2_abbrev_table* at(size_t index) {
    return _obk_dwarf2_read_abbrevs(static_cast<dwarf2_debug_state*>(slot_), offsets_[index]);
  }

 private:
  std::optional<Query> query_;
  void* slot_ = nullptr;
  std::vector<uint32_t> offsets_;
};

// Each abbreviation is told apart by its tag (0x100 + its place in the
// table) and its count of attributes (its place again).
byte_vector numbered_table(const std::vector<uint32_t>& numbers) {
  std::vector<Abbrev> abbrevs;
  for (size_t i = 0; i < numbers.size(); ++i) {
    Abbrev a{numbers[i], static_cast<uint32_t>(0x100 + i), false, {}};
    for (size_t k = 0; k < i; ++k) a.attrs.push_back({DW_AT_name, DW_FORM_data1});
    abbrevs.push_back(a);
  }
  return abbrev_table(abbrevs);
}

TEST(DwarfUnits, AbbreviationTablesFindTheNumbersTheyHold) {
  struct Case {
    const char* what;
    std::vector<uint32_t> numbers;  // as written
    // Numbers found, with their place among those written; then numbers
    // that must not be found.
    std::vector<std::pair<uint32_t, uint32_t>> found;
    std::vector<uint32_t> absent;
  };
  const Case cases[] = {
      {"dense, out of order", {3, 1, 2, 4}, {{3, 0}, {1, 1}, {2, 2}, {4, 3}}, {0, 5, 6}},
      {"not dense, some beyond the count",
       {1, 2, 40, 7, 122},
       {{1, 0}, {2, 1}, {40, 2}, {7, 3}, {122, 4}},
       {3, 4, 5, 6, 8, 39, 41, 121, 123}},
      {"a repeated number ends the table",
       {2, 1, 9, 1, 3},
       {{2, 0}, {1, 1}, {9, 2}},
       {3}},
      {"a repeated number beyond the count ends it", {50, 1, 50, 2}, {{50, 0}, {1, 1}}, {2, 3}},
      {"numbers of 17 bits and more",
       {0x10000, 0xfffffffeu, 1, 0xffffffffu, 0x10000, 4},
       {{0x10000, 0}, {0xfffffffeu, 1}, {1, 2}, {0xffffffffu, 3}},
       {4, 0xffff, 0x10001, 2}},
  };
  std::vector<byte_vector> tables;
  for (const Case& c : cases) tables.push_back(numbered_table(c.numbers));
  AbbrevTables read(tables);
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    const dwarf2_abbrev_table* table = read.at(i);
    ASSERT_NE(table, nullptr) << c.what;
    EXPECT_EQ(read.at(i), table) << c.what;  // read once, then shared
    for (auto [number, place] : c.found) {
      const dwarf2_abbrev* a = _obk_dwarf2_lookup_abbrev(number, table);
      ASSERT_NE(a, nullptr) << c.what << ": " << number;
      EXPECT_EQ(a->number, number) << c.what;
      EXPECT_EQ(a->tag, 0x100 + place) << c.what << ": " << number;
      EXPECT_EQ(a->num_attrs, place) << c.what << ": " << number;
    }
    for (uint32_t number : c.absent)
      EXPECT_EQ(_obk_dwarf2_lookup_abbrev(number, table), nullptr) << c.what << ": " << number;
  }
}

TEST(DwarfUnits, AbbreviationSpecsKeepTheirExactValues) {
  constexpr uint32_t kWideName = 0x12345, kWideForm = 0x9000;
  AbbrevTables read({abbrev_table(
      {{1, DW_TAG_subprogram, true,
        {{DW_AT_name, DW_FORM_strp}, {kWideName, DW_FORM_data2}, {DW_AT_decl_line, kWideForm},
         {DW_AT_decl_file, DW_FORM_implicit_const}, {0xffff, 0x7fff},
         {DW_AT_call_line, DW_FORM_implicit_const}},
        {-5, 0x7fffffff}}})});
  const dwarf2_abbrev_table* table = read.at(0);
  ASSERT_NE(table, nullptr);
  const dwarf2_abbrev* a = _obk_dwarf2_lookup_abbrev(1, table);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->has_children, 1);
  const dwarf2_attr_spec expected[] = {{DW_AT_name, DW_FORM_strp, -1},
                                       {kWideName, DW_FORM_data2, -1},
                                       {DW_AT_decl_line, kWideForm, -1},
                                       {DW_AT_decl_file, DW_FORM_implicit_const, -5},
                                       {0xffff, 0x7fff, -1},
                                       {DW_AT_call_line, DW_FORM_implicit_const, 0x7fffffff}};
  ASSERT_EQ(a->num_attrs, std::size(expected));
  for (uint32_t i = 0; i < a->num_attrs; ++i) {
    const dwarf2_attr_spec spec = dwarf2_spec(table, a, i);
    EXPECT_EQ(spec.name, expected[i].name) << i;
    EXPECT_EQ(spec.form, expected[i].form) << i;
    EXPECT_EQ(spec.implicit_const, expected[i].implicit_const) << i;
  }
}

// Units of different versions, address sizes and offset sizes share one
// abbreviation table.  Before each unit's function comes an entry that the
// scan passes over whole, of values whose sizes follow the unit's: an
// offset (strp), a ref_addr (an address in version 2, an offset later), an
// address and fixed ones.  Each function is read where the unit puts it.
TEST(DwarfUnits, EntriesPassedOverWholeTakeTheSizesOfTheirUnit) {
  struct Shape {
    uint16_t version;
    uint8_t offset_size;
    uint8_t address_size;
  };
  const Shape shapes[] = {{4, 4, 4}, {4, 8, 4}, {2, 4, 2}, {3, 4, 2}, {5, 8, 2}, {2, 4, 4}};
  constexpr uint32_t kMember = 0x0d, kType = 0x49, kByteSize = 0x0b, kDeclaration = 0x3c;
  const byte_vector abbrevs = abbrev_table(
      {{1, DW_TAG_compile_unit, true,
        {{DW_AT_name, DW_FORM_string}, {DW_AT_stmt_list, DW_FORM_sec_offset},
         {DW_AT_low_pc, DW_FORM_addr}, {DW_AT_high_pc, DW_FORM_data4}}},
       {2, kMember, false,
        {{DW_AT_name, DW_FORM_strp}, {kType, DW_FORM_ref_addr}, {DW_AT_low_pc, DW_FORM_addr},
         {kByteSize, DW_FORM_data2}, {kDeclaration, DW_FORM_flag_present},
         {DW_AT_decl_line, DW_FORM_implicit_const}},
        {7}},
       {3, DW_TAG_subprogram, false,
        {{DW_AT_name, DW_FORM_string}, {DW_AT_low_pc, DW_FORM_addr},
         {DW_AT_high_pc, DW_FORM_data4}}}});
  Bytes info, lines;
  std::vector<Expected> expected;
  for (size_t k = 0; k < std::size(shapes); ++k) {
    const Shape& u = shapes[k];
    const uint32_t low = 0x1000 + 0x40 * static_cast<uint32_t>(k);
    auto address = [&](Bytes& b, uint32_t value) {
      if (u.address_size == 2) b.u16(static_cast<uint16_t>(value));
      else b.u32(value);
    };
    const std::string name = "f" + std::to_string(k);
    Bytes die;
    die.u8(1);
    cstr(die, "u" + std::to_string(k) + ".c");
    offset(die, u.offset_size, lines.size());
    address(die, low);
    die.u32(0x40);
    die.u8(2);
    offset(die, u.offset_size, 0);
    if (u.version == 2) address(die, 0);
    else offset(die, u.offset_size, 0);
    address(die, 0);
    die.u16(0);
    die.u8(3);
    cstr(die, name);
    address(die, low);
    die.u32(0x40);
    die.u8(0);
    info.raw(info_unit(u.version, die.data(), 0, u.address_size, 1, u.offset_size));
    lines.raw(line_rows({{low, 10 + static_cast<uint32_t>(k)}}, low + 0x40, "u.c",
                        u.address_size)
                  .build());
    expected.push_back({0x40 * static_cast<uint32_t>(k) + 4, nullptr, nullptr,
                        10 + static_cast<uint32_t>(k)});
  }
  // The functions' names are checked apart: the strings live as long as
  // the expectations.
  std::vector<std::string> names;
  for (size_t k = 0; k < std::size(shapes); ++k) names.push_back("f" + std::to_string(k));
  for (size_t k = 0; k < std::size(shapes); ++k) expected[k].function = names[k].c_str();
  DebugFile f;
  f.sections = {{".debug_abbrev", abbrevs},
                {".debug_info", info.data()},
                {".debug_line", lines.data()},
                {".debug_str", byte_vector{0}}};
  expect_in_every_run(f.build(), expected, "units of several sizes sharing a table");
}

// A unit header with a chosen address size and unit type.
byte_vector header_case(uint16_t version, uint8_t address_size, uint8_t unit_type) {
  Bytes die;
  if (unit_type == 2) die.u64(0x1122334455667788).u32(0);  // signature, type offset
  die.u8(ABBREV_UNIT);
  cstr(die, "unit.c");
  die.u32(0);
  if (address_size == 2) die.u16(0x1000).u32(0x10);
  else die.u32(0x1000).u32(0x10);
  cstr(die, "/cu");
  die.u8(0x0c);
  die.u8(0);
  DebugFile f;
  f.sections = {{".debug_abbrev", standard_abbrevs()},
                {".debug_info", info_unit(version, die.data(), 0, address_size, unit_type)},
                {".debug_line", line_rows({{0x1000, 3}}, 0x1010, "unit.c", address_size).build()}};
  return f.build();
}

TEST(DwarfUnits, HeadersByVersionAddressSizeAndType) {
  struct Case {
    uint16_t version;
    uint8_t address_size;
    uint8_t unit_type;
    bool found;
    const char* message;
  };
  const Case cases[] = {
      {2, 4, 1, true, ""},
      {3, 4, 1, true, ""},
      {5, 4, 1, true, ""},
      {5, 4, 2, true, ""},  // a type unit: signature and type offset skipped
      {4, 2, 1, true, ""},
      {4, 8, 1, false,
       "DWARF error: found address size '8', this reader can not handle sizes greater than "
       "'4'\n"},
      {4, 0, 1, false,
       "DWARF error: found address size '0', this reader can only handle address sizes '2', "
       "'4' and '8'\n"},
      {4, 3, 1, false,
       "DWARF error: found address size '3', this reader can only handle address sizes '2', "
       "'4' and '8'\n"},
      {6, 4, 1, false,
       "DWARF error: found dwarf version '6', this reader only handles version 2, 3, 4 and 5 "
       "information\n"},
      {1, 4, 1, false,
       "DWARF error: found dwarf version '1', this reader only handles version 2, 3, 4 and 5 "
       "information\n"},
  };
  for (const Case& c : cases) {
    test_common::LibraryMessages messages;
    Query q(header_case(c.version, c.address_size, c.unit_type));
    Answer a = q.at(0x4);
    EXPECT_EQ(a.found, c.found) << c.version << "/" << int(c.address_size);
    if (c.found) EXPECT_EQ(a.line, 3u);
    EXPECT_EQ(messages.all(), c.message) << c.version << "/" << int(c.address_size);
  }
}

TEST(DwarfUnits, CompilationDirectoryLosesAHostPrefix) {
  struct Case {
    const char* comp_dir;
    const char* file;
  };
  const Case cases[] = {{"host.:/build", "/build/unit.c"},
                        {":/build", ":/build/unit.c"},  // a colon first is kept
                        {"c:/build", "c:/build/unit.c"}};
  for (const Case& c : cases) {
    Entries e;
    e.unit("unit.c", c.comp_dir, 0x1000, 0x10);
    e.end();
    DebugFile f;
    f.sections = {{".debug_abbrev", standard_abbrevs()},
                  {".debug_info", e.build()},
                  {".debug_line", line_rows({{0x1000, 3}}, 0x1010).build()}};
    Query q(f.build());
    EXPECT_EQ(q.at(0).file, c.file) << c.comp_dir;
  }
}

TEST(DwarfUnits, ReferencesBetweenUnitsAreOffsetSizedFromVersion3) {
  // A unit with 2-byte addresses whose function takes its name through a
  // ref_addr: 4 bytes from version 3 on (version 5 included), 2 in version 2.
  for (uint16_t version : {2, 3, 5}) {
    const uint32_t header = version >= 5 ? 12 : 11;
    Bytes die;
    die.u8(1);
    die.u32(0);  // stmt_list
    die.u8(2);   // the declaration: DW_AT_name
    cstr(die, "named");
    const uint32_t named_at = header + 5;
    die.u8(3);  // the function: specification (ref_addr), low_pc, high_pc
    if (version == 2) die.u16(static_cast<uint16_t>(named_at));
    else die.u32(named_at);
    die.u16(0x1000).u16(0x10);
    die.u8(0);
    DebugFile f;
    f.sections = {
        {".debug_abbrev",
         abbrev_table({{1, DW_TAG_compile_unit, true, {{DW_AT_stmt_list, DW_FORM_data4}}},
                       {2, DW_TAG_subprogram, false, {{DW_AT_name, DW_FORM_string}}},
                       {3, DW_TAG_subprogram, false,
                        {{DW_AT_specification, DW_FORM_ref_addr}, {DW_AT_low_pc, DW_FORM_addr},
                         {DW_AT_high_pc, DW_FORM_data2}}}})},
        {".debug_info", info_unit(version, die.data(), 0, 2)},
        {".debug_line", line_rows({{0x1000, 3}}, 0x1010, "unit.c", 2).build()}};
    test_common::LibraryMessages messages;
    Query q(f.build());
    EXPECT_EQ(q.at(0x4).function, "named") << version;
    EXPECT_EQ(messages.all(), "") << version;
  }
}

// In a unit of the 64-bit format, section offsets take 8 bytes, both where
// the scan keeps them (a function's ranges) and where it passes over them
// (its frame base's location list): the function's name after them is
// read, and its ranges.  The same entries in a 32-bit unit answer alike.
TEST(DwarfUnits, SectionOffsetsTakeTheUnitsOffsetSize) {
  constexpr uint32_t DW_AT_frame_base = 0x40;
  const byte_vector abbrevs = abbrev_table(
      {{1, DW_TAG_compile_unit, true,
        {{DW_AT_name, DW_FORM_string}, {DW_AT_stmt_list, DW_FORM_sec_offset},
         {DW_AT_comp_dir, DW_FORM_string}}},
       {2, DW_TAG_subprogram, false,
        {{DW_AT_frame_base, DW_FORM_sec_offset}, {DW_AT_ranges, DW_FORM_sec_offset},
         {DW_AT_name, DW_FORM_string}}}});
  // Another list first; the function's at 0x10: [0x1000, 0x1010) and
  // [0x1020, 0x1030).
  Bytes ranges;
  ranges.u32(0x1200).u32(0x1210).u32(0).u32(0);
  ranges.u32(0x1000).u32(0x1010).u32(0x1020).u32(0x1030).u32(0).u32(0);
  // Outside the ranges, no function: "(null)".
  const std::vector<Expected> expected = {{0x04, "pieces", "/cu/unit.c", 5},
                                          {0x14, "(null)", "/cu/unit.c", 6},
                                          {0x24, "pieces", "/cu/unit.c", 7}};
  for (uint8_t offset_size : {4, 8}) {
    Bytes die;
    die.u8(1);
    cstr(die, "unit.c");
    offset(die, offset_size, 0);
    cstr(die, "/cu");
    die.u8(2);
    offset(die, offset_size, 0x20);  // into a .debug_loc that nothing reads
    offset(die, offset_size, 0x10);
    cstr(die, "pieces");
    die.u8(0);
    DebugFile f;
    f.sections = {{".debug_abbrev", abbrevs},
                  {".debug_info", info_unit(4, die.data(), 0, 4, 1, offset_size)},
                  {".debug_ranges", ranges.data()},
                  {".debug_line",
                   line_rows({{0x1000, 5}, {0x1010, 6}, {0x1020, 7}}, 0x1030).build()}};
    expect_in_every_run(f.build(), expected, offset_size == 8 ? "64-bit unit" : "32-bit unit");
  }
}

}  // namespace
