// Byte-order field readers and writers of the header editor.
#include <cstdlib>

#include "tarnel/hdrpatch/hdrpatch.h"

namespace {

// Widths are fixed by the header layout, so a bad one is a fault of ours.
void check_width(size_t available, int width) {
  if (width < 1 || width > 8 || static_cast<size_t>(width) > available) {
    hdrpatch_error("Unhandled data length: %d\n", width);
    std::abort();
  }
}

// The two pointers must change as a pair: select_field_byte_order sets both, and read_field64
// tells the order by comparing the reader alone.
field_reader current_reader = read_le_field;
field_writer current_writer = write_le_field;

}  // namespace

uint64_t read_le_field(std::span<const uint8_t> field, int width) {
  check_width(field.size(), width);
  uint64_t value = 0;
  // Goes from the last byte down, so field[0] ends lowest: bytes 34 12 at width 2 give 0x12, then
  // 0x1234.
  for (int i = width - 1; i >= 0; --i) value = value << 8 | field[i];
  return value;
}

uint64_t read_be_field(std::span<const uint8_t> field, int width) {
  check_width(field.size(), width);
  uint64_t value = 0;
  for (int i = 0; i < width; ++i) value = value << 8 | field[i];
  return value;
}

void write_le_field(std::span<uint8_t> field, uint64_t value, int width) {
  check_width(field.size(), width);
  for (int i = 0; i < width; ++i, value >>= 8) field[i] = static_cast<uint8_t>(value);
}

void write_be_field(std::span<uint8_t> field, uint64_t value, int width) {
  check_width(field.size(), width);
  for (int i = width - 1; i >= 0; --i, value >>= 8) field[i] = static_cast<uint8_t>(value);
}

void select_field_byte_order(bool big_endian) {
  current_reader = big_endian ? read_be_field : read_le_field;
  current_writer = big_endian ? write_be_field : write_le_field;
}

uint64_t read_field(std::span<const uint8_t> field, int width) {
  return current_reader(field, width);
}

void write_field(std::span<uint8_t> field, uint64_t value, int width) {
  current_writer(field, value, width);
}

int64_t read_signed_field(std::span<const uint8_t> field, int width) {
  uint64_t value = current_reader(field, width);
  // The reader has already aborted on a width outside 1 to 8, so this returns widths 5 to 8 as
  // read, without sign extension.
  if (width < 1 || width > 4) return static_cast<int64_t>(value);
  // Puts the field's sign bit at bit 63 so that the signed right shift copies it down: width 2
  // shifts by 48, and 0xfffe becomes -2.
  unsigned shift = 64 - 8 * static_cast<unsigned>(width);
  return static_cast<int64_t>(value << shift) >> shift;
}

uint64_t read_field64(std::span<const uint8_t> field) {
  check_width(field.size(), 8);
  uint64_t first = current_reader(field, 4), second = current_reader(field.subspan(4), 4);
  // The order also decides which half is high: little-endian bytes 01 00 00 00 00 00 00 00 give
  // first 1 and second 0, hence 1.
  bool big_endian = current_reader == read_be_field;
  return big_endian ? first << 32 | second : second << 32 | first;
}
