#pragma once
// Where the DWARF readers take their bytes and files from: the contents of
// a debugging section (relocated in relocatable files), the separate debug
// file of a stripped file, and the alternate (supplementary) file.
#include "obk/obk.h"

// The whole contents of a section in a new heap block with a NUL after the
// last byte, or null with the error set.  With `relocate`, the contents of a
// relocatable file come with their relocations applied (against the given
// symbols, or the file's own when none are given).  Nothing is allocated for
// bytes that the file cannot hold.
uint8_t* _obk_dwarf_section_contents(obk_handle* handle, obk_section* section,
                                     obk_symbol** symbols, bool relocate);

// False when the file cannot hold the contents that a section claims (its
// raw size, or its size).
bool _obk_dwarf_section_fits(obk_handle* handle, const obk_section* section);

// Finds and opens the separate debug file of a file (by build id, then by
// debug link); the file must hold an info section and readable symbols,
// which are returned in *symbols (from the file's pool).  Null when none.
// A file found that shrank under its reading is not taken: it is left
// open in *held, when that is null (else closed), for the caller to close
// at the end, so that the program learns of the loss (obk_shrunk_file).
obk_handle* _obk_dwarf_open_separate_debug_file(obk_handle* handle, obk_symbol*** symbols,
                                                 obk_handle** held);

// Opens the alternate file that ".gnu_debugaltlink" names.  Null when none,
// after a warning that names the file that could not be opened, but for
// one that shrank under its reading, which is left in *held as above.
obk_handle* _obk_dwarf_open_alt_file(obk_handle* handle, obk_handle** held);
