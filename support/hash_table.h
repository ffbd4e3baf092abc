#pragma once
// Open-addressing hash table of element pointers, double hashing over
// prime-sized slot arrays.  The caller supplies hash, equality and delete
// routines; lookups pass an element (or something equality can compare
// with one) and its hash.  Slot values 0 (empty) and 1 (deleted) are
// reserved, so those pointers cannot be stored.
#include <cstddef>
#include <cstdint>

using hash_value = uint32_t;
using hash_table_hash_fn = hash_value (*)(const void* element);
using hash_table_eq_fn = int (*)(const void* stored, const void* looked_up);
using hash_table_del_fn = void (*)(void* element);
using hash_table_alloc_fn = void* (*)(size_t count, size_t size);
using hash_table_free_fn = void (*)(void* block);
using hash_table_alloc_arg_fn = void* (*)(void* arg, size_t count, size_t size);
using hash_table_free_arg_fn = void (*)(void* arg, void* block);
// Traversal callback: non-zero continues, 0 stops.
using hash_table_traverse_fn = int (*)(void** slot, void* arg);

enum hash_table_insert { HASH_NO_INSERT = 0, HASH_INSERT = 1 };

inline void* const HASH_TABLE_EMPTY_SLOT = nullptr;
inline void* const HASH_TABLE_DELETED_ENTRY = reinterpret_cast<void*>(uintptr_t{1});

struct hash_table {
  hash_table_hash_fn hash_f;
  hash_table_eq_fn eq_f;
  hash_table_del_fn del_f;
  void** entries;
  size_t size;
  size_t n_elements;  // deleted markers included
  size_t n_deleted;
  unsigned int searches;
  unsigned int collisions;
  hash_table_alloc_fn alloc_f;
  hash_table_free_fn free_f;
  void* alloc_arg;
  hash_table_alloc_arg_fn alloc_with_arg_f;
  hash_table_free_arg_fn free_with_arg_f;
  unsigned int size_prime_index;
};

// Index of the smallest table prime >= n; above the largest prime prints
// "Cannot find prime bigger than %lu" and aborts.
unsigned int hash_table_prime_index(unsigned long n);

hash_table* hash_table_create(size_t size, hash_table_hash_fn, hash_table_eq_fn,
                              hash_table_del_fn);  // never null
hash_table* hash_table_try_create(size_t size, hash_table_hash_fn, hash_table_eq_fn,
                                  hash_table_del_fn);  // calloc/free, may be null
hash_table* hash_table_create_with_allocator(size_t size, hash_table_hash_fn,
                                             hash_table_eq_fn, hash_table_del_fn,
                                             hash_table_alloc_fn, hash_table_free_fn);
hash_table* hash_table_create_typed(size_t size, hash_table_hash_fn, hash_table_eq_fn,
                                    hash_table_del_fn, hash_table_alloc_fn record_alloc,
                                    hash_table_alloc_fn slot_alloc, hash_table_free_fn);
hash_table* hash_table_create_with_arg(size_t size, hash_table_hash_fn, hash_table_eq_fn,
                                       hash_table_del_fn, void* arg,
                                       hash_table_alloc_arg_fn, hash_table_free_arg_fn);
void hash_table_set_functions(hash_table* table, hash_table_hash_fn, hash_table_eq_fn,
                              hash_table_del_fn, void* arg, hash_table_alloc_arg_fn,
                              hash_table_free_arg_fn);

void* hash_table_find_with_hash(hash_table* table, const void* element, hash_value hash);
void* hash_table_find(hash_table* table, const void* element);
// Slot holding an equal element or, with HASH_INSERT, where to store it
// (the caller stores it); null when absent without insert or growing failed.
void** hash_table_find_slot_with_hash(hash_table* table, const void* element,
                                      hash_value hash, hash_table_insert insert);
void** hash_table_find_slot(hash_table* table, const void* element,
                            hash_table_insert insert);
void hash_table_remove_with_hash(hash_table* table, const void* element, hash_value hash);
void hash_table_remove(hash_table* table, const void* element);
void hash_table_clear_slot(hash_table* table, void** slot);  // bad slot aborts
void hash_table_empty(hash_table* table);
void hash_table_delete(hash_table* table);
// Rebuilds the slot array (resized when too full or too sparse).  1 on
// success, 0 when allocation failed (table unchanged).
int hash_table_expand(hash_table* table);
void hash_table_traverse_noresize(hash_table* table, hash_table_traverse_fn, void* arg);
void hash_table_traverse(hash_table* table, hash_table_traverse_fn, void* arg);
size_t hash_table_size(const hash_table* table);
size_t hash_table_element_count(const hash_table* table);
double hash_table_collision_ratio(const hash_table* table);

hash_value hash_pointer(const void* pointer);
int hash_pointer_equal(const void* a, const void* b);
hash_value hash_string(const void* text);  // h = h*67 + c - 113
hash_value hash_bytes_iterative(const void* bytes, size_t length, hash_value initial);
