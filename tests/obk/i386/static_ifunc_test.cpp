// Static programs: the sizing and finishing that a link without dynamic
// sections needs: IFUNC symbols through .iplt, .igot.plt and .rel.iplt
// (R_386_IRELATIVE), GOT slots, and the .got.plt that nothing uses.
#include <gtest/gtest.h>

#include <algorithm>

#include "link_harness.h"

using i386link::bytes_at;
using i386link::Harness;
using i386link::word_at;

namespace {

using bytes = std::vector<uint8_t>;

bool has_call(const std::string& line) {
  const std::vector<std::string>& c = linktest::calls();
  return std::find(c.begin(), c.end(), line) != c.end();
}

bytes section_bytes(const obk_section* s) {
  return s->contents != nullptr ? bytes(s->contents, s->contents + s->size) : bytes{};
}

}  // namespace

// ifunc-static.o: callme and the local lchoice called through the PLT,
// gotonly loaded through the GOT, the local lvar read from the GOT; the
// three IFUNC symbols resolve through pick (.text+6).
TEST(StaticIfunc, SizedIntoTheIpltAndFinishedAsIrelative) {
  Harness hs;
  obk_handle* in = hs.add("ifunc-static.o");
  ASSERT_TRUE(hs.setup());
  ASSERT_TRUE(hs.scan());
  ASSERT_TRUE(hs.size());
  elf_x86_link_table* htab = hs.htab();
  obk_elf_link_hash_table* t = &htab->elf;

  // Non-lazy entries for callme and then the local; the GOT holds lvar
  // (locals come first) and gotonly; .rel.iplt holds the three IRELATIVE
  // records.
  obk_elf_link_hash_entry* callme = hs.sym("callme");
  obk_elf_link_hash_entry* gotonly = hs.sym("gotonly");
  EXPECT_EQ(callme->plt_use.offset, 0u);
  EXPECT_EQ(callme->got_use.offset, ~0u);
  EXPECT_EQ(gotonly->plt_use.offset, ~0u);
  EXPECT_EQ(gotonly->got_use.offset, 4u);
  elf_x86_link_entry* lchoice = _obk_x86_elf_local_entry_for(hs.htab(), in, 4, false);
  ASSERT_NE(lchoice, nullptr);
  EXPECT_EQ(lchoice->elf.plt_use.offset, 8u);
  EXPECT_EQ(elf_local_got_offsets(in)[5], 0u);
  EXPECT_EQ(t->iplt->size, 16u);
  EXPECT_EQ(t->iplt->alignment_power, 3u);
  EXPECT_EQ(t->igotplt->size, 8u);
  EXPECT_EQ(t->irelplt->size, 24u);
  EXPECT_EQ(t->irelplt->reloc_count, 0u);  // counts the records written from now on
  EXPECT_EQ(t->sgot->size, 8u);
  EXPECT_EQ(t->sgotplt->size, 12u);
  EXPECT_EQ(htab->next_irelative_index, 2u);
  EXPECT_NE(t->srelgot->flags & OBK_SEC_EXCLUDE, 0u);
  EXPECT_EQ(t->iplt->flags & OBK_SEC_EXCLUDE, 0u);

  // .igot.plt follows the .got.plt header in one output section, whose
  // start the GOT loads are relative to.
  hs.place(0x10000, {{".got.plt", 0x30000}});
  t->igotplt->output_section = t->sgotplt;
  t->igotplt->output_offset = 12;
  ASSERT_TRUE(hs.relocate(in, ".text"));
  linktest::calls().clear();
  hs.finish("callme");
  hs.finish("gotonly");
  ASSERT_TRUE(hs.finish_sections());

  const uint32_t pick = hs.address_of(in, ".text") + 6;
  const uint32_t igotplt = 0x3000c;
  const uint32_t got = t->sgot->vma;
  const bytes iplt = section_bytes(t->iplt);
  for (uint32_t k = 0; k < 2; ++k) {
    // jmp *slot; xchg %ax,%ax
    const uint32_t slot = igotplt + 4 * k;
    EXPECT_EQ(bytes_at(iplt, 8 * k, 8),
              (bytes{0xff, 0x25, static_cast<uint8_t>(slot), static_cast<uint8_t>(slot >> 8),
                     static_cast<uint8_t>(slot >> 16), static_cast<uint8_t>(slot >> 24), 0x66,
                     0x90}));
    EXPECT_EQ(word_at(section_bytes(t->igotplt), 4 * k), pick);
  }
  EXPECT_EQ(word_at(section_bytes(t->sgot), 4), pick);
  // The PLT slots' records are placed from the end backwards, the GOT's
  // appended.
  std::vector<elf_internal_rela> rel = hs.records(t->irelplt);
  ASSERT_EQ(rel.size(), 3u);
  EXPECT_EQ(rel[0].r_offset, got + 4);
  EXPECT_EQ(rel[1].r_offset, igotplt + 4);
  EXPECT_EQ(rel[2].r_offset, igotplt);
  for (const elf_internal_rela& r : rel) EXPECT_EQ(r.r_info, uint32_t{R_386_IRELATIVE});
  for (const char* name : {"callme", "gotonly", "lchoice"})
    EXPECT_TRUE(has_call(std::string("map Local IFUNC function `") + name +
                         "' in ifunc-static.o\n"));
  // Without .dynamic the .got.plt header is zeros.
  EXPECT_EQ(section_bytes(t->sgotplt), bytes(12, 0));

  // The call reaches the .iplt entry; the GOT loads are .got.plt-relative.
  const bytes& text = hs.contents(in, ".text");
  const uint32_t text_addr = hs.address_of(in, ".text");
  EXPECT_EQ(word_at(text, 0xd), t->iplt->vma - (text_addr + 0xd) - 4);
  EXPECT_EQ(word_at(text, 0x13), got + 4 - t->sgotplt->vma);
  EXPECT_EQ(word_at(text, 0x19), got - t->sgotplt->vma);
  EXPECT_EQ(word_at(text, 0x1e), t->iplt->vma + 8 - (text_addr + 0x1e) - 4);
  EXPECT_EQ(word_at(section_bytes(t->sgot), 0), hs.address_of(in, ".data"));
}

// ifunc.o: chosen called and its address taken in code and in data: one
// PLT entry serves as its address everywhere.
TEST(StaticIfunc, PointerEqualityThroughThePltEntry) {
  Harness hs;
  obk_handle* in = hs.add("ifunc.o");
  ASSERT_TRUE(hs.setup());
  ASSERT_TRUE(hs.scan());
  ASSERT_TRUE(hs.size());
  obk_elf_link_hash_table* t = &hs.htab()->elf;
  EXPECT_EQ(hs.sym("chosen")->plt_use.offset, 0u);
  EXPECT_EQ(t->irelplt->size, 8u);  // no relocation for the data reference
  hs.place();
  ASSERT_TRUE(hs.relocate(in, ".data"));
  elf_raw_symbol sym = hs.finish("chosen");
  EXPECT_EQ(word_at(hs.contents(in, ".data"), 0), t->iplt->vma);
  // The symbol stays the resolver's definition in a static program.
  EXPECT_EQ(sym.st_shndx, 1);
  EXPECT_EQ(sym.st_value, hs.address_of("chosen"));
  std::vector<elf_internal_rela> rel = hs.records(t->irelplt);
  ASSERT_EQ(rel.size(), 1u);
  EXPECT_EQ(rel[0].r_offset, t->igotplt->vma);
}

// A .got.plt of only its header, with neither GOT entries nor references
// to _GLOBAL_OFFSET_TABLE_, leaves the output, and the symbol becomes
// undefined (on Solaris it stays).
TEST(StaticGot, AnUnusedGotPltGoesWithItsSymbol) {
  struct Case {
    const char* input;
    const obk_target* target;
    uint32_t gotplt_size;
    bool symbol_defined;
  };
  for (const Case& c : {Case{"textrel.o", nullptr, 0, false},
                        Case{"textrel.o", &elf32_i386_sol2_vec, 0, true},
                        Case{"got-norelax.o", nullptr, 12, true}}) {
    SCOPED_TRACE(std::string(c.input) + (c.target != nullptr ? c.target->name : ""));
    Harness hs(OBK_LINK_EXECUTABLE, c.target);
    obk_handle* in = hs.add(c.input);
    ASSERT_TRUE(hs.setup());
    ASSERT_TRUE(hs.scan());
    ASSERT_TRUE(hs.size());
    obk_elf_link_hash_table* t = &hs.htab()->elf;
    EXPECT_EQ(t->sgotplt->size, c.gotplt_size);
    EXPECT_EQ((t->sgotplt->flags & OBK_SEC_EXCLUDE) != 0, c.gotplt_size == 0);
    obk_elf_link_hash_entry* got = t->got_symbol;
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(elf_entry_is_defined(got), c.symbol_defined);
    if (!c.symbol_defined) {
      EXPECT_EQ(got->root.type, obk_link_hash_undefined);
      EXPECT_EQ(got->root.u.undef.abfd, in);
      EXPECT_FALSE(got->root.linker_def);
      EXPECT_FALSE(got->def_by_regular);
      EXPECT_FALSE(got->ref_by_regular);
    }
  }
}

// got-norelax.o in a static program: one slot per symbol, no dynamic
// relocation; the slots are filled when relocating.
TEST(StaticGot, SlotsWithoutDynamicRelocations) {
  Harness hs;
  obk_handle* in = hs.add("got-norelax.o");
  ASSERT_TRUE(hs.setup());
  ASSERT_TRUE(hs.scan());
  ASSERT_TRUE(hs.size());
  obk_elf_link_hash_table* t = &hs.htab()->elf;
  std::vector<uint32_t> offsets;
  for (const char* name : {"ext_var", "def_var", "ext_fn"})
    offsets.push_back(hs.sym(name)->got_use.offset);
  std::sort(offsets.begin(), offsets.end());
  EXPECT_EQ(offsets, (std::vector<uint32_t>{0, 4, 8}));
  EXPECT_EQ(hs.sym("hid_var")->got_use.offset, ~0u);
  EXPECT_EQ(t->sgot->size, 12u);
  EXPECT_EQ(t->srelgot->size, 0u);
  hs.place();
  ASSERT_TRUE(hs.relocate(in, ".text"));
  const uint32_t def_var = hs.address_of("def_var");
  EXPECT_EQ(word_at(section_bytes(t->sgot), hs.sym("def_var")->got_use.offset & ~1u), def_var);
  EXPECT_EQ(t->srelgot->reloc_count, 0u);
}
