// Separate debug files: the build id, debug link and alternate link that an
// ELF file names its debugging information by, the search for the file
// they name in a fixed list of directories, and the debug-link section of
// an output file.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "obk/obk.h"
#include "support/filenames.h"

namespace {

using heap_text = std::unique_ptr<char, decltype(&std::free)>;

constexpr uint32_t NT_GNU_BUILD_ID = 3;
constexpr uint32_t CRC_CHUNK = 8192;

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
// or never end.  The test comes before any open, and the open itself cannot
// wait, for a candidate that changes in between.
bool is_regular_file(const char* path) {
  struct stat st;
  return ::stat(path, &st) == 0 && S_ISREG(st.st_mode);
}

std::FILE* open_regular_file(const char* path) {
  if (!is_regular_file(path)) return nullptr;
  int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return nullptr;
  struct stat st;
  std::FILE* f = nullptr;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) f = ::fdopen(fd, "rb");
  if (f == nullptr) ::close(fd);
  return f;
}

// CRC-32 of a whole open file, read in chunks, which closes it; false when
// it cannot be read.
bool file_crc(std::FILE* f, uint32_t* crc) {
  if (f == nullptr) return false;
  static std::array<uint8_t, CRC_CHUNK> buffer;
  uint32_t value = 0;
  size_t n;
  while ((n = std::fread(buffer.data(), 1, buffer.size(), f)) > 0)
    value = obk_debuglink_crc32(value, buffer.data(), static_cast<uint32_t>(n));
  bool ok = !std::ferror(f);
  std::fclose(f);
  *crc = value;
  return ok;
}

// Name routines and checks of the three searches.

char* debug_link_name(obk_handle* h, void* data) {
  return obk_get_debug_link(h, static_cast<uint32_t*>(data));
}

bool debug_link_check(const char* path, void* data) {
  uint32_t crc;
  return file_crc(open_regular_file(path), &crc) && crc == *static_cast<uint32_t*>(data);
}

char* alt_link_name(obk_handle* h, void*) {
  uint32_t id_length = 0;
  uint8_t* id = nullptr;
  char* name = obk_get_alt_debug_link(h, &id_length, &id);
  std::free(id);
  return name;
}

bool alt_link_check(const char* path, void*) {
  std::FILE* f = open_regular_file(path);
  if (f == nullptr) return false;
  std::fclose(f);
  return true;
}

char* build_id_name(obk_handle* h, void* data) {
  const obk_build_id* id = _obk_get_build_id(h);
  if (id == nullptr) return nullptr;
  *static_cast<const obk_build_id**>(data) = id;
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

bool build_id_check(const char* path, void* data) {
  auto* wanted = *static_cast<const obk_build_id**>(data);
  if (!is_regular_file(path)) return false;
  obk_handle* candidate = obk_open_read(path, nullptr);
  if (candidate == nullptr) return false;
  bool same = false;
  if (obk_detect_format(candidate, obk_object)) {
    const obk_build_id* id = _obk_get_build_id(candidate);
    same = id != nullptr && id->size == wanted->size &&
           std::memcmp(id->data, wanted->data, id->size) == 0;
  }
  obk_close(candidate);
  return same;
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
  uint32_t crc = 0;
  return _obk_find_separate_debug_file(h, debug_directory, true, debug_link_name,
                                       debug_link_check, &crc);
}

char* obk_follow_alt_debug_link(obk_handle* h, const char* debug_directory) {
  return _obk_find_separate_debug_file(h, debug_directory, true, alt_link_name, alt_link_check,
                                       nullptr);
}

char* obk_follow_build_id(obk_handle* h, const char* debug_directory) {
  const obk_build_id* id = nullptr;
  return _obk_find_separate_debug_file(h, debug_directory, false, build_id_name, build_id_check,
                                       &id);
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
  uint32_t crc;
  if (!file_crc(std::fopen(debug_file, "rb"), &crc)) {
    obk_set_error(OBK_ERR_SYSTEM);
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
