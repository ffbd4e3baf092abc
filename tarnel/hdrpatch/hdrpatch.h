#pragma once
// hdrpatch: rewrites the machine, file type and OS ABI fields of ELF file
// headers in place, in plain files and in the members of ordinary, thin and
// nested thin archives.  It reads headers and archives itself, without the
// object-file library.
#include <cstdint>
#include <cstdio>
#include <optional>
#include <span>
#include <string>
#include <vector>

// ---------------------------------------------------------------------------
// Settings (process-wide, set by the options; -1 means not given).

inline constexpr int HDRPATCH_CLASS_32 = 1;
inline constexpr int HDRPATCH_CLASS_64 = 2;
inline constexpr int HDRPATCH_CLASS_ANY = 3;

struct hdrpatch_settings {
  int output_machine = -1;
  int input_machine = -1;
  int output_class = HDRPATCH_CLASS_ANY;
  // Once derived from the first header's machine, it holds for the rest of
  // the run.
  int input_class = -1;
  int output_type = -1;
  int input_type = -1;
  int output_osabi = -1;
  int input_osabi = -1;
};
extern hdrpatch_settings hdrpatch_options;

// Name tables (compared without regard to case).  Each returns false for a
// name not in its table.
struct hdrpatch_machine {
  int machine;
  int elf_class;
};
std::optional<hdrpatch_machine> hdrpatch_machine_by_name(const char* name);
std::optional<int> hdrpatch_type_by_name(const char* name);
std::optional<int> hdrpatch_osabi_by_name(const char* name);
// The class a machine number implies (3 for any machine it does not know).
int hdrpatch_class_of_machine(int machine);

// ---------------------------------------------------------------------------
// Field access: widths 1 to 8 bytes; any other width (or a field shorter
// than its width) is a program fault that ends the run abnormally.

uint64_t read_le_field(std::span<const uint8_t> field, int width);
uint64_t read_be_field(std::span<const uint8_t> field, int width);
void write_le_field(std::span<uint8_t> field, uint64_t value, int width);
void write_be_field(std::span<uint8_t> field, uint64_t value, int width);

// The reader and writer of the byte order of the header being edited.
using field_reader = uint64_t (*)(std::span<const uint8_t>, int);
using field_writer = void (*)(std::span<uint8_t>, uint64_t, int);
void select_field_byte_order(bool big_endian);
uint64_t read_field(std::span<const uint8_t> field, int width);
void write_field(std::span<uint8_t> field, uint64_t value, int width);
// The current reader, sign-extending widths 1 to 4.
int64_t read_signed_field(std::span<const uint8_t> field, int width);
// An 8-byte field as two 32-bit halves in the current byte order.
uint64_t read_field64(std::span<const uint8_t> field);

// ---------------------------------------------------------------------------
// Messages: "hdrpatch: Error: " or "hdrpatch: Warning: " and the text (the
// formats carry their own newline) on standard error, after flushing
// standard output.

#define HDRPATCH_PRINTF(f, a) __attribute__((format(printf, f, a)))
void hdrpatch_error(const char* format, ...) HDRPATCH_PRINTF(1, 2);
void hdrpatch_warning(const char* format, ...) HDRPATCH_PRINTF(1, 2);
#undef HDRPATCH_PRINTF
// The error for a standard output the system refused (the message of
// support/output_check.h).
void hdrpatch_write_error(const char* message);

// ---------------------------------------------------------------------------
// Editing.

// Edits the ELF header at the stream's current position; `name` names it
// in messages.  `available` is the number of bytes that belong to the file
// from there on (a member's size), or -1 when the stream's end bounds it.
// Returns 0 when the header was edited or needed nothing, else 1.
int hdrpatch_update_header(const char* name, FILE* stream, int64_t available = -1);

// Edits one file operand; 0 or 1.
int hdrpatch_process_file(const char* name);

// The whole program (options, then every file operand).
int hdrpatch_main(int argc, char** argv);

// ---------------------------------------------------------------------------
// Archive reading.

inline constexpr size_t AR_HEADER_SIZE = 60;

struct archive_state {
  std::string file_name;
  FILE* stream = nullptr;
  uint64_t index_count = 0;
  std::vector<uint64_t> index;           // member offsets, when read
  std::vector<uint8_t> index_symbols;    // the index's symbol names, when read
  std::vector<char> long_names;          // the "//" member's bytes plus a NUL
  uint64_t long_names_size = 0;
  uint64_t nested_origin = 0;            // from the current member's long name
  int64_t next_header_offset = 0;
  bool thin = false;
  bool index_64bit = false;
  // The current member header: name 16, date 12, owner 6, group 6, mode 8,
  // size 10, end marker 2.
  char header[AR_HEADER_SIZE] = {};
};

// 0 on success, 1 after a message.  The stream stays the caller's.
int open_archive_state(archive_state& state, const char* name, FILE* stream, bool thin,
                       bool read_index);
// Releases what the state holds, except its stream.
void free_archive_state(archive_state& state);
// Opens (or keeps, when it already holds this file) the archive that a
// thin archive's member lives in; its stream belongs to the nested state.
int open_nested_archive(archive_state& nested, const std::string& file_name);

// The current member's name; for a member of a nested archive, its name
// inside that archive.  Nothing after a message.
std::optional<std::string> next_member_name(archive_state& state, archive_state* nested);
// Reads the member header at `offset` and returns that member's name.
std::optional<std::string> member_name_at(archive_state& state, int64_t offset,
                                          archive_state* nested);
// "archive(member)", "archive[member]" or "archive[nested(member)]".
std::optional<std::string> qualified_member_name(const archive_state& state,
                                                 const archive_state* nested,
                                                 const std::string& member);
// Where a thin archive's member lives: the member's path as it stands when
// it is absolute, else beside the archive.
std::optional<std::string> member_path_beside_archive(const char* archive_name,
                                                      const std::string& member);

// Bytes of the stream's file from `offset` on; the largest value when that
// cannot be known (then the reads themselves find the end).
uint64_t stream_bytes_from(FILE* stream, int64_t offset);

// The decimal size field of the current header (sign and all).
int64_t archive_member_size(const archive_state& state);

// Edits every member of the archive open on `stream`; 0 or 1.
int hdrpatch_process_archive(const char* name, FILE* stream, bool thin);
