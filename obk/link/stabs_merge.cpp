// Merged stabs: the ".stabstr" sections of a link become one string table
// that holds every distinct string once, repeated copies of a header file's
// stabs give way to one exclusion record, stabs of discarded functions go,
// and each ".stab" section is written with renumbered string indices.
#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "obk/link/elf_link_sections.h"

namespace {

constexpr uint32_t kStabSize = 12;
constexpr uint32_t kTypeOffset = 4, kDescOffset = 6, kValueOffset = 8;
constexpr uint8_t N_UNDF = 0, N_FUN = 0x24, N_STSYM = 0x26, N_LCSYM = 0x28, N_BINCL = 0x82,
                  N_EINCL = 0xa2, N_EXCL = 0xc2;
constexpr uint32_t kDropped = ~0u;

// The totals of one copy of a header file's stabs.
struct stab_totals {
  stab_totals* next;
  uint32_t sum_chars;
  uint32_t num_chars;
  char* symb;
};

struct stab_include_entry {
  obk_hash_entry root;
  stab_totals* totals;
};

// A start-of-header record to rewrite when the section is written.
struct stab_exclusion {
  stab_exclusion* next;
  uint32_t offset;
  uint32_t val;
  uint8_t type;
};

struct stab_section_info {
  stab_exclusion* excls;
  uint32_t* cumulative_skips;  // null until a record is dropped
  uint32_t count;
  uint32_t stridxs[1];  // count entries
};

obk_hash_entry* include_entry_new(obk_hash_entry* entry, obk_hash_table* table, const char*) {
  if (entry == nullptr)
    entry = static_cast<obk_hash_entry*>(obk_hash_allocate(table, sizeof(stab_include_entry)));
  if (entry != nullptr) reinterpret_cast<stab_include_entry*>(entry)->totals = nullptr;
  return entry;
}

// The section's contents from the library's allocator with one NUL behind
// them, so that a string table without a final NUL still ends.
uint8_t* read_terminated(obk_section* sec) {
  uint8_t* bytes = nullptr;
  if (!obk_get_full_section_contents(sec->owner, sec, &bytes)) return nullptr;
  uint32_t n = sec->rawsize != 0 ? sec->rawsize : sec->size;
  auto* p = static_cast<uint8_t*>(obk_checked_realloc_or_free(bytes, n + 1));
  if (p != nullptr) p[n] = 0;
  return p;
}

bool report_bad_index(obk_handle* handle, obk_section* stabsec, uint32_t offset) {
  _obk_error_report("%pB(%pA+%#lx): stabs entry has invalid string index", handle, stabsec,
                    static_cast<unsigned long>(offset));
  obk_set_error(OBK_ERR_BAD_VALUE);
  return false;
}

// Recomputes the bytes dropped before each record.
bool compute_skips(obk_handle* handle, stab_section_info* info) {
  if (info->cumulative_skips == nullptr) {
    info->cumulative_skips =
        static_cast<uint32_t*>(obk_pool_alloc_array(handle, info->count, sizeof(uint32_t)));
    if (info->cumulative_skips == nullptr) return false;
  }
  uint32_t offset = 0;
  for (uint32_t i = 0; i < info->count; ++i) {
    info->cumulative_skips[i] = offset;
    if (info->stridxs[i] == kDropped) offset += kStabSize;
  }
  if (offset == 0) _obk_assert_report(__FILE__, __LINE__);
  return true;
}

// For each start-of-header record, the record where its header ends: the
// matching end record, or the next compilation unit's header record (or the
// end of the section) when none matches.  Knowing these, the walks below
// step over nested headers in one move, so that deeply nested or unclosed
// headers do not cost quadratic time.
std::vector<uint32_t> header_ends(const uint8_t* stabs, uint32_t count) {
  std::vector<uint32_t> ends(count, count);
  std::vector<uint32_t> open;
  for (uint32_t j = 0; j < count; ++j) {
    uint8_t type = stabs[j * kStabSize + kTypeOffset];
    if (type == N_UNDF) {
      for (uint32_t o : open) ends[o] = j;
      open.clear();
    } else if (type == N_BINCL) {
      open.push_back(j);
    } else if (type == N_EINCL && !open.empty()) {
      ends[open.back()] = j;
      open.pop_back();
    }
  }
  return ends;
}

// Collects the characters of the stabs of a header file (records at its
// own nesting level), leaving out the file numbers of type references so
// that the same header included in different orders compares equal.
bool header_totals(obk_handle* handle, obk_section* stabsec, const uint8_t* stabs,
                   uint32_t start, const std::vector<uint32_t>& ends, const uint8_t* strings,
                   uint32_t strsize, uint32_t stroff, std::string* chars, uint32_t* sum) {
  const obk_target* t = handle->target;
  for (uint32_t j = start + 1; j < ends[start]; ++j) {
    const uint8_t* rec = stabs + j * kStabSize;
    uint8_t type = rec[kTypeOffset];
    if (type == N_BINCL) {
      j = ends[j];  // a nested header: its records are its own
      continue;
    }
    if (type == N_EXCL) continue;
    uint64_t at = uint64_t{stroff} + t->data_get_32(rec);
    if (at >= strsize) return report_bad_index(handle, stabsec, j * kStabSize);
    for (const char* p = reinterpret_cast<const char*>(strings + at); *p != 0; ++p) {
      chars->push_back(*p);
      *sum += static_cast<unsigned char>(*p);
      if (*p == '(') {
        while (p[1] >= '0' && p[1] <= '9') ++p;
      }
    }
  }
  return true;
}

// Drops the records of a header file seen before, its end record included;
// nested headers keep their records, to be judged on their own, and the
// next compilation unit is never reached.
uint32_t drop_header(const uint8_t* stabs, uint32_t start, const std::vector<uint32_t>& ends,
                     uint32_t count, stab_section_info* info) {
  uint32_t dropped = 0;
  const uint32_t end = ends[start];
  for (uint32_t j = start + 1; j < end; ++j) {
    uint8_t type = stabs[j * kStabSize + kTypeOffset];
    if (type == N_BINCL) {
      j = ends[j];
    } else if (type != N_EXCL) {
      info->stridxs[j] = kDropped;
      ++dropped;
    }
  }
  if (end < count && stabs[end * kStabSize + kTypeOffset] == N_EINCL) {
    info->stridxs[end] = kDropped;
    ++dropped;
  }
  return dropped;
}

}  // namespace

bool _obk_stabs_link_section(obk_handle* handle, stabs_merge_state* sinfo, obk_section* stabsec,
                             obk_section* stabstrsec, void** info_slot,
                             uint32_t* string_offset) {
  if (stabsec->size == 0 || stabstrsec->size == 0 || stabsec->size % kStabSize != 0 ||
      (stabstrsec->flags & OBK_SEC_RELOC) != 0 ||
      (stabsec->output_section != nullptr && obk_is_abs_section(stabsec->output_section)) ||
      (stabstrsec->output_section != nullptr && obk_is_abs_section(stabstrsec->output_section)))
    return true;

  bool first = false;
  if (sinfo->stabstr == nullptr) {
    // Index 0 of the merged table is the empty string.
    sinfo->strings = _obk_strtab_init();
    if (sinfo->strings == nullptr) return false;
    if (_obk_strtab_add(sinfo->strings, "", true, true) == ~0u ||
        !obk_hash_table_init(&sinfo->includes, include_entry_new, sizeof(stab_include_entry))) {
      _obk_strtab_free(sinfo->strings);
      sinfo->strings = nullptr;
      return false;
    }
    sinfo->stabstr = obk_section_create_with_flags(
        handle, ".stabstr",
        OBK_SEC_HAS_CONTENTS | OBK_SEC_READONLY | OBK_SEC_DEBUGGING | OBK_SEC_LINKER_CREATED);
    if (sinfo->stabstr == nullptr) {
      obk_hash_table_free(&sinfo->includes);
      _obk_strtab_free(sinfo->strings);
      sinfo->strings = nullptr;
      return false;
    }
    first = true;
  }

  // Both sections are read before anything is sized from them.
  stabsec->rawsize = stabsec->size;
  uint8_t* stabs = read_terminated(stabsec);
  if (stabs == nullptr) return false;
  uint8_t* strings = read_terminated(stabstrsec);
  if (strings == nullptr) {
    std::free(stabs);
    return false;
  }
  const uint32_t strsize = stabstrsec->rawsize != 0 ? stabstrsec->rawsize : stabstrsec->size;
  const uint32_t count = stabsec->size / kStabSize;
  auto* info = static_cast<stab_section_info*>(obk_pool_zalloc(
      handle, static_cast<uint32_t>(offsetof(stab_section_info, stridxs)) + count * 4));
  if (info == nullptr) {
    std::free(stabs);
    std::free(strings);
    return false;
  }
  info->count = count;
  *info_slot = info;

  const obk_target* t = handle->target;
  const std::vector<uint32_t> ends = header_ends(stabs, count);
  uint32_t stroff = 0;
  uint32_t next_stroff = string_offset != nullptr ? *string_offset : 0;
  uint32_t skip = 0;
  bool ok = true;
  for (uint32_t i = 0; ok && i < count; ++i) {
    if (info->stridxs[i] != 0) continue;
    const uint8_t* rec = stabs + i * kStabSize;
    uint8_t type = rec[kTypeOffset];
    if (type == N_UNDF) {
      // A compilation unit's header: its strings start here.  Only the
      // link's first one stays, to describe the merged table.
      stroff = next_stroff;
      next_stroff += t->data_get_32(rec + kValueOffset);
      if (string_offset != nullptr) *string_offset = next_stroff;
      if (!(first && i == 0)) {
        info->stridxs[i] = kDropped;
        ++skip;
        continue;
      }
    }

    uint64_t at = uint64_t{stroff} + t->data_get_32(rec);
    if (at >= strsize) {
      ok = report_bad_index(handle, stabsec, i * kStabSize);
      break;
    }
    const char* string = reinterpret_cast<const char*>(strings + at);
    uint32_t index = _obk_strtab_add(sinfo->strings, string, true, true);
    if (index == ~0u) {
      ok = false;
      break;
    }
    info->stridxs[i] = index;

    if (type != N_BINCL) continue;
    std::string chars;
    uint32_t sum = 0;
    if (!header_totals(handle, stabsec, stabs, i, ends, strings, strsize, stroff, &chars, &sum)) {
      ok = false;
      break;
    }
    auto* incl = reinterpret_cast<stab_include_entry*>(
        obk_hash_lookup(&sinfo->includes, string, true, true));
    auto* excl = static_cast<stab_exclusion*>(obk_pool_alloc(handle, sizeof(stab_exclusion)));
    if (incl == nullptr || excl == nullptr) {
      ok = false;
      break;
    }
    bool seen = false;
    for (stab_totals* tot = incl->totals; tot != nullptr && !seen; tot = tot->next)
      seen = tot->sum_chars == sum && tot->num_chars == chars.size() &&
             std::memcmp(tot->symb, chars.data(), chars.size()) == 0;
    excl->offset = i * kStabSize;
    excl->val = sum;
    excl->type = seen ? N_EXCL : N_BINCL;
    excl->next = info->excls;
    info->excls = excl;
    if (seen) {
      skip += drop_header(stabs, i, ends, count, info);
      continue;
    }
    auto* tot = static_cast<stab_totals*>(obk_hash_allocate(&sinfo->includes, sizeof(stab_totals)));
    char* symb = static_cast<char*>(
        obk_hash_allocate(&sinfo->includes, static_cast<uint32_t>(chars.size()) + 1));
    if (tot == nullptr || symb == nullptr) {
      ok = false;
      break;
    }
    std::memcpy(symb, chars.data(), chars.size());
    tot->sum_chars = sum;
    tot->num_chars = static_cast<uint32_t>(chars.size());
    tot->symb = symb;
    tot->next = incl->totals;
    incl->totals = tot;
  }
  std::free(stabs);
  std::free(strings);
  if (!ok) return false;

  stabsec->size = (count - skip) * kStabSize;
  if (stabsec->size == 0) stabsec->flags |= OBK_SEC_EXCLUDE | OBK_SEC_KEEP;
  stabstrsec->flags |= OBK_SEC_EXCLUDE | OBK_SEC_KEEP;
  sinfo->stabstr->size = _obk_strtab_size(sinfo->strings);
  if (skip != 0 && !compute_skips(handle, info)) return false;
  return true;
}

bool _obk_stabs_discard(obk_handle* handle, obk_section* stabsec, void* stab_info,
                        elf_reloc_deleted_fn deleted, void* cookie) {
  auto* info = static_cast<stab_section_info*>(stab_info);
  if (stabsec->size == 0 || stabsec->size % kStabSize != 0 ||
      (stabsec->output_section != nullptr && obk_is_abs_section(stabsec->output_section)) ||
      info == nullptr)
    return false;
  uint8_t* stabs = nullptr;
  if (!obk_get_full_section_contents(handle, stabsec, &stabs)) return false;
  const uint32_t raw = stabsec->rawsize != 0 ? stabsec->rawsize : stabsec->size;
  const uint32_t count = std::min(raw / kStabSize, info->count);

  const obk_target* t = handle->target;
  uint32_t skip = 0;
  int deleting = -1;  // -1 outside a function, else whether it is dropped
  for (uint32_t i = 0; i < count; ++i) {
    if (info->stridxs[i] == kDropped) continue;
    const uint8_t* rec = stabs + i * kStabSize;
    uint8_t type = rec[kTypeOffset];
    bool drop = false;
    if (type == N_FUN && t->data_get_32(rec) == 0) {
      drop = deleting != 0;  // the end of a function
      deleting = -1;
    } else if (type == N_FUN) {
      deleting = deleted(i * kStabSize + kValueOffset, cookie) ? 1 : 0;
      drop = deleting == 1;
    } else if (deleting == 1) {
      drop = true;
    } else if (deleting == -1 && (type == N_STSYM || type == N_LCSYM)) {
      drop = deleted(i * kStabSize + kValueOffset, cookie);
    }
    if (drop) {
      info->stridxs[i] = kDropped;
      ++skip;
    }
  }
  std::free(stabs);
  if (skip == 0) return false;
  stabsec->size -= skip * kStabSize;
  if (stabsec->size == 0) stabsec->flags |= OBK_SEC_EXCLUDE | OBK_SEC_KEEP;
  compute_skips(handle, info);
  return true;
}

bool _obk_stabs_write_section(obk_handle* output, stabs_merge_state* sinfo,
                              obk_section* stabsec, void** info_slot, uint8_t* contents) {
  auto* info = static_cast<stab_section_info*>(*info_slot);
  if (info == nullptr)
    return obk_section_set_contents(output, stabsec->output_section, contents,
                                    stabsec->output_offset, stabsec->size);

  const obk_target* t = output->target;
  const uint32_t raw = stabsec->rawsize != 0 ? stabsec->rawsize : stabsec->size;
  for (stab_exclusion* e = info->excls; e != nullptr; e = e->next) {
    if (e->offset >= raw) {
      _obk_assert_report(__FILE__, __LINE__);
      continue;
    }
    t->data_put_32(e->val, contents + e->offset + kValueOffset);
    contents[e->offset + kTypeOffset] = e->type;
  }

  uint8_t* to = contents;
  const uint32_t count = std::min(raw / kStabSize, info->count);
  for (uint32_t i = 0; i < count; ++i) {
    if (info->stridxs[i] == kDropped) continue;
    uint8_t* rec = contents + i * kStabSize;
    if (to != rec) std::memmove(to, rec, kStabSize);
    t->data_put_32(info->stridxs[i], to);
    if (to[kTypeOffset] == N_UNDF) {
      // The one header left describes the merged table and every record.
      if (to != contents) _obk_assert_report(__FILE__, __LINE__);
      t->data_put_32(_obk_strtab_size(sinfo->strings), to + kValueOffset);
      t->data_put_16(stabsec->output_section->size / kStabSize - 1, to + kDescOffset);
    }
    to += kStabSize;
  }
  if (static_cast<uint32_t>(to - contents) != stabsec->size)
    _obk_assert_report(__FILE__, __LINE__);
  return obk_section_set_contents(output, stabsec->output_section, contents,
                                  stabsec->output_offset, stabsec->size);
}

bool _obk_stabs_write_strings(obk_handle* output, stabs_merge_state* sinfo) {
  obk_section* stabstr = sinfo->stabstr;
  if (stabstr == nullptr || sinfo->strings == nullptr) return true;
  obk_section* out = stabstr->output_section;
  if (out == nullptr || obk_is_abs_section(out)) return true;
  if (uint64_t{stabstr->output_offset} + _obk_strtab_size(sinfo->strings) > out->size)
    _obk_assert_report(__FILE__, __LINE__);
  if (obk_seek(output, out->filepos + stabstr->output_offset, SEEK_SET) != 0) return false;
  if (!_obk_strtab_emit(output, sinfo->strings)) return false;
  _obk_strtab_free(sinfo->strings);
  sinfo->strings = nullptr;
  obk_hash_table_free(&sinfo->includes);
  return true;
}

uint32_t _obk_stabs_output_offset(obk_section* stabsec, void* stab_info, uint32_t offset) {
  auto* info = static_cast<stab_section_info*>(stab_info);
  if (info == nullptr) return offset;
  if (offset >= stabsec->rawsize) return offset - stabsec->rawsize + stabsec->size;
  if (info->cumulative_skips != nullptr) {
    uint32_t i = offset / kStabSize;
    if (info->stridxs[i] == kDropped) return kDropped;
    return offset - info->cumulative_skips[i];
  }
  return offset;
}
