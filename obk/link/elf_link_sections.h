#pragma once
// The section editors of the ELF linker: merged string and constant
// sections, merged stabs, and the exception-frame sections (.eh_frame,
// .eh_frame_entry and the .eh_frame_hdr lookup table).  The ELF linker calls
// them while it sizes, relocates and writes its output; the relocation
// helpers of the link (link_offsets.cpp) map input offsets through them.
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

// ===========================================================================
// Offsets of input data in the output, through the editors above
// ===========================================================================

// The value of a local symbol plus an addend (REL inputs): the merged place
// for a symbol in a merged section, where *section may become the section
// that holds the merged data.
uint32_t _obk_elf_rel_local_sym_value(obk_handle* handle, const elf_raw_symbol* sym,
                                      obk_section** section, uint32_t addend);
// The final address of a local symbol (RELA inputs); for a section symbol
// of a merged section the relocation's addend is rewritten to address the
// merged place.
uint32_t _obk_elf_rela_local_sym_value(obk_handle* output, const elf_raw_symbol* sym,
                                       obk_section** section, elf_internal_rela* rel);
// The output offset of an input offset of a section: all ones for bytes
// that were dropped, all ones minus one for a place that needs no run-time
// relocation any more (.eh_frame pointers made relative).
uint32_t _obk_elf_output_offset_in_section(obk_handle* output, obk_link_info* info,
                                           obk_section* section, uint32_t offset);

// ===========================================================================
// Exception frames (.eh_frame, .eh_frame_entry, .eh_frame_hdr)
// ===========================================================================

// DWARF exception-handling pointer encodings.
inline constexpr uint8_t DW_EH_PE_absptr = 0x00, DW_EH_PE_udata2 = 0x02,
                         DW_EH_PE_udata4 = 0x03, DW_EH_PE_udata8 = 0x04,
                         DW_EH_PE_signed = 0x08, DW_EH_PE_sdata2 = 0x0a,
                         DW_EH_PE_sdata4 = 0x0b, DW_EH_PE_sdata8 = 0x0c,
                         DW_EH_PE_pcrel = 0x10, DW_EH_PE_textrel = 0x20,
                         DW_EH_PE_datarel = 0x30, DW_EH_PE_funcrel = 0x40,
                         DW_EH_PE_aligned = 0x50, DW_EH_PE_indirect = 0x80,
                         DW_EH_PE_omit = 0xff;

struct eh_cie_info;

// One CIE or FDE of a parsed .eh_frame section.
struct eh_entry_info {
  union {
    eh_cie_info* full_cie;       // CIE while parsing (null in relocatable links)
    eh_entry_info* merged_with;  // CIE merged into another section's CIE
    obk_section* sec;            // CIE kept: its section
    eh_entry_info* cie_inf;      // FDE: its CIE, null when the FDE goes
  } link;
  union {
    struct {
      uint8_t personality_offset;  // from the byte after the identifier
      uint8_t aug_str_len;         // the augmentation string with its NUL
      uint8_t aug_data_len;
      unsigned gc_mark : 1;
      unsigned make_lsda_relative : 1;
      unsigned make_per_encoding_relative : 1;
      unsigned per_encoding_relative : 1;
      unsigned per_encoding_aligned8 : 1;
      unsigned add_fde_encoding : 1;
      unsigned merged : 1;
    } cie;
    eh_entry_info* next_for_section;  // FDE: the next FDE of its code
  } u;
  uint32_t reloc_index;  // the first relocation at or after the entry
  uint32_t size;         // with the length word, without trailing padding
  uint32_t offset;
  uint32_t new_offset;
  uint8_t fde_encoding;
  uint8_t lsda_encoding;
  uint8_t lsda_offset;  // FDE: from the initial location to the LSDA pointer
  unsigned cie : 1;
  unsigned removed : 1;
  unsigned add_augmentation_size : 1;
  unsigned make_relative : 1;
  unsigned has_set_loc : 1;  // FDE: its section's set_locs lists it
};

// The entries of one parsed .eh_frame section (its section information).
struct eh_section_info {
  uint32_t count;
  eh_cie_info* cies;  // the section's CIEs, kept for merging
  // Null, or the number of words that follow, then for each FDE whose
  // DW_CFA_set_loc operands may change: its index, the count of those
  // operands and their offsets from the initial location.  Few FDEs have
  // them: an entry is kept smaller without a word of its own for them.
  uint32_t* set_locs;
  eh_entry_info entry[1];
};

// One CIE in full, as merging compares them.
struct eh_cie_info {
  uint32_t length;
  uint32_t hash;
  uint8_t version;
  uint8_t local_personality;
  char augmentation[20];
  uint32_t code_align;
  int32_t data_align;
  uint32_t ra_column;
  uint32_t augmentation_size;
  // At first the personality relocation's index, then the link entry of a
  // global personality or the input and index of a local one; the words
  // not used are zero.
  union {
    uint32_t w[2];
    uint32_t reloc_index;
    obk_link_hash_entry* h;
    struct {
      uint32_t input_id;
      uint32_t index;
    } sym;
  } personality;
  eh_entry_info* cie_inf;
  uint8_t per_encoding;
  uint8_t lsda_encoding;
  uint8_t fde_encoding;
  uint32_t initial_insn_length;
  uint8_t can_make_lsda_relative;
  uint8_t initial_instructions[50];
};

// The link's state is an eh_lookup_table_info in its ELF link hash table
// (obk/link/elf_link.h), which declares the entry points the linker calls
// while adding symbols and collecting sections; the others follow.
bool eh_mark_entry_relocs(obk_link_info* info, obk_section* eh_frame, eh_entry_info* entry,
                          elf_gc_mark_hook_fn hook, obk_elf_reloc_cookie* cookie);
bool eh_cfa_insn_skip(const uint8_t** position, const uint8_t* end, unsigned width);
bool eh_uleb_read(const uint8_t** position, const uint8_t* end, uint32_t* value);
// The count and offsets of the DW_CFA_set_loc operands of FDE `index` in
// the section's set_locs (see eh_section_info); null when it has none.
const uint32_t* eh_set_loc_offsets(const eh_section_info* sec_info, uint32_t index);
unsigned eh_encoding_width(uint8_t encoding, unsigned address_size);
uint64_t eh_value_read(obk_handle* handle, const uint8_t* address, unsigned width,
                       bool is_signed);
void eh_value_write(obk_handle* handle, uint8_t* address, uint64_t value, unsigned width);

uint32_t _obk_elf_eh_frame_offset_map(obk_handle* output, obk_link_info* info,
                                      obk_section* section, uint32_t offset);
int32_t eh_offset_adjust(uint32_t offset, obk_section* section);
// The bytes a section is written from must hold the size it grew to (an
// edited .eh_frame gains augmentation; every .eh_frame input but the last
// has its last FDE padded to the output alignment), while its kept bytes
// hold only the size it was read at (its raw size).  Those bytes then go
// into `room` (at least the section's size; null: a block of the owner's
// memory) with the growth zeroed, and `room` is returned; otherwise `kept`.
// Null when the block cannot be had.
uint8_t* _obk_elf_grown_contents(obk_section* section, uint8_t* kept, uint8_t* room);
bool _obk_elf_eh_frame_write(obk_handle* output, obk_link_info* info, obk_section* section,
                             uint8_t* contents);
bool _obk_elf_eh_frame_entry_write(obk_handle* output, obk_link_info* info,
                                   obk_section* section, uint8_t* contents);
bool _obk_elf_fixup_eh_frame_hdr(obk_link_info* info);
bool _obk_elf_eh_frame_hdr_prepare(obk_link_info* info);
bool _obk_elf_eh_frame_hdr_write(obk_handle* output, obk_link_info* info);
bool _obk_elf_has_eh_frame_data(obk_link_info* info);
bool eh_frame_entry_present(obk_link_info* info);
// The back-end default of the .eh_frame_hdr address encoding.
uint8_t _obk_elf_encode_eh_address(obk_handle* output, obk_link_info* info,
                                   obk_section* target, uint32_t offset,
                                   obk_section* location, uint32_t location_offset,
                                   uint32_t* value);
int cmp_eh_hdr_entry(const void* a, const void* b);
int cmp_eh_frame_entry_text(const void* a, const void* b);
int eh_cie_equal(const void* a, const void* b);
hash_value eh_cie_hash_value(const void* cie);
