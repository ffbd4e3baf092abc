// The handle queries of the library's interface whose answers are ELF
// values: the address width and sign extension a file's back end gives, the
// gp values of ELF objects, the alternative machine codes, the page sizes of
// ELF targets, the segments a caller records for an output, and the
// conversion of section sizes and contents for an output of the other ELF
// class.  Handles and targets of other formats get the neutral answers
// below.
#include <cstdlib>
#include <cstring>

#include "obk/elf.h"
#include "obk/obk_symbols.h"

namespace {

bool is_elf(const obk_handle* h) {
  return h->target->flavour == obk_target_elf_flavour;
}

// The gp functions below depend on this test before they touch elf_tdata. An ELF core or archive
// fails it, as does a handle that has no format data yet.
bool is_elf_object(const obk_handle* h) {
  return h->format == obk_object && is_elf(h) && h->format_data != nullptr;
}

obk_elf_backend_data* writable_backend(const obk_target* t) {
  // The records are process-wide data of the library (never const
  // objects); the page-size setters change them on purpose.
  return static_cast<obk_elf_backend_data*>(const_cast<void*>(t->backend_data));
}

// Meaningful only for ELF handles, so callers must test is_elf first, as classes_differ does.
unsigned elf_class_of(const obk_handle* h) { return get_elf_backend_data(h)->s->elfclass; }

}  // namespace

// ---------------------------------------------------------------------------
// Addresses and ELF values

unsigned obk_address_size(obk_handle* h) {
  if (is_elf(h)) return get_elf_backend_data(h)->s->arch_size;
  // Other formats are rounded to one of two widths: up to 32 bits gives 32, anything wider gives
  // 64.
  return obk_address_bits(h) <= 32 ? 32 : 64;
}

// Three answers: 1 for sign extension, 0 for none, and -1 with OBK_ERR_WRONG_FORMAT when the
// target's name is unknown here. Callers must not treat the result as a plain boolean.
int obk_sign_extends_addresses(obk_handle* h) {
  if (is_elf(h)) return (get_elf_backend_data(h)->flags & ELF_BED_SIGN_EXTEND_VMA) ? 1 : 0;
  static const char* const sign_extending[] = {
      "pe-i386",   "pei-i386",  "pe-x86-64",      "pei-x86-64", "pe-arm-wince-little",
      "pei-arm-wince-little", "aixcoff-rs6000", "aix5coff64-rs6000"};
  const char* name = h->target->name;
  for (const char* known : sign_extending)
    if (std::strcmp(name, known) == 0) return 1;
  // These two tests compare prefixes, 9 and 6 characters long, so variants such as "coff-go32-exe"
  // match too. The list above needs the full name.
  if (std::strncmp(name, "coff-go32", 9) == 0) return 1;
  if (std::strncmp(name, "mach-o", 6) == 0) return 0;
  obk_set_error(OBK_ERR_WRONG_FORMAT);
  return -1;
}

// No ECOFF format is configured, so ELF objects are the only ones with gp
// values.
uint32_t obk_get_gp_size(obk_handle* h) {
  return is_elf_object(h) ? elf_tdata(h)->gp_size : 0;
}

void obk_set_gp_size(obk_handle* h, uint32_t size) {
  // Handles that are not ELF objects are ignored without an error, and reading the size back from
  // them gives 0.
  if (is_elf_object(h)) elf_tdata(h)->gp_size = size;
}

uint32_t _obk_gp_value_of(obk_handle* h) {
  if (h == nullptr || !is_elf_object(h)) return 0;
  return elf_tdata(h)->gp;
}

void _obk_set_gp_value(obk_handle* h, uint32_t value) {
  // A null handle stops the program here, while the matching getter answers 0 for it.
  if (h == nullptr) _obk_abort_internal(__FILE__, __LINE__, "_obk_set_gp_value");
  if (is_elf_object(h)) elf_tdata(h)->gp = value;
}

// Replaces the machine code in the handle's ELF header with one of three the back end offers;
// which 0 brings back the main one. False leaves the header untouched.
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
  // Zero in an alternative slot means that the back end has none. The main code is exempt from
  // this test.
  if (which != 0 && code == 0) return false;
  elf_tdata(h)->elf_header.e_machine = static_cast<uint16_t>(code);
  return true;
}

namespace {

// Gives null for an unknown name and also for a target that is not ELF or has no back-end record,
// so callers may use backend_data without further checks.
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
  // The flavour and back end are tested again on every step because elf_target_named vetted only
  // the first target.
  while (t != nullptr && t->flavour == obk_target_elf_flavour && t->backend_data != nullptr) {
    set(writable_backend(t));
    t = t->alternative_target;
    // Alternatives usually point at each other. For a little-endian target whose alternative is
    // big-endian and points back, set runs once for each and the walk stops here; without this
    // test it would go round forever.
    if (t == first) break;
  }
}

}  // namespace

uint32_t obk_get_target_max_page_size(const char* name) {
  const obk_target* t = elf_target_named(name);
  return t != nullptr ? static_cast<const obk_elf_backend_data*>(t->backend_data)->maxpagesize
                      : 0;
}

// The change reaches every handle that uses one of these targets, since they share the back-end
// record. An unknown name changes nothing and reports nothing.
void obk_set_target_max_page_size(const char* name, uint32_t size) {
  along_alternatives(name, [size](obk_elf_backend_data* bed) { bed->maxpagesize = size; });
}

uint32_t obk_get_target_common_page_size(const char* name, bool relro) {
  const obk_target* t = elf_target_named(name);
  if (t == nullptr) return 0;
  auto bed = static_cast<const obk_elf_backend_data*>(t->backend_data);
  return relro ? bed->relropagesize : bed->commonpagesize;
}

// Only commonpagesize changes; relropagesize, which the getter returns when relro is true, keeps
// its value.
void obk_set_target_common_page_size(const char* name, uint32_t size) {
  along_alternatives(name, [size](obk_elf_backend_data* bed) { bed->commonpagesize = size; });
}

// Adds one segment to the output's plan. Other formats accept the call and record nothing, so true
// does not prove that a segment was stored.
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
  // The record's own size is taken to cover the first section pointer, so only the rest need room:
  // a count of 3 adds two pointers, and counts of 0 and 1 add none.
  uint32_t room = count > 0 ? count - 1 : 0;
  // Checked by division before the multiplication, so the size passed to the pool stays within
  // 0x7fffffff and survives the cast to 32 bits.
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
  // The pointers are copied, so the caller's array may go away afterwards, but the sections they
  // point at must stay alive as long as the plan.
  if (count > 0) std::memcpy(m->sections, sections, count * sizeof(obk_section*));
  // Walks the link fields themselves, so an empty list needs no special case. Adding at the end
  // keeps the segments in the order they were recorded.
  elf_segment_record** tail = &t->o->seg_map;
  while (*tail != nullptr) tail = &(*tail)->next;
  *tail = m;
  return true;
}

// ---------------------------------------------------------------------------
// ELF class conversion

namespace {

bool classes_differ(obk_handle* in, obk_handle* out) {
  return is_elf(in) && is_elf(out) && in->format_data != nullptr &&
         elf_class_of(in) != elf_class_of(out);
}

}  // namespace

// Predicts the size that obk_section_contents_for_output_class will produce, so the two must keep
// the same tests in the same order. ELF compression headers take 12 bytes in the 32-bit class and
// 24 in the 64-bit class. A 100-byte section with the short header becomes 112: 24 of header and
// the same 88 of data.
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

// Rewrites a compressed section's header for the other class and leaves the compressed data as it
// is. When nothing needs converting it returns true without writing *buffer or *out_size, so the
// caller should set *out_size beforehand. The growing path frees the old buffer, and pointers into
// it become invalid.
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
  // A section shorter than its header is left alone; this also keeps size - 12 and size - 24 below
  // from wrapping.
  if (contents == nullptr || size < static_cast<uint32_t>(header)) return true;
  const obk_target* it = in->target;
  const obk_target* ot = out->target;
  // Fields are read with the input target's byte order and written with the output's, since the
  // two may differ in more than class.
  if (header == 12) {
    uint32_t usize = it->data_get_32(contents + 4);
    uint32_t align = it->data_get_32(contents + 8);
    if (size > 0xffffffffu - 12) {
      obk_set_error(OBK_ERR_MEMORY);
      return false;
    }
    // The header grows by 12 bytes, so a new buffer is needed. If the allocation fails, the caller
    // still owns the old one unchanged.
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
    // Both fields must be read before any write, because this direction works in place: the new
    // alignment at offset 8 lands on the old size field.
    uint64_t usize = it->data_get_64(contents + 8);
    uint64_t align = it->data_get_64(contents + 16);
    ot->data_put_32(1, contents);
    ot->data_put_32(static_cast<uint32_t>(usize), contents + 4);
    ot->data_put_32(static_cast<uint32_t>(align), contents + 8);
    // Source and destination can overlap, which memmove allows and memcpy does not. The buffer
    // keeps its old allocation, with 12 unused bytes at the end.
    std::memmove(contents + 12, contents + 24, size - 24);
    size -= 12;
  }
  *out_size = size;
  return true;
}
