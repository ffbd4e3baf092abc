// Core files: a Linux core that the kernel wrote for a crashing 32-bit
// program, a FreeBSD core written by the layout, and the note readers of
// the BSD, QNX and Cell SPU owners.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "core_fixtures.h"
#include "elf_test_util.h"

using namespace elftest;

namespace {

std::string core_fixture(const std::string& name) {
  return std::string(VT_FIXTURES) + "/core/" + name;
}

struct Want {
  const char* name;
  uint32_t size;
  int64_t filepos;
  uint32_t vma;
  uint32_t flags;
};

void expect_sections(obk_handle* h, const Want* want, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    const Want& w = want[i];
    SCOPED_TRACE(w.name);
    obk_section* s = section(h, w.name);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->size, w.size);
    EXPECT_EQ(s->filepos, w.filepos);
    EXPECT_EQ(s->vma, w.vma);
    EXPECT_EQ(s->flags, w.flags);
  }
}

constexpr uint32_t C = OBK_SEC_HAS_CONTENTS;
constexpr uint32_t LOAD_R = C | OBK_SEC_ALLOC | OBK_SEC_LOAD | OBK_SEC_READONLY;
constexpr uint32_t LOAD_RX = LOAD_R | OBK_SEC_CODE;

// linux-i386.core: process 11494 ("./crash alpha beta ") died of signal 11.
// Its notes start at 0x114 (CORE notes have 8 name bytes, so a descriptor
// begins 20 bytes after its note): prstatus (144 bytes, descriptor at 296,
// registers 72 bytes in), prpsinfo, siginfo (128 at 604), auxv (192 at
// 752), the mapped-file list (84 at 964), fpregset (108 at 1068), then the
// LINUX notes xfpregs (512 at 1196), xstate (2432 at 1728) and type 0x205,
// which no reader knows.
TEST(CoreFiles, LinuxCoreOfACrashingProgram) {
  Opened h(core_fixture("linux-i386.core"));
  LibraryMessages messages;
  ASSERT_FALSE(obk_detect_format(h, obk_object));
  ASSERT_TRUE(obk_detect_format(h, obk_core)) << obk_current_error();
  EXPECT_EQ(LibraryMessages::all(), "");
  elf_core_data* core = elf_tdata(h)->core;
  EXPECT_EQ(core->signal, 11);
  EXPECT_EQ(core->pid, 11494);
  EXPECT_EQ(core->lwpid, 11494);
  EXPECT_STREQ(core->program, "crash");
  EXPECT_STREQ(h->target->core_failing_command(h), "./crash alpha beta");
  EXPECT_EQ(h->target->core_failing_signal(h), 11);
  EXPECT_EQ(h->target->core_pid(h), 11494);

  const Want want[] = {
      {"note0", 0xf80, 0x114, 0, C | OBK_SEC_READONLY},
      {".reg/11494", 68, 296 + 72, 0, C},
      {".reg", 68, 296 + 72, 0, C},
      {".note.linuxcore.siginfo/11494", 128, 604, 0, C},
      {".auxv", 192, 752, 0, C},
      {".note.linuxcore.file", 84, 964, 0, C},
      {".reg2/11494", 108, 1068, 0, C},
      {".reg-xfp", 512, 1196, 0, C},
      {".reg-xstate/11494", 2432, 1728, 0, C},
      {"load1", 0x1000, 0x2000, 0x400000, LOAD_R},
      {"load2", 0x1000, 0x3000, 0x401000, LOAD_RX},
      {"load3", 0x4000, 0x4000, 0xf7fad000, LOAD_R},
      {"load5", 0x2000, 0xa000, 0xf7fb3000, LOAD_RX},
      // The stack was left out of the dump: memory only, and no size in a core.
      {"load6", 0, 0xc000, 0xffe6d000, OBK_SEC_ALLOC},
  };
  expect_sections(h, want, std::size(want));
  EXPECT_EQ(section(h, ".auxv")->alignment_power, 2u);
  EXPECT_EQ(section(h, ".reg/11494")->alignment_power, 2u);
  EXPECT_EQ(section(h, "load1")->alignment_power, 12u);
  EXPECT_EQ(h->section_count, 20u);

  // The registers: the faulting eip lies in the code segment (load2).
  uint8_t regs[68];
  ASSERT_TRUE(obk_get_section_contents(h, section(h, ".reg"), regs, 0, sizeof regs));
  uint32_t eip = obk_get_le32(regs + 12 * 4);
  EXPECT_GE(eip, 0x401000u);
  EXPECT_LT(eip, 0x402000u);

  Opened exe(core_fixture("crash"));
  ASSERT_TRUE(obk_detect_format(exe, obk_object));
  EXPECT_TRUE(obk_elf_core_matches_executable(h, exe));
}

TEST(CoreFiles, FreeBsdCoreByTheLayout) {
  using L = corefix::freebsd_layout;
  fixture::byte_vector built = corefix::freebsd_core();
  EXPECT_EQ(fixture::read_file(core_fixture("freebsd.core")), built)
      << "rebuild the fixture with make_core_fixtures";
  ScratchFile f(built);
  Opened h(f.path());
  ASSERT_TRUE(obk_detect_format(h, obk_core)) << obk_current_error();
  elf_core_data* core = elf_tdata(h)->core;
  // The second thread's status has no signal: the first one's stays.
  EXPECT_EQ(core->signal, 11);
  EXPECT_EQ(core->pid, int(L::pid));
  EXPECT_EQ(core->lwpid, int(L::second_lwp));
  EXPECT_STREQ(core->program, "sleeper");
  EXPECT_STREQ(obk_elf_core_failing_command(h), "sleeper -t 5");

  // Notes of 20 header and name bytes; descriptors of 104 (status), 108
  // (fpregs), 112 (info), 32 (thread name), 16 (records) and 28 (auxv).
  const int64_t n = L::note_at;
  const int64_t status1 = n + 20, fp1 = status1 + 104 + 20, info = fp1 + 108 + 20,
                thr1 = info + 112 + 20, status2 = thr1 + 32 + 20, fp2 = status2 + 104 + 20,
                thr2 = fp2 + 108 + 20, proc = thr2 + 32 + 20, files = proc + 16 + 20,
                vmmap = files + 16 + 20, auxv = vmmap + 16 + 20, lwpinfo = auxv + 28 + 20;
  const Want want[] = {
      {"note0", 932, n, 0, C | OBK_SEC_READONLY},
      {".reg/100123", L::regs, status1 + 28, 0, C},
      {".reg", L::regs, status1 + 28, 0, C},
      {".reg2/100123", L::fpregs, fp1, 0, C},
      {".thrmisc/100123", 32, thr1, 0, C},
      {".reg/100124", L::regs, status2 + 28, 0, C},
      {".reg2/100124", L::fpregs, fp2, 0, C},
      {".reg2", L::fpregs, fp1, 0, C},
      {".thrmisc/100124", 32, thr2, 0, C},
      {".note.freebsdcore.proc", 16, proc, 0, C},
      {".note.freebsdcore.files/100124", 16, files, 0, C},
      {".note.freebsdcore.vmmap", 16, vmmap, 0, C},
      {".auxv", 24, auxv + 4, 0, C},
      {".note.freebsdcore.lwpinfo", 16, lwpinfo, 0, C},
      {"load1", L::text_size, n + 932, L::text_vma, LOAD_RX},
      {"load2a", L::data_filesz, n + 932 + L::text_size, L::data_vma,
       C | OBK_SEC_ALLOC | OBK_SEC_LOAD},
      {"load2b", 0, n + 932 + L::text_size + L::data_filesz, L::data_vma + L::data_filesz,
       OBK_SEC_ALLOC},
  };
  expect_sections(h, want, std::size(want));
  EXPECT_EQ(section(h, "load2b")->alignment_power, 6u);  // 0x08049040's lowest bit

  uint8_t regs[L::regs];
  ASSERT_TRUE(obk_get_section_contents(h, section(h, ".reg/100124"), regs, 0, L::regs));
  EXPECT_EQ(obk_get_le32(regs), 0x1000u);
  EXPECT_EQ(obk_get_le32(regs + L::regs - 4), 0x1000u + 18);
}

// A note segment with nothing in the file makes its section and reads no
// notes (the bytes where the notes would be are not notes).
TEST(CoreFiles, NoteSegmentWithoutFileBytes) {
  fixture::Elf32Builder b;
  b.type = ET_CORE;
  b.add_segment({PT_NOTE, 52 + 32, 0, 0, 0, 8, 0, 4});
  b.add_section({.name = ".junk", .data = fixture::byte_vector(16, 0xff)});
  ScratchFile f(b.build());
  Opened h(f.path());
  ASSERT_TRUE(obk_detect_format(h, obk_core));
  ASSERT_NE(section(h, "note0"), nullptr);
  EXPECT_EQ(section(h, "note0")->flags & OBK_SEC_HAS_CONTENTS, 0u);
  EXPECT_EQ(h->section_count, 1u);
}

// The FreeBSD reader looks at no field before the note's size shows it is
// there.
TEST(CoreFiles, FreeBsdNoteSizes) {
  struct Case {
    const char* what;
    uint32_t type;
    size_t size;
    uint32_t version;
    uint32_t regs_size;  // status notes: the register-set size at 8
    bool elf64;
    bool ok;
  };
  const Case cases[] = {
      {"status", 1, 28 + 76, 1, 76, false, true},
      {"status, all registers", 1, 28, 1, 0, false, true},
      {"status too short", 1, 27, 1, 0, false, false},
      {"status of another version", 1, 104, 2, 76, false, false},
      {"registers past the note", 1, 104, 1, 77, false, false},
      {"info without pid", 3, 108, 1, 0, false, true},
      {"info too short", 3, 107, 1, 0, false, false},
      {"info of another version", 3, 112, 0, 0, false, false},
      {"auxv", 16, 4, 0, 0, false, true},
      {"auxv without its entry size", 16, 3, 0, 0, false, false},
      {"64-bit status", 1, 48 + 8, 1, 8, true, true},
      {"64-bit status too short", 1, 47, 1, 0, true, false},
      {"64-bit info", 3, 120, 1, 0, true, true},
      {"64-bit info too short", 3, 119, 1, 0, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CoreHandle core;
    ASSERT_NE(core.h, nullptr);
    if (c.elf64) elf_tdata(core.h)->elf_header.e_ident[EI_CLASS] = ELFCLASS64;
    std::string desc(c.size, '\0');
    if (c.size >= 4) obk_put_le32(c.version, desc.data());
    const size_t size_at = c.elf64 ? 16 : 8;
    if (c.type == 1 && c.size >= size_at + 4) obk_put_le32(c.regs_size, desc.data() + size_at);
    elf_internal_note n = make_note("FreeBSD", 8, desc, 0x100);
    n.type = c.type;
    EXPECT_EQ(_obk_elf_read_freebsd_core_note(core.h, &n), c.ok);
  }

  // What the 64-bit layout reads: signal at 36, LWP id at 40, registers at
  // 48; program name at 16, arguments at 33, pid at 116.
  CoreHandle core;
  elf_tdata(core.h)->elf_header.e_ident[EI_CLASS] = ELFCLASS64;
  std::string status(48 + 8, '\0');
  obk_put_le32(1, status.data());
  obk_put_le64(8, status.data() + 16);
  obk_put_le32(6, status.data() + 36);
  obk_put_le32(77, status.data() + 40);
  elf_internal_note s = make_note("FreeBSD", 8, status, 0x100);
  s.type = 1;
  ASSERT_TRUE(_obk_elf_read_freebsd_core_note(core.h, &s));
  std::string info(120, '\0');
  obk_put_le32(1, info.data());
  std::memcpy(info.data() + 16, "prog", 4);
  std::memcpy(info.data() + 33, "prog -v", 7);
  obk_put_le32(55, info.data() + 116);
  elf_internal_note i = make_note("FreeBSD", 8, info, 0x200);
  i.type = 3;
  ASSERT_TRUE(_obk_elf_read_freebsd_core_note(core.h, &i));
  elf_core_data* d = elf_tdata(core.h)->core;
  EXPECT_EQ(d->signal, 6);
  EXPECT_EQ(d->lwpid, 77);
  EXPECT_EQ(d->pid, 55);
  EXPECT_STREQ(d->program, "prog");
  EXPECT_STREQ(d->command, "prog -v");
  obk_section* reg = section(core.h, ".reg/77");
  ASSERT_NE(reg, nullptr);
  EXPECT_EQ(reg->size, 8u);
  EXPECT_EQ(reg->filepos, 0x100 + 48);

  // The thread name and extended registers are read under the full name only.
  std::string misc(32, '\0');
  elf_internal_note short_name = make_note("FreeBSD", 7, misc, 0);
  short_name.type = 7;
  EXPECT_TRUE(_obk_elf_read_freebsd_core_note(core.h, &short_name));
  EXPECT_EQ(section(core.h, ".thrmisc"), nullptr);
  elf_internal_note full_name = make_note("FreeBSD", 8, misc, 0);
  full_name.type = 7;
  EXPECT_TRUE(_obk_elf_read_freebsd_core_note(core.h, &full_name));
  EXPECT_NE(section(core.h, ".thrmisc/77"), nullptr);
}

// The process-status notes of NetBSD and OpenBSD: signal, pid and command
// line at fixed places, and nothing read from a note too short for them.
TEST(CoreFiles, BsdProcessStatusNotes) {
  struct Case {
    bool (*read)(obk_handle*, elf_internal_note*);
    const char* name;
    uint32_t namesz, type, size, signal_at, pid_at, command_at;
    const char* section;  // the thread section the note becomes, if any
  };
  const Case cases[] = {
      {_obk_elf_read_netbsd_core_note, "NetBSD-CORE@12", 15, 1, 156, 8, 80, 124,
       ".note.netbsdcore.procinfo/12"},
      {_obk_elf_read_openbsd_core_note, "OpenBSD", 8, 10, 104, 8, 32, 72, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CoreHandle core;
    ASSERT_NE(core.h, nullptr);
    std::string desc(c.size, '\0');
    obk_put_le32(10, desc.data() + c.signal_at);
    obk_put_le32(321, desc.data() + c.pid_at);
    std::memcpy(desc.data() + c.command_at, "a-command-line-of-more-than-31-chars", 32);
    elf_internal_note n = make_note(c.name, c.namesz, desc, 0x40);
    n.type = c.type;
    ASSERT_TRUE(c.read(core.h, &n));
    elf_core_data* d = elf_tdata(core.h)->core;
    EXPECT_EQ(d->signal, 10);
    EXPECT_EQ(d->pid, 321);
    EXPECT_STREQ(d->command, "a-command-line-of-more-than-31-");
    if (c.section != nullptr) EXPECT_NE(section(core.h, c.section), nullptr);
    desc.resize(c.size - 1);
    n = make_note(c.name, c.namesz, desc, 0);
    n.type = c.type;
    EXPECT_FALSE(c.read(core.h, &n));
  }
}

// Register notes: each owner's types and names.  NetBSD names the LWP in
// the owner name; i386 register notes are 33 and 35 (32 and 34 belong to
// two other machines).
TEST(CoreFiles, BsdRegisterNotes) {
  struct Case {
    bool (*read)(obk_handle*, elf_internal_note*);
    const char* name;
    uint32_t namesz, type;
    const char* section;  // null: the note is passed over
  };
  const Case cases[] = {
      {_obk_elf_read_netbsd_core_note, "NetBSD-CORE@12", 15, 32, nullptr},
      {_obk_elf_read_netbsd_core_note, "NetBSD-CORE@12", 15, 33, ".reg/12"},
      {_obk_elf_read_netbsd_core_note, "NetBSD-CORE@12", 15, 34, nullptr},
      {_obk_elf_read_netbsd_core_note, "NetBSD-CORE@12", 15, 35, ".reg2/12"},
      {_obk_elf_read_netbsd_core_note, "NetBSD-CORE@12", 15, 5, nullptr},
      {_obk_elf_read_openbsd_core_note, "OpenBSD", 8, 11, ".auxv/900"},
      {_obk_elf_read_openbsd_core_note, "OpenBSD", 8, 20, ".reg/900"},
      {_obk_elf_read_openbsd_core_note, "OpenBSD", 8, 21, ".reg2/900"},
      {_obk_elf_read_openbsd_core_note, "OpenBSD", 8, 22, ".reg-xfp/900"},
      {_obk_elf_read_openbsd_core_note, "OpenBSD", 8, 23, ".wcookie/900"},
      {_obk_elf_read_openbsd_core_note, "OpenBSD", 8, 24, nullptr},
  };
  std::string regs(16, '\0');
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    CoreHandle core;
    ASSERT_NE(core.h, nullptr);
    elf_tdata(core.h)->core->pid = 900;
    elf_internal_note n = make_note(c.name, c.namesz, regs, 0x80);
    n.type = c.type;
    EXPECT_TRUE(c.read(core.h, &n));
    if (c.section == nullptr) {
      EXPECT_EQ(core.h->section_count, 0u);
    } else {
      obk_section* s = section(core.h, c.section);
      ASSERT_NE(s, nullptr);
      EXPECT_EQ(s->filepos, 0x80);
      EXPECT_EQ(s->size, 16u);
    }
  }
}

// QNX: a status note names the thread that the register notes after it
// belong to; the thread that took the signal is the core's LWP.
TEST(CoreFiles, QnxNotes) {
  CoreHandle core;
  ASSERT_NE(core.h, nullptr);
  elf_core_data* d = elf_tdata(core.h)->core;
  auto status = [](uint32_t tid, int16_t signal, uint32_t flags) {
    std::string s(16, '\0');
    obk_put_le32(77, s.data());
    obk_put_le32(tid, s.data() + 4);
    obk_put_le32(flags, s.data() + 8);
    obk_put_le16(static_cast<uint16_t>(signal), s.data() + 14);
    return s;
  };
  std::string regs(24, '\0');
  auto feed = [&](std::string& desc, uint32_t type, int64_t pos) {
    elf_internal_note n = make_note("QNX", 4, desc, pos);
    n.type = type;
    return _obk_elf_read_qnx_core_note(core.h, &n);
  };
  std::string s1 = status(1, 0, 0), s2 = status(2, 11, 0), s3 = status(3, -1, 0x80);
  ASSERT_TRUE(feed(s1, 8, 0x100));
  ASSERT_TRUE(feed(regs, 9, 0x200));
  EXPECT_EQ(d->pid, 77);
  EXPECT_EQ(d->lwpid, 0);
  EXPECT_NE(section(core.h, ".reg/1"), nullptr);
  EXPECT_EQ(section(core.h, ".reg"), nullptr);  // thread 1 is not the core's LWP
  EXPECT_EQ(section(core.h, ".qnx_core_status")->filepos, 0x100);

  ASSERT_TRUE(feed(s2, 8, 0x300));
  ASSERT_TRUE(feed(regs, 9, 0x400));
  ASSERT_TRUE(feed(regs, 10, 0x500));
  EXPECT_EQ(d->signal, 11);
  EXPECT_EQ(d->lwpid, 2);
  EXPECT_EQ(section(core.h, ".reg")->filepos, 0x400);
  EXPECT_EQ(section(core.h, ".reg2")->filepos, 0x500);
  EXPECT_NE(section(core.h, ".qnx_core_status/2"), nullptr);

  // A negative signal is none; flag bit 7 makes the thread the LWP all the same.
  ASSERT_TRUE(feed(s3, 8, 0x600));
  EXPECT_EQ(d->signal, 11);
  EXPECT_EQ(d->lwpid, 3);

  std::string info(8, '\0');
  ASSERT_TRUE(feed(info, 7, 0x700));
  EXPECT_NE(section(core.h, ".qnx_core_info/3"), nullptr);
  std::string short_status(15, '\0');
  EXPECT_FALSE(feed(short_status, 8, 0));
}

// Through a whole file: each owner's notes reach its reader by the owner
// table, and an SPU note becomes a section named by the note.
TEST(CoreFiles, NoteOwnersInAFile) {
  fixture::Bytes notes;
  fixture::byte_vector regs(16, 0);
  corefix::add_note(notes, "NetBSD-CORE@5", 33, regs);
  corefix::add_note(notes, "OpenBSD", 21, regs);
  corefix::add_note(notes, "QNX", 7, regs);
  corefix::add_note(notes, "SPU/3/mem", 1, fixture::byte_vector(10, 0));
  corefix::add_note(notes, "LINUX", 0x202, regs);
  fixture::Elf32Builder b;
  b.type = ET_CORE;
  b.add_segment({PT_NOTE, 52 + 32, 0, 0, static_cast<uint32_t>(notes.size()), 0, 0, 4});
  b.add_section({.name = ".notes", .data = notes.data(), .align = 4});
  ScratchFile f(b.build());
  Opened h(f.path());
  ASSERT_TRUE(obk_detect_format(h, obk_core)) << obk_current_error();
  for (const char* name : {".reg/5", ".reg2/5", ".qnx_core_info/5", ".reg-xstate/5"})
    EXPECT_NE(section(h, name), nullptr) << name;
  obk_section* spu = section(h, "SPU/3/mem");
  ASSERT_NE(spu, nullptr);
  EXPECT_EQ(spu->size, 10u);
  EXPECT_EQ(spu->alignment_power, 1u);
  // After the NetBSD (44 bytes), OpenBSD (36) and QNX (32) notes, behind
  // the SPU note's header and 12 name bytes.
  EXPECT_EQ(spu->filepos, 52 + 32 + 44 + 36 + 32 + 24);
}

}  // namespace
