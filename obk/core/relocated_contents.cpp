// Section contents with their relocations applied: the generic operation a
// link uses for each input section, and the routine that gives the
// debugging sections of a relocatable file their relocated contents
// without a real link (the file is its own output, with a temporary link
// hash table and callbacks that do nothing).
#include <cstdlib>
#include <cstring>
#include <memory>

#include "obk/obk_link.h"
#include "obk/obk_symbols.h"

namespace {

// A section whose contents are not going to the output: its output section
// is the absolute section.
bool is_discarded(const obk_section* s) {
  return !obk_is_abs_section(s) && s->output_section != nullptr &&
         obk_is_abs_section(s->output_section) && s->sec_info_type != OBK_SEC_INFO_MERGE &&
         s->sec_info_type != OBK_SEC_INFO_EH_FRAME;
}

// A relocatable link keeps the entry for the output; the link made the
// output section's array with room for all of its relocations.
bool append_output_reloc(obk_section* output_section, obk_reloc_entry* entry) {
  if (output_section == nullptr || output_section->orelocation == nullptr) {
    obk_set_error(OBK_ERR_INVALID_OP);
    return false;
  }
  output_section->orelocation[output_section->reloc_count++] = entry;
  return true;
}

}  // namespace

uint8_t* obk_plain_relocated_contents(obk_handle* output, obk_link_info* info,
                                      obk_link_order* order, uint8_t* buffer, bool relocatable,
                                      obk_symbol** symbols) {
  obk_section* input_section = order->u.indirect.section;
  obk_handle* input = input_section->owner;
  int32_t reloc_size = obk_reloc_array_bound(input, input_section);
  if (reloc_size < 0) return nullptr;

  uint8_t* data = buffer;
  if (!obk_get_full_section_contents(input, input_section, &data) || data == nullptr) {
    if (buffer == nullptr) std::free(data);
    return nullptr;
  }
  if (reloc_size == 0) return data;

  auto fail = [&](void* relocs) -> uint8_t* {
    std::free(relocs);
    if (buffer == nullptr) std::free(data);
    return nullptr;
  };

  auto** relocs = static_cast<obk_reloc_entry**>(obk_checked_malloc(static_cast<uint32_t>(reloc_size)));
  if (relocs == nullptr) return fail(nullptr);
  int32_t count = obk_read_section_relocs(input, input_section, relocs, symbols);
  if (count < 0) return fail(relocs);

  const obk_link_callbacks* cb = info->callbacks;
  for (int32_t i = 0; i < count && relocs[i] != nullptr; ++i) {
    obk_reloc_entry* entry = relocs[i];
    obk_symbol* symbol = entry->sym_ptr_ptr != nullptr ? *entry->sym_ptr_ptr : nullptr;
    if (symbol == nullptr) {
      cb->message(info, "%X%P: %pB(%pA): error: relocation for offset %V has no value\n", input,
                  input_section, entry->address);
      return fail(relocs);
    }
    char* error_message = nullptr;
    obk_reloc_status status;
    if (is_discarded(symbol->section) ||
        (obk_is_und_section(symbol->section) && (input_section->flags & OBK_SEC_DEBUGGING) != 0 &&
         info->input_bfds == output)) {
      // A reference to what is not in the output (or, in a file relocated
      // on its own, to nothing) leaves a cleared field.
      _obk_clear_reloc_field(entry->howto, input, input_section, data,
                             entry->address * obk_arch_octets_per_unit(input));
      entry->sym_ptr_ptr = obk_abs_section()->symbol_ptr_ptr;
      entry->addend = 0;
      entry->howto = &_obk_none_howto;
      status = obk_reloc_ok;
    } else {
      status = obk_apply_reloc_to_data(input, entry, data, input_section,
                                       relocatable ? output : nullptr, &error_message);
    }
    if (relocatable && !append_output_reloc(input_section->output_section, entry))
      return fail(relocs);

    switch (status) {
      case obk_reloc_ok:
        break;
      case obk_reloc_undefined:
        cb->undefined_symbol(info, symbol->name, input, input_section, entry->address, true);
        break;
      case obk_reloc_dangerous:
        OBK_ASSERT(error_message != nullptr);
        cb->reloc_dangerous(info, error_message, input, input_section, entry->address);
        break;
      case obk_reloc_overflow:
        cb->reloc_overflow(info, nullptr, symbol->name,
                           entry->howto != nullptr ? entry->howto->name : nullptr, entry->addend,
                           input, input_section, entry->address);
        break;
      case obk_reloc_outofrange:
        cb->message(info, "%X%P: %pB(%pA): relocation \"%pR\" goes out of range\n", input,
                    input_section, entry);
        return fail(relocs);
      case obk_reloc_notsupported:
        cb->message(info, "%X%P: %pB(%pA): relocation \"%pR\" is not supported\n", input,
                    input_section, entry);
        return fail(relocs);
      default:
        cb->message(info, "%X%P: %pB(%pA): relocation \"%pR\" returns an unrecognized value %x\n",
                    input, input_section, entry, static_cast<unsigned>(status));
        break;
    }
  }
  std::free(relocs);
  return data;
}

// ---------------------------------------------------------------------------
// Relocated debugging sections

namespace {

// The callbacks of the temporary link: problems with single relocations are
// not reported, and the field keeps what the relocation code left in it.
bool quiet_add_archive_element(obk_link_info*, obk_handle*, const char*, obk_handle**) {
  return true;
}
void quiet_multiple_definition(obk_link_info*, obk_link_hash_entry*, obk_handle*, obk_section*,
                               uint32_t) {}
void quiet_multiple_common(obk_link_info*, obk_link_hash_entry*, obk_handle*,
                           obk_link_hash_type, uint32_t) {}
void quiet_add_to_set(obk_link_info*, obk_link_hash_entry*, obk_reloc_code, obk_handle*,
                      obk_section*, uint32_t) {}
void quiet_constructor(obk_link_info*, bool, const char*, obk_handle*, obk_section*, uint32_t) {}
bool quiet_warning(obk_link_info*, const char*, const char*, obk_handle*, obk_section*,
                   uint32_t) {
  return true;
}
void quiet_undefined_symbol(obk_link_info*, const char*, obk_handle*, obk_section*, uint32_t,
                            bool) {}
void quiet_reloc_overflow(obk_link_info*, obk_link_hash_entry*, const char*, const char*,
                          uint32_t, obk_handle*, obk_section*, uint32_t) {}
void quiet_reloc_dangerous(obk_link_info*, const char*, obk_handle*, obk_section*, uint32_t) {}
void quiet_unattached_reloc(obk_link_info*, const char*, obk_handle*, obk_section*, uint32_t) {}
bool quiet_notice(obk_link_info*, obk_link_hash_entry*, obk_link_hash_entry*, obk_handle*,
                  obk_section*, uint32_t, uint32_t) {
  return true;
}
void quiet_message(obk_link_info*, const char*, ...) {}
bool quiet_override_segment_assignment(obk_link_info*, obk_handle*, obk_section*, obk_section*,
                                       bool new_segment) {
  return new_segment;
}

const obk_link_callbacks quiet_callbacks = {
    quiet_add_archive_element, quiet_multiple_definition, quiet_multiple_common,
    quiet_add_to_set,          quiet_constructor,         quiet_warning,
    quiet_undefined_symbol,    quiet_reloc_overflow,      quiet_reloc_dangerous,
    quiet_unattached_reloc,    quiet_notice,              quiet_message,
    quiet_message,             quiet_message,             quiet_override_segment_assignment,
};

struct saved_output {
  obk_section* section;
  uint32_t offset;
};

// Every debugging section, and every section that goes nowhere yet, is its
// own output at offset 0 for the call.
void save_output(obk_handle* h, saved_output* saved, uint32_t count) {
  for (obk_section* s = h->sections; s != nullptr; s = s->next) {
    if (s->index >= count) continue;
    saved[s->index] = {s->output_section, s->output_offset};
    if ((s->flags & OBK_SEC_DEBUGGING) != 0 || s->output_section == nullptr) {
      s->output_section = s;
      s->output_offset = 0;
    }
  }
}

void restore_output(obk_handle* h, const saved_output* saved, uint32_t count) {
  for (obk_section* s = h->sections; s != nullptr; s = s->next)
    if (s->index < count) {
      s->output_section = saved[s->index].section;
      s->output_offset = saved[s->index].offset;
    }
}

// The file's symbols for the relocations.  They are kept in the handle's
// pool (the array the symbol adding read), not in a block freed after the
// call: the relocations read for a section keep pointers into the array
// they were read with, and a later call for the same section uses them.
obk_symbol** file_symbols(obk_handle* h) {
  if (h->outsymbols != nullptr) return h->outsymbols;
  int32_t bound = obk_symtab_bound(h);
  if (bound < 0) return nullptr;
  auto** symbols = static_cast<obk_symbol**>(obk_pool_alloc(h, static_cast<uint32_t>(bound)));
  if (symbols == nullptr) return nullptr;
  if (obk_read_symbols(h, symbols) < 0) return nullptr;
  return symbols;
}

}  // namespace

bool _obk_section_is_relocated(const obk_handle* h, const obk_section* s) {
  const uint32_t kinds = OBK_FILE_HAS_RELOCS | OBK_FILE_EXECUTABLE | OBK_FILE_DYNAMIC;
  return (h->file_flags & kinds) == OBK_FILE_HAS_RELOCS && (s->flags & OBK_SEC_RELOC) != 0;
}

uint8_t* obk_simple_relocated_contents(obk_handle* h, obk_section* s, uint8_t* outbuf,
                                       obk_symbol** symbol_table) {
  if (!_obk_section_is_relocated(h, s)) {
    uint8_t* contents = outbuf;
    if (!obk_get_full_section_contents(h, s, &contents)) return nullptr;
    return contents;
  }

  obk_link_info info{};
  obk_handle* saved_link = h->link.next;
  h->link.next = nullptr;
  info.output_bfd = h;
  info.input_bfds = h;
  info.input_bfds_tail = &h->link.next;
  info.callbacks = &quiet_callbacks;
  info.hash = _obk_plain_link_table_create(h);
  if (info.hash == nullptr) {
    h->link.next = saved_link;
    return nullptr;
  }
  auto release_table = [&] {
    info.hash->hash_table_free(h);
    h->link.next = saved_link;
  };

  obk_link_order order{};
  order.type = obk_indirect_link_order;
  order.offset = 0;
  order.size = s->size;
  order.u.indirect.section = s;

  uint32_t saved_count = h->section_count;
  auto* saved = static_cast<saved_output*>(
      obk_checked_malloc_array(saved_count != 0 ? saved_count : 1, sizeof(saved_output)));
  if (saved == nullptr) {
    release_table();
    return nullptr;
  }
  save_output(h, saved, saved_count);

  if (symbol_table == nullptr) {
    _obk_plain_link_add_symbols(h, &info);
    symbol_table = file_symbols(h);
  }

  // Without the file's symbols no relocation can be applied: no contents.
  // Without a buffer of the caller's, the relocated-contents operation
  // makes one once it has checked that the file holds the section's bytes
  // (a size read from the file never gets memory before that), and frees it
  // again when it fails.
  uint8_t* contents =
      symbol_table != nullptr
          ? obk_relocated_section_contents(h, &info, &order, outbuf, false, symbol_table)
          : nullptr;

  restore_output(h, saved, saved_count);
  std::free(saved);
  release_table();
  return contents;
}
