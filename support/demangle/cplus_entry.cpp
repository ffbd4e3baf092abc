// The C++ demangler's entries: classify and parse the input in arrays on
// the stack of the call, then print the tree.
#include <cstdlib>
#include <cstring>
#include <memory>

#include "support/demangle/cplus_internal.h"

namespace {

// Component and substitution arrays for one parse.  Inputs within the
// ordinary limit use the stack; a longer input (allowed only with
// DEMANGLE_NO_LIMITS) gets one block from the heap, since arrays sized
// from an unbounded input would overflow the stack.
struct parse_arrays {
  demangle_node stack_comps[2 * DEMANGLE_MAX_INPUT];
  demangle_node* stack_subs[DEMANGLE_MAX_INPUT];
  std::unique_ptr<demangle_node[]> heap_comps;
  std::unique_ptr<demangle_node*[]> heap_subs;
  demangle_node* comps = stack_comps;
  demangle_node** subs = stack_subs;

  bool reserve(size_t len) {
    if (len <= DEMANGLE_MAX_INPUT) return true;
    if (len > (size_t)(INT32_MAX / 2)) return false;
    heap_comps.reset(new (std::nothrow) demangle_node[2 * len]);
    heap_subs.reset(new (std::nothrow) demangle_node*[len]);
    if (!heap_comps || !heap_subs) return false;
    comps = heap_comps.get();
    subs = heap_subs.get();
    return true;
  }
};

// Parses `mangled`; 0 when refused or not parsed.  `arrays` must outlive
// the use of the tree.
demangle_node* parse(const char* mangled, demangle_options options, parse_arrays& arrays,
                     demangle_parse_state* st) {
  if (!mangled) return nullptr;
  size_t len = strlen(mangled);
  if (!(options & DEMANGLE_NO_LIMITS) && len > DEMANGLE_MAX_INPUT) return nullptr;
  if (!arrays.reserve(len)) return nullptr;
  demangle_parse_state_init(st, mangled, options, len, arrays.comps, arrays.subs);
  return demangle_parse_input(st);
}

// Walks a tree to the constructor or destructor it names.
int xtor_kind(const char* mangled, int want_kind) {
  auto arrays = std::make_unique<parse_arrays>();
  demangle_parse_state st;
  if (!mangled || strncmp(mangled, "_Z", 2) != 0) return 0;
  size_t len = strlen(mangled);
  if (len > DEMANGLE_MAX_INPUT) return 0;
  demangle_parse_state_init(&st, mangled, DEMANGLE_STYLE_VESK_V3, len, arrays->comps, arrays->subs);
  demangle_node* dc = demangle_parse_mangled_name(&st, 1);
  while (dc) {
    switch (dc->kind) {
      case DK_QUAL_NAME:
      case DK_LOCAL_NAME: dc = d_right(dc); break;
      case DK_TYPED_NAME:
      case DK_TEMPLATE: dc = d_left(dc); break;
      case DK_CTOR: return want_kind == DK_CTOR ? dc->u.xtor.kind : 0;
      case DK_DTOR: return want_kind == DK_DTOR ? dc->u.xtor.kind : 0;
      default: return 0;
    }
  }
  return 0;
}

}  // namespace

int demangle_cxx_to_callback(const char* mangled, demangle_options options,
                             demangle_callback callback, void* opaque) {
  parse_arrays arrays;
  demangle_parse_state st;
  demangle_node* tree = parse(mangled, options, arrays, &st);
  if (!tree) return 0;
  return demangle_print_tree(options, tree, callback, opaque);
}

int demangle_java_to_callback(const char* mangled, demangle_callback callback, void* opaque) {
  return demangle_cxx_to_callback(mangled, DEMANGLE_PARAMS | DEMANGLE_JAVA | DEMANGLE_RET_LAST,
                                  callback, opaque);
}

char* demangle_cxx_alloc(const char* mangled, demangle_options options, size_t* out_size) {
  demangle_growable_buffer gb{nullptr, 0, 0, 0};
  int ok = demangle_cxx_to_callback(mangled, options, demangle_growable_buffer_append, &gb);
  if (ok && !gb.failed) {
    if (out_size) *out_size = gb.alloc;
    return gb.text;
  }
  free(gb.text);
  if (out_size) *out_size = gb.failed ? 1 : 0;
  return nullptr;
}

char* demangle_cxx(const char* mangled, demangle_options options) {
  return demangle_cxx_alloc(mangled, options, nullptr);
}

char* demangle_java(const char* mangled) {
  return demangle_cxx(mangled, DEMANGLE_PARAMS | DEMANGLE_JAVA | DEMANGLE_RET_LAST);
}

int demangle_ctor_kind(const char* mangled) { return xtor_kind(mangled, DK_CTOR); }
int demangle_dtor_kind(const char* mangled) { return xtor_kind(mangled, DK_DTOR); }
