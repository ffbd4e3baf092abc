// Intel hex: text records of data bytes at 16-bit addresses inside a
// 20-bit segment window or a 32-bit linear window, and a start address.
// Reading makes one section of every run of contiguous data records and
// decodes a section's bytes on the first request; writing collects the
// stored contents in address order and writes the file at close.
#include <cstdio>
#include <cstring>
#include <vector>

#include "obk/core/link_slots.h"
#include "obk/core/vector_defaults.h"
#include "obk/formats/image_formats.h"
#include "obk/formats/text_formats.h"

using obk_text::byte_reader;
using obk_text::hex_pair;
using obk_text::is_hex_digit;

namespace {

using ihex_private_data = obk_text::chunk_list;

// The cast is unchecked, so it holds only while format_data is the chunk list that the vector's
// set_format slot creates.
ihex_private_data* private_of(obk_handle* h) {
  return static_cast<ihex_private_data*>(h->format_data);
}

// A negative c stands for the end of input: an error already recorded is kept, and truncation is
// recorded only when there is none. Callers cast file bytes to unsigned char first, so a byte of
// 0x80 or more is reported as a character and not mistaken for the end.
void ihex_bad_char(obk_handle* h, unsigned line, int c) {
  if (c < 0) {
    if (obk_current_error() == OBK_ERR_NONE) obk_set_error(OBK_ERR_TRUNCATED);
    return;
  }
  obk_text::shown_char shown(c);
  _obk_error_report("%pB:%d: unexpected character `%s' in Intel Hex file", h,
                    static_cast<int>(line), shown.text);
  obk_set_error(OBK_ERR_BAD_VALUE);
}

// The format must take the handle and then the line number, in that order. The result is false in
// every case, so that a caller can report and fail in one return statement.
bool bad_record(obk_handle* h, const char* format, unsigned line) {
  _obk_error_report(format, h, line);
  obk_set_error(OBK_ERR_BAD_VALUE);
  return false;
}

// Reads the whole file once: sections from the data records, the start
// address from the start records.
bool ihex_scan(obk_handle* h) {
  byte_reader in(h);
  if (!in.seek(0)) return false;
  // Zero doubles as "no start address seen yet", which the end record tests below.
  h->start_address = 0;
  uint32_t linear_base = 0, segment_base = 0;
  // The section that the next data record may extend. Every record that changes a base or gives a
  // start address clears it, so the records of one section stand in the file with no other type
  // between them, as ihex_read_section requires.
  obk_section* current = nullptr;
  unsigned line = 1;
  std::vector<char> body;
  for (;;) {
    int c = in.get();
    if (c < 0) return in.at_clean_end();
    if (c == '\r') continue;
    if (c == '\n') {
      ++line;
      continue;
    }
    if (c != ':') {
      ihex_bad_char(h, line, c);
      return false;
    }
    // The colon is already consumed, so one is taken off: a section's position must point at the
    // colon, where decoding starts again.
    const int64_t record_pos = in.tell() - 1;
    char header[8];
    if (!in.read(header, 8)) return false;
    for (char d : header)
      if (!is_hex_digit(static_cast<unsigned char>(d))) {
        ihex_bad_char(h, line, static_cast<unsigned char>(d));
        return false;
      }
    const uint32_t count = hex_pair(header);
    const uint32_t address = hex_pair(header + 2) << 8 | hex_pair(header + 4);
    const uint32_t type = hex_pair(header + 6);
    // Two digits for each data byte and two for the checksum, which is thus found at body[2 *
    // count].
    body.resize(2 * count + 2);
    if (!in.read(body.data(), static_cast<uint32_t>(body.size()))) return false;
    for (char d : body)
      if (!is_hex_digit(static_cast<unsigned char>(d))) {
        ihex_bad_char(h, line, static_cast<unsigned char>(d));
        return false;
      }
    uint32_t sum = count + (address >> 8) + (address & 0xff) + type;
    for (uint32_t i = 0; i < count; ++i) sum += hex_pair(&body[2 * i]);
    // The checksum is the two's complement of the low byte of the sum. For :0300300002337A1E the
    // bytes before it add up to 0xe2, and 0x100 - 0xe2 is 0x1e.
    const uint32_t expected = (0u - sum) & 0xff;
    const uint32_t found = hex_pair(&body[2 * count]);
    if (expected != found) {
      _obk_error_report("%pB:%u: bad checksum in Intel Hex file (expected %u, found %u)", h,
                        line, expected, found);
      obk_set_error(OBK_ERR_BAD_VALUE);
      return false;
    }
    auto value16 = [&](uint32_t at) { return hex_pair(&body[at]) << 8 | hex_pair(&body[at + 2]); };
    switch (type) {
      case 0: {
        // Both bases count at once, and neither record type resets the other's base. A segment
        // value of 0x1000 gives base 0x10000, so address 0x0010 lands at 0x10010.
        const uint32_t where = linear_base + segment_base + address;
        if (current != nullptr && current->vma + current->size == where) {
          // An empty data record can pass here harmlessly, adding nothing; one that does not
          // continue the run is dropped, so no section starts out empty.
          current->size += count;
        } else if (count != 0) {
          current = obk_text::new_run_section(h, where, count, record_pos);
          if (current == nullptr) return false;
        }
        break;
      }
      case 1:
        // The end record's own address field serves as the start address only when no earlier
        // record gave a nonzero one. Whatever follows this record is not read.
        if (h->start_address == 0) h->start_address = address;
        return true;
      case 2:
        if (count != 2)
          return bad_record(h, "%pB:%u: bad extended address record length in Intel Hex file",
                            line);
        segment_base = value16(0) << 4;
        current = nullptr;
        break;
      case 3:
        if (count != 4)
          return bad_record(h, "%pB:%u: bad extended start address length in Intel Hex file",
                            line);
        h->start_address += (value16(0) << 4) + value16(4);
        current = nullptr;
        break;
      case 4:
        if (count != 2)
          return bad_record(
              h, "%pB:%u: bad extended linear address record length in Intel Hex file", line);
        linear_base = value16(0) << 16;
        current = nullptr;
        break;
      case 5:
        if (count != 2 && count != 4)
          return bad_record(
              h, "%pB:%u: bad extended linear start address length in Intel Hex file", line);
        // Four bytes replace the start address outright. Two bytes are only its upper half and are
        // added to what earlier records gave.
        if (count == 4)
          h->start_address = value16(0) << 16 | value16(4);
        else
          h->start_address += value16(0) << 16;
        current = nullptr;
        break;
      default:
        _obk_error_report("%pB:%u: unrecognized ihex type %u in Intel Hex file", h, line, type);
        obk_set_error(OBK_ERR_BAD_VALUE);
        return false;
    }
  }
}

const obk_target* ihex_recognise(obk_handle* h) {
  char b[9];
  if (obk_seek(h, 0, SEEK_SET) != 0) return nullptr;
  const int64_t n = obk_read(b, 9, h);
  if (n != 9) {
    // A file shorter than one record header is simply another format; other read failures keep
    // their own error code.
    if (n >= 0 || obk_current_error() == OBK_ERR_TRUNCATED) obk_set_error(OBK_ERR_WRONG_FORMAT);
    return nullptr;
  }
  if (b[0] != ':') {
    obk_set_error(OBK_ERR_WRONG_FORMAT);
    return nullptr;
  }
  for (int i = 1; i < 9; ++i)
    if (!is_hex_digit(static_cast<unsigned char>(b[i]))) {
      obk_set_error(OBK_ERR_WRONG_FORMAT);
      return nullptr;
    }
  // Types 0 to 5 are the ones ihex_scan handles, so a higher type is turned down before the whole
  // file is read.
  if (hex_pair(b + 7) > 5) {
    obk_set_error(OBK_ERR_WRONG_FORMAT);
    return nullptr;
  }
  return obk_text::recognise_with(h, obk_text::make_chunk_list, ihex_scan);
}

// Decodes a section's data records, which the scan found one after the
// other from the section's file position.  Bytes beyond the section's size
// (only a file changed since the scan has them) are not kept.
bool ihex_read_section(obk_handle* h, obk_section* s, uint8_t* block) {
  byte_reader in(h);
  if (!in.seek(s->filepos)) return false;
  uint32_t done = 0;
  std::vector<char> data;
  for (;;) {
    int c = in.get();
    if (c < 0) {
      // Running out of records before the section is full is a failure even when the file ends
      // cleanly.
      if (!in.at_clean_end()) return false;
      _obk_error_report("%pB: bad section length in ihex_read_section", h);
      obk_set_error(OBK_ERR_BAD_VALUE);
      return false;
    }
    if (c == '\r' || c == '\n') continue;
    if (c != ':') _obk_assert_report(__FILE__, __LINE__);
    char header[8];
    if (!in.read(header, 8)) return false;
    if (hex_pair(header + 6) != 0) {
      _obk_error_report("%pB: internal error in ihex_read_section", h);
      obk_set_error(OBK_ERR_BAD_VALUE);
      return false;
    }
    const uint32_t count = hex_pair(header);
    data.resize(2 * count);
    if (!in.read(data.data(), 2 * count)) return false;
    // The bound on done keeps the writes inside block, which must have room for s->size bytes.
    for (uint32_t i = 0; i < count && done < s->size; ++i)
      block[done++] = static_cast<uint8_t>(hex_pair(&data[2 * i]));
    if (done >= s->size) return true;
    char checksum[2];
    // The checksum is read only to step over it, since the scan has already compared it.
    if (!in.read(checksum, 2)) return false;
  }
}

bool ihex_section_contents(obk_handle* h, obk_section* s, void* location, int64_t offset,
                           uint32_t count) {
  return obk_text::decoded_contents(h, s, location, offset, count, ihex_read_section);
}

bool ihex_write_object(obk_handle* h) {
  // At most one of the two bases is nonzero at any time, and they mirror what a reader of the
  // output holds at this point.
  uint32_t linear = 0, segment = 0;
  for (const hex_chunk* c = private_of(h)->head; c != nullptr; c = c->next) {
    const uint8_t* p = c->data;
    uint32_t where = c->where;
    uint32_t left = c->size;
    while (left > 0) {
      uint32_t n = left < 16 ? left : 16;
      // Outside the current 64 KiB window: above it, or below it when
      // stores overlap or the addresses wrapped past 0xffffffff.
      if (where - (segment + linear) > 0xffff) {
        if (where <= 0xfffff) {
          // A reader adds both bases, so the old linear base must be cancelled before a segment
          // takes over. The branch below does the same for an old segment.
          if (linear != 0) {
            static const uint8_t zero[2] = {0, 0};
            if (!_obk_ihex_write_record(h, 2, 0, 4, zero)) return false;
            linear = 0;
          }
          segment = where & 0xf0000;
          // The record holds the base divided by 16: for 0x10000 the bytes are 0x10 and 0x00,
          // which ihex_scan shifts back to 0x10000.
          const uint8_t seg[2] = {static_cast<uint8_t>((segment >> 12) & 0xff), 0};
          if (!_obk_ihex_write_record(h, 2, 0, 2, seg)) return false;
        } else {
          if (segment != 0) {
            static const uint8_t zero[2] = {0, 0};
            if (!_obk_ihex_write_record(h, 2, 0, 2, zero)) return false;
          }
          linear = where & 0xffff0000u;
          const uint8_t lin[2] = {static_cast<uint8_t>(linear >> 24),
                                  static_cast<uint8_t>((linear >> 16) & 0xff)};
          if (!_obk_ihex_write_record(h, 2, 0, 4, lin)) return false;
          segment = 0;
        }
      }
      const uint32_t address = where - (segment + linear);
      // A record may not cross the end of its window. With address 0xfff8 and 16 bytes wanted, n
      // becomes 8, and the next pass opens a new window for the rest.
      if (address + n > 0xffff) n = 0x10000 - address;
      if (!_obk_ihex_write_record(h, n, address, 0, p)) return false;
      where += n;
      p += n;
      left -= n;
    }
  }
  const uint32_t start = h->start_address;
  // A start address of zero gets no record and reads back as zero all the same.
  if (start != 0) {
    if (start <= 0xfffff) {
      // Split into a segment holding the top four bits and a 16-bit offset: 0x12345 becomes 10 00
      // 23 45, read back as 0x10000 + 0x2345.
      const uint8_t rec[4] = {static_cast<uint8_t>((start >> 12) & 0xf0), 0,
                              static_cast<uint8_t>((start >> 8) & 0xff),
                              static_cast<uint8_t>(start & 0xff)};
      if (!_obk_ihex_write_record(h, 4, 0, 3, rec)) return false;
    } else {
      uint8_t rec[4];
      obk_put_be32(start, rec);
      if (!_obk_ihex_write_record(h, 4, 0, 5, rec)) return false;
    }
  }
  return _obk_ihex_write_record(h, 0, 0, 1, nullptr);
}

}  // namespace

// The count must not exceed 255, both for its two digits and for the buffer: 13 characters go to
// the colon, header, checksum and line end, the rest to data. The type must be below 16, as it
// gets one digit. With a count of zero, data is never touched and may be null.
bool _obk_ihex_write_record(obk_handle* h, uint32_t count, uint32_t address, uint32_t type,
                            const uint8_t* data) {
  char buffer[13 + 2 * 255];
  char* p = buffer;
  *p++ = ':';
  obk_text::put_hex_pair(p, count);
  obk_text::put_hex_pair(p + 2, (address >> 8) & 0xff);
  obk_text::put_hex_pair(p + 4, address & 0xff);
  p[6] = '0';
  p[7] = obk_text::kUpperDigits[type & 0xf];
  p += 8;
  uint32_t sum = count + ((address >> 8) & 0xff) + (address & 0xff) + type;
  for (uint32_t i = 0; i < count; ++i, p += 2) {
    obk_text::put_hex_pair(p, data[i]);
    sum += data[i];
  }
  obk_text::put_hex_pair(p, (0u - sum) & 0xff);
  p[2] = '\r';
  p[3] = '\n';
  const int64_t length = p + 4 - buffer;
  return obk_write(buffer, length, h) == length;
}

namespace {

constexpr obk_target ihex_vector() {
  obk_target t = obk_internal::stub_vector({"ihex", obk_target_ihex_flavour, OBK_ENDIAN_UNKNOWN,
                                            OBK_ENDIAN_UNKNOWN, 0x0, 0x103, 0, ' ', 16, 0});
  obk_text::add_plain_archive_reading(t);
  t.check_format[obk_object] = ihex_recognise;
  // Recognition passes the same maker to recognise_with, so input and output handles share one
  // kind of format data.
  t.set_format[obk_object] = obk_text::make_chunk_list;
  t.write_contents[obk_object] = ihex_write_object;
  t.get_section_contents = ihex_section_contents;
  t.set_section_contents = obk_text::store_in_chunk_list;
  t.set_arch_mach = obk_text::accept_arch_or_unknown;
  obk_internal::set_generic_link_slots(t);
  return t;
}

}  // namespace

extern const obk_target ihex_vec = ihex_vector();
