// The small hooks of the i386 back-end records: per-file data, the output
// section-header hook, the two core-note readers and the variants' hooks.
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "obk/i386/elf32_i386.h"

// Supplies the i386 records with file data and with the small decisions that differ by variant.
// The two note readers share a pattern: they tell FreeBSD notes by their owner name, check the
// descriptor's size or version before taking fields at fixed offsets, and store the results in the
// handle's core data, which must already exist.
bool elf_i386_make_object(obk_handle* abfd) {
  return obk_elf_allocate_file_data(abfd, sizeof(elf_i386_file_data),
                                    get_elf_backend_data(abfd)->elf_object_id);
}

bool elf_i386_section_header_hook(obk_handle*, elf_section_header* hdr,
                                  obk_section* sec) {
  // The name begins with ".rel", the usual prefix of ELF relocation sections, but this section is
  // to be typed as program data.
  if (std::strcmp(sec->name, ".reloc") == 0) hdr->sh_type = SHT_PROGBITS;
  return true;
}

namespace {

bool is_freebsd_note(const elf_internal_note* note) {
  // The 8 counts the terminating NUL, and testing it first keeps the comparison inside the name.
  return note->namesz == 8 && std::memcmp(note->namedata, "FreeBSD", 8) == 0;
}

uint32_t desc32(obk_handle* abfd, const elf_internal_note* note,
                size_t offset) {
  // Reads in the target's byte order and checks no bounds: the callers compare descsz first.
  return abfd->target->data_get_32(note->descdata + offset);
}

}  // namespace

bool elf_i386_read_process_status_note(obk_handle* abfd,
                                       elf_internal_note* note) {
  elf_core_data* core = elf_tdata(abfd)->core;
  if (core == nullptr) return false;
  int signal, lwpid;
  size_t offset, size;
  if (is_freebsd_note(note)) {
    // The fields read below must lie inside the descriptor.
    if (note->descsz < 28 || desc32(abfd, note, 0) != 1) return false;
    signal = static_cast<int>(desc32(abfd, note, 20));
    lwpid = static_cast<int>(desc32(abfd, note, 24));
    size = desc32(abfd, note, 8);
    offset = 28;
    // descsz is at least 28 here, so the subtraction cannot wrap; a 96-byte descriptor leaves room
    // for at most 68 bytes.
    if (size > note->descsz - offset) return false;
  } else {
    // No version word is tested for this layout, so its exact size identifies it; the fields used
    // end at 72 + 68 = 140, inside the 144.
    if (note->descsz != 144) return false;
    signal = static_cast<int>(abfd->target->data_get_16(note->descdata + 12));
    lwpid = static_cast<int>(desc32(abfd, note, 24));
    offset = 72;
    size = 68;
  }
  core->signal = signal;
  core->lwpid = lwpid;
  return _obk_core_note_thread_section(abfd, ".reg", size,
                                       note->descpos + static_cast<int64_t>(offset));
}

bool elf_i386_read_process_info_note(obk_handle* abfd,
                                     elf_internal_note* note) {
  elf_core_data* core = elf_tdata(abfd)->core;
  if (core == nullptr) return false;
  // Copies at most max bytes from offset, never past the descriptor.
  auto copy = [&](size_t offset, size_t max) -> char* {
    // Zero when the descriptor ends before the field; with descsz 30 and offset 25, at most 5
    // bytes are copied rather than 81.
    size_t avail = note->descsz > offset ? note->descsz - offset : 0;
    return _obk_core_note_copy_string(abfd, note->descdata + offset,
                                      max < avail ? max : avail);
  };
  if (is_freebsd_note(note)) {
    if (note->descsz < 4 || desc32(abfd, note, 0) != 1) return false;
    core->program = copy(8, 17);
    core->command = copy(25, 81);
  } else {
    if (note->descsz != 124) return false;
    core->pid = static_cast<int>(desc32(abfd, note, 12));
    core->program = copy(28, 16);
    core->command = copy(44, 80);
  }
  if (core->program == nullptr || core->command == nullptr) return false;
  size_t n = std::strlen(core->command);
  // Drops one trailing space; the length test keeps an empty command from being indexed at -1.
  if (n > 0 && core->command[n - 1] == ' ') core->command[n - 1] = '\0';
  return true;
}

bool elf_iamcu_object_recognised(obk_handle* abfd) {
  // No architecture entry exists for IAMCU: the handle keeps "unknown".
  obk_default_set_arch_and_mach(abfd, static_cast<obk_architecture>(11), 260);
  return true;
}

bool elf_i386_nacl_object_recognised(obk_handle* abfd) {
  obk_default_set_arch_and_mach(abfd, obk_arch_i386, obk_mach_i386_nacl | obk_mach_i386_i386);
  return true;
}

bool elf_i386_solaris_copy_section_fields(const obk_handle*, obk_handle*,
                                          const elf_section_header*,
                                          elf_section_header*) {
  return false;
}

void elf_i386_freebsd_post_process_headers(obk_handle* abfd,
                                           obk_link_info* info) {
  obk_elf_post_process_headers(abfd, info);
}
