// Damaged inputs: the fixtures with bytes changed at random places are read
// through every symbol, relocation, version and contents path.  Nothing may
// crash or read outside its buffers (run under the sanitizers).
#include <gtest/gtest.h>

#include <cstdlib>

#include "sym_test_util.h"

namespace {

using test_common::Opened;
using test_common::LibraryMessages;

// Results and error codes are dropped throughout: a damaged file may fail any of these calls, and
// the test asks only that each returns without a bad access.
void read_everything(obk_handle* h) {
  std::vector<obk_symbol*> syms = symtest::read_symbols(h);
  std::vector<obk_symbol*> dyn = symtest::read_symbols(h, true);
  // The null entry ends the array and keeps data() usable when no symbols were read; the loop
  // below skips it.
  syms.push_back(nullptr);
  dyn.push_back(nullptr);
  for (obk_symbol* s : dyn)
    if (s != nullptr) {
      bool hidden;
      h->target->symbol_version_string(h, s, &hidden);
      obk_symbol_class_letter(s);
    }
  for (obk_section* s = h->sections; s != nullptr; s = s->next) {
    int32_t bound = h->target->reloc_bound(h, s);
    // The bound is in bytes. Zero or negative means nothing to read, and the 1 MiB cap keeps a
    // damaged count from forcing a huge allocation.
    if (bound > 0 && bound < (1 << 20)) {
      std::vector<obk_reloc_entry*> relocs(bound / sizeof(obk_reloc_entry*) + 1);
      int32_t n = h->target->read_relocs(h, s, relocs.data(), syms.data());
      uint8_t* contents = nullptr;
      if (n > 0 && obk_get_full_section_contents(h, s, &contents) && contents != nullptr) {
        for (int32_t i = 0; i < n; ++i)
          obk_apply_reloc_to_data(h, relocs[i], contents, s, nullptr, nullptr);
      }
      std::free(contents);
    }
    // Initialising changes s->size to the inflated size, so it comes after the relocations were
    // applied to the contents as stored. A second initialisation would be refused, hence the
    // status check.
    if (obk_is_section_compressed(h, s) && s->compress_status == OBK_COMPRESS_NONE &&
        obk_init_section_decompress_status(h, s)) {
      uint8_t* contents = nullptr;
      obk_get_full_section_contents(h, s, &contents);
      std::free(contents);
    }
  }
  int32_t bound = h->target->dynamic_reloc_bound(h);
  if (bound > 0 && bound < (1 << 20)) {
    std::vector<obk_reloc_entry*> relocs(bound / sizeof(obk_reloc_entry*) + 1);
    h->target->read_dynamic_relocs(h, relocs.data(), dyn.data());
  }
}

TEST(DamagedInput, ChangedBytesNeverCrash) {
  LibraryMessages quiet;
  // A fixed seed gives the same damage on every run, so a failing round can be reproduced.
  uint32_t seed = 0x2545f491;
  auto next = [&seed]() {
    seed = seed * 1664525u + 1013904223u;
    // The low bits of such a generator repeat quickly (the lowest merely alternates), so they are
    // dropped.
    return seed >> 8;
  };
  for (const char* name : {"rel32.o", "rel16.o", "gz.o", "libver.so", "libneed.so"}) {
    const fixture::byte_vector original = fixture::read_file(symtest::fixture_path(name));
    for (int round = 0; round < 150; ++round) {
      fixture::byte_vector bytes = original;
      const int changes = 1 + static_cast<int>(next() % 4);
      for (int c = 0; c < changes; ++c) {
        // Past the file header, where the records of interest lie.
        size_t at = 52 + next() % (bytes.size() - 52);
        // About a third of the changes write 0xff, which favours extreme sizes and indexes.
        bytes[at] = static_cast<uint8_t>(next() % 3 == 0 ? 0xff : next());
      }
      Opened h(symtest::open_elf(bytes, name));
      // A file refused at opening is an acceptable outcome.
      if (h.h != nullptr) read_everything(h.h);
    }
  }
}

}  // namespace
