#pragma once
// The public interface of the object-file library.
//
// A program opens a file (or an archive member) as an `obk_handle`, asks the
// library to recognise its format among the configured target vectors, then
// walks its sections, symbols and members, and closes it; closing frees
// everything read for it at once (the handle's chunk pool).
//
// Failures are reported by result (false, null or -1) with one process-wide
// error code (`obk_current_error`); problems found in file contents go
// through the replaceable error handler with the "%pA" (section) and "%pB"
// (file) conversions.
//
// Widths: addresses, section sizes and symbol values are 32-bit unsigned;
// file positions are 64-bit signed.
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <type_traits>

#include "support/chunk_pool.h"
#include "support/hash_table.h"

struct stat;

struct obk_handle;
struct obk_section;
struct obk_symbol;
struct obk_target;
struct obk_arch_info;
struct obk_reloc_entry;
struct obk_reloc_howto;
struct obk_member_data;
struct obk_archive_data;
struct obk_strtab;

// Defined by the link machinery and the formats that come with it.
struct obk_link_info;
struct obk_link_order;
struct obk_link_hash_table;
struct obk_link_hash_entry;
struct obk_link_callbacks;
struct obk_flag_info;      // section-flag expressions of a link script
struct obk_window;         // windowed section reads (not supported)
struct obk_lineno_entry;   // per-symbol line-number tables
struct obk_archive_map_entry;  // one element of a symbol map being written

// ===========================================================================
// Error codes and reporting
// ===========================================================================

enum obk_error : int {
  OBK_ERR_NONE = 0,
  OBK_ERR_SYSTEM = 1,
  OBK_ERR_BAD_TARGET = 2,
  OBK_ERR_WRONG_FORMAT = 3,
  OBK_ERR_MEMBER_FORMAT = 4,
  OBK_ERR_INVALID_OP = 5,
  OBK_ERR_MEMORY = 6,
  OBK_ERR_NO_SYMBOLS = 7,
  OBK_ERR_NO_INDEX = 8,
  OBK_ERR_NO_MORE_MEMBERS = 9,
  OBK_ERR_BAD_ARCHIVE = 10,
  OBK_ERR_DSO_MISSING = 11,
  OBK_ERR_UNRECOGNIZED = 12,
  OBK_ERR_AMBIGUOUS = 13,
  OBK_ERR_NO_CONTENTS = 14,
  OBK_ERR_NOT_REPRESENTABLE = 15,
  OBK_ERR_NO_DEBUG_SECTION = 16,
  OBK_ERR_BAD_VALUE = 17,
  OBK_ERR_TRUNCATED = 18,
  OBK_ERR_TOO_BIG = 19,
  OBK_ERR_READING_INPUT = 20,
  OBK_ERR_INVALID_CODE = 21,
};

// Error handler: every library message goes through it (format without a
// trailing newline, arguments as a va_list).
using obk_error_handler_fn = void (*)(const char* format, va_list args);
// Assertion handler: format "OBK %s assertion fail %s:%d", version text,
// source file, line.
using obk_assert_handler_fn = void (*)(const char* format, const char* version,
                                       const char* file, int line);

obk_error obk_current_error();
void obk_set_error(obk_error code);
void obk_set_input_error(obk_handle* input, obk_error underlying);
// For code 20 a text made for this call, which the library keeps until the
// next such call (callers do not free it); otherwise a fixed text.
const char* obk_error_message(obk_error code);
void obk_print_error(const char* text);
void _obk_error_report(const char* format, ...);
void _obk_error_vreport(const char* format, va_list args);
obk_error_handler_fn obk_install_error_handler(obk_error_handler_fn handler);
void obk_set_message_prefix_name(const char* name);
obk_assert_handler_fn obk_install_assert_handler(obk_assert_handler_fn handler);
void _obk_assert_report(const char* file, int line);
[[noreturn]] void _obk_abort_internal(const char* file, int line, const char* function);
// The default handler (exposed so that a replacement can delegate to it).
void error_handler_internal(const char* format, va_list args);
// The print pass of the formatter: prints format to stream, "%pA"/"%pB"
// included, with the arguments of the list.  Returns false when a write
// failed.
bool _obk_doprnt(std::FILE* stream, const char* format, va_list args);
// The version text: "(Vesk Tarnel) " and the package version.
const char* obk_version_text();
// The ELF code registers how "%pA" finds the group name of a section of an
// ELF file (null when the section is in no group); until it does, sections
// print their plain names.
void _obk_set_group_name_reader(const char* (*reader)(const obk_section*));

#define OBK_ASSERT(x) \
  do { if (!(x)) _obk_assert_report(__FILE__, __LINE__); } while (0)
#define OBK_FAIL() _obk_abort_internal(__FILE__, __LINE__, nullptr)

// ===========================================================================
// Memory
// ===========================================================================

void* obk_checked_malloc(uint32_t size);
void* obk_checked_malloc_array(uint32_t count, uint32_t size);
void* obk_checked_realloc(void* block, uint32_t size);
void* obk_checked_realloc_array(void* block, uint32_t count, uint32_t size);
void* obk_checked_realloc_or_free(void* block, uint32_t size);
void* obk_checked_malloc_zeroed(uint32_t size);
void* obk_checked_malloc_zeroed_array(uint32_t count, uint32_t size);

void* obk_pool_alloc(obk_handle* handle, uint32_t size);
void* obk_pool_alloc_array(obk_handle* handle, uint32_t count, uint32_t size);
void* obk_pool_zalloc(obk_handle* handle, uint32_t size);
void* obk_pool_zalloc_array(obk_handle* handle, uint32_t count, uint32_t size);
void obk_pool_release(obk_handle* handle, void* object);
bool obk_write_be32(uint32_t value, obk_handle* handle);

// ===========================================================================
// Byte order, bit fields and small readers
// ===========================================================================

uint64_t obk_get_be64(const void* p);
uint64_t obk_get_le64(const void* p);
int64_t obk_get_signed_be64(const void* p);
int64_t obk_get_signed_le64(const void* p);
void obk_put_be64(uint64_t v, void* p);
void obk_put_le64(uint64_t v, void* p);
uint32_t obk_get_be32(const void* p);
uint32_t obk_get_le32(const void* p);
int32_t obk_get_signed_be32(const void* p);
int32_t obk_get_signed_le32(const void* p);
void obk_put_be32(uint32_t v, void* p);
void obk_put_le32(uint32_t v, void* p);
uint32_t obk_get_be24(const void* p);
uint32_t obk_get_le24(const void* p);
void obk_put_be24(uint32_t v, void* p);
void obk_put_le24(uint32_t v, void* p);
uint32_t obk_get_be16(const void* p);
uint32_t obk_get_le16(const void* p);
int32_t obk_get_signed_be16(const void* p);
int32_t obk_get_signed_le16(const void* p);
void obk_put_be16(uint32_t v, void* p);
void obk_put_le16(uint32_t v, void* p);

uint64_t obk_get_bits(const void* p, int bits, bool big_endian);
void obk_put_bits(uint64_t value, void* p, int bits, bool big_endian);

// LEB128.  Only the bounded form may be used on bytes read from a file: it
// never reads at or past `end`.  The unbounded forms are kept for callers
// that built the bytes themselves.
uint32_t _obk_read_leb128(obk_handle* handle, const uint8_t* p, uint32_t* length);
int32_t _obk_read_signed_leb128(obk_handle* handle, const uint8_t* p, uint32_t* length);
uint32_t _obk_read_leb128_bounded(obk_handle* handle, const uint8_t* p, uint32_t* length,
                                  bool is_signed, const uint8_t* end);

unsigned obk_log2(uint32_t n);
bool _obk_is_local_label_generic(obk_handle* handle, const char* name);
void _obk_warn_deprecated(const char* what, const char* file, int line, const char* function);

// ===========================================================================
// Chained string hash table and string table
// ===========================================================================

struct obk_hash_entry {
  obk_hash_entry* next;
  const char* string;
  uint32_t hash;
};

struct obk_hash_table;
using obk_hash_newfunc = obk_hash_entry* (*)(obk_hash_entry* entry, obk_hash_table* table,
                                             const char* string);

struct obk_hash_table {
  obk_hash_entry** table;     // the bucket array (malloc'd, freed with the table)
  obk_hash_newfunc newfunc;   // entry constructor
  chunk_pool* memory;         // everything of the table
  uint32_t size;              // bucket count
  uint32_t count;             // entries inserted
  uint32_t entsize;           // size of the users' entry record
  unsigned frozen : 1;        // insertions do not grow the buckets
  // Bumped by every change to the chains (insertion, growth, renaming,
  // replacing, a restored snapshot); a walk of a large table keeps the
  // entries in walk order (malloc'd, freed with the table) for the next
  // walks of the same generation.
  uint32_t generation;
  uint32_t walk_generation;
  uint32_t walk_count;
  obk_hash_entry** walk_order;
  // A key whose hash a caller worked out already (_obk_hash_hint).
  const char* hint_key;
  uint32_t hint_hash;
};

bool obk_hash_table_init_sized(obk_hash_table* table, obk_hash_newfunc newfunc,
                               uint32_t entsize, uint32_t size);
bool obk_hash_table_init(obk_hash_table* table, obk_hash_newfunc newfunc, uint32_t entsize);
void obk_hash_table_free(obk_hash_table* table);
obk_hash_entry* obk_hash_lookup(obk_hash_table* table, const char* string, bool create,
                                bool copy);
obk_hash_entry* _obk_hash_insert(obk_hash_table* table, const char* string, uint32_t hash);
void obk_hash_rename(obk_hash_table* table, const char* string, obk_hash_entry* entry);
void obk_hash_replace(obk_hash_table* table, obk_hash_entry* old_entry,
                      obk_hash_entry* new_entry);
obk_hash_entry* obk_hash_new_entry(obk_hash_entry* entry, obk_hash_table* table,
                                   const char* string);
void* obk_hash_allocate(obk_hash_table* table, uint32_t size);
void obk_hash_traverse(obk_hash_table* table, bool (*func)(obk_hash_entry*, void*),
                       void* info);
// The same walk; ahead (a hint: it must change nothing) is called a little
// before func for most entries, twice: in stage 0, when the entry itself
// has been asked for from memory, and in stage 1, nearer, so that it may
// ask for what func will read through the entry, and then through that.
using obk_hash_walk_ahead = void (*)(const obk_hash_entry* entry, unsigned stage, void* info);
void _obk_hash_traverse_ahead(obk_hash_table* table, bool (*func)(obk_hash_entry*, void*),
                              void* info, obk_hash_walk_ahead ahead);
// To be called by code that changes the chains or the entries' links behind
// the functions above (e.g. restoring a saved copy of the buckets).
inline void _obk_hash_table_changed(obk_hash_table* table) { ++table->generation; }
uint32_t obk_hash_choose_default_size(uint32_t request);
// The string hash of the table (also the section table's).
uint32_t obk_hash_string(const char* string, uint32_t* length);
// Hints for a caller about to look up many keys in turn: the first asks
// for the bucket of a key that will be looked up a little later and gives
// the key's hash; the second, given that hash a few keys later, asks for
// the first entry of its chain; the third, later still, reads that entry
// and asks for the key it holds when the hashes agree (the lookup compares
// it), else for the chain's second entry.  None changes the table; a stale
// hint (the table grew in between) only costs its time.
uint32_t _obk_hash_prefetch_bucket(const obk_hash_table* table, const char* string);
// The first hint for a key whose hash is known already.
void _obk_hash_prefetch_bucket_of(const obk_hash_table* table, uint32_t hash);
void _obk_hash_prefetch_chain(const obk_hash_table* table, uint32_t hash);
void _obk_hash_prefetch_key(const obk_hash_table* table, uint32_t hash);
// Tells the table the hash of the key at `key` (which the first hint gave),
// for lookups of that very pointer until the next hint; null forgets it.
// The bytes there must not change meanwhile.
inline void _obk_hash_hint(obk_hash_table* table, const char* key, uint32_t hash) {
  table->hint_key = key;
  table->hint_hash = hash;
}

struct obk_strtab_entry {
  obk_hash_entry root;
  uint32_t offset;  // all ones until placed
  obk_strtab_entry* next;
};

obk_strtab* _obk_strtab_init();
obk_strtab* _obk_strtab_init_prefixed();
void _obk_strtab_free(obk_strtab* table);
uint32_t _obk_strtab_add(obk_strtab* table, const char* string, bool hash, bool copy);
uint32_t _obk_strtab_size(const obk_strtab* table);
bool _obk_strtab_emit(obk_handle* handle, obk_strtab* table);
obk_hash_entry* _obk_strtab_new_entry(obk_hash_entry* entry, obk_hash_table* table,
                                      const char* string);

// ===========================================================================
// Architecture entries
// ===========================================================================

enum obk_architecture : int {
  obk_arch_unknown = 0,
  obk_arch_i386 = 8,
};

inline constexpr uint32_t obk_mach_i386_intel_syntax = 1;
inline constexpr uint32_t obk_mach_i8086 = 2;
inline constexpr uint32_t obk_mach_i386_i386 = 4;
inline constexpr uint32_t obk_mach_x86_64 = 8;
inline constexpr uint32_t obk_mach_x64_32 = 16;
inline constexpr uint32_t obk_mach_i386_nacl = 128;

struct obk_arch_info {
  int32_t bits_per_word;
  int32_t bits_per_address;
  int32_t bits_per_byte;
  obk_architecture arch;
  uint32_t mach;
  const char* arch_name;
  const char* printable_name;
  int32_t section_align_power;
  bool the_default;
  const obk_arch_info* (*compatible)(const obk_arch_info* a, const obk_arch_info* b);
  bool (*scan)(const obk_arch_info* entry, const char* string);
  void* (*fill)(uint32_t count, bool big_endian, bool code);
  const obk_arch_info* next;
};

extern const obk_arch_info obk_default_arch_info;
// Head of the configured chain (i386 alone).
extern const obk_arch_info* const obk_arch_list;

const char* obk_handle_arch_printable_name(const obk_handle* handle);
obk_architecture obk_handle_arch(const obk_handle* handle);
uint32_t obk_handle_mach(const obk_handle* handle);
uint32_t obk_arch_bits_per_byte(const obk_handle* handle);
uint32_t obk_address_bits(const obk_handle* handle);
const obk_arch_info* obk_arch_entry(const obk_handle* handle);
void obk_set_handle_arch_entry(obk_handle* handle, const obk_arch_info* entry);
uint32_t obk_arch_octets_per_unit(const obk_handle* handle);
bool obk_default_set_arch_and_mach(obk_handle* handle, obk_architecture arch, uint32_t mach);
const obk_arch_info* obk_compatible_arch_of_handles(const obk_handle* a, const obk_handle* b,
                                                    bool accept_unknowns);
const obk_arch_info* obk_scan_arch(const char* string);
const obk_arch_info* obk_lookup_arch(obk_architecture arch, uint32_t mach);
const char* obk_arch_mach_printable_name(obk_architecture arch, uint32_t mach);
uint32_t obk_arch_mach_octets_per_unit(obk_architecture arch, uint32_t mach);
const char** obk_arch_names();

const obk_arch_info* obk_default_arch_compatible(const obk_arch_info* a, const obk_arch_info* b);
bool obk_default_arch_scan(const obk_arch_info* entry, const char* string);
void* obk_default_arch_fill(uint32_t count, bool big_endian, bool code);
const obk_arch_info* i386_arch_compatible(const obk_arch_info* a, const obk_arch_info* b);
void* i386_fill_short(uint32_t count, bool big_endian, bool code);
void* i386_fill_long(uint32_t count, bool big_endian, bool code);
void* i386_fill_nacl(uint32_t count, bool big_endian, bool code);

// ===========================================================================
// Symbols and relocations (the records the core and every format share)
// ===========================================================================

inline constexpr uint32_t OBK_SYM_NO_FLAGS = 0;
inline constexpr uint32_t OBK_SYM_LOCAL = 0x1;
inline constexpr uint32_t OBK_SYM_GLOBAL = 0x2;
inline constexpr uint32_t OBK_SYM_DEBUGGING = 0x4;
inline constexpr uint32_t OBK_SYM_FUNCTION = 0x8;
inline constexpr uint32_t OBK_SYM_WEAK = 0x80;
inline constexpr uint32_t OBK_SYM_SECTION_SYM = 0x100;
inline constexpr uint32_t OBK_SYM_OLD_COMMON = 0x200;
inline constexpr uint32_t OBK_SYM_NOT_AT_END = 0x400;
inline constexpr uint32_t OBK_SYM_CONSTRUCTOR = 0x800;
inline constexpr uint32_t OBK_SYM_WARNING = 0x1000;
inline constexpr uint32_t OBK_SYM_INDIRECT = 0x2000;
inline constexpr uint32_t OBK_SYM_FILE = 0x4000;
inline constexpr uint32_t OBK_SYM_DYNAMIC = 0x8000;
inline constexpr uint32_t OBK_SYM_OBJECT = 0x10000;
inline constexpr uint32_t OBK_SYM_INDIRECT_FUNCTION = 0x400000;
inline constexpr uint32_t OBK_SYM_UNIQUE_GLOBAL = 0x800000;

struct obk_symbol {
  obk_handle* owner;
  const char* name;
  uint32_t value;
  uint32_t flags;
  obk_section* section;
  union {
    void* p;
    uint32_t i;
  } udata;
};

// Filled for callers by the symbol-info operation.
struct obk_symbol_info {
  uint32_t value;
  char type;
  const char* name;
  // Formats with stabs among their symbols (a.out) describe a stab here:
  // its type, other and description fields and the type's name.
  unsigned char stab_type;
  char stab_other;
  short stab_desc;
  const char* stab_name;
};

enum obk_print_symbol_type : int {
  obk_print_symbol_name = 0,
  obk_print_symbol_more = 1,
  obk_print_symbol_all = 2,
};

// Relocation codes 0..2364; the named values stand with the relocation
// arithmetic in obk/obk_symbols.h.
enum obk_reloc_code : int;

enum obk_reloc_status : int {
  obk_reloc_ok = 2,
  obk_reloc_overflow = 3,
  obk_reloc_outofrange = 4,
  obk_reloc_continue = 5,
  obk_reloc_notsupported = 6,
  obk_reloc_other = 7,  // a special function could not compute its value
  obk_reloc_undefined = 8,
  obk_reloc_dangerous = 9,
};

struct obk_reloc_entry {
  obk_symbol** sym_ptr_ptr;
  uint32_t address;
  uint32_t addend;
  const obk_reloc_howto* howto;
};

struct obk_reloc_howto {
  uint32_t type;
  unsigned size : 3;        // size code: 0->1, 1->2, 2->4, 3->0, 4->8, 5->3 bytes
  unsigned bitsize : 7;
  unsigned rightshift : 6;
  unsigned bitpos : 6;
  unsigned complain_on_overflow : 2;  // 0 none, 1 bit field, 2 signed, 3 unsigned
  unsigned negate : 1;
  unsigned pc_relative : 1;
  unsigned partial_inplace : 1;
  unsigned pcrel_offset : 1;
  uint32_t src_mask;
  uint32_t dst_mask;
  obk_reloc_status (*special_function)(obk_handle* handle, obk_reloc_entry* reloc,
                                       obk_symbol* symbol, void* data,
                                       obk_section* input_section, obk_handle* output,
                                       char** error_message);
  const char* name;
};

// ===========================================================================
// I/O callbacks
// ===========================================================================

struct obk_io_callbacks {
  int64_t (*read)(obk_handle* handle, void* buffer, int64_t count);
  int64_t (*write)(obk_handle* handle, const void* data, int64_t count);
  int64_t (*tell)(obk_handle* handle);
  int (*seek)(obk_handle* handle, int64_t position, int whence);
  int (*close)(obk_handle* handle);
  int (*flush)(obk_handle* handle);
  int (*stat)(obk_handle* handle, struct stat* record);
  void* (*mmap)(obk_handle* handle, void* address, uint64_t length, int protection,
                int flags, int64_t offset, void** map_address, uint64_t* map_length);
};

// ===========================================================================
// Sections
// ===========================================================================

inline constexpr uint32_t OBK_SEC_NO_FLAGS = 0;
inline constexpr uint32_t OBK_SEC_ALLOC = 0x1;
inline constexpr uint32_t OBK_SEC_LOAD = 0x2;
inline constexpr uint32_t OBK_SEC_RELOC = 0x4;
inline constexpr uint32_t OBK_SEC_READONLY = 0x8;
inline constexpr uint32_t OBK_SEC_CODE = 0x10;
inline constexpr uint32_t OBK_SEC_DATA = 0x20;
inline constexpr uint32_t OBK_SEC_ROM = 0x40;
inline constexpr uint32_t OBK_SEC_CONSTRUCTOR = 0x80;
inline constexpr uint32_t OBK_SEC_HAS_CONTENTS = 0x100;
inline constexpr uint32_t OBK_SEC_NEVER_LOAD = 0x200;
inline constexpr uint32_t OBK_SEC_THREAD_LOCAL = 0x400;
inline constexpr uint32_t OBK_SEC_GOT_REF = 0x800;
inline constexpr uint32_t OBK_SEC_COMMON = 0x1000;
inline constexpr uint32_t OBK_SEC_DEBUGGING = 0x2000;
inline constexpr uint32_t OBK_SEC_IN_MEMORY = 0x4000;
inline constexpr uint32_t OBK_SEC_EXCLUDE = 0x8000;
inline constexpr uint32_t OBK_SEC_SORT_ENTRIES = 0x10000;
inline constexpr uint32_t OBK_SEC_LINK_ONCE = 0x20000;
inline constexpr uint32_t OBK_SEC_LINK_DUPLICATES = 0xc0000;
inline constexpr uint32_t OBK_SEC_LINKER_CREATED = 0x100000;
inline constexpr uint32_t OBK_SEC_KEEP = 0x200000;
inline constexpr uint32_t OBK_SEC_SMALL_DATA = 0x400000;
inline constexpr uint32_t OBK_SEC_MERGE = 0x800000;
inline constexpr uint32_t OBK_SEC_STRINGS = 0x1000000;
inline constexpr uint32_t OBK_SEC_GROUP = 0x2000000;
inline constexpr uint32_t OBK_SEC_ELF_REVERSE_COPY = 0x4000000;
inline constexpr uint32_t OBK_SEC_ELF_COMPRESS = 0x8000000;
inline constexpr uint32_t OBK_SEC_ELF_RENAME = 0x10000000;
inline constexpr uint32_t OBK_SEC_ELF_PURECODE = 0x80000000;

// Section-information types of the state bits.
inline constexpr unsigned OBK_SEC_INFO_NONE = 0, OBK_SEC_INFO_STABS = 1,
                          OBK_SEC_INFO_MERGE = 2, OBK_SEC_INFO_EH_FRAME = 3,
                          OBK_SEC_INFO_JUST_SYMS = 4, OBK_SEC_INFO_TARGET = 5,
                          OBK_SEC_INFO_EH_FRAME_ENTRY = 6;
// Compression status of the state bits.
inline constexpr unsigned OBK_COMPRESS_NONE = 0, OBK_COMPRESS_WRITTEN = 1,
                          OBK_DECOMPRESS_SIZED = 2;

struct obk_section {
  const char* name;
  uint32_t id;
  uint32_t index;
  obk_section* next;
  obk_section* prev;
  uint32_t flags;
  // State bits.
  unsigned user_set_vma : 1;
  unsigned linker_mark : 1;
  unsigned linker_has_input : 1;
  unsigned gc_mark : 1;
  unsigned compress_status : 2;
  unsigned segment_mark : 1;
  unsigned sec_info_type : 3;
  unsigned use_rela_p : 1;
  unsigned sec_flg0 : 1;
  unsigned sec_flg1 : 1;
  unsigned sec_flg2 : 1;
  unsigned sec_flg3 : 1;
  unsigned sec_flg4 : 1;
  unsigned sec_flg5 : 1;
  uint32_t vma;
  uint32_t lma;
  uint32_t size;
  uint32_t rawsize;
  uint32_t compressed_size;
  // The code a compressed section's contents failed with, once that was
  // found (OBK_ERR_NONE before): every later read fails with it at once.
  obk_error inflate_error;
  void* relax;
  int relax_count;
  uint32_t output_offset;
  obk_section* output_section;
  uint32_t alignment_power;
  obk_reloc_entry* relocation;
  obk_reloc_entry** orelocation;
  uint32_t reloc_count;
  int64_t filepos;
  int64_t rel_filepos;
  int64_t line_filepos;
  void* userdata;
  uint8_t* contents;
  obk_lineno_entry* lineno;
  uint32_t lineno_count;
  uint32_t entsize;
  obk_section* kept_section;
  int64_t moving_line_filepos;
  int target_index;
  void* format_data;
  void* constructor_chain;
  obk_handle* owner;
  obk_symbol* symbol;
  obk_symbol** symbol_ptr_ptr;
  void* map_head;
  void* map_tail;
};

// The four standard sections: process-wide, no owner.
inline constexpr uint32_t OBK_COM_SECTION_ID = 0, OBK_UND_SECTION_ID = 1,
                          OBK_ABS_SECTION_ID = 2, OBK_IND_SECTION_ID = 3;
extern obk_section _obk_std_section[4];
inline obk_section* obk_com_section() { return &_obk_std_section[0]; }
inline obk_section* obk_und_section() { return &_obk_std_section[1]; }
inline obk_section* obk_abs_section() { return &_obk_std_section[2]; }
inline obk_section* obk_ind_section() { return &_obk_std_section[3]; }
inline bool obk_is_com_section(const obk_section* s) { return s == &_obk_std_section[0]; }
inline bool obk_is_und_section(const obk_section* s) { return s == &_obk_std_section[1]; }
inline bool obk_is_abs_section(const obk_section* s) { return s == &_obk_std_section[2]; }
inline bool obk_is_ind_section(const obk_section* s) { return s == &_obk_std_section[3]; }
inline bool obk_is_std_section(const obk_section* s) {
  return s >= &_obk_std_section[0] && s <= &_obk_std_section[3];
}
inline const char* obk_section_name(const obk_section* s) { return s->name; }

// The entry of the handle's section table: header, then the section.
struct obk_section_hash_entry {
  obk_hash_entry root;
  obk_section section;
};

obk_section* obk_section_get_or_create(obk_handle* handle, const char* name);
obk_section* obk_section_create_with_flags(obk_handle* handle, const char* name, uint32_t flags);
obk_section* obk_section_create(obk_handle* handle, const char* name);
obk_section* obk_section_create_unique_with_flags(obk_handle* handle, const char* name,
                                                  uint32_t flags);
obk_section* obk_section_create_unique(obk_handle* handle, const char* name);
obk_section* _obk_section_init(obk_handle* handle, obk_section* section);
obk_hash_entry* _obk_section_entry_new(obk_hash_entry* entry, obk_hash_table* table,
                                       const char* name);
bool _obk_plain_new_section_hook(obk_handle* handle, obk_section* section);

obk_section* obk_section_by_name(obk_handle* handle, const char* name);
obk_section* obk_next_section_by_name(obk_handle* handle, obk_section* section);
obk_section* obk_linker_section_by_name(obk_handle* handle, const char* name);
obk_section* obk_section_by_name_if(obk_handle* handle, const char* name,
                                    bool (*test)(obk_handle*, obk_section*, void*), void* data);
char* obk_get_unique_section_name(obk_handle* handle, const char* templ, int* counter);
void obk_map_over_sections(obk_handle* handle, void (*func)(obk_handle*, obk_section*, void*),
                           void* data);
obk_section* obk_find_section_if(obk_handle* handle,
                                 bool (*test)(obk_handle*, obk_section*, void*), void* data);

bool obk_section_set_flags(obk_handle* handle, obk_section* section, uint32_t flags);
void obk_section_rename(obk_handle* handle, obk_section* section, const char* name);
bool obk_section_set_size(obk_handle* handle, obk_section* section, uint32_t size);
void _obk_section_list_clear(obk_handle* handle);

bool obk_get_section_contents(obk_handle* handle, obk_section* section, void* buffer,
                              int64_t offset, uint32_t count);
bool obk_section_read_whole(obk_handle* handle, obk_section* section, uint8_t** buffer);
bool obk_section_set_contents(obk_handle* handle, obk_section* section, const void* data,
                              int64_t offset, uint32_t count);

bool _obk_plain_read_section_contents(obk_handle* handle, obk_section* section, void* buffer,
                                      int64_t offset, uint32_t count);
bool _obk_plain_write_section_contents(obk_handle* handle, obk_section* section,
                                       const void* data, int64_t offset, uint32_t count);
bool _obk_generic_get_section_contents_in_window(obk_handle* handle, obk_section* section,
                                                 obk_window* window, int64_t offset,
                                                 uint32_t count);
bool _obk_plain_is_group_section(obk_handle* handle, const obk_section* section);
bool _obk_plain_discard_group(obk_handle* handle, obk_section* section);
bool _obk_stub_nowrite_set_contents(obk_handle* handle, obk_section* section, const void* data,
                                    int64_t offset, uint32_t count);

// Provided by the compressed-section code; declared here because the
// whole-contents reader above is defined in terms of it.
bool obk_get_full_section_contents(obk_handle* handle, obk_section* section, uint8_t** buffer);
// The first count bytes of a section's stored contents where they lie in
// the file's map (see _obk_file_view); null when they cannot be had so:
// the section keeps no plain bytes in the file (compressed, in memory,
// built from records), or the file is not read through a map.
const uint8_t* _obk_section_view(obk_handle* handle, obk_section* section, uint32_t count);

// ===========================================================================
// Target vectors
// ===========================================================================

enum obk_flavour : int {
  obk_target_unknown_flavour = 0,
  obk_target_aout_flavour = 1,
  obk_target_coff_flavour = 2,
  obk_target_ecoff_flavour = 3,
  obk_target_xcoff_flavour = 4,
  obk_target_elf_flavour = 5,
  obk_target_tekhex_flavour = 6,
  obk_target_srec_flavour = 7,
  obk_target_verilog_flavour = 8,
  obk_target_ihex_flavour = 9,
  obk_target_som_flavour = 10,
  obk_target_os9k_flavour = 11,
  obk_target_versados_flavour = 12,
  obk_target_msdos_flavour = 13,
  obk_target_ovax_flavour = 14,
  obk_target_evax_flavour = 15,
  obk_target_mmo_flavour = 16,
  obk_target_mach_o_flavour = 17,
  obk_target_pef_flavour = 18,
  obk_target_pef_xlib_flavour = 19,
  obk_target_sym_flavour = 20,
};

enum obk_endian : int {
  OBK_ENDIAN_BIG = 0,
  OBK_ENDIAN_LITTLE = 1,
  OBK_ENDIAN_UNKNOWN = 2,
};

// Format kinds (the handle's format field and the index of the three
// per-format slot arrays).
enum obk_format : int {
  obk_unknown = 0,
  obk_object = 1,
  obk_archive = 2,
  obk_core = 3,
  obk_format_end = 4,
};

enum obk_direction : int {
  OBK_NO_DIRECTION = 0,
  OBK_READ_DIRECTION = 1,
  OBK_WRITE_DIRECTION = 2,
  OBK_BOTH_DIRECTION = 3,
};

// What names a target vector and says what its files can hold; a vector
// built from the shared defaults starts from these values.
struct obk_target_identity {
  const char* name;
  obk_flavour flavour;
  obk_endian byteorder;
  obk_endian header_byteorder;
  uint32_t object_flags;
  uint32_t section_flags;
  uint8_t symbol_leading_char;
  uint8_t ar_pad_char;
  uint8_t ar_max_namelen;
  uint8_t match_priority;
};

struct obk_target : obk_target_identity {
  // 0-8: data in the data byte order.
  uint64_t (*data_get_64)(const void*);
  int64_t (*data_get_signed_64)(const void*);
  void (*data_put_64)(uint64_t, void*);
  uint32_t (*data_get_32)(const void*);
  int32_t (*data_get_signed_32)(const void*);
  void (*data_put_32)(uint32_t, void*);
  uint32_t (*data_get_16)(const void*);
  int32_t (*data_get_signed_16)(const void*);
  void (*data_put_16)(uint32_t, void*);
  // 9-17: the file's headers in the header byte order.
  uint64_t (*header_get_64)(const void*);
  int64_t (*header_get_signed_64)(const void*);
  void (*header_put_64)(uint64_t, void*);
  uint32_t (*header_get_32)(const void*);
  int32_t (*header_get_signed_32)(const void*);
  void (*header_put_32)(uint32_t, void*);
  uint32_t (*header_get_16)(const void*);
  int32_t (*header_get_signed_16)(const void*);
  void (*header_put_16)(uint32_t, void*);

  // 18-29, indexed by obk_format.
  const obk_target* (*check_format[obk_format_end])(obk_handle*);
  bool (*set_format[obk_format_end])(obk_handle*);
  bool (*write_contents[obk_format_end])(obk_handle*);

  // 30-34
  bool (*close_and_cleanup)(obk_handle*);
  bool (*free_cached_info)(obk_handle*);
  bool (*new_section_hook)(obk_handle*, obk_section*);
  bool (*get_section_contents)(obk_handle*, obk_section*, void* buffer, int64_t offset,
                               uint32_t count);
  bool (*get_section_contents_in_window)(obk_handle*, obk_section*, obk_window*,
                                         int64_t offset, uint32_t count);
  // 35-42: private data.
  bool (*copy_private_file_data)(obk_handle* in, obk_handle* out);
  bool (*merge_private_file_data)(obk_handle* in, obk_link_info*);
  bool (*init_private_section_data)(obk_handle* in, obk_section* isec, obk_handle* out,
                                    obk_section* osec, obk_link_info*);
  bool (*copy_private_section_data)(obk_handle* in, obk_section* isec, obk_handle* out,
                                    obk_section* osec);
  bool (*copy_private_symbol_data)(obk_handle* in, obk_symbol* isym, obk_handle* out,
                                   obk_symbol* osym);
  bool (*copy_private_header_data)(obk_handle* in, obk_handle* out);
  bool (*set_private_flags)(obk_handle*, uint32_t flags);
  bool (*print_private_data)(obk_handle*, std::FILE*);
  // 43-46: core files.
  const char* (*core_failing_command)(obk_handle*);
  int (*core_failing_signal)(obk_handle*);
  bool (*core_matches_executable)(obk_handle* core, obk_handle* exec);
  int (*core_pid)(obk_handle*);
  // 47-57: archives.
  bool (*read_symbol_map)(obk_handle*);
  bool (*read_long_names)(obk_handle*);
  bool (*build_long_names)(obk_handle*, char** table, uint32_t* size, const char** name);
  void (*truncate_member_name)(obk_handle*, const char* path, char* field);
  bool (*write_symbol_map)(obk_handle*, uint32_t long_names_size, obk_archive_map_entry* map,
                           uint32_t count, int string_index_size);
  obk_member_data* (*read_member_header)(obk_handle*);
  bool (*write_member_header)(obk_handle* archive, obk_handle* member);
  obk_handle* (*open_next_member)(obk_handle* archive, obk_handle* previous);
  obk_handle* (*member_by_index)(obk_handle* archive, uint32_t index);
  int (*member_stat)(obk_handle* member, struct stat*);
  bool (*update_map_timestamp)(obk_handle*);
  // 58-72: symbols.
  int32_t (*symtab_bound)(obk_handle*);
  int32_t (*read_symbols)(obk_handle*, obk_symbol** symbols);
  obk_symbol* (*make_empty_symbol)(obk_handle*);
  void (*print_symbol)(obk_handle*, std::FILE*, obk_symbol*, obk_print_symbol_type);
  void (*symbol_info)(obk_handle*, obk_symbol*, obk_symbol_info*);
  const char* (*symbol_version_string)(obk_handle*, obk_symbol*, bool* hidden);
  bool (*is_local_label_name)(obk_handle*, const char* name);
  bool (*is_target_special_symbol)(obk_handle*, obk_symbol*);
  obk_lineno_entry* (*get_lineno)(obk_handle*, obk_symbol*);
  bool (*find_nearest_line)(obk_handle*, obk_symbol** symbols, obk_section*, uint32_t offset,
                            const char** file, const char** function, uint32_t* line,
                            uint32_t* discriminator);
  bool (*find_line)(obk_handle*, obk_symbol** symbols, obk_symbol*, const char** file,
                    uint32_t* line);
  bool (*find_inliner_info)(obk_handle*, const char** file, const char** function,
                            uint32_t* line);
  obk_symbol* (*make_debug_symbol)(obk_handle*, void* data, uint32_t size);
  int32_t (*read_minisymbols)(obk_handle*, bool dynamic, void** array, uint32_t* size);
  obk_symbol* (*minisymbol_to_symbol)(obk_handle*, bool dynamic, const void* minisym,
                                      obk_symbol* fill);
  // 73-77: relocations.
  int32_t (*reloc_bound)(obk_handle*, obk_section*);
  int32_t (*read_relocs)(obk_handle*, obk_section*, obk_reloc_entry** relocs,
                         obk_symbol** symbols);
  void (*set_relocs)(obk_handle*, obk_section*, obk_reloc_entry** relocs, uint32_t count);
  const obk_reloc_howto* (*howto_for_code)(obk_handle*, obk_reloc_code);
  const obk_reloc_howto* (*howto_for_name)(obk_handle*, const char* name);
  // 78-79: writing.
  bool (*set_arch_mach)(obk_handle*, obk_architecture, uint32_t mach);
  bool (*set_section_contents)(obk_handle*, obk_section*, const void* data, int64_t offset,
                               uint32_t count);
  // 80-98: linking.
  int (*sizeof_headers)(obk_handle*, obk_link_info*);
  uint8_t* (*relocated_section_contents)(obk_handle*, obk_link_info*, obk_link_order*,
                                         uint8_t* buffer, bool relocatable,
                                         obk_symbol** symbols);
  bool (*relax_section)(obk_handle*, obk_section*, obk_link_info*, bool* again);
  obk_link_hash_table* (*link_hash_table_create)(obk_handle*);
  bool (*link_add_symbols)(obk_handle*, obk_link_info*);
  void (*link_just_symbols)(obk_section*, obk_link_info*);
  void (*copy_link_hash_symbol_type)(obk_handle*, obk_link_hash_entry* dest,
                                     obk_link_hash_entry* src);
  bool (*final_link)(obk_handle*, obk_link_info*);
  bool (*link_split_section)(obk_handle*, obk_section*);
  bool (*link_check_relocs)(obk_handle*, obk_link_info*);
  bool (*gc_sections)(obk_handle*, obk_link_info*);
  bool (*lookup_section_flags)(obk_link_info*, obk_flag_info*, obk_section*);
  bool (*merge_sections)(obk_handle*, obk_link_info*);
  bool (*is_group_section)(obk_handle*, const obk_section*);
  bool (*discard_group)(obk_handle*, obk_section*);
  bool (*section_already_linked)(obk_handle*, obk_section*, obk_link_info*);
  bool (*define_common_symbol)(obk_handle*, obk_link_info*, obk_link_hash_entry*);
  void (*link_hide_symbol)(obk_handle*, obk_link_info*, obk_link_hash_entry*);
  obk_link_hash_entry* (*define_start_stop)(obk_link_info*, const char* name, obk_section*);
  // 99-103: dynamic symbols and relocations.
  int32_t (*dynamic_symtab_bound)(obk_handle*);
  int32_t (*read_dynamic_symbols)(obk_handle*, obk_symbol** symbols);
  int32_t (*synthetic_symbols)(obk_handle*, int32_t symcount, obk_symbol** symbols,
                               int32_t dynsymcount, obk_symbol** dynsyms, obk_symbol** ret);
  int32_t (*dynamic_reloc_bound)(obk_handle*);
  int32_t (*read_dynamic_relocs)(obk_handle*, obk_reloc_entry** relocs, obk_symbol** dynsyms);

  const obk_target* alternative_target;
  const void* backend_data;
};

// Shared stubs.  Each fits any slot whose result type it can give: the
// compiler instantiates it for the slot's signature.
template <typename R, typename... A>
R _obk_stub_zero(A...) {
  if constexpr (!std::is_void_v<R>) return R{};
}
template <typename... A>
bool _obk_stub_invalid_false(A...) {
  obk_set_error(OBK_ERR_INVALID_OP);
  return false;
}
template <typename R, typename... A>
R _obk_stub_invalid_null(A...) {
  obk_set_error(OBK_ERR_INVALID_OP);
  return R{};
}
template <typename R, typename... A>
R _obk_stub_invalid_minus1(A...) {
  obk_set_error(OBK_ERR_INVALID_OP);
  return static_cast<R>(-1);
}
template <typename... A>
bool _obk_stub_true(A...) {
  return true;
}
template <typename... A>
void _obk_stub_nothing(A...) {}
int32_t _obk_stub_reloc_bound_empty(obk_handle*, obk_section*);
int32_t _obk_stub_read_relocs_empty(obk_handle*, obk_section*, obk_reloc_entry** relocs,
                                    obk_symbol**);
void _obk_stub_set_relocs_nothing(obk_handle*, obk_section*, obk_reloc_entry**, uint32_t);
const obk_target* _obk_stub_wrong_format(obk_handle*);
// init_private_section_data of the non-ELF vectors.
bool _obk_init_private_section_data_true(obk_handle*, obk_section*, obk_handle*, obk_section*,
                                         obk_link_info*);

// The configured list, in probing order, ended by null; 11 vectors.
inline constexpr int OBK_TARGET_LIST_SIZE = 11;
extern const obk_target* const obk_target_list[OBK_TARGET_LIST_SIZE + 1];
// The list that the lookups and recognition walk: obk_target_list unless a
// test installed another (null-terminated) list; returns the previous one.
// The default target is left as it is (while none was chosen, it is the
// first vector of the active list).
const obk_target* const* obk_active_target_list();
const obk_target* const* _obk_install_target_list(const obk_target* const* list);
// The default target (initially the first vector of the list); null restores
// the built-in default.
const obk_target* obk_default_target();
void _obk_set_default_target(const obk_target* target);

struct obk_target_alias {
  const char* pattern;
  const obk_target* target;  // null: the target of the next row that has one
};
extern const obk_target_alias obk_target_alias_table[];
extern const int obk_target_alias_count;

const obk_target* _obk_find_target_by_name(const char* name);
bool obk_choose_default_target(const char* name);
const obk_target* obk_lookup_target(const char* name, obk_handle* handle);
const obk_target* obk_target_info(const char* name, obk_handle* handle, int* is_bigendian,
                                  int* underscoring, const char** default_arch);
bool _obk_match_arch_in_list(const char* text, const char** names, const char** found);
const char** obk_target_names();
const obk_target* obk_find_target_if(int (*func)(const obk_target*, void*), void* data);
const char* obk_flavour_name(obk_flavour flavour);

// The vectors of the list and the i386 ELF variants beside it.
extern const obk_target elf32_i386_vec;
extern const obk_target msdos_vec;
extern const obk_target i386_aout_vec;
extern const obk_target elf32_le_vec;
extern const obk_target elf32_be_vec;
extern const obk_target srec_vec;
extern const obk_target symbolsrec_vec;
extern const obk_target verilog_vec;
extern const obk_target tekhex_vec;
extern const obk_target binary_vec;
extern const obk_target ihex_vec;
extern const obk_target elf32_i386_freebsd_vec;
extern const obk_target elf32_i386_sol2_vec;
extern const obk_target elf32_i386_vxworks_vec;
extern const obk_target elf32_i386_nacl_vec;
extern const obk_target elf32_iamcu_vec;

// ===========================================================================
// Handles
// ===========================================================================

inline constexpr uint32_t OBK_FILE_NO_FLAGS = 0;
inline constexpr uint32_t OBK_FILE_HAS_RELOCS = 0x1;
inline constexpr uint32_t OBK_FILE_EXECUTABLE = 0x2;
inline constexpr uint32_t OBK_FILE_HAS_LINENO = 0x4;
inline constexpr uint32_t OBK_FILE_HAS_DEBUG = 0x8;
inline constexpr uint32_t OBK_FILE_HAS_SYMS = 0x10;
inline constexpr uint32_t OBK_FILE_HAS_LOCALS = 0x20;
inline constexpr uint32_t OBK_FILE_DYNAMIC = 0x40;
inline constexpr uint32_t OBK_FILE_WP_TEXT = 0x80;
inline constexpr uint32_t OBK_FILE_PAGED = 0x100;
inline constexpr uint32_t OBK_FILE_RELAXABLE = 0x200;
inline constexpr uint32_t OBK_FILE_TRADITIONAL = 0x400;
inline constexpr uint32_t OBK_FILE_IN_MEMORY = 0x800;
inline constexpr uint32_t OBK_FILE_LINKER_CREATED = 0x1000;
inline constexpr uint32_t OBK_FILE_DETERMINISTIC = 0x2000;
inline constexpr uint32_t OBK_FILE_COMPRESS = 0x4000;
inline constexpr uint32_t OBK_FILE_DECOMPRESS = 0x8000;
inline constexpr uint32_t OBK_FILE_PLUGIN = 0x10000;
inline constexpr uint32_t OBK_FILE_COMPRESS_GABI = 0x20000;
inline constexpr uint32_t OBK_FILE_CONVERT_ELF_COMMON = 0x40000;
inline constexpr uint32_t OBK_FILE_USE_ELF_STT_COMMON = 0x80000;
// Kept across recognition probes.
inline constexpr uint32_t OBK_FILE_FLAGS_KEPT_ACROSS_PROBES = 0xfd800;

// The library's interface check value.
inline constexpr int OBK_INIT_MAGIC = 168;

struct obk_handle {
  const char* filename;
  const obk_target* target;
  // A stdio FILE, the in-memory buffer record, the caller's stream, or,
  // for a regular file of the open-file cache opened for reading, its map
  // (which holds the descriptor; map_state OBK_MAP_MAPPED).
  void* stream;
  const obk_io_callbacks* io;
  obk_handle* lru_prev;  // less recently used neighbour in the cache ring
  obk_handle* lru_next;  // more recently used neighbour
  int64_t position;      // of the underlying stream, as last known
  int64_t mtime;
  uint32_t id;
  // Flag word.
  unsigned format : 3;
  unsigned direction : 2;
  unsigned file_flags : 20;
  unsigned cacheable : 1;
  unsigned target_defaulted : 1;
  unsigned opened_once : 1;
  unsigned mtime_set : 1;
  unsigned no_export : 1;
  unsigned output_begun : 1;
  unsigned has_armap : 1;
  // Handle bits.
  unsigned is_thin_archive : 1;
  unsigned handle_bit1 : 1;
  unsigned is_linker_output : 1;
  unsigned handle_bits345 : 3;
  unsigned lto_output : 1;
  unsigned handle_bit7 : 1;
  int64_t origin;        // offset of a member's data in its archive file
  int64_t proxy_origin;  // offset of a member's header in the archive that lists it
  obk_hash_table section_htab;
  obk_section* sections;      // first section
  obk_section* section_last;  // last section
  uint32_t section_count;
  int archive_pass;
  uint32_t start_address;
  obk_symbol** outsymbols;
  uint32_t symcount;
  uint32_t dynsymcount;
  const obk_arch_info* arch_info;
  obk_member_data* member_data;
  obk_handle* parent_archive;
  obk_handle* archive_next;    // next open member of the same archive
  obk_handle* archive_head;    // first open member (in an archive handle)
  obk_handle* nested_archives;
  union {
    obk_handle* next;                 // an input: the next handle of a link
    obk_link_hash_table* hash;        // a link output: its link hash table
  } link;
  void* format_data;
  void* usrdata;
  chunk_pool* memory;
  void* build_id;
  // A read-only map of the whole file, which is the stream of a regular
  // file opened for reading while it is open, so that reading costs no
  // system call per member or section (obk/core/file_map.cpp); null when a
  // stdio stream serves the reads.
  struct obk_file_map* map;
  // The bytes of a regular file that the cache created for writing, kept
  // in memory and written to the file in one piece when its stream is
  // flushed or closed (obk/core/io.cpp); null for every other handle.
  struct obk_output_image* image;
  uint8_t map_state;  // an obk_map_state
};

// How the reads of a handle of the open-file cache are served.
enum obk_map_state : uint8_t {
  OBK_MAP_UNTRIED = 0,  // not open, or open for writing
  OBK_MAP_MAPPED = 1,   // from the map, which is the stream
  OBK_MAP_NONE = 2,     // by the stream (not a regular file, or not mappable)
  OBK_MAP_NEVER = 3,    // by the stream always: the caller's own stream
};

int obk_init();
obk_handle* _obk_new_handle();
obk_handle* _obk_new_member_handle(obk_handle* archive);
void _obk_delete_handle(obk_handle* handle);
obk_handle* _obk_open(const char* name, const char* target, const char* mode, int fd);
obk_handle* obk_open_read(const char* name, const char* target);
obk_handle* obk_fdopenr(const char* name, const char* target, int fd);
obk_handle* obk_open_stream(const char* name, const char* target, std::FILE* stream);
obk_handle* obk_open_write(const char* name, const char* target);
using obk_open_fn = void* (*)(obk_handle* handle, void* open_arg);
using obk_pread_fn = int64_t (*)(obk_handle* handle, void* stream, void* buffer, int64_t count,
                                 int64_t offset);
using obk_close_stream_fn = int (*)(obk_handle* handle, void* stream);
using obk_stat_stream_fn = int (*)(obk_handle* handle, void* stream, struct stat* record);
obk_handle* obk_open_with_callbacks(const char* name, const char* target, obk_open_fn open,
                                    void* open_arg, obk_pread_fn pread,
                                    obk_close_stream_fn close, obk_stat_stream_fn stat);
obk_handle* obk_create(const char* name, obk_handle* templ);
bool obk_make_writable_in_memory(obk_handle* handle);
bool obk_reopen_written_for_reading(obk_handle* handle);
// Opens a read-only in-memory file over a copy of the bytes (the handle
// owns the copy).  Used for data that is not a file of its own.
obk_handle* obk_open_memory(const char* name, const char* target, const void* data,
                            uint32_t size);
bool obk_close(obk_handle* handle);
bool obk_close_no_write(obk_handle* handle);
bool _obk_release_cached_info(obk_handle* handle);
// Test seam: the next handle id.
uint32_t _obk_next_handle_id();

inline const char* obk_get_filename(const obk_handle* h) { return h->filename; }
inline uint32_t obk_get_file_flags(const obk_handle* h) { return h->file_flags; }
inline obk_format obk_get_format(const obk_handle* h) { return static_cast<obk_format>(h->format); }
inline const obk_target* obk_get_target(const obk_handle* h) { return h->target; }
inline bool obk_is_thin_archive(const obk_handle* h) { return h->is_thin_archive != 0; }
inline uint32_t obk_count_sections(const obk_handle* h) { return h->section_count; }

// Symbol table through the handle's target.
inline int32_t obk_symtab_bound(obk_handle* h) { return h->target->symtab_bound(h); }
inline int32_t obk_read_symbols(obk_handle* h, obk_symbol** symbols) {
  return h->target->read_symbols(h, symbols);
}
inline obk_symbol* obk_make_empty_symbol(obk_handle* h) { return h->target->make_empty_symbol(h); }

// ===========================================================================
// Format recognition
// ===========================================================================

bool obk_detect_format_with_candidates(obk_handle* handle, obk_format format,
                                       char*** matching);
bool obk_detect_format(obk_handle* handle, obk_format format);
bool obk_assign_format(obk_handle* handle, obk_format format);
const char* obk_format_name(int format);

// ===========================================================================
// File I/O and the open-file cache
// ===========================================================================

int64_t obk_read(void* buffer, int64_t count, obk_handle* handle);
int64_t obk_write(const void* data, int64_t count, obk_handle* handle);
int64_t obk_tell(obk_handle* handle);
int obk_seek(obk_handle* handle, int64_t position, int whence);
int obk_flush(obk_handle* handle);
int obk_stat(obk_handle* handle, struct stat* record);
int64_t obk_get_mtime(obk_handle* handle);
int64_t obk_get_size(obk_handle* handle);
int64_t obk_file_size(obk_handle* handle);
void* obk_mmap(obk_handle* handle, void* address, uint64_t length, int protection, int flags,
               int64_t offset, void** map_address, uint64_t* map_length);

std::FILE* _obk_stream_open(const char* name, const char* mode);
int64_t _obk_stream_tell(std::FILE* stream);
int _obk_stream_seek(std::FILE* stream, int64_t position, int whence);

inline constexpr int OBK_CACHE_NO_OPEN = 1, OBK_CACHE_NO_SEEK = 2,
                     OBK_CACHE_NO_SEEK_ERROR = 4;
// The handle's stream (reopened when the cache had closed it), or null.
void* obk_cache_lookup_worker(obk_handle* handle, int mode);
void* _obk_cache_open_stream(obk_handle* handle);
bool _obk_cache_register(obk_handle* handle);
bool _obk_cache_close_lru();
bool _obk_cache_unlink(obk_handle* handle);
bool _obk_cache_release(obk_handle* handle);
bool _obk_cache_release_all();
// The link has read all it needs of this input (a file or an archive
// member): the pages of its bytes that a map holds may leave memory; a
// later read brings them back from the file.
void _obk_cache_forget_pages(obk_handle* handle);
// The count bytes at a position of a handle's file (an archive member's
// position counts from the member's start), where they lie in the map of
// the file: no copy is made, and the bytes stay there until the handle is
// closed.  Null when the file is not read through a map or the bytes are
// not all there (the caller reads them then); a page that the file loses
// later reads as zeros.
const uint8_t* _obk_file_view(obk_handle* handle, int64_t position, uint64_t count);
// Lets the pages under bytes of such a view leave memory (a later read
// brings them back from the file); safe from any thread.
void _obk_view_forget(const uint8_t* view, uint64_t count);
// A file that shrank under its reader: the first open handle whose file,
// read through a map, was found shorter than the bytes mapped of it (a
// read ended early, or a page a view held was gone and read as zeros, on
// any thread); null when there is none.  What was read of such a file
// since may be zeros that are none of its bytes, so a program prints
// nothing made from it after it shrank.  With sizes_now, the size of each
// mapped file is asked of the system first (a system call each): only so
// is a file seen that shrank inside a page, where the bytes it lost read
// as zeros without a fault, or that shrank where nothing has been read
// since.  A handle stays so until it is closed.
obk_handle* obk_shrunk_file(bool sizes_now);
// Whether the file of this handle (one that is no archive member) shrank
// under its reading, as obk_shrunk_file tells of the first such handle.
bool _obk_handle_shrank(obk_handle* handle, bool sizes_now);
// The cache's limit on open streams (computed on first use); a non-zero
// argument replaces it (tests), 0 recomputes it.
uint32_t obk_cache_limit();
void _obk_cache_set_limit(uint32_t limit);
uint32_t _obk_cache_open_count();
extern const obk_io_callbacks _obk_cache_iovec;
extern const obk_io_callbacks _obk_memory_iovec;

// ===========================================================================
// Archives
// ===========================================================================

inline constexpr uint32_t OBK_AR_HEADER_SIZE = 60;
inline constexpr uint32_t OBK_AR_MAGIC_SIZE = 8;

struct obk_armap_entry {
  const char* name;
  int64_t file_offset;  // of the defining member's header
};

struct obk_member_data {
  char* header;         // copy of the 60-byte header
  uint32_t parsed_size; // the member's size (less a "#1/" name)
  uint32_t extra_size;  // the "#1/" name length, else 0
  const char* filename;
  int64_t origin;       // inside a nested archive; 0 when none
  hash_table* cache;    // the member cache it is entered in
  int64_t key;          // its key there
  int64_t header_end;   // end of its header in the archive that lists it
};

struct obk_archive_data {
  int64_t first_file_filepos;
  hash_table* cache;
  obk_handle* archive_head;  // members to write
  obk_armap_entry* symdefs;
  uint32_t symdef_count;
  char* extended_names;
  uint32_t extended_names_size;
  int64_t armap_timestamp;
  int64_t armap_datepos;
};

const obk_target* obk_plain_archive_check(obk_handle* handle);
bool obk_read_symbol_map(obk_handle* archive);
bool obk_read_long_names(obk_handle* archive);
obk_member_data* obk_read_member_header(obk_handle* archive);
// A member's date, owner, group, mode and size from its header: 0, or -1.
int obk_member_stat(obk_handle* member, struct stat* out);
obk_member_data* archive_parse_member_header(obk_handle* archive, const char* alt_end);
obk_handle* obk_plain_next_member(obk_handle* archive, obk_handle* previous);
obk_handle* obk_member_by_index(obk_handle* archive, uint32_t index);
bool _obk_plain_close_cleanup(obk_handle* handle);
obk_handle* obk_archive_next_member(obk_handle* archive, obk_handle* previous);
uint32_t obk_next_map_entry(obk_handle* archive, uint32_t previous, obk_armap_entry** entry);
obk_handle* _obk_archive_member_at(obk_handle* archive, int64_t position);
void archive_cache_unlink(obk_handle* member);
// Nesting limit of thin archives that name other archives.
inline constexpr int OBK_THIN_NESTING_LIMIT = 16;
inline obk_archive_data* obk_archive_data_of(const obk_handle* h) {
  return static_cast<obk_archive_data*>(h->format_data);
}
inline uint32_t obk_member_size(const obk_handle* h) {
  return h->member_data != nullptr ? h->member_data->parsed_size : 0;
}

// Writing archives: the members listed from the first member on (each
// member's archive_next), written when the archive handle is closed.
struct obk_archive_map_entry {
  char** name;         // a cell of the archive's pool holding the name
  obk_handle* member;  // the member that defines it
  uint32_t namidx;     // the name's offset in the map's strings
};
bool _obk_plain_make_archive(obk_handle* archive);
bool obk_archive_set_first_member(obk_handle* archive, obk_handle* first);
bool _obk_archive_write_contents(obk_handle* archive);
// Header fields: formatted, cut to the width and padded with spaces; a size
// that does not fit fails with code 19.
void _obk_ar_field_pad(char* field, size_t width, const char* format, long value);
void _obk_ar_field_pad_unsigned(char* field, size_t width, const char* format,
                                unsigned long value);
bool _obk_ar_size_field_pad(char* field, size_t width, uint64_t size);
// Long names: "//" with trailing slashes (ELF), "ARFILENAMES/" without
// (a.out), or BSD 4.4 names in front of the data.
bool _obk_build_long_names(obk_handle* archive, bool trailing_slash, char** table,
                           uint32_t* size);
bool _obk_build_long_names_slash(obk_handle* archive, char** table, uint32_t* size,
                                 const char** name);
bool _obk_build_long_names_plain(obk_handle* archive, char** table, uint32_t* size,
                                 const char** name);
bool _obk_bsd44_member_names(obk_handle* archive, char** table, uint32_t* size,
                             const char** name);
void _obk_truncate_name_padded(obk_handle* archive, const char* path, char* header);
void _obk_truncate_name_plain(obk_handle* archive, const char* path, char* header);
void _obk_truncate_name_keep_o(obk_handle* archive, const char* path, char* header);
bool _obk_write_member_header(obk_handle* archive, obk_handle* member);
bool _obk_bsd44_write_member_header(obk_handle* archive, obk_handle* member);
bool _obk_write_sysv_symbol_map(obk_handle* archive, uint32_t long_names,
                                obk_archive_map_entry* map, uint32_t count, int string_bytes);
bool _obk_write_bsd_symbol_map(obk_handle* archive, uint32_t long_names,
                               obk_archive_map_entry* map, uint32_t count, int string_bytes);
bool _obk_update_bsd_map_timestamp(obk_handle* archive);
// The map of the members' global symbols, written through the target's
// map writer; long_names is the size of the long-name table's data.
bool _obk_compute_and_write_symbol_map(obk_handle* archive, uint32_t long_names);
// The path as seen from the directory of the reference path (a buffer the
// next call reuses), or null when memory runs out.
const char* archive_relative_path(const char* path, const char* reference);

// ===========================================================================
// Debugging sections: relocated contents, stabs lines, separate debug files
// ===========================================================================

// Whether reading a section's contents for its debugging information
// applies its relocations: a relocatable file's section that has some.
bool _obk_section_is_relocated(const obk_handle* handle, const obk_section* section);

// A section's contents with its relocations applied, for the debugging
// sections of relocatable files (other files and sections without
// relocations give their plain contents).  With a buffer, it must hold the
// larger of the section's size and raw size; without one the result is a
// library heap block that the caller frees.  Null on failure.
uint8_t* obk_simple_relocated_contents(obk_handle* handle, obk_section* section,
                                       uint8_t* buffer, obk_symbol** symbols);

// Line lookup from ".stab"/".stabstr" (or "$GDB_SYMBOLS$"/"$GDB_STRINGS$").
// *state is null on the first call for a handle; the lookup keeps its index
// there (in the handle's pool) for later calls.  Until something is found,
// *found is false, *filename the handle's file name, *function null and
// *line 0.  False only for a hard failure (memory, read, relocation).
struct obk_stab_find_info;
bool _obk_stab_nearest_line(obk_handle* handle, obk_symbol** symbols, obk_section* section,
                            uint32_t offset, bool* found, const char** filename,
                            const char** function, uint32_t* line, void** state);

// Separate debug files.  Paths and texts returned are library heap blocks
// that the caller frees.
struct obk_build_id {
  uint32_t size;
  uint8_t data[1];  // size bytes
};
const obk_build_id* _obk_get_build_id(obk_handle* handle);
char* obk_get_debug_link(obk_handle* handle, uint32_t* crc);
char* obk_get_alt_debug_link(obk_handle* handle, uint32_t* id_length, uint8_t** id);
char* obk_follow_debug_link(obk_handle* handle, const char* debug_directory);
char* obk_follow_alt_debug_link(obk_handle* handle, const char* debug_directory);
char* obk_follow_build_id(obk_handle* handle, const char* debug_directory);
// The same searches, handing back the file found open for reading (its
// compressed sections read decompressed), named by the path it was found
// at: each candidate is opened once and checked on the descriptor that is
// then read, so a name that changes after the check is never followed.
// Null when no candidate fits.  A candidate that shrank while it was
// checked ends the search: it cannot be told from the right file, and it
// was cut under the run.  The searches by path then give null with code
// 18; these hand it back, open, and _obk_handle_shrank says so of it: held
// open, it is the file obk_shrunk_file names.  A debug link's CRC pass
// whose read failed ends the search too, with null and that read's code:
// the file is not one of another CRC.
obk_handle* _obk_open_debug_link_file(obk_handle* handle, const char* debug_directory);
obk_handle* _obk_open_alt_debug_file(obk_handle* handle, const char* debug_directory);
obk_handle* _obk_open_build_id_file(obk_handle* handle, const char* debug_directory);
uint32_t obk_debuglink_crc32(uint32_t crc, const uint8_t* buffer, uint32_t length);
// The CRC-32 of the whole of an open file as it was when opened (every
// byte of the size it had then), read from its start in chunks.  False
// with code 18 when the file came up shorter than that (it shrank under
// the reading), with code 1 when a read failed.
bool _obk_file_crc32(obk_handle* file, uint32_t* crc);
obk_section* obk_create_debuglink_section(obk_handle* handle, const char* debug_file);
bool obk_fill_debuglink_section(obk_handle* handle, obk_section* section,
                                const char* debug_file);
using obk_debug_name_fn = char* (*)(obk_handle* handle, void* data);
using obk_debug_check_fn = bool (*)(const char* path, void* data);
char* _obk_find_separate_debug_file(obk_handle* handle, const char* debug_directory,
                                    bool include_directories, obk_debug_name_fn get_name,
                                    obk_debug_check_fn check, void* data);

// ===========================================================================
// Handle queries
// ===========================================================================

int32_t obk_reloc_array_bound(obk_handle* handle, obk_section* section);
int32_t obk_read_section_relocs(obk_handle* handle, obk_section* section,
                                obk_reloc_entry** relocs, obk_symbol** symbols);
bool obk_set_file_flags(obk_handle* handle, uint32_t flags);
uint8_t* obk_relocated_section_contents(obk_handle* output, obk_link_info* info,
                                        obk_link_order* order, uint8_t* buffer,
                                        bool relocatable, obk_symbol** symbols);

bool obk_store_start_address(obk_handle* handle, uint32_t address);
int obk_format_address(obk_handle* handle, char* buffer, uint32_t value);
int obk_print_address(obk_handle* handle, std::FILE* stream, uint32_t value);
uint32_t obk_parse_address(const char* text, char** end, int base);

// Answered from ELF data (the back-end record, the file's ELF data); other
// formats get a neutral answer.
unsigned obk_address_size(obk_handle* handle);
int obk_sign_extends_addresses(obk_handle* handle);
uint32_t obk_get_gp_size(obk_handle* handle);
void obk_set_gp_size(obk_handle* handle, uint32_t size);
uint32_t _obk_gp_value_of(obk_handle* handle);
void _obk_set_gp_value(obk_handle* handle, uint32_t value);
bool obk_use_alt_machine_code(obk_handle* handle, int which);
uint32_t obk_get_target_max_page_size(const char* target_name);
void obk_set_target_max_page_size(const char* target_name, uint32_t size);
uint32_t obk_get_target_common_page_size(const char* target_name, bool relro);
void obk_set_target_common_page_size(const char* target_name, uint32_t size);
bool obk_record_segment(obk_handle* handle, uint32_t type, bool flags_valid, uint32_t flags,
                        bool address_valid, uint32_t address, bool includes_file_header,
                        bool includes_program_headers, uint32_t count,
                        obk_section** sections);
uint32_t obk_section_size_for_output_class(obk_handle* input, obk_section* section,
                                           obk_handle* output, uint32_t size);
bool obk_section_contents_for_output_class(obk_handle* input, obk_section* section,
                                           obk_handle* output, uint8_t** buffer,
                                           uint32_t* size);

const char* obk_core_command(obk_handle* handle);
int obk_core_signal(obk_handle* handle);
int obk_core_pid(obk_handle* handle);
bool obk_core_file_matches_executable(obk_handle* core, obk_handle* executable);
bool _obk_plain_core_matches_executable(obk_handle* core, obk_handle* executable);

// The name as its file would present it, demangled (options: demangle_options
// bits); a library heap block the caller frees, or null.
char* obk_demangle_symbol(obk_handle* handle, const char* name, int options);
