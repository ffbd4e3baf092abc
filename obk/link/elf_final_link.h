#pragma once
// The ELF final link: the state of one link, the relocation and writing of
// each input, the output symbol buffer and the writer of global symbols,
// and the finishing of output relocations (symbol indices, the offset sort
// and the sort of combined dynamic relocations).
#include <cstdint>

#include "obk/link/elf_link.h"

// One link's working state, on the stack of the final link.
struct elf_final_link_state {
  obk_link_info* info;
  obk_handle* output;
  obk_elf_strpool* symstrtab;  // the output symbol string table
  obk_section* hash_sec;       // `.hash` of the dynamic owner, or null
  obk_section* symver_sec;     // `.gnu.version` of the dynamic owner, or null
  // Scratch buffers sized for the largest input.
  uint8_t* contents;
  uint8_t* external_relocs;
  elf_internal_rela* internal_relocs;
  uint8_t* external_syms;
  uint8_t* locsym_shndx;
  elf_raw_symbol* internal_syms;
  int32_t* indices;         // output index of each local symbol, -1 when not written
  obk_section** sections;   // section of each local symbol
  // Extended section indices of the output: null when the output needs
  // none, ELF_SHNDX_WANTED until the symbols are flushed, then the block.
  uint8_t* symshndxbuf;
  uint32_t filesym_count;   // FILE symbols written from inputs
};

inline uint8_t* const ELF_SHNDX_WANTED = reinterpret_cast<uint8_t*>(~uintptr_t{0});

// One traversal of the global-symbol writer.
struct elf_extsym_pass {
  bool failed;
  bool localsyms;        // the pass of forced-local entries
  bool file_sym_done;    // the FILE symbol before them was written
  elf_final_link_state* flinfo;
};

// Policy bits for relocations against discarded sections.
inline constexpr unsigned ELF_DISCARD_COMPLAIN = 1, ELF_DISCARD_PRETEND = 2;

// ---------------------------------------------------------------------------
// Relocating and writing each input

bool elf_link_input_obk(elf_final_link_state* flinfo, obk_handle* input);
unsigned obk_elf_discarded_reloc_policy(obk_section* section);
bool _obk_elf_match_symbols_in_sections(obk_section* a, obk_section* b, obk_link_info* info);
obk_reloc_status obk_elf_perform_complex_relocation(obk_handle* input, obk_section* section,
                                                    uint8_t* contents,
                                                    const elf_internal_rela* rel,
                                                    uint32_t value);
bool _obk_elf_eval_complex_symbol(uint32_t* result, const char** text, obk_handle* input,
                                  elf_final_link_state* flinfo, uint32_t dot,
                                  elf_raw_symbol* locsyms, uint32_t locsymcount, bool is_signed);
// The sorted symbol buffer of an input (built on first need); freed by the
// final link.
void _obk_elf_free_sorted_symbols(obk_handle* input);

// ---------------------------------------------------------------------------
// Output symbols

int _obk_elf_buffer_output_symbol(void* flinfo, const char* name, elf_raw_symbol* sym,
                                  obk_section* input_section, obk_elf_link_hash_entry* h);
bool _obk_elf_flush_output_symbols(obk_handle* output, obk_link_info* info,
                                   elf_final_link_state* flinfo);
bool elf_link_output_extsym(obk_link_hash_entry* h, void* pass);
// Hints for that walk (_obk_link_hash_traverse_ahead).
void elf_link_output_extsym_ahead(const obk_link_hash_entry* h, unsigned stage, void* pass);
bool elf_link_check_versioned_symbol(obk_link_info* info, const obk_elf_backend_data* bed,
                                     obk_elf_link_hash_entry* h);
bool _obk_elf_report_too_many_sections(obk_handle* output);

// ---------------------------------------------------------------------------
// Output relocations

bool elf_link_adjust_relocs(obk_handle* output, obk_section* section,
                            elf_reloc_header_data* data, bool sort, obk_link_info* info);
uint32_t _obk_elf_sort_dynamic_relocs(obk_handle* output, obk_link_info* info,
                                      obk_section** sorted);
uint32_t _obk_elf_rel_offset_le32(const uint8_t* record);
uint32_t _obk_elf_rel_offset_be32(const uint8_t* record);
uint32_t _obk_elf_rel_offset_le64(const uint8_t* record);
uint32_t _obk_elf_rel_offset_be64(const uint8_t* record);

// One record of the dynamic relocation sort.
struct elf_dynrel_sort_record {
  uint32_t key;
  uint32_t type_class;  // 0 normal, 1 relative, 2 copy, 3 IFUNC, 4 PLT
  elf_internal_rela rela[1];  // as many as internal records per external one
};
inline constexpr int ELF_RELOC_CLASS_NORMAL = 0, ELF_RELOC_CLASS_RELATIVE = 1,
                     ELF_RELOC_CLASS_COPY = 2, ELF_RELOC_CLASS_IFUNC = 3,
                     ELF_RELOC_CLASS_PLT = 4;
int _obk_elf_dynrel_order_by_symbol(const void* a, const void* b);
int _obk_elf_dynrel_order_by_class(const void* a, const void* b);

// ---------------------------------------------------------------------------
// The final link

bool obk_elf_final_link(obk_handle* output, obk_link_info* info);
bool obk_elf_place_link_order_sections(obk_handle* output, obk_section* section);
bool obk_elf_write_import_library(obk_handle* output, obk_link_info* info);
bool elf_reloc_link_order(obk_handle* output, obk_link_info* info, obk_section* section,
                          obk_link_order* order);
void obk_elf_release_final_link(obk_handle* output, elf_final_link_state* flinfo);
bool obk_elf_alloc_output_relocs(obk_handle* output, elf_reloc_header_data* data);
