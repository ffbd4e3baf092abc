#pragma once
// Debugging-information lookup: which source file, line, discriminator and
// function belong to an address of an ELF file, read from its DWARF 2-5
// sections (or those of a separate debug file), from the older DWARF 1
// ".debug"/".line" pair, and from the ELF symbol table when neither names
// the function.  The ELF vectors' line operations are built on these.
//
// The readers keep their state in the file's ELF data; it is freed when the
// file is closed.
#include <cstdint>

#include "obk/obk.h"

// One row of the section-name table: a DWARF section's name and the name of
// its compressed (".zdebug") form.
struct dwarf2_debug_section {
  const char* uncompressed_name;
  const char* compressed_name;
};

// The table the ELF reader uses, ended by a row of nulls.  The positions
// below are the ones the reader looks up.
extern const dwarf2_debug_section dwarf2_debug_section_names[];
enum dwarf2_section_position : int {
  DWARF2_SEC_ABBREV = 0,
  DWARF2_SEC_ARANGES = 1,
  DWARF2_SEC_INFO = 3,
  DWARF2_SEC_INFO_ALT = 4,
  DWARF2_SEC_LINE = 5,
  DWARF2_SEC_RANGES = 11,
  DWARF2_SEC_STR = 14,
  DWARF2_SEC_STR_ALT = 15,
  DWARF2_SEC_LINE_STR = 16,
  // The index sections of DWARF 5 units (string offsets, addresses and
  // range lists), after the older rows.
  DWARF2_SEC_STR_OFFSETS = 24,
  DWARF2_SEC_ADDR = 25,
  DWARF2_SEC_RNGLISTS = 26,
};

// The query.  With a section and offset (symbol null, function slot given)
// it finds the nearest line; with a symbol (section, offset and function
// slot null) the line of that symbol.  Outputs are cleared first.  The
// address size 0 stands for 4.  *state holds the reader's state between
// calls.
bool _obk_dwarf2_lookup_address_line(obk_handle* handle, obk_symbol** symbols,
                                     obk_symbol* symbol, obk_section* section,
                                     uint32_t offset, const char** file,
                                     const char** function, uint32_t* line,
                                     uint32_t* discriminator,
                                     const dwarf2_debug_section* table,
                                     uint32_t address_size, void** state);

// True when the function of the last answer is an inlined call whose name
// could not be read (its alternate file missing or damaged): the caller
// prints "??" for it, as no symbol names that frame.  Asked before the
// first step along the chain of inlined callers.
bool _obk_dwarf2_answer_is_unnamed_inline(void** state);

// One step outwards along the chain of inlined callers that the last query
// left: the call site's file and line and the caller's name.
bool _obk_dwarf2_next_inline_caller(obk_handle* handle, const char** file,
                                    const char** function, uint32_t* line,
                                    void** state);

// The ELF function symbol covering an offset of a section (and the file
// symbol that names its source), through a one-entry cache.
obk_symbol* _obk_elf_symbol_function_at(obk_handle* handle, obk_symbol** symbols,
                                        obk_section* section, uint32_t offset,
                                        const char** file, const char** function);

// How far DWARF function addresses lie from the symbols of the same name
// (lowest address - section address - symbol value of the first match).
uint32_t _obk_dwarf2_symbol_address_bias(obk_symbol** symbols, void** state);

// Frees everything the DWARF reader holds for a file (also closing a
// separate debug file it opened).
void _obk_dwarf2_free_debug_state(obk_handle* handle, void** state);

// DWARF 1: the nearest line of a section offset, the unit's name as file.
bool _obk_dwarf1_nearest_line_query(obk_handle* handle, obk_symbol** symbols,
                                    obk_section* section, uint32_t offset,
                                    const char** file, const char** function,
                                    uint32_t* line);

// The line operations of the ELF vectors.
bool obk_elf_find_nearest_line(obk_handle* handle, obk_symbol** symbols,
                               obk_section* section, uint32_t offset, const char** file,
                               const char** function, uint32_t* line,
                               uint32_t* discriminator);
bool obk_elf_find_line(obk_handle* handle, obk_symbol** symbols, obk_symbol* symbol,
                       const char** file, uint32_t* line);
bool obk_elf_find_inliner_info(obk_handle* handle, const char** file,
                               const char** function, uint32_t* line);
