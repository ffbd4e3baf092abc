// locus on many compile units that all name one line program, asked at an
// address of each: the memory of the run grows with the program, not with
// the program times the units that name it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/common/scratch.h"
#include "tests/obk/dwarf/dwarf_test_util.h"

extern char** environ;

namespace {

using namespace dwtest;

constexpr uint32_t kUnits = 500;

struct Measured {
  int status = -1;
  long peak_kib = 0;
  std::string out;
};

// locus -e PROGRAM at 0x1001 + 4i for every unit i, its standard output
// into a file of the folder: the exit status, the peak resident memory the
// kernel counted for the process, and what it printed.
Measured run_at_every_unit(const test_common::Scratch& dir, const std::string& program) {
  std::vector<std::string> args = {LOCUS_PATH, "-e", program};
  for (uint32_t i = 0; i < kUnits; ++i) {
    char address[16];
    std::snprintf(address, sizeof address, "%#x", 0x1001 + 4 * i);
    args.emplace_back(address);
  }
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const std::string out_path = dir.path("out");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  Measured r;
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, LOCUS_PATH, &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return r;
  int status = 0;
  rusage usage{};
  if (wait4(pid, &status, 0, &usage) != pid) return r;
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  r.peak_kib = usage.ru_maxrss;
  std::ifstream in(out_path);
  std::ostringstream text;
  text << in.rdbuf();
  r.out = text.str();
  return r;
}

// With 16,000 more rows, a decoding for each of the 500 units would keep
// 8,000,000 more rows (16 bytes each: 128 MB); one decoding shared by all
// keeps 16,000.  The bound leaves room for the sanitizers' own memory.
TEST(LocusSharedLines, MemoryGrowsWithTheProgramNotWithTheUnitsNamingIt) {
  constexpr uint32_t kFewRows = 2000, kManyRows = 18000;
  constexpr long kBoundKib = 16 * 1024;
  test_common::Scratch dir;
  long peak[2] = {0, 0};
  for (int i = 0; i < 2; ++i) {
    const uint32_t rows = i == 0 ? kFewRows : kManyRows;
    // Unit i over [0x1000 + 4i, +4); row r at 0x1000 + r, line r + 1.
    const byte_vector file = units_of_one_program(kUnits, rows, 1, UnitRanges::all, false).build();
    const Measured r = run_at_every_unit(dir, dir.write("prog", file));
    ASSERT_EQ(r.status, 0) << rows << " rows";
    std::string expected;
    for (uint32_t u = 0; u < kUnits; ++u)
      expected += "/cu/rows.c:" + std::to_string(4 * u + 2) + "\n";
    EXPECT_EQ(r.out, expected) << rows << " rows";
    peak[i] = r.peak_kib;
  }
  EXPECT_LT(peak[1] - peak[0], kBoundKib) << "peak " << peak[0] << " KiB with " << kFewRows
                                          << " rows, " << peak[1] << " KiB with " << kManyRows;
}

}  // namespace
