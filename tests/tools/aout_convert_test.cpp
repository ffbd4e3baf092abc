// obk-convert into a.out and MZ: ELF objects and programs made with clang
// and ld.lld (tests/fixtures/aout/make.sh) are converted, and the written
// files are read back through our readers and compared with the input.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "fixture_builder.h"
#include "obk/formats/aout.h"
#include "tests/common/opened.h"
#include "tests/common/shell.h"

namespace {

using fixture::byte_vector;

std::string fixture_path(const std::string& name) {
  return std::string(VT_FIXTURES) + "/aout/" + name;
}

int run_tool(const char* tool, const std::string& args) {
  const std::string command = std::string(tool) + " " + args;
  const int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int convert(const std::string& args) { return run_tool(OBK_CONVERT_PATH, args); }

// A file opened through the library and recognised, with its symbols.
struct Read : test_common::Opened {
  std::vector<obk_symbol*> symbols;
  explicit Read(const std::string& path, const char* target = nullptr) : Opened(path, target) {
    if (!recognise(obk_object)) return;
    const int32_t bound = obk_symtab_bound(h);
    if (bound <= 0) return;
    symbols.resize(static_cast<size_t>(bound) / sizeof(obk_symbol*));
    const int32_t n = obk_read_symbols(h, symbols.data());
    symbols.resize(n < 0 ? 0 : static_cast<size_t>(n));
  }
  obk_section* section(const char* name) const { return obk_section_by_name(h, name); }
  byte_vector contents(obk_section* s, uint32_t size) const {
    byte_vector v(size);
    if (size != 0 && !obk_get_section_contents(h, s, v.data(), 0, size)) v.clear();
    return v;
  }
  const obk_symbol* symbol(const std::string& name) const {
    for (const obk_symbol* s : symbols)
      if (name == s->name) return s;
    return nullptr;
  }
  std::vector<obk_reloc_entry*> relocs(obk_section* s) {
    const int32_t bound = h->target->reloc_bound(h, s);
    if (bound < 0) return {};
    std::vector<obk_reloc_entry*> v(static_cast<size_t>(bound) / sizeof(obk_reloc_entry*));
    const int32_t n = h->target->read_relocs(h, s, v.data(), symbols.data());
    v.resize(n < 0 ? 0 : static_cast<size_t>(n));
    return v;
  }
};

uint32_t align_up(uint32_t v, uint32_t power) {
  const uint32_t a = uint32_t{1} << power;
  return (v + a - 1) & ~(a - 1);
}

const char* const kAoutSections[] = {".text", ".data", ".bss"};

// Contents with the fields of the relocations cleared.
byte_vector without_fields(byte_vector bytes, const std::vector<obk_reloc_entry*>& relocs) {
  for (const obk_reloc_entry* r : relocs)
    for (unsigned i = 0; i < obk_get_reloc_size(r->howto); ++i)
      if (r->address + i < bytes.size()) bytes[r->address + i] = 0;
  return bytes;
}

// The nlist type of the i-th symbol of a read a.out file.
uint8_t aout_type(const Read& file, size_t i) { return aout_symbol_of(file.symbols[i])->type; }

TEST(ConvertToAout, ElfObjectKeepsSectionsSymbolsAndRelocations) {
  test_common::Scratch scratch;
  const std::string out = scratch.path("out");
  ASSERT_EQ(convert("-O a.out-i386 -j .text -j .data -j .bss " + fixture_path("conv.o") + " " +
                    out),
            0);
  Read elf(fixture_path("conv.o"));
  Read aout(out);
  ASSERT_TRUE(elf.h && aout.h);
  ASSERT_STREQ(aout.h->target->name, "a.out-i386");
  EXPECT_EQ(aout.h->file_flags & (OBK_FILE_PAGED | OBK_FILE_WP_TEXT), 0u);  // OMAGIC

  // Sections: text padded to its alignment, the others as they were,
  // placed one after the other from 0.
  uint32_t address = 0;
  for (const char* name : kAoutSections) {
    SCOPED_TRACE(name);
    obk_section* in = elf.section(name);
    obk_section* o = aout.section(name);
    ASSERT_TRUE(in && o);
    const uint32_t size = name == kAoutSections[0] ? align_up(in->size, in->alignment_power)
                                                   : in->size;
    EXPECT_EQ(o->size, size);
    EXPECT_EQ(o->vma, address);
    address += o->size;
    // The fields of relocations hold what a.out keeps there (see
    // ConvertedObjectsLinkAsTheElfObjects); every other byte is the same.
    if (in->flags & OBK_SEC_HAS_CONTENTS)
      EXPECT_EQ(without_fields(aout.contents(o, in->size), aout.relocs(o)),
                without_fields(elf.contents(in, in->size), elf.relocs(in)));
  }

  // Symbols: every one keeps its name, section and offset in it, and the
  // common its size (a.out commons are global).  Debugging symbols of
  // another format (the file and section symbols of ELF) have no a.out
  // type of their own: they are written with type 0 and read back as
  // absolute symbols.
  ASSERT_EQ(aout.symbols.size(), elf.symbols.size());
  for (size_t i = 0; i < elf.symbols.size(); ++i) {
    const obk_symbol* in = elf.symbols[i];
    const obk_symbol* o = aout.symbols[i];
    SCOPED_TRACE(in->name);
    EXPECT_STREQ(o->name, in->name);
    if (in->flags & OBK_SYM_DEBUGGING) {
      EXPECT_TRUE(obk_is_abs_section(o->section));
      EXPECT_EQ(aout_type(aout, i), 0);
      continue;
    }
    EXPECT_EQ(o->value, in->value);
    if (in->section->flags & OBK_SEC_COMMON) {
      EXPECT_TRUE(obk_is_com_section(o->section));
      continue;
    }
    EXPECT_STREQ(o->section->name, in->section->name);
    EXPECT_EQ(o->flags & OBK_SYM_GLOBAL, in->flags & OBK_SYM_GLOBAL);
  }
  ASSERT_NE(aout.symbol("counter"), nullptr);
  EXPECT_EQ(aout.symbol("counter")->value, 4u);

  // Relocations: same places and kinds; a record against a symbol defined
  // in a section becomes one against that section.
  std::vector<obk_reloc_entry*> in = elf.relocs(elf.section(".text"));
  std::vector<obk_reloc_entry*> o = aout.relocs(aout.section(".text"));
  ASSERT_EQ(o.size(), in.size());
  ASSERT_FALSE(in.empty());
  for (size_t i = 0; i < in.size(); ++i) {
    SCOPED_TRACE(i);
    const obk_symbol* target = *in[i]->sym_ptr_ptr;
    const obk_section* sec = target->section;
    const bool by_symbol = obk_is_und_section(sec) || (sec->flags & OBK_SEC_COMMON) ||
                           obk_is_abs_section(sec) || (target->flags & OBK_SYM_WEAK);
    EXPECT_EQ(o[i]->address, in[i]->address);
    EXPECT_EQ(o[i]->howto->pc_relative, in[i]->howto->pc_relative);
    EXPECT_EQ(obk_get_reloc_size(o[i]->howto), obk_get_reloc_size(in[i]->howto));
    EXPECT_STREQ((*o[i]->sym_ptr_ptr)->name, by_symbol ? target->name : sec->name);
  }
}

// A program keeps the addresses it was linked for (text at 0x1000, data
// right after it): the copy sets them, and the a.out layout keeps what was
// set.  The nlist values and the entry are the ELF addresses.  An a.out
// header holds no addresses: read back, text and data lie where a paged
// file puts them (0x1020, 0x400000), and the symbols keep their addresses.
TEST(ConvertToAout, ElfProgramBecomesZmagicAtItsAddresses) {
  test_common::Scratch scratch;
  const std::string out = scratch.path("out");
  ASSERT_EQ(convert("-O a.out-i386 " + fixture_path("prog") + " " + out), 0);
  Read elf(fixture_path("prog"));
  Read aout(out);
  ASSERT_TRUE(elf.h && aout.h);
  const byte_vector bytes = fixture::read_file(out);
  ASSERT_GE(bytes.size(), 32u);
  EXPECT_EQ(bytes[0] | bytes[1] << 8, 0413);
  EXPECT_EQ(bytes[2], 100);  // i386
  EXPECT_EQ(aout.h->start_address, elf.h->start_address);

  // The data follows the padded text in the file.
  const obk_section* etext = elf.section(".text");
  const obk_section* edata = elf.section(".data");
  obk_section* text = aout.section(".text");
  obk_section* data = aout.section(".data");
  ASSERT_TRUE(etext && edata && text && data);
  ASSERT_EQ(etext->vma, 0x1000u);
  EXPECT_GE(text->size, etext->size);
  EXPECT_EQ(data->filepos, 32 + text->size);
  EXPECT_EQ(aout.contents(text, etext->size), elf.contents(elf.section(".text"), etext->size));
  EXPECT_EQ(aout.contents(data, edata->size), elf.contents(elf.section(".data"), edata->size));
  EXPECT_EQ(text->vma, 0x1020u);
  EXPECT_EQ(data->vma, 0x400000u);
  size_t checked = 0;
  for (const obk_symbol* in : elf.symbols) {
    if (in->flags & OBK_SYM_DEBUGGING) continue;
    SCOPED_TRACE(in->name);
    const obk_symbol* o = aout.symbol(in->name);
    ASSERT_NE(o, nullptr);
    EXPECT_EQ(o->value + o->section->vma, in->value + in->section->vma);
    ++checked;
  }
  EXPECT_GE(checked, 3u);  // _start, words, total
}

// Objects converted to a.out link as the ELF objects do, and so do the
// a.out objects converted back to ELF: the same image, worked out here by
// hand.  Text at 0x1000: calls.o (0x21 bytes), callee.o at 0x1024; data at
// 0x2000: calls.o (local at 0x2004), callee.o at 0x2010 (value at 0x2014);
// bss after the data at 0x201c (buffer at 0x2020).
TEST(ConvertToAout, ConvertedObjectsLinkAsTheElfObjects) {
  test_common::Scratch scratch;
  const byte_vector want_text = {
      0xe8, 0x1f, 0x00, 0x00, 0x00,  // call helper (0x1024 - 0x1005)
      0xa1, 0x18, 0x20, 0x00, 0x00,  // movl value+4, %eax
      0xbb, 0x06, 0x20, 0x00, 0x00,  // movl $local+2, %ebx
      0xb9, 0x20, 0x20, 0x00, 0x00,  // movl $buffer, %ecx
      0xe8, 0x06, 0x00, 0x00, 0x00,  // call local_fn
      0xe8, 0x02, 0x00, 0x00, 0x00,  // call global_fn (0x1020 - 0x101e)
      0xf4, 0xc3, 0xc3,              // hlt; local_fn: ret; global_fn: ret
      0x00, 0x00, 0x00,              // to callee's alignment
      0xb8, 0x14, 0x20, 0x00, 0x00,  // helper: movl $value, %eax
      0xe8, 0xf2, 0xff, 0xff, 0xff,  // call global_fn (0x1020 - 0x102e)
      0xc3};
  const byte_vector want_data = {0x11, 0x11, 0x11, 0x11, 0x22, 0x22, 0x22, 0x22,
                                 0x20, 0x10, 0x00, 0x00,  // global_fn
                                 0x24, 0x10, 0x00, 0x00,  // helper
                                 0x33, 0x33, 0x33, 0x33, 1, 0, 0, 0, 2, 0, 0, 0};
  std::vector<std::string> elf, aout, back;
  for (const char* name : {"calls", "callee"}) {
    elf.push_back(fixture_path(std::string(name) + ".o"));
    aout.push_back(scratch.path(std::string(name) + ".aout"));
    back.push_back(scratch.path(std::string(name) + ".o"));
    ASSERT_EQ(convert("-O a.out-i386 " + elf.back() + " " + aout.back()), 0);
    ASSERT_EQ(convert("-O elf32-i386 " + aout.back() + " " + back.back()), 0);
  }
  for (const auto& inputs : {elf, aout, back}) {
    SCOPED_TRACE(inputs[0]);
    const std::string image = scratch.path("image");
    ASSERT_EQ(run_tool(OBK_LINK_PATH, "-O binary -Ttext 0x1000 -Tdata 0x2000 -o " + image +
                                          " " + inputs[0] + " " + inputs[1]),
              0);
    const byte_vector bytes = fixture::read_file(image);
    ASSERT_EQ(bytes.size(), 0x101cu);
    EXPECT_EQ(byte_vector(bytes.begin(), bytes.begin() + want_text.size()), want_text);
    EXPECT_EQ(byte_vector(bytes.begin() + 0x1000, bytes.end()), want_data);
  }
}

// Position-independent code has relocations of the GOT and the PLT, which
// a.out records cannot hold: the conversion names the first, writes
// nothing and fails; the same code built without them converts.
TEST(ConvertToAout, GotAndPltRelocationsAreRefused) {
  test_common::Scratch scratch;
  const std::string out = scratch.path("out");
  const test_common::ShellResult r = test_common::run_shell(
      std::string(OBK_CONVERT_PATH) + " -O a.out-i386 -j .text -j .data -j .bss " +
      fixture_path("conv-pic.o") + " " + out);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.output, std::string(OBK_CONVERT_PATH) + ": " + out + ": R_386_GOTPC unsupported\n" +
                          OBK_CONVERT_PATH + ": " + out + ": bad value\n");
  EXPECT_FALSE(std::ifstream(out).good());
}

TEST(ConvertToMsdos, SixteenBitProgramImage) {
  test_common::Scratch scratch;
  const std::string out = scratch.path("out");
  ASSERT_EQ(convert("-O msdos " + fixture_path("dos") + " " + out), 0);
  Read elf(fixture_path("dos"));
  ASSERT_TRUE(elf.h);
  const byte_vector bytes = fixture::read_file(out);
  uint32_t file_end = 512, highest = 0;
  for (obk_section* s = elf.h->sections; s != nullptr; s = s->next) {
    if (s->size == 0 || !(s->flags & OBK_SEC_ALLOC)) continue;
    highest = std::max(highest, s->vma + s->size);
    if (!(s->flags & OBK_SEC_LOAD)) continue;
    SCOPED_TRACE(s->name);
    file_end = std::max(file_end, 512 + s->vma + s->size);
    ASSERT_LE(512 + s->vma + s->size, bytes.size());
    EXPECT_EQ(byte_vector(bytes.begin() + 512 + s->vma, bytes.begin() + 512 + s->vma + s->size),
              elf.contents(s, s->size));
  }
  ASSERT_EQ(bytes.size(), file_end);
  EXPECT_EQ(bytes[2] | bytes[3] << 8, file_end % 512);
  EXPECT_EQ(bytes[4] | bytes[5] << 8, (file_end + 511) / 512);
  EXPECT_EQ(bytes[0x10] | bytes[0x11] << 8, highest);

  // Read back: one section holding the image from address 0.
  Read mz(out);
  ASSERT_TRUE(mz.h);
  ASSERT_STREQ(mz.h->target->name, "msdos");
  obk_section* image = mz.section(".text");
  ASSERT_NE(image, nullptr);
  EXPECT_EQ(image->filepos, 512);
  EXPECT_EQ(image->size, file_end - 512);
}

// An image that ends on a page boundary (code 0x100 to 0x200, bss to
// 0x400) is written with 0 bytes in its last page, which means a whole
// one: read back it holds the whole image, and a raw copy of it has the
// 0x100 bytes before the code and the code.
TEST(ConvertToMsdos, ImageEndingOnAPageBoundaryReadsWhole) {
  test_common::Scratch scratch;
  const std::string exe = scratch.path("page.exe");
  const std::string bin = scratch.path("page.bin");
  ASSERT_EQ(convert("-O msdos " + fixture_path("page") + " " + exe), 0);
  const byte_vector bytes = fixture::read_file(exe);
  ASSERT_EQ(bytes.size(), 0x400u);
  EXPECT_EQ(bytes[2] | bytes[3] << 8, 0);  // last-page bytes
  EXPECT_EQ(bytes[4] | bytes[5] << 8, 2);  // pages
  Read mz(exe);
  ASSERT_TRUE(mz.h);
  ASSERT_STREQ(mz.h->target->name, "msdos");
  EXPECT_EQ(mz.section(".text")->size, 0x200u);

  ASSERT_EQ(convert("-O binary " + exe + " " + bin), 0);
  Read elf(fixture_path("page"));
  ASSERT_TRUE(elf.h);
  byte_vector want(0x100, 0);
  const byte_vector code = elf.contents(elf.section(".text"), 0x100);
  want.insert(want.end(), code.begin(), code.end());
  EXPECT_EQ(fixture::read_file(bin), want);
}

}  // namespace
