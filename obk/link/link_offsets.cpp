// Where input data lands in a link's output: local symbol values and
// section offsets, seen through the merged-section, stabs and .eh_frame
// editors that may have moved or dropped the bytes.
#include "obk/link/elf_link_sections.h"

namespace {
constexpr unsigned kSttSection = 3;
}

uint32_t _obk_elf_rel_local_sym_value(obk_handle* handle, const elf_raw_symbol* sym,
                                      obk_section** section, uint32_t addend) {
  obk_section* sec = *section;
  if (sec->sec_info_type != OBK_SEC_INFO_MERGE) return sym->st_value + addend;
  return _obk_merged_section_offset(handle, section, elf_section_data(sec)->sec_info,
                                    sym->st_value + addend);
}

uint32_t _obk_elf_rela_local_sym_value(obk_handle* output, const elf_raw_symbol* sym,
                                       obk_section** section, elf_internal_rela* rel) {
  obk_section* sec = *section;
  uint32_t relocation = sec->output_section->vma + sec->output_offset + sym->st_value;
  if ((sym->st_info & 0xf) == kSttSection && sec->sec_info_type == OBK_SEC_INFO_MERGE) {
    uint32_t place = _obk_merged_section_offset(output, section, elf_section_data(sec)->sec_info,
                                                sym->st_value + rel->r_addend);
    if (*section != sec) {
      // The whole input went into another input's copy: the relocations
      // that are emitted still need to find where.
      if (sec->flags & OBK_SEC_EXCLUDE) sec->kept_section = *section;
      sec = *section;
    }
    rel->r_addend = static_cast<int32_t>(place - relocation + sec->output_section->vma +
                                         sec->output_offset);
  }
  return relocation;
}

uint32_t _obk_elf_output_offset_in_section(obk_handle* output, obk_link_info* info,
                                           obk_section* section, uint32_t offset) {
  switch (section->sec_info_type) {
    case OBK_SEC_INFO_STABS:
      return _obk_stabs_output_offset(section, elf_section_data(section)->sec_info, offset);
    case OBK_SEC_INFO_EH_FRAME:
      return _obk_elf_eh_frame_offset_map(output, info, section, offset);
    default:
      if (section->flags & OBK_SEC_ELF_REVERSE_COPY) {
        // The words of a reversed .ctors/.dtors are written last first.
        uint32_t address_size = get_elf_backend_data(output)->s->arch_size / 8;
        return (section->size - address_size) / obk_arch_octets_per_unit(section->owner) -
               offset;
      }
      return offset;
  }
}
