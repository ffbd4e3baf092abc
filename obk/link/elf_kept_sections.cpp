// References into a discarded duplicate section (a linkonce or COMDAT
// copy that another input's copy replaced): whether the link complains of
// them and whether it makes them refer to the kept copy, and which section
// that kept copy is (the member of a kept group that defines the same
// symbols, of the same size).
#include <cstring>

#include "obk/link/elf_final_link.h"

namespace {

// The kept member of a group that defines the section's symbols.
obk_section* match_group_member(obk_section* sec, obk_section* group, obk_link_info* info) {
  obk_section* first = elf_section_data(group)->next_in_group;
  uint32_t guard = group->owner != nullptr ? group->owner->section_count + 1 : 1;
  for (obk_section* s = first; s != nullptr && guard-- != 0;) {
    if (_obk_elf_match_symbols_in_sections(s, sec, info)) return s;
    s = elf_section_data(s)->next_in_group;
    if (s == first) break;
  }
  return nullptr;
}

uint32_t compare_size(const obk_section* s) { return s->rawsize != 0 ? s->rawsize : s->size; }

}  // namespace

unsigned obk_elf_discarded_reloc_policy(obk_section* section) {
  if ((section->flags & OBK_SEC_DEBUGGING) != 0) return ELF_DISCARD_PRETEND;
  if (std::strcmp(section->name, ".eh_frame") == 0 ||
      std::strcmp(section->name, ".gcc_except_table") == 0)
    return 0;
  return ELF_DISCARD_COMPLAIN | ELF_DISCARD_PRETEND;
}

obk_section* _obk_elf_kept_section_of(obk_section* sec, obk_link_info* info) {
  obk_section* kept = sec->kept_section;
  if (kept == nullptr) return nullptr;
  if ((kept->flags & OBK_SEC_GROUP) != 0) kept = match_group_member(sec, kept, info);
  if (kept != nullptr && compare_size(sec) != compare_size(kept)) kept = nullptr;
  sec->kept_section = kept;
  return kept;
}
