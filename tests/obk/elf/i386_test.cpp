// The i386 vectors and back-end records, and the hooks that belong to the
// records: per-file data, the section-header hook, the core-note readers
// and the variants' recognition hooks.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "core_fixtures.h"
#include "elf_test_util.h"
#include "obk/i386/elf32_i386.h"

using namespace elftest;

namespace {

TEST(ElfI386, VectorsAndRecords) {
  // One row holds what differs between the vectors; what they share is checked with constants in
  // the loop.
  struct Case {
    const obk_target* vec;
    const char* name;
    uint8_t priority;
    int arch;
    uint32_t machine;
    int osabi;
    uint32_t page;
    x86_target_os os;
    uint32_t flags;
    uint32_t tls_align;
    uint32_t strtab_flags;
    bool listed;
  };
  // Rows differ from the first in few places: FreeBSD in priority and OS ABI, Solaris in flags,
  // TLS alignment and string table flags, IAMCU in architecture and machine, NaCl in page size and
  // flags, VxWorks in flags. Solaris and VxWorks share the flag word 0x173e8e84, which is the
  // first row's with 0x800 added.
  const Case cases[] = {
      {&elf32_i386_vec, "elf32-i386", 1, 8, 3, 0, 0x1000, is_normal, 0x173e8684, 1, 0, true},
      {&elf32_i386_freebsd_vec, "elf32-i386-freebsd", 0, 8, 3, 9, 0x1000, is_normal, 0x173e8684,
       1, 0, false},
      {&elf32_i386_sol2_vec, "elf32-i386-sol2", 1, 8, 3, 0, 0x1000, is_solaris, 0x173e8e84, 8,
       SHF_STRINGS, false},
      {&elf32_iamcu_vec, "elf32-iamcu", 1, 11, 6, 0, 0x1000, is_normal, 0x173e8684, 1, 0, false},
      {&elf32_i386_nacl_vec, "elf32-i386-nacl", 1, 8, 3, 0, 0x10000, is_nacl, 0x173ea684, 1, 0,
       false},
      {&elf32_i386_vxworks_vec, "elf32-i386-vxworks", 1, 8, 3, 0, 0x1000, is_vxworks,
       0x173e8e84, 1, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const obk_target* v = c.vec;
    EXPECT_STREQ(v->name, c.name);
    EXPECT_EQ(v->flavour, obk_target_elf_flavour);
    EXPECT_EQ(v->byteorder, OBK_ENDIAN_LITTLE);
    EXPECT_EQ(v->header_byteorder, OBK_ENDIAN_LITTLE);
    EXPECT_EQ(v->object_flags, 0xec1ffu);
    EXPECT_EQ(v->section_flags, 0x3c1a13fu);
    EXPECT_EQ(v->symbol_leading_char, 0);
    EXPECT_EQ(v->ar_pad_char, '/');
    EXPECT_EQ(v->ar_max_namelen, 15);
    EXPECT_EQ(v->match_priority, c.priority);
    // These vectors have no partner of the other byte order, unlike the generic pair checked at
    // the end of the test.
    EXPECT_EQ(v->alternative_target, nullptr);
    // Comparing function addresses shows that the variants share the same hooks, so replacing one
    // for a single variant needs a change here.
    EXPECT_EQ(v->set_format[obk_object], elf_i386_make_object);
    EXPECT_EQ(v->check_format[obk_object], obk_elf32_recognise_object);
    EXPECT_EQ(v->check_format[obk_core], obk_elf32_recognise_core);
    // The target keeps its back-end record as an untyped pointer, and the cast is right because
    // these vectors are ELF ones.
    auto bed = static_cast<const obk_elf_backend_data*>(v->backend_data);
    EXPECT_EQ(bed->arch, c.arch);
    EXPECT_EQ(bed->elf_object_id, X86_64_ELF_DATA);
    EXPECT_EQ(bed->elf_machine_code, c.machine);
    EXPECT_EQ(bed->elf_osabi, c.osabi);
    // All four page sizes follow the one column, so NaCl has 0x10000 in each of them.
    EXPECT_EQ(bed->maxpagesize, c.page);
    EXPECT_EQ(bed->minpagesize, c.page);
    EXPECT_EQ(bed->commonpagesize, c.page);
    EXPECT_EQ(bed->relropagesize, c.page);
    EXPECT_EQ(elf_x86_target_os(bed), c.os);
    EXPECT_EQ(bed->flags, c.flags);
    EXPECT_EQ(bed->static_tls_alignment, c.tls_align);
    EXPECT_EQ(bed->elf_strtab_flags, c.strtab_flags);
    EXPECT_EQ(bed->got_header_size, 12u);
    EXPECT_EQ(bed->stack_align, 16u);
    EXPECT_EQ(bed->dynamic_sec_flags, 0x104103u);
    EXPECT_EQ(bed->obj_attrs_section_type, SHT_GNU_ATTRIBUTES);
    // Compared by address: the records point to one shared table of 32-bit ELF sizes.
    EXPECT_EQ(bed->s, &obk_elf32_size_info);
    EXPECT_EQ(bed->elf_backend_grok_prstatus, elf_i386_read_process_status_note);
    EXPECT_EQ(bed->elf_backend_grok_psinfo, elf_i386_read_process_info_note);
    EXPECT_EQ(bed->elf_backend_fake_sections, elf_i386_section_header_hook);
    // The list ends with a null pointer. Of these six, just the plain i386 vector is found in it;
    // the others have to be asked for directly, as later tests do with use_target.
    bool listed = false;
    for (const obk_target* const* t = obk_target_list; *t != nullptr; ++t)
      if (*t == v) listed = true;
    EXPECT_EQ(listed, c.listed);
  }
  // The flag word's named properties.
  const uint32_t f = elf32_i386_backend_data.flags;
  // i386 relocations are of the REL kind, which keeps the addend in the section contents, so the
  // RELA properties must be off.
  EXPECT_TRUE(f & ELF_BED_MAY_USE_REL);
  EXPECT_FALSE(f & ELF_BED_MAY_USE_RELA);
  EXPECT_FALSE(f & ELF_BED_DEFAULT_USE_RELA);
  EXPECT_FALSE(f & ELF_BED_RELA_PLTS);
  EXPECT_FALSE(f & ELF_BED_SIGN_EXTEND_VMA);
  EXPECT_TRUE(f & ELF_BED_PLT_TO_GOTPLT);
  EXPECT_EQ(elf_bed_plt_alignment(&elf32_i386_backend_data), 4u);
  // One higher than the plain record's answer of 4.
  EXPECT_EQ(elf_bed_plt_alignment(&elf32_i386_nacl_backend_data), 5u);
  EXPECT_TRUE(elf32_i386_sol2_backend_data.flags & ELF_BED_WANT_PLT_SYM);
  EXPECT_EQ(elf32_i386_freebsd_backend_data.elf_backend_post_process_headers,
            elf_i386_freebsd_post_process_headers);
  EXPECT_EQ(elf32_i386_sol2_backend_data.elf_backend_copy_special_section_fields,
            elf_i386_solaris_copy_section_fields);
  EXPECT_EQ(elf32_generic_backend_data.flags, 0x01184038u);
  EXPECT_EQ(elf32_generic_backend_data.elf_object_id, GENERIC_ELF_DATA);
  // The two generic vectors name each other, so a change to one needs the same in the other.
  EXPECT_EQ(elf32_le_vec.alternative_target, &elf32_be_vec);
  EXPECT_EQ(elf32_be_vec.alternative_target, &elf32_le_vec);
  EXPECT_EQ(elf32_le_vec.match_priority, 2);
}

TEST(ElfI386, PerFileDataCarriesTheX86Extension) {
  Opened h(fixture_path("i386.o"));
  ASSERT_TRUE(obk_detect_format(h, obk_object));
  // The cast is right because the vector's set_format slot is elf_i386_make_object, which
  // allocates this type; object_id in the common ELF part is the mark to check.
  auto* t = static_cast<elf_i386_file_data*>(h->format_data);
  EXPECT_EQ(t->elf.object_id, unsigned(X86_64_ELF_DATA));
  EXPECT_EQ(t->local_got_tls_type, nullptr);
  EXPECT_EQ(t->local_tlsdesc_gotent, nullptr);
}

TEST(ElfI386, SectionHeaderHookMakesRelocProgbits) {
  // The match is on the whole name: ".relocs" begins with ".reloc" and still keeps its type.
  // Starting from SHT_NOTE makes any change visible.
  for (const char* name : {".reloc", ".relocs", ".text"}) {
    obk_section s{};
    s.name = name;
    elf_section_header hdr{};
    hdr.sh_type = SHT_NOTE;
    EXPECT_TRUE(elf_i386_section_header_hook(nullptr, &hdr, &s));
    EXPECT_EQ(hdr.sh_type, std::strcmp(name, ".reloc") == 0 ? SHT_PROGBITS : SHT_NOTE) << name;
  }
}

TEST(ElfI386, LinuxProcessStatusNote) {
  CoreHandle c;
  ASSERT_NE(c.h, nullptr);
  // The signal is 16 bits wide at offset 12, the thread id 32 bits at 24, and the registers take
  // 68 bytes from offset 72.
  std::string desc(144, '\0');
  obk_put_le16(11, desc.data() + 12);  // SIGSEGV
  obk_put_le32(7, desc.data() + 24);   // LWP 7
  // The name size 5 counts the NUL. 0x400 stands for the descriptor's place in the file, so the
  // registers are expected at 0x400 + 72 = 0x448.
  elf_internal_note n = make_note("CORE", 5, desc, 0x400);
  ASSERT_TRUE(elf_i386_read_process_status_note(c.h, &n));
  elf_core_data* core = elf_tdata(c.h)->core;
  EXPECT_EQ(core->signal, 11);
  EXPECT_EQ(core->lwpid, 7);
  obk_section* reg7 = obk_section_by_name(c.h, ".reg/7");
  ASSERT_NE(reg7, nullptr);
  EXPECT_EQ(reg7->size, 68u);
  EXPECT_EQ(reg7->filepos, 0x400 + 72);
  EXPECT_EQ(reg7->alignment_power, 2u);
  EXPECT_EQ(reg7->flags, OBK_SEC_HAS_CONTENTS);
  // The plain name is a second section over the same bytes, for readers that don't ask for a
  // thread.
  obk_section* reg = obk_section_by_name(c.h, ".reg");
  ASSERT_NE(reg, nullptr);
  EXPECT_EQ(reg->filepos, reg7->filepos);

  // A second thread gets its numbered section; the plain one stays.
  obk_put_le32(8, desc.data() + 24);
  // The note points into desc, so overwriting the thread id in place is enough to present a second
  // thread.
  ASSERT_TRUE(elf_i386_read_process_status_note(c.h, &n));
  EXPECT_NE(obk_section_by_name(c.h, ".reg/8"), nullptr);
  // The same pointer as before shows that ".reg" was neither replaced nor moved to thread 8.
  EXPECT_EQ(obk_section_by_name(c.h, ".reg"), reg);

  // One byte less and one byte more than 144 are both refused: the layout is chosen by exact size.
  for (size_t bad : {143u, 145u}) {
    std::string d(bad, '\0');
    elf_internal_note b = make_note("CORE", 5, d, 0);
    EXPECT_FALSE(elf_i386_read_process_status_note(c.h, &b)) << bad;
  }
}

TEST(ElfI386, FreeBsdProcessStatusNote) {
  CoreHandle c;
  ASSERT_NE(c.h, nullptr);
  // A 28-byte head followed by the 76-byte register block, whose size the note itself states at
  // offset 8.
  std::string desc(28 + 76, '\0');
  obk_put_le32(1, desc.data());        // version
  obk_put_le32(76, desc.data() + 8);   // register block size
  obk_put_le32(6, desc.data() + 20);   // signal
  obk_put_le32(100, desc.data() + 24); // LWP id
  // The owner name "FreeBSD" selects this layout, where the Linux one goes by size.
  elf_internal_note n = make_note("FreeBSD", 8, desc, 0x200);
  ASSERT_TRUE(elf_i386_read_process_status_note(c.h, &n));
  EXPECT_EQ(elf_tdata(c.h)->core->signal, 6);
  obk_section* reg = obk_section_by_name(c.h, ".reg/100");
  ASSERT_NE(reg, nullptr);
  EXPECT_EQ(reg->size, 76u);
  // The registers start right behind the head, at 0x200 + 28 = 0x21c.
  EXPECT_EQ(reg->filepos, 0x200 + 28);

  obk_put_le32(2, desc.data());  // a version this reader does not know
  EXPECT_FALSE(elf_i386_read_process_status_note(c.h, &n));
  // The version is put back so that the next refusal can come from the block size alone.
  obk_put_le32(1, desc.data());
  obk_put_le32(1000, desc.data() + 8);  // a block larger than the note
  EXPECT_FALSE(elf_i386_read_process_status_note(c.h, &n));
  // Long enough for a valid version but ending before the signal and thread id, so the reader must
  // check the length before it reads them.
  std::string shortdesc(12, '\0');
  obk_put_le32(1, shortdesc.data());
  elf_internal_note s = make_note("FreeBSD", 8, shortdesc, 0);
  EXPECT_FALSE(elf_i386_read_process_status_note(c.h, &s));
}

TEST(ElfI386, ProcessInfoNotes) {
  struct Case {
    const char* cmd;
    const char* stored;
  };
  const Case cases[] = {
      {"prog -x ", "prog -x"},    // one trailing blank goes
      {"prog -x  ", "prog -x "},  // only one
      {"prog", "prog"},
      {"", ""},  // an empty command line has no last character to look at
      {" ", ""},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.cmd);
    // A new handle for each case keeps the program and command of one from showing up in the next.
    CoreHandle c;
    ASSERT_NE(c.h, nullptr);
    // The pid is at offset 12, the program name fills 16 bytes from 28, and the command line
    // follows directly at 44 and runs to the end of the 124 bytes.
    std::string desc(124, '\0');
    obk_put_le32(4321, desc.data() + 12);
    // With no NUL between the fields, a reader that treated the name as a C string would run on
    // into the command line. The expected "a-very-long-prog" is exactly 16 characters.
    std::memcpy(desc.data() + 28, "a-very-long-program-name", 16);  // exactly 16, no NUL
    std::memcpy(desc.data() + 44, k.cmd, std::strlen(k.cmd));
    elf_internal_note n = make_note("CORE", 5, desc, 0);
    ASSERT_TRUE(elf_i386_read_process_info_note(c.h, &n));
    elf_core_data* core = elf_tdata(c.h)->core;
    EXPECT_EQ(core->pid, 4321);
    EXPECT_STREQ(core->program, "a-very-long-prog");
    EXPECT_STREQ(core->command, k.stored);
    EXPECT_STREQ(obk_elf_core_failing_command(c.h), k.stored);
    EXPECT_EQ(obk_elf_core_pid(c.h), 4321);
  }
  CoreHandle c;
  // Four bytes short of the Linux layout, so the reader refuses it.
  std::string desc(120, '\0');
  elf_internal_note n = make_note("CORE", 5, desc, 0);
  EXPECT_FALSE(elf_i386_read_process_info_note(c.h, &n));

  // The FreeBSD layout has the program name at 8 and the command line at 25 with 81 bytes for it.
  // The trailing blank is dropped here as well.
  std::string bsd(25 + 81, '\0');
  obk_put_le32(1, bsd.data());
  std::memcpy(bsd.data() + 8, "init", 4);
  std::memcpy(bsd.data() + 25, "/sbin/init ", 11);
  elf_internal_note b = make_note("FreeBSD", 8, bsd, 0);
  ASSERT_TRUE(elf_i386_read_process_info_note(c.h, &b));
  EXPECT_STREQ(elf_tdata(c.h)->core->program, "init");
  EXPECT_STREQ(elf_tdata(c.h)->core->command, "/sbin/init");
}

TEST(ElfI386, CoreMatchesExecutable) {
  CoreHandle c;
  ASSERT_NE(c.h, nullptr);
  Opened exe(fixture_path("i386.exe"));
  ASSERT_TRUE(obk_detect_format(exe, obk_object));
  EXPECT_TRUE(obk_elf_core_matches_executable(c.h, exe));  // the core names no program
  // The literal stands in for a name read from a note; the cast is there because the field isn't
  // const, and the text must not be written to. The executable was opened by a full path, so a
  // match shows that directories are left out of the comparison.
  elf_tdata(c.h)->core->program = const_cast<char*>("i386.exe");
  EXPECT_TRUE(obk_elf_core_matches_executable(c.h, exe));
  elf_tdata(c.h)->core->program = const_cast<char*>("other");
  EXPECT_FALSE(obk_elf_core_matches_executable(c.h, exe));
  // The same file under another vector. The program is still "other" at this point, so the error
  // code checked next is what tells this refusal from the one before.
  Opened generic(fixture_path("i386.exe"), "elf32-little");
  EXPECT_FALSE(obk_elf_core_matches_executable(c.h, generic));
  EXPECT_EQ(obk_current_error(), OBK_ERR_SYSTEM);
}

TEST(ElfI386, VariantRecognitionHooks) {
  Opened h(fixture_path("i386.o"));
  // The vector has to be set before recognition, since its hook runs during that step and sets the
  // architecture. The file itself is the plain i386 object.
  h.use_target(&elf32_i386_nacl_vec);
  ASSERT_TRUE(obk_detect_format(h, obk_object));
  EXPECT_STREQ(h->target->name, "elf32-i386-nacl");
  EXPECT_STREQ(obk_handle_arch_printable_name(h), "i386:nacl");

  // IAMCU has no architecture entry here: the hook leaves "unknown".
  Opened m(fixture_path("i386.o"));
  // Cleared so that the error checked below must come from the hook.
  obk_set_error(OBK_ERR_NONE);
  // The hook accepts the file even though setting the architecture fails, so callers can't take
  // true to mean that the architecture is known.
  EXPECT_TRUE(elf_iamcu_object_recognised(m));
  EXPECT_EQ(obk_handle_arch(m), obk_arch_unknown);
  EXPECT_EQ(obk_current_error(), OBK_ERR_BAD_VALUE);

  // The answer is false even with four null arguments, so here the hook gets by without looking
  // into them.
  EXPECT_FALSE(elf_i386_solaris_copy_section_fields(nullptr, nullptr, nullptr, nullptr));
}

TEST(ElfI386, OsAbiSetter) {
  fixture::Elf32Builder b;
  // Matches the OS ABI 9 in the FreeBSD record, under which the file is opened.
  b.osabi = ELFOSABI_FREEBSD;
  ScratchFile f(b.build());
  Opened g(f.path());
  g.use_target(&elf32_i386_freebsd_vec);
  ASSERT_TRUE(obk_detect_format(g, obk_object));
  elf_file_data* t = elf_tdata(g);
  // Recognition has filled the header from the file, so the byte is cleared first; otherwise the
  // check would pass without the hook doing anything.
  t->elf_header.e_ident[EI_OSABI] = 0;
  elf_i386_freebsd_post_process_headers(g, nullptr);
  EXPECT_EQ(t->elf_header.e_ident[EI_OSABI], ELFOSABI_FREEBSD);

  Opened o(fixture_path("i386.o"));
  ASSERT_TRUE(obk_detect_format(o, obk_object));
  elf_file_data* u = elf_tdata(o);
  // The first call shows that a plain object keeps ELFOSABI_NONE. The second starts from that
  // value and raises it to GNU because of the flag set in between.
  obk_elf_post_process_headers(o, nullptr);
  EXPECT_EQ(u->elf_header.e_ident[EI_OSABI], ELFOSABI_NONE);
  u->has_gnu_osabi = 2;  // IFUNC symbols used
  obk_elf_post_process_headers(o, nullptr);
  EXPECT_EQ(u->elf_header.e_ident[EI_OSABI], ELFOSABI_GNU);
}

}  // namespace

namespace {

// The symbol and relocation slots of the i386 vector reach the ELF readers
// and the i386 relocation kinds.
TEST(ElfI386, SymbolsAndRelocationsThroughTheVector) {
  Opened h(fixture_path("i386.o"));
  ASSERT_TRUE(obk_detect_format(h, obk_object));
  int32_t bound = obk_symtab_bound(h);
  ASSERT_GT(bound, 0);
  // The bound counts bytes of a pointer array, which obk_read_symbols then fills; the returned
  // count can be lower, so the loop goes by count.
  std::vector<obk_symbol*> syms(static_cast<size_t>(bound) / sizeof(obk_symbol*));
  int32_t count = obk_read_symbols(h, syms.data());
  ASSERT_GT(count, 0);
  bool found_compute = false;
  for (int32_t i = 0; i < count; ++i)
    if (std::strcmp(syms[i]->name, "compute") == 0) {
      found_compute = true;
      // Sections are compared by pointer: a symbol refers to the handle's own section, not to a
      // copy.
      EXPECT_EQ(syms[i]->section, section(h, ".text"));
    }
  EXPECT_TRUE(found_compute);

  obk_section* text = section(h, ".text");
  int32_t rbound = h->target->reloc_bound(h, text);
  ASSERT_GT(rbound, 0);
  std::vector<obk_reloc_entry*> relocs(static_cast<size_t>(rbound) / sizeof(obk_reloc_entry*));
  // The symbols are passed in, so they have to be read before the relocations. The fixture's .text
  // has 8 of these.
  int32_t n = h->target->read_relocs(h, text, relocs.data(), syms.data());
  ASSERT_EQ(n, 8);
  for (int32_t i = 0; i < n; ++i) {
    ASSERT_NE(relocs[i]->howto, nullptr);
    // Compares just the first six characters, so any i386 relocation kind passes and one from
    // another table fails.
    EXPECT_EQ(std::strncmp(relocs[i]->howto->name, "R_386_", 6), 0) << relocs[i]->howto->name;
  }
  EXPECT_TRUE(h->target->is_local_label_name(h, ".L1"));
  EXPECT_FALSE(h->target->is_local_label_name(h, "compute"));
}

}  // namespace

namespace {

using corefix::add_note;

// A Linux core file's notes through the generic note reader and the i386
// status readers.
TEST(ElfI386, CoreFileNotes) {
  // The same offsets as in LinuxProcessStatusNote, this time read from a file and not handed to
  // the reader.
  fixture::byte_vector status(144, 0);
  obk_put_le16(11, status.data() + 12);
  obk_put_le32(7, status.data() + 24);
  fixture::byte_vector info(124, 0);
  obk_put_le32(99, info.data() + 12);
  std::memcpy(info.data() + 28, "prog", 4);
  std::memcpy(info.data() + 44, "prog -x ", 8);
  fixture::Bytes notes;
  // The status note goes first because it supplies thread id 7. The notes of types 2 and 0x202
  // hold nothing but zeros, so the 7 in ".reg2/7" and ".reg-xstate/7" can come from nowhere else.
  add_note(notes, "CORE", 1, status);
  add_note(notes, "CORE", 2, fixture::byte_vector(108, 0));
  add_note(notes, "CORE", 3, info);
  add_note(notes, "CORE", 6, fixture::byte_vector(16, 0));
  add_note(notes, "LINUX", 0x202, fixture::byte_vector(32, 0));
  add_note(notes, "FreeBSD", 99, fixture::byte_vector(8, 0));  // another owner's, ignored

  fixture::Elf32Builder b;
  b.type = ET_CORE;
  // 52 bytes of ELF header and two program headers of 32 give 116. Adding a segment below moves
  // the notes, so the factor 2 must follow.
  const uint32_t note_at = 52 + 2 * 32;  // the first section follows the headers
  b.add_segment({PT_NOTE, note_at, 0, 0, static_cast<uint32_t>(notes.size()), 0, 0, 4});
  // Reuses the first 16 bytes of the notes as its contents, since the test looks only at the size
  // of the section made from it.
  b.add_segment({PT_LOAD, note_at, 0x8000, 0, 0x10, 0x10, PF_R, 0x1000});
  b.add_section({.name = ".notes", .data = notes.data(), .align = 4});
  ScratchFile f(b.build());

  Opened h(f.path());
  LibraryMessages messages;
  // The notes are read during recognition, so the core data is filled once this succeeds.
  ASSERT_TRUE(obk_detect_format(h, obk_core)) << obk_current_error();
  elf_core_data* core = elf_tdata(h)->core;
  EXPECT_EQ(core->signal, 11);
  EXPECT_EQ(core->lwpid, 7);
  EXPECT_EQ(core->pid, 99);
  EXPECT_STREQ(core->program, "prog");
  EXPECT_STREQ(obk_elf_core_failing_command(h), "prog -x");
  EXPECT_EQ(obk_elf_core_failing_signal(h), 11);

  // 12 bytes of note head and "CORE" with its NUL padded from 5 to 8 bytes. With the registers at
  // 72, ".reg" is expected at 116 + 20 + 72 = 208.
  const int64_t status_desc = note_at + 12 + 8;
  struct Want {
    const char* name;
    uint32_t size;
  };
  // The segments give "note0" and "load1", numbered by their place in the program header table.
  // Register notes give a section with the thread id and a plain one of the same size.
  const Want want[] = {{"note0", static_cast<uint32_t>(notes.size())},
                       {".reg/7", 68},
                       {".reg", 68},
                       {".reg2/7", 108},
                       {".reg2", 108},
                       {".auxv", 16},
                       {".reg-xstate/7", 32},
                       {".reg-xstate", 32},
                       {"load1", 0x10}};
  for (const Want& w : want) {
    obk_section* s = section(h, w.name);
    ASSERT_NE(s, nullptr) << w.name;
    EXPECT_EQ(s->size, w.size) << w.name;
  }
  EXPECT_EQ(section(h, ".reg")->filepos, status_desc + 72);
  EXPECT_EQ(section(h, ".auxv")->alignment_power, 2u);
  EXPECT_EQ(LibraryMessages::all(), "");

  // A note running past its segment fails the core file.
  fixture::byte_vector bad = b.build();
  // The descriptors add up to 432 bytes, so a claimed size of 0x1000 reaches far past the segment,
  // even with heads and names counted.
  obk_put_le32(0x1000, bad.data() + note_at + 4);  // first note's descsz
  ScratchFile g(bad);
  Opened hb(g.path());
  EXPECT_FALSE(obk_detect_format(hb, obk_core));
}

// An object's build id comes from its note; a broken note section leaves
// the object readable.
TEST(ElfI386, ObjectNotes) {
  fixture::Bytes id;
  // Five bytes are not a multiple of the 4-byte note alignment, so the size checked below shows
  // that padding isn't counted as part of the id.
  add_note(id, "GNU", 3, fixture::byte_vector{0xde, 0xad, 0xbe, 0xef, 0x01});
  fixture::Bytes broken;
  // The section has just these 16 bytes, while the name claims 0x100.
  broken.u32(0x100).u32(0).u32(1).u32(0);  // a name longer than the section
  fixture::Elf32Builder b;
  b.add_section({.name = ".note.gnu.build-id", .type = SHT_NOTE, .flags = SHF_ALLOC,
                 .data = id.data(), .align = 4});
  b.add_section({.name = ".note.bad", .type = SHT_NOTE, .data = broken.data(), .align = 4});
  ScratchFile f(b.build());
  Opened h(f.path());
  // Recognition succeeds although .note.bad can't be parsed, unlike the core file above, where a
  // bad note makes it fail.
  ASSERT_TRUE(obk_detect_format(h, obk_object));
  auto* bid = static_cast<elf_build_id*>(h->build_id);
  ASSERT_NE(bid, nullptr);
  ASSERT_EQ(bid->size, 5u);
  EXPECT_EQ(std::memcmp(bid->data, "\xde\xad\xbe\xef\x01", 5), 0);
  // The unreadable note section is still listed with the others.
  EXPECT_NE(section(h, ".note.bad"), nullptr);
}

}  // namespace
