#pragma once
// The link half of the library's interface: the description of a link that
// its caller fills (`obk_link_info`), the caller's callback table, the
// generic link hash table with its entries, and link orders (the pieces an
// output section is made of).
//
// No program links; the core uses a temporary generic table of its own to
// apply relocations to the debugging sections of relocatable files, and the
// linking code builds on the same records.
#include <cstdarg>
#include <cstdint>

#include "obk/obk.h"

// ===========================================================================
// Link hash entries
// ===========================================================================

enum obk_link_hash_type : unsigned {
  obk_link_hash_new = 0,
  obk_link_hash_undefined = 1,
  obk_link_hash_undefweak = 2,
  obk_link_hash_defined = 3,
  obk_link_hash_defweak = 4,
  obk_link_hash_common = 5,
  obk_link_hash_indirect = 6,
  obk_link_hash_warning = 7,
};

struct obk_link_common_record {
  unsigned alignment_power;
  obk_section* section;
};

struct obk_link_hash_entry {
  obk_hash_entry root;
  unsigned type : 8;                  // obk_link_hash_type
  unsigned ref_regular : 1;           // referenced from a regular object
  unsigned ref_dynamic : 1;           // referenced from a dynamic object
  unsigned linker_def : 1;            // defined by the linker
  unsigned provisional : 1;           // a provisional definition: counts as undefined
  // The next entry on the table's undefined list; an entry that points at
  // itself is off the list but counts as referenced.
  obk_link_hash_entry* next;
  union {
    struct {
      obk_handle* abfd;  // the handle that referenced it
    } undef;             // undefined, undefweak
    struct {
      obk_section* section;
      uint32_t value;
    } def;  // defined, defweak
    struct {
      obk_link_common_record* p;
      uint32_t size;
    } c;  // common
    struct {
      obk_link_hash_entry* link;  // the entry it stands for
      const char* warning;        // warning entries: the text
    } i;  // indirect, warning
  } u;
};

// The entry of the generic table.
struct obk_plain_link_hash_entry {
  obk_link_hash_entry root;
  bool written;
  obk_symbol* sym;  // the output symbol
};

// ===========================================================================
// Link hash table
// ===========================================================================

inline constexpr int OBK_GENERIC_LINK_TABLE = 0;

struct obk_link_hash_table {
  obk_hash_table table;
  obk_link_hash_entry* undefs;
  obk_link_hash_entry* undefs_tail;
  void (*hash_table_free)(obk_handle* output);
  int type;  // 0 generic; the ELF table sets its own
};

// ===========================================================================
// Link information and callbacks
// ===========================================================================

// Output kinds.
inline constexpr int OBK_LINK_EXECUTABLE = 0, OBK_LINK_PIE = 1, OBK_LINK_RELOCATABLE = 2,
                     OBK_LINK_SHARED = 3;
// Strip modes.
inline constexpr int OBK_STRIP_NONE = 0, OBK_STRIP_DEBUGGER = 1, OBK_STRIP_SOME = 2,
                     OBK_STRIP_ALL = 3;
// Discard modes.
inline constexpr int OBK_DISCARD_SEC_MERGE = 0, OBK_DISCARD_NONE = 1, OBK_DISCARD_L = 2,
                     OBK_DISCARD_ALL = 3;

struct obk_link_callbacks {
  // 0
  bool (*add_archive_element)(obk_link_info*, obk_handle* member, const char* name,
                              obk_handle** substitute);
  // 1
  void (*multiple_definition)(obk_link_info*, obk_link_hash_entry*, obk_handle*, obk_section*,
                              uint32_t value);
  // 2
  void (*multiple_common)(obk_link_info*, obk_link_hash_entry*, obk_handle*,
                          obk_link_hash_type kind, uint32_t size);
  // 3
  void (*add_to_set)(obk_link_info*, obk_link_hash_entry*, obk_reloc_code, obk_handle*,
                     obk_section*, uint32_t value);
  // 4
  void (*constructor)(obk_link_info*, bool is_constructor, const char* name, obk_handle*,
                      obk_section*, uint32_t value);
  // 5
  bool (*warning)(obk_link_info*, const char* text, const char* symbol, obk_handle*,
                  obk_section*, uint32_t address);
  // 6
  void (*undefined_symbol)(obk_link_info*, const char* name, obk_handle*, obk_section*,
                           uint32_t address, bool is_error);
  // 7
  void (*reloc_overflow)(obk_link_info*, obk_link_hash_entry*, const char* name,
                         const char* reloc_name, uint32_t addend, obk_handle*, obk_section*,
                         uint32_t address);
  // 8
  void (*reloc_dangerous)(obk_link_info*, const char* message, obk_handle*, obk_section*,
                          uint32_t address);
  // 9
  void (*unattached_reloc)(obk_link_info*, const char* name, obk_handle*, obk_section*,
                           uint32_t address);
  // 10
  bool (*notice)(obk_link_info*, obk_link_hash_entry*, obk_link_hash_entry* target,
                 obk_handle*, obk_section*, uint32_t value, uint32_t flags);
  // 11: messages of the link ("%X", "%P", "%pB", "%pA", "%pR", "%V", "%F").
  void (*message)(obk_link_info*, const char* format, ...);
  // 12: no code of the library calls it.
  void (*unused)(obk_link_info*, const char* format, ...);
  // 13: link-map messages.
  void (*map_message)(obk_link_info*, const char* format, ...);
  // 14: the segment decision of the ELF segment planner (when set).
  bool (*override_segment_assignment)(obk_link_info*, obk_handle* output, obk_section*,
                                      obk_section* previous, bool new_segment);
};

struct obk_link_info {
  int output_kind;           // OBK_LINK_*
  bool notice_all;           // every symbol goes to the notice callback
  bool plugin_active;
  bool auto_import;
  char wrap_char;            // a prefix character that wrapping drops
  const obk_link_callbacks* callbacks;
  obk_link_hash_table* hash;
  obk_hash_table* notice_hash;  // names to notice, or null
  obk_hash_table* wrap_hash;    // names to wrap, or null
  obk_handle* output_bfd;
  obk_handle* input_bfds;       // the chain of inputs (through handle->link.next)
  obk_handle** input_bfds_tail;
  // The generic final link.
  int strip;                    // OBK_STRIP_*
  int discard;                  // OBK_DISCARD_*
  obk_hash_table* keep_hash;    // names kept by OBK_STRIP_SOME
  obk_section* create_object_symbols_section;
  // The ELF output layout and the ELF linker.
  bool user_phdrs;
  bool load_phdrs;
  bool separate_code;
  int relro;
  uint32_t relro_start;
  uint32_t relro_end;
  // The stack segment's size: 0 unset, negative when none is wanted.
  int32_t stacksize;
  bool execstack;
  bool noexecstack;
  bool emitrelocations;
  bool resolve_section_groups;
  int compress_debug;
  bool gc_sections;
  bool export_dynamic;
  void* version_info;
  const char* init_function;
  const char* fini_function;
  // The ELF linker: symbol adding, garbage collection, section operations.
  bool keep_memory;              // keep relocations and symbols read once
  bool traditional_format;       // no stabs merging, no .eh_frame editing
  bool warn_alternate_em;        // report inputs of the alternative machines
  bool nointerp;                 // no dynamic interpreter
  bool dynamic;                  // a dynamic list is in use
  bool dynamic_data;             // data symbols of the dynamic list are exported
  bool symbolic;                 // bind references to definitions locally
  bool default_imported_symver;  // give unversioned shared symbols a base version
  bool print_gc_sections;        // report the sections gc removes
  bool gc_keep_exported;         // gc keeps exported symbols
  int eh_frame_hdr_type;         // OBK_EH_FRAME_HDR_*
  struct obk_elf_dynamic_list* dynamic_list;
  struct obk_link_name_list* gc_sym_list;  // gc roots
  // The x86 link back end: relocation, TLS, GOT load conversion and the PLT.
  int unresolved_syms_in_objects;  // OBK_UNRESOLVED_*
  uint8_t call_nop_byte;           // the byte a converted call is padded with; 0: 0x67
  bool call_nop_as_suffix;         // the pad byte goes after the call
  bool ibt;                        // indirect-branch tracking is asked for
  bool shstk;                      // a shadow stack is asked for
  bool ibtplt;                     // the IBT PLT is asked for
  bool no_ld_generated_unwind_info;  // no .eh_frame for linker-made PLTs
  uint32_t dt_flags;               // the output's DT_FLAGS value
  int textrel_check;               // OBK_TEXTREL_CHECK_*: text relocations reported
  bool nocopyreloc;                // no copy relocations: dynamic relocations stay
  // The a.out linker: which archive members that define a symbol that is
  // common so far are left out (OBK_LINK_COMMON_SKIP_*).
  int common_skip_ar_symbols;
  // The ELF linker: dynamic symbols, versions and the dynamic sections.
  bool create_default_symver;          // a base version named after the output
  bool allow_undefined_version = true; // a script may name symbols nobody defines
  bool optimize;                       // search the hash bucket count that costs least
  bool emit_hash = true;               // make .hash
  bool emit_gnu_hash;                  // make .gnu.hash
  bool new_dtags;                      // DT_RUNPATH rather than DT_RPATH, and DT_FLAGS
  // Undefined weak symbols: 0 never dynamic, positive dynamic when
  // referenced, negative as the back end decides.
  int dynamic_undefined_weak = -1;
  // Protected data referenced from outside: 0 no, positive yes, negative as
  // the back end says.
  int extern_protected_data = -1;
  unsigned spare_dynamic_tags;         // DT_NULL entries beyond the one that ends .dynamic
  uint32_t dt_flags_1;                 // the output's DT_FLAGS_1 value
  // The ELF final link.
  bool reduce_memory_overheads;    // no sorted symbol buffers are kept per input
  bool strip_discarded;            // symbols of discarded sections are not written
  bool combreloc;                  // dynamic relocations are combined into one section
  int elf_stt_common;              // relocatable output: 1 commons as STT_COMMON, 2 as STT_OBJECT
  int unresolved_syms_in_shared_libs;  // OBK_UNRESOLVED_*
  obk_handle* out_implib_bfd;      // the import library to write, or null
  // The link writes a map: what the link has to say for it goes to the
  // callbacks' map slot (the program properties merged, for one).
  bool writes_map;
};

// What a link does about a symbol that an object leaves undefined.
inline constexpr int OBK_UNRESOLVED_REPORT_ERROR = 0, OBK_UNRESOLVED_WARN = 1,
                     OBK_UNRESOLVED_IGNORE = 2;
// DT_FLAGS bits.
inline constexpr uint32_t OBK_DF_TEXTREL = 0x4, OBK_DF_BIND_NOW = 0x8,
                          OBK_DF_STATIC_TLS = 0x10;
// Which text relocations a link reports: none, those of position-
// independent outputs (a warning), or all (the link treats them as errors).
inline constexpr int OBK_TEXTREL_CHECK_NONE = 0, OBK_TEXTREL_CHECK_WARN_PIC = 1,
                     OBK_TEXTREL_CHECK_ERROR = 2;
inline constexpr uint32_t OBK_DF_SYMBOLIC = 0x2;
// DT_FLAGS_1 bits.
inline constexpr uint32_t OBK_DF_1_NOW = 0x1, OBK_DF_1_NODELETE = 0x8, OBK_DF_1_INITFIRST = 0x20,
                          OBK_DF_1_NOOPEN = 0x40;

// Kinds of .eh_frame_hdr a link builds.
inline constexpr int OBK_EH_FRAME_HDR_NONE = 0, OBK_EH_FRAME_HDR_DWARF = 1,
                     OBK_EH_FRAME_HDR_COMPACT = 2;

// A list of symbol names (the roots of section garbage collection).
struct obk_link_name_list {
  obk_link_name_list* next;
  const char* name;
};

inline constexpr int OBK_LINK_COMMON_SKIP_NONE = 0, OBK_LINK_COMMON_SKIP_TEXT = 1,
                     OBK_LINK_COMMON_SKIP_DATA = 2, OBK_LINK_COMMON_SKIP_ALL = 3;

// ===========================================================================
// Link orders
// ===========================================================================

enum obk_link_order_type : int {
  obk_undefined_link_order = 0,
  obk_indirect_link_order = 1,       // an input section
  obk_data_link_order = 2,           // a fill
  obk_section_reloc_link_order = 3,  // a relocation against a section
  obk_symbol_reloc_link_order = 4,   // a relocation against a symbol
};

struct obk_link_order_reloc {
  obk_reloc_code reloc;
  union {
    obk_section* section;
    const char* name;
  } u;
  uint32_t addend;
};

struct obk_link_order {
  obk_link_order* next;
  obk_link_order_type type;
  uint32_t offset;  // in the output section, in addressable units
  uint32_t size;
  union {
    struct {
      obk_section* section;
    } indirect;
    struct {
      uint32_t size;
      uint8_t* contents;
    } data;
    struct {
      obk_link_order_reloc* p;
    } reloc;
  } u;
};

// ===========================================================================
// The generic link hash table and symbol adding
// ===========================================================================

using obk_link_entry_newfunc = obk_hash_newfunc;

obk_link_hash_table* _obk_plain_link_table_create(obk_handle* output);
bool _obk_link_table_init(obk_link_hash_table* table, obk_handle* output,
                          obk_link_entry_newfunc newfunc, uint32_t entsize);
// Frees the link hash table of a linker output (the table's own free
// operation); called when such a handle is closed.
void _obk_link_table_free(obk_handle* output);
obk_hash_entry* _obk_link_table_new_entry(obk_hash_entry* entry, obk_hash_table* table,
                                          const char* string);
obk_hash_entry* _obk_plain_link_table_new_entry(obk_hash_entry* entry, obk_hash_table* table,
                                                const char* string);

obk_link_hash_entry* obk_link_hash_lookup(obk_link_hash_table* table, const char* name,
                                          bool create, bool copy, bool follow);
obk_link_hash_entry* obk_link_hash_lookup_wrapping(obk_handle* handle, obk_link_info* info,
                                                   const char* name, bool create, bool copy,
                                                   bool follow);
obk_link_hash_entry* _obk_link_unwrap_lookup(obk_link_info* info, obk_handle* handle,
                                             obk_link_hash_entry* entry);
void obk_link_hash_traverse(obk_link_hash_table* table,
                            bool (*func)(obk_link_hash_entry*, void*), void* info);
// The same walk, with hints for what func will read (_obk_hash_traverse_ahead).
using obk_link_walk_ahead = void (*)(const obk_link_hash_entry* entry, unsigned stage, void* info);
void _obk_link_hash_traverse_ahead(obk_link_hash_table* table,
                                   bool (*func)(obk_link_hash_entry*, void*), void* info,
                                   obk_link_walk_ahead ahead);
void _obk_link_add_undef(obk_link_hash_table* table, obk_link_hash_entry* entry);
void _obk_link_undefs_prune(obk_link_hash_table* table);

bool _obk_read_symbols_once(obk_handle* handle);
bool _obk_plain_link_add_symbols(obk_handle* handle, obk_link_info* info);
bool _obk_generic_link_add_one_symbol(obk_link_info* info, obk_handle* handle,
                                      const char* name, uint32_t flags, obk_section* section,
                                      uint32_t value, const char* string, bool copy,
                                      bool collect, obk_link_hash_entry** entry);
bool _obk_link_add_archive_symbols(obk_handle* archive, obk_link_info* info,
                                   bool (*check)(obk_handle* member, obk_link_info* info,
                                                 obk_link_hash_entry* entry, const char* name,
                                                 bool* needed));
bool _obk_plain_archive_member_check(obk_handle* member, obk_link_info* info,
                                     obk_link_hash_entry* entry, const char* name,
                                     bool* needed);
void _obk_plain_link_just_symbols(obk_section* section, obk_link_info* info);

// ===========================================================================
// Relocated contents
// ===========================================================================

// The relocated-section-contents slot of most formats: the input section
// that the link order names, read whole with its relocations applied.
uint8_t* obk_plain_relocated_contents(obk_handle* output, obk_link_info* info,
                                      obk_link_order* order, uint8_t* buffer, bool relocatable,
                                      obk_symbol** symbols);

// ===========================================================================
// The generic final link and link orders
// ===========================================================================

// How duplicates of a link-once section are treated (the two bits of
// OBK_SEC_LINK_DUPLICATES).
inline constexpr uint32_t OBK_SEC_LINK_DUPLICATES_DISCARD = 0x0,
                          OBK_SEC_LINK_DUPLICATES_ONE_ONLY = 0x40000,
                          OBK_SEC_LINK_DUPLICATES_SAME_SIZE = 0x80000,
                          OBK_SEC_LINK_DUPLICATES_SAME_CONTENTS = 0xc0000;

// The link orders of an output section are chained from its map head to its
// map tail.
inline obk_link_order* obk_first_link_order(const obk_section* s) {
  return static_cast<obk_link_order*>(s->map_head);
}

bool _obk_plain_final_link(obk_handle* output, obk_link_info* info);
bool _obk_generic_link_output_symbols(obk_handle* output, obk_handle* input,
                                      obk_link_info* info, uint32_t* psymalloc);
// Traversal callback; data points at an obk_generic_write_global_data.
struct obk_generic_write_global_data {
  obk_link_info* info;
  obk_handle* output;
  uint32_t* psymalloc;
};
bool _obk_generic_link_write_global_symbol(obk_link_hash_entry* entry, void* data);
void set_symbol_from_hash(obk_symbol* symbol, obk_link_hash_entry* entry);
// Appends a symbol (or, for null, the closing null that is not counted) to
// the output's symbol array, whose capacity *psymalloc grows from 124 by
// doubling.  The array lives in the output's pool.
bool _obk_add_output_symbol(obk_handle* output, uint32_t* psymalloc, obk_symbol* symbol);

bool _obk_indirect_link_order(obk_handle* output, obk_link_info* info,
                              obk_section* output_section, obk_link_order* order,
                              bool generic_linker);
bool _obk_generic_reloc_link_order(obk_handle* output, obk_link_info* info,
                                   obk_section* section, obk_link_order* order);
bool _obk_default_link_order(obk_handle* output, obk_link_info* info, obk_section* section,
                             obk_link_order* order);
obk_link_order* obk_new_link_order(obk_handle* handle, obk_section* section);
uint32_t _obk_count_reloc_link_orders(const obk_link_order* first);

// True when the section is not (or no longer) on the handle's section list;
// also for a missing section.
bool obk_section_removed_from_list(const obk_handle* handle, const obk_section* section);

// The already-linked table: the link-once sections kept so far, by name.
struct obk_section_already_linked {
  obk_section_already_linked* next;
  obk_section* sec;
};
struct obk_section_already_linked_hash_entry {
  obk_hash_entry root;
  obk_section_already_linked* entry;
};
bool _obk_already_linked_init();
void _obk_already_linked_free();
void _obk_already_linked_traverse(
    bool (*func)(obk_section_already_linked_hash_entry* entry, void* data), void* data);
obk_section_already_linked_hash_entry* _obk_already_linked_lookup(const char* name);
bool _obk_already_linked_add(obk_section_already_linked_hash_entry* entry, obk_section* section);
bool _obk_handle_already_linked(obk_section* section, obk_section_already_linked* kept,
                                obk_link_info* info);
bool _obk_plain_section_already_linked(obk_handle* handle, obk_section* section,
                                       obk_link_info* info);

void _obk_move_excluded_section_symbols(obk_handle* output, obk_link_info* info);
obk_section* _obk_nearby_output_section(obk_handle* output, obk_section* section,
                                        uint32_t address);

bool obk_plain_define_common(obk_handle* output, obk_link_info* info,
                             obk_link_hash_entry* entry);
obk_link_hash_entry* obk_plain_define_start_stop(obk_link_info* info, const char* name,
                                                 obk_section* section);

bool obk_link_check_relocs(obk_handle* handle, obk_link_info* info);
bool _obk_plain_check_endian_match(obk_handle* input, obk_link_info* info);
bool _obk_plain_relax_section(obk_handle* handle, obk_section* section, obk_link_info* info,
                              bool* again);
bool _obk_plain_lookup_section_flags(obk_link_info* info, obk_flag_info* conditions,
                                     obk_section* section);
