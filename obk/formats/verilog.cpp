// Verilog memory images, written only: an "@" address line for each piece
// of stored contents followed by lines of up to 16 hex bytes, the form that
// simulators load with a hex memory-load statement.  No file is recognised.
#include <cstring>

#include "obk/core/link_slots.h"
#include "obk/core/vector_defaults.h"
#include "obk/formats/text_formats.h"

namespace {

using verilog_private_data = obk_text::chunk_list;

// Collects stored section contents as address-sorted chunks and prints them as text when the
// object is written. The vector's set_format slot makes the empty list, set_section_contents adds
// to it and write_contents walks it, so the list must exist before a store or a write.
verilog_private_data* private_of(obk_handle* h) {
  return static_cast<verilog_private_data*>(h->format_data);
}

bool write_all(obk_handle* h, const char* text, int64_t length) {
  return obk_write(text, length, h) == length;
}

bool verilog_write_object(obk_handle* h) {
  for (const hex_chunk* c = private_of(h)->head; c != nullptr; c = c->next) {
    // Sized for the longest line, 16 bytes at three characters each plus CR and LF, 50 in all; the
    // address line needs 11 of them.
    char line[16 * 3 + 2];
    line[0] = '@';
    // Highest digit first, with shifts from 28 down to 0: 0x1234 gives "@00001234".
    for (int i = 0; i < 8; ++i) line[1 + i] = obk_text::kUpperDigits[(c->where >> (28 - 4 * i)) & 0xf];
    line[9] = '\r';
    line[10] = '\n';
    if (!write_all(h, line, 11)) return false;
    for (uint32_t done = 0; done < c->size;) {
      const uint32_t n = c->size - done < 16 ? c->size - done : 16;
      char* p = line;
      for (uint32_t i = 0; i < n; ++i, p += 3) {
        obk_text::put_hex_pair(p, c->data[done + i]);
        p[2] = ' ';
      }
      // The last byte keeps its trailing space too, so a line of 3 bytes is 3 * 3 + 2 = 11
      // characters long.
      p[0] = '\r';
      p[1] = '\n';
      if (!write_all(h, line, p + 2 - line)) return false;
      done += n;
    }
  }
  return true;
}

constexpr obk_target verilog_vector() {
  obk_target t = obk_internal::stub_vector({"verilog", obk_target_verilog_flavour,
                                            OBK_ENDIAN_UNKNOWN, OBK_ENDIAN_UNKNOWN, 0x1bf, 0x177,
                                            0, ' ', 16, 0});
  t.set_format[obk_object] = obk_text::make_chunk_list;
  t.write_contents[obk_object] = verilog_write_object;
  t.get_section_contents = _obk_plain_read_section_contents;
  t.set_section_contents = obk_text::store_in_chunk_list;
  t.set_arch_mach = obk_text::set_arch_or_unknown;
  obk_internal::set_no_link_slots(t);
  return t;
}

}  // namespace

extern const obk_target verilog_vec = verilog_vector();
