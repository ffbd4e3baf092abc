// locus on programs whose debugging information dwz compressed, into an
// alternate file (tests/fixtures/dwarf/alt, dwarf/dwz/shared) or within the
// program (partial units: alt/single, dwarf/dwz): every instruction address
// answers as it did before, and the same asked alone as in a run of all of
// them; without the alternate file, or with a damaged one, the names kept
// there are lost and every frame keeps its place.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "fixture_builder.h"
#include "support/filenames.h"
#include "tests/common/opened.h"
#include "tests/common/scratch.h"
#include "tests/common/shell.h"
#include "run_locus.h"

namespace {

// Fixture paths below are relative to this folder.
const std::string kDwarf = std::string(VT_FIXTURES) + "/dwarf/";

std::string slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

struct Answers {
  int status = -1;
  std::string out;
  std::string err;
};

// locus with options on a program, every instruction address of `listed`
// (from its address list, `listed`.addr) on standard input.
Answers locus(const std::string& options, const std::string& program,
              const std::string& listed) {
  test_common::Scratch scratch;
  const std::string err = scratch.path("err");
  test_common::ShellResult r = test_common::run_shell(
      "{ '" LOCUS_PATH "' " + options + " -e '" + program + "' < '" + kDwarf + listed +
          ".addr' 2>'" + err + "'; }",
      false);
  return {r.status, r.output, slurp(err)};
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The answers with the compilation directory that only the alternate file
// names ("/src/") taken off the file names.
std::string without_directory(const std::string& answers) {
  std::string out;
  for (const std::string& line : lines_of(answers))
    out += (line.rfind("/src/", 0) == 0 ? line.substr(5) : line) + "\n";
  return out;
}

// The frames of each address of a `locus -a -f ...` run: a name and a
// place each.
using Frames = std::vector<std::pair<std::string, std::string>>;
std::map<std::string, Frames> frames_by_address(const std::string& answers) {
  std::map<std::string, Frames> frames;
  const std::vector<std::string> lines = lines_of(answers);
  Frames* current = nullptr;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].rfind("0x", 0) == 0) {
      current = &frames[lines[i]];
    } else if (current != nullptr && i + 1 < lines.size()) {
      current->emplace_back(lines[i], lines[i + 1]);
      ++i;
    }
  }
  return frames;
}

// Without the names of the alternate file, every address has the frames it
// had, each at its own place (but for the directory that only that file
// named), under its name or "??" where the name was kept there; the
// outermost frame, a function of its own, may take the name of its symbol
// instead (a clone's: the name and a suffix).  Returns the number of names
// lost.
int expect_frames_kept(const std::string& with, const std::string& without,
                       bool directory_lost, const std::string& what) {
  const std::map<std::string, Frames> before = frames_by_address(with);
  const std::map<std::string, Frames> after = frames_by_address(without);
  EXPECT_EQ(after.size(), before.size()) << what;
  int lost = 0;
  for (const auto& [address, frames] : before) {
    auto found = after.find(address);
    if (found == after.end()) continue;
    const Frames& kept = found->second;
    EXPECT_EQ(kept.size(), frames.size()) << what << " " << address;
    for (size_t i = 0; i < std::min(kept.size(), frames.size()); ++i) {
      const std::string place =
          directory_lost ? without_directory(frames[i].second + "\n") : frames[i].second + "\n";
      EXPECT_EQ(kept[i].second + "\n", place) << what << " " << address << " frame " << i;
      if (kept[i].first == frames[i].first) continue;
      ++lost;
      const bool symbol_name =
          i + 1 == frames.size() && kept[i].first.rfind(frames[i].first + ".", 0) == 0;
      EXPECT_TRUE(kept[i].first == "??" || symbol_name)
          << what << " " << address << " frame " << i << " was " << frames[i].first << ", is "
          << kept[i].first;
    }
  }
  return lost;
}

TEST(LocusSharedDebug, EveryAddressAnswersAsBeforeTheSharing) {
  struct Case {
    const char* program;  // before the sharing (and its address list)
    const char* shared;   // after it
    const char* inlined;  // a frame that only the alternate file names
  };
  const Case cases[] = {
      {"alt/c-one", "alt/shared/c-one", "dist2\n/src/./geom.h:5\nmain\n/src/one.c:7\n"},
      {"alt/c-two", "alt/shared/c-two", "dist2\n/src/./geom.h:6\nlongest\n/src/two.c:7\n"},
      {"alt/cxx-first", "alt/shared/cxx-first",
       "std::vector<std::unique_ptr<item, std::default_delete<item> >, "
       "std::allocator<std::unique_ptr<item, std::default_delete<item> > > >::end() const\n"},
      {"alt/cxx-second", "alt/shared/cxx-second", "item::item(int)\n/src/./bag.h:6\n"},
      {"alt/gcc-one", "alt/shared/gcc-one", "dist2\n/src/geom.h:6\nmain\n/src/one.c:7\n"},
      {"alt/gcc-two", "alt/shared/gcc-two", "dist2\n/src/geom.h:6\nlongest\n/src/two.c:7\n"},
      // gcc DWARF 5: in the ".cold" part of main, the chain of inlined calls
      // (mark's report call, in fill_range, in main); and scale's clones
      // named "scale", whose entry in the alternate file's partial unit
      // (which names no language) is read in the C of the unit referring.
      {"dwz/gcc5", "dwz/shared/gcc5",
       "mark\n/src/table.h:15\nfill_range\n/src/table.h:23\nmain\n/src/gcc-main.c:11\n"},
      // Compressed within the program itself (partial units in the file).
      {"alt/c-two", "alt/single/c-two", "dist2\n/src/./geom.h:6\nlongest\n/src/two.c:7\n"},
      {"dwz/cxx", "dwz/cxx-dwz",
       "shelf<book>::weight(book const&)\n/src/./shelf.h:26\nshelf<book>::total() const\n"
       "/src/./shelf.h:20\n"},
      {"dwz/gcc5", "dwz/gcc5-dwz",
       "mark\n/src/table.h:15\nfill_range\n/src/table.h:23\nmain\n/src/gcc-main.c:11\n"},
  };
  for (const Case& c : cases) {
    Answers before = locus("-f -i -C", kDwarf + c.program, c.program);
    Answers after = locus("-f -i -C", kDwarf + c.shared, c.program);
    EXPECT_EQ(before.status, 0) << c.program;
    EXPECT_EQ(before.err, "") << c.program;
    EXPECT_NE(before.out.find(c.inlined), std::string::npos) << c.program;
    EXPECT_EQ(after.status, 0) << c.shared;
    EXPECT_EQ(after.err, "") << c.shared;
    EXPECT_TRUE(after.out == before.out) << c.shared;
  }
}

// An answer never depends on the addresses asked before it: asked alone
// (every third address, each by a locus of its own), or in a run of all of
// them backwards, each address answers as in the run of all of them
// forwards.  Partial units share the line programs of the units their
// entries came from, and references reach units not read yet.
TEST(LocusSharedDebug, EveryAddressAnswersAloneAsInARun) {
  struct Case {
    const char* program;
    const char* listed;
  };
  const Case cases[] = {
      {"dwz/cxx-dwz", "dwz/cxx"},          {"dwz/gcc5-dwz", "dwz/gcc5"},
      {"alt/single/c-two", "alt/c-two"},   {"dwz/shared/gcc5", "dwz/gcc5"},
      {"alt/shared/cxx-first", "alt/cxx-first"},
  };
  for (const Case& c : cases) {
    const std::string program = kDwarf + c.program;
    const Answers run = locus("-a -f -i -C", program, c.listed);
    ASSERT_EQ(run.status, 0) << c.program;
    const std::map<std::string, Frames> in_run = frames_by_address(run.out);
    std::vector<std::string> addresses = lines_of(slurp(kDwarf + c.listed + ".addr"));
    ASSERT_EQ(in_run.size(), addresses.size()) << c.program;

    test_common::Scratch scratch;
    std::string backwards;
    for (auto a = addresses.rbegin(); a != addresses.rend(); ++a) backwards += *a + "\n";
    const std::string reversed = scratch.write("reversed", backwards);
    test_common::ShellResult r = test_common::run_shell(
        "'" LOCUS_PATH "' -a -f -i -C -e '" + program + "' < '" + reversed + "'", false);
    EXPECT_TRUE(frames_by_address(r.output) == in_run) << c.program;

    // One shell runs every lone query, each answer after its address.
    std::string script;
    for (size_t i = 0; i < addresses.size(); i += 3)
      script += "'" LOCUS_PATH "' -a -f -i -C -e '" + program + "' " + addresses[i] + "\n";
    r = test_common::run_shell("sh '" + scratch.write("alone.sh", script) + "'", false);
    const std::map<std::string, Frames> alone = frames_by_address(r.output);
    EXPECT_EQ(alone.size(), (addresses.size() + 2) / 3) << c.program;
    int differing = 0;
    for (const auto& [address, frames] : alone) {
      auto found = in_run.find(address);
      if (found == in_run.end() || found->second != frames) ++differing;
    }
    EXPECT_EQ(differing, 0) << c.program;
  }
}

// The alternate file that dwz named is not there: the lines stay, and every
// frame of a chain of inlined calls keeps its place, "??" where its name was
// kept in the alternate file.  clang's DWARF 4 line tables name files
// relative to the compilation directory, whose name dwz moved into the
// alternate file; GCC's (from clang's assembler, version 5, or GCC's own)
// name it themselves.  Which file could not be opened is said once.
TEST(LocusSharedDebug, WithoutTheAlternateFileTheLinesAndFramesStay) {
  struct Case {
    const char* program;  // before the sharing; the shared one is in shared/
    const char* alternate;
    bool directory_lost;
  };
  const Case cases[] = {{"alt/c-one", "c.debug", true},      {"alt/c-two", "c.debug", true},
                        {"alt/cxx-first", "cxx.debug", true}, {"alt/cxx-second", "cxx.debug", true},
                        {"alt/gcc-one", "gcc.debug", false},  {"alt/gcc-two", "gcc.debug", false},
                        {"dwz/gcc5", "gcc5.debug", false}};
  for (const Case& c : cases) {
    const std::string name = file_base_name(c.program);
    const std::string folder = std::string(c.program).substr(0, std::string(c.program).find('/'));
    test_common::Scratch alone;
    const std::string program =
        alone.write(name, fixture::read_file(kDwarf + folder + "/shared/" + name));
    Answers before = locus("", kDwarf + c.program, c.program);
    Answers after = locus("", program, c.program);
    EXPECT_EQ(after.status, 0) << c.program;
    EXPECT_EQ(after.err, LOCUS_PATH ": " + program +
                             ": warning: cannot open alternate debug file " + c.alternate + "\n")
        << c.program;
    EXPECT_TRUE(after.out == (c.directory_lost ? without_directory(before.out) : before.out))
        << c.program;
    // With the functions and inlined frames asked for as well.
    Answers full_before = locus("-a -f -i -C", kDwarf + c.program, c.program);
    Answers full = locus("-a -f -i -C", program, c.program);
    EXPECT_EQ(full.status, 0) << c.program;
    EXPECT_GT(expect_frames_kept(full_before.out, full.out, c.directory_lost, c.program), 0)
        << c.program;
  }
}

// Without the alternate file, the outermost frame of an answer, a function
// of its own whose name was kept there, takes the name of the symbol at
// the function's entry, in each of its parts: main of gcc5 is entered at
// 0x1890, the first of its ranges [0x1890, 0x1972) and [0x1869, 0x188d)
// (its ".cold" part, below, has the symbol main.cold); build at build
// (0x1990, its ".cold" part build.cold at 0x1a1b) and report at report.
// The frames of inlined calls, named only in the alternate file, are "??".
// Alone and in a run, forwards and backwards.
TEST(LocusSharedDebug, WithoutTheAlternateFileTheOutermostFrameHasItsSymbolsName) {
  struct Case {
    const char* address;  // as -a prints it
    std::vector<std::string> names;  // innermost first
  };
  struct Program {
    const char* shared;
    std::vector<Case> cases;
  };
  const Program programs[] = {
      {"dwz/shared/gcc5",
       {{"0x00001869", {"??", "??", "main"}},             // mark, fill_range in main's .cold part
        {"0x000018f0", {"??", "??", "??", "main"}},       // slot_of, mark, fill_range in main
        {"0x00001890", {"main"}},
        {"0x00001a43", {"??", "??", "build"}},            // mark, fill_range in build's .cold part
        {"0x000019d1", {"??", "??", "build"}},            // slot_of, mark in build
        {"0x00001839", {"report"}},
        {"0x00001980", {"scale.constprop.0"}}}},
      {"alt/shared/gcc-one",
       {{"0x00001691", {"??", "main"}}, {"0x000016fc", {"??", "walk"}}, {"0x00001650", {"main"}}}},
      {"alt/shared/c-one", {{"0x000016de", {"??", "main"}}, {"0x00001630", {"main"}}}},
  };
  for (const Program& p : programs) {
    test_common::Scratch alone;
    const std::string program =
        alone.write(file_base_name(p.shared), fixture::read_file(kDwarf + p.shared));
    std::vector<std::string> addresses;
    for (const Case& c : p.cases) addresses.push_back(c.address);
    std::vector<std::vector<std::string>> runs = {
        addresses, std::vector<std::string>(addresses.rbegin(), addresses.rend())};
    for (const std::string& a : addresses) runs.push_back({a});
    for (const std::vector<std::string>& run : runs) {
      const LocusRun answers = run_locus("-a -f -i", program, run);
      EXPECT_EQ(answers.status, 0) << p.shared;
      const std::map<std::string, Frames> frames = frames_by_address(answers.out);
      EXPECT_EQ(frames.size(), run.size()) << p.shared << " run of " << run.size();
      for (const Case& c : p.cases) {
        auto found = frames.find(c.address);
        if (found == frames.end()) continue;  // not in this run
        std::vector<std::string> names;
        for (const auto& frame : found->second) names.push_back(frame.first);
        EXPECT_EQ(names, c.names) << p.shared << " " << c.address << " in a run of "
                                  << run.size();
      }
    }
  }
}

// Without the alternate file, an answer in an inlined call whose name was
// kept there is "??"; in a run with -f and without -i (no inlined callers
// asked for), the next answer is the one it gives alone.  Past scale's
// end (0x1989, still covered by its row of line 29) DWARF names no
// function, and the symbol covering the address, scale.constprop.0, does.
TEST(LocusSharedDebug, WithoutTheAlternateFileAnUnnamedInlinedAnswerLeavesTheNextAlone) {
  const std::map<std::string, std::string> answer = {
      {"0x1869", "??\n/src/table.h:15\n"},
      {"0x18f0", "??\n/src/table.h:9\n"},
      {"0x1a43", "??\n/src/table.h:15\n"},
      {"0x1989", "scale.constprop.0\n/src/table.h:29\n"},
  };
  const std::vector<std::vector<std::string>> runs = {
      {"0x1989"}, {"0x1869"}, {"0x1869", "0x1989"}, {"0x18f0", "0x1989"},
      {"0x1a43", "0x1989"}, {"0x1989", "0x1869", "0x1989"}};
  test_common::Scratch alone;
  const std::string program =
      alone.write("gcc5", fixture::read_file(kDwarf + "dwz/shared/gcc5"));
  for (const std::vector<std::string>& run : runs) {
    std::string wanted, asked;
    for (const std::string& a : run) {
      wanted += answer.at(a);
      asked += " " + a;
    }
    const LocusRun answers = run_locus("-f", program, run);
    EXPECT_EQ(answers.status, 0) << asked;
    EXPECT_EQ(answers.out, wanted) << "asked" << asked;
  }
}

// A damaged alternate file: names are lost where it cannot be read, the
// lines and frames stay (with the compilation directory when its string is
// readable).
TEST(LocusSharedDebug, ADamagedAlternateFileCostsNamesNotLines) {
  const std::string program = "cxx-first";
  const fixture::byte_vector alt = fixture::read_file(kDwarf + "alt/shared/cxx.debug");
  test_common::Opened opened(kDwarf + "alt/shared/cxx.debug", "elf32-i386", obk_object);
  ASSERT_NE(opened.h, nullptr);
  // The alternate file with a section's contents overwritten.
  auto overwritten = [&](const char* section, uint8_t value) {
    obk_section* s = obk_section_by_name(opened, section);
    fixture::byte_vector bytes = alt;
    if (s != nullptr)
      std::fill_n(bytes.begin() + s->filepos, s->size, value);
    return bytes;
  };
  struct Case {
    const char* what;
    fixture::byte_vector bytes;
    bool directory_kept;
  };
  const Case cases[] = {
      {"cut short", fixture::byte_vector(alt.begin(), alt.begin() + 4096), false},
      {"entries overwritten", overwritten(".debug_info", 0xff), true},
      {"abbreviations overwritten", overwritten(".debug_abbrev", 0x7f), true},
      {"line tables overwritten", overwritten(".debug_line", 0xff), true},
      {"strings emptied", overwritten(".debug_str", 0), false},
  };
  Answers before = locus("", kDwarf + "alt/" + program, "alt/" + program);
  Answers full_before = locus("-a -f -i -C", kDwarf + "alt/" + program, "alt/" + program);
  for (const Case& c : cases) {
    test_common::Scratch dir;
    const std::string path =
        dir.write(program, fixture::read_file(kDwarf + "alt/shared/" + program));
    dir.write("cxx.debug", c.bytes);
    Answers after = locus("", path, "alt/" + program);
    EXPECT_EQ(after.status, 0) << c.what;
    EXPECT_TRUE(after.out == (c.directory_kept ? before.out : without_directory(before.out)))
        << c.what;
    Answers full = locus("-a -f -i -C", path, "alt/" + program);
    EXPECT_EQ(full.status, 0) << c.what;
    expect_frames_kept(full_before.out, full.out, !c.directory_kept, c.what);
  }
}

// The alternate file must be the build that the link's id names: one of
// another build (alt-stale/c.debug, made from the same sources at -O0,
// which would name the inlined dist2 "int"), or the right one with its
// build id changed or unreadable, is passed over.  With none that fits,
// locus answers as without an alternate file; a right one later in the
// search (beside the program in .debug/) is taken over a wrong one first.
TEST(LocusSharedDebug, AnAlternateFileOfAnotherBuildIsNotTaken) {
  const std::string program = "c-one";
  const fixture::byte_vector right = fixture::read_file(kDwarf + "alt/shared/c.debug");
  test_common::Opened opened(kDwarf + "alt/shared/c.debug", "elf32-i386", obk_object);
  ASSERT_NE(opened.h, nullptr);
  obk_section* note = obk_section_by_name(opened, ".note.gnu.build-id");
  ASSERT_NE(note, nullptr);
  ASSERT_GT(note->size, 16u);
  // The note is name size, id size and type, "GNU", then the id.
  auto changed = [&](size_t at) {
    fixture::byte_vector bytes = right;
    bytes[note->filepos + at] ^= 1;
    return bytes;
  };
  struct Case {
    const char* what;
    fixture::byte_vector first;  // beside the program
    bool right_behind;           // the right file in .debug/ beside it
  };
  const Case cases[] = {
      {"a stale alternate file", fixture::read_file(kDwarf + "alt-stale/c.debug"), false},
      {"another build id", changed(16 + 7), false},
      {"no build id (the note's type changed)", changed(8), false},
      {"a stale one before the right one", fixture::read_file(kDwarf + "alt-stale/c.debug"),
       true},
  };
  test_common::Scratch missing_dir;
  const std::string missing_program =
      missing_dir.write(program, fixture::read_file(kDwarf + "alt/shared/" + program));
  const Answers missing = locus("-a -f -i -C", missing_program, "alt/" + program);
  const Answers with = locus("-a -f -i -C", kDwarf + "alt/shared/" + program, "alt/" + program);
  ASSERT_EQ(with.err, "");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test_common::Scratch dir;
    const std::string path =
        dir.write(program, fixture::read_file(kDwarf + "alt/shared/" + program));
    dir.write("c.debug", c.first);
    if (c.right_behind) dir.write(".debug/c.debug", right);
    const Answers got = locus("-a -f -i -C", path, "alt/" + program);
    EXPECT_EQ(got.status, 0);
    if (c.right_behind) {
      EXPECT_EQ(got.err, "");
      EXPECT_TRUE(got.out == with.out);
      continue;
    }
    // Frames and lines kept, the names kept in the alternate file "??".
    EXPECT_EQ(got.err,
              LOCUS_PATH ": " + path + ": warning: cannot open alternate debug file c.debug\n");
    EXPECT_TRUE(got.out == missing.out);
    EXPECT_GT(expect_frames_kept(with.out, got.out, true, c.what), 0);
    EXPECT_NE(got.out.find("??\n./geom.h:5\nmain\none.c:7\n"), std::string::npos);
  }
}

// The alternate file's name is a FIFO or a directory: it is passed over at
// once, as a missing one is (opening a FIFO would wait for a writer).
TEST(LocusSharedDebug, AnAlternateFileThatIsNoRegularFileIsNotOpened) {
  Answers missing;
  {
    test_common::Scratch dir;
    missing = locus("-f -i", dir.write("c-one", fixture::read_file(kDwarf + "alt/shared/c-one")),
                    "alt/c-one");
  }
  for (const char* kind : {"fifo", "directory"}) {
    test_common::Scratch dir;
    const std::string program =
        dir.write("c-one", fixture::read_file(kDwarf + "alt/shared/c-one"));
    if (std::string(kind) == "fifo")
      ASSERT_EQ(mkfifo(dir.path("c.debug").c_str(), 0600), 0);
    else
      ASSERT_EQ(mkdir(dir.path("c.debug").c_str(), 0700), 0);
    test_common::ShellResult r = test_common::run_shell(
        "timeout 60 '" LOCUS_PATH "' -f -i -e '" + program + "' < '" + kDwarf +
            "alt/c-one.addr'",
        false);
    EXPECT_EQ(r.status, 0) << kind;
    EXPECT_TRUE(r.output == missing.out) << kind;
  }
}

}  // namespace
