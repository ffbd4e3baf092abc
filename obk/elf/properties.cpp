// Program properties: the "GNU" notes of type 5 in ".note.gnu.property",
// kept as a list sorted by type in the file's ELF data; their parsing (with
// the processor's hook for the processor range), and the note written back
// for an output of either ELF class.
#include <cstdlib>
#include <cstring>

#include "obk/elf.h"
#include "obk/elf/internal.h"
#include "obk/obk_link.h"

namespace {

// Note header and "GNU\0": where the properties of a written note begin.
constexpr uint32_t PROPERTY_NOTE_HEADER = 16;

// This one number sets both the padding between properties and the width of a stack size value. It
// follows the ELF class, not the processor.
unsigned class_alignment(const obk_handle* h) {
  return get_elf_backend_data(h)->s->elfclass == ELFCLASS64 ? 8 : 4;
}

// The mask is built in 64 bits; inverting a 32-bit align - 1 would clear the upper half of v.
// align must be a power of two: round_up(28, 8) is 32.
uint64_t round_up(uint64_t v, unsigned align) { return (v + align - 1) & ~uint64_t{align - 1}; }

// The data size a property is written with.
unsigned written_datasz(const elf_property& p, unsigned align) {
  // A stack size is as wide as the class being written, so one read as 8 bytes from a 64-bit input
  // takes 4 in a 32-bit note. Other properties keep the size they were recorded with.
  return p.pr_type == GNU_PROPERTY_STACK_SIZE ? align : p.pr_datasz;
}

// Must skip and pad exactly as elf_write_gnu_properties does, since its result sizes the buffer
// written there. A lone stack size takes 16 + 8 + 8 = 32 bytes at align 8 and 16 + 8 + 4 = 28 at
// align 4; an empty list still counts the 16-byte header.
uint32_t property_note_size(elf_property_list* list, unsigned align) {
  uint64_t size = PROPERTY_NOTE_HEADER;
  for (; list != nullptr; list = list->next) {
    if (list->property.pr_kind == PROPERTY_REMOVE) continue;
    size = round_up(size + 8 + written_datasz(list->property, align), align);
  }
  // The sum is kept in 64 bits and capped, so an oversized list can't wrap round to a small buffer
  // size.
  return size > 0xffffffffu ? 0xffffffffu : static_cast<uint32_t>(size);
}

}  // namespace

// Finds the property of this type or inserts a new one, keeping the list sorted with one node per
// type. It never returns null: running out of memory ends the process, which is why callers use
// the result untested. A new node is zeroed apart from type and size, so the caller has to fill in
// value and pr_kind.
elf_property* _obk_elf_get_property(obk_handle* h, unsigned type, unsigned datasz) {
  if (h->target->flavour != obk_target_elf_flavour || h->format_data == nullptr)
    _obk_abort_internal(__FILE__, __LINE__, "_obk_elf_get_property");
  // slot addresses the link to the current node, not the node, so inserting at the head, middle or
  // end is the same two assignments. With types 1 and 5 present, a request for 2 stops at 5 and
  // links the new node before it.
  elf_property_list** slot = &elf_tdata(h)->properties;
  for (; *slot != nullptr; slot = &(*slot)->next) {
    elf_property& p = (*slot)->property;
    if (p.pr_type == type) {
      // A repeated type only widens the recorded size; a smaller request leaves it as it was.
      if (datasz > p.pr_datasz) p.pr_datasz = datasz;
      return &p;
    }
    if (p.pr_type > type) break;
  }
  auto* node = static_cast<elf_property_list*>(obk_pool_zalloc(h, sizeof(elf_property_list)));
  if (node == nullptr) {
    _obk_error_report("%pB: out of memory in _obk_elf_get_property", h);
    std::exit(1);
  }
  node->property.pr_type = type;
  node->property.pr_datasz = datasz;
  node->next = *slot;
  *slot = node;
  return &node->property;
}

bool _obk_elf_parse_properties(obk_handle* h, elf_internal_note* note) {
  const obk_elf_backend_data* bed = get_elf_backend_data(h);
  const unsigned align = class_alignment(h);
  const uint8_t* data = reinterpret_cast<const uint8_t*>(note->descdata);
  const uint32_t size = note->descsz;
  const long note_type = static_cast<long>(note->type);

  // Every fault but an unsupported type drops the whole list.
  auto corrupt = [&] {
    elf_tdata(h)->properties = nullptr;
    return false;
  };
  auto bad_size = [&] {
    _obk_error_report("warning: %pB: corrupt GNU_PROPERTY_TYPE (%ld) size: %#lx", h, note_type,
                      static_cast<unsigned long>(size));
    return corrupt();
  };
  // At least one 8-byte property header is required, so an empty descriptor is corrupt too. The
  // multiple-of-align test is what lets the loop below finish exactly at size.
  if (size < 8 || size % align != 0) return bad_size();

  uint32_t at = 0;
  // at stays a multiple of align: it moves by 8 and then by a padded datasz. As size is also such
  // a multiple and datasz fits in what remains, the padding fits as well. With align 8, size 16
  // and datasz 4, at goes 0, 8, 16 and the loop ends.
  while (at != size) {
    if (size - at < 8) return bad_size();
    uint32_t type = elfint::get32(h, data + at);
    uint32_t datasz = elfint::get32(h, data + at + 4);
    at += 8;
    // Compared with the bytes remaining, not as at + datasz, which could overflow 32 bits.
    if (datasz > size - at) {
      _obk_error_report("warning: %pB: corrupt GNU_PROPERTY_TYPE (%ld) type (0x%x) datasz: 0x%x",
                        h, note_type, type, datasz);
      return corrupt();
    }
    const uint8_t* value = data + at;
    bool unsupported = false;
    if (type >= GNU_PROPERTY_LOPROC) {
      // Processor properties mean something only to their processor's
      // vector; a generic vector passes over them.
      if (bed->elf_machine_code != EM_NONE) {
        if (type <= GNU_PROPERTY_HIPROC && bed->parse_gnu_properties != nullptr) {
          unsigned kind = static_cast<unsigned>(bed->parse_gnu_properties(
              h, type, const_cast<uint8_t*>(value), datasz));
          if (kind == PROPERTY_CORRUPT) return corrupt();
          unsupported = kind == PROPERTY_IGNORED;
        } else {
          unsupported = true;
        }
      }
    } else if (type == GNU_PROPERTY_STACK_SIZE) {
      // The value must be exactly one word of the file's class: 8 bytes for ELFCLASS64, otherwise
      // 4.
      if (datasz != align) {
        _obk_error_report("warning: %pB: corrupt stack size: 0x%x", h, datasz);
        return corrupt();
      }
      elf_property* p = _obk_elf_get_property(h, type, datasz);
      p->value = elfint::get32(h, value);
      p->pr_kind = PROPERTY_NUMBER;
    } else if (type == GNU_PROPERTY_NO_COPY_ON_PROTECTED) {
      // This property carries no data; its presence is the whole message. It is also noted as a
      // flag in the ELF data, which _obk_elf_setup_link_properties consults once the merge is
      // done.
      if (datasz != 0) {
        _obk_error_report("warning: %pB: corrupt no copy on protected size: 0x%x", h, datasz);
        return corrupt();
      }
      elf_property* p = _obk_elf_get_property(h, type, datasz);
      p->pr_kind = PROPERTY_NUMBER;
      elf_tdata(h)->has_no_copy_on_protected = 1;
    } else {
      unsupported = true;
    }
    // An unknown type is only a warning: its bytes are stepped over and the properties after it
    // are still read.
    if (unsupported)
      _obk_error_report("warning: %pB: unsupported GNU_PROPERTY_TYPE (%ld) type: 0x%x", h,
                        note_type, type);
    at += static_cast<uint32_t>(round_up(datasz, align));
  }
  return true;
}

// contents must have room for size bytes, and size must be at least the 16-byte header and large
// enough for the list at this align, as property_note_size computes it. Fields are written in the
// header byte order of h.
void elf_write_gnu_properties(obk_handle* h, uint8_t* contents, elf_property_list* list,
                              unsigned size, unsigned align) {
  // Clearing first means the padding after each value comes out as zeros without being written
  // separately.
  std::memset(contents, 0, size);
  elfint::put32(h, 4, contents);
  // The descriptor size leaves out the 16 bytes of note header and name: a 32-byte note records
  // 16.
  elfint::put32(h, size - PROPERTY_NOTE_HEADER, contents + 4);
  elfint::put32(h, NT_GNU_PROPERTY_TYPE_0, contents + 8);
  // The four bytes include the terminating NUL, matching the name size of 4 written at the start.
  std::memcpy(contents + 12, "GNU", 4);
  uint64_t at = PROPERTY_NOTE_HEADER;
  for (; list != nullptr; list = list->next) {
    const elf_property& p = list->property;
    if (p.pr_kind == PROPERTY_REMOVE) continue;
    unsigned datasz = written_datasz(p, align);
    // Only numbers of 0, 4 or 8 bytes have a written form, and the bound is checked before
    // anything is stored. Reaching this means the list or the size given by the caller was
    // inconsistent.
    if (p.pr_kind != PROPERTY_NUMBER || (datasz != 0 && datasz != 4 && datasz != 8) ||
        at + 8 + datasz > size)
      _obk_abort_internal(__FILE__, __LINE__, "elf_write_gnu_properties");
    elfint::put32(h, p.pr_type, contents + at);
    elfint::put32(h, datasz, contents + at + 4);
    at += 8;
    if (datasz == 4)
      elfint::put32(h, p.value, contents + at);
    else if (datasz == 8)
      h->target->header_put_64(p.value, contents + at);
    at = round_up(at + datasz, align);
  }
}

uint32_t _obk_elf_property_note_size(obk_handle* input, obk_handle* output) {
  // The list comes from the input but the layout from the output, so the same properties may need
  // 32 bytes in a 64-bit output and 28 in a 32-bit one.
  return property_note_size(elf_tdata(input)->properties, class_alignment(output));
}

// Rebuilds the note from the input's parsed list instead of translating the old bytes. The output
// section must already have its size, at least what property_note_size gives for the output's
// class. On failure *contents and *size are left as they were.
bool _obk_elf_convert_property_note(obk_handle* input, obk_section* section,
                                    obk_handle* output, uint8_t** contents, uint32_t* size) {
  obk_section* out_section = section->output_section;
  if (out_section == nullptr) {
    obk_set_error(OBK_ERR_INVALID_OP);
    return false;
  }
  const unsigned align = class_alignment(output);
  // The alignment is stored as a power of two: 3 for 8 bytes, 2 for 4.
  out_section->alignment_power = align == 8 ? 3 : 2;
  uint32_t new_size = out_section->size;
  if (new_size < PROPERTY_NOTE_HEADER ||
      new_size < property_note_size(elf_tdata(input)->properties, align)) {
    obk_set_error(OBK_ERR_BAD_VALUE);
    return false;
  }
  uint8_t* buffer = *contents;
  // The existing buffer is taken to hold section->size bytes and is reused when the new note fits.
  // Otherwise a new one replaces it, and the old one is freed only after the allocation succeeds,
  // so the caller still owns a valid buffer on failure. *contents must therefore come from malloc
  // or be null.
  if (new_size > section->size || buffer == nullptr) {
    buffer = static_cast<uint8_t*>(obk_checked_malloc(new_size));
    if (buffer == nullptr) return false;
    std::free(*contents);
    *contents = buffer;
  }
  *size = new_size;
  elf_write_gnu_properties(input, buffer, elf_tdata(input)->properties, new_size, align);
  return true;
}

// ---------------------------------------------------------------------------
// Properties of a link: the inputs' lists merged into the first carrier's,
// whose note becomes the output's.

bool elf_merge_gnu_properties(obk_link_info* info, obk_handle* first, elf_property* a,
                              elf_property* b) {
  // At most one of a and b may be null. The result tells whether a was changed or, when a is null,
  // whether b should be added to the carrier. Removal is signalled separately, by a's pr_kind
  // becoming PROPERTY_REMOVE.
  const unsigned type = a != nullptr ? a->pr_type : b->pr_type;
  const obk_elf_backend_data* bed = get_elf_backend_data(first);
  if (type >= GNU_PROPERTY_LOPROC && type <= GNU_PROPERTY_HIPROC) {
    if (bed->merge_gnu_properties != nullptr) return bed->merge_gnu_properties(info, first, a, b);
    return false;
  }
  switch (type) {
    case GNU_PROPERTY_STACK_SIZE:
      // The larger request wins: 0x1000 in a against 0x2000 in b stores 0x2000 in a and returns
      // true, while equal or smaller values change nothing.
      if (a != nullptr && b != nullptr) {
        if (b->value > a->value) {
          a->value = b->value;
          return true;
        }
        return false;
      }
      // With only one side present, a keeps its value if it is the carrier's, and b is reported as
      // needing to be added if it is not.
      return a == nullptr;
    case GNU_PROPERTY_NO_COPY_ON_PROTECTED:
      return a == nullptr;
    default:
      _obk_abort_internal(__FILE__, __LINE__, "elf_merge_gnu_properties");
  }
}

namespace {

obk_section* property_section(obk_handle* h) { return obk_section_by_name(h, ".note.gnu.property"); }

bool carries_properties(obk_handle* h) {
  // The flavour and format_data tests come first because elf_tdata is meaningful only after them.
  // Shared libraries are left out, as they are in the merge loop.
  return h->target->flavour == obk_target_elf_flavour && h->format_data != nullptr &&
         (h->file_flags & OBK_FILE_DYNAMIC) == 0 && elf_tdata(h)->properties != nullptr;
}

void discard_section(obk_section* s) {
  // Sending a section to the absolute section keeps it out of the output's own sections. Null is
  // accepted, as an input may have no property note.
  if (s != nullptr) s->output_section = obk_abs_section();
}

// The map's account of the merge.  %W is a property type and %v a number,
// both passed as unsigned.
template <typename... Args>
void map_line(obk_link_info* info, const char* format, Args... args) {
  if (info->writes_map && info->callbacks != nullptr && info->callbacks->map_message != nullptr)
    info->callbacks->map_message(info, format, args...);
}

// The carrier's property after its merge with the input's (or with none):
// removed, or its number changed.
void report_carrier_merge(obk_link_info* info, obk_handle* first, obk_handle* input,
                          const elf_property& before, const elf_property& after,
                          const elf_property* theirs) {
  const unsigned type = before.pr_type;
  const bool number = before.pr_kind == PROPERTY_NUMBER;
  // before is a copy taken ahead of the merge, since the merge edits the carrier's node in place.
  // theirs is null when the input has no property of that type.
  if (after.pr_kind == PROPERTY_REMOVE) {
    if (theirs != nullptr && number)
      map_line(info, "Removed property %W to merge %pB (0x%v) and %pB (0x%v)\n", type, first,
               unsigned{before.value}, input, unsigned{theirs->value});
    else if (theirs != nullptr)
      map_line(info, "Removed property %W to merge %pB and %pB\n", type, first, input);
    else if (number)
      map_line(info, "Removed property %W to merge %pB (0x%v) and %pB (not found)\n", type, first,
               unsigned{before.value}, input);
    else
      map_line(info, "Removed property %W to merge %pB and %pB (not found)\n", type, first, input);
    return;
  }
  // A merge that left the number alone adds no line to the map.
  if (!number || after.value == before.value) return;
  if (theirs != nullptr)
    map_line(info, "Updated property %W (0x%v) to merge %pB (0x%v) and %pB (0x%v)\n", type,
             unsigned{after.value}, first, unsigned{before.value}, input, unsigned{theirs->value});
  else
    map_line(info, "Updated property %W (%v) to merge %pB (0x%v) and %pB (not found)\n", type,
             unsigned{after.value}, first, unsigned{before.value}, input);
}

}  // namespace

// Merges the properties of the link's inputs into one list and rewrites the carrier's note section
// with it. Returns the carrier, or null when no input has properties, none can be the carrier,
// nothing remains after merging, or the buffer can't be allocated.
obk_handle* _obk_elf_setup_link_properties(obk_link_info* info) {
  obk_handle* output = info->output_bfd;
  const obk_elf_backend_data* obed = get_elf_backend_data(output);
  obk_handle* first = nullptr;
  bool any = false;
  for (obk_handle* h = info->input_bfds; h != nullptr; h = h->link.next) {
    if (!carries_properties(h)) continue;
    any = true;
    // The carrier must match the output's machine and class and own a property section, because
    // that very section is reused for the merged note. any is looser, so the map heading can
    // appear even when no carrier is found.
    if (first == nullptr && get_elf_backend_data(h)->elf_machine_code == obed->elf_machine_code &&
        get_elf_backend_data(h)->s->elfclass == obed->s->elfclass && property_section(h) != nullptr)
      first = h;
  }
  if (!any) return nullptr;
  map_line(info, "\n");
  map_line(info, "Merging program properties\n");
  map_line(info, "\n");

  if (first != nullptr) {
    for (obk_handle* h = info->input_bfds; h != nullptr; h = h->link.next) {
      // Inputs without properties are not skipped: a processor's merge hook may remove a property
      // just because one input lacks it.
      if (h == first || h->target->flavour != obk_target_elf_flavour ||
          h->format_data == nullptr || (h->file_flags & OBK_FILE_DYNAMIC) != 0)
        continue;
      // An input for another machine is merged as if it had no properties, so its processor types
      // are never compared with the carrier's.
      elf_property_list* theirs =
          get_elf_backend_data(h)->elf_machine_code == obed->elf_machine_code
              ? elf_tdata(h)->properties
              : nullptr;
      // The carrier's properties against the input's of the same type.
      elf_property_list** slot = &elf_tdata(first)->properties;
      while (*slot != nullptr) {
        elf_property_list* mine = *slot;
        elf_property_list* match = theirs;
        while (match != nullptr && match->property.pr_type != mine->property.pr_type)
          match = match->next;
        const elf_property before = mine->property;
        elf_merge_gnu_properties(info, first, &mine->property,
                                 match != nullptr ? &match->property : nullptr);
        report_carrier_merge(info, first, h, before, mine->property,
                             match != nullptr ? &match->property : nullptr);
        // After unlinking, slot stays where it is, since it now leads to the following node;
        // advancing as well would skip that node.
        if (mine->property.pr_kind == PROPERTY_REMOVE)
          *slot = mine->next;
        else
          slot = &mine->next;
      }
      // The input's properties the carrier lacks.
      for (elf_property_list* p = theirs; p != nullptr; p = p->next) {
        elf_property_list* mine = elf_tdata(first)->properties;
        while (mine != nullptr && mine->property.pr_type != p->property.pr_type)
          mine = mine->next;
        if (mine != nullptr) continue;
        if (elf_merge_gnu_properties(info, first, nullptr, &p->property)) {
          // The carrier gets its own node, allocated from its pool and placed in type order; value
          // and kind are copied, and the input's list is left alone.
          elf_property* added = _obk_elf_get_property(first, p->property.pr_type,
                                                      p->property.pr_datasz);
          added->value = p->property.value;
          added->pr_kind = p->property.pr_kind;
          if (p->property.pr_type == GNU_PROPERTY_NO_COPY_ON_PROTECTED)
            elf_tdata(first)->has_no_copy_on_protected = 1;
        } else if (p->property.pr_kind == PROPERTY_NUMBER) {
          map_line(info, "Removed property %W to merge %pB (not found) and %pB (0x%v)\n",
                   unsigned{p->property.pr_type}, first, h, unsigned{p->property.value});
        } else {
          map_line(info, "Removed property %W to merge %pB and %pB\n",
                   unsigned{p->property.pr_type}, first, h);
        }
      }
      // Each input merged here loses its own note section, so that the output doesn't get several
      // property notes.
      discard_section(property_section(h));
    }
  }
  if (first == nullptr) return nullptr;

  const unsigned align = class_alignment(first);
  // A stack size set for the link acts as a minimum: the merged value is raised to it but never
  // lowered. If no input had the property, it is created with value 0 and then raised.
  if (info->stacksize > 0) {
    elf_property* p = _obk_elf_get_property(first, GNU_PROPERTY_STACK_SIZE, align);
    if (p->value < static_cast<uint32_t>(info->stacksize))
      p->value = static_cast<uint32_t>(info->stacksize);
    p->pr_kind = PROPERTY_NUMBER;
  }
  const obk_elf_backend_data* bed = get_elf_backend_data(first);
  // The hook gets the address of the list head and may replace it, so the list is fetched again
  // below and measured only after this call.
  if (bed->fixup_gnu_properties != nullptr)
    bed->fixup_gnu_properties(info, &elf_tdata(first)->properties);

  obk_section* sec = property_section(first);
  elf_property_list* list = elf_tdata(first)->properties;
  // Merging can remove every property; the carrier's section is then dropped too, so that no empty
  // note is written.
  if (list == nullptr) {
    discard_section(sec);
    return nullptr;
  }
  const uint32_t size = property_note_size(list, align);
  auto* contents = static_cast<uint8_t*>(obk_pool_alloc(first, size));
  if (contents == nullptr) return nullptr;
  elf_write_gnu_properties(first, contents, list, size, align);
  // The section, its size and its ELF header must all describe the new buffer, and
  // OBK_SEC_IN_MEMORY marks the contents as held in memory, not to be read from the input file.
  // The buffer comes from the carrier's pool and so lives as long as that handle.
  sec->size = size;
  sec->contents = contents;
  sec->flags |= OBK_SEC_IN_MEMORY;
  elf_section_data(sec)->this_hdr.contents = contents;
  // The flag may come from the carrier's own note or from a property added during the merge.
  if (elf_tdata(first)->has_no_copy_on_protected) info->extern_protected_data = 0;
  return first;
}
