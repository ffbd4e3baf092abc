// ELF files copied by obk-convert: copies read back through the library
// with the same sections, contents, symbols, relocations and program
// headers as their originals, read by llvm-readelf without a warning, and
// copied programs run as the originals do.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "fixture_builder.h"
#include "obk/elf.h"
#include "obk/obk_symbols.h"
#include "tests/common/opened.h"
#include "tests/common/shell.h"

namespace {

std::string fixture(const std::string& name) { return std::string(VT_FIXTURES) + "/" + name; }

using fixture::byte_vector;
using Result = test_common::ShellResult;
using test_common::Scratch;

Result run(const std::string& command) { return test_common::run_shell(command); }

bool have(const char* tool) { return run(std::string(tool) + " --version").status == 0; }

Result convert(const std::string& args) {
  return run(std::string(OBK_CONVERT) + " " + args);
}

// A file recognised as an object (null when it is not).
struct Opened : test_common::Opened {
  explicit Opened(const std::string& path) : test_common::Opened(path, nullptr, obk_object) {}
  std::vector<obk_symbol*> symbols() const {
    std::vector<obk_symbol*> syms(static_cast<size_t>(obk_symtab_bound(h)) / sizeof(obk_symbol*) + 1);
    int32_t n = obk_read_symbols(h, syms.data());
    syms.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return syms;
  }
};

// A symbol as the copy must keep it.  Symbols of the undefined section are
// global in what the writer makes, whatever binding they had.
std::string describe(obk_symbol* s) {
  char buf[64];
  uint32_t flags = s->flags;
  if (obk_is_und_section(s->section)) flags &= ~OBK_SYM_LOCAL;
  std::snprintf(buf, sizeof buf, " %08x %06x ", s->value, flags);
  return std::string(s->name) + buf + s->section->name;
}

std::vector<std::string> relocations(obk_handle* h, obk_section* s, obk_symbol** syms) {
  std::vector<std::string> out;
  int32_t bound = h->target->reloc_bound(h, s);
  std::vector<obk_reloc_entry*> rel(static_cast<size_t>(bound) / sizeof(obk_reloc_entry*) + 1);
  int32_t n = h->target->read_relocs(h, s, rel.data(), syms);
  for (int32_t i = 0; i < n; ++i) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%08x %u ", rel[i]->address, rel[i]->howto->type);
    out.push_back(buf + std::string((*rel[i]->sym_ptr_ptr)->name));
  }
  return out;
}

// The copy holds what the original holds.
void expect_same_file(const std::string& original, const std::string& copy) {
  Opened a(original), b(copy);
  ASSERT_NE(a.h, nullptr);
  ASSERT_NE(b.h, nullptr);
  EXPECT_EQ(obk_get_file_flags(a.h) & ~OBK_FILE_HAS_SYMS,
            obk_get_file_flags(b.h) & ~OBK_FILE_HAS_SYMS);
  EXPECT_EQ(a.h->start_address, b.h->start_address);
  ASSERT_EQ(obk_count_sections(a.h), obk_count_sections(b.h));
  // Sections pair up by name and order among those of the name (groups
  // move to the front of an object).
  std::map<std::string, std::vector<obk_section*>> by_name;
  for (obk_section* t = b.h->sections; t != nullptr; t = t->next) by_name[t->name].push_back(t);
  std::map<obk_section*, obk_section*> pair;
  for (obk_section* s = a.h->sections; s != nullptr; s = s->next) {
    std::vector<obk_section*>& same = by_name[s->name];
    ASSERT_FALSE(same.empty()) << s->name;
    pair[s] = same.front();
    same.erase(same.begin());
  }
  for (obk_section* s = a.h->sections; s != nullptr; s = s->next) {
    obk_section* t = pair[s];
    SCOPED_TRACE(s->name);
    EXPECT_EQ(s->flags, t->flags);
    EXPECT_EQ(s->vma, t->vma);
    EXPECT_EQ(s->lma, t->lma);
    EXPECT_EQ(s->size, t->size);
    EXPECT_EQ(s->alignment_power, t->alignment_power);
    const elf_section_header* hs = &elf_section_data(s)->this_hdr;
    const elf_section_header* ht = &elf_section_data(t)->this_hdr;
    EXPECT_EQ(hs->sh_type, ht->sh_type);
    // A relocation section kept as an ordinary section (.rel.dyn) names
    // the section it applies to only when its name does.
    uint32_t info_link = hs->sh_type == SHT_REL || hs->sh_type == SHT_RELA ? SHF_INFO_LINK : 0;
    EXPECT_EQ(hs->sh_flags & ~info_link, ht->sh_flags & ~info_link);
    if (s->flags & OBK_SEC_HAS_CONTENTS) {
      uint8_t* cs = nullptr;
      uint8_t* ct = nullptr;
      ASSERT_TRUE(obk_section_read_whole(a.h, s, &cs));
      ASSERT_TRUE(obk_section_read_whole(b.h, t, &ct));
      bool group = hs->sh_type == SHT_GROUP;  // member indices follow the numbering
      if (!group && s->size != 0) EXPECT_EQ(0, std::memcmp(cs, ct, s->size));
      std::free(cs);
      std::free(ct);
    }
  }
  // The copy's symbols: the original's, with a section symbol for every
  // section besides.
  std::vector<obk_symbol*> sa = a.symbols(), sb = b.symbols();
  std::vector<std::string> da, db;
  for (obk_symbol* s : sa)
    if (!(s->flags & OBK_SYM_SECTION_SYM)) da.push_back(describe(s));
  for (obk_symbol* s : sb)
    if (!(s->flags & OBK_SYM_SECTION_SYM)) db.push_back(describe(s));
  // Locals come first in a written table: compare without the order.
  std::sort(da.begin(), da.end());
  std::sort(db.begin(), db.end());
  EXPECT_EQ(da, db);
  sa.push_back(nullptr);
  sb.push_back(nullptr);
  for (obk_section* s = a.h->sections; s != nullptr; s = s->next)
    EXPECT_EQ(relocations(a.h, s, sa.data()), relocations(b.h, pair[s], sb.data())) << s->name;
  const elf_file_data* ea = elf_tdata(a.h);
  const elf_file_data* eb = elf_tdata(b.h);
  ASSERT_EQ(ea->elf_header.e_phnum, eb->elf_header.e_phnum);
  for (unsigned i = 0; i < ea->elf_header.e_phnum; ++i)
    EXPECT_EQ(0, std::memcmp(&ea->phdr[i], &eb->phdr[i], sizeof ea->phdr[i])) << "segment " << i;
}

void expect_readelf_quiet(const std::string& path) {
  ASSERT_TRUE(have("llvm-readelf")) << "llvm-readelf is not installed";
  Result r = run("llvm-readelf -S -l -s -r -g " + path + " > /dev/null");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.output, "") << path;
}

// Copies a file into another of `target` with every section but one.
Result convert_without(const std::string& in, const char* target, const char* left_out,
                       const std::string& out) {
  Opened o(in);
  if (o.h == nullptr) return Result{};
  std::string args = std::string("-O ") + target;
  for (obk_section* s = o.h->sections; s != nullptr; s = s->next)
    if (std::strcmp(s->name, left_out) != 0) args += std::string(" -j ") + s->name;
  return convert(args + " " + in + " " + out);
}

void expect_loads_congruent(const std::string& path) {
  Opened o(path);
  ASSERT_NE(o.h, nullptr);
  const elf_file_data* e = elf_tdata(o.h);
  for (unsigned i = 0; i < e->elf_header.e_phnum; ++i) {
    const elf_program_header& p = e->phdr[i];
    if (p.p_type == PT_LOAD) EXPECT_EQ(p.p_offset % p.p_align, p.p_vaddr % p.p_align);
  }
}

// Copies `in` into `out` of `target`: the copy holds what the original
// holds, and llvm-readelf and a loader find nothing amiss.
void expect_faithful_copy(const std::string& in, const char* target, const std::string& out) {
  Result r = convert(std::string("-O ") + target + " " + in + " " + out);
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(r.output, "");
  expect_same_file(in, out);
  expect_readelf_quiet(out);
  expect_loads_congruent(out);
}

class ElfCopy : public ::testing::TestWithParam<const char*> {};

TEST_P(ElfCopy, CopiesReadBackAsTheOriginal) {
  Scratch dir;
  expect_faithful_copy(fixture(GetParam()), "elf32-i386", dir.path("copy"));
}

INSTANTIATE_TEST_SUITE_P(Fixtures, ElfCopy,
                         ::testing::Values("elf/i386.o", "elf/ia16.o", "elf/i386-pic.o",
                                           "elf/group.o", "elf/i386.exe", "elf/rom.exe",
                                           "elf/i386.so", "elfcopy/hello-static",
                                           "elfcopy/hello-dynamic", "elfcopy/debug-gabi.o",
                                           "elfcopy/debug-zdebug.o"));

// Programs that run here: the copy prints what the original prints and
// ends with its status.
TEST(ElfCopyRuns, CopiedProgramsRunAsTheOriginals) {
  for (const char* name : {"elfcopy/hello-static", "elfcopy/hello-dynamic"}) {
    SCOPED_TRACE(name);
    std::string in = fixture(name);
    Result original = run(in + " argument");
    if (original.status != 7) GTEST_SKIP() << "32-bit programs do not run here";
    Scratch dir;
    std::string out = dir.path("copy");
    ASSERT_EQ(convert("-O elf32-i386 " + in + " " + out).status, 0);
    Result copy = run(out + " argument");
    EXPECT_EQ(copy.status, original.status);
    EXPECT_EQ(copy.output, original.output);
  }
}

// Dropping a section that a segment covers rewrites the program headers;
// the copy still runs.
TEST(ElfCopyRuns, DroppingACoveredSectionRewritesTheProgramHeaders) {
  std::string in = fixture("elfcopy/hello-static");
  Opened o(in);
  ASSERT_NE(o.h, nullptr);
  Scratch dir;
  std::string out = dir.path("copy");
  Result r = convert_without(in, "elf32-i386", ".note.gnu.build-id", out);
  ASSERT_EQ(r.status, 0) << r.output;
  Opened c(out);
  ASSERT_NE(c.h, nullptr);
  EXPECT_EQ(obk_section_by_name(c.h, ".note.gnu.build-id"), nullptr);
  const elf_file_data* e = elf_tdata(c.h);
  const elf_file_data* ei = elf_tdata(o.h);
  // The note segment keeps only the other note; the RELRO segment, whose
  // sections stayed where they were, stays as it was.
  ASSERT_EQ(e->elf_header.e_phnum, ei->elf_header.e_phnum);
  bool relro = false;
  for (unsigned i = 0; i < e->elf_header.e_phnum; ++i) {
    if (e->phdr[i].p_type == PT_GNU_RELRO) {
      relro = true;
      EXPECT_EQ(0, std::memcmp(&e->phdr[i], &ei->phdr[i], sizeof e->phdr[i]));
    }
    if (e->phdr[i].p_type == PT_NOTE) EXPECT_EQ(e->phdr[i].p_filesz, 0x20u);
  }
  EXPECT_TRUE(relro);
  expect_readelf_quiet(out);
  expect_loads_congruent(out);
  Result original = run(in + " x");
  if (original.status == 7) {
    Result copy = run(out + " x");
    EXPECT_EQ(copy.output, original.output);
    EXPECT_EQ(copy.status, 7);
  }
}

// The loader program run with the original library and with `copy`:
// both print the same and end with status 7.
void expect_loads_as_the_original(const std::string& copy) {
  const std::string loader = fixture("elfcopy/dlcount");
  Result original = run(loader + " " + fixture("elfcopy/libcounter.so"));
  if (original.status != 7) GTEST_SKIP() << "32-bit programs do not run here";
  Result r = run(loader + " " + copy);
  EXPECT_EQ(r.status, 7);
  EXPECT_EQ(r.output, original.output);
}

// A shared library of ld.lld copied into the generic vector: another
// target vector, so the program headers are rewritten, and come out as
// they were, RELRO segment included.  The generic vector writes no machine
// (EM_NONE), which a loader refuses: with the machine put back, the copy
// loads as the original does.
TEST(ElfCopyShared, SharedLibraryIntoTheGenericVector) {
  Scratch dir;
  const std::string out = dir.path("libcounter.so");
  expect_faithful_copy(fixture("elfcopy/libcounter.so"), "elf32-little", out);
  if (HasFatalFailure()) return;
  byte_vector bytes = fixture::read_file(out);
  ASSERT_GT(bytes.size(), 20u);
  EXPECT_EQ(bytes[18] | bytes[19] << 8, 0);
  bytes[18] = 3;  // EM_386
  const std::string loadable = dir.path("libcounter-386.so");
  fixture::write_file(loadable, bytes);
  expect_loads_as_the_original(loadable);
}

// Within the i386 vector, dropping a section that a segment covers
// rewrites the program headers too; the copy loads.
TEST(ElfCopyShared, SharedLibraryWithoutItsBuildId) {
  Scratch dir;
  const std::string out = dir.path("libcounter.so");
  Result r = convert_without(fixture("elfcopy/libcounter.so"), "elf32-i386",
                             ".note.gnu.build-id", out);
  ASSERT_EQ(r.status, 0) << r.output;
  expect_readelf_quiet(out);
  expect_loads_congruent(out);
  expect_loads_as_the_original(out);
}

// Fewer program headers than the input had: without the sections of its
// RELRO segment (.got) the segment goes.  The loadable segments keep their
// file positions and addresses, the room of the input's headers staying
// reserved (with 16-byte pages no alignment would hide a moved header).
TEST(ElfCopyShared, FewerProgramHeadersKeepTheSegmentsInPlace) {
  const std::string in = fixture("elfcopy/libcounter-p16.so");
  Opened o(in);
  ASSERT_NE(o.h, nullptr);
  Scratch dir;
  const std::string out = dir.path("copy.so");
  Result r = convert_without(in, "elf32-little", ".got", out);
  ASSERT_EQ(r.status, 0) << r.output;
  expect_readelf_quiet(out);
  Opened c(out);
  ASSERT_NE(c.h, nullptr);
  const elf_file_data* ei = elf_tdata(o.h);
  const elf_file_data* e = elf_tdata(c.h);
  ASSERT_EQ(e->elf_header.e_phnum, ei->elf_header.e_phnum - 1);
  // What lies before the .got in the file stays where it was; what follows
  // moves up by its size in the file only.
  const int64_t got = obk_section_by_name(o.h, ".got")->filepos;
  unsigned j = 0;
  for (unsigned i = 0; i < ei->elf_header.e_phnum; ++i) {
    const elf_program_header& was = ei->phdr[i];
    if (was.p_type == PT_GNU_RELRO) continue;
    SCOPED_TRACE(i);
    const elf_program_header& now = e->phdr[j++];
    EXPECT_EQ(now.p_type, was.p_type);
    EXPECT_EQ(now.p_vaddr, was.p_vaddr);
    EXPECT_EQ(now.p_paddr, was.p_paddr);
    EXPECT_EQ(now.p_align, was.p_align);
    if (was.p_offset < got) EXPECT_EQ(now.p_offset, was.p_offset);
    if (was.p_type == PT_PHDR) EXPECT_EQ(now.p_filesz, was.p_filesz - 32);
  }
  // Every section kept lies in its segment's file image where the segment
  // maps its address.
  for (obk_section* s = c.h->sections; s != nullptr; s = s->next) {
    if ((s->flags & OBK_SEC_LOAD) == 0) continue;
    SCOPED_TRACE(s->name);
    obk_section* was = obk_section_by_name(o.h, s->name);
    ASSERT_NE(was, nullptr);
    EXPECT_EQ(s->vma, was->vma);
    if (was->filepos < got) EXPECT_EQ(s->filepos, was->filepos);
    bool mapped = false;
    for (unsigned i = 0; i < e->elf_header.e_phnum; ++i) {
      const elf_program_header& p = e->phdr[i];
      if (p.p_type == PT_LOAD && s->vma >= p.p_vaddr && s->vma < p.p_vaddr + p.p_memsz) {
        mapped = true;
        EXPECT_EQ(s->filepos - p.p_offset, s->vma - p.p_vaddr);
      }
    }
    EXPECT_TRUE(mapped);
  }
}

// An archive copied member by member: llvm-ar lists the members and
// llvm-nm the map, as for the original; our reader walks it.
TEST(ElfCopyArchives, ArchivesKeepTheirMembersAndMap) {
  Scratch dir;
  std::string in = fixture("elf/lib.a");
  std::string out = dir.path("lib.a");
  Result r = convert("-D -O elf32-i386 " + in + " " + out);
  ASSERT_EQ(r.status, 0) << r.output;
  if (have("llvm-ar")) {
    EXPECT_EQ(run("llvm-ar t " + out).output, run("llvm-ar t " + in).output);
    Result map = run("llvm-nm --print-armap " + out);
    EXPECT_EQ(map.status, 0);
    std::string head = map.output.substr(0, map.output.find("\n\n"));
    std::string want = run("llvm-nm --print-armap " + in).output;
    EXPECT_EQ(head, want.substr(0, want.find("\n\n")));
  }
  obk_handle* h = obk_open_read(out.c_str(), nullptr);
  ASSERT_TRUE(obk_detect_format(h, obk_archive));
  EXPECT_TRUE(h->has_armap);
  std::vector<std::string> names;
  obk_handle* prev = nullptr;
  for (obk_handle* m; (m = obk_archive_next_member(h, prev)) != nullptr; prev = m) {
    names.push_back(m->filename);
    EXPECT_TRUE(obk_detect_format(m, obk_object));
  }
  EXPECT_EQ(names, (std::vector<std::string>{"i386.o", "group.o"}));
  obk_close(h);
  // Deterministic archives are the same bytes every time.
  std::string again = dir.path("again.a");
  ASSERT_EQ(convert("-D -O elf32-i386 " + in + " " + again).status, 0);
  EXPECT_EQ(run("cmp " + out + " " + again).status, 0);
}

// ---------------------------------------------------------------------------
// The input as its own output.

// The names in a folder.
std::vector<std::string> listing(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir))
    names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

mode_t mode_of(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// Converting a file onto itself, by its own name or through a symbolic
// link on either side, leaves what converting it onto another existing
// file of the same permissions leaves; a link stays a link to it, and
// nothing else is left in the folder.
TEST(ElfCopySameFile, CopyReplacesTheFileWhole) {
  struct Case {
    const char* what;
    const char* fixture;
    const char* options;
    const char* input;   // "file", or "link" (link -> file)
    const char* output;
  };
  const Case cases[] = {
      {"an object", "elf/i386.o", "", "file", "file"},
      {"an object through a link as output", "elf/i386.o", "", "file", "link"},
      {"an object through a link as input", "elf/i386.o", "", "link", "file"},
      {"a program", "elfcopy/hello-static", "", "file", "file"},
      {"an archive", "elf/lib.a", "-D", "file", "link"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Scratch dir;
    const std::string file = dir.path("file"), ref = dir.path("ref");
    ASSERT_EQ(run("cp " + fixture(c.fixture) + " " + file + " && cp " + file + " " + ref +
                  " && chmod 640 " + file + " " + ref)
                  .status,
              0);
    ASSERT_EQ(symlink("file", dir.path("link").c_str()), 0);
    const std::string options = std::string(c.options) + " -O elf32-i386 ";
    ASSERT_EQ(convert(options + fixture(c.fixture) + " " + ref).status, 0);
    Result r = convert(options + dir.path(c.input) + " " + dir.path(c.output));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.output, "");
    EXPECT_EQ(fixture::read_file(file), fixture::read_file(ref));
    EXPECT_EQ(mode_of(file), mode_of(ref));
    char target[16] = {};
    EXPECT_EQ(readlink(dir.path("link").c_str(), target, sizeof target - 1), 4);
    EXPECT_STREQ(target, "file");
    EXPECT_EQ(listing(dir.path("")), (std::vector<std::string>{"file", "link", "ref"}));
  }
}

// A copy onto itself that fails leaves the file as it was and no
// temporary beside it; its messages name the file as the user named it
// (an archive's member within it), never the temporary file.
TEST(ElfCopySameFile, FailedCopyLeavesTheFile) {
  struct Case {
    const char* fixture;
    const char* output;  // "file", or "link" (link -> file)
    const char* member;  // the member whose copy fails, as messages name it
  };
  const Case cases[] = {
      {"elf/i386.o", "file", ""},
      {"elf/i386.o", "link", ""},
      {"elf/lib.a", "link", "(i386.o)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.fixture) + " onto " + c.output);
    Scratch dir;
    const std::string file = dir.path("file");
    ASSERT_EQ(run("cp " + fixture(c.fixture) + " " + file).status, 0);
    ASSERT_EQ(symlink("file", dir.path("link").c_str()), 0);
    // a.out has no place for .rodata.
    Result r = convert("-O a.out-i386 " + file + " " + dir.path(c.output));
    EXPECT_EQ(r.status, 1);
    const std::string named = dir.path(c.output) + c.member;
    EXPECT_EQ(r.output, std::string(OBK_CONVERT) + ": " + named +
                            ": can not represent section `.rodata' in a.out object file format\n" +
                            OBK_CONVERT + ":" + named +
                            "[.rodata]: nonrepresentable section on output\n");
    EXPECT_EQ(fixture::read_file(file), fixture::read_file(fixture(c.fixture)));
    EXPECT_EQ(listing(dir.path("")), (std::vector<std::string>{"file", "link"}));
  }
}

// A thin archive's members are files of their own, read by the copy, and
// so is every thin archive that a member is named through: one of them as
// the output is refused before anything is written, and every file stays
// as it was.
TEST(ElfCopySameFile, OutputThatIsAThinArchiveMemberIsRefused) {
  Scratch dir;
  const byte_vector object = fixture::read_file(fixture("elf/i386.o"));
  dir.write("i386.o", object);
  // thin.a names i386.o; outer.a names it through the thin archive
  // inner.a, and outer2.a through outer.a.
  ASSERT_EQ(run("cd " + dir.path("") + " && llvm-ar rcT thin.a i386.o").status, 0);
  fixture::ArBuilder inner, outer, outer2;
  inner.thin().add("i386.o", object);
  outer.thin().add_inside("inner.a", inner.member_offset(0), object);
  outer2.thin().add_inside("outer.a", outer.member_offset(0), object);
  dir.write("inner.a", inner.build());
  dir.write("outer.a", outer.build());
  dir.write("outer2.a", outer2.build());
  // via-ordinary.a names the member member.o of the ordinary archive
  // ordinary.a; a file of that name beside them is another file.
  fixture::ArBuilder ordinary, via_ordinary;
  ordinary.add("member.o", object);
  via_ordinary.thin().add_inside("ordinary.a", ordinary.member_offset(0), object);
  dir.write("ordinary.a", ordinary.build());
  dir.write("via-ordinary.a", via_ordinary.build());
  dir.write("member.o", std::string("not the member\n"));
  std::map<std::string, byte_vector> files;
  for (const std::string& name : listing(dir.path("")))
    files[name] = fixture::read_file(dir.path(name));
  struct Case {
    const char* input;
    const char* output;
  };
  const Case cases[] = {
      {"thin.a", "i386.o"},    {"outer.a", "i386.o"},   {"outer.a", "inner.a"},
      {"outer2.a", "inner.a"}, {"outer2.a", "outer.a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.input) + " onto " + c.output);
    // In the archive's folder, where the member's name is a file name.
    Result r =
        run("cd " + dir.path("") + " && " + OBK_CONVERT + " -O srec " + c.input + " " + c.output);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.output, std::string(OBK_CONVERT) + ": " + c.output +
                            ": output would overwrite input " + c.output + "\n");
    for (const auto& [name, bytes] : files)
      EXPECT_EQ(fixture::read_file(dir.path(name)), bytes) << name;
    EXPECT_EQ(listing(dir.path("")).size(), files.size());
  }
  // Through the nested archives the copy reads the member itself, as it
  // does through inner.a alone; through via-ordinary.a it reads the member
  // of ordinary.a, as a copy of that archive does, and the file of the
  // member's name is no input: it may be the output.
  const Case copies[] = {{"inner.a", "copy-inner.a"},
                         {"outer2.a", "copy-outer2.a"},
                         {"ordinary.a", "copy-ordinary.a"},
                         {"via-ordinary.a", "member.o"}};
  for (const Case& c : copies) {
    SCOPED_TRACE(std::string(c.input) + " onto " + c.output);
    Result r = run("cd " + dir.path("") + " && " + OBK_CONVERT + " -D -O elf32-i386 " + c.input +
                   " " + c.output);
    EXPECT_EQ(r.status, 0) << r.output;
  }
  EXPECT_EQ(fixture::read_file(dir.path("copy-outer2.a")),
            fixture::read_file(dir.path("copy-inner.a")));
  EXPECT_EQ(fixture::read_file(dir.path("member.o")),
            fixture::read_file(dir.path("copy-ordinary.a")));
}

// Objects with more sections than 16-bit indices reach, made by the
// library itself.
TEST(ElfCopyLarge, MoreSectionsThanSixteenBitIndices) {
  Scratch dir;
  std::string in = dir.path("many.o");
  {
    obk_handle* h = obk_open_write(in.c_str(), "elf32-i386");
    obk_assign_format(h, obk_object);
    h->target->set_arch_mach(h, obk_arch_i386, 0);
    std::vector<obk_symbol*> syms;
    for (unsigned i = 0; i < 0xff80; ++i) {
      char* name = static_cast<char*>(obk_pool_alloc(h, 16));
      std::snprintf(name, 16, ".s%u", i);
      obk_section* s = obk_section_create_with_flags(
          h, name, OBK_SEC_ALLOC | OBK_SEC_LOAD | OBK_SEC_HAS_CONTENTS | OBK_SEC_READONLY);
      obk_section_set_size(h, s, 1);
      obk_symbol* sym = obk_make_empty_symbol(h);
      char* sname = static_cast<char*>(obk_pool_alloc(h, 16));
      std::snprintf(sname, 16, "sym%u", i);
      sym->name = sname;
      sym->section = s;
      sym->flags = OBK_SYM_GLOBAL;
      syms.push_back(sym);
    }
    syms.push_back(nullptr);
    obk_set_output_symbols(h, syms.data(), static_cast<uint32_t>(syms.size() - 1));
    ASSERT_TRUE(obk_close(h));
  }
  std::string out = dir.path("copy.o");
  Result r = convert("-O elf32-i386 " + in + " " + out);
  ASSERT_EQ(r.status, 0) << r.output;
  expect_same_file(in, out);
  expect_readelf_quiet(out);
}

}  // namespace
