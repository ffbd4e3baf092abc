// Line-number programs (".debug_line", versions 2 to 5): the header with its
// directory and file tables, the program decoded into address-ordered
// sequences of rows, and the row that covers an address.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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

bool sorts_after(const dwarf2_line_row* a, const dwarf2_line_row* b) {
  return a->address > b->address || (a->address == b->address && a->op_index > b->op_index);
}

void free_heap_sequences(dwarf2_line_table* table) {
  dwarf2_line_sequence* seq = table->sequences;
  while (seq != nullptr) {
    dwarf2_line_sequence* prev = seq->prev_sequence;
    std::free(seq);
    seq = prev;
  }
  table->sequences = nullptr;
  table->num_sequences = 0;
}

}  // namespace

// ---------------------------------------------------------------------------
// File and directory tables.

bool _obk_dwarf2_add_file_entry(dwarf2_line_table* table, const char* name, uint32_t dir,
                                uint64_t time, uint64_t size) {
  if (table->num_files % 5 == 0) {
    auto* grown = static_cast<dwarf2_file_entry*>(
        obk_checked_realloc_array(table->files, table->num_files + 5, sizeof(dwarf2_file_entry)));
    if (grown == nullptr) return false;
    table->files = grown;
  }
  table->files[table->num_files++] = {name, dir, time, size};
  return true;
}

bool _obk_dwarf2_add_dir_entry(dwarf2_line_table* table, const char* name, uint32_t, uint64_t,
                               uint64_t) {
  if (table->num_dirs % 5 == 0) {
    auto* grown = static_cast<const char**>(
        obk_checked_realloc_array(table->dirs, table->num_dirs + 5, sizeof(const char*)));
    if (grown == nullptr) return false;
    table->dirs = grown;
  }
  table->dirs[table->num_dirs++] = name;
  return true;
}

char* _obk_dwarf2_concat_filename(const dwarf2_line_table* table, uint32_t file) {
  // Version 5 numbers its files from 0 (file 0 is the unit's primary
  // file); earlier versions from 1.
  const bool from_zero = table != nullptr && table->version >= 5;
  const bool valid = table != nullptr && (from_zero ? file < table->num_files
                                                    : file != 0 && file <= table->num_files);
  if (!valid) {
    if (file != 0) _obk_error_report("DWARF error: mangled line number section (bad file number)");
    return heap_copy("<unknown>");
  }
  const dwarf2_file_entry& entry = table->files[from_zero ? file : file - 1];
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
    if (filename_is_absolute(dir) || table->comp_dir == nullptr || is_comp_dir)
      return heap_join(dir, name, nullptr);
    return heap_join(table->comp_dir, dir, name);
  }
  if (table->comp_dir != nullptr) return heap_join(table->comp_dir, name, nullptr);
  return heap_copy(name);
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
                               const char* filename, uint32_t line, uint32_t column,
                               uint32_t discriminator, bool end_sequence) {
  obk_handle* h = table->handle;
  auto* row = static_cast<dwarf2_line_row*>(obk_pool_zalloc(h, sizeof(dwarf2_line_row)));
  if (row == nullptr) return false;
  row->address = address;
  row->op_index = op_index;
  row->line = line;
  row->column = column;
  row->discriminator = discriminator;
  row->end_sequence = end_sequence ? 1 : 0;
  if (filename != nullptr && *filename != '\0') {
    // Consecutive rows of one file share one pool copy of its name.
    if (table->last_row_name == nullptr || std::strcmp(table->last_row_name, filename) != 0) {
      size_t n = std::strlen(filename) + 1;
      auto* copy = static_cast<char*>(obk_pool_alloc(h, static_cast<uint32_t>(n)));
      if (copy == nullptr) return false;
      std::memcpy(copy, filename, n);
      table->last_row_name = copy;
    }
    row->filename = table->last_row_name;
  }

  dwarf2_line_sequence* seq = table->sequences;
  dwarf2_line_row* last = seq != nullptr ? seq->last_line : nullptr;
  if (last != nullptr && last->address == address && last->op_index == op_index &&
      last->end_sequence == row->end_sequence) {
    row->prev_line = last->prev_line;
    if (table->lcl_head == last) table->lcl_head = row;
    seq->last_line = row;
  } else if (seq == nullptr || last->end_sequence) {
    auto* fresh = static_cast<dwarf2_line_sequence*>(
        obk_checked_malloc_zeroed(sizeof(dwarf2_line_sequence)));
    if (fresh == nullptr) return false;
    fresh->low_pc = address;
    fresh->prev_sequence = seq;
    fresh->last_line = row;
    table->sequences = fresh;
    table->lcl_head = row;
    ++table->num_sequences;
  } else if (end_sequence || sorts_after(row, last)) {
    row->prev_line = last;
    seq->last_line = row;
    if (table->lcl_head == nullptr) table->lcl_head = row;
  } else if (!sorts_after(row, table->lcl_head) &&
             (table->lcl_head->prev_line == nullptr ||
              sorts_after(row, table->lcl_head->prev_line))) {
    row->prev_line = table->lcl_head->prev_line;
    table->lcl_head->prev_line = row;
  } else {
    dwarf2_line_row* r = last;
    dwarf2_line_row* p = r->prev_line;
    while (p != nullptr) {
      if (!sorts_after(row, r) && sorts_after(row, p)) break;
      // A producer that never keeps its rows in order would make this
      // search quadratic; such a program is refused once it costs too much.
      if (++table->insert_steps > table->insert_budget) {
        _obk_dwarf2_error("DWARF error: mangled line number section");
        return false;
      }
      r = p;
      p = p->prev_line;
    }
    table->lcl_head = r;
    row->prev_line = r->prev_line;
    r->prev_line = row;
    if (address < seq->low_pc) seq->low_pc = address;
  }
  return true;
}

bool _obk_dwarf2_sort_sequences(dwarf2_line_table* table) {
  const uint32_t count = table->num_sequences;
  if (count == 0) return true;
  auto* sorted = static_cast<dwarf2_line_sequence*>(
      obk_pool_zalloc_array(table->handle, count, sizeof(dwarf2_line_sequence)));
  if (sorted == nullptr) {
    free_heap_sequences(table);
    return false;
  }
  uint32_t n = 0;
  for (dwarf2_line_sequence* seq = table->sequences; seq != nullptr && n < count;
       seq = seq->prev_sequence)
    sorted[n++] = {seq->low_pc, nullptr, seq->last_line, nullptr, 0};
  free_heap_sequences(table);
  std::sort(sorted, sorted + n, [](const dwarf2_line_sequence& a, const dwarf2_line_sequence& b) {
    if (a.low_pc != b.low_pc) return a.low_pc < b.low_pc;
    if (a.last_line->address != b.last_line->address)
      return a.last_line->address > b.last_line->address;
    return a.last_line->op_index > b.last_line->op_index;
  });
  // Sequences nested in an earlier one go; those that overlap its end
  // start where it ends.
  uint32_t kept = 0;
  uint64_t high = 0;
  for (uint32_t i = 0; i < n; ++i) {
    dwarf2_line_sequence s = sorted[i];
    if (kept > 0 && s.low_pc < high) {
      if (s.last_line->address <= high) continue;
      s.low_pc = high;
    }
    sorted[kept++] = s;
    high = s.last_line->address;
  }
  table->sequences = sorted;
  table->num_sequences = kept;
  return true;
}

// ---------------------------------------------------------------------------
// Decoding.

namespace {

struct line_header {
  uint32_t version;
  uint8_t min_inst_length;
  uint8_t max_ops_per_insn;
  int8_t line_base;
  uint8_t line_range;
  uint8_t opcode_base;
  std::vector<uint8_t> opcode_lengths;
};

bool decode_program(dwarf2_comp_unit* unit, dwarf2_line_table* table, const line_header& lh,
                    const uint8_t* p, const uint8_t* end) {
  using namespace dwarf_read;
  obk_handle* h = unit->handle;
  char* filename = nullptr;
  auto fail = [&] {
    std::free(filename);
    return false;
  };
  while (p < end) {
    uint64_t address = 0;
    uint8_t op_index = 0;
    uint32_t line = 1, column = 0, discriminator = 0;
    bool end_sequence = false;
    uint64_t low_pc = ~uint64_t{0}, high_pc = 0;
    std::free(filename);
    // The file register starts at 1.  A version 5 table may hold file 0
    // alone, which its program then selects: no name (and no complaint)
    // until it does.
    const bool file1_exists = table->version >= 5 ? table->num_files > 1 : table->num_files > 0;
    filename = file1_exists ? _obk_dwarf2_concat_filename(table, 1) : nullptr;

    auto advance = [&](uint64_t ops) {
      if (lh.max_ops_per_insn == 1) {
        address += ops * lh.min_inst_length;
      } else {
        uint64_t total = op_index + ops;
        address += (total / lh.max_ops_per_insn) * lh.min_inst_length;
        op_index = static_cast<uint8_t>(total % lh.max_ops_per_insn);
      }
    };
    auto add_row = [&](bool ends) {
      if (!_obk_dwarf2_add_line_info(table, address, op_index, filename, line, column,
                                     discriminator, ends))
        return false;
      discriminator = 0;
      if (address < low_pc) low_pc = address;
      if (address > high_pc) high_pc = address;
      return true;
    };

    while (!end_sequence && p < end) {
      uint32_t opcode = u8(p, end);
      if (opcode >= lh.opcode_base) {
        if (lh.line_range == 0) {
          _obk_dwarf2_error("DWARF error: mangled line number section");
          return fail();
        }
        uint32_t adjusted = opcode - lh.opcode_base;
        advance(adjusted / lh.line_range);
        line += static_cast<uint32_t>(lh.line_base + static_cast<int>(adjusted % lh.line_range));
        if (!add_row(false)) return fail();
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
              if (!add_row(true)) return fail();
              if (!_obk_dwarf2_add_range(unit, &unit->arange, low_pc, high_pc)) return fail();
              break;
            case 2:  // set_address
              op_index = 0;
              address = read_address(unit, p, end);
              break;
            case 3: {  // define_file
              uint32_t n = 0;
              const char* name = _obk_dwarf2_read_string(p, end, &n);
              p += n;
              if (name != nullptr && *name == '\0') name = nullptr;
              uint32_t dir = uleb(h, p, end);
              uint64_t time = uleb(h, p, end);
              uint64_t size = uleb(h, p, end);
              if (!_obk_dwarf2_add_file_entry(table, name, dir, time, size)) return fail();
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
              _obk_dwarf2_error("DWARF error: mangled line number section");
              return fail();
          }
          break;
        }
        case 1:  // copy
          if (!add_row(false)) return fail();
          break;
        case 2:  // advance_pc
          advance(uleb(h, p, end));
          break;
        case 3:  // advance_line
          line += static_cast<uint32_t>(sleb(h, p, end));
          break;
        case 4:  // set_file
          std::free(filename);
          filename = _obk_dwarf2_concat_filename(table, uleb(h, p, end));
          break;
        case 5:  // set_column
          column = uleb(h, p, end);
          break;
        case 6:  // negate_stmt
        case 7:  // set_basic_block
          break;
        case 8:  // const_add_pc
          if (lh.line_range == 0) return fail();
          advance((255 - lh.opcode_base) / lh.line_range);
          break;
        case 9:  // fixed_advance_pc
          address += u16(h, p, end);
          op_index = 0;
          break;
        default:
          for (uint32_t i = 0; i < lh.opcode_lengths[opcode]; ++i) uleb(h, p, end);
          break;
      }
    }
  }
  std::free(filename);
  return true;
}

}  // namespace

dwarf2_line_table* _obk_dwarf2_decode_line_info(dwarf2_comp_unit* unit,
                                                dwarf2_debug_state* state) {
  using namespace dwarf_read;
  if (!_obk_dwarf2_state_section(state, DWARF2_SEC_LINE, unit->line_offset, &state->line))
    return nullptr;
  obk_handle* h = unit->handle;
  auto* table = static_cast<dwarf2_line_table*>(obk_pool_zalloc(h, sizeof(dwarf2_line_table)));
  if (table == nullptr) return nullptr;
  table->handle = h;
  table->comp_dir = unit->comp_dir;
  if (state->line.size < 16) {
    _obk_dwarf2_error("DWARF error: line info section is too small (%lld)",
                      static_cast<long long>(state->line.size));
    return nullptr;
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
    return nullptr;
  }
  const uint8_t* end = p + length;
  line_header lh{};
  lh.version = u16(h, p, end);
  if (lh.version < 2 || lh.version > 5) {
    _obk_dwarf2_error("DWARF error: unhandled .debug_line version %d",
                      static_cast<int>(lh.version));
    return nullptr;
  }
  table->version = static_cast<uint16_t>(lh.version);
  const unsigned fixed = offset_size + (lh.version >= 5 ? 8 : lh.version >= 4 ? 6 : 5);
  if (static_cast<uint64_t>(end - p) <= fixed) {
    _obk_dwarf2_error("DWARF error: ran out of room reading prologue");
    return nullptr;
  }
  if (lh.version >= 5) {
    u8(p, end);  // address size
    uint32_t selector_size = u8(p, end);
    if (selector_size != 0) {
      _obk_dwarf2_error("DWARF error: line info unsupported segment selector size %u",
                        selector_size);
      return nullptr;
    }
  }
  offset(h, p, end, offset_size);  // header length
  lh.min_inst_length = static_cast<uint8_t>(u8(p, end));
  lh.max_ops_per_insn = 1;
  if (lh.version >= 4) {
    lh.max_ops_per_insn = static_cast<uint8_t>(u8(p, end));
    if (lh.max_ops_per_insn == 0) {
      _obk_dwarf2_error("DWARF error: invalid maximum operations per instruction");
      return nullptr;
    }
  }
  u8(p, end);  // default is_stmt
  lh.line_base = static_cast<int8_t>(u8(p, end));
  lh.line_range = static_cast<uint8_t>(u8(p, end));
  lh.opcode_base = static_cast<uint8_t>(u8(p, end));
  if (lh.opcode_base > 0 && static_cast<uint64_t>(end - p) <= lh.opcode_base - 1u) {
    _obk_dwarf2_error("DWARF error: ran out of room reading opcodes");
    return nullptr;
  }
  lh.opcode_lengths.assign(std::max<unsigned>(lh.opcode_base, 1), 0);
  lh.opcode_lengths[0] = 1;
  for (unsigned i = 1; i < lh.opcode_base; ++i) lh.opcode_lengths[i] = static_cast<uint8_t>(u8(p, end));

  auto fail = [&]() -> dwarf2_line_table* {
    free_heap_sequences(table);
    _obk_dwarf2_free_line_table(table);
    return nullptr;
  };
  if (lh.version >= 5) {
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
  table->insert_budget = 64 * static_cast<uint64_t>(end - state->line.data) + 65536;
  if (!decode_program(unit, table, lh, p, end)) return fail();
  if (!_obk_dwarf2_sort_sequences(table)) return fail();
  return table;
}

void _obk_dwarf2_free_line_table(dwarf2_line_table* table) {
  if (table == nullptr) return;
  std::free(table->files);
  std::free(table->dirs);
  table->files = nullptr;
  table->dirs = nullptr;
  table->num_files = table->num_dirs = 0;
}

// ---------------------------------------------------------------------------
// Address to row.

uint64_t _obk_dwarf2_lookup_line(dwarf2_comp_unit* unit, uint64_t address, const char** file,
                                 uint32_t* line, uint32_t* discriminator) {
  *file = nullptr;
  dwarf2_line_table* table = unit->line_table;
  if (table == nullptr || table->num_sequences == 0) return 0;
  dwarf2_line_sequence* seqs = table->sequences;
  uint32_t low = 0, high = table->num_sequences;
  dwarf2_line_sequence* seq = nullptr;
  while (low < high) {
    uint32_t mid = (low + high) / 2;
    dwarf2_line_sequence* s = &seqs[mid];
    if (address < s->low_pc) {
      high = mid;
    } else if (address >= s->last_line->address) {
      low = mid + 1;
    } else {
      seq = s;
      break;
    }
  }
  if (seq == nullptr) return 0;
  if (seq->line_info_lookup == nullptr) {
    uint32_t count = 0;
    for (dwarf2_line_row* r = seq->last_line; r != nullptr; r = r->prev_line) ++count;
    auto** rows = static_cast<dwarf2_line_row**>(
        obk_pool_alloc_array(unit->handle, count, sizeof(dwarf2_line_row*)));
    if (rows == nullptr) return 0;
    uint32_t i = count;
    for (dwarf2_line_row* r = seq->last_line; r != nullptr; r = r->prev_line) rows[--i] = r;
    seq->line_info_lookup = rows;
    seq->num_lines = count;
  }
  dwarf2_line_row** rows = seq->line_info_lookup;
  low = 0;
  high = seq->num_lines;
  dwarf2_line_row* found = nullptr;
  uint32_t at = 0;
  while (low < high) {
    uint32_t mid = (low + high) / 2;
    dwarf2_line_row* r = rows[mid];
    if (address < r->address) {
      high = mid;
    } else if (mid + 1 < seq->num_lines && address >= rows[mid + 1]->address) {
      low = mid + 1;
    } else {
      found = r;
      at = mid;
      break;
    }
  }
  if (found == nullptr || at + 1 >= seq->num_lines || found->end_sequence ||
      found == seq->last_line || address >= rows[at + 1]->address)
    return 0;
  *file = found->filename;
  *line = found->line;
  if (discriminator != nullptr) *discriminator = found->discriminator;
  return seq->last_line->address - seq->low_pc;
}
