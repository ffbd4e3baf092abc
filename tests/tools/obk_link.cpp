// obk-link: the test suite's stand-in for a link editor.  It links object
// files and archives through the object-file library, as any caller of the
// library's link operations must: it opens the inputs, adds their symbols
// to the output format's link hash table (archives pull in the members that
// define what is still undefined), lays the output out from a fixed default
// layout of ours, defines the few symbols a C runtime expects of a link
// editor, and runs the output format's final link; closing the output
// writes it.
//
//   obk-link [-O OUTPUT-TARGET] [-r] [-e ENTRY] [-Ttext ADDR] [-Tdata ADDR]
//            [-N] [-n] [-s|-S|-x|-X] [--gc-sections] [-static|-shared|-pie]
//            [-dynamic-linker PATH] [-soname NAME] [-rpath DIR] [-z now]
//            [--version-script FILE] [--no-undefined-version]
//            [-L DIR] [-l NAME] [--start-group ... --end-group]
//            [--defsym SYM=VALUE] -o OUTPUT INPUT...
//
// Values follow their option as the next argument; -L and -l also take
// theirs attached (-Ldir, -lname).  -N asks for text and data in one
// writable segment, -n for a write-protected text that is not paged
// (the a.out OMAGIC and NMAGIC layouts); the default for a.out is paged.
//
// The layout: the output sections ".text" (code, and for a.out also the
// read-only data), ".rodata" (not for a.out), ".data" (data and the
// constructor arrays) and ".bss" (zero-filled data and the common
// symbols), in this order, each input section placed at its alignment and
// the gaps of sections with contents filled with zeros.  An allocated input
// section of another name becomes an output section of its own after the
// standard section of its kind (for a.out it joins that section);
// sections that are not allocated are left out.  Addresses start at -Ttext
// (default 0; paged a.out: the page size plus the header size) and follow
// on; -Tdata places ".data".  The entry is -e (a symbol or a number),
// else "_start", else the start of ".text"; only a missing symbol named
// by -e is reported.
//
// Symbols defined for a C runtime (not in a relocatable link), each only
// where an input refers to it and none defines it: etext, _etext, __etext (end of ".text"), edata,
// _edata (end of ".data"), __bss_start, end, _end (start and end of
// ".bss"), __preinit_array_start/_end, __init_array_start/_end and
// __fini_array_start/_end around the constructor arrays, and __start_NAME
// and __stop_NAME for an output section whose name is a C identifier.
//
// A version script names version nodes in order, each "NAME { global:
// PATTERN; ... local: PATTERN; ... } [NEEDED];" (an anonymous node has no
// name); patterns are shell globs.  --no-undefined-version makes a literal
// pattern that no input defines an error.  -z noextern-protected-data
// reports copy relocations against protected data.
//
// Exit status 0, or 1 after any error (the output is then removed).
#include <fnmatch.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "obk/elf.h"
#include "obk/link/elf_link.h"
#include "obk/obk.h"
#include "obk/obk_link.h"
#include "obk/obk_symbols.h"
#include "support/alloc.h"
#include "tarnel/common/tool_common.h"
#include "tests/tools/test_tool.h"

namespace {

// ---------------------------------------------------------------------------
// Command line

struct input_item {
  enum kind_t { file, library, group_start, group_end } kind;
  std::string text;
};

struct settings {
  std::string output_target;  // empty: the library's default target
  std::string output;
  bool relocatable = false;
  std::optional<std::string> entry;
  std::optional<uint32_t> ttext, tdata;
  bool omagic = false, nmagic = false;
  int strip = OBK_STRIP_NONE;
  int discard = OBK_DISCARD_SEC_MERGE;
  bool gc_sections = false;
  bool is_static = false;
  // Options of a dynamic ELF link; refused for other outputs.
  std::vector<std::string> elf_only;
  bool shared = false, pie = false;
  std::optional<std::string> dynamic_linker, soname, rpath;
  bool bind_now = false, no_undefined = false, export_dynamic = false;
  int textrel = -1;  // -z text / -z notext; -1: warn for position-independent outputs
  bool sysv_hash = true, gnu_hash = true;
  std::optional<std::string> version_script;
  bool no_undefined_version = false, no_extern_protected_data = false;
  std::vector<std::string> library_dirs;
  std::vector<std::pair<std::string, uint32_t>> defsyms;
  std::vector<input_item> inputs;
};

[[noreturn]] void usage(FILE* stream, int status) {
  std::fprintf(stream,
               "Usage: %s [-O OUTPUT-TARGET] [-r] [-e ENTRY] [-Ttext ADDR] [-Tdata ADDR] [-N] "
               "[-n]\n"
               "       [-s|-S|-x|-X] [--gc-sections] [-static|-shared|-pie] "
               "[-dynamic-linker PATH]\n"
               "       [-soname NAME] [-rpath DIR] [-z now] [--version-script FILE]\n"
               "       [--no-undefined-version] [-L DIR] [-l NAME]\n"
               "       [--start-group ... --end-group] [--defsym SYM=VALUE] -o OUTPUT INPUT...\n",
               program_name());
  std::exit(status);
}

settings parse_command_line(int argc, char** argv) {
  settings s;
  bool in_group = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) fatal("option `%s' needs a value", arg.c_str());
      return argv[++i];
    };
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
      else
        fatal("unsupported option `-z %s'", keyword.c_str());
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
      if (in_group) fatal("nested --start-group");
      in_group = true;
      s.inputs.push_back({input_item::group_start, ""});
    } else if (arg == "--end-group") {
      if (!in_group) fatal("--end-group without --start-group");
      in_group = false;
      s.inputs.push_back({input_item::group_end, ""});
    } else if (arg == "--defsym") {
      const std::string def = value();
      const size_t eq = def.find('=');
      if (eq == std::string::npos || eq == 0)
        fatal("--defsym: `%s' is not SYMBOL=VALUE", def.c_str());
      char* end = nullptr;
      const std::string number = def.substr(eq + 1);
      const uint32_t v = obk_parse_address(number.c_str(), &end, 0);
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
  if (s.output.empty()) usage(stderr, 1);
  bool any_input = false;
  for (const input_item& item : s.inputs)
    any_input |= item.kind == input_item::file || item.kind == input_item::library;
  if (!any_input) fatal("no input files");
  return s;
}

// ---------------------------------------------------------------------------
// Messages

bool g_errors = false;

std::string handle_name(const obk_handle* h) { return obk_get_archive_filename(h); }

// "file:(section+0xADDR)", "file", or "" without a handle.
std::string where(const obk_handle* h, const obk_section* s, uint32_t address) {
  if (h == nullptr) return "";
  std::string text = handle_name(h);
  if (s != nullptr) {
    char tail[32];
    std::snprintf(tail, sizeof tail, "+0x%x)", static_cast<unsigned>(address));
    text += ":(" + std::string(s->name) + tail;
  }
  return text;
}

// A library step that failed: its error, or, when it set none, what the
// step was (a failure never passes without a word).  Callers clear the
// error before the step, so that no code left by an earlier one shows.
void step_failed(const char* file, const char* step) {
  if (obk_current_error() != OBK_ERR_NONE)
    report_obk_error(file);
  else
    report_non_fatal("%s: %s failed", file, step);
}

void message(const std::string& text) {
  std::fflush(stdout);
  std::fprintf(stderr, "%s: %s\n", program_name(), text.c_str());
}

void error_at(const std::string& place, const std::string& text) {
  g_errors = true;
  message(place.empty() ? text : place + ": " + text);
}

// The formatter of the message callback: printf conversions, and the link
// editor's own: %X (an error), %F (the link ends), %P (the program name),
// %pB (a file), %pA (a section), %pT (a symbol name), %pR (a relocation),
// %V (an address), %E (the library's current error).
std::string format_link_message(const char* format, va_list args, bool* error, bool* fatal_end) {
  std::string out;
  for (const char* p = format; *p != '\0'; ++p) {
    if (*p != '%') {
      out += *p;
      continue;
    }
    const char* start = p++;
    switch (*p) {
      case '\0':
        return out;
      case '%':
        out += '%';
        continue;
      case 'X':
        *error = true;
        continue;
      case 'F':
        *fatal_end = true;
        continue;
      case 'P':
        out += program_name();
        continue;
      case 'E':
        out += obk_error_message(obk_current_error());
        continue;
      case 'V': {
        char text[16];
        std::snprintf(text, sizeof text, "%08x", va_arg(args, unsigned));
        out += text;
        continue;
      }
      case 'p':
        if (p[1] == 'B') {
          ++p;
          auto* h = va_arg(args, obk_handle*);
          out += h != nullptr ? handle_name(h) : "*unknown*";
          continue;
        }
        if (p[1] == 'A') {
          ++p;
          auto* s = va_arg(args, obk_section*);
          out += s != nullptr ? s->name : "*unknown*";
          continue;
        }
        if (p[1] == 'T') {
          ++p;
          auto* name = va_arg(args, const char*);
          out += name != nullptr ? name : "*unknown*";
          continue;
        }
        if (p[1] == 'R') {
          ++p;
          auto* r = va_arg(args, obk_reloc_entry*);
          out += r != nullptr && r->howto != nullptr && r->howto->name != nullptr
                     ? r->howto->name
                     : "*unknown*";
          continue;
        }
        break;
      default:
        break;
    }
    // A plain conversion: flags, width, precision and length, then the
    // conversion letter, printed with the argument of its type.
    while (std::strchr("-+ #0123456789.", *p) != nullptr && *p != '\0') ++p;
    int longs = 0;
    bool size_t_length = false;
    while (*p == 'l' || *p == 'h' || *p == 'z') {
      if (*p == 'l') ++longs;
      if (*p == 'z') size_t_length = true;
      ++p;
    }
    if (*p == '\0') return out;
    const std::string spec(start, p + 1);
    char text[512];
    switch (*p) {
      case 'd':
      case 'i':
        if (longs >= 2)
          std::snprintf(text, sizeof text, spec.c_str(), va_arg(args, long long));
        else if (longs == 1 || size_t_length)
          std::snprintf(text, sizeof text, spec.c_str(), va_arg(args, long));
        else
          std::snprintf(text, sizeof text, spec.c_str(), va_arg(args, int));
        break;
      case 'u':
      case 'x':
      case 'X':
      case 'o':
        if (longs >= 2)
          std::snprintf(text, sizeof text, spec.c_str(), va_arg(args, unsigned long long));
        else if (longs == 1 || size_t_length)
          std::snprintf(text, sizeof text, spec.c_str(), va_arg(args, unsigned long));
        else
          std::snprintf(text, sizeof text, spec.c_str(), va_arg(args, unsigned));
        break;
      case 'c':
        std::snprintf(text, sizeof text, spec.c_str(), va_arg(args, int));
        break;
      case 's': {
        const char* str = va_arg(args, const char*);
        std::snprintf(text, sizeof text, spec.c_str(), str != nullptr ? str : "(null)");
        break;
      }
      default:
        text[0] = '\0';
        break;
    }
    out += text;
  }
  return out;
}

// ---------------------------------------------------------------------------
// Link callbacks

struct link_state;
link_state* g_link = nullptr;

struct link_state {
  std::string output_path;
  obk_link_info info{};
  obk_handle** tail = nullptr;  // where the next input goes on the chain
};

void chain_input(obk_handle* h) {
  h->link.next = nullptr;
  *g_link->tail = h;
  g_link->tail = &h->link.next;
  g_link->info.input_bfds_tail = g_link->tail;
}

void drop_duplicates(obk_handle* h);

bool cb_add_archive_element(obk_link_info*, obk_handle* member, const char*, obk_handle**) {
  chain_input(member);
  drop_duplicates(member);
  return true;
}

void cb_multiple_definition(obk_link_info*, obk_link_hash_entry* h, obk_handle* abfd,
                            obk_section* section, uint32_t value) {
  std::string text = "multiple definition of `" + std::string(h->root.string) + "'";
  if ((h->type == obk_link_hash_defined || h->type == obk_link_hash_defweak) &&
      h->u.def.section->owner != nullptr)
    text += "; " + where(h->u.def.section->owner, h->u.def.section, h->u.def.value) +
            ": first defined here";
  error_at(where(abfd, section, value), text);
}

void cb_multiple_common(obk_link_info*, obk_link_hash_entry*, obk_handle*, obk_link_hash_type,
                        uint32_t) {}

void cb_add_to_set(obk_link_info*, obk_link_hash_entry* h, obk_reloc_code, obk_handle* abfd,
                   obk_section*, uint32_t) {
  error_at(abfd != nullptr ? handle_name(abfd) : "",
           "set element of `" + std::string(h->root.string) + "' is not supported");
}

void cb_constructor(obk_link_info*, bool, const char*, obk_handle*, obk_section*, uint32_t) {}

bool cb_warning(obk_link_info*, const char* text, const char*, obk_handle* abfd,
                obk_section* section, uint32_t address) {
  const std::string place = where(abfd, section, address);
  message((place.empty() ? "" : place + ": ") + "warning: " + text);
  return true;
}

void cb_undefined_symbol(obk_link_info*, const char* name, obk_handle* abfd,
                         obk_section* section, uint32_t address, bool is_error) {
  const std::string text = "undefined reference to `" + std::string(name) + "'";
  if (is_error)
    error_at(where(abfd, section, address), text);
  else
    message(where(abfd, section, address) + ": warning: " + text);
}

void cb_reloc_overflow(obk_link_info*, obk_link_hash_entry* h, const char* name,
                       const char* reloc_name, uint32_t, obk_handle* abfd, obk_section* section,
                       uint32_t address) {
  std::string text = "relocation truncated to fit: ";
  text += reloc_name != nullptr ? reloc_name : "*unknown*";
  const char* target = h != nullptr ? h->root.string : name;
  if (target != nullptr) text += " against `" + std::string(target) + "'";
  error_at(where(abfd, section, address), text);
}

void cb_reloc_dangerous(obk_link_info*, const char* text, obk_handle* abfd, obk_section* section,
                        uint32_t address) {
  error_at(where(abfd, section, address), std::string("dangerous relocation: ") + text);
}

void cb_unattached_reloc(obk_link_info*, const char* name, obk_handle* abfd,
                         obk_section* section, uint32_t address) {
  error_at(where(abfd, section, address),
           "reloc refers to symbol `" + std::string(name) + "' which is not being output");
}

bool cb_notice(obk_link_info*, obk_link_hash_entry*, obk_link_hash_entry*, obk_handle*,
               obk_section*, uint32_t, uint32_t) {
  return true;
}

void cb_message(obk_link_info*, const char* format, ...) {
  va_list args;
  va_start(args, format);
  bool error = false, fatal_end = false;
  std::string text = format_link_message(format, args, &error, &fatal_end);
  va_end(args);
  while (!text.empty() && text.back() == '\n') text.pop_back();
  std::fflush(stdout);
  std::fprintf(stderr, "%s\n", text.c_str());
  if (error || fatal_end) g_errors = true;
  if (fatal_end) {
    // The link ends here, as a link editor's does, without its output.
    unlink(g_link->output_path.c_str());
    std::exit(1);
  }
}

void cb_quiet(obk_link_info*, const char*, ...) {}

bool cb_segment(obk_link_info*, obk_handle*, obk_section*, obk_section*, bool new_segment) {
  return new_segment;
}

const obk_link_callbacks callbacks = {
    cb_add_archive_element, cb_multiple_definition, cb_multiple_common, cb_add_to_set,
    cb_constructor,         cb_warning,             cb_undefined_symbol, cb_reloc_overflow,
    cb_reloc_dangerous,     cb_unattached_reloc,    cb_notice,           cb_message,
    cb_quiet,               cb_quiet,               cb_segment,
};

// ---------------------------------------------------------------------------
// Version scripts

// The nodes of the script and the texts they point at, kept for the whole
// link (the library holds pointers into them).
struct version_script {
  std::deque<obk_elf_version_node> nodes;
  std::deque<elf_version_pattern> patterns;
  std::deque<elf_version_requirement> needs;
  std::deque<std::string> texts;
};
version_script g_script;

elf_version_pattern* match_version_pattern(elf_version_pattern_list* list,
                                           elf_version_pattern* prev, const char* name) {
  for (elf_version_pattern* p = prev != nullptr ? prev->next : list->list; p != nullptr;
       p = p->next)
    if (fnmatch(p->pattern, name, 0) == 0) return p;
  return nullptr;
}

// Words and the punctuation "{", "}", ";", ":"; comments (# to the end of
// the line, /* ... */) are skipped.
std::vector<std::string> script_tokens(const std::string& text) {
  std::vector<std::string> tokens;
  for (size_t i = 0; i < text.size();) {
    const char c = text[i];
    if (std::isspace(static_cast<unsigned char>(c))) {
      ++i;
    } else if (c == '#') {
      i = text.find('\n', i);
      if (i == std::string::npos) break;
    } else if (text.compare(i, 2, "/*") == 0) {
      i = text.find("*/", i + 2);
      if (i == std::string::npos) break;
      i += 2;
    } else if (std::strchr("{};:", c) != nullptr) {
      tokens.emplace_back(1, c);
      ++i;
    } else {
      size_t end = i;
      while (end < text.size() && !std::isspace(static_cast<unsigned char>(text[end])) &&
             std::strchr("{};:#", text[end]) == nullptr)
        ++end;
      tokens.push_back(text.substr(i, end - i));
      i = end;
    }
  }
  return tokens;
}

void append_pattern(elf_version_pattern_list* list, const std::string& text) {
  const char* stored = g_script.texts.emplace_back(text).c_str();
  elf_version_pattern& p = g_script.patterns.emplace_back();
  p = elf_version_pattern{};
  p.pattern = stored;
  p.literal = std::strpbrk(stored, "*?[") == nullptr;
  elf_version_pattern** tail = &list->list;
  while (*tail != nullptr) tail = &(*tail)->next;
  *tail = &p;
}

// Reads the script into g_script; false after a message.
bool read_version_script(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) {
    report_non_fatal("%s: %s", path.c_str(), std::strerror(errno));
    return false;
  }
  std::string text;
  char buffer[4096];
  for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, f)) > 0;) text.append(buffer, n);
  std::fclose(f);
  const std::vector<std::string> tokens = script_tokens(text);
  auto syntax = [&](size_t at) {
    report_non_fatal("%s: syntax error in version script near `%s'", path.c_str(),
                     at < tokens.size() ? tokens[at].c_str() : "end of file");
    return false;
  };
  uint32_t named = 0;
  for (size_t i = 0; i < tokens.size();) {
    obk_elf_version_node& node = g_script.nodes.emplace_back();
    node = obk_elf_version_node{};
    node.name = "";
    if (tokens[i] != "{") node.name = g_script.texts.emplace_back(tokens[i++]).c_str();
    node.vernum = node.name[0] == '\0' ? 0 : ++named;
    node.name_indx = ~0u;
    node.match = match_version_pattern;
    if (i >= tokens.size() || tokens[i] != "{") return syntax(i);
    elf_version_pattern_list* list = &node.globals;
    for (++i; i < tokens.size() && tokens[i] != "}";) {
      if ((tokens[i] == "global" || tokens[i] == "local") && i + 1 < tokens.size() &&
          tokens[i + 1] == ":") {
        list = tokens[i] == "global" ? &node.globals : &node.locals;
        i += 2;
      } else if (std::strchr("{};:", tokens[i][0]) == nullptr && i + 1 < tokens.size() &&
                 tokens[i + 1] == ";") {
        append_pattern(list, tokens[i]);
        i += 2;
      } else {
        return syntax(i);
      }
    }
    if (i >= tokens.size()) return syntax(i);
    ++i;
    for (; i < tokens.size() && tokens[i] != ";"; ++i) {
      obk_elf_version_node* needed = nullptr;
      for (obk_elf_version_node& other : g_script.nodes)
        if (&other != &node && tokens[i] == other.name) needed = &other;
      if (needed == nullptr) {
        report_non_fatal("%s: version node `%s' not defined before it is needed", path.c_str(),
                         tokens[i].c_str());
        return false;
      }
      elf_version_requirement& need = g_script.needs.emplace_back();
      need = elf_version_requirement{node.deps, needed};
      node.deps = &need;
    }
    if (i >= tokens.size()) return syntax(i);
    ++i;
    if (g_script.nodes.size() > 1) g_script.nodes[g_script.nodes.size() - 2].next = &node;
  }
  return true;
}

// ---------------------------------------------------------------------------
// Inputs

struct opened_inputs {
  std::vector<obk_handle*> handles;  // top-level files, closed at the end
  ~opened_inputs() {
    for (auto it = handles.rbegin(); it != handles.rend(); ++it) obk_close(*it);
  }
};

// A text file that no format recognises is taken for a script of another
// link editor (a system's libc.so is one).
bool looks_like_text(const char* path) {
  FILE* f = std::fopen(path, "rb");
  if (f == nullptr) return false;
  unsigned char buffer[256];
  const size_t got = std::fread(buffer, 1, sizeof buffer, f);
  std::fclose(f);
  if (got == 0) return false;
  for (size_t i = 0; i < got; ++i)
    if (!std::isprint(buffer[i]) && !std::isspace(buffer[i])) return false;
  return true;
}

std::string find_library(const settings& s, const std::string& name) {
  for (const std::string& dir : s.library_dirs) {
    const std::string path = dir + "/lib" + name + ".a";
    if (access(path.c_str(), R_OK) == 0) return path;
  }
  return "";
}

// An ELF link drops duplicate link-once sections and groups of an object
// before its symbols are added, so that symbols of dropped sections are
// not taken for definitions.
void drop_duplicates(obk_handle* h) {
  obk_link_info* info = &g_link->info;
  if (info->output_bfd->target->flavour != obk_target_elf_flavour ||
      h->target->flavour != obk_target_elf_flavour)
    return;
  for (obk_section* s = h->sections; s != nullptr; s = s->next)
    h->target->section_already_linked(h, s, info);
}

bool add_input(obk_handle* h, bool archive) {
  if (!archive) {
    chain_input(h);
    drop_duplicates(h);
  }
  obk_set_error(OBK_ERR_NONE);
  if (!h->target->link_add_symbols(h, &g_link->info)) {
    step_failed(h->filename, "adding symbols");
    g_errors = true;
    return false;
  }
  return true;
}

obk_handle* open_input(const std::string& path, bool* is_archive) {
  obk_handle* h = obk_open_read(path.c_str(), nullptr);
  if (h == nullptr) {
    report_obk_error(path.c_str());
    return nullptr;
  }
  if (obk_detect_format(h, obk_archive)) {
    *is_archive = true;
    return h;
  }
  char** matching = nullptr;
  if (obk_detect_format_with_candidates(h, obk_object, &matching)) {
    *is_archive = false;
    return h;
  }
  const obk_error code = obk_current_error();
  if (code == OBK_ERR_UNRECOGNIZED && looks_like_text(path.c_str())) {
    report_non_fatal("%s: scripts of a link editor are not read; name the files it names",
                     path.c_str());
  } else {
    report_obk_error(path.c_str());
    if (code == OBK_ERR_AMBIGUOUS && matching != nullptr) print_matching_formats(matching);
  }
  std::free(matching);
  obk_close(h);
  return nullptr;
}

bool load_inputs(const settings& s, obk_handle* output, opened_inputs& opened) {
  std::vector<obk_handle*> group;  // the archives of the open group
  bool in_group = false;
  bool arch_set = false;
  for (const input_item& item : s.inputs) {
    if (item.kind == input_item::group_start) {
      in_group = true;
      group.clear();
      continue;
    }
    if (item.kind == input_item::group_end) {
      // Search the group's archives again while they bring in members that
      // leave new undefined symbols.
      for (;;) {
        obk_link_hash_entry* tail = g_link->info.hash->undefs_tail;
        for (obk_handle* archive : group)
          if (!add_input(archive, true)) return false;
        if (g_link->info.hash->undefs_tail == tail) break;
      }
      in_group = false;
      continue;
    }
    std::string path = item.text;
    if (item.kind == input_item::library) {
      path = find_library(s, item.text);
      if (path.empty()) {
        report_non_fatal("cannot find -l%s", item.text.c_str());
        return false;
      }
    }
    bool archive = false;
    obk_handle* h = open_input(path, &archive);
    if (h == nullptr) return false;
    opened.handles.push_back(h);
    if (!archive && !arch_set) {
      // The output takes the architecture of the first object.
      output->target->set_arch_mach(output, obk_handle_arch(h), obk_handle_mach(h));
      arch_set = true;
    }
    if (!add_input(h, archive)) return false;
    if (!archive && !output->target->merge_private_file_data(h, &g_link->info)) {
      report_obk_error(h->filename);
      return false;
    }
    if (archive && in_group) group.push_back(h);
  }
  return true;
}

// ---------------------------------------------------------------------------
// Layout

struct layout_item {
  const char* symbols_before;  // space-separated names defined at the start
  const char* patterns;        // input section names (globs), space-separated
  const char* symbols_after;   // names defined after these inputs
  const char* except = nullptr;  // names the patterns do not take
};

struct standard_section {
  const char* name;
  uint32_t flags;
  std::vector<layout_item> items;
};

constexpr uint32_t kTextFlags =
    OBK_SEC_ALLOC | OBK_SEC_LOAD | OBK_SEC_READONLY | OBK_SEC_CODE | OBK_SEC_HAS_CONTENTS;
constexpr uint32_t kRodataFlags =
    OBK_SEC_ALLOC | OBK_SEC_LOAD | OBK_SEC_READONLY | OBK_SEC_DATA | OBK_SEC_HAS_CONTENTS;
constexpr uint32_t kDataFlags = OBK_SEC_ALLOC | OBK_SEC_LOAD | OBK_SEC_DATA | OBK_SEC_HAS_CONTENTS;

const std::vector<layout_item> kDataItems = {
    {nullptr, ".data .data.* .gnu.linkonce.d.*", nullptr},
    {"__preinit_array_start", ".preinit_array", "__preinit_array_end"},
    {"__init_array_start", ".init_array .init_array.*", "__init_array_end"},
    {"__fini_array_start", ".fini_array .fini_array.*", "__fini_array_end"},
    {nullptr, nullptr, "edata _edata"},
};
const std::vector<layout_item> kBssItems = {
    {"__bss_start", ".bss .bss.* .gnu.linkonce.b.*", nullptr},
    {nullptr, "COMMON", "end _end"},
};

// a.out has text, data and bss alone: read-only data goes with the code.
std::vector<standard_section> aout_layout() {
  return {
      {".text", kTextFlags,
       {{nullptr,
         ".text .text.* .gnu.linkonce.t.* .init .fini .rodata .rodata.* .gnu.linkonce.r.*",
         "etext _etext __etext"}}},
      {".data", kDataFlags, kDataItems},
      {".bss", OBK_SEC_ALLOC, kBssItems},
  };
}

std::vector<standard_section> plain_layout() {
  return {
      {".text", kTextFlags,
       {{nullptr, ".text .text.* .gnu.linkonce.t.* .init .fini", "etext _etext __etext"}}},
      {".rodata", kRodataFlags, {{nullptr, ".rodata .rodata.* .gnu.linkonce.r.*", nullptr}}},
      {".data", kDataFlags, kDataItems},
      {".bss", OBK_SEC_ALLOC, kBssItems},
  };
}

// The runs that both ELF layouts share: the program's code ...
std::vector<standard_section> elf_code() {
  return {
      {".text", kTextFlags,
       {{nullptr,
         ".text.unlikely .text.unlikely.* .text.startup .text.startup.* .text.hot .text.hot.* "
         ".text .text.* .gnu.linkonce.t.*",
         nullptr}}},
      {".fini", kTextFlags, {{nullptr, ".fini", "etext _etext __etext"}}},
      {".rodata", kRodataFlags, {{nullptr, ".rodata .rodata.* .gnu.linkonce.r.*", nullptr}}},
  };
}

// ... and its thread-local data, constructor arrays and data made
// read-only after relocation.
std::vector<standard_section> elf_tls_and_arrays() {
  constexpr uint32_t kTls = OBK_SEC_THREAD_LOCAL;
  return {
      {".tdata", kDataFlags | kTls, {{nullptr, ".tdata .tdata.* .gnu.linkonce.td.*", nullptr}}},
      {".tbss", OBK_SEC_ALLOC | kTls,
       {{nullptr, ".tbss .tbss.* .gnu.linkonce.tb.* .tcommon", nullptr}}},
      {".preinit_array", kDataFlags,
       {{"__preinit_array_start", ".preinit_array", "__preinit_array_end"}}},
      {".init_array", kDataFlags,
       {{"__init_array_start", ".init_array.* .init_array", "__init_array_end"}}},
      {".fini_array", kDataFlags,
       {{"__fini_array_start", ".fini_array.* .fini_array", "__fini_array_end"}}},
      {".data.rel.ro", kDataFlags,
       {{nullptr, ".data.rel.ro.local .data.rel.ro.local.* .data.rel.ro .data.rel.ro.*", nullptr}}},
  };
}

std::vector<standard_section> joined(std::initializer_list<std::vector<standard_section>> runs) {
  std::vector<standard_section> all;
  for (const std::vector<standard_section>& run : runs) all.insert(all.end(), run.begin(), run.end());
  return all;
}

standard_section only(const char* name, uint32_t flags) {
  return standard_section{name, flags, {{nullptr, name, nullptr}}};
}

// ELF: the C runtime's sections in the order a program's segments want
// them (code, read-only data, thread-local data, then writable data), the
// linker-made GOT, PLT and IFUNC sections among them.
std::vector<standard_section> elf_layout() {
  return joined({
      {only(".init", kTextFlags),
       {".plt", kTextFlags, {{nullptr, ".plt .iplt .plt.got .plt.sec", nullptr}}}},
      elf_code(),
      {{".rel.iplt", kRodataFlags, {{"__rel_iplt_start", ".rel.iplt", "__rel_iplt_end"}}},
       only(".eh_frame", kRodataFlags),
       {".gcc_except_table", kRodataFlags,
        {{nullptr, ".gcc_except_table .gcc_except_table.*", nullptr}}}},
      elf_tls_and_arrays(),
      {only(".got", kDataFlags),
       {".got.plt", kDataFlags, {{nullptr, ".got.plt .igot.plt", nullptr}}},
       {".data", kDataFlags, {{nullptr, ".data .data.* .gnu.linkonce.d.*", "edata _edata"}}},
       {".bss", OBK_SEC_ALLOC, kBssItems}},
  });
}

// A dynamic ELF output: what the dynamic loader reads first (interpreter,
// notes, symbols, hash tables, versions, relocations), then the code, the
// read-only data with the exception-frame lookup table, thread-local data,
// and the writable data with .dynamic and the GOT before the rest.
std::vector<standard_section> elf_dynamic_layout() {
  return joined({
      {only(".interp", kRodataFlags), only(".hash", kRodataFlags),
       only(".gnu.hash", kRodataFlags), only(".dynsym", kRodataFlags),
       only(".dynstr", kRodataFlags), only(".gnu.version", kRodataFlags),
       only(".gnu.version_d", kRodataFlags), only(".gnu.version_r", kRodataFlags),
       // Every dynamic relocation but the PLT's.
       {".rel.dyn", kRodataFlags, {{nullptr, ".rel.*", nullptr, ".rel.plt .rel.iplt"}}},
       {".rel.plt", kRodataFlags,
        {{nullptr, ".rel.plt", nullptr}, {"__rel_iplt_start", ".rel.iplt", "__rel_iplt_end"}}},
       only(".init", kTextFlags), {".plt", kTextFlags, {{nullptr, ".plt .iplt", nullptr}}},
       only(".plt.got", kTextFlags), only(".plt.sec", kTextFlags)},
      elf_code(),
      {only(".eh_frame_hdr", kRodataFlags), only(".eh_frame", kRodataFlags),
       {".gcc_except_table", kRodataFlags,
        {{nullptr, ".gcc_except_table .gcc_except_table.*", nullptr}}}},
      elf_tls_and_arrays(),
      {only(".dynamic", kDataFlags), only(".got", kDataFlags),
       {".got.plt", kDataFlags, {{nullptr, ".got.plt .igot.plt", nullptr}}},
       {".data", kDataFlags, {{nullptr, ".data .data.* .gnu.linkonce.d.*", "edata _edata"}}},
       {".bss", OBK_SEC_ALLOC,
        {{"__bss_start", ".dynbss .bss .bss.* .gnu.linkonce.b.*", nullptr},
         {nullptr, "COMMON", "end _end"}}}},
  });
}

bool matches_any(const char* patterns, const char* name) {
  if (patterns == nullptr) return false;
  std::string list = patterns;
  size_t at = 0;
  while (at < list.size()) {
    size_t end = list.find(' ', at);
    if (end == std::string::npos) end = list.size();
    const std::string pattern = list.substr(at, end - at);
    if (fnmatch(pattern.c_str(), name, 0) == 0) return true;
    at = end + 1;
  }
  return false;
}

// One output section as laid out: its input sections (in order), with the
// symbols to define at offsets inside it.
struct placed_symbol {
  std::string name;
  uint32_t offset;
  size_t after_inputs;  // how many of the section's inputs precede it
};
struct output_plan {
  std::string name;
  uint32_t flags = 0;
  bool standard = false;
  bool group_member = false;  // a member of a kept section group: alone in its output section
  bool all_readonly = true;
  std::vector<obk_section*> inputs;
  std::vector<placed_symbol> symbols;
  obk_section* section = nullptr;
  uint32_t size = 0;
  uint32_t alignment_power = 0;
};

// Which standard section an input section of no standard name joins.
int kind_of(const obk_section* s) {
  if ((s->flags & OBK_SEC_CODE) != 0) return 0;
  if ((s->flags & OBK_SEC_HAS_CONTENTS) == 0) return 3;
  if ((s->flags & OBK_SEC_READONLY) != 0) return 1;
  return 2;
}

bool is_c_identifier(const std::string& name) {
  if (name.empty() || std::isdigit(static_cast<unsigned char>(name[0]))) return false;
  for (char c : name)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_') return false;
  return true;
}

uint32_t align_up(uint32_t value, uint32_t power) {
  const uint32_t a = power >= 32 ? 0 : (1u << power);
  return a <= 1 ? value : (value + a - 1) & ~(a - 1);
}

void place(output_plan& plan, obk_section* isec) {
  plan.size = align_up(plan.size, isec->alignment_power);
  isec->output_offset = plan.size;
  plan.size += isec->size;
  plan.alignment_power = std::max(plan.alignment_power, isec->alignment_power);
  plan.inputs.push_back(isec);
  const uint32_t kept = OBK_SEC_ALLOC | OBK_SEC_LOAD | OBK_SEC_CODE | OBK_SEC_DATA |
                        OBK_SEC_HAS_CONTENTS | OBK_SEC_THREAD_LOCAL;
  plan.flags |= isec->flags & kept;
  if ((isec->flags & OBK_SEC_READONLY) == 0) plan.all_readonly = false;
}

void add_symbols_at(output_plan& plan, const char* names) {
  if (names == nullptr) return;
  std::string list = names;
  size_t at = 0;
  while (at < list.size()) {
    size_t end = list.find(' ', at);
    if (end == std::string::npos) end = list.size();
    plan.symbols.push_back({list.substr(at, end - at), plan.size, plan.inputs.size()});
    at = end + 1;
  }
}

// The output sections in order, with every input section of the link
// placed in one of them or left out (its output section is then the
// absolute section, which marks it discarded).
std::vector<output_plan> plan_layout(bool aout, bool elf, bool dynamic, obk_link_info* info) {
  const std::vector<standard_section> standard = aout      ? aout_layout()
                                                 : dynamic ? elf_dynamic_layout()
                                                 : elf     ? elf_layout()
                                                           : plain_layout();
  std::vector<obk_section*> all;
  for (obk_handle* in = info->input_bfds; in != nullptr; in = in->link.next)
    for (obk_section* s = in->sections; s != nullptr; s = s->next) {
      // An ELF link has dropped duplicates by now (their output section is
      // the absolute section).
      if (!elf) s->output_section = nullptr;
      s->output_offset = 0;
      all.push_back(s);
    }
  // The linker-made sections of an ELF link (GOT, PLT, IFUNC) are placed
  // like input sections.
  if (obk_elf_link_hash_table* htab = elf ? obk_elf_link_table(info) : nullptr;
      htab != nullptr && htab->dyn_owner != nullptr) {
    bool chained = false;
    for (obk_handle* in = info->input_bfds; in != nullptr; in = in->link.next)
      chained |= in == htab->dyn_owner;
    if (!chained)
      for (obk_section* s = htab->dyn_owner->sections; s != nullptr; s = s->next) all.push_back(s);
  }
  // A relocatable ELF link keeps section groups: each kept group and each
  // of its members becomes an output section of its own, so that the link
  // that takes the output can still choose one copy of the group.
  const bool keep_groups = elf && !info->resolve_section_groups;
  auto group_member = [&](const obk_section* s) {
    return keep_groups && s->owner->target->flavour == obk_target_elf_flavour &&
           elf_section_data(s) != nullptr && elf_section_data(s)->sec_group != nullptr;
  };
  // Sections left out: excluded, not allocated, or a duplicate of a
  // link-once section already kept (an ELF link decided those while adding
  // symbols).
  std::vector<bool> placed(all.size(), false);
  std::vector<output_plan> groups;
  for (size_t i = 0; i < all.size(); ++i) {
    obk_section* s = all[i];
    obk_handle* in = s->owner;
    const bool is_group = (s->flags & OBK_SEC_GROUP) != 0;
    const bool dropped =
        elf ? (s->output_section != nullptr && obk_is_abs_section(s->output_section)) ||
                  (is_group && !keep_groups) || (s->owner->file_flags & OBK_FILE_DYNAMIC) != 0 ||
                  (info->gc_sections && !s->gc_mark && (s->flags & OBK_SEC_ALLOC) != 0)
            : in->target->section_already_linked(in, s, info);
    if ((s->flags & OBK_SEC_EXCLUDE) != 0 || ((s->flags & OBK_SEC_ALLOC) == 0 && !is_group) ||
        dropped) {
      s->output_section = obk_abs_section();
      placed[i] = true;
    } else if (is_group) {
      output_plan plan;
      plan.name = s->name;
      plan.flags = s->flags;
      plan.all_readonly = false;
      place(plan, s);
      groups.push_back(std::move(plan));
      placed[i] = true;
    }
  }

  std::vector<output_plan> plans;
  for (const standard_section& std_section : standard) {
    output_plan plan;
    plan.name = std_section.name;
    plan.flags = std_section.flags;
    plan.standard = true;
    plan.all_readonly = (std_section.flags & OBK_SEC_READONLY) != 0;
    for (const layout_item& item : std_section.items) {
      add_symbols_at(plan, item.symbols_before);
      for (size_t i = 0; i < all.size(); ++i)
        if (!placed[i] && !group_member(all[i]) && matches_any(item.patterns, all[i]->name) &&
            !matches_any(item.except, all[i]->name)) {
          placed[i] = true;
          place(plan, all[i]);
        }
      add_symbols_at(plan, item.symbols_after);
    }
    plans.push_back(std::move(plan));
  }

  // Allocated sections of other names: code, read-only data, data and
  // zero-filled data each go after the standard section of their kind.
  static constexpr size_t aout_target[4] = {0, 0, 1, 2};
  // The standard section each kind of orphan follows; notes of a dynamic
  // output follow the interpreter's name, as the loader reads them early.
  size_t anchor[5] = {0, 1, 2, 3, 1};
  if (elf) {
    const char* names[5] = {".text", ".rodata", ".data", ".bss",
                            dynamic ? ".interp" : ".rodata"};
    for (size_t k = 0; k < 5; ++k)
      for (size_t i = 0; i < standard.size(); ++i)
        if (std::strcmp(standard[i].name, names[k]) == 0) anchor[k] = i;
  }
  std::vector<std::vector<output_plan>> orphans(standard.size());
  for (size_t i = 0; i < all.size(); ++i) {
    if (placed[i]) continue;
    obk_section* s = all[i];
    int kind = kind_of(s);
    if (elf && kind == 1 && std::strncmp(s->name, ".note", 5) == 0) kind = 4;
    if (aout) {
      place(plans[aout_target[kind]], s);
      continue;
    }
    std::vector<output_plan>& list = orphans[anchor[kind]];
    auto it = std::find_if(list.begin(), list.end(), [&](const output_plan& p) {
      return p.name == s->name && !p.group_member;
    });
    if (it == list.end() || group_member(s)) {
      output_plan plan;
      plan.name = s->name;
      plan.group_member = group_member(s);
      list.push_back(std::move(plan));
      it = list.end() - 1;
    }
    place(*it, s);
  }
  std::vector<output_plan> ordered = std::move(groups);
  for (size_t i = 0; i < plans.size(); ++i) {
    ordered.push_back(std::move(plans[i]));
    for (output_plan& o : orphans[i]) ordered.push_back(std::move(o));
  }
  for (output_plan& p : ordered)
    if (p.all_readonly) p.flags |= OBK_SEC_READONLY;
  return ordered;
}

// Places the inputs of a section again, once the sizing of the link has
// given its linker-made sections their sizes.
void replace_inputs(output_plan& plan) {
  plan.size = 0;
  std::vector<uint32_t> ends;
  for (obk_section* isec : plan.inputs) {
    plan.size = align_up(plan.size, isec->alignment_power);
    isec->output_offset = plan.size;
    plan.size += isec->size;
    plan.alignment_power = std::max(plan.alignment_power, isec->alignment_power);
    ends.push_back(plan.size);
  }
  for (placed_symbol& sym : plan.symbols)
    sym.offset = sym.after_inputs == 0 ? 0 : ends[sym.after_inputs - 1];
}

// Defines a symbol that an input refers to and none defines.
void provide(obk_link_info* info, const std::string& name, obk_section* section,
             uint32_t offset) {
  obk_link_hash_entry* h = obk_link_hash_lookup(info->hash, name.c_str(), false, false, false);
  if (h == nullptr ||
      (h->type != obk_link_hash_undefined && h->type != obk_link_hash_undefweak))
    return;
  h->type = obk_link_hash_defined;
  h->u.def.section = section;
  h->u.def.value = offset;
  h->linker_def = 1;
  // An ELF link takes it for a definition of the output's own.
  if (obk_is_elf_link_table(info->hash)) elf_entry(h)->def_by_regular = 1;
}

// The common symbols, largest alignment first, then by name.
std::vector<obk_link_hash_entry*> common_entries(obk_link_hash_table* table) {
  std::vector<obk_link_hash_entry*> list;
  obk_link_hash_traverse(
      table,
      [](obk_link_hash_entry* h, void* data) {
        if (h->type == obk_link_hash_common)
          static_cast<std::vector<obk_link_hash_entry*>*>(data)->push_back(h);
        return true;
      },
      &list);
  std::sort(list.begin(), list.end(), [](obk_link_hash_entry* a, obk_link_hash_entry* b) {
    if (a->u.c.p->alignment_power != b->u.c.p->alignment_power)
      return a->u.c.p->alignment_power > b->u.c.p->alignment_power;
    return std::strcmp(a->root.string, b->root.string) < 0;
  });
  return list;
}

// The address a symbol or number names; nullopt when it names nothing.
std::optional<uint32_t> entry_address(obk_link_info* info, const std::string& entry) {
  char* end = nullptr;
  const uint32_t number = obk_parse_address(entry.c_str(), &end, 0);
  if (!entry.empty() && *end == '\0') return number;
  obk_link_hash_entry* h = obk_link_hash_lookup(info->hash, entry.c_str(), false, false, true);
  if (h == nullptr || (h->type != obk_link_hash_defined && h->type != obk_link_hash_defweak))
    return std::nullopt;
  obk_section* s = h->u.def.section;
  obk_section* out = s->output_section != nullptr ? s->output_section : s;
  return h->u.def.value + s->output_offset + out->vma;
}

// The paged a.out layout puts the text after the header on the first page.
constexpr uint32_t kAoutPageSize = 0x1000;
// Where an i386 ELF program is loaded, and its page size (log2).
constexpr uint32_t kElfTextBase = 0x08048000;
constexpr uint32_t kElfPageShift = 12;

// The link orders of every output section with contents: its inputs, the
// gaps between them filled with zeros (an ELF file has zeros there anyway).
// Made anew whenever the inputs moved.
bool build_link_orders(obk_handle* out, std::vector<output_plan>& plans, bool elf) {
  static const uint8_t zero = 0;
  for (output_plan& p : plans) {
    p.section->map_head = p.section->map_tail = nullptr;
    if ((p.section->flags & OBK_SEC_HAS_CONTENTS) == 0) continue;
    uint32_t at = 0;
    for (obk_section* isec : p.inputs) {
      if (isec->output_offset > at && !elf) {
        obk_link_order* fill = obk_new_link_order(out, p.section);
        if (fill == nullptr) return false;
        fill->type = obk_data_link_order;
        fill->offset = at;
        fill->size = isec->output_offset - at;
        fill->u.data.contents = const_cast<uint8_t*>(&zero);
        fill->u.data.size = 1;
      }
      obk_link_order* order = obk_new_link_order(out, p.section);
      if (order == nullptr) return false;
      order->type = obk_indirect_link_order;
      order->offset = isec->output_offset;
      order->size = isec->size;
      order->u.indirect.section = isec;
      at = isec->output_offset + isec->size;
    }
  }
  return true;
}

// Output sections left with nothing in them (linker-made ones that the
// link did not need) leave the output; the others are placed again.
void drop_empty_sections(obk_handle* out, std::vector<output_plan>& plans) {
  obk_elf_link_hash_table* htab = obk_elf_link_table(&g_link->info);
  std::vector<output_plan> kept;
  for (output_plan& p : plans) {
    std::vector<obk_section*> inputs;
    for (obk_section* isec : p.inputs) {
      // The exception-frame lookup table learns its size late: it stays
      // while the link means to build it.
      const bool pending_header = htab != nullptr && isec == htab->eh_info.header_section &&
                                  (isec->flags & OBK_SEC_EXCLUDE) == 0;
      if ((isec->flags & OBK_SEC_LINKER_CREATED) != 0 && isec->size == 0 && !pending_header)
        isec->output_section = obk_abs_section();
      else
        inputs.push_back(isec);
    }
    if (inputs.size() != p.inputs.size()) {
      // Symbols keep their place among the inputs that remain.
      for (placed_symbol& sym : p.symbols) {
        size_t before = 0;
        for (size_t i = 0; i < sym.after_inputs; ++i)
          if (p.inputs[i]->output_section != obk_abs_section()) ++before;
        sym.after_inputs = before;
      }
      p.inputs = inputs;
    }
    replace_inputs(p);
    // The layout's symbols keep a section only where they are defined: a
    // relocatable output leaves them to the link that takes it.
    const bool needed = !p.inputs.empty() ||
                        (!p.symbols.empty() && !obk_link_relocatable(&g_link->info)) ||
                        p.name == ".text" || p.name == ".data" || p.name == ".bss";
    if (!needed || (p.name == ".rel.iplt" && p.inputs.empty())) {
      obk_section* o = p.section;
      if (o->prev != nullptr) o->prev->next = o->next; else out->sections = o->next;
      if (o->next != nullptr) o->next->prev = o->prev; else out->section_last = o->prev;
      o->next = o->prev = nullptr;
      --out->section_count;
      continue;
    }
    p.section->size = p.size;
    p.section->alignment_power = p.alignment_power;
    kept.push_back(std::move(p));
  }
  plans = std::move(kept);
}

// ELF: the back end sizes its linker-made sections, the inputs are placed
// again with those sizes, and empty output sections leave the output.
bool size_elf_sections(const settings& s, obk_handle* out, std::vector<output_plan>& plans) {
  obk_link_info* info = &g_link->info;
  // The TLS segment, then the sizing of the link's dynamic parts (versions,
  // stack flags, the back end's GOT, PLT and IFUNC sections) and of the
  // dynamic symbol and hash sections.
  obk_elf_find_tls_sections(out, info);
  obk_section* interp = nullptr;
  obk_set_error(OBK_ERR_NONE);
  if (!obk_elf_size_dynamic_parts(out, s.soname ? s.soname->c_str() : nullptr,
                                  s.rpath ? s.rpath->c_str() : nullptr, nullptr, nullptr,
                                  nullptr, nullptr, info, &interp)) {
    step_failed(out->filename, "sizing the dynamic sections");
    g_errors = true;
    return false;
  }
  if (interp != nullptr && s.dynamic_linker) {
    // The program's interpreter, as -dynamic-linker names it.
    const std::string& name = *s.dynamic_linker;
    auto* text = static_cast<uint8_t*>(obk_pool_alloc(out, static_cast<uint32_t>(name.size() + 1)));
    if (text == nullptr) {
      report_obk_error(out->filename);
      return false;
    }
    std::memcpy(text, name.c_str(), name.size() + 1);
    interp->contents = text;
    interp->size = static_cast<uint32_t>(name.size() + 1);
  }
  if (!obk_elf_size_dynsym_hash_dynstr(out, info)) {
    step_failed(out->filename, "sizing the dynamic symbols");
    g_errors = true;
    return false;
  }
  auto settle = [&] {
    drop_empty_sections(out, plans);
    if (build_link_orders(out, plans, true)) return true;
    report_obk_error(out->filename);
    return false;
  };
  if (!settle()) return false;
  // Exception frames: FDEs of dropped code go, CIEs are merged, the lookup
  // table is sized; the sections are placed again with their new sizes.
  if (info->eh_frame_hdr_type == OBK_EH_FRAME_HDR_NONE) return true;
  if (obk_elf_drop_discarded_info(out, info) < 0) {
    report_non_fatal(".eh_frame/.stab edit: %s", obk_error_message(obk_current_error()));
    g_errors = true;
    return false;
  }
  return settle();
}

bool lay_out_and_link(const settings& s, obk_handle* out) {
  obk_link_info* info = &g_link->info;
  const bool aout = out->target->flavour == obk_target_aout_flavour;
  const bool elf = out->target->flavour == obk_target_elf_flavour;
  const obk_elf_backend_data* bed = elf ? get_elf_backend_data(out) : nullptr;

  // ELF: the back end's link set-up (its linker-made sections), as soon as
  // every input is in.
  if (elf && bed->setup_gnu_properties != nullptr) bed->setup_gnu_properties(info);
  if (!s.relocatable)
    for (obk_link_hash_entry* h : common_entries(info->hash))
      if (!out->target->define_common_symbol(out, info, h)) {
        report_obk_error(out->filename);
        return false;
      }
  if (elf) {
    if (!s.relocatable && !out->target->merge_sections(out, info)) {
      report_obk_error(out->filename);
      return false;
    }
    for (obk_handle* in = info->input_bfds; in != nullptr; in = in->link.next) {
      obk_set_error(OBK_ERR_NONE);
      if (!in->target->link_check_relocs(in, info)) {
        step_failed(in->filename, "checking relocations");
        return false;
      }
    }
  }
  if (s.gc_sections && !out->target->gc_sections(out, info)) {
    report_obk_error(out->filename);
    return false;
  }

  obk_elf_link_hash_table* htab = elf ? obk_elf_link_table(info) : nullptr;
  const bool dynamic = htab != nullptr && htab->dynamic_sections_made && !s.relocatable;
  if (dynamic && info->eh_frame_hdr_type != OBK_EH_FRAME_HDR_NONE && htab->dyn_owner != nullptr) {
    // The exception-frame lookup table, which the unwinder of a dynamic
    // program finds through its program header.
    obk_section* hdr = obk_section_create_with_flags(
        htab->dyn_owner, ".eh_frame_hdr",
        OBK_SEC_ALLOC | OBK_SEC_LOAD | OBK_SEC_READONLY | OBK_SEC_HAS_CONTENTS |
            OBK_SEC_IN_MEMORY | OBK_SEC_LINKER_CREATED);
    if (hdr == nullptr) {
      report_obk_error(out->filename);
      return false;
    }
    hdr->alignment_power = 2;
    htab->eh_info.header_section = hdr;
  }

  std::vector<output_plan> plans = plan_layout(aout, elf, dynamic, info);
  for (output_plan& p : plans) {
    // The section keeps the name's address: a copy in the output's memory
    // outlives the plan.
    auto* name = static_cast<char*>(obk_pool_alloc(out, static_cast<uint32_t>(p.name.size() + 1)));
    if (name == nullptr) {
      report_obk_error(out->filename);
      return false;
    }
    std::memcpy(name, p.name.c_str(), p.name.size() + 1);
    // An ELF section is made without flags, so that its name gives it its
    // ELF type (.dynsym, .rel.dyn, .hash, .init_array ...); the flags follow.
    p.section = obk_section_create_with_flags(out, name, elf ? 0 : p.flags);
    if (p.section != nullptr) p.section->flags = p.flags;
    if (p.section == nullptr || !obk_section_set_size(out, p.section, p.size)) {
      report_obk_error(out->filename);
      return false;
    }
    p.section->alignment_power = p.alignment_power;
    p.section->output_section = p.section;
    p.section->output_offset = 0;
    p.section->linker_has_input = !p.inputs.empty();
    bool first = true;
    for (obk_section* isec : p.inputs) {
      isec->output_section = p.section;
      if (first && !out->target->init_private_section_data(isec->owner, isec, out, p.section,
                                                           info)) {
        report_obk_error(out->filename);
        return false;
      }
      first = false;
    }
  }

  if (elf && (!build_link_orders(out, plans, true) || !size_elf_sections(s, out, plans)))
    return false;

  // Addresses.
  uint32_t file_flags = 0;
  if (s.relocatable) {
    file_flags = OBK_FILE_HAS_RELOCS;
  } else {
    file_flags = OBK_FILE_EXECUTABLE;
    if (!s.omagic) file_flags |= OBK_FILE_WP_TEXT;
    if (!s.omagic && !s.nmagic) file_flags |= OBK_FILE_PAGED;
  }
  uint32_t cursor = s.ttext.value_or(0);
  if (aout && !s.ttext && !s.relocatable && (file_flags & OBK_FILE_PAGED) != 0)
    cursor = kAoutPageSize + static_cast<uint32_t>(out->target->sizeof_headers(out, info));
  if (elf && !s.relocatable && !s.ttext) {
    // The headers are loaded with the code, on its first page.
    if (!obk_set_file_flags(out, file_flags & out->target->object_flags)) {
      report_obk_error(out->filename);
      return false;
    }
    // A position-independent output is loaded wherever the loader likes:
    // it starts at 0.
    const uint32_t base = s.shared || s.pie ? 0 : kElfTextBase;
    cursor = base + static_cast<uint32_t>(out->target->sizeof_headers(out, info));
  }
  bool writable = false;
  for (output_plan& p : plans) {
    obk_section* o = p.section;
    if (elf) {
      if (s.relocatable) {
        o->vma = o->lma = 0;
        continue;
      }
      // Writable data starts a page of its own, so that no page is both
      // writable and executable.
      if (!writable && (o->flags & OBK_SEC_READONLY) == 0) {
        writable = true;
        cursor = align_up(cursor, kElfPageShift);
      }
      if (p.name == ".data" && s.tdata) cursor = *s.tdata;
      cursor = align_up(cursor, o->alignment_power);
      o->vma = o->lma = cursor;
      o->user_set_vma = 1;
      // Thread-local zero-filled data takes no room in the image: the next
      // section starts where it does.
      if ((o->flags & OBK_SEC_THREAD_LOCAL) == 0 || (o->flags & OBK_SEC_HAS_CONTENTS) != 0)
        cursor = o->vma + o->size;
      continue;
    }
    if (p.name == ".text") {
      o->vma = o->lma = cursor;
      // The a.out layout places every other section itself; it keeps the
      // text where the link put it.
      o->user_set_vma = !aout || cursor != 0 || s.ttext.has_value();
    } else if (p.name == ".data" && s.tdata) {
      cursor = *s.tdata;
      o->vma = o->lma = cursor;
      o->user_set_vma = 1;
    } else if (!aout) {
      cursor = align_up(cursor, o->alignment_power);
      o->vma = o->lma = cursor;
      o->user_set_vma = 1;
    }
    cursor = o->vma + o->size;
  }

  // Symbols of the layout; a relocatable output leaves them to the link
  // that takes it.
  if (!s.relocatable) {
    for (output_plan& p : plans) {
      for (const placed_symbol& sym : p.symbols) provide(info, sym.name, p.section, sym.offset);
      if (!p.standard && is_c_identifier(p.name)) {
        out->target->define_start_stop(info, ("__start_" + p.name).c_str(), p.section);
        obk_link_hash_entry* stop =
            out->target->define_start_stop(info, ("__stop_" + p.name).c_str(), p.section);
        if (stop != nullptr) stop->u.def.value = p.size;
      }
    }
  }

  // The entry.
  uint32_t start = 0;
  if (!s.relocatable || s.entry) {
    const std::string entry = s.entry.value_or("_start");
    std::optional<uint32_t> address = entry_address(info, entry);
    if (!address) {
      address = plans.front().section->vma;
      if (s.entry) {
        char text[16];
        std::snprintf(text, sizeof text, "%08x", static_cast<unsigned>(*address));
        message("warning: cannot find entry symbol " + entry + "; defaulting to " + text);
      }
    }
    start = *address;
  }
  if (!obk_set_file_flags(out, file_flags & out->target->object_flags) ||
      !obk_store_start_address(out, start)) {
    report_obk_error(out->filename);
    return false;
  }

  if (!build_link_orders(out, plans, elf)) {
    report_obk_error(out->filename);
    return false;
  }

  if (elf && !s.relocatable) {
    // The program headers.
    if (!_obk_elf_plan_segments(out, info)) {
      report_obk_error(out->filename);
      return false;
    }
  }

  if (!out->target->final_link(out, info)) {
    report_non_fatal("final link failed: %s", obk_error_message(obk_current_error()));
    g_errors = true;
    return false;
  }
  return true;
}

// Everything but writing the output, which closing it does.
bool run_link(const settings& s, obk_handle* out, opened_inputs& opened) {
  obk_link_info& info = g_link->info;
  if (!obk_assign_format(out, obk_object)) {
    report_obk_error(s.output.c_str());
    return false;
  }
  if (!s.elf_only.empty() && out->target->flavour != obk_target_elf_flavour) {
    report_non_fatal("%s: option `%s' needs an ELF output", s.output.c_str(),
                     s.elf_only.front().c_str());
    return false;
  }
  if (s.relocatable && (out->target->object_flags & OBK_FILE_HAS_RELOCS) == 0) {
    report_non_fatal("%s: -r: format %s holds no relocations", s.output.c_str(),
                     out->target->name);
    return false;
  }
  if (s.shared + s.pie + s.relocatable > 1) {
    report_non_fatal("-r, -shared and -pie exclude each other");
    return false;
  }
  info.output_kind = s.relocatable ? OBK_LINK_RELOCATABLE
                     : s.shared    ? OBK_LINK_SHARED
                     : s.pie       ? OBK_LINK_PIE
                                   : OBK_LINK_EXECUTABLE;
  // A dynamic link: what a link editor asks of the library by default.  A
  // shared library may leave symbols to the program that loads it unless
  // -z defs; a program must resolve everything, its libraries' references
  // too.  DT_INIT and DT_FINI name the C runtime's _init and _fini.
  info.unresolved_syms_in_objects =
      s.shared && !s.no_undefined ? OBK_UNRESOLVED_IGNORE : OBK_UNRESOLVED_REPORT_ERROR;
  info.unresolved_syms_in_shared_libs =
      s.shared ? OBK_UNRESOLVED_IGNORE : OBK_UNRESOLVED_REPORT_ERROR;
  info.init_function = "_init";
  info.fini_function = "_fini";
  info.export_dynamic = s.export_dynamic;
  info.emit_hash = s.sysv_hash;
  info.emit_gnu_hash = s.gnu_hash;
  // Room for the DT_RELCOUNT entry that the relocation sort adds.
  info.spare_dynamic_tags = 5;
  if (s.bind_now) {
    info.dt_flags |= OBK_DF_BIND_NOW;
    info.dt_flags_1 |= OBK_DF_1_NOW;
  }
  info.textrel_check = s.textrel >= 0 ? s.textrel : OBK_TEXTREL_CHECK_WARN_PIC;
  if (s.no_extern_protected_data) info.extern_protected_data = 0;
  info.allow_undefined_version = !s.no_undefined_version;
  if (s.version_script) {
    if (!read_version_script(*s.version_script)) return false;
    if (!g_script.nodes.empty()) info.version_info = &g_script.nodes.front();
  }
  if (!s.relocatable && !s.is_static) info.eh_frame_hdr_type = OBK_EH_FRAME_HDR_DWARF;
  info.callbacks = &callbacks;
  info.output_bfd = out;
  info.strip = s.strip;
  info.discard = s.discard;
  info.gc_sections = s.gc_sections;
  // What an ELF link asks of the library: kept relocations and contents
  // (the back end converts them once), groups resolved as in a final link,
  // symbols of dropped sections left out.
  info.keep_memory = true;
  info.resolve_section_groups = !s.relocatable;
  info.strip_discarded = true;
  info.combreloc = true;
  g_link->tail = &info.input_bfds;
  info.input_bfds_tail = g_link->tail;
  info.hash = out->target->link_hash_table_create(out);
  if (info.hash == nullptr) {
    report_non_fatal("%s: cannot link into format %s: %s", s.output.c_str(), out->target->name,
                     obk_error_message(obk_current_error()));
    return false;
  }
  if (!_obk_already_linked_init()) {
    report_obk_error(s.output.c_str());
    return false;
  }
  for (const auto& [name, value] : s.defsyms) {
    obk_link_hash_entry* h = obk_link_hash_lookup(info.hash, name.c_str(), true, true, false);
    if (h == nullptr) {
      report_obk_error(s.output.c_str());
      return false;
    }
    h->type = obk_link_hash_defined;
    h->u.def.section = obk_abs_section();
    h->u.def.value = value;
    h->linker_def = 1;
  }
  if (!load_inputs(s, out, opened)) return false;
  // Errors reported through the callbacks let the link go on, so that it
  // reports all it finds, but leave no output.
  return lay_out_and_link(s, out) && !g_errors;
}

bool link(const settings& s) {
  const char* target = s.output_target.empty() ? nullptr : s.output_target.c_str();
  obk_handle* out = obk_open_write(s.output.c_str(), target);
  if (out == nullptr) {
    report_obk_error(s.output.c_str());
    return false;
  }
  link_state state;
  state.output_path = s.output;
  g_link = &state;
  bool ok;
  {
    opened_inputs opened;  // closed after the output, whose writing reads them
    ok = run_link(s, out, opened);
    if (ok && !obk_close(out)) {
      report_obk_error(s.output.c_str());
      obk_close_no_write(out);
      ok = false;
    } else if (!ok) {
      obk_close_no_write(out);
    }
  }
  if (!ok) unlink(s.output.c_str());
  _obk_already_linked_free();
  g_link = nullptr;
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  start_test_tool(argv[0]);
  const settings s = parse_command_line(argc, argv);
  return link(s) ? 0 : 1;
}
