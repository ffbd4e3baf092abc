// Broken and hostile ELF files: each is refused (or read) with the
// library's message and error code, never with a crash or a read outside
// the bytes that exist.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "elf_test_util.h"

using namespace elftest;

namespace {

using fixture::byte_vector;
using fixture::Elf32Builder;

// A small valid object to break: .text, .data, .shstrtab.
Elf32Builder small_object() {
  // Several cases patch headers by number and count on this order: 0 is the null header, 1 .text,
  // 2 .data, 3 the .shstrtab that the builder appends last. Sections a case adds itself start at 3
  // and push .shstrtab up. The name table is 1 + 6 + 6 + 10 = 23 bytes, the 23 in the expected
  // messages, so renaming a section here changes those texts.
  Elf32Builder b;
  b.add_section({.name = ".text", .flags = SHF_ALLOC | SHF_EXECINSTR,
                 .data = byte_vector(8, 0x90), .align = 4});
  b.add_section({.name = ".data", .flags = SHF_ALLOC | SHF_WRITE, .data = byte_vector(4, 1),
                 .align = 4});
  return b;
}

// Offset of section header i in a file built by Elf32Builder.
size_t shdr_at(const byte_vector& bytes, unsigned i) {
  // A 32-bit section header is 40 bytes. The cases add the field's place within it: 0 sh_name, 12
  // sh_addr, 16 sh_offset, 20 sh_size, 24 sh_link.
  return obk_get_le32(bytes.data() + Elf32Builder::kShoffOffset) + 40 * i;
}

// Codes: a file refused by every vector ends with 12; a failed read ends
// recognition with 18 at once.  A file whose section headers cannot be made
// ends with 17: the generic vectors, which accept any machine, first set the
// unknown architecture (which leaves "bad value"), and a failure while
// making sections adds no code of its own.
struct BadCase {
  const char* what;
  // Called inside the loop, so each file is built only when its case runs.
  std::function<byte_vector()> make;
  bool recognised;
  obk_error code;           // when not recognised
  const char* message;      // a text every message list must contain, or ""
};

TEST(ElfBadInput, RefusedOrReadSafely) {
  const BadCase cases[] = {
      // The S-record probe of the list reads four bytes: a shorter file ends
      // recognition as truncated.
      {"zero-length file", [] { return byte_vector(); }, false, OBK_ERR_TRUNCATED, ""},
      {"truncated file header",
       [] {
         byte_vector v = small_object().build();
         // A 32-bit ELF header has 52 bytes. 30 leave the magic number whole but cut the fields
         // after it, and are enough for the four-byte probe, hence a code other than that of the
         // empty file.
         v.resize(30);
         return v;
       },
       false, OBK_ERR_UNRECOGNIZED, ""},
      {"section-header table past the end of the file",
       [] {
         byte_vector v = small_object().build();
         obk_put_le32(0x10000, v.data() + Elf32Builder::kShoffOffset);
         return v;
       },
       false, OBK_ERR_TRUNCATED, ""},
      {"section-header table cut short",
       [] {
         byte_vector v = small_object().build();
         // 20 bytes are half a section header, so the table starts inside the file and its last
         // entry does not end there.
         v.resize(v.size() - 20);
         return v;
       },
       false, OBK_ERR_TRUNCATED, ""},
      {"section-header table position that wraps",
       [] {
         byte_vector v = small_object().build();
         // In 32 bits, 0xfffffff0 + 40 comes to 0x18, which would look like a position inside the
         // file.
         obk_put_le32(0xfffffff0, v.data() + Elf32Builder::kShoffOffset);
         return v;
       },
       false, OBK_ERR_TRUNCATED, ""},
      {"more sections than the reader takes",
       [] {
         byte_vector v = small_object().build();
         // With e_shnum 0, ELF takes the section count from sh_size of header 0, so the table is
         // moved onto bytes the test can fill in. 0x7000000 headers of 40 bytes need 0x118000000
         // bytes, more than 32 bits hold.
         obk_put_le32(0x40, v.data() + Elf32Builder::kShoffOffset);
         obk_put_le16(0, v.data() + Elf32Builder::kShnumOffset);
         // The first header (at 0x40, inside .text) gives the count.
         obk_put_le32(0x7000000, v.data() + 0x40 + 20);
         return v;
       },
       false, OBK_ERR_UNRECOGNIZED, ""},
      {"e_shstrndx out of range",
       [] {
         byte_vector v = small_object().build();
         // The valid indexes are 0 to 3. This damage only brings a warning and the file is still
         // recognised.
         obk_put_le16(9, v.data() + Elf32Builder::kShstrndxOffset);
         return v;
       },
       true, OBK_ERR_NONE, "has a corrupt string table index - ignoring"},
      {"section name past the string table",
       [] {
         byte_vector v = small_object().build();
         obk_put_le32(0x500, v.data() + shdr_at(v, 2));  // .data's sh_name
         return v;
       },
       false, OBK_ERR_BAD_VALUE,
       ": invalid string offset 1280 >= 23 for section `.shstrtab'"},
      {"section name at exactly the table's size",
       [] {
         byte_vector v = small_object().build();
         // The last valid offset is 22, so this pins the comparison as >= and not >.
         obk_put_le32(23, v.data() + shdr_at(v, 1));
         return v;
       },
       false, OBK_ERR_BAD_VALUE, "invalid string offset 23 >= 23"},
      {"string table larger than the file",
       [] {
         byte_vector v = small_object().build();
         obk_put_le32(0x7fffff00, v.data() + shdr_at(v, 3) + 20);  // .shstrtab sh_size
         return v;
       },
       false, OBK_ERR_BAD_VALUE, "larger than the file size"},
      {"section size larger than the file",
       [] {
         byte_vector v = small_object().build();
         // Unlike the string table's size above, an oversized .text is reported but does not
         // refuse the file.
         obk_put_le32(0xfffffff0, v.data() + shdr_at(v, 1) + 20);  // .text sh_size
         return v;
       },
       true, OBK_ERR_NONE, "has a corrupt section with a size (fffffff0) larger than the file"},
      {"sh_link beyond the section count",
       [] {
         byte_vector v = small_object().build();
         obk_put_le32(77, v.data() + shdr_at(v, 1) + 24);
         return v;
       },
       false, OBK_ERR_UNRECOGNIZED, ""},
      {"relocation section aimed past the section count",
       [] {
         Elf32Builder b = small_object();
         // For a relocation section sh_info names the section its entries apply to, and 99 is no
         // section here.
         b.add_section({.name = ".rel.text", .type = SHT_REL, .data = byte_vector(8, 0),
                        .info = 99, .align = 4, .entsize = 8});
         return b.build();
       },
       false, OBK_ERR_UNRECOGNIZED, ""},
      {"string tables linked to each other",
       [] {
         Elf32Builder b = small_object();
         // This is section 3 and links to 4; the next is section 4 and links back to 3.
         b.add_section({.name = ".str1", .type = SHT_STRTAB, .data = byte_vector{0, 'a', 0},
                        .link = 4});
         b.add_section({.name = ".str2", .type = SHT_STRTAB, .data = byte_vector{0, 'b', 0},
                        .link = 3});
         return b.build();
       },
       false, OBK_ERR_BAD_VALUE, "loop in section dependencies detected"},
      {"a chain of 40000 string tables, each naming the one before",
       [] {
         Elf32Builder b;
         // There is no cycle here: section i + 1 links to section i, and the first links to 0. The
         // loop message is expected all the same, so a very long chain must be refused like a
         // loop. 40000 also stays below 0xff00, so the count still fits in e_shnum.
         for (uint32_t i = 0; i < 40000; ++i)
           b.add_section({.name = ".s", .type = SHT_STRTAB, .data = byte_vector{0, 'a', 0},
                          .link = i});
         return b.build();
       },
       false, OBK_ERR_BAD_VALUE, "loop in section dependencies detected"},
      {"note section past the end of the file",
       [] {
         Elf32Builder b = small_object();
         b.add_section({.name = ".note.x", .type = SHT_NOTE, .data = byte_vector(12, 0),
                        .align = 4});
         byte_vector v = b.build();
         // Header 3 is .note.x in this file, since .shstrtab comes after it.
         obk_put_le32(0xffffff00, v.data() + shdr_at(v, 3) + 16);  // sh_offset
         return v;
       },
       false, OBK_ERR_TRUNCATED, ""},
      {"group member without a group",
       [] {
         Elf32Builder b;
         // SHF_GROUP claims membership, but no SHT_GROUP section lists this one.
         b.add_section({.name = ".text.f", .flags = SHF_ALLOC | SHF_EXECINSTR | SHF_GROUP,
                        .data = byte_vector(4, 0x90)});
         return b.build();
       },
       false, OBK_ERR_BAD_VALUE, "no group info for section '.text.f'"},
      {"group with a bad entry and an oversized group",
       [] {
         Elf32Builder b;
         fixture::Bytes grp;
         // The words are the flags, then the members: 1 is .text.f, 500 is beyond the section
         // count. The first .group is section 2, the number in the expected message.
         grp.u32(GRP_COMDAT).u32(1).u32(500);
         b.add_section({.name = ".text.f", .flags = SHF_ALLOC | SHF_GROUP,
                        .data = byte_vector(4, 0x90)});
         b.add_section({.name = ".group", .type = SHT_GROUP, .data = grp.data(), .link = 0,
                        .align = 4, .entsize = 4});
         b.add_section({.name = ".group", .type = SHT_GROUP, .data = grp.data(),
                        .size_override = 0x7ffffff0, .align = 4, .entsize = 4});
         return b.build();
       },
       false, OBK_ERR_BAD_VALUE, "invalid entry in SHT_GROUP section [2]"},
      {"group sections that are members of each other",
       [] {
         Elf32Builder b;
         fixture::Bytes g1, g2;
         // Each group lists the other as its member and both carry SHF_GROUP, so neither belongs
         // to a group of ordinary sections.
         g1.u32(0).u32(2);
         g2.u32(0).u32(1);
         b.add_section({.name = ".group", .type = SHT_GROUP, .flags = SHF_GROUP,
                        .data = g1.data(), .align = 4, .entsize = 4});
         b.add_section({.name = ".group", .type = SHT_GROUP, .flags = SHF_GROUP,
                        .data = g2.data(), .align = 4, .entsize = 4});
         return b.build();
       },
       false, OBK_ERR_BAD_VALUE, "no group info for section '.group'"},
      {"group with the wrong entry size",
       [] {
         Elf32Builder b;
         fixture::Bytes grp;
         grp.u32(0).u32(1);
         b.add_section({.name = ".text", .data = byte_vector(4, 0x90)});
         // Group entries are 4-byte words, so 8 cannot be right.
         b.add_section({.name = ".group", .type = SHT_GROUP, .data = grp.data(), .entsize = 8});
         return b.build();
       },
       false, OBK_ERR_BAD_VALUE, ""},
      {"symbol table with a bad entry size",
       [] {
         Elf32Builder b = small_object();
         // A 32-bit symbol takes 16 bytes. The data would hold two of them, but the header says
         // 12.
         b.add_section({.name = ".symtab", .type = SHT_SYMTAB, .data = byte_vector(32, 0),
                        .link = 0, .entsize = 12});
         return b.build();
       },
       false, OBK_ERR_BAD_VALUE, ""},
      {"program headers past the end of the file",
       [] {
         Elf32Builder b = small_object();
         b.type = ET_EXEC;
         // The segment gives the file a program header, so that the patched e_phoff matters.
         b.add_segment({PT_LOAD, 0, 0, 0, 0x10, 0x10, PF_R, 0x1000});
         byte_vector v = b.build();
         obk_put_le32(0x7ffff000, v.data() + 28);  // e_phoff
         return v;
       },
       false, OBK_ERR_TRUNCATED, ""},
      {"unknown processor-range section type",
       [] {
         Elf32Builder b = small_object();
         // The type lies in the range 0x70000000 to 0x7fffffff that ELF leaves to processors. The
         // empty message means that this case checks recognition only.
         b.add_section({.name = ".proc", .type = 0x70000001, .data = byte_vector(4, 0)});
         return b.build();
       },
       true, OBK_ERR_NONE, ""},
  };
  for (const BadCase& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchFile f(c.make());
    LibraryMessages messages;
    Opened h(f.path());
    // Opening must succeed even for the empty file; the refusal is expected from
    // obk_detect_format. A failed ASSERT also ends the whole test, leaving the later cases unrun.
    ASSERT_NE(h.h, nullptr);
    bool ok = obk_detect_format(h, obk_object);
    EXPECT_EQ(ok, c.recognised) << LibraryMessages::all();
    // The code is compared only after a refusal, so the OBK_ERR_NONE of the recognised cases is
    // never checked.
    if (!ok) EXPECT_EQ(obk_current_error(), c.code);
    // An empty message is found at position 0 of any text, so such cases pass whatever was
    // printed.
    EXPECT_NE(LibraryMessages::all().find(c.message), std::string::npos)
        << LibraryMessages::all();
  }
}

TEST(ElfBadInput, CorruptStringIndexLeavesNoSections) {
  byte_vector v = small_object().build();
  // The sections are 0 to 3, so 4 is the smallest index out of range.
  obk_put_le16(4, v.data() + Elf32Builder::kShstrndxOffset);  // == e_shnum
  ScratchFile f(v);
  LibraryMessages messages;
  Opened h(f.path());
  ASSERT_TRUE(obk_detect_format(h, obk_object));
  // The bad index is replaced by 0, and although the three section headers are sound, no section
  // is made from them.
  EXPECT_EQ(elf_tdata(h)->elf_header.e_shstrndx, 0u);
  EXPECT_EQ(h->section_count, 0u);
  ASSERT_EQ(LibraryMessages::messages().size(), 1u);
  EXPECT_EQ(LibraryMessages::messages()[0],
            "warning: " + f.path() + " has a corrupt string table index - ignoring");
}

TEST(ElfBadInput, PageMisalignedSectionIsNotDemandPaged) {
  for (uint32_t addr : {0x1000u, 0x1234u}) {
    Elf32Builder b;
    b.type = ET_EXEC;
    b.add_section({.name = ".text", .flags = SHF_ALLOC | SHF_EXECINSTR, .addr = addr,
                   .data = byte_vector(4, 0x90), .align = 4});
    b.add_segment({PT_LOAD, 0, 0, 0, 0x60, 0x60, PF_R | PF_X, 0x1000});
    byte_vector v = b.build();
    // Place .text's file offset at 0x84 or so: its address agrees modulo the
    // page only when address and offset do.
    uint32_t off = obk_get_le32(v.data() + shdr_at(v, 1) + 16);
    // Only sh_addr is patched; the file offset stays as built. For 0x1000 the address takes the
    // offset's low 12 bits: offset 0x84 gives 0x1084, equal modulo the 0x1000 page. 0x1234 is
    // kept, and its 0x234 differs from 0x84, so the file must not be marked as paged.
    obk_put_le32(addr == 0x1000u ? 0x1000u + (off & 0xfff) : addr, v.data() + shdr_at(v, 1) + 12);
    ScratchFile f(v);
    Opened h(f.path());
    ASSERT_TRUE(obk_detect_format(h, obk_object));
    bool paged = (h->file_flags & OBK_FILE_PAGED) != 0;
    EXPECT_EQ(paged, addr == 0x1000u) << std::hex << addr;
  }
}

// Group headers that all name the same bytes: the groups are read until
// their bytes pass the file's size, the rest are dropped as unreadable.
TEST(ElfBadInput, GroupsSharingTheirBytes) {
  fixture::Bytes grp;
  grp.u32(0);
  // One flag word and 249 members, all naming .text, make 250 words or 1000 bytes: the 0x3e8 of
  // the message counted below.
  for (int i = 0; i < 249; ++i) grp.u32(1);
  Elf32Builder b;
  b.add_section({.name = ".text", .flags = SHF_ALLOC | SHF_GROUP, .data = byte_vector(4, 0)});
  size_t first = b.add_section({.name = ".group", .type = SHT_GROUP, .data = grp.data(),
                                .align = 4, .entsize = 4});
  // These nine claim 1000 bytes but bring none, which keeps the file small. Their offsets are
  // pointed at the first group's bytes once the file is built.
  for (int i = 0; i < 9; ++i)
    b.add_section({.name = ".group", .type = SHT_GROUP, .data = byte_vector(),
                   .size_override = 1000, .align = 4, .entsize = 4});
  byte_vector v = b.build();
  const uint32_t grp_offset = obk_get_le32(v.data() + shdr_at(v, first) + 16);
  for (unsigned i = 1; i <= 9; ++i) obk_put_le32(grp_offset, v.data() + shdr_at(v, first + i) + 16);
  // The count of nine rests on this bound: the first group's 1000 bytes fit, while a second would
  // bring the total to 2000, past the file's size. In a larger file fewer groups would be dropped.
  ASSERT_LT(v.size(), 2000u);
  ScratchFile f(v);
  LibraryMessages messages;
  Opened h(f.path());
  // The result is left unchecked, as only the messages matter here.
  obk_detect_format(h, obk_object);
  size_t dropped = 0;
  for (const std::string& m : LibraryMessages::messages())
    if (m.find("invalid size field in group section header: 0x3e8") != std::string::npos)
      ++dropped;
  EXPECT_EQ(dropped % 9, 0u);  // nine per probe of an ELF vector
  // Zero is also a multiple of nine, so without this the check above would pass when nothing was
  // dropped.
  EXPECT_GT(dropped, 0u);
}

}  // namespace
