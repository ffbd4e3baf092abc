#pragma once
// The i386 ELF target: its per-file data, the OS word of its back-end
// records, the hooks that belong to the records, and its relocation kinds.
#include <cstdint>

#include "obk/elf.h"

// The machine data of the i386 records: which variant's conventions apply.
enum x86_target_os : uint32_t {
  is_normal = 0,
  is_solaris = 1,
  is_vxworks = 2,
  is_nacl = 3,
};

// An i386 file's ELF data: the generic record, then the x86 link's
// per-local-symbol TLS data (made by the relocation checks of a link).
struct elf_i386_file_data {
  elf_file_data elf;
  uint8_t* local_got_tls_type;
  uint32_t* local_tlsdesc_gotent;
};

inline x86_target_os elf_x86_target_os(const obk_elf_backend_data* bed) {
  return *static_cast<const x86_target_os*>(bed->arch_data);
}

bool elf_i386_make_object(obk_handle*);
bool elf_i386_section_header_hook(obk_handle*, elf_section_header*,
                                  obk_section*);
bool elf_i386_read_process_status_note(obk_handle*, elf_internal_note*);
bool elf_i386_read_process_info_note(obk_handle*, elf_internal_note*);
bool elf_iamcu_object_recognised(obk_handle*);
bool elf_i386_nacl_object_recognised(obk_handle*);
bool elf_i386_solaris_copy_section_fields(const obk_handle*, obk_handle*,
                                          const elf_section_header*,
                                          elf_section_header*);
void elf_i386_freebsd_post_process_headers(obk_handle*, obk_link_info*);

// x86 program properties: the parse hook of the back-end records (field
// 110); returns the property kind.
int _obk_x86_elf_read_gnu_property(obk_handle*, unsigned type, uint8_t* data, unsigned size);

// Native Client: the segment plan, the program headers' order and the
// page-fill bytes of "elf32-i386-nacl".
bool elf_nacl_modify_segment_map(obk_handle*, obk_link_info*);
bool elf_nacl_modify_program_headers(obk_handle*, obk_link_info*);
void elf_nacl_final_write_processing(obk_handle*, int linker);

// The i386 relocation kinds: the howto table and its lookups, and the
// special functions of the ia16 segment relocations.
inline constexpr int ELF_I386_HOWTO_COUNT = 41;
extern const obk_reloc_howto elf_i386_howto_table[ELF_I386_HOWTO_COUNT];

const obk_reloc_howto* elf_i386_howto_for_type(unsigned type);
bool elf_i386_info_to_howto(obk_handle* handle, obk_reloc_entry* entry, elf_internal_rela* rel);
const obk_reloc_howto* elf_i386_howto_for_code(obk_handle* handle, obk_reloc_code code);
const obk_reloc_howto* elf_i386_howto_for_name(obk_handle* handle, const char* name);
bool elf_i386_local_label_test(obk_handle* handle, const char* name);
bool elf_i386_segment_paragraph(obk_section* section, uint32_t* result);
obk_reloc_status elf_i386_ozseg16_reloc(obk_handle* handle, obk_reloc_entry* entry,
                                        obk_symbol* symbol, void* data,
                                        obk_section* input_section, obk_handle* output,
                                        char** error_message);
