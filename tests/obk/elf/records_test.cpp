// ELF32 records: conversion of symbols, relocations, file and program
// headers in both byte orders, and the class record.
#include <gtest/gtest.h>

#include <cstring>

#include "elf_test_util.h"
#include "obk/i386/elf32_i386.h"
#include "obk/obk_symbols.h"
#include "tests/common/written.h"

using namespace elftest;

namespace {

// An in-memory handle whose target supplies the byte-order accessors.
struct MemHandle : Opened {
  // The one byte of content is only a filler: these tests convert records held in memory and never
  // have the handle recognised.
  explicit MemHandle(const char* target) : Opened("mem", fixture::byte_vector{0}, target) {}
};

TEST(ElfRecords, SymbolIndicesReservedAndExtended) {
  MemHandle m("elf32-i386");
  ASSERT_NE(m.h, nullptr);
  struct Case {
    uint16_t shndx;
    bool with_ext;
    uint32_t ext;
    bool ok;
    // Reserved 16-bit indices become negative: 0xfff1 - 0x10000 = -15. That keeps them apart from
    // real section numbers of the same value, which can occur once an extended index gives more
    // than 16 bits.
    int32_t internal;
  };
  const Case cases[] = {
      {5, false, 0, true, 5},
      {0xfff1, false, 0, true, -15},   // SHN_ABS
      {0xfff2, false, 0, true, -14},   // SHN_COMMON
      {0xff00, false, 0, true, -256},  // SHN_LORESERVE
      {0xffff, true, 0x12345, true, 0x12345},
      {0xffff, false, 0, false, 0},  // SHN_XINDEX without the table
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shndx);
    elf32_external_sym x{};
    obk_put_le32(7, x.st_name);
    obk_put_le32(0x1234, x.st_value);
    obk_put_le32(9, x.st_size);
    x.st_info[0] = 0x12;
    x.st_other[0] = 2;
    obk_put_le16(c.shndx, x.st_shndx);
    // The extension record holds the full index and is consulted when the 16-bit field is 0xffff.
    elf_external_sym_shndx ext{};
    obk_put_le32(c.ext, ext.est_shndx);
    elf_raw_symbol in{};
    // A leftover value, so that the check for 0 below shows the conversion clears this field,
    // which has no place in the file's record.
    in.st_target_internal = 0x55;
    bool ok = obk_elf32_swap_symbol_in(m.h, &x, c.with_ext ? &ext : nullptr, &in);
    EXPECT_EQ(ok, c.ok);
    // After a failure the converted symbol is not to be relied on, so nothing more is checked.
    if (!ok) continue;
    EXPECT_EQ(in.st_shndx, c.internal);
    EXPECT_EQ(in.st_name, 7u);
    EXPECT_EQ(in.st_value, 0x1234u);
    EXPECT_EQ(in.st_size, 9u);
    EXPECT_EQ(in.st_info, 0x12);
    EXPECT_EQ(in.st_other, 2);
    EXPECT_EQ(in.st_target_internal, 0);

    elf32_external_sym back{};
    elf_external_sym_shndx back_ext{};
    obk_elf32_swap_symbol_out(m.h, &in, &back, &back_ext);
    // Compares all 16 bytes. For the extended case, 0x12345 does not fit the field, which must
    // therefore be 0xffff again, with the real number in the extension.
    EXPECT_EQ(std::memcmp(&back, &x, sizeof x), 0);
    if (c.shndx == 0xffff) EXPECT_EQ(obk_get_le32(back_ext.est_shndx), c.ext);
  }
}

// The common index that the back end gives a common section is the one
// symbols of common sections read with, and it writes back as SHN_COMMON.
TEST(ElfRecords, CommonSectionIndexIsTheInternalOne) {
  MemHandle m("elf32-i386");
  ASSERT_NE(m.h, nullptr);
  const obk_elf_backend_data* bed = get_elf_backend_data(m.h);
  elf_raw_symbol sym{};
  // The internal index is signed, and SHN_COMMON has the value -14 there.
  sym.st_shndx = static_cast<int32_t>(bed->common_section_index(obk_com_section()));
  EXPECT_EQ(sym.st_shndx, _obk_elf_special_section_index(m.h, obk_com_section()));
  ASSERT_EQ(sym.st_shndx, SHN_COMMON_INTERNAL);
  EXPECT_TRUE(bed->common_definition(&sym));
  elf32_external_sym x{};
  // No extension record is needed: the reserved index fits in the 16-bit field, unlike a large
  // section number.
  obk_elf32_swap_symbol_out(m.h, &sym, &x, nullptr);
  EXPECT_EQ(obk_get_le16(x.st_shndx), SHN_COMMON);
}

TEST(ElfRecords, RelocationsBothOrders) {
  for (const char* target : {"elf32-little", "elf32-big"}) {
    SCOPED_TRACE(target);
    MemHandle m(target);
    bool big = std::strcmp(target, "elf32-big") == 0;
    uint8_t bytes[12];
    // Writes in the byte order under test without going through the handle, so a wrong accessor in
    // the target cannot cancel itself out.
    auto put = big ? obk_put_be32 : obk_put_le32;
    put(0x100, bytes);
    // The symbol index sits above the low 8 bits, which hold the type.
    put((7u << 8) | 2, bytes + 4);
    put(0xfffffffc, bytes + 8);
    elf_internal_rela r;
    obk_elf32_swap_rela_in(m.h, bytes, &r);
    EXPECT_EQ(r.r_offset, 0x100u);
    EXPECT_EQ(obk_elf32_r_sym(r.r_info), 7u);
    EXPECT_EQ(obk_elf32_r_type(r.r_info), 2u);
    // The addend is read as signed: 0xfffffffc is -4.
    EXPECT_EQ(r.r_addend, -4);
    // Reads the same buffer into the same record, which still has the addend -4 from the call
    // before. A REL record stores no addend, so the conversion has to set it to 0 and not leave
    // the old one.
    obk_elf32_swap_rel_in(m.h, bytes, &r);
    EXPECT_EQ(r.r_addend, 0);
    EXPECT_EQ(r.r_info, (7u << 8) | 2);

    elf_internal_rela out{0x200, obk_elf32_r_info(3, 0x1ff), -8};
    uint8_t back[12];
    obk_elf32_swap_rela_out(m.h, &out, back);
    auto get = big ? obk_get_be32 : obk_get_le32;
    EXPECT_EQ(get(back), 0x200u);
    EXPECT_EQ(get(back + 4), (3u << 8) | 0xff);  // the type keeps 8 bits
    EXPECT_EQ(get(back + 8), 0xfffffff8u);
  }
}

TEST(ElfRecords, FileHeaderCountsThatDoNotFit) {
  MemHandle m("elf32-i386");
  elf_file_header h{};
  // The magic number, then class 1 for 32 bits, data 1 for little-endian and version 1.
  std::memcpy(h.e_ident, "\177ELF\1\1\1", 7);
  h.e_type = ET_EXEC;
  h.e_machine = EM_386;
  // None of these three fits its 16-bit field as it stands. The program header count and the
  // string table index are written as 0xffff and the section count as 0, the marks that send a
  // reader to section 0 for the real numbers.
  h.e_phnum = 0x12345;
  h.e_shnum = 70000;
  h.e_shstrndx = 69999;
  elf32_external_ehdr x;
  obk_elf32_swap_ehdr_out(m.h, &h, &x);
  EXPECT_EQ(obk_get_le16(x.e_phnum), 0xffffu);
  EXPECT_EQ(obk_get_le16(x.e_shnum), 0u);
  EXPECT_EQ(obk_get_le16(x.e_shstrndx), 0xffffu);

  h.e_phnum = 3;
  // The largest count that is still written directly. From 0xff00 on, the values are reserved and
  // the escape is used.
  h.e_shnum = 0xfeff;
  h.e_shstrndx = 0xfefe;
  obk_elf32_swap_ehdr_out(m.h, &h, &x);
  elf_file_header back;
  obk_elf32_swap_ehdr_in(m.h, &x, &back);
  EXPECT_EQ(back.e_phnum, 3u);
  EXPECT_EQ(back.e_shnum, 0xfeffu);
  EXPECT_EQ(back.e_shstrndx, 0xfefeu);
  EXPECT_EQ(back.e_type, ET_EXEC);
}

TEST(ElfRecords, PhysicalAddressZeroedWhenTheBackEndSaysSo) {
  MemHandle m("elf32-i386");
  // The internal record has the flags second: type, flags, offset, virtual address, physical
  // address, file size, memory size, alignment. In the file's ELF32 record they come after the
  // sizes.
  elf_program_header p{PT_LOAD, PF_R | PF_X, 0x1000, 0x2000, 0x9000, 0x10, 0x20, 0x1000};
  elf32_external_phdr x;
  obk_elf32_swap_phdr_out(m.h, &p, &x);
  EXPECT_EQ(obk_get_le32(x.p_paddr), 0x9000u);
  EXPECT_EQ(obk_get_le32(x.p_flags), PF_R | PF_X);  // p_flags is 7th in the file

  // Works on copies of the back-end data and the vector, because the originals are shared by all
  // handles of this target.
  obk_elf_backend_data zeroing = elf32_i386_backend_data;
  zeroing.flags |= ELF_BED_WANT_P_PADDR_ZERO;
  obk_target vec = elf32_i386_vec;
  vec.backend_data = &zeroing;
  const obk_target* saved = m.h->target;
  m.h->target = &vec;
  obk_elf32_swap_phdr_out(m.h, &p, &x);
  // Put back before any check: vec goes out of scope before the handle does, and closing the
  // handle must not go through a vector that is gone.
  m.h->target = saved;
  EXPECT_EQ(obk_get_le32(x.p_paddr), 0u);
  EXPECT_EQ(obk_get_le32(x.p_vaddr), 0x2000u);
  elf_program_header back;
  obk_elf32_swap_phdr_in(m.h, &x, &back);
  EXPECT_EQ(back.p_flags, PF_R | PF_X);
  EXPECT_EQ(back.p_memsz, 0x20u);
}

TEST(ElfRecords, ClassRecord) {
  const elf_class_info& s = obk_elf32_size_info;
  EXPECT_EQ(s.sizeof_ehdr, 52);
  EXPECT_EQ(s.sizeof_phdr, 32);
  EXPECT_EQ(s.sizeof_shdr, 40);
  EXPECT_EQ(s.sizeof_rel, 8);
  EXPECT_EQ(s.sizeof_rela, 12);
  EXPECT_EQ(s.sizeof_sym, 16);
  EXPECT_EQ(s.sizeof_dyn, 8);
  // One more than the three 4-byte words at the head of a note, so it is not the distance from a
  // note's start to its name.
  EXPECT_EQ(s.sizeof_note, 13);
  EXPECT_EQ(s.sizeof_hash_entry, 4);
  EXPECT_EQ(s.int_rels_per_ext_rel, 1);
  EXPECT_EQ(s.arch_size, 32);
  // The power of two of the file alignment: 2 stands for 4 bytes.
  EXPECT_EQ(s.log_file_align, 2);
  EXPECT_EQ(s.elfclass, 1);
  EXPECT_EQ(s.ev_current, 1);
  // Code that works from the class record calls through these pointers, so each must be the 32-bit
  // function.
  EXPECT_EQ(s.swap_reloca_in, obk_elf32_swap_rela_in);
  EXPECT_EQ(s.write_shdrs_and_ehdr, obk_elf32_write_headers);
}

TEST(ElfRecords, SymbolHashes) {
  struct Case {
    const char* name;
    uint32_t elf, gnu;
  };
  // Worked by hand from the two recurrences.
  const Case cases[] = {
      {"", 0, 5381},
      {"a", 0x61, 5381 * 33 + 0x61},
      {"ab", (0x61u << 4) + 0x62, (5381u * 33 + 0x61) * 33 + 0x62},
      {"printf", 0x077905a6, 0x156b2bb8},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(obk_elf_hash(c.name), c.elf) << c.name;
    EXPECT_EQ(obk_elf_gnu_hash(c.name), c.gnu) << c.name;
  }
  // Long names fold the top nibble back in and never set it.
  EXPECT_EQ(obk_elf_hash("abcdefghijklmnop") & 0xf0000000u, 0u);
}

}  // namespace

namespace {

// An in-memory handle being written, with i386 ELF data.
struct WriteHandle : test_common::Written {
  // A null target gives the default one, which the test below checks to be elf32-i386. Output goes
  // to memory, so no file named "out" is made.
  WriteHandle() : Written(obk_create("out", nullptr)) { obk_make_writable_in_memory(h); }
  fixture::byte_vector bytes() {
    int64_t size = obk_get_size(h);
    fixture::byte_vector v(static_cast<size_t>(size));
    // Writing leaves the position somewhere in the output, so it has to go back to the start
    // before the read.
    obk_seek(h, 0, SEEK_SET);
    obk_read(v.data(), size, h);
    return v;
  }
};

TEST(ElfRecords, HeadersWrittenWithExtendedCounts) {
  WriteHandle w;
  ASSERT_NE(w.h, nullptr);
  ASSERT_STREQ(w.h->target->name, "elf32-i386");
  elf_file_data* t = elf_tdata(w.h);
  ASSERT_NE(t, nullptr);
  ASSERT_NE(t->o, nullptr);
  // -1 means that the size of the program headers has not been worked out yet; 0 would be a real
  // answer.
  EXPECT_EQ(t->o->program_header_size, -1);

  // Just past 0xff00, where a section count no longer fits the file header.
  const unsigned count = 0xff05;
  std::vector<elf_section_header> headers(count);
  std::vector<elf_section_header*> pointers(count);
  for (unsigned i = 0; i < count; ++i) {
    // The index serves as a mark, so that a header found in the output can be matched to its
    // section.
    headers[i].sh_name = i;
    headers[i].sh_type = SHT_PROGBITS;
    pointers[i] = &headers[i];
  }
  // The loop filled section 0 too. It has to be blank again, since the writer puts the real count
  // and string table index there.
  headers[0] = {};
  t->elf_sect_ptr = pointers.data();
  t->num_elf_sections = count;
  elf_file_header& e = t->elf_header;
  std::memcpy(e.e_ident, "\177ELF\1\1\1", 7);
  e.e_type = ET_REL;
  e.e_machine = EM_386;
  e.e_version = 1;
  e.e_ehsize = 52;
  e.e_shentsize = 40;
  e.e_shoff = 64;
  e.e_shnum = count;
  e.e_shstrndx = count - 1;
  ASSERT_TRUE(obk_elf32_write_headers(w.h));
  fixture::byte_vector v = w.bytes();
  ASSERT_EQ(v.size(), 64 + 40u * count);
  EXPECT_EQ(obk_get_le16(v.data() + 48), 0u);       // e_shnum
  EXPECT_EQ(obk_get_le16(v.data() + 50), 0xffffu);  // e_shstrndx
  EXPECT_EQ(obk_get_le32(v.data() + 32), 64u);      // e_shoff
  EXPECT_EQ(obk_get_le32(v.data() + 64 + 20), count);      // section 0's sh_size
  EXPECT_EQ(obk_get_le32(v.data() + 64 + 24), count - 1);  // and sh_link
  EXPECT_EQ(obk_get_le32(v.data() + 64 + 40 * 7), 7u);     // section 7's sh_name

  // The table belongs to local vectors, which are destroyed before the handle. It is detached so
  // that closing does not touch freed memory.
  t->elf_sect_ptr = nullptr;
  t->num_elf_sections = 0;
}

// Memory of a "running process": the loaded segments of an executable at
// their addresses.
struct ProcessImage {
  std::vector<std::pair<uint32_t, fixture::byte_vector>> pieces;
  // The reader is a plain function pointer without a context argument, so the image it serves is
  // passed this way. It must be set before each use.
  static ProcessImage* current;
  static int read(uint32_t addr, uint8_t* buf, size_t len) {
    for (auto& [base, bytes] : current->pieces)
      if (addr >= base && addr - base + len <= bytes.size()) {
        std::memcpy(buf, bytes.data() + (addr - base), len);
        return 0;
      }
    return 14;  // EFAULT
  }
};
ProcessImage* ProcessImage::current = nullptr;

TEST(ElfRecords, ImageReadFromProcessMemory) {
  fixture::byte_vector file = fixture::read_file(fixture_path("i386.exe"));
  Opened templ(fixture_path("i386.exe"));
  ASSERT_TRUE(obk_detect_format(templ, obk_object));
  ProcessImage image;
  elf_file_data* t = elf_tdata(templ);
  for (unsigned i = 0; i < t->elf_header.e_phnum; ++i) {
    const elf_program_header& p = t->phdr[i];
    if (p.p_type != PT_LOAD) continue;
    // Sized for memory and filled with zeros, so the part beyond the file size reads as 0, as it
    // does in a real process.
    fixture::byte_vector seg(p.p_memsz, 0);
    std::memcpy(seg.data(), file.data() + p.p_offset, p.p_filesz);
    image.pieces.emplace_back(p.p_vaddr, seg);
  }
  ProcessImage::current = &image;
  // Starts at a wrong value, so the 0 expected below must have been written by the call. It is 0
  // because the image lies at the addresses it was linked for.
  uint32_t loadbase = 1;
  obk_handle* m = obk_elf_read_image_from_memory(templ, 0x400000, 0, &loadbase,
                                                 &ProcessImage::read);
  ASSERT_NE(m, nullptr) << obk_current_error();
  EXPECT_EQ(loadbase, 0u);
  EXPECT_STREQ(m->filename, "<in-memory>");
  EXPECT_TRUE(m->file_flags & OBK_FILE_IN_MEMORY);
  ASSERT_TRUE(obk_detect_format(m, obk_object)) << obk_current_error();
  EXPECT_EQ(elf_tdata(m)->elf_header.e_phnum, 6u);
  // The section headers lie past the loaded image: they were dropped.
  EXPECT_EQ(elf_tdata(m)->elf_header.e_shoff, 0u);
  EXPECT_EQ(m->start_address, 0x1040u);
  EXPECT_EQ(m->target, &elf32_i386_vec);
  obk_close(m);

  // The new handle reads through the template's own vector, also one that
  // no name lookup reaches.
  for (const obk_target* vec : {&elf32_i386_nacl_vec, &elf32_i386_freebsd_vec}) {
    SCOPED_TRACE(vec->name);
    Opened variant(fixture_path("i386.exe"));
    variant.use_target(vec);
    // The load base may be null when the caller has no use for it.
    obk_handle* v = obk_elf_read_image_from_memory(variant, 0x400000, 0, nullptr,
                                                   &ProcessImage::read);
    ASSERT_NE(v, nullptr) << obk_current_error();
    EXPECT_EQ(v->target, vec);
    obk_close(v);
  }

  // A reader that fails gives the system error.
  ProcessImage empty;
  // With no pieces, the first read already returns 14, and that has to come out as a system error.
  ProcessImage::current = &empty;
  EXPECT_EQ(obk_elf_read_image_from_memory(templ, 0x400000, 0, nullptr, &ProcessImage::read),
            nullptr);
  EXPECT_EQ(obk_current_error(), OBK_ERR_SYSTEM);
}

TEST(ElfRecords, ChecksumWalkSeesHeadersWithoutPositions) {
  Opened h(fixture_path("i386.o"));
  ASSERT_TRUE(obk_detect_format(h, obk_object));
  std::vector<fixture::byte_vector> pieces;
  // Captures nothing, so it can be passed as a plain function pointer, with the vector going
  // through arg. Each piece is copied, as its memory need not outlast the call.
  auto collect = [](const void* p, size_t n, void* arg) {
    auto* out = static_cast<std::vector<fixture::byte_vector>*>(arg);
    auto* b = static_cast<const uint8_t*>(p);
    out->emplace_back(b, b + n);
  };
  ASSERT_TRUE(obk_elf32_feed_checksum(h, collect, &pieces));
  ASSERT_GE(pieces.size(), 1u + 14u);
  EXPECT_EQ(pieces[0].size(), 52u);
  // Positions are left out so that the same contents laid out differently in the file give the
  // same checksum.
  EXPECT_EQ(obk_get_le32(pieces[0].data() + 32), 0u);  // e_shoff left out
  EXPECT_EQ(pieces[1].size(), 40u);                     // section 0's header
  // .text (index 2) follows its header with its 0x72 bytes.
  size_t i = 1;
  int headers = 0;
  for (; i < pieces.size() && headers < 3; ++i)
    if (pieces[i].size() == 40) ++headers;
  ASSERT_LT(i, pieces.size());
  EXPECT_EQ(pieces[i - 1].size(), 40u);
  EXPECT_EQ(obk_get_le32(pieces[i - 1].data() + 16), 0u);  // sh_offset left out
  EXPECT_EQ(pieces[i].size(), 0x72u);
}

}  // namespace

namespace {

// Relocations of an output section: records in the REL form, the symbol
// index of each relocation's symbol, addresses moved by the section's
// address in executables.
TEST(ElfRecords, RelocationsWrittenForAnOutputSection) {
  for (bool executable : {false, true}) {
    SCOPED_TRACE(executable);
    WriteHandle w;
    ASSERT_NE(w.h, nullptr);
    if (executable) w.h->file_flags |= OBK_FILE_EXECUTABLE;
    obk_section* text = obk_section_create(w.h, ".text");
    ASSERT_NE(text, nullptr);
    text->vma = 0x1000;
    text->flags |= OBK_SEC_RELOC;
    elf_section_header relhdr{};
    // The type selects records without an addend, and each takes 8 bytes.
    relhdr.sh_type = SHT_REL;
    relhdr.sh_entsize = 8;
    elf_section_data(text)->rel.hdr = &relhdr;

    obk_symbol a{}, b{};
    a.owner = b.owner = w.h;
    a.section = b.section = text;
    a.udata.i = 3;  // output symbol indices, as the symbol writer leaves them
    b.udata.i = 5;
    obk_symbol* pa = &a;
    obk_symbol* pb = &b;
    const obk_reloc_howto* r32 = elf_i386_howto_for_type(1);   // R_386_32
    const obk_reloc_howto* pc32 = elf_i386_howto_for_type(2);  // R_386_PC32
    obk_reloc_entry e1{&pa, 0x10, 0, r32}, e2{&pb, 0x20, 0, pc32}, e3{&pb, 0x24, 0, r32};
    obk_reloc_entry* list[] = {&e1, &e2, &e3};
    text->orelocation = list;
    text->reloc_count = 3;

    bool failed = false;
    obk_elf32_write_relocs(w.h, text, &failed);
    ASSERT_FALSE(failed);
    ASSERT_EQ(relhdr.sh_size, 24u);
    const uint8_t* c = relhdr.contents;
    // Object files keep offsets within the section, so 0x10 stays 0x10. Executables need
    // addresses: 0x10 + 0x1000 = 0x1010.
    uint32_t shift = executable ? 0x1000 : 0;
    EXPECT_EQ(obk_get_le32(c + 0), 0x10 + shift);
    EXPECT_EQ(obk_get_le32(c + 4), (3u << 8) | 1);
    EXPECT_EQ(obk_get_le32(c + 8), 0x20 + shift);
    EXPECT_EQ(obk_get_le32(c + 12), (5u << 8) | 2);
    EXPECT_EQ(obk_get_le32(c + 20), (5u << 8) | 1);  // same symbol, same index

    // A relocation without a kind fails the whole section.
    e2.howto = nullptr;
    // Clears the result of the first pass, so the second starts from the same state. The flag is
    // still false here, and the call itself has to set it.
    relhdr.contents = nullptr;
    obk_elf32_write_relocs(w.h, text, &failed);
    EXPECT_TRUE(failed);
    // The list and its entries are locals that end before the handle does, so the section must let
    // go of them first.
    text->orelocation = nullptr;
    text->reloc_count = 0;
  }
}

}  // namespace
