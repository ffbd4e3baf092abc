// Sections: the four standard sections, creation and lookup through the
// handle's section table, contents reading and writing.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "obk/core/internal.h"
#include "obk/core/hot_paths.h"
#include "obk/core/vector_defaults.h"
#include "obk/obk.h"

namespace {

// Creates a handle's sections and finds them again, and moves their bytes in and out. Each section
// lives inside an entry of the handle's name table and is also linked into an ordered list, so
// lookup by name and walking in order see the same objects. Creation reserves an entry, sets name
// and flags, then runs the target's hook before linking. Reads and writes are range-checked here
// and then go to memory or the target's function. The first successful write marks output as
// begun, after which creating or resizing sections is refused.
constexpr const char* SOURCE = "obk/section";
// Shared by all handles, so ids do not repeat from one handle to the next, while a section's index
// counts within its own handle.
uint32_t id_counter = 16;  // 0..3 are the standard sections

obk_symbol std_symbols[4];

// Ties each standard section to its own symbol and makes it its own output section. Only the first
// entry, "*COM*", gets a flag.
struct std_init {
  std_init() {
    static const char* const names[4] = {"*COM*", "*UND*", "*ABS*", "*IND*"};
    for (int i = 0; i < 4; ++i) {
      obk_section& s = _obk_std_section[i];
      s.name = names[i];
      s.id = static_cast<uint32_t>(i);
      s.flags = i == 0 ? OBK_SEC_COMMON : 0;
      s.output_section = &s;
      s.gc_mark = 1;
      s.symbol = &std_symbols[i];
      s.symbol_ptr_ptr = &s.symbol;
      std_symbols[i].name = names[i];
      std_symbols[i].flags = OBK_SYM_SECTION_SYM;
      std_symbols[i].section = &s;
    }
  }
};

bool is_std_name(const char* name) {
  for (int i = 0; i < 4; ++i)
    if (std::strcmp(name, _obk_std_section[i].name) == 0) return true;
  return false;
}

// The cast needs the hash entry to be the first member of obk_section_hash_entry, and the table to
// hold entries made by _obk_section_entry_new.
obk_section* section_of(obk_hash_entry* e) {
  return &reinterpret_cast<obk_section_hash_entry*>(e)->section;
}

// Steps back from the embedded section to its enclosing entry. The section must live in a table
// entry; the standard sections are a plain array and must not be passed here.
obk_section_hash_entry* entry_of(obk_section* s) {
  return reinterpret_cast<obk_section_hash_entry*>(reinterpret_cast<char*>(s) -
                                                   offsetof(obk_section_hash_entry, section));
}

// Makes a new table entry for name; when one of that name exists, the new
// entry is chained right behind the first so that lookups still find it.
obk_section* new_section_entry(obk_handle* h, const char* name) {
  // One lookup: an entry made by it has a section without a name yet.
  obk_hash_entry* first = obk_hash_lookup(&h->section_htab, name, true, false);
  if (first == nullptr) return nullptr;
  // A null name marks an entry that the lookup has just made, so it is used directly instead of
  // being chained as a duplicate.
  if (section_of(first)->name == nullptr) return section_of(first);
  obk_hash_entry* e = _obk_section_entry_new(nullptr, &h->section_htab, name);
  if (e == nullptr) return nullptr;
  e->string = first->string;
  e->hash = first->hash;
  // Inserting second keeps the oldest section first but puts later duplicates newest first:
  // creating A1, A2, A3 gives the chain A1, A3, A2.
  e->next = first->next;
  first->next = e;
  return section_of(e);
}

bool output_begun_check(obk_handle* h) {
  if (h->output_begun) {
    obk_set_error(OBK_ERR_INVALID_OP);
    return false;
  }
  return true;
}

}  // namespace

obk_section _obk_std_section[4];
// Must come after the array it fills. Static initializers in other translation units have no
// guarantee of running later than this one.
static std_init std_sections_ready;

namespace obk_internal {
uint32_t section_id_counter() { return id_counter; }
void set_section_id_counter(uint32_t value) { id_counter = value; }

obk_symbol* plain_make_empty_symbol(obk_handle* h) {
  auto* s = static_cast<obk_symbol*>(pool_zalloc(h, sizeof(obk_symbol)));
  if (s != nullptr) s->owner = h;
  return s;
}
}  // namespace obk_internal

obk_hash_entry* _obk_section_entry_new(obk_hash_entry* entry, obk_hash_table* table,
                                       const char*) {
  // The generic constructor would only hand back the entry given to it.
  if (entry == nullptr)
    entry = static_cast<obk_hash_entry*>(
        obk_internal::table_alloc(table, sizeof(obk_section_hash_entry)));
  if (entry == nullptr) return nullptr;
  // Clearing the section leaves its name null, which the creating functions read as "new". The
  // hash fields are not set here; new_section_entry fills them itself for a duplicate.
  std::memset(&reinterpret_cast<obk_section_hash_entry*>(entry)->section, 0, sizeof(obk_section));
  return entry;
}

// Name and flags must be set before the call, since the hook may use them; the plain hook copies
// the name into the section symbol.
obk_section* _obk_section_init(obk_handle* h, obk_section* s) {
  s->id = id_counter;
  s->index = h->section_count;
  s->owner = h;
  if (!h->target->new_section_hook(h, s)) return nullptr;
  // The counters and the list change only once the hook has succeeded, so a failure leaves count,
  // order and next id as they were. In a fresh handle with the counter at 16, the first section
  // gets id 16 and index 0.
  ++id_counter;
  ++h->section_count;
  s->prev = h->section_last;
  s->next = nullptr;
  if (h->section_last != nullptr) h->section_last->next = s;
  else h->sections = s;
  h->section_last = s;
  return s;
}

bool _obk_plain_new_section_hook(obk_handle* h, obk_section* s) {
  obk_symbol* sym = h->target->make_empty_symbol(h);
  if (sym == nullptr) return false;
  obk_internal::give_section_symbol(s, sym);
  return true;
}

void obk_internal::give_section_symbol(obk_section* s, obk_symbol* sym) {
  sym->name = s->name;
  sym->value = 0;
  sym->flags = OBK_SYM_SECTION_SYM;
  sym->section = s;
  s->symbol = sym;
  // Points into the section itself, so the section must stay at its address for as long as this
  // pointer is used.
  s->symbol_ptr_ptr = &s->symbol;
}

obk_section* obk_section_get_or_create(obk_handle* h, const char* name) {
  if (!output_begun_check(h)) return nullptr;
  // The standard sections are shared by every handle: no format hook may
  // hang data of this handle on them, as it would outlive the handle.
  for (int i = 0; i < 4; ++i)
    if (std::strcmp(name, _obk_std_section[i].name) == 0) return &_obk_std_section[i];
  obk_hash_entry* e = obk_hash_lookup(&h->section_htab, name, true, false);
  if (e == nullptr) return nullptr;
  obk_section* s = section_of(e);
  if (s->name != nullptr) return s;  // existed already
  // Only the pointer is stored, so the caller's string must live as long as the section does.
  s->name = name;
  return _obk_section_init(h, s);
}

// Makes a new section even when the name is taken, and does not map standard names to the shared
// sections as obk_section_get_or_create does.
obk_section* obk_section_create_with_flags(obk_handle* h, const char* name, uint32_t flags) {
  if (!output_begun_check(h)) return nullptr;
  obk_section* s = new_section_entry(h, name);
  if (s == nullptr) return nullptr;
  s->name = name;
  s->flags = flags;
  return _obk_section_init(h, s);
}

obk_section* obk_section_create(obk_handle* h, const char* name) {
  return obk_section_create_with_flags(h, name, 0);
}

obk_section* obk_section_create_unique_with_flags(obk_handle* h, const char* name,
                                                  uint32_t flags) {
  if (h == nullptr || name == nullptr) {
    obk_set_error(OBK_ERR_INVALID_OP);
    return nullptr;
  }
  if (!output_begun_check(h)) return nullptr;
  // A name already in use gives null without an error code being set here, unlike the null
  // argument case above.
  if (is_std_name(name) || obk_section_by_name(h, name) != nullptr) return nullptr;
  return obk_section_create_with_flags(h, name, flags);
}

obk_section* obk_section_create_unique(obk_handle* h, const char* name) {
  return obk_section_create_unique_with_flags(h, name, 0);
}

obk_section* obk_section_by_name(obk_handle* h, const char* name) {
  obk_hash_entry* e = obk_hash_lookup(&h->section_htab, name, false, false);
  return e != nullptr ? section_of(e) : nullptr;
}

// Looks through the rest of the hash chain first, then through the handles linked after h. A null
// h limits the search to the section's own table.
obk_section* obk_next_section_by_name(obk_handle* h, obk_section* s) {
  obk_hash_entry* e = &entry_of(s)->root;
  for (obk_hash_entry* n = e->next; n != nullptr; n = n->next)
    if (n->hash == e->hash && std::strcmp(n->string, s->name) == 0) return section_of(n);
  if (h == nullptr) return nullptr;
  for (obk_handle* other = h->link.next; other != nullptr; other = other->link.next) {
    obk_section* found = obk_section_by_name(other, s->name);
    if (found != nullptr) return found;
  }
  return nullptr;
}

obk_section* obk_section_by_name_if(obk_handle* h, const char* name,
                                    bool (*test)(obk_handle*, obk_section*, void*), void* data) {
  obk_hash_entry* e = obk_hash_lookup(&h->section_htab, name, false, false);
  if (e == nullptr) return nullptr;
  uint32_t hash = e->hash;
  // A chain can hold other names too, so hash and string are both compared before the caller's
  // test runs.
  for (; e != nullptr; e = e->next)
    if (e->hash == hash && std::strcmp(e->string, name) == 0 && test(h, section_of(e), data))
      return section_of(e);
  return nullptr;
}

obk_section* obk_linker_section_by_name(obk_handle* h, const char* name) {
  return obk_section_by_name_if(
      h, name,
      [](obk_handle*, obk_section* s, void*) { return (s->flags & OBK_SEC_LINKER_CREATED) != 0; },
      nullptr);
}

char* obk_get_unique_section_name(obk_handle* h, const char* templ, int* counter) {
  size_t len = std::strlen(templ);
  // Eight extra bytes hold the dot, up to six digits and the final NUL, which is why numbers above
  // 999999 abort. The caller owns the returned buffer.
  char* name = static_cast<char*>(obk_checked_malloc(static_cast<uint32_t>(len + 8)));
  if (name == nullptr) return nullptr;
  int num = counter != nullptr ? *counter : 1;
  do {
    if (num > 999999) _obk_abort_internal(SOURCE, __LINE__, "obk_get_unique_section_name");
    std::snprintf(name, len + 8, "%s.%d", templ, num++);
  } while (obk_section_by_name(h, name) != nullptr);
  // Stores the number after the one used, so the next call goes on from there. With ".text", a
  // null counter and ".text.1" taken, the result is ".text.2".
  if (counter != nullptr) *counter = num;
  return name;
}

void obk_map_over_sections(obk_handle* h, void (*func)(obk_handle*, obk_section*, void*),
                           void* data) {
  uint32_t n = 0;
  // The next link is read after the callback, so sections it appends are visited too, and it must
  // not break the link of the section it is given.
  for (obk_section* s = h->sections; s != nullptr; s = s->next, ++n) func(h, s, data);
  if (n != h->section_count) _obk_abort_internal(SOURCE, __LINE__, "obk_map_over_sections");
}

obk_section* obk_find_section_if(obk_handle* h, bool (*test)(obk_handle*, obk_section*, void*),
                                 void* data) {
  for (obk_section* s = h->sections; s != nullptr; s = s->next)
    if (test(h, s, data)) return s;
  return nullptr;
}

bool obk_section_set_flags(obk_handle*, obk_section* s, uint32_t flags) {
  // Replaces the whole set; a caller adding one flag must pass the old ones as well.
  s->flags = flags;
  return true;
}

void obk_section_rename(obk_handle* h, obk_section* s, const char* name) {
  // The section's name and the entry's key have to change together, because
  // obk_next_section_by_name compares one with the other.
  s->name = name;
  obk_hash_rename(&h->section_htab, name, &entry_of(s)->root);
}

bool obk_section_set_size(obk_handle* h, obk_section* s, uint32_t size) {
  if (!output_begun_check(h)) return false;
  s->size = size;
  return true;
}

// Empties the list and the buckets without freeing the entries. The id counter is not reset, so
// sections made afterwards get new ids.
void _obk_section_list_clear(obk_handle* h) {
  h->sections = h->section_last = nullptr;
  h->section_count = 0;
  if (h->section_htab.table != nullptr)
    std::memset(h->section_htab.table, 0, sizeof(obk_hash_entry*) * h->section_htab.size);
  h->section_htab.count = 0;
}

namespace {
uint32_t read_limit(const obk_handle* h, const obk_section* s) {
  bool writing = h->direction == OBK_WRITE_DIRECTION || h->direction == OBK_BOTH_DIRECTION;
  // With rawsize 100 and size 80, a handle open for reading may read 100 bytes, one open for
  // writing only 80. A zero rawsize means size applies.
  return !writing && s->rawsize != 0 ? s->rawsize : s->size;
}
}  // namespace

bool obk_get_section_contents(obk_handle* h, obk_section* s, void* buffer, int64_t offset,
                              uint32_t count) {
  if (s->flags & OBK_SEC_CONSTRUCTOR) {
    std::memset(buffer, 0, count);
    return true;
  }
  uint64_t limit = read_limit(h, s);
  // The sign is tested before the cast, and the sum is taken in 64 bits so it cannot wrap. With a
  // limit of 100, offset 90 and count 10 pass, while count 20 fails.
  if (offset < 0 || static_cast<uint64_t>(offset) > limit || count > limit ||
      static_cast<uint64_t>(offset) + count > limit) {
    obk_set_error(OBK_ERR_BAD_VALUE);
    return false;
  }
  if (count == 0) return true;
  // A section without stored contents reads as zeros, but only within its limit.
  if ((s->flags & OBK_SEC_HAS_CONTENTS) == 0) {
    std::memset(buffer, 0, count);
    return true;
  }
  if (s->flags & OBK_SEC_IN_MEMORY) {
    if (s->contents == nullptr) {
      // With the flag dropped, a later read goes to the target's reader instead of stopping here
      // again.
      s->flags &= ~OBK_SEC_IN_MEMORY;
      obk_set_error(OBK_ERR_INVALID_OP);
      return false;
    }
    std::memcpy(buffer, s->contents + offset, count);
    return true;
  }
  return h->target->get_section_contents(h, s, buffer, offset, count);
}

bool obk_section_read_whole(obk_handle* h, obk_section* s, uint8_t** buffer) {
  *buffer = nullptr;
  return obk_get_full_section_contents(h, s, buffer);
}

bool obk_section_set_contents(obk_handle* h, obk_section* s, const void* data, int64_t offset,
                              uint32_t count) {
  if ((s->flags & OBK_SEC_HAS_CONTENTS) == 0) {
    obk_set_error(OBK_ERR_NO_CONTENTS);
    return false;
  }
  // Writes are bounded by size, never by rawsize.
  if (offset < 0 || static_cast<uint64_t>(offset) > s->size || count > s->size ||
      static_cast<uint64_t>(offset) + count > s->size) {
    obk_set_error(OBK_ERR_BAD_VALUE);
    return false;
  }
  if (h->direction != OBK_WRITE_DIRECTION && h->direction != OBK_BOTH_DIRECTION) {
    obk_set_error(OBK_ERR_INVALID_OP);
    return false;
  }
  // Keeps the in-memory copy in step with what is written. The caller may pass that very buffer,
  // or one overlapping it, hence the pointer test and memmove.
  if ((s->flags & OBK_SEC_IN_MEMORY) != 0 && s->contents != nullptr &&
      s->contents + offset != data)
    std::memmove(s->contents + offset, data, count);
  if (!h->target->set_section_contents(h, s, data, offset, count)) return false;
  // From here on output_begun_check refuses new sections and size changes. A successful write of
  // zero bytes sets this too.
  h->output_begun = 1;
  return true;
}

bool _obk_plain_read_section_contents(obk_handle* h, obk_section* s, void* buffer, int64_t offset,
                                      uint32_t count) {
  if (count == 0) return true;
  if (s->compress_status != OBK_COMPRESS_NONE) {
    _obk_error_report("%pB: unable to get decompressed section %pA", h, s);
    obk_set_error(OBK_ERR_INVALID_OP);
    return false;
  }
  uint64_t limit = read_limit(h, s);
  if (offset < 0 || static_cast<uint64_t>(offset) + count > limit) {
    obk_set_error(OBK_ERR_INVALID_OP);
    return false;
  }
  // A member stored inside an archive must not be read past its own end, where the next member's
  // bytes may follow. Members of a thin archive are separate files, so the test is skipped for
  // them.
  if (h->member_data != nullptr && h->parent_archive != nullptr &&
      !h->parent_archive->is_thin_archive) {
    uint64_t end = static_cast<uint64_t>(s->filepos) + static_cast<uint64_t>(offset) + count;
    if (s->filepos < 0 || end > h->member_data->parsed_size) {
      obk_set_error(OBK_ERR_INVALID_OP);
      return false;
    }
  }
  if (obk_seek(h, s->filepos + offset, SEEK_SET) != 0) return false;
  // A short read counts as failure.
  return obk_read(buffer, count, h) == static_cast<int64_t>(count);
}

const uint8_t* _obk_section_view(obk_handle* h, obk_section* s, uint32_t count) {
  // Only where the plain reader would read the bytes from the file.
  const bool writing = h->direction == OBK_WRITE_DIRECTION || h->direction == OBK_BOTH_DIRECTION;
  // Null means that no direct view is available, not that an error occurred; the caller can still
  // use obk_get_section_contents. Comparing the function pointer rules out targets with a reader
  // of their own.
  if (writing || count == 0 || count > read_limit(h, s) || s->filepos < 0 ||
      (s->flags & (OBK_SEC_CONSTRUCTOR | OBK_SEC_IN_MEMORY)) != 0 ||
      (s->flags & OBK_SEC_HAS_CONTENTS) == 0 || s->compress_status != OBK_COMPRESS_NONE ||
      h->target->get_section_contents != _obk_plain_read_section_contents)
    return nullptr;
  return _obk_file_view(h, s->filepos, count);
}

// Leaves the range check to obk_section_set_contents, which does it before calling the target.
bool _obk_plain_write_section_contents(obk_handle* h, obk_section* s, const void* data,
                                       int64_t offset, uint32_t count) {
  if (count == 0) return true;
  if (obk_seek(h, s->filepos + offset, SEEK_SET) != 0) return false;
  return obk_write(data, count, h) == static_cast<int64_t>(count);
}

bool _obk_generic_get_section_contents_in_window(obk_handle*, obk_section*, obk_window*, int64_t,
                                                 uint32_t) {
  _obk_abort_internal(SOURCE, __LINE__, "_obk_generic_get_section_contents_in_window");
}

bool _obk_plain_is_group_section(obk_handle*, const obk_section*) { return false; }
// No section counts as a group here, so there is nothing to discard and the call succeeds.
bool _obk_plain_discard_group(obk_handle*, obk_section*) { return true; }

// For a target using this, obk_section_set_contents fails before output is marked as begun.
bool _obk_stub_nowrite_set_contents(obk_handle*, obk_section*, const void*, int64_t, uint32_t) {
  obk_set_error(OBK_ERR_INVALID_OP);
  return false;
}
