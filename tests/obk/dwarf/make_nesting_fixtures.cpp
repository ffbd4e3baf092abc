// Writes the files of deeply nested function entries (nesting_fixtures.h
// says what each holds) into the folder given:
//   make_nesting_fixtures DIR [DEPTH]
// The build runs it at the depth the tests expect; bench/nesting.sh at
// others.  The files are too large to keep in the tree.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "dwarf_test_util.h"
#include "nesting_fixtures.h"
#include "tests/common/deflated.h"

namespace {

using dwtest::byte_vector;
using dwtest::Bytes;

constexpr uint32_t kText = 0x1000, kTextSize = 0x100, kData = 0x3000;
// Abbreviations beside the standard ones: a lexical block, and an inlined
// call without addresses; both with children.
constexpr uint32_t kBlock = 100, kBareInlined = 101;
constexpr uint32_t TAG_inlined = 0x1d, TAG_lexical_block = 0x0b;
constexpr uint32_t AT_abstract_origin = 0x31, AT_call_file = 0x58, AT_call_line = 0x59;
constexpr uint32_t FORM_data1 = 0x0b, FORM_ref4 = 0x13;
constexpr uint32_t SHF_COMPRESSED = 0x800;
constexpr uint8_t kCallLine = 3;

byte_vector abbreviations() {
  byte_vector table = dwtest::standard_abbrevs();
  table.pop_back();  // the end of the standard table: more follow
  const byte_vector more = dwtest::abbrev_table(
      {{kBlock, TAG_lexical_block, true, {}},
       {kBareInlined, TAG_inlined, true,
        {{AT_abstract_origin, FORM_ref4}, {AT_call_file, FORM_data1}, {AT_call_line, FORM_data1}}}});
  table.insert(table.end(), more.begin(), more.end());
  return table;
}

dwtest::DebugFile nested_file(const std::string& kind, uint32_t depth) {
  dwtest::Entries e;
  Bytes& b = e.bytes();
  e.unit("a.c", "/cu", kText, kTextSize);
  const uint32_t inl = e.abstract("inl", 2);
  e.variable("counter", kData, 9);
  uint32_t open = 0;  // entries whose children are not ended yet
  if (kind == "siblings") {
    b.fill(depth, kBlock);
    open += depth;
  }
  e.function("main", kText, kTextSize, 1, true);
  ++open;
  for (uint32_t level = 0; level < depth; ++level) {
    const bool innermost = level + 1 == depth;
    if (kind == "inlined" || (kind == "bare" && innermost)) {
      e.inlined(inl, kText, kTextSize, kCallLine);
      ++open;
    } else if (kind == "bare") {
      b.u8(kBareInlined).u32(inl).u8(1).u8(kCallLine);
      ++open;
    } else if (kind == "blocks") {
      b.u8(kBlock);
      e.inlined(inl, kText, kTextSize, kCallLine);
      open += 2;
    } else if (kind == "subprograms") {
      e.function("sub", kText, kTextSize, 4, true);
      ++open;
      if (innermost) {
        e.inlined(inl, kText, kTextSize, kCallLine);
        ++open;
      }
    } else {
      e.inlined(inl, kText, kTextSize, kCallLine);
      e.end();  // of its children: it has none
    }
  }
  b.fill(open);  // the ends of the open entries
  e.end();       // the unit's
  dwtest::DebugFile f;
  f.text_addr = kText;
  f.text_size = kTextSize;
  f.data_addr = kData;
  f.data_size = 4;
  f.sections = {{".debug_abbrev", abbreviations()},
                {".debug_info", e.build()},
                {".debug_line", dwtest::line_rows({{kText, 5}, {kText + 0x80, 6}},
                                                  kText + kTextSize, "a.c")
                                    .build()}};
  f.symbols = {{"main", kText, kTextSize, dwtest::STT_FUNC, dwtest::STB_GLOBAL, 1},
               {"counter", kData, 4, dwtest::STT_OBJECT, dwtest::STB_GLOBAL, 2}};
  return f;
}

// The sections as a link editor compresses them: the ELF compression
// header (zlib, the size, alignment 1), then one zlib stream.
dwtest::DebugFile compressed(dwtest::DebugFile f) {
  for (auto& [name, data] : f.sections) {
    Bytes b;
    b.u32(1).u32(static_cast<uint32_t>(data.size())).u32(1);
    b.raw(test_common::deflated(data));
    data = b.data();
    f.flags.push_back({name, SHF_COMPRESSED});
  }
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 && argc != 3) {
    std::fprintf(stderr, "usage: make_nesting_fixtures DIR [DEPTH]\n");
    return 2;
  }
  const std::string dir = argv[1];
  const uint32_t depth =
      argc == 3 ? static_cast<uint32_t>(std::strtoul(argv[2], nullptr, 10)) : nesting::kDepth;
  for (const char* kind : nesting::kKinds)
    fixture::write_file(dir + "/" + kind, nested_file(kind, depth).build());
  fixture::write_file(dir + "/inlined-compressed",
                      compressed(nested_file("inlined", depth)).build());
  return 0;
}
