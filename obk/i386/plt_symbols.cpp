// Synthetic "@plt" symbols: the PLT sections of an executable or shared
// object are recognised by comparing their first bytes with the PLT
// templates, and each entry is named after the symbol of the dynamic
// relocation that fills the GOT slot it jumps through.
#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "obk/i386/x86_plt.h"
#include "obk/obk_symbols.h"

namespace {

// Turns PLT entries into named symbols in two stages. The i386 entry point finds up to three PLT
// sections, works out the kind of each from its leading bytes, and records entry size, GOT field
// position and contents in a table. The shared routine then reads and sorts the dynamic
// relocations, computes the GOT slot of each entry, and looks up the relocation at that address.
// The table hands over ownership of the section contents, and the symbols come back with their
// names in a single block.
constexpr int X86_64_OBJECT_ID = 33;
// Serves both as the upper limit for the symbol block and as the `got_addr` value that marks a PIC
// PLT.
constexpr uint32_t ALL_ONES = 0xffffffffu;

struct free_deleter {
  void operator()(void* p) const { std::free(p); }
};

// The caller must know that `length` bytes are present. Comparisons stop at or near the first
// patched field, because the linked bytes differ from the template after that.
bool starts_with(const uint8_t* contents, const uint8_t* templ, uint32_t length) {
  return std::memcmp(contents, templ, length) == 0;
}

// The whole contents of a candidate section, or null.  A section without
// contents reads as zeros, which no template starts with: it is passed over
// before anything is allocated for its size.
bool read_contents(obk_handle* abfd, obk_section* sec, uint8_t** contents) {
  *contents = nullptr;
  if ((sec->flags & OBK_SEC_HAS_CONTENTS) == 0) return true;
  return obk_section_read_whole(abfd, sec, contents);
}

// A relocation whose address is that of the GOT slot, found by halving the
// sorted list; without an exact hit the first relocation stands in, and the
// caller's address test turns it away.
size_t find_reloc(obk_reloc_entry* const* relocs, size_t count, uint32_t address) {
  // The list must be sorted by address and hold at least one relocation, since index 0 is returned
  // even on a miss.
  size_t lo = 0, hi = count;
  while (lo < hi) {
    size_t mid = (lo + hi) / 2;
    if (relocs[mid]->address == address) return mid;
    if (relocs[mid]->address < address)
      lo = mid + 1;
    else
      hi = mid;
  }
  return 0;
}

}  // namespace

bool elf_i386_valid_plt_reloc(unsigned type) {
  return type == 6 || type == 7 || type == 42;  // GLOB_DAT, JUMP_SLOT, IRELATIVE
}

bool elf_x86_64_valid_plt_reloc(unsigned type) {
  return type == 6 || type == 7 || type == 37;  // GLOB_DAT, JUMP_SLOT, IRELATIVE
}

uint32_t elf_i386_plt_got_address(const elf_x86_plt_info*, uint32_t, uint32_t field,
                                  uint32_t got_base) {
  // The base is 0 for a non-PIC PLT, whose field is already an address. In a PIC PLT the sum may
  // wrap on purpose: a field of 0xfffffff8 with a base of 0x3000 gives 0x2ff8, a slot below the
  // base.
  return field + got_base;
}

uint32_t elf_x86_64_plt_got_address(const elf_x86_plt_info* plt, uint32_t offset,
                                    uint32_t field, uint32_t) {
  // The field is relative to the end of the instruction that holds it.
  return field + offset + plt->plt_got_insn_size + plt->sec->vma;
}

bool _obk_x86_elf_reloc_order(const obk_reloc_entry* a, const obk_reloc_entry* b) {
  return a->address < b->address;
}

// Returns the number of symbols made, or -1 on failure. `relsize` is the size in bytes of the
// relocation pointer array, and `count` is the most symbols that may be made.
int32_t _obk_x86_elf_plt_symbols(obk_handle* abfd, int32_t count, int32_t relsize,
                                 uint32_t got_addr, elf_x86_plt_info* plts,
                                 obk_symbol** dynsyms, obk_symbol** ret) {
  // The PLT contents are this function's to free, whatever happens.
  std::vector<std::unique_ptr<uint8_t, free_deleter>> owned;
  // Ownership is taken before the first early return, so the contents are released even when the
  // arguments are refused.
  for (elf_x86_plt_info* p = plts; p->name != nullptr; ++p)
    if (p->contents != nullptr) owned.emplace_back(p->contents);
  if (count <= 0 || relsize <= 0) return -1;

  std::unique_ptr<obk_reloc_entry*, free_deleter> relbuf(
      static_cast<obk_reloc_entry**>(obk_checked_malloc(static_cast<uint32_t>(relsize))));
  if (relbuf == nullptr) return -1;
  obk_reloc_entry** relocs = relbuf.get();
  int32_t nrelocs = abfd->target->read_dynamic_relocs(abfd, relocs, dynsyms);
  if (nrelocs <= 0) return -1;
  const size_t nrel = static_cast<size_t>(nrelocs);
  // The sort is what makes the halving search in find_reloc valid.
  std::stable_sort(relocs, relocs + nrel, _obk_x86_elf_reloc_order);

  const obk_elf_backend_data* bed = get_elf_backend_data(abfd);
  const bool x86_64 = bed->elf_object_id == X86_64_OBJECT_ID;
  const uint64_t addend_text = x86_64 ? 19 : 11;  // "+0x" and the digits
  // Room is reserved as if every relocation named an entry. "puts" takes 4 + 5 bytes, the 5
  // including the terminating null, and 11 more on i386 if it has an addend.
  uint64_t size = uint64_t(count) * sizeof(obk_symbol);
  for (size_t i = 0; i < nrel; ++i) {
    size += std::strlen((*relocs[i]->sym_ptr_ptr)->name) + sizeof("@plt");
    if (relocs[i]->addend != 0) size += addend_text;
  }
  if (size > ALL_ONES) {
    obk_set_error(OBK_ERR_TOO_BIG);
    return -1;
  }
  auto block = static_cast<uint8_t*>(obk_checked_malloc(static_cast<uint32_t>(size)));
  if (block == nullptr) return -1;
  *ret = reinterpret_cast<obk_symbol*>(block);
  auto fail = [&]() {
    std::free(block);
    *ret = nullptr;
    return -1;
  };

  bool (*valid_reloc)(unsigned) = x86_64 ? elf_x86_64_valid_plt_reloc : elf_i386_valid_plt_reloc;
  uint32_t (*got_address)(const elf_x86_plt_info*, uint32_t, uint32_t, uint32_t) =
      x86_64 ? elf_x86_64_plt_got_address : elf_i386_plt_got_address;
  // The base stays 0 for non-PIC i386 and for x86-64, whose address rule ignores it.
  uint32_t got_base = 0;
  if (!x86_64 && got_addr == ALL_ONES) {
    // GOT-relative fields count from the GOT that %ebx holds.
    obk_section* got = obk_section_by_name(abfd, ".got.plt");
    if (got == nullptr) got = obk_section_by_name(abfd, ".got");
    if (got == nullptr) return fail();
    got_base = got->vma;
  }
  if (plts->name == nullptr) return fail();

  auto syms = reinterpret_cast<obk_symbol*>(block);
  char* names = reinterpret_cast<char*>(block + uint64_t(count) * sizeof(obk_symbol));
  // A relocation names one entry only.
  std::vector<bool> used(nrel, false);
  int32_t made = 0;
  for (elf_x86_plt_info* p = plts; p->name != nullptr; ++p) {
    if (p->contents == nullptr) continue;
    const bool lazy = (p->kind & plt_lazy) != 0;
    // The first slot of a lazy PLT is PLT0, which belongs to no symbol. It takes up a full entry:
    // the standard 12-byte PLT0 is followed by the first entry at offset 16.
    uint32_t offset = lazy ? p->plt_entry_size : 0;
    for (uint32_t i = lazy ? 1 : 0; i < p->count && made < count; ++i) {
      // For the second 16-byte slot of a standard lazy PLT this reads the four bytes at 16 + 2 =
      // 18.
      uint32_t field = abfd->target->data_get_32(p->contents + offset + p->plt_got_offset);
      uint32_t slot = got_address(p, offset, field, got_base);
      size_t k = find_reloc(relocs, nrel, slot);
      obk_reloc_entry* r = relocs[k];
      if (r->address == slot && !used[k] && r->howto != nullptr && valid_reloc(r->howto->type)) {
        const obk_symbol* from = *r->sym_ptr_ptr;
        obk_symbol* s = &syms[made++];
        *s = *from;
        // The copied symbol may be undefined and carry no binding flag, so whatever is not local
        // is made global.
        if ((s->flags & OBK_SYM_LOCAL) == 0) s->flags |= OBK_SYM_GLOBAL;
        s->flags &= ~OBK_SYM_SECTION_SYM;
        s->flags |= OBK_SYM_SYNTHETIC;
        s->owner = p->sec->owner;
        s->section = p->sec;
        // The value is an offset within the PLT section, not an address.
        s->value = offset;
        s->udata.p = nullptr;
        s->name = names;
        const size_t len = std::strlen(from->name);
        std::memcpy(names, from->name, len);
        names += len;
        // The text advances past the digits only, so "@plt" overwrites the null that sprintf
        // wrote. An addend of 0x10 gives "puts+0x10@plt".
        if (r->addend != 0) names += std::sprintf(names, "+0x%" PRIx32, r->addend);
        std::memcpy(names, "@plt", sizeof("@plt"));
        names += sizeof("@plt");
        used[k] = true;
      }
      // The offset moves on for unmatched entries too, keeping it in step with `i`.
      offset += p->plt_entry_size;
    }
  }
  if (made == 0) return fail();
  return made;
}

int32_t elf_i386_plt_symbols(obk_handle* abfd, int32_t, obk_symbol**, int32_t dynsymcount,
                             obk_symbol** dynsyms, obk_symbol** ret) {
  *ret = nullptr;
  // A relocatable object, or a file without dynamic symbols, has nothing to name; that counts as
  // zero symbols and not as an error.
  if ((abfd->file_flags & (OBK_FILE_EXECUTABLE | OBK_FILE_DYNAMIC)) == 0 || dynsymcount <= 0)
    return 0;
  int32_t relsize = abfd->target->dynamic_reloc_bound(abfd);
  if (relsize <= 0) return -1;

  const elf_x86_link_setup_params layouts =
      elf_i386_plt_layouts(elf_x86_target_os(get_elf_backend_data(abfd)));
  const elf_x86_lazy_plt_template* lazy = layouts.lazy_plt;
  const elf_x86_eager_plt_template* non_lazy = layouts.non_lazy_plt;
  // The IBT and non-lazy layouts are null for VxWorks and Native Client, hence the null tests in
  // the loop below.
  const elf_x86_lazy_plt_template* lazy_ibt = layouts.lazy_ibt_plt;
  const elf_x86_eager_plt_template* non_lazy_ibt = layouts.non_lazy_ibt_plt;

  elf_x86_plt_info plts[] = {
      {".plt", nullptr, nullptr, plt_unknown, 0, 0, 0, 0},
      {".plt.got", nullptr, nullptr, plt_non_lazy, 0, 0, 0, 0},
      {".plt.sec", nullptr, nullptr, plt_second, 0, 0, 0, 0},
      {nullptr, nullptr, nullptr, 0, 0, 0, 0, 0},
  };
  uint32_t got_addr = 0;
  int32_t count = 0;
  for (elf_x86_plt_info* p = plts; p->name != nullptr; ++p) {
    obk_section* sec = obk_section_by_name(abfd, p->name);
    if (sec == nullptr || sec->size == 0) continue;
    uint8_t* contents;
    // A failed read ends the search, but sections recognised before it are still used.
    if (!read_contents(abfd, sec, &contents)) break;
    if (contents == nullptr) continue;
    const uint32_t size = sec->size;

    int kind = plt_unknown;
    // Only ".plt" is tried as a lazy PLT. The size test covers PLT0 and one entry, 12 + 16 = 28
    // bytes in the standard layout, so the comparisons below stay inside the contents.
    if (p->kind == plt_unknown && size >= lazy->plt0_entry_size + lazy->plt_entry_size) {
      // PLT0 up to its first GOT field; then, with IBT, the first entry.
      if (starts_with(contents, lazy->plt0_entry, lazy->plt0_got1_offset)) {
        kind = plt_lazy;
        // PLT0 starts alike with and without IBT, so the first entry decides. The six bytes
        // compared are endbr32, the push opcode and the low byte of the relocation index, which
        // must be zero to match.
        if (lazy_ibt != nullptr &&
            starts_with(contents + lazy_ibt->plt0_entry_size, lazy_ibt->plt_entry,
                        lazy_ibt->plt_got_offset))
          kind = plt_lazy | plt_second;
      } else if (starts_with(contents, lazy->pic_plt0_entry, lazy->plt0_got1_offset)) {
        kind = plt_lazy | plt_pic;
        if (lazy_ibt != nullptr &&
            starts_with(contents + lazy_ibt->plt0_entry_size, lazy_ibt->pic_plt_entry,
                        lazy_ibt->plt_got_offset))
          kind = plt_lazy | plt_pic | plt_second;
      }
    }
    if ((kind == plt_unknown || kind == plt_non_lazy) && non_lazy != nullptr &&
        size >= non_lazy->plt_entry_size) {
      if (starts_with(contents, non_lazy->plt_entry, non_lazy->plt_got_offset))
        kind = plt_non_lazy;
      else if (starts_with(contents, non_lazy->pic_plt_entry, non_lazy->plt_got_offset))
        kind = plt_pic;
    }
    if ((kind == plt_unknown || kind == plt_second) && non_lazy_ibt != nullptr &&
        size >= non_lazy_ibt->plt_entry_size) {
      if (starts_with(contents, non_lazy_ibt->plt_entry, non_lazy_ibt->plt_got_offset)) {
        kind = plt_second;
        // The assignment outlasts this section, so later ones are also compared with the IBT form
        // in the plain non-lazy test. The entry size and GOT offset below are taken from it as
        // well.
        non_lazy = non_lazy_ibt;
      } else if (starts_with(contents, non_lazy_ibt->pic_plt_entry,
                             non_lazy_ibt->plt_got_offset)) {
        kind = plt_second | plt_pic;
        non_lazy = non_lazy_ibt;
      }
    }
    if (kind == plt_unknown) {
      std::free(contents);
      continue;
    }

    p->sec = sec;
    p->kind = kind;
    if (kind & plt_lazy) {
      p->plt_got_offset = lazy->plt_got_offset;
      p->plt_entry_size = lazy->plt_entry_size;
    } else {
      p->plt_got_offset = non_lazy->plt_got_offset;
      p->plt_entry_size = non_lazy->plt_entry_size;
      p->plt_got_insn_size = non_lazy->plt_got_insn_size;
    }
    if ((kind & (plt_lazy | plt_second)) == (plt_lazy | plt_second)) {
      // Its entries are reached through ".plt.sec".
      p->count = 0;
    } else {
      // A lazy ".plt" of 48 bytes with 16-byte entries counts 3 slots but adds only 2 to the
      // symbol total, because PLT0 is among them.
      p->count = size / p->plt_entry_size;
      count += static_cast<int32_t>(p->count - ((kind & plt_lazy) ? 1 : 0));
    }
    if (kind & plt_pic) got_addr = ALL_ONES;
    // From here the contents belong to the table, and _obk_x86_elf_plt_symbols releases them.
    p->contents = contents;
  }
  // If no section was recognised the count is still 0, and the call returns -1.
  return _obk_x86_elf_plt_symbols(abfd, count, relsize, got_addr, plts,
                                  dynsyms, ret);
}
