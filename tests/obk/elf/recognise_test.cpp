// Recognition of ELF objects, executables, shared objects and core files
// through the configured target list.
#include <gtest/gtest.h>

#include <cstring>

#include "elf_test_util.h"

using namespace elftest;

namespace {

struct RecogniseCase {
  const char* file;
  const char* target;
  // Compared after masking with kDecided, so a flag of that mask that is not listed here must be
  // clear in the handle.
  uint32_t file_flags;  // the flags that recognition decides
  uint32_t start;
  // Counts the section headers of the file, including the null header at index 0, and not the
  // sections the library makes from them.
  unsigned elf_sections;
};

// Handles may carry other flags as well. Masking keeps those from failing the comparison.
constexpr uint32_t kDecided = OBK_FILE_EXECUTABLE | OBK_FILE_DYNAMIC | OBK_FILE_PAGED |
                              OBK_FILE_HAS_SYMS | OBK_FILE_HAS_RELOCS;

TEST(ElfRecognise, CompilerMadeFiles) {
  const RecogniseCase cases[] = {
      {"i386.o", "elf32-i386", OBK_FILE_HAS_SYMS | OBK_FILE_HAS_RELOCS, 0, 14},
      // 16-bit code is still EM_386: the first vector of the list takes it.
      {"ia16.o", "elf32-i386", OBK_FILE_HAS_SYMS | OBK_FILE_HAS_RELOCS, 0, 14},
      {"i386.exe", "elf32-i386", OBK_FILE_EXECUTABLE | OBK_FILE_PAGED | OBK_FILE_HAS_SYMS,
       0x1040, 10},
      {"rom.exe", "elf32-i386", OBK_FILE_EXECUTABLE | OBK_FILE_PAGED | OBK_FILE_HAS_SYMS, 0x1040,
       8},
      {"i386.so", "elf32-i386", OBK_FILE_DYNAMIC | OBK_FILE_PAGED | OBK_FILE_HAS_SYMS, 0x1340,
       18},
      {"group.o", "elf32-i386", OBK_FILE_HAS_SYMS | OBK_FILE_HAS_RELOCS, 0, 16},
  };
  for (const RecogniseCase& c : cases) {
    SCOPED_TRACE(c.file);
    LibraryMessages messages;
    Opened h(fixture_path(c.file));
    ASSERT_NE(h.h, nullptr);
    // Executables and shared objects are asked for as obk_object too; only the flags tell the
    // three kinds apart.
    ASSERT_TRUE(obk_detect_format(h, obk_object)) << obk_current_error();
    EXPECT_STREQ(h->target->name, c.target);
    EXPECT_EQ(h->format, obk_object);
    EXPECT_EQ(h->file_flags & kDecided, c.file_flags);
    EXPECT_EQ(h->start_address, c.start);
    EXPECT_EQ(elf_tdata(h)->num_elf_sections, c.elf_sections);
    // The i386 vector's data carries the X86_64 id, so the id says which layout the private data
    // has and not which machine the file is for. The architecture is checked on its own below.
    EXPECT_EQ(elf_tdata(h)->object_id, unsigned(X86_64_ELF_DATA));
    EXPECT_EQ(obk_handle_arch(h), obk_arch_i386);
    EXPECT_STREQ(obk_handle_arch_printable_name(h), "i386");
    EXPECT_EQ(LibraryMessages::all(), "");
  }
}

// Members of an archive are recognised on their own; their sizes and
// positions are those inside the member.
TEST(ElfRecognise, ArchiveMembers) {
  Opened ar(fixture_path("lib.a"));
  // The archive itself has to be recognised before its members can be walked.
  ASSERT_TRUE(obk_detect_format(ar, obk_archive)) << obk_current_error();
  struct Want {
    const char* name;
    const char* section;
    uint32_t size;
    unsigned elf_sections;
  };
  // Must be in the order of the members in the archive, because the loop takes them one after the
  // other and compares by position.
  const Want want[] = {{"i386.o", ".text", 0x72, 14}, {"group.o", ".text", 0x42, 16}};
  obk_handle* member = nullptr;
  for (const Want& w : want) {
    SCOPED_TRACE(w.name);
    // A null previous member asks for the first one; after that each member leads to the next.
    member = obk_archive_next_member(ar, member);
    ASSERT_NE(member, nullptr) << obk_current_error();
    EXPECT_STREQ(member->filename, w.name);
    LibraryMessages messages;
    ASSERT_TRUE(obk_detect_format(member, obk_object)) << obk_current_error();
    EXPECT_STREQ(member->target->name, "elf32-i386");
    EXPECT_EQ(elf_tdata(member)->num_elf_sections, w.elf_sections);
    obk_section* s = section(member, w.section);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->size, w.size);
    EXPECT_EQ(LibraryMessages::all(), "");
  }
  // Room for "hello" and its NUL, which the string comparison below relies on.
  uint8_t ro[6];
  // Contents come from inside the first member.
  obk_handle* first = obk_archive_next_member(ar, nullptr);
  ASSERT_NE(first, nullptr);
  // The walk above may already have recognised this member, if the archive hands out the same
  // handle again. Detection runs only when the format is still unknown.
  if (first->format == obk_unknown) ASSERT_TRUE(obk_detect_format(first, obk_object));
  // Offset 0 is the start of the member's .rodata. The member's own place in the archive has to be
  // added on the way, or bytes of some other part of the archive would come back.
  ASSERT_TRUE(obk_get_section_contents(first, section(first, ".rodata"), ro, 0, 6));
  EXPECT_STREQ(reinterpret_cast<char*>(ro), "hello");
}

// Files of machines that no specific vector claims go to the generic
// vectors of their byte order.
TEST(ElfRecognise, GenericVectorsByByteOrder) {
  struct Case {
    bool big;
    uint16_t machine;
    const char* target;
  };
  // Machine 40 is ARM and 2 is SPARC. The machine number only has to be one that no specific
  // vector takes; the byte order then picks between the two generic ones.
  const Case cases[] = {{false, 40, "elf32-little"}, {true, 2, "elf32-big"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    fixture::Elf32Builder b(c.big);
    b.machine = c.machine;
    fixture::byte_vector text(16, 0x90);
    b.add_section({.name = ".text", .type = SHT_PROGBITS, .flags = SHF_ALLOC | SHF_EXECINSTR,
                   .addr = 0x400, .data = text, .align = 4});
    // A NOBITS section has no bytes in the file, so its size cannot come from data and is given
    // directly.
    b.add_section({.name = ".bss", .type = SHT_NOBITS, .flags = SHF_ALLOC | SHF_WRITE,
                   .addr = 0x800, .size_override = 0x40, .align = 8});
    ScratchFile f(b.build());
    Opened h(f.path());
    ASSERT_TRUE(obk_detect_format(h, obk_object)) << obk_current_error();
    EXPECT_STREQ(h->target->name, c.target);
    EXPECT_EQ(elf_tdata(h)->object_id, unsigned(GENERIC_ELF_DATA));
    EXPECT_EQ(obk_handle_arch(h), obk_arch_unknown);
    obk_section* text_sec = section(h, ".text");
    ASSERT_NE(text_sec, nullptr);
    EXPECT_EQ(text_sec->size, 16u);
    EXPECT_EQ(text_sec->vma, 0x400u);
    // The power of two of the alignment, not the alignment itself: 4 gives 2 here, and the 8 of
    // .bss gives 3 below.
    EXPECT_EQ(text_sec->alignment_power, 2u);
    obk_section* bss = section(h, ".bss");
    ASSERT_NE(bss, nullptr);
    EXPECT_EQ(bss->size, 0x40u);
    EXPECT_EQ(bss->alignment_power, 3u);
    // Memory is reserved, but there is nothing to load and there are no contents, so no other flag
    // may be set.
    EXPECT_EQ(bss->flags, OBK_SEC_ALLOC);
  }
}

TEST(ElfRecognise, NamedTargetsAcceptOnlyTheirMachine) {
  // elf32-i386 refuses machine 40 when named; recognition then goes on to
  // the list, and elf32-little takes it.
  fixture::Elf32Builder b;
  b.machine = 40;
  ScratchFile f(b.build());
  Opened h(f.path(), "elf32-i386");
  ASSERT_TRUE(obk_detect_format(h, obk_object));
  EXPECT_STREQ(h->target->name, "elf32-little");

  // A relocatable file without section headers is no object.
  fixture::byte_vector bytes = b.build();
  // Clears the 4 bytes of e_shoff. The rest of the header is unchanged and still names machine 40,
  // so the missing section headers alone make every vector refuse the file.
  std::memset(bytes.data() + fixture::Elf32Builder::kShoffOffset, 0, 4);
  ScratchFile g(bytes);
  Opened h2(g.path());
  EXPECT_FALSE(obk_detect_format(h2, obk_object));
  EXPECT_EQ(obk_current_error(), OBK_ERR_UNRECOGNIZED);
}

TEST(ElfRecognise, AmbiguousMatchesNameTheCandidates) {
  // Two vectors of equal priority, neither the default, both accepting an
  // i386 object: the file is ambiguous.
  static const obk_target* const list[] = {&binary_vec, &elf32_i386_vec, &elf32_i386_sol2_vec,
                                           nullptr};
  const obk_target* const* saved = _obk_install_target_list(list);
  // A default target would win over others of its priority. Making the raw binary vector the
  // default leaves the two ELF vectors level.
  _obk_set_default_target(&binary_vec);
  {
    Opened h(fixture_path("i386.o"));
    char** matching = nullptr;
    EXPECT_FALSE(obk_detect_format_with_candidates(h, obk_object, &matching));
    EXPECT_EQ(obk_current_error(), OBK_ERR_AMBIGUOUS);
    ASSERT_NE(matching, nullptr);
    // Candidates come in the order of the target list, and a null ends them.
    EXPECT_STREQ(matching[0], "elf32-i386");
    EXPECT_STREQ(matching[1], "elf32-i386-sol2");
    EXPECT_EQ(matching[2], nullptr);
    // One call releases the whole result; the names are not freed one by one.
    std::free(matching);
  }
  {
    // The FreeBSD vector takes only files of its OS ABI; there its
    // priority 0 beats elf32-i386.
    static const obk_target* const list2[] = {&binary_vec, &elf32_i386_vec,
                                              &elf32_i386_freebsd_vec, nullptr};
    // The returned list is dropped on purpose: it is the first test list, and storing it in saved
    // would lose the one to put back at the end.
    _obk_install_target_list(list2);
    Opened plain(fixture_path("i386.o"));
    EXPECT_TRUE(obk_detect_format(plain, obk_object));
    EXPECT_STREQ(plain->target->name, "elf32-i386");
    fixture::Elf32Builder b;
    b.osabi = ELFOSABI_FREEBSD;
    ScratchFile f(b.build());
    Opened h(f.path());
    EXPECT_TRUE(obk_detect_format(h, obk_object));
    EXPECT_STREQ(h->target->name, "elf32-i386-freebsd");
  }
  // The list and the default are global to the process and would otherwise carry over into the
  // tests that run after this one.
  _obk_install_target_list(saved);
  _obk_set_default_target(nullptr);
}

TEST(ElfRecognise, CoreFiles) {
  fixture::Elf32Builder b;
  b.type = ET_CORE;
  // The fields are in file order: type, offset, virtual address, physical address, file size,
  // memory size, flags, alignment.
  b.add_segment({PT_NOTE, 0, 0, 0, 0, 0, 0, 4});
  // With 0x100 bytes in the file and 0x300 in memory, this segment becomes two sections. load1a
  // has the file's bytes at 0x8000, and load1b starts at 0x8000 + 0x100 = 0x8100 with size 0, not
  // the 0x200 bytes that the file lacks.
  b.add_segment({PT_LOAD, 0x34, 0x8000, 0, 0x100, 0x300, PF_R | PF_W, 0x1000});
  // File and memory sizes agree, so there is one section without a letter. No write permission
  // makes it read-only, and execute permission makes it code.
  b.add_segment({PT_LOAD, 0x34, 0x9000, 0, 0x40, 0x40, PF_R | PF_X, 0x1000});
  fixture::byte_vector bytes = b.build();
  // The segment that ends last does so at 0x34 + 0x100 = 0x134. A file of 0x200 bytes holds both,
  // so no warning about truncation may appear.
  bytes.resize(0x200, 0);
  ScratchFile f(bytes);
  {
    LibraryMessages messages;
    Opened h(f.path());
    EXPECT_FALSE(obk_detect_format(h, obk_object));  // a core file is no object
    // The refusal as an object leaves the handle usable, and the same one can be tried as a core
    // file.
    ASSERT_TRUE(obk_detect_format(h, obk_core)) << obk_current_error();
    EXPECT_STREQ(h->target->name, "elf32-i386");
    struct Expect {
      const char* name;
      uint32_t vma, size, flags;
    };
    const Expect expect[] = {
        {"load1a", 0x8000, 0x100, OBK_SEC_HAS_CONTENTS | OBK_SEC_ALLOC | OBK_SEC_LOAD},
        {"load1b", 0x8100, 0, OBK_SEC_ALLOC},
        {"load2", 0x9000, 0x40,
         OBK_SEC_HAS_CONTENTS | OBK_SEC_ALLOC | OBK_SEC_LOAD | OBK_SEC_CODE | OBK_SEC_READONLY},
    };
    std::vector<obk_section*> secs = sections_of(h);
    ASSERT_EQ(secs.size(), 3u);  // the empty note segment makes nothing
    for (size_t i = 0; i < 3; ++i) {
      EXPECT_STREQ(secs[i]->name, expect[i].name);
      EXPECT_EQ(secs[i]->vma, expect[i].vma);
      EXPECT_EQ(secs[i]->size, expect[i].size);
      EXPECT_EQ(secs[i]->flags, expect[i].flags);
    }
    EXPECT_EQ(LibraryMessages::all(), "");
  }
  {
    // A core of machine 3 belongs to elf32-i386, not to the generic vector.
    Opened h(f.path(), "elf32-little");
    // Calls the vector's own check. Detection would go on to the target list after a refusal and
    // find elf32-i386, which would hide the answer wanted here.
    EXPECT_EQ(elf32_le_vec.check_format[obk_core](h), nullptr);
    EXPECT_EQ(obk_current_error(), OBK_ERR_WRONG_FORMAT);
  }
  {
    // A core that ends before its last segment is accepted with a warning.
    // Only the file header and the program headers are left.
    fixture::byte_vector cut(bytes.begin(), bytes.begin() + 52 + 3 * 32);
    ScratchFile g(cut);
    LibraryMessages messages;
    Opened h(g.path());
    ASSERT_TRUE(obk_detect_format(h, obk_core));
    EXPECT_NE(LibraryMessages::all().find("is truncated: expected core file size >= 308, found: "
                                          "148"),
              std::string::npos)
        << LibraryMessages::all();
  }
}

}  // namespace

namespace {

// Relocations read through a generic vector all get the "UNKNOWN" kind.
TEST(ElfRecognise, GenericVectorRelocationsAreUnknown) {
  fixture::Elf32Builder b;
  b.machine = 40;
  fixture::Bytes rel;
  // Two REL records of 8 bytes, at offsets 0 and 4. Both use symbol 1, with types 2 and 3 in the
  // low 8 bits of the second word.
  rel.u32(0).u32((1u << 8) | 2).u32(4).u32((1u << 8) | 3);
  fixture::Bytes syms;
  // The null symbol of 16 zero bytes, then "f": name offset 1, value and size 0, global binding
  // (0x10), defined in section 1.
  syms.fill(16).u32(1).u32(0).u32(0).u8(0x10).u8(0).u16(1);
  b.add_section({.name = ".text", .flags = SHF_ALLOC | SHF_EXECINSTR,
                 .data = fixture::byte_vector(8, 0)});
  // The links are section indices and follow from the order of these calls: .text is 1, .rel.text
  // 2, .strtab 3 and .symtab 4. Adding a section in between means changing them.
  b.add_section({.name = ".rel.text", .type = SHT_REL, .data = rel.data(), .link = 4, .info = 1,
                 .align = 4, .entsize = 8});
  b.add_section({.name = ".strtab", .type = SHT_STRTAB, .data = fixture::byte_vector{0, 'f', 0}});
  b.add_section({.name = ".symtab", .type = SHT_SYMTAB, .data = syms.data(), .link = 3,
                 .info = 1, .align = 4, .entsize = 16});
  ScratchFile f(b.build());
  Opened h(f.path());
  ASSERT_TRUE(obk_detect_format(h, obk_object));
  EXPECT_STREQ(h->target->name, "elf32-little");
  // The bound is in bytes, so it is divided by the size of a pointer to get the number of slots.
  std::vector<obk_symbol*> syms_out(static_cast<size_t>(obk_symtab_bound(h)) / sizeof(void*));
  // One symbol, since the null symbol is not handed out. This has to come before the relocations
  // are read, as they are resolved against this array.
  ASSERT_EQ(obk_read_symbols(h, syms_out.data()), 1);
  obk_section* text = section(h, ".text");
  // Relocations are asked for through the section they apply to, not through .rel.text.
  std::vector<obk_reloc_entry*> relocs(
      static_cast<size_t>(h->target->reloc_bound(h, text)) / sizeof(void*));
  ASSERT_EQ(h->target->read_relocs(h, text, relocs.data(), syms_out.data()), 2);
  for (int i = 0; i < 2; ++i) EXPECT_STREQ(relocs[i]->howto->name, "UNKNOWN");
  EXPECT_EQ(relocs[1]->address, 4u);
}

}  // namespace
