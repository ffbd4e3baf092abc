// Editing one ELF file header in place.
#include <cerrno>
#include <cstring>

#include "tarnel/hdrpatch/hdrpatch.h"

namespace {

constexpr size_t EI_NIDENT = 16;
constexpr size_t EI_CLASS = 4, EI_DATA = 5, EI_VERSION = 6, EI_OSABI = 7;
constexpr size_t E_TYPE = 16, E_MACHINE = 18;
constexpr size_t ELF32_HEADER_SIZE = 52, ELF64_HEADER_SIZE = 64;

}  // namespace

int hdrpatch_update_header(const char* name, FILE* stream, int64_t available) {
  uint8_t header[ELF64_HEADER_SIZE] = {};
  // Kept because the edited header must be written where it was read. A failed ftello gives a
  // negative value, which is tested just before the seek back.
  off_t start = ftello(stream);

  // Inside an archive the member's size bounds the header: a member too
  // short for the header it claims must not be patched across the next
  // member's header.
  auto fits = [available](size_t size) {
    // With a negative count nothing is bounded here, and a short fread is what catches a truncated
    // header.
    return available < 0 || static_cast<uint64_t>(available) >= size;
  };
  if (!fits(EI_NIDENT) || std::fread(header, 1, EI_NIDENT, stream) != EI_NIDENT ||
      std::memcmp(header, "\x7f" "ELF", 4) != 0) {
    hdrpatch_error("%s: Failed to read ELF header\n", name);
    return 1;
  }
  // Must come before the first read_field below. The choice is process-wide, so it is made anew
  // for each header; only the value 2 selects big-endian.
  select_field_byte_order(header[EI_DATA] == 2);

  size_t header_size = 0;
  if (header[EI_CLASS] == HDRPATCH_CLASS_32) header_size = ELF32_HEADER_SIZE;
  if (header[EI_CLASS] == HDRPATCH_CLASS_64) header_size = ELF64_HEADER_SIZE;
  // For an unknown class header_size is 0 and this wraps round, but the next test stops at
  // header_size == 0 before rest is used.
  size_t rest = header_size - EI_NIDENT;
  if (header_size == 0 || !fits(header_size) ||
      std::fread(header + EI_NIDENT, 1, rest, stream) != rest) {
    hdrpatch_error("%s: Failed to read ELF header\n", name);
    return 1;
  }
  // Going back makes the write cover the same bytes, and C also requires a positioning call
  // between reading and writing on an update stream.
  if (start < 0 || fseeko(stream, start, SEEK_SET) != 0) {
    hdrpatch_error("%s: Failed to seek to ELF header\n", name);
    return 1;
  }
  if (header[EI_VERSION] != 1) {
    hdrpatch_error("%s: Unsupported EI_VERSION: %d is not %d\n", name, header[EI_VERSION], 1);
    return 1;
  }

  std::span<uint8_t> bytes(header, header_size);
  int machine = static_cast<int>(read_field(bytes.subspan(E_MACHINE), 2));
  int type = static_cast<int>(read_field(bytes.subspan(E_TYPE), 2));
  hdrpatch_settings& s = hdrpatch_options;

  // Already the wanted machine: nothing else is changed either.
  if (machine == s.output_machine) return 0;

  int file_class = header[EI_CLASS];
  // Headers that returned above do not set the class. A first header with machine 3 sets class 32,
  // and a later 64-bit file then fails the next test; machine 62 gives the "any" class, which
  // accepts both.
  if (s.input_class == -1) s.input_class = hdrpatch_class_of_machine(machine);
  if (s.input_class != HDRPATCH_CLASS_ANY && s.input_class != file_class) {
    hdrpatch_error("%s: Unmatched input EI_CLASS: %d is not %d\n", name, file_class,
                   s.input_class);
    return 1;
  }
  if (s.output_class != HDRPATCH_CLASS_ANY && s.output_class != file_class) {
    hdrpatch_error("%s: Unmatched output EI_CLASS: %d is not %d\n", name, file_class,
                   s.output_class);
    return 1;
  }
  // Each input option that was given acts as a filter. A mismatch is an error, and the file stays
  // as it was because nothing has been written yet.
  if (s.input_machine != -1 && s.input_machine != machine) {
    hdrpatch_error("%s: Unmatched e_machine: %d is not %d\n", name, machine, s.input_machine);
    return 1;
  }
  if (s.input_type != -1 && s.input_type != type) {
    hdrpatch_error("%s: Unmatched e_type: %d is not %d\n", name, type, s.input_type);
    return 1;
  }
  if (s.input_osabi != -1 && s.input_osabi != header[EI_OSABI]) {
    hdrpatch_error("%s: Unmatched EI_OSABI: %d is not %d\n", name, header[EI_OSABI],
                   s.input_osabi);
    return 1;
  }

  // Only the buffer changes here. Fields without an output option keep the bytes that were read,
  // and the OS ABI is a single byte, so it needs no byte order.
  if (s.output_machine != -1) write_field(bytes.subspan(E_MACHINE), s.output_machine, 2);
  if (s.output_type != -1) write_field(bytes.subspan(E_TYPE), s.output_type, 2);
  if (s.output_osabi != -1) header[EI_OSABI] = static_cast<uint8_t>(s.output_osabi);

  // A buffered write can fail only when it is flushed: flush here so that
  // the failure is reported for this header.
  if (std::fwrite(header, 1, header_size, stream) != header_size || std::fflush(stream) != 0) {
    hdrpatch_error("%s: Failed to update ELF header: %s\n", name, std::strerror(errno));
    return 1;
  }
  return 0;
}
