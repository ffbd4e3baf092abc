// The symbol table of a written ELF file that no link produces: the output
// symbols are put in ELF order (locals first, each section with a section
// symbol) and converted into `.symtab` entries with their names in a
// string table of their own.
#include <cstdlib>
#include <vector>

#include "obk/elfout/internal.h"
#include "obk/obk_symbols.h"

namespace {

bool is_section_sym(const obk_symbol* sym) { return (sym->flags & OBK_SYM_SECTION_SYM) != 0; }

// Dropped: a section symbol that the output does not keep.
bool dropped(obk_handle* abfd, obk_symbol* sym) {
  return is_section_sym(sym) && _obk_elf_ignore_section_symbol(abfd, sym);
}

// The ELF record of a symbol that came from an ELF file, or null.
elf_symbol* elf_data_of(obk_symbol* sym) {
  // The cast below is sound only when the symbol's owner is an ELF file with its ELF data set up,
  // since the `obk_symbol` is then the start of an `elf_symbol`. A symbol with no owner, or from
  // another format, gives null, and the callers then rely on its generic flags alone.
  obk_handle* owner = sym->owner;
  if (owner == nullptr || owner->target == nullptr ||
      owner->target->flavour != obk_target_elf_flavour || elf_tdata(owner) == nullptr)
    return nullptr;
  return reinterpret_cast<elf_symbol*>(sym);
}

// Locals first, then globals; every section gets its symbol.
bool order_symbols(obk_handle* abfd, uint32_t* num_locals_out) {
  // Two passes make the same choices: the first counts locals and globals, the second places them.
  // The result replaces the handle's output symbols, so callers must read `outsymbols` and
  // `symcount` only afterwards.
  elf_output_data* o = elf_tdata(abfd)->o;
  uint32_t max_index = 0;
  for (obk_section* s = abfd->sections; s != nullptr; s = s->next)
    if (s->index > max_index) max_index = s->index;
  // The highest index becomes a slot count: sections with indices 0, 1 and 5 need 6 slots, two to
  // four of which stay null. With no sections there is still one slot.
  ++max_index;
  auto** sect_syms =
      static_cast<obk_symbol**>(obk_pool_zalloc_array(abfd, max_index, sizeof(obk_symbol*)));
  if (sect_syms == nullptr) return false;
  o->section_syms = sect_syms;
  o->num_section_syms = max_index;

  obk_symbol** syms = abfd->outsymbols;
  const uint32_t symcount = abfd->symcount;
  for (uint32_t i = 0; i < symcount; ++i) {
    obk_symbol* sym = syms[i];
    // Only a kept section symbol at value 0 can stand for its section. If several qualify for one
    // section the last is recorded here, but all of them still go into the table.
    if (is_section_sym(sym) && sym->value == 0 && !_obk_elf_ignore_section_symbol(abfd, sym) &&
        !obk_is_abs_section(sym->section)) {
      obk_section* sec = sym->section;
      // A symbol may name an input section, in which case the output section it was put in counts.
      // The owner and index tests keep the store inside the array.
      if (sec->owner != abfd) sec = sec->output_section;
      if (sec != nullptr && sec->owner == abfd && sec->index < max_index)
        sect_syms[sec->index] = sym;
    }
  }

  // These counts must match the placing loops below exactly, because `locals` is also the slot
  // where the globals start. Nothing here changes `sect_syms`, so both passes see the same
  // sections as lacking a symbol.
  uint64_t locals = 0, globals = 0;
  for (uint32_t i = 0; i < symcount; ++i) {
    if (_obk_elf_sym_is_global(abfd, syms[i])) ++globals;
    else if (!dropped(abfd, syms[i])) ++locals;
  }
  for (obk_section* s = abfd->sections; s != nullptr; s = s->next) {
    if (s->symbol == nullptr || sect_syms[s->index] != nullptr || dropped(abfd, s->symbol))
      continue;
    if (_obk_elf_sym_is_global(abfd, s->symbol)) ++globals;
    else ++locals;
  }
  // The sums are kept in 64 bits so that this limit is tested before they are narrowed to 32.
  if (locals + globals >= 0x10000000u) {
    obk_set_error(OBK_ERR_TOO_BIG);
    return false;
  }

  auto** new_syms = static_cast<obk_symbol**>(
      obk_pool_alloc_array(abfd, static_cast<uint32_t>(locals + globals), sizeof(obk_symbol*)));
  // A null array is an error only when there was something to place.
  if (new_syms == nullptr && locals + globals != 0) return false;
  // With 3 locals and 2 globals, locals fill slots 0 to 2 and globals slots 3 and 4. `udata.i` is
  // one more than the slot, because entry 0 of an ELF symbol table is the null symbol, so the
  // first global gets 4.
  uint32_t next_local = 0, next_global = static_cast<uint32_t>(locals);
  auto place = [&](obk_symbol* sym, bool global) {
    uint32_t at = global ? next_global++ : next_local++;
    new_syms[at] = sym;
    sym->udata.i = at + 1;
  };
  for (uint32_t i = 0; i < symcount; ++i) {
    obk_symbol* sym = syms[i];
    if (_obk_elf_sym_is_global(abfd, sym)) place(sym, true);
    else if (!dropped(abfd, sym)) place(sym, false);
  }
  for (obk_section* s = abfd->sections; s != nullptr; s = s->next) {
    obk_symbol* sym = s->symbol;
    if (sym == nullptr || sect_syms[s->index] != nullptr || dropped(abfd, sym)) continue;
    sect_syms[s->index] = sym;
    place(sym, _obk_elf_sym_is_global(abfd, sym));
  }
  obk_set_output_symbols(abfd, new_syms, static_cast<uint32_t>(locals + globals));
  *num_locals_out = static_cast<uint32_t>(locals);
  return true;
}

// The first matching flag decides, so a thread-local function is TLS.
unsigned symbol_type(obk_handle* abfd, obk_symbol* sym, elf_symbol* ed) {
  const uint32_t f = sym->flags;
  int type;
  if (f & OBK_SYM_THREAD_LOCAL) type = 6;                 // STT_TLS
  else if (f & OBK_SYM_INDIRECT_FUNCTION) type = 10;      // STT_GNU_IFUNC
  else if (f & OBK_SYM_FUNCTION) type = 2;                // STT_FUNC
  else if (f & OBK_SYM_OBJECT) type = 1;                  // STT_OBJECT
  else if (f & OBK_SYM_RELC) type = 8;                    // STT_RELC
  else if (f & OBK_SYM_SRELC) type = 9;                   // STT_SRELC
  else type = 0;                                          // STT_NOTYPE
  // A thread-local section overrides what the flags said: an object symbol in one becomes 6, not
  // 1. The backend has the last word, but only for symbols that carry an ELF record.
  if (sym->section != nullptr && (sym->section->flags & OBK_SEC_THREAD_LOCAL)) type = 6;
  const obk_elf_backend_data* bed = get_elf_backend_data(abfd);
  if (ed != nullptr && bed->elf_backend_get_symbol_type != nullptr)
    type = bed->elf_backend_get_symbol_type(&ed->internal_elf_sym, type);
  return static_cast<unsigned>(type);
}

// The section index of a symbol in an ordinary section, or false with the
// message when the output has no such section.
bool section_index(obk_handle* abfd, obk_symbol* sym, obk_section* sec, elf_symbol* ed,
                   int32_t* out) {
  elf_file_data* t = elf_tdata(abfd);
  // The ELF section numbers read from `t` must already be assigned when this runs. An absolute
  // symbol whose recorded index is none of the marks stays absolute.
  if (obk_is_abs_section(sec) && ed != nullptr && ed->internal_elf_sym.st_shndx != 0) {
    // A symbol of a table that is no library section: the marks that
    // copying left become this file's indices.
    switch (ed->internal_elf_sym.st_shndx) {
      case SHN_MARK_SYMTAB: *out = static_cast<int32_t>(t->symtab_section); break;
      case SHN_MARK_DYNSYM: *out = static_cast<int32_t>(t->dynsymtab_section); break;
      case SHN_MARK_STRTAB: *out = static_cast<int32_t>(t->o->strtab_section); break;
      case SHN_MARK_SHSTRTAB: *out = static_cast<int32_t>(t->o->shstrtab_section); break;
      case SHN_MARK_SHNDX:
        *out = t->symtab_shndx_list != nullptr ? static_cast<int32_t>(t->symtab_shndx_list->ndx)
                                               : SHN_MARK_SHNDX;
        break;
      default: *out = SHN_ABS_INTERNAL; break;
    }
    return true;
  }
  int32_t shndx = static_cast<int32_t>(_obk_elf_index_of_section(abfd, sec));
  // When the section itself has no index in the output, one of the same name is tried before
  // giving up.
  if (shndx == SHN_BAD_INTERNAL) {
    obk_section* same = obk_section_by_name(abfd, sec->name);
    if (same != nullptr) shndx = static_cast<int32_t>(_obk_elf_index_of_section(abfd, same));
    if (shndx == SHN_BAD_INTERNAL) {
      _obk_error_report("unable to find equivalent output section for symbol '%s' from section '%s'",
                        sym->name != nullptr ? sym->name : "<Local sym>", sec->name);
      obk_set_error(OBK_ERR_INVALID_OP);
      return false;
    }
  }
  *out = shndx;
  return true;
}

// Entries wait here in internal form because `st_name` holds a string pool index until every name
// is in; byte offsets exist only once the pool is finished.
struct staged_symbol {
  elf_raw_symbol sym;
  uint32_t dest;
  uint32_t dest_shndx;
};

}  // namespace

// On success the caller receives the finished string pool and owns it; on failure the pool is
// freed here and `strtab_out` is left untouched. The symbol bytes live in the handle's pool.
bool elfout::build_symbol_table(obk_handle* abfd, obk_elf_strpool** strtab_out) {
  const obk_elf_backend_data* bed = get_elf_backend_data(abfd);
  const elf_class_info* cls = bed->s;
  elf_file_data* t = elf_tdata(abfd);

  uint32_t num_locals = 0;
  if (!order_symbols(abfd, &num_locals)) return false;

  obk_elf_strpool* strtab = _obk_elf_strpool_init();
  if (strtab == nullptr) return false;
  const uint32_t count = abfd->symcount;
  obk_symbol** syms = abfd->outsymbols;

  elf_section_header* symtab_hdr = &t->symtab_hdr;
  symtab_hdr->sh_type = SHT_SYMTAB;
  symtab_hdr->sh_entsize = cls->sizeof_sym;
  // The size includes the null entry, and `sh_info` is the index of the first non-local entry:
  // with 3 locals, entries 1 to 3 are local and it is 4.
  symtab_hdr->sh_size = cls->sizeof_sym * (count + 1);
  symtab_hdr->sh_info = num_locals + 1;
  symtab_hdr->sh_addralign = 1u << cls->log_file_align;
  t->strtab_hdr.sh_type = SHT_STRTAB;

  std::vector<staged_symbol> staged;
  auto fail = [&] {
    _obk_elf_strpool_free(strtab);
    return false;
  };
  try {
    staged.resize(static_cast<size_t>(count) + 1);
  } catch (const std::bad_alloc&) {
    obk_set_error(OBK_ERR_MEMORY);
    return fail();
  }
  auto* outbuf = static_cast<uint8_t*>(obk_pool_alloc_array(abfd, count + 1, cls->sizeof_sym));
  if (outbuf == nullptr) return fail();
  symtab_hdr->contents = outbuf;

  uint8_t* shndx_buf = nullptr;
  elf_shndx_entry* shndx_entry = t->symtab_shndx_list;
  // The extended index table is filled only if its header has already been given a name. It has
  // one slot per symbol, the null one included.
  if (shndx_entry != nullptr && shndx_entry->hdr.sh_name != 0) {
    shndx_buf = static_cast<uint8_t*>(
        obk_pool_zalloc_array(abfd, count + 1, sizeof(elf_external_sym_shndx)));
    if (shndx_buf == nullptr) return fail();
    elf_section_header* h = &shndx_entry->hdr;
    h->contents = shndx_buf;
    h->sh_type = SHT_SYMTAB_SHNDX;
    h->sh_size = (count + 1) * sizeof(elf_external_sym_shndx);
    h->sh_addralign = sizeof(elf_external_sym_shndx);
    h->sh_entsize = sizeof(elf_external_sym_shndx);
  }

  staged[0] = {};
  const bool name_locals = bed->elf_backend_name_local_section_symbols != nullptr &&
                           bed->elf_backend_name_local_section_symbols(abfd);
  const bool relocatable = (abfd->file_flags & (OBK_FILE_EXECUTABLE | OBK_FILE_DYNAMIC)) == 0;

  for (uint32_t idx = 0; idx < count; ++idx) {
    obk_symbol* sym = syms[idx];
    staged_symbol& st = staged[idx + 1];
    elf_raw_symbol& out = st.sym;
    out = {};
    const uint32_t f = sym->flags;

    // Local section symbols go unnamed unless the backend asks for names.
    if ((f & OBK_SYM_SECTION_SYM) && (f & OBK_SYM_GLOBAL) == 0 && !name_locals) {
      out.st_name = 0;
    } else {
      // This is a pool index, not yet an offset. Each add takes one reference, which the offset
      // lookup after finishing gives back; an empty name yields 0 and takes none.
      out.st_name = _obk_elf_strpool_add(strtab, sym->name != nullptr ? sym->name : "", false);
      if (out.st_name == OBK_STRPOOL_NONE) return fail();
    }

    elf_symbol* ed = elf_data_of(sym);
    obk_section* own = sym->section;
    uint32_t value = sym->value;
    if ((f & OBK_SYM_SECTION_SYM) == 0 && (own->flags & OBK_SEC_COMMON)) {
      // ELF commons keep their alignment in the value and their size in
      // the size.
      out.st_size = value;
      // An alignment recorded in the ELF symbol wins. Otherwise it is derived from the size and
      // capped at 16: size 8 gives 1 << 3 = 8, size 100 gives 16.
      if (ed != nullptr && ed->internal_elf_sym.st_value != 0)
        out.st_value = ed->internal_elf_sym.st_value;
      else
        out.st_value = value >= 16 ? 16 : 1u << obk_log2(value);
      out.st_shndx = static_cast<int32_t>(_obk_elf_index_of_section(abfd, own));
    } else {
      obk_section* sec = own;
      // Values are rebased from input to output section. Value 0x10 at output offset 0x200 in a
      // section at 0x1000 becomes 0x1210 in an executable or shared object, but 0x210 in a
      // relocatable file, where values stay section-relative.
      if (sec->output_section != nullptr) {
        value += sec->output_offset;
        sec = sec->output_section;
      }
      if (!relocatable) value += sec->vma;
      out.st_value = value;
      out.st_size = ed != nullptr ? ed->internal_elf_sym.st_size : 0;
      if (!section_index(abfd, sym, sec, ed, &out.st_shndx)) return fail();
    }

    unsigned type = symbol_type(abfd, sym, ed);
    if (f & OBK_SYM_SECTION_SYM) {
      // The binding is in the high four bits and the type in the low four: 0x13 is a global
      // section symbol, 0x03 a local one.
      out.st_info = (f & OBK_SYM_GLOBAL) ? 0x13 : 0x03;
    } else if (own->flags & OBK_SEC_COMMON) {
      if (type == 6) {
        out.st_info = 0x16;
      } else {
        // When the file asks for commons to be converted, its own setting decides between
        // STT_COMMON (0x15) and STT_OBJECT (0x11); otherwise the symbol's flag does.
        bool stt_common = (abfd->file_flags & OBK_FILE_CONVERT_ELF_COMMON)
                              ? (abfd->file_flags & OBK_FILE_USE_ELF_STT_COMMON) != 0
                              : (f & OBK_SYM_ELF_COMMON) != 0;
        out.st_info = stt_common ? 0x15 : 0x11;
      }
    } else if (obk_is_und_section(own)) {
      // An undefined symbol is written as weak or global, never local: a weak undefined function
      // gets 0x22.
      out.st_info = static_cast<uint8_t>(((f & OBK_SYM_WEAK) ? 2 : 1) << 4 | type);
    } else if (f & OBK_SYM_FILE) {
      out.st_info = 0x04;
    } else {
      // The order matters when several flags are set: local beats the rest, and weak beats global.
      // With none set the symbol is local.
      unsigned bind = (f & OBK_SYM_LOCAL)            ? 0
                      : (f & OBK_SYM_UNIQUE_GLOBAL)  ? 10
                      : (f & OBK_SYM_WEAK)           ? 2
                      : (f & OBK_SYM_GLOBAL)         ? 1
                                                     : 0;
      out.st_info = static_cast<uint8_t>(bind << 4 | type);
    }
    if (ed != nullptr) {
      out.st_other = ed->internal_elf_sym.st_other;
      out.st_target_internal = ed->internal_elf_sym.st_target_internal;
    }
    // Entry 0 is the null symbol, so positions are shifted by one and agree with the `udata.i` set
    // while ordering.
    st.dest = idx + 1;
    st.dest_shndx = shndx_buf != nullptr ? idx + 1 : 0;
  }

  // No name may be added after this. A name that ends another shares its bytes: with only "foobar"
  // and "bar", the first lies at offset 1 and the second at 4.
  _obk_elf_strpool_finish(strtab);
  for (uint32_t i = 0; i <= count; ++i) {
    staged_symbol& st = staged[i];
    // The lookup drops a reference, so it must happen exactly once per added name; writing the
    // pool reports strings with references left.
    if (st.sym.st_name != 0) st.sym.st_name = _obk_elf_strpool_offset(strtab, st.sym.st_name);
    void* shndx_at = shndx_buf != nullptr ? shndx_buf + st.dest_shndx * 4 : nullptr;
    cls->swap_symbol_out(abfd, &st.sym, outbuf + st.dest * cls->sizeof_sym, shndx_at);
  }

  // Before finishing, this call would return the number of strings instead of the size in bytes.
  t->strtab_hdr.sh_size = _obk_elf_strpool_size(strtab);
  elfout::init_string_table_header(&t->strtab_hdr, bed);
  *strtab_out = strtab;
  return true;
}
