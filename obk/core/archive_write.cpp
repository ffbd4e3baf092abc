// Archives, writing side: an archive handle opened for writing holds a list
// of member handles; closing it writes the magic, the symbol map (System V
// for ELF targets, BSD with its timestamp check for a.out), the long-name
// table ("//" or "ARFILENAMES/"), then each member's header and data.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

#include "obk/obk.h"
#include "support/filenames.h"

namespace {

constexpr char ARMAG[] = "!<arch>\n";
constexpr char ARMAGT[] = "!<thin>\n";
constexpr uint32_t HEADER_ROOM = 96;  // the zeroed block that holds a header
// Added to the archive file's own modification time when the map is stamped, so the stamp stays
// ahead of the file while the rest is written.
constexpr int ARMAP_TIME_OFFSET = 60;
constexpr uint32_t COPY_BLOCK = 8192;

// Header field offsets and widths.
constexpr int AR_NAME = 0, AR_DATE = 16, AR_UID = 28, AR_GID = 34, AR_MODE = 40, AR_SIZE = 48,
              AR_FMAG = 58;

bool is_separator(char c) { return c == '/' || c == '\\'; }

// Deterministic archives get zero dates and owners and mode 0644, so the same input gives the same
// bytes.
bool deterministic(const obk_handle* arch) {
  return (arch->file_flags & OBK_FILE_DETERMINISTIC) != 0;
}

obk_archive_data* ardata(obk_handle* h) { return obk_archive_data_of(h); }

// Null both for an archive without archive data and for one without members, so loops over the
// members simply do nothing.
obk_handle* first_member(obk_handle* arch) {
  obk_archive_data* ad = ardata(arch);
  return ad != nullptr ? ad->archive_head : nullptr;
}

char* header_of(obk_handle* member) { return member->member_data->header; }

// Bytes that follow the header: the data plus an inline name, whose padded length
// _obk_bsd44_member_names keeps in extra_size. The sum is made in 64 bits because two 32-bit
// values can overflow.
uint64_t member_total(const obk_handle* member) {
  return uint64_t{member->member_data->parsed_size} + member->member_data->extra_size;
}

// Copies exactly two bytes; header fields have no terminating zero.
void put_fmag(char* header) { std::memcpy(header + AR_FMAG, "`\n", 2); }

// The name a member is known by in an ordinary archive: its base name.
const char* normal_name(const obk_handle* member) { return file_base_name(member->filename); }

// A zero length succeeds without calling obk_write. Anything short of the full count is a failure.
bool write_all(obk_handle* h, const void* data, int64_t n) {
  return n == 0 || obk_write(data, n, h) == n;
}

// A header for a member that was not read from an archive.
bool make_member_header(obk_handle* arch, obk_handle* member) {
  int64_t mtime;
  long uid, gid;
  unsigned long mode;
  uint64_t size;
  if (member->file_flags & OBK_FILE_IN_MEMORY) {
    // Made just now: it has no file to ask.
    mtime = static_cast<int64_t>(std::time(nullptr));
    uid = static_cast<long>(getuid());
    gid = static_cast<long>(getgid());
    mode = 0644;
    // A negative size from the handle is taken as an empty member.
    int64_t n = obk_get_size(member);
    size = n > 0 ? static_cast<uint64_t>(n) : 0;
  } else {
    struct stat st;
    // The member's filename must name a file on disk here; a failed stat stops the header and,
    // through the caller, the whole archive.
    if (stat(member->filename, &st) != 0) {
      obk_set_error(OBK_ERR_SYSTEM);
      return false;
    }
    mtime = static_cast<int64_t>(st.st_mtime);
    uid = static_cast<long>(st.st_uid);
    gid = static_cast<long>(st.st_gid);
    mode = static_cast<unsigned long>(st.st_mode);
    size = static_cast<uint64_t>(st.st_size);
  }
  // Runs after both branches, so it overrides the values whether they came from the process or
  // from the file. The size is real content and stays.
  if (deterministic(arch)) {
    mtime = 0;
    uid = gid = 0;
    mode = 0644;
  }
  // One block holds the member data with the header text right behind it, so a single free
  // releases both.
  auto* md = static_cast<obk_member_data*>(
      obk_checked_malloc_zeroed(static_cast<uint32_t>(sizeof(obk_member_data) + HEADER_ROOM)));
  if (md == nullptr) return false;
  char* header = reinterpret_cast<char*>(md + 1);
  // Blanks, not zeros, are what unused header bytes must hold, so the name field is blank until a
  // name is put in it.
  std::memset(header, ' ', OBK_AR_HEADER_SIZE);
  _obk_ar_field_pad(header + AR_DATE, 12, "%-12ld", static_cast<long>(mtime));
  _obk_ar_field_pad(header + AR_UID, 6, "%ld", uid);
  _obk_ar_field_pad(header + AR_GID, 6, "%ld", gid);
  // The mode is octal text: 0644 becomes "644" and five blanks, while a regular file's full
  // st_mode 0100644 becomes "100644" and two blanks.
  _obk_ar_field_pad_unsigned(header + AR_MODE, 8, "%-8lo", mode);
  // Sizes are 32-bit here, whatever the field could hold.
  if (size > 0xffffffffu) {
    std::free(md);
    obk_set_error(OBK_ERR_TOO_BIG);
    return false;
  }
  if (!_obk_ar_size_field_pad(header + AR_SIZE, 10, size)) {
    std::free(md);
    return false;
  }
  put_fmag(header);
  md->header = header;
  md->parsed_size = static_cast<uint32_t>(size);
  // Attached only after every check has passed, so a failed call leaves member_data null and
  // nothing half built on the member.
  member->member_data = md;
  // The target decides how the name goes into the header. A name too long for the field may be
  // left out here and filled in by build_long_names.
  arch->target->truncate_member_name(arch, member->filename, header);
  return true;
}

}  // namespace

namespace {
// Formats the value, keeps at most width characters and fills the rest with blanks, without a
// terminating zero. With "%ld" and width 6, 1000 becomes "1000" and two blanks. The format must
// match T, which is why signed and unsigned values have separate entry points.
template <typename T>
void field_pad(char* field, size_t width, const char* format, T value) {
  char buf[20];
  std::snprintf(buf, sizeof buf, format, value);
  size_t n = std::strlen(buf);
  if (n > width) n = width;
  std::memcpy(field, buf, n);
  if (n < width) std::memset(field + n, ' ', width - n);
}
}  // namespace

void _obk_ar_field_pad(char* field, size_t width, const char* format, long value) {
  field_pad(field, width, format, value);
}

void _obk_ar_field_pad_unsigned(char* field, size_t width, const char* format,
                                unsigned long value) {
  field_pad(field, width, format, value);
}

// Unlike the other fields, a size that does not fit is refused and not cut, since a shortened size
// would make a reader lose its place. For width 10 the largest accepted value is 9999999999. On
// failure the field is untouched.
bool _obk_ar_size_field_pad(char* field, size_t width, uint64_t size) {
  char buf[21];
  std::snprintf(buf, sizeof buf, "%-10llu", static_cast<unsigned long long>(size));
  size_t n = std::strlen(buf);
  if (n > width) {
    obk_set_error(OBK_ERR_TOO_BIG);
    return false;
  }
  std::memcpy(field, buf, n);
  if (n < width) std::memset(field + n, ' ', width - n);
  return true;
}

bool _obk_plain_make_archive(obk_handle* h) {
  // Zeroed memory from the handle's pool: the member list starts out empty and the block is not
  // freed on its own.
  auto* ad = static_cast<obk_archive_data*>(obk_pool_zalloc(h, sizeof(obk_archive_data)));
  if (ad == nullptr) return false;
  h->format_data = ad;
  return true;
}

// Stores only the head; the other members are reached through their archive_next links. The
// archive data must exist already, as the pointer is used unchecked.
bool obk_archive_set_first_member(obk_handle* archive, obk_handle* first) {
  ardata(archive)->archive_head = first;
  return true;
}

// ---------------------------------------------------------------------------
// Member names.

const char* archive_relative_path(const char* path, const char* reference) {
  // The result lives in this shared buffer and the next call overwrites it, so a caller must copy
  // it first. It must not be freed by the caller or used from two threads at once.
  static char* buffer = nullptr;
  static size_t buffer_len = 0;
  char* lpath = real_path_copy(path);
  char* rpath = real_path_copy(reference);
  const char* pathp = lpath;
  const char* refp = rpath;
  const char* result = nullptr;

  // Strips the leading directories both paths share. It stops before the last element of either,
  // so the file name always stays. For /a/b/x.o against /a/c/lib.a this leaves "b/x.o" and
  // "c/lib.a".
  for (;;) {
    const char* e1 = pathp;
    const char* e2 = refp;
    while (*e1 != '\0' && !is_separator(*e1)) ++e1;
    while (*e2 != '\0' && !is_separator(*e2)) ++e2;
    if (*e1 == '\0' || *e2 == '\0' || e1 - pathp != e2 - refp ||
        filename_compare_n(pathp, refp, static_cast<size_t>(e1 - pathp)) != 0)
      break;
    pathp = e1 + 1;
    refp = e2 + 1;
  }

  // Room for the rest of the path and its zero; the climbing steps are added below. Each directory
  // left in the reference costs one "../": "c/lib.a" has one separator, so the example needs 6 + 3
  // = 9 bytes for "../b/x.o".
  size_t len = std::strlen(pathp) + 1;
  unsigned up = 0, down = 0;
  for (const char* r = refp; *r != '\0'; ++r)
    if (is_separator(*r)) {
      // A ".." element names the directory we are in, seen from below.
      if (r > rpath + 1 && r[-1] == '.' && r[-2] == '.')
        ++down;
      else
        ++up;
    }
  len += 3 * size_t{up};

  const char* tail = nullptr;
  if (down != 0) {
    const char* pwd = current_directory_name();
    if (pwd != nullptr && *pwd != '\0') {
      const char* d = pwd + std::strlen(pwd) - 1;
      while (down != 0 && d > pwd) {
        if (is_separator(*d)) --down;
        if (down != 0) --d;
      }
      if (down != 0) _obk_assert_report(__FILE__, __LINE__);
      tail = d;
      len += std::strlen(tail) + 1;
    }
  }

  // The buffer only grows. The old text is not needed, so it is freed first, and the length is
  // cleared so that a failed allocation leaves a state the next call can start from.
  if (len > buffer_len) {
    std::free(buffer);
    buffer_len = 0;
    buffer = static_cast<char*>(obk_checked_malloc(static_cast<uint32_t>(len)));
    if (buffer == nullptr) goto out;
    buffer_len = len;
  }
  {
    char* p = buffer;
    for (unsigned i = 0; i < up; ++i, p += 3) std::memcpy(p, "../", 3);
    if (tail != nullptr)
      std::snprintf(p, buffer_len - static_cast<size_t>(p - buffer), "%s/%s", tail, pathp);
    else
      std::memcpy(p, pathp, std::strlen(pathp) + 1);
    result = buffer;
  }
// Both the success and the failed-allocation path arrive here, so the two path copies are released
// either way; result is still null after a failure.
out:
  std::free(lpath);
  std::free(rpath);
  return result;
}

bool _obk_build_long_names(obk_handle* arch, bool trailing_slash, char** table,
                           uint32_t* size) {
  // Works in two passes over the members. The first adds up the table size and writes short names
  // straight into headers; the second fills the table and puts offsets into headers. Both passes
  // must choose the same members and the same names, or the text would not fit the space allotted.
  const uint32_t maxname = arch->target->ar_max_namelen;
  const char pad = static_cast<char>(arch->target->ar_pad_char);
  const bool thin = arch->is_thin_archive != 0;
  uint64_t total = 0;
  *table = nullptr;
  *size = 0;

  // The name a member of a thin archive is known by: its file, relative to
  // the archive when both are relative.
  auto thin_name = [&](obk_handle* member) -> const char* {
    const char* filename = member->filename;
    // A member taken out of an ordinary archive has no file of its own, so that archive's file is
    // named instead; its place inside is recorded in the second pass.
    if (member->parent_archive != nullptr && !member->parent_archive->is_thin_archive)
      filename = member->parent_archive->filename;
    return filename;
  };
  auto is_absolute = [](const char* p) {
    // A colon as second character, as in "c:x", counts as absolute too.
    return is_separator(p[0]) || (p[0] != '\0' && p[1] == ':');
  };

  const char* last = nullptr;
  for (obk_handle* m = first_member(arch); m != nullptr; m = m->archive_next) {
    if (thin) {
      const char* filename = thin_name(m);
      // Only neighbours share an entry: members in a row from the same file cost one name, but the
      // same file met again later gets a new one.
      if (last != nullptr && filename_compare(last, filename) == 0) continue;
      last = filename;
      const char* normal = filename;
      if (!is_absolute(filename) && !is_absolute(arch->filename)) {
        normal = archive_relative_path(filename, arch->filename);
        if (normal == nullptr) return false;
      }
      // One byte for the newline and one for the optional slash: an 18-character name takes 20
      // bytes with the slash, so the next entry starts at offset 20.
      total += std::strlen(normal) + 1 + (trailing_slash ? 1 : 0);
      continue;
    }
    const char* normal = normal_name(m);
    size_t len = std::strlen(normal);
    // Traditional archives cut long names to the field and use no table for them.
    if (len > maxname && (arch->file_flags & OBK_FILE_TRADITIONAL)) len = maxname;
    if (len > maxname) {
      total += len + 1 + (trailing_slash ? 1 : 0);
    } else {
      char* hdr = header_of(m);
      // A header carried over from another archive may hold a different name or a different end
      // mark, so the name is rewritten unless both already match.
      if (filename_compare_n(normal, hdr, len) != 0 || (len < 16 && hdr[len] != pad)) {
        std::memcpy(hdr, normal, len);
        // The pad character must stay inside the 16-byte name field. A full 15-character name
        // still gets it at index 15; a 16-character one gets none, as it would land on the date.
        if (len < maxname || (len == maxname && len < 16)) hdr[len] = pad;
      }
    }
  }
  // Nothing needs a table. A traditional ordinary archive always leaves here, which matters
  // because the second pass does not look at that flag.
  if (total == 0) return true;
  if (total > 0xffffffffu) {
    obk_set_error(OBK_ERR_TOO_BIG);
    return false;
  }
  // The table belongs to the archive's pool, so callers do not free it.
  char* strings = static_cast<char*>(obk_pool_alloc(arch, static_cast<uint32_t>(total)));
  if (strings == nullptr) return false;
  *table = strings;
  *size = static_cast<uint32_t>(total);

  char* p = strings;
  last = nullptr;
  const char* last_normal = nullptr;
  long last_offset = 0;
  for (obk_handle* m = first_member(arch); m != nullptr; m = m->archive_next) {
    const char* normal;
    const char* filename = m->filename;
    bool same = false;
    if (thin) {
      filename = thin_name(m);
      if (last != nullptr && filename_compare(last, filename) == 0) {
        same = true;
        normal = last_normal;
      } else if (!is_absolute(filename) && !is_absolute(arch->filename)) {
        normal = archive_relative_path(filename, arch->filename);
        if (normal == nullptr) return false;
      } else {
        normal = filename;
      }
    } else {
      normal = normal_name(m);
    }
    size_t len = std::strlen(normal);
    // Ordinary archives table only the long names; a thin archive tables every one, whatever its
    // length.
    if (len <= maxname && !thin) continue;
    long offset;
    if (same) {
      offset = last_offset;
    } else {
      last = filename;
      offset = static_cast<long>(p - strings);
      last_offset = offset;
      // The table's first copy of this name serves the members after it.
      last_normal = p;
      std::memcpy(p, normal, len);
      p += len;
      if (trailing_slash) *p++ = '/';
      *p++ = '\n';
    }
    char* hdr = header_of(m);
    // The name field becomes the pad character followed by the decimal offset into the table, for
    // instance "/20" where the pad is a slash.
    hdr[0] = pad;
    // A nonzero origin means the member's data lies inside another archive. The field then also
    // gives the position of its header there: with offset 0, origin 128 and a 60-byte header it
    // reads "/0:68".
    if (thin && m->origin > 0) {
      char buf[32];
      int n = std::snprintf(buf, sizeof buf, "%-ld:", offset);
      size_t room = maxname > 1 ? maxname - 1 : 0;
      size_t copy = static_cast<size_t>(n) < room ? static_cast<size_t>(n) : room;
      std::memcpy(hdr + 1, buf, copy);
      if (copy < room)
        _obk_ar_field_pad(hdr + 1 + copy, room - copy, "%-ld",
                          static_cast<long>(m->origin - OBK_AR_HEADER_SIZE));
    } else {
      _obk_ar_field_pad(hdr + 1, maxname > 1 ? maxname - 1 : 0, "%-ld", offset);
    }
  }
  return true;
}

bool _obk_build_long_names_slash(obk_handle* arch, char** table, uint32_t* size,
                                 const char** name) {
  *name = "//";
  // Each name in this table ends in a slash and a newline.
  return _obk_build_long_names(arch, true, table, size);
}

bool _obk_build_long_names_plain(obk_handle* arch, char** table, uint32_t* size,
                                 const char** name) {
  *name = "ARFILENAMES/";
  // Here a newline alone ends each name.
  return _obk_build_long_names(arch, false, table, size);
}

bool _obk_bsd44_member_names(obk_handle* arch, char** table, uint32_t* size, const char** name) {
  // Makes no table: a long name is written right after its header, and the header holds only "#1/"
  // and the name's length. That length goes into extra_size, so this has to run before the symbol
  // map works out member positions.
  const uint32_t maxname = arch->target->ar_max_namelen;
  *table = nullptr;
  *size = 0;
  *name = nullptr;
  for (obk_handle* m = first_member(arch); m != nullptr; m = m->archive_next) {
    const char* normal = normal_name(m);
    size_t len = std::strlen(normal);
    // A name with a blank in it also goes inline, since blanks pad the fixed field.
    bool space = std::strchr(normal, ' ') != nullptr;
    if (len > maxname || space) {
      // Rounded up to a multiple of four: an 18-character name gives 20 and the field "#1/20".
      uint32_t padded = static_cast<uint32_t>((len + 3) & ~size_t{3});
      m->member_data->extra_size = padded;
      _obk_ar_field_pad_unsigned(header_of(m), maxname, "#1/%lu", padded);
    }
  }
  return true;
}

// Cuts the base name at the target's limit and adds the pad character only if there is room below
// that limit.
void _obk_truncate_name_plain(obk_handle* arch, const char* path, char* header) {
  const char* name = file_base_name(path);
  const size_t maxlen = arch->target->ar_max_namelen;
  size_t len = std::strlen(name);
  if (len > maxlen) len = maxlen;
  std::memcpy(header, name, len);
  if (len < maxlen) header[len] = static_cast<char>(arch->target->ar_pad_char);
}

void _obk_truncate_name_padded(obk_handle* arch, const char* path, char* header) {
  if (arch->file_flags & OBK_FILE_TRADITIONAL) {
    _obk_truncate_name_plain(arch, path, header);
    return;
  }
  const char* name = file_base_name(path);
  const size_t maxlen = arch->target->ar_max_namelen;
  size_t len = std::strlen(name);
  // A name over the limit is not written at all; _obk_build_long_names later puts a table offset
  // in the field.
  if (len <= maxlen) std::memcpy(header, name, len);
  if (len < maxlen || (len == maxlen && len < 16))
    header[len] = static_cast<char>(arch->target->ar_pad_char);
}

// Cuts a long name but keeps a final ".o". With a limit of 15, "a_very_long_name.o" becomes
// "a_very_long_n.o": 13 characters and the suffix.
void _obk_truncate_name_keep_o(obk_handle* arch, const char* path, char* header) {
  const char* name = file_base_name(path);
  const size_t maxlen = arch->target->ar_max_namelen;
  size_t len = std::strlen(name);
  if (len <= maxlen) {
    std::memcpy(header, name, len);
  } else {
    std::memcpy(header, name, maxlen);
    if (maxlen >= 2 && name[len - 2] == '.' && name[len - 1] == 'o') {
      header[maxlen - 2] = '.';
      header[maxlen - 1] = 'o';
    }
    len = maxlen;
  }
  // Index 16 is already the date field, so a name of 16 characters goes without the pad.
  if (len < 16) header[len] = static_cast<char>(arch->target->ar_pad_char);
}

// ---------------------------------------------------------------------------
// Member headers.

bool _obk_write_member_header(obk_handle* arch, obk_handle* member) {
  return write_all(arch, header_of(member), OBK_AR_HEADER_SIZE);
}

bool _obk_bsd44_write_member_header(obk_handle* arch, obk_handle* member) {
  char* hdr = header_of(member);
  // "#1/" and a digit is the mark _obk_bsd44_member_names leaves; other headers are written as
  // they stand.
  if (!(hdr[0] == '#' && hdr[1] == '1' && hdr[2] == '/' && hdr[3] >= '0' && hdr[3] <= '9'))
    return write_all(arch, hdr, OBK_AR_HEADER_SIZE);
  const char* name = normal_name(member);
  size_t len = std::strlen(name);
  uint32_t padded = static_cast<uint32_t>((len + 3) & ~size_t{3});
  if (padded != member->member_data->extra_size) _obk_assert_report(__FILE__, __LINE__);
  // The size field on disk covers the inline name and the data together. parsed_size itself is
  // left alone, because the copy loop in _obk_archive_write_contents must read only the data.
  if (!_obk_ar_size_field_pad(hdr + AR_SIZE, 10, uint64_t{member->member_data->parsed_size} + padded))
    return false;
  if (!write_all(arch, hdr, OBK_AR_HEADER_SIZE) ||
      !write_all(arch, name, static_cast<int64_t>(len)))
    return false;
  // Zeros fill the name up to the announced length: 18 characters need two.
  if (len & 3) {
    static const char zeros[3] = {0, 0, 0};
    if (!write_all(arch, zeros, static_cast<int64_t>(4 - (len & 3)))) return false;
  }
  return true;
}

// ---------------------------------------------------------------------------
// Symbol maps.

bool _obk_write_sysv_symbol_map(obk_handle* arch, uint32_t long_names, obk_archive_map_entry* map,
                                uint32_t count, int string_bytes) {
  // One count word, one 4-byte position per symbol, then the names. Two symbols with 9 bytes of
  // names give 4 + 8 + 9 = 21, padded to 22.
  uint64_t mapsize = uint64_t{count} * 4 + 4 + static_cast<uint32_t>(string_bytes);
  const bool pad = (mapsize & 1) != 0;
  if (pad) ++mapsize;
  // Where the first member's header will be. long_names must already include the table's own
  // header and padding. With no table, the example gives 22 + 60 + 8 = 90.
  uint64_t position = mapsize + long_names + OBK_AR_HEADER_SIZE + OBK_AR_MAGIC_SIZE;

  char hdr[OBK_AR_HEADER_SIZE];
  std::memset(hdr, ' ', sizeof hdr);
  hdr[AR_NAME] = '/';
  if (!_obk_ar_size_field_pad(hdr + AR_SIZE, 10, mapsize)) return false;
  _obk_ar_field_pad(hdr + AR_DATE, 12, "%ld",
                    deterministic(arch) ? 0L : static_cast<long>(std::time(nullptr)));
  _obk_ar_field_pad(hdr + AR_UID, 6, "%ld", 0);
  _obk_ar_field_pad(hdr + AR_GID, 6, "%ld", 0);
  _obk_ar_field_pad_unsigned(hdr + AR_MODE, 8, "%-7lo", 0);
  put_fmag(hdr);
  // The count and positions are big-endian whatever the target; the BSD map uses the target's byte
  // order instead.
  if (!write_all(arch, hdr, sizeof hdr) || !obk_write_be32(count, arch)) return false;

  uint32_t n = 0;
  // Depends on the map being grouped by member in list order, as _obk_compute_and_write_symbol_map
  // builds it. All symbols of a member get the position of its header.
  for (obk_handle* m = first_member(arch); m != nullptr && n < count; m = m->archive_next) {
    while (n < count && map[n].member == m) {
      // Checked only when a symbol needs the position, so members past 4 GiB are accepted as long
      // as no mapped symbol points to them.
      if (position > 0xffffffffu) {
        obk_set_error(OBK_ERR_TRUNCATED);
        return false;
      }
      if (!obk_write_be32(static_cast<uint32_t>(position), arch)) return false;
      ++n;
    }
    position += OBK_AR_HEADER_SIZE;
    // In a thin archive only headers follow one another, as the data stays in the members' files.
    if (!arch->is_thin_archive) {
      position += member_total(m);
      position += position & 1;
    }
  }
  // Names go out in the same order as the positions, which is all that ties the two lists
  // together.
  for (uint32_t i = 0; i < count; ++i)
    if (!write_all(arch, *map[i].name, static_cast<int64_t>(std::strlen(*map[i].name) + 1)))
      return false;
  return !pad || write_all(arch, "", 1);
}

bool _obk_write_bsd_symbol_map(obk_handle* arch, uint32_t long_names, obk_archive_map_entry* map,
                               uint32_t count, int string_bytes) {
  const uint32_t strings = static_cast<uint32_t>(string_bytes);
  const bool pad = (strings & 1) != 0;
  const uint64_t ranlib = uint64_t{count} * 8;
  const uint64_t string_size = uint64_t{strings} + (pad ? 1 : 0);
  // Two 4-byte length words plus 8 bytes per symbol plus the padded names: two symbols with 9
  // bytes of names give 16 + 10 + 8 = 34.
  const uint64_t mapsize = ranlib + string_size + 8;
  obk_archive_data* ad = ardata(arch);

  long uid = 0, gid = 0;
  ad->armap_timestamp = 0;
  if (!deterministic(arch)) {
    struct stat st;
    // If stat fails the stamp stays 0 and the map is still written; _obk_update_bsd_map_timestamp
    // can raise it afterwards.
    if (stat(arch->filename, &st) == 0)
      ad->armap_timestamp = static_cast<int64_t>(st.st_mtime) + ARMAP_TIME_OFFSET;
    uid = static_cast<long>(getuid());
    gid = static_cast<long>(getgid());
  }
  char hdr[OBK_AR_HEADER_SIZE];
  std::memset(hdr, ' ', sizeof hdr);
  std::memcpy(hdr, "__.SYMDEF", 9);
  // The map is the first member, directly behind the 8-byte magic, so its date is at 8 + 16 = 24.
  ad->armap_datepos = OBK_AR_MAGIC_SIZE + AR_DATE;
  _obk_ar_field_pad(hdr + AR_DATE, 12, "%ld", static_cast<long>(ad->armap_timestamp));
  _obk_ar_field_pad(hdr + AR_UID, 6, "%ld", uid);
  _obk_ar_field_pad(hdr + AR_GID, 6, "%ld", gid);
  if (!_obk_ar_size_field_pad(hdr + AR_SIZE, 10, mapsize)) return false;
  put_fmag(hdr);
  if (ranlib > 0xffffffffu) {
    obk_set_error(OBK_ERR_TOO_BIG);
    return false;
  }
  uint8_t word[8];
  arch->target->header_put_32(static_cast<uint32_t>(ranlib), word);
  if (!write_all(arch, hdr, sizeof hdr) || !write_all(arch, word, 4)) return false;

  uint64_t position = mapsize + long_names + OBK_AR_HEADER_SIZE + OBK_AR_MAGIC_SIZE;
  obk_handle* current = first_member(arch);
  obk_handle* last = current;
  for (uint32_t i = 0; i < count; ++i) {
    // The position moves only when the member changes, so a member's symbols share one value. The
    // walk goes forward only; a map out of list order runs off the end and fails below.
    if (map[i].member != last) {
      // Advance over the members before the one that defines this name.
      while (current != nullptr && current != map[i].member) {
        position += member_total(current) + OBK_AR_HEADER_SIZE;
        position += position & 1;
        current = current->archive_next;
      }
      if (current == nullptr) {
        _obk_assert_report(__FILE__, __LINE__);
        obk_set_error(OBK_ERR_BAD_VALUE);
        return false;
      }
    }
    if (position > 0xffffffffu) {
      obk_set_error(OBK_ERR_TRUNCATED);
      return false;
    }
    last = current;
    // Each entry is the name's offset in the string area followed by the position of the member's
    // header.
    arch->target->header_put_32(map[i].namidx, word);
    arch->target->header_put_32(static_cast<uint32_t>(position), word + 4);
    if (!write_all(arch, word, 8)) return false;
  }
  // This length includes the pad byte, unlike the string_bytes passed in.
  arch->target->header_put_32(static_cast<uint32_t>(string_size), word);
  if (!write_all(arch, word, 4)) return false;
  for (uint32_t i = 0; i < count; ++i)
    if (!write_all(arch, *map[i].name, static_cast<int64_t>(std::strlen(*map[i].name) + 1)))
      return false;
  return !pad || write_all(arch, "", 1);
}

// True means there is nothing more to do, which includes failures: they are printed and the
// archive is kept. False means the date was rewritten, and since that write changes the file's
// time again, the caller has to ask once more.
bool _obk_update_bsd_map_timestamp(obk_handle* arch) {
  if (deterministic(arch)) return true;
  obk_archive_data* ad = ardata(arch);
  // Buffered output must reach the file first, or stat would report a time from before the last
  // writes.
  obk_flush(arch);
  struct stat st;
  if (obk_stat(arch, &st) == -1) {
    obk_print_error("Reading archive file mod timestamp");
    return true;
  }
  if (static_cast<int64_t>(st.st_mtime) <= ad->armap_timestamp) return true;
  ad->armap_timestamp = static_cast<int64_t>(st.st_mtime) + ARMAP_TIME_OFFSET;
  char date[12];
  _obk_ar_field_pad(date, sizeof date, "%ld", static_cast<long>(ad->armap_timestamp));
  ad->armap_datepos = OBK_AR_MAGIC_SIZE + AR_DATE;
  // Overwrites just the 12 date bytes in place, leaving the file position in the middle of the
  // map's header.
  if (obk_seek(arch, ad->armap_datepos, SEEK_SET) != 0 || !write_all(arch, date, sizeof date)) {
    obk_print_error("Writing updated armap timestamp");
    return true;
  }
  return false;
}

namespace {

// Records the member whose own reading failed (an error already about an
// input stays as it is).
void member_failed(obk_handle* member) {
  obk_error code = obk_current_error();
  if (code != OBK_ERR_READING_INPUT) obk_set_input_error(member, code);
}

bool is_lto_slim(const char* name) {
  return name != nullptr && (std::strcmp(name, "__vesk_lto_slim") == 0 ||
                             std::strcmp(name, "___vesk_lto_slim") == 0);
}

}  // namespace

bool _obk_compute_and_write_symbol_map(obk_handle* arch, uint32_t long_names) {
  // Turns the bare table size into the space it takes in the file, with header and padding: 20
  // becomes 80, and 21 becomes 81, then 82.
  if (long_names > 0) {
    long_names += OBK_AR_HEADER_SIZE;
    long_names += long_names & 1;
  }
  std::vector<obk_archive_map_entry> map;
  std::vector<obk_symbol*> syms;
  // Marks the pool. Every name copied below is allocated after it and is released in one step at
  // the end.
  void* mark = obk_pool_alloc(arch, 1);
  if (mark == nullptr) return false;
  uint64_t stridx = 0;
  bool ok = true;

  obk_archive_data* ad = ardata(arch);
  // Symbol maps carried in as leading members are dropped from the list itself, so they are
  // neither scanned nor written beside the new map.
  while (ad->archive_head != nullptr && std::strcmp(ad->archive_head->filename, "__.SYMDEF") == 0)
    ad->archive_head = ad->archive_head->archive_next;

  try {
    map.reserve(1024);
    for (obk_handle* m = ad->archive_head; ok && m != nullptr; m = m->archive_next) {
      // Members that are not objects, or have no symbols, add no entries but stay in the archive.
      if (!(m->format == obk_object || obk_detect_format(m, obk_object)) ||
          (m->file_flags & OBK_FILE_HAS_SYMS) == 0)
        continue;
      int32_t storage = m->target->symtab_bound(m);
      if (storage < 0) {
        ok = false;
        break;
      }
      // The bound is in bytes; zero means no symbols and a negative value an error. The vector
      // gets one slot beyond it and is reused from member to member.
      if (storage != 0) {
        syms.assign(static_cast<size_t>(storage) / sizeof(obk_symbol*) + 1, nullptr);
        int32_t n = m->target->read_symbols(m, syms.data());
        if (n < 0) {
          ok = false;
          break;
        }
        for (int32_t i = 0; i < n; ++i) {
          obk_symbol* sym = syms[static_cast<size_t>(i)];
          obk_section* sec = sym->section;
          // Keeps symbols that are visible outside the member, and common ones. Undefined symbols
          // are left out because the map says which member defines a name.
          if (!((sym->flags & (OBK_SYM_GLOBAL | OBK_SYM_WEAK | OBK_SYM_INDIRECT |
                               OBK_SYM_UNIQUE_GLOBAL)) != 0 ||
                obk_is_com_section(sec)) ||
              obk_is_und_section(sec))
            continue;
          // Only a message: the symbol still goes into the map and the write goes on.
          if (is_lto_slim(sym->name))
            _obk_error_report("%pB: plugin needed to handle lto object", m);
          size_t len = std::strlen(sym->name);
          // The text is copied because the member's cached symbols are dropped before the map is
          // written. Map entries point to a pointer to the name, hence the separate cell.
          auto** cell = static_cast<char**>(obk_pool_alloc(arch, sizeof(char*)));
          char* copy = static_cast<char*>(obk_pool_alloc(arch, static_cast<uint32_t>(len + 1)));
          // The total length is later passed as an int, so it may not exceed 0x7fffffff. Only that
          // case sets the size error here.
          if (cell == nullptr || copy == nullptr || stridx + len + 1 > 0x7fffffff) {
            if (cell != nullptr && copy != nullptr) obk_set_error(OBK_ERR_TOO_BIG);
            ok = false;
            break;
          }
          std::memcpy(copy, sym->name, len + 1);
          *cell = copy;
          map.push_back({cell, m, static_cast<uint32_t>(stridx)});
          stridx += len + 1;
        }
      }
      // Releases each member's symbols before the next is read, so memory does not grow with all
      // symbol tables at once.
      if (ok && !m->target->free_cached_info(m)) ok = false;
    }
  } catch (const std::bad_alloc&) {
    obk_set_error(OBK_ERR_MEMORY);
    ok = false;
  }
  if (ok && map.size() > 0xffffffffu) {
    obk_set_error(OBK_ERR_TOO_BIG);
    ok = false;
  }
  if (ok)
    ok = arch->target->write_symbol_map(arch, long_names, map.data(),
                                        static_cast<uint32_t>(map.size()),
                                        static_cast<int>(stridx));
  // Runs on success and failure alike; the names in the map are invalid from here on.
  obk_pool_release(arch, mark);
  return ok;
}

bool _obk_archive_write_contents(obk_handle* arch) {
  const bool makemap = arch->has_armap != 0;
  bool hasobjects = false;
  obk_handle* current;
  for (current = first_member(arch); current != nullptr; current = current->archive_next) {
    // Members are read back below, so one open for writing is refused.
    if (current->direction == OBK_WRITE_DIRECTION || current->direction == OBK_BOTH_DIRECTION) {
      obk_set_error(OBK_ERR_INVALID_OP);
      break;
    }
    // A member that already has its data, such as one read from another archive, keeps its header.
    if (current->member_data == nullptr && !make_member_header(arch, current)) break;
    if (makemap && !hasobjects &&
        (current->format == obk_object || obk_detect_format(current, obk_object)))
      hasobjects = true;
  }
  // A non-null member means the loop stopped early, and it is the one to blame in the error.
  if (current != nullptr) {
    member_failed(current);
    return false;
  }

  char* table = nullptr;
  uint32_t table_size = 0;
  const char* table_name = nullptr;
  // Must come before the symbol map, which needs the table size and any inline name lengths to
  // work out positions. Nothing has been written yet if it fails.
  if (!arch->target->build_long_names(arch, &table, &table_size, &table_name)) return false;

  if (obk_seek(arch, 0, SEEK_SET) != 0 ||
      !write_all(arch, arch->is_thin_archive ? ARMAGT : ARMAG, OBK_AR_MAGIC_SIZE))
    return false;
  // Without a single object member no map is written, even if one was asked for.
  if (makemap && hasobjects && !_obk_compute_and_write_symbol_map(arch, table_size)) return false;

  if (table_size != 0) {
    char hdr[OBK_AR_HEADER_SIZE];
    std::memset(hdr, ' ', sizeof hdr);
    std::memcpy(hdr, table_name, std::strlen(table_name));
    // The table's size field counts its padding newline, whereas the padding after a member's data
    // is not counted in that member's size.
    if (!_obk_ar_size_field_pad(hdr + AR_SIZE, 10, (uint64_t{table_size} + 1) & ~uint64_t{1}))
      return false;
    put_fmag(hdr);
    if (!write_all(arch, hdr, sizeof hdr) || !write_all(arch, table, table_size)) return false;
    if ((table_size & 1) && !write_all(arch, "\n", 1)) return false;
  }

  std::vector<char> buffer(COPY_BLOCK);
  for (current = first_member(arch); current != nullptr; current = current->archive_next) {
    if (!arch->target->write_member_header(arch, current)) return false;
    if (arch->is_thin_archive) continue;
    if (obk_seek(current, 0, SEEK_SET) != 0) {
      member_failed(current);
      return false;
    }
    // Copies exactly the size recorded earlier. A file that has since become shorter gives a short
    // read, reported as truncated against that member unless the system gave its own error.
    uint64_t remaining = current->member_data->parsed_size;
    while (remaining != 0) {
      int64_t n = remaining > COPY_BLOCK ? COPY_BLOCK : static_cast<int64_t>(remaining);
      if (obk_read(buffer.data(), n, current) != n) {
        if (obk_current_error() != OBK_ERR_SYSTEM) obk_set_error(OBK_ERR_TRUNCATED);
        member_failed(current);
        return false;
      }
      if (!write_all(arch, buffer.data(), n)) return false;
      remaining -= static_cast<uint64_t>(n);
    }
    // Headers must start at even positions. An inline name is a multiple of four bytes, so the
    // parity of the data alone decides.
    if ((current->member_data->parsed_size & 1) && !write_all(arch, "\n", 1)) return false;
  }

  if (makemap && hasobjects) {
    // Each rewrite touches the file again, so the check is repeated, at most five times. Running
    // out of tries is not an error.
    for (int tries = 1; tries < 6; ++tries) {
      if (arch->target->update_map_timestamp(arch)) break;
      _obk_error_report("warning: writing archive was slow: rewriting timestamp");
    }
  }
  return true;
}
