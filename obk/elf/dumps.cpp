// Text dumps of an ELF file for a caller's stream: the private data
// (program headers, dynamic section, symbol versions) and one symbol in
// the name, short or long form.  The segment-type names are shared with
// the printout of a planned output.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "obk/elf.h"
#include "obk/obk_symbols.h"

namespace {

constexpr uint32_t DT_NULL = 0;

// How one dynamic tag is printed: its name, and whether its value is shown as text or as an
// address.
struct dynamic_tag {
  uint32_t tag;
  const char* name;
  bool string;  // the value is an offset into the string table
};

// Searched from start to end, so the order does not matter for lookups. Tag 0 is absent because
// the printing loop stops on it first. Setting string on an entry sends its value through the
// string table, where a failed lookup ends the dump, so it must be true only for tags that hold
// string offsets.
constexpr dynamic_tag dynamic_tags[] = {
    {1, "NEEDED", true},
    {2, "PLTRELSZ", false},
    {3, "PLTGOT", false},
    {4, "HASH", false},
    {5, "STRTAB", false},
    {6, "SYMTAB", false},
    {7, "RELA", false},
    {8, "RELASZ", false},
    {9, "RELAENT", false},
    {10, "STRSZ", false},
    {11, "SYMENT", false},
    {12, "INIT", false},
    {13, "FINI", false},
    {14, "SONAME", true},
    {15, "RPATH", true},
    {16, "SYMBOLIC", false},
    {17, "REL", false},
    {18, "RELSZ", false},
    {19, "RELENT", false},
    {20, "PLTREL", false},
    {21, "DEBUG", false},
    {22, "TEXTREL", false},
    {23, "JMPREL", false},
    {24, "BIND_NOW", false},
    {25, "INIT_ARRAY", false},
    {26, "FINI_ARRAY", false},
    {27, "INIT_ARRAYSZ", false},
    {28, "FINI_ARRAYSZ", false},
    {29, "RUNPATH", true},
    {30, "FLAGS", false},
    {32, "PREINIT_ARRAY", false},
    {33, "PREINIT_ARRAYSZ", false},
    {0x6ffffdf8, "CHECKSUM", false},
    {0x6ffffdf9, "PLTPADSZ", false},
    {0x6ffffdfa, "MOVEENT", false},
    {0x6ffffdfb, "MOVESZ", false},
    {0x6ffffdfc, "FEATURE", false},
    {0x6ffffdfd, "POSFLAG_1", false},
    {0x6ffffdfe, "SYMINSZ", false},
    {0x6ffffdff, "SYMINENT", false},
    {0x6ffffef5, "GNU_HASH", false},
    {0x6ffffefa, "CONFIG", true},
    {0x6ffffefb, "DEPAUDIT", true},
    {0x6ffffefc, "AUDIT", true},
    {0x6ffffefd, "PLTPAD", false},
    {0x6ffffefe, "MOVETAB", false},
    {0x6ffffeff, "SYMINFO", false},
    {0x6ffffff0, "VERSYM", false},
    {0x6ffffff9, "RELACOUNT", false},
    {0x6ffffffa, "RELCOUNT", false},
    {0x6ffffffb, "FLAGS_1", false},
    {0x6ffffffc, "VERDEF", false},
    {0x6ffffffd, "VERDEFNUM", false},
    {0x6ffffffe, "VERNEED", false},
    {0x6fffffff, "VERNEEDNUM", false},
    {0x7ffffffd, "AUXILIARY", true},
    {0x7ffffffe, "USED", false},
    {0x7fffffff, "FILTER", true},
};

// Null means the tag is not in the table, and the caller then asks the back end for a name.
const dynamic_tag* find_tag(uint32_t tag) {
  for (const dynamic_tag& t : dynamic_tags)
    if (t.tag == tag) return &t;
  return nullptr;
}

void print_program_headers(obk_handle* abfd, std::FILE* f) {
  const elf_file_data* t = elf_tdata(abfd);
  if (t->phdr == nullptr || t->elf_header.e_phnum == 0) return;
  std::fprintf(f, "\nProgram Header:\n");
  for (unsigned i = 0; i < t->elf_header.e_phnum; ++i) {
    const elf_program_header& p = t->phdr[i];
    // Declared outside the if because name may point into it until the line is printed. "0x",
    // eight digits and the terminator need 11 bytes at most for a 32-bit type.
    char number[20];
    const char* name = _obk_elf_segment_type_name(p.p_type);
    if (name == nullptr) {
      std::snprintf(number, sizeof number, "0x%lx", static_cast<unsigned long>(p.p_type));
      name = number;
    }
    std::fprintf(f, "%8s off    0x", name);
    obk_print_address(abfd, f, p.p_offset);
    std::fprintf(f, " vaddr 0x");
    obk_print_address(abfd, f, p.p_vaddr);
    std::fprintf(f, " paddr 0x");
    obk_print_address(abfd, f, p.p_paddr);
    // The alignment is shown as a power of two, so 0x1000 appears as 2**12.
    std::fprintf(f, " align 2**%u\n", obk_log2(p.p_align));
    std::fprintf(f, "         filesz 0x");
    obk_print_address(abfd, f, p.p_filesz);
    std::fprintf(f, " memsz 0x");
    obk_print_address(abfd, f, p.p_memsz);
    std::fprintf(f, " flags %c%c%c", (p.p_flags & PF_R) ? 'r' : '-',
                 (p.p_flags & PF_W) ? 'w' : '-', (p.p_flags & PF_X) ? 'x' : '-');
    // Bits beyond read, write and execute are shown in hex after the letters: flags 0x10000005
    // print as "r-x 10000000".
    if (p.p_flags > 7)
      std::fprintf(f, " %lx", static_cast<unsigned long>(p.p_flags & ~uint32_t{7}));
    std::fprintf(f, "\n");
  }
}

// The section buffer is released with free, so the default deleter of unique_ptr, which uses
// delete, would not match.
struct free_deleter {
  void operator()(uint8_t* p) const { std::free(p); }
};

// A file without a .dynamic section is not an error and prints nothing. A false result means that
// a read or a lookup failed, and by then the heading and some entries may already be in the
// stream.
bool print_dynamic_section(obk_handle* abfd, std::FILE* f) {
  obk_section* dynamic = obk_section_by_name(abfd, ".dynamic");
  if (dynamic == nullptr) return true;
  std::fprintf(f, "\nDynamic Section:\n");
  uint8_t* raw = nullptr;
  if (!obk_section_read_whole(abfd, dynamic, &raw)) return false;
  // Takes ownership straight after the read, so each return below frees the buffer. The raw
  // pointer stays usable for the loop.
  std::unique_ptr<uint8_t, free_deleter> contents(raw);
  // The names live in another section. ELF keeps the index of that string table in the sh_link
  // field of the .dynamic section header, so the header has to be found from the section first.
  const unsigned index = _obk_elf_index_of_section(abfd, dynamic);
  const elf_file_data* t = elf_tdata(abfd);
  if (index == static_cast<unsigned>(SHN_BAD_INTERNAL) || index >= t->num_elf_sections ||
      t->elf_sect_ptr == nullptr)
    return false;
  const unsigned strtab = t->elf_sect_ptr[index]->sh_link;
  const obk_elf_backend_data* bed = get_elf_backend_data(abfd);
  const size_t entry = bed->s->sizeof_dyn;
  // The buffer holds the section's size, or its raw size when it has one.
  size_t size = dynamic->size;
  if (dynamic->rawsize != 0 && dynamic->rawsize < size) size = dynamic->rawsize;
  // The bound is on the end of an entry, so a partial one at the tail is not decoded: with 8-byte
  // entries and a size of 20, the entries at 0 and 8 are read and the last 4 bytes are ignored. An
  // empty section may leave raw null, which also ends the loop.
  for (size_t at = 0; raw != nullptr && at + entry <= size; at += entry) {
    elf_internal_dyn dyn;
    bed->s->swap_dyn_in(abfd, raw + at, &dyn);
    // The null tag ends the table, and entries after it are only padding.
    if (dyn.d_tag == DT_NULL) break;
    const dynamic_tag* known = find_tag(dyn.d_tag);
    char number[20];
    const char* name = known != nullptr ? known->name : nullptr;
    // The back end is asked only about tags missing from the common table, so it cannot rename
    // those. A null or empty answer falls through to the number in hex.
    if (name == nullptr && bed->elf_backend_get_target_dtag != nullptr)
      name = bed->elf_backend_get_target_dtag(dyn.d_tag);
    if (name == nullptr || *name == '\0') {
      std::snprintf(number, sizeof number, "%#lx", static_cast<unsigned long>(dyn.d_tag));
      name = number;
    }
    std::fprintf(f, "  %-20s ", name);
    // Only tags from the common table can print as text; one named by the back end shows its value
    // as an address.
    if (known != nullptr && known->string) {
      const char* text = obk_elf_string_from_section(abfd, strtab, dyn.d_val);
      if (text == nullptr) return false;
      std::fprintf(f, "%s", text);
    } else {
      std::fprintf(f, "0x");
      obk_print_address(abfd, f, dyn.d_val);
    }
    std::fprintf(f, "\n");
  }
  return true;
}

// Version names can be null after the tables are read, and a null pointer must not reach a "%s"
// conversion.
const char* or_corrupt(const char* name) { return name != nullptr ? name : "<corrupt>"; }

bool print_versions(obk_handle* abfd, std::FILE* f) {
  elf_file_data* t = elf_tdata(abfd);
  // A section number with no table beside it means the versions have not been read yet. They are
  // loaded here on demand, and a later dump finds them in the handle's data.
  if ((t->dynverdef_section != 0 && t->verdef == nullptr) ||
      (t->dynverref_section != 0 && t->verref == nullptr)) {
    if (!_obk_elf_read_version_tables(abfd, false)) return false;
  }
  if (t->verdef != nullptr && t->cverdefs != 0) {
    std::fprintf(f, "\nVersion definitions:\n");
    // The records are walked by their links from the first element, not by index up to cverdefs.
    for (const elf_version_def* d = &t->verdef[0]; d != nullptr; d = d->vd_nextdef) {
      std::fprintf(f, "%d 0x%2.2x 0x%8.8lx %s\n", d->vd_ndx, d->vd_flags,
                   static_cast<unsigned long>(d->vd_hash), or_corrupt(d->vd_nodename));
      // The first auxiliary entry of an ELF version definition repeats its own name, already
      // printed above. The names after it are the versions it inherits from, so the extra line
      // appears only when a second entry exists.
      if (d->vd_auxptr != nullptr && d->vd_auxptr->vda_nextptr != nullptr) {
        std::fprintf(f, "\t");
        for (const elf_version_def_aux* a = d->vd_auxptr->vda_nextptr; a != nullptr;
             a = a->vda_nextptr)
          std::fprintf(f, "%s ", or_corrupt(a->vda_nodename));
        std::fprintf(f, "\n");
      }
    }
  }
  if (t->verref != nullptr && t->cverrefs != 0) {
    std::fprintf(f, "\nVersion References:\n");
    for (const elf_version_need* n = &t->verref[0]; n != nullptr; n = n->vn_nextref) {
      std::fprintf(f, "  required from %s:\n", or_corrupt(n->vn_filename));
      for (const elf_version_need_aux* a = n->vn_auxptr; a != nullptr; a = a->vna_nextptr)
        std::fprintf(f, "    0x%8.8lx 0x%2.2x %2.2d %s\n",
                     static_cast<unsigned long>(a->vna_hash), a->vna_flags, a->vna_other,
                     or_corrupt(a->vna_nodename));
    }
  }
  return true;
}

}  // namespace

// Returns null for an unknown type and leaves the fallback to the caller; print_program_headers
// then formats the number itself.
const char* _obk_elf_segment_type_name(uint32_t type) {
  switch (type) {
    case PT_NULL: return "NULL";
    case PT_LOAD: return "LOAD";
    case PT_DYNAMIC: return "DYNAMIC";
    case PT_INTERP: return "INTERP";
    case PT_NOTE: return "NOTE";
    case PT_SHLIB: return "SHLIB";
    case PT_PHDR: return "PHDR";
    case PT_TLS: return "TLS";
    case PT_GNU_EH_FRAME: return "EH_FRAME";
    case PT_GNU_STACK: return "STACK";
    case PT_GNU_RELRO: return "RELRO";
    default: return nullptr;
  }
}

bool obk_elf_print_private_data(obk_handle* abfd, std::FILE* f) {
  print_program_headers(abfd, f);
  // The && stops at the first failure, so the versions are not printed when the dynamic section
  // could not be.
  return print_dynamic_section(abfd, f) && print_versions(abfd, f);
}

void obk_elf_print_symbol(obk_handle* abfd, std::FILE* f, obk_symbol* symbol,
                          obk_print_symbol_type how) {
  switch (how) {
    case obk_print_symbol_name:
      std::fprintf(f, "%s", symbol->name);
      return;
    case obk_print_symbol_more:
      std::fprintf(f, "elf ");
      obk_print_address(abfd, f, symbol->value);
      std::fprintf(f, " %x", static_cast<unsigned>(symbol->flags));
      return;
    case obk_print_symbol_all:
      break;
    default:
      return;
  }
  // Synthetic symbols are bare records without the ELF fields.
  const elf_symbol* es = (symbol->flags & OBK_SYM_SYNTHETIC) == 0
                             ? reinterpret_cast<const elf_symbol*>(symbol)
                             : nullptr;
  const obk_elf_backend_data* bed = get_elf_backend_data(abfd);
  // A back end may print the value and flag columns itself and return the name to show. Null means
  // it left the job to the generic printer. The name is kept until the end because it is the last
  // column.
  const char* name = nullptr;
  if (bed->elf_backend_print_symbol_all != nullptr)
    name = bed->elf_backend_print_symbol_all(abfd, f, symbol);
  if (name == nullptr) {
    name = symbol->name;
    obk_print_symbol_value_flags(abfd, f, symbol);
  }
  std::fprintf(f, " %s\t", symbol->section != nullptr ? symbol->section->name : "(*none*)");
  // For a common symbol the value column already gives the size, so this column shows st_value,
  // which in ELF is the alignment of such a symbol. Other symbols show st_size, and synthetic ones
  // show 0.
  uint32_t extent = 0;
  if (es != nullptr)
    extent = symbol->section != nullptr && obk_is_com_section(symbol->section)
                 ? es->internal_elf_sym.st_value
                 : es->internal_elf_sym.st_size;
  obk_print_address(abfd, f, extent);
  if (es != nullptr) {
    bool hidden = false;
    const char* version = _obk_elf_symbol_version_string(abfd, symbol, &hidden);
    if (version != nullptr) {
      // Both forms fill 13 columns for short names. A hidden "GLIBC_2.0" has 9 characters, so one
      // space follows its closing parenthesis; the other form pads to 11 after two spaces.
      if (hidden) {
        std::fprintf(f, " (%s)", version);
        for (size_t n = std::strlen(version); n < 10; ++n) std::fputc(' ', f);
      } else {
        std::fprintf(f, "  %-11s", version);
      }
    }
    // The whole byte is compared, not just the visibility bits. A value of 2 prints .hidden, while
    // 0x82, with a further bit set, prints in hex.
    switch (es->internal_elf_sym.st_other) {
      case 0: break;
      case 1: std::fprintf(f, " .internal"); break;
      case 2: std::fprintf(f, " .hidden"); break;
      case 3: std::fprintf(f, " .protected"); break;
      default: std::fprintf(f, " 0x%02x", es->internal_elf_sym.st_other); break;
    }
  }
  std::fprintf(f, " %s", name);
}
