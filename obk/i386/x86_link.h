#pragma once
// The x86 link layer under the i386 link code: the x86 link hash table and
// its entries, the hash of local IFUNC symbols, the per-relocation records
// of dynamic relocations, and the entry points of the relocation checks,
// the TLS transitions, IFUNC support, relocation and the link set-up.
#include <cstdint>

#include "obk/i386/x86_plt.h"
#include "obk/link/elf_link.h"
#include "obk/obk_symbols.h"
#include "support/chunk_pool.h"
#include "support/hash_table.h"

// i386 relocation types (the ELF numbers).
enum elf_i386_reloc_type : unsigned {
  R_386_NONE = 0, R_386_32 = 1, R_386_PC32 = 2, R_386_GOT32 = 3, R_386_PLT32 = 4,
  R_386_COPY = 5, R_386_GLOB_DAT = 6, R_386_JUMP_SLOT = 7, R_386_RELATIVE = 8,
  R_386_GOTOFF = 9, R_386_GOTPC = 10, R_386_TLS_TPOFF = 14, R_386_TLS_IE = 15,
  R_386_TLS_GOTIE = 16, R_386_TLS_LE = 17, R_386_TLS_GD = 18, R_386_TLS_LDM = 19,
  R_386_16 = 20, R_386_PC16 = 21, R_386_8 = 22, R_386_PC8 = 23, R_386_TLS_LDO_32 = 32,
  R_386_TLS_IE_32 = 33, R_386_TLS_LE_32 = 34, R_386_TLS_DTPMOD32 = 35,
  R_386_TLS_DTPOFF32 = 36, R_386_TLS_TPOFF32 = 37, R_386_SIZE32 = 38,
  R_386_TLS_GOTDESC = 39, R_386_TLS_DESC_CALL = 40, R_386_TLS_DESC = 41,
  R_386_IRELATIVE = 42, R_386_GOT32X = 43, R_386_SEG16 = 45, R_386_SUB16 = 46,
  R_386_SUB32 = 47, R_386_SEGRELATIVE = 48, R_386_OZSEG16 = 80, R_386_OZRELSEG16 = 81,
  R_386_GNU_VTINHERIT = 250, R_386_GNU_VTENTRY = 251,
};

// The dynamic relocations that one input section will produce against a
// symbol (or, for local symbols, against the section holding them).
struct elf_dynreloc_tally {
  elf_dynreloc_tally* next;
  obk_section* sec;
  uint32_t count;
  uint32_t pc_count;  // of them PC-relative
};

// The TLS GOT kind of a symbol: how its GOT slots are used.
inline constexpr uint8_t GOT_UNKNOWN = 0, GOT_NORMAL = 1, GOT_TLS_GD = 2, GOT_TLS_IE = 4,
                         GOT_TLS_IE_POS = 5, GOT_TLS_IE_NEG = 6, GOT_TLS_IE_BOTH = 7,
                         GOT_TLS_GDESC = 8, GOT_TLS_GD_BOTH = 10;
inline bool got_tls_gd_any(unsigned kind) { return kind == GOT_TLS_GD || kind == GOT_TLS_GD_BOTH; }
inline bool got_tls_gdesc_any(unsigned kind) {
  return kind == GOT_TLS_GDESC || kind == GOT_TLS_GD_BOTH;
}
inline bool got_tls_ie(unsigned kind) { return (kind & GOT_TLS_IE) != 0; }

// Local reference states of an entry.
inline constexpr unsigned X86_LOCAL_REF_UNKNOWN = 0, X86_LOCAL_REF_NO = 1, X86_LOCAL_REF_YES = 2;

struct elf_x86_link_entry {
  obk_elf_link_hash_entry elf;
  elf_dynreloc_tally* dyn_relocs;
  uint8_t tls_type;                       // GOT_*
  unsigned zero_undefweak : 2;            // an undefined weak symbol resolves to 0 while > 0
  unsigned no_finish_dynamic_symbol : 1;  // its GOT slot is filled when relocating
  unsigned tls_get_addr : 1;              // the TLS address function
  unsigned def_protected : 1;             // defined with protected visibility
  unsigned local_ref : 2;                 // X86_LOCAL_REF_*
  unsigned linker_def : 1;                // defined by the linker
  unsigned gotoff_ref : 1;                // referenced by a GOT-relative relocation
  unsigned needs_copy : 1;                // needs a copy relocation
  elf_got_plt_use plt_got;                // its .plt.got entry: count, then offset
  elf_got_plt_use plt_second;             // its .plt.sec entry offset; all ones: none
  uint32_t tlsdesc_got;                   // of its TLS-descriptor GOT slot; all ones: none
};

// An entry of the local IFUNC table: the entry, then its key, the input's
// first section id and the symbol index.  The key lives out here because
// only this table uses it and the global entries stay two cache lines.
struct elf_x86_local_entry {
  elf_x86_link_entry entry;
  uint32_t local_section_id;
  uint32_t local_sym_index;
};

inline elf_x86_link_entry* x86_entry(obk_elf_link_hash_entry* h) {
  return reinterpret_cast<elf_x86_link_entry*>(h);
}

// The PLT in use: the layout's templates and offsets for this link.
struct elf_x86_plt_layout {
  const uint8_t* plt0_entry;
  const uint8_t* plt_entry;
  uint32_t plt_entry_size;
  uint32_t has_plt0;  // 1 with a PLT0 (lazy), 0 without
  uint32_t plt_got_offset;
  uint32_t plt_reloc_offset;
  uint32_t plt_plt_offset;
  uint32_t plt_lazy_offset;
  uint32_t plt_got_insn_size;
  const uint8_t* eh_frame_plt;
  uint32_t eh_frame_plt_size;
  uint32_t iplt_alignment;  // log2, applied to .iplt when it is sized
};

// Flag bits of the table.
inline constexpr uint8_t X86_GOT_REFERENCED = 1, X86_PCREL_PLT = 2;

struct elf_x86_link_table {
  obk_elf_link_hash_table elf;
  obk_section* interp;
  obk_section* plt_eh_frame;
  obk_section* plt_second;
  obk_section* plt_second_eh_frame;
  obk_section* plt_got;
  obk_section* plt_got_eh_frame;
  elf_x86_plt_layout plt;
  const elf_x86_lazy_plt_template* lazy_plt;
  const elf_x86_eager_plt_template* non_lazy_plt;
  elf_got_plt_use tls_ld_or_ldm_got;  // reference count, then GOT offset
  uint32_t sgotplt_jump_table_size;
  obk_elf_link_hash_entry* tls_module_base;
  hash_table* loc_hash_table;
  chunk_pool* loc_hash_memory;
  uint32_t tlsdesc_got;
  uint32_t tlsdesc_plt;
  uint32_t next_jump_slot_index;
  uint32_t next_irelative_index;
  uint32_t next_tls_desc_index;
  bool readonly_dynrelocs_against_ifunc;
  obk_section* srelplt2;  // VxWorks .rel.plt.unloaded
  uint8_t flags;          // X86_*
  uint8_t plt0_pad_byte;
  uint32_t (*r_info)(uint32_t sym, uint32_t type);
  uint32_t (*r_sym)(uint32_t info);
  bool (*is_reloc_section)(const char* name);
  int target_id;
  x86_target_os target_os;
  // Per-target values.
  uint32_t dt_reloc, dt_reloc_sz, dt_reloc_ent;
  uint32_t sizeof_reloc;
  uint32_t got_entry_size;
  uint32_t pointer_r_type;
  const char* dynamic_interpreter;
  uint32_t dynamic_interpreter_size;
  const char* tls_get_addr;
  // Local symbols read for the relocation checks.
  elf_reloc_sym_cache sym_cache;
};

// The PLT entry through which h is called: its .plt.sec entry when the
// link has a second PLT, else its entry in .plt (.iplt without .plt).
inline void elf_x86_call_plt_entry(elf_x86_link_table* htab, obk_elf_link_hash_entry* h,
                                   obk_section** plt, uint32_t* offset) {
  if (htab->plt_second != nullptr && htab->elf.splt != nullptr) {
    *plt = htab->plt_second;
    *offset = x86_entry(h)->plt_second.offset;
  } else {
    *plt = htab->elf.splt != nullptr ? htab->elf.splt : htab->elf.iplt;
    *offset = h->plt_use.offset;
  }
}

// The link's x86 table for this target id, or null.
elf_x86_link_table* elf_x86_table(const obk_link_info* info, int target_id = X86_64_ELF_DATA);
inline obk_handle* elf_x86_dyn_owner(elf_x86_link_table* htab) { return htab->elf.dyn_owner; }

// The per-local-symbol arrays of an input (null until the relocation
// checks make them).
inline uint32_t* elf_local_got_offsets(obk_handle* h) {
  return static_cast<uint32_t*>(elf_tdata(h)->local_got);
}
struct elf_i386_file_data;
uint8_t* elf_x86_local_tls_type(obk_handle* h);
uint32_t* elf_x86_local_tlsdesc_gotent(obk_handle* h);

// Marks on input sections.
inline bool x86_check_relocs_failed(const obk_section* s) { return s->sec_flg1 != 0; }
inline void x86_set_check_relocs_failed(obk_section* s) { s->sec_flg1 = 1; }
inline bool x86_relocs_converted(const obk_section* s) { return s->sec_flg0 != 0; }

// ---------------------------------------------------------------------------
// The table and symbol hooks

obk_link_hash_table* _obk_x86_elf_link_table_create(obk_handle* output);
void _obk_x86_elf_link_table_free(obk_handle* output);
bool _obk_x86_elf_link_scan_relocs(obk_handle* handle, obk_link_info* info);
bool _obk_x86_elf_early_size_sections(obk_handle* output, obk_link_info* info);
obk_section* _obk_x86_elf_gc_reloc_mark(obk_section* section, obk_link_info* info,
                                        elf_internal_rela* rel, obk_elf_link_hash_entry* h,
                                        elf_raw_symbol* sym);
void _obk_x86_elf_entry_copy_indirect(obk_link_info* info, obk_elf_link_hash_entry* dir,
                                      obk_elf_link_hash_entry* ind);
void _obk_x86_elf_entry_hide(obk_link_info* info, obk_elf_link_hash_entry* h, bool force_local);
bool _obk_x86_elf_settle_symbol(obk_link_info* info, obk_elf_link_hash_entry* h);
void _obk_x86_elf_merge_visibility_bits(obk_elf_link_hash_entry* h, const elf_raw_symbol* sym,
                                        bool definition, bool dynamic);
bool _obk_x86_elf_symbol_is_hashed(obk_elf_link_hash_entry* h);

// The local-hash entry of a local symbol of an input, created when asked
// and missing; null when absent (or when memory runs out).
elf_x86_link_entry* _obk_x86_elf_local_entry_for(elf_x86_link_table* htab, obk_handle* input,
                                                 uint32_t sym_index, bool create);
bool _obk_x86_elf_link_binds_locally(obk_link_info* info, obk_elf_link_hash_entry* h);
void _obk_x86_elf_link_settle_ifunc_symbol(obk_link_info* info, elf_x86_link_table* htab,
                                           obk_elf_link_hash_entry* h, elf_raw_symbol* sym);
void _obk_x86_elf_define_tls_module_base(obk_link_info* info);
uint32_t _obk_x86_elf_tls_block_base(obk_link_info* info);
// Marks a symbol the linker defines (its references resolve locally).
void _obk_x86_elf_mark_linker_defined(obk_link_info* info, const char* name);

// A symbol that is undefined weak and resolves to 0 in this output.
bool elf_x86_resolved_to_zero(obk_link_info* info, obk_elf_link_hash_entry* h);

// A symbol of the absolute section whose references resolve locally: its
// value is a constant of the link that no load address moves, so a GOT
// slot or a data word holding it needs no dynamic relocation, even in a
// position-independent output.  A local symbol of the absolute section
// (section index SHN_ABS) is one by its nature.
bool elf_x86_absolute_binds_locally(obk_link_info* info, obk_elf_link_hash_entry* h);
inline bool elf_x86_local_is_absolute(const elf_raw_symbol* sym) {
  return sym != nullptr && sym->st_shndx == SHN_ABS_INTERNAL;
}

// Symbolic binding: references from a library to its own definitions bind
// locally.
inline bool elf_x86_symbolic_bind(const obk_link_info* info, const obk_elf_link_hash_entry* h) {
  return !obk_link_executable(info) && !h->unique_binding &&
         (info->symbolic || h->is_start_stop || (info->dynamic && !h->force_dynamic));
}

// ---------------------------------------------------------------------------
// IFUNC support

bool _obk_elf_make_ifunc_sections(obk_handle* dyn_owner, obk_link_info* info);
bool _obk_elf_allocate_ifunc_dyn_relocs(obk_link_info* info, obk_elf_link_hash_entry* h,
                                        elf_dynreloc_tally** head, bool* readonly_dynrelocs,
                                        uint32_t plt_entry_size, uint32_t plt_header_size,
                                        uint32_t got_entry_size, bool avoid_plt);

// ---------------------------------------------------------------------------
// i386 relocation checks, TLS transitions and relocation

bool elf_i386_scan_relocs(obk_handle* input, obk_link_info* info, obk_section* section,
                          const elf_internal_rela* relocs);
bool elf_i386_choose_tls_transition(obk_link_info* info, obk_handle* input, obk_section* section,
                                    const uint8_t* contents, elf_section_header* symtab_hdr,
                                    obk_elf_link_hash_entry** sym_hashes, unsigned* r_type,
                                    unsigned tls_type, const elf_internal_rela* rel,
                                    const elf_internal_rela* relend, obk_elf_link_hash_entry* h,
                                    uint32_t r_symndx, bool from_relocate);
bool elf_i386_check_tls_transition(obk_handle* input, obk_section* section,
                                   const uint8_t* contents, elf_section_header* symtab_hdr,
                                   obk_elf_link_hash_entry** sym_hashes, unsigned r_type,
                                   const elf_internal_rela* rel, const elf_internal_rela* relend);
uint32_t elf_i386_tls_offset_from_tp(obk_link_info* info, uint32_t address);
bool elf_i386_relocate_section(obk_handle* output, obk_link_info* info, obk_handle* input,
                               obk_section* section, uint8_t* contents,
                               elf_internal_rela* relocs, elf_raw_symbol* local_syms,
                               obk_section** local_sections);

// ---------------------------------------------------------------------------
// Dynamic sizing and finishing

// The dynamic-relocation classes that the sorting of dynamic relocations
// asks for.
inline constexpr int X86_RELOC_CLASS_NORMAL = 0, X86_RELOC_CLASS_RELATIVE = 1,
                     X86_RELOC_CLASS_COPY = 2, X86_RELOC_CLASS_IFUNC = 3,
                     X86_RELOC_CLASS_PLT = 4;

bool _obk_x86_elf_settle_dynamic_symbol(obk_link_info* info, obk_elf_link_hash_entry* h);
bool _obk_x86_elf_size_dynamic_sections(obk_handle* output, obk_link_info* info);
bool elf_x86_size_symbol_dynrelocs(obk_elf_link_hash_entry* h, obk_link_info* info);
bool elf_x86_allocate_local_dynreloc(void** slot, obk_link_info* info);
elf_x86_link_table* _obk_x86_elf_finish_dynamic_sections(obk_handle* output, obk_link_info* info);
// The symbol that first has a dynamic relocation in a read-only section
// sets DF_TEXTREL and is reported; false stops the traversal there.
bool _obk_x86_elf_maybe_set_textrel(obk_link_hash_entry* h, void* info);

bool elf_i386_finish_dynamic_symbol(obk_handle* output, obk_link_info* info,
                                    obk_elf_link_hash_entry* h, elf_raw_symbol* sym);
bool elf_i386_complete_dynamic_sections(obk_handle* output, obk_link_info* info);
bool elf_i386_emit_local_ifunc_symbols(obk_handle* output, obk_link_info* info, void* unused,
                                       elf_output_symbol_fn output_symbol);
int elf_i386_reloc_type_class(const obk_link_info* info, const obk_section* relsec,
                              const elf_internal_rela* rel);
int elf_i386_complete_local_dynamic_symbol(void** slot, void* info);
bool elf_i386_complete_pie_undefweak_symbol(obk_link_hash_entry* h, void* info);

// ---------------------------------------------------------------------------
// VxWorks

bool elf_vxworks_gott_symbol_p(const obk_target* target, const char* name);
bool elf_vxworks_add_symbol_hook(obk_handle* input, obk_link_info* info, elf_raw_symbol* sym,
                                 const char** name, uint32_t* flags, obk_section** section,
                                 uint32_t* value);
int elf_vxworks_link_output_symbol_hook(obk_link_info* info, const char* name,
                                        elf_raw_symbol* sym, obk_section* section,
                                        obk_elf_link_hash_entry* h);
bool elf_vxworks_emit_relocs(obk_handle* output, obk_section* input_section,
                             elf_section_header* rel_hdr, elf_internal_rela* relocs,
                             obk_elf_link_hash_entry** hashes);
void elf_vxworks_final_write_processing(obk_handle* handle, int linker);
bool elf_vxworks_create_dynamic_sections(obk_handle* dynobj, obk_link_info* info,
                                         obk_section** srelplt2);
bool elf_vxworks_add_dynamic_entries(obk_handle* output, obk_link_info* info);
bool elf_vxworks_finish_dynamic_entry(obk_handle* output, elf_internal_dyn* dyn);
// The two unloaded relocations of the PLT entry at plt_offset, against
// _GLOBAL_OFFSET_TABLE_ and _PROCEDURE_LINKAGE_TABLE_.
void elf_vxworks_plt_entry_relocs(obk_handle* output, elf_x86_link_table* htab,
                                  uint32_t plt_offset, uint32_t got_slot_address);
// At the end of the link: PLT0's pair, and every entry's pair with the
// symbols' final indices.
void elf_vxworks_finish_plt_relocs(obk_handle* output, elf_x86_link_table* htab);

// ---------------------------------------------------------------------------
// Program properties and the link set-up

bool _obk_x86_elf_merge_gnu_properties(obk_link_info* info, obk_handle* handle,
                                       elf_property* a, elf_property* b);
void _obk_x86_elf_link_settle_gnu_properties(obk_link_info* info, elf_property_list** list);
obk_handle* _obk_x86_elf_link_setup_gnu_properties(obk_link_info* info,
                                                   const elf_x86_link_setup_params* params);
obk_handle* elf_i386_link_setup_properties(obk_link_info* info);
