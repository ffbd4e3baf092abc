// DWARF 1: entries in ".debug", line numbers in ".line".
#include <gtest/gtest.h>

#include "dwarf_test_util.h"
#include "obk/dwarf/dwarf1.h"
#include "obk/elf.h"

using namespace dwtest;

namespace {

// Entries and line tables of DWARF 1, little-endian.
class Dwarf1 {
 public:
  // A compile unit over [low, high) with a line table at `lines` (or none),
  // its sibling at `sibling` (0: none).
  size_t unit(const char* name, uint32_t low, uint32_t high, int64_t lines, uint32_t sibling) {
    size_t at = begin(0x11);
    attr_string(0x38, name);
    attr_u32(0x111, low);
    attr_u32(0x121, high);
    if (lines >= 0) attr_u32(0x106, static_cast<uint32_t>(lines));
    if (sibling != 0) attr_u32(0x12, sibling);
    finish(at);
    return at;
  }
  size_t function(const char* name, uint32_t low, uint32_t high, uint32_t sibling,
                  uint16_t tag = 0x6) {
    size_t at = begin(tag);
    attr_string(0x38, name);
    attr_u32(0x111, low);
    attr_u32(0x121, high);
    if (sibling != 0) attr_u32(0x12, sibling);
    // A block attribute and an 8-byte datum the reader passes over.
    b_.u16(0x0203).u16(2).u16(0xbeef);
    b_.u16(0x0207).u64(1);
    finish(at);
    return at;
  }
  void padding() { b_.u32(4); }
  size_t size() const { return b_.size(); }
  Bytes& bytes() { return b_; }

 private:
  size_t begin(uint16_t tag) {
    size_t at = b_.size();
    b_.u32(0).u16(tag);
    return at;
  }
  void finish(size_t at) { b_.put32_at(at, static_cast<uint32_t>(b_.size() - at)); }
  void attr_string(uint16_t attr, const char* s) {
    b_.u16(attr);
    cstr(b_, s);
  }
  void attr_u32(uint16_t attr, uint32_t v) { b_.u16(attr).u32(v); }
  Bytes b_;
};

byte_vector line_table(uint32_t base, const std::vector<std::pair<uint32_t, uint32_t>>& rows,
                       uint32_t claimed_total = 0) {
  Bytes b;
  b.u32(claimed_total != 0 ? claimed_total : static_cast<uint32_t>(8 + 10 * rows.size()));
  b.u32(base);
  for (auto [line, offset] : rows) b.u32(line).u16(0).u32(offset);
  return b.data();
}

DebugFile dwarf1_file(const byte_vector& debug, const byte_vector& line) {
  DebugFile f;
  f.text_addr = 0x100;
  f.text_size = 0x100;
  f.sections = {{".debug", debug}};
  if (!line.empty()) f.sections.push_back({".line", line});
  return f;
}

TEST(Dwarf1, LinesAndFunctionsOfAUnit) {
  Dwarf1 d;
  d.padding();
  size_t unit = d.unit("main.c", 0x100, 0x140, 0, 0);
  (void)unit;
  d.function("start", 0x100, 0x120, 0);
  Query q(dwarf1_file(d.bytes().data(), line_table(0x100, {{5, 0}, {6, 0x10}, {9, 0x30}})).build());
  struct Case {
    uint32_t offset;
    bool found;
    const char* file;
    const char* function;
    uint32_t line;
  };
  const Case cases[] = {
      {0x05, true, "main.c", "start", 5},
      {0x10, true, "main.c", "start", 6},
      {0x28, true, "main.c", "(null)", 6},  // the line of 0x110 runs to 0x130
      {0x30, false, "", "", 0},             // the last entry covers no address
  };
  for (const Case& c : cases) {
    Answer a = q.at(c.offset);
    EXPECT_EQ(a.found, c.found) << c.offset;
    if (!c.found) continue;
    EXPECT_EQ(a.line, c.line) << c.offset;
    EXPECT_EQ(a.file, c.file) << c.offset;
    EXPECT_EQ(a.function, c.function) << c.offset;
  }
}

TEST(Dwarf1, AUnitWithoutLineTableAnswersNothing) {
  Dwarf1 d;
  d.unit("main.c", 0x100, 0x140, -1, 0);
  d.function("start", 0x100, 0x120, 0);
  Query q(dwarf1_file(d.bytes().data(), {}).build());
  EXPECT_FALSE(q.at(0x5).found);
}

TEST(Dwarf1, SiblingLinksMustMoveForward) {
  // A unit's function entry names itself as its sibling, and a second unit
  // names the first: neither walk may go round for ever.
  Dwarf1 d;
  d.padding();
  d.unit("main.c", 0x100, 0x140, 0, 0);
  size_t first = d.size();
  d.function("loop", 0x100, 0x140, static_cast<uint32_t>(first));
  d.unit("other.c", 0x180, 0x1c0, 0, 4);
  Query q(dwarf1_file(d.bytes().data(), line_table(0x100, {{5, 0}, {6, 0x40}})).build());
  Answer a = q.at(0x5);
  EXPECT_TRUE(a.found);
  EXPECT_EQ(a.function, "loop");
  EXPECT_EQ(a.line, 5u);
  EXPECT_FALSE(q.at(0x90).found);
}

TEST(Dwarf1, ALineCountBeyondTheSectionIsClamped) {
  Dwarf1 d;
  d.unit("main.c", 0x100, 0x140, 0, 0);
  // The table claims 4 GiB of entries; two are there.
  Query q(dwarf1_file(d.bytes().data(), line_table(0x100, {{5, 0}, {6, 0x10}}, 0xfffffff0)).build());
  Answer a = q.at(0x4);
  EXPECT_TRUE(a.found);
  EXPECT_EQ(a.line, 5u);
  EXPECT_EQ(a.file, "main.c");
}

TEST(Dwarf1, WithoutDebugSectionNothingIsFound) {
  DebugFile f;
  Query q(f.build());
  EXPECT_FALSE(q.at(0).found);
  EXPECT_FALSE(q.at(0).found);
}

TEST(Dwarf1, EntryParsing) {
  Query q(DebugFile{}.build());
  Dwarf1 d;
  d.function("f", 1, 2, 0);
  byte_vector bytes = d.bytes().data();
  dwarf1_die_info die;
  ASSERT_TRUE(_obk_dwarf1_parse_die(q.handle(), &die, bytes.data(), bytes.data() + bytes.size()));
  EXPECT_EQ(die.tag, 0x6);
  EXPECT_STREQ(die.name, "f");
  EXPECT_EQ(die.low_pc, 1u);
  EXPECT_EQ(die.high_pc, 2u);
  // Cut short: the entry does not end within the data.
  EXPECT_FALSE(
      _obk_dwarf1_parse_die(q.handle(), &die, bytes.data(), bytes.data() + bytes.size() - 1));
  // A block that runs past its entry.
  byte_vector bad = bytes;
  bad[bytes.size() - 14] = 0x40;  // the block's length
  EXPECT_FALSE(_obk_dwarf1_parse_die(q.handle(), &die, bad.data(), bad.data() + bad.size()));
  // Padding: an entry of 4 bytes.
  const uint8_t pad[] = {4, 0, 0, 0};
  ASSERT_TRUE(_obk_dwarf1_parse_die(q.handle(), &die, pad, pad + 4));
  EXPECT_EQ(die.tag, 0);
}

}  // namespace
