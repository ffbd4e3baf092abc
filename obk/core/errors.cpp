// Error codes, the replaceable message handler and its formatter, assertion
// and internal-error reports.
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "obk/core/internal.h"
#include "obk/obk.h"
#include "support/alloc.h"
#include "support/output_check.h"
#include "vt_config.h"

namespace {

// The obk_error value itself is the index here, so the entries must stay in the order of the
// codes. Entry 20 is a format that obk_error_message fills with a file name and an inner message.
// The last entry also answers for codes outside the table.
const char* const error_texts[] = {
    "no error",
    "system call error",
    "invalid obk target",
    "file in wrong format",
    "archive object file in wrong format",
    "invalid operation",
    "memory exhausted",
    "no symbols",
    "archive has no index; run mapgen to add one",
    "no more archived files",
    "malformed archive",
    "DSO missing from command line",
    "file format not recognized",
    "file format is ambiguous",
    "section has no contents",
    "nonrepresentable section on output",
    "symbol needs debug section which does not exist",
    "bad value",
    "file truncated",
    "file too big",
    "error reading %s: %s",
    "#<invalid error code>",
};

obk_error current_code = OBK_ERR_NONE;
// Only the pointer is kept. The filename is read when the message is asked for, so the handle must
// still exist then.
obk_handle* input_handle = nullptr;
obk_error input_underlying = OBK_ERR_NONE;
char* input_message = nullptr;  // the last text made for code 20
// The string is not copied, so the caller must keep it alive. While this is null, the default
// handler prints "OBK: " instead.
const char* program_name = nullptr;

// Default assertion handler. It passes its fixed arguments on to the variadic report, so a failed
// assertion reaches whichever error handler is installed. The format must take two strings and an
// int, in that order.
void forward_assert(const char* format, const char* version, const char* file, int line) {
  _obk_error_report(format, version, file, line);
}

obk_error_handler_fn error_handler = error_handler_internal;
obk_assert_handler_fn assert_handler = forward_assert;

constexpr const char* SOURCE = "obk/errors";

// ---------------------------------------------------------------------------
// The formatter.  A format is walked twice: the scan records the type of
// every argument position (so that positional arguments can be fetched from
// a va_list in order), the print pass rebuilds each conversion as a plain
// printf specifier.

enum arg_type { ARG_NONE, ARG_INT, ARG_LONG, ARG_LONG_LONG, ARG_DOUBLE, ARG_LONG_DOUBLE, ARG_PTR };
// Explicit positions have one digit, so "1$" to "9$" map to indexes 0 to 8. The type and argument
// arrays have exactly this many slots.
constexpr int MAX_ARGS = 9;

// The type tells which union member is set. There is none for char, short or float, because
// variadic calls promote those to int and double.
struct fmt_arg {
  arg_type type;
  union {
    int i;
    long l;
    long long ll;
    double d;
    long double ld;
    const void* p;
  };
};

constexpr const char* FLAG_CHARS = "-+ #0'I";

// Reads "N$" (N one digit 1..9) at p; returns N-1 and advances, or -1.
int read_position(const char*& p) {
  // For "3$s" this returns 2 and leaves p at the "s". For "12d" the second character is not "$",
  // so p stays put and the digits are later read as a width.
  if (*p >= '1' && *p <= '9' && p[1] == '$') {
    int n = *p - '1';
    p += 2;
    return n;
  }
  return -1;
}

// One parsed conversion.
struct conversion {
  // The text pointers lead into the format string and are not terminated where the part ends, so
  // each is used with its length.
  const char* flags_begin;
  size_t flags_len;
  bool width_star;
  int width_pos;  // argument position of a "*" width
  const char* width_digits;
  size_t width_len;
  bool has_precision;
  bool precision_star;
  int precision_pos;
  const char* precision_digits;
  size_t precision_len;
  int h_count, l_count, big_l_count;
  char letter;
  char p_extra;  // 'A' or 'B' after 'p', else 0
  int pos;       // argument position of the value
};

// Parses the conversion after "%" at p (p points behind the "%"); the
// counter is advanced as the scan and the print pass both do.
conversion parse_conversion(const char*& p, int& counter, const char* who) {
  // Zeroed fields stand for absent parts: a missing width or precision has length 0, and copying
  // it adds nothing to the rebuilt specifier.
  conversion c{};
  int explicit_pos = read_position(p);
  // Flags are taken before the width, so a leading "0" counts as a flag. strchr would also match
  // the terminating zero of FLAG_CHARS, which is why the loop checks for the end of the format
  // first.
  c.flags_begin = p;
  while (*p != '\0' && std::strchr(FLAG_CHARS, *p) != nullptr) ++p;
  c.flags_len = static_cast<size_t>(p - c.flags_begin);
  if (*p == '*') {
    ++p;
    c.width_star = true;
    int pos = read_position(p);
    c.width_pos = pos >= 0 ? pos : counter;
    // The counter moves even when the star names its own position. In "%*d" at the start of a
    // format, the width gets position 0 and the value position 1, leaving the counter at 2.
    ++counter;
    if (c.width_pos >= MAX_ARGS) _obk_abort_internal(SOURCE, __LINE__, who);
  } else {
    c.width_digits = p;
    while (*p >= '0' && *p <= '9') ++p;
    c.width_len = static_cast<size_t>(p - c.width_digits);
  }
  if (*p == '.') {
    ++p;
    c.has_precision = true;
    if (*p == '*') {
      ++p;
      c.precision_star = true;
      int pos = read_position(p);
      c.precision_pos = pos >= 0 ? pos : counter;
      ++counter;
      if (c.precision_pos >= MAX_ARGS) _obk_abort_internal(SOURCE, __LINE__, who);
    } else {
      c.precision_digits = p;
      while (*p >= '0' && *p <= '9') ++p;
      // A "." without digits leaves length 0 and is rebuilt as a bare ".", which printf reads as
      // precision zero.
      c.precision_len = static_cast<size_t>(p - c.precision_digits);
    }
  }
  while (*p == 'h' || *p == 'l' || *p == 'L') {
    if (*p == 'h') ++c.h_count;
    else if (*p == 'l') ++c.l_count;
    else ++c.big_l_count;
    ++p;
  }
  c.letter = *p;
  // When the format ends inside a conversion, p stays on the terminator so that the callers' loops
  // stop there. The letter is then zero, which type_of rejects during the scan.
  if (*p != '\0') ++p;
  // The extra letter is always taken as part of the conversion, so a literal "A" or "B" cannot
  // directly follow a plain "%p" in a format.
  if (c.letter == 'p' && (*p == 'A' || *p == 'B')) {
    c.p_extra = *p;
    ++p;
  }
  // The implicit position is read only now, after any stars have taken theirs, which matches the
  // order in which printf takes its arguments.
  c.pos = explicit_pos >= 0 ? explicit_pos : counter;
  ++counter;
  return c;
}

arg_type type_of(const conversion& c, const char* who) {
  switch (c.letter) {
    case 'd': case 'i': case 'o': case 'u': case 'x': case 'X': case 'c':
      // Any "h" gives int because short values are promoted. Otherwise "ld" is long, while "lld"
      // and "Ld" are long long.
      if (c.h_count > 0 || (c.l_count == 0 && c.big_l_count == 0)) return ARG_INT;
      if (c.l_count == 1 && c.big_l_count == 0) return ARG_LONG;
      return ARG_LONG_LONG;
    case 'f': case 'e': case 'E': case 'g': case 'G':
      return (c.l_count == 0 && c.big_l_count == 0) ? ARG_DOUBLE : ARG_LONG_DOUBLE;
    case 's': case 'p':
      return ARG_PTR;
    default:
      // No value is returned here because _obk_abort_internal ends the process.
      _obk_abort_internal(SOURCE, __LINE__, who);
  }
}

// The scan pass: records each position's type; returns the argument count.
int doprnt_scan(const char* format, arg_type* types) {
  // Positions that no conversion names keep ARG_NONE, which lets fetch_args detect a gap.
  for (int i = 0; i < MAX_ARGS; ++i) types[i] = ARG_NONE;
  int counter = 0;
  const char* p = format;
  while (*p != '\0') {
    if (*p != '%') { ++p; continue; }
    ++p;
    if (*p == '%') { ++p; continue; }
    conversion c = parse_conversion(p, counter, "_obk_doprnt_scan");
    if (c.width_star) types[c.width_pos] = ARG_INT;
    if (c.precision_star) types[c.precision_pos] = ARG_INT;
    // parse_conversion checks only the star positions, so the value's position is checked here
    // before it indexes the array. The print pass parses the same format and relies on this check.
    if (c.pos >= MAX_ARGS) _obk_abort_internal(SOURCE, __LINE__, "_obk_doprnt_scan");
    types[c.pos] = type_of(c, "_obk_doprnt_scan");
  }
  // This counts conversions and stars, not the highest position, so each position must be used
  // once. "%2$s %1$s" gives 2 and both slots are typed, but "%1$s %1$s" also gives 2 with slot 1
  // untyped, and fetch_args aborts.
  return counter;
}

void fetch_args(int count, const arg_type* types, fmt_arg* args, va_list ap) {
  for (int i = 0; i < count; ++i) {
    // Positions past the ninth (more conversions than named positions)
    // were typed by no conversion.
    if (i >= MAX_ARGS) _obk_abort_internal(SOURCE, __LINE__, "error_handler_internal");
    args[i].type = types[i];
    // A va_list can only be read in order and with the right types. For "%2$s %1$d" the int is
    // fetched first, then the pointer. An untyped position cannot be skipped because its size is
    // unknown, so it aborts.
    switch (types[i]) {
      case ARG_INT: args[i].i = va_arg(ap, int); break;
      case ARG_LONG: args[i].l = va_arg(ap, long); break;
      case ARG_LONG_LONG: args[i].ll = va_arg(ap, long long); break;
      case ARG_DOUBLE: args[i].d = va_arg(ap, double); break;
      case ARG_LONG_DOUBLE: args[i].ld = va_arg(ap, long double); break;
      case ARG_PTR: args[i].p = va_arg(ap, const void*); break;
      case ARG_NONE: _obk_abort_internal(SOURCE, __LINE__, "error_handler_internal");
    }
  }
}

// While this is null, "%pA" prints section names without a group.
const char* (*group_name_reader)(const obk_section*) = nullptr;

// The print pass over fetched arguments.
bool doprnt_args(std::FILE* stream, const char* format, const fmt_arg* args) {
  // Counting restarts from zero so that every conversion gets the same position as in the scan.
  int counter = 0;
  const char* p = format;
  while (*p != '\0') {
    if (*p != '%') {
      const char* end = std::strchr(p, '%');
      int n;
      if (end == nullptr) n = std::fprintf(stream, "%s", p);
      else n = std::fprintf(stream, "%.*s", static_cast<int>(end - p), p);
      if (n < 0) return false;
      // fprintf returned the number of characters written, which is the length of the literal run,
      // so p lands on the next "%" or on the terminator.
      p += n;
      continue;
    }
    if (p[1] == '%') {
      if (std::fputc('%', stream) == EOF) return false;
      p += 2;
      continue;
    }
    ++p;
    conversion c = parse_conversion(p, counter, "_obk_doprnt");
    // Rebuild a plain specifier.
    char conv[64];
    size_t k = 0;
    auto put = [&](const char* s, size_t n) {
      // One byte of conv is held back for the terminating zero.
      for (size_t i = 0; i < n && k + 1 < sizeof conv; ++i) conv[k++] = s[i];
    };
    auto put_number = [&](int v) {
      char num[16];
      int n = std::snprintf(num, sizeof num, "%d", v < 0 ? -v : v);
      put(num, static_cast<size_t>(n));
    };
    put("%", 1);
    put(c.flags_begin, c.flags_len);
    // A star is replaced by the fetched number: "%*d" with width 8 becomes "%8d". The fprintf call
    // below then needs only the value itself.
    if (c.width_star) put_number(args[c.width_pos].i);
    else put(c.width_digits, c.width_len);
    if (c.has_precision) {
      put(".", 1);
      if (c.precision_star) put_number(args[c.precision_pos].i);
      else put(c.precision_digits, c.precision_len);
    }
    for (int i = 0; i < c.h_count; ++i) put("h", 1);
    for (int i = 0; i < c.l_count; ++i) put("l", 1);
    for (int i = 0; i < c.big_l_count; ++i) put("L", 1);
    put(&c.letter, 1);
    conv[k] = '\0';
    const fmt_arg& a = args[c.pos];
    int n = 0;
    if (c.letter == 'p' && c.p_extra == 'A') {
      auto* sec = static_cast<const obk_section*>(a.p);
      if (sec == nullptr) _obk_abort_internal(SOURCE, __LINE__, "_obk_doprnt");
      const char* group = nullptr;
      // A group name is looked up only for an ELF section that is not itself a group. The owner
      // and target are tested first because a section may have neither.
      if (sec->owner != nullptr && sec->owner->target != nullptr &&
          sec->owner->target->flavour == obk_target_elf_flavour &&
          (sec->flags & OBK_SEC_GROUP) == 0 && group_name_reader != nullptr)
        group = group_name_reader(sec);
      // The letter was the last character put, so replacing it turns "%-20pA" into "%-20s", as the
      // extra letter was never copied.
      conv[k - 1] = 's';
      // The form with a group, such as ".text[foo]", uses a fixed format, so the conversion's
      // flags, width and precision apply only to a plain name.
      if (group != nullptr) {
        n = std::fprintf(stream, "%s[%s]", sec->name, group);
      } else {
        n = std::fprintf(stream, conv, sec->name);
      }
    } else if (c.letter == 'p' && c.p_extra == 'B') {
      auto* h = static_cast<const obk_handle*>(a.p);
      if (h == nullptr) _obk_abort_internal(SOURCE, __LINE__, "_obk_doprnt");
      conv[k - 1] = 's';
      // A member of an ordinary archive prints as "libx.a(a.o)". A member of a thin archive prints
      // under its own filename, with flags and width applied.
      if (h->parent_archive != nullptr && !h->parent_archive->is_thin_archive)
        n = std::fprintf(stream, "%s(%s)", h->parent_archive->filename, h->filename);
      else
        n = std::fprintf(stream, conv, h->filename);
    } else {
      // The type recorded by the scan selects the union member, so the argument passed agrees with
      // the letter and length modifiers in conv.
      switch (a.type) {
        case ARG_INT: n = std::fprintf(stream, conv, a.i); break;
        case ARG_LONG: n = std::fprintf(stream, conv, a.l); break;
        case ARG_LONG_LONG: n = std::fprintf(stream, conv, a.ll); break;
        case ARG_DOUBLE: n = std::fprintf(stream, conv, a.d); break;
        case ARG_LONG_DOUBLE: n = std::fprintf(stream, conv, a.ld); break;
        case ARG_PTR: n = std::fprintf(stream, conv, a.p); break;
        case ARG_NONE: _obk_abort_internal(SOURCE, __LINE__, "_obk_doprnt");
      }
    }
    if (n < 0) return false;
  }
  return true;
}

}  // namespace

void _obk_set_group_name_reader(const char* (*reader)(const obk_section*)) {
  group_name_reader = reader;
}

const char* obk_version_text() { return VT_VERSION_TEXT; }

obk_error obk_current_error() { return current_code; }

void obk_set_error(obk_error code) {
  // The input-reading code is refused because it needs a handle and an underlying code, which only
  // obk_set_input_error records.
  if (code >= OBK_ERR_READING_INPUT) _obk_abort_internal(SOURCE, __LINE__, "obk_set_error");
  current_code = code;
}

void obk_set_input_error(obk_handle* input, obk_error underlying) {
  // The underlying code must be an ordinary one. If it could be the input-reading code,
  // obk_error_message would call itself without end.
  if (underlying >= OBK_ERR_READING_INPUT || underlying < 0)
    _obk_abort_internal(SOURCE, __LINE__, "obk_set_input_error");
  input_handle = input;
  input_underlying = underlying;
  current_code = OBK_ERR_READING_INPUT;
}

// The text for an input error belongs to this module and is freed when the next such text is made,
// so callers must neither free it nor keep it. If building it fails, the inner message is returned
// and the previous text stays allocated.
const char* obk_error_message(obk_error code) {
  if (code == OBK_ERR_READING_INPUT) {
    const char* inner = obk_error_message(input_underlying);
    const char* name = input_handle != nullptr ? input_handle->filename : "";
    char* text = nullptr;
    if (asprintf(&text, error_texts[OBK_ERR_READING_INPUT], name, inner) < 0) return inner;
    std::free(input_message);
    input_message = text;
    return text;
  }
  // errno is read when the message is requested, not when the error was set, so a call in between
  // that changes errno changes the text.
  if (code == OBK_ERR_SYSTEM) return error_text(errno);
  if (code < 0 || code > OBK_ERR_INVALID_CODE) code = OBK_ERR_INVALID_CODE;
  return error_texts[code];
}

void obk_print_error(const char* text) {
  // Pending standard output goes out first, so the message follows it when both streams lead to
  // the same place.
  flush_output(stdout);
  const char* message = obk_error_message(current_code);
  if (text == nullptr || *text == '\0')
    std::fprintf(stderr, "%s\n", message);
  else
    std::fprintf(stderr, "%s: %s\n", text, message);
  std::fflush(stderr);
}

// Returns false once a write fails, leaving the output partly written. The caller's ap has been
// consumed and must not be read again.
bool _obk_doprnt(std::FILE* stream, const char* format, va_list ap) {
  arg_type types[MAX_ARGS];
  fmt_arg args[MAX_ARGS];
  int count = doprnt_scan(format, types);
  fetch_args(count, types, args, ap);
  return doprnt_args(stream, format, args);
}

void error_handler_internal(const char* format, va_list ap) {
  arg_type types[MAX_ARGS];
  fmt_arg args[MAX_ARGS];
  int count = doprnt_scan(format, types);
  // All arguments are fetched before anything is printed, so a format that fails the scan aborts
  // without leaving half a line behind.
  fetch_args(count, types, args, ap);
  flush_output(stdout);
  if (program_name != nullptr)
    std::fprintf(stderr, "%s: ", program_name);
  else
    std::fputs("OBK: ", stderr);
  doprnt_args(stderr, format, args);
  // The newline is added here, so message formats need not end with one.
  std::fputc('\n', stderr);
  std::fflush(stderr);
}

void _obk_error_vreport(const char* format, va_list ap) { error_handler(format, ap); }

void _obk_error_report(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  error_handler(format, ap);
  va_end(ap);
}

// The previous handler is returned so that a caller can restore it or pass messages on to it. The
// new one is called without a null test, so it must be a real function.
obk_error_handler_fn obk_install_error_handler(obk_error_handler_fn handler) {
  obk_error_handler_fn old = error_handler;
  error_handler = handler;
  return old;
}

void obk_set_message_prefix_name(const char* name) { program_name = name; }

obk_assert_handler_fn obk_install_assert_handler(obk_assert_handler_fn handler) {
  obk_assert_handler_fn old = assert_handler;
  assert_handler = handler;
  return old;
}

// Control returns to the failed assertion's caller if the handler returns, so this does not stop
// the program by itself.
void _obk_assert_report(const char* file, int line) {
  assert_handler("OBK %s assertion fail %s:%d", VT_VERSION_TEXT, file, line);
}

// Ends the process even when an installed handler returns. The formatter itself calls this for a
// bad format. The nested report uses its own well-formed format, so the default handler does not
// fail again.
void _obk_abort_internal(const char* file, int line, const char* function) {
  if (function != nullptr)
    _obk_error_report("OBK %s internal error, aborting at %s:%d in %s\n", VT_VERSION_TEXT, file,
                      line, function);
  else
    _obk_error_report("OBK %s internal error, aborting at %s:%d\n", VT_VERSION_TEXT, file, line);
  _obk_error_report("Please report this bug.\n");
  // _exit does not flush stdio buffers, so stderr is flushed by hand in case an installed handler
  // left text there.
  std::fflush(stderr);
  _exit(1);
}
