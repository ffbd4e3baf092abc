// String tables of written ELF files: the section-name table of every
// output, and the symbol and dynamic string tables of links.  Strings are
// added with a stable index and counted references; finishing drops the
// strings nobody refers to, stores a string that ends another one inside
// it, and gives each its byte offset.
#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "obk/elf.h"

struct obk_elf_strpool_entry {
  obk_hash_entry root;
  // strlen + 1: the bytes the string takes; once finished, the complement
  // of its length for a string kept inside another, or 0 for a string
  // nobody refers to.
  int32_t len;
  uint32_t refcount;
  union {
    uint32_t index;                // while adding
    uint32_t offset;               // once finished
    obk_elf_strpool_entry* owner;  // for a moment: the string it is kept in
  } u;
};

struct obk_elf_strpool {
  obk_hash_table table;
  uint32_t count;      // strings, with the reserved index 0
  uint32_t slots;      // allocated index slots
  uint32_t sec_size;   // finished size; not 0 once finished
  obk_elf_strpool_entry** array;
};

struct obk_elf_strpool_saved {
  uint32_t count;
  uint32_t refcount[1];  // for indices 1 .. count - 1
};

namespace {

obk_hash_entry* new_entry(obk_hash_entry* entry, obk_hash_table* table, const char*) {
  if (entry == nullptr)
    entry = static_cast<obk_hash_entry*>(
        obk_hash_allocate(table, sizeof(obk_elf_strpool_entry)));
  if (entry == nullptr) return nullptr;
  auto* e = reinterpret_cast<obk_elf_strpool_entry*>(entry);
  e->u.index = OBK_STRPOOL_NONE;
  e->len = 0;
  e->refcount = 0;
  return entry;
}

// A valid index of a table that is still being built.
bool usable_index(const obk_elf_strpool* tab, uint32_t index) {
  if (tab->sec_size != 0 || index >= tab->count) {
    _obk_assert_report(__FILE__, __LINE__);
    return false;
  }
  return true;
}

// A string being sorted by its reversed bytes: byte d of the key is the
// string's d-th byte from the end; past the string's start the key has a
// byte below all others (a string holds no NUL, so 0 serves), so that a
// string that is the tail of another comes first.  The table names its
// entry by index: one key per string of the output's symbol names is
// alive at once, at the link's busiest moment.
struct reversed_key {
  const unsigned char* end;
  uint32_t length;
  uint32_t index;  // of the entry in the table's array
  uint64_t digit;  // key bytes depth .. depth + 7, the first the highest
};

// Key bytes d .. d + 7 as one number that orders as they do.
uint64_t digit_at(const reversed_key& k, uint32_t d) {
  if (d < k.length && k.length - d >= 8) {
    // The eight string bytes before the d-th from the end, read as a
    // little-endian word, have key byte d as their highest byte.
    uint64_t word;
    std::memcpy(&word, k.end - d - 8, 8);
    if constexpr (std::endian::native == std::endian::big) word = __builtin_bswap64(word);
    return word;
  }
  uint64_t digit = 0;
  for (uint32_t i = 0; i < 8; ++i) {
    digit <<= 8;
    if (d + i < k.length) digit |= k.end[-1 - static_cast<ptrdiff_t>(d + i)];
  }
  return digit;
}

// Sorts the keys by their reversed bytes, eight bytes at a time: the keys
// are sorted by a word of eight key bytes, and each run of keys that agree
// in it is sorted by the next eight.  A key's string is read once per eight
// bytes of depth (the strings lie all over memory), and the sorting itself
// compares words held in the array.  The strings are all different, so
// the order is total: any sort gives this one.
void sort_reversed(std::vector<reversed_key>& keys) {
  struct range {
    size_t low, high;  // [low, high)
    uint32_t depth;    // key bytes that all its keys share
  };
  std::vector<range> todo{{0, keys.size(), 0}};
  while (!todo.empty()) {
    const range r = todo.back();
    todo.pop_back();
    const auto first = keys.begin() + static_cast<ptrdiff_t>(r.low);
    const auto last = keys.begin() + static_cast<ptrdiff_t>(r.high);
    // The strings lie all over memory: the ones a little ahead are asked
    // for while these are read.
    constexpr ptrdiff_t kAhead = 16;
    for (auto k = first; k != last; ++k) {
      if (last - k > kAhead) __builtin_prefetch(k[kAhead].end - std::min(k[kAhead].length, r.depth + 8));
      k->digit = digit_at(*k, r.depth);
    }
    std::sort(first, last,
              [](const reversed_key& a, const reversed_key& b) { return a.digit < b.digit; });
    // Keys that agree in these bytes and go on past them are sorted by the
    // next ones; keys that end within them are one string.
    for (auto k = first; k != last;) {
      auto run = k + 1;
      uint32_t longest = k->length;
      for (; run != last && run->digit == k->digit; ++run) longest = std::max(longest, run->length);
      if (run - k > 1 && longest > r.depth + 8)
        todo.push_back({static_cast<size_t>(k - keys.begin()), static_cast<size_t>(run - keys.begin()),
                        r.depth + 8});
      k = run;
    }
  }
}

bool is_tail_of(const reversed_key& e, const reversed_key& cand) {
  return e.length < cand.length && std::memcmp(e.end - e.length, cand.end - e.length, e.length) == 0;
}

}  // namespace

obk_elf_strpool* _obk_elf_strpool_init() {
  auto* tab = static_cast<obk_elf_strpool*>(obk_checked_malloc(sizeof(obk_elf_strpool)));
  if (tab == nullptr) return nullptr;
  if (!obk_hash_table_init(&tab->table, new_entry, sizeof(obk_elf_strpool_entry))) {
    std::free(tab);
    return nullptr;
  }
  tab->count = 1;
  tab->slots = 64;
  tab->sec_size = 0;
  tab->array = static_cast<obk_elf_strpool_entry**>(
      obk_checked_malloc_array(tab->slots, sizeof(obk_elf_strpool_entry*)));
  if (tab->array == nullptr) {
    obk_hash_table_free(&tab->table);
    std::free(tab);
    return nullptr;
  }
  tab->array[0] = nullptr;
  return tab;
}

void _obk_elf_strpool_free(obk_elf_strpool* tab) {
  if (tab == nullptr) return;
  obk_hash_table_free(&tab->table);
  std::free(tab->array);
  std::free(tab);
}

uint32_t _obk_elf_strpool_add(obk_elf_strpool* tab, const char* str, bool copy) {
  if (*str == '\0') return 0;
  if (tab->sec_size != 0) _obk_assert_report(__FILE__, __LINE__);
  auto* e = reinterpret_cast<obk_elf_strpool_entry*>(
      obk_hash_lookup(&tab->table, str, true, copy));
  if (e == nullptr) return OBK_STRPOOL_NONE;
  e->refcount++;
  if (e->len == 0) {
    size_t len = std::strlen(str) + 1;
    if (len > 0x7fffffff) {
      obk_set_error(OBK_ERR_TOO_BIG);
      return OBK_STRPOOL_NONE;
    }
    if (tab->count >= tab->slots) {
      if (tab->slots >= 0x80000000u) {
        obk_set_error(OBK_ERR_MEMORY);
        return OBK_STRPOOL_NONE;
      }
      auto** grown = static_cast<obk_elf_strpool_entry**>(obk_checked_realloc_array(
          tab->array, tab->slots * 2, sizeof(obk_elf_strpool_entry*)));
      if (grown == nullptr) return OBK_STRPOOL_NONE;
      tab->array = grown;
      tab->slots *= 2;
    }
    e->len = static_cast<int32_t>(len);
    e->u.index = tab->count++;
    tab->array[e->u.index] = e;
  }
  return e->u.index;
}

void _obk_elf_strpool_prefetch_bucket(const obk_elf_strpool* tab, uint32_t hash) {
  _obk_hash_prefetch_bucket_of(&tab->table, hash);
}

void _obk_elf_strpool_prefetch_chain(const obk_elf_strpool* tab, uint32_t hash) {
  _obk_hash_prefetch_chain(&tab->table, hash);
}

void _obk_elf_strpool_hint(obk_elf_strpool* tab, const char* name, uint32_t hash) {
  _obk_hash_hint(&tab->table, name, hash);
}

void _obk_elf_strpool_addref(obk_elf_strpool* tab, uint32_t index) {
  if (index == 0 || index == OBK_STRPOOL_NONE) return;
  if (!usable_index(tab, index)) return;
  tab->array[index]->refcount++;
}

void _obk_elf_strpool_delref(obk_elf_strpool* tab, uint32_t index) {
  if (index == 0 || index == OBK_STRPOOL_NONE) return;
  if (!usable_index(tab, index)) return;
  if (tab->array[index]->refcount == 0) {
    _obk_assert_report(__FILE__, __LINE__);
    return;
  }
  tab->array[index]->refcount--;
}

uint32_t _obk_elf_strpool_refcount(const obk_elf_strpool* tab, uint32_t index) {
  if (index == 0 || index >= tab->count) return 0;
  return tab->array[index]->refcount;
}

void _obk_elf_strpool_clear_refs(obk_elf_strpool* tab) {
  for (uint32_t i = 1; i < tab->count; ++i) tab->array[i]->refcount = 0;
}

obk_elf_strpool_saved* _obk_elf_strpool_save(const obk_elf_strpool* tab) {
  size_t bytes = offsetof(obk_elf_strpool_saved, refcount) +
                 std::max<size_t>(tab->count, 1) * sizeof(uint32_t);
  if (bytes > 0xffffffffu) {
    obk_set_error(OBK_ERR_MEMORY);
    return nullptr;
  }
  auto* save = static_cast<obk_elf_strpool_saved*>(
      obk_checked_malloc(static_cast<uint32_t>(bytes)));
  if (save == nullptr) return nullptr;
  save->count = tab->count;
  for (uint32_t i = 1; i < tab->count; ++i) save->refcount[i - 1] = tab->array[i]->refcount;
  return save;
}

void _obk_elf_strpool_restore(obk_elf_strpool* tab, const obk_elf_strpool_saved* save) {
  if (tab->sec_size != 0 || save->count > tab->count) {
    _obk_assert_report(__FILE__, __LINE__);
    return;
  }
  uint32_t curr = tab->count;
  tab->count = save->count;
  for (uint32_t i = 1; i < save->count; ++i) tab->array[i]->refcount = save->refcount[i - 1];
  // Strings added after the save stay in the hash table and are taken as
  // new if they are added again.
  for (uint32_t i = save->count; i < curr; ++i) {
    tab->array[i]->refcount = 0;
    tab->array[i]->len = 0;
  }
}

uint32_t _obk_elf_strpool_size(const obk_elf_strpool* tab) {
  return tab->sec_size != 0 ? tab->sec_size : tab->count;
}

uint32_t _obk_elf_strpool_offset(obk_elf_strpool* tab, uint32_t index) {
  if (index == 0) return 0;
  if (index >= tab->count || tab->sec_size == 0) {
    _obk_assert_report(__FILE__, __LINE__);
    return 0;
  }
  obk_elf_strpool_entry* e = tab->array[index];
  if (e->refcount == 0) {
    _obk_assert_report(__FILE__, __LINE__);
    return 0;
  }
  e->refcount--;
  return e->u.offset;
}

bool _obk_elf_strpool_emit(obk_handle* abfd, obk_elf_strpool* tab) {
  // The strings go out gathered in blocks, not one write each.
  constexpr size_t kBlock = 64 * 1024;
  char block[kBlock];
  size_t used = 0;
  auto put = [&](const char* data, size_t n) {
    if (used + n > kBlock && used > 0) {
      if (obk_write(block, static_cast<int64_t>(used), abfd) != static_cast<int64_t>(used))
        return false;
      used = 0;
    }
    if (n > kBlock) return obk_write(data, static_cast<int64_t>(n), abfd) == static_cast<int64_t>(n);
    std::memcpy(block + used, data, n);
    used += n;
    return true;
  };
  uint64_t off = 1;
  if (!put("", 1)) return false;
  for (uint32_t i = 1; i < tab->count; ++i) {
    obk_elf_strpool_entry* e = tab->array[i];
    if (e->refcount != 0) _obk_assert_report(__FILE__, __LINE__);
    if (e->len < 0) continue;
    if (!put(e->root.string, static_cast<size_t>(e->len))) return false;
    off += static_cast<uint32_t>(e->len);
  }
  if (used > 0 && obk_write(block, static_cast<int64_t>(used), abfd) != static_cast<int64_t>(used))
    return false;
  if (off != tab->sec_size) _obk_assert_report(__FILE__, __LINE__);
  return true;
}

void _obk_elf_strpool_finish(obk_elf_strpool* tab) {
  // Referenced strings are sorted by keys that measure them without their
  // NUL; the others take no bytes at all.
  std::vector<reversed_key> kept;
  bool fold = true;
  try {
    kept.reserve(tab->count);
  } catch (const std::bad_alloc&) {
    fold = false;  // every string then takes its own bytes
  }
  for (uint32_t i = 1; i < tab->count; ++i) {
    obk_elf_strpool_entry* e = tab->array[i];
    if (e->refcount == 0) {
      e->len = 0;
    } else if (fold) {
      const auto* text = reinterpret_cast<const unsigned char*>(e->root.string);
      const auto length = static_cast<uint32_t>(e->len - 1);
      kept.push_back({text + length, length, i, 0});
    }
  }

  if (!kept.empty()) {
    try {
      sort_reversed(kept);
    } catch (const std::bad_alloc&) {
      // Without room for the sort's work list the strings are folded as
      // far as they came in order: every string still gets bytes of its
      // own or a place it is a tail of.
    }
    // Only the keys are read here, in sorted order, and the strings they
    // end (asked for a little ahead); an entry is written only when it is
    // kept inside another.
    constexpr size_t kAhead = 16;
    const reversed_key* cand = &kept.back();
    for (size_t j = kept.size() - 1; j-- > 0;) {
      if (j >= kAhead) {
        const reversed_key& later = kept[j - kAhead];
        __builtin_prefetch(later.end - later.length);
        __builtin_prefetch(later.end - 1);
      }
      const reversed_key& k = kept[j];
      if (is_tail_of(k, *cand)) {
        obk_elf_strpool_entry* e = tab->array[k.index];
        e->len = ~static_cast<int32_t>(k.length);
        e->u.owner = tab->array[cand->index];
      } else {
        cand = &k;
      }
    }
  }

  uint32_t size = 1;
  for (uint32_t i = 1; i < tab->count; ++i) {
    obk_elf_strpool_entry* e = tab->array[i];
    if (e->refcount != 0 && e->len > 0) {
      e->u.offset = size;
      size += static_cast<uint32_t>(e->len);
    }
  }
  tab->sec_size = size;

  for (uint32_t i = 1; i < tab->count; ++i) {
    obk_elf_strpool_entry* e = tab->array[i];
    if (e->refcount != 0 && e->len < 0) {
      obk_elf_strpool_entry* owner = e->u.owner;
      e->u.offset = owner->u.offset + static_cast<uint32_t>(owner->len) -
                    static_cast<uint32_t>(~e->len + 1);
    }
  }
}
