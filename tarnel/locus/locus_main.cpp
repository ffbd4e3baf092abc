// locus: for each address (from the command line, else one per line of
// standard input) prints the source file and line it belongs to, and on
// request the function, the address and the chain of inlined callers.
// Each answer goes out before the program waits for more input, so it can
// serve as a coprocess.
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdarg>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "obk/elf.h"
#include "obk/obk.h"
#include "support/alloc.h"
#include "support/argv.h"
#include "support/demangle.h"
#include "support/options.h"
#include "support/output_check.h"
#include "tarnel/common/tool_common.h"
#include "vt_config.h"

namespace {

// Program-wide settings and the last lookup's results.
obk_symbol** syms = nullptr;
uint32_t pc = 0;
char** addresses = nullptr;
int address_count = 0;
bool with_addresses = false;
bool pretty_print = false;
bool base_names = false;
bool with_functions = false;
bool unwind_inlines = false;
bool do_demangle = false;
demangle_options demangle_flags = DEMANGLE_PARAMS | DEMANGLE_QUALIFIERS;
bool found = false;
const char* filename = nullptr;
const char* functionname = nullptr;
uint32_t line = 0;
uint32_t discriminator = 0;

const long_option locus_long_options[] = {
    {"addresses", OPTION_NO_ARGUMENT, nullptr, 'a'},
    {"basenames", OPTION_NO_ARGUMENT, nullptr, 's'},
    {"demangle", OPTION_OPTIONAL_ARGUMENT, nullptr, 'C'},
    {"exe", OPTION_REQUIRED_ARGUMENT, nullptr, 'e'},
    {"functions", OPTION_NO_ARGUMENT, nullptr, 'f'},
    {"inlines", OPTION_NO_ARGUMENT, nullptr, 'i'},
    {"pretty-print", OPTION_NO_ARGUMENT, nullptr, 'p'},
    {"recurse-limit", OPTION_NO_ARGUMENT, nullptr, 'R'},
    {"recursion-limit", OPTION_NO_ARGUMENT, nullptr, 'R'},
    {"no-recurse-limit", OPTION_NO_ARGUMENT, nullptr, 'r'},
    {"no-recursion-limit", OPTION_NO_ARGUMENT, nullptr, 'r'},
    {"section", OPTION_REQUIRED_ARGUMENT, nullptr, 'j'},
    {"target", OPTION_REQUIRED_ARGUMENT, nullptr, 'b'},
    {"help", OPTION_NO_ARGUMENT, nullptr, 'H'},
    {"version", OPTION_NO_ARGUMENT, nullptr, 'V'},
    {nullptr, 0, nullptr, 0},
};

}  // namespace

[[noreturn]] void locus_usage(FILE* stream, int status) {
  std::fprintf(stream, "Usage: %s [option(s)] [addr(s)]\n", program_name());
  std::fprintf(stream, " Convert addresses into line number/file name pairs.\n");
  std::fprintf(stream,
               " If no addresses are specified on the command line, they will be read from "
               "stdin\n");
  std::fprintf(stream,
               " The options are:\n"
               "  @<file>                Read options from <file>\n"
               "  -a --addresses         Show addresses\n"
               "  -b --target=<obkname>  Set the binary file format\n"
               "  -e --exe=<executable>  Set the input file name (default is a.out)\n"
               "  -i --inlines           Unwind inlined functions\n"
               "  -j --section=<name>    Read section-relative offsets instead of addresses\n"
               "  -p --pretty-print      Make the output easier to read for humans\n"
               "  -s --basenames         Strip directory names\n"
               "  -f --functions         Show function names\n"
               "  -C --demangle[=style]  Demangle function names\n"
               "  -R --recurse-limit     Enable a limit on recursion whilst demangling.  "
               "[Default]\n"
               "  -r --no-recurse-limit  Disable a limit on recursion whilst demangling\n"
               "  -h --help              Display this information\n"
               "  -v --version           Display the program's version\n"
               "\n");
  print_supported_targets(program_name(), stream);
  if (status == 0) std::fprintf(stream, "Report bugs to %s\n", VT_BUGURL);
  std::exit(status);
}

namespace {

// Reads the symbol table (the dynamic one when the static one is empty).
void locus_read_symbols(obk_handle* abfd) {
  if ((obk_get_file_flags(abfd) & OBK_FILE_HAS_SYMS) == 0) return;
  bool dynamic = false;
  int32_t storage = obk_symtab_bound(abfd);
  if (storage == 0) {
    storage = abfd->target->dynamic_symtab_bound(abfd);
    dynamic = true;
  }
  if (storage < 0) report_obk_error_and_exit(obk_get_filename(abfd));
  syms = static_cast<obk_symbol**>(alloc_or_exit(static_cast<size_t>(storage)));
  int32_t count = dynamic ? abfd->target->read_dynamic_symbols(abfd, syms)
                          : obk_read_symbols(abfd, syms);
  if (count < 0) report_obk_error_and_exit(obk_get_filename(abfd));
  if (count == 0 && !dynamic) {
    storage = abfd->target->dynamic_symtab_bound(abfd);
    if (storage > 0) {
      std::free(syms);
      syms = static_cast<obk_symbol**>(alloc_or_exit(static_cast<size_t>(storage)));
      count = abfd->target->read_dynamic_symbols(abfd, syms);
    }
  }
  if (count <= 0) {
    std::free(syms);
    syms = nullptr;
  }
}

// Standard input, read in blocks of its own: the loop learns so when the
// next line would wait for the writer.
class address_input {
 public:
  // The next line as fgets(buffer, size, stdin) gives it (at most size - 1
  // bytes, up to and with its newline), or null at the end of the input;
  // before a read that may wait, before_wait() is called.
  template <class Wait>
  const char* next(char* buffer, size_t size, Wait&& before_wait) {
    size_t n = 0;
    while (n + 1 < size) {
      if (at_ == end_) {
        before_wait();
        if (!fill()) break;
      }
      const char c = block_[at_++];
      buffer[n++] = c;
      if (c == '\n') break;
    }
    if (n == 0) return nullptr;
    buffer[n] = '\0';
    return buffer;
  }

 private:
  bool fill() {
    if (ended_) return false;
    ssize_t got;
    do {
      got = read(STDIN_FILENO, block_, sizeof block_);
    } while (got < 0 && errno == EINTR);
    ended_ = got <= 0;
    at_ = 0;
    end_ = ended_ ? 0 : static_cast<size_t>(got);
    return !ended_;
  }

  char block_[1 << 16];
  size_t at_ = 0, end_ = 0;
  bool ended_ = false;
};

// The next address text: a line of standard input when no address was
// given as an argument, else the next argument; null at the end.
template <class Wait>
const char* next_address(char* buffer, size_t size, Wait&& before_wait) {
  static const bool from_input = address_count == 0;
  static address_input input;
  if (from_input) return input.next(buffer, size, before_wait);
  if (address_count == 0) return nullptr;
  --address_count;
  return *addresses++;
}

}  // namespace

void locus_find_address_in_section(obk_handle* abfd, obk_section* section, void*) {
  if (found) return;
  if ((section->flags & OBK_SEC_ALLOC) == 0) return;
  const uint32_t vma = section->vma;
  if (pc < vma || static_cast<uint64_t>(pc) >= static_cast<uint64_t>(vma) + section->size) return;
  found = abfd->target->find_nearest_line(abfd, syms, section, pc - vma, &filename,
                                          &functionname, &line, &discriminator);
}

namespace {

// The file read, still open when the program ends.
obk_handle* kept_at_exit = nullptr;

void find_offset_in_section(obk_handle* abfd, obk_section* section) {
  found = false;
  if ((section->flags & OBK_SEC_ALLOC) == 0 || pc >= section->size) return;
  found = abfd->target->find_nearest_line(abfd, syms, section, pc, &filename, &functionname,
                                          &line, &discriminator);
}

// The answers not printed yet.  Each is made whole before any of it goes
// out, and they go out only while no file they were read from shrank
// under the reading: the zeros that stand in for the bytes such a file
// lost are never printed as an answer.
std::string answers;
constexpr size_t kAnswersHeld = 64u << 10;

void append_number(std::string& out, uint32_t value) {
  char digits[16];
  out.append(digits, std::to_chars(digits, digits + sizeof digits, value).ptr);
}

// Prints the answers held, or, when a file shrank under them, ends the run
// with its error after the answers printed before.  An answer that could
// not be written ends the run too: no more input is read for an output
// that is lost.
void release_answers() {
  if (report_shrunk_file(true) != nullptr) exit_with_hook(1);
  write_output(stdout, answers.data(), answers.size());
  answers.clear();
  flush_standard_output_or_exit();
}

void print_answers() {
  if (!answers.empty()) release_answers();
}

obk_error_handler_fn library_messages = nullptr;

// A message of the library follows the answers before it, as when each
// answer went out at once; nor is one printed that may come of the zeros
// standing in for what a file lost.
void message_after_answers(const char* format, va_list args) {
  release_answers();
  library_messages(format, args);
}

void locus_translate_address(obk_handle* abfd, obk_section* section) {
  char buffer[100];
  std::string& out = answers;
  const auto before_wait = [] { print_answers(); };
  library_messages = obk_install_error_handler(message_after_answers);
  while (const char* text = next_address(buffer, sizeof buffer, before_wait)) {
    pc = obk_parse_address(text, nullptr, 16);
    if (abfd->target->flavour == obk_target_elf_flavour) {
      const obk_elf_backend_data* bed = get_elf_backend_data(abfd);
      const unsigned bits = bed->s->arch_size;
      const uint64_t sign = uint64_t{1} << (bits - 1);
      uint64_t value = pc & ((sign << 1) - 1);
      if ((bed->flags & ELF_BED_SIGN_EXTEND_VMA) != 0) value = (value ^ sign) - sign;
      pc = static_cast<uint32_t>(value);
    }
    if (with_addresses) {
      char address[16];
      obk_format_address(abfd, address, pc);
      out += "0x";
      out += address;
      out += pretty_print ? ": " : "\n";
    }
    if (section != nullptr) {
      find_offset_in_section(abfd, section);
    } else {
      found = false;
      obk_map_over_sections(abfd, locus_find_address_in_section, nullptr);
    }
    if (!found) {
      if (with_functions) out += pretty_print ? "?? " : "??\n";
      out += "??:0\n";
    } else {
      for (;;) {
        if (with_functions) {
          const char* name = functionname;
          char* demangled = nullptr;
          if (name == nullptr || *name == '\0') {
            name = "??";
          } else if (do_demangle) {
            demangled = obk_demangle_symbol(abfd, name, demangle_flags);
            if (demangled != nullptr) name = demangled;
          }
          out += name;
          out += pretty_print ? " at " : "\n";
          std::free(demangled);
        }
        if (base_names && filename != nullptr) {
          const char* slash = std::strrchr(filename, '/');
          if (slash != nullptr) filename = slash + 1;
        }
        out += filename != nullptr ? filename : "??";
        out += ':';
        if (line == 0) {
          out += '?';
        } else {
          append_number(out, line);
          if (discriminator != 0) {
            out += " (discriminator ";
            append_number(out, discriminator);
            out += ')';
          }
        }
        out += '\n';
        found = unwind_inlines &&
                abfd->target->find_inliner_info(abfd, &filename, &functionname, &line);
        if (!found) break;
        // A caller's line is a call site: the discriminator of the
        // innermost line says nothing about it.
        discriminator = 0;
        if (pretty_print) out += " (inlined by) ";
      }
    }
    if (out.size() >= kAnswersHeld) print_answers();
  }
  print_answers();
  obk_install_error_handler(library_messages);
}

int process_file(const char* file_name, const char* section_name, const char* target) {
  if (input_file_size(file_name) < 1) return 1;
  obk_handle* abfd = obk_open_read(file_name, target);
  if (abfd == nullptr) report_obk_error_and_exit(file_name);
  abfd->file_flags |= OBK_FILE_DECOMPRESS;
  if (obk_detect_format(abfd, obk_archive)) fatal("%s: cannot get addresses from archive", file_name);
  char** matching = nullptr;
  if (!obk_detect_format_with_candidates(abfd, obk_object, &matching)) {
    report_obk_error(obk_get_filename(abfd));
    if (obk_current_error() == OBK_ERR_AMBIGUOUS) {
      print_matching_formats(matching);
      std::free(matching);
    }
    exit_with_hook(1);
  }
  obk_section* section = nullptr;
  if (section_name != nullptr) {
    section = obk_section_by_name(abfd, section_name);
    if (section == nullptr) fatal("%s: cannot find section %s", file_name, section_name);
  }
  locus_read_symbols(abfd);
  locus_translate_address(abfd, section);
  // Every answer is out: what the file's reading holds goes with the
  // process, which gives it back at once (closing would free it piece by
  // piece).  A thread still inflating a section ahead is stopped at its
  // next step and joined by the library at the exit, as on every early
  // exit.
  kept_at_exit = abfd;
  return 0;
}

}  // namespace

int locus_main(int argc, char** argv) {
  std::setlocale(LC_CTYPE, "");
  set_program_names(argv[0]);
  expand_response_files(&argc, &argv);

  check_obk_interface();
  select_default_obk_target();

  const char* file_name = nullptr;
  const char* section_name = nullptr;
  const char* target = nullptr;
  int c;
  while ((c = parse_options_long(argc, argv, "ab:Ce:rRsfHhij:pVv", locus_long_options,
                                 nullptr)) != -1) {
    switch (c) {
      case 0: break;  // a long option that set a flag
      case 'a': with_addresses = true; break;
      case 'b': target = support::optarg; break;
      case 'C':
        do_demangle = true;
        if (support::optarg != nullptr) {
          int style = demangling_style_from_name(support::optarg);
          if (style == 0) fatal("unknown demangling style `%s'", support::optarg);
          set_demangling_style(style);
        }
        break;
      case 'r': demangle_flags |= DEMANGLE_NO_LIMITS; break;
      case 'R': demangle_flags &= ~DEMANGLE_NO_LIMITS; break;
      case 'e': file_name = support::optarg; break;
      case 's': base_names = true; break;
      case 'f': with_functions = true; break;
      case 'p': pretty_print = true; break;
      case 'v': case 'V': print_version_banner("locus");
      case 'h': case 'H': locus_usage(stdout, 0);
      case 'i': unwind_inlines = true; break;
      case 'j': section_name = support::optarg; break;
      default: locus_usage(stderr, 1);
    }
  }
  if (file_name == nullptr) file_name = "a.out";
  addresses = argv + support::optind;
  address_count = argc - support::optind;
  return process_file(file_name, section_name, target);
}

int main(int argc, char** argv) { return locus_main(argc, argv); }
