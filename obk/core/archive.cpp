// Archives, reading side: recognition, symbol maps (BSD and System V),
// long-name tables, member headers, and members handed out as handles of
// their own, cached by header position.  Ordinary, thin and nested
// archives.
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "obk/obk_link.h"
#include "obk/core/internal.h"
#include "obk/obk.h"
#include "support/alloc.h"
#include "support/filenames.h"

namespace {

constexpr const char* SOURCE = "obk/archive";
// Both magics are eight characters long, the length compared during recognition. The thin one
// marks an archive whose members' contents stay in files of their own.
constexpr char ARMAG[] = "!<arch>\n";
constexpr char ARMAGT[] = "!<thin>\n";

// Lives in the archive's pool; the hash table is created without a delete routine and only points
// to it.
struct archive_cache_entry {
  // Where the member's header starts, not its data.
  int64_t position;
  obk_handle* member;
};

// The cast may drop high bits; cache_eq still compares the whole position.
hash_value cache_hash(const void* p) {
  return static_cast<hash_value>(static_cast<const archive_cache_entry*>(p)->position);
}
int cache_eq(const void* a, const void* b) {
  return static_cast<const archive_cache_entry*>(a)->position ==
         static_cast<const archive_cache_entry*>(b)->position;
}

// Sets code unless the I/O layer already reported a system error.
void set_error_unless_system(obk_error code) {
  if (obk_current_error() != OBK_ERR_SYSTEM) obk_set_error(code);
}

// Member headers start at even offsets: 101 becomes 102, and 102 stays.
int64_t round_even(int64_t v) { return v + (v & 1); }

// Valid only once recognition has installed the archive data; functions that may run earlier test
// the result for null.
obk_archive_data* ardata(obk_handle* h) { return static_cast<obk_archive_data*>(h->format_data); }

// Whether the file (or member) holds n more bytes behind the current
// position, so that a size read from a header may be allocated.  When the
// file's size cannot be known (caller callbacks without a stat routine),
// the last of those bytes is read to see that it exists.
bool bytes_exist(obk_handle* h, uint64_t n) {
  if (n == 0) return true;
  int64_t at = obk_tell(h);
  int64_t size = obk_file_size(h);
  // Subtracting from size avoids the overflow that at + n could cause, and at <= size keeps the
  // difference from going negative.
  if (size > 0) return at <= size && n <= static_cast<uint64_t>(size - at);
  // Bounds n so that the seek target below stays within 64 signed bits.
  if (n > (UINT64_C(1) << 40)) return false;
  uint8_t probe;
  bool there = obk_seek(h, at + static_cast<int64_t>(n) - 1, SEEK_SET) == 0 &&
               obk_read(&probe, 1, h) == 1;
  // The position is restored whether or not the probe succeeded, since callers go on reading from
  // it; failing to restore it counts as missing bytes.
  return obk_seek(h, at, SEEK_SET) == 0 && there;
}

// Reads exactly n bytes; a short read gives false with `code` (unless the
// I/O layer reported a system error).
bool read_exact(obk_handle* h, void* buffer, int64_t n, obk_error code) {
  if (n == 0) return true;
  if (obk_read(buffer, n, h) != n) {
    set_error_unless_system(code);
    return false;
  }
  return true;
}

// Parses an unsigned decimal field of at most `width` bytes (leading
// blanks allowed, digits, then blanks or the end of the field).
bool parse_decimal(const char* field, size_t width, uint64_t* value) {
  size_t i = 0;
  while (i < width && field[i] == ' ') ++i;
  size_t start = i;
  uint64_t v = 0;
  while (i < width && field[i] >= '0' && field[i] <= '9') {
    v = v * 10 + static_cast<uint64_t>(field[i] - '0');
    // Testing after every digit keeps the value within 32 bits, so the 64-bit multiplication
    // cannot overflow.
    if (v > 0xffffffffull) return false;
    ++i;
  }
  // A field without digits fails and leaves *value alone.
  if (i == start) return false;
  *value = v;
  return true;
}

bool starts_with(const char* field, const char* text) {
  return std::strncmp(field, text, std::strlen(text)) == 0;
}

}  // namespace

// The header fields of a member as a stat record: a field with no digit at
// all makes the whole record unusable, as a damaged header would.
int obk_member_stat(obk_handle* member, struct stat* out) {
  // The header is blank-padded text at fixed offsets: date at 16, owner at 28, group at 34, mode
  // at 40, size at 48 and the end mark at 58.
  const obk_member_data* md = member->member_data;
  if (md == nullptr || md->header == nullptr) {
    obk_set_error(OBK_ERR_INVALID_OP);
    return -1;
  }
  const char* header = md->header;
  uint64_t date, uid, gid;
  if (!parse_decimal(header + 16, 12, &date) || !parse_decimal(header + 28, 6, &uid) ||
      !parse_decimal(header + 34, 6, &gid)) {
    return -1;
  }
  // The mode is octal, unlike the other fields: "100644" is a regular file with permissions 0644.
  size_t i = 40;
  while (i < 48 && header[i] == ' ') ++i;
  size_t start = i;
  uint64_t mode = 0;
  while (i < 48 && header[i] >= '0' && header[i] <= '7') mode = mode * 8 + static_cast<uint64_t>(header[i++] - '0');
  if (i == start) return -1;
  // Cleared only after all fields have parsed, so a failed call leaves *out untouched; what the
  // header does not hold reads as zero.
  std::memset(out, 0, sizeof *out);
  out->st_mtime = static_cast<time_t>(date);
  out->st_uid = static_cast<uid_t>(uid);
  out->st_gid = static_cast<gid_t>(gid);
  out->st_mode = static_cast<mode_t>(mode);
  // The size without a BSD 4.4 name, which the header itself counts in.
  out->st_size = md->parsed_size;
  return 0;
}

// ---------------------------------------------------------------------------
// Member headers.

obk_member_data* archive_parse_member_header(obk_handle* archive, const char* alt_end) {
  // Reads the header at the current position and leaves the position where the member's data
  // starts, behind a BSD 4.4 name if there is one. The result is one block holding the record, a
  // copy of the header and, where needed, the name, so a single free releases it.
  char header[OBK_AR_HEADER_SIZE];
  if (obk_read(header, OBK_AR_HEADER_SIZE, archive) != OBK_AR_HEADER_SIZE) {
    // Walking past the last member ends here, so a short read is reported as the end of the
    // archive and not as damage.
    set_error_unless_system(OBK_ERR_NO_MORE_MEMBERS);
    return nullptr;
  }
  // alt_end lets a caller accept a second end mark besides the usual one.
  if (std::memcmp(header + 58, "`\n", 2) != 0 &&
      (alt_end == nullptr || std::memcmp(header + 58, alt_end, 2) != 0)) {
    obk_set_error(OBK_ERR_BAD_ARCHIVE);
    return nullptr;
  }
  uint64_t size;
  if (!parse_decimal(header + 48, 10, &size)) {
    obk_set_error(OBK_ERR_BAD_ARCHIVE);
    return nullptr;
  }
  obk_archive_data* ad = ardata(archive);
  const uint32_t limit = archive->target->ar_max_namelen > 16 ? 16 : archive->target->ar_max_namelen;
  const char* name = nullptr;
  std::string own_name;
  uint32_t extra = 0;
  int64_t origin = 0;
  // Until the long-name table is loaded, names with a leading slash take the plain path below;
  // that is how the headers of the symbol map and of the table itself get through.
  bool long_index = (header[0] == '/' || (header[0] == ' ' && std::memchr(header, '/', limit) == nullptr)) &&
                    ad != nullptr && ad->extended_names != nullptr;
  // A slash without a digit behind it marks a special member such as "/" or "//", not an index.
  if (long_index && header[0] == '/' && !(header[1] >= '0' && header[1] <= '9')) long_index = false;
  if (long_index) {
    // "/index" (and ":origin" in thin archives) into the long-name table.
    const char* p = header + 1;
    const char* end = header + 16;
    uint64_t index = 0;
    const char* digits = p;
    while (p < end && *p >= '0' && *p <= '9') {
      index = index * 10 + static_cast<uint64_t>(*p - '0');
      // Leaving early keeps an index above 32 bits, which the size test below then refuses.
      if (index > 0xffffffffull) break;
      ++p;
    }
    if (p == digits || index >= ad->extended_names_size) {
      obk_set_error(OBK_ERR_BAD_ARCHIVE);
      return nullptr;
    }
    // In a thin archive "/15:2048" means the name at offset 15 of the table and a member whose
    // header is at 2048 inside that file.
    if (archive->is_thin_archive && p < end && *p == ':') {
      ++p;
      bool negative = false;
      if (p < end && *p == '-') {
        negative = true;
        ++p;
      }
      const char* odigits = p;
      int64_t o = 0;
      while (p < end && *p >= '0' && *p <= '9') {
        o = o * 10 + (*p - '0');
        if (o > (INT64_C(1) << 40)) {
          obk_set_error(OBK_ERR_BAD_ARCHIVE);
          return nullptr;
        }
        ++p;
      }
      if (p == odigits) {
        obk_set_error(OBK_ERR_BAD_ARCHIVE);
        return nullptr;
      }
      origin = negative ? -o : o;
    }
    // Points into the archive's table without a copy, so the name lasts only as long as the
    // archive's pool. The NUL behind the table ends even the last name.
    name = ad->extended_names + index;
  } else if (header[0] == '#' && header[1] == '1' && header[2] == '/' && header[3] >= '0' &&
             header[3] <= '9') {
    // A BSD 4.4 name: its bytes open the member's data.
    uint64_t n;
    // The name is counted in the member's size, so it cannot be longer than that.
    if (!parse_decimal(header + 3, 13, &n) || n > size) {
      obk_set_error(OBK_ERR_BAD_ARCHIVE);
      return nullptr;
    }
    // Checked before the resize, so a damaged length cannot ask for up to 4 GB.
    if (!bytes_exist(archive, n)) {
      obk_set_error(OBK_ERR_NO_MORE_MEMBERS);
      return nullptr;
    }
    own_name.resize(n);
    if (!read_exact(archive, own_name.data(), static_cast<int64_t>(n), OBK_ERR_NO_MORE_MEMBERS))
      return nullptr;
    // The stored name may be padded with NULs, so it is cut at the first one.
    own_name.resize(std::strlen(own_name.c_str()));
    // Keeps the padded length: with "#1/20" and a size of 120, extra is 20 and 100 bytes of
    // contents remain.
    extra = static_cast<uint32_t>(n);
    size -= n;
  } else {
    // A name ends at a NUL, else at a slash, else at a blank, else it fills the field. Looking for
    // the slash before the blank keeps "my file.o/" whole.
    const char* e = static_cast<const char*>(std::memchr(header, '\0', limit));
    if (e == nullptr) e = static_cast<const char*>(std::memchr(header, '/', limit));
    if (e == nullptr) e = static_cast<const char*>(std::memchr(header, ' ', limit));
    size_t n = e != nullptr ? static_cast<size_t>(e - header) : limit;
    own_name.assign(header, n);
  }
  // A name from the table needs no room; any other is copied behind the header in the same block.
  size_t name_room = name == nullptr ? own_name.size() + 1 : 0;
  auto* md = static_cast<obk_member_data*>(
      obk_checked_malloc_zeroed(static_cast<uint32_t>(sizeof(obk_member_data) + OBK_AR_HEADER_SIZE + name_room)));
  if (md == nullptr) return nullptr;
  char* block = reinterpret_cast<char*>(md + 1);
  std::memcpy(block, header, OBK_AR_HEADER_SIZE);
  md->header = block;
  if (name == nullptr) {
    char* copy = block + OBK_AR_HEADER_SIZE;
    std::memcpy(copy, own_name.c_str(), own_name.size() + 1);
    name = copy;
  }
  md->filename = name;
  md->parsed_size = static_cast<uint32_t>(size);
  md->extra_size = extra;
  md->origin = origin;
  return md;
}

obk_member_data* obk_read_member_header(obk_handle* archive) {
  return archive_parse_member_header(archive, nullptr);
}

// ---------------------------------------------------------------------------
// Symbol maps and the long-name table.

namespace {

// Starts at the map's header. The data is a word with the byte length of the entries, the entries
// of two words each (name offset, member position), a word with the size of the strings, and the
// strings.
bool read_bsd_map(obk_handle* h) {
  obk_member_data* md = h->target->read_member_header(h);
  if (md == nullptr) return false;
  uint32_t size = md->parsed_size;
  std::free(md);
  if (size < 4) {
    obk_set_error(OBK_ERR_BAD_ARCHIVE);
    return false;
  }
  if (!bytes_exist(h, size)) {
    obk_set_error(OBK_ERR_BAD_ARCHIVE);
    return false;
  }
  // The map and the NUL behind it must be one allocation that can be asked
  // for (a size of all ones would wrap to nothing).
  if (size >= 0x7fffffffu) {
    obk_set_error(OBK_ERR_MEMORY);
    return false;
  }
  // The block stays allocated after success, because the names of the map point into it.
  auto* raw = static_cast<uint8_t*>(obk_pool_alloc(h, size + 1));
  if (raw == nullptr) return false;
  if (!read_exact(h, raw, size, OBK_ERR_BAD_ARCHIVE)) {
    obk_pool_release(h, raw);
    return false;
  }
  raw[size] = 0;  // every name ends inside the block
  obk_internal::ByteCursor map(raw, size);
  // The first word counts bytes, and an entry takes eight.
  const uint32_t count = map.u32(h->target->header_get_32) / 8;
  // Multiplied in 64 bits so it cannot wrap; size is at least 4 here, so neither can the
  // subtraction.
  if (static_cast<uint64_t>(count) * 8 > size - 4u) {
    obk_set_error(OBK_ERR_WRONG_FORMAT);
    obk_pool_release(h, raw);
    return false;
  }
  obk_archive_data* ad = ardata(h);
  ad->cache = nullptr;
  // An empty map still asks for one entry, so null can only mean failure.
  auto* entries = static_cast<obk_armap_entry*>(
      obk_pool_alloc_array(h, count == 0 ? 1 : count, sizeof(obk_armap_entry)));
  if (entries == nullptr) {
    obk_pool_release(h, raw);
    return false;
  }
  // The strings follow the entries and their 32-bit size word.
  const size_t strings = 4 + static_cast<size_t>(count) * 8 + 4;
  // With two entries the strings start at 4 + 16 + 4 = 24, so a name offset of 5 leads to raw +
  // 29.
  for (uint32_t i = 0; i < count; ++i) {
    // Both words follow the target's byte order, and the name offset comes first.
    const uint32_t name_off = map.u32(h->target->header_get_32);
    entries[i].file_offset = map.u32(h->target->header_get_32);
    // A name outside the map's strings makes the map malformed.
    if (!map.ok() || strings + name_off >= size) {
      obk_set_error(OBK_ERR_BAD_ARCHIVE);
      obk_pool_release(h, raw);
      return false;
    }
    entries[i].name = reinterpret_cast<const char*>(raw + strings + name_off);
  }
  ad->symdefs = entries;
  ad->symdef_count = count;
  ad->first_file_filepos = round_even(obk_tell(h));
  h->has_armap = 1;
  return true;
}

// Starts at the map's header. The data is a count, that many member positions, and then the names
// one after another, each ended by a NUL. The numbers are big-endian whatever the target.
bool read_sysv_map(obk_handle* h) {
  obk_member_data* md = h->target->read_member_header(h);
  if (md == nullptr) return false;
  uint64_t size = md->parsed_size;
  std::free(md);
  uint8_t word[4];
  if (!read_exact(h, word, 4, OBK_ERR_BAD_ARCHIVE)) return false;
  uint32_t n = obk_get_be32(word);
  // The map must hold the count and all positions; otherwise the subtraction below would wrap.
  if (n > 357913941u || size < 4 + static_cast<uint64_t>(n) * 4) {
    obk_set_error(OBK_ERR_BAD_ARCHIVE);
    return false;
  }
  // Bytes left for the names: a size of 40 with 3 symbols leaves 40 - 4 - 12 = 24.
  uint64_t t = size - 4 - static_cast<uint64_t>(n) * 4;
  // The count word has been read already, so four bytes fewer are needed.
  if (!bytes_exist(h, size - 4)) {
    obk_set_error(OBK_ERR_BAD_ARCHIVE);
    return false;
  }
  // Entries, names and the closing NUL share one block, so the names live as long as the entries.
  uint64_t total = static_cast<uint64_t>(n) * sizeof(obk_armap_entry) + t + 1;
  // Keeps the total within what the 32-bit cast below can carry.
  if (total >= 0x80000000u) {
    obk_set_error(OBK_ERR_MEMORY);
    return false;
  }
  // Every entry and every byte of the strings is written below.
  auto* entries = static_cast<obk_armap_entry*>(obk_pool_alloc(h, static_cast<uint32_t>(total)));
  if (entries == nullptr) return false;
  char* strings = reinterpret_cast<char*>(entries) + static_cast<size_t>(n) * sizeof(obk_armap_entry);
  // The extra byte keeps the request above zero for a map without symbols.
  auto* positions = static_cast<uint8_t*>(obk_pool_alloc(h, n * 4 + 1));
  if (positions == nullptr) {
    obk_pool_release(h, entries);
    return false;
  }
  // The positions precede the names in the file, so the two reads must keep this order.
  if (!read_exact(h, positions, static_cast<int64_t>(n) * 4, OBK_ERR_BAD_ARCHIVE) ||
      !read_exact(h, strings, static_cast<int64_t>(t), OBK_ERR_BAD_ARCHIVE)) {
    obk_pool_release(h, entries);
    return false;
  }
  // The NUL behind the strings ends the last name even when the map does
  // not (it then runs to the end of the map), so names are measured with
  // strlen.  A map names tens of thousands of symbols.
  strings[t] = '\0';
  const char* name = strings;
  const char* const names_end = strings + t;
  uint32_t i = 0;
  // The i-th name belongs to the i-th position. A last name without its own NUL moves name one
  // past names_end, which also ends the loop.
  for (; i < n && name < names_end; ++i) {
    const uint8_t* p = positions + static_cast<size_t>(i) * 4;
    entries[i].file_offset = uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
    entries[i].name = name;
    name += std::strlen(name) + 1;
  }
  // Entries left over when the names run out keep no name.
  for (; i < n; ++i) entries[i] = obk_armap_entry{nullptr, 0};
  obk_archive_data* ad = ardata(h);
  ad->symdefs = entries;
  ad->symdef_count = n;
  ad->first_file_filepos = round_even(obk_tell(h));
  h->has_armap = 1;
  obk_pool_release(h, positions);
  // A second System V map (as some tools write) is skipped.
  if (obk_seek(h, ad->first_file_filepos, SEEK_SET) == 0) {
    // Looks at the header behind the map. If it is no second map, first_file_filepos stays; the
    // moved read position does no harm, as obk_read_long_names seeks for itself.
    obk_member_data* next = h->target->read_member_header(h);
    if (next != nullptr) {
      if (next->header[0] == '/' && next->header[1] == ' ')
        ad->first_file_filepos =
            round_even(ad->first_file_filepos + OBK_AR_HEADER_SIZE + next->parsed_size);
      std::free(next);
    }
  }
  return true;
}

}  // namespace

// Expects the position right behind the magic. It looks at the first member's name and steps back,
// because the map readers read that header again from its start.
bool obk_read_symbol_map(obk_handle* h) {
  char name[16];
  int64_t got = obk_read(name, 16, h);
  // Nothing behind the magic is a valid empty archive, not an error.
  if (got == 0) {
    h->has_armap = 0;
    return true;
  }
  if (got != 16) return false;
  if (obk_seek(h, -16, SEEK_CUR) != 0) return false;
  if (std::memcmp(name, "__.SYMDEF       ", 16) == 0 ||
      std::memcmp(name, "__.SYMDEF/      ", 16) == 0)
    return read_bsd_map(h);
  if (std::memcmp(name, "/               ", 16) == 0) return read_sysv_map(h);
  // A 64-bit map is refused outright instead of being passed off as an ordinary member.
  if (std::memcmp(name, "/SYM64/         ", 16) == 0) {
    obk_set_error(OBK_ERR_WRONG_FORMAT);
    return false;
  }
  // A BSD map under a BSD 4.4 name: "#1/20" as most tools write it, and
  // the shorter "#1/12" of others ("__.SYMDEF" padded with NULs).
  uint64_t name_length = 0;
  // "__.SYMDEF" alone has nine characters, and the buffer below has room for names of up to 20.
  if (std::memcmp(name, "#1/", 3) == 0 && parse_decimal(name + 3, 13, &name_length) &&
      name_length >= 9 && name_length <= 20) {
    // Zeroed and one byte larger than the longest read, so the name always ends in a NUL.
    char buf[OBK_AR_HEADER_SIZE + 20 + 1] = {};
    int64_t n = OBK_AR_HEADER_SIZE + static_cast<int64_t>(name_length);
    if (!read_exact(h, buf, n, OBK_ERR_BAD_ARCHIVE)) return false;
    // Steps back over header and name together, since read_bsd_map parses both again.
    if (obk_seek(h, -n, SEEK_CUR) != 0) return false;
    if (starts_with(buf + OBK_AR_HEADER_SIZE, "__.SYMDEF SORTED") ||
        starts_with(buf + OBK_AR_HEADER_SIZE, "__.SYMDEF"))
      return read_bsd_map(h);
  }
  h->has_armap = 0;
  return true;
}

// Runs after the symbol map has been read, as the table follows it at first_file_filepos.
bool obk_read_long_names(obk_handle* h) {
  obk_archive_data* ad = ardata(h);
  if (obk_seek(h, ad->first_file_filepos, SEEK_SET) != 0) return false;
  char name[16];
  // Too little left for a header means there is no table, which is allowed.
  if (obk_read(name, 16, h) != 16) return true;
  if (obk_seek(h, -16, SEEK_CUR) != 0) return false;
  if (std::memcmp(name, "ARFILENAMES/    ", 16) != 0 &&
      std::memcmp(name, "//              ", 16) != 0) {
    ad->extended_names = nullptr;
    ad->extended_names_size = 0;
    return true;
  }
  obk_member_data* md = h->target->read_member_header(h);
  if (md == nullptr) return false;
  uint32_t size = md->parsed_size;
  std::free(md);
  // A size of all ones would wrap to 0 in the allocation below.
  if (size == 0xffffffffu || !bytes_exist(h, size)) {
    obk_set_error(OBK_ERR_BAD_ARCHIVE);
    return false;
  }
  auto* table = static_cast<char*>(obk_pool_zalloc(h, size + 1));
  if (table == nullptr) return false;
  if (!read_exact(h, table, size, OBK_ERR_BAD_ARCHIVE)) {
    obk_pool_release(h, table);
    ad->extended_names = nullptr;
    ad->extended_names_size = 0;
    return false;
  }
  // Turns the table into NUL-ended names in place. "a.o/" and a newline are cut at the slash, a
  // bare newline becomes the NUL itself, and backslashes become slashes. No byte moves, so the
  // indexes in member headers stay valid.
  for (uint32_t i = 0; i < size; ++i) {
    if (table[i] == '\n') {
      if (i > 0 && table[i - 1] == '/') table[i - 1] = '\0';
      else table[i] = '\0';
    } else if (table[i] == '\\') {
      table[i] = '/';
    }
  }
  table[size] = '\0';
  ad->extended_names = table;
  ad->extended_names_size = size;
  // Ordinary members begin behind the table.
  ad->first_file_filepos = round_even(obk_tell(h));
  return true;
}

// ---------------------------------------------------------------------------
// Recognition.

obk_internal::magic_refusal obk_internal::last_archive_magic_refusal = {nullptr, 0};

const obk_target* obk_plain_archive_check(obk_handle* h) {
  char magic[OBK_AR_MAGIC_SIZE];
  const int64_t got = obk_read(magic, OBK_AR_MAGIC_SIZE, h);
  if (got != OBK_AR_MAGIC_SIZE) {
    set_error_unless_system(OBK_ERR_WRONG_FORMAT);
    // Notes which handle failed on the magic and how many bytes it yielded; a failed read leaves
    // the note as it was.
    if (got >= 0) obk_internal::last_archive_magic_refusal = {h, got};
    return nullptr;
  }
  bool thin = std::memcmp(magic, ARMAGT, 8) == 0;
  if (!thin && std::memcmp(magic, ARMAG, 8) != 0) {
    obk_set_error(OBK_ERR_WRONG_FORMAT);
    obk_internal::last_archive_magic_refusal = {h, got};
    return nullptr;
  }
  h->is_thin_archive = thin ? 1 : 0;
  // Kept so that a failed recognition can put the handle's former data back.
  void* old = h->format_data;
  auto* ad = static_cast<obk_archive_data*>(obk_pool_zalloc(h, sizeof(obk_archive_data)));
  if (ad == nullptr) return nullptr;
  // Set before the readers run: without a symbol map, obk_read_long_names starts from this value.
  ad->first_file_filepos = OBK_AR_MAGIC_SIZE;
  h->format_data = ad;
  // The order is fixed, because reading the map moves first_file_filepos to where the long-name
  // table is looked for.
  if (!h->target->read_symbol_map(h) || !h->target->read_long_names(h)) {
    set_error_unless_system(OBK_ERR_WRONG_FORMAT);
    h->format_data = old;
    obk_pool_release(h, ad);
    return nullptr;
  }
  // The target was only assumed, so the first member is examined to see whether it fits.
  if (h->has_armap && h->target_defaulted) {
    obk_handle* first = h->target->open_next_member(h, nullptr);
    if (first != nullptr) {
      first->target_defaulted = 0;
      bool ok = obk_detect_format(first, obk_object);
      // Read before the member is closed, as the handle is gone afterwards.
      const obk_target* found = first->target;
      // The member was opened only to look at it.
      obk_close_no_write(first);
      // An emptied cache is dropped; cache_add creates a new one when the next member is opened.
      if (ad->cache != nullptr && hash_table_element_count(ad->cache) == 0) {
        hash_table_delete(ad->cache);
        ad->cache = nullptr;
      }
      // The archive is still accepted; only the error code tells the caller that its first member
      // belongs to another target.
      if (ok && found != h->target) obk_set_error(OBK_ERR_MEMBER_FORMAT);
    }
  }
  return h->target;
}

// ---------------------------------------------------------------------------
// Members.

namespace {

// Depth of thin archives above h (a chain of thin archives naming members
// of other archives).
int thin_depth(const obk_handle* h) {
  // Counts h itself when it is thin.
  int depth = 0;
  for (const obk_handle* a = h; a != nullptr; a = a->parent_archive)
    if (a->is_thin_archive) ++depth;
  return depth;
}

const char* archive_member_path_beside(obk_handle* archive, const char* name) {
  // Absolute names and names with a drive letter do not depend on the archive's folder.
  if (name[0] == '/' || name[0] == '\\' || (name[0] != '\0' && name[1] == ':')) return name;
  const char* base = file_base_name(archive->filename);
  if (base == archive->filename) return name;
  // The length includes the separator: for "lib/x.a" it is 4, and the member "a.o" becomes
  // "lib/a.o". The result lies in the archive's pool or is name itself, so callers must not free
  // it.
  size_t dir = static_cast<size_t>(base - archive->filename);
  size_t n = std::strlen(name);
  char* path = static_cast<char*>(obk_pool_alloc(archive, static_cast<uint32_t>(dir + n + 1)));
  if (path == nullptr) return nullptr;
  std::memcpy(path, archive->filename, dir);
  std::memcpy(path + dir, name, n + 1);
  return path;
}

obk_handle* archive_open_thin_member(obk_handle* archive, const char* path) {
  obk_handle* m = obk_open_read(path, "default");
  if (m == nullptr) return nullptr;
  // A target chosen for the archive also holds for its members; an assumed one is not passed on.
  if (!archive->target_defaulted) {
    m->target = archive->target;
    m->target_defaulted = 0;
  }
  m->no_export = archive->no_export;
  m->lto_output = archive->lto_output;
  // This link is what thin_depth follows to count the nesting.
  m->parent_archive = archive;
  return m;
}

// The member must already have its member_data, which is written to at the end.
bool cache_add(obk_handle* archive, int64_t position, obk_handle* member) {
  obk_archive_data* ad = ardata(archive);
  if (ad->cache == nullptr) {
    ad->cache = hash_table_try_create(16, cache_hash, cache_eq, nullptr);
    if (ad->cache == nullptr) {
      obk_set_error(OBK_ERR_MEMORY);
      return false;
    }
  }
  auto* entry = static_cast<archive_cache_entry*>(obk_pool_alloc(archive, sizeof(archive_cache_entry)));
  if (entry == nullptr) return false;
  entry->position = position;
  entry->member = member;
  void** slot = hash_table_find_slot(ad->cache, entry, HASH_INSERT);
  if (slot == nullptr) {
    obk_set_error(OBK_ERR_MEMORY);
    return false;
  }
  *slot = entry;
  // With the table and key at hand, the member can remove itself later without going through the
  // archive.
  member->member_data->cache = ad->cache;
  member->member_data->key = position;
  return true;
}

// A member is read at once: its head (the file header of an object), its
// tail (where section headers usually are) and the header of the member
// after it.  Asking for those bytes early lets the reads of a mapped
// archive overlap instead of waiting for memory one after the other.
void prefetch_member(obk_handle* archive, const obk_member_data* md) {
  // Turns the data's offset into one within the file that holds it by adding the origin of each
  // enclosing archive. The walk stops below a thin archive, whose members are files of their own.
  int64_t offset = md->header_end;
  obk_handle* owner = archive;
  while (owner->parent_archive != nullptr && !owner->parent_archive->is_thin_archive) {
    offset += owner->origin;
    owner = owner->parent_archive;
  }
  offset += owner->origin;
  const int64_t size = md->parsed_size;
  constexpr int64_t kHead = 64, kTail = 2048, kNext = 128;
  // For 10000 bytes this asks for the first 64 and the last 2048, from 7952 on. For 100 bytes the
  // tail starts at 64 and is 36 long, so the two do not overlap.
  obk_internal::map_prefetch(owner, offset, std::min(size, kHead));
  if (size > kHead)
    obk_internal::map_prefetch(owner, offset + std::max(kHead, size - kTail),
                               std::min(size - kHead, kTail));
  obk_internal::map_prefetch(owner, offset + round_even(size), kNext);
}

obk_handle* cache_lookup(obk_handle* archive, int64_t position) {
  obk_archive_data* ad = ardata(archive);
  if (ad == nullptr || ad->cache == nullptr) return nullptr;
  archive_cache_entry key{position, nullptr};
  auto* e = static_cast<archive_cache_entry*>(hash_table_find(ad->cache, &key));
  return e != nullptr ? e->member : nullptr;
}

}  // namespace

// Takes the position of a member's header. Asking twice for the same position gives the same
// handle while that member stays open.
obk_handle* _obk_archive_member_at(obk_handle* archive, int64_t position) {
  if (obk_handle* m = cache_lookup(archive, position)) {
    // Refreshed on each request, since the archive's setting may have changed after the member was
    // cached.
    m->no_export = archive->no_export;
    return m;
  }
  if (obk_seek(archive, position, SEEK_SET) != 0) return nullptr;
  obk_member_data* md = archive->target->read_member_header(archive);
  if (md == nullptr) return nullptr;
  obk_handle* member = nullptr;
  if (archive->is_thin_archive) {
    const char* path = archive_member_path_beside(archive, md->filename);
    if (path == nullptr) {
      std::free(md);
      return nullptr;
    }
    // Thin archives naming thin archives (themselves, or each other in a
    // ring) end at a fixed depth instead of opening files without end.
    if (thin_depth(archive) >= OBK_THIN_NESTING_LIMIT) {
      obk_set_error(OBK_ERR_BAD_ARCHIVE);
      std::free(md);
      return nullptr;
    }
    // A positive origin is the header position within the archive named by path.
    if (md->origin > 0) {
      // The member lives inside another archive.
      if (filename_compare(path, archive->filename) == 0) {
        obk_set_error(OBK_ERR_BAD_ARCHIVE);
        std::free(md);
        return nullptr;
      }
      // Archives already opened are looked up by name, so members from the same one share a single
      // handle.
      obk_handle* nested = archive->nested_archives;
      while (nested != nullptr && filename_compare(nested->filename, path) != 0)
        nested = nested->archive_next;
      if (nested == nullptr) {
        nested = archive_open_thin_member(archive, path);
        if (nested == nullptr) {
          obk_set_error(OBK_ERR_BAD_ARCHIVE);
          std::free(md);
          return nullptr;
        }
        // The list also serves _obk_plain_close_cleanup, which closes these archives with the
        // outer one.
        nested->archive_next = archive->nested_archives;
        archive->nested_archives = nested;
      }
      // Saved first, because md is freed before the nested archive is searched.
      int64_t origin = md->origin;
      std::free(md);
      if (!obk_detect_format(nested, obk_archive)) return nullptr;
      obk_handle* inner = _obk_archive_member_at(nested, origin);
      if (inner == nullptr) return nullptr;
      // Set to the place behind the header in the outer archive, so that obk_plain_next_member
      // goes on there and not in the nested one.
      inner->member_data->header_end = obk_tell(archive);
      return inner;
    }
    member = archive_open_thin_member(archive, path);
    if (member == nullptr) {
      obk_set_error(OBK_ERR_BAD_ARCHIVE);
      std::free(md);
      return nullptr;
    }
  } else {
    member = _obk_new_member_handle(archive);
    if (member == nullptr) {
      std::free(md);
      return nullptr;
    }
  }
  // Must follow the header read with no other read of the archive between, since the current
  // position is the start of the data.
  md->header_end = obk_tell(archive);
  // A thin member is a file of its own and starts at 0.
  member->origin = archive->is_thin_archive ? 0 : md->header_end;
  if (!archive->is_thin_archive) prefetch_member(archive, md);
  member->proxy_origin = position;
  // The handle gets its own copy of the name; a thin member already has the path it was opened
  // with.
  if (!archive->is_thin_archive) member->filename = strdup_or_exit(md->filename);
  member->member_data = md;
  member->file_flags |= archive->file_flags &
                        (OBK_FILE_COMPRESS | OBK_FILE_DECOMPRESS | OBK_FILE_COMPRESS_GABI);
  if (!cache_add(archive, position, member)) {
    // Both links are cleared before closing, so that the close finds neither the freed record nor
    // the archive.
    member->member_data = nullptr;
    std::free(md);
    member->parent_archive = nullptr;
    obk_close_no_write(member);
    return nullptr;
  }
  return member;
}

obk_handle* obk_plain_next_member(obk_handle* archive, obk_handle* previous) {
  obk_archive_data* ad = ardata(archive);
  // Without a previous member the walk starts behind the symbol map and the long names.
  if (previous == nullptr) return _obk_archive_member_at(archive, ad->first_file_filepos);
  const obk_member_data* md = previous->member_data;
  if (md == nullptr || previous->parent_archive == nullptr) {
    obk_set_error(OBK_ERR_INVALID_OP);
    return nullptr;
  }
  // In a thin archive the next header follows directly, as no contents lie between.
  int64_t start = md->header_end;
  if (!archive->is_thin_archive) {
    // Data at 68 with 33 bytes ends at 101, so the next header is at 102.
    start = round_even(start + md->parsed_size);
    // A start that moved backwards would make the walk repeat members.
    if (start < md->header_end) {
      obk_set_error(OBK_ERR_BAD_ARCHIVE);
      return nullptr;
    }
  }
  return _obk_archive_member_at(archive, start);
}

// The index counts symbols, not members: two symbols of one member lead to the same cached handle.
obk_handle* obk_member_by_index(obk_handle* archive, uint32_t index) {
  obk_archive_data* ad = ardata(archive);
  if (ad == nullptr || index >= ad->symdef_count) {
    obk_set_error(OBK_ERR_INVALID_OP);
    return nullptr;
  }
  return _obk_archive_member_at(archive, ad->symdefs[index].file_offset);
}

obk_handle* obk_archive_next_member(obk_handle* archive, obk_handle* previous) {
  // Members can be walked only in a recognised archive that is not open for writing.
  if (archive->format != obk_archive || archive->direction == OBK_WRITE_DIRECTION ||
      archive->direction == OBK_BOTH_DIRECTION) {
    obk_set_error(OBK_ERR_INVALID_OP);
    return nullptr;
  }
  return archive->target->open_next_member(archive, previous);
}

// Start with ~0u and pass back each result. ~0u also ends the walk; an error is set only when
// there is no map at all.
uint32_t obk_next_map_entry(obk_handle* archive, uint32_t previous, obk_armap_entry** entry) {
  obk_archive_data* ad = ardata(archive);
  if (!archive->has_armap || ad == nullptr) {
    obk_set_error(OBK_ERR_INVALID_OP);
    return ~0u;
  }
  uint32_t i = previous == ~0u ? 0 : previous + 1;
  if (i >= ad->symdef_count) return ~0u;
  *entry = &ad->symdefs[i];
  return i;
}

// Removes a closing member from its archive's cache, so no later lookup returns a dead handle. It
// does nothing for a handle that was never cached or was already removed.
void archive_cache_unlink(obk_handle* member) {
  obk_member_data* md = member->member_data;
  if (md == nullptr || md->cache == nullptr) return;
  archive_cache_entry key{md->key, nullptr};
  void** slot = hash_table_find_slot(md->cache, &key, HASH_NO_INSERT);
  if (slot != nullptr) {
    // A slot that holds another member is reported and left alone, since clearing it would lose
    // that member.
    if (static_cast<archive_cache_entry*>(*slot)->member != member)
      _obk_assert_report(SOURCE, __LINE__);
    else
      hash_table_clear_slot(md->cache, slot);
  }
  md->cache = nullptr;
}

bool _obk_plain_close_cleanup(obk_handle* h) {
  if (h->format == obk_archive && h->direction == OBK_READ_DIRECTION) {
    while (obk_handle* nested = h->nested_archives) {
      // The head moves on before the close, after which nested can no longer be read.
      h->nested_archives = nested->archive_next;
      obk_close_no_write(nested);
    }
    obk_archive_data* ad = ardata(h);
    if (ad != nullptr && ad->cache != nullptr) {
      // Members are gathered first, because closing one may clear its slot in the very table being
      // walked.
      std::vector<obk_handle*> members;
      hash_table_traverse_noresize(
          ad->cache,
          [](void** slot, void* arg) {
            static_cast<std::vector<obk_handle*>*>(arg)->push_back(
                static_cast<archive_cache_entry*>(*slot)->member);
            // A nonzero result keeps the traversal going.
            return 1;
          },
          &members);
      for (obk_handle* m : members) obk_close_no_write(m);
      // Deleted only after the members are closed, as each of them may still reach the table
      // through its own record.
      hash_table_delete(ad->cache);
      ad->cache = nullptr;
    }
  }
  // The handle may itself be a member of another archive, so it leaves that cache too.
  archive_cache_unlink(h);
  // A linker output's table is freed by its own free operation.
  if (h->is_linker_output && h->link.hash != nullptr) h->link.hash->hash_table_free(h);
  return true;
}
