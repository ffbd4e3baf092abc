#pragma once
// File-name helpers for a DOS-style file system: "/" and backslash are the
// same separator, case does not matter, and "X:" is a drive prefix.  Also a
// shell-pattern matcher, the real-path copy and the cached current
// directory.
#include <cstddef>
#include <cstdint>

int filename_compare(const char* a, const char* b);
int filename_compare_n(const char* a, const char* b, size_t n);
int filename_equal(const char* a, const char* b);             // non-zero when equal
uint32_t filename_hash_value(const char* name);               // equal names hash equal
int filename_equal_canonical(const char* a, const char* b);   // through real_path_copy

// Flag bits of filename_pattern_match.
inline constexpr int FILENAME_MATCH_PATHNAME = 1;     // "/" only matched by "/"
inline constexpr int FILENAME_MATCH_NOESCAPE = 2;     // backslash is ordinary
inline constexpr int FILENAME_MATCH_PERIOD = 4;       // leading "." matched literally
inline constexpr int FILENAME_MATCH_LEADING_DIR = 8;  // may match a leading directory
inline constexpr int FILENAME_MATCH_CASEFOLD = 16;    // compare lower-cased
// POSIX shell patterns; 0 on a match, non-zero otherwise.
int filename_pattern_match(const char* pattern, const char* name, int flags);

const char* file_base_name(const char* path);        // behind drive, "/" and backslash
// True when a name stands by itself, wherever it is read: it begins with a
// separator or a drive prefix ("X:").
bool filename_is_absolute(const char* name);
// True when path names something below the directory it is taken from: not
// absolute, no drive prefix, no ".." component.
bool filename_stays_below(const char* path);
const char* file_base_name_dos(const char* path);    // the same
const char* file_base_name_posix(const char* path);  // behind the last "/" only

// Heap copy (free) of realpath of name, or of name when that fails.
char* real_path_copy(const char* name);
// The current directory, cached for the process (owned by the cache); null
// with errno set when it cannot be found (the failure is cached too).
const char* current_directory_name();
