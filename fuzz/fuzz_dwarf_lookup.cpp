// Fuzz target: the line lookup.  The input is a count byte, that many
// little-endian 32-bit addresses, then an ELF image.  Each address is looked
// up as locus does (every section that holds it, then the inlined callers);
// the first symbols are also looked up by symbol.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "fuzz/obk_quiet.h"
#include "obk/obk_dwarf.h"

namespace {

constexpr size_t kMostAddresses = 16;
// Bounds the walk up the inlined callers, so a chain that keeps reporting another caller still
// ends.
constexpr int kMostCallers = 256;

struct Lookup {
  obk_handle* file;
  obk_symbol** symbols;
  uint32_t address;
  bool found;
};

void ask_section(obk_handle* file, obk_section* section, void* data) {
  auto* lookup = static_cast<Lookup*>(data);
  // This callback returns nothing and so cannot stop the section walk; after the first hit, the
  // flag makes the remaining calls do nothing.
  if (lookup->found || (section->flags & OBK_SEC_ALLOC) == 0) return;
  const uint32_t vma = section->vma;
  // The end is summed in 64 bits: a section at 0xfffffff0 of size 0x20 ends at 0x100000010 instead
  // of wrapping to 0x10, so address 0xfffffff8 still counts as inside.
  if (lookup->address < vma || uint64_t{lookup->address} >= uint64_t{vma} + section->size) return;
  const char* name = nullptr;
  const char* function = nullptr;
  uint32_t line = 0, discriminator = 0;
  lookup->found = file->target->find_nearest_line(file, lookup->symbols, section,
                                                  lookup->address - vma, &name, &function,
                                                  &line, &discriminator);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The static initialiser runs the library setup once, on the first input.
  static bool ready = [] {
    fuzz::setup_obk("fuzz_dwarf_lookup");
    return true;
  }();
  (void)ready;
  if (size < 1) return 0;
  // The remainder keeps the count within 0 to 16: a byte of 20 gives 3, so the addresses fill
  // bytes 1 to 12 and the image starts at byte 13.
  const size_t count = data[0] % (kMostAddresses + 1);
  if (size < 1 + 4 * count) return 0;
  std::vector<uint32_t> addresses;
  for (size_t i = 0; i < count; ++i) {
    const uint8_t* p = data + 1 + 4 * i;
    addresses.push_back(uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 |
                        uint32_t{p[3]} << 24);
  }
  obk_handle* file = fuzz::open_object(data + 1 + 4 * count, size - 1 - 4 * count);
  if (file == nullptr) return 0;
  file->file_flags |= OBK_FILE_DECOMPRESS;

  obk_symbol** symbols = nullptr;
  int32_t symbol_count = 0;
  const int32_t bound = obk_symtab_bound(file);
  if (bound > 0) {
    symbols = static_cast<obk_symbol**>(std::calloc(1, static_cast<size_t>(bound)));
    // A failed allocation becomes -1 and shares the cleanup below with a failed or empty read, so
    // a positive count implies a non-null table.
    symbol_count = symbols != nullptr ? obk_read_symbols(file, symbols) : -1;
    if (symbol_count <= 0) {
      std::free(symbols);
      symbols = nullptr;
    }
  }
  for (uint32_t address : addresses) {
    Lookup lookup{file, symbols, address, false};
    obk_map_over_sections(file, ask_section, &lookup);
    const char* name = nullptr;
    const char* function = nullptr;
    uint32_t line = 0;
    // Testing found first means callers are requested only after a successful line lookup.
    for (int i = 0; lookup.found && i < kMostCallers &&
                    file->target->find_inliner_info(file, &name, &function, &line);
         ++i) {
    }
  }
  for (int32_t i = 0; i < symbol_count && i < 4; ++i) {
    const char* name = nullptr;
    uint32_t line = 0;
    file->target->find_line(file, symbols, symbols[i], &name, &line);
  }
  std::free(symbols);
  obk_close(file);
  return 0;
}
