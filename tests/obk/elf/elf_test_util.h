#pragma once
// Helpers of the ELF tests: opening and recognising files, capturing the
// library's messages, and temporary files for byte-built inputs.
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "fixture_builder.h"
#include "obk/elf.h"
#include "tests/common/library_messages.h"
#include "tests/common/opened.h"
#include "tests/common/printed.h"
#include "tests/common/scratch.h"

namespace elftest {

using test_common::printed;

inline std::string fixture_path(const std::string& name) {
  return std::string(VT_FIXTURES) + "/elf/" + name;
}

// Collects every library message, rendered as the default handler would
// render its text (without the program prefix and the newline).
using test_common::LibraryMessages;

// Byte-built inputs are written to scratch files.
using test_common::ScratchFile;

// Handles opened (or taken over) and closed at the end of the scope.
using test_common::Opened;

inline std::vector<obk_section*> sections_of(obk_handle* h) {
  std::vector<obk_section*> v;
  for (obk_section* s = h->sections; s != nullptr; s = s->next) v.push_back(s);
  return v;
}

inline obk_section* section(obk_handle* h, const char* name) {
  return obk_section_by_name(h, name);
}

// A handle prepared as an i386 core file, for feeding notes to the readers.
struct CoreHandle : Opened {
  CoreHandle() : Opened("core", fixture::byte_vector{0}, "elf32-i386") {
    if (h == nullptr) return;
    h->format = obk_core;
    if (!elf32_i386_vec.set_format[obk_core](h)) close();
  }
};

inline elf_internal_note make_note(const char* name, uint32_t namesz, std::string& desc,
                            int64_t pos) {
  elf_internal_note n{};
  n.namesz = namesz;
  n.namedata = const_cast<char*>(name);
  n.descsz = static_cast<uint32_t>(desc.size());
  n.descdata = desc.data();
  n.descpos = pos;
  return n;
}

}  // namespace elftest
