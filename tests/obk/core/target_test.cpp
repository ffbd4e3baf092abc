// The configured target list, aliases, the default target and VESKTARGET.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "obk/obk.h"
#include "test_support.h"

namespace {

// Lets a test change the process-wide VESKTARGET variable and default target: the destructor puts
// the variable back as it was, set or unset, and drops the chosen default so that later tests do
// not see it.
class EnvGuard {
 public:
  EnvGuard() {
    const char* v = std::getenv("VESKTARGET");
    // Kept apart from old_, which is empty both when the variable was unset and when it was set to
    // an empty string.
    had_ = v != nullptr;
    // Copied, because a later setenv or unsetenv may invalidate the pointer that getenv returned.
    if (had_) old_ = v;
  }
  ~EnvGuard() {
    if (had_) setenv("VESKTARGET", old_.c_str(), 1);
    else unsetenv("VESKTARGET");
    _obk_set_default_target(nullptr);
  }

 private:
  bool had_;
  std::string old_;
};

TEST(ObkTargets, ListInProbingOrder) {
  const char** names = obk_target_names();
  const char* want[] = {"elf32-i386", "msdos", "a.out-i386", "elf32-little", "elf32-big", "srec",
                        "symbolsrec", "verilog", "tekhex", "binary", "ihex"};
  for (size_t i = 0; i < std::size(want); ++i) EXPECT_STREQ(names[i], want[i]);
  EXPECT_EQ(names[std::size(want)], nullptr);
  // The caller owns the array but not the names in it, so one free is enough.
  std::free(names);
  EXPECT_EQ(obk_target_list[0], &elf32_i386_vec);
  EXPECT_EQ(elf32_le_vec.alternative_target, &elf32_be_vec);
  EXPECT_EQ(elf32_be_vec.alternative_target, &elf32_le_vec);
  EXPECT_EQ(i386_aout_vec.symbol_leading_char, '_');
  EXPECT_EQ(binary_vec.match_priority, 255);
}

TEST(ObkTargets, LookupByNameAndAlias) {
  EnvGuard env;
  struct { const char* name; const obk_target* want; } cases[] = {
      {"elf32-little", &elf32_le_vec},
      {"ihex", &ihex_vec},
      {"i686-pc-linux-musl", &elf32_i386_vec},
      {"ia16-unknown-elf", &elf32_i386_vec},
      {"i386-pc-msdos", &i386_aout_vec},
      {"i486-any-elf32", &elf32_i386_vec},  // row without a target: the next row's
      {"i386-pc-netbsd-vesk", &elf32_i386_vec},
      {"sparc-sun-solaris", nullptr},
      {"elf32-i386-freebsd", nullptr},      // variants are reached by no name
  };
  for (auto& c : cases) {
    // Cleared for each case, so that a bad-target code seen below comes from this lookup and not
    // from an earlier one.
    obk_set_error(OBK_ERR_NONE);
    EXPECT_EQ(obk_lookup_target(c.name, nullptr), c.want) << c.name;
    if (c.want == nullptr) EXPECT_EQ(obk_current_error(), OBK_ERR_BAD_TARGET);
  }
}

TEST(ObkTargets, DefaultAndEnvironment) {
  EnvGuard env;
  obk_handle* h = _obk_new_handle();
  unsetenv("VESKTARGET");
  EXPECT_EQ(obk_lookup_target(nullptr, h), &elf32_i386_vec);
  EXPECT_TRUE(h->target_defaulted);
  setenv("VESKTARGET", "default", 1);
  // Cleared by hand, so that the check below proves that the name "default" in the environment
  // sets the flag again.
  h->target_defaulted = 0;
  EXPECT_EQ(obk_lookup_target(nullptr, h), &elf32_i386_vec);
  EXPECT_TRUE(h->target_defaulted);
  setenv("VESKTARGET", "srec", 1);
  EXPECT_EQ(obk_lookup_target(nullptr, h), &srec_vec);
  // A real name in the environment does not count as defaulted, even though the caller passed no
  // name.
  EXPECT_FALSE(h->target_defaulted);
  EXPECT_EQ(h->target, &srec_vec);
  setenv("VESKTARGET", "nonesuch", 1);
  // An unknown name in the environment makes the lookup fail; it does not fall back to the default
  // target.
  EXPECT_EQ(obk_lookup_target(nullptr, h), nullptr);
  EXPECT_EQ(obk_current_error(), OBK_ERR_BAD_TARGET);
  _obk_delete_handle(h);

  // Takes away the bad name left above, so that the checks below depend on the chosen default
  // alone.
  unsetenv("VESKTARGET");
  EXPECT_TRUE(obk_choose_default_target("ihex"));
  EXPECT_EQ(obk_lookup_target("default", nullptr), &ihex_vec);
  obk_set_error(OBK_ERR_NONE);
  EXPECT_TRUE(obk_choose_default_target("ihex"));  // already the default: no lookup
  EXPECT_FALSE(obk_choose_default_target("nonesuch"));
  // The failed choice of "nonesuch" left the earlier default in place.
  EXPECT_EQ(obk_default_target(), &ihex_vec);
}

TEST(ObkTargets, TargetInfo) {
  // The start values match none of the expected answers, so a result that is not written shows up
  // as a failure.
  int big = 7, lead = 7;
  const char* arch = "x";
  EXPECT_EQ(obk_target_info("elf32-i386", nullptr, &big, &lead, &arch), &elf32_i386_vec);
  EXPECT_EQ(big, 0);
  EXPECT_EQ(lead, 0);
  EXPECT_STREQ(arch, "i386");
  EXPECT_EQ(obk_target_info("elf32-big", nullptr, &big, &lead, &arch), &elf32_be_vec);
  EXPECT_EQ(big, 1);
  // Overwrites the "i386" left by the call before: a vector without an architecture of its own
  // gives null, not the old value.
  EXPECT_EQ(arch, nullptr);
  EXPECT_EQ(obk_target_info("a.out-i386", nullptr, &big, &lead, &arch), &i386_aout_vec);
  EXPECT_EQ(lead, '_');
  EXPECT_STREQ(arch, "i386");
  EXPECT_EQ(obk_target_info("nonesuch-x", nullptr, &big, &lead, &arch), nullptr);
  // Written on failure too: the '_' of the call before is replaced by -1.
  EXPECT_EQ(lead, -1);
}

TEST(ObkTargets, FlavourNamesAndFind) {
  EXPECT_STREQ(obk_flavour_name(obk_target_elf_flavour), "ELF");
  EXPECT_STREQ(obk_flavour_name(obk_target_unknown_flavour), "unknown file format");
  EXPECT_STREQ(obk_flavour_name(obk_target_sym_flavour), "SYM");
  // The call ends the process with status 1, so EXPECT_EXIT runs it in a child process and matches
  // the message on its standard error.
  EXPECT_EXIT(obk_flavour_name(static_cast<obk_flavour>(21)), ::testing::ExitedWithCode(1),
              "in obk_flavour_name");
  // Both srec_vec and symbolsrec_vec have this flavour; the search stops at the first nonzero
  // answer in list order, which is srec_vec.
  const obk_target* t = obk_find_target_if(
      [](const obk_target* v, void*) { return v->flavour == obk_target_srec_flavour ? 1 : 0; },
      nullptr);
  EXPECT_EQ(t, &srec_vec);
}

TEST(ObkTargets, StubsReportTheirCodes) {
  obk_handle* h = _obk_new_handle();
  h->target = &verilog_vec;
  obk_set_error(OBK_ERR_NONE);
  EXPECT_EQ(verilog_vec.check_format[obk_object](h), nullptr);
  EXPECT_EQ(obk_current_error(), OBK_ERR_WRONG_FORMAT);
  EXPECT_EQ(verilog_vec.symtab_bound(h), -1);
  EXPECT_EQ(obk_current_error(), OBK_ERR_INVALID_OP);
  // Cleared so that the next check shows a stub that answers false without setting an error,
  // unlike symtab_bound above.
  obk_set_error(OBK_ERR_NONE);
  EXPECT_FALSE(verilog_vec.is_target_special_symbol(h, nullptr));
  EXPECT_EQ(obk_current_error(), OBK_ERR_NONE);
  // Room for one pointer: the null that ends an empty relocation list.
  EXPECT_EQ(verilog_vec.reloc_bound(h, nullptr), static_cast<int32_t>(sizeof(void*)));
  // A non-null filler that is never dereferenced; it shows that read_relocs stores the ending null
  // itself, even with no relocations to give.
  obk_reloc_entry* relocs[1] = {reinterpret_cast<obk_reloc_entry*>(1)};
  EXPECT_EQ(verilog_vec.read_relocs(h, nullptr, relocs, nullptr), 0);
  EXPECT_EQ(relocs[0], nullptr);
  EXPECT_EQ(verilog_vec.core_pid(h), 0);
  EXPECT_EQ(obk_current_error(), OBK_ERR_INVALID_OP);
  _obk_delete_handle(h);
}

}  // namespace

namespace {

TEST(ObkTargets, NamesLeaveOutRepeatsOfTheFirst) {
  obk_test::FakeVector a("a", 0, "AAAA"), b("b", 0, "BBBB");
  // Declared after the vectors and so destroyed before them: the installed list holds their
  // addresses and must not outlive them.
  obk_test::InstalledList list({a.get(), b.get(), a.get()});
  const char** names = obk_target_names();
  EXPECT_STREQ(names[0], "a");
  EXPECT_STREQ(names[1], "b");
  EXPECT_EQ(names[2], nullptr);
  std::free(names);
  EXPECT_EQ(obk_lookup_target("b", nullptr), b.get());
  // No default was chosen here, so "default" means the first vector of the installed list.
  EXPECT_EQ(obk_lookup_target("default", nullptr), a.get());
}

}  // namespace

namespace {

// Every listed vector's header, and the byte-order routines in its 18
// slots: unknown byte orders read big-endian.
TEST(ObkTargets, ListedVectorHeaders) {
  constexpr auto L = OBK_ENDIAN_LITTLE, B = OBK_ENDIAN_BIG, U = OBK_ENDIAN_UNKNOWN;
  struct row {
    const obk_target* vec;
    const char* name;
    obk_flavour flavour;
    obk_endian data, header;
    uint32_t object_flags, section_flags;
    uint8_t lead, pad, namelen, priority;
  } rows[] = {
      {&elf32_i386_vec, "elf32-i386", obk_target_elf_flavour, L, L, 0xec1ff, 0x3c1a13f, 0, '/', 15, 1},
      {&msdos_vec, "msdos", obk_target_msdos_flavour, L, L, 0x2, 0x133, 0, ' ', 16, 0},
      {&i386_aout_vec, "a.out-i386", obk_target_aout_flavour, L, L, 0x1ff, 0x137, '_', ' ', 15, 0},
      {&elf32_le_vec, "elf32-little", obk_target_elf_flavour, L, L, 0xec1ff, 0x3c1a13f, 0, '/', 15, 2},
      {&elf32_be_vec, "elf32-big", obk_target_elf_flavour, B, B, 0xec1ff, 0x3c1a13f, 0, '/', 15, 2},
      {&srec_vec, "srec", obk_target_srec_flavour, U, U, 0x1bf, 0x177, 0, ' ', 16, 0},
      {&symbolsrec_vec, "symbolsrec", obk_target_srec_flavour, U, U, 0x1bf, 0x177, 0, ' ', 16, 0},
      {&verilog_vec, "verilog", obk_target_verilog_flavour, U, U, 0x1bf, 0x177, 0, ' ', 16, 0},
      {&tekhex_vec, "tekhex", obk_target_tekhex_flavour, U, U, 0x1bf, 0x177, 0, ' ', 16, 0},
      {&binary_vec, "binary", obk_target_unknown_flavour, U, U, 0x2, 0x17b, 0, ' ', 16, 255},
      {&ihex_vec, "ihex", obk_target_ihex_flavour, U, U, 0x0, 0x103, 0, ' ', 16, 0},
  };
  // The first byte has its top bit set, so signed and unsigned big-endian reads differ: 0x8102 is
  // 33026 unsigned and 33026 - 65536 = -32510 signed, while little-endian 0x0281 is 641 either
  // way.
  const uint8_t bytes[8] = {0x81, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08};
  for (size_t i = 0; i < std::size(rows); ++i) {
    const row& r = rows[i];
    const obk_target* v = r.vec;
    SCOPED_TRACE(r.name);
    // The rows stand in list order, so the index checks each vector's position as well.
    EXPECT_EQ(obk_target_list[i], v);
    EXPECT_STREQ(v->name, r.name);
    EXPECT_EQ(v->flavour, r.flavour);
    EXPECT_EQ(v->byteorder, r.data);
    EXPECT_EQ(v->header_byteorder, r.header);
    EXPECT_EQ(v->object_flags, r.object_flags);
    EXPECT_EQ(v->section_flags, r.section_flags);
    EXPECT_EQ(v->symbol_leading_char, r.lead);
    EXPECT_EQ(v->ar_pad_char, r.pad);
    EXPECT_EQ(v->ar_max_namelen, r.namelen);
    EXPECT_EQ(v->match_priority, r.priority);
    bool le = r.data == L;
    EXPECT_EQ(v->data_get_16(bytes), le ? 0x0281u : 0x8102u);
    EXPECT_EQ(v->data_get_signed_16(bytes), le ? 0x0281 : -32510);
    EXPECT_EQ(v->data_get_32(bytes), le ? 0x04030281u : 0x81020304u);
    EXPECT_EQ(v->data_get_64(bytes), le ? 0x0807060504030281ull : 0x8102030405060708ull);
    // Worked out apart from the data order, because the header routines sit in slots of their own.
    bool hle = r.header == L;
    EXPECT_EQ(v->header_get_16(bytes), hle ? 0x0281u : 0x8102u);
    EXPECT_EQ(v->header_get_32(bytes), hle ? 0x04030281u : 0x81020304u);
    EXPECT_EQ(v->header_get_signed_64(bytes),
              static_cast<int64_t>(hle ? 0x0807060504030281ull : 0x8102030405060708ull));
    uint8_t out[8] = {};
    // Little-endian stores the low byte 0x44 first, big-endian the high byte 0x11.
    v->data_put_32(0x11223344u, out);
    EXPECT_EQ(out[0], le ? 0x44 : 0x11);
    // Writes over the same buffer with other digits, so a routine that stored nothing would leave
    // 0x44 or 0x11 and fail.
    v->header_put_16(0x5566u, out);
    EXPECT_EQ(out[0], hle ? 0x66 : 0x55);
  }
  EXPECT_EQ(obk_target_list[std::size(rows)], nullptr);
  // Only the little and big generic ELF vectors name each other as alternatives; the other nine
  // have none.
  for (const obk_target* v : {&elf32_i386_vec, &msdos_vec, &i386_aout_vec, &srec_vec,
                              &symbolsrec_vec, &verilog_vec, &tekhex_vec, &binary_vec, &ihex_vec})
    EXPECT_EQ(v->alternative_target, nullptr) << v->name;
}

}  // namespace
