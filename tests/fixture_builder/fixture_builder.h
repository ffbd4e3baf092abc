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
  };

  ArBuilder& thin(bool on = true) { thin_ = on; return *this; }
  ArBuilder& bsd_names(bool on = true) { bsd_ = on; return *this; }
  // Adds a SysV "/" symbol map naming (symbol, member index) pairs.
  ArBuilder& symbol(std::string name, size_t member_index);
  ArBuilder& add(std::string name, byte_vector data);

  byte_vector build() const;

 private:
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

// Writes bytes to a file, creating or truncating it; throws on failure.
void write_file(const std::string& path, const byte_vector& data);
byte_vector read_file(const std::string& path);

}  // namespace fixture
