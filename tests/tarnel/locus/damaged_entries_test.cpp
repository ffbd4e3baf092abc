// locus on a unit whose entries are damaged (written byte by byte, see
// inlined_unit() in tests/obk/dwarf/dwarf_test_util.h): at the damaged
// function and beside it, no frame is made of the bytes read past the
// damage; the symbols name the functions, and the damage is reported once.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "run_locus.h"
#include "tests/common/scratch.h"
#include "tests/obk/dwarf/dwarf_test_util.h"

namespace {

using dwtest::byte_vector;
using dwtest::InlinedUnit;

TEST(LocusDamagedEntries, TheDamagedUnitShowsNoFrameOfTheBytesPastTheDamage) {
  const char kInvalidRef[] = "DWARF error: invalid abstract instance DIE ref\n";
  struct Case {
    const char* what;
    std::function<void(const InlinedUnit&, byte_vector&)> damage;
    const char* messages;
  };
  const Case cases[] = {
      {"undamaged", [](const InlinedUnit&, byte_vector&) {}, ""},
      // The rest of the location block reads as an inlined call over all
      // of rec, whose reference leads past the unit.
      {"a location's length that stops at its first byte",
       [](const InlinedUnit& u, byte_vector& info) { info[u.block_length_at] = 1; },
       kInvalidRef},
      // 0x7000 for 0x21, sq's offset: a 0x70 in its second byte.
      {"rec's inlined call referring past the unit",
       [](const InlinedUnit& u, byte_vector& info) {
         info[u.call + 1] = 0;
         info[u.call + 2] = 0x70;
       },
       kInvalidRef},
  };
  struct Language {
    uint8_t code;
    const char* work;
    const char* rec;
    const char* work_shown;  // with -C
    const char* rec_shown;
  };
  const Language languages[] = {
      {0x0c, "work", "rec", "work", "rec"},
      {0x04, "_ZN2ns4workEi", "_ZN2ns2D11fEi", "ns::work(int)", "ns::D1::f(int)"},
  };
  for (const Language& l : languages) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.what) + ", " + l.rec);
      InlinedUnit u = dwtest::inlined_unit(l.code, l.work, l.rec);
      c.damage(u, u.info());
      test_common::Scratch dir;
      const std::string program = dir.write("prog", u.file.build());
      const LocusRun r = run_locus("-f -i -C", program, {"0x1024", "0x102c", "0x100c"});
      const std::string work = l.work_shown, rec = l.rec_shown;
      const std::string expected =
          *c.messages == '\0'
              ? rec + "\n/cu/a.c:8\nsq\n/cu/a.c:1\n" + rec + "\n/cu/a.c:10\nsq\n/cu/a.c:1\n" +
                    work + "\n/cu/a.c:4\n"
              : rec + "\n??:?\n" + rec + "\n??:?\n" + work + "\n??:?\n";
      EXPECT_EQ(r.status, 0);
      EXPECT_EQ(r.out, expected);
      EXPECT_EQ(r.err, *c.messages == '\0' ? "" : LOCUS_PATH ": " + std::string(c.messages));
    }
  }
}

}  // namespace
