// S-records and symbol S-records: the scan, its messages, symbol lines,
// decoding, and the writer's record types, lengths and symbol block.
#include <gtest/gtest.h>

#include "format_test_util.h"
#include "obk/formats/image_formats.h"

using namespace fmt_test;

namespace {

TEST(SRecord, Scan) {
  // A row holds a label, the file text, the expected section list (null when the scan must fail),
  // the error and the message. In S1050010AABB85 the count 5 covers two address bytes, two data
  // bytes and the checksum; 05 + 00 + 10 + AA + BB = 0x17a, whose low byte inverted is 85. The
  // next record starts at 0x12, where the first ended, so both form one 4-byte section. An S5
  // record between them forces a second section even though the addresses still meet; S4 and S6 do
  // not.
  const scan_case cases[] = {
      {"empty file with a header", "S00600004844521B\r\nS9030000FC\r\n", "", OBK_ERR_NONE, ""},
      {"records extend a section", "S1050010AABB85\nS1050012CCDD3F\n", ".sec1 10 4 103\n",
       OBK_ERR_NONE, ""},
      {"a count record ends the run", "S1050010AABB85\nS5030001FB\nS1050012CCDD3F\n",
       ".sec1 10 2 103\n.sec2 12 2 103\n", OBK_ERR_NONE, ""},
      {"S4 and S6 records are passed over", "S1050010AABB85\nS6030000FC\nS1050012CCDD3F\n",
       ".sec1 10 4 103\n", OBK_ERR_NONE, ""},
      {"nothing after the termination record is read", "S9030000FC\n\001junk", "",
       OBK_ERR_NONE, ""},
      {"byte count too small", "S102000FE\n", nullptr, OBK_ERR_BAD_VALUE,
       "t.srec:1: byte count 2 too small"},
      {"bad checksum", "S00600004844521B\nS1050010AABB86\n", nullptr, OBK_ERR_BAD_VALUE,
       "t.srec:2: bad checksum in S-record file"},
      {"bad checksum of the termination record", "S9030000FD\n", nullptr, OBK_ERR_BAD_VALUE,
       "t.srec:1: bad checksum in S-record file"},
      {"unexpected character", "S1050010AABB85\nX\n", nullptr, OBK_ERR_BAD_VALUE,
       "t.srec:2: unexpected character `X' in S-record file"},
      {"count digit that is not hex", "S1050010AABB85\nS1G5\n", nullptr, OBK_ERR_BAD_VALUE,
       "t.srec:2: unexpected character `G' in S-record file"},
      {"count runs past the end", "S1FF0010AABB85\n", nullptr, OBK_ERR_TRUNCATED, ""},
      {"file shorter than the probe", "S1", nullptr, OBK_ERR_TRUNCATED, ""},
  };
  for (const scan_case& c : cases) check_scan(c, "t.srec", "srec");
}

TEST(SRecord, StartAddressAndContents) {
  test_common::Scratch dir;
  std::string path = dir.write("c.s37", std::string("S1050010AABB85\r\nS1050012CCDD3F\r\n"
                                                    "S70512345678E6\r\n"));
  // No target is named, so the file must be recognised from its contents.
  Opened h(path, nullptr, obk_object);
  ASSERT_TRUE(h);
  // The S7 record carries a four-byte address, so the start address keeps all 32 bits even though
  // the data records use two-byte addresses.
  EXPECT_EQ(h->start_address, 0x12345678u);
  EXPECT_EQ(contents(h.get(), h->sections), (bytes{0xaa, 0xbb, 0xcc, 0xdd}));
  uint8_t two[2];
  // Offset 2 is where the second record's data begins, so the read has to pass over the first
  // record to reach it.
  ASSERT_TRUE(obk_get_section_contents(h.get(), h->sections, two, 2, 2));
  EXPECT_EQ(two[0], 0xcc);
  // Past the section's end: refused without reading the file.
  obk_section* s = h->sections;
  // The S-record function is called directly, so the refusal is its own and not that of
  // obk_get_section_contents. Offset 3 plus 2 bytes ends at 5 in a 4-byte section.
  EXPECT_FALSE(_obk_srec_get_section_contents(h.get(), s, two, 3, 2));
  EXPECT_EQ(obk_current_error(), OBK_ERR_INVALID_OP);
}

TEST(SRecord, SymbolLines) {
  test_common::Scratch dir;
  // The symbol block opens with a $$ line naming the module and closes with a bare $$ line; data
  // records follow it. One line may hold several name and value pairs, and the $ before a value is
  // optional: "size 200" is still read as hex 0x200. The module name "prog" does not become a
  // symbol.
  std::string path = dir.write(
      "s.srec", std::string("$$ prog\r\n  start $100\r\n  end $1ff  size 200\r\n$$ \r\n"
                            "S1050010AABB85\r\nS9030000FC\r\n"));
  Opened h(path, nullptr, obk_object);
  ASSERT_TRUE(h);
  // The leading $$ is what selects symbolsrec over plain srec here, as no target was asked for.
  EXPECT_STREQ(h->target->name, "symbolsrec");
  EXPECT_NE(h->file_flags & OBK_FILE_HAS_SYMS, 0u);
  EXPECT_EQ(symbol_list(h.get()), "start 100 2 *ABS*\nend 1ff 2 *ABS*\nsize 200 2 *ABS*\n");
  EXPECT_EQ(section_list(h.get()), ".sec1 10 2 103\n");
}

TEST(SRecord, BadSymbolLines) {
  const struct {
    const char* text;
    obk_error error;
    const char* message;
  } cases[] = {
      {"$$ p\n  x $10!\n", OBK_ERR_BAD_VALUE, "s.srec:2: unexpected character `!' in S-record file"},
      {"$$ p\n  name", OBK_ERR_TRUNCATED, ""},
      {"$$ p\n  name $12", OBK_ERR_TRUNCATED, ""},
      {"$$ p", OBK_ERR_TRUNCATED, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    test_common::Scratch dir;
    // The collector has to exist before the open, because the message is issued while the file is
    // being scanned.
    test_common::LibraryMessages reports;
    Opened h(dir.write("s.srec", std::string(c.text)), nullptr, obk_object);
    EXPECT_FALSE(h);
    EXPECT_EQ(h.error, c.error);
    EXPECT_NE(reports.all().find(c.message), std::string::npos) << reports.all();
  }
}

TEST(SRecord, WriterRecordTypes) {
  const struct {
    const char* what;
    uint32_t address;
    uint32_t size;
    const char* text;
  } cases[] = {
      {"24-bit addresses", 0x12345, 20,
       "S00900006F2E73726563AC\r\n"
       "S214012345000102030405060708090A0B0C0D0E0F0A\r\n"
       "S2080123551011121338\r\n"
       "S804000000FB\r\n"},
      {"32-bit addresses", 0x10000000, 2,
       "S00900006F2E73726563AC\r\nS307100000000001E7\r\nS70500000000FA\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test_common::Scratch dir;
    // The S0 record contains the output name, so the file is written under a bare name from inside
    // the scratch directory. That keeps the expected text independent of where the directory is.
    WorkingDirectory here(dir.path());
    ASSERT_TRUE(write_through_library("o.srec", "srec", {{".d", c.address, c.size}},
                                      {{0, 0, filled(c.size, 0)}}));
    EXPECT_EQ(read_text(dir.path("o.srec")), c.text);
  }
}

// One store high enough fixes the record type of the whole file.
TEST(SRecord, HighestStoreFixesTheTypeForAll) {
  test_common::Scratch dir;
  std::string path = dir.path("m.srec");
  // The low section is stored first and would fit S1 records by itself. The later store ends at
  // 0x1ffff, which needs 24 bits, so the writer cannot settle the type until the stores are
  // complete. The start address 0x100 widens in the same way and ends up in an S8 record.
  ASSERT_TRUE(write_through_library(path, "srec", {{".lo", 0x100, 3}, {".hi", 0x1fff0, 0x10}},
                                    {{0, 0, bytes{1, 2, 3}}, {1, 0, filled(0x10, 0)}}, 0x100));
  std::string text = read_text(path);
  EXPECT_NE(text.find("S207000100010203F1\r\n"), std::string::npos) << text;
  EXPECT_NE(text.find("S804000100FA\r\n"), std::string::npos) << text;
  // S is not a hex digit, so finding "S1" could only mean a record of that type.
  EXPECT_EQ(text.find("S1"), std::string::npos) << text;
}

TEST(SRecord, WriterSettings) {
  test_common::Scratch dir;
  std::string path = dir.path("s.srec");
  // The two settings are globals shared with the other tests. They are put back before the first
  // ASSERT, since a failed ASSERT leaves the test at once and would let the changed values leak
  // out.
  srec_data_bytes_per_record = 0;  // taken as 1
  srec_always_s3 = 1;
  bool ok = write_through_library(path, "srec", {{".d", 0x100, 2}}, {{0, 0, bytes{1, 2}}});
  srec_always_s3 = 0;
  // The writer stores the corrected length back into the global, so it is read before the reset.
  uint32_t kept = srec_data_bytes_per_record;
  srec_data_bytes_per_record = 16;
  ASSERT_TRUE(ok);
  EXPECT_EQ(kept, 1u);
  std::string text = read_text(path);
  // One data byte per record gives a count of 4 + 1 + 1 = 6, and the address rises by one each
  // time. Forcing S3 also forces the S7 ending, although 0x100 would fit in 16 bits.
  EXPECT_NE(text.find("S3060000010001F7\r\nS3060000010102F5\r\nS70500000000FA\r\n"),
            std::string::npos)
      << text;
  // A length above what one record holds is cut to it.
  srec_data_bytes_per_record = 1000;
  ok = write_through_library(path, "srec", {{".d", 0x100, 300}}, {{0, 0, filled(300, 0)}});
  kept = srec_data_bytes_per_record;
  srec_data_bytes_per_record = 16;
  ASSERT_TRUE(ok);
  // The count byte can be at most 255; two address bytes and the checksum take 3 of those, leaving
  // 252 for data.
  EXPECT_EQ(kept, 252u);
}

TEST(SRecord, HeaderNameIsCutToFortyBytes) {
  test_common::Scratch dir;
  const std::string name(50, 'n');
  WorkingDirectory here(dir.path());
  // With no sections or stores the header record is still written. Uncut, the 50-byte name would
  // make the count 53 (0x35) instead of 43 (0x2b).
  ASSERT_TRUE(write_through_library(name, "srec", {}, {}));
  std::string text = read_text(dir.path(name));
  EXPECT_EQ(text.substr(0, 8), "S02B0000");  // 2 address bytes, 40 name bytes, checksum
  EXPECT_EQ(text.find("nnnn", 8 + 80), std::string::npos);
}

TEST(SRecord, SymbolBlockAndReadBack) {
  test_common::Scratch dir;
  WorkingDirectory here(dir.path());
  // The last number of a symbol is the index of its section, with -1 for none. A symbol's section
  // address is added to its value on output, so "entry" becomes 0x1000 + 2 = 0x1002. The local and
  // the debugging symbol must not appear in the block.
  ASSERT_TRUE(write_through_library(
      "y.srec", "symbolsrec", {{".text", 0x1000, 4}}, {{0, 0, bytes{1, 2, 3, 4}}}, 0x1000,
      {{"zero", 0, OBK_SYM_GLOBAL, -1},
       {"entry", 2, OBK_SYM_GLOBAL, 0},
       {".L1", 0, OBK_SYM_LOCAL, 0},
       {"dbg", 5, OBK_SYM_DEBUGGING, 0}}));
  std::string text = read_text(dir.path("y.srec"));
  EXPECT_EQ(text.substr(0, text.find("S0")),
            "$$ y.srec\r\n  zero $0\r\n  entry $1002\r\n$$ \r\n");
  Opened h(dir.path("y.srec"), nullptr, obk_object);
  ASSERT_TRUE(h);
  // The format stores plain addresses without section names, so "entry" comes back as an absolute
  // symbol at 0x1002 instead of offset 2 in .text.
  EXPECT_EQ(symbol_list(h.get()), "zero 0 2 *ABS*\nentry 1002 2 *ABS*\n");
  EXPECT_EQ(image_of(h.get()), (memory_image{{0x1000, 1}, {0x1001, 2}, {0x1002, 3}, {0x1003, 4}}));
  EXPECT_EQ(h->start_address, 0x1000u);
}

}  // namespace
