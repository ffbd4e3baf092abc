// The chained string hash table (entries and buckets in one pool per table)
// and the string table built on it.
#include <algorithm>
#include <iterator>
#include <cstdlib>
#include <cstring>

#include "obk/core/hot_paths.h"
#include "obk/obk.h"

namespace {

uint32_t default_size = 4051;

// The largest prime below 2^k for k = 5..32.
constexpr uint32_t growth_primes[] = {
    31u,        61u,        127u,       251u,       509u,        1021u,       2039u,
    4093u,      8191u,      16381u,     32749u,     65521u,      131071u,     262139u,
    524287u,    1048573u,   2097143u,   4194301u,   8388593u,    16777213u,   33554393u,
    67108859u,  134217689u, 268435399u, 536870909u, 1073741789u, 2147483647u, 4294967291u};

// hash % size without a division: the multiplier of the exact fast
// remainder of 32-bit values (M = 2^64 / size, rounded up) is kept for the
// last few sizes seen.  A lookup costs a few multiplies instead of a
// division each; a few, because the section tables of an archive's members
// start small and grow twice, member after member.
uint32_t bucket_of(uint32_t hash, uint32_t size) {
  struct remembered {
    uint32_t size;
    uint64_t multiplier;
  };
  static remembered sizes[4] = {};
  static unsigned last = 0;  // the slot used last
  if (sizes[last].size != size) {
    unsigned i = 0;
    while (i < 4 && sizes[i].size != size) ++i;
    if (i == 4) {
      i = (last + 1) % 4;
      sizes[i] = {size, UINT64_MAX / size + 1};
    }
    last = i;
  }
  const uint64_t low = sizes[last].multiplier * hash;
  return static_cast<uint32_t>((static_cast<unsigned __int128>(low) * size) >> 64);
}

void grow(obk_hash_table* table) {
  const uint32_t* next =
      std::upper_bound(std::begin(growth_primes), std::end(growth_primes), table->size);
  if (next == std::end(growth_primes) || *next >= (1u << 30)) {
    table->frozen = 1;
    return;
  }
  uint32_t new_size = *next;
  auto** buckets = static_cast<obk_hash_entry**>(std::calloc(new_size, sizeof(obk_hash_entry*)));
  if (buckets == nullptr) {
    table->frozen = 1;
    return;
  }
  // Every entry is read for its hash and link, in bucket order, which has
  // nothing to do with where the entries lie, and its new bucket is
  // written: the heads of the buckets a little ahead are asked for early,
  // then, once they have come, their new buckets and second entries, so
  // that the misses overlap.
  constexpr uint32_t kEntryAhead = 32, kBucketAhead = 16;
  const uint32_t old_size = table->size;
  obk_hash_entry* const* old = table->table;
  for (uint32_t i = 0; i < kEntryAhead && i < old_size; ++i)
    if (old[i] != nullptr) __builtin_prefetch(old[i]);
  for (uint32_t i = 0; i < old_size; ++i) {
    if (i + kEntryAhead < old_size && old[i + kEntryAhead] != nullptr)
      __builtin_prefetch(old[i + kEntryAhead]);
    if (i + kBucketAhead < old_size && old[i + kBucketAhead] != nullptr) {
      const obk_hash_entry* head = old[i + kBucketAhead];
      __builtin_prefetch(&buckets[bucket_of(head->hash, new_size)], 1);
      if (head->next != nullptr) __builtin_prefetch(head->next);
    }
    obk_hash_entry* chain = old[i];
    while (chain != nullptr) {
      // Move the head and the run of equal hashes behind it, in order.
      obk_hash_entry* run_end = chain;
      while (run_end->next != nullptr && run_end->next->hash == chain->hash) run_end = run_end->next;
      obk_hash_entry* rest = run_end->next;
      if (rest != nullptr) __builtin_prefetch(rest);
      uint32_t b = bucket_of(chain->hash, new_size);
      run_end->next = buckets[b];
      buckets[b] = chain;
      chain = rest;
    }
  }
  // The old array goes back at once: a large link's table grows a dozen
  // times, and the arrays it outgrew would add up to about as much again.
  std::free(table->table);
  table->table = buckets;
  table->size = new_size;
  ++table->generation;
}

}  // namespace

namespace {

// The hash's state after the bytes of a key: h = 0, then for each byte c,
// h += c + (c << 17) (c * 0x20001 in 32 bits) and h ^= h >> 2.
constexpr uint32_t hash_bytes(uint32_t h, const unsigned char* s, uint32_t n) {
  for (uint32_t i = 0; i < n; ++i) {
    h += s[i] * 0x20001u;
    h ^= h >> 2;
  }
  return h;
}

// The state after the bytes of a literal.
template <size_t N>
constexpr uint32_t state_after(const char (&text)[N]) {
  unsigned char bytes[N - 1] = {};
  for (size_t i = 0; i + 1 < N; ++i) bytes[i] = static_cast<unsigned char>(text[i]);
  return hash_bytes(0, bytes, N - 1);
}

// Whether the key (of length len) begins with the literal.
template <size_t N>
bool begins(const unsigned char* s, uint32_t len, const char (&text)[N]) {
  return len >= N - 1 && std::memcmp(s, text, N - 1) == 0;
}

// Most keys of the section tables begin with one of a few prefixes (the
// names of debugging sections, of relocation sections, and of the code and
// data sections that compilers make one per function or object): the state
// after the prefix is known beforehand, and only the rest of the key is
// hashed.  Gives the prefix's length (0: none) and sets *h to the state.
uint32_t known_prefix(const unsigned char* s, uint32_t len, uint32_t* h) {
  if (s[0] != '.') return 0;
  struct known {
    uint32_t length, state;
  };
  known k{0, 0};
  switch (s[1]) {
    case 'd':
      if (begins(s, len, ".debug_")) k = {7, state_after(".debug_")};
      else if (begins(s, len, ".data.")) k = {6, state_after(".data.")};
      break;
    case 't':
      if (begins(s, len, ".text.")) k = {6, state_after(".text.")};
      break;
    case 'r':
      if (begins(s, len, ".rodata.")) k = {8, state_after(".rodata.")};
      else if (begins(s, len, ".rel.")) k = {5, state_after(".rel.")};
      break;
    case 'b':
      if (begins(s, len, ".bss.")) k = {5, state_after(".bss.")};
      break;
    default:
      break;
  }
  *h = k.state;
  return k.length;
}

// obk_hash_string, which lookups run in place.
[[gnu::always_inline]] inline uint32_t hash_key(const char* string, uint32_t* length) {
  // The key is measured first, so that each byte costs only its own
  // arithmetic.
  const auto* s = reinterpret_cast<const unsigned char*>(string);
  const auto len = static_cast<uint32_t>(std::strlen(string));
  uint32_t h = 0;
  const uint32_t from = known_prefix(s, len, &h);
  h = hash_bytes(h, s + from, len - from);
  h += len * 0x20001u;
  h ^= h >> 2;
  if (length != nullptr) *length = len;
  return h;
}

}  // namespace

uint32_t obk_hash_string(const char* string, uint32_t* length) {
  return hash_key(string, length);
}

bool obk_hash_table_init_sized(obk_hash_table* table, obk_hash_newfunc newfunc,
                               uint32_t entsize, uint32_t size) {
  table->walk_order = nullptr;
  table->table = nullptr;
  table->hint_key = nullptr;
  table->hint_hash = 0;
  if (size >= (1u << 30)) {
    obk_set_error(OBK_ERR_MEMORY);
    return false;
  }
  table->memory = chunk_pool_create();
  if (table->memory == nullptr) {
    obk_set_error(OBK_ERR_MEMORY);
    return false;
  }
  // The buckets live apart from the pool, so that growth can free them.
  table->table = static_cast<obk_hash_entry**>(std::calloc(size != 0 ? size : 1, sizeof(obk_hash_entry*)));
  if (table->table == nullptr) {
    chunk_pool_free(table->memory);
    table->memory = nullptr;
    obk_set_error(OBK_ERR_MEMORY);
    return false;
  }
  table->size = size;
  table->count = 0;
  table->entsize = entsize;
  table->frozen = 0;
  table->newfunc = newfunc;
  table->generation = 0;
  table->walk_generation = 0;
  table->walk_count = 0;
  return true;
}

bool obk_hash_table_init(obk_hash_table* table, obk_hash_newfunc newfunc, uint32_t entsize) {
  return obk_hash_table_init_sized(table, newfunc, entsize, default_size);
}

void obk_hash_table_free(obk_hash_table* table) {
  if (table->memory != nullptr) chunk_pool_free(table->memory);
  table->memory = nullptr;
  std::free(table->table);
  table->table = nullptr;
  std::free(table->walk_order);
  table->walk_order = nullptr;
}

namespace {
// The body of _obk_hash_insert, which a lookup that creates runs in place.
[[gnu::always_inline]] inline obk_hash_entry* insert(obk_hash_table* table, const char* string,
                                                     uint32_t hash) {
  obk_hash_entry* entry = table->newfunc(nullptr, table, string);
  if (entry == nullptr) return nullptr;
  entry->string = string;
  entry->hash = hash;
  uint32_t b = bucket_of(hash, table->size);
  entry->next = table->table[b];
  table->table[b] = entry;
  table->count++;
  ++table->generation;
  if (!table->frozen && table->count > (table->size * 3ull) / 4) grow(table);
  return entry;
}
}  // namespace

uint32_t _obk_hash_prefetch_bucket(const obk_hash_table* table, const char* string) {
  const uint32_t h = hash_key(string, nullptr);
  _obk_hash_prefetch_bucket_of(table, h);
  return h;
}

void _obk_hash_prefetch_bucket_of(const obk_hash_table* table, uint32_t hash) {
  __builtin_prefetch(&table->table[bucket_of(hash, table->size)]);
}

void _obk_hash_prefetch_chain(const obk_hash_table* table, uint32_t hash) {
  if (const obk_hash_entry* head = table->table[bucket_of(hash, table->size)])
    __builtin_prefetch(head);
}

void _obk_hash_prefetch_key(const obk_hash_table* table, uint32_t hash) {
  const obk_hash_entry* head = table->table[bucket_of(hash, table->size)];
  if (head == nullptr) return;
  if (head->hash == hash) __builtin_prefetch(head->string);
  else if (head->next != nullptr) __builtin_prefetch(head->next);
}

obk_hash_entry* _obk_hash_insert(obk_hash_table* table, const char* string, uint32_t hash) {
  return insert(table, string, hash);
}

obk_hash_entry* obk_hash_lookup(obk_hash_table* table, const char* string, bool create,
                                bool copy) {
  if (string == nullptr) {
    _obk_assert_report("obk/hash", __LINE__);
    return nullptr;
  }
  uint32_t len = 0;
  uint32_t h;
  if (string == table->hint_key) {
    h = table->hint_hash;
    if (copy) len = static_cast<uint32_t>(std::strlen(string));
  } else {
    h = hash_key(string, &len);
  }
  for (obk_hash_entry* e = table->table[bucket_of(h, table->size)]; e != nullptr; e = e->next)
    if (e->hash == h && std::strcmp(e->string, string) == 0) return e;
  if (!create) return nullptr;
  if (copy) {
    char* c = static_cast<char*>(chunk_pool_alloc(table->memory, len + 1u));
    if (c == nullptr) {
      obk_set_error(OBK_ERR_MEMORY);
      return nullptr;
    }
    std::memcpy(c, string, len + 1u);
    string = c;
  }
  return insert(table, string, h);
}

void obk_hash_rename(obk_hash_table* table, const char* string, obk_hash_entry* entry) {
  if (string == nullptr) {
    _obk_assert_report("obk/hash", __LINE__);
    return;
  }
  obk_hash_entry** slot = &table->table[bucket_of(entry->hash, table->size)];
  while (*slot != nullptr && *slot != entry) slot = &(*slot)->next;
  if (*slot == nullptr) _obk_abort_internal("obk/hash", __LINE__, "obk_hash_rename");
  *slot = entry->next;
  entry->string = string;
  entry->hash = obk_hash_string(string, nullptr);
  uint32_t b = bucket_of(entry->hash, table->size);
  entry->next = table->table[b];
  table->table[b] = entry;
  ++table->generation;
}

void obk_hash_replace(obk_hash_table* table, obk_hash_entry* old_entry,
                      obk_hash_entry* new_entry) {
  obk_hash_entry** slot = &table->table[bucket_of(old_entry->hash, table->size)];
  while (*slot != nullptr && *slot != old_entry) slot = &(*slot)->next;
  if (*slot == nullptr) _obk_abort_internal("obk/hash", __LINE__, "obk_hash_replace");
  *slot = new_entry;
  ++table->generation;
}

void* obk_hash_allocate(obk_hash_table* table, uint32_t size) {
  return obk_internal::table_alloc(table, size);
}

obk_hash_entry* obk_hash_new_entry(obk_hash_entry* entry, obk_hash_table* table, const char*) {
  if (entry == nullptr)
    entry = static_cast<obk_hash_entry*>(obk_hash_allocate(table, sizeof(obk_hash_entry)));
  return entry;
}

namespace {
// Asks for the first two cache lines of an entry (the header and the
// fields users keep right behind it).
inline void prefetch_entry(const obk_hash_entry* e) {
  __builtin_prefetch(e);
  __builtin_prefetch(reinterpret_cast<const char*>(e) + 64);
}

// Tables at least this large keep their walk order between walks.
constexpr uint32_t kKeepOrderFrom = 1024;

using walk_func = bool (*)(obk_hash_entry*, void*);

// Walks the chains in bucket order from entry e of bucket i on (e may be
// null: the bucket's chain is done).  The heads of the buckets a little
// ahead are asked for early, so that their cache misses overlap; chains
// are short (at most 3/4 of an entry per bucket on average), so the heads
// are most of the entries.  Records what it visits in *order while
// recording is set and the table stays as it was.  False: func stopped it.
bool walk_chains(obk_hash_table* table, walk_func func, void* info, uint32_t i,
                 obk_hash_entry* e, obk_hash_entry** order, uint32_t* recorded) {
  constexpr uint32_t kAhead = 48;
  const uint32_t size = table->size;
  const uint32_t generation = table->generation;
  for (uint32_t k = i + 1; k <= i + kAhead && k < size; ++k)
    if (table->table[k] != nullptr) prefetch_entry(table->table[k]);
  for (;;) {
    while (e != nullptr) {
      obk_hash_entry* next = e->next;
      if (next != nullptr) prefetch_entry(next);
      if (order != nullptr) {
        if (*recorded < table->count) order[*recorded] = e;
        ++*recorded;
      }
      if (!func(e, info)) return false;
      if (table->generation != generation) order = nullptr;
      e = next;
    }
    if (++i >= size) return true;
    if (i + kAhead < size && table->table[i + kAhead] != nullptr)
      prefetch_entry(table->table[i + kAhead]);
    e = table->table[i];
  }
}
}  // namespace

namespace {
// A walk, with ahead (may be null) told of the entries to come.
void traverse(obk_hash_table* table, walk_func func, void* info, obk_hash_walk_ahead ahead) {
  table->frozen = 1;
  if (table->walk_order != nullptr && table->walk_generation == table->generation &&
      table->walk_count == table->count) {
    // The same walk as last time, read from the kept order: the entries
    // far ahead are asked for early, whatever chain they are on; nearer,
    // ahead may read them (they have come by then) and ask for what they
    // point to, in two stages.
    constexpr uint32_t kAhead = 24, kFirstStage = 16, kSecondStage = 8;
    obk_hash_entry* const* order = table->walk_order;
    const uint32_t n = table->walk_count;
    for (uint32_t k = 0; k < kAhead && k < n; ++k) prefetch_entry(order[k]);
    if (ahead != nullptr) {
      for (uint32_t k = 0; k < kFirstStage && k < n; ++k) ahead(order[k], 0, info);
      for (uint32_t k = 0; k < kSecondStage && k < n; ++k) ahead(order[k], 1, info);
    }
    for (uint32_t k = 0; k < n; ++k) {
      if (k + kAhead < n) prefetch_entry(order[k + kAhead]);
      if (ahead != nullptr) {
        if (k + kFirstStage < n) ahead(order[k + kFirstStage], 0, info);
        if (k + kSecondStage < n) ahead(order[k + kSecondStage], 1, info);
      }
      obk_hash_entry* e = order[k];
      obk_hash_entry* next = e->next;
      const uint32_t hash = e->hash;
      const uint32_t generation = table->generation;
      if (!func(e, info)) break;
      if (table->generation != generation) {
        // func changed the chains: the rest of the walk follows them, as
        // a walk without the kept order would.
        walk_chains(table, func, info, bucket_of(hash, table->size), next, nullptr, nullptr);
        break;
      }
    }
  } else {
    std::free(table->walk_order);
    table->walk_order = nullptr;
    obk_hash_entry** order = nullptr;
    if (table->count >= kKeepOrderFrom)
      order = static_cast<obk_hash_entry**>(std::malloc(sizeof(obk_hash_entry*) * table->count));
    const uint32_t generation = table->generation;
    uint32_t recorded = 0;
    const bool whole = walk_chains(table, func, info, 0, table->size != 0 ? table->table[0] : nullptr,
                                   order, &recorded);
    if (order != nullptr && whole && table->generation == generation &&
        recorded == table->count) {
      table->walk_order = order;
      table->walk_count = recorded;
      table->walk_generation = generation;
    } else {
      std::free(order);
    }
  }
  table->frozen = 0;
}
}  // namespace

void obk_hash_traverse(obk_hash_table* table, bool (*func)(obk_hash_entry*, void*), void* info) {
  traverse(table, func, info, nullptr);
}

void _obk_hash_traverse_ahead(obk_hash_table* table, bool (*func)(obk_hash_entry*, void*),
                              void* info, obk_hash_walk_ahead ahead) {
  traverse(table, func, info, ahead);
}

uint32_t obk_hash_choose_default_size(uint32_t request) {
  static const uint32_t sizes[] = {31, 61, 127, 251, 509, 1021, 2039, 4091, 8191, 16381, 32749};
  default_size = 65537;
  for (uint32_t s : sizes)
    if (s >= request) {
      default_size = s;
      break;
    }
  return default_size;
}

// ---------------------------------------------------------------------------
// String table.

struct obk_strtab {
  obk_hash_table table;
  uint32_t size;
  obk_strtab_entry* first;
  obk_strtab_entry* last;
  bool length_prefix;
};

obk_hash_entry* _obk_strtab_new_entry(obk_hash_entry* entry, obk_hash_table* table,
                                      const char*) {
  if (entry == nullptr)
    entry = static_cast<obk_hash_entry*>(obk_hash_allocate(table, sizeof(obk_strtab_entry)));
  if (entry == nullptr) return nullptr;
  auto* s = reinterpret_cast<obk_strtab_entry*>(entry);
  s->offset = ~0u;
  s->next = nullptr;
  return entry;
}

namespace {
obk_strtab* strtab_make(bool prefixed) {
  auto* t = static_cast<obk_strtab*>(obk_checked_malloc(sizeof(obk_strtab)));
  if (t == nullptr) return nullptr;
  if (!obk_hash_table_init(&t->table, _obk_strtab_new_entry, sizeof(obk_strtab_entry))) {
    std::free(t);
    return nullptr;
  }
  t->size = 0;
  t->first = t->last = nullptr;
  t->length_prefix = prefixed;
  return t;
}
}  // namespace

obk_strtab* _obk_strtab_init() { return strtab_make(false); }
obk_strtab* _obk_strtab_init_prefixed() { return strtab_make(true); }

void _obk_strtab_free(obk_strtab* table) {
  if (table == nullptr) return;
  obk_hash_table_free(&table->table);
  std::free(table);
}

uint32_t _obk_strtab_add(obk_strtab* table, const char* string, bool hash, bool copy) {
  obk_strtab_entry* entry;
  if (hash) {
    entry = reinterpret_cast<obk_strtab_entry*>(obk_hash_lookup(&table->table, string, true, copy));
    if (entry == nullptr) return ~0u;
    if (entry->offset != ~0u) return entry->offset;
  } else {
    entry = static_cast<obk_strtab_entry*>(obk_hash_allocate(&table->table, sizeof *entry));
    if (entry == nullptr) return ~0u;
    if (copy) {
      size_t n = std::strlen(string) + 1;
      char* c = static_cast<char*>(obk_hash_allocate(&table->table, static_cast<uint32_t>(n)));
      if (c == nullptr) return ~0u;
      std::memcpy(c, string, n);
      string = c;
    }
    entry->root.string = string;
    entry->root.next = nullptr;
    entry->root.hash = 0;
    entry->offset = ~0u;
    entry->next = nullptr;
  }
  entry->offset = table->size;
  table->size += static_cast<uint32_t>(std::strlen(string) + 1);
  if (table->length_prefix) {
    entry->offset += 2;
    table->size += 2;
  }
  if (table->first == nullptr) table->first = entry;
  else table->last->next = entry;
  table->last = entry;
  return entry->offset;
}

uint32_t _obk_strtab_size(const obk_strtab* table) { return table->size; }

bool _obk_strtab_emit(obk_handle* handle, obk_strtab* table) {
  for (obk_strtab_entry* e = table->first; e != nullptr; e = e->next) {
    const char* s = e->root.string;
    size_t n = std::strlen(s) + 1;
    if (table->length_prefix) {
      uint8_t prefix[2];
      handle->target->data_put_16(static_cast<uint32_t>(n), prefix);
      if (obk_write(prefix, 2, handle) != 2) return false;
    }
    if (obk_write(s, static_cast<int64_t>(n), handle) != static_cast<int64_t>(n)) return false;
  }
  return true;
}
