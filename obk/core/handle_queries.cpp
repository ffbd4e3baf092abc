// Small questions asked of a handle that belong to no one format:
// relocation counts and reading through the target, file flags, the start
// address, address printing and parsing, core-file queries, and demangling a
// symbol as its file would present it.  The questions whose answers are ELF
// values (address width, gp values, page sizes, recorded segments, the
// ELF-class conversion of sections) are answered by the ELF code
// (obk/elf/elf_handle_queries.cpp).
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "obk/obk_link.h"
#include "support/demangle.h"
#include "support/filenames.h"

// ---------------------------------------------------------------------------
// Relocations and flags

int32_t obk_reloc_array_bound(obk_handle* h, obk_section* s) {
  // The format must already be settled as an object file. Failure is -1, so a caller has to test
  // the sign before using the answer as a size.
  if (h->format != obk_object) {
    obk_set_error(OBK_ERR_INVALID_OP);
    return -1;
  }
  return h->target->reloc_bound(h, s);
}

int32_t obk_read_section_relocs(obk_handle* h, obk_section* s, obk_reloc_entry** relocs,
                                obk_symbol** symbols) {
  if (h->format != obk_object) {
    obk_set_error(OBK_ERR_INVALID_OP);
    return -1;
  }
  return h->target->read_relocs(h, s, relocs, symbols);
}

// Refuses handles open for reading, but not one fresh from obk_create, whose direction is still
// OBK_NO_DIRECTION.
bool obk_set_file_flags(obk_handle* h, uint32_t flags) {
  if (h->format != obk_object) {
    obk_set_error(OBK_ERR_WRONG_FORMAT);
    return false;
  }
  if (h->direction == OBK_READ_DIRECTION) {
    obk_set_error(OBK_ERR_INVALID_OP);
    return false;
  }
  // Only the low 20 bits are kept: 0x100012 is stored as 0x12.
  h->file_flags = flags & 0xfffff;
  // Every requested bit must be one the target knows. With object_flags 0x13, a request of 0x05
  // leaves 0x01 after the mask and is refused.
  if ((flags & h->target->object_flags) != flags) {
    obk_set_error(OBK_ERR_INVALID_OP);
    return false;
  }
  return true;
}

uint8_t* obk_relocated_section_contents(obk_handle* output, obk_link_info* info,
                                        obk_link_order* order, uint8_t* buffer,
                                        bool relocatable, obk_symbol** symbols) {
  // For an indirect order the work goes to the target of the file that owns the input section,
  // which may differ from the output's; the output handle is still what gets passed. The order's
  // type is tested first because u.indirect is meaningful only for that type.
  obk_handle* owner = output;
  if (order->type == obk_indirect_link_order && order->u.indirect.section->owner != nullptr)
    owner = order->u.indirect.section->owner;
  return owner->target->relocated_section_contents(output, info, order, buffer, relocatable,
                                                   symbols);
}

// ---------------------------------------------------------------------------
// Addresses

bool obk_store_start_address(obk_handle* h, uint32_t address) {
  h->start_address = address;
  return true;
}

int obk_format_address(obk_handle*, char* buffer, uint32_t value) {
  // The buffer needs nine bytes, eight digits and the terminator: 0x1234 becomes "00001234" and
  // the result is 8.
  return std::snprintf(buffer, 9, "%08lx", static_cast<unsigned long>(value));
}

int obk_print_address(obk_handle*, std::FILE* stream, uint32_t value) {
  return std::fprintf(stream, "%08lx", static_cast<unsigned long>(value));
}

// strtoul as a 32-bit host gives it: values that do not fit 32 bits
// saturate to all ones with ERANGE rather than losing their high bits.
uint32_t obk_parse_address(const char* text, char** end, int base) {
  // p serves only to find the sign; strtoull skips the same white space again for itself and sets
  // *end.
  const char* p = text;
  while (*p == ' ' || (*p >= '\t' && *p <= '\r')) ++p;
  bool negative = *p == '-';
  // strtoull sets errno on failure but does not clear it on success, so an old ERANGE would look
  // like an overflow here.
  errno = 0;
  unsigned long long value = std::strtoull(text, end, base);
  if (errno == ERANGE) return 0xffffffffu;
  // strtoull negates in 64 bits, so "-1" arrives as all ones. Negating it back gives magnitude 1,
  // which fits, and the result is 0xffffffff with errno 0. "4294967296" is one past the limit and
  // saturates with ERANGE.
  unsigned long long magnitude = negative ? 0 - value : value;
  if (magnitude > 0xffffffffull) {
    errno = ERANGE;
    return 0xffffffffu;
  }
  return static_cast<uint32_t>(value);
}

// ---------------------------------------------------------------------------
// Core files

const char* obk_core_command(obk_handle* h) {
  if (h->format != obk_core) {
    obk_set_error(OBK_ERR_INVALID_OP);
    return nullptr;
  }
  return h->target->core_failing_command(h);
}

// Zero is the answer for a handle that is not a core file, so the error code tells that case apart
// from a zero given by the target.
int obk_core_signal(obk_handle* h) {
  if (h->format != obk_core) {
    obk_set_error(OBK_ERR_INVALID_OP);
    return 0;
  }
  return h->target->core_failing_signal(h);
}

int obk_core_pid(obk_handle* h) {
  if (h->format != obk_core) {
    obk_set_error(OBK_ERR_INVALID_OP);
    return 0;
  }
  return h->target->core_pid(h);
}

bool obk_core_file_matches_executable(obk_handle* core, obk_handle* exec) {
  // Both formats are checked before the target is asked, so its function can rely on a core file
  // and an object file.
  if (core->format != obk_core || exec->format != obk_object) {
    obk_set_error(OBK_ERR_WRONG_FORMAT);
    return false;
  }
  return core->target->core_matches_executable(core, exec);
}

// Compares just the last path components: "/usr/bin/foo" matches "./foo". Where either name is
// missing there is nothing to contradict a match, so the answer is true.
bool _obk_plain_core_matches_executable(obk_handle* core, obk_handle* exec) {
  if (core == nullptr || exec == nullptr) return true;
  const char* command = core->target->core_failing_command(core);
  const char* name = obk_get_filename(exec);
  if (command == nullptr || name == nullptr) return true;
  const char* core_base = std::strrchr(command, '/');
  const char* exec_base = std::strrchr(name, '/');
  core_base = core_base != nullptr ? core_base + 1 : command;
  exec_base = exec_base != nullptr ? exec_base + 1 : name;
  return filename_compare(core_base, exec_base) == 0;
}

// ---------------------------------------------------------------------------
// Demangling

char* obk_demangle_symbol(obk_handle* h, const char* name, int options) {
  // The name is peeled from the front and back and only the stem is demangled. If "_Z3foov" gives
  // "foo()", then "._Z3foov@V1" gives ".foo()@V1". The target's leading character is dropped for
  // good, while the dots and the suffix are put back. A string returned is on the heap and the
  // caller's to free.
  bool dropped_leading = false;
  if (h != nullptr && h->target->symbol_leading_char != 0 &&
      static_cast<unsigned char>(name[0]) == h->target->symbol_leading_char) {
    ++name;
    dropped_leading = true;
  }
  const char* whole = name;  // behind the leading character
  while (*name == '.' || *name == '$') ++name;
  size_t prefix_length = static_cast<size_t>(name - whole);

  // The first '@' starts the suffix, so in "foo@@V2" all of "@@V2" is set aside.
  const char* suffix = std::strchr(name, '@');
  char* stem = nullptr;
  if (suffix != nullptr) {
    size_t n = static_cast<size_t>(suffix - name);
    stem = static_cast<char*>(obk_checked_malloc(static_cast<uint32_t>(n + 1)));
    if (stem == nullptr) return nullptr;
    std::memcpy(stem, name, n);
    stem[n] = '\0';
  }
  char* result = demangle_symbol(stem != nullptr ? stem : name, options);
  std::free(stem);

  if (result == nullptr) {
    // Null tells the caller to go on using its own name. Once a leading character was dropped,
    // that name is no longer right, so a copy without it is returned: "_main" gives "main" where
    // the target leads with '_'.
    if (!dropped_leading) return nullptr;
    size_t n = std::strlen(whole);
    auto copy = static_cast<char*>(obk_checked_malloc(static_cast<uint32_t>(n + 1)));
    if (copy != nullptr) std::memcpy(copy, whole, n + 1);
    return copy;
  }
  if (prefix_length == 0 && suffix == nullptr) return result;

  size_t result_length = std::strlen(result);
  size_t suffix_length = suffix != nullptr ? std::strlen(suffix) : 0;
  auto joined = static_cast<char*>(obk_checked_malloc(
      static_cast<uint32_t>(prefix_length + result_length + suffix_length + 1)));
  if (joined != nullptr) {
    std::memcpy(joined, whole, prefix_length);
    std::memcpy(joined + prefix_length, result, result_length);
    if (suffix_length != 0) std::memcpy(joined + prefix_length + result_length, suffix, suffix_length);
    joined[prefix_length + result_length + suffix_length] = '\0';
  }
  // The demangled text has been copied or the allocation failed; either way it is no longer
  // needed.
  std::free(result);
  return joined;
}
