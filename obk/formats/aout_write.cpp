// a.out output: the layout that chooses OMAGIC, NMAGIC or ZMAGIC and places
// text, data and bss; section contents written as they are stored; and at
// close the exec header, the nlist symbols with their string table, and
// the relocation records.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "obk/formats/aout.h"

namespace {

// v rounded up to a multiple of the power of two `alignment` (32-bit
// arithmetic, as addresses are).
uint32_t align_up(uint32_t v, uint64_t alignment) {
  if (alignment <= 1) return v;
  // The sum is formed in 64 bits and cut to 32 at the end: 0x1001 rounded to 0x1000 gives 0x2000,
  // while 0xfffff001 wraps to 0.
  return static_cast<uint32_t>((static_cast<uint64_t>(v) + alignment - 1) & ~(alignment - 1));
}

uint64_t alignment_of(const obk_section* s) {
  return s->alignment_power >= 32 ? uint64_t{1} << 32 : uint64_t{1} << s->alignment_power;
}

// The upper half of a_info is preserved, so machine and flags survive whichever is set first.
void set_magic(aout_exec_header* x, uint32_t magic) {
  x->a_info = (x->a_info & 0xffff0000u) | magic;
}

// Header, text and data follow one another in the file without padding, and a section the user did
// not place continues from the address where the one before ends.
void layout_omagic(aout_private_data* d) {
  obk_section* text = d->text;
  obk_section* data = d->data;
  obk_section* bss = d->bss;
  int64_t pos = d->exec_bytes_size;
  text->filepos = pos;
  if (!text->user_set_vma) text->vma = 0;
  pos += text->size;
  uint32_t vma = text->vma + text->size;
  data->filepos = pos;
  if (!data->user_set_vma) data->vma = vma;
  else vma = data->vma;
  pos += data->size;
  vma += data->size;
  if (!bss->user_set_vma) {
    bss->vma = vma;
  } else if (bss->vma > vma) {
    // The gap up to a bss placed higher is data on file.
    const uint32_t gap = bss->vma - vma;
    // The header has no field for the address of bss, so data must reach up to it: data ending at
    // 0x300 and bss at 0x340 add 0x40 bytes.
    data->size += gap;
    pos += gap;
  }
  bss->filepos = pos;
  aout_exec_header* x = d->hdr;
  x->a_text = text->size;
  x->a_data = data->size;
  x->a_bss = bss->size;
  set_magic(x, AOUT_OMAGIC);
}

void layout_nmagic(aout_private_data* d) {
  obk_section* text = d->text;
  obk_section* data = d->data;
  obk_section* bss = d->bss;
  text->filepos = d->exec_bytes_size;
  if (!text->user_set_vma) text->vma = 0;
  data->filepos = text->filepos + text->size;
  // Address and file offset part here: with 0x1234 bytes of text at 0 and a 0x1000 segment, data
  // loads at 0x2000 but stays right behind text in the file.
  if (!data->user_set_vma) data->vma = align_up(text->vma + text->size, d->segment_size);
  const uint32_t unpadded = data->size;
  const uint32_t end = data->vma + data->size;
  data->size += align_up(end, alignment_of(bss)) - end;
  if (!bss->user_set_vma) bss->vma = data->vma + unpadded;
  aout_exec_header* x = d->hdr;
  x->a_text = text->size;
  x->a_data = data->size;
  x->a_bss = bss->size;
  set_magic(x, AOUT_NMAGIC);
}

// Pads text so that data starts on a page of the file, then rounds data for the header and lets
// that padding stand in for the start of bss. The order is fixed: the padded size of text places
// data, and data places bss.
void layout_zmagic(obk_handle* h, aout_private_data* d) {
  const aout_backend_data* be = aout_backend(h);
  obk_section* text = d->text;
  obk_section* data = d->data;
  obk_section* bss = d->bss;
  const bool header_in_text = be->text_includes_header || d->subformat == aout_subformat::qmagic;
  const uint32_t page = d->page_size;

  text->filepos = header_in_text ? d->exec_bytes_size : d->zmagic_disk_block_size;
  uint32_t text_pad = 0;
  if (!text->user_set_vma) {
    // Where the reader places the text of a paged file, relocatable or
    // not: the file reads back with the addresses it was written with.
    text->vma = header_in_text ? be->default_text_vma + d->exec_bytes_size
                               : be->default_text_vma;
  } else if (header_in_text) {
    // The pad is the distance between file offset and address within a page: address 0x1020 for
    // offset 0x20 agrees already and gives 0. The mask needs a page size that is a power of two.
    text_pad = static_cast<uint32_t>(text->filepos - text->vma) & (page - 1);
  }
  if (header_in_text) {
    // With 0x1000 pages, 0x1234 bytes at offset 0x20 end at 0x1254, so the pad is 0xdac, the size
    // becomes 0x1fe0 and data starts at file offset 0x2000.
    const uint32_t text_end = static_cast<uint32_t>(text->filepos) + text->size;
    text_pad += align_up(text_end, page) - text_end;
  }
  text->size += text_pad;

  if (!data->user_set_vma) data->vma = align_up(text->vma + text->size, d->segment_size);
  if (be->zmagic_mapped_contiguous && data->vma > text->vma + text->size)
    text->size = data->vma - text->vma;
  data->filepos = text->filepos + text->size;

  aout_exec_header* x = d->hdr;
  x->a_text = text->size;
  // The i386 back end leaves the header out of a_text; aout_i386_write_object relies on that when
  // it adds the header's size to find the relocations.
  if (header_in_text && !be->exec_header_not_counted) x->a_text += d->exec_bytes_size;
  set_magic(x, d->subformat == aout_subformat::qmagic ? AOUT_QMAGIC : AOUT_ZMAGIC);

  data->size = align_up(data->size, alignment_of(bss));
  x->a_data = align_up(data->size, page);
  const uint32_t data_pad = x->a_data - data->size;

  if (!bss->user_set_vma) bss->vma = data->vma + data->size;
  // When bss starts right behind data, the page padding already covers its beginning and is taken
  // off: a pad of 0xdcc leaves 0x234 of a 0x1000-byte bss, and a bss smaller than the pad leaves
  // 0.
  if (align_up(bss->vma, alignment_of(bss)) == data->vma + data->size)
    x->a_bss = data_pad > bss->size ? 0 : bss->size - data_pad;
  else
    x->a_bss = bss->size;
}

bool write_at(obk_handle* h, int64_t position, const void* bytes, uint32_t count) {
  if (obk_seek(h, position, SEEK_SET) != 0) return false;
  return count == 0 || obk_write(bytes, count, h) == static_cast<int64_t>(count);
}

void report_unrepresentable(obk_handle* h, obk_section* s) {
  _obk_error_report("%pB: can not represent section `%pA' in a.out object file format", h, s);
  obk_set_error(OBK_ERR_NOT_REPRESENTABLE);
}

}  // namespace

// Tells whether a section without an a.out counterpart can pass as part of text: read-only with
// contents, in a paged file, lying wholly between the end of text and the start of data. It tests
// the addresses set by the layout, which must have run.
bool aout_section_merges_with_text(obk_handle* h, const obk_section* s) {
  const aout_private_data* d = aout_data(h);
  constexpr uint32_t kReadOnlyContents = OBK_SEC_HAS_CONTENTS | OBK_SEC_READONLY;
  if ((s->flags & kReadOnlyContents) != kReadOnlyContents || d->text == nullptr ||
      d->data == nullptr || (h->file_flags & OBK_FILE_PAGED) == 0)
    return false;
  const uint64_t text_end = static_cast<uint64_t>(d->text->vma) + d->text->size;
  return s->vma >= text_end &&
         static_cast<uint64_t>(s->vma) + s->size <= static_cast<uint64_t>(d->data->vma);
}

// The layout is decided once: the magic kind stops later calls, so sizes and user addresses must
// be set before the first. The paged flag outranks the write-protected one, and a file with
// neither becomes OMAGIC.
bool aout_adjust_sizes_and_addresses(obk_handle* h) {
  aout_private_data* d = aout_data(h);
  if (!aout_make_sections(h)) return false;
  if (d->magic != aout_magic_kind::undecided) return true;
  // An output whose architecture was never set has no page and segment
  // sizes yet: the vector's own ones apply.
  if (d->page_size == 0 && !aout_backend(h)->set_sizes(h)) return false;

  d->text->size = align_up(d->text->size, alignment_of(d->text));
  if (h->file_flags & OBK_FILE_PAGED) {
    d->magic = aout_magic_kind::zmagic;
    layout_zmagic(h, d);
  } else if (h->file_flags & OBK_FILE_WP_TEXT) {
    d->magic = aout_magic_kind::nmagic;
    layout_nmagic(d);
  } else {
    d->magic = aout_magic_kind::omagic;
    layout_omagic(d);
  }
  return true;
}

bool aout_write_section(obk_handle* h, obk_section* s, const void* data, int64_t offset,
                        uint32_t count) {
  aout_private_data* d = aout_data(h);
  // File positions come from the layout, so it has to run before contents are placed.
  if (!h->output_begun && !aout_adjust_sizes_and_addresses(h)) return false;
  if (s == d->bss) {
    obk_set_error(OBK_ERR_NO_CONTENTS);
    return false;
  }
  if (s != d->text && s != d->data) {
    if (!aout_section_merges_with_text(h, s)) {
      report_unrepresentable(h, s);
      return false;
    }
    s->filepos = d->text->filepos + (s->vma - d->text->vma);
  }
  if (count == 0) return true;
  return write_at(h, s->filepos + offset, data, count);
}

// The section contents are placed by aout_write_section; this adds the header at 0 and, behind
// data, the text relocations, data relocations, symbols and strings, in that file order.
bool aout_i386_write_object(obk_handle* h) {
  aout_private_data* d = aout_data(h);
  aout_exec_header* x = d->hdr;
  x->a_info = (x->a_info & 0xff00ffffu) | (AOUT_MACHINE_I386 << 16);
  d->reloc_entry_size = AOUT_STD_RELOC_SIZE;
  if (d->magic == aout_magic_kind::undecided && !aout_adjust_sizes_and_addresses(h)) return false;

  x->a_syms = h->symcount * AOUT_NLIST_SIZE;
  x->a_entry = h->start_address;
  x->a_trsize = d->text->reloc_count * AOUT_STD_RELOC_SIZE;
  x->a_drsize = d->data->reloc_count * AOUT_STD_RELOC_SIZE;

  uint8_t raw[AOUT_EXEC_HEADER_SIZE];
  const uint32_t fields[8] = {x->a_info, x->a_text,  x->a_data,   x->a_bss,
                              x->a_syms, x->a_entry, x->a_trsize, x->a_drsize};
  for (size_t i = 0; i < 8; ++i) h->target->header_put_32(fields[i], raw + 4 * i);
  if (!write_at(h, 0, raw, sizeof raw)) return false;

  // Counts from the header's a_data, not data->size, because the page padding of a ZMAGIC file
  // lies in between.
  const int64_t relocs_at =
      AOUT_EXEC_HEADER_SIZE + static_cast<int64_t>(x->a_text) + static_cast<int64_t>(x->a_data);
  // Symbols are written before the relocations although they lie behind them in the file:
  // aout_write_symbols stores each table index in udata.i, where aout_write_relocs picks it up.
  if (h->outsymbols != nullptr && h->symcount != 0) {
    if (obk_seek(h, relocs_at + x->a_trsize + x->a_drsize, SEEK_SET) != 0) return false;
    if (!aout_write_symbols(h)) return false;
  }
  if (obk_seek(h, relocs_at, SEEK_SET) != 0 || !aout_write_relocs(h, d->text)) return false;
  if (obk_seek(h, relocs_at + x->a_trsize, SEEK_SET) != 0 || !aout_write_relocs(h, d->data))
    return false;
  return true;
}

// Builds the nlist table in memory while the names collect in the string table, then writes both
// in a row from the position the caller has set. A symbol that a.out cannot express fails the call
// before a byte is written.
bool aout_write_symbols(obk_handle* h) {
  aout_private_data* d = aout_data(h);
  obk_strtab* strings = _obk_strtab_init();
  if (strings == nullptr) return false;
  const bool fold = (h->file_flags & OBK_FILE_TRADITIONAL) == 0;
  const obk_target* t = h->target;
  std::vector<uint8_t> out(static_cast<size_t>(h->symcount) * AOUT_NLIST_SIZE);
  bool ok = true;

  for (uint32_t i = 0; ok && i < h->symcount; ++i) {
    obk_symbol* s = h->outsymbols[i];
    uint8_t* nlist = out.data() + static_cast<size_t>(i) * AOUT_NLIST_SIZE;

    uint32_t strx = 0;
    if (s->name != nullptr && s->name[0] != '\0') {
      strx = _obk_strtab_add(strings, s->name, fold, false);
      if (strx == ~0u) {
        ok = false;
        break;
      }
      strx += 4;
    }

    const bool from_aout = s->owner != nullptr && s->owner->target->flavour == obk_target_aout_flavour;
    // own has meaning only when the owner is an a.out file; otherwise the three fields taken from
    // it below are zero.
    const aout_symbol* own = aout_symbol_of(s);
    const uint16_t desc = from_aout ? own->desc : 0;
    const uint8_t other = from_aout ? own->other : 0;
    const uint8_t own_type = from_aout ? own->type : 0;
    // The section bits are cleared and set again from the present section: type 5, external text,
    // keeps 1 and becomes 7 if the symbol now lies in data.
    uint8_t type = static_cast<uint8_t>(own_type & ~N_TYPE);

    obk_section* sec = s->section;
    if (sec == nullptr) {
      _obk_error_report(
          "%pB: can not represent section for symbol `%s' in a.out object file format", h,
          s->name != nullptr ? s->name : "*unknown*");
      obk_set_error(OBK_ERR_NOT_REPRESENTABLE);
      ok = false;
      break;
    }
    uint32_t off = 0;
    // A symbol in an input section is written at its place in the output: value 0x10, at offset
    // 0x40 of an output section at 0x1020, gives 0x1070.
    if (sec->output_section != nullptr) {
      off = sec->output_offset;
      sec = sec->output_section;
    }
    uint8_t weak_type;
    if (obk_is_abs_section(sec)) {
      type |= N_ABS;
      weak_type = N_WEAKA;
    } else if (sec == d->text) {
      type |= N_TEXT;
      weak_type = N_WEAKT;
    } else if (sec == d->data) {
      type |= N_DATA;
      weak_type = N_WEAKD;
    } else if (sec == d->bss) {
      type |= N_BSS;
      weak_type = N_WEAKB;
    } else if (obk_is_und_section(sec)) {
      // Assigned, not or-ed: the reader knows undefined and common symbols by exactly N_UNDF |
      // N_EXT and tells them apart by a zero or nonzero value.
      type = N_UNDF | N_EXT;
      weak_type = N_WEAKU;
    } else if (obk_is_ind_section(sec)) {
      type |= N_INDR;
      weak_type = N_WEAKA;
    } else if (sec->flags & OBK_SEC_COMMON) {
      type = N_UNDF | N_EXT;
      weak_type = N_WEAKA;
    } else if (aout_section_merges_with_text(h, sec)) {
      type |= N_TEXT;
      weak_type = N_WEAKA;
    } else {
      report_unrepresentable(h, sec);
      ok = false;
      break;
    }
    const uint32_t value = s->value + sec->vma + off;

    const uint32_t flags = s->flags;
    // The first flag that matches decides, so a debugging symbol gets its stab type back whole,
    // whatever its section suggested.
    if (flags & OBK_SYM_WARNING) {
      type = N_WARNING;
    } else if (flags & OBK_SYM_DEBUGGING) {
      type = own_type;
    } else if (flags & OBK_SYM_GLOBAL) {
      type |= N_EXT;
    } else if (flags & OBK_SYM_LOCAL) {
      type &= static_cast<uint8_t>(~N_EXT);
    }
    if (flags & OBK_SYM_CONSTRUCTOR) {
      // The set types lie 0x12 above the plain ones: text, 4, becomes 0x16, and N_EXT falls away
      // with the mask.
      const uint8_t bits = type & N_TYPE;
      if (bits == N_ABS || bits == N_TEXT || bits == N_DATA || bits == N_BSS)
        type = static_cast<uint8_t>(bits + (N_SETA - N_ABS));
    }
    // Comes last because a weak type is a complete code, not section bits to combine with N_EXT.
    if (flags & OBK_SYM_WEAK) type = weak_type;

    t->header_put_32(strx, nlist);
    nlist[4] = type;
    nlist[5] = other;
    t->header_put_16(desc, nlist + 6);
    t->header_put_32(value, nlist + 8);
    s->udata.i = i;
  }

  ok = ok && obk_write(out.data(), static_cast<int64_t>(out.size()), h) ==
                 static_cast<int64_t>(out.size());
  ok = ok && aout_write_string_table(h, strings);
  _obk_strtab_free(strings);
  return ok;
}

bool aout_write_string_table(obk_handle* h, obk_strtab* table) {
  uint8_t size_word[4];
  // The size counts its own word, so a table without names is written as 4, which load_strings
  // accepts.
  h->target->header_put_32(_obk_strtab_size(table) + 4, size_word);
  if (obk_write(size_word, 4, h) != 4) return false;
  return _obk_strtab_emit(h, table);
}

namespace {

// A field that takes the addend its standard record cannot carry.
struct in_place_addend {
  const obk_reloc_howto* howto;
  uint32_t address;
  uint32_t addend;
};

bool is_std_kind(const obk_reloc_howto* howto) {
  return howto >= aout_std_howto_table && howto < aout_std_howto_table + AOUT_STD_HOWTO_COUNT;
}

}  // namespace

// Writes at the position the caller has set, and gives up before writing if an entry cannot be
// expressed. Records that refer to a symbol take its index from udata.i, so the symbols must have
// been written already.
bool aout_write_relocs(obk_handle* h, obk_section* s) {
  const uint32_t count = s->reloc_count;
  if (count == 0 || s->orelocation == nullptr) return true;
  aout_private_data* d = aout_data(h);
  const uint32_t size = d->reloc_entry_size;
  auto* block = static_cast<uint8_t*>(obk_pool_alloc_array(h, count, size));
  if (block == nullptr) return false;
  const bool big = h->target->header_byteorder == OBK_ENDIAN_BIG;
  std::vector<in_place_addend> addends;

  for (uint32_t i = 0; i < count; ++i) {
    const obk_reloc_entry* r = s->orelocation[i];
    uint8_t* record = block + static_cast<size_t>(i) * size;
    if (r == nullptr || r->howto == nullptr || r->sym_ptr_ptr == nullptr ||
        *r->sym_ptr_ptr == nullptr) {
      obk_set_error(OBK_ERR_INVALID_OP);
      _obk_error_report("%pB: attempt to write out unknown reloc type", h);
      obk_pool_release(h, block);
      return false;
    }
    const obk_symbol* sym = *r->sym_ptr_ptr;
    const obk_section* osec = sym->section->output_section != nullptr
                                  ? sym->section->output_section
                                  : sym->section;
    if (size == AOUT_STD_RELOC_SIZE) {
      // A relocation of another format takes the a.out kind of its field,
      // or none (reported) when it means more than its field: a GOT or PLT
      // kind has no a.out form.
      const obk_reloc_howto* howto = r->howto;
      uint32_t addend = r->addend;
      if (!is_std_kind(howto) && (howto = _obk_foreign_reloc_howto(h, r, &addend)) == nullptr) {
        obk_pool_release(h, block);
        return false;
      }
      aout_std_reloc_fields f{};
      f.address = r->address;
      f.length = howto->size;
      f.pcrel = howto->pc_relative;
      // The type number of a standard kind holds these flags as bits: 40, which is 8 + 32, sets
      // baserel and relative.
      f.baserel = (howto->type & 8) != 0;
      f.jmptable = (howto->type & 16) != 0;
      f.relative = (howto->type & 32) != 0;
      if (obk_is_abs_section(sym->section) && (sym->flags & OBK_SYM_SECTION_SYM)) {
        // The absolute section's own symbol: an offset from nothing.
        f.external = false;
        f.index = N_ABS;
      } else if (obk_is_com_section(osec) || (osec->flags & OBK_SEC_COMMON) ||
                 obk_is_abs_section(osec) || obk_is_und_section(osec) ||
                 (sym->flags & OBK_SYM_WEAK)) {
        f.external = true;
        f.index = sym->udata.i;
      } else {
        // The field of a record against a section holds the address, in
        // this file, of what it refers to.
        f.external = false;
        f.index = static_cast<uint32_t>(osec->target_index);
        // A symbol of value 0x10, in an input section placed 0x40 into an output section at
        // 0x3000, adds 0x3050 in all. On reading, translate_std takes the section's address off
        // again with an addend of -vma.
        addend += sym->value + osec->vma;
        if (sym->section->output_section != nullptr) addend += sym->section->output_offset;
      }
      if (addend != 0) addends.push_back({howto, r->address, addend});
      aout_encode_std_reloc(f, big, record);
    } else {
      aout_ext_reloc_fields f{};
      f.address = r->address;
      f.type = r->howto->type;
      f.addend = r->addend;
      if (sym->flags & OBK_SYM_SECTION_SYM) f.addend += osec->vma;
      if (obk_is_abs_section(sym->section)) {
        f.external = false;
        f.index = N_ABS;
      } else if (sym->flags & OBK_SYM_SECTION_SYM) {
        f.external = false;
        f.index = static_cast<uint32_t>(osec->target_index);
      } else {
        f.external = obk_is_und_section(sym->section) || (sym->flags & OBK_SYM_GLOBAL);
        f.index = sym->udata.i;
      }
      aout_encode_ext_reloc(f, big, record);
    }
  }
  const int64_t bytes = static_cast<int64_t>(count) * size;
  bool ok = obk_write(block, bytes, h) == bytes;
  obk_pool_release(h, block);
  // Standard records carry no addend: it goes into the fields, which the
  // section's contents have filled by now.
  for (const in_place_addend& a : addends)
    ok = ok && _obk_add_addend_in_place(h, s, a.howto, a.address, a.addend);
  return ok;
}
