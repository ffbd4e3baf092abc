// Images of real programs (clang + ld.lld, see tests/fixtures/formats):
// those llvm-objcopy wrote decode to the loadable section contents of the
// ELF file they came from, and those obk-convert writes decode to the same
// memory image and start address as llvm-objcopy's.
#include <sys/wait.h>

#include <cstdlib>

#include <gtest/gtest.h>

#include "fixture_builder.h"
#include "format_test_util.h"

using namespace fmt_test;

namespace {

std::string fixture(const std::string& name) {
  return std::string(VT_FIXTURES) + "/formats/" + name;
}

// The ELF file's loadable contents by load address (or by run address),
// optionally of one section only.
memory_image elf_image(const std::string& elf, bool by_vma = false, const char* only = nullptr) {
  Opened h(fixture(elf), nullptr, obk_object);
  EXPECT_TRUE(h);
  if (!h) return {};
  memory_image image;
  const uint32_t loaded = OBK_SEC_ALLOC | OBK_SEC_LOAD | OBK_SEC_HAS_CONTENTS;
  for (obk_section* s = h->sections; s != nullptr; s = s->next) {
    if ((s->flags & loaded) != loaded || s->size == 0) continue;
    if (only != nullptr && std::string(s->name) != only) continue;
    bytes b = contents(h.get(), s);
    for (uint32_t i = 0; i < b.size(); ++i) image[(by_vma ? s->vma : s->lma) + i] = b[i];
  }
  return image;
}

uint32_t elf_entry(const std::string& elf) {
  Opened h(fixture(elf), nullptr, obk_object);
  return h ? h->start_address : 0;
}

struct decoded {
  memory_image image;
  uint32_t start = 0;
  bool ok = false;
};

decoded decode(const std::string& path, const char* target = nullptr) {
  decoded d;
  Opened h(path, target, obk_object);
  if (!h) return d;
  d.image = image_of(h.get());
  d.start = h->start_address;
  d.ok = true;
  return d;
}

// A raw image seen at the lowest load address of its ELF file; bytes of
// the gaps are checked to be zero and left out.
memory_image binary_image(const std::string& path, uint32_t base, const memory_image& expected) {
  bytes b = fixture::read_file(path);
  memory_image image;
  for (uint32_t i = 0; i < b.size(); ++i) {
    if (expected.count(base + i) != 0)
      image[base + i] = b[i];
    else
      EXPECT_EQ(b[i], 0) << "gap byte " << i;
  }
  return image;
}

TEST(ProgramImages, LlvmImagesHoldTheElfContents) {
  const struct {
    const char* elf;
    const char* image;
    const char* only;
  } cases[] = {
      {"prog32", "prog32.hex", nullptr},   {"prog32", "prog32.s28", nullptr},
      {"prog16", "prog16.hex", nullptr},   {"prog16", "prog16.srec", nullptr},
      {"prog16", "prog16-text.s19", ".text"}, {"progtop", "progtop.hex", nullptr},
      {"progtop", "progtop.s37", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.image);
    memory_image expected = elf_image(c.elf, false, c.only);
    ASSERT_FALSE(expected.empty());
    decoded d = decode(fixture(c.image));
    ASSERT_TRUE(d.ok);
    EXPECT_EQ(d.image, expected);
    EXPECT_EQ(d.start, elf_entry(c.elf));
  }
  for (const char* elf : {"prog32", "prog16"}) {
    SCOPED_TRACE(elf);
    memory_image expected = elf_image(elf);
    const uint32_t base = expected.begin()->first;
    const std::string bin = fixture(std::string(elf) + ".bin");
    EXPECT_EQ(binary_image(bin, base, expected), expected);
    // Read as "binary": one .data section with the whole file.
    Opened h(bin, "binary", obk_object);
    ASSERT_TRUE(h);
    EXPECT_EQ(contents(h.get(), h->sections), fixture::read_file(bin));
  }
}

int run_convert(const std::string& args) {
  std::string command = std::string(VT_OBK_CONVERT) + " " + args;
  int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(ProgramImages, ConvertedImagesMatchLlvmImages) {
  const struct {
    const char* elf;
    const char* target;
    const char* llvm_image;
  } cases[] = {
      {"prog32", "ihex", "prog32.hex"},   {"prog32", "srec", "prog32.s28"},
      {"prog16", "ihex", "prog16.hex"},   {"prog16", "srec", "prog16.srec"},
      {"progtop", "ihex", "progtop.hex"}, {"progtop", "srec", "progtop.s37"},
      {"prog32", "binary", "prog32.bin"}, {"prog16", "binary", "prog16.bin"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.elf) + " -> " + c.target);
    test_common::Scratch dir;
    const std::string out = dir.path("out");
    ASSERT_EQ(run_convert(std::string("-O ") + c.target + " " + fixture(c.elf) + " " + out), 0);
    if (std::string(c.target) == "binary") {
      EXPECT_EQ(fixture::read_file(out), fixture::read_file(fixture(c.llvm_image)));
      continue;
    }
    decoded ours = decode(out), theirs = decode(fixture(c.llvm_image));
    ASSERT_TRUE(ours.ok && theirs.ok);
    EXPECT_EQ(ours.image, theirs.image);
    EXPECT_EQ(ours.start, theirs.start);
  }
}

// Tektronix hex and symbol S-records keep the symbols too; Tektronix hex
// places bytes at their run addresses.
TEST(ProgramImages, SymbolFormatsRoundTrip) {
  test_common::Scratch dir;
  const std::string tek = dir.path("p.tek"), sym = dir.path("p.srec");
  ASSERT_EQ(run_convert("-O tekhex " + fixture("prog32") + " " + tek), 0);
  ASSERT_EQ(run_convert("-O symbolsrec " + fixture("prog32") + " " + sym), 0);
  {
    Opened h(tek, nullptr, obk_object);
    ASSERT_TRUE(h);
    memory_image image;
    for (obk_section* s = h->sections; s != nullptr; s = s->next)
      if (s->name[0] == '.' && std::string(s->name) != ".bss") {
        bytes b = contents(h.get(), s);
        for (uint32_t i = 0; i < b.size(); ++i) image[s->vma + i] = b[i];
      }
    EXPECT_EQ(image, elf_image("prog32", true));
    EXPECT_NE(symbol_list(h.get()).find("_start 0 2 .text\n"), std::string::npos)
        << symbol_list(h.get());
  }
  {
    Opened h(sym, nullptr, obk_object);
    ASSERT_TRUE(h);
    EXPECT_EQ(image_of(h.get()), elf_image("prog32"));
    EXPECT_NE(symbol_list(h.get()).find("_start 102340 2 *ABS*\n"), std::string::npos)
        << symbol_list(h.get());
  }
}

// An ordinary program holds a section that is not loaded (.comment): the
// Tektronix image leaves it out, data and section ranges alike, and the
// copy succeeds.
TEST(ProgramImages, TekhexLeavesOutSectionsThatAreNotLoaded) {
  test_common::Scratch dir;
  const std::string tek = dir.path("p.tek");
  ASSERT_EQ(run_convert("-O tekhex " + fixture("plain32") + " " + tek), 0);
  Opened h(tek, nullptr, obk_object);
  ASSERT_TRUE(h);
  std::string names;
  memory_image image;
  for (obk_section* s = h->sections; s != nullptr; s = s->next) {
    names += std::string(s->name) + " ";
    if (std::string(s->name) == ".bss") continue;
    bytes b = contents(h.get(), s);
    for (uint32_t i = 0; i < b.size(); ++i) image[s->vma + i] = b[i];
  }
  // The record of the file symbol (prog32.c) names the absolute section:
  // reading makes a section of that name, which holds nothing.
  EXPECT_EQ(names, ".rodata .text .data .bss *ABS* ");
  EXPECT_EQ(image, elf_image("plain32", true));
}

}  // namespace
