// The address index of a state's units: which units a query by address
// must ask.  Units are read one at a time as queries need them, and a
// unit's ranges grow when its line program is decoded, so the index takes
// each piece of range as it comes (see dwarf2_unit_index in
// dwarf2_internal.h).
#include <algorithm>
#include <cstdlib>
#include <memory>
#include <new>
#include <vector>

#include "obk/dwarf/dwarf2_internal.h"

namespace {

using row = dwarf2_unit_index::row;

bool by_low(const row& a, const row& b) { return a.low < b.low; }

size_t run_end(const dwarf2_unit_index* index, size_t run) {
  return run + 1 < index->run_starts.size() ? index->run_starts[run + 1] : index->rows.size();
}

// Merges the last run into the one before while that one is not more than
// `ratio` times as long (0: all runs into one).
void merge_runs(dwarf2_unit_index* index, size_t ratio) {
  std::vector<size_t>& starts = index->run_starts;
  bool merged = false;
  while (starts.size() >= 2) {
    const size_t last = starts.back();
    const size_t before = starts[starts.size() - 2];
    if (ratio != 0 && last - before > ratio * (index->rows.size() - last)) break;
    std::inplace_merge(index->rows.begin() + static_cast<ptrdiff_t>(before),
                       index->rows.begin() + static_cast<ptrdiff_t>(last), index->rows.end(),
                       by_low);
    starts.pop_back();
    merged = true;
  }
  if (!merged) return;
  uint64_t max_high = 0;
  for (size_t i = starts.back(); i < index->rows.size(); ++i) {
    max_high = std::max(max_high, index->rows[i].high);
    index->rows[i].max_high = max_high;
  }
}

void add_piece(dwarf2_unit_index* index, dwarf2_comp_unit* unit, uint64_t low, uint64_t high) {
  if (high <= low) return;
  index->rows.push_back({low, high, high, unit});
  index->run_starts.push_back(index->rows.size() - 1);
  merge_runs(index, 2);
}

void list_without_ranges(dwarf2_unit_index* index, dwarf2_comp_unit* unit) {
  if (unit->arange.high != 0 || unit->listed_without_ranges) return;
  unit->listed_without_ranges = true;
  index->without_ranges.push_back(unit);
}

void enter_unit(dwarf2_unit_index* index, dwarf2_comp_unit* unit) {
  if (unit->entries_only) return;
  unit->indexed = true;
  list_without_ranges(index, unit);
  for (const dwarf2_address_range* r = &unit->arange; r != nullptr; r = r->next)
    add_piece(index, unit, r->low, r->high);
}

}  // namespace

void _obk_dwarf2_index_unit(dwarf2_debug_state* state, dwarf2_comp_unit* unit) {
  if (state->unit_index != nullptr) enter_unit(state->unit_index, unit);
}

void _obk_dwarf2_index_range(dwarf2_comp_unit* unit, uint64_t low, uint64_t high) {
  dwarf2_unit_index* index = unit->stash != nullptr ? unit->stash->unit_index : nullptr;
  if (index == nullptr || !unit->indexed) return;
  add_piece(index, unit, low, high);
  // A damaged piece can empty the first range again.
  list_without_ranges(index, unit);
}

void _obk_dwarf2_candidate_units(dwarf2_debug_state* state, uint64_t address,
                                 std::vector<dwarf2_comp_unit*>* out) {
  out->clear();
  dwarf2_unit_index* index = state->unit_index;
  if (index == nullptr) {
    index = new (std::nothrow) dwarf2_unit_index();
    if (index == nullptr) {
      for (dwarf2_comp_unit* u = state->all_comp_units; u != nullptr; u = u->next_unit)
        if (!u->entries_only &&
            (u->arange.high == 0 || _obk_dwarf2_address_in_ranges(u, address)))
          out->push_back(u);
      return;
    }
    state->unit_index = index;
    for (dwarf2_comp_unit* u = state->last_comp_unit; u != nullptr; u = u->prev_unit)
      enter_unit(index, u);
  }
  // Units that have gained ranges since they were listed leave the list.
  std::vector<dwarf2_comp_unit*>& without = index->without_ranges;
  size_t kept = 0;
  for (dwarf2_comp_unit* u : without) {
    if (u->arange.high == 0) {
      without[kept++] = u;
      out->push_back(u);
    } else {
      u->listed_without_ranges = false;
    }
  }
  without.resize(kept);
  // Once queries have searched as many runs beyond the first as there are
  // rows, the runs become one: when no more pieces come, later queries
  // search a single run, and the merging costs no more than the searches
  // it saves.
  if (index->run_starts.size() > 1) {
    index->extra_searches += index->run_starts.size() - 1;
    if (index->extra_searches > index->rows.size()) {
      merge_runs(index, 0);
      index->extra_searches = 0;
    }
  }
  // In each run, the rows starting at or below the address, walked back
  // while a row at or before them can still reach past it.
  for (size_t run = 0; run < index->run_starts.size(); ++run) {
    const auto first = index->rows.begin() + static_cast<ptrdiff_t>(index->run_starts[run]);
    const auto last = index->rows.begin() + static_cast<ptrdiff_t>(run_end(index, run));
    auto it = std::upper_bound(first, last, address,
                               [](uint64_t a, const row& r) { return a < r.low; });
    while (it != first) {
      --it;
      if (it->max_high <= address) break;
      dwarf2_comp_unit* u = it->unit;
      if (address < it->high && !u->error &&
          (!u->odd_ranges || _obk_dwarf2_address_in_ranges(u, address)))
        out->push_back(u);
    }
  }
  std::sort(out->begin(), out->end(),
            [](const dwarf2_comp_unit* a, const dwarf2_comp_unit* b) { return a->number > b->number; });
  out->erase(std::unique(out->begin(), out->end()), out->end());
}

// ---------------------------------------------------------------------------
// The address table of ".debug_aranges": which units hold an address,
// told without reading the units.  Used only when every set of it reads
// cleanly; a table with anything odd in it is not used at all.

struct dwarf2_aranges {
  struct row {
    uint64_t low;
    uint64_t high;
    uint64_t max_high;  // running maximum of high
    uint64_t unit_offset;
  };
  std::vector<row> rows;
  // The highest high of each block of kBlock rows: a row that reaches far
  // (a unit over most of the code) keeps the running maximum up for every
  // row after it, and the blocks below an address that reach no further
  // are passed over whole.
  static constexpr size_t kBlock = 32;
  std::vector<uint64_t> block_high;
};

namespace {

dwarf2_aranges* read_aranges(dwarf2_debug_state* state) {
  using namespace dwarf_read;
  dwarf2_section_buffer buffer{};
  const dwarf2_debug_section& entry = state->debug_sections[DWARF2_SEC_ARANGES];
  obk_handle* h = state->debug_handle;
  // Quietly absent: the table only spares reading units.
  if (_obk_dwarf2_named_section(h, entry) == nullptr) return nullptr;
  if (!_obk_dwarf2_state_section(state, DWARF2_SEC_ARANGES, 0, &buffer)) return nullptr;
  std::unique_ptr<uint8_t, decltype(&std::free)> owned(buffer.owned, &std::free);
  auto* table = new (std::nothrow) dwarf2_aranges();
  if (table == nullptr) return nullptr;
  std::unique_ptr<dwarf2_aranges> result(table);
  // The size the section claims, not where a damaged stream ended it: the
  // table is the same whenever it is read.
  const uint64_t info_size = state->info_size;
  const uint8_t* p = buffer.data;
  const uint8_t* const end = buffer.data + buffer.size;
  while (p < end) {
    const uint8_t* set = p;
    uint64_t length = u32(h, p, end);
    unsigned offset_size = 4;
    if (length == 0xffffffffu) {
      length = u64(h, p, end);
      offset_size = 8;
    }
    if (length > static_cast<uint64_t>(end - p) || length < 2) return nullptr;
    const uint8_t* set_end = p + length;
    const uint32_t version = u16(h, p, set_end);
    const uint64_t unit_offset = offset(h, p, set_end, offset_size);
    const uint32_t address_size = u8(p, set_end);
    const uint32_t segment_size = u8(p, set_end);
    if (version != 2 || (address_size != 2 && address_size != 4) || segment_size != 0 ||
        unit_offset >= info_size)
      return nullptr;
    // Tuples start at a multiple of twice the address size from the set.
    const uint64_t tuple = 2 * address_size;
    const uint64_t header = static_cast<uint64_t>(p - set);
    skip(p, set_end, (tuple - header % tuple) % tuple);
    for (;;) {
      if (static_cast<uint64_t>(set_end - p) < tuple) return nullptr;
      const uint64_t low = address_size == 4 ? u32(h, p, set_end) : u16(h, p, set_end);
      const uint64_t size = address_size == 4 ? u32(h, p, set_end) : u16(h, p, set_end);
      if (low == 0 && size == 0) break;
      if (size != 0) table->rows.push_back({low, low + size, 0, unit_offset});
    }
    p = set_end;
  }
  std::sort(table->rows.begin(), table->rows.end(),
            [](const dwarf2_aranges::row& a, const dwarf2_aranges::row& b) { return a.low < b.low; });
  uint64_t max_high = 0;
  for (dwarf2_aranges::row& r : table->rows) r.max_high = max_high = std::max(max_high, r.high);
  const size_t blocks = (table->rows.size() + dwarf2_aranges::kBlock - 1) / dwarf2_aranges::kBlock;
  table->block_high.assign(blocks, 0);
  for (size_t i = 0; i < table->rows.size(); ++i) {
    uint64_t& block = table->block_high[i / dwarf2_aranges::kBlock];
    block = std::max(block, table->rows[i].high);
  }
  return result.release();
}

}  // namespace

bool _obk_dwarf2_aranges_units(dwarf2_debug_state* state, uint64_t address,
                               std::vector<uint64_t>* offsets) {
  offsets->clear();
  if (!state->aranges_read) {
    state->aranges_read = true;
    state->aranges = read_aranges(state);
  }
  if (state->aranges == nullptr) return false;
  const dwarf2_aranges& table = *state->aranges;
  const std::vector<dwarf2_aranges::row>& rows = table.rows;
  constexpr size_t kBlock = dwarf2_aranges::kBlock;
  // Rows below the first that starts past the address, from the last back.
  size_t i = static_cast<size_t>(
      std::upper_bound(rows.begin(), rows.end(), address,
                       [](uint64_t a, const dwarf2_aranges::row& r) { return a < r.low; }) -
      rows.begin());
  while (i != 0) {
    const dwarf2_aranges::row& r = rows[i - 1];
    if (r.max_high <= address) break;
    if ((i - 1) % kBlock == kBlock - 1 && table.block_high[(i - 1) / kBlock] <= address) {
      i -= kBlock;
      continue;
    }
    --i;
    if (address < r.high) offsets->push_back(r.unit_offset);
  }
  std::sort(offsets->begin(), offsets->end());
  offsets->erase(std::unique(offsets->begin(), offsets->end()), offsets->end());
  return true;
}

void _obk_dwarf2_free_aranges(dwarf2_debug_state* state) {
  delete state->aranges;
  state->aranges = nullptr;
}
