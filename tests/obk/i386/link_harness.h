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
  // target: the vector the output and the inputs are opened with (the
  // default one when null).
  explicit Harness(int output_kind = OBK_LINK_EXECUTABLE, const obk_target* target = nullptr);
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
  // The dynamic sections a dynamic link makes before the link set-up
  // (.interp, .dynsym, .dynstr, .dynamic, .plt, .rel.plt, the GOT
  // sections, .dynbss, .data.rel.ro and their relocation sections), in the
  // first input, which becomes the link's dynamic owner.
  void dynamic();
  // Opens a shared library and defines its dynamic symbols as symbol
  // adding would: an entry that was referenced gets a .dynsym slot.
  obk_handle* add_shared(const std::string& name);
  // The adjustment of every symbol that the ELF linker hands to the back
  // end (each input section its own output section by then), then the back
  // end's sizing of the dynamic sections.
  bool adjust();
  bool size();
  // The back end's finishing of one symbol: the output symbol it leaves
  // (its value the symbol's address, its section index 1 before).
  elf_raw_symbol finish(const char* name);
  bool finish(obk_elf_link_hash_entry* h, elf_raw_symbol* sym);
  bool finish_sections();
  // The linker-made section of that name in the dynamic owner.
  obk_section* made(const char* name) const;
  // The relocation records of the relocation section's contents.
  std::vector<elf_internal_rela> records(const obk_section* rel) const;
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
  const obk_target* target_;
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

// A parameterised case's name for test listings: its description with every
// character that a test name cannot hold turned into "_".
std::string test_name(const std::string& description);

}  // namespace i386link
