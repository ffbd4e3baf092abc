#pragma once
// The -d scan of `strings`: only the loaded data sections of an object file.
#include "tarnel/strings/string_scanner.h"

enum class data_scan_result {
  done,       // at least one section was scanned: the file is finished
  whole_file  // not an object, no section qualified, or closing failed
};

// Opens the file with the object-file library (target null: the default),
// scans every section that is allocated, loaded and has contents, at its
// file position.  A section that cannot be read, or a failed close, is
// reported and sets *failed.
data_scan_result scan_data_sections(string_scanner& scanner, const char* file,
                                    const char* target, bool* failed);
