// Whether two sections define the same symbols (by name, binding, type and
// visibility): duplicate sections of different inputs are told apart by
// it, and a discarded duplicate is matched to the member of a kept group
// that stands for it.  An input's defined symbols are kept sorted by
// section index after the first comparison, so that later ones need no
// walk over whole symbol tables.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "obk/link/elf_final_link.h"

namespace {

// Symbols of each input are read once, grouped by section index into one heap block and kept on
// the input's ELF data, so that later comparisons find a section's symbols by binary search. The
// names are then looked up and both lists are sorted by name and compared pairwise. When the link
// asks for reduced memory use and a grouped block is missing, the raw symbol tables are scanned
// instead and nothing new is kept. Kept blocks stay until _obk_elf_free_sorted_symbols releases
// them.
struct symbuf_symbol {
  // An offset into the owning input's string table, so values from two inputs can be compared only
  // through the text they lead to.
  uint32_t st_name;
  uint8_t st_info;
  uint8_t st_other;
};
struct symbuf_group {
  uint32_t first;  // index of its first symbol
  uint32_t count;
  uint32_t shndx;
};
struct symbuf {
  uint32_t group_count;
  // Both pointers lead into the block that starts with this header; they are not freed separately.
  symbuf_group* groups;
  symbuf_symbol* symbols;
};

// Section indexes 0, 5, 3, 5 leave three defined symbols ordered 3, 5, 5, giving the groups {first
// 0, count 1, shndx 3} and {first 1, count 2, shndx 5}. An input without defined symbols still
// yields a block, with no groups, so it is not read again. Null means the block was too large or
// could not be allocated.
symbuf* build_symbuf(const elf_raw_symbol* syms, uint32_t count) {
  std::vector<const elf_raw_symbol*> defined;
  for (uint32_t i = 0; i < count; ++i)
    if (syms[i].st_shndx != SHN_UNDEF) defined.push_back(&syms[i]);
  // The indexes are compared as unsigned because find_group searches in that same order.
  std::stable_sort(defined.begin(), defined.end(),
                   [](const elf_raw_symbol* a, const elf_raw_symbol* b) {
                     return static_cast<uint32_t>(a->st_shndx) <
                            static_cast<uint32_t>(b->st_shndx);
                   });
  uint32_t groups = 0;
  for (size_t i = 0; i < defined.size(); ++i)
    if (i == 0 || defined[i]->st_shndx != defined[i - 1]->st_shndx) ++groups;
  const size_t bytes = sizeof(symbuf) + groups * sizeof(symbuf_group) +
                       defined.size() * sizeof(symbuf_symbol);
  // The allocator takes a 32-bit size; a larger total would be cut by the cast and the block would
  // be too small for the writes below.
  if (bytes > 0xffffffffu) return nullptr;
  auto* block = static_cast<uint8_t*>(obk_checked_malloc(static_cast<uint32_t>(bytes)));
  if (block == nullptr) return nullptr;
  auto* buf = reinterpret_cast<symbuf*>(block);
  buf->group_count = groups;
  buf->groups = reinterpret_cast<symbuf_group*>(block + sizeof(symbuf));
  buf->symbols = reinterpret_cast<symbuf_symbol*>(block + sizeof(symbuf) +
                                                  groups * sizeof(symbuf_group));
  uint32_t g = 0;
  for (size_t i = 0; i < defined.size(); ++i) {
    // The first symbol always opens a group, so g is at least 1 when the count is raised below.
    if (i == 0 || defined[i]->st_shndx != defined[i - 1]->st_shndx) {
      buf->groups[g++] = {static_cast<uint32_t>(i), 0,
                          static_cast<uint32_t>(defined[i]->st_shndx)};
    }
    ++buf->groups[g - 1].count;
    buf->symbols[i] = {defined[i]->st_name, defined[i]->st_info, defined[i]->st_other};
  }
  OBK_ASSERT(g == groups);
  return buf;
}

// Searches the half-open range [lo, hi). With groups for sections 3, 5 and 9, looking for 4
// narrows to hi = 1, then lo = 1, and ends with null: no symbol is defined in that section.
const symbuf_group* find_group(const symbuf* buf, uint32_t shndx) {
  uint32_t lo = 0, hi = buf->group_count;
  while (lo < hi) {
    const uint32_t mid = lo + (hi - lo) / 2;
    if (buf->groups[mid].shndx < shndx)
      lo = mid + 1;
    else if (buf->groups[mid].shndx > shndx)
      hi = mid;
    else
      return &buf->groups[mid];
  }
  return nullptr;
}

struct named_symbol {
  uint8_t info;
  uint8_t other;
  const char* name;
};

// Reorders both vectors in place, since two inputs may list the same symbols in different orders.
// Two empty lists do not count as a match: without symbols there is nothing to show that the
// sections are alike.
bool same_symbol_sets(std::vector<named_symbol>& a, std::vector<named_symbol>& b) {
  if (a.empty() || a.size() != b.size()) return false;
  auto by_name = [](const named_symbol& x, const named_symbol& y) {
    return std::strcmp(x.name, y.name) < 0;
  };
  std::sort(a.begin(), a.end(), by_name);
  std::sort(b.begin(), b.end(), by_name);
  for (size_t i = 0; i < a.size(); ++i)
    if (a[i].info != b[i].info || a[i].other != b[i].other ||
        std::strcmp(a[i].name, b[i].name) != 0)
      return false;
  return true;
}

}  // namespace

void _obk_elf_free_sorted_symbols(obk_handle* input) {
  elf_file_data* t = elf_tdata(input);
  if (t == nullptr) return;
  std::free(t->symbuf);
  // Clearing the pointer makes a repeated call harmless and lets a later comparison build the
  // block again.
  t->symbuf = nullptr;
}

bool _obk_elf_match_symbols_in_sections(obk_section* sec1, obk_section* sec2,
                                        obk_link_info* info) {
  obk_handle* h1 = sec1->owner;
  obk_handle* h2 = sec2->owner;
  if (h1 == nullptr || h2 == nullptr || h1->target->flavour != obk_target_elf_flavour ||
      h2->target->flavour != obk_target_elf_flavour)
    return false;
  elf_section_info* d1 = elf_section_data(sec1);
  elf_section_info* d2 = elf_section_data(sec2);
  if (d1 == nullptr || d2 == nullptr || d1->this_hdr.sh_type != d2->this_hdr.sh_type)
    return false;
  const uint32_t shndx1 = static_cast<uint32_t>(d1->this_idx);
  const uint32_t shndx2 = static_cast<uint32_t>(d2->this_idx);
  // Index 0 is SHN_UNDEF; in the raw scan below it would pick up undefined symbols as if the
  // section held them.
  if (shndx1 == 0 || shndx2 == 0) return false;
  elf_file_data* t1 = elf_tdata(h1);
  elf_file_data* t2 = elf_tdata(h2);
  const uint32_t symsize1 = get_elf_backend_data(h1)->s->sizeof_sym;
  const uint32_t symsize2 = get_elf_backend_data(h2)->s->sizeof_sym;
  const uint32_t count1 = t1->symtab_hdr.sh_size / symsize1;
  const uint32_t count2 = t2->symtab_hdr.sh_size / symsize2;
  if (count1 == 0 || count2 == 0) return false;
  const bool reduce = info != nullptr && info->reduce_memory_overheads;

  // These own only the raw symbols, which are released on each return; the grouped blocks belong
  // to the inputs' ELF data.
  std::unique_ptr<elf_raw_symbol, decltype(&std::free)> syms1(nullptr, &std::free);
  std::unique_ptr<elf_raw_symbol, decltype(&std::free)> syms2(nullptr, &std::free);
  auto* buf1 = static_cast<symbuf*>(t1->symbuf);
  auto* buf2 = static_cast<symbuf*>(t2->symbuf);
  if (buf1 == nullptr) {
    syms1.reset(obk_elf_get_elf_syms(h1, &t1->symtab_hdr, count1, 0, nullptr, nullptr, nullptr));
    if (!syms1) return false;
    if (!reduce) {
      buf1 = build_symbuf(syms1.get(), count1);
      if (buf1 == nullptr) return false;
      t1->symbuf = buf1;
    }
  }
  // The second input's raw symbols are also needed when only the first lacks a block, because the
  // scan below then reads both tables.
  if (buf1 == nullptr || buf2 == nullptr) {
    syms2.reset(obk_elf_get_elf_syms(h2, &t2->symtab_hdr, count2, 0, nullptr, nullptr, nullptr));
    if (!syms2) return false;
    if (buf1 != nullptr && buf2 == nullptr && !reduce) {
      buf2 = build_symbuf(syms2.get(), count2);
      if (buf2 == nullptr) return false;
      t2->symbuf = buf2;
    }
  }

  std::vector<named_symbol> a, b;
  auto name_of = [](obk_handle* h, uint32_t st_name) -> const char* {
    return obk_elf_string_from_section(h, elf_tdata(h)->symtab_hdr.sh_link, st_name);
  };
  if (buf1 != nullptr && buf2 != nullptr) {
    const symbuf_group* g1 = find_group(buf1, shndx1);
    const symbuf_group* g2 = find_group(buf2, shndx2);
    // Differing counts settle the answer before any name is looked up.
    if (g1 == nullptr || g2 == nullptr || g1->count != g2->count || g1->count == 0) return false;
    for (uint32_t i = 0; i < g1->count; ++i) {
      const symbuf_symbol& s1 = buf1->symbols[g1->first + i];
      const symbuf_symbol& s2 = buf2->symbols[g2->first + i];
      const char* n1 = name_of(h1, s1.st_name);
      const char* n2 = name_of(h2, s2.st_name);
      if (n1 == nullptr || n2 == nullptr) return false;
      a.push_back({s1.st_info, s1.st_other, n1});
      b.push_back({s2.st_info, s2.st_other, n2});
    }
  } else {
    // Reached with the first input's block present but the second's missing under reduced memory
    // use: the first table was not read above, so it is read now.
    if (!syms1) {
      syms1.reset(
          obk_elf_get_elf_syms(h1, &t1->symtab_hdr, count1, 0, nullptr, nullptr, nullptr));
      if (!syms1) return false;
    }
    for (uint32_t i = 0; i < count1; ++i)
      if (static_cast<uint32_t>(syms1.get()[i].st_shndx) == shndx1) {
        const char* n = name_of(h1, syms1.get()[i].st_name);
        if (n == nullptr) return false;
        a.push_back({syms1.get()[i].st_info, syms1.get()[i].st_other, n});
      }
    for (uint32_t i = 0; i < count2; ++i)
      if (static_cast<uint32_t>(syms2.get()[i].st_shndx) == shndx2) {
        const char* n = name_of(h2, syms2.get()[i].st_name);
        if (n == nullptr) return false;
        b.push_back({syms2.get()[i].st_info, syms2.get()[i].st_other, n});
      }
  }
  return same_symbol_sets(a, b);
}
