// Writes the byte-built inputs of the size tests and benchmark.
//   make_size_fixtures fixtures DIR      the small fixtures committed in DIR
//   make_size_fixtures sections FILE N   an i386 object with N one-byte
//                                        .bss sections (extended numbering)
//   make_size_fixtures archive FILE N    an archive of N small i386 objects
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fixture_builder.h"

using fixture::ArBuilder;
using fixture::byte_vector;
using fixture::Bytes;
using fixture::Elf32Builder;

namespace {

using fixture::SHT_PROGBITS;
using fixture::SHT_NOBITS;
using fixture::SHF_WRITE;
using fixture::SHF_ALLOC;
using fixture::SHF_EXECINSTR;
constexpr uint16_t ET_CORE = 4;
constexpr uint32_t PT_LOAD = 1, PT_NOTE = 4, PF_X = 1, PF_W = 2, PF_R = 4;

Elf32Builder::Section progbits(std::string name, uint32_t flags, size_t size, uint8_t fill = 0) {
  Elf32Builder::Section s;
  s.name = std::move(name);
  s.type = SHT_PROGBITS;
  s.flags = flags;
  s.data.assign(size, fill);
  return s;
}

Elf32Builder::Section nobits(std::string name, uint32_t size) {
  Elf32Builder::Section s;
  s.name = std::move(name);
  s.type = SHT_NOBITS;
  s.flags = SHF_ALLOC | SHF_WRITE;
  s.size_override = size;
  return s;
}

// .text 0x24, .data 8, .bss 0x30 for any machine and byte order.
byte_vector small_object(bool big_endian, uint16_t machine) {
  Elf32Builder elf(big_endian);
  elf.machine = machine;
  elf.add_section(progbits(".text", SHF_ALLOC | SHF_EXECINSTR, 0x24, 0x90));
  elf.add_section(progbits(".data", SHF_ALLOC | SHF_WRITE, 8, 1));
  elf.add_section(nobits(".bss", 0x30));
  return elf.build();
}

uint32_t get32(const byte_vector& v, size_t at) {
  return v[at] | v[at + 1] << 8 | v[at + 2] << 16 | static_cast<uint32_t>(v[at + 3]) << 24;
}

void put32(byte_vector& v, size_t at, uint32_t value) {
  for (int i = 0; i < 4; ++i) v[at + i] = static_cast<uint8_t>(value >> (8 * i));
}

void put16(byte_vector& v, size_t at, uint16_t value) {
  v[at] = static_cast<uint8_t>(value);
  v[at + 1] = static_cast<uint8_t>(value >> 8);
}

void write(const std::string& dir, const char* name, const byte_vector& data) {
  fixture::write_file(dir + "/" + name, data);
}

void write_fixtures(const std::string& dir) {
  // Generic ELF32 of both byte orders: ARM (40) little-endian, SPARC (2)
  // big-endian with a read-only data section besides.
  write(dir, "generic-le.o", small_object(false, 40));
  {
    Elf32Builder elf(true);
    elf.machine = 2;
    elf.add_section(progbits(".text", SHF_ALLOC | SHF_EXECINSTR, 0x80));
    elf.add_section(progbits(".rodata", SHF_ALLOC, 0x10));
    elf.add_section(progbits(".data", SHF_ALLOC | SHF_WRITE, 4));
    elf.add_section(nobits(".bss", 0x100));
    write(dir, "generic-be.o", elf.build());
  }

  const byte_vector good = small_object(false, 3);
  const size_t shoff = get32(good, Elf32Builder::kShoffOffset);

  // The file header cut short: 40 of its 52 bytes.
  write(dir, "trunc-header.o", byte_vector(good.begin(), good.begin() + 40));
  // The section table begins past the end of the file.
  {
    byte_vector v = good;
    put32(v, Elf32Builder::kShoffOffset, static_cast<uint32_t>(v.size() + 0x100));
    write(dir, "shtab-past-end.o", v);
  }
  // The table's first header is there, its last one is not.
  write(dir, "shtab-cut.o", byte_vector(good.begin(), good.begin() + shoff + 40 + 20));
  // e_shstrndx names no section (5 headers: null, 3 sections, .shstrtab).
  {
    byte_vector v = good;
    put16(v, Elf32Builder::kShstrndxOffset, 5);
    write(dir, "bad-shstrndx.o", v);
  }
  // The name of .text lies far past the end of the 27-byte name table.
  {
    byte_vector v = good;
    put32(v, shoff + 40, 1000);
    write(dir, "bad-name.o", v);
  }
  // The real section count in the first header's sh_size is above what a
  // 32-bit reader accepts (82,595,524).
  {
    byte_vector v = good;
    put16(v, Elf32Builder::kShnumOffset, 0);
    put32(v, shoff + 20, 82595525);
    write(dir, "too-many-sections.o", v);
  }
  // Sizes whose sum passes 32 bits: a .bss of 0xfffffff0 and 32 bytes of
  // .data, whose file offset 0xfffffff0 plus its size passes 32 bits too.
  {
    Elf32Builder elf;
    elf.add_section(progbits(".data", SHF_ALLOC | SHF_WRITE, 0x20));
    elf.add_section(nobits(".bss", 0xfffffff0));
    byte_vector v = elf.build();
    put32(v, get32(v, Elf32Builder::kShoffOffset) + 40 + 16, 0xfffffff0);
    write(dir, "huge-sizes.o", v);
  }
  // An archive without a symbol map: a good member, a text member, and a
  // third member whose header is damaged.
  {
    ArBuilder ar;
    ar.add("good.o", good);
    ar.add("notes.txt", byte_vector{'h', 'e', 'l', 'l', 'o', '\n'});
    ar.add("lost.o", good);
    byte_vector v = ar.build();
    // The third header starts where the second member's data ends.
    const size_t second = 8 + 60 + good.size() + (good.size() & 1);
    const size_t third = second + 60 + 6;
    v[third + 58] = 'X';  // end marker "`\n" broken
    write(dir, "bad-member.a", v);
  }
  // A thin archive whose one member lives inside lib.a (a nested
  // archive): the long-name table names "lib.a", the member header
  // "/0:924" points at ia16.o's header inside lib.a.
  {
    Bytes out;
    out.raw("!<thin>\n");
    fixture::ar_header(out, "//", 8);
    out.raw("lib.a/\n\n");
    fixture::ar_header(out, "/0:924", 536);
    write(dir, "thin-nested.a", out.data());
  }
  // A thin archive whose one member names a file that does not exist.
  {
    ArBuilder ar;
    ar.thin().add("nosuch.o", good);
    write(dir, "thin-missing.a", ar.build());
  }
  // A core file: a code segment of 0x100 bytes and a data segment of 0x40
  // bytes in the file and 0x80 in memory.
  {
    Elf32Builder elf;
    elf.type = ET_CORE;
    elf.add_section(progbits(".image", 0, 0x140, 0xcc));
    const uint32_t data_at = 52 + 2 * 32;
    elf.add_segment({PT_LOAD, data_at, 0x8048000, 0, 0x100, 0x100, PF_R | PF_X, 0x1000});
    elf.add_segment({PT_LOAD, data_at + 0x100, 0x8049000, 0, 0x40, 0x80, PF_R | PF_W, 0x1000});
    write(dir, "core", elf.build());
  }
  // A core file that names its command: a 16-byte code segment and a note
  // segment with one Linux process-information note (type 3, 124 bytes:
  // pid at 12, program name at 28, command line "prog -x " at 44).
  {
    Bytes note;
    note.u32(5).u32(124).u32(3).raw(std::string_view("CORE\0\0\0\0", 8));
    byte_vector desc(124, 0);
    put32(desc, 12, 4242);
    std::memcpy(desc.data() + 28, "prog", 4);
    std::memcpy(desc.data() + 44, "prog -x ", 8);
    note.raw(desc);
    Elf32Builder elf;
    elf.type = ET_CORE;
    Elf32Builder::Section image = progbits(".image", 0, 0x10, 0xcc);
    image.data.insert(image.data.end(), note.data().begin(), note.data().end());
    elf.add_section(image);
    const uint32_t data_at = 52 + 2 * 32;
    elf.add_segment({PT_LOAD, data_at, 0x8048000, 0, 0x10, 0x10, PF_R | PF_X, 0x1000});
    elf.add_segment({PT_NOTE, data_at + 0x10, 0, 0, static_cast<uint32_t>(note.size()),
                     0, 0, 4});
    write(dir, "core-cmd", elf.build());
  }
}

// N one-byte .bss sections: more than fit e_shnum, so the count moves to
// the first header's sh_size and the name-table index to its sh_link.
byte_vector many_sections(size_t count) {
  Elf32Builder elf;
  for (size_t i = 0; i < count; ++i) elf.add_section(nobits(".bss", 1));
  byte_vector v = elf.build();
  const size_t shoff = get32(v, Elf32Builder::kShoffOffset);
  const size_t shnum = count + 2;
  if (shnum >= 0xff00) {
    put16(v, Elf32Builder::kShnumOffset, 0);
    put16(v, Elf32Builder::kShstrndxOffset, 0xffff);
    put32(v, shoff + 20, static_cast<uint32_t>(shnum));
    put32(v, shoff + 24, static_cast<uint32_t>(shnum - 1));
  }
  return v;
}

byte_vector member_archive(size_t count) {
  ArBuilder ar;
  for (size_t i = 0; i < count; ++i) {
    Elf32Builder elf;
    elf.add_section(progbits(".text", SHF_ALLOC | SHF_EXECINSTR, 16 + i % 32, 0x90));
    elf.add_section(progbits(".data", SHF_ALLOC | SHF_WRITE, 4 + i % 8));
    elf.add_section(nobits(".bss", 8));
    ar.add("m" + std::to_string(i) + ".o", elf.build());
  }
  return ar.build();
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "fixtures" && argc == 3) {
    write_fixtures(argv[2]);
  } else if (mode == "sections" && argc == 4) {
    fixture::write_file(argv[2], many_sections(std::strtoul(argv[3], nullptr, 10)));
  } else if (mode == "archive" && argc == 4) {
    fixture::write_file(argv[2], member_archive(std::strtoul(argv[3], nullptr, 10)));
  } else {
    std::fprintf(stderr,
                 "usage: make_size_fixtures fixtures DIR | sections FILE N | archive FILE N\n");
    return 2;
  }
  return 0;
}
