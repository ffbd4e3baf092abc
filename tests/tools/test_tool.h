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

// The file that the members of a thin archive are read from and that is
// the file `st` describes, or null; every member is opened to find it.  A
// member that lives inside another archive is read through that archive's
// file, and a thin archive may name the member of another thin archive, so
// every handle up the member's chain that a thin archive opened is a file
// of the run, not only the one the member's bytes are in.  A member that
// cannot be opened ends the walk: reading the archive reports it.
inline const char* thin_member_file(obk_handle* archive, const struct stat& st) {
  if (!obk_is_thin_archive(archive)) return nullptr;
  for (obk_handle* member = obk_archive_next_member(archive, nullptr); member != nullptr;
       member = obk_archive_next_member(archive, member)) {
    for (const obk_handle* h = member; h != archive && h->parent_archive != nullptr;
         h = h->parent_archive)
      if (obk_is_thin_archive(h->parent_archive) && is_same_file(st, h->filename))
        return h->filename;
  }
  obk_set_error(OBK_ERR_NONE);
  return nullptr;
}

// A failed output goes, but only a file of our own: a device or anything
// else that is not a regular file stays where it is.
inline void remove_output(const char* path) {
  struct stat st;
  if (lstat(path, &st) == 0 && S_ISREG(st.st_mode)) unlink(path);
}

// A library step that failed: its error, or, when it set none, what the
// step was (a failure never passes without a word, nor as "no error").
// Callers clear the error before the step, so that no code left by an
// earlier one shows.
inline void step_failed(const char* file, const char* step) {
  if (obk_current_error() != OBK_ERR_NONE)
    report_obk_error(file);
  else
    report_non_fatal("%s: %s failed", file, step);
}

// Writes and closes an output, reporting a failure.  A failed write leaves
// the handle open, to be closed here; a failed close has ended it already.
inline bool close_output(obk_handle* out, const char* name) {
  obk_set_error(OBK_ERR_NONE);
  if (!out->target->write_contents[out->format](out)) {
    step_failed(name, "writing the output");
    obk_close_no_write(out);
    return false;
  }
  obk_set_error(OBK_ERR_NONE);
  if (obk_close_no_write(out)) return true;
  step_failed(name, "closing the output");
  return false;
}
