#include "tests/tools/obk_link/messages.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "tarnel/common/tool_common.h"
#include "tests/tools/obk_link/inputs.h"
#include "tests/tools/obk_link/link_state.h"
#include "tests/tools/test_tool.h"

namespace obk_link {

link_state* g_link = nullptr;
bool g_errors = false;

std::string handle_name(const obk_handle* h) { return obk_get_archive_filename(h); }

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

void message(const std::string& text) {
  std::fflush(stdout);
  std::fprintf(stderr, "%s: %s\n", program_name(), text.c_str());
}

void error_at(const std::string& place, const std::string& text) {
  g_errors = true;
  message(place.empty() ? text : place + ": " + text);
}

namespace {

// The formatter of the message callback: printf conversions, and the link
// editor's own: %X (an error), %F (the link ends), %P (the program name),
// %pB (a file), %pA (a section), %pT (a symbol name), %pR (a relocation),
// %V (an address), %W and %v (a value with and without 0x), %E (the
// library's current error).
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
      case 'V':
      case 'W':
      case 'v': {
        // An address in eight digits; a value with and without its 0x.
        char text[16];
        std::snprintf(text, sizeof text, *p == 'V' ? "%08x" : *p == 'W' ? "0x%x" : "%x",
                      va_arg(args, unsigned));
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

bool cb_add_archive_element(obk_link_info*, obk_handle* member, const char*, obk_handle**) {
  return add_member(member);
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
    remove_output(g_link->output_path.c_str());
    std::exit(1);
  }
}

void cb_quiet(obk_link_info*, const char*, ...) {}

// The link map: what the library tells of its decisions, on standard
// output when -M asks for it.
void cb_map(obk_link_info*, const char* format, ...) {
  if (!g_link->print_map) return;
  va_list args;
  va_start(args, format);
  bool error = false, fatal_end = false;
  const std::string text = format_link_message(format, args, &error, &fatal_end);
  va_end(args);
  std::fputs(text.c_str(), stdout);
}

// The output the guard removes: a fixed buffer, so that a signal handler
// can read it.
char g_guarded[4096];

void remove_guarded_output() {
  // What remove_output does, with calls a signal handler may make.
  struct stat st;
  if (g_guarded[0] != '\0' && lstat(g_guarded, &st) == 0 && S_ISREG(st.st_mode)) unlink(g_guarded);
}

// The library ends the process at once after an internal error, without
// exit handlers: its message is the last moment the output can go.
void guarding_error_handler(const char* format, va_list args) {
  if (std::strncmp(format, "OBK %s internal error", 21) == 0) remove_guarded_output();
  error_handler_internal(format, args);
}

// The signals after which the output goes, and what took them before: the
// default action, or a sanitizer's report, which still comes.
constexpr int kGuardedSignals[] = {SIGSEGV, SIGBUS, SIGABRT, SIGFPE, SIGILL};
struct sigaction g_previous[std::size(kGuardedSignals)];

void guarding_signal_handler(int signal_number, siginfo_t* info, void*) {
  remove_guarded_output();
  for (size_t i = 0; i < std::size(kGuardedSignals); ++i)
    if (kGuardedSignals[i] == signal_number) sigaction(signal_number, &g_previous[i], nullptr);
  // A fault of the program itself recurs as the handler returns, for the
  // previous handler to see as it was; a signal sent (raise, abort, kill)
  // is sent again.
  if (info == nullptr || info->si_code <= 0) ::raise(signal_number);
}

bool cb_segment(obk_link_info*, obk_handle*, obk_section*, obk_section*, bool new_segment) {
  return new_segment;
}

}  // namespace

const obk_link_callbacks callbacks = {
    cb_add_archive_element, cb_multiple_definition, cb_multiple_common, cb_add_to_set,
    cb_constructor,         cb_warning,             cb_undefined_symbol, cb_reloc_overflow,
    cb_reloc_dangerous,     cb_unattached_reloc,    cb_notice,           cb_message,
    cb_quiet,               cb_map,                 cb_segment,
};

void guard_output(const std::string& path) {
  if (path.size() >= sizeof g_guarded) return;
  std::memcpy(g_guarded, path.c_str(), path.size() + 1);
  obk_install_error_handler(guarding_error_handler);
  struct sigaction guard = {};
  guard.sa_sigaction = guarding_signal_handler;
  // On the alternate stack where there is one (a sanitizer's), so that an
  // overflowing stack still gets here.
  guard.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&guard.sa_mask);
  for (size_t i = 0; i < std::size(kGuardedSignals); ++i)
    sigaction(kGuardedSignals[i], &guard, &g_previous[i]);
}


}  // namespace obk_link
