// size: lists the section sizes of object files, executables, core files
// and archive members, in the Berkeley or the System V layout.
#include <clocale>
#include <cstdio>
#include <cstdlib>

#include "obk/obk.h"
#include "support/alloc.h"
#include "support/argv.h"
#include "support/options.h"
#include "tarnel/common/tool_common.h"
#include "tarnel/size/size_driver.h"
#include "vt_config.h"

namespace {

// Prints the help text to the given stream and ends the process, so the calls in main's option
// switch need no break after them. Errors pass stderr and 1; a requested --help passes stdout and
// 0.
[[noreturn]] void size_usage(FILE* stream, int status) {
  std::fprintf(stream, "Usage: %s [option(s)] [file(s)]\n", program_name());
  std::fputs(" Displays the sizes of sections inside binary files\n", stream);
  std::fputs(" If no input file(s) are specified, a.out is assumed\n", stream);
  std::fprintf(stream,
               " The options are:\n"
               "  -A|-B     --format={sysv|berkeley}  Select output style (default is %s)\n"
               "  -o|-d|-x  --radix={8|10|16}         Display numbers in octal, decimal or hex\n"
               "  -t        --totals                  Display the total sizes (Berkeley only)\n"
               "            --common                  Display total size for *COM* syms\n"
               "            --target=<obkname>        Set the binary file format\n"
               "            @<file>                   Read options from <file>\n"
               "  -h        --help                    Display this information\n"
               "  -v        --version                 Display the program's version\n"
               "\n",
               "berkeley");
  print_supported_targets(program_name(), stream);
  // Only requested help ends with the bug address; usage shown after an error leaves it out.
  if (status == 0) std::fprintf(stream, "Report bugs to %s\n", VT_BUGURL);
  std::exit(status);
}

// Long options without a short form of their own.
enum : int { kOptionFormat = 200, kOptionRadix, kOptionTarget, kOptionCommon, kOptionHelp };

}  // namespace

// Options are gathered in full first, then each operand goes through one size_program, whose exit
// status becomes the process's.
int main(int argc, char** argv) {
  std::setlocale(LC_CTYPE, "");
  set_program_names(argv[0]);
  // Kept so that the end of main can tell whether the expansion replaced the vector.
  char** const given_argv = argv;
  // This has to precede parsing, so that options read from an @file go through the same loop as
  // typed ones.
  expand_response_files(&argc, &argv);

  check_obk_interface();
  select_default_obk_target();

  // Every flag pointer is null, so the parser returns the last field. --totals and --version thus
  // share the cases of -t and -V, while the values from 200 up lie clear of the ASCII option
  // letters.
  static const long_option options[] = {
      {"common", OPTION_NO_ARGUMENT, nullptr, kOptionCommon},
      {"format", OPTION_REQUIRED_ARGUMENT, nullptr, kOptionFormat},
      {"radix", OPTION_REQUIRED_ARGUMENT, nullptr, kOptionRadix},
      {"target", OPTION_REQUIRED_ARGUMENT, nullptr, kOptionTarget},
      {"totals", OPTION_NO_ARGUMENT, nullptr, 't'},
      {"version", OPTION_NO_ARGUMENT, nullptr, 'V'},
      {"help", OPTION_NO_ARGUMENT, nullptr, kOptionHelp},
      {nullptr, 0, nullptr, 0},
  };
  size_settings settings;
  const char* target = nullptr;  // null: the library's default
  bool show_version = false, show_help = false;
  int c;
  while ((c = parse_options_long(argc, argv, "ABHhVvdfotx", options, nullptr)) != -1) {
    switch (c) {
      case kOptionFormat:
        // Only the first letter counts: "sysv", "S" and "s" all select System V, and an empty
        // argument falls to the error.
        switch (support::optarg[0]) {
          case 'B': case 'b': settings.berkeley = true; break;
          case 'S': case 's': settings.berkeley = false; break;
          default:
            report_non_fatal("invalid argument to --format: %s", support::optarg);
            size_usage(stderr, 1);
        }
        break;
      case kOptionRadix:
        // atoi stops at the first non-digit, so "16" gives 16, while "hex" and "0x10" both give 0
        // and are rejected.
        switch (std::atoi(support::optarg)) {
          case 10: settings.radix = 10; break;
          case 16: settings.radix = 16; break;
          case 8: settings.radix = 8; break;
          default:
            report_non_fatal("Invalid radix: %s", support::optarg);
            size_usage(stderr, 1);
        }
        break;
      case kOptionTarget: target = support::optarg; break;
      case kOptionCommon: settings.show_common = true; break;
      case kOptionHelp: show_help = true; break;
      // Layout and radix options overwrite each other, so the last one given wins: -A -B ends up
      // as Berkeley.
      case 'A': settings.berkeley = false; break;
      case 'B': settings.berkeley = true; break;
      case 'v': case 'V': show_version = true; break;
      case 'd': settings.radix = 10; break;
      case 'x': settings.radix = 16; break;
      case 'o': settings.radix = 8; break;
      case 't': settings.show_totals = true; break;
      case 'f': break;  // accepted for compatibility, means nothing
      default: size_usage(stderr, 1);  // -h, -H and unknown options
    }
  }

  // Acted on only after the whole command line has parsed, so an invalid option anywhere still
  // ends with status 1.
  if (show_version) print_version_banner("size");
  if (show_help) size_usage(stdout, 0);

  size_program program(settings, target);
  // optind is now the index of the first operand; equal to argc, it means no file was named.
  if (support::optind == argc) {
    program.display_file("a.out");
  } else {
    for (int i = support::optind; i < argc; ++i) program.display_file(argv[i]);
  }
  program.finish();
  // A vector made by the expansion is ours to free.
  if (argv != given_argv) argv_free(argv);
  return program.exit_status();
}
