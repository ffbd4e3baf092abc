#pragma once
// The a.out format of the library: the exec header, nlist symbols and
// relocation records, the per-handle data that reading, writing and the MZ
// format share, and the operations of the "a.out-i386" vector.
//
// A file is laid out as: the 32-byte exec header, text, data, text
// relocations, data relocations, nlist symbols, and a string table that
// starts with its own 32-bit size.  The generic code serves both byte
// orders and both relocation record sizes; the one vector built on it is
// little-endian with 8-byte records.
#include <cstdint>
#include <cstdio>

#include "obk/obk.h"
#include "obk/obk_link.h"
#include "obk/obk_symbols.h"

// Magic numbers (low 16 bits of a_info).
inline constexpr uint32_t AOUT_OMAGIC = 0407, AOUT_NMAGIC = 0410, AOUT_ZMAGIC = 0413,
                          AOUT_QMAGIC = 0314, AOUT_OMAGIC_SHARED = 0415;
inline constexpr uint32_t AOUT_MACHINE_I386 = 100;
inline constexpr uint32_t AOUT_DYNAMIC_BIT = 0x80000000u;

inline constexpr uint32_t AOUT_EXEC_HEADER_SIZE = 32;
inline constexpr uint32_t AOUT_NLIST_SIZE = 12;
inline constexpr uint32_t AOUT_STD_RELOC_SIZE = 8, AOUT_EXT_RELOC_SIZE = 12;

// nlist types.
inline constexpr uint8_t N_UNDF = 0x00, N_EXT = 0x01, N_ABS = 0x02, N_TEXT = 0x04,
                         N_DATA = 0x06, N_BSS = 0x08, N_INDR = 0x0a, N_COMM = 0x12,
                         N_WEAKU = 0x0d, N_WEAKA = 0x0e, N_WEAKT = 0x0f, N_WEAKD = 0x10,
                         N_WEAKB = 0x11, N_SETA = 0x14, N_SETT = 0x16, N_SETD = 0x18,
                         N_SETB = 0x1a, N_SETV = 0x1c, N_WARNING = 0x1e, N_FN = 0x1f,
                         N_TYPE = 0x1e, N_STAB = 0xe0;
// Stab types the nearest-line walk reads.
inline constexpr uint8_t N_FUN = 0x24, N_SLINE = 0x44, N_DSLINE = 0x46, N_BSLINE = 0x48,
                         N_SO = 0x64, N_SOL = 0x84;
// Header-file stabs: begin, end, and a header included again.
inline constexpr uint8_t N_BINCL = 0x82, N_EINCL = 0xa2, N_EXCL = 0xc2;

// From this many static nlists on, the raw records are the minisymbols.
inline constexpr uint32_t AOUT_MINISYM_THRESHOLD = 41666;

struct aout_exec_header {
  uint32_t a_info;
  uint32_t a_text;
  uint32_t a_data;
  uint32_t a_bss;
  uint32_t a_syms;
  uint32_t a_entry;
  uint32_t a_trsize;
  uint32_t a_drsize;
};

enum class aout_magic_kind : uint8_t { undecided, zmagic, omagic, nmagic };
enum class aout_subformat : uint8_t { plain, qmagic };

struct aout_symbol {
  obk_symbol symbol;
  uint16_t desc;
  uint8_t other;
  uint8_t type;
};

struct aout_private_data {
  aout_exec_header* hdr;        // points at header_copy
  aout_symbol* symbols;         // the translated symbols (heap)
  obk_section* text;
  obk_section* data;
  obk_section* bss;
  int64_t sym_filepos;
  int64_t str_filepos;
  uint32_t reloc_entry_size;
  uint32_t symbol_entry_size;
  uint32_t page_size;
  uint32_t segment_size;
  uint32_t zmagic_disk_block_size;
  uint32_t exec_bytes_size;
  aout_subformat subformat;
  aout_magic_kind magic;
  char* line_buf;               // the nearest-line answer (heap)
  uint8_t* external_syms;       // the raw nlists (heap)
  uint32_t external_sym_count;
  char* external_strings;       // the string table (heap)
  uint32_t external_string_size;
  aout_exec_header header_copy;
  // In a link: the link hash entry of each raw nlist (null for those that
  // have none), from the handle's pool.
  struct aout_link_entry** sym_hashes;
};

// The back end of an a.out vector (the i386 one is the only one here).
struct aout_backend_data {
  bool text_includes_header;
  bool zmagic_mapped_contiguous;
  bool entry_is_text_address;
  uint32_t exec_hdr_flags;
  uint32_t default_text_vma;
  bool (*set_sizes)(obk_handle*);
  bool exec_header_not_counted;
};

// Relocations that a caller chained on a constructor section.
struct aout_reloc_chain {
  obk_reloc_entry relent;
  aout_reloc_chain* next;
};

inline aout_private_data* aout_data(const obk_handle* h) {
  return static_cast<aout_private_data*>(h->format_data);
}
inline const aout_backend_data* aout_backend(const obk_handle* h) {
  return static_cast<const aout_backend_data*>(h->target->backend_data);
}
inline aout_symbol* aout_symbol_of(obk_symbol* s) { return reinterpret_cast<aout_symbol*>(s); }

inline constexpr uint32_t aout_magic_of(uint32_t info) { return info & 0xffff; }

// The relocation tables.
inline constexpr int AOUT_STD_HOWTO_COUNT = 41, AOUT_EXT_HOWTO_COUNT = 27;
extern const obk_reloc_howto aout_std_howto_table[AOUT_STD_HOWTO_COUNT];
extern const obk_reloc_howto aout_ext_howto_table[AOUT_EXT_HOWTO_COUNT];

// Decoded relocation records: one meaning for both byte orders.
struct aout_std_reloc_fields {
  uint32_t address;
  uint32_t index;
  bool pcrel, external, baserel, jmptable, relative;
  uint32_t length;  // log2 of the field size
};
struct aout_ext_reloc_fields {
  uint32_t address;
  uint32_t index;
  bool external;
  uint32_t type;
  uint32_t addend;
};
void aout_decode_std_reloc(const uint8_t* record, bool big_endian, aout_std_reloc_fields* out);
void aout_encode_std_reloc(const aout_std_reloc_fields& in, bool big_endian, uint8_t* record);
void aout_decode_ext_reloc(const uint8_t* record, bool big_endian, aout_ext_reloc_fields* out);
void aout_encode_ext_reloc(const aout_ext_reloc_fields& in, bool big_endian, uint8_t* record);
// The standard table's row of a record; null for rows above 40 or empty.
const obk_reloc_howto* aout_std_howto_of(const aout_std_reloc_fields& fields);

// Reading (and the handle set-up that writing shares).
bool aout_make_object(obk_handle* h);
bool aout_make_sections(obk_handle* h);
const obk_target* aout_i386_recognise(obk_handle* h);
const obk_target* aout_32_some_aout_object_p(obk_handle* h, const aout_exec_header* header,
                                             const obk_target* (*place)(obk_handle*));
bool aout_i386_set_sizes(obk_handle* h);
bool aout_set_arch_mach(obk_handle* h, obk_architecture arch, uint32_t mach);
// The a.out machine type of an architecture; false when it has none.
bool aout_machine_type(obk_architecture arch, uint32_t mach, uint32_t* type);
bool aout_new_section_hook(obk_handle* h, obk_section* s);
bool aout_copy_private_section_data(obk_handle* in, obk_section* isec, obk_handle* out,
                                    obk_section* osec);
bool aout_free_cached_info(obk_handle* h);
bool aout_close_and_cleanup(obk_handle* h);

bool aout_load_external_symbols(obk_handle* h);
// Translates one nlist into sym (its section, value and flags); false with
// the report and code of a bad string offset.
bool aout_translate_nlist(obk_handle* h, const uint8_t* nlist, aout_symbol* sym);
// The section of a weak nlist type (undefined, absolute, text, data, bss);
// a value in text, data or bss becomes relative to the section.
obk_section* aout_weak_symbol_section(const aout_private_data* d, uint8_t type, uint32_t* value);
int32_t aout_symtab_bound(obk_handle* h);
int32_t aout_read_symbols(obk_handle* h, obk_symbol** symbols);
obk_symbol* aout_new_symbol(obk_handle* h);
void aout_symbol_info(obk_handle* h, obk_symbol* s, obk_symbol_info* info);
void aout_show_symbol(obk_handle* h, std::FILE* stream, obk_symbol* s,
                      obk_print_symbol_type how);
int32_t aout_read_minisymbols(obk_handle* h, bool dynamic, void** array, uint32_t* size);
obk_symbol* aout_minisymbol_to_symbol(obk_handle* h, bool dynamic, const void* minisym,
                                      obk_symbol* fill);
bool aout_find_nearest_line(obk_handle* h, obk_symbol** symbols, obk_section* section,
                            uint32_t offset, const char** file, const char** function,
                            uint32_t* line, uint32_t* discriminator);

int32_t aout_reloc_bound(obk_handle* h, obk_section* s);
int32_t aout_read_relocs(obk_handle* h, obk_section* s, obk_reloc_entry** relocs,
                         obk_symbol** symbols);
const obk_reloc_howto* aout_howto_for_code(obk_handle* h, obk_reloc_code code);
const obk_reloc_howto* aout_howto_for_name(obk_handle* h, const char* name);

// Layout and writing.
bool aout_adjust_sizes_and_addresses(obk_handle* h);
bool aout_write_section(obk_handle* h, obk_section* s, const void* data, int64_t offset,
                        uint32_t count);
bool aout_i386_write_object(obk_handle* h);
bool aout_write_symbols(obk_handle* h);
bool aout_write_relocs(obk_handle* h, obk_section* s);
bool aout_write_string_table(obk_handle* h, obk_strtab* table);
// A section other than text, data and bss that may be written inside the
// text range of a demand-paged output.
bool aout_section_merges_with_text(obk_handle* h, const obk_section* s);

extern const aout_backend_data aout_i386_backend;

// The MZ format, which keeps its handle's data in the a.out record.
const obk_target* msdos_recognise(obk_handle* h);
bool msdos_make_object(obk_handle* h);
bool msdos_write_section(obk_handle* h, obk_section* s, const void* data, int64_t offset,
                         uint32_t count);
bool msdos_write_header(obk_handle* h);

// Linking.  The link hash table of an a.out output is a generic table whose
// entries say whether, and where, the symbol was written to the output.
struct aout_link_entry {
  obk_link_hash_entry root;
  bool written;
  int32_t indx;  // in the output's symbols; -1 not yet, -2 must be written
};
obk_link_hash_table* aout_link_hash_table_create(obk_handle* output);
bool aout_link_enter_symbols(obk_handle* h, obk_link_info* info);
bool aout_link_archive_member_needed(obk_handle* member, obk_link_info* info,
                                     obk_link_hash_entry* entry, const char* name, bool* needed);
// The final link, with the routine that gives the file positions of the
// text and data relocations and of the symbols once the output is laid out.
bool aout_final_link(obk_handle* output, obk_link_info* info,
                     void (*positions)(obk_handle* output, int64_t* treloff, int64_t* dreloff,
                                       int64_t* symoff));
bool aout_i386_final_link(obk_handle* output, obk_link_info* info);
