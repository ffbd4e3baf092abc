#pragma once
// What the test tools (obk-convert, obk-link) share: what they do first
// (take the program name for their messages and the library's, check the
// library's interface and choose the tools' default target), and how they
// finish an output.
#include <sys/stat.h>
#include <unistd.h>

#include "obk/obk.h"
#include "support/alloc.h"
#include "tarnel/common/tool_common.h"

inline void start_test_tool(const char* name) {
  set_program_name(name);
  set_alloc_program_name(name);
  obk_set_message_prefix_name(name);
  check_obk_interface();
  select_default_obk_target();
}

// Whether `path` names the file `st` describes (the same device and inode,
// through any symbolic links); false when it names nothing.
inline bool is_same_file(const struct stat& st, const char* path) {
  struct stat other;
  return stat(path, &other) == 0 && other.st_dev == st.st_dev && other.st_ino == st.st_ino;
}

// A failed output goes, but only a file of our own: a device or anything
// else that is not a regular file stays where it is.
inline void remove_output(const char* path) {
  struct stat st;
  if (lstat(path, &st) == 0 && S_ISREG(st.st_mode)) unlink(path);
}

// Writes and closes an output, reporting a failure.  A failed write leaves
// the handle open, to be closed here; a failed close has ended it already.
inline bool close_output(obk_handle* out, const char* name) {
  if (!out->target->write_contents[out->format](out)) {
    report_obk_error(name);
    obk_close_no_write(out);
    return false;
  }
  if (obk_close_no_write(out)) return true;
  report_obk_error(name);
  return false;
}
