// Separate debug files: the build id, debug link and alternate link that an
// ELF file names its debugging information by, the search for the file
// they name in a fixed list of directories, and the debug-link section of
// an output file.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "obk/core/internal.h"
#include "obk/obk.h"
#include "support/filenames.h"

namespace {

using heap_text = std::unique_ptr<char, decltype(&std::free)>;

constexpr uint32_t NT_GNU_BUILD_ID = 3;
constexpr uint32_t CRC_CHUNK = 8192;
// The pages a CRC pass has read leave memory in steps of this many bytes:
// a debug file of a gigabyte is read whole, and its map would hold it all.
constexpr int64_t CRC_FORGET_SPAN = int64_t{1} << 20;

// A library heap copy of text (null with code 6 on failure).
char* heap_copy(std::string_view text) {
  auto* copy = static_cast<char*>(obk_checked_malloc(static_cast<uint32_t>(text.size() + 1)));
  if (copy == nullptr) return nullptr;
  std::memcpy(copy, text.data(), text.size());
  copy[text.size()] = '\0';
  return copy;
}

bool is_separator(char c) { return c == '/' || c == '\\'; }


// The contents of a link section (".gnu_debuglink" or
// ".gnu_debugaltlink") when its size is plausible, in a library heap block;
// *size is set to the section's size.
uint8_t* read_link_section(obk_handle* h, const char* name, uint32_t* size) {
  obk_section* s = obk_section_by_name(h, name);
  if (s == nullptr) return nullptr;
  *size = s->size;
  int64_t file_size = obk_get_size(h);
  if (*size < 8 || (file_size > 0 && file_size <= 0xffffffff && *size >= file_size)) {
    obk_set_error(OBK_ERR_INVALID_OP);
    return nullptr;
  }
  uint8_t* contents = nullptr;
  if (!obk_section_read_whole(h, s, &contents)) {
    std::free(contents);
    return nullptr;
  }
  return contents;
}

// A candidate whose name a file gave is read only when it is a regular
// file: a FIFO would hold the open for ever and a device may have effects
// or never end.  What is not one is passed over without being opened; but
// the name may change under us (a link flipped by another process), so the
// open itself cannot wait, and the descriptor it gave is what is checked
// and then read: the name is never opened again.  -1 when it does not do.
int open_candidate(const char* path) {
  struct stat st;
  if (::stat(path, &st) != 0 || !S_ISREG(st.st_mode)) return -1;
  int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return -1;
  int flags = -1;
  // Reads behave as on any file from here on.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || (flags = ::fcntl(fd, F_GETFL)) == -1 ||
      ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == -1) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A handle reading the candidate's descriptor, which it then owns; its
// compressed debugging sections are read decompressed.
obk_handle* open_candidate_handle(const char* path, int fd) {
  if (fd < 0) return nullptr;
  obk_handle* h = obk_fdopenr(path, nullptr, fd);  // closes fd on failure
  if (h != nullptr) h->file_flags |= OBK_FILE_DECOMPRESS;
  return h;
}

// Whether an open candidate is an object file with the given build id.
bool has_build_id(obk_handle* candidate, const uint8_t* id, uint32_t size) {
  if (!obk_detect_format(candidate, obk_object)) return false;
  const obk_build_id* own = _obk_get_build_id(candidate);
  return own != nullptr && own->size == size && std::memcmp(own->data, id, size) == 0;
}

// What a search takes from the file it starts from and what its check
// leaves: the candidate accepted, open, or the one cut under the check
// (open too: see _obk_open_debug_link_file), or a failed read.
struct search {
  obk_handle* found = nullptr;
  bool failed = false;           // a read of the candidate failed (code 1)
  uint32_t crc = 0;              // debug link: the CRC-32 of the file named
  const uint8_t* id = nullptr;   // by build id or alternate link: the build wanted
  uint32_t id_length = 0;
  uint8_t* link_id = nullptr;    // the alternate link's copy of it
  ~search() { std::free(link_id); }
};

// A candidate that did not check out: passed over, unless it shrank under
// the check, when it ends the search as the file found.  True when it
// ends the search.
bool ends_search(obk_handle* candidate, search* s) {
  if (_obk_handle_shrank(candidate, true)) {
    s->found = candidate;
    return true;
  }
  obk_close(candidate);
  return false;
}

// Name routines and checks of the three searches.

char* debug_link_name(obk_handle* h, void* data) {
  return obk_get_debug_link(h, &static_cast<search*>(data)->crc);
}

bool debug_link_check(const char* path, void* data) {
  auto* s = static_cast<search*>(data);
  obk_handle* candidate = open_candidate_handle(path, open_candidate(path));
  if (candidate == nullptr) return false;
  uint32_t crc = 0;
  if (_obk_file_crc32(candidate, &crc)) {
    if (crc == s->crc) {
      s->found = candidate;
      return true;
    }
    obk_close(candidate);
    return false;
  }
  // Not read whole: cut under the pass (its CRC says nothing of the file
  // it was), or a read failed; neither is a file of another CRC.
  const obk_error code = obk_current_error();
  const int saved = errno;
  if (ends_search(candidate, s)) return true;
  s->failed = true;
  errno = saved;
  obk_set_error(code);
  return true;
}

// The alternate link names the build id of the file it means, as a build
// id does: a file of another build (a stale one left in an earlier place
// of the search) holds other entries and would be read with the wrong
// abbreviations.  (A link always names an id: one that ends at its name's
// NUL is no link.)
char* alt_link_name(obk_handle* h, void* data) {
  auto* s = static_cast<search*>(data);
  char* name = obk_get_alt_debug_link(h, &s->id_length, &s->link_id);
  s->id = s->link_id;
  return name;
}

char* build_id_name(obk_handle* h, void* data) {
  const obk_build_id* id = _obk_get_build_id(h);
  if (id == nullptr) return nullptr;
  auto* s = static_cast<search*>(data);
  s->id = id->data;
  s->id_length = id->size;
  static const char digits[] = "0123456789abcdef";
  std::string name = ".build-id/";
  for (uint32_t i = 0; i < id->size; ++i) {
    name += digits[id->data[i] >> 4];
    name += digits[id->data[i] & 15];
    if (i == 0) name += '/';
  }
  name += ".debug";
  return heap_copy(name);
}

// A candidate is taken when it is an object file of the build wanted.
bool build_check(const char* path, void* data) {
  auto* s = static_cast<search*>(data);
  obk_handle* candidate = open_candidate_handle(path, open_candidate(path));
  if (candidate == nullptr) return false;
  if (!has_build_id(candidate, s->id, s->id_length)) return ends_search(candidate, s);
  s->found = candidate;
  return true;
}

struct search_kind {
  bool include_directories;
  obk_debug_name_fn name;
  obk_debug_check_fn check;
};
constexpr search_kind by_debug_link{true, debug_link_name, debug_link_check};
constexpr search_kind by_alt_link{true, alt_link_name, build_check};
constexpr search_kind by_build_id{false, build_id_name, build_check};

// A search's result as the path of the file found (closed again), or as
// the file itself.
char* found_path(obk_handle* h, const char* debug_directory, const search_kind& kind) {
  search s;
  heap_text path(_obk_find_separate_debug_file(h, debug_directory, kind.include_directories,
                                               kind.name, kind.check, &s),
                 &std::free);
  bool cut = false;
  if (s.found != nullptr) {
    cut = _obk_handle_shrank(s.found, false);
    obk_close(s.found);
  }
  if (cut) obk_set_error(OBK_ERR_TRUNCATED);
  return cut || s.failed ? nullptr : path.release();
}

obk_handle* found_file(obk_handle* h, const char* debug_directory, const search_kind& kind) {
  search s;
  std::free(_obk_find_separate_debug_file(h, debug_directory, kind.include_directories,
                                          kind.name, kind.check, &s));
  return s.found;
}

}  // namespace

// ---------------------------------------------------------------------------
// The records the file names its debug file by

const obk_build_id* _obk_get_build_id(obk_handle* h) {
  auto* known = static_cast<const obk_build_id*>(h->build_id);
  if (known != nullptr && known->size != 0) return known;

  obk_section* s = obk_section_by_name(h, ".note.gnu.build-id");
  if (s == nullptr) {
    obk_set_error(OBK_ERR_NO_DEBUG_SECTION);
    return nullptr;
  }
  if (s->size < 0x24) {
    obk_set_error(OBK_ERR_INVALID_OP);
    return nullptr;
  }
  uint8_t* raw = nullptr;
  if (!obk_section_read_whole(h, s, &raw)) {
    std::free(raw);
    return nullptr;
  }
  std::unique_ptr<uint8_t, decltype(&std::free)> contents(raw, &std::free);
  uint32_t size = s->size;
  if (size < 13) {
    obk_set_error(OBK_ERR_INVALID_OP);
    return nullptr;
  }
  const obk_target* t = h->target;
  uint32_t namesz = t->header_get_32(raw);
  uint32_t descsz = t->header_get_32(raw + 4);
  uint32_t type = t->header_get_32(raw + 8);
  if (namesz != 4 || type != NT_GNU_BUILD_ID || descsz == 0 || descsz > 0x7ffffffe ||
      std::memcmp(raw + 12, "GNU", 4) != 0 || uint64_t{12} + 4 + descsz > size) {
    obk_set_error(OBK_ERR_INVALID_OP);
    return nullptr;
  }
  auto* id = static_cast<obk_build_id*>(obk_pool_alloc(h, sizeof(obk_build_id) + descsz));
  if (id == nullptr) return nullptr;
  id->size = descsz;
  std::memcpy(id->data, raw + 16, descsz);
  h->build_id = id;
  return id;
}

char* obk_get_debug_link(obk_handle* h, uint32_t* crc) {
  uint32_t size = 0;
  uint8_t* contents = read_link_section(h, ".gnu_debuglink", &size);
  if (contents == nullptr) return nullptr;
  size_t name_length = strnlen(reinterpret_cast<char*>(contents), size);
  uint64_t crc_offset = (uint64_t{name_length} + 1 + 3) & ~uint64_t{3};
  if (crc_offset + 4 > size) {
    std::free(contents);
    return nullptr;
  }
  *crc = h->target->data_get_32(contents + crc_offset);
  return reinterpret_cast<char*>(contents);
}

char* obk_get_alt_debug_link(obk_handle* h, uint32_t* id_length, uint8_t** id) {
  uint32_t size = 0;
  uint8_t* contents = read_link_section(h, ".gnu_debugaltlink", &size);
  if (contents == nullptr) return nullptr;
  size_t id_offset = strnlen(reinterpret_cast<char*>(contents), size) + 1;
  if (id_offset >= size) {
    std::free(contents);
    return nullptr;
  }
  *id_length = static_cast<uint32_t>(size - id_offset);
  *id = static_cast<uint8_t*>(obk_checked_malloc(*id_length));
  if (*id == nullptr) {
    std::free(contents);
    return nullptr;
  }
  std::memcpy(*id, contents + id_offset, *id_length);
  return reinterpret_cast<char*>(contents);
}

// ---------------------------------------------------------------------------
// The search

char* _obk_find_separate_debug_file(obk_handle* h, const char* debug_directory,
                                    bool include_directories, obk_debug_name_fn get_name,
                                    obk_debug_check_fn check, void* data) {
  if (debug_directory == nullptr) debug_directory = ".";
  const char* filename = obk_get_filename(h);
  if (filename == nullptr) {
    obk_set_error(OBK_ERR_INVALID_OP);
    return nullptr;
  }
  heap_text base(get_name(h, data), &std::free);
  if (!base) return nullptr;
  if (base.get()[0] == '\0') {
    obk_set_error(OBK_ERR_NO_DEBUG_SECTION);
    return nullptr;
  }
  // A name written as an absolute path ("/usr/lib/debug/.dwz/..." in a
  // distribution's debug files) names its file by itself: joined to a
  // directory it would name nothing.
  const std::string name = base.get();
  if (filename_is_absolute(name.c_str())) {
    if (check(name.c_str(), data)) return heap_copy(name);
    return nullptr;
  }

  // The file's own directory as named, and with every link resolved.
  auto directory_part = [](std::string_view path) {
    size_t n = path.size();
    while (n > 0 && !is_separator(path[n - 1])) --n;
    return std::string(path.substr(0, n));
  };
  std::string dir = include_directories ? directory_part(filename) : std::string();
  heap_text real(real_path_copy(filename), &std::free);
  std::string canonical = directory_part(real ? real.get() : filename);

  const std::string debug_dir = debug_directory;
  std::string candidates[5] = {
      dir + name,
      dir + ".debug/" + name,
      std::string("/usr/lib/debug") + (include_directories ? canonical : "/") + name,
      std::string("/usr/lib/debug/usr") + (include_directories ? canonical : "/") + name,
      debug_dir,
  };
  std::string& global = candidates[4];
  // A directory of one character other than "/" (the "." used when none
  // is given) needs its separator too.
  bool needs_slash = !debug_dir.empty() && debug_dir.back() != '/';
  if (include_directories) {
    if (needs_slash && (canonical.empty() || canonical[0] != '/')) global += '/';
    global += canonical;
  } else if (needs_slash) {
    global += '/';
  }
  global += name;

  for (const std::string& path : candidates)
    if (check(path.c_str(), data)) return heap_copy(path);
  return nullptr;
}

char* obk_follow_debug_link(obk_handle* h, const char* debug_directory) {
  return found_path(h, debug_directory, by_debug_link);
}

char* obk_follow_alt_debug_link(obk_handle* h, const char* debug_directory) {
  return found_path(h, debug_directory, by_alt_link);
}

char* obk_follow_build_id(obk_handle* h, const char* debug_directory) {
  return found_path(h, debug_directory, by_build_id);
}

obk_handle* _obk_open_debug_link_file(obk_handle* h, const char* debug_directory) {
  return found_file(h, debug_directory, by_debug_link);
}

obk_handle* _obk_open_alt_debug_file(obk_handle* h, const char* debug_directory) {
  return found_file(h, debug_directory, by_alt_link);
}

obk_handle* _obk_open_build_id_file(obk_handle* h, const char* debug_directory) {
  return found_file(h, debug_directory, by_build_id);
}

// ---------------------------------------------------------------------------
// CRC-32 and the debug-link section of an output

uint32_t obk_debuglink_crc32(uint32_t crc, const uint8_t* buffer, uint32_t length) {
  static const std::array<uint32_t, 256> table = [] {
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xedb88320u ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  crc = ~crc;
  for (uint32_t i = 0; i < length; ++i) crc = table[(crc ^ buffer[i]) & 0xff] ^ (crc >> 8);
  return ~crc;
}

bool _obk_file_crc32(obk_handle* file, uint32_t* crc) {
  struct stat st;
  if (obk_stat(file, &st) != 0 || obk_seek(file, 0, SEEK_SET) != 0) {
    obk_set_error(OBK_ERR_SYSTEM);
    return false;
  }
  // A regular file is read to the size it had when opened (a mapped one's
  // status is the one its map took then): one that goes on growing never
  // ends the pass, and one that comes up shorter than that was cut under
  // it.  Anything else is read to its end.
  const bool sized = S_ISREG(st.st_mode);
  const int64_t size = sized ? st.st_size : INT64_MAX;
  std::array<uint8_t, CRC_CHUNK> buffer;  // not shared: threads may check files at once
  uint32_t value = 0;
  int64_t done = 0, forgotten = 0, n = 0, want = 0;
  errno = 0;  // what a failed read leaves is its cause
  while (done < size) {
    want = std::min<int64_t>(CRC_CHUNK, size - done);
    n = obk_read(buffer.data(), want, file);
    if (n > 0) {
      value = obk_debuglink_crc32(value, buffer.data(), static_cast<uint32_t>(n));
      done += n;
    }
    if (done - forgotten >= CRC_FORGET_SPAN) {
      obk_internal::map_forget_pages(file, forgotten, done - forgotten);
      forgotten = done;
    }
    if (n != want) break;
  }
  const int saved = errno;
  obk_internal::map_forget_pages(file, forgotten, done - forgotten);
  // Its size asked again: a cut inside the last page read there lost
  // bytes that read as zeros.
  if (sized && (_obk_handle_shrank(file, true) ||
                (done < size && obk_stat(file, &st) == 0 && st.st_size < size))) {
    obk_set_error(OBK_ERR_TRUNCATED);
    return false;
  }
  if (n < 0 || (sized && done < size)) {
    // Bytes the file still holds that did not come are an I/O error.
    errno = saved != 0 ? saved : EIO;
    obk_set_error(OBK_ERR_SYSTEM);
    return false;
  }
  *crc = value;
  return true;
}

obk_section* obk_create_debuglink_section(obk_handle* h, const char* debug_file) {
  if (h == nullptr || debug_file == nullptr ||
      obk_section_by_name(h, ".gnu_debuglink") != nullptr) {
    obk_set_error(OBK_ERR_INVALID_OP);
    return nullptr;
  }
  const uint32_t flags = OBK_SEC_HAS_CONTENTS | OBK_SEC_READONLY | OBK_SEC_DEBUGGING;
  obk_section* s = obk_section_create_with_flags(h, ".gnu_debuglink", flags);
  if (s == nullptr) return nullptr;
  uint64_t size = (std::strlen(file_base_name(debug_file)) + 1 + 3) & ~uint64_t{3};
  size += 4;
  if (size > 0xffffffffu || !obk_section_set_size(h, s, static_cast<uint32_t>(size)))
    return nullptr;
  s->alignment_power = 2;
  return s;
}

bool obk_fill_debuglink_section(obk_handle* h, obk_section* s, const char* debug_file) {
  if (h == nullptr || s == nullptr || debug_file == nullptr) {
    obk_set_error(OBK_ERR_INVALID_OP);
    return false;
  }
  uint32_t crc = 0;
  obk_handle* file = obk_open_read(debug_file, nullptr);
  if (file == nullptr) return false;
  const bool read = _obk_file_crc32(file, &crc);
  const obk_error code = obk_current_error();
  const int saved = errno;
  obk_close(file);
  if (!read) {
    errno = saved;
    obk_set_error(code);
    return false;
  }
  const char* base = file_base_name(debug_file);
  uint64_t crc_offset = (std::strlen(base) + 1 + 3) & ~uint64_t{3};
  uint64_t size = crc_offset + 4;
  if (size > 0x7fffffffu) {
    obk_set_error(OBK_ERR_MEMORY);
    return false;
  }
  auto* contents = static_cast<uint8_t*>(obk_checked_malloc_zeroed(static_cast<uint32_t>(size)));
  if (contents == nullptr) return false;
  std::memcpy(contents, base, std::strlen(base));
  h->target->data_put_32(crc, contents + crc_offset);
  bool ok = obk_section_set_contents(h, s, contents, 0, static_cast<uint32_t>(size));
  std::free(contents);
  return ok;
}
