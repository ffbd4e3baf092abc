// The raw binary format: any file, when the caller names the target
// "binary", reads as one ".data" section covering the whole file with three
// symbols for its start, end and size; written, the loadable sections of
// the output make one flat image whose first byte is the lowest load
// address.
#include <sys/stat.h>

#include <cstdio>
#include <cstring>

#include "obk/core/link_slots.h"
#include "obk/core/vector_defaults.h"
#include "obk/formats/image_formats.h"
#include "obk/formats/text_formats.h"
#include "obk/obk_symbols.h"
#include "support/char_tables.h"

namespace {

constexpr uint32_t kDataSectionFlags =
    OBK_SEC_ALLOC | OBK_SEC_LOAD | OBK_SEC_DATA | OBK_SEC_HAS_CONTENTS;
constexpr uint32_t kLoadMask =
    OBK_SEC_ALLOC | OBK_SEC_LOAD | OBK_SEC_HAS_CONTENTS | OBK_SEC_NEVER_LOAD;
constexpr uint32_t kLoaded = OBK_SEC_ALLOC | OBK_SEC_LOAD | OBK_SEC_HAS_CONTENTS;

// An output handle's format data points here once its file positions are
// laid out.  The handle's output-begun bit cannot tell: the core sets it
// after any store, an empty one too, and the layout must wait for the
// first store that writes bytes.
char laid_out_marker;

const obk_target* binary_recognise(obk_handle* h) {
  if (h->target_defaulted) {
    obk_set_error(OBK_ERR_WRONG_FORMAT);
    return nullptr;
  }
  h->symcount = 3;
  struct stat st;
  if (obk_stat(h, &st) != 0) {
    obk_set_error(OBK_ERR_SYSTEM);
    return nullptr;
  }
  // Section sizes are 32-bit: a larger file cannot be one section.
  if (static_cast<uint64_t>(st.st_size) > 0xffffffffu) {
    obk_set_error(OBK_ERR_TOO_BIG);
    return nullptr;
  }
  obk_section* s = obk_section_create_with_flags(h, ".data", kDataSectionFlags);
  if (s == nullptr) return nullptr;
  s->vma = 0;
  s->size = static_cast<uint32_t>(st.st_size);
  s->filepos = 0;
  h->format_data = s;
  return h->target;
}

bool binary_make_object(obk_handle*) { return true; }

bool binary_read_section(obk_handle* h, obk_section*, void* buffer, int64_t offset,
                         uint32_t count) {
  if (obk_seek(h, offset, SEEK_SET) != 0) return false;
  return obk_read(buffer, count, h) == static_cast<int64_t>(count);
}

int32_t binary_symtab_bound(obk_handle*) {
  return static_cast<int32_t>(4 * sizeof(obk_symbol*));
}

}  // namespace

char* _obk_binary_symbol_name(obk_handle* h, const char* suffix) {
  size_t size = std::strlen(h->filename) + std::strlen(suffix) + 10;
  auto* name = static_cast<char*>(obk_pool_alloc(h, static_cast<uint32_t>(size)));
  if (name == nullptr) return const_cast<char*>("");
  std::snprintf(name, size, "_binary_%s_%s", h->filename, suffix);
  for (char* p = name; *p != '\0'; ++p)
    if (!char_is_alnum(*p)) *p = '_';
  return name;
}

static int32_t binary_make_symbols(obk_handle* h, obk_symbol** out) {
  auto* syms = static_cast<obk_symbol*>(obk_pool_zalloc_array(h, 3, sizeof(obk_symbol)));
  if (syms == nullptr) return -1;
  auto* data = static_cast<obk_section*>(h->format_data);
  static const char* const suffixes[3] = {"start", "end", "size"};
  for (int i = 0; i < 3; ++i) {
    syms[i].owner = h;
    syms[i].name = _obk_binary_symbol_name(h, suffixes[i]);
    syms[i].value = i == 0 ? 0 : data->size;
    syms[i].flags = OBK_SYM_GLOBAL;
    syms[i].section = i == 2 ? obk_abs_section() : data;
    syms[i].udata.p = nullptr;
    out[i] = &syms[i];
  }
  out[3] = nullptr;
  return 3;
}

static bool binary_write_section(obk_handle* h, obk_section* section, const void* data, int64_t offset,
                          uint32_t count) {
  if (count == 0) return true;
  if (h->format_data != &laid_out_marker) {
    bool found = false;
    uint32_t low = 0;
    for (obk_section* s = h->sections; s != nullptr; s = s->next) {
      if ((s->flags & kLoadMask) != kLoaded || s->size == 0) continue;
      if (!found || s->lma < low) low = s->lma;
      found = true;
    }
    const uint32_t octets = obk_arch_octets_per_unit(h);
    for (obk_section* s = h->sections; s != nullptr; s = s->next)
      s->filepos = static_cast<uint32_t>((s->lma - low) * octets);
    h->format_data = &laid_out_marker;
    h->output_begun = 1;
  }
  if ((section->flags & (OBK_SEC_ALLOC | OBK_SEC_LOAD)) == 0 ||
      (section->flags & OBK_SEC_NEVER_LOAD) != 0)
    return true;
  return _obk_plain_write_section_contents(h, section, data, offset, count);
}

namespace {

constexpr obk_target binary_vector() {
  obk_target t = obk_internal::stub_vector({"binary", obk_target_unknown_flavour,
                                            OBK_ENDIAN_UNKNOWN, OBK_ENDIAN_UNKNOWN, 0x2, 0x17b, 0,
                                            ' ', 16, 255});
  t.check_format[obk_object] = binary_recognise;
  t.set_format[obk_object] = binary_make_object;
  t.write_contents[obk_object] = _obk_stub_true;
  t.get_section_contents = binary_read_section;
  t.set_section_contents = binary_write_section;
  t.symtab_bound = binary_symtab_bound;
  t.read_symbols = binary_make_symbols;
  obk_text::add_generic_symbol_queries(t);
  obk_internal::set_generic_link_slots(t);
  return t;
}

}  // namespace

extern const obk_target binary_vec = binary_vector();
