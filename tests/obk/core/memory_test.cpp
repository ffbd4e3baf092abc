// Library allocation: code 6 instead of exiting, the array overflow test,
// pool objects and roll-back.
#include <gtest/gtest.h>

#include <cstdlib>

#include "obk/obk.h"

namespace {

TEST(ObkMemory, HeapSizesOfTwoGigabytesAndMoreFail) {
  obk_set_error(OBK_ERR_NONE);
  // Sizes are unsigned 32-bit values, and 0x80000000 is the first one with the top bit set. Such a
  // request fails with a null pointer and an error code, so the caller has to test the result.
  EXPECT_EQ(obk_checked_malloc(0x80000000u), nullptr);
  EXPECT_EQ(obk_current_error(), OBK_ERR_MEMORY);
  obk_set_error(OBK_ERR_NONE);
  void* p = obk_checked_malloc(16);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(obk_checked_realloc(p, 0x90000000u), nullptr);
  EXPECT_EQ(obk_current_error(), OBK_ERR_MEMORY);
  p = obk_checked_realloc(p, 32);  // the old block stayed valid
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(obk_checked_realloc_or_free(p, 0x90000000u), nullptr);  // and is freed here
  auto* z = static_cast<unsigned char*>(obk_checked_malloc_zeroed_array(10, 3));
  ASSERT_NE(z, nullptr);
  for (int i = 0; i < 30; ++i) EXPECT_EQ(z[i], 0);
  std::free(z);
}

TEST(ObkMemory, ArrayOverflowTest) {
  obk_handle* h = _obk_new_handle();
  obk_set_error(OBK_ERR_NONE);
  // 65536 * 65536 is 2^32, which wraps to 0 in 32 bits and would otherwise look like an empty
  // request. The next pair gives 0xffffffff, which still fits.
  EXPECT_EQ(obk_pool_alloc_array(h, 65536, 65536), nullptr);
  EXPECT_EQ(obk_current_error(), OBK_ERR_MEMORY);
  obk_set_error(OBK_ERR_NONE);
  EXPECT_EQ(obk_pool_alloc_array(h, 65535, 65537), nullptr);  // passes the test, too big
  EXPECT_EQ(obk_current_error(), OBK_ERR_MEMORY);
  // The product 0x100010000 would wrap to 0x10000, a believable size for a block far too small.
  EXPECT_EQ(obk_checked_malloc_array(0x10000, 0x10001), nullptr);
  _obk_delete_handle(h);
}

TEST(ObkMemory, PoolObjectsAndRelease) {
  obk_handle* h = _obk_new_handle();
  void* a = obk_pool_alloc(h, 0);
  void* b = obk_pool_alloc(h, 0);
  EXPECT_NE(a, nullptr);
  EXPECT_NE(a, b);
  void* c = obk_pool_alloc(h, 24);
  obk_pool_alloc(h, 40);
  // Releasing c also gives up the 40-byte object allocated after it, so the next request of 24
  // bytes gets c's address again. The older a and b are not affected.
  obk_pool_release(h, c);
  EXPECT_EQ(obk_pool_alloc(h, 24), c);
  auto* z = static_cast<unsigned char*>(obk_pool_zalloc_array(h, 8, 4));
  for (int i = 0; i < 32; ++i) EXPECT_EQ(z[i], 0);
  _obk_delete_handle(h);
}

}  // namespace
