// Core notes of the BSD systems, QNX and the Cell SPU: process status,
// process information and register sets become core data and pseudo
// sections.  Every descriptor field is read only after the note's size was
// found to hold it.
#include <cstring>

#include "obk/elf.h"

// Thread id from the latest QNX status note. The register notes carry no id that is read here, so
// they take this one; a status note must therefore be handled before the registers of its thread.
// Being global, it is shared by all handles.
long _obk_elf_qnx_last_tid = 0;

namespace {

// Reads in the target's byte order and checks nothing itself: the caller must already know that
// off + 4 lies within the descriptor.
uint32_t word(obk_handle* abfd, const elf_internal_note* note, size_t off) {
  return abfd->target->data_get_32(note->descdata + off);
}

// Makes the whole descriptor a section by passing on its size and file position; its bytes are not
// read here.
bool thread_section(obk_handle* abfd, const char* name,
                    const elf_internal_note* note) {
  return _obk_core_note_thread_section(abfd, name, note->descsz,
                                       note->descpos);
}

// The alignment of an auxiliary-vector section: one entry's two words.
unsigned auxv_align_power(obk_handle* abfd) {
  // The result is a power of two: a 32-bit file gives 2, or 4 bytes, and a 64-bit file gives 3, or
  // 8 bytes.
  return get_elf_backend_data(abfd)->s->arch_size / 32 + 1;
}

// Two FreeBSD note types are read only under the full 8-byte owner name.
bool full_freebsd_name(const elf_internal_note* note) { return note->namesz == 8; }

// Where the fields of FreeBSD's status and information notes lie, by ELF
// class.
struct freebsd_layout {
  // Smallest descriptor that holds all the fixed status fields. It equals regs_at in both layouts,
  // which keeps the subtraction in freebsd_status from wrapping.
  uint32_t status_min;
  uint32_t regs_size_at;
  // Width in bytes of the register-size field, which grows with the ELF class; the signal and
  // thread id stay 4-byte words.
  unsigned regs_size_width;
  uint32_t signal_at;
  uint32_t lwpid_at;
  uint32_t regs_at;
  uint32_t info_min;
  uint32_t program_at;
  uint32_t command_at;
  // Size from which the process id is present. It is apart from info_min because a shorter 32-bit
  // note is still accepted without the id.
  uint32_t pid_min;
  uint32_t pid_at;
};
// The strings adjoin: in the 32-bit layout the 17-byte program name runs from 8 to 25, and the
// 81-byte command from there to 106, within the minimum of 108. The id at 108 needs 112.
constexpr freebsd_layout freebsd32 = {28, 8, 4, 20, 24, 28, 108, 8, 25, 112, 108};
// Here the id ends at 116 + 4 = 120, which is also the minimum, so an accepted note always has
// one.
constexpr freebsd_layout freebsd64 = {48, 16, 8, 36, 40, 48, 120, 16, 33, 120, 116};

const freebsd_layout& freebsd_layout_of(obk_handle* abfd) {
  return elf_tdata(abfd)->elf_header.e_ident[EI_CLASS] == ELFCLASS64 ? freebsd64
                                                                      : freebsd32;
}

bool freebsd_status(obk_handle* abfd, elf_internal_note* note) {
  const obk_elf_backend_data* bed = get_elf_backend_data(abfd);
  // The back end's own reader goes first; the common layouts are tried only if there is none or it
  // declines the note.
  if (bed->elf_backend_grok_freebsd_prstatus != nullptr &&
      bed->elf_backend_grok_freebsd_prstatus(abfd, note))
    return true;
  const freebsd_layout& l = freebsd_layout_of(abfd);
  // The first word is the structure's version, and only version 1 has these offsets. The size test
  // must come first, as it covers that read.
  if (note->descsz < l.status_min || word(abfd, note, 0) != 1) return false;
  elf_core_data* core = elf_tdata(abfd)->core;
  uint64_t size = l.regs_size_width == 8
                      ? abfd->target->data_get_64(note->descdata + l.regs_size_at)
                      : word(abfd, note, l.regs_size_at);
  // The register size comes from the file, so it is held to what remains after the fixed fields. A
  // 32-bit note of 100 bytes can hold at most 72.
  if (size > note->descsz - l.regs_at) return false;
  // The first nonzero signal is kept for the whole process, while the thread id is replaced by
  // each status note.
  if (core->signal == 0)
    core->signal = static_cast<int>(word(abfd, note, l.signal_at));
  core->lwpid = static_cast<int>(word(abfd, note, l.lwpid_at));
  // The section covers only the registers, not the fields before them. The thread id must be set
  // before this call, so that it is current when the section is made.
  return _obk_core_note_thread_section(abfd, ".reg", static_cast<size_t>(size),
                                       note->descpos + l.regs_at);
}

bool freebsd_info(obk_handle* abfd, elf_internal_note* note) {
  const freebsd_layout& l = freebsd_layout_of(abfd);
  if (note->descsz < l.info_min || word(abfd, note, 0) != 1) return false;
  elf_core_data* core = elf_tdata(abfd)->core;
  core->program = _obk_core_note_copy_string(abfd, note->descdata + l.program_at, 17);
  core->command = _obk_core_note_copy_string(abfd, note->descdata + l.command_at, 81);
  if (core->program == nullptr || core->command == nullptr) return false;
  if (note->descsz >= l.pid_min)
    core->pid = static_cast<int>(word(abfd, note, l.pid_at));
  return true;
}

}  // namespace

bool _obk_elf_read_freebsd_core_note(obk_handle* abfd, elf_internal_note* note) {
  if (elf_tdata(abfd)->core == nullptr) return false;
  switch (note->type) {
    case 1:
      return freebsd_status(abfd, note);
    case 2:
      return thread_section(abfd, ".reg2", note);
    case 3:
      return freebsd_info(abfd, note);
    case 7:
      // Under another owner name the note is ignored, which counts as success; the same holds for
      // type 514.
      return !full_freebsd_name(note) || thread_section(abfd, ".thrmisc", note);
    case 8:
      return thread_section(abfd, ".note.freebsdcore.proc", note);
    case 9:
      return thread_section(abfd, ".note.freebsdcore.files", note);
    case 10:
      return thread_section(abfd, ".note.freebsdcore.vmmap", note);
    case 16:
      // The vector follows a 4-byte word giving its entry size.
      if (note->descsz < 4) return false;
      return _obk_core_note_single_section(abfd, ".auxv", note->descsz - 4,
                                           note->descpos + 4,
                                           auxv_align_power(abfd));
    case 17:
      return thread_section(abfd, ".note.freebsdcore.lwpinfo", note);
    case 514:
      return !full_freebsd_name(note) || thread_section(abfd, ".reg-xstate", note);
    case 1024:
      return thread_section(abfd, ".reg-arm-vfp", note);
    default:
      return true;
  }
}

bool _obk_elf_read_netbsd_core_note(obk_handle* abfd, elf_internal_note* note) {
  elf_core_data* core = elf_tdata(abfd)->core;
  if (core == nullptr) return false;
  // "NetBSD-CORE@lwp": the note belongs to that LWP.
  const char* at = static_cast<const char*>(std::memchr(note->namedata, '@', note->namesz));
  // Without an '@' the thread id from an earlier note stays in force. "@12" sets 12, and an '@'
  // with no digit after it sets 0.
  if (at != nullptr) {
    const char* end = note->namedata + note->namesz;
    long lwp = 0;
    for (const char* p = at + 1; p < end && *p >= '0' && *p <= '9'; ++p)
      lwp = lwp * 10 + (*p - '0');
    core->lwpid = static_cast<int>(lwp);
  }
  if (note->type == 1) {
    // Covers every field read below: the command, the last of them, ends at 124 + 31 = 155.
    if (note->descsz < 156) return false;
    core->signal = static_cast<int>(word(abfd, note, 8));
    core->pid = static_cast<int>(word(abfd, note, 80));
    core->command = _obk_core_note_copy_string(abfd, note->descdata + 124, 31);
    if (core->command == nullptr) return false;
    return thread_section(abfd, ".note.netbsdcore.procinfo", note);
  }
  // Lower types that are not handled above are accepted and ignored.
  if (note->type < 32) return true;
  // The register notes are numbered by machine: two machines start at 32.
  const int arch = obk_handle_arch(abfd);
  // The floating-point set lies two above the general one, so the pair is 32 and 34 on these two
  // machines and 33 and 35 elsewhere.
  const uint32_t first = arch == 5 || arch == 32 ? 32 : 33;
  if (note->type == first) return thread_section(abfd, ".reg", note);
  if (note->type == first + 2) return thread_section(abfd, ".reg2", note);
  return true;
}

bool _obk_elf_read_openbsd_core_note(obk_handle* abfd, elf_internal_note* note) {
  elf_core_data* core = elf_tdata(abfd)->core;
  if (core == nullptr) return false;
  switch (note->type) {
    case 10:
      // The furthest read is the command, which ends at 72 + 31 = 103.
      if (note->descsz < 104) return false;
      core->signal = static_cast<int>(word(abfd, note, 8));
      core->pid = static_cast<int>(word(abfd, note, 32));
      core->command = _obk_core_note_copy_string(abfd, note->descdata + 72, 31);
      return core->command != nullptr;
    case 11:
      return thread_section(abfd, ".auxv", note);
    case 20:
      return thread_section(abfd, ".reg", note);
    case 21:
      return thread_section(abfd, ".reg2", note);
    case 22:
      return thread_section(abfd, ".reg-xfp", note);
    case 23:
      return thread_section(abfd, ".wcookie", note);
    default:
      return true;
  }
}

bool _obk_elf_read_qnx_core_note(obk_handle* abfd, elf_internal_note* note) {
  elf_core_data* core = elf_tdata(abfd)->core;
  if (core == nullptr) return false;
  switch (note->type) {
    case 7:
      return thread_section(abfd, ".qnx_core_info", note);
    case 8: {
      // The last field read is the 2-byte signal at offset 14, which ends at 16.
      if (note->descsz < 16) return false;
      core->pid = static_cast<int>(word(abfd, note, 0));
      const long tid = static_cast<long>(word(abfd, note, 4));
      // Stored for the register notes of types 9 and 10 that follow.
      _obk_elf_qnx_last_tid = tid;
      // Only a thread with a positive signal sets the process signal, and it also becomes the
      // current thread.
      if (abfd->target->data_get_signed_16(note->descdata + 14) > 0) {
        core->signal = abfd->target->data_get_signed_16(note->descdata + 14);
        core->lwpid = static_cast<int>(tid);
      }
      // This flag makes the thread current even when it has no signal.
      if (word(abfd, note, 8) & 0x80) core->lwpid = static_cast<int>(tid);
      if (!_obk_core_note_numbered_section(abfd, ".qnx_core_status", note->descsz,
                                           note->descpos, tid))
        return false;
      // The status of any thread also stands under the plain name.
      obk_section status{};
      status.flags = OBK_SEC_HAS_CONTENTS;
      status.size = note->descsz;
      status.filepos = note->descpos;
      status.alignment_power = 2;
      return _obk_core_note_plain_section(abfd, ".qnx_core_status", &status);
    }
    case 9:
      return _obk_core_note_numbered_section(abfd, ".reg", note->descsz, note->descpos,
                                             _obk_elf_qnx_last_tid);
    case 10:
      return _obk_core_note_numbered_section(abfd, ".reg2", note->descsz, note->descpos,
                                             _obk_elf_qnx_last_tid);
    default:
      return true;
  }
}

bool _obk_elf_read_spu_core_note(obk_handle* abfd, elf_internal_note* note) {
  // The note's name ("SPU/<fd>/<file>") names the section.
  auto name = static_cast<char*>(obk_pool_alloc(abfd, note->namesz));
  if (name == nullptr) return false;
  std::memcpy(name, note->namedata, note->namesz);
  // The last byte is overwritten, so the name is terminated whatever the file holds; a name whose
  // size already counts its NUL loses nothing.
  name[note->namesz - 1] = '\0';
  obk_section* s = obk_section_create_with_flags(abfd, name, OBK_SEC_HAS_CONTENTS);
  if (s == nullptr) return false;
  s->size = note->descsz;
  s->filepos = note->descpos;
  s->alignment_power = 1;
  return true;
}
