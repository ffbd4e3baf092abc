// The configured target list, the default target, the alias table of
// configuration triplets, target lookup by name, and the shared stubs that
// are not templates.
#include <cstdlib>
#include <cstring>
#include <string>

#include "obk/obk.h"
#include "support/filenames.h"

// Resolves a target name to its description: exact names in the active list come first, then the
// wildcard aliases. obk_lookup_target puts the environment variable and the default in front of
// that search and records the outcome in the handle, and obk_target_info builds on it to report
// byte order, symbol prefix and architecture. The active list and the default are shared by the
// whole process and changed without a lock. Loops over a target list stop at its null entry, so a
// list must end with one.
const obk_target* const obk_target_list[OBK_TARGET_LIST_SIZE + 1] = {
    &elf32_i386_vec, &msdos_vec,   &i386_aout_vec, &elf32_le_vec,
    &elf32_be_vec,   &srec_vec,    &symbolsrec_vec, &verilog_vec,
    &tekhex_vec,     &binary_vec,  &ihex_vec,       nullptr,
};

// The first matching pattern wins, so order counts. A null target means that the entry shares the
// next target given further down: "i[3-7]86-*-beoself*" takes the one of "i[3-7]86-*-beos*".
// Inserting a line between such neighbours can change what the earlier one resolves to.
const obk_target_alias obk_target_alias_table[] = {
    {"i[3-7]86-*-elf*", nullptr},
    {"i[3-7]86-*-rtems*", &elf32_i386_vec},
    {"i[3-7]86-*-kaos*", &elf32_i386_vec},
    {"i[3-7]86-*-nto*", &elf32_i386_vec},
    {"i[3-7]86-*-aros*", &elf32_i386_vec},
    {"i[3-7]86-*-dicos*", &elf32_i386_vec},
    {"i[3-7]86-*-dragonfly*", &elf32_i386_vec},
    {"i[3-7]86-*-netbsdelf*", nullptr},
    {"i[3-7]86-*-netbsd*-vesk*", nullptr},
    {"i[3-7]86-*-knetbsd*-vesk", &elf32_i386_vec},
    {"i[3-7]86-*-openbsd*", &elf32_i386_vec},
    {"i[3-7]86-*-linux-*", &elf32_i386_vec},
    {"i[3-7]86-*-redox*", &elf32_i386_vec},
    {"i[3-7]86-*-lynxos*", &elf32_i386_vec},
    {"i[3-7]86-*-vesk*", &elf32_i386_vec},
    {"i[3-7]86-*-msdos*", &i386_aout_vec},
    {"i[3-7]86-*-moss*", &elf32_i386_vec},
    {"i[3-7]86-*-beoself*", nullptr},
    {"i[3-7]86-*-beos*", &elf32_i386_vec},
    {"i[3-7]86-*-rdos*", &elf32_i386_vec},
    {"i[3-7]86-*-chaos", &elf32_i386_vec},
    {"ia16-*-elf", &elf32_i386_vec},
    {"ia16-*-elf", &elf32_i386_vec},
};
const int obk_target_alias_count =
    static_cast<int>(sizeof obk_target_alias_table / sizeof obk_target_alias_table[0]);

namespace {

// Never null, because installing a null list brings back the built-in one.
const obk_target* const* active_list = obk_target_list;
const obk_target* default_target = nullptr;  // null: the first of the active list

}  // namespace

const obk_target* const* obk_active_target_list() { return active_list; }

// The previous list is returned so that a caller can put it back later. The new list is not copied
// and must outlive its use.
const obk_target* const* _obk_install_target_list(const obk_target* const* list) {
  const obk_target* const* old = active_list;
  active_list = list != nullptr ? list : obk_target_list;
  return old;
}

// Without an explicit default, installing another list also changes the default target.
const obk_target* obk_default_target() {
  return default_target != nullptr ? default_target : active_list[0];
}

void _obk_set_default_target(const obk_target* target) { default_target = target; }

// Real target names are tried before the patterns, so an alias cannot hide a target.
const obk_target* _obk_find_target_by_name(const char* name) {
  for (const obk_target* const* t = active_list; *t != nullptr; ++t)
    if (std::strcmp((*t)->name, name) == 0) return *t;
  for (int i = 0; i < obk_target_alias_count; ++i) {
    if (filename_pattern_match(obk_target_alias_table[i].pattern, name, 0) != 0) continue;
    // The search starts at the matching entry itself and moves down past null targets. If none
    // follows, the name is reported as a bad target.
    for (int j = i; j < obk_target_alias_count; ++j)
      if (obk_target_alias_table[j].target != nullptr) return obk_target_alias_table[j].target;
    break;
  }
  obk_set_error(OBK_ERR_BAD_TARGET);
  return nullptr;
}

// Naming the current default succeeds without a search, even if that target is not in the active
// list. A failed search leaves the default as it was.
bool obk_choose_default_target(const char* name) {
  if (std::strcmp(obk_default_target()->name, name) == 0) return true;
  const obk_target* t = _obk_find_target_by_name(name);
  if (t == nullptr) return false;
  default_target = t;
  return true;
}

// A null name falls back on VESKTARGET, and an unset variable or the word "default" selects the
// default target. When a given name is not found, the handle keeps its old target, but
// target_defaulted is already cleared.
const obk_target* obk_lookup_target(const char* name, obk_handle* handle) {
  if (name == nullptr) name = std::getenv("VESKTARGET");
  if (name != nullptr && std::strcmp(name, "default") != 0) {
    if (handle != nullptr) handle->target_defaulted = 0;
    const obk_target* t = _obk_find_target_by_name(name);
    if (t != nullptr && handle != nullptr) handle->target = t;
    return t;
  }
  const obk_target* t = obk_default_target();
  if (handle != nullptr) {
    handle->target = t;
    handle->target_defaulted = 1;
  }
  return t;
}

// Compares the text with the tail of each name. "x86-64" matches "i386:x86-64" because a colon
// stands before it, while "86-64" does not, because an 'x' does. Without a match, found is left
// untouched.
bool _obk_match_arch_in_list(const char* text, const char** names, const char** found) {
  size_t n = std::strlen(text);
  for (const char** p = names; *p != nullptr; ++p) {
    const char* name = *p;
    size_t len = std::strlen(name);
    if (len < n) continue;
    // The text must end the name and start it or follow a ':'.
    const char* at = name + (len - n);
    if (std::strcmp(at, text) != 0) continue;
    if (at == name || at[-1] == ':') {
      *found = name;
      return true;
    }
  }
  return false;
}

const obk_target* obk_target_info(const char* name, obk_handle* handle, int* is_bigendian,
                                  int* underscoring, const char** default_arch) {
  // The outputs get neutral values before the lookup, so they are defined even when it fails.
  if (is_bigendian != nullptr) *is_bigendian = 0;
  if (underscoring != nullptr) *underscoring = -1;
  if (default_arch != nullptr) *default_arch = nullptr;
  const obk_target* t = obk_lookup_target(name, handle);
  if (t == nullptr) return nullptr;
  if (is_bigendian != nullptr) *is_bigendian = t->byteorder == OBK_ENDIAN_BIG ? 1 : 0;
  if (underscoring != nullptr) *underscoring = t->symbol_leading_char;
  if (default_arch != nullptr) {
    const char** names = obk_arch_names();
    if (names == nullptr) return t;
    // Only what follows the first dash is tried as an architecture. For "elf32-i386-vesk" the loop
    // tries "i386-vesk", then drops the last piece and tries "i386". It stops with a null result
    // once no dash is left to cut at.
    const char* dash = std::strchr(t->name, '-');
    std::string part = dash != nullptr ? std::string(dash + 1) : std::string(t->name);
    if (part.size() > 49) part.resize(49);  // the 50-byte buffer of the lookup
    const char* found = nullptr;
    while (!_obk_match_arch_in_list(part.c_str(), names, &found)) {
      size_t cut = part.rfind('-');
      if (cut == std::string::npos) break;
      part.resize(cut);
    }
    *default_arch = found;
    // Only the array is released here; default_arch may still point to one of the strings it
    // listed.
    std::free(names);
  }
  return t;
}

// The caller frees the array but not the names, which belong to the targets.
const char** obk_target_names() {
  uint32_t n = 0;
  while (active_list[n] != nullptr) ++n;
  auto** names = static_cast<const char**>(obk_checked_malloc_array(n + 1, sizeof(char*)));
  if (names == nullptr) return nullptr;
  uint32_t k = 0;
  for (uint32_t i = 0; i < n; ++i) {
    // A list may hold its first target again further on, and that one is named once: A, B, A gives
    // A, B. Other repeats are kept.
    if (i > 0 && active_list[i] == active_list[0]) continue;
    names[k++] = active_list[i]->name;
  }
  names[k] = nullptr;
  return names;
}

// The walk ends at the first target for which the callback returns nonzero. Finding none sets no
// error here.
const obk_target* obk_find_target_if(int (*func)(const obk_target*, void*), void* data) {
  for (const obk_target* const* t = active_list; *t != nullptr; ++t)
    if (func(*t, data) != 0) return *t;
  return nullptr;
}

const char* obk_flavour_name(obk_flavour flavour) {
  static const char* const names[] = {
      "unknown file format", "a.out", "COFF", "ECOFF", "XCOFF", "ELF", "Tekhex",
      "Srec", "Verilog", "Ihex", "SOM", "OS9K", "Versados", "MSDOS", "Ovax", "Evax",
      "mmo", "MACH_O", "PEF", "PEF_XLIB", "SYM"};
  // The names are indexed by the enum value, so their order must follow the enum; a value outside
  // the range aborts instead of reading past the array.
  if (flavour < 0 || flavour > obk_target_sym_flavour)
    _obk_abort_internal("obk/targets", __LINE__, "obk_flavour_name");
  return names[flavour];
}

// ---------------------------------------------------------------------------
// Shared stubs with fixed signatures.

int32_t _obk_stub_reloc_bound_empty(obk_handle*, obk_section*) {
  // Room for one pointer, which is the null terminator that _obk_stub_read_relocs_empty stores.
  return static_cast<int32_t>(sizeof(obk_reloc_entry*));
}

int32_t _obk_stub_read_relocs_empty(obk_handle*, obk_section*, obk_reloc_entry** relocs,
                                    obk_symbol**) {
  relocs[0] = nullptr;
  return 0;
}

void _obk_stub_set_relocs_nothing(obk_handle*, obk_section*, obk_reloc_entry**, uint32_t) {}

const obk_target* _obk_stub_wrong_format(obk_handle*) {
  obk_set_error(OBK_ERR_WRONG_FORMAT);
  return nullptr;
}

bool _obk_init_private_section_data_true(obk_handle*, obk_section*, obk_handle*, obk_section*,
                                         obk_link_info*) {
  return true;
}
