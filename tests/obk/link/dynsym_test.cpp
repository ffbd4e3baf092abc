// Dynamic symbols and symbol versions: .dynsym slots and their numbering
// (sections, then local symbols, then globals), local symbols of inputs,
// the flags settled before sizing, exports, versions from suffixes and
// from the script, the back end's adjustment, copy-relocated symbols and
// the local-binding tests.
#include <fnmatch.h>
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "dynamic_test_util.h"

using dyntest::DynLink;
using dyntest::Script;
using dyntest::Swap;
using test_common::LibraryMessages;

namespace {

// Plain concatenation below the directory that the VT_FIXTURES macro names, so the build has to
// define that macro as a string.
std::string fixture(const char* name) { return std::string(VT_FIXTURES) + "/dynlink/" + name; }

// The index of a symbol of an input's .symtab, by name.
uint32_t symbol_index(obk_handle* h, const char* wanted) {
  elf_section_header* hdr = &elf_tdata(h)->symtab_hdr;
  // A header with an entry size of zero counts as an empty table. The loop then does not run and
  // the answer is 0, where the division would otherwise be by zero.
  const uint32_t count = hdr->sh_entsize != 0 ? hdr->sh_size / hdr->sh_entsize : 0;
  // ELF reserves symbol 0 for the null symbol, so the search starts at 1. That leaves 0 free to
  // mean "not found", which callers have to check before they use the index.
  for (uint32_t i = 1; i < count; ++i) {
    elf_raw_symbol sym;
    elf32_external_sym ext;
    elf_external_sym_shndx shndx;
    // Reads a single symbol, number i, into the three buffers on the stack. A failed read ends the
    // search, so a damaged table and an absent name both come back as 0.
    if (obk_elf_get_elf_syms(h, hdr, 1, i, &sym, &ext, &shndx) == nullptr) break;
    const char* name = obk_elf_string_from_section(h, hdr->sh_link, sym.st_name);
    if (name != nullptr && std::strcmp(name, wanted) == 0) return i;
  }
  return 0;
}

// The fixture object with locals, its sections placed in the output.
struct LocalsInput : test_common::Opened {
  explicit LocalsInput(DynLink& l) : Opened(fixture("locals.o")) {
    // Leaves before the loop when the file is not recognised as an object, so no section list is
    // walked in that case. The test that uses the counter symbol asserts the handle first.
    if (!recognise(obk_object)) return;
    // Gives each input section an output section of the same name, flags and size. The link judges
    // a local symbol by where its section went, so a test can later redirect one of these to the
    // absolute section to make it count as dropped.
    for (obk_section* s = h->sections; s != nullptr; s = s->next)
      s->output_section = l.out.section(s->name, s->flags, s->size);
  }
};

// Looks a name up by adding it again: the pool answers with the index of the equal string it
// already holds, so a match proves that the entry refers to this very text. The add takes a
// reference, which the delref gives back so that the check leaves the string's count as it was.
bool in_dynstr(obk_elf_link_hash_table* t, const char* name, uint32_t index) {
  const uint32_t got = _obk_elf_strpool_add(t->dynstr, name, false);
  _obk_elf_strpool_delref(t->dynstr, got);
  return got == index;
}

// Each row builds one entry by hand and asks for a slot. The rows show that visibility matters
// only for definitions, and that a request can succeed without giving a slot: the call returns
// true for "hid" although dyn_index stays -1.
TEST(DynamicSymbols, SlotsGoToVisibleSymbolsUnderTheirUnversionedNames) {
  struct Case {
    const char* name;
    obk_link_hash_type kind;
    unsigned visibility;
    bool relocatable_executable;
    bool slot;
    bool made_local;
  };
  // The last row sets relocatable_executable: the hidden definition is then still marked local,
  // but it gets a slot too, so made_local and having a slot do not exclude each other.
  const Case cases[] = {
      {"foo", obk_link_hash_defined, STV_DEFAULT, false, true, false},
      {"foo@@V1", obk_link_hash_defined, STV_DEFAULT, false, true, false},
      {"foo@V1", obk_link_hash_undefined, STV_DEFAULT, false, true, false},
      {"prot", obk_link_hash_defined, STV_PROTECTED, false, true, false},
      // Hidden definitions stay out; hidden references still need a slot.
      {"hid", obk_link_hash_defined, STV_HIDDEN, false, false, true},
      {"int", obk_link_hash_defweak, STV_INTERNAL, false, false, true},
      {"hidu", obk_link_hash_undefined, STV_HIDDEN, false, true, false},
      {"hidw", obk_link_hash_undefweak, STV_INTERNAL, false, true, false},
      {"hidre", obk_link_hash_defined, STV_HIDDEN, true, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new link for each row, so the slot count starts at 1 and the first symbol recorded gets
    // index 1.
    DynLink l;
    l.table()->relocatable_executable = c.relocatable_executable;
    obk_elf_link_hash_entry* h = l.entry(c.name);
    h->root.type = c.kind;
    h->root.u.def.section = obk_abs_section();
    h->other = static_cast<uint8_t>(c.visibility);
    ASSERT_TRUE(obk_elf_record_dynamic_symbol(&l.info, h));
    EXPECT_EQ(h->dyn_index != -1, c.slot);
    EXPECT_EQ(h->made_local != 0, c.made_local);
    // The count includes the reserved null symbol at index 0. It is therefore 1 when nothing was
    // recorded and 2 after one symbol.
    EXPECT_EQ(l.table()->dynsym_count, c.slot ? 2u : 1u);
    if (c.slot) {
      EXPECT_EQ(h->dyn_index, 1);
      // Cuts the name at the first "@": for "foo@@V1" strcspn gives 3 and the bare name is "foo";
      // a name without "@" is kept whole. The version must not end up in .dynstr as part of the
      // symbol's name.
      std::string bare(c.name, std::strcspn(c.name, "@"));
      EXPECT_TRUE(in_dynstr(l.table(), bare.c_str(), h->dynstr_offset));
      // A second request changes nothing.
      ASSERT_TRUE(obk_elf_record_dynamic_symbol(&l.info, h));
      EXPECT_EQ(l.table()->dynsym_count, 2u);
    }
  }
}

// Follows two local symbols from the request through the numbering, then tries a bad index and a
// dropped section. The result codes seen are 1 for a symbol that has its entry, 0 for a failure
// and 2 for a symbol passed over because its section is not in the output.
TEST(DynamicSymbols, LocalSymbolsOfInputsGetSlotsOnceAndNotFromDroppedSections) {
  DynLink l(OBK_LINK_EXECUTABLE);  // no section symbols
  LocalsInput in(l);
  ASSERT_NE(in.h, nullptr);
  const uint32_t counter = symbol_index(in.h, "counter");
  const uint32_t bump = symbol_index(in.h, "bump");
  ASSERT_NE(counter, 0u);
  ASSERT_NE(bump, 0u);
  EXPECT_EQ(obk_elf_add_local_dynsym(&l.info, in.h, counter), 1);
  EXPECT_EQ(obk_elf_add_local_dynsym(&l.info, in.h, bump), 1);
  // Asking for counter again also answers 1 but adds nothing, so the count below is 3: the null
  // symbol, counter and bump.
  EXPECT_EQ(obk_elf_add_local_dynsym(&l.info, in.h, counter), 1);
  EXPECT_EQ(l.table()->dynsym_count, 3u);
  EXPECT_EQ(obk_elf_local_dynsym_index(&l.info, in.h, counter), -1);  // not numbered yet

  // New entries go to the front of the list, so the head is bump, the second symbol requested. The
  // numbering below depends on this order.
  obk_elf_local_dynsym* newest = l.table()->local_dynsyms;
  ASSERT_NE(newest, nullptr);
  EXPECT_EQ(newest->input_index, bump);
  EXPECT_EQ(elf_st_bind(newest->sym.st_info), STB_LOCAL);
  EXPECT_EQ(elf_st_type(newest->sym.st_info), STT_FUNC);
  EXPECT_TRUE(in_dynstr(l.table(), "bump", newest->sym.st_name));

  // Numbering takes the list newest first, after the section symbols.
  EXPECT_EQ(_obk_elf_link_number_dynsyms(l.out.h, &l.info, nullptr), 3u);
  // The executable has no section symbols, so locals start at 1. The list is walked from its head,
  // which gives bump 1 and counter 2, the reverse of the order of the requests.
  EXPECT_EQ(obk_elf_local_dynsym_index(&l.info, in.h, bump), 1);
  EXPECT_EQ(obk_elf_local_dynsym_index(&l.info, in.h, counter), 2);
  // Symbol 99 was never requested. The lookup answers -1 for it, the same value as for an entry
  // that is recorded but not yet numbered.
  EXPECT_EQ(obk_elf_local_dynsym_index(&l.info, in.h, 99), -1);
  // An index past the input's symbol table names nothing.
  EXPECT_EQ(obk_elf_add_local_dynsym(&l.info, in.h, 7), 0);
  // The failed request must leave both counts alone. They differ by one because dynsym_count
  // includes the null symbol and local_dynsym_count does not.
  EXPECT_EQ(l.table()->dynsym_count, 3u);
  EXPECT_EQ(l.table()->local_dynsym_count, 2u);

  // A symbol of a section the link dropped gets none.
  DynLink d;
  LocalsInput dropped(d);
  // An output section that is the absolute section is how the link marks an input section as
  // dropped. The redirection has to come before the request, which looks at it.
  obk_section_by_name(dropped.h, ".data")->output_section = obk_abs_section();
  EXPECT_EQ(obk_elf_add_local_dynsym(&d.info, dropped.h, symbol_index(dropped.h, "counter")), 2);
  EXPECT_EQ(d.table()->dynsym_count, 1u);
  EXPECT_EQ(d.table()->local_dynsyms, nullptr);
}

// ELF wants all local symbols of a table ahead of the global ones, and section symbols are local.
// The test mixes the kinds on purpose, recording a symbol that becomes local between two globals,
// and checks that the numbering sorts them out.
TEST(DynamicSymbols, NumberingPutsSectionsThenLocalsThenGlobals) {
  struct Case {
    int kind;
    bool has_dynamic_relocs;
    bool omit_hook;  // the i386 back end's: no section symbol at all
    int text, data;  // the section numbers
  };
  // In the last two columns a positive number is a slot, 0 means the numbering looked at the
  // section and gave it none, and -1 means it did not touch the section, so the value set
  // beforehand is still there.
  const Case cases[] = {
      // Section symbols serve section-relative dynamic relocations only.
      {OBK_LINK_SHARED, true, false, 1, 2},
      {OBK_LINK_PIE, true, false, 1, 2},
      {OBK_LINK_SHARED, false, false, 0, 0},
      {OBK_LINK_SHARED, true, true, 0, 0},
      {OBK_LINK_SHARED, false, true, 0, 0},
      {OBK_LINK_EXECUTABLE, true, false, -1, -1},  // not numbered at all
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.kind << " " << c.has_dynamic_relocs << " " << c.omit_hook);
    // With omit_hook the slot is swapped for the value it already holds, so one declaration serves
    // both kinds of row. Otherwise the hook is null for this pass of the loop, and the destructor
    // puts it back before the next row reads it.
    dyntest::Swap<bool (*)(obk_handle*, obk_link_info*, obk_section*)> hook{
        &elf32_i386_backend_data.elf_backend_omit_section_dynsym,
        c.omit_hook ? elf32_i386_backend_data.elf_backend_omit_section_dynsym : nullptr};
    DynLink l(c.kind);
    obk_section* text = l.out.section(".text", elfout_test::kCode, 16);
    obk_section* data = l.out.section(".data", elfout_test::kData, 16);
    // This section and the excluded one below must get no section symbol. That is why at most two
    // are expected although the output has more sections.
    l.out.section(".comment", elfout_test::kPlain, 16);
    l.out.section(".gone", elfout_test::kData | OBK_SEC_EXCLUDE, 16);
    // Set to -1 so that a section the numbering leaves alone can be told from one it sets to 0.
    elf_section_data(text)->dynindx = -1;
    elf_section_data(data)->dynindx = -1;
    l.table()->has_dynamic_relocs = c.has_dynamic_relocs;
    l.table()->relocatable_executable = false;

    obk_elf_link_hash_entry* g1 = l.regular("g1", obk_abs_section());
    obk_elf_link_hash_entry* g2 = l.undefined("g2");
    obk_elf_link_hash_entry* loc = l.regular("loc", obk_abs_section());
    ASSERT_TRUE(obk_elf_record_dynamic_symbol(&l.info, g1));
    ASSERT_TRUE(obk_elf_record_dynamic_symbol(&l.info, loc));
    ASSERT_TRUE(obk_elf_record_dynamic_symbol(&l.info, g2));
    loc->made_local = 1;  // hidden after it got its slot (a versioned local)

    // A value no row expects, so the check fails if the numbering does not write the count, also
    // in the rows where that count is 0.
    uint32_t sections = 99;
    const uint32_t count = _obk_elf_link_number_dynsyms(l.out.h, &l.info, &sections);
    const uint32_t nsec = c.text > 0 ? 2 : 0;
    EXPECT_EQ(sections, nsec);
    EXPECT_EQ(elf_section_data(text)->dynindx, c.text);
    EXPECT_EQ(elf_section_data(data)->dynindx, c.data);
    // With two section symbols loc gets 3, the globals take 4 and 5, and the total is 6 with the
    // null symbol. Without section symbols the figures are 1, then 2 and 3, then 4.
    EXPECT_EQ(loc->dyn_index, static_cast<int32_t>(nsec + 1));
    EXPECT_EQ(l.table()->local_dynsym_count, nsec + 1);
    // Compared as a set: the two globals have to fill the places after the locals, but which of
    // them comes first is left open.
    std::set<int32_t> globals{g1->dyn_index, g2->dyn_index};
    EXPECT_EQ(globals, (std::set<int32_t>{static_cast<int32_t>(nsec + 2),
                                          static_cast<int32_t>(nsec + 3)}));
    EXPECT_EQ(count, nsec + 4);
    EXPECT_EQ(l.table()->dynsym_count, count);
  }
}

// Each row sets up an entry as symbol reading could leave it, runs the settling step once and
// checks the flags. The lambdas capture nothing, so they convert to the plain function pointers of
// the table and get all their state through the link and the entry.
TEST(DynamicSymbols, FlagsSettleBeforeSizing) {
  struct Case {
    const char* what;
    void (*setup)(DynLink&, obk_elf_link_hash_entry*);
    void (*check)(DynLink&, obk_elf_link_hash_entry*);
  };
  const Case cases[] = {
      {"a reference seen only in a script or another format is a regular one",
       [](DynLink&, obk_elf_link_hash_entry* h) {
         h->from_foreign = 1;
         h->root.type = obk_link_hash_undefined;
         h->ref_by_shared = 1;
       },
       [](DynLink&, obk_elf_link_hash_entry* h) {
         EXPECT_TRUE(h->ref_by_regular && h->strong_ref_by_regular);
         EXPECT_FALSE(h->def_by_regular);
         EXPECT_NE(h->dyn_index, -1);  // a shared object refers to it
       }},
      {"a definition from another format (absolute here) is a regular one",
       [](DynLink&, obk_elf_link_hash_entry* h) {
         h->from_foreign = 1;
         h->root.type = obk_link_hash_defined;
         h->root.u.def.section = obk_abs_section();
       },
       [](DynLink&, obk_elf_link_hash_entry* h) {
         EXPECT_TRUE(h->def_by_regular);
         EXPECT_EQ(h->dyn_index, -1);
       }},
      {"a common the link allocated counts as defined regularly",
       [](DynLink& l, obk_elf_link_hash_entry* h) {
         // def_by_regular stays clear here. The settling step has to infer the definition from the
         // entry being defined in a section of a regular input while no shared object defines it.
         h->root.type = obk_link_hash_defined;
         h->root.u.def.section = l.code(".bss", OBK_SEC_ALLOC);
         h->ref_by_regular = 1;
       },
       [](DynLink&, obk_elf_link_hash_entry* h) { EXPECT_TRUE(h->def_by_regular); }},
      {"a reference to a symbol of a discarded section is made local",
       [](DynLink&, obk_elf_link_hash_entry* h) {
         h->root.type = obk_link_hash_undefined;
         // The marker for a symbol whose section was discarded. It is what sets this row apart
         // from an ordinary undefined symbol, which would stay global.
         h->out_index = -3;
       },
       [](DynLink&, obk_elf_link_hash_entry* h) { EXPECT_TRUE(h->made_local); }},
      {"an undefined weak symbol that is not default is made local",
       [](DynLink&, obk_elf_link_hash_entry* h) {
         h->root.type = obk_link_hash_undefweak;
         h->other = STV_PROTECTED;
       },
       [](DynLink&, obk_elf_link_hash_entry* h) { EXPECT_TRUE(h->made_local); }},
      {"in an executable a hidden version nobody outside asks for is made local",
       [](DynLink& l, obk_elf_link_hash_entry* h) {
         // The link was built as a shared one; the setup runs after the constructor, so changing
         // the kind here is in time for the settling step.
         l.info.output_kind = OBK_LINK_EXECUTABLE;
         h->root.type = obk_link_hash_defined;
         h->root.u.def.section = obk_abs_section();
         h->def_by_regular = 1;
         h->version_state = ELF_VERSION_HIDDEN;
       },
       [](DynLink&, obk_elf_link_hash_entry* h) { EXPECT_TRUE(h->made_local); }},
      {"...unless a shared object refers to it",
       [](DynLink& l, obk_elf_link_hash_entry* h) {
         l.info.output_kind = OBK_LINK_EXECUTABLE;
         h->root.type = obk_link_hash_defined;
         h->root.u.def.section = obk_abs_section();
         h->def_by_regular = 1;
         h->ref_by_shared = 1;
         h->version_state = ELF_VERSION_HIDDEN;
       },
       [](DynLink&, obk_elf_link_hash_entry* h) { EXPECT_FALSE(h->made_local); }},
      {"a symbolic library calls its own function without the PLT, and exports it",
       [](DynLink& l, obk_elf_link_hash_entry* h) {
         l.info.symbolic = true;
         h->root.type = obk_link_hash_defined;
         h->root.u.def.section = obk_abs_section();
         h->def_by_regular = 1;
         h->wants_plt = 1;
         // A live count of PLT uses, which has to give way to the offset ~0u, the mark for "no PLT
         // entry". Clearing wants_plt alone would leave a count that later code could take for an
         // offset.
         h->plt_use.refcount = 2;
       },
       [](DynLink&, obk_elf_link_hash_entry* h) {
         EXPECT_FALSE(h->wants_plt);
         EXPECT_EQ(h->plt_use.offset, ~0u);
         EXPECT_FALSE(h->made_local);
       }},
      {"a hidden function of a library is called directly and kept local",
       [](DynLink&, obk_elf_link_hash_entry* h) {
         h->root.type = obk_link_hash_defined;
         h->root.u.def.section = obk_abs_section();
         h->def_by_regular = 1;
         h->wants_plt = 1;
         h->other = STV_HIDDEN;
       },
       [](DynLink&, obk_elf_link_hash_entry* h) {
         EXPECT_FALSE(h->wants_plt);
         EXPECT_TRUE(h->made_local);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    DynLink l;
    obk_elf_link_hash_entry* h = l.entry("sym");
    // entry() leaves this flag as the table sets it. It is cleared before the setup so that only
    // the rows that set it again go through the handling of symbols from other formats.
    h->from_foreign = 0;
    c.setup(l, h);
    elf_info_failed eif{&l.info, false};
    EXPECT_TRUE(_obk_elf_settle_symbol_flags(&h->root, &eif));
    EXPECT_FALSE(eif.failed);
    c.check(l, h);
  }
}

// Both names stand for the same address, value 8 of .data, as a library's weak and strong names
// for one variable do. The only difference between the two rounds is whether a regular input also
// defines the strong name.
TEST(DynamicSymbols, WeakAliasesFollowTheirStrongDefinition) {
  for (bool regular : {false, true}) {
    SCOPED_TRACE(regular);
    DynLink l;
    obk_section* data = l.code(".data", elfout_test::kData);
    obk_elf_link_hash_entry* strong = l.shared("environ", data, 8, STT_OBJECT);
    obk_elf_link_hash_entry* weak = l.shared("_environ", data, 8, STT_OBJECT);
    weak->root.type = obk_link_hash_defweak;
    weak->is_weak_alias = 1;
    // The two entries form a ring, each pointing at the other, and only is_weak_alias tells which
    // one is the alias. Both links are needed, since the code may go round the ring from either
    // side.
    weak->alias_or_hash.alias = strong;
    strong->alias_or_hash.alias = weak;
    // The need that has to travel: the weak name is used other than through the GOT. In the first
    // round the strong entry must take this flag over, in the second it must not.
    weak->non_got_ref = 1;
    if (regular) strong->def_by_regular = 1;
    elf_info_failed eif{&l.info, false};
    ASSERT_TRUE(_obk_elf_settle_symbol_flags(&weak->root, &eif));
    // A regular definition ends the alias; otherwise the strong definition
    // takes over what the weak one needs.
    EXPECT_EQ(weak->is_weak_alias != 0, !regular);
    EXPECT_EQ(strong->non_got_ref != 0, !regular);
  }
}

// One row of the suffix and script test below. A null expect_node means the entry must end up
// without a version node, and expect_hidden is compared with made_local.
struct VersionCase {
  const char* what;
  int kind;
  const char* name;
  bool exported;  // has a dynamic index
  const char* expect_node;
  bool expect_hidden;
};

// Version scripts: a pattern list matched with fnmatch, from the pattern
// after the previous match.
elf_version_pattern* match_patterns(elf_version_pattern_list* list,
                                    elf_version_pattern* previous, const char* name) {
  // Uses fnmatch because the tables below have patterns such as "fo?" and "f[aeiou]o", which the
  // simple match of the Script helper does not understand. A null previous starts at the head of
  // the list.
  for (elf_version_pattern* p = previous != nullptr ? previous->next : list->list; p != nullptr;
       p = p->next)
    if (fnmatch(p->pattern, name, 0) == 0) return p;
  return nullptr;
}

// The walk over the nodes and the link's indexed search give the same node,
// the same hiding and the same marks: the index only skips nodes that
// cannot match.
TEST(SymbolVersions, ScriptNodesNameAndHideSymbols) {
  struct Pattern {
    int node;  // 0 = A, 1 = B, 2 = C
    bool global;
    const char* text;
    bool symver;
  };
  struct Case {
    std::vector<Pattern> patterns;
    const char* name;
    int node;  // -1 none
    bool hide;
  } cases[] = {
      // A literal local name overrides a global "*" of an earlier node.
      {{{0, true, "*", false}, {1, false, "foo", false}}, "foo", 1, true},
      {{{0, true, "*", false}, {1, false, "foo", false}}, "bar", 0, false},
      {{{0, true, "foo", false}}, "foo", 0, false},
      {{{0, true, "foo", true}}, "foo", 0, true},  // an existing versioned symbol
      // A wildcard gives way to a literal of a later node.
      {{{0, true, "f*", false}, {1, true, "foo", false}}, "foo", 1, false},
      // ... and one of an earlier node is taken before a later node's
      // wildcards, global or local.
      {{{0, true, "foo", false}, {1, true, "f*", false}, {1, false, "*", false}}, "foo", 0, false},
      {{{0, false, "*", false}}, "foo", 0, true},
      // A name the script does not mention is not hidden by it.
      {{{0, true, "bar", false}}, "foo", -1, false},
      // The same literal in two nodes: the first node's, global or local.
      {{{0, true, "foo", false}, {1, true, "foo", false}}, "foo", 0, false},
      {{{0, true, "foo", false}, {1, false, "foo", false}}, "foo", 0, false},
      {{{0, false, "foo", false}, {1, true, "foo", false}}, "foo", 0, true},
      // Global and local in one node: the global list is asked first.
      {{{0, false, "foo", false}, {0, true, "foo", false}}, "foo", 0, false},
      // Twice in one list, after a wildcard of the same list.
      {{{0, true, "f*", false}, {0, true, "foo", true}, {0, true, "foo", false}}, "foo", 0, true},
      // A wildcard of an earlier node, the literal local in a later one.
      {{{0, true, "f*", false}, {1, false, "foo", false}}, "foo", 1, true},
      // Nodes without wildcards that do not name the symbol are passed.
      {{{0, true, "f*", false}, {1, true, "bar", false}, {2, true, "foo", false}}, "foo", 2, false},
      {{{0, true, "f*", false}, {1, true, "bar", false}, {2, true, "foo", false}}, "fox", 0, false},
      {{{0, true, "*", false}, {1, true, "foo", true}, {2, false, "*", false}}, "foo", 1, true},
      {{{0, true, "*", false}, {1, true, "f*", false}, {2, false, "foo", false}}, "foo", 2, true},
      // Among wildcards the last node to match takes it; a local one that
      // is not "*" beats a later global "*".
      {{{0, true, "f*", false}, {1, true, "fo?", false}}, "foo", 1, false},
      {{{0, false, "f[aeiou]o", false}, {1, true, "*", false}}, "foo", 0, true},
      {{{0, false, "f[aeiou]o", false}, {1, true, "*", false}, {2, true, "foo", false}}, "foo", 2,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.patterns.size()));
    // Sized once and not grown afterwards: the nodes' lists point straight at these elements, and
    // a reallocation would leave those pointers dangling.
    std::vector<elf_version_pattern> patterns(c.patterns.size());
    // All three nodes are chained in every row, also those without patterns, so the search has to
    // step over empty nodes as well.
    obk_elf_version_node nodes[3] = {};
    for (int n = 0; n < 3; ++n) nodes[n].match = match_patterns;
    nodes[0].next = &nodes[1];
    nodes[1].next = &nodes[2];
    // Chained in order, each to the end of its list.
    for (size_t i = 0; i < c.patterns.size(); ++i) {
      const Pattern& p = c.patterns[i];
      patterns[i].pattern = p.text;
      // Has to agree with the text, because the search treats exact names and wildcards
      // differently: "foo" is a literal, while "f*", "fo?" and "f[aeiou]o" are not.
      patterns[i].literal = std::strpbrk(p.text, "*?[") == nullptr;
      patterns[i].defined = p.symver;
      elf_version_pattern_list& list = p.global ? nodes[p.node].globals : nodes[p.node].locals;
      elf_version_pattern** tail = &list.list;
      while (*tail != nullptr) tail = &(*tail)->next;
      *tail = &patterns[i];
    }
    bool hide = false;
    obk_elf_version_node* node = _obk_symbol_version_node(nodes, c.name, &hide);
    EXPECT_EQ(node, c.node < 0 ? nullptr : &nodes[c.node]);
    EXPECT_EQ(hide, c.hide);
    EXPECT_EQ(_obk_symbol_hidden_by_version_script(nodes, c.name), c.hide);
    // Keeps the marks the walk left on the patterns and clears them, so that the marks compared at
    // the end come from the indexed search alone.
    std::vector<bool> walked;
    for (elf_version_pattern& p : patterns) {
      walked.push_back(p.from_script);
      p.from_script = 0;
    }

    DynLink l;
    l.info.version_info = nodes;
    // Starts from the opposite of the expected answer, so the search has to write the result in
    // both directions to pass.
    hide = !c.hide;
    EXPECT_EQ(_obk_elf_link_version_node(&l.info, c.name, &hide), node);
    EXPECT_EQ(hide, c.hide);
    EXPECT_EQ(_obk_elf_link_hidden_by_version_script(&l.info, c.name), c.hide);
    for (size_t i = 0; i < patterns.size(); ++i)
      EXPECT_EQ(patterns[i].from_script != 0, walked[i]) << "the mark of pattern " << i;
  }
}

// Every row uses the same script: V1 has "foo" global and "hidden" local, V2 has "bar" global and
// "*" local. So "bar@V1" goes to V1 by its suffix although V2 names bar, while "other" has no
// suffix, reaches V2 through the "*" and is hidden.
TEST(SymbolVersions, DefinitionsTakeTheirVersionFromSuffixOrScript) {
  const VersionCase cases[] = {
      {"a suffix names a script node", OBK_LINK_SHARED, "foo@@V1", true, "V1", false},
      {"a hidden suffix names one as well", OBK_LINK_SHARED, "foo@V1", true, "V1", false},
      {"the node's local patterns hide a versioned name", OBK_LINK_SHARED, "hidden@@V1", true,
       "V1", true},
      {"the script gives an unversioned name its node", OBK_LINK_SHARED, "bar", true, "V2",
       false},
      {"versioned twice: the suffix wins over the script's node", OBK_LINK_SHARED, "bar@V1",
       true, "V1", false},
      {"a local wildcard hides the rest", OBK_LINK_SHARED, "other", true, "V2", true},
      {"an executable makes the node a suffix names", OBK_LINK_EXECUTABLE, "foo@@NEW", true,
       "NEW", false},
      {"...only for an exported symbol", OBK_LINK_EXECUTABLE, "foo@@NEW", false, nullptr,
       false},
      {"an empty version is no version", OBK_LINK_SHARED, "foo@@", true, nullptr, false},
  };
  for (const VersionCase& c : cases) {
    SCOPED_TRACE(c.what);
    DynLink l(c.kind);
    Script script;
    script.node("V1", {"foo"}, {"hidden"});
    script.node("V2", {"bar"}, {"*"});
    l.info.version_info = script.head();
    obk_elf_link_hash_entry* h = l.regular(c.name, obk_abs_section());
    // Rows that are not exported skip this and keep dyn_index at -1. An executable must not create
    // a node for those, which the second "foo@@NEW" row checks.
    if (c.exported) ASSERT_TRUE(obk_elf_record_dynamic_symbol(&l.info, h));
    elf_info_failed eif{&l.info, false};
    EXPECT_TRUE(_obk_elf_assign_symbol_version(&h->root, &eif));
    EXPECT_FALSE(eif.failed);
    if (c.expect_node == nullptr)
      EXPECT_EQ(h->version_ref.node, nullptr);
    else
      ASSERT_NE(h->version_ref.node, nullptr) << c.expect_node;
    if (c.expect_node != nullptr) EXPECT_STREQ(h->version_ref.node->name, c.expect_node);
    EXPECT_EQ(h->made_local != 0, c.expect_hidden);
    // The script has two nodes, so the one made for the executable is linked after V2 and numbered
    // 3. It hangs on the chain only; the helper's own list of nodes does not hold it.
    if (c.expect_node != nullptr && std::strcmp(c.expect_node, "NEW") == 0) {
      // Appended to the script with the next number.
      EXPECT_EQ(script.nodes.back()->next, h->version_ref.node);
      EXPECT_EQ(h->version_ref.node->vernum, 3u);
      EXPECT_TRUE(h->version_ref.node->used);
    }
  }
}

// Without a script version_info starts out null, so the new node has to become the head of the
// chain itself, and it is numbered 1. Its name_indx starts at ~0u, the same value the Script
// helper gives its nodes.
TEST(SymbolVersions, ANodeNamedBySuffixAloneCountsFromOne) {
  DynLink l(OBK_LINK_EXECUTABLE);
  obk_elf_link_hash_entry* h = l.regular("foo@@VERS_2", obk_abs_section());
  ASSERT_TRUE(obk_elf_record_dynamic_symbol(&l.info, h));
  elf_info_failed eif{&l.info, false};
  ASSERT_TRUE(_obk_elf_assign_symbol_version(&h->root, &eif));
  auto* node = static_cast<obk_elf_version_node*>(l.info.version_info);
  ASSERT_NE(node, nullptr);
  EXPECT_EQ(node, h->version_ref.node);
  EXPECT_STREQ(node->name, "VERS_2");
  EXPECT_EQ(node->vernum, 1u);
  EXPECT_EQ(node->name_indx, ~0u);
}

// The counterpart of the executable rows above: a shared library with an unknown version in a
// suffix gets an error and no new node. Failure shows in three places, the return value,
// eif.failed and the library's error code.
TEST(SymbolVersions, ALibraryCannotDefineAVersionItsScriptLacks) {
  LibraryMessages messages;
  DynLink l(OBK_LINK_SHARED);
  Script script;
  script.node("V1", {"foo"});
  l.info.version_info = script.head();
  obk_elf_link_hash_entry* h = l.regular("foo@VERS_2", obk_abs_section());
  ASSERT_TRUE(obk_elf_record_dynamic_symbol(&l.info, h));
  elf_info_failed eif{&l.info, false};
  // Cleared first, so that the code checked below can only come from this call.
  obk_set_error(OBK_ERR_NONE);
  EXPECT_FALSE(_obk_elf_assign_symbol_version(&h->root, &eif));
  EXPECT_TRUE(eif.failed);
  EXPECT_EQ(obk_current_error(), OBK_ERR_BAD_VALUE);
  // The handle is shown as "out.so" because DynLink renames it, and the symbol is shown with its
  // version suffix.
  EXPECT_EQ(LibraryMessages::all(), "out.so: version node not found for symbol foo@VERS_2\n");
}

TEST(SymbolVersions, OnlyRegularDefinitionsAreVersionedAndExported) {
  DynLink l;
  Script script;
  script.node("V1", {"keep"}, {"*"});
  l.info.version_info = script.head();
  // A shared object's definition is left alone; one in a dropped section
  // leaves .dynsym.
  obk_elf_link_hash_entry* shared = l.shared("shared", l.code());
  obk_section* gone = l.code(".gone");
  // Overrides the placement that code() just made, so the section counts as dropped from the
  // output.
  gone->output_section = obk_abs_section();
  obk_elf_link_hash_entry* dropped = l.shared("dropped", gone);
  // Gives the symbol a slot first; otherwise the -1 checked below would hold from the start and
  // would not show that the slot was taken away.
  ASSERT_TRUE(obk_elf_record_dynamic_symbol(&l.info, dropped));
  elf_info_failed eif{&l.info, false};
  ASSERT_TRUE(_obk_elf_assign_symbol_version(&shared->root, &eif));
  ASSERT_TRUE(_obk_elf_assign_symbol_version(&dropped->root, &eif));
  EXPECT_EQ(shared->version_ref.verdef, nullptr);
  EXPECT_TRUE(dropped->made_local);
  EXPECT_EQ(dropped->dyn_index, -1);

  // Exports: regular symbols the script does not hide.
  l.info.export_dynamic = true;
  obk_elf_link_hash_entry* keep = l.regular("keep", l.code());
  obk_elf_link_hash_entry* drop = l.regular("drop", l.code());
  // An indirect entry that leads to keep. It looks regular, yet it must get no slot of its own,
  // since the entry it stands for is exported already.
  obk_elf_link_hash_entry* ind = l.entry("ind");
  ind->root.type = obk_link_hash_indirect;
  ind->root.u.i.link = &keep->root;
  ind->def_by_regular = 1;
  // True is expected for the two entries that are left out as well: in this walk callback a false
  // result is for failure, not for "nothing exported".
  for (obk_elf_link_hash_entry* h : {keep, drop, ind}) EXPECT_TRUE(obk_elf_export_entry(&h->root, &eif));
  EXPECT_NE(keep->dyn_index, -1);
  EXPECT_EQ(drop->dyn_index, -1);
  EXPECT_EQ(ind->dyn_index, -1);

  // Hiding by version: the script's local wildcard, for a definition only.
  EXPECT_TRUE(_obk_elf_hide_symbol_by_version(&l.info, drop));
  EXPECT_TRUE(drop->made_local);
  EXPECT_FALSE(_obk_elf_hide_symbol_by_version(&l.info, keep));
  EXPECT_TRUE(_obk_elf_hide_symbol_by_version(&l.info, shared));  // not ours: no change
  EXPECT_FALSE(shared->made_local);

  // Without a script every regular symbol is exported.
  DynLink bare(OBK_LINK_EXECUTABLE);
  bare.info.export_dynamic = true;
  obk_elf_link_hash_entry* plain = bare.regular("plain", bare.code());
  obk_elf_link_hash_entry* referenced = bare.undefined("referenced");
  elf_info_failed bare_eif{&bare.info, false};
  EXPECT_TRUE(obk_elf_export_entry(&plain->root, &bare_eif));
  EXPECT_TRUE(obk_elf_export_entry(&referenced->root, &bare_eif));
  EXPECT_NE(plain->dyn_index, -1);
  EXPECT_NE(referenced->dyn_index, -1);
  // With no script there is nothing that could hide a name, so the answer is false even for a
  // regular definition.
  EXPECT_FALSE(_obk_elf_hide_symbol_by_version(&bare.info, plain));
}

// The back end's adjust hook, recording what it was given.
std::vector<std::string>& adjusted() {
  // One list for the whole program, so a test that reads it has to clear it first.
  static std::vector<std::string> a;
  return a;
}
bool record_adjust(obk_link_info*, obk_elf_link_hash_entry* h) {
  adjusted().push_back(h->root.root.string);
  // Fails for the one name "fails", so the same hook can also show how an error of the back end is
  // passed on.
  return std::strcmp(h->root.root.string, "fails") != 0;
}

// The hook is replaced by one that only records names, so the list shows which symbols the generic
// code hands to the back end and in what order. Symbols defined by a regular input, or not used by
// one, must not reach it.
TEST(DynamicSymbols, TheBackEndPlacesSharedDefinitionsThatRegularCodeUses) {
  Swap<bool (*)(obk_link_info*, obk_elf_link_hash_entry*)> hook(
      &elf32_i386_backend_data.elf_backend_adjust_dynamic_symbol, record_adjust);
  LibraryMessages messages;
  adjusted().clear();
  DynLink l(OBK_LINK_EXECUTABLE);
  obk_section* data = l.code(".data", elfout_test::kData);
  obk_elf_link_hash_entry* own = l.regular("own", data);
  own->wants_plt = 0;
  // A leftover count on a symbol that needs no PLT entry. It has to be replaced by ~0u even though
  // the hook is not called for this symbol.
  own->plt_use.refcount = 3;
  obk_elf_link_hash_entry* used = l.shared("used", data);
  obk_elf_link_hash_entry* untyped = l.shared("untyped", data, 0, STT_NOTYPE);
  // No type and no size together bring on the warning checked below; the symbol is still handed to
  // the back end.
  untyped->size = 0;
  obk_elf_link_hash_entry* strong = l.shared("strong", data, 16, STT_OBJECT);
  // No regular input names the strong symbol itself. It has to be placed all the same, because its
  // weak alias is referenced, and the settling step passes that reference on to it.
  strong->ref_by_regular = 0;
  obk_elf_link_hash_entry* weak = l.shared("weak", data, 16, STT_OBJECT);
  weak->root.type = obk_link_hash_defweak;
  weak->is_weak_alias = 1;
  weak->alias_or_hash.alias = strong;
  strong->alias_or_hash.alias = weak;
  obk_elf_link_hash_entry* unused = l.shared("unused", data);
  unused->ref_by_regular = 0;

  elf_info_failed eif{&l.info, false};
  // The weak alias comes before its strong definition and "used" is visited twice. The step must
  // therefore settle the strong entry first when it meets the alias, and recognise entries it has
  // already done.
  for (obk_elf_link_hash_entry* h : {own, used, untyped, weak, strong, unused, used})
    ASSERT_TRUE(_obk_elf_settle_dynamic_symbol(&h->root, &eif));
  // Each once, the strong definition before its weak alias.
  EXPECT_EQ(adjusted(), (std::vector<std::string>{"used", "untyped", "strong", "weak"}));
  EXPECT_EQ(own->plt_use.offset, ~0u);
  EXPECT_EQ(unused->plt_use.offset, ~0u);
  EXPECT_TRUE(strong->ref_by_regular);
  EXPECT_EQ(LibraryMessages::all(),
            "warning: type and size of dynamic symbol `untyped' are not defined\n");

  obk_elf_link_hash_entry* fails = l.shared("fails", data);
  // When the hook returns false, the step returns false and sets eif.failed, so a caller that
  // walks the table can tell an error from a normal end.
  EXPECT_FALSE(_obk_elf_settle_dynamic_symbol(&fails->root, &eif));
  EXPECT_TRUE(eif.failed);
}

// A setting of -1 leaves the symbol as it is, neither local nor with a slot; 0 makes it local; 1
// gives it a slot.
TEST(DynamicSymbols, UndefinedWeakSymbolsFollowTheLinkSetting) {
  for (int setting : {-1, 0, 1}) {
    SCOPED_TRACE(setting);
    DynLink l(OBK_LINK_EXECUTABLE);
    l.info.dynamic_undefined_weak = setting;
    obk_elf_link_hash_entry* h = l.undefined("maybe", true);
    elf_info_failed eif{&l.info, false};
    ASSERT_TRUE(_obk_elf_settle_dynamic_symbol(&h->root, &eif));
    EXPECT_EQ(h->made_local != 0, setting == 0);
    EXPECT_EQ(h->dyn_index != -1, setting > 0);
  }
  // A position-independent executable gives every undefined weak symbol a
  // slot on request.
  DynLink pie(OBK_LINK_PIE);
  obk_elf_link_hash_entry* w = pie.undefined("w", true);
  obk_elf_link_hash_entry* u = pie.undefined("u");
  EXPECT_TRUE(obk_elf_pie_undefweak_dynsym(&pie.info, w));
  // A plain undefined symbol is no failure here: the call returns true and simply gives it no
  // slot.
  EXPECT_TRUE(obk_elf_pie_undefweak_dynsym(&pie.info, u));
  EXPECT_NE(w->dyn_index, -1);
  EXPECT_EQ(u->dyn_index, -1);
}

// The section is aligned to 16 bytes, but 0x1004 is a multiple of 4 only, so the variable needs
// power 2. The size of .dynbss is rounded up from 1 to 4, the variable is put at 4, and its 8
// bytes bring the size to 12.
TEST(CopyRelocations, TheSymbolKeepsTheAlignmentItsValueAllows) {
  DynLink l(OBK_LINK_EXECUTABLE);
  obk_section* data = l.code(".data", elfout_test::kData);
  data->alignment_power = 4;
  obk_section* dynbss = l.owner.section(".dynbss", OBK_SEC_ALLOC, 0);
  // One byte is already taken, so the placement has to round up; with an empty section a lack of
  // rounding would go unnoticed.
  dynbss->size = 1;
  obk_elf_link_hash_entry* h = l.shared("var", data, 0x1004, STT_OBJECT);
  h->size = 8;
  ASSERT_TRUE(_obk_elf_place_copy_relocated_symbol(&l.info, h, dynbss));
  EXPECT_EQ(dynbss->alignment_power, 2u);
  EXPECT_EQ(h->root.u.def.section, dynbss);
  EXPECT_EQ(h->root.u.def.value, 4u);
  EXPECT_EQ(dynbss->size, 12u);
  // An odd value needs no alignment and raises none.
  obk_elf_link_hash_entry* odd = l.shared("odd", data, 0x1003, STT_OBJECT);
  odd->size = 1;
  ASSERT_TRUE(_obk_elf_place_copy_relocated_symbol(&l.info, odd, dynbss));
  // 0x1003 has its lowest bit set, which gives power 0. The byte follows directly at 12 without
  // padding, and the section keeps the power 2 it got from the first variable.
  EXPECT_EQ(odd->root.u.def.value, 12u);
  EXPECT_EQ(dynbss->alignment_power, 2u);
  EXPECT_TRUE(dyntest::messages().empty());
}

// A setting of -1 leaves the choice to the back end's flag, while 0 and 1 overrule it, as the
// third and fourth rows show with the flag set the other way. The warning does not stop the link:
// the placement returns true in every row.
TEST(CopyRelocations, ProtectedDataOfASharedObjectIsDangerousUnlessAllowed) {
  struct Case {
    int setting;
    bool backend_flag;
    bool warned;
  };
  const Case cases[] = {{-1, true, false}, {-1, false, true}, {0, true, true}, {1, false, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.setting << " " << c.backend_flag);
    const uint32_t flags = c.backend_flag
                               ? elf32_i386_backend_data.flags | ELF_BED_EXTERN_PROTECTED_DATA
                               : elf32_i386_backend_data.flags & ~ELF_BED_EXTERN_PROTECTED_DATA;
    // Changes the shared back-end record, so the value has to be put back after each row; the
    // destructor does that at the end of the pass.
    Swap<uint32_t> flag(&elf32_i386_backend_data.flags, flags);
    DynLink l(OBK_LINK_EXECUTABLE);
    l.info.extern_protected_data = c.setting;
    obk_section* dynbss = l.owner.section(".dynbss", OBK_SEC_ALLOC, 0);
    obk_elf_link_hash_entry* h = l.shared("prot", l.code(".data", elfout_test::kData), 0,
                                          STT_OBJECT);
    h->protected_in_shared = 1;
    ASSERT_TRUE(_obk_elf_place_copy_relocated_symbol(&l.info, h, dynbss));
    if (c.warned)
      EXPECT_EQ(dyntest::messages(),
                std::vector<std::string>{"ld: copy reloc against protected `prot' is dangerous\n"});
    else
      EXPECT_TRUE(dyntest::messages().empty());
  }
}

// Asks both questions in both of their modes for the same entry. They are not plain opposites:
// protected data under the back end's choice neither binds locally nor counts as dynamic when the
// last argument is false.
TEST(Binding, ReferencesBindLocallyOrThroughTheDynamicLinker) {
  struct Case {
    const char* what;
    int kind;
    unsigned visibility;
    unsigned type;
    bool def_regular, def_shared, exported, symbolic;
    int extern_protected;
    bool binds_locally;       // with local-protected false
    bool binds_locally_prot;  // with local-protected true
    bool dynamic;             // is-dynamic, not-local-protected false
    bool dynamic_func_ptr;    // is-dynamic, not-local-protected true
  };
  const unsigned D = STV_DEFAULT, P = STV_PROTECTED, H = STV_HIDDEN;
  const unsigned F = STT_FUNC, O = STT_OBJECT;
  const int S = OBK_LINK_SHARED, E = OBK_LINK_EXECUTABLE;
  // A protected function is the row where the last argument decides: calls to it stay inside the
  // library, but its address may have to be an executable's PLT entry for function pointers to
  // compare equal, so it then counts as dynamic.
  const Case cases[] = {
      {"exported function of a library", S, D, F, true, false, true, false, -1, false, false,
       true, true},
      {"the same bound symbolically", S, D, F, true, false, true, true, -1, true, true, false,
       false},
      {"not exported", S, D, F, true, false, false, false, -1, true, true, false, false},
      {"hidden", S, H, F, true, false, true, false, -1, true, true, false, false},
      {"defined in an executable", E, D, F, true, false, true, false, -1, true, true, false,
       false},
      {"defined by a shared object", E, D, F, false, true, true, false, -1, false, false, true,
       true},
      {"protected function", S, P, F, true, false, true, false, -1, false, true, false, true},
      // i386 lets executables copy protected data: it may live outside.
      {"protected data, back end's choice", S, P, O, true, false, true, false, -1, false, true,
       false, false},
      {"protected data, never outside", S, P, O, true, false, true, false, 0, true, true, false,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    DynLink l(c.kind);
    l.info.symbolic = c.symbolic;
    l.info.extern_protected_data = c.extern_protected;
    obk_elf_link_hash_entry* h = l.regular("sym", l.code(), 0, c.type);
    // regular() has just marked the entry as defined by a regular input. The row's own values
    // replace that, so one helper also serves the symbol that a shared object defines.
    h->def_by_regular = c.def_regular;
    h->def_by_shared = c.def_shared;
    h->other = static_cast<uint8_t>(c.visibility);
    // The number itself does not matter; anything but -1 means the symbol is in .dynsym. Rows that
    // are not exported keep -1 and must bind locally.
    if (c.exported) h->dyn_index = 5;
    EXPECT_EQ(_obk_elf_binds_locally(h, &l.info, false), c.binds_locally);
    EXPECT_EQ(_obk_elf_binds_locally(h, &l.info, true), c.binds_locally_prot);
    EXPECT_EQ(_obk_elf_is_dynamic_symbol(h, &l.info, false), c.dynamic);
    EXPECT_EQ(_obk_elf_is_dynamic_symbol(h, &l.info, true), c.dynamic_func_ptr);
  }
  DynLink l;
  EXPECT_TRUE(_obk_elf_binds_locally(nullptr, &l.info, false));  // a local symbol
  EXPECT_FALSE(_obk_elf_is_dynamic_symbol(nullptr, &l.info, false));
  // An indirect entry answers for the entry it stands for.
  obk_elf_link_hash_entry* real = l.regular("real", l.code());
  real->dyn_index = 3;
  obk_elf_link_hash_entry* ind = l.entry("alias");
  ind->root.type = obk_link_hash_indirect;
  // The alias has no dynamic index of its own, so a true answer can only come from following the
  // link to real.
  ind->root.u.i.link = &real->root;
  EXPECT_TRUE(_obk_elf_is_dynamic_symbol(ind, &l.info, false));
}

// Being defined is not enough: the section has to have a place in the output and the symbol must
// not have been made local. The absolute section counts as placed.
TEST(Binding, OnlyDefinitionsInTheOutputAreHashed) {
  DynLink l;
  obk_section* kept = l.code();
  // Made directly on the input and not through code(), so it gets no output section.
  obk_section* orphan = l.input.section(".orphan", elfout_test::kCode, 4);
  struct Case {
    obk_elf_link_hash_entry* h;
    bool hashed;
  };
  obk_elf_link_hash_entry* local = l.regular("local", kept);
  // Its section is kept, so only this flag can be the reason why it is not hashed.
  local->made_local = 1;
  const Case cases[] = {
      {l.regular("def", kept), true},
      {l.regular("abs", obk_abs_section()), true},
      {l.regular("orphan", orphan), false},
      {l.undefined("und"), false},
      {l.undefined("weak", true), false},
      {local, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(_obk_elf_symbol_output_defined(c.h), c.hashed) << c.h->root.root.string;
}

}  // namespace
