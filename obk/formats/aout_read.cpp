// a.out handles: the per-handle data, recognition of the four magics, the
// placement of text, data and bss of a read file, the standard sections,
// the architecture, and the release of what reading cached.
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "obk/formats/aout.h"

namespace {

constexpr const char* SOURCE = "obk/formats/aout_read";

// The handle's own flags stay (an in-memory file remains one); the flags
// that describe the format are set afresh.
uint32_t kept_flags(const obk_handle* h) { return h->file_flags & OBK_FILE_FLAGS_KEPT_ACROSS_PROBES; }

// Both the structure and the header it holds come from the handle's pool, zeroed. hdr points into
// the same structure, so a byte copy of it still refers to the original's header until hdr is set
// again.
aout_private_data* new_private_data(obk_handle* h) {
  auto* d = static_cast<aout_private_data*>(obk_pool_zalloc(h, sizeof(aout_private_data)));
  if (d != nullptr) d->hdr = &d->header_copy;
  return d;
}

// The i386 placement of a read file's sections.
const obk_target* aout_i386_place_sections(obk_handle* h) {
  aout_private_data* d = aout_data(h);
  const aout_exec_header& x = *d->hdr;
  obk_section* text = d->text;
  obk_section* data = d->data;
  obk_section* bss = d->bss;

  text->size = x.a_text;
  // A paged file's header and text are loaded together, from the
  // back end's text address on (0x1020 for the text); the writer places
  // them there too.
  text->vma = d->magic == aout_magic_kind::zmagic
                  ? aout_backend(h)->default_text_vma + AOUT_EXEC_HEADER_SIZE
                  : 0;
  if (d->magic == aout_magic_kind::omagic) {
    data->vma = text->vma + x.a_text;
  } else {
    // Data starts on the next 4 MB boundary at or after the end of text. The minus 1 keeps an
    // exact fit from skipping a segment: text at 0 of size 0x400000 puts data at 0x400000, while
    // one byte more puts it at 0x800000.
    constexpr uint32_t segment = 0x400000;
    data->vma = ((text->vma + x.a_text - 1) & ~(segment - 1)) + segment;
  }
  bss->vma = data->vma + x.a_data;
  text->lma = text->vma;
  data->lma = data->vma;
  bss->lma = bss->vma;

  // The parts follow each other in the file: header, text, data, text relocations, data
  // relocations, symbols, strings. The 64-bit base keeps the sums of 32-bit header sizes from
  // wrapping. With 0x100 bytes of text and 0x40 of data, data starts at 0x120 and the text
  // relocations at 0x160.
  const int64_t base = AOUT_EXEC_HEADER_SIZE;
  text->filepos = base;
  data->filepos = base + x.a_text;
  text->rel_filepos = base + static_cast<int64_t>(x.a_text) + x.a_data;
  data->rel_filepos = text->rel_filepos + x.a_trsize;
  d->sym_filepos = data->rel_filepos + x.a_drsize;
  d->str_filepos = d->sym_filepos + x.a_syms;

  obk_default_set_arch_and_mach(h, obk_arch_i386, 0);
  // reloc_entry_size must already be set, as aout_32_some_aout_object_p does before calling here.
  // The division drops a partial record at the end.
  text->reloc_count = x.a_trsize / d->reloc_entry_size;
  data->reloc_count = x.a_drsize / d->reloc_entry_size;

  // The architecture has to be set first, since the power is read from its entry. The three
  // alignments change together or not at all: with a power of 2 the mask is 3, and a single size
  // of 6 leaves them as they were.
  const uint32_t power = static_cast<uint32_t>(obk_arch_entry(h)->section_align_power);
  const uint32_t mask = (uint32_t{1} << power) - 1;
  if ((text->size & mask) == 0 && (data->size & mask) == 0 && (bss->size & mask) == 0)
    text->alignment_power = data->alignment_power = bss->alignment_power = power;
  return h->target;
}

}  // namespace

bool aout_make_object(obk_handle* h) {
  obk_set_error(OBK_ERR_SYSTEM);
  aout_private_data* d = new_private_data(h);
  if (d == nullptr) return false;
  h->format_data = d;
  d->text = d->data = d->bss = nullptr;
  return true;
}

// The return value of a creation is only tested for null; d->text, d->data and d->bss are filled
// in by aout_new_section_hook. Sections already present are kept, so a repeated call adds no
// duplicates.
bool aout_make_sections(obk_handle* h) {
  aout_private_data* d = aout_data(h);
  if (d->text == nullptr && obk_section_create(h, ".text") == nullptr) return false;
  if (d->data == nullptr && obk_section_create(h, ".data") == nullptr) return false;
  if (d->bss == nullptr && obk_section_create(h, ".bss") == nullptr) return false;
  return true;
}

const obk_target* aout_i386_recognise(obk_handle* h) {
  uint8_t raw[AOUT_EXEC_HEADER_SIZE];
  // A short read means the file is too small to be a.out and is reported as the wrong format, but
  // a system error is left for the caller to see.
  if (obk_read(raw, sizeof raw, h) != static_cast<int64_t>(sizeof raw)) {
    if (obk_current_error() != OBK_ERR_SYSTEM) obk_set_error(OBK_ERR_WRONG_FORMAT);
    return nullptr;
  }
  aout_exec_header x{};
  uint32_t* fields[] = {&x.a_info, &x.a_text,  &x.a_data,   &x.a_bss,
                        &x.a_syms, &x.a_entry, &x.a_trsize, &x.a_drsize};
  // The target's own reader settles the byte order. The array lists the fields in file order, so
  // a_syms, at index 4, comes from byte 16.
  for (size_t i = 0; i < 8; ++i) *fields[i] = h->target->header_get_32(raw + 4 * i);
  const uint32_t magic = aout_magic_of(x.a_info);
  // Other magics have to be turned away here, because the switch in aout_32_some_aout_object_p
  // aborts on a value it doesn't know.
  if (magic != AOUT_OMAGIC && magic != AOUT_NMAGIC && magic != AOUT_ZMAGIC &&
      magic != AOUT_QMAGIC) {
    obk_set_error(OBK_ERR_WRONG_FORMAT);
    return nullptr;
  }
  return aout_32_some_aout_object_p(h, &x, aout_i386_place_sections);
}

// Builds fresh private data, derives flags and sizes from the header, then lets place compute
// addresses and offsets. The header is copied, so the caller's may be a local. On a null result
// the handle gets its earlier private data back.
const obk_target* aout_32_some_aout_object_p(obk_handle* h, const aout_exec_header* header,
                                             const obk_target* (*place)(obk_handle*)) {
  aout_private_data* old = aout_data(h);
  aout_private_data* d = static_cast<aout_private_data*>(obk_pool_zalloc(h, sizeof *d));
  if (d == nullptr) return nullptr;
  if (old != nullptr) *d = *old;
  // Installed before any section is made, because the section hook and place both reach the data
  // through the handle.
  h->format_data = d;
  d->hdr = &d->header_copy;
  *d->hdr = *header;
  const aout_exec_header& x = *d->hdr;

  uint32_t flags = kept_flags(h);
  if (x.a_trsize != 0 || x.a_drsize != 0) flags |= OBK_FILE_HAS_RELOCS;
  if (x.a_syms != 0)
    flags |= OBK_FILE_HAS_LINENO | OBK_FILE_HAS_DEBUG | OBK_FILE_HAS_SYMS | OBK_FILE_HAS_LOCALS;
  if (x.a_info & AOUT_DYNAMIC_BIT) flags |= OBK_FILE_DYNAMIC;

  switch (aout_magic_of(x.a_info)) {
    // A QMAGIC file is handled as zmagic from here on; only subformat still tells the two apart.
    case AOUT_QMAGIC:
      flags |= OBK_FILE_PAGED | OBK_FILE_WP_TEXT;
      d->magic = aout_magic_kind::zmagic;
      d->subformat = aout_subformat::qmagic;
      break;
    case AOUT_OMAGIC:
    case AOUT_OMAGIC_SHARED:
      d->magic = aout_magic_kind::omagic;
      break;
    case AOUT_NMAGIC:
      flags |= OBK_FILE_WP_TEXT;
      d->magic = aout_magic_kind::nmagic;
      break;
    case AOUT_ZMAGIC:
      flags |= OBK_FILE_PAGED | OBK_FILE_WP_TEXT;
      d->magic = aout_magic_kind::zmagic;
      break;
    default:
      _obk_abort_internal(SOURCE, __LINE__, "aout_32_some_aout_object_p");
  }
  h->file_flags = flags;

  h->start_address = x.a_entry;
  h->symcount = x.a_syms / AOUT_NLIST_SIZE;
  d->reloc_entry_size = AOUT_STD_RELOC_SIZE;
  d->symbol_entry_size = AOUT_NLIST_SIZE;
  // The copy of the old data may have brought its cache pointers along. Clearing them keeps two
  // structures from owning the same buffers, which aout_free_cached_info would free.
  d->symbols = nullptr;
  d->external_syms = nullptr;
  d->external_sym_count = 0;
  d->external_strings = nullptr;
  d->external_string_size = 0;
  d->line_buf = nullptr;

  const obk_target* result = nullptr;
  if (aout_make_sections(h)) {
    // Only data and bss get their sizes here; the text size is left to place.
    d->data->size = x.a_data;
    d->bss->size = x.a_bss;
    d->text->flags = OBK_SEC_ALLOC | OBK_SEC_LOAD | OBK_SEC_CODE | OBK_SEC_HAS_CONTENTS;
    if (x.a_trsize != 0) d->text->flags |= OBK_SEC_RELOC;
    d->data->flags = OBK_SEC_ALLOC | OBK_SEC_LOAD | OBK_SEC_DATA | OBK_SEC_HAS_CONTENTS;
    if (x.a_drsize != 0) d->data->flags |= OBK_SEC_RELOC;
    d->bss->flags = OBK_SEC_ALLOC;
    result = place(h);
    // Tested after place because it needs the text address. An entry of 0 still counts as
    // executable when non-empty text sits at 0 without relocations: 0x40 bytes of OMAGIC text
    // qualify, but not once a_trsize is nonzero.
    if (result != nullptr &&
        (x.a_entry != 0 || (d->text->vma == 0 && d->text->size != 0 && x.a_trsize == 0 &&
                            x.a_drsize == 0)))
      h->file_flags |= OBK_FILE_EXECUTABLE;
  }
  if (result == nullptr) h->format_data = old;
  return result;
}

bool aout_i386_set_sizes(obk_handle* h) {
  aout_private_data* d = aout_data(h);
  d->page_size = 4096;
  // aout_i386_place_sections has its own constant of this value, so the two must change together.
  d->segment_size = 0x400000;
  d->zmagic_disk_block_size = 4096;
  d->exec_bytes_size = AOUT_EXEC_HEADER_SIZE;
  return true;
}

bool aout_machine_type(obk_architecture arch, uint32_t mach, uint32_t* type) {
  if (arch == obk_arch_i386) {
    const uint32_t syntax = obk_mach_i386_i386 | obk_mach_i386_intel_syntax;
    // Clearing the two accepted bits must leave nothing, so either one or both together pass and
    // any further bit is refused. type is written only on success.
    if (mach == 0 || (mach & ~syntax) == 0) {
      *type = AOUT_MACHINE_I386;
      return true;
    }
  }
  return false;
}

bool aout_set_arch_mach(obk_handle* h, obk_architecture arch, uint32_t mach) {
  if (!obk_default_set_arch_and_mach(h, arch, mach)) return false;
  uint32_t type;
  // An unknown architecture skips the machine check; for others only the verdict matters, and type
  // is discarded.
  if (arch != obk_arch_unknown && !aout_machine_type(arch, mach, &type)) return false;
  aout_private_data* d = aout_data(h);
  if (d == nullptr) return true;
  // Only SPARC and MIPS outputs take the 12-byte records; neither is an
  // architecture of this library.
  d->reloc_entry_size = AOUT_STD_RELOC_SIZE;
  return aout_backend(h)->set_sizes(h);
}

// The first section of each standard name is adopted into the private data and given its symbol
// type as target_index. A later one with the same name stays an ordinary section.
bool aout_new_section_hook(obk_handle* h, obk_section* s) {
  s->alignment_power = static_cast<uint32_t>(obk_arch_entry(h)->section_align_power);
  aout_private_data* d = aout_data(h);
  if (h->format == obk_object && d != nullptr) {
    if (d->text == nullptr && std::strcmp(s->name, ".text") == 0) {
      d->text = s;
      s->target_index = N_TEXT;
    } else if (d->data == nullptr && std::strcmp(s->name, ".data") == 0) {
      d->data = s;
      s->target_index = N_DATA;
    } else if (d->bss == nullptr && std::strcmp(s->name, ".bss") == 0) {
      d->bss = s;
      s->target_index = N_BSS;
    }
  }
  return _obk_plain_new_section_hook(h, s);
}

// The section arguments are unused: what is carried over belongs to the whole file, so QMAGIC
// output stays QMAGIC. If either side isn't a.out or has no private data, nothing is copied and
// the call still succeeds.
bool aout_copy_private_section_data(obk_handle* in, obk_section*, obk_handle* out, obk_section*) {
  if (in->target->flavour == obk_target_aout_flavour &&
      out->target->flavour == obk_target_aout_flavour && aout_data(in) != nullptr &&
      aout_data(out) != nullptr)
    aout_data(out)->subformat = aout_data(in)->subformat;
  return true;
}

// Each pointer is nulled after its free, so a second call does nothing. These buffers must come
// from malloc, unlike the private data itself, which is in the pool and stays usable.
bool aout_free_cached_info(obk_handle* h) {
  aout_private_data* d = aout_data(h);
  if (h->format != obk_object || d == nullptr) return true;
  std::free(d->symbols);
  d->symbols = nullptr;
  std::free(d->external_syms);
  d->external_syms = nullptr;
  std::free(d->external_strings);
  d->external_strings = nullptr;
  std::free(d->line_buf);
  d->line_buf = nullptr;
  // bss is left out, as the a.out header has relocation sizes for text and data only.
  for (obk_section* s : {d->text, d->data}) {
    if (s == nullptr) continue;
    std::free(s->relocation);
    s->relocation = nullptr;
  }
  return true;
}

bool aout_close_and_cleanup(obk_handle* h) {
  // Goes first, while the private data holding the only route to these buffers is still in place.
  aout_free_cached_info(h);
  return _obk_plain_close_cleanup(h);
}
