// Generic symbols: the one-letter symbol class of listings, the symbol-info
// record, the value-and-flags printout, local-label testing, the output
// symbols of a handle being written, and the generic minisymbol reader.
#include <cctype>
#include <cstdlib>
#include <cstring>

#include "obk/obk_symbols.h"

// Derives the one-letter class of a symbol from its flags and section, and serves the other
// generic needs of symbol listings. obk_symbol_class_letter settles special sections and flags
// first and leaves ordinary sections to letter_of_section, which searches this prefix table before
// it falls back on the section's flags. obk_fill_symbol_info then depends on the letter, because
// undefined classes report no address. The two minisymbol functions share one convention: a
// minisymbol is an element of an array of symbol pointers.
extern const obk_section_class obk_section_class_table[] = {
    {".bss", 'b'},      {"code", 't'},    {".data", 'd'},   {"*DEBUG*", 'N'},
    {".debug", 'N'},    {".drectve", 'i'}, {".edata", 'e'}, {".fini", 't'},
    {".idata", 'i'},    {".init", 't'},   {".pdata", 'p'},  {".rdata", 'r'},
    {".rodata", 'r'},   {".sbss", 's'},   {".scommon", 'c'}, {".sdata", 'g'},
    {".text", 't'},     {"vars", 'd'},    {"zerovars", 'b'},
};
extern const int obk_section_class_count =
    static_cast<int>(sizeof obk_section_class_table / sizeof obk_section_class_table[0]);

namespace {

// The name decides before the flags do, and a prefix is enough: ".text.hot" gives 't' and
// ".rodata.str" gives 'r'. The letter comes back in its local form, and the caller raises it for
// global symbols.
char letter_of_section(const obk_section* s) {
  const uint32_t f = s->flags;
  // A name that begins like a code section's (".init_array" and
  // ".fini_array" begin as ".init" and ".fini" do) does not make writable
  // data code: such sections hold data, and their symbols are not functions.
  const bool writable_data =
      (f & (OBK_SEC_DATA | OBK_SEC_READONLY | OBK_SEC_CODE)) == OBK_SEC_DATA;
  for (int i = 0; i < obk_section_class_count; ++i) {
    const char* prefix = obk_section_class_table[i].prefix;
    if (std::strncmp(s->name, prefix, std::strlen(prefix)) == 0) {
      // Leaving the loop hands the choice to the flags below, where writable data ends as 'g' if
      // it is small data and as 'd' otherwise.
      if (obk_section_class_table[i].letter == 't' && writable_data) break;
      return obk_section_class_table[i].letter;
    }
  }
  if (f & OBK_SEC_CODE) return 't';
  if (f & OBK_SEC_DATA) {
    if (f & OBK_SEC_READONLY) return 'r';
    if (f & OBK_SEC_SMALL_DATA) return 'g';
    return 'd';
  }
  // Reached only when neither the code nor the data flag is set, so contents of no stated kind are
  // classed by their debugging or read-only flag.
  if (f & OBK_SEC_HAS_CONTENTS) {
    if (f & OBK_SEC_DEBUGGING) return 'N';
    if (f & OBK_SEC_READONLY) return 'n';
    return '?';
  }
  return (f & OBK_SEC_SMALL_DATA) ? 's' : 'b';
}

}  // namespace

// The order of the tests carries the meaning. Undefined is tested before the general weak test, so
// a weak reference gives 'w' or 'v' and a weak definition 'W' or 'V'. Common comes before both.
char obk_symbol_class_letter(const obk_symbol* symbol) {
  const obk_section* s = symbol->section;
  const uint32_t flags = symbol->flags;
  if (s != nullptr && (s->flags & OBK_SEC_COMMON) != 0) return 'C';
  if (s != nullptr && obk_is_und_section(s)) {
    if (flags & OBK_SYM_WEAK) return (flags & OBK_SYM_OBJECT) ? 'v' : 'w';
    return 'U';
  }
  if (s != nullptr && obk_is_ind_section(s)) return 'I';
  if (flags & OBK_SYM_INDIRECT_FUNCTION) return 'i';
  if (flags & OBK_SYM_WEAK) return (flags & OBK_SYM_OBJECT) ? 'V' : 'W';
  if (flags & OBK_SYM_UNIQUE_GLOBAL) return 'u';
  // Weak, unique and indirect-function symbols were answered above, so they need neither binding
  // flag to get a letter.
  if ((flags & (OBK_SYM_LOCAL | OBK_SYM_GLOBAL)) == 0) return '?';

  char c;
  if (s == nullptr)
    return '?';
  else if (obk_is_abs_section(s))
    c = 'a';
  else
    c = letter_of_section(s);
  // A global in ".text" turns from 't' into 'T', while '?' has no upper case and stays. The cast
  // is needed because toupper is undefined for negative char values.
  if (flags & OBK_SYM_GLOBAL) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return c;
}

bool obk_is_undefined_class(char letter) {
  return letter == 'U' || letter == 'w' || letter == 'v';
}

// The letter must be set first, since it decides the value. A defined symbol of value 0x20 in a
// section at 0x1000 reports 0x1020; an undefined one reports 0.
void obk_fill_symbol_info(const obk_symbol* symbol, obk_symbol_info* info) {
  info->type = obk_symbol_class_letter(symbol);
  if (obk_is_undefined_class(info->type))
    info->value = 0;
  else
    info->value = symbol->value + (symbol->section != nullptr ? symbol->section->vma : 0);
  info->name = symbol->name;
}

// Seven one-character columns follow the address, blank where no flag applies, so lines stay
// aligned: a plain global function prints 'g', five blanks and 'F'.
void obk_print_symbol_value_flags(obk_handle*, std::FILE* stream, const obk_symbol* symbol) {
  const uint32_t f = symbol->flags;
  uint32_t value = symbol->value + (symbol->section != nullptr ? symbol->section->vma : 0);
  std::fprintf(stream, "%08lx", static_cast<unsigned long>(value));
  char c1;
  if ((f & OBK_SYM_LOCAL) && (f & OBK_SYM_GLOBAL))
    c1 = '!';
  else if (f & OBK_SYM_LOCAL)
    c1 = 'l';
  else if (f & OBK_SYM_GLOBAL)
    c1 = 'g';
  else if (f & OBK_SYM_UNIQUE_GLOBAL)
    c1 = 'u';
  else
    c1 = ' ';
  // Where flags share a column, the first one tested hides the others.
  char c5 = (f & OBK_SYM_INDIRECT) ? 'I' : (f & OBK_SYM_INDIRECT_FUNCTION) ? 'i' : ' ';
  char c6 = (f & OBK_SYM_DEBUGGING) ? 'd' : (f & OBK_SYM_DYNAMIC) ? 'D' : ' ';
  char c7 = (f & OBK_SYM_FUNCTION) ? 'F' : (f & OBK_SYM_FILE) ? 'f' : (f & OBK_SYM_OBJECT) ? 'O' : ' ';
  std::fprintf(stream, " %c%c%c%c%c%c%c", c1, (f & OBK_SYM_WEAK) ? 'w' : ' ',
               (f & OBK_SYM_CONSTRUCTOR) ? 'C' : ' ', (f & OBK_SYM_WARNING) ? 'W' : ' ', c5,
               c6, c7);
}

bool obk_symbol_is_local_label(obk_handle* h, const obk_symbol* symbol) {
  if ((symbol->flags & (OBK_SYM_GLOBAL | OBK_SYM_WEAK | OBK_SYM_SECTION_SYM | OBK_SYM_FILE)) != 0)
    return false;
  if (symbol->name == nullptr) return false;
  return h->target->is_local_label_name(h, symbol->name);
}

// The array is kept by pointer, not copied, so it must stay alive as long as the handle uses it. A
// refused call leaves the earlier table in place.
bool obk_set_output_symbols(obk_handle* h, obk_symbol** symbols, uint32_t count) {
  if (h->format != obk_object || h->direction == OBK_READ_DIRECTION) {
    obk_set_error(OBK_ERR_INVALID_OP);
    return false;
  }
  h->outsymbols = symbols;
  h->symcount = count;
  return true;
}

// On a positive count the caller receives a malloc'd array to free. On 0 or -1 neither output is
// written, so the caller must look at the count first.
int32_t _obk_plain_load_minisymbols(obk_handle* h, bool dynamic, void** array,
                                    uint32_t* element_size) {
  const obk_target* t = h->target;
  int32_t bound = dynamic ? t->dynamic_symtab_bound(h) : t->symtab_bound(h);
  obk_symbol** symbols = nullptr;
  // Declared without a value up here because C++ forbids a goto that jumps over an initialized
  // variable.
  int32_t count;
  if (bound < 0) goto fail;
  if (bound == 0) return 0;
  symbols = static_cast<obk_symbol**>(obk_checked_malloc(static_cast<uint32_t>(bound)));
  if (symbols == nullptr) goto fail;
  count = dynamic ? t->read_dynamic_symbols(h, symbols) : t->read_symbols(h, symbols);
  if (count < 0) goto fail;
  if (count == 0) {
    std::free(symbols);
    return 0;
  }
  *array = symbols;
  *element_size = sizeof(obk_symbol*);
  return count;

fail:
  // This replaces whatever error the target's hook had set. The free that follows also covers the
  // paths where nothing was allocated, as freeing null does nothing.
  obk_set_error(OBK_ERR_NO_SYMBOLS);
  std::free(symbols);
  return -1;
}

obk_symbol* _obk_plain_minisymbol_symbol(obk_handle*, bool, const void* minisymbol,
                                         obk_symbol*) {
  return *static_cast<obk_symbol* const*>(minisymbol);
}
