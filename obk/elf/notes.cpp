// ELF notes: the walk over a buffer of notes, the records an object's notes
// leave (its build id), and the generic reader of core-file notes, which
// turns process status, register sets and other payloads into pseudo
// sections through the target's hooks.
#include <cstdio>
#include <cstring>
#include <iterator>

#include "obk/elf.h"
#include "obk/elf/internal.h"

using namespace elfint;

namespace {

constexpr uint32_t NT_PRSTATUS = 1, NT_FPREGSET = 2, NT_PRPSINFO = 3,
                   NT_AUXV = 6, NT_PSINFO = 13, NT_WIN32PSTATUS = 18,
                   NT_FILE = 0x46494c45, NT_SIGINFO = 0x53494749;
// Build ids and SystemTap probes share type 3, so the type alone can't tell them apart;
// read_object_note checks the note's name first.
constexpr uint32_t NT_GNU_BUILD_ID = 3, NT_STAPSDT = 3;

// Works only when a is a power of two, since a - 1 serves as the mask: align_up(17, 4) is 20 & ~3
// = 20, and a value already aligned is unchanged.
size_t align_up(size_t v, size_t a) { return (v + a - 1) & ~(a - 1); }

// An exact match, terminator included: for "GNU" the note's namesz must be 4. A name stored
// without its NUL, or with extra padding counted in namesz, does not match.
bool name_is(const elf_internal_note* note, const char* name) {
  size_t n = std::strlen(name) + 1;
  return note->namesz == n && std::memcmp(note->namedata, name, n) == 0;
}

// The section covers the whole descriptor and is located by file position, so no note bytes are
// copied here.
bool thread_section(obk_handle* abfd, const char* name,
                    const elf_internal_note* note) {
  return _obk_core_note_thread_section(abfd, name, note->descsz,
                                       note->descpos);
}

// Register notes that only Linux cores carry, by note type.
const char* linux_note_section(uint32_t type) {
  // These numbers are only looked up once the note's name is known to be "LINUX". A null result
  // makes the caller skip the note, not fail.
  switch (type) {
    case 256: return ".reg-ppc-vmx";
    case 258: return ".reg-ppc-vsx";
    case 259: return ".reg-ppc-tar";
    case 260: return ".reg-ppc-ppr";
    case 261: return ".reg-ppc-dscr";
    case 262: return ".reg-ppc-ebb";
    case 263: return ".reg-ppc-pmu";
    case 264: return ".reg-ppc-tm-cgpr";
    case 265: return ".reg-ppc-tm-cfpr";
    case 266: return ".reg-ppc-tm-cvmx";
    case 267: return ".reg-ppc-tm-cvsx";
    case 268: return ".reg-ppc-tm-spr";
    case 269: return ".reg-ppc-tm-ctar";
    case 270: return ".reg-ppc-tm-cppr";
    case 271: return ".reg-ppc-tm-cdscr";
    case 514: return ".reg-xstate";
    case 768: return ".reg-s390-high-gprs";
    case 769: return ".reg-s390-timer";
    case 770: return ".reg-s390-todcmp";
    case 771: return ".reg-s390-todpreg";
    case 772: return ".reg-s390-ctrs";
    case 773: return ".reg-s390-prefix";
    case 774: return ".reg-s390-last-break";
    case 775: return ".reg-s390-system-call";
    case 776: return ".reg-s390-tdb";
    case 777: return ".reg-s390-vxrs-low";
    case 778: return ".reg-s390-vxrs-high";
    case 779: return ".reg-s390-gs-cb";
    case 780: return ".reg-s390-gs-bc";
    case 1024: return ".reg-arm-vfp";
    case 1025: return ".reg-aarch-tls";
    case 1026: return ".reg-aarch-hw-break";
    case 1027: return ".reg-aarch-hw-watch";
    case 1029: return ".reg-aarch-sve";
    case 0x46e62b7f: return ".reg-xfp";
    default: return nullptr;
  }
}

// Windows process status notes of Cygwin cores.
bool read_win32_note(obk_handle* abfd, elf_internal_note* note) {
  // The 728 bytes are what the largest fixed read below needs: the thread case takes 716 bytes of
  // registers after a 12-byte prefix. A shorter note, or one with another name, is passed over as
  // success so that the walk goes on.
  if (note->descsz < 728 || note->namesz < 5 ||
      std::strncmp(note->namedata, "win32", 5) != 0)
    return true;
  elf_core_data* core = elf_tdata(abfd)->core;
  auto word = [&](size_t off) {
    return abfd->target->data_get_32(note->descdata + off);
  };
  // Scratch space for the formatted names below; each section is given the pool's copy, because
  // this array is gone when the function returns.
  char name[32];
  switch (word(0)) {
    case 1:  // process status
      core->pid = static_cast<int>(word(8));
      core->signal = static_cast<int>(word(12));
      return true;
    case 2: {  // thread status: its registers
      uint32_t tid = word(8);
      std::snprintf(name, sizeof name, ".reg/%ld", static_cast<long>(tid));
      char* pooled = _obk_core_note_copy_string(abfd, name, sizeof name);
      if (pooled == nullptr) return false;
      obk_section* s = obk_section_create_with_flags(abfd, pooled, OBK_SEC_HAS_CONTENTS);
      if (s == nullptr) return false;
      s->size = 716;
      // Skips the three 32-bit words at the front of the descriptor, so the section spans
      // descriptor bytes 12 to 727.
      s->filepos = note->descpos + 12;
      s->alignment_power = 2;
      if (tid != 0) return _obk_core_note_single_section(abfd, ".reg", 716, s->filepos, 2);
      return true;
    }
    case 3: {  // module
      std::snprintf(name, sizeof name, ".module/%08lx",
                    static_cast<unsigned long>(word(4)));
      char* pooled = _obk_core_note_copy_string(abfd, name, sizeof name);
      if (pooled == nullptr) return false;
      obk_section* s = obk_section_create_with_flags(abfd, pooled, OBK_SEC_HAS_CONTENTS);
      if (s == nullptr) return false;
      // Unlike the thread case, the section covers the whole descriptor, leading words included.
      s->size = note->descsz;
      s->filepos = note->descpos;
      s->alignment_power = 2;
      return true;
    }
    default:
      return true;
  }
}

// The reader of every note that no other owner takes.
bool read_generic_core_note(obk_handle* abfd, elf_internal_note* note) {
  const obk_elf_backend_data* bed = get_elf_backend_data(abfd);
  // The types handled in this switch are taken whatever the note's name is; only those that fall
  // out of it have their name checked. The status and process-info hooks are optional and their
  // results are dropped, so a payload they can't interpret does not end the walk.
  switch (note->type) {
    case NT_PRSTATUS:
      if (bed->elf_backend_grok_prstatus != nullptr)
        bed->elf_backend_grok_prstatus(abfd, note);
      return true;
    case NT_FPREGSET:
      return thread_section(abfd, ".reg2", note);
    case NT_PRPSINFO:
    case NT_PSINFO:
      if (bed->elf_backend_grok_psinfo != nullptr)
        bed->elf_backend_grok_psinfo(abfd, note);
      return true;
    case NT_AUXV:
      // The last argument is a power of two for the alignment: 32 / 32 + 1 = 2 gives 4 bytes for a
      // 32-bit target, and 64 / 32 + 1 = 3 gives 8 bytes for a 64-bit one.
      return _obk_core_note_single_section(abfd, ".auxv", note->descsz,
                                           note->descpos,
                                           bed->s->arch_size / 32 + 1);
    case NT_WIN32PSTATUS:
      return read_win32_note(abfd, note);
    case NT_FILE:
      return thread_section(abfd, ".note.linuxcore.file", note);
    case NT_SIGINFO:
      return thread_section(abfd, ".note.linuxcore.siginfo", note);
    default:
      break;
  }
  if (name_is(note, "LINUX")) {
    const char* name = linux_note_section(note->type);
    if (name != nullptr) return thread_section(abfd, name, note);
  }
  return true;
}

// The length is stored without the terminator, which is what makes the comparison in
// read_core_note a prefix match.
struct note_owner {
  const char* name;
  size_t length;
  bool (*read)(obk_handle*, elf_internal_note*);
};

// Searched from the last row: the first whose name is a prefix of the
// note's name takes it; the empty first row takes every other note.
const note_owner core_note_owners[] = {
    {"", 0, read_generic_core_note},
    {"FreeBSD", 7, _obk_elf_read_freebsd_core_note},
    {"NetBSD-CORE", 11, _obk_elf_read_netbsd_core_note},
    {"OpenBSD", 7, _obk_elf_read_openbsd_core_note},
    {"QNX", 3, _obk_elf_read_qnx_core_note},
    {"SPU/", 4, _obk_elf_read_spu_core_note},
};

bool read_core_note(obk_handle* abfd, elf_internal_note* note) {
  // The test happens before the decrement, so the unsigned index runs from the last row to 0
  // without wrapping. The length check comes first so that a name shorter than the row's can't
  // match: "QNX" with its NUL has namesz 4 and passes the row of length 3.
  for (size_t i = std::size(core_note_owners); i-- > 0;) {
    const note_owner& row = core_note_owners[i];
    if (row.length <= note->namesz &&
        std::strncmp(note->namedata, row.name, row.length) == 0)
      return row.read(abfd, note);
  }
  return true;
}

// An object's notes: its build id is kept on the handle, its program
// properties in its property list, and SystemTap probe notes on its list of
// them (newest first).
bool read_object_note(obk_handle* abfd, elf_internal_note* note) {
  // A false result here stops the whole buffer walk, so it is kept for an empty build id, failed
  // allocations and properties that don't parse; notes of unknown name or type return true.
  if (name_is(note, "GNU")) {
    if (note->type == NT_GNU_BUILD_ID) {
      if (note->descsz == 0) return false;
      // Header and bytes share one pool block, and the descriptor is copied because it points into
      // the caller's note buffer. If an object has several build ids, the last one read is the one
      // kept.
      auto id = static_cast<elf_build_id*>(
          obk_pool_alloc(abfd, sizeof(elf_build_id) + note->descsz));
      if (id == nullptr) return false;
      id->size = note->descsz;
      std::memcpy(id->data, note->descdata, note->descsz);
      abfd->build_id = id;
    } else if (note->type == NT_GNU_PROPERTY_TYPE_0) {
      return _obk_elf_parse_properties(abfd, note);
    }
  } else if (name_is(note, "stapsdt") && note->type == NT_STAPSDT) {
    auto sdt = static_cast<elf_sdt_note*>(
        obk_pool_alloc(abfd, sizeof(elf_sdt_note) + note->descsz));
    if (sdt == nullptr) return false;
    sdt->size = note->descsz;
    if (note->descsz != 0) std::memcpy(sdt->data, note->descdata, note->descsz);
    elf_file_data* t = elf_tdata(abfd);
    sdt->next = t->sdt_note_head;
    t->sdt_note_head = sdt;
  }
  return true;
}

}  // namespace

bool _obk_elf_read_note_buffer(obk_handle* abfd, uint8_t* buf, size_t size,
                               int64_t filepos, size_t align) {
  // Small alignments such as 0 or 1 are treated as 4, the least padding that notes use. After that
  // only 4 and 8 are accepted.
  if (align < 4) align = 4;
  if (align != 4 && align != 8) return false;
  size_t p = 0;
  // A note header is three 32-bit words, so a tail of fewer than 12 bytes ends the walk without an
  // error. p never passes size, because it moves only when the next note starts inside the buffer;
  // the subtraction therefore can't wrap.
  while (size - p >= 12) {
    const uint8_t* head = buf + p;
    size_t left = size - p;
    elf_internal_note note{};
    note.namesz = get32(abfd, head);
    note.descsz = get32(abfd, head + 4);
    note.type = get32(abfd, head + 8);
    // left is at least 12 here, so the subtraction holds, and the bound on namesz is in place
    // before descoff is built from it.
    if (note.namesz > left - 12) return false;
    // The descriptor starts at the next aligned offset after the name, measured from the note's
    // start: with namesz 5 and align 4, 12 + 5 = 17 becomes 20. The test descoff >= left must come
    // before left - descoff, which would otherwise wrap to a huge size.
    size_t descoff = align_up(12 + size_t{note.namesz}, align);
    if (note.descsz != 0 && (descoff >= left || note.descsz > left - descoff))
      return false;
    // Name and descriptor point into buf and are not terminated or copied here; a reader that
    // keeps them past this call needs its own copy.
    note.namedata = reinterpret_cast<char*>(buf + p + 12);
    // An empty descriptor may begin at the very end: it is never read.
    note.descdata = reinterpret_cast<char*>(buf + p + (descoff < left ? descoff : left));
    note.descpos = filepos + static_cast<int64_t>(p + descoff);
    note.alignment = static_cast<uint32_t>(align);

    // A handle that is neither an object nor a core file has no reader for notes, so the walk ends
    // with success at the first one.
    bool ok = true;
    if (abfd->format == obk_object)
      ok = read_object_note(abfd, &note);
    else if (abfd->format == obk_core)
      ok = read_core_note(abfd, &note);
    else
      return true;
    if (!ok) return false;

    // The last note may lack its padding: with 19 bytes left, namesz 4, descsz 3 and align 4,
    // descoff is 16 and next is 20, which ends the walk normally.
    size_t next = align_up(descoff + note.descsz, align);
    if (next >= left) break;
    p += next;
  }
  return true;
}
