// Chunk pool: small objects carved from 4,064-byte chunks, big ones in a
// chunk each, everything released by walking the chunk list once.
#include "support/chunk_pool.h"

#include <cstdint>
#include <cstdlib>

#if defined(__SANITIZE_ADDRESS__)
#define VT_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VT_ASAN 1
#endif
#endif
#ifdef VT_ASAN
#include <sanitizer/asan_interface.h>
#define VT_POISON(p, n) ASAN_POISON_MEMORY_REGION(p, n)
#define VT_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION(p, n)
#else
#define VT_POISON(p, n) ((void)(p), (void)(n))
#define VT_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

namespace {

char* chunk_data(chunk_pool_chunk* chunk) {
  return reinterpret_cast<char*>(chunk) + CHUNK_POOL_HEADER_SIZE;
}

uintptr_t address(const void* p) { return reinterpret_cast<uintptr_t>(p); }

bool is_small(const chunk_pool_chunk* chunk) { return chunk->saved_free == nullptr; }

// Whether the chunk holds the block (see chunk_pool_free_to).
bool chunk_holds(chunk_pool_chunk* chunk, const void* block) {
  if (is_small(chunk))
    return address(chunk) < address(block) &&
           address(block) < address(chunk) + CHUNK_POOL_CHUNK_SIZE;
  return block == chunk_data(chunk);
}

// Small chunks that pools have freed wait here for the next pool: reading
// an archive makes and frees the same few chunks for every member, and
// taking one from this list costs far less than a malloc and a free.  The
// list is short, so that it never holds much memory.  Under the address
// sanitizer the data of a waiting chunk is poisoned, so that a use of
// freed pool memory is still caught; its header stays readable, so that
// the leak checker follows the list from chunk to chunk.
constexpr unsigned kSpareLimit = 32;
chunk_pool_chunk* spare_chunks = nullptr;
unsigned spare_count = 0;

chunk_pool_chunk* new_small_chunk() {
  chunk_pool_chunk* chunk = spare_chunks;
  if (chunk == nullptr) return static_cast<chunk_pool_chunk*>(std::malloc(CHUNK_POOL_CHUNK_SIZE));
  VT_UNPOISON(chunk_data(chunk), CHUNK_POOL_CHUNK_SIZE - CHUNK_POOL_HEADER_SIZE);
  spare_chunks = chunk->next;
  --spare_count;
  return chunk;
}

void release_chunk(chunk_pool_chunk* chunk) {
  if (!is_small(chunk) || spare_count >= kSpareLimit) {
    std::free(chunk);
    return;
  }
  chunk->next = spare_chunks;
  spare_chunks = chunk;
  ++spare_count;
  VT_POISON(chunk_data(chunk), CHUNK_POOL_CHUNK_SIZE - CHUNK_POOL_HEADER_SIZE);
}

}  // namespace

chunk_pool* chunk_pool_create() {
  auto* pool = static_cast<chunk_pool*>(std::malloc(sizeof(chunk_pool)));
  if (!pool) return nullptr;
  auto* chunk = new_small_chunk();
  if (!chunk) {
    std::free(pool);
    return nullptr;
  }
  chunk->next = nullptr;
  chunk->saved_free = nullptr;
  pool->chunks = chunk;
  pool->free_ptr = chunk_data(chunk);
  pool->bytes_left = static_cast<uint32_t>(CHUNK_POOL_CHUNK_SIZE - CHUNK_POOL_HEADER_SIZE);
  return pool;
}

void* chunk_pool_alloc_new_chunk(chunk_pool* pool, size_t n) {
  // Sizes are 32-bit quantities: a request whose rounded size plus the
  // header does not fit in 32 bits is refused before malloc sees it.
  const uint64_t rounded = n == 0 ? CHUNK_POOL_ALIGN
                                  : (uint64_t{n} + CHUNK_POOL_ALIGN - 1) & ~uint64_t{CHUNK_POOL_ALIGN - 1};
  if (n > UINT32_MAX || rounded + CHUNK_POOL_HEADER_SIZE > UINT32_MAX) return nullptr;
  const auto len = static_cast<uint32_t>(rounded);

  if (len <= pool->bytes_left) {
    char* result = pool->free_ptr;
    pool->free_ptr += len;
    pool->bytes_left -= len;
    return result;
  }
  if (len >= CHUNK_POOL_BIG_OBJECT) {
    auto* chunk = static_cast<chunk_pool_chunk*>(std::malloc(CHUNK_POOL_HEADER_SIZE + len));
    if (!chunk) return nullptr;
    chunk->next = pool->chunks;
    chunk->saved_free = pool->free_ptr;
    pool->chunks = chunk;
    return chunk_data(chunk);
  }
  auto* chunk = new_small_chunk();
  if (!chunk) return nullptr;
  chunk->next = pool->chunks;
  chunk->saved_free = nullptr;
  pool->chunks = chunk;
  char* result = chunk_data(chunk);
  pool->free_ptr = result + len;
  pool->bytes_left = static_cast<uint32_t>(CHUNK_POOL_CHUNK_SIZE - CHUNK_POOL_HEADER_SIZE - len);
  return result;
}

void chunk_pool_free(chunk_pool* pool) {
  if (!pool) return;
  for (chunk_pool_chunk* chunk = pool->chunks; chunk;) {
    chunk_pool_chunk* next = chunk->next;
    release_chunk(chunk);
    chunk = next;
  }
  std::free(pool);
}

void chunk_pool_free_to(chunk_pool* pool, void* block) {
  chunk_pool_chunk* holder = pool->chunks;
  chunk_pool_chunk* newer_small = nullptr;  // last small chunk passed over
  for (; holder && !chunk_holds(holder, block); holder = holder->next)
    if (is_small(holder)) newer_small = holder;
  if (!holder) std::abort();

  if (!is_small(holder)) {
    // Everything made from the holder onward goes; allocation resumes where
    // it stood when the big object was made.
    char* saved = holder->saved_free;
    chunk_pool_chunk* head = holder->next;
    for (chunk_pool_chunk* chunk = pool->chunks; chunk != head;) {
      chunk_pool_chunk* next = chunk->next;
      release_chunk(chunk);
      chunk = next;
    }
    pool->chunks = head;
    chunk_pool_chunk* small = head;
    while (!is_small(small)) small = small->next;
    pool->free_ptr = saved;
    pool->bytes_left = static_cast<uint32_t>(address(small) + CHUNK_POOL_CHUNK_SIZE - address(saved));
    return;
  }

  // Chunks newer than the newer small chunk were all made after the block.
  // Between it and the holder only big chunks remain; those made while the
  // free pointer still stood at or before the block stay.
  chunk_pool_chunk* chunk = pool->chunks;
  if (newer_small) {
    for (chunk_pool_chunk* stop = newer_small->next; chunk != stop;) {
      chunk_pool_chunk* next = chunk->next;
      release_chunk(chunk);
      chunk = next;
    }
  }
  chunk_pool_chunk* head = nullptr;
  chunk_pool_chunk** link = &head;
  while (chunk != holder) {
    chunk_pool_chunk* next = chunk->next;
    if (address(chunk->saved_free) > address(block)) {
      release_chunk(chunk);
    } else {
      *link = chunk;
      link = &chunk->next;
    }
    chunk = next;
  }
  *link = holder;
  pool->chunks = head;
  pool->free_ptr = static_cast<char*>(block);
  pool->bytes_left = static_cast<uint32_t>(address(holder) + CHUNK_POOL_CHUNK_SIZE - address(block));
}
