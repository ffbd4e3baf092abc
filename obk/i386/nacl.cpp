// The Native Client layout of "elf32-i386-nacl": code segments end on a
// page boundary (a page-fill section of code-fill bytes closes them), and
// the file and program headers sit in the first read-only data segment
// rather than in front of the code.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "obk/i386/elf32_i386.h"
#include "obk/obk_link.h"

namespace {

// Reshapes the segment map for Native Client in three steps that share the map held in the file
// data. The first step, before section file positions are used, pads code segments to a page and
// moves the headers into a read-only data segment, which it places ahead of the first load. The
// second step needs the program headers filled in and brings a load with a lower address back in
// front. The last step finds the padding sections by their null owner and writes code fill at
// their file positions.
bool segment_is_code(const elf_segment_record* m) {
  if (m->p_flags_valid) return (m->p_flags & PF_X) != 0;
  for (uint32_t i = 0; i < m->count; ++i)
    if ((m->sections[i]->flags & OBK_SEC_CODE) != 0) return true;
  return false;
}

// A segment without sections passes this test, so the caller checks the count first.
bool segment_is_readonly_data(const elf_segment_record* m) {
  for (uint32_t i = 0; i < m->count; ++i) {
    const uint32_t f = m->sections[i]->flags;
    if ((f & OBK_SEC_READONLY) == 0 || (f & OBK_SEC_CODE) != 0) return false;
  }
  return true;
}

// The map record with one more section: the page-fill section that ends
// the code segment on a page boundary.  Null when memory runs out.
elf_segment_record* with_page_fill(obk_handle* abfd, elf_segment_record* m, uint32_t page) {
  const obk_section* last = m->sections[m->count - 1];
  const uint32_t end = last->vma + last->size;
  // The zeroed allocation leaves `owner` null. That is the mark by which
  // elf_nacl_final_write_processing later knows this section, so it must stay null.
  auto* fill = static_cast<obk_section*>(obk_pool_zalloc(abfd, sizeof(obk_section)));
  auto* info = static_cast<elf_section_info*>(obk_pool_zalloc(abfd, sizeof(elf_section_info)));
  if (fill == nullptr || info == nullptr) return nullptr;
  fill->vma = end;
  fill->lma = last->lma + last->size;
  // With a page of 0x1000 and an end of 0x10234, the fill is 0x1000 - 0x234 = 0xdcc bytes and ends
  // at 0x11000. An end already on a boundary would give a whole page, so the caller rules that
  // out.
  fill->size = page - end % page;
  fill->flags = OBK_SEC_ALLOC | OBK_SEC_LOAD | OBK_SEC_READONLY | OBK_SEC_CODE |
                OBK_SEC_LINKER_CREATED;
  fill->format_data = info;
  info->this_hdr.sh_type = SHT_PROGBITS;
  info->this_hdr.sh_flags = SHF_ALLOC | SHF_EXECINSTR;
  info->this_hdr.sh_addr = fill->vma;
  info->this_hdr.sh_size = fill->size;

  // The section array lies inside the record, so one more section takes a larger record. The
  // copied `next` keeps the rest of the list attached once the caller stores the copy in the old
  // record's place.
  auto* copy = static_cast<elf_segment_record*>(
      obk_pool_zalloc(abfd, static_cast<uint32_t>(elf_segment_record_size(m->count + 1))));
  if (copy == nullptr) return nullptr;
  std::memcpy(static_cast<void*>(copy), m, elf_segment_record_size(m->count));
  copy->sections[copy->count++] = fill;
  return copy;
}

// Returns the link that points at the record, so that the caller can unlink or replace it without
// treating the head as a special case. The result is null when the record is not in the list.
elf_segment_record** slot_of(elf_segment_record** head, const elf_segment_record* m) {
  for (elf_segment_record** pm = head; *pm != nullptr; pm = &(*pm)->next)
    if (*pm == m) return pm;
  return nullptr;
}

}  // namespace

bool elf_nacl_modify_segment_map(obk_handle* abfd, obk_link_info* info) {
  if (info != nullptr && info->user_phdrs) return true;
  elf_file_data* t = elf_tdata(abfd);
  if (t == nullptr || t->o == nullptr) return true;
  const obk_elf_backend_data* bed = get_elf_backend_data(abfd);
  const uint32_t page = bed->minpagesize;
  elf_segment_record** head = &t->o->seg_map;

  uint32_t header_size;
  if (info != nullptr) {
    header_size = static_cast<uint32_t>(abfd->target->sizeof_headers(abfd, info));
  } else {
    // Without link information the size is counted from the map: three segments in ELF32 give 52 +
    // 3 * 32 = 148 bytes.
    header_size = bed->s->sizeof_ehdr;
    for (elf_segment_record* m = *head; m != nullptr; m = m->next) header_size += bed->s->sizeof_phdr;
  }

  elf_segment_record* first_load = nullptr;
  elf_segment_record* header_segment = nullptr;
  for (elf_segment_record** pm = head; *pm != nullptr; pm = &(*pm)->next) {
    elf_segment_record* m = *pm;
    if (m->p_type != PT_LOAD) continue;
    // The test for a nonzero page guards the remainders below against division by zero.
    if (segment_is_code(m) && m->count > 0 && page != 0) {
      const obk_section* first = m->sections[0];
      const obk_section* last = m->sections[m->count - 1];
      if (first->vma % page == 0 && (last->vma + last->size) % page != 0) {
        OBK_ASSERT(!m->p_size_valid);
        elf_segment_record* copy = with_page_fill(abfd, m, page);
        if (copy == nullptr) return false;
        *pm = copy;
        // The old record is now out of the list, so `first_load` must take the copy; slot_of would
        // not find the old one.
        m = copy;
      }
    }
    // The first load is never a candidate for the headers. A later one qualifies if its first
    // section leaves room for them at the start of its page: with 148 header bytes and a page of
    // 0x1000, an address of 0x20100 leaves 256 bytes and fits, while 0x20000 leaves none.
    if (first_load == nullptr) {
      first_load = m;
    } else if (header_segment == nullptr && m->count > 0 && page != 0 &&
               m->sections[0]->lma % page >= header_size && segment_is_readonly_data(m)) {
      header_segment = m;
    }
  }
  // Without a candidate the headers stay where they were, but the page fills added above remain.
  if (header_segment == nullptr) return true;

  // Only the chosen segment carries the headers; loadable segments left
  // without sections go.
  bool first_load_kept = true;
  for (elf_segment_record** pm = slot_of(head, first_load); pm != nullptr && *pm != nullptr;) {
    elf_segment_record* m = *pm;
    if (m->p_type == PT_LOAD) {
      m->includes_filehdr = 0;
      m->includes_phdrs = 0;
      if (m->count == 0) {
        if (m == first_load) first_load_kept = false;
        *pm = m->next;
        // The link now holds the following record, so the loop looks at it again without
        // advancing.
        continue;
      }
    }
    pm = &m->next;
  }
  header_segment->includes_filehdr = 1;
  header_segment->includes_phdrs = 1;

  elf_segment_record* last_load = nullptr;
  for (elf_segment_record* m = *head; m != nullptr; m = m->next)
    if (m->p_type == PT_LOAD) last_load = m;
  if (first_load_kept && last_load != first_load && first_load != header_segment) {
    // The first load follows the last: the headers' segment comes first.
    elf_segment_record** pm = slot_of(head, first_load);
    *pm = first_load->next;
    // The first load has already been unlinked, so its `next` is free to be overwritten. Loads in
    // the order A, B, C, with the headers in B, become B, C, A.
    first_load->next = last_load->next;
    last_load->next = first_load;
  }
  return true;
}

bool elf_nacl_modify_program_headers(obk_handle* abfd, obk_link_info* info) {
  if (info != nullptr && info->user_phdrs) return true;
  elf_file_data* t = elf_tdata(abfd);
  if (t == nullptr || t->o == nullptr || t->phdr == nullptr) return true;
  elf_segment_record** head = &t->o->seg_map;
  const unsigned phnum = t->elf_header.e_phnum;

  elf_segment_record* with_headers = nullptr;
  unsigned i = 0;
  // The index runs in step with the map, since program header `i` is taken to describe the record
  // at position `i`.
  for (elf_segment_record* m = *head; m != nullptr && i < phnum; m = m->next, ++i)
    if (m->p_type == PT_LOAD && m->includes_filehdr) {
      with_headers = m;
      break;
    }
  if (with_headers == nullptr) return true;

  elf_segment_record* lower = nullptr;
  unsigned j = i + 1;
  // ELF wants loadable program headers in ascending address order. This looks for the first later
  // load that lies below the one with the headers.
  for (elf_segment_record* m = with_headers->next; m != nullptr && j < phnum; m = m->next, ++j)
    if (t->phdr[j].p_type == PT_LOAD && t->phdr[j].p_vaddr < t->phdr[i].p_vaddr) {
      lower = m;
      break;
    }
  if (lower == nullptr) return true;

  // The two records change places in the map.
  elf_segment_record** pa = slot_of(head, with_headers);
  elf_segment_record** pb = slot_of(head, lower);
  // Neighbours need their own case: exchanging the two `next` fields would leave one record
  // pointing at itself.
  if (with_headers->next == lower) {
    *pa = lower;
    with_headers->next = lower->next;
    lower->next = with_headers;
  } else {
    *pa = lower;
    *pb = with_headers;
    std::swap(with_headers->next, lower->next);
  }
  // The lower program header moves in front of the headers' one.
  const elf_program_header moved = t->phdr[j];
  for (unsigned k = j; k > i; --k) t->phdr[k] = t->phdr[k - 1];
  t->phdr[i] = moved;
  return true;
}

void elf_nacl_final_write_processing(obk_handle* abfd, int) {
  elf_file_data* t = elf_tdata(abfd);
  if (t == nullptr || t->o == nullptr) return;
  for (elf_segment_record* m = t->o->seg_map; m != nullptr; m = m->next) {
    // A page fill is added to a segment that already has a section, so a segment with fewer than
    // two cannot hold one.
    if (m->p_type != PT_LOAD || m->count < 2) continue;
    obk_section* sec = m->sections[m->count - 1];
    if (sec->owner != nullptr) continue;
    OBK_ASSERT((sec->flags & OBK_SEC_LINKER_CREATED) != 0);
    OBK_ASSERT((sec->flags & OBK_SEC_CODE) != 0);
    OBK_ASSERT(sec->size != 0);
    const obk_arch_info* arch = obk_arch_entry(abfd);
    // The fill buffer belongs to this function and is released after the write, whether or not
    // that succeeded.
    void* fill = arch != nullptr && arch->fill != nullptr
                     ? arch->fill(sec->size, abfd->target->byteorder == OBK_ENDIAN_BIG, true)
                     : nullptr;
    // A failed fill spoils the section-header offset, so that writing the
    // headers fails.
    if (fill == nullptr || obk_seek(abfd, sec->filepos, SEEK_SET) != 0 ||
        obk_write(fill, sec->size, abfd) != static_cast<int64_t>(sec->size))
      t->elf_header.e_shoff = ~0u;
    std::free(fill);
  }
}
