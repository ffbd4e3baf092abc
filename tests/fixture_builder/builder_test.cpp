// Checks of the test-side fixture builder's layouts, so that tests of the
// readers can trust the bytes it writes.
#include <gtest/gtest.h>

#include "fixture_builder.h"

namespace {

uint32_t le32(const fixture::byte_vector& v, size_t at) {
  return v[at] | v[at + 1] << 8 | v[at + 2] << 16 | static_cast<uint32_t>(v[at + 3]) << 24;
}

TEST(FixtureBuilder, ArchivePadsOddMembersAndIndexesLongNames) {
  fixture::ArBuilder ar;
  ar.add("a.o", {1, 2, 3}).add("a_rather_long_member_name.o", {4});
  auto bytes = ar.build();
  std::string text(bytes.begin(), bytes.end());
  ASSERT_EQ(text.substr(0, 8), "!<arch>\n");
  // "//" table first, then "a.o/" padded to an even size, then "/0".
  EXPECT_EQ(text.substr(8, 2), "//");
  size_t first = text.find("a.o/");
  ASSERT_NE(first, std::string::npos);
  EXPECT_EQ((first + 60 + 3 + 1) % 2, 0u);
  EXPECT_EQ(text.substr(first + 60 + 4, 2), "/0");
}

TEST(FixtureBuilder, ElfHeaderPointsAtSectionTable) {
  fixture::Elf32Builder elf;
  elf.add_section({.name = ".text", .flags = 6, .data = {0x90, 0xc3}, .align = 16});
  auto bytes = elf.build();
  uint32_t shoff = le32(bytes, fixture::Elf32Builder::kShoffOffset);
  uint16_t shnum = bytes[48] | bytes[49] << 8;
  uint16_t shstrndx = bytes[50] | bytes[51] << 8;
  EXPECT_EQ(shnum, 3);
  EXPECT_EQ(shstrndx, 2);
  EXPECT_EQ(shoff + shnum * 40u, bytes.size());
  // .text is 16-aligned after the 52-byte header.
  EXPECT_EQ(le32(bytes, shoff + 40 + 16), 64u);
}

}  // namespace
