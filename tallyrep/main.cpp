// tallyrep: reads an executable and the profile data of its runs and
// prints a flat profile, a call graph and its index (and the other
// listings the options ask for).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "support/alloc.h"
#include "support/argv.h"
#include "support/demangle.h"
#include "support/options.h"
#include "support/output_check.h"
#include "tallyrep/tallyrep.h"
#include "vt_config.h"

using namespace tallyrep;

namespace {

// A format string whose single %s takes the program name; a literal percent sign in it would have
// to be doubled.
const char kUsage[] =
    "Usage: %s [-[abcDhilLsTvwxyz]] [-[ACeEfFJnNOpPqSQZ][name]] [-I dirs]\n"
    "\t[-d[num]] [-k from/to] [-m min-count] [-t table-length]\n"
    "\t[--[no-]annotated-source[=name]] [--[no-]exec-counts[=name]]\n"
    "\t[--[no-]flat-profile[=name]] [--[no-]graph[=name]]\n"
    "\t[--[no-]time=name] [--all-lines] [--brief] [--debug[=level]]\n"
    "\t[--function-ordering] [--file-ordering] [--inline-file-names]\n"
    "\t[--directory-path=dirs] [--display-unused-functions]\n"
    "\t[--file-format=name] [--file-info] [--help] [--line] [--min-count=n]\n"
    "\t[--no-static] [--print-path] [--separate-files]\n"
    "\t[--static-call-graph] [--sum] [--table-length=len] [--traditional]\n"
    "\t[--version] [--width=n] [--ignore-non-functions]\n"
    "\t[--demangle[=STYLE]] [--no-demangle] [--external-symbol-table=name] [@FILE]\n"
    "\t[image-file] [profile-file...]\n";

// Long options without a letter need codes of their own. Values from 150 lie above the ASCII
// letters, so they cannot meet a case of the switch that is a letter.
constexpr int OPTION_DEMANGLE = 150;
constexpr int OPTION_NO_DEMANGLE = 151;
constexpr int OPTION_INLINE_FILE_NAMES = 152;

// A long option yields the letter of its short form, so read_command_line handles both in one
// case. A new row needs a matching case there, and the row of nulls must stay last because it ends
// the table.
const long_option kLongOptions[] = {
    {"line", OPTION_NO_ARGUMENT, nullptr, 'l'},
    {"no-static", OPTION_NO_ARGUMENT, nullptr, 'a'},
    {"ignore-non-functions", OPTION_NO_ARGUMENT, nullptr, 'D'},
    {"external-symbol-table", OPTION_REQUIRED_ARGUMENT, nullptr, 'S'},
    {"annotated-source", OPTION_OPTIONAL_ARGUMENT, nullptr, 'A'},
    {"no-annotated-source", OPTION_OPTIONAL_ARGUMENT, nullptr, 'J'},
    {"flat-profile", OPTION_OPTIONAL_ARGUMENT, nullptr, 'p'},
    {"no-flat-profile", OPTION_OPTIONAL_ARGUMENT, nullptr, 'P'},
    {"graph", OPTION_OPTIONAL_ARGUMENT, nullptr, 'q'},
    {"no-graph", OPTION_OPTIONAL_ARGUMENT, nullptr, 'Q'},
    {"exec-counts", OPTION_OPTIONAL_ARGUMENT, nullptr, 'C'},
    {"no-exec-counts", OPTION_OPTIONAL_ARGUMENT, nullptr, 'Z'},
    {"function-ordering", OPTION_NO_ARGUMENT, nullptr, 'r'},
    {"file-ordering", OPTION_REQUIRED_ARGUMENT, nullptr, 'R'},
    {"file-info", OPTION_NO_ARGUMENT, nullptr, 'i'},
    {"sum", OPTION_NO_ARGUMENT, nullptr, 's'},
    {"all-lines", OPTION_NO_ARGUMENT, nullptr, 'x'},
    {"demangle", OPTION_OPTIONAL_ARGUMENT, nullptr, OPTION_DEMANGLE},
    {"no-demangle", OPTION_NO_ARGUMENT, nullptr, OPTION_NO_DEMANGLE},
    {"directory-path", OPTION_REQUIRED_ARGUMENT, nullptr, 'I'},
    {"display-unused-functions", OPTION_NO_ARGUMENT, nullptr, 'z'},
    {"inline-file-names", OPTION_NO_ARGUMENT, nullptr, OPTION_INLINE_FILE_NAMES},
    {"min-count", OPTION_REQUIRED_ARGUMENT, nullptr, 'm'},
    {"print-path", OPTION_NO_ARGUMENT, nullptr, 'L'},
    {"separate-files", OPTION_NO_ARGUMENT, nullptr, 'y'},
    {"static-call-graph", OPTION_NO_ARGUMENT, nullptr, 'c'},
    {"table-length", OPTION_REQUIRED_ARGUMENT, nullptr, 't'},
    {"time", OPTION_REQUIRED_ARGUMENT, nullptr, 'n'},
    {"no-time", OPTION_REQUIRED_ARGUMENT, nullptr, 'N'},
    {"width", OPTION_REQUIRED_ARGUMENT, nullptr, 'w'},
    // These stand in the table without a name: only their letters reach them.
    {"", OPTION_REQUIRED_ARGUMENT, nullptr, 'e'},
    {"", OPTION_REQUIRED_ARGUMENT, nullptr, 'E'},
    {"", OPTION_REQUIRED_ARGUMENT, nullptr, 'f'},
    {"", OPTION_REQUIRED_ARGUMENT, nullptr, 'F'},
    {"", OPTION_REQUIRED_ARGUMENT, nullptr, 'k'},
    {"brief", OPTION_NO_ARGUMENT, nullptr, 'b'},
    {"debug", OPTION_OPTIONAL_ARGUMENT, nullptr, 'd'},
    {"help", OPTION_NO_ARGUMENT, nullptr, 'h'},
    {"file-format", OPTION_REQUIRED_ARGUMENT, nullptr, 'O'},
    {"traditional", OPTION_NO_ARGUMENT, nullptr, 'T'},
    {"version", OPTION_NO_ARGUMENT, nullptr, 'v'},
    {nullptr, 0, nullptr, 0},
};

// main adds these names to the exclusions of the times, the call graph and the flat profile, so
// that the counting routines do not show up in the listings they serve.
const char* const kDefaultExcludes[] = {
    "_tallyrep_mcount", "mcount", "_mcount", "__mcount", "__mcount_internal", "__mcleanup",
};

// Does not return, which is why the cases that call it need no break. Help that was asked for goes
// out with status 0 and the address for reports; a wrong option gets the bare text on standard
// error and status 1.
[[noreturn]] void usage(FILE* stream, int status) {
  std::fprintf(stream, kUsage, settings.whoami);
  if (status == 0) std::fprintf(stream, "Report bugs to %s\n", VT_BUGURL);
  flush_output(stream);
  exit_with_status(status);
}

[[noreturn]] void print_version() {
  std::printf("Vesk tallyrep %s\n", VT_VERSION_TEXT);
  std::printf("Written for the Vesk Tarnel package by its developers.\n");
  std::printf("This program has absolutely no warranty.\n");
  exit_with_status(0);
}

// Records that the user spoke about a listing, whether for or against it. main takes these bits
// out of the listings it would choose by default.
void name_style(uint32_t style) { settings.user_specified |= style; }

void set_style(uint32_t style) {
  settings.output_style |= style;
  name_style(style);
}

// -J, -P, -Q, -Z: with a specification the listing stays on and leaves the
// named symbols out; without one the listing is switched off.
void exclude_or_clear(const char* spec, table_kind kind, uint32_t style) {
  // Afterwards "-Pfoo" leaves the flat profile on without foo, while a bare "-P" clears its bit;
  // both mark the style as named by the user.
  if (spec != nullptr) {
    sym_id_add(spec, kind);
    settings.output_style |= style;
  } else {
    settings.output_style &= ~style;
  }
  name_style(style);
}

void read_command_line(int argc, char** argv) {
  int c;
  // One colon after a letter asks for an argument, two make it optional. Letters with two colons
  // can deliver a null arg, so their cases test it before use.
  while ((c = parse_options_long(argc, argv,
                                 "aA::bBcC::d::De:E:f:F:hiI:J::k:lLm:n:N:O:p::P::q::Q::rR:sS:t:"
                                 "Tvw:xyzZ::",
                                 kLongOptions, nullptr)) != -1) {
    const char* arg = support::optarg;
    switch (c) {
      case 'a': settings.ignore_static_funcs = true; break;
      case 'A':
        if (arg != nullptr) sym_id_add(arg, INCL_ANNO);
        set_style(STYLE_ANNOTATED_SOURCE);
        break;
      case 'b': settings.print_descriptions = false; break;
      case 'B': set_style(STYLE_CALL_GRAPH); break;
      case 'c': settings.static_call_graph = true; break;
      case 'C':
        if (arg != nullptr) sym_id_add(arg, INCL_EXEC);
        set_style(STYLE_EXEC_COUNTS);
        break;
      case 'd':
        if (arg != nullptr)
          settings.debug_level |= std::atoi(arg) | 1;
        else
          settings.debug_level = -1;
        std::printf("[main] debug-level=0x%x\n", static_cast<unsigned>(settings.debug_level));
        break;
      case 'D': settings.ignore_non_functions = true; break;
      case 'e': sym_id_add(arg, EXCL_GRAPH); break;
      // The capital letters E and F act on the times and the call graph together, while e and f
      // touch the graph alone.
      case 'E':
        sym_id_add(arg, EXCL_TIME);
        sym_id_add(arg, EXCL_GRAPH);
        break;
      case 'f': sym_id_add(arg, INCL_GRAPH); break;
      case 'F':
        sym_id_add(arg, INCL_TIME);
        sym_id_add(arg, INCL_GRAPH);
        break;
      case 'h': usage(stdout, 0);
      case 'i': set_style(STYLE_GMON_INFO); break;
      case 'I': search_path_append(&settings.source_search_list, arg); break;
      case 'J': exclude_or_clear(arg, EXCL_ANNO, STYLE_ANNOTATED_SOURCE); break;
      case 'k': sym_id_add(arg, EXCL_ARCS); break;
      case 'l': settings.line_granularity = true; break;
      case 'L': settings.print_path = true; break;
      // A lower bound for the annotated source: annotate_line_counts shows "#####" for totals
      // below it.
      case 'm': settings.bb_min_calls = std::strtoul(arg, nullptr, 10); break;
      case 'n': sym_id_add(arg, INCL_TIME); break;
      case 'N': sym_id_add(arg, EXCL_TIME); break;
      case 'O':
        // The first letter decides, so "b" and "bsd" mean the same. The "prof" format is accepted
        // here and turned down in main.
        switch (arg[0]) {
          case 'a': settings.file_format = FF_AUTO; break;
          case 'm': settings.file_format = FF_MAGIC; break;
          case 'b': settings.file_format = FF_BSD; break;
          case '4': settings.file_format = FF_BSD44; break;
          case 'p': settings.file_format = FF_PROF; break;
          default: fatal_error("%s: unknown file format %s\n", settings.whoami, arg);
        }
        break;
      case 'p':
        if (arg != nullptr) sym_id_add(arg, INCL_FLAT);
        set_style(STYLE_FLAT_PROFILE);
        break;
      case 'P': exclude_or_clear(arg, EXCL_FLAT, STYLE_FLAT_PROFILE); break;
      case 'q':
        // A slash marks an arc: "-qmain/foo" selects the arc from main to foo, "-qmain" selects
        // the symbol main.
        if (arg != nullptr) sym_id_add(arg, std::strchr(arg, '/') ? INCL_ARCS : INCL_GRAPH);
        set_style(STYLE_CALL_GRAPH);
        break;
      case 'Q':
        // The null test must stand before strchr. Without an argument the table chosen here is not
        // used, since exclude_or_clear then just clears the style.
        exclude_or_clear(arg, arg != nullptr && std::strchr(arg, '/') ? EXCL_ARCS : EXCL_GRAPH,
                         STYLE_CALL_GRAPH);
        break;
      case 'r': set_style(STYLE_FUNCTION_ORDER); break;
      case 'R':
        settings.function_mapping_file = arg;
        set_style(STYLE_FILE_ORDER);
        break;
      case 's': set_style(STYLE_SUMMARY_FILE); break;
      case 'S':
        settings.symbol_listing_file = arg;
        if (debugging(DEBUG_AOUT)) std::printf("external-symbol-table: %s\n", arg);
        break;
      case 't': {
        const int length = std::atoi(arg);
        // A negative length becomes 0, and so does text that is no number; at 0
        // print_annotated_source leaves the table of top lines out.
        settings.bb_table_length = length < 0 ? 0 : length;
        break;
      }
      case 'T': settings.bsd_style_output = true; break;
      case 'v': print_version();
      case 'w': {
        const int width = std::atoi(arg);
        // Zero, negative numbers and text without a number give a width of 1.
        settings.output_width = width < 1 ? 1 : width;
        break;
      }
      case 'x': settings.print_all_lines = true; break;
      case 'y': settings.create_annotation_files = true; break;
      case 'z': settings.ignore_zeros = false; break;
      case 'Z':
        exclude_or_clear(arg, EXCL_EXEC, STYLE_EXEC_COUNTS);
        break;
      case OPTION_DEMANGLE:
        settings.demangle = true;
        if (arg != nullptr) {
          const int style = demangling_style_from_name(arg);
          if (style == 0)
            fatal_error("%s: unknown demangling style `%s'\n", settings.whoami, arg);
          // Reached with a known style, since 0 from the lookup has ended the program.
          set_demangling_style(style);
        }
        break;
      case OPTION_NO_DEMANGLE: settings.demangle = false; break;
      case OPTION_INLINE_FILE_NAMES: settings.inline_file_names = true; break;
      default: usage(stderr, 1);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Set before the options are read, because usage and the error messages print it.
  settings.whoami = argv[0];
  set_alloc_program_name(argv[0]);
  check_standard_output_at_exit(report_write_error);
  // Must run before the options are read: it may replace both argc and argv, and the code below
  // uses the new values for options and file names alike.
  expand_response_files(&argc, &argv);
  read_command_line(argc, argv);

  // Tested on user_specified, which -r and -R set through set_style. The two orders use the same
  // placement marks on arcs and symbols, so one run can produce one of them.
  if ((settings.user_specified & STYLE_FUNCTION_ORDER) &&
      (settings.user_specified & STYLE_FILE_ORDER))
    fatal_error("%s: Only one of --function-ordering and --file-ordering may be specified.\n",
                settings.whoami);
  // A summary file switches to line symbols, as -l does, unless a symbol listing supplies the
  // symbols instead.
  if (settings.output_style & STYLE_SUMMARY_FILE) settings.line_granularity = true;
  if (const char* path = std::getenv("TALLYREP_PATH"))
    search_path_append(&settings.source_search_list, path);

  int optind = support::optind;
  // The first operand is the executable and the second the profile; further operands are more
  // profiles, read after the first. With no second operand "gmon.out" is read.
  if (optind < argc) settings.image_name = argv[optind++];
  const char* first_profile = optind < argc ? argv[optind++] : "gmon.out";

  // These are added in the same way as the symbols named by options, and before sym_id_parse,
  // which takes up the collected specifications once the symbols have been created.
  for (const char* name : kDefaultExcludes) {
    sym_id_add(name, EXCL_TIME);
    sym_id_add(name, EXCL_GRAPH);
    sym_id_add(name, EXCL_FLAT);
  }

  core_init(settings.image_name);
  if (settings.static_call_graph) core_get_text_space(core.handle);
  if (settings.symbol_listing_file != nullptr)
    read_symbol_listing(settings.symbol_listing_file);
  else if (settings.line_granularity)
    core_create_line_syms();
  else
    core_create_function_syms();
  sym_id_parse();

  if (settings.file_format == FF_PROF)
    fatal_error("%s: sorry, file format `prof' is not yet supported\n", settings.whoami);

  gmon_out_read(first_profile);
  while (optind < argc) gmon_out_read(argv[optind++]);

  core_require_intact();

  // No listing is switched on, so the data read decides: a histogram gives the flat profile, arcs
  // give the call graph, and neither gives the execution counts.
  if (settings.output_style == 0) {
    if (profile.kinds_read & GMON_READ_HISTOGRAM) settings.output_style |= STYLE_FLAT_PROFILE;
    if (profile.kinds_read & GMON_READ_ARCS) settings.output_style |= STYLE_CALL_GRAPH;
    if ((profile.kinds_read & (GMON_READ_HISTOGRAM | GMON_READ_ARCS)) == 0)
      settings.output_style = STYLE_EXEC_COUNTS;
    // A listing the user switched off must not return as a default. With a bare "-P" and a profile
    // that has both kinds of data, the call graph alone remains.
    settings.output_style &= ~settings.user_specified;
  }

  // Written before samples are assigned and the graph is assembled.
  if (settings.output_style & STYLE_SUMMARY_FILE) gmon_out_write("gmon.sum");

  // A profile without a histogram leaves the tick rate unknown; times are
  // all zero then, and are printed as zero rather than divided by zero.
  if (profile.hz == 0) {
    // The clock rate of the system stands in. If that is unknown too, a rate of 1 makes one tick
    // count as one second, which the warning tells the user.
    profile.hz = profiling_clock_rate();
    if (profile.hz == 0) {
      profile.hz = 1;
      warning("time is in ticks, not seconds\n");
    }
  }

  std::vector<sym_record*> cg;
  bool graph_assembled = false;
  if (profile.kinds_read & GMON_READ_HISTOGRAM) assign_samples();
  if (profile.kinds_read & GMON_READ_ARCS) {
    cg = cg_assemble();
    graph_assembled = true;
  }

  // Listings chosen by default pass these two tests, since they were switched on for data that had
  // been read; the tests stop listings the user asked for whose data is absent.
  if ((settings.output_style & STYLE_FLAT_PROFILE) &&
      !(profile.kinds_read & GMON_READ_HISTOGRAM))
    fatal_error("%s: gmon.out file is missing histogram\n", settings.whoami);
  if ((settings.output_style & STYLE_CALL_GRAPH) && !(profile.kinds_read & GMON_READ_ARCS))
    fatal_error("%s: gmon.out file is missing call-graph data\n", settings.whoami);

  const bool want_graph = (settings.output_style & STYLE_CALL_GRAPH) && graph_assembled;
  // -T prints the call graph before the flat profile, the usual style the other way round. The
  // index follows both in either case.
  if (settings.bsd_style_output) {
    if (want_graph) print_call_graph(cg);
    if (settings.output_style & STYLE_FLAT_PROFILE) print_flat_profile();
  } else {
    if (settings.output_style & STYLE_FLAT_PROFILE) print_flat_profile();
    if (want_graph) print_call_graph(cg);
  }
  if (want_graph) print_call_graph_index();
  if (settings.output_style & STYLE_EXEC_COUNTS) print_exec_counts();
  if (settings.output_style & STYLE_ANNOTATED_SOURCE) print_annotated_source();
  if (settings.output_style & STYLE_FUNCTION_ORDER) print_function_ordering();
  if (settings.output_style & STYLE_FILE_ORDER) print_file_ordering();
  return 0;
}
