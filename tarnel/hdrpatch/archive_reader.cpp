// The header editor's own ar reader: the archive's opening members (symbol
// index and long-name table), member headers and member names of
// ordinary, thin and nested thin archives.
//
// Every size and offset comes from the file: sizes are checked against the
// bytes the file holds before anything is allocated or skipped, and
// offsets are 64-bit.
#include <sys/stat.h>

#include <cerrno>
#include <cinttypes>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>
#include <string_view>

#include "support/filenames.h"
#include "tarnel/hdrpatch/hdrpatch.h"

namespace {

constexpr size_t AR_NAME = 0, AR_NAME_SIZE = 16;
constexpr size_t AR_SIZE = 48, AR_SIZE_SIZE = 10;
constexpr size_t AR_END = 58;
constexpr char AR_END_MARKER[] = "`\n";

// A decimal number at `pos` after optional blanks and sign, as strtoul
// reads it: the magnitude saturates at the largest value, and `pos` moves
// past the digits.
uint64_t parse_decimal(std::string_view text, size_t& pos, bool& negative) {
  while (pos < text.size() && (text[pos] == ' ' || text[pos] == '\t')) ++pos;
  negative = false;
  if (pos < text.size() && (text[pos] == '-' || text[pos] == '+')) negative = text[pos++] == '-';
  uint64_t value = 0;
  constexpr uint64_t max = std::numeric_limits<uint64_t>::max();
  for (; pos < text.size() && text[pos] >= '0' && text[pos] <= '9'; ++pos) {
    unsigned digit = static_cast<unsigned>(text[pos] - '0');
    value = value > (max - digit) / 10 ? max : value * 10 + digit;
  }
  return value;
}

// An unsigned field: a "-" wraps as in strtoul, so that a negative number
// shows as itself when printed signed, and fails every bounds check.
uint64_t parse_unsigned_decimal(std::string_view text, size_t& pos) {
  bool negative;
  uint64_t value = parse_decimal(text, pos, negative);
  return negative ? 0 - value : value;
}

// A signed field (a member size), clamped to the 64-bit range.
int64_t parse_signed_decimal(std::string_view text) {
  size_t pos = 0;
  bool negative;
  uint64_t value = parse_decimal(text, pos, negative);
  constexpr uint64_t max = std::numeric_limits<int64_t>::max();
  int64_t magnitude = static_cast<int64_t>(value > max ? max : value);
  return negative ? -magnitude : magnitude;
}

std::string_view header_name(const archive_state& state) {
  return std::string_view(state.header + AR_NAME, AR_NAME_SIZE);
}

}  // namespace

uint64_t stream_bytes_from(FILE* stream, int64_t offset) {
  struct stat st;
  if (fstat(fileno(stream), &st) != 0 || !S_ISREG(st.st_mode)) {
    return std::numeric_limits<uint64_t>::max();
  }
  return st.st_size > offset ? static_cast<uint64_t>(st.st_size - offset) : 0;
}

namespace {

// Sizes are bounded by the file, but a large file may still not fit in
// memory: that is reported, not thrown.
template <typename Vector>
bool try_resize(Vector& v, uint64_t count) {
  try {
    v.assign(count, {});
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  } catch (const std::length_error&) {
    return false;
  }
}

// Reads one header into the state: the number of bytes read.
size_t read_header(archive_state& state) {
  return std::fread(state.header, 1, AR_HEADER_SIZE, state.stream);
}

// The symbol index behind the first header: entry count, member offsets
// and the symbol names that follow them.
int read_archive_index(archive_state& state, uint64_t size) {
  const char* name = state.file_name.c_str();
  const int width = state.index_64bit ? 8 : 4;
  uint64_t rest = size;
  uint8_t count_bytes[8];
  if (rest < static_cast<uint64_t>(width)) {
    hdrpatch_error("%s: the archive index is empty\n", name);
    return 1;
  }
  if (std::fread(count_bytes, 1, width, state.stream) != static_cast<size_t>(width)) {
    hdrpatch_error("%s: failed to read archive index\n", name);
    return 1;
  }
  uint64_t count = read_be_field(count_bytes, width);
  rest -= width;
  if (count > 0xffffffffu || count > rest || count * width > rest) {
    hdrpatch_error("%s: the archive index is supposed to have 0x%lx entries of %d bytes, but "
                   "the size is only 0x%lx\n",
                   name, static_cast<unsigned long>(count), width,
                   static_cast<unsigned long>(rest));
    return 1;
  }
  std::vector<uint8_t> entries;
  if (!try_resize(entries, count * width)) {
    hdrpatch_error("Out of memory whilst trying to read archive symbol index\n");
    return 1;
  }
  if (std::fread(entries.data(), 1, entries.size(), state.stream) != entries.size()) {
    hdrpatch_error("%s: failed to read archive index\n", name);
    return 1;
  }
  rest -= entries.size();
  if (!try_resize(state.index, count)) {
    hdrpatch_error("Out of memory whilst trying to convert the archive symbol index\n");
    return 1;
  }
  for (uint64_t i = 0; i < count; ++i) {
    state.index[i] = read_be_field(std::span(entries).subspan(i * width), width);
  }
  state.index_count = count;
  if (rest == 0) {
    hdrpatch_error("%s: the archive has an index but no symbols\n", name);
    return 1;
  }
  if (!try_resize(state.index_symbols, rest)) {
    hdrpatch_error("Out of memory whilst trying to read archive index symbol table\n");
    return 1;
  }
  if (std::fread(state.index_symbols.data(), 1, rest, state.stream) != rest) {
    hdrpatch_error("%s: failed to read archive index symbol table\n", name);
    return 1;
  }
  return 0;
}

// The "//" member: the long names of the members after it.
int read_long_names(archive_state& state) {
  const char* name = state.file_name.c_str();
  int64_t size = archive_member_size(state);
  int64_t data_at = state.next_header_offset + static_cast<int64_t>(AR_HEADER_SIZE);
  if (size >= 0 && size < 8) {
    hdrpatch_error("%s: long name table is too small, (size = %ld)\n", name,
                   static_cast<long>(size));
    return 1;
  }
  // Negative, or more than the file holds: nothing is allocated for it.
  if (size < 0 || static_cast<uint64_t>(size) > stream_bytes_from(state.stream, data_at)) {
    hdrpatch_error("%s: long name table is too big, (size = 0x%lx)\n", name,
                   static_cast<unsigned long>(size));
    return 1;
  }
  state.next_header_offset += AR_HEADER_SIZE + size + (size & 1);
  if (!try_resize(state.long_names, size + 1)) {
    hdrpatch_error("Out of memory reading long symbol names in archive\n");
    return 1;
  }
  if (std::fread(state.long_names.data(), 1, size, state.stream) != static_cast<size_t>(size)) {
    hdrpatch_error("%s: failed to read long symbol name string table\n", name);
    state.long_names.clear();
    return 1;
  }
  if (size & 1) std::fgetc(state.stream);
  state.long_names_size = size;
  return 0;
}

}  // namespace

int64_t archive_member_size(const archive_state& state) {
  return parse_signed_decimal(std::string_view(state.header + AR_SIZE, AR_SIZE_SIZE));
}

void free_archive_state(archive_state& state) {
  FILE* stream = state.stream;
  state = archive_state{};
  state.stream = stream;
}

int open_archive_state(archive_state& state, const char* name, FILE* stream, bool thin,
                       bool read_index) {
  state = archive_state{};
  state.file_name = name;
  state.stream = stream;
  state.thin = thin;
  state.next_header_offset = 8;

  if (fseeko(stream, 8, SEEK_SET) != 0) {
    hdrpatch_error("%s: failed to seek to first archive header\n", name);
    return 1;
  }
  size_t got = read_header(state);
  if (got == 0) return 0;  // an empty archive
  if (got != AR_HEADER_SIZE) {
    hdrpatch_error("%s: failed to read archive header\n", name);
    return 1;
  }

  std::string_view first = header_name(state);
  bool index32 = first == "/               ";
  bool index64 = first == "/SYM64/         ";
  if (index32 || index64) {
    state.index_64bit = index64;
    int64_t size = archive_member_size(state);
    int64_t data_at = state.next_header_offset + static_cast<int64_t>(AR_HEADER_SIZE);
    // A size the file cannot hold would skip past its end and leave the
    // rest of the archive unread, as if it were empty.
    if (size < 0 || static_cast<uint64_t>(size) > stream_bytes_from(stream, data_at)) {
      hdrpatch_error("%s: invalid archive header size: %ld\n", name, static_cast<long>(size));
      return 1;
    }
    uint64_t rounded = static_cast<uint64_t>(size) + (size & 1);
    state.next_header_offset += rounded + AR_HEADER_SIZE;
    if (read_index) {
      if (read_archive_index(state, rounded) != 0) return 1;
    } else if (fseeko(stream, static_cast<off_t>(rounded), SEEK_CUR) != 0) {
      hdrpatch_error("%s: failed to skip archive symbol table\n", name);
      return 1;
    }
    got = read_header(state);
    if (got != 0 && got != AR_HEADER_SIZE) {
      hdrpatch_error("%s: failed to read archive header following archive index\n", name);
      return 1;
    }
    if (got == 0) return 0;  // nothing behind the index
  } else if (read_index) {
    std::printf("%s has no archive index\n", name);
  }

  if (header_name(state) == "//              ") return read_long_names(state);
  return 0;
}

int open_nested_archive(archive_state& nested, const std::string& file_name) {
  if (nested.stream != nullptr && nested.file_name == file_name) return 0;
  if (nested.stream != nullptr) std::fclose(nested.stream);
  nested = archive_state{};
  FILE* stream = std::fopen(file_name.c_str(), "r+b");
  if (stream == nullptr) return 1;
  if (open_archive_state(nested, file_name.c_str(), stream, false, false) != 0) {
    // Keep the stream so that the caller's clean-up closes it.
    return 1;
  }
  return 0;
}

std::optional<std::string> next_member_name(archive_state& state, archive_state* nested) {
  state.nested_origin = 0;
  std::string_view field = header_name(state);
  if (field[0] != '/') {
    size_t end = field.find('/', 1);
    return std::string(field.substr(0, end));  // npos keeps all 16 bytes
  }

  if (state.long_names.empty()) {
    hdrpatch_error("Archive member uses long names, but no longname table found\n");
    return std::nullopt;
  }
  // The index (and a thin archive's ":origin") may run on past the name
  // field, never past the end marker.
  std::string_view text(state.header, AR_END);
  size_t pos = 1;
  uint64_t index = parse_unsigned_decimal(text, pos);
  if (state.thin && pos < text.size() && text[pos] == ':') {
    ++pos;
    state.nested_origin = parse_unsigned_decimal(text, pos);
  }
  if (index > state.long_names_size) {
    hdrpatch_error("Found long name index (%ld) beyond end of long name table\n",
                   static_cast<long>(index));
    return std::nullopt;
  }
  size_t end = index;
  while (end < state.long_names_size && state.long_names[end] != '\n' &&
         state.long_names[end] != '\0') {
    ++end;
  }
  if (end > index && state.long_names[end - 1] == '/') --end;
  state.long_names[end] = '\0';
  std::string name(state.long_names.data() + index, end - index);

  if (!state.thin || state.nested_origin == 0) return name;
  if (name.empty()) {
    hdrpatch_error("Invalid Thin archive member name\n");
    return std::nullopt;
  }
  if (nested == nullptr) return std::nullopt;
  std::optional<std::string> path = member_path_beside_archive(state.file_name.c_str(), name);
  if (!path || open_nested_archive(*nested, *path) != 0) return std::nullopt;
  if (state.nested_origin > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    hdrpatch_error("%s: failed to seek to next file name\n", nested->file_name.c_str());
    return std::nullopt;
  }
  return member_name_at(*nested, static_cast<int64_t>(state.nested_origin), nullptr);
}

std::optional<std::string> member_name_at(archive_state& state, int64_t offset,
                                          archive_state* nested) {
  const char* name = state.file_name.c_str();
  if (fseeko(state.stream, static_cast<off_t>(offset), SEEK_SET) != 0) {
    hdrpatch_error("%s: failed to seek to next file name\n", name);
    return std::nullopt;
  }
  if (read_header(state) != AR_HEADER_SIZE) {
    hdrpatch_error("%s: failed to read archive header\n", name);
    return std::nullopt;
  }
  if (std::memcmp(state.header + AR_END, AR_END_MARKER, 2) != 0) {
    hdrpatch_error("%s: did not find a valid archive header\n", name);
    return std::nullopt;
  }
  return next_member_name(state, nested);
}

std::optional<std::string> member_path_beside_archive(const char* archive_name,
                                                      const std::string& member) {
  bool absolute = !member.empty() && (member[0] == '/' || member[0] == '\\');
  if (absolute || (member.size() > 1 && member[1] == ':')) return member;
  std::string_view archive(archive_name);
  size_t directory_length = file_base_name(archive_name) - archive_name;
  if (directory_length > std::string::npos - 1 - member.size()) {
    hdrpatch_error("Abnormal length of thin archive member name: %lx\n",
                   static_cast<unsigned long>(member.size()));
    return std::nullopt;
  }
  try {
    std::string path(archive.substr(0, directory_length));
    path += member;
    return path;
  } catch (const std::bad_alloc&) {
    hdrpatch_error("Out of memory\n");
    return std::nullopt;
  }
}

std::optional<std::string> qualified_member_name(const archive_state& state,
                                                 const archive_state* nested,
                                                 const std::string& member) {
  try {
    std::string name = state.file_name;
    if (state.thin && state.nested_origin != 0) {
      bool known = nested != nullptr && !nested->file_name.empty();
      name += "[";
      name += known ? nested->file_name : std::string("<corrupt>");
      name += "(" + member + ")]";
    } else if (state.thin) {
      name += "[" + member + "]";
    } else {
      name += "(" + member + ")";
    }
    return name;
  } catch (const std::bad_alloc&) {
    hdrpatch_error("Out of memory\n");
    return std::nullopt;
  }
}
