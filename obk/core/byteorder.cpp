// Fixed-width readers and writers in either byte order, arbitrary-width
// fields, LEB128 and a few small shared routines.
#include <bit>
#include <cstdio>

#include "obk/obk.h"

namespace {

const uint8_t* bytes(const void* p) { return static_cast<const uint8_t*>(p); }
uint8_t* bytes(void* p) { return static_cast<uint8_t*>(p); }

// Folds bytes in from the lowest address, so the first ends up most significant: 12 34 (hex) gives
// 0x12, then 0x1234. n must stay within 0 to 8, as a ninth byte would push the first out of v.
uint64_t get_be(const void* p, int n) {
  uint64_t v = 0;
  for (int i = 0; i < n; ++i) v = (v << 8) | bytes(p)[i];
  return v;
}
uint64_t get_le(const void* p, int n) {
  uint64_t v = 0;
  // Walks down from the last byte so that p[0] is folded in last and lands in the low eight bits.
  for (int i = n - 1; i >= 0; --i) v = (v << 8) | bytes(p)[i];
  return v;
}
// Stores the low byte of v at the highest address and works back. Bits above n bytes are dropped:
// 0x12345678 with n = 3 stores 34 56 78.
void put_be(uint64_t v, void* p, int n) {
  for (int i = n - 1; i >= 0; --i, v >>= 8) bytes(p)[i] = static_cast<uint8_t>(v);
}
void put_le(uint64_t v, void* p, int n) {
  for (int i = 0; i < n; ++i, v >>= 8) bytes(p)[i] = static_cast<uint8_t>(v);
}

}  // namespace

uint64_t obk_get_be64(const void* p) { return get_be(p, 8); }
uint64_t obk_get_le64(const void* p) { return get_le(p, 8); }
int64_t obk_get_signed_be64(const void* p) { return static_cast<int64_t>(get_be(p, 8)); }
int64_t obk_get_signed_le64(const void* p) { return static_cast<int64_t>(get_le(p, 8)); }
void obk_put_be64(uint64_t v, void* p) { put_be(v, p, 8); }
void obk_put_le64(uint64_t v, void* p) { put_le(v, p, 8); }
uint32_t obk_get_be32(const void* p) { return static_cast<uint32_t>(get_be(p, 4)); }
uint32_t obk_get_le32(const void* p) { return static_cast<uint32_t>(get_le(p, 4)); }
int32_t obk_get_signed_be32(const void* p) { return static_cast<int32_t>(get_be(p, 4)); }
int32_t obk_get_signed_le32(const void* p) { return static_cast<int32_t>(get_le(p, 4)); }
void obk_put_be32(uint32_t v, void* p) { put_be(v, p, 4); }
void obk_put_le32(uint32_t v, void* p) { put_le(v, p, 4); }
uint32_t obk_get_be24(const void* p) { return static_cast<uint32_t>(get_be(p, 3)); }
uint32_t obk_get_le24(const void* p) { return static_cast<uint32_t>(get_le(p, 3)); }
void obk_put_be24(uint32_t v, void* p) { put_be(v, p, 3); }
void obk_put_le24(uint32_t v, void* p) { put_le(v, p, 3); }
uint32_t obk_get_be16(const void* p) { return static_cast<uint32_t>(get_be(p, 2)); }
uint32_t obk_get_le16(const void* p) { return static_cast<uint32_t>(get_le(p, 2)); }
// The cast through int16_t carries the sign: FF FE reads as 0xFFFE and becomes -2, where a direct
// cast to int32_t would give 65534.
int32_t obk_get_signed_be16(const void* p) { return static_cast<int16_t>(get_be(p, 2)); }
int32_t obk_get_signed_le16(const void* p) { return static_cast<int16_t>(get_le(p, 2)); }
void obk_put_be16(uint32_t v, void* p) { put_be(v, p, 2); }
void obk_put_le16(uint32_t v, void* p) { put_le(v, p, 2); }

uint64_t obk_get_bits(const void* p, int bits, bool big_endian) {
  // The negative test is needed beside the remainder test, since -8 % 8 is also 0. A width of 0
  // passes, reads nothing and returns 0.
  if (bits % 8 != 0 || bits < 0 || bits > 64)
    _obk_abort_internal("obk/byteorder", __LINE__, "obk_get_bits");
  return big_endian ? get_be(p, bits / 8) : get_le(p, bits / 8);
}

void obk_put_bits(uint64_t value, void* p, int bits, bool big_endian) {
  if (bits % 8 != 0 || bits < 0 || bits > 64)
    _obk_abort_internal("obk/byteorder", __LINE__, "obk_put_bits");
  if (big_endian) put_be(value, p, bits / 8);
  else put_le(value, p, bits / 8);
}

namespace {

// Reads one LEB128 value; `end` null means no bound.  Groups at bit 32 and
// above add nothing to the 32-bit result.
uint32_t read_leb(const uint8_t* p, uint32_t* length, bool is_signed, const uint8_t* end) {
  uint32_t result = 0;
  unsigned shift = 0;
  uint32_t n = 0;
  uint8_t byte = 0;
  // Without a bound, only a byte with its top bit clear ends the loop. Reaching end first leaves
  // the groups read so far, and n counts just those bytes.
  while (end == nullptr || p < end) {
    byte = *p++;
    ++n;
    // Shifting a 32-bit value by 32 or more is undefined, hence the guard. The fifth group, at
    // shift 28, keeps only its low four bits.
    if (shift < 32) result |= static_cast<uint32_t>(byte & 0x7f) << shift;
    shift += 7;
    if ((byte & 0x80) == 0) break;
  }
  // Bit 6 of the last group is the sign: the single byte 0x7f leaves shift at 7, and filling the
  // bits from 7 up gives -1. After five groups shift is 35 and no bits remain to fill.
  if (is_signed && n > 0 && shift < 32 && (byte & 0x40) != 0) result |= ~0u << shift;
  if (length != nullptr) *length = n;
  return result;
}

}  // namespace

uint32_t _obk_read_leb128(obk_handle*, const uint8_t* p, uint32_t* length) {
  return read_leb(p, length, false, nullptr);
}

int32_t _obk_read_signed_leb128(obk_handle*, const uint8_t* p, uint32_t* length) {
  return static_cast<int32_t>(read_leb(p, length, true, nullptr));
}

uint32_t _obk_read_leb128_bounded(obk_handle*, const uint8_t* p, uint32_t* length,
                                  bool is_signed, const uint8_t* end) {
  return read_leb(p, length, is_signed, end);
}

// Rounds up, so 6 gives 3. The compression header parser relies on this to refuse alignments that
// are not powers of two: 1 << 3 is 8, not 6.
unsigned obk_log2(uint32_t n) {
  // The smallest r with 2^r >= n: the bit length of n - 1 (0 for 0 and 1).
  return n <= 1 ? 0 : static_cast<unsigned>(std::bit_width(n - 1));
}

bool _obk_is_local_label_generic(obk_handle* handle, const char* name) {
  char local = handle->target->symbol_leading_char == '_' ? 'L' : '.';
  return name[0] == local;
}

void _obk_warn_deprecated(const char* what, const char* file, int line, const char* function) {
  // Gathers the complements of the function addresses seen. A repeated address fills every bit and
  // stays silent: in four bits, 1010 leaves mask 0101, and their OR is 1111. Another address whose
  // clear bits are all covered is silent too.
  static uintptr_t mask = 0;
  uintptr_t f = reinterpret_cast<uintptr_t>(function);
  if ((f | mask) != ~static_cast<uintptr_t>(0)) {
    // Pushes out pending normal output first, so the warning follows it when both streams share a
    // destination.
    std::fflush(stdout);
    if (function != nullptr)
      std::fprintf(stderr, "Deprecated %s called at %s line %d in %s\n", what, file, line,
                   function);
    else
      std::fprintf(stderr, "Deprecated %s called\n", what);
    std::fflush(stderr);
  }
  mask |= ~f;
}
