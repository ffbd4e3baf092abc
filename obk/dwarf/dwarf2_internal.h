#pragma once
// The DWARF 2-5 reader's records and the functions its files share.
//
// Everything is read from buffers that hold untrusted section contents.
// Values are read through the bounded readers below: a value whose bytes
// pass the end reads as 0 and the position stops at the end, so every later
// test of "position < end" sees the data as used up.
#include <cstdint>
#include <functional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "obk/obk.h"
#include "obk/obk_dwarf.h"

// ---------------------------------------------------------------------------
// DWARF numbers the reader uses.

inline constexpr uint32_t DW_TAG_entry_point = 0x03, DW_TAG_compile_unit = 0x11,
                          DW_TAG_inlined_subroutine = 0x1d, DW_TAG_subprogram = 0x2e,
                          DW_TAG_variable = 0x34, DW_TAG_partial_unit = 0x3c,
                          DW_TAG_type_unit = 0x41;

inline constexpr uint32_t DW_AT_location = 0x02, DW_AT_name = 0x03, DW_AT_stmt_list = 0x10,
                          DW_AT_low_pc = 0x11, DW_AT_high_pc = 0x12, DW_AT_language = 0x13,
                          DW_AT_comp_dir = 0x1b, DW_AT_abstract_origin = 0x31,
                          DW_AT_decl_file = 0x3a, DW_AT_decl_line = 0x3b,
                          DW_AT_external = 0x3f, DW_AT_specification = 0x47,
                          DW_AT_ranges = 0x55, DW_AT_call_file = 0x58, DW_AT_call_line = 0x59,
                          DW_AT_linkage_name = 0x6e, DW_AT_str_offsets_base = 0x72,
                          DW_AT_addr_base = 0x73, DW_AT_rnglists_base = 0x74,
                          DW_AT_MIPS_linkage_name = 0x2007;
inline constexpr uint32_t DW_AT_entry_pc = 0x52;

inline constexpr uint32_t DW_FORM_addr = 0x01, DW_FORM_block2 = 0x03, DW_FORM_block4 = 0x04,
                          DW_FORM_data2 = 0x05, DW_FORM_data4 = 0x06, DW_FORM_data8 = 0x07,
                          DW_FORM_string = 0x08, DW_FORM_block = 0x09, DW_FORM_block1 = 0x0a,
                          DW_FORM_data1 = 0x0b, DW_FORM_flag = 0x0c, DW_FORM_sdata = 0x0d,
                          DW_FORM_strp = 0x0e, DW_FORM_udata = 0x0f, DW_FORM_ref_addr = 0x10,
                          DW_FORM_ref1 = 0x11, DW_FORM_ref2 = 0x12, DW_FORM_ref4 = 0x13,
                          DW_FORM_ref8 = 0x14, DW_FORM_ref_udata = 0x15,
                          DW_FORM_indirect = 0x16, DW_FORM_sec_offset = 0x17,
                          DW_FORM_exprloc = 0x18, DW_FORM_flag_present = 0x19,
                          DW_FORM_strx = 0x1a, DW_FORM_addrx = 0x1b, DW_FORM_data16 = 0x1e,
                          DW_FORM_line_strp = 0x1f, DW_FORM_ref_sig8 = 0x20,
                          DW_FORM_implicit_const = 0x21, DW_FORM_loclistx = 0x22,
                          DW_FORM_rnglistx = 0x23, DW_FORM_strx1 = 0x25, DW_FORM_strx2 = 0x26,
                          DW_FORM_strx3 = 0x27, DW_FORM_strx4 = 0x28, DW_FORM_addrx1 = 0x29,
                          DW_FORM_addrx2 = 0x2a, DW_FORM_addrx3 = 0x2b, DW_FORM_addrx4 = 0x2c,
                          DW_FORM_GNU_ref_alt = 0x1f20, DW_FORM_GNU_strp_alt = 0x1f21;

// ---------------------------------------------------------------------------
// Bounded readers over untrusted bytes.

namespace dwarf_read {

// Reads n bytes through get, or gives 0 and moves p to end when fewer remain.
template <typename T>
inline T fixed(const uint8_t*& p, const uint8_t* end, unsigned n, T (*get)(const void*)) {
  if (p >= end || static_cast<size_t>(end - p) < n) {
    if (p < end) p = end;
    return 0;
  }
  T v = get(p);
  p += n;
  return v;
}

inline uint32_t u8(const uint8_t*& p, const uint8_t* end) {
  if (p >= end) return 0;
  return *p++;
}
inline uint32_t u16(obk_handle* h, const uint8_t*& p, const uint8_t* end) {
  return fixed<uint32_t>(p, end, 2, h->target->data_get_16);
}
inline uint32_t u32(obk_handle* h, const uint8_t*& p, const uint8_t* end) {
  return fixed<uint32_t>(p, end, 4, h->target->data_get_32);
}
inline uint64_t u64(obk_handle* h, const uint8_t*& p, const uint8_t* end) {
  return fixed<uint64_t>(p, end, 8, h->target->data_get_64);
}
// An offset of 4 or 8 bytes.
inline uint64_t offset(obk_handle* h, const uint8_t*& p, const uint8_t* end, unsigned size) {
  return size == 8 ? u64(h, p, end) : u32(h, p, end);
}
// Skips n bytes (stopping at the end).
inline void skip(const uint8_t*& p, const uint8_t* end, uint64_t n) {
  if (p >= end) return;
  p = n < static_cast<uint64_t>(end - p) ? p + n : end;
}
uint32_t uleb_long(obk_handle* h, const uint8_t*& p, const uint8_t* end);
int32_t sleb_long(obk_handle* h, const uint8_t*& p, const uint8_t* end);
// Most values of line programs and entries fit in one byte: read here,
// the rest by the general reader.
inline uint32_t uleb(obk_handle* h, const uint8_t*& p, const uint8_t* end) {
  if (p < end && *p < 0x80) return *p++;
  return uleb_long(h, p, end);
}
inline int32_t sleb(obk_handle* h, const uint8_t*& p, const uint8_t* end) {
  if (p < end && *p < 0x80) {
    const uint32_t b = *p++;
    return (b & 0x40) != 0 ? static_cast<int32_t>(b | ~0x7fu) : static_cast<int32_t>(b);
  }
  return sleb_long(h, p, end);
}

}  // namespace dwarf_read

// ---------------------------------------------------------------------------
// Records.

struct dwarf2_debug_state;
struct dwarf2_comp_unit;

struct dwarf2_address_range {
  dwarf2_address_range* next;
  uint64_t low;
  uint64_t high;  // 0 in an empty first node
};

struct dwarf2_block {
  uint32_t size;
  const uint8_t* data;
};

struct dwarf2_attribute {
  uint32_t name;
  uint32_t form;
  union {
    uint64_t val;
    const char* str;
    dwarf2_block blk;
  } u;
};

// One attribute of an abbreviation, as the readers take it.
struct dwarf2_attr_spec {
  uint32_t name;
  uint32_t form;
  int64_t implicit_const;  // -1 unless the form is implicit_const
};

// An abbreviation.  Its specs are words of its table (first .. first +
// num_attrs - 1).  When all its attributes have sizes that the unit's
// address size, offset size and version give (`fixed`), an entry of it
// takes fixed_bytes plus that many addresses, offsets and ref_addr values:
// the same for every entry of a unit, so it is passed over in one step.
struct dwarf2_abbrev {
  uint32_t number;
  uint32_t tag;
  uint32_t first;
  uint32_t num_attrs;
  uint16_t fixed_bytes;
  uint8_t fixed_addrs;
  uint8_t fixed_offsets;
  uint8_t fixed_ref_addrs;
  uint8_t has_children;
  bool fixed;
};

// A spec that does not fit a narrow word: its exact name and form, and the
// constant of an implicit_const.
struct dwarf2_wide_spec {
  uint32_t name;
  uint32_t form;
  int32_t implicit_const;
};

// An abbreviation table: one block holding everything.  The abbreviation
// numbered n (1 <= n <= count) is records[n - 1], so that the dense
// numbering that producers use is found in one step; the others fill the
// free records and are found through `sparse`, (number, record) pairs
// sorted by number.  A spec is one word: a name below 2^16 and a form below
// 2^15 (bit 31 clear), or bit 31 and the index of a wide spec.
struct dwarf2_abbrev_table {
  uint32_t count;
  uint32_t sparse_count;
  const dwarf2_abbrev* records;
  const uint32_t* sparse;  // 2 words a pair
  const uint32_t* specs;
  const dwarf2_wide_spec* wide;
};

inline constexpr uint32_t DWARF2_SPEC_WIDE = 0x80000000u;

// The attribute spec of a word of a table.
inline dwarf2_attr_spec dwarf2_decode_spec(const dwarf2_abbrev_table* table, uint32_t w) {
  if ((w & DWARF2_SPEC_WIDE) == 0) return {w & 0xffffu, w >> 16, -1};
  const dwarf2_wide_spec& s = table->wide[w & ~DWARF2_SPEC_WIDE];
  return {s.name, s.form, s.implicit_const};
}
inline const uint32_t* dwarf2_spec_words(const dwarf2_abbrev_table* table,
                                         const dwarf2_abbrev* abbrev) {
  return table->specs + abbrev->first;
}
inline dwarf2_attr_spec dwarf2_spec(const dwarf2_abbrev_table* table, const dwarf2_abbrev* abbrev,
                                    uint32_t i) {
  return dwarf2_decode_spec(table, table->specs[abbrev->first + i]);
}

struct dwarf2_file_entry {
  const char* name;  // in a section buffer
  uint32_t dir;
  uint64_t time;
  uint64_t size;
};

// One row of a line table.  Its file is kept as the number of the table's
// file entry (a name id), and joined with its directories only when a query
// answers with it: a program switches files far more often than queries
// ask.
inline constexpr uint32_t DWARF2_ROW_NO_NAME = 0, DWARF2_ROW_UNKNOWN_NAME = 1;
inline constexpr uint32_t dwarf2_row_name_of_entry(uint32_t index) { return index + 2; }

struct dwarf2_line_row {
  uint64_t address;
  uint32_t name;  // DWARF2_ROW_NO_NAME, DWARF2_ROW_UNKNOWN_NAME or an entry's id
  uint32_t line;
  uint32_t discriminator;
  uint8_t op_index;
  uint8_t end_sequence;
};

// A row as a decoded table keeps it: its address, its line, and its name
// with two flags in one word (a table's names are fewer than 2^30: each
// file entry takes a byte of a section of less than 2 GiB).  The
// discriminators and op indices that are not 0, few rows have, are kept
// beside the rows (`extras`, by row number).
struct dwarf2_table_row {
  uint64_t address;
  uint32_t line;
  uint32_t word;  // name | DWARF2_ROW_END | DWARF2_ROW_EXTRAS
};
inline constexpr uint32_t DWARF2_ROW_END = 0x80000000u, DWARF2_ROW_EXTRAS = 0x40000000u,
                          DWARF2_ROW_NAME_MASK = 0x3fffffffu;
struct dwarf2_row_extras {
  uint32_t row;
  uint32_t discriminator;
  uint8_t op_index;
};

// A sequence: its rows are rows[first] .. rows[first + num_lines - 1] of
// its table, in address order; the last is the end row (the highest
// address).
struct dwarf2_line_sequence {
  uint64_t low_pc;
  uint32_t first;
  uint32_t num_lines;
};

struct dwarf2_line_builder;

// What one sequence of a line program covers, lowest to highest address.
struct dwarf2_line_span {
  uint64_t low;
  uint64_t high;
};

// A line table is made once for each line program and each way of reading
// it: every unit that names the program and reads it alike (the same
// address size, offset size and version, and the same bases when the
// header's entries read indexed forms) shares it.  The compilation
// directory joins no part of it but the names: those of a unit whose
// directory is not the table's are kept apart (`other_dirs`).
struct dwarf2_line_table {
  obk_handle* handle;
  uint32_t num_files;
  uint32_t num_dirs;
  uint32_t num_sequences;
  const char* comp_dir;
  const char** dirs;  // names in section buffers
  dwarf2_file_entry* files;
  uint32_t dirs_capacity;  // of the arrays, which grow geometrically
  uint32_t files_capacity;
  dwarf2_line_sequence* sequences;  // sorted (pool)
  dwarf2_table_row* rows;           // of every sequence (pool)
  uint32_t num_rows;
  dwarf2_row_extras* extras;  // sorted by row (pool)
  uint32_t num_extras;
  // Version 5 numbers files and directories from 0, earlier ones from 1.
  uint16_t version;
  // The rows are decoded when a query first needs them: a unit whose
  // entries another unit refers to needs only the file names.
  enum : uint8_t { rows_not_read, rows_read, rows_failed } rows_state;
  // The program and the header values that decode it; the unit is the
  // first that named the table (those sharing it read addresses alike).
  dwarf2_comp_unit* unit;
  const uint8_t* program;
  const uint8_t* program_end;
  const uint8_t* opcode_lengths;  // of opcodes 1 .. opcode_base - 1
  uint8_t min_inst_length;
  uint8_t max_ops_per_insn;
  int8_t line_base;
  uint8_t line_range;
  uint8_t opcode_base;
  // The joined names of the file entries, each made on first need (pool
  // strings; the array is a library heap block).
  const char** joined;
  uint32_t joined_size;
  // The files the header gives; the program may define more, added to
  // `files` by the first walk of the program (the rows' decoding, or one
  // that only looks for them).
  uint32_t header_files;
  bool program_files_read;
  // While rows are added: the sequences and rows so far.
  dwarf2_line_builder* builder;
  // What the sequences cover, in program order, as far as the program
  // could be read: the ranges of every unit sharing the table whose first
  // entry gives none (pool), kept once such a unit asks for its rows.
  dwarf2_line_span* spans;
  uint32_t num_spans;
  bool spans_kept;
  // The header's entries read an indexed form (strx, addrx): their names
  // depend on the bases of the unit that read them.
  bool indexed_forms;
  // The header could not be read; and whether that was reported, or came
  // about while the reader's messages were held back.
  bool failed;
  bool failure_reported;
  // The joined names of the files for units whose compilation directory is
  // not the table's (pool strings; the map is a heap object, null until
  // needed).
  struct dwarf2_other_dir_names* other_dirs;
};

// Those names by the unit's directory (as the unit holds it) and the index
// of the file entry.
struct dwarf2_other_dir_names {
  struct key_hash {
    size_t operator()(const std::pair<const char*, uint32_t>& k) const {
      return std::hash<const char*>()(k.first) ^ (size_t{k.second} * 0x9e3779b97f4a7c15u);
    }
  };
  std::unordered_map<std::pair<const char*, uint32_t>, const char*, key_hash> joined;
};

struct dwarf2_function_record {
  dwarf2_function_record* prev_func;
  dwarf2_function_record* caller_func;
  // The last of the chain of callers, set with caller_func (null without
  // one): an answer names it in one step, however deep its inlined calls.
  dwarf2_function_record* outermost_caller;
  const char* caller_file;  // joined names of the unit's line table
  const char* file;
  uint32_t caller_line;
  uint32_t line;
  uint32_t tag;
  bool is_linkage;
  const char* name;
  dwarf2_address_range arange;
  obk_section* sec;
  uint32_t order;  // entry order within its unit (ties of equal range size)
  // The outermost function has no name, neither from DWARF (whose name
  // could not be read) nor from a symbol at its entry: answers are named by
  // the covering symbol.
  bool unnamed_in_dwarf;
  // Where the function is entered (once its attributes are read, when
  // entry_given is an address): the symbol there names it.
  uint8_t entry_given;  // dwarf2_entry_*
  uint32_t entry;
  // An outermost function that calls functions nested in it: 1 + its
  // number among such callers (0 for others).
  uint32_t outer_number;
};

// What a function's `entry` holds: nothing, an address, or an offset from
// its base address (while its attributes are read); or the entry lies past
// 32 bits, where no section is.
enum : uint8_t {
  dwarf2_entry_none,
  dwarf2_entry_address,
  dwarf2_entry_offset,
  dwarf2_entry_unreachable
};

inline constexpr uint32_t DWARF2_VAR_ON_STACK = 1;

struct dwarf2_variable_record {
  dwarf2_variable_record* prev_var;
  const char* file;
  uint32_t line;
  uint32_t tag;
  const char* name;
  uint64_t addr;
  obk_section* sec;
  uint32_t flags;
};

// One row of a unit's function lookup table: one address range of one
// function (a function with several ranges has a row for each, so that a
// function in far-apart pieces does not cover everything between them).
// Rows are sorted by low, then high; max_high is the running maximum of high.
struct dwarf2_function_lookup_row {
  dwarf2_function_record* function;
  uint64_t low;
  uint64_t high;
  uint64_t max_high;
};

// The functions that a unit's first scan found nested in outermost ones
// (those that no other function entry encloses), listed instead of
// recorded: a query by address records only those its answers show.  Each
// has where its entry lies in the info data, its caller (1 + the number of
// a nested function, or kOuterCaller with the number of an outermost one
// among `outer`, or 0 for none), its number among the unit's function
// entries and, once made, its record; each of its ranges is a row.
struct dwarf2_nested_entry {
  uint32_t entry;
  uint32_t caller;
  uint32_t order;
  uint32_t record;  // 1 + its index among the records made, 0 before
};
// A range as a row, in the addresses' own width (a unit's addresses fit in
// 32 bits unless its values add up past them).
template <typename Address>
struct dwarf2_nested_row {
  Address low;
  Address high;
  uint32_t function;  // number among the entries
  uint32_t order;
};
inline constexpr size_t DWARF2_NESTED_BLOCK = 16;
// Rows sorted by low, then high, with the running maximum of high at the
// end of each block of DWARF2_NESTED_BLOCK rows (kept per block, not per
// row: rows are many).
template <typename Address>
struct dwarf2_nested_rows {
  std::vector<dwarf2_nested_row<Address>> rows;
  std::vector<Address> block_high;
};
struct dwarf2_nested_functions {
  std::vector<dwarf2_nested_entry> entries;
  dwarf2_nested_rows<uint32_t> rows;
  dwarf2_nested_rows<uint64_t> wide_rows;
  std::vector<dwarf2_function_record*> outer;
  std::vector<dwarf2_function_record*> records;  // made for answers
};

struct dwarf2_comp_unit {
  dwarf2_comp_unit* next_unit;  // older
  dwarf2_comp_unit* prev_unit;  // newer
  obk_handle* handle;
  dwarf2_address_range arange;
  const char* name;
  const dwarf2_abbrev_table* abbrevs;
  uint32_t lang;
  bool error;
  const char* comp_dir;
  bool stmtlist;
  const uint8_t* info_ptr_unit;
  uint64_t line_offset;
  const uint8_t* first_child_die_ptr;
  const uint8_t* end_ptr;
  dwarf2_line_table* line_table;  // shared with the units that read it alike
  dwarf2_function_record* function_table;
  dwarf2_function_lookup_row* lookup_funcinfo_table;
  uint32_t number_of_functions;
  uint32_t lookup_rows;
  // The functions nested in outermost ones, listed by the first scan for
  // queries by address (null once every function is recorded).
  dwarf2_nested_functions* nested;
  dwarf2_variable_record* variable_table;
  dwarf2_debug_state* stash;
  uint32_t version;
  uint8_t addr_size;
  uint8_t offset_size;
  // The size of a value of each form below DWARF2_FORM_SIZES in this unit,
  // DWARF2_SIZE_VARIES for those whose data gives it.
  uint8_t form_sizes[0x2d];
  // Addresses are 4 bytes read as they are (not extended by sign).
  bool plain_addresses;
  uint64_t base_address;
  bool cached;   // the function lookup table is built
  bool hashed;   // functions and variables are in the name hash tables
  bool scanned;  // the entries after the first were scanned
  // Every function is recorded, not only the outermost ones (lookups by
  // name need them all).
  bool whole;
  // The bases of the indexed forms of DWARF 5 (strx, addrx, rnglistx).
  uint64_t str_offsets_base;
  uint64_t addr_base;
  uint64_t rnglists_base;
  bool has_rnglists_base;
  // Reading order: 0 for the first unit of the info data.
  uint32_t number;
  // The unit is known to the state's address index, and is on its list of
  // units without ranges.
  bool indexed;
  bool listed_without_ranges;
  // A reversed piece (low above high) was added to the unit's ranges: a
  // merge with it can shrink a range, so the pieces no longer tell the
  // unit's ranges exactly.
  bool odd_ranges;
  // The unit's first entry gave it address ranges: its line program adds
  // none.
  bool has_entry_ranges;
  // The rows of the unit's line table were asked for (and the ranges they
  // give added to the unit's, when it takes them from its lines).
  bool lines_taken;
  // The unit's compilation directory is not its line table's: the names of
  // its files are joined apart.
  bool other_dir;
  // A partial unit (entries a compressor shared out of the units that
  // refer to them) or a type unit: it holds no code of its own, and is read
  // only for the entries that other units refer to.  Its line program is
  // that of a unit it was taken from, so asked by address it would answer
  // for that unit's code without the functions.
  bool entries_only;
};

inline constexpr uint32_t DWARF2_FORM_SIZES = 0x2d;
inline constexpr uint8_t DWARF2_SIZE_VARIES = 0xff;
// Fills a unit's form sizes from its address size, offset size and version.
void _obk_dwarf2_set_form_sizes(dwarf2_comp_unit* unit);

// The bytes that an entry of an abbreviation whose attributes all have
// fixed sizes takes in a unit.
inline uint32_t dwarf2_fixed_size(const dwarf2_abbrev* a, const dwarf2_comp_unit* unit) {
  return a->fixed_bytes + a->fixed_addrs * uint32_t{unit->form_sizes[DW_FORM_addr]} +
         a->fixed_offsets * uint32_t{unit->form_sizes[DW_FORM_sec_offset]} +
         a->fixed_ref_addrs * uint32_t{unit->form_sizes[DW_FORM_ref_addr]};
}

struct dwarf2_placed_section {
  obk_section* section;
  uint32_t address;
};

// One section read whole: its bytes and size.  The bytes lie where the
// file's map holds them, or in a heap block of ours (`owned`, with a NUL
// after the last byte) when they had to be inflated, relocated or read.
struct dwarf2_section_buffer {
  const uint8_t* data;
  uint64_t size;
  uint8_t* owned;
};

// Frees what a section buffer owns and empties it.
void _obk_dwarf2_free_section_buffer(dwarf2_section_buffer* buffer);

struct dwarf2_name_list_node;
struct dwarf2_unit_index;

struct dwarf2_debug_state {
  dwarf2_comp_unit* all_comp_units;  // newest first
  dwarf2_comp_unit* last_comp_unit;  // the oldest
  const dwarf2_debug_section* debug_sections;
  const uint8_t* info_ptr;
  const uint8_t* info_ptr_end;
  obk_handle* orig_handle;
  obk_handle* debug_handle;
  obk_section* sec;
  const uint8_t* sec_info_ptr;
  obk_handle* alt_handle;
  // The alternate file's own reader state: its entries belong to its units,
  // each read with that unit's abbreviations, strings and line table.
  dwarf2_debug_state* alt;
  const uint8_t* info_buffer;
  // The heap block of the info data, when it is not read where it lies in
  // the file's map.
  uint8_t* info_owned;
  obk_symbol** syms;
  dwarf2_section_buffer abbrev;
  dwarf2_section_buffer line;
  dwarf2_section_buffer str;
  dwarf2_section_buffer line_str;
  dwarf2_section_buffer ranges;
  dwarf2_section_buffer str_offsets;
  dwarf2_section_buffer addr;
  dwarf2_section_buffer rnglists;
  dwarf2_function_record* inliner_chain;
  // The name of the symbol that covers the queried address, for the
  // outermost function of the answer when its own name could not be read.
  const char* outermost_symbol_name;
  uint32_t* section_vmas;
  uint32_t section_vma_count;
  int32_t placed_count;  // 0 not yet computed, -1 nothing to place
  dwarf2_placed_section* placed;
  uint32_t lookup_count;
  obk_hash_table* funcinfo_hash_table;
  obk_hash_table* varinfo_hash_table;
  dwarf2_comp_unit* hash_units_head;
  int hash_status;  // 0 not yet, 1 in use, 2 failed to build
  bool close_on_cleanup;
  // Derived data of this implementation: units read so far, abbreviation
  // tables by their offset (units that share a table share one copy), the
  // address index of the units, and whether the alternate file was tried.
  uint32_t unit_count;
  std::unordered_map<uint64_t, dwarf2_abbrev_table*>* abbrev_tables;
  dwarf2_unit_index* unit_index;
  bool alt_tried;
  // An alternate-file reference that could not be followed was reported.
  bool alt_reported;
  // The units read so far in the order of their position (the order they
  // are read in), for references into the info data.
  std::vector<dwarf2_comp_unit*>* units_by_position;
  // The state of an alternate file: whether its info data was read (on
  // the first reference; its strings need none).
  bool alt_info_read;
  // While the info data of a compressed section is inflated: the first
  // read of them (_obk_dwarf2_info_ready) waits for all of them.
  struct obk_section_inflater* info_inflater;
  uint64_t info_size;  // of the info data as its sections give it
  // The address table of ".debug_aranges", read on the first query by
  // address (null when the file has none that can be used).
  struct dwarf2_aranges* aranges;
  bool aranges_read;
  // Range nodes given back for reuse (from the debug handle's pool).
  dwarf2_address_range* spare_ranges;
  // The line tables made so far, by their program and the way the units
  // read it (dwarf2_lines.cpp).
  struct dwarf2_line_tables* line_tables;
  // Compressed sections inflated ahead by threads of their own, by their
  // position in the name table, until first needed.
  struct obk_section_prefetch* prefetched[27];
  // A separate or alternate debug file that shrank under its reading, not
  // read: held open until the state goes (a rebuilt state keeps it), so
  // that the program learns of the loss (obk_shrunk_file).
  obk_handle* held_file;
};

// The state's address index of its units.  Its rows are the pieces that
// the units' ranges were made of, each added as it is read, so that the
// index grows with the units instead of being made anew; a piece may later
// have been merged into a neighbour, which keeps the addresses covered,
// or cut short by a reversed one (the unit's odd_ranges flag), after which
// the rows tell only where the unit may hold an address.  The rows form
// runs sorted by low, each run more than twice as long as the
// next: a piece joins as a run of its own and the shortest runs merge, so
// that every row is merged a logarithmic number of times and a query
// searches a logarithmic number of runs; once the pieces stop coming, the
// runs become one.  Units whose ranges are empty are listed apart: every
// query asks them.
struct dwarf2_unit_index {
  struct row {
    uint64_t low;
    uint64_t high;
    uint64_t max_high;  // running maximum of high within its run
    dwarf2_comp_unit* unit;
  };
  std::vector<row> rows;
  std::vector<size_t> run_starts;
  // Runs beyond the first that queries searched since the runs were last
  // made one.
  uint64_t extra_searches = 0;
  std::vector<dwarf2_comp_unit*> without_ranges;
};

// ---------------------------------------------------------------------------
// Loading and sections (dwarf2_sections.cpp).

bool _obk_dwarf2_load_debug_info(obk_handle* handle, obk_handle* debug_handle,
                                 const dwarf2_debug_section* table, obk_symbol** symbols,
                                 void** slot, bool do_place);
// The section of an entry of the name table: by its plain name, else by
// its compressed one.
obk_section* _obk_dwarf2_named_section(obk_handle* handle, const dwarf2_debug_section& entry);
bool _obk_dwarf2_read_section(obk_handle* handle, const dwarf2_debug_section* entry,
                              obk_symbol** symbols, uint64_t offset,
                              dwarf2_section_buffer* buffer);
obk_section* _obk_dwarf2_find_debug_info(obk_handle* handle,
                                         const dwarf2_debug_section* table,
                                         obk_section* after);
bool _obk_dwarf2_place_sections(obk_handle* handle, dwarf2_debug_state* state);
void _obk_dwarf2_unplace_sections(dwarf2_debug_state* state);
// Reads one of the state's sections (a position of the name table) on
// first need and checks an offset against it.
bool _obk_dwarf2_state_section(dwarf2_debug_state* state, int position, uint64_t offset,
                               dwarf2_section_buffer* buffer);
// The reader state of the alternate file that ".gnu_debugaltlink" names,
// opened on first need (one try); null when there is none.
dwarf2_debug_state* _obk_dwarf2_alt_state(dwarf2_debug_state* state);
// Reads the info data of an alternate file's state on first need; false
// when it has none.
bool _obk_dwarf2_alt_info(dwarf2_debug_state* alt);

// Makes the info data up to a position readable (a compressed section
// inflated whole, every stream's checksum checked); false when the data
// end before it.  A section that does not inflate leaves no info data.
bool _obk_dwarf2_info_ready(dwarf2_debug_state* state, const uint8_t* upto);

// ---------------------------------------------------------------------------
// Units, abbreviations and attributes (dwarf2_units.cpp).

// Reads the next unit of the info data.  A length that runs past the data
// ends all reading; a unit that cannot be read is passed over as a whole.
enum class dwarf2_read_result { unit, end_of_data, bad_length, bad_unit };
dwarf2_read_result _obk_dwarf2_read_next_unit(dwarf2_debug_state* state, uint32_t address_size,
                                              dwarf2_comp_unit** unit);
dwarf2_abbrev_table* _obk_dwarf2_read_abbrevs(dwarf2_debug_state* state, uint64_t offset);
const dwarf2_abbrev* _obk_dwarf2_lookup_sparse_abbrev(uint32_t number,
                                                      const dwarf2_abbrev_table* table);
// The abbreviation of a number; null when the table has none.
inline const dwarf2_abbrev* _obk_dwarf2_lookup_abbrev(uint32_t number,
                                                      const dwarf2_abbrev_table* table) {
  if (number - 1 < table->count) {
    const dwarf2_abbrev* a = &table->records[number - 1];
    return a->number == number ? a : nullptr;
  }
  return _obk_dwarf2_lookup_sparse_abbrev(number, table);
}
void _obk_dwarf2_free_abbrevs(dwarf2_abbrev_table* table);
const uint8_t* _obk_dwarf2_read_attribute(dwarf2_attribute* attr, uint32_t form,
                                          dwarf2_comp_unit* unit, const uint8_t* pos,
                                          const uint8_t* end, int64_t implicit_const);
// Turns the value of an indexed form (strx, addrx) into the string or the
// address it stands for; other forms are left as they are.
inline bool dwarf2_is_strx(uint32_t form) {
  return form == DW_FORM_strx || (form >= DW_FORM_strx1 && form <= DW_FORM_strx4);
}
inline bool dwarf2_is_addrx(uint32_t form) {
  return form == DW_FORM_addrx || (form >= DW_FORM_addrx1 && form <= DW_FORM_addrx4);
}
void _obk_dwarf2_resolve_indexed_value(dwarf2_attribute* attr, dwarf2_comp_unit* unit);
inline void _obk_dwarf2_resolve_indexed(dwarf2_attribute* attr, dwarf2_comp_unit* unit) {
  if (dwarf2_is_strx(attr->form) || dwarf2_is_addrx(attr->form))
    _obk_dwarf2_resolve_indexed_value(attr, unit);
}
// The entry of ".debug_addr" that an index of the unit names (0 when there
// is none).
uint64_t _obk_dwarf2_indexed_address(dwarf2_comp_unit* unit, uint64_t index);
bool _obk_dwarf2_is_string_form(uint32_t form);
bool _obk_dwarf2_is_int_form(const dwarf2_attribute* attr);
uint64_t read_address(dwarf2_comp_unit* unit, const uint8_t*& pos, const uint8_t* end);
const char* _obk_dwarf2_read_string(const uint8_t* pos, const uint8_t* end, uint32_t* length);
bool _obk_dwarf2_add_range(dwarf2_comp_unit* unit, dwarf2_address_range* first, uint64_t low,
                           uint64_t high);
// Reads the ranges an attribute lists into a range list; the first range of
// code listed, as listed, into *listed_first when given and still empty.
bool _obk_dwarf2_read_rangelist(dwarf2_comp_unit* unit, dwarf2_address_range* first,
                                const dwarf2_attribute* attr,
                                dwarf2_address_range* listed_first = nullptr);
void _obk_dwarf2_link_unit(dwarf2_debug_state* state, dwarf2_comp_unit* unit);
// The unit that holds an offset of a state's info data, reading units up
// to it when they are not read yet; null when no unit holds it.
dwarf2_comp_unit* _obk_dwarf2_unit_at(dwarf2_debug_state* state, uint64_t offset);

// ---------------------------------------------------------------------------
// The address index of the units (dwarf2_unit_index.cpp).

// Enters a unit that was just read, with the ranges it has, once the
// index exists.
void _obk_dwarf2_index_unit(dwarf2_debug_state* state, dwarf2_comp_unit* unit);
// Enters a piece added to the ranges of an indexed unit.
void _obk_dwarf2_index_range(dwarf2_comp_unit* unit, uint64_t low, uint64_t high);
// The units a query by address must ask, newest first: those whose ranges
// contain the address and those that have no ranges yet.
void _obk_dwarf2_candidate_units(dwarf2_debug_state* state, uint64_t address,
                                 std::vector<dwarf2_comp_unit*>* out);

// The units that ".debug_aranges" names for an address, as offsets of their
// headers in the info data; false when the file has no usable table.
bool _obk_dwarf2_aranges_units(dwarf2_debug_state* state, uint64_t address,
                               std::vector<uint64_t>* offsets);
void _obk_dwarf2_free_aranges(dwarf2_debug_state* state);

// ---------------------------------------------------------------------------
// Line programs (dwarf2_lines.cpp).

// Reads a unit's line-program header: its directories and files.  The rows
// are decoded by _obk_dwarf2_decode_line_rows, on first need.  A table that
// an earlier unit made and that this one reads alike is shared, not made
// again; so is a failure, reported once.
dwarf2_line_table* _obk_dwarf2_decode_line_info(dwarf2_comp_unit* unit,
                                                dwarf2_debug_state* state);
// Decodes the rows of a unit's line table once (for all the units that
// share it); false when they cannot be decoded (the unit is then marked
// failed).
bool _obk_dwarf2_decode_line_rows(dwarf2_comp_unit* unit);
bool _obk_dwarf2_add_line_info(dwarf2_line_table* table, uint64_t address, uint8_t op_index,
                               uint32_t name, uint32_t line, uint32_t discriminator,
                               bool end_sequence);
bool _obk_dwarf2_add_file_entry(dwarf2_line_table* table, const char* name, uint32_t dir,
                                uint64_t time, uint64_t size);
bool _obk_dwarf2_add_dir_entry(dwarf2_line_table* table, const char* name, uint32_t dir,
                               uint64_t time, uint64_t size);
using dwarf2_entry_callback = bool (*)(dwarf2_line_table*, const char*, uint32_t, uint64_t,
                                       uint64_t);
bool _obk_dwarf2_read_entry_formats(dwarf2_comp_unit* unit, const uint8_t** pos,
                                    const uint8_t* end, dwarf2_line_table* table,
                                    dwarf2_entry_callback callback);
char* _obk_dwarf2_concat_filename(const dwarf2_line_table* table, uint32_t file);
// The joined name of a file number of a unit's line table (which may be
// null), as _obk_dwarf2_concat_filename makes it under the unit's
// compilation directory and with its messages, but made once per file
// entry and kept: never freed by the caller.
const char* _obk_dwarf2_file_name(dwarf2_comp_unit* unit, uint32_t file);
bool _obk_dwarf2_sort_sequences(dwarf2_line_table* table);
// The discriminator and op index of row `row` of a decoded table.
uint32_t _obk_dwarf2_row_discriminator(const dwarf2_line_table* table, uint32_t row);
uint8_t _obk_dwarf2_row_op_index(const dwarf2_line_table* table, uint32_t row);
uint64_t _obk_dwarf2_lookup_line(dwarf2_comp_unit* unit, uint64_t address, const char** file,
                                 uint32_t* line, uint32_t* discriminator);
void _obk_dwarf2_free_line_table(dwarf2_line_table* table);
// Frees every line table of a state, each once.
void _obk_dwarf2_free_line_tables(dwarf2_debug_state* state);

// ---------------------------------------------------------------------------
// Functions, variables and the per-unit lookups (dwarf2_functions.cpp).

bool scan_unit_for_symbols(dwarf2_comp_unit* unit);
// Decodes the unit's line table and scans its entries, once.  Queries by
// address need only the outermost functions recorded; `whole` records
// every function (scanning the entries again if they were scanned for
// queries by address).
bool unit_ensure_line_table(dwarf2_comp_unit* unit, dwarf2_debug_state* state,
                            bool whole = false);
uint64_t _obk_dwarf2_find_nearest_line_in_unit(dwarf2_comp_unit* unit, uint64_t address,
                                               const char** file,
                                               dwarf2_function_record** function,
                                               uint32_t* line, uint32_t* discriminator,
                                               dwarf2_debug_state* state);
bool _obk_dwarf2_find_line_by_symbol(dwarf2_comp_unit* unit, obk_symbol* symbol,
                                     uint64_t address, const char** file, uint32_t* line,
                                     dwarf2_debug_state* state);
bool _obk_dwarf2_find_abstract_instance(dwarf2_comp_unit* unit, const uint8_t* orig_pos,
                                        const dwarf2_attribute* attr, const char** name,
                                        bool* is_linkage, const char** file,
                                        uint32_t* line, int depth);
bool _obk_dwarf2_address_in_ranges(const dwarf2_comp_unit* unit, uint64_t address);
obk_hash_table* _obk_dwarf2_hash_table_create(obk_handle* handle);
bool _obk_dwarf2_hash_insert(obk_hash_table* table, const char* key, void* record);
dwarf2_name_list_node* _obk_dwarf2_hash_lookup(obk_hash_table* table, const char* key);
bool _obk_dwarf2_update_hash_tables(dwarf2_debug_state* state);
void _obk_dwarf2_free_unit(dwarf2_comp_unit* unit);
bool _obk_dwarf2_language_keeps_names(uint32_t lang);

struct dwarf2_name_list_node {
  dwarf2_name_list_node* next;
  void* record;
};

// Messages of the reader: through the library's handler, with code 17.
void _obk_dwarf2_error(const char* format, ...) __attribute__((format(printf, 1, 2)));

// While one lives, the reader's messages are not reported (their code is
// still set): entries read a second time were reported when first read.
class dwarf2_quiet {
 public:
  dwarf2_quiet();
  ~dwarf2_quiet();
  dwarf2_quiet(const dwarf2_quiet&) = delete;
  dwarf2_quiet& operator=(const dwarf2_quiet&) = delete;
};
bool _obk_dwarf2_quiet();

// Gives the extra nodes of a range list back for reuse (the list keeps its
// first node).
void _obk_dwarf2_spare_ranges(dwarf2_comp_unit* unit, dwarf2_address_range* first);
