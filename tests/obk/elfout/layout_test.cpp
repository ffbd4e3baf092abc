// Writing relocatable objects: section headers, numbering, the symbol
// table, file positions of an object, and writing at close (names, tables,
// relocation and compressed sections, failures).
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <cstring>
#include <string>

#include "elfout_test_util.h"
#include "obk/i386/elf32_i386.h"
#include "obk/obk_link.h"
#include "tests/support/core/child_process.h"

namespace {

using namespace elfout_test;

// Contents for the .text sections here. None of the bytes is zero, so they can't be mistaken for
// contents that were never set.
const uint8_t kCodeBytes[8] = {0xe8, 0xfc, 0xff, 0xff, 0xff, 0xc3, 0x90, 0x90};

// The smallest table of headers: the null one, .text, .comment and .shstrtab make 4, with the name
// table last at index 3. A symbol table index of 0 means there is none.
TEST(ObjectLayout, NoSymbolsAndNoRelocationsMakeNoSymbolTable) {
  ScratchFile path;
  {
    Output out(path.path());
    // The last argument is a power of two: 4 asks for an alignment of 16 bytes.
    obk_section* text = out.section(".text", kCode, 8, 4);
    out.section(".comment", kPlain, 3);
    ASSERT_TRUE(obk_section_set_contents(out.h, text, kCodeBytes, 0, 8));
    ASSERT_TRUE(out.close());
  }
  Readback r(path.path());
  ASSERT_NE(r.h, nullptr);
  EXPECT_EQ(r.elf()->elf_header.e_shnum, 4u);
  EXPECT_EQ(r.elf()->elf_header.e_shstrndx, 3u);
  EXPECT_EQ(r.name(3), ".shstrtab");
  EXPECT_EQ(r.elf()->symtab_section, 0u);
  EXPECT_EQ(r.elf()->elf_header.e_type, ET_REL);
  EXPECT_EQ(r.elf()->elf_header.e_machine, EM_386);
  // The first section at the header's end rounded to its alignment.
  EXPECT_EQ(r.header(1)->sh_offset, 64);
  // The ELF32 header is 52 bytes, and 52 rounded up to a multiple of 16 is 64.
  EXPECT_EQ(r.header(1)->sh_addralign, 16u);
  // Section names are offsets into .shstrtab, whose first byte is NUL.
  std::vector<uint8_t> bytes = file_bytes(path.path());
  EXPECT_EQ(bytes.at(r.header(3)->sh_offset), 0);
  EXPECT_EQ(r.name(1), ".text");
  EXPECT_EQ(r.name(2), ".comment");
  EXPECT_EQ(0, std::memcmp(bytes.data() + 64, kCodeBytes, 8));
}

// No symbols were given, yet the relocations need a table: it holds the
// section's own symbol.
TEST(ObjectLayout, RelocationsWithoutSymbolsStillGetATable) {
  ScratchFile path;
  {
    Output out(path.path());
    // Set by hand, because the handle gets no symbols and the relocations alone must call for the
    // table.
    out.h->file_flags |= OBK_FILE_HAS_RELOCS;
    obk_section* data = out.section(".data", kData | OBK_SEC_RELOC, 4, 2);
    static obk_reloc_entry r{nullptr, 0, 0, elf_i386_howto_for_type(1)};
    r.sym_ptr_ptr = obk_abs_section()->symbol_ptr_ptr;
    // The list ends with a null pointer that the count of 1 leaves out.
    static obk_reloc_entry* rp[] = {&r, nullptr};
    out.h->target->set_relocs(out.h, data, rp, 1);
    ASSERT_TRUE(out.close());
  }
  Readback r(path.path());
  ASSERT_NE(r.h, nullptr);
  unsigned symtab = r.index(".symtab");
  ASSERT_NE(symtab, 0u);
  // Two entries of 16 bytes: the null symbol and the section symbol of .data.
  EXPECT_EQ(r.header(symtab)->sh_size, 32u);
  // sh_info is the index of the first symbol that is not local. Both symbols are local, so it is
  // one past the end.
  EXPECT_EQ(r.header(symtab)->sh_info, 2u);
  EXPECT_NE(r.index(".strtab"), 0u);
  // The relocation section follows its section and names both tables.
  unsigned data = r.index(".data");
  EXPECT_EQ(r.name(data + 1), ".rel.data");
  const elf_section_header* rel = r.header(data + 1);
  EXPECT_EQ(rel->sh_link, symtab);
  EXPECT_EQ(rel->sh_info, data);
  EXPECT_NE(rel->sh_flags & SHF_INFO_LINK, 0u);
  // One entry of 8 bytes, an offset and an info word; this form has no addend field.
  EXPECT_EQ(rel->sh_size, 8u);
  // Symbols and their table follow every placed section; the relocations
  // come last.
  EXPECT_GT(r.header(symtab)->sh_offset, r.header(data)->sh_offset);
  EXPECT_GT(r.header(r.index(".strtab"))->sh_offset, r.header(symtab)->sh_offset);
  // Header order and file order differ: .rel.data has the header right after .data, but its bytes
  // come after the string table.
  EXPECT_GT(rel->sh_offset, r.header(r.index(".strtab"))->sh_offset);
}

// Symbols are given with globals and locals mixed, and the writer sorts them: null, "local",
// "file.c", the section symbol of .text, then the globals in the order given. That moves their
// indexes, so the relocation has to be renumbered too.
TEST(ObjectLayout, SymbolsLocalsFirstWithSectionSymbols) {
  ScratchFile path;
  {
    Output out(path.path());
    obk_section* text = out.section(".text", kCode | OBK_SEC_RELOC, 8, 4);
    obk_section* data = out.section(".data", kData, 4, 2);
    out.symbol("main", text, 0, OBK_SYM_GLOBAL | OBK_SYM_FUNCTION);
    out.symbol("local", data, 2, OBK_SYM_LOCAL | OBK_SYM_OBJECT);
    // No binding flag at all: being undefined is enough for it to be written as global.
    out.symbol("ext", obk_und_section(), 0, 0);
    out.symbol("weakext", obk_und_section(), 0, OBK_SYM_WEAK);
    out.symbol("file.c", obk_abs_section(), 0, OBK_SYM_FILE | OBK_SYM_LOCAL);
    // A section symbol given by the caller stands for .data, so the writer adds none of its own
    // for that section.
    obk_symbol* gsec = out.symbol(".data", data, 0, OBK_SYM_SECTION_SYM | OBK_SYM_GLOBAL);
    out.symbol("big", obk_com_section(), 24, OBK_SYM_GLOBAL);
    out.symbol("small", obk_com_section(), 3, OBK_SYM_GLOBAL | OBK_SYM_ELF_COMMON);
    out.set_symbols();
    static obk_reloc_entry r{nullptr, 1, 0, elf_i386_howto_for_type(2)};
    // The address is taken after set_symbols(), whose push_back can move the vector's storage.
    // Index 2 is "ext", the third symbol given.
    r.sym_ptr_ptr = &out.symbols[2];
    static obk_reloc_entry* rp[] = {&r, nullptr};
    out.h->target->set_relocs(out.h, text, rp, 1);
    ASSERT_TRUE(obk_section_set_contents(out.h, text, kCodeBytes, 0, 8));
    (void)gsec;
    ASSERT_TRUE(out.close());
  }
  Readback r(path.path());
  ASSERT_NE(r.h, nullptr);
  std::vector<elf_raw_symbol> syms = r.symbols();
  const elf_section_header* symtab = &r.elf()->symtab_hdr;
  auto name = [&](const elf_raw_symbol& s) {
    return std::string(obk_elf_string_from_section(r.h, symtab->sh_link, s.st_name));
  };
  // The null entry, the eight symbols given and the one made for .text.
  ASSERT_EQ(syms.size(), 10u);
  // Locals: the output symbols, then .text's own section symbol (.data has
  // one given).
  EXPECT_EQ(name(syms[1]), "local");
  // st_info is the binding times 16 plus the type: 0x01 is a local object, 0x12 below a global
  // function and 0x20 a weak symbol without a type.
  EXPECT_EQ(syms[1].st_info, 0x01);
  EXPECT_EQ(name(syms[2]), "file.c");
  EXPECT_EQ(syms[2].st_info, 0x04);
  EXPECT_EQ(syms[3].st_info, 0x03);  // .text's section symbol, without a name
  EXPECT_EQ(syms[3].st_name, 0u);
  EXPECT_EQ(symtab->sh_info, 4u);  // the first global
  EXPECT_EQ(name(syms[4]), "main");
  EXPECT_EQ(syms[4].st_info, 0x12);
  EXPECT_EQ(name(syms[5]), "ext");
  EXPECT_EQ(syms[5].st_info, 0x10);
  EXPECT_EQ(syms[6].st_info, 0x20);  // weak undefined
  EXPECT_EQ(syms[7].st_info, 0x13);  // the global section symbol
  // Commons keep their alignment in the value and their size in the size.
  EXPECT_EQ(name(syms[8]), "big");
  // The alignment comes from the size, rounded up to a power of two but held at 16: size 24 gives
  // 16 and not 32, and size 3 gives 4.
  EXPECT_EQ(syms[8].st_value, 16u);
  EXPECT_EQ(syms[8].st_size, 24u);
  EXPECT_EQ(syms[8].st_shndx, SHN_COMMON_INTERNAL);
  EXPECT_EQ(syms[8].st_info, 0x11);
  EXPECT_EQ(syms[9].st_value, 4u);
  EXPECT_EQ(syms[9].st_size, 3u);
  // Type 5, the common type, comes from OBK_SYM_ELF_COMMON; "big" lacks that flag and is written
  // as a plain object, 0x11.
  EXPECT_EQ(syms[9].st_info, 0x15);
  // The relocation names "ext" by its new index.
  std::vector<uint8_t> bytes = file_bytes(path.path());
  const elf_section_header* rel = r.header(r.index(".rel.text"));
  // The info word is at offset 4 of the entry, with the symbol index above the low 8 bits that
  // hold the type. "ext" was given at position 2 and is now symbol 5, so the word is 0x502.
  EXPECT_EQ(obk_get_le32(bytes.data() + rel->sh_offset + 4), (5u << 8) | 2u);
}

// Section types that follow from flags, the one case where a type set beforehand is overruled, and
// how a group is numbered, filled and tied to its signature symbol.
TEST(ObjectLayout, TypesDefaultFromFlags) {
  ScratchFile path;
  LibraryMessages messages;
  {
    Output out(path.path());
    out.section(".bss", kBss, 16, 2);
    // Allocated but not loaded, like .bss, yet with contents: the type set next contradicts the
    // flags, which is what draws the warning.
    obk_section* filled = out.section(".tbss.copy", kBss | OBK_SEC_HAS_CONTENTS, 4);
    // A copy that gives a NOBITS section contents turns it into PROGBITS.
    elf_section_data(filled)->this_hdr.sh_type = SHT_NOBITS;
    // 8 bytes are two words, the group's flag word and the index of its one member.
    obk_section* group = out.section(".group", OBK_SEC_GROUP | OBK_SEC_HAS_CONTENTS, 8, 2);
    obk_section* member = out.section(".text.g", kCode, 4);
    // The members form a ring that the group section points into; with a single member the ring is
    // the member pointing to itself.
    elf_section_data(group)->next_in_group = member;
    elf_section_data(member)->next_in_group = member;
    elf_section_data(member)->group.name = "g";
    member->output_section = member;
    out.symbol("g", member, 0, OBK_SYM_GLOBAL);
    out.set_symbols();
    // The signature is the symbol "g", which the header's sh_info must lead back to once the
    // symbols have their final indexes.
    elf_section_data(group)->group.id = out.symbols[0];
    obk_section* made = out.section(".group", OBK_SEC_GROUP | OBK_SEC_LINKER_CREATED, 8);
    (void)made;
    ASSERT_TRUE(out.close());
  }
  EXPECT_EQ(messages.all(), "warning: section `.tbss.copy' type changed to PROGBITS\n");
  Readback r(path.path());
  ASSERT_NE(r.h, nullptr);
  // The group comes first; the one the linker made is gone.
  EXPECT_EQ(r.name(1), ".group");
  EXPECT_EQ(r.header(1)->sh_type, SHT_GROUP);
  EXPECT_EQ(r.header(1)->sh_entsize, 4u);
  EXPECT_EQ(r.index(".bss"), 2u);
  EXPECT_EQ(r.header(2)->sh_type, SHT_NOBITS);
  EXPECT_EQ(r.header(3)->sh_type, SHT_PROGBITS);
  EXPECT_EQ(r.name(4), ".text.g");
  EXPECT_NE(r.header(4)->sh_flags & SHF_GROUP, 0u);
  EXPECT_EQ(r.name(5), ".symtab");
  // The null header, .group, .bss, .tbss.copy, .text.g, .symtab, .strtab and .shstrtab: 8 in all,
  // so the second .group was not written.
  EXPECT_EQ(r.elf()->elf_header.e_shnum, 8u);
  std::vector<uint8_t> bytes = file_bytes(path.path());
  // The first word holds the group's flags, so member indexes start at offset 4.
  const uint8_t* words = bytes.data() + r.header(1)->sh_offset;
  EXPECT_EQ(obk_get_le32(words + 4), 4u);  // the member's index
  EXPECT_EQ(r.header(1)->sh_link, 5u);
  // A group's sh_link names the symbol table and its sh_info the signature's index in that table.
  const elf_raw_symbol sig = r.symbols().at(r.header(1)->sh_info);
  EXPECT_STREQ(obk_elf_string_from_section(r.h, 6, sig.st_name), "g");
}

TEST(ObjectLayout, StabsAndEntrySizes) {
  ScratchFile path;
  {
    Output out(path.path());
    // No type or entry size is set here: the 12 bytes an entry takes and the link to .stabstr must
    // come from the writer.
    out.section(".stab", kPlain, 12, 2);
    obk_section* str = out.section(".stabstr", kPlain, 1);
    elf_section_data(str)->this_hdr.sh_type = SHT_STRTAB;
    obk_section* arr = out.section(".init_array", kData, 4, 2);
    elf_section_data(arr)->this_hdr.sh_type = SHT_INIT_ARRAY;
    obk_section* str2 = out.section(".rodata.str", kRodata | OBK_SEC_MERGE | OBK_SEC_STRINGS, 4);
    // The size of one character; for mergeable strings it goes into the header as the entry size.
    str2->entsize = 1;
    ASSERT_TRUE(out.close());
  }
  Readback r(path.path());
  ASSERT_NE(r.h, nullptr);
  unsigned stab = r.index(".stab");
  EXPECT_EQ(r.header(stab)->sh_link, r.index(".stabstr"));
  EXPECT_EQ(r.header(stab)->sh_entsize, 12u);
  EXPECT_EQ(r.header(r.index(".init_array"))->sh_entsize, 4u);
  const elf_section_header* merge = r.header(r.index(".rodata.str"));
  // Compared for equality, so that a read-only section that also came out writable would fail.
  EXPECT_EQ(merge->sh_flags, SHF_ALLOC | SHF_MERGE | SHF_STRINGS);
  EXPECT_EQ(merge->sh_entsize, 1u);
}

// Each case spoils one thing in an otherwise valid one-section object and expects the layout to
// stop with exactly one message.
TEST(ObjectLayout, LayoutFailures) {
  struct Case {
    const char* what;
    const char* message;
    // OBK_ERR_NONE means the code is not checked in that row, only the message.
    obk_error code;
  };
  const Case cases[] = {
      {"alignment", "out: error: alignment power 31 of section `.text' is too big\n",
       OBK_ERR_NONE},
      {"symbol", "unable to find equivalent output section for symbol 'x' from section 'other'\n",
       OBK_ERR_INVALID_OP},
      {"link order", "out: sh_link of section `.text' points to removed section `other' of `in'\n",
       OBK_ERR_BAD_VALUE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchFile path;
    LibraryMessages messages;
    // Cleared so that a code left by an earlier row can't satisfy the check below.
    obk_set_error(OBK_ERR_NONE);
    Output out(path.path());
    // The messages begin with the file name, so the scratch path is replaced by a fixed one. The
    // new name is on the heap like the one it replaces.
    std::free(const_cast<char*>(out.h->filename));
    out.h->filename = strdup("out");
    obk_section* text = out.section(".text", kCode, 4);
    // A section of another handle that has no place in this one.
    obk_handle* in = obk_create("in", out.h);
    obk_section* other = obk_section_create(in, "other");
    if (std::strcmp(c.what, "alignment") == 0) text->alignment_power = 31;
    if (std::strcmp(c.what, "symbol") == 0) {
      out.symbol("x", other, 0, OBK_SYM_GLOBAL);
      out.set_symbols();
    }
    if (std::strcmp(c.what, "link order") == 0) {
      elf_section_data(text)->this_hdr.sh_flags |= SHF_LINK_ORDER;
      elf_section_data(text)->linked_to = other;
    }
    EXPECT_FALSE(_obk_elf_compute_file_layout(out.h, nullptr));
    // A failed layout must not leave the handle marked as begun, as if its headers and positions
    // were settled.
    EXPECT_FALSE(out.h->output_begun);
    EXPECT_EQ(messages.all(), c.message);
    if (c.code != OBK_ERR_NONE) EXPECT_EQ(obk_current_error(), c.code);
    // Dropped only after the checks, because the symbol or the link-order section can still point
    // into this handle.
    obk_close_no_write(in);
  }
}

TEST(ObjectLayout, ManySectionsGetAnExtendedIndexTable) {
  ScratchFile path;
  // 65296 sections, just past 0xff00 (65280), where the reserved section indexes begin. The last
  // sections have numbers that a 16-bit symbol field can't hold, so the extended table is needed.
  const unsigned count = 0xff10;
  {
    Output out(path.path());
    for (unsigned i = 0; i < count; ++i) {
      // The names come from the handle's pool, so each one lasts as long as the handle; a local
      // array would be overwritten on the next round. The longest, ".s65295", fits in 16 bytes
      // with its NUL.
      char* name = static_cast<char*>(obk_pool_alloc(out.h, 16));
      std::snprintf(name, 16, ".s%u", i);
      obk_section* s = out.section(name, kRodata, 1);
      if (i == count - 1) out.symbol("last", s, 0, OBK_SYM_GLOBAL);
    }
    out.set_symbols();
    ASSERT_TRUE(out.close());
  }
  Readback r(path.path());
  ASSERT_NE(r.h, nullptr);
  unsigned symtab = r.elf()->symtab_section;
  EXPECT_EQ(symtab, count + 1);
  EXPECT_EQ(r.name(symtab + 1), ".symtab_shndx");
  EXPECT_EQ(r.header(symtab + 1)->sh_type, SHT_SYMTAB_SHNDX);
  EXPECT_EQ(r.header(symtab + 1)->sh_link, symtab);
  // The null header, the count sections, and four more: the symbol table, its index table and the
  // two string tables.
  EXPECT_EQ(r.elf()->elf_header.e_shnum, count + 5);
  // The last section's symbols reach it through the extended table.
  obk_symbol** syms = static_cast<obk_symbol**>(std::malloc(obk_symtab_bound(r.h)));
  int32_t n = obk_read_symbols(r.h, syms);
  ASSERT_GT(n, 0);
  // The only global symbol, so it comes after all the locals.
  obk_symbol* last = syms[n - 1];
  EXPECT_STREQ(last->name, "last");
  EXPECT_STREQ(last->section->name, (".s" + std::to_string(count - 1)).c_str());
  std::free(syms);
  std::string out;
  // The listing itself is discarded, so the captured output must be empty.
  ASSERT_TRUE(run_capture("llvm-readelf -S -s " + path.path() + " > /dev/null", &out)) << out;
  EXPECT_EQ(out, "");
}

// Opened by hand below, because Readback is tied to the little-endian target. The header fields
// are swapped for the target, but section contents are plain bytes and must come back in the order
// given.
TEST(ObjectLayout, BigEndianObjectsRoundTrip) {
  ScratchFile path;
  {
    Output out(path.path(), "elf32-big");
    obk_section* data = out.section(".data", kData, 4, 2);
    out.symbol("word", data, 0, OBK_SYM_GLOBAL | OBK_SYM_OBJECT);
    out.set_symbols();
    const uint8_t bytes[4] = {1, 2, 3, 4};
    ASSERT_TRUE(obk_section_set_contents(out.h, data, bytes, 0, 4));
    ASSERT_TRUE(out.close());
  }
  obk_handle* h = obk_open_read(path.c_str(), "elf32-big");
  ASSERT_TRUE(obk_detect_format(h, obk_object));
  EXPECT_EQ(elf_tdata(h)->elf_header.e_ident[EI_DATA], ELFDATA2MSB);
  obk_section* data = obk_section_by_name(h, ".data");
  ASSERT_NE(data, nullptr);
  uint8_t got[4];
  ASSERT_TRUE(obk_get_section_contents(h, data, got, 0, 4));
  EXPECT_EQ(got[0], 1);
  obk_symbol* syms[8];
  ASSERT_EQ(obk_read_symbols(h, syms), 2);  // the section symbol and the word
  EXPECT_STREQ(syms[1]->name, "word");
  obk_close(h);
}

TEST(ObjectWrite, ClosingWithoutContentsStillWritesTheFile) {
  ScratchFile path;
  {
    Output out(path.path());
    out.section(".text", kCode, 16, 4);
    // out.h->sections is the head of the section list, here .text.
    out.symbol("f", out.h->sections, 4, OBK_SYM_GLOBAL | OBK_SYM_FUNCTION);
    out.set_symbols();
    ASSERT_TRUE(out.close());
  }
  Readback r(path.path());
  ASSERT_NE(r.h, nullptr);
  // Contents never set read as zeros.
  uint8_t got[16];
  ASSERT_TRUE(obk_get_section_contents(r.h, obk_section_by_name(r.h, ".text"), got, 0, 16));
  EXPECT_EQ(got[15], 0);
  // Symbol 2, after the null entry and the section symbol of .text.
  EXPECT_EQ(r.symbols().at(2).st_value, 4u);
}

TEST(ObjectWrite, ContentsOnlyForSectionsThatHaveThem) {
  ScratchFile path;
  Output out(path.path());
  obk_section* bss = out.section(".bss", kBss, 16);
  obk_section* data = out.section(".data", kData, 4);
  const uint8_t bytes[8] = {};
  EXPECT_FALSE(obk_section_set_contents(out.h, bss, bytes, 0, 4));
  EXPECT_EQ(obk_current_error(), OBK_ERR_NO_CONTENTS);
  // Offset 2 plus 4 bytes ends at 6, past the section's 4. The other call fails for another
  // reason: .bss has no contents at any offset.
  EXPECT_FALSE(obk_section_set_contents(out.h, data, bytes, 2, 4));
  EXPECT_EQ(obk_current_error(), OBK_ERR_BAD_VALUE);
}

TEST(ObjectWrite, AFullDeviceFailsTheClose) {
  struct stat st;
  // The device refuses every write for lack of space, but not every system has it.
  if (stat("/dev/full", &st) != 0) GTEST_SKIP() << "no /dev/full";
  Output out("/dev/full");
  ASSERT_NE(out.h, nullptr);
  obk_section* text = out.section(".text", kCode, 8, 4);
  // Writes may be buffered: the failure shows by the end of the close.
  bool ok = obk_section_set_contents(out.h, text, kCodeBytes, 0, 8);
  // Each step runs only if the ones before it succeeded, so the error checked at the end is that
  // of the first failure, wherever buffering lets it show.
  if (ok) ok = out.h->target->write_contents[obk_object](out.h);
  if (ok) ok = out.discard();
  EXPECT_FALSE(ok);
  EXPECT_EQ(obk_current_error(), OBK_ERR_SYSTEM);
}

// A regular file gets the bytes at the close, in one piece: when it refuses
// them (here: past the process's limit on file sizes), the close fails as
// a failed write does, and the handle is still there to be dropped.
TEST(ObjectWrite, ARegularFileThatRefusesTheBytesFailsTheClose) {
  ScratchFile path;
  // The limit holds for the whole process and can't be raised again without privileges, so it is
  // set in a child and not in the test program. Each check leaves with its own exit status, which
  // tells the parent which one failed.
  test_support::ChildResult r = test_support::run_in_child([&] {
    // Going past the limit raises this signal, which would end the process; when it is ignored,
    // the write fails with an error instead.
    signal(SIGXFSZ, SIG_IGN);
    // 100 bytes are too few for even this small object: its three section headers alone take 3 *
    // 40 = 120.
    struct rlimit rl = {100, 100};
    if (setrlimit(RLIMIT_FSIZE, &rl) != 0) _exit(2);
    // Counted before the file is opened, so that exactly one more open file afterwards means this
    // handle was kept.
    const uint32_t open_before = _obk_cache_open_count();
    Output out(path.path());
    if (out.h == nullptr) _exit(3);
    obk_section* text = out.section(".text", kCode, 8, 4);
    // Must still succeed, since the bytes only reach the file at the close.
    if (!obk_section_set_contents(out.h, text, kCodeBytes, 0, 8)) _exit(4);
    if (out.close()) _exit(5);
    if (obk_current_error() != OBK_ERR_SYSTEM) _exit(6);
    // Still open: the handle was kept.
    if (_obk_cache_open_count() != open_before + 1) _exit(7);
  });
  EXPECT_EQ(r.status, 0) << r.err;
}

TEST(ObjectWrite, AFileBeyondFourGigabytesIsTooBig) {
  ScratchFile path;
  Output out(path.path());
  // Each size fits in 32 bits but the two together are 0x120000000, past the largest offset an
  // ELF32 header can hold.
  out.section(".big1", kPlain, 0x90000000u);
  out.section(".big2", kPlain, 0x90000000u);
  EXPECT_FALSE(out.h->target->write_contents[obk_object](out.h));
  EXPECT_EQ(obk_current_error(), OBK_ERR_TOO_BIG);
}

TEST(ObjectWrite, AFileOpenedForUpdateKeepsItsHeaders) {
  ScratchFile path;
  {
    Output out(path.path());
    out.section(".text", kCode, 8, 4);
    ASSERT_TRUE(out.close());
  }
  std::vector<uint8_t> before = file_bytes(path.path());
  obk_handle* h = _obk_open(path.c_str(), "elf32-i386", "r+b", -1);
  ASSERT_TRUE(obk_detect_format(h, obk_object));
  // Already true for a file opened for update: its layout is fixed, so setting contents writes in
  // place and does not compute new positions.
  EXPECT_TRUE(h->output_begun);
  obk_section* text = obk_section_by_name(h, ".text");
  ASSERT_TRUE(obk_section_set_contents(h, text, kCodeBytes, 0, 8));
  ASSERT_TRUE(obk_close(h));
  std::vector<uint8_t> after = file_bytes(path.path());
  ASSERT_EQ(after.size(), before.size());
  EXPECT_EQ(0, std::memcmp(after.data() + 64, kCodeBytes, 8));
  // The 64 bytes before .text, with the ELF header in them, are unchanged; only the section's own
  // bytes were replaced.
  EXPECT_EQ(0, std::memcmp(after.data(), before.data(), 64));
}

// A link that compresses its debugging sections: they are named once
// compressed, and their relocation sections follow the new name.
TEST(ObjectWrite, CompressedDebuggingSectionsOfALink) {
  for (bool gabi : {false, true}) {
    SCOPED_TRACE(gabi ? "ELF header" : "older form");
    ScratchFile path;
    // 400 equal bytes, so that the compressed section is certain to be much smaller.
    std::string contents(400, 'a');
    {
      Output out(path.path());
      out.h->file_flags |= OBK_FILE_COMPRESS | (gabi ? OBK_FILE_COMPRESS_GABI : 0);
      obk_section* info = out.section(".debug_info", OBK_SEC_HAS_CONTENTS | OBK_SEC_DEBUGGING |
                                                         OBK_SEC_READONLY | OBK_SEC_RELOC,
                                      400);
      // A count alone is enough to get a relocation section planned, whose name is checked further
      // down.
      elf_section_data(info)->rel.count = 1;
      obk_link_info link{};
      link.output_kind = OBK_LINK_RELOCATABLE;
      link.compress_debug = 1;
      // The layout is run directly, because the request to compress comes in the link information,
      // which must be known when sections are placed.
      ASSERT_TRUE(_obk_elf_compute_file_layout(out.h, &link));
      EXPECT_NE(info->flags & OBK_SEC_ELF_COMPRESS, 0u);
      elf_section_header* hdr = &elf_section_data(info)->this_hdr;
      // No position yet: it depends on the compressed size, which is unknown until the contents
      // are there.
      EXPECT_EQ(hdr->sh_offset, -1);
      // With no place in the file to write to, the section's bytes are collected in memory until
      // they can be compressed.
      hdr->contents = static_cast<uint8_t*>(std::malloc(400));  // the link's buffer
      ASSERT_TRUE(obk_section_set_contents(out.h, info, contents.data(), 0, 400));
      ASSERT_TRUE(out.close());
    }
    Readback r(path.path(), obk_object, OBK_FILE_DECOMPRESS);
    ASSERT_NE(r.h, nullptr);
    const char* name = gabi ? ".debug_info" : ".zdebug_info";
    unsigned index = r.index(name);
    ASSERT_NE(index, 0u);
    EXPECT_EQ(r.name(index + 1), std::string(".rel") + name);
    // The newer form marks the section with a header flag and keeps its name; the older one has no
    // flag and shows it by the .zdebug name.
    EXPECT_EQ((r.header(index)->sh_flags & SHF_COMPRESSED) != 0, gabi);
    EXPECT_LT(r.header(index)->sh_size, 100u);
    // Read with decompression asked for, the section keeps its name as
    // read and its contents come back whole.
    obk_section* sec = r.h->sections;
    while (sec != nullptr && sec->size != 400) sec = sec->next;
    // Found by its size, since the name differs between the two forms; 400 is the size after
    // decompression.
    ASSERT_NE(sec, nullptr);
    uint8_t* back = nullptr;
    // The call allocates the buffer because back is null, and the test frees it.
    ASSERT_TRUE(obk_get_full_section_contents(r.h, sec, &back));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(back), 400), contents);
    std::free(back);
  }
}

}  // namespace
