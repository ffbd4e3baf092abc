#pragma once
// Helpers of the format tests: opening a file as a named or recognised
// target, the memory image a handle holds, and writing a file through the
// library from a list of sections and stores.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "obk/obk.h"
#include "obk/obk_symbols.h"
#include "tests/common/library_messages.h"
#include "tests/common/opened.h"
#include "tests/common/scratch.h"

namespace fmt_test {

using bytes = std::vector<uint8_t>;
using memory_image = std::map<uint32_t, uint8_t>;

// Handles opened (and recognised, when a format is named) and closed at
// the end of the scope, scratch folders and working folders.
using test_common::Opened;
using test_common::Scratch;
using test_common::WorkingDirectory;

// The names, addresses, sizes and flags of the sections, one line each:
// "name vma size flags" in hex.
std::string section_list(obk_handle* h);
// A section's whole contents (empty after a failed read).
bytes contents(obk_handle* h, obk_section* s);
// Every byte of the loadable sections with contents, by load address.
memory_image image_of(obk_handle* h);
// The symbols as "name value flags section" lines.
std::string symbol_list(obk_handle* h);

struct section_spec {
  const char* name;
  uint32_t lma;
  uint32_t size;
  uint32_t flags = OBK_SEC_ALLOC | OBK_SEC_LOAD | OBK_SEC_HAS_CONTENTS;
  uint32_t vma_delta = 0;  // vma = lma + delta
};
struct store_spec {
  size_t section;  // index into the section list
  uint32_t offset;
  bytes data;
};
// Writes a file of the target through the library; the symbols (if any)
// are made in the output with the given section indices (-1: absolute).
struct symbol_spec {
  const char* name;
  uint32_t value;
  uint32_t flags;
  int section;
};
bool write_through_library(const std::string& path, const char* target,
                           const std::vector<section_spec>& sections,
                           const std::vector<store_spec>& stores, uint32_t start = 0,
                           const std::vector<symbol_spec>& symbols = {});

// One input of a scan table: the file's text, and either the sections it
// gives (section_list) or, when refused (null), the error code; the
// library's report must hold the message (an empty one: no report).
struct scan_case {
  const char* what;
  const char* text;
  const char* sections;
  obk_error error;
  const char* message;
};
// Writes the text as `file` in a scratch folder, recognises it, and checks
// the case (an accepted file must be of the named target).
void check_scan(const scan_case& c, const char* file, const char* target);

std::string read_text(const std::string& path);
bytes filled(uint32_t count, uint8_t first = 1);

}  // namespace fmt_test
