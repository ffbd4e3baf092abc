// What a link decides about sections and symbols around the final link:
// which of several link-once sections of one name is kept, where symbols of
// removed output sections go, the definition of common and start/stop
// symbols, and the small checks and refusals of the formats that link
// generically.
#include <cstdlib>
#include <cstring>

#include "obk/obk_link.h"

// ---------------------------------------------------------------------------
// The already-linked table

namespace {

// Process-wide: a link keeps one table for all of its inputs.
obk_hash_table already_linked_table;
// Set only after the table has been built, so a failed start can be tried again, and freeing or
// walking a table that was never made simply returns.
bool already_linked_ready = false;

// Works as a chained constructor: it allocates the larger record only when the caller passes no
// entry, then lets the base constructor fill in the common part.
obk_hash_entry* already_linked_new_entry(obk_hash_entry* entry, obk_hash_table* table,
                                         const char* string) {
  if (entry == nullptr) {
    entry = static_cast<obk_hash_entry*>(
        obk_hash_allocate(table, sizeof(obk_section_already_linked_hash_entry)));
    if (entry == nullptr) return nullptr;
  }
  entry = obk_hash_new_entry(entry, table, string);
  // The cast relies on the base entry lying at the start of the record. The null list marks a name
  // for which no section has been recorded yet.
  if (entry != nullptr) reinterpret_cast<obk_section_already_linked_hash_entry*>(entry)->entry = nullptr;
  return entry;
}

// A section without an owner counts as ordinary input, so callers need not test for null first.
bool is_plugin_input(const obk_handle* h) {
  return h != nullptr && (h->file_flags & OBK_FILE_PLUGIN) != 0;
}

// Whole contents of a section for the comparison of duplicates; null after
// the message when it cannot be read.
uint8_t* contents_for_comparison(obk_link_info* info, obk_section* s) {
  // Starts as null so that the free after a failed read has a defined pointer to work on. On
  // success the caller owns the buffer and must free it.
  uint8_t* contents = nullptr;
  if (!obk_section_read_whole(s->owner, s, &contents)) {
    std::free(contents);
    info->callbacks->message(info, "%pB: could not read contents of section `%pA'\n", s->owner,
                             s);
    return nullptr;
  }
  return contents;
}

}  // namespace

bool _obk_already_linked_init() {
  if (already_linked_ready) return true;
  if (!obk_hash_table_init_sized(&already_linked_table, already_linked_new_entry,
                                 sizeof(obk_section_already_linked_hash_entry), 42))
    return false;
  already_linked_ready = true;
  return true;
}

// List nodes are allocated from the table too, so they go with it, and entries obtained from an
// earlier lookup must not be used afterwards. A later lookup builds a new table.
void _obk_already_linked_free() {
  if (!already_linked_ready) return;
  obk_hash_table_free(&already_linked_table);
  already_linked_ready = false;
}

void _obk_already_linked_traverse(
    bool (*func)(obk_section_already_linked_hash_entry* entry, void* data), void* data) {
  if (!already_linked_ready) return;
  // The hash walk carries a single data pointer, so the callback and its argument travel together
  // in this local, which outlives the walk.
  struct closure {
    bool (*func)(obk_section_already_linked_hash_entry*, void*);
    void* data;
  } c{func, data};
  obk_hash_traverse(
      &already_linked_table,
      [](obk_hash_entry* e, void* arg) {
        auto* cl = static_cast<closure*>(arg);
        return cl->func(reinterpret_cast<obk_section_already_linked_hash_entry*>(e), cl->data);
      },
      &c);
}

// Builds the table on first use. Null means that the table or the entry could not be had; an entry
// with an empty list means the name is new.
obk_section_already_linked_hash_entry* _obk_already_linked_lookup(const char* name) {
  if (!_obk_already_linked_init()) return nullptr;
  return reinterpret_cast<obk_section_already_linked_hash_entry*>(
      obk_hash_lookup(&already_linked_table, name, true, false));
}

// Puts the section at the head of the list, so the newest addition is the one found first.
bool _obk_already_linked_add(obk_section_already_linked_hash_entry* entry, obk_section* s) {
  auto* l = static_cast<obk_section_already_linked*>(
      obk_hash_allocate(&already_linked_table, sizeof(obk_section_already_linked)));
  if (l == nullptr) return false;
  l->sec = s;
  l->next = entry->entry;
  entry->entry = l;
  return true;
}

// True means that the section is dropped in favour of the kept one; false means that it stays in
// the link. Mismatches in size or contents are only reported and do not change that result.
bool _obk_handle_already_linked(obk_section* s, obk_section_already_linked* kept,
                                obk_link_info* info) {
  obk_section* k = kept->sec;
  obk_handle* abfd = s->owner;
  switch (s->flags & OBK_SEC_LINK_DUPLICATES) {
    case OBK_SEC_LINK_DUPLICATES_DISCARD:
      // The real code of a link-time-optimised object replaces the
      // placeholder of the plugin.
      if (abfd != nullptr && abfd->lto_output && is_plugin_input(k->owner)) {
        // The record is redirected to the new section, so later duplicates of the name are
        // measured against it and no longer against the placeholder.
        kept->sec = s;
        return false;
      }
      break;
    case OBK_SEC_LINK_DUPLICATES_ONE_ONLY:
      info->callbacks->message(info, "%pB: ignoring duplicate section `%pA'\n", abfd, s);
      break;
    case OBK_SEC_LINK_DUPLICATES_SAME_SIZE:
      // A plugin's section is only a placeholder, so its size says nothing about the real code and
      // is not compared.
      if (!is_plugin_input(k->owner) && s->size != k->size)
        info->callbacks->message(info, "%pB: duplicate section `%pA' has different size\n", abfd,
                                 s);
      break;
    case OBK_SEC_LINK_DUPLICATES_SAME_CONTENTS:
      if (is_plugin_input(k->owner)) break;
      if (s->size != k->size) {
        info->callbacks->message(info, "%pB: duplicate section `%pA' has different size\n", abfd,
                                 s);
      } else if (s->size != 0) {
        uint8_t* ours = contents_for_comparison(info, s);
        // The second read is skipped when the first failed. A failed read leaves only its own
        // message: no comparison is made and the duplicate is still dropped.
        uint8_t* theirs = ours != nullptr ? contents_for_comparison(info, k) : nullptr;
        if (ours != nullptr && theirs != nullptr && std::memcmp(ours, theirs, s->size) != 0)
          info->callbacks->message(info, "%pB: duplicate section `%pA' has different contents\n",
                                   abfd, s);
        std::free(ours);
        std::free(theirs);
      }
      break;
    default:
      _obk_abort_internal(__FILE__, __LINE__, "_obk_handle_already_linked");
  }
  // The link to the survivor lets later code find what replaced this section, while the absolute
  // output section keeps it from being placed in a regular one.
  s->kept_section = k;
  s->output_section = obk_abs_section();
  return true;
}

bool _obk_plain_section_already_linked(obk_handle*, obk_section* s, obk_link_info* info) {
  // Sections that belong to a group are left alone here, even when they are also marked link-once.
  if ((s->flags & OBK_SEC_LINK_ONCE) == 0 || (s->flags & OBK_SEC_GROUP) != 0) return false;
  // With two inputs that both hold a link-once section "foo", the first finds an empty list, is
  // recorded and returns false; the second finds the first and goes to the duplicate handling.
  obk_section_already_linked_hash_entry* entry = _obk_already_linked_lookup(s->name);
  if (entry != nullptr && entry->entry != nullptr)
    return _obk_handle_already_linked(s, entry->entry, info);
  if (entry == nullptr || !_obk_already_linked_add(entry, s))
    info->callbacks->message(info, "%F%P: already_linked_table: %E\n");
  return false;
}

// ---------------------------------------------------------------------------
// Symbols of removed output sections

namespace {

// A section that still goes to the output.
bool is_kept(const obk_handle* output, const obk_section* s) {
  return (s->flags & OBK_SEC_EXCLUDE) == 0 && !obk_section_removed_from_list(output, s);
}

// The exclusive or leaves the bits set in just one of the two sections, so a difference in a
// single flag of the mask is enough.
bool differ(const obk_section* a, const obk_section* b, uint32_t flags) {
  return ((a->flags ^ b->flags) & flags) != 0;
}

}  // namespace

// Picks the kept neighbour most like the removed section, so that its symbols land among similar
// memory. Flags decide in order of weight, and the address only when they all agree.
obk_section* _obk_nearby_output_section(obk_handle* output, obk_section* s, uint32_t address) {
  obk_section* prev = s->prev;
  obk_section* before = prev;
  while (before != nullptr && !is_kept(output, before)) before = before->prev;

  // Starts from the predecessor's link and not from the removed section's own, which may be out of
  // date if sections were inserted after the removal.
  obk_section* after = prev != nullptr ? prev->next : s->owner->sections;
  while (after != nullptr && !is_kept(output, after)) after = after->next;

  // With no kept section on either side the absolute section stands in, so the result is never
  // null.
  if (before == nullptr) return after != nullptr ? after : obk_abs_section();
  if (after == nullptr) return before;

  constexpr uint32_t placement = OBK_SEC_ALLOC | OBK_SEC_THREAD_LOCAL | OBK_SEC_LOAD;
  if (differ(before, after, placement)) {
    // The load flag of the removed section is not consulted; a loaded neighbour is preferred
    // instead. If all three are allocated but only the preceding one is loaded, the preceding one
    // wins.
    if (differ(after, s, OBK_SEC_ALLOC | OBK_SEC_THREAD_LOCAL) ||
        ((before->flags & OBK_SEC_LOAD) != 0 && (after->flags & OBK_SEC_LOAD) == 0))
      return before;
    return after;
  }
  if (differ(before, after, OBK_SEC_READONLY))
    return differ(after, s, OBK_SEC_READONLY) ? before : after;
  if (differ(before, after, OBK_SEC_CODE))
    return differ(after, s, OBK_SEC_CODE) ? before : after;
  // Avoids an offset below zero: with the following section at 0x3000, address 0x2ff0 goes to the
  // preceding section, while 0x3000 goes to the following one at offset 0.
  return address < after->vma ? before : after;
}

void _obk_move_excluded_section_symbols(obk_handle* output, obk_link_info* info) {
  struct context {
    obk_handle* output;
  } c{output};
  obk_link_hash_traverse(
      info->hash,
      [](obk_link_hash_entry* h, void* data) {
        auto* ctx = static_cast<context*>(data);
        // Other symbol types have no section and value to move. Returning true keeps the walk
        // going.
        if (h->type != obk_link_hash_defined && h->type != obk_link_hash_defweak) return true;
        obk_section* s = h->u.def.section;
        obk_section* out = s->output_section;
        if (out == nullptr || (out->flags & OBK_SEC_EXCLUDE) == 0 ||
            !obk_section_removed_from_list(ctx->output, out))
          return true;
        // Turns the value into an absolute address first, because the search needs one. Value 0x10
        // at output offset 0x20 in a section at 0x1000 gives 0x1030; a new section at 0x800 then
        // makes it 0x830.
        h->u.def.value += s->output_offset + out->vma;
        h->u.def.section = _obk_nearby_output_section(ctx->output, out, h->u.def.value);
        h->u.def.value -= h->u.def.section->vma;
        return true;
      },
      &c);
}

// ---------------------------------------------------------------------------
// Common and start/stop symbols

bool obk_plain_define_common(obk_handle* output, obk_link_info*, obk_link_hash_entry* h) {
  OBK_ASSERT(h->type == obk_link_hash_common);
  // Section, alignment and size are read out before the definition is written below, since both
  // views of the symbol may share storage.
  obk_section* section = h->u.c.p->section;
  const uint32_t power = h->u.c.p->alignment_power;
  const uint32_t alignment = obk_arch_octets_per_unit(output) << power;
  OBK_ASSERT(alignment != 0 && (alignment & (alignment - 1)) == 0);
  const uint32_t size = h->u.c.size;
  // Rounds up to the alignment: size 13 with alignment 8 becomes 16. A symbol of size 4 then gets
  // value 16 and the section grows to 20.
  section->size = (section->size + alignment - 1) & ~(alignment - 1);
  if (power > section->alignment_power) section->alignment_power = power;
  h->type = obk_link_hash_defined;
  h->u.def.section = section;
  h->u.def.value = section->size;
  section->size += size;
  // The section now takes up memory but has nothing to read from a file, and it no longer counts
  // as common.
  section->flags |= OBK_SEC_ALLOC;
  section->flags &= ~(OBK_SEC_COMMON | OBK_SEC_HAS_CONTENTS);
  return true;
}

obk_link_hash_entry* obk_plain_define_start_stop(obk_link_info* info, const char* name,
                                                 obk_section* section) {
  obk_link_hash_entry* h = obk_link_hash_lookup(info->hash, name, false, false, true);
  // Only a symbol that is referenced but still undefined gets a definition; an existing one is
  // left untouched, and null tells the caller that nothing was done.
  if (h == nullptr ||
      (h->type != obk_link_hash_undefined && h->type != obk_link_hash_undefweak))
    return nullptr;
  h->type = obk_link_hash_defined;
  h->u.def.section = section;
  // The value is 0 whatever the name, so a symbol meant for another place must be adjusted through
  // the returned entry.
  h->u.def.value = 0;
  return h;
}

// ---------------------------------------------------------------------------
// Checks and refusals

bool obk_link_check_relocs(obk_handle* h, obk_link_info* info) {
  // The input's own target decides, not that of the output.
  return h->target->link_check_relocs(h, info);
}

bool _obk_plain_check_endian_match(obk_handle* input, obk_link_info* info) {
  const obk_endian in = input->target->byteorder;
  const obk_endian out = info->output_bfd->target->byteorder;
  // An unknown byte order on either side matches everything, so only a real clash of big and
  // little is refused.
  if (in != out && in != OBK_ENDIAN_UNKNOWN && out != OBK_ENDIAN_UNKNOWN) {
    if (in == OBK_ENDIAN_BIG)
      _obk_error_report("%pB: compiled for a big endian system and target is little endian",
                        input);
    else
      _obk_error_report("%pB: compiled for a little endian system and target is big endian",
                        input);
    obk_set_error(OBK_ERR_WRONG_FORMAT);
    return false;
  }
  return true;
}

bool _obk_plain_relax_section(obk_handle*, obk_section*, obk_link_info* info, bool* again) {
  // Relaxing is refused for relocatable output. Otherwise nothing is changed and no further pass
  // is requested.
  if (info->output_kind == OBK_LINK_RELOCATABLE)
    info->callbacks->message(info, "%P%F: --relax and -r may not be used together\n");
  *again = false;
  return true;
}

bool _obk_plain_lookup_section_flags(obk_link_info*, obk_flag_info* conditions, obk_section*) {
  // A null pointer means that no flag conditions were given, which is the one case accepted here.
  if (conditions != nullptr) {
    _obk_error_report("INPUT_SECTION_FLAGS are not supported");
    return false;
  }
  return true;
}
