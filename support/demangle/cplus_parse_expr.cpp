// The C++ demangler's parser, continued: substitutions, template
// parameters and arguments, expressions and literals.
#include <climits>
#include <cstring>

#include "support/demangle/cplus_cursor.h"
#include "support/demangle/cplus_internal.h"

using namespace demangle_cursor;

namespace {

// Takes the next node from the fixed pool in st->comps and returns null once num_comps is reached,
// so callers must check the result. The text is stored as a pointer and not copied, so it has to
// outlive the node.
demangle_node* make_sub_text(demangle_parse_state* st, const char* text, int len) {
  if (st->next_comp >= st->num_comps) return nullptr;
  demangle_node* n = &st->comps[st->next_comp++];
  n->kind = DK_SUB_STD;
  n->guard = 0;
  n->u.name.text = text;
  n->u.name.len = len;
  return n;
}

bool op_is(const demangle_node* op, const char* code) {
  return op->kind == DK_OPERATOR && strcmp(op->u.op->code, code) == 0;
}

// Template argument list body up to "E" (the "I" already consumed).
demangle_node* template_args_body(demangle_parse_state* st) {
  if (check_char(st, 'E')) return demangle_new_component(st, DK_TEMPLATE_ARGLIST, nullptr, nullptr);
  // Parsing the arguments can change last_name, so the value from before the list is put back
  // after the closing E. Otherwise a constructor name that follows the list could be taken from an
  // argument instead of the enclosing class.
  demangle_node* hold_last_name = st->last_name;
  demangle_node* list = nullptr;
  demangle_node** tail = &list;
  do {
    demangle_node* a = demangle_parse_template_arg(st);
    if (!a) return nullptr;
    *tail = demangle_new_component(st, DK_TEMPLATE_ARGLIST, a, nullptr);
    if (!*tail) return nullptr;
    tail = &(*tail)->u.s.right;
  } while (peek(st) != 'E');
  advance(st, 1);
  st->last_name = hold_last_name;
  return list;
}

// Marks the parser as inside an expression for the life of the object. The destructor puts the old
// value back on every return path, so scopes can nest. demangle_parse_operator_name reads the flag
// to tell a cast from a conversion operator.
struct in_expression_scope {
  demangle_parse_state* st;
  int hold;
  explicit in_expression_scope(demangle_parse_state* s) : st(s), hold(s->in_expression) {
    s->in_expression = 1;
  }
  ~in_expression_scope() { st->in_expression = hold; }
};

demangle_node* parse_expression_1(demangle_parse_state* st);

// Wraps dc as a template when an argument list follows. A null dc is passed straight through
// without consuming input, so callers can hand over a parse result unchecked.
demangle_node* maybe_template_of(demangle_parse_state* st, demangle_node* dc) {
  if (dc && peek(st) == 'I')
    return demangle_new_component(st, DK_TEMPLATE, dc, demangle_parse_template_args(st));
  return dc;
}

// Reads the operator first, then lets its operand count choose the shape of the tree. Some
// operators take a type, a name or a list in place of a plain expression, and these are picked out
// by their two-letter code.
demangle_node* parse_operator_expression(demangle_parse_state* st) {
  demangle_node* op = demangle_parse_operator_name(st);
  if (!op) return nullptr;
  int args;
  // Stays empty for casts and extended operators, so the comparisons with code below fail for them
  // without a separate kind check.
  const char* code = "";
  if (op->kind == DK_OPERATOR) {
    code = op->u.op->code;
    // The operand of this sizeof form is a type, so it must be handled before the general unary
    // case, which would parse an expression.
    if (strcmp(code, "st") == 0)
      return demangle_new_component(st, DK_UNARY, op, demangle_parse_type(st));
    args = op->u.op->args;
  } else if (op->kind == DK_EXTENDED_OPERATOR) {
    args = op->u.ext.args;
  } else if (op->kind == DK_CAST) {
    args = 1;
  } else {
    return nullptr;
  }

  switch (args) {
    case 0: return demangle_new_component(st, DK_NULLARY, op, nullptr);
    case 1: {
      bool postfix = false;
      // A following underscore selects the prefix form: "pp_" is ++x and plain "pp" is x++. The
      // postfix form is recorded by wrapping the operand in a DK_BINARY_ARGS node whose two sides
      // are the same pointer, so the tree shares that node.
      if (op_is(op, "pp") || op_is(op, "mm")) postfix = !check_char(st, '_');
      demangle_node* operand;
      // An underscore after the cast's type announces a list of expressions closed by E, as in
      // T(a, b). Without it, exactly one expression follows.
      if (op->kind == DK_CAST && check_char(st, '_'))
        operand = demangle_parse_expression_list(st, 'E');
      else if (op_is(op, "sP"))
        operand = template_args_body(st);
      else
        operand = parse_expression_1(st);
      if (postfix) operand = demangle_new_component(st, DK_BINARY_ARGS, operand, operand);
      return demangle_new_component(st, DK_UNARY, op, operand);
    }
    case 2: {
      demangle_node* left;
      // The named casts cc, dc, rc and sc have a type on the left. The kind test must come first,
      // since code can be the empty string and code[1] would then lie past its terminator.
      if (op->kind == DK_OPERATOR && code[1] == 'c' &&
          (code[0] == 'c' || code[0] == 'd' || code[0] == 'r' || code[0] == 's'))
        left = demangle_parse_type(st);
      else if (code[0] == 'f')
        left = demangle_parse_operator_name(st);
      else
        left = parse_expression_1(st);
      if (!left) return nullptr;
      demangle_node* right;
      if (strcmp(code, "cl") == 0) {
        right = demangle_parse_expression_list(st, 'E');
      } else if (strcmp(code, "dt") == 0 || strcmp(code, "pt") == 0) {
        // The right side of a member access is a member name, possibly with template arguments, so
        // it is not parsed as an expression.
        right = maybe_template_of(st, demangle_parse_unqualified_name(st));
      } else {
        right = parse_expression_1(st);
      }
      return demangle_new_component(st, DK_BINARY, op,
                                    demangle_new_component(st, DK_BINARY_ARGS, left, right));
    }
    case 3: {
      demangle_node *first, *second, *third;
      if (strcmp(code, "qu") == 0) {
        first = parse_expression_1(st);
        second = parse_expression_1(st);
        third = parse_expression_1(st);
        // Checked here because the shared test below covers only first and second; a null third is
        // a valid result for new without an initializer.
        if (!third) return nullptr;
      } else if (code[0] == 'f') {
        first = demangle_parse_operator_name(st);
        second = parse_expression_1(st);
        third = parse_expression_1(st);
      } else if (strcmp(code, "nw") == 0 || strcmp(code, "na") == 0) {
        // For new, the placement arguments run up to an underscore and the allocated type follows.
        // Then comes E for no initializer, "pi" for a parenthesized list, or "il" for a braced
        // one, which parse_expression_1 reads itself.
        first = demangle_parse_expression_list(st, '_');
        second = demangle_parse_type(st);
        if (check_char(st, 'E')) {
          third = nullptr;
        } else if (peek(st) == 'p' && peek_next(st) == 'i') {
          advance(st, 2);
          third = demangle_parse_expression_list(st, 'E');
          if (!third) return nullptr;
        } else if (peek(st) == 'i' && peek_next(st) == 'l') {
          third = parse_expression_1(st);
          if (!third) return nullptr;
        } else {
          return nullptr;
        }
      } else {
        return nullptr;
      }
      if (!first || !second) return nullptr;
      return demangle_new_component(
          st, DK_TERNARY, op,
          demangle_new_component(st, DK_TERNARY_ARG1, first,
                                 demangle_new_component(st, DK_TERNARY_ARG2, second, third)));
    }
    default: return nullptr;
  }
}

demangle_node* parse_expression_1(demangle_parse_state* st) {
  // Depth bounds the recursion and is given back on exit, while steps only grows and so bounds the
  // total work across the parse. Past this point each branch sets ret instead of returning, so
  // that the decrement at the end is always reached.
  if (++st->depth > DEMANGLE_MAX_PARSE_DEPTH || ++st->steps > st->max_steps) {
    --st->depth;
    return nullptr;
  }
  demangle_node* ret;
  char c = peek(st);
  char n = peek_next(st);
  if (c == 'L') {
    ret = demangle_parse_literal(st);
  } else if (c == 'T') {
    ret = demangle_parse_template_param(st);
  } else if (c == 's' && n == 'r') {
    advance(st, 2);
    demangle_node* type = demangle_parse_type(st);
    demangle_node* name = maybe_template_of(st, demangle_parse_unqualified_name(st));
    ret = demangle_new_component(st, DK_QUAL_NAME, type, name);
  } else if (c == 's' && n == 'p') {
    advance(st, 2);
    ret = demangle_new_component(st, DK_PACK_EXPANSION, parse_expression_1(st), nullptr);
  } else if (c == 'f' && n == 'p') {
    advance(st, 2);
    // Parameter number 0 is reserved for "fpT", the this pointer. Ordinary parameters are stored
    // one higher, so index 2 becomes 3, and INT_MAX is refused because adding one would overflow.
    if (check_char(st, 'T')) {
      ret = demangle_make_number_node(st, DK_FUNCTION_PARAM, 0);
    } else {
      int index = demangle_parse_compact_number(st);
      ret = (index < 0 || index == INT_MAX)
                ? nullptr
                : demangle_make_number_node(st, DK_FUNCTION_PARAM, index + 1);
    }
  } else if (is_digit(c) || (c == 'o' && n == 'n')) {
    if (c == 'o') advance(st, 2);
    ret = maybe_template_of(st, demangle_parse_unqualified_name(st));
  } else if ((c == 'i' || c == 't') && n == 'l') {
    advance(st, 2);
    demangle_node* type = nullptr;
    ret = nullptr;
    if (c == 't') type = demangle_parse_type(st);
    // A null type is normal for "il", which has none, but means a failed parse for "tl". Testing c
    // tells the two apart.
    if (c == 'i' || type) {
      if (peek(st) != '\0' && peek_next(st) != '\0')
        ret = demangle_new_component(st, DK_INITIALIZER_LIST, type,
                                     demangle_parse_expression_list(st, 'E'));
    }
  } else {
    ret = parse_operator_expression(st);
  }
  --st->depth;
  return ret;
}

}  // namespace

// Handles both numbered back references and the standard abbreviations. A back reference returns
// the node already held in st->subs, not a copy, so the result may be shared within the tree.
demangle_node* demangle_parse_substitution(demangle_parse_state* st, int prefix) {
  if (!check_char(st, 'S')) return nullptr;
  char c = peek(st);
  if (c == '_' || is_digit(c) || is_upper(c)) {
    // The number is base 36 with digits 0-9 then A-Z, offset by one because a bare underscore
    // means entry 0. So "S_" is 0, "S0_" is 1, "SZ_" is 36 and "S10_" is 1 * 36 + 0 + 1 = 37.
    unsigned id = 0;
    if (c != '_') {
      for (;;) {
        c = peek(st);
        unsigned digit;
        if (is_digit(c))
          digit = (unsigned)(c - '0');
        else if (is_upper(c))
          digit = (unsigned)(c - 'A') + 10;
        else
          break;
        // Tested before the multiplication so that id * 36 + digit can't exceed INT_MAX. The check
        // after the loop does the same for the final increment.
        if (id > ((unsigned)INT_MAX - digit) / 36) return nullptr;
        id = id * 36 + digit;
        advance(st, 1);
      }
      if ((int)id == INT_MAX) return nullptr;
      ++id;
    }
    if (!check_char(st, '_')) return nullptr;
    if (id >= (unsigned)st->next_sub) return nullptr;
    return st->subs[id];
  }

  bool verbose = (st->options & DEMANGLE_VERBOSE) != 0;
  // With prefix set, a constructor or destructor code right after the abbreviation forces the full
  // spelling. The cursor is still on the abbreviation letter here, so this look ahead has to
  // happen before the advance below.
  if (!verbose && prefix) {
    char after = peek_next(st);
    if (after == 'C' || after == 'D') verbose = true;
  }
  for (const demangle_standard_sub& row : demangle_standard_substitutions) {
    if (row.code != c) continue;
    advance(st, 1);
    if (row.set_last_name) {
      st->last_name = make_sub_text(st, row.set_last_name, row.set_last_name_len);
      if (!st->last_name) return nullptr;
    }
    demangle_node* ret = verbose ? make_sub_text(st, row.full, row.full_len)
                                 : make_sub_text(st, row.simple, row.simple_len);
    // An abbreviation with ABI tags is a new entity and is entered in the substitution table, so
    // later numbered references count it. The untagged form is returned without being added.
    if (ret && peek(st) == 'B') {
      ret = demangle_parse_abi_tags(st, ret);
      if (!demangle_add_substitution(st, ret)) return nullptr;
    }
    return ret;
  }
  return nullptr;
}

demangle_node* demangle_parse_template_param(demangle_parse_state* st) {
  if (!check_char(st, 'T')) return nullptr;
  int param = demangle_parse_compact_number(st);
  if (param < 0) return nullptr;
  return demangle_make_number_node(st, DK_TEMPLATE_PARAM, param);
}

demangle_node* demangle_parse_template_args(demangle_parse_state* st) {
  if (peek(st) != 'I' && peek(st) != 'J') return nullptr;
  advance(st, 1);
  return template_args_body(st);
}

demangle_node* demangle_parse_template_arg(demangle_parse_state* st) {
  switch (peek(st)) {
    case 'X': {
      advance(st, 1);
      demangle_node* e = demangle_parse_expression(st);
      if (!e || !check_char(st, 'E')) return nullptr;
      return e;
    }
    case 'L': return demangle_parse_literal(st);
    case 'I':
    case 'J': return demangle_parse_template_args(st);
    default: return demangle_parse_type(st);
  }
}

// A literal is either a mangled name or a type followed by raw text up to E. For example, "Lin5E"
// gives DK_LITERAL_NEG with type i and text "5"; the n is consumed as the sign and left out of the
// text.
demangle_node* demangle_parse_literal(demangle_parse_state* st) {
  if (!check_char(st, 'L')) return nullptr;
  demangle_node* ret;
  if (peek(st) == '_' || peek(st) == 'Z') {
    ret = demangle_parse_mangled_name(st, 0);
  } else {
    demangle_node* type = demangle_parse_type(st);
    if (!type) return nullptr;
    int kind = DK_LITERAL;
    if (check_char(st, 'n')) kind = DK_LITERAL_NEG;
    const char* s = st->cur;
    while (peek(st) != 'E') {
      // Input that ends before the E must fail here, or the scan would run past the end of the
      // string.
      if (peek(st) == '\0') return nullptr;
      advance(st, 1);
    }
    ret = demangle_new_component(st, kind, type, demangle_make_name(st, s, (int)(st->cur - s)));
  }
  if (!ret || !check_char(st, 'E')) return nullptr;
  return ret;
}

demangle_node* demangle_parse_expression(demangle_parse_state* st) {
  in_expression_scope scope(st);
  return parse_expression_1(st);
}

// Consumes the terminator as well as the items. Null means failure, so an empty list is returned
// as a DK_ARGLIST node with null children.
demangle_node* demangle_parse_expression_list(demangle_parse_state* st, char terminator) {
  if (check_char(st, terminator)) return demangle_new_component(st, DK_ARGLIST, nullptr, nullptr);
  in_expression_scope scope(st);
  demangle_node* list = nullptr;
  demangle_node** tail = &list;
  while (!check_char(st, terminator)) {
    demangle_node* e = parse_expression_1(st);
    if (!e) return nullptr;
    *tail = demangle_new_component(st, DK_ARGLIST, e, nullptr);
    if (!*tail) return nullptr;
    tail = &(*tail)->u.s.right;
  }
  return list;
}

demangle_node* demangle_parse_operator_name(demangle_parse_state* st) {
  char c1 = peek(st);
  advance(st, 1);
  char c2 = peek(st);
  advance(st, 1);
  if (c1 == 'v' && is_digit(c2)) {
    // The name is parsed before a slot is chosen, since that parse may take nodes from the same
    // pool. next_comp moves only after the fill succeeds, so a failed fill leaves the slot
    // unclaimed.
    demangle_node* name = demangle_parse_source_name(st);
    if (st->next_comp >= st->num_comps) return nullptr;
    demangle_node* n = &st->comps[st->next_comp];
    if (!demangle_fill_extended_operator(n, c2 - '0', name)) return nullptr;
    ++st->next_comp;
    return n;
  }
  if (c1 == 'c' && c2 == 'v') {
    int hold = st->in_conversion;
    // Outside an expression, "cv" names a conversion operator, and in_conversion is set while its
    // type is parsed. Inside one it is a cast and the flag is cleared. The old value is restored
    // before the result is examined, so a failed type doesn't leave it changed.
    st->in_conversion = !st->in_expression;
    demangle_node* type = demangle_parse_type(st);
    st->in_conversion = hold;
    return demangle_new_component(st, st->in_expression ? DK_CAST : DK_CONVERSION, type, nullptr);
  }
  const demangle_operator* op = demangle_find_operator(c1, c2);
  if (!op) return nullptr;
  if (st->next_comp >= st->num_comps) return nullptr;
  demangle_node* n = &st->comps[st->next_comp++];
  n->kind = DK_OPERATOR;
  n->guard = 0;
  n->u.op = op;
  return n;
}
