// Core-note writers: the bytes of each note, worked out by hand from the
// note layout, and a core file written with them and read back.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "elfout_test_util.h"

namespace {

using namespace elfout_test;
using bytes = std::vector<uint8_t>;

// An object handle of the vector, only for its byte order and back end.
struct Target : test_common::Written {
  // The vector is stored before the format is assigned, so the format is set up on a handle that
  // already has the target under test.
  explicit Target(const obk_target* vec) : Written(obk_create("core", nullptr)) {
    h->target = vec;
    obk_assign_format(h, obk_object);
  }
};

// Lowest byte first: le32(0x00400100) gives 00 01 40 00. The expected bytes come from here and not
// from the library's own put functions, so both would have to be wrong alike for an error to pass.
bytes le32(uint32_t v) {
  return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
}
bytes cat(std::initializer_list<bytes> parts) {
  bytes out;
  for (const bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
// The string is followed by zeros up to the padded length, which must be at least strlen(s) or the
// copy runs past the vector. At equal length no terminator remains: text("exactly16chars!!", 16)
// is just the 16 characters.
bytes text(const char* s, size_t padded) {
  bytes out(padded, 0);
  std::memcpy(out.data(), s, std::strlen(s));
  return out;
}

// A note buffer as the writers take it: null and 0 to start with, then the pointer each call
// returns. It owns the block, so it is not to be copied, or the block would be freed twice.
struct Buffer {
  char* p = nullptr;
  int size = 0;
  ~Buffer() { std::free(p); }
  bytes get() const { return bytes(p, p + size); }
};

// The sizes in the header are the unpadded ones: 5 for "CORE" with its NUL and 5 for the
// descriptor. Padding shows only in the total, 12 + 8 + 8 = 28.
TEST(CoreNotes, ANamedNoteIsPaddedToWords) {
  Target t(&elf32_i386_vec);
  Buffer b;
  // The returned pointer replaces the old one, since the block may move as it grows, while the
  // size is updated in place.
  b.p = _obk_core_note_write(t.h, b.p, &b.size, "CORE", 5, "abcde", 5);
  ASSERT_NE(b.p, nullptr);
  EXPECT_EQ(b.size, 28);
  EXPECT_EQ(b.get(), cat({le32(5), le32(5), le32(5), text("CORE", 8), text("abcde", 8)}));
  // A second note follows the first; one without a name has none.
  b.p = _obk_core_note_write(t.h, b.p, &b.size, nullptr, 7, "xy", 2);
  // Three header words and "xy" padded to 4 bytes make 12 + 4 = 16; the missing name takes no
  // space at all.
  EXPECT_EQ(b.size, 28 + 16);
  EXPECT_EQ(bytes(b.p + 28, b.p + 44), cat({le32(0), le32(2), le32(7), text("xy", 4)}));
}

// Shared by the three process-information tests. The ids fit in 16 bits, so the same record can be
// written in the narrow and wide layouts, and the four process ids differ so that swapped fields
// show up.
elf_linux_prpsinfo sample_psinfo() {
  elf_linux_prpsinfo in{};
  in.pr_state = 1;
  in.pr_sname = 'S';
  in.pr_zomb = 0;
  // A negative value, to check the sign survives: as one byte it is 0xfe.
  in.pr_nice = -2;
  in.pr_flag = 0x00400100;
  in.pr_uid = 0x1234;
  in.pr_gid = 0x5678;
  in.pr_pid = 100;
  in.pr_ppid = 99;
  in.pr_pgrp = 98;
  in.pr_sid = 97;
  std::strcpy(in.pr_fname, "exactly16chars!!");  // fills its field: no terminator
  std::strcpy(in.pr_psargs, "prog -v");
  return in;
}

TEST(CoreNotes, LinuxProcessInformationOfI386) {
  Target t(&elf32_i386_vec);
  elf_linux_prpsinfo in = sample_psinfo();
  Buffer b;
  b.p = _obk_core_note_write_linux_process_info_32(t.h, b.p, &b.size, &in);
  ASSERT_NE(b.p, nullptr);
  // i386 records keep 16-bit user and group ids: a 124-byte descriptor.
  bytes desc = cat({{1, 'S', 0, 0xfe}, le32(0x00400100), {0x34, 0x12, 0x78, 0x56}, le32(100),
                    le32(99), le32(98), le32(97), text("exactly16chars!!", 16),
                    text("prog -v", 80)});
  // 4 state bytes, 4 of flags, 2 + 2 of ids, four process ids of 4, then 16 and 80 of text: 4 + 4
  // + 4 + 16 + 16 + 80 = 124. This checks the expectation itself before the note is compared with
  // it.
  ASSERT_EQ(desc.size(), 124u);
  EXPECT_EQ(b.get(), cat({le32(5), le32(124), le32(3), text("CORE", 8), desc}));
}

TEST(CoreNotes, LinuxProcessInformationLayouts) {
  // The generic records keep 32-bit ids in both forms.
  Target t(&elf32_le_vec);
  elf_linux_prpsinfo in = sample_psinfo();
  // One buffer for each form, so both notes start at offset 0.
  Buffer b32, b64;
  b32.p = _obk_core_note_write_linux_process_info_32(t.h, b32.p, &b32.size, &in);
  b64.p = _obk_core_note_write_linux_process_info_64(t.h, b64.p, &b64.size, &in);
  // Two ids of 4 bytes in place of 2 add 4 to the i386 record: 124 + 4 = 128.
  bytes d32 = cat({{1, 'S', 0, 0xfe}, le32(0x00400100), le32(0x1234), le32(0x5678), le32(100),
                   le32(99), le32(98), le32(97), text("exactly16chars!!", 16),
                   text("prog -v", 80)});
  // The flags are 8 bytes wide here and start at offset 8, so a zero word pads the state bytes and
  // another holds the upper half of the flags: 128 + 4 + 4 = 136.
  bytes d64 = cat({{1, 'S', 0, 0xfe}, le32(0), le32(0x00400100), le32(0), le32(0x1234),
                   le32(0x5678), le32(100), le32(99), le32(98), le32(97),
                   text("exactly16chars!!", 16), text("prog -v", 80)});
  ASSERT_EQ(d32.size(), 128u);
  ASSERT_EQ(d64.size(), 136u);
  EXPECT_EQ(b32.get(), cat({le32(5), le32(128), le32(3), text("CORE", 8), d32}));
  EXPECT_EQ(b64.get(), cat({le32(5), le32(136), le32(3), text("CORE", 8), d64}));
}

TEST(CoreNotes, RegisterSetsByName) {
  // One row for each section name and vector. The name picks the note type, and the vector can
  // change the owner: ".reg-xstate" is "LINUX" for one i386 vector and "FreeBSD" for the other.
  struct Case {
    const obk_target* vec;
    const char* section;
    bytes head;  // name size, descriptor size, type, owner
  };
  // The rows with names of other machines still use the i386 vector, so the lookup must not depend
  // on the handle's machine. "FreeBSD" with its NUL is exactly 8 bytes and needs no padding.
  const Case cases[] = {
      {&elf32_i386_vec, ".reg2", cat({le32(5), le32(4), le32(2), text("CORE", 8)})},
      {&elf32_i386_vec, ".reg-xfp", cat({le32(6), le32(4), le32(0x46e62b7f), text("LINUX", 8)})},
      {&elf32_i386_vec, ".reg-xstate", cat({le32(6), le32(4), le32(0x202), text("LINUX", 8)})},
      {&elf32_i386_freebsd_vec, ".reg-xstate",
       cat({le32(8), le32(4), le32(0x202), text("FreeBSD", 8)})},
      {&elf32_i386_vec, ".reg-s390-gs-bc", cat({le32(6), le32(4), le32(0x30c), text("LINUX", 8)})},
      {&elf32_i386_vec, ".reg-aarch-sve", cat({le32(6), le32(4), le32(0x405), text("LINUX", 8)})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.section);
    Target t(c.vec);
    Buffer b;
    b.p = _obk_core_note_write_register_set(t.h, b.p, &b.size, c.section, "regs", 4);
    ASSERT_NE(b.p, nullptr);
    EXPECT_EQ(b.get(), cat({c.head, text("regs", 4)}));
  }
  Target t(&elf32_i386_vec);
  Buffer b;
  b.p = _obk_core_note_write(t.h, b.p, &b.size, "CORE", 1, "x", 1);
  // Kept to show that a refused section name leaves the caller's block where it was.
  char* kept = b.p;
  // The result is not stored in b.p: it is null, and storing it would lose the block that is still
  // to be freed.
  EXPECT_EQ(_obk_core_note_write_register_set(t.h, b.p, &b.size, ".reg-unknown", "r", 1),
            nullptr);
  EXPECT_EQ(b.size, 24);  // untouched, still the caller's
  EXPECT_EQ(b.p, kept);
  // The floating-point writer is the ".reg2" row's.
  Buffer fp;
  fp.p = _obk_core_note_write_fp_registers(t.h, fp.p, &fp.size, "regs", 4);
  EXPECT_EQ(fp.get(), cat({cases[0].head, text("regs", 4)}));
  EXPECT_EQ(_obk_core_note_register_set_writer(".reg-unknown"), nullptr);
}

// Unlike the register-set writer with an unknown name, these two take the buffer with them when
// they fail. That is why plain malloc is used here: a Buffer would free the block a second time.
TEST(CoreNotes, TheBackEndHooksAreMissingOnI386) {
  Target t(&elf32_i386_vec);
  char* buf = static_cast<char*>(std::malloc(8));
  int size = 8;
  // The buffer is freed when no hook writes the note.
  EXPECT_EQ(_obk_core_note_write_process_info(t.h, buf, &size, "prog", "prog -v"), nullptr);
  buf = static_cast<char*>(std::malloc(8));
  EXPECT_EQ(_obk_core_note_write_process_status(t.h, buf, &size, 5, 11, nullptr), nullptr);
}

// A core file made with the writers: a PT_NOTE segment of the notes and
// a loaded segment of memory, read back as a core file.
TEST(CoreNotes, ACoreFileReadsBack) {
  ScratchFile path;
  {
    Output out(path.path(), "elf32-i386", obk_core);
    Buffer notes;
    // An i386 process status: signal at 12, thread id at 24, registers at 72.
    uint8_t status[144] = {};
    obk_put_le16(11, status + 12);
    obk_put_le32(4242, status + 24);
    // Each register byte holds its own index, so a wrong start or length shows in the bytes read
    // back. 17 words of 4 bytes make 68.
    for (int i = 0; i < 68; ++i) status[72 + i] = static_cast<uint8_t>(i);
    notes.p = _obk_core_note_write(out.h, notes.p, &notes.size, "CORE", 1, status, 144);
    elf_linux_prpsinfo in = sample_psinfo();
    notes.p = _obk_core_note_write_linux_process_info_32(out.h, notes.p, &notes.size, &in);
    ASSERT_NE(notes.p, nullptr);

    // Created only after both notes are in the buffer, because the section's size is the final
    // size of the notes.
    obk_section* note = out.section("note0", OBK_SEC_HAS_CONTENTS | OBK_SEC_READONLY |
                                                 OBK_SEC_ALLOC,
                                    static_cast<uint32_t>(notes.size), 2);
    // Set by hand, so that the section is written as notes and not with a type derived from its
    // flags.
    elf_section_data(note)->this_hdr.sh_type = SHT_NOTE;
    obk_section* load = out.section("load0", kData, 0x20, 2, 0x08049000);
    // The order of these two calls is the order of the program headers: the notes are segment 0
    // and the memory segment 1.
    ASSERT_TRUE(obk_record_segment(out.h, PT_NOTE, false, 0, false, 0, false, false, 1, &note));
    ASSERT_TRUE(obk_record_segment(out.h, PT_LOAD, true, PF_R | PF_W, false, 0, false, false, 1,
                                   &load));
    ASSERT_TRUE(obk_section_set_contents(out.h, note, notes.p, 0, notes.size));
    uint8_t memory[0x20];
    std::memset(memory, 0xaa, sizeof memory);
    ASSERT_TRUE(obk_section_set_contents(out.h, load, memory, 0, sizeof memory));
    ASSERT_TRUE(out.close());
  }
  Readback r(path.path(), obk_core);
  ASSERT_NE(r.h, nullptr);
  EXPECT_EQ(r.elf()->elf_header.e_type, ET_CORE);
  EXPECT_EQ(r.elf()->elf_header.e_phnum, 2u);
  EXPECT_EQ(obk_core_signal(r.h), 11);
  // The process id is the one in the process information, 100; the 4242 of the status note is a
  // thread id and only names the register section.
  EXPECT_EQ(obk_core_pid(r.h), 100);
  EXPECT_STREQ(obk_core_command(r.h), "prog -v");
  obk_section* reg = obk_section_by_name(r.h, ".reg/4242");
  ASSERT_NE(reg, nullptr);
  EXPECT_EQ(reg->size, 68u);
  uint8_t regs[68];
  ASSERT_TRUE(obk_get_section_contents(r.h, reg, regs, 0, 68));
  EXPECT_EQ(regs[67], 67);
  // Named after its place among the program headers, 1, and not after the "load0" section it was
  // written from.
  obk_section* mem = obk_section_by_name(r.h, "load1");
  ASSERT_NE(mem, nullptr);
  EXPECT_EQ(mem->vma, 0x08049000u);
  uint8_t back[0x20];
  ASSERT_TRUE(obk_get_section_contents(r.h, mem, back, 0, 0x20));
  EXPECT_EQ(back[0x1f], 0xaa);
}

}  // namespace
