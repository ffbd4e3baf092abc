// a.out symbols: loading the raw nlists and the string table, translating
// nlists into library symbols, symbol information and printing, the
// minisymbol form, and the nearest-line answer from the stabs among the
// symbols.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "obk/formats/aout.h"
#include "support/filenames.h"

namespace {

// Turns the nlist records and string table of an a.out file into library symbols and answers
// queries on them. aout_load_external_symbols brings both into the private data; slurp_symbols
// translates the records once and keeps the array, which aout_symtab_bound and aout_read_symbols
// share. Names point into the kept string table, so it must outlive the symbols. Large tables skip
// the array: aout_read_minisymbols hands out raw records and aout_minisymbol_to_symbol translates
// one at a time. aout_find_nearest_line walks a caller's symbol list, relying on the
// section-relative values that translation leaves.
constexpr uint32_t kMaxPointers = 0x7fffffffu / sizeof(obk_symbol*);

// True when count bytes at position lie inside the file; reading them would
// otherwise come up short, so nothing is allocated for them.
bool in_file(obk_handle* h, int64_t position, uint64_t count) {
  // The bound is tested by subtraction because position + count could overflow, while size -
  // position cannot once position is known to be at most size.
  const int64_t size = obk_file_size(h);
  return position >= 0 && static_cast<uint64_t>(position) <= static_cast<uint64_t>(size) &&
         count <= static_cast<uint64_t>(size - position);
}

bool read_at(obk_handle* h, int64_t position, void* buffer, uint32_t count) {
  if (!in_file(h, position, count)) {
    obk_set_error(OBK_ERR_TRUNCATED);
    return false;
  }
  return obk_seek(h, position, SEEK_SET) == 0 &&
         obk_read(buffer, count, h) == static_cast<int64_t>(count);
}

// The size word counts itself, so string offsets index the buffer directly and the first name sits
// at offset 4. The private data changes only after every read has succeeded.
bool load_strings(obk_handle* h, aout_private_data* d) {
  uint8_t size_word[4];
  if (!read_at(h, d->str_filepos, size_word, 4)) return false;
  const uint32_t size = h->target->header_get_32(size_word);
  char* strings;
  uint32_t kept_size;
  if (size == 0) {
    // A size word of zero means no names. Keeping a size of 1 makes aout_translate_nlist refuse
    // offsets from 1 up.
    strings = static_cast<char*>(obk_checked_malloc_zeroed(2));
    if (strings == nullptr) return false;
    kept_size = 1;
  } else {
    if (size < 4) {
      obk_set_error(OBK_ERR_BAD_VALUE);
      return false;
    }
    if (!in_file(h, d->str_filepos, size)) {
      obk_set_error(OBK_ERR_TRUNCATED);
      return false;
    }
    // The extra byte takes a terminator, so a last name that lacks one still ends inside the
    // buffer.
    strings = static_cast<char*>(obk_checked_malloc(size + 1));
    if (strings == nullptr) return false;
    if (size > 4 && obk_read(strings + 4, size - 4, h) != static_cast<int64_t>(size - 4)) {
      std::free(strings);
      return false;
    }
    // The bytes of the size word read as empty names.
    std::memset(strings, 0, 4);
    strings[size] = '\0';
    kept_size = size;
  }
  d->external_strings = strings;
  d->external_string_size = kept_size;
  return true;
}

// Section of a type's section bits, and the address its values count from.
obk_section* section_of_bits(const aout_private_data* d, uint8_t type) {
  // The mask drops the external and stab bits: N_TEXT | N_EXT, 5, gives 4 and so text.
  switch (type & N_TYPE) {
    case N_TEXT: return d->text;
    case N_DATA: return d->data;
    case N_BSS: return d->bss;
    default: return obk_abs_section();
  }
}

uint32_t local_or_global(uint8_t type) {
  return (type & N_EXT) ? OBK_SYM_GLOBAL : OBK_SYM_LOCAL;
}

}  // namespace

// Loads whichever of the raw records and strings is absent, so a call after the records were
// handed out reads them again. With less than one whole record it succeeds without loading, so
// callers must test external_syms.
bool aout_load_external_symbols(obk_handle* h) {
  aout_private_data* d = aout_data(h);
  const uint32_t a_syms = d->hdr->a_syms;
  if (a_syms < AOUT_NLIST_SIZE) return true;
  bool loaded_raw = false;
  if (d->external_syms == nullptr) {
    if (!in_file(h, d->sym_filepos, a_syms)) {
      obk_set_error(OBK_ERR_TRUNCATED);
      return false;
    }
    auto* raw = static_cast<uint8_t*>(obk_checked_malloc(a_syms));
    if (raw == nullptr) return false;
    if (!read_at(h, d->sym_filepos, raw, a_syms)) {
      std::free(raw);
      return false;
    }
    d->external_syms = raw;
    d->external_sym_count = a_syms / AOUT_NLIST_SIZE;
    loaded_raw = true;
  }
  if (d->external_strings == nullptr && !load_strings(h, d)) {
    // A failed load leaves nothing behind of this call.
    if (loaded_raw) {
      std::free(d->external_syms);
      d->external_syms = nullptr;
      d->external_sym_count = 0;
    }
    return false;
  }
  return true;
}

// Expects one of the five weak types: what no test matches is taken as bss. Text, data and bss
// values become section offsets; undefined and absolute ones stay as they were.
obk_section* aout_weak_symbol_section(const aout_private_data* d, uint8_t type,
                                      uint32_t* value) {
  switch (type) {
    case N_WEAKU: return obk_und_section();
    case N_WEAKA: return obk_abs_section();
    default: break;
  }
  obk_section* s = type == N_WEAKT ? d->text : type == N_WEAKD ? d->data : d->bss;
  *value -= s->vma;
  return s;
}

// Fills sym from one raw record; the strings must be loaded first. On a bad string offset it fails
// before section, value and flags are set.
bool aout_translate_nlist(obk_handle* h, const uint8_t* nlist, aout_symbol* sym) {
  aout_private_data* d = aout_data(h);
  const obk_target* t = h->target;
  const uint32_t strx = t->header_get_32(nlist);
  if (strx == 0) {
    sym->symbol.name = "";
  } else if (strx >= d->external_string_size) {
    _obk_error_report("%pB: invalid string offset %llu >= %llu", h,
                      static_cast<unsigned long long>(strx),
                      static_cast<unsigned long long>(d->external_string_size));
    obk_set_error(OBK_ERR_BAD_VALUE);
    return false;
  } else {
    sym->symbol.name = d->external_strings + strx;
  }
  const uint8_t type = nlist[4];
  sym->type = type;
  sym->other = nlist[5];
  sym->desc = static_cast<uint16_t>(t->header_get_16(nlist + 6));
  sym->symbol.owner = h;
  uint32_t value = t->header_get_32(nlist + 8);

  obk_section* section;
  uint32_t flags;
  switch (type) {
    case N_UNDF | N_EXT:
      // An undefined external with a nonzero value is a common symbol and the value is its size; 0
      // is a plain reference.
      if (value != 0) {
        section = obk_com_section();
        flags = OBK_SYM_GLOBAL;
      } else {
        section = obk_und_section();
        flags = OBK_SYM_NO_FLAGS;
      }
      break;
    case N_TEXT: case N_TEXT | N_EXT:
    case N_DATA: case N_DATA | N_EXT:
    case N_SETV: case N_SETV | N_EXT:
    case N_BSS: case N_BSS | N_EXT:
      // The bits of N_SETV match no case in section_of_bits, which would answer absolute, so data
      // is picked here.
      section = (type & N_TYPE) == N_SETV ? d->data : section_of_bits(d, type);
      // File values are addresses, library values are offsets: 0x1050 in a text section at 0x1020
      // becomes 0x30.
      value -= section->vma;
      flags = local_or_global(type);
      break;
    case N_INDR: case N_INDR | N_EXT:
      section = obk_ind_section();
      flags = OBK_SYM_DEBUGGING | OBK_SYM_INDIRECT | local_or_global(type);
      break;
    case N_WEAKU: case N_WEAKA: case N_WEAKT: case N_WEAKD: case N_WEAKB:
      section = aout_weak_symbol_section(d, type, &value);
      flags = OBK_SYM_WEAK;
      break;
    case N_SETA: case N_SETA | N_EXT:
    case N_SETT: case N_SETT | N_EXT:
    case N_SETD: case N_SETD | N_EXT:
    case N_SETB: case N_SETB | N_EXT: {
      // The set element's section by its type: 0x14 absolute up to 0x1a bss.
      static constexpr uint8_t kBits[4] = {N_ABS, N_TEXT, N_DATA, N_BSS};
      // The types step by two because the low bit is N_EXT, which the division drops: 0x16 and
      // 0x17 both give index 1, text.
      section = section_of_bits(d, kBits[(type - N_SETA) / 2]);
      flags = OBK_SYM_CONSTRUCTOR;
      break;
    }
    case N_WARNING:
      section = obk_abs_section();
      flags = OBK_SYM_DEBUGGING | OBK_SYM_WARNING;
      break;
    default:
      // Stab types carry section bits too: N_SLINE, 0x44, masked with 0x1e leaves 4, so its value
      // becomes a text offset that aout_find_nearest_line can compare with its own.
      if (type >= N_FN) {
        section = section_of_bits(d, type);
        value -= section->vma;
        flags = OBK_SYM_DEBUGGING;
      } else {
        section = obk_abs_section();
        flags = local_or_global(type);
      }
      break;
  }
  sym->symbol.section = section;
  sym->symbol.value = value;
  sym->symbol.flags = flags;
  return true;
}

namespace {

// Translates every raw nlist once; the translated array is kept.
bool slurp_symbols(obk_handle* h) {
  aout_private_data* d = aout_data(h);
  if (d->symbols != nullptr) return true;
  // Remembered so that the records are freed below only if this call loaded them; otherwise they
  // stay for whoever did.
  const bool had_raw = d->external_syms != nullptr;
  if (!aout_load_external_symbols(h)) return false;
  const uint32_t count = d->external_syms != nullptr ? d->external_sym_count : 0;
  if (count == 0) {
    h->symcount = 0;
    return true;
  }
  auto* symbols = static_cast<aout_symbol*>(
      obk_checked_malloc_zeroed_array(count, sizeof(aout_symbol)));
  if (symbols == nullptr) return false;
  for (uint32_t i = 0; i < count; ++i) {
    if (!aout_translate_nlist(h, d->external_syms + i * AOUT_NLIST_SIZE, &symbols[i])) {
      std::free(symbols);
      return false;
    }
  }
  d->symbols = symbols;
  h->symcount = count;
  if (!had_raw) {
    std::free(d->external_syms);
    d->external_syms = nullptr;
  }
  return true;
}

}  // namespace

int32_t aout_symtab_bound(obk_handle* h) {
  if (!slurp_symbols(h)) return -1;
  // Below the limit, symcount + 1 pointers, the closing null included, fit the int32_t result.
  // Three symbols with 8-byte pointers give 32 bytes.
  if (h->symcount >= kMaxPointers) {
    obk_set_error(OBK_ERR_TOO_BIG);
    return -1;
  }
  return static_cast<int32_t>((h->symcount + 1) * sizeof(obk_symbol*));
}

// The array needs the room aout_symtab_bound reports. Its pointers lead into the kept array, so
// the caller does not own the symbols.
int32_t aout_read_symbols(obk_handle* h, obk_symbol** symbols) {
  if (!slurp_symbols(h)) return -1;
  aout_private_data* d = aout_data(h);
  const uint32_t count = d->symbols != nullptr ? h->symcount : 0;
  for (uint32_t i = 0; i < count; ++i) symbols[i] = &d->symbols[i].symbol;
  symbols[count] = nullptr;
  return static_cast<int32_t>(count);
}

// Allocates a whole aout_symbol, so that aout_symbol_of can get from the returned member back to
// type, other and desc.
obk_symbol* aout_new_symbol(obk_handle* h) {
  auto* s = static_cast<aout_symbol*>(obk_pool_zalloc(h, sizeof(aout_symbol)));
  if (s == nullptr) return nullptr;
  s->symbol.owner = h;
  return &s->symbol;
}

void aout_symbol_info(obk_handle*, obk_symbol* s, obk_symbol_info* info) {
  obk_fill_symbol_info(s, info);
  if (info->type != '?') return;
  const aout_symbol* a = aout_symbol_of(s);
  info->type = '-';
  info->stab_type = a->type;
  info->stab_other = a->other;
  info->stab_desc = a->desc;
  const char* name = obk_stab_type_name(a->type);
  if (name == nullptr) {
    // The buffer is shared between calls, so a name formed here lasts until the next unknown type.
    static char unknown[8];
    std::snprintf(unknown, sizeof unknown, "(%d)", a->type);
    name = unknown;
  }
  info->stab_name = name;
}

void aout_show_symbol(obk_handle* h, std::FILE* stream, obk_symbol* s,
                      obk_print_symbol_type how) {
  const aout_symbol* a = aout_symbol_of(s);
  switch (how) {
    case obk_print_symbol_name:
      if (s->name != nullptr) std::fputs(s->name, stream);
      break;
    case obk_print_symbol_more:
      std::fprintf(stream, "%4x %2x %2x", static_cast<unsigned>(a->desc),
                   static_cast<unsigned>(a->other), static_cast<unsigned>(a->type));
      break;
    case obk_print_symbol_all:
      obk_print_symbol_value_flags(h, stream, s);
      std::fprintf(stream, " %-5s %04x %02x %02x", s->section->name,
                   static_cast<unsigned>(a->desc), static_cast<unsigned>(a->other),
                   static_cast<unsigned>(a->type));
      if (s->name != nullptr) std::fprintf(stream, " %s", s->name);
      break;
  }
}

int32_t aout_read_minisymbols(obk_handle* h, bool dynamic, void** array, uint32_t* size) {
  if (dynamic) return _obk_plain_load_minisymbols(h, dynamic, array, size);
  aout_private_data* d = aout_data(h);
  if (!aout_load_external_symbols(h)) return -1;
  if (d->external_sym_count < AOUT_MINISYM_THRESHOLD)
    return _obk_plain_load_minisymbols(h, dynamic, array, size);
  // The raw records themselves are the minisymbols; the caller frees them.
  *array = d->external_syms;
  *size = AOUT_NLIST_SIZE;
  // Ownership passes to the caller. external_sym_count stays, because aout_minisymbol_to_symbol
  // tests it to know which form it is given.
  d->external_syms = nullptr;
  return static_cast<int32_t>(d->external_sym_count);
}

obk_symbol* aout_minisymbol_to_symbol(obk_handle* h, bool dynamic, const void* minisym,
                                      obk_symbol* fill) {
  aout_private_data* d = aout_data(h);
  // Has to pick the same side of the threshold as aout_read_minisymbols did, or raw records and
  // generic minisymbols would be taken for each other.
  if (dynamic || d->external_sym_count < AOUT_MINISYM_THRESHOLD)
    return _obk_plain_minisymbol_symbol(h, dynamic, minisym, fill);
  // fill must be the member of a full aout_symbol, as aout_new_symbol returns, since the whole
  // larger object is cleared.
  aout_symbol* a = aout_symbol_of(fill);
  std::memset(a, 0, sizeof *a);
  if (!aout_translate_nlist(h, static_cast<const uint8_t*>(minisym), a)) return nullptr;
  return fill;
}

// ---------------------------------------------------------------------------
// Nearest line from the stabs among the symbols.

namespace {

bool names_object_file(const char* name) {
  const size_t n = std::strlen(name);
  return n > 2 && name[n - 1] == 'o' && name[n - 2] == '.';
}

}  // namespace

bool aout_find_nearest_line(obk_handle* h, obk_symbol** symbols, obk_section* section,
                            uint32_t offset, const char** file, const char** function,
                            uint32_t* line, uint32_t* discriminator) {
  aout_private_data* d = aout_data(h);
  *file = h->filename;
  *function = nullptr;
  *line = 0;
  if (discriminator != nullptr) *discriminator = 0;

  const char* directory = nullptr;
  const char* main_file = nullptr;
  const char* current_file = nullptr;
  // The file and directory in force at the chosen line record; current_file may have moved on by
  // the time the walk ends.
  const char* line_file = nullptr;
  const char* line_directory = nullptr;
  const aout_symbol* func = nullptr;
  uint32_t low_line_vma = 0, low_func_vma = 0;
  uint32_t found_line = 0;

  for (obk_symbol** p = symbols; p != nullptr && *p != nullptr; ++p) {
    const aout_symbol* q = aout_symbol_of(*p);
    const uint32_t value = q->symbol.value;
    const char* name = q->symbol.name != nullptr ? q->symbol.name : "";
    bool stop = false;
    switch (q->type) {
      case N_TEXT:
        // An object file's name symbol between the answer so far and the
        // offset means the answer belongs to another file.
        if (value <= offset &&
            ((value > low_line_vma && (line_file != nullptr || found_line != 0)) ||
             (value > low_func_vma && func != nullptr)) &&
            names_object_file(name)) {
          if (value > low_line_vma) {
            found_line = 0;
            line_file = nullptr;
          }
          if (value > low_func_vma) func = nullptr;
        }
        break;
      case N_SO:
        // A source file that starts after the kept line but not after offset ends that line's
        // reach: with a line at 0x10 and a file start at 0x40, offset 0x50 forgets the line and
        // offset 0x30 keeps it.
        if (value <= offset) {
          if (value > low_line_vma) {
            found_line = 0;
            line_file = nullptr;
          }
          if (value > low_func_vma) func = nullptr;
        }
        main_file = current_file = name;
        if (p[1] == nullptr) {
          stop = true;
          break;
        }
        if (aout_symbol_of(p[1])->type == N_SO) {
          // A directory and a file name.
          ++p;
          directory = current_file;
          main_file = current_file = (*p)->name != nullptr ? (*p)->name : "";
          if (section != d->text) stop = true;
        }
        break;
      case N_SOL:
        current_file = name;
        break;
      case N_SLINE:
      case N_DSLINE:
      case N_BSLINE:
        // The >= lets the later of two records at one address win.
        if (value >= low_line_vma && value <= offset) {
          found_line = q->desc;
          low_line_vma = value;
          line_file = current_file;
          line_directory = directory;
        }
        break;
      case N_FUN:
        // Function starts are taken to come in rising address order, so the first one beyond
        // offset ends the walk.
        if (value >= low_func_vma && value <= offset) {
          low_func_vma = value;
          func = q;
        } else if (value > offset) {
          stop = true;
        }
        break;
      default:
        break;
    }
    if (stop) break;
  }

  if (found_line != 0) {
    main_file = line_file;
    directory = line_directory;
  }
  *line = found_line;

  const bool joined =
      main_file != nullptr && !filename_is_absolute(main_file) && directory != nullptr;
  const size_t file_len = main_file == nullptr ? 0
                          : joined             ? std::strlen(directory) + std::strlen(main_file)
                                               : 0;
  const char* func_name = func != nullptr && func->symbol.name != nullptr ? func->symbol.name
                                                                          : nullptr;
  // The 1 is the function's terminator; the 2 added at the allocation covers the file name's
  // terminator and the leading character. For "/src/", "main.c" and "f1" that is 11 + 3 + 2 = 16
  // bytes.
  const size_t func_len = func_name != nullptr ? std::strlen(func_name) + 1 : 0;

  std::free(d->line_buf);
  d->line_buf = nullptr;
  if (file_len + func_len == 0) {
    if (main_file != nullptr) *file = main_file;
    return true;
  }
  // One buffer holds both answers: the joined file name, then the
  // function name with the leading character in front.
  char* buffer = static_cast<char*>(obk_checked_malloc(static_cast<uint32_t>(file_len + func_len + 2)));
  if (buffer == nullptr) return false;
  d->line_buf = buffer;
  char* at = buffer;
  if (joined) {
    std::snprintf(at, file_len + 1, "%s%s", directory, main_file);
    *file = at;
    at += file_len + 1;
  } else if (main_file != nullptr) {
    *file = main_file;
  }
  if (func_name != nullptr) {
    const char lead = static_cast<char>(h->target->symbol_leading_char);
    char* f = at;
    if (lead != '\0') *f++ = lead;
    std::strcpy(f, func_name);
    // Stab function names carry type text after a colon: "main:F1" is cut to "main", behind the
    // leading character if there is one.
    if (char* colon = std::strchr(at, ':')) *colon = '\0';
    *function = at;
  }
  return true;
}
