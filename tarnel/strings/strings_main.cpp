// strings: prints the runs of printable characters found in files, or in
// standard input, in one of six character encodings.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "obk/obk.h"
#include "support/alloc.h"
#include "support/argv.h"
#include "support/options.h"
#include "support/output_check.h"
#include "tarnel/common/tool_common.h"
#include "tarnel/strings/data_sections.h"
#include "tarnel/strings/string_scanner.h"
#include "vt_config.h"

namespace {

scan_settings g_settings;
bool g_data_sections_only = false;
const char* g_target = nullptr;  // null: the library's default

[[noreturn]] void strings_usage(FILE* stream, int status) {
  std::fprintf(stream, "Usage: %s [option(s)] [file(s)]\n", program_name());
  std::fputs(" Display printable strings in [file(s)] (stdin by default)\n", stream);
  std::fputs(" The options are:\n", stream);
  std::fputs(
      "  -a - --all                Scan the entire file, not just the data section [default]\n"
      "  -d --data                 Only scan the data sections in the file\n",
      stream);
  std::fputs(
      "  -f --print-file-name      Print the name of the file before each string\n"
      "  -n --bytes=[number]       Locate & print any NUL-terminated sequence of at\n"
      "  -<number>                   least [number] characters (default 4).\n"
      "  -t --radix={o,d,x}        Print the location of the string in base 8, 10 or 16\n"
      "  -w --include-all-whitespace Include all whitespace as valid string characters\n"
      "  -o                        An alias for --radix=o\n"
      "  -T --target=<OBKNAME>     Specify the binary file format\n"
      "  -e --encoding={s,S,b,l,B,L} Select character size and endianness:\n"
      "                            s = 7-bit, S = 8-bit, {b,l} = 16-bit, {B,L} = 32-bit\n"
      "  -s --output-separator=<string> String used to separate strings in output.\n"
      "  @<file>                   Read options from <file>\n"
      "  -h --help                 Display this information\n"
      "  -v -V --version           Print the program's version number\n",
      stream);
  print_supported_targets(program_name(), stream);
  if (status == 0) std::fprintf(stream, "Report bugs to %s\n", VT_BUGURL);
  std::exit(status);
}

// A minimum length as written by the user: strtoul in base 0 with nothing
// after the number.  The setting is an int: a value that fits neither as
// an unsigned nor as a negative number is refused as an integer, rather
// than wrapping round to some unrelated small minimum.
int parse_min_length(const char* text) {
  char* end = nullptr;
  errno = 0;
  const unsigned long value = std::strtoul(text, &end, 0);
  if (*end != '\0' || errno == ERANGE) fatal("invalid integer argument %s", text);
  if (value <= static_cast<unsigned long>(INT_MAX)) return static_cast<int>(value);
  const long negative = static_cast<long>(value);  // "-5" reads as ULONG_MAX - 4
  if (negative < 0 && negative >= INT_MIN) return static_cast<int>(negative);
  fatal("invalid integer argument %s", text);
}

// Non-fatal failure of one file: the scanner's output goes out first so
// that the message follows it.
void report_system_error(string_scanner& scanner, const char* file) {
  const int error = errno;
  scanner.flush();
  std::fprintf(stderr, "%s: ", program_name());
  errno = error;
  std::perror(file);
}

// Scans one named file; false when it failed.
bool strings_file(string_scanner& scanner, const char* file) {
  struct stat st;
  if (stat(file, &st) < 0) {
    const int error = errno;
    scanner.flush();
    if (error == ENOENT)
      report_non_fatal("'%s': No such file", file);
    else
      report_non_fatal("Warning: could not locate '%s'.  reason: %s", file, error_text(error));
    return false;
  }
  if (S_ISDIR(st.st_mode)) {
    scanner.flush();
    report_non_fatal("Warning: '%s' is a directory", file);
    return false;
  }
  bool failed = false;
  if (g_data_sections_only &&
      scan_data_sections(scanner, file, g_target, &failed) == data_scan_result::done)
    return !failed;

  FILE* stream = std::fopen(file, "rb");
  if (stream == nullptr) {
    report_system_error(scanner, file);
    return false;
  }
  // A file read to an end short of the size it had when opened shrank
  // under the scan: what was printed is its own, the rest is lost.
  struct stat opened;
  const bool sized = fstat(fileno(stream), &opened) == 0 && S_ISREG(opened.st_mode);
  const int64_t scanned = scanner.scan_stream(stream, file);
  // A scan cut short by lost output is no shrunk file: the run ends here.
  stop_if_standard_output_failed();
  if (scanned < 0) {
    report_system_error(scanner, file);
    std::fclose(stream);
    return false;
  }
  if (std::fclose(stream) != 0) {
    report_system_error(scanner, file);
    return false;
  }
  if (sized && scanned < opened.st_size) {
    scanner.flush();
    report_non_fatal("%s: %s", file, obk_error_message(OBK_ERR_TRUNCATED));
    return false;
  }
  return !failed;
}

// Every long option has its short letter.
const long_option kLongOptions[] = {
    {"all", OPTION_NO_ARGUMENT, nullptr, 'a'},
    {"data", OPTION_NO_ARGUMENT, nullptr, 'd'},
    {"print-file-name", OPTION_NO_ARGUMENT, nullptr, 'f'},
    {"bytes", OPTION_REQUIRED_ARGUMENT, nullptr, 'n'},
    {"radix", OPTION_REQUIRED_ARGUMENT, nullptr, 't'},
    {"include-all-whitespace", OPTION_NO_ARGUMENT, nullptr, 'w'},
    {"encoding", OPTION_REQUIRED_ARGUMENT, nullptr, 'e'},
    {"target", OPTION_REQUIRED_ARGUMENT, nullptr, 'T'},
    {"output-separator", OPTION_REQUIRED_ARGUMENT, nullptr, 's'},
    {"help", OPTION_NO_ARGUMENT, nullptr, 'h'},
    {"version", OPTION_NO_ARGUMENT, nullptr, 'v'},
    {nullptr, 0, nullptr, 0},
};

}  // namespace

int main(int argc, char** argv) {
  std::setlocale(LC_ALL, "");
  set_program_names(argv[0]);
  char** const given_argv = argv;
  expand_response_files(&argc, &argv);
  // A vector rebuilt by the expansion is ours; the settings point into it,
  // so it is freed only when the program returns.
  char** const expanded_argv = argv != given_argv ? argv : nullptr;

  // The argument that held the last digit option (-10, -3).  It is taken
  // when the digit is returned, before the parser moves operands behind the
  // options, so "file -10" reads the same as "-10 file".
  const char* numeric_option = nullptr;
  int c;
  while ((c = parse_options_long(argc, argv, "adfhHn:wot:e:T:s:Vv0123456789", kLongOptions,
                                 nullptr)) != -1) {
    switch (c) {
      case 'a': g_data_sections_only = false; break;
      case 'd': g_data_sections_only = true; break;
      case 'f': g_settings.print_file_name = true; break;
      case 'H':
      case 'h': strings_usage(stdout, 0);
      case 'n': g_settings.min_length = parse_min_length(support::optarg); break;
      case 'w': g_settings.include_all_whitespace = true; break;
      case 'T': g_target = support::optarg; break;
      case 'e':
        if (support::optarg[0] == '\0' || support::optarg[1] != '\0') strings_usage(stderr, 1);
        g_settings.encoding = support::optarg[0];
        break;
      case 's': g_settings.separator = support::optarg; break;
      case 'o': g_settings.radix = 8; break;
      case 't':
        if (support::optarg[0] == '\0' || support::optarg[1] != '\0') strings_usage(stderr, 1);
        switch (support::optarg[0]) {
          case 'o': g_settings.radix = 8; break;
          case 'd': g_settings.radix = 10; break;
          case 'x': g_settings.radix = 16; break;
          default: strings_usage(stderr, 1);
        }
        break;
      case 'V':
      case 'v': print_version_banner("strings");
      case '0': case '1': case '2': case '3': case '4':
      case '5': case '6': case '7': case '8': case '9':
        numeric_option = argv[support::optind - 1];
        break;
      default: strings_usage(stderr, 1);
    }
  }
  if (numeric_option != nullptr) g_settings.min_length = parse_min_length(numeric_option + 1);
  if (g_settings.min_length < 1) fatal("invalid minimum string length %d", g_settings.min_length);
  if (!is_valid_encoding(g_settings.encoding)) strings_usage(stderr, 1);

  check_obk_interface();
  select_default_obk_target();

  string_scanner scanner(g_settings, stdout);
  if (support::optind >= argc) {
    // Standard input is read as bytes already on this host: no mode change.
    const bool read = scanner.scan_stream(stdin, "{standard input}") >= 0;
    stop_if_standard_output_failed();
    if (!read) report_system_error(scanner, "{standard input}");
    scanner.flush();
    argv_free(expanded_argv);
    return read ? 0 : 1;
  }

  bool files_given = false;
  int exit_status = 0;
  for (int i = support::optind; i < argc; ++i) {
    if (std::strcmp(argv[i], "-") == 0) {
      g_data_sections_only = false;
      continue;
    }
    files_given = true;
    if (!strings_file(scanner, argv[i])) exit_status = 1;
    stop_if_standard_output_failed();
  }
  scanner.flush();
  if (!files_given) strings_usage(stderr, 1);
  argv_free(expanded_argv);
  return exit_status;
}
