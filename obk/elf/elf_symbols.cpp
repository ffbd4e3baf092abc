// ELF symbol tables: raw symbols with their extended section indices,
// symbol names, the static and dynamic tables read into elf_symbol records,
// the relocation-symbol cache, and the small symbol helpers that writing and
// linking share.
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "obk/core/hot_paths.h"
#include "obk/elf.h"
#include "obk/elf/elf_read.h"
#include "obk/obk_symbols.h"

namespace {

// Reads ELF symbol records into elf_symbol objects and answers questions about them.
// obk_elf_get_elf_syms is the base: it fetches raw records together with their extended section
// indices, and both the table reader and the relocation cache call it. The table reader then gives
// each record a name, a section, flags and, for dynamic symbols, a version. The read wrappers
// store the resulting count in the handle, where relocation reading checks its symbol indices
// against it, so symbols come before relocations.
constexpr const char* kSource = "obk/elf-symbols";
constexpr uint32_t kSymSize = sizeof(elf32_external_sym);

// The most symbol pointers a bound may describe in a 32-bit result.
constexpr uint32_t kMaxPointers = 0x7fffffffu / sizeof(obk_symbol*);

// Finds the index table that belongs to a symbol table by comparing header addresses, so hdr must
// be the file's own header and not a copy. The static table's header is also kept as a separate
// field, hence the fallback to the head of the list.
elf_shndx_entry* extended_index_table(elf_file_data* t, const elf_section_header* hdr) {
  for (elf_shndx_entry* e = t->symtab_shndx_list; e != nullptr; e = e->next)
    if (e->hdr.sh_link < t->num_elf_sections && t->elf_sect_ptr[e->hdr.sh_link] == hdr)
      return e;
  if (hdr == &t->symtab_hdr) return t->symtab_shndx_list;
  return nullptr;
}

int32_t pointer_bound(obk_handle* h, const elf_section_header* hdr) {
  // The count includes the null symbol, which is never handed out, so its place pays for the
  // closing null: 5 records give 4 symbols and 5 pointers. An empty table still needs one pointer.
  uint32_t count = hdr->sh_size / kSymSize;
  if (count >= kMaxPointers) {
    obk_set_error(OBK_ERR_TOO_BIG);
    return -1;
  }
  // A caller allocates what the bound says: a table that the file cannot
  // hold is refused before that.
  if (count != 0 && !elf_read::range_in_file(h, hdr->sh_offset, hdr->sh_size)) {
    obk_set_error(OBK_ERR_TRUNCATED);
    return -1;
  }
  return static_cast<int32_t>((count == 0 ? 1 : count) * sizeof(obk_symbol*));
}

uint32_t type_flags(unsigned type) {
  switch (type) {
    case 1: return OBK_SYM_OBJECT;                            // STT_OBJECT
    case 2: return OBK_SYM_FUNCTION;                          // STT_FUNC
    case 3: return OBK_SYM_SECTION_SYM | OBK_SYM_DEBUGGING;   // STT_SECTION
    case 4: return OBK_SYM_FILE | OBK_SYM_DEBUGGING;          // STT_FILE
    case 5: return OBK_SYM_OBJECT | OBK_SYM_ELF_COMMON;       // STT_COMMON
    case 6: return OBK_SYM_THREAD_LOCAL;                      // STT_TLS
    case 8: return OBK_SYM_RELC;                              // STT_RELC
    case 9: return OBK_SYM_SRELC;                             // STT_SRELC
    case 10: return OBK_SYM_INDIRECT_FUNCTION;                // STT_GNU_IFUNC
    // Untyped and unknown symbols add no flag.
    default: return 0;
  }
}

// Commons of a plugin file go into a section of that file instead of the shared common section. It
// is made at the first common symbol and found by name afterwards.
obk_section* plugin_common_section(obk_handle* h) {
  obk_section* s = obk_section_by_name(h, "COMMON");
  if (s == nullptr)
    s = obk_section_create_with_flags(
        h, "COMMON", OBK_SEC_ALLOC | OBK_SEC_COMMON | OBK_SEC_EXCLUDE | OBK_SEC_KEEP);
  return s;
}

}  // namespace

// Reads count symbols starting at index first. Each of the three buffers may be null: the external
// and extended ones are then temporary, while a null internal makes the result a malloc block that
// the caller must free. With a count of zero the result is internal itself, so null is not a
// failure in that case.
elf_raw_symbol* obk_elf_get_elf_syms(obk_handle* h, elf_section_header* hdr, uint32_t count,
                                     uint32_t first, elf_raw_symbol* internal, void* external,
                                     void* extended) {
  // The private data of another format would be misread as ELF data below.
  if (h->target->flavour != obk_target_elf_flavour)
    _obk_abort_internal(kSource, __LINE__, "obk_elf_get_elf_syms");
  if (count == 0) return internal;
  elf_file_data* t = elf_tdata(h);
  const obk_elf_backend_data* bed = get_elf_backend_data(h);

  const uint64_t bytes = uint64_t{count} * kSymSize;
  const int64_t pos = hdr->sh_offset + int64_t{first} * kSymSize;
  if (!elf_read::range_in_file(h, pos, bytes)) {
    obk_set_error(OBK_ERR_TRUNCATED);
    return nullptr;
  }
  std::vector<uint8_t> ext_store;
  uint8_t* ext = static_cast<uint8_t*>(external);
  if (ext == nullptr) {
    ext_store.resize(bytes);
    ext = ext_store.data();
  }
  if (!elf_read::read_at(h, pos, ext, bytes)) return nullptr;

  std::vector<uint8_t> shndx_store;
  uint8_t* shndx = nullptr;
  elf_shndx_entry* xt = extended_index_table(t, hdr);
  if (xt != nullptr && xt->hdr.sh_size != 0) {
    // The index table runs parallel to the symbol table with 4 bytes for each symbol, so the same
    // first applies: symbol 3 has its entry at byte 12.
    const int64_t xpos = xt->hdr.sh_offset + int64_t{first} * 4;
    if (!elf_read::range_in_file(h, xpos, uint64_t{count} * 4)) {
      obk_set_error(OBK_ERR_TRUNCATED);
      return nullptr;
    }
    shndx = static_cast<uint8_t*>(extended);
    if (shndx == nullptr) {
      shndx_store.resize(uint64_t{count} * 4);
      shndx = shndx_store.data();
    }
    if (!elf_read::read_at(h, xpos, shndx, uint64_t{count} * 4)) return nullptr;
  }

  elf_raw_symbol* out = internal;
  if (out == nullptr) {
    out = static_cast<elf_raw_symbol*>(obk_checked_malloc_array(count, sizeof(elf_raw_symbol)));
    if (out == nullptr) return nullptr;
  }
  for (uint32_t i = 0; i < count; ++i) {
    // The conversion fails when a symbol needs an extended index and there is no table to take it
    // from.
    if (!bed->s->swap_symbol_in(h, ext + uint64_t{i} * kSymSize,
                                shndx != nullptr ? shndx + uint64_t{i} * 4 : nullptr, &out[i])) {
      _obk_error_report("%pB symbol number %lu references nonexistent SHT_SYMTAB_SHNDX section",
                        h, static_cast<unsigned long>(first + i));
      // Only a block made here is freed; a caller's buffer stays with the caller.
      if (internal == nullptr) std::free(out);
      return nullptr;
    }
  }
  return out;
}

// Picks a name in order: the symbol's own string, then for a nameless section symbol the section's
// name from the section header strings, then the name of the section passed in, or an empty
// string.
const char* obk_elf_sym_name(obk_handle* h, elf_section_header* hdr, const elf_raw_symbol* sym,
                             obk_section* section) {
  elf_file_data* t = elf_tdata(h);
  const char* name;
  if (sym->st_name != 0) {
    name = obk_elf_string_from_section(h, hdr->sh_link, sym->st_name);
  } else if ((sym->st_info & 0xf) == 3 && sym->st_shndx > 0 &&
             static_cast<unsigned>(sym->st_shndx) < t->num_elf_sections &&
             t->elf_sect_ptr[sym->st_shndx]->sh_name != 0) {
    name = obk_elf_string_from_section(h, t->elf_header.e_shstrndx,
                                       t->elf_sect_ptr[sym->st_shndx]->sh_name);
  } else {
    name = section != nullptr ? section->name : "";
  }
  // A string that cannot be read becomes a printable placeholder, so callers need no null test for
  // it.
  if (name == nullptr) return "(null)";
  if (name[0] == '\0' && section != nullptr) return section->name;
  return name;
}

// Builds the pool-allocated elf_symbol array for the static or dynamic table, and fills symptrs
// when it is not null. Returns the number of symbols without the null one, or -1 on error.
long _obk_elf_read_symbol_table(obk_handle* h, obk_symbol** symptrs, bool dynamic) {
  elf_file_data* t = elf_tdata(h);
  const obk_elf_backend_data* bed = get_elf_backend_data(h);
  elf_section_header* hdr;
  elf_section_header* verhdr = nullptr;
  if (dynamic) {
    hdr = &t->dynsymtab_hdr;
    // Version tables are loaded on the first dynamic read, without an added base definition, and
    // are skipped once they are present.
    if (((t->dynverdef_section != 0 && t->verdef == nullptr) ||
         (t->dynverref_section != 0 && t->verref == nullptr)) &&
        !_obk_elf_read_version_tables(h, false))
      return -1;
    if (t->dynversym_section != 0) verhdr = &t->dynversym_hdr;
  } else {
    hdr = &t->symtab_hdr;
  }

  const uint32_t n = hdr->sh_size / kSymSize;
  elf_symbol* symbase = nullptr;
  if (n >= 1) {
    elf_raw_symbol* raw = obk_elf_get_elf_syms(h, hdr, n, 0, nullptr, nullptr, nullptr);
    if (raw == nullptr) return -1;
    // Frees the raw records on every way out; each elf_symbol keeps its own copy of its record.
    std::unique_ptr<elf_raw_symbol, decltype(&std::free)> raw_owner(raw, &std::free);
    symbase = static_cast<elf_symbol*>(obk_pool_zalloc_array(h, n, sizeof(elf_symbol)));
    if (symbase == nullptr) return -1;

    std::vector<uint8_t> versyms;
    if (verhdr != nullptr) {
      // Each version takes 2 bytes, so 10 symbols need 20. On a mismatch the versions are ignored
      // and the symbols are still read, with their version left at zero.
      if (verhdr->sh_size / 2 != n) {
        _obk_error_report("%pB: version count (%lld) does not match symbol count (%ld)", h,
                          static_cast<long long>(verhdr->sh_size / 2), static_cast<long>(n));
        verhdr = nullptr;
      } else {
        if (!elf_read::range_in_file(h, verhdr->sh_offset, verhdr->sh_size)) {
          obk_set_error(OBK_ERR_TRUNCATED);
          return -1;
        }
        versyms.resize(verhdr->sh_size);
        if (!elf_read::read_at(h, verhdr->sh_offset, versyms.data(), versyms.size())) return -1;
      }
    }

    const bool exec_or_dyn = (h->file_flags & (OBK_FILE_EXECUTABLE | OBK_FILE_DYNAMIC)) != 0;
    // Entry 0 is the null symbol and is skipped, so file index i lands at i - 1. Relocation
    // reading relies on the same shift.
    for (uint32_t i = 1; i < n; ++i) {
      elf_symbol* sym = &symbase[i - 1];
      const elf_raw_symbol& isym = raw[i];
      sym->symbol.owner = h;
      sym->internal_elf_sym = isym;
      sym->symbol.name = obk_elf_sym_name(h, hdr, &isym, nullptr);
      sym->symbol.value = isym.st_value;

      const int32_t shndx = isym.st_shndx;
      if (shndx == 0) {
        sym->symbol.section = obk_und_section();
      } else if (shndx == SHN_ABS_INTERNAL) {
        sym->symbol.section = obk_abs_section();
      } else if (shndx == SHN_COMMON_INTERNAL) {
        // For a common symbol st_value is an alignment; the size is what the rest of the library
        // expects as its value.
        sym->symbol.value = isym.st_size;
        if (h->file_flags & OBK_FILE_PLUGIN) {
          sym->symbol.section = plugin_common_section(h);
          if (sym->symbol.section == nullptr) return -1;
        } else {
          sym->symbol.section = obk_com_section();
        }
      } else {
        obk_section* s =
            shndx > 0 ? obk_section_from_elf_index(h, static_cast<unsigned>(shndx)) : nullptr;
        // A section index that leads nowhere becomes absolute, so that the lines below can use the
        // section.
        sym->symbol.section = s != nullptr ? s : obk_abs_section();
      }
      // Linked files store addresses, but symbol values are relative to their section: 0x8049010
      // in a section at 0x8049000 becomes 0x10.
      if (exec_or_dyn) sym->symbol.value -= sym->symbol.section->vma;

      switch (isym.st_info >> 4) {
        case 0: sym->symbol.flags |= OBK_SYM_LOCAL; break;
        case 1:
          // Undefined and common symbols are recognised by their section instead, so they get no
          // global flag. _obk_elf_sym_is_global tests for both.
          if (shndx != 0 && shndx != SHN_COMMON_INTERNAL) sym->symbol.flags |= OBK_SYM_GLOBAL;
          break;
        case 2: sym->symbol.flags |= OBK_SYM_WEAK; break;
        case 10: sym->symbol.flags |= OBK_SYM_UNIQUE_GLOBAL; break;
        default: break;
      }
      sym->symbol.flags |= type_flags(isym.st_info & 0xf);
      if (dynamic) sym->symbol.flags |= OBK_SYM_DYNAMIC;
      if (verhdr != nullptr) {
        uint16_t version;
        // Indexed by i and not i - 1, because the version table has an entry for the null symbol
        // too.
        _obk_elf_versym_from_file(h, versyms.data() + uint64_t{i} * 2, &version);
        sym->version = version;
      }
      // Runs last, so the backend sees a finished symbol and can override what was set.
      if (bed->elf_backend_symbol_processing != nullptr)
        bed->elf_backend_symbol_processing(h, sym);
    }
  }

  // Called for an empty table as well, with a null symbase and n at zero.
  if (bed->elf_backend_symbol_table_processing != nullptr &&
      !bed->elf_backend_symbol_table_processing(h, symbase, n))
    return -1;

  const long count = n >= 1 ? static_cast<long>(n) - 1 : 0;
  if (symptrs != nullptr) {
    // symptrs must have the room given by the matching bound function. The pointers lead into the
    // pool array, so the caller does not free the symbols.
    for (long i = 0; i < count; ++i) symptrs[i] = &symbase[i].symbol;
    symptrs[count] = nullptr;
  }
  return count;
}

int32_t obk_elf_symtab_bound(obk_handle* h) { return pointer_bound(h, &elf_tdata(h)->symtab_hdr); }

int32_t obk_elf_dynamic_symtab_bound(obk_handle* h) {
  elf_file_data* t = elf_tdata(h);
  // A file without a dynamic symbol table is an error here, unlike one whose table is empty.
  if (t->dynsymtab_section == 0) {
    obk_set_error(OBK_ERR_INVALID_OP);
    return -1;
  }
  return pointer_bound(h, &t->dynsymtab_hdr);
}

int32_t obk_elf_read_symbols(obk_handle* h, obk_symbol** symbols) {
  long count = get_elf_backend_data(h)->s->slurp_symbol_table(h, symbols, false);
  // A failed read leaves the former count in place.
  if (count >= 0) h->symcount = static_cast<uint32_t>(count);
  return static_cast<int32_t>(count);
}

int32_t obk_elf_read_dynamic_symbols(obk_handle* h, obk_symbol** symbols) {
  long count = get_elf_backend_data(h)->s->slurp_symbol_table(h, symbols, true);
  if (count >= 0) h->dynsymcount = static_cast<uint32_t>(count);
  return static_cast<int32_t>(count);
}

obk_symbol* obk_elf_make_empty_symbol(obk_handle* h) {
  // Allocated as a whole elf_symbol, because other functions cast an obk_symbol pointer back to
  // that type.
  auto sym = static_cast<elf_symbol*>(obk_internal::pool_zalloc(h, sizeof(elf_symbol)));
  if (sym == nullptr) return nullptr;
  sym->symbol.owner = h;
  return &sym->symbol;
}

void obk_elf_symbol_info(obk_handle*, obk_symbol* symbol, obk_symbol_info* info) {
  obk_fill_symbol_info(symbol, info);
}

obk_lineno_entry* obk_elf_get_lineno(obk_handle*, obk_symbol*) {
  _obk_abort_internal(kSource, __LINE__, "_obk_elf_get_lineno");
}

// A cache of 32 slots picked by the low five bits of the index, so symbols 5 and 37 push each
// other out. The returned pointer holds only until another index takes the slot or the cache is
// used with another handle.
elf_raw_symbol* obk_elf_sym_from_reloc_index(elf_reloc_sym_cache* cache, obk_handle* h,
                                             unsigned long index) {
  const unsigned slot = index & 31;
  if (cache->owner != h) {
    // The slots belong to one file; -1 marks them empty for the new owner.
    for (long& i : cache->indx) i = -1;
    cache->owner = h;
  }
  if (cache->indx[slot] != static_cast<long>(index)) {
    elf_file_data* t = elf_tdata(h);
    // An index from a relocation is checked against the table before the
    // symbol is read.
    if (index >= t->symtab_hdr.sh_size / kSymSize ||
        obk_elf_get_elf_syms(h, &t->symtab_hdr, 1, static_cast<uint32_t>(index),
                             &cache->sym[slot], nullptr, nullptr) == nullptr) {
      // The failed read may have overwritten the slot's symbol, so its old index must not match
      // again.
      cache->indx[slot] = -1;
      return nullptr;
    }
    cache->indx[slot] = static_cast<long>(index);
  }
  return &cache->sym[slot];
}

// Gives the output index stored in udata.i, where zero means that none was assigned. Returns -1
// with an error when no index can be found.
int _obk_elf_symbol_index_of(obk_handle* h, obk_symbol** symbol_ptr) {
  obk_symbol* sym = *symbol_ptr;
  if (sym->udata.i != 0) return static_cast<int>(sym->udata.i);
  if (sym->flags & OBK_SYM_SECTION_SYM) {
    obk_section* sec = sym->section;
    // A section symbol of an input file is stood for by the symbol of the output section that its
    // section went to.
    if (sec != nullptr && sec->owner != h && sec->output_section != nullptr)
      sec = sec->output_section;
    elf_file_data* t = elf_tdata(h);
    if (sec != nullptr && sec->owner == h && t->o != nullptr && t->o->section_syms != nullptr &&
        sec->index < t->o->num_section_syms) {
      obk_symbol* ssym = t->o->section_syms[sec->index];
      if (ssym != nullptr && ssym->udata.i != 0) {
        // Remembered in the symbol itself, so the next call returns at the first test.
        sym->udata.i = ssym->udata.i;
        return static_cast<int>(ssym->udata.i);
      }
    }
  }
  _obk_error_report("%pB: symbol `%s' required but not present", h,
                    sym->name != nullptr ? sym->name : "");
  obk_set_error(OBK_ERR_NO_SYMBOLS);
  return -1;
}

bool _obk_elf_sym_is_global(obk_handle* h, obk_symbol* sym) {
  const obk_elf_backend_data* bed = get_elf_backend_data(h);
  if (bed->elf_backend_sym_is_global != nullptr) return bed->elf_backend_sym_is_global(h, sym);
  return (sym->flags & (OBK_SYM_GLOBAL | OBK_SYM_WEAK | OBK_SYM_UNIQUE_GLOBAL)) != 0 ||
         obk_is_und_section(sym->section) || (sym->section->flags & OBK_SEC_COMMON) != 0;
}

// True when a section symbol should be left out of h's symbol table.
bool _obk_elf_ignore_section_symbol(obk_handle* h, obk_symbol* sym) {
  obk_section* sec = sym->section;
  if (sec == nullptr) return true;
  // The symbol had a real section index in its own file but ended up absolute, so it no longer
  // names a section. The ELF check must come first, since only then is the cast valid.
  if (sym->owner != nullptr && sym->owner->target->flavour == obk_target_elf_flavour &&
      reinterpret_cast<elf_symbol*>(sym)->internal_elf_sym.st_shndx != 0 &&
      obk_is_abs_section(sec))
    return true;
  if (sec->owner == h) return false;
  // An input section placed at the very start of an output section of h can speak for that output
  // section; one further in cannot.
  if (sec->output_offset == 0 && sec->output_section != nullptr &&
      sec->output_section->owner == h)
    return false;
  return !obk_is_abs_section(sec);
}

// Returns the code size of a symbol that may be a function in the given section, or 0 when it is
// not a candidate. An unknown size is given as 1, to keep it apart from that 0.
uint32_t _obk_elf_maybe_function_sym(const obk_symbol* symbol, obk_section* section,
                                     uint32_t* code_offset) {
  if ((symbol->flags & 0x1d4100u) != 0 || symbol->section != section) return 0;
  *code_offset = symbol->value;
  // Must come before the cast: synthetic symbols are made as plain obk_symbol records and have no
  // ELF part to read a size from.
  if (symbol->flags & OBK_SYM_SYNTHETIC) return 1;
  uint32_t size = reinterpret_cast<const elf_symbol*>(symbol)->internal_elf_sym.st_size;
  return size != 0 ? size : 1;
}
