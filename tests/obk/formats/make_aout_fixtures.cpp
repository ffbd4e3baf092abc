// Writes the byte-built a.out and MZ inputs of the program tests:
//   make_aout_fixtures DIR
// Every file's bytes are spelled out below, so the expected outputs of the
// cases can be worked out from this source alone.
#include <cstdio>
#include <string>

#include "fixture_builder.h"

using fixture::AoutBuilder;
using fixture::ArBuilder;
using fixture::byte_vector;
using fixture::MzBuilder;

namespace {

constexpr uint8_t N_UNDF_EXT = 0x01, N_TEXT_EXT = 0x05, N_DATA_EXT = 0x07, N_SO = 0x64,
                  N_FUN = 0x24, N_SLINE = 0x44;

byte_vector text_of(std::string_view s, size_t size, uint8_t fill) {
  byte_vector v(s.begin(), s.end());
  v.resize(size, fill);
  return v;
}

// An OMAGIC object:
//   32 .text  (0x20 bytes at address 0)  "hello from text" NUL, 16 x 0x90
//   64 .data  (0x10 bytes at address 0x20) "data says hi", 4 NULs
//      .bss   0x20 bytes at address 0x30
//   80 one text relocation: DISP32 at 0x10 against _puts (symbol 4)
//   88 nine symbols: _main (text 0x10), _msg (data 0x20), the commons
//      _buf (64 bytes) and _tab (16 bytes), _puts (undefined), then the
//      stabs "/src/" and "obj.c" (N_SO at 0), "main:F1" (N_FUN at 0x10)
//      and line 3 (N_SLINE at 0x12)
//  196 the string table
// Not executable (it has relocations), so --common adds 80 to the bss.
AoutBuilder object() {
  AoutBuilder b;
  b.text = text_of(std::string_view("hello from text\0", 16), 0x20, 0x90);
  b.data = text_of("data says hi", 0x10, 0);
  b.bss = 0x20;
  b.text_relocs.push_back({0x10, 4, 2, true, true});
  b.add_symbol({"_main", N_TEXT_EXT, 0, 0, 0x10});
  b.add_symbol({"_msg", N_DATA_EXT, 0, 0, 0x20});
  b.add_symbol({"_buf", N_UNDF_EXT, 0, 0, 0x40});
  b.add_symbol({"_tab", N_UNDF_EXT, 0, 0, 0x10});
  b.add_symbol({"_puts", N_UNDF_EXT, 0, 0, 0});
  b.add_symbol({"/src/", N_SO, 0, 0, 0});
  b.add_symbol({"obj.c", N_SO, 0, 0, 0});
  b.add_symbol({"main:F1", N_FUN, 0, 0, 0x10});
  b.add_symbol({"", N_SLINE, 0, 3, 0x12});
  return b;
}

// A ZMAGIC executable: text 0x1000 bytes (address 0x1020, "zmagic text
// string" at file offset 32), data 0x1000 bytes at 0x400000 ("zmagic
// data" at file offset 32 + 0x1000), bss 0x100 at 0x401000, entry 0x1020.
AoutBuilder zmagic() {
  AoutBuilder b;
  b.magic = 0413;
  b.text = text_of("zmagic text string", 0x1000, 0);
  b.data = text_of("zmagic data", 0x1000, 0);
  b.bss = 0x100;
  b.entry = 0x1020;
  return b;
}

// An NMAGIC executable: text 0x24 bytes at 0, data 8 bytes at 0x400000,
// bss 4 bytes at 0x400008.
AoutBuilder nmagic() {
  AoutBuilder b;
  b.magic = 0410;
  b.text.assign(0x24, 0xc3);
  b.data.assign(8, 1);
  b.bss = 4;
  return b;
}

// A small second member for the archive: text 8 bytes, nothing else.
AoutBuilder tiny() {
  AoutBuilder b;
  b.text.assign(8, 0x90);
  return b;
}

// An object whose header claims 0x7ffffff8 bytes of symbols.
byte_vector symbols_past_the_end() {
  AoutBuilder b = object();
  byte_vector v = b.build();
  v[AoutBuilder::kSyms] = 0xf8;
  v[AoutBuilder::kSyms + 1] = 0xff;
  v[AoutBuilder::kSyms + 2] = 0xff;
  v[AoutBuilder::kSyms + 3] = 0x7f;
  return v;
}

// An object whose header claims 0x7ffffff0 bytes of text: the data and
// everything after it lie past the end of the file.
byte_vector text_past_the_end() {
  byte_vector v = object().build();
  v[AoutBuilder::kText] = 0xf0;
  v[AoutBuilder::kText + 1] = 0xff;
  v[AoutBuilder::kText + 2] = 0xff;
  v[AoutBuilder::kText + 3] = 0x7f;
  return v;
}

// An MZ program: a 2-paragraph header, then 0x100 bytes of image with
// "MZ image string" at image offset 0x10 (file offset 0x30); IP 0x10.
MzBuilder mz() {
  MzBuilder b;
  b.ip = 0x10;
  b.image.assign(0x100, 0);
  const std::string_view text = "MZ image string";
  std::copy(text.begin(), text.end(), b.image.begin() + 0x10);
  return b;
}

// The same program with a page count of 0: its image would wrap.
MzBuilder mz_no_pages() {
  MzBuilder b = mz();
  b.pages = 0;
  return b;
}

// A program whose file ends on a page boundary: 0x3e0 bytes of image
// after the header, 0x400 bytes in all, so the last page holds 0 bytes
// (a whole page, as DOS counts it).
MzBuilder mz_page_end() {
  MzBuilder b = mz();
  b.image.resize(0x400 - 0x20, 0x90);
  return b;
}

void write(const std::string& dir, const char* name, const byte_vector& bytes) {
  fixture::write_file(dir + "/" + name, bytes);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_aout_fixtures DIR\n");
    return 2;
  }
  const std::string dir = argv[1];
  write(dir, "obj.o", object().build());
  write(dir, "zmagic", zmagic().build());
  write(dir, "nmagic", nmagic().build());
  write(dir, "bad-syms.o", symbols_past_the_end());
  write(dir, "big-text.o", text_past_the_end());
  write(dir, "prog.exe", mz().build());
  write(dir, "no-pages.exe", mz_no_pages().build());
  write(dir, "page.exe", mz_page_end().build());
  ArBuilder ar;
  ar.add("obj.o", object().build()).add("tiny.o", tiny().build());
  write(dir, "lib.a", ar.build());
  return 0;
}
