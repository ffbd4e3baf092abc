// The C++ demangler's printer, continued: template and function
// parameters, operators, expressions, argument packs, literals, lambdas.
#include <cstring>

#include "support/demangle/cplus_internal.h"

namespace {

bool op_is(const demangle_node* op, const char* code) {
  return op && op->kind == DK_OPERATOR && strcmp(op->u.op->code, code) == 0;
}

// The operator as written inside an expression.
void print_expr_op(demangle_print_state* ps, demangle_options options, demangle_node* op) {
  if (op && op->kind == DK_OPERATOR)
    demangle_print_bytes(ps, op->u.op->name, (size_t)op->u.op->len);
  else
    demangle_print_component(ps, options, op);
}

// Puts parentheses around an operand unless its kind is one that reads clearly without them. With
// "+" as the operator, the names a and b give "a+b", and that sum as a left operand gives
// "(a+b)+c".
void print_subexpr(demangle_print_state* ps, demangle_options options, demangle_node* dc) {
  bool simple = dc && (dc->kind == DK_NAME || dc->kind == DK_QUAL_NAME ||
                       dc->kind == DK_INITIALIZER_LIST || dc->kind == DK_FUNCTION_PARAM);
  if (!simple) demangle_print_char(ps, '(');
  demangle_print_component(ps, options, dc);
  if (!simple) demangle_print_char(ps, ')');
}

// Finds the pack a pattern refers to: the first template parameter, searching left before right,
// whose argument is itself an argument list. A nested pack expansion ends the search on its
// branch, since its packs are expanded there. Null means either no pack or a failed print, and
// ps->failed tells the two apart.
demangle_node* find_pack(demangle_print_state* ps, demangle_node* dc, int depth) {
  while (dc) {
    if (depth > 2 * DEMANGLE_MAX_PRINT_DEPTH) {
      ps->failed = 1;
      return nullptr;
    }
    if (!demangle_print_work(ps)) return nullptr;
    switch (dc->kind) {
      case DK_TEMPLATE_PARAM: {
        // In a lambda's parameters a template parameter is one of its own
        // "auto" parameters: it has no argument to look up, so a pack of
        // them is printed as its pattern and "...".
        if (ps->lambda_depth > 0) return nullptr;
        demangle_node* a = demangle_lookup_template_argument(ps, dc);
        return (a && a->kind == DK_TEMPLATE_ARGLIST) ? a : nullptr;
      }
      case DK_PACK_EXPANSION:
      case DK_LAMBDA:
      case DK_NAME:
      case DK_TAGGED_NAME:
      case DK_OPERATOR:
      case DK_BUILTIN:
      case DK_SUB_STD:
      case DK_CHARACTER:
      case DK_FUNCTION_PARAM:
      case DK_UNNAMED_TYPE:
      case DK_FIXED_TYPE:
      case DK_DEFAULT_ARG:
      case DK_NUMBER: return nullptr;
      case DK_EXTENDED_OPERATOR:
        dc = dc->u.ext.name;
        ++depth;
        continue;
      case DK_CTOR:
      case DK_DTOR:
        dc = dc->u.xtor.name;
        ++depth;
        continue;
      default: {
        demangle_node* a = find_pack(ps, d_left(dc), depth + 1);
        if (a) return a;
        dc = d_right(dc);
        ++depth;
      }
    }
  }
  return nullptr;
}

// Counts elements up to the first node without a left child, which is how an empty pack looks.
// Null gives 0, so the result of find_pack can be passed in directly.
int pack_length(const demangle_node* dc) {
  int count = 0;
  while (dc && dc->kind == DK_TEMPLATE_ARGLIST && d_left(dc)) {
    ++count;
    dc = d_right(dc);
  }
  return count;
}

// "sizeof..." of an argument list: a pack expansion counts as its pack.
int args_length(demangle_print_state* ps, const demangle_node* dc) {
  int count = 0;
  for (; dc && dc->kind == DK_TEMPLATE_ARGLIST && d_left(dc); dc = d_right(dc)) {
    demangle_node* elt = d_left(dc);
    if (elt->kind == DK_PACK_EXPANSION)
      count += pack_length(find_pack(ps, d_left(elt), 0));
    else
      ++count;
  }
  return count;
}

// Prints a fold expression, with the second letter of the code choosing the form: 'l' gives
// "(...+x)", 'r' gives "(x+...)", and other letters take two operands, "(a+...+b)". The
// two-operand form reads its operands from one level further down on the right.
void print_fold(demangle_print_state* ps, demangle_options options, demangle_node* dc) {
  demangle_node* op = d_left(dc);
  const char* code = op->u.op->code;
  int hold_pack_index = ps->pack_index;
  // At -1, a pack in an operand prints as its whole argument list and not as one element. With "+"
  // and a pack of 1 and 2, a left fold gives "(...+(1, 2))".
  ps->pack_index = -1;
  demangle_node* ops = d_right(dc);
  if (code[1] == 'l' || code[1] == 'r') {
    demangle_node* operator_ = d_left(ops);
    demangle_node* operand = d_right(ops);
    if (code[1] == 'l') {
      demangle_print_cstr(ps, "(...");
      print_expr_op(ps, options, operator_);
      print_subexpr(ps, options, operand);
      demangle_print_char(ps, ')');
    } else {
      demangle_print_char(ps, '(');
      print_subexpr(ps, options, operand);
      print_expr_op(ps, options, operator_);
      demangle_print_cstr(ps, "...)");
    }
  } else {
    demangle_node* operator_ = d_left(ops);
    demangle_node* op1 = d_left(d_right(ops));
    demangle_node* op2 = d_right(d_right(ops));
    demangle_print_char(ps, '(');
    print_subexpr(ps, options, op1);
    print_expr_op(ps, options, operator_);
    demangle_print_cstr(ps, "...");
    print_expr_op(ps, options, operator_);
    print_subexpr(ps, options, op2);
    demangle_print_char(ps, ')');
  }
  ps->pack_index = hold_pack_index;
}

bool is_fold(const demangle_node* op) {
  return op && op->kind == DK_OPERATOR && op->u.op->code[0] == 'f';
}

void print_unary(demangle_print_state* ps, demangle_options options, demangle_node* dc) {
  demangle_node* op = d_left(dc);
  demangle_node* operand = d_right(dc);
  // The address of a function with a qualified name prints without the signature, as "&A::f" and
  // not "&(A::f(int))".
  if (op_is(op, "ad") && operand->kind == DK_TYPED_NAME && d_left(operand)->kind == DK_QUAL_NAME &&
      d_right(operand)->kind == DK_FUNCTION_TYPE)
    operand = d_left(operand);
  // Binary arguments under a unary operator mark the suffix form, so the operand comes first, as
  // in "x++".
  if (operand->kind == DK_BINARY_ARGS) {
    print_subexpr(ps, options, d_left(operand));
    print_expr_op(ps, options, op);
    return;
  }
  if (op_is(op, "sZ")) {
    // The count itself is printed in place of the expression; an operand in which no pack is found
    // gives 0.
    demangle_print_number(ps, pack_length(find_pack(ps, operand, 0)));
    return;
  }
  if (op_is(op, "sP")) {
    demangle_print_number(ps, args_length(ps, operand));
    return;
  }
  if (op->kind == DK_CAST) {
    demangle_print_char(ps, '(');
    demangle_print_component(ps, options, d_left(op));
    demangle_print_char(ps, ')');
  } else {
    print_expr_op(ps, options, op);
  }
  // Here the operand follows without added parentheses. The "st" case below writes its own,
  // because print_subexpr would leave a plain name bare.
  if (op_is(op, "gs")) {
    demangle_print_component(ps, options, operand);
  } else if (op_is(op, "st")) {
    demangle_print_char(ps, '(');
    demangle_print_component(ps, options, operand);
    demangle_print_char(ps, ')');
  } else {
    print_subexpr(ps, options, operand);
  }
}

void print_binary(demangle_print_state* ps, demangle_options options, demangle_node* dc) {
  demangle_node* op = d_left(dc);
  demangle_node* args = d_right(dc);
  if (args->kind != DK_BINARY_ARGS) {
    ps->failed = 1;
    return;
  }
  // These codes have a type as their left argument, so they print as name<type>(operand) and not
  // as an infix operator.
  if (op_is(op, "dc") || op_is(op, "sc") || op_is(op, "cc") || op_is(op, "rc")) {
    print_expr_op(ps, options, op);
    demangle_print_char(ps, '<');
    demangle_print_component(ps, options, d_left(args));
    demangle_print_cstr(ps, ">(");
    demangle_print_component(ps, options, d_right(args));
    demangle_print_char(ps, ')');
    return;
  }
  if (is_fold(op)) {
    print_fold(ps, options, dc);
    return;
  }
  // A ">" would end the template argument list it stands in.
  bool gt = op_is(op, "gt");
  if (gt) demangle_print_char(ps, '(');
  // A call prints the function's name without its type; otherwise the parameter types would stand
  // in front of the actual arguments. The call's own parentheses come from print_subexpr, as an
  // argument list is not among the kinds it leaves bare.
  if (op_is(op, "cl") && d_left(args)->kind == DK_TYPED_NAME) {
    demangle_node* fn = d_left(args);
    if (!d_right(fn) || d_right(fn)->kind != DK_FUNCTION_TYPE) {
      ps->failed = 1;
      return;
    }
    print_subexpr(ps, options, d_left(fn));
  } else {
    print_subexpr(ps, options, d_left(args));
  }
  if (op_is(op, "ix")) {
    demangle_print_char(ps, '[');
    demangle_print_component(ps, options, d_right(args));
    demangle_print_char(ps, ']');
  } else {
    if (!op_is(op, "cl")) print_expr_op(ps, options, op);
    print_subexpr(ps, options, d_right(args));
  }
  if (gt) demangle_print_char(ps, ')');
}

void print_ternary(demangle_print_state* ps, demangle_options options, demangle_node* dc) {
  demangle_node* op = d_left(dc);
  demangle_node* a1 = d_right(dc);
  // The operands hang from two nested nodes, the first under DK_TERNARY_ARG1 and the other two
  // under DK_TERNARY_ARG2, so both kinds are checked before the children are used.
  if (a1->kind != DK_TERNARY_ARG1 || d_right(a1)->kind != DK_TERNARY_ARG2) {
    ps->failed = 1;
    return;
  }
  if (is_fold(op)) {
    print_fold(ps, options, dc);
    return;
  }
  demangle_node* first = d_left(a1);
  demangle_node* second = d_left(d_right(a1));
  demangle_node* third = d_right(d_right(a1));
  if (op_is(op, "qu")) {
    print_subexpr(ps, options, first);
    print_expr_op(ps, options, op);
    print_subexpr(ps, options, second);
    demangle_print_cstr(ps, " : ");
    print_subexpr(ps, options, third);
    return;
  }
  demangle_print_cstr(ps, "new ");
  if (d_left(first)) {
    demangle_print_component(ps, options, first);
    demangle_print_char(ps, ' ');
  }
  demangle_print_component(ps, options, second);
  if (third) print_subexpr(ps, options, third);
}

// Prints a literal as briefly as its type allows. Integer types use a suffix, so 5 of an unsigned
// type gives "5u", and a bool of 0 or 1 gives "false" or "true". Anything else is written as a
// cast, "(type)value", with the value in square brackets for DPK_FLOAT.
void print_literal(demangle_print_state* ps, demangle_options options, demangle_node* dc) {
  demangle_node* type = d_left(dc);
  demangle_node* text = d_right(dc);
  bool negative = dc->kind == DK_LITERAL_NEG;
  demangle_print_kind pk = type->kind == DK_BUILTIN ? type->u.builtin->print : DPK_DEFAULT;
  if (type->kind == DK_BUILTIN && text->kind == DK_NAME) {
    // Indexed by demangle_print_kind, so the entries must follow the order of that enum; the range
    // check below keeps other kinds out.
    static const char* const suffix[] = {"", "", "u", "l", "ul", "ll", "ull"};
    if (pk >= DPK_INT && pk <= DPK_UNSIGNED_LONG_LONG) {
      if (negative) demangle_print_char(ps, '-');
      demangle_print_component(ps, options, text);
      demangle_print_cstr(ps, suffix[pk]);
      return;
    }
    if (pk == DPK_BOOL && !negative && text->u.name.len == 1 &&
        (text->u.name.text[0] == '0' || text->u.name.text[0] == '1')) {
      demangle_print_cstr(ps, text->u.name.text[0] == '0' ? "false" : "true");
      return;
    }
  }
  demangle_print_char(ps, '(');
  demangle_print_component(ps, options, type);
  demangle_print_char(ps, ')');
  if (negative) demangle_print_char(ps, '-');
  if (pk == DPK_FLOAT) demangle_print_char(ps, '[');
  demangle_print_component(ps, options, text);
  if (pk == DPK_FLOAT) demangle_print_char(ps, ']');
}

// Prints the pattern once per element of its pack, with ps->pack_index telling the parameters in
// it which element to take. For a pack of int and char, a reference to the parameter gives "int&,
// char&". An empty pack prints nothing, and print_list then leaves out the separator. With no pack
// found, the pattern is followed by "...".
void print_pack_expansion(demangle_print_state* ps, demangle_options options, demangle_node* dc) {
  demangle_node* pattern = d_left(dc);
  demangle_node* a = find_pack(ps, pattern, 0);
  // Tested before a, because find_pack also returns null when it fails.
  if (ps->failed) return;
  if (!a) {
    print_subexpr(ps, options, pattern);
    demangle_print_cstr(ps, "...");
    return;
  }
  int len = pack_length(a);
  int hold_pack_index = ps->pack_index;
  for (int i = 0; i < len && !ps->failed; ++i) {
    ps->pack_index = i;
    demangle_print_component(ps, options, pattern);
    if (i < len - 1) demangle_print_cstr(ps, ", ");
  }
  ps->pack_index = hold_pack_index;
}

}  // namespace

// Returns argument i, counted from 0, or null when i is past the end. A negative i returns the
// list itself, which is what print_reference gets inside a fold, where pack_index is -1.
demangle_node* demangle_index_template_argument(demangle_node* args, int i) {
  if (i < 0) return args;
  demangle_node* a = args;
  for (; a && a->kind == DK_TEMPLATE_ARGLIST; a = d_right(a)) {
    if (i <= 0) break;
    --i;
  }
  if (i != 0 || !a || a->kind != DK_TEMPLATE_ARGLIST) return nullptr;
  return d_left(a);
}

// Looks up the parameter's number among the arguments of the innermost template in scope. Having
// no template in scope fails the print here, while a number past the end gives null and leaves the
// failure to the caller.
demangle_node* demangle_lookup_template_argument(demangle_print_state* ps,
                                                 const demangle_node* dc) {
  if (!ps->templates) {
    ps->failed = 1;
    return nullptr;
  }
  return demangle_index_template_argument(d_right(ps->templates->tmpl), dc->u.number);
}

void demangle_print_template_param(demangle_print_state* ps, demangle_options options,
                                   demangle_node* dc) {
  // In a lambda's parameter list a template parameter is one of the lambda's own and has no
  // argument to put in its place. Numbers are stored from 0, so 0 prints as "auto:1".
  if (ps->lambda_depth > 0) {
    demangle_print_cstr(ps, "auto:");
    demangle_print_number(ps, dc->u.number + 1);
    return;
  }
  demangle_node* a = demangle_lookup_template_argument(ps, dc);
  if (a && a->kind == DK_TEMPLATE_ARGLIST && ps->pack_index >= 0)
    a = demangle_index_template_argument(a, ps->pack_index);
  if (!a) {
    ps->failed = 1;
    return;
  }
  // The argument belongs to the enclosing template's scope.
  demangle_print_template* hold = ps->templates;
  ps->templates = hold->next;
  demangle_print_component(ps, options, a);
  ps->templates = hold;
}

// Prints the target type of a conversion operator. The type may use the arguments of the template
// being printed, which print_template left in current_template, so that template is pushed as a
// scope. For a templated type the scope covers the name alone and is removed before the argument
// list, which is why the brackets are written here and not by print_template.
void demangle_print_conversion(demangle_print_state* ps, demangle_options options,
                               demangle_node* dc) {
  demangle_print_template dpt;
  bool pushed = false;
  if (ps->current_template) {
    dpt = {ps->templates, ps->current_template};
    ps->templates = &dpt;
    pushed = true;
  }
  demangle_node* type = d_left(dc);
  if (type->kind != DK_TEMPLATE) {
    demangle_print_component(ps, options, type);
    if (pushed) ps->templates = dpt.next;
    return;
  }
  demangle_print_component(ps, options, d_left(type));
  if (pushed) ps->templates = dpt.next;
  if (ps->last_char == '<') demangle_print_char(ps, ' ');
  demangle_print_char(ps, '<');
  demangle_print_component(ps, options, d_right(type));
  if (ps->last_char == '>') demangle_print_char(ps, ' ');
  demangle_print_char(ps, '>');
}

void demangle_print_expr_kind(demangle_print_state* ps, demangle_options options,
                              demangle_node* dc) {
  switch (dc->kind) {
    case DK_FUNCTION_PARAM:
      if (dc->u.number == 0) {
        demangle_print_cstr(ps, "this");
      } else {
        demangle_print_cstr(ps, "{parm#");
        demangle_print_number(ps, dc->u.number);
        demangle_print_char(ps, '}');
      }
      return;
    case DK_OPERATOR: {
      const demangle_operator* op = dc->u.op;
      demangle_print_cstr(ps, "operator");
      // A name beginning with a letter needs a blank, "operator new" as against "operator+". A
      // blank at the end of the name is useful inside an expression but is dropped here.
      if (op->name[0] >= 'a' && op->name[0] <= 'z') demangle_print_char(ps, ' ');
      int len = op->len;
      if (len > 0 && op->name[len - 1] == ' ') --len;
      demangle_print_bytes(ps, op->name, (size_t)len);
      return;
    }
    case DK_EXTENDED_OPERATOR:
      demangle_print_cstr(ps, "operator ");
      demangle_print_component(ps, options, dc->u.ext.name);
      return;
    case DK_CONVERSION:
      demangle_print_cstr(ps, "operator ");
      demangle_print_conversion(ps, options, dc);
      return;
    case DK_NULLARY: print_expr_op(ps, options, d_left(dc)); return;
    case DK_UNARY: print_unary(ps, options, dc); return;
    case DK_BINARY: print_binary(ps, options, dc); return;
    case DK_TERNARY: print_ternary(ps, options, dc); return;
    case DK_INITIALIZER_LIST:
      // The type is optional: the elements 1 and 2 print as "{1, 2}" without one and as "T{1, 2}"
      // with a type T.
      if (d_left(dc)) demangle_print_component(ps, options, d_left(dc));
      demangle_print_char(ps, '{');
      demangle_print_component(ps, options, d_right(dc));
      demangle_print_char(ps, '}');
      return;
    case DK_DECLTYPE:
      demangle_print_cstr(ps, "decltype (");
      demangle_print_component(ps, options, d_left(dc));
      demangle_print_char(ps, ')');
      return;
    case DK_LITERAL:
    case DK_LITERAL_NEG: print_literal(ps, options, dc); return;
    case DK_PACK_EXPANSION: print_pack_expansion(ps, options, dc); return;
    case DK_LAMBDA:
      demangle_print_cstr(ps, "{lambda(");
      // A counter and not a flag, so that leaving a nested lambda does not end the effect for the
      // outer one. It is raised for the parameter list alone; find_pack, print_reference and
      // demangle_print_template_param test it.
      ps->lambda_depth++;
      demangle_print_component(ps, options, dc->u.unary_num.sub);
      ps->lambda_depth--;
      demangle_print_cstr(ps, ")#");
      demangle_print_number(ps, dc->u.unary_num.num + 1);
      demangle_print_char(ps, '}');
      return;
    case DK_UNNAMED_TYPE:
      demangle_print_cstr(ps, "{unnamed type#");
      demangle_print_number(ps, dc->u.number + 1);
      demangle_print_char(ps, '}');
      return;
    case DK_CHARACTER: demangle_print_char(ps, (char)dc->u.number); return;
    case DK_NUMBER: demangle_print_number(ps, dc->u.number); return;
    default:
      // Casts, operand nodes and default arguments never print alone.
      ps->failed = 1;
      return;
  }
}
