// The I/O layer: the open-file cache's limit and reopening, 64-bit
// positions, member-bounded reads, short reads, in-memory files and
// caller callbacks; regular files read from a map of the file (the same
// positions, short reads and errors as the stream gives, also when the file
// shrinks or grows under the map), files that cannot be mapped, the
// SIGBUS handler that takes only faults of the library's own reads, on
// any thread, and how a file that shrank under its reader is told.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstring>
#include <functional>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "obk/obk.h"
#include "test_support.h"
#include "tests/support/core/child_process.h"

namespace {

using test_common::Scratch;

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
  Scratch dir;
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
  // Reading on continues at the saved position, from the kept map: the
  // file is not opened again, and no other loses its descriptor.
  char buf[4];
  ASSERT_EQ(obk_read(buf, 4, handles[0]), 4);
  EXPECT_EQ(std::string(buf, 4), "-con");
  EXPECT_EQ(handles[0]->stream, nullptr);
  EXPECT_NE(handles[1]->stream, nullptr);
  EXPECT_EQ(read_at(handles[1], 0, 5), "file1");
  EXPECT_EQ(_obk_cache_open_count(), 10u);
  // A read past the bytes known to be there needs the file: it is opened
  // again, and another file makes room.
  EXPECT_EQ(read_at(handles[0], 25, 10), "");
  EXPECT_NE(handles[0]->stream, nullptr);
  EXPECT_EQ(_obk_cache_open_count(), 10u);
  for (obk_handle* h : handles) EXPECT_TRUE(obk_close(h));
  EXPECT_EQ(_obk_cache_open_count(), 0u);
}

TEST(ObkCache, DescriptorHandlesAreNeverClosedByTheCache) {
  Scratch dir;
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

std::string file_text(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  std::string s;
  if (f == nullptr) return "(missing)";
  char buf[256];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) s.append(buf, n);
  std::fclose(f);
  return s;
}

// n small files opened for reading: with the cache limited to n, they
// push every other file out of it.
std::vector<obk_handle*> open_inputs(Scratch& dir, int n) {
  std::vector<obk_handle*> inputs;
  for (int i = 0; i < n; ++i) {
    inputs.push_back(obk_open_read(dir.write("in" + std::to_string(i), "input").c_str(), nullptr));
    EXPECT_NE(inputs.back(), nullptr);
  }
  return inputs;
}

void write_at(obk_handle* h, int64_t pos, const std::string& text) {
  ASSERT_EQ(obk_seek(h, pos, SEEK_SET), 0);
  ASSERT_EQ(obk_write(text.data(), static_cast<int64_t>(text.size()), h),
            static_cast<int64_t>(text.size()));
}

// A file written here out of order, with a gap, reads back as a file
// would (the gap as zeros, a short read at the end), has the size of its
// last byte, and holds those bytes once flushed and once closed.
TEST(ObkCache, WrittenFileReadsBackAndReachesTheDisk) {
  Scratch dir;
  const std::string path = dir.path("out");
  obk_handle* h = obk_open_write(path.c_str(), nullptr);
  ASSERT_NE(h, nullptr);
  write_at(h, 10, "tail");
  write_at(h, 0, "head");
  EXPECT_EQ(obk_tell(h), 4);
  EXPECT_EQ(obk_get_size(h), 14);
  EXPECT_EQ(read_at(h, 2, 10), std::string("ad\0\0\0\0\0\0ta", 10));
  obk_set_error(OBK_ERR_NONE);
  EXPECT_EQ(read_at(h, 12, 10), "il");
  EXPECT_EQ(obk_current_error(), OBK_ERR_TRUNCATED);
  ASSERT_EQ(obk_flush(h), 0);
  EXPECT_EQ(file_text(path), std::string("head\0\0\0\0\0\0tail", 14));
  write_at(h, 12, "ll, and more");
  EXPECT_TRUE(obk_close_no_write(h));
  EXPECT_EQ(file_text(path), std::string("head\0\0\0\0\0\0tall, and more", 24));
}

// The cache closes a file being written like any other: what was written
// is in the file then, and writing on reopens it and adds to it.
TEST(ObkCache, WrittenFileClosedByTheCacheKeepsItsBytes) {
  Scratch dir;
  CacheLimit limit(10);
  const std::string path = dir.path("out");
  obk_handle* out = obk_open_write(path.c_str(), nullptr);
  ASSERT_NE(out, nullptr);
  write_at(out, 0, "hello");
  const std::vector<obk_handle*> inputs = open_inputs(dir, 10);
  EXPECT_EQ(out->stream, nullptr);
  EXPECT_EQ(file_text(path), "hello");
  write_at(out, 5, ", world");
  EXPECT_NE(out->stream, nullptr);
  EXPECT_EQ(read_at(out, 0, 12), "hello, world");
  EXPECT_TRUE(obk_close_no_write(out));
  EXPECT_EQ(file_text(path), "hello, world");
  for (obk_handle* h : inputs) EXPECT_TRUE(obk_close(h));
  EXPECT_EQ(_obk_cache_open_count(), 0u);
}

// Bytes the file refuses (here: past the process's limit on file sizes)
// fail the flush that writes them, and still the close after it.
TEST(ObkCache, WrittenBytesTheFileRefusesFailTheFlush) {
  Scratch dir;
  const std::string path = dir.path("limited");
  test_support::ChildResult r = test_support::run_in_child([&] {
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit rl = {1000, 1000};
    if (setrlimit(RLIMIT_FSIZE, &rl) != 0) _exit(2);
    obk_handle* h = obk_open_write(path.c_str(), nullptr);
    if (h == nullptr) _exit(3);
    const std::string bytes(4000, 'x');
    if (obk_write(bytes.data(), 4000, h) != 4000) _exit(4);
    obk_set_error(OBK_ERR_NONE);
    if (obk_flush(h) == 0) _exit(5);
    if (obk_current_error() != OBK_ERR_SYSTEM) _exit(6);
    if (obk_close_no_write(h)) _exit(7);
  });
  EXPECT_EQ(r.status, 0) << r.err;
}

// A file written past the size at which its image moves onto the file
// itself: bytes written before and after the move, out of order and with a
// gap, read back as written also once the pages went back to the system
// and while the cache has the stream closed; the file has its exact length
// when flushed, grows again after that, and holds every byte once closed.
TEST(ObkCache, LargeWrittenFileReadsBackAndHasItsLength) {
  Scratch dir;
  CacheLimit limit(10);
  const std::string path = dir.path("big");
  obk_handle* out = obk_open_write(path.c_str(), nullptr);
  ASSERT_NE(out, nullptr);
  constexpr int64_t kPiece = 64 * 1024;
  auto piece = [](int64_t i) { return std::string(kPiece, static_cast<char>('a' + i % 26)); };
  std::string expected;
  // Pieces 0..149 (9.6 MB) go in backwards from piece 149, leaving piece
  // 40 out: it stays a gap of zeros.
  write_at(out, 149 * kPiece, piece(149));
  for (int64_t i = 148; i >= 0; --i)
    if (i != 40) write_at(out, i * kPiece, piece(i));
  for (int64_t i = 0; i < 150; ++i) expected += i == 40 ? std::string(kPiece, '\0') : piece(i);
  EXPECT_EQ(obk_get_size(out), 150 * kPiece);
  const std::vector<obk_handle*> inputs = open_inputs(dir, 10);
  EXPECT_EQ(out->stream, nullptr);
  EXPECT_EQ(read_at(out, 0, 150 * kPiece), expected);
  ASSERT_EQ(obk_flush(out), 0);
  EXPECT_EQ(file_text(path), expected);
  write_at(out, 200 * kPiece - 4, "last");
  expected += std::string(50 * kPiece - 4, '\0') + "last";
  write_at(out, 3, "x");
  expected[3] = 'x';
  EXPECT_EQ(read_at(out, 0, 200 * kPiece), expected);
  EXPECT_TRUE(obk_close_no_write(out));
  EXPECT_EQ(file_text(path), expected);
  for (obk_handle* h : inputs) EXPECT_TRUE(obk_close(h));
}

// A large file that the system refuses to grow (here: past the process's
// limit on file sizes) fails the write that reaches the limit instead of
// faulting in the copy.
TEST(ObkCache, LargeWrittenFileTheSystemRefusesFailsTheWrite) {
  Scratch dir;
  const std::string path = dir.path("limited");
  test_support::ChildResult r = test_support::run_in_child([&] {
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit rl = {6 << 20, 6 << 20};
    if (setrlimit(RLIMIT_FSIZE, &rl) != 0) _exit(2);
    obk_handle* h = obk_open_write(path.c_str(), nullptr);
    if (h == nullptr) _exit(3);
    const std::string bytes(64 * 1024, 'x');
    bool failed = false;
    for (int i = 0; i < 160 && !failed; ++i)
      failed = obk_write(bytes.data(), 64 * 1024, h) != 64 * 1024;
    if (!failed) _exit(4);
    if (obk_current_error() != OBK_ERR_SYSTEM) _exit(5);
    obk_close_no_write(h);
  });
  EXPECT_EQ(r.status, 0) << r.err;
}

TEST(ObkCache, ReopenFailureIsReported) {
  Scratch dir;
  CacheLimit limit(10);
  std::string path = dir.write("gone", "abc");
  obk_handle* h = obk_open_read(path.c_str(), nullptr);
  ASSERT_TRUE(_obk_cache_release(h));
  unlink(path.c_str());
  test_common::LibraryMessages reports;
  char c;
  EXPECT_EQ(obk_read(&c, 1, h), -1);
  EXPECT_EQ(reports.all(), "reopening " + path + ": No such file or directory\n\n");
  obk_close(h);
}

TEST(ObkIo, PositionsAboveFourGigabytes) {
  Scratch dir;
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
  Scratch dir;
  obk_handle* h = obk_open_read(dir.write("short", "12345").c_str(), nullptr);
  char buf[10];
  obk_set_error(OBK_ERR_NONE);
  ASSERT_EQ(obk_seek(h, 2, SEEK_SET), 0);
  EXPECT_EQ(obk_read(buf, 10, h), 3);
  EXPECT_EQ(obk_current_error(), OBK_ERR_TRUNCATED);
  EXPECT_TRUE(obk_close(h));
}

TEST(ObkIo, MemberReadsStayInsideTheMember) {
  Scratch dir;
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
  Scratch dir;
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

namespace {

using test_common::Scratch;

// Bytes whose value tells their position, over several pages.
std::string patterned(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 4096) % 26);
  return s;
}

TEST(ObkFileMap, RegularFileIsReadFromAMapWithTheStreamsPositions) {
  Scratch dir;
  const std::string data = patterned(20000);
  obk_handle* h = obk_open_read(dir.write("plain", data).c_str(), nullptr);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(read_at(h, 0, 16), data.substr(0, 16));
  EXPECT_EQ(h->map_state, OBK_MAP_MAPPED);
  EXPECT_EQ(obk_tell(h), 16);
  // Relative seeks, reads across pages, and a read up to the end exactly.
  ASSERT_EQ(obk_seek(h, 4090, SEEK_CUR), 0);
  char buf[12];
  ASSERT_EQ(obk_read(buf, 12, h), 12);
  EXPECT_EQ(std::string(buf, 12), data.substr(4106, 12));
  EXPECT_EQ(read_at(h, 19990, 10), data.substr(19990));
  obk_set_error(OBK_ERR_NONE);
  EXPECT_EQ(read_at(h, 19995, 10), data.substr(19995));  // a short read at the end
  EXPECT_EQ(obk_current_error(), OBK_ERR_TRUNCATED);
  EXPECT_EQ(read_at(h, 30000, 4), "");  // past the end: nothing, and a position there
  EXPECT_EQ(obk_tell(h), 30000);
  EXPECT_NE(obk_seek(h, -1, SEEK_SET), 0);
  EXPECT_EQ(obk_current_error(), OBK_ERR_TRUNCATED);
  // Closing the stream closes the file; the map stays and serves the next
  // reads without opening it, and its status without asking the system.
  ASSERT_TRUE(_obk_cache_release(h));
  EXPECT_EQ(h->stream, nullptr);
  const uint32_t open_before = _obk_cache_open_count();
  EXPECT_EQ(read_at(h, 8000, 5), data.substr(8000, 5));
  EXPECT_EQ(obk_get_size(h), 20000);
  EXPECT_EQ(h->stream, nullptr);
  EXPECT_EQ(_obk_cache_open_count(), open_before);
  // Past the end, the file is asked again through a descriptor.
  obk_set_error(OBK_ERR_NONE);
  EXPECT_EQ(read_at(h, 19998, 4), data.substr(19998));
  EXPECT_EQ(obk_current_error(), OBK_ERR_TRUNCATED);
  EXPECT_EQ(h->map_state, OBK_MAP_MAPPED);
  EXPECT_TRUE(obk_close(h));
}

// While the cache has a file's stream closed, the file at its name may
// change: reopened, the handle reads what is there now, whether the file
// was written in place (longer or shorter) or another file took its name.
TEST(ObkFileMap, ReopenedFileIsReadAsItIsNow) {
  Scratch dir;
  const std::string data = patterned(3 * 4096);
  const std::string path = dir.write("changes", data);
  obk_handle* h = obk_open_read(path.c_str(), nullptr);
  ASSERT_NE(h, nullptr);
  ASSERT_EQ(read_at(h, 4096, 4), data.substr(4096, 4));

  ASSERT_TRUE(_obk_cache_release(h));
  const std::string longer = data + "more bytes";
  dir.write("changes", longer);  // the same file, rewritten
  EXPECT_EQ(read_at(h, 3 * 4096, 10), "more bytes");
  EXPECT_EQ(obk_get_size(h), static_cast<int64_t>(longer.size()));

  ASSERT_TRUE(_obk_cache_release(h));
  ASSERT_EQ(truncate(path.c_str(), 100), 0);
  obk_set_error(OBK_ERR_NONE);
  EXPECT_EQ(read_at(h, 90, 20), data.substr(90, 10));
  EXPECT_EQ(obk_current_error(), OBK_ERR_TRUNCATED);

  ASSERT_TRUE(_obk_cache_release(h));
  const std::string other = dir.write("other", "another file altogether");
  ASSERT_EQ(rename(other.c_str(), path.c_str()), 0);
  EXPECT_EQ(read_at(h, 0, 7), "another");
  EXPECT_EQ(obk_get_size(h), 23);

  // Released when the cache already closed the descriptor (the kept map,
  // its name looked up, served the last read): the next read looks at the
  // name again and finds the file renamed onto it, not the old map.
  ASSERT_TRUE(_obk_cache_release(h));
  EXPECT_EQ(read_at(h, 0, 7), "another");
  ASSERT_EQ(h->stream, nullptr);
  ASSERT_TRUE(_obk_cache_release(h));
  const std::string third = dir.write("third", "a third file");
  ASSERT_EQ(rename(third.c_str(), path.c_str()), 0);
  EXPECT_EQ(read_at(h, 0, 7), "a third");
  EXPECT_TRUE(obk_close(h));
}

// A file of five pages of patterned bytes, open and read through its map.
class ObkMappedFile : public ::testing::Test {
 protected:
  void SetUp() override {
    path = dir.write("mapped", data);
    h = obk_open_read(path.c_str(), nullptr);
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(read_at(h, 0, 8), data.substr(0, 8));
    ASSERT_EQ(h->map_state, OBK_MAP_MAPPED);
  }
  Scratch dir;
  const std::string data = patterned(5 * 4096);
  std::string path;
  obk_handle* h = nullptr;
};

TEST_F(ObkMappedFile, FileThatShrinksWhileOpenGivesShortReads) {
  ASSERT_EQ(truncate(path.c_str(), 100), 0);
  // Pages that are gone: nothing is read there, and no signal ends us.
  obk_set_error(OBK_ERR_NONE);
  EXPECT_EQ(read_at(h, 3 * 4096, 200), "");
  EXPECT_EQ(obk_current_error(), OBK_ERR_TRUNCATED);
  // A read that starts in the file stops at its new end.
  obk_set_error(OBK_ERR_NONE);
  EXPECT_EQ(read_at(h, 0, 3 * 4096), data.substr(0, 100));
  EXPECT_EQ(obk_current_error(), OBK_ERR_TRUNCATED);
  EXPECT_EQ(read_at(h, 60, 40), data.substr(60, 40));
  EXPECT_EQ(obk_get_size(h), 100);  // the size as the reads found it
  // Grown again, the new bytes are read.
  int fd = open(path.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(pwrite(fd, "later", 5, 2 * 4096), 5);
  close(fd);
  EXPECT_EQ(read_at(h, 2 * 4096, 5), "later");
  EXPECT_EQ(read_at(h, 50, 50), data.substr(50, 50));
  EXPECT_EQ(obk_get_size(h), 2 * 4096 + 5);
  EXPECT_TRUE(obk_close(h));
}

// Bytes read where they lie in the map stay there until the handle is
// closed: a file that grows is mapped again beside them, and a page that a
// shrinking file takes away reads as zeros instead of ending the program.
TEST_F(ObkMappedFile, ViewsStayAndReadZerosWhereTheFileShrank) {
  const uint8_t* view = _obk_file_view(h, 4096, 3 * 4096);
  ASSERT_NE(view, nullptr);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(view), 3 * 4096), data.substr(4096, 3 * 4096));
  // Bytes the file does not hold are not viewed.
  EXPECT_EQ(_obk_file_view(h, 4 * 4096, 4097), nullptr);
  EXPECT_EQ(_obk_file_view(h, -1, 10), nullptr);

  // Grown: a read past the old end maps the file again; the view stays.
  int fd = open(path.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(pwrite(fd, "later", 5, 6 * 4096), 5);
  close(fd);
  EXPECT_EQ(read_at(h, 6 * 4096, 5), "later");
  const uint8_t* grown = _obk_file_view(h, 6 * 4096, 5);
  ASSERT_NE(grown, nullptr);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(grown), 5), "later");
  EXPECT_EQ(view[5], static_cast<uint8_t>(data[4096 + 5]));

  // Shrunk under both views: zeros where the file ended, no signal.
  ASSERT_EQ(truncate(path.c_str(), 4096 + 100), 0);
  EXPECT_EQ(view[10], static_cast<uint8_t>(data[4096 + 10]));
  EXPECT_EQ(view[2 * 4096], 0);
  EXPECT_EQ(view[3 * 4096 - 1], 0);
  EXPECT_EQ(grown[0], 0);
  // Reads still stop where the file ends, also in pages made zeros.
  obk_set_error(OBK_ERR_NONE);
  EXPECT_EQ(read_at(h, 2 * 4096, 10), "");
  EXPECT_EQ(obk_current_error(), OBK_ERR_TRUNCATED);
  EXPECT_EQ(read_at(h, 4096 + 90, 10), data.substr(4096 + 90, 10));
  // Grown again over the zeros: reads give the file's new bytes.
  fd = ::open(path.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(pwrite(fd, "again", 5, 2 * 4096), 5);
  close(fd);
  EXPECT_EQ(read_at(h, 2 * 4096, 5), "again");
  EXPECT_EQ(view[2 * 4096], 0);
  EXPECT_TRUE(obk_close(h));

  // Files read without a map have no views.
  const std::string small = "in memory";
  obk_handle* m = obk_open_memory("mem", nullptr, small.data(), static_cast<uint32_t>(small.size()));
  if (m != nullptr) {
    EXPECT_EQ(_obk_file_view(m, 0, 4), nullptr);
    EXPECT_TRUE(obk_close(m));
  }
}

// A file that shrank is told once its loss was seen: by a read across the
// bytes it lost, by a view touching a page it lost, or, asked for, by its
// size (the only way to see a cut inside a page, whose lost bytes read as
// zeros without a fault), also while the cache has its descriptor closed.
// A file that grew is not told, and a closed handle is told no more.
TEST_F(ObkMappedFile, FileThatShrankIsToldOnceItsLossIsSeen) {
  const uint8_t* view = _obk_file_view(h, 0, 5 * 4096);
  ASSERT_NE(view, nullptr);
  ASSERT_EQ(obk_shrunk_file(true), nullptr);
  const struct {
    const char* what;
    int64_t cut;  // negative: the file grows by that many bytes instead
    std::function<void()> then;
    bool seen;  // before the sizes are asked for
    bool shrank;
  } cases[] = {
      {"a view touching a lost page", 4096 + 100, [&] { EXPECT_EQ(view[3 * 4096], 0); }, true,
       true},
      {"its size, cut inside a page", 2 * 4096 + 10, [&] { EXPECT_EQ(view[2 * 4096 + 20], 0); },
       false, true},
      {"its size, descriptor closed", 3 * 4096, [&] { ASSERT_TRUE(_obk_cache_release(h)); },
       false, true},
      {"grown", -5, [&] { EXPECT_EQ(read_at(h, 5 * 4096, 5), std::string(5, '\0')); }, false,
       false},
      // Last: under ThreadSanitizer, a view's fault after a copy jumped out
      // of the handler ends the process.
      {"a read across lost pages", 100, [&] { EXPECT_EQ(read_at(h, 0, 3 * 4096).size(), 100u); },
       true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(truncate(path.c_str(), c.cut >= 0 ? c.cut : 5 * 4096 - c.cut), 0);
    c.then();
    EXPECT_EQ(obk_shrunk_file(false), c.seen ? h : nullptr);
    EXPECT_EQ(obk_shrunk_file(true), c.shrank ? h : nullptr);
    EXPECT_EQ(obk_shrunk_file(false), c.shrank ? h : nullptr);
    // The next case starts from the whole file again, in a handle of its
    // own.
    ASSERT_TRUE(obk_close(h));
    EXPECT_EQ(obk_shrunk_file(true), nullptr);
    path = dir.write("mapped", data);
    h = obk_open_read(path.c_str(), nullptr);
    ASSERT_NE(h, nullptr);
    view = _obk_file_view(h, 0, 5 * 4096);
    ASSERT_NE(view, nullptr);
  }
  EXPECT_TRUE(obk_close(h));
}

// A view of a file cut short is read on another thread while this one
// reads the file through copies and maps other files with views of their
// own: each thread's faults are its own (a copy's ends the copy, a view's
// gives zeros), copies still stop where the file ends when the other
// thread made the pages there zeros, and the file is told as shrunk.
TEST(ObkFileMap, FileCutShortUnderTwoThreads) {
  Scratch dir;
  constexpr int kPages = 64, kKept = 20;
  const std::string data = patterned(kPages * 4096);
  const std::string path = dir.write("shared", data);
  obk_handle* h = obk_open_read(path.c_str(), nullptr);
  ASSERT_NE(h, nullptr);
  const uint8_t* view = _obk_file_view(h, 0, data.size());
  ASSERT_NE(view, nullptr);
  ASSERT_EQ(truncate(path.c_str(), kKept * 4096 + 100), 0);

  std::latch start(2);
  std::vector<int> seen(kPages, -1);
  std::thread worker([&] {
    start.arrive_and_wait();
    for (int p = 0; p < kPages; ++p) seen[p] = view[p * 4096 + 7];
  });
  start.arrive_and_wait();
  std::vector<size_t> copied(kPages);
  for (int p = 0; p < kPages; ++p) {
    copied[p] = read_at(h, p * 4096, 64).size();
    if (p % 8 == 0) {
      const std::string other_path = dir.write("other", data.substr(0, 3 * 4096));
      obk_handle* other = obk_open_read(other_path.c_str(), nullptr);
      ASSERT_NE(other, nullptr);
      EXPECT_NE(_obk_file_view(other, 4096, 4096), nullptr);
      EXPECT_TRUE(obk_close(other));
    }
  }
  worker.join();
  for (int p = 0; p < kPages; ++p) {
    SCOPED_TRACE("page " + std::to_string(p));
    EXPECT_EQ(seen[p], p <= kKept ? static_cast<uint8_t>(data[p * 4096 + 7]) : 0);
    EXPECT_EQ(copied[p], p <= kKept ? 64u : 0u);
  }
  EXPECT_EQ(obk_shrunk_file(false), h);
  EXPECT_TRUE(obk_close(h));
}

// An archive of two members of 9,000 bytes each, 'a's and 'b's, open with
// both members.
struct TwoMemberArchive {
  Scratch dir;
  std::string path;
  obk_test::FakeVector fake{"fake", 0, "XXXX", true};
  obk_test::InstalledList list{{fake.get()}};
  obk_handle* archive = nullptr;
  obk_handle* a = nullptr;
  obk_handle* b = nullptr;

  void open() {
    fixture::ArBuilder ar;
    ar.add("a.o", fixture::byte_vector(9000, 'a')).add("b.o", fixture::byte_vector(9000, 'b'));
    path = dir.write("lib.a", ar.build());
    archive = obk_open_read(path.c_str(), nullptr);
    ASSERT_TRUE(obk_detect_format(archive, obk_archive));
    a = obk_archive_next_member(archive, nullptr);
    b = obk_archive_next_member(archive, a);
    ASSERT_NE(b, nullptr);
  }
};

TEST(ObkFileMap, ArchiveThatShrinksUnderItsMembers) {
  TwoMemberArchive t;
  ASSERT_NO_FATAL_FAILURE(t.open());
  obk_handle *archive = t.archive, *a = t.a, *b = t.b;
  const std::string& path = t.path;
  ASSERT_EQ(truncate(path.c_str(), 5000), 0);
  char buf[100];
  obk_set_error(OBK_ERR_NONE);
  ASSERT_EQ(obk_seek(b, 10, SEEK_SET), 0);
  EXPECT_EQ(obk_read(buf, 100, b), 0);
  EXPECT_EQ(obk_current_error(), OBK_ERR_TRUNCATED);
  ASSERT_EQ(obk_seek(a, 4900, SEEK_SET), 0);
  // The member's data starts 68 bytes in (magic and header).
  EXPECT_EQ(obk_read(buf, 100, a), 5000 - 68 - 4900);
  EXPECT_TRUE(obk_close(archive));
}

// A member's view counts from the member's start and stays inside it.
TEST(ObkFileMap, MemberViewsStayInsideTheMember) {
  TwoMemberArchive t;
  ASSERT_NO_FATAL_FAILURE(t.open());
  const uint8_t* a = _obk_file_view(t.a, 0, 9000);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(a), 9000), std::string(9000, 'a'));
  EXPECT_EQ(_obk_file_view(t.a, 1, 9000), nullptr);
  const uint8_t* b = _obk_file_view(t.b, 8990, 10);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(b), 10), std::string(10, 'b'));
  EXPECT_TRUE(obk_close(t.archive));
}

// Pages a link let go of come back from the file: the bytes of the member
// read before, of its neighbour sharing a page, and of the whole file.
TEST(ObkFileMap, ForgottenPagesAreReadAgainFromTheFile) {
  TwoMemberArchive t;
  ASSERT_NO_FATAL_FAILURE(t.open());
  obk_handle *archive = t.archive, *a = t.a, *b = t.b;
  EXPECT_EQ(read_at(a, 8990, 10), std::string(10, 'a'));
  _obk_cache_forget_pages(a);
  EXPECT_EQ(read_at(a, 8990, 10), std::string(10, 'a'));
  EXPECT_EQ(read_at(b, 0, 10), std::string(10, 'b'));
  _obk_cache_forget_pages(archive);
  EXPECT_EQ(read_at(b, 8990, 10), std::string(10, 'b'));
  EXPECT_TRUE(obk_close(archive));

  const std::string data = patterned(20000);
  obk_handle* h = obk_open_read(t.dir.write("plain", data).c_str(), nullptr);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(read_at(h, 12000, 16), data.substr(12000, 16));
  _obk_cache_forget_pages(h);
  EXPECT_EQ(read_at(h, 12000, 16), data.substr(12000, 16));
  EXPECT_TRUE(obk_close(h));
}

TEST(ObkFileMap, FilesThatCannotBeMappedReadThroughTheStream) {
  // A file whose size reads as 0 but that has bytes (the kernel's process
  // files), and a file of a system that cannot map it (the kernel's device
  // attributes).
  struct {
    const char* path;
    const char* begins;
  } cases[] = {{"/proc/self/status", "Name:"}, {"/sys/devices/system/cpu/online", "0"}};
  for (const auto& c : cases) {
    struct stat st;
    if (stat(c.path, &st) != 0 || !S_ISREG(st.st_mode)) {
      std::printf("skipped %s: not here\n", c.path);
      continue;
    }
    obk_handle* h = obk_open_read(c.path, nullptr);
    ASSERT_NE(h, nullptr) << c.path;
    std::string text = read_at(h, 0, 4096);
    EXPECT_EQ(text.rfind(c.begins, 0), 0u) << c.path << ": " << text;
    EXPECT_EQ(h->map_state, OBK_MAP_NONE) << c.path;
    // Positions are the stream's.
    ASSERT_GE(text.size(), 3u);
    EXPECT_EQ(read_at(h, 1, 2), text.substr(1, 2)) << c.path;
    EXPECT_EQ(obk_tell(h), 3) << c.path;
    EXPECT_TRUE(obk_close(h));
  }
}

TEST(ObkFileMap, OnlyFilesOpenedForReadingAreMapped) {
  Scratch dir;
  const std::string path = dir.write("rw", "read-write data");
  // A descriptor open for writing too gives a handle for both directions.
  obk_handle* h = obk_fdopenr(path.c_str(), nullptr, open(path.c_str(), O_RDWR));
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(read_at(h, 5, 5), "write");
  EXPECT_EQ(h->map_state, OBK_MAP_NONE);
  EXPECT_TRUE(obk_close_no_write(h));
  std::FILE* f = std::fopen(path.c_str(), "rb");
  obk_handle* s = obk_open_stream("caller's", nullptr, f);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(read_at(s, 0, 4), "read");
  EXPECT_EQ(s->map_state, OBK_MAP_NEVER);
  EXPECT_TRUE(obk_close(s));
}

// The library's handler takes only faults of its own reads: a fault
// elsewhere still ends the program with SIGBUS, and a handler the program
// had before is still called.
bool program_handler_called = false;

TEST(ObkFileMap, OtherBusErrorsAreNotTaken) {
  Scratch dir;
  const std::string path = dir.write("own", patterned(3 * 4096));
  struct sigaction mine {}, old {};
  mine.sa_handler = [](int) { program_handler_called = true; };
  sigemptyset(&mine.sa_mask);
  ASSERT_EQ(sigaction(SIGBUS, &mine, &old), 0);
  obk_handle* h = obk_open_read(path.c_str(), nullptr);
  ASSERT_EQ(read_at(h, 0, 4).size(), 4u);  // the library's handler is in place now
  ASSERT_EQ(h->map_state, OBK_MAP_MAPPED);
  raise(SIGBUS);
  EXPECT_TRUE(program_handler_called);
  EXPECT_TRUE(obk_close(h));
  sigaction(SIGBUS, &old, nullptr);

  // A child without a handler of its own touches a page of its own map
  // that is gone.
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    signal(SIGBUS, SIG_DFL);
    obk_handle* c = obk_open_read(path.c_str(), nullptr);
    char b[4];
    if (obk_read(b, 4, c) != 4) _exit(3);
    int fd = open(path.c_str(), O_RDONLY);
    auto* p = static_cast<volatile const char*>(mmap(nullptr, 3 * 4096, PROT_READ, MAP_SHARED, fd, 0));
    if (ftruncate(open(path.c_str(), O_WRONLY), 10) != 0) _exit(4);
    char touched = p[2 * 4096];
    _exit(touched == 0 ? 5 : 6);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFSIGNALED(status)) << "exit status " << WEXITSTATUS(status);
  if (WIFSIGNALED(status)) EXPECT_EQ(WTERMSIG(status), SIGBUS);
}

}  // namespace
