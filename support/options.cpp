// The long-option parser.  One parser per process: its state persists
// between calls and restarts when optind is set to 0.
#include "support/options.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace support {
int optind = 1;
char* optarg = nullptr;
int opterr = 1;
int optopt = '?';
}  // namespace support

using support::optarg;
using support::opterr;
using support::optind;
using support::optopt;

namespace {

// Decides what happens at an operand: permute moves it behind the options, require_order ends
// parsing there, and return_in_order hands it out through optarg with result 1.
enum class Ordering { permute, require_order, return_in_order };

// Survives between calls because one call returns one option. A null nextchar, or one at a
// terminator, means the current cluster is used up and the next call starts on argv[optind].
struct ParserState {
  char* nextchar = nullptr;  // position inside the current cluster
  int first_nonopt = 1;      // skipped operands: [first_nonopt, last_nonopt)
  int last_nonopt = 1;
  Ordering ordering = Ordering::permute;
  bool posixly_correct = false;
  bool initialized = false;
};

ParserState state;

char empty_text[] = "";

// A lone "-" counts as an operand. "--" does not, so the permute scan stops on it and the core can
// treat it separately.
bool is_operand(const char* arg) { return arg[0] != '-' || arg[1] == '\0'; }

// strchr that never matches the terminator.
const char* find_option_char(const char* optstring, char c) {
  return c == '\0' ? nullptr : std::strchr(optstring, c);
}

void move_to_end() { state.nextchar += std::strlen(state.nextchar); }

// Swaps the skipped operands [first_nonopt, last_nonopt) with the options
// found after them [last_nonopt, optind), keeping each block's order.
void exchange(char** argv) {
  // With a b -x at indexes 1 to 3, the bounds are 1, 3 and 4. Two one-element swaps give -x b a,
  // then -x a b, and the operand range becomes [2, 4).
  int bottom = state.first_nonopt;
  int middle = state.last_nonopt;
  int top = optind;
  // Each pass swaps the shorter block with the far end of the longer one. That puts the shorter
  // block in its final place and leaves a smaller exchange of the same kind.
  while (top > middle && middle > bottom) {
    if (top - middle > middle - bottom) {
      const int len = middle - bottom;
      for (int i = 0; i < len; i++) std::swap(argv[bottom + i], argv[top - len + i]);
      top -= len;
    } else {
      const int len = top - middle;
      for (int i = 0; i < len; i++) std::swap(argv[bottom + i], argv[middle + i]);
      bottom += len;
    }
  }
  state.first_nonopt += optind - state.last_nonopt;
  state.last_nonopt = optind;
}

void initialize(const char* optstring) {
  if (optind == 0) optind = 1;
  state.first_nonopt = state.last_nonopt = optind;
  state.nextchar = nullptr;
  // Read only here, so a later change to the environment has no effect until the parser is
  // restarted. A leading '-' or '+' in the option string is tested before it.
  state.posixly_correct = std::getenv("POSIXLY_CORRECT") != nullptr;
  if (optstring[0] == '-')
    state.ordering = Ordering::return_in_order;
  else if (optstring[0] == '+' || state.posixly_correct)
    state.ordering = Ordering::require_order;
  else
    state.ordering = Ordering::permute;
  state.initialized = true;
}

// While found is null, index stays -1. name_end is set in every result, matched or not.
struct LongMatch {
  const long_option* found = nullptr;
  int index = -1;
  bool ambiguous = false;
  const char* name_end = nullptr;  // '=' or the terminator behind the name
};

// Looks the name at `name` (up to '=' or the end) up in the table: an exact
// match wins at once; otherwise one prefix match, and a second makes the
// result ambiguous.
LongMatch find_long_option(const long_option* longopts, const char* name) {
  LongMatch m;
  const char* end = name;
  while (*end && *end != '=') end++;
  m.name_end = end;
  const size_t length = static_cast<size_t>(end - name);
  for (int i = 0; longopts[i].name; i++) {
    const long_option& p = longopts[i];
    // Compares only the typed length, so an empty name, as in "--=x", is a prefix of every entry
    // and is ambiguous once two entries exist, unless one has an empty name.
    if (std::strncmp(p.name, name, length) != 0) continue;
    if (std::strlen(p.name) == length) {
      m.found = &p;
      m.index = i;
      // Clears what earlier prefixes left behind: with "verbose", "version" and "ver" in the
      // table, typing "ver" is ambiguous until the third entry settles it.
      m.ambiguous = false;
      return m;
    }
    if (!m.found) {
      m.found = &p;
      m.index = i;
    } else {
      m.ambiguous = true;
    }
  }
  return m;
}

// Needs a match in m and a non-null nextchar. Moving nextchar to the end keeps the next call from
// reading the option's name as short options.
int finish_long_match(const LongMatch& m, int* longindex) {
  move_to_end();
  if (longindex) *longindex = m.index;
  if (m.found->flag) {
    *m.found->flag = m.found->val;
    return 0;
  }
  return m.found->val;
}

template <typename... Args>
void message(const char* format, Args... args) {
  // Clearing opterr silences the text only; results and optopt stay the same.
  if (opterr) std::fprintf(stderr, format, args...);
}

// The required argument of short option c: the rest of the cluster or the
// next argument.  False (with the message) when there is none.
bool take_short_argument(int argc, char** argv, const char* prog, char c) {
  // The two successes step optind for different reasons. For "-ofile" it still points at the
  // cluster and must pass it; for "-o file" the caller has already stepped it, so it names the
  // argument to take.
  if (*state.nextchar != '\0') {
    optarg = state.nextchar;
    optind++;
  } else if (optind < argc) {
    optarg = argv[optind++];
  } else {
    message("%s: option requires an argument -- %c\n", prog, c);
    optopt = c;
    return false;
  }
  return true;
}

// How a long option was written: "--name", "-name" (long-only mode) or as
// the word of -W.
enum class LongForm { double_dash, single_dash, w_word };

// Takes the argument of a matched long option ("=value" or the next
// argument) and returns the parser's result.  `shown` is what the
// missing-argument message names.
int take_long_option(const LongMatch& m, int argc, char** argv, int* longindex,
                     int missing_result, const char* prog, const char* shown, LongForm form) {
  // A non-zero character here can only be '=', since the name scan stops at nothing else but the
  // terminator.
  if (*m.name_end) {
    if (!m.found->has_arg) {
      if (form == LongForm::double_dash)
        message("%s: option `--%s' doesn't allow an argument\n", prog, m.found->name);
      else if (form == LongForm::single_dash)
        message("%s: option `%c%s' doesn't allow an argument\n", prog, shown[0], m.found->name);
      else
        message("%s: option `-W %s' doesn't allow an argument\n", prog, m.found->name);
      move_to_end();
      optarg = nullptr;
      optopt = m.found->val;
      return '?';
    }
    // "--name=" yields an empty string, not null, so callers can tell it from an option without an
    // argument.
    optarg = const_cast<char*>(m.name_end + 1);
  } else if (m.found->has_arg == OPTION_REQUIRED_ARGUMENT) {
    // Callers have already moved optind past the option. Whatever stands there is taken, even a
    // text that starts with a dash.
    if (optind >= argc) {
      message("%s: option `%s' requires an argument\n", prog, shown);
      move_to_end();
      optarg = nullptr;
      optopt = m.found->val;
      return missing_result;
    }
    optarg = argv[optind++];
  } else {
    // An optional argument counts only when attached with '='; in "--name value" the value stays
    // in the vector as a separate argument.
    optarg = nullptr;
  }
  return finish_long_match(m, longindex);
}

}  // namespace

int parse_options_core(int argc, char* const* argv_in, const char* optstring,
                       const long_option* longopts, int* longindex, int long_only) {
  // The vector's pointers are reordered in place; its texts never change.
  char** argv = const_cast<char**>(argv_in);
  optarg = nullptr;
  // Must run before the prefix is skipped, because initialize() chooses the ordering from that
  // first character.
  if (optind == 0 || !state.initialized) initialize(optstring);
  if (optstring[0] == '-' || optstring[0] == '+') optstring++;
  const int missing_result = optstring[0] == ':' ? ':' : '?';
  const char* const prog = argc > 0 && argv[0] ? argv[0] : "";

  if (state.nextchar == nullptr || *state.nextchar == '\0') {
    // The caller may have set optind back between calls; the operand range must not reach beyond
    // it, or exchange() would work on wrong bounds.
    if (state.last_nonopt > optind) state.last_nonopt = optind;
    if (state.first_nonopt > optind) state.first_nonopt = optind;

    if (state.ordering == Ordering::permute) {
      // Operands skipped earlier, followed by options since, are moved behind those options. With
      // no operands pending, the empty range just moves up to optind.
      if (state.first_nonopt != state.last_nonopt && state.last_nonopt != optind)
        exchange(argv);
      else if (state.last_nonopt != optind)
        state.first_nonopt = optind;
      while (optind < argc && is_operand(argv[optind])) optind++;
      state.last_nonopt = optind;
    }

    // Everything after "--" is an operand. For prog a -- b, the exchange gives prog -- a b with
    // the range starting at 2; it is then stretched to argc, and optind ends at 2.
    if (optind < argc && std::strcmp(argv[optind], "--") == 0) {
      optind++;
      if (state.first_nonopt != state.last_nonopt && state.last_nonopt != optind)
        exchange(argv);
      else if (state.first_nonopt == state.last_nonopt)
        state.first_nonopt = optind;
      state.last_nonopt = argc;
      optind = argc;
    }

    if (optind >= argc) {
      // Points the caller at the first operand, now that all skipped ones lie together at the end.
      if (state.first_nonopt != state.last_nonopt) optind = state.first_nonopt;
      return -1;
    }

    if (is_operand(argv[optind])) {
      if (state.ordering == Ordering::require_order) return -1;
      optarg = argv[optind++];
      return 1;
    }

    // The second dash is skipped only when there is a long-option table; otherwise it is read as a
    // short option character.
    state.nextchar = argv[optind] + 1 + (longopts && argv[optind][1] == '-' ? 1 : 0);
  }

  // Still the argument that holds nextchar, since optind moves on only with the last character of
  // a cluster.
  const char* const arg = argv[optind];
  // In long-only mode a single letter found in the option string stays a short option; longer
  // words are tried as long names first.
  if (longopts &&
      (arg[1] == '-' ||
       (long_only && (arg[2] != '\0' || !find_option_char(optstring, arg[1]))))) {
    const LongMatch m = find_long_option(longopts, state.nextchar);
    if (m.ambiguous) {
      message("%s: option `%s' is ambiguous\n", prog, arg);
      move_to_end();
      optind++;
      optopt = 0;
      return '?';
    }
    if (m.found) {
      optind++;
      return take_long_option(m, argc, argv, longindex, missing_result, prog, arg,
                              arg[1] == '-' ? LongForm::double_dash : LongForm::single_dash);
    }
    // An unmatched "-ofile" in long-only mode falls through to the short options when 'o' is one
    // of them.
    if (!long_only || arg[1] == '-' || !find_option_char(optstring, *state.nextchar)) {
      if (arg[1] == '-')
        message("%s: unrecognized option `--%s'\n", prog, state.nextchar);
      else
        message("%s: unrecognized option `%c%s'\n", prog, arg[0], state.nextchar);
      state.nextchar = empty_text;
      optind++;
      optopt = 0;
      return '?';
    }
  }

  const char c = *state.nextchar++;
  const char* temp = find_option_char(optstring, c);
  // Steps past a finished cluster before arguments are handled; take_short_argument() relies on
  // this.
  if (*state.nextchar == '\0') optind++;

  // A colon is syntax in the option string, so finding it there does not make it an option.
  if (!temp || c == ':') {
    if (state.posixly_correct)
      message("%s: illegal option -- %c\n", prog, c);
    else
      message("%s: invalid option -- %c\n", prog, c);
    optopt = c;
    return '?';
  }

  // "W;" in the option string makes "-W name" act like "--name". An unknown word comes back as 'W'
  // with the word in optarg.
  if (temp[0] == 'W' && temp[1] == ';') {
    if (!take_short_argument(argc, argv, prog, c)) return missing_result;
    // Kept because take_long_option() overwrites optarg while the word is still needed for
    // messages.
    char* const word = optarg;
    state.nextchar = word;
    if (!longopts) {
      state.nextchar = nullptr;
      return 'W';
    }
    const LongMatch m = find_long_option(longopts, word);
    if (m.ambiguous) {
      message("%s: option `-W %s' is ambiguous\n", prog, word);
      move_to_end();
      optarg = nullptr;
      optopt = 0;
      return '?';
    }
    if (!m.found) {
      state.nextchar = nullptr;
      return 'W';
    }
    return take_long_option(m, argc, argv, longindex, missing_result, prog, word,
                            LongForm::w_word);
  }

  if (temp[1] == ':') {
    if (temp[2] == ':') {
      // With "x::", "-x5" gives "5", but "-x 5" gives null and leaves 5 in the vector.
      if (*state.nextchar != '\0') {
        optarg = state.nextchar;
        optind++;
      } else {
        optarg = nullptr;
      }
      state.nextchar = nullptr;
      return c;
    }
    const int result = take_short_argument(argc, argv, prog, c) ? c : missing_result;
    // The rest of the cluster may have been the argument; without this reset the next call would
    // parse it as more options.
    state.nextchar = nullptr;
    return result;
  }
  return c;
}

int parse_options(int argc, char* const* argv, const char* optstring) {
  return parse_options_core(argc, argv, optstring, nullptr, nullptr, 0);
}

int parse_options_long(int argc, char* const* argv, const char* optstring,
                       const long_option* longopts, int* longindex) {
  return parse_options_core(argc, argv, optstring, longopts, longindex, 0);
}

int parse_options_long_only(int argc, char* const* argv, const char* optstring,
                            const long_option* longopts, int* longindex) {
  return parse_options_core(argc, argv, optstring, longopts, longindex, 1);
}
