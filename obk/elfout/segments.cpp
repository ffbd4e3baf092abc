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

// Gathers an output's sections in address order, cuts them into runs and leaves a linked list of
// segment records on the handle's output data. Planning passes one shared state through fixed
// steps: collect and measure, interpreter, header placement, loadable runs, dynamic section,
// notes, thread-local, then the remaining records. Later steps read what earlier ones left, so
// their order matters. A tidying pass and a backend hook then settle the list, and its length
// fixes the program header size. The other entry points size the headers before or after planning,
// hand out a read file's program headers, and map a section to its program header.
constexpr uint32_t kAddrMask = 0xffffffffu;

// The load flag tells the two thread-local kinds apart: initialised data such as .tdata is loaded,
// while .tbss has only the thread-local flag.
bool is_tbss(const obk_section* s) {
  return (s->flags & (OBK_SEC_THREAD_LOCAL | OBK_SEC_LOAD)) == OBK_SEC_THREAD_LOCAL;
}

uint32_t section_type(const obk_section* s) { return elf_section_data(s)->this_hdr.sh_type; }
uint32_t section_flags(const obk_section* s) { return elf_section_data(s)->this_hdr.sh_flags; }

// The section array is sized here once, so a record may later lose sections but must not gain any.
// Zeroed memory leaves the next link null and the validity bits clear until a caller sets them.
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
  // Holds the address of the link the next record goes into, at first this object's own `first`. A
  // copied builder would still append to the original's list, so it is constructed in place inside
  // plan_state and passed on by reference.
  elf_segment_record** tail = &first;
  // Null is taken as a failed allocation and passed on as false, which lets callers nest the
  // record's creation inside the call.
  bool append(elf_segment_record* m) {
    if (m == nullptr) return false;
    *tail = m;
    tail = &m->next;
    return true;
  }
};

// Needs a power of two: 0 - 0x1000 is 0xfffff000, so 0x12345 becomes 0x12000. A page of 1 gives a
// mask of all ones and leaves the value unchanged.
uint32_t page_floor(uint32_t value, uint32_t page) { return value & (0u - page); }

// What planning keeps as it goes: the allocated sections in order, the
// room the headers take, and what the records after the loadable ones
// need to know.
struct plan_state {
  obk_handle* abfd;
  obk_link_info* info;
  const obk_elf_backend_data* bed;
  elf_output_data* o;
  bool paged;
  plan_builder plan;
  std::vector<obk_section*> sections{};  // allocated, in section order
  uint32_t wrap_to = 0;                // where a section wrapping the address space ends
  uint32_t phdr_size = 0;              // the file header and the program headers
  uint32_t maxpagesize = 1;
  bool phdr_in_segment = false;  // the next loadable segment includes the headers
  unsigned tls_count = 0;
  obk_section* first_tls = nullptr;
  obk_section* first_mbin = nullptr;
};

// The allocated sections in section order.
void collect_sections(plan_state& st) {
  for (obk_section* s = st.abfd->sections; s != nullptr; s = s->next) {
    if ((s->flags & OBK_SEC_ALLOC) == 0) continue;
    st.sections.push_back(s);
    uint32_t end = (s->lma + s->size) & kAddrMask;
    // A sum that drops below its start has passed the top of the 32-bit space: 0xfffff000 plus
    // 0x2000 ends at 0x1000. place_headers keeps the headers from going below that end.
    if (end < (s->lma & kAddrMask)) st.wrap_to = end;
  }
  std::stable_sort(st.sections.begin(), st.sections.end(), [](obk_section* a, obk_section* b) {
    return _obk_elf_section_order(&a, &b) < 0;
  });
}

// The room the headers take, and whether the first section seems to have
// left it for them.
void measure_headers(plan_state& st) {
  int64_t phdr_bytes = st.o->program_header_size;
  // -1 means the size is not settled yet, so it is estimated. A value stored earlier, for instance
  // by _obk_elf_header_bytes, is reused so that the plan agrees with the room already promised.
  if (phdr_bytes == -1) phdr_bytes = get_program_header_size(st.abfd, st.info);
  st.phdr_size = static_cast<uint32_t>(phdr_bytes) + st.bed->s->sizeof_ehdr;
  st.maxpagesize = st.bed->maxpagesize != 0 ? st.bed->maxpagesize : 1;

  st.phdr_in_segment = st.info != nullptr && st.info->load_phdrs;
  // Compares offsets within a page. With 0x1000 pages and 0x74 bytes of headers, a first section
  // at 0x10074 leaves just enough room before it on its page, while one at 0x10000 does not.
  if (!st.sections.empty() &&
      (st.sections[0]->lma & kAddrMask) % st.maxpagesize >= st.phdr_size % st.maxpagesize)
    st.phdr_in_segment = true;
}

// A program with an interpreter names its program headers and the
// interpreter first.
bool plan_interpreter(plan_state& st) {
  obk_section* interp = obk_section_by_name(st.abfd, ".interp");
  if (interp == nullptr || (interp->flags & OBK_SEC_LOAD) == 0 || interp->size == 0) return true;
  elf_segment_record* m = new_record(st.abfd, PT_PHDR, 0);
  if (m == nullptr) return false;
  m->p_flags = PF_R;
  m->p_flags_valid = 1;
  m->includes_phdrs = 1;
  st.plan.append(m);
  m = new_record(st.abfd, PT_INTERP, 1);
  if (m == nullptr) return false;
  m->sections[0] = interp;
  st.plan.append(m);
  // PT_PHDR describes headers that must be in memory, so this overrides the guess of
  // measure_headers. place_headers may still withdraw it when there is no room.
  st.phdr_in_segment = true;
  return true;
}

// Whether the headers go into the first loadable segment: only in paged
// output, below the first section and above any wrapped end; separate
// code puts them in a segment of their own.
bool place_headers(plan_state& st) {
  if (!st.paged) {
    st.phdr_in_segment = false;
    return true;
  }
  if (!st.phdr_in_segment || st.sections.empty()) return true;
  const uint32_t maxpagesize = st.maxpagesize;
  obk_section* first = st.sections[0];
  const uint32_t first_lma = first->lma & kAddrMask;
  // Where the headers' page would start if they ended right below the first section: 0x10000 less
  // 0x100 is 0xff00, giving 0xf000. For a first section lower than the header size the subtraction
  // wraps, which the tests further down catch.
  uint32_t phdr_lma = page_floor(first->lma - st.phdr_size, maxpagesize);
  bool separate = false;
  if (st.info != nullptr && st.info->separate_code && (first->flags & OBK_SEC_CODE)) {
    separate = true;
    // The last header byte shares a page with the code, so the headers move one page down. With
    // the first section at 0x1200 and 0x100 bytes of headers, both are on page 0x1000 and the
    // headers go to 0. When no lower page exists, they stay with the code.
    if (page_floor(phdr_lma + st.phdr_size - 1, maxpagesize) == page_floor(first_lma, maxpagesize)) {
      if (phdr_lma >= maxpagesize) phdr_lma -= maxpagesize;
      else separate = false;
    }
  }
  // The headers stay out of memory if they would lie above the first section, do not fit below it,
  // or would run into a section that wrapped past address zero.
  if (first_lma < phdr_lma || first_lma < st.phdr_size || phdr_lma < st.wrap_to) {
    st.phdr_in_segment = false;
  } else if (separate) {
    // An empty range from 0 to 0 makes a PT_LOAD that carries only the headers. The tidying pass
    // spares it because includes_phdrs is set.
    elf_segment_record* m = _obk_elf_make_segment_map(st.abfd, st.sections.data(), 0, 0, true);
    if (m == nullptr) return false;
    m->p_paddr = phdr_lma;
    m->p_vaddr_offset = page_floor(first->vma - st.phdr_size, maxpagesize);
    m->p_paddr_valid = 1;
    st.plan.append(m);
    // The headers have their segment now; left set, this would make the first run of plan_loads
    // include them a second time.
    st.phdr_in_segment = false;
  }
  return true;
}

// The loadable segment being gathered.
struct load_run {
  obk_section* last = nullptr;
  uint32_t last_size = 0;  // a thread-local section without contents takes no room
  // Index into the sorted sections of the run's first one; the run reaches up to, but not
  // including, the section being looked at.
  size_t start = 0;
  bool writable = false, executable = false;
};

// Whether a section starts a new loadable segment after the run's last
// one: another load offset, an overlap, a page skipped, contents after
// space without, or a change of protection.
bool starts_new_segment(const plan_state& st, const load_run& run, const obk_section* hdr) {
  const obk_section* last = run.last;
  const uint32_t last_size = run.last_size, maxpagesize = st.maxpagesize;
  // A program header has one virtual and one physical address, so all its sections must share the
  // same distance between the two.
  if (last->lma - last->vma != hdr->lma - hdr->vma) return true;
  if (hdr->lma < last->lma + last_size || last->lma + last_size < last->lma) return true;
  // Two sections on one page cannot be mapped with different protection, so they stay together. A
  // section ending at 0x1800 and one starting at 0x1900 share page 0x1000, even if only the second
  // is writable.
  if (st.paged &&
      page_floor(last->lma + last_size - 1, maxpagesize) == page_floor(hdr->lma, maxpagesize))
    return false;
  // Done in 64 bits so that rounding up near the top of the address space cannot wrap; the result
  // is then capped to 32 bits.
  uint64_t rounded =
      (uint64_t{last->lma} + last_size + maxpagesize - 1) / maxpagesize * maxpagesize;
  uint32_t a = rounded > 0xffffffffu ? 0xffffffffu : static_cast<uint32_t>(rounded);
  uint32_t b = a + maxpagesize;
  // Splits only if at least one whole page lies unused between the two. With an end of 0x1800 and
  // 0x1000 pages, a is 0x2000 and b is 0x3000, so a section at 0x3000 splits and one at 0x2000
  // goes on to the next tests. Comparing b with last->lma rules out a wrapped sum.
  if (b > last->lma && b <= hdr->lma) return true;
  // Within a segment the bytes from the file come first and the zero-filled ones last, so loaded
  // contents cannot follow a .bss in the same segment.
  if ((last->flags & (OBK_SEC_LOAD | OBK_SEC_THREAD_LOCAL)) == 0 &&
      (hdr->flags & (OBK_SEC_LOAD | OBK_SEC_THREAD_LOCAL)) != 0)
    return true;
  if (!st.paged) return false;
  if (st.info != nullptr && st.info->separate_code &&
      run.executable != ((hdr->flags & OBK_SEC_CODE) != 0))
    return true;
  // Only the step from a read-only run to a writable section splits. A read-only section after
  // writable ones joins their run.
  return !run.writable && (hdr->flags & OBK_SEC_READONLY) == 0;
}

bool append_load(plan_state& st, size_t from, size_t to) {
  return st.plan.append(_obk_elf_make_segment_map(st.abfd, st.sections.data(),
                                                  static_cast<unsigned>(from),
                                                  static_cast<unsigned>(to), st.phdr_in_segment));
}

// The loadable segments: runs of sections in order, each run a PT_LOAD.
bool plan_loads(plan_state& st) {
  obk_link_info* info = st.info;
  const size_t count = st.sections.size();
  load_run run;
  size_t i = 0;
  for (; i < count; ++i) {
    obk_section* hdr = st.sections[i];
    bool new_segment = run.last != nullptr && starts_new_segment(st, run, hdr);
    // The link's callback has the last word: it receives the computed answer and its result
    // replaces it. It is not asked about the first section, which has no predecessor.
    if (run.last != nullptr && info != nullptr && info->callbacks != nullptr &&
        info->callbacks->override_segment_assignment != nullptr)
      new_segment =
          info->callbacks->override_segment_assignment(info, st.abfd, hdr, run.last, new_segment);

    if (!new_segment) {
      if ((hdr->flags & OBK_SEC_READONLY) == 0) run.writable = true;
      if (hdr->flags & OBK_SEC_CODE) run.executable = true;
    } else {
      // Closes the run before this section, which then opens the next run with its own protection
      // flags.
      if (!append_load(st, run.start, i)) return false;
      run.writable = (hdr->flags & OBK_SEC_READONLY) == 0;
      run.executable = (hdr->flags & OBK_SEC_CODE) != 0;
      run.start = i;
      // Only the segment starting at the first section can hold the headers, so the request ends
      // once that one is made.
      st.phdr_in_segment = false;
    }
    run.last = hdr;
    // The section after a .tbss may start at the same address; counting the .tbss size would make
    // the two look overlapping and force a split.
    run.last_size = is_tbss(hdr) ? 0 : hdr->size;
  }
  // A last run of one thread-local section without contents takes no
  // room: no segment for it.
  return run.last == nullptr || (i - run.start == 1 && is_tbss(run.last)) ||
         append_load(st, run.start, i);
}

// One PT_NOTE record per run of adjacent notes of one alignment; what the
// thread-local and VESK_MBIN records need is noted on the way.
bool plan_notes(plan_state& st) {
  for (obk_section* s = st.abfd->sections; s != nullptr; s = s->next) {
    if ((s->flags & OBK_SEC_LOAD) && section_type(s) == SHT_NOTE) {
      unsigned power = s->alignment_power;
      uint32_t run = 1;
      for (obk_section* s2 = s; s2->next != nullptr; s2 = s2->next) {
        obk_section* n = s2->next;
        uint64_t align = uint64_t{1} << power;
        // The next note must start exactly where this one ends after alignment. With power 2, a
        // note at 0x100 of 0x1d bytes ends at 0x11d, rounded up to 0x120, and any other address
        // ends the run.
        uint64_t end = (uint64_t{s2->lma} + s2->size + align - 1) & ~(align - 1);
        if (n->alignment_power == power && (n->flags & OBK_SEC_LOAD) &&
            section_type(n) == SHT_NOTE && (end & kAddrMask) == n->lma)
          ++run;
        else
          break;
      }
      elf_segment_record* m = new_record(st.abfd, PT_NOTE, run);
      if (m == nullptr) return false;
      for (uint32_t k = 0; k < run; ++k) {
        if (s->flags & OBK_SEC_THREAD_LOCAL) _obk_assert_report(__FILE__, __LINE__);
        m->sections[k] = s;
        // Leaves s on the last note of the run, so the outer loop goes on behind it and does not
        // start a second record inside the run.
        if (k + 1 < run) s = s->next;
      }
      st.plan.append(m);
    }
    if (s->flags & OBK_SEC_THREAD_LOCAL) {
      if (st.tls_count == 0) st.first_tls = s;
      ++st.tls_count;
    }
    if (st.first_mbin == nullptr && (section_flags(s) & SHF_VESK_MBIN)) st.first_mbin = s;
  }
  return true;
}

// The thread-local sections, which must be adjacent, make one PT_TLS.
bool plan_tls(plan_state& st) {
  if (st.tls_count == 0) return true;
  obk_handle* abfd = st.abfd;
  const unsigned tls_count = st.tls_count;
  elf_segment_record* m = new_record(abfd, PT_TLS, tls_count);
  if (m == nullptr) return false;
  m->p_flags = PF_R;
  m->p_flags_valid = 1;
  obk_section* s = st.first_tls;
  // Takes as many list entries as thread-local sections were counted. In .tdata, .data, .tbss the
  // count is 2 and the second entry is .data, which ends the plan with an error. The walk cannot
  // leave the list, since the counted sections all lie at or after the first.
  for (unsigned k = 0; k < tls_count; ++k, s = s->next) {
    if ((s->flags & OBK_SEC_THREAD_LOCAL) == 0) {
      _obk_error_report("%pB: TLS sections are not adjacent:", abfd);
      unsigned listed = 0;
      for (obk_section* t = st.first_tls; t != nullptr && listed < tls_count; t = t->next) {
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
  st.plan.append(m);
  return true;
}

// Each VESK_MBIN section of a paged output has a record of its own.
bool plan_mbin(plan_state& st) {
  if (st.first_mbin == nullptr || !st.paged) return true;
  for (obk_section* s = st.first_mbin; s != nullptr; s = s->next) {
    const elf_section_header* h = &elf_section_data(s)->this_hdr;
    if ((h->sh_flags & SHF_VESK_MBIN) == 0 || h->sh_info > VESK_MBIN_MAX_INFO) continue;
    uint32_t flags = PF_R;
    if ((s->flags & OBK_SEC_READONLY) == 0) flags |= PF_W;
    if (s->flags & OBK_SEC_CODE) flags |= PF_X;
    // The section's sh_info selects the segment type as an offset from PT_VESK_MBIN. Values above
    // the maximum were passed over above, just as get_program_header_size leaves them out of its
    // count.
    if (!st.plan.append(single(st.abfd, PT_VESK_MBIN + h->sh_info, s, flags))) return false;
  }
  return true;
}

// The program properties, the exception-frame lookup table and the
// stack's record.
bool plan_gnu_records(plan_state& st) {
  obk_handle* abfd = st.abfd;
  obk_section* property = obk_section_by_name(abfd, ".note.gnu.property");
  if (property != nullptr && property->size != 0 &&
      !st.plan.append(single(abfd, PT_GNU_PROPERTY, property, PF_R)))
    return false;

  obk_section* eh = st.o->eh_frame_hdr;
  // The recorded section is the linker's input one; the record must name the output section that
  // holds it, and only if that is loaded.
  if (eh != nullptr && eh->output_section != nullptr &&
      (eh->output_section->flags & OBK_SEC_LOAD)) {
    elf_segment_record* m = new_record(abfd, PT_GNU_EH_FRAME, 1);
    if (m == nullptr) return false;
    m->sections[0] = eh->output_section;
    st.plan.append(m);
  }

  if (st.o->stack_flags != 0) {
    // This record covers no sections; it only carries the stack's permissions and, where set, its
    // alignment and size.
    elf_segment_record* m = new_record(abfd, PT_GNU_STACK, 0);
    if (m == nullptr) return false;
    m->p_flags = st.o->stack_flags;
    m->p_flags_valid = 1;
    m->p_align = st.bed->stack_align;
    m->p_align_valid = m->p_align != 0;
    if (st.info != nullptr && st.info->stacksize > 0) {
      m->p_size = static_cast<uint32_t>(st.info->stacksize);
      m->p_size_valid = 1;
    }
    st.plan.append(m);
  }
  return true;
}

// A PT_GNU_RELRO when a loadable segment with contents starts in the
// range to protect after relocation.
bool plan_relro(plan_state& st) {
  obk_link_info* info = st.info;
  if (info == nullptr || !info->relro) return true;
  bool found = false;
  // Searches the records made so far, so the loadable ones must already be in the plan. Only a
  // segment's first section is tested against the range, whose end is exclusive; any loaded
  // section with contents in that segment then suffices.
  for (elf_segment_record* m = st.plan.first; m != nullptr && !found; m = m->next) {
    if (m->p_type != PT_LOAD || m->count == 0 || m->sections[0]->vma < info->relro_start ||
        m->sections[0]->vma >= info->relro_end)
      continue;
    for (uint32_t k = 0; k < m->count && !found; ++k)
      found = (m->sections[k]->flags & (OBK_SEC_LOAD | OBK_SEC_HAS_CONTENTS)) ==
              (OBK_SEC_LOAD | OBK_SEC_HAS_CONTENTS);
  }
  return !found || st.plan.append(new_record(st.abfd, PT_GNU_RELRO, 0));
}

// The records for a handle that has none.
bool build_plan(obk_handle* abfd, obk_link_info* info, elf_segment_record** out) {
  plan_state st{abfd, info, get_elf_backend_data(abfd), elf_tdata(abfd)->o,
                (abfd->file_flags & OBK_FILE_PAGED) != 0, plan_builder{abfd}};
  collect_sections(st);
  // Sets phdr_in_segment afresh, so it must come before plan_interpreter, which may raise it, and
  // place_headers, which may clear it.
  measure_headers(st);
  if (!plan_interpreter(st)) return false;
  obk_section* dynsec = obk_section_by_name(abfd, ".dynamic");
  if (dynsec != nullptr && (dynsec->flags & OBK_SEC_LOAD) == 0) dynsec = nullptr;
  if (!place_headers(st) || !plan_loads(st)) return false;
  if (dynsec != nullptr && !st.plan.append(_obk_elf_dynamic_segment_map(abfd, dynsec)))
    return false;
  if (!plan_notes(st) || !plan_tls(st) || !plan_mbin(st) || !plan_gnu_records(st) ||
      !plan_relro(st))
    return false;
  *out = st.plan.first;
  return true;
}

}  // namespace

// Orders by load address, then virtual address, then loaded or thread-local sections before the
// rest, then size, with target_index as the tie-breaker. plan_loads depends on this order to see
// each section right after its neighbour in memory.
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
  // A section that is not loaded counts as empty here. A .tbss of 0x10 bytes and a loaded section
  // of 8 bytes at the same address compare as 0 and 8, so the .tbss comes first.
  uint32_t a_size = (a->flags & OBK_SEC_LOAD) ? a->size : 0;
  uint32_t b_size = (b->flags & OBK_SEC_LOAD) ? b->size : 0;
  if (a_size != b_size) return a_size < b_size ? -1 : 1;
  return a->target_index - b->target_index;
}

// Estimates the size from the sections alone, for use before a plan exists. The tests mirror the
// conditions of the planning steps, so a new kind of record needs a matching count here. The call
// also has effects: it can raise section alignments and report errors.
uint32_t get_program_header_size(obk_handle* abfd, obk_link_info* info) {
  const obk_elf_backend_data* bed = get_elf_backend_data(abfd);
  elf_output_data* o = elf_tdata(abfd)->o;
  // Loadable segments are not counted anywhere below, so this starting value is the only room for
  // them.
  uint32_t segs = 2;

  obk_section* s = obk_section_by_name(abfd, ".interp");
  // Two entries, because plan_interpreter adds both PT_PHDR and PT_INTERP.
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
      // These sections get segments of their own and so must start on a page. With a common page
      // size of 0x1000, a power of 4 is raised to 12; a larger one is kept.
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

// Takes the half-open range from `from` to `to` of the sorted sections; an empty range is allowed.
// The headers are included only in a range starting at index 0, whatever the caller asks for.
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

// Installs a plan where none was given, tidies either kind and records the final header size. With
// no sections and no given map the list stays empty, unless the backend hook adds to it.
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
  // Walks by the address of the link, so a record can be unlinked without tracking its predecessor
  // and the head needs no special case.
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
  // Counted only after the backend hook, which may have changed the list. The exact size replaces
  // any earlier estimate: five records of 32 bytes give 160.
  for (elf_segment_record* m = o->seg_map; m != nullptr; m = m->next) ++records;
  o->program_header_size = int64_t{records} * bed->s->sizeof_phdr;
  return true;
}

int _obk_elf_header_bytes(obk_handle* abfd, obk_link_info* info) {
  const obk_elf_backend_data* bed = get_elf_backend_data(abfd);
  elf_file_data* t = elf_tdata(abfd);
  int ret = bed->s->sizeof_ehdr;
  // Relocatable output has no program headers, so the file header is all there is.
  if (info != nullptr && info->output_kind == OBK_LINK_RELOCATABLE) return ret;
  if (t == nullptr || t->o == nullptr) {
    // A handle read from a file has its program headers already.
    return t != nullptr ? ret + static_cast<int>(t->elf_header.e_phnum * bed->s->sizeof_phdr) : ret;
  }
  int64_t size = t->o->program_header_size;
  // A size still unset is taken from the segment map if there is one, otherwise estimated. It is
  // stored so that later calls and measure_headers see the same figure. Four records with 52-byte
  // and 32-byte headers give 52 + 128 = 180.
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
  // The size is for the in-memory structures that obk_elf_fetch_program_headers fills in, not for
  // the headers' encoding in the file.
  return int64_t{elf_tdata(abfd)->elf_header.e_phnum} * static_cast<int64_t>(sizeof(elf_program_header));
}

// The caller's buffer must hold e_phnum entries, the size obk_elf_program_header_bound gives. The
// result is the number of headers, or -1 for a handle that is not ELF.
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
  // Record i and program header i belong together, so both advance in step and the list must keep
  // the order in which the headers were written. The first match wins: in a plan built here,
  // .interp yields its PT_INTERP entry and .tdata its PT_LOAD, not the later PT_TLS.
  for (elf_segment_record* m = t->o->seg_map; m != nullptr && i < t->elf_header.e_phnum;
       m = m->next, ++i)
    for (uint32_t k = m->count; k-- > 0;)
      if (m->sections[k] == section) return &t->phdr[i];
  return nullptr;
}
