// ELF link section operations: selection by section flags, merge-flag
// sections handed to the merger, link-once and group de-duplication, and
// start/stop symbols.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "link_test_util.h"

using linktest::BuiltInput;
using linktest::calls;
using linktest::fixture_path;
using linktest::Input;
using linktest::Link;
using linktest::ObjectSpec;
using linktest::SymbolSpec;

namespace {

obk_section* section(obk_handle* h, const char* name) {
  obk_section* s = obk_section_by_name(h, name);
  EXPECT_NE(s, nullptr) << name;
  return s;
}

// Calls the already-linked slot for every section of an input, as a link
// does when it places the input's sections.
void place_sections(obk_handle* h, obk_link_info* info) {
  for (obk_section* s = h->sections; s != nullptr; s = s->next)
    h->target->section_already_linked(h, s, info);
}

// The group section of an input whose members carry this group name.
obk_section* group_named(obk_handle* h, const char* signature) {
  for (obk_section* s = h->sections; s != nullptr; s = s->next) {
    if ((s->flags & OBK_SEC_GROUP) == 0) continue;
    obk_section* first = elf_section_data(s)->next_in_group;
    if (first != nullptr && std::strcmp(elf_section_data(first)->group.name, signature) == 0)
      return s;
  }
  return nullptr;
}

bool dropped(const obk_section* s) {
  return s->output_section != nullptr && obk_is_abs_section(s->output_section);
}

}  // namespace

TEST(ElfSectionOps, SelectionBySectionFlags) {
  ObjectSpec spec;
  spec.sections = {{".text", 1, 6}, {".data", 1, 3}, {".tdata", 1, 0x403}, {".str", 1, 0x32}};
  BuiltInput in(spec);
  ASSERT_NE(in.h(), nullptr);
  struct Row {
    std::vector<std::pair<int, const char*>> names;  // (mode, name)
    std::vector<const char*> matching;
  };
  const std::vector<Row> rows = {
      {{{0, "SHF_ALLOC"}, {0, "SHF_EXECINSTR"}}, {".text"}},
      {{{0, "SHF_ALLOC"}, {1, "SHF_WRITE"}}, {".text", ".str"}},
      {{{0, "SHF_MERGE"}, {0, "SHF_STRINGS"}}, {".str"}},
      {{{0, "SHF_TLS"}}, {".tdata"}},
      {{{1, "SHF_TLS"}, {0, "SHF_WRITE"}}, {".data"}},
      {{{2, "SHF_GROUP"}}, {".text", ".data", ".tdata", ".str"}},
      {{{0, "SHF_ALLOC"}, {0, "SHF_BOGUS"}}, {}},
  };
  for (const Row& row : rows) {
    Link l;
    std::vector<obk_flag_name> names(row.names.size());
    obk_flag_info flags{};
    for (size_t i = 0; i < names.size(); ++i) {
      names[i] = {i + 1 < names.size() ? &names[i + 1] : nullptr, row.names[i].first,
                  row.names[i].second, false};
    }
    flags.names = names.data();
    std::string matched;
    for (const char* name : {".text", ".data", ".tdata", ".str"})
      if (obk_elf_select_by_section_flags(&l.info, &flags, section(in.h(), name)))
        matched += std::string(matched.empty() ? "" : " ") + name;
    std::string expected;
    for (const char* name : row.matching)
      expected += std::string(expected.empty() ? "" : " ") + name;
    EXPECT_EQ(matched, expected) << row.names.back().second;
    // An unknown name is reported once, when the names are resolved.
    const bool unknown = std::strcmp(row.names.back().second, "SHF_BOGUS") == 0;
    EXPECT_EQ(calls(), unknown ? std::vector<std::string>{"message unrecognized "
                                                          "INPUT_SECTION_FLAG SHF_BOGUS\n"}
                               : std::vector<std::string>{});
  }
}

// The second copy of each COMDAT group is dropped whole, its members
// recording the group kept; its symbols become references that resolve to
// the kept copy's definitions.
TEST(ElfSectionOps, ComdatGroupsKeepTheFirstCopy) {
  Link l;
  Input a(fixture_path("comdat_a.o")), b(fixture_path("comdat_b.o"));
  place_sections(a.h, &l.info);
  ASSERT_TRUE(l.add(a.h));
  for (obk_section* s = a.h->sections; s != nullptr; s = s->next)
    EXPECT_FALSE(dropped(s)) << s->name;
  place_sections(b.h, &l.info);
  ASSERT_TRUE(l.add(b.h));

  for (const char* signature : {"_Z5twiceIiET_S0_", "_Z13shared_inlinei"}) {
    obk_section* kept = group_named(a.h, signature);
    obk_section* gone = group_named(b.h, signature);
    ASSERT_NE(kept, nullptr) << signature;
    ASSERT_NE(gone, nullptr) << signature;
    obk_section* member = elf_section_data(gone)->next_in_group;
    EXPECT_TRUE(dropped(member)) << signature;
    EXPECT_EQ(member->kept_section, kept) << signature;
    obk_elf_link_hash_entry* h = l.get(signature);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->root.type, obk_link_hash_defweak);  // inline and template code is weak
    EXPECT_EQ(h->root.u.def.section->owner, a.h);
    EXPECT_EQ(h->out_index, -3);  // b's copy stood in a discarded section
  }
  // What is not in a group stays.
  EXPECT_FALSE(dropped(section(b.h, ".text")));
  obk_elf_link_hash_entry* from_b = l.get("_Z6from_bi");
  ASSERT_NE(from_b, nullptr);
  EXPECT_EQ(from_b->root.u.def.section->owner, b.h);
}

TEST(ElfSectionOps, LinkOnceSectionsByKey) {
  auto linkonce = [](std::vector<const char*> names) {
    ObjectSpec o;
    for (const char* n : names) o.sections.push_back({n, 1, 6});
    return o;
  };
  BuiltInput a(linkonce({".gnu.linkonce.t.key", ".gnu.linkonce.r.key", ".gnu.linkonce.odd"}));
  BuiltInput b(linkonce({".gnu.linkonce.t.key", ".gnu.linkonce.odd"}));
  BuiltInput c(linkonce({".gnu.linkonce.r.key", ".gnu.linkonce.r.other"}));
  Link l;
  place_sections(a.h(), &l.info);
  // The read-only part in the same input as its code part stays.
  for (obk_section* s = a.h()->sections; s != nullptr; s = s->next) EXPECT_FALSE(dropped(s));
  place_sections(b.h(), &l.info);
  obk_section* t_b = section(b.h(), ".gnu.linkonce.t.key");
  EXPECT_TRUE(dropped(t_b));
  EXPECT_EQ(t_b->kept_section, section(a.h(), ".gnu.linkonce.t.key"));
  // A name without the type's dot is its own key.
  EXPECT_TRUE(dropped(section(b.h(), ".gnu.linkonce.odd")));
  // A read-only part goes when another input's code part of its key is in.
  place_sections(c.h(), &l.info);
  EXPECT_TRUE(dropped(section(c.h(), ".gnu.linkonce.r.key")));
  EXPECT_FALSE(dropped(section(c.h(), ".gnu.linkonce.r.other")));
}

TEST(ElfSectionOps, StartAndStopSymbols) {
  ObjectSpec user;
  user.sections = {{".text", 1, 6}, {"my_sec", 1, 3}};
  user.symbols = {{"__start_my_sec"}, {".hidden_start"}, {"defined", 1, 1, "my_sec", 0, 4}};
  BuiltInput in(user);
  Link l;
  ASSERT_TRUE(l.add(in.h()));
  obk_section* sec = section(in.h(), "my_sec");
  obk_link_hash_entry* start = obk_elf_define_section_bound(&l.info, "__start_my_sec", sec);
  ASSERT_NE(start, nullptr);
  obk_elf_link_hash_entry* h = elf_entry(start);
  EXPECT_EQ(h->root.type, obk_link_hash_defined);
  EXPECT_EQ(h->root.u.def.section, sec);
  EXPECT_EQ(h->root.u.def.value, 0u);
  EXPECT_TRUE(h->def_by_regular);
  EXPECT_TRUE(h->is_start_stop);
  EXPECT_EQ(vtable_or_section(h).section, sec);
  EXPECT_EQ(elf_st_visibility(h->other), STV_PROTECTED);
  EXPECT_FALSE(h->made_local);

  // A name beginning with "." is hidden.
  obk_link_hash_entry* dot = obk_elf_define_section_bound(&l.info, ".hidden_start", sec);
  ASSERT_NE(dot, nullptr);
  EXPECT_TRUE(elf_entry(dot)->made_local);
  // Nothing refers to __stop_my_sec, and "defined" is defined already.
  EXPECT_EQ(obk_elf_define_section_bound(&l.info, "__stop_my_sec", sec), nullptr);
  EXPECT_EQ(l.get("__stop_my_sec"), nullptr);
  EXPECT_EQ(obk_elf_define_section_bound(&l.info, "defined", sec), nullptr);
}

// (The inputs outlive the output: merging keeps its groups in their
// memory, and the output's table releases them.)
TEST(ElfSectionOps, MergingNeedsAnElfTable) {
  Input a(fixture_path("comdat_a.o"));
  Link l;
  ASSERT_TRUE(l.add(a.h));
  EXPECT_TRUE(obk_elf_merge_flagged_sections(l.out.h, &l.info));
  obk_link_info plain = l.info;
  obk_link_hash_table generic{};
  plain.hash = &generic;
  EXPECT_FALSE(obk_elf_merge_flagged_sections(l.out.h, &plain));
}

// A group that lists itself among its members: the entry is reported and
// passed over; the group and its real member are handled as usual.
TEST(ElfSectionOps, AGroupThatNamesItself) {
  ObjectSpec o;
  o.sections = {{".text.g", 1, 6}};
  o.symbols = {{"g", 1, 2, ".text.g", 0, 4}};
  o.groups = {{"g", {".text.g"}}};
  o.groups[0].names_itself = true;
  test_common::LibraryMessages messages;
  BuiltInput first(o), second(o);
  ASSERT_NE(first.h(), nullptr);
  ASSERT_NE(second.h(), nullptr);
  EXPECT_NE(messages.all().find("invalid entry in SHT_GROUP section"), std::string::npos)
      << messages.all();
  Link l;
  obk_link_name_list root{nullptr, "g"};
  l.info.gc_sym_list = &root;
  for (BuiltInput* in : {&first, &second}) {
    place_sections(in->h(), &l.info);
    ASSERT_TRUE(l.add(in->h()));
  }
  EXPECT_FALSE(dropped(section(first.h(), ".text.g")));
  EXPECT_TRUE(dropped(section(second.h(), ".text.g")));
  EXPECT_TRUE(obk_elf_collect_unused_sections(l.out.h, &l.info));
  EXPECT_EQ(section(first.h(), ".text.g")->flags & OBK_SEC_EXCLUDE, 0u);
}

// Merge-flag string sections of two inputs become one: "hello, world",
// "world" (the tail of the first) and "mine" take 13 + 5 bytes in all.
TEST(ElfSectionOps, MergeFlagSectionsGoToTheMerger) {
  Input a(std::string(VT_FIXTURES) + "/ehframe/strings_a.o");
  Input b(std::string(VT_FIXTURES) + "/ehframe/strings_b.o");
  Link l;
  ASSERT_TRUE(l.add(a.h));
  ASSERT_TRUE(l.add(b.h));
  obk_section* out = obk_section_create(l.out.h, ".rodata");
  ASSERT_NE(out, nullptr);
  obk_section* sa = section(a.h, ".rodata.str1.1");
  obk_section* sb = section(b.h, ".rodata.str1.1");
  sa->output_section = sb->output_section = out;
  ASSERT_EQ(sa->size + sb->size, 19u + 24u);
  ASSERT_TRUE(obk_elf_merge_flagged_sections(l.out.h, &l.info));
  EXPECT_EQ(sa->sec_info_type, OBK_SEC_INFO_MERGE);
  EXPECT_EQ(sb->sec_info_type, OBK_SEC_INFO_MERGE);
  EXPECT_EQ(sa->size + sb->size, 18u);
}

// Stabs of a regular input are handed to the stabs merger with the link's
// state, and become stabs sections.
TEST(ElfSectionOps, StabsSectionsGoToTheMerger) {
  ObjectSpec o;
  // A header record (7 string bytes follow, one record) and one function.
  std::string stab("\0\0\0\0\0\0\1\0\7\0\0\0" "\1\0\0\0\x24\0\0\0\0\0\0\0", 24);
  o.sections = {{".text", 1, 6},
                {".stab", 1, 0, 24, 4, stab},
                {".stabstr", 3, 0, 7, 1, std::string("\0main:F\0", 8).substr(0, 7)}};
  BuiltInput in(o), again(o);
  ASSERT_NE(in.h(), nullptr);
  Link l;
  ASSERT_TRUE(l.add(in.h()));
  obk_section* s = section(in.h(), ".stab");
  EXPECT_EQ(s->sec_info_type, OBK_SEC_INFO_STABS);
  EXPECT_NE(elf_section_data(s)->sec_info, nullptr);
  // A traditional link merges none.
  Link traditional;
  traditional.info.traditional_format = true;
  ASSERT_TRUE(traditional.add(again.h()));
  EXPECT_EQ(section(again.h(), ".stab")->sec_info_type, OBK_SEC_INFO_NONE);
}
