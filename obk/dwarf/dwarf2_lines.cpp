// Line-number programs (".debug_line", versions 2 to 5): the header with its
// directory and file tables, the program decoded into address-ordered
// sequences of rows, and the row that covers an address.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "obk/dwarf/dwarf2_internal.h"
#include "support/filenames.h"

namespace {

char* heap_copy(const char* text) {
  size_t n = std::strlen(text) + 1;
  auto* out = static_cast<char*>(obk_checked_malloc(static_cast<uint32_t>(n)));
  if (out != nullptr) std::memcpy(out, text, n);
  return out;
}

char* heap_join(const char* a, const char* b, const char* c) {
  size_t n = std::strlen(a) + std::strlen(b) + (c != nullptr ? std::strlen(c) + 1 : 0) + 2;
  auto* out = static_cast<char*>(obk_checked_malloc(static_cast<uint32_t>(n)));
  if (out == nullptr) return nullptr;
  if (c != nullptr) std::snprintf(out, n, "%s/%s/%s", a, b, c);
  else std::snprintf(out, n, "%s/%s", a, b);
  return out;
}

bool sorts_after(const dwarf2_line_row& a, const dwarf2_line_row& b) {
  return a.address > b.address || (a.address == b.address && a.op_index > b.op_index);
}

}  // namespace

// The sequences and rows of a table while its program is decoded.  Only the
// newest sequence ever changes: its rows are the tail of `rows`.
//
// Apart from its end row, a sequence stays in address order whatever order
// its rows come in, and a row that sorts before the last one goes before
// every row it does not sort after: before the rows of its own address too,
// wherever an insertion cursor stands.  So a row that comes out of order is
// appended, and the tail is put in that order once, when the sequence is
// done, rows of one address newest first.  The last row (the highest so
// far) is the one that a row of its address and kind replaces; it is
// replaced where it stands, and it stays the oldest of its address, since
// every later row of that address came out of order.
struct dwarf2_line_builder {
  std::vector<dwarf2_line_sequence> sequences;
  std::vector<dwarf2_line_row> rows;
  size_t last = 0;  // the newest sequence's last row (an index of `rows`)
  bool unsorted = false;  // a row of the newest sequence came out of order
};

namespace {

// The table's builder, made with room for `rows` rows when it has none
// yet; false when memory runs out.
bool start_builder(dwarf2_line_table* table, size_t rows) {
  if (table->builder != nullptr) return true;
  table->builder = new (std::nothrow) dwarf2_line_builder();
  if (table->builder == nullptr) {
    obk_set_error(OBK_ERR_MEMORY);
    return false;
  }
  table->builder->rows.reserve(rows);
  return true;
}

void drop_builder(dwarf2_line_table* table) {
  delete table->builder;
  table->builder = nullptr;
}

// Puts the newest sequence's rows in address order, its end row (if it has
// one yet) last, and starts the sequence at its lowest row.  The rows of
// one address and op index stand newest first.  Small keys are sorted,
// stably from the newest row back, and each row is then fetched once; for
// more than a few rows, by radix, in time linear in the rows, in as many
// passes as the addresses' spread has digits.
void finish_sequence(dwarf2_line_builder& b) {
  if (!b.unsorted) return;
  b.unsorted = false;
  dwarf2_line_sequence& seq = b.sequences.back();
  dwarf2_line_row* const rows = b.rows.data() + seq.first;
  size_t n = b.rows.size() - seq.first;
  if (b.rows.back().end_sequence) --n;
  // Rows are fewer than 2^32: each takes a byte of the program at least.
  struct Key {
    uint64_t address;
    uint32_t row;
    uint8_t op_index;
  };
  std::vector<Key> keys(n);
  uint64_t low = UINT64_MAX, high = 0;
  bool op_indices = false;
  for (size_t i = 0; i < n; ++i) {
    const size_t r = n - 1 - i;
    keys[i] = {rows[r].address, static_cast<uint32_t>(r), rows[r].op_index};
    low = std::min(low, keys[i].address);
    high = std::max(high, keys[i].address);
    op_indices |= keys[i].op_index != 0;
  }
  if (n <= 256) {
    // Too few for the passes' tables to pay.
    std::stable_sort(keys.begin(), keys.end(), [](const Key& x, const Key& y) {
      return x.address != y.address ? x.address < y.address : x.op_index < y.op_index;
    });
  } else {
    std::vector<Key> spare(n);
    constexpr unsigned kDigitBits = 11;
    std::vector<uint32_t> starts((size_t{1} << kDigitBits) + 1);
    // One stable counting pass by a digit of fewer than 2^kDigitBits values.
    auto pass = [&](auto digit) {
      std::fill(starts.begin(), starts.end(), 0);
      for (const Key& k : keys) ++starts[digit(k) + 1];
      for (size_t d = 1; d < starts.size(); ++d) starts[d] += starts[d - 1];
      for (const Key& k : keys) spare[starts[digit(k)]++] = k;
      keys.swap(spare);
    };
    if (op_indices) pass([](const Key& k) { return k.op_index; });
    const uint64_t spread = high - low;
    for (unsigned shift = 0; shift < 64 && (spread >> shift) != 0; shift += kDigitBits)
      pass([low, shift](const Key& k) {
        return static_cast<size_t>((k.address - low) >> shift) & ((size_t{1} << kDigitBits) - 1);
      });
  }
  std::vector<dwarf2_line_row> sorted(n);
  for (size_t i = 0; i < n; ++i) sorted[i] = rows[keys[i].row];
  std::copy(sorted.begin(), sorted.end(), rows);
  seq.low_pc = rows[0].address;
}

}  // namespace

// ---------------------------------------------------------------------------
// File and directory tables.

namespace {

// Room for one more entry at the end of a table's array of `count` entries,
// doubling its capacity: a program may define files one by one in the
// hundreds of thousands.
template <typename T>
bool room_for_one(T*& array, uint32_t count, uint32_t& capacity) {
  if (count < capacity) return true;
  const uint64_t wanted = std::max<uint64_t>(8, 2 * static_cast<uint64_t>(capacity));
  const auto grown_capacity = static_cast<uint32_t>(std::min<uint64_t>(wanted, UINT32_MAX));
  if (grown_capacity <= count) {
    obk_set_error(OBK_ERR_MEMORY);
    return false;
  }
  auto* grown = static_cast<T*>(obk_checked_realloc_array(array, grown_capacity, sizeof(T)));
  if (grown == nullptr) return false;
  array = grown;
  capacity = grown_capacity;
  return true;
}

// Gives back the room doubling left past the last entry: the header's
// tables are whole, and few programs define files of their own.
template <typename T>
void fit_to_count(T*& array, uint32_t count, uint32_t& capacity) {
  if (count == 0 || count == capacity) return;
  if (auto* fitted = static_cast<T*>(std::realloc(array, size_t{count} * sizeof(T)))) {
    array = fitted;
    capacity = count;
  }
}

}  // namespace

bool _obk_dwarf2_add_file_entry(dwarf2_line_table* table, const char* name, uint32_t dir,
                                uint64_t time, uint64_t size) {
  if (!room_for_one(table->files, table->num_files, table->files_capacity)) return false;
  table->files[table->num_files++] = {name, dir, time, size};
  return true;
}

bool _obk_dwarf2_add_dir_entry(dwarf2_line_table* table, const char* name, uint32_t, uint64_t,
                               uint64_t) {
  if (!room_for_one(table->dirs, table->num_dirs, table->dirs_capacity)) return false;
  table->dirs[table->num_dirs++] = name;
  return true;
}

namespace {

constexpr uint32_t kNoFile = ~0u;

// The index in a table's file array of a file number among its first
// `count` files.  Version 5 numbers its files from 0 (file 0 is the unit's
// primary file), earlier versions from 1.  A number out of range gives
// kNoFile and draws the complaint, unless it is 0.
uint32_t file_index(const dwarf2_line_table* table, uint32_t file, uint32_t count) {
  const bool from_zero = table != nullptr && table->version >= 5;
  if (table != nullptr && (from_zero ? file < count : file != 0 && file <= count))
    return from_zero ? file : file - 1;
  if (file != 0 && !_obk_dwarf2_quiet())
    _obk_error_report("DWARF error: mangled line number section (bad file number)");
  return kNoFile;
}

// The name of a file number joined with its directory and, where that
// leaves it relative, the compilation directory given.
char* join_file_name(const dwarf2_line_table* table, const char* comp_dir, uint32_t file) {
  const uint32_t index = file_index(table, file, table != nullptr ? table->num_files : 0);
  if (index == kNoFile) return heap_copy("<unknown>");
  const bool from_zero = table->version >= 5;
  const dwarf2_file_entry& entry = table->files[index];
  const char* name = entry.name;
  if (name == nullptr) return heap_copy("<unknown>");
  if (filename_is_absolute(name)) return heap_copy(name);
  const char* dir = nullptr;
  const uint32_t d = entry.dir;
  if (from_zero ? d < table->num_dirs : d != 0 && d <= table->num_dirs)
    dir = table->dirs[from_zero ? d : d - 1];
  if (dir != nullptr) {
    // Version 5's directory 0 is the compilation directory itself: under
    // the unit's directory again it would read "./." or "/cu//cu".
    const bool is_comp_dir = from_zero && d == 0;
    if (filename_is_absolute(dir) || comp_dir == nullptr || is_comp_dir)
      return heap_join(dir, name, nullptr);
    return heap_join(comp_dir, dir, name);
  }
  if (comp_dir != nullptr) return heap_join(comp_dir, name, nullptr);
  return heap_copy(name);
}

// A joined name as a pool string; null when memory runs out.
__attribute__((noinline)) const char* kept_file_name(dwarf2_line_table* table,
                                                     const char* comp_dir, uint32_t file) {
  char* name = join_file_name(table, comp_dir, file);
  if (name == nullptr) return nullptr;
  const size_t n = std::strlen(name) + 1;
  auto* kept = static_cast<char*>(obk_pool_alloc(table->handle, static_cast<uint32_t>(n)));
  if (kept != nullptr) std::memcpy(kept, name, n);
  std::free(name);
  return kept;
}

// The joined name of file entry `index` (file number `file`) for a unit
// whose compilation directory is not its table's.  Few of the files are
// asked so.
__attribute__((noinline)) const char* other_dir_file_name(const dwarf2_comp_unit* unit,
                                                          uint32_t file, uint32_t index) {
  dwarf2_line_table* table = unit->line_table;
  if (table->other_dirs == nullptr) {
    table->other_dirs = new (std::nothrow) dwarf2_other_dir_names();
    if (table->other_dirs == nullptr) return nullptr;
  }
  const char*& slot = table->other_dirs->joined[{unit->comp_dir, index}];
  if (slot == nullptr) slot = kept_file_name(table, unit->comp_dir, file);
  return slot;
}

}  // namespace

char* _obk_dwarf2_concat_filename(const dwarf2_line_table* table, uint32_t file) {
  return join_file_name(table, table != nullptr ? table->comp_dir : nullptr, file);
}

namespace {
bool decode_program(dwarf2_comp_unit* unit, dwarf2_line_table* table, bool rows,
                    std::vector<dwarf2_line_span>* spans);
void read_program_files(dwarf2_line_table* table) {
  decode_program(table->unit, table, false, nullptr);
}
}  // namespace

const char* _obk_dwarf2_file_name(dwarf2_comp_unit* unit, uint32_t file) {
  static const char unknown[] = "<unknown>";
  dwarf2_line_table* table = unit->line_table;
  // A number past the header's files may name one that the program
  // defines, which the rows, decoded on first need, may not have added yet.
  if (table != nullptr && file >= table->num_files + (table->version >= 5 ? 0 : 1) &&
      !table->program_files_read && table->program != nullptr)
    read_program_files(table);
  const uint32_t index = file_index(table, file, table != nullptr ? table->num_files : 0);
  if (index == kNoFile) return unknown;
  if (unit->other_dir) {
    const char* name = other_dir_file_name(unit, file, index);
    return name != nullptr ? name : unknown;
  }
  if (index >= table->joined_size) {
    // Entries defined by the program itself come after the header's.
    const uint32_t size = std::max(table->num_files, index + 1);
    auto* grown = static_cast<const char**>(
        obk_checked_realloc_array(table->joined, size, sizeof(const char*)));
    if (grown == nullptr) return unknown;
    std::fill(grown + table->joined_size, grown + size, nullptr);
    table->joined = grown;
    table->joined_size = size;
  }
  if (table->joined[index] == nullptr) {
    const char* kept = kept_file_name(table, table->comp_dir, file);
    if (kept == nullptr) return unknown;
    table->joined[index] = kept;
  }
  return table->joined[index];
}

bool _obk_dwarf2_read_entry_formats(dwarf2_comp_unit* unit, const uint8_t** pos,
                                    const uint8_t* end, dwarf2_line_table* table,
                                    dwarf2_entry_callback callback) {
  using namespace dwarf_read;
  obk_handle* h = unit->handle;
  const uint8_t* p = *pos;
  uint32_t format_count = u8(p, end);
  if (format_count == 0) {
    uint32_t data_count = uleb(h, p, end);
    *pos = p;
    if (data_count != 0) {
      _obk_dwarf2_error("DWARF error: zero format count");
      return false;
    }
    return true;
  }
  struct format {
    uint32_t content_type;
    uint32_t form;
  };
  std::vector<format> formats(format_count);
  for (format& f : formats) {
    f.content_type = uleb(h, p, end);
    f.form = uleb(h, p, end);
  }
  uint64_t data_count = uleb(h, p, end);
  if (data_count > static_cast<uint64_t>(end - p)) {
    _obk_dwarf2_error("DWARF error: data count (%llx) larger than buffer size",
                      static_cast<unsigned long long>(data_count));
    *pos = p;
    return false;
  }
  for (uint64_t i = 0; i < data_count; ++i) {
    const char* name = nullptr;
    uint32_t dir = 0;
    uint64_t time = 0, size = 0;
    for (const format& f : formats) {
      dwarf2_attribute attr{};
      p = _obk_dwarf2_read_attribute(&attr, f.form, unit, p, end, 0);
      if (p == nullptr) return false;
      if (dwarf2_is_strx(attr.form) || dwarf2_is_addrx(attr.form)) table->indexed_forms = true;
      _obk_dwarf2_resolve_indexed(&attr, unit);
      const bool is_number = attr.form == DW_FORM_data1 || attr.form == DW_FORM_data2 ||
                             attr.form == DW_FORM_data4 || attr.form == DW_FORM_data8 ||
                             attr.form == DW_FORM_udata;
      switch (f.content_type) {
        case 1:  // path
          if (_obk_dwarf2_is_string_form(attr.form)) name = attr.u.str;
          break;
        case 2:  // directory index
          if (is_number) dir = static_cast<uint32_t>(attr.u.val);
          break;
        case 3:  // timestamp
          if (is_number) time = attr.u.val;
          break;
        case 4:  // size
          if (is_number) size = attr.u.val;
          break;
        case 5:  // MD5: read (16 bytes of form data16) and dropped
          break;
        default:
          _obk_dwarf2_error("DWARF error: unknown format content type %llu",
                            static_cast<unsigned long long>(f.content_type));
          *pos = p;
          return false;
      }
    }
    if (!callback(table, name, dir, time, size)) return false;
  }
  *pos = p;
  return true;
}

// ---------------------------------------------------------------------------
// Rows and sequences.

bool _obk_dwarf2_add_line_info(dwarf2_line_table* table, uint64_t address, uint8_t op_index,
                               uint32_t name, uint32_t line, uint32_t discriminator,
                               bool end_sequence) {
  if (!start_builder(table, 0)) return false;
  dwarf2_line_builder& b = *table->builder;
  std::vector<dwarf2_line_row>& rows = b.rows;
  const dwarf2_line_row row{address, name, line, discriminator, op_index,
                            static_cast<uint8_t>(end_sequence ? 1 : 0)};
  dwarf2_line_row* last = b.sequences.empty() ? nullptr : &rows[b.last];
  if (last != nullptr && last->address == address && last->op_index == op_index &&
      last->end_sequence == row.end_sequence) {
    *last = row;
  } else if (last == nullptr || last->end_sequence) {
    finish_sequence(b);
    b.sequences.push_back({address, static_cast<uint32_t>(rows.size()), 0});
    b.last = rows.size();
    rows.push_back(row);
  } else if (end_sequence || sorts_after(row, *last)) {
    b.last = rows.size();
    rows.push_back(row);
  } else {
    rows.push_back(row);
    b.unsorted = true;
  }
  return true;
}

bool _obk_dwarf2_sort_sequences(dwarf2_line_table* table) {
  dwarf2_line_builder* b = table->builder;
  if (b == nullptr || b->sequences.empty()) {
    drop_builder(table);
    return true;
  }
  finish_sequence(*b);
  for (dwarf2_line_sequence& s : b->sequences)
    s.num_lines = static_cast<uint32_t>((&s == &b->sequences.back() ? b->rows.size() : (&s)[1].first) - s.first);
  const size_t count = b->sequences.size();
  const size_t row_count = b->rows.size();
  const std::vector<dwarf2_line_row>& rows = b->rows;
  std::vector<dwarf2_line_sequence>& sorted = b->sequences;
  auto end_of = [&rows](const dwarf2_line_sequence& s) -> const dwarf2_line_row& {
    return rows[s.first + s.num_lines - 1];
  };
  // Of sequences over one range, the first in the program stays and
  // answers; the later ones, nested in it, go.  Where the link editor
  // folded identical functions, every copy's sequence covers the kept
  // copy's code, and the first is the kept copy's own, the function whose
  // entry keeps its address: the line then agrees with the function named,
  // as between units the first to cover an address answers.  Sequences lie
  // in the rows in program order, so their first rows break the tie.
  std::sort(sorted.begin(), sorted.end(), [&](const dwarf2_line_sequence& a, const dwarf2_line_sequence& b) {
    if (a.low_pc != b.low_pc) return a.low_pc < b.low_pc;
    if (end_of(a).address != end_of(b).address) return end_of(a).address > end_of(b).address;
    if (end_of(a).op_index != end_of(b).op_index) return end_of(a).op_index > end_of(b).op_index;
    return a.first < b.first;
  });
  // Sequences nested in an earlier one go; those that overlap its end
  // start where it ends.
  uint32_t kept = 0;
  uint64_t high = 0;
  for (size_t i = 0; i < count; ++i) {
    dwarf2_line_sequence s = sorted[i];
    if (kept > 0 && s.low_pc < high) {
      if (end_of(s).address <= high) continue;
      s.low_pc = high;
    }
    sorted[kept++] = s;
    high = end_of(s).address;
  }
  // Pool memory: the rows go with the handle, like the rest of the unit.
  auto* sequences = static_cast<dwarf2_line_sequence*>(obk_pool_alloc_array(
      table->handle, kept != 0 ? kept : 1, sizeof(dwarf2_line_sequence)));
  auto* kept_rows = static_cast<dwarf2_table_row*>(obk_pool_alloc_array(
      table->handle, static_cast<uint32_t>(row_count), sizeof(dwarf2_table_row)));
  if (sequences == nullptr || kept_rows == nullptr) {
    drop_builder(table);
    return false;
  }
  std::copy(sorted.begin(), sorted.begin() + kept, sequences);
  std::vector<dwarf2_row_extras> extra;
  for (size_t i = 0; i < row_count; ++i) {
    const dwarf2_line_row& r = rows[i];
    uint32_t word = r.name | (r.end_sequence != 0 ? DWARF2_ROW_END : 0);
    if ((r.discriminator | r.op_index) != 0) {
      word |= DWARF2_ROW_EXTRAS;
      extra.push_back({static_cast<uint32_t>(i), r.discriminator, r.op_index});
    }
    kept_rows[i] = {r.address, r.line, word};
  }
  drop_builder(table);
  auto* extras = extra.empty() ? nullptr
                               : static_cast<dwarf2_row_extras*>(obk_pool_alloc_array(
                                     table->handle, static_cast<uint32_t>(extra.size()),
                                     sizeof(dwarf2_row_extras)));
  if (!extra.empty() && extras == nullptr) return false;
  std::copy(extra.begin(), extra.end(), extras);
  table->sequences = sequences;
  table->num_sequences = kept;
  table->rows = kept_rows;
  table->num_rows = static_cast<uint32_t>(row_count);
  table->extras = extras;
  table->num_extras = static_cast<uint32_t>(extra.size());
  return true;
}

namespace {

const dwarf2_row_extras* row_extras(const dwarf2_line_table* table, uint32_t row) {
  if ((table->rows[row].word & DWARF2_ROW_EXTRAS) == 0) return nullptr;
  const dwarf2_row_extras* begin = table->extras;
  const dwarf2_row_extras* end = begin + table->num_extras;
  const dwarf2_row_extras* e = std::lower_bound(
      begin, end, row, [](const dwarf2_row_extras& x, uint32_t r) { return x.row < r; });
  return e != end && e->row == row ? e : nullptr;
}

}  // namespace

uint32_t _obk_dwarf2_row_discriminator(const dwarf2_line_table* table, uint32_t row) {
  const dwarf2_row_extras* e = row_extras(table, row);
  return e != nullptr ? e->discriminator : 0;
}

uint8_t _obk_dwarf2_row_op_index(const dwarf2_line_table* table, uint32_t row) {
  const dwarf2_row_extras* e = row_extras(table, row);
  return e != nullptr ? e->op_index : 0;
}

// ---------------------------------------------------------------------------
// Decoding.

namespace {

// The name id of a file number (as the file register holds it), with the
// complaint a number out of range draws: the files are those of the header
// and those the program defined so far.
uint32_t row_name(const dwarf2_line_table* table, uint32_t file, uint32_t num_files) {
  // Fewer are in the array only when memory ran out while they were added.
  const uint32_t index = file_index(table, file, std::min(num_files, table->num_files));
  return index == kNoFile ? DWARF2_ROW_UNKNOWN_NAME : dwarf2_row_name_of_entry(index);
}

// Walks a table's line program.  With `rows`, it adds the rows; without, it
// only adds the files the program defines, quietly: entries read before
// the rows may name such a file, and the rows' own decoding reports what
// is wrong.  The files are added once, by whichever walk comes first.
// What each sequence covers goes to `spans` when given.  The unit is one
// that reads the program (for its addresses).
bool decode_program(dwarf2_comp_unit* unit, dwarf2_line_table* table, bool rows,
                    std::vector<dwarf2_line_span>* spans) {
  using namespace dwarf_read;
  obk_handle* h = unit->handle;
  const uint8_t* p = table->program;
  const uint8_t* const end = table->program_end;
  const uint8_t opcode_base = table->opcode_base;
  const uint8_t line_range = table->line_range;
  const uint8_t max_ops = table->max_ops_per_insn;
  const uint8_t min_inst_length = table->min_inst_length;
  const bool add_files = !table->program_files_read;
  table->program_files_read = true;
  uint32_t num_files = table->header_files;
  auto fail = [rows](const char* message) {
    if (rows && message != nullptr) _obk_dwarf2_error("%s", message);
    return false;
  };
  // Rows take about two bytes of program each: room for them at once
  // spares growing the array row by row (a little at most, whatever the
  // program claims).
  if (rows &&
      !start_builder(table, std::min<size_t>(static_cast<size_t>(end - p) / 2 + 16, 1u << 18)))
    return false;
  while (p < end) {
    uint64_t address = 0;
    uint8_t op_index = 0;
    uint32_t line = 1, discriminator = 0;
    bool end_sequence = false;
    uint64_t low_pc = ~uint64_t{0}, high_pc = 0;
    // The file register starts at 1.  A version 5 table may hold file 0
    // alone, which its program then selects: no name (and no complaint)
    // until it does.
    const bool file1_exists = table->version >= 5 ? num_files > 1 : num_files > 0;
    uint32_t name = file1_exists && rows ? row_name(table, 1, num_files) : DWARF2_ROW_NO_NAME;

    auto advance = [&](uint64_t ops) {
      if (max_ops == 1) {
        address += ops * min_inst_length;
      } else {
        uint64_t total = op_index + ops;
        address += (total / max_ops) * min_inst_length;
        op_index = static_cast<uint8_t>(total % max_ops);
      }
    };
    // What the sequence covers, ended or not, joins the ranges of the
    // units that take theirs from their lines.
    auto add_span = [&]() {
      if (spans != nullptr && low_pc <= high_pc) spans->push_back({low_pc, high_pc});
    };
    auto add_row = [&](bool ends) {
      if (rows &&
          !_obk_dwarf2_add_line_info(table, address, op_index, name, line, discriminator, ends))
        return false;
      discriminator = 0;
      if (address < low_pc) low_pc = address;
      if (address > high_pc) high_pc = address;
      return true;
    };

    while (!end_sequence && p < end) {
      uint32_t opcode = *p++;
      if (opcode >= opcode_base) {
        if (line_range == 0) return fail("DWARF error: mangled line number section");
        uint32_t adjusted = opcode - opcode_base;
        advance(adjusted / line_range);
        line += static_cast<uint32_t>(table->line_base + static_cast<int>(adjusted % line_range));
        if (!add_row(false)) return false;
        continue;
      }
      switch (opcode) {
        case 0: {  // extended
          uint32_t length = uleb(h, p, end);
          const uint8_t* sub_at = p;
          uint32_t sub = u8(p, end);
          switch (sub) {
            case 1:  // end_sequence
              end_sequence = true;
              if (!add_row(true)) return false;
              add_span();
              break;
            case 2:  // set_address
              op_index = 0;
              address = read_address(unit, p, end);
              break;
            case 3: {  // define_file
              uint32_t n = 0;
              const char* file_name = _obk_dwarf2_read_string(p, end, &n);
              p += n;
              if (file_name != nullptr && *file_name == '\0') file_name = nullptr;
              uint32_t dir = uleb(h, p, end);
              uint64_t time = uleb(h, p, end);
              uint64_t size = uleb(h, p, end);
              if (add_files && !_obk_dwarf2_add_file_entry(table, file_name, dir, time, size))
                return false;
              ++num_files;
              break;
            }
            case 4:  // set_discriminator
              discriminator = uleb(h, p, end);
              break;
            case 0x80:  // a vendor's correlation data: skipped
              p = sub_at;
              skip(p, end, length);
              break;
            default:
              return fail("DWARF error: mangled line number section");
          }
          break;
        }
        case 1:  // copy
          if (!add_row(false)) return false;
          break;
        case 2:  // advance_pc
          advance(uleb(h, p, end));
          break;
        case 3:  // advance_line
          line += static_cast<uint32_t>(sleb(h, p, end));
          break;
        case 4: {  // set_file
          const uint32_t file = uleb(h, p, end);
          if (rows) name = row_name(table, file, num_files);
          break;
        }
        case 5:  // set_column
          uleb(h, p, end);
          break;
        case 6:  // negate_stmt
        case 7:  // set_basic_block
          break;
        case 8:  // const_add_pc
          if (line_range == 0) return fail(nullptr);
          advance((255 - opcode_base) / line_range);
          break;
        case 9:  // fixed_advance_pc
          address += u16(h, p, end);
          op_index = 0;
          break;
        default:
          for (uint32_t i = 0; i < table->opcode_lengths[opcode - 1]; ++i) uleb(h, p, end);
          break;
      }
    }
    // A program cut off inside its last sequence still answers from the
    // rows it has: the unit holds them too, or an address there would be
    // answered before the lines were decoded and no longer after.
    if (!end_sequence) add_span();
  }
  return true;
}

// Reads a unit's line-program header into a fresh table; false when it
// cannot be read (the table's arrays are then freed).
bool read_header(dwarf2_comp_unit* unit, dwarf2_debug_state* state, dwarf2_line_table* table) {
  using namespace dwarf_read;
  if (!_obk_dwarf2_state_section(state, DWARF2_SEC_LINE, unit->line_offset, &state->line))
    return false;
  obk_handle* h = unit->handle;
  if (state->line.size < 16) {
    _obk_dwarf2_error("DWARF error: line info section is too small (%lld)",
                      static_cast<long long>(state->line.size));
    return false;
  }
  const uint8_t* section_end = state->line.data + state->line.size;
  const uint8_t* p = state->line.data + unit->line_offset;
  uint64_t length = u32(h, p, section_end);
  unsigned offset_size = 4;
  if (length == 0xffffffffu) {
    length = u64(h, p, section_end);
    offset_size = 8;
  } else if (length == 0 && unit->addr_size == 8) {
    length = u32(h, p, section_end);
    offset_size = 8;
  }
  const uint64_t remaining = static_cast<uint64_t>(section_end - p);
  if (length > remaining) {
    _obk_dwarf2_error(
        "DWARF error: line info data is bigger (%#llx) than the space remaining in the "
        "section (%#lx)",
        static_cast<unsigned long long>(length), static_cast<unsigned long>(remaining));
    return false;
  }
  const uint8_t* end = p + length;
  const uint32_t version = u16(h, p, end);
  if (version < 2 || version > 5) {
    _obk_dwarf2_error("DWARF error: unhandled .debug_line version %d", static_cast<int>(version));
    return false;
  }
  table->version = static_cast<uint16_t>(version);
  const unsigned fixed = offset_size + (version >= 5 ? 8 : version >= 4 ? 6 : 5);
  if (static_cast<uint64_t>(end - p) <= fixed) {
    _obk_dwarf2_error("DWARF error: ran out of room reading prologue");
    return false;
  }
  if (version >= 5) {
    u8(p, end);  // address size
    uint32_t selector_size = u8(p, end);
    if (selector_size != 0) {
      _obk_dwarf2_error("DWARF error: line info unsupported segment selector size %u",
                        selector_size);
      return false;
    }
  }
  offset(h, p, end, offset_size);  // header length
  table->min_inst_length = static_cast<uint8_t>(u8(p, end));
  table->max_ops_per_insn = 1;
  if (version >= 4) {
    table->max_ops_per_insn = static_cast<uint8_t>(u8(p, end));
    if (table->max_ops_per_insn == 0) {
      _obk_dwarf2_error("DWARF error: invalid maximum operations per instruction");
      return false;
    }
  }
  u8(p, end);  // default is_stmt
  table->line_base = static_cast<int8_t>(u8(p, end));
  table->line_range = static_cast<uint8_t>(u8(p, end));
  table->opcode_base = static_cast<uint8_t>(u8(p, end));
  if (table->opcode_base > 0 && static_cast<uint64_t>(end - p) <= table->opcode_base - 1u) {
    _obk_dwarf2_error("DWARF error: ran out of room reading opcodes");
    return false;
  }
  // Opcode 0 (extended) is never looked up here: with an opcode base of 0
  // or 1 every opcode is special.
  table->opcode_lengths = p;
  if (table->opcode_base > 1) p += table->opcode_base - 1;

  auto fail = [&]() {
    _obk_dwarf2_free_line_table(table);
    return false;
  };
  if (version >= 5) {
    if (!_obk_dwarf2_read_entry_formats(unit, &p, end, table, _obk_dwarf2_add_dir_entry) ||
        !_obk_dwarf2_read_entry_formats(unit, &p, end, table, _obk_dwarf2_add_file_entry))
      return fail();
  } else {
    for (;;) {
      uint32_t n = 0;
      const char* dir = _obk_dwarf2_read_string(p, end, &n);
      p += n;
      if (dir == nullptr || *dir == '\0') break;
      if (!_obk_dwarf2_add_dir_entry(table, dir, 0, 0, 0)) return fail();
    }
    for (;;) {
      uint32_t n = 0;
      const char* name = _obk_dwarf2_read_string(p, end, &n);
      p += n;
      if (name == nullptr || *name == '\0') break;
      uint32_t dir = uleb(h, p, end);
      uint64_t time = uleb(h, p, end);
      uint64_t size = uleb(h, p, end);
      if (!_obk_dwarf2_add_file_entry(table, name, dir, time, size)) return fail();
    }
  }
  fit_to_count(table->dirs, table->num_dirs, table->dirs_capacity);
  fit_to_count(table->files, table->num_files, table->files_capacity);
  table->header_files = table->num_files;
  table->program = p;
  table->program_end = end;
  return true;
}

bool same_directory(const char* a, const char* b) {
  return a == b || (a != nullptr && b != nullptr && std::strcmp(a, b) == 0);
}

// Keeps what the sequences cover with the table; false when memory runs
// out.
bool keep_spans(dwarf2_line_table* table, const std::vector<dwarf2_line_span>& spans) {
  if (!spans.empty()) {
    table->spans = static_cast<dwarf2_line_span*>(obk_pool_alloc_array(
        table->handle, static_cast<uint32_t>(spans.size()), sizeof(dwarf2_line_span)));
    if (table->spans == nullptr) return false;
    std::copy(spans.begin(), spans.end(), table->spans);
    table->num_spans = static_cast<uint32_t>(spans.size());
  }
  table->spans_kept = true;
  return true;
}

// Decodes a table's rows, for every unit that shares it, as far as the
// program can be read; and keeps what the sequences cover when asked (for
// a unit that takes its ranges from its lines).
void decode_rows(dwarf2_line_table* table, bool with_spans) {
  std::vector<dwarf2_line_span> spans;
  bool ok = decode_program(table->unit, table, true, &spans) && _obk_dwarf2_sort_sequences(table);
  if (with_spans && !keep_spans(table, spans)) ok = false;
  if (!ok) {
    drop_builder(table);
    table->rows_state = dwarf2_line_table::rows_failed;
    return;
  }
  table->rows_state = dwarf2_line_table::rows_read;
  // A program read where it lies in the file is read once: its pages may
  // leave memory.
  if (table->unit->stash->line.owned == nullptr)
    _obk_view_forget(table->program, static_cast<uint64_t>(table->program_end - table->program));
}

}  // namespace

// The tables of a state by what makes them: the program's offset and what
// of the unit its reading takes.  A header whose entries read indexed
// forms is read again for units of other bases: such a table stands under
// the key without bases (which tells that they matter) and under its own.
struct dwarf2_line_tables {
  struct key {
    uint64_t offset;
    uint64_t str_offsets_base;
    uint64_t addr_base;
    uint32_t version;
    uint8_t addr_size;
    uint8_t offset_size;
    bool with_bases;
    bool operator==(const key&) const = default;
  };
  struct key_hash {
    size_t operator()(const key& k) const {
      uint64_t h = k.offset * 0x9e3779b97f4a7c15u;
      for (uint64_t v : {k.str_offsets_base, k.addr_base,
                         uint64_t{k.version} << 24 | uint64_t{k.addr_size} << 16 |
                             uint64_t{k.offset_size} << 8 | uint64_t{k.with_bases}})
        h = (h ^ v) * 0x9e3779b97f4a7c15u;
      return static_cast<size_t>(h ^ h >> 29);
    }
  };
  std::unordered_map<key, dwarf2_line_table*, key_hash> by_key;
  std::vector<dwarf2_line_table*> all;  // each once, for freeing
};

dwarf2_line_table* _obk_dwarf2_decode_line_info(dwarf2_comp_unit* unit,
                                                dwarf2_debug_state* state) {
  if (state->line_tables == nullptr) state->line_tables = new (std::nothrow) dwarf2_line_tables();
  if (state->line_tables == nullptr) {
    obk_set_error(OBK_ERR_MEMORY);
    return nullptr;
  }
  dwarf2_line_tables& tables = *state->line_tables;
  dwarf2_line_tables::key key{unit->line_offset, 0, 0, unit->version,
                              unit->addr_size, unit->offset_size, false};
  auto find = [&]() -> dwarf2_line_table* {
    auto found = tables.by_key.find(key);
    return found != tables.by_key.end() ? found->second : nullptr;
  };
  auto with_bases = [&]() {
    key.str_offsets_base = unit->str_offsets_base;
    key.addr_base = unit->addr_base;
    key.with_bases = true;
  };
  dwarf2_line_table* table = find();
  if (table != nullptr && !table->failed && table->indexed_forms) {
    with_bases();
    table = find();
  }
  // A failure met while the messages were held back is met again, and
  // reported, by the first unit that reports.
  if (table != nullptr && table->failed && !table->failure_reported && !_obk_dwarf2_quiet())
    table = nullptr;
  if (table == nullptr) {
    table =
        static_cast<dwarf2_line_table*>(obk_pool_zalloc(unit->handle, sizeof(dwarf2_line_table)));
    if (table == nullptr) return nullptr;
    table->handle = unit->handle;
    table->comp_dir = unit->comp_dir;
    table->unit = unit;
    tables.all.push_back(table);
    if (!read_header(unit, state, table)) {
      table->failed = true;
      table->failure_reported = !_obk_dwarf2_quiet();
    }
    tables.by_key[key] = table;
    if (!key.with_bases && !table->failed && table->indexed_forms) {
      with_bases();
      tables.by_key[key] = table;
    }
  }
  if (table->failed) return nullptr;
  unit->other_dir = !same_directory(unit->comp_dir, table->comp_dir);
  return table;
}

bool _obk_dwarf2_decode_line_rows(dwarf2_comp_unit* unit) {
  dwarf2_line_table* table = unit->line_table;
  if (table == nullptr) return false;
  if (table->rows_state == dwarf2_line_table::rows_not_read)
    decode_rows(table, !unit->has_entry_ranges);
  if (!unit->lines_taken) {
    unit->lines_taken = true;
    // A unit's ranges come from its first entry; only a unit that gives
    // none takes them from its line program, so that which units hold an
    // address never depends on whose lines were decoded before.  The
    // program is walked again for them when it was decoded for a unit that
    // needed none (most units give their ranges).
    if (!unit->has_entry_ranges && !table->spans_kept) {
      std::vector<dwarf2_line_span> spans;
      decode_program(table->unit, table, false, &spans);
      if (!keep_spans(table, spans)) return false;
    }
    if (!unit->has_entry_ranges)
      for (uint32_t i = 0; i < table->num_spans; ++i)
        if (!_obk_dwarf2_add_range(unit, &unit->arange, table->spans[i].low, table->spans[i].high))
          return false;
  }
  return table->rows_state == dwarf2_line_table::rows_read;
}

void _obk_dwarf2_free_line_tables(dwarf2_debug_state* state) {
  if (state->line_tables == nullptr) return;
  for (dwarf2_line_table* table : state->line_tables->all) _obk_dwarf2_free_line_table(table);
  delete state->line_tables;
  state->line_tables = nullptr;
}

void _obk_dwarf2_free_line_table(dwarf2_line_table* table) {
  if (table == nullptr) return;
  drop_builder(table);
  delete table->other_dirs;
  table->other_dirs = nullptr;
  std::free(table->files);
  std::free(table->dirs);
  std::free(table->joined);
  table->files = nullptr;
  table->dirs = nullptr;
  table->joined = nullptr;
  table->sequences = nullptr;
  table->rows = nullptr;
  table->num_files = table->num_dirs = table->joined_size = 0;
  table->files_capacity = table->dirs_capacity = 0;
  table->num_sequences = table->num_rows = table->num_extras = 0;
  table->extras = nullptr;
}

// ---------------------------------------------------------------------------
// Address to row.

uint64_t _obk_dwarf2_lookup_line(dwarf2_comp_unit* unit, uint64_t address, const char** file,
                                 uint32_t* line, uint32_t* discriminator) {
  *file = nullptr;
  dwarf2_line_table* table = unit->line_table;
  if (table == nullptr) return 0;
  if (!_obk_dwarf2_decode_line_rows(unit)) {
    unit->error = true;
    return 0;
  }
  if (table->num_sequences == 0) return 0;
  const dwarf2_line_sequence* seqs = table->sequences;
  const dwarf2_table_row* all_rows = table->rows;
  uint32_t low = 0, high = table->num_sequences;
  const dwarf2_line_sequence* seq = nullptr;
  while (low < high) {
    uint32_t mid = (low + high) / 2;
    const dwarf2_line_sequence* s = &seqs[mid];
    if (address < s->low_pc) {
      high = mid;
    } else if (address >= all_rows[s->first + s->num_lines - 1].address) {
      low = mid + 1;
    } else {
      seq = s;
      break;
    }
  }
  if (seq == nullptr) return 0;
  const dwarf2_table_row* rows = all_rows + seq->first;
  const uint32_t count = seq->num_lines;
  low = 0;
  high = count;
  const dwarf2_table_row* found = nullptr;
  uint32_t at = 0;
  while (low < high) {
    uint32_t mid = (low + high) / 2;
    const dwarf2_table_row& r = rows[mid];
    if (address < r.address) {
      high = mid;
    } else if (mid + 1 < count && address >= rows[mid + 1].address) {
      low = mid + 1;
    } else {
      found = &r;
      at = mid;
      break;
    }
  }
  if (found == nullptr || at + 1 >= count || (found->word & DWARF2_ROW_END) != 0 ||
      address >= rows[at + 1].address)
    return 0;
  const uint32_t name = found->word & DWARF2_ROW_NAME_MASK;
  switch (name) {
    case DWARF2_ROW_NO_NAME:
      break;
    case DWARF2_ROW_UNKNOWN_NAME:
      *file = "<unknown>";
      break;
    default: {
      // Valid when the row was made, and entries are only ever added.
      const uint32_t index = name - 2;
      *file = _obk_dwarf2_file_name(unit, table->version >= 5 ? index : index + 1);
      break;
    }
  }
  *line = found->line;
  if (discriminator != nullptr)
    *discriminator = _obk_dwarf2_row_discriminator(table, seq->first + at);
  return rows[count - 1].address - seq->low_pc;
}
