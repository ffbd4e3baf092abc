// Open-addressing hash table with double hashing over prime sizes.
#include "support/hash_table.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "support/alloc.h"

namespace {

// Must stay ascending, since hash_table_prime_index bisects it. A prime size lets every step of
// probe_step visit all slots before repeating, and the smallest size, 7, keeps size - 2 above
// zero.
constexpr uint32_t primes[] = {
    7,         13,        31,        61,        127,       251,        509,       1021,
    2039,      4093,      8191,      16381,     32749,     65521,      131071,    262139,
    524287,    1048573,   2097143,   4194301,   8388593,   16777213,   33554393,  67108859,
    134217689, 268435399, 536870909, 1073741789, 2147483647, 4294967291u};
constexpr unsigned int prime_count = sizeof primes / sizeof primes[0];

// Emptying a table whose slot array is bigger than one megabyte gives it a
// fresh small array instead of clearing the big one.
constexpr size_t empty_shrink_slots = 1024 * 1024 / sizeof(void*);
// Rounded up to the next listed prime, so the fresh array has 509 slots. With 8-byte pointers the
// limit above is 131072 slots: a table of 131071 is cleared in place, one of 262139 is replaced.
constexpr size_t empty_new_size_request = 256;

// The two marker values are reserved: a stored pointer must equal neither, or it would be taken
// for a free slot.
bool is_element(const void* entry) {
  return entry != HASH_TABLE_EMPTY_SLOT && entry != HASH_TABLE_DELETED_ENTRY;
}

// The block must come back zeroed, as from calloc, because no caller clears it and a zeroed slot
// counts as empty.
void** allocate_slots(hash_table* table, size_t size) {
  if (table->alloc_with_arg_f)
    return static_cast<void**>(table->alloc_with_arg_f(table->alloc_arg, size, sizeof(void*)));
  return static_cast<void**>(table->alloc_f(size, sizeof(void*)));
}

// With neither free function set, blocks are simply left to whoever owns the allocator.
void release(hash_table* table, void* block) {
  if (table->free_f)
    table->free_f(block);
  else if (table->free_with_arg_f)
    table->free_with_arg_f(table->alloc_arg, block);
}

// Yields 1 to size - 2, never 0, so a probe always moves. With size 7 and hash 12 the start is 5
// and the step 1 + 12 % 5 = 3, which visits 5, 1, 4, 0, 3, 6, 2. As the step is below size, one
// subtraction is enough to wrap the index.
size_t probe_step(hash_value hash, size_t size) { return 1 + hash % (size - 2); }

// The first empty slot of the hash's probe sequence (used while
// rehashing, when no deleted markers exist).
void** find_empty_slot(hash_table* table, hash_value hash) {
  const size_t size = table->size;
  size_t index = hash % size;
  void** slot = table->entries + index;
  if (*slot == HASH_TABLE_EMPTY_SLOT) return slot;
  if (*slot == HASH_TABLE_DELETED_ENTRY) std::abort();
  const size_t step = probe_step(hash, size);
  for (;;) {
    index += step;
    if (index >= size) index -= size;
    slot = table->entries + index;
    if (*slot == HASH_TABLE_EMPTY_SLOT) return slot;
    if (*slot == HASH_TABLE_DELETED_ENTRY) std::abort();
  }
}

// Leaves the slots as they are, so the caller must clear or release the array before the table is
// used again.
void delete_all_elements(hash_table* table) {
  if (!table->del_f) return;
  for (size_t i = table->size; i-- > 0;)
    if (is_element(table->entries[i])) table->del_f(table->entries[i]);
}

hash_table* finish_create(hash_table* table, size_t size, hash_table_hash_fn hash_f,
                          hash_table_eq_fn eq_f, hash_table_del_fn del_f) {
  // Must be given the size from which the caller allocated the slots, so that the same prime comes
  // out here and matches the array. The counters are not set here; they rely on the caller's
  // memset.
  const unsigned int index = hash_table_prime_index(size);
  table->size = primes[index];
  table->size_prime_index = index;
  table->hash_f = hash_f;
  table->eq_f = eq_f;
  table->del_f = del_f;
  return table;
}

}  // namespace

// Index of the smallest listed prime that is at least n: 31 selects 31, 32 selects 61 and 0
// selects 7. Throughout the search the primes before low are smaller than n and those from high on
// are not. A request above the last prime aborts.
unsigned int hash_table_prime_index(unsigned long n) {
  unsigned int low = 0;
  unsigned int high = prime_count;
  while (low != high) {
    const unsigned int mid = low + (high - low) / 2;
    if (n > primes[mid])
      low = mid + 1;
    else
      high = mid;
  }
  if (low >= prime_count) {
    std::fprintf(stderr, "Cannot find prime bigger than %lu\n", n);
    std::abort();
  }
  return low;
}

hash_table* hash_table_create(size_t size, hash_table_hash_fn hash_f, hash_table_eq_fn eq_f,
                              hash_table_del_fn del_f) {
  return hash_table_create_typed(size, hash_f, eq_f, del_f, calloc_or_exit, calloc_or_exit,
                                 std::free);
}

// Running out of memory gives null here, and later a null slot from an insertion whose rehash
// fails.
hash_table* hash_table_try_create(size_t size, hash_table_hash_fn hash_f,
                                  hash_table_eq_fn eq_f, hash_table_del_fn del_f) {
  return hash_table_create_typed(size, hash_f, eq_f, del_f, std::calloc, std::calloc,
                                 std::free);
}

hash_table* hash_table_create_with_allocator(size_t size, hash_table_hash_fn hash_f,
                                             hash_table_eq_fn eq_f, hash_table_del_fn del_f,
                                             hash_table_alloc_fn alloc_f,
                                             hash_table_free_fn free_f) {
  return hash_table_create_typed(size, hash_f, eq_f, del_f, alloc_f, alloc_f, free_f);
}

hash_table* hash_table_create_typed(size_t size, hash_table_hash_fn hash_f,
                                    hash_table_eq_fn eq_f, hash_table_del_fn del_f,
                                    hash_table_alloc_fn record_alloc,
                                    hash_table_alloc_fn slot_alloc,
                                    hash_table_free_fn free_f) {
  const unsigned int index = hash_table_prime_index(size);
  auto* table = static_cast<hash_table*>(record_alloc(1, sizeof(hash_table)));
  if (!table) return nullptr;
  // Zeroes the counters and the function pointers not set below. The slot array gets no such
  // treatment, so slot_alloc has to return zeroed memory.
  std::memset(table, 0, sizeof *table);
  table->entries = static_cast<void**>(slot_alloc(primes[index], sizeof(void*)));
  if (!table->entries) {
    if (free_f) free_f(table);
    return nullptr;
  }
  // Only the slot allocator is kept, since the record is allocated once while slot arrays are
  // replaced. free_f is used for both kinds of block and must suit both allocators.
  table->alloc_f = slot_alloc;
  table->free_f = free_f;
  return finish_create(table, size, hash_f, eq_f, del_f);
}

hash_table* hash_table_create_with_arg(size_t size, hash_table_hash_fn hash_f,
                                       hash_table_eq_fn eq_f, hash_table_del_fn del_f,
                                       void* arg, hash_table_alloc_arg_fn alloc_f,
                                       hash_table_free_arg_fn free_f) {
  const unsigned int index = hash_table_prime_index(size);
  auto* table = static_cast<hash_table*>(alloc_f(arg, 1, sizeof(hash_table)));
  if (!table) return nullptr;
  std::memset(table, 0, sizeof *table);
  table->entries = static_cast<void**>(alloc_f(arg, primes[index], sizeof(void*)));
  if (!table->entries) {
    if (free_f) free_f(arg, table);
    return nullptr;
  }
  // Kept because later slot arrays and the final releases pass the same argument.
  table->alloc_arg = arg;
  table->alloc_with_arg_f = alloc_f;
  table->free_with_arg_f = free_f;
  return finish_create(table, size, hash_f, eq_f, del_f);
}

void hash_table_set_functions(hash_table* table, hash_table_hash_fn hash_f,
                              hash_table_eq_fn eq_f, hash_table_del_fn del_f, void* arg,
                              hash_table_alloc_arg_fn alloc_f, hash_table_free_arg_fn free_f) {
  // Entries stay in their slots, so a new hash function must give the stored elements the same
  // values as before, or lookups will miss them.
  table->hash_f = hash_f;
  table->eq_f = eq_f;
  table->del_f = del_f;
  table->alloc_arg = arg;
  table->alloc_with_arg_f = alloc_f;
  table->free_with_arg_f = free_f;
}

// Rehashes into a fresh array that may be larger, smaller or of equal size, and drops the deleted
// markers. With 31 slots and 20 live elements, 40 > 31 leads to 61 slots; with 10 live ones the
// size stays 31. With 509 slots and 20 live, 160 < 509 shrinks it to 61. Slot pointers obtained
// earlier become invalid.
int hash_table_expand(hash_table* table) {
  const size_t live = table->n_elements - table->n_deleted;
  size_t new_size = table->size;
  unsigned int new_index = table->size_prime_index;
  if (live * 2 > table->size || (live * 8 < table->size && table->size > 32)) {
    new_index = hash_table_prime_index(live * 2);
    new_size = primes[new_index];
  }
  void** new_entries = allocate_slots(table, new_size);
  // Nothing has been changed yet, so after a failure the table still works as before.
  if (!new_entries) return 0;
  void** old_entries = table->entries;
  const size_t old_size = table->size;
  // The new array and size must be in place before the loop, because find_empty_slot reads them
  // from the table.
  table->entries = new_entries;
  table->size = new_size;
  table->size_prime_index = new_index;
  table->n_elements = live;
  table->n_deleted = 0;
  for (size_t i = 0; i < old_size; i++)
    if (is_element(old_entries[i]))
      *find_empty_slot(table, table->hash_f(old_entries[i])) = old_entries[i];
  release(table, old_entries);
  return 1;
}

// The hash must be the one hash_f gives for the element. The probe passes over deleted markers,
// since the element may lie behind one, and ends at the first empty slot. Insertion keeps at least
// one slot empty, which guarantees that end.
void* hash_table_find_with_hash(hash_table* table, const void* element, hash_value hash) {
  const size_t size = table->size;
  table->searches++;
  size_t index = hash % size;
  void* entry = table->entries[index];
  if (entry == HASH_TABLE_EMPTY_SLOT) return nullptr;
  if (entry != HASH_TABLE_DELETED_ENTRY && table->eq_f(entry, element)) return entry;
  const size_t step = probe_step(hash, size);
  for (;;) {
    table->collisions++;
    index += step;
    if (index >= size) index -= size;
    entry = table->entries[index];
    if (entry == HASH_TABLE_EMPTY_SLOT) return nullptr;
    if (entry != HASH_TABLE_DELETED_ENTRY && table->eq_f(entry, element)) return entry;
  }
}

void* hash_table_find(hash_table* table, const void* element) {
  return hash_table_find_with_hash(table, element, table->hash_f(element));
}

// Returns the slot of an equal element, or for an insertion a free slot that is already counted as
// used. The caller must then store an element in it; whether it was found or is new shows in the
// slot being non-empty or empty.
void** hash_table_find_slot_with_hash(hash_table* table, const void* element,
                                      hash_value hash, hash_table_insert insert) {
  // n_elements includes deleted markers, as they lengthen probes too. With 31 slots the rehash
  // starts at 24 (96 >= 93), not at 23. It happens before the search, so even an element already
  // present may trigger it and move the slots.
  if (insert == HASH_INSERT && table->n_elements * 4 >= table->size * 3 &&
      !hash_table_expand(table))
    return nullptr;
  const size_t size = table->size;
  table->searches++;
  size_t index = hash % size;
  void** first_deleted = nullptr;
  void** slot = table->entries + index;
  if (*slot == HASH_TABLE_EMPTY_SLOT) goto empty_entry;
  if (*slot == HASH_TABLE_DELETED_ENTRY)
    first_deleted = slot;
  else if (table->eq_f(*slot, element))
    return slot;
  {
    // The braces confine step, because the goto above may not jump past its initialisation into
    // its scope.
    const size_t step = probe_step(hash, size);
    for (;;) {
      table->collisions++;
      index += step;
      if (index >= size) index -= size;
      slot = table->entries + index;
      if (*slot == HASH_TABLE_EMPTY_SLOT) goto empty_entry;
      if (*slot == HASH_TABLE_DELETED_ENTRY) {
        // Only remembered for now: an equal element may still follow, and reusing the marker at
        // once would store it twice.
        if (!first_deleted) first_deleted = slot;
      } else if (table->eq_f(*slot, element)) {
        return slot;
      }
    }
  }
empty_entry:
  if (insert == HASH_NO_INSERT) return nullptr;
  // The marker was still counted in n_elements, so reusing it lowers n_deleted alone.
  if (first_deleted) {
    table->n_deleted--;
    *first_deleted = HASH_TABLE_EMPTY_SLOT;
    return first_deleted;
  }
  table->n_elements++;
  return slot;
}

void** hash_table_find_slot(hash_table* table, const void* element, hash_table_insert insert) {
  return hash_table_find_slot_with_hash(table, element, table->hash_f(element), insert);
}

// Leaves a marker instead of an empty slot, since an empty one would cut off elements stored
// further along the same probe sequence. n_elements stays, and the live count falls through
// n_deleted. An absent element is ignored.
void hash_table_remove_with_hash(hash_table* table, const void* element, hash_value hash) {
  void** slot = hash_table_find_slot_with_hash(table, element, hash, HASH_NO_INSERT);
  if (!slot) return;
  if (table->del_f) table->del_f(*slot);
  *slot = HASH_TABLE_DELETED_ENTRY;
  table->n_deleted++;
}

void hash_table_remove(hash_table* table, const void* element) {
  hash_table_remove_with_hash(table, element, table->hash_f(element));
}

// For a slot already at hand, as in a traversal callback; it spares the search and moves no
// entries. A pointer outside the array or a slot without an element aborts.
void hash_table_clear_slot(hash_table* table, void** slot) {
  if (slot < table->entries || slot >= table->entries + table->size || !is_element(*slot))
    std::abort();
  if (table->del_f) table->del_f(*slot);
  *slot = HASH_TABLE_DELETED_ENTRY;
  table->n_deleted++;
}

void hash_table_empty(hash_table* table) {
  delete_all_elements(table);
  if (table->size > empty_shrink_slots) {
    const unsigned int index = hash_table_prime_index(empty_new_size_request);
    void** fresh = allocate_slots(table, primes[index]);
    if (fresh) {
      release(table, table->entries);
      table->entries = fresh;
      table->size = primes[index];
      table->size_prime_index = index;
    } else {
      // Keep the big array rather than lose the table.
      std::memset(table->entries, 0, table->size * sizeof(void*));
    }
  } else {
    std::memset(table->entries, 0, table->size * sizeof(void*));
  }
  table->n_elements = 0;
  table->n_deleted = 0;
}

// The record goes last, because releasing the slots still reads the free function and its argument
// from it.
void hash_table_delete(hash_table* table) {
  if (!table) return;
  delete_all_elements(table);
  release(table, table->entries);
  release(table, table);
}

// The callback gets the slot's address and ends the walk by returning 0. It may clear that slot,
// but an insertion could rehash the table and make the walk miss or repeat elements.
void hash_table_traverse_noresize(hash_table* table, hash_table_traverse_fn callback,
                                  void* arg) {
  for (size_t i = 0; i < table->size; i++)
    if (is_element(table->entries[i]) && !callback(table->entries + i, arg)) break;
}

void hash_table_traverse(hash_table* table, hash_table_traverse_fn callback, void* arg) {
  // A sparse table is shrunk first so that the walk passes fewer empty slots: 509 slots with 20
  // elements become 61. A failed rehash is harmless here, so its result is ignored.
  if (table->size > 8 * hash_table_element_count(table) && table->size > 32)
    hash_table_expand(table);
  hash_table_traverse_noresize(table, callback, arg);
}

// Counts slots, not elements.
size_t hash_table_size(const hash_table* table) { return table->size; }

size_t hash_table_element_count(const hash_table* table) {
  return table->n_elements - table->n_deleted;
}

// Average number of extra probes per search: 5 collisions in 10 searches give 0.5.
double hash_table_collision_ratio(const hash_table* table) {
  if (table->searches == 0) return 0.0;
  return static_cast<double>(table->collisions) / static_cast<double>(table->searches);
}

// ---- hash routines ----

namespace {

// The mixing step of Bob Jenkins' 1996 hash (lookup2).
void mix(uint32_t& a, uint32_t& b, uint32_t& c) {
  // Each row changes one word using the two others, so both the order and the shift widths
  // determine the hash. The arithmetic wraps modulo 2^32.
  a -= b; a -= c; a ^= (c >> 13);
  b -= c; b -= a; b ^= (a << 8);
  c -= a; c -= b; c ^= (b >> 13);
  a -= b; a -= c; a ^= (c >> 12);
  b -= c; b -= a; b ^= (a << 16);
  c -= a; c -= b; c ^= (b >> 5);
  a -= b; a -= c; a ^= (c >> 3);
  b -= c; b -= a; b ^= (a << 10);
  c -= a; c -= b; c ^= (b >> 15);
}

constexpr uint32_t golden_ratio = 0x9e3779b9;

uint32_t le32(const unsigned char* p) {
  // Each byte is widened before its shift, since as a plain int a byte of 128 or more would not
  // fit when shifted by 24. The bytes 78 56 34 12 (hexadecimal) give 0x12345678.
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

}  // namespace

hash_value hash_pointer(const void* pointer) {
  const uintptr_t v = reinterpret_cast<uintptr_t>(pointer);
  // Address bits 16 to 47 go into a and the low 16 into b. Higher bits are dropped, which can only
  // cause collisions.
  uint32_t a = golden_ratio + static_cast<uint32_t>(v >> 16);
  uint32_t b = golden_ratio + static_cast<uint32_t>(v & 0xffff);
  uint32_t c = 0x42135234;
  mix(a, b, c);
  return c;
}

int hash_pointer_equal(const void* a, const void* b) { return a == b; }

hash_value hash_string(const void* text) {
  uint32_t h = 0;
  // "a" gives 97 - 113, wrapped to 4294967280, and "ab" gives 4294966209. Reading unsigned bytes
  // makes the result independent of the signedness of char.
  for (const auto* p = static_cast<const unsigned char*>(text); *p; p++) h = h * 67 + *p - 113;
  return h;
}

// Passing an earlier result as initial chains several blocks into one hash, though the result
// depends on where the data is divided. With length 0 no byte is read, but initial is still mixed.
hash_value hash_bytes_iterative(const void* bytes, size_t length, hash_value initial) {
  // Words are read byte by byte as little-endian values, which gives the
  // same result as reading aligned words directly on a little-endian host.
  const auto* k = static_cast<const unsigned char*>(bytes);
  uint32_t a = golden_ratio;
  uint32_t b = golden_ratio;
  uint32_t c = initial;
  size_t left = length;
  while (left >= 12) {
    a += le32(k);
    b += le32(k + 4);
    c += le32(k + 8);
    mix(a, b, c);
    k += 12;
    left -= 12;
  }
  // The length takes the lowest byte of c, which is why bytes 8 to 10 of the tail start at a shift
  // of 8.
  c += static_cast<uint32_t>(length);
  // Each case falls through to add the remaining lower bytes. A length of 14 takes one round of 12
  // and enters at case 2, adding k[1] << 8 and k[0] to a.
  switch (left) {
    case 11: c += uint32_t{k[10]} << 24; [[fallthrough]];
    case 10: c += uint32_t{k[9]} << 16; [[fallthrough]];
    case 9: c += uint32_t{k[8]} << 8; [[fallthrough]];
    case 8: b += uint32_t{k[7]} << 24; [[fallthrough]];
    case 7: b += uint32_t{k[6]} << 16; [[fallthrough]];
    case 6: b += uint32_t{k[5]} << 8; [[fallthrough]];
    case 5: b += k[4]; [[fallthrough]];
    case 4: a += uint32_t{k[3]} << 24; [[fallthrough]];
    case 3: a += uint32_t{k[2]} << 16; [[fallthrough]];
    case 2: a += uint32_t{k[1]} << 8; [[fallthrough]];
    case 1: a += k[0]; break;
    default: break;
  }
  mix(a, b, c);
  return c;
}
