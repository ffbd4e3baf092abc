// The removal of debugging and unwinding entries of removed code: the
// .stab records and .eh_frame FDEs that describe sections gc or duplicate
// removal dropped go, the back ends drop their own such information, and
// the .eh_frame_hdr lookup table is sized for what is left.
#include <algorithm>
#include <cstring>
#include <unordered_set>
#include <vector>

#include "obk/link/gc_internal.h"

using namespace elf_gc;

namespace {

// Editing the frames keeps the cookie's local symbols as the input's own
// when labels in them moved.  Symbols the cookie read for itself (a link
// that keeps no memory) are the cookie's to free: the input keeps a copy
// in its own memory instead, which lives as long as it does.
void keep_adopted_symbols(obk_elf_reloc_cookie* cookie, obk_handle* input,
                          const uint8_t* kept_before) {
  elf_section_header& symtab = elf_tdata(input)->symtab_hdr;
  auto* own = reinterpret_cast<uint8_t*>(cookie->locsyms);
  if (own == nullptr || symtab.contents != own || own == kept_before) return;
  auto* copy = static_cast<elf_raw_symbol*>(
      obk_pool_alloc_array(input, cookie->locsymcount, sizeof(elf_raw_symbol)));
  if (copy == nullptr) return;  // the input keeps the cookie's, which then lives on
  std::memcpy(copy, cookie->locsyms, size_t{cookie->locsymcount} * sizeof(elf_raw_symbol));
  symtab.contents = reinterpret_cast<uint8_t*>(copy);
}

// Moves a global defined in one of the exception-frame sections just
// edited (data: their set); the others are passed over without a visit to
// their sections, which a large link would pay a cache miss each for.
bool adjust_symbol_in_eh_frame(obk_link_hash_entry* h, void* data) {
  const auto* edited = static_cast<const std::unordered_set<const obk_section*>*>(data);
  if ((h->type != obk_link_hash_defined && h->type != obk_link_hash_defweak) ||
      !edited->contains(h->u.def.section))
    return true;
  return eh_adjust_global_symbol(h, nullptr);
}

// The input sections of an output section, in link-order order.
std::vector<obk_section*> input_sections_of(obk_section* output_section) {
  std::vector<obk_section*> sections;
  for (auto* lo = static_cast<obk_link_order*>(output_section->map_head); lo != nullptr;
       lo = lo->next)
    if (lo->type == obk_indirect_link_order && lo->u.indirect.section != nullptr)
      sections.push_back(lo->u.indirect.section);
  return sections;
}

}  // namespace

int obk_elf_drop_discarded_info(obk_handle* output, obk_link_info* info) {
  if (info->traditional_format || obk_elf_link_table(info) == nullptr) return 0;
  int changed = 0;

  // Stabs of removed functions.
  if (obk_section* stab = obk_section_by_name(output, ".stab"))
    for (obk_section* i : input_sections_of(stab)) {
      if (i->size == 0 || i->reloc_count == 0 || i->sec_info_type != OBK_SEC_INFO_STABS ||
          !is_elf(i->owner))
        continue;
      obk_elf_reloc_cookie cookie;
      if (!obk_elf_cookie_for_section(&cookie, info, i)) return -1;
      if (_obk_stabs_discard(i->owner, i, elf_section_data(i)->sec_info,
                             obk_elf_reloc_target_deleted, &cookie))
        changed = 1;
      obk_elf_release_section_cookie(&cookie, i);
    }

  // FDEs of removed code.
  obk_section* eh = obk_section_by_name(output, ".eh_frame");
  if (eh != nullptr && info->eh_frame_hdr_type != OBK_EH_FRAME_HDR_COMPACT) {
    bool eh_changed = false;
    std::vector<obk_section*> inputs = input_sections_of(eh);
    for (obk_section* i : inputs) {
      if (i->size == 0 || !is_elf(i->owner) || obk_elf_just_symbols(i->owner)) continue;
      obk_elf_reloc_cookie cookie;
      if (!obk_elf_cookie_for_section(&cookie, info, i)) return -1;
      const uint32_t before = i->size;
      const uint8_t* kept_symbols = elf_tdata(i->owner)->symtab_hdr.contents;
      _obk_elf_eh_frame_parse(output, info, i, &cookie);
      if (_obk_elf_eh_frame_discard(i->owner, info, i, obk_elf_reloc_target_deleted, &cookie)) {
        eh_changed = true;
        if (i->size != before) changed = 1;
      }
      keep_adopted_symbols(&cookie, i->owner, kept_symbols);
      obk_elf_release_section_cookie(&cookie, i);
    }
    // Empty sections at the end add no padding; the terminator of the
    // last section stays and needs none.
    size_t k = inputs.size();
    while (k > 0) {
      obk_section* i = inputs[k - 1];
      if (i->size == 0) {
        i->flags |= OBK_SEC_EXCLUDE;
        --k;
      } else if (i->size > 4) {
        --k;
        break;
      } else {
        --k;
      }
    }
    // Every section before pads its last FDE to the output alignment, so
    // that no zero padding reads as a terminator.
    const uint32_t align = 1u << std::min<uint32_t>(eh->alignment_power, 31);
    while (k > 0) {
      obk_section* i = inputs[--k];
      if (i->size == 4) {
        _obk_assert_report(kSource, __LINE__);
        continue;
      }
      const uint32_t padded = (i->size + align - 1) & ~(align - 1);
      if (padded != i->size) {
        // The bytes stay those of the size it was read at (a section the
        // editor could not parse has not said so yet).
        if (i->rawsize == 0) i->rawsize = i->size;
        i->size = padded;
        changed = 1;
        eh_changed = true;
      }
    }
    if (eh_changed) {
      std::unordered_set<const obk_section*> edited(inputs.begin(), inputs.end());
      obk_link_hash_traverse(info->hash, adjust_symbol_in_eh_frame, &edited);
    }
  }

  // The back ends' own information.
  for (obk_handle* in = info->input_bfds; in != nullptr; in = in->link.next) {
    if (!is_elf(in) || in->sections == nullptr || obk_elf_just_symbols(in)) continue;
    const obk_elf_backend_data* bed = get_elf_backend_data(in);
    if (bed->elf_backend_discard_info == nullptr) continue;
    obk_elf_reloc_cookie cookie;
    if (!_obk_elf_init_reloc_cookie(&cookie, info, in)) return -1;
    if (bed->elf_backend_discard_info(in, &cookie, info)) changed = 1;
    _obk_elf_release_reloc_cookie(&cookie, in);
  }

  // The lookup table.
  if (info->eh_frame_hdr_type == OBK_EH_FRAME_HDR_COMPACT) _obk_elf_eh_frame_entries_prune(info);
  if (info->eh_frame_hdr_type != OBK_EH_FRAME_HDR_NONE && !obk_link_relocatable(info) &&
      _obk_elf_eh_frame_hdr_size(output, info))
    changed = 1;
  return changed;
}
