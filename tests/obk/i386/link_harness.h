#pragma once
// A small i386 link for the back-end tests: clang objects of
// tests/fixtures/link/i386 entered into an x86 link table (their globals
// defined or referenced as the ELF symbol adding would leave them), the
// relocation checks run, every allocated section given an address of its
// own, and sections relocated through the back end's hook.  What the
// sizing pass would decide (GOT offsets, section sizes) the tests set.
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "../link/link_test_util.h"
#include "obk/i386/x86_link.h"

namespace i386link {

std::string fixture(const std::string& name);
// The text with the fixtures' directory taken out of file names.
std::string plain(std::string text);

class Harness {
 public:
  explicit Harness(int output_kind = OBK_LINK_EXECUTABLE);
  ~Harness();

  obk_link_info& info() { return link_.info; }
  elf_x86_link_table* htab() const { return elf_x86_table(&link_.info); }
  obk_handle* output() const { return link_.out.h; }

  // Opens a fixture, enters its globals and chains it into the link.
  obk_handle* add(const std::string& name);
  // The link set-up of the i386 records (dynamic owner, GOT and IFUNC
  // sections): whether it gave the link its dynamic owner.  The form
  // returning the set-up's result, the input carrying the merged
  // properties.
  bool setup();
  obk_handle* setup_properties();
  // The relocation records of a section, loaded once and kept: tests may
  // change them before the checks run.
  elf_internal_rela* relocs(obk_handle* input, const char* section);
  // The kept record at an offset (null when none), and a record given
  // another type (the ia16 kinds and gas's R_386_GOT32X, which the LLVM
  // assembler does not write).
  elf_internal_rela* record(obk_handle* input, const char* section, uint32_t offset);
  void retype(obk_handle* input, const char* section, uint32_t offset, unsigned type);
  // The relocation checks of every input; keep_memory as the link asks.
  bool scan(bool keep_memory = true);
  // Addresses for every allocated section from base on (TLS sections kept
  // together, the link's TLS segment), linker-made sections given zeroed
  // contents of their size.  A section named in fixed gets that address.
  void place(uint32_t base = 0x10000, const std::map<std::string, uint32_t>& fixed = {});
  // Relocates one section; its contents stay readable through contents().
  bool relocate(obk_handle* input, const char* section);
  std::vector<uint8_t>& contents(obk_handle* input, const char* section);

  obk_section* section(obk_handle* input, const char* name) const;
  obk_elf_link_hash_entry* sym(const char* name) const;
  uint32_t address_of(const char* symbol) const;
  uint32_t address_of(obk_handle* input, const char* section) const;

 private:
  linktest::Link link_;
  obk_link_callbacks callbacks_;
  std::vector<linktest::Input*> inputs_;
  std::map<std::pair<obk_handle*, std::string>, std::vector<uint8_t>> contents_;
};

// What the link told its callbacks (linktest::calls()): "message TEXT" for
// the driver's messages ("%P" shown as "LD", "%F" and "%X" dropped),
// "undefined NAME SECTION+OFFSET error|warning", "overflow NAME KIND
// SECTION+OFFSET", and the map lines of linktest.

// Little-endian readers of a buffer.
uint32_t word_at(const std::vector<uint8_t>& b, uint32_t offset);
std::vector<uint8_t> bytes_at(const std::vector<uint8_t>& b, uint32_t offset, uint32_t count);

}  // namespace i386link
