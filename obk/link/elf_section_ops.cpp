// Link operations on input sections: selection by ELF section flags (a
// link script's flag filters), hand-over of merge-flag sections to the
// merged-section builder, de-duplication of link-once sections and section
// groups, and the start and stop symbols of a section.
#include <cstring>

#include "obk/link/elf_link.h"

namespace {

struct flag_name_row {
  const char* name;
  uint32_t value;
};

constexpr flag_name_row kFlagNames[] = {
    {"SHF_WRITE", SHF_WRITE},
    {"SHF_ALLOC", SHF_ALLOC},
    {"SHF_EXECINSTR", SHF_EXECINSTR},
    {"SHF_MERGE", SHF_MERGE},
    {"SHF_STRINGS", SHF_STRINGS},
    {"SHF_INFO_LINK", SHF_INFO_LINK},
    {"SHF_LINK_ORDER", SHF_LINK_ORDER},
    {"SHF_OS_NONCONFORMING", SHF_OS_NONCONFORMING},
    {"SHF_GROUP", SHF_GROUP},
    {"SHF_TLS", SHF_TLS},
    {"SHF_MASKOS", 0x0ff00000},
    {"SHF_EXCLUDE", SHF_EXCLUDE},
};

void add_flags(obk_flag_info* flags, const obk_flag_name* item, uint32_t value) {
  if (item->mode == 0)
    flags->wanted |= value;
  else if (item->mode == 1)
    flags->unwanted |= value;
}

// Resolves the names once; false when one of them is unknown.
bool resolve_flag_names(obk_link_info* info, obk_flag_info* flags) {
  const obk_elf_backend_data* bed = get_elf_backend_data(info->output_bfd);
  bool all_known = true;
  for (obk_flag_name* item = flags->names; item != nullptr; item = item->next) {
    if (bed->elf_backend_lookup_section_flags_hook != nullptr) {
      const uint32_t value = bed->elf_backend_lookup_section_flags_hook(item->name);
      if (value != 0) {
        add_flags(flags, item, value);
        item->recognised = true;
        continue;
      }
    }
    for (const flag_name_row& row : kFlagNames)
      if (std::strcmp(item->name, row.name) == 0) {
        add_flags(flags, item, row.value);
        item->recognised = true;
        break;
      }
    if (!item->recognised) {
      info->callbacks->message(info, "unrecognized INPUT_SECTION_FLAG %s\n", item->name);
      all_known = false;
    }
  }
  flags->resolved = true;
  return all_known;
}

bool all_names_recognised(const obk_flag_info* flags) {
  for (const obk_flag_name* item = flags->names; item != nullptr; item = item->next)
    if (!item->recognised) return false;
  return true;
}

void merge_section_removed(obk_handle*, obk_section* s) {
  if (s->sec_info_type != OBK_SEC_INFO_MERGE) _obk_assert_report("obk/elflink", __LINE__);
  s->sec_info_type = OBK_SEC_INFO_NONE;
}

bool is_group(const obk_section* s) { return (s->flags & OBK_SEC_GROUP) != 0; }
bool is_plugin(const obk_handle* h) { return (h->file_flags & OBK_FILE_PLUGIN) != 0; }
bool dropped(const obk_section* s) {
  return s->output_section != nullptr && obk_is_abs_section(s->output_section);
}

// A section that another editor owns is never merged, whatever its flags
// say: exception frames go to the frame editor even before it has parsed
// them (it runs later unless unused sections are collected), and one with
// information of another kind already (frames parsed for the collection)
// keeps it, since its slot holds that editor's record, not merge records.
bool merge_candidate(const obk_section* s) {
  return (s->flags & OBK_SEC_MERGE) != 0 && !dropped(s) &&
         s->sec_info_type == OBK_SEC_INFO_NONE && elf_section_data(s)->sec_info == nullptr &&
         std::strcmp(s->name, ".eh_frame") != 0;
}

// The member of a group section that is its only member, or null.
obk_section* single_member(const obk_section* group) {
  obk_section* first = obk_elf_next_in_group(group);
  return first != nullptr && obk_elf_next_in_group(first) == first ? first : nullptr;
}

bool starts_with(const char* s, const char* prefix) {
  return std::strncmp(s, prefix, std::strlen(prefix)) == 0;
}

}  // namespace

bool obk_elf_select_by_section_flags(obk_link_info* info, obk_flag_info* flags,
                                     obk_section* section) {
  if (!flags->resolved) {
    if (!resolve_flag_names(info, flags)) return false;
  } else if (!all_names_recognised(flags)) {
    return false;
  }
  const elf_section_info* esd = elf_section_data(section);
  const uint32_t sh_flags = esd != nullptr ? esd->this_hdr.sh_flags : 0;
  return (sh_flags & flags->wanted) == flags->wanted && (sh_flags & flags->unwanted) == 0;
}

bool obk_elf_merge_flagged_sections(obk_handle* output, obk_link_info* info) {
  obk_elf_link_hash_table* htab = obk_elf_link_table(info);
  if (htab == nullptr) return false;
  const unsigned out_class = get_elf_backend_data(output)->s->elfclass;
  for (obk_handle* in = info->input_bfds; in != nullptr; in = in->link.next) {
    if ((in->file_flags & OBK_FILE_DYNAMIC) != 0 || in->target->flavour != obk_target_elf_flavour ||
        get_elf_backend_data(in)->s->elfclass != out_class)
      continue;
    for (obk_section* s = in->sections; s != nullptr; s = s->next) {
      if (!merge_candidate(s)) continue;
      elf_section_info* esd = elf_section_data(s);
      if (!_obk_add_merge_section(in, &htab->merge_info, s, &esd->sec_info)) return false;
      if (esd->sec_info != nullptr) s->sec_info_type = OBK_SEC_INFO_MERGE;
    }
  }
  if (htab->merge_info != nullptr)
    return _obk_merge_all_sections(output, info, htab->merge_info, merge_section_removed);
  return true;
}

bool obk_elf_dedupe_linked_section(obk_handle* abfd, obk_section* sec, obk_link_info* info) {
  if (dropped(sec) || (sec->flags & OBK_SEC_LINK_ONCE) == 0) return false;
  elf_section_info* esd = elf_section_data(sec);
  // Members are kept or dropped with their group section.
  if (esd != nullptr && esd->sec_group != nullptr) return false;

  const char* name = sec->name;
  const char* key = name;
  obk_section* first = is_group(sec) ? obk_elf_next_in_group(sec) : nullptr;
  static const char linkonce[] = ".gnu.linkonce.";
  if (first != nullptr && elf_section_data(first)->group.name != nullptr) {
    key = elf_section_data(first)->group.name;
  } else if (starts_with(name, linkonce)) {
    const char* dot = std::strchr(name + sizeof linkonce - 1, '.');
    if (dot != nullptr) key = dot + 1;
  }

  obk_section_already_linked_hash_entry* entry = _obk_already_linked_lookup(key);
  if (entry == nullptr) {
    info->callbacks->message(info, "%F%P: already_linked_table: %E\n");
    return false;
  }
  for (obk_section_already_linked* l = entry->entry; l != nullptr; l = l->next) {
    const bool same_kind = is_group(sec) == is_group(l->sec);
    const bool matches = (same_kind && (is_group(sec) || std::strcmp(name, l->sec->name) == 0)) ||
                         is_plugin(l->sec->owner);
    if (!matches) continue;
    if (!_obk_handle_already_linked(sec, l, info)) return false;
    if (is_group(sec)) {
      // The whole group goes, each member recording the group kept.
      for (obk_section* s = first; s != nullptr;) {
        s->output_section = obk_abs_section();
        s->kept_section = l->sec;
        s = obk_elf_next_in_group(s);
        if (s == first) break;
      }
    }
    return true;
  }

  // A group of one member and a link-once section with the same symbols
  // stand for each other.
  if (is_group(sec)) {
    if (obk_section* only = single_member(sec))
      for (obk_section_already_linked* l = entry->entry; l != nullptr; l = l->next)
        if (!is_group(l->sec) && _obk_elf_match_symbols_in_sections(l->sec, only, info)) {
          only->output_section = obk_abs_section();
          only->kept_section = l->sec;
          sec->output_section = obk_abs_section();
          break;
        }
  } else {
    for (obk_section_already_linked* l = entry->entry; l != nullptr; l = l->next) {
      if (!is_group(l->sec)) continue;
      obk_section* only = single_member(l->sec);
      if (only != nullptr && _obk_elf_match_symbols_in_sections(only, sec, info)) {
        sec->output_section = obk_abs_section();
        sec->kept_section = only;
        break;
      }
    }
  }

  // A read-only link-once part goes with the code part it belongs to.
  if (!is_group(sec) && starts_with(name, ".gnu.linkonce.r."))
    for (obk_section_already_linked* l = entry->entry; l != nullptr; l = l->next)
      if (!is_group(l->sec) && starts_with(l->sec->name, ".gnu.linkonce.t.")) {
        if (abfd != l->sec->owner) sec->output_section = obk_abs_section();
        break;
      }

  if (!_obk_already_linked_add(entry, sec))
    info->callbacks->message(info, "%F%P: already_linked_table: %E\n");
  return dropped(sec);
}

obk_link_hash_entry* obk_elf_define_section_bound(obk_link_info* info, const char* name,
                                                  obk_section* sec) {
  if (obk_elf_link_table(info) == nullptr) return nullptr;
  obk_elf_link_hash_entry* h =
      elf_entry(obk_link_hash_lookup(info->hash, name, false, false, true));
  if (h == nullptr) return nullptr;
  if (!(h->root.type == obk_link_hash_undefined || h->root.type == obk_link_hash_undefweak ||
        ((h->ref_by_regular || h->def_by_shared) && !h->def_by_regular)))
    return nullptr;
  const bool was_dynamic = h->ref_by_shared || h->def_by_shared;
  h->root.type = obk_link_hash_defined;
  std::memset(&h->root.u, 0, sizeof h->root.u);
  h->root.u.def.section = sec;
  h->root.u.def.value = 0;
  h->def_by_regular = 1;
  h->def_by_shared = 0;
  h->is_start_stop = 1;
  elf_vtable_or_section* bound = vtable_or_section_slot(h);
  if (bound == nullptr) return nullptr;
  bound->section = sec;
  if (name[0] == '.') {
    get_elf_backend_data(info->output_bfd)->elf_backend_hide_symbol(info, h, true);
  } else {
    if (elf_st_visibility(h->other) == STV_DEFAULT)
      h->other = static_cast<uint8_t>((h->other & ~3u) | STV_PROTECTED);
    if (was_dynamic && !obk_elf_record_dynamic_symbol(info, h)) return nullptr;
  }
  return &h->root;
}
