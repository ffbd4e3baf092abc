#pragma once
// The C++ (Itanium C++ ABI) demangler, also in its Java form.
//
// Parsing builds a tree of small fixed-size components kept in arrays on the
// stack of the demangling call; printing walks the tree and hands the text to
// a callback in pieces.  The allocating entries grow their result with
// realloc: a null result means the name was not demangled or memory ran out.
// Every returned text is released by the caller with free.
#include <cstddef>
#include <cstdint>

#include "support/demangle/demangle_options.h"

// Receives the printed text in pieces (not NUL-terminated in general).
using demangle_callback = void (*)(const char* text, size_t length, void* opaque);

// The central entry: 1 when the name was demangled, 0 otherwise.
int demangle_cxx_to_callback(const char* mangled, demangle_options options,
                             demangle_callback callback, void* opaque);
// The Java form of the callback entry (options 0x25).
int demangle_java_to_callback(const char* mangled, demangle_callback callback, void* opaque);

// New text or null.  *out_size is the allocated size, 1 when memory ran out
// (text null) and 0 when the input was not demangled.
char* demangle_cxx_alloc(const char* mangled, demangle_options options, size_t* out_size);
char* demangle_cxx(const char* mangled, demangle_options options);
char* demangle_java(const char* mangled);

// Constructor kind (1 complete, 2 base, 3 complete allocating, 4 unified,
// 5 group) or destructor kind (1 deleting, 2 complete, 3 base, 4 unified,
// 5 group) that a mangled name denotes, or 0.
int demangle_ctor_kind(const char* mangled);
int demangle_dtor_kind(const char* mangled);
