#pragma once
// Helpers of the link-section tests: small ELF objects built byte by byte
// and opened through the library; messages, assertion reports and scratch
// files come from the ELF writer tests' helpers.
#include <string>
#include <vector>

#include "fixture_builder.h"
#include "obk/elf.h"
#include "obk/link/elf_link_sections.h"
#include "tests/obk/elfout/elfout_test_util.h"

namespace sectest {

using fixture::byte_vector;

using elfout_test::AssertCount;
using test_common::LibraryMessages;
using test_common::ScratchFile;

inline byte_vector bytes(const std::string& s) { return byte_vector(s.begin(), s.end()); }

// An ELF object made of the given sections, written to a scratch file and
// opened; closed and removed at the end.  The file is the first base, so
// it is written before the handle opens it and goes after it is closed.
class Object : private ScratchFile, public test_common::Opened {
 public:
  explicit Object(const std::vector<fixture::Elf32Builder::Section>& sections)
      : ScratchFile(built(sections)), Opened(ScratchFile::path(), "elf32-i386", obk_object) {}
  obk_section* section(const char* name) const { return obk_section_by_name(h, name); }

 private:
  static byte_vector built(const std::vector<fixture::Elf32Builder::Section>& sections) {
    fixture::Elf32Builder b;
    for (const auto& s : sections) b.add_section(s);
    return b.build();
  }
};

inline byte_vector file_bytes(const std::string& path) { return fixture::read_file(path); }

}  // namespace sectest
