// Which units a query by address reads and asks: those that ".debug_aranges"
// names for the address, or every unit by its own ranges when the table
// names none or cannot be used; a compressed .debug_info that answers as a
// plain one, or is refused whole when damaged (inflated that once); and a
// unit's entries ending with the unit.  Every answer is the same alone and
// in any run of queries.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "dwarf_test_util.h"
#include "obk/core/inflate.h"
#include "tests/common/deflated.h"

using namespace dwtest;

namespace {

constexpr uint32_t SHF_COMPRESSED = 0x800;
constexpr uint32_t kMegabyte = 1u << 20;

// Three units, in this order in .debug_info (.text is [0x1000, 0x1300)):
//   unit 1, one.c, over [0x1000, 0x1110): onefn [0x1000, 0x1060), row 10,
//     and onelate [0x1100, 0x1110), row 12, in two sequences;
//   unit 2, two.c, over [0x1000, 0x1100): twofn, rows 20 and 21 (from
//     0x1080) in one sequence of 0x100 bytes;
//   unit 3, three.c, over [0x1080, 0x1210): threefn [0x1080, 0x1090), row
//     30, and farfn [0x1200, 0x1210), row 31, in two sequences.
// With `padding`, units 1 and 2 each hold a variable whose location takes
// that many bytes.
struct ThreeUnits {
  DebugFile file;
  std::vector<uint32_t> starts;  // of the units in .debug_info
  byte_vector& info() { return file.sections[1].second; }
  const byte_vector& info() const { return file.sections[1].second; }
};

ThreeUnits three_units(uint32_t padding = 0, bool two_broken = false) {
  LineProgram one = line_rows({{0x1000, 10}}, 0x1060, "one.c");
  one.set_address(0x1100).advance_line(11).copy().set_address(0x1110).end_sequence();
  LineProgram two = line_rows({{0x1000, 20}, {0x1080, 21}}, 0x1100, "two.c");
  // An extended opcode no version defines: decoding unit 2's rows fails.
  if (two_broken) two.program.u8(0).u8(1).u8(0x7f);
  LineProgram three = line_rows({{0x1080, 30}}, 0x1090, "three.c");
  three.set_address(0x1200).advance_line(30).copy().set_address(0x1210).end_sequence();
  const std::vector<LineProgram> lines = {one, two, three};
  ThreeUnits u;
  auto pad = [padding](Entries& e) {
    if (padding == 0) return;
    Bytes& b = e.bytes();
    b.u8(ABBREV_VARIABLE);
    cstr(b, "pad");
    b.u8(1).u8(1);
    uleb(b, padding);
    b.fill(padding);
  };
  u.file = file_of_units(lines, [&](size_t i, uint32_t stmt_list,
                                    const std::vector<uint32_t>& starts, Entries& e) {
    u.starts = starts;
    switch (i) {
      case 0:
        e.unit("one.c", "/cu", 0x1000, 0x110, 0x0c, stmt_list);
        e.function("onefn", 0x1000, 0x60, 9);
        e.function("onelate", 0x1100, 0x10, 11);
        pad(e);
        break;
      case 1:
        e.unit("two.c", "/cu", 0x1000, 0x100, 0x0c, stmt_list);
        e.function("twofn", 0x1000, 0x100, 19);
        pad(e);
        break;
      default:
        e.unit("three.c", "/cu", 0x1080, 0x190, 0x0c, stmt_list);
        e.function("threefn", 0x1080, 0x10, 29);
        e.function("farfn", 0x1200, 0x10, 30);
        break;
    }
    e.end();
  });
  return u;
}

// Every unit asked by its own ranges: where units cover an address, the
// smallest covering sequence answers (unit 1's 0x60 bytes before unit 2's
// 0x100 at 0x1000 to 0x1050, unit 3's 0x10 before unit 2's at 0x1084);
// unit 3's range covers 0x1100, but only unit 1 has a row there.
const std::vector<Expected> kByRanges = {
    {0x00, "onefn", "/cu/one.c", 10},    {0x24, "onefn", "/cu/one.c", 10},
    {0x50, "onefn", "/cu/one.c", 10},    {0x84, "threefn", "/cu/three.c", 30},
    {0x100, "onelate", "/cu/one.c", 12}, {0x204, "farfn", "/cu/three.c", 31},
};

// ---- .debug_aranges ------------------------------------------------------
struct ArangeSet {
  uint32_t unit_offset;
  std::vector<std::pair<uint32_t, uint32_t>> ranges;  // (address, length)
  uint16_t version = 2;
  uint8_t address_size = 4;
  uint8_t segment_size = 0;
  bool terminated = true;     // by the (0, 0) pair
  uint32_t extra_length = 0;  // claimed beyond the set's bytes
  uint8_t offset_size = 4;    // 8: the 64-bit format
};

byte_vector aranges(const std::vector<ArangeSet>& sets) {
  Bytes b;
  for (const ArangeSet& set : sets) {
    const size_t start = begin_length(b, set.offset_size);
    b.u16(set.version);
    offset(b, set.offset_size, set.unit_offset);
    b.u8(set.address_size).u8(set.segment_size);
    const size_t tuple = 2u * set.address_size;
    b.fill((tuple - (b.size() - start) % tuple) % tuple);
    auto address = [&](uint32_t v) {
      switch (set.address_size) {
        case 2: b.u16(static_cast<uint16_t>(v)); break;
        case 8: b.u64(v); break;
        default: b.u32(v); break;
      }
    };
    for (auto [low, length] : set.ranges) {
      address(low);
      address(length);
    }
    if (set.terminated) {
      address(0);
      address(0);
    }
    end_length(b, start, set.offset_size, set.extra_length);
  }
  return b.data();
}

// The table the tests use: unit 1 for [0x1020, 0x1030), unit 2 for
// [0x1000, 0x1100), unit 3 for [0x1080, 0x1090) and [0x1200, 0x1210);
// nothing for [0x1100, 0x1110), which unit 1 covers.
std::vector<ArangeSet> table_sets(const std::vector<uint32_t>& starts) {
  return {{starts[0], {{0x1020, 0x10}}},
          {starts[1], {{0x1000, 0x100}}},
          {starts[2], {{0x1080, 0x10}, {0x1200, 0x10}}}};
}

// Only the units the table names are asked, all of them: unit 2 alone at
// 0x1000 and 0x1050 (where unit 1 would answer by its ranges); units 1 and
// 2 at 0x1024 and units 2 and 3 at 0x1084, merged as ever; every unit by
// its ranges at 0x1100, where the table's range of unit 2 ends.
const std::vector<Expected> kByTable = {
    {0x00, "twofn", "/cu/two.c", 20},    {0x24, "onefn", "/cu/one.c", 10},
    {0x50, "twofn", "/cu/two.c", 20},    {0x84, "threefn", "/cu/three.c", 30},
    {0x100, "onelate", "/cu/one.c", 12}, {0x204, "farfn", "/cu/three.c", 31},
};

ThreeUnits with_table(const std::vector<ArangeSet>& sets, ThreeUnits u) {
  u.file.sections.push_back({".debug_aranges", aranges(sets)});
  return u;
}

TEST(DwarfUnitsAsked, TheAddressTableNamesTheUnitsToAsk) {
  const ThreeUnits plain = three_units();
  std::vector<ArangeSet> narrow = table_sets(plain.starts);
  for (ArangeSet& set : narrow) set.address_size = 2;
  // The table in another order, a set that names nothing and a range of
  // no bytes change nothing.
  std::vector<ArangeSet> shuffled = table_sets(plain.starts);
  std::swap(shuffled[0], shuffled[2]);
  shuffled.push_back({plain.starts[0], {}});
  shuffled[1].ranges.push_back({0x1100, 0});
  // A range of no bytes at a non-zero address before unit 2's range, and
  // unit 2's set in the 64-bit format, with its 8-byte unit offset: each
  // set is read to its end.
  std::vector<ArangeSet> empty_range_first = table_sets(plain.starts);
  empty_range_first[1].ranges.insert(empty_range_first[1].ranges.begin(), {0x1100, 0});
  std::vector<ArangeSet> wide = table_sets(plain.starts);
  wide[1].offset_size = 8;
  const std::pair<const char*, std::vector<ArangeSet>> cases[] = {
      {"the table", table_sets(plain.starts)},
      {"16-bit addresses", narrow},
      {"sets in another order, an empty set, an empty range", shuffled},
      {"a range of no bytes before a set's ranges", empty_range_first},
      {"a set in the 64-bit format", wide},
  };
  for (const auto& [what, sets] : cases)
    expect_in_every_run(with_table(sets, plain).file.build(), kByTable, what);
}

// A table of many rows after one that reaches over all of them: unit A over
// [0x1000, 0x1300), unit B in 100 ranges of one byte from 0x1100 (every
// other byte).  Between B's bytes only A is asked, though B's lines cover
// them; on them B answers with its smaller sequence; past them A alone.
TEST(DwarfUnitsAsked, ATableOfManyRowsUnderOneThatReachesFar) {
  const std::vector<LineProgram> lines = {line_rows({{0x1000, 10}}, 0x1300, "a.c"),
                                          line_rows({{0x1100, 20}}, 0x11c8, "b.c")};
  std::vector<uint32_t> starts;
  DebugFile file = file_of_units(lines, [&](size_t i, uint32_t stmt_list,
                                            const std::vector<uint32_t>& at, Entries& e) {
    starts = at;
    if (i == 0) {
      e.unit("a.c", "/cu", 0x1000, 0x300, 0x0c, stmt_list);
      e.function("afn", 0x1000, 0x300, 9);
    } else {
      e.unit("b.c", "/cu", 0x1100, 0xc8, 0x0c, stmt_list);
      e.function("bfn", 0x1100, 0xc8, 19);
    }
    e.end();
  });
  ArangeSet b{starts[1], {}};
  for (uint32_t k = 0; k < 100; ++k) b.ranges.push_back({0x1100 + 2 * k, 1});
  file.sections.push_back({".debug_aranges", aranges({{starts[0], {{0x1000, 0x300}}}, b})});
  expect_in_every_run(file.build(),
                      {{0x102, "bfn", "/cu/b.c", 20},
                       {0x101, "afn", "/cu/a.c", 10},
                       {0x1c4, "bfn", "/cu/b.c", 20},
                       {0x1c5, "afn", "/cu/a.c", 10},
                       {0x280, "afn", "/cu/a.c", 10}},
                      "many rows");
}

// A table with anything wrong in it is not used at all, nor is one of a
// relocatable file: every unit is asked by its ranges, as with no table.
// Each flaw is in the last set, after the sets that would name unit 2 at
// 0x1000.
TEST(DwarfUnitsAsked, ATableThatCannotBeUsedIsNotUsedAtAll) {
  const ThreeUnits plain = three_units();
  const uint32_t info_size = static_cast<uint32_t>(plain.info().size());
  struct Case {
    const char* what;
    void (*flaw)(ArangeSet& last, uint32_t info_size);
  };
  const Case cases[] = {
      {"version 3", [](ArangeSet& s, uint32_t) { s.version = 3; }},
      {"64-bit addresses", [](ArangeSet& s, uint32_t) { s.address_size = 8; }},
      {"a segment selector", [](ArangeSet& s, uint32_t) { s.segment_size = 1; }},
      {"a unit offset at the end of the info data",
       [](ArangeSet& s, uint32_t size) { s.unit_offset = size; }},
      {"a unit offset past the info data",
       [](ArangeSet& s, uint32_t size) { s.unit_offset = size + 0x100; }},
      {"a set that runs past the section", [](ArangeSet& s, uint32_t) { s.extra_length = 8; }},
      {"a set without its terminating pair", [](ArangeSet& s, uint32_t) { s.terminated = false; }},
  };
  expect_in_every_run(plain.file.build(), kByRanges, "no table");
  for (const Case& c : cases) {
    std::vector<ArangeSet> sets = table_sets(plain.starts);
    c.flaw(sets.back(), info_size);
    expect_in_every_run(with_table(sets, plain).file.build(), kByRanges, c.what);
  }
  ThreeUnits relocatable = with_table(table_sets(plain.starts), plain);
  relocatable.file.type = 1;  // ET_REL
  expect_in_every_run(relocatable.file.build(), kByRanges, "a relocatable file");
}

// An offset that is no unit's header (here, that of unit 2's first entry)
// names no unit: where the table names nothing else, every unit is asked
// by its ranges; at 0x1024 unit 1 is still named, at 0x1084 unit 3.
// Disabled while the reader asks no unit at all there (0x1000 and 0x1050
// are not found); to be enabled with its fix.
TEST(DwarfUnitsAsked, AnOffsetThatIsNoUnitHeaderNamesNoUnit) {
  const ThreeUnits plain = three_units();
  std::vector<ArangeSet> sets = table_sets(plain.starts);
  sets[1].unit_offset += 11;
  expect_in_every_run(with_table(sets, plain).file.build(), kByRanges,
                      "unit 2 named by its first entry");
}

// ---- A compressed .debug_info ------------------------------------------
// The info data compressed as a linker writes it: the ELF compression
// header, then the bytes before `cut` in one zlib stream and `tail` after
// it; cut at its end, the whole data in one stream.
byte_vector compressed(const byte_vector& info, size_t cut, const byte_vector& tail) {
  Bytes b;
  b.u32(1).u32(static_cast<uint32_t>(info.size())).u32(1);
  b.raw(test_common::deflated(byte_vector(info.begin(), info.begin() + cut)));
  b.raw(tail);
  return b.data();
}

byte_vector compressed_file(ThreeUnits u, size_t cut, const byte_vector& tail) {
  const byte_vector info = u.info();
  u.info() = compressed(info, cut, tail);
  u.file.flags.push_back({".debug_info", SHF_COMPRESSED});
  return u.file.build();
}

// Compressed, the info data answers as it does plain, with units of a few
// bytes and of megabytes (inflated in several steps), with and without the
// table, which names units that lie further into the data than others.
TEST(DwarfUnitsAsked, ACompressedInfoSectionAnswersAsAPlainOne) {
  for (uint32_t padding : {0u, 3 * kMegabyte / 2}) {
    const ThreeUnits u = three_units(padding);
    const ThreeUnits tabled = with_table(table_sets(u.starts), u);
    const std::string size = padding == 0 ? "small units" : "units of megabytes";
    const size_t all = u.info().size();
    expect_in_every_run(compressed_file(u, all, {}), kByRanges, size + ", no table");
    expect_in_every_run(compressed_file(tabled, all, {}), kByTable, size + ", the table");
  }
}

// A compressed info section that does not inflate whole to the size its
// header claims, every stream's checksum right, is refused: nothing of it
// answers, not even the units before the damage (the stream may say
// anything there), alone and in any run, with or without the table.
TEST(DwarfUnitsAsked, ADamagedCompressedInfoSectionIsRefusedWhole) {
  const std::vector<Expected> nothing = {not_found(0x00), not_found(0x24),  not_found(0x50),
                                         not_found(0x84), not_found(0x100), not_found(0x204)};
  enum class Tail { none, damaged_stream };
  struct Case {
    const char* what;
    uint32_t padding;
    int32_t cut;  // from unit 3's start; from the end of the data when negative
    Tail tail;
    bool checksum_off = false;  // the last byte of the stream's trailer changed
  };
  const Case cases[] = {
      {"cut inside unit 3's entries, nothing after", 0, 20, Tail::none},
      {"cut inside unit 3's entries, a damaged stream after", 0, 20, Tail::damaged_stream},
      {"cut inside unit 3's length", 0, 2, Tail::none},
      {"cut at unit 3's start", 0, 0, Tail::damaged_stream},
      {"cut before the last byte", 0, -1, Tail::none},
      {"units of megabytes, cut inside unit 3", 3 * kMegabyte / 2, 20, Tail::damaged_stream},
      {"a wrong checksum", 0, -0, Tail::none, true},
      {"units of megabytes, a wrong checksum", 3 * kMegabyte / 2, -0, Tail::none, true},
  };
  for (const Case& c : cases) {
    ThreeUnits u = three_units(c.padding);
    const byte_vector info = u.info();
    const size_t cut = c.checksum_off ? info.size()
                       : c.cut < 0    ? info.size() + c.cut
                                      : u.starts[2] + c.cut;
    byte_vector tail;
    if (c.tail == Tail::damaged_stream) {
      tail = test_common::deflated(byte_vector(info.begin() + cut, info.end()));
      tail[1] = 0;  // fails the zlib header's check
    }
    byte_vector file = compressed_file(u, cut, tail);
    byte_vector tabled = compressed_file(with_table(table_sets(u.starts), u), cut, tail);
    if (c.checksum_off) {
      for (byte_vector* f : {&file, &tabled}) {
        const byte_vector stored = compressed(info, cut, tail);
        auto at = std::search(f->begin(), f->end(), stored.begin(), stored.end());
        ASSERT_NE(at, f->end()) << c.what;
        at[static_cast<std::ptrdiff_t>(stored.size()) - 1] ^= 0x01;
      }
    }
    expect_in_every_run(file, nothing, std::string(c.what) + ", no table");
    expect_in_every_run(tabled, nothing, std::string(c.what) + ", the table");
  }
}

// ---- A unit's entries end with the unit ---------------------------------
// A unit whose entries run to its end without the entry that closes its
// first entry's children is refused (nothing answers for it), wherever it
// stands: followed by another unit, the next unit's bytes do not complete
// it (that unit's length, 0x100, begins with a byte that would close it).
TEST(DwarfUnitsAsked, AUnitsEntriesEndWithTheUnit) {
  for (bool open_unit_first : {true, false}) {
    const std::vector<LineProgram> lines = {line_rows({{0x1000, 10}}, 0x1040, "open.c"),
                                            line_rows({{0x1200, 20}}, 0x1210, "closed.c")};
    const std::vector<LineProgram> ordered =
        open_unit_first ? lines : std::vector<LineProgram>{lines[1], lines[0]};
    DebugFile f = file_of_units(ordered, [&](size_t i, uint32_t stmt_list,
                                             const std::vector<uint32_t>&, Entries& e) {
      const bool open = (i == 0) == open_unit_first;
      if (open) {
        e.unit("open.c", "/cu", 0x1000, 0x40, 0x0c, stmt_list);
        e.function("openfn", 0x1000, 0x40, 9);
        return;
      }
      e.unit("closed.c", "/cu", 0x1200, 0x10, 0x0c, stmt_list);
      e.function("closedfn", 0x1200, 0x10, 19);
      e.end();
      // A length of 0x100: 7 bytes of header after it, then the entries.
      while (e.bytes().size() < 0x100 - 7) e.bytes().u8(0);
    });
    expect_in_every_run(f.build(), {not_found(0x04), {0x204, "closedfn", "/cu/closed.c", 20}},
                        open_unit_first ? "the open unit first" : "the open unit last");
  }
}

}  // namespace

namespace {

// A compressed section found damaged by the first query that reads it (a
// size claim the stream does not give, a wrong checksum: the info data and
// the line programs are refused alike) is inflated that once: later
// queries, by address or by symbol, see the failure without a stream
// begun, whichever kind of query came first, and nothing answers (a unit
// without its line program answers nothing).
TEST(DwarfUnitsAsked, ADamagedCompressedSectionIsInflatedOnce) {
  const struct {
    const char* what;
    const char* section;
    int32_t claim;              // added to the size the header claims
    bool checksum_off = false;  // the last byte of the stream's trailer changed
  } cases[] = {
      {"info claimed one byte short", ".debug_info", -1},
      {"info claimed one byte more", ".debug_info", 1},
      {"info with a wrong checksum", ".debug_info", 0, true},
      {"line programs claimed one byte short", ".debug_line", -1},
      {"line programs with a wrong checksum", ".debug_line", 0, true},
      {"abbreviations claimed one byte more", ".debug_abbrev", 1},
  };
  for (const auto& c : cases) {
    ThreeUnits u = with_table(table_sets(three_units().starts), three_units());
    for (auto& [name, data] : u.file.sections) {
      if (name != c.section) continue;
      Bytes b;
      b.u32(1).u32(static_cast<uint32_t>(data.size() + c.claim)).u32(1);
      b.raw(test_common::deflated(data));
      data = b.data();
      if (c.checksum_off) data.back() ^= 0x01;
    }
    u.file.flags.push_back({c.section, SHF_COMPRESSED});
    const byte_vector file = u.file.build();
    for (bool symbol_first : {false, true}) {
      SCOPED_TRACE(std::string(c.what) + (symbol_first ? ", by symbol first" : ""));
      test_common::LibraryMessages messages;
      Query q(file);
      ASSERT_TRUE(q.ok());
      auto by_symbol = [&q] {
        obk_section* text = obk_section_by_name(q.handle(), ".text");
        ASSERT_NE(text, nullptr);
        obk_symbol nothing{};
        nothing.owner = q.handle();
        nothing.name = "nothing";
        nothing.section = text;
        nothing.value = 0x280;  // no unit holds it: every unit is read
        nothing.flags = OBK_SYM_FUNCTION | OBK_SYM_GLOBAL;
        const char* file_name = nullptr;
        uint32_t line = 0;
        EXPECT_FALSE(
            q.handle()->target->find_line(q.handle(), q.symbols(), &nothing, &file_name, &line));
      };
      if (symbol_first) by_symbol();
      EXPECT_FALSE(q.at(0x00).found);
      const uint64_t begun = obk_zlib::streams_begun();
      for (int time = 0; time < 3; ++time) {
        for (uint32_t offset : {0x00u, 0x24u, 0x84u, 0x204u}) EXPECT_FALSE(q.at(offset).found);
        by_symbol();
      }
      EXPECT_EQ(obk_zlib::streams_begun(), begun);
    }
  }
}

}  // namespace

namespace {

// A unit the table names stays the one asked once it has failed: asked
// first, unit 2's rows cannot be decoded and nothing answers at 0x1000 or
// 0x1050, which the table gives unit 2 alone; asked again, or after any
// other address, the same (unit 1, which covers them by its ranges, is not
// asked then either).
TEST(DwarfUnitsAsked, AUnitTheTableNamesStaysAskedWhenItFails) {
  ThreeUnits u = three_units(0, true);
  const std::vector<Expected> expected = {
      not_found(0x00), {0x24, "onefn", "/cu/one.c", 10}, not_found(0x50),
      {0x84, "threefn", "/cu/three.c", 30}, {0x204, "farfn", "/cu/three.c", 31},
  };
  test_common::LibraryMessages messages;
  expect_in_every_run(with_table(table_sets(u.starts), u).file.build(), expected,
                      "unit 2's rows broken");
}

}  // namespace

namespace {

// A unit whose first entry gives it ranges keeps them, whatever its line
// program covers: its rows past them ([0x1010, 0x1020) here) answer
// nothing, asked alone or after a query that decoded them.
TEST(DwarfUnitsAsked, AUnitWithRangesKeepsThemWhenItsLinesCoverMore) {
  const DebugFile f = file_of_units(
      {line_rows({{0x1000, 10}, {0x1010, 20}}, 0x1020)},
      [](size_t, uint32_t stmt_list, const std::vector<uint32_t>&, Entries& e) {
        e.unit("unit.c", "/cu", 0x1000, 0x10, 0x0c, stmt_list);
        e.end();
      });
  const byte_vector file = f.build();
  expect_in_every_run(file, {{0x04, nullptr, "/cu/unit.c", 10}, not_found(0x14)},
                      "lines past the unit's ranges");
  Query q(file);
  ASSERT_TRUE(q.ok());
  for (auto [offset, line] : {std::pair<uint32_t, uint32_t>{0x14, 0}, {0x04, 10}, {0x14, 0},
                              {0x0c, 10}, {0x10, 0}}) {
    Answer a = q.at(offset);
    EXPECT_EQ(a.found, line != 0) << std::hex << offset;
    EXPECT_EQ(a.line, line) << std::hex << offset;
  }
}

}  // namespace
