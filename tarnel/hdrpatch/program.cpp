// The header editor's command line and its walk over the file operands.
#include <sys/stat.h>

#include <cerrno>
#include <clocale>
#include <cstdlib>
#include <cstring>

#include "support/alloc.h"
#include "support/argv.h"
#include "support/options.h"
#include "support/output_check.h"
#include "tarnel/common/banner.h"
#include "tarnel/hdrpatch/hdrpatch.h"
#include "vt_config.h"

namespace {

// Messages name the program by this built-in name, whatever it was
// started under.
constexpr const char* PROGRAM_NAME = "hdrpatch";

// Numbered from 150, above the ASCII characters, so that these long-only options cannot collide
// with the letters 'v' and 'h'.
enum option_value {
  OPTION_INPUT_MACH = 150,
  OPTION_OUTPUT_MACH,
  OPTION_INPUT_TYPE,
  OPTION_OUTPUT_TYPE,
  OPTION_INPUT_OSABI,
  OPTION_OUTPUT_OSABI,
};

// The row of nulls ends the table. The long forms of version and help return the same letters as
// the short ones, so one case in hdrpatch_main serves both.
const long_option options[] = {
    {"input-mach", OPTION_REQUIRED_ARGUMENT, nullptr, OPTION_INPUT_MACH},
    {"output-mach", OPTION_REQUIRED_ARGUMENT, nullptr, OPTION_OUTPUT_MACH},
    {"input-type", OPTION_REQUIRED_ARGUMENT, nullptr, OPTION_INPUT_TYPE},
    {"output-type", OPTION_REQUIRED_ARGUMENT, nullptr, OPTION_OUTPUT_TYPE},
    {"input-osabi", OPTION_REQUIRED_ARGUMENT, nullptr, OPTION_INPUT_OSABI},
    {"output-osabi", OPTION_REQUIRED_ARGUMENT, nullptr, OPTION_OUTPUT_OSABI},
    {"version", OPTION_NO_ARGUMENT, nullptr, 'v'},
    {"help", OPTION_NO_ARGUMENT, nullptr, 'h'},
    {nullptr, 0, nullptr, 0},
};

// Never returns. Requested help goes to standard output with status 0 and adds the bug-report
// line; misuse prints the rest on standard error with status 1.
[[noreturn]] void usage(FILE* stream, int status) {
  std::fprintf(stream, "Usage: %s <option(s)> elffile(s)\n", PROGRAM_NAME);
  std::fprintf(stream, " Update the ELF header of ELF files\n");
  std::fprintf(stream, " The options are:\n");
  std::fprintf(stream,
               "  --input-mach <machine>      Set input machine type to <machine>\n"
               "  --output-mach <machine>     Set output machine type to <machine>\n"
               "  --input-type <type>         Set input file type to <type>\n"
               "  --output-type <type>        Set output file type to <type>\n"
               "  --input-osabi <osabi>       Set input OSABI to <osabi>\n"
               "  --output-osabi <osabi>      Set output OSABI to <osabi>\n");
  std::fprintf(stream,
               "  -h --help                   Display this information\n"
               "  -v --version                Display the version number of %s\n",
               PROGRAM_NAME);
  if (status == 0) std::fprintf(stream, "Report bugs to %s\n", VT_BUGURL);
  std::exit(status);
}

// A name that is not in its table ends the run at once.
[[noreturn]] void unknown_value(const char* format, const char* value) {
  // The format is not a literal here, so each caller must pass one with exactly one %s for the
  // value.
  hdrpatch_error(format, value);
  std::exit(1);
}

// One option fills two settings from the same table row: "l1om" returns 180 and sets elf_class to
// 64-bit. For an input machine this replaces the -1 in input_class, so hdrpatch_update_header no
// longer derives the class from the first header.
int machine_option(const char* value, int& elf_class) {
  std::optional<hdrpatch_machine> machine = hdrpatch_machine_by_name(value);
  if (!machine) unknown_value("Unknown machine type: %s\n", value);
  elf_class = machine->elf_class;
  return machine->machine;
}

int type_option(const char* value) {
  std::optional<int> type = hdrpatch_type_by_name(value);
  if (!type) unknown_value("Unknown type: %s\n", value);
  return *type;
}

int osabi_option(const char* value) {
  std::optional<int> osabi = hdrpatch_osabi_by_name(value);
  if (!osabi) unknown_value("Unknown OSABI: %s\n", value);
  return *osabi;
}

}  // namespace

int hdrpatch_process_file(const char* name) {
  struct stat st;
  if (stat(name, &st) < 0) {
    if (errno == ENOENT) {
      hdrpatch_error("'%s': No such file\n", name);
    } else {
      hdrpatch_error("Could not locate '%s'.  System error message: %s\n", name,
                     std::strerror(errno));
    }
    return 1;
  }
  if (!S_ISREG(st.st_mode)) {
    hdrpatch_error("'%s' is not an ordinary file\n", name);
    return 1;
  }
  // Update mode keeps the contents and allows writing in place, so a file that can be read but not
  // written fails here too.
  FILE* file = std::fopen(name, "r+b");
  if (file == nullptr) {
    hdrpatch_error("Input file '%s' is not readable\n", name);
    return 1;
  }
  // Holds just the eight magic bytes without a terminating NUL, hence the memcmp calls with a
  // fixed length.
  char magic[8];
  int status;
  if (std::fread(magic, 1, sizeof magic, file) != sizeof magic) {
    hdrpatch_error("%s: Failed to read file's magic number\n", name);
    status = 1;
  } else if (std::memcmp(magic, "!<arch>\n", 8) == 0) {
    status = hdrpatch_process_archive(name, file, false);
  } else if (std::memcmp(magic, "!<thin>\n", 8) == 0) {
    status = hdrpatch_process_archive(name, file, true);
  } else {
    // hdrpatch_update_header edits at the current position, so the bytes read as magic must be
    // given back first. No size is passed, which leaves the end of the file as the bound.
    std::rewind(file);
    status = hdrpatch_update_header(name, file);
  }
  std::fclose(file);
  return status;
}

int hdrpatch_main(int argc, char** argv) {
  std::setlocale(LC_CTYPE, "");
  set_alloc_program_name(PROGRAM_NAME);
  // Set up before the options are parsed, because usage and unknown_value can end the run from
  // inside the loop.
  check_standard_output_at_exit(hdrpatch_write_error);
  // An expanded vector is ours; it stays reachable from here until the
  // end, also when an option ends the run early.
  static char** expanded_args = nullptr;
  char** given_args = argv;
  expand_response_files(&argc, &argv);
  // A changed pointer marks a new vector. Otherwise expanded_args stays null, and the vector that
  // main received is never passed to argv_free.
  if (argv != given_args) expanded_args = argv;

  hdrpatch_settings& s = hdrpatch_options;
  int c;
  // A repeated option overwrites the earlier value, and for a machine its class as well.
  while ((c = parse_options_long(argc, argv, "hv", options, nullptr)) != -1) {
    const char* value = support::optarg;
    switch (c) {
      case OPTION_INPUT_MACH:
        s.input_machine = machine_option(value, s.input_class);
        break;
      case OPTION_OUTPUT_MACH:
        s.output_machine = machine_option(value, s.output_class);
        break;
      case OPTION_INPUT_TYPE:
        s.input_type = type_option(value);
        break;
      case OPTION_OUTPUT_TYPE:
        s.output_type = type_option(value);
        break;
      case OPTION_INPUT_OSABI:
        s.input_osabi = osabi_option(value);
        break;
      case OPTION_OUTPUT_OSABI:
        s.output_osabi = osabi_option(value);
        break;
      case 'h':
        usage(stdout, 0);
      case 'v':
        print_version_banner(PROGRAM_NAME);
      default:
        usage(stderr, 1);
    }
  }

  // Needs at least one file and one output option: input options only select headers, so alone
  // they would change nothing.
  if (support::optind == argc ||
      (s.output_machine == -1 && s.output_type == -1 && s.output_osabi == -1)) {
    usage(stderr, 1);
  }
  int status = 0;
  // A failing file does not stop the ones after it, but its status is kept: results 0, 1, 0
  // combine to 1.
  for (int i = support::optind; i < argc; ++i) status |= hdrpatch_process_file(argv[i]);
  argv_free(expanded_args);
  expanded_args = nullptr;
  return status;
}
