// The C++ demangler's printer: the output buffer, names, types, templates
// and special names.  Expressions, packs and literals are printed by
// cplus_print_expr.cpp.
#include <alloca.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "support/demangle/cplus_internal.h"

namespace {

// Hands the buffered text to the callback and empties the buffer. The terminator is written at
// buf[len], so len may be at most sizeof buf - 1 here, which demangle_print_char ensures by
// flushing early. The callback is called even when len is 0.
void flush(demangle_print_state* ps) {
  ps->buf[ps->len] = '\0';
  ps->callback(ps->buf, ps->len, ps->opaque);
  ps->len = 0;
  ps->flush_count++;
}

bool is_java(demangle_options options) { return (options & DEMANGLE_JAVA) != 0; }

void print_function_type(demangle_print_state* ps, demangle_options options, demangle_node* dc,
                         demangle_print_mod* mods);
void print_array_type(demangle_print_state* ps, demangle_options options, demangle_node* dc,
                      demangle_print_mod* mods);

// Writes a Java name, turning an escape made of "__U", hex digits and "_" into the one character
// it encodes: "__U41_" comes out as "A" (4 * 16 + 1 = 65). An escape with no digits, with no
// closing underscore or with a value of 256 or more is copied as it stands.
void print_java_name(demangle_print_state* ps, const char* text, int len) {
  const char* end = text + len;
  for (const char* p = text; p < end; ++p) {
    if (end - p > 3 && p[0] == '_' && p[1] == '_' && p[2] == 'U') {
      unsigned long c = 0;
      const char* q = p + 3;
      for (; q < end; ++q) {
        int d;
        if (*q >= '0' && *q <= '9')
          d = *q - '0';
        else if (*q >= 'A' && *q <= 'F')
          d = *q - 'A' + 10;
        else if (*q >= 'a' && *q <= 'f')
          d = *q - 'a' + 10;
        else
          break;
        c = c * 16 + (unsigned)d;
        // Leaving as soon as the value exceeds one byte keeps c from overflowing on a long run of
        // digits; the test after the loop then rejects the escape.
        if (c >= 256) break;
      }
      if (q > p + 3 && q < end && *q == '_' && c < 256) {
        demangle_print_char(ps, (char)c);
        // q is at the closing underscore, and the loop's own ++p steps past it.
        p = q;
        continue;
      }
    }
    demangle_print_char(ps, *p);
  }
}

// Prints a modifier list (prefix: member-function qualifiers skipped).
void print_mod_list(demangle_print_state* ps, demangle_options options, demangle_print_mod* mods,
                    int suffix) {
  for (; mods && !ps->failed; mods = mods->next) {
    // Qualifiers skipped in the prefix pass stay unprinted, so the second pass made by
    // print_function_type, with suffix set, still finds them and writes them after the parameter
    // list.
    if (mods->printed || (!suffix && demangle_is_fnqual(mods->mod->kind))) continue;
    // Marked before printing, so that a nested print reaching the same entry skips it and the
    // function that pushed the entry knows not to write it again.
    mods->printed = 1;
    demangle_print_template* hold_templates = ps->templates;
    // An entry prints in the template scope that was current when it was pushed, because the
    // template parameters inside it are numbered against that scope.
    ps->templates = mods->templates;
    demangle_node* mod = mods->mod;
    if (mod->kind == DK_FUNCTION_TYPE) {
      // A function or array type puts the remaining modifiers inside its own syntax, as in
      // "(*)(int)", so it takes over the rest of the list and the loop ends here.
      print_function_type(ps, options, mod, mods->next);
      ps->templates = hold_templates;
      return;
    }
    if (mod->kind == DK_ARRAY_TYPE) {
      print_array_type(ps, options, mod, mods->next);
      ps->templates = hold_templates;
      return;
    }
    if (mod->kind == DK_LOCAL_NAME) {
      demangle_print_mod* hold_modifiers = ps->modifiers;
      // The enclosing scope prints with nothing pending; otherwise a function type in it would
      // pick up modifiers that belong to the whole name.
      ps->modifiers = nullptr;
      demangle_print_component(ps, options, d_left(mod));
      ps->modifiers = hold_modifiers;
      demangle_print_cstr(ps, is_java(options) ? "." : "::");
      demangle_node* dc = d_right(mod);
      if (dc && dc->kind == DK_DEFAULT_ARG) {
        demangle_print_cstr(ps, "{default arg#");
        demangle_print_number(ps, dc->u.unary_num.num + 1);
        demangle_print_cstr(ps, "}::");
        dc = dc->u.unary_num.sub;
      }
      while (dc && demangle_is_fnqual(dc->kind)) dc = d_left(dc);
      demangle_print_component(ps, options, dc);
      ps->templates = hold_templates;
      return;
    }
    demangle_print_modifier(ps, options, mod);
    ps->templates = hold_templates;
  }
}

// Prints what follows the return type: prefix modifiers, parameter list, then member-function
// qualifiers. For a pointer to a function taking and returning int, print_function has written
// "int " and this adds "(*)(int)". The parentheses keep the "*" from reading as part of the return
// type.
void print_function_type(demangle_print_state* ps, demangle_options options, demangle_node* dc,
                         demangle_print_mod* mods) {
  bool need_paren = false, need_space = false;
  for (demangle_print_mod* p = mods; p && !p->printed; p = p->next) {
    switch (p->mod->kind) {
      case DK_POINTER:
      case DK_REFERENCE:
      case DK_RVALUE_REFERENCE: need_paren = true; break;
      case DK_RESTRICT:
      case DK_VOLATILE:
      case DK_CONST:
      case DK_VENDOR_QUAL:
      case DK_COMPLEX:
      case DK_IMAGINARY:
      case DK_PTRMEM_TYPE:
        need_space = true;
        need_paren = true;
        break;
      default: break;
    }
    if (need_paren) break;
  }
  if (need_paren) {
    if (!need_space && ps->last_char != '(' && ps->last_char != '*') need_space = true;
    if (need_space && ps->last_char != ' ') demangle_print_char(ps, ' ');
    demangle_print_char(ps, '(');
  }
  demangle_print_mod* hold_modifiers = ps->modifiers;
  // The list travels on in mods instead. Left in ps->modifiers, it would be picked up by the
  // parameter types printed below.
  ps->modifiers = nullptr;
  print_mod_list(ps, options, mods, 0);
  if (need_paren) demangle_print_char(ps, ')');
  demangle_print_char(ps, '(');
  if (d_right(dc)) demangle_print_component(ps, options, d_right(dc));
  demangle_print_char(ps, ')');
  print_mod_list(ps, options, mods, 1);
  ps->modifiers = hold_modifiers;
}

// Prints an array's bound with the pending modifiers in front of it. An outer array goes first and
// without a blank, so two arrays of three ints give "int [2][3]": the inner call prints the
// pending "[2]" and then its own "[3]". Other modifiers get parentheses, as in "int (*) [3]".
void print_array_type(demangle_print_state* ps, demangle_options options, demangle_node* dc,
                      demangle_print_mod* mods) {
  bool need_space = true;
  if (mods) {
    bool need_paren = false;
    for (demangle_print_mod* p = mods; p; p = p->next) {
      // The first entry not yet printed decides the form, and the break below ends the scan there.
      if (p->printed) continue;
      if (p->mod->kind == DK_ARRAY_TYPE)
        need_space = false;
      else
        need_paren = need_space = true;
      break;
    }
    if (need_paren) demangle_print_cstr(ps, " (");
    print_mod_list(ps, options, mods, 0);
    if (need_paren) demangle_print_char(ps, ')');
  }
  if (need_space) demangle_print_char(ps, ' ');
  demangle_print_char(ps, '[');
  if (d_left(dc)) demangle_print_component(ps, options, d_left(dc));
  demangle_print_char(ps, ']');
}

demangle_saved_scope* find_saved_scope(demangle_print_state* ps, const demangle_node* container) {
  for (int i = 0; i < ps->next_saved_scope; ++i)
    if (ps->saved_scopes[i].container == container) return &ps->saved_scopes[i];
  return nullptr;
}

// Records the current chain of template scopes under container. The chain is copied because its
// links are locals of functions such as print_typed_name and will be gone when the same node is
// printed again. Running out of either array, both sized by demangle_print_tree, fails the print.
void save_scope(demangle_print_state* ps, const demangle_node* container) {
  if (ps->next_saved_scope >= ps->num_saved_scopes) {
    ps->failed = 1;
    return;
  }
  demangle_saved_scope* scope = &ps->saved_scopes[ps->next_saved_scope++];
  scope->container = container;
  scope->templates = nullptr;
  demangle_print_template** link = &scope->templates;
  for (demangle_print_template* src = ps->templates; src; src = src->next) {
    if (ps->next_copy_template >= ps->num_copy_templates) {
      ps->failed = 1;
      return;
    }
    demangle_print_template* dst = &ps->copy_templates[ps->next_copy_template++];
    dst->tmpl = src->tmpl;
    dst->next = nullptr;
    *link = dst;
    link = &dst->next;
  }
}

// Pushes a modifier, prints its operand and then the modifier itself
// unless the operand printed it.
void print_as_modifier(demangle_print_state* ps, demangle_options options, demangle_node* dc,
                       demangle_node* inner) {
  demangle_print_mod dpm{ps->modifiers, dc, 0, ps->templates};
  ps->modifiers = &dpm;
  demangle_print_component(ps, options, inner ? inner : d_left(dc));
  if (!dpm.printed) demangle_print_modifier(ps, options, dc);
  // dpm is a local, so it has to be off the list before this function returns.
  ps->modifiers = dpm.next;
}

// Prints a reference and collapses a reference to a reference as C++ does: two "&&" give "&&", and
// any other pair gives "&". An operand that is a template parameter is replaced by its argument
// first, to see whether that is itself a reference.
void print_reference(demangle_print_state* ps, demangle_options options, demangle_node* dc) {
  demangle_node* sub = d_left(dc);
  demangle_node* inner = nullptr;
  demangle_print_template* saved_templates = nullptr;
  bool restore = false;
  if (ps->lambda_depth == 0 && sub && sub->kind == DK_TEMPLATE_PARAM) {
    demangle_saved_scope* scope = find_saved_scope(ps, sub);
    if (!scope) {
      // On the first visit the scope is remembered, since the same node may be reached again
      // through a substitution while other templates are current.
      save_scope(ps, sub);
      if (ps->failed) return;
    } else {
      bool found = false;
      // On a later visit the saved scope is put back, unless this print is already nested in the
      // parameter or in an outer print of the same reference, where the current scope has to stay.
      // The top of the stack is this very call, so it does not count as an outer print.
      for (const demangle_component_stack* e = ps->component_stack; e; e = e->parent) {
        if (e->dc == sub || (e->dc == dc && e != ps->component_stack)) {
          found = true;
          break;
        }
      }
      if (!found) {
        saved_templates = ps->templates;
        ps->templates = scope->templates;
        restore = true;
      }
    }
    demangle_node* a = demangle_lookup_template_argument(ps, sub);
    // When the argument is a pack, the element being expanded is taken; print_pack_expansion sets
    // pack_index for this.
    if (a && a->kind == DK_TEMPLATE_ARGLIST)
      a = demangle_index_template_argument(a, ps->pack_index);
    if (!a) {
      if (restore) ps->templates = saved_templates;
      ps->failed = 1;
      return;
    }
    sub = a;
  }
  // For "&" on "&&", dc stays and inner skips to what the "&&" refers to. For "&&" on "&", or two
  // of a kind, the operand replaces dc, which drops one of the two. Otherwise dc prints as it
  // stands.
  if (sub->kind == DK_REFERENCE || sub->kind == dc->kind)
    dc = sub;
  else if (sub->kind == DK_RVALUE_REFERENCE)
    inner = d_left(sub);
  print_as_modifier(ps, options, dc, inner);
  if (restore) ps->templates = saved_templates;
}

// Prints a name together with its type. The name goes on the modifier list with its
// member-function qualifiers behind it, and then the type is printed; a function type places the
// name between return type and parameters. A type that leaves the name unprinted, as for a
// variable, has it written afterwards: "int x".
void print_typed_name(demangle_print_state* ps, demangle_options options, demangle_node* dc) {
  demangle_print_mod* hold_modifiers = ps->modifiers;
  demangle_print_mod adpm[4];
  int i = 0;
  demangle_node* typed_name = d_left(dc);
  while (typed_name) {
    if (i >= 4) {
      ps->failed = 1;
      return;
    }
    // The qualifiers are peeled off from the outside, so the name comes last and ends up at the
    // head of the list. The list starts from null to keep modifiers pending outside away from this
    // name.
    adpm[i] = {i > 0 ? &adpm[i - 1] : nullptr, typed_name, 0, ps->templates};
    ps->modifiers = &adpm[i];
    ++i;
    if (!demangle_is_fnqual(typed_name->kind)) break;
    typed_name = d_left(typed_name);
  }
  if (!typed_name) {
    ps->failed = 1;
    ps->modifiers = hold_modifiers;
    return;
  }
  if (typed_name->kind == DK_LOCAL_NAME) {
    typed_name = d_right(typed_name);
    if (typed_name && typed_name->kind == DK_DEFAULT_ARG) typed_name = typed_name->u.unary_num.sub;
    while (typed_name && demangle_is_fnqual(typed_name->kind)) {
      if (i >= 4) {
        ps->failed = 1;
        ps->modifiers = hold_modifiers;
        return;
      }
      // The local name moves up a slot and stays at the head, while the qualifier found on its
      // right takes the slot it left, whose next link still leads to the entries behind. As a list
      // entry of its own, the qualifier is written after the parameters by print_mod_list.
      adpm[i] = adpm[i - 1];
      adpm[i].next = &adpm[i - 1];
      ps->modifiers = &adpm[i];
      adpm[i - 1].mod = typed_name;
      adpm[i - 1].printed = 0;
      adpm[i - 1].templates = ps->templates;
      ++i;
      typed_name = d_left(typed_name);
    }
    if (!typed_name) {
      ps->failed = 1;
      ps->modifiers = hold_modifiers;
      return;
    }
  }
  demangle_print_template dpt;
  bool pushed = false;
  if (typed_name->kind == DK_TEMPLATE) {
    // The type of a template function refers to the template's arguments, so the template becomes
    // the innermost scope while the type prints. The name entries above were given the scope from
    // before this push.
    dpt = {ps->templates, typed_name};
    ps->templates = &dpt;
    pushed = true;
  }
  demangle_print_component(ps, options, d_right(dc));
  if (pushed) ps->templates = dpt.next;
  while (i > 0) {
    --i;
    if (!adpm[i].printed) {
      demangle_print_char(ps, ' ');
      demangle_print_modifier(ps, options, adpm[i].mod);
    }
  }
  ps->modifiers = hold_modifiers;
}

// Prints a template name with its arguments. Pending modifiers are set aside because they apply to
// the whole and not to a type among the arguments, and current_template lets
// demangle_print_conversion find the arguments. In Java mode, JArray prints as its argument
// followed by "[]".
void print_template(demangle_print_state* ps, demangle_options options, demangle_node* dc) {
  const demangle_node* hold_current = ps->current_template;
  demangle_print_mod* hold_modifiers = ps->modifiers;
  ps->current_template = dc;
  ps->modifiers = nullptr;
  demangle_node* dcl = d_left(dc);
  if (is_java(options) && dcl->kind == DK_NAME && dcl->u.name.len == 6 &&
      memcmp(dcl->u.name.text, "JArray", 6) == 0) {
    demangle_print_component(ps, options, d_right(dc));
    demangle_print_cstr(ps, "[]");
  } else {
    demangle_print_component(ps, options, dcl);
    // The blank keeps the bracket after "operator<" from reading as "<<"; the test for ">" below
    // does the same for nested lists, as in "a<b<c> >".
    if (ps->last_char == '<') demangle_print_char(ps, ' ');
    demangle_print_char(ps, '<');
    demangle_print_component(ps, options, d_right(dc));
    if (ps->last_char == '>') demangle_print_char(ps, ' ');
    demangle_print_char(ps, '>');
  }
  ps->modifiers = hold_modifiers;
  ps->current_template = hold_current;
}

// Places the return type: after the parameters with DEMANGLE_RET_LAST, nowhere with
// DEMANGLE_NO_RET, in front otherwise. Both flags are cleared in inner, so they affect this
// function type and not the function types nested in it.
void print_function(demangle_print_state* ps, demangle_options options, demangle_node* dc) {
  demangle_options inner = options & ~(DEMANGLE_RET_LAST | DEMANGLE_NO_RET);
  if (options & DEMANGLE_RET_LAST) {
    print_function_type(ps, inner, dc, ps->modifiers);
    if (d_left(dc)) demangle_print_component(ps, inner, d_left(dc));
    return;
  }
  if (d_left(dc) && !(options & DEMANGLE_NO_RET)) {
    demangle_print_mod dpm{ps->modifiers, dc, 0, ps->templates};
    ps->modifiers = &dpm;
    demangle_print_component(ps, inner, d_left(dc));
    ps->modifiers = dpm.next;
    // A return type that is a pointer to a function or array has to wrap this function in its own
    // declarator. It has then printed it through the modifier list, and nothing is left to write.
    if (dpm.printed) return;
    demangle_print_char(ps, ' ');
  }
  print_function_type(ps, inner, dc, ps->modifiers);
}

// Prints the element type and then the bound. The array is pushed as a modifier so that an element
// that is itself an array can write this bound before its own. Qualifiers pending on the array are
// moved to the element, so a const array of three ints gives "int const [3]".
void print_array(demangle_print_state* ps, demangle_options options, demangle_node* dc) {
  demangle_print_mod* hold_modifiers = ps->modifiers;
  demangle_print_mod adpm[4];
  adpm[0] = {hold_modifiers, dc, 0, ps->templates};
  ps->modifiers = &adpm[0];
  int i = 1;
  for (demangle_print_mod* p = hold_modifiers;
       p &&
       (p->mod->kind == DK_RESTRICT || p->mod->kind == DK_VOLATILE || p->mod->kind == DK_CONST);
       p = p->next) {
    if (p->printed) continue;
    if (i >= 4) {
      ps->failed = 1;
      ps->modifiers = hold_modifiers;
      return;
    }
    // Copied rather than relinked: an outer entry whose next pointed into this frame would dangle
    // after the return.
    adpm[i] = *p;
    adpm[i].next = ps->modifiers;
    ps->modifiers = &adpm[i];
    p->printed = 1;
    ++i;
  }
  demangle_print_component(ps, options, d_right(dc));
  ps->modifiers = hold_modifiers;
  if (adpm[0].printed) return;
  while (i > 1) {
    --i;
    demangle_print_modifier(ps, options, adpm[i].mod);
  }
  print_array_type(ps, options, dc, ps->modifiers);
}

// Whether printing the component wrote anything.
bool print_counted(demangle_print_state* ps, demangle_options options, demangle_node* dc) {
  // The length alone is not enough, because output that crosses a flush can leave len where it
  // started.
  const size_t len = ps->len;
  const unsigned long flush_count = ps->flush_count;
  demangle_print_component(ps, options, dc);
  return ps->flush_count != flush_count || ps->len != len;
}

// An item that prints nothing (an empty pack) takes no ", ", wherever it
// stands: before the next item none is written, and one written before it
// is taken back.
void print_list(demangle_print_state* ps, demangle_options options, demangle_node* dc) {
  const bool left_printed = d_left(dc) && print_counted(ps, options, d_left(dc));
  if (!d_right(dc)) return;
  if (!left_printed) {
    demangle_print_component(ps, options, d_right(dc));
    return;
  }
  // Flushed first, so that the separator is still in the buffer to take back.
  if (ps->len >= sizeof ps->buf - 2) flush(ps);
  // Callers choose blanks by last_char, so it goes back together with the separator. After "b<c>"
  // and an empty pack it must be ">" again, or print_template would close the list with ">>".
  const char hold_last = ps->last_char;
  demangle_print_cstr(ps, ", ");
  if (!print_counted(ps, options, d_right(dc))) {
    ps->len -= 2;
    ps->last_char = hold_last;
  }
}

// Returns the text for kinds that print as a fixed prefix and their left child, or null for a kind
// that print_inner handles elsewhere.
const char* fixed_text(int kind) {
  switch (kind) {
    case DK_VTABLE: return "vtable for ";
    case DK_VTT: return "VTT for ";
    case DK_TYPEINFO: return "typeinfo for ";
    case DK_TYPEINFO_NAME: return "typeinfo name for ";
    case DK_TYPEINFO_FN: return "typeinfo fn for ";
    case DK_THUNK: return "non-virtual thunk to ";
    case DK_VIRTUAL_THUNK: return "virtual thunk to ";
    case DK_COVARIANT_THUNK: return "covariant return thunk to ";
    case DK_JAVA_CLASS: return "java Class for ";
    case DK_GUARD: return "guard variable for ";
    case DK_TLS_INIT: return "TLS init function for ";
    case DK_TLS_WRAPPER: return "TLS wrapper function for ";
    case DK_HIDDEN_ALIAS: return "hidden alias for ";
    case DK_TPARM_OBJ: return "template parameter object for ";
    case DK_JAVA_RESOURCE: return "java resource ";
    case DK_GLOBAL_CTORS: return "global constructors keyed to ";
    case DK_GLOBAL_DTORS: return "global destructors keyed to ";
    case DK_TRANSACTION_CLONE: return "transaction clone for ";
    case DK_NONTRANSACTION_CLONE: return "non-transaction clone for ";
    default: return nullptr;
  }
}

// Prints one node according to its kind; kinds without a case here go on to
// demangle_print_expr_kind. Call it through demangle_print_component, which makes the null, depth,
// cycle and work checks that this function relies on.
void print_inner(demangle_print_state* ps, demangle_options options, demangle_node* dc) {
  if (const char* text = fixed_text(dc->kind)) {
    demangle_print_cstr(ps, text);
    demangle_print_component(ps, options, d_left(dc));
    return;
  }
  switch (dc->kind) {
    case DK_NAME:
      if (is_java(options))
        print_java_name(ps, dc->u.name.text, dc->u.name.len);
      else
        demangle_print_bytes(ps, dc->u.name.text, (size_t)dc->u.name.len);
      return;
    case DK_QUAL_NAME:
    case DK_LOCAL_NAME: {
      demangle_print_component(ps, options, d_left(dc));
      demangle_print_cstr(ps, is_java(options) ? "." : "::");
      demangle_node* r = d_right(dc);
      if (r && r->kind == DK_DEFAULT_ARG) {
        demangle_print_cstr(ps, "{default arg#");
        demangle_print_number(ps, r->u.unary_num.num + 1);
        demangle_print_cstr(ps, "}::");
        r = r->u.unary_num.sub;
      }
      demangle_print_component(ps, options, r);
      return;
    }
    case DK_TYPED_NAME: print_typed_name(ps, options, dc); return;
    case DK_TEMPLATE: print_template(ps, options, dc); return;
    case DK_CTOR: demangle_print_component(ps, options, dc->u.xtor.name); return;
    case DK_DTOR:
      demangle_print_char(ps, '~');
      demangle_print_component(ps, options, dc->u.xtor.name);
      return;
    case DK_CONSTRUCTION_VTABLE:
      demangle_print_cstr(ps, "construction vtable for ");
      demangle_print_component(ps, options, d_left(dc));
      demangle_print_cstr(ps, "-in-");
      demangle_print_component(ps, options, d_right(dc));
      return;
    case DK_REFTEMP:
      demangle_print_cstr(ps, "reference temporary #");
      demangle_print_component(ps, options, d_right(dc));
      demangle_print_cstr(ps, " for ");
      demangle_print_component(ps, options, d_left(dc));
      return;
    case DK_SUB_STD: demangle_print_bytes(ps, dc->u.name.text, (size_t)dc->u.name.len); return;
    case DK_RESTRICT:
    case DK_VOLATILE:
    case DK_CONST:
      // The same qualifier already pending (say, through a substitution)
      // is printed once.
      for (demangle_print_mod* p = ps->modifiers; p; p = p->next) {
        if (p->printed) continue;
        // The search ends at the first pending entry of another kind. Beyond a pointer, for
        // example, the same qualifier belongs to a different level of the type and has to be
        // printed again.
        if (p->mod->kind != DK_RESTRICT && p->mod->kind != DK_VOLATILE && p->mod->kind != DK_CONST)
          break;
        if (p->mod->kind == dc->kind) {
          demangle_print_component(ps, options, d_left(dc));
          return;
        }
      }
      print_as_modifier(ps, options, dc, nullptr);
      return;
    case DK_REFERENCE:
    case DK_RVALUE_REFERENCE: print_reference(ps, options, dc); return;
    case DK_RESTRICT_THIS:
    case DK_VOLATILE_THIS:
    case DK_CONST_THIS:
    case DK_REFERENCE_THIS:
    case DK_RVALUE_REFERENCE_THIS:
    case DK_VENDOR_QUAL:
    case DK_POINTER:
    case DK_COMPLEX:
    case DK_IMAGINARY:
    case DK_TRANSACTION_SAFE:
    case DK_NOEXCEPT:
    case DK_THROW_SPEC: print_as_modifier(ps, options, dc, nullptr); return;
    case DK_BUILTIN:
      if (is_java(options))
        demangle_print_bytes(ps, dc->u.builtin->java_name, (size_t)dc->u.builtin->java_len);
      else
        demangle_print_bytes(ps, dc->u.builtin->name, (size_t)dc->u.builtin->len);
      return;
    case DK_VENDOR_TYPE: demangle_print_component(ps, options, d_left(dc)); return;
    case DK_FUNCTION_TYPE: print_function(ps, options, dc); return;
    case DK_ARRAY_TYPE: print_array(ps, options, dc); return;
    case DK_PTRMEM_TYPE:
    case DK_VECTOR_TYPE: {
      // Like print_as_modifier, but the operand is the right child. The left one is the class of a
      // member pointer or the size of a vector, which demangle_print_modifier writes.
      demangle_print_mod dpm{ps->modifiers, dc, 0, ps->templates};
      ps->modifiers = &dpm;
      demangle_print_component(ps, options, d_right(dc));
      if (!dpm.printed) demangle_print_modifier(ps, options, dc);
      ps->modifiers = dpm.next;
      return;
    }
    case DK_FIXED_TYPE:
      if (dc->u.fixed.sat) demangle_print_cstr(ps, "_Sat ");
      if (dc->u.fixed.length->kind != DK_BUILTIN ||
          dc->u.fixed.length->u.builtin != &demangle_builtin_type_table['i' - 'a']) {
        demangle_print_component(ps, options, dc->u.fixed.length);
        demangle_print_char(ps, ' ');
      }
      demangle_print_cstr(ps, dc->u.fixed.accum ? "_Accum" : "_Fract");
      return;
    case DK_ARGLIST:
    case DK_TEMPLATE_ARGLIST: print_list(ps, options, dc); return;
    case DK_COMPOUND_NAME:
      demangle_print_component(ps, options, d_left(dc));
      demangle_print_component(ps, options, d_right(dc));
      return;
    case DK_TAGGED_NAME:
      demangle_print_component(ps, options, d_left(dc));
      demangle_print_cstr(ps, "[abi:");
      demangle_print_component(ps, options, d_right(dc));
      demangle_print_char(ps, ']');
      return;
    case DK_CLONE:
      demangle_print_component(ps, options, d_left(dc));
      demangle_print_cstr(ps, " [clone ");
      demangle_print_component(ps, options, d_right(dc));
      demangle_print_char(ps, ']');
      return;
    case DK_TEMPLATE_PARAM: demangle_print_template_param(ps, options, dc); return;
    default: demangle_print_expr_kind(ps, options, dc); return;
  }
}

bool counted_leaf(int kind) {
  switch (kind) {
    case DK_NAME:
    case DK_TEMPLATE_PARAM:
    case DK_FUNCTION_PARAM:
    case DK_SUB_STD:
    case DK_BUILTIN:
    case DK_OPERATOR:
    case DK_CHARACTER:
    case DK_NUMBER:
    case DK_UNNAMED_TYPE: return true;
    default: return false;
  }
}

// Adds without exceeding DEMANGLE_MAX_PRINT_WORK. Comparing a with cap - b avoids forming a sum
// that could overflow, which holds for b from 0 to cap. With a at the cap and b = 1 the result
// stays at the cap.
long saturating_add(long a, long b) {
  long cap = DEMANGLE_MAX_PRINT_WORK;
  return (a > cap - b) ? cap : a + b;
}

}  // namespace

// Charges one step and fails the print beyond the limit. The depth limits do not bound the total,
// since a shared node can be visited many times over; this counter does.
bool demangle_print_work(demangle_print_state* ps) {
  if (++ps->work > DEMANGLE_MAX_PRINT_WORK) {
    ps->failed = 1;
    return false;
  }
  return true;
}

// Appends one character and counts it against the output limit; at the limit the print fails and
// the character is dropped. The buffer is flushed while one byte is still free, because flush
// needs it for the terminator. last_char survives the flush, so callers can test it when the
// buffer is empty.
void demangle_print_char(demangle_print_state* ps, char c) {
  if (ps->output >= DEMANGLE_MAX_PRINT_OUTPUT) {
    ps->failed = 1;
    return;
  }
  ps->output++;
  if (ps->len == sizeof ps->buf - 1) flush(ps);
  ps->buf[ps->len++] = c;
  ps->last_char = c;
}

void demangle_print_bytes(demangle_print_state* ps, const char* text, size_t len) {
  for (size_t i = 0; i < len; ++i) demangle_print_char(ps, text[i]);
}

void demangle_print_cstr(demangle_print_state* ps, const char* text) {
  demangle_print_bytes(ps, text, strlen(text));
}

void demangle_print_number(demangle_print_state* ps, int n) {
  char buf[16];
  int len = snprintf(buf, sizeof buf, "%d", n);
  demangle_print_bytes(ps, buf, (size_t)len);
}

// Writes one modifier without the operand it applies to. It is reached from print_mod_list or, if
// the operand left the entry unprinted, from the function that pushed it. A kind without a case,
// such as a plain name pushed by print_typed_name, prints as an ordinary component.
void demangle_print_modifier(demangle_print_state* ps, demangle_options options,
                             demangle_node* mod) {
  switch (mod->kind) {
    case DK_RESTRICT:
    case DK_RESTRICT_THIS: demangle_print_cstr(ps, " restrict"); return;
    case DK_VOLATILE:
    case DK_VOLATILE_THIS: demangle_print_cstr(ps, " volatile"); return;
    case DK_CONST:
    case DK_CONST_THIS: demangle_print_cstr(ps, " const"); return;
    case DK_TRANSACTION_SAFE: demangle_print_cstr(ps, " transaction_safe"); return;
    case DK_NOEXCEPT:
      demangle_print_cstr(ps, " noexcept");
      if (d_right(mod)) {
        demangle_print_char(ps, '(');
        demangle_print_component(ps, options, d_right(mod));
        demangle_print_char(ps, ')');
      }
      return;
    case DK_THROW_SPEC:
      demangle_print_cstr(ps, " throw");
      if (d_right(mod)) {
        demangle_print_char(ps, '(');
        demangle_print_component(ps, options, d_right(mod));
        demangle_print_char(ps, ')');
      }
      return;
    case DK_VENDOR_QUAL:
      demangle_print_char(ps, ' ');
      demangle_print_component(ps, options, d_right(mod));
      return;
    case DK_POINTER:
      if (!is_java(options)) demangle_print_char(ps, '*');
      return;
    case DK_REFERENCE_THIS: demangle_print_cstr(ps, " &"); return;
    case DK_RVALUE_REFERENCE_THIS: demangle_print_cstr(ps, " &&"); return;
    case DK_REFERENCE: demangle_print_char(ps, '&'); return;
    case DK_RVALUE_REFERENCE: demangle_print_cstr(ps, "&&"); return;
    // Written after the operand like the other suffix modifiers, so it needs
    // its blank in front ("double complex", not "doublecomplex ").
    case DK_COMPLEX: demangle_print_cstr(ps, " complex"); return;
    case DK_IMAGINARY: demangle_print_cstr(ps, " imaginary"); return;
    case DK_PTRMEM_TYPE:
      // No blank goes directly after an opened parenthesis, which gives "(A::*" and not "( A::*".
      if (ps->last_char != '(') demangle_print_char(ps, ' ');
      demangle_print_component(ps, options, d_left(mod));
      demangle_print_cstr(ps, "::*");
      return;
    case DK_VECTOR_TYPE:
      demangle_print_cstr(ps, " __vector(");
      demangle_print_component(ps, options, d_left(mod));
      demangle_print_char(ps, ')');
      return;
    case DK_TYPED_NAME: demangle_print_component(ps, options, d_left(mod)); return;
    default: demangle_print_component(ps, options, mod); return;
  }
}

// Prints a node, and is the way by which the printers recurse. A null node, too much depth, or a
// node already being printed twice further up fails the print: one nested revisit is allowed, and
// a third visit is taken as a cycle.
void demangle_print_component(demangle_print_state* ps, demangle_options options,
                              demangle_node* dc) {
  if (!dc || dc->guard >= 2 || ps->recursion > DEMANGLE_MAX_PRINT_DEPTH) {
    ps->failed = 1;
    return;
  }
  // After a failure no further node is printed, so callers can run through their remaining steps
  // and restore their state without testing for it.
  if (ps->failed || !demangle_print_work(ps)) return;
  dc->guard++;
  ps->recursion++;
  // The chain of nodes being printed lives in these frames, and print_reference walks it to see
  // whether it is nested in itself.
  demangle_component_stack self{dc, ps->component_stack};
  ps->component_stack = &self;
  print_inner(ps, options, dc);
  ps->component_stack = self.parent;
  ps->recursion--;
  dc->guard--;
}

// Walks the tree before printing and counts the templates and the references to template
// parameters, from which demangle_print_tree sizes its arrays. Left children are handled by
// recursion and right children by looping, so a list that runs to the right costs no stack. The
// work and depth limits end the walk on a huge or cyclic tree.
void demangle_count_templates(demangle_print_state* ps, const demangle_node* dc, long* templates,
                              long* refs, int depth) {
  while (dc) {
    if (depth > 2 * DEMANGLE_MAX_PRINT_DEPTH) {
      ps->failed = 1;
      return;
    }
    if (!demangle_print_work(ps)) return;
    if (counted_leaf(dc->kind)) return;
    switch (dc->kind) {
      case DK_TEMPLATE: *templates = saturating_add(*templates, 1); break;
      case DK_REFERENCE:
      case DK_RVALUE_REFERENCE:
        // These are the references for which print_reference may save a scope.
        if (d_left(dc) && d_left(dc)->kind == DK_TEMPLATE_PARAM) *refs = saturating_add(*refs, 1);
        break;
      default: break;
    }
    switch (dc->kind) {
      case DK_CTOR:
      case DK_DTOR: dc = dc->u.xtor.name; continue;
      case DK_EXTENDED_OPERATOR: dc = dc->u.ext.name; continue;
      case DK_FIXED_TYPE: dc = dc->u.fixed.length; continue;
      case DK_GLOBAL_CTORS:
      case DK_GLOBAL_DTORS: dc = d_left(dc); continue;
      case DK_LAMBDA:
      case DK_DEFAULT_ARG: dc = dc->u.unary_num.sub; continue;
      default:
        demangle_count_templates(ps, d_left(dc), templates, refs, depth + 1);
        dc = d_right(dc);
        ++depth;
    }
  }
}

// Prints the tree through callback and returns nonzero on success. Text is delivered in pieces, so
// after a failure the callback may already have received part of it. The last flush runs in both
// cases, which means at least one call, with length 0 if there was no output.
int demangle_print_tree(demangle_options options, demangle_node* tree, demangle_callback callback,
                        void* opaque) {
  demangle_print_state ps{};
  ps.callback = callback;
  ps.opaque = opaque;
  long templates = 0, refs = 0;
  demangle_count_templates(&ps, tree, &templates, &refs, 0);
  long scopes = refs > 0 ? refs : 1;
  long copies = 1;
  if (refs > 0 && templates > 0) {
    // A saved scope may copy the whole chain of templates, hence the product. Dividing the limit
    // avoids overflow: if it were 100, then with 30 references 4 templates exceed 100 / 30 = 3,
    // and copies becomes 101, which the check below rejects.
    copies = (templates > DEMANGLE_MAX_COPY_TEMPLATES / refs) ? DEMANGLE_MAX_COPY_TEMPLATES + 1
                                                              : refs * templates;
  }
  if (scopes > DEMANGLE_MAX_SAVED_SCOPES || copies > DEMANGLE_MAX_COPY_TEMPLATES) ps.failed = 1;
  if (!ps.failed) {
    ps.num_saved_scopes = (int)scopes;
    ps.num_copy_templates = (int)copies;
    // Memory from alloca lasts until the calling function returns, so the arrays must be taken
    // here and not in a helper.
    ps.saved_scopes =
        static_cast<demangle_saved_scope*>(alloca(sizeof(demangle_saved_scope) * (size_t)scopes));
    ps.copy_templates = static_cast<demangle_print_template*>(
        alloca(sizeof(demangle_print_template) * (size_t)copies));
    // The count has used up part of the work limit; printing starts with the full amount.
    ps.work = 0;
    demangle_print_component(&ps, options, tree);
  }
  flush(&ps);
  return !ps.failed;
}

// Callback that appends to the demangle_growable_buffer in opaque and keeps it NUL-terminated.
// Capacity doubles: 5 characters into an empty buffer need 6 bytes, and the size goes 2, 4, 8. An
// empty piece still allocates, so empty output gives a string and not null. Once failed is set,
// further text is ignored.
void demangle_growable_buffer_append(const char* text, size_t len, void* opaque) {
  demangle_growable_buffer* gb = static_cast<demangle_growable_buffer*>(opaque);
  if (gb->failed) return;
  size_t need = gb->len + len + 1;
  if (need > gb->alloc) {
    size_t size = gb->alloc == 0 ? 2 : gb->alloc;
    while (size < need) {
      // Another doubling would wrap around; size 0 leads to the failure path below.
      if (size > SIZE_MAX / 2) {
        size = 0;
        break;
      }
      size *= 2;
    }
    char* text2 = size ? static_cast<char*>(realloc(gb->text, size)) : nullptr;
    if (!text2) {
      // realloc leaves the old block allocated when it fails, so it is released here and the
      // fields are cleared with it.
      free(gb->text);
      gb->text = nullptr;
      gb->len = 0;
      gb->alloc = 0;
      gb->failed = 1;
      return;
    }
    gb->text = text2;
    gb->alloc = size;
  }
  memcpy(gb->text + gb->len, text, len);
  gb->len += len;
  gb->text[gb->len] = '\0';
}

// Prints the tree into malloc'd memory that the caller must free. On success out_size receives the
// capacity, not the text length; with a null result it is 1 for lack of memory and 0 for a tree
// that could not be printed. A size_hint of 100 is rounded up to 128, and 0 leaves the first
// allocation to the callback.
char* demangle_print_to_buffer(demangle_options options, demangle_node* tree, size_t size_hint,
                               size_t* out_size) {
  demangle_growable_buffer gb{nullptr, 0, 0, 0};
  if (size_hint > 0) {
    size_t size = 2;
    while (size < size_hint && size <= SIZE_MAX / 2) size *= 2;
    gb.text = static_cast<char*>(malloc(size));
    if (gb.text) {
      gb.alloc = size;
      gb.text[0] = '\0';
    } else {
      gb.failed = 1;
    }
  }
  int ok = gb.failed ? 0 : demangle_print_tree(options, tree, demangle_growable_buffer_append, &gb);
  // Tested before ok, because a failed append has already released the text while the print itself
  // may report success.
  if (gb.failed) {
    if (out_size) *out_size = 1;
    return nullptr;
  }
  if (!ok) {
    free(gb.text);
    if (out_size) *out_size = 0;
    return nullptr;
  }
  if (out_size) *out_size = gb.alloc;
  return gb.text;
}
