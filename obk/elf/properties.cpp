// Program properties: the "GNU" notes of type 5 in ".note.gnu.property",
// kept as a list sorted by type in the file's ELF data; their parsing (with
// the processor's hook for the processor range), and the note written back
// for an output of either ELF class.
#include <cstdlib>
#include <cstring>

#include "obk/elf.h"
#include "obk/elf/internal.h"

namespace {

// Note header and "GNU\0": where the properties of a written note begin.
constexpr uint32_t PROPERTY_NOTE_HEADER = 16;

unsigned class_alignment(const obk_handle* h) {
  return get_elf_backend_data(h)->s->elfclass == ELFCLASS64 ? 8 : 4;
}

uint64_t round_up(uint64_t v, unsigned align) { return (v + align - 1) & ~uint64_t{align - 1}; }

// The data size a property is written with.
unsigned written_datasz(const elf_property& p, unsigned align) {
  return p.pr_type == GNU_PROPERTY_STACK_SIZE ? align : p.pr_datasz;
}

uint32_t property_note_size(elf_property_list* list, unsigned align) {
  uint64_t size = PROPERTY_NOTE_HEADER;
  for (; list != nullptr; list = list->next) {
    if (list->property.pr_kind == PROPERTY_REMOVE) continue;
    size = round_up(size + 8 + written_datasz(list->property, align), align);
  }
  return size > 0xffffffffu ? 0xffffffffu : static_cast<uint32_t>(size);
}

}  // namespace

elf_property* _obk_elf_get_property(obk_handle* h, unsigned type, unsigned datasz) {
  if (h->target->flavour != obk_target_elf_flavour || h->format_data == nullptr)
    _obk_abort_internal(__FILE__, __LINE__, "_obk_elf_get_property");
  elf_property_list** slot = &elf_tdata(h)->properties;
  for (; *slot != nullptr; slot = &(*slot)->next) {
    elf_property& p = (*slot)->property;
    if (p.pr_type == type) {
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
  if (size < 8 || size % align != 0) return bad_size();

  uint32_t at = 0;
  while (at != size) {
    if (size - at < 8) return bad_size();
    uint32_t type = elfint::get32(h, data + at);
    uint32_t datasz = elfint::get32(h, data + at + 4);
    at += 8;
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
      if (datasz != align) {
        _obk_error_report("warning: %pB: corrupt stack size: 0x%x", h, datasz);
        return corrupt();
      }
      elf_property* p = _obk_elf_get_property(h, type, datasz);
      p->value = elfint::get32(h, value);
      p->pr_kind = PROPERTY_NUMBER;
    } else if (type == GNU_PROPERTY_NO_COPY_ON_PROTECTED) {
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
    if (unsupported)
      _obk_error_report("warning: %pB: unsupported GNU_PROPERTY_TYPE (%ld) type: 0x%x", h,
                        note_type, type);
    at += static_cast<uint32_t>(round_up(datasz, align));
  }
  return true;
}

void elf_write_gnu_properties(obk_handle* h, uint8_t* contents, elf_property_list* list,
                              unsigned size, unsigned align) {
  std::memset(contents, 0, size);
  elfint::put32(h, 4, contents);
  elfint::put32(h, size - PROPERTY_NOTE_HEADER, contents + 4);
  elfint::put32(h, NT_GNU_PROPERTY_TYPE_0, contents + 8);
  std::memcpy(contents + 12, "GNU", 4);
  uint64_t at = PROPERTY_NOTE_HEADER;
  for (; list != nullptr; list = list->next) {
    const elf_property& p = list->property;
    if (p.pr_kind == PROPERTY_REMOVE) continue;
    unsigned datasz = written_datasz(p, align);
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
  return property_note_size(elf_tdata(input)->properties, class_alignment(output));
}

bool _obk_elf_convert_property_note(obk_handle* input, obk_section* section,
                                    obk_handle* output, uint8_t** contents, uint32_t* size) {
  obk_section* out_section = section->output_section;
  if (out_section == nullptr) {
    obk_set_error(OBK_ERR_INVALID_OP);
    return false;
  }
  const unsigned align = class_alignment(output);
  out_section->alignment_power = align == 8 ? 3 : 2;
  uint32_t new_size = out_section->size;
  if (new_size < PROPERTY_NOTE_HEADER ||
      new_size < property_note_size(elf_tdata(input)->properties, align)) {
    obk_set_error(OBK_ERR_BAD_VALUE);
    return false;
  }
  uint8_t* buffer = *contents;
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
