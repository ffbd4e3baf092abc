// Handles: the interface value, opening failures, ids, writing in memory,
// execute permission of written executables.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "obk/obk.h"
#include "test_support.h"

namespace {

using test_common::Scratch;

// The second call shows that initialising again gives the same value.
TEST(ObkHandle, InitValue) {
  EXPECT_EQ(obk_init(), 168);
  EXPECT_EQ(obk_init(), 168);
}

TEST(ObkHandle, OpeningFailures) {
  Scratch dir;
  obk_set_error(OBK_ERR_NONE);
  EXPECT_EQ(obk_open_read(dir.path("missing").c_str(), nullptr), nullptr);
  EXPECT_EQ(obk_current_error(), OBK_ERR_SYSTEM);
  // For a system error the message is the text of errno, so a call that changes errno in between
  // could change the message.
  EXPECT_STREQ(obk_error_message(obk_current_error()), "No such file or directory");
  // An unknown target: code 2, and no file is opened.
  uint32_t open_before = _obk_cache_open_count();
  // The file really exists, which leaves the unknown target as the reason for the failure; the
  // unchanged open count then shows that no stream was left behind.
  std::string path = dir.write("x", "x");
  EXPECT_EQ(obk_open_read(path.c_str(), "no-such-target"), nullptr);
  EXPECT_EQ(obk_current_error(), OBK_ERR_BAD_TARGET);
  EXPECT_EQ(_obk_cache_open_count(), open_before);
}

TEST(ObkHandle, IdsCountUp) {
  // Ids are compared with each other and not with fixed numbers, since handles made by earlier
  // tests in the process have already used some.
  obk_handle* a = _obk_new_handle();
  obk_handle* b = _obk_new_handle();
  EXPECT_EQ(b->id, a->id + 1);
  EXPECT_EQ(_obk_next_handle_id(), b->id + 1);
  _obk_delete_handle(a);
  _obk_delete_handle(b);
}

TEST(ObkHandle, OpenedFileRecord) {
  Scratch dir;
  std::string path = dir.write("rec", "abc");
  obk_handle* h = obk_open_read(path.c_str(), "elf32-big");
  ASSERT_NE(h, nullptr);
  EXPECT_STREQ(obk_get_filename(h), path.c_str());
  EXPECT_EQ(h->target, &elf32_be_vec);
  EXPECT_FALSE(h->target_defaulted);
  EXPECT_EQ(h->direction, OBK_READ_DIRECTION);
  EXPECT_TRUE(h->cacheable);
  EXPECT_TRUE(h->opened_once);
  // Naming a target at opening sets the vector but recognises nothing: the format stays unknown
  // until detection is run, and the architecture with it.
  EXPECT_EQ(h->format, obk_unknown);
  EXPECT_STREQ(obk_handle_arch_printable_name(h), "unknown");
  EXPECT_EQ(obk_get_mtime(h) > 0, true);
  obk_set_error(OBK_ERR_NONE);
  EXPECT_FALSE(obk_make_writable_in_memory(h));
  EXPECT_EQ(obk_current_error(), OBK_ERR_INVALID_OP);
  EXPECT_TRUE(obk_close(h));
}

// A descriptor open for reading gives a read handle; one open for reading
// and writing a handle for both; neither is closed by the file cache.
TEST(ObkHandle, DescriptorAccessModeSetsTheDirection) {
  Scratch dir;
  std::string path = dir.write("fd", "abcdef");
  struct { int flags; obk_direction want; } cases[] = {
      {O_RDONLY, OBK_READ_DIRECTION},
      {O_RDWR, OBK_BOTH_DIRECTION},
  };
  for (auto& c : cases) {
    int fd = open(path.c_str(), c.flags);
    ASSERT_GE(fd, 0);
    obk_handle* h = obk_fdopenr(path.c_str(), nullptr, fd);
    ASSERT_NE(h, nullptr) << c.flags;
    EXPECT_EQ(h->direction, c.want) << c.flags;
    EXPECT_FALSE(h->cacheable);
    EXPECT_TRUE(obk_close_no_write(h));
  }
  // A descriptor that is not open: code 1, nothing made.
  obk_set_error(OBK_ERR_NONE);
  // The descriptor number is far above those in use here, so it stands for one that is not open.
  EXPECT_EQ(obk_fdopenr(path.c_str(), nullptr, 9999), nullptr);
  EXPECT_EQ(obk_current_error(), OBK_ERR_SYSTEM);
}

TEST(ObkHandle, FormatNames) {
  const char* want[] = {"unknown", "object", "archive", "core", "invalid"};
  // Index 4 lies just past the real formats; it and larger values such as 7 share the name
  // "invalid" instead of reading outside a table.
  for (int i = 0; i < 5; ++i) EXPECT_STREQ(obk_format_name(i), want[i]);
  EXPECT_STREQ(obk_format_name(7), "invalid");
}

// A format that writes "OUT" when its object is closed.
obk_target writer_vector() {
  // The stub gets just two working hooks: one accepts the object format, without which assigning
  // it would fail, and one writes the contents at close. The lambdas capture nothing, so they
  // convert to plain function pointers.
  obk_target t = obk_internal::stub_vector({"writer", obk_target_unknown_flavour,
                                            OBK_ENDIAN_LITTLE, OBK_ENDIAN_LITTLE, 0x7f, 0x17b, 0,
                                            ' ', 16, 0});
  t.set_format[obk_object] = [](obk_handle*) { return true; };
  t.write_contents[obk_object] = [](obk_handle* h) { return obk_write("OUT", 3, h) == 3; };
  return t;
}

TEST(ObkHandle, WrittenExecutablesGetExecutePermission) {
  Scratch dir;
  // The list and the handles refer to this vector by address, so it is static and outlives both.
  static const obk_target writer = writer_vector();
  obk_test::InstalledList list({&writer});
  for (bool executable : {true, false}) {
    std::string path = dir.path(executable ? "prog" : "obj.o");
    obk_handle* h = obk_open_write(path.c_str(), "writer");
    ASSERT_NE(h, nullptr);
    ASSERT_TRUE(obk_assign_format(h, obk_object));
    if (executable) h->file_flags |= OBK_FILE_EXECUTABLE;
    // Closing is what writes the contents and then sets the permissions, so the file is examined
    // only afterwards.
    ASSERT_TRUE(obk_close(h));
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 3);
    // The mask can be read only by setting it, so it is set to 0 and put back at once.
    mode_t mask = umask(0);
    umask(mask);
    // Execute bits are expected only where the mask leaves some: a mask of 022 leaves all of 0111,
    // while a mask of 0111 leaves none, even for an executable.
    EXPECT_EQ((st.st_mode & 0111) != 0, executable && (0111 & ~mask) != 0) << path;
  }
}

TEST(ObkHandle, WrittenInMemoryAndReadBack) {
  static const obk_target writer = writer_vector();
  obk_test::InstalledList list({&writer});
  obk_handle* h = obk_create("mem", nullptr);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(h->format, obk_object);
  ASSERT_TRUE(obk_make_writable_in_memory(h));
  // No format recognises "OUT": reading back fails but leaves a readable handle.
  EXPECT_FALSE(obk_reopen_written_for_reading(h));
  EXPECT_EQ(h->direction, OBK_READ_DIRECTION);
  EXPECT_EQ(obk_get_size(h), 3);
  EXPECT_TRUE(obk_close(h));
}

}  // namespace
