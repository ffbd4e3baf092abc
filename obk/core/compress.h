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

// A compressed section's contents inflated whole into a buffer of their
// size (the inflated size n), ahead of the reader's need of them by a
// thread of its own when one can be had.  No byte is the reader's before
// all are there and every stream's checksum checked out: a damaged stream
// gives nothing at all.  A section that failed once fails again at once,
// with the same code, at any later read (also through
// obk_get_full_section_contents).
struct obk_section_inflater;

// Starts one for a section whose contents are compressed; null when it is
// not compressed or its stored bytes cannot be read (the code set).
obk_section_inflater* _obk_section_inflater_open(obk_handle* h, obk_section* s, uint8_t* out,
                                                 uint32_t n);
// From now on a thread of the inflater's own inflates the section, so that
// the reader waits less or not at all; false when no thread can be had
// (the reader then inflates it when it asks).  The bytes are the same
// either way.  Every such thread (and every one inflating a section ahead,
// below) still running when the process exits, however it exits, is
// stopped at its next step and joined first.
bool _obk_section_inflater_run_ahead(obk_section_inflater* z);
// Waits for (or does) the inflation: true with all n bytes in the buffer,
// else false (the section refused, error code 17 kept on it).
bool _obk_section_inflater_finish(obk_section_inflater* z);
// Stops the thread, if it still runs, at its next step.
void _obk_section_inflater_close(obk_section_inflater* z);

// A compressed section inflated whole by a thread of its own, ahead of a
// reader's first need of it.  Started only where that can be done without
// a word (the stored bytes read in place, memory for the contents had, no
// failure known of the section): null otherwise, the error code untouched.
struct obk_section_prefetch;
obk_section_prefetch* _obk_section_prefetch(obk_handle* h, obk_section* s);
// Waits for the thread: true with the contents (the section's size in
// bytes and a NUL after them, a heap block the caller frees) when the
// stream gave them, else false, the failure kept on the section (the caller
// reads the section as it would have, which reports it at once).  Frees
// the prefetch either way.
bool _obk_section_prefetched(obk_section_prefetch* p, uint8_t** contents, uint32_t* size);
void _obk_section_prefetch_drop(obk_section_prefetch* p);
