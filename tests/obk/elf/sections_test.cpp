// Section headers to library sections: the sections of compiler-made
// objects, executables and shared objects, load addresses from segments,
// section groups, extended section numbering and the special-section table.
#include <gtest/gtest.h>

#include <zlib.h>

#include <cstring>
#include <string>

#include "elf_test_util.h"

using namespace elftest;

namespace {

// Short names keep the expected tables at one row per section. A alone marks memory with nothing
// to load from the file, which is how the .bss rows read; contents in the file add HC, and L as
// well where they are loaded.
constexpr uint32_t A = OBK_SEC_ALLOC, L = OBK_SEC_LOAD, R = OBK_SEC_RELOC,
                   RO = OBK_SEC_READONLY, C = OBK_SEC_CODE, D = OBK_SEC_DATA,
                   HC = OBK_SEC_HAS_CONTENTS;

// One expected row for check_sections. Rows stand in the order the library lists its sections, so
// a row's position is itself an expected value: the section's index.
struct SectionCase {
  const char* name;
  uint32_t vma, lma, size;
  int64_t filepos;
  // A power of two, not a byte count: 4 stands for 16-byte alignment and 0 for none.
  unsigned align_power;
  uint32_t flags;
  uint32_t relocs;
  // Index in the file's header table, which also counts headers that made no section. In i386.o
  // .data is the second section, index 1, but comes from header 4.
  int elf_index;
};

// Compares the whole section list, in order, with the expected rows. An ASSERT in a void helper
// returns from the helper alone, so after a count mismatch the calling test goes on to its later
// checks.
void check_sections(obk_handle* h, const std::vector<SectionCase>& want) {
  std::vector<obk_section*> got = sections_of(h);
  // The loop below indexes got by the rows of want, so the counts must agree before it runs.
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    const SectionCase& w = want[i];
    obk_section* s = got[i];
    SCOPED_TRACE(w.name);
    EXPECT_STREQ(s->name, w.name);
    // Library indices run from 0 without gaps, unlike the header index checked further down.
    EXPECT_EQ(s->index, i);
    EXPECT_EQ(s->vma, w.vma);
    EXPECT_EQ(s->lma, w.lma);
    EXPECT_EQ(s->size, w.size);
    EXPECT_EQ(s->filepos, w.filepos);
    EXPECT_EQ(s->alignment_power, w.align_power);
    EXPECT_EQ(s->flags, w.flags);
    EXPECT_EQ(s->reloc_count, w.relocs);
    EXPECT_EQ(s->target_index, w.elf_index);
    EXPECT_EQ(elf_section_data(s)->this_idx, w.elf_index);
    // The mapping has to hold both ways: header index to section, and section back to header
    // index. Other code passes from one numbering to the other through these two calls.
    EXPECT_EQ(obk_section_from_elf_index(h, w.elf_index), s);
    EXPECT_EQ(_obk_elf_index_of_section(h, s), unsigned(w.elf_index));
  }
}

TEST(ElfSections, RelocatableObject) {
  // Any object added to this list has to match the same table below, down to file offsets and
  // header indices.
  for (const char* file : {"i386.o"}) {
    Opened h(fixture_path(file));
    ASSERT_TRUE(obk_detect_format(h, obk_object));
    // The header indices skip 3, 5 and 11, one after each section flagged R: those headers hold
    // relocations and were attached to their sections. .bss and .comment share file offset 0xc4
    // because .bss takes no bytes in the file.
    check_sections(h, {
        {".text", 0, 0, 0x72, 0x40, 4, A | L | RO | C | HC | R, 8, 2},
        {".data", 0, 0, 0x8, 0xb4, 2, A | L | D | HC | R, 1, 4},
        {".rodata", 0, 0, 0x6, 0xbc, 0, A | L | RO | D | HC, 0, 6},
        {".bss", 0, 0, 0x100, 0xc4, 2, A, 0, 7},
        {".comment", 0, 0, 0x1d, 0xc4, 0, RO | HC | OBK_SEC_MERGE | OBK_SEC_STRINGS, 0, 8},
        {".note.GNU-stack", 0, 0, 0, 0xe1, 0, RO | HC, 0, 9},
        {".eh_frame", 0, 0, 0x74, 0xe4, 2, A | L | RO | D | HC | R, 3, 10},
        {".llvm_addrsig", 0, 0, 2, 0x258, 0, RO | HC | OBK_SEC_EXCLUDE, 0, 12},
    });
    // The relocation headers hang on the sections they apply to.
    obk_section* text = section(h, ".text");
    const elf_section_info* esd = elf_section_data(text);
    // REL and RELA headers have separate slots in the section's data. This object uses REL, so the
    // other slot must stay null.
    ASSERT_NE(esd->rel.hdr, nullptr);
    EXPECT_EQ(esd->rel.hdr->sh_type, SHT_REL);
    EXPECT_EQ(esd->rela.hdr, nullptr);
    // This is where the relocation entries lie, not the code. The 8 + 1 + 3 entries of the table
    // above, at 8 bytes each, take 0x60 bytes, which is just the span from 0x1f8 to .llvm_addrsig
    // at 0x258.
    EXPECT_EQ(text->rel_filepos, 0x1f8);
    // Mergeable strings carry the size of one character as their entry size, here a single byte.
    EXPECT_EQ(section(h, ".comment")->entsize, 1u);
    // With one slot filled, the helper must return the address of that slot inside the section's
    // own data, not a copy.
    EXPECT_EQ(_obk_elf_reloc_header_data(text), &elf_section_data(text)->rel);
    // Headers that became bookkeeping, not sections.
    elf_file_data* t = elf_tdata(h);
    EXPECT_EQ(t->symtab_section, 13u);
    // Header 1 is the string table of the symbols. The lookup of offset 1 further down finds
    // ".rel.text" there, so the same table holds section names too.
    EXPECT_EQ(t->symtab_hdr.sh_link, 1u);
    // The symbol table, an attached relocation header and the index after the symbol table all
    // give null, so a caller that walks header indices has to test the result.
    EXPECT_EQ(obk_section_from_elf_index(h, 13), nullptr);
    EXPECT_EQ(obk_section_from_elf_index(h, 3), nullptr);
    EXPECT_EQ(obk_section_from_elf_index(h, 14), nullptr);
    // Contents read back through the core.
    uint8_t ro[6];
    ASSERT_TRUE(obk_get_section_contents(h, section(h, ".rodata"), ro, 0, 6));
    // Six bytes take in the terminating zero, so the end of the string is checked as well.
    EXPECT_EQ(std::memcmp(ro, "hello", 6), 0);
    EXPECT_STREQ(obk_elf_string_from_section(h, 1, 1), ".rel.text");
    EXPECT_STREQ(obk_elf_string_from_section(h, 1, 0), "");
    // Offset 0 names the empty string whatever the index; any other offset
    // needs a table that exists.
    EXPECT_STREQ(obk_elf_string_from_section(h, 0xff00, 0), "");
    EXPECT_EQ(obk_elf_string_from_section(h, 0xff00, 1), nullptr);
  }
}

TEST(ElfSections, ExecutableLoadAddressesFromSegments) {
  // A load address is the segment's physical address plus the section's distance from the
  // segment's start. .bss lies 8 bytes into the segment at 0x3000 that loads at 0x9000, so it gets
  // 0x9000 + 8 = 0x9008, although it has nothing in the file.
  Opened h(fixture_path("rom.exe"));
  ASSERT_TRUE(obk_detect_format(h, obk_object));
  check_sections(h, {
      {".text", 0x1000, 0x1000, 0x72, 0x1000, 4, A | L | RO | C | HC, 0, 1},
      {".rodata", 0x1072, 0x1072, 0x6, 0x1072, 0, A | L | RO | D | HC, 0, 2},
      // Runs at 0x3000, stored at 0x9000.
      {".data", 0x3000, 0x9000, 0x8, 0x2000, 2, A | L | D | HC, 0, 3},
      {".bss", 0x3008, 0x9008, 0x100, 0x2008, 2, A, 0, 4},
  });
}

TEST(ElfSections, SharedObject) {
  Opened h(fixture_path("i386.so"));
  ASSERT_TRUE(obk_detect_format(h, obk_object));
  std::vector<std::string> names;
  // Names are gathered in list order, so the comparison checks the order of the sections as well
  // as their presence.
  for (obk_section* s : sections_of(h)) names.push_back(s->name);
  const std::vector<std::string> want = {".dynsym", ".gnu.hash", ".hash", ".dynstr", ".rel.dyn",
                                         ".rodata", ".eh_frame", ".text",  ".dynamic", ".got",
                                         ".data",   ".got.plt",  ".bss",     ".comment"};
  EXPECT_EQ(names, want);
  elf_file_data* t = elf_tdata(h);
  // .dynsym is kept twice, as the first section of the list and as a recorded table index. The
  // ordinary symbol table, header 15, is recorded too but appears nowhere among the 14 names.
  EXPECT_EQ(t->dynsymtab_section, 1u);
  EXPECT_EQ(t->dynstrtab_hdr.sh_size, 0x2cu);
  EXPECT_EQ(t->symtab_section, 15u);
  // An allocated relocation section of a shared object is an ordinary one.
  obk_section* reldyn = section(h, ".rel.dyn");
  EXPECT_EQ(reldyn->flags, A | L | RO | D | HC);
  EXPECT_EQ(reldyn->vma, 0x24cu);
  EXPECT_EQ(section(h, ".text")->vma, 0x12f0u);
  EXPECT_EQ(section(h, ".text")->lma, 0x12f0u);
  EXPECT_EQ(section(h, ".dynamic")->flags, A | L | D | HC);
  // Relocations named for .plt patch the address slots that the stubs jump through, so the lookup
  // answers .got.plt for them. The name .text leads to the section of that name.
  EXPECT_EQ(_obk_elf_get_reloc_section(h, ".plt"), section(h, ".got.plt"));
  EXPECT_EQ(_obk_elf_get_reloc_section(h, ".text"), section(h, ".text"));
}

TEST(ElfSections, SectionGroups) {
  // Each group in this object has a single member, so the links can be checked by plain equality:
  // group to member, member to group, and member to itself.
  Opened h(fixture_path("group.o"));
  ASSERT_TRUE(obk_detect_format(h, obk_object)) << obk_current_error();
  elf_file_data* t = elf_tdata(h);
  EXPECT_EQ(t->num_group, 3);
  const char* const members[] = {"_Z5twiceIiET_S0_", "_Z5twiceIsET_S0_", "_Z12shared_valuev"};
  const int group_index[] = {4, 6, 8};
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(members[i]);
    std::string name = std::string(".text.") + members[i];
    obk_section* member = section(h, name.c_str());
    // The three group sections share the name .group, so a lookup by name could not tell them
    // apart; the header index can.
    obk_section* group = obk_section_from_elf_index(h, group_index[i]);
    ASSERT_NE(member, nullptr);
    ASSERT_NE(group, nullptr);
    EXPECT_STREQ(group->name, ".group");
    // Neither A nor L is set: a group section is a list for the linker and takes no memory in the
    // running program.
    EXPECT_EQ(group->flags, HC | RO | OBK_SEC_GROUP | OBK_SEC_LINK_ONCE);
    const elf_section_info* msd = elf_section_data(member);
    ASSERT_NE(msd->group.name, nullptr);
    EXPECT_STREQ(msd->group.name, members[i]);
    EXPECT_EQ(msd->sec_group, group);
    EXPECT_EQ(msd->next_in_group, member);  // a circle of one
    EXPECT_EQ(elf_section_data(group)->next_in_group, member);
    // Despite its name, the hook tells whether a section is a member of a group. It answers false
    // for the group section itself and for a section outside any group.
    EXPECT_TRUE(h->target->is_group_section(h, member));
    EXPECT_FALSE(h->target->is_group_section(h, group));
    // These flags are the first word of the group's contents; the words after it are the member
    // indices.
    EXPECT_EQ(t->group_members[i].flags, GRP_COMDAT);
  }
  EXPECT_FALSE(h->target->is_group_section(h, section(h, ".text")));
  // The search remembers the group where the last lookup succeeded, and the next one starts there.
  // The last member belongs to the third group, hence 2.
  EXPECT_EQ(t->group_search_offset, 2u);

  // Messages name a member with its group; the group section and
  // ungrouped sections go plain.
  LibraryMessages messages;
  // The three arguments cover the three forms in one message: a member with its group's name in
  // brackets, a group section, and a section in no group.
  _obk_error_report("%pA %pA %pA", section(h, ".text._Z12shared_valuev"),
                    obk_section_from_elf_index(h, 8), section(h, ".text"));
  ASSERT_EQ(LibraryMessages::messages().size(), 1u);
  EXPECT_EQ(LibraryMessages::messages()[0],
            ".text._Z12shared_valuev[_Z12shared_valuev] .group .text");
}

TEST(ElfSections, GroupWithSeveralMembersAndItsRelocations) {
  // .group lists .text.f, its relocations and .data.f: both sections join
  // one circle under the group symbol's name.
  fixture::Elf32Builder b;
  // The .link and .info values below are header indices written before the sections they name
  // exist. They rely on the builder numbering sections from 1 in the order added.
  fixture::Bytes syms;
  syms.fill(16);                                       // symbol 0
  // One 16-byte symbol: name offset 1, value 0, size 0, info 0x10 (global binding in the high four
  // bits), other 0, section index 1.
  syms.u32(1).u32(0).u32(0).u8(0x10).u8(0).u16(1);     // "f", global, in section 1
  fixture::Bytes grp;
  // The flag word comes first, then the member headers: 1 is .text.f, 2 its relocations, 3
  // .data.f.
  grp.u32(GRP_COMDAT).u32(1).u32(2).u32(3);
  size_t text = b.add_section({.name = ".text.f", .flags = SHF_ALLOC | SHF_EXECINSTR | SHF_GROUP,
                               .data = fixture::byte_vector(8, 0xc3)});
  fixture::Bytes rel;
  // Offset 0, then the info word with the symbol index above the low byte and the type in it:
  // symbol 1, type 1, so 0x101.
  rel.u32(0).u32((1u << 8) | 1);
  // For relocations .link names the symbol table, header 6, and .info the section they apply to,
  // header 1.
  size_t relsec = b.add_section({.name = ".rel.text.f", .type = SHT_REL, .flags = SHF_GROUP,
                                 .data = rel.data(), .link = 6, .info = 1, .align = 4,
                                 .entsize = 8});
  size_t data = b.add_section({.name = ".data.f", .flags = SHF_ALLOC | SHF_WRITE | SHF_GROUP,
                               .data = fixture::byte_vector(4, 1)});
  // A group uses the same fields differently: .link is still the symbol table, but .info is a
  // symbol's index, and that symbol's name becomes the group's name. Symbol 1 is "f".
  size_t group = b.add_section({.name = ".group", .type = SHT_GROUP, .data = grp.data(),
                                .link = 6, .info = 1, .align = 4, .entsize = 4});
  size_t strtab = b.add_section({.name = ".strtab", .type = SHT_STRTAB,
                                 .data = fixture::byte_vector{0, 'f', 0}});
  size_t symtab = b.add_section({.name = ".symtab", .type = SHT_SYMTAB, .data = syms.data(),
                                 .link = 5, .info = 1, .align = 4, .entsize = 16});
  // Adding or moving a section above would make the hand-written links point elsewhere. These
  // checks stop the test there instead of letting it fail obscurely later.
  ASSERT_EQ(text, 1u);
  ASSERT_EQ(relsec, 2u);
  ASSERT_EQ(data, 3u);
  ASSERT_EQ(group, 4u);
  ASSERT_EQ(strtab, 5u);
  ASSERT_EQ(symtab, 6u);
  ScratchFile f(b.build());
  Opened h(f.path());
  LibraryMessages messages;
  ASSERT_TRUE(obk_detect_format(h, obk_object)) << LibraryMessages::all();
  obk_section* t = section(h, ".text.f");
  obk_section* d = section(h, ".data.f");
  ASSERT_NE(t, nullptr);
  ASSERT_NE(d, nullptr);
  EXPECT_STREQ(elf_section_data(t)->group.name, "f");
  EXPECT_STREQ(elf_section_data(d)->group.name, "f");
  // The circle has two members though the group lists three indices. The relocation header became
  // part of .text.f, as its count of 1 shows, and has no place in the circle.
  EXPECT_EQ(elf_section_data(t)->next_in_group, d);
  EXPECT_EQ(elf_section_data(d)->next_in_group, t);
  EXPECT_EQ(t->reloc_count, 1u);
  EXPECT_EQ(elf_section_data(t)->sec_group, section(h, ".group"));
  EXPECT_EQ(elf_section_data(d)->sec_group, section(h, ".group"));
  // The capture began before the file was opened for reading sections, so a warning from group
  // setup would show up here.
  EXPECT_EQ(LibraryMessages::all(), "");
}

TEST(ElfSections, ExtendedSectionNumbering) {
  // 0xff00 sections of our own, plus the null section and .shstrtab.
  const unsigned count = 0xff00;
  // Section indices from 0xff00 up are reserved in the 16-bit fields of the file header. With this
  // many sections the true count moves to the null section's sh_size and the index of the name
  // table to its sh_link.
  fixture::Elf32Builder b;
  for (unsigned i = 0; i < count; ++i)
    b.add_section({.name = ".s" + std::to_string(i), .flags = SHF_ALLOC,
                   .data = fixture::byte_vector(1, static_cast<uint8_t>(i))});
  fixture::byte_vector bytes = b.build();
  // A zero count in the raw file shows that the builder used the extended form; otherwise the
  // checks below would prove nothing about reading it.
  EXPECT_EQ(obk_get_le16(bytes.data() + fixture::Elf32Builder::kShnumOffset), 0u);
  ScratchFile f(bytes);
  Opened h(f.path());
  ASSERT_TRUE(obk_detect_format(h, obk_object)) << obk_current_error();
  elf_file_data* t = elf_tdata(h);
  // The reader puts the true values back in its copy of the header: 0xff00 + 2 = 0xff02 headers,
  // with .shstrtab as the last one, at 0xff01.
  EXPECT_EQ(t->elf_header.e_shnum, count + 2);
  EXPECT_EQ(t->elf_header.e_shstrndx, count + 1);
  EXPECT_EQ(h->section_count, count);
  obk_section* last = section(h, (".s" + std::to_string(count - 1)).c_str());
  ASSERT_NE(last, nullptr);
  // The last section's own index is 0xff00, the first reserved number. Code that handles header
  // indices therefore can't take a large value for a special section.
  EXPECT_EQ(last->target_index, int(count));
  uint8_t byte;
  ASSERT_TRUE(obk_get_section_contents(h, last, &byte, 0, 1));
  // The fill byte is the low byte of the section's number: 0xfeff gives 0xff. It shows that the
  // contents come from the right header and not merely from some header.
  EXPECT_EQ(byte, static_cast<uint8_t>(count - 1));
}

TEST(ElfSections, SpecialSectionRows) {
  // The rows sample the ways a name can match: whole (.data1 but not .data12), whole or followed
  // by a dot (.bss and .bss.local but not .bssx), by prefix (.gnu.lto_main), or by both ends
  // (.stabstr and .stab.indexstr but not .stabfoo). Case and the leading dot count.
  struct Case {
    const char* name;
    // Goes into use_rela_p and changes how .rel matches. When it is set, a dot must follow, so
    // .relx has no row while .rel.text still has one; when it is clear, .relx matches as well.
    bool rela;
    // Zero is SHT_NULL, which no useful row would name, so it can stand for the absence of a row.
    uint32_t type;  // 0: no row
    uint32_t flags;
  };
  const Case cases[] = {
      {".stabstr", false, SHT_STRTAB, 0},
      {".stab.indexstr", false, SHT_STRTAB, 0},
      {".stabfoo", false, 0, 0},
      {".bss", false, SHT_NOBITS, SHF_ALLOC | SHF_WRITE},
      {".bss.local", false, SHT_NOBITS, SHF_ALLOC | SHF_WRITE},
      {".bssx", false, 0, 0},
      {".text.hot", false, SHT_PROGBITS, SHF_ALLOC | SHF_EXECINSTR},
      {".note.GNU-stack", false, SHT_PROGBITS, 0},
      {".note.ABI-tag", false, SHT_NOTE, 0},
      {".rela.text", true, SHT_RELA, 0},
      {".rel.text", true, SHT_REL, 0},
      {".relx", true, 0, 0},
      {".relx", false, SHT_REL, 0},
      {".data1", false, SHT_PROGBITS, SHF_ALLOC | SHF_WRITE},
      {".data12", false, 0, 0},
      {".gnu.lto_main", false, SHT_PROGBITS, SHF_EXCLUDE},
      {".tbss", false, SHT_NOBITS, SHF_ALLOC | SHF_WRITE | SHF_TLS},
      {".zdebug_info", false, SHT_PROGBITS, 0},
      {".Text", false, 0, 0},
      {"text", false, 0, 0},
      {".", false, 0, 0},
  };
  Opened h(fixture_path("i386.o"));
  ASSERT_TRUE(obk_detect_format(h, obk_object));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A bare section on the stack is enough, as the lookup works from its name and its ELF data.
    // It never joins the handle, which serves to supply the target.
    obk_section probe{};
    probe.name = c.name;
    elf_section_info info{};
    info.use_rela_p = c.rela;
    // Has to be set before the lookup, which reads use_rela_p through it. The ELF data lives on
    // the stack too and must last as long as the probe.
    probe.format_data = &info;
    const elf_special_section* r = _obk_elf_get_sec_type_attr(h, &probe);
    if (c.type == 0) {
      EXPECT_EQ(r, nullptr);
      continue;
    }
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->type, c.type);
    EXPECT_EQ(r->attr, c.flags);
  }
}

TEST(ElfSections, SmallHelpers) {
  Opened h(fixture_path("i386.o"));
  ASSERT_TRUE(obk_detect_format(h, obk_object));
  // The two helpers undo each other: one takes out the z after the dot, the other puts it in.
  EXPECT_STREQ(_obk_elf_zdebug_to_debug_name(h, ".zdebug_info"), ".debug_info");
  EXPECT_STREQ(_obk_elf_debug_to_zdebug_name(h, ".debug_line"), ".zdebug_line");
  // Memory that is allocated but not loaded has no bytes in the file, hence SHT_NOBITS. With a
  // load flag, or with no flags at all, the default is SHT_PROGBITS.
  EXPECT_EQ(_obk_elf_default_section_type(OBK_SEC_ALLOC), SHT_NOBITS);
  EXPECT_EQ(_obk_elf_default_section_type(OBK_SEC_ALLOC | OBK_SEC_LOAD), SHT_PROGBITS);
  EXPECT_EQ(_obk_elf_default_section_type(0), SHT_PROGBITS);

  elf_section_header a{};
  a.sh_type = SHT_PROGBITS;
  a.sh_flags = SHF_ALLOC;
  a.sh_size = 4;
  elf_section_header b = a;
  // SHF_INFO_LINK is left out of the comparison, so two headers that differ in this bit alone
  // still match.
  b.sh_flags |= SHF_INFO_LINK;
  EXPECT_TRUE(_obk_elf_section_headers_match(&a, &b));
  b.sh_size = 8;
  EXPECT_FALSE(_obk_elf_section_headers_match(&a, &b));
  // The sizes are still 4 and 8, yet the headers match now: a string table may change size when a
  // file is rewritten, so its size is not compared.
  a.sh_type = b.sh_type = SHT_STRTAB;
  EXPECT_TRUE(_obk_elf_section_headers_match(&a, &b));

  // The standard sections have reserved indices.
  EXPECT_EQ(_obk_elf_special_section_index(h, obk_abs_section()), -15);
  // The indices are 16-bit values read as signed: 0xfff2, the common section, becomes -14, just as
  // 0xfff1, the absolute one, becomes -15.
  EXPECT_EQ(_obk_elf_special_section_index(h, obk_com_section()), -14);
  EXPECT_EQ(_obk_elf_special_section_index(h, obk_und_section()), 0);
  // Cleared first so that the error checked below can only come from the next call. Its result,
  // -257, lies just under -256 (0xff00), where the reserved range starts, and so can't be mistaken
  // for a real special index.
  obk_set_error(OBK_ERR_NONE);
  EXPECT_EQ(_obk_elf_special_section_index(h, obk_ind_section()), -257);
  EXPECT_EQ(obk_current_error(), OBK_ERR_NOT_REPRESENTABLE);
}

// A handle that asks for decompression gets its compressed debugging
// sections sized to their inflated contents and marked for renaming.
TEST(ElfSections, CompressedDebuggingSectionsWhenDecompressing) {
  fixture::byte_vector plain(300);
  for (size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<uint8_t>(i * 7);
  // zlen goes in as the capacity of the buffer and comes back as the length written, so it must
  // start at the worst case and the buffer is cut to it afterwards.
  uLongf zlen = compressBound(plain.size());
  fixture::byte_vector z(zlen);
  ASSERT_EQ(compress(z.data(), &zlen, plain.data(), plain.size()), Z_OK);
  z.resize(zlen);

  fixture::Bytes zdebug(true);  // "ZLIB" and a big-endian 64-bit size
  zdebug.raw("ZLIB").u64(plain.size()).raw(z);
  fixture::Bytes gabi;  // the ELF compression header: zlib, size, alignment
  gabi.u32(1).u32(static_cast<uint32_t>(plain.size())).u32(4).raw(z);

  fixture::Elf32Builder b;
  // The two compressed forms are recognized differently: this one by its name and the "ZLIB" mark
  // at the start of its contents, the next by the SHF_COMPRESSED flag under an ordinary name.
  b.add_section({.name = ".zdebug_info", .data = zdebug.data()});
  b.add_section({.name = ".debug_line", .flags = SHF_COMPRESSED, .data = gabi.data(), .align = 4});
  b.add_section({.name = ".debug_str", .data = fixture::byte_vector{'a', 0}});
  ScratchFile f(b.build());

  for (bool decompress : {false, true}) {
    SCOPED_TRACE(decompress);
    Opened h(f.path());
    // The flag must be set between opening and detection, because detection is what builds the
    // sections and gives them their sizes.
    if (decompress) h->file_flags |= OBK_FILE_DECOMPRESS;
    LibraryMessages messages;
    ASSERT_TRUE(obk_detect_format(h, obk_object)) << LibraryMessages::all();
    for (const char* name : {".zdebug_info", ".debug_line"}) {
      SCOPED_TRACE(name);
      obk_section* s = section(h, name);
      ASSERT_NE(s, nullptr);
      EXPECT_TRUE(s->flags & OBK_SEC_DEBUGGING);
      // The rename mark follows decompression and not the name: .debug_line gets it as well,
      // though its name has no z.
      EXPECT_EQ((s->flags & OBK_SEC_ELF_RENAME) != 0, decompress);
      uint8_t* contents = nullptr;
      // Starting from null, the call supplies the buffer, which the test frees at the end of the
      // loop body.
      ASSERT_TRUE(obk_section_read_whole(h, s, &contents));
      if (decompress) {
        EXPECT_EQ(s->size, plain.size());
        EXPECT_EQ(std::memcmp(contents, plain.data(), plain.size()), 0);
      } else {
        // Left as stored: the reader of the debugging data inflates it.
        EXPECT_EQ(s->size, std::string(name) == ".zdebug_info" ? zdebug.size() : gabi.size());
        // The stored sizes can't tell the two forms apart: both headers take 12 bytes, 4 + 8 for
        // the old one and three 4-byte words for the other, before the same compressed data.
        EXPECT_EQ(s->compress_status, OBK_COMPRESS_NONE);
      }
      std::free(contents);
    }
    obk_section* str = section(h, ".debug_str");
    EXPECT_EQ(str->size, 2u);  // not compressed: left alone
    EXPECT_FALSE(str->flags & OBK_SEC_ELF_RENAME);
    EXPECT_EQ(LibraryMessages::all(), "");
  }
}

// A compressed section whose header names an unknown compression cannot be
// set up for decompression: the file is refused with the message.
TEST(ElfSections, BadCompressedSectionWhenDecompressing) {
  fixture::Bytes gabi;
  gabi.u32(7).u32(100).u32(1).fill(8);  // compression type 7 is unknown
  fixture::Elf32Builder b;
  b.add_section({.name = ".debug_info", .flags = SHF_COMPRESSED, .data = gabi.data()});
  ScratchFile f(b.build());
  Opened h(f.path());
  // The failure comes from preparing to decompress, so the handle has to ask for it before
  // detection runs.
  h->file_flags |= OBK_FILE_DECOMPRESS;
  LibraryMessages messages;
  EXPECT_FALSE(obk_detect_format(h, obk_object));
  // The match starts at the colon because the text before it varies from run to run.
  EXPECT_NE(LibraryMessages::all().find(
                ": unable to initialize decompress status for section .debug_info"),
            std::string::npos)
      << LibraryMessages::all();
}

// An object of one section (8 bytes), a relocation header for it (".rel"
// and its name) that names no symbol table, and one symbol table, or two.
fixture::byte_vector object_with_unlinked_relocations(const std::string& name, uint32_t flags,
                                                      bool two_tables) {
  // The sections are numbered in the order added: 1 the named section, 2 its relocations, 3
  // .strtab, 4 .symtab and, if asked for, 5 .dynsym. The links below depend on this order.
  fixture::Elf32Builder b;
  fixture::Bytes rel;
  rel.u32(0).u32((1u << 8) | 1);
  fixture::Bytes syms;
  syms.fill(16).u32(1).u32(0).u32(0).u8(0x10).u8(0).u16(1);
  b.add_section({.name = name, .flags = flags, .data = fixture::byte_vector(8, 0x90)});
  // .info still names section 1 as the target; .link = 0 leaves out the symbol table alone.
  b.add_section({.name = ".rel" + name, .type = SHT_REL, .data = rel.data(), .link = 0,
                 .info = 1, .align = 4, .entsize = 8});
  b.add_section({.name = ".strtab", .type = SHT_STRTAB, .data = fixture::byte_vector{0, 'f', 0}});
  b.add_section({.name = ".symtab", .type = SHT_SYMTAB, .data = syms.data(), .link = 3,
                 .info = 1, .align = 4, .entsize = 16});
  // The second table has the same bytes as the first. What matters is that there are two, so that
  // neither can be picked as the only one.
  if (two_tables)
    b.add_section({.name = ".dynsym", .type = SHT_DYNSYM, .data = syms.data(), .link = 3,
                   .info = 1, .align = 4, .entsize = 16});
  return b.build();
}

// A relocation section of an object file that names no symbol table is
// taken to use the file's only one; with two tables it stays a section.
TEST(ElfSections, RelocationsWithoutALinkedSymbolTable) {
  for (bool two_tables : {false, true}) {
    SCOPED_TRACE(two_tables);
    ScratchFile f(object_with_unlinked_relocations(".text", SHF_ALLOC | SHF_EXECINSTR, two_tables));
    Opened h(f.path());
    ASSERT_TRUE(obk_detect_format(h, obk_object)) << obk_current_error();
    obk_section* text = section(h, ".text");
    // The outcomes exclude each other: either the relocations are counted and flagged on .text and
    // have no section of their own, or .text shows none and .rel.text exists.
    EXPECT_EQ(text->reloc_count, two_tables ? 0u : 1u);
    EXPECT_EQ((text->flags & OBK_SEC_RELOC) != 0, !two_tables);
    EXPECT_EQ(section(h, ".rel.text") != nullptr, two_tables);
  }
}

// A relocation header that stays a section of its own (two symbol tables:
// none is taken for it) is debugging data when the section it applies to
// is; files read before and after, with and without such sections, do not
// change that.
TEST(ElfSections, RelocationSectionsOfDebuggingSections) {
  struct Case {
    const char* target;
    uint32_t flags;
    bool two_tables;
    // When rel_section is false there is nothing to look at, so debugging is false in that row
    // without being tested.
    bool rel_section, debugging;
  };
  const Case cases[] = {
      {".debug_info", 0, true, true, true},
      {".text", SHF_ALLOC | SHF_EXECINSTR, true, true, false},
      {".debug_info", 0, false, false, false},  // attached to its section
      {".debug_line", 0, true, true, true},
  };
  // The order of the rows matters. A debugging case comes before and after one that is not and one
  // that makes no relocation section, so an answer carried over from an earlier file would show.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    ScratchFile f(object_with_unlinked_relocations(c.target, c.flags, c.two_tables));
    Opened h(f.path());
    ASSERT_TRUE(obk_detect_format(h, obk_object)) << obk_current_error();
    obk_section* rel = section(h, (std::string(".rel") + c.target).c_str());
    ASSERT_EQ(rel != nullptr, c.rel_section);
    if (rel != nullptr) EXPECT_EQ((rel->flags & OBK_SEC_DEBUGGING) != 0, c.debugging);
    // The target itself must be debugging data by its name, whichever way its relocations were
    // handled; rfind from position 0 tests for the prefix.
    EXPECT_EQ((section(h, c.target)->flags & OBK_SEC_DEBUGGING) != 0,
              std::string(c.target).rfind(".debug", 0) == 0);
  }
}

// A section that two groups list joins the one the search reaches first
// from the group of the previous lookup.  A later section of the other
// group finds that member made already: it takes its group's name and
// joins its circle.
TEST(ElfSections, SectionListedByTwoGroups) {
  // Traced: .a and .b are both found in the first group, where the search stands. .c is not listed
  // there, so the search moves to the second group, meets .b already placed, and puts .c into .b's
  // circle under the name "g0".
  fixture::Elf32Builder b;
  fixture::Bytes syms;
  syms.fill(16);
  syms.u32(1).u32(0).u32(0).u8(0x10).u8(0).u16(1);  // "g0"
  // Name offset 4 is where "g1" starts in the string table, after the leading zero and "g0" with
  // its own zero.
  syms.u32(4).u32(0).u32(0).u8(0x10).u8(0).u16(3);  // "g1"
  fixture::Bytes g0, g1;
  // After the flag word the first group lists headers 1 and 2, the second 3 and 2, so .b, header
  // 2, is the shared one.
  g0.u32(0).u32(1).u32(2);
  g1.u32(0).u32(3).u32(2);
  for (const char* name : {".a", ".b", ".c"})
    b.add_section({.name = name, .flags = SHF_ALLOC | SHF_GROUP, .data = fixture::byte_vector(4, 0)});
  b.add_section({.name = ".group", .type = SHT_GROUP, .data = g0.data(), .link = 7, .info = 1,
                 .align = 4, .entsize = 4});
  b.add_section({.name = ".group", .type = SHT_GROUP, .data = g1.data(), .link = 7, .info = 2,
                 .align = 4, .entsize = 4});
  b.add_section({.name = ".strtab", .type = SHT_STRTAB,
                 .data = fixture::byte_vector{0, 'g', '0', 0, 'g', '1', 0}});
  b.add_section({.name = ".symtab", .type = SHT_SYMTAB, .data = syms.data(), .link = 6,
                 .info = 1, .align = 4, .entsize = 16});
  ScratchFile f(b.build());
  Opened h(f.path());
  LibraryMessages messages;
  ASSERT_TRUE(obk_detect_format(h, obk_object)) << LibraryMessages::all();
  EXPECT_STREQ(elf_section_data(section(h, ".a"))->group.name, "g0");
  EXPECT_STREQ(elf_section_data(section(h, ".b"))->group.name, "g0");
  // Only the second group lists .c, yet it gets the first group's name by way of .b.
  EXPECT_STREQ(elf_section_data(section(h, ".c"))->group.name, "g0");
  EXPECT_EQ(elf_section_data(section(h, ".a"))->next_in_group, section(h, ".b"));
  EXPECT_EQ(elf_section_data(section(h, ".b"))->next_in_group, section(h, ".c"));
  EXPECT_EQ(elf_section_data(section(h, ".c"))->next_in_group, section(h, ".a"));
}

}  // namespace

namespace {

// A group whose sh_link names a second symbol table: that table is ignored
// with the warning, and the group's name comes from the file's own symbol
// table.
TEST(ElfSections, GroupNameFromTheFilesSymbolTable) {
  // Headers in order: 1 and 2 are the first string and symbol tables, 3 the member, 4 the group, 5
  // and 6 the second pair. The group links to 6, but the table at 2 has been taken as the file's
  // own by then.
  fixture::Elf32Builder b;
  fixture::Bytes syms;
  // Both symbol tables use these bytes. Name offset 1 reads "first" through one string table and
  // "second" through the other, so the group's name tells which table was used.
  syms.fill(16).u32(1).u32(0).u32(0).u8(0x10).u8(0).u16(3);
  fixture::Bytes grp;
  grp.u32(0).u32(3);
  b.add_section({.name = ".strtab", .type = SHT_STRTAB,
                 .data = fixture::byte_vector{0, 'f', 'i', 'r', 's', 't', 0}});
  b.add_section({.name = ".symtab", .type = SHT_SYMTAB, .data = syms.data(), .link = 1,
                 .info = 1, .align = 4, .entsize = 16});
  b.add_section({.name = ".text.f", .flags = SHF_ALLOC | SHF_EXECINSTR | SHF_GROUP,
                 .data = fixture::byte_vector(4, 0x90)});
  b.add_section({.name = ".group", .type = SHT_GROUP, .data = grp.data(), .link = 6, .info = 1,
                 .align = 4, .entsize = 4});
  b.add_section({.name = ".strtab", .type = SHT_STRTAB,
                 .data = fixture::byte_vector{0, 's', 'e', 'c', 'o', 'n', 'd', 0}});
  b.add_section({.name = ".symtab", .type = SHT_SYMTAB, .data = syms.data(), .link = 5,
                 .info = 1, .align = 4, .entsize = 16});
  ScratchFile f(b.build());
  Opened h(f.path());
  LibraryMessages messages;
  ASSERT_TRUE(obk_detect_format(h, obk_object)) << LibraryMessages::all();
  EXPECT_EQ(elf_tdata(h)->symtab_section, 2u);
  obk_section* text = section(h, ".text.f");
  ASSERT_NE(text, nullptr);
  EXPECT_STREQ(elf_section_data(text)->group.name, "first");
  EXPECT_NE(LibraryMessages::all().find(
                f.path() + ": warning: multiple symbol tables detected - ignoring the table in "
                           "section 6\n"),
            std::string::npos)
      << LibraryMessages::all();
}

}  // namespace
