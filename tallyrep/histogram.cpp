// Spreading histogram samples over the symbols and the flat profile.
// Histogram arithmetic is done in 2-byte units.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

#include "tallyrep/tallyrep.h"

namespace tallyrep {

// Counted in ticks, not seconds; it is divided by hz only for printing. assign_samples adds to it
// and takes out what belongs to symbols left out of the flat listing.
double total_time = 0.0;

namespace {

struct unit_prefix {
  char prefix;
  // Factor from the base unit to the prefixed one: 0.005 s times 1e3 gives 5 for 'm'.
  double scale;
};

// Must stay ordered from the largest unit to the smallest, as per_call_unit uses the first and
// last rows as its limits.
const unit_prefix unit_prefix_table[] = {
    {'T', 1e-12}, {'G', 1e-9}, {'M', 1e-6}, {'K', 1e-3}, {' ', 1e0}, {'m', 1e3},
    {'u', 1e6},   {'n', 1e9},  {'p', 1e12}, {'f', 1e15}, {'a', 1e18},
};
constexpr size_t kUnitPrefixes = sizeof unit_prefix_table / sizeof unit_prefix_table[0];

unsigned long ul(uint64_t v) { return static_cast<unsigned long>(v); }

// The unit of the per-call columns: the one that brings the largest time
// per call into [1, 1000).  A time too large for every unit takes the
// largest one, a time too small the smallest one.
unit_prefix per_call_unit() {
  if (settings.bsd_style_output) return {'m', 1e3};
  const sym_record* best = nullptr;
  double best_value = 0.0;
  for (int i = 0; i < symbol_table.len; ++i) {
    const sym_record* sym = &symbol_table.base[i];
    // Symbols without calls have no time per call, and dividing by their count would fail.
    if (sym->calls == 0) continue;
    const double value = (sym->time + sym->child_time) / sym->calls;
    if (best == nullptr || value > best_value) {
      best = sym;
      best_value = value;
    }
  }
  // Written as a negation so that a value that is not a number is caught as well. With nothing to
  // scale, the first row is returned.
  if (best == nullptr || !(best_value > 0.0)) return unit_prefix_table[0];
  const double x = best_value / profile.hz;
  // Neighbouring rows differ by a factor of 1000, so their ranges meet. For 0.0025 s the plain
  // unit gives 0.0025, which is too small, and 'm' gives 2.5, which fits.
  for (const unit_prefix& row : unit_prefix_table) {
    const double scaled = x * row.scale;
    if (scaled >= 1.0 && scaled < 1000.0) return row;
  }
  if (x * unit_prefix_table[kUnitPrefixes - 1].scale < 1.0) return unit_prefix_table[kUnitPrefixes - 1];
  return unit_prefix_table[0];
}

// Pushes entry addresses past a code offset when that moves them into
// the bin of the code (architectures whose functions begin with a mask
// word).
void scale_and_align_entries() {
  for (int i = 0; i < symbol_table.len; ++i) {
    sym_record* sym = &symbol_table.base[i];
    sym->scaled_address = sym->address / 2;
    if (core.offset_to_code == 0) continue;
    const hist_record* record = nullptr;
    for (const hist_record& r : profile.histograms)
      if (r.lowpc <= sym->address && sym->address < r.highpc) {
        record = &r;
        break;
      }
    if (record == nullptr) continue;
    const double base = record->lowpc / 2;
    // Entry and code are compared by bin, because the address is moved only if they fall into
    // different ones. With a base of 0x800, a scale of 2, an entry at 0x801 and one unit of
    // offset, the bins are 0 and 1, so the entry becomes 0x802.
    const double entry_bin = std::trunc((sym->scaled_address - base) / profile.hist_scale);
    const double code_bin =
        std::trunc((sym->scaled_address + core.offset_to_code / 2 - base) / profile.hist_scale);
    if (entry_bin < code_bin) {
      const uint32_t pushed = sym->scaled_address + core.offset_to_code / 2;
      if (debugging(DEBUG_SAMPLE))
        std::printf("[scale_and_align_entries] pushing 0x%lx to 0x%lx\n",
                    ul(sym->scaled_address), ul(pushed));
      sym->scaled_address = pushed;
    }
  }
}

// Upper bound of a symbol in units: the next symbol's start, or for the
// last symbol the end of its range.
uint64_t upper_bound_of(int k) {
  // Relies on the table being in address order. A start pushed by scale_and_align_entries thereby
  // also lengthens the symbol before it.
  if (k + 1 < symbol_table.len) return symbol_table.base[k + 1].scaled_address;
  // end_address is the last byte of the symbol, hence the + 1. The sum is made in 64 bits so that
  // 0xffffffff does not wrap to 0.
  return (static_cast<uint64_t>(symbol_table.base[k].end_address) + 1) / 2;
}

}  // namespace

long granularity_bytes() {
  const double bytes = 2 * profile.hist_scale;
  // A histogram without bins makes the scale infinite or not a number, and converting that to long
  // would be undefined. It is reported as 0.
  if (!(bytes >= 0.0) || bytes >= 9.2e18) return 0;
  return static_cast<long>(bytes);
}

bool hist_check_address(uint32_t address) {
  for (const hist_record& r : profile.histograms)
    if (r.lowpc <= address && address < r.highpc) return true;
  return false;
}

// Narrows the range to its common part with a histogram record, or makes it empty by setting *high
// to *low. hist_read_rec relies on that empty result to recognise a free range.
void hist_clip_address_range(uint32_t* low, uint32_t* high) {
  if (profile.histograms.empty()) {
    *high = *low;
    return;
  }
  // Copied because *low and *high are overwritten in the loop while later records must still be
  // compared with the original range.
  const uint32_t lowpc = *low, highpc = *high;
  bool found = false;
  for (const hist_record& r : profile.histograms) {
    const uint32_t common_low = std::max(r.lowpc, lowpc);
    const uint32_t common_high = std::min(r.highpc, highpc);
    if (common_low < common_high) {
      if (found)
        fatal_error("%s: found a symbol that covers several histogram records", settings.whoami);
      found = true;
      *low = common_low;
      *high = common_high;
    }
  }
  if (!found) *high = *low;
}

void assign_samples() {
  // Has to come first, since the loops below work with scaled_address.
  scale_and_align_entries();
  const double scale = profile.hist_scale;
  for (const hist_record& record : profile.histograms) {
    const uint64_t base = record.lowpc / 2;
    // Bins go upwards in address, so symbols that lie behind one bin need not be visited for the
    // next. Each record starts again from the first symbol.
    int scan = 0;
    for (uint32_t j = 0; j < record.num_bins; ++j) {
      const uint32_t count = record.sample[j];
      if (count == 0) continue;
      // Both ends are cut down to whole units, so neighbouring bins still meet. With a scale of
      // 2.5, bin 1 covers units 2 to 5 and bin 2 starts at 5.
      const uint64_t bin_low = base + static_cast<uint64_t>(j * scale);
      const uint64_t bin_high = base + static_cast<uint64_t>((j + 1.0) * scale);
      if (debugging(DEBUG_SAMPLE))
        std::printf("[assign_samples] bin_low_pc=0x%lx, bin_high_pc=0x%lx, bin_count=%u\n",
                    ul(2 * bin_low), ul(2 * bin_high), count);
      total_time += count;
      for (int k = scan; k < symbol_table.len; ++k) {
        sym_record* sym = &symbol_table.base[k];
        const uint64_t sym_low = sym->scaled_address;
        const uint64_t sym_high = upper_bound_of(k);
        if (bin_high < sym_low) {
          // The symbol before this one may reach into the next bin too, so the scan resumes there
          // and not at k.
          scan = k > 0 ? k - 1 : 0;
          break;
        }
        if (bin_low >= sym_high) continue;
        const int64_t overlap = static_cast<int64_t>(std::min(bin_high, sym_high)) -
                                static_cast<int64_t>(std::max(bin_low, sym_low));
        if (overlap <= 0) continue;
        // The symbol gets the share of the bin that it covers. One unit of overlap in a bin of 4
        // units with 10 samples is worth 2.5 ticks.
        const double credit = overlap * static_cast<double>(count) / scale;
        if (debugging(DEBUG_SAMPLE))
          std::printf("[assign_samples] [0x%lx,0x%lx) %s gets %f ticks %ld overlap\n",
                      ul(sym->address), ul(2 * sym_high), sym->name ? sym->name : "", credit,
                      static_cast<long>(overlap));
        // The whole bin was added to total_time above, so the part of an excluded symbol is taken
        // out again and percentages refer to listed symbols.
        if (sym_in_listing(INCL_FLAT, EXCL_FLAT, sym->address))
          sym->time += credit;
        else
          total_time -= credit;
      }
    }
    if (debugging(DEBUG_SAMPLE)) std::printf("[assign_samples] total_time %f\n", total_time);
  }
}

int cmp_flat_order(const sym_record* a, const sym_record* b) {
  if (a->time > b->time) return -1;
  if (a->time < b->time) return 1;
  if (a->calls > b->calls) return -1;
  if (a->calls < b->calls) return 1;
  return cmp_symbol_name(a, b);
}

void print_flat_profile() {
  begin_listing();
  if (!settings.bsd_style_output) {
    std::printf("Flat profile:\n");
  } else if (settings.print_descriptions) {
    std::printf("\n\n\nflat profile:\n");
    print_flat_blurb(stdout);
  }

  // Pointers are sorted, not the table, because symbol lookup by neighbour in upper_bound_of needs
  // it in address order.
  std::vector<sym_record*> order(static_cast<size_t>(symbol_table.len));
  for (int i = 0; i < symbol_table.len; ++i) order[i] = &symbol_table.base[i];
  std::stable_sort(order.begin(), order.end(), [](const sym_record* a, const sym_record* b) {
    return cmp_flat_order(a, b) < 0;
  });

  const unit_prefix unit = per_call_unit();
  char per_call_header[3] = {unit.prefix, profile.dimen_abbrev, '\0'};
  char header[16];
  std::snprintf(header, sizeof header, "%s/call", per_call_header);

  if (settings.bsd_style_output) {
    std::printf("\ngranularity: each sample hit covers %ld byte(s)", granularity_bytes());
    // The first figure is what a single sample weighs: with 200 ticks at a rate of 100 it prints
    // 0.50% of 2.00.
    if (total_time > 0.0)
      std::printf(" for %.2f%% of %.2f %s\n\n", 100.0 / total_time, total_time / profile.hz,
                  profile.dimen);
  } else {
    std::printf("\nEach sample counts as %g %s.\n", 1.0 / profile.hz, profile.dimen);
  }
  if (total_time <= 0.0) {
    std::printf(" no time accumulated\n\n");
    // Gives the percentages a nonzero divisor. The value is global, so it stays 1 after this
    // listing.
    total_time = 1.0;
  }

  std::printf("%5.5s %10.10s %8.8s %8.8s %8.8s %8.8s  %-8.8s\n", "%  ", "cumulative", "self  ", "",
              "self  ", "total ", "");
  std::printf("%5.5s %9.9s  %8.8s %8.8s %8.8s %8.8s  %-8.8s\n", "time", profile.dimen,
              profile.dimen, "calls", header, header, "name");

  double accumulated = 0.0;
  for (sym_record* sym : order) {
    if (!sym_in_listing(INCL_FLAT, EXCL_FLAT, sym->address)) continue;
    if (settings.ignore_zeros && sym->calls == 0 && sym->time == 0.0) continue;
    // Added after both filters, so the cumulative column sums just the rows that are printed.
    accumulated += sym->time;
    const double percent = total_time > 0.0 ? sym->time * 100 / total_time : 0.0;
    std::printf(settings.bsd_style_output ? "%5.1f %10.2f %8.2f" : "%6.2f %9.2f %8.2f", percent,
                accumulated / profile.hz, sym->time / profile.hz);
    // The second per-call figure includes child_time. For 50 ticks at a rate of 100 over 10 calls
    // in 'm', the first is 50 * 1000 / 100 / 10 = 50.
    if (sym->calls != 0)
      std::printf(" %8lu %8.2f %8.2f  ", ul(sym->calls),
                  sym->time * unit.scale / profile.hz / sym->calls,
                  (sym->time + sym->child_time) * unit.scale / profile.hz / sym->calls);
    else
      std::printf(" %8.8s %8.8s %8.8s  ", "", "", "");
    if (settings.bsd_style_output)
      print_name(sym);
    else
      print_name_only(sym);
    std::printf("\n");
  }
  if (!settings.bsd_style_output && settings.print_descriptions) print_flat_blurb(stdout);
}

}  // namespace tallyrep
