// The C++ demangler's parser: components, names, types and the top-level
// encodings.  Template arguments, substitutions and expressions are in
// cplus_parse_expr.cpp.
#include <climits>
#include <cstring>

#include "support/demangle/cplus_cursor.h"
#include "support/demangle/cplus_internal.h"

using namespace demangle_cursor;

namespace {

// Guards the stack against deeply nested input.
struct depth_guard {
  demangle_parse_state* st;
  // False when either bound is passed. The depth test comes first and short-circuits, so a
  // production refused for its depth doesn't count as a step. Each production that holds a guard
  // must test this before it reads anything.
  bool ok;
  explicit depth_guard(demangle_parse_state* s)
      : st(s), ok(++s->depth <= DEMANGLE_MAX_PARSE_DEPTH && ++s->steps <= s->max_steps) {}
  // Runs even when ok is false, because the constructor has raised depth by then. This keeps the
  // counter balanced on every return path.
  ~depth_guard() { --st->depth; }
};

// Which kinds the generic constructor needs operands for: 'L', 'R', 'B'
// (both), '-' (none), 'x' (never made by it).
constexpr char kind_needs[DK_LAST + 1] = {
    'x', 'B', 'B', 'B', 'B', 'x', 'x', 'x', 'x',       // 0-8
    'L', 'L', 'B', 'L', 'L', 'L', 'L', 'L', 'L', 'L',  // 9-18
    'L', 'L', 'L', 'L', 'L', 'x',                      // 19-24
    '-', '-', '-', '-', '-', '-', '-', '-', 'B',       // 25-33
    'L', 'L', 'L', 'L', 'L', 'x', 'L', '-', 'R', 'B',  // 34-43
    'x', 'B', '-', '-', 'L', 'R', 'x', 'x', 'L', 'L',  // 44-53
    'L', 'B', 'B', 'B', 'B', 'B', 'L', 'B', 'B', 'L',  // 54-63
    'B', 'x', 'x', 'L', 'L', 'L', 'x', 'x', 'x', 'L',  // 64-73
    'L', 'L', 'B', '-', 'B', '-', '-',                 // 74-80
};
// The table is indexed by demangle_kind, so a kind added in the middle of the enum needs its
// letter at the same position here. This check catches a wrong length, not a wrong order.
static_assert(sizeof kind_needs == DK_LAST + 1);

// Hands out the next array element, or null once the capacity is used up. Only guard is reset;
// kind and the union keep whatever the slot held, so each maker must set both. A slot isn't given
// back one by one, only by winding next_comp back as the template parameter case of
// demangle_parse_type does.
demangle_node* next_slot(demangle_parse_state* st) {
  if (st->next_comp >= st->num_comps) return nullptr;
  demangle_node* n = &st->comps[st->next_comp++];
  n->guard = 0;
  return n;
}

// Needed because the generic constructor refuses DK_BUILTIN: the node points at a table row
// instead of at operands.
demangle_node* make_builtin(demangle_parse_state* st, const demangle_builtin_type* t) {
  demangle_node* n = next_slot(st);
  if (!n) return nullptr;
  n->kind = DK_BUILTIN;
  n->u.builtin = t;
  return n;
}

// Doesn't check sub, unlike the generic constructor, so callers test it for null before they come
// here.
demangle_node* make_unary_num(demangle_parse_state* st, int kind, demangle_node* sub, int num) {
  demangle_node* n = next_slot(st);
  if (!n) return nullptr;
  n->kind = kind;
  n->u.unary_num.sub = sub;
  n->u.unary_num.num = num;
  return n;
}

// The fill functions do the range check on kind and the null check on name. When they refuse, the
// slot stays used up, which does no harm since the null result fails the parse.
demangle_node* make_xtor(demangle_parse_state* st, int ctor, int kind, demangle_node* name) {
  demangle_node* n = next_slot(st);
  if (!n) return nullptr;
  if (!(ctor ? demangle_fill_ctor(n, kind, name) : demangle_fill_dtor(n, kind, name)))
    return nullptr;
  return n;
}

// The node keeps the pointer, so text must be a string literal or something else that lives as
// long as the tree.
demangle_node* make_const_name(demangle_parse_state* st, const char* text) {
  return demangle_make_name(st, text, (int)strlen(text));
}

// Through local names (their entity) and member-function qualifiers.
bool has_return_type(const demangle_node* dc);

// Follows the right operand, the last part of a qualified or local name, because only that part
// decides: for a::b::b it ends at the constructor node. The counter bounds the walk.
bool is_ctor_dtor_or_conversion(const demangle_node* dc) {
  for (int guard = 0; dc && guard < DEMANGLE_MAX_PARSE_DEPTH; ++guard) {
    switch (dc->kind) {
      case DK_QUAL_NAME:
      case DK_LOCAL_NAME: dc = d_right(dc); break;
      case DK_CTOR:
      case DK_DTOR:
      case DK_CONVERSION: return true;
      default: return false;
    }
  }
  return false;
}

// Tells whether the encoding after this name starts with a return type. The mangling writes one
// only for template functions that are not constructors, destructors or conversions. In
// "_Z1fIiEvT_" the name is a DK_TEMPLATE over a plain name, so "v" is the return type and "T_" the
// parameter; in "_Z1fi" the "i" is already a parameter.
bool has_return_type(const demangle_node* dc) {
  for (int guard = 0; dc && guard < DEMANGLE_MAX_PARSE_DEPTH; ++guard) {
    if (dc->kind == DK_LOCAL_NAME)
      dc = d_right(dc);
    else if (dc->kind == DK_TEMPLATE)
      return !is_ctor_dtor_or_conversion(d_left(dc));
    else if (demangle_is_fnqual(dc->kind))
      dc = d_left(dc);
    else
      return false;
  }
  return false;
}

demangle_node* parse_identifier(demangle_parse_state* st, int len) {
  // The length comes from the input, so it is compared with what is left before the cursor moves.
  if (st->end - st->cur < len) return nullptr;
  const char* name = st->cur;
  st->cur += len;
  if ((st->options & DEMANGLE_JAVA) && peek(st) == '$') ++st->cur;
  // Compilers name an unnamed namespace this way. In "12_GLOBAL__N_1" the length is 12, character
  // 8 is '_' and character 9 is 'N', so the fixed text replaces it. The length test must come
  // first, as it keeps the reads of name[8] and name[9] inside the identifier.
  if (len >= 10 && memcmp(name, "_GLOBAL_", 8) == 0 &&
      (name[8] == '.' || name[8] == '_' || name[8] == '$') && name[9] == 'N')
    return make_const_name(st, "(anonymous namespace)");
  return demangle_make_name(st, name, len);
}

// A "Th"/"Tv" call offset body: numbers read and dropped.
bool parse_call_offset(demangle_parse_state* st, char c) {
  // A null character asks for the kind letter to be read from the input. Covariant thunks use
  // that, since each of their two offsets brings its own letter; for "Th" and "Tv" the caller has
  // consumed it.
  if (c == '\0') {
    c = peek(st);
    advance(st, 1);
  }
  // An 'h' offset is one number and an underscore, as in "n16_"; a 'v' offset is two numbers, each
  // closed by an underscore, as in "n8_n24_". The last underscore is checked by the shared return.
  if (c == 'h') {
    demangle_parse_number(st);
  } else if (c == 'v') {
    demangle_parse_number(st);
    if (!check_char(st, '_')) return false;
    demangle_parse_number(st);
  } else {
    return false;
  }
  return check_char(st, '_');
}

demangle_node* parse_java_resource(demangle_parse_state* st) {
  int n = demangle_parse_number(st);
  // The count includes the underscore that follows it, so 1 would leave an empty resource name.
  if (n <= 1) return nullptr;
  if (!check_char(st, '_')) return nullptr;
  // Takes the underscore off the count. For "5_a$Sb" 4 characters remain: "a" uses 1, "$S" uses 2
  // and becomes '/', "b" uses 1, giving a/b.
  --n;
  demangle_node* p = nullptr;
  while (n > 0) {
    if (st->cur >= st->end) return nullptr;
    demangle_node* next;
    if (*st->cur == '$') {
      char c = peek_next(st);
      char out;
      switch (c) {
        case 'S': out = '/'; break;
        case '_': out = '.'; break;
        case '$': out = '$'; break;
        default: return nullptr;
      }
      // An escape takes two input characters, though it yields one.
      advance(st, 2);
      n -= 2;
      next = demangle_make_number_node(st, DK_CHARACTER, (unsigned char)out);
    } else {
      // The run stops at the next '$', at the end of the count or at the end of input. It has at
      // least one character, because the '$' case and the end of input were handled above, so the
      // loop moves forward each time.
      int i = 0;
      while (i < n && st->cur + i < st->end && st->cur[i] != '$') ++i;
      next = demangle_make_name(st, st->cur, i);
      st->cur += i;
      n -= i;
    }
    if (!next) return nullptr;
    // Pieces are chained to the left: the node built so far becomes the left operand of the next
    // compound.
    p = p ? demangle_new_component(st, DK_COMPOUND_NAME, p, next) : next;
    if (!p) return nullptr;
  }
  return demangle_new_component(st, DK_JAVA_RESOURCE, p, nullptr);
}

// Handles the encodings that begin with 'T' or 'G': tables, type information, thunks, guards and
// the like. Most cases pass the result of a nested production straight to demangle_new_component,
// which returns null for a missing operand, so a failure inside needs no test here.
demangle_node* parse_special_name(demangle_parse_state* st) {
  char c = peek(st);
  advance(st, 1);
  char c2 = peek(st);
  if (c2 == '\0') return nullptr;
  if (c == 'T') {
    advance(st, 1);
    switch (c2) {
      case 'V': return demangle_new_component(st, DK_VTABLE, demangle_parse_type(st), nullptr);
      case 'T': return demangle_new_component(st, DK_VTT, demangle_parse_type(st), nullptr);
      case 'I': return demangle_new_component(st, DK_TYPEINFO, demangle_parse_type(st), nullptr);
      case 'S':
        return demangle_new_component(st, DK_TYPEINFO_NAME, demangle_parse_type(st), nullptr);
      case 'F': return demangle_new_component(st, DK_TYPEINFO_FN, demangle_parse_type(st), nullptr);
      case 'J': return demangle_new_component(st, DK_JAVA_CLASS, demangle_parse_type(st), nullptr);
      case 'H': return demangle_new_component(st, DK_TLS_INIT, demangle_parse_name(st), nullptr);
      case 'W': return demangle_new_component(st, DK_TLS_WRAPPER, demangle_parse_name(st), nullptr);
      case 'A':
        return demangle_new_component(st, DK_TPARM_OBJ, demangle_parse_template_arg(st), nullptr);
      case 'h':
        if (!parse_call_offset(st, 'h')) return nullptr;
        return demangle_new_component(st, DK_THUNK, demangle_parse_encoding(st, 0), nullptr);
      case 'v':
        if (!parse_call_offset(st, 'v')) return nullptr;
        return demangle_new_component(st, DK_VIRTUAL_THUNK, demangle_parse_encoding(st, 0),
                                      nullptr);
      case 'c':
        // Two offsets come in a row, one for the this pointer and one for the result. Both are
        // read only to reach the encoding behind them.
        if (!parse_call_offset(st, '\0') || !parse_call_offset(st, '\0')) return nullptr;
        return demangle_new_component(st, DK_COVARIANT_THUNK, demangle_parse_encoding(st, 0),
                                      nullptr);
      case 'C': {
        // The input gives the derived type first, then the offset, then the base, while the node
        // takes the base on the left. In "TC1D0_1B" the left operand is B and the right one D; the
        // offset 0 is checked and dropped.
        demangle_node* derived = demangle_parse_type(st);
        int offset = demangle_parse_number(st);
        if (offset < 0) return nullptr;
        if (!check_char(st, '_')) return nullptr;
        demangle_node* base = demangle_parse_type(st);
        return demangle_new_component(st, DK_CONSTRUCTION_VTABLE, base, derived);
      }
      default: return nullptr;
    }
  }
  if (c == 'G') {
    advance(st, 1);
    switch (c2) {
      case 'V': return demangle_new_component(st, DK_GUARD, demangle_parse_name(st), nullptr);
      case 'R': {
        demangle_node* name = demangle_parse_name(st);
        if (!name) return nullptr;
        // The number tells apart several temporaries bound for the same name: "_" reads as 0 and
        // "0_" as 1.
        int num = demangle_parse_compact_number(st);
        if (num < 0) return nullptr;
        return demangle_new_component(st, DK_REFTEMP, name,
                                      demangle_make_number_node(st, DK_NUMBER, num));
      }
      case 'A':
        return demangle_new_component(st, DK_HIDDEN_ALIAS, demangle_parse_encoding(st, 0), nullptr);
      case 'T': {
        char k = peek(st);
        if (k == '\0') return nullptr;
        advance(st, 1);
        // Only 'n' selects the non-transactional clone; any other character is taken as the
        // transactional one.
        int kind = k == 'n' ? DK_NONTRANSACTION_CLONE : DK_TRANSACTION_CLONE;
        return demangle_new_component(st, kind, demangle_parse_encoding(st, 0), nullptr);
      }
      case 'r': return parse_java_resource(st);
      default: return nullptr;
    }
  }
  return nullptr;
}

// A constructor or destructor is written without its class name, so the node borrows the last
// source name read. With no such name there is nothing to print and the parse fails.
demangle_node* parse_ctor_dtor_name(demangle_parse_state* st) {
  if (!st->last_name) return nullptr;
  char c = peek(st);
  advance(st, 1);
  if (c == 'C') {
    bool inheriting = check_char(st, 'I');
    char k = peek(st);
    // The digit is kept as the kind, 1 to 5, which is also the range fill_xtor accepts.
    if (k < '1' || k > '5') return nullptr;
    advance(st, 1);
    demangle_node* ret = make_xtor(st, 1, k - '0', st->last_name);
    // An inheriting constructor names the base it comes from. The type must be read to move the
    // cursor past it, and it may add substitutions that later references count, but the tree
    // doesn't keep it.
    if (inheriting && !demangle_parse_type(st)) return nullptr;
    return ret;
  }
  int kind;
  // Destructor digits start at 0, so they are shifted to fit the range 1 to 5: D0 gives 1, D1
  // gives 2 and D2 gives 3, while 4 and 5 map to themselves. D3 is refused.
  switch (peek(st)) {
    case '0': kind = 1; break;
    case '1': kind = 2; break;
    case '2': kind = 3; break;
    case '4': kind = 4; break;
    case '5': kind = 5; break;
    default: return nullptr;
  }
  advance(st, 1);
  return make_xtor(st, 0, kind, st->last_name);
}

// A closure or unnamed type is no substitution of its own, like any other
// unqualified name: the compilers count only the prefix, local name or type
// it ends up in, and the callers add those.
demangle_node* parse_lambda(demangle_parse_state* st) {
  advance(st, 2);  // "Ul"
  demangle_node* params = demangle_parse_parameter_list(st);
  if (!params || !check_char(st, 'E')) return nullptr;
  // The compact number separates closures with the same parameters: "UlvE_" gives 0 and "UlvE0_"
  // gives 1.
  int num = demangle_parse_compact_number(st);
  if (num < 0) return nullptr;
  return make_unary_num(st, DK_LAMBDA, params, num);
}

demangle_node* parse_unnamed_type(demangle_parse_state* st) {
  advance(st, 2);  // "Ut"
  int num = demangle_parse_compact_number(st);
  if (num < 0) return nullptr;
  return demangle_make_number_node(st, DK_UNNAMED_TYPE, num);
}

// Template arguments after a name: the name is recorded as a substitution
// first when asked.
demangle_node* maybe_template(demangle_parse_state* st, demangle_node* dc, bool add) {
  if (!dc || peek(st) != 'I') return dc;
  // This must happen before the arguments are parsed. They may add substitutions of their own, and
  // the template name has to take the lower number.
  if (add && !demangle_add_substitution(st, dc)) return nullptr;
  return demangle_new_component(st, DK_TEMPLATE, dc, demangle_parse_template_args(st));
}

// The plain name at the end of a substitution, or null where there is
// none to be had: a standard substitution sets the name of its own
// constructors, and a template parameter has no name.
demangle_node* class_name_of(demangle_node* dc) {
  for (int guard = 0; dc && guard < DEMANGLE_MAX_PARSE_DEPTH; ++guard) {
    switch (dc->kind) {
      case DK_NAME: return dc;
      case DK_QUAL_NAME:
      case DK_LOCAL_NAME: dc = d_right(dc); break;
      case DK_TEMPLATE:
      case DK_TAGGED_NAME: dc = d_left(dc); break;
      default: return nullptr;
    }
  }
  return nullptr;
}

// Builds a nested name from left to right, up to and including the closing 'E'. Each part is
// joined to what has been read so far, as a qualified name or, for 'I', as a template. "1a1b1cE"
// gives (a::b)::c.
demangle_node* parse_prefix(demangle_parse_state* st) {
  demangle_node* ret = nullptr;
  for (;;) {
    char c = peek(st);
    if (c == '\0') return nullptr;
    int comb = DK_QUAL_NAME;
    demangle_node* dc;
    if (c == 'D' && (peek_next(st) == 'T' || peek_next(st) == 't')) {
      dc = demangle_parse_type(st);
    } else if (is_digit(c) || is_lower(c) || c == 'C' || c == 'D' || c == 'U' || c == 'L') {
      dc = demangle_parse_unqualified_name(st);
    } else if (c == 'S') {
      dc = demangle_parse_substitution(st, 1);
      // A constructor or destructor right after it belongs to the class it
      // stands for, whose name may lie far behind the last one read.
      if (demangle_node* name = class_name_of(dc)) st->last_name = name;
    } else if (c == 'I') {
      // Arguments need a name before them to apply to.
      if (!ret) return nullptr;
      comb = DK_TEMPLATE;
      dc = demangle_parse_template_args(st);
    } else if (c == 'T') {
      dc = demangle_parse_template_param(st);
    } else if (c == 'M') {
      // The 'M' marks a member whose initializer encloses what follows. It adds no node and no
      // substitution, so the loop goes on with the next part.
      if (!ret) return nullptr;
      advance(st, 1);
      if (peek(st) == '\0') return nullptr;
      continue;
    } else {
      return nullptr;
    }
    if (!dc) return nullptr;
    ret = ret ? demangle_new_component(st, comb, ret, dc) : dc;
    if (!ret) return nullptr;
    // The test for 'E' comes before the substitution is added, so the complete name is left to the
    // caller. In "1a1b1cE" this loop records a and a::b; demangle_parse_type then records a::b::c
    // once, when the name is used as a type.
    if (peek(st) == 'E') break;
    // A part that came from a substitution is in the table already or is a standard abbreviation.
    // Adding it again would shift the numbers of all later references.
    if (c != 'S' && !demangle_add_substitution(st, ret)) return nullptr;
  }
  advance(st, 1);  // "E"
  return ret;
}

demangle_node* parse_nested_name(demangle_parse_state* st) {
  advance(st, 1);  // "N"
  demangle_node* ret = nullptr;
  // The call returns the place where the qualified name belongs: the left operand of the innermost
  // qualifier, or ret itself when there are no qualifiers. Storing the prefix there completes the
  // chain in both cases.
  demangle_node** inner = demangle_parse_qualifiers(st, &ret, 1);
  if (!inner) return nullptr;
  demangle_node* rqual = nullptr;
  if (peek(st) == 'R' || peek(st) == 'O') {
    int kind = peek(st) == 'R' ? DK_REFERENCE_THIS : DK_RVALUE_REFERENCE_THIS;
    advance(st, 1);
    // The node is made with an empty operand, because its letter comes before the prefix in the
    // input; the operand is filled in below.
    rqual = demangle_new_component(st, kind, nullptr, nullptr);
    if (!rqual) return nullptr;
  }
  demangle_node* prefix = parse_prefix(st);
  if (!prefix) return nullptr;
  *inner = prefix;
  if (rqual) {
    // The ref-qualifier goes outermost, after any cv-qualifiers.
    rqual->u.s.left = ret;
    ret = rqual;
  }
  return ret;
}

demangle_node* parse_local_name(demangle_parse_state* st) {
  advance(st, 1);  // "Z"
  // The enclosing function is parsed as an encoding that is not top level, so its parameter types
  // are read even when the caller asked for the name only. Otherwise the cursor wouldn't reach the
  // 'E'.
  demangle_node* function = demangle_parse_encoding(st, 0);
  if (!function || !check_char(st, 'E')) return nullptr;
  demangle_node* name;
  if (peek(st) == 's') {
    advance(st, 1);
    if (!demangle_parse_discriminator(st)) return nullptr;
    name = make_const_name(st, "string literal");
  } else {
    // Stays -1 unless the entity sits in a default argument. "d_" gives 0 and "d0_" gives 1, so
    // any value from 0 up means that a wrapper node is needed.
    int num = -1;
    if (peek(st) == 'd') {
      advance(st, 1);
      num = demangle_parse_compact_number(st);
      if (num < 0) return nullptr;
    }
    name = demangle_parse_name(st);
    if (!name) return nullptr;
    // Closures and unnamed types carry their own number, so no discriminator is read after them.
    if (name->kind != DK_LAMBDA && name->kind != DK_UNNAMED_TYPE &&
        !demangle_parse_discriminator(st))
      return nullptr;
    if (num >= 0) name = make_unary_num(st, DK_DEFAULT_ARG, name, num);
  }
  if (!name) return nullptr;
  // The return type of the enclosing function is cut out of the tree, so it isn't printed in front
  // of the local entity. In "_ZZ1fIiEvT_E1x" the "v" is read as the return type of f and removed
  // here.
  if (function->kind == DK_TYPED_NAME && d_right(function) &&
      d_right(function)->kind == DK_FUNCTION_TYPE)
    d_right(function)->u.s.left = nullptr;
  return demangle_new_component(st, DK_LOCAL_NAME, function, name);
}

}  // namespace

// Must run before any production, and again before the arrays are used for another input. Nothing
// is allocated or cleared here, and st keeps pointers into input and both arrays, so these must
// outlive the parse and the tree.
void demangle_parse_state_init(demangle_parse_state* st, const char* input,
                               demangle_options options, size_t length, demangle_node* comps,
                               demangle_node** subs) {
  st->start = input;
  st->end = input + length;
  st->options = options;
  st->cur = input;
  st->comps = comps;
  st->next_comp = 0;
  st->num_comps = (int)(2 * length);
  st->subs = subs;
  st->next_sub = 0;
  st->num_subs = (int)length;
  st->last_name = nullptr;
  st->in_expression = 0;
  st->in_conversion = 0;
  st->fn_nesting = 0;
  st->depth = 0;
  // Each production consumes input, except when a conversion operator's
  // template arguments are read twice; nested retries could otherwise
  // multiply without bound.
  st->steps = 0;
  // Linear in the length: an input of 10 characters may enter 4416 productions. Nothing lowers
  // steps again, not even a retry that winds the cursor back.
  st->max_steps = 32 * (long)length + 4096;
}

// Checks the operands against kind_needs before it takes a slot. Callers can therefore pass the
// result of a production without testing it, and a failure travels up as null. This doesn't work
// for kinds marked '-', such as DK_ARGLIST or the qualifiers, where null is a valid operand: there
// the caller must test the production's result itself.
demangle_node* demangle_new_component(demangle_parse_state* st, int kind, demangle_node* left,
                                      demangle_node* right) {
  if (kind < 0 || kind > DK_LAST) return nullptr;
  switch (kind_needs[kind]) {
    case 'x': return nullptr;
    case 'L':
      if (!left) return nullptr;
      break;
    case 'R':
      if (!right) return nullptr;
      break;
    case 'B':
      if (!left || !right) return nullptr;
      break;
    default: break;
  }
  demangle_node* n = next_slot(st);
  if (!n) return nullptr;
  n->kind = kind;
  n->u.s.left = left;
  n->u.s.right = right;
  return n;
}

// next_slot may return null here; demangle_fill_name refuses that, so one test covers both a full
// array and a bad argument. The text isn't copied.
demangle_node* demangle_make_name(demangle_parse_state* st, const char* text, int len) {
  demangle_node* n = next_slot(st);
  if (!demangle_fill_name(n, text, len)) return nullptr;
  return n;
}

int demangle_fill_name(demangle_node* n, const char* text, int len) {
  if (!n || !text || len == 0) return 0;
  n->kind = DK_NAME;
  n->guard = 0;
  n->u.name.text = text;
  n->u.name.len = len;
  return 1;
}

int demangle_fill_extended_operator(demangle_node* n, int args, demangle_node* name) {
  if (!n || args < 0 || !name) return 0;
  n->kind = DK_EXTENDED_OPERATOR;
  n->guard = 0;
  n->u.ext.args = args;
  n->u.ext.name = name;
  return 1;
}

namespace {
// All arguments are checked before the first write, so a refused node is left as it was.
int fill_xtor(demangle_node* n, int node_kind, int kind, demangle_node* name) {
  if (!n || !name || kind < 1 || kind > 5) return 0;
  n->kind = node_kind;
  n->guard = 0;
  n->u.xtor.kind = kind;
  n->u.xtor.name = name;
  return 1;
}
}  // namespace

int demangle_fill_ctor(demangle_node* n, int kind, demangle_node* name) {
  return fill_xtor(n, DK_CTOR, kind, name);
}
int demangle_fill_dtor(demangle_node* n, int kind, demangle_node* name) {
  return fill_xtor(n, DK_DTOR, kind, name);
}

// For kinds that hold an int instead of operands. The kind isn't checked, so the caller must pass
// one whose union member is number.
demangle_node* demangle_make_number_node(demangle_parse_state* st, int kind, int number) {
  demangle_node* n = next_slot(st);
  if (!n) return nullptr;
  n->kind = kind;
  n->u.number = number;
  return n;
}

// The order of the calls is part of the format: the first node added is what "S_" refers to, the
// second "S0_", the third "S1_". One call too many or too few makes later references name the
// wrong component. A null dc gives 0, so callers may pass an unchecked result and test only this
// return value.
int demangle_add_substitution(demangle_parse_state* st, demangle_node* dc) {
  if (!dc || st->next_sub >= st->num_subs) return 0;
  st->subs[st->next_sub++] = dc;
  return 1;
}

// Reads an optional 'n' for minus and then decimal digits. Without digits the result is 0 and the
// cursor stays where it was, so callers that need a number must rule out 0 themselves. Overflow
// gives -1, which is also the value of "n1"; callers that expect a count or a length refuse
// negative results.
int demangle_parse_number(demangle_parse_state* st) {
  bool negative = false;
  if (peek(st) == 'n') {
    negative = true;
    advance(st, 1);
  }
  int ret = 0;
  for (;;) {
    char c = peek(st);
    if (!is_digit(c)) break;
    int digit = c - '0';
    // Tests before multiplying, since signed overflow is undefined. With a 32-bit int, 214748364
    // followed by 7 passes and gives INT_MAX; followed by 8 the bound is 214748363 and the number
    // is refused.
    if (ret > (INT_MAX - digit) / 10) return -1;
    ret = ret * 10 + digit;
    advance(st, 1);
  }
  return negative ? -ret : ret;
}

// Reads a number that is stored one lower than its value, with 0 written as nothing: "_" is 0,
// "0_" is 1 and "5_" is 6. Returns -1 on failure, so a valid result is never negative.
int demangle_parse_compact_number(demangle_parse_state* st) {
  int num;
  if (peek(st) == '_')
    num = 0;
  else if (peek(st) == 'n')
    return -1;
  else {
    num = demangle_parse_number(st);
    // INT_MAX is refused because the increment below would overflow.
    if (num < 0 || num == INT_MAX) return -1;
    ++num;
  }
  if (!check_char(st, '_')) return -1;
  return num;
}

// Reads the suffix that tells apart local entities of the same name and drops its value. Having
// none is a success. "_3" is the short form with one digit; "__12_" is the long form, whose
// closing underscore is required from 10 up.
int demangle_parse_discriminator(demangle_parse_state* st) {
  if (peek(st) != '_') return 1;
  advance(st, 1);
  if (peek(st) == '_') {
    advance(st, 1);
    int num = demangle_parse_number(st);
    if (num < 0) return 0;
    if (num >= 10 && !check_char(st, '_')) return 0;
    return 1;
  }
  if (!is_digit(peek(st))) return 0;
  advance(st, 1);
  return 1;
}

demangle_node* demangle_parse_source_name(demangle_parse_state* st) {
  int len = demangle_parse_number(st);
  if (len <= 0) {
    // Forgetting the old name makes a constructor or destructor that follows fail, instead of
    // taking the name of an unrelated class.
    st->last_name = nullptr;
    return nullptr;
  }
  demangle_node* ret = parse_identifier(st, len);
  // parse_ctor_dtor_name depends on this: in "N1A1BC1Ev" the last name is B when "C1" is reached,
  // so the constructor is printed as B.
  st->last_name = ret;
  return ret;
}

demangle_node* demangle_parse_abi_tags(demangle_parse_state* st, demangle_node* dc) {
  // Tags are read as source names, which overwrite last_name. Without putting it back, a
  // constructor after a tagged class would be printed with the tag as its name.
  demangle_node* hold_last_name = st->last_name;
  while (dc && peek(st) == 'B') {
    advance(st, 1);
    demangle_node* tag = demangle_parse_source_name(st);
    // A tag that fails to parse makes the component null. That ends the loop, and the caller gets
    // null.
    dc = demangle_new_component(st, DK_TAGGED_NAME, dc, tag);
  }
  st->last_name = hold_last_name;
  return dc;
}

// Picks the production from the first character: a digit starts a source name, a lower-case letter
// an operator, 'C' or 'D' a constructor or destructor, 'L' a name with internal linkage, 'U' a
// closure or unnamed type. Any ABI tags behind it are wrapped around the result.
demangle_node* demangle_parse_unqualified_name(demangle_parse_state* st) {
  depth_guard g(st);
  if (!g.ok) return nullptr;
  char c = peek(st);
  demangle_node* ret;
  if (is_digit(c)) {
    ret = demangle_parse_source_name(st);
  } else if (is_lower(c)) {
    if (c == 'o' && peek_next(st) == 'n') advance(st, 2);
    ret = demangle_parse_operator_name(st);
    // A literal operator is followed by its suffix as a source name. The two are joined as a unary
    // node, with the operator on the left and the suffix on the right.
    if (ret && ret->kind == DK_OPERATOR && strcmp(ret->u.op->code, "li") == 0)
      ret = demangle_new_component(st, DK_UNARY, ret, demangle_parse_source_name(st));
  } else if (c == 'C' || c == 'D') {
    ret = parse_ctor_dtor_name(st);
  } else if (c == 'L') {
    advance(st, 1);
    ret = demangle_parse_source_name(st);
    if (!ret || !demangle_parse_discriminator(st)) return nullptr;
  } else if (c == 'U') {
    char n = peek_next(st);
    if (n == 'l')
      ret = parse_lambda(st);
    else if (n == 't')
      ret = parse_unnamed_type(st);
    else
      return nullptr;
  } else {
    return nullptr;
  }
  if (ret && peek(st) == 'B') ret = demangle_parse_abi_tags(st, ret);
  return ret;
}

demangle_node* demangle_parse_name(demangle_parse_state* st) {
  depth_guard g(st);
  if (!g.ok) return nullptr;
  switch (peek(st)) {
    case 'N': return parse_nested_name(st);
    case 'Z': return parse_local_name(st);
    case 'U': return demangle_parse_unqualified_name(st);
    case 'S': {
      if (peek_next(st) == 't') {
        advance(st, 2);
        demangle_node* std_name = make_const_name(st, "std");
        // "St" stands for std and takes no substitution number by itself. The joined name is new,
        // so it is recorded when template arguments follow: in "St6vectorIiE" std::vector is added
        // before the arguments are read.
        demangle_node* dc =
            demangle_new_component(st, DK_QUAL_NAME, std_name, demangle_parse_unqualified_name(st));
        return maybe_template(st, dc, true);
      }
      demangle_node* dc = demangle_parse_substitution(st, 0);
      // The name came from the table or is a standard abbreviation, so it isn't recorded a second
      // time.
      return maybe_template(st, dc, false);
    }
    default: return maybe_template(st, demangle_parse_unqualified_name(st), true);
  }
}

// An encoding is a special name, a bare name for data, or a name followed by a function type.
// top_level matters in two ways: it allows stopping after the name when parameters aren't wanted,
// and it keeps the return type of a local name.
demangle_node* demangle_parse_encoding(demangle_parse_state* st, int top_level) {
  depth_guard g(st);
  if (!g.ok) return nullptr;
  char c = peek(st);
  if (c == 'G' || c == 'T') return parse_special_name(st);
  demangle_node* dc = demangle_parse_name(st);
  if (!dc) return nullptr;
  if (top_level && !(st->options & DEMANGLE_PARAMS)) {
    // Only the name is wanted: drop the qualifiers of a member function.
    while (demangle_is_fnqual(dc->kind)) dc = d_left(dc);
    // The entity inside a local name can have qualifiers of its own, so they are removed there
    // too. This path returns before the parameter types are read and leaves the cursor in front of
    // them.
    if (dc && dc->kind == DK_LOCAL_NAME) {
      demangle_node* r = d_right(dc);
      while (r && demangle_is_fnqual(r->kind)) r = d_left(r);
      dc->u.s.right = r;
    }
    return dc;
  }
  c = peek(st);
  // Nothing behind the name means data, not a function. The 'E' closes an enclosing construct such
  // as a local name, whose production consumes it.
  if (c == '\0' || c == 'E') return dc;
  demangle_node* ftype = demangle_parse_bare_function_type(st, has_return_type(dc));
  if (!ftype) return nullptr;
  if (!top_level && dc->kind == DK_LOCAL_NAME && ftype->kind == DK_FUNCTION_TYPE)
    ftype->u.s.left = nullptr;
  return demangle_new_component(st, DK_TYPED_NAME, dc, ftype);
}

demangle_node* demangle_parse_mangled_name(demangle_parse_state* st, int top_level) {
  // The underscore is required at top level only; a nested mangled name may begin with 'Z'
  // directly.
  if (!check_char(st, '_') && top_level) return nullptr;
  if (!check_char(st, 'Z')) return nullptr;
  demangle_node* p = demangle_parse_encoding(st, top_level);
  if (top_level && p && (st->options & DEMANGLE_PARAMS)) {
    // Each round takes one clone suffix: a word with any numbers behind it, or numbers alone.
    // ".constprop.0" becomes one node, ".part.1.isra.2" two nested ones. Other text after the name
    // stays unread, and demangle_parse_input then refuses the input.
    for (;;) {
      if (peek(st) != '.') break;
      char n = peek_next(st);
      if (!(is_lower(n) || n == '_' || is_digit(n))) break;
      const char* s = st->cur;
      const char* e = s;
      if (e[0] == '.' && (is_lower(e[1]) || e[1] == '_')) {
        e += 2;
        while (e < st->end && (is_lower(*e) || *e == '_')) ++e;
      }
      while (st->end - e >= 2 && e[0] == '.' && is_digit(e[1])) {
        e += 2;
        while (e < st->end && is_digit(*e)) ++e;
      }
      st->cur = e;
      p = demangle_new_component(st, DK_CLONE, p, demangle_make_name(st, s, (int)(e - s)));
      if (!p) break;
    }
  }
  return p;
}

// Builds the chain from the outside in and returns the address of the empty operand at its end,
// which the caller must fill. For "VKi" the chain is volatile over const, and the returned place
// is the operand of const, where int goes. With no qualifiers pret itself comes back; null means
// failure.
demangle_node** demangle_parse_qualifiers(demangle_parse_state* st, demangle_node** pret,
                                          int member_fn) {
  demangle_node** pstart = pret;
  for (;;) {
    char c = peek(st);
    char n = peek_next(st);
    int kind;
    demangle_node* right = nullptr;
    if (c == 'r') {
      kind = member_fn ? DK_RESTRICT_THIS : DK_RESTRICT;
      advance(st, 1);
    } else if (c == 'V') {
      kind = member_fn ? DK_VOLATILE_THIS : DK_VOLATILE;
      advance(st, 1);
    } else if (c == 'K') {
      kind = member_fn ? DK_CONST_THIS : DK_CONST;
      advance(st, 1);
    } else if (c == 'D' && n == 'x') {
      kind = DK_TRANSACTION_SAFE;
      advance(st, 2);
    } else if (c == 'D' && n == 'o') {
      kind = DK_NOEXCEPT;
      advance(st, 2);
    } else if (c == 'D' && n == 'O') {
      kind = DK_NOEXCEPT;
      advance(st, 2);
      right = demangle_parse_expression(st);
      if (!right || !check_char(st, 'E')) return nullptr;
    } else if (c == 'D' && n == 'w') {
      kind = DK_THROW_SPEC;
      advance(st, 2);
      right = demangle_parse_parameter_list(st);
      if (!right || !check_char(st, 'E')) return nullptr;
    } else {
      break;
    }
    *pret = demangle_new_component(st, kind, nullptr, right);
    if (!*pret) return nullptr;
    pret = &(*pret)->u.s.left;
  }
  // Qualifiers in front of a function type apply to its implicit object, not to a value, and print
  // after the parameters. This is known only once the 'F' is seen, so the nodes are changed
  // afterwards. The walk ends at pret, the operand that is still empty.
  if (!member_fn && peek(st) == 'F') {
    for (demangle_node** p = pstart; p != pret; p = &(*p)->u.s.left) {
      switch ((*p)->kind) {
        case DK_RESTRICT: (*p)->kind = DK_RESTRICT_THIS; break;
        case DK_VOLATILE: (*p)->kind = DK_VOLATILE_THIS; break;
        case DK_CONST: (*p)->kind = DK_CONST_THIS; break;
        default: break;
      }
    }
  }
  return pret;
}

// Reads types up to the end of input, an 'E' or the '.' of a clone suffix, none of which it
// consumes. At least one type is required, since an empty list is written as "v"; null therefore
// always means failure.
demangle_node* demangle_parse_parameter_list(demangle_parse_state* st) {
  char c = peek(st);
  if (c == '\0' || c == 'E' || c == '.') return nullptr;
  demangle_node* list = nullptr;
  demangle_node** tail = &list;
  for (;;) {
    c = peek(st);
    if (c == '\0' || c == 'E' || c == '.') break;
    // "RE" or "OE" is the ref-qualifier of the enclosing function type, not the start of a
    // reference parameter, so it is left to demangle_parse_function_type.
    if ((c == 'R' || c == 'O') && peek_next(st) == 'E') break;
    demangle_node* t = demangle_parse_type(st);
    if (!t) return nullptr;
    *tail = demangle_new_component(st, DK_ARGLIST, t, nullptr);
    if (!*tail) return nullptr;
    tail = &(*tail)->u.s.right;
  }
  if (!list) return nullptr;
  // A single void means no parameters. The list node stays, with an empty operand, so that callers
  // can tell this from a failed parse. A void beside other types is kept.
  if (!d_right(list) && d_left(list)->kind == DK_BUILTIN &&
      d_left(list)->u.builtin->print == DPK_VOID)
    list->u.s.left = nullptr;
  return list;
}

demangle_node* demangle_parse_bare_function_type(demangle_parse_state* st, int has_return_type) {
  if (peek(st) == 'J') {
    advance(st, 1);
    // The letter says that a return type is present, whatever the caller concluded from the name.
    has_return_type = 1;
  }
  demangle_node* rt = nullptr;
  if (has_return_type) {
    rt = demangle_parse_type(st);
    if (!rt) return nullptr;
  }
  demangle_node* params = demangle_parse_parameter_list(st);
  // The test is needed here because a function type may lack either operand, so
  // demangle_new_component wouldn't refuse a missing list.
  if (!params) return nullptr;
  return demangle_new_component(st, DK_FUNCTION_TYPE, rt, params);
}

demangle_node* demangle_parse_function_type(demangle_parse_state* st) {
  bool limited = !(st->options & DEMANGLE_NO_LIMITS);
  if (limited) {
    if (st->fn_nesting > DEMANGLE_MAX_FN_NESTING) return nullptr;
    // Matched by the decrement at the end. For that reason the failures in between set ret to null
    // and don't return early.
    ++st->fn_nesting;
  }
  demangle_node* ret = nullptr;
  if (check_char(st, 'F')) {
    // The 'Y' marks a function with C linkage; it is skipped and leaves no trace in the tree.
    check_char(st, 'Y');
    ret = demangle_parse_bare_function_type(st, 1);
    if (ret && (peek(st) == 'R' || peek(st) == 'O')) {
      int kind = peek(st) == 'R' ? DK_REFERENCE_THIS : DK_RVALUE_REFERENCE_THIS;
      advance(st, 1);
      ret = demangle_new_component(st, kind, ret, nullptr);
    }
    if (ret && !check_char(st, 'E')) ret = nullptr;
  }
  if (limited) --st->fn_nesting;
  return ret;
}

// Parses one type and records it as a substitution, because later parts of the input refer to
// types by number. Cases that return directly, such as builtin types and references to the table,
// take no number; those that leave the switch with break are added once at the end. A new case has
// to choose the right way out, or later references shift.
demangle_node* demangle_parse_type(demangle_parse_state* st) {
  depth_guard g(st);
  if (!g.ok) return nullptr;
  char c = peek(st);
  char n = peek_next(st);
  demangle_node* ret;

  if (c == 'r' || c == 'V' || c == 'K' ||
      (c == 'D' && (n == 'x' || n == 'o' || n == 'O' || n == 'w'))) {
    ret = nullptr;
    // At least one qualifier is present here, so inner points into a node of the chain and never
    // at ret. The exchange for ref-qualifiers below relies on that.
    demangle_node** inner = demangle_parse_qualifiers(st, &ret, 0);
    if (!inner) return nullptr;
    *inner = peek(st) == 'F' ? demangle_parse_function_type(st) : demangle_parse_type(st);
    // Required because qualifier nodes may have an empty operand; without the test a failed inner
    // type would go unnoticed.
    if (!*inner) return nullptr;
    if ((*inner)->kind == DK_REFERENCE_THIS || (*inner)->kind == DK_RVALUE_REFERENCE_THIS) {
      // The ref-qualifier of the function type goes outside the chain.
      demangle_node* fn = d_left(*inner);
      (*inner)->u.s.left = ret;
      // For "KFvvRE" the chain was const over ref-qualifier over function. The ref-qualifier now
      // holds the chain and becomes the result, and the function takes its old place:
      // ref-qualifier over const over function.
      ret = *inner;
      *inner = fn;
    }
    // The qualifiers count as one substitution together with their type: "VKPi" adds the pointer
    // and then the fully qualified pointer, with no entry for the const part alone. A function
    // type was parsed by its own production above, so its unqualified form isn't added either.
    return demangle_add_substitution(st, ret) ? ret : nullptr;
  }

  if (is_lower(c)) {
    if (c == 'u') {
      advance(st, 1);
      ret = demangle_new_component(st, DK_VENDOR_TYPE, demangle_parse_source_name(st), nullptr);
      return demangle_add_substitution(st, ret) ? ret : nullptr;
    }
    // The first 26 rows are indexed by letter, so 'i' is row 8. Letters without a type have a null
    // name and are refused. The rows from 26 up belong to the two-letter codes under 'D'.
    const demangle_builtin_type* t = &demangle_builtin_type_table[c - 'a'];
    if (!t->name) return nullptr;
    advance(st, 1);
    return make_builtin(st, t);
  }

  switch (c) {
    case '0':
    case '1':
    case '2':
    case '3':
    case '4':
    case '5':
    case '6':
    case '7':
    case '8':
    case '9':
    case 'N':
    case 'Z': ret = demangle_parse_name(st); break;
    case 'A': {
      advance(st, 1);
      demangle_node* dim = nullptr;
      // "A_i" has no bound. The dimension stays null, which the array kind allows, since it
      // requires only the element type on the right.
      if (peek(st) == '_') {
        dim = nullptr;
      } else if (is_digit(peek(st))) {
        // The digits are kept as text and not converted, so a bound too large for int still prints
        // as written.
        const char* s = st->cur;
        while (is_digit(peek(st))) advance(st, 1);
        dim = demangle_make_name(st, s, (int)(st->cur - s));
        if (!dim) return nullptr;
      } else {
        dim = demangle_parse_expression(st);
        if (!dim) return nullptr;
      }
      if (!check_char(st, '_')) return nullptr;
      ret = demangle_new_component(st, DK_ARRAY_TYPE, dim, demangle_parse_type(st));
      break;
    }
    case 'M': {
      advance(st, 1);
      // The class is tested at once, so that the member type isn't parsed after a failure.
      demangle_node* cl = demangle_parse_type(st);
      if (!cl) return nullptr;
      ret = demangle_new_component(st, DK_PTRMEM_TYPE, cl, demangle_parse_type(st));
      break;
    }
    case 'T': {
      ret = demangle_parse_template_param(st);
      if (ret && peek(st) == 'I') {
        if (!st->in_conversion) {
          if (!demangle_add_substitution(st, ret)) return nullptr;
          ret = demangle_new_component(st, DK_TEMPLATE, ret, demangle_parse_template_args(st));
        } else {
          // In a conversion operator's type the arguments may belong
          // to the operator instead: keep them only when another
          // argument list follows.
          const char* hold_cur = st->cur;
          demangle_node* hold_last = st->last_name;
          int hold_comps = st->next_comp, hold_subs = st->next_sub;
          demangle_node* args = demangle_parse_template_args(st);
          if (args && peek(st) == 'I') {
            if (!demangle_add_substitution(st, ret)) return nullptr;
            ret = demangle_new_component(st, DK_TEMPLATE, ret, args);
          } else {
            // All four values must go back together. The nodes after hold_comps will be handed out
            // again, so a substitution or last_name that still pointed at them would change its
            // meaning.
            st->cur = hold_cur;
            st->last_name = hold_last;
            st->next_comp = hold_comps;
            st->next_sub = hold_subs;
          }
        }
      }
      break;
    }
    case 'S': {
      // "S_", "S0_" and "SA_" refer to the table, and such a type is returned without being added
      // again. A lower-case letter means "St" or a standard abbreviation, which the name
      // production handles.
      if (is_digit(n) || n == '_' || is_upper(n)) {
        ret = demangle_parse_substitution(st, 0);
        if (ret && peek(st) == 'I') {
          ret = demangle_new_component(st, DK_TEMPLATE, ret, demangle_parse_template_args(st));
          break;  // the template is added
        }
        return ret;
      }
      ret = demangle_parse_name(st);
      // A bare abbreviation such as "Ss" takes no number. With template arguments, as in "SaIcE",
      // the kind is DK_TEMPLATE and the type is added below.
      if (ret && ret->kind == DK_SUB_STD) return ret;
      break;
    }
    case 'P':
      advance(st, 1);
      ret = demangle_new_component(st, DK_POINTER, demangle_parse_type(st), nullptr);
      break;
    case 'R':
      advance(st, 1);
      ret = demangle_new_component(st, DK_REFERENCE, demangle_parse_type(st), nullptr);
      break;
    case 'O':
      advance(st, 1);
      ret = demangle_new_component(st, DK_RVALUE_REFERENCE, demangle_parse_type(st), nullptr);
      break;
    case 'C':
      advance(st, 1);
      ret = demangle_new_component(st, DK_COMPLEX, demangle_parse_type(st), nullptr);
      break;
    case 'G':
      advance(st, 1);
      ret = demangle_new_component(st, DK_IMAGINARY, demangle_parse_type(st), nullptr);
      break;
    case 'U': {
      advance(st, 1);
      demangle_node* qual = demangle_parse_source_name(st);
      // The qualifier may have template arguments. The name before them isn't recorded as a
      // substitution here.
      qual = maybe_template(st, qual, false);
      if (!qual) return nullptr;
      ret = demangle_new_component(st, DK_VENDOR_QUAL, demangle_parse_type(st), qual);
      break;
    }
    case 'F': ret = demangle_parse_function_type(st); break;
    case 'D': {
      // Skips the 'D' and the letter already held in n.
      advance(st, 2);
      switch (n) {
        case 'f': return make_builtin(st, &demangle_builtin_type_table[26]);
        case 'd': return make_builtin(st, &demangle_builtin_type_table[27]);
        case 'e': return make_builtin(st, &demangle_builtin_type_table[28]);
        case 'h': return make_builtin(st, &demangle_builtin_type_table[29]);
        case 's': return make_builtin(st, &demangle_builtin_type_table[30]);
        case 'i': return make_builtin(st, &demangle_builtin_type_table[31]);
        case 'n': return make_builtin(st, &demangle_builtin_type_table[32]);
        case 'a': return make_const_name(st, "auto");
        case 'c': return make_const_name(st, "decltype(auto)");
        case 'F': {
          // Digits before the type mean an accumulator type, with the integral bits in front; the
          // numbers are dropped and only this flag is kept. The closing letter is 's' for a
          // saturating type.
          int accum = is_digit(peek(st));
          if (accum) demangle_parse_number(st);
          demangle_node* length = demangle_parse_type(st);
          if (!length) return nullptr;
          demangle_parse_number(st);
          char k = peek(st);
          if (k == '\0') return nullptr;
          advance(st, 1);
          // The slot is filled by hand, as the generic constructor refuses this kind.
          demangle_node* f = next_slot(st);
          if (!f) return nullptr;
          f->kind = DK_FIXED_TYPE;
          f->u.fixed.length = length;
          f->u.fixed.accum = (short)accum;
          f->u.fixed.sat = (short)(k == 's');
          return f;
        }
        case 'T':
        case 't': {
          demangle_node* e = demangle_parse_expression(st);
          if (!e || !check_char(st, 'E')) return nullptr;
          ret = demangle_new_component(st, DK_DECLTYPE, e, nullptr);
          break;
        }
        case 'p':
          ret = demangle_new_component(st, DK_PACK_EXPANSION, demangle_parse_type(st), nullptr);
          break;
        case 'v': {
          demangle_node* dim;
          // "Dv4_f" has a plain count, here 4 elements of float. In the other form an underscore
          // comes first and an expression gives the count. Both end with an underscore before the
          // element type.
          if (peek(st) == '_') {
            advance(st, 1);
            dim = demangle_parse_expression(st);
          } else {
            dim = demangle_make_number_node(st, DK_NUMBER, demangle_parse_number(st));
          }
          if (!dim || !check_char(st, '_')) return nullptr;
          ret = demangle_new_component(st, DK_VECTOR_TYPE, dim, demangle_parse_type(st));
          break;
        }
        default: return nullptr;
      }
      break;
    }
    default: return nullptr;
  }
  if (!ret) return nullptr;
  return demangle_add_substitution(st, ret) ? ret : nullptr;
}

// Expects a state fresh from demangle_parse_state_init. The prefix decides how the input is read;
// text without a known prefix is refused unless DEMANGLE_TYPES allows it to be a type.
demangle_node* demangle_parse_input(demangle_parse_state* st) {
  const char* s = st->start;
  size_t len = (size_t)(st->end - st->start);
  int kind;  // 0 mangled name, 1 global constructors, 2 global destructors, 3 type
  if (len >= 2 && s[0] == '_' && s[1] == 'Z')
    kind = 0;
  else if (len >= 11 && memcmp(s, "_GLOBAL_", 8) == 0 &&
           (s[8] == '.' || s[8] == '_' || s[8] == '$') && (s[9] == 'I' || s[9] == 'D') &&
           s[10] == '_')
    kind = s[9] == 'I' ? 1 : 2;
  else if (st->options & DEMANGLE_TYPES)
    kind = 3;
  else
    return nullptr;

  demangle_node* dc;
  if (kind == 0) {
    dc = demangle_parse_mangled_name(st, 1);
  } else if (kind == 3) {
    dc = demangle_parse_type(st);
  } else {
    // Skips the prefix, 11 characters in "_GLOBAL__I_". What follows is either a mangled name, as
    // in "_GLOBAL__I__Z3foov", or plain text that is kept as a name. An empty rest makes no name,
    // so the result is null.
    st->cur = s + 11;
    demangle_node* what;
    if (st->end - st->cur >= 2 && st->cur[0] == '_' && st->cur[1] == 'Z') {
      st->cur += 2;
      what = demangle_parse_encoding(st, 0);
    } else {
      what = demangle_make_name(st, st->cur, (int)(st->end - st->cur));
    }
    dc = demangle_new_component(st, kind == 1 ? DK_GLOBAL_CTORS : DK_GLOBAL_DTORS, what, nullptr);
    // Marks the whole input as read, so that the check for trailing text passes whatever the
    // encoding left behind.
    st->cur = st->end;
  }
  // Only with DEMANGLE_PARAMS does a full parse reach the end of input. Without it a top-level
  // encoding stops after the name, and the unread parameter types are no error.
  if ((st->options & DEMANGLE_PARAMS) && st->cur != st->end) return nullptr;
  return dc;
}
