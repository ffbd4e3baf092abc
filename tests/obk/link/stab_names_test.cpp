// The stab type names of symbol listings.
#include <gtest/gtest.h>

#include "obk/obk_symbols.h"

namespace {

// The rows -1 and 0x100 lie just outside the byte range and must give null, not the name of a
// wrapped value.
TEST(StabNames, NamedUnnamedAndOutOfRangeTypes) {
  struct {
    int type;
    const char* name;  // null: none
  } cases[] = {
      {0x24, "FUN"},  {0x0a, "INDR"}, {0xfe, "LENG"}, {0x64, "SO"},   {0x44, "SLINE"},
      {0x84, "SOL"},  {0xe0, "RBRAC"}, {0x1e, "WARNING"}, {0x36, nullptr}, {0x0b, nullptr},
      {9, nullptr},   {255, nullptr}, {-1, nullptr},  {0x100, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    const char* name = obk_stab_type_name(c.type);
    if (c.name == nullptr) EXPECT_EQ(name, nullptr);
    else EXPECT_STREQ(name, c.name);
  }
  // The sweep over all 256 byte values catches a name gained or lost that has no row above.
  int named = 0;
  for (int type = 0; type < 0x100; ++type) named += obk_stab_type_name(type) != nullptr;
  EXPECT_EQ(named, 56);
}

}  // namespace
