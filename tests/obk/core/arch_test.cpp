// Architecture entries: scanning names, lookups, compatibility, fills.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "obk/obk.h"

namespace {

// Each text either names an entry, whose canonical printable name must come back, or gives null.
// Case is ignored, a missing colon (i386x86-64) and a trailing one (i386:) are accepted, but
// x86-64 without its i386 prefix is not.
TEST(ObkArch, ScanNames) {
  struct { const char* text; const char* printable; } cases[] = {
      {"i386", "i386"},
      {"i386:intel", "i386:intel"},
      {"I386:X86-64", "i386:x86-64"},
      {"i386x86-64", "i386:x86-64"},
      {"i386:", "i386"},
      {"i8086", "i8086"},
      {"i386:nacl", "i386:nacl"},
      {"x86-64", nullptr},
      {"m68k", nullptr},
      {"i38668000", nullptr},
  };
  for (auto& c : cases) {
    const obk_arch_info* e = obk_scan_arch(c.text);
    if (c.printable == nullptr)
      EXPECT_EQ(e, nullptr) << c.text;
    else {
      // Stops the test here, because the next line reads through e.
      ASSERT_NE(e, nullptr) << c.text;
      EXPECT_STREQ(e->printable_name, c.printable) << c.text;
    }
  }
}

TEST(ObkArch, LookupsByNumber) {
  // Machine 0 asks for the architecture's default entry. Machine 3 has none, so the lookup gives
  // null while the name function still returns a printable string.
  ASSERT_NE(obk_lookup_arch(obk_arch_i386, 0), nullptr);
  EXPECT_STREQ(obk_lookup_arch(obk_arch_i386, 0)->printable_name, "i386");
  EXPECT_EQ(obk_lookup_arch(obk_arch_i386, 3), nullptr);
  EXPECT_STREQ(obk_arch_mach_printable_name(obk_arch_i386, 9), "i386:x86-64:intel");
  EXPECT_STREQ(obk_arch_mach_printable_name(obk_arch_i386, 3), "UNKNOWN!");
  EXPECT_EQ(obk_arch_mach_octets_per_unit(obk_arch_i386, 4), 1u);
  // With no matching entry the count falls back to 1, so callers can divide by it.
  EXPECT_EQ(obk_arch_mach_octets_per_unit(obk_arch_unknown, 4), 1u);

  obk_handle* h = _obk_new_handle();
  EXPECT_STREQ(obk_handle_arch_printable_name(h), "unknown");
  obk_set_error(OBK_ERR_NONE);
  // A failed set reports a bad value and leaves the handle on the unknown entry it started with.
  EXPECT_FALSE(obk_default_set_arch_and_mach(h, obk_arch_unknown, 0));
  EXPECT_EQ(obk_current_error(), OBK_ERR_BAD_VALUE);
  EXPECT_STREQ(obk_handle_arch_printable_name(h), "unknown");
  EXPECT_TRUE(obk_default_set_arch_and_mach(h, obk_arch_i386, 2));
  EXPECT_STREQ(obk_handle_arch_printable_name(h), "i8086");
  EXPECT_EQ(obk_address_bits(h), 32u);
  _obk_delete_handle(h);
}

TEST(ObkArch, Compatibility) {
  // Machine numbers are compared in pairs. The 4 and 5 rows run in both orders because the answer
  // must not depend on which handle comes first.
  struct { uint32_t a, b; const char* result; } cases[] = {
      {8, 16, nullptr},       // x86-64 and x64-32
      {4, 8, nullptr},        // different word sizes
      {4, 5, "i386:intel"},   // the larger machine
      {5, 4, "i386:intel"},
  };
  for (auto& c : cases) {
    obk_handle* a = _obk_new_handle();
    obk_handle* b = _obk_new_handle();
    obk_default_set_arch_and_mach(a, obk_arch_i386, c.a);
    obk_default_set_arch_and_mach(b, obk_arch_i386, c.b);
    const obk_arch_info* r = obk_compatible_arch_of_handles(a, b, false);
    if (c.result == nullptr) {
      EXPECT_EQ(r, nullptr);
    } else {
      ASSERT_NE(r, nullptr);
      EXPECT_STREQ(r->printable_name, c.result);
    }
    _obk_delete_handle(a);
    _obk_delete_handle(b);
  }
  obk_handle* known = _obk_new_handle();
  obk_handle* unknown = _obk_new_handle();
  obk_default_set_arch_and_mach(known, obk_arch_i386, 4);
  // With an ELF target an unknown architecture is incompatible unless the third argument accepts
  // unknowns.
  unknown->target = &elf32_le_vec;
  EXPECT_EQ(obk_compatible_arch_of_handles(unknown, known, false), nullptr);
  EXPECT_EQ(obk_compatible_arch_of_handles(unknown, known, true), known->arch_info);
  // A binary target has no architecture to disagree with, so the known side wins even when
  // unknowns are not accepted.
  unknown->target = &binary_vec;
  EXPECT_EQ(obk_compatible_arch_of_handles(known, unknown, false), known->arch_info);
  _obk_delete_handle(known);
  _obk_delete_handle(unknown);
}

TEST(ObkArch, CodeFill) {
  // The third argument selects code fill. Thirteen bytes become a 10-byte no-op followed by a
  // 3-byte one.
  auto* l = static_cast<uint8_t*>(i386_fill_long(13, false, true));
  const uint8_t want_long[] = {0x66, 0x2e, 0x0f, 0x1f, 0x84, 0, 0, 0, 0, 0, 0x0f, 0x1f, 0x00};
  EXPECT_EQ(std::memcmp(l, want_long, 13), 0);
  auto* s = static_cast<uint8_t*>(i386_fill_short(13, false, true));
  // The short fill uses 2-byte no-ops: six pairs cover bytes 0 to 11 and a single 0x90 fills the
  // odd last byte.
  for (int i = 0; i < 12; i += 2) EXPECT_TRUE(s[i] == 0x66 && s[i + 1] == 0x90);
  EXPECT_EQ(s[12], 0x90);
  // Without the code flag the fill is plain zeros.
  auto* d = static_cast<uint8_t*>(i386_fill_long(5, false, false));
  for (int i = 0; i < 5; ++i) EXPECT_EQ(d[i], 0);
  auto* n = static_cast<uint8_t*>(i386_fill_nacl(3, true, true));
  EXPECT_EQ(n[2], 0x90);
  // The fill functions hand over buffers that the caller must free.
  for (void* p : {static_cast<void*>(l), static_cast<void*>(s), static_cast<void*>(d), static_cast<void*>(n)})
    std::free(p);
}

TEST(ObkArch, NamesInListOrder) {
  // The array ends with a null pointer and is released with one free; the strings are not freed
  // one by one.
  const char** names = obk_arch_names();
  const char* want[] = {"i386", "i386:x86-64", "i386:x64-32", "i8086", "i386:intel",
                        "i386:x86-64:intel", "i386:x64-32:intel", "i386:nacl",
                        "i386:x86-64:nacl", "i386:x64-32:nacl"};
  for (size_t i = 0; i < std::size(want); ++i) EXPECT_STREQ(names[i], want[i]);
  EXPECT_EQ(names[std::size(want)], nullptr);
  std::free(names);
}

}  // namespace
