#pragma once
// Private pieces of the compressed-section code, shared with its tests.
#include <cstdint>

namespace obk_zlib {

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
