#pragma once
// One run of size over its files: opening, recognising and walking archives
// through the object-file library, printing through size_lister, and the
// exit status, in which the last failure wins.
#include <vector>

#include "tarnel/size/size_layout.h"

struct obk_handle;

class size_program {
 public:
  // target: the library target to open files with; null for the default.
  size_program(const size_settings& settings, const char* target);

  // Lists one named file (object, core file or archive).
  void display_file(const char* name);
  // The totals line when -t was given in the Berkeley layout.
  void finish();
  // 0, or the status of the last failure: 1 missing, empty, not an
  // ordinary file, not opened or not closed, or cut short while it was
  // read; 2 an archive walk failed; 3 not recognised or ambiguous.
  int exit_status() const { return exit_status_; }

 private:
  void display_archive(obk_handle* archive);
  void display_handle(obk_handle* file);
  bool print_sizes(obk_handle* file);
  void cut_short();

  size_settings settings_;
  const char* target_;
  size_lister lister_;
  int exit_status_ = 0;
  // The file being listed shrank under the reading: nothing more of it is
  // listed.
  bool cut_short_ = false;
  std::vector<size_section_row> rows_;  // one file's rows, kept to reuse its memory
};
