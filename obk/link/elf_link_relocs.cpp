// Relocations in an ELF link: a section's REL and RELA records read into
// internal records (checked against the file's symbol table), records
// written into the relocation sections of the output, and the
// check-relocations pass that hands every input section's records to the
// back end.
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "obk/elf/elf_read.h"
#include "obk/link/elf_link.h"

namespace {

// Loading turns a section's external relocation records into one array of internal ones, REL
// records first and RELA records behind them, and either caches the array in the section's ELF
// data or hands it to the caller. The scan loads the records of an input file section by section,
// gives them to the back end's check_relocs and frees what was not cached. Writing goes the other
// way through the back end's swap functions: the final link's writer and the append helpers each
// keep a running record count that says where the next record goes.
constexpr const char* kSource = "obk/elflink";

// A missing header or a zero entry size counts as no records, which also avoids a division by
// zero. A partial entry at the end is dropped: 20 bytes of 8-byte entries give 2.
uint32_t header_entries(const elf_section_header* hdr) {
  return hdr != nullptr && hdr->sh_entsize != 0 ? hdr->sh_size / hdr->sh_entsize : 0;
}

// Reads one relocation header's records into external and internal.
bool read_one_header(obk_handle* h, obk_section* s, const elf_section_header* hdr,
                     uint8_t* external, elf_internal_rela* internal) {
  const obk_elf_backend_data* bed = get_elf_backend_data(h);
  if (!elf_read::range_in_file(h, hdr->sh_offset, hdr->sh_size)) {
    obk_set_error(OBK_ERR_TRUNCATED);
    return false;
  }
  if (!elf_read::read_at(h, hdr->sh_offset, external, hdr->sh_size)) {
    // An error that is already set is kept; truncation is reported only when there is none.
    if (obk_current_error() == OBK_ERR_NONE) obk_set_error(OBK_ERR_TRUNCATED);
    return false;
  }
  void (*swap_in)(obk_handle*, const uint8_t*, elf_internal_rela*);
  // The entry size alone picks the decoder, whichever header the caller passed. A size that fits
  // neither format is refused, since the loop below steps by it.
  if (hdr->sh_entsize == bed->s->sizeof_rel) {
    swap_in = bed->s->swap_reloc_in;
  } else if (hdr->sh_entsize == bed->s->sizeof_rela) {
    swap_in = bed->s->swap_reloca_in;
  } else {
    obk_set_error(OBK_ERR_WRONG_FORMAT);
    return false;
  }
  const elf_section_header* symtab = &elf_tdata(h)->symtab_hdr;
  const uint32_t nsyms = symtab->sh_entsize != 0 ? symtab->sh_size / symtab->sh_entsize : 0;
  const uint32_t count = header_entries(hdr);
  for (uint32_t i = 0; i < count; ++i) {
    elf_internal_rela* r = &internal[i];
    swap_in(h, external + uint64_t{i} * hdr->sh_entsize, r);
    // The symbol index is the upper 24 bits of r_info and the type the low 8: 0x503 is symbol 5,
    // type 3.
    const uint32_t index = r->r_info >> 8;
    // With 4 symbols, indexes 0 to 3 pass and 4 is refused. Without a symbol table only index 0
    // passes, which ELF uses for "no symbol".
    if (nsyms > 0) {
      if (index >= nsyms) {
        _obk_error_report(
            "%pB: bad reloc symbol index (%#llx >= %#lx) for offset %#llx in section `%pA'", h,
            static_cast<unsigned long long>(index), static_cast<unsigned long>(nsyms),
            static_cast<unsigned long long>(r->r_offset), s);
        obk_set_error(OBK_ERR_BAD_VALUE);
        return false;
      }
    } else if (index != 0) {
      _obk_error_report(
          "%pB: non-zero symbol index (%#llx) for offset %#llx in section `%pA' when the "
          "object file has no symbol table",
          h, static_cast<unsigned long long>(index),
          static_cast<unsigned long long>(r->r_offset), s);
      obk_set_error(OBK_ERR_BAD_VALUE);
      return false;
    }
  }
  return true;
}

}  // namespace

// Null means either no records or a failure, so a caller that must tell them apart checks
// reloc_count first. A buffer passed as internal must hold reloc_count records, and one passed as
// external the bytes of both headers. With keep set the result is cached in the section's data, a
// caller's own buffer included, which must then live as long as that data. Without keep, an array
// allocated here is the caller's to free.
elf_internal_rela* _obk_elf_link_load_relocs(obk_handle* h, obk_section* s, void* external,
                                             elf_internal_rela* internal, bool keep) {
  elf_section_info* esd = elf_section_data(s);
  if (esd == nullptr) return nullptr;
  if (esd->relocs != nullptr) return esd->relocs;
  if (s->reloc_count == 0) return nullptr;

  const elf_section_header* rel_hdr = esd->rel.hdr;
  const elf_section_header* rela_hdr = esd->rela.hdr;
  // A section may have both headers: 3 REL and 2 RELA records need a reloc_count of 5.
  const uint32_t rel_count = header_entries(rel_hdr);
  const uint32_t rela_count = header_entries(rela_hdr);
  // The records go behind one another in buffers sized by the section's
  // count: headers that say otherwise would overrun them.
  if (uint64_t{rel_count} + rela_count != s->reloc_count) {
    obk_set_error(OBK_ERR_BAD_VALUE);
    return nullptr;
  }
  const uint64_t ext_size = (rel_hdr != nullptr ? uint64_t{rel_hdr->sh_size} : 0) +
                            (rela_hdr != nullptr ? uint64_t{rela_hdr->sh_size} : 0);
  // The bytes must be in the file before any memory is asked for them.
  for (const elf_section_header* hdr : {rel_hdr, rela_hdr})
    if (hdr != nullptr && !elf_read::range_in_file(h, hdr->sh_offset, hdr->sh_size)) {
      obk_set_error(OBK_ERR_TRUNCATED);
      return nullptr;
    }

  elf_internal_rela* records = internal;
  bool records_from_pool = false;
  if (records == nullptr) {
    if (keep) {
      records = static_cast<elf_internal_rela*>(
          obk_pool_alloc_array(h, s->reloc_count, sizeof(elf_internal_rela)));
      records_from_pool = true;
    } else {
      records = static_cast<elf_internal_rela*>(
          obk_checked_malloc_array(s->reloc_count, sizeof(elf_internal_rela)));
    }
    if (records == nullptr) return nullptr;
  }
  auto* ext = static_cast<uint8_t*>(external);
  bool ext_ours = false;
  if (ext == nullptr && ext_size != 0) {
    ext = static_cast<uint8_t*>(obk_checked_malloc(static_cast<uint32_t>(ext_size)));
    ext_ours = true;
  }
  // Undoes only what this call allocated, each block by the means it came from; buffers passed in
  // by the caller are left alone.
  auto release = [&] {
    if (ext_ours) std::free(ext);
    if (records != internal) {
      if (records_from_pool)
        obk_pool_release(h, records);
      else
        std::free(records);
    }
  };
  if (ext == nullptr && ext_size != 0) {
    release();
    return nullptr;
  }

  bool ok = true;
  if (rel_hdr != nullptr && rel_count != 0)
    ok = read_one_header(h, s, rel_hdr, ext, records);
  // The RELA part starts where the REL part ends, in bytes and in records. After a REL header of
  // 24 bytes with 8-byte entries, its bytes go to ext + 24 and its records to records + 3.
  if (ok && rela_hdr != nullptr && rela_count != 0)
    ok = read_one_header(h, s, rela_hdr, ext + (rel_hdr != nullptr ? rel_hdr->sh_size : 0),
                         records + rel_count);
  if (!ok) {
    release();
    return nullptr;
  }
  if (ext_ours) std::free(ext);
  // The cache is filled only after every record has passed its checks, so a failed load leaves
  // nothing behind for later calls to find.
  if (keep) esd->relocs = records;
  return records;
}

bool _obk_elf_link_write_relocs(obk_handle* output, obk_section* input_section,
                                elf_section_header* input_rel_hdr, elf_internal_rela* relocs,
                                obk_elf_link_hash_entry**) {
  obk_section* osec = input_section->output_section;
  const obk_elf_backend_data* bed = get_elf_backend_data(output);
  elf_section_info* esdo = elf_section_data(osec);
  elf_reloc_header_data* out;
  void (*swap_out)(obk_handle*, const elf_internal_rela*, uint8_t*);
  // The output header is chosen by entry size, REL before RELA, so the input's records keep their
  // format in the output.
  if (esdo->rel.hdr != nullptr && esdo->rel.hdr->sh_entsize == input_rel_hdr->sh_entsize) {
    out = &esdo->rel;
    swap_out = bed->s->swap_reloc_out;
  } else if (esdo->rela.hdr != nullptr &&
             esdo->rela.hdr->sh_entsize == input_rel_hdr->sh_entsize) {
    out = &esdo->rela;
    swap_out = bed->s->swap_reloca_out;
  } else {
    _obk_error_report("%pB: relocation size mismatch in %pB section %pA", output,
                      input_section->owner, input_section);
    obk_set_error(OBK_ERR_WRONG_FORMAT);
    return false;
  }
  const uint32_t entsize = input_rel_hdr->sh_entsize;
  // With 3 records already written, 2 more to come and 12-byte entries, sh_size must be at least
  // 60.
  const uint32_t count = header_entries(input_rel_hdr);
  // The final link sized the output's buffer for every record; records
  // that would not fit are a fault of that sizing, not written past it.
  if ((uint64_t{out->count} + count) * entsize > out->hdr->sh_size ||
      out->hdr->contents == nullptr) {
    _obk_assert_report(kSource, __LINE__);
    return false;
  }
  uint8_t* erel = out->hdr->contents + uint64_t{out->count} * entsize;
  const unsigned per = bed->s->int_rels_per_ext_rel;
  // One external record may stand for several internal ones; swap_out gets the first of each
  // group. With per at 3, external record 2 is made from relocs[6] onwards.
  for (uint32_t i = 0; i < count; ++i, erel += entsize) swap_out(output, &relocs[i * per], erel);
  // The next input section that goes to this output continues behind these records.
  out->count += count;
  return true;
}

namespace {

void append_record(obk_handle* output, obk_section* s, const elf_internal_rela* record,
                   bool rela) {
  const obk_elf_backend_data* bed = get_elf_backend_data(output);
  const uint32_t size = rela ? bed->s->sizeof_rela : bed->s->sizeof_rel;
  const uint64_t at = uint64_t{s->reloc_count} * size;
  // The count goes up before the fit is tested, so a refused record is counted too. With 2 records
  // of 12 bytes present, the new one goes to offset 24 and needs a size of at least 36.
  ++s->reloc_count;
  // A record past the end was not provided for when the section was sized;
  // it is reported and not written over what follows the contents.
  if (at + size > s->size || s->contents == nullptr) {
    _obk_assert_report(kSource, __LINE__);
    return;
  }
  if (rela)
    bed->s->swap_reloca_out(output, record, s->contents + at);
  else
    bed->s->swap_reloc_out(output, record, s->contents + at);
}

}  // namespace

// Nothing is returned: a record that does not fit shows only in the assertion report.
void _obk_elf_append_rela(obk_handle* output, obk_section* s, const elf_internal_rela* record) {
  append_record(output, s, record, true);
}

void _obk_elf_append_rel(obk_handle* output, obk_section* s, const elf_internal_rela* record) {
  append_record(output, s, record, false);
}

// True also covers inputs that need no check, such as shared libraries and files of another
// flavour. The first section that fails to load or to pass ends the scan with false.
bool _obk_elf_link_scan_relocs(obk_handle* input, obk_link_info* info) {
  obk_elf_link_hash_table* htab = obk_elf_link_table(info);
  if ((input->file_flags & OBK_FILE_DYNAMIC) != 0 || htab == nullptr) return true;
  if (input->target->flavour != obk_target_elf_flavour) return true;
  const obk_elf_backend_data* bed = get_elf_backend_data(input);
  if (bed->check_relocs == nullptr) return true;
  // The input's back end must be the one the link table was made for, going by their ids.
  if (static_cast<int>(elf_tdata(input)->object_id) != htab->table_id) return true;
  if (!bed->relocs_compatible(input->target, info->output_bfd->target)) return true;

  const bool strip_debug = info->strip == OBK_STRIP_DEBUGGER || info->strip == OBK_STRIP_ALL;
  for (obk_section* o = input->sections; o != nullptr; o = o->next) {
    if ((o->flags & OBK_SEC_RELOC) == 0 || (o->flags & OBK_SEC_EXCLUDE) != 0 ||
        o->reloc_count == 0)
      continue;
    // A section with no output section yet is still scanned; only one sent to the absolute section
    // is passed over.
    if (o->output_section != nullptr && obk_is_abs_section(o->output_section)) continue;
    if ((o->flags & OBK_SEC_DEBUGGING) != 0 && strip_debug) continue;
    elf_internal_rela* relocs =
        _obk_elf_link_load_relocs(input, o, nullptr, nullptr, info->keep_memory);
    // Sections without records were skipped above, so null can only be a failure here.
    if (relocs == nullptr) return false;
    bool ok = bed->check_relocs(input, info, o, relocs);
    // Records that are cached belong to the section and must stay. The others are freed before the
    // result is looked at, so that a failed check does not leak them.
    if (elf_section_data(o)->relocs != relocs) std::free(relocs);
    if (!ok) return false;
  }
  return true;
}
