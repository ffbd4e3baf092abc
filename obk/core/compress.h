#pragma once
// Private pieces of the compressed-section code, shared with its tests,
// and what that code asks of and sets in an ELF file's records (answered
// by the ELF code, obk/elf/compressed_sections.cpp).
#include <cstdint>

struct obk_handle;
struct obk_section;

namespace obk_zlib {

// Whether the handle's ELF back end is of the 64-bit class (its compression
// headers are 24 bytes, not 12).
bool is_elf64(const obk_handle* h);

// Whether the section's ELF header carries SHF_COMPRESSED; false for a
// section without ELF data.
bool has_shf_compressed(const obk_section* s);

// Sets or clears SHF_COMPRESSED in the section's ELF header, when it has
// one.
void set_shf_compressed(obk_section* s, bool compressed);

// Reads an ELF compression header (12 bytes for ELF32, 24 for ELF64) in the
// given byte order.  True when its type is zlib (1) and its alignment is a
// power of two; the size and alignment are returned as found.
bool parse_elf_compression_header(const uint8_t* header, bool is64, bool big_endian,
                                  uint64_t* size, uint64_t* alignment);

// The most bytes that deflate data of the given length can inflate to: a
// claimed size beyond it cannot be right, so nothing that large is
// allocated for it.
uint64_t inflate_limit(uint64_t compressed_size);

}  // namespace obk_zlib
