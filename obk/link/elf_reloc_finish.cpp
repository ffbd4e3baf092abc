// The last steps of the relocations of an ELF link: kept relocations against
// global symbols get the symbols' final `.symtab` indices and are sorted by
// offset (an insertion sort that is fast on the nearly sorted records the
// inputs give), and the combined dynamic relocation section is reordered so
// that relative relocations come first and the others are grouped by
// symbol.
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "obk/link/elf_final_link.h"

namespace {

constexpr const char* kSource = "obk/link/elf_reloc_finish.cpp";
constexpr size_t kRunBuffer = 96 * 1024;
// Bounds the stack copy of one record in sort_by_offset; elf_link_adjust_relocs aborts on a larger
// entry size before it sorts.
constexpr size_t kMaxRecord = 24;

// Reading byte by byte works at any alignment and on any host: the bytes 78 56 34 12 give
// 0x12345678.
uint32_t le32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}
uint32_t be32(const uint8_t* p) {
  return uint32_t{p[3]} | uint32_t{p[2]} << 8 | uint32_t{p[1]} << 16 | uint32_t{p[0]} << 24;
}

// Sorts records of elt_size bytes by the offset reader, keeping records of
// equal offset in their order.  False when the scratch buffer cannot be had.
bool sort_by_offset(uint8_t* base, size_t count, size_t elt_size,
                    uint32_t (*offset_of)(const uint8_t*)) {
  uint8_t* end = base + count * elt_size;
  // The first record of the smallest offset goes first: the backward scans
  // below stop at it without a bound check.
  uint32_t r_off = offset_of(base);
  uint8_t* loc = base;
  for (uint8_t* p = base + elt_size; p < end; p += elt_size) {
    const uint32_t r_off2 = offset_of(p);
    // The strict comparison picks the earliest of several records that share the smallest offset,
    // which keeps equal records in order.
    if (r_off2 < r_off) {
      r_off = r_off2;
      loc = p;
    }
  }
  if (loc != base) {
    uint8_t one[kMaxRecord];
    std::memcpy(one, loc, elt_size);
    // The records before the smallest one shift up by one slot rather than one of them being
    // swapped away, so their relative order survives.
    std::memmove(base + elt_size, base, static_cast<size_t>(loc - base));
    std::memcpy(base, one, elt_size);
  }
  uint8_t* buf = nullptr;
  // The first record is the minimum, so the first two are already in order and insertion can begin
  // with the third.
  for (uint8_t* p = base + 2 * elt_size; p < end; p += elt_size) {
    r_off = offset_of(p);
    loc = p - elt_size;
    while (r_off < offset_of(loc)) loc -= elt_size;
    // The scan stopped at a record whose offset is not greater, so the insertion point is just
    // behind it; an equal offset therefore lands after the earlier one.
    loc += elt_size;
    if (loc == p) continue;
    // A run of records that all go to the same place moves at once.  The
    // run must itself be in order, or records behind its first one would
    // never be looked at again.
    const size_t sortlen = static_cast<size_t>(p - loc);
    const uint32_t r_off_at = offset_of(loc);
    size_t runlen = elt_size;
    uint32_t r_off_runend = r_off;
    // With offsets 10 50 60 20 30 55, the record 20 belongs before 50; 30 joins the run because it
    // is below 50 and not below 20, and 55 ends it. The size condition ensures that the shorter of
    // the two blocks fits the scratch buffer: either the displaced block fits already, or the run
    // is kept from outgrowing it.
    while (p + runlen < end && (sortlen <= kRunBuffer || runlen + elt_size <= kRunBuffer)) {
      const uint32_t next = offset_of(p + runlen);
      if (!(next < r_off_at) || next < r_off_runend) break;
      runlen += elt_size;
      r_off_runend = next;
    }
    // The buffer is allocated at the first out-of-place record, so input that is already in order
    // needs no heap memory and cannot fail here.
    if (buf == nullptr) {
      buf = static_cast<uint8_t*>(std::malloc(kRunBuffer));
      if (buf == nullptr) {
        obk_set_error(OBK_ERR_MEMORY);
        return false;
      }
    }
    // Two adjacent blocks trade places, and only the shorter goes through the buffer. In 10 50 60
    // 20 30 both are two records long, so 50 60 is saved, 20 30 moves down, and 50 60 is written
    // behind it.
    if (runlen < sortlen) {
      std::memcpy(buf, p, runlen);
      std::memmove(loc + runlen, loc, sortlen);
      std::memcpy(loc, buf, runlen);
    } else {
      std::memcpy(buf, loc, sortlen);
      std::memmove(loc, p, runlen);
      std::memcpy(loc + runlen, buf, sortlen);
    }
    // The whole run is now in place; the loop's own step adds the last record, so the next p is
    // the first one behind the run.
    p += runlen - elt_size;
  }
  std::free(buf);
  return true;
}

}  // namespace

uint32_t _obk_elf_rel_offset_le32(const uint8_t* record) { return le32(record); }
uint32_t _obk_elf_rel_offset_be32(const uint8_t* record) { return be32(record); }
// These readers return the low 32 bits of an eight-byte offset field, which are its first four
// bytes in little-endian order and its last four in big-endian order.
uint32_t _obk_elf_rel_offset_le64(const uint8_t* record) { return le32(record); }
uint32_t _obk_elf_rel_offset_be64(const uint8_t* record) { return be32(record + 4); }

// Works in place on the output section's contents. Indices are written first, while record i still
// belongs to data->hashes[i], and only then may the records move. A null header means there is
// nothing to do and counts as success.
bool elf_link_adjust_relocs(obk_handle* output, obk_section* sec, elf_reloc_header_data* data,
                            bool sort, obk_link_info* info) {
  const obk_elf_backend_data* bed = get_elf_backend_data(output);
  elf_section_header* rel_hdr = data->hdr;
  if (rel_hdr == nullptr) return true;
  void (*swap_in)(obk_handle*, const uint8_t*, elf_internal_rela*);
  void (*swap_out)(obk_handle*, const elf_internal_rela*, uint8_t*);
  // The entry size alone tells whether the records carry addends, and the reader and writer are
  // chosen as a pair so that each record goes back in the layout it came from.
  if (rel_hdr->sh_entsize == bed->s->sizeof_rel) {
    swap_in = bed->s->swap_reloc_in;
    swap_out = bed->s->swap_reloc_out;
  } else if (rel_hdr->sh_entsize == bed->s->sizeof_rela) {
    swap_in = bed->s->swap_reloca_in;
    swap_out = bed->s->swap_reloca_out;
  } else {
    _obk_abort_internal(kSource, __LINE__, "elf_link_adjust_relocs");
  }
  const unsigned per = bed->s->int_rels_per_ext_rel;
  // One external record expands into at most three internal ones, the size of the irela array
  // below.
  if (per > 3) _obk_abort_internal(kSource, __LINE__, "elf_link_adjust_relocs");
  const unsigned shift = bed->s->arch_size == 32 ? 8 : 32;
  const uint32_t type_mask = bed->s->arch_size == 32 ? 0xff : 0xffffffffu;
  // Never past the records the section holds.
  const uint32_t held = rel_hdr->sh_size / rel_hdr->sh_entsize;
  const uint32_t count = data->count <= held ? data->count : held;

  if (data->hashes != nullptr) {
    uint8_t* erela = rel_hdr->contents;
    for (uint32_t i = 0; i < count && erela != nullptr; ++i, erela += rel_hdr->sh_entsize) {
      obk_elf_link_hash_entry* h = data->hashes[i];
      // An empty slot marks a record that needs no new symbol index; it is left as it stands.
      if (h == nullptr) continue;
      // An index of -2 during section garbage collection, without the keep-exported option, is
      // reported as a reference to a removed symbol and fails the link. Other negative indices
      // reach the assertion below, which reports and leaves that record unchanged.
      if (h->out_index == -2 && info->gc_sections && !info->gc_keep_exported) {
        _obk_error_report(
            "%pB:%pA: error: relocation references symbol %s which was removed by garbage "
            "collection",
            output, sec, h->root.root.string);
        _obk_error_report("%pB:%pA: error: try relinking with --gc-keep-exported enabled",
                          output, sec);
        obk_set_error(OBK_ERR_INVALID_OP);
        return false;
      }
      if (h->out_index < 0) {
        _obk_assert_report(kSource, __LINE__);
        continue;
      }
      elf_internal_rela irela[3];
      swap_in(output, erela, irela);
      for (unsigned j = 0; j < per; ++j)
        irela[j].r_info =
            (static_cast<uint32_t>(h->out_index) << shift) | (irela[j].r_info & type_mask);
      swap_out(output, irela, erela);
    }
  }
  // The back end's hook has to run before the sort, while the records and the hash slots still
  // correspond.
  if (bed->elf_backend_update_relocs != nullptr) bed->elf_backend_update_relocs(sec, data);

  if (sort && count != 0 && rel_hdr->contents != nullptr) {
    uint32_t (*offset_of)(const uint8_t*);
    const bool big = output->target->header_byteorder == OBK_ENDIAN_BIG;
    if (bed->s->arch_size == 32)
      offset_of = big ? _obk_elf_rel_offset_be32 : _obk_elf_rel_offset_le32;
    else
      offset_of = big ? _obk_elf_rel_offset_be64 : _obk_elf_rel_offset_le64;
    // A byte order that is neither big nor little would have picked a little-endian reader above,
    // so it is stopped here before any record is read.
    if (output->target->header_byteorder != OBK_ENDIAN_BIG &&
        output->target->header_byteorder != OBK_ENDIAN_LITTLE)
      _obk_abort_internal(kSource, __LINE__, "elf_link_adjust_relocs");
    if (rel_hdr->sh_entsize > kMaxRecord)
      _obk_abort_internal(kSource, __LINE__, "elf_link_adjust_relocs");
    if (!sort_by_offset(rel_hdr->contents, count, rel_hdr->sh_entsize, offset_of)) return false;
    // The slots no longer follow the records.
    std::free(data->hashes);
    // With no slots left, a later call on the same data skips the index step instead of pairing
    // slots with moved records.
    data->hashes = nullptr;
  }
  return true;
}

// First-pass order for qsort: relative relocations in front, then by symbol, then by offset. In
// this pass key holds the mask that isolates the symbol bits of r_info.
int _obk_elf_dynrel_order_by_symbol(const void* arg1, const void* arg2) {
  const auto* a = static_cast<const elf_dynrel_sort_record*>(arg1);
  const auto* b = static_cast<const elf_dynrel_sort_record*>(arg2);
  const bool ra = a->type_class == ELF_RELOC_CLASS_RELATIVE;
  const bool rb = b->type_class == ELF_RELOC_CLASS_RELATIVE;
  if (ra != rb) return ra ? -1 : 1;
  // With the 32-bit mask, 0x503 and 0x507 both become 0x500, so relocations of different types
  // against one symbol compare equal here and are ordered by offset.
  const uint32_t sa = a->rela[0].r_info & a->key, sb = b->rela[0].r_info & b->key;
  if (sa != sb) return sa < sb ? -1 : 1;
  if (a->rela[0].r_offset != b->rela[0].r_offset)
    return a->rela[0].r_offset < b->rela[0].r_offset ? -1 : 1;
  return 0;
}

// Second-pass order, used on the non-relative records only. By now key holds the lowest offset of
// the record's symbol group, so within a class the groups follow their first address and each
// group stays in offset order.
int _obk_elf_dynrel_order_by_class(const void* arg1, const void* arg2) {
  const auto* a = static_cast<const elf_dynrel_sort_record*>(arg1);
  const auto* b = static_cast<const elf_dynrel_sort_record*>(arg2);
  if (a->type_class != b->type_class) return a->type_class < b->type_class ? -1 : 1;
  if (a->key != b->key) return a->key < b->key ? -1 : 1;
  if (a->rela[0].r_offset != b->rela[0].r_offset)
    return a->rela[0].r_offset < b->rela[0].r_offset ? -1 : 1;
  return 0;
}

// Reads all records into a scratch array, sorts them in two passes and writes them back through
// the same input sections, whose output offsets may change. Returns the number of relative
// relocations at the front. A zero can mean that nothing was sorted or that no record is relative;
// *psec is set only when the records were sorted.
uint32_t _obk_elf_sort_dynamic_relocs(obk_handle* output, obk_link_info* info,
                                      obk_section** psec) {
  const obk_elf_backend_data* bed = get_elf_backend_data(output);
  const uint32_t rel_size = bed->s->sizeof_rel, rela_size = bed->s->sizeof_rela;
  obk_section* rela_dyn = obk_section_by_name(output, ".rela.dyn");
  obk_section* rel_dyn = obk_section_by_name(output, ".rel.dyn");
  auto non_empty = [](obk_section* s) { return s != nullptr && s->size != 0; };
  obk_section* dynamic_relocs;
  bool use_rela;
  if (non_empty(rela_dyn) && non_empty(rel_dyn)) {
    bool use_rela_initialised = false;
    use_rela = true;
    for (obk_section* s : {rela_dyn, rel_dyn}) {
      for (obk_link_order* lo = obk_first_link_order(s); lo != nullptr; lo = lo->next) {
        if (lo->type != obk_indirect_link_order) continue;
        const uint32_t size = lo->u.indirect.section->size;
        // When both sections have content, the input sizes decide the format. With 8-byte and
        // 12-byte records, 16 fits only the first and 36 only the second, 24 fits both and says
        // nothing, and 20 fits neither and is an error. If every size is ambiguous, the initial
        // choice of addend records stands.
        const bool by_rel = size % rel_size == 0, by_rela = size % rela_size == 0;
        if (by_rel && by_rela) continue;
        if (!by_rel && !by_rela) {
          _obk_error_report("%pB: unable to sort relocs - they are of an unknown size", output);
          obk_set_error(OBK_ERR_INVALID_OP);
          return 0;
        }
        if (use_rela_initialised && use_rela != by_rela) {
          _obk_error_report("%pB: unable to sort relocs - they are in more than one size",
                            output);
          obk_set_error(OBK_ERR_INVALID_OP);
          return 0;
        }
        use_rela = by_rela;
        use_rela_initialised = true;
      }
    }
    dynamic_relocs = use_rela ? rela_dyn : rel_dyn;
  } else if (non_empty(rela_dyn)) {
    dynamic_relocs = rela_dyn;
    use_rela = true;
  } else if (non_empty(rel_dyn)) {
    dynamic_relocs = rel_dyn;
    use_rela = false;
  } else {
    return 0;
  }
  const uint32_t ext_size = use_rela ? rela_size : rel_size;
  void (*swap_in)(obk_handle*, const uint8_t*, elf_internal_rela*) =
      use_rela ? bed->s->swap_reloca_in : bed->s->swap_reloc_in;
  void (*swap_out)(obk_handle*, const elf_internal_rela*, uint8_t*) =
      use_rela ? bed->s->swap_reloca_out : bed->s->swap_reloc_out;

  uint64_t total = 0;
  for (obk_link_order* lo = obk_first_link_order(dynamic_relocs); lo != nullptr; lo = lo->next)
    if (lo->type == obk_indirect_link_order) total += lo->u.indirect.section->size;
  // If the indirect inputs do not account for every byte of the section, something else lies in
  // it, and the records cannot be redistributed over the inputs.
  if (total != dynamic_relocs->size) return 0;
  const uint32_t count = dynamic_relocs->size / ext_size;
  if (count == 0) return 0;

  const unsigned per = bed->s->int_rels_per_ext_rel;
  // The record ends in an array whose length depends on the target, so elements are addressed by
  // this computed size and never by sizeof the struct.
  const size_t sort_elt = offsetof(elf_dynrel_sort_record, rela) + per * sizeof(elf_internal_rela);
  auto* block = static_cast<uint8_t*>(
      obk_checked_malloc_zeroed_array(count, static_cast<uint32_t>(sort_elt)));
  if (block == nullptr) {
    info->callbacks->warning(info, "not enough memory to sort relocations", nullptr, output,
                             nullptr, 0);
    return 0;
  }
  auto record = [&](size_t i) {
    return reinterpret_cast<elf_dynrel_sort_record*>(block + i * sort_elt);
  };
  const uint32_t symbol_mask = bed->s->arch_size == 32 ? ~0xffu : 0;
  const unsigned octets = obk_arch_octets_per_unit(output);
  auto type_class = bed->elf_backend_reloc_type_class != nullptr
                        ? bed->elf_backend_reloc_type_class
                        : obk_elf_reloc_type_class_normal;

  for (obk_link_order* lo = obk_first_link_order(dynamic_relocs); lo != nullptr; lo = lo->next) {
    if (lo->type != obk_indirect_link_order) continue;
    obk_section* o = lo->u.indirect.section;
    if ((o->flags & OBK_SEC_HAS_CONTENTS) == 0 && o->size != 0) {
      // Relocations handled as ordinary data: nothing can be sorted.
      std::free(block);
      return 0;
    }
    if (o->contents == nullptr) continue;
    // Records are placed by their position in the output section, not by list order: an input at
    // output offset 24 with 12-byte records and one octet per unit starts at index 2.
    const uint64_t first = uint64_t{o->output_offset} * octets / ext_size;
    for (uint64_t at = 0, i = first; at + ext_size <= o->size && i < count;
         at += ext_size, ++i) {
      elf_dynrel_sort_record* s = record(i);
      swap_in(output, o->contents + at, s->rela);
      s->type_class = static_cast<uint32_t>(type_class(info, o, s->rela));
      // Each record carries the mask itself because a qsort comparator receives no other argument.
      s->key = symbol_mask;
    }
  }

  std::qsort(block, count, sort_elt, _obk_elf_dynrel_order_by_symbol);
  uint32_t relative = 0;
  // The first pass put the relative records in front, so counting up to the first other class
  // finds them all. They keep this order, as the second sort starts behind them.
  while (relative < count && record(relative)->type_class == ELF_RELOC_CLASS_RELATIVE)
    ++relative;
  elf_dynrel_sort_record* leader = nullptr;
  for (uint32_t i = relative; i < count; ++i) {
    elf_dynrel_sort_record* s = record(i);
    // Records of one symbol are adjacent and in offset order, so the first of each group has its
    // lowest offset, and that becomes the key of the whole group. The key stops being a mask here,
    // which is why this test uses symbol_mask. With offsets 0x40 and 0x90 for one symbol and 0x60
    // for another, the keys are 0x40, 0x40 and 0x60.
    if (leader == nullptr || ((s->rela[0].r_info ^ leader->rela[0].r_info) & symbol_mask) != 0)
      leader = s;
    s->key = leader->rela[0].r_offset;
  }
  if (count > relative)
    std::qsort(block + relative * sort_elt, count - relative, sort_elt,
               _obk_elf_dynrel_order_by_class);

  obk_elf_link_hash_table* htab = obk_elf_link_table(info);
  obk_section* srelplt = htab != nullptr ? htab->srelplt : nullptr;
  if (srelplt != nullptr && srelplt->output_section == dynamic_relocs) {
    uint32_t plt_records = 0;
    // Counts the unbroken run of PLT records at the end of the sorted array. The list is changed
    // only if that run fills the PLT relocation section exactly, because only then will the
    // section get back precisely those records.
    for (uint32_t i = count; i > 0 && record(i - 1)->type_class == ELF_RELOC_CLASS_PLT; --i)
      ++plt_records;
    if (plt_records != 0 && srelplt->size == uint64_t{plt_records} * ext_size) {
      // The PLT relocations stay together at the end, where the PLT's own
      // tags point.
      obk_link_order* prev = nullptr;
      obk_link_order* lo = obk_first_link_order(dynamic_relocs);
      for (; lo != nullptr; prev = lo, lo = lo->next)
        if (lo->type == obk_indirect_link_order && lo->u.indirect.section == srelplt) break;
      // An entry that is already last needs no move. Otherwise it is unlinked, with the list head
      // as a special case when it has no predecessor, and appended, and the tail pointer must
      // follow.
      if (lo != nullptr && lo->next != nullptr) {
        if (prev != nullptr)
          prev->next = lo->next;
        else
          dynamic_relocs->map_head = lo->next;
        auto* tail = static_cast<obk_link_order*>(dynamic_relocs->map_tail);
        tail->next = lo;
        lo->next = nullptr;
        dynamic_relocs->map_tail = lo;
      }
    }
  }

  uint32_t consumed = 0;
  for (obk_link_order* lo = obk_first_link_order(dynamic_relocs); lo != nullptr; lo = lo->next) {
    if (lo->type != obk_indirect_link_order) continue;
    obk_section* o = lo->u.indirect.section;
    // Inputs are refilled in list order from the sorted array, so a section generally receives
    // records other than the ones it brought. Its offset is recomputed to match: with 12-byte
    // records and one octet per unit, a section of two records at offset 0 puts the next one at
    // 24.
    o->output_offset = consumed * ext_size / octets;
    for (uint64_t at = 0; at + ext_size <= o->size && consumed < count; at += ext_size) {
      if (o->contents != nullptr) swap_out(output, record(consumed)->rela, o->contents + at);
      ++consumed;
    }
  }
  std::free(block);
  *psec = dynamic_relocs;
  return relative;
}
