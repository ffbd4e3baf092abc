// Merged sections: input sections with the merge flag hold fixed-size
// constants or NUL-terminated strings of fixed-size characters.  A link
// keeps one copy of every distinct entry per group of like sections, lets a
// string that ends a longer one live inside it, gives every kept entry its
// offset in the output and maps input offsets to output offsets.
#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "obk/link/elf_link_sections.h"

namespace {

constexpr uint32_t kBuckets = 16699;

struct merge_section_info;

// A place of the index that the hash must tell.
constexpr uint32_t kNoPlace = UINT32_MAX;

struct merge_entry {
  obk_hash_entry root;  // key: the entry's bytes in a section's contents copy
  uint32_t len;         // bytes, the terminator of a string included
  uint32_t alignment;   // 0 once deleted or made a suffix
  union {
    uint32_t index;       // offset in the merged section
    merge_entry* suffix;  // the entry that holds this one as its tail
  } u;
  merge_section_info* secinfo;  // the section that first held it
  merge_entry* next;            // in order of addition
};

struct merge_table {
  obk_hash_table table;
  // Once merged: the group's sections by ordinal, and where each starts in
  // the merged sections laid end to end (a kept piece's place there names
  // its section and its offset in one word).
  obk_section** sections;
  uint32_t* starts;
  uint32_t section_count;
  // The indexes of all the group's sections, end to end.
  uint32_t* index_offsets;
  uint32_t* index_places;
  uint32_t size;  // entries added
  merge_entry* first;
  merge_entry* last;
  uint32_t entsize;
  bool strings;
};

struct merge_section_info {
  merge_section_info* next;
  obk_section* sec;
  void** psecinfo;
  merge_table* htab;
  merge_entry* first;  // the section's first kept entry, null when none
  uint32_t ordinal;      // place in the group's list
  // Where each piece of the section went, by input offset, so that an input
  // offset is mapped without hashing its string again: the piece's place in
  // the group (kNoPlace for the zeros between strings and retired entries).
  // The section's share of the group's index starts at index_first; until
  // the group is merged its pieces wait in a list of the merge, and
  // index_count stays 0.  Fixed-size entries need no offsets: their slot is
  // the offset divided by the size.
  uint32_t index_count;
  uint32_t index_pending;
  size_t index_first;
  const uint32_t* index_offsets;
  uint32_t* index_places;
  uint8_t contents[1];  // the section's bytes (and entsize zeros for strings)
};

}  // namespace

struct merge_group {
  merge_group* next;
  merge_section_info* list;  // tail of a circular list
  merge_table* htab;
};

namespace {

obk_hash_entry* merge_entry_new(obk_hash_entry* entry, obk_hash_table* table, const char*) {
  if (entry == nullptr)
    entry = static_cast<obk_hash_entry*>(obk_hash_allocate(table, sizeof(merge_entry)));
  if (entry == nullptr) return nullptr;
  auto* e = reinterpret_cast<merge_entry*>(entry);
  e->len = 0;
  e->alignment = 0;
  e->u.suffix = nullptr;
  e->secinfo = nullptr;
  e->next = nullptr;
  return entry;
}

bool zero_char(const uint8_t* p, uint32_t entsize) {
  for (uint32_t i = 0; i < entsize; ++i)
    if (p[i] != 0) return false;
  return true;
}

// The table's hash: a multiply per byte spreads names that differ only in
// a digit or two (as the strings of debugging sections do) over the whole
// word.  Only lookups see it: entries keep their order of addition.
constexpr uint64_t kHashBasis = 0xcbf29ce484222325ull, kHashPrime = 0x100000001b3ull;
uint64_t mix(uint64_t h, uint32_t c) { return (h ^ c) * kHashPrime; }

// The hash of the entry at `text`, and its length in *len.
uint32_t entry_key(const merge_table* tab, const uint8_t* text, uint32_t* plen) {
  uint64_t h = kHashBasis;
  uint32_t len;
  if (tab->strings) {
    uint32_t n = 0;
    if (tab->entsize == 1) {
      for (const uint8_t* s = text; *s != 0; ++s, ++n) h = mix(h, *s);
      len = n + 1;
    } else {
      for (const uint8_t* s = text; !zero_char(s, tab->entsize); s += tab->entsize, ++n)
        for (uint32_t i = 0; i < tab->entsize; ++i) h = mix(h, s[i]);
      len = (n + 1) * tab->entsize;
    }
    h = mix(h, n);
  } else {
    for (uint32_t i = 0; i < tab->entsize; ++i) h = mix(h, text[i]);
    len = tab->entsize;
  }
  *plen = len;
  return static_cast<uint32_t>(h ^ (h >> 32));
}

// Finds the entry for the `len` bytes at `text`, whose hash is h; with
// create a missing one is made, and a match that is less aligned than asked
// for is retired in favour of a new entry.
merge_entry* entry_find(merge_table* tab, const uint8_t* text, uint32_t h, uint32_t len,
                        uint32_t alignment, bool create) {
  obk_hash_table* table = &tab->table;
  for (obk_hash_entry* he = table->table[h % table->size]; he != nullptr; he = he->next) {
    auto* e = reinterpret_cast<merge_entry*>(he);
    if (he->hash != h || e->len != len || std::memcmp(he->string, text, len) != 0) continue;
    if (e->alignment >= alignment) return e;
    if (!create) return nullptr;
    e->len = 0;
    e->alignment = 0;
    break;
  }
  if (!create) return nullptr;
  auto* e = reinterpret_cast<merge_entry*>(
      _obk_hash_insert(table, reinterpret_cast<const char*>(text), h));
  if (e == nullptr) return nullptr;
  e->len = len;
  e->alignment = alignment;
  return e;
}

merge_entry* entry_lookup(merge_table* tab, const uint8_t* text, uint32_t alignment,
                          bool create) {
  uint32_t len;
  const uint32_t h = entry_key(tab, text, &len);
  return entry_find(tab, text, h, len, alignment, create);
}

merge_entry* add_entry(merge_table* tab, const uint8_t* text, uint32_t h, uint32_t len,
                       uint32_t alignment, merge_section_info* secinfo) {
  merge_entry* e = entry_find(tab, text, h, len, alignment, true);
  if (e == nullptr) return nullptr;
  if (e->secinfo == nullptr) {
    tab->size++;
    e->secinfo = secinfo;
    if (tab->first == nullptr) tab->first = e;
    else tab->last->next = e;
    tab->last = e;
  }
  return e;
}

// One piece of a section as record_section finds it: an entry to add, the
// start of a run of zeros between strings (no entry), or both.
struct piece {
  uint32_t offset;
  uint32_t hash;
  uint32_t len;        // 0: no entry
  uint32_t alignment;
  uint32_t bucket;     // as record_section warmed it
  bool indexed;        // the piece starts a slot of the index
};

// A group's pieces as record_section finds them, waiting for the merge.
struct pending_index {
  std::vector<uint32_t> offsets;
  std::vector<merge_entry*> entries;
};

// Notes the index of a section's pieces, their entries in `entries`.
void note_index(merge_section_info* secinfo, const std::vector<piece>& pieces,
                const std::vector<merge_entry*>& entries, bool with_offsets,
                pending_index& pending) {
  secinfo->index_first = pending.entries.size();
  for (size_t i = 0; i < pieces.size(); ++i) {
    if (!pieces[i].indexed) continue;
    if (with_offsets) pending.offsets.push_back(pieces[i].offset);
    pending.entries.push_back(pieces[i].len != 0 ? entries[i] : nullptr);
  }
  secinfo->index_pending = static_cast<uint32_t>(pending.entries.size() - secinfo->index_first);
}

// Lays the group's merged sections end to end; false when they would not
// fit in a word (the index is then left unused).
bool find_starts(merge_table* tab, merge_section_info* head) {
  uint64_t at = 0;
  for (merge_section_info* s = head; s != nullptr; s = s->next) {
    tab->starts[s->ordinal] = static_cast<uint32_t>(at);
    if (s->first != nullptr) at += s->sec->size;
    if (at >= kNoPlace) return false;
  }
  return true;
}

// Gives the group's index its final form: offsets, and each piece's place
// in place of its entry.  A retired entry (made again for a larger
// alignment) is left for the hash to find.  False when out of memory.
bool resolve_index(merge_table* tab, merge_section_info* head, const pending_index& pending) {
  const size_t count = pending.entries.size();
  if (count == 0) return true;
  if (count >= kNoPlace) return true;  // left to the hash
  std::free(tab->index_offsets);
  std::free(tab->index_places);
  tab->index_offsets = nullptr;
  tab->index_places = static_cast<uint32_t*>(
      obk_checked_malloc_array(static_cast<uint32_t>(count), sizeof(uint32_t)));
  if (tab->index_places == nullptr) return false;
  if (!pending.offsets.empty()) {
    tab->index_offsets = static_cast<uint32_t*>(
        obk_checked_malloc_array(static_cast<uint32_t>(count), sizeof(uint32_t)));
    if (tab->index_offsets == nullptr) return false;
    std::memcpy(tab->index_offsets, pending.offsets.data(), count * sizeof(uint32_t));
  }
  for (size_t i = 0; i < count; ++i) {
    const merge_entry* e = pending.entries[i];
    tab->index_places[i] = e == nullptr || e->len == 0
                               ? kNoPlace
                               : tab->starts[e->secinfo->ordinal] + e->u.index;
  }
  for (merge_section_info* s = head; s != nullptr; s = s->next) {
    if (s->index_pending == 0) continue;
    s->index_places = tab->index_places + s->index_first;
    if (tab->index_offsets != nullptr) s->index_offsets = tab->index_offsets + s->index_first;
    s->index_count = s->index_pending;
  }
  return true;
}

// What one section's pieces are, in the order their entries are added.
void find_pieces(const merge_table* tab, const merge_section_info* secinfo,
                 std::vector<piece>& pieces) {
  const obk_section* sec = secinfo->sec;
  const uint8_t* base = secinfo->contents;
  const uint32_t size = sec->size;
  const uint32_t es = sec->entsize;
  pieces.clear();
  uint32_t len;
  if (!tab->strings) {
    for (uint32_t x = 0; size - x >= es; x += es) {
      const uint32_t h = entry_key(tab, base + x, &len);
      pieces.push_back({x, h, len, 1, 0, true});
    }
    return;
  }
  const uint32_t max_align = 1u << sec->alignment_power;
  bool nul_added = false;
  uint32_t x = 0;
  while (x < size) {
    uint32_t alignment = x & ~(x - 1);
    if (x == 0 || alignment > max_align) alignment = max_align;
    const uint32_t h = entry_key(tab, base + x, &len);
    pieces.push_back({x, h, len, alignment, 0, true});
    x += len;
    bool run_indexed = false;
    while (x < size && zero_char(base + x, es)) {
      // Offsets in the zeros between strings are left to the hash.
      if (!run_indexed) pieces.push_back({x, 0, 0, 0, 0, true});
      run_indexed = true;
      if (!nul_added && (x & (max_align - 1)) == 0) {
        const uint32_t hz = entry_key(tab, base + x, &len);
        pieces.push_back({x, hz, len, max_align, 0, false});
        nul_added = true;
      }
      x += es;
    }
  }
}

// The table is far larger than the caches and its chains lie all over it:
// the buckets, first entries and their strings that the lookups of a block
// of pieces will read are asked for first, one link per sweep, so that the
// misses of a sweep overlap.  A bucket number stays a bucket while the
// table grows (only the prefetch then misses).
constexpr size_t kWarmBlock = 32;
void warm_buckets(const obk_hash_table* table, piece* first, piece* end) {
  for (piece* p = first; p < end; ++p) {
    p->bucket = p->hash % table->size;
    __builtin_prefetch(&table->table[p->bucket]);
  }
  for (piece* p = first; p < end; ++p)
    if (const obk_hash_entry* head = table->table[p->bucket]) __builtin_prefetch(head);
  for (piece* p = first; p < end; ++p)
    if (const obk_hash_entry* head = table->table[p->bucket]) __builtin_prefetch(head->string);
}

// Enters every entry of one section into its group's table.
bool record_section(merge_table* tab, merge_section_info* secinfo, std::vector<piece>& pieces,
                    std::vector<merge_entry*>& entries, pending_index& pending) {
  find_pieces(tab, secinfo, pieces);
  const uint8_t* base = secinfo->contents;
  const size_t count = pieces.size();
  entries.assign(count, nullptr);
  for (size_t i = 0; i < count; ++i) {
    if (i % kWarmBlock == 0)
      warm_buckets(&tab->table, &pieces[i], &pieces[std::min(count, i + kWarmBlock)]);
    const piece& p = pieces[i];
    if (p.len == 0) continue;
    entries[i] = add_entry(tab, base + p.offset, p.hash, p.len, p.alignment, secinfo);
    if (entries[i] == nullptr) return false;
  }
  note_index(secinfo, pieces, entries, tab->strings, pending);
  return true;
}

// Compares two strings from their last bytes towards their first; a string
// that is the tail of the other sorts first.  With one common alignment
// above the character size, strings group by length modulo that alignment
// first, so that only strings that can share a place meet in the sort.
struct tail_order {
  uint32_t alignment;  // 0 when the alignments differ or are small
  bool operator()(const merge_entry* a, const merge_entry* b) const {
    if (alignment != 0) {
      uint32_t ra = a->len % alignment, rb = b->len % alignment;
      if (ra != rb) return ra < rb;
    }
    const auto* sa = reinterpret_cast<const uint8_t*>(a->root.string) + a->len;
    const auto* sb = reinterpret_cast<const uint8_t*>(b->root.string) + b->len;
    uint32_t n = std::min(a->len, b->len);
    for (uint32_t i = 0; i < n; ++i) {
      uint8_t ca = *--sa, cb = *--sb;
      if (ca != cb) return ca < cb;
    }
    return a->len < b->len;
  }
};

// Offsets in order of addition, restarting at each section; each section's
// size becomes what its kept entries need.
void assign_offsets(merge_table* tab) {
  merge_section_info* secinfo = nullptr;
  uint32_t size = 0;
  for (merge_entry* e = tab->first; e != nullptr; e = e->next) {
    if (e->alignment == 0) continue;
    if (e->secinfo != secinfo) {
      if (secinfo != nullptr) secinfo->sec->size = size;
      secinfo = e->secinfo;
      secinfo->first = e;
      size = 0;
    }
    size = (size + e->alignment - 1) & ~(e->alignment - 1);
    e->u.index = size;
    size += e->len;
  }
  if (secinfo != nullptr) {
    unsigned power = secinfo->sec->alignment_power;
    if (power != 0) size = (size + (1u << power) - 1) & ~((1u << power) - 1);
    secinfo->sec->size = size;
  }
}

// An entry as the sort sees it: the group and up to the last eight bytes
// of its string (last byte highest, zeros beyond its start) beside it, so
// that most comparisons need not reach the string.  Keys that differ order
// as tail_order does: where one string runs out its zeros meet a byte of
// the longer string, which sorts after it anyway.  Live entries are all
// distinct, so tail_order is a total order and any sort gives one result.
struct sort_item {
  uint64_t tail;
  uint32_t group;
  merge_entry* e;
};

sort_item sort_item_of(merge_entry* e, uint32_t alignment) {
  const auto* s = reinterpret_cast<const uint8_t*>(e->root.string);
  uint64_t tail = 0;
  const uint32_t n = std::min<uint32_t>(e->len, 8);
  for (uint32_t i = 0; i < n; ++i) tail |= uint64_t{s[e->len - 1 - i]} << (56 - 8 * i);
  return {tail, alignment != 0 ? e->len % alignment : 0, e};
}

// Finds the strings that can live as tails of others and lays out the rest.
bool merge_strings(merge_table* tab) {
  auto* array = static_cast<sort_item*>(obk_checked_malloc_array(tab->size, sizeof(sort_item)));
  if (array == nullptr) return false;
  uint32_t count = 0;
  uint32_t common_alignment = 0;
  bool one_alignment = true;
  for (merge_entry* e = tab->first; e != nullptr; e = e->next) {
    if (e->alignment == 0) continue;
    e->len -= tab->entsize;
    if (count == 0) common_alignment = e->alignment;
    else if (e->alignment != common_alignment) one_alignment = false;
    array[count++].e = e;
  }
  if (count > 0) {
    tail_order order{one_alignment && common_alignment > tab->entsize ? common_alignment : 0};
    for (uint32_t i = 0; i < count; ++i) array[i] = sort_item_of(array[i].e, order.alignment);
    std::sort(array, array + count, [&order](const sort_item& a, const sort_item& b) {
      if (a.group != b.group) return a.group < b.group;
      if (a.tail != b.tail) return a.tail < b.tail;
      return order(a.e, b.e);
    });

    merge_entry* current = array[count - 1].e;
    current->len += tab->entsize;
    for (uint32_t i = count - 1; i-- > 0;) {
      merge_entry* e = array[i].e;
      e->len += tab->entsize;
      const auto* cs = reinterpret_cast<const uint8_t*>(current->root.string);
      if (current->alignment >= e->alignment && current->len > e->len &&
          (current->len - e->len) % e->alignment == 0 &&
          std::memcmp(cs + current->len - e->len, e->root.string, e->len) == 0) {
        e->u.suffix = current;
        e->alignment = 0;
      } else {
        current = e;
      }
    }
  }
  std::free(array);

  assign_offsets(tab);

  // Entries that are tails of others, and retired ones, leave the order;
  // the tails take their places inside their hosts.
  merge_entry** link = &tab->first;
  merge_entry* last = nullptr;
  for (merge_entry* e = tab->first; e != nullptr; e = e->next) {
    if (e->alignment != 0) {
      *link = e;
      link = &e->next;
      last = e;
      continue;
    }
    if (e->len == 0) continue;
    merge_entry* host = e->u.suffix;
    e->secinfo = host->secinfo;
    e->alignment = host->alignment;
    e->u.index = host->u.index + (host->len - e->len);
  }
  *link = nullptr;
  tab->last = last;
  return true;
}

// The group place of the piece that holds the input offset, and where
// that piece starts; kNoPlace where the index cannot tell.
uint32_t indexed_place(const merge_section_info* secinfo, uint32_t offset, uint32_t* start) {
  const uint32_t count = secinfo->index_count;
  if (count == 0) return kNoPlace;
  uint32_t i;
  if (secinfo->index_offsets == nullptr) {
    const uint32_t es = secinfo->sec->entsize;
    i = offset / es;
    if (i >= count) return kNoPlace;
    *start = offset - offset % es;
  } else {
    const uint32_t* offsets = secinfo->index_offsets;
    const uint32_t* after = std::upper_bound(offsets, offsets + count, offset);
    if (after == offsets) return kNoPlace;
    i = static_cast<uint32_t>(after - offsets - 1);
    *start = offsets[i];
  }
  return secinfo->index_places[i];
}

void clear_group_slots(merge_section_info* head) {
  for (merge_section_info* s = head; s != nullptr; s = s->next) *s->psecinfo = nullptr;
}

// Padding comes from one zeroed block; calloc leaves its pages untouched
// until they are read.
uint8_t* zero_block(uint32_t size) {
  if (size >= 0x80000000u) {
    obk_set_error(OBK_ERR_MEMORY);
    return nullptr;
  }
  auto* p = static_cast<uint8_t*>(std::calloc(size, 1));
  if (p == nullptr) obk_set_error(OBK_ERR_MEMORY);
  return p;
}

}  // namespace

bool _obk_add_merge_section(obk_handle* handle, void** group_list, obk_section* sec,
                            void** info_slot) {
  if ((handle->file_flags & OBK_FILE_DYNAMIC) != 0 || (sec->flags & OBK_SEC_MERGE) == 0)
    _obk_abort_internal(__FILE__, __LINE__, "_obk_add_merge_section");

  if (sec->size == 0 || (sec->flags & OBK_SEC_EXCLUDE) != 0 || sec->entsize == 0 ||
      sec->size % sec->entsize != 0 || (sec->flags & OBK_SEC_RELOC) != 0 ||
      sec->alignment_power >= 32)
    return true;
  const uint32_t align = 1u << sec->alignment_power;
  const bool strings = (sec->flags & OBK_SEC_STRINGS) != 0;
  if ((sec->entsize < align && ((sec->entsize & (sec->entsize - 1)) != 0 || !strings)) ||
      (sec->entsize > align && sec->entsize % align != 0))
    return true;

  const uint32_t kind = OBK_SEC_MERGE | OBK_SEC_STRINGS;
  auto** groups = reinterpret_cast<merge_group**>(group_list);
  merge_group* group = *groups;
  for (; group != nullptr; group = group->next) {
    obk_section* other = group->list->sec;
    if ((other->flags & kind) == (sec->flags & kind) && other->entsize == sec->entsize &&
        other->alignment_power == sec->alignment_power &&
        other->output_section == sec->output_section)
      break;
  }

  if (group == nullptr) {
    group = static_cast<merge_group*>(obk_pool_alloc(handle, sizeof(merge_group)));
    if (group == nullptr) return false;
    auto* tab = static_cast<merge_table*>(obk_checked_malloc(sizeof(merge_table)));
    if (tab == nullptr) return false;
    if (!obk_hash_table_init_sized(&tab->table, merge_entry_new, sizeof(merge_entry), kBuckets)) {
      std::free(tab);
      return false;
    }
    tab->size = 0;
    tab->sections = nullptr;
    tab->starts = nullptr;
    tab->section_count = 0;
    tab->index_offsets = nullptr;
    tab->index_places = nullptr;
    tab->first = tab->last = nullptr;
    tab->entsize = sec->entsize;
    tab->strings = strings;
    group->htab = tab;
    group->list = nullptr;
    group->next = *groups;
    *groups = group;
  }

  // The contents are read first: a size that the file cannot hold never
  // reaches the handle's memory.
  uint8_t* bytes = nullptr;
  sec->rawsize = sec->size;
  if (!obk_get_full_section_contents(sec->owner, sec, &bytes)) {
    *info_slot = nullptr;
    return false;
  }
  const uint32_t padding = strings ? sec->entsize : 0;
  auto* secinfo = static_cast<merge_section_info*>(obk_pool_alloc(
      sec->owner, static_cast<uint32_t>(offsetof(merge_section_info, contents)) + sec->size +
                      padding));
  if (secinfo == nullptr) {
    std::free(bytes);
    *info_slot = nullptr;
    return false;
  }
  std::memcpy(secinfo->contents, bytes, sec->size);
  std::memset(secinfo->contents + sec->size, 0, padding);
  std::free(bytes);

  if (group->list == nullptr) {
    secinfo->next = secinfo;
  } else {
    secinfo->next = group->list->next;
    group->list->next = secinfo;
  }
  group->list = secinfo;
  secinfo->sec = sec;
  secinfo->psecinfo = info_slot;
  secinfo->htab = group->htab;
  secinfo->first = nullptr;
  secinfo->ordinal = 0;
  secinfo->index_count = 0;
  secinfo->index_pending = 0;
  secinfo->index_first = 0;
  secinfo->index_offsets = nullptr;
  secinfo->index_places = nullptr;
  *info_slot = secinfo;
  return true;
}

bool _obk_merge_all_sections(obk_handle*, obk_link_info*, void* groups,
                             merge_remove_hook remove) {
  for (auto* group = static_cast<merge_group*>(groups); group != nullptr; group = group->next) {
    if (group->list == nullptr) continue;
    merge_section_info* head = group->list->next;
    group->list->next = nullptr;
    group->list = head;  // the list now runs from the first section added

    merge_table* tab = group->htab;
    uint32_t count = 0;
    for (merge_section_info* s = head; s != nullptr; s = s->next) s->ordinal = count++;
    std::free(tab->sections);
    std::free(tab->starts);
    tab->section_count = count;
    tab->sections = static_cast<obk_section**>(obk_checked_malloc_array(count, sizeof(obk_section*)));
    tab->starts = static_cast<uint32_t*>(obk_checked_malloc_array(count, sizeof(uint32_t)));
    if (tab->sections == nullptr || tab->starts == nullptr) {
      clear_group_slots(head);
      return false;
    }
    std::vector<piece> pieces;
    std::vector<merge_entry*> entries;
    pending_index pending;
    for (merge_section_info* s = head; s != nullptr; s = s->next) {
      tab->sections[s->ordinal] = s->sec;
      if (s->sec->flags & OBK_SEC_EXCLUDE) {
        *s->psecinfo = nullptr;
        if (remove != nullptr) remove(s->sec->owner, s->sec);
        continue;
      }
      if (!record_section(tab, s, pieces, entries, pending)) {
        clear_group_slots(head);
        return false;
      }
    }
    if (tab->first == nullptr) continue;

    if (tab->strings) {
      if (!merge_strings(tab)) return false;
    } else {
      assign_offsets(tab);
    }
    if (find_starts(tab, head) && !resolve_index(tab, head, pending)) return false;
    for (merge_section_info* s = head; s != nullptr; s = s->next) {
      if (s->first == nullptr) s->sec->flags |= OBK_SEC_EXCLUDE | OBK_SEC_KEEP;
    }
  }
  return true;
}

bool _obk_write_merged_section(obk_handle* output, obk_section* sec, void* merge_info) {
  auto* secinfo = static_cast<merge_section_info*>(merge_info);
  if (secinfo == nullptr) return false;
  if (secinfo->first == nullptr) return true;

  obk_section* osec = sec->output_section;
  elf_section_info* odata = elf_section_data(osec);
  uint8_t* buffer = nullptr;
  if (odata != nullptr && odata->this_hdr.sh_offset == -1) {
    // The output section is to be compressed: its bytes gather in memory.
    if ((osec->flags & OBK_SEC_ELF_COMPRESS) == 0 || odata->this_hdr.contents == nullptr)
      _obk_abort_internal(__FILE__, __LINE__, "_obk_write_merged_section");
    buffer = odata->this_hdr.contents + sec->output_offset;
  } else if (obk_seek(output, osec->filepos + sec->output_offset, SEEK_SET) != 0) {
    return false;
  }

  const uint32_t block = osec->alignment_power != 0 ? 1u << osec->alignment_power : 16;
  uint8_t* pad = zero_block(block);
  if (pad == nullptr) return false;

  // Bytes bound for the file gather first: one write instead of one for
  // every string.
  std::vector<uint8_t> gathered;
  uint32_t written = 0;
  auto put = [&](const uint8_t* data, uint32_t len) {
    if (buffer != nullptr)
      std::memcpy(buffer + written, data, len);
    else
      gathered.insert(gathered.end(), data, data + len);
    written += len;
    return true;
  };
  auto put_padding = [&](uint32_t len) {
    if (len > block) _obk_assert_report(__FILE__, __LINE__);
    while (len != 0) {
      uint32_t n = std::min(len, block);
      if (!put(pad, n)) return false;
      len -= n;
    }
    return true;
  };

  bool ok = true;
  for (merge_entry* e = secinfo->first; ok && e != nullptr && e->secinfo == secinfo;
       e = e->next) {
    uint32_t len = -written & (e->alignment - 1);
    ok = put_padding(len) &&
         put(reinterpret_cast<const uint8_t*>(e->root.string), e->len);
  }
  if (ok && written < sec->size) ok = put_padding(sec->size - written);
  std::free(pad);
  if (ok && buffer == nullptr && !gathered.empty())
    ok = obk_write(gathered.data(), static_cast<int64_t>(gathered.size()), output) ==
         static_cast<int64_t>(gathered.size());
  return ok;
}

uint32_t _obk_merged_section_offset(obk_handle*, obk_section** psec, void* merge_info,
                                    uint32_t offset) {
  auto* secinfo = static_cast<merge_section_info*>(merge_info);
  if (secinfo == nullptr) return offset;
  obk_section* sec = *psec;
  if (offset >= sec->rawsize) {
    if (offset > sec->rawsize)
      _obk_error_report("%pB: access beyond end of merged section (%lld)", sec->owner,
                        static_cast<long long>(offset));
    return secinfo->first == nullptr ? 0 : sec->size;
  }

  uint32_t start;
  if (const uint32_t place = indexed_place(secinfo, offset, &start); place != kNoPlace) {
    // The last section that starts at or before the place holds it: one
    // that is empty cannot start below a place of the section before it.
    const merge_table* tab = secinfo->htab;
    const uint32_t* starts = tab->starts;
    const auto holder = static_cast<uint32_t>(
        std::upper_bound(starts, starts + tab->section_count, place) - starts - 1);
    *psec = tab->sections[holder];
    return place - starts[holder] + (offset - start);
  }

  merge_table* tab = secinfo->htab;
  const uint8_t* base = secinfo->contents;
  if (tab->strings) {
    if (sec->entsize == 1) {
      start = offset;
      while (start > 0 && base[start - 1] != 0) --start;
    } else {
      uint32_t c = offset / sec->entsize;
      while (c > 0 && !zero_char(base + (c - 1) * sec->entsize, sec->entsize)) --c;
      start = c * sec->entsize;
    }
  } else {
    start = offset - offset % sec->entsize;
  }

  merge_entry* e = entry_lookup(tab, base + start, 0, false);
  if (e == nullptr) {
    // Only an offset in the zeros that pad a string out to the next
    // character can miss.
    if (!tab->strings || base[start] != 0 || tab->first == nullptr)
      _obk_abort_internal(__FILE__, __LINE__, "_obk_merged_section_offset");
    e = tab->first;
    start = (offset / sec->entsize + 1) * sec->entsize - e->len;
  }
  *psec = e->secinfo->sec;
  return e->u.index + (offset - start);
}

void _obk_merge_groups_free(void* groups) {
  for (auto* g = static_cast<merge_group*>(groups); g != nullptr; g = g->next) {
    if (g->htab == nullptr) continue;
    obk_hash_table_free(&g->htab->table);
    std::free(g->htab->sections);
    std::free(g->htab->starts);
    std::free(g->htab->index_offsets);
    std::free(g->htab->index_places);
    std::free(g->htab);
    g->htab = nullptr;
  }
}
