// Editing the ELF header of every member of an archive.
#include <cstring>

#include "tarnel/hdrpatch/hdrpatch.h"

namespace {

constexpr size_t AR_END = 58;

// The member's data in this (ordinary) archive starts right behind its
// header; the walk's next offset moves past it.  The size must be one the
// file can hold: a negative one would send the walk backwards for ever.
int edit_member_in_place(archive_state& state, const std::string& display, int64_t data_at) {
  const char* name = state.file_name.c_str();
  int64_t size = archive_member_size(state);
  if (size < 0 || static_cast<uint64_t>(size) > stream_bytes_from(state.stream, data_at)) {
    hdrpatch_error("%s: invalid archive header size: %ld\n", name, static_cast<long>(size));
    return -1;
  }
  state.next_header_offset += size + (size & 1);
  if (fseeko(state.stream, static_cast<off_t>(data_at), SEEK_SET) != 0) {
    hdrpatch_error("%s: failed to seek to archive member\n", name);
    return -1;
  }
  return hdrpatch_update_header(display.c_str(), state.stream, size);
}

// A member of an archive that a thin archive refers to: its header stands
// in that archive's own stream, behind the member header at the origin.
int edit_nested_member(archive_state& state, archive_state& nested, const std::string& display) {
  int64_t origin = static_cast<int64_t>(state.nested_origin);
  if (fseeko(nested.stream, static_cast<off_t>(origin + AR_HEADER_SIZE), SEEK_SET) != 0) {
    hdrpatch_error("%s: failed to seek to archive member\n", state.file_name.c_str());
    return -1;
  }
  // The nested member's header, read when its name was found, bounds it.
  int64_t size = archive_member_size(nested);
  return hdrpatch_update_header(display.c_str(), nested.stream, size < 0 ? 0 : size);
}

// A plain member of a thin archive: a file of its own beside the archive.
int edit_member_file(archive_state& state, const std::string& member, const std::string& display) {
  std::optional<std::string> path = member_path_beside_archive(state.file_name.c_str(), member);
  FILE* file = path ? std::fopen(path->c_str(), "r+b") : nullptr;
  if (file == nullptr) {
    hdrpatch_error("Input file '%s' is not readable\n", path ? path->c_str() : member.c_str());
    return -1;
  }
  int result = hdrpatch_update_header(display.c_str(), file);
  std::fclose(file);
  return result;
}

}  // namespace

int hdrpatch_process_archive(const char* name, FILE* stream, bool thin) {
  archive_state state, nested;
  int status = 0;
  if (open_archive_state(state, name, stream, thin, false) != 0) return 1;

  for (;;) {
    int64_t header_at = state.next_header_offset;
    if (fseeko(stream, static_cast<off_t>(header_at), SEEK_SET) != 0) {
      hdrpatch_error("%s: failed to seek to next archive header\n", name);
      status = 1;
      break;
    }
    size_t got = std::fread(state.header, 1, AR_HEADER_SIZE, stream);
    if (got == 0) break;
    if (got != AR_HEADER_SIZE) {
      hdrpatch_error("%s: failed to read archive header\n", name);
      status = 1;
      break;
    }
    if (std::memcmp(state.header + AR_END, "`\n", 2) != 0) {
      hdrpatch_error("%s: did not find a valid archive header\n", name);
      status = 1;
      break;
    }
    // Every step moves on by at least one header.
    state.next_header_offset += AR_HEADER_SIZE;

    std::optional<std::string> member = next_member_name(state, &nested);
    std::optional<std::string> display;
    if (member) display = qualified_member_name(state, &nested, *member);
    if (!display) {
      hdrpatch_error("%s: bad archive file name\n", name);
      status = 1;
      break;
    }

    int result;
    if (!thin) {
      result = edit_member_in_place(state, *display, header_at + AR_HEADER_SIZE);
    } else if (state.nested_origin != 0) {
      result = edit_nested_member(state, nested, *display);
    } else {
      result = edit_member_file(state, *member, *display);
    }
    if (result < 0) {
      status = 1;
      break;
    }
    status |= result;
  }

  if (nested.stream != nullptr) std::fclose(nested.stream);
  free_archive_state(nested);
  free_archive_state(state);
  return status;
}
