// The segment plan of a written ELF executable or shared object: one
// record per program header, naming the output sections it covers.  The
// plan is made here from the output's sections unless a link or a copy
// gave one; the file positions then turn each record into a program
// header.
#include <algorithm>
#include <cstring>
#include <vector>

#include "obk/elfout/internal.h"

namespace {

constexpr uint32_t kAddrMask = 0xffffffffu;

bool is_tbss(const obk_section* s) {
  return (s->flags & (OBK_SEC_THREAD_LOCAL | OBK_SEC_LOAD)) == OBK_SEC_THREAD_LOCAL;
}

uint32_t section_type(const obk_section* s) { return elf_section_data(s)->this_hdr.sh_type; }
uint32_t section_flags(const obk_section* s) { return elf_section_data(s)->this_hdr.sh_flags; }

elf_segment_record* new_record(obk_handle* abfd, uint32_t type, uint32_t sections) {
  auto* m = static_cast<elf_segment_record*>(
      obk_pool_zalloc(abfd, static_cast<uint32_t>(elf_segment_record_size(sections))));
  if (m != nullptr) {
    m->p_type = type;
    m->count = sections;
  }
  return m;
}

// A record with one section and the given flags.
elf_segment_record* single(obk_handle* abfd, uint32_t type, obk_section* s, uint32_t flags) {
  elf_segment_record* m = new_record(abfd, type, 1);
  if (m != nullptr) {
    m->sections[0] = s;
    m->p_flags = flags;
    m->p_flags_valid = 1;
  }
  return m;
}

struct plan_builder {
  obk_handle* abfd;
  elf_segment_record* first = nullptr;
  elf_segment_record** tail = &first;
  bool append(elf_segment_record* m) {
    if (m == nullptr) return false;
    *tail = m;
    tail = &m->next;
    return true;
  }
};

uint32_t page_floor(uint32_t value, uint32_t page) { return value & (0u - page); }

// Steps 2 to 11 of planning: the records for a handle that has none.
bool build_plan(obk_handle* abfd, obk_link_info* info,
                elf_segment_record** out) {
  const obk_elf_backend_data* bed = get_elf_backend_data(abfd);
  elf_output_data* o = elf_tdata(abfd)->o;
  const bool paged = (abfd->file_flags & OBK_FILE_PAGED) != 0;

  std::vector<obk_section*> sections;
  uint32_t wrap_to = 0;
  for (obk_section* s = abfd->sections; s != nullptr; s = s->next) {
    if ((s->flags & OBK_SEC_ALLOC) == 0) continue;
    sections.push_back(s);
    uint32_t end = (s->lma + s->size) & kAddrMask;
    if (end < (s->lma & kAddrMask)) wrap_to = end;
  }
  std::stable_sort(sections.begin(), sections.end(), [](obk_section* a, obk_section* b) {
    return _obk_elf_section_order(&a, &b) < 0;
  });
  const size_t count = sections.size();

  int64_t phdr_bytes = o->program_header_size;
  if (phdr_bytes == -1) phdr_bytes = get_program_header_size(abfd, info);
  const uint32_t phdr_size = static_cast<uint32_t>(phdr_bytes) + bed->s->sizeof_ehdr;
  const uint32_t maxpagesize = bed->maxpagesize != 0 ? bed->maxpagesize : 1;

  bool phdr_in_segment = info != nullptr && info->load_phdrs;
  if (count != 0 && (sections[0]->lma & kAddrMask) % maxpagesize >= phdr_size % maxpagesize)
    phdr_in_segment = true;

  plan_builder plan{abfd};
  obk_section* interp = obk_section_by_name(abfd, ".interp");
  if (interp != nullptr && (interp->flags & OBK_SEC_LOAD) && interp->size != 0) {
    elf_segment_record* m = new_record(abfd, PT_PHDR, 0);
    if (m == nullptr) return false;
    m->p_flags = PF_R;
    m->p_flags_valid = 1;
    m->includes_phdrs = 1;
    plan.append(m);
    m = new_record(abfd, PT_INTERP, 1);
    if (m == nullptr) return false;
    m->sections[0] = interp;
    plan.append(m);
    phdr_in_segment = true;
  }

  obk_section* dynsec = obk_section_by_name(abfd, ".dynamic");
  if (dynsec != nullptr && (dynsec->flags & OBK_SEC_LOAD) == 0) dynsec = nullptr;

  if (!paged) {
    phdr_in_segment = false;
  } else if (phdr_in_segment && count > 0) {
    const uint32_t first_lma = sections[0]->lma & kAddrMask;
    uint32_t phdr_lma = page_floor(sections[0]->lma - phdr_size, maxpagesize);
    bool separate = false;
    if (info != nullptr && info->separate_code && (sections[0]->flags & OBK_SEC_CODE)) {
      separate = true;
      if (page_floor(phdr_lma + phdr_size - 1, maxpagesize) == page_floor(first_lma, maxpagesize)) {
        if (phdr_lma >= maxpagesize) phdr_lma -= maxpagesize;
        else separate = false;
      }
    }
    if (first_lma < phdr_lma || first_lma < phdr_size || phdr_lma < wrap_to) {
      phdr_in_segment = false;
    } else if (separate) {
      elf_segment_record* m = _obk_elf_make_segment_map(abfd, sections.data(), 0, 0, true);
      if (m == nullptr) return false;
      m->p_paddr = phdr_lma;
      m->p_vaddr_offset = page_floor(sections[0]->vma - phdr_size, maxpagesize);
      m->p_paddr_valid = 1;
      plan.append(m);
      phdr_in_segment = false;
    }
  }

  // The loadable segments.
  obk_section* last = nullptr;
  uint32_t last_size = 0;
  size_t run_start = 0;
  bool writable = false, executable = false;
  size_t i = 0;
  for (; i < count; ++i) {
    obk_section* hdr = sections[i];
    bool new_segment;
    if (last == nullptr) {
      new_segment = false;
    } else if (last->lma - last->vma != hdr->lma - hdr->vma) {
      new_segment = true;
    } else if (hdr->lma < last->lma + last_size || last->lma + last_size < last->lma) {
      new_segment = true;
    } else if (paged && page_floor(last->lma + last_size - 1, maxpagesize) ==
                            page_floor(hdr->lma, maxpagesize)) {
      new_segment = false;
    } else {
      uint64_t rounded = (uint64_t{last->lma} + last_size + maxpagesize - 1) / maxpagesize *
                         maxpagesize;
      uint32_t a = rounded > 0xffffffffu ? 0xffffffffu : static_cast<uint32_t>(rounded);
      uint32_t b = a + maxpagesize;
      if (b > last->lma && b <= hdr->lma) {
        new_segment = true;
      } else if ((last->flags & (OBK_SEC_LOAD | OBK_SEC_THREAD_LOCAL)) == 0 &&
                 (hdr->flags & (OBK_SEC_LOAD | OBK_SEC_THREAD_LOCAL)) != 0) {
        new_segment = true;
      } else if (!paged) {
        new_segment = false;
      } else if (info != nullptr && info->separate_code &&
                 executable != ((hdr->flags & OBK_SEC_CODE) != 0)) {
        new_segment = true;
      } else {
        new_segment = !writable && (hdr->flags & OBK_SEC_READONLY) == 0;
      }
    }
    if (last != nullptr && info != nullptr && info->callbacks != nullptr &&
        info->callbacks->override_segment_assignment != nullptr)
      new_segment = info->callbacks->override_segment_assignment(info, abfd, hdr, last, new_segment);

    if (!new_segment) {
      if ((hdr->flags & OBK_SEC_READONLY) == 0) writable = true;
      if (hdr->flags & OBK_SEC_CODE) executable = true;
    } else {
      if (!plan.append(_obk_elf_make_segment_map(abfd, sections.data(),
                                                 static_cast<unsigned>(run_start),
                                                 static_cast<unsigned>(i), phdr_in_segment)))
        return false;
      writable = (hdr->flags & OBK_SEC_READONLY) == 0;
      executable = (hdr->flags & OBK_SEC_CODE) != 0;
      run_start = i;
      phdr_in_segment = false;
    }
    last = hdr;
    last_size = is_tbss(hdr) ? 0 : hdr->size;
  }
  if (last != nullptr && (i - run_start != 1 || !is_tbss(last)) &&
      !plan.append(_obk_elf_make_segment_map(abfd, sections.data(), static_cast<unsigned>(run_start),
                                             static_cast<unsigned>(i), phdr_in_segment)))
    return false;

  if (dynsec != nullptr && !plan.append(_obk_elf_dynamic_segment_map(abfd, dynsec))) return false;

  // Notes, and what is remembered for the thread-local and VESK_MBIN
  // records.
  unsigned tls_count = 0;
  obk_section* first_tls = nullptr;
  obk_section* first_mbin = nullptr;
  for (obk_section* s = abfd->sections; s != nullptr; s = s->next) {
    if ((s->flags & OBK_SEC_LOAD) && section_type(s) == SHT_NOTE) {
      unsigned power = s->alignment_power;
      uint32_t run = 1;
      for (obk_section* s2 = s; s2->next != nullptr; s2 = s2->next) {
        obk_section* n = s2->next;
        uint64_t align = uint64_t{1} << power;
        uint64_t end = (uint64_t{s2->lma} + s2->size + align - 1) & ~(align - 1);
        if (n->alignment_power == power && (n->flags & OBK_SEC_LOAD) &&
            section_type(n) == SHT_NOTE && (end & kAddrMask) == n->lma)
          ++run;
        else
          break;
      }
      elf_segment_record* m = new_record(abfd, PT_NOTE, run);
      if (m == nullptr) return false;
      for (uint32_t k = 0; k < run; ++k) {
        if (s->flags & OBK_SEC_THREAD_LOCAL) _obk_assert_report(__FILE__, __LINE__);
        m->sections[k] = s;
        if (k + 1 < run) s = s->next;
      }
      plan.append(m);
    }
    if (s->flags & OBK_SEC_THREAD_LOCAL) {
      if (tls_count == 0) first_tls = s;
      ++tls_count;
    }
    if (first_mbin == nullptr && (section_flags(s) & SHF_VESK_MBIN)) first_mbin = s;
  }

  if (tls_count > 0) {
    elf_segment_record* m = new_record(abfd, PT_TLS, tls_count);
    if (m == nullptr) return false;
    m->p_flags = PF_R;
    m->p_flags_valid = 1;
    obk_section* s = first_tls;
    for (unsigned k = 0; k < tls_count; ++k, s = s->next) {
      if ((s->flags & OBK_SEC_THREAD_LOCAL) == 0) {
        _obk_error_report("%pB: TLS sections are not adjacent:", abfd);
        unsigned listed = 0;
        for (obk_section* t = first_tls; t != nullptr && listed < tls_count; t = t->next) {
          if (t->flags & OBK_SEC_THREAD_LOCAL) {
            _obk_error_report("\t    TLS: %pA", t);
            ++listed;
          } else {
            _obk_error_report("\tnon-TLS: %pA", t);
          }
        }
        obk_set_error(OBK_ERR_BAD_VALUE);
        return false;
      }
      m->sections[k] = s;
    }
    plan.append(m);
  }

  if (first_mbin != nullptr && paged) {
    for (obk_section* s = first_mbin; s != nullptr; s = s->next) {
      const elf_section_header* h = &elf_section_data(s)->this_hdr;
      if ((h->sh_flags & SHF_VESK_MBIN) == 0 || h->sh_info > VESK_MBIN_MAX_INFO) continue;
      uint32_t flags = PF_R;
      if ((s->flags & OBK_SEC_READONLY) == 0) flags |= PF_W;
      if (s->flags & OBK_SEC_CODE) flags |= PF_X;
      if (!plan.append(single(abfd, PT_VESK_MBIN + h->sh_info, s, flags))) return false;
    }
  }

  obk_section* property = obk_section_by_name(abfd, ".note.gnu.property");
  if (property != nullptr && property->size != 0 &&
      !plan.append(single(abfd, PT_GNU_PROPERTY, property, PF_R)))
    return false;

  obk_section* eh = o->eh_frame_hdr;
  if (eh != nullptr && eh->output_section != nullptr &&
      (eh->output_section->flags & OBK_SEC_LOAD)) {
    elf_segment_record* m = new_record(abfd, PT_GNU_EH_FRAME, 1);
    if (m == nullptr) return false;
    m->sections[0] = eh->output_section;
    plan.append(m);
  }

  if (o->stack_flags != 0) {
    elf_segment_record* m = new_record(abfd, PT_GNU_STACK, 0);
    if (m == nullptr) return false;
    m->p_flags = o->stack_flags;
    m->p_flags_valid = 1;
    m->p_align = bed->stack_align;
    m->p_align_valid = m->p_align != 0;
    if (info != nullptr && info->stacksize > 0) {
      m->p_size = static_cast<uint32_t>(info->stacksize);
      m->p_size_valid = 1;
    }
    plan.append(m);
  }

  if (info != nullptr && info->relro) {
    bool found = false;
    for (elf_segment_record* m = plan.first; m != nullptr && !found; m = m->next) {
      if (m->p_type != PT_LOAD || m->count == 0 || m->sections[0]->vma < info->relro_start ||
          m->sections[0]->vma >= info->relro_end)
        continue;
      for (uint32_t k = 0; k < m->count && !found; ++k)
        found = (m->sections[k]->flags & (OBK_SEC_LOAD | OBK_SEC_HAS_CONTENTS)) ==
                (OBK_SEC_LOAD | OBK_SEC_HAS_CONTENTS);
    }
    if (found && !plan.append(new_record(abfd, PT_GNU_RELRO, 0))) return false;
  }

  *out = plan.first;
  return true;
}

}  // namespace

int _obk_elf_section_order(const void* pa, const void* pb) {
  const obk_section* a = *static_cast<obk_section* const*>(pa);
  const obk_section* b = *static_cast<obk_section* const*>(pb);
  if (a->lma != b->lma) return a->lma < b->lma ? -1 : 1;
  if (a->vma != b->vma) return a->vma < b->vma ? -1 : 1;
  const uint32_t loaded = OBK_SEC_LOAD | OBK_SEC_THREAD_LOCAL;
  bool a_load = (a->flags & loaded) != 0, b_load = (b->flags & loaded) != 0;
  if (!a_load) {
    if (b_load) return 1;
    if (a->target_index != b->target_index) return a->target_index - b->target_index;
  } else if (!b_load) {
    return -1;
  }
  uint32_t a_size = (a->flags & OBK_SEC_LOAD) ? a->size : 0;
  uint32_t b_size = (b->flags & OBK_SEC_LOAD) ? b->size : 0;
  if (a_size != b_size) return a_size < b_size ? -1 : 1;
  return a->target_index - b->target_index;
}

uint32_t get_program_header_size(obk_handle* abfd, obk_link_info* info) {
  const obk_elf_backend_data* bed = get_elf_backend_data(abfd);
  elf_output_data* o = elf_tdata(abfd)->o;
  uint32_t segs = 2;

  obk_section* s = obk_section_by_name(abfd, ".interp");
  if (s != nullptr && (s->flags & OBK_SEC_LOAD) && s->size != 0) segs += 2;
  if (obk_section_by_name(abfd, ".dynamic") != nullptr) ++segs;
  if (info != nullptr && info->relro) ++segs;
  if (o != nullptr && o->eh_frame_hdr != nullptr) ++segs;
  if (o != nullptr && o->stack_flags != 0) ++segs;
  s = obk_section_by_name(abfd, ".note.gnu.property");
  if (s != nullptr && s->size != 0) ++segs;

  for (s = abfd->sections; s != nullptr; s = s->next) {
    if ((s->flags & OBK_SEC_LOAD) == 0 || section_type(s) != SHT_NOTE) continue;
    unsigned power = s->alignment_power;
    ++segs;
    while (s->next != nullptr && (s->next->flags & OBK_SEC_LOAD) &&
           section_type(s->next) == SHT_NOTE && s->next->alignment_power == power)
      s = s->next;
  }
  for (s = abfd->sections; s != nullptr; s = s->next)
    if (s->flags & OBK_SEC_THREAD_LOCAL) {
      ++segs;
      break;
    }

  if (abfd->file_flags & OBK_FILE_PAGED) {
    for (s = abfd->sections; s != nullptr; s = s->next) {
      const elf_section_header* h = &elf_section_data(s)->this_hdr;
      if ((h->sh_flags & SHF_VESK_MBIN) == 0) continue;
      if (h->sh_info > VESK_MBIN_MAX_INFO) {
        _obk_error_report("%pB: VESK_MBIN section `%pA' has invalid sh_info field: %d", abfd, s,
                          static_cast<int>(h->sh_info));
        continue;
      }
      unsigned page_power = obk_log2(bed->commonpagesize);
      if (s->alignment_power < page_power) s->alignment_power = page_power;
      ++segs;
    }
  }

  if (bed->elf_backend_additional_program_headers != nullptr) {
    int a = bed->elf_backend_additional_program_headers(abfd, info);
    if (a == -1) _obk_abort_internal(__FILE__, __LINE__, "get_program_header_size");
    segs += static_cast<uint32_t>(a);
  }
  return segs * bed->s->sizeof_phdr;
}

elf_segment_record* _obk_elf_make_segment_map(obk_handle* abfd, obk_section** sections,
                                              unsigned from, unsigned to,
                                              bool includes_headers) {
  elf_segment_record* m = new_record(abfd, PT_LOAD, to - from);
  if (m == nullptr) return nullptr;
  for (unsigned i = from; i < to; ++i) m->sections[i - from] = sections[i];
  if (from == 0 && includes_headers) {
    m->includes_filehdr = 1;
    m->includes_phdrs = 1;
  }
  return m;
}

elf_segment_record* _obk_elf_dynamic_segment_map(obk_handle* abfd, obk_section* dynsec) {
  elf_segment_record* m = new_record(abfd, PT_DYNAMIC, 1);
  if (m != nullptr) m->sections[0] = dynsec;
  return m;
}

bool _obk_elf_plan_segments(obk_handle* abfd, obk_link_info* info) {
  const obk_elf_backend_data* bed = get_elf_backend_data(abfd);
  elf_output_data* o = elf_tdata(abfd)->o;
  const bool given = o->seg_map != nullptr;
  if (info != nullptr) info->user_phdrs = given;

  if (!given && abfd->sections != nullptr) {
    elf_segment_record* plan = nullptr;
    if (!build_plan(abfd, info, &plan)) return false;
    o->seg_map = plan;
  }

  // Tidying: excluded sections leave every record, unallocated ones the
  // loadable records; a loadable record left empty goes unless given.
  uint32_t records = 0;
  for (elf_segment_record **pm = &o->seg_map, *m; (m = *pm) != nullptr;) {
    uint32_t kept = 0;
    for (uint32_t k = 0; k < m->count; ++k) {
      obk_section* s = m->sections[k];
      if ((s->flags & OBK_SEC_EXCLUDE) == 0 &&
          ((s->flags & OBK_SEC_ALLOC) != 0 || m->p_type != PT_LOAD))
        m->sections[kept++] = s;
    }
    m->count = kept;
    if (!given && m->p_type == PT_LOAD && m->count == 0 && !m->includes_phdrs) {
      *pm = m->next;
      continue;
    }
    pm = &m->next;
  }
  if (bed->elf_backend_modify_segment_map != nullptr &&
      !bed->elf_backend_modify_segment_map(abfd, info))
    return false;
  for (elf_segment_record* m = o->seg_map; m != nullptr; m = m->next) ++records;
  o->program_header_size = int64_t{records} * bed->s->sizeof_phdr;
  return true;
}

int _obk_elf_header_bytes(obk_handle* abfd, obk_link_info* info) {
  const obk_elf_backend_data* bed = get_elf_backend_data(abfd);
  elf_file_data* t = elf_tdata(abfd);
  int ret = bed->s->sizeof_ehdr;
  if (info != nullptr && info->output_kind == OBK_LINK_RELOCATABLE) return ret;
  if (t == nullptr || t->o == nullptr) {
    // A handle read from a file has its program headers already.
    return t != nullptr ? ret + static_cast<int>(t->elf_header.e_phnum * bed->s->sizeof_phdr) : ret;
  }
  int64_t size = t->o->program_header_size;
  if (size == -1) {
    uint32_t records = 0;
    for (elf_segment_record* m = t->o->seg_map; m != nullptr; m = m->next) ++records;
    size = int64_t{records} * bed->s->sizeof_phdr;
    if (size == 0) size = get_program_header_size(abfd, info);
    t->o->program_header_size = size;
  }
  return ret + static_cast<int>(size);
}

int64_t obk_elf_program_header_bound(obk_handle* abfd) {
  if (abfd->target->flavour != obk_target_elf_flavour || elf_tdata(abfd) == nullptr) {
    obk_set_error(OBK_ERR_WRONG_FORMAT);
    return -1;
  }
  return int64_t{elf_tdata(abfd)->elf_header.e_phnum} * static_cast<int64_t>(sizeof(elf_program_header));
}

int obk_elf_fetch_program_headers(obk_handle* abfd, elf_program_header* buffer) {
  if (abfd->target->flavour != obk_target_elf_flavour || elf_tdata(abfd) == nullptr) {
    obk_set_error(OBK_ERR_WRONG_FORMAT);
    return -1;
  }
  elf_file_data* t = elf_tdata(abfd);
  unsigned n = t->elf_header.e_phnum;
  if (n != 0 && t->phdr != nullptr) std::memcpy(buffer, t->phdr, n * sizeof(elf_program_header));
  return static_cast<int>(n);
}

elf_program_header* _obk_elf_segment_of_section(obk_handle* abfd, obk_section* section) {
  elf_file_data* t = elf_tdata(abfd);
  if (t == nullptr || t->o == nullptr || t->phdr == nullptr) return nullptr;
  unsigned i = 0;
  for (elf_segment_record* m = t->o->seg_map; m != nullptr && i < t->elf_header.e_phnum;
       m = m->next, ++i)
    for (uint32_t k = m->count; k-- > 0;)
      if (m->sections[k] == section) return &t->phdr[i];
  return nullptr;
}
