#pragma once
// The section editors of the ELF linker: merged string and constant
// sections, merged stabs, and the exception-frame sections (.eh_frame,
// .eh_frame_entry and the .eh_frame_hdr lookup table).  The ELF linker calls
// them while it sizes, relocates and writes its output; the relocation
// helpers of the ELF code map input offsets through them.
#include <cstdint>

#include "obk/link/elf_link.h"

// ===========================================================================
// Merged sections (SHF_MERGE, with SHF_STRINGS for strings)
// ===========================================================================

// Registers one input section with the merge flag.  *groups is the list of
// groups of like sections that the caller keeps (the ELF link table's merge
// info); the info slot receives the section's merge record (or is left
// alone when the section cannot be merged).
bool _obk_add_merge_section(obk_handle* handle, void** groups, obk_section* section,
                            void** info_slot);
// Merges every group: assigns output offsets and sizes.  The remove hook,
// when given, is told of every excluded input section.
using merge_remove_hook = void (*)(obk_handle*, obk_section*);
bool _obk_merge_all_sections(obk_handle* handle, obk_link_info* info, void* groups,
                             merge_remove_hook remove);
// Writes the section's share of the merged contents into its output section.
bool _obk_write_merged_section(obk_handle* output, obk_section* section, void* merge_info);
// The offset in the merged output of an input offset; *section becomes the
// section whose output holds the entry.
uint32_t _obk_merged_section_offset(obk_handle* output, obk_section** section, void* merge_info,
                                    uint32_t offset);
void _obk_merge_groups_free(void* groups);

// ===========================================================================
// Merged stabs (".stab" records and their ".stabstr" strings)
// ===========================================================================

// The link's state is a stabs_merge_state (obk/link/elf_link.h).
bool _obk_stabs_link_section(obk_handle* handle, stabs_merge_state* sinfo, obk_section* stabsec,
                             obk_section* stabstrsec, void** info_slot,
                             uint32_t* string_offset);
bool _obk_stabs_discard(obk_handle* handle, obk_section* stabsec, void* stab_info,
                        elf_reloc_deleted_fn deleted, void* cookie);
bool _obk_stabs_write_section(obk_handle* output, stabs_merge_state* sinfo,
                              obk_section* stabsec, void** info_slot, uint8_t* contents);
bool _obk_stabs_write_strings(obk_handle* output, stabs_merge_state* sinfo);
// The output offset of an input offset, all ones for a dropped record.
uint32_t _obk_stabs_output_offset(obk_section* stabsec, void* stab_info, uint32_t offset);
