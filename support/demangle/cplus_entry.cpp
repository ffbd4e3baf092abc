// Temporary entries: nothing is demangled yet.
#include "support/demangle/cplus_demangle.h"

int demangle_cxx_to_callback(const char*, demangle_options, demangle_callback, void*) { return 0; }
int demangle_java_to_callback(const char*, demangle_callback, void*) { return 0; }
char* demangle_cxx_alloc(const char*, demangle_options, size_t* out_size)
{
    if (out_size) *out_size = 0;
    return nullptr;
}
char* demangle_cxx(const char*, demangle_options) { return nullptr; }
char* demangle_java(const char*) { return nullptr; }
int demangle_ctor_kind(const char*) { return 0; }
int demangle_dtor_kind(const char*) { return 0; }
