#pragma once
// Symbols, relocation kinds and their application, and compressed section
// contents, apart from any one format: generic symbols, relocation
// arithmetic, the relocation-code names and zlib contents.  The ELF symbol
// tables, relocation sections and symbol versions are declared with the
// rest of the ELF interface (obk/elf.h), the i386 relocation kinds with the
// i386 target (obk/i386/elf32_i386.h).
#include <cstdint>
#include <cstdio>

#include "obk/obk.h"

// ===========================================================================
// Relocation codes
// ===========================================================================

// The library-wide relocation codes.  Codes that no format of this library
// maps have a numbered name of their own ("OBK_RELOC_CODE_<n>").
enum obk_reloc_code : int {
  OBK_RELOC_UNINITIALIZED = 0,
  OBK_RELOC_64 = 1,
  OBK_RELOC_32 = 2,
  OBK_RELOC_26 = 3,
  OBK_RELOC_24 = 4,
  OBK_RELOC_16 = 5,
  OBK_RELOC_14 = 6,
  OBK_RELOC_8 = 7,
  OBK_RELOC_64_PCREL = 8,
  OBK_RELOC_32_PCREL = 9,
  OBK_RELOC_24_PCREL = 10,
  OBK_RELOC_16_PCREL = 11,
  OBK_RELOC_12_PCREL = 12,
  OBK_RELOC_8_PCREL = 13,
  OBK_RELOC_NONE = 14,
  OBK_RELOC_SIZE32 = 15,
  OBK_RELOC_32_BASEREL = 16,
  OBK_RELOC_16_BASEREL = 17,
  OBK_RELOC_32_PCREL_S2 = 18,
  OBK_RELOC_HI22 = 19,
  OBK_RELOC_LO10 = 20,
  OBK_RELOC_SPARC_WDISP22 = 21,
  OBK_RELOC_SPARC13 = 22,
  OBK_RELOC_SPARC_GOT10 = 23,
  OBK_RELOC_SPARC_GOT13 = 24,
  OBK_RELOC_SPARC_GOT22 = 25,
  OBK_RELOC_SPARC_PC10 = 26,
  OBK_RELOC_SPARC_PC22 = 27,
  OBK_RELOC_SPARC_WPLT30 = 28,
  OBK_RELOC_SPARC_BASE13 = 29,
  OBK_RELOC_SPARC_REV32 = 30,
  OBK_RELOC_CTOR = 568,
  OBK_RELOC_VTABLE_INHERIT = 569,
  OBK_RELOC_VTABLE_ENTRY = 570,
  // The i386 kinds, in the order of their ELF numbers.
  OBK_RELOC_386_GOT32 = 600,
  OBK_RELOC_386_PLT32,
  OBK_RELOC_386_COPY,
  OBK_RELOC_386_GLOB_DAT,
  OBK_RELOC_386_JUMP_SLOT,
  OBK_RELOC_386_RELATIVE,
  OBK_RELOC_386_GOTOFF,
  OBK_RELOC_386_GOTPC,
  OBK_RELOC_386_TLS_TPOFF,
  OBK_RELOC_386_TLS_IE,
  OBK_RELOC_386_TLS_GOTIE,
  OBK_RELOC_386_TLS_LE,
  OBK_RELOC_386_TLS_GD,
  OBK_RELOC_386_TLS_LDM,
  OBK_RELOC_386_TLS_LDO_32,
  OBK_RELOC_386_TLS_IE_32,
  OBK_RELOC_386_TLS_LE_32,
  OBK_RELOC_386_TLS_DTPMOD32,
  OBK_RELOC_386_TLS_DTPOFF32,
  OBK_RELOC_386_TLS_TPOFF32,
  OBK_RELOC_386_TLS_GOTDESC,
  OBK_RELOC_386_TLS_DESC_CALL,
  OBK_RELOC_386_TLS_DESC,
  OBK_RELOC_386_IRELATIVE,
  OBK_RELOC_386_GOT32X,
  OBK_RELOC_386_SEG16,
  OBK_RELOC_386_SUB16,
  OBK_RELOC_386_SUB32,
  OBK_RELOC_386_SEGRELATIVE,
  OBK_RELOC_386_OZSEG16,
  OBK_RELOC_386_OZRELSEG16,
  OBK_RELOC_UNUSED = 2364,
};

// Overflow kinds of a howto.
inline constexpr unsigned OBK_OVERFLOW_NONE = 0, OBK_OVERFLOW_BITFIELD = 1,
                          OBK_OVERFLOW_SIGNED = 2, OBK_OVERFLOW_UNSIGNED = 3;

// ===========================================================================
// Relocation arithmetic
// ===========================================================================

// The howto that replaces the one of a cleared relocation.
extern const obk_reloc_howto _obk_none_howto;

unsigned obk_get_reloc_size(const obk_reloc_howto* howto);
uint32_t read_reloc(obk_handle* handle, const uint8_t* location, const obk_reloc_howto* howto);
void write_reloc(obk_handle* handle, uint32_t value, uint8_t* location,
                 const obk_reloc_howto* howto);
obk_reloc_status obk_check_overflow(unsigned kind, unsigned bitsize, unsigned rightshift,
                                    unsigned addrsize, uint32_t relocation);
bool obk_reloc_field_fits(const obk_reloc_howto* howto, obk_handle* handle,
                          obk_section* section, uint32_t offset);
obk_reloc_status _obk_relocate_contents(const obk_reloc_howto* howto, obk_handle* handle,
                                        uint32_t value, uint8_t* location);
obk_reloc_status _obk_apply_link_reloc(const obk_reloc_howto* howto, obk_handle* handle,
                                       obk_section* section, uint8_t* contents,
                                       uint32_t address, uint32_t value, uint32_t addend);
obk_reloc_status obk_apply_reloc_to_data(obk_handle* handle, obk_reloc_entry* entry,
                                         void* contents, obk_section* section,
                                         obk_handle* output, char** error_message);
obk_reloc_status obk_store_reloc_in_place(obk_handle* handle, obk_reloc_entry* entry,
                                          void* data_start, uint32_t data_start_offset,
                                          obk_section* section, char** error_message);
obk_reloc_status _obk_clear_reloc_field(const obk_reloc_howto* howto, obk_handle* handle,
                                        obk_section* section, uint8_t* contents,
                                        uint32_t offset);
const obk_reloc_howto* obk_reloc_howto_for_code(obk_handle* handle, obk_reloc_code code);
const obk_reloc_howto* obk_reloc_howto_for_name(obk_handle* handle, const char* name);
const obk_reloc_howto* _obk_default_howto_for_code(obk_handle* handle, obk_reloc_code code);
const char* obk_reloc_code_name(int code);
void _obk_plain_set_relocs(obk_handle* handle, obk_section* section, obk_reloc_entry** relocs,
                           uint32_t count);
bool _obk_unrecognized_reloc(obk_handle* handle, obk_section* section, unsigned type);
// The relocation kind of `handle`'s format for a relocation of another
// format: the relocation's own kind when the format has it too, else the
// kind of its field size and pc-relative mode, and the addend that goes
// with it (the place joins or leaves it when the two kinds count pc-relative
// values from different points).  Null, reported as "%pB: %s unsupported"
// with error 17, when the format has no such kind or the relocation is a
// special kind of its own format (GOT, PLT, base-relative).
const obk_reloc_howto* _obk_foreign_reloc_howto(obk_handle* handle,
                                                const obk_reloc_entry* entry, uint32_t* addend);
// Adds an addend into the field of a relocation in a section already
// written to `handle`'s file: records without an addend of their own keep
// it there.  False, with error 17, when the field does not lie inside the
// section or cannot hold the sum.
bool _obk_add_addend_in_place(obk_handle* handle, obk_section* section,
                              const obk_reloc_howto* howto, uint32_t address, uint32_t addend);

// ===========================================================================
// Compressed sections
// ===========================================================================

int obk_compression_header_size(obk_handle* handle, obk_section* section);
bool obk_read_compression_header(obk_handle* handle, const uint8_t* header,
                                 obk_section* section, uint32_t* size,
                                 unsigned* alignment_power);
void obk_update_compression_header(obk_handle* handle, uint8_t* contents, obk_section* section);
bool obk_is_section_compressed_with_header(obk_handle* handle, obk_section* section,
                                           int* header_size, uint32_t* uncompressed_size,
                                           unsigned* alignment_power);
bool obk_is_section_compressed(obk_handle* handle, obk_section* section);
bool obk_init_section_decompress_status(obk_handle* handle, obk_section* section);
void obk_cache_section_contents(obk_section* section, uint8_t* contents);
bool _obk_prepare_section_compression(obk_handle* handle, obk_section* section);
bool _obk_compress_output_section(obk_handle* handle, obk_section* section, uint8_t* contents);
uint32_t obk_compress_section_contents(obk_handle* handle, obk_section* section,
                                       uint8_t* contents, uint32_t size);
bool _obk_decompress_contents(const uint8_t* compressed, uint32_t compressed_size,
                              uint8_t* output, uint32_t output_size);

// ===========================================================================
// Generic symbols
// ===========================================================================

struct obk_section_class {
  const char* prefix;
  char letter;
};
extern const obk_section_class obk_section_class_table[];
extern const int obk_section_class_count;

char obk_symbol_class_letter(const obk_symbol* symbol);
bool obk_is_undefined_class(char letter);
void obk_fill_symbol_info(const obk_symbol* symbol, obk_symbol_info* info);
void obk_print_symbol_value_flags(obk_handle* handle, std::FILE* stream,
                                  const obk_symbol* symbol);
bool obk_symbol_is_local_label(obk_handle* handle, const obk_symbol* symbol);
bool obk_set_output_symbols(obk_handle* handle, obk_symbol** symbols, uint32_t count);
int32_t _obk_plain_load_minisymbols(obk_handle* handle, bool dynamic, void** array,
                                    uint32_t* element_size);
obk_symbol* _obk_plain_minisymbol_symbol(obk_handle* handle, bool dynamic,
                                         const void* minisymbol, obk_symbol* spare);

// The name of a stab type number ("FUN" for 0x24), null for a number
// without one.
const char* obk_stab_type_name(int type);
