// Profile data files: the tagged "gmon" layout and the two BSD layouts,
// read (and summed over several files) in the executable's byte order,
// and the sum written back.
//
// A file is read whole into memory first (standard input too, which can
// then be rewound like a file), and every field comes out of that buffer
// through a bounds-checked read; counts taken from the file are checked
// against the bytes that are left before anything is allocated for them.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "obk/elf.h"
#include "obk/obk.h"
#include "support/whole_file.h"
#include "tallyrep/tallyrep.h"

namespace tallyrep {

namespace {

// The word after ncnt decides between the two BSD layouts: if it holds this value, a rate and
// spare bytes follow. In the shorter layout the same position already belongs to the data behind
// the header.
constexpr uint32_t kBsd44Version = 0x51879;
// Four bytes of "gmon", a four-byte version and twelve spare bytes, as gmon_out_write lays them
// down.
constexpr size_t kTaggedHeaderSize = 20;
// One tag byte stands before each record in the tagged layout. The values are part of the file
// format, so they cannot be renumbered.
enum gmon_tag : uint8_t { GMON_TAG_TIME_HIST = 0, GMON_TAG_CG_ARC = 1, GMON_TAG_BB_COUNT = 2 };

// Lives across input files, so that summing several of them warns once and not once per file.
bool warned_about_blocks = false;

// sysconf returns -1 on failure. That becomes 0 here, which read_bsd_file takes as "rate unknown".
uint32_t system_clock_rate() {
  const long ticks = sysconf(_SC_CLK_TCK);
  return ticks > 0 ? static_cast<uint32_t>(ticks) : 0;
}
// Never null: set_profiling_clock_rate_source puts the default back when it is given a null
// pointer.
uint32_t (*clock_rate_source)() = system_clock_rate;

// Multi-byte fields are converted through the executable's target, so core.handle has to be set
// before a file is read or written.
const obk_target* target() { return core.handle->target; }

unsigned long ul(uint64_t v) { return static_cast<unsigned long>(v); }

// Reads all of a stream; false on a read error (errno set).
bool read_stream(FILE* f, std::vector<uint8_t>& bytes) {
  uint8_t block[65536];
  for (;;) {
    const size_t n = std::fread(block, 1, sizeof block, f);
    // Appended before the test for a short block, because the last block of a stream is usually a
    // partial one and its bytes count too.
    bytes.insert(bytes.end(), block, block + n);
    // fread comes up short only at the end or on an error, and ferror tells the two apart. A
    // stream of exactly 65536 bytes takes a second pass that reads nothing.
    if (n < sizeof block) return !std::ferror(f);
  }
}

bool address_is_64() { return gmon_address_size() == 64; }

// Samples take two bytes on disk. Like the other field writers it returns nonzero on failure, so
// calls can be chained with ||.
int write_16(FILE* out, uint32_t value) {
  uint8_t buf[2];
  target()->data_put_16(value & 0xffff, buf);
  return gmon_field_write_bytes(out, buf, 2);
}

// Bin start address of a histogram record, for the traces.
uint32_t bin_address(const hist_record& r, uint32_t i) {
  // Guards the division below against a record without bins.
  if (r.num_bins == 0) return r.lowpc;
  // The product is formed in 64 bits, as range times index can exceed 32. For the range 0x1000 to
  // 0x2000 in 4 bins, bin 3 starts at 0x1000 + 0x3000 / 4 = 0x1c00.
  return static_cast<uint32_t>(r.lowpc +
                               static_cast<uint64_t>(r.highpc - r.lowpc) * i / r.num_bins);
}

// Both ends must match exactly; a partial overlap yields null and is left for the caller to judge.
// The result points into profile.histograms, so samples added through it change the stored record.
hist_record* find_same_range(uint32_t lowpc, uint32_t highpc) {
  for (hist_record& r : profile.histograms)
    if (r.lowpc == lowpc && r.highpc == highpc) return &r;
  return nullptr;
}

[[noreturn]] void write_failed(const char* file_name) { fatal_system_error(file_name); }

// Reads the BSD layouts: one histogram, then arcs to the end of the file.
void read_bsd_file(gmon_input& in, const char* file_name, int* nhist, int* narcs) {
  // Assigned, not or-ed in as for tagged records: a BSD file has a fixed make-up of histogram and
  // arcs.
  profile.kinds_read = GMON_READ_HISTOGRAM | GMON_READ_ARCS;
  // gmon_out_read has already consumed 20 bytes looking for the magic. Here they are header
  // fields, so reading starts over.
  in.pos = 0;
  const bool wide = address_is_64();
  uint32_t lowpc = 0, highpc = 0, ncnt = 0, version = 0;
  // The version is read before the layout is known. If it turns out not to be one, setting in.pos
  // below steps back over it.
  if (gmon_field_read_address(in, &lowpc) || gmon_field_read_address(in, &highpc) ||
      gmon_field_read_32(in, &ncnt) || gmon_field_read_32(in, &version))
    fatal_error("%s: file too short to be a gmon file\n", file_name);

  int header_size;
  if (version == kBsd44Version) {
    uint32_t rate = 0;
    if (gmon_field_read_32(in, &rate))
      fatal_error("%s: file too short to be a gmon file\n", file_name);
    // The first file fixes the rate. Ticks from files with different rates could not be added up,
    // so a later file must carry the same one.
    if (!profile.histograms.empty()) {
      if (rate != profile.hz)
        fatal_error("%s: profiling rate incompatible with first gmon file\n", file_name);
    } else {
      profile.hz = rate;
    }
    // Two addresses, ncnt, version and rate, then 12 spare bytes: 8+8+4+4+4+12 = 40 with wide
    // addresses, 4+4+4+4+4+12 = 32 otherwise.
    header_size = wide ? 40 : 32;
  } else {
    // Without the version word the file is taken for the shorter layout, unless the user asked for
    // the longer one by name.
    if (settings.file_format == FF_BSD44)
      fatal_error("%s: file `%s' has bad magic cookie\n", settings.whoami, file_name);
    // Only two addresses and ncnt: 8+8+4 = 20, or 4+4+4 = 12.
    header_size = wide ? 20 : 12;
  }
  in.pos = static_cast<size_t>(header_size);

  // ncnt counts the header as well as the samples. An ncnt of 1012 with a 12-byte header leaves
  // 1000 bytes, or 500 bins. It is taken as signed, so a count below the header size goes negative
  // and can be refused.
  const int64_t samp_bytes = static_cast<int64_t>(static_cast<int32_t>(ncnt)) - header_size;
  const int64_t num_bins = samp_bytes / 2;
  hist_record* record = nullptr;
  if (!profile.histograms.empty()) {
    // A BSD file holds a single histogram, so it is summed into the first record and must agree
    // with it in range and number of bins.
    record = &profile.histograms.front();
    if (lowpc != record->lowpc || highpc != record->highpc ||
        num_bins != static_cast<int64_t>(record->num_bins))
      fatal_error("%s: incompatible with first gmon file\n", file_name);
  } else if (samp_bytes < 0 || lowpc > highpc) {
    fatal_error("%s: file '%s' does not appear to be in gmon.out format\n", settings.whoami,
                file_name);
  }
  if (debugging(DEBUG_SAMPLE)) {
    std::printf("[gmon_out_read] lowpc 0x%lx highpc 0x%lx ncnt %d\n", ul(lowpc), ul(highpc),
                static_cast<int>(ncnt));
    std::printf("[gmon_out_read] samp_bytes %d hist_num_bins %d\n", static_cast<int>(samp_bytes),
                static_cast<int>(num_bins));
  }
  // The samples must be in the file before room is made for them.
  const uint64_t available = in.remaining() / 2;
  // num_bins cannot be negative here, since it either equals the bin count of an earlier record or
  // comes from a samp_bytes of at least zero. The cast therefore keeps its value.
  if (available < static_cast<uint64_t>(num_bins))
    fatal_error("%s: unexpected EOF after reading %d/%d bins\n", settings.whoami,
                static_cast<int>(available), static_cast<int>(num_bins));
  if (record == nullptr) {
    profile.histograms.push_back(hist_record{});
    record = &profile.histograms.back();
    record->lowpc = lowpc;
    record->highpc = highpc;
    record->num_bins = static_cast<uint32_t>(num_bins);
    record->sample.assign(static_cast<size_t>(num_bins), 0);
    // Width of a bin in 2-byte units. A range of 0x1000 bytes in 1024 bins gives 2048 / 1024 = 2
    // units, or 4 bytes per bin.
    profile.hist_scale = static_cast<double>((highpc - lowpc) / 2) / record->num_bins;
  }
  // A new record starts with zeroed bins, so the same addition serves the first file and later
  // ones. The reads need no check, as the bytes were counted above.
  for (uint32_t i = 0; i < record->num_bins; ++i) {
    uint8_t buf[2];
    gmon_field_read_bytes(in, buf, 2);
    record->sample[i] += target()->data_get_16(buf);
  }
  *nhist = record->num_bins > 0 ? 1 : 0;

  // Arcs have neither tags nor a count in this layout. They run until a field can no longer be
  // read, and an incomplete arc at the end is not tallied.
  for (;;) {
    uint32_t from_pc = 0, self_pc = 0, count = 0;
    if (gmon_field_read_address(in, &from_pc) || gmon_field_read_address(in, &self_pc)) break;
    // The count is as wide as an address here, unlike in the tagged layout, where cg_read_rec
    // reads four bytes for either address size.
    if (wide) {
      uint64_t wide_count = 0;
      if (gmon_field_read_64(in, &wide_count)) break;
      count = static_cast<uint32_t>(wide_count);
    } else if (gmon_field_read_32(in, &count)) {
      break;
    }
    if (debugging(DEBUG_SAMPLE))
      std::printf("[gmon_out_read] frompc 0x%lx selfpc 0x%lx count %lu\n", ul(from_pc),
                  ul(self_pc), ul(count));
    ++*narcs;
    cg_tally(from_pc, self_pc, count);
  }

  // The shorter layout stores no rate, so the clock rate is used instead. If that is unknown too,
  // a rate of 1 keeps later divisions by hz valid and makes the times come out in ticks.
  if (profile.hz == 0) {
    profile.hz = profiling_clock_rate();
    if (profile.hz == 0) {
      profile.hz = 1;
      warning("time is in ticks, not seconds\n");
    }
  }
}

}  // namespace

// ---- Fields ---------------------------------------------------------------

int gmon_field_read_bytes(gmon_input& in, void* buffer, size_t count) {
  if (in.remaining() < count) {
    // A short read uses up the rest of the buffer, so later reads of one or more bytes fail as
    // well and a loop over fields ends.
    in.pos = in.bytes.size();
    return 1;
  }
  std::memcpy(buffer, in.bytes.data() + in.pos, count);
  in.pos += count;
  return 0;
}

// Returns 0 on success and 1 on a short read, in which case *value is left as it was. The other
// readers follow the same convention.
int gmon_field_read_32(gmon_input& in, uint32_t* value) {
  uint8_t buf[4];
  if (gmon_field_read_bytes(in, buf, 4)) return 1;
  *value = target()->data_get_32(buf);
  return 0;
}

int gmon_field_read_64(gmon_input& in, uint64_t* value) {
  uint8_t buf[8];
  if (gmon_field_read_bytes(in, buf, 8)) return 1;
  *value = target()->data_get_64(buf);
  return 0;
}

// Addresses are held in 32 bits in memory. With a 64-bit executable eight bytes are consumed and
// the low half is kept.
int gmon_field_read_address(gmon_input& in, uint32_t* value) {
  if (address_is_64()) {
    uint64_t wide = 0;
    if (gmon_field_read_64(in, &wide)) return 1;
    *value = static_cast<uint32_t>(wide);
    return 0;
  }
  return gmon_field_read_32(in, value);
}

int gmon_field_write_bytes(FILE* out, const void* buffer, size_t count) {
  // Zero means success, the opposite of what fwrite's count suggests when used as a condition.
  return std::fwrite(buffer, 1, count, out) != count ? 1 : 0;
}

int gmon_field_write_8(FILE* out, uint8_t value) { return gmon_field_write_bytes(out, &value, 1); }

int gmon_field_write_32(FILE* out, uint32_t value) {
  uint8_t buf[4];
  target()->data_put_32(value, buf);
  return gmon_field_write_bytes(out, buf, 4);
}

int gmon_field_write_64(FILE* out, uint64_t value) {
  uint8_t buf[8];
  target()->data_put_64(value, buf);
  return gmon_field_write_bytes(out, buf, 8);
}

// The counterpart of gmon_field_read_address: for a 64-bit executable the value is widened with a
// zero upper half.
int gmon_field_write_address(FILE* out, uint32_t value) {
  return address_is_64() ? gmon_field_write_64(out, value) : gmon_field_write_32(out, value);
}

unsigned gmon_address_size() {
  unsigned size;
  // ELF keeps its word size in the backend data; other formats are asked for their address bits.
  if (core.handle->target->flavour == obk_target_elf_flavour)
    size = get_elf_backend_data(core.handle)->s->arch_size;
  else
    size = obk_address_bits(core.handle);
  // The field functions know only four-byte and eight-byte addresses, and treat whatever is not 64
  // as 32, so other sizes have to stop here.
  if (size != 32 && size != 64)
    fatal_error("%s: address size has unexpected value of %u\n", settings.whoami, size);
  return size;
}

uint32_t profiling_clock_rate() { return clock_rate_source(); }

// Replaces where the clock rate comes from; null restores the system's own. The rate is asked for
// on each call of profiling_clock_rate and not cached, so a change takes effect at once.
void set_profiling_clock_rate_source(uint32_t (*source)()) {
  clock_rate_source = source != nullptr ? source : system_clock_rate;
}

// ---- Records --------------------------------------------------------------

void hist_read_rec(gmon_input& in, const char* file_name) {
  uint32_t lowpc = 0, highpc = 0, num_bins = 0, rate = 0;
  // One byte longer than the 15 read into it, so the unit is always terminated when it is compared
  // and printed.
  char dimen[16] = {};
  char abbrev = 0;
  if (gmon_field_read_address(in, &lowpc) || gmon_field_read_address(in, &highpc) ||
      gmon_field_read_32(in, &num_bins) || gmon_field_read_32(in, &rate) ||
      gmon_field_read_bytes(in, dimen, 15) || gmon_field_read_bytes(in, &abbrev, 1))
    fatal_error("%s: %s: unexpected end of file\n", settings.whoami, file_name);

  const double scale = static_cast<double>((highpc - lowpc) / 2) / num_bins;
  // The first record sets rate, unit and scale for the run. There is one hist_scale for all
  // records, and assign_samples applies it to each of them, so later records have to match it.
  if (profile.histograms.empty()) {
    profile.hz = rate;
    std::memcpy(profile.dimen, dimen, sizeof profile.dimen);
    profile.dimen_abbrev = abbrev;
    profile.hist_scale = scale;
  } else {
    if (std::strncmp(profile.dimen, dimen, 15) != 0)
      fatal_error("%s: dimension unit changed between histogram records\n%s: from '%s'\n%s: to '%s'\n",
                  settings.whoami, settings.whoami, profile.dimen, settings.whoami, dimen);
    if (profile.dimen_abbrev != abbrev)
      fatal_error(
          "%s: dimension abbreviation changed between histogram records\n%s: from '%c'\n%s: to '%c'\n",
          settings.whoami, settings.whoami, profile.dimen_abbrev, settings.whoami, abbrev);
    // The scale is a quotient, and ranges of different lengths can round differently, so a small
    // tolerance replaces an exact comparison.
    if (std::fabs(profile.hist_scale - scale) > 0.000001)
      fatal_error("%s: different scales in histogram records", settings.whoami);
  }

  hist_record* record = find_same_range(lowpc, highpc);
  if (record != nullptr) {
    // A record over the same range must divide it the same way: its bins
    // are added one by one into the earlier record.
    if (record->num_bins != num_bins)
      fatal_error("%s: overlapping histogram records\n", settings.whoami);
  } else {
    uint32_t low = lowpc, high = highpc;
    // Used as an overlap test: low and high come back equal when no earlier record shares
    // addresses with this range. With 0x1000 to 0x2000 present, 0x1800 to 0x2800 is clipped to
    // 0x1800 to 0x2000 and refused, while 0x2000 to 0x3000 is accepted.
    hist_clip_address_range(&low, &high);
    if (low != high) fatal_error("%s: overlapping histogram records\n", settings.whoami);
  }
  if (debugging(DEBUG_SAMPLE))
    std::printf("[hist_read_rec] n_lowpc 0x%lx n_highpc 0x%lx ncnt %u\n", ul(lowpc), ul(highpc),
                num_bins);

  // The samples must be in the file before room is made for them.
  const uint64_t available = in.remaining() / 2;
  // With sample tracing on, the samples that are present are printed before the fatal exit.
  if (available < num_bins) {
    if (debugging(DEBUG_SAMPLE)) {
      // No record has been stored for a new range yet, so a temporary one without samples supplies
      // what bin_address needs.
      hist_record probe{lowpc, highpc, num_bins, {}};
      for (uint32_t i = 0; i < available; ++i) {
        uint8_t buf[2];
        gmon_field_read_bytes(in, buf, 2);
        // Indexing the earlier record stays in bounds: it has num_bins bins, and i is below
        // available, which is smaller.
        const uint32_t sum = target()->data_get_16(buf) + (record ? record->sample[i] : 0);
        std::printf("[hist_read_rec] 0x%lx: %u\n", ul(bin_address(probe, i)), sum);
      }
    }
    fatal_error("%s: %s: unexpected EOF after reading %u of %u samples\n", settings.whoami,
                file_name, static_cast<unsigned>(available), num_bins);
  }
  if (record == nullptr) {
    profile.histograms.push_back(hist_record{});
    record = &profile.histograms.back();
    record->lowpc = lowpc;
    record->highpc = highpc;
    record->num_bins = num_bins;
    record->sample.assign(num_bins, 0);
  }
  // Adds to what the bins hold already, either zeros or the sums from earlier records over the
  // same range.
  for (uint32_t i = 0; i < num_bins; ++i) {
    uint8_t buf[2];
    gmon_field_read_bytes(in, buf, 2);
    record->sample[i] += target()->data_get_16(buf);
    if (debugging(DEBUG_SAMPLE))
      std::printf("[hist_read_rec] 0x%lx: %u\n", ul(bin_address(*record, i)), record->sample[i]);
  }
}

void cg_read_rec(gmon_input& in, const char* file_name) {
  uint32_t from_pc = 0, self_pc = 0, count = 0;
  if (gmon_field_read_address(in, &from_pc) || gmon_field_read_address(in, &self_pc) ||
      gmon_field_read_32(in, &count))
    fatal_error("%s: %s: unexpected end of file\n", settings.whoami, file_name);
  if (debugging(DEBUG_SAMPLE))
    std::printf("[cg_read_rec] frompc 0x%lx selfpc 0x%lx count %lu\n", ul(from_pc), ul(self_pc),
                ul(count));
  cg_tally(from_pc, self_pc, count);
}

void bb_read_rec(gmon_input& in, const char* file_name) {
  uint32_t nblocks = 0;
  if (gmon_field_read_32(in, &nblocks))
    fatal_error("%s: %s: unexpected end of file\n", settings.whoami, file_name);
  // Moves past the next zero byte; false means the buffer ended before one was found.
  const auto skip_string = [&in]() {
    while (in.pos < in.bytes.size())
      if (in.bytes[in.pos++] == '\0') return true;
    return false;
  };
  // The result can be ignored: if the string runs off the end, the position is at the end too, and
  // the read of the first block reports it.
  if (profile.file_version == 0) skip_string();
  // The records are still parsed below when the counts are ignored, since the next tag can only be
  // found behind them.
  if (!settings.line_granularity && !warned_about_blocks) {
    warned_about_blocks = true;
    warning("%s: warning: ignoring basic-block exec counts (use -l or --line)\n",
            settings.whoami);
  }
  // nblocks comes from the file, but nothing is allocated for it, so a count that is too large
  // ends at the first short read.
  for (uint32_t b = 0; b < nblocks; ++b) {
    uint32_t address = 0, count = 0;
    bool short_read;
    if (profile.file_version == 0) {
      // Count and address in the byte order of the machine that ran the
      // program, two strings, and a line number.
      uint32_t line = 0;
      short_read = gmon_field_read_bytes(in, &count, 4) || gmon_field_read_bytes(in, &address, 4) ||
                   !skip_string() || !skip_string() || gmon_field_read_bytes(in, &line, 4);
    } else {
      // The count has the width of an address in this version, and bb_write_records writes it the
      // same way.
      short_read = gmon_field_read_address(in, &address) || gmon_field_read_address(in, &count);
    }
    // A short read names the end of the file, not a system error that
    // did not happen.
    if (short_read) fatal_error("%s: %s: unexpected end of file\n", settings.whoami, file_name);
    if (!settings.line_granularity) continue;
    sym_record* sym = sym_lookup(&symbol_table, address);
    if (sym == nullptr) continue;
    if (debugging(DEBUG_BB))
      std::printf("[bb_read_rec] 0x%lx->0x%lx (%s:%d) cnt=%lu\n", ul(address), ul(sym->address),
                  sym->name ? sym->name : "", sym->line, ul(count));
    // Slots fill from the front and address 0 marks a free one, so a block seen before is found
    // ahead of the first free slot. Counts of 3 and 5 for the same address from two files end up
    // as 8 in one slot. Once the slots are taken by other blocks, a new one is not recorded.
    for (int i = 0; i < NBBS; ++i) {
      if (sym->bb_addr[i] == 0 || sym->bb_addr[i] == address) {
        sym->bb_addr[i] = address;
        sym->bb_calls[i] += count;
        break;
      }
    }
  }
}

void hist_write_recs(FILE* out, const char* file_name) {
  for (const hist_record& r : profile.histograms) {
    // The order of fields has to mirror hist_read_rec. The || chain stops at the first write that
    // fails.
    if (gmon_field_write_8(out, GMON_TAG_TIME_HIST) || gmon_field_write_address(out, r.lowpc) ||
        gmon_field_write_address(out, r.highpc) || gmon_field_write_32(out, r.num_bins) ||
        gmon_field_write_32(out, profile.hz) || gmon_field_write_bytes(out, profile.dimen, 15) ||
        gmon_field_write_bytes(out, &profile.dimen_abbrev, 1))
      write_failed(file_name);
    for (uint32_t i = 0; i < r.num_bins; ++i)
      if (write_16(out, r.sample[i])) write_failed(file_name);
  }
}

void cg_write_arcs(FILE* out, const char* file_name) {
  for (int i = 0; i < symbol_table.len; ++i) {
    for (const arc_record* arc = symbol_table.base[i].children; arc != nullptr;
         arc = arc->next_child) {
      // What is written are the start addresses of the two symbols, not the from_pc and self_pc
      // that were read.
      if (gmon_field_write_8(out, GMON_TAG_CG_ARC) ||
          gmon_field_write_address(out, arc->parent->address) ||
          gmon_field_write_address(out, arc->child->address) ||
          gmon_field_write_32(out, arc->count))
        write_failed(file_name);
      if (debugging(DEBUG_SAMPLE))
        std::printf("[cg_write_arcs] frompc 0x%lx selfpc 0x%lx count %lu\n",
                    ul(arc->parent->address), ul(arc->child->address), ul(arc->count));
    }
  }
}

void bb_write_records(FILE* out, const char* file_name) {
  uint32_t nblocks = 0;
  // The count comes before the blocks in the file, so the table is walked twice. Both walks must
  // stop on the same condition, or the count would not match what follows.
  for (int i = 0; i < symbol_table.len; ++i)
    for (int b = 0; b < NBBS && symbol_table.base[i].bb_addr[b] != 0; ++b) ++nblocks;
  if (gmon_field_write_8(out, GMON_TAG_BB_COUNT) || gmon_field_write_32(out, nblocks))
    write_failed(file_name);
  for (int i = 0; i < symbol_table.len; ++i) {
    const sym_record& sym = symbol_table.base[i];
    for (int b = 0; b < NBBS && sym.bb_addr[b] != 0; ++b)
      if (gmon_field_write_address(out, sym.bb_addr[b]) ||
          gmon_field_write_address(out, sym.bb_calls[b]))
        write_failed(file_name);
  }
}

// ---- Files ----------------------------------------------------------------

void gmon_out_read(const char* file_name) {
  gmon_input in;
  if (std::strcmp(file_name, "-") == 0) {
    // Standard input is binary already on this host.
    if (!read_stream(stdin, in.bytes)) fatal_system_error(file_name);
  } else {
    FILE* f = std::fopen(file_name, "rb");
    if (f == nullptr) fatal_system_error(file_name);
    struct stat opened;
    // Only a regular file has a size worth comparing; a pipe or device is read to its end without
    // that check.
    const bool sized = fstat(fileno(f), &opened) == 0 && S_ISREG(opened.st_mode);
    const bool read = read_stream(f, in.bytes);
    // fclose may change errno, and the error message below needs the value left by the failed
    // read.
    const int error = errno;
    std::fclose(f);
    errno = error;
    if (!read) fatal_system_error(file_name);
    // Read to an end short of the size it had when opened: it shrank under
    // the reading, and the records it lost are not made up of what is left.
    if (sized && in.bytes.size() < static_cast<uint64_t>(opened.st_size))
      fatal_truncated(file_name);
  }

  uint8_t header[kTaggedHeaderSize];
  // Read before the layout is known, so BSD files need these 20 bytes as well; read_bsd_file then
  // goes back to the start.
  if (gmon_field_read_bytes(in, header, sizeof header))
    fatal_error("%s: file too short to be a gmon file\n", file_name);

  const bool has_magic = std::memcmp(header, "gmon", 4) == 0;
  int nhist = 0, narcs = 0, nbbs = 0;
  // In automatic mode a file without the magic falls through to the BSD layouts. When the tagged
  // format was asked for, its absence is fatal.
  if ((settings.file_format == FF_AUTO && has_magic) || settings.file_format == FF_MAGIC) {
    if (!has_magic)
      fatal_error("%s: file `%s' has bad magic cookie\n", settings.whoami, file_name);
    const uint32_t version = target()->data_get_32(header + 4);
    if (version > 1)
      fatal_error("%s: file `%s' has unsupported version %d\n", settings.whoami, file_name,
                  static_cast<int>(version));
    // bb_read_rec looks at this to choose between its two block layouts, so it has to be set
    // before the records are read.
    profile.file_version = static_cast<int>(version);
    uint8_t tag;
    // The end of the file is accepted only where a tag would stand. A record cut short is fatal
    // inside its own reader.
    while (!gmon_field_read_bytes(in, &tag, 1)) {
      switch (tag) {
        case GMON_TAG_TIME_HIST:
          // Or-ed in, so the kinds add up over several files. gmon_out_write uses them to decide
          // which records the sum contains.
          profile.kinds_read |= GMON_READ_HISTOGRAM;
          ++nhist;
          hist_read_rec(in, file_name);
          break;
        case GMON_TAG_CG_ARC:
          profile.kinds_read |= GMON_READ_ARCS;
          ++narcs;
          cg_read_rec(in, file_name);
          break;
        case GMON_TAG_BB_COUNT:
          profile.kinds_read |= GMON_READ_BB_COUNTS;
          ++nbbs;
          bb_read_rec(in, file_name);
          break;
        default:
          // Records carry no length, so one with an unknown tag cannot be skipped.
          fatal_error("%s: %s: found bad tag %d (file corrupted?)\n", settings.whoami, file_name,
                      tag);
      }
    }
  } else if (settings.file_format == FF_AUTO || settings.file_format == FF_BSD ||
             settings.file_format == FF_BSD44) {
    read_bsd_file(in, file_name, &nhist, &narcs);
  } else {
    fatal_error("%s: don't know how to deal with file format %d\n", settings.whoami,
                settings.file_format);
  }

  if (settings.output_style & STYLE_GMON_INFO) {
    std::printf("File `%s' (version %d) contains:\n", file_name, profile.file_version);
    std::printf(nhist == 1 ? "\t%d histogram record\n" : "\t%d histogram records\n", nhist);
    std::printf(narcs == 1 ? "\t%d call-graph record\n" : "\t%d call-graph records\n", narcs);
    std::printf(nbbs == 1 ? "\t%d basic-block count record\n" : "\t%d basic-block count records\n",
                nbbs);
    settings.first_output = false;
  }
}

void gmon_out_write(const char* file_name) {
  // The sum replaces the file only once it is written whole: a failure
  // leaves an earlier sum as it was (the fatal exits take the temporary
  // file with them).
  whole_file sum;
  if (!sum.open(file_name)) fatal_system_error(file_name);
  FILE* out = sum.stream();
  // In automatic mode the sum is written in the tagged layout, version 1, even if the input files
  // were BSD ones.
  if (settings.file_format == FF_AUTO || settings.file_format == FF_MAGIC) {
    static const uint8_t spare[12] = {};
    if (gmon_field_write_bytes(out, "gmon", 4) || gmon_field_write_32(out, 1) ||
        gmon_field_write_bytes(out, spare, sizeof spare))
      write_failed(file_name);
    if (profile.kinds_read & GMON_READ_HISTOGRAM) hist_write_recs(out, file_name);
    if (profile.kinds_read & GMON_READ_ARCS) cg_write_arcs(out, file_name);
    if (profile.kinds_read & GMON_READ_BB_COUNTS) bb_write_records(out, file_name);
  } else if (settings.file_format == FF_BSD || settings.file_format == FF_BSD44) {
    // BSD reading always makes the histogram this header describes.
    const hist_record empty{};
    const hist_record& r = profile.histograms.empty() ? empty : profile.histograms.front();
    // The shorter layout has no room for a rate, and its reader falls back on the clock rate. So
    // if the profile was taken at 1000 ticks and the clock runs at 100, the longer layout is
    // written to keep the rate.
    const bool bsd44 =
        settings.file_format == FF_BSD44 || profiling_clock_rate() != profile.hz;
    const bool wide = address_is_64();
    // These sizes must agree with those in read_bsd_file, which subtracts them again to find the
    // number of samples.
    const uint32_t header_size = bsd44 ? (wide ? 40 : 32) : (wide ? 20 : 12);
    if (gmon_field_write_address(out, r.lowpc) || gmon_field_write_address(out, r.highpc) ||
        gmon_field_write_32(out, header_size + 2 * r.num_bins))
      write_failed(file_name);
    if (bsd44) {
      static const uint8_t spare[12] = {};
      if (gmon_field_write_32(out, kBsd44Version) || gmon_field_write_32(out, profile.hz) ||
          gmon_field_write_bytes(out, spare, sizeof spare))
        write_failed(file_name);
    }
    for (uint32_t i = 0; i < r.num_bins; ++i)
      if (write_16(out, r.sample[i])) write_failed(file_name);
    // Arcs follow the samples directly, without tags, and the end of the file ends them.
    for (int i = 0; i < symbol_table.len; ++i) {
      for (const arc_record* arc = symbol_table.base[i].children; arc != nullptr;
           arc = arc->next_child) {
        if (gmon_field_write_address(out, arc->parent->address) ||
            gmon_field_write_address(out, arc->child->address) ||
            (wide ? gmon_field_write_64(out, arc->count) : gmon_field_write_32(out, arc->count)))
          write_failed(file_name);
        if (debugging(DEBUG_SAMPLE))
          std::printf("[dumpsum] frompc 0x%lx selfpc 0x%lx count %lu\n",
                      ul(arc->parent->address), ul(arc->child->address), ul(arc->count));
      }
    }
  } else {
    fatal_error("%s: don't know how to deal with file format %d\n", settings.whoami,
                settings.file_format);
  }
  // Until this succeeds the sum is not in place under file_name, so a failure here is as fatal as
  // a failed write.
  if (!sum.commit()) fatal_system_error(file_name);
}

// Lets the basic-block warning appear again. The clock rate source is left as it is.
void reset_gmon_state() { warned_about_blocks = false; }

}  // namespace tallyrep
