#pragma once
// Chunk pool: many small objects carved out of large malloc'd chunks,
// released all at once (chunk_pool_free) or back to an earlier object
// (chunk_pool_free_to).  Every open object file keeps its records in one.
//
// Allocation returns null when memory runs out or the size would wrap; the
// caller decides what that means.  Objects are aligned to CHUNK_POOL_ALIGN
// relative to their chunk and are not cleared.
#include <cstddef>
#include <cstdint>

struct chunk_pool_chunk {
  chunk_pool_chunk* next;  // the chunk made before this one
  char* saved_free;        // null: small-object chunk; else the pool's free
                           // pointer when this big-object chunk was made
};

struct chunk_pool {
  char* free_ptr;               // next small object goes here
  uint32_t bytes_left;          // free bytes behind free_ptr
  chunk_pool_chunk* chunks;     // newest chunk first
};

// The strictest alignment of a pointer or a double on this host.
inline constexpr size_t CHUNK_POOL_ALIGN =
    alignof(void*) > alignof(double) ? alignof(void*) : alignof(double);
// Header of every chunk, rounded so that the data behind it stays aligned.
inline constexpr size_t CHUNK_POOL_HEADER_SIZE =
    (sizeof(chunk_pool_chunk) + CHUNK_POOL_ALIGN - 1) & ~(CHUNK_POOL_ALIGN - 1);
// A small-object chunk in all, header included (one page less malloc's own
// bookkeeping).
inline constexpr size_t CHUNK_POOL_CHUNK_SIZE = 4096 - 32;
// Objects this large (after rounding) that do not fit get a chunk each.
inline constexpr size_t CHUNK_POOL_BIG_OBJECT = 512;

chunk_pool* chunk_pool_create();
// Allocation that needs a new chunk (or refuses the size); see below.
void* chunk_pool_alloc_new_chunk(chunk_pool* pool, size_t n);
// n usable bytes, or null.  Sizes that cannot be represented together with
// the chunk header in 32 bits give null without asking malloc.  The common
// case, carving from the current chunk, is inline: an object file's reader
// allocates several records per section.
inline void* chunk_pool_alloc(chunk_pool* pool, size_t n) {
  const size_t rounded = n == 0 ? CHUNK_POOL_ALIGN : (n + CHUNK_POOL_ALIGN - 1) & ~(CHUNK_POOL_ALIGN - 1);
  if (n < CHUNK_POOL_CHUNK_SIZE && rounded <= pool->bytes_left) {
    char* result = pool->free_ptr;
    pool->free_ptr += rounded;
    pool->bytes_left -= static_cast<uint32_t>(rounded);
    return result;
  }
  return chunk_pool_alloc_new_chunk(pool, n);
}
// n usable bytes at an address that is a multiple of align (a power of two
// up to 256; n below CHUNK_POOL_BIG_OBJECT), or null.  The bytes skipped to
// get there stay unused.
inline void* chunk_pool_alloc_aligned(chunk_pool* pool, size_t n, size_t align) {
  const size_t pad = (0 - reinterpret_cast<uintptr_t>(pool->free_ptr)) & (align - 1);
  const size_t rounded = (n + CHUNK_POOL_ALIGN - 1) & ~(CHUNK_POOL_ALIGN - 1);
  if (pad + rounded > pool->bytes_left) {
    // A new chunk: room enough to move up to the boundary in it.
    auto* p = static_cast<char*>(chunk_pool_alloc_new_chunk(pool, n + align - 1));
    if (p == nullptr) return nullptr;
    return p + ((0 - reinterpret_cast<uintptr_t>(p)) & (align - 1));
  }
  pool->free_ptr += pad;
  pool->bytes_left -= static_cast<uint32_t>(pad);
  return chunk_pool_alloc(pool, n);
}
void chunk_pool_free(chunk_pool* pool);
// Releases block and everything allocated after it; the next allocation
// reuses block's place.  A block the pool does not hold aborts.
void chunk_pool_free_to(chunk_pool* pool, void* block);
