// Executables and shared objects: the segment plan, file positions and
// program headers, written through the library and read back.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "elfout_test_util.h"
#include "obk/obk_link.h"

namespace {

using namespace elfout_test;

// Both constants feed the addresses in the tests below. kBase is a multiple of kPage, so kBase +
// 0x74 keeps 0x74 as its offset within a page. That offset is 52 bytes of ELF header plus two
// 32-byte program headers, the first free byte in a file with two segments.
constexpr uint32_t kPage = 0x1000;
constexpr uint32_t kBase = 0x08048000;

// An executable being written: demand paged unless asked otherwise.
struct Exec : Output {
  // The flags are or-ed in, so what Output has set stays. Passing false for `paged` leaves out
  // OBK_FILE_PAGED, which changes the plan: the unpaged .mbin case below gets no segment of its
  // own.
  explicit Exec(const std::string& path, bool paged = true) : Output(path) {
    h->file_flags |= OBK_FILE_EXECUTABLE | (paged ? OBK_FILE_PAGED : 0);
  }
  // The type goes straight into the ELF section header before the layout runs. The flags could not
  // carry it: .interp and the notes below share kRodata and differ in type. `align` is an exponent
  // as in section(), so 3 means 8 bytes.
  obk_section* typed(const char* name, uint32_t flags, uint32_t size, unsigned align,
                     uint32_t vma, uint32_t type) {
    obk_section* s = section(name, flags, size, align, vma);
    elf_section_data(s)->this_hdr.sh_type = type;
    return s;
  }
};

// Reads the program headers back from a finished file, so the writer must have closed the path
// first. operator[] does no bounds check, so compare types() or count() with the expected plan
// before indexing.
struct Phdrs {
  explicit Phdrs(const std::string& path) : r(path) {}
  Readback r;
  unsigned count() const { return r.elf()->elf_header.e_phnum; }
  const elf_program_header& operator[](unsigned i) const { return r.elf()->phdr[i]; }
  // The types come in table order, so one comparison with a vector checks the number of segments,
  // their kinds and their order together.
  std::vector<uint32_t> types() const {
    std::vector<uint32_t> t;
    for (unsigned i = 0; i < count(); ++i) t.push_back((*this)[i].p_type);
    return t;
  }
};

TEST(SegmentPlan, TextAndDataOnTheirOwnPages) {
  ScratchFile path;
  const uint8_t code[4] = {0x90, 0x90, 0x90, 0xc3};
  {
    // The writer lives in a block of its own: it is closed and destroyed before Phdrs opens the
    // same path.
    Exec out(path.path());
    out.h->start_address = kBase + 0x74;
    obk_section* text = out.section(".text", kCode, 4, 2, kBase + 0x74);
    out.section(".data", kData, 8, 2, kBase + kPage + 0x80);
    out.section(".bss", kBss, 0x20, 2, kBase + kPage + 0x88);
    ASSERT_TRUE(obk_section_set_contents(out.h, text, code, 0, 4));
    ASSERT_TRUE(out.close());
  }
  Phdrs p(path.path());
  ASSERT_NE(p.r.h, nullptr);
  ASSERT_EQ(p.types(), (std::vector<uint32_t>{PT_LOAD, PT_LOAD}));
  // The first segment holds the headers in front of the text.
  EXPECT_EQ(p[0].p_offset, 0u);
  EXPECT_EQ(p[0].p_vaddr, kBase);
  // The segment starts at file offset 0, so its size counts the headers too: 0x74 bytes of them
  // plus 4 bytes of code.
  EXPECT_EQ(p[0].p_filesz, 0x78u);
  EXPECT_EQ(p[0].p_flags, PF_R | PF_X);
  EXPECT_EQ(p[0].p_align, kPage);
  // The data segment's offset is congruent to its address; .bss takes
  // memory only.
  EXPECT_EQ(p[1].p_vaddr, kBase + kPage + 0x80);
  EXPECT_EQ(p[1].p_offset % kPage, 0x80u);
  EXPECT_EQ(p[1].p_filesz, 8u);
  // Memory runs from .data at 0x80 to the end of .bss at 0x88 + 0x20 = 0xa8, which is 0x28 bytes,
  // of which the file supplies the first 8.
  EXPECT_EQ(p[1].p_memsz, 0x28u);
  EXPECT_EQ(p[1].p_flags, PF_R | PF_W);
  EXPECT_EQ(p.r.elf()->elf_header.e_phoff, 52u);
  std::vector<uint8_t> bytes = file_bytes(path.path());
  EXPECT_EQ(0, std::memcmp(bytes.data() + 0x74, code, 4));
}

// .data begins where .rodata ends, 0x74 + 8 = 0x7c, on the same page. A second segment could not
// give that page other permissions, so the single segment becomes writable as a whole. Its size
// runs from the headers at offset 0 to 0x7c + 8 = 0x84.
TEST(SegmentPlan, AWritableSectionOnTheSamePageStaysInTheSegment) {
  ScratchFile path;
  {
    Exec out(path.path());
    out.section(".rodata", kRodata, 8, 2, kBase + 0x74);
    out.section(".data", kData, 8, 2, kBase + 0x7c);
    ASSERT_TRUE(out.close());
  }
  Phdrs p(path.path());
  ASSERT_EQ(p.types(), (std::vector<uint32_t>{PT_LOAD}));
  EXPECT_EQ(p[0].p_flags, PF_R | PF_W);
  EXPECT_EQ(p[0].p_filesz, 0x84u);
}

// The three notes lie back to back at offsets 0, 8 and 16, so a gap cannot be what splits them.
// The first two are aligned to 4 bytes and the third to 8, and that difference starts a new
// PT_NOTE.
TEST(SegmentPlan, NotesRunsTlsAndTheInterpreter) {
  ScratchFile path;
  {
    Exec out(path.path());
    const uint32_t at = kBase + 0x200;
    out.typed(".interp", kRodata, 12, 0, at - 0x100, SHT_PROGBITS);
    out.typed(".note.a", kRodata, 8, 2, at, SHT_NOTE);
    out.typed(".note.b", kRodata, 8, 2, at + 8, SHT_NOTE);
    out.typed(".note.c", kRodata, 8, 3, at + 16, SHT_NOTE);
    out.section(".text", kCode, 4, 2, at + 0x100);
    out.section(".tdata", kData | OBK_SEC_THREAD_LOCAL, 4, 2, kBase + kPage + 0x100);
    out.section(".tbss", kBss | OBK_SEC_THREAD_LOCAL, 8, 2, kBase + kPage + 0x104);
    ASSERT_TRUE(out.close());
  }
  Phdrs p(path.path());
  ASSERT_EQ(p.types(), (std::vector<uint32_t>{PT_PHDR, PT_INTERP, PT_LOAD, PT_LOAD, PT_NOTE,
                                               PT_NOTE, PT_TLS}));
  EXPECT_EQ(p[0].p_offset, 52u);
  // The table describes itself: seven entries of 32 bytes, placed right behind the 52-byte ELF
  // header.
  EXPECT_EQ(p[0].p_filesz, 7 * 32u);
  EXPECT_EQ(p[1].p_filesz, 12u);
  EXPECT_EQ(p[4].p_filesz, 16u);  // .note.a and .note.b
  EXPECT_EQ(p[5].p_filesz, 8u);   // .note.c, aligned differently
  EXPECT_EQ(p[5].p_align, 8u);
  // The thread-local template covers both; the load segment only .tdata.
  EXPECT_EQ(p[6].p_vaddr, kBase + kPage + 0x100);
  EXPECT_EQ(p[6].p_filesz, 4u);
  // 4 bytes of .tdata plus 8 of .tbss. The zeroed part is set up per thread from this template, so
  // it takes no room in the load segment checked next.
  EXPECT_EQ(p[6].p_memsz, 12u);
  EXPECT_EQ(p[3].p_memsz, 4u);
}

// With no .tdata beside it, .tbss has neither file bytes nor an address range to map, even though
// it sits on a page of its own. The PT_TLS entry alone records its 8 bytes.
TEST(SegmentPlan, AThreadLocalBssAloneGetsNoLoadSegment) {
  ScratchFile path;
  {
    Exec out(path.path());
    out.section(".text", kCode, 4, 2, kBase + 0x74);
    out.section(".tbss", kBss | OBK_SEC_THREAD_LOCAL, 8, 2, kBase + kPage);
    ASSERT_TRUE(out.close());
  }
  Phdrs p(path.path());
  EXPECT_EQ(p.types(), (std::vector<uint32_t>{PT_LOAD, PT_TLS}));
  EXPECT_EQ(p[1].p_memsz, 8u);
}

// The segment type is PT_VESK_MBIN plus the section's sh_info, so 3 yields PT_VESK_MBIN + 3. An
// sh_info that is out of range costs the section its segment and prints a message, but the layout
// still succeeds. An unpaged file gets no such segment and no message.
TEST(SegmentPlan, VeskMbinSectionsGetSegmentsOfTheirOwn) {
  struct Case {
    uint32_t info;
    bool paged;
    bool segment;
    const char* message;
  };
  const Case cases[] = {
      {3, true, true, ""},
      {5000, true, false,
       "out: VESK_MBIN section `.mbin' has invalid sh_info field: 5000\n"},
      {3, false, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.info);
    ScratchFile path;
    LibraryMessages messages;
    {
      Exec out(path.path(), c.paged);
      // Messages begin with the handle's filename, so the scratch path gives way to a fixed one
      // that the expected text can spell out. The old name is released with free, and strdup puts
      // the new one on the same heap.
      std::free(const_cast<char*>(out.h->filename));
      out.h->filename = strdup("out");
      out.section(".text", kCode, 4, 2, kBase + 0x74);
      obk_section* m = out.section(".mbin", kRodata, 4, 2, kBase + 2 * kPage);
      elf_section_data(m)->this_hdr.sh_flags = SHF_VESK_MBIN;
      elf_section_data(m)->this_hdr.sh_info = c.info;
      ASSERT_TRUE(_obk_elf_compute_file_layout(out.h, nullptr));
      EXPECT_EQ(messages.all(), c.message);
      bool found = false;
      for (unsigned i = 0; i < out.elf()->elf_header.e_phnum; ++i)
        if (out.elf()->phdr[i].p_type == PT_VESK_MBIN + 3) found = true;
      EXPECT_EQ(found, c.segment);
      // Its alignment is raised to the page.
      if (c.segment) EXPECT_EQ(m->alignment_power, 12u);
    }
  }
}

TEST(SegmentPlan, ProgramHeaderQueries) {
  ScratchFile path;
  Exec out(path.path());
  obk_section* text = out.section(".text", kCode, 4, 2, kBase + 0x74);
  obk_section* data = out.section(".data", kData, 4, 2, kBase + kPage + 0x80);
  obk_section* comment = out.section(".comment", kPlain, 4);
  ASSERT_TRUE(_obk_elf_compute_file_layout(out.h, nullptr));
  // The bound is a size in bytes for the caller's array of in-memory structs, whereas the fetch
  // below returns the number of headers copied.
  EXPECT_EQ(obk_elf_program_header_bound(out.h), 2 * int64_t{sizeof(elf_program_header)});
  elf_program_header got[2];
  ASSERT_EQ(obk_elf_fetch_program_headers(out.h, got), 2);
  EXPECT_EQ(got[1].p_vaddr, kBase + kPage + 0x80);
  EXPECT_EQ(_obk_elf_segment_of_section(out.h, text), &out.elf()->phdr[0]);
  EXPECT_EQ(_obk_elf_segment_of_section(out.h, data), &out.elf()->phdr[1]);
  EXPECT_EQ(_obk_elf_segment_of_section(out.h, comment), nullptr);
}

// With no segments the ELF header must not point at a table either, so both the count and the
// offset are zero.
TEST(SegmentPlan, NoSectionsNoProgramHeaders) {
  ScratchFile path;
  {
    Exec out(path.path());
    ASSERT_TRUE(out.close());
  }
  Phdrs p(path.path());
  EXPECT_EQ(p.count(), 0u);
  EXPECT_EQ(p.r.elf()->elf_header.e_phoff, 0u);
}

// A PT_TLS entry describes one contiguous template, so .data between .tdata and .tbss leaves no
// valid plan. The layout fails, and the message lists the run of sections with the intruder
// marked.
TEST(SegmentPlan, ThreadLocalSectionsMustBeAdjacent) {
  ScratchFile path;
  LibraryMessages messages;
  Exec out(path.path());
  std::free(const_cast<char*>(out.h->filename));
  out.h->filename = strdup("out");
  out.section(".tdata", kData | OBK_SEC_THREAD_LOCAL, 4, 2, kBase + 0x100);
  out.section(".data", kData, 4, 2, kBase + 0x104);
  out.section(".tbss", kBss | OBK_SEC_THREAD_LOCAL, 4, 2, kBase + 0x108);
  EXPECT_FALSE(_obk_elf_compute_file_layout(out.h, nullptr));
  EXPECT_EQ(obk_current_error(), OBK_ERR_BAD_VALUE);
  EXPECT_EQ(messages.all(),
            "out: TLS sections are not adjacent:\n"
            "\t    TLS: .tdata\n"
            "\tnon-TLS: .data\n"
            "\t    TLS: .tbss\n");
}

// A plan given by the caller (as a link gives it): contents behind NOBITS
// space in one segment take file room of zeros.
TEST(FilePositions, DataBehindBssIsZeroFilled) {
  ScratchFile path;
  const uint8_t one[4] = {1, 1, 1, 1};
  {
    Exec out(path.path());
    obk_section* secs[3] = {out.section(".data", kData, 4, 2, kBase + 0x100),
                            out.section(".bss", kBss, 8, 2, kBase + 0x104),
                            out.section(".data2", kData, 4, 2, kBase + 0x10c)};
    // The arguments after the type come in pairs: whether flags are given and their value, then
    // whether a load address is given and its value. Next come whether the segment holds the file
    // header and the program headers, and last the section count and array.
    ASSERT_TRUE(obk_record_segment(out.h, PT_LOAD, false, 0, false, 0, false, false, 3, secs));
    ASSERT_TRUE(obk_section_set_contents(out.h, secs[0], one, 0, 4));
    ASSERT_TRUE(obk_section_set_contents(out.h, secs[2], one, 0, 4));
    ASSERT_TRUE(out.close());
  }
  Phdrs p(path.path());
  ASSERT_EQ(p.count(), 1u);
  // 4 bytes of .data, 8 of .bss and 4 of .data2. Since .data2 has file contents 12 bytes into the
  // segment, the .bss range in front of it must exist in the file as well, and file and memory
  // sizes become equal.
  EXPECT_EQ(p[0].p_filesz, 16u);
  EXPECT_EQ(p[0].p_memsz, 16u);
  std::vector<uint8_t> bytes = file_bytes(path.path());
  const uint8_t* seg = bytes.data() + p[0].p_offset;
  EXPECT_EQ(seg[0], 1);
  EXPECT_EQ(seg[4], 0);
  EXPECT_EQ(seg[11], 0);
  EXPECT_EQ(seg[12], 1);
  unsigned data2 = p.r.index(".data2");
  EXPECT_EQ(p.r.header(data2)->sh_offset, int64_t{p[0].p_offset} + 12);
}

// The order of the messages shows how far each layout gets. The first two plans fail before the
// check for sections outside segments, so they give no warning. In "nonload" .text is warned about
// although the PT_NOTE lists it: being in a note segment does not count as being loaded.
TEST(FilePositions, GivenPlansThatCannotBeLaidOut) {
  struct Case {
    const char* what;
    const char* message;
  };
  const Case cases[] = {
      {"room", "out: not enough room for program headers, try linking with -N\n"},
      {"dynamic", "out: The first section in the PT_DYNAMIC segment is not the .dynamic section\n"},
      {"nonload",
       "out: warning: allocated section `.text' not in segment\n"
       "out: warning: allocated section `.dynamic' not in segment\n"
       "out: error: non-load segment 0 includes file header and/or program header\n"},
      {"phdr",
       "out: warning: allocated section `.text' not in segment\n"
       "out: error: PHDR segment not covered by LOAD segment\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchFile path;
    LibraryMessages messages;
    Exec out(path.path());
    std::free(const_cast<char*>(out.h->filename));
    out.h->filename = strdup("out");
    std::string what = c.what;
    // For "room" the headers need 52 + 32 = 0x54 bytes in front of .text, but address 0x10 leaves
    // only 0x10 below it.
    obk_section* text = out.section(".text", kCode, 4, 2, what == "room" ? 0x10 : 0x1010);
    obk_section* dyn = out.section(".dynamic", kData, 8, 2, 0x2000);
    obk_section* two[2] = {text, dyn};
    if (what == "room") {
      obk_record_segment(out.h, PT_LOAD, false, 0, false, 0, true, true, 1, &text);
    } else if (what == "dynamic") {
      obk_record_segment(out.h, PT_DYNAMIC, false, 0, false, 0, false, false, 2, two);
    } else if (what == "nonload") {
      obk_record_segment(out.h, PT_NOTE, false, 0, false, 0, true, false, 1, &text);
    } else {
      // The PT_PHDR claims the program headers while the PT_LOAD below holds just .dynamic, so no
      // loaded segment contains the table.
      obk_record_segment(out.h, PT_PHDR, true, PF_R, false, 0, false, true, 0, nullptr);
      obk_record_segment(out.h, PT_LOAD, false, 0, false, 0, false, false, 1, &dyn);
    }
    EXPECT_FALSE(_obk_elf_compute_file_layout(out.h, nullptr));
    EXPECT_EQ(messages.all(), c.message);
    EXPECT_EQ(obk_current_error(), OBK_ERR_BAD_VALUE);
  }
}

// A plan whose segment holds the headers at a load address of 0 while its
// section is loaded at 0x100: the section lands at file offset 0x100, but
// the segment (not paged, 4-byte alignment) starts 0x54 bytes of headers
// before the section's address, so it maps that offset elsewhere.  A loader
// would find other bytes at the section's address: without a link the
// layout fails rather than write such a file.
TEST(FilePositions, ASectionWhereItsSegmentDoesNotMapItFailsTheLayout) {
  ScratchFile path;
  LibraryMessages messages;
  Exec out(path.path(), false);
  std::free(const_cast<char*>(out.h->filename));
  out.h->filename = strdup("out");
  obk_section* text = out.section(".text", kCode, 4, 2, 0x100);
  // With the headers at file offset 0, the segment's address becomes 0x100 - 0x54 = 0xac. File
  // offset 0x100 is then mapped at 0xac + 0x100 = 0x1ac instead of the section's 0x100.
  ASSERT_TRUE(obk_record_segment(out.h, PT_LOAD, false, 0, true, 0, true, true, 1, &text));
  EXPECT_FALSE(_obk_elf_compute_file_layout(out.h, nullptr));
  EXPECT_EQ(messages.all(),
            "out: section `.text' at file offset 0x100 cannot be at address 0x100 in segment 0\n");
  EXPECT_EQ(obk_current_error(), OBK_ERR_BAD_VALUE);
}

TEST(FilePositions, SectionsOutsideTheirSegments) {
  ScratchFile path;
  LibraryMessages messages;
  Exec out(path.path());
  std::free(const_cast<char*>(out.h->filename));
  out.h->filename = strdup("out");
  obk_section* text = out.section(".text", kCode, 4, 2, kBase + 0x100);
  // This section is left out of the recorded segment to draw the warning. It must stay the second
  // one created, because the last check reaches it as sections->next.
  out.section(".data", kData, 4, 2, kBase + 0x3000);
  // Loaded right behind .text but running far away from it.
  obk_section* late = out.section(".late", kData, 4, 2, kBase + 0x5000);
  late->lma = kBase + 0x104;
  obk_section* both[2] = {text, late};
  ASSERT_TRUE(obk_record_segment(out.h, PT_LOAD, false, 0, false, 0, false, false, 2, both));
  // The segment listing goes to stderr and not through the message handler, so it is captured
  // separately. The layout is checked with EXPECT_TRUE: an ASSERT that failed here would return
  // with stderr still captured.
  testing::internal::CaptureStderr();
  EXPECT_TRUE(_obk_elf_compute_file_layout(out.h, nullptr));
  std::string printed = testing::internal::GetCapturedStderr();
  EXPECT_EQ(messages.all(),
            "out: section `.late' can't be allocated in segment 0\n"
            "out: warning: allocated section `.data' not in segment\n");
  EXPECT_EQ(printed, "LOAD: .text .late\n");
  // The data section still lands at an offset congruent to its address.
  EXPECT_EQ(elf_section_data(out.h->sections->next)->this_hdr.sh_offset % kPage, 0u);
}

// The handle is marked dynamic, and the link info says PIE. The segment holds no headers that
// could move its start below .text, so `base` decides the type: 0 gives ET_DYN, 0x10000 gives
// ET_EXEC.
TEST(FilePositions, APositionIndependentExecutableAwayFromZeroIsExecutable) {
  for (uint32_t base : {0u, 0x10000u}) {
    ScratchFile path;
    Output out(path.path());
    out.h->file_flags |= OBK_FILE_DYNAMIC | OBK_FILE_PAGED;
    obk_section* text = out.section(".text", kCode, 4, 2, base);
    ASSERT_TRUE(obk_record_segment(out.h, PT_LOAD, false, 0, false, 0, false, false, 1, &text));
    obk_link_info link{};
    link.output_kind = OBK_LINK_PIE;
    ASSERT_TRUE(_obk_elf_compute_file_layout(out.h, &link));
    EXPECT_EQ(out.elf()->elf_header.e_type, base == 0 ? ET_DYN : ET_EXEC);
  }
}

TEST(SegmentPlan, SectionOrder) {
  // Fields not passed in stay zero, so two sections differ just in the keys a case sets.
  auto make = [](uint32_t lma, uint32_t vma, uint32_t flags, uint32_t size, int target) {
    obk_section s{};
    s.lma = lma;
    s.vma = vma;
    s.flags = flags;
    s.size = size;
    s.target_index = target;
    return s;
  };
  struct Case {
    obk_section a, b;
    int sign;
  };
  // Each case ties on the keys that rank before the one it tests. In the fifth, the empty section
  // goes first although its target index 5 is larger than 1, so size ranks ahead of the index.
  const uint32_t L = OBK_SEC_LOAD;
  const Case cases[] = {
      {make(0x10, 0, L, 4, 0), make(0x20, 0, L, 4, 0), -1},      // load address first
      {make(0x10, 0x30, L, 4, 0), make(0x10, 0x20, L, 4, 0), 1},  // then address
      {make(0, 0, 0, 4, 0), make(0, 0, L, 4, 0), 1},              // unloaded behind loaded
      {make(0, 0, 0, 4, 1), make(0, 0, 0, 4, 3), -1},             // both unloaded: target index
      {make(0, 0, L, 0, 5), make(0, 0, L, 8, 1), -1},             // empty first
      {make(0, 0, 0, 8, 2), make(0, 0, 0, 0, 2), 0},              // unloaded sizes do not count
  };
  for (const Case& c : cases) {
    const obk_section* pa = &c.a;
    const obk_section* pb = &c.b;
    // The function takes pointers to section pointers, as a qsort comparator over an array of them
    // does. Only the sign of its result is compared, not its size.
    int r = _obk_elf_section_order(&pa, &pb);
    EXPECT_EQ((r > 0) - (r < 0), c.sign);
  }
}

TEST(SegmentPlan, NamesBoundsAndHeaderBytes) {
  EXPECT_STREQ(_obk_elf_segment_type_name(PT_GNU_RELRO), "RELRO");
  EXPECT_STREQ(_obk_elf_segment_type_name(PT_SHLIB), "SHLIB");
  EXPECT_EQ(_obk_elf_segment_type_name(PT_GNU_PROPERTY), nullptr);

  ScratchFile path;
  Exec out(path.path());
  obk_section* text = out.section(".text", kCode, 4, 2, kBase + 0x74);
  // No layout has run yet, so this is an estimate: one section, yet room for two program headers.
  // A relocatable link has no segments, and below it counts the 52-byte ELF header alone.
  EXPECT_EQ(out.h->target->sizeof_headers(out.h, nullptr), 52 + 2 * 32);
  obk_link_info link{};
  link.output_kind = OBK_LINK_RELOCATABLE;
  EXPECT_EQ(out.h->target->sizeof_headers(out.h, &link), 52);
  (void)text;

  // A handle of another format has no program headers to count. The query returns -1 and sets the
  // error, which keeps failure apart from a valid bound of 0.
  obk_handle* bin = obk_create("x", nullptr);
  bin->target = &binary_vec;
  EXPECT_EQ(obk_elf_program_header_bound(bin), -1);
  EXPECT_EQ(obk_current_error(), OBK_ERR_WRONG_FORMAT);
  obk_close_no_write(bin);
}

}  // namespace
