// tallyrep's tables and call graph on records built in memory: duplicate
// symbols and address lookup, cycles against the graph's mutual
// reachability, call chains and cycles of a million functions, and the
// symbol-specification tables.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "obk/obk.h"
#include "tallyrep/tallyrep.h"
#include "tests/common/scratch.h"
#include "tests/support/core/child_process.h"

using namespace tallyrep;

namespace {

class TallyrepParts : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_report_state();
    text_ = obk_section{};
    text_.vma = 0x1000;
    text_.size = 0x100000;
    core.text = &text_;
  }
  void TearDown() override { reset_report_state(); }

  // A main table of count functions 16 bytes apart from 0x1000, named by
  // name_of, finalised like the real one.
  void make_table(size_t count, const char* (*name_of)(size_t) = nullptr) {
    auto* records = static_cast<sym_record*>(std::calloc(count, sizeof(sym_record)));
    for (size_t i = 0; i < count; ++i) {
      sym_record_init(&records[i]);
      records[i].address = 0x1000 + 16 * static_cast<uint32_t>(i);
      records[i].name = name_of != nullptr ? name_of(i) : "f";
      records[i].flags = SYM_FUNCTION | SYM_BB_HEAD;
    }
    symbol_table.base = records;
    symbol_table.len = static_cast<int>(count);
    symbol_table.limit = records + count;
    symtab_finalize(&symbol_table);
  }
  sym_record* sym(size_t i) { return &symbol_table.base[i]; }

  obk_section text_;
};

// ---- Duplicates, end addresses and lookup -----------------------------------

struct record_spec {
  uint32_t address;
  const char* name;
  uint32_t flags;
  uint32_t end = 0;
};

TEST_F(TallyrepParts, DuplicatesAtOneAddressKeepTheBetterSymbol) {
  constexpr uint32_t F = SYM_FUNCTION, S = SYM_STATIC;
  const struct {
    std::vector<record_spec> records;
    const char* kept;
  } cases[] = {
      {{{0x1000, "_start", F}, {0x1000, "start", F}}, "start"},
      {{{0x1000, "start", F}, {0x1000, "_start", F}}, "start"},
      {{{0x1000, "__x", F}, {0x1000, "_y", F}}, "_y"},
      {{{0x1000, "local", F | S}, {0x1000, "global", F}}, "global"},
      {{{0x1000, "global", F}, {0x1000, "local", F | S}}, "global"},
      {{{0x1000, "label", 0}, {0x1000, "func", F}}, "func"},
      {{{0x1000, "", F | S}, {0x1000, "ab", F | S}}, ""},
  };
  for (const auto& c : cases) {
    reset_report_state();
    core.text = &text_;
    // Names live in blocks of their own size, so that a read past an
    // empty name is a read past its block.
    std::vector<char*> names;
    std::vector<sym_record> records(c.records.size());
    for (size_t i = 0; i < records.size(); ++i) {
      names.push_back(strdup(c.records[i].name));
      records[i].address = c.records[i].address;
      records[i].name = names.back();
      records[i].flags = c.records[i].flags;
    }
    symtab table{static_cast<int>(records.size()), records.data(),
                 records.data() + records.size()};
    symtab_finalize(&table);
    ASSERT_EQ(table.len, 1);
    EXPECT_STREQ(table.base[0].name, c.kept);
    for (char* n : names) std::free(n);
  }
}

TEST_F(TallyrepParts, EndAddressesAndLookups) {
  // Ends come from the next record, or the end of the text; a record that
  // already ends early leaves a gap that no lookup finds.  The main table
  // is searched through its own index, any other table directly.
  auto* records = static_cast<sym_record*>(std::calloc(4, sizeof(sym_record)));
  const record_spec specs[] = {{0x1030, "c", SYM_FUNCTION},
                               {0x1000, "a", SYM_FUNCTION},
                               {0x1010, "b", SYM_FUNCTION, 0x1017},
                               {0x1040, "d", SYM_FUNCTION}};
  for (size_t i = 0; i < 4; ++i) {
    records[i].address = specs[i].address;
    records[i].name = specs[i].name;
    records[i].flags = specs[i].flags;
    records[i].end_address = specs[i].end;
  }
  text_.size = 0x50;
  symbol_table = symtab{4, records, records + 4};
  symtab_finalize(&symbol_table);
  ASSERT_EQ(symbol_table.len, 4);
  const uint32_t ends[] = {0x100f, 0x1017, 0x103f, 0x104f};
  for (int i = 0; i < 4; ++i) EXPECT_EQ(symbol_table.base[i].end_address, ends[i]) << i;
  const symtab other = symbol_table;

  const struct {
    uint32_t address;
    const char* found;
  } lookups[] = {
      {0x0fff, nullptr}, {0x1000, "a"},     {0x100f, "a"}, {0x1010, "b"},
      {0x1017, "b"},     {0x1018, nullptr}, {0x102f, nullptr}, {0x1030, "c"},
      {0x1040, "d"},     {0x104f, "d"},     {0x1050, nullptr},
  };
  for (const symtab* table : {static_cast<const symtab*>(&symbol_table), &other}) {
    for (const auto& l : lookups) {
      const sym_record* s = sym_lookup(table, l.address);
      if (l.found == nullptr)
        EXPECT_EQ(s, nullptr) << std::hex << l.address;
      else
        EXPECT_TRUE(s != nullptr && std::strcmp(s->name, l.found) == 0) << std::hex << l.address;
    }
  }
  symtab empty;
  EXPECT_EQ(sym_lookup(&empty, 0x1000), nullptr);
}

// ---- Cycles -------------------------------------------------------------------

const char* numbered_name(size_t i) {
  static std::deque<std::string> names;  // c_str() stays valid as it grows
  while (names.size() <= i) names.push_back("f" + std::to_string(names.size()));
  return names[i].c_str();
}

// On random graphs, two functions share a cycle exactly when each reaches
// the other; callees outside a caller's cycle are numbered before it; a
// cycle's calls are the calls from outside it, its self calls those
// between its members.
TEST_F(TallyrepParts, CyclesAreTheMutuallyReachableGroups) {
  for (unsigned seed = 1; seed <= 40; ++seed) {
    reset_report_state();
    core.text = &text_;
    std::mt19937 random(seed);
    const size_t n = 6 + random() % 40;
    const size_t m = random() % (3 * n);
    make_table(n, numbered_name);
    std::vector<std::vector<bool>> reach(n, std::vector<bool>(n, false));
    struct edge { size_t from, to; uint32_t count; };
    std::vector<edge> edges;
    for (size_t e = 0; e < m; ++e) {
      const size_t a = random() % n, b = random() % n;
      const uint32_t count = 1 + random() % 5;
      sym(b)->calls += count;
      arc_add(sym(a), sym(b), count);
      edges.push_back({a, b, count});
      reach[a][b] = true;
    }
    for (size_t k = 0; k < n; ++k)
      for (size_t i = 0; i < n; ++i)
        if (reach[i][k])
          for (size_t j = 0; j < n; ++j)
            if (reach[k][j]) reach[i][j] = true;

    cg_assemble();

    for (size_t i = 0; i < n; ++i) {
      bool in_group = false;
      for (size_t j = 0; j < n; ++j) {
        if (i == j) continue;
        const bool mutual = reach[i][j] && reach[j][i];
        in_group |= mutual;
        const bool shared = sym(i)->cycle_num != 0 && sym(i)->cycle_num == sym(j)->cycle_num;
        EXPECT_EQ(shared, mutual) << "seed " << seed << " " << i << "," << j;
        if (mutual) EXPECT_EQ(sym(i)->top_order, sym(j)->top_order);
      }
      EXPECT_EQ(sym(i)->cycle_num != 0, in_group) << "seed " << seed << " " << i;
    }
    std::vector<uint64_t> outside(num_cycles() + 1, 0), inside(num_cycles() + 1, 0);
    for (const edge& e : edges) {
      const int ca = sym(e.from)->cycle_num, cb = sym(e.to)->cycle_num;
      if (ca == 0 || ca != cb) {
        if (e.from != e.to) EXPECT_LT(sym(e.to)->top_order, sym(e.from)->top_order) << seed;
        if (cb != 0) outside[cb] += e.count;
      } else if (e.from != e.to) {
        inside[cb] += e.count;
      }
    }
    for (int c = 1; c <= num_cycles(); ++c) {
      EXPECT_EQ(cycle_records[c].calls, outside[c]) << "seed " << seed << " cycle " << c;
      EXPECT_EQ(cycle_records[c].self_calls, inside[c]) << "seed " << seed << " cycle " << c;
    }
  }
}

// A call chain a million functions deep, and the same chain closed into
// one cycle, are numbered without running out of stack.
TEST_F(TallyrepParts, MillionDeepChainsAndCycles) {
  constexpr size_t kCount = 1000000;
  for (const bool ring : {false, true}) {
    reset_report_state();
    core.text = &text_;
    text_.size = 16 * kCount;
    make_table(kCount);
    for (size_t i = 0; i + 1 < kCount; ++i) {
      sym(i + 1)->calls += 1;
      arc_add(sym(i), sym(i + 1), 1);
    }
    if (ring) {
      sym(0)->calls += 1;
      arc_add(sym(kCount - 1), sym(0), 1);
    }
    const std::vector<sym_record*> order = cg_assemble();
    ASSERT_EQ(order.size(), kCount + (ring ? 1 : 0));
    if (ring) {
      ASSERT_EQ(num_cycles(), 1);
      EXPECT_EQ(cycle_records[1].self_calls, kCount);
      for (size_t i = 0; i < kCount; i += 9973) EXPECT_EQ(sym(i)->cycle_num, 1) << i;
    } else {
      EXPECT_EQ(num_cycles(), 0);
      for (size_t i = 0; i < kCount; i += 9973)
        EXPECT_EQ(sym(i)->top_order, static_cast<int>(kCount - i)) << i;
    }
  }
}

// ---- Line granularity -----------------------------------------------------------

// Line answers for prog (eight functions of 0x40 bytes from 0x1000): four
// lines of 16 bytes each, numbered from 100; helper lives in util.c.
bool prog_lines(uint32_t address, const char** file, const char** function, unsigned* line) {
  static const char* const names[] = {"main", "alpha", "beta",   "gamma",
                                      "delta", "rec",  "lonely", "helper"};
  if (address < 0x1000 || address >= 0x1200) return false;
  const uint32_t index = (address - 0x1000) / 0x40;
  *function = names[index];
  *file = index == 7 ? "lib/util.c" : "src/prog.c";
  *line = 100 + (address - 0x1000) % 0x40 / 0x10;
  return true;
}

// One record per source line behind the function records; at a
// function's first address the function record wins; arcs into a line
// go to its function.
TEST_F(TallyrepParts, LineGranularityMakesLineRecords) {
  core_init(VT_FIXTURES "/tallyrep/prog");
  set_source_info_lookup(prog_lines);
  settings.line_granularity = true;
  core_create_line_syms();

  ASSERT_EQ(symbol_table.len, 32);
  for (int i = 0; i < 32; ++i) {
    const sym_record& r = symbol_table.base[i];
    EXPECT_EQ(r.address, 0x1000u + 0x10u * i) << i;
    EXPECT_EQ(r.line, 100 + i % 4) << i;
    EXPECT_EQ((r.flags & SYM_FUNCTION) != 0, i % 4 == 0) << i;
    EXPECT_EQ((r.flags & SYM_STATIC) != 0, i >= 28) << i;
    ASSERT_NE(r.file, nullptr);
    EXPECT_STREQ(r.file->name, i >= 28 ? "lib/util.c" : "src/prog.c");
  }
  EXPECT_STREQ(symbol_table.base[5].name, "alpha");

  cg_tally(0x1004, 0x1058, 3);  // main -> a line of alpha
  EXPECT_EQ(symbol_table.base[4].calls, 3u);
  EXPECT_EQ(symbol_table.base[5].calls, 0u);

  // Specifications by file, by line and by function cover the runs of
  // line records they match.
  sym_id_add("util.c", EXCL_FLAT);
  sym_id_add("prog.c:101", EXCL_TIME);
  sym_id_add("beta", EXCL_GRAPH);
  sym_id_parse();
  ASSERT_EQ(syms[EXCL_FLAT].len, 1);
  EXPECT_EQ(syms[EXCL_FLAT].base[0].address, 0x11c0u);
  EXPECT_EQ(syms[EXCL_FLAT].base[0].end_address, 0x11ffu);
  EXPECT_EQ(syms[EXCL_TIME].len, 7);
  ASSERT_EQ(syms[EXCL_GRAPH].len, 1);
  EXPECT_EQ(syms[EXCL_GRAPH].base[0].address, 0x1080u);
  EXPECT_EQ(syms[EXCL_GRAPH].base[0].end_address, 0x10bfu);
}

// ---- Profile files ----------------------------------------------------------------

// A BSD file carries no rate: it is this machine's clock rate, taken from
// wherever the report is told to take it; without one, times are ticks.
TEST_F(TallyrepParts, BsdFilesTakeTheClockRate) {
  const struct {
    uint32_t (*clock)();
    uint32_t hz;
    const char* message;
  } cases[] = {
      {[]() -> uint32_t { return 60; }, 60, ""},
      {[]() -> uint32_t { return 0; }, 1, "time is in ticks, not seconds\n"},
  };
  for (const auto& c : cases) {
    reset_report_state();
    core_init(VT_FIXTURES "/tallyrep/prog");
    core_create_function_syms();
    set_profiling_clock_rate_source(c.clock);
    testing::internal::CaptureStderr();
    gmon_out_read(VT_FIXTURES "/tallyrep/bsd.gmon");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.message);
    EXPECT_EQ(profile.hz, c.hz);
    EXPECT_EQ(profiling_clock_rate(), c.clock());
    EXPECT_EQ(profile.kinds_read, GMON_READ_HISTOGRAM | GMON_READ_ARCS);
    EXPECT_EQ(symbol_table.base[1].calls, 3u);  // main -> alpha
  }
}

// ---- An executable cut short ----------------------------------------------------

// Cut short once its symbols are read, the executable's records keep their
// names (the report prints them after the file is read), and the run ends
// with the file's error before any report is printed.
TEST_F(TallyrepParts, ExecutableCutShortEndsTheRunBeforeTheReport) {
  test_common::Scratch scratch;
  const std::string copy = scratch.path("prog");
  std::filesystem::copy_file(VT_FIXTURES "/tallyrep/prog", copy);
  settings.whoami = "tallyrep";
  core_init(copy.c_str());
  core_create_function_syms();
  core_require_intact();  // returns while the file is whole
  ASSERT_EQ(truncate(copy.c_str(), 0), 0);
  const char* const names[] = {"main", "alpha", "beta", "gamma", "delta", "rec", "lonely", "helper"};
  ASSERT_EQ(symbol_table.len, 8);
  for (int i = 0; i < 8; ++i) EXPECT_STREQ(symbol_table.base[i].name, names[i]) << i;
  const test_support::ChildResult r = test_support::run_in_child([] { core_require_intact(); });
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "tallyrep: " + copy + ": file truncated\n");
}

// ---- Symbol specifications ------------------------------------------------------

// Functions a1 a2 a3 of a.c and b1 of b.c, 16 bytes apart from 0x1000.
class TallyrepSpecs : public TallyrepParts {
 protected:
  void SetUp() override {
    TallyrepParts::SetUp();
    static const char* const names[] = {"a1", "a2", "a3", "b1"};
    make_table(4, [](size_t i) { return names[i]; });
    source_file* a = source_file_lookup_path("src/a.c");
    source_file* b = source_file_lookup_path("src/b.c");
    for (size_t i = 0; i < 4; ++i) sym(i)->file = i < 3 ? a : b;
  }
  bool excluded(uint32_t address) { return sym_lookup(&syms[EXCL_GRAPH], address) != nullptr; }
};

// A file and a function of it, or two specifications starting at one
// function, cover every address either names.
TEST_F(TallyrepSpecs, OverlappingSpecificationsCoverBothRanges) {
  const struct {
    std::vector<const char*> specs;
    std::vector<bool> excluded;  // a1 a2 a3 b1
  } cases[] = {
      {{"a.c", "a2"}, {true, true, true, false}},
      {{"a2", "a.c"}, {true, true, true, false}},
      {{"a1", "a.c"}, {true, true, true, false}},
      {{"a.c:a3", "b1"}, {false, false, true, true}},
      {{"foo.c:bar::baz"}, {false, false, false, false}},
      {{"zz.c"}, {false, false, false, false}},
      {{""}, {true, true, true, true}},
  };
  for (const auto& c : cases) {
    reset_spec_state();
    for (const char* spec : c.specs) sym_id_add(spec, EXCL_GRAPH);
    sym_id_parse();
    for (size_t i = 0; i < 4; ++i)
      EXPECT_EQ(excluded(sym(i)->address), c.excluded[i]) << c.specs[0] << " " << i;
  }
}

// Two arc specifications with one caller both take effect.
TEST_F(TallyrepSpecs, ArcSpecificationsSharingACaller) {
  sym_id_add("a1/a2", EXCL_ARCS);
  sym_id_add("a1/b1", EXCL_ARCS);
  sym_id_parse();
  EXPECT_TRUE(sym_id_arc_listed(&syms[EXCL_ARCS], sym(0), sym(1)));
  EXPECT_TRUE(sym_id_arc_listed(&syms[EXCL_ARCS], sym(0), sym(3)));
  EXPECT_FALSE(sym_id_arc_listed(&syms[EXCL_ARCS], sym(0), sym(2)));
  EXPECT_FALSE(sym_id_arc_listed(&syms[EXCL_ARCS], sym(1), sym(3)));

  cg_tally(0x1004, 0x1014, 2);  // a1 -> a2: excluded
  cg_tally(0x1004, 0x1024, 3);  // a1 -> a3: kept
  cg_tally(0x1004, 0x1034, 4);  // a1 -> b1: excluded
  EXPECT_EQ(sym(1)->calls, 0u);
  EXPECT_EQ(sym(2)->calls, 3u);
  EXPECT_EQ(sym(3)->calls, 0u);
}

}  // namespace
