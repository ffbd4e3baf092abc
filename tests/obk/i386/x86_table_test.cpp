// The x86 link table, its entries and symbol hooks, and IFUNC sizing.
#include <gtest/gtest.h>

#include "link_harness.h"

using i386link::Harness;

namespace {

// Looks the name up in the harness's link table, creating the entry if it is absent, and then
// forces its root type. No input has to be loaded to get a symbol into that state. Only the type
// is set here, so a test that needs a section, an indirect link, a visibility or use counts fills
// those in itself.
obk_elf_link_hash_entry* new_entry(Harness& hs, const char* name, obk_link_hash_type type) {
  obk_elf_link_hash_entry* h = elf_entry_lookup(&hs.htab()->elf, name, true, true, false);
  h->root.type = type;
  return h;
}

}  // namespace

// Checks the defaults that later passes build on. An offset of ~0u means no slot has been given; 0
// cannot mean that, because it is a real offset, the one the first .iplt entry gets in
// CalledIfuncGetsIpltEntryAndIgotSlot.
TEST(X86LinkTable, EntriesStartWithoutSlotsAndZeroUndefinedWeak) {
  Harness hs;
  elf_x86_link_table* htab = hs.htab();
  ASSERT_NE(htab, nullptr);
  EXPECT_EQ(htab->target_id, X86_64_ELF_DATA);
  EXPECT_STREQ(htab->tls_get_addr, "___tls_get_addr");
  // An i386 REL record is two 4-byte words, r_offset and r_info, with no addend. The section sizes
  // expected in the IFUNC tests are multiples of this 8.
  EXPECT_EQ(htab->sizeof_reloc, 8u);
  elf_x86_link_entry* eh = x86_entry(new_entry(hs, "s", obk_link_hash_undefined));
  EXPECT_EQ(eh->zero_undefweak, 1u);
  EXPECT_EQ(eh->tls_type, GOT_UNKNOWN);
  EXPECT_EQ(eh->plt_got.offset, ~0u);
  EXPECT_EQ(eh->plt_second.offset, ~0u);
  EXPECT_EQ(eh->tlsdesc_got, ~0u);
  EXPECT_EQ(eh->elf.dyn_index, -1);
  EXPECT_EQ(eh->dyn_relocs, nullptr);
}

// Local symbols have no usable name in the global table, so the input and the symbol index
// together form the key. Index 3 of one input must not meet index 3 of another.
TEST(X86LinkTable, LocalIfuncEntriesAreKeyedByInputAndIndex) {
  Harness hs;
  obk_handle* a = hs.add("ifunc.o");
  obk_handle* b = hs.add("ifunc-pic.o");
  elf_x86_link_table* htab = hs.htab();
  // With the last argument false the call is a pure lookup and gives null for an entry not made
  // yet; with true it makes one. The later lookup with false must return the very entry made in
  // between.
  EXPECT_EQ(_obk_x86_elf_local_entry_for(htab, a, 3, false), nullptr);
  elf_x86_link_entry* ea = _obk_x86_elf_local_entry_for(htab, a, 3, true);
  elf_x86_link_entry* eb = _obk_x86_elf_local_entry_for(htab, b, 3, true);
  ASSERT_NE(ea, nullptr);
  ASSERT_NE(eb, nullptr);
  EXPECT_NE(ea, eb);
  EXPECT_EQ(_obk_x86_elf_local_entry_for(htab, a, 3, false), ea);
  EXPECT_NE(_obk_x86_elf_local_entry_for(htab, a, 4, true), ea);
  EXPECT_EQ(ea->elf.dyn_index, -1);
  EXPECT_EQ(ea->plt_second.offset, ~0u);
}

// Scanning an input also marks the symbols the linker treats specially, and the result depends on
// the kind of link. In a shared library the hidden __bss_start becomes local and is not marked
// linker_def. In an executable it is marked, and then binds locally although its type is still
// undefined.
TEST(X86LinkTable, CheckRelocsEntryMarksLinkerSymbols) {
  for (int kind : {OBK_LINK_EXECUTABLE, OBK_LINK_SHARED}) {
    Harness hs(kind);
    obk_handle* in = hs.add("tls-def.o");
    obk_elf_link_hash_entry* bss = new_entry(hs, "__bss_start", obk_link_hash_undefined);
    // The visibility has to be in place before the scan, which is where the entry is examined.
    bss->other = STV_HIDDEN;
    obk_elf_link_hash_entry* tga = new_entry(hs, "___tls_get_addr", obk_link_hash_undefined);
    ASSERT_TRUE(_obk_x86_elf_link_scan_relocs(in, &hs.info()));
    EXPECT_TRUE(x86_entry(tga)->tls_get_addr);
    if (kind == OBK_LINK_SHARED) {
      EXPECT_TRUE(bss->made_local);
      EXPECT_FALSE(x86_entry(bss)->linker_def);
    } else {
      EXPECT_TRUE(x86_entry(bss)->linker_def);
      EXPECT_TRUE(_obk_x86_elf_link_binds_locally(&hs.info(), bss));
    }
  }
}

TEST(X86LinkTable, UndefinedWeakBindsLocallyOnlyWithoutInterpreter) {
  Harness hs;
  obk_elf_link_hash_entry* w = new_entry(hs, "weak_ref", obk_link_hash_undefweak);
  // A static executable: no interpreter, so the symbol resolves to 0.
  EXPECT_TRUE(_obk_x86_elf_link_binds_locally(&hs.info(), w));
  EXPECT_TRUE(elf_x86_resolved_to_zero(&hs.info(), w));

  Harness dyn;
  // The section is never read as an interpreter path here; it only has to make the pointer
  // non-null.
  dyn.htab()->interp = obk_abs_section();  // any non-null section: a dynamic executable
  obk_elf_link_hash_entry* d = new_entry(dyn, "weak_ref", obk_link_hash_undefweak);
  EXPECT_FALSE(_obk_x86_elf_link_binds_locally(&dyn.info(), d));
  // The decision is stored in local_ref on the entry itself, so a query made before interp is
  // settled would fix the wrong answer for the rest of the link.
  EXPECT_EQ(x86_entry(d)->local_ref, X86_LOCAL_REF_NO);
  // The answer is kept: a later change of the link does not alter it.
  dyn.htab()->interp = nullptr;
  EXPECT_FALSE(_obk_x86_elf_link_binds_locally(&dyn.info(), d));
  // Hidden undefined weak symbols always bind locally.
  obk_elf_link_hash_entry* hid = new_entry(dyn, "hidden_weak", obk_link_hash_undefweak);
  // A new entry is used because d already carries a stored answer, which would be returned
  // whatever its visibility became.
  hid->other = STV_HIDDEN;
  EXPECT_TRUE(_obk_x86_elf_link_binds_locally(&dyn.info(), hid));
}

// When one symbol turns into an indirect name for another, its relocation tallies must move to the
// target without losing or doubling a count. Here dir holds a:1 and ind holds a:2 then b:1; the
// result on dir is b:1 then a:3, with a's pc-relative count 0 + 1 = 1.
TEST(X86LinkTable, CopyIndirectMergesDynamicRelocationRecords) {
  Harness hs;
  obk_handle* in = hs.add("tls-def.o");
  obk_section* a = hs.section(in, ".tdata");
  obk_section* b = hs.section(in, ".text");
  elf_x86_link_entry* dir = x86_entry(new_entry(hs, "dir", obk_link_hash_defined));
  elf_x86_link_entry* ind = x86_entry(new_entry(hs, "ind", obk_link_hash_indirect));
  // The initializers give the next record, the section, the count of all relocations and the count
  // of pc-relative ones among them.
  elf_dynreloc_tally da{nullptr, a, 1, 0};
  elf_dynreloc_tally ib{nullptr, b, 1, 0};
  elf_dynreloc_tally ia{&ib, a, 2, 1};
  dir->dyn_relocs = &da;
  ind->dyn_relocs = &ia;
  // The direct entry still has GOT_UNKNOWN, so it can take over this type; ind goes back to
  // GOT_UNKNOWN afterwards, which leaves a single owner.
  ind->tls_type = GOT_TLS_GD;
  ind->gotoff_ref = 1;
  ind->elf.root.u.i.link = &dir->elf.root;
  _obk_x86_elf_entry_copy_indirect(&hs.info(), &dir->elf, &ind->elf);
  // The record for b goes in front; the one for a is added into dir's.
  ASSERT_NE(dir->dyn_relocs, nullptr);
  EXPECT_EQ(dir->dyn_relocs->sec, b);
  ASSERT_NE(dir->dyn_relocs->next, nullptr);
  EXPECT_EQ(dir->dyn_relocs->next->sec, a);
  EXPECT_EQ(dir->dyn_relocs->next->count, 3u);
  EXPECT_EQ(dir->dyn_relocs->next->pc_count, 1u);
  EXPECT_EQ(dir->dyn_relocs->next->next, nullptr);
  EXPECT_EQ(ind->dyn_relocs, nullptr);
  EXPECT_EQ(dir->tls_type, GOT_TLS_GD);
  EXPECT_EQ(ind->tls_type, GOT_UNKNOWN);
  EXPECT_TRUE(dir->gotoff_ref);
}

// Both halves hide an undefined weak symbol that has one PLT use. In the position-independent
// executable without interpreter the request is ignored and dynamic index 3 survives; in the plain
// executable the symbol becomes local and its PLT use is dropped.
TEST(X86LinkTable, HidingKeepsAnUndefinedWeakPltSymbolOfAStaticPie) {
  Harness pie(OBK_LINK_PIE);
  pie.info().nointerp = true;
  obk_elf_link_hash_entry* w = new_entry(pie, "w", obk_link_hash_undefweak);
  w->plt_use.refcount = 1;
  w->dyn_index = 3;
  _obk_x86_elf_entry_hide(&pie.info(), w, true);
  EXPECT_EQ(w->dyn_index, 3);
  EXPECT_FALSE(w->made_local);

  Harness exe;
  obk_elf_link_hash_entry* e = new_entry(exe, "w", obk_link_hash_undefweak);
  e->plt_use.refcount = 1;
  _obk_x86_elf_entry_hide(&exe.info(), e, true);
  EXPECT_TRUE(e->made_local);
  // plt_use is filled as a reference count and read as an offset once the use has been decided;
  // ~0u here says no PLT entry will be made.
  EXPECT_EQ(e->plt_use.offset, ~0u);
}

// This link has no interpreter, so the undefined weak symbol resolves to 0 within the output.
// Nothing is left for a dynamic symbol to do, and index 2 goes back to -1.
TEST(X86LinkTable, SettlingDropsTheDynamicSlotOfALocalUndefinedWeak) {
  Harness hs;
  obk_elf_link_hash_entry* w = new_entry(hs, "w", obk_link_hash_undefweak);
  w->dyn_index = 2;
  EXPECT_TRUE(_obk_x86_elf_settle_symbol(&hs.info(), w));
  EXPECT_EQ(w->dyn_index, -1);
}

TEST(X86LinkTable, PltSymbolsDefinedElsewhereAreNotHashed) {
  Harness hs;
  obk_elf_link_hash_entry* f = new_entry(hs, "f", obk_link_hash_undefined);
  // Any offset other than ~0u counts as having a PLT entry. The hash table serves lookups of
  // definitions, and this symbol is still undefined in the output.
  f->plt_use.offset = 16;
  EXPECT_FALSE(_obk_x86_elf_symbol_is_hashed(f));
  f->address_needed = 1;
  // Its address is the PLT entry: the generic test (undefined) decides.
  EXPECT_FALSE(_obk_x86_elf_symbol_is_hashed(f));
}

// The entry must exist before sizing, as a reference from an input would make it, and sizing then
// turns it into a hidden local definition in the first TLS section. Its value is set by a separate
// later call, once the TLS size is known.
TEST(X86LinkTable, TlsModuleBaseIsDefinedAtTheTlsSegment) {
  Harness hs;
  obk_handle* in = hs.add("tls-def.o");
  hs.place();
  obk_elf_link_hash_entry* base = new_entry(hs, "_TLS_MODULE_BASE_", obk_link_hash_undefined);
  ASSERT_TRUE(_obk_x86_elf_early_size_sections(hs.output(), &hs.info()));
  base = hs.sym("_TLS_MODULE_BASE_");
  EXPECT_EQ(base->root.type, obk_link_hash_defined);
  EXPECT_EQ(base->root.u.def.section, hs.section(in, ".tdata"));
  EXPECT_EQ(elf_st_visibility(base->other), STV_HIDDEN);
  EXPECT_TRUE(base->made_local);
  EXPECT_EQ(hs.htab()->tls_module_base, base);
  _obk_x86_elf_define_tls_module_base(&hs.info());
  // With .tdata as its section and the TLS size as its value, the symbol lies at the end of the
  // TLS block, while the block base checked next is its start.
  EXPECT_EQ(base->root.u.def.value, hs.htab()->elf.tls_size);
  EXPECT_EQ(_obk_x86_elf_tls_block_base(&hs.info()), hs.address_of(in, ".tdata"));
}

// ---------------------------------------------------------------------------
// IFUNC sizing

TEST(X86Ifunc, StaticExecutableSectionsAndAGotOnlyReference) {
  Harness hs;
  hs.add("ifunc.o");
  ASSERT_TRUE(hs.setup());
  obk_elf_link_hash_table* t = &hs.htab()->elf;
  ASSERT_NE(t->iplt, nullptr);
  EXPECT_STREQ(t->iplt->name, ".iplt");
  EXPECT_STREQ(t->irelplt->name, ".rel.iplt");
  EXPECT_STREQ(t->igotplt->name, ".igot.plt");
  // The two schemes exclude each other: an executable gets .iplt with its companions, a shared
  // library gets .rel.ifunc and no .iplt, as SharedLibraryUsesThePltAndRelIfunc checks.
  EXPECT_EQ(t->irelifunc, nullptr);

  obk_elf_link_hash_entry* h = hs.sym("chosen");
  h->type = STT_GNU_IFUNC;
  h->ref_by_regular = 1;
  // One GOT use and no PLT use: the code only loads the address from the GOT, so no call stub is
  // needed.
  h->got_use.refcount = 1;
  h->plt_use.refcount = 0;
  elf_dynreloc_tally* list = nullptr;
  const uint32_t got_before = t->sgot->size;
  // The three numbers are the PLT entry size, the PLT header size and the GOT entry size. The
  // result is one 4-byte slot in .got and one 8-byte record in .rel.iplt to fill it at startup,
  // with .iplt left empty.
  ASSERT_TRUE(_obk_elf_allocate_ifunc_dyn_relocs(&hs.info(), h, &list, nullptr, 8, 0, 4, true));
  EXPECT_EQ(h->plt_use.offset, ~0u);
  EXPECT_EQ(h->got_use.offset, got_before);
  EXPECT_EQ(t->sgot->size, got_before + 4);
  EXPECT_EQ(t->irelplt->size, 8u);
  EXPECT_EQ(t->irelplt->reloc_count, 1u);
  EXPECT_EQ(t->iplt->size, 0u);
}

// Two called IFUNCs show how the sections grow together: .iplt has no header, so the entries are
// at 0 and 16 and take 32 bytes, with 2 * 4 bytes in .igot.plt and 2 * 8 in .rel.iplt.
TEST(X86Ifunc, CalledIfuncGetsIpltEntryAndIgotSlot) {
  Harness hs;
  hs.add("ifunc.o");
  ASSERT_TRUE(hs.setup());
  obk_elf_link_hash_table* t = &hs.htab()->elf;
  obk_elf_link_hash_entry* h = hs.sym("chosen");
  h->type = STT_GNU_IFUNC;
  h->ref_by_regular = 1;
  h->plt_use.refcount = 1;
  elf_dynreloc_tally* list = nullptr;
  for (int i = 0; i < 2; ++i) {
    obk_elf_link_hash_entry* e = i == 0 ? h : elf_entry_lookup(t, "other", true, true, false);
    e->type = STT_GNU_IFUNC;
    e->ref_by_regular = 1;
    e->plt_use.refcount = 1;
    ASSERT_TRUE(_obk_elf_allocate_ifunc_dyn_relocs(&hs.info(), e, &list, nullptr, 16, 0, 4, true));
    EXPECT_EQ(e->plt_use.offset, 16u * i);
    // The call goes through the .igot.plt slot, so no ordinary GOT slot is given.
    EXPECT_EQ(e->got_use.offset, ~0u);
  }
  EXPECT_EQ(t->iplt->size, 32u);
  EXPECT_EQ(t->igotplt->size, 8u);
  EXPECT_EQ(t->irelplt->size, 16u);
  EXPECT_EQ(t->irelplt->reloc_count, 2u);
}

// ref_by_regular stays clear, so the symbol gets neither PLT nor GOT space, and its pending
// relocation list is emptied so that nothing is later sized from it.
TEST(X86Ifunc, UnreferencedIfuncGetsNothing) {
  Harness hs;
  hs.add("ifunc.o");
  ASSERT_TRUE(hs.setup());
  obk_elf_link_hash_entry* h = hs.sym("chosen");
  h->type = STT_GNU_IFUNC;
  elf_dynreloc_tally rec{nullptr, nullptr, 1, 0};
  elf_dynreloc_tally* list = &rec;
  ASSERT_TRUE(_obk_elf_allocate_ifunc_dyn_relocs(&hs.info(), h, &list, nullptr, 16, 0, 4, true));
  EXPECT_EQ(list, nullptr);
  EXPECT_EQ(h->plt_use.offset, ~0u);
  EXPECT_EQ(h->got_use.offset, ~0u);
}

// The executable would have to use its own PLT entry as the function's address, while the defining
// library may see a different one, so comparing pointers could fail. The link is refused with a
// message and a bad-value error.
TEST(X86Ifunc, PointerEqualityWithASharedDefinitionStopsTheLink) {
  Harness hs;
  hs.add("ifunc.o");
  ASSERT_TRUE(hs.setup());
  obk_elf_link_hash_entry* h = elf_entry_lookup(&hs.htab()->elf, "from_lib", true, true, false);
  h->root.type = obk_link_hash_defined;
  h->root.u.def.section = hs.section(hs.info().input_bfds, ".text");
  h->type = STT_GNU_IFUNC;
  h->ref_by_regular = 1;
  h->address_needed = 1;
  // A dynamic index, with no definition by a regular object recorded, makes the symbol one that is
  // resolved at run time.
  h->dyn_index = 4;
  h->plt_use.refcount = 1;
  elf_dynreloc_tally* list = nullptr;
  EXPECT_FALSE(_obk_elf_allocate_ifunc_dyn_relocs(&hs.info(), h, &list, nullptr, 16, 0, 4, true));
  ASSERT_EQ(linktest::calls().size(), 1u);
  // rfind with position 0 matches only at the start, so this is a prefix test; the text after the
  // opening quote is not compared.
  EXPECT_EQ(linktest::calls()[0].rfind("message LD: dynamic STT_GNU_IFUNC symbol `from_lib' with "
                                       "pointer equality in `",
                                       0),
            0u);
  EXPECT_EQ(obk_current_error(), OBK_ERR_BAD_VALUE);

  // A position-independent executable reaches it through a dynamic
  // relocation instead.
  Harness pie(OBK_LINK_PIE);
  pie.add("ifunc.o");
  ASSERT_TRUE(pie.setup());
  obk_elf_link_hash_entry* p = elf_entry_lookup(&pie.htab()->elf, "from_lib", true, true, false);
  p->root.type = obk_link_hash_defined;
  p->root.u.def.section = pie.section(pie.info().input_bfds, ".text");
  p->type = STT_GNU_IFUNC;
  p->ref_by_regular = 1;
  p->address_needed = 1;
  p->dyn_index = 4;
  p->plt_use.refcount = 1;
  elf_dynreloc_tally* none = nullptr;
  EXPECT_TRUE(_obk_elf_allocate_ifunc_dyn_relocs(&pie.info(), p, &none, nullptr, 16, 0, 4, true));
  // No message may be recorded for this link; the one from the executable above must be gone by
  // now too.
  EXPECT_TRUE(linktest::calls().empty());
}

TEST(X86Ifunc, SharedLibraryUsesThePltAndRelIfunc) {
  Harness hs(OBK_LINK_SHARED);
  obk_handle* in = hs.add("ifunc-pic.o");
  ASSERT_TRUE(hs.setup());
  obk_elf_link_hash_table* t = &hs.htab()->elf;
  ASSERT_NE(t->irelifunc, nullptr);
  EXPECT_STREQ(t->irelifunc->name, ".rel.ifunc");
  EXPECT_EQ(t->iplt, nullptr);
  // The dynamic sections of a shared link stand in the table.
  obk_handle* owner = t->dyn_owner;
  // These two sections are put in by hand, because this test does not go through the harness's
  // dynamic() step; the allocation below adds to their sizes.
  t->splt = obk_section_create_unique_with_flags(owner, ".plt", OBK_SEC_ALLOC | OBK_SEC_CODE);
  t->srelplt = obk_section_create_unique_with_flags(owner, ".rel.plt", OBK_SEC_ALLOC);
  obk_elf_link_hash_entry* h = hs.sym("chosen");
  h->type = STT_GNU_IFUNC;
  h->ref_by_regular = 1;
  h->plt_use.refcount = 1;
  // One absolute reference from writable .data. It needs a run-time relocation, which is counted
  // in .rel.ifunc, and as .data is not read-only the flag must stay false.
  elf_dynreloc_tally rec{nullptr, hs.section(in, ".data"), 1, 0};
  elf_dynreloc_tally* list = &rec;
  bool readonly = false;
  ASSERT_TRUE(_obk_elf_allocate_ifunc_dyn_relocs(&hs.info(), h, &list, &readonly, 16, 16, 4, true));
  // PLT0 first, then the entry; its absolute reference keeps its relocation.
  EXPECT_EQ(h->plt_use.offset, 16u);
  EXPECT_EQ(t->splt->size, 32u);
  // The first 12 bytes are the three reserved words of the i386 .got.plt; the entry's own slot
  // adds 4.
  EXPECT_EQ(t->sgotplt->size, 12u + 4u);
  EXPECT_EQ(t->srelplt->size, 8u);
  EXPECT_TRUE(h->non_got_ref);
  EXPECT_EQ(t->irelifunc->size, 8u);
  EXPECT_EQ(list, &rec);
  EXPECT_FALSE(readonly);
}

// When the address of an IFUNC is taken in an executable, the dynamic symbol is rewritten to a
// plain function at its PLT entry, so that every module sees the same address. The size becomes 0
// because the resolver's size says nothing about the stub.
TEST(X86LinkTable, AddressOfAnIfuncNeededInAnExecutableIsItsPltEntry) {
  Harness hs;
  obk_handle* in = hs.add("ifunc.o");
  ASSERT_TRUE(hs.setup());
  obk_elf_link_hash_table* t = &hs.htab()->elf;
  t->splt = obk_section_create_unique_with_flags(t->dyn_owner, ".plt", OBK_SEC_ALLOC | OBK_SEC_CODE);
  t->splt->size = 48;
  hs.place();
  // An arbitrary index that is expected back in st_shndx, showing that the symbol was moved to the
  // PLT's section.
  elf_section_data(t->splt)->this_idx = 7;
  obk_elf_link_hash_entry* h = hs.sym("chosen");
  h->dyn_index = 1;
  h->plt_use.offset = 32;
  h->address_needed = 1;
  elf_raw_symbol sym{};
  sym.st_info = elf_st_info(STB_GLOBAL, STT_GNU_IFUNC);
  sym.st_size = 12;
  _obk_x86_elf_link_settle_ifunc_symbol(&hs.info(), hs.htab(), h, &sym);
  EXPECT_EQ(sym.st_value, t->splt->vma + 32);
  EXPECT_EQ(sym.st_shndx, 7);
  EXPECT_EQ(sym.st_size, 0u);
  EXPECT_EQ(sym.st_info, elf_st_info(STB_GLOBAL, STT_FUNC));
  // Without pointer equality the symbol stays the resolver.
  elf_raw_symbol other{};
  other.st_info = elf_st_info(STB_GLOBAL, STT_GNU_IFUNC);
  h->address_needed = 0;
  _obk_x86_elf_link_settle_ifunc_symbol(&hs.info(), hs.htab(), h, &other);
  EXPECT_EQ(other.st_info, elf_st_info(STB_GLOBAL, STT_GNU_IFUNC));
  (void)in;
}

// A vtable relocation is only a note for garbage collection and must not keep a section alive, so
// marking gives null. The same symbol through an ordinary R_386_32 gives the section that defines
// it.
TEST(X86LinkTable, VtableRelocationsMarkNothing) {
  Harness hs;
  obk_handle* in = hs.add("textrel.o");
  obk_elf_link_hash_entry* h = hs.sym("helper");
  elf_internal_rela rel{0, R_386_GNU_VTENTRY, 0};
  obk_section* text = hs.section(in, ".text");
  EXPECT_EQ(_obk_x86_elf_gc_reloc_mark(text, &hs.info(), &rel, h, nullptr), nullptr);
  // The relocation type sits in the low 8 bits of r_info; the symbol index can stay 0 because the
  // entry is passed separately.
  rel.r_info = R_386_32;
  EXPECT_EQ(_obk_x86_elf_gc_reloc_mark(text, &hs.info(), &rel, h, nullptr), text);
}
