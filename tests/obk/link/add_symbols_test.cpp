// ELF symbol adding: relocatable objects, shared objects with versions and
// weak aliases, as-needed shared objects, archives and link warnings.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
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

bool called(const std::string& line) {
  for (const std::string& c : calls())
    if (c == line) return true;
  return false;
}

}  // namespace

TEST(ElfAddSymbols, RegularObjectsDefineAndReference) {
  Link l;
  Input a(fixture_path("gc_main.o")), b(fixture_path("gc_lib.o"));
  ASSERT_TRUE(l.add(a.h));
  obk_elf_link_hash_entry* callee = l.get("callee");
  ASSERT_NE(callee, nullptr);
  EXPECT_EQ(callee->root.type, obk_link_hash_undefined);
  EXPECT_EQ(callee->root.u.undef.abfd, a.h);
  EXPECT_TRUE(callee->ref_by_regular);
  EXPECT_TRUE(callee->strong_ref_by_regular);
  EXPECT_FALSE(callee->from_foreign);

  ASSERT_TRUE(l.add(b.h));
  EXPECT_EQ(callee->root.type, obk_link_hash_defined);
  EXPECT_EQ(callee->root.u.def.section->owner, b.h);
  EXPECT_STREQ(callee->root.u.def.section->name, ".text.callee");
  EXPECT_TRUE(callee->def_by_regular);
  EXPECT_EQ(callee->type, STT_FUNC);
  EXPECT_EQ(callee->dyn_index, -1);  // an executable with no shared object

  obk_elf_link_hash_entry* data = l.get("used_data");
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(data->type, STT_OBJECT);
  EXPECT_EQ(data->size, 4u);
  // The input's entry array holds the final entries of its globals.
  elf_file_data* t = elf_tdata(b.h);
  ASSERT_NE(t->sym_hashes, nullptr);
  bool found = false;
  for (uint32_t i = 0; i + t->symtab_hdr.sh_info < t->symtab_hdr.sh_size / 16; ++i)
    found |= t->sym_hashes[i] == callee;
  EXPECT_TRUE(found);
  // Both inputs were loaded, newest first.
  ASSERT_NE(l.table()->loaded_list, nullptr);
  EXPECT_EQ(l.table()->loaded_list->handle, b.h);
  EXPECT_EQ(l.table()->loaded_list->next->handle, a.h);
}

// foo@@VERS_2 from a shared object makes foo an indirect symbol to it and
// foo@VERS_2 another; foo@VERS_1 (a hidden version) stands alone.
TEST(ElfAddSymbols, SharedObjectVersionsMakeIndirectNames) {
  Link l;
  Input user(fixture_path("user_ver.o")), lib(fixture_path("libver.so"));
  ASSERT_TRUE(l.add(user.h));
  ASSERT_TRUE(l.add(lib.h));

  obk_elf_link_hash_entry* def = l.get("foo@@VERS_2");
  ASSERT_NE(def, nullptr);
  EXPECT_EQ(def->root.type, obk_link_hash_defined);
  EXPECT_TRUE(def->def_by_shared);
  ASSERT_NE(def->version_ref.verdef, nullptr);
  EXPECT_STREQ(def->version_ref.verdef->vd_nodename, "VERS_2");
  // The regular reference to foo passed to the definition, which is dynamic.
  EXPECT_TRUE(def->ref_by_regular);
  EXPECT_NE(def->dyn_index, -1);
  for (const char* name : {"foo", "foo@VERS_2"}) {
    obk_elf_link_hash_entry* ind = l.get(name);
    ASSERT_NE(ind, nullptr) << name;
    EXPECT_EQ(ind->root.type, obk_link_hash_indirect) << name;
    EXPECT_EQ(ind->root.u.i.link, &def->root) << name;
  }
  obk_elf_link_hash_entry* old = l.get("foo@VERS_1");
  ASSERT_NE(old, nullptr);
  EXPECT_EQ(old->root.type, obk_link_hash_defined);
  EXPECT_EQ(old->version_state, ELF_VERSION_HIDDEN);
  EXPECT_EQ(old->dyn_index, -1);  // nothing refers to it

  obk_elf_link_hash_entry* bar = l.get("bar", true);
  ASSERT_NE(bar, nullptr);
  EXPECT_STREQ(bar->root.root.string, "bar@@VERS_1");

  // The library's name is recorded, and it is in the link.
  EXPECT_STREQ(obk_elf_soname_of(lib.h), "libver.so");
  ASSERT_NE(l.table()->loaded_list, nullptr);
  EXPECT_EQ(l.table()->loaded_list->handle, lib.h);
  // A shared object gives no sections to the output.
  EXPECT_EQ(lib.h->sections, nullptr);
}

// A weak data definition of a shared object at the address of a strong one
// takes it as its alias, and a dynamic index of either gives one to both.
TEST(ElfAddSymbols, SharedWeakDataFindsItsStrongAlias) {
  Link l;
  Input user(fixture_path("user_ver.o")), lib(fixture_path("libver.so"));
  ASSERT_TRUE(l.add(user.h));
  ASSERT_TRUE(l.add(lib.h));
  obk_elf_link_hash_entry* weak = l.get("weak_alias@@VERS_1");
  obk_elf_link_hash_entry* strong = l.get("strong_data@@VERS_1");
  ASSERT_NE(weak, nullptr);
  ASSERT_NE(strong, nullptr);
  EXPECT_EQ(weak->root.type, obk_link_hash_defweak);
  EXPECT_TRUE(weak->is_weak_alias);
  EXPECT_EQ(weak->alias_or_hash.alias, strong);
  EXPECT_EQ(strong->alias_or_hash.alias, weak);  // the ring closes
  EXPECT_FALSE(strong->is_weak_alias);
  EXPECT_NE(weak->dyn_index, -1);  // user_ver.o refers to it
  EXPECT_NE(strong->dyn_index, -1);
}

TEST(ElfAddSymbols, SharedObjectsRefuseRelocatableLinks) {
  Link l(OBK_LINK_RELOCATABLE);
  Input lib(fixture_path("libver.so"));
  obk_set_error(OBK_ERR_NONE);
  EXPECT_FALSE(l.add(lib.h));
  EXPECT_EQ(obk_current_error(), OBK_ERR_INVALID_OP);
}

namespace {

// Every entry of the table by name: its bytes, without the reference bit
// from regular dynamic objects, which an unneeded object may leave behind.
std::map<std::string, std::string> table_image(obk_link_hash_table* table) {
  std::map<std::string, std::string> image;
  obk_link_hash_traverse(
      table,
      [](obk_link_hash_entry* h, void* arg) {
        obk_elf_link_hash_entry copy = *elf_entry(h);
        copy.root.ref_dynamic = 0;
        (*static_cast<std::map<std::string, std::string>*>(arg))[h->root.string] =
            std::string(reinterpret_cast<const char*>(&copy), sizeof copy);
        return true;
      },
      &image);
  return image;
}

}  // namespace

TEST(ElfAddSymbols, AsNeededObjectThatSatisfiesNothingLeavesTheTable) {
  Link l;
  Input user(fixture_path("user_none.o")), lib(fixture_path("libneed.so"));
  ASSERT_TRUE(l.add(user.h));
  const auto before = table_image(l.info.hash);
  const uint32_t count = l.info.hash->table.count;
  obk_elf_set_dynlib_class(lib.h, DYN_AS_NEEDED);
  ASSERT_TRUE(l.add(lib.h));
  EXPECT_EQ(table_image(l.info.hash), before);
  EXPECT_EQ(l.info.hash->table.count, count);
  EXPECT_EQ(l.get("need_fn"), nullptr);
  EXPECT_EQ(obk_elf_dynlib_class(lib.h), DYN_AS_NEEDED);
  // The notices: about to add (0), not needed (1).
  EXPECT_EQ(calls(), (std::vector<std::string>{"notice - 0", "notice - 1"}));
  EXPECT_EQ(l.table()->loaded_list->handle, user.h);
  // The input's entry array no longer names entries.
  elf_file_data* t = elf_tdata(lib.h);
  for (uint32_t i = 0; t->sym_hashes != nullptr && i + t->dynsymtab_hdr.sh_info <
                                                      t->dynsymtab_hdr.sh_size / 16;
       ++i)
    EXPECT_EQ(t->sym_hashes[i], nullptr);
}

// An unneeded object with enough symbols to make the table grow: the table
// returns to its old bucket count and walk order (the array it had then is
// gone), and it keeps working for the inputs after.
TEST(ElfAddSymbols, AsNeededObjectThatGrewTheTableLeavesItAsItWas) {
  ObjectSpec big;
  big.shared = true;
  big.soname = "libbig.so";
  big.sections = {{".text", 1, 6}};
  for (int i = 0; i < 5000; ++i)
    big.symbols.emplace_back("big_" + std::to_string(i), STB_GLOBAL, STT_FUNC, ".text");
  BuiltInput lib(big);
  Link l;
  Input user(fixture_path("user_none.o")), need(fixture_path("user_need.o"));
  ASSERT_TRUE(l.add(user.h));
  auto walk = [&] {
    std::vector<std::string> names;
    obk_link_hash_traverse(
        l.info.hash,
        [](obk_link_hash_entry* h, void* arg) {
          static_cast<std::vector<std::string>*>(arg)->push_back(h->root.string);
          return true;
        },
        &names);
    return names;
  };
  const auto before = table_image(l.info.hash);
  const auto order = walk();
  const uint32_t size = l.info.hash->table.size;
  ASSERT_LT(size, 5000u);
  obk_elf_set_dynlib_class(lib.h(), DYN_AS_NEEDED);
  ASSERT_TRUE(l.add(lib.h()));
  EXPECT_EQ(l.info.hash->table.size, size);
  EXPECT_EQ(table_image(l.info.hash), before);
  EXPECT_EQ(walk(), order);
  EXPECT_EQ(l.get("big_0"), nullptr);
  ASSERT_TRUE(l.add(need.h));
  EXPECT_NE(l.get("need_fn"), nullptr);
}

TEST(ElfAddSymbols, AsNeededObjectThatDefinesAReferenceIsNeeded) {
  Link l;
  Input user(fixture_path("user_need.o")), lib(fixture_path("libneed.so"));
  ASSERT_TRUE(l.add(user.h));
  obk_elf_set_dynlib_class(lib.h, DYN_AS_NEEDED);
  ASSERT_TRUE(l.add(lib.h));
  obk_elf_link_hash_entry* h = l.get("need_fn");
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(h->root.type, obk_link_hash_defined);
  EXPECT_TRUE(h->def_by_shared);
  EXPECT_NE(h->dyn_index, -1);
  EXPECT_EQ(obk_elf_dynlib_class(lib.h) & DYN_AS_NEEDED, 0u);
  EXPECT_EQ(l.table()->loaded_list->handle, lib.h);
  // The link map hears why; the notices: about to add, needed.
  EXPECT_TRUE(called("map %!"));
  EXPECT_TRUE(called("notice - 0"));
  EXPECT_TRUE(called("notice - 2"));
  EXPECT_FALSE(called("notice - 1"));
  // need_other came in with it.
  EXPECT_NE(l.get("need_other"), nullptr);
}

TEST(ElfAddSymbols, NoNeededClassRefusesAnIndirectlyNeededObject) {
  Link l;
  Input user(fixture_path("user_need.o")), lib(fixture_path("libneed.so"));
  ASSERT_TRUE(l.add(user.h));
  obk_elf_set_dynlib_class(lib.h, DYN_AS_NEEDED | DYN_NO_NEEDED);
  test_common::LibraryMessages messages;
  obk_set_error(OBK_ERR_NONE);
  EXPECT_FALSE(l.add(lib.h));
  EXPECT_EQ(obk_current_error(), OBK_ERR_DSO_MISSING);
  ASSERT_EQ(messages.messages().size(), 1u);
  EXPECT_NE(messages.messages()[0].find("user_need.o: undefined reference to symbol 'need_fn'"),
            std::string::npos);
}

// Archive members come in for undefined symbols, over as many passes as
// new references need; a common is replaced by a member that defines the
// name as data, not by one that defines a function.
TEST(ElfAddSymbols, ArchiveMembersPulledByTheirMap) {
  Link l;
  Input main_obj(fixture_path("arc_main.o"));
  Input archive(fixture_path("libarc.a"), obk_archive);
  ASSERT_NE(archive.h, nullptr);
  ASSERT_TRUE(l.add(main_obj.h));
  ASSERT_TRUE(l.add(archive.h));
  EXPECT_EQ(calls()[0], "archive arc_fn");
  EXPECT_TRUE(called("archive arc_fn2"));
  EXPECT_TRUE(called("archive arc_common"));
  EXPECT_FALSE(called("archive arc_func_common"));
  for (const char* name : {"arc_fn", "arc_fn2", "arc_common", "arc_unused"}) {
    obk_elf_link_hash_entry* h = l.get(name);
    ASSERT_NE(h, nullptr) << name;
    EXPECT_EQ(h->root.type, obk_link_hash_defined) << name;
  }
  EXPECT_EQ(l.get("arc_func_common")->root.type, obk_link_hash_common);
}

TEST(ElfAddSymbols, ArchiveWithoutMapFailsUnlessEmpty) {
  Input member(fixture_path("arc_main.o"));
  fixture::ArBuilder with_member;
  with_member.add("arc_main.o", fixture::read_file(fixture_path("arc_main.o")));
  test_common::ScratchFile no_map(with_member.build());
  test_common::ScratchFile empty(fixture::ArBuilder().build());
  for (const auto* file : {&no_map, &empty}) {
    Link l;
    Input archive(file->path(), obk_archive);
    ASSERT_NE(archive.h, nullptr);
    obk_set_error(OBK_ERR_NONE);
    const bool is_empty = file == &empty;
    EXPECT_EQ(l.add(archive.h), is_empty);
    if (!is_empty) {
      EXPECT_EQ(obk_current_error(), OBK_ERR_NO_INDEX);
    }
  }
}

TEST(ElfAddSymbols, WarningSectionsWarnAtTheReference) {
  ObjectSpec warner;
  warner.sections = {{".text"}, {".gnu.warning.old_fn", 1, 0, 10, 1, "do not use"}};
  warner.symbols = {{"old_fn", 1, 2, ".text", 0, 4}};
  ObjectSpec user;
  user.sections = {{".text"}};
  user.symbols = {{"old_fn"}};
  BuiltInput w(warner), u(user);
  Link l;
  ASSERT_TRUE(l.add(w.h()));
  obk_section* s = obk_section_by_name(w.h(), ".gnu.warning.old_fn");
  ASSERT_NE(s, nullptr);
  // In an executable the text is no part of the output.
  EXPECT_EQ(s->size, 0u);
  EXPECT_NE(s->flags & OBK_SEC_EXCLUDE, 0u);
  ASSERT_TRUE(l.add(u.h()));
  EXPECT_TRUE(called("warning old_fn: do not use"));
}

TEST(ElfAddSymbols, VersionBeyondTheDefinitionsIsRefused) {
  // libver.so with bar's version index (the second .gnu.version entry)
  // raised to 7, beyond the three definitions.
  fixture::byte_vector bytes = fixture::read_file(fixture_path("libver.so"));
  int64_t versym_at = -1;
  {
    Input lib(fixture_path("libver.so"));
    obk_section* s = obk_section_by_name(lib.h, ".gnu.version");
    ASSERT_NE(s, nullptr);
    versym_at = s->filepos;
  }
  bytes[versym_at + 2] = 7;
  test_common::ScratchFile patched(bytes);
  Link l;
  Input lib(patched.path());
  test_common::LibraryMessages messages;
  obk_set_error(OBK_ERR_NONE);
  EXPECT_FALSE(l.add(lib.h));
  EXPECT_EQ(obk_current_error(), OBK_ERR_BAD_VALUE);
  ASSERT_FALSE(messages.messages().empty());
  EXPECT_NE(messages.all().find(": bar: invalid version 7 (max 3)"), std::string::npos)
      << messages.all();
}

// Versions given in regular objects (".symver"): name@@ver also defines
// name and name@ver; a name@ver at the place of name takes name over.
TEST(ElfAddSymbols, RegularVersionedDefinitions) {
  ObjectSpec o;
  o.sections = {{".text", 1, 6}};
  o.symbols = {{"bar@@V2", 1, 2, ".text", 8, 4},
               {"foo", 1, 2, ".text", 0, 4},
               {"foo@V1", 1, 2, ".text", 0, 4},
               {"baz", 1, 2, ".text", 4, 4},
               {"baz@V1", 1, 2, ".text", 12, 4}};
  BuiltInput in(o);
  ASSERT_NE(in.h(), nullptr);
  Link l;
  ASSERT_TRUE(l.add(in.h()));
  obk_elf_link_hash_entry* bar = l.get("bar@@V2");
  ASSERT_NE(bar, nullptr);
  EXPECT_EQ(bar->root.type, obk_link_hash_defined);
  EXPECT_EQ(bar->version_state, ELF_VERSION_VERSIONED);
  for (const char* name : {"bar", "bar@V2"}) {
    obk_elf_link_hash_entry* h = l.get(name);
    ASSERT_NE(h, nullptr) << name;
    EXPECT_EQ(h->root.type, obk_link_hash_indirect) << name;
    EXPECT_EQ(h->root.u.i.link, &bar->root) << name;
  }
  // foo and foo@V1 are one definition: foo now stands for foo@V1 and is
  // local; the input's references to foo go to foo@V1.
  obk_elf_link_hash_entry* foo = l.get("foo");
  obk_elf_link_hash_entry* foo_v1 = l.get("foo@V1");
  ASSERT_NE(foo, nullptr);
  ASSERT_NE(foo_v1, nullptr);
  EXPECT_EQ(foo->root.type, obk_link_hash_indirect);
  EXPECT_EQ(foo->root.u.i.link, &foo_v1->root);
  EXPECT_TRUE(foo->made_local);
  elf_file_data* t = elf_tdata(in.h());
  bool slot_moved = false;
  for (uint32_t i = 0; i < 5; ++i) {
    EXPECT_NE(t->sym_hashes[i], foo);
    slot_moved |= t->sym_hashes[i] == foo_v1;
  }
  EXPECT_TRUE(slot_moved);
  // baz@V1 is elsewhere: both stay definitions.
  EXPECT_EQ(l.get("baz")->root.type, obk_link_hash_defined);
  EXPECT_EQ(l.get("baz@V1")->root.type, obk_link_hash_defined);
}

// With a plug-in at work, the globals a regular input's relocations name
// are marked referenced by a real object.
TEST(ElfAddSymbols, PluginLinksNoteRelocationReferences) {
  ObjectSpec o;
  o.sections = {{".text", 1, 6}, {".debug_info", 1, 0}};
  o.symbols = {{"used"}, {"debug_only"}, {"unused"}};
  o.relocs = {{".text", 0, "used"}, {".debug_info", 0, "debug_only"}};
  BuiltInput in(o);
  ASSERT_NE(in.h(), nullptr);
  Link l;
  l.info.plugin_active = true;
  l.info.strip = OBK_STRIP_DEBUGGER;
  ASSERT_TRUE(l.add(in.h()));
  EXPECT_TRUE(l.get("used")->root.ref_regular);
  EXPECT_FALSE(l.get("debug_only")->root.ref_regular);
  EXPECT_FALSE(l.get("unused")->root.ref_regular);
}

// DT_RUNPATH names of a shared object win over its DT_RPATH names; the
// winners are appended to the link's list.
TEST(ElfAddSymbols, SearchPathsOfSharedObjects) {
  auto lib = [](const char* soname, std::vector<std::string> rpath,
                std::vector<std::string> runpath) {
    ObjectSpec o;
    o.shared = true;
    o.soname = soname;
    o.rpath = std::move(rpath);
    o.runpath = std::move(runpath);
    o.sections = {{".text", 1, 6}};
    return o;
  };
  BuiltInput both(lib("libboth.so", {"/old"}, {"/new1", "/new2"}));
  BuiltInput only_rpath(lib("librpath.so", {"/r1"}, {}));
  Link l;
  ASSERT_TRUE(l.add(both.h()));
  ASSERT_TRUE(l.add(only_rpath.h()));
  std::vector<std::string> names;
  for (obk_elf_needed* n = obk_elf_runpath_names(l.out.h, &l.info); n != nullptr; n = n->next) {
    names.push_back(n->name);
    EXPECT_EQ(n->by, names.size() < 3 ? both.h() : only_rpath.h());
  }
  EXPECT_EQ(names, (std::vector<std::string>{"/new1", "/new2", "/r1"}));
}
