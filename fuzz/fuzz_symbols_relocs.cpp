// Fuzz target: symbol and relocation reading.  A recognised object's
// symbols are read and described, each section's relocations are read and
// applied to a copy of the section's contents, and the dynamic symbols and
// relocations are read too, and the synthetic PLT symbols made from them.
// The file's private data and its symbols are dumped (to nowhere).
// On a second opening, the debugging sections are read with their
// relocations applied through the temporary link of the file with itself,
// the stabs are searched, and the debug-link, alternate-link and build-id
// records are read.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "fuzz/obk_quiet.h"
#include "obk/obk_symbols.h"

namespace {

// Reads the table that a bound of `bound` bytes was given for; null when
// the bound is an error.  The caller frees.
obk_symbol** symbol_array(int32_t bound) {
  if (bound <= 0) return nullptr;
  return static_cast<obk_symbol**>(std::calloc(1, static_cast<size_t>(bound)));
}

std::FILE* nowhere() {
  static std::FILE* f = std::fopen("/dev/null", "w");
  return f;
}

void describe_symbols(obk_handle* file, obk_symbol** symbols, int32_t count) {
  for (int32_t i = 0; i < count; ++i) {
    obk_symbol* symbol = symbols[i];
    if (symbol == nullptr) std::abort();  // a count larger than the table
    obk_symbol_info info{};
    file->target->symbol_info(file, symbol, &info);
    file->target->print_symbol(file, nowhere(), symbol, obk_print_symbol_all);
    bool hidden = false;
    file->target->symbol_version_string(file, symbol, &hidden);
    obk_symbol_is_local_label(file, symbol);
  }
}

void apply_relocations(obk_handle* file, obk_section* section, obk_symbol** symbols) {
  const int32_t bound = file->target->reloc_bound(file, section);
  if (bound <= 0) return;
  std::vector<obk_reloc_entry*> relocs(static_cast<size_t>(bound) / sizeof(obk_reloc_entry*) + 1);
  const int32_t count = file->target->read_relocs(file, section, relocs.data(), symbols);
  // Relocations are applied to contents that the file holds.
  if (count <= 0 || (section->flags & OBK_SEC_HAS_CONTENTS) == 0) return;
  uint8_t* contents = nullptr;
  if (!obk_get_full_section_contents(file, section, &contents)) return;
  for (int32_t i = 0; i < count; ++i) {
    obk_reloc_entry* entry = relocs[static_cast<size_t>(i)];
    if (entry == nullptr || entry->sym_ptr_ptr == nullptr || *entry->sym_ptr_ptr == nullptr)
      continue;
    if (contents == nullptr) break;
    char* message = nullptr;
    obk_apply_reloc_to_data(file, entry, contents, section, nullptr, &message);
  }
  std::free(contents);
}

void read_everything(obk_handle* file) {
  obk_symbol** symbols = symbol_array(obk_symtab_bound(file));
  const int32_t count = symbols != nullptr ? obk_read_symbols(file, symbols) : 0;
  describe_symbols(file, symbols, count);
  for (obk_section* s = file->sections; s != nullptr; s = s->next)
    apply_relocations(file, s, symbols);

  obk_symbol** dynamic = symbol_array(file->target->dynamic_symtab_bound(file));
  const int32_t dynamic_count =
      dynamic != nullptr ? file->target->read_dynamic_symbols(file, dynamic) : 0;
  describe_symbols(file, dynamic, dynamic_count);
  const int32_t dynamic_bound = file->target->dynamic_reloc_bound(file);
  if (dynamic_bound > 0 && dynamic != nullptr) {
    std::vector<obk_reloc_entry*> relocs(static_cast<size_t>(dynamic_bound) /
                                         sizeof(obk_reloc_entry*) + 1);
    file->target->read_dynamic_relocs(file, relocs.data(), dynamic);
  }
  obk_symbol* synthetic = nullptr;
  const int32_t synthetic_count = file->target->synthetic_symbols(
      file, count, symbols, dynamic_count, dynamic, &synthetic);
  for (int32_t i = 0; i < synthetic_count && synthetic != nullptr; ++i) {
    obk_symbol_info info{};
    file->target->symbol_info(file, &synthetic[i], &info);
    file->target->print_symbol(file, nowhere(), &synthetic[i], obk_print_symbol_all);
  }
  file->target->print_private_data(file, nowhere());
  std::free(synthetic);
  std::free(dynamic);
  std::free(symbols);
}

// Runs on a fresh opening: a section's relocations keep pointing into the
// symbol array they were first read with, which read_everything frees.
void read_debugging_sections(obk_handle* file) {
  for (obk_section* s = file->sections; s != nullptr; s = s->next)
    if ((s->flags & OBK_SEC_DEBUGGING) != 0 && (s->flags & OBK_SEC_HAS_CONTENTS) != 0)
      std::free(obk_simple_relocated_contents(file, s, nullptr, nullptr));

  obk_symbol** symbols = symbol_array(obk_symtab_bound(file));
  if (symbols != nullptr && obk_read_symbols(file, symbols) < 0) symbols[0] = nullptr;
  void* state = nullptr;
  for (obk_section* s = file->sections; s != nullptr; s = s->next) {
    for (uint32_t offset : {0u, 1u, s->size / 2, s->size}) {
      bool found = false;
      const char* name = nullptr;
      const char* function = nullptr;
      uint32_t line = 0;
      if (!_obk_stab_nearest_line(file, symbols, s, offset, &found, &name, &function, &line,
                                  &state))
        break;
    }
  }

  uint32_t crc = 0;
  std::free(obk_get_debug_link(file, &crc));
  uint32_t id_length = 0;
  uint8_t* id = nullptr;
  std::free(obk_get_alt_debug_link(file, &id_length, &id));
  std::free(id);
  _obk_get_build_id(file);
  // The stab relocations point into the symbols: the file goes first.
  obk_close(file);
  std::free(symbols);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::setup_obk("symbols");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The i386 vector found by probing, then the generic little-endian ELF
  // vector, whose symbol operations differ (synthetic PLT symbols).
  for (const char* target : {static_cast<const char*>(nullptr), "elf32-little"}) {
    obk_handle* file = fuzz::open_object(data, size, target);
    if (file == nullptr) continue;
    read_everything(file);
    obk_close(file);
    if (obk_handle* again = fuzz::open_object(data, size, target)) read_debugging_sections(again);
  }
  return 0;
}
