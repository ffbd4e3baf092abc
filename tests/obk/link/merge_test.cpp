// Merged sections: entries shared between inputs, strings kept inside the
// strings they end, offsets mapped, contents written, and inputs that
// cannot be merged left alone.
#include <gtest/gtest.h>

#include <cstring>

#include "section_test_util.h"

using sectest::bytes;
using sectest::Object;

namespace {

constexpr uint32_t kStrFlags = SHF_ALLOC | SHF_MERGE | SHF_STRINGS;
constexpr uint32_t kConstFlags = SHF_ALLOC | SHF_MERGE;

fixture::Elf32Builder::Section merge_section(const std::string& data, uint32_t flags = kStrFlags,
                                             uint32_t entsize = 1, uint32_t align = 1) {
  fixture::Elf32Builder::Section s;
  s.name = ".rodata.m";
  s.flags = flags;
  s.data = bytes(data);
  s.entsize = entsize;
  s.align = align;
  return s;
}

// One input object with one merge section, placed in a shared output
// section.
struct Input {
  Input(obk_section* out, const fixture::Elf32Builder::Section& s) : obj({s}) {
    sec = obj.section(".rodata.m");
    sec->output_section = out;
  }
  Object obj;
  obk_section* sec = nullptr;
  void* info = nullptr;
};

// A link's merge groups, freed at the end.
struct Groups {
  ~Groups() { _obk_merge_groups_free(list); }
  bool add(Input& in) { return _obk_add_merge_section(in.obj.h, &list, in.sec, &in.info); }
  bool merge(merge_remove_hook hook = nullptr) {
    return _obk_merge_all_sections(nullptr, nullptr, list, hook);
  }
  // Adds the inputs in order, then merges.
  bool merge(std::initializer_list<Input*> inputs) {
    for (Input* in : inputs)
      if (!add(*in)) return false;
    return merge();
  }
  void* list = nullptr;
};

struct Mapped {
  obk_section* sec;
  uint32_t offset;
};
Mapped map(Input& in, uint32_t offset) {
  obk_section* s = in.sec;
  uint32_t r = _obk_merged_section_offset(nullptr, &s, in.info, offset);
  return {s, r};
}

// Writes the merged share of each input into an output section that
// gathers its bytes in memory (the form used for compressed output).
std::string write_to_buffer(std::initializer_list<Input*> inputs, uint32_t size) {
  std::vector<uint8_t> buffer(size, 0xee);
  elf_section_info data{};
  data.this_hdr.sh_offset = -1;
  data.this_hdr.contents = buffer.data();
  obk_section* out = (*inputs.begin())->sec->output_section;
  out->flags |= OBK_SEC_ELF_COMPRESS;
  out->format_data = &data;
  for (Input* in : inputs) EXPECT_TRUE(_obk_write_merged_section(nullptr, in->sec, in->info));
  out->format_data = nullptr;
  return std::string(buffer.begin(), buffer.end());
}

TEST(MergeStrings, TailOfALongerStringLivesInsideIt) {
  obk_section out{};
  Input a(&out, merge_section(std::string("abc\0", 4)));
  Input b(&out, merge_section(std::string("bc\0xyz\0", 7)));
  Groups g;
  ASSERT_TRUE(g.add(a));
  ASSERT_TRUE(g.add(b));
  ASSERT_NE(a.info, nullptr);
  ASSERT_TRUE(g.merge());

  EXPECT_EQ(a.sec->size, 4u);
  EXPECT_EQ(b.sec->size, 4u);
  EXPECT_EQ(b.sec->rawsize, 7u);
  EXPECT_EQ(b.sec->flags & OBK_SEC_EXCLUDE, 0u);

  struct Row {
    Input* in;
    uint32_t offset;
    Input* holder;
    uint32_t mapped;
  } rows[] = {
      {&b, 0, &a, 1}, {&b, 1, &a, 2}, {&b, 2, &a, 3},  // "bc" inside "abc"
      {&b, 3, &b, 0}, {&b, 5, &b, 2}, {&a, 2, &a, 2},
  };
  for (const Row& r : rows) {
    Mapped m = map(*r.in, r.offset);
    EXPECT_EQ(m.sec, r.holder->sec) << r.offset;
    EXPECT_EQ(m.offset, r.mapped) << r.offset;
  }

  a.sec->output_offset = 0;
  b.sec->output_offset = 4;
  EXPECT_EQ(write_to_buffer({&a, &b}, 8), std::string("abc\0xyz\0", 8));
}

TEST(MergeStrings, InputOfDuplicatesIsExcludedAndWritesNothing) {
  obk_section out{};
  Input a(&out, merge_section(std::string("abc\0", 4)));
  Input b(&out, merge_section(std::string("abc\0abc\0", 8)));
  Groups g;
  ASSERT_TRUE(g.merge({&a, &b}));

  EXPECT_EQ(b.sec->flags & (OBK_SEC_EXCLUDE | OBK_SEC_KEEP), OBK_SEC_EXCLUDE | OBK_SEC_KEEP);
  EXPECT_EQ(a.sec->flags & OBK_SEC_EXCLUDE, 0u);
  Mapped m = map(b, 5);
  EXPECT_EQ(m.sec, a.sec);
  EXPECT_EQ(m.offset, 1u);
  // Nothing of its own is at its end either.
  EXPECT_EQ(map(b, 8).offset, 0u);

  a.sec->output_offset = 0;
  b.sec->output_offset = 4;
  EXPECT_EQ(write_to_buffer({&a, &b}, 8), std::string("abc\0\xee\xee\xee\xee", 8));
}

TEST(MergeStrings, MoreAlignedCopyReplacesTheEarlierOne) {
  // "ab" sits at offset 2 of the first input (2-aligned); the second input
  // has it at offset 0 of a 4-aligned section, which asks for more.
  obk_section out{};
  Input a(&out, merge_section(std::string("q\0ab\0", 5), kStrFlags, 1, 4));
  Input b(&out, merge_section(std::string("ab\0", 3), kStrFlags, 1, 4));
  Groups g;
  ASSERT_TRUE(g.merge({&a, &b}));

  EXPECT_EQ(a.sec->size, 2u);
  EXPECT_EQ(b.sec->size, 4u);  // the last section is padded to its alignment
  Mapped m = map(a, 3);
  EXPECT_EQ(m.sec, b.sec);
  EXPECT_EQ(m.offset, 1u);

  a.sec->output_offset = 0;
  b.sec->output_offset = 4;
  EXPECT_EQ(write_to_buffer({&a, &b}, 8), std::string("q\0\xee\xee" "ab\0\0", 8));
}

TEST(MergeStrings, WideCharactersAndPaddingZeros) {
  obk_section out{};
  // 16-bit characters: "ab" and "b"; the second is the tail of the first.
  Input a(&out, merge_section(std::string("a\0b\0\0\0", 6), kStrFlags, 2, 2));
  Input b(&out, merge_section(std::string("b\0\0\0", 4), kStrFlags, 2, 2));
  Groups g;
  ASSERT_TRUE(g.merge({&a, &b}));
  EXPECT_NE(b.sec->flags & OBK_SEC_EXCLUDE, 0u);
  for (uint32_t off : {0u, 2u}) {
    Mapped m = map(b, off);
    EXPECT_EQ(m.sec, a.sec);
    EXPECT_EQ(m.offset, off + 2);
  }

  // Byte strings with a run of zeros between them: the zeros collapse.
  obk_section out2{};
  Input c(&out2, merge_section(std::string("ab\0\0\0cd", 7)));  // no final NUL
  Groups g2;
  ASSERT_TRUE(g2.merge({&c}));
  EXPECT_EQ(c.sec->size, 6u);
  EXPECT_EQ(map(c, 5).offset, 3u);
  EXPECT_EQ(map(c, 6).offset, 4u);
  c.sec->output_offset = 0;
  EXPECT_EQ(write_to_buffer({&c}, 6), std::string("ab\0cd\0", 6));
}

TEST(MergeConstants, EqualConstantsShareOnePlace) {
  obk_section out{};
  Input a(&out, merge_section(std::string("\1\0\0\0\2\0\0\0", 8), kConstFlags, 4, 4));
  Input b(&out, merge_section(std::string("\2\0\0\0\3\0\0\0", 8), kConstFlags, 4, 4));
  Groups g;
  ASSERT_TRUE(g.merge({&a, &b}));
  EXPECT_EQ(a.sec->size, 8u);
  EXPECT_EQ(b.sec->size, 4u);
  Mapped m = map(b, 2);
  EXPECT_EQ(m.sec, a.sec);
  EXPECT_EQ(m.offset, 6u);
  m = map(b, 5);
  EXPECT_EQ(m.sec, b.sec);
  EXPECT_EQ(m.offset, 1u);
}

TEST(MergeConstants, SectionsOfOtherKindsFormTheirOwnGroups) {
  obk_section out{}, other_out{};
  Input a(&out, merge_section(std::string("\1\0\0\0", 4), kConstFlags, 4, 4));
  Input b(&out, merge_section(std::string("\1\0\0\0\0\0\0\0", 8), kConstFlags, 8, 4));
  Input c(&other_out, merge_section(std::string("\1\0\0\0", 4), kConstFlags, 4, 4));
  Groups g;
  ASSERT_TRUE(g.merge({&a, &b, &c}));
  // Nothing is shared: each keeps its entry.
  for (Input* in : {&a, &b, &c}) {
    Mapped m = map(*in, 0);
    EXPECT_EQ(m.sec, in->sec);
    EXPECT_EQ(m.offset, 0u);
    EXPECT_EQ(in->sec->flags & OBK_SEC_EXCLUDE, 0u);
  }
}

TEST(MergeSections, SectionsThatCannotBeMergedAreLeftAlone) {
  struct Row {
    const char* what;
    std::string data;
    uint32_t flags, entsize, align;
  } rows[] = {
      {"size not a multiple of the entry size", std::string("ab\0cd", 5), kStrFlags, 2, 1},
      {"entry size 0", std::string("ab\0", 3), kStrFlags, 0, 1},
      {"odd entry size below the alignment", std::string("abc\0\0\0", 6), kStrFlags, 3, 4},
      {"constants smaller than their alignment", std::string("\1\0\2\0", 4), kConstFlags, 2, 4},
      {"entry size not a multiple of the alignment", std::string(12, '\1'), kConstFlags, 6, 4},
  };
  for (const Row& r : rows) {
    obk_section out{};
    Input in(&out, merge_section(r.data, r.flags, r.entsize, r.align));
    Groups g;
    EXPECT_TRUE(g.add(in)) << r.what;
    EXPECT_EQ(in.info, nullptr) << r.what;
    EXPECT_EQ(g.list, nullptr) << r.what;
    Mapped m = map(in, 3);
    EXPECT_EQ(m.sec, in.sec) << r.what;
    EXPECT_EQ(m.offset, 3u) << r.what;
  }
}

TEST(MergeSections, OffsetsPastTheEndAreReported) {
  obk_section out{};
  Input a(&out, merge_section(std::string("abc\0", 4)));
  Input dup(&out, merge_section(std::string("abc\0", 4)));
  Groups g;
  ASSERT_TRUE(g.merge({&a, &dup}));
  sectest::Messages messages;
  EXPECT_EQ(map(a, 4).offset, 4u);  // the end itself is fine
  EXPECT_EQ(sectest::Messages::all(), "");
  EXPECT_EQ(map(a, 9).offset, 4u);
  EXPECT_EQ(map(dup, 5).offset, 0u);  // nothing kept of it
  std::string file = obk_get_filename(a.obj.h);
  std::string dfile = obk_get_filename(dup.obj.h);
  EXPECT_EQ(sectest::Messages::all(),
            file + ": access beyond end of merged section (9)\n" + dfile +
                ": access beyond end of merged section (5)\n");
}

TEST(MergeSections, ExcludedInputsAreHandedToTheRemoveHook) {
  static std::vector<obk_section*> removed;
  removed.clear();
  obk_section out{};
  Input a(&out, merge_section(std::string("abc\0", 4)));
  Input b(&out, merge_section(std::string("xyz\0", 4)));
  Groups g;
  ASSERT_TRUE(g.add(a));
  ASSERT_TRUE(g.add(b));
  b.sec->flags |= OBK_SEC_EXCLUDE;
  ASSERT_TRUE(g.merge([](obk_handle*, obk_section* s) { removed.push_back(s); }));
  ASSERT_EQ(removed.size(), 1u);
  EXPECT_EQ(removed[0], b.sec);
  EXPECT_EQ(b.info, nullptr);
  EXPECT_NE(a.info, nullptr);
}

TEST(MergeSections, SizeBeyondTheFileFailsWithoutAllocating) {
  obk_section out{};
  auto s = merge_section(std::string("abc\0", 4));
  s.size_override = 0x7ffffff0;
  sectest::Messages messages;  // reading warns of the size
  Input a(&out, s);
  Groups g;
  a.info = &a;  // the slot is cleared on failure
  EXPECT_FALSE(g.add(a));
  EXPECT_EQ(a.info, nullptr);
  EXPECT_EQ(obk_current_error(), OBK_ERR_TRUNCATED);
}

TEST(MergeSections, WritesThroughTheOutputFile) {
  obk_section out{};
  out.filepos = 16;
  out.alignment_power = 2;
  Input a(&out, merge_section(std::string("q\0ab\0", 5), kStrFlags, 1, 4));
  Input b(&out, merge_section(std::string("ab\0zz\0", 6), kStrFlags, 1, 4));
  Groups g;
  ASSERT_TRUE(g.merge({&a, &b}));
  a.sec->output_offset = 0;
  b.sec->output_offset = 4;

  sectest::TempPath path;
  obk_handle* o = obk_open_write(path.str().c_str(), "binary");
  ASSERT_NE(o, nullptr);
  EXPECT_TRUE(_obk_write_merged_section(o, a.sec, a.info));
  EXPECT_TRUE(_obk_write_merged_section(o, b.sec, b.info));
  EXPECT_FALSE(_obk_write_merged_section(o, b.sec, nullptr));
  obk_close_no_write(o);
  fixture::byte_vector file = sectest::file_bytes(path.str());
  ASSERT_EQ(file.size(), 16u + 4 + 8);
  // "q" then padding; then "ab" 4-aligned, "zz", padded to the section's
  // size of 8.
  EXPECT_EQ(std::string(file.begin() + 16, file.end()), std::string("q\0\0\0ab\0zz\0\0\0", 12));
}

}  // namespace
