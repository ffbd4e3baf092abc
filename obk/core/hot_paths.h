#pragma once
// The pieces of the library core that the readers' hot paths share with
// the core's own functions.  Allocation from a handle's pool is inline:
// reading an object file makes several records per section (the section,
// its format record, its symbol), so the public allocators (memory.cpp) and
// the readers share these bodies instead of paying a call for each record.
#include <cstdint>
#include <cstring>

#include "obk/obk.h"
#include "support/chunk_pool.h"

namespace obk_internal {

// The library's allocators refuse sizes of 2^31 and more (code 6).
inline constexpr uint32_t ALLOC_TOO_BIG = 0x80000000u;

// A handle without a pool fails too.
inline void* pool_alloc(obk_handle* handle, uint32_t size) {
  if (size >= ALLOC_TOO_BIG || handle->memory == nullptr) {
    obk_set_error(OBK_ERR_MEMORY);
    return nullptr;
  }
  void* p = chunk_pool_alloc(handle->memory, size);
  if (p == nullptr) obk_set_error(OBK_ERR_MEMORY);
  return p;
}

inline void* pool_zalloc(obk_handle* handle, uint32_t size) {
  void* p = pool_alloc(handle, size);
  if (p != nullptr) std::memset(p, 0, size);
  return p;
}

// Memory that lasts as long as a hash table (obk_hash_allocate).
inline void* table_alloc(obk_hash_table* table, uint32_t size) {
  void* p = chunk_pool_alloc(table->memory, size);
  if (p == nullptr && size != 0) obk_set_error(OBK_ERR_MEMORY);
  return p;
}

// Makes sym the section's own symbol, as the generic new-section hook does
// with the symbol it asks the target for (named after the section, value 0,
// the section-symbol flag).
void give_section_symbol(obk_section* s, obk_symbol* sym);

}  // namespace obk_internal
