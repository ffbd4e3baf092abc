// The I/O layer: the open-file cache's limit and reopening, 64-bit
// positions, member-bounded reads, short reads, in-memory files and
// caller callbacks.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "obk/obk.h"
#include "test_support.h"

namespace {

using obk_test::ScratchDir;

class CacheLimit {
 public:
  explicit CacheLimit(uint32_t n) { _obk_cache_set_limit(n); }
  ~CacheLimit() { _obk_cache_set_limit(0); }
};

std::string read_at(obk_handle* h, int64_t pos, int64_t n) {
  std::string s(static_cast<size_t>(n), '\0');
  EXPECT_EQ(obk_seek(h, pos, SEEK_SET), 0);
  int64_t got = obk_read(s.data(), n, h);
  s.resize(got < 0 ? 0 : static_cast<size_t>(got));
  return s;
}

TEST(ObkCache, LimitClosesTheLeastRecentlyUsedAndReopens) {
  ScratchDir dir;
  CacheLimit limit(10);
  ASSERT_EQ(_obk_cache_open_count(), 0u);
  std::vector<obk_handle*> handles;
  for (int i = 0; i < 11; ++i) {
    std::string text = "file" + std::to_string(i) + "-contents-0123456789";
    obk_handle* h = obk_open_read(dir.write("f" + std::to_string(i), text).c_str(), nullptr);
    ASSERT_NE(h, nullptr);
    handles.push_back(h);
    if (i == 0) EXPECT_EQ(read_at(h, 0, 5), "file0");  // leaves the stream at 5
  }
  EXPECT_EQ(_obk_cache_open_count(), 10u);
  EXPECT_EQ(handles[0]->stream, nullptr);  // the least recently used went
  EXPECT_NE(handles[1]->stream, nullptr);
  // Reading on continues at the saved position.
  char buf[4];
  ASSERT_EQ(obk_read(buf, 4, handles[0]), 4);
  EXPECT_EQ(std::string(buf, 4), "-con");
  EXPECT_EQ(handles[1]->stream, nullptr);  // the next least recently used made room
  EXPECT_EQ(read_at(handles[1], 0, 5), "file1");
  EXPECT_EQ(_obk_cache_open_count(), 10u);
  for (obk_handle* h : handles) EXPECT_TRUE(obk_close(h));
  EXPECT_EQ(_obk_cache_open_count(), 0u);
}

TEST(ObkCache, DescriptorHandlesAreNeverClosedByTheCache) {
  ScratchDir dir;
  CacheLimit limit(10);
  std::vector<obk_handle*> handles;
  for (int i = 0; i < 12; ++i) {
    std::string path = dir.write("d" + std::to_string(i), "descriptor" + std::to_string(i));
    obk_handle* h = obk_fdopenr(path.c_str(), nullptr, open(path.c_str(), O_RDONLY));
    ASSERT_NE(h, nullptr);
    handles.push_back(h);
  }
  EXPECT_EQ(_obk_cache_open_count(), 12u);  // the ring grew past the limit
  for (obk_handle* h : handles) EXPECT_NE(h->stream, nullptr);
  EXPECT_EQ(read_at(handles[0], 0, 11), "descriptor0");
  for (obk_handle* h : handles) EXPECT_TRUE(obk_close(h));
}

TEST(ObkCache, ReopenFailureIsReported) {
  ScratchDir dir;
  CacheLimit limit(10);
  std::string path = dir.write("gone", "abc");
  obk_handle* h = obk_open_read(path.c_str(), nullptr);
  ASSERT_TRUE(_obk_cache_release(h));
  unlink(path.c_str());
  obk_test::CapturedReports reports;
  char c;
  EXPECT_EQ(obk_read(&c, 1, h), -1);
  EXPECT_EQ(reports.text(), "reopening " + path + ": No such file or directory\n\n");
  obk_close(h);
}

TEST(ObkIo, PositionsAboveFourGigabytes) {
  ScratchDir dir;
  std::string path = dir.path("sparse");
  int fd = open(path.c_str(), O_CREAT | O_RDWR, 0644);
  ASSERT_GE(fd, 0);
  const int64_t far = (INT64_C(1) << 32) + 100;
  ASSERT_EQ(pwrite(fd, "far", 3, far), 3);
  ASSERT_EQ(pwrite(fd, "low", 3, 100), 3);
  close(fd);
  obk_handle* h = obk_open_read(path.c_str(), nullptr);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(read_at(h, far, 3), "far");
  EXPECT_EQ(obk_tell(h), far + 3);
  EXPECT_EQ(read_at(h, 100, 3), "low");
  EXPECT_EQ(obk_get_size(h), far + 3);
  EXPECT_TRUE(obk_close(h));
}

TEST(ObkIo, ShortReadOfAPlainFile) {
  ScratchDir dir;
  obk_handle* h = obk_open_read(dir.write("short", "12345").c_str(), nullptr);
  char buf[10];
  obk_set_error(OBK_ERR_NONE);
  ASSERT_EQ(obk_seek(h, 2, SEEK_SET), 0);
  EXPECT_EQ(obk_read(buf, 10, h), 3);
  EXPECT_EQ(obk_current_error(), OBK_ERR_TRUNCATED);
  EXPECT_TRUE(obk_close(h));
}

TEST(ObkIo, MemberReadsStayInsideTheMember) {
  ScratchDir dir;
  fixture::ArBuilder ar;
  ar.add("a.o", fixture::byte_vector(20, 'a')).add("b.o", fixture::byte_vector(8, 'b'));
  obk_test::FakeVector fake("fake", 0, "XXXX", true);
  obk_test::InstalledList list({fake.get()});
  obk_handle* archive = obk_open_read(dir.write("lib.a", ar.build()).c_str(), nullptr);
  ASSERT_TRUE(obk_detect_format(archive, obk_archive));
  obk_handle* a = obk_archive_next_member(archive, nullptr);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(obk_file_size(a), 20);
  char buf[10];
  ASSERT_EQ(obk_seek(a, 16, SEEK_SET), 0);
  EXPECT_EQ(obk_read(buf, 10, a), 4);  // cut at the member's end
  obk_set_error(OBK_ERR_NONE);
  EXPECT_EQ(obk_read(buf, 1, a), -1);  // at the end
  EXPECT_EQ(obk_current_error(), OBK_ERR_INVALID_OP);
  EXPECT_EQ(obk_seek(a, 0, SEEK_SET), 0);
  EXPECT_EQ(obk_tell(a), 0);
  EXPECT_EQ(obk_read(buf, 2, a), 2);
  EXPECT_EQ(obk_tell(a), 2);
  EXPECT_EQ(obk_close(archive), true);
}

TEST(ObkIo, InMemoryWriteGrowsWithZeros) {
  obk_handle* h = obk_create("mem", nullptr);
  ASSERT_TRUE(obk_make_writable_in_memory(h));
  ASSERT_EQ(obk_seek(h, 200, SEEK_SET), 0);
  ASSERT_EQ(obk_write("0123456789", 10, h), 10);
  struct stat st;
  ASSERT_EQ(obk_stat(h, &st), 0);
  EXPECT_EQ(st.st_size, 210);
  h->direction = OBK_READ_DIRECTION;
  std::string all = read_at(h, 0, 210);
  EXPECT_EQ(all, std::string(200, '\0') + "0123456789");
  obk_close_no_write(h);
}

TEST(ObkIo, InMemoryReadHandleCannotSeekPastItsEnd) {
  obk_handle* h = obk_open_memory("m", nullptr, "abcdef", 6);
  ASSERT_NE(h, nullptr);
  obk_set_error(OBK_ERR_NONE);
  EXPECT_NE(obk_seek(h, 10, SEEK_SET), 0);
  EXPECT_EQ(obk_current_error(), OBK_ERR_TRUNCATED);
  EXPECT_EQ(h->position, 6);
  char buf[4];
  EXPECT_EQ(obk_read(buf, 4, h), 0);
  EXPECT_EQ(read_at(h, 4, 4), "ef");
  EXPECT_EQ(obk_current_error(), OBK_ERR_TRUNCATED);
  EXPECT_TRUE(obk_close(h));
}

struct CallbackFile {
  std::string data;
  bool closed = false;
};

TEST(ObkIo, CallerCallbacks) {
  CallbackFile file{"callback-data", false};
  obk_handle* h = obk_open_with_callbacks(
      "cb", nullptr, [](obk_handle*, void* arg) -> void* { return arg; }, &file,
      [](obk_handle*, void* stream, void* buffer, int64_t count, int64_t offset) -> int64_t {
        auto* f = static_cast<CallbackFile*>(stream);
        if (offset >= static_cast<int64_t>(f->data.size())) return 0;
        int64_t n = std::min<int64_t>(count, static_cast<int64_t>(f->data.size()) - offset);
        std::memcpy(buffer, f->data.data() + offset, static_cast<size_t>(n));
        return n;
      },
      [](obk_handle*, void* stream) {
        static_cast<CallbackFile*>(stream)->closed = true;
        return 0;
      },
      nullptr);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(read_at(h, 9, 4), "data");
  char buf[8];
  EXPECT_EQ(obk_write(buf, 1, h), -1);
  EXPECT_TRUE(obk_close(h));
  EXPECT_TRUE(file.closed);
  obk_handle* refused = obk_open_with_callbacks(
      "cb", nullptr, [](obk_handle*, void*) -> void* { return nullptr; }, nullptr, nullptr,
      nullptr, nullptr);
  EXPECT_EQ(refused, nullptr);
}

}  // namespace

namespace {

TEST(ObkIo, StreamsOpenedByTheCaller) {
  ScratchDir dir;
  std::string path = dir.write("s", "stream-data");
  std::FILE* f = std::fopen(path.c_str(), "rb");
  obk_handle* h = obk_open_stream("named-by-caller", nullptr, f);
  ASSERT_NE(h, nullptr);
  EXPECT_FALSE(h->cacheable);
  EXPECT_EQ(read_at(h, 7, 4), "data");
  EXPECT_TRUE(_obk_cache_release_all());
  EXPECT_EQ(_obk_cache_open_count(), 0u);
  EXPECT_EQ(h->stream, nullptr);
  EXPECT_TRUE(obk_close(h));
}

}  // namespace
