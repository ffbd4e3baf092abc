// Field readers and writers of the header editor, and its name tables.
#include <gtest/gtest.h>

#include <array>

#include "tarnel/hdrpatch/hdrpatch.h"

namespace {

// Checks the header editor's integer field access at several widths and both byte orders, and the
// lookups that turn names into ELF numbers. The le and be functions have a fixed order, while
// read_field, read_signed_field, read_field64 and write_field follow the order last set by
// select_field_byte_order(). That selection is shared state which outlasts a call, so a test that
// changes it sets it first and puts little-endian back at the end. Bad widths end the process,
// whereas unknown names just give no result.
TEST(HdrpatchFields, ReadAndWriteBothByteOrders) {
  const std::array<uint8_t, 8> bytes = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x88};
  struct Case {
    int width;
    uint64_t little, big;
  } cases[] = {
      {1, 0x01, 0x01},
      {2, 0x0201, 0x0102},
      {3, 0x030201, 0x010203},
      {4, 0x04030201, 0x01020304},
      {5, 0x0504030201, 0x0102030405},
      {7, 0x07060504030201, 0x01020304050607},
      {8, 0x8807060504030201, 0x0102030405060788},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(read_le_field(bytes, c.width), c.little) << c.width;
    EXPECT_EQ(read_be_field(bytes, c.width), c.big) << c.width;
    // Writing the value back gives the same bytes and leaves the rest.
    std::array<uint8_t, 9> le{}, be{};
    // The filler occurs nowhere in the input, and the ninth byte lies beyond the widest field, so
    // a write that runs over shows even at width 8.
    le.fill(0xEE);
    be.fill(0xEE);
    write_le_field(le, c.little, c.width);
    write_be_field(be, c.big, c.width);
    for (int i = 0; i < 9; ++i) {
      uint8_t want = i < c.width ? bytes[i] : 0xEE;
      EXPECT_EQ(le[i], want) << c.width << " at " << i;
      EXPECT_EQ(be[i], want) << c.width << " at " << i;
    }
  }
}

TEST(HdrpatchFields, SignedAndSplitReadsFollowTheSelectedOrder) {
  const std::array<uint8_t, 8> bytes = {0xFE, 0xFF, 0xFF, 0x80, 0x11, 0x22, 0x33, 0x44};
  select_field_byte_order(false);
  EXPECT_EQ(read_signed_field(bytes, 1), -2);
  EXPECT_EQ(read_signed_field(bytes, 2), -2);
  EXPECT_EQ(read_signed_field(bytes, 3), -2);
  // Bit 31 is set, so the value is sign-extended to -2130706434.
  EXPECT_EQ(read_signed_field(bytes, 4), static_cast<int32_t>(0x80FFFFFE));
  EXPECT_EQ(read_signed_field(bytes, 8), 0x4433221180FFFFFEll);  // wider: unchanged
  EXPECT_EQ(read_field64(bytes), 0x4433221180FFFFFEull);
  // The same two bytes read as -2 above; this reader does not extend the sign.
  EXPECT_EQ(read_field(bytes, 2), 0xFFFEu);

  select_field_byte_order(true);
  EXPECT_EQ(read_signed_field(bytes, 1), -2);
  // Big-endian 0xFEFF is 65279, and less 65536 that gives -257.
  EXPECT_EQ(read_signed_field(bytes, 2), -257);  // 0xFEFF
  EXPECT_EQ(read_signed_field(std::span(bytes).subspan(3), 1), -128);
  // The top byte 0x11 has its high bit clear, so the value stays positive.
  EXPECT_EQ(read_signed_field(std::span(bytes).subspan(4), 4), 0x11223344);
  EXPECT_EQ(read_field64(bytes), 0xFEFFFF8011223344ull);
  std::array<uint8_t, 2> field{};
  write_field(field, 0x0102, 2);
  EXPECT_EQ(field[0], 0x01);
  EXPECT_EQ(field[1], 0x02);
  // Later tests in the same process would otherwise inherit big-endian order.
  select_field_byte_order(false);
}

// EXPECT_DEATH runs each call in a child process and matches its standard error, so the exit does
// not stop the test run. The message gives the width asked for, not the length of the span: two
// bytes read at width 4 report 4.
TEST(HdrpatchFieldsDeathTest, UnhandledWidthEndsTheProgram) {
  const std::array<uint8_t, 16> bytes{};
  EXPECT_DEATH(read_le_field(bytes, 9), "hdrpatch: Error: Unhandled data length: 9");
  EXPECT_DEATH(read_be_field(bytes, 0), "Unhandled data length: 0");
  // A field shorter than its width is refused the same way.
  EXPECT_DEATH(read_le_field(std::span(bytes).first(2), 4), "Unhandled data length: 4");
}

TEST(HdrpatchNames, TablesIgnoreCaseAndGiveTheFirstRow) {
  struct Machine {
    const char* name;
    int machine, elf_class;
  } machines[] = {
      {"i386", 3, 1}, {"I386", 3, 1}, {"iamcu", 6, 1}, {"L1OM", 180, 2}, {"k1om", 181, 2},
      {"x86_64", 62, 3}, {"X86-64", 62, 3}, {"none", 0, 3},
  };
  for (const Machine& m : machines) {
    auto found = hdrpatch_machine_by_name(m.name);
    ASSERT_TRUE(found) << m.name;
    EXPECT_EQ(found->machine, m.machine) << m.name;
    EXPECT_EQ(found->elf_class, m.elf_class) << m.name;
  }
  // The whole name has to match: a leading part such as x86, an empty name or a trailing space
  // finds nothing.
  for (const char* bad : {"i486", "x86", "", "i386 "}) EXPECT_FALSE(hdrpatch_machine_by_name(bad));

  EXPECT_EQ(hdrpatch_type_by_name("REL"), 1);
  EXPECT_EQ(hdrpatch_type_by_name("exec"), 2);
  EXPECT_EQ(hdrpatch_type_by_name("Dyn"), 3);
  EXPECT_EQ(hdrpatch_type_by_name("none"), 0);
  // Core files are a real ELF type, but the table offers no name for them.
  EXPECT_FALSE(hdrpatch_type_by_name("core"));

  struct Osabi {
    const char* name;
    int value;
  } osabis[] = {
      {"none", 0},    {"hpux", 1},     {"NETBSD", 2},   {"gnu", 3},      {"linux", 3},
      {"solaris", 6}, {"aix", 7},      {"IRIX", 8},     {"freebsd", 9},  {"tru64", 10},
      {"modesto", 11}, {"openbsd", 12}, {"openvms", 13}, {"nsk", 14},     {"aros", 15},
      {"fenixos", 16},
  };
  // gnu and linux are two names for the same value, 3.
  for (const Osabi& o : osabis) EXPECT_EQ(hdrpatch_osabi_by_name(o.name), o.value) << o.name;
  EXPECT_FALSE(hdrpatch_osabi_by_name("beos"));

  // The class found by machine number has to agree with the class the name table gives for that
  // machine above.
  EXPECT_EQ(hdrpatch_class_of_machine(3), 1);
  EXPECT_EQ(hdrpatch_class_of_machine(6), 1);
  EXPECT_EQ(hdrpatch_class_of_machine(180), 2);
  EXPECT_EQ(hdrpatch_class_of_machine(181), 2);
  EXPECT_EQ(hdrpatch_class_of_machine(62), 3);
  EXPECT_EQ(hdrpatch_class_of_machine(0), 3);
}

}  // namespace
