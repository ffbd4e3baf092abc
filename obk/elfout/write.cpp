// Writing an ELF file: the set-contents operation, which lays the file out
// first and then writes straight into it, and the write-contents operation
// run at close, which places what the layout left open (relocation
// sections, compressed sections, `.shstrtab`, the section-header table),
// names every header and writes the tables and headers.
#include <cstdio>
#include <cstring>

#include "obk/elfout/internal.h"
#include "obk/obk_symbols.h"

// Output goes through one layout, started by whichever of the two entry points runs first. Section
// bytes then go straight to their file position or, while the header's `sh_offset` is still -1,
// wait in a memory buffer. At close the relocations are produced first, then the non-load pass
// compresses and places the waiting headers, and only then are buffered contents, names and
// headers written. The passes share `next_file_pos`, the running end of the file, and `sh_name`,
// which holds a string-pool index until the pool is finished and a byte offset afterwards.
bool _obk_elf_set_section_contents(obk_handle* abfd, obk_section* section, const void* data,
                                   int64_t offset, uint32_t count) {
  // The layout comes before the zero-count test, so even an empty write fixes the layout.
  if (!abfd->output_begun && !_obk_elf_compute_file_layout(abfd, nullptr)) return false;
  if (count == 0) return true;
  elf_section_header* hdr = elfout::header_of(section);
  if (hdr->sh_offset == -1) {
    // A section to be compressed: its bytes wait in the header's buffer.
    if (offset < 0 || static_cast<uint64_t>(offset) + count > hdr->sh_size ||
        (section->flags & OBK_SEC_ELF_COMPRESS) == 0 || hdr->contents == nullptr)
      _obk_abort_internal(__FILE__, __LINE__, "_obk_elf_set_section_contents");
    // The bound above is computed in 64 bits, so offset plus count cannot wrap. With a `sh_size`
    // of 100 and an offset of 90, at most 10 bytes are accepted.
    std::memcpy(hdr->contents + offset, data, count);
    return true;
  }
  // A short write counts as failure, since the byte count must match exactly.
  return obk_seek(abfd, hdr->sh_offset + offset, SEEK_SET) == 0 &&
         obk_write(data, count, abfd) == static_cast<int64_t>(count);
}

bool _obk_elf_assign_file_positions_for_non_load(obk_handle* abfd) {
  const obk_elf_backend_data* bed = get_elf_backend_data(abfd);
  const elf_class_info* cls = bed->s;
  elf_file_data* t = elf_tdata(abfd);
  elf_output_data* o = t->o;
  int64_t off = o->next_file_pos;

  // Index 0 is skipped because ELF reserves it for the null section header. Headers that already
  // have a position keep it.
  for (unsigned i = 1; i < t->num_elf_sections; ++i) {
    elf_section_header* hdr = t->elf_sect_ptr[i];
    if (hdr == nullptr || hdr->sh_offset != -1) continue;
    if (hdr->sh_type == SHT_REL || hdr->sh_type == SHT_RELA) {
      off = _obk_elf_place_section_at(hdr, off, true);
      continue;
    }
    obk_section* sec = hdr->section;
    if (sec == nullptr || (sec->flags & OBK_SEC_ELF_COMPRESS) == 0) continue;
    // The final size is known only after compression, so a compressed section cannot be given a
    // position before this call.
    if (!_obk_compress_output_section(abfd, sec, hdr->contents)) return false;
    const char* name = sec->name;
    // The renamed form is used only when compression took effect and the GABI flag is off.
    // Otherwise the section keeps its own name.
    if (sec->compress_status == OBK_COMPRESS_WRITTEN &&
        (abfd->file_flags & OBK_FILE_COMPRESS_GABI) == 0) {
      name = _obk_elf_debug_to_zdebug_name(abfd, name);
      if (name == nullptr) return false;
    }
    // The name must still be unset here, because it depends on the outcome of the compression just
    // done.
    if (hdr->sh_name != OBK_STRPOOL_NONE)
      _obk_abort_internal(__FILE__, __LINE__, "_obk_elf_assign_file_positions_for_non_load");
    hdr->sh_name = _obk_elf_strpool_add(o->strtab_ptr, name, false);
    if (hdr->sh_name == OBK_STRPOOL_NONE) return false;
    // The relocation sections' names are built from the name chosen above, so a renamed section
    // and its relocations stay in step.
    elf_section_info* esd = elf_section_data(sec);
    if (esd->rel.hdr != nullptr &&
        !_obk_elf_reloc_section_name_index(abfd, &esd->rel.hdr->sh_name, name, false))
      return false;
    if (esd->rela.hdr != nullptr &&
        !_obk_elf_reloc_section_name_index(abfd, &esd->rela.hdr->sh_name, name, true))
      return false;
    hdr->sh_size = sec->size;
    hdr->contents = sec->contents;
    // The header now holds the buffer that the write loop reads; clearing the section's pointer
    // leaves a single holder.
    sec->contents = nullptr;
    off = _obk_elf_place_section_at(hdr, off, true);
  }

  // Every name must be in the pool by now: its size, and so the position of everything after it,
  // is taken from the finished pool.
  _obk_elf_strpool_finish(o->strtab_ptr);
  t->shstrtab_hdr.sh_size = _obk_elf_strpool_size(o->strtab_ptr);
  off = _obk_elf_place_section_at(&t->shstrtab_hdr, off, true);

  const uint64_t align = uint64_t{1} << cls->log_file_align;
  // Rounds up to the file alignment. With an alignment of 4, an `off` of 1001 gives 1004, and ten
  // 40-byte headers then end at 1404.
  const uint64_t shoff = (static_cast<uint64_t>(off) + align - 1) / align * align;
  const uint64_t end = shoff + uint64_t{t->elf_header.e_shnum} * cls->sizeof_shdr;
  // Every offset of an ELF32 file is a 32-bit field: a file that would
  // reach past 4 GiB cannot be described.
  if (end > 0xffffffffu) {
    obk_set_error(OBK_ERR_TOO_BIG);
    return false;
  }
  t->elf_header.e_shoff = static_cast<uint32_t>(shoff);
  o->next_file_pos = static_cast<int64_t>(end);
  return true;
}

bool _obk_elf_write_object(obk_handle* abfd) {
  if (!abfd->output_begun && !_obk_elf_compute_file_layout(abfd, nullptr)) return false;
  // A file opened for update keeps its headers: whatever changed was
  // written in place already.
  if (abfd->direction == OBK_BOTH_DIRECTION) {
    if (!abfd->output_begun) _obk_assert_report(__FILE__, __LINE__);
    return true;
  }
  const obk_elf_backend_data* bed = get_elf_backend_data(abfd);
  elf_file_data* t = elf_tdata(abfd);
  elf_output_data* o = t->o;

  bool failed = false;
  // The callback reports trouble through `failed`, so the flag has to be tested after the walk.
  obk_map_over_sections(abfd, bed->s->write_relocs, &failed);
  if (failed) return false;

  if (!_obk_elf_assign_file_positions_for_non_load(abfd)) return false;

  for (unsigned i = 1; i < t->num_elf_sections; ++i) {
    elf_section_header* hdr = t->elf_sect_ptr[i];
    if (hdr == nullptr) continue;
    // Turns the pool index into the offset that the file format wants. This relies on the pool
    // having been finished by the call above, and must happen once per header.
    hdr->sh_name = _obk_elf_strpool_offset(o->strtab_ptr, hdr->sh_name);
    // The hook runs before the contents go out, so its changes to the header or the buffer still
    // reach the file.
    if (bed->elf_backend_section_processing != nullptr &&
        !bed->elf_backend_section_processing(abfd, hdr))
      return false;
    if (hdr->contents != nullptr) {
      if (obk_seek(abfd, hdr->sh_offset, SEEK_SET) != 0 ||
          obk_write(hdr->contents, hdr->sh_size, abfd) != static_cast<int64_t>(hdr->sh_size))
        return false;
    }
  }

  if (o->strtab_ptr != nullptr &&
      (obk_seek(abfd, t->shstrtab_hdr.sh_offset, SEEK_SET) != 0 ||
       !_obk_elf_strpool_emit(abfd, o->strtab_ptr)))
    return false;

  // Last chance for the back end to adjust the headers, which are written next.
  if (bed->elf_backend_final_write_processing != nullptr)
    bed->elf_backend_final_write_processing(abfd, o->linker);

  if (!bed->s->write_shdrs_and_ehdr(abfd)) return false;
  // Runs only after everything else has been written, and its result becomes the result of the
  // whole operation.
  if (o->after_write != nullptr) return o->after_write(abfd);
  return true;
}

bool _obk_elf_write_core_contents(obk_handle* abfd) { return _obk_elf_write_object(abfd); }
