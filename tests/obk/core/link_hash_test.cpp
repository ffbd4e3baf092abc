// The generic link hash table: symbol adding through the action table,
// the undefined list, wrapping, and archives pulled in by their maps.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "debug_test_util.h"
#include "obk/obk_link.h"
#include "test_support.h"

using debugtest::Object;

namespace {

// The callbacks below capture nothing, so they reach the log through this function-local static.
// It is shared by all the tests in the process, and the Link constructor empties it, so building a
// second Link in one test would lose what the first had recorded.
std::vector<std::string>& calls() {
  static std::vector<std::string> c;
  return c;
}

// The attribute makes the compiler check the arguments against the format: the format string is
// parameter 1 and the variable arguments start at 2.
std::string fmt(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string fmt(const char* format, ...) {
  // vsnprintf cuts longer text to 255 characters plus the terminator, so an expected log entry has
  // to stay below that length.
  char text[256];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  return text;
}

// Passing a null pointer to %s is undefined, so a callback given no entry logs "-" instead.
const char* name_of(obk_link_hash_entry* h) { return h != nullptr ? h->root.string : "-"; }

void ignore_message(obk_link_info*, const char*, ...) {}

// Callbacks that record what they are told.
const obk_link_callbacks recording = {
    [](obk_link_info*, obk_handle*, const char* name, obk_handle**) {
      calls().push_back(fmt("archive %s", name));
      return true;
    },
    [](obk_link_info*, obk_link_hash_entry* h, obk_handle*, obk_section*, uint32_t value) {
      calls().push_back(fmt("multiple definition %s %u", name_of(h), value));
    },
    [](obk_link_info*, obk_link_hash_entry* h, obk_handle*, obk_link_hash_type kind,
       uint32_t size) {
      // The kind is logged as the raw enumerator number, so the expected strings depend on the
      // order of obk_link_hash_type. The same holds for the relocation code in the "set" entry.
      calls().push_back(fmt("multiple common %s kind %u size %u", name_of(h), unsigned(kind), size));
    },
    [](obk_link_info*, obk_link_hash_entry* h, obk_reloc_code code, obk_handle*, obk_section*,
       uint32_t value) {
      calls().push_back(fmt("set %s code %d value %u", name_of(h), int(code), value));
    },
    [](obk_link_info*, bool ctor, const char* name, obk_handle*, obk_section*, uint32_t) {
      calls().push_back(fmt("constructor %d %s", ctor, name));
    },
    [](obk_link_info*, const char* text, const char* symbol, obk_handle*, obk_section*,
       uint32_t) {
      calls().push_back(fmt("warning %s: %s", symbol, text));
      return true;
    },
    [](obk_link_info*, const char*, obk_handle*, obk_section*, uint32_t, bool) {},
    [](obk_link_info*, obk_link_hash_entry*, const char*, const char*, uint32_t, obk_handle*,
       obk_section*, uint32_t) {},
    [](obk_link_info*, const char*, obk_handle*, obk_section*, uint32_t) {},
    [](obk_link_info*, const char*, obk_handle*, obk_section*, uint32_t) {},
    [](obk_link_info*, obk_link_hash_entry* h, obk_link_hash_entry*, obk_handle*, obk_section*,
       uint32_t, uint32_t) {
      calls().push_back(fmt("notice %s", name_of(h)));
      return true;
    },
    ignore_message,
    ignore_message,
    ignore_message,
    nullptr,
};

// A link whose output and input are opened from the same small object.
struct Link {
  // Members are initialised in declaration order before the constructor body runs, so both handles
  // are ready when the body reads out.h and in.h.
  Object in{debugtest::fixture_path("debugrel.o")};
  Object out{debugtest::fixture_path("debugrel.o")};
  // The empty braces leave options such as notice_all and wrap_hash off until a test sets them.
  obk_link_info info{};
  obk_section* text = nullptr;

  Link() {
    calls().clear();
    info.callbacks = &recording;
    info.output_bfd = out.h;
    // The table is created for the output handle, and this also marks that handle as the linker
    // output, which the first test checks.
    info.hash = _obk_plain_link_table_create(out.h);
    text = obk_section_by_name(in.h, ".text");
  }
  // Adds one symbol as though it came from the input object. The resulting entry is dropped, so
  // tests fetch it with get(). Setting collect asks for constructor and destructor names to be
  // recognised and reported.
  bool add(const char* name, uint32_t flags, obk_section* section, uint32_t value = 0,
           const char* string = nullptr, bool collect = false) {
    obk_link_hash_entry* h = nullptr;
    return _obk_generic_link_add_one_symbol(&info, in.h, name, flags, section, value, string,
                                            true, collect, &h);
  }
  // Never creates an entry, so a null result proves that the name is not in the table. With follow
  // false the entry itself is returned, even if indirect or a warning; with follow true the links
  // are walked to the symbol behind it.
  obk_link_hash_entry* get(const char* name, bool follow = false) {
    return obk_link_hash_lookup(info.hash, name, false, false, follow);
  }
};

TEST(LinkHashTable, ReferenceThenDefinition) {
  Link l;
  ASSERT_NE(l.info.hash, nullptr);
  EXPECT_TRUE(l.out.h->is_linker_output);
  ASSERT_TRUE(l.add("s", OBK_SYM_GLOBAL, obk_und_section()));
  obk_link_hash_entry* s = l.get("s");
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->type, obk_link_hash_undefined);
  EXPECT_EQ(s->u.undef.abfd, l.in.h);
  // With a single undefined symbol, the head and the tail of the list must be the same entry.
  EXPECT_EQ(l.info.hash->undefs, s);
  EXPECT_EQ(l.info.hash->undefs_tail, s);

  // The definition changes the existing entry in place, which is why the pointer s fetched earlier
  // can still be used below.
  ASSERT_TRUE(l.add("s", OBK_SYM_GLOBAL, l.text, 4));
  EXPECT_EQ(s->type, obk_link_hash_defined);
  EXPECT_EQ(s->u.def.section, l.text);
  EXPECT_EQ(s->u.def.value, 4u);

  // A second strong definition is reported once and changes nothing; a weak
  // one is ignored.
  ASSERT_TRUE(l.add("s", OBK_SYM_GLOBAL, l.text, 8));
  ASSERT_TRUE(l.add("s", OBK_SYM_WEAK, l.text, 12));
  EXPECT_EQ(s->u.def.value, 4u);
  EXPECT_EQ(calls(), std::vector<std::string>{"multiple definition s 8"});
}

TEST(LinkHashTable, WeakThenStrongDefinition) {
  Link l;
  ASSERT_TRUE(l.add("w", OBK_SYM_WEAK, l.text, 1));
  EXPECT_EQ(l.get("w")->type, obk_link_hash_defweak);
  // A strong definition replaces a weak one silently: the value goes from 1 to 2 and the log stays
  // empty.
  ASSERT_TRUE(l.add("w", OBK_SYM_GLOBAL, l.text, 2));
  EXPECT_EQ(l.get("w")->type, obk_link_hash_defined);
  EXPECT_EQ(l.get("w")->u.def.value, 2u);
  // A weak reference to a new name stays off the undefined list.
  ASSERT_TRUE(l.add("u", OBK_SYM_WEAK, obk_und_section()));
  EXPECT_EQ(l.get("u")->type, obk_link_hash_undefweak);
  EXPECT_EQ(l.info.hash->undefs, nullptr);
  EXPECT_TRUE(calls().empty());
}

TEST(LinkHashTable, CommonsGrowThenYieldToADefinition) {
  Link l;
  ASSERT_TRUE(l.add("c", OBK_SYM_GLOBAL, obk_com_section(), 4));
  obk_link_hash_entry* c = l.get("c");
  EXPECT_EQ(c->type, obk_link_hash_common);
  EXPECT_EQ(c->u.c.size, 4u);
  // The alignment power is derived from the size: 4 bytes give 2, since 2^2 is 4. Growing to 16
  // gives 4, but 64, which would give 6, stays at the limit of 4.
  EXPECT_EQ(c->u.c.p->alignment_power, 2u);
  ASSERT_NE(c->u.c.p->section, nullptr);
  EXPECT_STREQ(c->u.c.p->section->name, "COMMON");
  EXPECT_EQ(c->u.c.p->section->owner, l.in.h);
  EXPECT_NE(c->u.c.p->section->flags & OBK_SEC_ALLOC, 0u);
  EXPECT_EQ(l.info.hash->undefs, c);  // a new common goes on the list

  ASSERT_TRUE(l.add("c", OBK_SYM_GLOBAL, obk_com_section(), 16));
  EXPECT_EQ(c->u.c.size, 16u);
  EXPECT_EQ(c->u.c.p->alignment_power, 4u);
  ASSERT_TRUE(l.add("c", OBK_SYM_GLOBAL, obk_com_section(), 64));
  EXPECT_EQ(c->u.c.p->alignment_power, 4u);  // at most 2^4

  // A real definition takes over from the common symbol, even though the common had grown to 64
  // bytes.
  ASSERT_TRUE(l.add("c", OBK_SYM_GLOBAL, l.text, 0x20));
  EXPECT_EQ(c->type, obk_link_hash_defined);
  EXPECT_EQ(c->u.def.value, 0x20u);
  // Each entry shows the kind and size of the newcomer, not of the existing symbol: 16 and 64 for
  // the later commons (kind 5), then size 0 for the definition (kind 3). The first common had
  // nothing to clash with, so it logs nothing.
  EXPECT_EQ(calls(), (std::vector<std::string>{"multiple common c kind 5 size 16",
                                               "multiple common c kind 5 size 64",
                                               "multiple common c kind 3 size 0"}));
}

TEST(LinkHashTable, IndirectSymbolsPassReferencesOnAndLoopsFail) {
  Link l;
  ASSERT_TRUE(l.add("a", OBK_SYM_GLOBAL, obk_und_section()));
  // b is not in the table yet. Making a indirect creates it, and because a was already referenced,
  // b takes over as the undefined symbol.
  ASSERT_TRUE(l.add("a", OBK_SYM_INDIRECT, obk_ind_section(), 0, "b"));
  obk_link_hash_entry* a = l.get("a");
  EXPECT_EQ(a->type, obk_link_hash_indirect);
  EXPECT_EQ(a->u.i.link, l.get("b"));
  EXPECT_EQ(l.get("b")->type, obk_link_hash_undefined);  // the reference went on
  EXPECT_EQ(l.get("a", true), l.get("b"));

  // The collector has to exist before the failing call so that it catches the message printed by
  // that call.
  test_common::LibraryMessages messages;
  // Clearing the error first ensures that the code checked below was set by this call and not left
  // by an earlier one.
  obk_set_error(OBK_ERR_NONE);
  EXPECT_FALSE(l.add("b", OBK_SYM_INDIRECT, obk_ind_section(), 0, "a"));
  EXPECT_EQ(obk_current_error(), OBK_ERR_INVALID_OP);
  EXPECT_EQ(messages.all(), debugtest::fixture_path("debugrel.o") +
                                ": indirect symbol `b' to `a' is a loop\n");
}

TEST(LinkHashTable, WarningsComeAtOnceOrAtTheFirstReference) {
  Link l;
  // Already referenced: the warning is given at once.
  ASSERT_TRUE(l.add("r", OBK_SYM_GLOBAL, obk_und_section()));
  ASSERT_TRUE(l.add("r", OBK_SYM_WARNING, l.text, 0, "do not use r"));
  EXPECT_EQ(calls(), std::vector<std::string>{"warning r: do not use r"});

  // A fresh name: a warning entry that warns once, at the first reference.
  calls().clear();
  ASSERT_TRUE(l.add("v", OBK_SYM_WARNING, l.text, 0, "v is old"));
  EXPECT_EQ(l.get("v")->type, obk_link_hash_warning);
  EXPECT_TRUE(calls().empty());
  // The reference is added twice because the log must still hold only one warning afterwards.
  ASSERT_TRUE(l.add("v", OBK_SYM_GLOBAL, obk_und_section()));
  ASSERT_TRUE(l.add("v", OBK_SYM_GLOBAL, obk_und_section()));
  EXPECT_EQ(calls(), std::vector<std::string>{"warning v: v is old"});
  // Following the link goes past the warning entry to the real symbol, which the references have
  // left undefined.
  EXPECT_EQ(l.get("v", true)->type, obk_link_hash_undefined);
}

TEST(LinkHashTable, SetsConstructorsAndNotices) {
  Link l;
  ASSERT_TRUE(l.add("__CTOR_LIST__", OBK_SYM_CONSTRUCTOR, l.text, 8));
  ASSERT_TRUE(l.add("_GLOBAL_$I$init", OBK_SYM_GLOBAL, l.text, 0, nullptr, true));
  ASSERT_TRUE(l.add("__GLOBAL_.D.fini", OBK_SYM_GLOBAL, l.text, 0, nullptr, true));
  ASSERT_TRUE(l.add("_GLOBAL_$X$other", OBK_SYM_GLOBAL, l.text, 0, nullptr, true));
  // A weak constructor definition is one like any other.
  ASSERT_TRUE(l.add("_GLOBAL_$I$weak", OBK_SYM_WEAK, l.text, 0, nullptr, true));
  // Switched on only now, so the symbols added above give no notices and n gives the only one.
  l.info.notice_all = true;
  ASSERT_TRUE(l.add("n", OBK_SYM_GLOBAL, obk_und_section()));
  EXPECT_EQ(calls(), (std::vector<std::string>{"set __CTOR_LIST__ code 568 value 8",
                                               "constructor 1 _GLOBAL_$I$init",
                                               "constructor 0 __GLOBAL_.D.fini",
                                               "constructor 1 _GLOBAL_$I$weak", "notice n"}));
}

TEST(LinkHashTable, WrappedNamesResolveToTheWrapperAndBack) {
  Link l;
  obk_hash_table wrap;
  ASSERT_TRUE(obk_hash_table_init(&wrap, obk_hash_new_entry, sizeof(obk_hash_entry)));
  // Only the presence of the key matters for wrapping, so plain obk_hash_entry records are enough.
  obk_hash_lookup(&wrap, "f", true, true);
  l.info.wrap_hash = &wrap;
  ASSERT_TRUE(l.add("f", OBK_SYM_GLOBAL, obk_und_section()));
  // Wrapping maps f to __wrap_f and __real_f to f. The two references therefore create __wrap_f
  // and f, while __real_f itself never enters the table.
  ASSERT_TRUE(l.add("__real_f", OBK_SYM_GLOBAL, obk_und_section()));
  ASSERT_NE(l.get("__wrap_f"), nullptr);
  EXPECT_EQ(l.get("__wrap_f")->type, obk_link_hash_undefined);
  ASSERT_NE(l.get("f"), nullptr);
  EXPECT_EQ(l.get("__real_f"), nullptr);
  // The reverse lookup starts from the wrapper's entry and returns the entry of the symbol it
  // wraps.
  EXPECT_EQ(_obk_link_unwrap_lookup(&l.info, l.in.h, l.get("__wrap_f")), l.get("f"));
  // The table is a local that info merely points to, so the test releases it itself, after the
  // last lookup that uses it.
  obk_hash_table_free(&wrap);
}

TEST(LinkHashTable, PruningDropsWeakAndNewEntriesFromTheUndefinedList) {
  Link l;
  for (const char* n : {"a", "b", "c"}) ASSERT_TRUE(l.add(n, OBK_SYM_GLOBAL, obk_und_section()));
  // All three entries are on the list as undefined. Changing the types directly leaves b and c as
  // stale members, and since c is the last one, pruning also has to move the tail back to a.
  l.get("b")->type = obk_link_hash_undefweak;
  l.get("c")->type = obk_link_hash_new;
  _obk_link_undefs_prune(l.info.hash);
  EXPECT_EQ(l.info.hash->undefs, l.get("a"));
  EXPECT_EQ(l.info.hash->undefs_tail, l.get("a"));
  EXPECT_EQ(l.get("a")->next, nullptr);
  EXPECT_EQ(l.get("c")->next, nullptr);
}

TEST(LinkHashTable, AddingAnObjectEntersItsGlobalsAndRecordsOutputSymbols) {
  Link l;
  ASSERT_TRUE(_obk_plain_link_add_symbols(l.in.h, &l.info));
  obk_link_hash_entry* f = l.get("f");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->type, obk_link_hash_defined);
  EXPECT_EQ(f->u.def.section, l.text);
  EXPECT_EQ(l.get("missing")->type, obk_link_hash_undefined);
  EXPECT_EQ(l.get(".text"), nullptr);  // section symbols are local
  // The cast relies on the table having been made by _obk_plain_link_table_create, whose entries
  // are of this larger type with the generic entry at the start.
  auto* plain = reinterpret_cast<obk_plain_link_hash_entry*>(f);
  ASSERT_NE(plain->sym, nullptr);
  EXPECT_STREQ(plain->sym->name, "f");
  // The two sides point at each other: the entry keeps the symbol, and the symbol's udata leads
  // back to the entry.
  EXPECT_EQ(plain->sym->udata.p, f);

  // obk_detect_format is not called on this handle, so its format is still unknown when the
  // symbols are added, and the call is refused.
  obk_handle* archive_less = obk_open_read(debugtest::fixture_path("debugrel.o").c_str(), nullptr);
  obk_set_error(OBK_ERR_NONE);
  EXPECT_FALSE(_obk_plain_link_add_symbols(archive_less, &l.info));  // not recognised
  EXPECT_EQ(obk_current_error(), OBK_ERR_WRONG_FORMAT);
  obk_close(archive_less);
}

// The i386 vector with generic symbol adding, so that archive members can
// be added without the ELF linker.
struct GenericAddingVector {
  // A copy, so that changing its name and its symbol-adding function leaves the shared i386 vector
  // as it was.
  obk_target vec = elf32_i386_vec;
  // Must stay declared after vec: its initialiser calls make(), which modifies vec and returns its
  // address.
  obk_test::InstalledList list;
  GenericAddingVector() : list(make()) {}
  std::vector<const obk_target*> make() {
    vec.name = "elf32-i386-generic-adding";
    vec.link_add_symbols = _obk_plain_link_add_symbols;
    return {&vec};
  }
};

TEST(LinkHashTable, ArchiveMembersArePulledInUntilNothingNewIsUndefined) {
  // Declared before the Link, so the vector is set up before any object is opened and is destroyed
  // after them.
  GenericAddingVector vector;
  Link l;
  // The outstanding reference is what gives the archive search a reason to pull in a member.
  ASSERT_TRUE(l.add("s", OBK_SYM_GLOBAL, obk_und_section()));
  test_common::Opened archive(debugtest::fixture_path("pull.a"));
  ASSERT_TRUE(obk_detect_format(archive, obk_archive));
  ASSERT_TRUE(_obk_plain_link_add_symbols(archive, &l.info));
  // s's member first; it needs t, whose member comes earlier in the map.
  EXPECT_EQ(calls(), (std::vector<std::string>{"archive s", "archive t"}));
  EXPECT_EQ(l.get("s")->type, obk_link_hash_defined);
  EXPECT_EQ(l.get("t")->type, obk_link_hash_defined);

  test_common::Opened nomap(debugtest::fixture_path("nomap.a"));
  ASSERT_TRUE(obk_detect_format(nomap, obk_archive));
  obk_set_error(OBK_ERR_NONE);
  // This archive has no symbol map to search, so adding it fails with a specific error even though
  // it is recognised as an archive.
  EXPECT_FALSE(_obk_plain_link_add_symbols(nomap, &l.info));
  EXPECT_EQ(obk_current_error(), OBK_ERR_NO_INDEX);
}

}  // namespace

// An indirect symbol to itself, or to a chain that comes back to it, would
// leave every lookup that follows links walking for ever: it is a loop.
TEST(LinkHashTable, IndirectLoopsOfAnyLength) {
  Link l;
  // The shortest loop, a name that points to itself, is refused on the first add.
  ASSERT_FALSE(l.add("self", OBK_SYM_INDIRECT, obk_ind_section(), 0, "self"));
  ASSERT_TRUE(l.add("a", OBK_SYM_INDIRECT, obk_ind_section(), 0, "b"));
  ASSERT_TRUE(l.add("b", OBK_SYM_INDIRECT, obk_ind_section(), 0, "c"));
  obk_set_error(OBK_ERR_NONE);
  // With a to b and b to c in place, linking c to a would close a loop of three.
  EXPECT_FALSE(l.add("c", OBK_SYM_INDIRECT, obk_ind_section(), 0, "a"));
  EXPECT_EQ(obk_current_error(), OBK_ERR_INVALID_OP);
  // The refused link was not stored, so following from a still goes through b and stops at c.
  EXPECT_NE(l.get("a", true), nullptr);  // the chain still ends
}
