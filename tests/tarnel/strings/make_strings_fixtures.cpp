// Writes the byte-built inputs of the strings program tests:
//   make_strings_fixtures DIR
// Each file's bytes are spelled out below, so the expected outputs of the
// cases can be worked out from this source alone.
#include <cstdio>
#include <string>

#include "fixture_builder.h"

using fixture::byte_vector;
using fixture::Bytes;
using fixture::Elf32Builder;

namespace {

using fixture::SHT_PROGBITS;
using fixture::SHT_NOBITS;
using fixture::SHF_WRITE;
using fixture::SHF_ALLOC;
using fixture::SHF_EXECINSTR;

Elf32Builder::Section section(std::string name, uint32_t type, uint32_t flags,
                              std::string_view bytes, uint32_t size_override = 0) {
  Elf32Builder::Section s;
  s.name = std::move(name);
  s.type = type;
  s.flags = flags;
  s.data.assign(bytes.begin(), bytes.end());
  s.size_override = size_override;
  return s;
}

// Offsets (decimal):
//   0 "ab" NUL "abcd" NUL         8..15 eight 0x01 bytes
//  16 "offset sixteen" NUL       31 e9 't' e9 'x' 't' ff
//  37 "tab" TAB "here" NUL       46 "two" LF "lines" NUL     56 "end"
byte_vector basic() {
  Bytes b;
  b.raw(std::string_view("ab\0abcd\0", 8)).fill(8, 0x01);
  b.raw(std::string_view("offset sixteen\0", 15));
  b.raw("\xe9t\xe9xt\xff");
  b.raw(std::string_view("tab\there\0", 9));
  b.raw(std::string_view("two\nlines\0", 10));
  b.raw("end");
  return b.data();
}

// 0: 00, then "wide" in 16-bit little-endian (1..8), 00 00 (9, 10), then
// "BIG!" in 16-bit big-endian (11..18).
byte_vector wide16() {
  Bytes b;
  b.u8(0);
  for (char c : std::string_view("wide")) b.u8(static_cast<uint8_t>(c)).u8(0);
  b.u8(0).u8(0);
  for (char c : std::string_view("BIG!")) b.u8(0).u8(static_cast<uint8_t>(c));
  return b.data();
}

// 0: ff, then "Long" in 32-bit little-endian (1..16), then "Big!" in
// 32-bit big-endian (17..32).
byte_vector wide32() {
  Bytes b;
  b.u8(0xff);
  for (char c : std::string_view("Long")) b.u8(static_cast<uint8_t>(c)).u8(0).u8(0).u8(0);
  for (char c : std::string_view("Big!")) b.u8(0).u8(0).u8(0).u8(static_cast<uint8_t>(c));
  return b.data();
}

// An i386 relocatable object whose section data follow the 52-byte header
// back to back:
//   52 .text    90 90 "code words" NUL          (allocated, code)
//   65 .rodata  "read only text" NUL             (allocated)
//   80 .data    01 02 "loaded data" NUL          (allocated, writable)
//      .bss     64 bytes, none in the file
//   94 .comment NUL "not loaded comment" NUL     (not allocated)
//  114 .shstrtab NUL ".text" NUL ".rodata" NUL ".data" NUL ".bss" NUL
//               ".comment" NUL ".shstrtab" NUL    (".text" at 115)
// then one byte of padding and the section headers at 160, whose fields
// hold no run of four printable bytes.
byte_vector data_object() {
  Elf32Builder elf;
  elf.add_section(section(".text", SHT_PROGBITS, SHF_ALLOC | SHF_EXECINSTR,
                          std::string_view("\x90\x90" "code words\0", 13)));
  elf.add_section(section(".rodata", SHT_PROGBITS, SHF_ALLOC,
                          std::string_view("read only text\0", 15)));
  elf.add_section(section(".data", SHT_PROGBITS, SHF_ALLOC | SHF_WRITE,
                          std::string_view("\x01\x02" "loaded data\0", 14)));
  elf.add_section(section(".bss", SHT_NOBITS, SHF_ALLOC | SHF_WRITE, "", 64));
  elf.add_section(section(".comment", SHT_PROGBITS, 0,
                          std::string_view("\0not loaded comment\0", 20)));
  return elf.build();
}

// The same kind of object with nothing loaded from the file:
//   52 .comment NUL "only a comment" NUL; .bss 16 bytes
//   68 .shstrtab NUL ".comment" NUL ".bss" NUL ".shstrtab" NUL
byte_vector nodata_object() {
  Elf32Builder elf;
  elf.add_section(section(".comment", SHT_PROGBITS, 0,
                          std::string_view("\0only a comment\0", 16)));
  elf.add_section(section(".bss", SHT_NOBITS, SHF_ALLOC | SHF_WRITE, "", 16));
  return elf.build();
}

// data.o with the file position of .data (section 3) moved to 1 MiB, far
// past the end of the 440-byte file.
byte_vector data_past_end() {
  byte_vector v = data_object();
  const size_t shoff = v[32] | v[33] << 8 | v[34] << 16 | static_cast<size_t>(v[35]) << 24;
  const size_t at = shoff + 3 * 40 + 16;  // sh_offset of section 3
  v[at] = 0;
  v[at + 1] = 0;
  v[at + 2] = 0x10;
  v[at + 3] = 0;
  return v;
}

// data.o with the name of .comment (section 5) at offset 1000 of the
// 45-byte .shstrtab: the library complains while it reads the headers, and
// -d still finds the same three loaded sections.
byte_vector bad_name() {
  byte_vector v = data_object();
  const size_t shoff = v[32] | v[33] << 8 | v[34] << 16 | static_cast<size_t>(v[35]) << 24;
  const size_t at = shoff + 5 * 40;  // sh_name of section 5
  v[at] = 1000 & 0xff;
  v[at + 1] = 1000 >> 8;
  v[at + 2] = 0;
  v[at + 3] = 0;
  return v;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s DIR\n", argv[0]);
    return 2;
  }
  const std::string dir = argv[1];
  fixture::write_file(dir + "/basic.bin", basic());
  fixture::write_file(dir + "/wide16.bin", wide16());
  fixture::write_file(dir + "/wide32.bin", wide32());
  fixture::write_file(dir + "/data.o", data_object());
  fixture::write_file(dir + "/nodata.o", nodata_object());
  fixture::write_file(dir + "/data-past-end.o", data_past_end());
  fixture::write_file(dir + "/bad-name.o", bad_name());
  return 0;
}
