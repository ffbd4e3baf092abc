#pragma once
// Test-side builder for input files written byte by byte: plain byte
// buffers, ar archives (ordinary and thin, with long-name tables and symbol
// maps) and ELF32 files.  Tests use it to make the broken and unusual
// inputs that no compiler produces; the results can be patched afterwards.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace fixture {

using byte_vector = std::vector<uint8_t>;

// ELF numbers the generators name when they build sections by hand.
inline constexpr uint32_t SHT_PROGBITS = 1, SHT_NOBITS = 8;
inline constexpr uint32_t SHF_WRITE = 1, SHF_ALLOC = 2, SHF_EXECINSTR = 4;

// A growing byte buffer with little- or big-endian writers.
class Bytes {
 public:
  explicit Bytes(bool big_endian = false) : big_(big_endian) {}

  size_t size() const { return data_.size(); }
  const byte_vector& data() const { return data_; }
  byte_vector& data() { return data_; }

  Bytes& u8(uint8_t v);
  Bytes& u16(uint16_t v);
  Bytes& u32(uint32_t v);
  Bytes& u64(uint64_t v);
  Bytes& raw(std::string_view s);
  Bytes& raw(const byte_vector& v);
  Bytes& fill(size_t count, uint8_t value = 0);
  Bytes& align(size_t alignment, uint8_t value = 0);

  // Overwrite bytes already written (for headers filled in afterwards).
  void put16_at(size_t offset, uint16_t v);
  void put32_at(size_t offset, uint32_t v);

 private:
  bool big_;
  byte_vector data_;
};

// One ar archive.  Member names longer than 15 characters go to the "//"
// long-name table unless `bsd_names` asks for "#1/n" names.
class ArBuilder {
 public:
  struct Member {
    std::string name;
    byte_vector data;
    int64_t origin = 0;  // a thin archive's member inside the archive `name`
  };

  ArBuilder& thin(bool on = true) { thin_ = on; return *this; }
  ArBuilder& bsd_names(bool on = true) { bsd_ = on; return *this; }
  // Adds a SysV "/" symbol map naming (symbol, member index) pairs.
  ArBuilder& symbol(std::string name, size_t member_index);
  ArBuilder& add(std::string name, byte_vector data);
  // A member of a thin archive that lives inside the archive `archive`,
  // its header `origin` bytes into that archive ("/index:origin").
  ArBuilder& add_inside(std::string archive, int64_t origin, byte_vector data);

  byte_vector build() const;
  // Where the header of member `index` starts in what build() gives.
  size_t member_offset(size_t index) const { return layout().offsets.at(index); }

 private:
  struct Layout {
    std::vector<std::string> header_names;
    std::string longnames;
    size_t map_size = 0;
    std::vector<uint32_t> offsets;  // of the member headers
  };
  Layout layout() const;

  bool thin_ = false;
  bool bsd_ = false;
  std::vector<Member> members_;
  std::vector<std::pair<std::string, size_t>> symbols_;
};

// Writes an ar member header (60 bytes) with the given text fields.
void ar_header(Bytes& out, std::string_view name, uint64_t size,
               std::string_view mode = "644");

// An ELF32 file: header, sections (with .shstrtab made automatically and the
// null section first) and an optional program-header table.  With 0xff00 or
// more sections the header's counts are 0 and SHN_XINDEX and the true
// counts sit in section 0 (sh_size and sh_link).
class Elf32Builder {
 public:
  struct Section {
    std::string name;
    uint32_t type = 1;  // SHT_PROGBITS
    uint32_t flags = 0;
    uint32_t addr = 0;
    byte_vector data;
    uint32_t size_override = 0;  // for SHT_NOBITS: the size without data
    uint32_t link = 0;
    uint32_t info = 0;
    uint32_t align = 1;
    uint32_t entsize = 0;
  };
  struct Segment {
    uint32_t type, offset, vaddr, paddr, filesz, memsz, flags, align;
  };

  explicit Elf32Builder(bool big_endian = false) : big_(big_endian) {}

  uint16_t type = 1;       // ET_REL
  uint16_t machine = 3;    // EM_386
  uint8_t osabi = 0;
  uint32_t entry = 0;
  uint32_t flags = 0;

  // Returns the new section's index (the null section is 0).
  size_t add_section(Section s);
  void add_segment(Segment p) { segments_.push_back(p); }

  byte_vector build() const;

  // Offsets of interest in the last build (to patch broken files).
  static constexpr size_t kShoffOffset = 32;
  static constexpr size_t kShnumOffset = 48;
  static constexpr size_t kShstrndxOffset = 50;

 private:
  bool big_;
  std::vector<Section> sections_;
  std::vector<Segment> segments_;
};

// An i386 a.out file (little-endian): the 32-byte exec header, text, data,
// text and data relocations (8-byte records), 12-byte nlist symbols and the
// string table (its 32-bit size, then each non-empty name in symbol order,
// unshared).  The header's sizes follow from the parts unless overridden
// afterwards with Bytes-style patching of the built bytes.
class AoutBuilder {
 public:
  struct Symbol {
    std::string name;
    uint8_t type = 0;
    uint8_t other = 0;
    uint16_t desc = 0;
    uint32_t value = 0;
  };
  struct Reloc {
    uint32_t address = 0;
    uint32_t index = 0;  // symbol index, or a section type (4, 6, 8)
    uint8_t length = 2;  // log2 of the field size
    bool pcrel = false, external = false, baserel = false, jmptable = false,
         relative = false;
  };

  uint16_t magic = 0407;
  uint8_t machine = 100;
  uint8_t top_flags = 0;  // bits 24-31 of a_info (0x80: dynamic)
  uint32_t bss = 0;
  uint32_t entry = 0;
  byte_vector text, data;
  std::vector<Reloc> text_relocs, data_relocs;
  std::vector<Symbol> symbols;
  bool with_string_table = true;  // false: the file ends after the symbols

  size_t add_symbol(Symbol s) {
    symbols.push_back(std::move(s));
    return symbols.size() - 1;
  }
  byte_vector build() const;

  // Offsets of the header words.
  static constexpr size_t kInfo = 0, kText = 4, kData = 8, kBss = 12, kSyms = 16, kEntry = 20,
                          kTrsize = 24, kDrsize = 28, kHeaderSize = 32;
};

// A DOS MZ executable: a header of `paragraphs` 16-byte paragraphs (at
// least 2) followed by the image.  The page fields describe the whole file
// (last-page bytes = size mod 512, pages = size / 512 rounded up) unless
// set; `new_header` goes to offset 0x3c when the header has room for it.
struct MzBuilder {
  uint16_t paragraphs = 2;
  uint16_t ip = 0;
  int pages = -1;
  int last_page = -1;
  uint32_t new_header = 0;
  byte_vector image;

  byte_vector build() const;
};

// Writes bytes to a file, creating or truncating it; throws on failure.
void write_file(const std::string& path, const byte_vector& data);
byte_vector read_file(const std::string& path);

}  // namespace fixture
