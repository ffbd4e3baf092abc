// x86 program properties in a link: merging, clean-up and the link set-up.
#include <gtest/gtest.h>

#include "link_harness.h"

using i386link::Harness;

namespace {

elf_property prop(unsigned type, uint32_t value) {
  return elf_property{type, 4, value, PROPERTY_NUMBER};
}

}  // namespace

TEST(X86Properties, MergeRulesByRange) {
  Harness hs;
  obk_link_info& info = hs.info();
  obk_handle* out = hs.output();
  // OR: 1 | 2; a zero one alone goes.
  elf_property a = prop(0xc0000001, 1), b = prop(0xc0000001, 2);
  EXPECT_TRUE(_obk_x86_elf_merge_gnu_properties(&info, out, &a, &b));
  EXPECT_EQ(a.value, 3u);
  elf_property zero = prop(0xc0008000, 0);
  EXPECT_TRUE(_obk_x86_elf_merge_gnu_properties(&info, out, &zero, nullptr));
  EXPECT_EQ(zero.pr_kind, PROPERTY_REMOVE);
  elf_property only_b = prop(0xc0008000, 4);
  EXPECT_TRUE(_obk_x86_elf_merge_gnu_properties(&info, out, nullptr, &only_b));
  // OR-and: kept only when every input has it.
  elf_property isa = prop(0xc0010001, 1);
  EXPECT_TRUE(_obk_x86_elf_merge_gnu_properties(&info, out, &isa, nullptr));
  EXPECT_EQ(isa.pr_kind, PROPERTY_REMOVE);
  elf_property isa_b = prop(0xc0000000, 1);
  EXPECT_FALSE(_obk_x86_elf_merge_gnu_properties(&info, out, nullptr, &isa_b));
  // AND: the features both have, plus the requested ones.
  elf_property f1 = prop(0xc0000002, 3), f2 = prop(0xc0000002, 1);
  EXPECT_TRUE(_obk_x86_elf_merge_gnu_properties(&info, out, &f1, &f2));
  EXPECT_EQ(f1.value, 1u);
  info.shstk = true;
  elf_property f3 = prop(0xc0000002, 1);
  EXPECT_TRUE(_obk_x86_elf_merge_gnu_properties(&info, out, &f1, &f3));
  EXPECT_EQ(f1.value, 3u);
  elf_property f4 = prop(0xc0000002, 0);
  EXPECT_TRUE(_obk_x86_elf_merge_gnu_properties(&info, out, nullptr, &f4));
  EXPECT_EQ(f4.value, 2u);
}

TEST(X86Properties, CleanUpDropsZeroOrProperties) {
  elf_property_list c{nullptr, prop(0xe0000000, 0)};
  elf_property_list b{&c, prop(0xc0000002, 1)};
  elf_property_list a{&b, prop(0xc0000001, 0)};
  elf_property_list* list = &a;
  Harness hs;
  _obk_x86_elf_link_settle_gnu_properties(&hs.info(), &list);
  ASSERT_EQ(list, &b);
  // The user range is past the walk.
  EXPECT_EQ(b.next, &c);
}

TEST(X86LinkSetup, StaticLinkUsesTheNonLazyPltAndMakesGotAndIfuncSections) {
  Harness hs;
  obk_handle* in = hs.add("textrel.o");
  EXPECT_EQ(hs.setup_properties(), nullptr);  // no input carries properties
  elf_x86_link_table* htab = hs.htab();
  EXPECT_EQ(htab->elf.dyn_owner, in);
  EXPECT_EQ(htab->plt.has_plt0, 0u);
  EXPECT_EQ(htab->plt.plt_entry_size, 8u);
  EXPECT_EQ(htab->plt.plt_got_offset, 2u);
  EXPECT_EQ(htab->lazy_plt, &elf_i386_lazy_plt);
  ASSERT_NE(htab->elf.sgot, nullptr);
  ASSERT_NE(htab->elf.sgotplt, nullptr);
  EXPECT_EQ(htab->elf.sgotplt->size, 12u);  // the header
  ASSERT_NE(htab->elf.got_symbol, nullptr);
  EXPECT_STREQ(htab->elf.got_symbol->root.root.string, "_GLOBAL_OFFSET_TABLE_");
  ASSERT_NE(htab->elf.iplt, nullptr);
  EXPECT_EQ(htab->elf.iplt->alignment_power, 0u);
  EXPECT_EQ(htab->plt.iplt_alignment, 3u);
  EXPECT_EQ(htab->interp, nullptr);
}

TEST(X86LinkSetup, RequestedIbtGivesTheFirstInputAPropertyNote) {
  Harness hs;
  hs.info().ibt = true;
  obk_handle* in = hs.add("textrel.o");
  obk_handle* carrier = hs.setup_properties();
  ASSERT_EQ(carrier, in);
  obk_section* note = obk_section_by_name(in, ".note.gnu.property");
  ASSERT_NE(note, nullptr);
  EXPECT_EQ(elf_section_data(note)->this_hdr.sh_type, SHT_NOTE);
  elf_property_list* list = elf_tdata(in)->properties;
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(list->property.pr_type, 0xc0000002u);
  EXPECT_EQ(list->property.value, 1u);
  // The note written: "GNU", type 5, one property of 4 bytes.
  ASSERT_EQ(note->size, 28u);
  EXPECT_EQ(obk_get_le32(note->contents + 8), 5u);
  EXPECT_EQ(obk_get_le32(note->contents + 16), 0xc0000002u);
  EXPECT_EQ(obk_get_le32(note->contents + 24), 1u);
  // IBT in the merged properties: the IBT PLT layouts.
  EXPECT_EQ(hs.htab()->lazy_plt, &elf_i386_lazy_ibt_plt);
  EXPECT_EQ(hs.htab()->plt.plt_entry_size, 16u);
}

// clang -fcf-protection objects: the feature words of all inputs are ANDed
// into the first carrier's note, the others' notes leave the output.
TEST(X86LinkSetup, FeaturePropertiesOfInputsMerge) {
  Harness hs;
  obk_handle* full = hs.add("cf-full.o");
  obk_handle* branch = hs.add("cf-branch.o");
  ASSERT_EQ(hs.setup_properties(), full);
  elf_property_list* list = elf_tdata(full)->properties;
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(list->property.pr_type, 0xc0000002u);
  EXPECT_EQ(list->property.value, 1u);  // IBT only: the second lacks the shadow stack
  EXPECT_EQ(list->next, nullptr);
  EXPECT_EQ(obk_get_le32(obk_section_by_name(full, ".note.gnu.property")->contents + 24), 1u);
  EXPECT_EQ(obk_section_by_name(branch, ".note.gnu.property")->output_section, obk_abs_section());
  EXPECT_EQ(hs.htab()->lazy_plt, &elf_i386_lazy_ibt_plt);
}

TEST(X86LinkSetup, AnInputWithoutTheFeaturesDropsThem) {
  Harness hs;
  obk_handle* full = hs.add("cf-full.o");
  hs.add("textrel.o");
  EXPECT_EQ(hs.setup_properties(), nullptr);
  EXPECT_EQ(elf_tdata(full)->properties, nullptr);
  EXPECT_EQ(obk_section_by_name(full, ".note.gnu.property")->output_section, obk_abs_section());
  EXPECT_EQ(hs.htab()->lazy_plt, &elf_i386_lazy_plt);
}

// With a map asked for, the merge is told through the map slot: the
// heading, then each carrier property that changed or went, with the
// numbers of both files.  Without one, nothing.
TEST(X86LinkSetup, TheMapTellsHowPropertiesMerged) {
  struct Case {
    const char* second;
    bool map;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"cf-branch.o", true,
       {"map \n", "map Merging program properties\n", "map \n",
        "map Updated property 0xc0000002 (0x1) to merge cf-full.o (0x3) and cf-branch.o (0x1)\n"}},
      {"textrel.o", true,
       {"map \n", "map Merging program properties\n", "map \n",
        "map Removed property 0xc0000002 to merge cf-full.o (0x3) and textrel.o (not found)\n"}},
      {"cf-branch.o", false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.second) + (c.map ? " map" : ""));
    Harness hs;
    hs.info().writes_map = c.map;
    hs.add("cf-full.o");
    hs.add(c.second);
    linktest::calls().clear();
    hs.setup_properties();
    std::vector<std::string> lines;
    for (const std::string& call : linktest::calls())
      if (call.rfind("map ", 0) == 0) lines.push_back(call);
    EXPECT_EQ(lines, c.lines);
  }
}

// An input property the carrier lacks and the merge does not take: the
// map says what went (the carrier's own feature word goes too, which the
// input lacks now).
TEST(X86LinkSetup, TheMapTellsOfAnInputPropertyLeftOut) {
  Harness hs;
  hs.info().writes_map = true;
  hs.add("cf-full.o");
  obk_handle* second = hs.add("cf-branch.o");
  // The second input's feature word becomes an ISA property the carrier
  // lacks: one needed by every input, so it is not taken.
  elf_tdata(second)->properties->property.pr_type = 0xc0000000;
  linktest::calls().clear();
  EXPECT_EQ(hs.setup_properties(), nullptr);
  std::vector<std::string> lines;
  for (const std::string& call : linktest::calls())
    if (call.rfind("map ", 0) == 0) lines.push_back(call);
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "map \n", "map Merging program properties\n", "map \n",
                       "map Removed property 0xc0000002 to merge cf-full.o (0x3) and cf-branch.o "
                       "(not found)\n",
                       "map Removed property 0xc0000000 to merge cf-full.o (not found) and "
                       "cf-branch.o (0x1)\n"}));
}
