// Heap allocation that reports failure with code 6 instead of exiting, and
// allocation from a handle's pool.
#include <cstdlib>
#include <cstring>

#include "obk/core/internal.h"
#include "obk/core/hot_paths.h"
#include "obk/obk.h"

namespace {
// Sizes from this value up are refused before the C allocator is asked.
constexpr uint32_t TOO_BIG = obk_internal::ALLOC_TOO_BIG;
}

void* obk_checked_malloc(uint32_t size) {
  if (size >= TOO_BIG) {
    obk_set_error(OBK_ERR_MEMORY);
    return nullptr;
  }
  void* p = std::malloc(size);
  // The C standard lets malloc(0) return null, so a null for size 0 is no failure and leaves the
  // error code alone.
  if (p == nullptr && size != 0) obk_set_error(OBK_ERR_MEMORY);
  return p;
}

void* obk_checked_malloc_array(uint32_t count, uint32_t size) {
  // This check has to come before the product, which is 32-bit and wraps: 0x10000 elements of
  // 0x10000 bytes would ask for 0 bytes.
  if (obk_internal::array_size_overflows(count, size)) {
    obk_set_error(OBK_ERR_MEMORY);
    return nullptr;
  }
  return obk_checked_malloc(count * size);
}

// A null block makes this a plain allocation. When the size is too big or memory runs out, the old
// block stays as it was and still belongs to the caller.
void* obk_checked_realloc(void* block, uint32_t size) {
  if (block == nullptr) return obk_checked_malloc(size);
  if (size >= TOO_BIG) {
    obk_set_error(OBK_ERR_MEMORY);
    return nullptr;
  }
  void* p = std::realloc(block, size);
  if (p == nullptr && size != 0) obk_set_error(OBK_ERR_MEMORY);
  return p;
}

void* obk_checked_realloc_array(void* block, uint32_t count, uint32_t size) {
  if (obk_internal::array_size_overflows(count, size)) {
    obk_set_error(OBK_ERR_MEMORY);
    return nullptr;
  }
  return obk_checked_realloc(block, count * size);
}

void* obk_checked_realloc_or_free(void* block, uint32_t size) {
  void* p = obk_checked_realloc(block, size);
  if (p == nullptr && block != nullptr) std::free(block);
  return p;
}

void* obk_checked_malloc_zeroed(uint32_t size) {
  void* p = obk_checked_malloc(size);
  if (p != nullptr) std::memset(p, 0, size);
  return p;
}

void* obk_checked_malloc_zeroed_array(uint32_t count, uint32_t size) {
  void* p = obk_checked_malloc_array(count, size);
  // A non-null block means the count and size passed the overflow check, so the length cleared
  // equals the length allocated.
  if (p != nullptr) std::memset(p, 0, static_cast<size_t>(count) * size);
  return p;
}

void* obk_pool_alloc(obk_handle* handle, uint32_t size) {
  return obk_internal::pool_alloc(handle, size);
}

void* obk_pool_alloc_array(obk_handle* handle, uint32_t count, uint32_t size) {
  if (obk_internal::array_size_overflows(count, size)) {
    obk_set_error(OBK_ERR_MEMORY);
    return nullptr;
  }
  return obk_pool_alloc(handle, count * size);
}

void* obk_pool_zalloc(obk_handle* handle, uint32_t size) {
  return obk_internal::pool_zalloc(handle, size);
}

void* obk_pool_zalloc_array(obk_handle* handle, uint32_t count, uint32_t size) {
  void* p = obk_pool_alloc_array(handle, count, size);
  // The array allocation does not clear its block, so that is done here, and skipped on failure.
  if (p != nullptr) std::memset(p, 0, static_cast<size_t>(count) * size);
  return p;
}

void obk_pool_release(obk_handle* handle, void* object) {
  chunk_pool_free_to(handle->memory, object);
}

// The high byte goes first, so 0x01020304 is written as 01 02 03 04; a short write returns false.
bool obk_write_be32(uint32_t value, obk_handle* handle) {
  uint8_t bytes[4];
  obk_put_be32(value, bytes);
  return obk_write(bytes, 4, handle) == 4;
}
