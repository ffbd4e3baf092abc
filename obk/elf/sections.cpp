// ELF section headers to library sections: what each header type stands
// for, the library section made from a header, section groups, string
// tables, the links between sections, the special-section table and the
// maps between ELF indices and library sections.
#include <bit>
#include <cstdio>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "obk/core/hot_paths.h"
#include "obk/elf.h"
#include "obk/elf/elf_read.h"
#include "obk/elf/internal.h"
#include "obk/obk_symbols.h"

using namespace elfint;

namespace {

// Whether s begins with the literal prefix (every section made is tested
// against several, so without measuring either string).
template <size_t N>
[[gnu::always_inline]] inline bool starts_with(const char* s, const char (&prefix)[N]) {
  for (size_t i = 0; i + 1 < N; ++i)
    if (s[i] != prefix[i]) return false;
  return true;
}

// ---------------------------------------------------------------------------
// The nesting guard of obk_section_from_elf_header: beyond a few levels,
// every index being made is marked, and meeting a marked index again is a
// loop in the file's section dependencies.

unsigned g_nesting = 0;
// The handle whose groups are being read: a lookup nested in that reading
// finds no group rather than a half-filled table.
obk_handle* g_reading_groups = nullptr;

// Relocation headers made into sections of their own (see
// elfint::relocation_sections_made).
uint64_t g_relocation_sections_made = 0;

constexpr unsigned kUnmarkedDepth = 3;
// No file of sound structure makes sections this deep in one another; a
// longer chain of dependencies (each header naming the next) is refused as
// a loop would be, before it can exhaust the stack.
constexpr unsigned kMaxDepth = 64;

}  // namespace

uint64_t elfint::relocation_sections_made() { return g_relocation_sections_made; }

// ---------------------------------------------------------------------------
// Whether size more bytes of group or note contents may be read: all such
// contents together fit in the file unless headers share their bytes.
static bool contents_budget(obk_handle* abfd, uint64_t size) {
  elf_file_data* t = elf_tdata(abfd);
  int64_t filesize = obk_file_size(abfd);
  if (filesize > 0 && t->contents_read + size > static_cast<uint64_t>(filesize))
    return false;
  t->contents_read += size;
  return true;
}

// ---------------------------------------------------------------------------
// String tables.

[[gnu::noinline]] static uint8_t* load_string_section(obk_handle* abfd, unsigned shindex) {
  elf_file_data* t = elf_tdata(abfd);
  if (t->elf_sect_ptr == nullptr || shindex >= t->num_elf_sections)
    return nullptr;
  elf_section_header* hdr = t->elf_sect_ptr[shindex];
  if (hdr->contents != nullptr) return hdr->contents;

  if (hdr->sh_type != SHT_STRTAB && hdr->sh_type < SHT_LOOS) {
    _obk_error_report(
        "%pB: attempt to load strings from a non-string section (number %d)",
        abfd, static_cast<int>(shindex));
    return nullptr;
  }
  uint32_t size = hdr->sh_size;
  int64_t filesize = obk_file_size(abfd);
  if (size == 0 || size == 0xffffffffu ||
      (filesize > 0 && uint64_t{size} > uint64_t(filesize)) ||
      obk_seek(abfd, hdr->sh_offset, SEEK_SET) != 0)
    return nullptr;
  // A table that ends with its NUL is read where it lies in the file's map
  // (a file being read): the names are touched only as they are used.
  if (abfd->direction == OBK_READ_DIRECTION) {
    const uint8_t* view = _obk_file_view(abfd, static_cast<int64_t>(hdr->sh_offset), size);
    if (view != nullptr && view[size - 1] == '\0') {
      hdr->contents = const_cast<uint8_t*>(view);
      return hdr->contents;
    }
  }
  auto buf = static_cast<uint8_t*>(obk_pool_alloc(abfd, size + 1));
  if (buf == nullptr) return nullptr;
  if (obk_read(buf, size, abfd) != static_cast<int64_t>(size)) {
    if (obk_current_error() != OBK_ERR_SYSTEM)
      obk_set_error(OBK_ERR_TRUNCATED);
    obk_pool_release(abfd, buf);
    hdr->sh_size = 0;
    return nullptr;
  }
  buf[size] = '\0';
  hdr->contents = buf;
  return buf;
}

// The report of an offset outside its string table (kept out of the way of
// the lookup, which runs for every section header).
[[gnu::noinline, gnu::cold]] static void report_bad_string_offset(
    obk_handle* abfd, unsigned shindex, unsigned strindex,
    const elf_section_header* hdr) {
  unsigned shstrndx = elf_tdata(abfd)->elf_header.e_shstrndx;
  const char* table_name;
  if (shindex == shstrndx && strindex == hdr->sh_name)
    table_name = ".shstrtab";
  else
    table_name = obk_elf_string_from_section(abfd, shstrndx, hdr->sh_name);
  _obk_error_report("%pB: invalid string offset %u >= %llu for section `%s'",
                    abfd, strindex,
                    static_cast<unsigned long long>(hdr->sh_size),
                    table_name != nullptr ? table_name : "(null)");
}

char* obk_elf_string_from_section(obk_handle* abfd, unsigned shindex,
                                  unsigned strindex) {
  // Offset 0 is the empty name in every string table, also where the table
  // named cannot be had.
  if (strindex == 0) return const_cast<char*>("");
  elf_file_data* t = elf_tdata(abfd);
  if (t->elf_sect_ptr == nullptr || shindex >= t->num_elf_sections)
    return nullptr;
  elf_section_header* hdr = t->elf_sect_ptr[shindex];
  if (hdr->contents == nullptr && load_string_section(abfd, shindex) == nullptr)
    return nullptr;
  if (strindex >= hdr->sh_size) {
    report_bad_string_offset(abfd, shindex, strindex, hdr);
    return nullptr;
  }
  return reinterpret_cast<char*>(hdr->contents) + strindex;
}

// ---------------------------------------------------------------------------
// Section groups.

// Reads every group of the file the first time a group member is met.
static bool read_groups(obk_handle* abfd) {
  elf_file_data* t = elf_tdata(abfd);
  unsigned shnum = t->num_elf_sections;
  unsigned count = 0;
  for (unsigned i = 0; i < shnum; ++i) {
    const elf_section_header* h = t->elf_sect_ptr[i];
    if (h->sh_type == SHT_GROUP && h->sh_size >= 8 && h->sh_entsize == 4 &&
        h->sh_size % 4 == 0)
      ++count;
  }
  if (count == 0) {
    t->num_group = -1;
    return true;
  }
  auto groups = static_cast<elf_section_header**>(
      obk_pool_zalloc_array(abfd, count, sizeof(elf_section_header*)));
  auto members = static_cast<elf_group_members*>(
      obk_pool_zalloc_array(abfd, count, sizeof(elf_group_members)));
  if (groups == nullptr || members == nullptr) return false;
  // Published before the group sections are made, so that a nested lookup
  // sees a count and does not start reading the groups again.
  t->group_sect_ptr = groups;
  t->group_members = members;
  t->num_group = static_cast<int>(count);

  unsigned kept = 0;
  for (unsigned i = 0; i < shnum && kept < count; ++i) {
    elf_section_header* shdr = t->elf_sect_ptr[i];
    if (!(shdr->sh_type == SHT_GROUP && shdr->sh_size >= 8 &&
          shdr->sh_entsize == 4 && shdr->sh_size % 4 == 0))
      continue;
    if (!obk_section_from_elf_header(abfd, i)) return false;
    shdr = t->elf_sect_ptr[i];

    uint32_t size = shdr->sh_size;
    uint8_t* contents = nullptr;
    // Contents the file cannot hold are refused before asking for memory.
    bool readable = elf_read::range_in_file(abfd, shdr->sh_offset, size) &&
                    contents_budget(abfd, size);
    if (readable) contents = static_cast<uint8_t*>(obk_pool_zalloc(abfd, size));
    if (contents == nullptr && readable) {
      _obk_error_report(
          "%pB: corrupt size field in group section header: %#llx", abfd,
          static_cast<unsigned long long>(size));
      obk_set_error(OBK_ERR_BAD_VALUE);
      --t->num_group;
      continue;
    }
    if (contents == nullptr || obk_seek(abfd, shdr->sh_offset, SEEK_SET) != 0 ||
        obk_read(contents, size, abfd) != static_cast<int64_t>(size)) {
      _obk_error_report(
          "%pB: invalid size field in group section header: %#llx", abfd,
          static_cast<unsigned long long>(size));
      obk_set_error(OBK_ERR_BAD_VALUE);
      --t->num_group;
      if (contents != nullptr) std::memset(contents, 0, size);
      shdr->contents = contents;
      continue;
    }
    shdr->contents = contents;

    unsigned words = size / 4;
    auto member = static_cast<unsigned*>(
        obk_pool_zalloc_array(abfd, words, sizeof(unsigned)));
    if (member == nullptr) return false;
    for (unsigned w = words - 1; w >= 1; --w) {
      unsigned idx = get32(abfd, contents + 4 * w);
      if (idx >= shnum || t->elf_sect_ptr[idx]->sh_type == SHT_GROUP) {
        _obk_error_report("%pB: invalid entry in SHT_GROUP section [%u]",
                          abfd, i);
        continue;
      }
      member[w] = idx;
      t->elf_sect_ptr[idx]->sh_flags |= SHF_GROUP;
    }
    uint32_t flags = get32(abfd, contents);
    if ((flags & GRP_COMDAT) && shdr->section != nullptr)
      shdr->section->flags |= OBK_SEC_LINK_ONCE;
    groups[kept] = shdr;
    members[kept] = {flags, words, member, 0};
    ++kept;
  }
  t->num_group = static_cast<int>(kept);
  if (kept == 0) {
    _obk_error_report("%pB: no valid group sections found", abfd);
    obk_set_error(OBK_ERR_BAD_VALUE);
    t->num_group = -1;
    return true;
  }

  // The map from sections to their groups spares each lookup a walk over
  // every group's members.
  auto map = static_cast<elf_group_map*>(obk_pool_zalloc(abfd, sizeof(elf_group_map)));
  if (map == nullptr) return false;
  map->start = static_cast<unsigned*>(obk_pool_zalloc_array(abfd, shnum + 1, sizeof(unsigned)));
  if (map->start == nullptr) return false;
  unsigned entries = 0;
  for (unsigned g = 0; g < kept; ++g)
    for (unsigned w = 1; w < members[g].count; ++w)
      if (members[g].member[w] != 0) {
        ++map->start[members[g].member[w] + 1];
        ++entries;
      }
  for (unsigned i = 0; i < shnum; ++i) map->start[i + 1] += map->start[i];
  map->group = static_cast<unsigned*>(obk_pool_alloc_array(abfd, entries, sizeof(unsigned)));
  map->word = static_cast<unsigned*>(obk_pool_alloc_array(abfd, entries, sizeof(unsigned)));
  if (entries != 0 && (map->group == nullptr || map->word == nullptr)) return false;
  std::vector<unsigned> fill(map->start, map->start + shnum);
  for (unsigned g = 0; g < kept; ++g)
    for (unsigned w = 1; w < members[g].count; ++w) {
      unsigned idx = members[g].member[w];
      if (idx == 0) continue;
      map->group[fill[idx]] = g;
      map->word[fill[idx]++] = w;
    }
  t->group_map = map;
  return true;
}

// The first word of a group whose member has a library section other than
// the one being made.
static unsigned first_made_member(elf_file_data* t, const elf_group_members* gm,
                                  const obk_section* newsect) {
  for (unsigned w = 1; w < gm->count; ++w) {
    unsigned idx = gm->member[w];
    if (idx == 0) continue;
    const obk_section* s = t->elf_sect_ptr[idx]->section;
    if (s != nullptr && s != newsect) return w;
  }
  return 0;
}

// A section of the given index now has a library section: every group that
// lists it has a made member there.
static void note_made_member(elf_file_data* t, unsigned shindex) {
  auto note = [](elf_group_members* gm, unsigned w) {
    if (gm->first_made == 0 || w < gm->first_made) gm->first_made = w;
  };
  if (t->group_map != nullptr) {
    const elf_group_map* map = t->group_map;
    for (unsigned k = map->start[shindex]; k < map->start[shindex + 1]; ++k)
      note(&t->group_members[map->group[k]], map->word[k]);
    return;
  }
  for (int g = 0; g < t->num_group; ++g) {
    elf_group_members* gm = &t->group_members[g];
    for (unsigned w = 1; w < gm->count; ++w)
      if (gm->member[w] == shindex) {
        note(gm, w);
        break;
      }
  }
}

static void remove_group(elf_file_data* t, unsigned i) {
  for (unsigned j = i + 1; j < static_cast<unsigned>(t->num_group); ++j) {
    t->group_sect_ptr[j - 1] = t->group_sect_ptr[j];
    t->group_members[j - 1] = t->group_members[j];
  }
  if (--t->num_group == 0) t->num_group = -1;
  t->group_map = nullptr;  // its places no longer hold
  if (t->group_search_offset >= static_cast<unsigned>(t->num_group > 0 ? t->num_group : 1))
    t->group_search_offset = 0;
}

// Finds the group of a section being made and links it in.
static bool setup_group(obk_handle* abfd, unsigned shindex,
                        obk_section* newsect) {
  elf_file_data* t = elf_tdata(abfd);
  if (g_reading_groups == abfd) {
    _obk_error_report("%pB: no group info for section '%pA'", abfd, newsect);
    return false;
  }
  if (t->num_group == 0) {
    g_reading_groups = abfd;
    bool ok = read_groups(abfd);
    g_reading_groups = nullptr;
    if (!ok) return false;
    // Sections made before the groups were read count as made members.
    for (int g = 0; g < t->num_group; ++g)
      t->group_members[g].first_made =
          first_made_member(t, &t->group_members[g], newsect);
  }

  bool found = false;
  if (t->num_group > 0) {
    unsigned num = static_cast<unsigned>(t->num_group);
    // With the map, the group the search would reach first is found among
    // those that list the section: the first at or after the search start,
    // else the first of all.  Without it every group is tried in turn.
    unsigned steps = num, from = t->group_search_offset, map_word = 0;
    if (t->group_map != nullptr) {
      const elf_group_map* map = t->group_map;
      steps = 0;
      unsigned lo = map->start[shindex], hi = map->start[shindex + 1];
      if (lo < hi) {
        unsigned pick = lo;
        for (unsigned k = lo; k < hi; ++k)
          if (map->group[k] >= from) {
            pick = k;
            break;
          }
        steps = 1;
        from = map->group[pick];
        map_word = map->word[pick];
      }
    }
    for (unsigned step = 0; step < steps && t->num_group > 0; ++step) {
      unsigned i = (from + step) % num;
      if (i >= static_cast<unsigned>(t->num_group)) break;
      elf_section_header* shdr = t->group_sect_ptr[i];
      elf_group_members* gm = &t->group_members[i];
      if (shdr == nullptr || shdr->contents == nullptr || shdr->sh_size < 4 ||
          gm->member == nullptr) {
        if (shdr != nullptr && shdr->section != nullptr)
          _obk_error_report("%pB: group section '%pA' has no contents", abfd,
                            shdr->section);
        remove_group(t, i);
        obk_set_error(OBK_ERR_BAD_VALUE);
        break;
      }
      unsigned listed = 0;
      if (map_word != 0 && gm->member[map_word] == shindex) {
        listed = map_word;
      } else {
        for (unsigned w = 1; w < gm->count && listed == 0; ++w)
          if (gm->member[w] == shindex) listed = w;
      }
      if (listed == 0) continue;

      elf_section_info* nsd = elf_section_data(newsect);
      obk_section* other = nullptr;
      if (gm->first_made != 0) {
        other = t->elf_sect_ptr[gm->member[gm->first_made]]->section;
        if (other == newsect) other = nullptr;
      }
      if (other != nullptr) {
        elf_section_info* osd = elf_section_data(other);
        nsd->group.name = osd->group.name;
        nsd->next_in_group = osd->next_in_group;
        osd->next_in_group = newsect;
      } else {
        unsigned link = shdr->sh_link;
        if (link >= t->num_elf_sections ||
            t->elf_sect_ptr[link]->sh_type != SHT_SYMTAB ||
            !obk_section_from_elf_header(abfd, link))
          return false;
        // The group's name is that of its identifying symbol, in the
        // file's symbol table (a second table named here was ignored).
        elf_section_header* symhdr = &t->symtab_hdr;
        if (shdr->sh_info >= symhdr->sh_size / sizeof(elf32_external_sym))
          return false;
        elf_raw_symbol isym;
        elf32_external_sym esym;
        elf_external_sym_shndx eshndx;
        if (obk_elf_get_elf_syms(abfd, symhdr, 1, shdr->sh_info, &isym, &esym,
                                 &eshndx) == nullptr)
          return false;
        const char* gname = obk_elf_sym_name(abfd, symhdr, &isym, nullptr);
        nsd->group.name = gname;
        nsd->next_in_group = newsect;
      }
      if (shdr->section != nullptr)
        elf_section_data(shdr->section)->next_in_group = newsect;
      note_made_member(t, shindex);
      t->group_search_offset = i;
      found = true;
      break;
    }
  }
  if (!found || elf_section_data(newsect)->group.name == nullptr) {
    _obk_error_report("%pB: no group info for section '%pA'", abfd, newsect);
    return false;
  }
  return true;
}

bool _obk_elf_setup_section_links(obk_handle* abfd) {
  elf_file_data* t = elf_tdata(abfd);
  const obk_elf_backend_data* bed = get_elf_backend_data(abfd);
  bool result = true;

  for (obk_section* s = abfd->sections; s != nullptr; s = s->next) {
    elf_section_info* esd = elf_section_data(s);
    if (esd == nullptr) continue;
    const elf_section_header* hdr = &esd->this_hdr;
    if (hdr->sh_flags & SHF_LINK_ORDER) {
      if (hdr->sh_link != 0) {
        obk_section* linksec = obk_section_from_elf_index(abfd, hdr->sh_link);
        if (linksec == nullptr) {
          _obk_error_report("%pB: sh_link [%d] in section `%pA' is incorrect",
                            abfd, static_cast<int>(hdr->sh_link), s);
          return false;
        }
        esd->linked_to = linksec;
      } else {
        bed->link_order_error_handler(
            "%pB: warning: sh_link not set for section `%pA'", abfd, s);
      }
    } else if (hdr->sh_type == SHT_GROUP && esd->next_in_group == nullptr) {
      _obk_error_report(
          "%pB: SHT_GROUP section [index %d] has no SHF_GROUP sections", abfd,
          esd->this_idx);
      return false;
    }
  }

  for (int i = 0; i < t->num_group; ++i) {
    elf_section_header* shdr = t->group_sect_ptr[i];
    const elf_group_members* gm = &t->group_members[i];
    if (shdr == nullptr || shdr->section == nullptr ||
        shdr->contents == nullptr || gm->member == nullptr) {
      _obk_error_report("%pB: section group entry number %u is corrupt", abfd,
                        static_cast<unsigned>(i));
      return false;
    }
    for (unsigned w = 1; w < gm->count; ++w) {
      unsigned idx = gm->member[w];
      if (idx == 0) continue;
      elf_section_header* mh = t->elf_sect_ptr[idx];
      if (mh->section != nullptr) {
        elf_section_data(mh->section)->sec_group = shdr->section;
      } else if (mh->sh_type != SHT_REL && mh->sh_type != SHT_RELA) {
        const char* name = obk_elf_string_from_section(
            abfd, t->elf_header.e_shstrndx, mh->sh_name);
        _obk_error_report(
            "%pB: unknown type [%#x] section `%s' in group [%pA]", abfd,
            mh->sh_type, name != nullptr ? name : "", shdr->section);
        result = false;
      }
    }
  }
  return result;
}

// The group name that the message formatter shows beside a section ("%pA"):
// known for members linked into a group.
static const char* group_name_for_messages(const obk_section* sec) {
  const elf_section_info* esd = elf_section_data(sec);
  if (esd == nullptr || esd->next_in_group == nullptr) return nullptr;
  return esd->group.name;
}

namespace {
// Registered when the library starts: this file is linked into every
// program that reads ELF files.
const bool group_name_reader_registered = [] {
  _obk_set_group_name_reader(group_name_for_messages);
  return true;
}();
}  // namespace

bool obk_elf_is_group_section(obk_handle*, const obk_section* sec) {
  const elf_section_info* esd = elf_section_data(sec);
  return esd != nullptr && esd->sec_group != nullptr;
}

// ---------------------------------------------------------------------------
// One library section from one header.

// Whether a section lies within a segment: by file offset for sections with
// contents, by address for SHT_NOBITS.
static bool section_in_segment(const elf_section_header* hdr,
                               const elf_program_header* p) {
  if (hdr->sh_type == SHT_NOBITS) {
    uint64_t start = hdr->sh_addr, end = start + hdr->sh_size;
    return start >= p->p_vaddr && end <= uint64_t{p->p_vaddr} + p->p_memsz &&
           (hdr->sh_size != 0 || start < uint64_t{p->p_vaddr} + p->p_memsz ||
            p->p_memsz == 0);
  }
  uint64_t start = static_cast<uint64_t>(hdr->sh_offset);
  uint64_t end = start + hdr->sh_size;
  return start >= p->p_offset && end <= uint64_t{p->p_offset} + p->p_filesz &&
         (hdr->sh_size != 0 || start < uint64_t{p->p_offset} + p->p_filesz ||
          p->p_filesz == 0);
}

// A debugging section of a handle that asks for its debugging sections to
// be compressed or decompressed on output: the section's compression is set
// up now, and the section is marked to be renamed (".zdebug_" and
// ".debug_") when it is written.
static bool setup_debug_compression(obk_handle* abfd, obk_section* newsect,
                                    const char* name) {
  const uint32_t wants = abfd->file_flags;
  if (!(wants & (OBK_FILE_COMPRESS | OBK_FILE_DECOMPRESS))) return true;
  int header_size = 0;
  uint32_t uncompressed_size = 0;
  unsigned align_power = 0;
  bool compressed = obk_is_section_compressed_with_header(
      abfd, newsect, &header_size, &uncompressed_size, &align_power);
  bool decompress = compressed && (wants & OBK_FILE_DECOMPRESS);
  if (!decompress) {
    // Compressed again only when the form changes (ELF header or "ZLIB").
    bool gabi = (wants & OBK_FILE_COMPRESS_GABI) != 0;
    bool compress = newsect->size != 0 && (wants & OBK_FILE_COMPRESS) &&
                    header_size >= 0 && uncompressed_size > 0 &&
                    (!compressed || (header_size > 0) != gabi);
    if (!compress) return true;
    if (!_obk_prepare_section_compression(abfd, newsect)) {
      _obk_error_report(
          "%pB: unable to initialize compress status for section %s", abfd,
          name);
      return false;
    }
  } else if (!obk_init_section_decompress_status(abfd, newsect)) {
    _obk_error_report(
        "%pB: unable to initialize decompress status for section %s", abfd,
        name);
    return false;
  }
  // No handle of this library is a link input: the rename waits for output.
  newsect->flags |= OBK_SEC_ELF_RENAME;
  return true;
}

// The segments whose physical addresses give load addresses: none when no
// PT_LOAD has a physical address and at most one has contents (the load
// address then stays the address).
static bool find_lma_segments(obk_handle* abfd) {
  elf_file_data* t = elf_tdata(abfd);
  t->lma_segments_known = true;
  unsigned phnum = t->elf_header.e_phnum;
  unsigned nload = 0;
  bool use_segments = false;
  for (unsigned i = 0; i < phnum && !use_segments; ++i) {
    const elf_program_header* p = &t->phdr[i];
    if (p->p_type == PT_LOAD &&
        (p->p_paddr != 0 || (p->p_filesz != 0 && ++nload > 1)))
      use_segments = true;
  }
  if (!use_segments) return true;
  unsigned count = 0;
  for (unsigned i = 0; i < phnum; ++i)
    if (t->phdr[i].p_type == PT_LOAD || t->phdr[i].p_type == PT_TLS) ++count;
  t->lma_segments =
      static_cast<unsigned*>(obk_pool_alloc_array(abfd, count, sizeof(unsigned)));
  if (t->lma_segments == nullptr) return false;
  for (unsigned i = 0; i < phnum; ++i)
    if (t->phdr[i].p_type == PT_LOAD || t->phdr[i].p_type == PT_TLS)
      t->lma_segments[t->num_lma_segments++] = i;
  return true;
}

// A sound file has a handful of loadable segments.  Walks over the segments
// of a file that has thousands of them for thousands of sections stop once
// this many segments have been looked at; later sections keep their
// addresses as load addresses.
constexpr uint64_t kLmaWalkBudget = uint64_t{1} << 26;

static bool set_lma_from_segments(obk_handle* abfd,
                                  const elf_section_header* hdr,
                                  obk_section* newsect) {
  elf_file_data* t = elf_tdata(abfd);
  if (!t->lma_segments_known && !find_lma_segments(abfd)) return false;
  if (t->lma_walk_steps > kLmaWalkBudget) return true;
  t->lma_walk_steps += t->num_lma_segments;
  for (unsigned k = 0; k < t->num_lma_segments; ++k) {
    const elf_program_header* p = &t->phdr[t->lma_segments[k]];
    if (!(p->p_type == PT_LOAD || (hdr->sh_flags & SHF_TLS)) ||
        !section_in_segment(hdr, p))
      continue;
    if (!(newsect->flags & OBK_SEC_LOAD))
      newsect->lma = p->p_paddr + hdr->sh_addr - p->p_vaddr;
    else
      newsect->lma =
          p->p_paddr + static_cast<uint32_t>(hdr->sh_offset) - p->p_offset;
    // A segment that holds the section's whole address range settles it.
    if (hdr->sh_addr >= p->p_vaddr &&
        uint64_t{hdr->sh_addr} + hdr->sh_size <= uint64_t{p->p_vaddr} + p->p_memsz)
      break;
  }
  return true;
}

bool _obk_elf_make_section_from_header(obk_handle* abfd,
                                       elf_section_header* hdr,
                                       const char* name, int shindex) {
  if (hdr->section != nullptr) return true;
  const obk_elf_backend_data* bed = get_elf_backend_data(abfd);
  elf_file_data* t = elf_tdata(abfd);

  obk_section* newsect = obk_section_create_with_flags(abfd, name, 0);
  if (newsect == nullptr) return false;
  hdr->section = newsect;
  if (hdr->sh_type == SHT_REL || hdr->sh_type == SHT_RELA) ++g_relocation_sections_made;
  elf_section_info* esd = elf_section_data(newsect);
  esd->this_hdr = *hdr;
  esd->this_idx = shindex;
  newsect->target_index = shindex;

  newsect->vma = hdr->sh_addr;
  newsect->lma = hdr->sh_addr;
  newsect->filepos = hdr->sh_offset;
  // As obk_section_set_size: the creation above already found the output
  // not begun.
  newsect->size = hdr->sh_size;
  newsect->alignment_power = obk_log2(hdr->sh_addralign);

  uint32_t flags = OBK_SEC_NO_FLAGS;
  if (hdr->sh_type != SHT_NOBITS) flags |= OBK_SEC_HAS_CONTENTS;
  if (hdr->sh_type == SHT_GROUP) flags |= OBK_SEC_GROUP;
  if (hdr->sh_flags & SHF_ALLOC) {
    flags |= OBK_SEC_ALLOC;
    if (hdr->sh_type != SHT_NOBITS) flags |= OBK_SEC_LOAD;
  }
  if (!(hdr->sh_flags & SHF_WRITE)) flags |= OBK_SEC_READONLY;
  if (hdr->sh_flags & SHF_EXECINSTR)
    flags |= OBK_SEC_CODE;
  else if (flags & OBK_SEC_LOAD)
    flags |= OBK_SEC_DATA;
  if (hdr->sh_flags & SHF_MERGE) {
    flags |= OBK_SEC_MERGE;
    newsect->entsize = hdr->sh_entsize;
  }
  if (hdr->sh_flags & SHF_STRINGS) flags |= OBK_SEC_STRINGS;
  if (hdr->sh_flags & SHF_TLS) flags |= OBK_SEC_THREAD_LOCAL;
  if (hdr->sh_flags & SHF_EXCLUDE) flags |= OBK_SEC_EXCLUDE;

  if ((hdr->sh_flags & SHF_GROUP) &&
      !setup_group(abfd, static_cast<unsigned>(shindex), newsect))
    return false;

  // Every name tested below begins with a dot.
  const bool dotted = name[0] == '.';
  if (dotted && !(flags & OBK_SEC_ALLOC)) {
    if (starts_with(name, ".debug") || starts_with(name, ".gnu.linkonce.wi.") ||
        starts_with(name, ".gdb_index") || starts_with(name, ".line") ||
        starts_with(name, ".stab") || starts_with(name, ".zdebug"))
      flags |= OBK_SEC_DEBUGGING;
  }
  if (dotted && starts_with(name, ".gnu.linkonce") &&
      elf_section_data(newsect)->group.name == nullptr)
    flags |= OBK_SEC_LINK_ONCE;

  if (bed->elf_backend_section_flags != nullptr &&
      !bed->elf_backend_section_flags(&flags, hdr))
    return false;
  newsect->flags |= flags;

  if (hdr->sh_type == SHT_NOTE && hdr->sh_size != 0) {
    // Notes that the file cannot hold fail like a failed read would, before
    // any memory is asked for them.
    if (!elf_read::range_in_file(abfd, hdr->sh_offset, hdr->sh_size)) {
      obk_set_error(OBK_ERR_TRUNCATED);
      return false;
    }
    // Past the file's size in note bytes, headers are naming bytes that
    // were read already: their notes are not walked again.
    if (contents_budget(abfd, hdr->sh_size)) {
      uint8_t* contents = nullptr;
      if (!obk_section_read_whole(abfd, newsect, &contents)) return false;
      // A fault in the notes stops their walk, not the reading of the file.
      _obk_elf_read_note_buffer(abfd, contents, hdr->sh_size, hdr->sh_offset,
                                hdr->sh_addralign);
      free(contents);
    }
  }

  if ((flags & OBK_SEC_ALLOC) && t->phdr != nullptr &&
      !set_lma_from_segments(abfd, hdr, newsect))
    return false;

  if ((newsect->flags & OBK_SEC_DEBUGGING) &&
      (abfd->file_flags & (OBK_FILE_COMPRESS | OBK_FILE_DECOMPRESS)) &&
      (starts_with(name, ".debug_") || starts_with(name, ".zdebug_")))
    return setup_debug_compression(abfd, newsect, name);
  return true;
}

// Reading takes any alignment, rounded up to a power of two, so that a
// damaged file can still be looked at; a copy or a link would lay the
// section out on that rounded boundary instead (2^30 for 0x20000001, a
// file of gigabytes), so they take powers of two only (0 counts as 1).
bool _obk_elf_section_alignment_valid(obk_handle* abfd, obk_section* sec) {
  const elf_section_info* esd = elf_section_data(sec);
  if (esd == nullptr) return true;
  const uint32_t align = esd->this_hdr.sh_addralign;
  if ((align & (align - 1)) == 0) return true;
  _obk_error_report("%pB: alignment %#x of section `%pA' is not a power of 2", abfd,
                    static_cast<unsigned>(align), sec);
  obk_set_error(OBK_ERR_BAD_VALUE);
  return false;
}

bool _obk_elf_input_alignments_valid(obk_handle* abfd) {
  if (abfd->format != obk_object || (abfd->file_flags & OBK_FILE_DYNAMIC) != 0) return true;
  for (obk_section* s = abfd->sections; s != nullptr; s = s->next)
    if (!_obk_elf_section_alignment_valid(abfd, s)) return false;
  return true;
}

// ---------------------------------------------------------------------------
// What each header stands for.

// The header index of the file, made the first time it is asked for from
// the sh_link and type fields as they are then.
static elf_header_index* header_index(obk_handle* abfd) {
  elf_file_data* t = elf_tdata(abfd);
  if (t->header_index != nullptr) return t->header_index;
  unsigned num = t->num_elf_sections;
  auto x = static_cast<elf_header_index*>(
      obk_pool_zalloc(abfd, sizeof(elf_header_index)));
  if (x == nullptr) return nullptr;
  x->users_start = static_cast<unsigned*>(
      obk_pool_zalloc_array(abfd, num + 1, sizeof(unsigned)));
  x->users = static_cast<unsigned*>(
      obk_pool_zalloc_array(abfd, num, sizeof(unsigned)));
  if (x->users_start == nullptr || x->users == nullptr) return nullptr;
  for (unsigned i = 1; i < num; ++i) {
    const elf_section_header* h = t->elf_sect_ptr[i];
    if (h->sh_link < num) ++x->users_start[h->sh_link + 1];
    if (h->sh_type == SHT_SYMTAB || h->sh_type == SHT_DYNSYM) {
      ++x->symtab_count;
      x->last_symtab = i;
    }
    if (h->sh_type == SHT_DYNSYM && x->first_dynsym == 0) x->first_dynsym = i;
  }
  for (unsigned i = 0; i < num; ++i) x->users_start[i + 1] += x->users_start[i];
  std::vector<unsigned> fill(x->users_start, x->users_start + num);
  for (unsigned i = 1; i < num; ++i) {
    unsigned link = t->elf_sect_ptr[i]->sh_link;
    if (link < num) x->users[fill[link]++] = i;
  }
  t->header_index = x;
  return x;
}

// The header types that become a section and nothing else.
static bool made_as_is(uint32_t type) {
  switch (type) {
    case SHT_PROGBITS:
    case SHT_HASH:
    case SHT_NOTE:
    case SHT_NOBITS:
    case SHT_INIT_ARRAY:
    case SHT_FINI_ARRAY:
    case SHT_PREINIT_ARRAY:
    case SHT_GNU_HASH:
    case SHT_GNU_LIBLIST:
      return true;
    default:
      return false;
  }
}

// A header met again (as the link or the target of a relocation header)
// that was made into its section, or filed as the symbol table, already:
// its name was read then, and nothing more would change.
[[gnu::always_inline]] inline static bool handled_already(const elf_file_data* t,
                                                          unsigned shindex) {
  const elf_section_header* hdr = t->elf_sect_ptr[shindex];
  return (hdr->section != nullptr && made_as_is(hdr->sh_type)) ||
         (hdr->sh_type == SHT_SYMTAB && t->symtab_section == shindex);
}

// Whether obk_section_from_elf_header of an index (in range) made from a
// header being handled now would return true at once: its header was
// handled already, and the call would be shallow enough that the nesting
// guard marks nothing.
[[gnu::always_inline]] inline static bool made_already(const elf_file_data* t,
                                                       unsigned shindex) {
  return g_nesting + 1 <= kUnmarkedDepth && handled_already(t, shindex);
}

static bool symtab_checks(elf_section_header* hdr) {
  if (hdr->sh_entsize != sizeof(elf32_external_sym)) return false;
  if (uint64_t{hdr->sh_info} * hdr->sh_entsize > hdr->sh_size) {
    if (hdr->sh_size != 0) return false;
    hdr->sh_info = 0;
  }
  return true;
}

namespace {

// One header being read, and what every kind of header needs of its file.
struct header_reading {
  obk_handle* abfd;
  elf_file_data* t;
  const obk_elf_backend_data* bed;
  elf_section_header* hdr;  // the file's own record of the header
  unsigned shindex;
  unsigned num_sec;
  const char* name = nullptr;
};

// The header, or the copy of it a field of the file now holds, becomes a
// library section.
bool make_section(const header_reading& r, elf_section_header* hdr) {
  return _obk_elf_make_section_from_header(r.abfd, hdr, r.name, static_cast<int>(r.shindex));
}

bool make_section(const header_reading& r) { return make_section(r, r.hdr); }

// A copy of the header goes into a field of the file, which the pointer
// array then names in its place.
void file_copy(const header_reading& r, elf_section_header* field) {
  *field = *r.hdr;
  r.t->elf_sect_ptr[r.shindex] = field;
}

// The dynamic section names its string table; a link that names something
// else is taken from the dynamic symbol table.
bool read_dynamic(const header_reading& r) {
  elf_file_data* t = r.t;
  elf_section_header* hdr = r.hdr;
  if (!make_section(r)) return false;
  if (hdr->sh_link >= r.num_sec) {
    // SHN_BEFORE and SHN_AFTER only make sense for a few machines.
    return (r.bed->arch == 5 || r.bed->arch == obk_arch_i386) &&
           (hdr->sh_link == SHN_BEFORE || hdr->sh_link == SHN_AFTER);
  }
  if (t->elf_sect_ptr[hdr->sh_link] == nullptr) return false;
  if (t->elf_sect_ptr[hdr->sh_link]->sh_type == SHT_STRTAB) return true;
  unsigned dynlink = 0;
  bool known = false;
  if (t->dynsymtab_section != 0) {
    dynlink = t->dynsymtab_hdr.sh_link;
    known = true;
  } else {
    elf_header_index* x = header_index(r.abfd);
    if (x == nullptr) return false;
    if (x->first_dynsym != 0) {
      dynlink = t->elf_sect_ptr[x->first_dynsym]->sh_link;
      known = true;
    }
  }
  if (known) {
    hdr->sh_link = dynlink;
    if (hdr->section != nullptr) elf_section_data(hdr->section)->this_hdr.sh_link = dynlink;
  }
  return true;
}

// The extended-index table that belongs to the symbol table just filed:
// one listed already, else the headers after it, then those before it.
bool read_symtab_shndx(const header_reading& r) {
  elf_file_data* t = r.t;
  const unsigned shindex = r.shindex;
  for (elf_shndx_entry* e = t->symtab_shndx_list; e != nullptr; e = e->next)
    if (e->hdr.sh_link == shindex) return obk_section_from_elf_header(r.abfd, e->ndx);
  for (unsigned i = shindex + 1; i < r.num_sec; ++i)
    if (t->elf_sect_ptr[i]->sh_type == SHT_SYMTAB_SHNDX && t->elf_sect_ptr[i]->sh_link == shindex)
      return obk_section_from_elf_header(r.abfd, i);
  for (unsigned i = 1; i < shindex; ++i)
    if (t->elf_sect_ptr[i]->sh_type == SHT_SYMTAB_SHNDX && t->elf_sect_ptr[i]->sh_link == shindex)
      return obk_section_from_elf_header(r.abfd, i);
  return true;
}

// What becomes of a symbol table header met: it is the table filed already
// or a second one (ignored), it is refused, or it is now filed.
enum class table_filing { done, refused, filed };

table_filing file_symbol_table(const header_reading& r, unsigned* section,
                               elf_section_header* field, bool dynamic) {
  if (*section == r.shindex) return table_filing::done;
  if (!symtab_checks(r.hdr)) return table_filing::refused;
  if (*section != 0) {
    if (dynamic)
      _obk_error_report(
          "%pB: warning: multiple dynamic symbol tables detected - "
          "ignoring the table in section %u",
          r.abfd, r.shindex);
    else
      _obk_error_report(
          "%pB: warning: multiple symbol tables detected - ignoring the "
          "table in section %u",
          r.abfd, r.shindex);
    return table_filing::done;
  }
  *section = r.shindex;
  file_copy(r, field);
  r.abfd->file_flags |= OBK_FILE_HAS_SYMS;
  return table_filing::filed;
}

bool read_symtab(const header_reading& r) {
  elf_file_data* t = r.t;
  const table_filing f = file_symbol_table(r, &t->symtab_section, &t->symtab_hdr, false);
  if (f != table_filing::filed) return f == table_filing::done;
  if ((r.hdr->sh_flags & SHF_ALLOC) && (r.abfd->file_flags & OBK_FILE_DYNAMIC) &&
      !make_section(r, &t->symtab_hdr))
    return false;
  return read_symtab_shndx(r);
}

bool read_dynsym(const header_reading& r) {
  elf_file_data* t = r.t;
  const table_filing f = file_symbol_table(r, &t->dynsymtab_section, &t->dynsymtab_hdr, true);
  if (f != table_filing::filed) return f == table_filing::done;
  return make_section(r, &t->dynsymtab_hdr);
}

// An extended-index table joins the file's list once.
bool list_symtab_shndx(const header_reading& r) {
  elf_file_data* t = r.t;
  for (elf_shndx_entry* e = t->symtab_shndx_list; e != nullptr; e = e->next)
    if (e->ndx == r.shindex) return true;
  auto entry = static_cast<elf_shndx_entry*>(obk_pool_zalloc(r.abfd, sizeof(elf_shndx_entry)));
  if (entry == nullptr) return false;
  entry->hdr = *r.hdr;
  entry->ndx = r.shindex;
  entry->next = t->symtab_shndx_list;
  t->symtab_shndx_list = entry;
  t->elf_sect_ptr[r.shindex] = &entry->hdr;
  return true;
}

// The string table of the dynamic symbol table is also a section.
bool file_dynstr(const header_reading& r) {
  file_copy(r, &r.t->dynstrtab_hdr);
  return make_section(r, &r.t->dynstrtab_hdr);
}

// A string table goes to the field of the table it serves: the section
// names, the symbol table or the dynamic symbol table; any other is an
// ordinary section.
bool read_strtab(const header_reading& r) {
  elf_file_data* t = r.t;
  const unsigned shindex = r.shindex;
  if (r.hdr->section != nullptr) return true;
  if (t->elf_header.e_shstrndx == shindex) {
    file_copy(r, &t->shstrtab_hdr);
    return true;
  }
  if (t->symtab_section != 0 && t->symtab_hdr.sh_link == shindex) {
    file_copy(r, &t->strtab_hdr);
    return true;
  }
  if (t->dynsymtab_section != 0 && t->dynsymtab_hdr.sh_link == shindex) return file_dynstr(r);
  // The string table of a symbol table not yet read: read that table
  // first, then file this one with it.
  if ((t->symtab_section == 0 || t->dynsymtab_section == 0) && r.num_sec >= 2) {
    elf_header_index* x = header_index(r.abfd);
    if (x == nullptr) return false;
    for (unsigned k = x->users_start[shindex]; k < x->users_start[shindex + 1]; ++k) {
      unsigned i = x->users[k];
      if (i == shindex) return false;
      if (!obk_section_from_elf_header(r.abfd, i)) return false;
      if (t->symtab_section == i) {
        file_copy(r, &t->strtab_hdr);
        return true;
      }
      if (t->dynsymtab_section == i) return file_dynstr(r);
    }
  }
  return make_section(r);
}

// The relocations become the target section's: its count, flags and file
// position.
bool attach_relocs(const header_reading& r, obk_section* target_sect) {
  elf_section_header* hdr = r.hdr;
  elf_section_info* esdt = elf_section_data(target_sect);
  elf_reloc_header_data* rd = hdr->sh_type == SHT_REL ? &esdt->rel : &esdt->rela;
  if (rd->hdr != nullptr) return false;
  // The header (the file's own record of it, which nothing else names)
  // is now the target's relocation header.
  rd->hdr = hdr;
  // The entry size is a power of two for REL (8): no division then.
  const uint32_t entsize = hdr->sh_entsize;
  const uint32_t entries = (entsize & (entsize - 1)) == 0
                               ? hdr->sh_size >> std::countr_zero(entsize)
                               : hdr->sh_size / entsize;
  target_sect->reloc_count += entries * r.bed->s->int_rels_per_ext_rel;
  target_sect->flags |= OBK_SEC_RELOC;
  target_sect->relocation = nullptr;
  target_sect->rel_filepos = hdr->sh_offset;
  if (hdr->sh_type == SHT_RELA && hdr->sh_size != 0) {
    target_sect->use_rela_p = 1;
    esdt->use_rela_p = true;
  }
  r.abfd->file_flags |= OBK_FILE_HAS_RELOCS;
  return true;
}

// A relocation header: its symbol table is read first, then its target,
// which it joins; what has no such pair becomes an ordinary section.
bool read_relocs(const header_reading& r) {
  elf_file_data* t = r.t;
  elf_section_header* hdr = r.hdr;
  const elf_class_info* s = r.bed->s;
  if (hdr->sh_entsize != (hdr->sh_type == SHT_REL ? s->sizeof_rel : s->sizeof_rela)) return false;
  if (hdr->sh_link >= r.num_sec) {
    _obk_error_report("%pB: invalid link %u for reloc section %s (index %u)", r.abfd,
                      hdr->sh_link, r.name, r.shindex);
    return make_section(r);
  }
  uint32_t link_type = t->elf_sect_ptr[hdr->sh_link]->sh_type;
  if ((link_type == SHT_SYMTAB || link_type == SHT_DYNSYM) && !made_already(t, hdr->sh_link) &&
      !obk_section_from_elf_header(r.abfd, hdr->sh_link))
    return false;
  bool exec_or_dyn = (r.abfd->file_flags & (OBK_FILE_EXECUTABLE | OBK_FILE_DYNAMIC)) != 0;
  if (exec_or_dyn && (hdr->sh_flags & SHF_ALLOC)) return make_section(r);
  if (!exec_or_dyn && link_type != SHT_SYMTAB && link_type != SHT_DYNSYM) {
    elf_header_index* x = header_index(r.abfd);
    if (x == nullptr) return false;
    // The table now named is read first, as a linked one would be.
    if (x->symtab_count == 1) {
      hdr->sh_link = x->last_symtab;
      if (!obk_section_from_elf_header(r.abfd, x->last_symtab)) return false;
    }
  }
  if (hdr->sh_link == 0 || hdr->sh_link != t->symtab_section || hdr->sh_info == 0 ||
      hdr->sh_info >= r.num_sec || t->elf_sect_ptr[hdr->sh_info]->sh_type == SHT_REL ||
      t->elf_sect_ptr[hdr->sh_info]->sh_type == SHT_RELA)
    return make_section(r);

  if (!made_already(t, hdr->sh_info) && !obk_section_from_elf_header(r.abfd, hdr->sh_info))
    return false;
  obk_section* target_sect = obk_section_from_elf_index(r.abfd, hdr->sh_info);
  if (target_sect == nullptr) return make_section(r);
  return attach_relocs(r, target_sect);
}

bool read_group(const header_reading& r) {
  const elf_section_header* hdr = r.hdr;
  if (hdr->sh_entsize != 4 || hdr->sh_size <= 3 || hdr->sh_size % 4 != 0) return false;
  return make_section(r);
}

// A version section: its index and a copy of its header are kept with the
// file, and the copy becomes a section.
bool read_version_section(const header_reading& r, unsigned* section, elf_section_header* field) {
  *section = r.shindex;
  file_copy(r, field);
  return make_section(r, field);
}

// Attribute sections, then what the back end makes of a type the generic
// reader does not know; a type of the OS or user range that a reader may
// ignore is an ordinary section.
bool read_other_type(const header_reading& r) {
  const obk_elf_backend_data* bed = r.bed;
  elf_section_header* hdr = r.hdr;
  if (hdr->sh_type == SHT_GNU_ATTRIBUTES ||
      (bed->obj_attrs_section_type != 0 && hdr->sh_type == bed->obj_attrs_section_type)) {
    if (!make_section(r)) return false;
    _obk_elf_parse_attributes(r.abfd, hdr);
    return true;
  }
  if (bed->elf_backend_section_from_shdr(r.abfd, hdr, r.name, static_cast<int>(r.shindex)))
    return true;
  if ((hdr->sh_type >= SHT_LOOS && hdr->sh_type <= SHT_HIOS &&
       !(hdr->sh_flags & SHF_OS_NONCONFORMING)) ||
      (hdr->sh_type >= SHT_LOUSER && !(hdr->sh_flags & SHF_ALLOC)))
    return make_section(r);
  _obk_error_report("%pB: unknown type [%#x] section `%s'", r.abfd, hdr->sh_type, r.name);
  return false;
}

}  // namespace

static bool from_header(obk_handle* abfd, unsigned shindex) {
  elf_file_data* t = elf_tdata(abfd);
  header_reading r{abfd, t, get_elf_backend_data(abfd), t->elf_sect_ptr[shindex], shindex,
                   t->num_elf_sections};

  if (handled_already(t, shindex)) return true;
  r.name = obk_elf_string_from_section(abfd, t->elf_header.e_shstrndx, r.hdr->sh_name);
  if (r.name == nullptr) return false;

  if (made_as_is(r.hdr->sh_type)) return make_section(r);
  switch (r.hdr->sh_type) {
    case SHT_NULL:
    case SHT_SHLIB:
      return true;
    case SHT_DYNAMIC:
      return read_dynamic(r);
    case SHT_SYMTAB:
      return read_symtab(r);
    case SHT_DYNSYM:
      return read_dynsym(r);
    case SHT_SYMTAB_SHNDX:
      return list_symtab_shndx(r);
    case SHT_STRTAB:
      return read_strtab(r);
    case SHT_REL:
    case SHT_RELA:
      return read_relocs(r);
    case SHT_GROUP:
      return read_group(r);
    case SHT_GNU_verdef:
      return read_version_section(r, &t->dynverdef_section, &t->dynverdef_hdr);
    case SHT_GNU_verneed:
      return read_version_section(r, &t->dynverref_section, &t->dynverref_hdr);
    case SHT_GNU_versym:
      if (r.hdr->sh_entsize != 2) return false;
      return read_version_section(r, &t->dynversym_section, &t->dynversym_hdr);
    default:
      return read_other_type(r);
  }
}

bool obk_section_from_elf_header(obk_handle* abfd, unsigned shindex) {
  elf_file_data* t = elf_tdata(abfd);
  if (t == nullptr || t->elf_sect_ptr == nullptr ||
      shindex >= t->num_elf_sections)
    return false;

  ++g_nesting;
  bool marked = false;
  bool result;
  if (g_nesting > kUnmarkedDepth) {
    // The marks live with the file, so that every deep call of it shares
    // one array.
    if (t->being_made == nullptr)
      t->being_made = static_cast<uint8_t*>(
          obk_pool_zalloc(abfd, t->num_elf_sections));
    if (t->being_made == nullptr) {
      result = false;
      goto out;
    }
    if (t->being_made[shindex] || g_nesting > kMaxDepth) {
      _obk_error_report("%pB: warning: loop in section dependencies detected",
                        abfd);
      result = false;
      goto out;
    }
    t->being_made[shindex] = 1;
    marked = true;
  }
  result = from_header(abfd, shindex);
  if (marked) t->being_made[shindex] = 0;
out:
  --g_nesting;
  return result;
}

bool elfint::sections_from_headers(obk_handle* abfd) {
  elf_file_data* t = elf_tdata(abfd);
  for (unsigned shindex = 1; shindex < t->num_elf_sections; ++shindex) {
    elf_section_header* hdr = t->elf_sect_ptr[shindex];
    if (g_nesting == 0 && made_as_is(hdr->sh_type)) {
      // What obk_section_from_elf_header does with a header that becomes a
      // section and nothing else, at a depth where its guard marks nothing;
      // most headers of most files are such.
      if (hdr->section != nullptr) continue;
      const char* name = obk_elf_string_from_section(abfd, t->elf_header.e_shstrndx, hdr->sh_name);
      if (name == nullptr) return false;
      ++g_nesting;
      const bool made = _obk_elf_make_section_from_header(abfd, hdr, name, static_cast<int>(shindex));
      --g_nesting;
      if (!made) return false;
      continue;
    }
    if (!obk_section_from_elf_header(abfd, shindex)) return false;
  }
  return true;
}

// ---------------------------------------------------------------------------
// Index maps.

obk_section* obk_section_from_elf_index(obk_handle* abfd, unsigned shindex) {
  elf_file_data* t = elf_tdata(abfd);
  if (t == nullptr || t->elf_sect_ptr == nullptr ||
      shindex >= t->num_elf_sections)
    return nullptr;
  return t->elf_sect_ptr[shindex]->section;
}

int _obk_elf_special_section_index(obk_handle* abfd, obk_section* sec) {
  const obk_elf_backend_data* bed = get_elf_backend_data(abfd);
  int index;
  if (obk_is_abs_section(sec))
    index = SHN_ABS_INTERNAL;
  else if (sec->flags & OBK_SEC_COMMON)
    index = SHN_COMMON_INTERNAL;
  else if (obk_is_und_section(sec))
    index = SHN_UNDEF;
  else
    index = SHN_BAD_INTERNAL;

  if (bed->elf_backend_section_from_obk_section != nullptr) {
    int retval = index;
    if (bed->elf_backend_section_from_obk_section(abfd, sec, &retval))
      return retval;
  }
  if (index == SHN_BAD_INTERNAL) obk_set_error(OBK_ERR_NOT_REPRESENTABLE);
  return index;
}

unsigned _obk_elf_index_of_section(obk_handle* abfd, obk_section* sec) {
  const elf_section_info* esd =
      obk_is_std_section(sec) ? nullptr : elf_section_data(sec);
  if (esd != nullptr && esd->this_idx != 0)
    return static_cast<unsigned>(esd->this_idx);
  return static_cast<unsigned>(_obk_elf_special_section_index(abfd, sec));
}

// ---------------------------------------------------------------------------
// Special sections.

namespace {

using row = elf_special_section;

const row special_b[] = {
    {".bss", 4, -2, SHT_NOBITS, SHF_ALLOC + SHF_WRITE}, {nullptr, 0, 0, 0, 0}};
const row special_c[] = {{".comment", 8, 0, SHT_PROGBITS, 0},
                         {nullptr, 0, 0, 0, 0}};
const row special_d[] = {
    {".data", 5, -2, SHT_PROGBITS, SHF_ALLOC + SHF_WRITE},
    {".data1", 6, 0, SHT_PROGBITS, SHF_ALLOC + SHF_WRITE},
    {".debug", 6, 0, SHT_PROGBITS, 0},
    {".debug_line", 11, 0, SHT_PROGBITS, 0},
    {".debug_info", 11, 0, SHT_PROGBITS, 0},
    {".debug_abbrev", 13, 0, SHT_PROGBITS, 0},
    {".debug_aranges", 14, 0, SHT_PROGBITS, 0},
    {".dynamic", 8, 0, SHT_DYNAMIC, SHF_ALLOC},
    {".dynstr", 7, 0, SHT_STRTAB, SHF_ALLOC},
    {".dynsym", 7, 0, SHT_DYNSYM, SHF_ALLOC},
    {nullptr, 0, 0, 0, 0}};
const row special_f[] = {
    {".fini", 5, 0, SHT_PROGBITS, SHF_ALLOC + SHF_EXECINSTR},
    {".fini_array", 11, -2, SHT_FINI_ARRAY, SHF_ALLOC + SHF_WRITE},
    {nullptr, 0, 0, 0, 0}};
const row special_g[] = {
    {".gnu.linkonce.b", 15, -2, SHT_NOBITS, SHF_ALLOC + SHF_WRITE},
    {".gnu.lto_", 9, -1, SHT_PROGBITS, SHF_EXCLUDE},
    {".got", 4, 0, SHT_PROGBITS, SHF_ALLOC + SHF_WRITE},
    {".gnu.version", 12, 0, SHT_GNU_versym, 0},
    {".gnu.version_d", 14, 0, SHT_GNU_verdef, 0},
    {".gnu.version_r", 14, 0, SHT_GNU_verneed, 0},
    {".gnu.liblist", 12, 0, SHT_GNU_LIBLIST, SHF_ALLOC},
    {".gnu.conflict", 13, 0, SHT_RELA, SHF_ALLOC},
    {".gnu.hash", 9, 0, SHT_GNU_HASH, SHF_ALLOC},
    {nullptr, 0, 0, 0, 0}};
const row special_h[] = {{".hash", 5, 0, SHT_HASH, SHF_ALLOC},
                         {nullptr, 0, 0, 0, 0}};
const row special_i[] = {
    {".init", 5, 0, SHT_PROGBITS, SHF_ALLOC + SHF_EXECINSTR},
    {".init_array", 11, -2, SHT_INIT_ARRAY, SHF_ALLOC + SHF_WRITE},
    {".interp", 7, 0, SHT_PROGBITS, 0},
    {nullptr, 0, 0, 0, 0}};
const row special_l[] = {{".line", 5, 0, SHT_PROGBITS, 0},
                         {nullptr, 0, 0, 0, 0}};
const row special_n[] = {{".note.GNU-stack", 15, 0, SHT_PROGBITS, 0},
                         {".note", 5, -1, SHT_NOTE, 0},
                         {nullptr, 0, 0, 0, 0}};
const row special_p[] = {
    {".preinit_array", 14, -2, SHT_PREINIT_ARRAY, SHF_ALLOC + SHF_WRITE},
    {".plt", 4, 0, SHT_PROGBITS, SHF_ALLOC + SHF_EXECINSTR},
    {nullptr, 0, 0, 0, 0}};
const row special_r[] = {{".rodata", 7, -2, SHT_PROGBITS, SHF_ALLOC},
                         {".rodata1", 8, 0, SHT_PROGBITS, SHF_ALLOC},
                         {".rela", 5, -1, SHT_RELA, 0},
                         {".rel", 4, -1, SHT_REL, 0},
                         {nullptr, 0, 0, 0, 0}};
const row special_s[] = {{".shstrtab", 9, 0, SHT_STRTAB, 0},
                         {".strtab", 7, 0, SHT_STRTAB, 0},
                         {".symtab", 7, 0, SHT_SYMTAB, 0},
                         {".stabstr", 5, 3, SHT_STRTAB, 0},
                         {nullptr, 0, 0, 0, 0}};
const row special_t[] = {
    {".text", 5, -2, SHT_PROGBITS, SHF_ALLOC + SHF_EXECINSTR},
    {".tbss", 5, -2, SHT_NOBITS, SHF_ALLOC + SHF_WRITE + SHF_TLS},
    {".tdata", 6, -2, SHT_PROGBITS, SHF_ALLOC + SHF_WRITE + SHF_TLS},
    {nullptr, 0, 0, 0, 0}};
const row special_z[] = {{".zdebug_line", 12, 0, SHT_PROGBITS, 0},
                         {".zdebug_info", 12, 0, SHT_PROGBITS, 0},
                         {".zdebug_abbrev", 14, 0, SHT_PROGBITS, 0},
                         {".zdebug_aranges", 15, 0, SHT_PROGBITS, 0},
                         {nullptr, 0, 0, 0, 0}};

// Buckets by the second character of the name, 'b' to 'z'.
const row* const special_buckets['z' - 'b' + 1] = {
    special_b, special_c, special_d, nullptr,   special_f, special_g,
    special_h, special_i, nullptr,   nullptr,   special_l, nullptr,
    special_n, nullptr,   special_p, nullptr,   special_r, special_s,
    special_t, nullptr,   nullptr,   nullptr,   nullptr,   nullptr,
    special_z};

}  // namespace

const elf_special_section* _obk_elf_get_special_section(
    const char* name, const elf_special_section* table, bool rela) {
  if (name == nullptr || table == nullptr) return nullptr;
  size_t len = std::strlen(name);
  for (const elf_special_section* r = table; r->prefix != nullptr; ++r) {
    size_t prefix_length = r->prefix_length;
    if (len < prefix_length || std::strncmp(name, r->prefix, prefix_length) != 0)
      continue;
    int suffix_length = r->suffix_length;
    if (suffix_length <= 0) {
      if (name[prefix_length] != '\0') {
        if (suffix_length == 0) continue;
        if (name[prefix_length] != '.' &&
            (suffix_length == -2 || (rela && r->type == SHT_REL)))
          continue;
      }
    } else {
      if (len < prefix_length + static_cast<size_t>(suffix_length)) continue;
      if (std::memcmp(name + len - suffix_length, r->prefix + prefix_length,
                      static_cast<size_t>(suffix_length)) != 0)
        continue;
    }
    return r;
  }
  return nullptr;
}

const elf_special_section* _obk_elf_get_sec_type_attr(obk_handle* abfd,
                                                      obk_section* sec) {
  if (sec->name == nullptr) return nullptr;
  const obk_elf_backend_data* bed = get_elf_backend_data(abfd);
  const elf_section_info* esd = elf_section_data(sec);
  bool rela = esd != nullptr && esd->use_rela_p;
  if (bed->special_sections != nullptr) {
    const elf_special_section* r =
        _obk_elf_get_special_section(sec->name, bed->special_sections, rela);
    if (r != nullptr) return r;
  }
  if (sec->name[0] != '.') return nullptr;
  int i = sec->name[1] - 'b';
  if (i < 0 || i > 'z' - 'b') return nullptr;
  return _obk_elf_get_special_section(sec->name, special_buckets[i], rela);
}

bool obk_elf_new_section_hook(obk_handle* abfd, obk_section* sec) {
  // The standard sections are shared by every handle: nothing of one
  // handle's pool may be hung on them.
  if (obk_is_std_section(sec)) return true;
  auto esd = static_cast<elf_section_info*>(sec->format_data);
  elf_symbol* own_symbol = nullptr;
  if (esd == nullptr) {
    if (abfd->target->make_empty_symbol == obk_elf_make_empty_symbol) {
      // The section's ELF record and its symbol (the one the vector would
      // make) come as one block: a file's sections are made by the dozen.
      struct record_and_symbol {
        elf_section_info record;
        elf_symbol symbol;
      };
      auto both = static_cast<record_and_symbol*>(
          obk_internal::pool_zalloc(abfd, sizeof(record_and_symbol)));
      if (both == nullptr) return false;
      esd = &both->record;
      own_symbol = &both->symbol;
      own_symbol->symbol.owner = abfd;
    } else {
      esd = static_cast<elf_section_info*>(
          obk_internal::pool_zalloc(abfd, sizeof(elf_section_info)));
      if (esd == nullptr) return false;
    }
    sec->format_data = esd;
  }
  const obk_elf_backend_data* bed = get_elf_backend_data(abfd);
  esd->use_rela_p = (bed->flags & ELF_BED_DEFAULT_USE_RELA) != 0;
  sec->use_rela_p = esd->use_rela_p;

  if ((abfd->direction != OBK_READ_DIRECTION ||
       (sec->flags & OBK_SEC_LINKER_CREATED)) &&
      sec->name != nullptr) {
    const elf_special_section* ssect = bed->get_sec_type_attr(abfd, sec);
    if (ssect != nullptr &&
        (sec->flags == 0 || (sec->flags & OBK_SEC_LINKER_CREATED) ||
         ssect->type == SHT_INIT_ARRAY || ssect->type == SHT_FINI_ARRAY)) {
      esd->this_hdr.sh_type = ssect->type;
      esd->this_hdr.sh_flags = ssect->attr;
    }
  }
  if (own_symbol != nullptr) {
    obk_internal::give_section_symbol(sec, &own_symbol->symbol);
    return true;
  }
  return _obk_plain_new_section_hook(abfd, sec);
}

// ---------------------------------------------------------------------------
// Small section helpers.

bool _obk_elf_section_headers_match(const elf_section_header* a,
                                    const elf_section_header* b) {
  if (a->sh_type != b->sh_type ||
      (a->sh_flags & ~SHF_INFO_LINK) != (b->sh_flags & ~SHF_INFO_LINK) ||
      a->sh_addralign != b->sh_addralign || a->sh_entsize != b->sh_entsize)
    return false;
  if (a->sh_type == SHT_SYMTAB || a->sh_type == SHT_STRTAB) return true;
  return a->sh_size == b->sh_size;
}

static char* pool_concat(obk_handle* abfd, const char* a, const char* b) {
  size_t la = std::strlen(a), lb = std::strlen(b);
  if (la + lb + 1 > 0x7fffffff) {
    obk_set_error(OBK_ERR_MEMORY);
    return nullptr;
  }
  auto out = static_cast<char*>(
      obk_pool_alloc(abfd, static_cast<uint32_t>(la + lb + 1)));
  if (out == nullptr) return nullptr;
  std::memcpy(out, a, la);
  std::memcpy(out + la, b, lb + 1);
  return out;
}

char* _obk_elf_zdebug_to_debug_name(obk_handle* abfd, const char* name) {
  if (std::strlen(name) < 2) return pool_concat(abfd, ".", "");
  return pool_concat(abfd, ".", name + 2);
}

char* _obk_elf_debug_to_zdebug_name(obk_handle* abfd, const char* name) {
  if (name[0] == '\0') return pool_concat(abfd, ".z", "");
  return pool_concat(abfd, ".z", name + 1);
}

elf_reloc_header_data* _obk_elf_reloc_header_data(obk_section* sec) {
  elf_section_info* esd = elf_section_data(sec);
  if (esd->rel.hdr != nullptr && esd->rela.hdr != nullptr)
    _obk_assert_report(__FILE__, __LINE__);
  return esd->rel.hdr != nullptr ? &esd->rel : &esd->rela;
}

uint32_t _obk_elf_default_section_type(uint32_t flags) {
  if ((flags & (OBK_SEC_ALLOC | OBK_SEC_COMMON)) != 0 &&
      (flags & (OBK_SEC_LOAD | OBK_SEC_HAS_CONTENTS)) == 0)
    return SHT_NOBITS;
  return SHT_PROGBITS;
}

obk_section* _obk_elf_get_reloc_section(obk_handle* abfd, const char* name) {
  const obk_elf_backend_data* bed = get_elf_backend_data(abfd);
  if (std::strcmp(name, ".plt") == 0 && (bed->flags & ELF_BED_PLT_TO_GOTPLT)) {
    obk_section* s = obk_section_by_name(abfd, ".got.plt");
    return s != nullptr ? s : obk_section_by_name(abfd, ".got");
  }
  return obk_section_by_name(abfd, name);
}
