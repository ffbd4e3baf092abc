// Compressed sections: both header forms, inflating into the full
// contents, broken streams and crafted headers, and compression for output.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "obk/core/compress.h"
#include "sym_test_util.h"

namespace {

using fixture::Bytes;
using fixture::Elf32Builder;
using fixture::byte_vector;
using test_common::Opened;

byte_vector deflate_bytes(const byte_vector& data) {
  uLongf len = compressBound(data.size());
  byte_vector out(len);
  EXPECT_EQ(compress(out.data(), &len, data.data(), data.size()), Z_OK);
  out.resize(len);
  return out;
}

byte_vector pattern(size_t n, unsigned seed = 7) {
  byte_vector v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>((i * seed) % 13 + 'a');
  return v;
}

byte_vector noise(size_t n) {
  byte_vector v(n);
  uint32_t x = 0x12345678;
  for (size_t i = 0; i < n; ++i) {
    x = x * 1103515245u + 12345u;
    v[i] = static_cast<uint8_t>(x >> 24);
  }
  return v;
}

byte_vector zlib_header(uint64_t size) {
  Bytes b(true);
  b.raw("ZLIB").u64(size);
  return b.data();
}

byte_vector elf_header(uint32_t type, uint32_t size, uint32_t align) {
  Bytes b;
  b.u32(type).u32(size).u32(align);
  return b.data();
}

byte_vector cat(std::initializer_list<byte_vector> parts) {
  byte_vector out;
  for (const byte_vector& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// An object with one debugging section of the given name, flags and data.
obk_handle* object_with(const char* name, uint32_t flags, const byte_vector& data) {
  Elf32Builder elf;
  elf.add_section({.name = name, .type = SHT_PROGBITS, .flags = flags, .data = data});
  return symtest::open_elf(elf.build());
}

struct Section {
  Opened h;
  obk_section* s = nullptr;
  Section(const char* name, uint32_t flags, const byte_vector& data)
      : h(object_with(name, flags, data)) {
    if (h.h != nullptr) s = obk_section_by_name(h.h, name);
  }
};

byte_vector full_contents(obk_handle* h, obk_section* s, bool* ok) {
  uint8_t* p = nullptr;
  *ok = obk_get_full_section_contents(h, s, &p);
  byte_vector v;
  if (*ok && p != nullptr) v.assign(p, p + s->size);
  std::free(p);
  return v;
}

TEST(Compress, OlderZlibForm) {
  byte_vector original = pattern(100);
  Section f(".zdebug_info", 0, cat({zlib_header(100), deflate_bytes(original)}));
  ASSERT_NE(f.s, nullptr);
  EXPECT_EQ(obk_compression_header_size(f.h.h, f.s), 0);
  EXPECT_TRUE(obk_is_section_compressed(f.h.h, f.s));
  const uint32_t stored = f.s->size;
  ASSERT_TRUE(obk_init_section_decompress_status(f.h.h, f.s));
  EXPECT_EQ(f.s->size, 100u);
  EXPECT_EQ(f.s->compressed_size, stored);
  EXPECT_EQ(f.s->alignment_power, 0u);
  EXPECT_EQ(f.s->compress_status, OBK_DECOMPRESS_SIZED);
  bool ok;
  EXPECT_EQ(full_contents(f.h.h, f.s, &ok), original);
  EXPECT_TRUE(ok);
  // A second initialisation is refused.
  EXPECT_FALSE(obk_init_section_decompress_status(f.h.h, f.s));
  EXPECT_EQ(obk_current_error(), OBK_ERR_INVALID_OP);
  // Held contents are handed out from then on.
  uint8_t* held = static_cast<uint8_t*>(obk_pool_alloc(f.h.h, 100));
  std::memcpy(held, original.data(), 100);
  obk_cache_section_contents(f.s, held);
  EXPECT_EQ(f.s->compress_status, OBK_COMPRESS_WRITTEN);
  EXPECT_EQ(full_contents(f.h.h, f.s, &ok), original);
}

TEST(Compress, ElfHeaderForm) {
  byte_vector original = pattern(300, 5);
  Section f(".debug_info", SHF_COMPRESSED,
            cat({elf_header(1, 300, 4), deflate_bytes(original)}));
  ASSERT_NE(f.s, nullptr);
  EXPECT_EQ(obk_compression_header_size(f.h.h, f.s), 12);
  int hs;
  uint32_t size;
  unsigned power;
  EXPECT_TRUE(obk_is_section_compressed_with_header(f.h.h, f.s, &hs, &size, &power));
  EXPECT_EQ(hs, 12);
  EXPECT_EQ(size, 300u);
  EXPECT_EQ(power, 2u);
  ASSERT_TRUE(obk_init_section_decompress_status(f.h.h, f.s));
  EXPECT_EQ(f.s->size, 300u);
  EXPECT_EQ(f.s->alignment_power, 2u);
  bool ok;
  EXPECT_EQ(full_contents(f.h.h, f.s, &ok), original);
  EXPECT_TRUE(ok);
}

TEST(Compress, ConcatenatedStreams) {
  byte_vector a = pattern(70, 3), b = pattern(50, 11);
  Section f(".zdebug_line", 0, cat({zlib_header(120), deflate_bytes(a), deflate_bytes(b)}));
  ASSERT_TRUE(obk_init_section_decompress_status(f.h.h, f.s));
  bool ok;
  EXPECT_EQ(full_contents(f.h.h, f.s, &ok), cat({a, b}));
  EXPECT_TRUE(ok);
}

TEST(Compress, BrokenStreams) {
  byte_vector original = pattern(200);
  byte_vector stream = deflate_bytes(original);
  byte_vector truncated(stream.begin(), stream.end() - 6);
  byte_vector corrupt = stream;
  corrupt[corrupt.size() / 2] ^= 0x5a;
  const struct {
    const char* what;
    byte_vector data;
  } cases[] = {
      {"announces more than it holds", cat({zlib_header(201), stream})},
      {"announces less than it holds", cat({zlib_header(199), stream})},
      {"truncated stream", cat({zlib_header(200), truncated})},
      {"corrupt stream", cat({zlib_header(200), corrupt})},
      {"garbage after the first stream", cat({zlib_header(260), stream, pattern(40)})},
      {"no stream at all", zlib_header(200)},
      // Far more than deflate data of this length can inflate to: refused
      // before a buffer is made for it.
      {"impossible size", cat({zlib_header(0xf0000000), stream})},
  };
  for (const auto& c : cases) {
    Section f(".zdebug_info", 0, c.data);
    ASSERT_NE(f.s, nullptr) << c.what;
    ASSERT_TRUE(obk_init_section_decompress_status(f.h.h, f.s)) << c.what;
    uint8_t* p = nullptr;
    EXPECT_FALSE(obk_get_full_section_contents(f.h.h, f.s, &p)) << c.what;
    EXPECT_EQ(p, nullptr) << c.what;
    EXPECT_EQ(obk_current_error(), OBK_ERR_BAD_VALUE) << c.what;
  }
}

TEST(Compress, CraftedHeaders) {
  byte_vector stream = deflate_bytes(pattern(64));
  const struct {
    const char* what;
    const char* name;
    uint32_t flags;
    byte_vector data;
    obk_error error;
  } cases[] = {
      {"zlib type 2", ".debug_info", SHF_COMPRESSED, cat({elf_header(2, 64, 1), stream}),
       OBK_ERR_WRONG_FORMAT},
      {"alignment 3", ".debug_info", SHF_COMPRESSED, cat({elf_header(1, 64, 3), stream}),
       OBK_ERR_WRONG_FORMAT},
      {"alignment 0", ".debug_info", SHF_COMPRESSED, cat({elf_header(1, 64, 0), stream}),
       OBK_ERR_WRONG_FORMAT},
      {"no ZLIB magic", ".zdebug_info", 0, cat({Bytes().raw("ZLIX").u32(0).u32(64).data(), stream}),
       OBK_ERR_WRONG_FORMAT},
      // The 64-bit size would be cut to the library's 32-bit section size.
      {"size beyond 32 bits", ".zdebug_info", 0, cat({zlib_header(0x100000040ull), stream}),
       OBK_ERR_TOO_BIG},
      {"header cut short", ".zdebug_info", 0, Bytes().raw("ZLIB").data(), OBK_ERR_INVALID_OP},
  };
  for (const auto& c : cases) {
    Section f(c.name, c.flags, c.data);
    ASSERT_NE(f.s, nullptr) << c.what;
    const uint32_t size = f.s->size;
    EXPECT_FALSE(obk_init_section_decompress_status(f.h.h, f.s)) << c.what;
    EXPECT_EQ(obk_current_error(), c.error) << c.what;
    EXPECT_EQ(f.s->size, size) << c.what;
    EXPECT_EQ(f.s->compress_status, OBK_COMPRESS_NONE) << c.what;
  }
  // An oversized ZLIB size does not check as a header either.
  Section big(".zdebug_info", 0, cat({zlib_header(0x100000040ull), stream}));
  int hs;
  uint32_t usize;
  unsigned power;
  EXPECT_TRUE(obk_is_section_compressed_with_header(big.h.h, big.s, &hs, &usize, &power));
  EXPECT_EQ(hs, -1);
  EXPECT_FALSE(obk_is_section_compressed(big.h.h, big.s));
}

TEST(Compress, DebugStrWithPrintableSizeByte) {
  Section f(".debug_str", 0, Bytes().raw("ZLIBrary name").u8(0).data());
  ASSERT_NE(f.s, nullptr);
  EXPECT_FALSE(obk_is_section_compressed(f.h.h, f.s));
  Section g(".debug_str", 0, cat({zlib_header(64), deflate_bytes(pattern(64))}));
  EXPECT_TRUE(obk_is_section_compressed(g.h.h, g.s));
}

TEST(Compress, Elf64HeaderChecks) {
  const struct {
    uint64_t align;
    bool valid;
  } cases[] = {{0, false}, {3, false}, {1, true}, {8, true}, {0x100000000ull, false}};
  for (const auto& c : cases) {
    Bytes b;
    b.u32(1).u32(0).u64(500).u64(c.align);
    uint64_t size = 0, align = 0;
    EXPECT_EQ(obk_zlib::parse_elf_compression_header(b.data().data(), true, false, &size, &align),
              c.valid)
        << c.align;
    if (c.valid) EXPECT_EQ(size, 500u);
  }
  Bytes be(true);
  be.u32(1).u32(0).u64(77).u64(4);
  uint64_t size = 0, align = 0;
  EXPECT_TRUE(obk_zlib::parse_elf_compression_header(be.data().data(), true, true, &size, &align));
  EXPECT_EQ(size, 77u);
  EXPECT_EQ(align, 4u);
}

TEST(Compress, CompiledWithGz) {
  Opened h(symtest::open_fixture("gz.o"));
  ASSERT_NE(h.h, nullptr);
  obk_section* info = obk_section_by_name(h.h, ".debug_info");
  obk_section* str = obk_section_by_name(h.h, ".debug_str");
  ASSERT_NE(info, nullptr);
  ASSERT_NE(str, nullptr);
  for (obk_section* s : {info, str}) {
    EXPECT_EQ(obk_compression_header_size(h.h, s), 12) << s->name;
    ASSERT_TRUE(obk_init_section_decompress_status(h.h, s)) << s->name;
  }
  bool ok;
  byte_vector unit = full_contents(h.h, info, &ok);
  ASSERT_TRUE(ok);
  ASSERT_GE(unit.size(), 6u);
  // One compilation unit: its length field covers the rest of the section.
  EXPECT_EQ(obk_get_le32(unit.data()) + 4, unit.size());
  uint32_t version = obk_get_le16(unit.data() + 4);
  EXPECT_TRUE(version == 4 || version == 5) << version;
  byte_vector strings = full_contents(h.h, str, &ok);
  ASSERT_TRUE(ok);
  std::string text(strings.begin(), strings.end());
  EXPECT_NE(text.find(std::string("gz.c") + '\0'), std::string::npos);
  EXPECT_NE(text.find(std::string("gz_function") + '\0'), std::string::npos);
}

TEST(Compress, ContentsBeyondTheFileAreNotAllocated) {
  Section f(".debug_info", 0, pattern(16));
  ASSERT_NE(f.s, nullptr);
  f.s->size = 0x10000000;
  uint8_t* p = nullptr;
  EXPECT_FALSE(obk_get_full_section_contents(f.h.h, f.s, &p));
  EXPECT_EQ(p, nullptr);
  EXPECT_EQ(obk_current_error(), OBK_ERR_TRUNCATED);
  // A sized section whose stored bytes run past the file.
  Section g(".zdebug_info", 0, cat({zlib_header(64), deflate_bytes(pattern(64))}));
  ASSERT_TRUE(obk_init_section_decompress_status(g.h.h, g.s));
  g.s->compressed_size = 0x100000;
  EXPECT_FALSE(obk_get_full_section_contents(g.h.h, g.s, &p));
  EXPECT_EQ(p, nullptr);
  EXPECT_EQ(obk_current_error(), OBK_ERR_TRUNCATED);
}

// Compression for output of an input section read from memory.
TEST(CompressOutput, OlderFormRoundTrip) {
  byte_vector original = pattern(1000);
  Section f(".debug_info", 0, original);
  ASSERT_NE(f.s, nullptr);
  f.h->file_flags |= OBK_FILE_COMPRESS;
  ASSERT_TRUE(_obk_prepare_section_compression(f.h.h, f.s));
  EXPECT_EQ(f.s->compress_status, OBK_COMPRESS_WRITTEN);
  ASSERT_NE(f.s->contents, nullptr);
  EXPECT_LT(f.s->size, 1000u);
  EXPECT_EQ(std::memcmp(f.s->contents, "ZLIB", 4), 0);
  EXPECT_EQ(obk_get_be64(f.s->contents + 4), 1000u);
  EXPECT_EQ(f.s->alignment_power, 0u);
  byte_vector back(1000);
  EXPECT_TRUE(_obk_decompress_contents(f.s->contents + 12, f.s->size - 12, back.data(), 1000));
  EXPECT_EQ(back, original);
}

TEST(CompressOutput, ElfHeaderRoundTrip) {
  byte_vector original = pattern(1000);
  Section f(".debug_line", 0, original);
  ASSERT_NE(f.s, nullptr);
  f.h->file_flags |= OBK_FILE_COMPRESS | OBK_FILE_COMPRESS_GABI;
  f.s->alignment_power = 3;
  ASSERT_TRUE(_obk_prepare_section_compression(f.h.h, f.s));
  EXPECT_EQ(obk_get_le32(f.s->contents), 1u);
  EXPECT_EQ(obk_get_le32(f.s->contents + 4), 1000u);
  EXPECT_EQ(obk_get_le32(f.s->contents + 8), 8u);
  EXPECT_EQ(f.s->alignment_power, 2u);
  EXPECT_NE(elf_section_data(f.s)->this_hdr.sh_flags & SHF_COMPRESSED, 0u);
  byte_vector back(1000);
  EXPECT_TRUE(_obk_decompress_contents(f.s->contents + 12, f.s->size - 12, back.data(), 1000));
  EXPECT_EQ(back, original);
}

TEST(CompressOutput, NoGainStaysUncompressed) {
  byte_vector original = noise(10);
  Section f(".debug_info", 0, original);
  f.h->file_flags |= OBK_FILE_COMPRESS;
  ASSERT_TRUE(_obk_prepare_section_compression(f.h.h, f.s));
  EXPECT_EQ(f.s->compress_status, OBK_COMPRESS_NONE);
  EXPECT_EQ(f.s->size, 10u);
  ASSERT_NE(f.s->contents, nullptr);
  EXPECT_EQ(byte_vector(f.s->contents, f.s->contents + 10), original);
  std::free(f.s->contents);
  f.s->contents = nullptr;
}

TEST(CompressOutput, AlreadyCompressedInput) {
  // A ".zdebug" section converted to the ELF header: the stream is moved.
  byte_vector original = pattern(400);
  byte_vector stream = deflate_bytes(original);
  Section f(".zdebug_info", 0, cat({zlib_header(400), stream}));
  f.h->file_flags |= OBK_FILE_COMPRESS | OBK_FILE_COMPRESS_GABI;
  ASSERT_TRUE(_obk_prepare_section_compression(f.h.h, f.s));
  EXPECT_EQ(f.s->size, 12 + stream.size());
  EXPECT_EQ(obk_get_le32(f.s->contents), 1u);
  EXPECT_EQ(obk_get_le32(f.s->contents + 4), 400u);
  EXPECT_EQ(byte_vector(f.s->contents + 12, f.s->contents + f.s->size), stream);

  // A compressed form larger than the data is undone.
  byte_vector small = noise(10);
  Section g(".zdebug_info", 0, cat({zlib_header(10), deflate_bytes(small)}));
  g.h->file_flags |= OBK_FILE_COMPRESS;
  ASSERT_TRUE(_obk_prepare_section_compression(g.h.h, g.s));
  EXPECT_EQ(g.s->size, 10u);
  EXPECT_EQ(g.s->compress_status, OBK_COMPRESS_WRITTEN);
  EXPECT_EQ(byte_vector(g.s->contents, g.s->contents + 10), small);
}

TEST(CompressOutput, WrongStates) {
  Section f(".debug_info", 0, pattern(100));
  f.h->file_flags |= OBK_FILE_COMPRESS;
  // An output section needs a handle open for writing.
  EXPECT_FALSE(_obk_compress_output_section(f.h.h, f.s, f.s->contents));
  EXPECT_EQ(obk_current_error(), OBK_ERR_INVALID_OP);
  f.s->rawsize = 100;
  EXPECT_FALSE(_obk_prepare_section_compression(f.h.h, f.s));
  EXPECT_EQ(obk_current_error(), OBK_ERR_INVALID_OP);
}

}  // namespace
