// Execution counts and annotated source on symbol tables built in memory
// and sources written to a scratch folder: the count column of each kind
// of line, merged lines, the summary tables, the search for a source and
// the names of the -y outputs.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "report_test_support.h"
#include "tests/common/scratch.h"

using namespace tallyrep;
using tallyrep_test::ReportTest;

namespace fs = std::filesystem;

namespace {

constexpr uint32_t F = SYM_FUNCTION | SYM_BB_HEAD;  // a function record
constexpr uint32_t L = 0;                           // a line record

std::string slurp(const fs::path& path) {
  std::ifstream f(path, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

void write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

class LineListings : public ReportTest {
 protected:
  void SetUp() override {
    ReportTest::SetUp();
    old_cwd_ = fs::current_path();
  }
  void TearDown() override {
    fs::current_path(old_cwd_);
    ReportTest::TearDown();
  }

  void search(const std::string& dirs) { search_path_append(&settings.source_search_list, dirs.c_str()); }

  static void blocks(sym_record* s, std::vector<std::pair<uint32_t, uint32_t>> b) {
    for (size_t i = 0; i < b.size(); ++i) {
      s->bb_addr[i] = b[i].first;
      s->bb_calls[i] = b[i].second;
    }
  }

  test_common::Scratch scratch_;
  const fs::path dir_{scratch_.path()};
  fs::path old_cwd_;
};

// A count text right-aligned in the 16 columns, with its arrow.
std::string col(const std::string& text) {
  const std::string t = text + " -> ";
  return std::string(16 - t.size(), ' ') + t;
}
const std::string kBlank(16, ' ');

// The column of each kind of line, in order, so that the count carried
// from line to line is that of the line before.
TEST_F(LineListings, CountColumnOfEveryKindOfLine) {
  make_table({{0x1000, "f", F, 5, 1, "a.c"},
              {0x1010, "f", L, 0, 3, "a.c"},
              {0x1020, "f", L, 0, 4, "a.c"},
              {0x1030, "g", F, 0, 5, "a.c"},
              {0x1040, "h", F, 4000000000u, 6, "a.c"}});
  sym_record* t = symbol_table.base;
  blocks(&t[0], {{0x1004, 5}, {0x1008, 3}});
  blocks(&t[2], {{0x1024, 2}});
  std::vector<std::pair<uint32_t, uint32_t>> many;
  for (uint32_t i = 0; i < NBBS; ++i) many.push_back({0x1044 + 4 * i, 4000000000u});
  blocks(&t[4], many);
  source_file* sf = t[0].file;
  sf->num_lines = 6;
  source_line_slot(sf, 1) = &t[0];
  for (int line = 3; line <= 6; ++line) source_line_slot(sf, line) = &t[line - 2];

  const std::string cut = "4000000000,40000";  // a text longer than the column
  const struct {
    bool all_lines;
    unsigned long min_count;
    std::vector<std::string> columns;  // lines 1 to 7
  } cases[] = {
      {false, 1, {col("5,5,3"), kBlank, kBlank, col("2"), col("#####"), cut, kBlank}},
      // -x: a repeated count is printed once; a line without blocks
      // repeats the count carried into it; a line that begins inside a
      // block starts with the carried count.
      {true, 1, {col("5,3"), kBlank, col("3"), col("3,2"), col("#####"), col("4000000000"), kBlank}},
      // A minimum count hides the totals below it (line 1 adds up to 13).
      {false, 14, {col("#####"), kBlank, kBlank, col("#####"), col("#####"), cut, kBlank}},
  };
  for (const auto& c : cases) {
    settings.print_all_lines = c.all_lines;
    settings.bb_min_calls = c.min_count;
    for (int line = 1; line <= 7; ++line) {
      char buffer[17];
      std::memset(buffer, 'x', sizeof buffer);
      annotate_line_counts(buffer, 16, line, sf);
      EXPECT_EQ(std::string(buffer), c.columns[line - 1]) << "line " << line;
    }
  }
}

// Two functions on one line show as one entry with their summed calls;
// the copy that stands for them leaves both symbols as they were, even
// when the first is a real symbol at address 0.
TEST_F(LineListings, AnnotatedSourceWithMergedLinesAndSummary) {
  write(dir_ / "m.c",
        "int zero(void) { return 0; } int one(void) { return 1; }\n"
        "\n"
        "int two(void)\n"
        "{\n"
        "  return 2;\n"
        "}\n"
        "int never(void) { return 3; }");
  search(dir_.string());
  text_.vma = 0;
  make_table({{0x0000, "zero", F, 0, 1, "m.c"},
              {0x0040, "one", F, 4, 1, "m.c"},
              {0x0080, "two", F, 3, 3, "m.c"},
              {0x0090, "two", L, 0, 5, "m.c"},
              {0x00a0, "never", F, 0, 7, "m.c"}});
  blocks(&symbol_table.base[3], {{0x94, 3}});

  const std::string listing = stdout_of(print_annotated_source);
  EXPECT_EQ(listing,
            "*** File m.c:\n" + col("4") +
                "int zero(void) { return 0; } int one(void) { return 1; }\n" + kBlank + "\n" +
                col("3") + "int two(void)\n" + kBlank + "{\n" + col("3") + "  return 2;\n" +
                kBlank + "}\n" + col("#####") + "int never(void) { return 3; }" +
                "\n\nTop 10 Lines:\n\n     Line      Count\n\n"
            "        1          4\n"
            "        3          3\n"
            "\nExecution Summary:\n\n"
            "        4   Executable lines in this file\n"
            "        4   Lines executed\n"
            "   100.00   Percent of the file executed\n"
            "\n        7   Total number of line executions\n"
            "     1.75   Average executions per line\n");
  EXPECT_EQ(sym("zero")->calls, 0u);
  EXPECT_EQ(sym("zero")->address, 0u);
  EXPECT_EQ(sym("one")->calls, 4u);
}

// A line number far beyond the source (as hostile debugging information
// may give) takes no room of its own.
TEST_F(LineListings, LineNumbersBeyondTheSource) {
  write(dir_ / "h.c", "one\ntwo\n");
  search(dir_.string());
  make_table({{0x1000, "f", F, 3, 1, "h.c"}, {0x1040, "g", F, 4, 2000000000, "h.c"}});
  EXPECT_EQ(stdout_of(print_annotated_source),
            "*** File h.c:\n" + col("3") + "one\n" + kBlank + "two\n" +
                "\n\nTop 10 Lines:\n\n     Line      Count\n\n"
                "2000000000          4\n"
                "        1          3\n"
                "\nExecution Summary:\n\n"
                "        1   Executable lines in this file\n"
                "        1   Lines executed\n"
                "   100.00   Percent of the file executed\n"
                "\n        7   Total number of line executions\n"
                "     7.00   Average executions per line\n");
}

// The table of top lines: -t sets its length, 0 leaves it out, and it
// stops at the first line without calls.
TEST_F(LineListings, TopLinesTable) {
  write(dir_ / "t.c", "a\nb\nc\nd\n");
  search(dir_.string());
  const struct {
    int length;
    const char* table;
  } cases[] = {
      {10, "\n\nTop 10 Lines:\n\n     Line      Count\n\n        3          9\n"
           "        1          2\n        4          2\n"},
      {2, "\n\nTop 2 Lines:\n\n     Line      Count\n\n        3          9\n"
          "        1          2\n"},
      {0, ""},
  };
  for (const auto& c : cases) {
    reset_report_state();
    core.text = &text_;
    search(dir_.string());
    settings.bb_table_length = c.length;
    make_table({{0x1000, "a", F, 2, 1, "t.c"},
                {0x1010, "b", F, 0, 2, "t.c"},
                {0x1020, "c", F, 9, 3, "t.c"},
                {0x1030, "d", F, 2, 4, "t.c"}});
    const std::string listing = stdout_of(print_annotated_source);
    const std::string body = "*** File t.c:\n" + col("2") + "a\n" + col("#####") + "b\n" +
                             col("9") + "c\n" + col("2") + "d\n";
    EXPECT_EQ(listing.substr(0, body.size()), body);
    EXPECT_EQ(listing.substr(body.size(), listing.find("\nExecution Summary") - body.size()),
              c.table)
        << c.length;
  }
}

// Where each kind of name is looked for, in order; a source found nowhere
// is reported and the listing goes on with the next file.
TEST_F(LineListings, SourceSearch) {
  write(dir_ / "b" / "src" / "x.c", "x\n");
  write(dir_ / "b" / "y.c", "y\n");
  fs::current_path(dir_);
  search("a;b;c:");
  settings.debug_level = DEBUG_ANNOTATE;
  const struct {
    const char* name;
    std::vector<std::string> tried;
    bool found;
  } cases[] = {
      {"/elsewhere/y.c", {"/elsewhere/y.c", "a/y.c", "b/y.c"}, true},
      {"C:y.c", {"C:y.c", "a/y.c", "b/y.c"}, true},
      {"src/x.c", {"src/x.c", "a/src/x.c", "b/src/x.c"}, true},
      {"lib/y.c",
       {"lib/y.c", "a/lib/y.c", "b/lib/y.c", "c:./lib/y.c", "a/y.c", "b/y.c"},
       true},
      {"..\\up\\y.c",
       {"..\\up\\y.c", "a/..\\up\\y.c", "b/..\\up\\y.c", "c:./..\\up\\y.c", "a/y.c", "b/y.c"},
       true},
      {"z.c", {"z.c", "a/z.c", "b/z.c", "c:./z.c"}, false},
  };
  for (const auto& c : cases) {
    source_file* sf = source_file_lookup_path(c.name);
    std::string expected;
    for (const std::string& t : c.tried)
      expected += std::string("[annotate_source]: looking for ") + c.name + ", trying " + t + "\n";
    FILE* out = nullptr;
    testing::internal::CaptureStderr();
    const std::string trace = stdout_of([&] {
      out = annotate_source(sf, 2, [](char* b, int, int, void*) { std::strcpy(b, "> "); }, nullptr);
    });
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(trace.substr(0, expected.size()), expected) << c.name;
    if (c.found) {
      EXPECT_EQ(out, stdout) << c.name;
      EXPECT_EQ(err, "") << c.name;
    } else {
      EXPECT_EQ(out, nullptr);
      EXPECT_EQ(trace, expected);
      EXPECT_EQ(err, "tallyrep: could not locate `z.c'\n");
    }
  }
}

// The listing of every file but the first begins with an empty line and
// a form feed; the column goes before every line, also a last one
// without a newline, and an empty file has no lines.
TEST_F(LineListings, AnnotatedFilesOnStandardOutput) {
  write(dir_ / "one.c", "1\n\n3");
  write(dir_ / "two.c", "");
  search(dir_.string());
  const auto column = [](char* b, int, int line, void*) { std::snprintf(b, 4, "%2d|", line); };
  const std::string listing = stdout_of([&] {
    annotate_source(source_file_lookup_path("one.c"), 3, column, nullptr);
    annotate_source(source_file_lookup_path("two.c"), 3, column, nullptr);
  });
  EXPECT_EQ(listing, "*** File one.c:\n 1|1\n 2|\n 3|3\n\f\n*** File two.c:\n");
}

// -y writes into the current folder, named by the source's base name
// alone; where "foo.c-ann" is "foo.c" itself the output is "foo.ann".
TEST_F(LineListings, SeparateFilesStayInTheCurrentFolder) {
  write(dir_ / "src" / "deep" / "s.c", "s\n");
  write(dir_ / "work" / "k.c", "source k\n");
  write(dir_ / "work" / "README", "source R\n");
  fs::create_hard_link(dir_ / "work" / "k.c", dir_ / "work" / "k.c-ann");
  fs::create_hard_link(dir_ / "work" / "README", dir_ / "work" / "README-ann");
  fs::create_directories(dir_ / "work" / "busy.c-ann");
  write(dir_ / "src" / "busy.c", "b\n");
  fs::current_path(dir_ / "work");
  search((dir_ / "src" / "deep").string() + ";" + (dir_ / "src").string() + ";" +
         (dir_ / "work").string());
  settings.create_annotation_files = true;
  const auto column = [](char* b, int, int, void*) { std::strcpy(b, "# "); };
  const struct {
    const char* name;
    const char* output;
  } cases[] = {
      {"k.c", "k.ann"},
      {"README", "README.ann"},
      {"/x/y/../../s.c", "s.c-ann"},
      {"..\\..\\s.c", "s.c-ann"},
      {"C:s.c", "s.c-ann"},
      {"../../src/deep/s.c", "s.c-ann"},
  };
  for (const auto& c : cases) {
    fs::remove(dir_ / "work" / "s.c-ann");
    FILE* out = annotate_source(source_file_lookup_path(c.name), 2, column, nullptr);
    ASSERT_NE(out, nullptr) << c.name;
    ASSERT_NE(out, stdout);
    finish_annotated_source(out);
    EXPECT_TRUE(fs::exists(dir_ / "work" / c.output)) << c.name;
  }
  EXPECT_EQ(slurp(dir_ / "work" / "s.c-ann"), "# s\n");
  EXPECT_EQ(slurp(dir_ / "work" / "k.ann"), "# source k\n");
  EXPECT_EQ(slurp(dir_ / "work" / "k.c"), "source k\n");
  EXPECT_EQ(slurp(dir_ / "work" / "README.ann"), "# source R\n");
  // Nothing was written beside the sources.
  EXPECT_FALSE(fs::exists(dir_ / "src" / "deep" / "s.c-ann"));
  EXPECT_FALSE(fs::exists(dir_ / "src" / "s.c-ann"));

  testing::internal::CaptureStderr();
  EXPECT_EQ(annotate_source(source_file_lookup_path("busy.c"), 2, column, nullptr), nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "busy.c-ann: Is a directory\n");
}

// Execution counts: by file, line and address; blocks behind their
// symbol; zero counts only with -z; the listing's own specifications.
TEST_F(LineListings, ExecutionCounts) {
  make_table({{0x1000, "main", F, 1, 9, "src/b.c"},
              {0x1040, "f", F, 3, 2, "src/b.c"},
              {0x1080, "g", F, 0, 30, "A.c"},
              {0x1090, "g", L, 0, 31, "A.c"},
              {0x10c0, "asm", F, 2, 0, nullptr}});
  blocks(sym("f"), {{0x1044, 3}, {0x1048, 0}, {0x104c, 7}});
  blocks(sym("g") + 1, {{0x1094, 0}});
  const char* all =
      "A.c:30: (g:0x1080) 0 executions\n"
      "A.c:31: (g:0x1090) 0 executions\n"
      "A.c:31: (g:0x1094) 0 executions\n"
      "src/b.c:2: (f:0x1040) 3 executions\n"
      "src/b.c:2: (f:0x1044) 3 executions\n"
      "src/b.c:2: (f:0x1048) 0 executions\n"
      "src/b.c:2: (f:0x104c) 7 executions\n"
      "src/b.c:9: (main:0x1000) 1 executions\n"
      "<unknown>:0: (asm:0x10c0) 2 executions\n";
  settings.ignore_zeros = false;
  EXPECT_EQ(stdout_of(print_exec_counts), all);

  settings.ignore_zeros = true;
  EXPECT_EQ(stdout_of(print_exec_counts),
            "\f\n"
            "src/b.c:2: (f:0x1040) 3 executions\n"
            "src/b.c:2: (f:0x1044) 3 executions\n"
            "src/b.c:2: (f:0x104c) 7 executions\n"
            "src/b.c:9: (main:0x1000) 1 executions\n"
            "<unknown>:0: (asm:0x10c0) 2 executions\n");

  sym_id_add("b.c", EXCL_EXEC);
  sym_id_parse();
  EXPECT_EQ(stdout_of(print_exec_counts), "\f\n<unknown>:0: (asm:0x10c0) 2 executions\n");
}

}  // namespace
