#pragma once
// The ELF link editor's shared records: the ELF link hash table and its
// entries (an extension of the generic link table of obk/obk_link.h), the
// relocation cookie that garbage collection, `.eh_frame` editing and the
// discard pass share, the version-script and dynamic-list records the
// linker reads from the link information, and the entry points of symbol
// adding, symbol resolution, section operations and garbage collection.
//
// The i386 link hooks, the dynamic sections and the final link build on
// these records; so do merged sections, stabs merging and exception frames,
// whose entry points the link code calls are declared at the end.
#include <cstdint>

#include "obk/elf.h"
#include "obk/obk_link.h"
#include "obk/obk_symbols.h"
#include "support/hash_table.h"

struct obk_elf_link_hash_entry;
struct obk_elf_link_hash_table;
struct obk_elf_version_node;
struct elf_version_index;

// ===========================================================================
// Version scripts, dynamic lists and garbage-collection roots
// ===========================================================================

// One pattern of a version-script node or of a dynamic list.
struct elf_version_pattern {
  elf_version_pattern* next;
  const char* pattern;
  unsigned literal : 1;      // no wildcards: it matches exactly its own text
  unsigned defined : 1;      // a definition pattern@node was found
  unsigned from_script : 1;  // matched by the script (used)
};

// A list of patterns with the lookup data of its match routine.
struct elf_version_pattern_list {
  elf_version_pattern* list;
  void* lookup;
};

// The next pattern of the list that matches name, after prev (or from the
// start when prev is null); null when none does.
using elf_version_match_fn = elf_version_pattern* (*)(elf_version_pattern_list*,
                                                      elf_version_pattern* prev,
                                                      const char* name);

struct elf_version_requirement {
  elf_version_requirement* next;
  obk_elf_version_node* node;
};

// One node of the version script, in script order (the link information's
// version_info points at the first).
struct obk_elf_version_node {
  obk_elf_version_node* next;
  const char* name;
  uint32_t vernum;  // 0 for the anonymous node
  elf_version_pattern_list globals;
  elf_version_pattern_list locals;
  elf_version_requirement* deps;
  uint32_t name_indx;  // in .dynstr; all ones until set
  bool used;
  elf_version_match_fn match;
};

// The symbols that a dynamic list names.
struct obk_elf_dynamic_list {
  elf_version_pattern_list head;
  elf_version_match_fn match;
};

// ===========================================================================
// Link hash entries
// ===========================================================================

// A GOT or PLT use: a reference count while sizing, an offset afterwards.
union elf_got_plt_use {
  int32_t refcount;
  uint32_t offset;
};

// The entries of a virtual table that relocations use.
struct elf_vtable_info {
  uint32_t size;                    // bytes covered
  bool* used;                       // used[-1] is the "parent's entries propagated" mark
  obk_elf_link_hash_entry* parent;  // all ones when the INHERIT named no symbol
};

// `version_state`
inline constexpr unsigned ELF_VERSION_UNKNOWN = 0, ELF_VERSION_NONE = 1,
                          ELF_VERSION_VERSIONED = 2, ELF_VERSION_HIDDEN = 3;

// Symbol visibility (the low two bits of st_other).
inline constexpr unsigned STV_DEFAULT = 0, STV_INTERNAL = 1, STV_HIDDEN = 2,
                          STV_PROTECTED = 3;
inline unsigned elf_st_visibility(unsigned other) { return other & 3; }

// Symbol types and bindings.
inline constexpr unsigned STT_NOTYPE = 0, STT_OBJECT = 1, STT_FUNC = 2, STT_SECTION = 3,
                          STT_FILE = 4, STT_COMMON = 5, STT_TLS = 6, STT_RELC = 8,
                          STT_SRELC = 9, STT_GNU_IFUNC = 10;
inline constexpr unsigned STB_LOCAL = 0, STB_GLOBAL = 1, STB_WEAK = 2, STB_GNU_UNIQUE = 10,
                          STB_LOOS = 10;
inline unsigned elf_st_bind(uint8_t info) { return info >> 4; }
inline unsigned elf_st_type(uint8_t info) { return info & 0xf; }
inline uint8_t elf_st_info(unsigned bind, unsigned type) {
  return static_cast<uint8_t>((bind << 4) | (type & 0xf));
}

struct obk_elf_link_hash_entry {
  obk_link_hash_entry root;
  // Index in the output .symtab: -1 not written yet; -2 an emitted
  // relocation refers to it; -3 defined in a discarded section.
  int32_t out_index;
  int32_t dyn_index;  // in .dynsym; -1 when not dynamic
  elf_got_plt_use got_use;
  elf_got_plt_use plt_use;
  uint32_t size;
  uint8_t type;             // STT_*
  uint8_t other;            // st_other: the low two bits are the visibility
  uint8_t target_internal;  // the target-internal byte of the ELF symbol
  unsigned ref_by_regular : 1;
  unsigned def_by_regular : 1;
  unsigned ref_by_shared : 1;
  unsigned def_by_shared : 1;
  unsigned strong_ref_by_regular : 1;
  unsigned dyn_adjusted : 1;
  unsigned wants_copy : 1;
  unsigned wants_plt : 1;
  unsigned from_foreign : 1;  // not (yet) seen in an ELF input
  unsigned version_state : 2;
  unsigned made_local : 1;
  unsigned force_dynamic : 1;
  unsigned gc_mark : 1;
  unsigned non_got_ref : 1;
  unsigned shared_def_seen : 1;
  unsigned strong_ref_by_shared : 1;
  unsigned address_needed : 1;
  unsigned unique_binding : 1;
  unsigned protected_in_shared : 1;
  unsigned is_start_stop : 1;
  unsigned is_weak_alias : 1;
  unsigned has_vtable_or_section : 1;  // a side map holds its vtable_or_section
  uint32_t dynstr_offset;  // of the name in .dynstr
  // The ring of aliases of a weak dynamic definition; after alias
  // processing, the symbol's ELF hash value.
  union {
    obk_elf_link_hash_entry* alias;
    uint32_t hash_value;
  } alias_or_hash;
  // The version definition of the defining shared object, or the
  // version-script node of a symbol defined in a regular input.
  union {
    elf_version_def* verdef;
    obk_elf_version_node* node;
  } version_ref;
  // Its vtable_or_section lives in a side map of the ELF link tables (see
  // vtable_or_section below): few entries have one, and without it an
  // entry of the i386 table is two cache lines instead of three.
};

// The vtable record of a vtable symbol, or the section that a start/stop
// symbol delimits.
union elf_vtable_or_section {
  elf_vtable_info* vtable;
  obk_section* section;
};

// ===========================================================================
// The ELF link hash table
// ===========================================================================

// The generic table's kind for ELF tables.
inline constexpr int OBK_ELF_LINK_TABLE = 1;
// The table id of the plain ELF table.
inline constexpr int OBK_ELF_PLAIN_TABLE_ID = 38;

// Dynamic-library classes of an input (elf_file_data::dyn_lib_class).
inline constexpr unsigned DYN_AS_NEEDED = 1, DYN_ADD_NEEDED_TAG = 2, DYN_NO_ADD_NEEDED = 4,
                          DYN_NO_NEEDED = 8;

// OS-ABI feature bits of an output (elf_file_data::has_gnu_osabi).
inline constexpr unsigned ELF_OSABI_ANY = 1, ELF_OSABI_IFUNC = 2, ELF_OSABI_UNIQUE = 4;

// A DT_NEEDED (or DT_RPATH/DT_RUNPATH) name and the input that named it.
struct obk_elf_needed {
  obk_elf_needed* next;
  obk_handle* by;
  const char* name;
};

// An input loaded into the link.
struct obk_elf_loaded {
  obk_elf_loaded* next;
  obk_handle* handle;
};

// A local symbol of an input that has a .dynsym slot.
struct obk_elf_local_dynsym {
  obk_elf_local_dynsym* next;
  obk_handle* input;
  uint32_t input_index;
  int32_t dyn_index;
  elf_raw_symbol sym;
};

// One symbol of the output .symtab buffer: st_name indexes the output
// string table.
struct elf_out_symbol {
  elf_raw_symbol sym;
  uint32_t dest_index;  // in .symtab, and in the extended section-index
                        // table when the link has one
};

// The merged .stabstr of a link and the header files seen so far.
struct stabs_merge_state {
  obk_strtab* strings;
  obk_hash_table includes;
  obk_section* stabstr;
};

// One row of the .eh_frame_hdr lookup table.
struct eh_lookup_row {
  uint32_t initial_loc;
  uint32_t range;
  uint32_t fde;
};

// The .eh_frame_hdr state of a link.
struct eh_lookup_table_info {
  obk_section* header_section;  // the linker-made .eh_frame_hdr, or null
  uint32_t array_count;
  bool compact;  // .eh_frame_entry sections were registered
  union {
    struct {
      hash_table* cies;  // kept eh_cie_info copies, for CIE merging
      uint32_t fde_count;
      bool table;  // the lookup table can be built
      eh_lookup_row* array;
    } dwarf;
    struct {
      uint32_t allocated_entries;
      obk_section** entries;
    } compact;
  } u;
};

struct obk_elf_link_hash_table {
  obk_link_hash_table root;
  int table_id;
  bool dynamic_sections_made;
  bool has_dynamic_relocs;
  bool relocatable_executable;
  obk_handle* dyn_owner;  // the input that carries the linker-made sections
  elf_got_plt_use got_seed, plt_seed;  // initial uses: 0 when counting, else -1
  elf_got_plt_use got_none, plt_none;  // all ones
  uint32_t dynsym_count;       // 1 at creation: slot 0 is the null symbol
  uint32_t local_dynsym_count;
  obk_elf_strpool* dynstr;     // made on first use
  uint32_t symstr_count;
  uint32_t symstr_capacity;
  elf_out_symbol* symstr_buffer;
  uint32_t bucket_count;
  obk_elf_needed* needed_list;
  obk_section* text_symbol_section;
  obk_section* data_symbol_section;
  obk_elf_link_hash_entry* got_symbol;
  obk_elf_link_hash_entry* plt_symbol;
  obk_elf_link_hash_entry* dynamic_symbol;
  void* merge_info;  // the merged-section groups
  stabs_merge_state stabs;
  eh_lookup_table_info eh_info;
  obk_elf_local_dynsym* local_dynsyms;
  obk_elf_needed* runpath_list;
  obk_section* tls_section;
  uint32_t tls_size;
  obk_elf_loaded* loaded_list;  // newest first
  obk_section* sgot;
  obk_section* sgotplt;
  obk_section* srelgot;
  obk_section* splt;
  obk_section* srelplt;
  obk_section* sdynbss;
  obk_section* srelbss;
  obk_section* sdynrelro;
  obk_section* sreldynrelro;
  obk_section* igotplt;
  obk_section* iplt;
  obk_section* irelplt;
  obk_section* irelifunc;
  obk_section* dynsym;
  elf_version_index* version_index;  // of the link's version script, made on first use
};

inline bool obk_is_elf_link_table(const obk_link_hash_table* table) {
  return table != nullptr && table->type == OBK_ELF_LINK_TABLE;
}
// The link's ELF table, or null when its table is of another kind.
inline obk_elf_link_hash_table* obk_elf_link_table(const obk_link_info* info) {
  return obk_is_elf_link_table(info->hash)
             ? reinterpret_cast<obk_elf_link_hash_table*>(info->hash)
             : nullptr;
}
// The entry's vtable record or start/stop section; null in both when none
// was set.
elf_vtable_or_section vtable_or_section(const obk_elf_link_hash_entry* h);
// The same, to be set (null in both the first time); null when memory runs
// out, with the error set.
elf_vtable_or_section* vtable_or_section_slot(obk_elf_link_hash_entry* h);
inline obk_elf_link_hash_entry* elf_entry(obk_link_hash_entry* h) {
  return reinterpret_cast<obk_elf_link_hash_entry*>(h);
}
inline obk_elf_link_hash_entry* elf_entry_lookup(obk_elf_link_hash_table* table,
                                                 const char* name, bool create, bool copy,
                                                 bool follow) {
  return elf_entry(obk_link_hash_lookup(&table->root, name, create, copy, follow));
}
// Follows indirect and warning entries to the entry they stand for.
inline obk_elf_link_hash_entry* elf_entry_follow(obk_elf_link_hash_entry* h) {
  while (h->root.type == obk_link_hash_indirect || h->root.type == obk_link_hash_warning)
    h = elf_entry(h->root.u.i.link);
  return h;
}
inline bool elf_entry_is_defined(const obk_elf_link_hash_entry* h) {
  return h->root.type == obk_link_hash_defined || h->root.type == obk_link_hash_defweak;
}

// The loops over an input's relocations touch the global entries of their
// symbols, which lie all over a table far larger than the caches; they ask
// for the entry of the relocation kRelocAhead places on, so that the
// misses overlap.  sym_hashes holds the entries of symbols first_global to
// symbol_count - 1 (indices outside are no global's: nothing is asked).
inline constexpr ptrdiff_t kRelocAhead = 8;
inline void prefetch_reloc_entry(obk_elf_link_hash_entry* const* sym_hashes,
                                 uint32_t first_global, uint32_t symbol_count,
                                 const elf_internal_rela* rel, const elf_internal_rela* end) {
  if (end - rel <= kRelocAhead || sym_hashes == nullptr) return;
  const uint32_t symndx = rel[kRelocAhead].r_info >> 8;
  if (symndx >= first_global && symndx < symbol_count)
    __builtin_prefetch(sym_hashes[symndx - first_global]);
}

// Output kinds, as the ELF linker asks about them.
inline bool obk_link_relocatable(const obk_link_info* info) {
  return info->output_kind == OBK_LINK_RELOCATABLE;
}
inline bool obk_link_executable(const obk_link_info* info) {
  return info->output_kind == OBK_LINK_EXECUTABLE || info->output_kind == OBK_LINK_PIE;
}
inline bool obk_link_pic(const obk_link_info* info) {
  return info->output_kind == OBK_LINK_PIE || info->output_kind == OBK_LINK_SHARED;
}
inline bool obk_link_shared(const obk_link_info* info) {
  return info->output_kind == OBK_LINK_SHARED;
}

// A section that the link dropped: not the absolute section itself, sent
// to the absolute section, and not a merged or just-symbols section.
inline bool obk_elf_section_discarded(const obk_section* s) {
  return !obk_is_abs_section(s) && s->output_section != nullptr &&
         obk_is_abs_section(s->output_section) && s->sec_info_type != OBK_SEC_INFO_MERGE &&
         s->sec_info_type != OBK_SEC_INFO_JUST_SYMS;
}

// An input whose symbols alone are linked (its sections are not): its
// first section says so.
inline bool obk_elf_just_symbols(const obk_handle* h) {
  return h->sections != nullptr && h->sections->sec_info_type == OBK_SEC_INFO_JUST_SYMS;
}

// The next member of the section's group (the members form a ring), or
// null for a section in no group.
inline obk_section* obk_elf_next_in_group(const obk_section* s) {
  const elf_section_info* esd = elf_section_data(s);
  return esd != nullptr ? esd->next_in_group : nullptr;
}

// ===========================================================================
// The table, relocations and small hooks
// ===========================================================================

obk_hash_entry* _obk_elf_link_entry_new(obk_hash_entry* entry, obk_hash_table* table,
                                        const char* name);
bool _obk_elf_link_table_init(obk_elf_link_hash_table* table, obk_handle* output,
                              obk_link_entry_newfunc newfunc, uint32_t entry_size,
                              int table_id);
obk_link_hash_table* _obk_elf_link_table_create(obk_handle* output);
// The same for a back end's own table id (an x86 table, say).
obk_link_hash_table* _obk_elf_link_table_create_with_id(obk_handle* output, int table_id);
void _obk_elf_link_table_free(obk_handle* output);

elf_internal_rela* _obk_elf_link_load_relocs(obk_handle* handle, obk_section* section,
                                             void* external, elf_internal_rela* internal,
                                             bool keep);
bool _obk_elf_link_write_relocs(obk_handle* output, obk_section* input_section,
                                elf_section_header* input_rel_hdr, elf_internal_rela* relocs,
                                obk_elf_link_hash_entry** hashes);
void _obk_elf_append_rela(obk_handle* output, obk_section* section,
                          const elf_internal_rela* record);
void _obk_elf_append_rel(obk_handle* output, obk_section* section,
                         const elf_internal_rela* record);
bool _obk_elf_link_scan_relocs(obk_handle* input, obk_link_info* info);

void _obk_elf_mark_symbol_dynamic(obk_link_info* info, obk_elf_link_hash_entry* h,
                                  const elf_raw_symbol* sym);
void _obk_elf_link_entry_copy_indirect(obk_link_info* info, obk_elf_link_hash_entry* target,
                                       obk_elf_link_hash_entry* indirect);
void _obk_elf_link_entry_hide(obk_link_info* info, obk_elf_link_hash_entry* h,
                              bool force_local);
void obk_elf_hide_link_entry(obk_handle* output, obk_link_info* info, obk_link_hash_entry* h);
void obk_elf_copy_entry_type(obk_handle* handle, obk_link_hash_entry* dest,
                             obk_link_hash_entry* src);
// The input's back end may merge target bits first; without an input only
// the visibility is merged.
void _obk_elf_merge_symbol_visibility(obk_handle* input, obk_elf_link_hash_entry* h,
                                      const elf_raw_symbol* sym, obk_section* section,
                                      bool definition, bool dynamic);

bool obk_elf_relocs_same_vector(const obk_target* input, const obk_target* output);
bool obk_elf_relocs_same_arch(const obk_target* input, const obk_target* output);

// Per-file dynamic-library queries.
void obk_elf_set_needed_name(obk_handle* handle, const char* name);
const char* obk_elf_soname_of(obk_handle* handle);
unsigned obk_elf_dynlib_class(obk_handle* handle);
void obk_elf_set_dynlib_class(obk_handle* handle, unsigned dynlib_class);
obk_elf_needed* obk_elf_needed_names(obk_handle* output, obk_link_info* info);
obk_elf_needed* obk_elf_runpath_names(obk_handle* output, obk_link_info* info);
bool obk_elf_read_needed_names(obk_handle* handle, obk_elf_needed** list);
bool obk_elf_same_section_type(obk_handle* a, obk_section* sa, obk_handle* b, obk_section* sb);

// ===========================================================================
// Symbol resolution and symbol adding
// ===========================================================================

bool _obk_elf_resolve_definition(obk_handle* input, obk_link_info* info, const char* name,
                                 elf_raw_symbol* sym, obk_section** section, uint32_t* value,
                                 obk_elf_link_hash_entry** entry, obk_handle** old_owner,
                                 bool* old_weak, unsigned* old_alignment, bool* skip,
                                 bool* override, bool* type_change_ok, bool* size_change_ok,
                                 bool* matched);

bool elf_link_add_object_symbols(obk_handle* input, obk_link_info* info);
// The add-symbols slot of the i386 vectors: ELF symbol adding, or the
// generic adding in a link with the generic table.
bool _obk_elf_link_add_symbols(obk_handle* input, obk_link_info* info);
obk_link_hash_entry* obk_elf_armap_entry_lookup(obk_handle* archive, obk_link_info* info,
                                                const char* name);
// The all-ones result of the archive-symbol lookup: memory ran out.
inline obk_link_hash_entry* const OBK_ARMAP_LOOKUP_FAILED =
    reinterpret_cast<obk_link_hash_entry*>(~uintptr_t{0});
bool obk_elf_as_needed_notice(obk_handle* input, obk_link_info* info, int action);
bool obk_elf_needed_by_chain(const char* name, obk_elf_needed* list, obk_elf_needed* stop);

// ===========================================================================
// Section operations
// ===========================================================================

// A link script's flag filter: wanted and unwanted ELF section flags from a
// list of flag names, resolved on first use.
struct obk_flag_name {
  obk_flag_name* next;
  int mode;  // 0 wanted, 1 unwanted, others only marked recognised
  const char* name;
  bool recognised;
};
struct obk_flag_info {
  uint32_t wanted;
  uint32_t unwanted;
  obk_flag_name* names;
  bool resolved;
};

bool obk_elf_select_by_section_flags(obk_link_info* info, obk_flag_info* flags,
                                     obk_section* section);
bool obk_elf_merge_flagged_sections(obk_handle* output, obk_link_info* info);
bool obk_elf_dedupe_linked_section(obk_handle* handle, obk_section* section,
                                   obk_link_info* info);
obk_link_hash_entry* obk_elf_define_section_bound(obk_link_info* info, const char* name,
                                                  obk_section* section);

// ===========================================================================
// Garbage collection and the relocation cookie
// ===========================================================================

struct obk_elf_reloc_cookie {
  elf_internal_rela* rels;
  elf_internal_rela* rel;
  elf_internal_rela* relend;
  elf_raw_symbol* locsyms;
  obk_handle* handle;
  uint32_t locsymcount;
  uint32_t extsymoff;
  obk_elf_link_hash_entry** sym_hashes;
  unsigned r_sym_shift;
  bool bad_symtab;
};

// The test that the stabs and .eh_frame editors are handed.
using elf_reloc_deleted_fn = bool (*)(uint32_t offset, void* cookie);

bool obk_elf_collect_unused_sections(obk_handle* output, obk_link_info* info);
bool obk_elf_gc_keep_section(obk_link_info* info, obk_section* section,
                             elf_gc_mark_hook_fn hook);
bool _obk_elf_gc_mark_for_reloc(obk_link_info* info, obk_section* section,
                                elf_gc_mark_hook_fn hook, obk_elf_reloc_cookie* cookie);
obk_section* _obk_elf_gc_reloc_target_section(obk_link_info* info, obk_section* section,
                                              elf_gc_mark_hook_fn hook,
                                              obk_elf_reloc_cookie* cookie, bool* start_stop);
obk_section* _obk_elf_gc_default_mark_hook(obk_section* section, obk_link_info* info,
                                           elf_internal_rela* rel, obk_elf_link_hash_entry* h,
                                           elf_raw_symbol* sym);
bool obk_elf_gc_keep_extra(obk_link_info* info, elf_gc_mark_hook_fn hook);
bool obk_elf_gc_keep_dynamic_refs(obk_elf_link_hash_entry* h, void* info);
void obk_elf_gc_keep_roots(obk_link_info* info);
bool obk_elf_gc_note_vtable_parent(obk_handle* input, obk_section* section,
                                   obk_elf_link_hash_entry* parent, uint32_t offset);
bool obk_elf_gc_note_vtable_slot(obk_handle* input, obk_section* section,
                                 obk_elf_link_hash_entry* h, uint32_t addend);
bool obk_elf_read_eh_frame_entries(obk_handle* output, obk_link_info* info);

bool _obk_elf_init_reloc_cookie(obk_elf_reloc_cookie* cookie, obk_link_info* info,
                                obk_handle* input);
bool obk_elf_cookie_for_section(obk_elf_reloc_cookie* cookie, obk_link_info* info,
                                obk_section* section);
void obk_elf_release_section_cookie(obk_elf_reloc_cookie* cookie, obk_section* section);
void _obk_elf_release_reloc_cookie(obk_elf_reloc_cookie* cookie, obk_handle* input);
bool obk_elf_reloc_target_deleted(uint32_t offset, void* cookie);
obk_section* _obk_elf_section_for_reloc_symbol(obk_elf_reloc_cookie* cookie,
                                               uint32_t symbol_index, bool discarded_only);

bool obk_elf_gc_assign_got_offsets(obk_handle* output, obk_link_info* info);
bool obk_elf_gc_final_link(obk_handle* output, obk_link_info* info);
int obk_elf_drop_discarded_info(obk_handle* output, obk_link_info* info);

// ===========================================================================
// Calls into the other parts of the ELF linker
// ===========================================================================

// Dynamic symbols and sections: see the end of this file.
// Kept sections of discarded duplicates.
bool _obk_elf_match_symbols_in_sections(obk_section* a, obk_section* b, obk_link_info* info);
// The ELF final link.
bool obk_elf_final_link(obk_handle* output, obk_link_info* info);
// Merged sections.
bool _obk_add_merge_section(obk_handle* handle, void** groups, obk_section* section,
                            void** info_slot);
bool _obk_merge_all_sections(obk_handle* output, obk_link_info* info, void* groups,
                             void (*remove)(obk_handle*, obk_section*));
void _obk_merge_groups_free(void* groups);

// Stabs merging.
bool _obk_stabs_link_section(obk_handle* handle, stabs_merge_state* state, obk_section* stab,
                             obk_section* stabstr, void** info_slot, uint32_t* string_offset);
bool _obk_stabs_discard(obk_handle* handle, obk_section* stab, void* info,
                        elf_reloc_deleted_fn deleted, void* cookie);

// Exception frames.
void _obk_elf_eh_frame_parse(obk_handle* output, obk_link_info* info, obk_section* section,
                             obk_elf_reloc_cookie* cookie);
bool _obk_elf_eh_frame_entry_parse(obk_link_info* info, obk_section* section,
                                   obk_elf_reloc_cookie* cookie);
bool _obk_elf_eh_frame_gc_mark(obk_link_info* info, obk_section* code, obk_section* eh_frame,
                               elf_gc_mark_hook_fn hook, obk_elf_reloc_cookie* cookie);
bool _obk_elf_eh_frame_discard(obk_handle* input, obk_link_info* info, obk_section* section,
                               elf_reloc_deleted_fn deleted, obk_elf_reloc_cookie* cookie);
bool eh_adjust_global_symbol(obk_link_hash_entry* h, void* unused);
bool _obk_elf_eh_frame_entries_prune(obk_link_info* info);
bool _obk_elf_eh_frame_hdr_size(obk_handle* output, obk_link_info* info);
// Releases what the .eh_frame_hdr state holds (with the table).
void _obk_elf_eh_info_free(eh_lookup_table_info* eh_info);

// ===========================================================================
// Dynamic symbols, symbol versions and the dynamic sections
// ===========================================================================

// The record that the table traversals of the dynamic passes carry.
struct elf_info_failed {
  obk_link_info* info;
  bool failed;
};

// The record of the pass that collects the versions needed from shared
// objects: the next version index to hand out.
struct elf_version_need_state {
  obk_link_info* info;
  uint32_t vers;
  bool failed;
};

// Dynamic symbols (each gets a .dynsym slot), local ones included.
bool obk_elf_record_dynamic_symbol(obk_link_info* info, obk_elf_link_hash_entry* h);
// 1 added (or already there), 2 the symbol's section is dropped, 0 failure.
int obk_elf_add_local_dynsym(obk_link_info* info, obk_handle* input, uint32_t input_index);
int32_t obk_elf_local_dynsym_index(obk_link_info* info, obk_handle* input, uint32_t input_index);
// Numbers .dynsym: section symbols, local symbols, then the globals; the
// number of slots with the null one.  With section_count, the sections'
// dynamic indices are written and their count returned through it.
uint32_t _obk_elf_link_number_dynsyms(obk_handle* output, obk_link_info* info,
                                      uint32_t* section_count);

// Table traversals; data points at an elf_info_failed.
bool _obk_elf_settle_symbol_flags(obk_link_hash_entry* h, void* data);
bool _obk_elf_settle_dynamic_symbol(obk_link_hash_entry* h, void* data);
bool _obk_elf_assign_symbol_version(obk_link_hash_entry* h, void* data);
bool obk_elf_export_entry(obk_link_hash_entry* h, void* data);

// The version-script node that names a symbol, and whether it hides it.
obk_elf_version_node* _obk_symbol_version_node(obk_elf_version_node* first, const char* name,
                                               bool* hide);
bool _obk_symbol_hidden_by_version_script(obk_elf_version_node* first, const char* name);
// The same answers for the link's own script (its version_info), from the
// index of the script's literal names that the ELF link table keeps: only
// the nodes with wildcards before the first node that names the symbol, and
// that node, are asked.  The index is made on the first search, of the
// script as it is then (the nodes a link appends later hold no patterns).
// Without an ELF link table, or without memory for the index, the nodes are
// walked one by one.
obk_elf_version_node* _obk_elf_link_version_node(obk_link_info* info, const char* name,
                                                 bool* hide);
bool _obk_elf_link_hidden_by_version_script(obk_link_info* info, const char* name);
void _obk_elf_version_index_free(elf_version_index* index);
// The script node named by version for the versioned entry h (its
// version_ref becomes that node); *hide tells whether the node makes the
// entry local.  False when memory runs out.
bool obk_elf_find_version_node(obk_link_info* info, obk_elf_link_hash_entry* h,
                               const char* version, obk_elf_version_node** node, bool* hide);
bool _obk_elf_hide_symbol_by_version(obk_link_info* info, obk_elf_link_hash_entry* h);

// Whether references to the entry (null: a local symbol) resolve inside
// the output; local_protected answers for protected functions.
bool _obk_elf_binds_locally(obk_elf_link_hash_entry* h, obk_link_info* info,
                            bool local_protected);
bool _obk_elf_is_dynamic_symbol(obk_elf_link_hash_entry* h, obk_link_info* info,
                                bool not_local_protected);
// The default symbol-is-hashed test: the entry is defined in the output.
bool _obk_elf_symbol_output_defined(obk_elf_link_hash_entry* h);
bool _obk_elf_place_copy_relocated_symbol(obk_link_info* info, obk_elf_link_hash_entry* h,
                                          obk_section* dynbss);
bool obk_elf_pie_undefweak_dynsym(obk_link_info* info, obk_elf_link_hash_entry* h);

// The linker-made sections of a dynamic link and .dynamic entries.
bool obk_elf_make_dynstr(obk_handle* input, obk_link_info* info);
bool _obk_elf_link_make_dynamic_sections(obk_handle* input, obk_link_info* info);
bool obk_elf_default_dynamic_sections(obk_handle* owner, obk_link_info* info);
bool _obk_elf_make_got_sections(obk_handle* owner, obk_link_info* info);
obk_elf_link_hash_entry* _obk_elf_define_linkage_symbol(obk_handle* owner, obk_link_info* info,
                                                        obk_section* section, const char* name);
bool _obk_elf_append_dynamic_tag(obk_link_info* info, uint32_t tag, uint32_t value);
// -1 failure, 1 already present, 0 added (or, without do_it, only checked).
int _obk_elf_add_dt_needed_tag(obk_handle* input, obk_link_info* info, const char* soname,
                               bool do_it);
const char* obk_elf_dynrel_section_name(obk_handle* handle, obk_section* section, bool rela);
obk_section* _obk_elf_dynamic_reloc_section_of(obk_handle* handle, obk_section* section,
                                               bool rela);
// The dynamic relocation section of an input section, made in owner when
// missing.
obk_section* _obk_elf_new_dynamic_reloc_section(obk_section* section, obk_handle* owner,
                                                unsigned alignment, obk_handle* handle,
                                                bool rela);

// Which output sections get a section symbol in .dynsym (the back end's
// omit hook: true leaves the section out), and the choices of the sections
// whose symbols stand for the others in dynamic relocations.
bool obk_elf_skip_section_dynsym(obk_handle* output, obk_link_info* info, obk_section* section);
bool obk_elf_skip_all_section_dynsyms(obk_handle* output, obk_link_info* info,
                                      obk_section* section);
void obk_elf_pick_text_symbol_section(obk_handle* output, obk_link_info* info);
void obk_elf_pick_text_data_symbol_sections(obk_handle* output, obk_link_info* info);

// Sizing once the dynamic symbols are known: .gnu.version, .dynsym, .hash,
// .gnu.hash and the final .dynstr.
bool obk_elf_size_dynsym_hash_dynstr(obk_handle* output, obk_link_info* info);
// 0 when memory runs out.
uint32_t _obk_elf_hash_bucket_count(obk_link_info* info, const uint32_t* hashes, uint32_t count,
                                    bool gnu_hash);

// Sizing before the layout: exports, versions, the version sections, the
// dynamic symbols' placement by the back end, the stack flags and the
// .dynamic entries whose number must be known early.
bool obk_elf_size_dynamic_parts(obk_handle* output, const char* soname, const char* rpath,
                                const char* filter, const char* audit, const char* depaudit,
                                const char* const* auxiliary_filters, obk_link_info* info,
                                obk_section** interp);
bool obk_elf_note_script_assignment(obk_handle* output, obk_link_info* info, const char* name,
                                    bool provide, bool hidden);
bool obk_elf_settle_stack_size(obk_handle* output, obk_link_info* info, const char* legacy_name,
                               int32_t default_size);
obk_section* obk_elf_find_tls_sections(obk_handle* output, obk_link_info* info);
bool obk_elf_fix_input_groups(obk_link_info* info);
// Table traversal; data points at an elf_version_need_state.
bool _obk_elf_link_collect_version_needs(obk_link_hash_entry* h, void* data);
