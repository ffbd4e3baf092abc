// File positions of a written ELF file: every header gets its offset,
// executables and shared objects get their program headers from the
// segment plan (written at once), and the symbol tables go behind
// everything else.  Relocation sections, sections still to be compressed
// and `.shstrtab` are placed when the file is written.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "obk/elfout/internal.h"

namespace {

// Stored in `sh_offset` to mark a header whose position is decided only when the file is written.
constexpr int64_t kLater = -1;

bool is_tbss(const obk_section* s) {
  return (s->flags & (OBK_SEC_THREAD_LOCAL | OBK_SEC_LOAD)) == OBK_SEC_THREAD_LOCAL;
}

// Headers whose size is known only when the file is written, and the
// writer's own tables.
bool placed_later(const elf_file_data* t, unsigned i, const elf_section_header* hdr) {
  // A relocation header with no library section behind it was made by the writer for another
  // section. A library section that itself holds relocations has `section` set and is placed now.
  if ((hdr->sh_type == SHT_REL || hdr->sh_type == SHT_RELA) && hdr->section == nullptr) return true;
  if (hdr->section != nullptr && (hdr->section->flags & OBK_SEC_ELF_COMPRESS)) return true;
  if (t->symtab_section != 0 && i == t->symtab_section) return true;
  if (t->symtab_shndx_list != nullptr && i == t->symtab_shndx_list->ndx) return true;
  if (t->o->strtab_section != 0 && i == t->o->strtab_section) return true;
  return i == t->o->shstrtab_section;
}

// The size a section takes in a segment: a `.tbss` outside PT_TLS takes
// none.
uint32_t effective_size(const elf_section_header* h, const elf_program_header* p) {
  // A `.tbss` of 0x20 bytes counts as 0x20 in PT_TLS but as 0 in a PT_LOAD, where the next section
  // may use the same addresses.
  if (h->sh_type == SHT_NOBITS && (h->sh_flags & SHF_TLS) && p->p_type != PT_TLS) return 0;
  return h->sh_size;
}

// Tests whether an allocated section fits in the segment's file range and, on request, its address
// range. NOBITS sections skip the file test, having no bytes there.
bool in_segment(const elf_section_header* h, const elf_program_header* p, bool check_vma) {
  if ((h->sh_flags & SHF_ALLOC) == 0) return false;
  uint64_t size = effective_size(h, p);
  // The start is compared first so the subtraction cannot go below zero, and the sum is made in 64
  // bits so it cannot wrap. With an offset of 0x1000 and 0x200 file bytes, 0x100 bytes at 0x1100
  // just fit; 0x101 do not.
  if (h->sh_type != SHT_NOBITS &&
      !(h->sh_offset >= p->p_offset &&
        static_cast<uint64_t>(h->sh_offset - p->p_offset) + size <= p->p_filesz))
    return false;
  if (check_vma &&
      !(h->sh_addr >= p->p_vaddr && uint64_t{h->sh_addr} - p->p_vaddr + size <= p->p_memsz))
    return false;
  return true;
}

void print_segment_record(const elf_segment_record* m) {
  // Pending normal output is flushed first so the listing on stderr appears after it.
  std::fflush(stdout);
  const char* name = _obk_elf_segment_type_name(m->p_type);
  char buf[32];
  if (name == nullptr) {
    // A type without a name is shown relative to its reserved range: 0x70000001 prints as
    // `LOPROC+0000001`.
    if (m->p_type >= 0x70000000 && m->p_type <= 0x7fffffff)
      std::snprintf(buf, sizeof buf, "LOPROC+%7.7x", m->p_type - 0x70000000);
    else if (m->p_type >= 0x60000000 && m->p_type <= 0x6fffffff)
      std::snprintf(buf, sizeof buf, "LOOS+%7.7x", m->p_type - 0x60000000);
    else
      std::snprintf(buf, sizeof buf, "%8.8x", m->p_type);
    name = buf;
  }
  std::fprintf(stderr, "%s:", name);
  for (uint32_t i = 0; i < m->count; ++i) std::fprintf(stderr, " %s", m->sections[i]->name);
  std::fputc('\n', stderr);
  std::fflush(stderr);
}

bool write_zeros(obk_handle* abfd, int64_t at, uint64_t count) {
  if (obk_seek(abfd, at, SEEK_SET) != 0) return false;
  static const uint8_t zeros[4096] = {};
  // Writes blocks of up to 4096 bytes: 10000 zeros go out as 4096, 4096 and 1808. A short write
  // counts as a failure.
  while (count > 0) {
    int64_t n = count > sizeof zeros ? static_cast<int64_t>(sizeof zeros) : static_cast<int64_t>(count);
    if (obk_write(zeros, n, abfd) != n) return false;
    count -= static_cast<uint64_t>(n);
  }
  return true;
}

// A relocatable file has no program headers.
void place_relocatable(obk_handle* abfd) {
  elf_file_data* t = elf_tdata(abfd);
  // With no program headers, the sections start right behind the file header and follow in index
  // order.
  int64_t off = get_elf_backend_data(abfd)->s->sizeof_ehdr;
  for (unsigned i = 1; i < t->num_elf_sections; ++i) {
    elf_section_header* hdr = t->elf_sect_ptr[i];
    if (hdr == nullptr) continue;
    if (placed_later(t, i, hdr))
      hdr->sh_offset = kLater;
    else
      off = _obk_elf_place_section_at(hdr, off, true);
  }
  t->o->next_file_pos = off;
}

// The layout of the loadable segments as it goes: the program headers'
// room and the next file offset.
struct load_layout {
  obk_handle* abfd;
  const obk_elf_backend_data* bed;
  const elf_class_info* cls;
  elf_file_data* t;
  elf_output_data* o;
  elf_file_header* ehdr;
  bool paged;
  bool core;
  bool copy;  // a copy, not a link: sections are checked against their addresses
  uint32_t n = 0;           // program headers
  // This changes meaning on the way: `count_program_headers` stores the total header room
  // requested, and `start_after_headers` reduces it to the part beyond the real headers.
  uint32_t header_pad = 0;  // room asked for beyond the headers
  int64_t need = 0;         // bytes of the program headers
  // A PT_LOAD record with its own alignment overwrites this, and the value carries over to the
  // segments after it.
  uint32_t maxpagesize = 1;
  int64_t off = 0;
  unsigned pt_load_count = 0;  // paged PT_LOAD records so far
};

// What placing one segment keeps until its sections are placed.
struct segment_start {
  bool no_contents = false;  // every section is NOBITS
  int64_t off_adjust = 0;    // taken back once the sections are placed
};

// One program header per record of the plan, in the file header.
void count_program_headers(load_layout& L) {
  for (elf_segment_record* m = L.o->seg_map; m != nullptr; m = m->next) {
    ++L.n;
    // If several records ask for header room, the last nonzero request counts.
    if (m->header_size != 0) L.header_pad = m->header_size;
  }
  L.ehdr->e_phoff = L.n > 0 ? L.cls->sizeof_ehdr : 0;
  L.ehdr->e_phentsize = L.n > 0 ? L.cls->sizeof_phdr : 0;
  L.ehdr->e_phnum = L.n;
  L.need = int64_t{L.n} * L.cls->sizeof_phdr;
  // -1 means no size has been fixed yet. A size fixed earlier may be larger than needed; one that
  // is too small is reported.
  if (L.o->program_header_size == -1)
    L.o->program_header_size = L.need;
  else if (L.o->program_header_size < L.need)
    _obk_assert_report(__FILE__, __LINE__);
}

bool allocate_program_headers(load_layout& L) {
  if (L.o->program_header_size % L.cls->sizeof_phdr != 0) _obk_assert_report(__FILE__, __LINE__);
  // Room for what the size says, and never less than the records need.
  int64_t room = L.o->program_header_size / L.cls->sizeof_phdr;
  if (room < L.n) room = L.n;
  auto* phdrs = static_cast<elf_program_header*>(
      obk_pool_zalloc_array(L.abfd, static_cast<uint32_t>(room), sizeof(elf_program_header)));
  if (phdrs == nullptr) return false;
  // The pool returns zeroed headers, and the steps below rely on that when they OR in flags and
  // add up sizes.
  L.t->phdr = phdrs;
  return true;
}

// The first segment starts behind the headers and the room reserved for
// them.
void start_after_headers(load_layout& L) {
  // An unpaged file uses 1, which makes every offset agree with every address.
  L.maxpagesize = L.paged ? L.bed->maxpagesize : 1;
  if (L.maxpagesize == 0) L.maxpagesize = 1;
  L.off = L.cls->sizeof_ehdr + L.need;
  if (L.header_pad < L.off) {
    L.header_pad = 0;
  } else {
    // With a 52-byte file header and three 32-byte program headers the offset is 148. A request
    // for 256 bytes leaves a pad of 108 and moves the offset to 256; a request below 148 adds
    // nothing.
    L.header_pad -= static_cast<uint32_t>(L.off);
    L.off += L.header_pad;
  }
}

void sort_segment_sections(const load_layout& L, elf_segment_record* m) {
  // Notes of a core file keep the order of the plan, because `place_in_segment` treats the first
  // section as the one that holds them.
  if (m->count <= 1 || (m->p_type == PT_NOTE && L.ehdr->e_type == ET_CORE)) return;
  std::vector<obk_section*> sorted(m->sections, m->sections + m->count);
  // The sort is stable, so sections that compare equal stay in the plan's order.
  std::stable_sort(sorted.begin(), sorted.end(), [](obk_section* a, obk_section* b) {
    return _obk_elf_section_order(&a, &b) < 0;
  });
  std::copy(sorted.begin(), sorted.end(), m->sections);
}

// Type, flags, addresses and alignment as the record gives them.
void start_program_header(load_layout& L, const elf_segment_record* m, elf_program_header* p) {
  p->p_type = m->p_type;
  p->p_flags = m->p_flags;
  // The segment is taken to begin at its first section, so the sections must be sorted by now.
  // `cover_headers` moves the address down if the headers belong to the segment.
  p->p_vaddr = m->p_vaddr_offset + (m->count > 0 ? m->sections[0]->vma : 0);
  if (m->p_paddr_valid)
    p->p_paddr = m->p_paddr;
  else if (m->count == 0)
    p->p_paddr = 0;
  else
    p->p_paddr = m->sections[0]->lma + m->p_vaddr_offset;

  if (p->p_type == PT_LOAD && L.paged) {
    if (m->p_align_valid) L.maxpagesize = m->p_align;
    p->p_align = L.maxpagesize;
    ++L.pt_load_count;
  } else if (m->p_align_valid) {
    p->p_align = m->p_align;
  } else if (m->count == 0) {
    p->p_align = 1u << L.cls->log_file_align;
  } else {
    // Zero is a starting point that `place_in_segment` raises to the largest alignment among the
    // sections.
    p->p_align = 0;
  }
}

// A loadable segment starts where its file offset agrees with its address
// modulo its alignment; the sections of other kinds of segment get the
// types those segments imply.
bool align_segment_start(load_layout& L, const elf_segment_record* m, const elf_program_header* p,
                         segment_start* s) {
  if (p->p_type == PT_LOAD && m->count > 0) {
    uint64_t align;
    if (m->p_align_valid) {
      align = p->p_align;
    } else {
      unsigned power = 0;
      for (uint32_t i = 0; i < m->count; ++i)
        if (m->sections[i]->alignment_power > power) power = m->sections[i]->alignment_power;
      // Without an explicit alignment, the strictest section decides, but never with less than the
      // page size: a power of 4 gives 16, which a 0x1000-byte page size raises to 0x1000.
      align = uint64_t{1} << power;
      if (align < L.maxpagesize) align = L.maxpagesize;
    }
    for (uint32_t i = 0; i < m->count; ++i)
      if ((m->sections[i]->flags & (OBK_SEC_LOAD | OBK_SEC_HAS_CONTENTS)) == 0)
        elfout::header_of(m->sections[i])->sh_type = SHT_NOBITS;
    // The types have been settled by the loop above, so sections with neither load nor contents
    // flags count as NOBITS here.
    s->no_contents = true;
    for (uint32_t i = 0; i < m->count; ++i)
      if (elfout::header_of(m->sections[i])->sh_type != SHT_NOBITS) {
        s->no_contents = false;
        break;
      }
    // For address 0x401234, offset 0x500 and alignment 0x1000 the bias is 0xd34, which moves the
    // offset to 0x1234, equal to the address in its low 12 bits.
    s->off_adjust = static_cast<int64_t>(
        elfout::offset_bias(p->p_vaddr, static_cast<uint64_t>(L.off), align));
    // Here a later PT_LOAD must not start in the file page where the previous data ended. With
    // 0x1000-byte pages, offset 0x1100 and a bias of 0x200, both lie in page 1, so a page is added
    // and the segment starts at 0x2300.
    if ((L.bed->flags & ELF_BED_NO_PAGE_ALIAS) && L.pt_load_count > 1 &&
        L.off % L.maxpagesize != 0 &&
        L.off / L.maxpagesize == (L.off + s->off_adjust) / L.maxpagesize)
      s->off_adjust += L.maxpagesize;
    L.off += s->off_adjust;
    // The adjustment is remembered only for a segment made up of NOBITS sections. `place_segment`
    // then takes it back, so such a segment uses up no file space.
    if (!s->no_contents) s->off_adjust = 0;
  } else if (p->p_type == PT_DYNAMIC && m->count > 1 &&
             std::strcmp(m->sections[0]->name, ".dynamic") != 0) {
    _obk_error_report(
        "%pB: The first section in the PT_DYNAMIC segment is not the .dynamic section", L.abfd);
    // The dynamic loader reads the dynamic entries from the start of this segment, so `.dynamic`
    // has to come first in it.
    obk_set_error(OBK_ERR_BAD_VALUE);
    return false;
  } else if (p->p_type == PT_NOTE) {
    for (uint32_t i = 0; i < m->count; ++i) elfout::header_of(m->sections[i])->sh_type = SHT_NOTE;
  }
  return true;
}

// The file header and the program headers at the start of the segment
// that includes them.
bool cover_headers(const load_layout& L, const elf_segment_record* m, elf_program_header* p) {
  const elf_class_info* cls = L.cls;
  const int64_t off = L.off;
  p->p_offset = 0;
  p->p_filesz = 0;
  p->p_memsz = 0;
  if (m->includes_filehdr) {
    if (!m->p_flags_valid) p->p_flags |= PF_R;
    p->p_filesz = cls->sizeof_ehdr;
    p->p_memsz = cls->sizeof_ehdr;
    if (m->count > 0) {
      // The headers take up the `off` bytes in front of the first section, so its address must be
      // at least that large; otherwise the subtraction below would wrap. With the first section at
      // 0x1094 and 0x94 bytes of headers, the segment starts at 0x1000.
      if (p->p_vaddr < off || (!m->p_paddr_valid && p->p_paddr < off)) {
        _obk_error_report("%pB: not enough room for program headers, try linking with -N",
                          L.abfd);
        obk_set_error(OBK_ERR_BAD_VALUE);
        return false;
      }
      p->p_vaddr -= static_cast<uint32_t>(off);
      if (!m->p_paddr_valid) p->p_paddr -= static_cast<uint32_t>(off);
    }
  }
  if (m->includes_phdrs) {
    if (!m->p_flags_valid) p->p_flags |= PF_R;
    if (!m->includes_filehdr) {
      // Without the file header, the segment begins at the program headers, so the address moves
      // down by the distance from there to the first section: 148 - 52 = 96 bytes.
      p->p_offset = cls->sizeof_ehdr;
      if (m->count > 0) {
        p->p_vaddr -= static_cast<uint32_t>(off - p->p_offset);
        if (!m->p_paddr_valid) p->p_paddr -= static_cast<uint32_t>(off - p->p_offset);
      }
    }
    p->p_filesz += static_cast<uint32_t>(L.need);
    p->p_memsz += static_cast<uint32_t>(L.need);
    if (m->count > 0) {
      p->p_filesz += L.header_pad;
      p->p_memsz += L.header_pad;
    }
  }
  return true;
}

// Where the file image of a loaded segment starts: at the offset reached,
// or at the headers it includes, the gap up to the offset being part of
// it.
void start_file_image(const load_layout& L, const elf_segment_record* m, elf_program_header* p,
                      const segment_start& s) {
  if (p->p_type != PT_LOAD && !(p->p_type == PT_NOTE && L.core)) return;
  if (!m->includes_filehdr && !m->includes_phdrs) {
    p->p_offset = static_cast<uint32_t>(L.off);
  } else {
    // Alignment may have left space between the headers and the first section. Counting it here
    // makes the segment's end meet that section; the file size stays put when no contents follow.
    uint32_t gap = static_cast<uint32_t>(L.off - (int64_t{p->p_offset} + p->p_filesz));
    if (!s.no_contents) p->p_filesz += gap;
    p->p_memsz += gap;
  }
}

// A section of a loaded segment starts at its load address: space before
// it is memory of the segment, and file room too when the section has
// contents.
bool reach_load_address(load_layout& L, obk_section* sec, const elf_section_header* h,
                        elf_program_header* p) {
  uint32_t p_start = p->p_paddr;
  uint32_t p_end = p_start + p->p_memsz;
  uint32_t s_start = sec->lma;
  uint32_t adjust = s_start - p_end;
  // A load address below the end reached so far, or an end that wrapped past 32 bits, leaves no
  // valid gap. The section's load address is then moved to that end, with a message, and the
  // layout goes on.
  if (adjust != 0 && (s_start < p_end || p_end < p_start)) {
    _obk_error_report("%pB: section %pA lma %#llx adjusted to %#llx", L.abfd, sec,
                      static_cast<unsigned long long>(s_start),
                      static_cast<unsigned long long>(p_end));
    adjust = 0;
    sec->lma = p_end;
  }
  // The gap counts as memory in every case: with the segment's end at 0x1234 and the section at
  // 0x1240, 0xc bytes are added.
  p->p_memsz += adjust;
  if (h->sh_type != SHT_NOBITS) {
    // Take 0x100 file bytes, 0x180 memory bytes and a gap of 0x10. Memory is now 0x190, but the
    // file would reach only 0x110, so 0x90 zeros are written and both sizes become 0x190.
    if (uint64_t{p->p_filesz} + adjust < p->p_memsz) {
      // Contents behind NOBITS space: the space takes file room, zeroed.
      adjust = p->p_memsz - p->p_filesz;
      if (!write_zeros(L.abfd, L.off, adjust)) return false;
    }
    L.off += adjust;
    p->p_filesz += adjust;
  }
  return true;
}

// One section of the segment: its file offset, and what it adds to the
// segment's sizes, alignment and flags.
bool place_in_segment(load_layout& L, const elf_segment_record* m, elf_program_header* p,
                      uint32_t i) {
  obk_section* sec = m->sections[i];
  elf_section_header* h = elfout::header_of(sec);
  const uint64_t align = uint64_t{1} << sec->alignment_power;

  // A `.tbss` is passed over in a PT_LOAD, where it takes no room, but lined up in PT_TLS, where
  // its size counts.
  if ((p->p_type == PT_LOAD || p->p_type == PT_TLS) &&
      (h->sh_type != SHT_NOBITS ||
       ((h->sh_flags & SHF_ALLOC) && ((h->sh_flags & SHF_TLS) == 0 || p->p_type == PT_TLS))) &&
      !reach_load_address(L, sec, h, p))
    return false;

  if (p->p_type == PT_NOTE && L.core) {
    if (i == 0) {
      h->sh_offset = sec->filepos = L.off;
      L.off += h->sh_size;
      p->p_filesz = h->sh_size;
      // Core notes are read from the file and not mapped, so the segment has no memory size.
      p->p_memsz = 0;
      p->p_align = 1;
    } else {
      // Only the first section holds the notes; the others are not
      // written.
      sec->filepos = 0;
      sec->size = 0;
      sec->flags = 0;
      return true;
    }
  } else {
    if (p->p_type == PT_LOAD) {
      h->sh_offset = sec->filepos = L.off;
      // A NOBITS section is given the current offset, but the next section gets the same one.
      if (h->sh_type != SHT_NOBITS) L.off += h->sh_size;
    } else if (h->sh_type == SHT_NOBITS && (h->sh_flags & SHF_TLS) && h->sh_offset == 0) {
      // A `.tbss` no PT_LOAD has placed gets a nominal offset that agrees with its address;
      // `L.off` does not move, since no bytes are written for it.
      h->sh_offset = sec->filepos =
          L.off + static_cast<int64_t>(elfout::offset_bias(h->sh_addr, L.off, align));
    }
    if (h->sh_type != SHT_NOBITS) {
      p->p_filesz += h->sh_size;
      if (h->sh_flags & SHF_ALLOC) p->p_memsz += h->sh_size;
    } else if (h->sh_flags & SHF_ALLOC) {
      if (p->p_type == PT_TLS || (h->sh_flags & SHF_TLS) == 0) p->p_memsz += h->sh_size;
    }
    // A paged PT_LOAD keeps the page alignment given at its start; other segments grow to their
    // strictest section unless the record fixes the value.
    if (align > p->p_align && !m->p_align_valid && (p->p_type != PT_LOAD || !L.paged))
      p->p_align = static_cast<uint32_t>(align);
  }
  if (!m->p_flags_valid) {
    p->p_flags |= PF_R;
    if (h->sh_flags & SHF_EXECINSTR) p->p_flags |= PF_X;
    if (h->sh_flags & SHF_WRITE) p->p_flags |= PF_W;
  }
  return true;
}

// Every section of a loaded segment lies in it.  A copy (no link) also
// checks that each section with contents lies in the segment's file image
// where the segment maps its address: a loader would find it elsewhere
// otherwise.
bool check_segment_sections(const load_layout& L, elf_segment_record* m,
                            const elf_program_header* p, int j) {
  // Two neighbouring sections with the same address that both take space are overlays. Their
  // addresses cannot all fit one linear range, so the address tests are switched off for the whole
  // segment.
  bool check_vma = true;
  for (uint32_t i = 1; i < m->count; ++i)
    if (m->sections[i]->vma == m->sections[i - 1]->vma &&
        effective_size(elfout::header_of(m->sections[i]), p) != 0 &&
        effective_size(elfout::header_of(m->sections[i - 1]), p) != 0) {
      check_vma = false;
      break;
    }
  for (uint32_t i = 0; i < m->count; ++i) {
    const elf_section_header* h = elfout::header_of(m->sections[i]);
    bool tbss = h->sh_type == SHT_NOBITS && (h->sh_flags & SHF_TLS);
    // A misfit is reported with the segment's sections listed, but does not fail the layout. The
    // `.tbss` is exempt because its addresses may run past the segment.
    if (!in_segment(h, p, check_vma) && !tbss) {
      _obk_error_report("%pB: section `%pA' can't be allocated in segment %d", L.abfd,
                        m->sections[i], j);
      print_segment_record(m);
    } else if (L.copy && check_vma && h->sh_type != SHT_NOBITS &&
               static_cast<uint64_t>(h->sh_offset - p->p_offset) !=
                   uint64_t{h->sh_addr} - p->p_vaddr) {
      _obk_error_report(
          "%pB: section `%pA' at file offset %#llx cannot be at address %#llx in segment %d",
          L.abfd, m->sections[i], static_cast<unsigned long long>(h->sh_offset),
          static_cast<unsigned long long>(h->sh_addr), j);
      obk_set_error(OBK_ERR_BAD_VALUE);
      return false;
    }
  }
  return true;
}

// One record of the plan becomes its program header, and its sections get
// their file offsets.
bool place_segment(load_layout& L, elf_segment_record* m, elf_program_header* p, int j) {
  // Sorting comes first because the first section supplies the segment's address. The program
  // header follows because aligning the start needs its address and alignment, and only then is
  // the offset known that covering the headers relies on.
  sort_segment_sections(L, m);
  start_program_header(L, m, p);
  segment_start s;
  if (!align_segment_start(L, m, p, &s)) return false;
  if (!cover_headers(L, m, p)) return false;
  start_file_image(L, m, p, s);
  for (uint32_t i = 0; i < m->count; ++i)
    if (!place_in_segment(L, m, p, i)) return false;
  // The sections keep the aligned offsets they were given; just the running offset goes back.
  L.off -= s.off_adjust;
  return p->p_type != PT_LOAD || L.core || check_segment_sections(L, m, p, j);
}

// The loadable segments, after the file header and the program headers.
bool place_load_segments(obk_handle* abfd, bool copy) {
  const obk_elf_backend_data* bed = get_elf_backend_data(abfd);
  elf_file_data* t = elf_tdata(abfd);
  // The values follow the order in which the members are declared, and those after `copy` keep
  // their defaults, so a new member must not be slipped in between.
  load_layout L{abfd,
                bed,
                bed->s,
                t,
                t->o,
                &t->elf_header,
                (abfd->file_flags & OBK_FILE_PAGED) != 0,
                abfd->format == obk_core,
                copy};
  count_program_headers(L);
  if (L.n == 0) {
    L.o->next_file_pos = L.cls->sizeof_ehdr;
    return true;
  }
  if (!allocate_program_headers(L)) return false;
  start_after_headers(L);
  int j = 0;
  // Header and record advance together, so the header at index `j` describes the `j`th record.
  // `place_nonload_segments` walks both lists with the same pairing.
  elf_program_header* p = t->phdr;
  for (elf_segment_record* m = L.o->seg_map; m != nullptr; m = m->next, ++p, ++j)
    if (!place_segment(L, m, p, j)) return false;
  L.o->next_file_pos = L.off;
  return true;
}

// The sections outside segments.
void place_other_sections(obk_handle* abfd) {
  const obk_elf_backend_data* bed = get_elf_backend_data(abfd);
  elf_file_data* t = elf_tdata(abfd);
  const bool paged = (abfd->file_flags & OBK_FILE_PAGED) != 0;
  int64_t off = t->o->next_file_pos;
  for (unsigned i = 1; i < t->num_elf_sections; ++i) {
    elf_section_header* hdr = t->elf_sect_ptr[i];
    if (hdr == nullptr) continue;
    obk_section* sec = hdr->section;
    // A section with a nonzero `filepos` was placed with a segment, and a NOBITS section without
    // contents needs no bytes; both are passed over.
    if (sec != nullptr &&
        (sec->filepos != 0 || (hdr->sh_type == SHT_NOBITS && hdr->contents == nullptr))) {
      if (hdr->sh_offset != sec->filepos) _obk_assert_report(__FILE__, __LINE__);
    } else if (hdr->sh_flags & SHF_ALLOC) {
      if (hdr->sh_size != 0)
        _obk_error_report("%pB: warning: allocated section `%s' not in segment", abfd,
                          sec != nullptr ? sec->name : "*unknown*");
      // An allocated section outside all segments still gets an offset that agrees with its
      // address, modulo the page size in a paged file. The placing call is told not to align
      // again, which could undo that.
      uint64_t align = paged && hdr->sh_size != 0 ? bed->maxpagesize : hdr->sh_addralign;
      off += static_cast<int64_t>(elfout::offset_bias(hdr->sh_addr, off, align));
      off = _obk_elf_place_section_at(hdr, off, false);
    } else if (placed_later(t, i, hdr)) {
      hdr->sh_offset = kLater;
    } else {
      off = _obk_elf_place_section_at(hdr, off, true);
    }
  }
  t->o->next_file_pos = off;
}

// "__ehdr_start", when the link refers to it, is the file header's address.
void define_ehdr_start(obk_handle* abfd, obk_link_info* info, elf_segment_record* hdrs_segment,
                       uint32_t filehdr_vaddr) {
  if (info->hash == nullptr) return;
  auto* h = reinterpret_cast<obk_link_hash_entry*>(
      obk_hash_lookup(&info->hash->table, "__ehdr_start", false, false));
  // Following indirect and warning entries to what they stand for.
  for (int depth = 0; h != nullptr && depth < 64 &&
                      (h->type == obk_link_hash_indirect || h->type == obk_link_hash_warning);
       ++depth)
    h = h->u.i.link;
  // Only a symbol that is still undefined or common is given this value, so a definition supplied
  // by the link stays in force.
  if (h == nullptr ||
      !(h->type == obk_link_hash_new || h->type == obk_link_hash_undefined ||
        h->type == obk_link_hash_undefweak || h->type == obk_link_hash_common))
    return;
  // Symbol values are relative to a section, and any section will do as the base: with one at
  // 0x1094 and the header at 0x1000 the value is minus 0x94. A plan without sections falls back to
  // the absolute section.
  obk_section* base = hdrs_segment->count != 0 ? hdrs_segment->sections[0] : nullptr;
  for (elf_segment_record* m = elf_tdata(abfd)->o->seg_map; base == nullptr && m;
       m = m->next)
    if (m->count != 0) base = m->sections[0];
  h->type = obk_link_hash_defined;
  h->u.def.section = base != nullptr ? base : obk_abs_section();
  h->u.def.value = base != nullptr ? filehdr_vaddr - base->vma : filehdr_vaddr;
}

// Segments without load semantics take their places from the
// sections and headers they cover.
bool place_nonload_segments(obk_handle* abfd, obk_link_info* info) {
  const obk_elf_backend_data* bed = get_elf_backend_data(abfd);
  const elf_class_info* cls = bed->s;
  elf_file_data* t = elf_tdata(abfd);
  elf_output_data* o = t->o;
  const bool core = abfd->format == obk_core;
  elf_program_header* phdrs = t->phdr;
  if (phdrs == nullptr) return true;

  uint32_t filehdr_vaddr = 0, filehdr_paddr = 0;
  // These defaults serve a PT_PHDR segment when no PT_LOAD includes the program headers; the loop
  // below replaces them when one does.
  uint32_t phdrs_vaddr = bed->maxpagesize + cls->sizeof_ehdr, phdrs_paddr = 0;
  elf_segment_record* hdrs_segment = nullptr;
  elf_program_header* p = phdrs;
  for (elf_segment_record* m = o->seg_map; m != nullptr; m = m->next, ++p) {
    if (p->p_type != PT_LOAD) continue;
    if (m->includes_filehdr) {
      filehdr_vaddr = p->p_vaddr;
      filehdr_paddr = p->p_paddr;
    }
    if (m->includes_phdrs) {
      phdrs_vaddr = p->p_vaddr;
      phdrs_paddr = p->p_paddr;
      if (m->includes_filehdr) {
        hdrs_segment = m;
        // The program headers come right behind the file header, so their address is the segment's
        // start plus that header's size.
        phdrs_vaddr += cls->sizeof_ehdr;
        phdrs_paddr += cls->sizeof_ehdr;
      }
    }
  }

  if (hdrs_segment != nullptr && info != nullptr) define_ehdr_start(abfd, info, hdrs_segment, filehdr_vaddr);

  int index = 0;
  p = phdrs;
  for (elf_segment_record* m = o->seg_map; m != nullptr; m = m->next, ++p, ++index) {
    if (p->p_type == PT_GNU_RELRO) {
      uint32_t start = 0, end = 0;
      if (info != nullptr) {
        // A link supplies the protected range directly. A copy rebuilds it from the first
        // section's address and the size in the record, and stops if that size is missing.
        start = info->relro_start;
        end = info->relro_end;
      } else if (m->count != 0) {
        if (!m->p_size_valid)
          _obk_abort_internal(__FILE__, __LINE__, "assign_file_positions_for_non_load_sections");
        start = m->sections[0]->vma;
        end = start + m->p_size;
      }
      bool ok = false;
      if (start < end) {
        const elf_program_header* lp = phdrs;
        elf_segment_record* lm = o->seg_map;
        for (; lm != nullptr; lm = lm->next, ++lp) {
          if (lp->p_type != PT_LOAD || lm->count == 0) continue;
          obk_section* lastsec = lm->sections[lm->count - 1];
          uint64_t last_end = uint64_t{lastsec->vma} + (is_tbss(lastsec) ? 0 : lastsec->size);
          // Takes the first PT_LOAD with sections that overlaps the range; the end is exclusive on
          // both sides, so merely touching does not count.
          if (last_end > start && lm->sections[0]->vma < end) break;
        }
        if (lm != nullptr) {
          uint32_t i = 0;
          for (; i < lm->count; ++i) {
            obk_section* s = lm->sections[i];
            // Empty sections are skipped, and the segment starts at the first section that begins
            // inside the range, which may be later than `start`.
            if (s->vma >= start && s->vma < end && s->size != 0) break;
          }
          if (i < lm->count) {
            obk_section* s = lm->sections[i];
            p->p_vaddr = s->vma;
            p->p_paddr = s->lma;
            p->p_offset = static_cast<uint32_t>(s->filepos);
            p->p_memsz = end - p->p_vaddr;
            p->p_filesz = p->p_memsz;
            uint64_t load_end = uint64_t{lp->p_vaddr} + lp->p_filesz;
            // The file size is cut where the PT_LOAD's file image ends. With an address of 0x3000,
            // a range end of 0x4000 and file data up to 0x3800, the file size is 0x800 and the
            // memory size 0x1000.
            if (uint64_t{p->p_vaddr} + p->p_filesz > load_end)
              p->p_filesz = static_cast<uint32_t>(load_end - p->p_vaddr);
            if (!m->p_align_valid) p->p_align = 1;
            if (!m->p_flags_valid) p->p_flags = PF_R;
            ok = true;
          }
        }
      }
      // Clearing the header turns its type into PT_NULL, which loaders ignore. The slot stays, so
      // headers and records still pair up.
      if (!ok) {
        if (info != nullptr) _obk_assert_report(__FILE__, __LINE__);
        *p = {};
      }
      continue;
    }
    if (p->p_type == PT_GNU_STACK) {
      if (m->p_size_valid) p->p_memsz = m->p_size;
      continue;
    }
    // PT_PHDR describes the program headers and not sections. Emptying the record sends it to the
    // header branches below, which use the addresses gathered above.
    if (m->count != 0 && p->p_type == PT_PHDR) m->count = 0;
    if (m->count != 0) {
      if (p->p_type == PT_LOAD || (p->p_type == PT_NOTE && core)) continue;
      if (m->includes_filehdr || m->includes_phdrs) {
        _obk_error_report(
            "%pB: error: non-load segment %d includes file header and/or program header", abfd,
            index);
        obk_set_error(OBK_ERR_BAD_VALUE);
        return false;
      }
      // The sum of section sizes is replaced by the span from the first section to the end of the
      // last one with contents, so padding counts. From 0x1000 to a 0x20-byte section at 0x1080 it
      // is 0xa0.
      p->p_filesz = 0;
      p->p_offset = static_cast<uint32_t>(m->sections[0]->filepos);
      for (uint32_t i = m->count; i-- > 0;) {
        obk_section* s = m->sections[i];
        const elf_section_header* h = elfout::header_of(s);
        if (h->sh_type != SHT_NOBITS) {
          p->p_filesz = static_cast<uint32_t>(s->filepos - p->p_offset + h->sh_size);
          break;
        }
      }
    } else if (m->includes_filehdr) {
      p->p_vaddr = filehdr_vaddr;
      if (!m->p_paddr_valid) p->p_paddr = filehdr_paddr;
    } else if (m->includes_phdrs) {
      p->p_vaddr = phdrs_vaddr;
      if (!m->p_paddr_valid) p->p_paddr = phdrs_paddr;
    }
  }
  return true;
}

// The program headers are finished and written.
bool write_program_headers(obk_handle* abfd, obk_link_info* info) {
  const obk_elf_backend_data* bed = get_elf_backend_data(abfd);
  elf_file_data* t = elf_tdata(abfd);
  elf_file_header* ehdr = &t->elf_header;
  if (bed->elf_backend_modify_headers != nullptr && !bed->elf_backend_modify_headers(abfd, info))
    return false;
  if (info != nullptr && info->output_kind == OBK_LINK_PIE) {
    bool any = false;
    uint32_t lowest = 0;
    for (unsigned i = 0; i < ehdr->e_phnum; ++i)
      if (t->phdr[i].p_type == PT_LOAD && (!any || t->phdr[i].p_vaddr < lowest)) {
        lowest = t->phdr[i].p_vaddr;
        any = true;
      }
    // A position-independent image is expected to start at address 0. If its lowest PT_LOAD lies
    // elsewhere, or there is none, the type becomes ET_EXEC, which ties it to its linked
    // addresses.
    if (!any || lowest != 0) ehdr->e_type = ET_EXEC;
  }
  const unsigned n = ehdr->e_phnum;
  if (n == 0) return true;
  const elf_program_header* ph = t->phdr;
  // A loader works out where the image was placed from the address of PT_PHDR, so the PT_LOAD
  // behind it must contain it completely, unless the back end accepts otherwise. The ends are
  // added in 64 bits to avoid wrapping.
  if (n > 1 && ph[0].p_type == PT_PHDR && ph[1].p_type == PT_LOAD &&
      (bed->elf_backend_allow_non_load_phdr == nullptr ||
       !bed->elf_backend_allow_non_load_phdr(abfd, ph, n)) &&
      !(ph[1].p_vaddr <= ph[0].p_vaddr &&
        uint64_t{ph[1].p_vaddr} + ph[1].p_memsz >= uint64_t{ph[0].p_vaddr} + ph[0].p_memsz)) {
    _obk_error_report("%pB: error: PHDR segment not covered by LOAD segment", abfd);
    obk_set_error(OBK_ERR_BAD_VALUE);
    return false;
  }
  return obk_seek(abfd, bed->s->sizeof_ehdr, SEEK_SET) == 0 &&
         bed->s->write_out_phdrs(abfd, ph, n) == 0;
}

}  // namespace

int64_t _obk_elf_place_section_at(elf_section_header* hdr, int64_t offset, bool align) {
  if (align && hdr->sh_addralign > 1) {
    uint64_t a = hdr->sh_addralign;
    // Rounds up to a multiple of the alignment, which need not be a power of two: 0x1001 with 0x10
    // gives 0x1010. A result beyond 32 bits is held at 0xffffffff.
    uint64_t rounded = (static_cast<uint64_t>(offset) + a - 1) / a * a;
    offset = rounded > 0xffffffffu ? 0xffffffff : static_cast<int64_t>(rounded);
  }
  hdr->sh_offset = offset;
  // Keeps the library section's position equal to the header's, an agreement
  // `place_other_sections` checks.
  if (hdr->section != nullptr) hdr->section->filepos = offset;
  if (hdr->sh_type != SHT_NOBITS) offset += hdr->sh_size;
  return offset;
}

bool elfout::assign_file_positions(obk_handle* abfd, obk_link_info* info) {
  if ((abfd->file_flags & (OBK_FILE_EXECUTABLE | OBK_FILE_DYNAMIC)) == 0 &&
      abfd->format != obk_core) {
    place_relocatable(abfd);
    return true;
  }
  // A copy plans its segments here; a link must have its plan in `seg_map` before the layout
  // starts.
  if (info == nullptr && !_obk_elf_plan_segments(abfd, nullptr)) return false;
  if (!place_load_segments(abfd, info == nullptr)) return false;
  place_other_sections(abfd);
  // Segments that are not loaded take their offsets from section positions, so this step follows
  // both passes that assign them.
  if (!place_nonload_segments(abfd, info)) return false;
  return write_program_headers(abfd, info);
}

// Needs the table sizes from `build_symbol_table` and the end offset left by
// `assign_file_positions`. It takes ownership of `strtab` and frees it on success and failure
// alike.
bool elfout::place_symbol_tables(obk_handle* abfd, obk_elf_strpool* strtab) {
  elf_file_data* t = elf_tdata(abfd);
  int64_t off = t->o->next_file_pos;
  off = _obk_elf_place_section_at(&t->symtab_hdr, off, true);
  if (t->symtab_shndx_list != nullptr && t->symtab_shndx_list->hdr.sh_size != 0)
    off = _obk_elf_place_section_at(&t->symtab_shndx_list->hdr, off, true);
  off = _obk_elf_place_section_at(&t->strtab_hdr, off, true);
  t->o->next_file_pos = off;
  bool ok = obk_seek(abfd, t->strtab_hdr.sh_offset, SEEK_SET) == 0 &&
            _obk_elf_strpool_emit(abfd, strtab);
  _obk_elf_strpool_free(strtab);
  return ok;
}
