// x86 program properties: the ISA and feature words of ".note.gnu.property"
// (types 0xc0000000-0xc0017fff), each a 32-bit value that accumulates by OR
// when a file carries the type more than once; their merging across the
// inputs of a link, and the link set-up that follows from them (which PLT
// the link uses, and the GOT, IFUNC, PLT and PLT unwind sections made
// before symbols are added).
#include <cstring>
#include <initializer_list>

#include "obk/elf/internal.h"
#include "obk/i386/x86_link.h"

namespace {

// These bounds are the x86 slice of the property number space. The reader below ignores a type
// outside them, and the three merge classes together cover the slice without gap or overlap.
constexpr unsigned X86_PROPERTY_FIRST = 0xc0000000, X86_PROPERTY_LAST = 0xc0017fff;
constexpr unsigned X86_FEATURE_1_AND = 0xc0000002;
// Bits of the X86_FEATURE_1_AND word. A link that asks for both carries the value 3.
constexpr uint32_t FEATURE_IBT = 1, FEATURE_SHSTK = 2;

// The three predicates decide how two inputs' words combine: OR if both have the type, plain OR,
// or AND. They are disjoint, so the order in which the merge tests them does not matter. For
// example 0xc0007fff is an AND type, 0xc0008000 an OR type and 0xc0010000 an OR-AND type.
bool or_and_type(unsigned t) { return t == 0xc0000000 || (t >= 0xc0010000 && t <= 0xc0017fff); }
bool or_type(unsigned t) { return t == 0xc0000001 || (t >= 0xc0008000 && t <= 0xc000ffff); }
bool and_type(unsigned t) { return t >= 0xc0000002 && t <= 0xc0007fff; }

uint32_t requested_features(const obk_link_info* info) {
  return (info->ibt ? FEATURE_IBT : 0) | (info->shstk ? FEATURE_SHSTK : 0);
}

// Only marks the entry. It stays linked in its list, so a caller walking that list can go on.
void remove_property(elf_property* p) { p->pr_kind = PROPERTY_REMOVE; }

// Rounds down: 16 gives 4 and 12 gives 3, while 0 and 1 both give 0. The result serves as a
// section's alignment power.
unsigned log2_of(uint32_t v) {
  unsigned n = 0;
  while (v > 1) {
    v >>= 1;
    ++n;
  }
  return n;
}

// A "%F" message ends the link in the driver's message routine; should it
// return, the set-up gives up.
obk_handle* fatal(obk_link_info* info, const char* message) {
  info->callbacks->message(info, message);
  obk_set_error(OBK_ERR_MEMORY);
  return nullptr;
}

// The set-up's sections join the dynamic handle beside its own sections of
// the same name (an input's .eh_frame, its property note): a new section
// each time.
obk_section* make_section(obk_handle* owner, const char* name, uint32_t flags, unsigned align) {
  // The alignment is a power of two, so 2 means four bytes. The caller must check for null.
  obk_section* s = obk_section_create_with_flags(owner, name, flags);
  if (s != nullptr) s->alignment_power = align;
  return s;
}

}  // namespace

int _obk_x86_elf_read_gnu_property(obk_handle* h, unsigned type, uint8_t* data, unsigned size) {
  if (type < X86_PROPERTY_FIRST || type > X86_PROPERTY_LAST) return PROPERTY_IGNORED;
  // The size is tested before the property is looked up and before get32 reads four bytes, so a
  // malformed note leaves no entry from this call and data is not read past its end.
  if (size != 4) {
    _obk_error_report("error: %pB: <corrupt x86 property (0x%x) size: 0x%x>", h, type, size);
    return PROPERTY_CORRUPT;
  }
  elf_property* p = _obk_elf_get_property(h, type, size);
  // The OR makes a repeated type accumulate: words 1 and then 2 in one file leave 3.
  p->value |= elfint::get32(h, data);
  p->pr_kind = PROPERTY_NUMBER;
  return PROPERTY_NUMBER;
}

// Folds b into a, where a holds the result so far and is changed in place. One of them may be null
// but not both, because the type is then read from the other. The result tells whether something
// changed; with a null, true means b's property is to count.
bool _obk_x86_elf_merge_gnu_properties(obk_link_info* info, obk_handle*, elf_property* a,
                                       elf_property* b) {
  const unsigned type = a != nullptr ? a->pr_type : b->pr_type;
  if (or_and_type(type)) {
    // Kept only when every input has it.
    if (a != nullptr && b != nullptr) {
      // With a = 1 and b = 4 the word becomes 5 and the result is true. A zero word is kept here,
      // unlike in the OR class below.
      const uint32_t old = a->value;
      a->value |= b->value;
      return old != a->value;
    }
    if (a != nullptr) {
      remove_property(a);
      return true;
    }
    // Only b has the type, so an earlier input lacked it and b's word is not taken up.
    return false;
  }
  if (or_type(type)) {
    if (a != nullptr && b != nullptr) {
      const uint32_t old = a->value;
      a->value |= b->value;
      // Two zero words say nothing, so the property is dropped, and that counts as a change even
      // though the value itself stayed 0.
      if (a->value == 0) {
        remove_property(a);
        return true;
      }
      return old != a->value;
    }
    if (a != nullptr) {
      // An input without an OR property takes nothing away, so a nonzero word stands as it is and
      // only an empty one is removed.
      if (a->value != 0) return false;
      remove_property(a);
      return true;
    }
    return b->value != 0;
  }
  if (and_type(type)) {
    const uint32_t features = requested_features(info);
    if (a != nullptr && b != nullptr) {
      const uint32_t old = a->value;
      // A bit survives if both inputs have it or the link asks for it. With a = 3, b = 1 and only
      // SHSTK requested, (3 & 1) | 2 gives 3 and nothing has changed; without the request the word
      // drops to 1.
      a->value = (a->value & b->value) | features;
      if (a->value == 0) {
        remove_property(a);
        return true;
      }
      return old != a->value;
    }
    if (features != 0) {
      if (a != nullptr) {
        const uint32_t old = a->value;
        a->value |= features;
        return old != a->value;
      }
      b->value |= features;
      return true;
    }
    // With no feature requested, an AND property missing from one side cannot hold for the whole
    // output: a is removed, and b alone is not taken up.
    if (a != nullptr) {
      remove_property(a);
      return true;
    }
    return false;
  }
  // Every type the reader accepts falls into one of the classes above, so only a type from outside
  // the x86 range gets here.
  _obk_abort_internal(__FILE__, __LINE__, "_obk_x86_elf_merge_gnu_properties");
}

void _obk_x86_elf_link_settle_gnu_properties(obk_link_info*, elf_property_list** list) {
  // slot points at the link that leads to the current entry, so the head of the list is unlinked
  // the same way as any later entry.
  elf_property_list** slot = list;
  while (*slot != nullptr) {
    const elf_property& p = (*slot)->property;
    // Stopping here relies on the list being in ascending order of type.
    if (p.pr_type > GNU_PROPERTY_HIPROC) break;
    // Zero OR and AND words are unlinked. Type 0xc0000000 and those from 0xc0010000 up are left in
    // even at zero, since for them mere presence has a meaning.
    if (p.pr_type >= 0xc0000001 && p.pr_type <= 0xc000ffff && p.value == 0)
      *slot = (*slot)->next;
    else
      slot = &(*slot)->next;
  }
}

// Runs in a fixed order: requested features are put on an input, the properties are merged, the
// PLT layout is chosen from the merged result, and then the sections are made with that layout's
// sizes. Returns the handle that carries the merged properties, which may be null; a failed step
// also returns null.
obk_handle* _obk_x86_elf_link_setup_gnu_properties(obk_link_info* info,
                                                   const elf_x86_link_setup_params* params) {
  obk_handle* output = info->output_bfd;
  const obk_elf_backend_data* obed = get_elf_backend_data(output);

  // The first ELF input with properties, else the last ELF input.
  obk_handle* pbfd = nullptr;
  obk_handle* ebfd = nullptr;
  for (obk_handle* h = info->input_bfds; h != nullptr; h = h->link.next) {
    // Inputs of another format, or without ELF data or sections, cannot carry a property note.
    if (h->target->flavour != obk_target_elf_flavour || h->format_data == nullptr ||
        h->sections == nullptr)
      continue;
    if (elf_tdata(h)->properties != nullptr) {
      pbfd = h;
      break;
    }
    ebfd = h;
  }
  elf_x86_link_table* htab = elf_x86_table(info, obed->elf_object_id);
  if (htab == nullptr) return nullptr;

  const uint32_t features = requested_features(info);
  // The requested bits must be in an input's list before the merge below, otherwise a link whose
  // inputs have no properties at all would have nothing to merge.
  if (features != 0 && (pbfd != nullptr || ebfd != nullptr)) {
    obk_handle* carrier = pbfd != nullptr ? pbfd : ebfd;
    // A carrier that had no properties needs a note section as well. Alignment power 2 gives it
    // the four-byte alignment of 32-bit notes.
    if (pbfd == nullptr) {
      obk_section* sec = make_section(
          carrier, ".note.gnu.property",
          OBK_SEC_ALLOC | OBK_SEC_LOAD | OBK_SEC_IN_MEMORY | OBK_SEC_READONLY |
              OBK_SEC_HAS_CONTENTS | OBK_SEC_DATA,
          2);
      if (sec == nullptr) return fatal(info, "%F%P: failed to create GNU property section\n");
      elf_section_data(sec)->this_hdr.sh_type = SHT_NOTE;
    }
    elf_property* p = _obk_elf_get_property(carrier, X86_FEATURE_1_AND, 4);
    p->value |= features;
    p->pr_kind = PROPERTY_NUMBER;
  }

  // From here pbfd is the merge's result and no longer the input found above.
  pbfd = _obk_elf_setup_link_properties(info);
  htab->r_info = params->r_info;
  htab->r_sym = params->r_sym;
  // A relocatable link builds no PLT or GOT, so it needs only the merged properties and the two
  // r_info helpers.
  if (obk_link_relocatable(info)) return pbfd;
  htab->plt0_pad_byte = params->plt0_pad_byte;

  // The IBT layout is used on request, or when the merged word still has the IBT bit, that is,
  // when the inputs agree on it or the link forced it.
  bool use_ibt_plt = info->ibtplt;
  if (!use_ibt_plt && pbfd != nullptr) {
    for (elf_property_list* p = elf_tdata(pbfd)->properties; p != nullptr; p = p->next)
      if (p->property.pr_type == X86_FEATURE_1_AND && p->property.pr_kind == PROPERTY_NUMBER &&
          (p->property.value & FEATURE_IBT) != 0)
        use_ibt_plt = true;
  }

  obk_handle* dynobj = htab->elf.dyn_owner;
  if (dynobj == nullptr) {
    dynobj = pbfd;
    // Without a property carrier, the first ELF input that is not a shared library and whose
    // relocations suit the output will own the linker-made sections. If none qualifies, no layout
    // is chosen and no section is made.
    for (obk_handle* h = info->input_bfds; dynobj == nullptr && h != nullptr; h = h->link.next)
      if (h->target->flavour == obk_target_elf_flavour && h->format_data != nullptr &&
          (h->file_flags & OBK_FILE_DYNAMIC) == 0 &&
          get_elf_backend_data(h)->relocs_compatible(h->target, output->target))
        dynobj = h;
    if (dynobj == nullptr) return nullptr;
    htab->elf.dyn_owner = dynobj;
  }

  // Position-independent executables reach the GOT through %ebx as shared
  // libraries do: the finishing writes GOT-relative fields into their PLT.
  const bool shared = obk_link_pic(info);
  // The other systems have one lazy layout and no eager one, which also rules out ".plt.got" and
  // ".plt.sec" further down.
  if (htab->target_os != is_normal) {
    htab->lazy_plt = params->lazy_plt;
    htab->non_lazy_plt = nullptr;
  } else if (use_ibt_plt) {
    htab->lazy_plt = params->lazy_ibt_plt;
    htab->non_lazy_plt = params->non_lazy_ibt_plt;
  } else {
    htab->lazy_plt = params->lazy_plt;
    htab->non_lazy_plt = params->non_lazy_plt;
  }
  elf_x86_plt_layout& plt = htab->plt;
  // With no ".plt" made by now there is no lazy binding to serve, so the eager entries serve
  // throughout: no PLT0, and the offsets that only lazy entries use are zeroed.
  if (htab->non_lazy_plt != nullptr && htab->elf.splt == nullptr) {
    const elf_x86_eager_plt_template* n = htab->non_lazy_plt;
    plt.plt0_entry = nullptr;
    plt.plt_entry = shared ? n->pic_plt_entry : n->plt_entry;
    plt.plt_entry_size = n->plt_entry_size;
    plt.has_plt0 = 0;
    plt.plt_got_offset = n->plt_got_offset;
    plt.plt_got_insn_size = n->plt_got_insn_size;
    plt.plt_reloc_offset = 0;
    plt.plt_plt_offset = 0;
    plt.plt_lazy_offset = 0;
    plt.eh_frame_plt = n->eh_frame_plt;
    plt.eh_frame_plt_size = n->eh_frame_plt_size;
  } else if (htab->lazy_plt != nullptr) {
    const elf_x86_lazy_plt_template* l = htab->lazy_plt;
    plt.plt0_entry = shared ? l->pic_plt0_entry : l->plt0_entry;
    plt.plt_entry = shared ? l->pic_plt_entry : l->plt_entry;
    plt.plt_entry_size = l->plt_entry_size;
    plt.has_plt0 = 1;
    plt.plt_got_offset = l->plt_got_offset;
    plt.plt_got_insn_size = l->plt_got_insn_size;
    plt.plt_reloc_offset = l->plt_reloc_offset;
    plt.plt_plt_offset = l->plt_plt_offset;
    plt.plt_lazy_offset = l->plt_lazy_offset;
    plt.eh_frame_plt = l->eh_frame_plt;
    plt.eh_frame_plt_size = l->eh_frame_plt_size;
  }

  const obk_elf_backend_data* bed = get_elf_backend_data(dynobj);
  if (htab->target_os == is_vxworks &&
      !elf_vxworks_create_dynamic_sections(dynobj, info, &htab->srelplt2))
    return fatal(info, "%F%P: failed to create VxWorks dynamic sections\n");
  // A GOT that already exists is kept with its alignment. A new one is aligned to its four-byte
  // slots.
  if (htab->elf.sgot == nullptr) {
    if (!_obk_elf_make_got_sections(dynobj, info))
      return fatal(info, "%F%P: failed to create GOT sections\n");
    for (obk_section* s : {htab->elf.sgot, htab->elf.sgotplt})
      if (s != nullptr) s->alignment_power = 2;
  }
  // These are made whether or not there is a ".plt", since a static link can need IFUNC entries
  // too.
  if (!_obk_elf_make_ifunc_sections(dynobj, info))
    return fatal(info, "%F%P: failed to create ifunc sections\n");

  if (htab->elf.splt != nullptr) {
    // Only an executable that wants an interpreter gets its path here. The ".interp" section must
    // already exist beside ".plt", hence the abort if it is missing.
    if (obk_link_executable(info) && !info->nointerp) {
      htab->interp = obk_linker_section_by_name(dynobj, ".interp");
      if (htab->interp == nullptr)
        _obk_abort_internal(__FILE__, __LINE__, "_obk_x86_elf_link_setup_gnu_properties");
      // The copy comes from the pool of dynobj, which also owns the section that points at it.
      auto* name = static_cast<uint8_t*>(obk_pool_alloc(dynobj, htab->dynamic_interpreter_size));
      if (name == nullptr) return nullptr;
      std::memcpy(name, htab->dynamic_interpreter, htab->dynamic_interpreter_size);
      htab->interp->size = htab->dynamic_interpreter_size;
      htab->interp->contents = name;
    }
    if (htab->target_os == is_normal) {
      const uint32_t code_flags = bed->dynamic_sec_flags | OBK_SEC_ALLOC | OBK_SEC_CODE |
                                  OBK_SEC_READONLY | OBK_SEC_HAS_CONTENTS | OBK_SEC_LOAD;
      htab->elf.splt->alignment_power = log2_of(plt.plt_entry_size);
      // Here ".plt" keeps its lazy entries, and ".plt.got" takes eager ones, aligned to their own
      // entry size.
      if (htab->non_lazy_plt != nullptr) {
        htab->plt_got = make_section(dynobj, ".plt.got", code_flags,
                                     log2_of(htab->non_lazy_plt->plt_entry_size));
        if (htab->plt_got == nullptr) return fatal(info, "%F%P: failed to create GOT PLT section\n");
      }
      // An IBT lazy PLT is split in two: ".plt" holds the lazy-binding part and ".plt.sec" the
      // entries that are called. An eager layout has no PLT0 and needs no second section.
      if (plt.has_plt0 && use_ibt_plt && htab->non_lazy_plt != nullptr) {
        htab->plt_second = make_section(dynobj, ".plt.sec", code_flags,
                                        log2_of(htab->non_lazy_plt->plt_entry_size));
        if (htab->plt_second == nullptr)
          return fatal(info, "%F%P: failed to create IBT-enabled PLT section\n");
      }
      // Each PLT section gets an unwind section of its own, made only if the code section it
      // describes was made.
      if (!info->no_ld_generated_unwind_info) {
        const uint32_t eh_flags = bed->dynamic_sec_flags | OBK_SEC_READONLY;
        htab->plt_eh_frame = make_section(dynobj, ".eh_frame", eh_flags, 2);
        if (htab->plt_eh_frame == nullptr)
          return fatal(info, "%F%P: failed to create PLT .eh_frame section\n");
        if (htab->plt_got != nullptr) {
          htab->plt_got_eh_frame = make_section(dynobj, ".eh_frame", eh_flags, 2);
          if (htab->plt_got_eh_frame == nullptr)
            return fatal(info, "%F%P: failed to create GOT PLT .eh_frame section\n");
        }
        if (htab->plt_second != nullptr) {
          htab->plt_second_eh_frame = make_section(dynobj, ".eh_frame", eh_flags, 2);
          if (htab->plt_second_eh_frame == nullptr)
            return fatal(info, "%F%P: failed to create the second PLT .eh_frame section\n");
        }
      }
    }
  }

  if (htab->elf.iplt != nullptr) {
    htab->elf.iplt->alignment_power = 0;
    // The section itself starts at power 0, and the alignment it is to have is kept aside in the
    // table. A normal target with 16-byte entries stores 4.
    htab->plt.iplt_alignment = htab->target_os == is_normal ? log2_of(plt.plt_entry_size)
                                                           : elf_bed_plt_alignment(bed);
  }
  return pbfd;
}

obk_handle* elf_i386_link_setup_properties(obk_link_info* info) {
  obk_handle* first = info->input_bfds;
  // The system is taken from the first input's record when that input is ELF, otherwise from the
  // output's. A record without arch_data counts as normal.
  const obk_handle* from =
      first != nullptr && first->target->flavour == obk_target_elf_flavour ? first
                                                                            : info->output_bfd;
  const obk_elf_backend_data* bed = get_elf_backend_data(from);
  const x86_target_os os = bed->arch_data != nullptr ? elf_x86_target_os(bed) : is_normal;
  const elf_x86_link_setup_params params = elf_i386_plt_layouts(os);
  // params lives only for this call. The table keeps the template pointers from it, so the
  // templates themselves must outlive the link.
  return _obk_x86_elf_link_setup_gnu_properties(info, &params);
}
