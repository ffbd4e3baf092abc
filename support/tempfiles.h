#pragma once
// Uniquely named temporary files in a directory chosen from TMPDIR, TMP,
// TEMP or the usual places, or beside a given file.  The directory and the
// name state are process-wide.
#include <string>

// The chosen directory, ending with "/"; computed once and cached.
const char* temp_directory();
// Creates an empty file (closed) named directory + prefix ("cc") + six
// unique letters + suffix (""), and returns its name (caller frees).  When
// no file can be created: "Cannot create temporary file in %s: %s" and abort.
char* create_temp_file_with_prefix(const char* prefix, const char* suffix);
char* create_temp_file(const char* suffix);
// Replaces the "XXXXXX" that ends templ before its last suffix_len
// characters and opens the file exclusively, made with the mode (0600
// unless given; the umask applies).  Returns the descriptor, or -1: for a
// malformed template (unchanged), or after every attempt failed (templ[0]
// becomes NUL, errno from the last open).
int make_unique_file(char* templ, int suffix_len, unsigned mode = 0600);
// "<directory of path>/stXXXXXX", or "stXXXXXX" for a path without one:
// the directory part ends at the last "/" or backslash; a bare drive
// ("X:file") gives "X:./stXXXXXX".
std::string temp_template_beside(const char* path);
