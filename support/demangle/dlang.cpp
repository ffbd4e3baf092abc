// The D demangler: "_D", a qualified name and a type, read left to right in
// one pass.  Parts whose order differs between the encoding and the output
// (a function's return type, arguments and attributes) are built in
// temporary strings and joined.  Every production returns the position
// after what it read, or null on failure; a null propagates to the top.
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "support/alloc.h"
#include "support/char_tables.h"
#include "support/demangle.h"
#include "support/demangle/dlang_string.h"

namespace {

// Turns a D symbol into readable text by recursive descent. demangle_dlang checks the prefix and
// calls mangled_symbol, which reads a dotted name and then its type; names lead to template
// instances, those to types and values, and these back to names. Methods pass the read position
// along and append to the dstring they are given, so a caller that backs out must also cut the
// output back. A parser serves a single name, since its end pointer and its depth and step counts
// belong to that input.
enum symbol_kind {
  KIND_TOP_LEVEL,
  KIND_FUNCTION,
  KIND_TYPE_NAME,
  KIND_TEMPLATE_IDENT,
  KIND_TEMPLATE_PARAM
};

// The encoding nests without bound ("PPPP...", arrays of arrays of values)
// and template parameters are found by trying several lengths, which
// multiplies work with every level.  Hostile names must neither exhaust the
// stack nor run for ages, so nesting and the number of productions entered
// for one name are capped far above what real names use.
constexpr int MAX_DEPTH = 1024;
constexpr long MAX_STEPS = 1L << 20;

// Used to look ahead before a function type is read. The letters must stay the same as those
// call_convention accepts.
bool is_call_convention(char c) {
  return c == 'F' || c == 'U' || c == 'W' || c == 'V' || c == 'R' || c == 'Y';
}

class dlang_parser {
 public:
  // Only the end pointer is kept, so the input must outlive the parser.
  explicit dlang_parser(const char* input) : end_(input + std::strlen(input)) {}

  const char* mangled_symbol(dstring& decl, const char* p, symbol_kind kind);

 private:
  // Entered at the start of every recursive production.
  class step_guard {
   public:
    // Depth counts the productions now open, while steps counts those entered so far and is not
    // lowered on leaving. That is how repeated tries at a shallow depth still run into a limit.
    explicit step_guard(dlang_parser& parser) : parser_(parser) {
      ++parser_.depth_;
      ++parser_.steps_;
    }
    ~step_guard() { --parser_.depth_; }
    // Tested after the guard has counted its own production, so depth 1024 is still accepted and
    // 1025 is not.
    bool exhausted() const { return parser_.depth_ > MAX_DEPTH || parser_.steps_ > MAX_STEPS; }

   private:
    dlang_parser& parser_;
  };

  const char* number(const char* p, int32_t* value);
  const char* qualified_name(dstring& decl, const char* p, symbol_kind kind);
  const char* identifier(dstring& decl, const char* p, symbol_kind kind);
  const char* template_instance(dstring& decl, const char* p, int32_t length);
  const char* template_parameter(dstring& decl, const char* digits, const char* p, int32_t length);
  const char* template_arguments(dstring& decl, const char* p);
  const char* value(dstring& decl, const char* p, const dstring* name, char type);
  const char* integer(dstring& decl, const char* p, char type);
  const char* real(dstring& decl, const char* p);
  const char* string_literal(dstring& decl, const char* p);
  const char* literal(dstring& decl, const char* p, const dstring* name, bool pairs,
                      const char* open, const char* close);
  const char* type(dstring& decl, const char* p);
  const char* function_type(dstring& decl, const char* p);
  const char* call_convention(dstring& decl, const char* p);
  const char* type_modifiers(dstring& decl, const char* p);
  const char* attributes(dstring& decl, const char* p);
  const char* arguments(dstring& decl, const char* p);

  const char* end_;
  int depth_ = 0;
  long steps_ = 0;
};

// Reads a decimal length or count and returns the position after its digits. The value is written
// before the last checks, so callers must test the returned position first.
const char* dlang_parser::number(const char* p, int32_t* value) {
  if (!p || !char_is_digit(*p)) return nullptr;
  // Accumulated with 32-bit wrap-around; a wrapped negative value fails.
  uint32_t n = 0;
  while (char_is_digit(*p)) {
    n = n * 10 + static_cast<uint32_t>(*p - '0');
    ++p;
  }
  *value = static_cast<int32_t>(n);
  // A number at the very end of the text fails, since a length or count must be followed by
  // something. 2147483648 becomes negative as an int32_t and fails too.
  if (*p == '\0' || *value < 0) return nullptr;
  return p;
}

// Reads a whole symbol, also one embedded in a template argument. "_D3foo3barFiZv" gives
// "foo.bar(int)": the name is read first, then the parameters are printed and the final 'v' is
// read but dropped.
const char* dlang_parser::mangled_symbol(dstring& decl, const char* p, symbol_kind kind) {
  step_guard guard(*this);
  if (!p || guard.exhausted()) return nullptr;
  p += 2;  // "_D", checked by the caller
  p = qualified_name(decl, p, KIND_TOP_LEVEL);
  if (p) {
    if (*p == 'Z') {
      ++p;  // an artificial symbol: no type
    } else {
      if (*p == 'M') ++p;  // the "this" parameter
      // The modifiers stand before the parameters in the encoding but are printed after them, so
      // they wait here: "_D3foo3Bar3bazMxFZv" gives "foo.Bar.baz() const".
      dstring modifiers;
      p = type_modifiers(modifiers, p);
      if (p && is_call_convention(*p)) {
        dstring discarded;
        p = call_convention(discarded, p);
        p = attributes(discarded, p);
        decl.append("(");
        p = arguments(decl, p);
        decl.append(")");
        decl.append(modifiers);
      }
      // The symbol's own type (a variable's type, a function's return
      // type) is not printed.
      dstring discarded;
      // The type is still parsed, because a malformed one must fail the symbol and the position
      // must end up behind it.
      p = type(discarded, p);
    }
  }
  // Only the outermost symbol must use up the input. An embedded one is followed by the rest of
  // its template, and template_parameter checks its length.
  if (kind == KIND_TOP_LEVEL && (!p || *p != '\0')) return nullptr;
  return p;
}

// Reads name parts for as long as a digit follows, joined by dots. "3fooFZ3bar" gives "foo().bar",
// since another part follows the function type.
const char* dlang_parser::qualified_name(dstring& decl, const char* p, symbol_kind kind) {
  step_guard guard(*this);
  if (!p || guard.exhausted()) return nullptr;
  bool first = true;
  do {
    if (!first) decl.append(".");
    first = false;
    while (*p == '0') ++p;  // anonymous parts
    p = identifier(decl, p, kind);
    // A nested function's parts carry its type; when no further part
    // follows, the type belongs to the symbol and is left unread.
    if (p && (*p == 'M' || is_call_convention(*p))) {
      // Both the position and the output length are saved, because the function type read below
      // may have to be undone.
      const char* saved_position = p;
      size_t saved_length = decl.length();
      if (*p == 'M') ++p;
      dstring discarded;
      p = type_modifiers(discarded, p);
      p = call_convention(discarded, p);
      p = attributes(discarded, p);
      decl.append("(");
      p = arguments(decl, p);
      decl.append(")");
      // With no further part, or after a failed parse, the attempt is withdrawn. The position then
      // rests on 'M' or a convention letter, so the loop ends and mangled_symbol reads the type
      // itself.
      if (!p || !char_is_digit(*p)) {
        p = saved_position;
        decl.set_length(saved_length);
      }
    }
  } while (p && char_is_digit(*p));
  return p;
}

// Reads one part, a length followed by that many characters, and sorts it into template parameter,
// template instance, compiler-made symbol or plain name.
const char* dlang_parser::identifier(dstring& decl, const char* p, symbol_kind kind) {
  step_guard guard(*this);
  if (!p || guard.exhausted()) return nullptr;
  const char* digits = p;
  int32_t n = 0;
  p = number(p, &n);
  if (!p || n == 0) return nullptr;
  // The start of the digits is passed as well, since some of them may belong to the parameter
  // itself.
  if (kind == KIND_TEMPLATE_PARAM) return template_parameter(decl, digits, p, n);

  size_t length = static_cast<size_t>(n);
  // The length comes from the input, so it is compared with what is left before the characters are
  // used.
  if (static_cast<size_t>(end_ - p) < length) return nullptr;

  if (length >= 5 && (std::strncmp(p, "__T", 3) == 0 || std::strncmp(p, "__U", 3) == 0))
    return template_instance(decl, p, n);

  // Compiler-made symbols; the "Z" after most of them is left to end the
  // symbol as an artificial one.
  struct special_name {
    // This is the length written in the symbol, and text may run past it: "__initZ" has seven
    // characters for a length of 6. The comparison therefore covers the characters after the name
    // too.
    size_t length;
    const char* text;
    const char* output;
    bool before;  // put before the text so far, dropping its last character
  };
  static constexpr special_name SPECIAL_NAMES[] = {
      {6, "__ctor", "this", false},
      {6, "__dtor", "~this", false},
      {6, "__initZ", "initializer for ", true},
      {6, "__vtblZ", "vtable for ", true},
      {7, "__ClassZ", "ClassInfo for ", true},
      {10, "__postblitMFZ", "this(this)", false},
      {11, "__InterfaceZ", "Interface for ", true},
      {12, "__ModuleInfoZ", "ModuleInfo for ", true},
  };
  for (const special_name& special : SPECIAL_NAMES) {
    if (length != special.length || std::strncmp(p, special.text, std::strlen(special.text)) != 0)
      continue;
    if (special.before) {
      decl.prepend(special.output);
      // The dropped character is the dot that qualified_name has just added. For "3foo6__initZ"
      // the text goes from "foo." to "initializer for foo".
      decl.set_length(decl.length() - 1);
      return p + length;
    }
    decl.append(special.output);
    // Advances by the matched text and not by the length, so that the "MFZ" of a postblit is
    // consumed here and is not printed again as a parameter list.
    return p + std::strlen(special.text);
  }
  decl.append_n(p, length);
  return p + length;
}

// Reads the template's name and its arguments: "__T3fooTiZ" with length 10 gives "foo!(int)".
const char* dlang_parser::template_instance(dstring& decl, const char* p, int32_t length) {
  const char* start = p;
  if (!char_is_digit(p[3]) || p[3] == '0') return nullptr;
  p = identifier(decl, p + 3, KIND_TEMPLATE_IDENT);
  decl.append("!(");
  p = template_arguments(decl, p);
  decl.append(")");
  // The arguments must end exactly where the stated length ends, otherwise the instance is
  // refused.
  if (p && p - start != length) return nullptr;
  return p;
}

// The digits of the length and a parameter that itself begins with digits
// run together, so shorter lengths are tried: each try takes one more of the
// trailing digits as the parameter's own.
const char* dlang_parser::template_parameter(dstring& decl, const char* digits, const char* p,
                                             int32_t length) {
  const char* digits_end = p;
  size_t saved_length = decl.length();
  // Text that starts neither a name nor a symbol comes back unmoved, which counts as zero
  // characters read and so fails the length checks below.
  auto parse_at = [&](const char* at) -> const char* {
    if (char_is_digit(*at)) return qualified_name(decl, at, KIND_TEMPLATE_IDENT);
    if (at[0] == '_' && at[1] == 'D') return mangled_symbol(decl, at, KIND_FUNCTION);
    return at;
  };
  // In "43foo" the number reads as 43 and the position is at "foo". The first try fails; the next
  // has k = 4 at "3foo", reads exactly four characters and succeeds.
  int32_t k = length;
  while (k > 0 && p > digits) {
    const char* r = parse_at(p);
    if (r && r - p == k) return r;
    // A failed try may have printed something, so the output is cut back before the next one.
    decl.set_length(saved_length);
    k /= 10;
    --p;
  }
  // Last try, usually with the digits taken as the name's own length. For "3foo" the name is read
  // from the '3', and the three characters after the digits match the length 3.
  const char* r = parse_at(p);
  if (r && r - digits_end == length) return r;
  decl.set_length(saved_length);
  return nullptr;
}

const char* dlang_parser::template_arguments(dstring& decl, const char* p) {
  step_guard guard(*this);
  if (!p || guard.exhausted()) return nullptr;
  bool first = true;
  while (p && *p != '\0') {
    if (*p == 'Z') return p + 1;
    if (!first) decl.append(", ");
    first = false;
    if (*p == 'H') ++p;  // a specialised parameter
    switch (*p) {
      case 'S': p = identifier(decl, p + 1, KIND_TEMPLATE_PARAM); break;
      case 'T': p = type(decl, p + 1); break;
      case 'V': {
        ++p;
        // The first letter of the type is kept because it decides how the value is printed: 65 is
        // 'A' for type 'a', true for 'b' and 65 for 'i'. The type's full text is needed only
        // before a struct literal.
        char type_code = *p;
        dstring name;
        p = type(name, p);
        p = value(decl, p, &name, type_code);
        break;
      }
      default: return nullptr;
    }
  }
  return p;
}

// Prints one template value, chosen by its first letter. Elements inside literals arrive with type
// code '\0', so their integers are printed as bare digits.
const char* dlang_parser::value(dstring& decl, const char* p, const dstring* name, char type_code) {
  step_guard guard(*this);
  if (!p || *p == '\0' || guard.exhausted()) return nullptr;
  switch (*p) {
    case 'n': decl.append("null"); return p + 1;
    case 'N': decl.append("-"); return integer(decl, p + 1, type_code);
    case 'i': return integer(decl, p + 1, type_code);
    case '0':
    case '1':
    case '2':
    case '3':
    case '4':
    case '5':
    case '6':
    case '7':
    case '8':
    case '9': return integer(decl, p, type_code);
    case 'e': return real(decl, p + 1);
    case 'c':
      p = real(decl, p + 1);
      decl.append("+");
      if (!p || *p != 'c') return nullptr;
      p = real(decl, p + 1);
      decl.append("i");
      return p;
    case 'a':
    case 'w':
    case 'd': return string_literal(decl, p);
    // Plain and associative arrays share the code 'A', and only a type code of 'H' tells that key
    // and value pairs follow.
    case 'A': return literal(decl, p + 1, nullptr, type_code == 'H', "[", "]");
    case 'S': return literal(decl, p + 1, name, false, "(", ")");
    default: return nullptr;
  }
}

const char* dlang_parser::integer(dstring& decl, const char* p, char type_code) {
  if (!p) return nullptr;
  if (type_code == 'a' || type_code == 'u' || type_code == 'w') {
    int32_t n = 0;
    p = number(p, &n);
    if (!p) return nullptr;
    decl.append("'");
    if (type_code == 'a' && n >= 0x20 && n < 0x7f) {
      char c = static_cast<char>(n);
      decl.append_n(&c, 1);
    } else {
      const char* prefix = type_code == 'a' ? "\\x" : type_code == 'u' ? "\\u" : "\\U";
      int width = type_code == 'a' ? 2 : type_code == 'u' ? 4 : 8;
      char digits[16];
      std::snprintf(digits, sizeof digits, "%0*x", width, static_cast<unsigned>(n));
      decl.append(prefix);
      decl.append(digits);
    }
    decl.append("'");
    return p;
  }
  if (type_code == 'b') {
    int32_t n = 0;
    p = number(p, &n);
    if (!p) return nullptr;
    decl.append(n != 0 ? "true" : "false");
    return p;
  }
  // The digits are copied as text and not converted, so 64-bit values beyond the range of number()
  // come out intact.
  const char* digits = p;
  while (char_is_digit(*p)) ++p;
  if (p == digits) return nullptr;
  decl.append_n(digits, static_cast<size_t>(p - digits));
  // The suffix shows the type as a D literal would, so 5 of type 'm' prints as 5uL.
  switch (type_code) {
    case 'h':
    case 't':
    case 'k': decl.append("u"); break;
    case 'l': decl.append("L"); break;
    case 'm': decl.append("uL"); break;
    default: break;
  }
  return p;
}

// Prints a hexadecimal floating value, with a point after the first digit: "A8P2" gives 0xA.8p2.
// The named values are tested first because NAN and NINF begin with the 'N' that otherwise means a
// minus sign.
const char* dlang_parser::real(dstring& decl, const char* p) {
  if (!p) return nullptr;
  if (std::strncmp(p, "NAN", 3) == 0) {
    decl.append("NaN");
    return p + 3;
  }
  if (std::strncmp(p, "INF", 3) == 0) {
    decl.append("Inf");
    return p + 3;
  }
  if (std::strncmp(p, "NINF", 4) == 0) {
    decl.append("-Inf");
    return p + 4;
  }
  if (*p == 'N') {
    decl.append("-");
    ++p;
  }
  if (!char_is_xdigit(*p)) return nullptr;
  decl.append("0x");
  decl.append_n(p, 1);
  decl.append(".");
  ++p;
  const char* run = p;
  while (char_is_xdigit(*p)) ++p;
  decl.append_n(run, static_cast<size_t>(p - run));
  if (*p != 'P') return nullptr;
  decl.append("p");
  ++p;
  if (*p == 'N') {
    decl.append("-");
    ++p;
  }
  run = p;
  while (char_is_digit(*p)) ++p;
  decl.append_n(run, static_cast<size_t>(p - run));
  return p;
}

// Reads a byte count, an underscore and two hex digits for each byte: "a3_616263" gives "abc" in
// quotes.
const char* dlang_parser::string_literal(dstring& decl, const char* p) {
  char code = *p;
  int32_t n = 0;
  p = number(p + 1, &n);
  if (!p || *p != '_') return nullptr;
  ++p;
  decl.append("\"");
  for (int32_t i = 0; i < n; ++i) {
    // The second digit is looked at only if the first is one, so a text that ends early stops here
    // without reading past its terminator.
    if (!char_is_xdigit(p[0]) || !char_is_xdigit(p[1])) return nullptr;
    char c = static_cast<char>(hex_value(p[0]) * 16 + hex_value(p[1]));
    switch (c) {
      case ' ': decl.append(" "); break;
      case '\t': decl.append("\\t"); break;
      case '\n': decl.append("\\n"); break;
      case '\r': decl.append("\\r"); break;
      case '\f': decl.append("\\f"); break;
      case '\v': decl.append("\\v"); break;
      default:
        if (char_is_print(c)) {
          decl.append_n(&c, 1);
        } else {
          decl.append("\\x");
          decl.append_n(p, 2);
        }
        break;
    }
    p += 2;
  }
  decl.append("\"");
  // Strings of code 'w' or 'd' carry that letter after the closing quote; 'a' is the plain kind.
  if (code != 'a') decl.append_n(&code, 1);
  return p;
}

// The count n, then n values (or key:value pairs) separated by ", ",
// between open and close; a struct literal has its type's name before.
const char* dlang_parser::literal(dstring& decl, const char* p, const dstring* name, bool pairs,
                                  const char* open, const char* close) {
  int32_t n = 0;
  p = number(p, &n);
  if (!p) return nullptr;
  if (name) decl.append(*name);
  decl.append(open);
  // Testing p ends the loop at the first bad element, so a huge count in a short text does not
  // keep it running.
  for (int32_t i = 0; p && i < n; ++i) {
    if (i) decl.append(", ");
    p = value(decl, p, nullptr, '\0');
    if (pairs) {
      decl.append(":");
      p = value(decl, p, nullptr, '\0');
    }
  }
  decl.append(close);
  return p;
}

// Reads one type and appends its D spelling. Prefix codes recurse and then add what follows the
// inner type, so "xAya" gives const(immutable(char)[]).
const char* dlang_parser::type(dstring& decl, const char* p) {
  step_guard guard(*this);
  if (!p || *p == '\0' || guard.exhausted()) return nullptr;

  auto wrapped = [&](const char* before, const char* at) {
    decl.append(before);
    at = type(decl, at);
    decl.append(")");
    return at;
  };

  switch (*p) {
    case 'O': return wrapped("shared(", p + 1);
    case 'x': return wrapped("const(", p + 1);
    case 'y': return wrapped("immutable(", p + 1);
    case 'N':
      if (p[1] == 'g') return wrapped("inout(", p + 2);
      if (p[1] == 'h') return wrapped("__vector(", p + 2);
      return nullptr;
    case 'A':
      p = type(decl, p + 1);
      decl.append("[]");
      return p;
    case 'G': {
      // The array size is kept as text and printed after the element type: "G4i" gives int[4].
      const char* digits = ++p;
      while (char_is_digit(*p)) ++p;
      size_t count = static_cast<size_t>(p - digits);
      p = type(decl, p);
      decl.append("[");
      decl.append_n(digits, count);
      decl.append("]");
      return p;
    }
    case 'H': {
      // The key comes first in the encoding but last in the output, so it is held back: "Hia"
      // gives char[int].
      dstring key;
      p = type(key, p + 1);
      p = type(decl, p);
      decl.append("[");
      decl.append(key);
      decl.append("]");
      return p;
    }
    case 'P':
      // A pointer to a function prints as the function type alone.
      if (is_call_convention(p[1])) return type(decl, p + 1);
      p = type(decl, p + 1);
      decl.append("*");
      return p;
    case 'F':
    case 'U':
    case 'W':
    case 'V':
    case 'R':
    case 'Y':
      p = function_type(decl, p);
      decl.append("function");
      return p;
    case 'I':
    case 'C':
    case 'S':
    case 'E':
    case 'T': return qualified_name(decl, p + 1, KIND_TYPE_NAME);
    case 'D': {
      // Modifiers of a delegate precede its function type but are printed after the word delegate.
      dstring modifiers;
      p = type_modifiers(modifiers, p + 1);
      p = function_type(decl, p);
      decl.append("delegate");
      decl.append(modifiers);
      return p;
    }
    case 'B': {
      int32_t n = 0;
      p = number(p + 1, &n);
      if (!p) return nullptr;
      decl.append("Tuple!(");
      for (int32_t i = 0; p && i < n; ++i) {
        if (i) decl.append(", ");
        p = type(decl, p);
      }
      decl.append(")");
      return p;
    }
    case 'z':
      if (p[1] == 'i') {
        decl.append("cent");
        return p + 2;
      }
      if (p[1] == 'k') {
        decl.append("ucent");
        return p + 2;
      }
      return nullptr;
    default: break;
  }

  static constexpr struct {
    char code;
    const char* name;
  } BASIC_TYPES[] = {
      {'n', "none"},   {'v', "void"},   {'g', "byte"},    {'h', "ubyte"},  {'s', "short"},
      {'t', "ushort"}, {'i', "int"},    {'k', "uint"},    {'l', "long"},   {'m', "ulong"},
      {'f', "float"},  {'d', "double"}, {'e', "real"},    {'o', "ifloat"}, {'p', "idouble"},
      {'j', "ireal"},  {'q', "cfloat"}, {'r', "cdouble"}, {'c', "creal"},  {'b', "bool"},
      {'a', "char"},   {'u', "wchar"},  {'w', "dchar"},
  };
  for (const auto& basic : BASIC_TYPES) {
    if (basic.code == *p) {
      decl.append(basic.name);
      return p + 1;
    }
  }
  return nullptr;
}

// The encoding has convention, attributes, arguments and result, while the output wants the result
// before the arguments and the attributes last. "FNaiZv" gives "void(int) pure " and the caller
// adds the final word.
const char* dlang_parser::function_type(dstring& decl, const char* p) {
  dstring attrs;
  dstring args;
  dstring result;
  p = call_convention(decl, p);
  p = attributes(attrs, p);
  p = arguments(args, p);
  p = type(result, p);
  decl.append(result);
  decl.append("(");
  decl.append(args);
  decl.append(") ");
  decl.append(attrs);
  return p;
}

const char* dlang_parser::call_convention(dstring& decl, const char* p) {
  if (!p) return nullptr;
  switch (*p) {
    // D's own convention is the default and prints nothing.
    case 'F': break;
    case 'U': decl.append("extern(C) "); break;
    case 'W': decl.append("extern(Windows) "); break;
    case 'V': decl.append("extern(Pascal) "); break;
    case 'R': decl.append("extern(C++) "); break;
    case 'Y': decl.append("extern(Objective-C) "); break;
    default: return nullptr;
  }
  return p + 1;
}

const char* dlang_parser::type_modifiers(dstring& decl, const char* p) {
  while (p) {
    switch (*p) {
      case '\0': return nullptr;
      // const and immutable end the run, while shared and inout may be followed by more: "Ox"
      // gives " shared const".
      case 'x': decl.append(" const"); return p + 1;
      case 'y': decl.append(" immutable"); return p + 1;
      case 'O':
        decl.append(" shared");
        ++p;
        break;
      case 'N':
        if (p[1] != 'g') return nullptr;
        decl.append(" inout");
        p += 2;
        break;
      default: return p;
    }
  }
  return p;
}

const char* dlang_parser::attributes(dstring& decl, const char* p) {
  static constexpr struct {
    char code;
    const char* text;
  } ATTRIBUTES[] = {
      {'a', "pure "},  {'b', "nothrow "}, {'c', "ref "},    {'d', "@property "}, {'e', "@trusted "},
      {'f', "@safe "}, {'i', "@nogc "},   {'j', "return "}, {'l', "scope "},
  };
  while (p && *p == 'N') {
    char code = p[1];
    // These belong to the arguments that follow.
    if (code == 'g' || code == 'h' || code == 'k') return p;
    const char* text = nullptr;
    for (const auto& attribute : ATTRIBUTES)
      if (attribute.code == code) text = attribute.text;
    if (!text) return nullptr;
    decl.append(text);
    p += 2;
  }
  return p;
}

// Reads parameters up to the closing letter, which is consumed. 'X' makes the last parameter
// variadic, as in "int[]...", while 'Y' adds a separate "..." after a comma.
const char* dlang_parser::arguments(dstring& decl, const char* p) {
  bool first = true;
  while (p && *p != '\0') {
    switch (*p) {
      case 'X': decl.append("..."); return p + 1;
      case 'Y':
        if (!first) decl.append(", ");
        decl.append("...");
        return p + 1;
      case 'Z': return p + 1;
      default: break;
    }
    if (!first) decl.append(", ");
    first = false;
    if (*p == 'M') {
      decl.append("scope ");
      ++p;
    }
    // Must be taken before type() is called, which refuses an 'N' followed by 'k'.
    if (p[0] == 'N' && p[1] == 'k') {
      decl.append("return ");
      p += 2;
    }
    switch (*p) {
      case 'J':
        decl.append("out ");
        ++p;
        break;
      case 'K':
        decl.append("ref ");
        ++p;
        break;
      case 'L':
        decl.append("lazy ");
        ++p;
        break;
      default: break;
    }
    p = type(decl, p);
  }
  // Text that ends without a closing letter comes back as a non-null position at the terminator.
  // It still does not pass as a function, because the return type read next fails there.
  return p;
}

}  // namespace

// Returns a new string that the caller owns, or null if the text is not a complete D symbol. The
// options have no effect here.
char* demangle_dlang(const char* mangled, demangle_options) {
  if (!mangled || mangled[0] != '_' || mangled[1] != 'D') return nullptr;
  // This name has no length digits, so the parser would refuse it.
  if (std::strcmp(mangled, "_Dmain") == 0) return strdup_or_exit("D main");
  dstring decl;
  dlang_parser parser(mangled);
  // Partial output from a failed parse is dropped together with decl.
  if (!parser.mangled_symbol(decl, mangled, KIND_TOP_LEVEL) || decl.length() == 0) return nullptr;
  return decl.release();
}
