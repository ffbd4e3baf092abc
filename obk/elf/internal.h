#pragma once
// Helpers shared by the ELF reader's own files: field access in the file's
// header byte order, and the small reporting shorthands.
#include <cstdint>

#include "obk/elf.h"

namespace elfint {

// The little-endian readers, which every i386 vector uses, are read in
// place rather than called: headers are read field by field, by the
// hundred thousand in a large archive.
inline uint32_t get16(const obk_handle* abfd, const uint8_t* p) {
  const auto get = abfd->target->header_get_16;
  if (get == obk_get_le16) return p[0] | uint32_t{p[1]} << 8;
  return get(p);
}
inline uint32_t get32(const obk_handle* abfd, const uint8_t* p) {
  const auto get = abfd->target->header_get_32;
  if (get == obk_get_le32)
    return p[0] | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
  return static_cast<uint32_t>(get(p));
}
inline int32_t get_signed32(const obk_handle* abfd, const uint8_t* p) {
  return static_cast<int32_t>(abfd->target->header_get_signed_32(p));
}
inline void put16(const obk_handle* abfd, uint32_t v, uint8_t* p) {
  abfd->target->header_put_16(v, p);
}
inline void put32(const obk_handle* abfd, uint32_t v, uint8_t* p) {
  abfd->target->header_put_32(v, p);
}

// An address field: read signed when the back end sign-extends addresses.
// The value is kept in 32 bits either way; the distinction only matters for
// a wider class, but follows the flag so that the two paths stay apart.
inline uint32_t get_addr(const obk_handle* abfd, const uint8_t* p) {
  const obk_elf_backend_data* bed = get_elf_backend_data(abfd);
  if (bed->flags & ELF_BED_SIGN_EXTEND_VMA)
    return static_cast<uint32_t>(get_signed32(abfd, p));
  return get32(abfd, p);
}

}  // namespace elfint
