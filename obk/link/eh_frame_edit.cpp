// Exception-frame editing and writing: which FDEs and CIEs of a parsed
// .eh_frame survive (FDEs of discarded code go, equal CIEs of different
// inputs merge), where each kept entry lands, how input offsets move, and
// the edited section itself: CIEs with added augmentation entries, pointers
// made pc-relative for position-independent output, FDEs pointing at their
// possibly merged CIE.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "obk/link/eh_internal.h"

namespace {

// ELF symbol binding sits in the high four bits of st_info and the type in the low four, which is
// how the tests below take them apart.
constexpr unsigned kStbLocal = 0, kSttNotype = 0, kSttObject = 1;
// A CIE's initial instructions are held up to this many bytes. The hash reads no further, and
// eh_cie_equal refuses longer ones, because their tails could differ unseen.
constexpr uint32_t kCieCacheBytes = sizeof(eh_cie_info::initial_instructions);

// The letters and data bytes that editing adds to an entry.
uint32_t extra_string_bytes(const eh_entry_info* ent) {
  // An FDE has no augmentation string, so just a CIE can gain letters: 'z' and 'R', one byte each.
  if (!ent->cie) return 0;
  return ent->add_augmentation_size + ent->u.cie.add_fde_encoding;
}
// In a CIE each added letter brings one data byte: the length for 'z', the encoding for 'R'. An
// FDE gains at most the one byte of its augmentation length.
uint32_t extra_data_bytes(const eh_entry_info* ent) {
  if (ent->cie) return ent->add_augmentation_size + ent->u.cie.add_fde_encoding;
  return ent->add_augmentation_size;
}
// The size before padding. A 20-byte CIE that gains both 'z' and 'R' takes 20 + 2 + 2 = 24 bytes;
// a 4-byte entry is the terminator and never grows.
uint32_t output_size(const eh_entry_info* ent) {
  if (ent->removed) return 0;
  if (ent->size == 4) return 4;
  return ent->size + extra_string_bytes(ent) + extra_data_bytes(ent);
}

bool is_signed(uint8_t encoding) { return (encoding & DW_EH_PE_signed) != 0; }

// A plain absolute pointer has no stated width, so it first gets a signed one of the pointer size,
// since a distance can be negative. With 4-byte pointers 0x00 becomes 0x1b. The 0x7f mask leaves
// the indirect bit out of the test, so 0x80 becomes 0x9b.
uint8_t make_pc_relative(uint8_t encoding, unsigned ptr_size) {
  if ((encoding & 0x7f) == DW_EH_PE_absptr) {
    switch (ptr_size) {
      case 2: encoding |= DW_EH_PE_sdata2; break;
      case 4: encoding |= DW_EH_PE_sdata4; break;
      case 8: encoding |= DW_EH_PE_sdata8; break;
      default: break;
    }
  }
  return encoding | DW_EH_PE_pcrel;
}

// The next input section of the same output section, or null.
obk_section* next_input_section(const obk_section* sec) {
  // Walks the output section's link orders in order, passing over those that are not input
  // sections. Null also means that sec is not on the list at all.
  if (sec->output_section == nullptr) return nullptr;
  bool seen = false;
  for (auto* p = static_cast<obk_link_order*>(sec->output_section->map_head); p != nullptr;
       p = p->next) {
    if (p->type != obk_indirect_link_order) continue;
    if (seen) return p->u.indirect.section;
    seen = p->u.indirect.section == sec;
  }
  return nullptr;
}

// Reports FDEs whose encoding keeps the lookup table from being built: ten
// times in a process, then once that no more will follow.
void report_unfit_encoding(obk_handle* abfd, obk_section* sec) {
  static unsigned reported = 0;
  if (reported < 10) {
    _obk_error_report("FDE encoding in %pB(%pA) prevents .eh_frame_hdr table being created", abfd,
                      sec);
  } else if (reported == 10) {
    _obk_error_report("further warnings about FDE encoding preventing .eh_frame_hdr generation dropped");
  }
  // The count stops at 11, so the closing message is given once and later calls are silent.
  if (reported <= 10) ++reported;
}

// Covers fields that eh_cie_equal also compares, so equal CIEs get equal hashes. A field added
// here but not there would let equal CIEs land in different slots and stay unmerged.
hash_value cie_hash(const eh_cie_info* c, const obk_section* output_section) {
  hash_value h = hash_bytes_iterative(&c->length, sizeof c->length, 0);
  h = hash_bytes_iterative(&c->version, sizeof c->version, h);
  h = hash_bytes_iterative(c->augmentation, std::strlen(c->augmentation) + 1, h);
  h = hash_bytes_iterative(&c->code_align, sizeof c->code_align, h);
  h = hash_bytes_iterative(&c->data_align, sizeof c->data_align, h);
  h = hash_bytes_iterative(&c->ra_column, sizeof c->ra_column, h);
  h = hash_bytes_iterative(&c->augmentation_size, sizeof c->augmentation_size, h);
  // The personality is hashed as raw bytes, so find_merged_cie must clear it before filling it in;
  // leftover bytes would make equal CIEs look different.
  h = hash_bytes_iterative(&c->personality, sizeof c->personality, h);
  h = hash_bytes_iterative(&output_section, sizeof output_section, h);
  h = hash_bytes_iterative(&c->per_encoding, sizeof c->per_encoding, h);
  h = hash_bytes_iterative(&c->lsda_encoding, sizeof c->lsda_encoding, h);
  h = hash_bytes_iterative(&c->fde_encoding, sizeof c->fde_encoding, h);
  h = hash_bytes_iterative(&c->initial_insn_length, sizeof c->initial_insn_length, h);
  uint32_t n = std::min(c->initial_insn_length, kCieCacheBytes);
  return hash_bytes_iterative(c->initial_instructions, n, h);
}

// Completes the CIE of a kept FDE and finds an equal CIE kept before (in
// this or another input) to use instead.
eh_entry_info* find_merged_cie(obk_handle* abfd, obk_link_info* info, obk_section* sec,
                               eh_lookup_table_info* hdr_info, obk_elf_reloc_cookie* cookie,
                               eh_entry_info* cie_inf) {
  // A cleared removed flag means an earlier FDE has already kept this CIE, so the work below is
  // done once per CIE.
  if (!cie_inf->removed) return cie_inf;
  // An earlier FDE found the twin; later FDEs of the same CIE take it straight from the link.
  if (cie_inf->u.cie.merged) return cie_inf->link.merged_with;

  eh_cie_info* cie = cie_inf->link.full_cie;
  cie_inf->removed = 0;
  // A kept CIE's link names its input section from here on; eh_cie_equal, eh_offset_adjust and
  // edit_fde read it to find the output place. Every early return below leaves the CIE kept and
  // unmerged, which costs space but loses nothing.
  cie_inf->link.sec = sec;
  if (cie == nullptr) return cie_inf;

  if (cie->per_encoding != DW_EH_PE_omit) {
    bool per_binds_local;
    // Until now the personality field holds a relocation index, so it is read before the clearing
    // that prepares the field for the symbol.
    cookie->rel = cookie->rels + cie->personality.reloc_index;
    std::memset(&cie->personality, 0, sizeof cie->personality);
    const uint32_t r_symndx = cookie->rel->r_info >> cookie->r_sym_shift;
    // A symbol past the local ones, or not of local binding, is looked up in the hash array, whose
    // first element stands for index extsymoff.
    if (r_symndx >= cookie->locsymcount ||
        (cookie->locsyms[r_symndx].st_info >> 4) != kStbLocal) {
      if (r_symndx < cookie->extsymoff) return cie_inf;
      obk_link_hash_entry* h =
          reinterpret_cast<obk_link_hash_entry*>(cookie->sym_hashes[r_symndx - cookie->extsymoff]);
      // Following indirect and warning entries to the real symbol lets two inputs that name the
      // same routine by different routes compare equal.
      while (h != nullptr &&
             (h->type == obk_link_hash_indirect || h->type == obk_link_hash_warning))
        h = h->u.i.link;
      if (h == nullptr) return cie_inf;
      cie->personality.h = h;
      per_binds_local =
          _obk_elf_binds_locally(reinterpret_cast<obk_elf_link_hash_entry*>(h), info, false);
    } else {
      const elf_raw_symbol* sym = &cookie->locsyms[r_symndx];
      obk_section* sym_sec = obk_section_from_elf_index(abfd, static_cast<unsigned>(sym->st_shndx));
      if (sym_sec == nullptr) return cie_inf;
      // A duplicate section that was dropped is stood for by the one kept in its place.
      if (sym_sec->kept_section != nullptr) sym_sec = sym_sec->kept_section;
      if (sym_sec->output_section == nullptr) return cie_inf;
      cie->local_personality = 1;
      // A local symbol is known by its input and index, so CIEs with a local personality can merge
      // within one input but not across inputs.
      cie->personality.sym.input_id = abfd->id;
      cie->personality.sym.index = r_symndx;
      per_binds_local = true;
    }
    // An absolute pointer in position-independent output would need a run-time relocation. When
    // the routine binds locally its distance is fixed at link time, so the pointer can become
    // pc-relative. The first flag makes edit_cie change the encoding byte, the second makes it
    // rewrite the value.
    if (per_binds_local && obk_link_pic(info) &&
        (cie->per_encoding & 0x70) == DW_EH_PE_absptr &&
        get_elf_backend_data(abfd)->elf_backend_can_make_relative_eh_frame(abfd, info, sec)) {
      cie_inf->u.cie.make_per_encoding_relative = 1;
      cie_inf->u.cie.per_encoding_relative = 1;
    }
  }

  // The hash must wait until the personality is settled, since it covers that field. The back
  // pointer is needed before the lookup, because eh_cie_equal reaches the output section through
  // it.
  cie->hash = cie_hash(cie, sec->output_section);
  cie->cie_inf = cie_inf;
  hash_table*& cies = hdr_info->u.dwarf.cies;
  if (cies == nullptr) {
    cies = hash_table_try_create(1, eh_cie_hash_value, eh_cie_equal, std::free);
    if (cies == nullptr) return cie_inf;
  }
  void** slot = hash_table_find_slot_with_hash(cies, cie, cie->hash, HASH_INSERT);
  if (slot == nullptr) return cie_inf;
  if (*slot == HASH_TABLE_EMPTY_SLOT) {
    // The table gets its own copy because the full CIE's memory goes with the input, while later
    // inputs still compare against it. If memory runs out the slot is cleared again, so the table
    // holds no empty promise, and the CIE is kept as it is.
    auto* copy = static_cast<eh_cie_info*>(obk_checked_malloc(sizeof(eh_cie_info)));
    if (copy == nullptr) {
      hash_table_clear_slot(cies, slot);
      return cie_inf;
    }
    *copy = *cie;
    *slot = copy;
    return cie_inf;
  }
  auto* kept = static_cast<eh_cie_info*>(*slot);
  // The twin found earlier takes over: this entry goes back to removed, and its link now names the
  // surviving entry, which the caller stores in the FDE.
  cie_inf->removed = 1;
  cie_inf->u.cie.merged = 1;
  cie_inf->link.merged_with = kept->cie_inf;
  // FDEs of both CIEs now share the survivor's encodings, so a wish for relative LSDA pointers has
  // to pass on to it.
  if (cie_inf->u.cie.make_lsda_relative) kept->cie_inf->u.cie.make_lsda_relative = 1;
  return kept->cie_inf;
}

// The entry holding an offset: the last one that starts at or before it.
uint32_t entry_index_at(const eh_section_info* sec_info, uint32_t offset) {
  // Binary search over entries sorted by offset; the callers see to it that there is at least one.
  // With entries at 0, 24 and 56, offset 30 first moves lo to 1, then hi to 2, and gives 1. An
  // offset before the first entry gives 0.
  uint32_t lo = 0, hi = sec_info->count;
  while (hi - lo > 1) {
    uint32_t mid = lo + (hi - lo) / 2;
    if (sec_info->entry[mid].offset <= offset) lo = mid;
    else hi = mid;
  }
  return lo;
}

}  // namespace

hash_value eh_cie_hash_value(const void* cie) { return static_cast<const eh_cie_info*>(cie)->hash; }

// Two kinds of CIE equal nothing, not even themselves: those with the augmentation "eh", and those
// whose initial instructions exceed the cached bytes. The output sections must match too, since an
// FDE reaches its CIE by a distance within one section.
int eh_cie_equal(const void* a, const void* b) {
  const auto* c1 = static_cast<const eh_cie_info*>(a);
  const auto* c2 = static_cast<const eh_cie_info*>(b);
  return c1->hash == c2->hash && c1->length == c2->length && c1->version == c2->version &&
         c1->local_personality == c2->local_personality &&
         std::strcmp(c1->augmentation, c2->augmentation) == 0 &&
         std::strcmp(c1->augmentation, "eh") != 0 && c1->code_align == c2->code_align &&
         c1->data_align == c2->data_align && c1->ra_column == c2->ra_column &&
         c1->augmentation_size == c2->augmentation_size &&
         std::memcmp(&c1->personality, &c2->personality, sizeof c1->personality) == 0 &&
         c1->cie_inf->link.sec->output_section == c2->cie_inf->link.sec->output_section &&
         c1->per_encoding == c2->per_encoding && c1->lsda_encoding == c2->lsda_encoding &&
         c1->fde_encoding == c2->fde_encoding &&
         c1->initial_insn_length == c2->initial_insn_length &&
         c1->initial_insn_length <= kCieCacheBytes &&
         std::memcmp(c1->initial_instructions, c2->initial_instructions,
                     c1->initial_insn_length) == 0;
}

// Works in three steps: choose the survivors, lay them out, then shift local symbols. An FDE that
// comes in marked removed stays so unless it is found worth keeping, and a CIE is revived just by
// a kept FDE that uses it. True is returned if the layout changed.
bool _obk_elf_eh_frame_discard(obk_handle* abfd, obk_link_info* info, obk_section* sec,
                               elf_reloc_deleted_fn deleted, obk_elf_reloc_cookie* cookie) {
  if (sec->sec_info_type != OBK_SEC_INFO_EH_FRAME) return false;
  eh_section_info* sec_info = eh_section_info_of(sec);
  if (sec_info == nullptr) return false;
  eh_lookup_table_info* hdr_info = eh_info(info);
  const unsigned ptr_size =
      get_elf_backend_data(abfd)->elf_backend_eh_frame_address_size(abfd, sec);
  // A linker-made section without relocations has no record to ask about the code it covers, so
  // its FDEs are judged by their contents instead.
  const bool linker_made_plain =
      (sec->flags & OBK_SEC_LINKER_CREATED) != 0 && cookie->rels == cookie->relend;

  for (uint32_t i = 0; i < sec_info->count; ++i) {
    eh_entry_info* ent = &sec_info->entry[i];
    if (ent->size == 4) {
      // Only the last input section of the output ends with a terminator.
      ent->removed = next_input_section(sec) != nullptr;
      continue;
    }
    // CIEs are decided through their FDEs in find_merged_cie, so they are passed over here.
    if (ent->cie || ent->link.cie_inf == nullptr) continue;
    bool keep;
    if (linker_made_plain) {
      // The address field starts after 8 bytes of length and CIE pointer, and the range follows
      // it: with 4-byte fields, at byte 12. A range of zero covers no code, so such an FDE goes.
      unsigned width = eh_encoding_width(ent->fde_encoding, ptr_size);
      keep = sec->contents != nullptr && width != 0 &&
             eh_value_read(abfd, sec->contents + ent->offset + 8 + width, width,
                           is_signed(ent->fde_encoding)) != 0;
    } else {
      // The start address at byte 8 has a relocation, and its target tells whether the code was
      // discarded. The cookie is set to that record before the callback is asked.
      cookie->rel = cookie->rels + ent->reloc_index;
      if (!(cookie->rel < cookie->relend && cookie->rel->r_offset == ent->offset + 8))
        _obk_assert_report(__FILE__, __LINE__);
      keep = !deleted(ent->offset + 8, cookie);
    }
    if (!keep) continue;
    if (obk_link_pic(info) &&
        (((ent->fde_encoding & 0x70) == DW_EH_PE_absptr && !ent->make_relative) ||
         (ent->fde_encoding & 0x70) == DW_EH_PE_aligned)) {
      // An absolute address would need a run-time relocation, which the
      // lookup table cannot express.
      hdr_info->u.dwarf.table = false;
      report_unfit_encoding(abfd, sec);
    }
    ent->removed = 0;
    // This total sizes the lookup array in _obk_elf_eh_frame_write and bounds the rows that
    // edit_fde may add.
    hdr_info->u.dwarf.fde_count++;
    ent->link.cie_inf = find_merged_cie(abfd, info, sec, hdr_info, cookie, ent->link.cie_inf);
  }

  // The CIEs in full are done with (their memory goes with the input).
  sec_info->cies = nullptr;

  // Offsets can be given out just now, when it is settled which entries stay and how many bytes
  // each gains.
  bool changed = false;
  uint32_t offset = 0;
  for (uint32_t i = 0; i < sec_info->count; ++i) {
    eh_entry_info* ent = &sec_info->entry[i];
    if (ent->removed) continue;
    // FDEs align to their address width but at least 4. A CIE with an 8-byte aligned personality
    // needs 8, because the padding before that pointer depends on its position and must not change
    // with the move.
    uint32_t align;
    if (ent->size == 4) align = 4;
    else if (ent->cie) align = ent->u.cie.per_encoding_aligned8 ? 8 : 4;
    else align = std::max(4u, eh_encoding_width(ent->fde_encoding, ptr_size));
    // Rounds up to a power of two: offset 30 with alignment 4 gives 33 & ~3 = 32.
    offset = (offset + align - 1) & ~(align - 1);
    ent->new_offset = offset;
    if (offset != ent->offset) changed = true;
    offset += output_size(ent);
  }
  offset = (offset + 3) & ~3u;
  // The input size is recorded once, so that a repeated call does not replace it with an edited
  // size; the offset map and _obk_elf_grown_contents both measure against it.
  if (sec->rawsize == 0) sec->rawsize = sec->size;
  if (offset != sec->size) changed = true;
  sec->size = offset;
  // A removed entry's place is where the next kept one starts (or the end),
  // so that what lay in it can follow without a search.
  for (uint32_t i = sec_info->count, next = offset; i-- > 0;) {
    // The writer depends on this as well: it takes the next entry's new_offset as the end of the
    // current one, whether or not that next entry was kept.
    eh_entry_info* ent = &sec_info->entry[i];
    if (ent->removed) ent->new_offset = next;
    else next = ent->new_offset;
  }

  if (changed && cookie->locsyms != nullptr) {
    // Local labels in the section move with their entries.
    const int shndx = elf_section_data(sec)->this_idx;
    bool moved = false;
    for (uint32_t i = 0; i < cookie->locsymcount; ++i) {
      elf_raw_symbol* sym = &cookie->locsyms[i];
      unsigned type = sym->st_info & 0xf;
      if ((sym->st_info >> 4) == kStbLocal && (type == kSttNotype || type == kSttObject) &&
          sym->st_shndx == shndx) {
        int32_t delta = eh_offset_adjust(sym->st_value, sec);
        if (delta != 0) {
          sym->st_value += static_cast<uint32_t>(delta);
          moved = true;
        }
      }
    }
    // The symbol table header is pointed at the edited array, so the shifted values are the ones
    // found there.
    if (moved) elf_tdata(abfd)->symtab_hdr.contents = reinterpret_cast<uint8_t*>(cookie->locsyms);
  }
  return changed;
}

// Gives the distance an input offset moves, to be added to it. For an FDE moved from 56 to 32,
// offset 64 gives -24 and lands on 40. The new offsets must be assigned first, and a value already
// moved must not be passed again.
int32_t eh_offset_adjust(uint32_t offset, obk_section* sec) {
  eh_section_info* sec_info = eh_section_info_of(sec);
  if (sec_info == nullptr || sec_info->count == 0) return 0;
  uint32_t i = entry_index_at(sec_info, offset);
  eh_entry_info* ent = &sec_info->entry[i];
  int32_t delta;
  if (!ent->removed) {
    delta = static_cast<int32_t>(ent->new_offset - ent->offset);
  } else if (ent->cie && ent->u.cie.merged) {
    // The surviving twin may lie in another input section, so both places are compared within the
    // output section. The result is still relative to sec and may reach outside it.
    eh_entry_info* target = ent->link.merged_with;
    delta = static_cast<int32_t>((target->new_offset + target->link.sec->output_offset) -
                                 (ent->offset + sec->output_offset));
  } else {
    // Gone: what was in it moves to the next kept entry.
    return static_cast<int32_t>(ent->new_offset - offset);
  }

  const uint32_t within = offset - ent->offset;
  if (ent->cie) {
    // A CIE has 9 bytes before its augmentation string. Offsets beyond the string move by the
    // added letters, and those beyond the augmentation data by the added data bytes too: with two
    // of each, 4 in all.
    uint32_t extra = extra_string_bytes(ent);
    if (extra != 0) {
      if (within > 9u + ent->u.cie.aug_str_len) delta += static_cast<int32_t>(extra);
      if (within > 9u + ent->u.cie.aug_str_len + ent->u.cie.aug_data_len)
        delta += static_cast<int32_t>(extra_data_bytes(ent));
    }
  } else if (ent->add_augmentation_size) {
    // The added length byte follows the two address fields, so with 4-byte fields an offset such
    // as 20 moves by one, while the fields themselves stay put.
    unsigned width = eh_encoding_width(ent->fde_encoding, 4);
    if (within > 8 + 2 * width && within > 12) delta += 1;
  }
  return delta;
}

// A callback for a walk over the link's symbols; true lets the walk go on. Undefined symbols have
// no section to follow, and sections that were not parsed keep their offsets.
bool eh_adjust_global_symbol(obk_link_hash_entry* h, void*) {
  if (h->type != obk_link_hash_defined && h->type != obk_link_hash_defweak) return true;
  obk_section* sym_sec = h->u.def.section;
  if (sym_sec != nullptr && sym_sec->sec_info_type == OBK_SEC_INFO_EH_FRAME &&
      elf_section_data(sym_sec) != nullptr && eh_section_info_of(sym_sec) != nullptr)
    h->u.def.value += static_cast<uint32_t>(eh_offset_adjust(h->u.def.value, sym_sec));
  return true;
}

// Maps an input offset to its place in the edited section. Two results are not offsets: ~0u says
// that the place is gone, and ~1u that it remains but needs no run-time relocation.
uint32_t _obk_elf_eh_frame_offset_map(obk_handle*, obk_link_info*, obk_section* sec,
                                      uint32_t offset) {
  if (sec->sec_info_type != OBK_SEC_INFO_EH_FRAME) return offset;
  eh_section_info* sec_info = eh_section_info_of(sec);
  if (sec_info == nullptr || sec_info->count == 0) return offset;
  // Offsets at or past the input's end keep their distance from the end: with 100 bytes cut to 80,
  // offset 100 becomes 80.
  if (offset >= sec->rawsize) return offset - sec->rawsize + sec->size;

  const eh_entry_info* ent = &sec_info->entry[entry_index_at(sec_info, offset)];
  if (offset < ent->offset || offset >= ent->offset + ent->size) {
    _obk_assert_report(__FILE__, __LINE__);
    return ~0u;
  }
  // This takes in merged CIEs as well, whose twin has relocations of its own.
  if (ent->removed) return ~0u;

  // Places that no longer need a run-time relocation.
  constexpr uint32_t kNoReloc = ~1u;
  if (ent->cie) {
    if (ent->u.cie.make_per_encoding_relative &&
        offset == ent->offset + 8 + ent->u.cie.personality_offset)
      return kNoReloc;
  } else {
    if (ent->make_relative && offset == ent->offset + 8) return kNoReloc;
    // Whether the LSDA pointer turns relative is noted in the CIE, which after merging may belong
    // to another input.
    if (ent->link.cie_inf != nullptr && ent->link.cie_inf->u.cie.make_lsda_relative &&
        offset == ent->offset + 8 + ent->lsda_offset)
      return kNoReloc;
    // The first element of the list is the count, and the offsets after it are measured from byte
    // 8 of the entry.
    if (ent->has_set_loc && ent->make_relative)
      if (const uint32_t* set_loc =
              eh_set_loc_offsets(sec_info, static_cast<uint32_t>(ent - sec_info->entry)))
        for (uint32_t n = 1; n <= set_loc[0]; ++n)
          if (offset == ent->offset + 8 + set_loc[n]) return kNoReloc;
  }
  return offset + ent->new_offset - ent->offset + extra_string_bytes(ent) + extra_data_bytes(ent);
}

namespace {

// A set high bit means that another byte follows, so 0x80 0x01 is passed as one number. Running
// into the end just stops the walk.
void skip_leb128(uint8_t** p, const uint8_t* end) {
  while (*p < end)
    if ((*(*p)++ & 0x80) == 0) return;
}

// Rewrites a CIE whose encodings are made pc-relative or that gains
// augmentation entries.
void edit_cie(obk_handle* abfd, obk_section* sec, const eh_entry_info* ent, uint8_t* contents,
              unsigned ptr_size) {
  // One bit for each change still owed: 1 the FDE encoding, 2 the LSDA encoding, 4 the personality
  // pointer. The letter loop below runs until all are paid, so letters after that are not read.
  unsigned action = (ent->make_relative ? 1 : 0) | (ent->u.cie.make_lsda_relative ? 2 : 0) |
                    (ent->u.cie.per_encoding_relative ? 4 : 0);
  // The entry has already been moved to its new place but still has its input length and contents;
  // output_size has reserved the room it grows into.
  uint8_t* start = contents + ent->new_offset;
  uint8_t* entry_end = start + ent->size;
  uint8_t* buf = start + 8;
  const uint8_t version = *buf++;
  char* aug = reinterpret_cast<char*>(buf);
  buf += std::strlen(aug) + 1;
  // Code and data alignment (LEB128), then the return register.
  skip_leb128(&buf, entry_end);
  skip_leb128(&buf, entry_end);
  // CIE version 1 stores the return register as a single byte, later versions as LEB128.
  if (version == 1) ++buf;
  else skip_leb128(&buf, entry_end);

  const uint32_t extra_string = extra_string_bytes(ent);
  const uint32_t extra_data = extra_data_bytes(ent);
  if (*aug == 'z') {
    // The augmentation data grows by what is inserted into it.
    *buf++ += static_cast<uint8_t>(extra_data);
    // Stepping past 'z' keeps it the first letter, so an added 'R' comes right after it, ahead of
    // the encodings already there.
    ++aug;
  }
  if (extra_string + extra_data != 0) {
    // The rear must move first, since the second move writes over where it began. With two letters
    // and two data bytes, the augmentation data shifts by 4 and the string and register fields by
    // 2, which opens a gap of two bytes at each of aug and buf.
    std::memmove(buf + extra_string + extra_data, buf, static_cast<size_t>(entry_end - buf));
    std::memmove(aug + extra_string, aug, static_cast<size_t>(buf - reinterpret_cast<uint8_t*>(aug)));
    buf += extra_string;
    // The length does not count its own byte, hence the minus one.
    if (ent->add_augmentation_size) {
      *aug++ = 'z';
      *buf++ = static_cast<uint8_t>(extra_data - 1);
    }
    if (ent->u.cie.add_fde_encoding) {
      *aug++ = 'R';
      *buf++ = make_pc_relative(DW_EH_PE_absptr, ptr_size);
      // The added 'R' is written relative from the start, so nothing is owed for the FDE encoding.
      action &= ~1u;
    }
  }

  // Letters and data are walked side by side: each letter tells how many data bytes to pass before
  // the next one.
  while (action != 0) {
    switch (*aug++) {
      case 'L':
        if (action & 2) {
          if (*buf != ent->lsda_encoding) _obk_assert_report(__FILE__, __LINE__);
          *buf = make_pc_relative(*buf, ptr_size);
          action &= ~2u;
        }
        ++buf;
        break;
      case 'P': {
        if (ent->u.cie.make_per_encoding_relative) *buf = make_pc_relative(*buf, ptr_size);
        const uint8_t per_encoding = *buf++;
        const unsigned per_width = eh_encoding_width(per_encoding, ptr_size);
        // Without a width the data behind the pointer cannot be found, so there is no way to go
        // on.
        if (per_width == 0) _obk_abort_internal(__FILE__, __LINE__, "_obk_elf_eh_frame_write");
        if ((per_encoding & 0x70) == DW_EH_PE_aligned)
          buf = contents + ((buf - contents + per_width - 1) & ~static_cast<ptrdiff_t>(per_width - 1));
        // A pointer just made relative loses its own output address. One that was relative already
        // gains the distance its field moved back: from 56 to 32 with 4 bytes inserted before it,
        // 56 - 32 - 4 = 20.
        if (action & 4) {
          uint64_t value = eh_value_read(abfd, buf, per_width, is_signed(per_encoding));
          if (ent->u.cie.make_per_encoding_relative)
            value -= sec->output_section->vma + sec->output_offset + static_cast<uint32_t>(buf - contents);
          else
            value += uint64_t{ent->offset} - ent->new_offset - extra_string - extra_data;
          eh_value_write(abfd, buf, value, per_width);
          action &= ~4u;
        }
        buf += per_width;
        break;
      }
      case 'R':
        if (action & 1) {
          if (*buf != ent->fde_encoding) _obk_assert_report(__FILE__, __LINE__);
          *buf = make_pc_relative(*buf, ptr_size);
          action &= ~1u;
        }
        ++buf;
        break;
      // These letters are flags without data, so buf stays where it is.
      case 'S':
      case 'B':
        break;
      // The data length of an unknown letter is not known, so the walk would lose its place.
      default:
        _obk_abort_internal(__FILE__, __LINE__, "_obk_elf_eh_frame_write");
    }
  }
}

// The address an encoded pointer of an FDE stands for, for the lookup table.
uint64_t datarel_base(obk_handle* abfd, obk_link_info* info) {
  // On i386 data-relative pointers count from the global offset table. For other architectures the
  // message is given and the same base is used.
  if (obk_handle_arch(abfd) != obk_arch_i386)
    _obk_error_report("DW_EH_PE_datarel unspecified for this architecture");
  obk_link_hash_entry* got =
      obk_link_hash_lookup(info->hash, "_GLOBAL_OFFSET_TABLE_", false, false, true);
  if (got == nullptr ||
      (got->type != obk_link_hash_defined && got->type != obk_link_hash_defweak)) {
    _obk_assert_report(__FILE__, __LINE__);
    return 0;
  }
  obk_section* s = got->u.def.section;
  return got->u.def.value + s->output_offset + (s->output_section ? s->output_section->vma : 0);
}

// What a pc-relative field of an entry that moved from `from' to `to'
// gains.  A linked field was worked out at its old place and follows the
// move; a relocatable output holds the record's addend there, which does
// not depend on the place (its record moves with the entry).
uint64_t pc_relative_move(const obk_link_info* info, uint32_t from, uint32_t to) {
  if (info->output_kind == OBK_LINK_RELOCATABLE) return 0;
  // The subtraction is unsigned: a move from 32 to 56 gives -24 modulo 2^64, which adds correctly
  // to the stored value.
  return uint64_t{from} - to;
}

void edit_fde(obk_handle* abfd, obk_link_info* info, obk_section* sec, const eh_entry_info* ent,
              uint8_t* contents, unsigned ptr_size, eh_lookup_table_info* hdr_info) {
  uint8_t* start = contents + ent->new_offset;
  uint8_t* entry_end = start + ent->size;
  const eh_entry_info* cie = ent->link.cie_inf;
  uint8_t* buf = start + 4;
  // The CIE pointer is the distance from this field back to the CIE, taken within the output
  // section since the CIE may be another input's. An FDE at 32 in a section placed at 100, with
  // its CIE at the very start, gets 136.
  abfd->target->data_put_32((ent->new_offset + sec->output_offset + 4) -
                                (cie->new_offset + cie->link.sec->output_offset),
                            buf);
  buf += 4;
  const uint32_t out_base = sec->output_section->vma + sec->output_offset;
  const unsigned width = eh_encoding_width(ent->fde_encoding, ptr_size);
  uint64_t value = eh_value_read(abfd, buf, width, is_signed(ent->fde_encoding));
  // From here two numbers are followed: value is what the field will hold, address is the absolute
  // start of the code for the lookup table.
  uint64_t address = value;
  // Zero stands for no address and must stay zero. In relocatable output the field is left to its
  // relocation.
  if (value != 0 && info->output_kind != OBK_LINK_RELOCATABLE) {
    switch (ent->fde_encoding & 0x70) {
      // The field was worked out at the old place, so the address is rebuilt from the old offset,
      // while the stored value gains the distance moved.
      case DW_EH_PE_pcrel:
        value += uint64_t{ent->offset} - ent->new_offset;
        address += out_base + ent->offset + 8;
        break;
      case DW_EH_PE_datarel:
        address += datarel_base(abfd, info);
        break;
      case DW_EH_PE_textrel:
        if (hdr_info != nullptr) _obk_assert_report(__FILE__, __LINE__);
        break;
      default:
        break;
    }
    // The absolute address becomes a distance from the field's output address. With code at
    // 0x8049000, the section at 0x804a000 and the entry at 0x20, it is 0x8049000 - 0x804a028 =
    // -0x1028.
    if (ent->make_relative) value -= out_base + ent->new_offset + 8;
    eh_value_write(abfd, buf, value, width);
  }
  if (hdr_info != nullptr) {
    if (hdr_info->array_count < hdr_info->u.dwarf.fde_count) {
      // Rows are added in writing order over all input sections. The range is a length, so it is
      // read as stored and needs no base.
      eh_lookup_row& row = hdr_info->u.dwarf.array[hdr_info->array_count++];
      row.initial_loc = static_cast<uint32_t>(address);
      row.range = static_cast<uint32_t>(
          eh_value_read(abfd, buf + width, width, is_signed(ent->fde_encoding)));
      row.fde = out_base + ent->new_offset;
    } else {
      _obk_assert_report(__FILE__, __LINE__);
    }
  }

  if ((ent->lsda_encoding & 0x70) == DW_EH_PE_pcrel || cie->u.cie.make_lsda_relative) {
    uint8_t* lsda = buf + ent->lsda_offset;
    const unsigned lsda_width = eh_encoding_width(ent->lsda_encoding, ptr_size);
    if (lsda_width != 0 && lsda + lsda_width <= entry_end) {
      uint64_t v = eh_value_read(abfd, lsda, lsda_width, is_signed(ent->lsda_encoding));
      // A zero LSDA pointer means that the function has none; adjusting it would turn it into a
      // false address.
      if (v != 0) {
        if ((ent->lsda_encoding & 0x70) == DW_EH_PE_pcrel)
          v += pc_relative_move(info, ent->offset, ent->new_offset);
        else
          v -= out_base + ent->new_offset + 8 + ent->lsda_offset;
        eh_value_write(abfd, lsda, v, lsda_width);
      }
    }
  } else if (ent->add_augmentation_size) {
    // An empty augmentation data size after the two address fields.
    uint8_t* at = buf + 2 * width;
    // The rest of the entry moves up by one byte, into the room that output_size counted for it.
    std::memmove(at + 1, at, static_cast<size_t>(entry_end - at));
    *at = 0;
  }

  const eh_section_info* sec_info = eh_section_info_of(sec);
  if (const uint32_t* set_loc =
          ent->has_set_loc
              ? eh_set_loc_offsets(sec_info, static_cast<uint32_t>(ent - sec_info->entry))
              : nullptr) {
    // The listed operands lie behind any inserted bytes, so their new base includes them: for an
    // FDE moved from 56 to 32 with one byte added, the base goes from 64 to 41 and a linked
    // relative operand gains 23.
    const uint32_t extra = extra_string_bytes(ent) + extra_data_bytes(ent);
    const uint32_t base_offset = ent->new_offset + 8 + extra;
    for (uint32_t n = 1; n <= set_loc[0]; ++n) {
      uint8_t* op = contents + base_offset + set_loc[n];
      uint64_t v = eh_value_read(abfd, op, width, is_signed(ent->fde_encoding));
      if (v == 0) continue;
      if ((ent->fde_encoding & 0x70) == DW_EH_PE_pcrel)
        v += pc_relative_move(info, ent->offset + 8, base_offset);
      if (ent->make_relative) v -= out_base + base_offset + set_loc[n];
      eh_value_write(abfd, op, v, width);
    }
  }
}

}  // namespace

// Returns a buffer large enough for the edited section. Without growth it is kept itself;
// otherwise it is room, or a block from the owner's pool when room is null. Null is returned when
// memory runs out. Passing the same buffer twice skips the copy.
uint8_t* _obk_elf_grown_contents(obk_section* sec, uint8_t* kept, uint8_t* room) {
  if (sec->rawsize == 0 || sec->size <= sec->rawsize) return kept;
  if (room == nullptr) {
    room = static_cast<uint8_t*>(obk_pool_alloc(sec->owner, sec->size));
    if (room == nullptr) return nullptr;
  }
  if (kept != room) std::memcpy(room, kept, sec->rawsize);
  // What the section grew by reads as padding until a writer fills it.
  std::memset(room + sec->rawsize, 0, sec->size - sec->rawsize);
  return room;
}

// Moves, edits and writes one input's entries, changing contents in place, so the buffer must hold
// the larger of the input and edited sizes. A section that was not parsed is written as it stands.
bool _obk_elf_eh_frame_write(obk_handle* output, obk_link_info* info, obk_section* sec,
                             uint8_t* contents) {
  if (sec->sec_info_type != OBK_SEC_INFO_EH_FRAME || eh_section_info_of(sec) == nullptr)
    return obk_section_set_contents(output, sec->output_section, contents,
                                    uint64_t{sec->output_offset} *
                                        obk_arch_octets_per_unit(output),
                                    sec->size);
  obk_handle* abfd = sec->owner;
  const unsigned ptr_size =
      get_elf_backend_data(abfd)->elf_backend_eh_frame_address_size(abfd, sec);
  if (ptr_size == 0) _obk_assert_report(__FILE__, __LINE__);
  eh_section_info* sec_info = eh_section_info_of(sec);
  eh_lookup_table_info* hdr_info = eh_info(info);
  auto& dwarf = hdr_info->u.dwarf;
  // The first section written allocates the array that later ones share. It is sized by fde_count,
  // so the discard pass must be over for all inputs by then.
  if (dwarf.table && dwarf.array == nullptr) {
    hdr_info->compact = false;
    dwarf.array = static_cast<eh_lookup_row*>(
        obk_checked_malloc_array(dwarf.fde_count, sizeof(eh_lookup_row)));
  }
  // Null tells edit_fde to record no rows, as happens when the table was given up.
  eh_lookup_table_info* rows = dwarf.array != nullptr ? hdr_info : nullptr;

  // Entries move to their new places: those moving up from the last, then
  // those moving down from the first, so that none overwrites another.
  for (uint32_t i = sec_info->count; i-- > 0;) {
    const eh_entry_info* ent = &sec_info->entry[i];
    if (!ent->removed && ent->new_offset > ent->offset)
      std::memmove(contents + ent->new_offset, contents + ent->offset, ent->size);
  }
  for (uint32_t i = 0; i < sec_info->count; ++i) {
    const eh_entry_info* ent = &sec_info->entry[i];
    if (!ent->removed && ent->new_offset < ent->offset)
      std::memmove(contents + ent->new_offset, contents + ent->offset, ent->size);
  }

  const eh_entry_info* last_kept = nullptr;
  for (uint32_t i = 0; i < sec_info->count; ++i) {
    const eh_entry_info* ent = &sec_info->entry[i];
    if (ent->removed) continue;
    // The terminator ends the unwinder's reading, so nothing may be kept after it.
    if (last_kept != nullptr && last_kept->size == 4) _obk_assert_report(__FILE__, __LINE__);
    last_kept = ent;
    if (ent->size == 4) continue;

    // The length word reaches to the next kept entry (where a removed one
    // behind it says), and the gap is zeros.
    const uint32_t next = i + 1 < sec_info->count ? sec_info->entry[i + 1].new_offset : sec->size;
    uint8_t* start = contents + ent->new_offset;
    // The length leaves out its own 4 bytes: an entry at 32 with the next at 60 stores 24. Padding
    // counts towards it, and zeros read as no-operation instructions.
    abfd->target->data_put_32(next - ent->new_offset - 4, start);
    const uint32_t used = output_size(ent);
    std::memset(start + used, 0, next - ent->new_offset - used);

    if (ent->cie) {
      if (ent->make_relative || ent->u.cie.make_lsda_relative ||
          ent->u.cie.per_encoding_relative)
        edit_cie(abfd, sec, ent, contents, ptr_size);
    } else {
      // Every kept FDE goes through here, even one that did not move, because its CIE may have
      // moved or merged.
      edit_fde(abfd, info, sec, ent, contents, ptr_size, rows);
    }
  }
  return obk_section_set_contents(output, sec->output_section, contents,
                                  uint64_t{sec->output_offset} * obk_arch_octets_per_unit(output),
                                  sec->size);
}
