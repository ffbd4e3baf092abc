// The ELF dumps: program headers, dynamic section and versions of a
// byte-built shared object, the same of an ld.lld program, and symbols in
// their three printed forms.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "elf_test_util.h"
#include "obk/obk_symbols.h"

using namespace elftest;

namespace {

// SHT_VERNEED has the same number as the VERNEED tag in the dynamic table below, but here it types
// a section and there it tags an entry.
constexpr uint32_t SHT_VERDEF = 0x6ffffffd, SHT_VERNEED = 0x6ffffffe;

// The parts of the shared object below, each changeable by a test.
struct SharedObject {
  // "\0libfoo.so\0libdep.so\0V1\0V2\0DEP_1\0": libfoo.so at 1, libdep.so at
  // 11, V1 at 21, V2 at 24, DEP_1 at 27.
  std::string dynstr{"\0libfoo.so\0libdep.so\0V1\0V2\0DEP_1\0", 33};
  // Each pair is a tag and its value. For NEEDED, SONAME and FILTER the value is an offset into
  // dynstr, so 0 lands on the leading NUL and gives an empty name. The entry behind the {0, 0}
  // terminator holds offset 99, beyond the 33 bytes of dynstr, so a reader that ran on would
  // report a bad string.
  std::vector<std::pair<uint32_t, uint32_t>> dynamic = {
      {1, 11},              // NEEDED libdep.so
      {14, 1},              // SONAME libfoo.so
      {12, 0x1000},         // INIT
      {0x6ffffef5, 0x200},  // GNU_HASH
      {0x6ffffffe, 0x300},  // VERNEED
      {0x70000001, 5},      // a processor tag
      {0x7fffffff, 0},      // FILTER, the empty string
      {0, 0},               // the end
      {1, 99},              // never read
  };
  // Becomes the info field of .gnu.version_r. The section's bytes don't depend on it, so a test
  // can make the two disagree.
  uint32_t verneed_count = 1;
  // The flags stand second here. PT_PHDR's size 0x80 is four headers of 32 bytes, so it must
  // follow the number of entries. The others bring a full rwx, flag bits beyond rwx, a type
  // without a name and an alignment of 0.
  std::vector<elf_program_header> phdrs = {
      {PT_PHDR, PF_R, 0x34, 0x34, 0x34, 0x80, 0x80, 4},
      {PT_LOAD, PF_R | PF_W | PF_X, 0, 0, 0, 0x200, 0x300, 0x1000},
      {PT_GNU_STACK, 0x80000005, 0, 0, 0, 0, 0, 16},
      {0x60000000, 0, 0x10, 0x1000, 0x2000, 4, 8, 0},
  };

  fixture::byte_vector build() const {
    fixture::Bytes dyn;
    // A 32-bit tag and a 32-bit value make the 8 bytes given as the section's entsize.
    for (auto [tag, val] : dynamic) dyn.u32(tag).u32(val);
    // Two definitions: the base (flags 1, index 1, hash 0x0a1b2c3d) and V2
    // (index 2, hash 0x123) with V1 as its second name.
    fixture::Bytes verdef;
    // The last two words are distances from the start of this record: its names begin at 20, right
    // behind the record, and the next definition is at 28, after one 8-byte name entry.
    verdef.u16(1).u16(1).u16(1).u16(1).u32(0x0a1b2c3d).u32(20).u32(28);
    verdef.u32(1).u32(0);
    // The count of 2 covers both name entries that follow, and the final 0 ends the chain of
    // definitions.
    verdef.u16(1).u16(0).u16(2).u16(2).u32(0x123).u32(20).u32(0);
    // The 8 is the distance to the next name entry; the 0 on the following line ends the names.
    verdef.u32(24).u32(8);
    verdef.u32(21).u32(0);
    // One need: libdep.so, DEP_1 (hash 0xd3f, flags 2, version index 3).
    fixture::Bytes verneed;
    // One version entry, the library name at string offset 11, the entry 16 bytes from here, and
    // no further need.
    verneed.u16(1).u16(1).u32(11).u32(16).u32(0);
    verneed.u32(0xd3f).u16(2).u16(3).u32(27).u32(0);

    fixture::Elf32Builder b;
    b.type = ET_DYN;
    // add_segment takes the flags next to last, so the fields are passed one by one and not as the
    // header stands.
    for (const elf_program_header& p : phdrs)
      b.add_segment({p.p_type, p.p_offset, p.p_vaddr, p.p_paddr, p.p_filesz, p.p_memsz,
                     p.p_flags, p.p_align});
    // The string table goes in first because the three sections after it need its index for their
    // link field; without it their name offsets would have no table to refer to.
    const uint32_t strtab = static_cast<uint32_t>(b.add_section(
        {.name = ".dynstr", .type = SHT_STRTAB, .flags = SHF_ALLOC,
         .data = fixture::byte_vector(dynstr.begin(), dynstr.end())}));
    b.add_section({.name = ".dynamic", .type = SHT_DYNAMIC, .flags = SHF_ALLOC | SHF_WRITE,
                   .data = dyn.data(), .link = strtab, .align = 4, .entsize = 8});
    // Here info is the number of definitions and must agree with the two records built above.
    b.add_section({.name = ".gnu.version_d", .type = SHT_VERDEF, .flags = SHF_ALLOC,
                   .data = verdef.data(), .link = strtab, .info = 2, .align = 4});
    b.add_section({.name = ".gnu.version_r", .type = SHT_VERNEED, .flags = SHF_ALLOC,
                   .data = verneed.data(), .link = strtab, .info = verneed_count, .align = 4});
    return b.build();
  }
};

struct Dump {
  bool ok;
  std::string text;
};

// The print slot is reached through the target that recognition settles, so recognition has to
// come first. An unrecognised file gives a fixed text, which shows up in the failed comparison.
Dump dump_of(const std::string& path) {
  Opened h(path);
  if (!obk_detect_format(h, obk_object)) return {false, "not recognised"};
  // The lambda stores the result in d while printed runs it, since printed itself hands back just
  // the text.
  Dump d{};
  d.text = printed([&](std::FILE* f) { d.ok = h->target->print_private_data(h, f); });
  return d;
}

// The scratch file lives until this function returns, so the dump by path is finished before the
// file goes.
Dump dump_of(const fixture::byte_vector& bytes) {
  ScratchFile t(bytes);
  return dump_of(t.path());
}

// The alignment is printed as a power of two: 0x1000 gives 2**12, 16 gives 2**4 and 0 gives 2**0.
// Flag bits outside rwx follow as a hex number, so 0x80000005 becomes "r-x 80000000". A type
// without a name prints its number, which overruns the eight columns of the name.
const char* const program_headers =
    "\nProgram Header:\n"
    "    PHDR off    0x00000034 vaddr 0x00000034 paddr 0x00000034 align 2**2\n"
    "         filesz 0x00000080 memsz 0x00000080 flags r--\n"
    "    LOAD off    0x00000000 vaddr 0x00000000 paddr 0x00000000 align 2**12\n"
    "         filesz 0x00000200 memsz 0x00000300 flags rwx\n"
    "   STACK off    0x00000000 vaddr 0x00000000 paddr 0x00000000 align 2**4\n"
    "         filesz 0x00000000 memsz 0x00000000 flags r-x 80000000\n"
    "0x60000000 off    0x00000010 vaddr 0x00001000 paddr 0x00002000 align 2**0\n"
    "         filesz 0x00000004 memsz 0x00000008 flags ---\n";

// Tags are padded to 20 columns and followed by a blank. String tags show the text found in
// dynstr, the others an eight-digit hex value.
const char* const dynamic_head =
    "\nDynamic Section:\n"
    "  NEEDED               libdep.so\n"
    "  SONAME               libfoo.so\n"
    "  INIT                 0x00001000\n"
    "  GNU_HASH             0x00000200\n"
    "  VERNEED              0x00000300\n";

// A definition line shows index, flags, hash and first name, with a further name on its own line
// after a tab. A reference line has hash, flags, version index and name, in the order they are
// stored.
const char* const versions =
    "\nVersion definitions:\n"
    "1 0x01 0x0a1b2c3d libfoo.so\n"
    "2 0x00 0x00000123 V2\n"
    "\tV1 \n"
    "\nVersion References:\n"
    "  required from libdep.so:\n"
    "    0x00000d3f 0x02 03 DEP_1\n";

TEST(ElfDumps, PrivateDataOfASharedObject) {
  // Must exist before the dump so that messages from reading the tables are collected too.
  LibraryMessages messages;
  Dump d = dump_of(SharedObject().build());
  EXPECT_TRUE(d.ok);
  EXPECT_EQ(d.text, std::string(program_headers) + dynamic_head +
                        "  0x70000001           0x00000005\n"
                        "  FILTER               \n" +
                        versions);
  EXPECT_EQ(LibraryMessages::all(), "");
}

// A processor tag is named by the back end when it knows it; an empty name
// prints the number.
TEST(ElfDumps, ProcessorDynamicTags) {
  SharedObject so;
  so.dynamic = {{0x70000001, 1}, {0x70000002, 2}, {0, 0}};
  fixture::byte_vector bytes = so.build();
  // The back-end record is a global that other tests read as well, so the hook is saved here and
  // put back right after the dump.
  auto saved = elf32_i386_backend_data.elf_backend_get_target_dtag;
  elf32_i386_backend_data.elf_backend_get_target_dtag = [](uint32_t tag) -> const char* {
    return tag == 0x70000001 ? "MYTAG" : "";
  };
  Dump d = dump_of(bytes);
  elf32_i386_backend_data.elf_backend_get_target_dtag = saved;
  EXPECT_TRUE(d.ok);
  // The blank line at the end of the expected text shows that the table stops after the second
  // tag. The search skips the program headers printed before it.
  EXPECT_NE(d.text.find("\nDynamic Section:\n"
                        "  MYTAG                0x00000001\n"
                        "  0x70000002           0x00000002\n\n"),
            std::string::npos)
      << d.text;
}

// Failures end the dump with what was printed so far.
TEST(ElfDumps, FailuresStopTheDump) {
  {
    SharedObject so;
    so.dynamic = {{1, 11}, {1, 999}, {12, 4}, {0, 0}};  // a name past the strings
    LibraryMessages messages;
    Dump d = dump_of(so.build());
    EXPECT_FALSE(d.ok);
    // The padded tag is printed before its string is looked up, so the failing line stays half
    // written. INIT and the version tables are never reached.
    EXPECT_EQ(d.text, std::string(program_headers) +
                          "\nDynamic Section:\n"
                          "  NEEDED               libdep.so\n"
                          "  NEEDED               ");
    EXPECT_NE(LibraryMessages::all().find("invalid string offset 999"), std::string::npos);
  }
  {
    SharedObject so;
    so.verneed_count = 0;  // a need section that claims no needs
    LibraryMessages messages;
    Dump d = dump_of(so.build());
    EXPECT_FALSE(d.ok);
    // The definitions section is intact, yet its heading is missing as well: the failure over the
    // needs comes before either version table is printed.
    EXPECT_EQ(d.text.find("Version"), std::string::npos);
    EXPECT_NE(LibraryMessages::all().find(".gnu.version_r invalid entry"), std::string::npos);
  }
  // Nothing to print: an object without program headers or dynamic section.
  Dump o = dump_of(fixture_path("i386.o"));
  // Having nothing to print counts as success.
  EXPECT_TRUE(o.ok);
  EXPECT_EQ(o.text, "");
}

// An ld.lld program: it starts with its own program headers and needs its
// library.
TEST(ElfDumps, LinkedProgram) {
  Dump d = dump_of(std::string(VT_FIXTURES) + "/plt/pie");
  EXPECT_TRUE(d.ok);
  // Searching backwards from position 0 can match at the very start or not at all, so this is a
  // starts-with check.
  EXPECT_EQ(d.text.rfind("\nProgram Header:\n"
                         "    PHDR off    0x00000034 vaddr 0x00000034 paddr 0x00000034 align "
                         "2**2\n",
                         0),
            0u)
      << d.text;
  EXPECT_NE(d.text.find("\nDynamic Section:\n  NEEDED               libplt.so\n"),
            std::string::npos);
  EXPECT_EQ(d.text.find("Version"), std::string::npos);
}

TEST(ElfDumps, SegmentTypeNames) {
  struct Case {
    uint32_t type;
    const char* name;
  };
  // Types 8 and 0x6474e553 lie just past the named runs and give null, the case in which the dump
  // prints the number instead.
  const Case cases[] = {{0, "NULL"},           {1, "LOAD"},          {2, "DYNAMIC"},
                        {3, "INTERP"},         {4, "NOTE"},          {5, "SHLIB"},
                        {6, "PHDR"},           {7, "TLS"},           {0x6474e550, "EH_FRAME"},
                        {0x6474e551, "STACK"}, {0x6474e552, "RELRO"}, {8, nullptr},
                        {0x6474e553, nullptr}, {0x70000000, nullptr}};
  for (const Case& c : cases) {
    const char* got = _obk_elf_segment_type_name(c.type);
    if (c.name == nullptr)
      EXPECT_EQ(got, nullptr) << c.type;
    else
      EXPECT_STREQ(got, c.name) << c.type;
  }
}

// ---------------------------------------------------------------------------
// Symbols.  libver.so (tests/fixtures/symbols) exports old_api@@VER_1,
// new_api@@VER_2 and api@@VER_2; its version indices are 1 (the base),
// 2 (VER_1) and 3 (VER_2).

struct VersionedLibrary {
  Opened h{std::string(VT_FIXTURES) + "/symbols/libver.so"};
  std::vector<obk_symbol*> dyn;
  // If recognition or reading fails, dyn stays empty, so the tests check that first.
  VersionedLibrary() {
    if (!obk_detect_format(h, obk_object)) return;
    // The bound is in bytes, hence the division. It may exceed the real count, so the vector is
    // cut to the number read; a negative result leaves it empty.
    dyn.resize(static_cast<size_t>(h->target->dynamic_symtab_bound(h)) / sizeof(obk_symbol*));
    int32_t n = h->target->read_dynamic_symbols(h, dyn.data());
    dyn.resize(n > 0 ? static_cast<size_t>(n) : 0);
  }
  std::string print(obk_symbol* s, obk_print_symbol_type how) {
    return printed([&](std::FILE* f) { h->target->print_symbol(h, f, s, how); });
  }
};

// The generic value-and-flags columns of a global dynamic function.
std::string function_columns(const obk_symbol* s) {
  char buf[32];
  // The symbol's value is relative to its section, and the section's vma turns it into the printed
  // address.
  std::snprintf(buf, sizeof buf, "%08x g    DF",
                static_cast<unsigned>(s->value + s->section->vma));
  return buf;
}

TEST(ElfDumps, SymbolsOfAVersionedLibrary) {
  VersionedLibrary lib;
  ASSERT_FALSE(lib.dyn.empty());
  int seen = 0;
  for (obk_symbol* s : lib.dyn) {
    // The cast relies on the generic symbol being the first member of elf_symbol. SymbolForms goes
    // the other way by returning the address of that member.
    auto* es = reinterpret_cast<elf_symbol*>(s);
    char size[16];
    std::snprintf(size, sizeof size, "%08x", es->internal_elf_sym.st_size);
    const std::string head = function_columns(s) + " .text\t" + size;
    const std::string name = s->name;
    // The version in 11 columns after two blanks, then the name.
    const char* tail = name == "old_api"   ? "  VER_1       old_api"
                       : name == "new_api" ? "  VER_2       new_api"
                       : name == "api"     ? "  VER_2       api"
                                           : nullptr;
    if (tail != nullptr) {
      EXPECT_EQ(lib.print(s, obk_print_symbol_all), head + tail);
      ++seen;
    }
  }
  // Catches a symbol that is missing, which the loop alone would pass over.
  EXPECT_EQ(seen, 3);
}

TEST(ElfDumps, SymbolForms) {
  VersionedLibrary lib;
  ASSERT_FALSE(lib.dyn.empty());
  obk_section* text = section(lib.h, ".text");
  // Builds a symbol with value 0x20 and size 0x10, two different numbers so that the expected text
  // shows which one was printed.
  auto make = [&](const char* name, obk_section* sec, uint16_t version, uint8_t other) {
    auto* s = reinterpret_cast<elf_symbol*>(obk_make_empty_symbol(lib.h));
    s->symbol.name = name;
    s->symbol.section = sec;
    s->symbol.value = 0x20;
    s->symbol.flags = OBK_SYM_GLOBAL | OBK_SYM_OBJECT;
    s->internal_elf_sym.st_value = 0x20;
    s->internal_elf_sym.st_size = 0x10;
    s->internal_elf_sym.st_other = other;
    s->version = version;
    return &s->symbol;
  };
  char base[16];
  std::snprintf(base, sizeof base, "%08x", static_cast<unsigned>(0x20 + text->vma));
  const std::string cols = std::string(base) + " g     O";

  struct Case {
    const char* what;
    obk_symbol* symbol;
    std::string want;
  };
  // Made ahead of the table because it needs one more flag. Its version and visibility are set on
  // purpose, to show that neither is printed.
  obk_symbol* synthetic = make("f@plt", text, 0x8003, 2);
  synthetic->flags |= OBK_SYM_SYNTHETIC;
  // The low bits of the version pick the name and 0x8000 puts it in parentheses: 0x8003 is
  // (VER_2). Name and padding take 14 columns either way, so the symbol names line up. In the last
  // argument, 1 to 3 print as .internal, .hidden and .protected, while 0x13 has a bit beyond those
  // two and prints as a number. The common symbol shows 0x20, its value, where others show the
  // size 0x10.
  const Case cases[] = {
      {"hidden version of two letters less than ten",
       make("v", text, 0x8003, 0), cols + " .text\t00000010 (VER_2)      v"},
      {"version 0: an empty name", make("z", text, 0, 0), cols + " .text\t00000010              z"},
      {"internal", make("i", text, 1, 1), cols + " .text\t00000010  Base        .internal i"},
      {"hidden", make("h", text, 2, 2), cols + " .text\t00000010  VER_1       .hidden h"},
      {"protected", make("p", text, 3, 3), cols + " .text\t00000010  VER_2       .protected p"},
      {"other bits", make("o", text, 3, 0x13), cols + " .text\t00000010  VER_2       0x13 o"},
      {"no section", make("n", nullptr, 2, 0),
       "00000020 g     O (*none*)\t00000010  VER_1       n"},
      {"a common symbol shows its alignment", make("c", obk_com_section(), 2, 0),
       "00000020 g     O *COM*\t00000020  VER_1       c"},
      {"synthetic: no ELF fields", synthetic, cols + " .text\t00000000 f@plt"},
  };
  for (const Case& c : cases) EXPECT_EQ(lib.print(c.symbol, obk_print_symbol_all), c.want) << c.what;

  obk_symbol* s = make("short", text, 2, 0);
  EXPECT_EQ(lib.print(s, obk_print_symbol_name), "short");
  // This form prints 0x20 as stored, without adding the section's vma.
  EXPECT_EQ(lib.print(s, obk_print_symbol_more), "elf 00000020 10002");
}

}  // namespace
