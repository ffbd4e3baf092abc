// Section garbage collection: roots, marking through relocations, groups,
// start/stop symbols and debugging fragments, the sweep, virtual-table
// relocations, the deleted-symbol test, GOT offsets and the padding of
// .eh_frame inputs.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "link_test_util.h"

using linktest::BuiltInput;
using linktest::calls;
using linktest::fixture_path;
using linktest::Input;
using linktest::Link;
using linktest::ObjectSpec;

namespace {

// The names of an input's sections that the sweep excluded.
std::set<std::string> excluded(obk_handle* h) {
  std::set<std::string> names;
  for (obk_section* s = h->sections; s != nullptr; s = s->next)
    if ((s->flags & OBK_SEC_EXCLUDE) != 0) names.insert(s->name);
  return names;
}

obk_section* section(obk_handle* h, const char* name) {
  obk_section* s = obk_section_by_name(h, name);
  EXPECT_NE(s, nullptr) << name;
  return s;
}

// A link of gc_main.o and gc_lib.o with entry() as the root and
// __start_my_sec defined at the first my_sec of gc_main.o.
struct GcLink {
  Link l;
  Input main_obj{fixture_path("gc_main.o")};
  Input lib{fixture_path("gc_lib.o")};
  obk_link_name_list root{nullptr, "entry"};

  explicit GcLink(int kind) : l(kind) {
    EXPECT_TRUE(l.add(main_obj.h));
    EXPECT_TRUE(l.add(lib.h));
    l.info.gc_sym_list = &root;
    EXPECT_NE(obk_elf_define_section_bound(&l.info, "__start_my_sec",
                                           obk_section_by_name(main_obj.h, "my_sec")),
              nullptr);
  }
  bool collect() { return l.out.h->target->gc_sections(l.out.h, &l.info); }
};

}  // namespace

TEST(ElfGc, ExecutableKeepsWhatTheEntryReaches) {
  GcLink g(OBK_LINK_EXECUTABLE);
  ASSERT_TRUE(g.collect());
  // Reached: entry, used_data, callee, both my_sec sections of gc_main.o
  // (through the start symbol), the note; .comment and .note.GNU-stack go
  // with the kept code.  The constructor and what it uses go: .init_array
  // is no root of an executable.
  EXPECT_EQ(excluded(g.main_obj.h),
            (std::set<std::string>{".text", ".text.unused_fn", ".text.ctor", ".data.unused_data",
                                   ".init_array", ".llvm_addrsig"}));
  EXPECT_EQ(excluded(g.lib.h),
            (std::set<std::string>{".text", ".text.not_called", "my_sec", ".llvm_addrsig"}));
  EXPECT_TRUE(g.l.get("callee")->gc_mark);
  EXPECT_FALSE(g.l.get("unused_data")->gc_mark);
}

TEST(ElfGc, RelocatableLinkKeepsInitArrays) {
  GcLink g(OBK_LINK_RELOCATABLE);
  ASSERT_TRUE(g.collect());
  EXPECT_EQ(excluded(g.main_obj.h),
            (std::set<std::string>{".text", ".text.unused_fn", ".llvm_addrsig"}));
  EXPECT_EQ(excluded(g.lib.h), (std::set<std::string>{".text", "my_sec", ".llvm_addrsig"}));
}

TEST(ElfGc, RemovedSectionsAreReportedWhenAsked) {
  GcLink g(OBK_LINK_EXECUTABLE);
  g.l.info.print_gc_sections = true;
  test_common::LibraryMessages messages;
  ASSERT_TRUE(g.collect());
  const std::string all = messages.all();
  const std::string main_path = fixture_path("gc_main.o");
  EXPECT_NE(all.find("removing unused section '.text.unused_fn' in file '" + main_path + "'"),
            std::string::npos)
      << all;
  EXPECT_NE(all.find("removing unused section '.text.not_called' in file '"), std::string::npos);
  // Empty sections go silently.
  EXPECT_EQ(all.find("removing unused section '.text' "), std::string::npos);
}

TEST(ElfGc, IgnoredWithoutAnElfTable) {
  Link l;
  obk_link_info plain = l.info;
  obk_link_hash_table generic{};
  plain.hash = &generic;
  test_common::LibraryMessages messages;
  EXPECT_TRUE(obk_elf_collect_unused_sections(l.out.h, &plain));
  EXPECT_EQ(messages.all(), "warning: gc-sections option ignored\n");
}

// Members of a group stay together, and the group section follows its
// first member.
TEST(ElfGc, GroupsStayWhole) {
  ObjectSpec o;
  o.sections = {{".text.root", 1, 6}, {".text.g1", 1, 6}, {".data.g1", 1, 3},
                {".text.h1", 1, 6}};
  o.symbols = {{"root", 1, 2, ".text.root", 0, 4},
               {"g1", 1, 2, ".text.g1", 0, 4},
               {"h1", 1, 2, ".text.h1", 0, 4}};
  o.relocs = {{".text.root", 0, "g1"}};
  o.groups = {{"g1", {".text.g1", ".data.g1"}}, {"h1", {".text.h1"}}};
  BuiltInput in(o);
  ASSERT_NE(in.h(), nullptr);
  Link l;
  ASSERT_TRUE(l.add_and_collect(in.h(), "root"));
  std::set<std::string> gone = excluded(in.h());
  EXPECT_EQ(gone.count(".text.g1") + gone.count(".data.g1"), 0u);
  EXPECT_EQ(gone.count(".text.h1"), 1u);
  // Of the two group sections, the one of h1 goes.
  int groups_excluded = 0;
  for (obk_section* s = in.h()->sections; s != nullptr; s = s->next)
    if ((s->flags & OBK_SEC_GROUP) != 0 && (s->flags & OBK_SEC_EXCLUDE) != 0) {
      ++groups_excluded;
      EXPECT_EQ(elf_section_data(s)->next_in_group, section(in.h(), ".text.h1"));
    }
  EXPECT_EQ(groups_excluded, 1);
}

// A line-table fragment named after a code section that goes, goes too,
// unless a kept debugging section refers to it.
TEST(ElfGc, DebugFragmentsFollowTheirCode) {
  for (bool referred : {false, true}) {
    SCOPED_TRACE(referred ? "referred to" : "alone");
    ObjectSpec o;
    o.sections = {{".text.root", 1, 6},
                  {".text.f", 1, 6},
                  {".debug_line.text.f", 1, 0},
                  {".debug_info", 1, 0}};
    o.symbols = {{"", 0, 3, ".debug_line.text.f"}, {"root", 1, 2, ".text.root", 0, 4}};
    if (referred) o.relocs = {{".debug_info", 0, "", 1, 1}};
    BuiltInput in(o);
    ASSERT_NE(in.h(), nullptr);
    Link l;
    ASSERT_TRUE(l.add_and_collect(in.h(), "root"));
    std::set<std::string> gone = excluded(in.h());
    EXPECT_EQ(gone.count(".text.f"), 1u);
    EXPECT_EQ(gone.count(".debug_info"), 0u);
    EXPECT_EQ(gone.count(".debug_line.text.f"), referred ? 0u : 1u);
  }
}

// Relocations of vtable entries that nothing uses are cleared; the used
// entry keeps its relocation.
TEST(ElfGc, UnusedVtableEntriesLoseTheirRelocations) {
  ObjectSpec o;
  o.sections = {{".text.f", 1, 6}, {".data.vt", 1, 3, 12}};
  o.symbols = {{"f", 1, 2, ".text.f", 0, 4}, {"vt", 1, 1, ".data.vt", 0, 12}};
  o.relocs = {{".data.vt", 0, "f"}, {".data.vt", 4, "f"}, {".data.vt", 8, "f"}};
  BuiltInput in(o);
  ASSERT_NE(in.h(), nullptr);
  Link l;
  ASSERT_TRUE(l.add(in.h()));
  obk_section* vt_sec = section(in.h(), ".data.vt");
  obk_elf_link_hash_entry* vt = l.get("vt");
  ASSERT_TRUE(obk_elf_gc_note_vtable_parent(in.h(), vt_sec, nullptr, 0));
  ASSERT_TRUE(obk_elf_gc_note_vtable_slot(in.h(), vt_sec, vt, 4));
  ASSERT_TRUE(obk_elf_collect_unused_sections(l.out.h, &l.info));
  const elf_internal_rela* r = elf_section_data(vt_sec)->relocs;
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r[0].r_offset | r[0].r_info, 0u);
  EXPECT_EQ(r[1].r_offset, 4u);
  EXPECT_NE(r[1].r_info, 0u);
  EXPECT_EQ(r[2].r_offset | r[2].r_info, 0u);
}

TEST(ElfGc, VtableRecordsRefuseWhatCannotBe) {
  ObjectSpec o;
  o.sections = {{".data.vt", 1, 3, 12}};
  o.symbols = {{"vt", 1, 1, ".data.vt", 0, 12}};
  BuiltInput in(o);
  Link l;
  ASSERT_TRUE(l.add(in.h()));
  obk_section* sec = section(in.h(), ".data.vt");
  test_common::LibraryMessages messages;
  // No symbol at the INHERIT's offset.
  obk_set_error(OBK_ERR_NONE);
  EXPECT_FALSE(obk_elf_gc_note_vtable_parent(in.h(), sec, nullptr, 4));
  EXPECT_EQ(obk_current_error(), OBK_ERR_INVALID_OP);
  // A slot with no symbol, or at an offset no vtable has.
  EXPECT_FALSE(obk_elf_gc_note_vtable_slot(in.h(), sec, nullptr, 0));
  EXPECT_FALSE(obk_elf_gc_note_vtable_slot(in.h(), sec, l.get("vt"), 0xfffffff0u));
  EXPECT_EQ(obk_current_error(), OBK_ERR_BAD_VALUE);
  const std::string all = messages.all();
  EXPECT_NE(all.find(": .data.vt+0x4: no symbol found for INHERIT"), std::string::npos) << all;
  EXPECT_NE(all.find(": section '.data.vt': corrupt VTENTRY entry"), std::string::npos) << all;
}

// The test the .stab and .eh_frame editors get: is the symbol of the
// relocation at an offset gone?
TEST(ElfGc, DeletedRelocationTargets) {
  ObjectSpec o;
  o.sections = {{".text.keep", 1, 6}, {".text.gone", 1, 6}, {".frames", 1, 2, 16}};
  o.symbols = {{"", 0, 3, ".text.gone"}, {"kept_fn", 1, 2, ".text.keep", 0, 4}};
  o.relocs = {{".frames", 0, "", 1, 1}, {".frames", 4, "kept_fn"}, {".frames", 8, ""}};
  BuiltInput in(o);
  Link l;
  ASSERT_TRUE(l.add(in.h()));
  section(in.h(), ".text.gone")->output_section = obk_abs_section();
  obk_elf_reloc_cookie cookie;
  obk_section* frames = section(in.h(), ".frames");
  ASSERT_TRUE(obk_elf_cookie_for_section(&cookie, &l.info, frames));
  EXPECT_TRUE(obk_elf_reloc_target_deleted(0, &cookie));   // a dropped section
  EXPECT_FALSE(obk_elf_reloc_target_deleted(4, &cookie));  // a kept global
  EXPECT_TRUE(obk_elf_reloc_target_deleted(8, &cookie));   // no symbol
  EXPECT_FALSE(obk_elf_reloc_target_deleted(12, &cookie));  // no relocation
  EXPECT_EQ(_obk_elf_section_for_reloc_symbol(&cookie, 1, true), section(in.h(), ".text.gone"));
  EXPECT_EQ(_obk_elf_section_for_reloc_symbol(&cookie, 2, true), nullptr);
  obk_elf_release_section_cookie(&cookie, frames);
}

TEST(ElfGc, GotOffsetsLocalsFirst) {
  Link l;
  Input in(fixture_path("gc_main.o"));
  ASSERT_TRUE(l.add(in.h));
  // gc_main.o has four local symbols (the null one first).
  int32_t local_got[4] = {0, 1, 0, 2};
  elf_tdata(in.h)->local_got = local_got;
  l.get("entry")->got_use.refcount = 1;
  l.get("callee")->got_use.refcount = 3;
  ASSERT_TRUE(obk_elf_gc_assign_got_offsets(l.out.h, &l.info));
  // i386 keeps the GOT header in .got.plt: offsets start at 0, 4 each.
  EXPECT_EQ(local_got[0], -1);
  EXPECT_EQ(local_got[1], 0);
  EXPECT_EQ(local_got[2], -1);
  EXPECT_EQ(local_got[3], 4);
  std::set<uint32_t> global = {l.get("entry")->got_use.offset, l.get("callee")->got_use.offset};
  EXPECT_EQ(global, (std::set<uint32_t>{8, 12}));
  EXPECT_EQ(l.get("used_data")->got_use.offset, ~0u);
  elf_tdata(in.h)->local_got = nullptr;
}

TEST(ElfGc, EhFrameInputsArePaddedBeforeTheLast) {
  Link l;
  // Four .eh_frame inputs of 10, 6, 24 and 4 bytes (the last a terminator)
  // and an empty one, in an output .eh_frame aligned to 8: the sections
  // before the last non-empty one are padded to 8, empty ones at the end
  // are excluded.
  std::vector<std::unique_ptr<BuiltInput>> inputs;
  std::vector<obk_link_order> orders(5);
  obk_section* out = obk_section_create(l.out.h, ".eh_frame");
  ASSERT_NE(out, nullptr);
  out->alignment_power = 3;
  const uint32_t sizes[] = {10, 6, 24, 4, 0};
  for (int i = 0; i < 5; ++i) {
    ObjectSpec o;
    // Entries whose length runs past the section: the .eh_frame editor
    // leaves such sections as they are, so only the padding changes them.
    // The 4-byte one is a terminator.
    o.sections = {{".eh_frame", 1, 2, sizes[i], 4,
                   sizes[i] > 4 ? std::string("\xf0\xff\xff\x7f") : std::string()}};
    inputs.push_back(std::make_unique<BuiltInput>(o));
    ASSERT_NE(inputs.back()->h(), nullptr);
    orders[i] = obk_link_order{};
    orders[i].type = obk_indirect_link_order;
    orders[i].u.indirect.section = section(inputs.back()->h(), ".eh_frame");
    orders[i].next = i < 4 ? &orders[i + 1] : nullptr;
  }
  out->map_head = &orders[0];
  out->map_tail = &orders[4];
  EXPECT_EQ(obk_elf_drop_discarded_info(l.out.h, &l.info), 1);
  const uint32_t expected[] = {16, 8, 24, 4, 0};
  for (int i = 0; i < 5; ++i)
    EXPECT_EQ(orders[i].u.indirect.section->size, expected[i]) << i;
  EXPECT_NE(orders[4].u.indirect.section->flags & OBK_SEC_EXCLUDE, 0u);
  out->map_head = out->map_tail = nullptr;
  // A traditional link edits nothing.
  l.info.traditional_format = true;
  EXPECT_EQ(obk_elf_drop_discarded_info(l.out.h, &l.info), 0);
}

// Exported symbols keep their sections: referenced from shared objects, or
// visible definitions of a link that exports.
TEST(ElfGc, ExportedDefinitionsAreRoots) {
  struct Row {
    const char* what;
    int kind;
    bool keep_exported;
    uint8_t visibility;
    bool kept;
  };
  const std::vector<Row> rows = {
      {"an executable keeps nothing exported", OBK_LINK_EXECUTABLE, false, STV_DEFAULT, false},
      {"unless asked to", OBK_LINK_EXECUTABLE, true, STV_DEFAULT, true},
      {"a shared library exports", OBK_LINK_SHARED, true, STV_DEFAULT, true},
      {"but not what is hidden", OBK_LINK_SHARED, true, STV_HIDDEN, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    ObjectSpec o;
    o.sections = {{".text.root", 1, 6}, {".text.api", 1, 6}};
    o.symbols = {{"root", 1, 2, ".text.root", 0, 4},
                 {"api", 1, 2, ".text.api", 0, 4, row.visibility}};
    BuiltInput in(o);
    Link l(row.kind);
    l.info.gc_keep_exported = row.keep_exported;
    ASSERT_TRUE(l.add_and_collect(in.h(), "root"));
    EXPECT_EQ(excluded(in.h()).count(".text.api"), row.kept ? 0u : 1u);
  }
}

namespace {

uint32_t le32(const uint8_t* p) {
  return p[0] | (p[1] << 8) | (p[2] << 16) | (uint32_t{p[3]} << 24);
}

// Bytes of the FDEs of an input .eh_frame whose code section (the target
// of the relocation at the FDE's initial location) the sweep excluded;
// read with the library's own reader.
uint32_t fde_bytes_of_excluded_code(obk_handle* h, obk_section* eh) {
  uint8_t* contents = nullptr;
  EXPECT_TRUE(obk_section_read_whole(h, eh, &contents));
  elf_internal_rela* rels = _obk_elf_link_load_relocs(h, eh, nullptr, nullptr, true);
  EXPECT_NE(rels, nullptr);
  elf_file_data* t = elf_tdata(h);
  uint32_t removed = 0;
  for (uint32_t off = 0; off + 8 <= eh->size;) {
    const uint32_t length = le32(contents + off);
    if (length == 0) break;
    if (le32(contents + off + 4) != 0) {  // an FDE
      for (uint32_t i = 0; i < eh->reloc_count; ++i) {
        if (rels[i].r_offset != off + 8) continue;
        elf_raw_symbol sym;
        obk_elf_get_elf_syms(h, &t->symtab_hdr, 1, rels[i].r_info >> 8, &sym, nullptr, nullptr);
        obk_section* code = obk_section_from_elf_index(h, static_cast<unsigned>(sym.st_shndx));
        if (code != nullptr && (code->flags & OBK_SEC_EXCLUDE) != 0) removed += 4 + length;
      }
    }
    off += 4 + length;
  }
  std::free(contents);
  return removed;
}

}  // namespace

// A kept .eh_frame (as a link script keeps it) keeps no code through its
// FDEs; after gc the FDEs of the removed code go, and the sections shrink
// by exactly their bytes (and the second input's CIE, merged into the
// first's).
TEST(ElfGc, EhFrameKeepsNoCodeAndLosesTheFdesOfRemovedCode) {
  Link l;
  Input main_obj(fixture_path("gc_main_eh.o")), lib(fixture_path("gc_lib_eh.o"));
  ASSERT_TRUE(l.add(main_obj.h));
  ASSERT_TRUE(l.add(lib.h));
  ASSERT_NE(obk_elf_define_section_bound(&l.info, "__start_my_sec",
                                         obk_section_by_name(main_obj.h, "my_sec")),
            nullptr);
  obk_handle* inputs[] = {main_obj.h, lib.h};
  for (obk_handle* h : inputs) section(h, ".eh_frame")->flags |= OBK_SEC_KEEP;
  obk_link_name_list root{nullptr, "entry"};
  l.info.gc_sym_list = &root;
  ASSERT_TRUE(obk_elf_collect_unused_sections(l.out.h, &l.info));
  for (const char* name : {".text.unused_fn", ".text.ctor"})
    EXPECT_EQ(excluded(main_obj.h).count(name), 1u) << name;
  EXPECT_EQ(excluded(lib.h).count(".text.not_called"), 1u);
  EXPECT_EQ(excluded(main_obj.h).count(".eh_frame"), 0u);

  // Placement sends the excluded sections nowhere; the output .eh_frame
  // takes both inputs'.
  std::vector<obk_link_order> orders(2);
  obk_section* out = obk_section_create(l.out.h, ".eh_frame");
  ASSERT_NE(out, nullptr);
  out->alignment_power = 2;
  uint32_t expected[2];
  for (int i = 0; i < 2; ++i) {
    for (obk_section* s = inputs[i]->sections; s != nullptr; s = s->next)
      if ((s->flags & OBK_SEC_EXCLUDE) != 0) s->output_section = obk_abs_section();
    obk_section* eh = section(inputs[i], ".eh_frame");
    eh->output_section = out;
    expected[i] = eh->size - fde_bytes_of_excluded_code(inputs[i], eh);
    orders[i] = obk_link_order{};
    orders[i].type = obk_indirect_link_order;
    orders[i].u.indirect.section = eh;
    orders[i].next = i == 0 ? &orders[1] : nullptr;
  }
  EXPECT_LT(expected[0], section(main_obj.h, ".eh_frame")->size);
  // Both inputs begin with the same CIE (one compiler, one set of
  // options): the second input's copy merges into the first's and goes.
  std::vector<uint8_t> cies[2];
  for (int i = 0; i < 2; ++i) {
    obk_section* eh = section(inputs[i], ".eh_frame");
    uint8_t* contents = nullptr;
    ASSERT_TRUE(obk_section_read_whole(inputs[i], eh, &contents));
    cies[i].assign(contents, contents + 4 + le32(contents));
    std::free(contents);
  }
  ASSERT_EQ(cies[0], cies[1]);
  expected[1] -= static_cast<uint32_t>(cies[1].size());
  // A global symbol inside the second input's frames, just past its CIE:
  // everything before it goes, so it moves to the start of what is left.
  obk_link_hash_entry* inside = obk_link_hash_lookup(l.info.hash, "in_eh_frame", true, false, false);
  ASSERT_NE(inside, nullptr);
  inside->type = obk_link_hash_defined;
  inside->u.def.section = section(lib.h, ".eh_frame");
  inside->u.def.value = static_cast<uint32_t>(cies[1].size());
  out->map_head = &orders[0];
  out->map_tail = &orders[1];
  EXPECT_EQ(obk_elf_drop_discarded_info(l.out.h, &l.info), 1);
  for (int i = 0; i < 2; ++i)
    EXPECT_EQ(section(inputs[i], ".eh_frame")->size, expected[i]) << i;
  EXPECT_EQ(inside->u.def.value, 0u);
  out->map_head = out->map_tail = nullptr;
}
