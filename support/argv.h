#pragma once
// Argument vectors (null-terminated arrays of owned texts from the
// exit-on-failure allocator, released with argv_free), splitting a text
// into arguments with shell-like quoting, writing them back quoted, and
// expanding "@file" response-file arguments.
#include <cstdio>

char** argv_duplicate(char* const* argv);  // null for null
void argv_free(char** argv);               // null is ignored
int argv_count(char* const* argv);         // 0 for null
// Splits on white space; single and double quotes group, backslash escapes
// the next character everywhere.  An empty text gives one empty argument;
// null gives null.
char** argv_from_string(const char* text);
// Each argument on a line of its own, white space, backslashes and quotes
// escaped with a backslash.  0 on success, 1 on a failed write or null stream.
int argv_write_quoted(char* const* argv, FILE* stream);

// Replaces every "@file" argument (from argument 1 on) by the arguments
// read from that file, recursively.  A file that cannot be read leaves its
// argument in place.  A directory, or the 2,000th @-argument of one
// expansion, ends the program with status 1.  *argvp is copied before its
// first change; from then on the vector stored back is owned by the
// program.
void expand_response_files(int* argcp, char*** argvp);
