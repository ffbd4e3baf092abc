// Intel hex: the scan into sections, its error messages, decoding, and the
// writer's records, address windows and start records.
#include <gtest/gtest.h>

#include "format_test_util.h"

using namespace fmt_test;

namespace {

// Runs each text through check_scan, which opens it with no target named, so recognition is tested
// along with the scan. Accepted cases list sections with addresses and sizes in hex; refused ones
// have a null list and an error code. Several accepted texts have no end record, so the scan must
// not insist on one.
TEST(IntelHex, Scan) {
  // Worked values: the bytes 03 00 30 00 02 33 7A add up to E2, so the checksum is 1E, and the
  // message gives it in decimal as 30. For the bases, segment 1000 gives 0x10000 and linear 0001
  // gives another 0x10000, which with offset 4 makes 20004. A segment record of 0000 leaves the
  // address as it was but still starts a new section. A file too short for one record is
  // unrecognized without a report, while a cut after a good record is truncated.
  const scan_case cases[] = {
      {"end record alone", ":00000001FF\r\n", "", OBK_ERR_NONE, ""},
      {"one record", ":0300300002337A1E\n:00000001FF\n", ".sec1 30 3 103\n", OBK_ERR_NONE, ""},
      {"contiguous records make one section",
       ":10000000000102030405060708090A0B0C0D0E0F78\n"
       ":10001000101112131415161718191A1B1C1D1E1F68\n:00000001FF\n",
       ".sec1 0 20 103\n", OBK_ERR_NONE, ""},
      {"a segment record splits a run even when contiguous",
       ":10000000000102030405060708090A0B0C0D0E0F78\n:020000020000FC\n"
       ":10001000101112131415161718191A1B1C1D1E1F68\n",
       ".sec1 0 10 103\n.sec2 10 10 103\n", OBK_ERR_NONE, ""},
      {"lower-case digits", ":0300300002337a1e\n", ".sec1 30 3 103\n", OBK_ERR_NONE, ""},
      {"segment and linear bases add up",
       ":020000021000EC\n:020000040001F9\n:01000400AA51\n", ".sec1 20004 1 103\n",
       OBK_ERR_NONE, ""},
      {"an address that wraps past 32 bits", ":02000004FFFFFC\n:04FFFE0001020304F5\n",
       ".sec1 fffffffe 4 103\n", OBK_ERR_NONE, ""},
      {"nothing after the end record is read", ":00000001FF\ngarbage", "", OBK_ERR_NONE, ""},
      {"bad checksum", ":0300300002337A1F\n", nullptr, OBK_ERR_BAD_VALUE,
       "t.hex:1: bad checksum in Intel Hex file (expected 30, found 31)"},
      {"space in a record", ":0300300002 337A1E\n", nullptr, OBK_ERR_BAD_VALUE,
       "t.hex:1: unexpected character ` ' in Intel Hex file"},
      {"x in a record", ":0300300002337x1E\n", nullptr, OBK_ERR_BAD_VALUE,
       "t.hex:1: unexpected character `x' in Intel Hex file"},
      {"stray byte between records", ":0300300002337A1E\n\001", nullptr, OBK_ERR_BAD_VALUE,
       "t.hex:2: unexpected character `\\001' in Intel Hex file"},
      {"short file", ":0000000", nullptr, OBK_ERR_UNRECOGNIZED, ""},
      {"count runs past the end", ":10000000000102\n", nullptr, OBK_ERR_TRUNCATED, ""},
      {"header cut short", ":0300300002337A1E\n:0300", nullptr, OBK_ERR_TRUNCATED, ""},
      {"segment record length", ":0100000200FD\n", nullptr, OBK_ERR_BAD_VALUE,
       "t.hex:1: bad extended address record length in Intel Hex file"},
      {"start segment length", ":020000030000FB\n", nullptr, OBK_ERR_BAD_VALUE,
       "t.hex:1: bad extended start address length in Intel Hex file"},
      {"linear record length", ":0100000400FB\n", nullptr, OBK_ERR_BAD_VALUE,
       "t.hex:1: bad extended linear address record length in Intel Hex file"},
      {"start linear length", ":03000005000000F8\n", nullptr, OBK_ERR_BAD_VALUE,
       "t.hex:1: bad extended linear start address length in Intel Hex file"},
      {"unknown type after the first record", ":0300300002337A1E\n:00000006FA\n", nullptr,
       OBK_ERR_BAD_VALUE,
       "t.hex:2: unrecognized ihex type 6 in Intel Hex file"},
  };
  for (const scan_case& c : cases) check_scan(c, "t.hex", "ihex");
}

TEST(IntelHex, ChecksumErrorReportsItsLine) {
  test_common::Scratch dir;
  std::string path = dir.write("t.hex", std::string(":0300300002337A1E\r\n\r\n:0300330002337A1C\n"));
  test_common::LibraryMessages reports;
  Opened h(path, nullptr, obk_object);
  EXPECT_FALSE(h);
  EXPECT_NE(reports.all().find("t.hex:3: bad checksum in Intel Hex file (expected 27, found 28)"),
            std::string::npos)
      << reports.all();
}

// A type 3 record holds a segment and an offset, joined as segment * 16 + offset: 1000 and 0020
// give 0x10020. A type 5 record with only two bytes supplies the upper half of the address, so
// 1234 becomes 0x12340000. An end record's own address field can also give the start.
TEST(IntelHex, StartAddresses) {
  const struct {
    const char* text;
    uint32_t start;
  } cases[] = {
      {":0400000300001234B3\n", 0x1234},           // CS 0, IP 0x1234
      {":0400000310000020C9\n", 0x10020},          // CS 0x1000, IP 0x20
      {":0400000512345678E3\n", 0x12345678},       // linear start
      {":020000051234B3\n", 0x12340000},           // two-byte linear start
      {":00123401B9\n", 0x1234},                   // end record address
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    test_common::Scratch dir;
    Opened h(dir.write("s.hex", std::string(c.text)), nullptr, obk_object);
    ASSERT_TRUE(h);
    EXPECT_EQ(h->start_address, c.start);
  }
}

TEST(IntelHex, DecodesSectionsOnRequest) {
  test_common::Scratch dir;
  // The first data record ends at 0x1ffff and the next has offset 0 in the same segment, so it
  // goes back to 0x10000 and opens a second section. The linear record then adds 0x20000 to the
  // segment base of 0x10000, which stays in force, putting the third section at 0x30000.
  std::string path = dir.write(
      "d.hex", std::string(":020000021000EC\r\n:04FFFC00DEADBEEFC9\r\n:03000000010203F7\r\n"
                           ":020000040002F8\r\n:020000000A0BE9\r\n:00000001FF\r\n"));
  Opened h(path, nullptr, obk_object);
  ASSERT_TRUE(h);
  EXPECT_EQ(section_list(h.get()), ".sec1 1fffc 4 103\n.sec2 10000 3 103\n.sec3 30000 2 103\n");
  memory_image image = image_of(h.get());
  EXPECT_EQ(image, (memory_image{{0x1fffc, 0xde}, {0x1fffd, 0xad}, {0x1fffe, 0xbe},
                                 {0x1ffff, 0xef}, {0x10000, 1}, {0x10001, 2}, {0x10002, 3},
                                 {0x30000, 0x0a}, {0x30001, 0x0b}}));
  // A read from the middle of a section: offset 1, length 2 of DE AD BE EF.
  uint8_t part[2];
  ASSERT_TRUE(obk_get_section_contents(h.get(), h->sections, part, 1, 2));
  EXPECT_EQ(part[0], 0xad);
  EXPECT_EQ(part[1], 0xbe);
}

// The writer's records for the edge cases worked out by hand.
TEST(IntelHex, WriterRecords) {
  // In the first case 8 bytes fit below 0x20000, so the record is cut there, a new segment record
  // follows, and the other 32 bytes make two records of 16. Start 0x12345 becomes segment 1000 and
  // offset 2345; 0x100000 is past the reach of that form and takes a type 5 record. A start of 0
  // writes no start record. In the wrapping case both bases are set back to zero before the last 4
  // bytes, since a reader adds them together.
  const struct {
    const char* what;
    uint32_t address;
    uint32_t size;
    uint32_t start;
    const char* text;
  } cases[] = {
      {"window moves inside a chunk", 0x1fff8, 40, 0x12345,
       ":020000021000EC\r\n"
       ":08FFF8000001020304050607E5\r\n"
       ":020000022000DC\r\n"
       ":1000000008090A0B0C0D0E0F1011121314151617F8\r\n"
       ":1000100018191A1B1C1D1E1F2021222324252627E8\r\n"
       ":040000031000234581\r\n"
       ":00000001FF\r\n"},
      {"linear window", 0x123456, 2, 0,
       ":020000040012E8\r\n:02345600000173\r\n:00000001FF\r\n"},
      {"linear start", 0x10, 1, 0x100000,
       ":0100100000EF\r\n:0400000500100000E7\r\n:00000001FF\r\n"},
      {"data running past 0xffffffff wraps to 0", 0xfffffff8u, 12, 0,
       ":02000004FFFFFC\r\n:08FFF8000001020304050607E5\r\n"
       ":020000040000FA\r\n:020000020000FC\r\n:0400000008090A0BD6\r\n:00000001FF\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test_common::Scratch dir;
    std::string path = dir.path("w.hex");
    ASSERT_TRUE(write_through_library(path, "ihex", {{".d", c.address, c.size}},
                                      {{0, 0, filled(c.size, 0)}}, c.start));
    EXPECT_EQ(read_text(path), c.text);
  }
}

// Overlapping stores are written as they are, each in order, and never
// make a record longer than its data.
TEST(IntelHex, OverlappingStoresAcrossAWindow) {
  test_common::Scratch dir;
  std::string path = dir.path("o.hex");
  // The first store crosses 0x20000 and leaves the segment at 2000. The second begins at 0x1fff8,
  // below that window, so the writer must go back to segment 1000 before its record.
  ASSERT_TRUE(write_through_library(path, "ihex", {{".a", 0x1fff0, 0x20}, {".b", 0x1fff8, 4}},
                                    {{0, 0, filled(0x20, 0x10)}, {1, 0, filled(4, 0xa0)}}));
  EXPECT_EQ(read_text(path),
            ":020000021000EC\r\n"
            ":10FFF000101112131415161718191A1B1C1D1E1F89\r\n"
            ":020000022000DC\r\n"
            ":10000000202122232425262728292A2B2C2D2E2F78\r\n"
            ":020000021000EC\r\n"
            ":04FFF800A0A1A2A37F\r\n"
            ":00000001FF\r\n");
}

TEST(IntelHex, WrittenFileReadsBackTheSameBytes) {
  test_common::Scratch dir;
  std::string path = dir.path("r.hex");
  // The two stores into .data come upper part first, and .hi crosses a 64 KiB boundary at
  // 0x1010000. The .bss section gets no store. The start address is not zero, so that a start
  // record is written and can be read back.
  ASSERT_TRUE(write_through_library(
      path, "ihex",
      {{".text", 0x7c00, 0x123}, {".data", 0x12340, 0x40}, {".hi", 0x100ff00, 0x200},
       {".bss", 0x20000, 0x10, OBK_SEC_ALLOC}},
      {{0, 0, filled(0x123, 7)}, {1, 0x10, filled(0x30, 0x80)}, {1, 0, filled(0x10, 0xf0)},
       {2, 0, filled(0x200, 3)}},
      0x7c00));
  Opened h(path, nullptr, obk_object);
  ASSERT_TRUE(h);
  // Compared by address and not by section, because names and section limits do not survive the
  // format: the reader makes its own .secN sections and splits them at base records. With no entry
  // for 0x20000 onwards, the map also checks that .bss left no bytes in the file.
  memory_image expected;
  for (uint32_t i = 0; i < 0x123; ++i) expected[0x7c00 + i] = static_cast<uint8_t>(7 + i);
  for (uint32_t i = 0; i < 0x10; ++i) expected[0x12340 + i] = static_cast<uint8_t>(0xf0 + i);
  for (uint32_t i = 0; i < 0x30; ++i) expected[0x12350 + i] = static_cast<uint8_t>(0x80 + i);
  for (uint32_t i = 0; i < 0x200; ++i) expected[0x100ff00 + i] = static_cast<uint8_t>(3 + i);
  EXPECT_EQ(image_of(h.get()), expected);
  EXPECT_EQ(h->start_address, 0x7c00u);
}

}  // namespace
