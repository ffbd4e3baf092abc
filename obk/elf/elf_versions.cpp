// Symbol versions: the version-definition and version-need sections read
// into the per-file version arrays, and a dynamic symbol's version name.
// Every record and every field is checked against the section's bytes: a
// record that would reach past them makes the whole section invalid.
#include <algorithm>
#include <vector>

#include "obk/elf/elf_read.h"
#include "obk/elf/internal.h"
#include "obk/obk_symbols.h"

using elfint::get16;
using elfint::get32;
using elfint::put16;
using elfint::put32;

// Converts version records between file bytes and structures, and loads the version sections on
// top of those converters. _obk_elf_read_version_tables reads the needs first, because the highest
// index they use decides where an added base definition goes, and then the definitions. Needs are
// stored in file order, whereas a definition with index n sits at verdef[n - 1]. The converters do
// no bounds checks and leave owner, name and link pointers unset, so callers check the range
// before and fill those afterwards. Version lookup for a symbol relies on the finished arrays.
void _obk_elf_verdef_from_file(obk_handle* h, const uint8_t* src, elf_version_def* dst) {
  dst->vd_version = static_cast<uint16_t>(get16(h, src));
  dst->vd_flags = static_cast<uint16_t>(get16(h, src + 2));
  dst->vd_ndx = static_cast<uint16_t>(get16(h, src + 4));
  dst->vd_cnt = static_cast<uint16_t>(get16(h, src + 6));
  dst->vd_hash = get32(h, src + 8);
  dst->vd_aux = get32(h, src + 12);
  dst->vd_next = get32(h, src + 16);
}

// Writes the same 20-byte layout that _obk_elf_verdef_from_file reads, so the offsets of the two
// must change together. Pointers and names held in memory are not written.
void _obk_elf_verdef_to_file(obk_handle* h, const elf_version_def* src, uint8_t* dst) {
  put16(h, src->vd_version, dst);
  put16(h, src->vd_flags, dst + 2);
  put16(h, src->vd_ndx, dst + 4);
  put16(h, src->vd_cnt, dst + 6);
  put32(h, src->vd_hash, dst + 8);
  put32(h, src->vd_aux, dst + 12);
  put32(h, src->vd_next, dst + 16);
}

// An 8-byte record. The name is still a string table offset here; the text is looked up by the
// caller.
void _obk_elf_verdaux_from_file(obk_handle* h, const uint8_t* src, elf_version_def_aux* dst) {
  dst->vda_name = get32(h, src);
  dst->vda_next = get32(h, src + 4);
}

void _obk_elf_verdaux_to_file(obk_handle* h, const elf_version_def_aux* src, uint8_t* dst) {
  put32(h, src->vda_name, dst);
  put32(h, src->vda_next, dst + 4);
}

// A 16-byte record in which vn_aux and vn_next are distances from the start of this record, not
// from the start of the section.
void _obk_elf_verneed_from_file(obk_handle* h, const uint8_t* src, elf_version_need* dst) {
  dst->vn_version = static_cast<uint16_t>(get16(h, src));
  dst->vn_cnt = static_cast<uint16_t>(get16(h, src + 2));
  dst->vn_file = get32(h, src + 4);
  dst->vn_aux = get32(h, src + 8);
  dst->vn_next = get32(h, src + 12);
}

void _obk_elf_verneed_to_file(obk_handle* h, const elf_version_need* src, uint8_t* dst) {
  put16(h, src->vn_version, dst);
  put16(h, src->vn_cnt, dst + 2);
  put32(h, src->vn_file, dst + 4);
  put32(h, src->vn_aux, dst + 8);
  put32(h, src->vn_next, dst + 12);
}

// Also 16 bytes. vna_other is the version index that symbols refer to, and the next link sits at
// byte 12, the offset given to walk_aux_chain for needs.
void _obk_elf_vernaux_from_file(obk_handle* h, const uint8_t* src, elf_version_need_aux* dst) {
  dst->vna_hash = get32(h, src);
  dst->vna_flags = static_cast<uint16_t>(get16(h, src + 4));
  dst->vna_other = static_cast<uint16_t>(get16(h, src + 6));
  dst->vna_name = get32(h, src + 8);
  dst->vna_next = get32(h, src + 12);
}

void _obk_elf_vernaux_to_file(obk_handle* h, const elf_version_need_aux* src, uint8_t* dst) {
  put32(h, src->vna_hash, dst);
  put16(h, src->vna_flags, dst + 4);
  put16(h, src->vna_other, dst + 6);
  put32(h, src->vna_name, dst + 8);
  put32(h, src->vna_next, dst + 12);
}

void _obk_elf_versym_from_file(obk_handle* h, const uint8_t* src, uint16_t* dst) {
  *dst = static_cast<uint16_t>(get16(h, src));
}

void _obk_elf_versym_to_file(obk_handle* h, const uint16_t* src, uint8_t* dst) {
  put16(h, *src, dst);
}

namespace {

// The whole contents of a version section; false (no message) when the
// bytes cannot be had.
bool read_block(obk_handle* h, const elf_section_header* hdr, std::vector<uint8_t>* block) {
  // Checked before the resize, so a header with an absurd size does not lead to a huge allocation
  // when the file size is known.
  if (!elf_read::range_in_file(h, hdr->sh_offset, hdr->sh_size)) {
    obk_set_error(OBK_ERR_TRUNCATED);
    return false;
  }
  block->resize(hdr->sh_size);
  return elf_read::read_at(h, hdr->sh_offset, block->data(), block->size());
}

// True when a record of `size` bytes at `offset` lies inside the block.
bool fits(uint64_t offset, uint64_t size, const std::vector<uint8_t>& block) {
  // Written as a subtraction so that no sum can wrap. In a block of 100 bytes, a 16-byte record at
  // 90 fails because just 10 bytes are left.
  return offset <= block.size() && size <= block.size() - offset;
}

// A chain of aux records of `record` bytes starting at `offset`, linked by
// the 32-bit next field at `next_at`: the number of records it holds (at
// most `limit`), or -1 when a record or a link leaves the block.
long walk_aux_chain(obk_handle* h, const std::vector<uint8_t>& block, uint64_t offset,
                    unsigned record, unsigned next_at, unsigned limit) {
  long n = 0;
  for (unsigned j = 0; j < limit; ++j) {
    if (!fits(offset, record, block)) return -1;
    ++n;
    uint32_t next = get32(h, block.data() + offset + next_at);
    // A zero link ends the chain early, so the result may be smaller than the count the record
    // claimed.
    if (next == 0) break;
    // The next record is checked before it is stepped to, so a link out of the block is an error
    // even when the limit would have ended the walk here.
    if (!fits(offset + next, record, block)) return -1;
    offset += next;
  }
  return n;
}

const char* string_at(obk_handle* h, const elf_section_header* hdr, uint32_t offset) {
  // Offset zero is an empty name without a lookup, so a null result always means a failed lookup.
  if (offset == 0) return "";
  return obk_elf_string_from_section(h, hdr->sh_link, offset);
}

// Fills verref from the version-need section and raises *max_other to the highest version index
// seen. Every failure leaves verref null and cverrefs zero, so no half-read table can be used.
bool read_needs(obk_handle* h, unsigned* max_other) {
  elf_file_data* t = elf_tdata(h);
  const elf_section_header* hdr = &t->dynverref_hdr;
  auto invalid = [&]() {
    _obk_error_report("%pB: .gnu.version_r invalid entry", h);
    obk_set_error(OBK_ERR_BAD_VALUE);
    t->verref = nullptr;
    t->cverrefs = 0;
    return false;
  };
  // sh_info is the number of need records. At 16 bytes each, 3 of them cannot fit in fewer than 48
  // bytes, which also keeps the allocation below in proportion to the section.
  if (hdr->sh_info == 0 || hdr->sh_size < uint64_t{ELF_VERNEED_SIZE} * hdr->sh_info)
    return invalid();
  std::vector<uint8_t> block;
  if (!read_block(h, hdr, &block)) {
    t->verref = nullptr;
    t->cverrefs = 0;
    return false;
  }
  t->verref = static_cast<elf_version_need*>(
      obk_pool_zalloc_array(h, hdr->sh_info, sizeof(elf_version_need)));
  if (t->verref == nullptr) {
    t->cverrefs = 0;
    return false;
  }
  // In a sound section every need and aux record is a record of its own.
  uint64_t records_left = block.size() / ELF_VERNEED_SIZE;
  uint64_t off = 0;
  unsigned i;
  for (i = 0; i < hdr->sh_info; ++i) {
    if (!fits(off, ELF_VERNEED_SIZE, block)) return invalid();
    elf_version_need* need = &t->verref[i];
    _obk_elf_verneed_from_file(h, block.data() + off, need);
    need->vn_owner = h;
    need->vn_filename = string_at(h, hdr, need->vn_file);
    if (need->vn_filename == nullptr) return invalid();
    if (need->vn_cnt == 0) {
      need->vn_auxptr = nullptr;
    } else {
      // The record itself was found to fit at off, so this subtraction cannot go below zero.
      if (need->vn_aux > block.size() - ELF_VERNEED_SIZE - off) return invalid();
      long n = walk_aux_chain(h, block, off + need->vn_aux, ELF_VERNAUX_SIZE, 12, need->vn_cnt);
      // Chains of different needs could overlap and be counted again and again. The shared budget
      // stops that: a 160-byte section allows 10 aux records over all its needs together.
      if (n < 0 || static_cast<uint64_t>(n) > records_left) return invalid();
      records_left -= static_cast<uint64_t>(n);
      need->vn_auxptr = static_cast<elf_version_need_aux*>(
          obk_pool_zalloc_array(h, static_cast<uint32_t>(n), sizeof(elf_version_need_aux)));
      if (need->vn_auxptr == nullptr) {
        t->verref = nullptr;
        t->cverrefs = 0;
        return false;
      }
      uint64_t aoff = off + need->vn_aux;
      for (long j = 0; j < n; ++j) {
        elf_version_need_aux* aux = &need->vn_auxptr[j];
        // No range check is needed in this loop, since walk_aux_chain has just followed the same
        // links.
        _obk_elf_vernaux_from_file(h, block.data() + aoff, aux);
        aux->vna_nodename = string_at(h, hdr, aux->vna_name);
        if (aux->vna_nodename == nullptr) return invalid();
        *max_other = std::max<unsigned>(*max_other, aux->vna_other);
        aux->vna_nextptr = j + 1 < n ? &need->vn_auxptr[j + 1] : nullptr;
        aoff += aux->vna_next;
      }
      // Lowered to the number of records really found, because later loops over vn_auxptr run up
      // to vn_cnt.
      need->vn_cnt = static_cast<uint16_t>(n);
    }
    if (need->vn_next == 0) {
      need->vn_nextref = nullptr;
      // Counts the record that ends the chain, as the break skips the loop's own increment.
      ++i;
      break;
    }
    if (need->vn_next > block.size() - ELF_VERNEED_SIZE - off) return invalid();
    need->vn_nextref = i + 1 < hdr->sh_info ? &t->verref[i + 1] : nullptr;
    off += need->vn_next;
  }
  // The chain may end before sh_info records, so the number reached is stored and not the one
  // claimed.
  t->cverrefs = i;
  return true;
}

// Places each definition by its version index, whatever its order in the file. This takes two
// passes, since the array cannot be sized until the highest index is known. With default_base one
// more slot is kept for the caller to fill.
bool read_defs(obk_handle* h, bool default_base, unsigned max_other) {
  elf_file_data* t = elf_tdata(h);
  const elf_section_header* hdr = &t->dynverdef_hdr;
  auto clear = [&]() {
    t->verdef = nullptr;
    t->cverdefs = 0;
    return false;
  };
  auto invalid = [&]() {
    _obk_error_report("%pB: .gnu.version_d invalid entry", h);
    obk_set_error(OBK_ERR_BAD_VALUE);
    return clear();
  };
  if (hdr->sh_info == 0 || hdr->sh_size < ELF_VERDEF_SIZE) return invalid();
  std::vector<uint8_t> block;
  if (!read_block(h, hdr, &block)) return clear();

  // First pass: the records' indices and links.
  unsigned maxidx = 0;
  uint64_t off = 0;
  for (unsigned i = 0; i < hdr->sh_info; ++i) {
    if (!fits(off, ELF_VERDEF_SIZE, block)) return invalid();
    elf_version_def def;
    _obk_elf_verdef_from_file(h, block.data() + off, &def);
    // Index zero is refused because slots are numbered from index - 1. The mask drops the hidden
    // bit, which is no part of the index.
    if ((def.vd_ndx & ELF_VERSYM_VERSION) == 0) return invalid();
    maxidx = std::max<unsigned>(maxidx, def.vd_ndx & ELF_VERSYM_VERSION);
    if (def.vd_next == 0) break;
    if (def.vd_next > block.size() - ELF_VERDEF_SIZE - off) return invalid();
    off += def.vd_next;
  }
  // The base gets an index above those of definitions and needs alike: with highest indices 4 and
  // 6 the array has 7 slots and the base becomes version 7.
  if (default_base) maxidx = std::max(maxidx, max_other) + 1;

  t->verdef = static_cast<elf_version_def*>(
      obk_pool_zalloc_array(h, maxidx, sizeof(elf_version_def)));
  if (t->verdef == nullptr) return clear();
  t->cverdefs = maxidx;

  // Second pass: each record into its place, with its aux records.
  uint64_t records_left = block.size() / ELF_VERDAUX_SIZE;
  off = 0;
  // The same links were checked in the first pass, so the record positions are not tested again.
  for (unsigned i = 0; i < hdr->sh_info; ++i) {
    elf_version_def def;
    _obk_elf_verdef_from_file(h, block.data() + off, &def);
    const unsigned k = (def.vd_ndx & ELF_VERSYM_VERSION) - 1u;
    // When two records share an index, the later one replaces the earlier. Indices that no record
    // uses stay zeroed.
    elf_version_def* entry = &t->verdef[k];
    *entry = def;
    // The copy above brought along pointers that the converter never set; these lines and the
    // vd_nextdef line give them real values.
    entry->vd_owner = h;
    entry->vd_auxptr = nullptr;
    entry->vd_nodename = nullptr;
    if (def.vd_cnt != 0) {
      if (def.vd_aux > block.size() - ELF_VERDAUX_SIZE - off) return invalid();
      long n = walk_aux_chain(h, block, off + def.vd_aux, ELF_VERDAUX_SIZE, 4, def.vd_cnt);
      if (n < 0 || static_cast<uint64_t>(n) > records_left) return invalid();
      records_left -= static_cast<uint64_t>(n);
      entry->vd_auxptr = static_cast<elf_version_def_aux*>(
          obk_pool_zalloc_array(h, static_cast<uint32_t>(n), sizeof(elf_version_def_aux)));
      if (entry->vd_auxptr == nullptr) return clear();
      uint64_t aoff = off + def.vd_aux;
      for (long j = 0; j < n; ++j) {
        elf_version_def_aux* aux = &entry->vd_auxptr[j];
        _obk_elf_verdaux_from_file(h, block.data() + aoff, aux);
        aux->vda_nodename = string_at(h, hdr, aux->vda_name);
        if (aux->vda_nodename == nullptr) return invalid();
        aux->vda_nextptr = j + 1 < n ? &entry->vd_auxptr[j + 1] : nullptr;
        aoff += aux->vda_next;
      }
      // As with the needs, the count is cut down to the records that exist.
      entry->vd_cnt = static_cast<uint16_t>(n);
      // The first aux record holds the version's own name; further ones name the versions it
      // inherits from.
      entry->vd_nodename = entry->vd_auxptr[0].vda_nodename;
    }
    // Leads to the slot of the next higher index, which need not be the record that follows in the
    // file.
    entry->vd_nextdef = def.vd_next != 0 && k + 1 < maxidx ? &t->verdef[k + 1] : nullptr;
    if (def.vd_next == 0) break;
    off += def.vd_next;
  }
  return true;
}

}  // namespace

// Loads whichever version sections the file has. With default_base it also adds a definition named
// after dt_name in the last slot, even when the file defines no versions.
bool _obk_elf_read_version_tables(obk_handle* h, bool default_base) {
  elf_file_data* t = elf_tdata(h);
  unsigned max_other = 0;
  if (t->dynverref_section != 0 && !read_needs(h, &max_other)) return false;

  if (t->dynverdef_section != 0) {
    if (!read_defs(h, default_base, max_other)) return false;
  } else if (default_base) {
    // Leaves room for the base above every needed index: a highest index of 5 gives 6 slots and
    // base version 6, and there are never fewer than 3.
    unsigned count = max_other < 3 ? 3 : max_other + 1;
    t->verdef = static_cast<elf_version_def*>(
        obk_pool_zalloc_array(h, count, sizeof(elf_version_def)));
    if (t->verdef == nullptr) {
      t->cverdefs = 0;
      return false;
    }
    t->cverdefs = count;
  }

  if (default_base) {
    elf_version_def* base = t->cverdefs != 0 ? &t->verdef[t->cverdefs - 1] : nullptr;
    elf_version_def_aux* aux =
        base != nullptr && t->dt_name != nullptr
            ? static_cast<elf_version_def_aux*>(obk_pool_zalloc(h, sizeof(elf_version_def_aux)))
            : nullptr;
    // Without a dt_name there is nothing to call the base, so the definitions are dropped and the
    // call fails; the needs already read stay in place.
    if (aux == nullptr) {
      t->verdef = nullptr;
      t->cverdefs = 0;
      return false;
    }
    base->vd_version = 1;
    base->vd_ndx = static_cast<uint16_t>(t->cverdefs);
    base->vd_cnt = 1;
    base->vd_owner = h;
    base->vd_nodename = t->dt_name;
    aux->vda_nodename = t->dt_name;
    base->vd_auxptr = aux;
  }
  return true;
}

// Returns null when the file has no version data, and *hidden is then left untouched. The symbol
// must be an elf_symbol. A version of 0x8002 is split into the hidden flag and index 2.
const char* _obk_elf_symbol_version_string(obk_handle* h, obk_symbol* symbol, bool* hidden) {
  elf_file_data* t = elf_tdata(h);
  if (t == nullptr || t->dynversym_section == 0 ||
      (t->dynverdef_section == 0 && t->dynverref_section == 0))
    return nullptr;
  const uint16_t version = reinterpret_cast<elf_symbol*>(symbol)->version;
  *hidden = (version & ELF_VERSYM_HIDDEN) != 0;
  const unsigned index = version & ELF_VERSYM_VERSION;
  if (index == 0) return "";
  // Index 1 is the file itself unless a definition without the base flag holds that slot.
  if (index == 1 && (t->verdef == nullptr || t->verdef[0].vd_flags == VER_FLG_BASE))
    return "Base";
  // Definitions are tried before needs. The result may be null when the slot belongs to an index
  // that no record filled.
  if (index <= t->cverdefs) return t->verdef[index - 1].vd_nodename;
  const char* found = nullptr;
  for (unsigned i = 0; i < t->cverrefs; ++i) {
    const elf_version_need* need = &t->verref[i];
    for (unsigned j = 0; j < need->vn_cnt && need->vn_auxptr != nullptr; ++j)
      if (need->vn_auxptr[j].vna_other == index) {
        found = need->vn_auxptr[j].vna_nodename;
        // Leaves just the inner loop, so if several needs carry the same index, the last one gives
        // the name.
        break;
      }
  }
  return found != nullptr ? found : "<corrupt>";
}
