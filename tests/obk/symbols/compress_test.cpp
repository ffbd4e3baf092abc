// Compressed sections: both header forms, inflating into the full
// contents (whole or not at all, every checksum checked, a failure found
// once), broken streams and crafted headers, the threads that inflate
// ahead, and compression for output.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

#include "obk/core/compress.h"
#include "obk/core/inflate.h"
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

// One stream of bytes as they are, in stored blocks: a byte changed in the
// middle still decodes, and only the checksum tells.
byte_vector deflate_stored(const byte_vector& data) {
  uLongf length = compressBound(data.size());
  byte_vector out(length);
  EXPECT_EQ(compress2(out.data(), &length, data.data(), data.size(), 0), Z_OK);
  out.resize(length);
  return out;
}

// A compressed ".debug_info" read from a file, as the tools read it (the
// stored bytes where they lie in the file's map): n bytes once inflated.
struct InFile {
  test_common::Scratch dir;
  Opened h;
  obk_section* s = nullptr;
  explicit InFile(const byte_vector& stored, const char* name = ".debug_info") {
    Elf32Builder elf;
    elf.add_section({.name = name, .type = SHT_PROGBITS, .flags = SHF_COMPRESSED, .data = stored});
    h = Opened(dir.write("file.o", elf.build()), "elf32-i386", obk_object);
    if (h.h == nullptr) return;
    s = obk_section_by_name(h.h, name);
    if (s != nullptr && !obk_init_section_decompress_status(h.h, s)) s = nullptr;
  }
};

// The ways a compressed section's contents are had: the full read every
// reader uses, the inflater of the DWARF reader's info data (on the
// reader's thread, or on a thread of its own), and the inflation ahead of
// the other DWARF sections.
enum class Way { full_read, inflater, inflater_thread, prefetch };
const Way kWays[] = {Way::full_read, Way::inflater, Way::inflater_thread, Way::prefetch};
const char* way_name(Way w) {
  switch (w) {
    case Way::full_read: return "full read";
    case Way::inflater: return "inflater";
    case Way::inflater_thread: return "inflater on a thread";
    default: return "inflated ahead";
  }
}

// The contents read the given way, or false with the error code.  Where
// the section is not inflated ahead, or that failed, it is read as the
// DWARF reader reads it then, with the full read (*ahead tells whether it
// was inflated ahead).
bool read_as(Way way, InFile& f, byte_vector* contents, obk_error* code, bool* ahead = nullptr) {
  const uint32_t n = f.s->size;
  bool ok = false;
  obk_set_error(OBK_ERR_NONE);
  switch (way) {
    case Way::full_read: *contents = full_contents(f.h.h, f.s, &ok); break;
    case Way::inflater:
    case Way::inflater_thread: {
      contents->assign(n, 0xee);
      obk_section_inflater* z = _obk_section_inflater_open(f.h.h, f.s, contents->data(), n);
      if (z == nullptr) break;
      if (way == Way::inflater_thread) EXPECT_TRUE(_obk_section_inflater_run_ahead(z));
      ok = _obk_section_inflater_finish(z);
      _obk_section_inflater_close(z);
      break;
    }
    case Way::prefetch: {
      obk_section_prefetch* p = _obk_section_prefetch(f.h.h, f.s);
      uint8_t* data = nullptr;
      uint32_t size = 0;
      if (ahead != nullptr) *ahead = p != nullptr;
      if (p != nullptr && _obk_section_prefetched(p, &data, &size)) {
        EXPECT_EQ(size, n);
        EXPECT_EQ(data[size], 0);
        contents->assign(data, data + size);
        std::free(data);
        ok = true;
        break;
      }
      *contents = full_contents(f.h.h, f.s, &ok);
      break;
    }
  }
  *code = obk_current_error();
  if (!ok) contents->clear();
  return ok;
}

// Every way gives the whole contents, or nothing when any stream's
// checksum is wrong or the streams do not hold exactly the size claimed:
// no byte of a damaged section is handed out.  Each case is read in each
// way from a file of its own.
TEST(Compress, EveryWayGivesTheWholeContentsOrRefusesTheSection) {
  const byte_vector a = pattern(3u << 20, 3), b = pattern((2u << 20) + 77, 11);
  const byte_vector whole = cat({a, b});
  const uint32_t n = static_cast<uint32_t>(whole.size());
  const byte_vector first = deflate_bytes(a), second = deflate_bytes(b);
  auto checksum_off = [](byte_vector stream) {
    stream.back() ^= 0x01;  // the last byte of the Adler-32 trailer
    return stream;
  };
  byte_vector flipped = deflate_stored(whole);
  flipped[flipped.size() / 2] ^= 0x10;  // a data byte of a stored block
  byte_vector bad_header = second;
  bad_header[1] = 0;  // fails the zlib header's check
  const byte_vector single = deflate_bytes(whole);
  const struct {
    const char* what;
    byte_vector stored;
    bool whole;
  } cases[] = {
      {"one stream", cat({elf_header(1, n, 1), single}), true},
      {"two streams", cat({elf_header(1, n, 1), first, second}), true},
      {"stored blocks", cat({elf_header(1, n, 1), deflate_stored(whole)}), true},
      {"a wrong checksum", cat({elf_header(1, n, 1), checksum_off(single)}), false},
      {"a wrong checksum in the first stream",
       cat({elf_header(1, n, 1), checksum_off(first), second}), false},
      {"a wrong checksum in the last stream",
       cat({elf_header(1, n, 1), first, checksum_off(second)}), false},
      {"a byte changed that still decodes", cat({elf_header(1, n, 1), flipped}), false},
      {"a size claim one short", cat({elf_header(1, n - 1, 1), single}), false},
      {"a size claim one more", cat({elf_header(1, n + 1, 1), single}), false},
      {"a damaged second stream", cat({elf_header(1, n, 1), first, bad_header}), false},
      {"a second stream cut short",
       cat({elf_header(1, n, 1), first,
            byte_vector(second.begin(), second.begin() + second.size() / 2)}),
       false},
      {"cut short", cat({elf_header(1, n, 1), byte_vector(single.begin(), single.end() - 3)}),
       false},
  };
  for (const auto& c : cases) {
    for (Way way : kWays) {
      SCOPED_TRACE(std::string(c.what) + ", " + way_name(way));
      InFile f(c.stored);
      ASSERT_NE(f.s, nullptr);
      byte_vector contents;
      obk_error code;
      bool ahead = false;
      EXPECT_EQ(read_as(way, f, &contents, &code, &ahead), c.whole);
      EXPECT_EQ(ahead, way == Way::prefetch);
      if (c.whole) {
        EXPECT_TRUE(contents == cat({a, b}));
      } else {
        EXPECT_EQ(code, OBK_ERR_BAD_VALUE);
        EXPECT_EQ(f.s->inflate_error, OBK_ERR_BAD_VALUE);
      }
    }
  }
  // No inflater for a section that is not compressed, nor for one whose
  // stream could never inflate to its size.
  Section plain(".debug_info", 0, pattern(64));
  ASSERT_NE(plain.s, nullptr);
  byte_vector out(64);
  EXPECT_EQ(_obk_section_inflater_open(plain.h.h, plain.s, out.data(), 64), nullptr);
  InFile none(elf_header(1, n, 1));
  ASSERT_NE(none.s, nullptr);
  out.resize(n);
  EXPECT_EQ(_obk_section_inflater_open(none.h.h, none.s, out.data(), n), nullptr);
  EXPECT_EQ(obk_current_error(), OBK_ERR_BAD_VALUE);
}

// A section that failed fails again at once, in every way and with the
// same code, without a stream begun: a damaged size claim or checksum
// costs one inflation however often the section is wanted, whichever way
// first found it.  Stored bytes the file does not hold are refused so too.
// A section that inflated is not marked.
TEST(Compress, ASectionThatFailedFailsAtOnceAfterwards) {
  const byte_vector data = pattern(2u << 20, 5);
  const uint32_t n = static_cast<uint32_t>(data.size());
  const byte_vector stream = deflate_bytes(data);
  byte_vector checksum_off = stream;
  checksum_off.back() ^= 0x01;
  const struct {
    const char* what;
    byte_vector stored;
    uint32_t stored_claim;  // replaces the stored size when not 0
    obk_error code;
  } cases[] = {
      {"a size claim one short", cat({elf_header(1, n - 1, 1), stream}), 0, OBK_ERR_BAD_VALUE},
      {"a size claim one more", cat({elf_header(1, n + 1, 1), stream}), 0, OBK_ERR_BAD_VALUE},
      {"a wrong checksum", cat({elf_header(1, n, 1), checksum_off}), 0, OBK_ERR_BAD_VALUE},
      {"stored bytes past the file's end", cat({elf_header(1, n, 1), stream}), 64u << 20,
       OBK_ERR_TRUNCATED},
  };
  for (const auto& c : cases) {
    for (Way first : kWays) {
      SCOPED_TRACE(std::string(c.what) + ", first " + way_name(first));
      InFile f(c.stored);
      ASSERT_NE(f.s, nullptr);
      if (c.stored_claim != 0) f.s->compressed_size = c.stored_claim;
      byte_vector contents;
      obk_error code;
      const uint64_t before = obk_zlib::streams_begun();
      EXPECT_FALSE(read_as(first, f, &contents, &code));
      EXPECT_EQ(code, c.code);
      EXPECT_EQ(obk_zlib::streams_begun() - before, c.code == OBK_ERR_TRUNCATED ? 0u : 1u);
      const uint64_t after = obk_zlib::streams_begun();
      for (Way again : kWays) {
        for (int time = 0; time < 2; ++time) {
          EXPECT_FALSE(read_as(again, f, &contents, &code)) << way_name(again);
          EXPECT_EQ(code, c.code) << way_name(again);
        }
      }
      EXPECT_EQ(obk_zlib::streams_begun(), after);
    }
  }
  InFile intact(cat({elf_header(1, n, 1), stream}));
  ASSERT_NE(intact.s, nullptr);
  for (Way way : kWays) {
    byte_vector contents;
    obk_error code;
    EXPECT_TRUE(read_as(way, intact, &contents, &code)) << way_name(way);
    EXPECT_TRUE(contents == data) << way_name(way);
  }
  EXPECT_EQ(intact.s->inflate_error, OBK_ERR_NONE);
}

// An inflater or a section inflated ahead that is closed while its thread
// still inflates stops it: the close returns without the rest inflated.
// A process that exits meanwhile (a tool's fatal error, or its end with
// its files still open) stops and joins every such thread before it ends,
// so that none is left (ThreadSanitizer reports one left as a leak, and
// the status is then its own).
TEST(Compress, ThreadsStopWhenClosedAndAreJoinedAtExit) {
  const byte_vector data = pattern(16u << 20, 3);
  const uint32_t n = static_cast<uint32_t>(data.size());
  const byte_vector stored = cat({elf_header(1, n, 1), deflate_bytes(data)});
  {
    InFile f(stored);
    ASSERT_NE(f.s, nullptr);
    byte_vector out(n);
    obk_section_inflater* z = _obk_section_inflater_open(f.h.h, f.s, out.data(), n);
    ASSERT_NE(z, nullptr);
    ASSERT_TRUE(_obk_section_inflater_run_ahead(z));
    _obk_section_inflater_close(z);
    _obk_section_prefetch_drop(_obk_section_prefetch(f.h.h, f.s));
    EXPECT_EQ(f.s->inflate_error, OBK_ERR_NONE);
  }
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (Way way : {Way::inflater_thread, Way::prefetch}) {
    // What the thread works on stays reachable to the end, as the files a
    // tool keeps open at its exit do.
    static InFile* f = nullptr;
    static byte_vector* out = nullptr;
    static void* kept = nullptr;
    EXPECT_EXIT(
        {
          f = new InFile(stored);
          out = new byte_vector(n);
          if (f->s == nullptr) std::exit(1);
          if (way == Way::prefetch) {
            kept = _obk_section_prefetch(f->h.h, f->s);
            if (kept == nullptr) std::exit(1);
          } else {
            obk_section_inflater* z = _obk_section_inflater_open(f->h.h, f->s, out->data(), n);
            kept = z;
            if (z == nullptr || !_obk_section_inflater_run_ahead(z)) std::exit(1);
          }
          std::exit(3);
        },
        testing::ExitedWithCode(3), "")
        << way_name(way);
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
