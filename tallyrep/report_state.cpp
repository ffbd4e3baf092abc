// The process-wide settings and state of a report, the messages that end
// it, and the separator between listings.
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "obk/obk.h"
#include "support/alloc.h"
#include "support/output_check.h"
#include "tallyrep/tallyrep.h"

namespace tallyrep {

// Holds the settings and state shared by the whole report, prints its messages and ends the run on
// a fatal one. Both fatal_error and warning format through print_message, but only the fatal
// functions go on to exit_with_status. reset_report_state frees the owned lists and puts these
// globals back to their starting values.
report_settings settings;
executable_state core;
profile_state profile;

// The first call only clears first_output, so a form feed stands between listings but not before
// the first.
void begin_listing() {
  if (settings.first_output)
    settings.first_output = false;
  else
    std::printf("\f\n");
}

namespace {

void print_message(const char* format, va_list args) {
  // Report text still buffered comes out before the message when both streams share a destination.
  flush_output(stdout);
  std::vfprintf(stderr, format, args);
}

}  // namespace

void fatal_error(const char* format, ...) {
  va_list args;
  va_start(args, format);
  print_message(format, args);
  va_end(args);
  exit_with_status(1);
}

void warning(const char* format, ...) {
  va_list args;
  va_start(args, format);
  print_message(format, args);
  va_end(args);
}

void fatal_system_error(const char* name) {
  // The flush may change errno, which perror reads, so the caller's value is kept across it.
  const int error = errno;
  flush_output(stdout);
  errno = error;
  std::perror(name);
  exit_with_status(1);
}

void report_write_error(const char* message) {
  warning("%s: %s\n", settings.whoami, message);
}

void fatal_truncated(const char* name) {
  fatal_error("%s: %s: %s\n", settings.whoami, name, obk_error_message(OBK_ERR_TRUNCATED));
}

void exit_with_status(int status) { exit_with_hook(status); }

void reset_report_state() {
  for (search_path_node* node = settings.source_search_list.head; node != nullptr;) {
    search_path_node* next = node->next;
    std::free(const_cast<char*>(node->directory));
    std::free(node);
    node = next;
  }
  // This drops the head of the search list, so its nodes have to be freed before it.
  settings = report_settings{};
  reset_executable_state();
  profile = profile_state{};
  std::free(symbol_table.base);
  symbol_table = symtab{};
  reset_lookup_index();
  arcs.clear();
  cycle_records.clear();
  total_time = 0.0;
  print_time = 0.0;
  for (source_file* sf = first_source_file; sf != nullptr;) {
    source_file* next = sf->next;
    std::free(const_cast<char*>(sf->name));
    free_line_table(sf);
    std::free(sf);
    sf = next;
  }
  first_source_file = nullptr;
  reset_function_mappings();
  set_source_info_lookup(nullptr);
  set_profiling_clock_rate_source(nullptr);
  reset_spec_state();
  reset_call_graph_state();
  reset_gmon_state();
  reset_static_call_state();
  reset_line_listing_state();
}

}  // namespace tallyrep
