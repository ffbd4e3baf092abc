// Core-note writers: ELF notes appended to a growing heap buffer for the
// PT_NOTE segment of a core file, namely a generic note, the process
// status and information notes of the back end, the Linux process
// information in its 32- and 64-bit layouts, and one writer per register
// set, chosen by the name of its core pseudo section.
#include <array>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "obk/elf.h"

namespace {

constexpr int NT_PRSTATUS = 1, NT_PRPSINFO = 3;

// Rounds up to a multiple of four, the padding unit for note names and descriptors: 5 becomes 8,
// while 8 stays 8.
size_t align4(size_t n) { return (n + 3) & ~size_t{3}; }

// The Linux process-information layouts: offsets of the fields that move.
struct psinfo_layout {
  // Byte offsets into the descriptor, except flag_size and id_size, which are field widths in
  // bytes, and size, the total length written. The pid offset also places the three ids after it,
  // and psargs plus its 80 bytes must equal size.
  unsigned flag, flag_size, uid, gid, id_size, pid, fname, psargs, size;
};
// Two-byte ids take 4 bytes together instead of 8, so everything from pid onward sits 4 bytes
// lower than in kLinux32. Here psargs starts at 44 and ends at 44 + 80 = 124, the size.
constexpr psinfo_layout kLinux32Ugid16 = {4, 4, 8, 10, 2, 12, 28, 44, 124};
constexpr psinfo_layout kLinux32 = {4, 4, 8, 12, 4, 16, 32, 48, 128};
// The flag is 8 bytes wide and starts at 8, which leaves bytes 4 to 7 as a gap after the four
// leading single-byte fields.
constexpr psinfo_layout kLinux64Ugid16 = {8, 8, 16, 18, 2, 20, 36, 52, 132};
constexpr psinfo_layout kLinux64 = {8, 8, 16, 20, 4, 24, 40, 56, 136};

// Builds the descriptor in a local array at the offsets given by l, then hands it to
// _obk_core_note_write, which copies it, so the array need not outlive the call. A null return
// comes straight from that function.
char* write_linux_psinfo(obk_handle* abfd, char* buf, int* bufsiz, const elf_linux_prpsinfo* in,
                         const psinfo_layout& l) {
  const obk_target* t = abfd->target;
  // Sized for kLinux64, the largest layout; a bigger one needs a bigger array. Zeroing matters
  // because the 64-bit layouts never write bytes 4 to 7, and those bytes still go into the note.
  uint8_t desc[136] = {};
  desc[0] = in->pr_state;
  desc[1] = in->pr_sname;
  desc[2] = in->pr_zomb;
  desc[3] = static_cast<uint8_t>(in->pr_nice);
  if (l.flag_size == 8)
    t->data_put_64(in->pr_flag, desc + l.flag);
  else
    t->data_put_32(in->pr_flag, desc + l.flag);
  if (l.id_size == 2) {
    t->data_put_16(in->pr_uid, desc + l.uid);
    t->data_put_16(in->pr_gid, desc + l.gid);
  } else {
    t->data_put_32(in->pr_uid, desc + l.uid);
    t->data_put_32(in->pr_gid, desc + l.gid);
  }
  const int32_t ids[4] = {in->pr_pid, in->pr_ppid, in->pr_pgrp, in->pr_sid};
  // The ids are consecutive 32-bit words in every layout. In kLinux32 they land at 16, 20, 24 and
  // 28, ending at 32 where fname begins.
  for (unsigned i = 0; i < 4; ++i)
    t->data_put_32(static_cast<uint32_t>(ids[i]), desc + l.pid + 4 * i);
  // Zero-filled, and without a terminator when the name fills the field.
  std::strncpy(reinterpret_cast<char*>(desc + l.fname), in->pr_fname, 16);
  std::strncpy(reinterpret_cast<char*>(desc + l.psargs), in->pr_psargs, 80);
  return _obk_core_note_write(abfd, buf, bufsiz, "CORE", NT_PRPSINFO, desc,
                              static_cast<int>(l.size));
}

// The register-set notes, by the name of their core pseudo section.  An
// owner of null is "FreeBSD" for FreeBSD back ends and "LINUX" otherwise.
struct register_set_row {
  const char* section;
  const char* owner;
  int type;
};

// Row order matters: the fp, xfp and xstate writers at the end pick rows 0, 1 and 2 by index.
// Other rows are found by name, so new ones can go anywhere after those three.
constexpr register_set_row kRegisterSets[] = {
    {".reg2", "CORE", 2},
    {".reg-xfp", "LINUX", 0x46e62b7f},
    {".reg-xstate", nullptr, 0x202},
    {".reg-ppc-vmx", "LINUX", 0x100},
    {".reg-ppc-vsx", "LINUX", 0x102},
    {".reg-ppc-tar", "LINUX", 0x103},
    {".reg-ppc-ppr", "LINUX", 0x104},
    {".reg-ppc-dscr", "LINUX", 0x105},
    {".reg-ppc-ebb", "LINUX", 0x106},
    {".reg-ppc-pmu", "LINUX", 0x107},
    {".reg-ppc-tm-cgpr", "LINUX", 0x108},
    {".reg-ppc-tm-cfpr", "LINUX", 0x109},
    {".reg-ppc-tm-cvmx", "LINUX", 0x10a},
    {".reg-ppc-tm-cvsx", "LINUX", 0x10b},
    {".reg-ppc-tm-spr", "LINUX", 0x10c},
    {".reg-ppc-tm-ctar", "LINUX", 0x10d},
    {".reg-ppc-tm-cppr", "LINUX", 0x10e},
    {".reg-ppc-tm-cdscr", "LINUX", 0x10f},
    {".reg-s390-high-gprs", "LINUX", 0x300},
    {".reg-s390-timer", "LINUX", 0x301},
    {".reg-s390-todcmp", "LINUX", 0x302},
    {".reg-s390-todpreg", "LINUX", 0x303},
    {".reg-s390-ctrs", "LINUX", 0x304},
    {".reg-s390-prefix", "LINUX", 0x305},
    {".reg-s390-last-break", "LINUX", 0x306},
    {".reg-s390-system-call", "LINUX", 0x307},
    {".reg-s390-tdb", "LINUX", 0x308},
    {".reg-s390-vxrs-low", "LINUX", 0x309},
    {".reg-s390-vxrs-high", "LINUX", 0x30a},
    {".reg-s390-gs-cb", "LINUX", 0x30b},
    {".reg-s390-gs-bc", "LINUX", 0x30c},
    {".reg-arm-vfp", "LINUX", 0x400},
    {".reg-aarch-tls", "LINUX", 0x401},
    {".reg-aarch-hw-break", "LINUX", 0x402},
    {".reg-aarch-hw-watch", "LINUX", 0x403},
    {".reg-aarch-sve", "LINUX", 0x405},
};
constexpr size_t kRegisterSetCount = sizeof kRegisterSets / sizeof kRegisterSets[0];

// The row is a template parameter, so each row gets its own function with the plain writer
// signature, and a bare function pointer can carry the row's owner and type.
template <size_t Row>
char* write_register_set(obk_handle* abfd, char* buf, int* bufsiz, const void* data, int size) {
  const register_set_row& r = kRegisterSets[Row];
  const char* owner = r.owner;
  // The back end is known only from the handle, so a null owner is resolved at each call and not
  // in the table.
  if (owner == nullptr)
    owner = get_elf_backend_data(abfd)->elf_osabi == ELFOSABI_FREEBSD ? "FreeBSD" : "LINUX";
  return _obk_core_note_write(abfd, buf, bufsiz, owner, r.type, data, size);
}

// Expands the indexes 0 to kRegisterSetCount - 1 into one write_register_set instance each, so
// kWriters[i] always belongs to kRegisterSets[i] and a new row gets its writer without further
// edits.
template <size_t... Rows>
constexpr auto writer_table(std::index_sequence<Rows...>) {
  return std::array<obk_core_register_set_writer, sizeof...(Rows)>{write_register_set<Rows>...};
}
constexpr auto kWriters = writer_table(std::make_index_sequence<kRegisterSetCount>{});

}  // namespace

// Appends one note at offset *bufsiz and returns the grown buffer, which the caller must use in
// place of buf. *bufsiz is updated only on success. A null name gives a name size of 0, and a size
// of zero or less gives an empty descriptor, with input left unread.
char* _obk_core_note_write(obk_handle* abfd, char* buf, int* bufsiz, const char* name, int type,
                           const void* input, int size) {
  const size_t namesz = name != nullptr ? std::strlen(name) + 1 : 0;
  const size_t descsz = size > 0 ? static_cast<size_t>(size) : 0;
  // Twelve bytes hold the three header words. With the name "CORE" (5 bytes with its terminator)
  // and a 124-byte descriptor, this is 12 + 8 + 124 = 144.
  const size_t newspace = 12 + align4(namesz) + align4(descsz);
  const size_t old = *bufsiz > 0 ? static_cast<size_t>(*bufsiz) : 0;
  // The total must fit the int behind *bufsiz. This exit comes before the reallocation, so buf and
  // *bufsiz are left as they were.
  if (old + newspace > 0x7fffffff || namesz > 0xffffffffu) {
    obk_set_error(OBK_ERR_TOO_BIG);
    return nullptr;
  }
  auto* p = static_cast<char*>(obk_checked_realloc(buf, static_cast<uint32_t>(old + newspace)));
  if (p == nullptr) return nullptr;
  char* dest = p + old;
  // Clears the new part first, so the padding after the name and descriptor is zero and not
  // leftover heap contents.
  std::memset(dest, 0, newspace);
  const obk_target* t = abfd->target;
  // The header records the unpadded lengths, while the positions below advance by the padded ones;
  // a reader has to round up the same way to find the descriptor and the next note.
  t->header_put_32(static_cast<uint32_t>(namesz), dest);
  t->header_put_32(static_cast<uint32_t>(descsz), dest + 4);
  t->header_put_32(static_cast<uint32_t>(type), dest + 8);
  dest += 12;
  if (name != nullptr) std::memcpy(dest, name, namesz);
  dest += align4(namesz);
  if (descsz != 0) std::memcpy(dest, input, descsz);
  *bufsiz = static_cast<int>(old + newspace);
  return p;
}

// The back end hook does the writing. If there is no hook or it returns null, buf is freed here,
// so the caller must not touch it after a null return.
char* _obk_core_note_write_process_info(obk_handle* abfd, char* buf, int* bufsiz,
                                        const char* fname, const char* psargs) {
  const obk_elf_backend_data* bed = get_elf_backend_data(abfd);
  char* ret = nullptr;
  if (bed->elf_backend_write_core_note != nullptr)
    ret = bed->elf_backend_write_core_note(abfd, buf, bufsiz, NT_PRPSINFO, fname, psargs);
  if (ret == nullptr) std::free(buf);
  return ret;
}

char* _obk_core_note_write_process_status(obk_handle* abfd, char* buf, int* bufsiz, long pid,
                                          int cursig, const void* gregs) {
  const obk_elf_backend_data* bed = get_elf_backend_data(abfd);
  char* ret = nullptr;
  // The same hook serves both note types with different trailing arguments: pid, cursig and gregs
  // here, fname and psargs for NT_PRPSINFO. The type tells it which to expect.
  if (bed->elf_backend_write_core_note != nullptr)
    ret = bed->elf_backend_write_core_note(abfd, buf, bufsiz, NT_PRSTATUS, pid, cursig, gregs);
  if (ret == nullptr) std::free(buf);
  return ret;
}

char* _obk_core_note_write_linux_process_info_32(obk_handle* abfd, char* buf, int* bufsiz,
                                                 const elf_linux_prpsinfo* in) {
  bool ugid16 = (get_elf_backend_data(abfd)->flags & ELF_BED_LINUX_PRPSINFO32_UGID16) != 0;
  return write_linux_psinfo(abfd, buf, bufsiz, in, ugid16 ? kLinux32Ugid16 : kLinux32);
}

char* _obk_core_note_write_linux_process_info_64(obk_handle* abfd, char* buf, int* bufsiz,
                                                 const elf_linux_prpsinfo* in) {
  bool ugid16 = (get_elf_backend_data(abfd)->flags & ELF_BED_LINUX_PRPSINFO64_UGID16) != 0;
  return write_linux_psinfo(abfd, buf, bufsiz, in, ugid16 ? kLinux64Ugid16 : kLinux64);
}

// Compares the whole section name, case included, and returns null for a name not in the table.
// The section must not be null.
obk_core_register_set_writer _obk_core_note_register_set_writer(const char* section) {
  for (size_t i = 0; i < kRegisterSetCount; ++i)
    if (std::strcmp(section, kRegisterSets[i].section) == 0) return kWriters[i];
  return nullptr;
}

char* _obk_core_note_write_fp_registers(obk_handle* abfd, char* buf, int* bufsiz,
                                        const void* data, int size) {
  return kWriters[0](abfd, buf, bufsiz, data, size);
}

char* _obk_core_note_write_xfp_registers(obk_handle* abfd, char* buf, int* bufsiz,
                                         const void* data, int size) {
  return kWriters[1](abfd, buf, bufsiz, data, size);
}

char* _obk_core_note_write_xstate_registers(obk_handle* abfd, char* buf, int* bufsiz,
                                            const void* data, int size) {
  return kWriters[2](abfd, buf, bufsiz, data, size);
}

// An unknown section also gives null, with buf neither freed nor changed, so the caller should
// keep its old pointer until the result has been checked.
char* _obk_core_note_write_register_set(obk_handle* abfd, char* buf, int* bufsiz,
                                        const char* section, const void* data, int size) {
  obk_core_register_set_writer w = _obk_core_note_register_set_writer(section);
  return w != nullptr ? w(abfd, buf, bufsiz, data, size) : nullptr;
}
