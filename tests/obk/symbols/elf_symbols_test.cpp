// ELF symbol tables and relocation sections read into generic symbols and
// relocation entries: compiled REL objects, byte-built RELA objects and
// crafted indices.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "sym_test_util.h"

namespace {

using fixture::Bytes;
using fixture::Elf32Builder;
using symtest::find_symbol;
using test_common::Opened;
using test_common::LibraryMessages;
using symtest::read_symbols;

// One expected row of the compiled object's symbol table. The flags are compared for equality, not
// as a mask, so an extra flag fails the row. A value of UINT32_MAX means the value is not checked.
struct SymbolCase {
  const char* name;
  const char* section;
  uint32_t flags;
  uint32_t value;
  char letter;
};

TEST(ElfSymbols, CompiledObject) {
  Opened h(symtest::open_fixture("rel32.o"));
  ASSERT_NE(h.h, nullptr);
  std::vector<obk_symbol*> syms = read_symbols(h.h);
  ASSERT_FALSE(syms.empty());
  // The handle's own count must agree with what the read returned, because later relocation reads
  // check symbol indices against it.
  EXPECT_EQ(h->symcount, syms.size());
  const uint32_t L = OBK_SYM_LOCAL, G = OBK_SYM_GLOBAL, O = OBK_SYM_OBJECT,
                 F = OBK_SYM_FUNCTION;
  // Undefined and common symbols carry no global flag here: external_value has no flags at all,
  // weak_undef only the weak one and common_thing only the object one. Their section tells what
  // they are.
  const SymbolCase cases[] = {
      {"rel32.c", "*ABS*", L | OBK_SYM_FILE | OBK_SYM_DEBUGGING, 0, 'a'},
      {"counter", ".data", G | O, 0, 'D'},
      {"ptrs", ".data", G | O, 4, 'D'},
      {"hidden_state", ".bss", L | O, 0, 'b'},
      {"external_value", "*UND*", 0, 0, 'U'},
      {"weak_undef", "*UND*", OBK_SYM_WEAK, 0, 'w'},
      {"common_thing", "*COM*", O, 4, 'C'},
      {"weak_fn", ".text", OBK_SYM_WEAK | F, 0, 'W'},
      {"helper", ".text", L | F, UINT32_MAX, 't'},
      {"entry", ".text", G | F, UINT32_MAX, 'T'},
  };
  for (const SymbolCase& c : cases) {
    obk_symbol* s = find_symbol(syms, c.name);
    ASSERT_NE(s, nullptr) << c.name;
    EXPECT_EQ(s->owner, h.h);
    EXPECT_STREQ(s->section->name, c.section) << c.name;
    EXPECT_EQ(s->flags, c.flags) << c.name;
    // The offsets of helper and entry inside .text depend on the code generated before them, so
    // their rows leave the value open.
    if (c.value != UINT32_MAX) EXPECT_EQ(s->value, c.value) << c.name;
    EXPECT_EQ(obk_symbol_class_letter(s), c.letter) << c.name;
    // The ELF extension keeps the raw symbol.
    auto* es = reinterpret_cast<elf_symbol*>(s);
    // The cast works only for symbols made by an ELF vector, where the generic symbol is the
    // leading part of an elf_symbol.
    EXPECT_EQ(es->version, 0u);
  }
  // Only the null symbol is left out.
  const elf_section_header& symtab = elf_tdata(h.h)->symtab_hdr;
  // An ELF32 symbol record takes 16 bytes. A table of 176 bytes, for example, holds 11 records and
  // must give 10 symbols.
  EXPECT_EQ(syms.size() + 1, symtab.sh_size / 16);
  EXPECT_EQ(reinterpret_cast<elf_symbol*>(find_symbol(syms, "common_thing"))
                ->internal_elf_sym.st_shndx,
            SHN_COMMON_INTERNAL);
}

// Minisymbols of this vector are plain symbol pointers: the reported element size is that of a
// pointer, and converting an element just gives back the pointer stored in it. The array belongs
// to the caller, who releases it with free.
TEST(ElfSymbols, Minisymbols) {
  Opened h(symtest::open_fixture("rel32.o"));
  ASSERT_NE(h.h, nullptr);
  void* array = nullptr;
  uint32_t size = 0;
  int32_t n = h->target->read_minisymbols(h.h, false, &array, &size);
  ASSERT_GT(n, 0);
  EXPECT_EQ(size, sizeof(obk_symbol*));
  auto elems = static_cast<obk_symbol**>(array);
  // The converter takes the address of the array element, not the symbol itself. The last element
  // is used so that a wrong count or element size would show. No scratch symbol is needed, hence
  // the null.
  obk_symbol* s = h->target->minisymbol_to_symbol(h.h, false, &elems[n - 1], nullptr);
  EXPECT_EQ(s, elems[n - 1]);
  EXPECT_EQ(s->owner, h.h);
  std::free(array);
}

// A relocatable object with a .text of 16 bytes and the given symbols and
// relocation section.
struct ObjectBuilder {
  Elf32Builder elf;
  Bytes symtab;
  // Starts with one NUL so that offset 0 is the empty name, as ELF string tables require.
  std::string strtab = std::string(1, '\0');

  // Appends one 16-byte symbol record; call order fixes the symbol's index. The name offset is
  // taken before the name is appended: after the leading NUL, "target" gets offset 1 and "undef"
  // offset 8 (1 + 6 letters + NUL). An empty name adds nothing and uses offset 0.
  void sym(const char* name, uint32_t value, uint32_t size, uint8_t info, uint16_t shndx) {
    uint32_t off = name[0] ? static_cast<uint32_t>(strtab.size()) : 0;
    if (name[0]) strtab += std::string(name) + '\0';
    // The info byte holds the binding in its high half and the type in its low half, so 0x12 is a
    // global function and 0x03 a local section symbol.
    symtab.u32(off).u32(value).u32(size).u8(info).u8(0).u16(shndx);
  }
  // Sections: 1 .text, 2 .symtab, 3 .strtab, 4 the relocations.
  fixture::byte_vector build(const Bytes& relocs, bool rela, uint32_t first_global) {
    fixture::byte_vector text(16);
    // Only byte 12 is nonzero. The fields at 0, 4 and 8 start out as zero, while a 16-bit field at
    // 12 starts as 0x21 and shows whether a relocation adds to what is in place.
    for (int i = 0; i < 16; ++i) text[i] = static_cast<uint8_t>(i == 12 ? 0x21 : 0);
    elf.add_section({.name = ".text", .type = SHT_PROGBITS, .flags = SHF_ALLOC | SHF_EXECINSTR,
                     .data = text, .align = 4});
    // Here link names the string table, section 3, and info is the index of the first symbol that
    // is not local. It must match the order of the sym calls: 2 for the standard symbols.
    elf.add_section({.name = ".symtab", .type = SHT_SYMTAB, .data = symtab.data(), .link = 3,
                     .info = first_global, .align = 4, .entsize = 16});
    elf.add_section({.name = ".strtab", .type = SHT_STRTAB,
                     .data = fixture::byte_vector(strtab.begin(), strtab.end())});
    // link names the symbol table and info the section being patched, .text. A RELA record has a
    // third word for the addend, hence 12 bytes against 8.
    elf.add_section({.name = rela ? ".rela.text" : ".rel.text", .type = rela ? SHT_RELA : SHT_REL,
                     .flags = SHF_INFO_LINK, .data = relocs.data(), .link = 2, .info = 1,
                     .align = 4, .entsize = rela ? 12u : 8u});
    return elf.build();
  }
  // Gives the file indices 0 null, 1 .text, 2 target and 3 undef. Relocations in these tests use
  // those indices, although the symbols read back leave out the null one and so start at index 1.
  void standard_symbols() {
    sym("", 0, 0, 0, 0);
    sym("", 0, 0, 0x03, 1);              // section symbol of .text
    sym("target", 8, 4, 0x12, 1);        // global function
    sym("undef", 0, 0, 0x10, 0);         // global, undefined
  }
};

// The standard object with one REL record of the given type against
// "target".
obk_handle* open_one_rel(uint32_t type) {
  ObjectBuilder b;
  b.standard_symbols();
  Bytes rel;
  // The info word packs the symbol index above the low eight bits, which hold the type: index 2
  // with type 44 gives 0x22c.
  rel.u32(0).u32(obk_elf32_r_info(2, type));
  return symtest::open_elf(b.build(rel, false, 2));
}

// Reads the relocations of a section through the handle's vector. The result of the read goes to
// count, -1 on failure, and the returned vector keeps its null slots past the entries. An entry
// refers to its symbol through a pointer to a slot, so keep syms alive and do not let it
// reallocate while the entries are in use.
std::vector<obk_reloc_entry*> read_relocs(obk_handle* h, obk_section* s,
                                          std::vector<obk_symbol*>& syms, int32_t* count) {
  int32_t bound = h->target->reloc_bound(h, s);
  // The bound is in bytes and is -1 on failure. One slot is kept even then, so that the read still
  // gets a usable array.
  std::vector<obk_reloc_entry*> relocs(bound > 0 ? bound / sizeof(obk_reloc_entry*) : 1);
  // The symbol array is passed with a closing null. It must be added before data() is taken, since
  // push_back may move the storage; the pop afterwards does not move it.
  syms.push_back(nullptr);
  *count = h->target->read_relocs(h, s, relocs.data(), syms.data());
  syms.pop_back();
  return relocs;
}

// Follows four RELA records from the file bytes through reading to the patched section contents.
// The fourth names a symbol that does not exist: it costs one message and falls back to the
// absolute symbol, while the read as a whole succeeds.
TEST(ElfRelocs, RelaObjectWithACraftedIndex) {
  ObjectBuilder b;
  b.standard_symbols();
  Bytes rela;
  rela.u32(0).u32(obk_elf32_r_info(2, 1)).u32(0x10);        // R_386_32 target+0x10
  rela.u32(4).u32(obk_elf32_r_info(3, 2)).u32(0xfffffffc);  // R_386_PC32 undef-4
  rela.u32(8).u32(obk_elf32_r_info(1, 1)).u32(4);           // R_386_32 .text+4
  rela.u32(12).u32(obk_elf32_r_info(4, 20)).u32(0);         // index past the table
  Opened h(symtest::open_elf(b.build(rela, true, 2)));
  ASSERT_NE(h.h, nullptr);
  std::vector<obk_symbol*> syms = read_symbols(h.h);
  ASSERT_EQ(syms.size(), 3u);
  obk_section* text = obk_section_by_name(h.h, ".text");
  ASSERT_NE(text, nullptr);
  // The count is already known once the file is recognised, before any record is read.
  EXPECT_EQ(text->reloc_count, 4u);

  LibraryMessages msgs;
  int32_t n = 0;
  std::vector<obk_reloc_entry*> relocs = read_relocs(h.h, text, syms, &n);
  ASSERT_EQ(n, 4);
  // The bound leaves room for a terminator, so slot 4 exists and is null.
  EXPECT_EQ(relocs[4], nullptr);
  const struct {
    uint32_t address, addend;
    const char* symbol;
    const char* howto;
  } expected[] = {
      {0, 0x10, "target", "R_386_32"},
      {4, 0xfffffffc, "undef", "R_386_PC32"},
      {8, 4, ".text", "R_386_32"},
      {12, 0, "*ABS*", "R_386_16"},
  };
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(relocs[i]->address, expected[i].address) << i;
    EXPECT_EQ(relocs[i]->addend, expected[i].addend) << i;
    EXPECT_STREQ((*relocs[i]->sym_ptr_ptr)->name, expected[i].symbol) << i;
    EXPECT_STREQ(relocs[i]->howto->name, expected[i].howto) << i;
  }
  // The fallback is the absolute section's own symbol slot and not a slot of syms.
  EXPECT_EQ(relocs[3]->sym_ptr_ptr, obk_abs_section()->symbol_ptr_ptr);
  ASSERT_EQ(LibraryMessages::messages().size(), 1u);
  EXPECT_EQ(LibraryMessages::messages()[0],
            "test.o(.text): relocation 3 has invalid symbol index 4");

  // Applied as the debugging-section reader does: each section its own
  // output section.
  uint8_t* contents = nullptr;
  ASSERT_TRUE(obk_get_full_section_contents(h.h, text, &contents));
  text->output_section = text;
  text->vma = 0x1000;
  // The expected sums below count the undefined and absolute sections as lying at 0.
  for (obk_section* s : {obk_und_section(), obk_abs_section()}) ASSERT_EQ(s->vma, 0u);
  EXPECT_EQ(obk_apply_reloc_to_data(h.h, relocs[0], contents, text, nullptr, nullptr),
            obk_reloc_ok);
  // An undefined symbol is reported through the status, yet the field is still written with the
  // symbol taken as 0, as the check at offset 4 shows.
  EXPECT_EQ(obk_apply_reloc_to_data(h.h, relocs[1], contents, text, nullptr, nullptr),
            obk_reloc_undefined);
  EXPECT_EQ(obk_apply_reloc_to_data(h.h, relocs[2], contents, text, nullptr, nullptr),
            obk_reloc_ok);
  EXPECT_EQ(obk_apply_reloc_to_data(h.h, relocs[3], contents, text, nullptr, nullptr),
            obk_reloc_ok);
  EXPECT_EQ(obk_get_le32(contents), 0x1018u);       // 0x1000 + 8 + 0x10
  EXPECT_EQ(obk_get_le32(contents + 4), 0xffffeff8u);  // 0 - 4 - (0x1000 + 4)
  EXPECT_EQ(obk_get_le32(contents + 8), 0x1004u);   // .text + 4
  EXPECT_EQ(obk_get_le16(contents + 12), 0x21u);    // absolute 0 added to 0x21
  std::free(contents);
}

// Unlike a bad symbol index, an unknown relocation type fails the whole read: the count is -1 and
// the error is set, with one message that gives the type in hex (44 is 0x2c).
TEST(ElfRelocs, UnsupportedTypeFailsTheRead) {
  Opened h(open_one_rel(44));
  ASSERT_NE(h.h, nullptr);
  std::vector<obk_symbol*> syms = read_symbols(h.h);
  LibraryMessages msgs;
  int32_t n = 0;
  read_relocs(h.h, obk_section_by_name(h.h, ".text"), syms, &n);
  EXPECT_EQ(n, -1);
  EXPECT_EQ(obk_current_error(), OBK_ERR_BAD_VALUE);
  ASSERT_EQ(LibraryMessages::messages().size(), 1u);
  EXPECT_EQ(LibraryMessages::messages()[0], "test.o: unsupported relocation type 0x2c");
}

TEST(ElfRelocs, WithoutSymbolsReadEveryIndexAsInvalid) {
  Opened h(open_one_rel(1));
  ASSERT_NE(h.h, nullptr);
  // The symbols were never read: the count is 0 and no slot is formed.
  LibraryMessages msgs;
  // The record's index 2 is valid in the file, but indices are checked against the symbols read so
  // far, which are none. The helper still adds its null, so the array pointer itself is not null.
  std::vector<obk_symbol*> none;
  int32_t n = 0;
  std::vector<obk_reloc_entry*> relocs = read_relocs(h.h, obk_section_by_name(h.h, ".text"), none, &n);
  ASSERT_EQ(n, 1);
  EXPECT_EQ(relocs[0]->sym_ptr_ptr, obk_abs_section()->symbol_ptr_ptr);
  EXPECT_EQ(LibraryMessages::messages().size(), 1u);
}

TEST(ElfSymbols, OnlyTheNullSymbol) {
  ObjectBuilder b;
  b.sym("", 0, 0, 0, 0);
  Bytes rel;
  Opened h(symtest::open_elf(b.build(rel, false, 1)));
  ASSERT_NE(h.h, nullptr);
  int32_t bound = h->target->symtab_bound(h.h);
  EXPECT_EQ(bound, static_cast<int32_t>(sizeof(obk_symbol*)));
  // Seeded with a non-null pointer so that the null found afterwards must have been written by the
  // read. The bound of one pointer is just this terminator.
  obk_symbol* slot[1] = {reinterpret_cast<obk_symbol*>(&bound)};
  EXPECT_EQ(h->target->read_symbols(h.h, slot), 0);
  EXPECT_EQ(slot[0], nullptr);
  // Seeded in the same way: with no symbols the call returns 0 and must leave the caller's pointer
  // alone.
  void* array = &bound;
  uint32_t size = 0;
  EXPECT_EQ(h->target->read_minisymbols(h.h, false, &array, &size), 0);
  EXPECT_EQ(array, &bound);  // nothing handed out
}

TEST(ElfSymbols, TableBeyondTheFileIsRefusedBeforeAllocating) {
  ObjectBuilder b;
  b.standard_symbols();
  Bytes rel;
  fixture::byte_vector bytes = b.build(rel, false, 2);
  Opened h(symtest::open_elf(bytes));
  ASSERT_NE(h.h, nullptr);
  // Claim a table far larger than the file.
  elf_tdata(h.h)->symtab_hdr.sh_size = 0x10000000;
  // The claim of 0x10000000 bytes would mean 0x1000000 symbols. It is checked against the real
  // file size, so the bound fails instead of leading the caller to a huge allocation.
  EXPECT_EQ(h->target->symtab_bound(h.h), -1);
  EXPECT_EQ(obk_current_error(), OBK_ERR_TRUNCATED);
  // Two slots are far fewer than the claimed symbols, so the read must refuse before it stores
  // anything.
  obk_symbol* slot[2] = {};
  EXPECT_EQ(h->target->read_symbols(h.h, slot), -1);
  // The largest multiple of 16 that fits the field is refused with a different error, as too big
  // and not as truncated.
  elf_tdata(h.h)->symtab_hdr.sh_size = 0xfffffff0;
  EXPECT_EQ(h->target->symtab_bound(h.h), -1);
  EXPECT_EQ(obk_current_error(), OBK_ERR_TOO_BIG);
}

TEST(ElfRelocs, RelocationSectionBeyondTheFile) {
  Opened h(open_one_rel(1));
  ASSERT_NE(h.h, nullptr);
  std::vector<obk_symbol*> syms = read_symbols(h.h);
  obk_section* text = obk_section_by_name(h.h, ".text");
  elf_section_info* esd = elf_section_data(text);
  ASSERT_NE(esd->rel.hdr, nullptr);
  esd->rel.hdr->sh_size = 8 * 0x1000000;
  // The count is raised along with the header size, 0x1000000 records of 8 bytes, so the two agree
  // and only the length of the file contradicts them.
  text->reloc_count = 0x1000000;
  // Neither the bound nor the reading asks for memory by the claim.
  EXPECT_EQ(h->target->reloc_bound(h.h, text), -1);
  EXPECT_EQ(obk_current_error(), OBK_ERR_TRUNCATED);
  obk_reloc_entry* slot[2] = {};
  syms.push_back(nullptr);
  EXPECT_EQ(h->target->read_relocs(h.h, text, slot, syms.data()), -1);
  EXPECT_EQ(obk_current_error(), OBK_ERR_TRUNCATED);
}

TEST(ElfRelocs, CompiledSixteenBitObject) {
  Opened h(symtest::open_fixture("rel16.o"));
  ASSERT_NE(h.h, nullptr);
  std::vector<obk_symbol*> syms = read_symbols(h.h);
  obk_section* text = obk_section_by_name(h.h, ".text");
  obk_section* data = obk_section_by_name(h.h, ".data");
  ASSERT_NE(text, nullptr);
  ASSERT_NE(data, nullptr);
  // The last field, four bytes at offset 7, ends exactly here.
  EXPECT_EQ(text->size, 11u);
  int32_t n = 0;
  std::vector<obk_reloc_entry*> relocs = read_relocs(h.h, text, syms, &n);
  ASSERT_EQ(n, 4);
  // Drops the null slots past the four entries, because the comparison in the sort dereferences
  // every element.
  relocs.resize(4);
  std::sort(relocs.begin(), relocs.end(),
            [](auto* a, auto* b) { return a->address < b->address; });
  const struct {
    uint32_t address;
    const char* symbol;
    const char* howto;
  } expected[] = {
      {1, "far_data", "R_386_16"},
      {4, "ext8", "R_386_8"},
      {5, "ext16", "R_386_16"},
      {7, "ext32", "R_386_PC32"},
  };
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(relocs[i]->address, expected[i].address) << i;
    EXPECT_STREQ((*relocs[i]->sym_ptr_ptr)->name, expected[i].symbol) << i;
    EXPECT_STREQ(relocs[i]->howto->name, expected[i].howto) << i;
    EXPECT_EQ(relocs[i]->addend, 0u) << i;  // REL: the addend is in the field
  }
  uint8_t* contents = nullptr;
  ASSERT_TRUE(obk_get_full_section_contents(h.h, text, &contents));
  EXPECT_EQ(obk_get_le16(contents + 5), 2u);  // ext16 + 2 kept in place
  text->output_section = text;
  data->output_section = data;
  // Gives .data a nonzero address so that the far_data field visibly changes: its offset 0 plus
  // 0x1230. The .text section keeps its own address, and the pc-relative result of 0 - 7 relies on
  // that being 0.
  data->vma = 0x1230;
  obk_reloc_status status[4];
  for (int i = 0; i < 4; ++i)
    status[i] = obk_apply_reloc_to_data(h.h, relocs[i], contents, text, nullptr, nullptr);
  EXPECT_EQ(status[0], obk_reloc_ok);
  EXPECT_EQ(obk_get_le16(contents + 1), 0x1230u);
  EXPECT_EQ(status[1], obk_reloc_undefined);
  EXPECT_EQ(status[2], obk_reloc_undefined);
  // The undefined ext16 counts as 0, so the 2 kept in the field survives.
  EXPECT_EQ(obk_get_le16(contents + 5), 2u);
  EXPECT_EQ(status[3], obk_reloc_undefined);
  EXPECT_EQ(obk_get_le32(contents + 7), 0xfffffff9u);  // 0 - 7
  std::free(contents);
}

TEST(ElfRelocs, CompiledDataRelocations) {
  Opened h(symtest::open_fixture("rel32.o"));
  ASSERT_NE(h.h, nullptr);
  std::vector<obk_symbol*> syms = read_symbols(h.h);
  obk_section* data = obk_section_by_name(h.h, ".data");
  ASSERT_NE(data, nullptr);
  int32_t n = 0;
  std::vector<obk_reloc_entry*> relocs = read_relocs(h.h, data, syms, &n);
  ASSERT_EQ(n, 2);
  // Sorts just the two entries, since the vector also holds the closing null. The addresses 4 and
  // 8 are the two words of ptrs, which starts at offset 4 of .data.
  std::sort(relocs.begin(), relocs.begin() + 2,
            [](auto* a, auto* b) { return a->address < b->address; });
  EXPECT_EQ(relocs[0]->address, 4u);
  EXPECT_STREQ((*relocs[0]->sym_ptr_ptr)->name, "counter");
  EXPECT_EQ(relocs[1]->address, 8u);
  EXPECT_STREQ((*relocs[1]->sym_ptr_ptr)->name, "external_value");
  for (int i = 0; i < 2; ++i) EXPECT_STREQ(relocs[i]->howto->name, "R_386_32");
  // The text refers to the undefined symbol through an absolute field.
  obk_section* text = obk_section_by_name(h.h, ".text");
  std::vector<obk_reloc_entry*> trelocs = read_relocs(h.h, text, syms, &n);
  ASSERT_GT(n, 0);
  bool seen = false;
  for (int i = 0; i < n; ++i) {
    // Each field in this .text is taken to be four bytes wide and must end within the section.
    EXPECT_LE(trelocs[i]->address + 4, text->size);
    if (std::strcmp((*trelocs[i]->sym_ptr_ptr)->name, "external_value") == 0) {
      EXPECT_STREQ(trelocs[i]->howto->name, "R_386_32");
      seen = true;
    }
  }
  EXPECT_TRUE(seen);
}

// In an executable the file gives places and symbol values as virtual addresses. The library hands
// out both relative to the section, so data_ptr has value 4 and its relocation address 4.
TEST(ElfRelocs, ExecutableKeepsSectionRelativePlaces) {
  Opened h(symtest::open_fixture("emit.exe"));
  ASSERT_NE(h.h, nullptr);
  std::vector<obk_symbol*> syms = read_symbols(h.h);
  obk_section* data = obk_section_by_name(h.h, ".data");
  ASSERT_NE(data, nullptr);
  // With a section address of 0 the two forms would be equal and the test would prove nothing.
  ASSERT_NE(data->vma, 0u);
  obk_symbol* ptr = find_symbol(syms, "data_ptr");
  ASSERT_NE(ptr, nullptr);
  EXPECT_EQ(ptr->section, data);
  EXPECT_EQ(ptr->value, 4u);
  int32_t n = 0;
  std::vector<obk_reloc_entry*> relocs = read_relocs(h.h, data, syms, &n);
  ASSERT_EQ(n, 1);
  EXPECT_EQ(relocs[0]->address, 4u);
  EXPECT_STREQ((*relocs[0]->sym_ptr_ptr)->name, "data_word");
  EXPECT_STREQ(relocs[0]->howto->name, "R_386_32");
}

}  // namespace
