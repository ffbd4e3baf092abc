// The output symbol table of an ELF link: every symbol that goes into
// `.symtab` passes through one buffer (names in the output string table),
// which is written in one block once the string table is final; and the
// writer of global symbols, which also fills a symbol's `.dynsym` entry,
// its `.hash` chain and its `.gnu.version` word.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "obk/link/elf_final_link.h"
#include "obk/obk_symbols.h"

namespace {

constexpr const char* kSource = "obk/link/elf_output_symbols.cpp";

// Reads and writes a `.hash` word of the header's entry size.
uint64_t get_hash_word(obk_handle* output, const uint8_t* p, uint32_t size) {
  const obk_target* t = output->target;
  switch (size) {
    case 1: return p[0];
    case 2: return t->data_get_16(p);
    case 4: return t->data_get_32(p);
    case 8: return t->data_get_64(p);
    default: _obk_abort_internal(kSource, __LINE__, "elf_link_output_extsym");
  }
}

void put_hash_word(obk_handle* output, uint64_t value, uint8_t* p, uint32_t size) {
  const obk_target* t = output->target;
  switch (size) {
    case 1: p[0] = static_cast<uint8_t>(value); break;
    case 2: t->data_put_16(value, p); break;
    case 4: t->data_put_32(value, p); break;
    case 8: t->data_put_64(value, p); break;
    default: _obk_abort_internal(kSource, __LINE__, "elf_link_output_extsym");
  }
}

// A section index that a 16-bit field of a dynamic symbol cannot hold.
bool unrepresentable_index(int32_t shndx) { return shndx >= static_cast<int32_t>(SHN_LORESERVE); }

// The common type of a relocatable output: commons are placed before a
// final link, so only a relocatable link may still hold one.
unsigned convert_common_type(obk_link_info* info, unsigned type) {
  if (!obk_link_relocatable(info)) _obk_abort_internal(kSource, __LINE__, "elf_link_convert_common_type");
  if (info->elf_stt_common == 1) return STT_COMMON;
  if (info->elf_stt_common == 2) return STT_OBJECT;
  return type;
}

// Whether the entry goes into .symtab as a local symbol: one made local,
// and, in an executable or a shared object, a regular definition of hidden
// or internal visibility, which nothing outside the output may see.
bool written_local(const obk_elf_link_hash_entry* h, const obk_link_info* info) {
  if (h->made_local) return true;
  if (obk_link_relocatable(info) || !h->def_by_regular || !elf_entry_is_defined(h)) return false;
  const unsigned vis = elf_st_visibility(h->other);
  return vis == STV_HIDDEN || vis == STV_INTERNAL;
}

bool is_plugin_input(const obk_handle* h) {
  return h != nullptr && (h->file_flags & OBK_FILE_PLUGIN) != 0;
}

}  // namespace

bool _obk_elf_report_too_many_sections(obk_handle* output) {
  _obk_error_report("%pB: too many sections: %d (>= %d)", output,
                    static_cast<int>(output->section_count), static_cast<int>(SHN_LORESERVE));
  obk_set_error(OBK_ERR_NOT_REPRESENTABLE);
  return false;
}

int _obk_elf_buffer_output_symbol(void* state, const char* name, elf_raw_symbol* sym,
                                  obk_section* input_section, obk_elf_link_hash_entry* h) {
  auto* flinfo = static_cast<elf_final_link_state*>(state);
  obk_handle* output = flinfo->output;
  obk_link_info* info = flinfo->info;
  OBK_ASSERT(elf_tdata(output)->symtab_section != 0);
  const obk_elf_backend_data* bed = get_elf_backend_data(output);
  if (bed->elf_backend_link_output_symbol_hook != nullptr) {
    const int ret = bed->elf_backend_link_output_symbol_hook(info, name, sym, input_section, h);
    if (ret != 1) return ret;
  }
  if (name == nullptr || *name == '\0' ||
      (input_section != nullptr && (input_section->flags & OBK_SEC_EXCLUDE) != 0)) {
    sym->st_name = OBK_STRPOOL_NONE;
  } else {
    sym->st_name = _obk_elf_strpool_add(flinfo->symstrtab, name, false);
    if (sym->st_name == OBK_STRPOOL_NONE) return 0;
  }
  obk_elf_link_hash_table* htab = obk_elf_link_table(info);
  if (htab == nullptr) return 0;
  if (htab->symstr_count >= htab->symstr_capacity) {
    const uint32_t capacity = htab->symstr_capacity != 0 ? htab->symstr_capacity * 2 : 20;
    auto* grown = static_cast<elf_out_symbol*>(
        obk_checked_realloc_array(htab->symstr_buffer, capacity, sizeof(elf_out_symbol)));
    if (grown == nullptr) return 0;
    htab->symstr_buffer = grown;
    htab->symstr_capacity = capacity;
  }
  elf_out_symbol* rec = &htab->symstr_buffer[htab->symstr_count++];
  rec->sym = *sym;
  rec->dest_index = output->symcount;
  ++output->symcount;
  return 1;
}

bool _obk_elf_flush_output_symbols(obk_handle* output, obk_link_info* info,
                                   elf_final_link_state* flinfo) {
  obk_elf_link_hash_table* htab = obk_elf_link_table(info);
  if (htab == nullptr || htab->symstr_count == 0) return true;
  elf_file_data* t = elf_tdata(output);
  OBK_ASSERT(t->symtab_section != 0);
  const obk_elf_backend_data* bed = get_elf_backend_data(output);
  const uint32_t symsize = bed->s->sizeof_sym;
  const uint64_t bytes = uint64_t{output->symcount} * symsize;
  auto release_buffer = [&] {
    std::free(htab->symstr_buffer);
    htab->symstr_buffer = nullptr;
    htab->symstr_count = htab->symstr_capacity = 0;
  };
  if (bytes > 0xffffffffu) {
    obk_set_error(OBK_ERR_TOO_BIG);
    release_buffer();
    return false;
  }
  // The table goes out a block of symbols at a time, each block a run of
  // consecutive places (the buffer holds the symbols in the order of their
  // places): it is never held whole beside the buffer, at the end of the
  // link, when the most memory is in use.
  constexpr uint32_t kBlockSymbols = 4096;
  auto* block = static_cast<uint8_t*>(obk_checked_malloc_array(kBlockSymbols, symsize));
  if (block == nullptr) return false;
  if (flinfo->symshndxbuf == ELF_SHNDX_WANTED) {
    flinfo->symshndxbuf =
        static_cast<uint8_t*>(obk_checked_malloc_zeroed_array(output->symcount, 4));
    if (flinfo->symshndxbuf == nullptr) {
      std::free(block);
      return false;
    }
  }
  elf_section_header* hdr = &t->symtab_hdr;
  uint32_t first = 0;  // the block holds places first .. first + held - 1
  uint32_t held = 0;
  auto write_block = [&] {
    const int64_t n = int64_t{held} * symsize;
    const bool written = held == 0 ||
                         (obk_seek(output, hdr->sh_offset + hdr->sh_size + int64_t{first} * symsize,
                                   SEEK_SET) == 0 &&
                          obk_write(block, n, output) == n);
    held = 0;
    return written;
  };
  bool ok = true;
  for (uint32_t i = 0; i < htab->symstr_count && ok; ++i) {
    elf_out_symbol* rec = &htab->symstr_buffer[i];
    rec->sym.st_name = rec->sym.st_name == OBK_STRPOOL_NONE
                           ? 0
                           : _obk_elf_strpool_offset(flinfo->symstrtab, rec->sym.st_name);
    if (rec->dest_index >= output->symcount) {
      _obk_assert_report(kSource, __LINE__);
      continue;
    }
    if (held != 0 && (held == kBlockSymbols || rec->dest_index != first + held)) ok = write_block();
    if (held == 0) first = rec->dest_index;
    // Whether the link has the extended table is settled before the first
    // symbol is buffered.
    uint8_t* shndx = flinfo->symshndxbuf != nullptr
                         ? flinfo->symshndxbuf + uint64_t{rec->dest_index} * 4
                         : nullptr;
    bed->s->swap_symbol_out(output, &rec->sym, block + uint64_t{held} * symsize, shndx);
    ++held;
  }
  ok = ok && write_block();
  std::free(block);
  release_buffer();
  if (!ok) return false;
  hdr->sh_size += static_cast<uint32_t>(bytes);
  return true;
}

bool elf_link_check_versioned_symbol(obk_link_info* info, const obk_elf_backend_data* bed,
                                     obk_elf_link_hash_entry* h) {
  obk_elf_link_hash_table* htab = obk_elf_link_table(info);
  if (htab == nullptr) return false;
  h = elf_entry_follow(h);
  obk_handle* file = nullptr;
  switch (h->root.type) {
    case obk_link_hash_undefined:
    case obk_link_hash_undefweak:
      file = h->root.u.undef.abfd;
      if (file == nullptr || (file->file_flags & OBK_FILE_DYNAMIC) == 0 ||
          (obk_elf_dynlib_class(file) & DYN_ADD_NEEDED_TAG) == 0)
        return false;
      break;
    case obk_link_hash_defined:
    case obk_link_hash_defweak:
      file = h->root.u.def.section->owner;
      break;
    case obk_link_hash_common:
      file = h->root.u.c.p != nullptr ? h->root.u.c.p->section->owner : nullptr;
      break;
    default:
      break;
  }
  if (file == nullptr) {
    _obk_assert_report(kSource, __LINE__);
    return false;
  }
  const uint32_t symsize = bed->s->sizeof_sym;
  for (obk_elf_loaded* loaded = htab->loaded_list; loaded != nullptr; loaded = loaded->next) {
    obk_handle* input = loaded->handle;
    if (input == file || (input->file_flags & OBK_FILE_DYNAMIC) == 0) continue;
    elf_file_data* t = elf_tdata(input);
    if (t == nullptr || t->dynversym_section == 0) continue;
    elf_section_header* hdr = &t->dynsymtab_hdr;
    const uint32_t symcount = hdr->sh_size / symsize;
    const uint32_t extsymoff = hdr->sh_info <= symcount ? hdr->sh_info : symcount;
    const uint32_t extsymcount = symcount - extsymoff;
    if (extsymcount == 0) continue;
    elf_raw_symbol* syms =
        obk_elf_get_elf_syms(input, hdr, extsymcount, extsymoff, nullptr, nullptr, nullptr);
    if (syms == nullptr) return false;
    std::vector<uint8_t> versyms;
    const elf_section_header* vhdr = &t->dynversym_hdr;
    uint8_t* ever = nullptr;
    if (vhdr->sh_size != 0) {
      // The version words must be in the file before memory is taken for them.
      if (vhdr->sh_offset < 0 || obk_seek(input, vhdr->sh_offset, SEEK_SET) != 0) {
        std::free(syms);
        return false;
      }
      versyms.resize(vhdr->sh_size);
      if (obk_read(versyms.data(), vhdr->sh_size, input) !=
          static_cast<int64_t>(vhdr->sh_size)) {
        std::free(syms);
        return false;
      }
      ever = versyms.data();
    }
    bool found = false;
    for (uint32_t i = 0; i < extsymcount && !found; ++i) {
      const elf_raw_symbol& isym = syms[i];
      if (elf_st_bind(isym.st_info) == STB_LOCAL || isym.st_shndx == SHN_UNDEF) continue;
      const char* name = obk_elf_string_from_section(input, hdr->sh_link, isym.st_name);
      if (name == nullptr || std::strcmp(name, h->root.root.string) != 0) continue;
      const uint64_t at = uint64_t{extsymoff + i} * 2;
      uint16_t version = 0;
      if (ever != nullptr && at + 2 <= versyms.size()) _obk_elf_versym_from_file(input, ever + at, &version);
      if ((version & 0x8000) == 0 && !(h->def_by_regular && h->made_local))
        _obk_abort_internal(kSource, __LINE__, "elf_link_check_versioned_symbol");
      const unsigned index = version & 0x7fff;
      if (index == 1 || index == 2) found = true;
    }
    std::free(syms);
    if (found) return true;
  }
  return false;
}

namespace {

// What the steps of writing one global symbol share.
struct extsym_writer {
  elf_extsym_pass* pass;
  elf_final_link_state* flinfo;
  obk_link_info* info;
  obk_handle* output;
  obk_elf_link_hash_table* htab;
  const obk_elf_backend_data* bed;
  obk_elf_link_hash_entry* h;
  const char* name;
  bool local;   // written as a local symbol
  bool strip;   // left out of `.symtab` (its dynamic side is still written)
  elf_raw_symbol sym{};
  obk_section* input_sec = nullptr;
  unsigned type = 0;  // the symbol's type, commons converted
};

// How a step that may end the entry's writing ended.
enum class step_result { go_on, done, failed };

// A reference from a shared object that nothing meets is reported; true
// when the entry is done.
bool settle_undefined_reference(extsym_writer& w) {
  obk_elf_link_hash_entry* h = w.h;
  obk_link_info* info = w.info;
  if (h->root.type != obk_link_hash_undefined) return false;
  const bool ignored = w.bed->elf_backend_ignore_undef_symbol != nullptr &&
                       w.bed->elf_backend_ignore_undef_symbol(h);
  if (!ignored && h->ref_by_shared && (!h->ref_by_regular || info->gc_sections) &&
      !(w.htab != nullptr && elf_link_check_versioned_symbol(info, w.bed, h)) &&
      info->unresolved_syms_in_shared_libs != OBK_UNRESOLVED_IGNORE)
    info->callbacks->undefined_symbol(
        info, w.name, h->ref_by_regular ? nullptr : h->root.u.undef.abfd, nullptr, 0,
        info->unresolved_syms_in_shared_libs == OBK_UNRESOLVED_REPORT_ERROR);
  // Only references left by a discarded section end here: the mark
  // stays on an entry that another input defines (the kept copy of a
  // COMDAT group), whose definition is written.
  return h->out_index == -3;
}

// An executable's symbol made local cannot meet the strong reference of a
// shared object.
bool check_shared_reference_to_local(extsym_writer& w) {
  obk_elf_link_hash_entry* h = w.h;
  if (!(obk_link_executable(w.info) && h->made_local && h->ref_by_shared && h->def_by_regular &&
        !h->shared_def_seen && h->strong_ref_by_shared &&
        !elf_link_check_versioned_symbol(w.info, w.bed, h)))
    return true;
  obk_elf_link_hash_entry* hi = elf_entry_follow(h);
  const char* msg;
  switch (elf_st_visibility(h->other)) {
    case STV_INTERNAL: msg = "%pB: internal symbol `%s' in %pB is referenced by DSO"; break;
    case STV_HIDDEN: msg = "%pB: hidden symbol `%s' in %pB is referenced by DSO"; break;
    default: msg = "%pB: local symbol `%s' in %pB is referenced by DSO"; break;
  }
  obk_handle* def = w.output;
  if (elf_entry_is_defined(hi) && !obk_is_abs_section(hi->root.u.def.section))
    def = hi->root.u.def.section->owner;
  _obk_error_report(msg, w.output, w.name, def);
  obk_set_error(OBK_ERR_BAD_VALUE);
  return false;
}

// Whether the entry stays out of `.symtab`.
bool is_stripped(const extsym_writer& w) {
  const obk_elf_link_hash_entry* h = w.h;
  const obk_link_info* info = w.info;
  if (h->out_index == -2) return false;  // a kept relocation refers to it
  if ((h->def_by_shared || h->ref_by_shared || h->root.type == obk_link_hash_new) &&
      !h->ref_by_regular && !h->def_by_regular)
    return true;
  if (info->strip == OBK_STRIP_ALL) return true;
  if (info->strip == OBK_STRIP_SOME &&
      (info->keep_hash == nullptr ||
       obk_hash_lookup(info->keep_hash, w.name, false, false) == nullptr))
    return true;
  if (elf_entry_is_defined(h) &&
      ((info->strip_discarded && obk_elf_section_discarded(h->root.u.def.section)) ||
       ((h->root.u.def.section->flags & OBK_SEC_LINKER_CREATED) == 0 &&
        is_plugin_input(h->root.u.def.section->owner))))
    return true;
  return (h->root.type == obk_link_hash_undefined || h->root.type == obk_link_hash_undefweak) &&
         is_plugin_input(h->root.u.undef.abfd);
}

// The symbol's section index and value, from the entry's kind.
step_result place_symbol(extsym_writer& w) {
  obk_elf_link_hash_entry* h = w.h;
  elf_raw_symbol& sym = w.sym;
  sym.st_size = h->size;
  sym.st_other = h->other;
  switch (h->root.type) {
    case obk_link_hash_undefined:
    case obk_link_hash_undefweak:
      w.input_sec = obk_und_section();
      sym.st_shndx = SHN_UNDEF;
      return step_result::go_on;
    case obk_link_hash_defined:
    case obk_link_hash_defweak: {
      w.input_sec = h->root.u.def.section;
      obk_section* osec = w.input_sec->output_section;
      if (osec != nullptr) {
        const int32_t index = static_cast<int32_t>(_obk_elf_index_of_section(w.output, osec));
        if (index == SHN_BAD_INTERNAL) {
          _obk_error_report("%pB: could not find output section %pA for input section %pA",
                            w.output, osec, w.input_sec);
          obk_set_error(OBK_ERR_NOT_REPRESENTABLE);
          return step_result::failed;
        }
        sym.st_shndx = index;
        sym.st_value = h->root.u.def.value + w.input_sec->output_offset;
        if (!obk_link_relocatable(w.info)) {
          sym.st_value += osec->vma;
          if (h->type == STT_TLS && w.htab != nullptr && w.htab->tls_section != nullptr)
            sym.st_value -= w.htab->tls_section->vma;
        }
      } else {
        if (!(w.input_sec->owner == nullptr ||
              (w.input_sec->owner->file_flags & OBK_FILE_DYNAMIC) != 0))
          _obk_assert_report(kSource, __LINE__);
        sym.st_shndx = SHN_UNDEF;
        w.input_sec = obk_und_section();
      }
      return step_result::go_on;
    }
    case obk_link_hash_common:
      w.input_sec = h->root.u.c.p->section;
      sym.st_shndx = static_cast<int32_t>(w.bed->common_section_index(w.input_sec));
      sym.st_value = uint32_t{1} << (h->root.u.c.p->alignment_power & 31);
      return step_result::go_on;
    case obk_link_hash_indirect:
      // The real entry is written under its own name.
      return step_result::done;
    default:
      _obk_abort_internal(kSource, __LINE__, "elf_link_output_extsym");
  }
}

// The symbol's type (commons as the link asks) and binding.
void set_type_and_binding(extsym_writer& w) {
  obk_elf_link_hash_entry* h = w.h;
  unsigned type = h->type;
  if (type == STT_OBJECT || type == STT_COMMON) {
    if (h->root.type == obk_link_hash_common)
      type = convert_common_type(w.info, STT_OBJECT);
    else if (elf_entry_is_defined(h))
      type = w.bed->common_definition(&w.sym) ? convert_common_type(w.info, STT_OBJECT)
                                              : STT_OBJECT;
  }
  unsigned bind;
  if (w.local) {
    bind = STB_LOCAL;
    w.sym.st_other &= static_cast<uint8_t>(~3u);
  } else if (h->unique_binding && h->def_by_regular) {
    bind = STB_GNU_UNIQUE;
  } else if (h->root.type == obk_link_hash_undefweak || h->root.type == obk_link_hash_defweak) {
    bind = STB_WEAK;
  } else {
    bind = STB_GLOBAL;
  }
  w.type = type;
  w.sym.st_info = elf_st_info(bind, type);
  w.sym.st_target_internal = w.h->target_internal;
}

// The back end finishes the symbol's dynamic side.
bool finish_dynamic_symbol(extsym_writer& w) {
  obk_elf_link_hash_entry* h = w.h;
  return !(w.htab != nullptr &&
           ((w.type == STT_GNU_IFUNC && h->def_by_regular && !obk_link_relocatable(w.info)) ||
            ((h->dyn_index != -1 || h->made_local) &&
             ((obk_link_pic(w.info) && (elf_st_visibility(h->other) == STV_DEFAULT ||
                                        h->root.type != obk_link_hash_undefweak)) ||
              !h->made_local) &&
             w.htab->dynamic_sections_made)) &&
           w.bed->elf_backend_finish_dynamic_symbol != nullptr &&
           !w.bed->elf_backend_finish_dynamic_symbol(w.output, w.info, h, &w.sym));
}

// An undefined symbol is as strong as the regular references to it, and
// does not keep the size a shared object gave it.
void rebind_undefined(extsym_writer& w) {
  obk_elf_link_hash_entry* h = w.h;
  elf_raw_symbol& sym = w.sym;
  if (sym.st_shndx == SHN_UNDEF && h->ref_by_regular &&
      (elf_st_bind(sym.st_info) == STB_GLOBAL || elf_st_bind(sym.st_info) == STB_WEAK)) {
    unsigned t = elf_st_type(sym.st_info);
    if (t == STT_GNU_IFUNC) t = STT_FUNC;
    sym.st_info = elf_st_info(h->strong_ref_by_regular ? STB_GLOBAL : STB_WEAK, t);
  }
  if (sym.st_shndx == SHN_UNDEF && h->def_by_shared && !h->def_by_regular) sym.st_size = 0;
}

// A strong reference of non-default visibility must be defined in the
// output.
bool check_undefined_visibility(extsym_writer& w) {
  const elf_raw_symbol& sym = w.sym;
  if (obk_link_relocatable(w.info) || elf_st_visibility(sym.st_other) == STV_DEFAULT ||
      elf_st_bind(sym.st_info) == STB_WEAK || w.h->root.type != obk_link_hash_undefined ||
      w.h->def_by_regular)
    return true;
  const char* msg;
  switch (elf_st_visibility(sym.st_other)) {
    case STV_PROTECTED: msg = "%pB: protected symbol `%s' isn't defined"; break;
    case STV_INTERNAL: msg = "%pB: internal symbol `%s' isn't defined"; break;
    default: msg = "%pB: hidden symbol `%s' isn't defined"; break;
  }
  _obk_error_report(msg, w.output, w.name);
  obk_set_error(OBK_ERR_BAD_VALUE);
  return false;
}

bool has_dynamic_entry(const extsym_writer& w) {
  return w.h->dyn_index != -1 && w.htab != nullptr && w.htab->dynamic_sections_made &&
         w.htab->dynsym != nullptr && !obk_elf_section_discarded(w.htab->dynsym);
}

// The symbol's `.dynsym` entry; a versioned name needs version sections.
bool write_dynsym_entry(extsym_writer& w) {
  obk_elf_link_hash_entry* h = w.h;
  if (h->version_ref.verdef == nullptr &&
      (!obk_link_executable(w.info) || h->ref_by_shared || !h->def_by_regular)) {
    const char* at = std::strrchr(w.name, '@');
    if (at != nullptr && at[1] != '\0') {
      _obk_error_report("%pB: no symbol version section for versioned symbol `%s'", w.output,
                        w.name);
      obk_set_error(OBK_ERR_BAD_VALUE);
      return false;
    }
  }
  w.sym.st_name = h->dynstr_offset;
  if (unrepresentable_index(w.sym.st_shndx)) return _obk_elf_report_too_many_sections(w.output);
  obk_section* dynsym = w.htab->dynsym;
  const uint32_t symsize = w.bed->s->sizeof_sym;
  if (dynsym->contents == nullptr ||
      (uint64_t{static_cast<uint32_t>(h->dyn_index)} + 1) * symsize > dynsym->size) {
    _obk_assert_report(kSource, __LINE__);
  } else {
    w.bed->s->swap_symbol_out(
        w.output, &w.sym,
        dynsym->contents + uint64_t{static_cast<uint32_t>(h->dyn_index)} * symsize, nullptr);
  }
  return true;
}

// The symbol heads its `.hash` bucket; the old head goes to its chain word.
void chain_into_hash(extsym_writer& w) {
  obk_section* hash = w.flinfo->hash_sec;
  obk_elf_link_hash_table* htab = w.htab;
  if (hash == nullptr || htab->bucket_count == 0 || hash->contents == nullptr) return;
  obk_elf_link_hash_entry* h = w.h;
  const uint32_t e = elf_section_data(hash)->this_hdr.sh_entsize;
  const uint32_t bucket = h->alias_or_hash.hash_value % htab->bucket_count;
  const uint64_t bucketpos = (uint64_t{bucket} + 2) * e;
  const uint64_t chainpos =
      (uint64_t{htab->bucket_count} + 2 + static_cast<uint32_t>(h->dyn_index)) * e;
  if (e != 1 && e != 2 && e != 4 && e != 8)
    _obk_abort_internal(kSource, __LINE__, "elf_link_output_extsym");
  if (bucketpos + e <= hash->size && chainpos + e <= hash->size) {
    const uint64_t chain = get_hash_word(w.output, hash->contents + bucketpos, e);
    put_hash_word(w.output, static_cast<uint32_t>(h->dyn_index), hash->contents + bucketpos, e);
    put_hash_word(w.output, chain, hash->contents + chainpos, e);
  } else {
    _obk_assert_report(kSource, __LINE__);
  }
}

// The symbol's `.gnu.version` word: the version it defines, or the one of
// the shared object that defines it.
void write_version_word(extsym_writer& w) {
  obk_section* versym = w.flinfo->symver_sec;
  if (versym == nullptr || versym->contents == nullptr) return;
  obk_elf_link_hash_entry* h = w.h;
  uint16_t word;
  if (h->def_by_regular) {
    word =
        h->version_ref.node != nullptr ? static_cast<uint16_t>(h->version_ref.node->vernum + 1) : 1;
    if (w.info->create_default_symver) ++word;
    if (h->version_state == ELF_VERSION_HIDDEN) word |= 0x8000;
  } else {
    elf_version_def* def = h->version_ref.verdef;
    if (def == nullptr || (obk_elf_dynlib_class(def->vd_owner) &
                           (DYN_AS_NEEDED | DYN_ADD_NEEDED_TAG | DYN_NO_NEEDED)) != 0)
      word = 0;
    else
      word = static_cast<uint16_t>(def->vd_exp_refno + 1);
  }
  const uint64_t at = uint64_t{static_cast<uint32_t>(h->dyn_index)} * 2;
  if (at + 2 <= versym->size)
    _obk_elf_versym_to_file(w.output, &word, versym->contents + at);
  else
    _obk_assert_report(kSource, __LINE__);
}

// Without a dynamic entry, an undefined symbol that no kept relocation
// and no collected global reference needs stays out of a final link.
bool undefined_left_out(const extsym_writer& w) {
  return obk_is_und_section(w.input_sec) && w.h->out_index != -2 &&
         !(w.h->gc_mark && elf_st_bind(w.sym.st_info) == STB_GLOBAL) &&
         !obk_link_relocatable(w.info);
}

// The forced-local symbols follow a nameless FILE symbol when the inputs
// wrote FILE symbols of their own.
bool buffer_file_symbol(extsym_writer& w) {
  elf_extsym_pass* pass = w.pass;
  if (!pass->localsyms || pass->file_sym_done || w.flinfo->filesym_count == 0) return true;
  elf_raw_symbol fsym{};
  fsym.st_info = elf_st_info(STB_LOCAL, STT_FILE);
  fsym.st_shndx = SHN_ABS_INTERNAL;
  if (_obk_elf_buffer_output_symbol(w.flinfo, nullptr, &fsym, obk_und_section(), nullptr) == 0)
    return false;
  pass->file_sym_done = true;
  return true;
}

// The symbol goes into `.symtab`; the entry keeps its index there.
bool buffer_symbol(extsym_writer& w) {
  obk_elf_link_hash_entry* h = w.h;
  const uint32_t index = w.output->symcount;
  // The entry's hash is its name's hash in the string table as well; the
  // hint serves this add only.
  const bool hinted = w.name == h->root.root.string;
  if (hinted) _obk_elf_strpool_hint(w.flinfo->symstrtab, w.name, h->root.root.hash);
  const int ret = _obk_elf_buffer_output_symbol(w.flinfo, w.name, &w.sym, w.input_sec, h);
  if (hinted) _obk_elf_strpool_hint(w.flinfo->symstrtab, nullptr, 0);
  if (ret == 0) return false;
  if (ret == 1) {
    h->out_index = static_cast<int32_t>(index);
  } else if (h->out_index == -2) {
    _obk_abort_internal(kSource, __LINE__, "elf_link_output_extsym");
  }
  return true;
}

}  // namespace

void elf_link_output_extsym_ahead(const obk_link_hash_entry* bh, unsigned stage, void* data) {
  // The entries lie far apart, and so do the sections and inputs they
  // point to and their names: a symbol written waits for each in turn
  // unless asked for before the walk gets there.
  const auto* pass = static_cast<const elf_extsym_pass*>(data);
  const auto* h = reinterpret_cast<const obk_elf_link_hash_entry*>(bh);
  const obk_link_hash_type type = static_cast<obk_link_hash_type>(h->root.type);
  const bool defined = type == obk_link_hash_defined || type == obk_link_hash_defweak;
  if (stage == 0) {
    if (pass->localsyms != written_local(h, pass->flinfo->info)) return;
    __builtin_prefetch(h->root.root.string);
    // The name goes into the output string table, whose lookup is a miss
    // in its buckets and one in its chain; the entry's hash is the name's
    // hash there too.
    if (pass->flinfo->symstrtab != nullptr)
      _obk_elf_strpool_prefetch_bucket(pass->flinfo->symstrtab, h->root.root.hash);
    if (defined && h->root.u.def.section != nullptr) {
      const obk_section* sec = h->root.u.def.section;
      __builtin_prefetch(sec);
      __builtin_prefetch(reinterpret_cast<const char*>(sec) + 64);
      __builtin_prefetch(&sec->owner);
    } else if ((type == obk_link_hash_undefined || type == obk_link_hash_undefweak) &&
               h->root.u.undef.abfd != nullptr) {
      __builtin_prefetch(&h->root.u.undef.abfd->id);
    }
  } else if (pass->localsyms == written_local(h, pass->flinfo->info)) {
    if (defined && h->root.u.def.section != nullptr)
      if (const obk_handle* owner = h->root.u.def.section->owner) __builtin_prefetch(&owner->id);
    if (pass->flinfo->symstrtab != nullptr)
      _obk_elf_strpool_prefetch_chain(pass->flinfo->symstrtab, h->root.root.hash);
  }
}

bool elf_link_output_extsym(obk_link_hash_entry* bh, void* data) {
  auto* pass = static_cast<elf_extsym_pass*>(data);
  obk_elf_link_hash_entry* h = elf_entry(bh);
  if (h->root.type == obk_link_hash_warning) {
    h = elf_entry(h->root.u.i.link);
    if (h->root.type == obk_link_hash_new) return true;
  }
  elf_final_link_state* flinfo = pass->flinfo;
  extsym_writer w{.pass = pass,
                  .flinfo = flinfo,
                  .info = flinfo->info,
                  .output = flinfo->output,
                  .htab = obk_elf_link_table(flinfo->info),
                  .bed = get_elf_backend_data(flinfo->output),
                  .h = h,
                  .name = h->root.root.string,
                  .local = written_local(h, flinfo->info),
                  .strip = false};
  auto fail = [&] {
    pass->failed = true;
    return false;
  };
  if (pass->localsyms ? !w.local : w.local) return true;

  if (settle_undefined_reference(w)) return true;
  if (!check_shared_reference_to_local(w)) return fail();
  w.strip = is_stripped(w);
  if (w.strip && h->dyn_index == -1 && h->type != STT_GNU_IFUNC && !h->made_local) return true;
  switch (place_symbol(w)) {
    case step_result::go_on: break;
    case step_result::done: return true;
    case step_result::failed: return fail();
  }
  set_type_and_binding(w);
  if (!finish_dynamic_symbol(w)) return fail();
  rebind_undefined(w);
  if (!check_undefined_visibility(w)) return fail();
  if (has_dynamic_entry(w)) {
    if (!write_dynsym_entry(w)) return fail();
    chain_into_hash(w);
    write_version_word(w);
  } else if (undefined_left_out(w)) {
    return true;
  }
  if (w.strip || (w.input_sec->flags & OBK_SEC_EXCLUDE) != 0) return true;
  if (!buffer_file_symbol(w) || !buffer_symbol(w)) return fail();
  return true;
}
