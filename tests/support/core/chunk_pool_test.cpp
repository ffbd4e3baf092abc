/*
 * Checks a pool that hands out memory from a list of chunks and can roll back to an earlier
 * object. The newest chunk heads the list, while free_ptr and bytes_left describe the current
 * small chunk. A big request that does not fit gets its own chunk, whose saved_free remembers
 * where small objects stood. Rolling back frees the given object and whatever was allocated after
 * it. The tests look at these fields directly, and the random ones compare the pool with a simple
 * model.
 */
#include "support/chunk_pool.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

namespace {

constexpr size_t A = CHUNK_POOL_ALIGN;
// The room for objects in a fresh small chunk, once its header is taken off.
constexpr size_t DATA = CHUNK_POOL_CHUNK_SIZE - CHUNK_POOL_HEADER_SIZE;

uintptr_t addr(const void* p) { return reinterpret_cast<uintptr_t>(p); }

struct Pool {
  chunk_pool* p = chunk_pool_create();
  // Frees the pool even when a failed ASSERT leaves the test early.
  ~Pool() { chunk_pool_free(p); }
};

// Uses up the current small chunk until exactly `left` bytes remain.
void fill_to(chunk_pool* pool, uint32_t left) {
  ASSERT_GE(pool->bytes_left, left);
  // Requests are rounded up to the alignment, so left must be a multiple of A for the count to
  // come out exactly. The request equals part of the remaining room, so it is served from the
  // current chunk whatever its size.
  if (pool->bytes_left > left) ASSERT_NE(chunk_pool_alloc(pool, pool->bytes_left - left), nullptr);
  ASSERT_EQ(pool->bytes_left, left);
}

TEST(ChunkPool, CreateStartsWithOneEmptySmallChunk) {
  Pool pool;
  ASSERT_NE(pool.p, nullptr);
  EXPECT_EQ(pool.p->bytes_left, DATA);
  ASSERT_NE(pool.p->chunks, nullptr);
  EXPECT_EQ(pool.p->chunks->next, nullptr);
  // A null saved_free marks a chunk of small objects. In a big object's chunk it is set.
  EXPECT_EQ(pool.p->chunks->saved_free, nullptr);
  // Objects start right after the header, so its size must keep them aligned.
  EXPECT_EQ(CHUNK_POOL_HEADER_SIZE % A, 0u);
}

TEST(ChunkPool, SizesRoundToAlignmentAndZeroGivesDistinctObjects) {
  Pool pool;
  void* z1 = chunk_pool_alloc(pool.p, 0);
  void* z2 = chunk_pool_alloc(pool.p, 0);
  ASSERT_NE(z1, nullptr);
  // A zero-sized request still uses one alignment unit, which gives it an address of its own.
  EXPECT_EQ(addr(z2) - addr(z1), A);
  for (size_t n = 1; n <= 3 * A; n++) {
    const uint32_t before = pool.p->bytes_left;
    void* p = chunk_pool_alloc(pool.p, n);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(addr(p) % A, 0u) << n;
    // The size is rounded up to a multiple of A. With an A of 8, for example, a request of 9 would
    // take 16 bytes.
    EXPECT_EQ(before - pool.p->bytes_left, (n + A - 1) / A * A) << n;
    std::memset(p, 0xab, n);
  }
}

TEST(ChunkPool, BigRequestsThatDoNotFitGetAChunkOfTheirOwn) {
  // Requests just below the big-object size that round up to it.
  for (size_t n = CHUNK_POOL_BIG_OBJECT - A + 1; n <= CHUNK_POOL_BIG_OBJECT; n++) {
    Pool pool;
    // One alignment unit less than the rounded size is left, so none of these requests fits.
    fill_to(pool.p, CHUNK_POOL_BIG_OBJECT - A);
    char* free_before = pool.p->free_ptr;
    chunk_pool_chunk* small = pool.p->chunks;
    void* big = chunk_pool_alloc(pool.p, n);
    ASSERT_NE(big, nullptr);
    EXPECT_EQ(pool.p->chunks->saved_free, free_before) << n;
    EXPECT_EQ(pool.p->chunks->next, small);
    EXPECT_EQ(pool.p->free_ptr, free_before) << "small objects stay in the current chunk";
    std::memset(big, 1, n);
    // The big chunk is now at the head of the list, but the next small object still goes into the
    // older chunk.
    EXPECT_EQ(chunk_pool_alloc(pool.p, 8), free_before);
  }
}

TEST(ChunkPool, SmallRequestThatDoesNotFitStartsANewSmallChunk) {
  Pool pool;
  // The request below is one unit larger than the room left and one unit under the big size, so it
  // must open a new small chunk. The tail of the old one is given up.
  fill_to(pool.p, CHUNK_POOL_BIG_OBJECT - 2 * A);
  chunk_pool_chunk* old = pool.p->chunks;
  void* p = chunk_pool_alloc(pool.p, CHUNK_POOL_BIG_OBJECT - A);
  ASSERT_NE(p, nullptr);
  EXPECT_NE(pool.p->chunks, old);
  EXPECT_EQ(pool.p->chunks->saved_free, nullptr);
  EXPECT_EQ(pool.p->chunks->next, old);
  EXPECT_EQ(pool.p->bytes_left, DATA - (CHUNK_POOL_BIG_OBJECT - A));
}

// Aligned objects mixed with odd-sized ones: each starts on its boundary,
// lies whole inside a chunk (many chunks fill up on the way), overlaps
// nothing before it, and a roll-back to one reuses its place.
TEST(ChunkPool, AlignedObjectsStartOnTheirBoundary) {
  Pool pool;
  std::vector<std::pair<char*, size_t>> objects;
  for (int i = 0; i < 200; ++i) {
    // Sizes from 1 to 40 keep moving the free position off the 64-byte boundary.
    ASSERT_NE(chunk_pool_alloc(pool.p, 1 + i % 40), nullptr);
    auto* p = static_cast<char*>(chunk_pool_alloc_aligned(pool.p, 128, 64));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(addr(p) % 64, 0u);
    EXPECT_LE(addr(p) + 128, addr(pool.p->free_ptr));
    std::memset(p, i, 128);
    // The second value is the fill byte, not a size. It stays below 200 and so fits in a byte.
    objects.emplace_back(p, i);
  }
  for (const auto& [p, fill] : objects)
    for (size_t k = 0; k < 128; ++k) ASSERT_EQ(static_cast<unsigned char>(p[k]), fill);
  char* last = objects.back().first;
  chunk_pool_free_to(pool.p, last);
  // The roll-back puts the free position on the object itself, which is already aligned, so no
  // padding is added.
  EXPECT_EQ(chunk_pool_alloc_aligned(pool.p, 128, 64), last);
}

TEST(ChunkPool, BigRequestThatFitsIsServedFromTheChunk) {
  Pool pool;
  char* free_before = pool.p->free_ptr;
  // Size alone does not earn an own chunk: a big request that fits is taken from the current one.
  EXPECT_EQ(chunk_pool_alloc(pool.p, 1000), free_before);
  EXPECT_EQ(pool.p->chunks->next, nullptr);
}

TEST(ChunkPool, SizesThatWrapGiveNullAndLeaveThePoolAlone) {
  Pool pool;
  char* free_before = pool.p->free_ptr;
  // These sizes overflow at different steps. The first passes 32 bits when rounded up, the second
  // when the header is added, the third becomes 0 if cut to 32 bits, and SIZE_MAX wraps even in
  // size_t.
  for (size_t n : {size_t{UINT32_MAX}, size_t{UINT32_MAX} - CHUNK_POOL_HEADER_SIZE + 1,
                   size_t{UINT32_MAX} + 1, SIZE_MAX}) {
    EXPECT_EQ(chunk_pool_alloc(pool.p, n), nullptr) << n;
    EXPECT_EQ(pool.p->free_ptr, free_before);
    EXPECT_EQ(pool.p->bytes_left, DATA);
  }
}

TEST(ChunkPool, FreeToASmallBlockReusesItsPlace) {
  Pool pool;
  chunk_pool_alloc(pool.p, 16);
  void* b = chunk_pool_alloc(pool.p, 24);
  for (int i = 0; i < 500; i++) ASSERT_NE(chunk_pool_alloc(pool.p, 40), nullptr);  // several chunks
  ASSERT_NE(chunk_pool_alloc(pool.p, 3000), nullptr);
  // Both the later small chunks and the 3000-byte object go, leaving the chunk that holds b.
  chunk_pool_free_to(pool.p, b);
  EXPECT_EQ(pool.p->chunks->next, nullptr) << "only the first chunk is left";
  EXPECT_EQ(chunk_pool_alloc(pool.p, 24), b);
}

TEST(ChunkPool, FreeToABigBlockResumesWhereSmallObjectsStood) {
  Pool pool;
  fill_to(pool.p, 13 * A);
  char* resume = pool.p->free_ptr;
  void* big = chunk_pool_alloc(pool.p, 2000);
  for (int i = 0; i < 300; i++) ASSERT_NE(chunk_pool_alloc(pool.p, 64), nullptr);
  ASSERT_NE(chunk_pool_alloc(pool.p, 5000), nullptr);
  // The given object lies in its own chunk, which is freed too. The position comes from
  // saved_free, and bytes_left must again match the 13 units that remained at that moment.
  chunk_pool_free_to(pool.p, big);
  EXPECT_EQ(pool.p->free_ptr, resume);
  EXPECT_EQ(pool.p->bytes_left, 13 * A);
  EXPECT_EQ(pool.p->chunks->next, nullptr);
  EXPECT_EQ(chunk_pool_alloc(pool.p, 8), resume);
}

TEST(ChunkPool, FreeToKeepsBigObjectsMadeBeforeTheBlock) {
  Pool pool;
  // Rounded down to a multiple of A, as fill_to needs.
  fill_to(pool.p, 1000 / A * A);
  auto* before = static_cast<char*>(chunk_pool_alloc(pool.p, 3000));  // does not fit: own chunk
  void* filler = chunk_pool_alloc(pool.p, 8);
  (void)filler;
  void* b = chunk_pool_alloc(pool.p, 8);
  ASSERT_NE(chunk_pool_alloc(pool.p, 3500), nullptr);  // made after b
  // The list alone does not show which big objects are older than b, as both their chunks precede
  // b's chunk. Their saved_free does: the 3000-byte object's lies before b, the later one's past
  // it.
  chunk_pool_free_to(pool.p, b);
  std::memset(before, 7, 3000);  // still alive (the sanitizer build checks)
  ASSERT_NE(pool.p->chunks->saved_free, nullptr);
  EXPECT_EQ(reinterpret_cast<char*>(pool.p->chunks) + CHUNK_POOL_HEADER_SIZE, before);
  ASSERT_NE(pool.p->chunks->next, nullptr);
  EXPECT_EQ(pool.p->chunks->next->saved_free, nullptr);
  EXPECT_EQ(pool.p->chunks->next->next, nullptr);
  EXPECT_EQ(chunk_pool_alloc(pool.p, 8), b);
}

TEST(ChunkPoolDeath, FreeToOfAForeignBlockAborts) {
  Pool pool;
  // A local variable lies in no chunk of the pool. The death test runs in a child process, so this
  // pool is still freed normally.
  int local = 0;
  EXPECT_DEATH(chunk_pool_free_to(pool.p, &local), "");
}

// Random allocations and roll-backs against a model: every object still
// live keeps its contents, and the sanitizer build catches any use of
// freed chunks or leak.
TEST(ChunkPool, RandomRollBacksKeepLiveObjectsIntact) {
  std::mt19937 rng(12345);
  Pool pool;
  struct Obj { unsigned char* p; size_t n; unsigned char fill; };
  // Kept in order of allocation, so rolling back to object k matches cutting the list to its first
  // k entries.
  std::vector<Obj> live;
  for (int step = 0; step < 20000; step++) {
    const unsigned r = rng() % 100;
    if (r < 3 && !live.empty()) {
      const size_t k = rng() % live.size();
      chunk_pool_free_to(pool.p, live[k].p);
      live.resize(k);
    } else {
      // About 5 in 100 steps ask for 400 to 4,399 bytes, the others for up to 199, zero included.
      // A roll-back drawn while nothing is live falls through to a big request.
      const size_t n = r < 8 ? 400 + rng() % 4000 : rng() % 200;
      auto* p = static_cast<unsigned char*>(chunk_pool_alloc(pool.p, n));
      ASSERT_NE(p, nullptr);
      ASSERT_EQ(addr(p) % A, 0u);
      const auto fill = static_cast<unsigned char>(step);
      std::memset(p, fill, n);
      live.push_back({p, n, fill});
    }
    // Checking the live objects costs time in proportion to their size, so it is done once in
    // 1,000 steps.
    if (step % 1000 == 0)
      for (const Obj& o : live)
        for (size_t i = 0; i < o.n; i++) ASSERT_EQ(o.p[i], o.fill);
  }
}

// Pools made and freed in turn, as the members of an archive are read:
// chunks that one pool gives up serve the pools made after it, and no
// object of a pool still open changes, whatever order the pools are freed
// in (the sanitizer build also catches a use of a chunk a pool gave up).
TEST(ChunkPool, PoolsFreedInTurnLeaveTheOthersIntact) {
  std::mt19937 rng(4242);
  struct Obj { unsigned char* p; size_t n; unsigned char fill; };
  // Has no destructor, so erasing or moving an entry never frees its pool. The test frees pools
  // explicitly.
  struct Open { chunk_pool* pool; std::vector<Obj> objs; };
  std::vector<Open> open;
  auto check = [](const Open& o) {
    for (const Obj& x : o.objs)
      for (size_t i = 0; i < x.n; i++) ASSERT_EQ(x.p[i], x.fill);
  };
  for (int step = 0; step < 30000; step++) {
    const unsigned r = rng() % 100;
    // Testing for an empty list first also keeps the later branches from taking a remainder by
    // zero.
    if (open.empty() || r < 4) {
      chunk_pool* p = chunk_pool_create();
      ASSERT_NE(p, nullptr);
      open.push_back({p, {}});
    } else if (r < 8) {
      const size_t k = rng() % open.size();
      // Contents are checked just before the pool goes, since they cannot be read afterwards.
      check(open[k]);
      chunk_pool_free(open[k].pool);
      open.erase(open.begin() + static_cast<std::ptrdiff_t>(k));
    } else if (r < 10) {
      Open& o = open[rng() % open.size()];
      if (!o.objs.empty()) {
        const size_t k = rng() % o.objs.size();
        chunk_pool_free_to(o.pool, o.objs[k].p);
        o.objs.resize(k);
      }
    } else {
      Open& o = open[rng() % open.size()];
      const size_t n = r < 14 ? 400 + rng() % 5000 : rng() % 300;
      auto* p = static_cast<unsigned char*>(chunk_pool_alloc(o.pool, n));
      ASSERT_NE(p, nullptr);
      const auto fill = static_cast<unsigned char>(step);
      std::memset(p, fill, n);
      o.objs.push_back({p, n, fill});
    }
    if (step % 2000 == 0)
      for (const Open& o : open) check(o);
  }
  // Pools still open at the end get a last check while the earlier ones in the list are already
  // freed.
  for (const Open& o : open) {
    check(o);
    chunk_pool_free(o.pool);
  }
}

}  // namespace
