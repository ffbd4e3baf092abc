// Verilog memory images: written only, in address order, 16 bytes a line.
#include <gtest/gtest.h>

#include "format_test_util.h"

using namespace fmt_test;

namespace {

// Each case is written through the library and the whole file compared, so the space after every
// byte, the last of a line included, and the "\r\n" endings count.
TEST(Verilog, Image) {
  const struct {
    const char* what;
    std::vector<section_spec> sections;
    // A store gives an index into sections, an offset in that section and the bytes: {0, 8,
    // {0xfe}} with the section at 0xfffffff0 yields "@FFFFFFF8".
    std::vector<store_spec> stores;
    const char* text;
  } cases[] = {
      {"twenty bytes",
       {{".d", 0x100, 20}},
       {{0, 0, filled(20, 0)}},
       "@00000100\r\n00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F \r\n10 11 12 13 \r\n"},
      {"stores in ascending address order",
       {{".b", 0x200, 1}, {".a", 0x100, 1}},
       {{0, 0, bytes{0xbb}}, {1, 0, bytes{0xaa}}},
       "@00000100\r\nAA \r\n@00000200\r\nBB \r\n"},
      {"not loaded and empty stores leave nothing",
       {{".n", 0x100, 2, OBK_SEC_ALLOC | OBK_SEC_HAS_CONTENTS}, {".e", 0x300, 2}},
       {{0, 0, bytes{1, 2}}, {1, 0, {}}},
       ""},
      {"the byte address of the store", {{".d", 0xfffffff0u, 0x10, OBK_SEC_ALLOC | OBK_SEC_LOAD | OBK_SEC_HAS_CONTENTS, 0}},
       {{0, 8, bytes{0xfe}}},
       "@FFFFFFF8\r\nFE \r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test_common::Scratch dir;
    std::string path = dir.path("m.v");
    ASSERT_TRUE(write_through_library(path, "verilog", c.sections, c.stores));
    EXPECT_EQ(read_text(path), c.text);
  }
}

TEST(Verilog, RecognisesNothing) {
  test_common::Scratch dir;
  std::string path = dir.write("m.v", std::string("@00000100\r\nAA \r\n"));
  // Opening with the target named succeeds even for a format that is never recognised; the refusal
  // comes from the format checks below.
  obk_handle* h = obk_open_read(path.c_str(), "verilog");
  ASSERT_NE(h, nullptr);
  // The checks are called straight from the target's table, so every format from obk_unknown up
  // to, but excluding, obk_format_end needs a callable entry.
  for (int format = obk_unknown; format < obk_format_end; ++format) {
    EXPECT_EQ(h->target->check_format[format](h), nullptr);
    EXPECT_EQ(obk_current_error(), OBK_ERR_WRONG_FORMAT);
  }
  obk_close(h);
}

}  // namespace
