/*
 * Declares the DWARF 1 reader's data, in which a per-file state heads a linked list of units, each
 * holding its functions and line table, along with the calls that parse one entry and answer an
 * address query from one unit.
 */
#pragma once
// The DWARF 1 reader's records.
#include <cstdint>

#include "obk/obk.h"

// One parsed entry of ".debug".
struct dwarf1_die_info {
  uint32_t length;
  // An offset within ".debug", not a pointer; going to it steps over the entry's children, which
  // lie in between.
  uint32_t sibling;
  uint32_t low_pc;
  uint32_t high_pc;
  // Offset 0 can be a real line table, so has_stmt_list, not a nonzero value here, tells whether
  // the entry gave one.
  uint32_t stmt_list_offset;
  const char* name;
  bool has_stmt_list;
  uint16_t tag;
};

struct dwarf1_line_entry {
  uint32_t address;
  uint32_t line;
};

struct dwarf1_function {
  dwarf1_function* next;
  const char* name;
  uint32_t low_pc;
  uint32_t high_pc;
};

struct dwarf1_unit {
  dwarf1_unit* next;
  const char* name;
  uint32_t low_pc;
  uint32_t high_pc;
  bool has_stmt_list;
  bool line_table_read;
  uint32_t stmt_list_offset;
  const uint8_t* first_child;  // null for none
  uint32_t line_count;
  dwarf1_line_entry* line_table;
  dwarf1_function* functions;  // newest first
};

struct dwarf1_debug_state {
  obk_handle* handle;
  obk_symbol** symbols;
  dwarf1_unit* units;  // newest first
  uint8_t* debug_buffer;
  const uint8_t* debug_start;
  const uint8_t* debug_end;
  uint8_t* line_buffer;
  const uint8_t* line_start;
  const uint8_t* line_end;
  bool line_tried;
  const uint8_t* next_die;
};

bool _obk_dwarf1_parse_die(obk_handle* handle, dwarf1_die_info* die, const uint8_t* pos,
                           const uint8_t* end);
bool _obk_dwarf1_unit_find_nearest_line(dwarf1_debug_state* state, dwarf1_unit* unit,
                                        uint32_t address, const char** file,
                                        const char** function, uint32_t* line);
// Frees the section buffers the DWARF 1 reader holds for a file.
void _obk_dwarf1_free_state(obk_handle* handle);
