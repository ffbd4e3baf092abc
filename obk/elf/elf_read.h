#pragma once
// Reading helpers of the ELF symbol, relocation and version readers: every
// range named by a header is checked against the bytes of the file before a
// buffer is made for it.
#include <cstdint>
#include <cstdio>

#include "obk/obk.h"

namespace elf_read {

// True when [offset, offset + size) lies inside the file (or the archive
// member).  A file whose size cannot be learnt is not limited here; the
// read itself then decides.
inline bool range_in_file(obk_handle* h, int64_t offset, uint64_t size) {
  if (offset < 0) return false;
  int64_t file_size = obk_file_size(h);
  if (file_size <= 0) return true;
  return static_cast<uint64_t>(offset) <= static_cast<uint64_t>(file_size) &&
         size <= static_cast<uint64_t>(file_size - offset);
}

inline bool read_at(obk_handle* h, int64_t offset, void* buffer, uint64_t size) {
  if (size == 0) return true;
  return obk_seek(h, offset, SEEK_SET) == 0 &&
         obk_read(buffer, static_cast<int64_t>(size), h) == static_cast<int64_t>(size);
}

}  // namespace elf_read
