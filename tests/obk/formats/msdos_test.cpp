// The MZ format: the load image as one section, refused headers, and the
// fixed 512-byte header of written files.
#include <gtest/gtest.h>

#include "tests/obk/formats/aout_test_util.h"

namespace {

using namespace aouttest;
using fixture::MzBuilder;

// The file is 3 pages long, but the header says that just 0x100 bytes of the third belong to the
// program. The image then ends at 2 * 512 + 0x100 = 0x500, and taking off the 0x20 header bytes
// leaves the expected size of 0x4e0. The last 0x100 bytes of the file stay outside the section.
TEST(MsdosRead, TheLoadImageIsOneTextSection) {
  MzBuilder b;
  b.paragraphs = 2;
  b.ip = 0x1234;
  b.image.assign(3 * 512 - 32, 0x90);
  b.pages = 3;
  b.last_page = 0x100;  // the image ends 0x100 bytes into the third page
  Opened f(b.build());
  ASSERT_TRUE(f.recognised);
  EXPECT_STREQ(f->target->name, "msdos");
  ASSERT_EQ(obk_count_sections(f), 1u);
  obk_section* text = f->sections;
  EXPECT_STREQ(text->name, ".text");
  EXPECT_EQ(text->filepos, 0x20);
  EXPECT_EQ(text->size, 0x4e0u);
  EXPECT_EQ(text->alignment_power, 4u);
  EXPECT_EQ(text->flags, kText);
  EXPECT_EQ(f->start_address, 0x1234u);
  // The masked bits can survive from format probing, so they are removed before the comparison;
  // what remains must be the executable flag alone.
  EXPECT_EQ(f->file_flags & ~OBK_FILE_FLAGS_KEPT_ACROSS_PROBES, OBK_FILE_EXECUTABLE);
  EXPECT_EQ(obk_handle_arch(f), obk_arch_i386);
  EXPECT_EQ(obk_handle_mach(f), obk_mach_i8086);
  EXPECT_EQ(obk_symtab_bound(f), -1);  // no symbols in MZ files
  EXPECT_EQ(obk_current_error(), OBK_ERR_INVALID_OP);
}

// A last page of 0 bytes is a full page, as DOS loads it: an image ending
// on a page boundary, as other tools write it, reads whole.
TEST(MsdosRead, ALastPageOfNoBytesIsAFullPage) {
  const struct {
    uint16_t paragraphs;
    int pages;
    uint32_t size;
  } cases[] = {{2, 2, 2 * 512 - 0x20}, {32, 2, 512}, {32, 1, 0}};
  // The header and image together fill c.pages whole pages, 16 bytes to a header paragraph. The
  // second row has a 512-byte header and one page of image. In the third, the header takes the
  // whole page, so the file must still be recognised, with a section of size 0.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pages);
    MzBuilder b;
    b.paragraphs = c.paragraphs;
    b.image.assign(c.pages * 512 - c.paragraphs * 16, 0x90);
    Opened f(b.build());
    ASSERT_TRUE(f.recognised);
    // This checks the premise: the builder must really have stored 0 at offset 2 (bytes in the
    // last page) and the full count at offset 4. Otherwise the size check below would not exercise
    // the full-page rule.
    ASSERT_EQ(le16(b.build(), 2), 0u);
    ASSERT_EQ(le16(b.build(), 4), static_cast<uint32_t>(c.pages));
    EXPECT_EQ(f->sections->size, c.size);
  }
}

// One row of the header table: a label for the failure trace, the builder of the input, and
// whether opening it must succeed.
struct HeaderCase {
  const char* what;
  MzBuilder file;
  bool recognised;
};

// The MZ reader's own answer on a file, and the code it leaves.
obk_error refused_by_reader(const byte_vector& bytes) {
  // The handle is opened for "msdos" by name and the target's check function is called directly,
  // so no other target's answer gets mixed in. The format must be set to obk_object first, as it
  // would be during a probe, and goes back to obk_unknown before the close. The error is cleared
  // before the call and saved before obk_close, so the code returned belongs to the check. An
  // accepted file gives OBK_ERR_NONE.
  obk_handle* h = obk_open_memory("x", "msdos", bytes.data(), static_cast<uint32_t>(bytes.size()));
  h->format = obk_object;
  obk_set_error(OBK_ERR_NONE);
  const bool refused = msdos_vec.check_format[obk_object](h) == nullptr;
  const obk_error code = obk_current_error();
  h->format = obk_unknown;
  obk_close(h);
  return refused ? code : OBK_ERR_NONE;
}

// Four paragraphs make a 0x40-byte header, just long enough to include the four-byte offset field
// at 0x3c. The image therefore begins at file offset 0x40, and its first two bytes are the
// signature that an offset of 0x40 points to. A null magic leaves those bytes zero.
MzBuilder with_new_header(const char* magic, uint32_t at) {
  MzBuilder b;
  b.paragraphs = 4;
  b.image.assign(0x40, 0);
  if (magic != nullptr) {
    b.image[0] = static_cast<uint8_t>(magic[0]);
    b.image[1] = static_cast<uint8_t>(magic[1]);
  }
  b.new_header = at;
  return b;
}

// With the default arguments the file is 0x20 + 0x100 = 0x120 bytes long, so plain(1, 0x120)
// describes it exactly. Other page values make the header disagree with the bytes present, since
// the builder is given them explicitly.
MzBuilder plain(int pages, int last_page, uint16_t paragraphs = 2, size_t image = 0x100) {
  MzBuilder b;
  b.paragraphs = paragraphs;
  b.image.assign(image, 0);
  b.pages = pages;
  b.last_page = last_page;
  return b;
}

TEST(MsdosRead, HeadersThatAreRefusedOrAccepted) {
  // The image end is (pages - 1) * 512 + last_page. For plain(1, 0x10, 4) that is 0x10, before the
  // end of the 0x40-byte header, so the size would be negative. For plain(3, 0x120) it is 0x520,
  // past the 0x120 bytes in the file. With 0 pages there is no image end to compute, even when the
  // last page counts as full.
  const HeaderCase cases[] = {
      {"newer PE executable", with_new_header("PE", 0x40), false},
      {"newer NE executable", with_new_header("NE", 0x40), false},
      {"newer LE executable", with_new_header("LE", 0x40), false},
      {"newer LX executable", with_new_header("LX", 0x40), false},
      {"offset at 0x3c names no newer header", with_new_header("XX", 0x40), true},
      {"offset at 0x3c past the end", with_new_header(nullptr, 0x100000), true},
      {"whole image", plain(1, 0x120), true},
      {"no pages", plain(0, 0x120), false},
      {"no pages, last page full", plain(0, 0, 0), false},
      {"header longer than the image", plain(1, 0x10, 4), false},
      {"more pages than the file holds", plain(3, 0x120), false},
  };
  for (const HeaderCase& c : cases) {
    SCOPED_TRACE(c.what);
    Opened f(c.file.build());
    EXPECT_EQ(f.recognised, c.recognised);
    // Failing to open is not enough: the reader itself must report the wrong format, not a read or
    // value error.
    if (!c.recognised) EXPECT_EQ(refused_by_reader(c.file.build()), OBK_ERR_WRONG_FORMAT);
  }
}

TEST(MsdosRead, ForeignAndShortFilesAreWrongFormat) {
  byte_vector not_mz = plain(1, 0x120).build();
  not_mz[0] = 'Z';
  byte_vector short_file = plain(1, 0x120).build();
  // 27 bytes is one short of the 28-byte fixed part of an MZ header, so the signature is right but
  // the header cannot be read whole.
  short_file.resize(27);
  for (const byte_vector& bytes : {not_mz, short_file})
    EXPECT_EQ(refused_by_reader(bytes), OBK_ERR_WRONG_FORMAT);
}

// ---------------------------------------------------------------------------
// Writing.

TEST(MsdosWrite, LoadedSectionsFollowTheFixedHeader) {
  Output out("msdos");
  ASSERT_NE(out.h, nullptr);
  EXPECT_EQ(obk_handle_mach(out.h), obk_mach_i8086);
  obk_section* text = out.section(".text", kText, 0x100, 0x100);
  out.section(".bss", kBss, 0x200, 0x200);
  std::vector<uint8_t> code(0x100, 0xcc);
  ASSERT_TRUE(obk_section_set_contents(out.h, text, code.data(), 0, 0x100));
  // File positions follow addresses: the 512-byte header plus the section's address 0x100 gives
  // 0x300. The 0x100 bytes between them are a gap that must be written as zeros, which the check
  // at 0x2ff samples.
  EXPECT_EQ(text->filepos, 0x300);
  ASSERT_TRUE(out.close());
  byte_vector bytes = out.bytes();
  ASSERT_EQ(bytes.size(), 0x400u);
  fixture::Bytes header;
  // The file is 0x400 bytes, hence 0 bytes in the last page and 2 pages, and the header is 0x20
  // paragraphs, or 512 bytes.
  header.u16(0x5a4d).u16(0).u16(2).u16(0).u16(0x20).u16(0).u16(0xffff).u16(0);
  // The first word is the stack pointer, placed at the end of the highest allocated section: .bss
  // at 0x200 plus 0x200 gives 0x400, although .bss adds nothing to the file.
  header.u16(0x400).u16(0).u16(0).u16(0).u16(0x3e).u16(0).u16(1).u16(0x30fb).u16(0x726a);
  header.fill(512 - header.size());
  EXPECT_EQ(byte_vector(bytes.begin(), bytes.begin() + 512), header.data());
  EXPECT_EQ(bytes[0x2ff], 0);
  EXPECT_EQ(bytes[0x300], 0xcc);
}

TEST(MsdosWrite, SizesOfTheHeader) {
  struct Case {
    const char* what;
    uint32_t vma, size, flags;
    uint32_t last_page, pages, sp;
    // The page fields count the header and the loaded bytes, while sp also counts space that is
    // merely allocated. A 0x180-byte text section makes a file of 0x380 bytes: 2 pages, 0x180 in
    // the last. The same size as bss leaves 1 full page but still sets sp to 0x180. In the refused
    // row 0xff00 + 0x101 = 0x10001, which exceeds 64 KB; its header values are not compared.
    bool ok;
  } cases[] = {
      {"no sections", 0, 0, 0, 0, 1, 0, true},
      {"image ending inside a page", 0, 0x180, kText, 0x180, 2, 0x180, true},
      {"not loaded: no file bytes", 0, 0x180, kBss, 0, 1, 0x180, true},
      {"allocated above 64 KB", 0xff00, 0x101, kBss, 0, 0, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Output out("msdos");
    if (c.size != 0) out.section(".s", c.flags, c.size, c.vma);
    if (!c.ok) {
      // The size limit is reported at close, so adding the section is not where the failure is
      // expected.
      EXPECT_FALSE(out.close());
      EXPECT_EQ(obk_current_error(), OBK_ERR_TOO_BIG);
      continue;
    }
    ASSERT_TRUE(out.close());
    byte_vector bytes = out.bytes();
    ASSERT_GE(bytes.size(), 512u);
    EXPECT_EQ(le16(bytes, 2), c.last_page);
    EXPECT_EQ(le16(bytes, 4), c.pages);
    EXPECT_EQ(le16(bytes, 0x10), c.sp);
  }
}

TEST(MsdosWrite, WrittenImagesReadBackWhole) {
  // An image ending inside a page, and ones ending on a page boundary,
  // written with 0 bytes in the last page: that last page is a whole one.
  for (const uint32_t size : {0x180u, 0x200u, 0x400u}) {
    SCOPED_TRACE(size);
    Output out("msdos");
    obk_section* text = out.section(".text", kText, size);
    std::vector<uint8_t> code(size, 0x5a);
    ASSERT_TRUE(obk_section_set_contents(out.h, text, code.data(), 0, size));
    ASSERT_TRUE(out.close());
    Opened back(out.bytes());
    ASSERT_TRUE(back.recognised);
    EXPECT_EQ(back->sections->filepos, 512);
    EXPECT_EQ(back->sections->size, size);
  }
}

}  // namespace
