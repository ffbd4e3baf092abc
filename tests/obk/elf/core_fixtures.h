#pragma once
// Core files written by the layout, byte by byte.  freebsd_core() is the
// committed tests/fixtures/core/freebsd.core (make_core_fixtures writes
// it); the tests also build it afresh and compare.
#include <cstring>
#include <string_view>

#include "fixture_builder.h"

namespace corefix {

// One note in the file's form (little-endian, 4-byte alignment).
inline void add_note(fixture::Bytes& out, std::string_view name, uint32_t type,
                     const fixture::byte_vector& desc) {
  out.u32(static_cast<uint32_t>(name.size() + 1))
      .u32(static_cast<uint32_t>(desc.size()))
      .u32(type);
  out.raw(name).u8(0).align(4);
  out.raw(desc).align(4);
}

inline void put32(fixture::byte_vector& v, size_t at, uint32_t value) {
  for (int i = 0; i < 4; ++i) v[at + i] = static_cast<uint8_t>(value >> (8 * i));
}

// The layout of the FreeBSD core below.
struct freebsd_layout {
  static constexpr uint32_t note_at = 52 + 3 * 32;  // after three program headers
  static constexpr uint32_t signal = 11;
  static constexpr uint32_t pid = 4711;
  static constexpr uint32_t first_lwp = 100123, second_lwp = 100124;
  static constexpr uint32_t regs = 76;     // 19 registers
  static constexpr uint32_t fpregs = 108;  // the x87 save area
  static constexpr uint32_t text_vma = 0x08048000, text_size = 0x100;
  static constexpr uint32_t data_vma = 0x08049000, data_filesz = 0x40, data_memsz = 0x80;
};

// A FreeBSD i386 core of a program started as "sleeper -t 5" that died of
// signal 11 with two threads: the process status (version 1, register-set
// size at 8, signal at 20, LWP id at 24, registers at 28) and x87 registers
// of each thread, the process information (name at 8, arguments at 25, pid
// at 108), the thread name, the process, files, vmmap and LWP-information
// records, and the auxiliary vector after its 4-byte entry size.  Then a
// code segment and a data segment that is partly in the file.
inline fixture::byte_vector freebsd_core() {
  using L = freebsd_layout;
  auto status = [](uint32_t lwp, uint32_t sig) {
    fixture::byte_vector d(28 + L::regs, 0);
    put32(d, 0, 1);          // version
    put32(d, 4, 28 + L::regs);
    put32(d, 8, L::regs);    // register-set size
    put32(d, 12, L::fpregs);
    put32(d, 16, 1300000);   // OS release date
    put32(d, 20, sig);
    put32(d, 24, lwp);
    for (uint32_t r = 0; r < L::regs / 4; ++r) put32(d, 28 + 4 * r, 0x1000 + r);
    return d;
  };
  fixture::byte_vector info(112, 0);
  put32(info, 0, 1);
  put32(info, 4, 112);
  std::memcpy(info.data() + 8, "sleeper", 7);
  std::memcpy(info.data() + 25, "sleeper -t 5", 12);
  put32(info, 108, L::pid);
  fixture::byte_vector thrmisc(32, 0);
  std::memcpy(thrmisc.data(), "sleeper", 7);
  fixture::byte_vector auxv(4 + 3 * 8, 0);
  put32(auxv, 0, 8);                   // entry size
  put32(auxv, 4, 6), put32(auxv, 8, 4096);  // AT_PAGESZ
  put32(auxv, 12, 9), put32(auxv, 16, L::text_vma);  // AT_ENTRY
  fixture::byte_vector record(4 + 12, 0x5a);
  put32(record, 0, 12);                // structure size

  fixture::Bytes notes;
  add_note(notes, "FreeBSD", 1, status(L::first_lwp, L::signal));
  add_note(notes, "FreeBSD", 2, fixture::byte_vector(L::fpregs, 0x11));
  add_note(notes, "FreeBSD", 3, info);
  add_note(notes, "FreeBSD", 7, thrmisc);
  add_note(notes, "FreeBSD", 1, status(L::second_lwp, 0));
  add_note(notes, "FreeBSD", 2, fixture::byte_vector(L::fpregs, 0x22));
  add_note(notes, "FreeBSD", 7, thrmisc);
  add_note(notes, "FreeBSD", 8, record);
  add_note(notes, "FreeBSD", 9, record);
  add_note(notes, "FreeBSD", 10, record);
  add_note(notes, "FreeBSD", 16, auxv);
  add_note(notes, "FreeBSD", 17, record);

  fixture::Elf32Builder b;
  b.type = 4;  // ET_CORE
  b.osabi = 9;  // FreeBSD
  const uint32_t notes_size = static_cast<uint32_t>(notes.size());
  const uint32_t text_at = L::note_at + notes_size;
  const uint32_t data_at = text_at + L::text_size;
  b.add_segment({4, L::note_at, 0, 0, notes_size, 0, 0, 4});  // PT_NOTE
  b.add_segment({1, text_at, L::text_vma, 0, L::text_size, L::text_size, 5, 0x1000});
  b.add_segment({1, data_at, L::data_vma, 0, L::data_filesz, L::data_memsz, 6, 0x1000});
  fixture::byte_vector image = notes.data();
  image.resize(image.size() + L::text_size, 0xcc);
  image.resize(image.size() + L::data_filesz, 0x33);
  b.add_section({.name = ".image", .data = image});
  // A core file has no section headers: the builder's table is cut off.
  fixture::byte_vector file = b.build();
  file.resize(L::note_at + image.size());
  put32(file, 32, 0);                          // e_shoff
  file[48] = file[49] = file[50] = file[51] = 0;  // e_shnum, e_shstrndx
  return file;
}

}  // namespace corefix
