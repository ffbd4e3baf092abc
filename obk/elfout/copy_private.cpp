// Copying what the generic model does not hold from one ELF file into
// another: file-header fields, sh_link/sh_info relations and flags of
// special sections, group membership, the special section indices of
// symbols, and the program headers, which are either copied as they stand
// or rewritten when sections moved.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "obk/elfout/internal.h"
#include "obk/obk_symbols.h"

namespace {

bool both_elf(const obk_handle* in, const obk_handle* out) {
  return in->target->flavour == obk_target_elf_flavour &&
         out->target->flavour == obk_target_elf_flavour && elf_tdata(in) != nullptr &&
         elf_tdata(out) != nullptr;
}

// The output index whose header matches the input header, the hint
// first; 0 when none does.
unsigned find_link(const obk_handle* out, const elf_section_header* ihdr, unsigned hint) {
  if (ihdr == nullptr) {
    _obk_assert_report(__FILE__, __LINE__);
    return 0;
  }
  const elf_file_data* t = elf_tdata(out);
  if (hint < t->num_elf_sections && t->elf_sect_ptr[hint] != nullptr &&
      _obk_elf_section_headers_match(t->elf_sect_ptr[hint], ihdr))
    return hint;
  for (unsigned i = 1; i < t->num_elf_sections; ++i)
    if (t->elf_sect_ptr[i] != nullptr && _obk_elf_section_headers_match(t->elf_sect_ptr[i], ihdr))
      return i;
  return 0;
}

// --- Which sections a segment holds -----------------------------------------

// The section-in-segment test on the input section's ELF header.
bool section_in_segment(const elf_section_header* h, const elf_program_header* p) {
  const bool tls = (h->sh_flags & SHF_TLS) != 0;
  const bool alloc = (h->sh_flags & SHF_ALLOC) != 0;
  const bool nobits = h->sh_type == SHT_NOBITS;
  if (tls ? !(p->p_type == PT_TLS || p->p_type == PT_GNU_RELRO || p->p_type == PT_LOAD)
          : (p->p_type == PT_TLS || p->p_type == PT_PHDR))
    return false;
  if (!alloc && (p->p_type == PT_LOAD || p->p_type == PT_DYNAMIC ||
                 p->p_type == PT_GNU_EH_FRAME || p->p_type == PT_GNU_STACK ||
                 p->p_type == PT_GNU_RELRO))
    return false;
  if (!nobits && !(h->sh_offset >= p->p_offset &&
                   uint64_t(h->sh_offset - p->p_offset) + h->sh_size <= p->p_filesz))
    return false;
  uint64_t size = nobits && tls && p->p_type != PT_TLS ? 0 : h->sh_size;
  if (alloc && !(h->sh_addr >= p->p_vaddr && uint64_t{h->sh_addr} - p->p_vaddr + size <= p->p_memsz))
    return false;
  if ((p->p_type == PT_DYNAMIC || p->p_type == PT_NOTE) && p->p_memsz != 0 && h->sh_size == 0) {
    if (!nobits && !(h->sh_offset > p->p_offset &&
                     uint64_t(h->sh_offset - p->p_offset) < p->p_filesz))
      return false;
    if (alloc && !(h->sh_addr > p->p_vaddr && uint64_t{h->sh_addr} - p->p_vaddr < p->p_memsz))
      return false;
  }
  return true;
}

const elf_section_header* input_header(const obk_section* s) {
  return &elf_section_data(s)->this_hdr;
}

bool includes_phdrs(const elf_program_header* seg, const elf_file_header* ie) {
  return seg->p_offset <= ie->e_phoff &&
         uint64_t{seg->p_offset} + seg->p_filesz >=
             uint64_t{ie->e_phoff} + uint64_t{ie->e_phnum} * ie->e_phentsize;
}

elf_segment_record* new_record(obk_handle* out, uint32_t sections) {
  auto* m = static_cast<elf_segment_record*>(
      obk_pool_zalloc(out, static_cast<uint32_t>(elf_segment_record_size(sections))));
  return m;
}

// A record that keeps an input segment's type, flags and alignment, and the
// size of a RELRO or stack segment; null when it cannot be allocated.
elf_segment_record* record_of(obk_handle* out, const elf_program_header* seg,
                              uint32_t sections) {
  elf_segment_record* m = new_record(out, sections);
  if (m == nullptr) return nullptr;
  m->p_type = seg->p_type;
  m->p_flags = seg->p_flags;
  m->p_flags_valid = 1;
  m->p_align = seg->p_align;
  m->p_align_valid = 1;
  if (m->p_type == PT_GNU_RELRO || m->p_type == PT_GNU_STACK) {
    m->p_size = seg->p_memsz;
    m->p_size_valid = 1;
  }
  return m;
}

bool any_paddr(const obk_handle* in) {
  const elf_file_data* t = elf_tdata(in);
  for (unsigned i = 0; i < t->elf_header.e_phnum; ++i)
    if (t->phdr[i].p_paddr != 0) return true;
  return false;
}

// --- Copying the program headers as they stand --------------------------------

bool copy_program_headers(obk_handle* in, obk_handle* out) {
  elf_file_data* it = elf_tdata(in);
  const elf_file_header* ie = &it->elf_header;
  const bool paddr_valid = any_paddr(in);
  bool phdr_included = false;
  elf_segment_record* first = nullptr;
  elf_segment_record** tail = &first;

  for (unsigned i = 0; i < ie->e_phnum; ++i) {
    const elf_program_header* seg = &it->phdr[i];
    std::vector<obk_section*> inside;
    for (obk_section* s = in->sections; s != nullptr; s = s->next) {
      if (!section_in_segment(input_header(s), seg)) continue;
      // Copying is chosen only when every such section reached the output.
      if (s->output_section == nullptr) {
        _obk_assert_report(__FILE__, __LINE__);
        continue;
      }
      inside.push_back(s);
    }

    elf_segment_record* m = record_of(out, seg, static_cast<uint32_t>(inside.size()));
    if (m == nullptr) return false;
    m->p_paddr = seg->p_paddr;
    m->p_paddr_valid = paddr_valid;
    m->includes_filehdr = seg->p_offset == 0 && seg->p_filesz >= ie->e_ehsize;
    if (!phdr_included || seg->p_type != PT_LOAD) {
      m->includes_phdrs = includes_phdrs(seg, ie);
      if (seg->p_type == PT_LOAD && m->includes_phdrs) phdr_included = true;
    }

    obk_section* lowest = nullptr;
    bool all_nobits = true;
    for (size_t k = 0; k < inside.size(); ++k) {
      obk_section* s = inside[k];
      const elf_section_header* h = input_header(s);
      m->sections[k] = s->output_section;
      if (h->sh_type != SHT_NOBITS) all_nobits = false;
      if ((s->flags & OBK_SEC_ALLOC) == 0) continue;
      if (lowest == nullptr || s->lma < lowest->lma) lowest = s;
      uint32_t seg_off = (s->flags & OBK_SEC_LOAD)
                             ? static_cast<uint32_t>(h->sh_offset - seg->p_offset)
                             : h->sh_addr - seg->p_vaddr;
      if (s->lma - seg->p_paddr != seg_off) m->p_paddr_valid = 0;
    }
    m->count = static_cast<uint32_t>(inside.size());
    if (inside.empty()) {
      m->p_vaddr_offset = seg->p_vaddr;
    } else {
      if (m->includes_filehdr && lowest != nullptr)
        m->header_size = all_nobits ? seg->p_filesz : static_cast<uint32_t>(lowest->filepos);
      if (!m->includes_filehdr && !m->includes_phdrs && m->p_paddr_valid)
        m->p_vaddr_offset = seg->p_paddr - (lowest != nullptr ? lowest->lma : 0);
    }
    *tail = m;
    tail = &m->next;
  }
  elf_tdata(out)->o->seg_map = first;
  return true;
}

// --- Rewriting the program headers --------------------------------------------

struct rewriter {
  obk_handle* in;
  obk_handle* out;
  const obk_elf_backend_data* bed;
  const elf_file_header* ie;
  uint32_t maxpagesize;
  bool paddr_zero;

  static uint64_t segment_end(const elf_program_header* seg, uint64_t start) {
    return start + (seg->p_memsz > seg->p_filesz ? seg->p_memsz : seg->p_filesz);
  }
  // A thread-local section without contents takes no room outside PT_TLS.
  static uint64_t section_size(const obk_section* s, const elf_program_header* seg) {
    bool tbss = (s->flags & (OBK_SEC_HAS_CONTENTS | OBK_SEC_THREAD_LOCAL)) == OBK_SEC_THREAD_LOCAL;
    return !tbss || seg->p_type == PT_TLS ? s->size : 0;
  }
  static bool by_vma(const obk_section* s, const elf_program_header* seg) {
    return s->vma >= seg->p_vaddr &&
           s->vma + section_size(s, seg) <= segment_end(seg, seg->p_vaddr);
  }
  static bool by_lma(const obk_section* s, const elf_program_header* seg, uint64_t base) {
    uint64_t size = section_size(s, seg);
    return s->lma >= base && s->lma + size <= segment_end(seg, base);
  }
  bool is_note(const elf_program_header* seg, const obk_section* s) const {
    return seg->p_type == PT_NOTE && input_header(s)->sh_type == SHT_NOTE &&
           s->filepos >= seg->p_offset &&
           uint64_t(s->filepos) + s->size <= uint64_t{seg->p_offset} + seg->p_filesz;
  }
  bool is_core_note(const elf_program_header* seg, const obk_section* s) const {
    return is_note(seg, s) && in->format == obk_core && s->vma == 0 && s->lma == 0;
  }
  bool in_input_segment(const obk_section* s, const elf_program_header* seg) const {
    bool contained = seg->p_paddr != 0 ? by_lma(s, seg, seg->p_paddr) : by_vma(s, seg);
    if (!((contained && (s->flags & OBK_SEC_ALLOC)) || is_note(seg, s))) return false;
    if (seg->p_type == PT_GNU_STACK) return false;
    const bool tls = (s->flags & OBK_SEC_THREAD_LOCAL) != 0;
    if (seg->p_type == PT_TLS && !tls) return false;
    if (tls && seg->p_type != PT_LOAD && seg->p_type != PT_TLS) return false;
    if (seg->p_type == PT_DYNAMIC && s->size == 0 && seg->p_vaddr == s->vma &&
        std::strcmp(s->name, ".dynamic") != 0)
      return false;
    if (seg->p_type == PT_LOAD && s->segment_mark) return false;
    return true;
  }
  uint32_t header_bytes(const elf_segment_record* m) const {
    return (m->includes_filehdr ? ie->e_ehsize : 0) +
           (m->includes_phdrs ? ie->e_phnum * ie->e_phentsize : 0);
  }

  // Editing the input's program headers: Solaris-style interpreter
  // segments get an address, overlapping loadable segments merge.
  void edit_input_segments() {
    elf_program_header* phdr = elf_tdata(in)->phdr;
    const unsigned n = ie->e_phnum;
    for (unsigned i = 0; i < n; ++i) {
      elf_program_header* seg = &phdr[i];
      if (seg->p_type == PT_INTERP && seg->p_vaddr == 0 && seg->p_paddr == 0 &&
          seg->p_memsz == 0 && seg->p_filesz > 0) {
        for (obk_section* s = in->sections; s != nullptr; s = s->next)
          if ((s->flags & OBK_SEC_HAS_CONTENTS) && s->size > 0 && s->filepos >= seg->p_offset &&
              uint64_t(s->filepos) + s->size <= uint64_t{seg->p_offset} + seg->p_filesz) {
            seg->p_vaddr = s->vma;
            break;
          }
      }
      if (seg->p_type != PT_LOAD) continue;
      for (unsigned j = 0; j < i; ++j) {
        elf_program_header* seg2 = &phdr[j];
        if (seg2->p_type != PT_LOAD || !overlaps(seg, seg2)) continue;
        // The one starting lower takes in the other.
        const bool earlier_lower = seg2->p_vaddr < seg->p_vaddr;
        elf_program_header* keep = earlier_lower ? seg2 : seg;
        elf_program_header* gone = earlier_lower ? seg : seg2;
        int64_t extra = int64_t(segment_end(gone, gone->p_vaddr)) -
                        int64_t(segment_end(keep, keep->p_vaddr));
        if (extra > 0) {
          keep->p_memsz += static_cast<uint32_t>(extra);
          keep->p_filesz += static_cast<uint32_t>(extra);
        }
        gone->p_type = PT_NULL;
        if (earlier_lower) {
          i = static_cast<unsigned>(-1);  // the loop starts again at the first header
          break;
        }
      }
    }
  }
  static bool after(const elf_program_header* a, const elf_program_header* b, bool physical) {
    uint64_t a_start = physical ? a->p_paddr : a->p_vaddr;
    uint64_t b_start = physical ? b->p_paddr : b->p_vaddr;
    return a_start >= segment_end(b, b_start);
  }
  static bool overlaps(const elf_program_header* a, const elf_program_header* b) {
    return !(after(a, b, false) || after(b, a, false)) && !(after(a, b, true) || after(b, a, true));
  }

  // The output sections of a RELRO segment whose sections all stayed
  // where they were, the first at the segment's start: its range then
  // still covers them, and only them.  False when they did not, and the
  // segment goes.
  bool relro_kept(const elf_program_header* seg, std::vector<obk_section*>* inside) const {
    bool starts = false;
    for (obk_section* s = in->sections; s != nullptr; s = s->next) {
      if (!section_in_segment(input_header(s), seg)) continue;
      if (s->output_section == nullptr || s->output_section->vma != s->vma) return false;
      if (s->vma == seg->p_vaddr) starts = true;
      inside->push_back(s->output_section);
    }
    return starts;
  }

  bool rewrite() {
    elf_file_data* it = elf_tdata(in);
    for (obk_section* s = in->sections; s != nullptr; s = s->next) s->segment_mark = 0;
    const bool paddr_valid = any_paddr(in);
    edit_input_segments();

    elf_segment_record* first = nullptr;
    elf_segment_record** tail = &first;
    auto append = [&](elf_segment_record* m) {
      *tail = m;
      tail = &m->next;
    };
    bool phdr_included = false;
    elf_segment_record* phdr_adjust_seg = nullptr;
    uint32_t phdr_adjust_num = 0;

    for (unsigned i = 0; i < ie->e_phnum; ++i) {
      const elf_program_header* seg = &it->phdr[i];
      if (seg->p_type == PT_NULL) continue;
      if (seg->p_type == PT_GNU_RELRO) {
        std::vector<obk_section*> inside;
        if (!relro_kept(seg, &inside)) continue;
        elf_segment_record* m = record_of(out, seg, static_cast<uint32_t>(inside.size()));
        if (m == nullptr) return false;
        m->count = static_cast<uint32_t>(inside.size());
        std::copy(inside.begin(), inside.end(), m->sections);
        append(m);
        continue;
      }
      obk_section* first_section = nullptr;
      std::vector<obk_section*> sections;
      uint32_t found = 0;
      for (obk_section* s = in->sections; s != nullptr; s = s->next)
        if (in_input_segment(s, seg)) {
          if (first_section == nullptr) first_section = s;
          if (s->output_section != nullptr) {
            ++found;
            sections.push_back(s);
          }
        }
      const uint32_t count = static_cast<uint32_t>(sections.size());

      elf_segment_record* m = record_of(out, seg, count);
      if (m == nullptr) return false;
      if (first_section == nullptr || first_section->output_section != nullptr) {
        m->p_paddr = seg->p_paddr;
        m->p_paddr_valid = paddr_valid;
      }
      m->includes_filehdr =
          seg->p_offset == 0 && seg->p_filesz >= ie->e_ehsize && seg->p_type == PT_LOAD;
      if (!phdr_included || seg->p_type != PT_LOAD) {
        m->includes_phdrs = includes_phdrs(seg, ie);
        if (seg->p_type == PT_LOAD && m->includes_phdrs) phdr_included = true;
      }

      if (count == 0) {
        if (seg->p_type == PT_LOAD && (seg->p_filesz > 0 || seg->p_memsz == 0))
          _obk_error_report(
              "%pB: warning: empty loadable segment detected at vaddr=%#llx, is this "
              "intentional?",
              in, static_cast<unsigned long long>(seg->p_vaddr));
        m->p_vaddr_offset = seg->p_vaddr;
        m->count = 0;
        append(m);
        continue;
      }

      // Sections that fit the segment's load range as it was.
      uint32_t placed = 0;
      obk_section* matching = nullptr;
      obk_section* suggested = nullptr;
      for (obk_section* s : sections) {
        obk_section* os = s->output_section;
        if (!paddr_valid && seg->p_vaddr != 0 && !paddr_zero && placed == 0 && os->lma != 0) {
          uint64_t a = uint64_t{1} << os->alignment_power;
          uint64_t start = (uint64_t{seg->p_vaddr} + header_bytes(m) + a - 1) & ~(a - 1);
          if (start == os->vma) m->p_paddr = seg->p_vaddr;
        }
        if (by_lma(os, seg, m->p_paddr) || is_core_note(seg, s) ||
            (paddr_zero && by_vma(os, seg))) {
          if (matching == nullptr || os->lma < matching->lma) matching = os;
          m->sections[placed++] = os;
        } else if (suggested == nullptr) {
          suggested = os;
        }
      }

      if (placed == count) {
        m->count = count;
        append(m);
        if (m->p_paddr_valid && !paddr_zero && !m->includes_filehdr && !m->includes_phdrs &&
            matching->lma != m->p_paddr)
          m->p_vaddr_offset = m->p_paddr - matching->lma;
        continue;
      }

      if (matching == nullptr) matching = suggested;
      m->p_paddr = matching->lma;
      if (m->includes_phdrs) {
        m->p_paddr -= ie->e_phnum * ie->e_phentsize;
        phdr_adjust_num = ie->e_phnum;
        phdr_adjust_seg = m;
      }
      if (m->includes_filehdr) {
        uint64_t align = uint64_t{1} << matching->alignment_power;
        if (seg->p_align != 0 && seg->p_align < align) align = seg->p_align;
        m->p_paddr -= ie->e_ehsize;
        m->p_paddr = static_cast<uint32_t>(m->p_paddr & ~(align - 1));
      }

      // Place the sections again, starting new records where they no
      // longer fit.
      uint32_t done = 0;
      while (done < count) {
        m->count = 0;
        suggested = nullptr;
        for (obk_section*& s : sections) {
          if (s == nullptr) continue;
          obk_section* os = s->output_section;
          if (by_lma(os, seg, m->p_paddr) || is_core_note(seg, s)) {
            if (m->count == 0) {
              uint64_t a = uint64_t{1} << os->alignment_power;
              uint64_t start = (uint64_t{m->p_paddr} + header_bytes(m) + a - 1) & ~(a - 1);
              if (start != os->lma)
                _obk_abort_internal(__FILE__, __LINE__, "rewrite_elf_program_header");
            } else {
              obk_section* prev = m->sections[m->count - 1];
              uint64_t prev_end = uint64_t{prev->lma} + prev->size;
              auto page_up = [&](uint64_t v) {
                return (v + maxpagesize - 1) / maxpagesize * maxpagesize;
              };
              if (page_up(prev_end) < page_up(os->lma) || prev_end > os->lma) {
                if (suggested == nullptr) suggested = os;
                continue;
              }
            }
            m->sections[m->count++] = os;
            ++done;
            if (seg->p_type == PT_LOAD) s->segment_mark = 1;
            s = nullptr;
          } else if (suggested == nullptr) {
            suggested = os;
          }
        }
        if (m->count == 0) {
          obk_set_error(OBK_ERR_BAD_VALUE);
          return false;
        }
        append(m);
        if (done < count) {
          m = new_record(out, count);
          if (m == nullptr) return false;
          m->p_type = seg->p_type;
          m->p_flags = seg->p_flags;
          m->p_flags_valid = 1;
          m->p_paddr = suggested != nullptr ? suggested->lma : 0;
          m->p_paddr_valid = paddr_valid;
        }
      }
    }
    elf_tdata(out)->o->seg_map = first;

    uint32_t records = 0;
    for (elf_segment_record* m = first; m != nullptr; m = m->next) ++records;
    if (records < ie->e_phnum) {
      // Fewer program headers than the input had (segments that went):
      // the room of the input's headers stays reserved, so that the
      // loadable segment holding them keeps its sections at the file
      // positions and addresses they had.
      for (elf_segment_record* m = first; m != nullptr; m = m->next)
        if (m->p_type == PT_LOAD && m->includes_phdrs) {
          m->header_size = ie->e_ehsize + ie->e_phnum * ie->e_phentsize;
          break;
        }
    }
    if (phdr_adjust_seg != nullptr) {
      if (records > phdr_adjust_num)
        phdr_adjust_seg->p_paddr -= (records - phdr_adjust_num) * ie->e_phentsize;
      for (elf_segment_record* m = first; m != nullptr; m = m->next)
        if (m->p_type == PT_PHDR) {
          m->p_paddr = phdr_adjust_seg->p_paddr + (phdr_adjust_seg->includes_filehdr ? ie->e_ehsize : 0);
          break;
        }
    }
    return true;
  }
};

// Whether the sections of the input's segments reached the output as they
// were, so that the program headers can be copied.
bool segments_unchanged(obk_handle* in, obk_handle* out) {
  const elf_file_data* it = elf_tdata(in);
  if (get_elf_backend_data(in)->flags & ELF_BED_WANT_P_PADDR_ZERO) return false;
  for (obk_section* s = out->sections; s != nullptr; s = s->next) s->segment_mark = 0;
  for (unsigned i = 0; i < it->elf_header.e_phnum; ++i) {
    const elf_program_header* seg = &it->phdr[i];
    if (seg->p_paddr == 0 && seg->p_memsz == 0 &&
        (seg->p_type == PT_INTERP || seg->p_type == PT_DYNAMIC))
      return false;
    for (obk_section* s = in->sections; s != nullptr; s = s->next) {
      obk_section* os = s->output_section;
      if (os != nullptr) os->segment_mark = 1;
      if (!section_in_segment(input_header(s), seg)) continue;
      if (os == nullptr || s->flags != os->flags || s->lma != os->lma || s->vma != os->vma ||
          s->size != os->size || s->rawsize != os->rawsize ||
          s->alignment_power != os->alignment_power)
        return false;
    }
  }
  bool all_marked = true;
  for (obk_section* s = out->sections; s != nullptr; s = s->next) {
    if (!s->segment_mark) all_marked = false;
    s->segment_mark = 0;
  }
  return all_marked;
}

bool copy_or_rewrite_segments(obk_handle* in, obk_handle* out) {
  if (in->target == out->target && segments_unchanged(in, out)) return copy_program_headers(in, out);

  if (in->target == out->target) {
    const elf_file_data* it = elf_tdata(in);
    uint32_t maxpagesize = 0;
    for (unsigned i = 0; i < it->elf_header.e_phnum; ++i) {
      const elf_program_header* seg = &it->phdr[i];
      if (seg->p_type != PT_LOAD || seg->p_align <= maxpagesize) continue;
      if (seg->p_align > 0x40000000u)
        _obk_error_report("%pB: warning: segment alignment of %#llx is too large", in,
                          static_cast<unsigned long long>(seg->p_align));
      else
        maxpagesize = seg->p_align;
    }
    if (maxpagesize != 0 && maxpagesize != get_elf_backend_data(out)->maxpagesize)
      obk_set_target_max_page_size(out->target->name, maxpagesize);
  }
  const obk_elf_backend_data* bed = get_elf_backend_data(out);
  rewriter r{in, out, bed, &elf_tdata(in)->elf_header,
             bed->maxpagesize != 0 ? bed->maxpagesize : 1,
             (get_elf_backend_data(in)->flags & ELF_BED_WANT_P_PADDR_ZERO) != 0};
  return r.rewrite();
}

}  // namespace

void _obk_elf_copy_obj_attributes(obk_handle* in, obk_handle* out) {
  elf_file_data* it = elf_tdata(in);
  elf_file_data* ot = elf_tdata(out);
  auto dup = [out](const char* str) -> char* {
    if (str == nullptr || *str == '\0') return nullptr;
    size_t n = std::strlen(str) + 1;
    auto* copy = static_cast<char*>(obk_pool_alloc(out, static_cast<uint32_t>(n)));
    if (copy != nullptr) std::memcpy(copy, str, n);
    return copy;
  };
  for (int vendor = 0; vendor < OBJ_ATTR_VENDORS; ++vendor) {
    for (int tag = 0; tag < OBJ_ATTR_KNOWN; ++tag) {
      const obj_attribute& a = it->known_obj_attributes[vendor][tag];
      obj_attribute& b = ot->known_obj_attributes[vendor][tag];
      b.type = a.type;
      b.i = a.i;
      b.s = dup(a.s);
    }
    // The lists are sorted by tag: copies keep the order.
    obj_attribute_list** tail = &ot->other_obj_attributes[vendor];
    while (*tail != nullptr) tail = &(*tail)->next;
    for (const obj_attribute_list* l = it->other_obj_attributes[vendor]; l != nullptr; l = l->next) {
      const int kind = l->attr.type & (ATTR_TYPE_FLAG_INT_VAL | ATTR_TYPE_FLAG_STR_VAL);
      if (kind == 0) _obk_abort_internal(__FILE__, __LINE__, "_obk_elf_copy_obj_attributes");
      auto* node = static_cast<obj_attribute_list*>(obk_pool_zalloc(out, sizeof(obj_attribute_list)));
      if (node == nullptr) return;
      node->tag = l->tag;
      node->attr.type = kind;
      if (kind & ATTR_TYPE_FLAG_INT_VAL) node->attr.i = l->attr.i;
      if (kind & ATTR_TYPE_FLAG_STR_VAL) node->attr.s = dup(l->attr.s);
      *tail = node;
      tail = &node->next;
    }
  }
}

bool _obk_elf_copy_link_info_fields(const obk_handle* in, obk_handle* out,
                                    const elf_section_header* ihdr, elf_section_header* ohdr,
                                    unsigned secnum) {
  if (ohdr->sh_type == SHT_NOBITS) {
    // Kept as they were, so that a file of debugging information can be
    // matched with the original.
    if (ohdr->sh_link == 0) ohdr->sh_link = ihdr->sh_link;
    if (ohdr->sh_info == 0) ohdr->sh_info = ihdr->sh_info;
    return true;
  }
  const obk_elf_backend_data* bed = get_elf_backend_data(out);
  if (bed->elf_backend_copy_special_section_fields != nullptr &&
      bed->elf_backend_copy_special_section_fields(in, out, ihdr, ohdr))
    return true;

  const elf_file_data* it = elf_tdata(in);
  bool changed = false;
  if (ihdr->sh_link != 0) {
    if (ihdr->sh_link >= it->num_elf_sections) {
      _obk_error_report("%pB: invalid sh_link field (%d) in section number %d", in,
                        static_cast<int>(ihdr->sh_link), static_cast<int>(secnum));
      return false;
    }
    unsigned link = find_link(out, it->elf_sect_ptr[ihdr->sh_link], ihdr->sh_link);
    if (link != 0) {
      ohdr->sh_link = link;
      changed = true;
    } else {
      _obk_error_report("%pB: failed to find link section for section %d", out,
                        static_cast<int>(secnum));
    }
  }
  if (ihdr->sh_info != 0) {
    unsigned info;
    if (ihdr->sh_flags & SHF_INFO_LINK) {
      info = ihdr->sh_info < it->num_elf_sections
                 ? find_link(out, it->elf_sect_ptr[ihdr->sh_info], ihdr->sh_info)
                 : 0;
      if (info != 0) ohdr->sh_flags |= SHF_INFO_LINK;
    } else {
      info = ihdr->sh_info;
    }
    if (info != 0) {
      ohdr->sh_info = info;
      changed = true;
    } else {
      _obk_error_report("%pB: failed to find info section for section %d", out,
                        static_cast<int>(secnum));
    }
  }
  return changed;
}

bool _obk_elf_copy_private_file_data(obk_handle* in, obk_handle* out) {
  if (!both_elf(in, out)) return true;
  elf_file_data* it = elf_tdata(in);
  elf_file_data* ot = elf_tdata(out);
  if (ot->o != nullptr && !ot->o->flags_init) {
    ot->elf_header.e_flags = it->elf_header.e_flags;
    ot->o->flags_init = 1;
  }
  ot->gp = it->gp;
  ot->elf_header.e_ident[EI_OSABI] = it->elf_header.e_ident[EI_OSABI];
  if (it->elf_header.e_ident[EI_ABIVERSION] != 0)
    ot->elf_header.e_ident[EI_ABIVERSION] = it->elf_header.e_ident[EI_ABIVERSION];
  _obk_elf_copy_obj_attributes(in, out);

  if (it->elf_sect_ptr == nullptr || ot->elf_sect_ptr == nullptr) return true;
  const obk_elf_backend_data* bed = get_elf_backend_data(out);
  for (unsigned i = 1; i < ot->num_elf_sections; ++i) {
    elf_section_header* oh = ot->elf_sect_ptr[i];
    if (oh == nullptr || (oh->sh_type != SHT_NOBITS && oh->sh_type < SHT_LOOS)) continue;
    if (oh->sh_size == 0 || (oh->sh_info != 0 && oh->sh_link != 0)) continue;

    bool done = false;
    unsigned j = 1;
    for (; j < it->num_elf_sections; ++j) {
      const elf_section_header* ih = it->elf_sect_ptr[j];
      if (ih == nullptr || oh->section == nullptr || ih->section == nullptr ||
          ih->section->output_section != oh->section)
        continue;
      done = _obk_elf_copy_link_info_fields(in, out, ih, oh, i);
      break;
    }
    if (done) continue;
    for (j = 1; j < it->num_elf_sections; ++j) {
      const elf_section_header* ih = it->elf_sect_ptr[j];
      if (ih == nullptr) continue;
      if ((oh->sh_type == SHT_NOBITS || ih->sh_type == oh->sh_type) &&
          (ih->sh_flags & ~SHF_INFO_LINK) == (oh->sh_flags & ~SHF_INFO_LINK) &&
          ih->sh_addralign == oh->sh_addralign && ih->sh_entsize == oh->sh_entsize &&
          ih->sh_size == oh->sh_size && ih->sh_addr == oh->sh_addr &&
          (ih->sh_info != oh->sh_info || ih->sh_link != oh->sh_link) &&
          _obk_elf_copy_link_info_fields(in, out, ih, oh, i))
        break;
    }
    if (j == it->num_elf_sections && oh->sh_type >= SHT_LOOS &&
        bed->elf_backend_copy_special_section_fields != nullptr)
      bed->elf_backend_copy_special_section_fields(in, out, nullptr, oh);
  }
  return true;
}

bool _obk_elf_init_private_section_data(obk_handle* in, obk_section* isec, obk_handle* out,
                                        obk_section* osec, obk_link_info* info) {
  if (!both_elf(in, out)) return true;
  elf_section_info* od = elf_section_data(osec);
  const elf_section_info* id = elf_section_data(isec);
  if (od == nullptr || id == nullptr) {
    _obk_assert_report(__FILE__, __LINE__);
    return true;
  }
  const bool final_link = info != nullptr && info->output_kind != OBK_LINK_RELOCATABLE;
  elf_section_header* oh = &od->this_hdr;
  const elf_section_header* ih = &id->this_hdr;

  const uint32_t ignored = OBK_SEC_RELOC | OBK_SEC_LINK_ONCE | OBK_SEC_LINK_DUPLICATES;
  if (oh->sh_type == SHT_NULL &&
      (osec->flags == isec->flags || (final_link && ((osec->flags ^ isec->flags) & ~ignored) == 0)))
    oh->sh_type = ih->sh_type;

  oh->sh_flags |= ih->sh_flags & 0xfff00000u;  // OS- and processor-specific flags
  if (ih->sh_flags & SHF_VESK_MBIN) oh->sh_info = ih->sh_info;

  if (info == nullptr || !info->resolve_section_groups) {
    if (id->sec_group == nullptr || (id->sec_group->flags & OBK_SEC_LINKER_CREATED) == 0) {
      if (ih->sh_flags & SHF_GROUP) oh->sh_flags |= SHF_GROUP;
      od->next_in_group = id->next_in_group;
      od->group = id->group;
    }
  }
  if (!final_link && (in->file_flags & OBK_FILE_DECOMPRESS) == 0)
    oh->sh_flags |= ih->sh_flags & SHF_COMPRESSED;
  if (ih->sh_flags & SHF_LINK_ORDER) {
    oh->sh_flags |= SHF_LINK_ORDER;
    od->linked_to = id->linked_to;
  }
  osec->use_rela_p = isec->use_rela_p;
  return true;
}

bool _obk_elf_copy_private_section_data(obk_handle* in, obk_section* isec, obk_handle* out,
                                        obk_section* osec) {
  if (!both_elf(in, out)) return true;
  if (!_obk_elf_section_alignment_valid(in, isec)) return false;
  const elf_section_header* ih = &elf_section_data(isec)->this_hdr;
  elf_section_header* oh = &elf_section_data(osec)->this_hdr;
  oh->sh_entsize = ih->sh_entsize;
  if (ih->sh_type == SHT_SYMTAB || ih->sh_type == SHT_DYNSYM || ih->sh_type == SHT_GNU_verneed ||
      ih->sh_type == SHT_GNU_verdef)
    oh->sh_info = ih->sh_info;
  return _obk_elf_init_private_section_data(in, isec, out, osec, nullptr);
}

bool _obk_elf_copy_private_symbol_data(obk_handle* in, obk_symbol* isymarg, obk_handle* out,
                                       obk_symbol* osymarg) {
  if (!both_elf(in, out)) return true;
  if (isymarg->owner == nullptr || isymarg->owner->target->flavour != obk_target_elf_flavour ||
      osymarg->owner == nullptr || osymarg->owner->target->flavour != obk_target_elf_flavour)
    return true;
  auto* isym = reinterpret_cast<elf_symbol*>(isymarg);
  auto* osym = reinterpret_cast<elf_symbol*>(osymarg);
  const int32_t shndx = isym->internal_elf_sym.st_shndx;
  if (shndx == 0 || !obk_is_abs_section(isymarg->section)) return true;
  const elf_file_data* it = elf_tdata(in);
  int32_t mark = shndx;
  if (shndx > 0) {
    const unsigned u = static_cast<unsigned>(shndx);
    bool shndx_table = false;
    for (const elf_shndx_entry* e = it->symtab_shndx_list; e != nullptr; e = e->next)
      if (e->ndx == u) shndx_table = true;
    if (u == it->symtab_section) mark = SHN_MARK_SYMTAB;
    else if (u == it->dynsymtab_section) mark = SHN_MARK_DYNSYM;
    else if (it->o != nullptr && u == it->o->strtab_section) mark = SHN_MARK_STRTAB;
    else if (it->o != nullptr && u == it->o->shstrtab_section) mark = SHN_MARK_SHSTRTAB;
    else if (shndx_table) mark = SHN_MARK_SHNDX;
  }
  osym->internal_elf_sym.st_shndx = mark;
  return true;
}

bool _obk_elf_copy_private_header_data(obk_handle* in, obk_handle* out) {
  if (!both_elf(in, out)) return true;
  elf_output_data* o = elf_tdata(out)->o;
  if (o != nullptr && o->seg_map == nullptr && elf_tdata(in)->phdr != nullptr &&
      elf_tdata(in)->elf_header.e_phnum != 0 && !copy_or_rewrite_segments(in, out))
    return false;
  _obk_elf_fixup_group_sizes(in, nullptr);
  return true;
}

void _obk_elf_fixup_group_sizes(obk_handle* abfd, obk_section* discarded) {
  for (obk_section* isec = abfd->sections; isec != nullptr; isec = isec->next) {
    const elf_section_info* gd = elf_section_data(isec);
    if (gd == nullptr || gd->this_hdr.sh_type != SHT_GROUP) continue;
    obk_section* first = gd->next_in_group;
    uint32_t removed = 0;
    for (obk_section* s = first; s != nullptr;) {
      elf_section_info* sd = elf_section_data(s);
      if (s->output_section != discarded && isec->output_section == discarded) {
        // Kept while its group is dropped: no longer in a group.
        elf_section_info* od = elf_section_data(s->output_section);
        if (od != nullptr) {
          od->this_hdr.sh_flags &= ~SHF_GROUP;
          od->group.name = nullptr;
        }
      } else if (s->output_section == discarded && isec->output_section != discarded) {
        removed += 4;
        if (sd->rel.hdr != nullptr && (sd->rel.hdr->sh_flags & SHF_GROUP)) removed += 4;
        if (sd->rela.hdr != nullptr && (sd->rela.hdr->sh_flags & SHF_GROUP)) removed += 4;
      }
      s = sd->next_in_group;
      if (s == first) break;
    }
    if (removed == 0) continue;
    obk_section* target = discarded != nullptr ? isec : isec->output_section;
    if (target == nullptr) continue;
    uint32_t base = target->size;
    if (discarded != nullptr) {
      if (isec->rawsize == 0) isec->rawsize = isec->size;
      base = isec->rawsize;
    }
    target->size = base > removed ? base - removed : 0;
    if (target->size <= 4) {
      target->size = 0;
      target->flags |= OBK_SEC_EXCLUDE;
    }
  }
}
