// The a.out and MZ layouts of the fixture builder.
#include <algorithm>

#include "fixture_builder.h"

namespace fixture {

namespace {

// Packs one relocation into 8 bytes: the address, a 24-bit index low byte first, then a byte of
// flags. Length 2 with pcrel and external set gives 0x04 | 0x01 | 0x08 = 0x0d.
void put_reloc(Bytes& out, const AoutBuilder::Reloc& r) {
  out.u32(r.address);
  out.u8(r.index & 0xff).u8((r.index >> 8) & 0xff).u8((r.index >> 16) & 0xff);
  out.u8(static_cast<uint8_t>((r.pcrel ? 0x01 : 0) | ((r.length & 3) << 1) |
                              (r.external ? 0x08 : 0) | (r.baserel ? 0x10 : 0) |
                              (r.jmptable ? 0x20 : 0) | (r.relative ? 0x40 : 0)));
}

}  // namespace

byte_vector AoutBuilder::build() const {
  Bytes out;
  out.u32(static_cast<uint32_t>(top_flags) << 24 | static_cast<uint32_t>(machine) << 16 | magic);
  out.u32(static_cast<uint32_t>(text.size()));
  out.u32(static_cast<uint32_t>(data.size()));
  out.u32(bss);
  out.u32(static_cast<uint32_t>(symbols.size() * 12));
  out.u32(entry);
  out.u32(static_cast<uint32_t>(text_relocs.size() * 8));
  out.u32(static_cast<uint32_t>(data_relocs.size() * 8));
  out.raw(text).raw(data);
  for (const Reloc& r : text_relocs) put_reloc(out, r);
  for (const Reloc& r : data_relocs) put_reloc(out, r);
  Bytes strings;
  for (const Symbol& s : symbols) {
    uint32_t strx = 0;
    if (!s.name.empty()) {
      // Offsets count from the table's own size word, so the first name sits at 4. Names "a" and
      // "bc" get 4 and 6, and the size word says 9. An unnamed symbol keeps offset 0.
      strx = static_cast<uint32_t>(4 + strings.size());
      strings.raw(s.name).u8(0);
    }
    out.u32(strx).u8(s.type).u8(s.other).u16(s.desc).u32(s.value);
  }
  if (with_string_table) out.u32(static_cast<uint32_t>(4 + strings.size())).raw(strings.data());
  return out.data();
}

byte_vector MzBuilder::build() const {
  const size_t header_size = std::max<size_t>(paragraphs, 2) * 16;
  Bytes out;
  out.fill(header_size);
  out.raw(image);
  const size_t total = out.size();
  out.put16_at(0, 0x5a4d);
  // An image making 1000 bytes in total gives 488 here and 2 pages; exactly 1024 gives 0 and 2.
  out.put16_at(2, static_cast<uint16_t>(last_page >= 0 ? last_page : total % 512));
  out.put16_at(4, static_cast<uint16_t>(pages >= 0 ? pages : (total + 511) / 512));
  out.put16_at(8, paragraphs);
  out.put16_at(0x14, ip);
  // The field ends at 0x40, so it needs at least 4 paragraphs.
  if (header_size >= 0x40) out.put32_at(0x3c, new_header);
  return out.data();
}

}  // namespace fixture
