// Copying ELF private data: program headers copied or rewritten, special
// symbol indices, group sizes and header fields.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "elfout_test_util.h"

namespace {

using namespace elfout_test;

std::string fixture(const char* name) { return std::string(VT_FIXTURES) + "/elf/" + name; }

// Copies a file as a copying tool would, letting the caller change the
// output sections before anything is laid out.
struct Copy {
  // The output's sections and symbols are made from the input's, so the input has to stay open
  // until the output is closed. Being declared first, it is also destroyed last.
  test_common::Opened in;
  test_common::Written out;
  std::vector<obk_symbol*> syms;
  // The symbols from syms that go to the output, with a null at the end that the count passed on
  // leaves out.
  std::vector<obk_symbol*> kept;

  // Runs the steps in a fixed order: sections, symbols, header data, contents, file data, close.
  // It returns false at the first failing step. An empty keep copies all sections, and an empty
  // adjust leaves them as they were.
  bool run(const std::string& from, const std::string& to, const char* out_target,
           const std::function<bool(obk_section*)>& keep = nullptr,
           const std::function<void(obk_section*)>& adjust = nullptr) {
    in = test_common::Opened(from, nullptr, obk_object);
    if (in.h == nullptr) return false;
    out = test_common::Written(to, out_target);
    if (out.h == nullptr) return false;
    // Flags that the output's target does not support are masked off, as it may differ from the
    // input's.
    out->file_flags = in->file_flags & out->target->object_flags;
    out->start_address = in->start_address;
    out->target->set_arch_mach(out, obk_handle_arch(in), obk_handle_mach(in));
    for (obk_section* s = in->sections; s != nullptr; s = s->next) {
      // Cleared before keep is asked, because a null output section is how the later loops
      // recognize one that was dropped.
      s->output_section = nullptr;
      if (keep && !keep(s)) continue;
      obk_section* o = obk_section_create_with_flags(out, s->name, s->flags);
      obk_section_set_size(out, o, s->size);
      o->vma = s->vma;
      o->lma = s->lma;
      o->alignment_power = s->alignment_power;
      o->entsize = s->entsize;
      s->output_section = o;
      // Runs after the input's values are set, so its changes win, and before the private section
      // data is copied.
      if (adjust) adjust(o);
      if (!out->target->copy_private_section_data(in, s, out, o)) return false;
    }
    // The bound is in bytes, hence the division. The extra slot keeps the array from being empty
    // when the bound is 0.
    syms.resize(static_cast<size_t>(obk_symtab_bound(in)) / sizeof(obk_symbol*) + 1);
    int32_t n = obk_read_symbols(in, syms.data());
    for (int32_t i = 0; i < n; ++i) {
      obk_symbol* s = syms[i];
      // The standard sections, such as the absolute and undefined ones, belong to no file and have
      // no output section, so their symbols stay; those of a dropped section go.
      if (!obk_is_std_section(s->section) && s->section->output_section == nullptr) continue;
      // The same symbol object serves as input and output, so the hook changes it in place.
      out->target->copy_private_symbol_data(in, s, out, s);
      kept.push_back(s);
    }
    kept.push_back(nullptr);
    obk_set_output_symbols(out, kept.data(), static_cast<uint32_t>(kept.size() - 1));
    if (!out->target->copy_private_header_data(in, out)) return false;
    for (obk_section* s = in->sections; s != nullptr; s = s->next) {
      obk_section* o = s->output_section;
      // An output section may have become smaller than its input, as a group does when members are
      // dropped. Then only the leading bytes are written: 8 of 16, for example.
      uint32_t size = o != nullptr && s->size > o->size ? o->size : s->size;
      if (o == nullptr || !(s->flags & OBK_SEC_HAS_CONTENTS) || size == 0) continue;
      uint8_t* c = nullptr;
      if (!obk_section_read_whole(in, s, &c)) return false;
      bool ok = obk_section_set_contents(out, o, c, 0, size);
      // Freed before the result is tested, so the failing path releases the buffer too.
      std::free(c);
      if (!ok) return false;
    }
    if (!out->target->copy_private_file_data(in, out)) return false;
    // Closing is what finishes the file, so its result counts as part of the copy.
    return out.close();
  }
};

// Copies the headers out by value because the handle closes on return. A file that can't be read
// gives an empty list, which the size checks of the tests catch.
std::vector<elf_program_header> phdrs_of(const std::string& path) {
  Readback r(path);
  std::vector<elf_program_header> v;
  if (r.h == nullptr) return v;
  for (unsigned i = 0; i < r.elf()->elf_header.e_phnum; ++i) v.push_back(r.elf()->phdr[i]);
  return v;
}

TEST(CopyProgramHeaders, AnUnchangedCopyKeepsThemAsTheyWere) {
  ScratchFile path;
  {
    // The inner scope ends the copy, and with it both handles, before the result is read back.
    Copy c;
    ASSERT_TRUE(c.run(fixture("rom.exe"), path.path(), "elf32-i386"));
  }
  std::vector<elf_program_header> a = phdrs_of(fixture("rom.exe"));
  std::vector<elf_program_header> b = phdrs_of(path.path());
  ASSERT_EQ(a.size(), b.size());
  for (size_t i = 0; i < a.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(0, std::memcmp(&a[i], &b[i], sizeof a[i]));
  }
  EXPECT_EQ(b[2].p_paddr, 0x9000u);  // .data runs at 0x3000, loads at 0x9000
}

TEST(CopyProgramHeaders, AMovedSectionGetsASegmentOfItsOwn) {
  ScratchFile path;
  {
    Copy c;
    // .data's load address moves away from .bss's.
    ASSERT_TRUE(c.run(fixture("rom.exe"), path.path(), "elf32-i386", nullptr, [](obk_section* o) {
      // A segment has one fixed distance between run and load address. .bss keeps 0x9008 - 0x3008
      // = 0x6000, while .data now has 0xa000 - 0x3000 = 0x7000, so one segment can't hold both.
      if (std::strcmp(o->name, ".data") == 0) o->lma = 0xa000;
    }));
  }
  // The segment keeps what still fits its load range (.bss, at 0x9008);
  // .data starts a segment of the same kind.
  std::vector<elf_program_header> b = phdrs_of(path.path());
  ASSERT_EQ(b.size(), 5u);
  EXPECT_EQ(b[2].p_type, PT_LOAD);
  EXPECT_EQ(b[2].p_paddr, 0x9008u);
  EXPECT_EQ(b[2].p_vaddr, 0x3008u);
  // Only .bss is left here, so the segment takes memory but no bytes from the file, and its start
  // moves up by 8, past where .data was.
  EXPECT_EQ(b[2].p_filesz, 0u);
  EXPECT_EQ(b[2].p_memsz, 0x100u);
  EXPECT_EQ(b[3].p_type, PT_LOAD);
  EXPECT_EQ(b[3].p_paddr, 0xa000u);
  EXPECT_EQ(b[3].p_vaddr, 0x3000u);
  EXPECT_EQ(b[3].p_filesz, 8u);
  EXPECT_EQ(b[3].p_flags, PF_R | PF_W);
  EXPECT_EQ(b[4].p_type, PT_GNU_STACK);
}

TEST(CopyProgramHeaders, DroppingACoveredSectionRewritesThem) {
  ScratchFile path;
  LibraryMessages messages;
  {
    Copy c;
    ASSERT_TRUE(c.run(fixture("i386.exe"), path.path(), "elf32-i386",
                      [](obk_section* s) { return std::strcmp(s->name, ".eh_frame") != 0; }));
  }
  // The headers' own segment has no sections.
  EXPECT_EQ(messages.all(), fixture("i386.exe") +
                                ": warning: empty loadable segment detected at vaddr=0x400000, "
                                "is this intentional?\n");
  std::vector<elf_program_header> a = phdrs_of(fixture("i386.exe"));
  std::vector<elf_program_header> b = phdrs_of(path.path());
  ASSERT_EQ(a.size(), b.size());
  // The read-only segment keeps .rodata only.
  EXPECT_EQ(a[3].p_filesz, 0x6u + 0x78u);
  // Dropping .eh_frame takes away 0x78 of the 0x7e bytes, leaving the six of .rodata.
  EXPECT_EQ(b[3].p_filesz, 6u);
  // A loader maps whole pages, so file offset and address must agree within a page even after the
  // layout has changed.
  for (const elf_program_header& p : b)
    if (p.p_type == PT_LOAD) EXPECT_EQ(p.p_offset % 0x1000, p.p_vaddr % 0x1000);
}

// An input whose second loadable segment has no sections, with the given
// file and memory sizes patched into its program header.
std::string empty_segment_input(const ScratchFile& path, uint32_t filesz, uint32_t memsz) {
  {
    Output out(path.path());
    out.h->file_flags |= OBK_FILE_EXECUTABLE | OBK_FILE_PAGED;
    obk_section* text = out.section(".text", kCode, 4, 2, 0x08048100);
    obk_record_segment(out.h, PT_LOAD, false, 0, false, 0, false, false, 1, &text);
    // No section is listed for this segment; the fields it needs are patched in after the file is
    // closed.
    obk_record_segment(out.h, PT_LOAD, true, PF_R | PF_W, false, 0, false, false, 0, nullptr);
    EXPECT_TRUE(out.close());
  }
  std::vector<uint8_t> bytes = file_bytes(path.path());
  // The second program header: 52 bytes of file header, then one entry of 32 bytes, so it starts
  // at byte 84. Within an entry the address is at 8, the file size at 16 and the memory size at
  // 20.
  uint8_t* ph = bytes.data() + 52 + 32;
  obk_put_le32(0x08060000, ph + 8);
  obk_put_le32(filesz, ph + 16);
  obk_put_le32(memsz, ph + 20);
  FILE* f = std::fopen(path.c_str(), "wb");
  std::fwrite(bytes.data(), 1, bytes.size(), f);
  std::fclose(f);
  return path.path();
}

TEST(CopyProgramHeaders, EmptyLoadableSegments) {
  struct Case {
    uint32_t filesz, memsz;
    bool warns;
  };
  // With no file bytes the segment merely reserves memory and passes silently. File bytes that no
  // section covers bring the warning.
  for (const Case& c : {Case{0, 0x100, false}, Case{0x10, 0x100, true}}) {
    ScratchFile in, out;
    empty_segment_input(in, c.filesz, c.memsz);
    LibraryMessages messages;
    {
      Copy copy;
      // Another vector: the program headers are rewritten.
      ASSERT_TRUE(copy.run(in.path(), out.path(), "elf32-little"));
    }
    std::string expected =
        c.warns ? in.path() +
                      ": warning: empty loadable segment detected at vaddr=0x8060000, is "
                      "this intentional?\n"
                : "";
    EXPECT_EQ(messages.all(), expected);
    std::vector<elf_program_header> b = phdrs_of(out.path());
    // Warned about or not, the empty segment stays in the output at its address.
    ASSERT_EQ(b.size(), 2u);
    EXPECT_EQ(b[1].p_vaddr, 0x08060000u);
  }
}

TEST(CopySymbols, ATableIndexBecomesTheOutputsOwn) {
  ScratchFile first, second;
  {
    Output out(first.path());
    // Three sections, so that leaving out the middle one in the copy shifts the headers after it.
    for (int i = 0; i < 3; ++i) out.section(i == 0 ? ".a" : i == 1 ? ".b" : ".c", kRodata, 4);
    obk_symbol* s = out.symbol("tab", obk_abs_section(), 0, OBK_SYM_LOCAL);
    // The mark stands for whatever index the output's symbol table gets, so it must be in place
    // before the symbols are handed over and written.
    reinterpret_cast<elf_symbol*>(s)->internal_elf_sym.st_shndx = SHN_MARK_SYMTAB;
    out.set_symbols();
    ASSERT_TRUE(out.close());
  }
  Readback r1(first.path());
  ASSERT_NE(r1.h, nullptr);
  // The written symbol names the written table.
  EXPECT_EQ(r1.symbols().at(1).st_shndx, static_cast<int32_t>(r1.elf()->symtab_section));
  {
    Copy c;
    ASSERT_TRUE(c.run(first.path(), second.path(), "elf32-i386",
                      [](obk_section* s) { return std::strcmp(s->name, ".b") != 0; }));
  }
  Readback r2(second.path());
  ASSERT_NE(r2.h, nullptr);
  // The table must really have moved; if both files had it at the same index, a number copied
  // unchanged would pass too.
  EXPECT_NE(r2.elf()->symtab_section, r1.elf()->symtab_section);
  std::vector<elf_raw_symbol> syms = r2.symbols();
  bool found = false;
  for (const elf_raw_symbol& s : syms)
    if (std::strcmp(obk_elf_string_from_section(r2.h, r2.elf()->symtab_hdr.sh_link, s.st_name),
                    "tab") == 0) {
      EXPECT_EQ(s.st_shndx, static_cast<int32_t>(r2.elf()->symtab_section));
      found = true;
    }
  EXPECT_TRUE(found);
}

// A group of three members written by the library, read back, and copied
// with some members left behind.
TEST(CopyGroups, GroupsShrinkByTheMembersLeftBehind) {
  ScratchFile path;
  {
    Output out(path.path());
    // 16 bytes: the flag word and three member indices of 4 bytes each.
    obk_section* group = out.section(".group", OBK_SEC_GROUP | OBK_SEC_HAS_CONTENTS, 16, 2);
    obk_section* m[3];
    for (int i = 0; i < 3; ++i) {
      static const char* names[] = {".text.1", ".text.2", ".text.3"};
      m[i] = out.section(names[i], kCode, 4);
      // There is no separate output here, so each member stands as its own output section.
      m[i]->output_section = m[i];
      elf_section_data(m[i])->group.name = "sig";
    }
    // Closes the circle 1, 2, 3 and back to 1; the group section then points into it at the first
    // member.
    for (int i = 0; i < 3; ++i) elf_section_data(m[i])->next_in_group = m[(i + 1) % 3];
    elf_section_data(group)->next_in_group = m[0];
    out.symbol("sig", m[0], 0, OBK_SYM_GLOBAL);
    out.set_symbols();
    elf_section_data(group)->group.id = out.symbols[0];
    ASSERT_TRUE(out.close());
  }
  struct Case {
    std::vector<std::string> dropped;
    uint32_t size;
    bool excluded;
  };
  // The size is 4 + 4 per member left, so one member gives 8. With none left it drops to 0, not 4,
  // and the group is excluded.
  const Case cases[] = {{{}, 16, false}, {{".text.2", ".text.3"}, 8, false},
                        {{".text.1", ".text.2", ".text.3"}, 0, true}};
  for (const Case& c : cases) {
    // A fresh handle for each case, since the links to output sections set below would otherwise
    // carry over.
    Readback r(path.path());
    ASSERT_NE(r.h, nullptr);
    obk_section* group = obk_section_by_name(r.h, ".group");
    obk_section out_group{};
    out_group.size = group->size;
    group->output_section = &out_group;
    for (obk_section* s = r.h->sections; s != nullptr; s = s->next) {
      if (s == group) continue;
      bool gone = false;
      for (const std::string& d : c.dropped) gone |= d == s->name;
      // As in a real copy, null means left behind. A section that stays can be its own output,
      // because only the group's size is checked.
      s->output_section = gone ? nullptr : s;
    }
    _obk_elf_fixup_group_sizes(r.h, nullptr);
    EXPECT_EQ(out_group.size, c.size);
    EXPECT_EQ((out_group.flags & OBK_SEC_EXCLUDE) != 0, c.excluded);
  }
}

// The link fields of one header, mapped from the input's numbering to the
// output's.
TEST(CopyHeaderFields, LinkFieldsFollowTheMatchingHeaders) {
  obk_handle* in = obk_create("in", nullptr);
  obk_handle* out = obk_create("out", nullptr);
  in->target = out->target = &elf32_i386_vec;
  // The format must be assigned before the ELF data of the handles is used below.
  obk_assign_format(in, obk_object);
  obk_assign_format(out, obk_object);
  // Input: 1 a string table, 2 a table linked to it; output: the same two
  // the other way round.
  elf_section_header ih[3] = {}, oh[3] = {};
  ih[1].sh_type = SHT_STRTAB;
  ih[1].sh_size = 10;
  ih[2].sh_type = SHT_GNU_versym;
  ih[2].sh_size = 4;
  oh[2] = ih[1];
  oh[1] = ih[2];
  elf_section_header* ip[3] = {&ih[0], &ih[1], &ih[2]};
  elf_section_header* op[3] = {&oh[0], &oh[1], &oh[2]};
  // These arrays live on the stack, so the pointers are taken out again before the handles are
  // closed.
  elf_tdata(in)->elf_sect_ptr = ip;
  elf_tdata(in)->num_elf_sections = 3;
  elf_tdata(out)->elf_sect_ptr = op;
  elf_tdata(out)->num_elf_sections = 3;
  std::free(const_cast<char*>(in->filename));
  in->filename = strdup("in");

  struct Case {
    uint32_t type, link, info, flags;
    bool changed;
    uint32_t out_link, out_info, out_flags;
    const char* message;
  };
  // In the first row link 1 is the input's string table, which the output has at 2. In the second
  // the flag marks info as an index, so 2 becomes 1. Link 9 lies beyond the three headers and
  // changes nothing, whereas the SHT_NOBITS row keeps even out-of-range values.
  const Case cases[] = {
      {SHT_GNU_versym, 1, 0, 0, true, 2, 0, 0, ""},
      {SHT_GNU_versym, 0, 2, SHF_INFO_LINK, true, 0, 1, SHF_INFO_LINK, ""},
      {SHT_GNU_versym, 0, 7, 0, true, 0, 7, 0, ""},  // not an index: copied as it is
      {SHT_GNU_versym, 9, 0, 0, false, 0, 0, 0,
       "in: invalid sh_link field (9) in section number 1\n"},
      {SHT_NOBITS, 5, 6, 0, true, 5, 6, 0, ""},  // kept for matching with the original
  };
  for (const Case& c : cases) {
    LibraryMessages messages;
    elf_section_header from{};
    from.sh_type = c.type;
    from.sh_link = c.link;
    from.sh_info = c.info;
    from.sh_flags = c.flags;
    elf_section_header to{};
    to.sh_type = c.type;
    // The last argument is the section number that the messages report.
    EXPECT_EQ(_obk_elf_copy_link_info_fields(in, out, &from, &to, 1), c.changed);
    EXPECT_EQ(to.sh_link, c.out_link);
    EXPECT_EQ(to.sh_info, c.out_info);
    EXPECT_EQ(to.sh_flags, c.out_flags);
    EXPECT_EQ(messages.all(), c.message);
  }
  // A linked header the output does not have.
  LibraryMessages messages;
  // The alignment now differs from the input's string table, so no output header matches it. The
  // call fails with a message instead of guessing an index.
  oh[2].sh_addralign = 8;
  elf_section_header from{};
  from.sh_type = SHT_GNU_versym;
  from.sh_link = 1;
  elf_section_header to{};
  EXPECT_FALSE(_obk_elf_copy_link_info_fields(in, out, &from, &to, 1));
  EXPECT_EQ(messages.all(), "out: failed to find link section for section 1\n");
  elf_tdata(in)->elf_sect_ptr = nullptr;
  elf_tdata(out)->elf_sect_ptr = nullptr;
  obk_close_no_write(in);
  obk_close_no_write(out);
}

TEST(CopyHeaderFields, FileHeaderAndSpecialSectionLinks) {
  ScratchFile path;
  {
    Copy c;
    ASSERT_TRUE(c.run(fixture("i386.so"), path.path(), "elf32-i386"));
  }
  Readback a(fixture("i386.so"));
  Readback b(path.path());
  ASSERT_NE(b.h, nullptr);
  EXPECT_EQ(b.elf()->elf_header.e_flags, a.elf()->elf_header.e_flags);
  EXPECT_EQ(b.elf()->elf_header.e_type, ET_DYN);
  // Special sections point at the same sections as in the input.
  for (const char* name : {".dynsym", ".gnu.hash", ".hash", ".dynamic", ".rel.dyn"}) {
    SCOPED_TRACE(name);
    // Index 0 is the null section, so a nonzero result shows that the name was found in the
    // output.
    unsigned ia = a.index(name), ib = b.index(name);
    ASSERT_NE(ib, 0u);
    // Compared by name, since the indices themselves may differ between the two files.
    EXPECT_EQ(b.name(b.header(ib)->sh_link), a.name(a.header(ia)->sh_link));
  }
}

}  // namespace
