// The output side of the section headers: relocation headers and their
// names, and the contents of group sections.
#include <gtest/gtest.h>

#include "elfout_test_util.h"

namespace {

using namespace elfout_test;

TEST(RelocHeader, TakesTheClassSizesAndAName) {
  ScratchFile path;
  Output out(path.path());
  elf_output_data* o = out.elf()->o;
  o->strtab_ptr = _obk_elf_strpool_init();
  elf_section_header* rel = nullptr;
  elf_section_header* rela = nullptr;
  ASSERT_TRUE(_obk_elf_init_reloc_header(out.h, &rel, ".text", false, false));
  ASSERT_TRUE(_obk_elf_init_reloc_header(out.h, &rela, ".data", true, true));
  EXPECT_EQ(rel->sh_type, SHT_REL);
  EXPECT_EQ(rel->sh_entsize, 8u);
  EXPECT_EQ(rel->sh_addralign, 4u);
  EXPECT_EQ(rela->sh_type, SHT_RELA);
  EXPECT_EQ(rela->sh_entsize, 12u);
  EXPECT_EQ(rela->sh_name, OBK_STRPOOL_NONE);  // named later

  uint32_t index = 0;
  ASSERT_TRUE(_obk_elf_reloc_section_name_index(out.h, &index, ".data", true));
  EXPECT_EQ(_obk_elf_strpool_refcount(o->strtab_ptr, index), 1u);
  _obk_elf_strpool_finish(o->strtab_ptr);
  // ".rela.data" and ".rel.text", in that order of the table.
  EXPECT_EQ(_obk_elf_strpool_offset(o->strtab_ptr, rel->sh_name), 1u);
  EXPECT_EQ(_obk_elf_strpool_offset(o->strtab_ptr, index), 11u);

  AssertCount asserts;
  ASSERT_TRUE(_obk_elf_init_reloc_header(out.h, &rel, ".text", false, true));
  EXPECT_EQ(AssertCount::count(), 1);  // the slot was taken
}

// A group section of an object being built: its members and its first
// word, written from the end of its contents.
struct GroupFixture {
  ScratchFile path;
  Output out{path.path()};
  obk_section* group;
  obk_section* a;
  obk_section* b;
  GroupFixture(uint32_t group_size, uint32_t flags = 0) {
    group = out.section(".group", OBK_SEC_GROUP | OBK_SEC_HAS_CONTENTS | flags, group_size, 2);
    a = out.section(".text.a", kCode, 4);
    b = out.section(".text.b", kCode, 4);
    elf_section_data(group)->next_in_group = a;
    elf_section_data(a)->next_in_group = b;
    elf_section_data(b)->next_in_group = a;
    elf_section_data(group)->this_hdr.sh_info = 7;  // the identifying symbol's index
    elf_section_data(a)->this_idx = 5;
    elf_section_data(b)->this_idx = 9;
    elf_section_data(b)->rel.idx = 10;
    elf_section_data(b)->rel.hdr = static_cast<elf_section_header*>(
        obk_pool_zalloc(out.h, sizeof(elf_section_header)));
    a->output_section = a;
    b->output_section = b;
  }
  uint32_t word(int i) const { return obk_get_le32(group->contents + 4 * i); }
};

TEST(GroupContents, MembersFromTheEndAndTheComdatWord) {
  GroupFixture f(12, OBK_SEC_LINK_ONCE);
  // Contents given by the caller: the members are the output sections.
  f.group->contents = static_cast<uint8_t*>(obk_pool_zalloc(f.out.h, 12));
  AssertCount asserts;
  bool failed = false;
  _obk_elf_set_group_contents(f.out.h, f.group, &failed);
  EXPECT_FALSE(failed);
  EXPECT_EQ(AssertCount::count(), 1);  // room for three words, four wanted
  // b itself did not fit; nothing was written over the flag word.
  EXPECT_EQ(f.word(0), GRP_COMDAT);
  EXPECT_EQ(f.word(1), 10u);
  EXPECT_EQ(f.word(2), 5u);

  GroupFixture g(16);
  g.group->contents = static_cast<uint8_t*>(obk_pool_zalloc(g.out.h, 16));
  _obk_elf_set_group_contents(g.out.h, g.group, &failed);
  EXPECT_EQ(AssertCount::count(), 1);
  EXPECT_EQ(g.word(0), 0u);
  EXPECT_EQ(g.word(1), 9u);
  EXPECT_EQ(g.word(2), 10u);  // b's relocation header joins the group
  EXPECT_EQ(g.word(3), 5u);
  EXPECT_NE(elf_section_data(g.b)->rel.hdr->sh_flags & SHF_GROUP, 0u);
}

TEST(GroupContents, ACopiedGroupListsTheOutputsOfItsInputMembers) {
  GroupFixture f(12);
  // Without contents the members are inputs; their outputs are written,
  // and their relocation headers only when the input's header was in the
  // group.
  obk_section* out_a = f.out.section(".out.a", kCode, 4);
  obk_section* out_b = f.out.section(".out.b", kCode, 4);
  elf_section_data(out_a)->this_idx = 3;
  elf_section_data(out_b)->this_idx = 4;
  f.a->output_section = out_a;
  f.b->output_section = out_b;
  bool failed = false;
  _obk_elf_set_group_contents(f.out.h, f.group, &failed);
  ASSERT_FALSE(failed);
  EXPECT_EQ(elf_section_data(f.group)->this_hdr.contents, f.group->contents);
  EXPECT_EQ(f.word(0), 0u);
  EXPECT_EQ(f.word(1), 4u);
  EXPECT_EQ(f.word(2), 3u);
}

TEST(GroupContents, TheIdentifyingSymbolComesFromTheSectionSymbols) {
  GroupFixture f(12);
  elf_section_data(f.group)->this_hdr.sh_info = 0;
  f.group->contents = static_cast<uint8_t*>(obk_pool_zalloc(f.out.h, 12));
  bool failed = false;
  AssertCount asserts;
  _obk_elf_set_group_contents(f.out.h, f.group, &failed);
  EXPECT_TRUE(failed);  // no section symbols yet
  EXPECT_EQ(AssertCount::count(), 1);

  elf_output_data* o = f.out.elf()->o;
  o->num_section_syms = 3;
  o->section_syms = static_cast<obk_symbol**>(obk_pool_zalloc(f.out.h, 3 * sizeof(obk_symbol*)));
  o->section_syms[f.group->index] = f.group->symbol;
  f.group->symbol->udata.i = 2;
  failed = false;
  _obk_elf_set_group_contents(f.out.h, f.group, &failed);
  EXPECT_FALSE(failed);
  EXPECT_EQ(elf_section_data(f.group)->this_hdr.sh_info, 2u);
}

}  // namespace
