// The tallyrep program on its fixtures: messages and statuses of broken
// and hostile profile files and bad command lines, the sums it writes,
// and the call graph of a real profiled program (tests/fixtures/tallyrep/
// profiled.c) checked against the calls its source makes.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "fixture_builder.h"
#include "tests/common/scratch.h"
#include "tests/common/shell.h"
#include "tests/common/spawned.h"
#include "tests/obk/dwarf/nesting_fixtures.h"

extern char** environ;

namespace {

const std::string kDir = std::string(VT_FIXTURES) + "/tallyrep";

struct run_result {
  int status = -1;
  std::string out;
  std::string err;
};

std::string slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

// Runs tallyrep in a folder with standard input from a file and settings
// added to its environment, collecting both outputs and the exit status.
run_result run(std::vector<std::string> args, const std::string& cwd = kDir,
               const std::string& input = "/dev/null", std::vector<std::string> env = {}) {
  run_result result;
  test_common::Scratch scratch;
  const std::string out_path = scratch.path("out"), err_path = scratch.path("err");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  posix_spawn_file_actions_addopen(&actions, 0, input.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  args.insert(args.begin(), "tallyrep");
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (char** e = environ; *e != nullptr; ++e) envp.push_back(*e);
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawn(&pid, TALLYREP_PATH, &actions, nullptr, argv.data(), envp.data()) == 0) {
    int status = 0;
    waitpid(pid, &status, 0);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  posix_spawn_file_actions_destroy(&actions);
  result.out = slurp(out_path);
  result.err = slurp(err_path);
  return result;
}

std::string describe(const std::vector<std::string>& args) {
  std::string s;
  for (const std::string& a : args) s += a + " ";
  return s;
}

// ---- Messages and statuses --------------------------------------------------

struct message_case {
  std::vector<std::string> args;
  std::string err;
  int status;
};

TEST(TallyrepMessages, BrokenFilesAndCommandLines) {
  const message_case cases[] = {
      // Profile files too short or not of the layout asked for.
      {{"prog", "empty.gmon"}, "empty.gmon: file too short to be a gmon file\n", 1},
      {{"prog", "short.gmon"}, "short.gmon: file too short to be a gmon file\n", 1},
      {{"-O", "m", "prog", "bsd.gmon"}, "tallyrep: file `bsd.gmon' has bad magic cookie\n", 1},
      {{"-O", "4", "prog", "bsd.gmon"}, "tallyrep: file `bsd.gmon' has bad magic cookie\n", 1},
      {{"prog", "version2.gmon"}, "tallyrep: file `version2.gmon' has unsupported version 2\n", 1},
      {{"prog", "bad-tag.gmon"}, "tallyrep: bad-tag.gmon: found bad tag 7 (file corrupted?)\n", 1},
      // Records cut short.
      {{"prog", "cut-hist-header.gmon"}, "tallyrep: cut-hist-header.gmon: unexpected end of file\n",
       1},
      {{"prog", "cut-samples.gmon"},
       "tallyrep: cut-samples.gmon: unexpected EOF after reading 3 of 128 samples\n", 1},
      {{"prog", "huge-bins.gmon"},
       "tallyrep: huge-bins.gmon: unexpected EOF after reading 2 of 4294967295 samples\n", 1},
      {{"prog", "cut-arc.gmon"}, "tallyrep: cut-arc.gmon: unexpected end of file\n", 1},
      {{"prog", "cut-bb-count.gmon"}, "tallyrep: cut-bb-count.gmon: unexpected end of file\n", 1},
      {{"-l", "prog", "cut-bb.gmon"}, "tallyrep: cut-bb.gmon: unexpected end of file\n", 1},
      // Histogram records that do not fit together.
      {{"prog", "both.gmon", "overlap.gmon"}, "tallyrep: overlapping histogram records\n", 1},
      {{"prog", "same-range-bins.gmon"}, "tallyrep: overlapping histogram records\n", 1},
      {{"prog", "split.gmon", "flat.gmon"},
       "tallyrep: found a symbol that covers several histogram records", 1},
      {{"prog", "other-scale.gmon"}, "tallyrep: different scales in histogram records", 1},
      {{"prog", "other-dimension.gmon"},
       "tallyrep: dimension unit changed between histogram records\n"
       "tallyrep: from 'seconds'\ntallyrep: to 'cycles'\n",
       1},
      {{"prog", "other-abbreviation.gmon"},
       "tallyrep: dimension abbreviation changed between histogram records\n"
       "tallyrep: from 's'\ntallyrep: to 'S'\n",
       1},
      // BSD layouts.
      {{"prog", "bsd-negative.gmon"},
       "tallyrep: file 'bsd-negative.gmon' does not appear to be in gmon.out format\n", 1},
      {{"prog", "bsd-reversed.gmon"},
       "tallyrep: file 'bsd-reversed.gmon' does not appear to be in gmon.out format\n", 1},
      {{"prog", "bsd-cut.gmon"}, "tallyrep: unexpected EOF after reading 4/128 bins\n", 1},
      {{"prog", "bsd-huge.gmon"}, "tallyrep: unexpected EOF after reading 4/1073741817 bins\n", 1},
      {{"prog", "bsd44.gmon", "bsd44-rate1000.gmon"},
       "bsd44-rate1000.gmon: profiling rate incompatible with first gmon file\n", 1},
      {{"prog", "bsd.gmon", "bsd-other-range.gmon"},
       "bsd-other-range.gmon: incompatible with first gmon file\n", 1},
      // Files that are not there or not files.
      {{"prog", "."}, ".: Is a directory\n", 1},
      {{"prog", "missing.gmon"}, "missing.gmon: No such file or directory\n", 1},
      {{"prog"}, "gmon.out: No such file or directory\n", 1},
      {{}, "a.out: No such file or directory\n", 1},
      // Executables.
      {{"both.gmon"}, "tallyrep: both.gmon: not in executable format\n", 1},
      {{".", "both.gmon"}, "tallyrep: .: not in executable format\n", 1},
      {{"no-text.exe"}, "tallyrep: can't find .text section in no-text.exe\n", 1},
      {{"no-symbols.exe"}, "tallyrep: file `no-symbols.exe' has no symbols\n", 1},
      {{"-S", "missing.txt", "prog", "both.gmon"}, "tallyrep: could not open missing.txt.\n", 1},
      {{"-S", "data.syms", "prog", "both.gmon"}, "tallyrep: file `data.syms' has no symbols\n", 1},
      // Command lines.
      {{"-O", "x", "prog"}, "tallyrep: unknown file format x\n", 1},
      {{"--demangle=bogus", "prog"}, "tallyrep: unknown demangling style `bogus'\n", 1},
      {{"-r", "-R", "map", "prog"},
       "tallyrep: Only one of --function-ordering and --file-ordering may be specified.\n", 1},
      {{"-O", "p", "prog", "both.gmon"},
       "tallyrep: sorry, file format `prof' is not yet supported\n", 1},
      {{"-p", "prog", "arcs.gmon"}, "tallyrep: gmon.out file is missing histogram\n", 1},
      {{"-q", "prog", "flat.gmon"}, "tallyrep: gmon.out file is missing call-graph data\n", 1},
      // Function-mapping files.
      {{"-R", "nosuch.map", "prog"}, "tallyrep: could not open nosuch.map.\n", 1},
      {{"-R", "bad.map", "prog"}, "tallyrep: unable to parse mapping file bad.map.\n", 1},
      {{"-R", "cut.map", "prog"}, "tallyrep: unable to parse mapping file cut.map.\n", 1},
      // Block counts without line granularity are read and dropped.
      {{"prog", "bb.gmon"},
       "tallyrep: warning: ignoring basic-block exec counts (use -l or --line)\n", 0},
  };
  for (const message_case& c : cases) {
    const run_result r = run(c.args);
    EXPECT_EQ(r.err, c.err) << describe(c.args);
    EXPECT_EQ(r.status, c.status) << describe(c.args);
  }
}

TEST(TallyrepMessages, UnknownOptionGetsTheUsageOnStandardError) {
  const run_result r = run({"-j", "prog"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err.rfind("tallyrep: invalid option -- j\nUsage: tallyrep [-[abcDhilLsTvwxyz]]", 0),
            0u)
      << r.err;
  EXPECT_NE(r.err.find("\t[image-file] [profile-file...]\n"), std::string::npos);
  EXPECT_EQ(r.err.find("Report bugs"), std::string::npos);
}

TEST(TallyrepMessages, HelpVersionAndDebugLevel) {
  const run_result help = run({"-h"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.out.rfind("Usage: tallyrep [-[abcDhilLsTvwxyz]]", 0), 0u);
  EXPECT_NE(help.out.find("[image-file] [profile-file...]\nReport bugs to "), std::string::npos);

  const struct {
    std::vector<std::string> args;
    std::string first_line;
  } levels[] = {
      {{"-d4", "-v"}, "[main] debug-level=0x5\n"},
      {{"-d", "-v"}, "[main] debug-level=0xffffffff\n"},
      {{"--debug=2", "-d8", "-v"}, "[main] debug-level=0x3\n[main] debug-level=0xb\n"},
  };
  for (const auto& l : levels) {
    const run_result r = run(l.args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.rfind(l.first_line + "Vesk tallyrep (Vesk Tarnel) ", 0), 0u) << r.out;
  }
}

// ---- Sums ---------------------------------------------------------------------

// Runs in a scratch folder, where the sum is written.
class TallyrepSum : public ::testing::Test {
 protected:
  std::string fixture(const std::string& name) { return kDir + "/" + name; }
  std::string dir() const { return scratch_.path(); }
  std::string sum_file() const { return scratch_.path("gmon.sum"); }

  test_common::Scratch scratch_;
};

// -s writes the sum and prints no listing; the expected bytes are built by
// make_tallyrep_fixtures from the numbers the profiles were made of.
TEST_F(TallyrepSum, WritesTheSumByteForByte) {
  const struct {
    std::vector<std::string> options;
    std::vector<std::string> profiles;
    const char* expected;
  } cases[] = {
      {{}, {"both.gmon"}, "both-sum.expected"},
      {{}, {"both.gmon", "both.gmon"}, "both2-sum.expected"},
      {{}, {"wrap.gmon", "wrap.gmon"}, "wrap-sum.expected"},  // 0x10000 is written as 0
      {{}, {"bb.gmon"}, "bb-sum.expected"},
      {{}, {"bb0.gmon"}, "bb-sum.expected"},
      // A BSD file leaves histogram and arcs as the kinds read: the block
      // counts read before it are not written.
      {{}, {"bb.gmon", "bsd-noarcs.gmon"}, "flat.gmon"},
      // Old BSD header: the rate is this machine's clock rate.
      {{"-O", "b"}, {"bsd.gmon"}, "bsd-sum.expected"},
      // 4.4BSD header: asked for, or the rate read differs from the clock.
      {{"-O", "4"}, {"bsd44.gmon"}, "bsd44-sum.expected"},
      {{"-O", "b"}, {"bsd44.gmon"}, "bsd44-sum.expected"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = c.options;
    args.push_back("-s");
    args.push_back(fixture("prog"));
    for (const std::string& p : c.profiles) args.push_back(fixture(p));
    std::filesystem::remove(sum_file());
    const run_result r = run(args, dir());
    EXPECT_EQ(r.status, 0) << describe(args) << r.err;
    EXPECT_EQ(r.out, "") << describe(args);
    EXPECT_EQ(slurp(sum_file()), slurp(fixture(c.expected))) << describe(args);
  }
}

// Standard input for "-", the old BSD layout (read at this machine's
// clock rate, 100 ticks a second), the histogram cut in two records and
// the symbols listed in a file give the listings of the tagged file and
// the executable they were made from.
TEST(TallyrepInputs, EquivalentProfilesGiveTheSameListing) {
  const run_result reference = run({"-b", "prog", "both.gmon"});
  ASSERT_EQ(reference.status, 0);
  ASSERT_NE(reference.out.find("Call graph"), std::string::npos);
  const struct {
    std::vector<std::string> args;
    std::string input;
  } cases[] = {
      {{"-b", "prog", "-"}, kDir + "/both.gmon"},
      {{"-b", "prog", "bsd.gmon"}, "/dev/null"},
      {{"-b", "-O", "b", "prog", "bsd.gmon"}, "/dev/null"},
      {{"-b", "prog", "split.gmon", "arcs.gmon"}, "/dev/null"},
      {{"-b", "prog", "arcs.gmon", "-"}, kDir + "/flat.gmon"},
      // The symbols from a listing in place of the executable's.
      {{"-b", "-S", "prog.syms", "prog", "both.gmon"}, "/dev/null"},
  };
  for (const auto& c : cases) {
    const run_result r = run(c.args, kDir, c.input);
    EXPECT_EQ(r.status, 0) << describe(c.args);
    EXPECT_EQ(r.err, "") << describe(c.args);
    EXPECT_EQ(r.out, reference.out) << describe(c.args);
  }
}

// ---- The real profiled program -------------------------------------------------

using arc_key = std::tuple<std::string, std::string>;

struct call_graph {
  std::map<arc_key, unsigned long> arcs;                // caller, callee -> count
  std::map<std::string, std::pair<unsigned long, unsigned long>> calls;  // calls, self calls
  std::map<std::string, int> cycle_of;                  // member -> cycle number
  std::map<int, std::pair<unsigned long, unsigned long>> cycles;  // outside, inside calls
};

// Reads the arcs out of a call-graph listing (-b -q): the lines below a
// function's own line are its callees.
call_graph parse_call_graph(const std::string& text) {
  static const std::regex own(
      R"(^\[\d+\]\s+[\d.]+\s+[\d.]+\s+[\d.]+\s+(?:(\d+)(?:\+(\d+))?\s+)?(\S+)(?: <cycle (\d+)>)? \[\d+\]$)");
  static const std::regex whole(
      R"(^\[\d+\]\s+[\d.]+\s+[\d.]+\s+[\d.]+\s+(\d+)(?:\+(\d+))?\s+<cycle (\d+) as a whole> \[\d+\]$)");
  static const std::regex line(
      R"(^\s+(?:[\d.]+\s+[\d.]+\s+)?(\d+)(?:/\d+)?\s+(\S+)(?: <cycle \d+>)? [\[(]\d+[\])]$)");
  call_graph g;
  std::istringstream in(text);
  std::string l;
  std::string function;  // the entry's function once its own line was read
  while (std::getline(in, l)) {
    std::smatch m;
    if (l.rfind("-----", 0) == 0) {
      function.clear();
    } else if (std::regex_match(l, m, whole)) {
      g.cycles[std::stoi(m[3])] = {std::stoul(m[1]), m[2].matched ? std::stoul(m[2]) : 0};
      function = "<cycle>";
    } else if (std::regex_match(l, m, own)) {
      function = m[3];
      g.calls[function] = {m[1].matched ? std::stoul(m[1]) : 0, m[2].matched ? std::stoul(m[2]) : 0};
      if (m[4].matched) g.cycle_of[function] = std::stoi(m[4]);
    } else if (!function.empty() && function != "<cycle>" && std::regex_match(l, m, line)) {
      g.arcs[{function, m[2]}] = std::stoul(m[1]);
    }
  }
  return g;
}

// What profiled.c does, worked out from its source.
const std::map<arc_key, unsigned long> kProfiledArcs = {
    {{"main", "stage_a"}, 50},     {{"main", "stage_b"}, 20},     {{"main", "is_odd"}, 1},
    {{"main", "factorial"}, 4},    {{"stage_a", "spin"}, 350},    {{"stage_b", "spin"}, 60},
    {{"stage_b", "is_even"}, 20},  {{"is_even", "is_odd"}, 103},  {{"is_odd", "is_even"}, 104},
    {{"is_even", "spin"}, 103},    {{"is_odd", "spin"}, 104},     {{"factorial", "factorial"}, 16},
    {{"factorial", "spin"}, 20},
};

void expect_profiled_graph(const std::string& listing, unsigned long factor) {
  const call_graph g = parse_call_graph(listing);
  std::map<arc_key, unsigned long> expected;
  for (const auto& [key, count] : kProfiledArcs) expected[key] = count * factor;
  EXPECT_EQ(g.arcs, expected) << listing;

  const std::map<std::string, std::pair<unsigned long, unsigned long>> calls = {
      {"spin", {637 * factor, 0}},      {"stage_a", {50 * factor, 0}},
      {"stage_b", {20 * factor, 0}},    {"is_even", {124 * factor, 0}},
      {"is_odd", {104 * factor, 0}},    {"factorial", {4 * factor, 16 * factor}},
  };
  for (const auto& [name, c] : calls) {
    ASSERT_EQ(g.calls.count(name), 1u) << name << "\n" << listing;
    EXPECT_EQ(g.calls.at(name), c) << name;
  }
  EXPECT_EQ(g.calls.count("never_called"), 0u);
  // The mutually recursive pair is the one cycle: 21 calls come from
  // outside it, 207 pass between its members.
  const std::map<std::string, int> cycle_of = {{"is_even", 1}, {"is_odd", 1}};
  EXPECT_EQ(g.cycle_of, cycle_of);
  const std::map<int, std::pair<unsigned long, unsigned long>> cycles = {
      {1, {21 * factor, 207 * factor}}};
  EXPECT_EQ(g.cycles, cycles);
}

// The seconds the flat profile accounts for (its last cumulative figure).
double flat_seconds(const std::string& listing) {
  static const std::regex row(R"(^\s*[\d.]+\s+([\d.]+)\s+[\d.]+\s.*$)");
  double last = -1;
  std::istringstream in(listing);
  std::string l;
  while (std::getline(in, l)) {
    std::smatch m;
    if (std::regex_match(l, m, row)) last = std::stod(m[1]);
  }
  return last;
}

TEST(TallyrepRealProfile, CallCountsAreTheProgramsCalls) {
  for (const char* file : {"profiled-1.gmon", "profiled-2.gmon"}) {
    const run_result r = run({"-b", "-q", "profiled", file});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    expect_profiled_graph(r.out, 1);
  }
}

TEST_F(TallyrepSum, TwoRunsSumToDoubleTheCalls) {
  // Both files on one command line.
  const run_result both = run({"-b", "-q", "profiled", "profiled-1.gmon", "profiled-2.gmon"});
  ASSERT_EQ(both.status, 0) << both.err;
  expect_profiled_graph(both.out, 2);

  // The sum file, and the sum of one file read back.
  const std::string exe = fixture("profiled");
  ASSERT_EQ(run({"-s", exe, fixture("profiled-1.gmon"), fixture("profiled-2.gmon")}, dir()).status, 0);
  const run_result summed = run({"-b", "-q", exe, "gmon.sum"}, dir());
  ASSERT_EQ(summed.status, 0) << summed.err;
  expect_profiled_graph(summed.out, 2);
  EXPECT_EQ(summed.out, both.out);

  ASSERT_EQ(run({"-s", exe, fixture("profiled-1.gmon")}, dir()).status, 0);
  const run_result again = run({"-b", "-q", exe, "gmon.sum"}, dir());
  expect_profiled_graph(again.out, 1);

  // The histograms add up too.
  const double one = flat_seconds(run({"-b", "-p", "profiled", "profiled-1.gmon"}).out);
  const double two = flat_seconds(run({"-b", "-p", "profiled", "profiled-2.gmon"}).out);
  const double sum = flat_seconds(run({"-b", "-p", exe, "gmon.sum"}, dir()).out);
  const double pair =
      flat_seconds(run({"-b", "-p", "profiled", "profiled-1.gmon", "profiled-2.gmon"}).out);
  EXPECT_GT(one, 0.0);
  EXPECT_DOUBLE_EQ(sum, one);
  EXPECT_NEAR(pair, one + two, 0.0051);
}

// ---- Lines, block counts and calls found in the code -----------------------------

// With line granularity every caller is named by the line of its call,
// as profiled.c shows them, and the flat profile's busiest line is the
// loop of spin.
TEST(TallyrepRealProfile, LinesAreTheLinesOfTheSource) {
  const run_result r = run({"-b", "-l", "profiled", "profiled-1.gmon"});
  ASSERT_EQ(r.status, 0) << r.err;
  static const std::regex named(R"((\w+) \(profiled\.c:(\d+) @ [0-9a-f]+\))");
  static const std::regex flat_row(R"(^\s*[\d.]+\s+[\d.]+\s+[\d.]+\s.*$)");
  std::map<std::string, std::set<std::string>> callers;  // callee -> caller:line
  std::vector<std::string> parents;
  std::string first_flat;
  bool in_graph = false, below_own_line = false;
  std::istringstream in(r.out);
  std::string l;
  while (std::getline(in, l)) {
    std::smatch m;
    if (!in_graph) {
      if (first_flat.empty() && std::regex_match(l, flat_row) && std::regex_search(l, m, named))
        first_flat = std::string(m[1]) + ":" + std::string(m[2]);
      in_graph = l.rfind("index % time", 0) == 0;
    } else if (l.rfind("-----", 0) == 0) {
      parents.clear();
      below_own_line = false;
    } else if (below_own_line || !std::regex_search(l, m, named)) {
      continue;
    } else if (l.rfind("[", 0) == 0) {
      for (const std::string& p : parents) callers[m[1]].insert(p);
      below_own_line = true;
    } else {
      parents.push_back(std::string(m[1]) + ":" + std::string(m[2]));
    }
  }
  EXPECT_EQ(first_flat, "spin:22");
  const std::map<std::string, std::set<std::string>> expected = {
      {"spin", {"factorial:41", "stage_b:50", "is_even:36", "is_odd:30", "stage_a:46"}},
      {"is_even", {"stage_b:51", "is_odd:31"}},
      {"is_odd", {"main:59", "is_even:37"}},
      {"stage_a", {"main:57"}},
      {"factorial", {"main:60", "factorial:42"}},
      {"stage_b", {"main:58"}},
  };
  EXPECT_EQ(callers, expected) << r.out;
}

// A histogram of a tick in every two bytes of [low, high).
fixture::byte_vector tick_every_two_bytes(uint32_t low, uint32_t high) {
  std::string dimension = "seconds";
  dimension.resize(15, '\0');
  fixture::Bytes profile;
  profile.raw("gmon").u32(1).fill(12);
  profile.u8(0).u32(low).u32(high).u32((high - low) / 2).u32(100).raw(dimension).u8('s');
  for (uint32_t at = low; at < high; at += 2) profile.u16(1);
  return profile.data();
}

// The same over a program's code, the instruction addresses of its address
// list.
fixture::byte_vector tick_every_two_bytes(const std::string& address_list) {
  std::ifstream listed(address_list);
  std::vector<uint32_t> code;
  for (std::string address; listed >> address;)
    code.push_back(static_cast<uint32_t>(std::stoul(address, nullptr, 16)));
  if (code.empty()) return {};
  return tick_every_two_bytes(code.front() & ~1u, (code.back() & ~1u) + 2);
}

// A program whose debugging information dwz compressed (tests/fixtures/
// dwarf/alt and dwarf/dwz: into an alternate file, or within the program)
// lists the lines it listed before: a tick in every two bytes of its code
// names each line with its function, the inlined ones among them.
TEST(TallyrepLines, SharedOutDebuggingInformationListsTheSameLines) {
  const std::string dwarf = std::string(VT_FIXTURES) + "/dwarf/";
  struct Case {
    const char* program;   // before (and its address list)
    const char* shared;    // after
    const char* inlined;   // a line of an inlined function
  };
  const Case cases[] = {
      {"alt/c-two", "alt/shared/c-two", " dist2 (geom.h:6 @ "},
      {"dwz/gcc5", "dwz/shared/gcc5", " mark (table.h:15 @ "},
      {"dwz/gcc5", "dwz/gcc5-dwz", " mark (table.h:15 @ "},
      {"dwz/cxx", "dwz/cxx-dwz", " shelf<book>::weight(book const&) (shelf.h:26 @ "},
  };
  for (const Case& c : cases) {
    test_common::Scratch scratch;
    const std::string gmon =
        scratch.write("gmon.out", tick_every_two_bytes(dwarf + c.program + ".addr"));
    const run_result before = run({"-b", "-l", dwarf + c.program, gmon});
    const run_result after = run({"-b", "-l", dwarf + c.shared, gmon});
    ASSERT_EQ(before.status, 0) << before.err;
    EXPECT_EQ(before.err, "") << c.program;
    EXPECT_NE(before.out.find(c.inlined), std::string::npos) << c.program << before.out;
    EXPECT_EQ(after.status, 0) << c.shared;
    EXPECT_EQ(after.err, "") << c.shared;
    EXPECT_EQ(after.out, before.out) << c.shared;
  }
}

// A program whose function entries nest 300,000 deep (tests/obk/dwarf/
// nesting_fixtures.h, written by the build) is listed line by line, each
// line named by its innermost function, as a shallow one would be: a tick
// in every two bytes gives each of the two lines of .text half the time,
// the first named by main, whose symbol starts there, the second by the
// innermost inlined call.
class TallyrepNesting : public testing::TestWithParam<const char*> {};

TEST_P(TallyrepNesting, EachLineIsNamedByItsInnermostFunction) {
  test_common::Scratch scratch;
  const std::string gmon = scratch.write("gmon.out", tick_every_two_bytes(0x1000, 0x1100));
  const run_result r =
      run({"-b", "-l", std::string(NESTING_FIXTURES) + "/" + GetParam(), gmon});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out,
            "Flat profile:\n"
            "\n"
            "Each sample counts as 0.01 seconds.\n"
            "  %   cumulative   self              self     total           \n"
            " time   seconds   seconds    calls  Ts/call  Ts/call  name    \n"
            " 50.00      0.64     0.64                             inl (a.c:6 @ 1080)\n"
            " 50.00      1.28     0.64                             main (a.c:5 @ 1000)\n");
}

INSTANTIATE_TEST_SUITE_P(Kinds, TallyrepNesting, testing::ValuesIn(nesting::kKinds),
                         [](const testing::TestParamInfo<const char*>& p) {
                           return std::string(p.param);
                         });

// The alternate file's name is a FIFO: tallyrep passes it over at once, as
// a missing one, and says which file it could not open (opening a FIFO
// would wait for a writer).
TEST(TallyrepLines, AnAlternateFileThatIsAFifoIsNotOpened) {
  const std::string dwarf = std::string(VT_FIXTURES) + "/dwarf/";
  test_common::Scratch missing_dir, fifo_dir;
  const fixture::byte_vector profile = tick_every_two_bytes(dwarf + "alt/c-two.addr");
  const fixture::byte_vector program = fixture::read_file(dwarf + "alt/shared/c-two");
  const run_result missing = run({"-b", "-l", missing_dir.write("c-two", program),
                                  missing_dir.write("gmon.out", profile)});
  ASSERT_EQ(missing.status, 0) << missing.err;
  const std::string prog = fifo_dir.write("c-two", program);
  ASSERT_EQ(mkfifo(fifo_dir.path("c.debug").c_str(), 0600), 0);
  test_common::ShellResult r = test_common::run_shell(
      "timeout 60 '" TALLYREP_PATH "' -b -l '" + prog + "' '" +
          fifo_dir.write("gmon.out", profile) + "' 2>/dev/null",
      false);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.output, missing.out);
  EXPECT_EQ(missing.err, "OBK: " + missing_dir.path("c-two") +
                             ": warning: cannot open alternate debug file c.debug\n");
}

// The debug file a debug link names, cut short under the check of its
// CRC (the stand-in for mmap() and read() preloaded into tallyrep cuts it
// once tallyrep opened it and learned its size, before a byte of it was
// read): the run ends with that file's error, before any report; it is no
// file of another CRC, which leaves the lines unknown.  A tick in every two
// bytes of the program's code (tests/fixtures/dwarf/stripped-link.exe,
// .text from 0x1000 to 0x1140).
TEST(TallyrepLines, ADebugFileCutUnderItsCheckEndsTheRun) {
  const std::string dwarf = std::string(VT_FIXTURES) + "/dwarf/";
  test_common::Scratch scratch;
  const std::string program =
      scratch.write("prog", fixture::read_file(dwarf + "stripped-link.exe"));
  const std::string gmon = scratch.write("gmon.out", tick_every_two_bytes(0x1000, 0x1140));
  const std::string debug = scratch.path("linked.debug");
  auto lines = [&](std::vector<std::string> env) {
    scratch.write("linked.debug", fixture::read_file(dwarf + "linked.debug"));
    return run({"-b", "-l", program, gmon}, scratch.path(), "/dev/null", env);
  };
  const run_result whole = lines({});
  ASSERT_EQ(whole.status, 0) << whole.err;
  EXPECT_NE(whole.out.find(" twice (util.c:7 @ "), std::string::npos) << whole.out;

  for (const int size : {0, 3000}) {
    const run_result cut =
        lines({"LD_PRELOAD=" CUT_ON_MAP_PATH, "VT_CUT_PATH=" + debug,
               "VT_CUT_SIZE=" + std::to_string(size)});
    EXPECT_EQ(std::filesystem::file_size(debug), static_cast<uintmax_t>(size));
    EXPECT_EQ(cut.status, 1) << size;
    EXPECT_EQ(cut.out, "") << size;
    EXPECT_EQ(cut.err, "tallyrep: " + debug + ": file truncated\n") << size;
  }

  scratch.write("linked.debug", fixture::read_file(dwarf + "linked.debug"));
  ASSERT_EQ(truncate(debug.c_str(), std::filesystem::file_size(debug) + 4096), 0);
  const run_result other = run({"-b", "-l", program, gmon}, scratch.path());
  EXPECT_EQ(other.status, 0) << other.err;
  EXPECT_EQ(other.err, "");
  EXPECT_NE(other.out.find(" twice\n"), std::string::npos) << other.out;
  EXPECT_EQ(other.out.find("util.c"), std::string::npos) << other.out;
}

// The calls in the code of the profiled program: without call data (a
// BSD file of its histogram alone) the call graph holds exactly them,
// each with a count of 0; with the profile's arcs they add the one call
// that never ran.
TEST(TallyrepRealProfile, CallsFoundInTheCode) {
  // The calls of profiled.c, and of the start-up code: the destructor
  // walk calls deregister_tm_clones, the profiling start-up registers its
  // clean-up with atexit.  Calls through the PLT, into the start of a
  // function's own code and through registers are not taken.
  std::map<arc_key, unsigned long> code_arcs;
  for (const auto& [key, count] : kProfiledArcs) code_arcs[key] = 0;
  code_arcs[{"never_called", "spin"}] = 0;
  code_arcs[{"__do_global_dtors_aux", "deregister_tm_clones"}] = 0;
  code_arcs[{"__gmon_start__", "atexit"}] = 0;

  const run_result stat = run({"-b", "-q", "-z", "-c", "profiled", "profiled-static.gmon"});
  ASSERT_EQ(stat.status, 0) << stat.err;
  EXPECT_EQ(stat.err, "");
  EXPECT_EQ(parse_call_graph(stat.out).arcs, code_arcs) << stat.out;

  // With -z the callers without calls or time are listed too.
  const run_result both = run({"-b", "-q", "-z", "-c", "profiled", "profiled-1.gmon"});
  ASSERT_EQ(both.status, 0) << both.err;
  std::map<arc_key, unsigned long> expected = code_arcs;
  for (const auto& [key, count] : kProfiledArcs) expected[key] = count;
  EXPECT_EQ(parse_call_graph(both.out).arcs, expected) << both.out;
}

// -y writes the annotated source into the current folder, named after
// the source, with what -A prints after its header line.
TEST_F(TallyrepSum, SeparateAnnotationFiles) {
  const run_result r =
      run({"-l", "-A", "-y", "-I", kDir, fixture("blocks"), fixture("blocks.gmon")}, dir());
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  // The listing of the golden case of the same command without -y.
  const std::string listing =
      slurp(std::string(VT_FIXTURES) + "/../tallyrep/cases/blocks-annotated/stdout");
  ASSERT_EQ(listing.rfind("*** File blocks.c:\n", 0), 0u);
  EXPECT_EQ(slurp(dir() + "/blocks.c-ann"), listing.substr(listing.find('\n') + 1));
  EXPECT_FALSE(std::filesystem::exists(kDir + "/blocks.c-ann"));
}

// The files in the scratch folder, by name.
std::set<std::string> files_in(const std::string& dir) {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir))
    names.insert(entry.path().filename().string());
  return names;
}

// A sum or an annotation file that cannot be written whole (the files may
// grow no larger than 100 bytes) is reported with status 1, and leaves
// the file written before as it was, or none when there was none, and no
// temporary file beside it.
TEST_F(TallyrepSum, FileThatCannotBeWrittenWholeLeavesTheEarlierOne) {
  const struct {
    const char* what;
    std::vector<std::string> args;
    const char* file;
  } cases[] = {
      {"the sum", {"-s", fixture("prog"), fixture("both.gmon")}, "gmon.sum"},
      {"an annotated source",
       {"-l", "-A", "-y", "-I", kDir, fixture("blocks"), fixture("blocks.gmon")},
       "blocks.c-ann"},
  };
  for (const auto& c : cases) {
    for (const bool earlier : {true, false}) {
      SCOPED_TRACE(std::string(c.what) + (earlier ? ", over an earlier file" : ", no file yet"));
      std::filesystem::remove(scratch_.path(c.file));
      if (earlier) scratch_.write(c.file, "written before\n");
      std::vector<std::string> args = c.args;
      args.insert(args.begin(), "tallyrep");
      const test_common::Spawned r = test_common::spawn_and_wait(
          {.program = TALLYREP_PATH, .args = args, .file_size_limit = 100, .cwd = dir()});
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.err, std::string(c.file) + ": File too large\n");
      if (earlier) {
        EXPECT_EQ(scratch_.read(c.file), "written before\n");
        EXPECT_EQ(files_in(dir()), std::set<std::string>{c.file});
      } else {
        EXPECT_EQ(files_in(dir()), std::set<std::string>{});
      }
    }
  }
}

// The files written get the permissions that writing them in place would
// give: a new one 0666 less the umask, one written over its own.
TEST_F(TallyrepSum, WrittenFilesKeepThePermissionsOfAPlainOpen) {
  const std::vector<std::string> sum = {"tallyrep", "-s", fixture("prog"), fixture("both.gmon")};
  const std::vector<std::string> annotated = {
      "tallyrep", "-l", "-A", "-y", "-I", kDir, fixture("blocks"), fixture("blocks.gmon")};
  const auto mode_of = [&](const char* name) {
    struct stat st;
    return stat(scratch_.path(name).c_str(), &st) == 0 ? st.st_mode & 07777 : ~0u;
  };
  for (const auto& args : {sum, annotated}) {
    const test_common::Spawned r = test_common::spawn_and_wait(
        {.program = TALLYREP_PATH, .args = args, .umask = 027, .cwd = dir()});
    EXPECT_EQ(r.status, 0) << r.err;
  }
  EXPECT_EQ(mode_of("gmon.sum"), 0640u);
  EXPECT_EQ(mode_of("blocks.c-ann"), 0640u);
  ASSERT_EQ(chmod(sum_file().c_str(), 0604), 0);
  scratch_.write("gmon.sum", "written before\n");
  const test_common::Spawned again = test_common::spawn_and_wait(
      {.program = TALLYREP_PATH, .args = sum, .umask = 077, .cwd = dir()});
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(mode_of("gmon.sum"), 0604u);
  EXPECT_EQ(slurp(sum_file()), slurp(fixture("both-sum.expected")));
}

}  // namespace
