// Pseudo sections of core files: one or two library sections per program
// header, and the thread sections that core-note readers make.
#include <cstdio>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "obk/elf.h"
#include "obk/elf/internal.h"

namespace {

// "%s%d%s" into the handle's pool.
char* pool_name(obk_handle* abfd, const char* kind, long number,
                const char* suffix, const char* sep = "") {
  // A name of 64 characters or more is refused instead of being cut, since two cut names could
  // come out the same. Here n leaves out the terminator, so n + 1 bytes are allocated and copied.
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%s%s%ld%s", kind, sep, number,
                        suffix);
  if (n < 0 || static_cast<size_t>(n) >= sizeof buf) return nullptr;
  auto out = static_cast<char*>(obk_pool_alloc(abfd, static_cast<uint32_t>(n) + 1));
  if (out != nullptr) std::memcpy(out, buf, static_cast<size_t>(n) + 1);
  return out;
}

// The lowest set bit of an address, as an alignment.
uint32_t lowest_bit(uint32_t v) { return v & (~v + 1); }

}  // namespace

// Makes up to two sections for one header: the bytes held in the file, then the memory beyond
// them. The "a" and "b" suffixes appear only when both parts exist. With kind "load", index 2,
// p_filesz 0x1200 and p_memsz 0x3000, load2a gets 0x1200 bytes and load2b covers 0x1e00 bytes
// starting 0x1200 above p_vaddr. With p_filesz 0 there is just "load2". Note segments are also
// read and parsed at the end.
bool _obk_elf_section_for_program_header(obk_handle* abfd,
                                         elf_program_header* hdr, int index,
                                         const char* kind) {
  // A header with both sizes zero describes no bytes, so success here means that no section was
  // made.
  if (hdr->p_memsz == 0 && hdr->p_filesz == 0) return true;
  bool split = hdr->p_filesz > 0 && hdr->p_memsz > hdr->p_filesz;
  bool is_core = abfd->format == obk_core;

  if (hdr->p_filesz > 0) {
    char* name = pool_name(abfd, kind, index, split ? "a" : "");
    if (name == nullptr) return false;
    obk_section* s = obk_section_create(abfd, name);
    if (s == nullptr) return false;
    s->vma = hdr->p_vaddr;
    s->lma = hdr->p_paddr;
    s->size = hdr->p_filesz;
    s->filepos = hdr->p_offset;
    uint32_t flags = OBK_SEC_HAS_CONTENTS;
    s->alignment_power = obk_log2(hdr->p_align);
    if (hdr->p_type == PT_LOAD) {
      flags |= OBK_SEC_ALLOC | OBK_SEC_LOAD;
      if (hdr->p_flags & PF_X) flags |= OBK_SEC_CODE;
    }
    if (!(hdr->p_flags & PF_W)) flags |= OBK_SEC_READONLY;
    s->flags = flags;
  }

  // This part has no bytes in the file, so its flags never include OBK_SEC_HAS_CONTENTS or
  // OBK_SEC_LOAD.
  if (hdr->p_memsz > hdr->p_filesz) {
    char* name = pool_name(abfd, kind, index, split ? "b" : "");
    if (name == nullptr) return false;
    obk_section* s = obk_section_create(abfd, name);
    if (s == nullptr) return false;
    s->vma = hdr->p_vaddr + hdr->p_filesz;
    s->lma = hdr->p_paddr + hdr->p_filesz;
    s->size = hdr->p_memsz - hdr->p_filesz;
    // Widened before the addition so that the sum of two 32-bit values cannot wrap.
    s->filepos = int64_t{hdr->p_offset} + hdr->p_filesz;
    // The second part starts wherever the file bytes end, so it may be less aligned than the
    // segment. At address 0x8049200 with p_align 0x1000 the lowest set bit is 0x200, which gives
    // power 9 instead of 12. Address 0 has no set bit and keeps p_align.
    uint32_t align = hdr->p_align;
    uint32_t low = lowest_bit(static_cast<uint32_t>(s->vma));
    if (low != 0 && low < align) align = low;
    s->alignment_power = obk_log2(align);
    uint32_t flags = 0;
    if (hdr->p_type == PT_LOAD) {
      flags |= OBK_SEC_ALLOC;
      // A core file does not hold what was never written to memory.
      if (is_core) s->size = 0;
      if (hdr->p_flags & PF_X) flags |= OBK_SEC_CODE;
    }
    if (!(hdr->p_flags & PF_W)) flags |= OBK_SEC_READONLY;
    s->flags = flags;
  }

  // A size of 0xffffffff is left out because the p_filesz + 1 allocation below would wrap to zero.
  // The note's section already exists by now, whatever happens to its contents.
  if (hdr->p_type == PT_NOTE && hdr->p_filesz != 0 &&
      hdr->p_filesz != 0xffffffffu) {
    // Past the file's size in note bytes, program headers are naming bytes
    // that were read already: they are not walked again.
    elf_file_data* t = elf_tdata(abfd);
    int64_t size = obk_file_size(abfd);
    // In a 1000-byte file, a first note segment of 600 bytes is read, and a second of 600 is
    // skipped with success because the total would be 1200. When obk_file_size gives zero or less,
    // neither this limit nor the next check applies.
    if (size > 0 && t->contents_read + hdr->p_filesz > static_cast<uint64_t>(size))
      return true;
    t->contents_read += hdr->p_filesz;
    // Unlike the skip above, a segment that runs past the end of the file is an error and stops
    // the caller.
    if (size > 0 && uint64_t{hdr->p_offset} + hdr->p_filesz >
                        static_cast<uint64_t>(size)) {
      obk_set_error(OBK_ERR_TRUNCATED);
      return false;
    }
    auto buf = static_cast<uint8_t*>(obk_checked_malloc(hdr->p_filesz + 1));
    if (buf == nullptr) return false;
    bool ok = obk_seek(abfd, hdr->p_offset, SEEK_SET) == 0 &&
              obk_read(buf, hdr->p_filesz, abfd) == int64_t{hdr->p_filesz};
    if (ok) {
      // The extra byte ends the buffer with a zero, so a string in the last note still has a
      // terminator.
      buf[hdr->p_filesz] = 0;
      ok = _obk_elf_read_note_buffer(abfd, buf, hdr->p_filesz,
                                     hdr->p_offset, hdr->p_align);
    }
    // Freed whether or not the parse worked, so note readers must copy whatever they want to keep,
    // as _obk_core_note_copy_string does.
    free(buf);
    return ok;
  }
  return true;
}

// Picks the name prefix for the header's sections. Types without a case, PT_TLS among them, go to
// the back end's hook with the prefix "proc", and its result is returned as it is.
bool obk_section_from_program_header(obk_handle* abfd,
                                     elf_program_header* hdr, int index) {
  const char* kind;
  switch (hdr->p_type) {
    case PT_NULL: kind = "null"; break;
    case PT_LOAD: kind = "load"; break;
    case PT_DYNAMIC: kind = "dynamic"; break;
    case PT_INTERP: kind = "interp"; break;
    case PT_NOTE: kind = "note"; break;
    case PT_SHLIB: kind = "shlib"; break;
    case PT_PHDR: kind = "phdr"; break;
    case PT_GNU_EH_FRAME: kind = "eh_frame_hdr"; break;
    case PT_GNU_STACK: kind = "stack"; break;
    case PT_GNU_RELRO: kind = "relro"; break;
    default:
      return get_elf_backend_data(abfd)->elf_backend_section_from_phdr(
          abfd, hdr, index, "proc");
  }
  return _obk_elf_section_for_program_header(abfd, hdr, index, kind);
}

// Makes a second section, without a number, that describes the same file bytes as from: size and
// position are copied, the contents are not. If the name is taken, the existing section stays
// unchanged and the call succeeds, so the first caller wins.
bool _obk_core_note_plain_section(obk_handle* abfd, const char* name,
                                  const obk_section* from) {
  if (obk_section_by_name(abfd, name) != nullptr) return true;
  obk_section* plain = obk_section_create_with_flags(abfd, name, from->flags);
  if (plain == nullptr) return false;
  plain->size = from->size;
  plain->filepos = from->filepos;
  plain->alignment_power = from->alignment_power;
  return true;
}

// For notes that occur once per core: a repeated note succeeds but leaves the first section in
// place. The alignment is passed as a power of two, not in bytes.
bool _obk_core_note_single_section(obk_handle* abfd, const char* name,
                                   uint32_t size, int64_t filepos,
                                   unsigned align_power) {
  if (obk_section_by_name(abfd, name) != nullptr) return true;
  obk_section* s =
      obk_section_create_with_flags(abfd, name, OBK_SEC_HAS_CONTENTS);
  if (s == nullptr) return false;
  s->size = size;
  s->filepos = filepos;
  s->alignment_power = align_power;
  return true;
}

namespace {

// name "/" id, pointing at a note's descriptor bytes.
obk_section* numbered_section(obk_handle* abfd, const char* name, size_t size,
                              int64_t filepos, long id) {
  char* numbered = pool_name(abfd, name, id, "", "/");
  if (numbered == nullptr) return nullptr;
  obk_section* sect =
      obk_section_create_with_flags(abfd, numbered, OBK_SEC_HAS_CONTENTS);
  if (sect == nullptr) return nullptr;
  sect->size = static_cast<uint32_t>(size);
  sect->filepos = filepos;
  sect->alignment_power = 2;
  return sect;
}

}  // namespace

// The numbered section is made in every case, but the plain one only when id equals the core's
// current lwpid. That field must therefore be set before this call if the plain name is wanted.
bool _obk_core_note_numbered_section(obk_handle* abfd, const char* name,
                                     size_t size, int64_t filepos, long id) {
  obk_section* sect = numbered_section(abfd, name, size, filepos, id);
  if (sect == nullptr) return false;
  elf_core_data* core = elf_tdata(abfd)->core;
  if (core != nullptr && id == core->lwpid)
    return _obk_core_note_plain_section(abfd, name, sect);
  return true;
}

bool _obk_core_note_thread_section(obk_handle* abfd, const char* name,
                                   size_t size, int64_t filepos) {
  elf_file_data* t = elf_tdata(abfd);
  if (t->core == nullptr) return false;
  // The id is taken from the core data at the time of the call, so a reader must store a thread's
  // lwpid before making its sections. The process id stands in when no lwpid is known.
  int id = t->core->lwpid != 0 ? t->core->lwpid : t->core->pid;
  obk_section* sect = numbered_section(abfd, name, size, filepos, id);
  if (sect == nullptr) return false;
  // The plain name stands for the first thread seen (the one that received
  // the signal comes first).
  return _obk_core_note_plain_section(abfd, name, sect);
}

// Copies a fixed-width note field that may lack a terminator. With max 16, a field holding "sh"
// and zeros takes 3 bytes from the pool, and one with 16 nonzero characters takes 17. Nothing past
// max is read.
char* _obk_core_note_copy_string(obk_handle* abfd, const char* bytes,
                                 size_t max) {
  size_t len = 0;
  while (len < max && bytes[len] != '\0') ++len;
  auto out = static_cast<char*>(obk_pool_alloc(abfd, static_cast<uint32_t>(len) + 1));
  if (out == nullptr) return nullptr;
  std::memcpy(out, bytes, len);
  out[len] = '\0';
  return out;
}
