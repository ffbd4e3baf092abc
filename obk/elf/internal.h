#pragma once
// Helpers shared by the ELF reader's own files: field access in the file's
// header byte order, and the small reporting shorthands.
#include <bit>
#include <cstdint>
#include <cstring>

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

// Whether the 32-bit fields of the file's headers are the host's own words:
// little-endian readers on a little-endian host (an address read signed
// keeps its 32 bits).  Section headers are then taken a whole record at a
// time; archives of thousands of objects have tens of thousands of them.
inline bool words_in_place(const obk_handle* abfd) {
  if constexpr (std::endian::native != std::endian::little) return false;
  const obk_target* t = abfd->target;
  return t->header_get_32 == obk_get_le32 &&
         ((get_elf_backend_data(abfd)->flags & ELF_BED_SIGN_EXTEND_VMA) == 0 ||
          t->header_get_signed_32 == obk_get_signed_le32);
}

// The fields of a section header through the target's byte-order readers.
void swap_shdr_fields(const obk_handle* abfd, const elf32_external_shdr* src,
                      elf_section_header* dst);
// The warning of a section that claims more bytes than the file holds.
[[gnu::cold]] void report_oversized_section(obk_handle* abfd, uint32_t size);

// obk_elf32_swap_shdr_in that asks for the file's size only when
// *known_size is still negative, and keeps the answer there: the headers of
// a table read at once ask for it once.
// in_place is words_in_place(abfd), asked once for a table.
[[gnu::always_inline]] inline void swap_shdr_in(obk_handle* abfd, bool in_place,
                                             const elf32_external_shdr* src,
                                             elf_section_header* dst, int64_t* known_size) {
  if (in_place) {
    uint32_t w[10];
    static_assert(sizeof w == sizeof *src);
    std::memcpy(w, src, sizeof w);
    dst->sh_name = w[0];
    dst->sh_type = w[1];
    dst->sh_flags = w[2];
    dst->sh_addr = w[3];
    dst->sh_offset = w[4];
    dst->sh_size = w[5];
    dst->sh_link = w[6];
    dst->sh_info = w[7];
    dst->sh_addralign = w[8];
    dst->sh_entsize = w[9];
  } else {
    swap_shdr_fields(abfd, src, dst);
  }
  dst->section = nullptr;
  dst->contents = nullptr;
  if (dst->sh_type != SHT_NOBITS) {
    if (*known_size < 0) *known_size = obk_file_size(abfd);
    const auto filesize = static_cast<uint64_t>(*known_size);
    if (filesize != 0 && dst->sh_size > filesize) report_oversized_section(abfd, dst->sh_size);
  }
}

// obk_section_from_elf_header for every header of the file but the first,
// in order; false when one fails.
bool sections_from_headers(obk_handle* abfd);

// How many relocation headers have been made into sections of their own
// (rather than attached to the section they apply to) since the process
// began: a file whose recognition did not move it has none.
uint64_t relocation_sections_made();

}  // namespace elfint
