// The .eh_frame_hdr section: in DWARF form a table of (initial location,
// FDE address) pairs sorted for binary search by run-time unwinders, in
// compact form a short header over the concatenated .eh_frame_entry
// sections, whose order and terminators are settled here too.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "obk/link/eh_internal.h"

namespace {

bool starts_with(const char* s, const char* prefix) {
  return std::strncmp(s, prefix, std::strlen(prefix)) == 0;
}

// The sec_info link is set when a .eh_frame_entry section is parsed and names the code that the
// entry describes. It has this meaning only for sections whose sec_info_type is
// OBK_SEC_INFO_EH_FRAME_ENTRY.
obk_section* entry_text(const obk_section* entry) {
  return static_cast<obk_section*>(elf_section_data(entry)->sec_info);
}

// The output section is followed without a null check, so the section must already be assigned to
// one; the sum is the final address once layout has set both numbers.
uint32_t output_address(const obk_section* sec) {
  return sec->output_section->vma + sec->output_offset;
}

// Writes eight bytes: 2 where the DWARF form writes 1, an encoding byte from the backend, two zero
// bytes and a 32-bit entry count.
bool write_compact_eh_frame_hdr(obk_handle* output, obk_link_info* info) {
  eh_lookup_table_info* hdr_info = eh_info(info);
  obk_section* sec = hdr_info->header_section;
  const obk_elf_backend_data* bed = get_elf_backend_data(output);
  if (sec->size != 8 || bed->compact_eh_encoding == nullptr)
    _obk_abort_internal(__FILE__, __LINE__, "write_compact_eh_frame_hdr");
  uint8_t contents[8] = {2, static_cast<uint8_t>(bed->compact_eh_encoding(info)), 0, 0};
  // Everything behind the header in the output section is counted as 8-byte entries, terminators
  // included: a section of 40 bytes gives (40 - 8) / 8 = 4.
  output->target->data_put_32((sec->output_section->size - 8) / 8, contents + 4);
  return obk_section_set_contents(output, sec->output_section, contents, sec->output_offset, 8);
}

}  // namespace

// Comparing with < keeps the order right for unsigned addresses, where a difference such as
// 0x90000000 - 0x10000000 would turn negative as an int. Equal starts are ordered by range,
// shorter first, because qsort is not stable.
int cmp_eh_hdr_entry(const void* a, const void* b) {
  const auto* p = static_cast<const eh_lookup_row*>(a);
  const auto* q = static_cast<const eh_lookup_row*>(b);
  if (p->initial_loc != q->initial_loc) return p->initial_loc < q->initial_loc ? -1 : 1;
  if (p->range != q->range) return p->range < q->range ? -1 : 1;
  return 0;
}

// The array holds section pointers, so qsort passes pointers to pointers. The key is the address
// of the described code, not of the entry section, so the code must have its output address by
// now.
int cmp_eh_frame_entry_text(const void* a, const void* b) {
  uint32_t x = output_address(entry_text(*static_cast<obk_section* const*>(a)));
  uint32_t y = output_address(entry_text(*static_cast<obk_section* const*>(b)));
  return x < y ? -1 : x > y ? 1 : 0;
}

// The value is the distance from the field itself to the target, so it holds wherever the image is
// loaded. The target is an output section, the location an input one. With .eh_frame at 0x2000 and
// the field at 0x1804 the value is 0x7fc; a target below the field wraps and reads back as a
// negative sdata4.
uint8_t _obk_elf_encode_eh_address(obk_handle*, obk_link_info*, obk_section* target,
                                   uint32_t offset, obk_section* location,
                                   uint32_t location_offset, uint32_t* value) {
  *value = target->vma + offset - (output_address(location) + location_offset);
  return DW_EH_PE_pcrel | DW_EH_PE_sdata4;
}

// False means there is no compact table to work on. Since sections can grow here, this has to run
// before _obk_elf_fixup_eh_frame_hdr turns sizes into offsets, but after the code has its
// addresses.
bool _obk_elf_eh_frame_entries_prune(obk_link_info* info) {
  eh_lookup_table_info* hdr_info = eh_info(info);
  if (!hdr_info->compact || hdr_info->array_count == 0) return false;
  obk_section** entries = hdr_info->u.compact.entries;
  uint32_t n = 0;
  // Compaction is done in place: n cannot pass i, so no pointer is overwritten before it is read.
  for (uint32_t i = 0; i < hdr_info->array_count; ++i)
    if ((entries[i]->flags & OBK_SEC_EXCLUDE) == 0) entries[n++] = entries[i];
  hdr_info->array_count = n;
  std::qsort(entries, n, sizeof(obk_section*), cmp_eh_frame_entry_text);
  for (uint32_t i = 0; i < n; ++i) {
    obk_section* sec = entries[i];
    bool terminate = i + 1 == n;
    if (!terminate) {
      const obk_section* text = entry_text(sec);
      // An entry covers addresses up to the start of the next one. Code at 0x1000 of size 0x40
      // followed by code at 0x1040 needs no terminator; if the next code starts at 0x1050, the gap
      // would otherwise be unwound with the wrong entry.
      terminate = output_address(text) + text->size != output_address(entry_text(entries[i + 1]));
    }
    if (terminate) {
      // Room for a can't-unwind entry after the code.
      sec->rawsize = sec->size;
      // The difference between size and rawsize is what later tells _obk_elf_eh_frame_entry_write
      // that a terminator has to be filled in.
      sec->size += 8;
    }
  }
  return true;
}

// The buffer must hold sec->size bytes, not just the input's rawsize, because the terminator is
// stored behind the input data. The table is checked before anything reaches the output.
bool _obk_elf_eh_frame_entry_write(obk_handle* output, obk_link_info* info, obk_section* sec,
                                   uint8_t* contents) {
  // A zero rawsize means that no terminator was reserved for this section.
  if (sec->rawsize == 0) sec->rawsize = sec->size;
  if (sec->sec_info_type != OBK_SEC_INFO_EH_FRAME_ENTRY) {
    _obk_assert_report(__FILE__, __LINE__);
    return false;
  }
  const obk_section* text = entry_text(sec);
  if ((sec->flags & OBK_SEC_EXCLUDE) != 0 || text == nullptr ||
      (text->flags & OBK_SEC_EXCLUDE) != 0)
    return true;

  const obk_target* t = output->target;
  // This lies below anything a 32-bit word can give, so the first entry passes the order check.
  int64_t last = INT64_MIN;
  // Each first word is relative to its own place; adding the offset puts them all on one base, the
  // section's start. Words 0x100 at offset 0 and 0xf8 at offset 8 both name 0x100, so the second
  // is refused as a duplicate.
  for (uint32_t at = 0; sec->rawsize - at >= 8; at += 8) {
    int64_t address = int64_t{at} + t->data_get_signed_32(contents + at);
    if (address <= last) {
      _obk_error_report("%pB: %pA not in order", sec->owner, sec);
      obk_set_error(OBK_ERR_BAD_VALUE);
      return false;
    }
    last = address;
  }
  // From the table's end to the end of the code, as the terminator holds it.
  uint32_t e = ((text->output_section->vma + text->output_offset + text->size) & ~1u) -
               (output_address(sec) + sec->rawsize);
  // The end of the code was rounded down to an even address, so an odd distance comes from an odd
  // address at the table's end.
  if (e & 1) {
    _obk_error_report("%pB: %pA invalid input section size", sec->owner, sec);
    obk_set_error(OBK_ERR_BAD_VALUE);
    return false;
  }
  // The distance counts from the table's end and last from its start, hence the added rawsize:
  // with 16 bytes of table and a distance of 0x20, last must stay below 0x30. The signed cast
  // allows for code placed below the table.
  if (last >= int64_t{static_cast<int32_t>(e)} + sec->rawsize) {
    _obk_error_report("%pB: %pA points past end of text section", sec->owner, sec);
    obk_set_error(OBK_ERR_BAD_VALUE);
    return false;
  }
  if (sec->size != sec->rawsize) {
    const obk_elf_backend_data* bed = get_elf_backend_data(output);
    if (sec->size != sec->rawsize + 8) _obk_assert_report(__FILE__, __LINE__);
    if (bed->cant_unwind_opcode == nullptr)
      _obk_abort_internal(__FILE__, __LINE__, "_obk_elf_eh_frame_entry_write");
    // The word lies exactly at rawsize, the point from which the distance was measured, so it
    // needs no further adjustment.
    t->data_put_32(e, contents + sec->rawsize);
    t->data_put_32(static_cast<uint32_t>(bed->cant_unwind_opcode(info)), contents + sec->rawsize + 4);
  }
  return obk_section_set_contents(output, sec->output_section, contents, sec->output_offset,
                                  sec->size);
}

// Expects the entries pruned and sorted. With no compact table or no header there is nothing to
// place, which counts as success.
bool _obk_elf_fixup_eh_frame_hdr(obk_link_info* info) {
  eh_lookup_table_info* hdr_info = eh_info(info);
  if (!hdr_info->compact || hdr_info->header_section == nullptr || hdr_info->array_count == 0)
    return true;
  obk_section** entries = hdr_info->u.compact.entries;
  obk_section* osec = entries[0]->output_section;
  uint32_t offset = 8;
  for (uint32_t i = 0; i < hdr_info->array_count; ++i) {
    obk_section* sec = entries[i];
    if (sec->output_section != osec) {
      _obk_error_report("invalid output section for .eh_frame_entry: %pA", sec->output_section);
      return false;
    }
    // Entries are packed behind the 8-byte header in sorted order: sizes 16 and 24 get offsets 8
    // and 24, and the next would start at 48.
    sec->output_offset = offset;
    offset += sec->size;
  }
  // The output section's pieces follow the sorted order.
  uint32_t pieces = 0;
  for (auto* p = static_cast<obk_link_order*>(osec->map_head); p != nullptr; p = p->next) {
    if (p->type != obk_indirect_link_order)
      _obk_abort_internal(__FILE__, __LINE__, "_obk_elf_fixup_eh_frame_hdr");
    p->offset = p->u.indirect.section->output_offset;
    if (p->u.indirect.section != hdr_info->header_section) ++pieces;
  }
  // The count differs when the output section holds a foreign piece or lacks one of the entries;
  // either would break the unbroken run of entries that the header's count describes.
  if (pieces != hdr_info->array_count) {
    _obk_error_report("invalid contents in %pA section", osec);
    return false;
  }
  return true;
}

bool _obk_elf_eh_frame_hdr_size(obk_handle* output, obk_link_info* info) {
  eh_lookup_table_info* hdr_info = eh_info(info);
  // The compact flag is tested first because the CIE table exists only in the DWARF arm of the
  // union.
  if (!hdr_info->compact && hdr_info->u.dwarf.cies != nullptr) {
    hash_table_delete(hdr_info->u.dwarf.cies);
    hdr_info->u.dwarf.cies = nullptr;
  }
  obk_section* sec = hdr_info->header_section;
  if (sec == nullptr) return false;
  sec->size = 8;
  // A count word and 8 bytes per FDE are added: 3 FDEs give 8 + 4 + 24 = 36, the same as the 12 +
  // 8 * 3 that the writer uses.
  if (info->eh_frame_hdr_type != OBK_EH_FRAME_HDR_COMPACT && hdr_info->u.dwarf.table)
    sec->size += 4 + hdr_info->u.dwarf.fde_count * 8;
  if (elf_tdata(output) != nullptr && elf_tdata(output)->o != nullptr)
    elf_tdata(output)->o->eh_frame_hdr = sec;
  return true;
}

bool _obk_elf_has_eh_frame_data(obk_link_info* info) {
  obk_section* o = obk_section_by_name(info->output_bfd, ".eh_frame");
  if (o == nullptr) return false;
  // Eight bytes or fewer cannot hold an FDE, whose length and CIE pointer alone fill them, so a
  // section with a bare terminator does not count.
  for (auto* p = static_cast<obk_link_order*>(o->map_head); p != nullptr; p = p->next)
    if (p->type == obk_indirect_link_order && p->u.indirect.section->size > 8 &&
        !obk_elf_section_discarded(p->u.indirect.section))
      return true;
  return false;
}

bool eh_frame_entry_present(obk_link_info* info) {
  for (obk_handle* in = info->input_bfds; in != nullptr; in = in->link.next)
    for (obk_section* o = in->sections; o != nullptr; o = o->next)
      if (starts_with(o->name, ".eh_frame_entry") && !obk_elf_section_discarded(o)) return true;
  return false;
}

bool _obk_elf_eh_frame_hdr_prepare(obk_link_info* info) {
  eh_lookup_table_info* hdr_info = eh_info(info);
  obk_section* sec = hdr_info->header_section;
  if (sec == nullptr) return true;
  const int kind = info->eh_frame_hdr_type;
  if ((sec->output_section != nullptr && obk_is_abs_section(sec->output_section)) ||
      kind == OBK_EH_FRAME_HDR_NONE ||
      (kind == OBK_EH_FRAME_HDR_DWARF && !_obk_elf_has_eh_frame_data(info)) ||
      (kind == OBK_EH_FRAME_HDR_COMPACT && !eh_frame_entry_present(info))) {
    sec->flags |= OBK_SEC_EXCLUDE;
    // Later steps take the null pointer as "no header": sizing returns false, while the fixup and
    // the write succeed without doing anything.
    hdr_info->header_section = nullptr;
    return true;
  }
  // Unwinders find the header through this symbol.
  obk_link_hash_entry* h = nullptr;
  if (!_obk_generic_link_add_one_symbol(info, sec->owner, "__GNU_EH_FRAME_HDR", OBK_SYM_LOCAL,
                                        sec, 0, nullptr, false, false, &h))
    return false;
  obk_elf_link_hash_entry* eh = elf_entry(h);
  eh->def_by_regular = 1;
  // The low two bits hold the visibility; the others are kept.
  eh->other = static_cast<uint8_t>((eh->other & ~3u) | STV_HIDDEN);
  get_elf_backend_data(info->output_bfd)->elf_backend_hide_symbol(info, eh, true);
  if (kind == OBK_EH_FRAME_HDR_DWARF) hdr_info->u.dwarf.table = true;
  return true;
}

bool _obk_elf_eh_frame_hdr_write(obk_handle* output, obk_link_info* info) {
  eh_lookup_table_info* hdr_info = eh_info(info);
  obk_section* sec = hdr_info->header_section;
  if (info->eh_frame_hdr_type == OBK_EH_FRAME_HDR_NONE || sec == nullptr) return true;
  if (info->eh_frame_hdr_type == OBK_EH_FRAME_HDR_COMPACT)
    return write_compact_eh_frame_hdr(output, info);

  const obk_target* t = output->target;
  const obk_elf_backend_data* bed = get_elf_backend_data(output);
  obk_section* eh_frame = obk_section_by_name(output, ".eh_frame");
  auto& dwarf = hdr_info->u.dwarf;
  // A table that lacks some FDEs would make a binary search miss them silently, so it is written
  // only when the collected rows match the FDE count. Otherwise the header shrinks to 8 bytes with
  // both table encodings omitted.
  const bool with_table = dwarf.array != nullptr && hdr_info->array_count == dwarf.fde_count;
  const uint32_t size = with_table ? 12 + dwarf.fde_count * 8 : 8;
  // A missing .eh_frame leaves the pointer null as well, so both failures share the exit that
  // releases the rows.
  auto* contents = eh_frame != nullptr ? static_cast<uint8_t*>(obk_checked_malloc(size)) : nullptr;
  if (contents == nullptr) {
    std::free(dwarf.array);
    dwarf.array = nullptr;
    return false;
  }

  uint32_t encoded = 0;
  contents[0] = 1;  // version
  contents[1] = bed->elf_backend_encode_eh_address(output, info, eh_frame, 0, sec, 4, &encoded);
  contents[2] = with_table ? DW_EH_PE_udata4 : DW_EH_PE_omit;
  contents[3] = with_table ? DW_EH_PE_datarel | DW_EH_PE_sdata4 : DW_EH_PE_omit;
  t->data_put_32(encoded, contents + 4);

  bool ok = true;
  if (with_table) {
    eh_lookup_row* rows = dwarf.array;
    const uint32_t base = sec->output_section->vma;
    t->data_put_32(dwarf.fde_count, contents + 8);
    std::qsort(rows, dwarf.fde_count, sizeof *rows, cmp_eh_hdr_entry);
    bool overlap = false;
    for (uint32_t i = 0; i < dwarf.fde_count; ++i) {
      // Both fields are stored relative to the output section's start: code at 0x1000 with a base
      // of 0x3000 gives 0xffffe000, read back as -0x2000.
      t->data_put_32(rows[i].initial_loc - base, contents + 12 + 8 * i);
      t->data_put_32(rows[i].fde - base, contents + 16 + 8 * i);
      // The sum is taken in 64 bits so that a range ending at the top of the address space does
      // not wrap to 0. Ranges that merely touch are no overlap.
      if (i != 0 && uint64_t{rows[i].initial_loc} <
                        uint64_t{rows[i - 1].initial_loc} + rows[i - 1].range)
        overlap = true;
    }
    if (overlap) {
      _obk_error_report(".eh_frame_hdr refers to overlapping FDEs");
      obk_set_error(OBK_ERR_BAD_VALUE);
      ok = false;
    }
  }
  if (!obk_section_set_contents(output, sec->output_section, contents, sec->output_offset, size))
    ok = false;
  std::free(contents);
  std::free(dwarf.array);
  dwarf.array = nullptr;
  return ok;
}

// The compact flag decides which arm of the union owns memory, so it must still match what was
// stored. Clearing the union makes a second call harmless.
void _obk_elf_eh_info_free(eh_lookup_table_info* hdr_info) {
  if (hdr_info->compact) {
    std::free(hdr_info->u.compact.entries);
  } else {
    if (hdr_info->u.dwarf.cies != nullptr) hash_table_delete(hdr_info->u.dwarf.cies);
    std::free(hdr_info->u.dwarf.array);
  }
  hdr_info->u = {};
  hdr_info->array_count = 0;
}
