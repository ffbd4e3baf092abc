#pragma once
// Helpers of the ELF writer tests: output handles built section by
// section, files read back through the library, the library's messages and
// assertion reports, and scratch files.
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "obk/elf.h"
#include "obk/obk_symbols.h"
#include "tests/common/library_messages.h"
#include "tests/common/opened.h"
#include "tests/common/scratch.h"
#include "tests/common/shell.h"
#include "tests/common/written.h"

namespace elfout_test {

// Counts assertion reports (they print and go on) for its lifetime.
class AssertCount {
 public:
  AssertCount() {
    count() = 0;
    previous_ = obk_install_assert_handler(
        [](const char*, const char*, const char*, int) { ++count(); });
  }
  ~AssertCount() { obk_install_assert_handler(previous_); }
  static int& count() {
    static int n = 0;
    return n;
  }

 private:
  obk_assert_handler_fn previous_;
};

// The library's messages, collected as they would print.
using test_common::LibraryMessages;

// Scratch files the written handles go to.
using test_common::ScratchFile;

// An ELF handle being written: sections and symbols are added, then
// close() writes the file.
class Output : public test_common::Written {
 public:
  explicit Output(const std::string& path, const char* target = "elf32-i386",
                  obk_format format = obk_object)
      : Written(path, target, format) {
    if (h != nullptr) h->target->set_arch_mach(h, obk_arch_i386, 0);
  }
  obk_section* section(const char* name, uint32_t flags, uint32_t size, unsigned align = 0,
                       uint32_t vma = 0) {
    obk_section* s = obk_section_create_with_flags(h, name, flags);
    obk_section_set_size(h, s, size);
    s->alignment_power = align;
    s->vma = s->lma = vma;
    return s;
  }
  // A symbol, kept in the list set_symbols() hands over.
  obk_symbol* symbol(const char* name, obk_section* sec, uint32_t value, uint32_t flags) {
    obk_symbol* s = Written::symbol(name, sec, value, flags);
    symbols.push_back(s);
    return s;
  }
  // Hands the symbols made so far to the handle.
  void set_symbols() {
    symbols.push_back(nullptr);
    obk_set_output_symbols(h, symbols.data(), static_cast<uint32_t>(symbols.size() - 1));
  }
  elf_file_data* elf() const { return elf_tdata(h); }
  std::vector<obk_symbol*> symbols;
};

inline constexpr uint32_t kCode = OBK_SEC_ALLOC | OBK_SEC_LOAD | OBK_SEC_HAS_CONTENTS |
                                  OBK_SEC_READONLY | OBK_SEC_CODE;
inline constexpr uint32_t kData = OBK_SEC_ALLOC | OBK_SEC_LOAD | OBK_SEC_HAS_CONTENTS | OBK_SEC_DATA;
inline constexpr uint32_t kRodata = OBK_SEC_ALLOC | OBK_SEC_LOAD | OBK_SEC_HAS_CONTENTS |
                                    OBK_SEC_READONLY | OBK_SEC_DATA;
inline constexpr uint32_t kBss = OBK_SEC_ALLOC;
inline constexpr uint32_t kPlain = OBK_SEC_HAS_CONTENTS | OBK_SEC_READONLY;

// A written file opened again and recognised as an object (or core).
struct Readback : test_common::Opened {
  explicit Readback(const std::string& path, obk_format format = obk_object,
                    uint32_t file_flags = 0)
      : Opened(path, "elf32-i386") {
    if (h != nullptr) h->file_flags |= file_flags;
    recognise_or_close(format);
  }
  elf_file_data* elf() const { return elf_tdata(h); }
  const elf_section_header* header(unsigned i) const { return elf()->elf_sect_ptr[i]; }
  std::string name(unsigned i) const {
    const char* n = obk_elf_string_from_section(h, elf()->elf_header.e_shstrndx,
                                                header(i)->sh_name);
    return n != nullptr ? n : "";
  }
  // The ELF index of the first header of that name, or 0.
  unsigned index(const char* wanted) const {
    for (unsigned i = 1; i < elf()->num_elf_sections; ++i)
      if (name(i) == wanted) return i;
    return 0;
  }
  std::vector<elf_raw_symbol> symbols() const {
    const elf_section_header* hdr = &elf()->symtab_hdr;
    uint32_t n = hdr->sh_size / 16;
    std::vector<elf_raw_symbol> out(n);
    if (n != 0)
      obk_elf_get_elf_syms(h, const_cast<elf_section_header*>(hdr), n, 0, out.data(), nullptr,
                           nullptr);
    return out;
  }
};

inline std::vector<uint8_t> file_bytes(const std::string& path) {
  std::vector<uint8_t> out;
  FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return out;
  int c;
  while ((c = std::fgetc(f)) != EOF) out.push_back(static_cast<uint8_t>(c));
  std::fclose(f);
  return out;
}

// Runs an LLVM tool on a file: whether it succeeded (a tool that is not
// installed fails), and its output in *out.
inline bool run_capture(const std::string& command, std::string* out) {
  test_common::ShellResult r = test_common::run_shell(command);
  *out = std::move(r.output);
  return r.status == 0;
}

// The bytes a finished string table writes, through an in-memory handle;
// *ok tells whether writing succeeded.
inline std::string emitted_strings(obk_elf_strpool* t, bool* ok) {
  obk_handle* h = obk_create("strtab", nullptr);
  obk_make_writable_in_memory(h);
  *ok = _obk_elf_strpool_emit(h, t);
  const int64_t size = obk_tell(h);
  std::string out(static_cast<size_t>(size), '\0');
  obk_seek(h, 0, SEEK_SET);
  h->direction = OBK_BOTH_DIRECTION;
  obk_read(out.data(), size, h);
  obk_close_no_write(h);
  return out;
}

}  // namespace elfout_test
