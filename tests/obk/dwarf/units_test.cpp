// Units, abbreviations and attribute forms.
#include <gtest/gtest.h>

#include <string>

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
