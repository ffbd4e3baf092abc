// unmangle: turns encoded symbol names into readable ones, from the command
// line or as a filter of standard input.
#include <cstdio>
#include <cstdlib>

#include "obk/obk.h"
#include "support/alloc.h"
#include "support/argv.h"
#include "support/demangle.h"
#include "support/options.h"
#include "support/output_check.h"
#include "tarnel/common/tool_common.h"
#include "tarnel/unmangle/unmangle_filter.h"
#include "vt_config.h"

namespace {

// Options build up one unmangle_settings value, except the style, which set_demangling_style keeps
// outside it. After the option loop, main takes one of two paths: remaining operands go one by one
// through unmangle_word, or, with none, unmangle_stream filters standard input to standard output.
// Only the stream path requires the current style to pass style_has_symbol_alphabet. Response
// files have to be expanded before parsing, since the parser and the operand loop both walk the
// resulting vector.
[[noreturn]] void usage(FILE* stream, int status) {
  std::fprintf(stream, "Usage: %s [options] [mangled names]\n", program_name());
  std::fprintf(stream,
               "Options are:\n  [-_|--strip-underscore]     Ignore first leading underscore%s\n",
               "");
  std::fprintf(stream, "  [-n|--no-strip-underscore]  Do not ignore a leading underscore%s\n",
               " (default)");
  std::fprintf(
      stream,
      "  [-p|--no-params]            Do not display function arguments\n"
      "  [-i|--no-verbose]           Do not show implementation details (if any)\n"
      "  [-R|--recurse-limit]        Enable a limit on recursion whilst demangling.  [Default]\n"
      "  ]-r|--no-recurse-limit]     Disable a limit on recursion whilst demangling\n"
      "  [-t|--types]                Also attempt to demangle type encodings\n"
      "  [-s|--format ");
  // A null name ends the table. The row's address tells the first style from the rest, so rows x
  // and y print as "{x,y}".
  for (const demangling_style_row* row = demangling_style_table; row->name; ++row)
    std::fprintf(stream, row == demangling_style_table ? "{%s" : ",%s", row->name);
  std::fprintf(stream, "}");
  std::fprintf(stream, "]\n");
  std::fprintf(stream,
               "  [@<file>]                   Read extra options from <file>\n"
               "  [-h|--help]                 Display this information\n"
               "  [-v|--version]              Show the version information\n"
               "Demangled names are displayed to stdout.\n"
               "If a name cannot be demangled it is just echoed to stdout.\n"
               "If no names are provided on the command line, stdin is read.\n");
  if (status == 0) std::fprintf(stream, "Report bugs to %s.\n", VT_BUGURL);
  std::exit(status);
}

// The null flag field makes the parser return the short letter, so one switch in main serves both
// forms. Both spellings of the recursion options share a letter. The all-null row ends the table.
const long_option LONG_OPTIONS[] = {
    {"strip-underscore", OPTION_NO_ARGUMENT, nullptr, '_'},
    {"no-strip-underscores", OPTION_NO_ARGUMENT, nullptr, 'n'},
    {"format", OPTION_REQUIRED_ARGUMENT, nullptr, 's'},
    {"help", OPTION_NO_ARGUMENT, nullptr, 'h'},
    {"no-params", OPTION_NO_ARGUMENT, nullptr, 'p'},
    {"no-verbose", OPTION_NO_ARGUMENT, nullptr, 'i'},
    {"types", OPTION_NO_ARGUMENT, nullptr, 't'},
    {"version", OPTION_NO_ARGUMENT, nullptr, 'v'},
    {"recurse-limit", OPTION_NO_ARGUMENT, nullptr, 'R'},
    {"recursion-limit", OPTION_NO_ARGUMENT, nullptr, 'R'},
    {"no-recurse-limit", OPTION_NO_ARGUMENT, nullptr, 'r'},
    {"no-recursion-limit", OPTION_NO_ARGUMENT, nullptr, 'r'},
    {nullptr, 0, nullptr, 0},
};

// The styles whose names the filter can collect from its input.
bool style_has_symbol_alphabet(int style) {
  // The filter splits its input with is_symbol_char, one alphabet whatever the style. A style not
  // listed here still works for names given as operands.
  switch (style) {
    case DEMANGLE_JAVA:
    case DEMANGLE_STYLE_AUTO:
    case DEMANGLE_STYLE_VESK_V3:
    case DEMANGLE_STYLE_ADAN:
    case DEMANGLE_STYLE_DLANG:
    case DEMANGLE_STYLE_RUST: return true;
    default: return false;
  }
}

}  // namespace

int main(int argc, char** argv) {
  set_program_names(argv[0]);
  char** const given_argv = argv;
  expand_response_files(&argc, &argv);
  // An expanded vector belongs to us; it is released on every return.
  struct expanded_arguments {
    char** given;
    // Points at main's argv variable, not its value at this moment, so the destructor compares
    // whatever vector is current on return. The exit inside usage runs no destructor of main's
    // locals.
    char*** current;
    ~expanded_arguments() {
      if (*current != given) argv_free(*current);
    }
  } expanded{given_argv, &argv};

  // Options edit these defaults in command-line order, so the last of an opposing pair wins: "-r
  // -R" ends with the limit on.
  unmangle_settings settings;
  for (int c; (c = parse_options_long(argc, argv, "_hinprRs:tv", LONG_OPTIONS, nullptr)) != -1;) {
    switch (c) {
      case '_': settings.strip_underscore = true; break;
      case 'n': settings.strip_underscore = false; break;
      case 'p': settings.flags &= ~DEMANGLE_PARAMS; break;
      case 'i': settings.flags &= ~DEMANGLE_VERBOSE; break;
      case 't': settings.flags |= DEMANGLE_TYPES; break;
      // The bit is a negative one: setting it lifts the recursion limit, and -R clears it.
      case 'r': settings.flags |= DEMANGLE_NO_LIMITS; break;
      case 'R': settings.flags &= ~DEMANGLE_NO_LIMITS; break;
      case 'h': usage(stdout, 0);
      case 'v': print_version_banner("unmangle");
      case 's': {
        int style = demangling_style_from_name(support::optarg);
        // Zero means no style has that name. The check runs as each -s is met, so a bad name ends
        // the run before later options are looked at.
        if (style == 0) {
          std::fprintf(stderr, "%s: unknown demangling style `%s'\n", program_name(),
                       support::optarg);
          return 1;
        }
        set_demangling_style(style);
        break;
      }
      default: usage(stderr, 1);
    }
  }

  // For "unmangle -p a b", argc is 4 and optind is 2, so the loop handles entries 2 and 3.
  if (support::optind < argc) {
    for (int i = support::optind; i < argc; ++i) {
      unmangle_word(argv[i], settings, stdout);
      std::putchar('\n');
    }
    return 0;
  }

  // Tested only after all options are parsed, because -s may have changed the style.
  if (!style_has_symbol_alphabet(current_demangling_style()))
    fatal("Internal error: no symbol alphabet for current style");
  if (!unmangle_stream(stdin, stdout, settings)) stop_if_standard_output_failed();
  return 0;
}
