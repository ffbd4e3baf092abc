// Byte-order readers and writers, bit fields, LEB128 and obk_log2.
#include <gtest/gtest.h>

#include "obk/obk.h"

namespace {

TEST(ObkByteOrder, FixedWidthReaders) {
  const uint8_t b[] = {0x34, 0x12, 0xff, 0xfe, 0x01, 0x02, 0x03, 0x80, 0, 0, 0, 0, 0, 0, 0, 0x81};
  EXPECT_EQ(obk_get_le16(b), 0x1234u);
  EXPECT_EQ(obk_get_be16(b), 0x3412u);
  // The same two bytes, ff fe, are 0xfffe read big-endian and 0xfeff read little-endian, hence -2
  // and -257.
  EXPECT_EQ(obk_get_signed_be16(b + 2), -2);
  EXPECT_EQ(obk_get_signed_le16(b + 2), -257);
  EXPECT_EQ(obk_get_le24(b + 4), 0x30201u);
  EXPECT_EQ(obk_get_be24(b + 4), 0x10203u);
  EXPECT_EQ(obk_get_be32(b), 0x3412fffeu);
  EXPECT_EQ(obk_get_signed_le32(b + 4), static_cast<int32_t>(0x80030201u));
  EXPECT_EQ(obk_get_be64(b + 8), 0x81u);
  EXPECT_EQ(obk_get_signed_le64(b + 8), static_cast<int64_t>(0x8100000000000000ull));
}

TEST(ObkByteOrder, WritersStoreExactlyTheField) {
  uint8_t b[9] = {};
  // A marker behind the three bytes written next: a 24-bit store that touched a fourth byte would
  // change it.
  b[3] = 0xaa;
  obk_put_be24(0x010203, b);
  EXPECT_EQ(b[0], 1);
  EXPECT_EQ(b[2], 3);
  EXPECT_EQ(b[3], 0xaa);
  obk_put_le32(0x11223344, b);
  EXPECT_EQ(b[0], 0x44);
  EXPECT_EQ(b[3], 0x11);
  obk_put_be64(0x0102030405060708ull, b);
  EXPECT_EQ(b[7], 8);
  EXPECT_EQ(b[8], 0);
  obk_put_le16(0xbeef, b + 7);
  EXPECT_EQ(obk_get_le16(b + 7), 0xbeefu);
}

TEST(ObkByteOrder, BitFields) {
  const uint8_t b[] = {0x01, 0x02, 0x03};
  EXPECT_EQ(obk_get_bits(b, 24, true), 0x10203u);
  EXPECT_EQ(obk_get_bits(b, 24, false), 0x30201u);
  uint8_t out[3];
  obk_put_bits(0x10203, out, 24, true);
  EXPECT_EQ(out[0], 1);
  // A width that is not a whole number of bytes ends the process with status 1. The check runs in
  // a child process, so the test itself goes on.
  EXPECT_EXIT(obk_get_bits(b, 12, true), ::testing::ExitedWithCode(1), "in obk_get_bits");
  EXPECT_EXIT(obk_put_bits(0, out, 12, true), ::testing::ExitedWithCode(1), "in obk_put_bits");
}

TEST(ObkByteOrder, Leb128) {
  uint32_t len = 0;
  // Seven bits a byte, lowest first: 1 + (1 << 7) = 129.
  const uint8_t a[] = {0x81, 0x01};
  EXPECT_EQ(_obk_read_leb128(nullptr, a, &len), 129u);
  EXPECT_EQ(len, 2u);
  // Bit 6 of the last byte is the sign, so a lone 0x7f is -1.
  const uint8_t m1[] = {0x7f};
  EXPECT_EQ(_obk_read_signed_leb128(nullptr, m1, &len), -1);
  EXPECT_EQ(len, 1u);
  // Bits beyond the 32nd are dropped, but the length still counts all six bytes, so a caller can
  // step over the number.
  const uint8_t six[] = {0xff, 0xff, 0xff, 0xff, 0xff, 0x01};
  EXPECT_EQ(_obk_read_leb128(nullptr, six, &len), 0xffffffffu);
  EXPECT_EQ(len, 6u);
  // Both bytes say that more follow, so only the bound stops the read: after one byte, or before
  // the first.
  const uint8_t cut[] = {0x80, 0x80};
  EXPECT_EQ(_obk_read_leb128_bounded(nullptr, cut, &len, false, cut + 1), 0u);
  EXPECT_EQ(len, 1u);
  EXPECT_EQ(_obk_read_leb128_bounded(nullptr, cut, &len, false, cut), 0u);
  EXPECT_EQ(len, 0u);
  const uint8_t neg[] = {0x80, 0x7f};  // -128
  EXPECT_EQ(static_cast<int32_t>(_obk_read_leb128_bounded(nullptr, neg, nullptr, true, neg + 2)),
            -128);
}

TEST(ObkByteOrder, Log2) {
  const uint32_t in[] = {0, 1, 2, 3, 4, 5, 0x80000000u, 0x80000001u};
  // The result is rounded up, so 3 gives 2 and 5 gives 3. Zero gives 0, and anything above 2^31
  // gives 32.
  const unsigned out[] = {0, 0, 1, 2, 2, 3, 31, 32};
  for (size_t i = 0; i < std::size(in); ++i) EXPECT_EQ(obk_log2(in[i]), out[i]) << in[i];
}

}  // namespace

namespace {

TEST(ObkSmallRoutines, LocalLabels) {
  obk_handle* h = _obk_new_handle();
  // The target's leading character decides the prefix of a local label: "L" with an underscore,
  // ".L" in the other case below.
  h->target = &i386_aout_vec;  // leading character "_"
  EXPECT_TRUE(_obk_is_local_label_generic(h, "L1"));
  EXPECT_FALSE(_obk_is_local_label_generic(h, ".L1"));
  h->target = &srec_vec;
  EXPECT_TRUE(_obk_is_local_label_generic(h, ".L1"));
  EXPECT_FALSE(_obk_is_local_label_generic(h, "L1"));
  _obk_delete_handle(h);
}

TEST(ObkSmallRoutines, DeprecationWarnsOncePerCaller) {
  testing::internal::CaptureStderr();
  // Callers already warned about are remembered between calls, so the order of these four matters:
  // the second is silent as a repeat, the fourth because of the null caller before it.
  _obk_warn_deprecated("obk_old", "a.c", 3, "caller_one");
  _obk_warn_deprecated("obk_old", "a.c", 3, "caller_one");
  _obk_warn_deprecated("obk_old", "a.c", 3, nullptr);  // silences all later warnings
  _obk_warn_deprecated("obk_old", "b.c", 4, "caller_two");
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Deprecated obk_old called at a.c line 3 in caller_one\nDeprecated obk_old called\n");
}

}  // namespace
