// Writes the byte-built inputs of the tallyrep tests and benchmark.
//   make_tallyrep_fixtures fixtures DIR          the small fixtures committed in DIR
//   make_tallyrep_fixtures bench FILE FUNCS ARCS a profile of an executable of
//                                                FUNCS 16-byte functions from 0x1000:
//                                                a full histogram and ARCS arcs
//
// The profile files describe runs of tests/fixtures/tallyrep/prog (eight
// functions of 0x40 bytes from 0x1000: main alpha beta gamma delta rec
// lonely helper) and names; the ".expected" files are the sums that -s
// must write, built here from the same numbers.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "fixture_builder.h"

using fixture::byte_vector;
using fixture::Bytes;
using fixture::Elf32Builder;

namespace {

constexpr uint32_t kMain = 0x1000, kAlpha = 0x1040, kBeta = 0x1080, kGamma = 0x10c0,
                   kDelta = 0x1100, kRec = 0x1140, kHelper = 0x11c0;

struct arc {
  uint32_t from, self, count;
};

// ---- Tagged files -----------------------------------------------------------

Bytes tagged(uint32_t version = 1) {
  Bytes b;
  b.raw("gmon").u32(version).fill(12);
  return b;
}

void hist_header(Bytes& b, uint32_t low, uint32_t high, uint32_t bins, uint32_t rate = 100,
                 std::string dimen = "seconds", char abbrev = 's') {
  dimen.resize(15, '\0');
  b.u8(0).u32(low).u32(high).u32(bins).u32(rate).raw(dimen).u8(static_cast<uint8_t>(abbrev));
}

void hist(Bytes& b, uint32_t low, uint32_t high, const std::vector<uint16_t>& samples,
          uint32_t rate = 100) {
  hist_header(b, low, high, static_cast<uint32_t>(samples.size()), rate);
  for (uint16_t s : samples) b.u16(s);
}

// A tagged file of one histogram record.
Bytes hist_file(uint32_t low, uint32_t high, const std::vector<uint16_t>& samples) {
  Bytes b = tagged();
  hist(b, low, high, samples);
  return b;
}

void arcs(Bytes& b, const std::vector<arc>& list) {
  for (const arc& a : list) b.u8(1).u32(a.from).u32(a.self).u32(a.count);
}

// The histogram of prog: 0x1000-0x1200 in 128 bins of 4 bytes; main 10,
// alpha 30, beta 20, gamma 10, delta 10 and rec 20 ticks, each in the
// first bin of its function.
std::vector<uint16_t> prog_samples() {
  std::vector<uint16_t> s(128, 0);
  s[0] = 10;
  s[16] = 30;
  s[32] = 20;
  s[48] = 10;
  s[64] = 10;
  s[80] = 20;
  return s;
}

// The calls of prog, each address inside its function: main calls alpha
// 3 times, beta 2, rec 1; alpha calls beta 4, helper 6; beta calls gamma
// 1; gamma and delta call each other 5 and 4 times; rec calls itself 5
// times.  The last two leave the text and are dropped.
const std::vector<arc> kProgArcs = {
    {kMain + 0x10, kAlpha + 4, 3},  {kMain + 0x14, kBeta + 4, 2},  {kAlpha + 0x10, kBeta + 4, 4},
    {kBeta + 0x10, kGamma + 4, 1},  {kGamma + 0x10, kDelta + 4, 5}, {kDelta + 0x10, kGamma + 4, 4},
    {kMain + 0x18, kRec + 4, 1},    {kRec + 0x10, kRec + 4, 5},     {kAlpha + 0x14, kHelper + 4, 6},
    {0x500, kMain + 4, 7},          {kMain + 0x1c, 0x3000, 9},
};

// The arcs as a sum writes them: function starts, symbol by symbol in
// address order, each symbol's newest arc first.
std::vector<arc> summed_arcs(uint32_t factor) {
  const std::vector<arc> in_order = {
      {kMain, kRec, 1},    {kMain, kBeta, 2},   {kMain, kAlpha, 3},  {kAlpha, kHelper, 6},
      {kAlpha, kBeta, 4},  {kBeta, kGamma, 1},  {kGamma, kDelta, 5}, {kDelta, kGamma, 4},
      {kRec, kRec, 5},
  };
  std::vector<arc> out;
  for (arc a : in_order) out.push_back({a.from, a.self, a.count * factor});
  return out;
}

std::vector<uint16_t> times(std::vector<uint16_t> s, unsigned factor) {
  for (uint16_t& v : s) v = static_cast<uint16_t>(v * factor);
  return s;
}

// ---- BSD files --------------------------------------------------------------

Bytes bsd_header(uint32_t low, uint32_t high, uint32_t ncnt) {
  Bytes b;
  b.u32(low).u32(high).u32(ncnt);
  return b;
}

Bytes bsd44_header(uint32_t low, uint32_t high, uint32_t ncnt, uint32_t rate) {
  Bytes b;
  b.u32(low).u32(high).u32(ncnt).u32(0x51879).u32(rate).fill(12);
  return b;
}

void bsd_body(Bytes& b, const std::vector<uint16_t>& samples, const std::vector<arc>& list) {
  for (uint16_t s : samples) b.u16(s);
  for (const arc& a : list) b.u32(a.from).u32(a.self).u32(a.count);
}

// ---- Executables ------------------------------------------------------------

Elf32Builder::Section section(std::string name, uint32_t type, uint32_t flags, uint32_t addr,
                              byte_vector data) {
  Elf32Builder::Section s;
  s.name = std::move(name);
  s.type = type;
  s.flags = flags;
  s.addr = addr;
  s.data = std::move(data);
  return s;
}

// An executable whose code section is named "$CODE$" (0x1000, 0x40
// bytes) with one global function "entry" at its start.
byte_vector code_section_executable() {
  Elf32Builder elf;
  elf.type = 2;  // ET_EXEC
  elf.add_section(section("$CODE$", fixture::SHT_PROGBITS, fixture::SHF_ALLOC | fixture::SHF_EXECINSTR,
                          0x1000, byte_vector(0x40, 0x90)));
  Bytes strtab;
  strtab.u8(0).raw("entry").u8(0);
  const size_t strtab_index = elf.add_section(section(".strtab", 3, 0, 0, strtab.data()));
  Bytes symtab;
  symtab.fill(16);
  symtab.u32(1).u32(0x1000).u32(0x40).u8(0x12).u8(0).u16(1);  // GLOBAL FUNC in section 1
  Elf32Builder::Section s = section(".symtab", 2, 0, 0, symtab.data());
  s.link = static_cast<uint32_t>(strtab_index);
  s.info = 1;
  s.entsize = 16;
  s.align = 4;
  elf.add_section(s);
  return elf.build();
}

// An executable of one section and no symbol table.
byte_vector one_section_executable(const char* name, uint32_t flags, uint32_t addr) {
  Elf32Builder elf;
  elf.type = 2;
  elf.add_section(section(name, fixture::SHT_PROGBITS, fixture::SHF_ALLOC | flags, addr,
                          byte_vector(0x40, 0x90)));
  return elf.build();
}

void write(const std::string& dir, const char* name, const byte_vector& data) {
  fixture::write_file(dir + "/" + name, data);
}
void write(const std::string& dir, const char* name, const Bytes& data) {
  write(dir, name, data.data());
}

// ---- Profiles for the listings of lines and for the static call graph -------

// A run of blocks (blocks.s): main once, calling count 5 times (for n = 0
// to 4) and twice and thrice once each.  count's loop body ran 0+1+2+3+4
// = 10 times, its loop test 15 times; the test of main's loop 6 times;
// main's early return never.
void write_line_fixtures(const std::string& dir) {
  Bytes blocks = tagged();
  std::vector<uint16_t> ticks(64, 0);
  ticks[6] = 3;   // 0x1018, count's loop body
  ticks[8] = 2;   // 0x1020, count's loop test
  ticks[42] = 1;  // 0x10a8, main's loop test
  hist(blocks, 0x1000, 0x1100, ticks);
  arcs(blocks, {{0x10a5, 0x1004, 5}, {0x10c9, 0x1044, 1}, {0x10d1, 0x1064, 1}});
  const std::vector<std::pair<uint32_t, uint32_t>> counts = {
      {0x1000, 5}, {0x1018, 10}, {0x1020, 15}, {0x102c, 5}, {0x1040, 1}, {0x1060, 1},
      {0x1080, 1}, {0x1098, 5},  {0x10a8, 6},  {0x10b0, 1}, {0x10b8, 0}, {0x10c0, 1},
  };
  blocks.u8(2).u32(static_cast<uint32_t>(counts.size()));
  for (const auto& [address, count] : counts) blocks.u32(address).u32(count);
  write(dir, "blocks.gmon", blocks);

  // arm: _start (0x1000) calls f (0x1008) once; BSD layout, 4 bins.
  Bytes arm = bsd_header(0x1000, 0x1010, 12 + 8);
  bsd_body(arm, {0, 0, 0, 0}, {{0x1004, 0x1008, 1}});
  write(dir, "arm.gmon", arm);

  // The histogram of the profiled program's first run without its arcs,
  // in the BSD layout (which always counts as holding arcs): the call
  // graph of -c then holds only the calls found in the code.  Made from
  // profiled-1.gmon when it is there.
  const std::string first_run = dir + "/profiled-1.gmon";
  if (FILE* f = std::fopen(first_run.c_str(), "rb")) {
    std::vector<uint8_t> in;
    int c;
    while ((c = std::fgetc(f)) != EOF) in.push_back(static_cast<uint8_t>(c));
    std::fclose(f);
    const auto u32 = [&](size_t at) {
      return uint32_t{in[at]} | uint32_t{in[at + 1]} << 8 | uint32_t{in[at + 2]} << 16 |
             uint32_t{in[at + 3]} << 24;
    };
    // A tagged header of 20 bytes, then the histogram record: tag, low
    // pc, high pc, bins, rate, 15 bytes of dimension and its abbreviation,
    // the samples.
    if (in.size() >= 53 && in[20] == 0) {
      const uint32_t bins = u32(29);
      if (in.size() >= 53 + 2 * size_t{bins}) {
        Bytes bsd = bsd_header(u32(21), u32(25), 12 + 2 * bins);
        bsd.raw(byte_vector(in.begin() + 53, in.begin() + 53 + 2 * bins));
        write(dir, "profiled-static.gmon", bsd);
      }
    }
  }
}

void write_fixtures(const std::string& dir) {
  const std::vector<uint16_t> samples = prog_samples();

  // Listings.
  Bytes both = tagged();
  hist(both, 0x1000, 0x1200, samples);
  arcs(both, kProgArcs);
  write(dir, "both.gmon", both);

  write(dir, "flat.gmon", hist_file(0x1000, 0x1200, samples));

  Bytes only_arcs = tagged();
  arcs(only_arcs, kProgArcs);
  write(dir, "arcs.gmon", only_arcs);

  // The same histogram as two records of 64 bins.
  Bytes split = tagged();
  hist(split, 0x1000, 0x1100, std::vector<uint16_t>(samples.begin(), samples.begin() + 64));
  hist(split, 0x1100, 0x1200, std::vector<uint16_t>(samples.begin() + 64, samples.end()));
  write(dir, "split.gmon", split);

  // Bins of 48 bytes over 0x1000-0x1180: bin 1 (0x1030-0x1060) holds 30
  // ticks split 10/20 between main and alpha, bin 5 (0x10f0-0x1120) 12
  // ticks split 4/8 between gamma and delta.
  write(dir, "straddle.gmon", hist_file(0x1000, 0x1180, {0, 30, 0, 0, 0, 12, 0, 0}));

  // 0x0f00-0x1100 in 4-byte bins: 50 ticks before the first function,
  // 50 in main.
  std::vector<uint16_t> below(128, 0);
  below[0] = 50;
  below[64] = 50;
  write(dir, "below.gmon", hist_file(0x0f00, 0x1100, below));

  // A histogram far past the text: every tick misses every function.
  write(dir, "beyond.gmon", hist_file(0x8000, 0x8100, std::vector<uint16_t>(64, 1)));

  // A histogram without a tick.
  write(dir, "zero.gmon", hist_file(0x1000, 0x1200, std::vector<uint16_t>(128, 0)));

  // One bin of 0x8000: read twice, the sum 0x10000 is written as 0.
  std::vector<uint16_t> wrap(128, 0);
  wrap[127] = 0x8000;
  write(dir, "wrap.gmon", hist_file(0x1000, 0x1200, wrap));

  // Block counts: alpha's blocks at 0x1044 (7) and 0x1050 (3), and one
  // block outside the text; in the current layout and in version 0
  // (strings, and host-order numbers).
  Bytes bb = tagged();
  bb.u8(2).u32(3).u32(0x1044).u32(7).u32(0x1050).u32(3).u32(0x9000).u32(1);
  write(dir, "bb.gmon", bb);
  Bytes bb0 = tagged(0);
  bb0.u8(2).u32(2).raw("prog.c").u8(0);
  bb0.u32(7).u32(0x1044).raw("alpha").u8(0).raw("prog.c").u8(0).u32(12);
  bb0.u32(3).u32(0x1050).raw("alpha").u8(0).raw("prog.c").u8(0).u32(13);
  write(dir, "bb0.gmon", bb0);

  // BSD layouts: the histogram and arcs of both.gmon; 4.4BSD at 50 ticks
  // a second.
  Bytes bsd = bsd_header(0x1000, 0x1200, 12 + 256);
  bsd_body(bsd, samples, kProgArcs);
  write(dir, "bsd.gmon", bsd);
  Bytes bsd44 = bsd44_header(0x1000, 0x1200, 32 + 256, 50);
  bsd_body(bsd44, samples, kProgArcs);
  write(dir, "bsd44.gmon", bsd44);
  Bytes bsd44_fast = bsd44_header(0x1000, 0x1200, 32 + 256, 1000);
  bsd_body(bsd44_fast, samples, {});
  write(dir, "bsd44-rate1000.gmon", bsd44_fast);
  Bytes bsd_noarcs = bsd_header(0x1000, 0x1200, 12 + 256);
  bsd_body(bsd_noarcs, samples, {});
  write(dir, "bsd-noarcs.gmon", bsd_noarcs);
  // A histogram of no bins, and four bytes that make no whole arc.
  Bytes bsd_no_bins = bsd_header(0x1000, 0x1200, 12);
  bsd_no_bins.u32(0).u32(0);
  write(dir, "bsd-no-bins.gmon", bsd_no_bins);
  Bytes bsd_other = bsd_header(0x1000, 0x1100, 12 + 128);
  bsd_body(bsd_other, std::vector<uint16_t>(64, 0), {});
  write(dir, "bsd-other-range.gmon", bsd_other);

  // Sums as -s writes them.
  Bytes both_sum = tagged();
  hist(both_sum, 0x1000, 0x1200, samples);
  arcs(both_sum, summed_arcs(1));
  write(dir, "both-sum.expected", both_sum);
  Bytes both2_sum = tagged();
  hist(both2_sum, 0x1000, 0x1200, times(samples, 2));
  arcs(both2_sum, summed_arcs(2));
  write(dir, "both2-sum.expected", both2_sum);
  std::vector<uint16_t> wrapped(128, 0);
  write(dir, "wrap-sum.expected", hist_file(0x1000, 0x1200, wrapped));
  Bytes bb_sum = tagged();
  bb_sum.u8(2).u32(2).u32(0x1044).u32(7).u32(0x1050).u32(3);
  write(dir, "bb-sum.expected", bb_sum);
  Bytes bsd_sum = bsd_header(0x1000, 0x1200, 12 + 256);
  bsd_body(bsd_sum, samples, summed_arcs(1));
  write(dir, "bsd-sum.expected", bsd_sum);
  Bytes bsd44_sum = bsd44_header(0x1000, 0x1200, 32 + 256, 50);
  bsd_body(bsd44_sum, samples, summed_arcs(1));
  write(dir, "bsd44-sum.expected", bsd44_sum);

  // Histograms of names (0x1000-0x11c0, 4-byte bins): one tick at the
  // start of every 0x20-byte stretch.
  std::vector<uint16_t> names_samples(0x1c0 / 4, 0);
  for (size_t i = 0; i < names_samples.size(); i += 8) names_samples[i] = 1;
  write(dir, "names.gmon", hist_file(0x1000, 0x11c0, names_samples));

  // ---- Broken and hostile files ----
  write(dir, "empty.gmon", Bytes());
  Bytes short_file;
  short_file.raw("gmon").u32(1).fill(2);
  write(dir, "short.gmon", short_file);
  Bytes bad_tag = tagged();
  bad_tag.u8(7);
  write(dir, "bad-tag.gmon", bad_tag);
  write(dir, "version2.gmon", tagged(2));
  Bytes cut_hist_header = tagged();
  cut_hist_header.u8(0).u32(0x1000).u32(0x1200).u16(0);
  write(dir, "cut-hist-header.gmon", cut_hist_header);
  Bytes cut_samples = tagged();
  hist_header(cut_samples, 0x1000, 0x1200, 128);
  cut_samples.u16(1).u16(2).u16(3);
  write(dir, "cut-samples.gmon", cut_samples);
  // 2^32 - 1 bins of 16 bits claimed by a file of a few bytes: sized
  // arrays would ask for 16 GiB.
  Bytes huge_bins = tagged();
  hist_header(huge_bins, 0x1000, 0x1200, 0xffffffffu);
  huge_bins.u16(1).u16(1);
  write(dir, "huge-bins.gmon", huge_bins);
  Bytes cut_arc = tagged();
  cut_arc.u8(1).u32(kMain).u16(0);
  write(dir, "cut-arc.gmon", cut_arc);
  Bytes cut_bb = tagged();
  cut_bb.u8(2).u32(5).u32(0x1044).u32(7);
  write(dir, "cut-bb.gmon", cut_bb);
  Bytes cut_bb_count = tagged();
  cut_bb_count.u8(2).u16(1);
  write(dir, "cut-bb-count.gmon", cut_bb_count);
  Bytes outside_arcs = tagged();
  arcs(outside_arcs, {{0x500, 0x600, 3}, {kMain + 4, 0x9000, 2}, {0x9000, kAlpha + 4, 1}});
  write(dir, "outside-arcs.gmon", outside_arcs);
  // Half of it over the range of prog's histogram.
  write(dir, "overlap.gmon", hist_file(0x1100, 0x1300, std::vector<uint16_t>(128, 0)));
  // The same range as prog's histogram in one bin more: the scales differ
  // by less than the allowance, the bin counts do not.
  Bytes fine_bins = tagged();
  hist(fine_bins, 0x1000, 0x1002, std::vector<uint16_t>(2000, 1));
  hist(fine_bins, 0x1000, 0x1002, std::vector<uint16_t>(2001, 1));
  write(dir, "same-range-bins.gmon", fine_bins);
  Bytes other_scale = tagged();
  hist(other_scale, 0x1000, 0x1100, std::vector<uint16_t>(64, 0));
  hist(other_scale, 0x1100, 0x1200, std::vector<uint16_t>(32, 0));
  write(dir, "other-scale.gmon", other_scale);
  Bytes other_dimen = tagged();
  hist(other_dimen, 0x1000, 0x1100, std::vector<uint16_t>(64, 0));
  hist_header(other_dimen, 0x1100, 0x1200, 64, 100, "cycles", 'c');
  other_dimen.fill(128);
  write(dir, "other-dimension.gmon", other_dimen);
  Bytes other_abbrev = tagged();
  hist(other_abbrev, 0x1000, 0x1100, std::vector<uint16_t>(64, 0));
  hist_header(other_abbrev, 0x1100, 0x1200, 64, 100, "seconds", 'S');
  other_abbrev.fill(128);
  write(dir, "other-abbreviation.gmon", other_abbrev);
  // Old BSD headers are 12 bytes; every file needs 20 to be read at all,
  // so these carry four samples (1, 2, 3, 4) behind the header.
  const std::vector<uint16_t> four = {1, 2, 3, 4};
  Bytes bsd_negative = bsd_header(0x1000, 0x1200, 4);
  bsd_body(bsd_negative, four, {});
  write(dir, "bsd-negative.gmon", bsd_negative);
  Bytes bsd_reversed = bsd_header(0x1200, 0x1000, 12 + 256);
  bsd_body(bsd_reversed, samples, {});
  write(dir, "bsd-reversed.gmon", bsd_reversed);
  Bytes bsd_cut = bsd_header(0x1000, 0x1200, 12 + 256);
  bsd_body(bsd_cut, four, {});
  write(dir, "bsd-cut.gmon", bsd_cut);
  // 2^30 bins claimed.
  Bytes bsd_huge = bsd_header(0x1000, 0x1200, 0x7fffffff);
  bsd_body(bsd_huge, four, {});
  write(dir, "bsd-huge.gmon", bsd_huge);

  write_line_fixtures(dir);

  write(dir, "code-section.exe", code_section_executable());
  write(dir, "no-symbols.exe", one_section_executable(".text", fixture::SHF_EXECINSTR, 0x1000));
  write(dir, "no-text.exe", one_section_executable(".data", fixture::SHF_WRITE, 0x2000));
}

// A profile for the benchmark: a histogram over all FUNCS functions with
// a tick in every bin, and ARCS arcs between pseudo-random functions.
void write_bench(const std::string& file, uint32_t funcs, uint32_t narcs) {
  const uint32_t low = 0x1000, high = 0x1000 + funcs * 16;
  Bytes b = tagged();
  const uint32_t bins = funcs * 4;
  hist_header(b, low, high, bins);
  for (uint32_t i = 0; i < bins; ++i) b.u16(static_cast<uint16_t>(1 + i % 7));
  uint64_t state = 0x2545f4914f6cdd1dull;
  const auto next = [&state]() {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  };
  for (uint32_t i = 0; i < narcs; ++i) {
    const uint32_t from = static_cast<uint32_t>(next() % funcs);
    const uint32_t to = static_cast<uint32_t>(next() % funcs);
    b.u8(1).u32(low + from * 16 + 4).u32(low + to * 16 + 4).u32(1 + next() % 100);
  }
  fixture::write_file(file, b.data());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "fixtures") {
    write_fixtures(argv[2]);
    return 0;
  }
  if (argc == 5 && std::string(argv[1]) == "bench") {
    write_bench(argv[2], static_cast<uint32_t>(std::strtoul(argv[3], nullptr, 10)),
                static_cast<uint32_t>(std::strtoul(argv[4], nullptr, 10)));
    return 0;
  }
  std::fprintf(stderr, "usage: %s fixtures DIR | bench FILE FUNCS ARCS\n", argv[0]);
  return 2;
}
