// The static call finders on text bytes built in memory: for each
// architecture the calls to the entry of a function are found, calls into
// the middle of one and beyond the histogram are not, indirect calls lead
// to the shared target, and nothing outside the text bytes is read.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "report_test_support.h"

using namespace tallyrep;
using tallyrep_test::ReportTest;

namespace {

constexpr int kVax = 3, kSparc = 5, kMips = 7, kI386 = 8, kAlpha = 32, kAarch64 = 83;

struct code_bytes {
  uint32_t address;
  std::vector<uint8_t> bytes;
};

std::vector<uint8_t> be32(uint32_t w) {
  return {uint8_t(w >> 24), uint8_t(w >> 16), uint8_t(w >> 8), uint8_t(w)};
}
std::vector<uint8_t> le32(uint32_t w) {
  return {uint8_t(w), uint8_t(w >> 8), uint8_t(w >> 16), uint8_t(w >> 24)};
}

// Functions A, B, C, D 0x40 bytes apart in a text of 0x100 bytes from
// 0x1000, and E at 0x1100, just behind the text (as a function of another
// section is).  The bytes behind the text are there in memory, so that a
// finder that read them would find the calls they hold.
class StaticCalls : public ReportTest {
 protected:
  void SetUp() override {
    ReportTest::SetUp();
    make_table({{0x1000, "A"}, {0x1040, "B"}, {0x1080, "C"}, {0x10c0, "D"}, {0x1100, "E"}});
    symbol_table.base[4].end_address = 0x113f;
    core.text_space = static_cast<uint8_t*>(std::calloc(0x140, 1));
    set_histogram(0x1000, 0x1140);
    settings.static_call_graph = true;
  }

  void set_histogram(uint32_t low, uint32_t high) {
    profile.histograms.clear();
    hist_record r;
    r.lowpc = low;
    r.highpc = high;
    r.num_bins = (high - low) / 4;
    r.sample.assign(r.num_bins, 0);
    profile.histograms.push_back(r);
  }

  void put(const std::vector<code_bytes>& code) {
    for (const code_bytes& c : code)
      std::memcpy(core.text_space + (c.address - 0x1000), c.bytes.data(), c.bytes.size());
  }

  // Every symbol's range, as the call graph hands them over.
  void scan_all() {
    for (int i = 0; i < symbol_table.len && settings.static_call_graph; ++i) {
      sym_record* s = &symbol_table.base[i];
      const uint32_t high =
          i + 1 < symbol_table.len ? symbol_table.base[i + 1].address : s->end_address + 1;
      find_call(s, s->address, high);
    }
  }

  // The arcs found, as "caller>callee" ("*" for a callee without a name),
  // each with count 0.
  std::set<std::string> found() {
    std::set<std::string> result;
    for (sym_record* s = symbol_table.base; s < symbol_table.limit; ++s)
      for (arc_record* a = s->children; a != nullptr; a = a->next_child) {
        EXPECT_EQ(a->count, 0u);
        result.insert(std::string(s->name) + ">" + (a->child->name ? a->child->name : "*"));
      }
    return result;
  }
};

TEST_F(StaticCalls, EachFinderFindsTheCallsToFunctionEntries) {
  const struct {
    const char* what;
    int arch;
    bool big_endian;
    std::vector<code_bytes> code;
    std::set<std::string> arcs;
  } cases[] = {
      {"i386",
       kI386,
       false,
       {
           {0x1000, {0xe8, 0x3b, 0, 0, 0}},        // B
           {0x1010, {0xe8, 0x2f, 0, 0, 0}},        // the middle of B
           {0x1020, {0xe8, 0x5b, 0, 0, 0}},        // C
           {0x1040, {0xe8, 0xbb, 0xff, 0xff, 0xff}},  // back to A
           {0x1080, {0xe8, 0x7b, 0, 0, 0}},        // E, outside the text
           // A call whose displacement would end behind the text, and a
           // call in E's bytes: neither is text.
           {0x10fc, {0xe8, 0xff, 0xfe, 0xff, 0xff}},
           {0x1104, {0xe8, 0xf7, 0xfe, 0xff, 0xff}},
       },
       {"A>B", "A>C", "B>A", "C>E"}},
      {"Alpha",
       kAlpha,
       false,
       {
           {0x1000, le32(0xd0000044)},  // bsr to B + 8, past its prologue
           {0x1008, le32(0xd0000074)},  // bsr to C
           {0x1010, le32(0xd000003c)},  // bsr into B
           {0x1040, le32(0x6b5a4000)},  // jsr
           {0x1044, le32(0x6800c000)},  // jsr_coroutine
           {0x1080, le32(0xd01fff7c)},  // bsr back to A
           {0x1100, le32(0xd01ffefc)},  // in E's bytes
       },
       {"A>B", "A>C", "B><indirect child>", "C>A"}},
      {"SPARC",
       kSparc,
       true,
       {
           {0x1000, be32(0x40000040)},  // B
           {0x1004, be32(0x40000020)},  // the middle of A
           {0x1080, be32(0x7fffff80)},  // back to A
           {0x1100, be32(0x7fffff00)},  // in E's bytes
       },
       {"A>B", "C>A"}},
      {"MIPS",
       kMips,
       true,
       {
           {0x1000, be32(0x0c000420)},  // jal C
           {0x1040, be32(0x0320f809)},  // jalr
           {0x1044, be32(0x0c000421)},  // jal into C
           {0x1100, be32(0x0c000400)},  // in E's bytes
       },
       {"A>C", "B><indirect child>"}},
      {"AArch64",
       kAarch64,
       false,
       {
           {0x1000, le32(0x94000030)},  // bl D
           {0x1040, le32(0x17fffff0)},  // b back to A
           {0x1080, le32(0x94000001)},  // bl into C
           {0x1100, le32(0x97ffffc0)},  // in E's bytes
       },
       {"A>D", "B>A"}},
      {"VAX",
       kVax,
       false,
       {
           {0x1000, {0xfb, 0x02, 0xaf, 0x3c}},                          // calls $2, B (byte)
           {0x1004, {0xfb, 0x8f, 3, 0, 0, 0, 0xcf, 0x73, 0x00}},        // calls #3, C (word)
           {0x1010, {0xfb, 0x01, 0x61}},                                // calls $1, (r1)
           {0x1014, {0xfb, 0x51, 0xaf, 0x00}},                          // count in a register
           {0x1040, {0xfb, 0x00, 0xef, 0xb9, 0xff, 0xff, 0xff}},        // calls $0, A (long)
           {0x10fd, {0xfb, 0x01, 0xaf, 0xff}},  // displacement behind the text
       },
       {"A>B", "A>C", "A>*", "B>A"}},
  };
  for (const auto& c : cases) {
    SetUp();
    core.arch = c.arch;
    core.big_endian = c.big_endian;
    put(c.code);
    scan_all();
    EXPECT_EQ(found(), c.arcs) << c.what;
  }
}

// Calls to targets outside the histogram are misses, and symbols outside
// it are not scanned.
TEST_F(StaticCalls, OnlyTheHistogramIsScanned) {
  core.arch = kI386;
  put({{0x1000, {0xe8, 0x3b, 0, 0, 0}},
       {0x1020, {0xe8, 0x5b, 0, 0, 0}},
       {0x1080, {0xe8, 0x7b, 0xff, 0xff, 0xff}},
       {0x1040, {0xe8, 0xbb, 0xff, 0xff, 0xff}}});
  set_histogram(0x1000, 0x1080);
  scan_all();
  EXPECT_EQ(found(), (std::set<std::string>{"A>B", "B>A"}));
}

TEST_F(StaticCalls, TracesOfTheI386Finder) {
  core.arch = kI386;
  settings.debug_level = DEBUG_CALL;
  put({{0x1000, {0xe8, 0x3b, 0, 0, 0}}, {0x1010, {0xe8, 0x2f, 0, 0, 0}}});
  EXPECT_EQ(stdout_of([&] { find_call(sym("A"), 0x1000, 0x1040); }),
            "[findcall] A: 0x1000 to 0x1040\n"
            "[findcall]\t0x1000:call\tdestpc 0x1040 (B)\n"
            "[findcall]\t0x1010:call\tbut it's a botch\n");
}

TEST_F(StaticCalls, OtherArchitecturesAreReportedOnce) {
  core.arch = 0;
  core.arch_name = "unknown";
  put({{0x1000, {0xe8, 0x3b, 0, 0, 0}}});
  testing::internal::CaptureStderr();
  scan_all();  // -c is off after the first symbol: the others are not handed over
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "tallyrep: -c not supported on architecture unknown\n");
  EXPECT_FALSE(settings.static_call_graph);
  EXPECT_TRUE(found().empty());

  // Without text bytes nothing is scanned and nothing is said.
  SetUp();
  core.arch = 0;
  std::free(core.text_space);
  core.text_space = nullptr;
  testing::internal::CaptureStderr();
  scan_all();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_TRUE(settings.static_call_graph);
}

TEST(VaxOperands, KindsSizesAndNames) {
  const struct {
    std::vector<uint8_t> operand;
    int kind;
    size_t size;
    const char* name;
  } cases[] = {
      {{0x3f}, VAX_LITERAL, 1, "literal"},
      {{0x51}, VAX_REGISTER, 1, "register"},
      {{0x61}, VAX_REGISTER_DEFERRED, 1, "register deferred"},
      {{0x71}, VAX_AUTODECREMENT, 1, "autodecrement"},
      {{0x81}, VAX_AUTOINCREMENT, 1, "autoincrement"},
      {{0x8f, 1, 2, 3, 4}, VAX_IMMEDIATE, 5, "immediate"},
      {{0x91}, VAX_AUTOINCREMENT_DEFERRED, 1, "autoincrement deferred"},
      {{0x9f, 1, 2, 3, 4}, VAX_ABSOLUTE, 5, "absolute"},
      {{0xa1, 9}, VAX_BYTE_DISPLACEMENT, 2, "byte displacement"},
      {{0xaf, 9}, VAX_BYTE_RELATIVE, 2, "byte relative"},
      {{0xbf, 9}, VAX_BYTE_RELATIVE_DEFERRED, 2, "byte relative deferred"},
      {{0xc1, 9, 9}, VAX_WORD_DISPLACEMENT, 3, "word displacement"},
      {{0xdf, 9, 9}, VAX_WORD_RELATIVE_DEFERRED, 3, "word relative deferred"},
      {{0xe1, 1, 2, 3, 4}, VAX_LONG_DISPLACEMENT, 5, "long displacement"},
      {{0xfe, 1, 2, 3, 4}, VAX_LONG_DISPLACEMENT_DEFERRED, 5, "long displacement deferred"},
      {{0xff, 1, 2, 3, 4}, VAX_LONG_RELATIVE_DEFERRED, 5, "long relative deferred"},
      // An index specifier adds its byte to the operand it indexes.
      {{0x41, 0xa1, 9}, VAX_INDEXED, 3, "indexed"},
      {{0x41, 0x42, 0x61}, VAX_INDEXED, 3, "indexed"},
      // Operands cut short have no size.
      {{0xef, 1, 2}, VAX_LONG_RELATIVE, 0, "long relative"},
      {{0x41, 0x41}, VAX_INDEXED, 0, "indexed"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(vax_operand_kind(c.operand[0]), c.kind) << std::hex << int(c.operand[0]);
    EXPECT_EQ(vax_operand_size(c.operand.data(), c.operand.size()), c.size)
        << std::hex << int(c.operand[0]);
    EXPECT_STREQ(vax_operand_kind_name(c.kind), c.name);
  }
  EXPECT_STREQ(vax_operand_kind_name(VAX_WORD_RELATIVE), "word relative");
  EXPECT_STREQ(vax_operand_kind_name(VAX_BYTE_DISPLACEMENT_DEFERRED), "byte displacement deferred");
  EXPECT_STREQ(vax_operand_kind_name(VAX_WORD_DISPLACEMENT_DEFERRED), "word displacement deferred");
}

}  // namespace
