// The separate debug files the DWARF reader looks for (tests/fixtures/
// dwarf: one found by debug link, one by build id, and the alternate file
// a link names), cut short under the search's check of them: the stand-in
// for mmap() linked into this test (tests/common/cut_on_map.cpp) cuts the
// file right after the library maps it, before a byte of it is read.
// Such a file is no file of another CRC or build, passed over in silence:
// it is the file the library names as shrunk (obk_shrunk_file) for as long
// as the file that named it is open, and the programs print no answer.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "dwarf_test_util.h"
#include "tests/common/library_messages.h"
#include "tests/common/scratch.h"
#include "tests/support/core/child_process.h"

extern "C" void vt_cut_on_map(const char* path, long long size);

using namespace dwtest;

namespace {

const std::string kDwarf = std::string(VT_FIXTURES) + "/dwarf/";
const std::string kBuildId = ".build-id/de/bffeac620aa6a039ed1a8f4344adfc433c60df.debug";

struct Searched {
  const char* what;
  const char* program;  // fixture, copied into the working folder
  std::string debug;    // fixture of the debug file, copied beside it as `name`
  std::string name;
  uint32_t offset;      // of .text, asked
  const char* function;  // the answer from the whole debug file
  uint32_t line;
};

const Searched kSearched[] = {
    {"debug link", "stripped-link.exe", "linked.debug", "linked.debug", 0xf8, "twice", 7},
    {"build id", "stripped-id.exe", "build-id/" + kBuildId, kBuildId, 0x59, "sum_squares", 14},
    {"alternate file", "alt/shared/c-one", "alt/shared/c.debug", "c.debug", 0x1de, "dist2", 5},
};

// Runs in a fresh folder holding the program and its debug file (the
// build-id search looks in the working folder first).
class InFolder {
 public:
  explicit InFolder(const Searched& c)
      : program_(scratch_.write(std::filesystem::path(c.program).filename().string(),
                                fixture::read_file(kDwarf + c.program))),
        debug_(scratch_.write(c.name, fixture::read_file(kDwarf + c.debug))) {}
  const std::string& program() const { return program_; }
  const std::string& debug() const { return debug_; }
  int64_t debug_size() const { return static_cast<int64_t>(std::filesystem::file_size(debug_)); }

 private:
  test_common::Scratch scratch_;
  test_common::WorkingDirectory here_{scratch_.path()};
  std::string program_, debug_;
};

std::string answer(const Answer& a) {
  return a.function + " " + a.file + ":" + std::to_string(a.line);
}

TEST(DebugFileCutUnderTheSearch, IsToldAsShrunkWhileTheFileThatNamedItIsOpen) {
  for (const Searched& c : kSearched) {
    SCOPED_TRACE(c.what);
    std::string whole;
    {
      InFolder folder(c);
      Query q(Query::at_path{folder.program()});
      ASSERT_TRUE(q.ok());
      const Answer a = q.at(c.offset);
      EXPECT_EQ(a.function, c.function);
      EXPECT_EQ(a.line, c.line);
      whole = answer(a);
      EXPECT_EQ(obk_shrunk_file(true), nullptr);
    }
    const struct {
      const char* what;
      int64_t cut;  // negative: that many bytes short of its size; -1: half of it
    } cuts[] = {{"to nothing", 0}, {"to half its size", -1}, {"inside its last page", -100}};
    for (const auto& cut : cuts) {
      SCOPED_TRACE(cut.what);
      // Each in a process of its own: a read that faults on a page the
      // file lost jumps out of the library's handler, and under
      // ThreadSanitizer the next such fault would end the process.
      const test_support::ChildResult r = test_support::run_checks_in_child([&] {
        InFolder folder(c);
        const int64_t size = folder.debug_size();
        test_common::LibraryMessages messages;
        {
          Query q(Query::at_path{folder.program()});
          ASSERT_TRUE(q.ok());
          vt_cut_on_map(folder.debug().c_str(),
                        cut.cut == 0 ? 0 : cut.cut == -1 ? size / 2 : size + cut.cut);
          const std::string first = answer(q.at(c.offset));
          // Its size asked, as the programs ask it before they print an
          // answer: a cut inside a page reads as zeros without a fault.
          const obk_handle* lost = obk_shrunk_file(true);
          ASSERT_NE(lost, nullptr);
          // Named as the search found it: beside the program, or under the
          // working folder.
          EXPECT_EQ(std::filesystem::absolute(obk_get_filename(lost)), folder.debug());
          // Asked again: not searched again, still told.
          EXPECT_EQ(answer(q.at(c.offset)), first);
          EXPECT_EQ(obk_shrunk_file(true), lost);
          // The alternate file is not said to be missing: its loss is told.
          EXPECT_EQ(test_common::LibraryMessages::all().find("cannot open"), std::string::npos);
        }
        EXPECT_EQ(obk_shrunk_file(true), nullptr);
      });
      EXPECT_EQ(r.status, 0) << r.out << r.err;
    }
  }
}

// The searches by path: a file cut under the check is none found, with
// the code of a file truncated; the searches that hand back the file give
// it, open and shrunk.  Not cut, a file of another CRC is passed over,
// and nothing is told.
TEST(DebugFileCutUnderTheSearch, SearchesByPathGiveTheCodeOfAFileTruncated) {
  const struct {
    const Searched& searched;
    char* (*follow)(obk_handle*, const char*);
    obk_handle* (*open)(obk_handle*, const char*);
  } searches[] = {
      {kSearched[0], obk_follow_debug_link, _obk_open_debug_link_file},
      {kSearched[1], obk_follow_build_id, _obk_open_build_id_file},
  };
  for (const auto& search : searches) {
    for (const bool by_path : {true, false}) {
      SCOPED_TRACE(std::string(search.searched.what) + (by_path ? ", by path" : ", opened"));
      // Each in a process of its own, as above.
      const test_support::ChildResult r = test_support::run_checks_in_child([&] {
        InFolder folder(search.searched);
        test_common::Opened program(folder.program(), nullptr, obk_object);
        ASSERT_NE(program, nullptr);
        vt_cut_on_map(folder.debug().c_str(), folder.debug_size() / 2);
        obk_set_error(OBK_ERR_NONE);
        if (by_path) {
          EXPECT_EQ(search.follow(program, "/nonexistent"), nullptr);
          EXPECT_EQ(obk_current_error(), OBK_ERR_TRUNCATED);
          EXPECT_EQ(obk_shrunk_file(true), nullptr);  // the file went with the search
          return;
        }
        obk_handle* found = search.open(program, "/nonexistent");
        ASSERT_NE(found, nullptr);
        EXPECT_TRUE(_obk_handle_shrank(found, false));
        EXPECT_EQ(obk_shrunk_file(false), found);
        EXPECT_TRUE(obk_close(found));
      });
      EXPECT_EQ(r.status, 0) << r.out << r.err;
    }
  }

  InFolder folder(kSearched[0]);
  test_common::Opened program(folder.program(), nullptr, obk_object);
  ASSERT_NE(program, nullptr);
  ASSERT_EQ(truncate(folder.debug().c_str(), folder.debug_size() + 4096), 0);
  obk_set_error(OBK_ERR_NONE);
  EXPECT_EQ(obk_follow_debug_link(program, "/nonexistent"), nullptr);
  EXPECT_EQ(obk_current_error(), OBK_ERR_NONE);
  EXPECT_EQ(_obk_open_debug_link_file(program, "/nonexistent"), nullptr);
  EXPECT_EQ(obk_shrunk_file(true), nullptr);
}

}  // namespace
