// Merged stabs: one string table for all inputs, repeated header files
// replaced by exclusion records, stabs of discarded code dropped, the
// sections written with renumbered strings and their offsets mapped.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "section_test_util.h"

using sectest::bytes;
using sectest::Object;

namespace {

constexpr uint8_t N_UNDF = 0, N_SO = 0x64, N_BINCL = 0x82, N_EINCL = 0xa2, N_EXCL = 0xc2,
                  N_LSYM = 0x80, N_FUN = 0x24, N_SLINE = 0x44, N_STSYM = 0x26;

struct Stab {
  uint32_t strx;
  uint8_t type;
  uint16_t desc;
  uint32_t value;
};

std::vector<fixture::Elf32Builder::Section> stab_sections(const std::vector<Stab>& stabs,
                                                          const std::string& strings) {
  fixture::Bytes b;
  for (const Stab& s : stabs) b.u32(s.strx).u8(s.type).u8(0).u16(s.desc).u32(s.value);
  fixture::Elf32Builder::Section stab, str;
  stab.name = ".stab";
  stab.data = b.data();
  stab.align = 4;
  str.name = ".stabstr";
  str.type = 3;  // SHT_STRTAB
  str.data = bytes(strings);
  return {stab, str};
}

// One input: its ".stab" and ".stabstr" and the merger's record.
struct Input {
  Input(const std::vector<Stab>& stabs, const std::string& strings)
      : obj(stab_sections(stabs, strings)) {
    stab = obj.section(".stab");
    str = obj.section(".stabstr");
  }
  bool link(stabs_merge_state* state) {
    return _obk_stabs_link_section(obj.h, state, stab, str, &info, nullptr);
  }
  uint32_t map(uint32_t offset) { return _obk_stabs_output_offset(stab, info, offset); }
  Object obj;
  obk_section* stab;
  obk_section* str;
  void* info = nullptr;
};

// The link's state, released at the end when the strings were not written.
struct State {
  ~State() {
    if (s.strings != nullptr) {
      _obk_strtab_free(s.strings);
      obk_hash_table_free(&s.includes);
    }
  }
  stabs_merge_state s{};
};

const std::string kStrings1("\0a.c\0h.h\0t:(1,2)\0main:F1\0", 25);
const std::string kStrings2("\0b.c\0h.h\0t:(3,2)\0f:F1\0", 22);
// 't' ':' '(' ',' '2' ')': the file number of the type reference is left out.
constexpr uint32_t kHeaderSum = 116 + 58 + 40 + 44 + 50 + 41;

std::vector<Stab> unit(uint32_t strsize, uint32_t type_ref) {
  return {{1, N_UNDF, 6, strsize},  {1, N_SO, 0, 0},    {5, N_BINCL, 0, 0},
          {type_ref, N_LSYM, 0, 0}, {0, N_EINCL, 0, 0}, {17, N_FUN, 0, 0},
          {0, N_FUN, 0, 4}};
}

struct Record {
  uint32_t strx, type, desc, value;
};
std::vector<Record> records(const fixture::byte_vector& b) {
  std::vector<Record> out;
  for (size_t i = 0; i + 12 <= b.size(); i += 12)
    out.push_back({obk_get_le32(&b[i]), b[i + 4], obk_get_le16(&b[i + 6]),
                   obk_get_le32(&b[i + 8])});
  return out;
}

TEST(StabsMerge, RepeatedHeaderGivesWayToAnExclusionRecord) {
  State state;
  Input one(unit(25, 9), kStrings1);
  Input two(unit(22, 9), kStrings2);
  ASSERT_TRUE(one.link(&state.s));
  ASSERT_TRUE(two.link(&state.s));

  // "", "a.c", "h.h", "t:(1,2)", "main:F1", then "b.c" and "f:F1".
  EXPECT_EQ(state.s.stabstr->size, 34u);
  EXPECT_STREQ(state.s.stabstr->name, ".stabstr");
  EXPECT_EQ(state.s.stabstr->flags, 0x102108u);
  EXPECT_EQ(one.stab->size, 84u);
  EXPECT_EQ(two.stab->size, 48u);  // its header and the header file's two records go
  EXPECT_NE(two.str->flags & OBK_SEC_EXCLUDE, 0u);

  struct Row {
    uint32_t offset, mapped;
  } rows[] = {{0, ~0u}, {12, 0}, {24, 12}, {36, ~0u}, {48, ~0u}, {60, 24}, {72, 36}, {84, 48}};
  for (const Row& r : rows) EXPECT_EQ(two.map(r.offset), r.mapped) << r.offset;
  EXPECT_EQ(one.map(36), 36u);
  // The ELF code's offset helper goes through the same map.
  elf_section_data(two.stab)->sec_info = two.info;
  two.stab->sec_info_type = OBK_SEC_INFO_STABS;
  EXPECT_EQ(_obk_elf_output_offset_in_section(two.obj.h, nullptr, two.stab, 60), 24u);
  EXPECT_EQ(_obk_elf_output_offset_in_section(two.obj.h, nullptr, two.stab, 36), ~0u);

  // Written into one output ".stab" with the merged strings behind it.
  test_common::ScratchFile path;
  elfout_test::Output out(path.path());
  obk_section* ostab = out.section(".stab", elfout_test::kPlain, 132, 2);
  obk_section* ostr = out.section(".stabstr", elfout_test::kPlain, 34);
  one.stab->output_section = two.stab->output_section = ostab;
  two.stab->output_offset = 84;
  state.s.stabstr->output_section = ostr;
  for (Input* in : {&one, &two}) {
    uint8_t* contents = nullptr;
    ASSERT_TRUE(obk_get_full_section_contents(in->obj.h, in->stab, &contents));
    EXPECT_TRUE(_obk_stabs_write_section(out.h, &state.s, in->stab, &in->info, contents));
    std::free(contents);
  }
  EXPECT_TRUE(_obk_stabs_write_strings(out.h, &state.s));
  EXPECT_EQ(state.s.strings, nullptr);
  ASSERT_TRUE(out.close());

  elfout_test::Readback r(path.path());
  ASSERT_NE(r.h, nullptr);
  uint8_t* stab_bytes = nullptr;
  uint8_t* str_bytes = nullptr;
  ASSERT_TRUE(obk_get_full_section_contents(r.h, obk_section_by_name(r.h, ".stab"), &stab_bytes));
  ASSERT_TRUE(
      obk_get_full_section_contents(r.h, obk_section_by_name(r.h, ".stabstr"), &str_bytes));
  std::vector<Record> got = records(fixture::byte_vector(stab_bytes, stab_bytes + 132));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(str_bytes), 34),
            std::string("\0a.c\0h.h\0t:(1,2)\0main:F1\0b.c\0f:F1\0", 34));
  std::free(stab_bytes);
  std::free(str_bytes);

  const std::vector<Record> want = {
      {1, N_UNDF, 10, 34},  // the merged table's size and the records after it
      {1, N_SO, 0, 0},      {5, N_BINCL, 0, kHeaderSum}, {9, N_LSYM, 0, 0},
      {0, N_EINCL, 0, 0},   {17, N_FUN, 0, 0},           {0, N_FUN, 0, 4},
      {25, N_SO, 0, 0},     {5, N_EXCL, 0, kHeaderSum},  {29, N_FUN, 0, 0},
      {0, N_FUN, 0, 4},
  };
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(got[i].strx, want[i].strx) << i;
    EXPECT_EQ(got[i].type, want[i].type) << i;
    EXPECT_EQ(got[i].desc, want[i].desc) << i;
    EXPECT_EQ(got[i].value, want[i].value) << i;
  }
}

TEST(StabsMerge, HeaderWithOtherStabsIsKept) {
  State state;
  Input one(unit(25, 9), kStrings1);
  // Same header name, but the type is "t:(1,3)" this time.
  Input two(unit(22, 9), std::string("\0b.c\0h.h\0t:(1,3)\0f:F1\0", 22));
  ASSERT_TRUE(one.link(&state.s));
  ASSERT_TRUE(two.link(&state.s));
  EXPECT_EQ(two.stab->size, 72u);  // only its own header record goes
  EXPECT_EQ(two.map(36), 24u);
}

TEST(StabsMerge, StringIndexPastTheTableFails) {
  State state;
  Input one({{1, N_UNDF, 1, 4}, {7, N_SO, 0, 0}}, std::string("\0a.c", 4));
  test_common::LibraryMessages messages;
  EXPECT_FALSE(one.link(&state.s));
  EXPECT_EQ(obk_current_error(), OBK_ERR_BAD_VALUE);
  EXPECT_EQ(test_common::LibraryMessages::all(),
            std::string(obk_get_filename(one.obj.h)) +
                "(.stab+0xc): stabs entry has invalid string index\n");

  // Inside a header file's stabs too, and with a table that has no final NUL.
  State state2;
  Input two({{1, N_UNDF, 3, 9}, {1, N_BINCL, 0, 0}, {60, N_LSYM, 0, 0}, {0, N_EINCL, 0, 0}},
            std::string("\0h.h\0t:1", 8));
  EXPECT_FALSE(two.link(&state2.s));
  EXPECT_NE(test_common::LibraryMessages::all().find(
                "(.stab+0x18): stabs entry has invalid string index"),
            std::string::npos);
}

TEST(StabsMerge, SectionsThatAreNotStabsAreLeftAlone) {
  State state;
  Input one({{1, N_UNDF, 1, 4}, {1, N_SO, 0, 0}}, std::string("\0a.c", 4));
  one.stab->size = 20;  // not a whole number of records
  EXPECT_TRUE(one.link(&state.s));
  EXPECT_EQ(one.info, nullptr);
  EXPECT_EQ(state.s.stabstr, nullptr);
  EXPECT_EQ(one.map(16), 16u);
}

// The deleted test: relocations at these value fields name discarded code.
bool deleted_at(uint32_t offset, void* cookie) {
  for (uint32_t o : *static_cast<std::vector<uint32_t>*>(cookie))
    if (o == offset) return true;
  return false;
}

TEST(StabsMerge, StabsOfDiscardedCodeAreDropped) {
  State state;
  Input one({{1, N_UNDF, 8, 9},
             {1, N_SO, 0, 0},
             {5, N_FUN, 0, 0},  // f, discarded
             {0, N_SLINE, 3, 0},
             {0, N_FUN, 0, 4},
             {5, N_FUN, 0, 0},  // g, kept
             {0, N_FUN, 0, 4},
             {1, N_STSYM, 0, 0},  // a static in discarded data
             {1, N_STSYM, 0, 0}},
            std::string("\0a.c\0f:F\0", 9));
  ASSERT_TRUE(one.link(&state.s));
  std::vector<uint32_t> gone = {2 * 12 + 8, 7 * 12 + 8};
  EXPECT_TRUE(_obk_stabs_discard(one.obj.h, one.stab, one.info, deleted_at, &gone));
  EXPECT_EQ(one.stab->size, 5u * 12);
  struct Row {
    uint32_t offset, mapped;
  } rows[] = {{0, 0}, {24, ~0u}, {36, ~0u}, {48, ~0u}, {60, 24}, {84, ~0u}, {96, 48}};
  for (const Row& r : rows) EXPECT_EQ(one.map(r.offset), r.mapped) << r.offset;
  // A second pass finds nothing more to drop.
  EXPECT_FALSE(_obk_stabs_discard(one.obj.h, one.stab, one.info, deleted_at, &gone));
  EXPECT_FALSE(_obk_stabs_discard(one.obj.h, one.stab, nullptr, deleted_at, &gone));
}

}  // namespace

namespace {

TEST(StabsMerge, NestedHeadersAreJudgedEachOnItsOwn) {
  // h1.h includes h2.h; both inputs include h1.h with the same stabs.
  const auto nested = [](uint32_t strsize) {
    return std::vector<Stab>{{1, N_UNDF, 7, strsize}, {1, N_SO, 0, 0},    {5, N_BINCL, 0, 0},
                             {10, N_LSYM, 0, 0},      {14, N_BINCL, 0, 0}, {19, N_LSYM, 0, 0},
                             {0, N_EINCL, 0, 0},      {0, N_EINCL, 0, 0}};
  };
  State state;
  Input one(nested(23), std::string("\0a.c\0h1.h\0x:1\0h2.h\0y:2\0", 23));
  Input two(nested(23), std::string("\0b.c\0h1.h\0x:1\0h2.h\0y:2\0", 23));
  ASSERT_TRUE(one.link(&state.s));
  ASSERT_TRUE(two.link(&state.s));
  EXPECT_EQ(one.stab->size, 8u * 12);
  // Left of the second: its source file and the two exclusion records.
  EXPECT_EQ(two.stab->size, 3u * 12);
  struct Row {
    uint32_t record, mapped;
  } rows[] = {{1, 0}, {2, 12}, {3, ~0u}, {4, 24}, {5, ~0u}, {6, ~0u}, {7, ~0u}};
  for (const Row& r : rows) EXPECT_EQ(two.map(r.record * 12), r.mapped) << r.record;
}

TEST(StabsMerge, UnclosedHeadersCostLittle) {
  // A unit of start-of-header records that never end, twice: each header
  // ends where the section does.
  std::vector<Stab> stabs = {{1, N_UNDF, 0, 9}, {1, N_SO, 0, 0}};
  for (int i = 0; i < 100000; ++i) {
    stabs.push_back({5, N_BINCL, 0, 0});
    stabs.push_back({7, N_LSYM, 0, 0});
  }
  const std::string strings("\0a.c\0h\0x:1\0", 11);
  State state;
  Input one(stabs, strings);
  Input two(stabs, strings);
  ASSERT_TRUE(one.link(&state.s));
  ASSERT_TRUE(two.link(&state.s));
  // Equal headers repeat within the first too: after the first, only their
  // (excluded) start records stay.
  EXPECT_EQ(one.stab->size, (4 + 99999u) * 12);
  // The second keeps its source file and every start record (excluded).
  EXPECT_EQ(two.stab->size, (1 + 100000u) * 12);
}

}  // namespace
