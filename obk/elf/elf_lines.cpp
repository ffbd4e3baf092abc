// The line operations of the ELF vectors: the nearest line of a section
// offset (DWARF 2-5, then DWARF 1, then stabs, then the symbol table), the line of a
// symbol, and the inlined callers of the last answer.
#include "obk/dwarf/dwarf1.h"
#include "obk/elf.h"
#include "obk/obk_dwarf.h"

bool obk_elf_find_nearest_line(obk_handle* h, obk_symbol** symbols, obk_section* section,
                               uint32_t offset, const char** file, const char** function,
                               uint32_t* line, uint32_t* discriminator) {
  elf_file_data* tdata = elf_tdata(h);
  if (_obk_dwarf2_lookup_address_line(h, symbols, nullptr, section, offset, file, function, line,
                                      discriminator, dwarf2_debug_section_names, 0,
                                      &tdata->dwarf2_find_line_info) ||
      _obk_dwarf1_nearest_line_query(h, symbols, section, offset, file, function, line)) {
    // The symbol covering an inlined call names the function it was inlined
    // into: an inlined call whose name is lost stays unnamed.
    if (*function == nullptr &&
        !_obk_dwarf2_answer_is_unnamed_inline(&tdata->dwarf2_find_line_info))
      _obk_elf_symbol_function_at(h, symbols, section, offset, *file != nullptr ? nullptr : file,
                                  function);
    return true;
  }
  bool found = false;
  if (!_obk_stab_nearest_line(h, symbols, section, offset, &found, file, function, line,
                              &tdata->line_info))
    return false;
  if (found && (*function != nullptr || *line != 0)) return true;
  if (symbols == nullptr) return false;
  if (_obk_elf_symbol_function_at(h, symbols, section, offset, file, function) == nullptr)
    return false;
  *line = 0;
  return true;
}

bool obk_elf_find_line(obk_handle* h, obk_symbol** symbols, obk_symbol* symbol,
                       const char** file, uint32_t* line) {
  return _obk_dwarf2_lookup_address_line(h, symbols, symbol, nullptr, 0, file, nullptr, line,
                                         nullptr, dwarf2_debug_section_names, 0,
                                         &elf_tdata(h)->dwarf2_find_line_info);
}

bool obk_elf_find_inliner_info(obk_handle* h, const char** file, const char** function,
                               uint32_t* line) {
  return _obk_dwarf2_next_inline_caller(h, file, function, line,
                                        &elf_tdata(h)->dwarf2_find_line_info);
}

void _obk_elf_free_dwarf_state(obk_handle* h) {
  elf_file_data* tdata = elf_tdata(h);
  if (tdata == nullptr) return;
  _obk_dwarf2_free_debug_state(h, &tdata->dwarf2_find_line_info);
  _obk_elf_free_function_cache(h);
  _obk_dwarf1_free_state(h);
}
