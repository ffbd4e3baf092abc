// locus on a program whose debugging sections are compressed, damaged in
// one section: a section whose stream does not check out (its checksum,
// its size claim, a byte that still decodes) is refused, whichever
// section it is, and the answer is what the rest still gives; nothing is
// said of it and the status is 0.  Run in the ThreadSanitizer build, any
// thread the library left at the exit would show on standard error.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "fixture_builder.h"
#include "run_locus.h"
#include "tests/common/scratch.h"

namespace {

using fixture::byte_vector;

uint32_t le32(const byte_vector& v, size_t at) {
  return v[at] | v[at + 1] << 8 | v[at + 2] << 16 | static_cast<uint32_t>(v[at + 3]) << 24;
}

void put_le32(byte_vector& v, size_t at, uint32_t value) {
  for (int i = 0; i < 4; ++i) v[at + i] = static_cast<uint8_t>(value >> (8 * i));
}

// Where a section's stored bytes lie in an ELF32 file: their offset and
// size (0, 0 when no section has the name).
std::pair<size_t, size_t> stored_bytes(const byte_vector& elf, const char* name) {
  const size_t shoff = le32(elf, 0x20);
  const size_t count = elf[0x30] | elf[0x31] << 8;
  const size_t names = le32(elf, shoff + 40 * (elf[0x32] | elf[0x33] << 8) + 16);
  for (size_t i = 0; i < count; ++i) {
    const size_t header = shoff + 40 * i;
    const char* at = reinterpret_cast<const char*>(elf.data() + names + le32(elf, header));
    if (std::strcmp(at, name) == 0) return {le32(elf, header + 16), le32(elf, header + 20)};
  }
  return {0, 0};
}

// The program's answers at 0x1037 (compute, with sum_squares inlined),
// 0x10e0 (main, with compute, sum_squares and square inlined) and 0x1226
// (twice) by `-f -i -a`.
const char kIntact[] =
    "0x00001037\nsum_squares\n/src/lines.c:14\ncompute\n/src/lines.c:19\n"
    "0x000010e0\nsquare\n/src/lines.c:8\nsum_squares\n/src/lines.c:14\ncompute\n"
    "/src/lines.c:19\nmain\n/src/lines.c:25\n"
    "0x00001226\ntwice\n/src/util.c:6\n";
// Without the units or their line programs, the symbol table answers: the
// function symbol that covers the address, and the last file symbol
// before the global ones (util.c), without a line.
const char kBySymbols[] =
    "0x00001037\ncompute\nutil.c:?\n"
    "0x000010e0\nmain\nutil.c:?\n"
    "0x00001226\ntwice\nutil.c:?\n";
// Without .debug_str, the entries' names (string offsets into it) are
// lost: the outermost function takes the name of the symbol that covers
// the address; the files (in .debug_line_str) and lines stay.
const char kWithoutStrings[] =
    "0x00001037\n??\n/src/lines.c:14\ncompute\n/src/lines.c:19\n"
    "0x000010e0\n??\n/src/lines.c:8\n??\n/src/lines.c:14\n??\n/src/lines.c:19\nmain\n"
    "/src/lines.c:25\n"
    "0x00001226\ntwice\n/src/util.c:6\n";

TEST(LocusCompressed, ASectionWhoseStreamDoesNotCheckOutIsRefused) {
  enum class Damage { none, checksum, byte, claim_less, claim_more, claim };
  const struct {
    const char* what;
    const char* section;
    Damage damage;
    uint32_t claim;  // for Damage::claim
    const char* out;
  } cases[] = {
      {"intact", ".debug_info", Damage::none, 0, kIntact},
      {"info: a wrong checksum", ".debug_info", Damage::checksum, 0, kBySymbols},
      {"line programs: a wrong checksum", ".debug_line", Damage::checksum, 0, kBySymbols},
      {"info: a byte of the stream changed", ".debug_info", Damage::byte, 0, kBySymbols},
      {"info: a size claim of 2", ".debug_info", Damage::claim, 2, kBySymbols},
      {"info: a size claim one short", ".debug_info", Damage::claim_less, 0, kBySymbols},
      {"info: a size claim no stream reaches", ".debug_info", Damage::claim, 0xf0000000u,
       kBySymbols},
      {"line programs: a size claim one more", ".debug_line", Damage::claim_more, 0, kBySymbols},
      {"strings: a size claim one short", ".debug_str", Damage::claim_less, 0, kWithoutStrings},
  };
  const byte_vector original =
      fixture::read_file(std::string(VT_FIXTURES) + "/dwarf/clang-O2-dwarf5-gz.exe");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    byte_vector bytes = original;
    const auto [at, size] = stored_bytes(bytes, c.section);
    ASSERT_GT(size, 12u + 6u);
    // The compression header (type, size, alignment), then the stream.
    switch (c.damage) {
      case Damage::none: break;
      case Damage::checksum: bytes[at + size - 1] ^= 0x01; break;
      case Damage::byte: bytes[at + 12 + 8] ^= 0x01; break;
      case Damage::claim_less: put_le32(bytes, at + 4, le32(bytes, at + 4) - 1); break;
      case Damage::claim_more: put_le32(bytes, at + 4, le32(bytes, at + 4) + 1); break;
      case Damage::claim: put_le32(bytes, at + 4, c.claim); break;
    }
    test_common::Scratch dir;
    const LocusRun r = run_locus("-f -i -a", dir.write("prog", bytes), {"1037", "10e0", "1226"});
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
  }
}

}  // namespace
