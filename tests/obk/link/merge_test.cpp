// Merged sections: entries shared between inputs, strings kept inside the
// strings they end, offsets mapped, contents written, and inputs that
// cannot be merged left alone.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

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

// Every byte of every input, mapped, finds its own string's rest (or a
// zero where the input has one) in the merged output: strings kept,
// strings made tails of others, copies retired for a more aligned one,
// duplicates of earlier inputs (an input that keeps nothing, between two
// that keep), runs of zeros, and characters of two bytes.
TEST(MergeStrings, EveryOffsetFindsItsStringInTheOutput) {
  struct Group {
    uint32_t entsize, align;
    std::vector<std::string> inputs;
  } groups[] = {
      {1, 1, {std::string("abc\0bc\0\0\0x\0", 11), std::string("zbc\0abc\0q\0\0y", 13),
              std::string("c\0\0abc\0", 7), std::string("new\0c\0", 6)}},
      {1, 4, {std::string("q\0ab\0\0\0xyab\0", 12), std::string("ab\0\0\0\0\0b\0", 10),
              std::string("b\0q\0ab\0", 7)}},
      {2, 2, {std::string("a\0b\0\0\0b\0\0\0\0\0c\0", 14), std::string("b\0\0\0a\0b\0\0\0", 10)}},
  };
  for (const Group& gr : groups) {
    obk_section out{};
    std::vector<std::unique_ptr<Input>> inputs;
    Groups g;
    for (const std::string& data : gr.inputs) {
      inputs.push_back(
          std::make_unique<Input>(&out, merge_section(data, kStrFlags, gr.entsize, gr.align)));
      ASSERT_TRUE(g.add(*inputs.back()));
    }
    ASSERT_TRUE(g.merge());
    uint32_t size = 0;
    for (auto& in : inputs) {
      size = (size + gr.align - 1) & ~(gr.align - 1);
      in->sec->output_offset = size;
      if ((in->sec->flags & OBK_SEC_EXCLUDE) == 0) size += in->sec->size;
    }
    std::vector<uint8_t> merged(size, 0xee);
    elf_section_info data{};
    data.this_hdr.sh_offset = -1;
    data.this_hdr.contents = merged.data();
    out.flags |= OBK_SEC_ELF_COMPRESS;
    out.format_data = &data;
    for (auto& in : inputs) ASSERT_TRUE(_obk_write_merged_section(nullptr, in->sec, in->info));
    out.format_data = nullptr;

    const uint32_t es = gr.entsize;
    for (size_t k = 0; k < inputs.size(); ++k) {
      const std::string& text = gr.inputs[k];
      auto zero_at = [&](size_t c) { return text.compare(c * es, es, std::string(es, '\0')) == 0; };
      for (uint32_t o = 0; o < text.size(); ++o) {
        size_t end = o / es;  // the character that ends o's string
        while (end < text.size() / es && !zero_at(end)) ++end;
        const uint32_t n = std::min<uint32_t>(static_cast<uint32_t>((end + 1) * es - o),
                                              static_cast<uint32_t>(text.size() - o));
        Mapped m = map(*inputs[k], o);
        const uint32_t at = m.sec->output_offset + m.offset;
        ASSERT_LE(at + n, merged.size()) << "input " << k << " +" << o;
        EXPECT_EQ(std::string(merged.begin() + at, merged.begin() + at + n), text.substr(o, n))
            << "entsize " << es << " input " << k << " +" << o;
      }
    }
  }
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
  test_common::LibraryMessages messages;
  EXPECT_EQ(map(a, 4).offset, 4u);  // the end itself is fine
  EXPECT_EQ(test_common::LibraryMessages::all(), "");
  EXPECT_EQ(map(a, 9).offset, 4u);
  EXPECT_EQ(map(dup, 5).offset, 0u);  // nothing kept of it
  std::string file = obk_get_filename(a.obj.h);
  std::string dfile = obk_get_filename(dup.obj.h);
  EXPECT_EQ(test_common::LibraryMessages::all(),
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
  test_common::LibraryMessages messages;  // reading warns of the size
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

  test_common::ScratchFile path;
  obk_handle* o = obk_open_write(path.path().c_str(), "binary");
  ASSERT_NE(o, nullptr);
  EXPECT_TRUE(_obk_write_merged_section(o, a.sec, a.info));
  EXPECT_TRUE(_obk_write_merged_section(o, b.sec, b.info));
  EXPECT_FALSE(_obk_write_merged_section(o, b.sec, nullptr));
  obk_close_no_write(o);
  fixture::byte_vector file = sectest::file_bytes(path.path());
  ASSERT_EQ(file.size(), 16u + 4 + 8);
  // "q" then padding; then "ab" 4-aligned, "zz", padded to the section's
  // size of 8.
  EXPECT_EQ(std::string(file.begin() + 16, file.end()), std::string("q\0\0\0ab\0zz\0\0\0", 12));
}

}  // namespace

namespace {

// The string sections of two clang objects, merged, with the addresses of
// their relocations mapped.
TEST(MergeClangObjects, RelocatedStringsStillNameTheirStrings) {
  struct Object : test_common::Opened {
    explicit Object(const char* name)
        : Opened(std::string(VT_FIXTURES) + "/ehframe/" + name, "elf32-i386", obk_object) {}
  };
  Object a("strings_a.o"), b("strings_b.o"), again("strings_a.o");
  ASSERT_TRUE(a.h != nullptr && b.h != nullptr && again.h != nullptr);
  obk_section out{};
  out.vma = 0x5000;
  void* groups = nullptr;
  std::vector<obk_section*> secs;
  for (Object* o : {&a, &b, &again}) {
    obk_section* s = obk_section_by_name(o->h, ".rodata.str1.1");
    ASSERT_NE(s, nullptr);
    ASSERT_NE(s->flags & OBK_SEC_STRINGS, 0u);
    s->output_section = &out;
    ASSERT_TRUE(_obk_add_merge_section(o->h, &groups, s, &elf_section_data(s)->sec_info));
    s->sec_info_type = OBK_SEC_INFO_MERGE;
    secs.push_back(s);
  }
  ASSERT_TRUE(_obk_merge_all_sections(nullptr, nullptr, groups, nullptr));
  // "world" lives inside "hello, world"; b keeps only "mine"; the second
  // copy of a keeps nothing.
  EXPECT_EQ(secs[0]->size, 13u);
  EXPECT_EQ(secs[1]->size, 5u);
  EXPECT_NE(secs[2]->flags & OBK_SEC_EXCLUDE, 0u);
  secs[1]->output_offset = 13;
  std::vector<uint8_t> merged(18, 0xee);
  elf_section_info out_data{};
  out_data.this_hdr.sh_offset = -1;
  out_data.this_hdr.contents = merged.data();
  out.flags = OBK_SEC_ELF_COMPRESS;
  out.format_data = &out_data;
  for (obk_section* s : secs)
    EXPECT_TRUE(_obk_write_merged_section(nullptr, s, elf_section_data(s)->sec_info));
  out.format_data = nullptr;
  EXPECT_EQ(std::string(merged.begin(), merged.end()), std::string("hello, world\0mine\0", 18));

  // Every relocation of .text against the string section (REL: the addend
  // is in the field) still finds its string.
  for (Object* o : {&a, &b, &again}) {
    obk_section* text = obk_section_by_name(o->h, ".text");
    obk_section* str = obk_section_by_name(o->h, ".rodata.str1.1");
    elf_internal_rela* relocs = _obk_elf_link_load_relocs(o->h, text, nullptr, nullptr, false);
    ASSERT_NE(relocs, nullptr);
    uint8_t* code = nullptr;
    uint8_t* strings = nullptr;
    ASSERT_TRUE(obk_get_full_section_contents(o->h, text, &code));
    ASSERT_TRUE(obk_get_full_section_contents(o->h, str, &strings));
    elf_section_header* symtab = &elf_tdata(o->h)->symtab_hdr;
    std::vector<elf_raw_symbol> syms(symtab->sh_size / 16);
    obk_elf_get_elf_syms(o->h, symtab, static_cast<uint32_t>(syms.size()), 0, syms.data(),
                         nullptr, nullptr);
    for (uint32_t i = 0; i < text->reloc_count; ++i) {
      const elf_raw_symbol& sym = syms[relocs[i].r_info >> 8];
      uint32_t addend = obk_get_le32(code + relocs[i].r_offset);
      obk_section* holder = str;
      uint32_t at = _obk_elf_rel_local_sym_value(o->h, &sym, &holder, addend);
      std::string want(reinterpret_cast<char*>(strings + addend));
      std::string got(reinterpret_cast<char*>(merged.data() + holder->output_offset + at));
      EXPECT_EQ(got, want) << obk_get_filename(o->h) << " +" << addend;

      // The same through a RELA record: the addend comes to address the
      // merged place from the section's own output address.
      elf_internal_rela rela = relocs[i];
      rela.r_addend = static_cast<int32_t>(addend);
      obk_section* rsec = str;
      uint32_t base = _obk_elf_rela_local_sym_value(nullptr, &sym, &rsec, &rela);
      EXPECT_EQ(base, 0x5000 + str->output_offset);
      EXPECT_EQ(base + static_cast<uint32_t>(rela.r_addend),
                0x5000 + holder->output_offset + at);
      EXPECT_EQ(rsec, holder);
    }
    std::free(relocs);
    std::free(code);
    std::free(strings);
  }
  // The input that kept nothing names where its data went.
  EXPECT_EQ(secs[2]->kept_section, secs[0]);
  EXPECT_EQ(secs[1]->kept_section, nullptr);
  _obk_merge_groups_free(groups);
}

TEST(OutputOffsets, ThroughTheSectionEditors) {
  sectest::Object obj({});
  ASSERT_NE(obj.h, nullptr);
  // Reversed .ctors words: the first word is written last.
  obk_section* ctors = obk_section_create_with_flags(obj.h, ".ctors", OBK_SEC_HAS_CONTENTS);
  ctors->size = 12;
  ctors->flags |= OBK_SEC_ELF_REVERSE_COPY;
  for (auto [in, out] : {std::pair{0u, 8u}, {4u, 4u}, {8u, 0u}})
    EXPECT_EQ(_obk_elf_output_offset_in_section(obj.h, nullptr, ctors, in), out);
  obk_section* plain = obk_section_create_with_flags(obj.h, ".data", OBK_SEC_HAS_CONTENTS);
  EXPECT_EQ(_obk_elf_output_offset_in_section(obj.h, nullptr, plain, 6), 6u);
}

}  // namespace
