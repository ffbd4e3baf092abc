// a.out relocations of a read file: the bound a caller allocates by, and
// the translation of the standard and extended records of text and data
// into library relocation entries.
#include <cstdlib>
#include <vector>

#include "obk/formats/aout.h"

namespace {

constexpr uint32_t kMaxPointers = 0x7fffffffu / sizeof(obk_reloc_entry*);

// The relocation bytes of text or data.
uint32_t reloc_bytes(const aout_private_data* d, const obk_section* s) {
  return s == d->text ? d->hdr->a_trsize : d->hdr->a_drsize;
}

// The section symbol that a non-external record's index names, with the
// address its addend counts from; the absolute section's for other indices.
obk_symbol** section_symbol_of(const aout_private_data* d, uint32_t index, uint32_t* vma) {
  obk_section* s;
  switch (index) {
    case N_TEXT: case N_TEXT | N_EXT: s = d->text; break;
    case N_DATA: case N_DATA | N_EXT: s = d->data; break;
    case N_BSS: case N_BSS | N_EXT: s = d->bss; break;
    default: s = nullptr; break;
  }
  if (s == nullptr) {
    *vma = 0;
    return obk_abs_section()->symbol_ptr_ptr;
  }
  *vma = s->vma;
  return s->symbol_ptr_ptr;
}

// A record that refers to the symbol table: the symbol of its index, or
// the absolute section's symbol for an index past the table.
obk_symbol** table_symbol_of(uint32_t index, obk_symbol** symbols, uint32_t symcount) {
  if (symbols != nullptr && index < symcount) return symbols + index;
  return obk_abs_section()->symbol_ptr_ptr;
}

void translate_std(const aout_private_data* d, bool big, const uint8_t* record,
                   obk_reloc_entry* entry, obk_symbol** symbols, uint32_t symcount) {
  aout_std_reloc_fields f;
  aout_decode_std_reloc(record, big, &f);
  entry->address = f.address;
  entry->howto = aout_std_howto_of(f);
  if (f.external || f.baserel) {
    entry->addend = 0;
    entry->sym_ptr_ptr = table_symbol_of(f.index, symbols, symcount);
    return;
  }
  uint32_t vma;
  entry->sym_ptr_ptr = section_symbol_of(d, f.index, &vma);
  entry->addend = 0u - vma;
}

void translate_ext(const aout_private_data* d, bool big, const uint8_t* record,
                   obk_reloc_entry* entry, obk_symbol** symbols, uint32_t symcount) {
  aout_ext_reloc_fields f;
  aout_decode_ext_reloc(record, big, &f);
  entry->address = f.address;
  entry->howto = f.type < AOUT_EXT_HOWTO_COUNT ? &aout_ext_howto_table[f.type] : nullptr;
  const bool baserel = f.type >= 14 && f.type <= 16;
  if (f.external || baserel) {
    entry->addend = f.addend;
    entry->sym_ptr_ptr = table_symbol_of(f.index, symbols, symcount);
    return;
  }
  uint32_t vma;
  entry->sym_ptr_ptr = section_symbol_of(d, f.index, &vma);
  entry->addend = f.addend - vma;
}

// Reads and translates the records of text or data once; they stay on the
// section.
bool slurp_relocs(obk_handle* h, obk_section* s, obk_symbol** symbols) {
  if (s->relocation != nullptr) return true;
  aout_private_data* d = aout_data(h);
  const uint32_t size = d->reloc_entry_size;
  const uint32_t count = reloc_bytes(d, s) / size;
  if (count == 0) {
    s->reloc_count = 0;
    return true;
  }
  const uint32_t bytes = count * size;
  const int64_t file_size = obk_file_size(h);
  if (s->rel_filepos < 0 || s->rel_filepos > file_size || bytes > file_size - s->rel_filepos) {
    obk_set_error(OBK_ERR_TRUNCATED);
    return false;
  }
  std::vector<uint8_t> raw(bytes);
  if (obk_seek(h, s->rel_filepos, SEEK_SET) != 0 ||
      obk_read(raw.data(), bytes, h) != static_cast<int64_t>(bytes))
    return false;
  auto* entries = static_cast<obk_reloc_entry*>(
      obk_checked_malloc_zeroed_array(count, sizeof(obk_reloc_entry)));
  if (entries == nullptr) return false;
  const bool big = h->target->header_byteorder == OBK_ENDIAN_BIG;
  for (uint32_t i = 0; i < count; ++i) {
    const uint8_t* record = raw.data() + static_cast<size_t>(i) * size;
    if (size == AOUT_EXT_RELOC_SIZE)
      translate_ext(d, big, record, &entries[i], symbols, h->symcount);
    else
      translate_std(d, big, record, &entries[i], symbols, h->symcount);
  }
  s->relocation = entries;
  s->reloc_count = count;
  return true;
}

}  // namespace

int32_t aout_reloc_bound(obk_handle* h, obk_section* s) {
  aout_private_data* d = aout_data(h);
  if (h->format != obk_object || d == nullptr) {
    obk_set_error(OBK_ERR_INVALID_OP);
    return -1;
  }
  uint32_t count;
  if (s->flags & OBK_SEC_CONSTRUCTOR) {
    count = s->reloc_count;
  } else if (s == d->bss) {
    count = 0;
  } else if (s == d->text || s == d->data) {
    count = reloc_bytes(d, s) / d->reloc_entry_size;
    // A caller allocates by the bound: records the file cannot hold are
    // refused here.
    const int64_t file_size = obk_file_size(h);
    const uint64_t bytes = static_cast<uint64_t>(count) * d->reloc_entry_size;
    if (count != 0 && (s->rel_filepos < 0 || s->rel_filepos > file_size ||
                       bytes > static_cast<uint64_t>(file_size - s->rel_filepos))) {
      obk_set_error(OBK_ERR_TRUNCATED);
      return -1;
    }
  } else {
    obk_set_error(OBK_ERR_INVALID_OP);
    return -1;
  }
  if (count > 0x1ffffffe || count >= kMaxPointers - 1) {
    obk_set_error(OBK_ERR_TOO_BIG);
    return -1;
  }
  return static_cast<int32_t>((count + 1) * sizeof(obk_reloc_entry*));
}

int32_t aout_read_relocs(obk_handle* h, obk_section* s, obk_reloc_entry** relocs,
                         obk_symbol** symbols) {
  aout_private_data* d = aout_data(h);
  if (d == nullptr) {
    obk_set_error(OBK_ERR_INVALID_OP);
    return -1;
  }
  uint32_t count = 0;
  if (s == d->bss) {
    count = 0;
  } else if (s->flags & OBK_SEC_CONSTRUCTOR) {
    auto* chain = static_cast<aout_reloc_chain*>(s->constructor_chain);
    for (; chain != nullptr && count < s->reloc_count; chain = chain->next)
      relocs[count++] = &chain->relent;
  } else if (s == d->text || s == d->data) {
    if (!slurp_relocs(h, s, symbols)) return -1;
    count = s->relocation != nullptr ? s->reloc_count : 0;
    for (uint32_t i = 0; i < count; ++i) relocs[i] = &s->relocation[i];
  } else {
    obk_set_error(OBK_ERR_INVALID_OP);
    return -1;
  }
  relocs[count] = nullptr;
  return static_cast<int32_t>(count);
}
