// obk-link through the generic final link: 16-bit objects made by clang
// (tests/fixtures/link/make.sh) linked into flat images, whose bytes are
// checked against the objects' contents and the relocations resolved by
// hand, and read back through our readers.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "fixture_builder.h"
#include "obk/formats/aout.h"
#include "obk/obk.h"
#include "obk/obk_symbols.h"
#include "tests/common/opened.h"
#include "tests/common/shell.h"

namespace {

using fixture::byte_vector;

std::string fixture(const std::string& name) {
  return std::string(VT_FIXTURES) + "/link/" + name;
}

using test_common::Scratch;

struct LinkRun {
  int status;
  std::string err;
};

// Runs obk-link with the arguments (one shell word each) and returns its
// exit status and standard error.
LinkRun link(Scratch& scratch, const std::vector<std::string>& args) {
  const std::string err_file = scratch.path("stderr");
  std::string command = OBK_LINK_PATH;
  for (const std::string& a : args) command += " '" + a + "'";
  command += " 2>" + err_file;
  const int status = std::system(command.c_str());
  std::ifstream in(err_file);
  std::stringstream text;
  text << in.rdbuf();
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, text.str()};
}

bool exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

std::string hex(const byte_vector& v) {
  std::string s;
  char b[4];
  for (uint8_t c : v) {
    std::snprintf(b, sizeof b, "%02x ", c);
    s += b;
  }
  return s;
}

// A file opened through the library as the target given.
struct Read : test_common::Opened {
  Read(const std::string& path, const char* target) : Opened(path, target, obk_object) {}
  // The address of every symbol, by name.
  std::map<std::string, uint32_t> symbol_addresses() const {
    std::map<std::string, uint32_t> values;
    const int32_t bound = obk_symtab_bound(h);
    if (bound <= 0) return values;
    std::vector<obk_symbol*> symbols(static_cast<size_t>(bound) / sizeof(obk_symbol*));
    const int32_t n = obk_read_symbols(h, symbols.data());
    for (int32_t i = 0; i < n; ++i)
      values[symbols[i]->name] = symbols[i]->value + symbols[i]->section->vma;
    return values;
  }
  // The bytes of every loaded section placed at their addresses from base.
  byte_vector image(uint32_t base) const {
    byte_vector out;
    for (obk_section* s = h->sections; s != nullptr; s = s->next) {
      if (s->size == 0) continue;
      byte_vector data(s->size);
      if (!obk_get_section_contents(h, s, data.data(), 0, s->size)) return {};
      const size_t at = s->lma - base;
      if (out.size() < at + s->size) out.resize(at + s->size);
      std::copy(data.begin(), data.end(), out.begin() + static_cast<long>(at));
    }
    return out;
  }
};

// The image of main16.o, puts16.o and the member value16.o of lib16.a
// linked with -Ttext 0x100.  Layout, each input section at its alignment:
//   .text   0x100  main16 (0x18 bytes, align 4), puts16 at 0x118 (0xd
//                  bytes), value16's empty .text (align 4) takes the size to
//                  0x28; etext = 0x128
//   .rodata 0x128  greeting "hi" (3 bytes)
//   .data   0x12b  table (2 words), lib_value at 0x12f
//   .bss    0x132  (.data ends at 0x131, .bss is 2-aligned by the common):
//                  scratch (puts16 .bss, 4 bytes) at 0x132 = __bss_start,
//                  then COMMON: counter (2 bytes, align 2) at 0x136; _end 0x138
const byte_vector kImage16 = {
    // start: movw $greeting, %si      R_386_16 .rodata+0 -> 0x128
    0xbe, 0x28, 0x01,
    // call put_string                 R_386_PC16: 0x118 - 0x104 + (-2) = 0x12
    0xe8, 0x12, 0x00,
    // movw $counter, %bx              R_386_16 -> 0x136
    0xbb, 0x36, 0x01,
    // incw (%bx)
    0xff, 0x07,
    // movw lib_value, %ax             R_386_16 -> 0x12f
    0xa1, 0x2f, 0x01,
    // movw $etext, %cx                -> 0x128
    0xb9, 0x28, 0x01,
    // movw $__bss_start, %dx          -> 0x132
    0xba, 0x32, 0x01,
    // movw $_end, %di                 -> 0x138
    0xbf, 0x38, 0x01,
    // hlt
    0xf4,
    // put_string (0x118): lodsb; testb %al,%al; jz 1f; movb $0xe,%ah; int $0x10
    0xac, 0x84, 0xc0, 0x74, 0x07, 0xb4, 0x0e, 0xcd, 0x10,
    // jmp put_string                  R_386_PC16: 0x118 - 0x122 + (-2) = -0xc
    0xe9, 0xf4, 0xff,
    // 1: ret
    0xc3,
    // zeros up to the end of .text (0x125-0x127)
    0x00, 0x00, 0x00,
    // greeting
    'h', 'i', 0x00,
    // table: .word start, greeting    R_386_16 -> 0x100, 0x128
    0x00, 0x01, 0x28, 0x01,
    // lib_value
    0x34, 0x12,
};

TEST(ObkLink, SixteenBitObjectsMakeAFlatImage) {
  Scratch scratch;
  const std::string out = scratch.path("prog.bin");
  const LinkRun r = link(scratch, {"-O", "binary", "-Ttext", "0x100", "-e", "start", "-o", out,
                               fixture("main16.o"), fixture("puts16.o"), fixture("lib16.a")});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  const byte_vector image = fixture::read_file(out);
  EXPECT_EQ(hex(image), hex(kImage16));
}

TEST(ObkLink, HexImagesHoldTheSameBytesAndTheEntry) {
  for (const char* format : {"ihex", "srec"}) {
    SCOPED_TRACE(format);
    Scratch scratch;
    const std::string out = scratch.path("prog.hex");
    const LinkRun r = link(scratch, {"-O", format, "-Ttext", "0x100", "-e", "start", "-o", out,
                                 fixture("main16.o"), fixture("puts16.o"), fixture("lib16.a")});
    ASSERT_EQ(r.status, 0) << r.err;
    Read back(out, format);
    ASSERT_NE(back.h, nullptr);
    // The gaps of .text are filled, so the image is one run of bytes.
    EXPECT_EQ(hex(back.image(0x100)), hex(kImage16));
    EXPECT_EQ(back.h->start_address, 0x100u);
  }
}

// The symbols around the constructor array, those of an orphan section
// named as a C identifier (my_items: read-only, after .rodata), and _edata.
// The arrays go in by priority: .init_array.101, .init_array.200, then the
// plain one, which came first.
TEST(ObkLink, LinkEditorSymbolsAroundArraysAndSections) {
  Scratch scratch;
  const std::string out = scratch.path("arrays.bin");
  const LinkRun r = link(scratch, {"-O", "binary", "-o", out, fixture("arrays16.o")});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(hex(fixture::read_file(out)),
            hex({0xb8, 0x14, 0x00,  // movw $__init_array_start: .data (0x13) + 1
                 0xbb, 0x1c, 0x00,  // movw $__init_array_end: after four words
                 0xb9, 0x10, 0x00,  // movw $__start_my_items: my_items after .text
                 0xba, 0x13, 0x00,  // movw $__stop_my_items: 3 bytes on
                 0xbe, 0x1c, 0x00,  // movw $_edata
                 0xf4,              // hlt
                 0x01, 0x02, 0x03,  // my_items
                 0x55,              // .data
                 0x65, 0x00,        // .init_array.101
                 0xc8, 0x00,        // .init_array.200
                 0x00, 0x00, 0x00, 0x00}));  // .init_array: start, start (0)
}

// The same program as an MZ executable: the image at 512 + its address,
// the stack at the end of .bss.
TEST(ObkLink, SixteenBitObjectsMakeAnMzProgram) {
  Scratch scratch;
  const std::string out = scratch.path("prog.exe");
  const LinkRun r = link(scratch, {"-O", "msdos", "-Ttext", "0x100", "-e", "start", "-o", out,
                                   fixture("main16.o"), fixture("puts16.o"), fixture("lib16.a")});
  ASSERT_EQ(r.status, 0) << r.err;
  const byte_vector file = fixture::read_file(out);
  ASSERT_EQ(file.size(), 512u + 0x100 + kImage16.size());
  EXPECT_EQ(hex(byte_vector(file.begin() + 512 + 0x100, file.end())), hex(kImage16));
  EXPECT_EQ(file[0x10] | file[0x11] << 8, 0x138);  // _end
}

// The symbols of the link written by the symbol S-record format: locals of
// the inputs, the globals from the link hash table (those the link editor
// defined too), each at its address in the image.
TEST(ObkLink, LinkedSymbolsCarryTheirAddresses) {
  Scratch scratch;
  const std::string out = scratch.path("prog.sym");
  const LinkRun r = link(scratch, {"-O", "symbolsrec", "-Ttext", "0x100", "-o", out,
                               fixture("main16.o"), fixture("puts16.o"), fixture("lib16.a")});
  ASSERT_EQ(r.status, 0) << r.err;
  Read back(out, "symbolsrec");
  ASSERT_NE(back.h, nullptr);
  std::map<std::string, uint32_t> values = back.symbol_addresses();
  ASSERT_FALSE(values.empty());
  const std::map<std::string, uint32_t> expected = {
      {"start", 0x100},       {"put_string", 0x118}, {"etext", 0x128},
      {"greeting", 0x128},    {"table", 0x12b},      {"lib_value", 0x12f},
      {"__bss_start", 0x132}, {"scratch", 0x132},    {"counter", 0x136},
      {"_end", 0x138},
  };
  for (const auto& [name, value] : expected) {
    ASSERT_TRUE(values.count(name)) << name;
    EXPECT_EQ(values[name], value) << name;
  }
  // Nothing of the member that no symbol needed.
  EXPECT_EQ(values.count("unused_routine"), 0u);
}

// The ia16 segment relocations in a flat image: a byte-built object (clang
// cannot write these kinds) whose .text holds four 16-bit fields against
// far_data, at .data+0x10 with .data placed at 0x2340 by -Tdata.
TEST(ObkLink, SegmentRelocationsGiveParagraphs) {
  fixture::Elf32Builder elf;
  const size_t text = elf.add_section(
      {".text", fixture::SHT_PROGBITS, fixture::SHF_ALLOC | fixture::SHF_EXECINSTR, 0,
       {0x00, 0x00, 0x01, 0x00, 0x05, 0x00, 0x00, 0x00}, 0, 0, 0, 1});
  const size_t data = elf.add_section({".data", fixture::SHT_PROGBITS,
                                       fixture::SHF_ALLOC | fixture::SHF_WRITE, 0,
                                       byte_vector(0x20, 0), 0, 0, 0, 16});
  const std::string strings = std::string("\0far_data\0", 10);
  const size_t strtab = elf.add_section({".strtab", 3, 0, 0, byte_vector(strings.begin(),
                                                                         strings.end())});
  fixture::Bytes sym;
  sym.fill(16);                                                       // null symbol
  sym.u32(1).u32(0x10).u32(0).u8(0x10).u8(0).u16(static_cast<uint16_t>(data));  // far_data
  const size_t symtab = elf.add_section(
      {".symtab", 2, 0, 0, sym.data(), 0, static_cast<uint32_t>(strtab), 1, 4, 16});
  fixture::Bytes rel;
  rel.u32(0).u32(1 << 8 | 45);  // R_386_SEG16: old 0 + (0x2350 >> 4)
  rel.u32(2).u32(1 << 8 | 48);  // R_386_SEGRELATIVE: old 1 + 0x235
  rel.u32(4).u32(1 << 8 | 80);  // R_386_OZSEG16: old 5 + paragraph 0 (load = run address)
  rel.u32(6).u32(1 << 8 | 20);  // R_386_16: 0x2350
  elf.add_section({".rel.text", 9, 0x40, 0, rel.data(), 0, static_cast<uint32_t>(symtab),
                   static_cast<uint32_t>(text), 4, 8});
  Scratch scratch;
  const std::string in = scratch.path("seg.o");
  fixture::write_file(in, elf.build());
  const std::string out = scratch.path("seg.bin");
  const LinkRun r = link(scratch, {"-O", "binary", "-Ttext", "0x100", "-Tdata", "0x2340", "-o", out,
                               in});
  ASSERT_EQ(r.status, 0) << r.err;
  const byte_vector image = fixture::read_file(out);
  ASSERT_GE(image.size(), 8u);
  EXPECT_EQ(hex(byte_vector(image.begin(), image.begin() + 8)),
            hex({0x35, 0x02, 0x36, 0x02, 0x05, 0x00, 0x50, 0x23}));
  // .data at 0x2340 - 0x100 in the file, after a gap the image leaves zero.
  EXPECT_EQ(image.size(), 0x2340u - 0x100 + 0x20);
}

// Two archives that need each other: searched once each, the second
// leaves g3 undefined; in a group they are searched again while they bring
// in new undefined symbols.  --defsym gives g3 its value.
TEST(ObkLink, GroupsSearchArchivesAgain) {
  Scratch scratch;
  const std::string out = scratch.path("g.bin");
  const std::string dir = "-L" + fixture("");
  LinkRun r = link(scratch, {"-O", "binary", "--defsym", "defined_value=0x4242", "-o", out,
                         fixture("callg.o"), dir, "-lg1", "-lg2"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("libg2.a(g2.o):(.text+0x1): undefined reference to `g3'"),
            std::string::npos)
      << r.err;
  EXPECT_FALSE(exists(out));

  r = link(scratch, {"-O", "binary", "--defsym", "defined_value=0x4242", "-o", out,
                     fixture("callg.o"), dir, "--start-group", "-lg1", "-lg2", "--end-group"});
  ASSERT_EQ(r.status, 0) << r.err;
  // In the order the members came in: start (4 bytes, 4-aligned), g1 at 4,
  // g2 at 8, g3 at 0xc; each call's field is target - (field + 2).
  EXPECT_EQ(hex(fixture::read_file(out)),
            hex({0xe8, 0x01, 0x00, 0xf4,          // start: call g1; hlt
                 0xe8, 0x01, 0x00, 0xc3,          // g1: call g2; ret
                 0xe8, 0x01, 0x00, 0xc3,          // g2: call g3; ret
                 0xb8, 0x42, 0x42, 0xc3}));       // g3: movw $defined_value, %ax; ret
}

// An archive map that names a member for a symbol the member does not
// define: the member is read, found not to define it and left out; the
// reference stays undefined.
TEST(ObkLink, MapNamingTheWrongMemberLeavesTheSymbolUndefined) {
  Scratch scratch;
  const std::string archive = scratch.path("bad.a");
  fixture::ArBuilder ar;
  ar.add("puts16.o", fixture::read_file(fixture("puts16.o")));
  ar.symbol("lib_value", 0);
  fixture::write_file(archive, ar.build());
  const std::string out = scratch.path("out");
  LinkRun r = link(scratch, {"-O", "binary", "-o", out, fixture("main16.o"), fixture("puts16.o"),
                             archive});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, std::string(OBK_LINK_PATH) + ": " + fixture("main16.o") +
                       ":(.text+0xc): undefined reference to `lib_value'\n");
  EXPECT_FALSE(exists(out));
}

// ---------------------------------------------------------------------------
// a.out: objects assembled by clang -m32 and converted by obk-convert, an
// a.out archive, and an ELF object, linked by the a.out linker.

struct AoutRead : Read {
  std::vector<obk_symbol*> symbols;
  explicit AoutRead(const std::string& path) : Read(path, "a.out-i386") {
    if (h == nullptr) return;
    symbols.resize(static_cast<size_t>(obk_symtab_bound(h)) / sizeof(obk_symbol*));
    const int32_t n = obk_read_symbols(h, symbols.data());
    symbols.resize(n < 0 ? 0 : static_cast<size_t>(n));
  }
  const aout_exec_header& header() const { return *aout_data(h)->hdr; }
  obk_section* section(const char* name) const { return obk_section_by_name(h, name); }
  byte_vector contents(const char* name, uint32_t count) const {
    byte_vector v(count);
    if (!obk_get_section_contents(h, section(name), v.data(), 0, count)) v.clear();
    return v;
  }
  // Type and address of each named symbol (the file-name symbols too).
  std::map<std::string, std::pair<unsigned, uint32_t>> nlists() const {
    std::map<std::string, std::pair<unsigned, uint32_t>> m;
    for (obk_symbol* s : symbols)
      m[s->name] = {aout_symbol_of(s)->type, s->value + s->section->vma};
    return m;
  }
  std::vector<obk_reloc_entry*> relocs(const char* name) {
    obk_section* s = section(name);
    std::vector<obk_reloc_entry*> v(static_cast<size_t>(aout_reloc_bound(h, s)) /
                                    sizeof(obk_reloc_entry*));
    const int32_t n = aout_read_relocs(h, s, v.data(), symbols.data());
    v.resize(n < 0 ? 0 : static_cast<size_t>(n));
    return v;
  }
};

// Links main32, helper32 and lib32.a (and weak32.o) into an a.out output
// with the options given.
LinkRun link_aout(Scratch& scratch, std::vector<std::string> args, const std::string& out,
                  bool with_elf) {
  for (const char* a : {"-O", "a.out-i386", "-o"}) args.push_back(a);
  args.push_back(out);
  for (const char* in : {"main32.aout", "helper32.aout", "lib32.a"}) args.push_back(fixture(in));
  if (with_elf) args.push_back(fixture("weak32.o"));
  return link(scratch, args);
}

// The paged program.  Text at 0x1020 (a page and the header): main32 (0x24
// bytes) at 0x1020, helper32 (8-aligned) at 0x1048, the empty text of the
// member value32.o at 0x1050; padded so that text ends at the page in the
// file: 0xfe0 bytes.  Data at 0x400000: table, lib_value (8-aligned) at
// 0x400010, weak_value of the ELF object at 0x400014; 0x18 bytes, a page on
// file.  Bss at 0x400018: scratch (8 bytes), then the commons, the larger
// alignment first: shared_buffer (64 bytes, of the member that was not
// linked; alignment 2^6 cut to the architecture's 2^3) at 0x400020, counter
// at 0x400060; _end at 0x400064.  The bss lies in the data's page, so the
// header counts none.
TEST(ObkLink, AoutPagedProgram) {
  Scratch scratch;
  const std::string out = scratch.path("prog");
  const LinkRun r = link_aout(scratch, {}, out, true);
  ASSERT_EQ(r.status, 0) << r.err;
  AoutRead back(out);
  ASSERT_NE(back.h, nullptr);
  const aout_exec_header& x = back.header();
  EXPECT_EQ(x.a_info & 0xffff, AOUT_ZMAGIC);
  EXPECT_EQ(x.a_text, 0xfe0u);
  EXPECT_EQ(x.a_data, 0x1000u);
  EXPECT_EQ(x.a_bss, 0u);
  EXPECT_EQ(x.a_entry, 0x1020u);
  EXPECT_EQ(x.a_trsize + x.a_drsize, 0u);
  EXPECT_EQ(x.a_syms, 12 * AOUT_NLIST_SIZE);
  EXPECT_EQ(back.section(".text")->vma, 0x1020u);
  EXPECT_EQ(back.section(".data")->vma, 0x400000u);

  EXPECT_EQ(hex(back.contents(".text", 0x30)),
            hex({0xb8, 0x60, 0x00, 0x40, 0x00,        // movl $counter, %eax
                 0xff, 0x00,                          // incl (%eax)
                 0x8b, 0x1d, 0x10, 0x00, 0x40, 0x00,  // movl lib_value, %ebx
                 0xb9, 0x20, 0x00, 0x40, 0x00,        // movl $shared_buffer, %ecx
                 0xbf, 0x18, 0x00, 0x40, 0x00,        // movl $scratch, %edi
                 0xba, 0x48, 0x10, 0x00, 0x00,        // movl $helper, %edx
                 0xff, 0xd2,                          // call *%edx
                 0xbe, 0x64, 0x00, 0x40, 0x00,        // movl $_end, %esi
                 0xf4,                                // hlt
                 0x00, 0x00, 0x00, 0x00,              // to helper's alignment
                 0xa1, 0x00, 0x00, 0x40, 0x00,        // helper: movl table, %eax
                 0xc3, 0x00, 0x00}));                 // ret
  EXPECT_EQ(hex(back.contents(".data", 0x18)),
            hex({0x20, 0x10, 0x00, 0x00, 0x48, 0x10, 0x00, 0x00,  // table: _start, helper,
                 0x10, 0x00, 0x40, 0x00, 0x00, 0x00, 0x00, 0x00,  // lib_value; alignment
                 0x78, 0x56, 0x34, 0x12,                          // lib_value
                 0x07, 0x00, 0x00, 0x00}));                       // weak_value

  auto nlists = back.nlists();
  const std::map<std::string, std::pair<unsigned, uint32_t>> expected = {
      {"_start", {0x05, 0x1020}},       {"helper", {0x05, 0x1048}},
      {"table", {0x07, 0x400000}},      {"lib_value", {0x07, 0x400010}},
      {"scratch", {0x09, 0x400018}},    {"shared_buffer", {0x09, 0x400020}},
      {"counter", {0x09, 0x400060}},    {"_end", {0x09, 0x400064}},
      {"value32.o", {0x04, 0x1050}},  // the member's file-name symbol
      // Not written with an a.out input's symbols: the weak data type with
      // N_EXT, 0x11.
      {"weak_value", {0x11, 0x400014}},
  };
  for (const auto& [name, tv] : expected) {
    ASSERT_TRUE(nlists.count(name)) << name;
    EXPECT_EQ(nlists[name], tv) << name;
  }
  EXPECT_EQ(nlists.count("buffer_clear"), 0u);  // its member was not linked
}

// A relocatable link: text, data and bss follow each other from 0; defined
// symbols become records against their output sections, with their
// addresses added into the fields; the rest keep naming symbols.
TEST(ObkLink, AoutRelocatableLinkKeepsTheRecords) {
  Scratch scratch;
  const std::string out = scratch.path("rel.o");
  const LinkRun r = link_aout(scratch, {"-r"}, out, false);
  ASSERT_EQ(r.status, 0) << r.err;
  AoutRead back(out);
  ASSERT_NE(back.h, nullptr);
  const aout_exec_header& x = back.header();
  EXPECT_EQ(x.a_info & 0xffff, AOUT_OMAGIC);
  // main32's six text records and helper32's one; main32's three of data.
  EXPECT_EQ(x.a_trsize, 7 * AOUT_STD_RELOC_SIZE);
  EXPECT_EQ(x.a_drsize, 3 * AOUT_STD_RELOC_SIZE);
  EXPECT_EQ(x.a_text, 0x30u);
  EXPECT_EQ(x.a_data, 0x14u);
  EXPECT_EQ(x.a_bss, 0x8u);  // scratch; the commons stay common

  // Fields now holding addresses: lib_value 0x40, scratch 0x44, helper
  // 0x28, table 0x30; the others are still zero.
  EXPECT_EQ(hex(back.contents(".text", 0x30)),
            hex({0xb8, 0x00, 0x00, 0x00, 0x00, 0xff, 0x00, 0x8b, 0x1d, 0x40, 0x00, 0x00,
                 0x00, 0xb9, 0x00, 0x00, 0x00, 0x00, 0xbf, 0x44, 0x00, 0x00, 0x00, 0xba,
                 0x28, 0x00, 0x00, 0x00, 0xff, 0xd2, 0xbe, 0x00, 0x00, 0x00, 0x00, 0xf4,
                 0x00, 0x00, 0x00, 0x00, 0xa1, 0x30, 0x00, 0x00, 0x00, 0xc3, 0x00, 0x00}));
  EXPECT_EQ(hex(back.contents(".data", 12)),
            hex({0x00, 0x00, 0x00, 0x00, 0x28, 0x00, 0x00, 0x00, 0x40, 0x00, 0x00, 0x00}));

  struct Expected {
    uint32_t address;
    const char* symbol;  // the symbol, or the section of a section record
  };
  const Expected text[] = {{0x1, "counter"}, {0x9, ".data"},  {0xe, "shared_buffer"},
                           {0x13, ".bss"},   {0x18, ".text"}, {0x1f, "_end"},
                           {0x29, ".data"}};
  const Expected data[] = {{0x0, ".text"}, {0x4, ".text"}, {0x8, ".data"}};
  for (auto [name, list, count] :
       {std::tuple{".text", text, std::size(text)}, std::tuple{".data", data, std::size(data)}}) {
    std::vector<obk_reloc_entry*> relocs = back.relocs(name);
    ASSERT_EQ(relocs.size(), count) << name;
    for (size_t i = 0; i < count; ++i) {
      SCOPED_TRACE(std::string(name) + " " + std::to_string(i));
      EXPECT_EQ(relocs[i]->address, list[i].address);
      EXPECT_STREQ((*relocs[i]->sym_ptr_ptr)->name, list[i].symbol);
      EXPECT_STREQ(relocs[i]->howto->name, "32");
    }
  }
  auto nlists = back.nlists();
  EXPECT_EQ(nlists["counter"], (std::pair<unsigned, uint32_t>{0x01, 4}));  // common, size 4
  EXPECT_EQ(nlists["shared_buffer"], (std::pair<unsigned, uint32_t>{0x01, 64}));
  EXPECT_EQ(nlists["_end"], (std::pair<unsigned, uint32_t>{0x01, 0}));  // still undefined
}

// The a.out inputs linked with text at 0x1000 and data at 0x2000.  Data:
// table (_start, helper, lib_value), lib_value (8-aligned); bss from
// 0x2018: scratch, shared_buffer at 0x2020, counter at 0x2060, _end.
const byte_vector kAoutText = {
    0xb8, 0x60, 0x20, 0x00, 0x00, 0xff, 0x00, 0x8b, 0x1d, 0x10, 0x20, 0x00,
    0x00, 0xb9, 0x20, 0x20, 0x00, 0x00, 0xbf, 0x18, 0x20, 0x00, 0x00, 0xba,
    0x28, 0x10, 0x00, 0x00, 0xff, 0xd2, 0xbe, 0x64, 0x20, 0x00, 0x00, 0xf4,
    0x00, 0x00, 0x00, 0x00, 0xa1, 0x00, 0x20, 0x00, 0x00, 0xc3};
const byte_vector kAoutData = {0x00, 0x10, 0x00, 0x00, 0x28, 0x10, 0x00, 0x00, 0x10, 0x20,
                               0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x78, 0x56, 0x34, 0x12};

// Links main32, helper32 and lib32.a into the format given with text at
// 0x1000 and data at 0x2000.
LinkRun link_aout_at_0x1000(Scratch& scratch, const char* format, const std::string& out) {
  std::vector<std::string> args = {"-O", format, "-Ttext", "0x1000", "-Tdata", "0x2000",
                                   "-o", out};
  for (const char* in : {"main32.aout", "helper32.aout", "lib32.a"}) args.push_back(fixture(in));
  return link(scratch, args);
}

// The same a.out inputs through the generic final link into a flat image:
// the a.out records applied by the generic relocation of contents give the
// addresses the a.out linker gives.
TEST(ObkLink, AoutObjectsInAFlatImage) {
  Scratch scratch;
  const std::string out = scratch.path("prog.bin");
  const LinkRun r = link_aout_at_0x1000(scratch, "binary", out);
  ASSERT_EQ(r.status, 0) << r.err;
  const byte_vector image = fixture::read_file(out);
  ASSERT_EQ(image.size(), 0x1014u);
  EXPECT_EQ(hex(byte_vector(image.begin(), image.begin() + 0x2e)), hex(kAoutText));
  EXPECT_EQ(hex(byte_vector(image.begin() + 0x1000, image.end())), hex(kAoutData));
}

// A generic ELF output links through the generic link, as the flat image
// does: the same bytes at the same addresses, the symbols of the link
// (common ones placed) in its symbol table, and nothing reported.
TEST(ObkLink, AoutObjectsInAGenericElfOutput) {
  Scratch scratch;
  const std::string out = scratch.path("prog.elf");
  const LinkRun r = link_aout_at_0x1000(scratch, "elf32-little", out);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  Read back(out, "elf32-little");
  ASSERT_NE(back.h, nullptr);
  for (auto [name, address, bytes] : {std::tuple{".text", 0x1000u, &kAoutText},
                                      std::tuple{".data", 0x2000u, &kAoutData}}) {
    SCOPED_TRACE(name);
    obk_section* s = obk_section_by_name(back.h, name);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->vma, address);
    byte_vector contents(bytes->size());
    ASSERT_TRUE(obk_get_section_contents(back.h, s, contents.data(), 0, contents.size()));
    EXPECT_EQ(hex(contents), hex(*bytes));
  }
  std::map<std::string, uint32_t> values = back.symbol_addresses();
  const std::map<std::string, uint32_t> expected = {
      {"_start", 0x1000}, {"helper", 0x1028},        {"table", 0x2000},   {"lib_value", 0x2010},
      {"scratch", 0x2018}, {"shared_buffer", 0x2020}, {"counter", 0x2060}, {"_end", 0x2064}};
  for (const auto& [name, value] : expected) {
    ASSERT_TRUE(values.count(name)) << name;
    EXPECT_EQ(values[name], value) << name;
  }
}

// -N gives text and data one after the other (OMAGIC), -n a write-protected
// text with the data at the next segment (NMAGIC), the default a paged
// program (ZMAGIC).
TEST(ObkLink, AoutLayouts) {
  struct Case {
    const char* option;
    uint32_t magic, text_vma, data_vma;
    int64_t data_filepos;
  } cases[] = {
      {"-N", AOUT_OMAGIC, 0, 0x30, 32 + 0x30},
      {"-n", AOUT_NMAGIC, 0, 0x400000, 32 + 0x30},
      {nullptr, AOUT_ZMAGIC, 0x1020, 0x400000, 0x1000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.option != nullptr ? c.option : "default");
    Scratch scratch;
    const std::string out = scratch.path("prog");
    std::vector<std::string> options;
    if (c.option != nullptr) options.push_back(c.option);
    const LinkRun r = link_aout(scratch, options, out, false);
    ASSERT_EQ(r.status, 0) << r.err;
    AoutRead back(out);
    ASSERT_NE(back.h, nullptr);
    EXPECT_EQ(back.header().a_info & 0xffff, c.magic);
    EXPECT_EQ(back.section(".text")->vma, c.text_vma);
    EXPECT_EQ(back.section(".data")->vma, c.data_vma);
    EXPECT_EQ(back.section(".data")->filepos, c.data_filepos);
    EXPECT_EQ(back.header().a_entry, c.text_vma);
    EXPECT_EQ(back.nlists()["table"].second, c.data_vma);
  }
}

// Without symbols (-s) the string table is a size word of 0.
TEST(ObkLink, AoutWithoutSymbolsEndsWithAnEmptyStringTable) {
  Scratch scratch;
  const std::string out = scratch.path("prog");
  const LinkRun r = link_aout(scratch, {"-s", "-N"}, out, false);
  ASSERT_EQ(r.status, 0) << r.err;
  const byte_vector bytes = fixture::read_file(out);
  AoutRead back(out);
  ASSERT_NE(back.h, nullptr);
  EXPECT_EQ(back.header().a_syms, 0u);
  // Header, text (0x30 bytes) and data (0x14), then the four zero bytes.
  ASSERT_EQ(bytes.size(), 32u + 0x30 + 0x14 + 4);
  EXPECT_EQ(hex(byte_vector(bytes.end() - 4, bytes.end())), hex({0, 0, 0, 0}));
}

// A relocatable a.out link cannot take an ELF object.
TEST(ObkLink, AoutRelocatableLinkRefusesOtherFormats) {
  Scratch scratch;
  const std::string out = scratch.path("rel.o");
  const LinkRun r = link(scratch, {"-r", "-O", "a.out-i386", "-o", out, fixture("main32.aout"),
                                   fixture("weak32.o")});
  EXPECT_EQ(r.status, 1);
  const std::string prefix = std::string(OBK_LINK_PATH) + ": ";
  EXPECT_EQ(r.err, prefix + out +
                       ": relocatable link from elf32-i386 to a.out-i386 not supported\n" +
                       prefix + "final link failed: invalid operation\n");
  EXPECT_FALSE(exists(out));
}

// An input of an architecture the output cannot hold is refused as it
// joins the link, with one message naming it, its architecture and the
// output's (the output's format while no input has given it one); status
// 1, no output.  The ARM objects are read by the generic ELF vector, of no
// architecture this library knows: first among the inputs, after an i386
// or a.out object, as an archive member an i386 object pulls in (alone or
// in a group), as a shared object, and into every kind of output.
TEST(ObkLink, InputOfAnotherArchitectureIsRefused) {
  const std::string arm = std::string(VT_FIXTURES) + "/size/generic-le.o";
  const std::string member = fixture("libarm.a") + "(armvalue.o)";
  const std::string shared = fixture("libarm.so");
  const std::string use = fixture("usearm32.o");
  struct Case {
    std::vector<std::string> args;
    std::string refused, output;
  } cases[] = {
      {{arm}, arm, "elf32-i386"},
      {{fixture("weak32.o"), arm}, arm, "i386"},
      {{fixture("main16.o"), arm}, arm, "i386"},
      {{use, fixture("libarm.a")}, member, "i386"},
      {{use, "--start-group", fixture("libarm.a"), "--end-group"}, member, "i386"},
      {{use, shared}, shared, "i386"},
      {{"-O", "elf32-little", arm}, arm, "elf32-little"},
      {{"-O", "a.out-i386", arm}, arm, "a.out-i386"},
      {{"-O", "a.out-i386", fixture("main32.aout"), arm}, arm, "i386"},
      {{"-O", "a.out-i386", use, fixture("libarm.a")}, member, "i386"},
      {{"-O", "binary", use, fixture("libarm.a")}, member, "i386"},
      {{"-O", "msdos", arm}, arm, "i8086"},
  };
  for (const Case& c : cases) {
    Scratch scratch;
    const std::string out = scratch.path("prog");
    std::vector<std::string> args = {"-o", out};
    args.insert(args.end(), c.args.begin(), c.args.end());
    SCOPED_TRACE(args.back());
    const LinkRun r = link(scratch, args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, std::string(OBK_LINK_PATH) + ": " + c.refused +
                         ": architecture unknown of input file is incompatible with " + c.output +
                         " output\n");
    EXPECT_FALSE(exists(out));
  }
}

// An image whose format names no machine (S-records of a program made by
// obk-link itself) still joins a link after an i386 object.
TEST(ObkLink, ImageOfNoMachineJoinsTheLink) {
  Scratch scratch;
  const std::string image = scratch.path("prog.srec");
  LinkRun r = link(scratch, {"-O", "srec", "-Ttext", "0x100", "-e", "start", "-o", image,
                             fixture("main16.o"), fixture("puts16.o"), fixture("lib16.a")});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string out = scratch.path("prog.bin");
  r = link(scratch, {"-O", "binary", "-o", out, fixture("weak32.o"), image});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  const std::string bytes = hex(fixture::read_file(out));
  EXPECT_NE(bytes.find(hex(kImage16)), std::string::npos) << bytes;
}

// No object gives the output its architecture when the inputs are archives
// that nothing needs: the output is an a.out file all the same, of no
// code, with its records counted as the standard ones.
TEST(ObkLink, AoutLinkOfAnArchiveAloneMakesAnEmptyOutput) {
  Scratch scratch;
  const std::string out = scratch.path("prog");
  for (const char* kind : {"-r", "-N"}) {
    SCOPED_TRACE(kind);
    const LinkRun r = link(scratch, {kind, "-O", "a.out-i386", "-o", out, fixture("lib32.a")});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    AoutRead back(out);
    ASSERT_NE(back.h, nullptr);
    EXPECT_EQ(back.header().a_text + back.header().a_data + back.header().a_syms, 0u);
    EXPECT_EQ(back.header().a_trsize + back.header().a_drsize, 0u);
  }
}

// An output that names one of the inputs, by its own name or through a
// symbolic link, an archive, a library -l finds, the version script, a
// member that a thin archive names or a thin archive that another names a
// member through (at any depth), is refused before anything is written,
// whether the link would succeed or fail: a message naming both, status
// 1, the input as it was.
TEST(ObkLink, OutputThatIsAnInputIsRefused) {
  Scratch scratch;
  for (const char* name : {"main16.o", "puts16.o", "lib16.a"})
    ASSERT_EQ(std::system(("cp " + fixture(name) + " " + scratch.path(name)).c_str()), 0);
  ASSERT_EQ(symlink("main16.o", scratch.path("link.o").c_str()), 0);
  const std::string main16 = scratch.path("main16.o"), puts16 = scratch.path("puts16.o"),
                    lib16 = scratch.path("lib16.a"), link_o = scratch.path("link.o"),
                    thin16 = scratch.path("thin16.a"), script = scratch.path("vs.map");
  // The thin archive names puts16.o beside it.
  ASSERT_EQ(std::system(("cd " + scratch.path("") + " && llvm-ar rcT thin16.a puts16.o").c_str()),
            0);
  std::ofstream(script) << "{ global: *; };\n";
  // outer.a names puts16.o through the thin archive inner.a, and outer2.a
  // names it through outer.a.
  const byte_vector puts_data = fixture::read_file(puts16);
  fixture::ArBuilder inner, outer, outer2;
  inner.thin().add("puts16.o", puts_data).symbol("put_string", 0);
  outer.thin().add_inside("inner.a", inner.member_offset(0), puts_data).symbol("put_string", 0);
  outer2.thin().add_inside("outer.a", outer.member_offset(0), puts_data).symbol("put_string", 0);
  const std::string inner_a = scratch.write("inner.a", inner.build()),
                    outer_a = scratch.write("outer.a", outer.build()),
                    outer2_a = scratch.write("outer2.a", outer2.build());
  struct Case {
    const char* what;
    std::string output;
    std::vector<std::string> inputs;
    std::string named;  // the input the message names
  };
  const Case cases[] = {
      {"the input itself", main16, {main16, puts16, lib16}, main16},
      {"a symbolic link to the input", link_o, {main16, puts16, lib16}, main16},
      {"the input through a symbolic link", main16, {link_o, puts16, lib16}, link_o},
      {"an archive", lib16, {main16, puts16, lib16}, lib16},
      {"a library found by -l", lib16, {main16, puts16, "-L" + scratch.path(""), "-l16"}, lib16},
      {"the version script", script, {"--version-script", script, main16, puts16, lib16}, script},
      {"a member of a thin archive", puts16, {main16, thin16, lib16}, puts16},
      {"a thin archive a member is named through", inner_a, {main16, outer_a, lib16}, inner_a},
      {"the same in a link that fails", inner_a, {main16, outer_a}, inner_a},
      {"the member named through it", puts16, {main16, outer_a, lib16}, puts16},
      {"the inner of three thin archives", inner_a, {main16, outer2_a, lib16}, inner_a},
      {"the middle of three thin archives", outer_a, {main16, outer2_a, lib16}, outer_a},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const byte_vector before = fixture::read_file(c.output);
    std::vector<std::string> args = {"-O", "binary", "-Ttext", "0x100", "-e", "start", "-o",
                                     c.output};
    args.insert(args.end(), c.inputs.begin(), c.inputs.end());
    const LinkRun r = link(scratch, args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, std::string(OBK_LINK_PATH) + ": " + c.output + ": output would overwrite input " +
                         c.named + "\n");
    EXPECT_EQ(fixture::read_file(c.output), before);
  }
  // A thin archive that names a member of an ordinary archive: the member
  // is read through that archive, so a file of the member's name in the
  // working folder is no input of the link, and may be its output.
  fixture::ArBuilder ordinary, via_ordinary;
  ordinary.add("other16.o", puts_data);
  via_ordinary.thin()
      .add_inside("ordinary16.a", ordinary.member_offset(0), puts_data)
      .symbol("put_string", 0);
  scratch.write("ordinary16.a", ordinary.build());
  const std::string via_ordinary_a = scratch.write("via16.a", via_ordinary.build()),
                    other16 = scratch.write("other16.o", std::string("not an input\n"));
  // A link to a new file beside them still works, the member named
  // through nested thin archives taken as the file itself.
  struct Works {
    std::string puts;  // where put_string comes from
    std::string output;
  };
  const Works works[] = {{puts16, scratch.path("image")},
                         {outer2_a, scratch.path("image")},
                         {via_ordinary_a, other16}};
  test_common::WorkingDirectory here(scratch.path());
  for (const Works& w : works) {
    SCOPED_TRACE(w.puts + " into " + w.output);
    const LinkRun r = link(scratch, {"-O", "binary", "-Ttext", "0x100", "-e", "start", "-o",
                                     w.output, main16, w.puts, lib16});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(fixture::read_file(w.output), kImage16);
  }
}

}  // namespace

namespace {

// A common symbol asking for an alignment beyond 2^31 (a fuzzing find):
// the link takes the largest alignment there is instead of shifting past
// the word (which the sanitizer build catches), and ends with a word.
TEST(ObkLink, CommonAlignmentBeyondTheAddressSpaceIsTheLargestOne) {
  Scratch scratch;
  const std::string out = scratch.path("out");
  for (const char* kind : {"-static", "-shared"}) {
    LinkRun r = link(scratch, {kind, "--gc-sections", "-e", "0", "-o", out,
                               fixture("hostile_common_align.o")});
    EXPECT_TRUE(r.status == 0 || r.status == 1) << r.err;
    EXPECT_EQ(r.err.find("no error"), std::string::npos) << r.err;
    EXPECT_EQ(r.status == 0, exists(out)) << r.err;
  }
}

}  // namespace
