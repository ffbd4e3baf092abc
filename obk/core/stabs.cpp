// Line lookup from stabs: which source file, function and line a section
// offset belongs to, from the 12-byte ".stab" entries and their strings.
//
// The first lookup for a handle reads (and relocates) the stabs, builds an
// index of function and file start addresses sorted by address, and keeps
// it with a one-entry cache in a state record in the handle's pool.  Every
// place in the stabs and strings is kept as an offset into the bytes read,
// and every string offset from the file is checked before use.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "obk/obk_symbols.h"
#include "support/filenames.h"

namespace {

constexpr uint32_t STABSIZE = 12;
constexpr uint32_t STRDXOFF = 0, TYPEOFF = 4, DESCOFF = 6, VALOFF = 8;
constexpr uint8_t N_UNDF = 0, N_FUN = 0x24, N_SLINE = 0x44, N_DSLINE = 0x46, N_BSLINE = 0x48,
                  N_SO = 0x64, N_SOL = 0x84;

}  // namespace

struct obk_stab_index_entry {
  uint32_t val;                // address
  uint32_t stab;               // offset of its first stab
  size_t str;                  // string base of its unit
  const char* directory_name;  // or null
  const char* file_name;       // or null
  char* function_name;         // or null
};

struct obk_stab_find_info {
  obk_section* stabsec;
  obk_section* strsec;
  uint8_t* stabs;
  char* strs;
  uint32_t stabsize;  // bytes of whole stabs read
  uint32_t strsize;   // bytes of strings read (the last one a NUL)
  obk_stab_index_entry* indextable;
  uint32_t indextablesize;
  // The one-entry cache.
  obk_stab_index_entry* cached_indexentry;
  uint32_t cached_offset;
  uint32_t cached_stab;
  const char* cached_file_name;
  // The last directory + file name made.
  char* filename;
};

namespace {

struct reader {
  obk_handle* h;
  const obk_stab_find_info* info;
  uint32_t word(uint32_t stab, uint32_t field) const {
    return h->target->data_get_32(info->stabs + stab + field);
  }
  uint8_t type(uint32_t stab) const { return info->stabs[stab + TYPEOFF]; }
  uint32_t desc(uint32_t stab) const {
    return h->target->data_get_16(info->stabs + stab + DESCOFF);
  }
  // The string of a stab in the unit whose strings begin at base; null
  // when it lies outside the strings read.
  char* name(size_t base, uint32_t stab) const {
    size_t at = base + word(stab, STRDXOFF);
    return at < info->strsize ? info->strs + at : nullptr;
  }
};

// Applies the relocations of the stab section to the stabs read (32-bit
// absolute fields only).
bool relocate_stabs(obk_handle* h, obk_stab_find_info* info, obk_symbol** symbols) {
  int32_t reloc_size = obk_reloc_array_bound(h, info->stabsec);
  if (reloc_size < 0) return false;
  if (reloc_size == 0) return true;
  auto** relocs =
      static_cast<obk_reloc_entry**>(obk_checked_malloc(static_cast<uint32_t>(reloc_size)));
  if (relocs == nullptr) return false;
  int32_t count = obk_read_section_relocs(h, info->stabsec, relocs, symbols);
  if (count < 0) {
    std::free(relocs);
    return false;
  }
  const uint32_t octets_per_unit = obk_arch_octets_per_unit(h);
  for (int32_t i = 0; i < count; ++i) {
    obk_reloc_entry* r = relocs[i];
    const obk_reloc_howto* howto = r->howto;
    if (howto == nullptr || howto->dst_mask == 0) continue;
    uint64_t octets = uint64_t{r->address} * octets_per_unit;
    obk_symbol* sym = r->sym_ptr_ptr != nullptr ? *r->sym_ptr_ptr : nullptr;
    if (howto->size != 2 || howto->bitsize != 32 || howto->rightshift != 0 ||
        howto->bitpos != 0 || howto->pc_relative || howto->dst_mask != 0xffffffffu ||
        octets + 4 > info->stabsize || sym == nullptr || sym->section == nullptr) {
      _obk_error_report("unsupported .stab relocation");
      obk_set_error(OBK_ERR_INVALID_OP);
      std::free(relocs);
      return false;
    }
    uint8_t* field = info->stabs + octets;
    uint32_t val = h->target->data_get_32(field);
    val = (val & howto->src_mask) + r->addend + sym->value + sym->section->vma;
    h->target->data_put_32(val, field);
  }
  std::free(relocs);
  return true;
}

uint32_t count_index_entries(const reader& rd) {
  const obk_stab_find_info* info = rd.info;
  uint32_t count = 0;
  bool pending_file = false;
  for (uint32_t stab = 0; stab < info->stabsize; stab += STABSIZE) {
    uint8_t type = rd.type(stab);
    if (type == N_SO) {
      if (pending_file) ++count;  // a file without functions has an entry of its own
      if (rd.word(stab, STRDXOFF) == 0) {
        pending_file = false;  // the end of a file
      } else {
        pending_file = true;
        // A directory followed by its file.
        if (stab + STABSIZE < info->stabsize && rd.type(stab + STABSIZE) == N_SO)
          stab += STABSIZE;
      }
    } else if (type == N_FUN && rd.word(stab, STRDXOFF) != 0) {
      pending_file = false;
      ++count;
    }
  }
  if (pending_file) ++count;
  return count;
}

// Fills the index (room for `room` entries, the end marker included) and
// returns the number made.
uint32_t fill_index(const reader& rd, obk_stab_index_entry* table, uint32_t room) {
  const obk_stab_find_info* info = rd.info;
  const char* file_name = nullptr;
  const char* directory_name = nullptr;
  bool pending = false;
  uint32_t pending_stab = 0;
  size_t pending_str = 0;
  size_t str = 0;
  uint32_t stroff = 0;
  uint32_t i = 0;

  auto emit_pending = [&] {
    if (!pending || i + 1 >= room) return;
    table[i++] = {rd.word(pending_stab, VALOFF), pending_stab, pending_str, directory_name,
                  file_name, nullptr};
  };

  for (uint32_t stab = 0; i + 1 < room && stab < info->stabsize; stab += STABSIZE) {
    switch (rd.type(stab)) {
      case N_UNDF:
        // The first entry of a unit: its value is the size of its strings.
        if (info->strsize - str < stroff) break;
        str += stroff;
        stroff = rd.word(stab, VALOFF);
        break;

      case N_SO:
        emit_pending();
        directory_name = nullptr;
        if (rd.word(stab, STRDXOFF) == 0) {
          file_name = nullptr;
          pending = false;
          break;
        }
        pending = true;
        pending_stab = stab;
        pending_str = str;
        file_name = rd.name(str, stab);
        if (stab + STABSIZE < info->stabsize && rd.type(stab + STABSIZE) == N_SO) {
          stab += STABSIZE;
          directory_name = file_name;
          file_name = rd.name(str, stab);
        }
        break;

      case N_SOL:
        file_name = rd.name(str, stab);
        break;

      case N_FUN: {
        if (rd.word(stab, STRDXOFF) == 0) break;
        pending = false;
        table[i++] = {rd.word(stab, VALOFF), stab, str, directory_name, file_name,
                      rd.name(str, stab)};
        break;
      }
    }
  }
  emit_pending();
  table[i++] = {0xffffffffu, info->stabsize, str, nullptr, nullptr, nullptr};
  return i;
}

// The first call: reads the stabs and builds the index.  Leaves the state
// in *pinfo; a file without usable stabs keeps a state without sections.
bool build_state(obk_handle* h, obk_symbol** symbols, obk_stab_find_info** pinfo) {
  auto* info = static_cast<obk_stab_find_info*>(obk_pool_zalloc(h, sizeof(obk_stab_find_info)));
  if (info == nullptr) return false;
  info->stabsec = obk_section_by_name(h, ".stab");
  info->strsec = obk_section_by_name(h, ".stabstr");
  if (info->stabsec == nullptr || info->strsec == nullptr) {
    info->stabsec = obk_section_by_name(h, "$GDB_SYMBOLS$");
    info->strsec = obk_section_by_name(h, "$GDB_STRINGS$");
  }
  auto no_stabs = [&] {
    info->stabsec = nullptr;
    info->strsec = nullptr;
    *pinfo = info;
    return true;
  };
  if (info->stabsec == nullptr || info->strsec == nullptr) return no_stabs();

  uint32_t stabsize = info->stabsec->rawsize != 0 ? info->stabsec->rawsize : info->stabsec->size;
  stabsize -= stabsize % STABSIZE;
  uint32_t strsize = info->strsec->rawsize != 0 ? info->strsec->rawsize : info->strsec->size;
  // Without a string table there is nothing to name, and no last byte to
  // end the strings with.
  if (strsize == 0) return no_stabs();

  info->stabs = static_cast<uint8_t*>(obk_pool_alloc(h, stabsize != 0 ? stabsize : 1));
  info->strs = static_cast<char*>(obk_pool_alloc(h, strsize));
  if (info->stabs == nullptr || info->strs == nullptr) return false;
  if (!obk_get_section_contents(h, info->stabsec, info->stabs, 0, stabsize) ||
      !obk_get_section_contents(h, info->strsec, info->strs, 0, strsize))
    return false;
  info->strs[strsize - 1] = '\0';
  info->stabsize = stabsize;
  info->strsize = strsize;

  if (!relocate_stabs(h, info, symbols)) return false;

  reader rd{h, info};
  uint32_t count = count_index_entries(rd);
  // A state without an index would be built anew at every call (and read
  // the stabs into the pool again): keep it as a file without stabs.
  if (count == 0) return no_stabs();
  uint32_t room = count + 1;
  info->indextable = static_cast<obk_stab_index_entry*>(
      obk_pool_alloc_array(h, room, sizeof(obk_stab_index_entry)));
  if (info->indextable == nullptr) return false;
  info->indextablesize = fill_index(rd, info->indextable, room);
  std::stable_sort(info->indextable, info->indextable + info->indextablesize,
                   [](const obk_stab_index_entry& a, const obk_stab_index_entry& b) {
                     return a.val < b.val;
                   });
  *pinfo = info;
  return true;
}

}  // namespace

bool _obk_stab_nearest_line(obk_handle* h, obk_symbol** symbols, obk_section* section,
                            uint32_t offset, bool* found, const char** filename,
                            const char** function, uint32_t* line, void** state) {
  *found = false;
  *filename = obk_get_filename(h);
  *function = nullptr;
  *line = 0;

  auto* info = static_cast<obk_stab_find_info*>(*state);
  if (info == nullptr) {
    obk_stab_find_info* made = nullptr;
    if (!build_state(h, symbols, &made)) return false;
    *state = made;
    info = made;
  }
  if (info->stabsec == nullptr || info->indextablesize == 0) return true;

  const uint32_t address = offset + section->vma;
  reader rd{h, info};
  obk_stab_index_entry* entry = nullptr;
  uint32_t stab;
  const char* file_name;
  if (info->cached_indexentry != nullptr && address >= info->cached_offset &&
      address < (info->cached_indexentry + 1)->val) {
    entry = info->cached_indexentry;
    stab = info->cached_stab;
    file_name = info->cached_file_name;
  } else {
    uint32_t low = 0, high = info->indextablesize - 1;
    while (low != high) {
      uint32_t mid = (low + high) / 2;
      if (address >= info->indextable[mid].val && address < info->indextable[mid + 1].val) {
        entry = &info->indextable[mid];
        break;
      }
      if (info->indextable[mid].val > address)
        high = mid;
      else
        low = mid + 1;
    }
    if (entry == nullptr) return true;
    stab = entry->stab + STABSIZE;
    file_name = entry->file_name;
  }

  const char* directory_name = entry->directory_name;
  const size_t str = entry->str;
  const uint32_t end = (entry + 1)->stab;
  bool saw_line = false, saw_func = false;
  for (; stab < end && stab < info->stabsize; stab += STABSIZE) {
    bool done = false;
    switch (rd.type(stab)) {
      case N_SOL:
        if (rd.word(stab, VALOFF) <= address) {
          file_name = rd.name(str, stab);
          *line = 0;
        }
        break;
      case N_SLINE:
      case N_DSLINE:
      case N_BSLINE: {
        // Relative to the function's start when there is a function.
        uint32_t val = (entry->function_name != nullptr ? entry->val : 0) + rd.word(stab, VALOFF);
        if (!saw_line || val <= address) {
          *line = rd.desc(stab);
          info->cached_stab = stab;
          info->cached_offset = val;
          info->cached_file_name = file_name;
          info->cached_indexentry = entry;
        }
        if (val > address) done = true;
        saw_line = true;
        break;
      }
      case N_FUN:
      case N_SO:
        if (saw_func || saw_line) done = true;
        saw_func = true;
        break;
    }
    if (done) break;
  }

  *found = true;
  if (file_name == nullptr || filename_is_absolute(file_name) || directory_name == nullptr) {
    *filename = file_name;
  } else {
    size_t dirlen = std::strlen(directory_name);
    if (info->filename == nullptr ||
        filename_compare_n(info->filename, directory_name, dirlen) != 0 ||
        filename_compare(info->filename + dirlen, file_name) != 0) {
      size_t len = std::strlen(file_name) + 1;
      if (dirlen + len > 0x7fffffffu) {
        obk_set_error(OBK_ERR_MEMORY);
        return false;
      }
      // The earlier name stays in the pool: callers may still hold it.
      auto* joined = static_cast<char*>(obk_pool_alloc(h, static_cast<uint32_t>(dirlen + len)));
      if (joined == nullptr) return false;
      std::memcpy(joined, directory_name, dirlen);
      std::memcpy(joined + dirlen, file_name, len);
      info->filename = joined;
    }
    *filename = info->filename;
  }

  if (entry->function_name != nullptr) {
    // "main:F(0,1)": the name is what comes before the colon.
    if (char* colon = std::strchr(entry->function_name, ':')) *colon = '\0';
    *function = entry->function_name;
  }
  return true;
}
