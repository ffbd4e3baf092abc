#pragma once
// Inside the C++ demangler: the component tree, the parse state, the
// constant tables and the print state shared by the parser and printer
// files.  Callers outside the demangler use cplus_demangle.h only; tests
// reach the productions through this header.
#include <cstddef>
#include <cstdint>

#include "support/demangle/cplus_demangle.h"

enum demangle_kind : int {
  DK_NAME = 0,
  DK_QUAL_NAME,
  DK_LOCAL_NAME,
  DK_TYPED_NAME,
  DK_TEMPLATE,
  DK_TEMPLATE_PARAM,
  DK_FUNCTION_PARAM,
  DK_CTOR,
  DK_DTOR,
  DK_VTABLE,
  DK_VTT,
  DK_CONSTRUCTION_VTABLE,
  DK_TYPEINFO,
  DK_TYPEINFO_NAME,
  DK_TYPEINFO_FN,
  DK_THUNK,
  DK_VIRTUAL_THUNK,
  DK_COVARIANT_THUNK,
  DK_JAVA_CLASS,
  DK_GUARD,
  DK_TLS_INIT,
  DK_TLS_WRAPPER,
  DK_REFTEMP,
  DK_HIDDEN_ALIAS,
  DK_SUB_STD,
  DK_RESTRICT,
  DK_VOLATILE,
  DK_CONST,
  DK_RESTRICT_THIS,
  DK_VOLATILE_THIS,
  DK_CONST_THIS,
  DK_REFERENCE_THIS,
  DK_RVALUE_REFERENCE_THIS,
  DK_VENDOR_QUAL,
  DK_POINTER,
  DK_REFERENCE,
  DK_RVALUE_REFERENCE,
  DK_COMPLEX,
  DK_IMAGINARY,
  DK_BUILTIN,
  DK_VENDOR_TYPE,
  DK_FUNCTION_TYPE,
  DK_ARRAY_TYPE,
  DK_PTRMEM_TYPE,
  DK_FIXED_TYPE,
  DK_VECTOR_TYPE,
  DK_ARGLIST,
  DK_TEMPLATE_ARGLIST,
  DK_TPARM_OBJ,
  DK_INITIALIZER_LIST,
  DK_OPERATOR,
  DK_EXTENDED_OPERATOR,
  DK_CAST,
  DK_CONVERSION,
  DK_NULLARY,
  DK_UNARY,
  DK_BINARY,
  DK_BINARY_ARGS,
  DK_TERNARY,
  DK_TERNARY_ARG1,
  DK_TERNARY_ARG2,
  DK_LITERAL,
  DK_LITERAL_NEG,
  DK_JAVA_RESOURCE,
  DK_COMPOUND_NAME,
  DK_CHARACTER,
  DK_NUMBER,
  DK_DECLTYPE,
  DK_GLOBAL_CTORS,
  DK_GLOBAL_DTORS,
  DK_LAMBDA,
  DK_DEFAULT_ARG,
  DK_UNNAMED_TYPE,
  DK_TRANSACTION_CLONE,
  DK_NONTRANSACTION_CLONE,
  DK_PACK_EXPANSION,
  DK_TAGGED_NAME,
  DK_TRANSACTION_SAFE,
  DK_CLONE,
  DK_NOEXCEPT,
  DK_THROW_SPEC,
  DK_LAST = DK_THROW_SPEC
};

// Builtin type print kinds (how literals of the type are written).
enum demangle_print_kind : int {
  DPK_DEFAULT,
  DPK_INT,
  DPK_UNSIGNED,
  DPK_LONG,
  DPK_UNSIGNED_LONG,
  DPK_LONG_LONG,
  DPK_UNSIGNED_LONG_LONG,
  DPK_BOOL,
  DPK_FLOAT,
  DPK_VOID
};

struct demangle_builtin_type {
  const char* name;
  int len;
  const char* java_name;
  int java_len;
  demangle_print_kind print;
};

struct demangle_operator {
  const char* code;  // two letters
  const char* name;  // printed name; keyword operators end in a blank
  int len;
  int args;
};

struct demangle_standard_sub {
  char code;
  const char* simple;
  int simple_len;
  const char* full;
  int full_len;
  const char* set_last_name;  // name for constructors and destructors, or null
  int set_last_name_len;
};

extern const demangle_builtin_type demangle_builtin_type_table[33];
extern const demangle_operator demangle_operator_table[68];  // null row last
extern const demangle_standard_sub demangle_standard_substitutions[7];

// One node of the tree.  Most kinds use left/right.
struct demangle_node {
  int kind;
  int guard;  // times this node is being printed right now
  union {
    struct {
      demangle_node* left;
      demangle_node* right;
    } s;
    struct {
      const char* text;
      int len;
    } name;
    const demangle_builtin_type* builtin;
    const demangle_operator* op;
    struct {
      int args;
      demangle_node* name;
    } ext;
    struct {
      int kind;
      demangle_node* name;
    } xtor;
    int number;  // template/function parameter, number, character
    struct {
      demangle_node* length;
      short accum;
      short sat;
    } fixed;
    struct {
      demangle_node* sub;
      int num;
    } unary_num;  // lambda, default argument
  } u;
};

inline demangle_node* d_left(const demangle_node* n) { return n->u.s.left; }
inline demangle_node* d_right(const demangle_node* n) { return n->u.s.right; }

// Member-function qualifiers: they carry the qualified function type (or
// name) as their left operand.
inline bool demangle_is_fnqual(int kind) {
  return (kind >= DK_RESTRICT_THIS && kind <= DK_RVALUE_REFERENCE_THIS) ||
         kind == DK_TRANSACTION_SAFE || kind == DK_NOEXCEPT || kind == DK_THROW_SPEC;
}

struct demangle_parse_state {
  const char* start;
  const char* end;
  demangle_options options;
  const char* cur;
  demangle_node* comps;
  int next_comp;
  int num_comps;
  demangle_node** subs;
  int next_sub;
  int num_subs;
  demangle_node* last_name;
  int in_expression;
  int in_conversion;
  int fn_nesting;
  int depth;       // nesting of the recursive productions (stack guard)
  long steps;      // productions entered so far
  long max_steps;  // bound on them: a retried production must not go exponential
};

// Input limit without DEMANGLE_NO_LIMITS, and the nesting limits.
inline constexpr size_t DEMANGLE_MAX_INPUT = 1024;
inline constexpr int DEMANGLE_MAX_FN_NESTING = 2048;
inline constexpr int DEMANGLE_MAX_PARSE_DEPTH = 4096;
inline constexpr int DEMANGLE_MAX_PRINT_DEPTH = 1024;

// Sets the cursor to the start, the capacities (components: twice the
// length; substitutions: the length) and every count and flag to zero.
// The caller provides arrays of at least those capacities.
void demangle_parse_state_init(demangle_parse_state* st, const char* input,
                               demangle_options options, size_t length, demangle_node* comps,
                               demangle_node** subs);

// Component makers; null when the array is full or an operand is missing.
demangle_node* demangle_new_component(demangle_parse_state* st, int kind, demangle_node* left,
                                      demangle_node* right);
demangle_node* demangle_make_name(demangle_parse_state* st, const char* text, int len);
// A node holding one number: template or function parameter, number, character.
demangle_node* demangle_make_number_node(demangle_parse_state* st, int kind, int number);

// Filling caller-owned components: 1, or 0 (nothing written) when the node
// is null or an argument is out of range.
int demangle_fill_name(demangle_node* n, const char* text, int len);
int demangle_fill_extended_operator(demangle_node* n, int args, demangle_node* name);
int demangle_fill_ctor(demangle_node* n, int kind, demangle_node* name);
int demangle_fill_dtor(demangle_node* n, int kind, demangle_node* name);

// Productions (null on failure).
demangle_node* demangle_parse_mangled_name(demangle_parse_state* st, int top_level);
demangle_node* demangle_parse_encoding(demangle_parse_state* st, int top_level);
demangle_node* demangle_parse_name(demangle_parse_state* st);
demangle_node* demangle_parse_unqualified_name(demangle_parse_state* st);
demangle_node* demangle_parse_source_name(demangle_parse_state* st);
demangle_node* demangle_parse_type(demangle_parse_state* st);
demangle_node* demangle_parse_function_type(demangle_parse_state* st);
demangle_node* demangle_parse_bare_function_type(demangle_parse_state* st, int has_return_type);
demangle_node* demangle_parse_parameter_list(demangle_parse_state* st);
demangle_node** demangle_parse_qualifiers(demangle_parse_state* st, demangle_node** pret,
                                          int member_fn);
int demangle_parse_number(demangle_parse_state* st);
int demangle_parse_compact_number(demangle_parse_state* st);
int demangle_parse_discriminator(demangle_parse_state* st);
demangle_node* demangle_parse_abi_tags(demangle_parse_state* st, demangle_node* dc);
int demangle_add_substitution(demangle_parse_state* st, demangle_node* dc);

// Substitutions, template arguments, expressions and literals.
demangle_node* demangle_parse_substitution(demangle_parse_state* st, int prefix);
demangle_node* demangle_parse_template_param(demangle_parse_state* st);
demangle_node* demangle_parse_template_args(demangle_parse_state* st);
demangle_node* demangle_parse_template_arg(demangle_parse_state* st);
demangle_node* demangle_parse_literal(demangle_parse_state* st);
demangle_node* demangle_parse_expression(demangle_parse_state* st);
demangle_node* demangle_parse_expression_list(demangle_parse_state* st, char terminator);
demangle_node* demangle_parse_operator_name(demangle_parse_state* st);
const demangle_operator* demangle_find_operator(char c1, char c2);

// Parses a whole input as the entry does (classification, limits, trailing
// text).  Returns the tree or null.  The arrays must hold 2*len and len.
demangle_node* demangle_parse_input(demangle_parse_state* st);

// ---- printer ----

struct demangle_print_template {
  demangle_print_template* next;
  const demangle_node* tmpl;
};

struct demangle_print_mod {
  demangle_print_mod* next;
  demangle_node* mod;
  int printed;
  demangle_print_template* templates;
};

struct demangle_component_stack {
  const demangle_node* dc;
  const demangle_component_stack* parent;
};

struct demangle_saved_scope {
  const demangle_node* container;
  demangle_print_template* templates;
};

// Caps on the printer's scratch arrays and on the work of one print, so
// that names whose shared subtrees multiply fail instead of exhausting the
// stack, the heap or the time of the caller.
inline constexpr long DEMANGLE_MAX_SAVED_SCOPES = 4096;
inline constexpr long DEMANGLE_MAX_COPY_TEMPLATES = 65536;
inline constexpr long DEMANGLE_MAX_PRINT_WORK = 1L << 22;
inline constexpr long DEMANGLE_MAX_PRINT_OUTPUT = 1L << 26;

struct demangle_print_state {
  char buf[256];
  size_t len;
  char last_char;
  demangle_callback callback;
  void* opaque;
  demangle_print_template* templates;
  demangle_print_mod* modifiers;
  int failed;
  int recursion;
  int lambda_depth;
  int pack_index;
  unsigned long flush_count;
  const demangle_component_stack* component_stack;
  demangle_saved_scope* saved_scopes;
  int next_saved_scope;
  int num_saved_scopes;
  demangle_print_template* copy_templates;
  int next_copy_template;
  int num_copy_templates;
  const demangle_node* current_template;
  long work;    // components visited (printing and tree walks)
  long output;  // characters produced
};

struct demangle_growable_buffer {
  char* text;
  size_t len;
  size_t alloc;
  int failed;
};

void demangle_growable_buffer_append(const char* text, size_t len, void* opaque);

int demangle_print_tree(demangle_options options, demangle_node* tree, demangle_callback callback,
                        void* opaque);
char* demangle_print_to_buffer(demangle_options options, demangle_node* tree, size_t size_hint,
                               size_t* out_size);
void demangle_print_component(demangle_print_state* ps, demangle_options options,
                              demangle_node* dc);
void demangle_print_bytes(demangle_print_state* ps, const char* text, size_t len);
void demangle_print_char(demangle_print_state* ps, char c);
void demangle_print_cstr(demangle_print_state* ps, const char* text);
void demangle_print_number(demangle_print_state* ps, int n);
// Counts templates and references to template parameters (saturating).
void demangle_count_templates(demangle_print_state* ps, const demangle_node* dc, long* templates,
                              long* refs, int depth);

// Shared between the printer files.
bool demangle_print_work(demangle_print_state* ps);
void demangle_print_modifier(demangle_print_state* ps, demangle_options options,
                             demangle_node* mod);
void demangle_print_expr_kind(demangle_print_state* ps, demangle_options options,
                              demangle_node* dc);
void demangle_print_template_param(demangle_print_state* ps, demangle_options options,
                                   demangle_node* dc);
void demangle_print_conversion(demangle_print_state* ps, demangle_options options,
                               demangle_node* dc);
demangle_node* demangle_lookup_template_argument(demangle_print_state* ps, const demangle_node* dc);
demangle_node* demangle_index_template_argument(demangle_node* args, int i);
