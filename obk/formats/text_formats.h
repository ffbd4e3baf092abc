#pragma once
// What the text object formats (Intel hex, S-records, Tektronix hex,
// Verilog) share: the slots their vectors start from, the address-sorted
// list of stored output pieces, a buffered byte reader over a handle, and
// the hexadecimal digits.
#include <cstdint>
#include <cstdio>

#include "obk/core/link_slots.h"
#include "obk/core/vector_defaults.h"
#include "obk/obk.h"
#include "obk/obk_symbols.h"
#include "support/char_tables.h"

namespace obk_text {

inline constexpr char kUpperDigits[] = "0123456789ABCDEF";
// Allocated + loaded + has contents: the flags of every section a text
// format reads.
inline constexpr uint32_t kLoadedSectionFlags = OBK_SEC_ALLOC | OBK_SEC_LOAD | OBK_SEC_HAS_CONTENTS;

// The core's archive reading in a vector's archive slots, so that archives
// of such files open member by member, and a map timestamp that needs no
// update.  (The writing slots keep the stubs: such archives are read, not
// written.)
constexpr void add_plain_archive_reading(obk_target& t) {
  obk_internal::set_plain_archive_reading(t);
  t.update_map_timestamp = _obk_stub_true;
}

// The symbol-info operation of the formats with generic symbols.
void generic_symbol_info(obk_handle* handle, obk_symbol* symbol, obk_symbol_info* info);

// The symbol queries of a format whose symbols are the library's generic
// ones: their information and the minisymbols made of them.
constexpr void add_generic_symbol_queries(obk_target& t) {
  t.symbol_info = generic_symbol_info;
  t.read_minisymbols = _obk_plain_load_minisymbols;
  t.minisymbol_to_symbol = _obk_plain_minisymbol_symbol;
}

// What the vectors of the text formats with symbols (S-records, Tektronix
// hex) start from: files of loaded sections and generic symbols, archives
// of such files read member by member, and the generic link.
constexpr obk_target symbol_text_vector(const char* name, obk_flavour flavour) {
  obk_target t = obk_internal::stub_vector(
      {name, flavour, OBK_ENDIAN_UNKNOWN, OBK_ENDIAN_UNKNOWN, 0x1bf, 0x177, 0, ' ', 16, 0});
  add_plain_archive_reading(t);
  add_generic_symbol_queries(t);
  obk_internal::set_generic_link_slots(t);
  return t;
}

inline bool is_hex_digit(int c) { return c >= 0 && hex_value(c) < 16; }
// Two characters as one byte; characters that are not digits count with
// the table's value for them, as the callers check them first.
inline uint32_t hex_pair(const char* p) {
  return static_cast<uint32_t>(hex_value(p[0]) * 16 + hex_value(p[1])) & 0xff;
}
inline void put_hex_pair(char* out, uint32_t byte) {
  out[0] = kUpperDigits[(byte >> 4) & 0xf];
  out[1] = kUpperDigits[byte & 0xf];
}

// A byte shown in a message: itself when printable, else "\ooo".
struct shown_char {
  char text[8];
  explicit shown_char(int c) {
    if (char_is_print(c)) {
      text[0] = static_cast<char>(c);
      text[1] = '\0';
    } else {
      std::snprintf(text, sizeof text, "\\%03o", static_cast<unsigned>(c) & 0xff);
    }
  }
};

}  // namespace obk_text

// One piece of output data at an address (the section's load address plus
// the offset of the store), from the output handle's pool.
struct hex_chunk {
  hex_chunk* next;
  uint8_t* data;
  uint32_t where;
  uint32_t size;
};

namespace obk_text {

// The format data of Intel hex and Verilog output: the stored chunks.
struct chunk_list {
  hex_chunk* head;
  hex_chunk* tail;
};
// The set-format operation that makes an empty chunk_list.
bool make_chunk_list(obk_handle* handle);
// A store into the handle's chunk_list (store_loaded below).
bool store_in_chunk_list(obk_handle* handle, obk_section* section, const void* data,
                         int64_t offset, uint32_t count);

// Copies a stored piece of output into the handle's pool and inserts it
// into the list (below); false when the pool is exhausted.
bool store_chunk(obk_handle* handle, hex_chunk** head, hex_chunk** tail, uint32_t where,
                 const void* data, uint32_t count);

// A store into an output section: nothing for an empty one or a section
// that is not both allocated and loaded, else a chunk at the section's load
// address plus the offset.
bool store_loaded(obk_handle* handle, hex_chunk** head, hex_chunk** tail, obk_section* section,
                  const void* data, int64_t offset, uint32_t count);

// The set-architecture operation of the formats that any architecture
// suits: a known one through the core's setter, the unknown one as the
// default entry.
bool set_arch_or_unknown(obk_handle* handle, obk_architecture arch, uint32_t mach);

// The set-architecture operation of Intel hex and Tektronix hex: true when
// the core's setter takes the pair or the architecture is the unknown one.
bool accept_arch_or_unknown(obk_handle* handle, obk_architecture arch, uint32_t mach);

// The section ".secN" (N = the handle's section count + 1) of a run of
// contiguous data records; null when it cannot be made.
obk_section* new_run_section(obk_handle* handle, uint32_t address, uint32_t size,
                             int64_t filepos);

// Recognition of a text format: makes the format data (make) and reads
// the whole file (scan); on failure the handle's earlier format data is
// put back and what the attempt took from the pool is released.
const obk_target* recognise_with(obk_handle* handle, bool (*make)(obk_handle*),
                                 bool (*scan)(obk_handle*));

// Section contents decoded on first use into a block of the section's
// size that is kept as its format data once the fill succeeded.
bool decoded_contents(obk_handle* handle, obk_section* section, void* out, int64_t offset,
                      uint32_t count, bool (*fill)(obk_handle*, obk_section*, uint8_t*));

// Inserts into a list kept in ascending address order: a chunk at or above
// the last one is appended; otherwise it goes before the first chunk whose
// address is not lower (so equal addresses keep the newest first).
void insert_chunk(hex_chunk** head, hex_chunk** tail, hex_chunk* chunk);

// Reads a handle's bytes through a small buffer, so that the scanners can
// take one character at a time without a library call for each.  The end
// of the file (or of the archive member) reads as -1 with the library's
// code 18 ("file truncated"); a failing read as -1 with the I/O layer's
// code.
class byte_reader {
 public:
  explicit byte_reader(obk_handle* handle) : handle_(handle) {}
  // Seeks the handle; false with the I/O layer's code.
  bool seek(int64_t position);
  int get() {
    if (next_ < end_) return buffer_[next_++];
    return refill();
  }
  // Reads count bytes; false at a short read (code 18 at the end).
  bool read(char* out, uint32_t count);
  // Position of the next byte to be read.
  int64_t tell() const { return base_ + next_; }
  // True when the last -1 was the plain end of the input.
  bool at_clean_end() const { return clean_end_; }

 private:
  int refill();
  obk_handle* handle_;
  uint8_t buffer_[4096];
  uint32_t next_ = 0, end_ = 0;
  int64_t base_ = 0;
  bool clean_end_ = false;
};

}  // namespace obk_text
