// Compressed sections: both header forms, inflating into the full
// contents, broken streams and crafted headers, and compression for output.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

#include "obk/core/compress.h"
#include "sym_test_util.h"
#include "tests/common/deflated.h"

namespace {

using fixture::Bytes;
using fixture::Elf32Builder;
using fixture::byte_vector;
using test_common::Opened;

byte_vector deflate_bytes(const byte_vector& data) {
  byte_vector out = test_common::deflated(data);
  EXPECT_FALSE(out.empty());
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

// A section inflated on demand (for a reader that needs only its front):
// the inflater on its own buffer of the section's size, closed at the end of
// the scope.
struct Inflating {
  byte_vector out;
  obk_section_inflater* z = nullptr;
  explicit Inflating(const Section& f, uint8_t fill = 0xee) : out(f.s->size, fill) {
    z = _obk_section_inflater_open(f.h.h, f.s, out.data(), f.s->size);
  }
  ~Inflating() { _obk_section_inflater_close(z); }
  Inflating(const Inflating&) = delete;
  Inflating& operator=(const Inflating&) = delete;
  bool front_is(const byte_vector& whole, uint32_t count) const {
    return count <= whole.size() && std::equal(out.begin(), out.begin() + count, whole.begin());
  }
};

// Two streams one after the other, megabytes each: asked for more and more
// of the front, across the join too, the inflater gives at least that much
// (never past the end), each byte as the whole contents have it; asked for
// a few bytes it inflates less than the first stream; asked for all at once
// it gives the same bytes, as does the full read.
TEST(Compress, InflatedOnDemandInSteps) {
  const byte_vector a = pattern(3u << 20, 3), b = pattern((5u << 20) + 77, 11);
  const byte_vector whole = cat({a, b});
  const uint32_t n = static_cast<uint32_t>(whole.size());
  Section f(".debug_info", SHF_COMPRESSED,
            cat({elf_header(1, n, 1), deflate_bytes(a), deflate_bytes(b)}));
  ASSERT_NE(f.s, nullptr);
  ASSERT_TRUE(obk_init_section_decompress_status(f.h.h, f.s));
  ASSERT_EQ(f.s->size, n);

  const uint32_t first = static_cast<uint32_t>(a.size());
  const uint32_t steps[] = {0,         1,     4096,      (1u << 20) - 1, 1u << 20,
                            first - 1, first, first + 1, first + 5,      6u << 20,
                            n - 1,     n,     n + 1000};
  Inflating in(f);
  ASSERT_NE(in.z, nullptr);
  uint32_t had = 0;
  for (uint32_t upto : steps) {
    const uint32_t got = _obk_section_inflate_to(in.z, upto);
    EXPECT_GE(got, std::min(upto, n)) << "asked " << upto;
    EXPECT_GE(got, had) << "asked " << upto;
    EXPECT_LE(got, n) << "asked " << upto;
    EXPECT_TRUE(in.front_is(whole, got)) << "asked " << upto;
    had = got;
  }
  EXPECT_EQ(had, n);
  EXPECT_TRUE(in.out == whole);

  // The front alone inflates only the front.
  Inflating front(f);
  ASSERT_NE(front.z, nullptr);
  const uint32_t got = _obk_section_inflate_to(front.z, 16);
  EXPECT_GE(got, 16u);
  EXPECT_LT(got, first);
  EXPECT_TRUE(front.front_is(whole, got));

  Inflating all(f);
  ASSERT_NE(all.z, nullptr);
  EXPECT_EQ(_obk_section_inflate_to(all.z, n), n);
  EXPECT_TRUE(all.out == whole);

  bool ok;
  EXPECT_TRUE(full_contents(f.h.h, f.s, &ok) == whole);
  EXPECT_TRUE(ok);
}

// A stream that breaks gives the bytes before the break and nothing more,
// then or later; where the input runs out inside a stream, nothing is
// written past them.  (A stream that ends before the buffer does may leave
// scratch bytes past its end, as the inflater writes ahead: they are never
// given.)  A section that is not compressed, or whose stream could never
// inflate to its size, has no inflater.
TEST(Compress, InflatedOnDemandUpToABreak) {
  const byte_vector a = pattern(3u << 20, 3), b = pattern(1u << 20, 11);
  const byte_vector whole = cat({a, b});
  const uint32_t n = static_cast<uint32_t>(whole.size());
  const byte_vector first = deflate_bytes(a), second = deflate_bytes(b);
  byte_vector bad_header = second;
  bad_header[1] = 0;  // fails the zlib header's check
  const byte_vector single = deflate_bytes(whole);
  const uint32_t a_size = static_cast<uint32_t>(a.size());
  const struct {
    const char* what;
    byte_vector stream;
    uint32_t least, most;  // the bytes it gives
    bool cut_inside;       // the input runs out inside a stream
  } cases[] = {
      {"the header announces more than the stream holds", first, a_size, a_size, false},
      {"a damaged second stream", cat({first, bad_header}), a_size, a_size, false},
      {"a second stream cut short",
       cat({first, byte_vector(second.begin(), second.begin() + second.size() / 2)}), a_size,
       n - 1, true},
      {"one stream cut short", byte_vector(single.begin(), single.begin() + single.size() / 2), 16,
       n - 1, true},
  };
  for (const auto& c : cases) {
    Section f(".debug_info", SHF_COMPRESSED, cat({elf_header(1, n, 1), c.stream}));
    ASSERT_NE(f.s, nullptr) << c.what;
    ASSERT_TRUE(obk_init_section_decompress_status(f.h.h, f.s)) << c.what;
    Inflating in(f);
    ASSERT_NE(in.z, nullptr) << c.what;
    EXPECT_GE(_obk_section_inflate_to(in.z, 16), 16u) << c.what;
    const uint32_t got = _obk_section_inflate_to(in.z, n);
    EXPECT_GE(got, c.least) << c.what;
    EXPECT_LE(got, c.most) << c.what;
    EXPECT_TRUE(in.front_is(whole, got)) << c.what;
    auto untouched = [](uint8_t v) { return v == 0xee; };
    if (c.cut_inside)
      EXPECT_TRUE(std::all_of(in.out.begin() + got, in.out.end(), untouched)) << c.what;
    for (uint32_t again : {n, n + 1, 1u})
      EXPECT_EQ(_obk_section_inflate_to(in.z, again), got) << c.what << ", asked " << again;
  }

  Section plain(".debug_info", 0, pattern(64));
  ASSERT_NE(plain.s, nullptr);
  byte_vector out(64);
  EXPECT_EQ(_obk_section_inflater_open(plain.h.h, plain.s, out.data(), 64), nullptr);
  Section none(".debug_info", SHF_COMPRESSED, elf_header(1, n, 1));
  ASSERT_NE(none.s, nullptr);
  ASSERT_TRUE(obk_init_section_decompress_status(none.h.h, none.s));
  Inflating empty(none);
  EXPECT_EQ(empty.z, nullptr);
  EXPECT_EQ(obk_current_error(), OBK_ERR_BAD_VALUE);
}

// Run ahead by a thread of its own, the inflater gives the same bytes, and
// a stream that breaks gives the same front and nothing more; closed while
// it runs, it stops.
TEST(Compress, InflatedAheadByAThreadGivesTheSameBytes) {
  const byte_vector a = pattern(3u << 20, 3), b = pattern((2u << 20) + 77, 11);
  const byte_vector whole = cat({a, b});
  const uint32_t n = static_cast<uint32_t>(whole.size());
  const byte_vector first = deflate_bytes(a), second = deflate_bytes(b);
  byte_vector bad_header = second;
  bad_header[1] = 0;
  const struct {
    const char* what;
    byte_vector stream;
    uint32_t gives;
  } cases[] = {
      {"two streams", cat({first, second}), n},
      {"a damaged second stream", cat({first, bad_header}), static_cast<uint32_t>(a.size())},
  };
  for (const auto& c : cases) {
    Section f(".debug_info", SHF_COMPRESSED, cat({elf_header(1, n, 1), c.stream}));
    ASSERT_NE(f.s, nullptr) << c.what;
    ASSERT_TRUE(obk_init_section_decompress_status(f.h.h, f.s)) << c.what;
    for (uint32_t ahead : {0u, 1u << 20, 64u << 20}) {
      Inflating in(f);
      ASSERT_NE(in.z, nullptr) << c.what;
      ASSERT_TRUE(_obk_section_inflater_run_ahead(in.z, ahead)) << c.what;
      uint32_t had = 0;
      for (uint32_t upto : {16u, 1u << 20, (3u << 20) + 1, n, n + 1}) {
        const uint32_t got = _obk_section_inflate_to(in.z, upto);
        EXPECT_GE(got, std::min(upto, c.gives)) << c.what << ", asked " << upto;
        EXPECT_LE(got, c.gives) << c.what << ", asked " << upto;
        EXPECT_GE(got, had) << c.what;
        EXPECT_TRUE(in.front_is(whole, got)) << c.what << ", asked " << upto;
        had = got;
      }
      EXPECT_EQ(had, c.gives) << c.what << ", ahead " << ahead;
    }
    // Closed (at the end of the scope) with the thread still inflating.
    Inflating early(f);
    ASSERT_NE(early.z, nullptr);
    ASSERT_TRUE(_obk_section_inflater_run_ahead(early.z, 64u << 20));
    EXPECT_GE(_obk_section_inflate_to(early.z, 1), 1u);
  }
}

// Inflated whole ahead by a thread: the same contents as a full read, with
// a NUL after them; a stream that breaks or says less than the section
// gives nothing (the reader then reads the section itself); a section that
// is not compressed is not inflated ahead; one never waited for is dropped.
TEST(Compress, InflatedWholeAheadGivesTheFullContents) {
  const byte_vector a = pattern(2u << 20, 5);
  const uint32_t n = static_cast<uint32_t>(a.size());
  byte_vector damaged = deflate_bytes(a);
  damaged.resize(damaged.size() / 2);
  const struct {
    const char* what;
    byte_vector stored;
    bool gives;
  } cases[] = {
      {"one stream", cat({elf_header(1, n, 1), deflate_bytes(a)}), true},
      {"a stream cut short", cat({elf_header(1, n, 1), damaged}), false},
      {"a stream of more than the section", cat({elf_header(1, n - 1, 1), deflate_bytes(a)}),
       false},
  };
  for (const auto& c : cases) {
    // Read from a file (the stored bytes are read where they lie): a file
    // in memory is not inflated ahead.
    Section in_memory(".debug_str", SHF_COMPRESSED, c.stored);
    ASSERT_TRUE(obk_init_section_decompress_status(in_memory.h.h, in_memory.s)) << c.what;
    EXPECT_EQ(_obk_section_prefetch(in_memory.h.h, in_memory.s), nullptr) << c.what;
    test_common::Scratch dir;
    Elf32Builder elf;
    elf.add_section({.name = ".debug_str", .type = SHT_PROGBITS, .flags = SHF_COMPRESSED,
                     .data = c.stored});
    struct {
      Opened h;
      obk_section* s;
    } f{Opened(dir.write("str.o", elf.build()), "elf32-i386", obk_object), nullptr};
    ASSERT_NE(f.h.h, nullptr) << c.what;
    f.s = obk_section_by_name(f.h.h, ".debug_str");
    ASSERT_NE(f.s, nullptr) << c.what;
    ASSERT_TRUE(obk_init_section_decompress_status(f.h.h, f.s)) << c.what;
    obk_set_error(OBK_ERR_NONE);
    obk_section_prefetch* p = _obk_section_prefetch(f.h.h, f.s);
    ASSERT_NE(p, nullptr) << c.what;
    EXPECT_EQ(obk_current_error(), OBK_ERR_NONE) << c.what;
    uint8_t* contents = nullptr;
    uint32_t size = 0;
    EXPECT_EQ(_obk_section_prefetched(p, &contents, &size), c.gives) << c.what;
    if (c.gives) {
      ASSERT_EQ(size, f.s->size) << c.what;
      EXPECT_TRUE(std::equal(a.begin(), a.begin() + size, contents)) << c.what;
      EXPECT_EQ(contents[size], 0) << c.what;
      std::free(contents);
    }
    _obk_section_prefetch_drop(_obk_section_prefetch(f.h.h, f.s));
  }
  Section plain(".debug_str", 0, pattern(64));
  ASSERT_NE(plain.s, nullptr);
  EXPECT_EQ(_obk_section_prefetch(plain.h.h, plain.s), nullptr);
  // A size the stream could never inflate to: nothing is made for it.
  test_common::Scratch dir;
  Elf32Builder elf;
  elf.add_section({.name = ".debug_str", .type = SHT_PROGBITS, .flags = SHF_COMPRESSED,
                   .data = cat({elf_header(1, 0xf0000000u, 1), deflate_bytes(pattern(64))})});
  Opened huge(dir.write("huge.o", elf.build()), "elf32-i386", obk_object);
  ASSERT_NE(huge.h, nullptr);
  obk_section* s = obk_section_by_name(huge.h, ".debug_str");
  ASSERT_TRUE(obk_init_section_decompress_status(huge.h, s));
  EXPECT_EQ(_obk_section_prefetch(huge.h, s), nullptr);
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
