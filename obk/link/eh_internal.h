#pragma once
// What the exception-frame code shares between its files: the link's
// .eh_frame_hdr state and small helpers on links and sections.
#include "obk/link/elf_link_sections.h"

// The .eh_frame_hdr state of the link (in its ELF link hash table).
inline eh_lookup_table_info* eh_info(obk_link_info* info) {
  return &obk_elf_link_table(info)->eh_info;
}

// The back end's gc mark hook, or the default one.
inline elf_gc_mark_hook_fn eh_mark_hook(obk_handle* abfd) {
  elf_gc_mark_hook_fn hook = get_elf_backend_data(abfd)->gc_mark_hook;
  return hook != nullptr ? hook : _obk_elf_gc_default_mark_hook;
}

inline eh_section_info* eh_section_info_of(const obk_section* sec) {
  return static_cast<eh_section_info*>(elf_section_data(sec)->sec_info);
}
