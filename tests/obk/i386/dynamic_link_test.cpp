// Dynamic links: the back end's sizing of PLT, GOT and dynamic relocations
// against a shared library, copy relocations, text relocations, the TLS
// GOT kinds, and the finishing of PLT entries, GOT slots, dynamic records,
// PLT0, the .got.plt header and the .dynamic entries that hold addresses.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "link_harness.h"

using i386link::bytes_at;
using i386link::Harness;
using i386link::word_at;

namespace {

using bytes = std::vector<uint8_t>;

bytes section_bytes(const obk_section* s) {
  return s->contents != nullptr ? bytes(s->contents, s->contents + s->size) : bytes{};
}

bytes le32(uint32_t v) {
  return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
          static_cast<uint8_t>(v >> 24)};
}

bytes cat(std::initializer_list<bytes> parts) {
  bytes out;
  for (const bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

std::vector<std::pair<uint32_t, uint32_t>> dynamic_entries(const obk_section* dynamic) {
  std::vector<std::pair<uint32_t, uint32_t>> out;
  const bytes b = section_bytes(dynamic);
  for (uint32_t at = 0; at + 8 <= b.size(); at += 8) out.emplace_back(word_at(b, at), word_at(b, at + 4));
  return out;
}

uint32_t dyn(obk_elf_link_hash_entry* h) { return static_cast<uint32_t>(h->dyn_index); }

// A program of dyncalls.o against libshared.so, ready for sizing: f1, f2
// and f3 are called (f3's address is taken too), both is called and loaded
// through the GOT.
void adjust_calls(Harness& hs, bool ibt = false) {
  hs.add("dyncalls.o");
  hs.add_shared("libshared.so");
  hs.dynamic();
  hs.info().ibtplt = ibt;
  ASSERT_TRUE(hs.setup());
  ASSERT_TRUE(hs.scan());
  ASSERT_TRUE(hs.adjust());
}

}  // namespace

TEST(DynamicPlt, ProgramCallsSizeThePltAndThePltGot) {
  Harness hs;
  ASSERT_NO_FATAL_FAILURE(adjust_calls(hs));
  ASSERT_TRUE(hs.size());
  elf_x86_link_table* htab = hs.htab();
  obk_elf_link_hash_table* t = &htab->elf;
  // PLT0 and three 16-byte entries; .plt.got serves the one with GOT and
  // PLT references; three jump slots after the 12-byte .got.plt header.
  EXPECT_EQ(t->splt->size, 64u);
  EXPECT_EQ(htab->plt_got->size, 8u);
  EXPECT_EQ(t->sgotplt->size, 24u);
  EXPECT_EQ(t->srelplt->size, 24u);
  EXPECT_EQ(t->srelplt->reloc_count, 3u);
  EXPECT_EQ(t->sgot->size, 4u);
  EXPECT_EQ(t->srelgot->size, 8u);
  std::vector<uint32_t> offsets;
  for (const char* name : {"f1", "f2", "f3"}) {
    obk_elf_link_hash_entry* h = hs.sym(name);
    offsets.push_back(h->plt_use.offset);
    // A position-dependent program takes the entry as the address.
    EXPECT_EQ(h->root.u.def.section, t->splt);
    EXPECT_EQ(h->root.u.def.value, h->plt_use.offset);
  }
  std::sort(offsets.begin(), offsets.end());
  EXPECT_EQ(offsets, (std::vector<uint32_t>{16, 32, 48}));
  obk_elf_link_hash_entry* both = hs.sym("both");
  EXPECT_EQ(both->plt_use.offset, ~0u);
  EXPECT_EQ(x86_entry(both)->plt_got.offset, 0u);
  EXPECT_EQ(both->got_use.offset, 0u);
  EXPECT_EQ(both->root.u.def.section, htab->plt_got);
  // f3's absolute reference from the code needs no dynamic relocation.
  EXPECT_EQ(x86_entry(hs.sym("f3"))->dyn_relocs, nullptr);
  EXPECT_NE(hs.made(".rel.text")->flags & OBK_SEC_EXCLUDE, 0u);
  // The tags a program with jump slots and GOT relocations has.
  std::vector<uint32_t> tags;
  for (auto& e : dynamic_entries(hs.made(".dynamic"))) tags.push_back(e.first);
  EXPECT_EQ(tags, (std::vector<uint32_t>{21, 3, 2, 20, 23, 17, 18, 19}));
  EXPECT_EQ(dynamic_entries(hs.made(".dynamic"))[3].second, 17u);  // DT_PLTREL: DT_REL
  EXPECT_EQ(dynamic_entries(hs.made(".dynamic"))[7].second, 8u);   // DT_RELENT
}

// When the function's address must be its PLT entry, the GOT cannot serve
// the calls: both gets a .plt entry instead.
TEST(DynamicPlt, PointerEqualityKeepsTheRegularPlt) {
  Harness hs;
  ASSERT_NO_FATAL_FAILURE(adjust_calls(hs));
  obk_elf_link_hash_entry* both = hs.sym("both");
  both->address_needed = 1;
  ASSERT_TRUE(hs.size());
  EXPECT_EQ(x86_entry(both)->plt_got.offset, ~0u);
  EXPECT_NE(both->plt_use.offset, ~0u);
  EXPECT_EQ(hs.htab()->elf.splt->size, 80u);
  EXPECT_EQ(hs.htab()->plt_got->size, 0u);
  EXPECT_NE(hs.htab()->plt_got->flags & OBK_SEC_EXCLUDE, 0u);
}

TEST(DynamicPlt, LazyEntriesSlotsAndJumpSlotRecords) {
  Harness hs;
  ASSERT_NO_FATAL_FAILURE(adjust_calls(hs));
  elf_x86_link_table* htab = hs.htab();
  obk_elf_link_hash_table* t = &htab->elf;
  // The unwind information of .plt, as the link's .eh_frame input gives it.
  htab->plt_eh_frame->size = elf_i386_lazy_plt.eh_frame_plt_size;
  ASSERT_TRUE(hs.size());
  hs.place();
  const uint32_t plt = t->splt->vma;
  const uint32_t gotplt = t->sgotplt->vma;
  std::map<std::string, elf_raw_symbol> syms;
  for (const char* name : {"f1", "f2", "f3", "both"}) syms[name] = hs.finish(name);
  ASSERT_TRUE(hs.finish_sections());

  const bytes p = section_bytes(t->splt);
  EXPECT_EQ(bytes_at(p, 0, 16),
            cat({{0xff, 0x35}, le32(gotplt + 4), {0xff, 0x25}, le32(gotplt + 8), {0, 0, 0, 0}}));
  const std::vector<elf_internal_rela> jump = hs.records(t->srelplt);
  ASSERT_EQ(jump.size(), 3u);
  uint32_t index = 0;
  for (const char* name : {"f1", "f2", "f3"}) {
    SCOPED_TRACE(name);
    obk_elf_link_hash_entry* h = hs.sym(name);
    const uint32_t o = h->plt_use.offset;
    const uint32_t slot = (o / 16 - 1 + 3) * 4;
    if (o == 48) EXPECT_EQ(slot, 20u);
    // jmp *slot; push $index*8; jmp PLT0
    EXPECT_EQ(bytes_at(p, o, 16), cat({{0xff, 0x25}, le32(gotplt + slot), {0x68}, le32(index * 8),
                                       {0xe9}, le32(0u - (o + 12 + 4))}));
    // Before binding the slot leads back to the entry's push.
    EXPECT_EQ(word_at(section_bytes(t->sgotplt), slot), plt + o + 6);
    EXPECT_EQ(jump[index].r_offset, gotplt + slot);
    EXPECT_EQ(jump[index].r_info, dyn(h) << 8 | R_386_JUMP_SLOT);
    EXPECT_EQ(syms[name].st_shndx, 0);
    ++index;
  }
  // A called function's symbol is undefined with value 0, unless the
  // program takes its address: then its value is the PLT entry.
  EXPECT_EQ(syms["f1"].st_value, 0u);
  EXPECT_EQ(syms["f3"].st_value, plt + hs.sym("f3")->plt_use.offset);

  // both: jmp *its GOT slot, filled by the loader through GLOB_DAT.
  const uint32_t got = t->sgot->vma;
  EXPECT_EQ(section_bytes(hs.htab()->plt_got), cat({{0xff, 0x25}, le32(got), {0x66, 0x90}}));
  const std::vector<elf_internal_rela> glob = hs.records(t->srelgot);
  ASSERT_EQ(glob.size(), 1u);
  EXPECT_EQ(glob[0].r_offset, got);
  EXPECT_EQ(glob[0].r_info, dyn(hs.sym("both")) << 8 | R_386_GLOB_DAT);
  EXPECT_EQ(syms["both"].st_shndx, 0);

  // The .got.plt header names .dynamic; the .dynamic entries that hold
  // addresses are filled.
  const obk_section* dynamic = hs.made(".dynamic");
  EXPECT_EQ(word_at(section_bytes(t->sgotplt), 0), dynamic->vma);
  std::map<uint32_t, uint32_t> value;
  for (auto& e : dynamic_entries(dynamic)) value[e.first] = e.second;
  EXPECT_EQ(value[3], gotplt);           // DT_PLTGOT
  EXPECT_EQ(value[2], 24u);              // DT_PLTRELSZ
  EXPECT_EQ(value[23], t->srelplt->vma);  // DT_JMPREL
  EXPECT_EQ(elf_section_data(t->splt)->this_hdr.sh_entsize, 4u);
  EXPECT_EQ(elf_section_data(hs.htab()->plt_got)->this_hdr.sh_entsize, 8u);
  EXPECT_EQ(elf_section_data(t->sgotplt)->this_hdr.sh_entsize, 4u);

  // The PLT's FDE: the template, the PLT's size and its start.
  const bytes eh = section_bytes(htab->plt_eh_frame);
  ASSERT_EQ(eh.size(), 64u);
  EXPECT_EQ(bytes_at(eh, 0, 0x20), bytes(elf_i386_lazy_plt.eh_frame_plt,
                                         elf_i386_lazy_plt.eh_frame_plt + 0x20));
  EXPECT_EQ(word_at(eh, 0x24), 64u);
  EXPECT_EQ(word_at(eh, 0x20), plt - (htab->plt_eh_frame->vma + 0x20));
}

// With indirect-branch tracking the calls go through .plt.sec, whose
// entries hold the GOT fields; the .plt entries only push and jump.
TEST(DynamicPlt, IbtEntriesInPltAndPltSec) {
  Harness hs;
  ASSERT_NO_FATAL_FAILURE(adjust_calls(hs, true));
  ASSERT_TRUE(hs.size());
  elf_x86_link_table* htab = hs.htab();
  obk_elf_link_hash_table* t = &htab->elf;
  ASSERT_NE(htab->plt_second, nullptr);
  EXPECT_EQ(t->splt->size, 64u);
  EXPECT_EQ(htab->plt_second->size, 48u);
  EXPECT_EQ(htab->plt_got->size, 16u);
  obk_elf_link_hash_entry* f1 = hs.sym("f1");
  EXPECT_EQ(f1->root.u.def.section, htab->plt_second);
  hs.place();
  hs.finish("f1");
  ASSERT_TRUE(hs.finish_sections());
  const uint32_t gotplt = t->sgotplt->vma;
  const uint32_t o = f1->plt_use.offset;
  const uint32_t s = x86_entry(f1)->plt_second.offset;
  const uint32_t slot = (o / 16 - 1 + 3) * 4;
  EXPECT_EQ(bytes_at(section_bytes(t->splt), 0, 16),
            cat({{0xff, 0x35}, le32(gotplt + 4), {0xff, 0x25}, le32(gotplt + 8),
                 {0x0f, 0x1f, 0x40, 0x00}}));
  EXPECT_EQ(bytes_at(section_bytes(t->splt), o, 16),
            cat({{0xf3, 0x0f, 0x1e, 0xfb, 0x68}, le32(0), {0xe9}, le32(0u - (o + 10 + 4)),
                 {0x66, 0x90}}));
  EXPECT_EQ(bytes_at(section_bytes(htab->plt_second), s, 16),
            cat({{0xf3, 0x0f, 0x1e, 0xfb, 0xff, 0x25}, le32(gotplt + slot),
                 {0x66, 0x0f, 0x1f, 0x44, 0x00, 0x00}}));
  EXPECT_EQ(word_at(section_bytes(t->sgotplt), slot), t->splt->vma + o);
}

// Data of the shared library: a copy relocation in .dynbss, or in
// .data.rel.ro for read-only data, where code refers to it absolutely;
// none where only writable data does, or where the link forbids copies.
TEST(DynamicCopy, CopyRelocationsAndTheDynamicRelocationsThatStay) {
  struct Case {
    const char* input;
    const char* symbol;
    bool nocopyreloc;
    const char* copy_section;  // null: no copy
    const char* relocs;        // the dynamic relocation section that keeps them
    uint32_t relocs_size;
  };
  for (const Case& c : {Case{"copyrefs.o", "shared_ro", false, ".data.rel.ro", ".rel.data", 8},
                        Case{"copyrefs.o", "shared_var", false, nullptr, ".rel.data", 8},
                        Case{"textrel.o", "shared_var", false, ".dynbss", ".rel.text", 0},
                        Case{"textrel.o", "shared_var", true, nullptr, ".rel.text", 8}}) {
    SCOPED_TRACE(std::string(c.input) + " " + c.symbol);
    Harness hs;
    hs.add(c.input);
    hs.add_shared("libshared.so");
    hs.dynamic();
    hs.info().nocopyreloc = c.nocopyreloc;
    ASSERT_TRUE(hs.setup());
    ASSERT_TRUE(hs.scan());
    ASSERT_TRUE(hs.adjust());
    ASSERT_TRUE(hs.size());
    obk_elf_link_hash_entry* h = hs.sym(c.symbol);
    obk_section* relocs = hs.made(c.relocs);
    EXPECT_EQ(relocs != nullptr ? relocs->size : 0u, c.relocs_size);
    if (c.copy_section == nullptr) {
      EXPECT_FALSE(h->wants_copy);
      EXPECT_EQ(h->root.u.def.section->owner->file_flags & OBK_FILE_DYNAMIC, OBK_FILE_DYNAMIC);
      continue;
    }
    obk_section* copy = hs.made(c.copy_section);
    const bool relro = std::string(c.copy_section) == ".data.rel.ro";
    obk_section* copy_rel = hs.made(relro ? ".rel.data.rel.ro" : ".rel.bss");
    EXPECT_TRUE(h->wants_copy);
    EXPECT_EQ(h->root.u.def.section, copy);
    EXPECT_EQ(h->root.u.def.value, 0u);
    EXPECT_EQ(copy->size, 4u);
    EXPECT_EQ(copy_rel->size, 8u);
    hs.place();
    hs.finish(c.symbol);
    const std::vector<elf_internal_rela> rec = hs.records(copy_rel);
    ASSERT_EQ(rec.size(), 1u);
    EXPECT_EQ(rec[0].r_offset, copy->vma);
    EXPECT_EQ(rec[0].r_info, dyn(h) << 8 | R_386_COPY);
  }
}

// textrel.o without copy relocations keeps a dynamic relocation in .text:
// DF_TEXTREL and DT_TEXTREL, the map line, and the warning where the link
// checks text relocations of this output.
TEST(DynamicTextrel, RelocationAgainstASymbolInReadOnlySection) {
  const std::string map =
      "map textrel.o: dynamic relocation against `shared_var' in read-only section `.text'\n";
  const std::string warning =
      "message LD: textrel.o: warning: relocation against `shared_var' in read-only section "
      "`.text'\n";
  struct Case {
    int check;
    std::vector<std::string> calls;
  };
  for (const Case& c : {Case{OBK_TEXTREL_CHECK_NONE, {map}},
                        Case{OBK_TEXTREL_CHECK_WARN_PIC, {map}},  // not position-independent
                        Case{OBK_TEXTREL_CHECK_ERROR, {map, warning}}}) {
    SCOPED_TRACE(c.check);
    Harness hs;
    hs.add("textrel.o");
    hs.add_shared("libshared.so");
    hs.dynamic();
    hs.info().nocopyreloc = true;
    hs.info().textrel_check = c.check;
    ASSERT_TRUE(hs.setup());
    ASSERT_TRUE(hs.scan());
    ASSERT_TRUE(hs.adjust());
    linktest::calls().clear();
    ASSERT_TRUE(hs.size());
    EXPECT_EQ(linktest::calls(), c.calls);
    EXPECT_NE(hs.info().dt_flags & OBK_DF_TEXTREL, 0u);
    EXPECT_EQ(dynamic_entries(hs.made(".dynamic")).back().first, 22u);  // DT_TEXTREL
  }
}

// A library whose code holds the address of a variable of its own: the
// local relocation in .text sets DF_TEXTREL with its own warning.
TEST(DynamicTextrel, LocalRelocationInReadOnlySectionOfALibrary) {
  Harness hs(OBK_LINK_SHARED);
  hs.add("copyrefs.o");
  hs.dynamic();
  hs.info().textrel_check = OBK_TEXTREL_CHECK_WARN_PIC;
  ASSERT_TRUE(hs.setup());
  ASSERT_TRUE(hs.scan());
  ASSERT_TRUE(hs.adjust());
  linktest::calls().clear();
  ASSERT_TRUE(hs.size());
  EXPECT_EQ(linktest::calls(),
            (std::vector<std::string>{
                "message LD: copyrefs.o: warning: relocation in read-only section `.text'\n"}));
  // .text: the local one and the one against shared_ro; .data: shared_var.
  EXPECT_EQ(hs.made(".rel.text")->size, 16u);
  EXPECT_EQ(hs.made(".rel.data")->size, 8u);
  EXPECT_EQ(dynamic_entries(hs.made(".dynamic")).back().first, 22u);
}

// IFUNC relocations in a read-only segment cannot be applied.
TEST(DynamicTextrel, IfuncRelocationsInReadOnlySegmentFailTheLink) {
  Harness hs(OBK_LINK_SHARED);
  obk_handle* in = hs.add("ifunc.o");
  hs.dynamic();
  ASSERT_TRUE(hs.setup());
  hs.retype(in, ".text", 0x14, R_386_PLT32);  // the call, as PIC code makes it
  ASSERT_TRUE(hs.scan());
  ASSERT_TRUE(hs.adjust());
  linktest::calls().clear();
  obk_set_error(OBK_ERR_NONE);
  EXPECT_FALSE(hs.size());
  EXPECT_EQ(linktest::calls(),
            (std::vector<std::string>{"message LD: read-only segment has dynamic IFUNC "
                                      "relocations; recompile with -fPIC\n"}));
  EXPECT_EQ(obk_current_error(), OBK_ERR_BAD_VALUE);
  EXPECT_TRUE(hs.htab()->readonly_dynrelocs_against_ifunc);
}

// A position-independent executable that stores an IFUNC's address in
// data: the pointer needs a run-time relocation of its own in .rel.ifunc
// (the section every position-independent output uses), the call a PLT
// entry whose slot the loader fills with the resolver's choice; the GOT
// load is served by that slot.
TEST(DynamicIfunc, PieStoresTheAddressThroughRelIfunc) {
  Harness hs(OBK_LINK_PIE);
  hs.add("ifunc-pic.o");
  hs.dynamic();
  ASSERT_TRUE(hs.setup());
  ASSERT_NE(hs.htab()->elf.irelifunc, nullptr);
  ASSERT_TRUE(hs.scan());
  ASSERT_TRUE(hs.adjust());
  ASSERT_TRUE(hs.size());
  obk_elf_link_hash_entry* chosen = hs.sym("chosen");
  EXPECT_EQ(hs.htab()->elf.irelifunc->size, 8u);  // in_data
  EXPECT_EQ(chosen->plt_use.offset, 16u);          // after PLT0
  EXPECT_EQ(hs.htab()->elf.splt->size, 32u);
  EXPECT_EQ(hs.htab()->elf.srelplt->size, 8u);
  EXPECT_EQ(chosen->got_use.offset, ~0u);
}

// GOT slots of a library: GLOB_DAT with a zero slot for a preemptible
// symbol, RELATIVE for one the library binds to itself.
TEST(DynamicGot, LibrarySlotsGlobDatOrRelative) {
  for (bool symbolic : {false, true}) {
    SCOPED_TRACE(symbolic);
    Harness hs(OBK_LINK_SHARED);
    obk_handle* in = hs.add("got-norelax.o");
    hs.dynamic();
    ASSERT_TRUE(hs.setup());
    hs.info().symbolic = symbolic;
    // The export pass gives the library's symbols their .dynsym slots.
    for (const char* name : {"ext_var", "def_var", "ext_fn"})
      ASSERT_TRUE(obk_elf_record_dynamic_symbol(&hs.info(), hs.sym(name)));
    ASSERT_TRUE(hs.scan());
    ASSERT_TRUE(hs.adjust());
    ASSERT_TRUE(hs.size());
    obk_elf_link_hash_table* t = &hs.htab()->elf;
    EXPECT_EQ(t->sgot->size, 12u);
    EXPECT_EQ(t->srelgot->size, 24u);
    hs.place();
    ASSERT_TRUE(hs.relocate(in, ".text"));
    for (const char* name : {"ext_var", "def_var"}) hs.finish(name);
    const std::vector<elf_internal_rela> rec = hs.records(t->srelgot);
    ASSERT_GE(rec.size(), 2u);
    const uint32_t ext = hs.sym("ext_var")->got_use.offset & ~1u;
    const uint32_t def = hs.sym("def_var")->got_use.offset & ~1u;
    EXPECT_EQ(rec[0].r_offset, t->sgot->vma + ext);
    EXPECT_EQ(rec[0].r_info, dyn(hs.sym("ext_var")) << 8 | R_386_GLOB_DAT);
    EXPECT_EQ(word_at(section_bytes(t->sgot), ext), 0u);
    EXPECT_EQ(rec[1].r_offset, t->sgot->vma + def);
    if (symbolic) {
      EXPECT_EQ(rec[1].r_info, uint32_t{R_386_RELATIVE});
      EXPECT_EQ(word_at(section_bytes(t->sgot), def), hs.address_of("def_var"));
    } else {
      EXPECT_EQ(rec[1].r_info, dyn(hs.sym("def_var")) << 8 | R_386_GLOB_DAT);
      EXPECT_EQ(word_at(section_bytes(t->sgot), def), 0u);
    }
  }
}

// R_386_PC32 from a library's code to its own function: nothing to
// relocate at load time once the function binds locally.
TEST(DynamicRelocs, PcRelativeCallsToALocallyBoundFunctionNeedNone) {
  for (bool hidden : {true, false}) {
    SCOPED_TRACE(hidden);
    Harness hs(OBK_LINK_SHARED);
    hs.add("textrel.o");
    hs.dynamic();
    ASSERT_TRUE(hs.setup());
    obk_elf_link_hash_entry* helper = hs.sym("helper");
    if (hidden)
      helper->other = STV_HIDDEN;
    else
      ASSERT_TRUE(obk_elf_record_dynamic_symbol(&hs.info(), helper));
    ASSERT_TRUE(hs.scan());
    ASSERT_TRUE(hs.adjust());
    ASSERT_TRUE(hs.size());
    EXPECT_EQ(x86_entry(helper)->dyn_relocs == nullptr, hidden);
    // calls twice and shared_var once, all absolute; helper's call.
    EXPECT_EQ(hs.made(".rel.text")->size, hidden ? 24u : 32u);
  }
}

// GOT and relocation space by TLS GOT kind.
TEST(DynamicGot, SpaceByTlsKind) {
  struct Case {
    int output;
    uint8_t kind;
    bool dynamic;
    uint32_t got, relgot, gotplt, relplt;  // growth
    bool has_got;
  };
  const Case cases[] = {
      {OBK_LINK_SHARED, GOT_NORMAL, true, 4, 8, 0, 0, true},
      {OBK_LINK_SHARED, GOT_TLS_GD, false, 8, 8, 0, 0, true},
      {OBK_LINK_SHARED, GOT_TLS_GD, true, 8, 16, 0, 0, true},
      {OBK_LINK_SHARED, GOT_TLS_IE_POS, true, 4, 8, 0, 0, true},
      {OBK_LINK_SHARED, GOT_TLS_IE_BOTH, true, 8, 16, 0, 0, true},
      {OBK_LINK_SHARED, GOT_TLS_GDESC, true, 0, 0, 8, 8, false},
      {OBK_LINK_SHARED, GOT_TLS_GD_BOTH, true, 8, 16, 8, 8, true},
      {OBK_LINK_EXECUTABLE, GOT_TLS_IE_POS, false, 0, 0, 0, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.kind) + (c.dynamic ? " dynamic" : "") +
                 (c.output == OBK_LINK_SHARED ? " shared" : " executable"));
    Harness hs(c.output);
    hs.add("tls-def.o");
    hs.dynamic();
    ASSERT_TRUE(hs.setup());
    obk_elf_link_hash_table* t = &hs.htab()->elf;
    obk_elf_link_hash_entry* h = elf_entry_lookup(t, "tls_sym", true, true, false);
    h->root.type = obk_link_hash_undefined;
    h->got_use.refcount = 1;
    x86_entry(h)->tls_type = c.kind;
    if (c.dynamic) ASSERT_TRUE(obk_elf_record_dynamic_symbol(&hs.info(), h));
    const uint32_t got = t->sgot->size, relgot = t->srelgot->size;
    const uint32_t gotplt = t->sgotplt->size, relplt = t->srelplt->size;
    ASSERT_TRUE(elf_x86_size_symbol_dynrelocs(h, &hs.info()));
    EXPECT_EQ(t->sgot->size - got, c.got);
    EXPECT_EQ(t->srelgot->size - relgot, c.relgot);
    EXPECT_EQ(t->sgotplt->size - gotplt, c.gotplt);
    EXPECT_EQ(t->srelplt->size - relplt, c.relplt);
    if (c.has_got)
      EXPECT_EQ(h->got_use.offset, got);
    else
      EXPECT_EQ(h->got_use.offset, got_tls_gdesc_any(c.kind) ? ~1u : ~0u);
    // The descriptor lies past the header in .got.plt (no jump slots yet).
    EXPECT_EQ(x86_entry(h)->tlsdesc_got, got_tls_gdesc_any(c.kind) ? gotplt : ~0u);
  }
}

// The classes by which dynamic relocations are sorted: by type, except
// that a relocation against an IFUNC dynamic symbol is an IFUNC one.
TEST(DynamicRelocs, TypeClasses) {
  Harness hs;
  hs.add("textrel.o");
  hs.dynamic();
  ASSERT_TRUE(hs.setup());
  obk_section* dynsym = hs.htab()->elf.dynsym;
  uint8_t symbols[32] = {};
  symbols[16 + 12] = elf_st_info(STB_GLOBAL, STT_GNU_IFUNC);  // symbol 1's st_info
  struct Case {
    uint32_t symbol;
    unsigned type;
    bool with_dynsym;
    int expect;
  };
  for (const Case& c : {Case{0, R_386_RELATIVE, true, X86_RELOC_CLASS_RELATIVE},
                        Case{0, R_386_JUMP_SLOT, true, X86_RELOC_CLASS_PLT},
                        Case{0, R_386_COPY, true, X86_RELOC_CLASS_COPY},
                        Case{0, R_386_IRELATIVE, true, X86_RELOC_CLASS_IFUNC},
                        Case{0, R_386_32, true, X86_RELOC_CLASS_NORMAL},
                        Case{1, R_386_GLOB_DAT, true, X86_RELOC_CLASS_IFUNC},
                        Case{1, R_386_JUMP_SLOT, true, X86_RELOC_CLASS_IFUNC},
                        Case{1, R_386_GLOB_DAT, false, X86_RELOC_CLASS_NORMAL}}) {
    dynsym->contents = c.with_dynsym ? symbols : nullptr;
    dynsym->size = c.with_dynsym ? 32 : 0;
    const elf_internal_rela rel{0, c.symbol << 8 | c.type, 0};
    EXPECT_EQ(elf_i386_reloc_type_class(&hs.info(), nullptr, &rel), c.expect)
        << c.symbol << " " << c.type;
  }
  dynsym->contents = nullptr;
}
