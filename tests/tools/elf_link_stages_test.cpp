// What each stage of obk-link must have settled before the next reads it,
// shown by small programs (sources in tests/fixtures/elfrun) linked beside
// their lld twins: collection from the entry (a unit that keeps nothing
// keeps no debugging sections either), segments planned for the final
// layout, merging within one output section, thread-local data in .tbss
// alone, debugging sections kept, dynamic relocations of any section in
// .rel.dyn, section bounds exported by a library, -l searching shared
// libraries first, the data protected after relocation, exception frames
// edited in static links and linked as plain sections whatever their
// flags say, weak definitions of COMDAT groups in the symbol table, and
// references into the COMDAT copies it drops.
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "fixture_builder.h"
#include "tests/tools/link_run.h"

namespace {

using namespace link_run;

std::string readelf(const std::string& options, const std::string& path) {
  return run("llvm-readelf " + options + " " + path).output;
}

// The lines of llvm-readelf's symbol listing that name `name` (by its
// last column).
std::vector<std::string> symbol_lines(const std::string& path, const std::string& name,
                                      const std::string& options = "-sW") {
  std::vector<std::string> found;
  std::istringstream lines(readelf(options, path));
  for (std::string line; std::getline(lines, line);) {
    const size_t at = line.rfind(' ');
    if (at != std::string::npos && line.substr(at + 1) == name) found.push_back(line);
  }
  return found;
}

std::string column(const std::string& line, int n) {
  std::istringstream f(line);
  std::string word;
  for (int i = 0; i <= n; ++i) f >> word;
  return word;
}

// The instructions of a file's code that address thread-local data,
// without their addresses.
std::vector<std::string> tls_instructions(const std::string& path) {
  std::vector<std::string> list;
  std::istringstream lines(run("llvm-objdump -d --no-show-raw-insn " + path).output);
  for (std::string line; std::getline(lines, line);) {
    const size_t tab = line.find('\t');
    if (tab != std::string::npos && line.find("%gs") != std::string::npos)
      list.push_back(line.substr(tab + 1));
  }
  return list;
}

TEST(ElfLinkStages, CollectionKeepsWhatTheEntryReaches) {
  Scratch dir;
  const std::string obj = dir.path("gc_start.o"), out = dir.path("gc");
  const std::string unused = dir.path("gc_unused.o");
  ASSERT_TRUE(compile("gc_start.c", "-ffreestanding -fno-pic -ffunction-sections", obj));
  // A unit none of whose code or data stays loses its debugging sections
  // too (without .eh_frame, which would stay in the output).
  ASSERT_TRUE(compile("gc_unused.c", "-ffreestanding -fno-pic -g -fno-asynchronous-unwind-tables",
                      unused));
  Result r =
      obk_link("-static --gc-sections --print-gc-sections -o " + out + " " + obj + " " + unused);
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_NE(r.output.find("removing unused section '.text.unused_global' in file '" + obj + "'"),
            std::string::npos)
      << r.output;
  EXPECT_NE(r.output.find("removing unused section '.debug_info' in file '" + unused + "'"),
            std::string::npos)
      << r.output;
  EXPECT_EQ(readelf("-SW", out).find(".debug_"), std::string::npos);
  EXPECT_EQ(run(out).status, 7);
  const std::vector<std::string> start = symbol_lines(out, "_start");
  ASSERT_EQ(start.size(), 1u);
  const std::string header = readelf("-h", out);
  const size_t entry = header.find("Entry point address:");
  ASSERT_NE(entry, std::string::npos);
  EXPECT_EQ(std::stoul(header.substr(header.find("0x", entry)), nullptr, 16),
            std::stoul(column(start[0], 1), nullptr, 16));
  EXPECT_EQ(symbol_lines(out, "helper").size(), 1u);
  EXPECT_TRUE(symbol_lines(out, "unused_global").empty());
  EXPECT_TRUE(symbol_lines(out, "never_called").empty());
}

TEST(ElfLinkStages, ThreadLocalDataInTbssAloneIsReachedFromTheSegment) {
  Scratch dir;
  const std::string obj = dir.path("start.o"), ours = dir.path("ours"), lld = dir.path("lld");
  ASSERT_TRUE(compile("tbss_start.c", "-ffreestanding -fno-pic", obj));
  ASSERT_TRUE(link_own_start(obj, ours, lld));
  // %gs-relative offsets count back from the end of the TLS segment: the
  // same code in both.
  EXPECT_EQ(tls_instructions(ours), tls_instructions(lld));
  EXPECT_EQ(tls_instructions(ours).size(), 3u);
  EXPECT_NE(readelf("-lW", ours).find("TLS"), std::string::npos);
}

// The sections placed again behind more program headers than first
// counted get a segment plan of their own: .text and .rodata, no longer a
// page apart, share one loadable segment (segments_start.s).
TEST(ElfLinkStages, SegmentsArePlannedForTheFinalLayout) {
  Scratch dir;
  const std::string obj = dir.path("start.o"), ours = dir.path("ours"), lld = dir.path("lld");
  ASSERT_TRUE(compile("segments_start.s", "", obj));
  ASSERT_TRUE(link_own_start(obj, ours, lld, "-z norelro"));
  expect_runs_as_lld(ours, lld);
  EXPECT_EQ(run(ours).status, 7);
  std::istringstream lines(readelf("-lW", ours));
  int loads = 0;
  bool together = false;
  for (std::string line; std::getline(lines, line);) {
    loads += column(line, 0) == "LOAD";
    together |= line.find(" .text .rodata ") != std::string::npos;
  }
  EXPECT_EQ(loads, 2) << readelf("-lW", ours);
  EXPECT_TRUE(together) << readelf("-lW", ours);
}

TEST(ElfLinkStages, StringsMergeOnlyWithinTheirOutputSection) {
  Scratch dir;
  const std::string a = dir.path("main.o"), b = dir.path("other.o");
  ASSERT_TRUE(compile("merge_main.c", "-fno-pic", a));
  ASSERT_TRUE(compile("merge_other.c", "-fno-pic -g", b));
  const std::string ours = dir.path("ours"), lld = dir.path("lld");
  Result r = obk_link("-o " + ours + " " + dynamic_args("", a + " " + b));
  ASSERT_EQ(r.status, 0) << r.output;
  ASSERT_EQ(run("clang -m32 -fuse-ld=lld -no-pie -o " + lld + " " + a + " " + b).status, 0);
  expect_runs_as_lld(ours, lld);
  EXPECT_EQ(run(ours).output, "shared_text_value\nother text\n[first][merged][first][second]\n");
  // The debugging strings keep theirs.
  EXPECT_NE(run("llvm-dwarfdump --debug-info " + ours).output.find("\"shared_text_value\""),
            std::string::npos);
}

TEST(ElfLinkStages, RelocatableLinkKeepsDebuggingInformation) {
  Scratch dir;
  std::string objects;
  for (const char* src : {"bigc/main.c", "bigc/eval.c", "bigc/intern.c"}) {
    const std::string obj = dir.path(std::string(src).substr(5) + ".o");
    ASSERT_TRUE(compile(src, "-fno-pic -g", obj));
    objects += " " + obj;
  }
  const std::string partial = dir.path("partial.o");
  ASSERT_EQ(obk_link("-r -o " + partial + objects).status, 0);
  const std::string sections = readelf("-SW", partial);
  for (const char* name : {".debug_info", ".rel.debug_info", ".debug_line", ".rel.debug_line",
                           ".debug_str", ".debug_abbrev", ".comment"})
    EXPECT_NE(sections.find(std::string(" ") + name + " "), std::string::npos) << name;
  Result verify = run("llvm-dwarfdump --verify " + partial);
  EXPECT_EQ(verify.status, 0) << verify.output;
  EXPECT_NE(verify.output.find("No errors."), std::string::npos) << verify.output;

  // A program from the relocatable object answers locus as the one linked
  // from the objects themselves; -S leaves the debugging sections out.
  const std::string relinked = dir.path("relinked"), direct = dir.path("direct");
  ASSERT_EQ(obk_link("-static -o " + relinked + " " + static_link_args(partial)).status, 0);
  ASSERT_EQ(obk_link("-static -o " + direct + " " + static_link_args(objects)).status, 0);
  expect_runs_as_lld(relinked, direct);
  const std::string eval = column(symbol_lines(direct, "eval").at(0), 1);
  const std::string eval2 = column(symbol_lines(relinked, "eval").at(0), 1);
  const std::string locus = std::string(LOCUS_PATH) + " -f -e ";
  const std::string answer = run(locus + direct + " 0x" + eval).output;
  EXPECT_NE(answer.find("eval.c:"), std::string::npos) << answer;
  EXPECT_EQ(run(locus + relinked + " 0x" + eval2).output, answer);
  const std::string stripped = dir.path("stripped");
  ASSERT_EQ(obk_link("-static -S -o " + stripped + " " + static_link_args(objects)).status, 0);
  EXPECT_EQ(readelf("-SW", stripped).find(".debug_"), std::string::npos);
  EXPECT_NE(readelf("-SW", stripped).find(".comment"), std::string::npos);
}

TEST(ElfLinkStages, SharedLibraryRelocationsBoundsAndThreadLocalData) {
  REQUIRE_DYNAMIC_LIBC();
  Scratch dir;
  const std::string lib_obj = dir.path("items_lib.o"), main_obj = dir.path("items_main.o");
  ASSERT_TRUE(compile("items_lib.c", "-fPIC", lib_obj));
  ASSERT_TRUE(compile("items_main.c", "-fPIE", main_obj));
  const std::string ours_dir = dir.path("ours"), lld_dir = dir.path("lld");
  ASSERT_EQ(run("mkdir " + ours_dir + " " + lld_dir).status, 0);
  const std::string lib = ours_dir + "/libitems.so";
  Result r = obk_link("-soname libitems.so -o " + lib + " " + dynamic_args("-shared", lib_obj));
  ASSERT_EQ(r.status, 0) << r.output;
  ASSERT_EQ(run("clang -m32 -shared -fuse-ld=lld -Wl,-soname,libitems.so -o " + lld_dir +
                "/libitems.so " + lib_obj)
                .status,
            0);
  // Every dynamic relocation but the PLT's is in .rel.dyn.
  const std::string sections = readelf("-SW", lib);
  EXPECT_EQ(sections.find(".relmytable"), std::string::npos) << sections;
  std::istringstream relocs(readelf("-r", lib));
  for (std::string line; std::getline(relocs, line);)
    if (line.find("Relocation section") != std::string::npos)
      EXPECT_TRUE(line.find("'.rel.dyn'") != std::string::npos ||
                  line.find("'.rel.plt'") != std::string::npos)
          << line;
  // The TLS symbol sits at offset 0 of the library's TLS segment; the
  // bounds of myitems are hashed, so that programs find them.
  const std::vector<std::string> tls = symbol_lines(lib, "lib_tls", "--dyn-syms -W");
  ASSERT_EQ(tls.size(), 1u);
  EXPECT_EQ(column(tls[0], 1), "00000000");
  for (const char* bound : {"__start_myitems", "__stop_myitems"})
    EXPECT_EQ(symbol_lines(lib, bound, "--dyn-syms -W").size(), 1u) << bound;

  // A program of ours found the library by -l, and one of lld's: both run
  // alike with either library.
  const std::string ours = dir.path("prog_ours"), lld = dir.path("prog_lld");
  r = obk_link("-L" + ours_dir + " -o " + ours + " " + dynamic_args("-pie", main_obj + " -litems"));
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_NE(readelf("-d", ours).find("Shared library: [libitems.so]"), std::string::npos);
  ASSERT_EQ(run("clang -m32 -fuse-ld=lld -pie -o " + lld + " " + main_obj + " -L" + lld_dir +
                " -litems")
                .status,
            0);
  for (const std::string& libdir : {ours_dir, lld_dir}) {
    const std::string env = "LD_LIBRARY_PATH=" + libdir + " ";
    expect_runs_as_lld(env + ours, env + lld);
    EXPECT_EQ(run(env + ours).output, "9 60 3\n");
  }
}

TEST(ElfLinkStages, LibrarySearchTakesSharedBeforeArchiveUnlessStatic) {
  REQUIRE_DYNAMIC_LIBC();
  Scratch dir;
  const std::string lib_obj = dir.path("items_lib.o"), main_obj = dir.path("items_main.o");
  ASSERT_TRUE(compile("items_lib.c", "-fPIC", lib_obj));
  ASSERT_TRUE(compile("items_main.c", "-fPIE", main_obj));
  ASSERT_EQ(run("llvm-ar rc " + dir.path("libitems.a") + " " + lib_obj).status, 0);
  ASSERT_EQ(obk_link("-soname libitems.so -o " + dir.path("libitems.so") + " " +
                     dynamic_args("-shared", lib_obj))
                .status,
            0);
  const std::string dynamic = dir.path("dynamic"), archived = dir.path("archived");
  ASSERT_EQ(obk_link("-L" + dir.path("") + " -o " + dynamic + " " +
                     dynamic_args("-pie", main_obj + " -litems"))
                .status,
            0);
  EXPECT_NE(readelf("-d", dynamic).find("[libitems.so]"), std::string::npos);
  ASSERT_EQ(obk_link("-static -L" + dir.path("") + " -o " + archived + " " +
                     static_link_args(main_obj + " -litems"))
                .status,
            0);
  EXPECT_EQ(run(archived).output, "9 60 3\n");
  // A text file in place of a shared library is a script of another link
  // editor.
  ASSERT_EQ(run("echo 'GROUP ( libitems.a )' > " + dir.path("libitems.so")).status, 0);
  Result r = obk_link("-L" + dir.path("") + " -o " + dir.path("x") + " " + main_obj + " -litems");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.output.find("libitems.so: scripts of a link editor are not read"), std::string::npos)
      << r.output;
}

TEST(ElfLinkStages, DataReadOnlyAfterRelocationIsProtected) {
  REQUIRE_DYNAMIC_LIBC();
  Scratch dir;
  const std::string obj = dir.path("hello.o");
  ASSERT_TRUE(compile("hello.c", "-fPIE", obj));
  const std::string relro = dir.path("relro"), norelro = dir.path("norelro");
  ASSERT_EQ(obk_link("-o " + relro + " " + dynamic_args("-pie", obj)).status, 0);
  ASSERT_EQ(obk_link("-z norelro -o " + norelro + " " + dynamic_args("-pie", obj)).status, 0);
  EXPECT_EQ(readelf("-lW", norelro).find("GNU_RELRO"), std::string::npos);
  expect_runs_as_lld(relro, norelro);
  // The protected run ends on a page boundary and holds the GOT.
  std::istringstream lines(readelf("-lW", relro));
  std::string segment;
  for (std::string line; std::getline(lines, line);)
    if (line.find("GNU_RELRO") != std::string::npos) segment = line;
  ASSERT_FALSE(segment.empty());
  const uint32_t start = std::stoul(column(segment, 2), nullptr, 16);
  const uint32_t size = std::stoul(column(segment, 5), nullptr, 16);
  EXPECT_EQ((start + size) % 0x1000, 0u) << segment;
  std::istringstream sections(readelf("-SW", relro));
  for (std::string line; std::getline(sections, line);)
    if (line.find(" .got ") != std::string::npos) {
      const uint32_t got_address = std::stoul(column(line, 3), nullptr, 16);
      EXPECT_GE(got_address, start);
      EXPECT_LT(got_address, start + size);
    }
}

TEST(ElfLinkStages, ExceptionFramesAreEditedInStaticLinks) {
  Scratch dir;
  const std::string obj = dir.path("cxx.o");
  ASSERT_TRUE(compile("cxx.cpp", "", obj));
  const std::string ours = dir.path("ours"), lld = dir.path("lld");
  ASSERT_EQ(obk_link("-static -o " + ours + " " + static_link_args(obj)).status, 0);
  ASSERT_EQ(run("clang++ -m32 -static -fuse-ld=lld -o " + lld + " " + obj).status, 0);
  expect_runs_as_lld(ours, lld);
  // Identical CIEs are shared and the FDEs of discarded code go: as many
  // entries as lld keeps (lld keeps one more, an FDE of no code).
  auto count = [](const std::string& path, const std::string& kind) {
    std::istringstream lines(run("llvm-readobj -u " + path).output);
    int n = 0;
    for (std::string line; std::getline(lines, line);)
      n += line.find("] " + kind + " length=") != std::string::npos;
    return n;
  };
  EXPECT_EQ(count(ours, "CIE"), count(lld, "CIE"));
  EXPECT_LE(count(ours, "FDE"), count(lld, "FDE"));
  EXPECT_GE(count(ours, "FDE"), count(lld, "FDE") - 2);
}

// Exception tables flagged mergeable (llvm-objcopy adds SHF_MERGE to
// .eh_frame and .gcc_except_table; their entry size stays 0) are linked as
// the plain sections they are, also once the collection of unused
// sections has parsed the frames: a -pie program, and a -shared library
// holding main that a program of lld's loads, run as their lld twins.
TEST(ElfLinkStages, MergeFlaggedExceptionTablesLinkAsPlainSections) {
  REQUIRE_DYNAMIC_LIBC();
  Scratch dir;
  const std::string plain = dir.path("cxx.o"), obj = dir.path("cxx_merge.o");
  ASSERT_TRUE(compile("cxx.cpp", "-fPIC", plain));
  ASSERT_EQ(run("llvm-objcopy --set-section-flags .eh_frame=alloc,readonly,merge "
                "--set-section-flags .gcc_except_table=alloc,readonly,merge " +
                plain + " " + obj)
                .status,
            0);
  const std::string printed = "caught boom\nsum=20 ctor=1\n";
  const std::string ours = dir.path("ours"), lld = dir.path("lld");
  Result r = obk_link("--gc-sections -o " + ours + " " + dynamic_args("-pie", obj));
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(r.output, "");
  ASSERT_EQ(run("clang++ -m32 -fuse-ld=lld -pie -Wl,--gc-sections -o " + lld + " " + obj).status,
            0);
  expect_runs_as_lld(ours, lld);
  EXPECT_EQ(run(ours).output, printed);

  const std::string ours_dir = dir.path("ours_lib"), lld_dir = dir.path("lld_lib");
  ASSERT_EQ(run("mkdir " + ours_dir + " " + lld_dir).status, 0);
  r = obk_link("--gc-sections -soname libcxx.so -o " + ours_dir + "/libcxx.so " +
               dynamic_args("-shared", obj));
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(r.output, "");
  ASSERT_EQ(run("clang++ -m32 -fuse-ld=lld -shared -Wl,--gc-sections -Wl,-soname,libcxx.so -o " +
                lld_dir + "/libcxx.so " + obj)
                .status,
            0);
  const std::string program = dir.path("prog");
  ASSERT_EQ(run("clang++ -m32 -fuse-ld=lld -pie -o " + program + " " + lld_dir + "/libcxx.so")
                .status,
            0);
  expect_runs_as_lld("LD_LIBRARY_PATH=" + ours_dir + " " + program,
                     "LD_LIBRARY_PATH=" + lld_dir + " " + program);
  EXPECT_EQ(run("LD_LIBRARY_PATH=" + ours_dir + " " + program).output, printed);
}

TEST(ElfLinkStages, WeakDefinitionsOfKeptGroupsStayInTheSymbolTable) {
  Scratch dir;
  const std::string a = dir.path("a.o"), b = dir.path("b.o"), out = dir.path("out");
  ASSERT_TRUE(compile("comdat_a.cpp", "-O0 -ffreestanding -fno-pic -fno-exceptions", a));
  ASSERT_TRUE(compile("comdat_b.cpp", "-O0 -ffreestanding -fno-pic -fno-exceptions", b));
  ASSERT_EQ(obk_link("-static -o " + out + " " + a + " " + b).status, 0);
  EXPECT_EQ(run(out).status, 12);
  for (const char* name : {"_Z5twicei", "_ZN4LockC2Ei", "_ZN4LockD2Ev"}) {
    const std::vector<std::string> lines = symbol_lines(out, name);
    ASSERT_EQ(lines.size(), 1u) << name;
    EXPECT_EQ(column(lines[0], 4), "WEAK") << lines[0];
    EXPECT_EQ(column(lines[0], 3), "FUNC") << lines[0];
  }
}

// A reference from outside a COMDAT group into the member that the link
// drops (the second unit's copy, comdat_ref.S) is made to the kept copy's
// code: from debugging information silently, from data with a complaint
// that fails the link.
TEST(ElfLinkStages, ReferencesIntoADroppedGroupMemberGoToTheKeptCopy) {
  Scratch dir;
  const std::string a = dir.path("a.o"), b = dir.path("b.o"), b_data = dir.path("b_data.o");
  ASSERT_TRUE(compile("comdat_ref.S", "-DSTART", a));
  ASSERT_TRUE(compile("comdat_ref.S", "", b));
  ASSERT_TRUE(compile("comdat_ref.S", "-DIN_DATA", b_data));
  const std::string ours = dir.path("ours"), lld = dir.path("lld");
  ASSERT_TRUE(link_own_start(a + " " + b, ours, lld));
  expect_runs_as_lld(ours, lld);
  EXPECT_EQ(run(ours).status, 1);
  // One inner is left, 6 bytes into pick (a 5-byte move and a return);
  // both words of .debug_pick hold its address, the first unit's own
  // reference and the second's.
  const std::vector<std::string> pick = symbol_lines(ours, "pick"),
                                 inner = symbol_lines(ours, "inner");
  ASSERT_EQ(pick.size(), 1u);
  ASSERT_EQ(inner.size(), 1u);
  const uint32_t address = static_cast<uint32_t>(std::stoul(column(inner[0], 1), nullptr, 16));
  EXPECT_EQ(address, std::stoul(column(pick[0], 1), nullptr, 16) + 6);
  const std::string dump = dir.path("debug_pick");
  ASSERT_EQ(run("llvm-objcopy --dump-section .debug_pick=" + dump + " " + ours).status, 0);
  std::ifstream in(dump, std::ios::binary);
  std::vector<uint32_t> words;
  for (uint8_t b4[4]; in.read(reinterpret_cast<char*>(b4), 4);)
    words.push_back(uint32_t{b4[0]} | uint32_t{b4[1]} << 8 | uint32_t{b4[2]} << 16 |
                    uint32_t{b4[3]} << 24);
  EXPECT_EQ(words, (std::vector<uint32_t>{address, address}));

  const std::string failed = dir.path("failed");
  Result r = obk_link("-static -o " + failed + " " + a + " " + b_data);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.output, "`.text.pick' referenced in section `.data' of " + b_data +
                          ": defined in discarded section `.text.pick' of " + b_data + "\n");
  EXPECT_FALSE(exists(failed));
}

}  // namespace

namespace {

TEST(ElfLinkStages, TheMapTellsHowProgramPropertiesMerged) {
  Scratch dir;
  const std::string a = dir.path("full.o"), b = dir.path("branch.o"), out = dir.path("out");
  ASSERT_TRUE(compile("start_main.c", "-ffreestanding -fno-pic -fcf-protection=full", a));
  ASSERT_TRUE(compile("start_lib.c", "-ffreestanding -fno-pic -fcf-protection=branch", b));
  // Indirect-branch tracking (1) is in both, the shadow stack (2) only in
  // the first: the output keeps 1.
  Result r = obk_link("-M -static -o " + out + " " + a + " " + b);
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_NE(r.output.find("\nMerging program properties\n\nUpdated property 0xc0000002 (0x1) to "
                          "merge " + a + " (0x3) and " + b + " (0x1)\n"),
            std::string::npos)
      << r.output;
  // Without -M no map.
  r = obk_link("-static -o " + out + " " + a + " " + b);
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(r.output, "");
}

TEST(ElfLinkStages, ALinkEndedByAnInternalErrorOrACrashLeavesNoOutput) {
  Scratch dir;
  const std::string obj = dir.path("gc_start.o"), out = dir.path("out");
  ASSERT_TRUE(compile("gc_start.c", "-ffreestanding -fno-pic", obj));
  Result r = run("OBK_LINK_TEST_ABORT=internal-error " + std::string(OBK_LINK) + " -static -o " +
                     out + " " + obj,
                 true);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.output.find("internal error, aborting at"), std::string::npos) << r.output;
  EXPECT_FALSE(exists(out));
  // A signal sent to the process, and a fault of its own (a write to
  // address 8).  What took the signal before obk-link still takes it: the
  // default action ends the process by the signal, a sanitizer reports it,
  // a fault as it happened.
  struct Crash {
    const char* how;
    const char* report;
  };
  for (const Crash crash : {Crash{"signal", "ERROR: AddressSanitizer: SEGV on unknown address"},
                            Crash{"fault",
                                  "ERROR: AddressSanitizer: SEGV on unknown address "
                                  "0x000000000008"}}) {
    SCOPED_TRACE(crash.how);
    r = run("OBK_LINK_TEST_ABORT=" + std::string(crash.how) + " " + OBK_LINK + " -static -o " +
                out + " " + obj + " 2>&1; echo status $?",
            true);
#if defined(__has_feature) && __has_feature(address_sanitizer)
    EXPECT_NE(r.output.find(crash.report), std::string::npos) << r.output;
    EXPECT_EQ(r.output.find("status 0\n"), std::string::npos) << r.output;
#else
    EXPECT_NE(r.output.find("status 139\n"), std::string::npos) << r.output;
#endif
    EXPECT_FALSE(exists(out));
  }
  ASSERT_EQ(obk_link("-static -o " + out + " " + obj).status, 0);
  EXPECT_TRUE(exists(out));
}

TEST(ElfLinkStages, AFailedLinkRemovesOnlyARegularFileOfItsOwn) {
  Scratch dir;
  // A device of our own standing for /dev/full: the write fails, and the
  // device stays where it is.
  const std::string device = dir.path("full");
  if (run("mknod " + device + " c 1 7").status != 0) GTEST_SKIP() << "no devices can be made here";
  const std::string obj = dir.path("gc_start.o");
  ASSERT_TRUE(compile("gc_start.c", "-ffreestanding -fno-pic", obj));
  Result r = obk_link("-static -o " + device + " " + obj);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.output.find("No space left on device"), std::string::npos) << r.output;
  EXPECT_TRUE(exists(device));
  // A link that fails before writing leaves it too.
  r = obk_link("-static -o " + device + " " + obj + " " + obj);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.output.find("multiple definition"), std::string::npos) << r.output;
  EXPECT_TRUE(exists(device));
}

}  // namespace

namespace {

// The objects of a library (a), the library it needs (b) and a program
// that uses only the first.
bool compile_needed_objects(const std::string& a, const std::string& b, const std::string& main) {
  return compile("needed_a.c", "-fPIC", a) && compile("needed_b.c", "-fPIC", b) &&
         compile("needed_main.c", "-fno-pic", main);
}

TEST(ElfLinkStages, LibrariesThatSharedObjectsNeedResolveTheirReferences) {
  REQUIRE_DYNAMIC_LIBC();
  Scratch dir;
  const std::string a = dir.path("a.o"), b = dir.path("b.o"), main_obj = dir.path("main.o");
  ASSERT_TRUE(compile_needed_objects(a, b, main_obj));
  const std::string lib_b = dir.path("libneedb.so"), lib_a = dir.path("libneeda.so");
  ASSERT_EQ(obk_link("-shared -soname libneedb.so -o " + lib_b + " " + b).status, 0);
  ASSERT_EQ(obk_link("-shared -soname libneeda.so -o " + lib_a + " " + a + " " + lib_b).status, 0);
  // libneedb.so is found in the -L directory for libneeda.so's reference,
  // and only what the program itself uses is named in its DT_NEEDED.
  const std::string prog = dir.path("prog");
  Result r = obk_link("-L" + dir.path("") + " -o " + prog + " " +
                      dynamic_args("", main_obj + " -lneeda"));
  ASSERT_EQ(r.status, 0) << r.output;
  const std::string dynamic = readelf("-d", prog);
  EXPECT_NE(dynamic.find("[libneeda.so]"), std::string::npos) << dynamic;
  EXPECT_EQ(dynamic.find("[libneedb.so]"), std::string::npos) << dynamic;
  EXPECT_EQ(run("LD_LIBRARY_PATH=" + dir.path("") + " " + prog).output, "6\n");
  // Without it the reference stays undefined.
  ASSERT_EQ(run("mv " + lib_b + " " + dir.path("elsewhere.so")).status, 0);
  r = obk_link("-L" + dir.path("") + " -o " + prog + " " + dynamic_args("", main_obj + " -lneeda"));
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.output.find("warning: libneedb.so, needed by " + lib_a + ", not found"),
            std::string::npos)
      << r.output;
  EXPECT_NE(r.output.find("undefined reference to `b_value'"), std::string::npos) << r.output;
  EXPECT_FALSE(exists(prog));
}

// The needed objects, one more object of a program, and the folder libs
// with their libraries without a soname: libneeda.so needs libneedb.so,
// found by -l.
struct NeededLibraries {
  std::string a, b, main_obj, other_obj, libs, lib_a, lib_b;
};

bool make_needed_libraries(Scratch& dir, const char* other_source, const char* other_flags,
                           NeededLibraries* n) {
  *n = {dir.path("a.o"),
        dir.path("b.o"),
        dir.path("main.o"),
        dir.path("other.o"),
        dir.path("libs"),
        dir.path("libs/libneeda.so"),
        dir.path("libs/libneedb.so")};
  if (!compile_needed_objects(n->a, n->b, n->main_obj) ||
      !compile(other_source, other_flags, n->other_obj) || run("mkdir " + n->libs).status != 0)
    return false;
  Result r = obk_link("-shared -o " + n->lib_b + " " + n->b);
  if (r.status == 0)
    r = obk_link("-shared -o " + n->lib_a + " " + n->a + " -L" + n->libs + " -lneedb");
  EXPECT_EQ(r.status, 0) << r.output;
  return r.status == 0;
}

// Libraries without a soname: one found in a directory (-L and -l, or as
// the library another needs) is named in DT_NEEDED by its file name, so
// that the program loads it from wherever the loader looks, not from the
// folder the link found it in; one named by its path keeps the path.
TEST(ElfLinkStages, LibrariesWithoutASonameAreNeededByTheirFileName) {
  REQUIRE_DYNAMIC_LIBC();
  Scratch dir;
  NeededLibraries n;
  ASSERT_TRUE(make_needed_libraries(dir, "needed_both.c", "-fno-pic", &n));
  const std::string &libs = n.libs, &lib_a = n.lib_a, &lib_b = n.lib_b, &main_obj = n.main_obj;
  const std::string elsewhere = dir.path("elsewhere");
  ASSERT_EQ(run("mkdir " + elsewhere).status, 0);
  EXPECT_NE(readelf("-d", lib_a).find("Shared library: [libneedb.so]\n"), std::string::npos)
      << readelf("-d", lib_a);
  const std::string prog = dir.path("prog"), by_path = dir.path("prog_by_path");
  Result r = obk_link("-L" + libs + " -o " + prog + " " + dynamic_args("", main_obj + " -lneeda"));
  ASSERT_EQ(r.status, 0) << r.output;
  const std::string dynamic = readelf("-d", prog);
  EXPECT_NE(dynamic.find("Shared library: [libneeda.so]\n"), std::string::npos) << dynamic;
  EXPECT_EQ(dynamic.find(libs), std::string::npos) << dynamic;
  r = obk_link("-L" + libs + " -o " + by_path + " " + dynamic_args("", main_obj + " " + lib_a));
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_NE(readelf("-d", by_path).find("Shared library: [" + lib_a + "]\n"), std::string::npos)
      << readelf("-d", by_path);
  // A program that uses the library found only as the one libneeda.so
  // needs names it by its file name too.
  const std::string uses_both = dir.path("prog_both");
  r = obk_link("-L" + libs + " -o " + uses_both + " " + dynamic_args("", n.other_obj + " -lneeda"));
  ASSERT_EQ(r.status, 0) << r.output;
  const std::string both_dynamic = readelf("-d", uses_both);
  EXPECT_NE(both_dynamic.find("Shared library: [libneedb.so]\n"), std::string::npos)
      << both_dynamic;
  EXPECT_EQ(both_dynamic.find(libs), std::string::npos) << both_dynamic;
  // The libraries moved elsewhere: the programs find them where they are
  // told to look.
  ASSERT_EQ(run("mv " + lib_a + " " + lib_b + " " + elsewhere).status, 0);
  r = run("LD_LIBRARY_PATH=" + elsewhere + " " + prog);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.output, "6\n");
  r = run("LD_LIBRARY_PATH=" + elsewhere + " " + uses_both);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.output, "6 5\n");
}

// The search for the libraries that shared objects need reads them, and
// those they need in turn: an existing output that is one of them is
// refused before it is opened (which would empty it), in a program or a
// shared library, and the library stays as it was.  A library the search
// does not reach may be the output.
TEST(ElfLinkStages, AnOutputThatALinkedLibraryNeedsIsRefused) {
  REQUIRE_DYNAMIC_LIBC();
  Scratch dir;
  NeededLibraries n;
  ASSERT_TRUE(make_needed_libraries(dir, "needed_main.c", "-fPIC", &n));
  // libneedc.so needs libneeda.so, which needs libneedb.so.
  const std::string &libs = n.libs, &lib_a = n.lib_a, &lib_b = n.lib_b;
  const std::string lib_c = libs + "/libneedc.so";
  ASSERT_EQ(obk_link("-shared -o " + lib_c + " " + n.other_obj + " -L" + libs + " -lneeda").status,
            0);
  const fixture::byte_vector before = fixture::read_file(lib_b);
  struct Case {
    const char* what;
    std::string args;
  };
  const Case cases[] = {
      {"a program", dynamic_args("", n.main_obj + " " + lib_a)},
      {"a shared library", "-shared " + lib_a},
      {"a shared library, through another library", "-shared " + lib_c},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Result r = obk_link("-L" + libs + " -o " + lib_b + " " + c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.output, std::string(OBK_LINK) + ": " + lib_b + ": output would overwrite input " +
                            lib_b + "\n");
    EXPECT_EQ(fixture::read_file(lib_b), before);
  }
  // Without the directory the search does not find it.
  const Result r = obk_link("-o " + lib_b + " -shared " + lib_c);
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_NE(fixture::read_file(lib_b), before);
}

}  // namespace
