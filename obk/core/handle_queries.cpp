// Small questions asked of a handle that belong to no one format:
// relocation counts and reading through the target, file flags, address
// width, the gp values and page sizes of ELF files, address printing and
// parsing, recorded segments, the ELF-class conversion of section sizes and
// contents, core-file queries, and demangling a symbol as its file would
// present it.
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "obk/elf.h"
#include "obk/obk_link.h"
#include "obk/obk_symbols.h"
#include "support/demangle.h"
#include "support/filenames.h"

namespace {

bool is_elf(const obk_handle* h) {
  return h->target->flavour == obk_target_elf_flavour;
}

bool is_elf_object(const obk_handle* h) {
  return h->format == obk_object && is_elf(h) && h->format_data != nullptr;
}

obk_elf_backend_data* writable_backend(const obk_target* t) {
  // The records are process-wide data of the library (never const
  // objects); the page-size setters change them on purpose.
  return static_cast<obk_elf_backend_data*>(const_cast<void*>(t->backend_data));
}

unsigned elf_class_of(const obk_handle* h) { return get_elf_backend_data(h)->s->elfclass; }

}  // namespace

// ---------------------------------------------------------------------------
// Relocations and flags

int32_t obk_reloc_array_bound(obk_handle* h, obk_section* s) {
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

bool obk_set_file_flags(obk_handle* h, uint32_t flags) {
  if (h->format != obk_object) {
    obk_set_error(OBK_ERR_WRONG_FORMAT);
    return false;
  }
  if (h->direction == OBK_READ_DIRECTION) {
    obk_set_error(OBK_ERR_INVALID_OP);
    return false;
  }
  h->file_flags = flags & 0xfffff;
  if ((flags & h->target->object_flags) != flags) {
    obk_set_error(OBK_ERR_INVALID_OP);
    return false;
  }
  return true;
}

uint8_t* obk_relocated_section_contents(obk_handle* output, obk_link_info* info,
                                        obk_link_order* order, uint8_t* buffer,
                                        bool relocatable, obk_symbol** symbols) {
  obk_handle* owner = output;
  if (order->type == obk_indirect_link_order && order->u.indirect.section->owner != nullptr)
    owner = order->u.indirect.section->owner;
  return owner->target->relocated_section_contents(output, info, order, buffer, relocatable,
                                                   symbols);
}

// ---------------------------------------------------------------------------
// Addresses and ELF values

unsigned obk_address_size(obk_handle* h) {
  if (is_elf(h)) return get_elf_backend_data(h)->s->arch_size;
  return obk_address_bits(h) <= 32 ? 32 : 64;
}

int obk_sign_extends_addresses(obk_handle* h) {
  if (is_elf(h)) return (get_elf_backend_data(h)->flags & ELF_BED_SIGN_EXTEND_VMA) ? 1 : 0;
  static const char* const sign_extending[] = {
      "pe-i386",   "pei-i386",  "pe-x86-64",      "pei-x86-64", "pe-arm-wince-little",
      "pei-arm-wince-little", "aixcoff-rs6000", "aix5coff64-rs6000"};
  const char* name = h->target->name;
  for (const char* known : sign_extending)
    if (std::strcmp(name, known) == 0) return 1;
  if (std::strncmp(name, "coff-go32", 9) == 0) return 1;
  if (std::strncmp(name, "mach-o", 6) == 0) return 0;
  obk_set_error(OBK_ERR_WRONG_FORMAT);
  return -1;
}

bool obk_store_start_address(obk_handle* h, uint32_t address) {
  h->start_address = address;
  return true;
}

// No ECOFF format is configured, so ELF objects are the only ones with gp
// values.
uint32_t obk_get_gp_size(obk_handle* h) {
  return is_elf_object(h) ? elf_tdata(h)->gp_size : 0;
}

void obk_set_gp_size(obk_handle* h, uint32_t size) {
  if (is_elf_object(h)) elf_tdata(h)->gp_size = size;
}

uint32_t _obk_gp_value_of(obk_handle* h) {
  if (h == nullptr || !is_elf_object(h)) return 0;
  return elf_tdata(h)->gp;
}

void _obk_set_gp_value(obk_handle* h, uint32_t value) {
  if (h == nullptr) _obk_abort_internal(__FILE__, __LINE__, "_obk_set_gp_value");
  if (is_elf_object(h)) elf_tdata(h)->gp = value;
}

bool obk_use_alt_machine_code(obk_handle* h, int which) {
  if (!is_elf(h) || h->format_data == nullptr) return false;
  const obk_elf_backend_data* bed = get_elf_backend_data(h);
  uint32_t code;
  switch (which) {
    case 0: code = bed->elf_machine_code; break;
    case 1: code = bed->elf_machine_alt1; break;
    case 2: code = bed->elf_machine_alt2; break;
    default: return false;
  }
  if (which != 0 && code == 0) return false;
  elf_tdata(h)->elf_header.e_machine = static_cast<uint16_t>(code);
  return true;
}

namespace {

const obk_target* elf_target_named(const char* name) {
  const obk_target* t = obk_lookup_target(name, nullptr);
  if (t == nullptr || t->flavour != obk_target_elf_flavour || t->backend_data == nullptr)
    return nullptr;
  return t;
}

// Applies set to the named target's back end and to each one reached
// through its alternative-endian chain, until the chain ends or returns.
template <typename Set>
void along_alternatives(const char* name, Set set) {
  const obk_target* first = elf_target_named(name);
  const obk_target* t = first;
  while (t != nullptr && t->flavour == obk_target_elf_flavour && t->backend_data != nullptr) {
    set(writable_backend(t));
    t = t->alternative_target;
    if (t == first) break;
  }
}

}  // namespace

uint32_t obk_get_target_max_page_size(const char* name) {
  const obk_target* t = elf_target_named(name);
  return t != nullptr ? static_cast<const obk_elf_backend_data*>(t->backend_data)->maxpagesize
                      : 0;
}

void obk_set_target_max_page_size(const char* name, uint32_t size) {
  along_alternatives(name, [size](obk_elf_backend_data* bed) { bed->maxpagesize = size; });
}

uint32_t obk_get_target_common_page_size(const char* name, bool relro) {
  const obk_target* t = elf_target_named(name);
  if (t == nullptr) return 0;
  auto bed = static_cast<const obk_elf_backend_data*>(t->backend_data);
  return relro ? bed->relropagesize : bed->commonpagesize;
}

void obk_set_target_common_page_size(const char* name, uint32_t size) {
  along_alternatives(name, [size](obk_elf_backend_data* bed) { bed->commonpagesize = size; });
}

bool obk_record_segment(obk_handle* h, uint32_t type, bool flags_valid, uint32_t flags,
                        bool address_valid, uint32_t address, bool includes_file_header,
                        bool includes_program_headers, uint32_t count,
                        obk_section** sections) {
  if (!is_elf(h)) return true;
  // The plan belongs to handles being written; a file read has none.
  elf_file_data* t = elf_tdata(h);
  if (t == nullptr || t->o == nullptr) {
    obk_set_error(OBK_ERR_INVALID_OP);
    return false;
  }
  uint32_t room = count > 0 ? count - 1 : 0;
  if (room > (0x7fffffffu - sizeof(elf_segment_record)) / sizeof(obk_section*)) {
    obk_set_error(OBK_ERR_MEMORY);
    return false;
  }
  auto m = static_cast<elf_segment_record*>(obk_pool_zalloc(
      h, static_cast<uint32_t>(sizeof(elf_segment_record) + room * sizeof(obk_section*))));
  if (m == nullptr) {
    obk_set_error(OBK_ERR_MEMORY);
    return false;
  }
  m->p_type = type;
  m->p_flags = flags;
  m->p_paddr = address;
  m->p_flags_valid = flags_valid;
  m->p_paddr_valid = address_valid;
  m->includes_filehdr = includes_file_header;
  m->includes_phdrs = includes_program_headers;
  m->count = count;
  if (count > 0) std::memcpy(m->sections, sections, count * sizeof(obk_section*));
  elf_segment_record** tail = &t->o->seg_map;
  while (*tail != nullptr) tail = &(*tail)->next;
  *tail = m;
  return true;
}

int obk_format_address(obk_handle*, char* buffer, uint32_t value) {
  return std::snprintf(buffer, 9, "%08lx", static_cast<unsigned long>(value));
}

int obk_print_address(obk_handle*, std::FILE* stream, uint32_t value) {
  return std::fprintf(stream, "%08lx", static_cast<unsigned long>(value));
}

// strtoul as a 32-bit host gives it: values that do not fit 32 bits
// saturate to all ones with ERANGE rather than losing their high bits.
uint32_t obk_parse_address(const char* text, char** end, int base) {
  const char* p = text;
  while (*p == ' ' || (*p >= '\t' && *p <= '\r')) ++p;
  bool negative = *p == '-';
  errno = 0;
  unsigned long long value = std::strtoull(text, end, base);
  if (errno == ERANGE) return 0xffffffffu;
  unsigned long long magnitude = negative ? 0 - value : value;
  if (magnitude > 0xffffffffull) {
    errno = ERANGE;
    return 0xffffffffu;
  }
  return static_cast<uint32_t>(value);
}

// ---------------------------------------------------------------------------
// ELF class conversion

namespace {

bool classes_differ(obk_handle* in, obk_handle* out) {
  return is_elf(in) && is_elf(out) && in->format_data != nullptr &&
         elf_class_of(in) != elf_class_of(out);
}

}  // namespace

uint32_t obk_section_size_for_output_class(obk_handle* in, obk_section* s, obk_handle* out,
                                           uint32_t size) {
  if (!classes_differ(in, out)) return size;
  if (std::strcmp(s->name, ".note.gnu.property") == 0)
    return _obk_elf_property_note_size(in, out);
  if (in->file_flags & OBK_FILE_DECOMPRESS) return size;
  switch (obk_compression_header_size(in, s)) {
    case 12: return size + 12;
    case 24: return size - 12;
    default: return size;
  }
}

bool obk_section_contents_for_output_class(obk_handle* in, obk_section* s, obk_handle* out,
                                           uint8_t** buffer, uint32_t* out_size) {
  if (!classes_differ(in, out)) return true;
  if (std::strcmp(s->name, ".note.gnu.property") == 0)
    return _obk_elf_convert_property_note(in, s, out, buffer, out_size);
  if (in->file_flags & OBK_FILE_DECOMPRESS) return true;
  int header = obk_compression_header_size(in, s);
  if (header != 12 && header != 24) return true;
  uint32_t size = s->size;
  uint8_t* contents = *buffer;
  if (contents == nullptr || size < static_cast<uint32_t>(header)) return true;
  const obk_target* it = in->target;
  const obk_target* ot = out->target;
  if (header == 12) {
    uint32_t usize = it->data_get_32(contents + 4);
    uint32_t align = it->data_get_32(contents + 8);
    if (size > 0xffffffffu - 12) {
      obk_set_error(OBK_ERR_MEMORY);
      return false;
    }
    auto grown = static_cast<uint8_t*>(obk_checked_malloc(size + 12));
    if (grown == nullptr) return false;
    ot->data_put_32(1, grown);
    ot->data_put_32(0, grown + 4);
    ot->data_put_64(usize, grown + 8);
    ot->data_put_64(align, grown + 16);
    std::memcpy(grown + 24, contents + 12, size - 12);
    std::free(contents);
    *buffer = grown;
    size += 12;
  } else {
    uint64_t usize = it->data_get_64(contents + 8);
    uint64_t align = it->data_get_64(contents + 16);
    ot->data_put_32(1, contents);
    ot->data_put_32(static_cast<uint32_t>(usize), contents + 4);
    ot->data_put_32(static_cast<uint32_t>(align), contents + 8);
    std::memmove(contents + 12, contents + 24, size - 24);
    size -= 12;
  }
  *out_size = size;
  return true;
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
  if (core->format != obk_core || exec->format != obk_object) {
    obk_set_error(OBK_ERR_WRONG_FORMAT);
    return false;
  }
  return core->target->core_matches_executable(core, exec);
}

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
  bool dropped_leading = false;
  if (h != nullptr && h->target->symbol_leading_char != 0 &&
      static_cast<unsigned char>(name[0]) == h->target->symbol_leading_char) {
    ++name;
    dropped_leading = true;
  }
  const char* whole = name;  // behind the leading character
  while (*name == '.' || *name == '$') ++name;
  size_t prefix_length = static_cast<size_t>(name - whole);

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
  std::free(result);
  return joined;
}
