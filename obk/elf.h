#pragma once
// The ELF interface of the object-file library: the ELF32 records in their
// file (external) and working (internal) forms, the class record of record
// sizes and converters, the per-target back-end record, the per-file and
// per-section ELF data, and the entry points that the ELF vectors, the i386
// target and the later ELF code (symbols, notes, output, linking) share.
//
// Only the 32-bit class exists.  Internal records keep host-order values;
// file positions are 64-bit so that nothing needs to change for a wider
// class.
#include <cstddef>
#include <cstdint>

#include "obk/obk.h"

// ---------------------------------------------------------------------------
// ELF numbers (the values of the ELF standard, under their standard names).

inline constexpr unsigned EI_NIDENT = 16;
inline constexpr unsigned EI_MAG0 = 0, EI_MAG1 = 1, EI_MAG2 = 2, EI_MAG3 = 3;
inline constexpr unsigned EI_CLASS = 4, EI_DATA = 5, EI_VERSION = 6;
inline constexpr unsigned EI_OSABI = 7, EI_ABIVERSION = 8;
inline constexpr uint8_t ELFCLASS32 = 1, ELFCLASS64 = 2;
inline constexpr uint8_t ELFDATA2LSB = 1, ELFDATA2MSB = 2;
inline constexpr uint8_t EV_CURRENT = 1;
inline constexpr uint8_t ELFOSABI_NONE = 0, ELFOSABI_GNU = 3,
                         ELFOSABI_FREEBSD = 9;

inline constexpr uint32_t ET_NONE = 0, ET_REL = 1, ET_EXEC = 2, ET_DYN = 3,
                          ET_CORE = 4;

inline constexpr uint32_t EM_NONE = 0, EM_386 = 3, EM_IAMCU = 6;

inline constexpr uint32_t SHN_UNDEF = 0, SHN_LORESERVE = 0xff00,
                          SHN_BEFORE = 0xff00, SHN_AFTER = 0xff01,
                          SHN_ABS = 0xfff1, SHN_COMMON = 0xfff2,
                          SHN_XINDEX = 0xffff;
// Reserved indices as the internal records keep them (sign-extended).
inline constexpr int SHN_ABS_INTERNAL = -15;
inline constexpr int SHN_COMMON_INTERNAL = -14;
inline constexpr int SHN_BAD_INTERNAL = -257;

inline constexpr uint32_t SHT_NULL = 0, SHT_PROGBITS = 1, SHT_SYMTAB = 2,
                          SHT_STRTAB = 3, SHT_RELA = 4, SHT_HASH = 5,
                          SHT_DYNAMIC = 6, SHT_NOTE = 7, SHT_NOBITS = 8,
                          SHT_REL = 9, SHT_SHLIB = 10, SHT_DYNSYM = 11,
                          SHT_INIT_ARRAY = 14, SHT_FINI_ARRAY = 15,
                          SHT_PREINIT_ARRAY = 16, SHT_GROUP = 17,
                          SHT_SYMTAB_SHNDX = 18, SHT_LOOS = 0x60000000,
                          SHT_GNU_ATTRIBUTES = 0x6ffffff5,
                          SHT_GNU_HASH = 0x6ffffff6,
                          SHT_GNU_LIBLIST = 0x6ffffff7,
                          SHT_GNU_verdef = 0x6ffffffd,
                          SHT_GNU_verneed = 0x6ffffffe,
                          SHT_GNU_versym = 0x6fffffff, SHT_HIOS = 0x6fffffff,
                          SHT_LOPROC = 0x70000000, SHT_HIPROC = 0x7fffffff,
                          SHT_LOUSER = 0x80000000;

inline constexpr uint32_t SHF_WRITE = 0x1, SHF_ALLOC = 0x2,
                          SHF_EXECINSTR = 0x4, SHF_MERGE = 0x10,
                          SHF_STRINGS = 0x20, SHF_INFO_LINK = 0x40,
                          SHF_LINK_ORDER = 0x80, SHF_OS_NONCONFORMING = 0x100,
                          SHF_GROUP = 0x200, SHF_TLS = 0x400,
                          SHF_COMPRESSED = 0x800, SHF_EXCLUDE = 0x80000000;

inline constexpr uint32_t GRP_COMDAT = 1;

inline constexpr uint32_t PT_NULL = 0, PT_LOAD = 1, PT_DYNAMIC = 2,
                          PT_INTERP = 3, PT_NOTE = 4, PT_SHLIB = 5,
                          PT_PHDR = 6, PT_TLS = 7,
                          PT_GNU_EH_FRAME = 0x6474e550,
                          PT_GNU_STACK = 0x6474e551,
                          PT_GNU_RELRO = 0x6474e552;
inline constexpr uint32_t PF_X = 1, PF_W = 2, PF_R = 4;

// ---------------------------------------------------------------------------
// External records: the bytes of the file, in the file's byte order.

struct elf32_external_ehdr {
  uint8_t e_ident[16];
  uint8_t e_type[2], e_machine[2], e_version[4], e_entry[4], e_phoff[4],
      e_shoff[4], e_flags[4], e_ehsize[2], e_phentsize[2], e_phnum[2],
      e_shentsize[2], e_shnum[2], e_shstrndx[2];
};
struct elf32_external_shdr {
  uint8_t sh_name[4], sh_type[4], sh_flags[4], sh_addr[4], sh_offset[4],
      sh_size[4], sh_link[4], sh_info[4], sh_addralign[4], sh_entsize[4];
};
struct elf32_external_phdr {
  uint8_t p_type[4], p_offset[4], p_vaddr[4], p_paddr[4], p_filesz[4],
      p_memsz[4], p_flags[4], p_align[4];
};
struct elf32_external_sym {
  uint8_t st_name[4], st_value[4], st_size[4], st_info[1], st_other[1],
      st_shndx[2];
};
struct elf_external_sym_shndx {
  uint8_t est_shndx[4];
};
struct elf32_external_rel {
  uint8_t r_offset[4], r_info[4];
};
struct elf32_external_rela {
  uint8_t r_offset[4], r_info[4], r_addend[4];
};
struct elf32_external_dyn {
  uint8_t d_tag[4], d_val[4];
};
static_assert(sizeof(elf32_external_ehdr) == 52);
static_assert(sizeof(elf32_external_shdr) == 40);
static_assert(sizeof(elf32_external_phdr) == 32);
static_assert(sizeof(elf32_external_sym) == 16);
static_assert(sizeof(elf32_external_rela) == 12);

// ---------------------------------------------------------------------------
// Internal records: host order, widened.

struct elf_file_header {
  uint8_t e_ident[EI_NIDENT];
  uint32_t e_entry;
  uint32_t e_phoff;
  uint32_t e_shoff;
  uint32_t e_version;
  uint32_t e_flags;
  uint16_t e_type;
  uint16_t e_machine;
  uint32_t e_ehsize;
  uint32_t e_phentsize;
  uint32_t e_phnum;  // extended counts of recognition fit here
  uint32_t e_shentsize;
  uint32_t e_shnum;
  uint32_t e_shstrndx;
};

struct elf_section_header {
  uint32_t sh_name;
  uint32_t sh_type;
  uint32_t sh_flags;
  uint32_t sh_addr;
  int64_t sh_offset;  // a file position
  uint32_t sh_size;
  uint32_t sh_link;
  uint32_t sh_info;
  uint32_t sh_addralign;
  uint32_t sh_entsize;
  obk_section* section;  // the library section made from it, or null
  uint8_t* contents;     // loaded contents, or null
};

struct elf_program_header {
  uint32_t p_type;
  uint32_t p_flags;  // second here, unlike the file
  uint32_t p_offset;
  uint32_t p_vaddr;
  uint32_t p_paddr;
  uint32_t p_filesz;
  uint32_t p_memsz;
  uint32_t p_align;
};

struct elf_raw_symbol {
  uint32_t st_value;
  uint32_t st_size;
  uint32_t st_name;
  uint8_t st_info;
  uint8_t st_other;
  uint8_t st_target_internal;  // 0 on reading, for the target's own use
  int32_t st_shndx;            // reserved indices sign-extended
};

struct elf_internal_rela {
  uint32_t r_offset;
  uint32_t r_info;
  int32_t r_addend;  // 0 for REL
};

struct elf_internal_dyn {
  uint32_t d_tag;
  uint32_t d_val;
};

// One note as the note walker hands it on: name, descriptor and where the
// descriptor lies in the file.
struct elf_internal_note {
  uint32_t namesz;
  uint32_t descsz;
  uint32_t type;
  char* namedata;
  char* descdata;
  int64_t descpos;
  uint32_t alignment;  // of the notes around it: 4 or 8
};

// ---------------------------------------------------------------------------
// The record of the ELF32 class: record sizes and conversion operations.

struct elf_symbol;
struct obk_link_info;
struct obk_link_hash_entry;
struct obk_elf_link_hash_entry;

struct elf_class_info {
  uint8_t sizeof_ehdr;
  uint8_t sizeof_phdr;
  uint8_t sizeof_shdr;
  uint8_t sizeof_rel;
  uint8_t sizeof_rela;
  uint8_t sizeof_sym;
  uint8_t sizeof_dyn;
  uint8_t sizeof_note;
  uint8_t sizeof_hash_entry;
  uint8_t int_rels_per_ext_rel;
  uint8_t arch_size;
  uint8_t log_file_align;
  uint8_t elfclass;
  uint8_t ev_current;
  int (*write_out_phdrs)(obk_handle*, const elf_program_header*, unsigned);
  bool (*write_shdrs_and_ehdr)(obk_handle*);
  bool (*checksum_contents)(obk_handle*,
                            void (*process)(const void*, size_t, void*),
                            void* arg);
  void (*write_relocs)(obk_handle*, obk_section*, void* failed);
  bool (*swap_symbol_in)(obk_handle*, const void*, const void*,
                         elf_raw_symbol*);
  void (*swap_symbol_out)(obk_handle*, const elf_raw_symbol*, void*, void*);
  bool (*slurp_reloc_table)(obk_handle*, obk_section*, obk_symbol**, bool);
  long (*slurp_symbol_table)(obk_handle*, obk_symbol**, bool);
  void (*swap_dyn_in)(obk_handle*, const void*, elf_internal_dyn*);
  void (*swap_dyn_out)(obk_handle*, const elf_internal_dyn*, void*);
  void (*swap_reloc_in)(obk_handle*, const uint8_t*, elf_internal_rela*);
  void (*swap_reloc_out)(obk_handle*, const elf_internal_rela*, uint8_t*);
  void (*swap_reloca_in)(obk_handle*, const uint8_t*, elf_internal_rela*);
  void (*swap_reloca_out)(obk_handle*, const elf_internal_rela*, uint8_t*);
};

extern const elf_class_info obk_elf32_size_info;

// ---------------------------------------------------------------------------
// Special-section rows: default ELF type and flags by section name.

struct elf_special_section {
  const char* prefix;
  uint16_t prefix_length;
  // > 0: the name ends with the row's last n characters; 0: exact name;
  // -1: anything may follow the prefix; -2: exact or followed by '.'.
  int16_t suffix_length;
  uint32_t type;
  uint32_t attr;
};

// ---------------------------------------------------------------------------
// The back-end record.  One static record per ELF vector; every optional
// hook is tested for null before it is called.

struct elf_reloc_header_data;
struct elf_property;
struct elf_property_list;
struct obk_elf_reloc_cookie;

// The gc mark hook: the section that a relocation keeps (the relocation
// names either the global entry or the local symbol), or null.
using elf_gc_mark_hook_fn = obk_section* (*)(obk_section*, obk_link_info*,
                                             elf_internal_rela*,
                                             obk_elf_link_hash_entry*,
                                             elf_raw_symbol*);
using elf_output_symbol_fn = int (*)(void*, const char*, elf_raw_symbol*,
                                     obk_section*, obk_elf_link_hash_entry*);
// Reads len bytes of a running process's memory at addr into buf; 0 on
// success, else a system error code.
using elf_memory_reader = int (*)(uint32_t addr, uint8_t* buf, size_t len);

struct obk_elf_backend_data {
  // Identity and sizes.
  int arch;                    // 1
  int elf_object_id;           // 2
  uint32_t elf_machine_code;   // 3
  int elf_osabi;               // 4
  uint32_t maxpagesize;        // 5
  uint32_t minpagesize;        // 6
  uint32_t commonpagesize;     // 7
  uint32_t relropagesize;      // 8
  uint32_t dynamic_sec_flags;  // 9
  const void* arch_data;       // 10
  // Relocation reading.
  bool (*elf_info_to_howto)(obk_handle*, obk_reloc_entry*,
                            elf_internal_rela*);  // 11
  bool (*elf_info_to_howto_rel)(obk_handle*, obk_reloc_entry*,
                                elf_internal_rela*);  // 12
  // Symbols and sections.
  bool (*elf_backend_sym_is_global)(obk_handle*, obk_symbol*);  // 13
  bool (*elf_backend_object_p)(obk_handle*);                    // 14
  void (*elf_backend_symbol_processing)(obk_handle*, elf_symbol*);  // 15
  bool (*elf_backend_symbol_table_processing)(obk_handle*, elf_symbol*,
                                              unsigned);  // 16
  int (*elf_backend_get_symbol_type)(elf_raw_symbol*, int);  // 17
  obk_link_hash_entry* (*elf_backend_archive_symbol_lookup)(
      obk_handle*, obk_link_info*, const char*);  // 18
  bool (*elf_backend_name_local_section_symbols)(obk_handle*);  // 19
  bool (*elf_backend_section_processing)(obk_handle*,
                                         elf_section_header*);  // 20
  bool (*elf_backend_section_from_shdr)(obk_handle*, elf_section_header*,
                                        const char*, int);  // 21
  bool (*elf_backend_section_flags)(uint32_t*,
                                    const elf_section_header*);  // 22
  const elf_special_section* (*get_sec_type_attr)(obk_handle*,
                                                  obk_section*);  // 23
  bool (*elf_backend_section_from_phdr)(obk_handle*, elf_program_header*, int,
                                        const char*);  // 24
  bool (*elf_backend_fake_sections)(obk_handle*, elf_section_header*,
                                    obk_section*);  // 25
  bool (*elf_backend_section_from_obk_section)(obk_handle*, obk_section*,
                                               int*);  // 26
  bool (*elf_add_symbol_hook)(obk_handle*, obk_link_info*, elf_raw_symbol*,
                              const char**, uint32_t*, obk_section**,
                              uint32_t*);  // 27
  int (*elf_backend_link_output_symbol_hook)(obk_link_info*, const char*,
                                             elf_raw_symbol*, obk_section*,
                                             obk_elf_link_hash_entry*);  // 28
  // Dynamic linking.
  bool (*elf_backend_create_dynamic_sections)(obk_handle*,
                                              obk_link_info*);  // 29
  bool (*elf_backend_omit_section_dynsym)(obk_handle*, obk_link_info*,
                                          obk_section*);  // 30
  bool (*relocs_compatible)(const obk_target*, const obk_target*);  // 31
  bool (*check_relocs)(obk_handle*, obk_link_info*, obk_section*,
                       const elf_internal_rela*);  // 32
  bool (*check_directives)(obk_handle*, obk_link_info*);  // 33
  bool (*notice_as_needed)(obk_handle*, obk_link_info*, int);  // 34
  bool (*elf_backend_adjust_dynamic_symbol)(obk_link_info*,
                                            obk_elf_link_hash_entry*);  // 35
  bool (*elf_backend_always_size_sections)(obk_handle*, obk_link_info*);  // 36
  bool (*elf_backend_size_dynamic_sections)(obk_handle*,
                                            obk_link_info*);  // 37
  void (*elf_backend_init_index_section)(obk_handle*, obk_link_info*);  // 38
  bool (*elf_backend_relocate_section)(obk_handle*, obk_link_info*,
                                       obk_handle*, obk_section*, uint8_t*,
                                       elf_internal_rela*, elf_raw_symbol*,
                                       obk_section**);  // 39
  bool (*elf_backend_finish_dynamic_symbol)(obk_handle*, obk_link_info*,
                                            obk_elf_link_hash_entry*,
                                            elf_raw_symbol*);  // 40
  bool (*elf_backend_finish_dynamic_sections)(obk_handle*,
                                              obk_link_info*);  // 41
  void (*elf_backend_begin_write_processing)(obk_handle*,
                                             obk_link_info*);  // 42
  void (*elf_backend_final_write_processing)(obk_handle*, int);  // 43
  int (*elf_backend_additional_program_headers)(obk_handle*,
                                                obk_link_info*);  // 44
  bool (*elf_backend_modify_segment_map)(obk_handle*, obk_link_info*);  // 45
  bool (*elf_backend_modify_headers)(obk_handle*, obk_link_info*);  // 46
  bool (*elf_backend_allow_non_load_phdr)(obk_handle*,
                                          const elf_program_header*,
                                          unsigned);  // 47
  void (*gc_keep)(obk_link_info*);  // 48
  bool (*gc_mark_dynamic_ref)(obk_elf_link_hash_entry*, void*);  // 49
  obk_section* (*gc_mark_hook)(obk_section*, obk_link_info*,
                               elf_internal_rela*, obk_elf_link_hash_entry*,
                               elf_raw_symbol*);  // 50
  bool (*gc_mark_extra_sections)(obk_link_info*, elf_gc_mark_hook_fn);  // 51
  void (*elf_backend_post_process_headers)(obk_handle*, obk_link_info*);  // 52
  const char* (*elf_backend_print_symbol_all)(obk_handle*, void*,
                                              obk_symbol*);  // 53
  bool (*elf_backend_output_arch_local_syms)(obk_handle*, obk_link_info*,
                                             void*,
                                             elf_output_symbol_fn);  // 54
  bool (*elf_backend_output_arch_syms)(obk_handle*, obk_link_info*, void*,
                                       elf_output_symbol_fn);  // 55
  unsigned (*elf_backend_filter_implib_symbols)(obk_handle*, obk_link_info*,
                                                obk_symbol**,
                                                unsigned);  // 56
  void (*elf_backend_copy_indirect_symbol)(obk_link_info*,
                                           obk_elf_link_hash_entry*,
                                           obk_elf_link_hash_entry*);  // 57
  void (*elf_backend_hide_symbol)(obk_link_info*, obk_elf_link_hash_entry*,
                                  bool);  // 58
  bool (*elf_backend_fixup_symbol)(obk_link_info*,
                                   obk_elf_link_hash_entry*);  // 59
  void (*elf_backend_merge_symbol_attribute)(obk_elf_link_hash_entry*,
                                             const elf_raw_symbol*, bool,
                                             bool);  // 60
  const char* (*elf_backend_get_target_dtag)(uint32_t);  // 61
  bool (*elf_backend_ignore_undef_symbol)(obk_elf_link_hash_entry*);  // 62
  bool (*elf_backend_emit_relocs)(obk_handle*, obk_section*,
                                  elf_section_header*, elf_internal_rela*,
                                  obk_elf_link_hash_entry**);  // 63
  void (*elf_backend_update_relocs)(obk_section*,
                                    elf_reloc_header_data*);  // 64
  unsigned (*elf_backend_count_relocs)(obk_link_info*, obk_section*);  // 65
  unsigned (*elf_backend_count_additional_relocs)(obk_section*);  // 66
  bool (*sort_relocs_p)(obk_section*);  // 67
  // Core files.
  bool (*elf_backend_grok_prstatus)(obk_handle*, elf_internal_note*);  // 68
  bool (*elf_backend_grok_psinfo)(obk_handle*, elf_internal_note*);  // 69
  bool (*elf_backend_grok_freebsd_prstatus)(obk_handle*,
                                            elf_internal_note*);  // 70
  char* (*elf_backend_write_core_note)(obk_handle*, char*, int*, int,
                                       ...);  // 71
  // Further link and exception-frame hooks.
  uint32_t (*elf_backend_lookup_section_flags_hook)(const char*);  // 72
  int (*elf_backend_reloc_type_class)(const obk_link_info*,
                                      const obk_section*,
                                      const elf_internal_rela*);  // 73
  bool (*elf_backend_discard_info)(obk_handle*, obk_elf_reloc_cookie*,
                                   obk_link_info*);  // 74
  bool (*elf_backend_ignore_discarded_relocs)(obk_section*);  // 75
  unsigned (*action_discarded)(obk_section*);  // 76
  unsigned (*elf_backend_eh_frame_address_size)(obk_handle*,
                                                const obk_section*);  // 77
  bool (*elf_backend_can_make_relative_eh_frame)(obk_handle*, obk_link_info*,
                                                 obk_section*);  // 78
  bool (*elf_backend_can_make_lsda_relative_eh_frame)(obk_handle*,
                                                      obk_link_info*,
                                                      obk_section*);  // 79
  uint8_t (*elf_backend_encode_eh_address)(obk_handle*, obk_link_info*,
                                           obk_section*, uint32_t,
                                           obk_section*, uint32_t,
                                           uint32_t*);  // 80
  bool (*elf_backend_write_section)(obk_handle*, obk_link_info*, obk_section*,
                                    uint8_t*);  // 81
  void* unused_82;
  void* unused_83;
  void* unused_84;
  obk_handle* (*elf_backend_read_image_from_memory)(obk_handle*, uint32_t,
                                                    uint32_t, uint32_t*,
                                                    elf_memory_reader);  // 85
  uint32_t (*plt_sym_val)(uint32_t, const obk_section*,
                          const obk_reloc_entry*);  // 86
  bool (*common_definition)(elf_raw_symbol*);  // 87
  unsigned (*common_section_index)(obk_section*);  // 88
  obk_section* (*common_section)(obk_section*);  // 89
  bool (*merge_symbol)(obk_elf_link_hash_entry*, const elf_raw_symbol*,
                       obk_section**, bool, bool, obk_handle*,
                       const obk_section*);  // 90
  bool (*elf_hash_symbol)(obk_elf_link_hash_entry*);  // 91
  bool (*is_function_type)(unsigned);  // 92
  uint32_t (*maybe_function_sym)(const obk_symbol*, obk_section*,
                                 uint32_t*);  // 93
  obk_section* (*get_reloc_section)(obk_handle*, const char*);  // 94
  bool (*elf_backend_copy_special_section_fields)(const obk_handle*,
                                                  obk_handle*,
                                                  const elf_section_header*,
                                                  elf_section_header*);  // 95
  void (*link_order_error_handler)(const char*, ...);  // 96
  const char* relplt_name;                              // 97
  uint32_t elf_machine_alt1;                            // 98
  uint32_t elf_machine_alt2;                            // 99
  const elf_class_info* s;                              // 100
  const elf_special_section* special_sections;          // 101
  uint32_t got_header_size;                             // 102
  uint32_t (*got_elt_size)(obk_handle*, obk_link_info*,
                           obk_elf_link_hash_entry*, obk_handle*,
                           unsigned long);  // 103
  const char* obj_attrs_vendor;             // 104
  const char* obj_attrs_section;            // 105
  int (*obj_attrs_arg_type)(int);           // 106
  uint32_t obj_attrs_section_type;          // 107
  int (*obj_attrs_order)(int);              // 108
  bool (*obj_attrs_handle_unknown)(obk_handle*, int);  // 109
  int (*parse_gnu_properties)(obk_handle*, unsigned, uint8_t*,
                              unsigned);  // 110
  bool (*merge_gnu_properties)(obk_link_info*, obk_handle*, elf_property*,
                               elf_property*);  // 111
  obk_handle* (*setup_gnu_properties)(obk_link_info*);  // 112
  void (*fixup_gnu_properties)(obk_link_info*, elf_property_list**);  // 113
  int (*compact_eh_encoding)(obk_link_info*);  // 114
  int (*cant_unwind_opcode)(obk_link_info*);   // 115
  uint32_t static_tls_alignment;               // 116
  uint32_t stack_align;                        // 117
  uint32_t elf_strtab_flags;                   // 118
  uint32_t flags;                              // 119
  uint32_t unused_120;                         // 120
};

// Bits of the flag word (field 119).
inline constexpr uint32_t ELF_BED_COLLECT = 1u << 0;
inline constexpr uint32_t ELF_BED_TYPE_CHANGE_OK = 1u << 1;
inline constexpr uint32_t ELF_BED_MAY_USE_REL = 1u << 2;
inline constexpr uint32_t ELF_BED_MAY_USE_RELA = 1u << 3;
inline constexpr uint32_t ELF_BED_DEFAULT_USE_RELA = 1u << 4;
inline constexpr uint32_t ELF_BED_RELA_PLTS = 1u << 5;
inline constexpr uint32_t ELF_BED_RELA_NORMAL = 1u << 6;
inline constexpr uint32_t ELF_BED_DTREL_EXCLUDES_PLT = 1u << 7;
inline constexpr uint32_t ELF_BED_SIGN_EXTEND_VMA = 1u << 8;
inline constexpr uint32_t ELF_BED_PLT_TO_GOTPLT = 1u << 9;
inline constexpr uint32_t ELF_BED_PLT_READONLY = 1u << 10;
inline constexpr uint32_t ELF_BED_WANT_PLT_SYM = 1u << 11;
inline constexpr uint32_t ELF_BED_PLT_NOT_LOADED = 1u << 12;
inline constexpr unsigned ELF_BED_PLT_ALIGNMENT_SHIFT = 13;  // 4 bits
inline constexpr uint32_t ELF_BED_CAN_GC_SECTIONS = 1u << 17;
inline constexpr uint32_t ELF_BED_CAN_REFCOUNT = 1u << 18;
inline constexpr uint32_t ELF_BED_WANT_GOT_SYM = 1u << 19;
inline constexpr uint32_t ELF_BED_WANT_DYNBSS = 1u << 20;
inline constexpr uint32_t ELF_BED_WANT_DYNRELRO = 1u << 21;
inline constexpr uint32_t ELF_BED_WANT_P_PADDR_ZERO = 1u << 22;
inline constexpr uint32_t ELF_BED_NO_PAGE_ALIAS = 1u << 23;
inline constexpr uint32_t ELF_BED_DEFAULT_EXECSTACK = 1u << 24;
inline constexpr uint32_t ELF_BED_CAUSED_BY_RELOCS = 1u << 25;
inline constexpr uint32_t ELF_BED_EXTERN_PROTECTED_DATA = 1u << 26;
inline constexpr uint32_t ELF_BED_ALWAYS_RENUMBER_DYNSYMS = 1u << 27;
inline constexpr uint32_t ELF_BED_LINUX_PRPSINFO32_UGID16 = 1u << 28;
inline constexpr uint32_t ELF_BED_LINUX_PRPSINFO64_UGID16 = 1u << 29;

// The generic ELF32 record shared by "elf32-little" and "elf32-big".
extern obk_elf_backend_data elf32_generic_backend_data;
// The "UNKNOWN" howto that the generic vectors give every relocation.
extern const obk_reloc_howto elf_generic_unknown_howto;
// The six i386 records.
extern obk_elf_backend_data elf32_i386_backend_data;
extern obk_elf_backend_data elf32_i386_freebsd_backend_data;
extern obk_elf_backend_data elf32_i386_sol2_backend_data;
extern obk_elf_backend_data elf32_iamcu_backend_data;
extern obk_elf_backend_data elf32_i386_nacl_backend_data;
extern obk_elf_backend_data elf32_i386_vxworks_backend_data;

// ---------------------------------------------------------------------------
// Per-section ELF data.

struct elf_reloc_header_data {
  elf_section_header* hdr;  // copy of the relocation header, or null
  uint32_t count;
  int idx;  // ELF index of the relocation section
  obk_elf_link_hash_entry** hashes;
};

struct elf_section_info {
  elf_section_header this_hdr;        // 1
  elf_reloc_header_data rel;          // 2
  elf_reloc_header_data rela;         // 3
  int this_idx;                       // 4
  int dynindx;                        // 5
  obk_section* linked_to;             // 6
  elf_internal_rela* relocs;          // 7
  void* local_dynrel;                 // 8
  obk_section* sreloc;                // 9
  union {
    const char* name;  // a member: its group's name
    obk_symbol* id;    // an SHT_GROUP section: its identifying symbol
  } group;                            // 10
  obk_section* sec_group;             // 11
  obk_section* next_in_group;         // 12
  void* fde_list;                     // 13
  obk_section* eh_frame_entry;        // 14
  void* sec_info;                     // 15
  bool use_rela_p;  // new-section default of the back end (flag bit 4)
};

// ---------------------------------------------------------------------------
// Per-file ELF data.

struct elf_shndx_entry {
  elf_section_header hdr;
  unsigned ndx;
  elf_shndx_entry* next;
};

struct obj_attribute {
  int type;
  unsigned int i;
  char* s;
};
struct obj_attribute_list;
inline constexpr int OBJ_ATTR_VENDORS = 2;
inline constexpr int OBJ_ATTR_KNOWN = 71;

struct elf_version_def;
struct elf_version_need;
struct elf_sdt_note;
struct elf_segment_record;
struct obk_elf_strpool;

struct elf_group_members {
  uint32_t flags;      // the group's first word (GRP_COMDAT)
  unsigned count;      // words in the group, flag word included
  unsigned* member;    // member[1..count-1]: ELF index, 0 for a bad entry
  unsigned first_made; // the first word whose member has a library section,
                       // 0 when none has yet
};

// Which groups list each section: for section i, the entries
// start[i] .. start[i + 1] - 1 give the group's place in field 34 and the
// word that lists it, in group order.
struct elf_group_map {
  unsigned* start;
  unsigned* group;
  unsigned* word;
};

struct elf_header_index {
  unsigned* users_start;  // users of index i: users[users_start[i] ..
  unsigned* users;        //   users_start[i + 1]), in index order
  unsigned symtab_count;  // SHT_SYMTAB and SHT_DYNSYM headers
  unsigned last_symtab;   // the last of them
  unsigned first_dynsym;  // the first SHT_DYNSYM header, 0 when none
};

struct elf_core_data {
  int signal;
  int pid;
  int lwpid;
  char* program;
  char* command;
};

// One planned program header of a written ELF file (zero-allocated from the
// handle's pool with room for `count` section pointers, at least one).
struct elf_segment_record {
  elf_segment_record* next;
  uint32_t p_type;
  uint32_t p_flags;
  uint32_t p_paddr;
  uint32_t p_vaddr_offset;
  uint32_t p_align;
  uint32_t p_size;
  uint32_t header_size;
  unsigned p_flags_valid : 1;
  unsigned p_paddr_valid : 1;
  unsigned p_align_valid : 1;
  unsigned p_size_valid : 1;
  unsigned includes_filehdr : 1;
  unsigned includes_phdrs : 1;
  uint32_t count;
  obk_section* sections[1];
};

struct elf_output_data {
  elf_segment_record* seg_map;
  obk_elf_strpool* strtab_ptr;
  obk_symbol** section_syms;
  obk_section* eh_frame_hdr;
  // A routine a caller stores to finish the file once it is written (a
  // build-id note, say), and what it works with.
  bool (*after_write)(obk_handle*);
  const char* build_id_style;
  obk_section* build_id_section;
  int64_t program_header_size;  // -1 until computed
  int64_t next_file_pos;
  unsigned num_section_syms;
  unsigned shstrtab_section;
  unsigned strtab_section;
  unsigned stack_flags;
  int linker;
  int flags_init;
};

struct elf_file_data {
  elf_file_header elf_header;                 // 1
  elf_section_header** elf_sect_ptr;          // 2
  elf_program_header* phdr;                   // 3
  elf_section_header symtab_hdr;              // 4
  elf_section_header shstrtab_hdr;            // 5
  elf_section_header strtab_hdr;              // 6
  elf_section_header dynsymtab_hdr;           // 7
  elf_section_header dynstrtab_hdr;           // 8
  elf_section_header dynversym_hdr;           // 9
  elf_section_header dynverref_hdr;           // 10
  elf_section_header dynverdef_hdr;           // 11
  elf_shndx_entry* symtab_shndx_list;         // 12
  uint32_t gp;                                // 13
  uint32_t gp_size;                           // 14
  unsigned num_elf_sections;                  // 15
  obk_elf_link_hash_entry** sym_hashes;       // 16
  void* local_got;                            // 17
  const char* dt_name;                        // 18
  const char* dt_audit;                       // 19
  void* line_info;                            // 20
  void* dwarf1_find_line_info;                // 21
  void* dwarf2_find_line_info;                // 22
  void* elf_find_function_cache;              // 23
  unsigned cverdefs;                          // 24
  unsigned cverrefs;                          // 25
  elf_version_def* verdef;                    // 26
  elf_version_need* verref;                   // 27
  obk_section* eh_frame_section;              // 28
  void* symbuf;                               // 29
  elf_property_list* properties;              // 30
  obj_attribute known_obj_attributes[OBJ_ATTR_VENDORS][OBJ_ATTR_KNOWN];  // 31
  obj_attribute_list* other_obj_attributes[OBJ_ATTR_VENDORS];            // 32
  elf_sdt_note* sdt_note_head;                // 33
  elf_section_header** group_sect_ptr;        // 34
  int num_group;                              // 35
  unsigned group_search_offset;               // 36
  unsigned symtab_section;                    // 37
  unsigned dynsymtab_section;                 // 38
  unsigned dynversym_section;                 // 39
  unsigned dynverdef_section;                 // 40
  unsigned dynverref_section;                 // 41
  unsigned object_id : 6;                     // 42
  unsigned dyn_lib_class : 4;
  unsigned has_gnu_osabi : 3;
  unsigned has_no_copy_on_protected : 1;
  unsigned has_no_locals_first : 1;
  elf_core_data* core;                        // 43
  elf_output_data* o;                         // 44
  // The members of each group of field 34 (same order), kept apart from the
  // group's file contents so that the host's pointer width does not matter.
  elf_group_members* group_members;
  // Made on first use while the section headers become sections: which
  // headers link to each index, and the symbol tables of the file, so that
  // no header needs a walk over all the others.
  elf_header_index* header_index;
  // Made when the groups are read; null once a group has been dropped.
  elf_group_map* group_map;
  // One mark per section while it is being made deep in another (made on
  // first need, all clear between top-level calls).
  uint8_t* being_made;
  // Bytes of group and note contents read so far.  Sound files never read
  // more than they hold; headers that name the same bytes over and over are
  // not read past that.
  uint64_t contents_read;
  // The PT_LOAD and PT_TLS program headers that load addresses come from
  // (made on first need; null with a count of 0 when addresses stay), and
  // how many segments the walks for load addresses have looked at.
  unsigned* lma_segments;
  unsigned num_lma_segments;
  bool lma_segments_known;
  uint64_t lma_walk_steps;
};

// Object ids stored in field 42.
inline constexpr int X86_64_ELF_DATA = 12;  // the x86 targets (i386 too)
inline constexpr int GENERIC_ELF_DATA = 38;

// ---------------------------------------------------------------------------
// Accessors.

inline elf_file_data* elf_tdata(const obk_handle* abfd) {
  return static_cast<elf_file_data*>(abfd->format_data);
}
inline elf_section_info* elf_section_data(const obk_section* sec) {
  return static_cast<elf_section_info*>(sec->format_data);
}
inline const obk_elf_backend_data* get_elf_backend_data(
    const obk_handle* abfd) {
  return static_cast<const obk_elf_backend_data*>(abfd->target->backend_data);
}
inline unsigned elf_bed_plt_alignment(const obk_elf_backend_data* bed) {
  return (bed->flags >> ELF_BED_PLT_ALIGNMENT_SHIFT) & 0xf;
}

// ---------------------------------------------------------------------------
// Records and byte-order conversion.

void obk_elf32_swap_ehdr_in(obk_handle*, const elf32_external_ehdr*,
                            elf_file_header*);
void obk_elf32_swap_ehdr_out(obk_handle*, const elf_file_header*,
                             elf32_external_ehdr*);
void obk_elf32_swap_shdr_in(obk_handle*, const elf32_external_shdr*,
                            elf_section_header*);
void obk_elf32_swap_shdr_out(obk_handle*, const elf_section_header*,
                             elf32_external_shdr*);
void obk_elf32_swap_phdr_in(obk_handle*, const elf32_external_phdr*,
                            elf_program_header*);
void obk_elf32_swap_phdr_out(obk_handle*, const elf_program_header*,
                             elf32_external_phdr*);
bool obk_elf32_swap_symbol_in(obk_handle*, const void* sym,
                              const void* shndx, elf_raw_symbol*);
void obk_elf32_swap_symbol_out(obk_handle*, const elf_raw_symbol*, void* sym,
                               void* shndx);
void obk_elf32_swap_rel_in(obk_handle*, const uint8_t*, elf_internal_rela*);
void obk_elf32_swap_rela_in(obk_handle*, const uint8_t*, elf_internal_rela*);
void obk_elf32_swap_rel_out(obk_handle*, const elf_internal_rela*, uint8_t*);
void obk_elf32_swap_rela_out(obk_handle*, const elf_internal_rela*, uint8_t*);
void obk_elf32_swap_dyn_in(obk_handle*, const void*, elf_internal_dyn*);
void obk_elf32_swap_dyn_out(obk_handle*, const elf_internal_dyn*, void*);

inline uint32_t obk_elf32_r_info(uint32_t sym, uint32_t type) {
  return (sym << 8) | (type & 0xff);
}
inline uint32_t obk_elf32_r_sym(uint32_t info) { return info >> 8; }
inline uint32_t obk_elf32_r_type(uint32_t info) { return info & 0xff; }

int obk_elf32_write_program_headers(obk_handle*, const elf_program_header*,
                                    unsigned count);
bool obk_elf32_write_headers(obk_handle*);
void obk_elf32_write_relocs(obk_handle*, obk_section*, void* failed);
bool obk_elf32_feed_checksum(obk_handle*,
                             void (*process)(const void*, size_t, void*),
                             void* arg);

// ---------------------------------------------------------------------------
// Recognition and per-file data.

bool obk_elf_allocate_file_data(obk_handle*, size_t size, int object_id);
bool obk_elf_make_object(obk_handle*);
bool obk_elf_make_core(obk_handle*);
const obk_target* obk_elf32_recognise_object(obk_handle*);
const obk_target* obk_elf32_recognise_core(obk_handle*);
bool obk_elf_set_arch_mach(obk_handle*, obk_architecture arch, uint32_t mach);
bool obk_elf_close_and_cleanup(obk_handle*);
const char* obk_elf_core_failing_command(obk_handle*);
int obk_elf_core_failing_signal(obk_handle*);
int obk_elf_core_pid(obk_handle*);
bool obk_elf_core_matches_executable(obk_handle* core, obk_handle* exec);
void obk_elf_post_process_headers(obk_handle*, obk_link_info*);
uint32_t obk_elf_hash(const char* name);
uint32_t obk_elf_gnu_hash(const char* name);
obk_handle* obk_elf_read_image_from_memory(obk_handle* templ,
                                           uint32_t ehdr_vma, uint32_t size,
                                           uint32_t* loadbase,
                                           elf_memory_reader reader);
bool obk_elf_generic_info_to_howto(obk_handle*, obk_reloc_entry*,
                                   elf_internal_rela*);
bool obk_elf_generic_link_add_symbols(obk_handle*, obk_link_info*);
bool _obk_elf_no_info_to_howto(obk_handle*, obk_reloc_entry*,
                               elf_internal_rela*);

// Small hooks that every ELF record shares.
int obk_elf_reloc_type_class_normal(const obk_link_info*, const obk_section*,
                                    const elf_internal_rela*);
unsigned _obk_elf_eh_frame_pointer_width(obk_handle*, const obk_section*);
bool _obk_elf_can_make_relative_eh_frame(obk_handle*, obk_link_info*, obk_section*);
bool obk_elf_is_common_index(elf_raw_symbol*);
unsigned obk_elf_common_index_of(obk_section*);
obk_section* obk_elf_common_section_of(obk_section*);
bool obk_elf_is_function_type(unsigned type);
uint32_t _obk_elf_got_entry_size(obk_handle*, obk_link_info*,
                              obk_elf_link_hash_entry*, obk_handle*,
                              unsigned long);

// ---------------------------------------------------------------------------
// Section headers to sections.

bool obk_section_from_elf_header(obk_handle*, unsigned shindex);
bool _obk_elf_make_section_from_header(obk_handle*, elf_section_header*,
                                       const char* name, int shindex);
// Whether a section's alignment is one a copy or a link can lay out; false
// after a message naming the file and the section.
bool _obk_elf_section_alignment_valid(obk_handle*, obk_section*);
// The same for every section of an object that joins a link (shared
// objects contribute no sections).
bool _obk_elf_input_alignments_valid(obk_handle*);
obk_section* obk_section_from_elf_index(obk_handle*, unsigned shindex);
unsigned _obk_elf_index_of_section(obk_handle*, obk_section*);
int _obk_elf_special_section_index(obk_handle*, obk_section*);
char* obk_elf_string_from_section(obk_handle*, unsigned shindex,
                                  unsigned offset);
const elf_special_section* _obk_elf_get_special_section(
    const char* name, const elf_special_section* table, bool use_rela);
const elf_special_section* _obk_elf_get_sec_type_attr(obk_handle*,
                                                      obk_section*);
bool obk_elf_new_section_hook(obk_handle*, obk_section*);
bool _obk_elf_setup_section_links(obk_handle*);
bool obk_elf_is_group_section(obk_handle*, const obk_section*);
bool _obk_elf_section_headers_match(const elf_section_header*,
                                    const elf_section_header*);
char* _obk_elf_zdebug_to_debug_name(obk_handle*, const char* name);
char* _obk_elf_debug_to_zdebug_name(obk_handle*, const char* name);
elf_reloc_header_data* _obk_elf_reloc_header_data(obk_section*);
uint32_t _obk_elf_default_section_type(uint32_t section_flags);
obk_section* _obk_elf_get_reloc_section(obk_handle*, const char* name);

// Notes: the walk over a buffer of notes (an SHT_NOTE section's contents or
// a PT_NOTE segment) at a file position, with the note alignment.
bool _obk_elf_read_note_buffer(obk_handle*, uint8_t* buf, size_t size,
                               int64_t filepos, size_t align);

// The build id an object's notes give it, hung on the handle.
using elf_build_id = obk_build_id;

// Core pseudo sections from program headers, and the pieces the target
// core-note readers use.
bool obk_section_from_program_header(obk_handle*, elf_program_header*,
                                     int index);
bool _obk_elf_section_for_program_header(obk_handle*, elf_program_header*,
                                         int index, const char* kind);
bool _obk_core_note_thread_section(obk_handle*, const char* name,
                                   size_t size, int64_t filepos);
char* _obk_core_note_copy_string(obk_handle*, const char* bytes,
                                 size_t max);
// A section of that name copying another's flags, size, position and
// alignment, unless one of that name exists already.
bool _obk_core_note_plain_section(obk_handle*, const char* name,
                                  const obk_section* from);
// One section of that name at a note's descriptor, unless one exists.
bool _obk_core_note_single_section(obk_handle*, const char* name,
                                   uint32_t size, int64_t filepos,
                                   unsigned align_power);
// name "/" id; when the id is the core's LWP id, also the plain name.
bool _obk_core_note_numbered_section(obk_handle*, const char* name,
                                     size_t size, int64_t filepos, long id);
// The readers of the core notes of the BSD, QNX and Cell SPU owners.
bool _obk_elf_read_freebsd_core_note(obk_handle*, elf_internal_note*);
bool _obk_elf_read_netbsd_core_note(obk_handle*, elf_internal_note*);
bool _obk_elf_read_openbsd_core_note(obk_handle*, elf_internal_note*);
bool _obk_elf_read_qnx_core_note(obk_handle*, elf_internal_note*);
bool _obk_elf_read_spu_core_note(obk_handle*, elf_internal_note*);
// The thread id of the last QNX status note (process-wide).
extern long _obk_elf_qnx_last_tid;

// Text dumps: the private data (program headers, dynamic section, versions)
// and one symbol, for a caller's stream; the name of a segment type (null
// for a type without one).
bool obk_elf_print_private_data(obk_handle*, std::FILE*);
void obk_elf_print_symbol(obk_handle*, std::FILE*, obk_symbol*, obk_print_symbol_type);
const char* _obk_elf_segment_type_name(uint32_t type);

// ---------------------------------------------------------------------------
// Calls from ELF reading into code kept beside it: the DWARF reader's state
// and the linker's symbol adding.

// Release of the DWARF reader's state, at close.
void _obk_elf_free_dwarf_state(obk_handle*);
// Frees what the ELF function finder made for its searches (the handle's
// pool holds the rest of its cache); part of the release above.
void _obk_elf_free_function_cache(obk_handle*);
// ELF symbol adding to a link (obk/link), which the generic vectors' slot
// calls after its own check.
bool elf_link_add_object_symbols(obk_handle*, obk_link_info*);


// ---------------------------------------------------------------------------
// ELF symbols, relocations and versions: the symbol and version records
// of the readers and writers, and the entry points that the ELF and i386
// code share for symbol tables and relocation sections.

// Flags that reading ELF symbols adds to the generic ones.
inline constexpr uint32_t OBK_SYM_ELF_COMMON = 0x40;
inline constexpr uint32_t OBK_SYM_THREAD_LOCAL = 0x40000;
inline constexpr uint32_t OBK_SYM_RELC = 0x80000;
inline constexpr uint32_t OBK_SYM_SRELC = 0x100000;
inline constexpr uint32_t OBK_SYM_SYNTHETIC = 0x200000;

struct elf_symbol {
  obk_symbol symbol;
  elf_raw_symbol internal_elf_sym;
  uint32_t target_word;
  uint16_t version;
};

struct elf_version_def_aux {
  uint32_t vda_name;
  uint32_t vda_next;
  const char* vda_nodename;
  elf_version_def_aux* vda_nextptr;
};

struct elf_version_def {
  uint16_t vd_version;
  uint16_t vd_flags;
  uint16_t vd_ndx;
  uint16_t vd_cnt;
  uint32_t vd_hash;
  uint32_t vd_aux;
  uint32_t vd_next;
  obk_handle* vd_owner;
  const char* vd_nodename;
  elf_version_def* vd_nextdef;
  elf_version_def_aux* vd_auxptr;
  uint32_t vd_exp_refno;  // the linker's: the version's index in the output, less 1
};

struct elf_version_need_aux {
  uint32_t vna_hash;
  uint16_t vna_flags;
  uint16_t vna_other;
  uint32_t vna_name;
  uint32_t vna_next;
  const char* vna_nodename;
  elf_version_need_aux* vna_nextptr;
};

struct elf_version_need {
  uint16_t vn_version;
  uint16_t vn_cnt;
  uint32_t vn_file;
  uint32_t vn_aux;
  uint32_t vn_next;
  obk_handle* vn_owner;
  const char* vn_filename;
  elf_version_need_aux* vn_auxptr;
  elf_version_need* vn_nextref;
};

inline constexpr uint32_t ELF_VERDEF_SIZE = 20, ELF_VERDAUX_SIZE = 8, ELF_VERNEED_SIZE = 16,
                          ELF_VERNAUX_SIZE = 16;
inline constexpr uint16_t VER_FLG_BASE = 1;
inline constexpr uint16_t ELF_VERSYM_HIDDEN = 0x8000, ELF_VERSYM_VERSION = 0x7fff;

// Record conversions (the internal forms carry the same fields).
void _obk_elf_verdef_from_file(obk_handle*, const uint8_t* src, elf_version_def* dst);
void _obk_elf_verdef_to_file(obk_handle*, const elf_version_def* src, uint8_t* dst);
void _obk_elf_verdaux_from_file(obk_handle*, const uint8_t* src, elf_version_def_aux* dst);
void _obk_elf_verdaux_to_file(obk_handle*, const elf_version_def_aux* src, uint8_t* dst);
void _obk_elf_verneed_from_file(obk_handle*, const uint8_t* src, elf_version_need* dst);
void _obk_elf_verneed_to_file(obk_handle*, const elf_version_need* src, uint8_t* dst);
void _obk_elf_vernaux_from_file(obk_handle*, const uint8_t* src, elf_version_need_aux* dst);
void _obk_elf_vernaux_to_file(obk_handle*, const elf_version_need_aux* src, uint8_t* dst);
void _obk_elf_versym_from_file(obk_handle*, const uint8_t* src, uint16_t* dst);
void _obk_elf_versym_to_file(obk_handle*, const uint16_t* src, uint8_t* dst);

bool _obk_elf_read_version_tables(obk_handle* handle, bool default_base);
const char* _obk_elf_symbol_version_string(obk_handle* handle, obk_symbol* symbol,
                                           bool* hidden);

// Vector operations.
int32_t obk_elf_symtab_bound(obk_handle* handle);
int32_t obk_elf_dynamic_symtab_bound(obk_handle* handle);
int32_t obk_elf_read_symbols(obk_handle* handle, obk_symbol** symbols);
int32_t obk_elf_read_dynamic_symbols(obk_handle* handle, obk_symbol** symbols);
obk_symbol* obk_elf_make_empty_symbol(obk_handle* handle);
void obk_elf_symbol_info(obk_handle* handle, obk_symbol* symbol, obk_symbol_info* info);
obk_lineno_entry* obk_elf_get_lineno(obk_handle* handle, obk_symbol* symbol);
int32_t obk_elf_reloc_bound(obk_handle* handle, obk_section* section);
int32_t obk_elf_read_relocs(obk_handle* handle, obk_section* section, obk_reloc_entry** relocs,
                            obk_symbol** symbols);
int32_t obk_elf_dynamic_reloc_bound(obk_handle* handle);
int32_t obk_elf_read_dynamic_relocs(obk_handle* handle, obk_reloc_entry** relocs,
                                    obk_symbol** dynsyms);
int32_t obk_elf_synthetic_symbols(obk_handle* handle, int32_t symcount, obk_symbol** symbols,
                                  int32_t dynsymcount, obk_symbol** dynsyms, obk_symbol** ret);

// The class readers: the symbol table into elf_symbol records, and the
// relocations of one section.
long _obk_elf_read_symbol_table(obk_handle* handle, obk_symbol** symbols, bool dynamic);
bool _obk_elf_read_reloc_table(obk_handle* handle, obk_section* section, obk_symbol** symbols,
                               bool dynamic);

// Helpers.
elf_raw_symbol* obk_elf_get_elf_syms(obk_handle* handle, elf_section_header* symtab_hdr,
                                     uint32_t count, uint32_t first, elf_raw_symbol* internal,
                                     void* external, void* extended);
const char* obk_elf_sym_name(obk_handle* handle, elf_section_header* symtab_hdr,
                             const elf_raw_symbol* sym, obk_section* section);

struct elf_reloc_sym_cache {
  obk_handle* owner;
  long indx[32];
  elf_raw_symbol sym[32];
};
elf_raw_symbol* obk_elf_sym_from_reloc_index(elf_reloc_sym_cache* cache, obk_handle* handle,
                                             unsigned long index);
int _obk_elf_symbol_index_of(obk_handle* handle, obk_symbol** symbol_ptr);
bool _obk_elf_sym_is_global(obk_handle* handle, obk_symbol* symbol);
bool _obk_elf_ignore_section_symbol(obk_handle* handle, obk_symbol* symbol);
bool _obk_elf_check_reloc_target(obk_handle* handle, obk_reloc_entry* entry);
obk_reloc_status obk_elf_generic_reloc(obk_handle* handle, obk_reloc_entry* entry,
                                       obk_symbol* symbol, void* data,
                                       obk_section* input_section, obk_handle* output,
                                       char** error_message);
obk_reloc_status obk_elf_vtable_entry_reloc(obk_handle* handle, obk_reloc_entry* entry,
                                            obk_symbol* symbol, void* data,
                                            obk_section* input_section, obk_handle* output,
                                            char** error_message);
uint32_t _obk_elf_maybe_function_sym(const obk_symbol* symbol, obk_section* section,
                                     uint32_t* code_offset);

// ---------------------------------------------------------------------------
// ELF output: string tables, the segment plan, the layout and writing of a
// file, private-data copying and core notes.

// String tables of written files: strings gain and lose references while
// the output is planned; finishing drops unreferenced strings, keeps each
// string that ends another inside that one, and gives byte offsets.
// Indices are 32-bit; OBK_STRPOOL_NONE stands for "no index" (the -1 of a
// failed add, or of a name still to be given).
inline constexpr uint32_t OBK_STRPOOL_NONE = 0xffffffffu;
struct obk_elf_strpool_saved;
obk_elf_strpool* _obk_elf_strpool_init();
void _obk_elf_strpool_free(obk_elf_strpool*);
uint32_t _obk_elf_strpool_add(obk_elf_strpool*, const char* string, bool copy);
void _obk_elf_strpool_addref(obk_elf_strpool*, uint32_t index);
void _obk_elf_strpool_delref(obk_elf_strpool*, uint32_t index);
uint32_t _obk_elf_strpool_refcount(const obk_elf_strpool*, uint32_t index);
void _obk_elf_strpool_clear_refs(obk_elf_strpool*);
// The saved state is a heap block: the caller frees it with free().
obk_elf_strpool_saved* _obk_elf_strpool_save(const obk_elf_strpool*);
void _obk_elf_strpool_restore(obk_elf_strpool*, const obk_elf_strpool_saved*);
uint32_t _obk_elf_strpool_size(const obk_elf_strpool*);
uint32_t _obk_elf_strpool_offset(obk_elf_strpool*, uint32_t index);
bool _obk_elf_strpool_emit(obk_handle*, obk_elf_strpool*);
// Hints for a caller about to add many names in turn whose hashes it
// knows already (a link hash entry's hash is its name's hash here too):
// the first, some names ahead of the add, asks for the name's bucket; the
// second, a few names later, for the first entry of its chain; the third,
// just before the add, hands the hash to the table for the add of that
// very pointer (until the next such hint; a null name forgets it).
void _obk_elf_strpool_prefetch_bucket(const obk_elf_strpool*, uint32_t hash);
void _obk_elf_strpool_prefetch_chain(const obk_elf_strpool*, uint32_t hash);
void _obk_elf_strpool_hint(obk_elf_strpool*, const char* name, uint32_t hash);
void _obk_elf_strpool_finish(obk_elf_strpool*);

// Room for a segment record of that many sections (at least one).
inline size_t elf_segment_record_size(uint32_t sections) {
  return offsetof(elf_segment_record, sections) +
         (sections != 0 ? sections : 1) * sizeof(obk_section*);
}

inline constexpr uint32_t PT_GNU_PROPERTY = 0x6474e553;
// VESK_MBIN sections: an ELF section flag that asks for a program header of
// the section's own, of type PT_VESK_MBIN + sh_info (sh_info 0 to 4096).
inline constexpr uint32_t SHF_VESK_MBIN = 0x01000000;
inline constexpr uint32_t PT_VESK_MBIN = 0x6474e555;
inline constexpr uint32_t VESK_MBIN_MAX_INFO = 4096;

// The kept duplicate of a section that a link discarded, or null.
obk_section* _obk_elf_kept_section_of(obk_section*, obk_link_info*);

// Output side of the section headers: relocation headers and their names,
// and the contents of group sections.
bool _obk_elf_reloc_section_name_index(obk_handle*, uint32_t* name_index,
                                       const char* section_name, bool use_rela);
bool _obk_elf_init_reloc_header(obk_handle*, elf_section_header** slot,
                                const char* section_name, bool use_rela,
                                bool name_later);
void _obk_elf_set_group_contents(obk_handle*, obk_section*, void* failed);

// Layout (section headers, numbering, symbol table, segments and file
// positions), run once per output handle.
bool _obk_elf_compute_file_layout(obk_handle*, obk_link_info*);
void _obk_elf_build_output_section_header(obk_handle*, obk_section*,
                                          void* argument);
int64_t _obk_elf_place_section_at(elf_section_header*, int64_t offset,
                                  bool align);

// The segment plan.
bool _obk_elf_plan_segments(obk_handle*, obk_link_info*);
uint32_t get_program_header_size(obk_handle*, obk_link_info*);
elf_segment_record* _obk_elf_make_segment_map(obk_handle*, obk_section** sections,
                                              unsigned from, unsigned to,
                                              bool includes_headers);
elf_segment_record* _obk_elf_dynamic_segment_map(obk_handle*, obk_section*);
int _obk_elf_section_order(const void* a, const void* b);
int _obk_elf_header_bytes(obk_handle*, obk_link_info*);
int64_t obk_elf_program_header_bound(obk_handle*);
int obk_elf_fetch_program_headers(obk_handle*, elf_program_header* buffer);
elf_program_header* _obk_elf_segment_of_section(obk_handle*, obk_section*);

// Writing.
bool _obk_elf_set_section_contents(obk_handle*, obk_section*, const void* data,
                                   int64_t offset, uint32_t count);
bool _obk_elf_write_object(obk_handle*);
bool _obk_elf_write_core_contents(obk_handle*);
bool _obk_elf_assign_file_positions_for_non_load(obk_handle*);

// Copying private data from one ELF handle to another.
bool _obk_elf_copy_private_file_data(obk_handle* in, obk_handle* out);
bool _obk_elf_init_private_section_data(obk_handle* in, obk_section* isec,
                                        obk_handle* out, obk_section* osec,
                                        obk_link_info*);
bool _obk_elf_copy_private_section_data(obk_handle* in, obk_section* isec,
                                        obk_handle* out, obk_section* osec);
bool _obk_elf_copy_private_symbol_data(obk_handle* in, obk_symbol* isym,
                                       obk_handle* out, obk_symbol* osym);
bool _obk_elf_copy_private_header_data(obk_handle* in, obk_handle* out);
bool _obk_elf_copy_link_info_fields(const obk_handle* in, obk_handle* out,
                                    const elf_section_header* ihdr,
                                    elf_section_header* ohdr, unsigned secnum);
void _obk_elf_fixup_group_sizes(obk_handle*, obk_section* discarded);

// Object attributes of one ELF file copied into another.
void _obk_elf_copy_obj_attributes(obk_handle* in, obk_handle* out);

// Marks that private-data copying leaves in the section index of copied
// symbols of the absolute section; the writer turns them into the output's
// own indices.
inline constexpr int SHN_MARK_SYMTAB = -192, SHN_MARK_DYNSYM = -191,
                     SHN_MARK_STRTAB = -190, SHN_MARK_SHSTRTAB = -189,
                     SHN_MARK_SHNDX = -188;

// Core notes, appended to a growing heap buffer (null on failure).
struct elf_linux_prpsinfo {
  uint8_t pr_state;
  uint8_t pr_sname;
  uint8_t pr_zomb;
  int8_t pr_nice;
  uint32_t pr_flag;
  uint32_t pr_uid;
  uint32_t pr_gid;
  int32_t pr_pid;
  int32_t pr_ppid;
  int32_t pr_pgrp;
  int32_t pr_sid;
  char pr_fname[17];
  char pr_psargs[81];
};
char* _obk_core_note_write(obk_handle*, char* buf, int* bufsiz, const char* name,
                           int type, const void* input, int size);
char* _obk_core_note_write_process_info(obk_handle*, char* buf, int* bufsiz,
                                        const char* fname, const char* psargs);
char* _obk_core_note_write_process_status(obk_handle*, char* buf, int* bufsiz,
                                          long pid, int cursig, const void* gregs);
char* _obk_core_note_write_linux_process_info_32(obk_handle*, char* buf, int* bufsiz,
                                                 const elf_linux_prpsinfo*);
char* _obk_core_note_write_linux_process_info_64(obk_handle*, char* buf, int* bufsiz,
                                                 const elf_linux_prpsinfo*);
// One writer per register-set pseudo section (".reg2" the floating-point
// registers, ".reg-xfp" the extended ones, ".reg-xstate" the extended
// state, and the other systems' sets), found by the section's name; null
// for a name that has none.
using obk_core_register_set_writer = char* (*)(obk_handle*, char* buf, int* bufsiz,
                                               const void* data, int size);
obk_core_register_set_writer _obk_core_note_register_set_writer(const char* section);
char* _obk_core_note_write_fp_registers(obk_handle*, char* buf, int* bufsiz, const void* data,
                                        int size);
char* _obk_core_note_write_xfp_registers(obk_handle*, char* buf, int* bufsiz, const void* data,
                                         int size);
char* _obk_core_note_write_xstate_registers(obk_handle*, char* buf, int* bufsiz,
                                            const void* data, int size);
char* _obk_core_note_write_register_set(obk_handle*, char* buf, int* bufsiz,
                                        const char* section, const void* data,
                                        int size);

// Program properties, SystemTap notes and object attributes.

// Kinds of a program property.
inline constexpr unsigned PROPERTY_UNKNOWN = 0, PROPERTY_IGNORED = 1, PROPERTY_CORRUPT = 2,
                          PROPERTY_REMOVE = 3, PROPERTY_NUMBER = 4;
inline constexpr uint32_t NT_GNU_PROPERTY_TYPE_0 = 5;
inline constexpr uint32_t GNU_PROPERTY_STACK_SIZE = 1;
inline constexpr uint32_t GNU_PROPERTY_NO_COPY_ON_PROTECTED = 2;
inline constexpr uint32_t GNU_PROPERTY_LOPROC = 0xc0000000;
inline constexpr uint32_t GNU_PROPERTY_HIPROC = 0xdfffffff;
inline constexpr uint32_t GNU_PROPERTY_LOUSER = 0xe0000000;

struct elf_property {
  uint32_t pr_type;
  uint32_t pr_datasz;
  uint32_t value;
  unsigned pr_kind;  // PROPERTY_*
};

// A node of a file's property list (field 30), sorted by type.
struct elf_property_list {
  elf_property_list* next;
  elf_property property;
};

// A SystemTap probe note (field 33 holds the newest first).
struct elf_sdt_note {
  elf_sdt_note* next;
  uint32_t size;
  uint8_t data[1];  // size bytes
};

// An attribute of a tag above 70 (field 32, sorted by tag).
struct obj_attribute_list {
  obj_attribute_list* next;
  unsigned int tag;
  obj_attribute attr;
};

// Type bits of an obj_attribute.
inline constexpr int ATTR_TYPE_FLAG_INT_VAL = 1, ATTR_TYPE_FLAG_STR_VAL = 2,
                     ATTR_TYPE_FLAG_NO_DEFAULT = 4, ATTR_TYPE_FLAG_NEVER_WRITE = 8;
inline constexpr int OBJ_ATTR_PROC = 0, OBJ_ATTR_GNU = 1;
inline constexpr int Tag_File = 1, Tag_compatibility = 32;

elf_property* _obk_elf_get_property(obk_handle*, unsigned type, unsigned datasz);
bool _obk_elf_parse_properties(obk_handle*, elf_internal_note*);
uint32_t _obk_elf_property_note_size(obk_handle* input, obk_handle* output);
bool _obk_elf_convert_property_note(obk_handle* input, obk_section* section,
                                    obk_handle* output, uint8_t** contents, uint32_t* size);
void elf_write_gnu_properties(obk_handle*, uint8_t* contents, elf_property_list* list,
                              unsigned size, unsigned align);
// Link set-up of the properties: the first input carrying properties takes
// the merged list (the back end's merge hook for processor types) and its
// note is rewritten; null when no input carries any.
obk_handle* _obk_elf_setup_link_properties(obk_link_info* info);
bool elf_merge_gnu_properties(obk_link_info* info, obk_handle* first, elf_property* a,
                              elf_property* b);

obj_attribute* _obk_elf_find_obj_attribute(obk_handle*, int vendor, unsigned tag);
obj_attribute* _obk_elf_add_obj_attr_int(obk_handle*, int vendor, unsigned tag,
                                         unsigned value);
obj_attribute* _obk_elf_add_obj_attr_string(obk_handle*, int vendor, unsigned tag,
                                            const char* string);
obj_attribute* _obk_elf_add_obj_attr_int_string(obk_handle*, int vendor, unsigned tag,
                                                unsigned value, const char* string);
int _obk_elf_obj_attrs_arg_type(obk_handle*, int vendor, unsigned tag);
bool _obk_elf_obj_attr_is_default(const obj_attribute*);
// Parses an object-attributes section into the store.
void _obk_elf_parse_attributes(obk_handle*, elf_section_header*);
// The bytes of an output's attributes section (0: none to write), and the
// section written into a buffer of that size.
uint32_t obk_elf_obj_attr_size(obk_handle*);
void obk_elf_set_obj_attr_contents(obk_handle*, uint8_t* contents, uint32_t size);
