// Sections: ids, same-named sections, unique names, contents, and the
// standard sections.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "obk/core/internal.h"
#include "obk/obk.h"
#include "test_support.h"

namespace {

// Makes an empty handle with no file behind it. The target is set by hand, since nothing is opened
// that could select one.
obk_handle* new_handle() {
  obk_handle* h = _obk_new_handle();
  h->target = &elf32_le_vec;
  return h;
}

TEST(ObkSections, IdsCountAcrossHandles) {
  obk_handle* a = new_handle();
  obk_handle* b = new_handle();
  // The counter is shared by the whole process and other tests move it, so the ids are compared
  // with its value now and not with fixed numbers.
  uint32_t first = obk_internal::section_id_counter();
  EXPECT_GE(first, 16u);
  obk_section* s1 = obk_section_create(a, ".text");
  obk_section* s2 = obk_section_create(b, ".data");
  EXPECT_EQ(s1->id, first);
  EXPECT_EQ(s2->id, first + 1);
  // Unlike the id, the index starts again at 0 in each handle.
  EXPECT_EQ(s1->index, 0u);
  EXPECT_EQ(s2->index, 0u);
  EXPECT_EQ(s1->owner, a);
  ASSERT_NE(s1->symbol, nullptr);
  EXPECT_EQ(s1->symbol->flags, OBK_SYM_SECTION_SYM);
  EXPECT_EQ(s1->symbol->section, s1);
  obk_close(a);
  obk_close(b);
}

TEST(ObkSections, SameNamedSectionsAndLookup) {
  obk_handle* h = new_handle();
  obk_section* t1 = obk_section_create_with_flags(h, ".text", OBK_SEC_CODE);
  obk_section* d = obk_section_create(h, ".data");
  obk_section* t2 = obk_section_create_with_flags(h, ".text", OBK_SEC_LINKER_CREATED);
  EXPECT_NE(t1, t2);
  // Creating a second .text succeeds, and a lookup by name gives the one created first. Later ones
  // are reached by stepping from one section to the next.
  EXPECT_EQ(obk_section_by_name(h, ".text"), t1);
  EXPECT_EQ(obk_next_section_by_name(nullptr, t1), t2);
  EXPECT_EQ(obk_next_section_by_name(nullptr, t2), nullptr);
  // The linker lookup passes over t1, which has the name but lacks OBK_SEC_LINKER_CREATED.
  EXPECT_EQ(obk_linker_section_by_name(h, ".text"), t2);
  // An existing section is returned as it is, so the count below stays at 3.
  EXPECT_EQ(obk_section_get_or_create(h, ".data"), d);
  EXPECT_EQ(h->section_count, 3u);
  EXPECT_EQ(h->sections, t1);
  EXPECT_EQ(t1->next, d);
  EXPECT_EQ(d->next, t2);
  EXPECT_EQ(h->section_last, t2);
  int visited = 0;
  obk_map_over_sections(h, [](obk_handle*, obk_section*, void* n) { ++*static_cast<int*>(n); },
                        &visited);
  EXPECT_EQ(visited, 3);
  obk_section_rename(h, d, ".rodata");
  // Renaming also moves the section in the lookup by name: it is found under the new name and no
  // longer under the old one.
  EXPECT_EQ(obk_section_by_name(h, ".rodata"), d);
  EXPECT_EQ(obk_section_by_name(h, ".data"), nullptr);
  // With a handle given, the search goes on into the handles that follow it
  // on its link chain (skipping those without the name).
  obk_handle* none = new_handle();
  obk_handle* later = new_handle();
  obk_section* t3 = obk_section_create(later, ".text");
  h->link.next = none;
  none->link.next = later;
  EXPECT_EQ(obk_next_section_by_name(h, t1), t2);
  EXPECT_EQ(obk_next_section_by_name(h, t2), t3);
  EXPECT_EQ(obk_next_section_by_name(later, t3), nullptr);
  obk_close(later);
  obk_close(none);
  obk_close(h);
}

TEST(ObkSections, UniqueCreationAndNames) {
  obk_handle* h = new_handle();
  obk_set_error(OBK_ERR_NONE);
  // Names of the standard sections are refused, but no error code is set, so a caller can't rely
  // on the code to explain a null result.
  EXPECT_EQ(obk_section_create_unique(h, "*ABS*"), nullptr);
  EXPECT_EQ(obk_current_error(), OBK_ERR_NONE);
  ASSERT_NE(obk_section_create_unique(h, ".a"), nullptr);
  EXPECT_EQ(obk_section_create_unique(h, ".a"), nullptr);
  EXPECT_EQ(obk_section_create_unique(h, nullptr), nullptr);
  EXPECT_EQ(obk_current_error(), OBK_ERR_INVALID_OP);

  // The name is the template, a dot and the first free number, counting from 1. Nothing is
  // reserved: until a section takes .tmp.1, another call would give the same name.
  char* n1 = obk_get_unique_section_name(h, ".tmp", nullptr);
  EXPECT_STREQ(n1, ".tmp.1");
  obk_section_create(h, n1);  // the name must outlive the section
  char* n2 = obk_get_unique_section_name(h, ".tmp", nullptr);
  EXPECT_STREQ(n2, ".tmp.2");
  // With a counter the search starts at its value, and it is left one past the number used, so a
  // run of calls need not try the old numbers again.
  int counter = 5;
  char* n3 = obk_get_unique_section_name(h, ".tmp", &counter);
  EXPECT_STREQ(n3, ".tmp.5");
  EXPECT_EQ(counter, 6);
  obk_close(h);
  // The caller owns the returned names. n1 is freed only after the close because a section of the
  // handle uses it.
  std::free(n1);
  std::free(n2);
  std::free(n3);
}

TEST(ObkSections, OutputBegunStopsChanges) {
  obk_handle* h = new_handle();
  obk_section* s = obk_section_create(h, ".x");
  // Stands in for a first write. Once output has begun, file positions may already depend on the
  // sections, so neither their number nor their sizes may change.
  h->output_begun = 1;
  obk_set_error(OBK_ERR_NONE);
  EXPECT_EQ(obk_section_create(h, ".y"), nullptr);
  EXPECT_EQ(obk_current_error(), OBK_ERR_INVALID_OP);
  EXPECT_FALSE(obk_section_set_size(h, s, 4));
  obk_close(h);
}

TEST(ObkSections, ContentsWithoutFileBytes) {
  obk_handle* h = new_handle();
  obk_section* bss = obk_section_create_with_flags(h, ".bss", OBK_SEC_ALLOC);
  bss->size = 16;
  uint8_t buf[32];
  // Filling with 0xee shows that the zeros below were written by the call.
  std::memset(buf, 0xee, sizeof buf);
  EXPECT_TRUE(obk_get_section_contents(h, bss, buf, 0, 16));
  for (int i = 0; i < 16; ++i) EXPECT_EQ(buf[i], 0);
  obk_set_error(OBK_ERR_NONE);
  // 8 + 16 = 24 goes past the section's 16 bytes; the range is checked even where no file bytes
  // would be read.
  EXPECT_FALSE(obk_get_section_contents(h, bss, buf, 8, 16));
  EXPECT_EQ(obk_current_error(), OBK_ERR_BAD_VALUE);

  obk_section* mem = obk_section_create_with_flags(h, ".m", OBK_SEC_HAS_CONTENTS | OBK_SEC_IN_MEMORY);
  mem->size = 4;
  EXPECT_FALSE(obk_get_section_contents(h, mem, buf, 0, 4));  // no contents pointer
  // The failed read also clears the in-memory flag, so it has to be set again before the section
  // can be read from its contents pointer.
  EXPECT_EQ(mem->flags & OBK_SEC_IN_MEMORY, 0u);
  mem->flags |= OBK_SEC_IN_MEMORY;
  static uint8_t bytes[4] = {1, 2, 3, 4};
  mem->contents = bytes;
  EXPECT_TRUE(obk_get_section_contents(h, mem, buf, 1, 3));
  EXPECT_EQ(buf[0], 2);

  obk_section* ctor = obk_section_create_with_flags(h, ".ctors", OBK_SEC_CONSTRUCTOR);
  buf[0] = 9;
  // The section's size is 0, yet offset 100 gives zeros and success: for constructor sections the
  // range is not checked.
  EXPECT_TRUE(obk_get_section_contents(h, ctor, buf, 100, 2));
  EXPECT_EQ(buf[0], 0);
  obk_close(h);
}

TEST(ObkSections, CompressedSectionsAreNotReadPlainly) {
  obk_handle* h = obk_open_memory("c.o", "elf32-little", "0123456789", 10);
  obk_section* s = obk_section_create_with_flags(h, ".debug_info", OBK_SEC_HAS_CONTENTS);
  s->size = 4;
  s->filepos = 2;
  uint8_t buf[4];
  // File position 2 in the ten bytes gives "2345". This read succeeds first, so the later refusal
  // is due to the compression status alone.
  ASSERT_TRUE(obk_get_section_contents(h, s, buf, 0, 4));
  EXPECT_EQ(std::memcmp(buf, "2345", 4), 0);
  s->compress_status = OBK_COMPRESS_WRITTEN;
  test_common::LibraryMessages reports;
  EXPECT_FALSE(obk_get_section_contents(h, s, buf, 0, 4));
  EXPECT_EQ(reports.all(), "c.o: unable to get decompressed section .debug_info\n");
  EXPECT_TRUE(obk_close(h));
}

TEST(ObkSections, StandardSectionsTakeNoDataOfAHandle) {
  obk_handle* h = new_handle();
  obk_section* abs = obk_section_get_or_create(h, "*ABS*");
  EXPECT_EQ(abs, obk_abs_section());
  EXPECT_EQ(abs->owner, nullptr);
  EXPECT_EQ(abs->format_data, nullptr);
  EXPECT_EQ(abs->symbol->owner, nullptr);
  // Asking for a standard section gives the shared object and adds nothing to the handle. Its null
  // owner shows that it belongs to no handle, so closing one must not affect it.
  EXPECT_EQ(h->section_count, 0u);
  EXPECT_EQ(obk_section_get_or_create(h, "*COM*")->flags, OBK_SEC_COMMON);
  EXPECT_EQ(obk_und_section()->id, 1u);
  EXPECT_STREQ(obk_ind_section()->name, "*IND*");
  EXPECT_EQ(obk_com_section()->output_section, obk_com_section());
  obk_close(h);
}

}  // namespace

namespace {

TEST(ObkSections, SettingContents) {
  // A target that can just about write: setting the object format and the final write simply
  // succeed, while section bytes go through the library's plain writer. It is static because
  // handles keep pointing at it.
  static const obk_target writer = [] {
    obk_target t = obk_internal::stub_vector({"writer", obk_target_unknown_flavour,
                                              OBK_ENDIAN_LITTLE, OBK_ENDIAN_LITTLE, 0x7f, 0x17b,
                                              0, ' ', 16, 0});
    t.set_format[obk_object] = [](obk_handle*) { return true; };
    t.write_contents[obk_object] = [](obk_handle*) { return true; };
    t.set_section_contents = _obk_plain_write_section_contents;
    return t;
  }();
  obk_test::InstalledList list({&writer});
  obk_handle* h = obk_create("out", nullptr);
  obk_section* text = obk_section_create_with_flags(h, ".text", OBK_SEC_HAS_CONTENTS);
  obk_section* bss = obk_section_create(h, ".bss");
  text->size = 8;
  text->filepos = 4;
  bss->size = 8;
  // The handle is not writable in any of these rows. The first three codes therefore show that
  // missing contents and bad ranges (6 + 4 = 10 and 9, both over 8) are found before the handle's
  // direction is looked at.
  struct { obk_section* s; int64_t offset; uint32_t count; obk_error code; } refused[] = {
      {bss, 0, 4, OBK_ERR_NO_CONTENTS},
      {text, 6, 4, OBK_ERR_BAD_VALUE},
      {text, 0, 9, OBK_ERR_BAD_VALUE},
      {text, 0, 4, OBK_ERR_INVALID_OP},  // not open for writing yet
  };
  for (auto& c : refused) {
    obk_set_error(OBK_ERR_NONE);
    EXPECT_FALSE(obk_section_set_contents(h, c.s, "abcdefgh", c.offset, c.count));
    EXPECT_EQ(obk_current_error(), c.code);
  }
  // Refused writes leave the handle open to changes; the first successful one below begins the
  // output and fixes the set of sections.
  EXPECT_FALSE(h->output_begun);
  ASSERT_TRUE(obk_make_writable_in_memory(h));
  ASSERT_TRUE(obk_section_set_contents(h, text, "abcd", 2, 4));
  EXPECT_TRUE(h->output_begun);
  // The four bytes start at 6 and end at 10, which is the size of the file so far.
  EXPECT_EQ(obk_get_size(h), 10);  // written at file position 4 + 2
  obk_set_error(OBK_ERR_NONE);
  EXPECT_EQ(obk_section_create(h, ".late"), nullptr);
  EXPECT_EQ(obk_current_error(), OBK_ERR_INVALID_OP);
  EXPECT_TRUE(obk_close(h));
}

TEST(ObkSections, AssigningAFormat) {
  obk_handle* h = obk_open_memory("r", "elf32-little", "x", 1);
  obk_set_error(OBK_ERR_NONE);
  EXPECT_FALSE(obk_assign_format(h, obk_object));  // a handle for reading
  EXPECT_EQ(obk_current_error(), OBK_ERR_INVALID_OP);
  EXPECT_TRUE(obk_close(h));
  static const obk_target plain = obk_internal::stub_vector(
      {"plain", obk_target_unknown_flavour, OBK_ENDIAN_BIG, OBK_ENDIAN_BIG, 0, 0, 0, ' ', 16, 0});
  obk_handle* w = _obk_new_handle();
  w->target = &plain;
  w->format = obk_archive;
  EXPECT_TRUE(obk_assign_format(w, obk_archive));  // already that format
  // Once a format is set it can't be exchanged for another. Asking for the same one again, as
  // above, counts as success.
  EXPECT_FALSE(obk_assign_format(w, obk_object));
  w->format = obk_unknown;
  obk_set_error(OBK_ERR_NONE);
  EXPECT_FALSE(obk_assign_format(w, obk_core));  // the format's set-format refuses
  // After the refusal the format is unknown again, so a failed attempt does not leave the handle
  // marked as a core file.
  EXPECT_EQ(w->format, obk_unknown);
  _obk_delete_handle(w);
}

}  // namespace
