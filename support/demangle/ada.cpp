// The Ada demangler: link names made of lower-case unit and entity names
// joined by "__", with upper-case suffix letters for compiler-made entities,
// become dotted Ada names (pack__proc gives pack.proc).  It never fails: a
// name it cannot read comes back in angle brackets.
#include <cstdio>
#include <cstring>

#include "support/alloc.h"
#include "support/char_tables.h"
#include "support/demangle.h"
#include "support/demangle/dlang_string.h"

namespace {

struct ada_encoding {
  const char* encoded;
  const char* text;
};

// Tried in order; the first whose encoded text begins the input wins.
constexpr ada_encoding ADA_OPERATORS[] = {
    {"Oabs", "abs"},  {"Oand", "and"},    {"Omod", "mod"},  {"Onot", "not"},  {"Oor", "or"},
    {"Orem", "rem"},  {"Oxor", "xor"},    {"Oeq", "="},     {"One", "/="},    {"Olt", "<"},
    {"Ole", "<="},    {"Ogt", ">"},       {"Oge", ">="},    {"Oadd", "+"},    {"Osubtract", "-"},
    {"Oconcat", "&"}, {"Omultiply", "*"}, {"Odivide", "/"}, {"Oexpon", "**"},
};

// After "___".
constexpr ada_encoding ADA_SPECIAL_SUFFIXES[] = {
    {"_elabb", "'Elab_Body"},     {"_elabs", "'Elab_Spec"}, {"_size", "'Size"},
    {"_alignment", "'Alignment"}, {"_assign", ".\":=\""},
};

template <size_t N>
const ada_encoding* match_prefix(const ada_encoding (&table)[N], const char* p) {
  for (const ada_encoding& row : table)
    if (std::strncmp(p, row.encoded, std::strlen(row.encoded)) == 0) return &row;
  return nullptr;
}

const char* skip_digits(const char* p) {
  while (char_is_digit(*p)) ++p;
  return p;
}

// "X" (a body-nested entity) and the run of "n" and "b" after it.
const char* skip_body_nested(const char* p) {
  if (*p != 'X') return p;
  ++p;
  while (*p == 'n' || *p == 'b') ++p;
  return p;
}

// Writes the demangled form of name into out; false when it cannot be read.
// The output is grown as needed: the encoding has expansions (stream
// attributes, "'Read" for "SR") that a buffer sized from the name alone
// would not hold.
bool ada_decode(const char* p, dstring& out) {
  if (!char_is_lower(*p)) return false;
  for (;;) {
    // The entity: an identifier or an operator.
    if (char_is_lower(*p)) {
      do {
        out.append(*p++);
      } while (char_is_lower(*p) || char_is_digit(*p) ||
               (*p == '_' && (char_is_lower(p[1]) || char_is_digit(p[1]))));
    } else if (*p == 'O') {
      const ada_encoding* op = match_prefix(ADA_OPERATORS, p);
      if (!op) return false;
      out.append('"');
      out.append(op->text);
      out.append('"');
      p += std::strlen(op->encoded);
    } else {
      return false;
    }

    // Suffix letters of compiler-made entities.
    if (p[0] == 'T') {
      if (p[1] == 'K' && p[2] == 'B' && p[3] == '\0') return true;  // task body
      if (p[1] == 'K' && p[2] == '_' && p[3] == '_') {              // inside a task
        out.append('.');
        p += 4;
        continue;
      }
      return false;
    }
    if (p[0] == 'E') return false;
    if (p[0] == 'N' || p[0] == 'P') return p[1] == '\0';  // protected subprogram
    if (p[0] == 'S' && p[1] == '\0') return false;
    p = skip_body_nested(p);

    // Stream attributes.
    if (p[0] == 'S') {
      if (!char_is_alpha(p[1]) || (p[2] != '_' && p[2] != '\0')) return false;
      switch (p[1]) {
        case 'R': out.append("'Read"); break;
        case 'W': out.append("'Write"); break;
        case 'I': out.append("'Input"); break;
        case 'O': out.append("'Output"); break;
        default: return false;
      }
      p += 2;
    }

    // Operations of controlled types end the name.
    if (p[0] == 'D') {
      if (p[1] == 'A')
        out.append(".Adjust");
      else if (p[1] == 'F')
        out.append(".Finalize");
      else
        return false;
      return true;
    }

    if (p[0] == '_') {
      if (p[1] == '_' && char_is_digit(p[2])) {
        // An overloading number, possibly in several runs.
        p = skip_digits(p + 2);
        while (p[0] == '_' && char_is_digit(p[1])) p = skip_digits(p + 1);
        p = skip_body_nested(p);
      } else if (p[1] == '_' && p[2] == '_' && p[3] != '_') {
        const ada_encoding* special = match_prefix(ADA_SPECIAL_SUFFIXES, p + 2);
        if (!special) return false;
        out.append(special->text);
        return true;
      } else if (p[1] == '_') {
        out.append('.');
        p += 2;
        continue;
      } else if (p[1] == 'B' || p[1] == 'E') {
        // An entry body or a barrier evaluation.
        p = skip_digits(p + 2);
        return p[0] == 's' && p[1] == '\0';
      } else {
        return false;
      }
    }

    // A nested subprogram's number.
    if (p[0] == '.' && char_is_digit(p[1])) p = skip_digits(p + 1);

    return *p == '\0';
  }
}

}  // namespace

char* demangle_ada_name(const char* mangled, demangle_options) {
  if (!mangled) return nullptr;
  const char* name = mangled;
  if (std::strncmp(name, "_ada_", 5) == 0) name += 5;

  dstring out;
  if (ada_decode(name, out)) return out.release();

  size_t length = std::strlen(name);
  char* text = static_cast<char*>(alloc_or_exit(length + 3));
  if (name[0] == '<')
    std::memcpy(text, name, length + 1);
  else
    std::snprintf(text, length + 3, "<%s>", name);
  return text;
}
