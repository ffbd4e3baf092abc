#pragma once
// Shared code of the small tools (size, strings, locus, unmangle): message
// and error reporting behind the program name, the default-target setting,
// target and format listings, input-file checks, archive-member naming and
// a few file helpers.  The version banner lives in banner.h so that a tool
// without the object-file library can use it alone.
#include <cstdarg>
#include <cstdint>
#include <cstdio>

#include "tarnel/common/banner.h"

struct obk_handle;
struct obk_section;
struct obk_target;

// ---- Program name ---------------------------------------------------------
// Each tool's main records the name it was started under (argument 0)
// before anything is printed; every message below begins with it.  The
// caller keeps the text alive.
void set_program_name(const char* name);
const char* program_name();
// set_program_name(), the same name in front of the allocator's and the
// object-file library's messages, and standard output checked at exit
// (a failed write reported as "<program>: write error: <cause>", status
// 1): what each tool's main does first.
void set_program_names(const char* name);

// ---- Reporting ------------------------------------------------------------
// Every routine flushes standard output first (flush_output), so messages
// follow the output already printed.  Formats carry no newline of their own.

// "<program>: <formatted message>\n" to standard error.
void report(const char* format, va_list args) __attribute__((format(printf, 1, 0)));
// report(), then exit_with_hook(1).
[[noreturn]] void fatal(const char* format, ...) __attribute__((format(printf, 1, 2)));
// report() and return.
void report_non_fatal(const char* format, ...) __attribute__((format(printf, 1, 2)));
// "<program>: <text>: <message of the library's current error>\n", or
// "<program>: <message>\n" when text is null.
void report_obk_error(const char* text);
// report_obk_error(), then exit_with_hook(1).
[[noreturn]] void report_obk_error_and_exit(const char* text);
// "<program>:<file>[<section>]: <formatted>: <current error's message>\n";
// the file defaults to obk_get_archive_filename(handle) when a handle is
// given, the section part appears only with a handle and a section, and the
// formatted part only with a format.
void report_obk_error_in_context(const char* file_name, obk_handle* handle,
                                 obk_section* section, const char* format, ...)
    __attribute__((format(printf, 4, 5)));

// The file that shrank under the library's reading (obk_shrunk_file, its
// size asked of the system when sizes_now), reported as "<program>:
// <file>: file truncated"; null, with nothing printed, when none did.
// What was read of such a file may be zeros that are none of its bytes:
// the caller prints nothing more made from it.
const obk_handle* report_shrunk_file(bool sizes_now);

// ---- Library setting and listings -----------------------------------------
// The tools' default target; ends the program when the library refuses it.
inline constexpr const char* kDefaultToolTarget = "ia16-unknown-elf";
void select_default_obk_target();
// obk_init() must return this, else the tools stop.
inline constexpr int kObkInterfaceVersion = 168;
// fatal "fatal error: libobk ABI mismatch" unless the library matches.
void check_obk_interface();

// "<program>: Matching formats: a b c\n" to standard error; the caller
// frees the list.
void print_matching_formats(char** names);
// "<program>: supported targets: ..." (or "Supported targets: ..." for a
// null program) on the stream.
void print_supported_targets(const char* program, FILE* stream);
void print_supported_architectures(const char* program, FILE* stream);

// ---- Input files ----------------------------------------------------------
// Size of an ordinary file, or -1 after a warning (missing, unreadable,
// directory, not an ordinary file, too large).  Null gives -1 silently.
// Callers treat a result below 1 as failure; an empty file gives 0 without
// a message.
int32_t input_file_size(const char* name);
// "archive(member)" for a member of an ordinary archive (in a buffer reused
// by the next call), otherwise the handle's file name.
const char* obk_get_archive_filename(const obk_handle* handle);

// ---- Helpers no tool of the package calls yet -------------------------------
// Prints the library's version line and its target/architecture table;
// returns 1 when a target could not be probed, else 0.
int display_obk_info();
// One line about an archive member: in verbose mode its mode, owner,
// group, size and date; its name; with offsets its position.
void describe_archive_member(FILE* stream, obk_handle* member, bool verbose,
                             bool offsets);
// Ten characters (no terminator): type letter and the nine permission
// letters of the mode.
void mode_string(unsigned long mode, char* buffer);
// "<directory of path>/stXXXXXX" (or "stXXXXXX"); the caller frees it.
char* make_temp_template(const char* path);
// A new empty file / directory beside path, named from the template; null
// when it cannot be made.  The caller frees the name.
char* make_temp_file_beside(const char* path);
char* make_temp_dir_beside(const char* path);
// False for an absolute path (separator or drive first) and for a path
// with a ".." component.
bool is_safe_member_path(const char* path);
// The number in the text (base prefixes 0x and 0 accepted); fatal
// "<what>: bad number: <text>" when anything follows it.
uint32_t parse_number_or_die(const char* text, const char* what);
