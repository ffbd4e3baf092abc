// Message and error reporting of the tools: everything goes to standard
// error behind the program name, after standard output has been flushed;
// a standard output the system refused is reported here too, once.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "obk/obk.h"
#include "support/alloc.h"
#include "support/output_check.h"
#include "tarnel/common/tool_common.h"

namespace {
// Borrowed, not copied. The empty default keeps a null pointer from reaching %s when something is
// reported before a name is set.
const char* g_program_name = "";

// Callback for the check at exit. The message goes through "%s", so a percent sign inside it is
// not taken as a conversion.
void report_write_error(const char* message) { report_non_fatal("%s", message); }

}  // namespace

void set_program_name(const char* name) { g_program_name = name; }
const char* program_name() { return g_program_name; }

// The exit check receives a function, not the name: report_write_error reads g_program_name when
// it runs, so the text must still be valid at exit.
void set_program_names(const char* name) {
  set_program_name(name);
  set_alloc_program_name(name);
  obk_set_message_prefix_name(name);
  check_standard_output_at_exit(report_write_error);
}

// Uses up args: after vfprintf the caller may only call va_end on its list, not read from it
// again.
void report(const char* format, va_list args) {
  flush_output(stdout);
  std::fprintf(stderr, "%s: ", g_program_name);
  std::vfprintf(stderr, format, args);
  std::putc('\n', stderr);
}

void fatal(const char* format, ...) {
  va_list args;
  va_start(args, format);
  report(format, args);
  va_end(args);
  exit_with_hook(1);
}

void report_non_fatal(const char* format, ...) {
  va_list args;
  va_start(args, format);
  report(format, args);
  va_end(args);
}

void report_obk_error(const char* text) {
  const char* message = obk_error_message(obk_current_error());
  flush_output(stdout);
  if (text != nullptr)
    std::fprintf(stderr, "%s: %s: %s\n", g_program_name, text, message);
  else
    std::fprintf(stderr, "%s: %s\n", g_program_name, message);
}

void report_obk_error_and_exit(const char* text) {
  report_obk_error(text);
  exit_with_hook(1);
}

void report_obk_error_in_context(const char* file_name, obk_handle* handle,
                                 obk_section* section, const char* format, ...) {
  // Looked up before the calls that ask the library for file and section names, so nothing they do
  // can change which error is reported.
  const char* message = obk_error_message(obk_current_error());
  flush_output(stdout);
  std::fputs(g_program_name, stderr);
  // file_name is used only inside this block, so without a handle it is not printed. With both
  // handle and section the line starts like "size:lib.a(x.o)[.text]".
  if (handle != nullptr) {
    if (file_name == nullptr) file_name = obk_get_archive_filename(handle);
    if (section != nullptr)
      std::fprintf(stderr, ":%s[%s]", file_name, obk_section_name(section));
    else
      std::fprintf(stderr, ":%s", file_name);
  }
  if (format != nullptr) {
    va_list args;
    va_start(args, format);
    std::fputs(": ", stderr);
    std::vfprintf(stderr, format, args);
    va_end(args);
  }
  std::fprintf(stderr, ": %s\n", message);
}

const obk_handle* report_shrunk_file(bool sizes_now) {
  const obk_handle* lost = obk_shrunk_file(sizes_now);
  if (lost != nullptr) {
    // Must come before report_obk_error, which takes its message from the library's current error.
    // The truncated error is still set when the caller gets the handle back.
    obk_set_error(OBK_ERR_TRUNCATED);
    report_obk_error(obk_get_filename(lost));
  }
  return lost;
}

void check_obk_interface() {
  // An exact match is required, so a library with a higher number is refused just like one with a
  // lower number.
  if (obk_init() != kObkInterfaceVersion) fatal("fatal error: libobk ABI mismatch");
}

void select_default_obk_target() {
  if (!obk_choose_default_target(kDefaultToolTarget))
    fatal("can't set OBK default target to `%s': %s", kDefaultToolTarget,
          obk_error_message(obk_current_error()));
}

void print_matching_formats(char** names) {
  flush_output(stdout);
  std::fprintf(stderr, "%s: Matching formats:", g_program_name);
  // The list ends at a null entry. A null list is accepted too and leaves just the heading.
  for (char** name = names; name != nullptr && *name != nullptr; ++name)
    std::fprintf(stderr, " %s", *name);
  std::fputc('\n', stderr);
}

namespace {

// "<program>: supported <what>: a b c\n", or "Supported <what>: ..."
// without a program name; the list is the library's and is freed here.
void print_name_list(const char* program, FILE* stream, const char* what,
                     const char** names) {
  if (program != nullptr)
    std::fprintf(stream, "%s: supported %s:", program, what);
  else
    std::fprintf(stream, "Supported %s:", what);
  for (const char** name = names; name != nullptr && *name != nullptr; ++name)
    std::fprintf(stream, " %s", *name);
  std::fputc('\n', stream);
  // Frees the array alone, not the strings it points to. A null list is harmless here, as free
  // ignores it.
  std::free(names);
}

}  // namespace

void print_supported_targets(const char* program, FILE* stream) {
  print_name_list(program, stream, "targets", obk_target_names());
}

void print_supported_architectures(const char* program, FILE* stream) {
  print_name_list(program, stream, "architectures", obk_arch_names());
}
