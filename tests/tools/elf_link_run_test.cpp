// obk-link through the ELF final link: programs compiled by clang -m32 from
// tests/fixtures/elfrun are linked statically by obk-link and by
// clang -fuse-ld=lld, run side by side (same output, same status), read
// back by llvm-readelf (no warning), our reader and our size; relocatable
// links relink to the same program; constructors and destructors of
// priorities run in their order (static, dynamic, -pie, and through a
// relocatable link); the output symbol table is checked in
// its order and under the strip and discard modes, and locus names
// functions from it; failing links give their messages, status 1 and no
// output.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "obk/elf.h"
#include "obk/link/elf_link.h"
#include "obk/obk.h"
#include "obk/obk_symbols.h"
#include "tests/tools/link_run.h"

namespace {

using namespace link_run;

// What every linked program must pass: llvm-readelf reads it without a
// warning, our reader takes it for an executable, our size lists it.
void expect_readable(const std::string& path) {
  Result r = run("llvm-readelf -h -S -l -s -r " + path, true);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.output.find("warning"), std::string::npos) << r.output;
  obk_handle* h = obk_open_read(path.c_str(), nullptr);
  ASSERT_NE(h, nullptr);
  EXPECT_TRUE(obk_detect_format(h, obk_object));
  EXPECT_NE(h->file_flags & OBK_FILE_EXECUTABLE, 0u);
  obk_close(h);
  Result size = run(std::string(SIZE_PATH) + " -A " + path, true);
  EXPECT_EQ(size.status, 0) << size.output;
  EXPECT_NE(size.output.find(".text"), std::string::npos) << size.output;
}

// ---------------------------------------------------------------------------
// Programs of their own start (no C library).

TEST(ElfLinkRuns, ProgramOfItsOwnStartRunsAsItsLldTwin) {
  Scratch dir;
  const std::string a = dir.path("a.o"), b = dir.path("b.o");
  ASSERT_TRUE(compile("start_main.c", "-ffreestanding -fno-pic", a));
  ASSERT_TRUE(compile("start_lib.c", "-ffreestanding -fno-pic", b));
  const std::string ours = dir.path("ours"), lld = dir.path("lld");
  ASSERT_TRUE(link_own_start(a + " " + b, ours, lld));
  expect_runs_as_lld(ours, lld);
  EXPECT_EQ(run(ours).output, "relinked\n");
  EXPECT_EQ(run(ours).status, 8);
  expect_readable(ours);
}

// .eh_frame inputs of a large (legal) alignment: each input's part starts
// on that boundary, so the FDE before it is padded out to it, and the
// second input's equal CIE merges into the first's.  The padding outgrew
// the section contents that the relocation scan had kept.
TEST(ElfLinkRuns, EhFrameOfLargeAlignmentLinks) {
  Scratch dir;
  const std::string a = dir.path("a.o"), b = dir.path("b.o");
  const char* flags = "-ffreestanding -fno-pic -fasynchronous-unwind-tables";
  ASSERT_TRUE(compile("start_main.c", flags, a));
  ASSERT_TRUE(compile("start_lib.c", flags, b));
  const std::string lld = dir.path("lld");
  ASSERT_EQ(run("clang -m32 -static -nostdlib -fuse-ld=lld -o " + lld + " " + a + " " + b).status,
            0);
  for (const char* align : {"0x100", "0x10000"}) {
    {
      SCOPED_TRACE(align);
      const std::string a2 = dir.path("a2.o"), b2 = dir.path("b2.o"), ours = dir.path("ours");
      for (const auto& [from, to] : {std::pair{a, a2}, std::pair{b, b2}})
        ASSERT_EQ(run("llvm-objcopy --set-section-alignment .eh_frame=" + std::string(align) +
                      " " + from + " " + to)
                      .status,
                  0);
      Result r = obk_link("-o " + ours + " " + a2 + " " + b2);
      ASSERT_EQ(r.status, 0) << r.output;
      EXPECT_EQ(r.output, "");
      expect_runs_as_lld(ours, lld);
      expect_readable(ours);
      // One CIE at 0; every FDE points at it; b's first FDE starts on the
      // boundary, so a's last one reaches it.
      Result frames = run("llvm-dwarfdump --eh-frame " + ours + " 2>&1");
      std::istringstream lines(frames.output);
      std::vector<std::string> entries;
      for (std::string line; std::getline(lines, line);)
        if (line.find(" CIE") != std::string::npos || line.find(" FDE ") != std::string::npos)
          entries.push_back(line);
      const unsigned long boundary = std::stoul(align, nullptr, 16);
      ASSERT_EQ(entries.size(), 3u) << frames.output;  // _start; add
      EXPECT_EQ(entries[0].substr(0, 8), "00000000");
      EXPECT_NE(entries[0].find(" CIE"), std::string::npos) << entries[0];
      for (size_t i = 1; i < entries.size(); ++i)
        EXPECT_NE(entries[i].find("cie=00000000"), std::string::npos) << entries[i];
      EXPECT_EQ(std::stoul(entries[2].substr(0, 8), nullptr, 16), boundary) << entries[2];
      EXPECT_EQ(std::stoul(entries[1].substr(0, 8), nullptr, 16) +
                    std::stoul(entries[1].substr(9, 8), nullptr, 16) + 4,
                boundary)
          << entries[1];
      EXPECT_EQ(frames.output.find("error"), std::string::npos) << frames.output;
    }
  }
}

// An .eh_frame the link cannot parse is copied as it is; padded to the
// output alignment because another input's follows, it is followed by
// zeros, not by whatever the input file holds behind it.
TEST(ElfLinkRuns, UnparsedEhFrameIsPaddedWithZeros) {
  Scratch dir;
  const std::string odd = dir.path("odd.o"), start = dir.path("start.o");
  ASSERT_TRUE(compile("eh_unparsed.s", "", odd));
  ASSERT_TRUE(compile("eh_unparsed_start.c",
                      "-ffreestanding -fno-pic -fasynchronous-unwind-tables", start));
  const std::string ours = dir.path("ours");
  Result r = obk_link("-static -o " + ours + " " + odd + " " + start);
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(r.output, std::string(OBK_LINK) + ": error in " + odd +
                          "(.eh_frame); no .eh_frame_hdr table will be created\n");
  EXPECT_EQ(run(ours).status, 5);
  const std::string frames = dir.path("frames");
  ASSERT_EQ(run("llvm-objcopy -O binary -j .eh_frame " + ours + " " + frames).status, 0);
  std::ifstream in(frames, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_GT(bytes.size(), 0x104u);
  const std::string copied("\x0c\0\0\0\0\0\0\0\x02\0\x01\x7c\x08\0\0\x5a\x5a\x5a\x5a", 19);
  EXPECT_EQ(bytes.substr(0, copied.size()), copied);
  EXPECT_EQ(bytes.substr(copied.size(), 0x100 - copied.size()),
            std::string(0x100 - copied.size(), '\0'));
  // The start's CIE on the boundary.
  EXPECT_NE(bytes.substr(0x100, 4), std::string(4, '\0'));
}

TEST(ElfLinkRuns, RelocatableLinkRelinksToTheSameProgram) {
  Scratch dir;
  const std::string a = dir.path("a.o"), b = dir.path("b.o"), ab = dir.path("ab.o");
  ASSERT_TRUE(compile("start_main.c", "-ffreestanding -fno-pic", a));
  ASSERT_TRUE(compile("start_lib.c", "-ffreestanding -fno-pic -O0", b));
  Result r = obk_link("-r -o " + ab + " " + a + " " + b);
  ASSERT_EQ(r.status, 0) << r.output;
  Result readelf = run("llvm-readelf -h -S -s -r " + ab, true);
  EXPECT_EQ(readelf.output.find("warning"), std::string::npos) << readelf.output;
  // The relocations against the other object's symbols are kept, named
  // by their symbols.
  EXPECT_NE(readelf.output.find("R_386_PC32"), std::string::npos) << readelf.output;
  EXPECT_NE(readelf.output.find(" add"), std::string::npos);
  const std::string once = dir.path("once"), twice = dir.path("twice");
  ASSERT_EQ(obk_link("-static -o " + once + " " + a + " " + b).status, 0);
  r = obk_link("-static -o " + twice + " " + ab);
  ASSERT_EQ(r.status, 0) << r.output;
  expect_runs_as_lld(twice, once);
  EXPECT_EQ(run(twice).status, 8);
}

// C++ units that share COMDAT groups through a relocatable link: it keeps
// one copy of each group and drops the FDEs of the others, and the FDEs
// behind them must still name their code, and their exception tables,
// where those landed; and it keeps the order in which sections come in the
// input, so that an inline variable (its .init_array in a group) is made
// before the globals that read it.  The output, linked on statically,
// dynamically and -pie (PIC units) by obk-link and by lld, with the units
// left out of it beside, runs as the program linked from the units does.
struct RelinkedProgram {
  const char* name;
  const char* partial;  // the units of the relocatable link, in tests/fixtures/elfrun
  const char* beside;   // units linked beside its output
  const char* flags;
  const char* run;      // what the program prints
};

constexpr const char kEhInlineRun[] =
    "a caught 5 (ticket 1)\nb caught b over 8 (ticket 1)\nc caught 70 (ticket 1)\n"
    "main caught -82\nticket 1, 1 tickets\n";
constexpr const char kInlineTicketRun[] = "a inline_ticket=1\nb inline_ticket=1\n";

const RelinkedProgram kRelinkedPrograms[] = {
    // Inline functions kept out of line, one throwing, caught in main.
    {"inline_functions", "eh_comdat_a.cpp eh_comdat_b.cpp", "", "-fno-pic",
     "caught too big at 60\ntotal 439\n"},
    // An inline variable's throwing initialiser (code, FDE and exception
    // table in a group) in units that each catch: the FDEs behind a
    // dropped copy move, and their pc-relative exception-table addresses
    // keep their addends.  main in the relocatable link, and outside it.
    {"inline_initialiser_pie", "eh_inline_main.cpp eh_inline_a.cpp",
     "eh_inline_b.cpp eh_inline_c.cpp", "-std=c++17 -O2 -fPIE", kEhInlineRun},
    {"inline_initialiser_pic", "eh_inline_main.cpp eh_inline_a.cpp",
     "eh_inline_b.cpp eh_inline_c.cpp", "-std=c++17 -O2 -fPIC", kEhInlineRun},
    {"three_units_pie", "eh_inline_a.cpp eh_inline_b.cpp eh_inline_c.cpp", "eh_inline_main.cpp",
     "-std=c++17 -O2 -fPIE", kEhInlineRun},
    {"three_units_pic", "eh_inline_a.cpp eh_inline_b.cpp eh_inline_c.cpp", "eh_inline_main.cpp",
     "-std=c++17 -O2 -fPIC", kEhInlineRun},
    // The inline variable's constructor in a group's .init_array, before
    // the unit's plain one.
    {"inline_variable_first", "inline_ticket_a.cpp inline_ticket_b.cpp", "",
     "-std=c++17 -O2 -fno-pic", kInlineTicketRun},
    {"inline_variable_first_pie", "inline_ticket_a.cpp inline_ticket_b.cpp", "",
     "-std=c++17 -O2 -fPIE", kInlineTicketRun},
};

void PrintTo(const RelinkedProgram& p, std::ostream* os) { *os << p.name; }

class ElfLinkRelinked : public ::testing::TestWithParam<RelinkedProgram> {};

TEST_P(ElfLinkRelinked, RelocatableLinkOfCxxUnitsRunsAsTheUnits) {
  REQUIRE_DYNAMIC_LIBC();
  const RelinkedProgram& p = GetParam();
  Scratch dir;
  std::string partial, beside;
  ASSERT_TRUE(compile_all(dir, p.partial, p.flags, &partial));
  ASSERT_TRUE(compile_all(dir, p.beside, p.flags, &beside));
  const std::string units = partial + beside, ab = dir.path("ab.o");
  Result r = obk_link("-r -o " + ab + partial);
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(r.output, "");
  const std::string twin = dir.path("twin");
  ASSERT_EQ(run("clang++ -m32 -static -fuse-ld=lld -o " + twin + units).status, 0);
  ASSERT_EQ(run(twin).output, p.run);

  const bool pic = std::string(p.flags).find("-fPI") != std::string::npos;
  for (const std::string& objects : {units, " " + ab + beside}) {
    const bool relinked = objects != units;
    struct Case {
      const char* name;
      std::string ours;  // obk-link's arguments
      const char* lld;   // clang's
    };
    std::vector<Case> cases = {{"static", "-static " + static_link_args(objects), "-static"},
                               {"dynamic", dynamic_args("", objects), "-no-pie"}};
    if (pic) cases.push_back({"pie", dynamic_args("-pie", objects), "-pie"});
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (relinked ? " from the -r output" : " from the units"));
      const std::string ours = dir.path("ours"), lld = dir.path("lld");
      r = obk_link("-o " + ours + " " + c.ours);
      ASSERT_EQ(r.status, 0) << r.output;
      EXPECT_EQ(r.output, "");
      ASSERT_EQ(run("clang++ -m32 -fuse-ld=lld " + std::string(c.lld) + " -o " + lld + objects)
                    .status,
                0);
      expect_runs_as_lld(ours, twin);
      expect_runs_as_lld(lld, twin);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Programs, ElfLinkRelinked, ::testing::ValuesIn(kRelinkedPrograms),
                         [](const ::testing::TestParamInfo<RelinkedProgram>& info) {
                           return std::string(info.param.name);
                         });

// ---------------------------------------------------------------------------
// Programs with the static C library.

struct Program {
  const char* name;
  const char* sources;  // space-separated, in tests/fixtures/elfrun
  const char* flags;
  bool relink;  // also through a relocatable link first
};

const Program kPrograms[] = {
    {"hello", "hello.c", "-fno-pic", true},
    {"hello_pic", "hello.c", "-fPIC", true},
    {"hello_pic_norelax", "hello.c", "-fPIC -Wa,-mrelax-relocations=no", true},
    // C++ through -r keeps the COMDAT groups for the relink to choose from.
    {"cxx", "cxx.cpp", "", true},
    {"tls_gd", "tls.c", "-fPIC -ftls-model=global-dynamic", true},
    {"tls_ld", "tls.c", "-fPIC -ftls-model=local-dynamic", true},
    {"tls_ie", "tls.c", "-fno-pic -ftls-model=initial-exec", true},
    {"tls_le", "tls.c", "-fno-pic -ftls-model=local-exec", true},
    {"ifunc", "ifunc.c", "-fno-pic", true},
    {"ifunc_pic", "ifunc.c", "-fPIC", true},
};

// Test lists show the case's name, not its bytes.
void PrintTo(const Program& p, std::ostream* os) { *os << p.name; }

class ElfLinkLibc : public ::testing::TestWithParam<Program> {};

TEST_P(ElfLinkLibc, StaticProgramRunsAsItsLldTwin) {
  const Program& p = GetParam();
  Scratch dir;
  std::string objects;
  ASSERT_TRUE(compile_all(dir, p.sources, p.flags, &objects));
  const std::string ours = dir.path("ours"), lld = dir.path("lld");
  Result r = obk_link("-static -o " + ours + " " + static_link_args(objects));
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(r.output, "");
  ASSERT_EQ(run("clang++ -m32 -static -fuse-ld=lld -o " + lld + objects).status, 0);
  expect_runs_as_lld(ours, lld);
  expect_readable(ours);

  // The same objects through a relocatable link first.
  if (!p.relink) return;
  const std::string partial = dir.path("partial.o"), relinked = dir.path("relinked");
  ASSERT_EQ(obk_link("-r -o " + partial + objects).status, 0);
  r = obk_link("-static -o " + relinked + " " + static_link_args(partial));
  ASSERT_EQ(r.status, 0) << r.output;
  expect_runs_as_lld(relinked, lld);
}

INSTANTIATE_TEST_SUITE_P(Programs, ElfLinkLibc, ::testing::ValuesIn(kPrograms),
                         [](const ::testing::TestParamInfo<Program>& info) {
                           return std::string(info.param.name);
                         });

// ---------------------------------------------------------------------------
// Constructor and destructor priorities: the arrays of a priority
// (.init_array.NNN) run in priority order before those of none, whatever
// the order of the inputs, arrays of one priority in input order; a
// relocatable link keeps each of them, in the order they come in, so that
// the link that takes it still sees the priorities.  The older .ctors and
// .dtors tables run in the arrays, each turned around, as their own
// runtime ran them (lld's programs leave them out).

constexpr const char kCPriorityRun[] =
    "make 101\nmake 150\nmake 200\nmake 300\nmake plain\nmain\n"
    "drop plain\ndrop 300\ndrop 200\ndrop 150\ndrop 101\n";
constexpr const char kCxxPriorityRun[] =
    "make 1000\nmake 3000\nmake 20000\nmake plain\nmain\n"
    "drop plain\ndrop 20000\ndrop 3000\ndrop 1000\n";
// ctor_prio_a.c and ctor_prio_c.c: the 300s, then the arrays of no
// priority in input order, ".init_array.5x" among them.
constexpr const char kEqualPriorityRun[] =
    "make 300\nmake 300 c\nmake plain\nmake 5x\nmake plain c\nmain\ndrop plain\ndrop 300\n";
// ctors_main.c and ctors_old.c: .ctors.65434 holds priority 101; .ctors
// from its last word back, .dtors from its first on.
constexpr const char kOldTablesRun[] =
    "make 101\nmake 200\nmake plain\nmake old first\nmake old second\nmain\n"
    "drop old first\ndrop old second\ndrop plain\ndrop 200\ndrop 101\n";
// ctors_102.c and ctors_old.c: 101 from the old tables, then 102, though
// the 102s come first in the input.
constexpr const char kOldTablesNextRun[] =
    "make 101\nmake 102\nmake old first\nmake old second\nmain\n"
    "drop old first\ndrop old second\ndrop 102\ndrop 101\n";

struct PriorityProgram {
  const char* name;
  const char* sources;  // the first unit holds the higher priorities
  const char* flags;
  const char* kind;     // "-static", "" (dynamic) or "-pie"
  const char* run;      // what it prints
  // The arrays of a relocatable link of the objects, in section order
  // (static programs only, which are linked again from it).
  const char* partial_arrays;
  bool old_tables = false;  // .ctors and .dtors, which lld's twin does not run
};

const PriorityProgram kPriorityPrograms[] = {
    {"c_static", "ctor_prio_a.c ctor_prio_b.c", "-fno-pic", "-static", kCPriorityRun,
     ".init_array.300 .init_array .fini_array.300 .fini_array .init_array.00150 "
     ".fini_array.00150 .init_array.101 .init_array.200 .fini_array.101 .fini_array.200"},
    {"c_dynamic", "ctor_prio_a.c ctor_prio_b.c", "-fno-pic", "", kCPriorityRun, nullptr},
    {"c_pie", "ctor_prio_a.c ctor_prio_b.c", "-fPIC", "-pie", kCPriorityRun, nullptr},
    {"cxx_static", "ctor_prio_a.cpp ctor_prio_b.cpp", "-fno-pic", "-static", kCxxPriorityRun,
     ".init_array.3000 .init_array .init_array.1000 .init_array.20000"},
    {"cxx_dynamic", "ctor_prio_a.cpp ctor_prio_b.cpp", "-fno-pic", "", kCxxPriorityRun, nullptr},
    {"cxx_pie", "ctor_prio_a.cpp ctor_prio_b.cpp", "-fPIC", "-pie", kCxxPriorityRun, nullptr},
    {"c_equal_priorities", "ctor_prio_a.c ctor_prio_c.c", "-fno-pic", "-static",
     kEqualPriorityRun, nullptr},
    {"ctors_static", "ctors_main.c ctors_old.c", "-fno-pic", "-static", kOldTablesRun,
     ".init_array.200 .init_array .fini_array.200 .fini_array .ctors .ctors.65434 .dtors "
     ".dtors.65434",
     true},
    {"ctors_dynamic", "ctors_main.c ctors_old.c", "-fno-pic", "", kOldTablesRun, nullptr, true},
    {"ctors_pie", "ctors_main.c ctors_old.c", "-fPIC", "-pie", kOldTablesRun, nullptr, true},
    {"ctors_next_priority", "ctors_102.c ctors_old.c", "-fno-pic", "-static", kOldTablesNextRun,
     ".init_array.00102 .fini_array.00102 .ctors .ctors.65434 .dtors .dtors.65434", true},
};

void PrintTo(const PriorityProgram& p, std::ostream* os) { *os << p.name; }

// The names of the constructor and destructor arrays and tables among the
// section headers, in order.
std::string array_sections(const std::string& path) {
  std::istringstream lines(run("llvm-readelf -S " + path).output);
  std::string names;
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line.substr(std::min(line.find(']') + 1, line.size())));
    std::string name;
    if (line.find('[') != std::string::npos && words >> name &&
        (name.starts_with(".init_array") || name.starts_with(".fini_array") ||
         name.starts_with(".ctors") || name.starts_with(".dtors")))
      names += (names.empty() ? "" : " ") + name;
  }
  return names;
}

class ElfLinkPriorities : public ::testing::TestWithParam<PriorityProgram> {};

TEST_P(ElfLinkPriorities, ArraysRunInPriorityOrderAsInTheLldTwin) {
  const PriorityProgram& p = GetParam();
  const bool is_static = std::string(p.kind) == "-static";
  if (!is_static) REQUIRE_DYNAMIC_LIBC();
  Scratch dir;
  std::string objects;
  ASSERT_TRUE(compile_all(dir, p.sources, p.flags, &objects));
  const std::string ours = dir.path("ours"), lld = dir.path("lld");
  Result r = obk_link("-o " + ours + " " +
                      (is_static ? "-static " + static_link_args(objects)
                                 : dynamic_args(p.kind, objects)));
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(r.output, "");
  const std::string lld_kind = is_static ? "-static" : *p.kind != '\0' ? "-pie" : "-no-pie";
  ASSERT_EQ(run("clang++ -m32 -fuse-ld=lld " + lld_kind + " -o " + lld + objects).status, 0);
  EXPECT_EQ(run(ours).output, p.run);
  if (!p.old_tables) expect_runs_as_lld(ours, lld);
  if (p.partial_arrays == nullptr) return;

  // Through a relocatable link first: linked again by us and by lld.
  const std::string partial = dir.path("partial.o");
  r = obk_link("-r -o " + partial + objects);
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(array_sections(partial), p.partial_arrays);
  const std::string relinked = dir.path("relinked"), lld_relinked = dir.path("lld_relinked");
  r = obk_link("-static -o " + relinked + " " + static_link_args(partial));
  ASSERT_EQ(r.status, 0) << r.output;
  ASSERT_EQ(run("clang++ -m32 -fuse-ld=lld -static -o " + lld_relinked + " " + partial).status, 0);
  EXPECT_EQ(run(relinked).output, p.run);
  if (!p.old_tables) EXPECT_EQ(run(lld_relinked).output, p.run);
}

INSTANTIATE_TEST_SUITE_P(Programs, ElfLinkPriorities, ::testing::ValuesIn(kPriorityPrograms),
                         [](const ::testing::TestParamInfo<PriorityProgram>& info) {
                           return std::string(info.param.name);
                         });

// ---------------------------------------------------------------------------
// The output symbol table.

struct SymbolTable {
  std::vector<elf_raw_symbol> syms;
  std::vector<std::string> names;
  uint32_t first_global = 0;
  bool present = false;
  int find(const std::string& name) const {
    for (size_t i = 0; i < names.size(); ++i)
      if (names[i] == name) return static_cast<int>(i);
    return -1;
  }
};

SymbolTable read_symtab(const std::string& path) {
  SymbolTable t;
  obk_handle* h = obk_open_read(path.c_str(), nullptr);
  if (h == nullptr) return t;
  if (obk_detect_format(h, obk_object) && elf_tdata(h)->symtab_section != 0) {
    elf_section_header* hdr = &elf_tdata(h)->symtab_hdr;
    const uint32_t n = hdr->sh_size / 16;
    t.present = true;
    t.first_global = hdr->sh_info;
    t.syms.resize(n);
    if (n != 0 && obk_elf_get_elf_syms(h, hdr, n, 0, t.syms.data(), nullptr, nullptr) != nullptr)
      for (const elf_raw_symbol& s : t.syms) {
        const char* name = obk_elf_string_from_section(h, hdr->sh_link, s.st_name);
        t.names.push_back(name != nullptr ? name : "");
      }
  }
  obk_close(h);
  return t;
}

std::string link_labels(Scratch& dir, const std::string& options) {
  const std::string obj = dir.path("labels.o");
  if (!exists(obj)) EXPECT_TRUE(compile("labels.c", "-ffreestanding -fno-pic -Wa,-L", obj));
  const std::string out = dir.path("labels" + options);
  Result r = obk_link("-static " + options + " -o " + out + " " + obj);
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(run(out).status, 2);
  return out;
}

TEST(ElfLinkSymbols, TableHoldsSectionsLocalsMadeLocalThenGlobals) {
  Scratch dir;
  SymbolTable t = read_symtab(link_labels(dir, ""));
  ASSERT_TRUE(t.present);
  ASSERT_GT(t.syms.size(), 6u);
  // The null symbol, then one section symbol per section, in index order.
  EXPECT_EQ(t.syms[0].st_info, 0);
  EXPECT_EQ(t.syms[0].st_shndx, 0);
  uint32_t i = 1;
  for (; i < t.syms.size() && elf_st_type(t.syms[i].st_info) == STT_SECTION; ++i) {
    EXPECT_EQ(t.syms[i].st_shndx, static_cast<int32_t>(i));
    EXPECT_EQ(elf_st_bind(t.syms[i].st_info), STB_LOCAL);
  }
  // The input's FILE symbol leads its locals.
  ASSERT_LT(i, t.syms.size());
  EXPECT_EQ(elf_st_type(t.syms[i].st_info), STT_FILE);
  EXPECT_NE(t.names[i].find("labels"), std::string::npos);
  const int local_fn = t.find("local_function");
  const int label = t.find(".Lkept_label");
  ASSERT_GT(local_fn, static_cast<int>(i));
  EXPECT_GT(label, static_cast<int>(i));
  // Globals made local (the GOT symbol) follow, after a nameless FILE
  // symbol; all of them before sh_info.
  const int got = t.find("_GLOBAL_OFFSET_TABLE_");
  if (got >= 0) {
    EXPECT_GT(got, local_fn);
    EXPECT_LT(got, static_cast<int>(t.first_global));
    EXPECT_EQ(elf_st_bind(t.syms[got].st_info), STB_LOCAL);
    EXPECT_EQ(elf_st_type(t.syms[got - 1].st_info), STT_FILE);
    EXPECT_EQ(t.names[got - 1], "");
  }
  for (uint32_t k = 0; k < t.syms.size(); ++k)
    EXPECT_EQ(elf_st_bind(t.syms[k].st_info) == STB_LOCAL, k < t.first_global) << t.names[k];
  // Hidden and internal definitions are local in an executable, their
  // visibility dropped, among the globals made local.
  for (const char* name : {"hidden_value", "internal_function"}) {
    SCOPED_TRACE(name);
    const int k = t.find(name);
    ASSERT_GT(k, local_fn);
    EXPECT_LT(k, static_cast<int>(t.first_global));
    EXPECT_EQ(elf_st_bind(t.syms[k].st_info), STB_LOCAL);
    EXPECT_EQ(t.syms[k].st_other & 3, 0);
  }
  const int start = t.find("_start");
  const int value = t.find("global_value");
  ASSERT_GE(start, static_cast<int>(t.first_global));
  ASSERT_GE(value, static_cast<int>(t.first_global));
  EXPECT_EQ(elf_st_type(t.syms[start].st_info), STT_FUNC);
  EXPECT_EQ(elf_st_type(t.syms[value].st_info), STT_OBJECT);
  EXPECT_EQ(t.syms[value].st_size, 4u);
}

TEST(ElfLinkSymbols, StripAndDiscardModes) {
  struct Case {
    const char* option;
    bool table, local_function, label;
  };
  const Case cases[] = {
      {"", true, true, true},   {"-S", true, true, true},   {"-X", true, true, false},
      {"-x", true, false, false}, {"-s", false, false, false},
  };
  Scratch dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.option);
    SymbolTable t = read_symtab(link_labels(dir, c.option));
    EXPECT_EQ(t.present, c.table);
    if (!t.present) continue;
    EXPECT_EQ(t.find("local_function") >= 0, c.local_function);
    EXPECT_EQ(t.find(".Lkept_label") >= 0, c.label);
    EXPECT_GE(t.find("_start"), 0);
    EXPECT_GE(t.find("global_value"), 0);
  }
}

// A table of more symbols than the writer puts out at once: every symbol
// has a place of its own (the locals in the order of the input, the
// globals after them) with its own name and value (one byte apart, as the
// labels are).
TEST(ElfLinkSymbols, LargeTableKeepsEverySymbolInPlace) {
  constexpr int kEach = 5000;
  Scratch dir;
  const std::string src = dir.path("many.s");
  {
    std::ofstream out(src);
    out << ".text\n.globl _start\n_start:\n  movl $1, %eax\n  xorl %ebx, %ebx\n  int $0x80\n";
    for (int i = 0; i < kEach; ++i) out << "l" << i << ": nop\n";
    for (int i = 0; i < kEach; ++i) out << ".globl g" << i << "\ng" << i << ": nop\n";
  }
  const std::string obj = dir.path("many.o");
  const std::string prog = dir.path("many");
  ASSERT_EQ(run("clang -m32 -c " + src + " -o " + obj, true).status, 0);
  Result r = obk_link("-static -o " + prog + " " + obj);
  ASSERT_EQ(r.status, 0) << r.output;
  const SymbolTable t = read_symtab(prog);
  ASSERT_TRUE(t.present);
  std::map<std::string, uint32_t> place;
  for (uint32_t k = 0; k < t.names.size(); ++k)
    EXPECT_TRUE(place.emplace(t.names[k], k).second || t.names[k].empty()) << t.names[k];
  ASSERT_TRUE(place.count("l0") && place.count("g0"));
  const uint32_t l0 = place["l0"];
  const uint32_t base = t.syms[l0].st_value;
  for (int i = 0; i < kEach; ++i) {
    const std::string l = "l" + std::to_string(i), g = "g" + std::to_string(i);
    ASSERT_EQ(place[l], l0 + i) << l;
    ASSERT_TRUE(place.count(g)) << g;
    EXPECT_LT(place[l], t.first_global);
    EXPECT_GE(place[g], t.first_global);
    EXPECT_EQ(t.syms[place[l]].st_value, base + i) << l;
    EXPECT_EQ(t.syms[place[g]].st_value, base + kEach + i) << g;
  }
}

TEST(ElfLinkSymbols, LocusNamesFunctionsFromTheTable) {
  Scratch dir;
  const std::string prog = link_labels(dir, "");
  SymbolTable t = read_symtab(prog);
  // Without line information the file comes from the file symbol before
  // a local function; the globals made local follow a nameless one, which
  // names no file.
  const struct {
    const char* name;
    const char* place;
  } cases[] = {{"local_function", "labels.c:?"},
               {"internal_function", "??:?"},
               {"_start", "??:?"}};
  for (const auto& c : cases) {
    const int i = t.find(c.name);
    ASSERT_GE(i, 0);
    char address[32];
    std::snprintf(address, sizeof address, "%#x", t.syms[i].st_value + 1);
    Result r = run(std::string(LOCUS_PATH) + " -f -e " + prog + " " + address, true);
    EXPECT_EQ(r.output, std::string(c.name) + "\n" + c.place + "\n");
  }
}

// ---------------------------------------------------------------------------
// Links that fail: the message, status 1, no output.

// A copy of an object whose first REL record gets another type.
std::string retyped_copy(Scratch& dir, const std::string& from, uint8_t type) {
  std::ifstream in(from, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto u32 = [&](size_t at) {
    return uint32_t(uint8_t(bytes[at])) | uint32_t(uint8_t(bytes[at + 1])) << 8 |
           uint32_t(uint8_t(bytes[at + 2])) << 16 | uint32_t(uint8_t(bytes[at + 3])) << 24;
  };
  const uint32_t shoff = u32(32);
  const uint32_t shnum = uint32_t(uint8_t(bytes[48])) | uint32_t(uint8_t(bytes[49])) << 8;
  for (uint32_t i = 0; i < shnum; ++i) {
    const size_t hdr = shoff + i * 40;
    if (u32(hdr + 4) == SHT_REL) {
      bytes[u32(hdr + 16) + 4] = static_cast<char>(type);
      break;
    }
  }
  const std::string out = dir.path("retyped.o");
  std::ofstream(out, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return out;
}

TEST(ElfLinkFailures, MessagesStatusAndNoOutput) {
  Scratch dir;
  const std::string start = dir.path("start.o"), ref = dir.path("ref.o"), def = dir.path("def.o");
  const std::string odd_ctors = dir.path("ctors_odd.o");
  ASSERT_TRUE(compile("start_main.c", "-ffreestanding -fno-pic", start));
  ASSERT_TRUE(compile("tls_mismatch_ref.c", "-fno-pic", ref));
  ASSERT_TRUE(compile("tls_mismatch_def.c", "-ffreestanding -fno-pic", def));
  ASSERT_TRUE(compile("ctors_odd.s", "", odd_ctors));
  struct Case {
    const char* what;
    std::string inputs;
    std::vector<std::string> messages;
    std::string kind = "-static -e 0";
  };
  const std::string tls_ie = fixture("link/i386/unloaded-tls-ie.o");
  const std::string tls_ie_message =
      "unloaded-tls-ie.o(.debug_info+0): R_386_TLS_IE relocation against symbol `tv' can not be "
      "used in a non-allocated section";
  // Error code 17 ends the link.
  const std::string bad_value = "final link failed: bad value";
  const Case cases[] = {
      {"undefined symbols", start,
       {"undefined reference to `add'", "undefined reference to `table'"}},
      {"16-bit field overflow", fixture("link/i386/ia16.o"),
       {"relocation truncated to fit: R_386_16 against `far_data'",
        "relocation truncated to fit: R_386_16 against `big'"}},
      {"ia16 segment out of range", retyped_copy(dir, fixture("link/i386/ia16.o"), 45),
       {"relocation truncated to fit: R_386_SEG16 against `far_data'"}},
      {"TLS reference to an ordinary definition", ref + " " + def,
       {"shared: TLS reference in", "mismatches non-TLS definition in"}},
      {"a symbol used as ordinary and thread-local", fixture("link/i386/mixed.o"),
       {"`counter' accessed both as normal and thread local symbol"}},
      // Damaged inputs (link/i386/unloaded.s): records that only loaded
      // code can have, in sections that are not loaded, in each kind of
      // output.
      {"an initial-exec access in debugging information", tls_ie, {tls_ie_message, bad_value}},
      {"... of a position-independent executable", tls_ie, {tls_ie_message, bad_value}, "-pie -e 0"},
      {"... of a shared library", tls_ie, {tls_ie_message, bad_value}, "-shared"},
      {"an initial-exec access of code in debugging information",
       fixture("link/i386/unloaded-tls-ie-code.o"),
       {"unloaded-tls-ie-code.o(.debug_line+0x4): R_386_TLS_IE relocation against symbol `.text' "
        "can not be used in a non-allocated section",
        bad_value}},
      {"a GOT slot that no loaded reference asks for", fixture("link/i386/unloaded-got.o"),
       {"unloaded-got.o(.debug_info+0): R_386_GOT32 relocation against symbol `_start' can not "
        "be used in a non-allocated section",
        bad_value},
       "-shared"},
      {"an IFUNC's address in a section neither note nor debugging",
       fixture("link/i386/unloaded-ifunc.o"),
       {"unloaded-ifunc.o(.comment.pick+0): R_386_32 relocation against symbol `pick' can not be "
        "used in a non-allocated section",
        bad_value}},
      // A weak symbol among the locals, of a type whose value the link
      // sets (a complex relocation).
      {"a non-local symbol among the locals", fixture("link/i386/relc-weak-local.o"),
       {"relc-weak-local.o(.data+0): non-local symbol `.text' (index 1) lies among the local "
        "symbols",
        bad_value},
       "-shared"},
      // Six bytes of .ctors: its words cannot be turned around.
      {"a .ctors of part of a word", odd_ctors,
       {"error: " + odd_ctors + ": size of section .ctors is not multiple of address size",
        bad_value}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string out = dir.path("out");
    Result r = obk_link(c.kind + " -o " + out + " " + c.inputs);
    EXPECT_EQ(r.status, 1) << r.output;
    for (const std::string& m : c.messages) EXPECT_NE(r.output.find(m), std::string::npos) << r.output;
    EXPECT_EQ(r.output.find("internal error"), std::string::npos) << r.output;
    EXPECT_EQ(r.output.find("assertion fail"), std::string::npos) << r.output;
    EXPECT_FALSE(exists(out));
  }
}

}  // namespace
