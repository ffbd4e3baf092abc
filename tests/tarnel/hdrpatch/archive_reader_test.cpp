// The header editor's archive reader at library level: the symbol index
// (which the edit walk passes over), member paths and display names.
#include <gtest/gtest.h>

#include <cstring>

#include "fixture_builder.h"
#include "tarnel/hdrpatch/hdrpatch.h"
#include "tests/common/scratch.h"

namespace {


// Runs the archive reader on small archives built in memory, checking what it leaves in
// archive_state and the exact text it prints, then how member paths and display names are formed.
// A test builds bytes, open() writes them to a scratch file and parses them, and the test compares
// the state, the messages and sometimes the file itself. The stream stays open after open()
// returns so that a test can seek in it. open() overwrites stream_ without closing it, so a second
// call in one test needs the first stream closed beforehand.
class HdrpatchReader : public ::testing::Test {
 protected:
  void TearDown() override {
    if (stream_) std::fclose(stream_);
  }
  // Opens bytes as an archive with its index read; the message text of a
  // failure (standard error) or the "no index" line (standard output).
  int open(const fixture::byte_vector& bytes, archive_state& state, std::string* err = nullptr,
           std::string* out = nullptr) {
    path_ = scratch_.path("x.a");
    fixture::write_file(path_, bytes);
    stream_ = std::fopen(path_.c_str(), "rb");
    ::testing::internal::CaptureStderr();
    ::testing::internal::CaptureStdout();
    int result = open_archive_state(state, path_.c_str(), stream_, false, true);
    std::string o = ::testing::internal::GetCapturedStdout();
    std::string e = ::testing::internal::GetCapturedStderr();
    if (err) *err = e;
    if (out) *out = o;
    return result;
  }
  test_common::Scratch scratch_;
  std::string path_;
  FILE* stream_ = nullptr;
};

TEST_F(HdrpatchReader, ReadsTheIndexAndTheLongNames) {
  fixture::ArBuilder ar;
  // The second argument is the position of the defining member in the order of the add() calls, so
  // beta and gamma share b.o and their two index entries hold the same offset.
  ar.symbol("alpha", 0).symbol("beta", 1).symbol("gamma", 1);
  ar.add("first_member_with_long_name.o", {1, 2, 3}).add("b.o", {4, 5});
  archive_state state;
  std::string err;
  ASSERT_EQ(open(ar.build(), state, &err), 0) << err;
  EXPECT_EQ(state.index_count, 3u);
  ASSERT_EQ(state.index.size(), 3u);
  // Each index entry is the offset of its member's header.
  const char* names[] = {"/0", "b.o/", "b.o/"};
  for (size_t i = 0; i < 3; ++i) {
    archive_state at;
    at.stream = stream_;
    char header[AR_HEADER_SIZE];
    ASSERT_EQ(fseeko(stream_, static_cast<off_t>(state.index[i]), SEEK_SET), 0);
    ASSERT_EQ(std::fread(header, 1, sizeof header, stream_), sizeof header);
    // Header fields are padded and not null-terminated, so only the expected prefix is compared.
    // The long name shows up as /0, a reference to offset 0 of the long-name table, while b.o fits
    // in the header.
    EXPECT_EQ(std::string(header, std::strlen(names[i])), names[i]) << i;
  }
  // The index member's odd size (4 + 3 * 4 + 17) is rounded up: the pad
  // byte ends the symbol names.
  EXPECT_EQ(std::string(state.index_symbols.begin(), state.index_symbols.end()),
            std::string("alpha\0beta\0gamma\0\n", 18));
  // The 29 characters of the name plus the slash and newline make 31; the string comparison below
  // also needs a null byte right after them.
  EXPECT_EQ(state.long_names_size, 31u);
  EXPECT_STREQ(state.long_names.data(), "first_member_with_long_name.o/\n");
  // The walk goes on behind the long-name table.
  EXPECT_EQ(state.next_header_offset, static_cast<int64_t>(state.index[0]));
}

TEST_F(HdrpatchReader, ArchiveWithoutIndexSaysSo) {
  fixture::ArBuilder ar;
  ar.add("a.o", {1, 2});
  archive_state state;
  std::string out;
  // A missing index is no failure: the result is 0 and the notice goes to standard output.
  ASSERT_EQ(open(ar.build(), state, nullptr, &out), 0);
  EXPECT_EQ(out, path_ + " has no archive index\n");
  EXPECT_EQ(state.index_count, 0u);
}

TEST_F(HdrpatchReader, SixtyFourBitIndex) {
  fixture::Bytes bytes;
  bytes.raw("!<arch>\n");
  // The size covers an 8-byte count, one 8-byte offset and the four bytes of the name with its
  // null.
  fixture::ar_header(bytes, "/SYM64/", 8 + 8 + 4);
  fixture::Bytes index(true);
  index.u64(1).u64(0x1234).raw(std::string_view("sym\0", 4));
  bytes.raw(index.data());
  archive_state state;
  std::string err;
  ASSERT_EQ(open(bytes.data(), state, &err), 0) << err;
  EXPECT_TRUE(state.index_64bit);
  ASSERT_EQ(state.index.size(), 1u);
  // The offset 0x1234 lies far beyond the end of this tiny file, yet opening succeeds: entries are
  // stored without being checked against the file size.
  EXPECT_EQ(state.index[0], 0x1234u);
  EXPECT_EQ(state.index_symbols.size(), 4u);
}

TEST_F(HdrpatchReader, BrokenIndexes) {
  struct Case {
    const char* label;
    std::string name;
    fixture::byte_vector body;
    // The sizes in the messages are what remains after the count. Nine 4-byte entries need 36
    // bytes, but a 10-byte body leaves 6; with an 8-byte count the same body leaves 2. The last
    // case has room for its one entry and nothing for names.
    const char* err;  // after "hdrpatch: Error: PATH"
  } cases[] = {
      {"empty", "/", {0, 0}, ": the archive index is empty\n"},
      {"too many entries", "/", {0, 0, 0, 9, 0, 0, 0, 8, 'a', 0},
       ": the archive index is supposed to have 0x9 entries of 4 bytes, but the size is only 0x6\n"},
      {"count past 32 bits", "/SYM64/", {0, 0, 0, 1, 0, 0, 0, 0, 'a', 0},
       ": the archive index is supposed to have 0x100000000 entries of 8 bytes, but the size is "
       "only 0x2\n"},
      {"no symbols", "/", {0, 0, 0, 1, 0, 0, 0, 8}, ": the archive has an index but no symbols\n"},
  };
  for (const Case& c : cases) {
    fixture::Bytes bytes;
    bytes.raw("!<arch>\n");
    fixture::ar_header(bytes, c.name, c.body.size());
    bytes.raw(c.body);
    archive_state state;
    std::string err;
    // A non-fatal check, so that a failing case still reaches the close below.
    EXPECT_EQ(open(bytes.data(), state, &err), 1) << c.label;
    EXPECT_EQ(err, "hdrpatch: Error: " + path_ + c.err) << c.label;
    // Clearing the pointer as well keeps TearDown() from closing the same stream twice after the
    // last case.
    std::fclose(stream_);
    stream_ = nullptr;
  }
}

// The archive's folder prefix, up to its last slash, backslash or drive colon, is put before a
// relative member name. A member that starts with a separator or a drive is returned unchanged.
TEST(HdrpatchNames, MemberPathsBesideTheArchive) {
  struct Case {
    const char* archive;
    const char* member;
    const char* path;
  } cases[] = {
      {"dir/lib.a", "sub/x.o", "dir/sub/x.o"},
      {"lib.a", "x.o", "x.o"},
      {"a\\b\\lib.a", "x.o", "a\\b\\x.o"},
      {"c:lib.a", "x.o", "c:x.o"},
      {"dir/lib.a", "/abs/x.o", "/abs/x.o"},
      {"dir/lib.a", "\\abs\\x.o", "\\abs\\x.o"},
      {"dir/lib.a", "d:x.o", "d:x.o"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(member_path_beside_archive(c.archive, c.member), c.path) << c.archive << c.member;
  }
}

TEST(HdrpatchNames, DisplayNamesOfTheThreeKinds) {
  // One state is changed step by step, so the order of the checks matters: the nested archive is
  // ignored until nested_origin is nonzero, and a null one then shows as <corrupt>.
  archive_state state, nested;
  state.file_name = "lib.a";
  EXPECT_EQ(qualified_member_name(state, &nested, "m.o"), "lib.a(m.o)");
  state.thin = true;
  EXPECT_EQ(qualified_member_name(state, &nested, "m.o"), "lib.a[m.o]");
  state.nested_origin = 8;
  nested.file_name = "inner.a";
  EXPECT_EQ(qualified_member_name(state, &nested, "m.o"), "lib.a[inner.a(m.o)]");
  EXPECT_EQ(qualified_member_name(state, nullptr, "m.o"), "lib.a[<corrupt>(m.o)]");
}

}  // namespace
