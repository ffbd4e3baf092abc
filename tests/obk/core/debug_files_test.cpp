// Separate debug files: the records a file names its debug file by, the
// candidate paths tried in order, the checks of each candidate (CRC, build
// id), names written as absolute paths, candidates that are not regular
// files, and the debug-link section of an output.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "../symbols/sym_test_util.h"
#include "debug_test_util.h"
#include "test_support.h"
#include "tests/common/written.h"
#include "tests/support/core/child_process.h"

using debugtest::block;
using debugtest::Object;
namespace fs = std::filesystem;

namespace {

uint32_t crc_of_file(const std::string& path) {
  fixture::byte_vector b = fixture::read_file(path);
  return obk_debuglink_crc32(0, b.data(), static_cast<uint32_t>(b.size()));
}

std::string hex(const uint8_t* p, uint32_t n) {
  static const char d[] = "0123456789abcdef";
  std::string s;
  for (uint32_t i = 0; i < n; ++i) (s += d[p[i] >> 4]) += d[p[i] & 15];
  return s;
}

TEST(DebugLinkCrc, KnownValuesAndContinuation) {
  const uint8_t check[] = "123456789";
  EXPECT_EQ(obk_debuglink_crc32(0, check, 9), 0xcbf43926u);
  EXPECT_EQ(obk_debuglink_crc32(obk_debuglink_crc32(0, check, 4), check + 4, 5), 0xcbf43926u);
  EXPECT_EQ(obk_debuglink_crc32(0, check, 0), 0u);
}

// Bytes that differ from page to page and within each.
std::string patterned(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i * 7 + (i >> 12));
  return s;
}

uint32_t crc_of(std::string_view bytes) {
  return obk_debuglink_crc32(0, reinterpret_cast<const uint8_t*>(bytes.data()),
                             static_cast<uint32_t>(bytes.size()));
}

// The CRC pass reads a file whole as it was when opened, through its map.
// Cut short after that (to nothing, at a page behind the pages the pass
// let go of, or inside its last page, whose lost bytes read as zeros
// without a fault) it is no file of some other CRC: the pass fails with
// the code of a file truncated, and the file is told as shrunk.  A file
// that grew is read to its old end.
TEST(DebugLinkCrc, AFileIsReadWholeAsItWasWhenOpened) {
  test_common::Scratch scratch;
  const std::string data = patterned((3u << 20) + 1000);
  const struct {
    const char* what;
    int64_t size;  // after it was opened
    bool read;
  } cases[] = {
      {"left as it was", static_cast<int64_t>(data.size()), true},
      {"grown", static_cast<int64_t>(data.size()) + 5, true},
      {"cut to nothing", 0, false},
      {"cut at a page", (2 << 20) + 3 * 4096, false},
      {"cut inside its last page", static_cast<int64_t>(data.size()) - 100, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = scratch.write("file", data);
    // A read that faults on a page the file lost jumps out of the
    // library's handler; under ThreadSanitizer the next such fault ends
    // the process: each cut is read in a process of its own.
    const test_support::ChildResult r = test_support::run_checks_in_child([&] {
      obk_handle* h = obk_open_read(path.c_str(), nullptr);
      ASSERT_NE(h, nullptr);
      ASSERT_EQ(truncate(path.c_str(), c.size), 0);
      uint32_t crc = 0;
      obk_set_error(OBK_ERR_NONE);
      EXPECT_EQ(_obk_file_crc32(h, &crc), c.read);
      if (c.read) EXPECT_EQ(crc, crc_of(data));
      else EXPECT_EQ(obk_current_error(), OBK_ERR_TRUNCATED);
      EXPECT_EQ(obk_shrunk_file(false), c.read ? nullptr : h);
      EXPECT_TRUE(obk_close(h));
    });
    EXPECT_EQ(r.status, 0) << r.out << r.err;
  }
}

// A source read through the caller's routines, of a regular file or not,
// whose size drops to `cut_to` once a read reaches `cut_at`, or whose read
// fails there (with EIO, or by giving less than its size says it holds).
struct Source {
  std::string data;
  bool regular = true;
  int64_t cut_at = -1;
  int64_t cut_to = 0;
  enum { cuts, fails, falls_short } then = cuts;
  int64_t size = 0;  // now

  static obk_handle* open(Source* source) {
    source->size = static_cast<int64_t>(source->data.size());
    return obk_open_with_callbacks(
        "source", nullptr, [](obk_handle*, void* arg) -> void* { return arg; }, source,
        [](obk_handle*, void* stream, void* buffer, int64_t count, int64_t offset) -> int64_t {
          auto* s = static_cast<Source*>(stream);
          if (s->cut_at >= 0 && offset + count > s->cut_at) {
            if (s->then == fails) {
              errno = EIO;
              return -1;
            }
            if (s->then == cuts) s->size = s->cut_to;
            count = std::max<int64_t>(0, std::min(count, s->cut_at - offset));
          }
          const int64_t n = std::max<int64_t>(0, std::min(count, s->size - offset));
          std::memcpy(buffer, s->data.data() + offset, static_cast<size_t>(n));
          return n;
        },
        nullptr,
        [](obk_handle*, void* stream, struct stat* st) {
          auto* s = static_cast<Source*>(stream);
          st->st_mode = s->regular ? S_IFREG : S_IFIFO;
          st->st_size = s->regular ? s->size : 0;
          return 0;
        });
  }
};

// Read through the caller's routines, a source that comes up shorter than
// its size under the pass was cut; a read that fails, or that gives less
// than the size the source still gives, is the error of a failed read;
// neither gives a CRC.  What is no regular file is read to its end.
TEST(DebugLinkCrc, ASourceCutOrFailingUnderThePassGivesNoCrc) {
  const std::string data = patterned(50000);
  const struct {
    const char* what;
    Source source;
    obk_error code;  // none: read whole
  } cases[] = {
      {"read whole", {data}, OBK_ERR_NONE},
      {"cut under the pass", {data, true, 20000, 20000, Source::cuts}, OBK_ERR_TRUNCATED},
      {"a read that fails", {data, true, 20000, 0, Source::fails}, OBK_ERR_SYSTEM},
      {"a read that falls short", {data, true, 20000, 0, Source::falls_short}, OBK_ERR_SYSTEM},
      {"no regular file", {data, false}, OBK_ERR_NONE},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Source source = c.source;
    obk_handle* h = Source::open(&source);
    ASSERT_NE(h, nullptr);
    uint32_t crc = 0;
    errno = 0;
    obk_set_error(OBK_ERR_NONE);
    EXPECT_EQ(_obk_file_crc32(h, &crc), c.code == OBK_ERR_NONE);
    if (c.code == OBK_ERR_NONE) EXPECT_EQ(crc, crc_of(data));
    EXPECT_EQ(obk_current_error(), c.code);
    if (c.source.then == Source::fails) EXPECT_EQ(errno, EIO);
    EXPECT_TRUE(obk_close(h));
  }
}

TEST(SeparateDebugFiles, TheStrippedProgramNamesItsDebugFile) {
  Object stripped(debugtest::fixture_path("split-stripped.exe"));
  ASSERT_NE(stripped.h, nullptr);
  uint32_t crc = 0;
  auto link = block(obk_get_debug_link(stripped.h, &crc));
  ASSERT_NE(link, nullptr);
  EXPECT_STREQ(reinterpret_cast<char*>(link.get()), "split.debug");
  // The CRC the splitting tool stored is that of the debug file's bytes.
  EXPECT_EQ(crc, crc_of_file(debugtest::fixture_path("split.debug")));

  const obk_build_id* id = _obk_get_build_id(stripped.h);
  ASSERT_NE(id, nullptr);
  EXPECT_EQ(id->size, 20u);  // sha1
  Object debug(debugtest::fixture_path("split.debug"));
  ASSERT_NE(debug.h, nullptr);
  const obk_build_id* debug_id = _obk_get_build_id(debug.h);
  ASSERT_NE(debug_id, nullptr);
  EXPECT_EQ(hex(debug_id->data, debug_id->size), hex(id->data, id->size));
}

// The candidates of a search, in the order they are tried.
std::vector<std::string> candidates(obk_handle* h, const char* debug_directory,
                                    bool include_directories, const char* base) {
  struct state {
    const char* base;
    std::vector<std::string> seen;
  } st{base, {}};
  char* found = _obk_find_separate_debug_file(
      h, debug_directory, include_directories,
      [](obk_handle*, void* data) {
        const char* b = static_cast<state*>(data)->base;
        auto* copy = static_cast<char*>(obk_checked_malloc(uint32_t(std::strlen(b) + 1)));
        std::strcpy(copy, b);
        return copy;
      },
      [](const char* path, void* data) {
        static_cast<state*>(data)->seen.push_back(path);
        return false;
      },
      &st);
  EXPECT_EQ(found, nullptr);
  return st.seen;
}

TEST(SeparateDebugFiles, CandidatePathsInOrder) {
  test_common::Scratch scratch;
  fs::create_directories(scratch.path("dir"));
  fs::copy_file(debugtest::fixture_path("split-stripped.exe"), scratch.path("dir/prog"));
  std::string canonical = fs::canonical(scratch.path("dir")).string() + "/";
  Object o(scratch.path("dir/prog"));
  ASSERT_NE(o.h, nullptr);
  std::string dir = scratch.path("dir/");

  EXPECT_EQ(candidates(o.h, "/debug/root", true, "prog.debug"),
            (std::vector<std::string>{
                dir + "prog.debug", dir + ".debug/prog.debug",
                "/usr/lib/debug" + canonical + "prog.debug",
                "/usr/lib/debug/usr" + canonical + "prog.debug",
                "/debug/root" + canonical + "prog.debug"}));
  // Without the directories (build ids): the file's own directory is not
  // used; a debug directory that does not end in "/" gets one.
  EXPECT_EQ(candidates(o.h, "/debug/root", false, ".build-id/ab/cdef.debug"),
            (std::vector<std::string>{
                ".build-id/ab/cdef.debug", ".debug/.build-id/ab/cdef.debug",
                "/usr/lib/debug/.build-id/ab/cdef.debug",
                "/usr/lib/debug/usr/.build-id/ab/cdef.debug",
                "/debug/root/.build-id/ab/cdef.debug"}));
  // No debug directory: ".", joined with its separator.
  EXPECT_EQ(candidates(o.h, nullptr, false, "x.debug").back(), "./x.debug");
}

// A name written as an absolute path is its one candidate, as written;
// relative names are joined to each directory, whatever they hold.
TEST(SeparateDebugFiles, AbsoluteNamesAreTriedAsWritten) {
  Object o(debugtest::fixture_path("split-stripped.exe"));
  ASSERT_NE(o.h, nullptr);
  for (const char* name : {"/usr/lib/debug/.dwz/i386-linux-gnu/x.debug", "\\\\server\\x",
                           "c:\\x.debug"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(candidates(o.h, "/debug/root", true, name), std::vector<std::string>{name});
    EXPECT_EQ(candidates(o.h, "/debug/root", false, name), std::vector<std::string>{name});
  }
  for (const char* name : {"../prog.debug", "a/../../b", "sub/prog.debug"}) {
    SCOPED_TRACE(name);
    std::vector<std::string> seen = candidates(o.h, "/debug/root", true, name);
    ASSERT_EQ(seen.size(), 5u);
    EXPECT_EQ(seen[0], std::string(debugtest::fixture_path("")) + name);
  }
  obk_set_error(OBK_ERR_NONE);
  EXPECT_TRUE(candidates(o.h, "/debug/root", true, "").empty());
  EXPECT_EQ(obk_current_error(), OBK_ERR_NO_DEBUG_SECTION);
}

// Only regular files are opened: a FIFO, a directory or a device in a
// candidate's place is passed over at once (a FIFO would hold the open for
// ever), and the search goes on to the next candidate.
TEST(SeparateDebugFiles, CandidatesThatAreNotRegularFilesArePassedOver) {
  test_common::Scratch scratch;
  fs::create_directories(scratch.path("bin/.debug"));
  fs::copy_file(debugtest::fixture_path("split-stripped.exe"), scratch.path("bin/prog"));
  ASSERT_EQ(mkfifo(scratch.path("bin/split.debug").c_str(), 0600), 0);
  Object o(scratch.path("bin/prog"));
  ASSERT_NE(o.h, nullptr);
  // Not found: the FIFO is no candidate, and nothing else is there.
  EXPECT_EQ(block(obk_follow_debug_link(o.h, "/nonexistent")), nullptr);
  EXPECT_EQ(block(obk_follow_alt_debug_link(o.h, "/nonexistent")), nullptr);
  // Behind it, the regular file is found.
  fs::copy_file(debugtest::fixture_path("split.debug"), scratch.path("bin/.debug/split.debug"));
  auto path = block(obk_follow_debug_link(o.h, "/nonexistent"));
  ASSERT_NE(path, nullptr);
  EXPECT_STREQ(reinterpret_cast<char*>(path.get()), scratch.path("bin/.debug/split.debug").c_str());
  // A directory in the first place.
  fs::remove(scratch.path("bin/split.debug"));
  fs::create_directories(scratch.path("bin/split.debug"));
  path = block(obk_follow_debug_link(o.h, "/nonexistent"));
  ASSERT_NE(path, nullptr);
  EXPECT_STREQ(reinterpret_cast<char*>(path.get()), scratch.path("bin/.debug/split.debug").c_str());
}

// Both forms of a search found `expected`: the path, and the file opened
// under that name.
void expect_found(char* path, obk_handle* opened, const std::string& expected) {
  auto named = block(path);
  EXPECT_STREQ(named ? reinterpret_cast<char*>(named.get()) : "(none)", expected.c_str());
  EXPECT_STREQ(opened ? obk_get_filename(opened) : "(none)", expected.c_str());
  if (opened != nullptr) obk_close(opened);
}

// Ends the test program with a failure when a search blocks, rather than
// letting it wait for ever (a FIFO opened to be read waits for a writer).
class BlockingGuard {
 public:
  explicit BlockingGuard(unsigned seconds) {
    std::signal(SIGALRM, [](int) {
      static const char message[] = "the search blocked on a candidate\n";
      (void)!::write(2, message, sizeof message - 1);
      std::_Exit(1);
    });
    ::alarm(seconds);
  }
  ~BlockingGuard() {
    ::alarm(0);
    std::signal(SIGALRM, SIG_DFL);
  }
};

// The same for the build-id search, whose first candidate is relative to
// the working folder: a FIFO (with no writer, where opening it waits, or
// with one that writes nothing, where reading it waits) or a directory
// there is passed over for the debug file behind it, and nothing blocks.
TEST(SeparateDebugFiles, BuildIdCandidatesThatAreNotRegularFilesArePassedOver) {
  test_common::Scratch scratch;
  fs::copy_file(debugtest::fixture_path("split-stripped.exe"), scratch.path("prog"));
  Object o(scratch.path("prog"));
  ASSERT_NE(o.h, nullptr);
  const obk_build_id* id = _obk_get_build_id(o.h);
  ASSERT_NE(id, nullptr);
  const std::string h = hex(id->data, id->size);
  const std::string name = ".build-id/" + h.substr(0, 2) + "/" + h.substr(2) + ".debug";
  const std::string behind = ".debug/" + name;  // the second candidate
  fs::create_directories(fs::path(scratch.path(name)).parent_path());
  fs::create_directories(fs::path(scratch.path(behind)).parent_path());
  fs::copy_file(debugtest::fixture_path("split.debug"), scratch.path(behind));
  test_common::WorkingDirectory here(scratch.path());
  for (const std::string kind : {"fifo", "fifo with a writer", "directory"}) {
    SCOPED_TRACE(kind);
    fs::remove_all(scratch.path(name));
    if (kind == "directory")
      fs::create_directories(scratch.path(name));
    else
      ASSERT_EQ(mkfifo(scratch.path(name).c_str(), 0600), 0);
    // Held open for reading and writing, which does not wait.
    const int writer =
        kind == "fifo with a writer" ? ::open(scratch.path(name).c_str(), O_RDWR) : -1;
    struct CloseWriter {
      int fd;
      ~CloseWriter() {
        if (fd >= 0) ::close(fd);
      }
    } closing{writer};
    BlockingGuard guard(60);
    expect_found(obk_follow_build_id(o.h, "/nonexistent"),
                 _obk_open_build_id_file(o.h, "/nonexistent"), behind);
  }
}

TEST(SeparateDebugFiles, DebugLinkSkipsACandidateWithTheWrongCrc) {
  test_common::Scratch scratch;
  fs::create_directories(scratch.path("bin/.debug"));
  fs::copy_file(debugtest::fixture_path("split-stripped.exe"), scratch.path("bin/prog"));
  scratch.write("bin/split.debug", std::string("not the debug file"));
  fs::copy_file(debugtest::fixture_path("split.debug"), scratch.path("bin/.debug/split.debug"));
  Object o(scratch.path("bin/prog"));
  ASSERT_NE(o.h, nullptr);
  auto path = block(obk_follow_debug_link(o.h, "/nonexistent"));
  ASSERT_NE(path, nullptr);
  EXPECT_STREQ(reinterpret_cast<char*>(path.get()), scratch.path("bin/.debug/split.debug").c_str());

  fs::remove(scratch.path("bin/.debug/split.debug"));
  EXPECT_EQ(obk_follow_debug_link(o.h, "/nonexistent"), nullptr);
}

TEST(SeparateDebugFiles, BuildIdFindsTheFileUnderTheGlobalDirectory) {
  test_common::Scratch scratch;
  Object o(debugtest::fixture_path("split-stripped.exe"));
  ASSERT_NE(o.h, nullptr);
  const obk_build_id* id = _obk_get_build_id(o.h);
  ASSERT_NE(id, nullptr);
  std::string h = hex(id->data, id->size);
  std::string relative = ".build-id/" + h.substr(0, 2) + "/" + h.substr(2) + ".debug";
  fs::create_directories(fs::path(scratch.path(relative)).parent_path());
  // A file at the right place with another build id is not taken.
  fs::copy_file(debugtest::fixture_path("twofuncs-emitrelocs.exe"), scratch.path(relative));
  EXPECT_EQ(obk_follow_build_id(o.h, scratch.path().c_str()), nullptr);
  fs::copy_file(debugtest::fixture_path("split.debug"), scratch.path(relative),
                fs::copy_options::overwrite_existing);
  auto path = block(obk_follow_build_id(o.h, scratch.path().c_str()));
  ASSERT_NE(path, nullptr);
  EXPECT_STREQ(reinterpret_cast<char*>(path.get()), (scratch.path() + "/" + relative).c_str());
}

// An ELF file made of the given sections.
obk_handle* elf_with(std::vector<fixture::Elf32Builder::Section> sections) {
  fixture::Elf32Builder b;
  for (auto& s : sections) b.add_section(std::move(s));
  return symtest::open_elf(b.build(), "links.o");
}

fixture::byte_vector bytes(std::string_view s) { return {s.begin(), s.end()}; }

TEST(SeparateDebugFiles, LinkSectionsOfOddShapes) {
  struct Case {
    const char* what;
    std::string contents;
    bool found;
  } cases[] = {
      {"seven bytes", std::string("ab\0\0" "\1\2\3", 7), false},
      {"CRC past the end", std::string("abcdefg\0\1\2\3", 11), false},
      {"name without NUL", std::string("abcdefgh", 8), false},
      {"name and CRC", std::string("ab\0\0\x78\x56\x34\x12", 8), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    obk_handle* h = elf_with({{.name = ".gnu_debuglink", .data = bytes(c.contents)},
                              {.name = ".pad", .data = fixture::byte_vector(64)}});
    ASSERT_NE(h, nullptr);
    uint32_t crc = 0;
    auto link = block(obk_get_debug_link(h, &crc));
    EXPECT_EQ(link != nullptr, c.found);
    if (link) EXPECT_EQ(crc, 0x12345678u);
    obk_close(h);
  }

  obk_handle* alt = elf_with({{.name = ".gnu_debugaltlink",
                               .data = bytes(std::string("dwz.debug\0\xaa\xbb\xcc", 13))},
                              {.name = ".pad", .data = fixture::byte_vector(64)}});
  ASSERT_NE(alt, nullptr);
  uint32_t id_length = 0;
  uint8_t* id = nullptr;
  auto name = block(obk_get_alt_debug_link(alt, &id_length, &id));
  auto id_block = block(id);
  ASSERT_NE(name, nullptr);
  EXPECT_STREQ(reinterpret_cast<char*>(name.get()), "dwz.debug");
  EXPECT_EQ(hex(id, id_length), "aabbcc");
  obk_close(alt);
  // A link whose name's NUL ends it names no build id, and no file.
  alt = elf_with({{.name = ".gnu_debugaltlink", .data = bytes(std::string("dwz.debug\0", 10))},
                  {.name = ".pad", .data = fixture::byte_vector(64)}});
  ASSERT_NE(alt, nullptr);
  EXPECT_EQ(obk_get_alt_debug_link(alt, &id_length, &id), nullptr);
  obk_close(alt);
}

TEST(SeparateDebugFiles, AlternateLinkAndShortBuildIdNames) {
  test_common::Scratch scratch;
  // A build id of three bytes ab cd ef in a note of its own.
  fixture::Bytes note;
  note.u32(4).u32(3).u32(3).raw(std::string_view("GNU\0", 4)).u8(0xab).u8(0xcd).u8(0xef).u8(0);
  fixture::Elf32Builder b;
  b.add_section({.name = ".note.gnu.build-id", .type = 7, .data = note.data(), .align = 4});
  b.add_section({.name = ".gnu_debugaltlink",
                 .data = bytes(std::string("alt.debug\0\x01\x02", 12))});
  b.add_section({.name = ".pad", .data = fixture::byte_vector(64)});
  std::string path = scratch.write("prog", b.build());
  Object o(path);
  ASSERT_NE(o.h, nullptr);
  const obk_build_id* id = _obk_get_build_id(o.h);
  ASSERT_NE(id, nullptr);
  EXPECT_EQ(hex(id->data, id->size), "abcdef");
  // The build-id name as the search forms it.
  EXPECT_EQ(candidates(o.h, "/g", false, ".build-id/ab/cdef.debug")[0],
            ".build-id/ab/cdef.debug");

  // The alternate file must be the build the link names: a file that
  // merely opens, or an object file without a build id or with another,
  // is passed over for a later candidate that is that build.
  EXPECT_EQ(obk_follow_alt_debug_link(o.h, "/nonexistent"), nullptr);
  auto with_id = [](std::vector<uint8_t> id) {
    fixture::Bytes n;
    n.u32(4).u32(static_cast<uint32_t>(id.size())).u32(3).raw(std::string_view("GNU\0", 4));
    for (uint8_t byte : id) n.u8(byte);
    n.fill(36 - n.size());  // the least size of a build-id section
    fixture::Elf32Builder alt;
    alt.add_section({.name = ".note.gnu.build-id", .type = 7, .data = n.data(), .align = 4});
    alt.add_section({.name = ".pad", .data = fixture::byte_vector(64)});
    return alt.build();
  };
  fixture::Elf32Builder no_id;
  no_id.add_section({.name = ".pad", .data = fixture::byte_vector(64)});
  fs::create_directories(scratch.path(".debug"));
  scratch.write(".debug/alt.debug", with_id({0x01, 0x02}));
  const std::string right = scratch.path(".debug/alt.debug");
  struct Case {
    const char* what;
    fixture::byte_vector first;  // in the first place searched
  };
  const Case cases[] = {
      {"not an object file", bytes("anything")},
      {"no build id", no_id.build()},
      {"another build id", with_id({0x01, 0x03})},
      {"a longer build id", with_id({0x01, 0x02, 0x00})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    scratch.write("alt.debug", c.first);
    expect_found(obk_follow_alt_debug_link(o.h, "/nonexistent"),
                 _obk_open_alt_debug_file(o.h, "/nonexistent"), right);
  }
  // The build it names, in the first place, is taken there.
  scratch.write("alt.debug", with_id({0x01, 0x02}));
  auto found = block(obk_follow_alt_debug_link(o.h, "/nonexistent"));
  ASSERT_NE(found, nullptr);
  EXPECT_STREQ(reinterpret_cast<char*>(found.get()), scratch.path("alt.debug").c_str());
  // None that fits: none is found.
  fs::remove(right);
  scratch.write("alt.debug", with_id({0x01, 0x03}));
  EXPECT_EQ(obk_follow_alt_debug_link(o.h, "/nonexistent"), nullptr);
  EXPECT_EQ(_obk_open_alt_debug_file(o.h, "/nonexistent"), nullptr);
}

// The i386 vector, but section contents given to it go nowhere: the test
// puts them in memory itself.
const obk_target* contents_in_memory() {
  static const obk_target vec = [] {
    obk_target v = elf32_i386_vec;
    v.set_section_contents = [](obk_handle*, obk_section*, const void*, int64_t, uint32_t) {
      return true;
    };
    return v;
  }();
  return &vec;
}

TEST(SeparateDebugFiles, DebugLinkSectionOfAnOutput) {
  test_common::Scratch scratch;
  std::string debug = scratch.write("x.dbg", std::string("123456789"));
  test_common::Written out(scratch.path("out.o"), "elf32-i386", contents_in_memory());
  ASSERT_NE(out.h, nullptr);
  obk_section* s = obk_create_debuglink_section(out.h, (scratch.path() + "/x.dbg").c_str());
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->size, 12u);
  EXPECT_EQ(s->alignment_power, 2u);
  EXPECT_EQ(s->flags, 0x2108u);
  obk_set_error(OBK_ERR_NONE);
  EXPECT_EQ(obk_create_debuglink_section(out.h, "y.dbg"), nullptr);
  EXPECT_EQ(obk_current_error(), OBK_ERR_INVALID_OP);

  uint8_t memory[12] = {};
  s->contents = memory;
  s->flags |= OBK_SEC_IN_MEMORY;
  ASSERT_TRUE(obk_fill_debuglink_section(out.h, s, debug.c_str()));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(memory), 8), std::string("x.dbg\0\0\0", 8));
  EXPECT_EQ(debugtest::le32(memory + 8), 0xcbf43926u);
  s->contents = nullptr;

  obk_set_error(OBK_ERR_NONE);
  EXPECT_FALSE(obk_fill_debuglink_section(out.h, s, scratch.path("missing").c_str()));
  EXPECT_EQ(obk_current_error(), OBK_ERR_SYSTEM);
}

}  // namespace
