// The raw binary format: one ".data" section over any file named as
// "binary", its three symbols, and the flat image written from the loadable
// sections at their load addresses.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "fixture_builder.h"
#include "format_test_util.h"
#include "obk/formats/image_formats.h"

using namespace fmt_test;

namespace {

TEST(BinaryFormat, EmptyFileIsOneEmptySectionWithThreeSymbols) {
  test_common::Scratch dir;
  std::string path = dir.write("empty.bin", std::string());
  Opened h(path, "binary", obk_object);
  ASSERT_TRUE(h);
  EXPECT_EQ(section_list(h.get()), ".data 0 0 123\n");
  std::string prefix = "_binary_";
  std::string mangled = path;
  for (char& c : mangled)
    if (!isalnum(static_cast<unsigned char>(c))) c = '_';
  EXPECT_EQ(symbol_list(h.get()), prefix + mangled + "_start 0 2 .data\n" + prefix + mangled +
                                      "_end 0 2 .data\n" + prefix + mangled + "_size 0 2 *ABS*\n");
}

TEST(BinaryFormat, SymbolsNameTheFileAsOpened) {
  test_common::Scratch dir;
  dir.write("dir/a-b.bin", std::string(5, 'x'));
  WorkingDirectory here(dir.path());
  Opened h("dir/a-b.bin", "binary", obk_object);
  ASSERT_TRUE(h);
  EXPECT_EQ(symbol_list(h.get()),
            "_binary_dir_a_b_bin_start 0 2 .data\n_binary_dir_a_b_bin_end 5 2 .data\n"
            "_binary_dir_a_b_bin_size 5 2 *ABS*\n");
  EXPECT_EQ(contents(h.get(), h->sections), bytes(5, 'x'));
}

TEST(BinaryFormat, NeverRecognisedUnlessNamed) {
  test_common::Scratch dir;
  std::string path = dir.write("plain.bin", std::string("just some bytes\n"));
  Opened h(path, nullptr, obk_object);
  EXPECT_FALSE(h);
  EXPECT_EQ(h.error, OBK_ERR_UNRECOGNIZED);
}

// A file of 4 GiB or more cannot be one section of a 32-bit size.
TEST(BinaryFormat, FileOfFourGigabytesIsTooBig) {
  test_common::Scratch dir;
  std::string path = dir.path("huge.bin");
  int fd = open(path.c_str(), O_CREAT | O_WRONLY, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(ftruncate(fd, 0x100000010LL), 0);  // sparse: no disk used
  close(fd);
  obk_handle* h = obk_open_read(path.c_str(), "binary");
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(h->target->check_format[obk_object](h), nullptr);
  EXPECT_EQ(obk_current_error(), OBK_ERR_TOO_BIG);
  obk_close(h);
}

constexpr uint32_t kLoaded = OBK_SEC_ALLOC | OBK_SEC_LOAD | OBK_SEC_HAS_CONTENTS;

TEST(BinaryFormat, WritesSectionsAtLoadAddressesFromTheLowest) {
  test_common::Scratch dir;
  std::string path = dir.path("out.bin");
  ASSERT_TRUE(write_through_library(
      path, "binary",
      {{".a", 0x1000, 0x10}, {".b", 0x1800, 0x20}, {".note", 0x0, 4, OBK_SEC_HAS_CONTENTS}},
      {{0, 0, filled(0x10, 1)}, {1, 0, filled(0x20, 0x40)}, {2, 0, bytes(4, 0xee)}}));
  bytes out = fixture::read_file(path);
  ASSERT_EQ(out.size(), 0x820u);
  EXPECT_EQ(bytes(out.begin(), out.begin() + 0x10), filled(0x10, 1));
  EXPECT_EQ(bytes(out.begin() + 0x10, out.begin() + 0x800), bytes(0x7f0, 0));  // the gap
  EXPECT_EQ(bytes(out.begin() + 0x800, out.end()), filled(0x20, 0x40));
}

// An empty first store leaves the layout to the first store of bytes
// (through the core, which marks output as begun after any store).
TEST(BinaryFormat, EmptyFirstStoreDoesNotFixTheLayout) {
  test_common::Scratch dir;
  std::string path = dir.path("out.bin");
  ASSERT_TRUE(write_through_library(path, "binary", {{".a", 0x1000, 0x10}, {".b", 0x1800, 0x4}},
                                    {{0, 0, {}}, {1, 0, bytes(4, 0xab)}, {0, 0, bytes(0x10, 1)}}));
  bytes out = fixture::read_file(path);
  ASSERT_EQ(out.size(), 0x804u);
  EXPECT_EQ(out[0x800], 0xab);
  EXPECT_EQ(out[0], 1);
}

// A section below the lowest loaded address (one that is not loaded, or
// empty) gets a large positive file position, never a negative one.
TEST(BinaryFormat, SectionBelowTheLowestGetsAPositivePosition) {
  test_common::Scratch dir;
  obk_handle* h = obk_open_write(dir.path("o.bin").c_str(), "binary");
  ASSERT_TRUE(obk_assign_format(h, obk_object));
  obk_section* low = obk_section_create_with_flags(h, ".low", OBK_SEC_ALLOC | OBK_SEC_HAS_CONTENTS);
  obk_section* text = obk_section_create_with_flags(h, ".text", kLoaded);
  ASSERT_TRUE(obk_section_set_size(h, low, 4) && obk_section_set_size(h, text, 4));
  low->lma = 0x100;
  text->lma = 0x200;
  ASSERT_TRUE(obk_section_set_contents(h, text, "abcd", 0, 4));
  EXPECT_EQ(text->filepos, 0);
  EXPECT_EQ(low->filepos, 0xffffff00LL);
  obk_close(h);
}

// Sections 4 GiB apart make a sparse file of that size; nothing is
// allocated for the gap.
TEST(BinaryFormat, FourGigabyteGapIsASparseFile) {
  test_common::Scratch dir;
  std::string path = dir.path("gap.bin");
  ASSERT_TRUE(write_through_library(path, "binary", {{".lo", 0, 2}, {".hi", 0xfffffff0u, 2}},
                                    {{0, 0, bytes{1, 2}}, {1, 0, bytes{3, 4}}}));
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 0xfffffff2LL);
  int fd = open(path.c_str(), O_RDONLY);
  uint8_t tail[2];
  ASSERT_EQ(pread(fd, tail, 2, 0xfffffff0LL), 2);
  close(fd);
  EXPECT_EQ(tail[0], 3);
  EXPECT_EQ(tail[1], 4);
}

}  // namespace
