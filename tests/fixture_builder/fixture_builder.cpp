/*
 * Turns descriptions held in memory into exact file bytes, with Bytes as the buffer that the
 * archive and ELF builders append to. Both builders gather their parts first and lay them out in
 * build(), which is const, so it can be called again after more parts are added. ArBuilder
 * computes all offsets in a separate pass, because its symbol map stands before the members it
 * points at. Elf32Builder fills a side buffer with section contents first, because the file header
 * must name the offset of the section table behind them.
 */
#include "fixture_builder.h"

#include <cstdio>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace fixture {

Bytes& Bytes::u8(uint8_t v) {
  data_.push_back(v);
  return *this;
}

Bytes& Bytes::u16(uint16_t v) {
  if (big_) {
    u8(v >> 8).u8(v & 0xff);
  } else {
    u8(v & 0xff).u8(v >> 8);
  }
  return *this;
}

Bytes& Bytes::u32(uint32_t v) {
  if (big_) {
    u16(v >> 16).u16(v & 0xffff);
  } else {
    u16(v & 0xffff).u16(v >> 16);
  }
  return *this;
}

Bytes& Bytes::u64(uint64_t v) {
  if (big_) {
    u32(v >> 32).u32(static_cast<uint32_t>(v));
  } else {
    u32(static_cast<uint32_t>(v)).u32(v >> 32);
  }
  return *this;
}

Bytes& Bytes::raw(std::string_view s) {
  data_.insert(data_.end(), s.begin(), s.end());
  return *this;
}

Bytes& Bytes::raw(const byte_vector& v) {
  data_.insert(data_.end(), v.begin(), v.end());
  return *this;
}

Bytes& Bytes::fill(size_t count, uint8_t value) {
  data_.insert(data_.end(), count, value);
  return *this;
}

// Pads relative to the start of this buffer, not of the file it may end up in. An alignment of 0
// or 1 adds nothing.
Bytes& Bytes::align(size_t alignment, uint8_t value) {
  while (alignment > 1 && data_.size() % alignment != 0) data_.push_back(value);
  return *this;
}

// Encodes through a temporary of the same byte order, then copies over what is there. The buffer
// does not grow, so offset + 2 must already lie within it.
void Bytes::put16_at(size_t offset, uint16_t v) {
  Bytes tmp(big_);
  tmp.u16(v);
  std::copy(tmp.data_.begin(), tmp.data_.end(), data_.begin() + offset);
}

void Bytes::put32_at(size_t offset, uint32_t v) {
  Bytes tmp(big_);
  tmp.u32(v);
  std::copy(tmp.data_.begin(), tmp.data_.end(), data_.begin() + offset);
}

// Cuts text that is too long and fills the rest with spaces, so the fields after it keep their
// places.
static std::string pad_field(std::string_view text, size_t width) {
  std::string s(text.substr(0, width));
  s.resize(width, ' ');
  return s;
}

// The widths 16, 12, 6, 6, 8 and 10 plus the two closing bytes make 60, the number that layout()
// adds for a header.
void ar_header(Bytes& out, std::string_view name, uint64_t size, std::string_view mode) {
  out.raw(pad_field(name, 16));
  out.raw(pad_field("0", 12));  // date
  out.raw(pad_field("0", 6));   // uid
  out.raw(pad_field("0", 6));   // gid
  out.raw(pad_field(mode, 8));
  out.raw(pad_field(std::to_string(size), 10));
  out.raw("`\n");
}

ArBuilder& ArBuilder::symbol(std::string name, size_t member_index) {
  symbols_.emplace_back(std::move(name), member_index);
  return *this;
}

ArBuilder& ArBuilder::add(std::string name, byte_vector data) {
  members_.push_back({std::move(name), std::move(data)});
  return *this;
}

ArBuilder& ArBuilder::add_inside(std::string archive, int64_t origin, byte_vector data) {
  members_.push_back({std::move(archive), std::move(data), origin});
  return *this;
}

// Works out names and positions without writing anything. build() and member_offset() both rely on
// it, so a change to what build() writes must be matched here.
ArBuilder::Layout ArBuilder::layout() const {
  Layout l;
  // Long-name table: every name over 15 characters (or every name in a thin
  // archive, whose members are all named by path), each ended by "/\n".
  for (const Member& m : members_) {
    // In this style a long name, or one with a space, is stored in front of the member's data, and
    // the header holds just its length.
    if (bsd_ && !thin_) {
      l.header_names.push_back(m.name.size() > 15 || m.name.find(' ') != std::string::npos
                                   ? "#1/" + std::to_string(m.name.size())
                                   : m.name);
    } else if (m.name.size() > 15 || thin_) {
      // The table's size before the name is appended is the name's offset. A first name of 27
      // characters gets "/0", and the next one "/29" because of the two ending bytes.
      l.header_names.push_back("/" + std::to_string(l.longnames.size()) +
                               (thin_ && m.origin != 0 ? ":" + std::to_string(m.origin) : ""));
      l.longnames += m.name + "/\n";
    } else {
      l.header_names.push_back(m.name + "/");
    }
  }

  // Member offsets depend on the symbol map's size, which is known up front.
  if (!symbols_.empty()) {
    // A count word, one offset word per symbol, then the names with their NULs. A single symbol
    // "main" gives 4 + 4 + 5 = 13.
    l.map_size = 4 + 4 * symbols_.size();
    for (const auto& s : symbols_) l.map_size += s.first.size() + 1;
  }
  size_t offset = 8;
  // The padding byte moves what follows but is not part of the size in the header. A map of 13
  // bytes puts the next header at 8 + 60 + 14 = 82.
  if (!symbols_.empty()) offset += 60 + l.map_size + (l.map_size & 1);
  if (!l.longnames.empty()) offset += 60 + l.longnames.size() + (l.longnames.size() & 1);
  for (size_t i = 0; i < members_.size(); ++i) {
    l.offsets.push_back(static_cast<uint32_t>(offset));
    size_t body = members_[i].data.size();
    bool bsd_long = bsd_ && !thin_ && l.header_names[i].rfind("#1/", 0) == 0;
    if (bsd_long) body += members_[i].name.size();
    // A thin archive holds no member contents, so its headers follow one another directly.
    // Otherwise a body of 3 bytes takes 64 with its header and padding.
    offset += 60 + (thin_ ? 0 : body + (body & 1));
  }
  return l;
}

byte_vector ArBuilder::build() const {
  const Layout l = layout();
  Bytes out;
  out.raw(thin_ ? "!<thin>\n" : "!<arch>\n");
  if (!symbols_.empty()) {
    ar_header(out, "/", l.map_size);
    Bytes map(true);  // the SysV map is big-endian
    map.u32(static_cast<uint32_t>(symbols_.size()));
    // An index that names no member makes at() throw std::out_of_range.
    for (const auto& s : symbols_) map.u32(l.offsets.at(s.second));
    for (const auto& s : symbols_) map.raw(s.first).u8(0);
    out.raw(map.data()).align(2, '\n');
  }
  if (!l.longnames.empty()) {
    ar_header(out, "//", l.longnames.size());
    out.raw(l.longnames).align(2, '\n');
  }
  for (size_t i = 0; i < members_.size(); ++i) {
    const Member& m = members_[i];
    // The same test as in layout(); if the two differed, the offsets in the symbol map would miss
    // their headers.
    bool bsd_long = bsd_ && !thin_ && l.header_names[i].rfind("#1/", 0) == 0;
    size_t body = m.data.size() + (bsd_long ? m.name.size() : 0);
    ar_header(out, l.header_names[i], body);
    if (thin_) continue;
    if (bsd_long) out.raw(m.name);
    out.raw(m.data).align(2, '\n');
  }
  return out.data();
}

size_t Elf32Builder::add_section(Section s) {
  sections_.push_back(std::move(s));
  // The size after the insertion is the index, since the null section comes before the first one
  // added.
  return sections_.size();
}

byte_vector Elf32Builder::build() const {
  Bytes out(big_);
  // Section-name string table, placed last among the sections.
  std::string shstr(1, '\0');
  std::vector<uint32_t> name_offsets;
  for (const Section& s : sections_) {
    name_offsets.push_back(static_cast<uint32_t>(shstr.size()));
    shstr += s.name;
    shstr.push_back('\0');
  }
  uint32_t shstr_name = static_cast<uint32_t>(shstr.size());
  shstr += ".shstrtab";
  shstr.push_back('\0');

  const size_t ehsize = 52, phentsize = 32, shentsize = 40;
  size_t phoff = segments_.empty() ? 0 : ehsize;
  // Contents start behind the file header and any program headers. With one segment that is 52 +
  // 32 = 84, so a section aligned to 16 lands at 96.
  size_t pos = ehsize + segments_.size() * phentsize;

  std::vector<uint32_t> offsets;
  Bytes body(big_);
  for (const Section& s : sections_) {
    // Padding is counted from the file's start, which is why pos is added to the body's size.
    size_t align = s.align ? s.align : 1;
    while ((pos + body.size()) % align) body.u8(0);
    offsets.push_back(static_cast<uint32_t>(pos + body.size()));
    if (s.type != 8) body.raw(s.data);  // SHT_NOBITS has no file bytes
  }
  uint32_t shstr_off = static_cast<uint32_t>(pos + body.size());
  body.raw(shstr);
  while ((pos + body.size()) % 4) body.u8(0);
  size_t shoff = pos + body.size();
  // Two more than were added: the null section and .shstrtab, whose index is therefore shnum - 1.
  size_t shnum = sections_.size() + 2;

  out.raw(std::string_view("\x7f" "ELF", 4));
  out.u8(1);                    // ELFCLASS32
  out.u8(big_ ? 2 : 1);         // data encoding
  out.u8(1);                    // EV_CURRENT
  out.u8(osabi);
  out.fill(8);
  out.u16(type).u16(machine).u32(1).u32(entry);
  out.u32(static_cast<uint32_t>(phoff)).u32(static_cast<uint32_t>(shoff)).u32(flags);
  out.u16(ehsize).u16(segments_.empty() ? 0 : phentsize).u16(static_cast<uint16_t>(segments_.size()));
  // From 0xff00 sections on, the counts go to section 0 (extended numbering).
  const bool extended = shnum >= 0xff00;
  out.u16(shentsize).u16(extended ? 0 : static_cast<uint16_t>(shnum));
  out.u16(extended ? 0xffff : static_cast<uint16_t>(shnum - 1));
  for (const Segment& p : segments_) {
    out.u32(p.type).u32(p.offset).u32(p.vaddr).u32(p.paddr);
    out.u32(p.filesz).u32(p.memsz).u32(p.flags).u32(p.align);
  }
  out.raw(body.data());

  if (extended) {  // null section carrying the counts
    out.u32(0).u32(0).u32(0).u32(0).u32(0);
    out.u32(static_cast<uint32_t>(shnum)).u32(static_cast<uint32_t>(shnum - 1));
    out.u32(0).u32(0).u32(0);
  } else {
    out.fill(shentsize);  // null section
  }
  for (size_t i = 0; i < sections_.size(); ++i) {
    const Section& s = sections_[i];
    uint32_t size = s.type == 8 && s.data.empty() ? s.size_override
                                                  : static_cast<uint32_t>(s.data.size());
    // A nonzero override wins even when there is data, so a header can claim a size that differs
    // from the bytes stored.
    if (s.size_override) size = s.size_override;
    out.u32(name_offsets[i]).u32(s.type).u32(s.flags).u32(s.addr);
    out.u32(offsets[i]).u32(size).u32(s.link).u32(s.info).u32(s.align).u32(s.entsize);
  }
  out.u32(shstr_name).u32(3).u32(0).u32(0);
  out.u32(shstr_off).u32(static_cast<uint32_t>(shstr.size())).u32(0).u32(0).u32(1).u32(0);
  return out.data();
}

void write_file(const std::string& path, const byte_vector& data) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  if (!f) throw std::runtime_error("cannot write " + path);
  f.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
  if (!f) throw std::runtime_error("cannot write " + path);
}

byte_vector read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) throw std::runtime_error("cannot read " + path);
  // Stream buffer iterators take the bytes as they are, white space included; an empty file gives
  // an empty vector.
  return byte_vector(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

}  // namespace fixture
