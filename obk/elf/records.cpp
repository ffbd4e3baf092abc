// ELF32 records: conversion between the file's bytes and the internal forms,
// the class record, and the writers of headers, program headers and
// relocations, and the checksum walker.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "obk/elf.h"
#include "obk/elf/internal.h"
#include "obk/obk_symbols.h"

using namespace elfint;

// The bytes of one field of an external record.
#define FIELD(ptr, f) (reinterpret_cast<const uint8_t*>((ptr)->f))
// The member must be a byte array: it decays to the address of its first byte, which is then cast.
// A plain integer member would have its value turned into a pointer instead.
#define OUT(ptr, f) (reinterpret_cast<uint8_t*>((ptr)->f))

// Widens the 16-bit counts but does not resolve their escapes: an e_shnum of 0 or an e_shstrndx of
// SHN_XINDEX comes through as it stands, and the real value then has to be taken from section 0.
// Nothing is validated here.
void obk_elf32_swap_ehdr_in(obk_handle* abfd, const elf32_external_ehdr* src,
                            elf_file_header* dst) {
  // The identification is a run of single bytes, so it has no byte order and is copied as it is.
  std::memcpy(dst->e_ident, src->e_ident, EI_NIDENT);
  dst->e_type = static_cast<uint16_t>(get16(abfd, FIELD(src, e_type)));
  dst->e_machine = static_cast<uint16_t>(get16(abfd, FIELD(src, e_machine)));
  dst->e_version = get32(abfd, FIELD(src, e_version));
  dst->e_entry = get_addr(abfd, FIELD(src, e_entry));
  dst->e_phoff = get32(abfd, FIELD(src, e_phoff));
  dst->e_shoff = get32(abfd, FIELD(src, e_shoff));
  dst->e_flags = get32(abfd, FIELD(src, e_flags));
  dst->e_ehsize = get16(abfd, FIELD(src, e_ehsize));
  dst->e_phentsize = get16(abfd, FIELD(src, e_phentsize));
  dst->e_phnum = get16(abfd, FIELD(src, e_phnum));
  dst->e_shentsize = get16(abfd, FIELD(src, e_shentsize));
  dst->e_shnum = get16(abfd, FIELD(src, e_shnum));
  dst->e_shstrndx = get16(abfd, FIELD(src, e_shstrndx));
}

// The internal counts are wider than their 16-bit places in the record. A count that does not fit
// is replaced by its escape value and src is left unchanged, so obk_elf32_write_headers can still
// take the full number from it.
void obk_elf32_swap_ehdr_out(obk_handle* abfd, const elf_file_header* src,
                             elf32_external_ehdr* dst) {
  std::memcpy(dst->e_ident, src->e_ident, EI_NIDENT);
  put16(abfd, src->e_type, OUT(dst, e_type));
  put16(abfd, src->e_machine, OUT(dst, e_machine));
  put32(abfd, src->e_version, OUT(dst, e_version));
  put32(abfd, src->e_entry, OUT(dst, e_entry));
  put32(abfd, src->e_phoff, OUT(dst, e_phoff));
  put32(abfd, src->e_shoff, OUT(dst, e_shoff));
  put32(abfd, src->e_flags, OUT(dst, e_flags));
  put16(abfd, src->e_ehsize, OUT(dst, e_ehsize));
  put16(abfd, src->e_phentsize, OUT(dst, e_phentsize));
  // A count of 0x12345 is written as 0xffff. A count of exactly 0xffff looks the same in the file,
  // which is why obk_elf32_write_headers stores the real count from 0xffff upwards and not just
  // above it.
  put16(abfd, src->e_phnum > 0xffff ? 0xffff : src->e_phnum,
        OUT(dst, e_phnum));
  put16(abfd, src->e_shentsize, OUT(dst, e_shentsize));
  // Counts that do not fit live in section 0 (see obk_elf32_write_headers).
  put16(abfd, src->e_shnum >= SHN_LORESERVE ? 0 : src->e_shnum,
        OUT(dst, e_shnum));
  // Indices from SHN_LORESERVE (0xff00) up have reserved meanings in this field, so a name table
  // at index 0xff00 is written as SHN_XINDEX and its index goes to section 0's sh_link.
  put16(abfd, src->e_shstrndx >= SHN_LORESERVE ? SHN_XINDEX : src->e_shstrndx,
        OUT(dst, e_shstrndx));
}

// Fills the fields that exist in the file's record and no others: the contents and section
// pointers of dst keep whatever they held, so a fresh header has to be cleared by the caller.
void elfint::swap_shdr_fields(const obk_handle* abfd, const elf32_external_shdr* src,
                              elf_section_header* dst) {
  dst->sh_name = get32(abfd, FIELD(src, sh_name));
  dst->sh_type = get32(abfd, FIELD(src, sh_type));
  dst->sh_flags = get32(abfd, FIELD(src, sh_flags));
  dst->sh_addr = get_addr(abfd, FIELD(src, sh_addr));
  dst->sh_offset = get32(abfd, FIELD(src, sh_offset));
  dst->sh_size = get32(abfd, FIELD(src, sh_size));
  dst->sh_link = get32(abfd, FIELD(src, sh_link));
  dst->sh_info = get32(abfd, FIELD(src, sh_info));
  dst->sh_addralign = get32(abfd, FIELD(src, sh_addralign));
  dst->sh_entsize = get32(abfd, FIELD(src, sh_entsize));
}

// Reports and nothing more: neither the header nor the error state is changed here. The cast makes
// the argument match the %lx of the format.
void elfint::report_oversized_section(obk_handle* abfd, uint32_t size) {
  _obk_error_report(
      "warning: %pB has a corrupt section with a size (%lx) larger "
      "than the file size",
      abfd, static_cast<unsigned long>(size));
}

void obk_elf32_swap_shdr_in(obk_handle* abfd, const elf32_external_shdr* src,
                            elf_section_header* dst) {
  // Starts at -1 on each call, so whatever swap_shdr_in leaves here is not carried over to the
  // next header.
  int64_t known_size = -1;
  swap_shdr_in(abfd, words_in_place(abfd), src, dst, &known_size);
}

void obk_elf32_swap_shdr_out(obk_handle* abfd, const elf_section_header* src,
                             elf32_external_shdr* dst) {
  put32(abfd, src->sh_name, OUT(dst, sh_name));
  put32(abfd, src->sh_type, OUT(dst, sh_type));
  put32(abfd, src->sh_flags, OUT(dst, sh_flags));
  put32(abfd, src->sh_addr, OUT(dst, sh_addr));
  // The record has room for the low 32 bits of the offset, so the layout must keep sections below
  // 4 GiB.
  put32(abfd, static_cast<uint32_t>(src->sh_offset), OUT(dst, sh_offset));
  put32(abfd, src->sh_size, OUT(dst, sh_size));
  put32(abfd, src->sh_link, OUT(dst, sh_link));
  put32(abfd, src->sh_info, OUT(dst, sh_info));
  put32(abfd, src->sh_addralign, OUT(dst, sh_addralign));
  put32(abfd, src->sh_entsize, OUT(dst, sh_entsize));
}

void obk_elf32_swap_phdr_in(obk_handle* abfd, const elf32_external_phdr* src,
                            elf_program_header* dst) {
  dst->p_type = get32(abfd, FIELD(src, p_type));
  dst->p_flags = get32(abfd, FIELD(src, p_flags));
  dst->p_offset = get32(abfd, FIELD(src, p_offset));
  dst->p_vaddr = get_addr(abfd, FIELD(src, p_vaddr));
  dst->p_paddr = get_addr(abfd, FIELD(src, p_paddr));
  dst->p_filesz = get32(abfd, FIELD(src, p_filesz));
  dst->p_memsz = get32(abfd, FIELD(src, p_memsz));
  dst->p_align = get32(abfd, FIELD(src, p_align));
}

void obk_elf32_swap_phdr_out(obk_handle* abfd, const elf_program_header* src,
                             elf32_external_phdr* dst) {
  const obk_elf_backend_data* bed = get_elf_backend_data(abfd);
  put32(abfd, src->p_type, OUT(dst, p_type));
  put32(abfd, src->p_offset, OUT(dst, p_offset));
  put32(abfd, src->p_vaddr, OUT(dst, p_vaddr));
  // The zero goes to the external record alone; the internal header keeps its physical address.
  // obk_elf32_feed_checksum converts through this function too, so it sees the same zero that is
  // written.
  put32(abfd, (bed->flags & ELF_BED_WANT_P_PADDR_ZERO) ? 0 : src->p_paddr,
        OUT(dst, p_paddr));
  put32(abfd, src->p_filesz, OUT(dst, p_filesz));
  put32(abfd, src->p_memsz, OUT(dst, p_memsz));
  put32(abfd, src->p_flags, OUT(dst, p_flags));
  put32(abfd, src->p_align, OUT(dst, p_align));
}

// Returns false when the symbol's section index is in the extended table and pshn is null. By then
// every field of dst but st_shndx has been filled, so a caller must not use the symbol after a
// failure.
bool obk_elf32_swap_symbol_in(obk_handle* abfd, const void* psrc,
                              const void* pshn, elf_raw_symbol* dst) {
  auto src = static_cast<const elf32_external_sym*>(psrc);
  dst->st_name = get32(abfd, FIELD(src, st_name));
  dst->st_value = get_addr(abfd, FIELD(src, st_value));
  dst->st_size = get32(abfd, FIELD(src, st_size));
  dst->st_info = src->st_info[0];
  dst->st_other = src->st_other[0];
  dst->st_target_internal = 0;
  uint32_t shndx = get16(abfd, FIELD(src, st_shndx));
  // Tested before the reserved range, because SHN_XINDEX (0xffff) lies inside it and would
  // otherwise come out as index -1.
  if (shndx == SHN_XINDEX) {
    if (pshn == nullptr) return false;
    auto ext = static_cast<const elf_external_sym_shndx*>(pshn);
    dst->st_shndx = static_cast<int32_t>(get32(abfd, FIELD(ext, est_shndx)));
  } else if (shndx >= SHN_LORESERVE) {
    // Reserved indices become negative: 0xfff1 turns into -15 and 0xff00 into -256. A real section
    // numbered 0xfff1, which arrives through the extended table, stays positive and so cannot be
    // confused with them.
    dst->st_shndx = static_cast<int32_t>(shndx) - 0x10000;
  } else {
    dst->st_shndx = static_cast<int32_t>(shndx);
  }
  return true;
}

// The inverse of obk_elf32_swap_symbol_in, with st_shndx in its internal form. The slot at shndx
// is written only for an index that needs it; for other symbols it keeps what the caller put
// there.
void obk_elf32_swap_symbol_out(obk_handle* abfd, const elf_raw_symbol* src,
                               void* cdst, void* shndx) {
  auto dst = static_cast<elf32_external_sym*>(cdst);
  put32(abfd, src->st_name, OUT(dst, st_name));
  put32(abfd, src->st_value, OUT(dst, st_value));
  put32(abfd, src->st_size, OUT(dst, st_size));
  dst->st_info[0] = src->st_info;
  dst->st_other[0] = src->st_other;
  int32_t idx = src->st_shndx;
  // Accepts -256 to 0xfeff, the values that 16 bits can carry without ambiguity. The mask below
  // restores the reserved numbers: -15 becomes 0xfff1.
  if (idx >= -256 && idx < static_cast<int32_t>(SHN_LORESERVE)) {
    put16(abfd, static_cast<uint32_t>(idx) & 0xffff, OUT(dst, st_shndx));
    return;
  }
  // Without a slot for the full index there is no way to write this symbol: cutting index 0x10005
  // to 16 bits would make it name section 5.
  if (shndx == nullptr)
    _obk_abort_internal(__FILE__, __LINE__, "obk_elf32_swap_symbol_out");
  auto ext = static_cast<elf_external_sym_shndx*>(shndx);
  put32(abfd, static_cast<uint32_t>(idx), OUT(ext, est_shndx));
  put16(abfd, SHN_XINDEX, OUT(dst, st_shndx));
}

void obk_elf32_swap_rel_in(obk_handle* abfd, const uint8_t* src,
                           elf_internal_rela* dst) {
  dst->r_offset = get32(abfd, src);
  dst->r_info = get32(abfd, src + 4);
  // A REL record carries no addend. Zero is stored so that callers can treat both kinds of
  // relocation alike.
  dst->r_addend = 0;
}

void obk_elf32_swap_rela_in(obk_handle* abfd, const uint8_t* src,
                            elf_internal_rela* dst) {
  dst->r_offset = get32(abfd, src);
  dst->r_info = get32(abfd, src + 4);
  // Read as signed, so the stored 0xfffffffc gives an addend of -4.
  dst->r_addend = get_signed32(abfd, src + 8);
}

// Drops r_addend without a word. An addend that matters must already be in the section's contents,
// as obk_elf32_write_relocs arranges for relocations of another format.
void obk_elf32_swap_rel_out(obk_handle* abfd, const elf_internal_rela* src,
                            uint8_t* dst) {
  put32(abfd, src->r_offset, dst);
  put32(abfd, src->r_info, dst + 4);
}

void obk_elf32_swap_rela_out(obk_handle* abfd, const elf_internal_rela* src,
                             uint8_t* dst) {
  put32(abfd, src->r_offset, dst);
  put32(abfd, src->r_info, dst + 4);
  put32(abfd, static_cast<uint32_t>(src->r_addend), dst + 8);
}

void obk_elf32_swap_dyn_in(obk_handle* abfd, const void* p,
                           elf_internal_dyn* dst) {
  auto src = static_cast<const elf32_external_dyn*>(p);
  dst->d_tag = get32(abfd, FIELD(src, d_tag));
  dst->d_val = get32(abfd, FIELD(src, d_val));
}

void obk_elf32_swap_dyn_out(obk_handle* abfd, const elf_internal_dyn* src,
                            void* p) {
  auto dst = static_cast<elf32_external_dyn*>(p);
  put32(abfd, src->d_tag, OUT(dst, d_tag));
  put32(abfd, src->d_val, OUT(dst, d_val));
}

// ---------------------------------------------------------------------------
// Writers.

int obk_elf32_write_program_headers(obk_handle* abfd,
                                    const elf_program_header* phdr,
                                    unsigned count) {
  // Writes at the current file position, so the caller must have moved to the program header table
  // first. A short write ends the loop with -1 and leaves the earlier records in the file; a count
  // of 0 succeeds.
  for (unsigned i = 0; i < count; ++i) {
    elf32_external_phdr ext;
    obk_elf32_swap_phdr_out(abfd, &phdr[i], &ext);
    if (obk_write(&ext, sizeof ext, abfd) != static_cast<int64_t>(sizeof ext))
      return -1;
  }
  return 0;
}

bool obk_elf32_write_headers(obk_handle* abfd) {
  elf_file_data* t = elf_tdata(abfd);
  elf_file_header* ehdr = &t->elf_header;
  // No section-header table fits at an offset of all ones: a back end
  // marks a file whose writing failed that way (the failed step set the
  // error).
  if (ehdr->e_shoff == 0xffffffffu) return false;
  elf32_external_ehdr x_ehdr;
  obk_elf32_swap_ehdr_out(abfd, ehdr, &x_ehdr);
  if (obk_seek(abfd, 0, SEEK_SET) != 0 ||
      obk_write(&x_ehdr, sizeof x_ehdr, abfd) !=
          static_cast<int64_t>(sizeof x_ehdr))
    return false;

  elf_section_header** sections = t->elf_sect_ptr;
  // A file without sections is complete once its file header is written.
  if (sections == nullptr || ehdr->e_shnum == 0) return true;
  // Counts that the file header cannot hold go to section 0.
  if (ehdr->e_phnum >= 0xffff) sections[0]->sh_info = ehdr->e_phnum;
  // For 0xff10 sections the file header says 0 and section 0's sh_size says 0xff10. These stores
  // must come before the loop below, which converts section 0 along with the rest.
  if (ehdr->e_shnum >= SHN_LORESERVE) sections[0]->sh_size = ehdr->e_shnum;
  if (ehdr->e_shstrndx >= SHN_LORESERVE)
    sections[0]->sh_link = ehdr->e_shstrndx;

  // The buffer comes from the handle's pool and is not released here.
  auto buf = static_cast<elf32_external_shdr*>(
      obk_pool_alloc_array(abfd, ehdr->e_shnum, sizeof(elf32_external_shdr)));
  if (buf == nullptr) return false;
  for (unsigned i = 0; i < ehdr->e_shnum; ++i)
    obk_elf32_swap_shdr_out(abfd, sections[i], &buf[i]);
  // Multiplied in 64 bits, so that the product cannot wrap where size_t has 32.
  uint64_t amount = uint64_t{ehdr->e_shnum} * sizeof(elf32_external_shdr);
  return obk_seek(abfd, ehdr->e_shoff, SEEK_SET) == 0 &&
         obk_write(buf, amount, abfd) == static_cast<int64_t>(amount);
}

// Builds the external relocation records of one section in its relocation header's contents;
// nothing is written to the file here. failed_flag points to a bool shared by successive calls:
// once it is set, later sections are skipped, so the caller can run through all sections and test
// it at the end.
void obk_elf32_write_relocs(obk_handle* abfd, obk_section* sec,
                            void* failed_flag) {
  bool* failed = static_cast<bool*>(failed_flag);
  if (*failed) return;
  if (!(sec->flags & OBK_SEC_RELOC) || sec->reloc_count == 0 ||
      sec->orelocation == nullptr)
    return;
  elf_section_info* esd = elf_section_data(sec);
  // The RELA header wins when a section has both kinds.
  elf_section_header* rela_hdr = esd->rela.hdr ? esd->rela.hdr : esd->rel.hdr;
  if (rela_hdr == nullptr) {
    *failed = true;
    return;
  }
  // The buffer is sized by sh_entsize while the loop below advances by extsize, so sh_entsize must
  // already hold the size of the external record: three RELA entries of 12 bytes give 36.
  rela_hdr->sh_size = rela_hdr->sh_entsize * sec->reloc_count;
  rela_hdr->contents =
      static_cast<uint8_t*>(obk_pool_alloc(abfd, rela_hdr->sh_size));
  if (rela_hdr->contents == nullptr) {
    *failed = true;
    return;
  }

  size_t extsize;
  void (*swap_out)(obk_handle*, const elf_internal_rela*, uint8_t*);
  if (rela_hdr->sh_type == SHT_RELA) {
    swap_out = obk_elf32_swap_rela_out;
    extsize = sizeof(elf32_external_rela);
  } else if (rela_hdr->sh_type == SHT_REL) {
    swap_out = obk_elf32_swap_rel_out;
    extsize = sizeof(elf32_external_rel);
  } else {
    // This call must not return: swap_out and extsize have no value on this path.
    _obk_abort_internal(__FILE__, __LINE__, "obk_elf32_write_relocs");
  }

  // In a relocatable file r_offset counts from the start of the section; in an executable or
  // shared object it is a virtual address. Address 0x10 in a section at 0x8048000 is written as
  // 0x10 or 0x8048010 accordingly.
  uint32_t addr_offset = 0;
  if (abfd->file_flags & (OBK_FILE_EXECUTABLE | OBK_FILE_DYNAMIC))
    addr_offset = sec->vma;

  obk_symbol* last_sym = nullptr;
  int last_sym_idx = 0;
  uint8_t* dst = rela_hdr->contents;
  for (unsigned i = 0; i < sec->reloc_count; ++i, dst += extsize) {
    obk_reloc_entry* ptr = sec->orelocation[i];
    obk_symbol* sym = *ptr->sym_ptr_ptr;
    int n;
    // Runs of relocations often name the same symbol, so the last index found is kept to spare the
    // lookup.
    if (sym == last_sym) {
      n = last_sym_idx;
    } else if (obk_is_abs_section(sym->section) && sym->value == 0) {
      // An absolute symbol of value 0 adds nothing, so index 0, meaning no symbol, stands for it.
      // The remembered symbol is left alone.
      n = 0;
    } else {
      last_sym = sym;
      n = _obk_elf_symbol_index_of(abfd, ptr->sym_ptr_ptr);
      if (n < 0) {
        *failed = true;
        return;
      }
      last_sym_idx = n;
    }
    // The howto is tested first: the foreign-relocation check reads it.
    if (ptr->howto == nullptr) {
      *failed = true;
      return;
    }
    // The symbol belongs to a handle of another target, so the relocation type may have no meaning
    // in this format and has to be checked before it is written.
    if (sym->owner != nullptr && sym->owner->target != abfd->target) {
      // A REL record has no addend: what the relocation of another format
      // carried beside its field goes into the field.
      if (!_obk_elf_check_reloc_target(abfd, ptr) ||
          (rela_hdr->sh_type == SHT_REL &&
           !_obk_add_addend_in_place(abfd, sec, ptr->howto, ptr->address, ptr->addend))) {
        *failed = true;
        return;
      }
    }
    elf_internal_rela src;
    src.r_offset = ptr->address + addr_offset;
    // ELF32 packs the symbol index above an 8-bit type: symbol 5 with type 2 gives 0x502.
    src.r_info = obk_elf32_r_info(static_cast<uint32_t>(n), ptr->howto->type);
    // Set for both kinds of record; the REL writer ignores it.
    src.r_addend = static_cast<int32_t>(ptr->addend);
    swap_out(abfd, &src, dst);
  }
}

// Feeds process with the file header, the program headers, then each section's header followed by
// its contents, all in external form. The order is part of the result, so changing it changes the
// checksum. Some of the buffers are locals or are freed after the call, so process must not keep
// the pointers. The result is true even where a section's contents could not be read; that section
// then counts by its header alone.
bool obk_elf32_feed_checksum(obk_handle* abfd,
                             void (*process)(const void*, size_t, void*),
                             void* arg) {
  elf_file_data* t = elf_tdata(abfd);
  elf_file_header h = t->elf_header;
  // The table offsets are cleared in a copy, so where the tables lie does not affect the checksum
  // and the file's own header stays intact.
  h.e_phoff = h.e_shoff = 0;
  elf32_external_ehdr x_ehdr;
  obk_elf32_swap_ehdr_out(abfd, &h, &x_ehdr);
  process(&x_ehdr, sizeof x_ehdr, arg);

  if (t->phdr != nullptr)
    for (unsigned i = 0; i < t->elf_header.e_phnum; ++i) {
      elf32_external_phdr x_phdr;
      obk_elf32_swap_phdr_out(abfd, &t->phdr[i], &x_phdr);
      process(&x_phdr, sizeof x_phdr, arg);
    }

  for (unsigned count = 0; count < t->num_elf_sections; ++count) {
    elf_section_header* hdr = t->elf_sect_ptr[count];
    elf_section_header copy = *hdr;
    // Likewise the section's position is left out, while its size, address and flags count.
    copy.sh_offset = 0;
    elf32_external_shdr x_shdr;
    obk_elf32_swap_shdr_out(abfd, &copy, &x_shdr);
    process(&x_shdr, sizeof x_shdr, arg);
    // Such a section has a size in memory but no bytes in the file, so just its header is fed.
    if (hdr->sh_type == SHT_NOBITS) continue;
    // Contents hung on the header come first; the relocations built by obk_elf32_write_relocs are
    // found here.
    if (hdr->contents != nullptr) {
      process(hdr->contents, hdr->sh_size, arg);
      continue;
    }
    obk_section* sec = obk_section_from_elf_index(abfd, count);
    if (sec == nullptr) continue;
    if (sec->contents != nullptr) {
      process(sec->contents, sec->size, arg);
      continue;
    }
    // There are no contents in memory at this point, so the flag is cleared before the read. The
    // change stays on the section afterwards.
    sec->flags &= ~OBK_SEC_IN_MEMORY;
    uint8_t* contents = nullptr;
    if (obk_section_read_whole(abfd, sec, &contents)) {
      process(contents, sec->size, arg);
      // The buffer was allocated by the read and belongs to this loop.
      free(contents);
    }
  }
  return true;
}

// ---------------------------------------------------------------------------
// The class record.

const elf_class_info obk_elf32_size_info = {
    .sizeof_ehdr = sizeof(elf32_external_ehdr),
    .sizeof_phdr = sizeof(elf32_external_phdr),
    .sizeof_shdr = sizeof(elf32_external_shdr),
    .sizeof_rel = sizeof(elf32_external_rel),
    .sizeof_rela = sizeof(elf32_external_rela),
    .sizeof_sym = sizeof(elf32_external_sym),
    .sizeof_dyn = sizeof(elf32_external_dyn),
    .sizeof_note = 13,
    .sizeof_hash_entry = 4,
    .int_rels_per_ext_rel = 1,
    .arch_size = 32,
    .log_file_align = 2,
    .elfclass = ELFCLASS32,
    .ev_current = EV_CURRENT,
    .write_out_phdrs = obk_elf32_write_program_headers,
    .write_shdrs_and_ehdr = obk_elf32_write_headers,
    .checksum_contents = obk_elf32_feed_checksum,
    .write_relocs = obk_elf32_write_relocs,
    .swap_symbol_in = obk_elf32_swap_symbol_in,
    .swap_symbol_out = obk_elf32_swap_symbol_out,
    .slurp_reloc_table = _obk_elf_read_reloc_table,
    .slurp_symbol_table = _obk_elf_read_symbol_table,
    .swap_dyn_in = obk_elf32_swap_dyn_in,
    .swap_dyn_out = obk_elf32_swap_dyn_out,
    .swap_reloc_in = obk_elf32_swap_rel_in,
    .swap_reloc_out = obk_elf32_swap_rel_out,
    .swap_reloca_in = obk_elf32_swap_rela_in,
    .swap_reloca_out = obk_elf32_swap_rela_out,
};
