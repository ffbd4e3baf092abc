/*
 * Turns what a handle holds into strings and maps that a test can compare in one expectation, and
 * makes output files from plain lists. The section readers walk the handle's linked list in its
 * own order, and image_of gets its bytes through contents. On the write side the order is fixed:
 * sections are made and sized first, then the start address and symbols are set, then the stores
 * run, and the close comes last.
 */
#include "format_test_util.h"

#include "obk/obk_symbols.h"
#include "tests/common/written.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <unistd.h>

#include <gtest/gtest.h>

namespace fmt_test {

std::string section_list(obk_handle* h) {
  std::string out;
  for (obk_section* s = h->sections; s != nullptr; s = s->next) {
    char line[160];
    std::snprintf(line, sizeof line, "%s %x %x %x\n", s->name, s->vma, s->size, s->flags);
    out += line;
  }
  return out;
}

bytes contents(obk_handle* h, obk_section* s) {
  uint8_t* data = nullptr;
  if (!obk_section_read_whole(h, s, &data)) return {};
  bytes out(data, data + s->size);
  std::free(data);
  return out;
}

memory_image image_of(obk_handle* h) {
  memory_image image;
  const uint32_t loaded = OBK_SEC_ALLOC | OBK_SEC_LOAD | OBK_SEC_HAS_CONTENTS;
  for (obk_section* s = h->sections; s != nullptr; s = s->next) {
    // All three flags are needed, so a section with OBK_SEC_ALLOC alone adds nothing to the image.
    if ((s->flags & loaded) != loaded || s->size == 0) continue;
    bytes b = contents(h, s);
    // The address is a 32-bit sum and wraps: four bytes at 0xfffffffe land at 0xfffffffe,
    // 0xffffffff, 0 and 1. Where sections overlap, the later one in the list wins.
    for (uint32_t i = 0; i < b.size(); ++i) image[s->lma + i] = b[i];
  }
  return image;
}

std::string symbol_list(obk_handle* h) {
  int32_t bound = obk_symtab_bound(h);
  if (bound <= 0) return "bound " + std::to_string(bound);
  // The bound is in bytes, so it is divided into pointer slots, with one to spare.
  std::vector<obk_symbol*> syms(static_cast<size_t>(bound) / sizeof(obk_symbol*) + 1);
  int32_t n = obk_read_symbols(h, syms.data());
  std::string out;
  for (int32_t i = 0; i < n; ++i) {
    char line[200];
    std::snprintf(line, sizeof line, "%s %x %x %s\n", syms[i]->name, syms[i]->value,
                  syms[i]->flags, syms[i]->section->name);
    out += line;
  }
  return out;
}

bool write_through_library(const std::string& path, const char* target,
                           const std::vector<section_spec>& sections,
                           const std::vector<store_spec>& stores, uint32_t start,
                           const std::vector<symbol_spec>& symbols) {
  test_common::Written h(path, target);
  if (h.h == nullptr) return false;
  std::vector<obk_section*> made;
  for (const section_spec& spec : sections) {
    obk_section* s = obk_section_create_with_flags(h, spec.name, spec.flags);
    if (s == nullptr || !obk_section_set_size(h, s, spec.size)) return false;
    s->lma = spec.lma;
    s->vma = spec.lma + spec.vma_delta;
    made.push_back(s);
  }
  h->start_address = start;
  std::vector<obk_symbol*> syms;
  for (const symbol_spec& spec : symbols) {
    syms.push_back(h.symbol(
        spec.name, spec.section < 0 ? obk_abs_section() : made[static_cast<size_t>(spec.section)],
        spec.value, spec.flags));
  }
  // The closing null is not part of the count passed below, which is symbols.size().
  syms.push_back(nullptr);
  if (!symbols.empty() &&
      !obk_set_output_symbols(h, syms.data(), static_cast<uint32_t>(symbols.size())))
    return false;
  for (const store_spec& st : stores)
    if (!obk_section_set_contents(h, made[st.section], st.data.data(), st.offset,
                                  static_cast<uint32_t>(st.data.size())))
      return false;
  return h.close();
}

void check_scan(const scan_case& c, const char* file, const char* target) {
  SCOPED_TRACE(c.what);
  test_common::Scratch dir;
  std::string path = dir.write(file, std::string(c.text));
  // Must exist before the file is opened, or the reports of the scan would be missed.
  test_common::LibraryMessages reports;
  Opened h(path, nullptr, obk_object);
  if (c.sections == nullptr) {
    EXPECT_FALSE(h);
    EXPECT_EQ(h.error, c.error);
  } else {
    // A failed assertion leaves only this function, so the caller's loop still runs its other
    // cases.
    ASSERT_TRUE(h) << reports.all();
    EXPECT_EQ(section_list(h.get()), c.sections);
    EXPECT_STREQ(h->target->name, target);
  }
  // Matching a part of the report lets a case name "t.hex:1:" without the scratch folder's path.
  if (*c.message == '\0')
    EXPECT_EQ(reports.all(), "");
  else
    EXPECT_NE(reports.all().find(c.message), std::string::npos) << reports.all();
}

std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

bytes filled(uint32_t count, uint8_t first) {
  bytes b(count);
  // Values wrap at 256: filled(0x123, 7) reaches 0 again at index 0xf9.
  for (uint32_t i = 0; i < count; ++i) b[i] = static_cast<uint8_t>(first + i);
  return b;
}

}  // namespace fmt_test
