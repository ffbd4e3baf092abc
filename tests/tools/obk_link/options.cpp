/*
 * Turns the argument vector into one settings record in a single left-to-right pass. Files,
 * libraries and group markers go into one list in the order given, so their relative positions
 * survive for the link. Scalar options overwrite their field, so the last one wins, while
 * directories and symbol definitions pile up. Nothing is opened here: checks that need the whole
 * line, such as an unclosed group or a missing output, run after the loop.
 */
#include "tests/tools/obk_link/options.h"

#include <cstdio>
#include <cstdlib>

#include "obk/obk.h"
#include "obk/obk_link.h"
#include "tarnel/common/tool_common.h"

namespace obk_link {

namespace {

// Prints the same text for a request and for a mistake; the caller picks the stream and exit
// status: stdout and 0 for -h, stderr and 1 when no output is named.
[[noreturn]] void usage(FILE* stream, int status) {
  std::fprintf(stream,
               "Usage: %s [-O OUTPUT-TARGET] [-r] [-e ENTRY] [-Ttext ADDR] [-Tdata ADDR] [-N] "
               "[-n]\n"
               "       [-s|-S|-x|-X] [--gc-sections] [--print-gc-sections] [-M]\n"
               "       [-static|-shared|-pie] [-dynamic-linker PATH]\n"
               "       [-soname NAME] [-rpath DIR] [-z KEYWORD] [--version-script FILE]\n"
               "       [--no-undefined-version] [-L DIR] [-l NAME]\n"
               "       [--start-group ... --end-group] [--defsym SYM=VALUE] -o OUTPUT INPUT...\n",
               program_name());
  std::exit(status);
}

}  // namespace

settings parse_command_line(int argc, char** argv) {
  settings s;
  // The struct gives strip and discard no initial value, so both must be set before the loop,
  // which may never touch them.
  s.strip = OBK_STRIP_NONE;
  s.discard = OBK_DISCARD_SEC_MERGE;
  bool in_group = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // Takes the next word and moves i past it, so the loop doesn't read it as an option. The word
    // is taken whatever it looks like: `-o -r` names an output "-r".
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) fatal("option `%s' needs a value", arg.c_str());
      return argv[++i];
    };
    // A lone "-" and an empty argument count as file names, not options.
    if (arg.empty() || arg[0] != '-' || arg == "-") {
      s.inputs.push_back({input_item::file, arg});
    } else if (arg == "-o") {
      s.output = value();
    } else if (arg == "-O") {
      s.output_target = value();
    } else if (arg == "-r") {
      s.relocatable = true;
    } else if (arg == "-e") {
      s.entry = value();
    } else if (arg == "-Ttext") {
      s.ttext = parse_number_or_die(value().c_str(), "-Ttext");
    } else if (arg == "-Tdata") {
      s.tdata = parse_number_or_die(value().c_str(), "-Tdata");
    } else if (arg == "-N") {
      s.omagic = true;
    } else if (arg == "-n") {
      s.nmagic = true;
    } else if (arg == "-s") {
      s.strip = OBK_STRIP_ALL;
    } else if (arg == "-S") {
      s.strip = OBK_STRIP_DEBUGGER;
    } else if (arg == "-x") {
      s.discard = OBK_DISCARD_ALL;
    } else if (arg == "-X") {
      s.discard = OBK_DISCARD_L;
    } else if (arg == "--gc-sections") {
      s.gc_sections = true;
    } else if (arg == "--print-gc-sections") {
      s.print_gc_sections = true;
    } else if (arg == "-M" || arg == "--print-map") {
      s.print_map = true;
    } else if (arg == "-static") {
      // Only archives are searched for -l anyway; the output gets no
      // .eh_frame_hdr.
      s.is_static = true;
    } else if (arg == "-shared" || arg == "-pie") {
      (arg == "-shared" ? s.shared : s.pie) = true;
      s.elf_only.push_back(arg);
    } else if (arg == "-dynamic-linker" || arg == "-soname" || arg == "-rpath") {
      (arg == "-dynamic-linker" ? s.dynamic_linker : arg == "-soname" ? s.soname : s.rpath) =
          value();
      s.elf_only.push_back(arg);
    } else if (arg == "--export-dynamic" || arg == "-E") {
      s.export_dynamic = true;
      s.elf_only.push_back(arg);
    } else if (arg == "--hash-style") {
      const std::string style = value();
      if (style != "sysv" && style != "gnu" && style != "both")
        fatal("unsupported hash style `%s'", style.c_str());
      // Each table is on unless the other was asked for alone: "gnu" gives false and true, "both"
      // gives true and true.
      s.sysv_hash = style != "gnu";
      s.gnu_hash = style != "sysv";
    } else if (arg == "-z") {
      const std::string keyword = value();
      if (keyword == "now")
        s.bind_now = true;
      else if (keyword == "defs")
        s.no_undefined = true;
      else if (keyword == "text")
        s.textrel = OBK_TEXTREL_CHECK_ERROR;
      else if (keyword == "notext")
        s.textrel = OBK_TEXTREL_CHECK_NONE;
      else if (keyword == "noextern-protected-data")
        s.no_extern_protected_data = true;
      else if (keyword == "relro" || keyword == "norelro")
        s.relro = keyword == "relro";
      else
        fatal("unsupported option `-z %s'", keyword.c_str());
      // Reached only by an accepted keyword, recorded with its "-z " so that the entry reads as it
      // was typed.
      s.elf_only.push_back("-z " + keyword);
    } else if (arg == "--version-script") {
      s.version_script = value();
      s.elf_only.push_back(arg);
    } else if (arg == "--no-undefined-version") {
      s.no_undefined_version = true;
    } else if (arg == "-L") {
      s.library_dirs.push_back(value());
    } else if (arg.compare(0, 2, "-L") == 0) {
      s.library_dirs.push_back(arg.substr(2));
    } else if (arg == "-l") {
      s.inputs.push_back({input_item::library, value()});
    } else if (arg.compare(0, 2, "-l") == 0) {
      s.inputs.push_back({input_item::library, arg.substr(2)});
    } else if (arg == "--start-group") {
      // Groups don't nest, so one flag is enough to pair the markers.
      if (in_group) fatal("nested --start-group");
      in_group = true;
      s.inputs.push_back({input_item::group_start, ""});
    } else if (arg == "--end-group") {
      if (!in_group) fatal("--end-group without --start-group");
      in_group = false;
      s.inputs.push_back({input_item::group_end, ""});
    } else if (arg == "--defsym") {
      const std::string def = value();
      // Splits at the first "=": `a=b=1` gives the name "a" and the text "b=1". An eq of 0 means
      // the name is empty.
      const size_t eq = def.find('=');
      if (eq == std::string::npos || eq == 0)
        fatal("--defsym: `%s' is not SYMBOL=VALUE", def.c_str());
      char* end = nullptr;
      const std::string number = def.substr(eq + 1);
      const uint32_t v = obk_parse_address(number.c_str(), &end, 0);
      // `SYM=` has no digits to leave over, so emptiness is tested separately, before end is read.
      if (number.empty() || *end != '\0')
        fatal("--defsym: only numbers are supported as values: `%s'", def.c_str());
      s.defsyms.emplace_back(def.substr(0, eq), v);
    } else if (arg == "-h" || arg == "--help") {
      usage(stdout, 0);
    } else {
      fatal("unsupported option `%s'", arg.c_str());
    }
  }
  if (in_group) fatal("--start-group without --end-group");
  // Tested before the inputs, so a bare command shows the usage text, not "no input files".
  if (s.output.empty()) usage(stderr, 1);
  bool any_input = false;
  // Group markers share the list but bring nothing to link, so an empty group alone is still
  // refused.
  for (const input_item& item : s.inputs)
    any_input |= item.kind == input_item::file || item.kind == input_item::library;
  if (!any_input) fatal("no input files");
  return s;
}

}  // namespace obk_link
