#pragma once
// Helpers of the a.out and MZ tests: byte-built files opened in memory and
// recognised through the configured list, their symbols and relocations,
// and output handles written to temporary files.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "fixture_builder.h"
#include "obk/formats/aout.h"
#include "tests/common/opened.h"
#include "tests/common/written.h"
#include "tests/obk/elf/elf_test_util.h"

namespace aouttest {

using test_common::LibraryMessages;
using elftest::printed;
using test_common::ScratchFile;
using fixture::byte_vector;

// A file held in memory and recognised as an object, closed at the end of
// the scope; a file that is not one stays open for a look at it.
struct Opened : test_common::Opened {
  bool recognised;
  explicit Opened(const byte_vector& bytes, const char* target = nullptr)
      : test_common::Opened("test.out", bytes, target), recognised(recognise(obk_object)) {}
};

// The symbols of a handle, as the caller's array of the read operation.
inline std::vector<obk_symbol*> read_symbols(obk_handle* h) {
  int32_t bound = obk_symtab_bound(h);
  if (bound < 0) return {};
  std::vector<obk_symbol*> v(static_cast<size_t>(bound) / sizeof(obk_symbol*));
  int32_t n = obk_read_symbols(h, v.data());
  if (n < 0) return {};
  v.resize(static_cast<size_t>(n) + 1);
  return v;  // null-terminated
}

inline std::vector<obk_reloc_entry*> read_relocs(obk_handle* h, obk_section* s,
                                                 obk_symbol** symbols) {
  int32_t bound = h->target->reloc_bound(h, s);
  if (bound < 0) return {};
  std::vector<obk_reloc_entry*> v(static_cast<size_t>(bound) / sizeof(obk_reloc_entry*));
  int32_t n = h->target->read_relocs(h, s, v.data(), symbols);
  if (n < 0) return {};
  v.resize(static_cast<size_t>(n));
  return v;
}

// An output handle on a temporary file of its own; `bytes()` reads back
// what closing it wrote.
class Output : public test_common::WrittenFile {
 public:
  explicit Output(const char* target) : WrittenFile(target) {}

  byte_vector bytes() const { return fixture::read_file(path()); }

  obk_section* section(const char* name, uint32_t flags, uint32_t size, uint32_t vma = 0,
                       bool user_vma = false) {
    obk_section* s = obk_section_create_with_flags(h, name, flags);
    if (s == nullptr) return nullptr;
    s->size = size;
    s->vma = s->lma = vma;
    s->user_set_vma = user_vma;
    return s;
  }
};

inline constexpr uint32_t kText = OBK_SEC_ALLOC | OBK_SEC_LOAD | OBK_SEC_CODE | OBK_SEC_HAS_CONTENTS;
inline constexpr uint32_t kData = OBK_SEC_ALLOC | OBK_SEC_LOAD | OBK_SEC_DATA | OBK_SEC_HAS_CONTENTS;
inline constexpr uint32_t kBss = OBK_SEC_ALLOC;

inline uint32_t le32(const byte_vector& v, size_t at) {
  return v[at] | v[at + 1] << 8 | v[at + 2] << 16 | static_cast<uint32_t>(v[at + 3]) << 24;
}
inline uint32_t le16(const byte_vector& v, size_t at) { return v[at] | v[at + 1] << 8; }

}  // namespace aouttest
