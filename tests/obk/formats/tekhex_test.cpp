// Tektronix extended hex: the single pass over data and symbol records,
// sparse contents, and the writer's records, numbers, names and
// terminator.
#include <gtest/gtest.h>

#include "format_test_util.h"

using namespace fmt_test;

namespace {

TEST(TekHex, DataRecordsStoreNonZeroBytes) {
  test_common::Scratch dir;
  // The second line repeats the first with a wrong checksum: checksums are
  // not checked.  "00" stores nothing.
  std::string path = dir.write(
      "d.tek", std::string("%0E65041234ABCD\n%0E69941236EF00\n%143255.text131003180\n"));
  Opened h(path, nullptr, obk_object);
  ASSERT_TRUE(h);
  EXPECT_STREQ(h->target->name, "tekhex");
  EXPECT_EQ(section_list(h.get()), ".text 100 80 103\n");
  obk_section* text = h->sections;
  // A section over the data bytes, and one over nothing stored.
  obk_section* data = obk_section_create_with_flags(h.get(), "view", OBK_SEC_ALLOC | OBK_SEC_HAS_CONTENTS);
  data->vma = 0x1233;
  data->size = 5;
  EXPECT_EQ(contents(h.get(), data), (bytes{0, 0xab, 0xcd, 0xef, 0}));
  uint8_t at[2];
  ASSERT_TRUE(obk_get_section_contents(h.get(), data, at, 2, 2));
  EXPECT_EQ(at[0], 0xcd);
  EXPECT_EQ(at[1], 0xef);
  EXPECT_EQ(contents(h.get(), text), bytes(0x80, 0));
}

TEST(TekHex, SymbolRecords) {
  test_common::Scratch dir;
  std::string path = dir.write(
      "s.tek", std::string("%143255.text131003180\njunk between records\n"
                           "%163335.text35start3100\n%0F3762.d1215215\n%0F30E2.d23int15\n"));
  Opened h(path, nullptr, obk_object);
  ASSERT_TRUE(h);
  EXPECT_EQ(section_list(h.get()), ".text 100 80 113\n.d 15 0 103\n");
  EXPECT_NE(h->file_flags & OBK_FILE_HAS_SYMS, 0u);
  EXPECT_EQ(symbol_list(h.get()), "start 0 2 .text\nint fffffff0 2 *ABS*\n");
}

TEST(TekHex, CodeAndDataSymbolsOfOneSectionSplitIt) {
  test_common::Scratch dir;
  // ".x" gets a data symbol first, then a code symbol: the code symbol goes
  // to a second section of the same name.
  std::string path = dir.write("c.tek", std::string("%0F3A42.x1210220\n%0E3DF2.x41d210\n"
                                                    "%0E3FE2.x31c211\n"));
  Opened h(path, nullptr, obk_object);
  ASSERT_TRUE(h);
  EXPECT_EQ(section_list(h.get()), ".x 10 10 123\n.x 0 0 113\n");
  EXPECT_EQ(symbol_list(h.get()), "d 0 2 .x\nc 1 2 .x\n");
}

TEST(TekHex, Pass) {
  const struct {
    const char* what;
    const char* text;
    const char* sections;  // null: refused
  } cases[] = {
      {"length digits that are not hex end the reading", "%143255.text131003180\n%XY\nbad", 
       ".text 100 80 103\n"},
      {"end below start gives size 0", "%143255.text131803100\n", ".text 180 0 103\n"},
      {"length below 5", "%04300\n", nullptr},
      {"body cut short", "%143255.text13100", nullptr},
      {"size of 2 GiB", "%183255.text1100880000000\n", nullptr},
      {"number field cut short", "%0D3255.text18\n", nullptr},
      {"symbol type 5", "%0D3FE2.x51c12\n", nullptr},
      {"data pair that is not hex", "%0E650412340X00\n", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test_common::Scratch dir;
    Opened h(dir.write("p.tek", std::string(c.text)), nullptr, obk_object);
    if (c.sections == nullptr) {
      EXPECT_FALSE(h);
    } else {
      ASSERT_TRUE(h);
      EXPECT_EQ(section_list(h.get()), c.sections);
    }
  }
}

constexpr uint32_t kData = OBK_SEC_ALLOC | OBK_SEC_LOAD | OBK_SEC_HAS_CONTENTS | OBK_SEC_DATA;

TEST(TekHex, Writer) {
  test_common::Scratch dir;
  std::string path = dir.path("w.tek");
  ASSERT_TRUE(write_through_library(
      path, "tekhex", {{".d", 0x100, 2, kData}, {"abcdefghijklmnopqrst", 0x200, 4}},
      {{0, 0, bytes{1, 2}}, {1, 0, bytes(4, 0)}}, 0x1234,
      {{"five", 5, OBK_SYM_GLOBAL, -1},
       {"zero", 0, OBK_SYM_LOCAL, -1},
       {"sixteen", 0x10, OBK_SYM_GLOBAL, -1},
       {"data", 1, OBK_SYM_GLOBAL, 0}}));
  EXPECT_EQ(read_text(path),
            "%4961A31000102000000000000000000000000000000000000000000000000000000000000\n"
            "%113632.d131003102\n"
            "%1F31A0abcdefghijklmnop132003204\n"
            "%1330F5*ABS*24five15\n"
            "%133245*ABS*64zero10\n"
            "%173BE5*ABS*27sixteen210\n"
            "%1231C2.d44data3101\n"
            "%0781010\n");
  Opened h(path, nullptr, obk_object);
  ASSERT_TRUE(h);
  EXPECT_EQ(contents(h.get(), h->sections), (bytes{1, 2}));
}

// A section that is not loaded (a comment) has no place in the image:
// its bytes and its range are left out, and storing them succeeds.
TEST(TekHex, SectionsThatAreNotLoadedAreLeftOut) {
  test_common::Scratch dir;
  std::string path = dir.path("w.tek");
  ASSERT_TRUE(write_through_library(path, "tekhex",
                                    {{".d", 0x100, 2, kData}, {".comment", 0, 3, OBK_SEC_HAS_CONTENTS}},
                                    {{0, 0, bytes{1, 2}}, {1, 0, bytes{'a', 'b', 'c'}}}));
  EXPECT_EQ(read_text(path),
            "%4961A31000102000000000000000000000000000000000000000000000000000000000000\n"
            "%113632.d131003102\n"
            "%0781010\n");
}

TEST(TekHex, CommonAndUndefinedSymbolsCannotBeWritten) {
  for (obk_section* where : {obk_com_section(), obk_und_section()}) {
    SCOPED_TRACE(where->name);
    test_common::Scratch dir;
    obk_handle* h = obk_open_write(dir.path("x.tek").c_str(), "tekhex");
    ASSERT_TRUE(obk_assign_format(h, obk_object));
    obk_symbol* sym = obk_make_empty_symbol(h);
    sym->name = "c";
    sym->flags = OBK_SYM_GLOBAL;
    sym->section = where;
    obk_symbol* list[2] = {sym, nullptr};
    ASSERT_TRUE(obk_set_output_symbols(h, list, 1));
    EXPECT_FALSE(obk_close(h));
    EXPECT_EQ(obk_current_error(), OBK_ERR_WRONG_FORMAT);
    obk_close_no_write(h);
  }
}

// Scattered one-byte records: memory and time stay in proportion to the
// file (a chunk of 8 KiB per record would need gigabytes here).
TEST(TekHex, ScatteredRecordsStayCheap) {
  std::string text;
  for (uint32_t i = 0; i < 200000; ++i) {
    char body[32];
    std::snprintf(body, sizeof body, "8%08X01", i << 13);
    text += "%10600";  // the checksum is not checked
    text += body;
    text += '\n';
  }
  test_common::Scratch dir;
  Opened h(dir.write("many.tek", text), nullptr, obk_object);
  ASSERT_TRUE(h);
  obk_section* view = obk_section_create_with_flags(h.get(), "v", OBK_SEC_ALLOC | OBK_SEC_HAS_CONTENTS);
  view->vma = 199999u << 13;
  view->size = 2;
  EXPECT_EQ(contents(h.get(), view), (bytes{1, 0}));
}

}  // namespace
