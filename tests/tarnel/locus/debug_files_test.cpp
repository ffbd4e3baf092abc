// locus reading its debugging information from another file (found by
// build id, by debug link, or the alternate file a link names): the file
// read is the file that was checked.  Each candidate is opened once, and
// what the name becomes after that open never matters; a name flipped to
// a FIFO before a second open would hold locus for ever.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "fixture_builder.h"
#include "support/filenames.h"
#include "tests/common/scratch.h"
#include "tests/common/shell.h"

namespace {

const std::string kFixtures = std::string(VT_FIXTURES) + "/";

TEST(LocusDebugFiles, EachCandidateIsOpenedOnceAndReadThroughThatOpen) {
  struct Case {
    const char* what;
    const char* program;  // fixture, copied into the working folder
    std::vector<std::pair<std::string, std::string>> files;  // fixture, name there
    const char* watched;  // the candidate's path as locus opens it ("@" the folder)
    const char* options;
    const char* addresses;
    const char* answer;  // in the answers, from the file found
  };
  const Case cases[] = {
      {"build id", "dwarf/stripped-id.exe",
       {{"dwarf/build-id/.build-id/de/bffeac620aa6a039ed1a8f4344adfc433c60df.debug",
         ".build-id/de/bffeac620aa6a039ed1a8f4344adfc433c60df.debug"}},
       ".build-id/de/bffeac620aa6a039ed1a8f4344adfc433c60df.debug", "-f", "1059",
       "sum_squares\n/src/lines.c:14\n"},
      {"debug link", "dwarf/stripped-link.exe", {{"dwarf/linked.debug", "linked.debug"}},
       "@/linked.debug", "-f", "10f8", "twice\n/src/util.c:7\n"},
      {"alternate file", "dwarf/alt/shared/c-one", {{"dwarf/alt/shared/c.debug", "c.debug"}},
       "@/c.debug", "-f -i", "16de", "dist2\n/src/./geom.h:5\nmain\n/src/one.c:7\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test_common::Scratch dir;
    const std::string program =
        dir.write(file_base_name(c.program), fixture::read_file(kFixtures + c.program));
    for (const auto& [from, to] : c.files) dir.write(to, fixture::read_file(kFixtures + from));
    std::string watched = c.watched;
    if (watched[0] == '@') watched = dir.path() + watched.substr(1);
    const std::string run = "cd '" + dir.path() + "' && timeout 20 env ";
    const std::string locus = " '" LOCUS_PATH "' " + std::string(c.options) + " -e '" +
                              program + "' " + c.addresses;
    const test_common::ShellResult plain = test_common::run_shell(run + locus);
    ASSERT_EQ(plain.status, 0) << plain.output;
    ASSERT_NE(plain.output.find(c.answer), std::string::npos) << plain.output;

    ASSERT_EQ(mkfifo(dir.path("fifo").c_str(), 0600), 0);
    const test_common::ShellResult watching = test_common::run_shell(
        run + "LD_PRELOAD='" OPEN_WATCH_PATH "' VT_WATCH_PATH='" + watched +
        "' VT_WATCH_FIFO='" + dir.path("fifo") + "' VT_WATCH_LOG='" + dir.path("log") + "'" +
        locus);
    EXPECT_EQ(watching.status, 0) << watching.output;
    EXPECT_EQ(watching.output, plain.output);
    const fixture::byte_vector log = fixture::read_file(dir.path("log"));
    EXPECT_EQ(std::string(log.begin(), log.end()), "open\n");
  }
}

}  // namespace
