#pragma once
// Long-option parser with the POSIX getopt interface: short options from an
// option string, long options "--name", "--name=value" or "--name value",
// accepted by unique prefix, an optional long-only mode ("-name"), and
// reordering of the argument vector so that options and operands may mix.
//
// The process-wide state optind, optarg, opterr and optopt lives in
// namespace `support`.  The C library declares globals of the same names
// in <unistd.h>/<getopt.h>; a namespace gives our variables their own
// (mangled) link names and keeps both declarations legal in one
// translation unit, without macros that would rename the C library's
// declarations behind its back.  Callers write support::optind, or put
// `using support::optind;` inside a function or inside their own (or an
// unnamed) namespace; at global scope such a using-declaration would
// conflict with the C library's declaration.
// Nothing here is a macro, so <getopt.h> may be included alongside; the
// argument-kind constants are named OPTION_* for the same reason.

struct long_option {
  const char* name;  // without dashes; null ends the table
  int has_arg;       // OPTION_NO_ARGUMENT, OPTION_REQUIRED_ARGUMENT, OPTION_OPTIONAL_ARGUMENT
  int* flag;         // not null: a match stores val here and returns 0
  int val;           // returned (or stored through flag) on a match
};

inline constexpr int OPTION_NO_ARGUMENT = 0;
inline constexpr int OPTION_REQUIRED_ARGUMENT = 1;
inline constexpr int OPTION_OPTIONAL_ARGUMENT = 2;

namespace support {
extern int optind;    // next argument to examine (1); set to 0 to restart
extern char* optarg;  // argument of the option just returned
extern int opterr;    // non-zero: print messages to standard error (1)
extern int optopt;    // option character of the last error ('?')
}  // namespace support

// Each returns the next option character (or a long option's value, or 0
// when its flag was set), 1 for an operand in in-order mode, '?' or ':' on
// error, 'W' for -W with an unknown word, and -1 when the options end.
// The vector's pointers are reordered in place.
int parse_options(int argc, char* const* argv, const char* optstring);
int parse_options_long(int argc, char* const* argv, const char* optstring,
                       const long_option* longopts, int* longindex);
int parse_options_long_only(int argc, char* const* argv, const char* optstring,
                            const long_option* longopts, int* longindex);
int parse_options_core(int argc, char* const* argv, const char* optstring,
                       const long_option* longopts, int* longindex,
                       int long_only);
