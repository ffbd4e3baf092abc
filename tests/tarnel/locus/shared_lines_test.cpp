// locus on many compile units that all name one line program, asked at an
// address of each: the memory of the run grows with the program, not with
// the program times the units that name it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "tests/common/scratch.h"
#include "tests/common/spawned.h"
#include "tests/obk/dwarf/dwarf_test_util.h"

namespace {

using namespace dwtest;

constexpr uint32_t kUnits = 500;

// locus -e PROGRAM at 0x1001 + 4i for every unit i, its standard output
// into a file of the folder: how it ended, its peak memory, and what it
// printed.
test_common::Spawned run_at_every_unit(const test_common::Scratch& dir,
                                       const std::string& program, std::string* out) {
  test_common::SpawnSettings s;
  s.program = LOCUS_PATH;
  s.args = {LOCUS_PATH, "-e", program};
  for (uint32_t i = 0; i < kUnits; ++i) {
    char address[16];
    std::snprintf(address, sizeof address, "%#x", 0x1001 + 4 * i);
    s.args.emplace_back(address);
  }
  s.stdout_fd = open(dir.path("out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  const test_common::Spawned r = test_common::spawn_and_wait(s);
  if (s.stdout_fd >= 0) close(s.stdout_fd);
  *out = dir.read("out");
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
    std::string out;
    const test_common::Spawned r = run_at_every_unit(dir, dir.write("prog", file), &out);
    ASSERT_TRUE(r.exited) << rows << " rows";
    ASSERT_EQ(r.status, 0) << rows << " rows";
    std::string expected;
    for (uint32_t u = 0; u < kUnits; ++u)
      expected += "/cu/rows.c:" + std::to_string(4 * u + 2) + "\n";
    EXPECT_EQ(out, expected) << rows << " rows";
    peak[i] = r.peak_kib;
  }
  EXPECT_LT(peak[1] - peak[0], kBoundKib) << "peak " << peak[0] << " KiB with " << kFewRows
                                          << " rows, " << peak[1] << " KiB with " << kManyRows;
}

}  // namespace
