// Recognition of ELF32 objects and core files, the per-file ELF data, and
// the small operations every ELF vector shares (architecture, close, core
// queries, OS ABI, symbol hashes, rebuilding a file from process memory).
#include <cstdio>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

#include "obk/core/hot_paths.h"
#include "obk/elf.h"
#include "obk/elf/internal.h"

using namespace elfint;

namespace {

// The largest section count whose internal headers the reader accepts.
constexpr uint32_t kMaxSections = 82595524;
// Back ends whose dynamic sections may name SHN_BEFORE/SHN_AFTER in sh_link.
bool machine_allows_special_link(uint32_t machine) {
  // The argument is the back end's own machine code, not the file's e_machine, so a file accepted
  // through an alternative number is still judged by the vector that claimed it.
  switch (machine) {
    case 2: case 3: case 6: case 11: case 18: case 43: case 62:
      return true;
    default:
      return false;
  }
}

// Whether a back end names the machine as its own or as an alternative.
bool names_machine(const obk_elf_backend_data* bed, uint32_t machine) {
  // A zero alternative marks an empty slot and never matches, but elf_machine_code is compared
  // even when it is zero. A generic back end with code 0 therefore names a file whose e_machine is
  // 0.
  return machine == bed->elf_machine_code ||
         (bed->elf_machine_alt1 != 0 && machine == bed->elf_machine_alt1) ||
         (bed->elf_machine_alt2 != 0 && machine == bed->elf_machine_alt2);
}

// Sets the error and yields the null result together, so each failed check can be a single return
// statement.
const obk_target* wrong_format() {
  obk_set_error(OBK_ERR_WRONG_FORMAT);
  return nullptr;
}

// A short read of the file header: keep a system error, else wrong format.
const obk_target* short_header() {
  // The reader reports only that the header was incomplete; the current error tells an I/O
  // failure, which must reach the caller, from a file that is merely too small to match.
  if (obk_current_error() != OBK_ERR_SYSTEM)
    obk_set_error(OBK_ERR_WRONG_FORMAT);
  return nullptr;
}

// Looks only at single identification bytes, which need no swapping, so it can run before any
// per-file data is allocated. The core check passes false for check_version and so accepts other
// EI_VERSION values.
bool ident_ok(const obk_handle* abfd, const uint8_t* ident,
              bool check_version) {
  if (ident[EI_MAG0] != 0x7f || ident[EI_MAG1] != 'E' ||
      ident[EI_MAG2] != 'L' || ident[EI_MAG3] != 'F')
    return false;
  if (ident[EI_CLASS] != ELFCLASS32) return false;
  if (check_version && ident[EI_VERSION] != EV_CURRENT) return false;
  // The file's byte order must agree with the vector's, because the header swaps that follow use
  // the vector's order. An unknown EI_DATA value matches no vector.
  switch (ident[EI_DATA]) {
    case ELFDATA2LSB:
      return abfd->target->header_byteorder == OBK_ENDIAN_LITTLE;
    case ELFDATA2MSB:
      return abfd->target->header_byteorder == OBK_ENDIAN_BIG;
    default:
      return false;
  }
}

// A short count and a negative error result both compare unequal to n, so one test covers both
// failures.
bool read_exact(obk_handle* abfd, void* buf, size_t n) {
  return obk_read(buf, n, abfd) == static_cast<int64_t>(n);
}

// Whether count records of size bytes at offset lie within the file, when
// its size is known.  Tables that cannot be in the file are refused before
// anything is allocated for them, with the code a short read would give.
bool table_in_file(obk_handle* abfd, uint64_t offset, uint64_t count,
                   uint64_t size) {
  uint64_t filesize = obk_file_size(abfd);
  // Zero stands for an unknown size. The table is then let through, and the reads that follow must
  // detect a short file.
  if (filesize == 0) return true;
  // Testing the offset first keeps the subtraction from wrapping. In a file of 1000 bytes, four
  // 32-byte records at offset 900 need 128 bytes where 100 remain, so they are refused.
  if (offset > filesize || count * size > filesize - offset) {
    obk_set_error(OBK_ERR_TRUNCATED);
    return false;
  }
  return true;
}

// Whether v is a multiple of m (m > 0); page sizes are powers of two, for
// which no division is needed (this runs for every loaded section).
bool multiple_of(uint64_t v, uint64_t m) {
  // The caller passes a 64-bit difference that wraps when the address is below the offset. For a
  // power of two the low bits stay right: 0x1010 minus 0x2010 has twelve zero low bits, so it
  // counts as a multiple of 0x1000.
  return (m & (m - 1)) == 0 ? (v & (m - 1)) == 0 : v % m == 0;
}

void set_file_flag(obk_handle* abfd, uint32_t flag) {
  abfd->file_flags |= flag;
}
void clear_file_flag(obk_handle* abfd, uint32_t flag) {
  abfd->file_flags &= ~flag;
}

}  // namespace

// ---------------------------------------------------------------------------
// Per-file data.

bool obk_elf_allocate_file_data(obk_handle* abfd, size_t size,
                                int object_id) {
  // An undersized request is reported and then raised to the full structure, so the cast below
  // always covers a whole elf_file_data, even when the report returns.
  if (size < sizeof(elf_file_data)) _obk_assert_report(__FILE__, __LINE__);
  if (size < sizeof(elf_file_data)) size = sizeof(elf_file_data);
  // The memory must be zeroed: close, the core queries and the header code take a null o, core or
  // phdr to mean that the part was never set up.
  auto t = static_cast<elf_file_data*>(obk_internal::pool_zalloc(abfd, size));
  if (t == nullptr) return false;
  abfd->format_data = t;
  // Only six bits are kept, so ids must stay below 64; an id of 65 would be stored as 1.
  t->object_id = static_cast<unsigned>(object_id) & 0x3f;
  // Output state exists only for handles that can be written. Other code must test t->o for null
  // before using it, as close does.
  if (abfd->direction != OBK_READ_DIRECTION) {
    t->o = static_cast<elf_output_data*>(
        obk_pool_zalloc(abfd, sizeof(elf_output_data)));
    if (t->o == nullptr) return false;
    // Zeroed memory would read as a genuine size of 0; -1 stays distinct from any real program
    // header size.
    t->o->program_header_size = -1;
  }
  return true;
}

bool obk_elf_make_object(obk_handle* abfd) {
  return obk_elf_allocate_file_data(abfd, sizeof(elf_file_data),
                                    get_elf_backend_data(abfd)->elf_object_id);
}

bool obk_elf_make_core(obk_handle* abfd) {
  // Going through the target's own object hook, instead of calling obk_elf_make_object, lets a
  // back end with larger per-file data install it first. The core part is then hung on that data.
  if (!abfd->target->set_format[obk_object](abfd)) return false;
  elf_file_data* t = elf_tdata(abfd);
  t->core =
      static_cast<elf_core_data*>(obk_pool_zalloc(abfd, sizeof(elf_core_data)));
  return t->core != nullptr;
}

// ---------------------------------------------------------------------------
// The object check.

const obk_target* obk_elf32_recognise_object(obk_handle* abfd) {
  // Works in stages that each depend on the one before: file header, section headers, program
  // headers, then sections built from them. The first read does no seek, so the handle must
  // already stand at the ELF header. Null means no match or a failure, a non-null result is the
  // handle's own target.
  const obk_target* target = abfd->target;
  const obk_elf_backend_data* ebd = get_elf_backend_data(abfd);

  elf32_external_ehdr x_ehdr;
  if (!read_exact(abfd, &x_ehdr, sizeof x_ehdr)) return short_header();
  if (!ident_ok(abfd, x_ehdr.e_ident, true)) return wrong_format();

  // The per-file data must exist before the swap, since the internal header is stored inside it.
  if (!target->set_format[obk_object](abfd)) return nullptr;
  elf_file_data* t = elf_tdata(abfd);
  elf_file_header* i_ehdrp = &t->elf_header;
  obk_elf32_swap_ehdr_in(abfd, &x_ehdr, i_ehdrp);

  // Core files carry the same identification bytes, so they are turned away here and left to the
  // core check.
  if (i_ehdrp->e_type == ET_CORE) return wrong_format();
  // Having no section table is allowed only when the header also counts no sections, and never for
  // a relocatable file, which is useless without them.
  if (i_ehdrp->e_shoff == 0 &&
      (i_ehdrp->e_type == ET_REL || i_ehdrp->e_shnum != 0))
    return wrong_format();
  // A zero e_shnum escapes the entry size test here because it may announce an extended count,
  // which is resolved from section header 0 below.
  if (i_ehdrp->e_shoff != 0 && i_ehdrp->e_shnum != 0 &&
      i_ehdrp->e_shentsize != sizeof(elf32_external_shdr))
    return wrong_format();

  if (ebd->s->arch_size != 32) return wrong_format();
  // A back end with machine code 0 is generic and takes any machine; a specific one insists on its
  // own numbers.
  if (ebd->elf_machine_code != 0 && !names_machine(ebd, i_ehdrp->e_machine))
    return wrong_format();

  if (i_ehdrp->e_type == ET_EXEC)
    set_file_flag(abfd, OBK_FILE_EXECUTABLE);
  else if (i_ehdrp->e_type == ET_DYN)
    set_file_flag(abfd, OBK_FILE_DYNAMIC);
  // This is provisional: the section loop below clears the flag again when a loaded section cannot
  // be paged.
  if (i_ehdrp->e_phnum > 0) set_file_flag(abfd, OBK_FILE_PAGED);

  if (!target->set_arch_mach(abfd, static_cast<obk_architecture>(ebd->arch), 0)) {
    // An architecture that cannot be set is fatal only for a specific back end. A generic vector
    // carries on, and the OS ABI comparison is skipped in that case.
    if (ebd->elf_machine_code != 0) return nullptr;
  } else if (ebd->elf_machine_code != 0 && ebd->elf_osabi != ELFOSABI_NONE &&
             i_ehdrp->e_ident[EI_OSABI] != ebd->elf_osabi) {
    return wrong_format();
  }

  elf_section_header i_shdr{};
  if (i_ehdrp->e_shoff != 0) {
    // Section header 0 describes no section. ELF uses its fields for values that do not fit the
    // 16-bit header fields: sh_size for the section count, sh_link for the string table index and
    // sh_info for the program header count.
    elf32_external_shdr x_shdr;
    if (obk_seek(abfd, i_ehdrp->e_shoff, SEEK_SET) != 0 ||
        !read_exact(abfd, &x_shdr, sizeof x_shdr))
      return nullptr;
    obk_elf32_swap_shdr_in(abfd, &x_shdr, &i_shdr);
    // A file with 70000 sections, for example, has e_shnum 0 here and 70000 in sh_size. A zero in
    // both places contradicts the nonzero table offset and is refused.
    if (i_ehdrp->e_shnum == 0) {
      i_ehdrp->e_shnum = i_shdr.sh_size;
      if (i_ehdrp->e_shnum == 0 || i_ehdrp->e_shnum >= 0xffffff00u)
        return wrong_format();
    }
    if (i_ehdrp->e_shstrndx == SHN_XINDEX) i_ehdrp->e_shstrndx = i_shdr.sh_link;
    if (i_ehdrp->e_phnum == 0xffff && i_shdr.sh_info != 0)
      i_ehdrp->e_phnum = i_shdr.sh_info;

    if (i_ehdrp->e_shnum != 1) {
      if (i_ehdrp->e_shnum > kMaxSections) return wrong_format();
      // The sum is made in 64 bits so that it cannot wrap. With the table at 1000 and ten 40-byte
      // headers, the last one starts at 1000 + 9 * 40 = 1360.
      uint64_t where = uint64_t{i_ehdrp->e_shoff} +
                       uint64_t{i_ehdrp->e_shnum - 1} * sizeof x_shdr;
      if (where > 0xffffffffu) return wrong_format();
      // Reading the last header proves that the table lies in the file.
      if (obk_seek(abfd, static_cast<int64_t>(where), SEEK_SET) != 0 ||
          !read_exact(abfd, &x_shdr, sizeof x_shdr))
        return nullptr;
      // Header 0 has already been read, and the probe moved the file position to the end of the
      // table, so the loop below needs it back at header 1.
      if (obk_seek(abfd, i_ehdrp->e_shoff + sizeof x_shdr, SEEK_SET) != 0)
        return nullptr;
    }
  }

  if (i_ehdrp->e_shnum != 0) {
    if (i_ehdrp->e_shnum > kMaxSections) return wrong_format();
    unsigned num = i_ehdrp->e_shnum;
    // Allocation comes after the last header was read, so an absurd count in a small file fails
    // before memory is claimed for it.
    auto i_shdrp = static_cast<elf_section_header*>(
        obk_pool_alloc_array(abfd, num, sizeof(elf_section_header)));
    if (i_shdrp == nullptr) return nullptr;
    t->elf_sect_ptr = static_cast<elf_section_header**>(
        obk_pool_alloc_array(abfd, num, sizeof(elf_section_header*)));
    if (t->elf_sect_ptr == nullptr) return nullptr;
    t->num_elf_sections = num;
    // The copy from the first read is reused, which is why the loop starts at index 1.
    i_shdrp[0] = i_shdr;
    t->elf_sect_ptr[0] = &i_shdrp[0];
    // The headers are read a batch at a time (one read, not one each); a
    // short batch ends the table after its last whole header, as reading
    // them one by one would.
    constexpr unsigned kBatch = 64;
    elf32_external_shdr batch[kBatch];
    unsigned in_batch = 0, next_in_batch = 0;
    bool table_ended = false;
    int64_t filesize = -1;  // asked again after each read
    const bool in_place = words_in_place(abfd);
    for (unsigned shindex = 1; shindex < num; ++shindex) {
      if (next_in_batch == in_batch) {
        // Headers that arrived before the cut are examined first, so a bad index among them is
        // reported as a wrong format before the short table ends the check.
        if (table_ended) return nullptr;
        // With 100 sections, the first pass asks for 64 headers and the second for the remaining
        // 35, because header 0 is not read again.
        const unsigned want = num - shindex < kBatch ? num - shindex : kBatch;
        const int64_t got = obk_read(batch, int64_t{want} * sizeof batch[0], abfd);
        // The division drops a partial header at the end: 100 bytes read give two whole 40-byte
        // headers.
        in_batch = got > 0 ? static_cast<unsigned>(got / sizeof batch[0]) : 0;
        next_in_batch = 0;
        table_ended = in_batch < want;
        if (in_batch == 0) return nullptr;
        filesize = -1;
      }
      const elf32_external_shdr& x_shdr = batch[next_in_batch++];
      elf_section_header* h = &i_shdrp[shindex];
      swap_shdr_in(abfd, in_place, &x_shdr, h, &filesize);
      t->elf_sect_ptr[shindex] = h;

      // A link must be a valid index into elf_sect_ptr. The two reserved ordering values lie above
      // any accepted count, so they need the explicit exception.
      if (h->sh_link >= num &&
          !(machine_allows_special_link(ebd->elf_machine_code) &&
            (h->sh_link == SHN_BEFORE || h->sh_link == SHN_AFTER)))
        return wrong_format();
      // sh_info is a section index only for relocation sections and where the flag says so. In
      // other types, such as symbol tables, it means something else and may exceed the section
      // count.
      if (((h->sh_flags & SHF_INFO_LINK) || h->sh_type == SHT_RELA ||
           h->sh_type == SHT_REL) &&
          h->sh_info >= num)
        return wrong_format();
      // A loaded section whose address and file offset disagree modulo the
      // page size cannot be demand-paged.
      if (h->sh_size != 0 && (h->sh_flags & SHF_ALLOC) &&
          h->sh_type != SHT_NOBITS &&
          !multiple_of(uint64_t{h->sh_addr} - static_cast<uint64_t>(h->sh_offset),
                       ebd->minpagesize ? ebd->minpagesize : 1))
        clear_file_flag(abfd, OBK_FILE_PAGED);
    }
    // A bad name table index does not reject the file. Resetting it to SHN_UNDEF makes the code
    // below skip building sections, while the raw headers stay available.
    if (i_ehdrp->e_shstrndx >= num) {
      _obk_error_report(
          "warning: %pB has a corrupt string table index - ignoring", abfd);
      i_ehdrp->e_shstrndx = SHN_UNDEF;
    }
  } else if (i_ehdrp->e_shstrndx != SHN_UNDEF) {
    // A header that names a string table section but has no sections contradicts itself.
    return wrong_format();
  }

  if (i_ehdrp->e_phnum == 0) {
    t->phdr = nullptr;
  } else {
    // The limit keeps a table of 32-byte file entries below 4 GiB, so the size calculations that
    // follow stay small.
    if (i_ehdrp->e_phnum > 0x7ffffff) return wrong_format();
    uint64_t filesize = obk_file_size(abfd);
    if (filesize != 0 && filesize < i_ehdrp->e_phnum) return nullptr;
    if (!table_in_file(abfd, i_ehdrp->e_phoff, i_ehdrp->e_phnum,
                       sizeof(elf32_external_phdr)))
      return nullptr;
    t->phdr = static_cast<elf_program_header*>(obk_pool_alloc_array(
        abfd, i_ehdrp->e_phnum, sizeof(elf_program_header)));
    if (t->phdr == nullptr) return nullptr;
    if (obk_seek(abfd, i_ehdrp->e_phoff, SEEK_SET) != 0) return nullptr;
    for (unsigned i = 0; i < i_ehdrp->e_phnum; ++i) {
      elf32_external_phdr x_phdr;
      if (!read_exact(abfd, &x_phdr, sizeof x_phdr)) return nullptr;
      obk_elf32_swap_phdr_in(abfd, &x_phdr, &t->phdr[i]);
    }
  }

  // The counter is compared again after sections and the back end hook have run. If it has not
  // moved, the final walk over all section headers is skipped.
  const uint64_t relocation_sections_before = relocation_sections_made();
  // Section names come from the string table, so without one no sections are made and the file is
  // still accepted.
  if (i_ehdrp->e_shstrndx != 0 && i_ehdrp->e_shoff != 0) {
    if (!sections_from_headers(abfd)) return nullptr;
    if (!_obk_elf_setup_section_links(abfd)) return wrong_format();
  }

  // The back end's veto runs after the sections exist, so it may inspect them as well as the
  // headers.
  if (ebd->elf_backend_object_p != nullptr &&
      !ebd->elf_backend_object_p(abfd))
    return wrong_format();

  abfd->start_address = i_ehdrp->e_entry;

  // Relocation sections of debugging sections are debugging data too (in
  // files that made relocation headers into sections, executables mostly).
  const bool relocation_sections = relocation_sections_made() != relocation_sections_before;
  for (unsigned i = 1; relocation_sections && i < t->num_elf_sections; ++i) {
    elf_section_header* h = t->elf_sect_ptr[i];
    // An sh_info of 0 names no target section, as in dynamic relocation tables, so there is
    // nothing to inherit the debugging flag from.
    if ((h->sh_type == SHT_REL || h->sh_type == SHT_RELA) &&
        h->sh_info != 0 && h->section != nullptr) {
      obk_section* target_sec = obk_section_from_elf_index(abfd, h->sh_info);
      if (target_sec != nullptr && (target_sec->flags & OBK_SEC_DEBUGGING))
        h->section->flags |= OBK_SEC_DEBUGGING;
    }
  }
  return target;
}

// ---------------------------------------------------------------------------
// The core check.

const obk_target* obk_elf32_recognise_core(obk_handle* abfd) {
  // Unlike the object check, this one builds its sections from program headers and consults
  // section header 0 only for an extended count. It too expects the handle to stand at the ELF
  // header.
  const obk_target* target = abfd->target;
  const obk_elf_backend_data* ebd = get_elf_backend_data(abfd);

  elf32_external_ehdr x_ehdr;
  if (!read_exact(abfd, &x_ehdr, sizeof x_ehdr)) return short_header();
  if (!ident_ok(abfd, x_ehdr.e_ident, false)) return wrong_format();

  if (!target->set_format[obk_core](abfd)) return nullptr;
  elf_file_data* t = elf_tdata(abfd);
  elf_file_header* i_ehdrp = &t->elf_header;
  obk_elf32_swap_ehdr_in(abfd, &x_ehdr, i_ehdrp);

  uint32_t machine = i_ehdrp->e_machine;
  if (!names_machine(ebd, machine)) {
    // A specific back end fails at once. Only a generic one goes on to the search of the active
    // list.
    if (ebd->elf_machine_code != 0) return wrong_format();
    // A generic vector leaves the file to a listed vector that names its
    // machine.
    for (const obk_target* const* tp = obk_active_target_list();
         *tp != nullptr; ++tp) {
      const obk_target* other = *tp;
      if (other->flavour != obk_target_elf_flavour || other->backend_data == nullptr)
        continue;
      auto back = static_cast<const obk_elf_backend_data*>(other->backend_data);
      // If the generic vector is itself on the list it cannot reject the file here, because the
      // same test on its own back end has just failed.
      if (back->s->arch_size == 32 && names_machine(back, machine))
        return wrong_format();
    }
  }

  // Everything in a core file is found through program headers, so a missing table or a foreign
  // entry size ends the check. A count of zero passes and simply yields no sections.
  if (i_ehdrp->e_phoff == 0 || i_ehdrp->e_type != ET_CORE ||
      i_ehdrp->e_phentsize != sizeof(elf32_external_phdr))
    return wrong_format();

  // 0xffff is the ELF escape for a count too large for the 16-bit field, as in a core of a process
  // with 70000 mappings. If sh_info is 0, the value is kept as a plain count of 65535.
  if (i_ehdrp->e_shoff != 0 && i_ehdrp->e_phnum == 0xffff) {
    elf32_external_shdr x_shdr;
    elf_section_header i_shdr;
    if (obk_seek(abfd, i_ehdrp->e_shoff, SEEK_SET) != 0 ||
        !read_exact(abfd, &x_shdr, sizeof x_shdr))
      return nullptr;
    obk_elf32_swap_shdr_in(abfd, &x_shdr, &i_shdr);
    if (i_shdr.sh_info != 0) i_ehdrp->e_phnum = i_shdr.sh_info;
  }

  if (i_ehdrp->e_phnum > 1) {
    // Reading the last header first proves that the table lies in the file before it is allocated.
    // Ten 32-byte headers at offset 52 put the last one at 52 + 9 * 32 = 340. A single header
    // needs no such probe.
    elf32_external_phdr x_phdr;
    if (i_ehdrp->e_phnum > 0x7ffffff) return wrong_format();
    uint64_t where = uint64_t{i_ehdrp->e_phoff} +
                     uint64_t{i_ehdrp->e_phnum - 1} * sizeof x_phdr;
    if (where > 0xffffffffu) return wrong_format();
    if (obk_seek(abfd, static_cast<int64_t>(where), SEEK_SET) != 0 ||
        !read_exact(abfd, &x_phdr, sizeof x_phdr))
      return nullptr;
  }

  // The probe may have left the position at the end of the table, so return to its first entry.
  if (obk_seek(abfd, i_ehdrp->e_phoff, SEEK_SET) != 0) return nullptr;
  if (i_ehdrp->e_phnum != 0) {
    t->phdr = static_cast<elf_program_header*>(obk_pool_alloc_array(
        abfd, i_ehdrp->e_phnum, sizeof(elf_program_header)));
    if (t->phdr == nullptr) return nullptr;
    for (unsigned i = 0; i < i_ehdrp->e_phnum; ++i) {
      elf32_external_phdr x_phdr;
      if (!read_exact(abfd, &x_phdr, sizeof x_phdr)) return nullptr;
      obk_elf32_swap_phdr_in(abfd, &x_phdr, &t->phdr[i]);
    }
  }

  if (!target->set_arch_mach(abfd, static_cast<obk_architecture>(ebd->arch),
                             0) &&
      ebd->elf_machine_code != 0)
    return nullptr;

  // In contrast to the object check, the hook runs before any section exists, so a back end can
  // rely only on the headers and the architecture here.
  if (ebd->elf_backend_object_p != nullptr &&
      !ebd->elf_backend_object_p(abfd))
    return wrong_format();

  for (unsigned i = 0; i < i_ehdrp->e_phnum; ++i)
    if (!obk_section_from_program_header(abfd, &t->phdr[i],
                                         static_cast<int>(i)))
      return nullptr;

  // Finds the furthest file byte a segment needs. Segments without file contents are ignored,
  // since their offset says nothing about the file's length: 0x2000 bytes at 0x1000 plus an empty
  // segment at 0x5000 give 0x3000.
  uint64_t high = 0;
  for (unsigned i = 0; i < i_ehdrp->e_phnum; ++i) {
    const elf_program_header* p = &t->phdr[i];
    if (p->p_filesz != 0) {
      uint64_t end = uint64_t{p->p_offset} + p->p_filesz;
      if (end > high) high = end;
    }
  }
  uint64_t filesize = obk_file_size(abfd);
  // A truncated core is only warned about, because the segments that were written can still be
  // examined. An unknown size of 0 gives no warning.
  if (filesize != 0 && filesize < high)
    _obk_error_report(
        "warning: %pB is truncated: expected core file size >= %llu, "
        "found: %llu",
        abfd, static_cast<unsigned long long>(high),
        static_cast<unsigned long long>(filesize));

  abfd->start_address = i_ehdrp->e_entry;
  return target;
}

// ---------------------------------------------------------------------------
// Small vector operations.

bool obk_elf_set_arch_mach(obk_handle* abfd, obk_architecture arch,
                           uint32_t mach) {
  const obk_elf_backend_data* bed = get_elf_backend_data(abfd);
  // A zero on either side means no particular architecture and agrees with anything; two different
  // nonzero values are refused.
  if (bed->arch != 0 && arch != 0 && arch != bed->arch) return false;
  return obk_default_set_arch_and_mach(abfd, arch, mach);
}

bool obk_elf_close_and_cleanup(obk_handle* abfd) {
  elf_file_data* t = elf_tdata(abfd);
  // Both releases must precede the plain close, which tears down the handle they are reached
  // through.
  if (t != nullptr && abfd->format == obk_object) _obk_elf_free_dwarf_state(abfd);
  // Objects and core files being written own their section-name table.
  if (t != nullptr && (abfd->format == obk_object || abfd->format == obk_core) &&
      t->o != nullptr && t->o->strtab_ptr != nullptr) {
    _obk_elf_strpool_free(t->o->strtab_ptr);
    // Clearing the pointer keeps a repeated cleanup from freeing the table twice.
    t->o->strtab_ptr = nullptr;
  }
  return _obk_plain_close_cleanup(abfd);
}

const char* obk_elf_core_failing_command(obk_handle* abfd) {
  elf_file_data* t = elf_tdata(abfd);
  // The string is not copied, so it lives no longer than the core's data. Null covers both a
  // handle without core data and a core that recorded no command.
  return t != nullptr && t->core != nullptr ? t->core->command : nullptr;
}

int obk_elf_core_failing_signal(obk_handle* abfd) {
  elf_file_data* t = elf_tdata(abfd);
  // Zero means that there is no core data or that no signal was recorded; callers cannot tell the
  // two apart.
  return t != nullptr && t->core != nullptr ? t->core->signal : 0;
}

int obk_elf_core_pid(obk_handle* abfd) {
  elf_file_data* t = elf_tdata(abfd);
  return t != nullptr && t->core != nullptr ? t->core->pid : 0;
}

bool obk_elf_core_matches_executable(obk_handle* core, obk_handle* exec) {
  // Targets are compared by identity, so two vectors for the same machine still count as
  // different.
  if (core->target != exec->target) {
    obk_set_error(OBK_ERR_SYSTEM);
    return false;
  }
  elf_file_data* t = elf_tdata(core);
  const char* corename =
      t != nullptr && t->core != nullptr ? t->core->program : nullptr;
  // A core that does not record its program cannot contradict the executable, so it is taken to
  // match.
  if (corename == nullptr) return true;
  const char* execname = exec->filename;
  if (execname == nullptr) return false;
  const char* slash = std::strrchr(execname, '/');
  // Only the last path component is compared, so /usr/bin/ls becomes ls before the exact string
  // comparison.
  if (slash != nullptr) execname = slash + 1;
  return std::strcmp(execname, corename) == 0;
}

void obk_elf_post_process_headers(obk_handle* abfd, obk_link_info*) {
  // Needs per-file data to be present, since t is used without a null test. An OS ABI set by the
  // back end wins; the GNU value is used only when the back end states none and the file was
  // marked as needing it.
  const obk_elf_backend_data* bed = get_elf_backend_data(abfd);
  elf_file_data* t = elf_tdata(abfd);
  uint8_t osabi = static_cast<uint8_t>(bed->elf_osabi);
  if (osabi == ELFOSABI_NONE && t->has_gnu_osabi != 0) osabi = ELFOSABI_GNU;
  t->elf_header.e_ident[EI_OSABI] = osabi;
}

uint32_t obk_elf_hash(const char* namearg) {
  // Bytes are read as unsigned so that characters above 0x7f add the same value whether or not
  // plain char is signed. The result must equal what other ELF tools compute, or symbol lookups
  // miss.
  auto name = reinterpret_cast<const unsigned char*>(namearg);
  uint32_t h = 0;
  for (unsigned char ch; (ch = *name++) != '\0';) {
    h = (h << 4) + ch;
    // The top four bits are folded back into bits 4 to 7 and cleared, so h stays below 2^28 after
    // each character. For "ab" nothing is folded: 0x61, then 0x610 + 0x62 = 0x672.
    uint32_t g = h & 0xf0000000u;
    if (g != 0) h = (h & 0x0fffffffu) ^ (g >> 24);
  }
  return h;
}

uint32_t obk_elf_gnu_hash(const char* namearg) {
  auto name = reinterpret_cast<const unsigned char*>(namearg);
  uint32_t h = 5381;
  // Each step is h * 33 + ch, modulo 2^32. For "a" that is 5381 * 33 + 97 = 177670, and an empty
  // name gives 5381.
  for (unsigned char ch; (ch = *name++) != '\0';) h = (h << 5) + h + ch;
  return h;
}

// ---------------------------------------------------------------------------
// Relocation-to-howto of the generic vectors, and its failing default.

extern const obk_reloc_howto elf_generic_unknown_howto = {
    .type = 0,
    .name = "UNKNOWN",
};

bool obk_elf_generic_info_to_howto(obk_handle*, obk_reloc_entry* cache_ptr,
                                   elf_internal_rela*) {
  // Every relocation gets the same placeholder, so relocations can be listed but not applied;
  // obk_elf_generic_link_add_symbols refuses to link files that have any.
  cache_ptr->howto = &elf_generic_unknown_howto;
  return true;
}

bool _obk_elf_no_info_to_howto(obk_handle*, obk_reloc_entry*,
                               elf_internal_rela*) {
  // Aborts instead of returning, so that a relocation is never left with an unset howto.
  _obk_abort_internal(__FILE__, __LINE__, "_obk_elf_no_info_to_howto");
}

bool obk_elf_generic_link_add_symbols(obk_handle* abfd, obk_link_info* info) {
  if (!_obk_elf_input_alignments_valid(abfd)) return false;
  // One section with relocations rejects the whole file before any of its symbols enter the link,
  // because the generic howto cannot say how to apply them.
  for (obk_section* s = abfd->sections; s != nullptr; s = s->next)
    if (s->flags & OBK_SEC_RELOC) {
      _obk_error_report("%pB: relocations in generic ELF (EM: %d)", abfd,
                        static_cast<int>(elf_tdata(abfd)->elf_header.e_machine));
      obk_set_error(OBK_ERR_WRONG_FORMAT);
      return false;
    }
  return elf_link_add_object_symbols(abfd, info);
}

// ---------------------------------------------------------------------------
// Rebuilding an ELF file from a running process's memory.

obk_handle* obk_elf_read_image_from_memory(obk_handle* templ,
                                           uint32_t ehdr_vma, uint32_t size,
                                           uint32_t* loadbasep,
                                           elf_memory_reader target_read) {
  // Reads the headers from memory, works out how long the file image must be and where it was
  // loaded, copies the loadable segments to their file offsets and opens the result as a new
  // handle. target_read returns 0 or an errno value.
  elf32_external_ehdr x_ehdr;
  int err = target_read(ehdr_vma, reinterpret_cast<uint8_t*>(&x_ehdr),
                        sizeof x_ehdr);
  if (err != 0) {
    errno = err;
    obk_set_error(OBK_ERR_SYSTEM);
    return nullptr;
  }
  // The template supplies the byte order for all swaps below, so an image in the other order has
  // to be refused.
  uint8_t want = templ->target->header_byteorder == OBK_ENDIAN_BIG
                     ? ELFDATA2MSB
                     : ELFDATA2LSB;
  if (x_ehdr.e_ident[EI_MAG0] != 0x7f || x_ehdr.e_ident[EI_MAG1] != 'E' ||
      x_ehdr.e_ident[EI_MAG2] != 'L' || x_ehdr.e_ident[EI_MAG3] != 'F' ||
      x_ehdr.e_ident[EI_CLASS] != ELFCLASS32 ||
      x_ehdr.e_ident[EI_VERSION] != EV_CURRENT ||
      x_ehdr.e_ident[EI_DATA] != want) {
    obk_set_error(OBK_ERR_WRONG_FORMAT);
    return nullptr;
  }
  // The swapped copy is for calculations; the raw x_ehdr is kept because it is written into the
  // rebuilt image at the end.
  elf_file_header i_ehdr;
  obk_elf32_swap_ehdr_in(templ, &x_ehdr, &i_ehdr);
  if (i_ehdr.e_phentsize != sizeof(elf32_external_phdr) ||
      i_ehdr.e_phnum == 0) {
    obk_set_error(OBK_ERR_WRONG_FORMAT);
    return nullptr;
  }

  std::vector<uint8_t> x_phdrs(size_t{i_ehdr.e_phnum} *
                               sizeof(elf32_external_phdr));
  // The load address is not known yet, so the table is expected at the same distance from the file
  // header in memory as in the file.
  err = target_read(ehdr_vma + i_ehdr.e_phoff, x_phdrs.data(), x_phdrs.size());
  if (err != 0) {
    errno = err;
    obk_set_error(OBK_ERR_SYSTEM);
    return nullptr;
  }
  std::vector<elf_program_header> phdrs(i_ehdr.e_phnum);
  for (unsigned i = 0; i < i_ehdr.e_phnum; ++i)
    obk_elf32_swap_phdr_in(
        templ,
        reinterpret_cast<const elf32_external_phdr*>(x_phdrs.data()) + i,
        &phdrs[i]);

  // Alignments of 0 and 1 leave the value alone; others must be powers of two for the mask to
  // work. With 0x1000, 0x1234 goes down to 0x1000 and up to 0x2000.
  auto align_down = [](uint64_t v, uint32_t a) {
    return a > 1 ? v & ~(uint64_t{a} - 1) : v;
  };
  auto align_up = [](uint64_t v, uint32_t a) {
    return a > 1 ? (v + a - 1) & ~(uint64_t{a} - 1) : v;
  };

  uint64_t contents_size = 0;
  const elf_program_header* last_phdr = nullptr;
  const elf_program_header* first_phdr = nullptr;
  uint32_t loadbase = ehdr_vma;
  bool loadbase_set = false;
  for (const elf_program_header& p : phdrs) {
    if (p.p_type != PT_LOAD) continue;
    uint64_t segment_end = uint64_t{p.p_offset} + p.p_filesz;
    // The image must reach the furthest file end of any loadable segment. last_phdr is the segment
    // that sets this length, and on a tie the earlier one is kept.
    if (segment_end > contents_size) {
      contents_size = segment_end;
      last_phdr = &p;
    }
    // The first segment whose page holds file offset 0 is the one that maps the ELF header, which
    // ties file addresses to memory. With a page-aligned p_vaddr of 0x10000 and the header at
    // 0x50000, the base is 0x40000. If no segment qualifies, ehdr_vma serves as the base.
    if (!loadbase_set && align_down(p.p_offset, p.p_align) == 0) {
      loadbase = ehdr_vma - static_cast<uint32_t>(align_down(p.p_vaddr,
                                                             p.p_align));
      first_phdr = &p;
      loadbase_set = true;
    }
  }
  if (last_phdr == nullptr) {
    obk_set_error(OBK_ERR_WRONG_FORMAT);
    return nullptr;
  }

  uint64_t shdr_end = 0;
  if (i_ehdr.e_shoff != 0 && i_ehdr.e_shnum != 0 && i_ehdr.e_shentsize != 0) {
    shdr_end = uint64_t{i_ehdr.e_shoff} +
               uint64_t{i_ehdr.e_shnum} * i_ehdr.e_shentsize;
    // Section headers usually follow the last segment's file data. If that segment has zero-filled
    // memory beyond its file part, those bytes belong to the process's variables and not to the
    // file.
    if (last_phdr->p_filesz == last_phdr->p_memsz) {
      const obk_elf_backend_data* bed = get_elf_backend_data(templ);
      if (size < shdr_end) {
        // The caller's size does not cover the headers, but they may share the last mapped page.
        // With data ending at 0x1e40, headers ending at 0x1f80 and 0x1000-byte pages, the page
        // runs to 0x2000, so the image is extended to 0x1f80.
        uint64_t last_end = uint64_t{last_phdr->p_offset} + last_phdr->p_filesz;
        if (bed->minpagesize > 1 && last_end < shdr_end &&
            align_up(last_end, bed->minpagesize) >= shdr_end)
          contents_size = shdr_end;
      } else {
        contents_size = size;
      }
    }
  }
  // This bound also keeps the later conversion of the length to 32 bits exact.
  if (contents_size > 0x7fffffff) {
    obk_set_error(OBK_ERR_MEMORY);
    return nullptr;
  }
  // The rebuilt file starts with the file header: an image too small to
  // hold it is no ELF file.
  if (contents_size < sizeof x_ehdr) {
    obk_set_error(OBK_ERR_WRONG_FORMAT);
    return nullptr;
  }

  // Zeroed memory matters because gaps between segments are never read and must not hold stray
  // bytes.
  auto contents =
      static_cast<uint8_t*>(obk_checked_malloc_zeroed(contents_size));
  if (contents == nullptr) return nullptr;
  for (const elf_program_header& p : phdrs) {
    if (p.p_type != PT_LOAD) continue;
    uint64_t start = p.p_offset;
    uint64_t end = uint64_t{p.p_offset} + p.p_filesz;
    // The last segment is stretched to the full length, which is how section headers found to
    // follow it get copied.
    if (&p == last_phdr) end = contents_size;
    if (end > contents_size) end = contents_size;
    // The sum wraps modulo 2^32 on purpose: the base itself may be a wrapped difference when the
    // image lies below its linked address.
    uint32_t vaddr = loadbase + p.p_vaddr;
    if (&p == first_phdr) {
      // Moves this segment's read back to file offset 0 so that the headers in front of its
      // contents are copied too. A p_offset of 0x40 lowers the address by 0x40 and the start to 0.
      vaddr -= p.p_offset;
      start = 0;
    }
    // Segments without file contents, or lying wholly past the image length, have nothing to copy;
    // this also keeps the unsigned length below from wrapping.
    if (end <= start) continue;
    err = target_read(vaddr, contents + start, end - start);
    if (err != 0) {
      free(contents);
      errno = err;
      obk_set_error(OBK_ERR_SYSTEM);
      return nullptr;
    }
  }

  // The section headers were not captured, so the raw header must stop pointing at them, or
  // reading the image would look past its end. Zero bytes need no swapping in either byte order.
  if (contents_size < shdr_end) {
    std::memset(x_ehdr.e_shoff, 0, sizeof x_ehdr.e_shoff);
    std::memset(x_ehdr.e_shnum, 0, sizeof x_ehdr.e_shnum);
    std::memset(x_ehdr.e_shstrndx, 0, sizeof x_ehdr.e_shstrndx);
  }
  // Written after the segments so that the adjusted header replaces the one read from memory, and
  // so that a header exists even if no segment covered offset 0.
  std::memcpy(contents, &x_ehdr, sizeof x_ehdr);

  // The in-memory file keeps its own copy of the image.  It takes the
  // template's vector itself: a variant vector has no name that a lookup
  // finds.
  obk_handle* nbfd = obk_open_memory("<in-memory>", "default", contents,
                                     static_cast<uint32_t>(contents_size));
  free(contents);
  if (nbfd == nullptr) return nullptr;
  nbfd->target = templ->target;
  nbfd->target_defaulted = 0;
  nbfd->file_flags |= OBK_FILE_IN_MEMORY;
  // There is no file on disk to supply a modification time, so the moment of the rebuild stands in
  // and is marked as set.
  nbfd->mtime = std::time(nullptr);
  nbfd->mtime_set = 1;
  // The load base is stored only on success; after a failure the caller's variable is unchanged.
  if (loadbasep != nullptr) *loadbasep = loadbase;
  return nbfd;
}
