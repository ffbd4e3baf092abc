// PLT layouts and the synthetic "@plt" symbols of i386 executables linked
// by ld.lld (tests/fixtures/plt/make.sh): main.c calls add_one, twice and
// square of libplt.so, so every PLT has three entries in that order.  The
// lazy PLTs (with or without -z now) start with a 16-byte PLT0; the IBT
// ones keep their GOT jumps in ".plt.sec".  The GOT slots of the three
// functions follow the three reserved words of ".got.plt".
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "../elf/elf_test_util.h"
#include "obk/i386/x86_plt.h"
#include "obk/obk_symbols.h"

using namespace elftest;

namespace {

std::string plt_fixture(const std::string& name) {
  return std::string(VT_FIXTURES) + "/plt/" + name;
}

struct Made {
  std::string name;
  std::string section;
  uint32_t value;
};

// The handle's synthetic symbols from its dynamic symbols: the count, and
// the symbols (copied out before the block is freed).
struct Synthetic {
  int32_t count = 0;
  std::vector<Made> symbols;
  std::vector<uint32_t> flags;
  bool owner_ok = true;
};

std::vector<obk_symbol*> dynamic_symbols(obk_handle* h) {
  int32_t bound = h->target->dynamic_symtab_bound(h);
  if (bound <= 0) return {};
  std::vector<obk_symbol*> syms(static_cast<size_t>(bound) / sizeof(obk_symbol*));
  int32_t n = h->target->read_dynamic_symbols(h, syms.data());
  syms.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return syms;
}

Synthetic synthetic(obk_handle* h, std::vector<obk_symbol*>& dyn) {
  Synthetic out;
  obk_symbol* made = nullptr;
  out.count = h->target->synthetic_symbols(h, 0, nullptr, static_cast<int32_t>(dyn.size()),
                                           dyn.data(), &made);
  for (int32_t i = 0; i < out.count; ++i) {
    out.symbols.push_back({made[i].name, made[i].section->name, made[i].value});
    out.flags.push_back(made[i].flags);
    if (made[i].owner != h || made[i].udata.p != nullptr) out.owner_ok = false;
  }
  std::free(made);
  return out;
}

Synthetic synthetic_of(const std::string& path, const obk_target* target = nullptr) {
  Opened h(path);
  h.use_target(target);
  if (h.h == nullptr || !obk_detect_format(h, obk_object)) return {-2, {}, {}, false};
  std::vector<obk_symbol*> dyn = dynamic_symbols(h);
  return synthetic(h, dyn);
}

bool operator==(const Made& a, const Made& b) {
  return a.name == b.name && a.section == b.section && a.value == b.value;
}
void PrintTo(const Made& m, std::ostream* os) {
  *os << m.name << " in " << m.section << " at " << m.value;
}

const std::vector<Made> in_plt = {
    {"add_one@plt", ".plt", 16}, {"twice@plt", ".plt", 32}, {"square@plt", ".plt", 48}};
const std::vector<Made> in_plt_sec = {
    {"add_one@plt", ".plt.sec", 0}, {"twice@plt", ".plt.sec", 16}, {"square@plt", ".plt.sec", 32}};

TEST(I386Plt, SymbolsOfLinkedPrograms) {
  struct Case {
    const char* file;
    const std::vector<Made>* want;
  };
  const Case cases[] = {
      {"lazy", &in_plt}, {"now", &in_plt},         {"pie", &in_plt},
      {"pie-now", &in_plt}, {"ibt", &in_plt_sec}, {"pie-ibt", &in_plt_sec},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    Synthetic s = synthetic_of(plt_fixture(c.file));
    ASSERT_EQ(s.count, 3);
    EXPECT_EQ(s.symbols, *c.want);
    EXPECT_TRUE(s.owner_ok);
    for (uint32_t f : s.flags) {
      EXPECT_TRUE(f & OBK_SYM_GLOBAL);
      EXPECT_TRUE(f & OBK_SYM_SYNTHETIC);
      EXPECT_FALSE(f & OBK_SYM_SECTION_SYM);
    }
  }
}

// The entries the symbols stand for: each jumps through the GOT slot of its
// function, absolute in a fixed-address program, relative to ".got.plt"
// (held in %ebx) in a position-independent one.
TEST(I386Plt, EntriesJumpThroughTheirSlots) {
  struct Case {
    const char* file;
    const char* plt;
    uint32_t first, step, got_field_at;
    bool pic;
  };
  const Case cases[] = {
      {"lazy", ".plt", 16, 16, 2, false},  {"pie", ".plt", 16, 16, 2, true},
      {"ibt", ".plt.sec", 0, 16, 6, false}, {"pie-ibt", ".plt.sec", 0, 16, 6, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    Opened h(plt_fixture(c.file));
    ASSERT_TRUE(obk_detect_format(h, obk_object));
    obk_section* plt = section(h, c.plt);
    obk_section* gotplt = section(h, ".got.plt");
    ASSERT_NE(plt, nullptr);
    ASSERT_NE(gotplt, nullptr);
    std::vector<uint8_t> bytes(plt->size);
    ASSERT_TRUE(obk_get_section_contents(h, plt, bytes.data(), 0, plt->size));
    for (uint32_t i = 0; i < 3; ++i) {
      uint32_t field = obk_get_le32(bytes.data() + c.first + i * c.step + c.got_field_at);
      uint32_t slot = (c.pic ? gotplt->vma : 0) + field;
      EXPECT_EQ(slot, gotplt->vma + 12 + 4 * i) << i;
    }
  }
}

// Files and calls that give no symbols.
TEST(I386Plt, NotCandidates) {
  EXPECT_EQ(synthetic_of(plt_fixture("main.o")).count, 0);      // relocatable
  EXPECT_EQ(synthetic_of(fixture_path("i386.exe")).count, 0);  // no dynamic symbols
  Opened h(plt_fixture("lazy"));
  ASSERT_TRUE(obk_detect_format(h, obk_object));
  obk_symbol* made = reinterpret_cast<obk_symbol*>(&made);
  EXPECT_EQ(h->target->synthetic_symbols(h, 0, nullptr, 0, nullptr, &made), 0);
  EXPECT_EQ(made, nullptr);
}

// The layouts of the OS kinds: VxWorks uses the standard lazy PLT; Native
// Client's 64-byte entries do not match an ordinary PLT.
TEST(I386Plt, LayoutsByOsKind) {
  EXPECT_EQ(synthetic_of(plt_fixture("lazy"), &elf32_i386_vxworks_vec).symbols, in_plt);
  EXPECT_EQ(synthetic_of(plt_fixture("lazy"), &elf32_i386_sol2_vec).symbols, in_plt);
  EXPECT_EQ(synthetic_of(plt_fixture("lazy"), &elf32_i386_nacl_vec).count, -1);
  EXPECT_EQ(synthetic_of(plt_fixture("ibt"), &elf32_i386_vxworks_vec).count, -1);

  struct Case {
    x86_target_os os;
    const elf_x86_lazy_plt_template* lazy;
    const elf_x86_eager_plt_template* non_lazy;
    const elf_x86_lazy_plt_template* lazy_ibt;
    const elf_x86_eager_plt_template* non_lazy_ibt;
    uint8_t pad;
  };
  const Case cases[] = {
      {is_normal, &elf_i386_lazy_plt, &elf_i386_non_lazy_plt, &elf_i386_lazy_ibt_plt,
       &elf_i386_non_lazy_ibt_plt, 0},
      {is_solaris, &elf_i386_lazy_plt, &elf_i386_non_lazy_plt, &elf_i386_lazy_ibt_plt,
       &elf_i386_non_lazy_ibt_plt, 0},
      {is_vxworks, &elf_i386_lazy_plt, nullptr, nullptr, nullptr, 0x90},
      {is_nacl, &elf_i386_nacl_plt, nullptr, nullptr, nullptr, 0x90},
  };
  for (const Case& c : cases) {
    elf_x86_link_setup_params p = elf_i386_plt_layouts(c.os);
    EXPECT_EQ(p.lazy_plt, c.lazy) << c.os;
    EXPECT_EQ(p.non_lazy_plt, c.non_lazy) << c.os;
    EXPECT_EQ(p.lazy_ibt_plt, c.lazy_ibt) << c.os;
    EXPECT_EQ(p.non_lazy_ibt_plt, c.non_lazy_ibt) << c.os;
    EXPECT_EQ(p.plt0_pad_byte, c.pad) << c.os;
    EXPECT_EQ(p.r_info(5, 7), 0x507u);
    EXPECT_EQ(p.r_sym(0x507), 5u);
  }
}

// The sizes and patch offsets of each layout.
TEST(I386Plt, TemplateFields) {
  struct Lazy {
    const elf_x86_lazy_plt_template* t;
    uint32_t plt0, entry, got1, got2, got, reloc, jump, lazy;
  };
  const Lazy lazies[] = {
      {&elf_i386_lazy_plt, 12, 16, 2, 8, 2, 7, 12, 6},
      {&elf_i386_lazy_ibt_plt, 16, 16, 2, 8, 6, 5, 10, 0},
      {&elf_i386_nacl_plt, 17, 64, 2, 8, 2, 33, 38, 32},
  };
  for (const Lazy& l : lazies) {
    EXPECT_EQ(l.t->plt0_entry_size, l.plt0);
    EXPECT_EQ(l.t->plt_entry_size, l.entry);
    EXPECT_EQ(l.t->plt0_got1_offset, l.got1);
    EXPECT_EQ(l.t->plt0_got2_offset, l.got2);
    EXPECT_EQ(l.t->plt_got_offset, l.got);
    EXPECT_EQ(l.t->plt_reloc_offset, l.reloc);
    EXPECT_EQ(l.t->plt_plt_offset, l.jump);
    EXPECT_EQ(l.t->plt_lazy_offset, l.lazy);
    EXPECT_EQ(l.t->eh_frame_plt_size, 64u);
    // The fields a link patches are the zero bytes of the template.
    EXPECT_EQ(obk_get_le32(l.t->plt_entry + l.reloc), 0u);
    EXPECT_EQ(obk_get_le32(l.t->plt0_entry + l.got1), 0u);
  }
  EXPECT_EQ(elf_i386_non_lazy_plt.plt_entry_size, 8u);
  EXPECT_EQ(elf_i386_non_lazy_plt.plt_got_offset, 2u);
  EXPECT_EQ(elf_i386_non_lazy_ibt_plt.plt_entry_size, 16u);
  EXPECT_EQ(elf_i386_non_lazy_ibt_plt.plt_got_offset, 6u);
  EXPECT_EQ(elf_i386_non_lazy_plt.eh_frame_plt_size, 44u);
  // The NaCl entry: GOT load at 0, its lazy push at 32, nops between.
  const uint8_t* e = elf_i386_nacl_plt.plt_entry;
  EXPECT_EQ(e[11], 0x90);
  EXPECT_EQ(e[31], 0x90);
  EXPECT_EQ(e[32], 0x68);
  EXPECT_EQ(e[37], 0xe9);
  EXPECT_EQ(e[63], 0x90);
  EXPECT_EQ(elf_i386_nacl_plt.pic_plt_entry[1], 0x8b);
  // The IBT .eh_frame differs from the standard one in one byte.
  int differ = 0;
  for (uint32_t i = 0; i < 64; ++i)
    differ += elf_i386_lazy_plt.eh_frame_plt[i] != elf_i386_lazy_ibt_plt.eh_frame_plt[i];
  EXPECT_EQ(differ, 1);
  EXPECT_EQ(elf_i386_lazy_ibt_plt.eh_frame_plt[55], 0x39);
}

// Which relocations a GOT slot may carry, and where an entry's GOT field
// points: i386 fields are absolute or GOT-relative; x86-64 ones are
// relative to the end of their instruction.
TEST(I386Plt, SlotCallbacks) {
  for (unsigned type = 0; type < 50; ++type) {
    const bool i386 = type == 6 || type == 7 || type == 42;
    const bool x86_64 = type == 6 || type == 7 || type == 37;
    EXPECT_EQ(elf_i386_valid_plt_reloc(type), i386) << type;
    EXPECT_EQ(elf_x86_64_valid_plt_reloc(type), x86_64) << type;
  }
  obk_section sec{};
  sec.vma = 0x1000;
  elf_x86_plt_info plt{".plt.got", &sec, nullptr, plt_non_lazy, 2, 8, 6, 4};
  EXPECT_EQ(elf_i386_plt_got_address(&plt, 16, 0x0c, 0x3000), 0x300cu);
  EXPECT_EQ(elf_i386_plt_got_address(&plt, 16, 0x402010, 0), 0x402010u);
  EXPECT_EQ(elf_x86_64_plt_got_address(&plt, 16, 0x200, 0), 0x200u + 16 + 6 + 0x1000);
  obk_reloc_entry low{}, high{};
  low.address = 4;
  high.address = 8;
  EXPECT_TRUE(_obk_x86_elf_reloc_order(&low, &high));
  EXPECT_FALSE(_obk_x86_elf_reloc_order(&high, &low));
}

// ---------------------------------------------------------------------------
// Linked programs with bytes changed: what the file holds decides.

struct FileBytes {
  fixture::byte_vector bytes;
  explicit FileBytes(const std::string& path) : bytes(fixture::read_file(path)) {}
  // File position and size of a section, read through the library.
  static std::pair<int64_t, uint32_t> where(const std::string& path, const char* name) {
    Opened h(path);
    if (!obk_detect_format(h, obk_object)) return {-1, 0};
    obk_section* s = section(h, name);
    return s != nullptr ? std::make_pair(s->filepos, s->size) : std::make_pair(int64_t{-1}, 0u);
  }
  void rename(const char* from, const char* to) {
    std::string f(from, std::strlen(from) + 1);
    auto it = std::search(bytes.begin(), bytes.end(), f.begin(), f.end());
    ASSERT_NE(it, bytes.end());
    std::memcpy(&*it, to, std::strlen(to));
  }
};

// A non-lazy PLT of 8-byte entries "jmp *slot; xchg": the three slots, then
// filler that matches no relocation.
fixture::byte_vector non_lazy_plt(uint32_t size, uint32_t first_slot, bool pic) {
  fixture::byte_vector plt(size, 0xcc);
  for (uint32_t i = 0; i < 3; ++i) {
    uint8_t* e = plt.data() + 8 * i;
    e[0] = 0xff;
    e[1] = pic ? 0xa3 : 0x25;
    obk_put_le32(first_slot + 4 * i, e + 2);
    e[6] = 0x66;
    e[7] = 0x90;
  }
  return plt;
}

TEST(I386Plt, NonLazyPlts) {
  for (bool pic : {false, true}) {
    SCOPED_TRACE(pic);
    const std::string path = plt_fixture(pic ? "pie-now" : "now");
    auto [pos, size] = FileBytes::where(path, ".plt");
    ASSERT_GT(pos, 0);
    uint32_t first_slot = 12;
    if (!pic) {
      Opened h(path);
      ASSERT_TRUE(obk_detect_format(h, obk_object));
      first_slot += section(h, ".got.plt")->vma;
    }
    FileBytes f(path);
    fixture::byte_vector plt = non_lazy_plt(size, first_slot, pic);
    std::copy(plt.begin(), plt.end(), f.bytes.begin() + pos);
    ScratchFile t(f.bytes);
    Synthetic s = synthetic_of(t.path());
    const std::vector<Made> want = {
        {"add_one@plt", ".plt", 0}, {"twice@plt", ".plt", 8}, {"square@plt", ".plt", 16}};
    EXPECT_EQ(s.symbols, want);
  }
}

TEST(I386Plt, RelocationsDecide) {
  // A GOT slot whose relocation copies data names no entry.
  {
    auto [pos, size] = FileBytes::where(plt_fixture("lazy"), ".rel.plt");
    ASSERT_EQ(size, 24u);
    FileBytes f(plt_fixture("lazy"));
    f.bytes[static_cast<size_t>(pos) + 8 + 4] = 5;  // twice: R_386_COPY
    ScratchFile t(f.bytes);
    const std::vector<Made> want = {{"add_one@plt", ".plt", 16}, {"square@plt", ".plt", 48}};
    EXPECT_EQ(synthetic_of(t.path()).symbols, want);
  }
  // GOT-relative entries in a file with neither ".got.plt" nor ".got".
  {
    FileBytes f(plt_fixture("pie"));
    f.rename(".got.plt", ".gox.plt");
    ScratchFile t(f.bytes);
    EXPECT_EQ(synthetic_of(t.path()).count, -1);
  }
  // A PLT that matches no template.
  {
    auto [pos, size] = FileBytes::where(plt_fixture("lazy"), ".plt");
    FileBytes f(plt_fixture("lazy"));
    std::fill(f.bytes.begin() + pos, f.bytes.begin() + pos + size, 0xcc);
    ScratchFile t(f.bytes);
    EXPECT_EQ(synthetic_of(t.path()).count, -1);
  }
}

// An addend is written into the name; the relocations read for the symbols
// stay whole, so asking twice gives the same symbols.
TEST(I386Plt, AddendsAndRepeatedCalls) {
  Opened h(plt_fixture("lazy"));
  ASSERT_TRUE(obk_detect_format(h, obk_object));
  std::vector<obk_symbol*> dyn = dynamic_symbols(h);
  ASSERT_FALSE(dyn.empty());
  std::vector<obk_reloc_entry*> relocs(
      static_cast<size_t>(h->target->dynamic_reloc_bound(h)) / sizeof(obk_reloc_entry*));
  int32_t n = h->target->read_dynamic_relocs(h, relocs.data(), dyn.data());
  ASSERT_EQ(n, 3);
  for (int32_t i = 0; i < n; ++i)
    if (std::strcmp((*relocs[i]->sym_ptr_ptr)->name, "twice") == 0) relocs[i]->addend = 0x10;

  Synthetic first = synthetic(h, dyn);
  const std::vector<Made> want = {{"add_one@plt", ".plt", 16},
                                  {"twice+0x10@plt", ".plt", 32},
                                  {"square@plt", ".plt", 48}};
  EXPECT_EQ(first.symbols, want);
  EXPECT_EQ(synthetic(h, dyn).symbols, want);
  for (int32_t i = 0; i < n; ++i) EXPECT_NE(relocs[i]->howto, nullptr);
}

}  // namespace
