#pragma once
// Private pieces of the compressed-section code, shared with its tests,
// and what that code asks of and sets in an ELF file's records (answered
// by the ELF code, obk/elf/compressed_sections.cpp).
#include <cstdint>

struct obk_handle;
struct obk_section;

namespace obk_zlib {

// Whether the handle's ELF back end is of the 64-bit class (its compression
// headers are 24 bytes, not 12).
bool is_elf64(const obk_handle* h);

// Whether the section's ELF header carries SHF_COMPRESSED; false for a
// section without ELF data.
bool has_shf_compressed(const obk_section* s);

// Sets or clears SHF_COMPRESSED in the section's ELF header, when it has
// one.
void set_shf_compressed(obk_section* s, bool compressed);

// Reads an ELF compression header (12 bytes for ELF32, 24 for ELF64) in the
// given byte order.  True when its type is zlib (1) and its alignment is a
// power of two; the size and alignment are returned as found.
bool parse_elf_compression_header(const uint8_t* header, bool is64, bool big_endian,
                                  uint64_t* size, uint64_t* alignment);

// The most bytes that deflate data of the given length can inflate to: a
// claimed size beyond it cannot be right, so nothing that large is
// allocated for it.
uint64_t inflate_limit(uint64_t compressed_size);

}  // namespace obk_zlib

// A compressed section's contents inflated on demand, front to back, into a
// buffer of its whole size (the inflated size): a reader that needs only
// the front of a large section inflates only that.
struct obk_section_inflater;

// Starts one for a section whose contents are compressed (its size is the
// inflated size n); null when it is not compressed or its stored bytes
// cannot be read.
obk_section_inflater* _obk_section_inflater_open(obk_handle* h, obk_section* s, uint8_t* out,
                                                 uint32_t n);
// Inflates until at least `upto` bytes of the buffer hold the contents (or
// to the end); returns how many do.  Fewer than asked means the stream is
// damaged or short: nothing more ever comes.
uint32_t _obk_section_inflate_to(obk_section_inflater* z, uint32_t upto);
// From now on a thread of the inflater's own inflates ahead of what is
// asked, by up to `ahead` bytes beyond the most asked so far, so that the
// reader rarely waits; false when no thread can be had (the reader then
// inflates as before).  The bytes are the same either way.
bool _obk_section_inflater_run_ahead(obk_section_inflater* z, uint32_t ahead);
void _obk_section_inflater_close(obk_section_inflater* z);

// A compressed section inflated whole by a thread of its own, ahead of a
// reader's first need of it.  Started only where that can be done without
// a word (the stored bytes read in place, memory for the contents had):
// null otherwise, the error code untouched.
struct obk_section_prefetch;
obk_section_prefetch* _obk_section_prefetch(obk_handle* h, obk_section* s);
// Waits for the thread: true with the contents (the section's size in
// bytes and a NUL after them, a heap block the caller frees) when the
// stream gave them, else false (the caller reads the section as it would
// have, with what that reports).  Frees the prefetch either way.
bool _obk_section_prefetched(obk_section_prefetch* p, uint8_t** contents, uint32_t* size);
void _obk_section_prefetch_drop(obk_section_prefetch* p);
