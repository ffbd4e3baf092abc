// The i386 relocate-section hook: the ia16 segment kinds and overflow,
// GOT and PLT forms, dynamic pointer relocations, IFUNC, relocatable links,
// and the failures with their messages.
#include <gtest/gtest.h>

#include "link_harness.h"

using i386link::bytes_at;
using i386link::Harness;
using i386link::word_at;
using test_common::LibraryMessages;

namespace {

using bytes = std::vector<uint8_t>;

// Little-endian read: the bytes 45 03 at offset give 0x0345. There is no bounds check, so offset +
// 1 must lie inside the vector.
uint16_t half_at(const std::vector<uint8_t>& b, uint32_t offset) {
  return static_cast<uint16_t>(b[offset] | b[offset + 1] << 8);
}

// True when a logged linker callback, passed through plain, equals line exactly. The comparison
// covers the whole text, so a map message must be given with its closing newline.
bool has_call(const std::string& line) {
  for (const std::string& c : linktest::calls())
    if (i386link::plain(c) == line) return true;
  return false;
}

}  // namespace

// ia16.o: the words of h, each moving a segment of far_data into a register,
// given the ia16 kinds; far_data at 0x3450, loaded at 0x4450.
TEST(RelocateIa16, SegmentKinds) {
  Harness hs;
  obk_handle* in = hs.add("ia16.o");
  ASSERT_TRUE(hs.setup());
  // The types are changed between setup and scan, so that the checks and the relocation step both
  // see the ia16 kinds.
  hs.retype(in, ".text", 0x01, R_386_SEG16);
  hs.retype(in, ".text", 0x04, R_386_SEGRELATIVE);
  hs.retype(in, ".text", 0x07, R_386_OZSEG16);
  hs.retype(in, ".text", 0x0a, R_386_OZRELSEG16);
  hs.retype(in, ".text", 0x0d, R_386_SUB16);
  ASSERT_TRUE(hs.scan());
  hs.place(0x10000, {{".fardata", 0x3450}, {".bigdata", 0x12340}});
  // With the load address 0x1000 above the link address, the segment kinds and the OZ kinds give
  // different values: 0x3450 >> 4 is 0x345, while (0x4450 - 0x3450) >> 4 is 0x100.
  hs.section(in, ".fardata")->lma = 0x4450;
  ASSERT_TRUE(hs.relocate(in, ".text")) << LibraryMessages::all();
  const std::vector<uint8_t>& t = hs.contents(in, ".text");
  EXPECT_EQ(half_at(t, 0x01), 0x0345);  // the paragraph of 0x3450
  EXPECT_EQ(half_at(t, 0x04), 0x0345);
  EXPECT_EQ(half_at(t, 0x07), 0x0100);  // loaded 0x100 paragraphs above its address
  EXPECT_EQ(half_at(t, 0x0a), 0x0100);
  EXPECT_EQ(half_at(t, 0x0d), 0xcbb0);  // 0 - 0x3450
  // The SUB16 result is negative and is stored modulo 0x10000 (0x10000 - 0x3450 = 0xcbb0). That
  // wrap must not be reported as an overflow.
  EXPECT_TRUE(linktest::calls().empty());
}

// A 16-bit word cannot hold 0x12340, so the lone word is reported. In the pair at offset 2 the
// same value is added and then subtracted, which leaves 0 and must raise no report for the
// intermediate value.
TEST(RelocateIa16, SixteenBitOverflowAndTheSubtractedPair) {
  Harness hs;
  obk_handle* in = hs.add("ia16.o");
  ASSERT_TRUE(hs.setup());
  // .data: a word of big (0x12340) alone, then big - big at one offset.
  elf_internal_rela* first = hs.record(in, ".data", 0x0);
  // The three records are looked up by their original offsets before any is edited, because moving
  // one to another offset changes what a later lookup finds.
  elf_internal_rela* add = hs.record(in, ".data", 0x2);
  elf_internal_rela* sub = hs.record(in, ".data", 0x4);
  // The low 8 bits of r_info are the type and the rest is the symbol index. Keeping the upper bits
  // of the first record makes both halves of the pair refer to big.
  add->r_info = (first->r_info & ~0xffu) | R_386_16;
  sub->r_info = (first->r_info & ~0xffu) | R_386_SUB16;
  sub->r_offset = 2;
  ASSERT_TRUE(hs.scan());
  hs.place(0x10000, {{".fardata", 0x3450}, {".bigdata", 0x12340}});
  // An overflow goes through the linker callback and does not fail the section, so relocate still
  // returns true.
  ASSERT_TRUE(hs.relocate(in, ".data"));
  const std::vector<uint8_t>& d = hs.contents(in, ".data");
  EXPECT_EQ(half_at(d, 0x2), 0);
  EXPECT_EQ(linktest::calls(), (std::vector<std::string>{"overflow big R_386_16 .data+0"}));
}

// 0x3458 lies 8 bytes past a 16-byte boundary, and its distance to the load address, 0xff8, is no
// whole number of paragraphs. The section must fail with a message and an error code instead of
// storing a rounded paragraph.
TEST(RelocateIa16, SegmentParagraphOfAnUnalignedSectionFails) {
  Harness hs;
  obk_handle* in = hs.add("ia16.o");
  ASSERT_TRUE(hs.setup());
  hs.retype(in, ".text", 0x07, R_386_OZSEG16);
  ASSERT_TRUE(hs.scan());
  hs.place(0x10000, {{".fardata", 0x3458}});
  hs.section(in, ".fardata")->lma = 0x4450;
  LibraryMessages messages;
  EXPECT_FALSE(hs.relocate(in, ".text"));
  EXPECT_EQ(i386link::plain(LibraryMessages::all()),
            "ia16.o: R_386_OZSEG16 or R_386_OZRELSEG16 with unaligned section `.fardata'\n");
  EXPECT_EQ(obk_current_error(), OBK_ERR_BAD_VALUE);
}

TEST(Relocate, UnrecognizedTypeStopsTheSection) {
  Harness hs;
  obk_handle* in = hs.add("ia16.o");
  ASSERT_TRUE(hs.setup());
  ASSERT_TRUE(hs.scan());
  // The type is changed after scan, so the checks have already accepted the section and it is the
  // relocation step that meets the unknown type. 44 is the 0x2c of the message.
  hs.retype(in, ".text", 0x01, 44);
  hs.place();
  LibraryMessages messages;
  EXPECT_FALSE(hs.relocate(in, ".text"));
  ASSERT_FALSE(LibraryMessages::messages().empty());
  EXPECT_EQ(i386link::plain(LibraryMessages::messages()[0]),
            "ia16.o: unrecognized relocation type 0x2c in section `.text'");
}

// The policy decides between error, warning and silence only for default visibility. A hidden
// symbol cannot be supplied by another module at run time, so it is reported as an error even
// under the ignore policy.
TEST(Relocate, UndefinedSymbolsFollowThePolicyAndVisibility) {
  struct Case {
    int policy;
    unsigned visibility;
    const char* expect;  // null: not reported
  };
  for (const Case& c : {Case{OBK_UNRESOLVED_REPORT_ERROR, STV_DEFAULT,
                             "undefined shared_var .text+0x11 error"},
                        Case{OBK_UNRESOLVED_WARN, STV_DEFAULT,
                             "undefined shared_var .text+0x11 warning"},
                        Case{OBK_UNRESOLVED_IGNORE, STV_DEFAULT, nullptr},
                        Case{OBK_UNRESOLVED_IGNORE, STV_HIDDEN,
                             "undefined shared_var .text+0x11 error"}}) {
    Harness hs;
    obk_handle* in = hs.add("textrel.o");
    ASSERT_TRUE(hs.setup());
    ASSERT_TRUE(hs.scan());
    hs.info().unresolved_syms_in_objects = c.policy;
    hs.sym("shared_var")->other = static_cast<uint8_t>(c.visibility);
    hs.place();
    // Anything logged by the earlier steps is dropped, so that the comparison below covers the
    // relocation step alone.
    linktest::calls().clear();
    // Reporting an undefined symbol does not stop the section: relocate returns true in all four
    // cases, and the callback carries the severity.
    EXPECT_TRUE(hs.relocate(in, ".text"));
    if (c.expect == nullptr)
      EXPECT_TRUE(linktest::calls().empty());
    else
      EXPECT_EQ(linktest::calls(), (std::vector<std::string>{c.expect}));
  }
}

TEST(Relocate, UnresolvableWhenTheDefiningSectionHasNoOutput) {
  Harness hs;
  obk_handle* in = hs.add("textrel.o");
  ASSERT_TRUE(hs.setup());
  ASSERT_TRUE(hs.scan());
  hs.place();
  // Without an output section the address of calls cannot be computed. The section is detached
  // only after place, so the rest of the layout stays valid and the first record, at 0x1, is the
  // one that fails.
  hs.section(in, ".bss")->output_section = nullptr;
  LibraryMessages messages;
  EXPECT_FALSE(hs.relocate(in, ".text"));
  EXPECT_EQ(i386link::plain(LibraryMessages::all()),
            "textrel.o(.text+0x1): unresolvable R_386_32 relocation against symbol `calls'\n");
}

TEST(Relocate, StaticExecutableAppliesAbsoluteAndPcRelative) {
  Harness hs;
  obk_handle* in = hs.add("textrel.o");
  ASSERT_TRUE(hs.setup());
  ASSERT_TRUE(hs.scan());
  hs.place();
  ASSERT_TRUE(hs.relocate(in, ".text"));
  const std::vector<uint8_t>& t = hs.contents(in, ".text");
  const uint32_t text = hs.address_of(in, ".text");
  // The field's own addend is zero here, so the word becomes the plain address of calls. The call
  // further down starts from -4: a helper at the start of .text would give 0 - 0x24 - 4, stored as
  // 0xffffffd8.
  EXPECT_EQ(word_at(t, 0x01), hs.address_of("calls"));
  // call helper: the target minus the end of the call (the field's -4).
  EXPECT_EQ(word_at(t, 0x24), hs.address_of("helper") - (text + 0x24) - 4);
}

TEST(Relocate, SharedLibraryPointerRelocations) {
  Harness hs(OBK_LINK_SHARED);
  obk_handle* in = hs.add("textrel.o");
  hs.add("tls-def.o");  // any input for a second object
  ASSERT_TRUE(hs.setup());
  ASSERT_TRUE(hs.scan());
  // The test assigns the dynamic index itself. It must be set before relocate, which puts it into
  // the upper bits of r_info: (5 << 8) | R_386_32.
  hs.sym("shared_var")->dyn_index = 5;
  obk_section* rel_text = elf_section_data(hs.section(in, ".text"))->sreloc;
  ASSERT_NE(rel_text, nullptr);
  // calls twice, shared_var once, helper's call (counted, but it binds
  // locally in the end).
  rel_text->size = 4 * 8;
  hs.place();
  ASSERT_TRUE(hs.relocate(in, ".text"));
  const std::vector<uint8_t>& t = hs.contents(in, ".text");
  const uint32_t text = hs.address_of(in, ".text");
  // Four records were reserved at 8 bytes each, but the call of helper needs none, so three are
  // written. They follow the order of the fields in .text, which puts the one for shared_var
  // third, at byte 16.
  ASSERT_EQ(rel_text->reloc_count, 3u);
  // calls: R_386_RELATIVE and the field holds the address.
  EXPECT_EQ(obk_get_le32(rel_text->contents), text + 0x01);
  EXPECT_EQ(obk_get_le32(rel_text->contents + 4), uint32_t{R_386_RELATIVE});
  // i386 dynamic relocations keep their addend in the field. For R_386_RELATIVE the loader adds
  // the load base to this word, so it must already hold the link-time address.
  EXPECT_EQ(word_at(t, 0x01), hs.address_of("calls"));
  // shared_var: a relocation against its dynamic symbol, the field untouched.
  EXPECT_EQ(obk_get_le32(rel_text->contents + 16), text + 0x11);
  EXPECT_EQ(obk_get_le32(rel_text->contents + 20), (5u << 8) | R_386_32);
  // The loader adds the symbol's address to this word, so it must stay at the addend, which is 0.
  // An address written here as well would be counted twice.
  EXPECT_EQ(word_at(t, 0x11), 0u);
  // helper is called PC-relative and binds locally: no relocation.
  EXPECT_EQ(word_at(t, 0x24), hs.address_of("helper") - (text + 0x24) - 4);
}

TEST(Relocate, SegmentRelocationInALibraryBecomesSegRelative) {
  Harness hs(OBK_LINK_SHARED);
  obk_handle* in = hs.add("ia16.o");
  ASSERT_TRUE(hs.setup());
  hs.retype(in, ".text", 0x01, R_386_SEG16);
  ASSERT_TRUE(hs.scan());
  // SEG16 counts like R_386_32; the four R_386_16 words count too.
  obk_section* rel_text = elf_section_data(hs.section(in, ".text"))->sreloc;
  ASSERT_NE(rel_text, nullptr);
  // Room for eight records, more than the five that the counted words can need.
  rel_text->size = 8 * 8;
  hs.place(0x10000, {{".fardata", 0x3450}});
  ASSERT_TRUE(hs.relocate(in, ".text"));
  ASSERT_GE(rel_text->reloc_count, 1u);
  EXPECT_EQ(obk_get_le32(rel_text->contents), hs.address_of(in, ".text") + 1);
  // Comparing the whole word with the type also checks that the symbol index is 0. The field
  // itself keeps the link-time paragraph, 0x3450 >> 4.
  EXPECT_EQ(obk_get_le32(rel_text->contents + 4), uint32_t{R_386_SEGRELATIVE});
  EXPECT_EQ(half_at(hs.contents(in, ".text"), 0x01), 0x0345);
}

TEST(Relocate, GotSlotsOfAStaticExecutable) {
  Harness hs;
  obk_handle* in = hs.add("got-norelax.o");
  ASSERT_TRUE(hs.setup());
  ASSERT_TRUE(hs.scan());
  obk_elf_link_hash_table* t = &hs.htab()->elf;
  // The sizing pass: ext_var, def_var and ext_fn get one slot each.
  hs.sym("ext_var")->got_use.offset = 0;
  // Offsets are assigned after scan, which uses got_use to count references. Each slot is 4 bytes,
  // so the three offsets fill the 12 bytes of .got.
  hs.sym("def_var")->got_use.offset = 4;
  hs.sym("ext_fn")->got_use.offset = 8;
  t->sgot->size = 12;
  hs.place();
  ASSERT_TRUE(hs.relocate(in, ".text"));
  const std::vector<uint8_t>& c = hs.contents(in, ".text");
  // GOT operands are measured from the start of .got.plt, not of .got, so a slot's displacement is
  // its address minus gotplt.
  const uint32_t got = t->sgot->vma, gotplt = t->sgotplt->vma;
  // movl def_var@GOT(%ecx), %ecx reads the slot, which holds the address.
  EXPECT_EQ(word_at(c, 0x1c), got + 4 - gotplt);
  EXPECT_EQ(obk_get_le32(t->sgot->contents + 4), hs.address_of("def_var"));
  // Slots are 4-byte aligned, which leaves the low bit of the offset free. It is set once the slot
  // has been written, turning 4 into 5, and must be masked off before the value is used as an
  // offset.
  EXPECT_EQ(hs.sym("def_var")->got_use.offset, 5u);  // filled
  // The GOT-relative load of the hidden variable and the GOT's own address.
  EXPECT_EQ(word_at(c, 0x14), hs.address_of("hid_var") - gotplt);
  // The addend 3 moves the reference point back from the field at 0x08: the result equals gotplt -
  // (text + 5), the distance to the GOT from offset 5 of the section.
  EXPECT_EQ(word_at(c, 0x08), gotplt - (hs.address_of(in, ".text") + 0x08) + 3);
}

// In a shared library the absolute address of a slot is unknown at link time, so reading through
// it without a base register is refused. Loading the slot's GOT offset with lea is accepted, which
// makes the expected result of relocate equal to the loop variable.
TEST(Relocate, DirectGotRelocationWithoutBaseRegisterInALibrary) {
  for (bool lea : {false, true}) {
    Harness hs(OBK_LINK_SHARED);
    obk_handle* in = hs.add("got-forms.o");
    ASSERT_TRUE(hs.setup());
    ASSERT_TRUE(hs.scan());
    obk_elf_link_hash_table* t = &hs.htab()->elf;
    hs.sym("loc_fn")->got_use.offset = 0;
    hs.sym("loc_var")->got_use.offset = 4;
    hs.sym("ext_fn")->got_use.offset = 8;
    hs.sym("ext_var")->got_use.offset = 12;
    t->sgot->size = 16;
    t->srelgot->size = 4 * 8;
    hs.place();
    std::vector<uint8_t>& c = hs.contents(in, ".text");
    if (lea) {
      // Every absolute GOT address loaded as an address instead.
      c[0x12] = 0x8d;
      c[0x24] = 0x8d;
      c[0x2a] = 0x8d;
    }
    LibraryMessages messages;
    EXPECT_EQ(hs.relocate(in, ".text"), lea);
    if (lea) {
      EXPECT_EQ(word_at(c, 0x14), t->sgot->vma + 4 - t->sgotplt->vma);
    } else {
      EXPECT_EQ(i386link::plain(LibraryMessages::all()),
                "got-forms.o: direct GOT relocation R_386_GOT32 against `loc_var' without base "
                "register can not be used when making a shared object\n");
    }
  }
}

TEST(Relocate, GotoffAgainstAnUndefinedHiddenSymbolInALibrary) {
  Harness hs(OBK_LINK_SHARED);
  obk_handle* in = hs.add("got-relax.o");
  ASSERT_TRUE(hs.setup());
  ASSERT_TRUE(hs.scan());
  obk_elf_link_hash_entry* h = hs.sym("hid_var");
  // The symbol is made undefined only after scan has seen it defined, so that the relocation step
  // has to refuse it. A GOTOFF value needs the final address at link time, and no other library
  // can provide a hidden symbol.
  h->root.type = obk_link_hash_undefined;
  h->def_by_regular = 0;
  hs.sym("ext_var")->got_use.offset = 0;
  hs.htab()->elf.sgot->size = 4;
  hs.htab()->elf.srelgot->size = 8;
  hs.place();
  LibraryMessages messages;
  EXPECT_FALSE(hs.relocate(in, ".text"));
  EXPECT_EQ(i386link::plain(LibraryMessages::all()),
            "got-relax.o: relocation R_386_GOTOFF against undefined hidden symbol `hid_var' can "
            "not be used when making a shared object\n");
}

TEST(RelocateIfunc, CallsAndAddressesGoThroughTheIplt) {
  Harness hs;
  obk_handle* in = hs.add("ifunc.o");
  ASSERT_TRUE(hs.setup());
  ASSERT_TRUE(hs.scan());
  obk_elf_link_hash_entry* h = hs.sym("chosen");
  ASSERT_EQ(h->type, STT_GNU_IFUNC);
  EXPECT_EQ(h->plt_use.refcount, 1);
  // The allocation call takes the address of this local copy of the list head, so a new head would
  // not reach the hash entry. It has to run after scan, which records the references, and before
  // relocate, which needs the PLT offset.
  elf_dynreloc_tally* list = x86_entry(h)->dyn_relocs;
  ASSERT_TRUE(_obk_elf_allocate_ifunc_dyn_relocs(&hs.info(), h, &list, nullptr,
                                                 hs.htab()->plt.plt_entry_size, 0, 4, true));
  hs.place();
  ASSERT_TRUE(hs.relocate(in, ".text"));
  ASSERT_TRUE(hs.relocate(in, ".data"));
  // chosen gets the first entry, at offset 0 of .iplt, so the call, the address taken in code and
  // the data word all lead to the start of that section.
  const uint32_t iplt = hs.htab()->elf.iplt->vma;
  const uint32_t text = hs.address_of(in, ".text");
  EXPECT_EQ(word_at(hs.contents(in, ".text"), 0x14), iplt - (text + 0x14) - 4);
  EXPECT_EQ(word_at(hs.contents(in, ".text"), 0x21), iplt);
  EXPECT_EQ(word_at(hs.contents(in, ".data"), 0), iplt);
}

TEST(RelocateIfunc, DataReferenceWithoutPltEntryBecomesIrelative) {
  Harness hs;
  obk_handle* in = hs.add("ifunc.o");
  ASSERT_TRUE(hs.setup());
  ASSERT_TRUE(hs.scan());
  obk_elf_link_hash_table* t = &hs.htab()->elf;
  // An offset of all ones means that the symbol has no PLT entry. The data word then needs a
  // dynamic relocation, for which .rel of the iplt gets room for one 8-byte record.
  hs.sym("chosen")->plt_use.offset = ~0u;
  t->irelplt->size = 8;
  hs.place();
  ASSERT_TRUE(hs.relocate(in, ".data"));
  ASSERT_EQ(t->irelplt->reloc_count, 1u);
  EXPECT_EQ(obk_get_le32(t->irelplt->contents), hs.address_of(in, ".data"));
  EXPECT_EQ(obk_get_le32(t->irelplt->contents + 4), uint32_t{R_386_IRELATIVE});
  // The field holds the resolver, which the symbol names.
  EXPECT_EQ(word_at(hs.contents(in, ".data"), 0), hs.address_of("chosen"));
  EXPECT_TRUE(has_call("map Local IFUNC function `chosen' in ifunc.o\n"));
  // A call without PLT entry cannot be made.
  LibraryMessages messages;
  // The same link state is reused: a data word can be filled at startup by calling the resolver,
  // but a PC-relative call needs a PLT entry as its target.
  EXPECT_FALSE(hs.relocate(in, ".text"));
  EXPECT_EQ(i386link::plain(LibraryMessages::all()),
            "ifunc.o: relocation R_386_PC32 against STT_GNU_IFUNC symbol `chosen' isn't "
            "supported\n");
}

TEST(RelocateRelocatable, DebuggingRecordsAgainstDiscardedCodeAreDropped) {
  Harness hs(OBK_LINK_RELOCATABLE);
  obk_handle* in = hs.add("textrel-g.o");
  hs.place();
  obk_section* info_sec = hs.section(in, ".debug_info");
  obk_section* str = hs.section(in, ".debug_str");
  // .debug_str serves as its own output section, placed 0x100 in, so that references to its
  // section symbol have a visible shift to apply.
  str->output_section = str;
  str->output_offset = 0x100;
  hs.section(in, ".text")->output_section = obk_abs_section();  // discarded
  // The output section and its relocation header.
  elf_section_header out_rel{};
  out_rel.sh_entsize = 8;
  out_rel.sh_size = 16 * 8;
  elf_section_info out_data{};
  out_data.rel.hdr = &out_rel;
  obk_section out{};
  out.format_data = &out_data;
  info_sec->output_section = &out;
  // A copy, not a reference, because relocate edits the same buffer and the old addends are
  // compared below.
  const std::vector<uint8_t> before = hs.contents(in, ".debug_info");
  ASSERT_TRUE(hs.relocate(in, ".debug_info"));
  EXPECT_EQ(info_sec->reloc_count, 16u - 5u);
  EXPECT_EQ(elf_section_data(info_sec)->rel.hdr->sh_size, 11u * 8);
  // Of 16 records 5 are dropped, so the sizes in both the input and the output relocation header
  // shrink from 128 to 88 bytes.
  EXPECT_EQ(out_rel.sh_size, 11u * 8);
  // Against a section symbol of a section placed 0x100 into its output:
  // the addend moves with it.
  const std::vector<uint8_t>& after = hs.contents(in, ".debug_info");
  EXPECT_EQ(word_at(after, 0x0c), word_at(before, 0x0c) + 0x100);
  // The surviving records are packed at the front of the array, so only the first reloc_count of
  // them are valid. r_info >> 8 is the symbol index.
  elf_internal_rela* r = hs.relocs(in, ".debug_info");
  for (uint32_t i = 0; i < info_sec->reloc_count; ++i)
    EXPECT_NE(r[i].r_info >> 8, 2u) << "a record against .text remained";
  // out is a local declared after hs and is destroyed first. The pointer is cleared so that the
  // section does not refer to it while the harness is torn down.
  info_sec->output_section = nullptr;
}
