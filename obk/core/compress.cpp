// Compressed section contents: the ELF compression header and the older
// ".zdebug" "ZLIB" header, sizing a compressed input section by its
// uncompressed size, the whole (decompressed) contents of a section, and
// compressing section contents for output.
#include "obk/core/compress.h"

#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <thread>

#include "obk/core/inflate.h"
#include "obk/obk_symbols.h"
#include "support/char_tables.h"

using obk_zlib::has_shf_compressed;
using obk_zlib::is_elf64;
using obk_zlib::set_shf_compressed;

namespace {

constexpr const char* kSource = "obk/compress";
constexpr uint32_t kZlibHeaderSize = 12;

bool is_elf(const obk_handle* h) { return h->target->flavour == obk_target_elf_flavour; }

bool is_big(const obk_handle* h) { return h->target->byteorder == OBK_ENDIAN_BIG; }

bool writing(const obk_handle* h) {
  return h->direction == OBK_WRITE_DIRECTION || h->direction == OBK_BOTH_DIRECTION;
}

int checked_header_size(obk_handle* h, obk_section* s, const char* function) {
  int size = obk_compression_header_size(h, s);
  if (size > 24) _obk_abort_internal(kSource, __LINE__, function);
  return size;
}

// A section's stored bytes must lie inside the file before a buffer is
// made for them.  Sections read straight from the file at their position
// (ELF, a.out, MZ) are measured so: the text formats build their contents
// from records and keep no file position for them.
bool stored_bytes_in_file(obk_handle* h, const obk_section* s, uint32_t count) {
  const bool read_from_file =
      is_elf(h) || h->target->get_section_contents == _obk_plain_read_section_contents;
  if (!read_from_file || writing(h) || (s->flags & OBK_SEC_IN_MEMORY) != 0 ||
      (s->flags & OBK_SEC_HAS_CONTENTS) == 0)
    return true;
  int64_t file_size = obk_file_size(h);
  if (file_size <= 0) return true;
  return s->filepos >= 0 && s->filepos <= file_size &&
         static_cast<uint64_t>(file_size - s->filepos) >= count;
}

// The 64-bit uncompressed size and alignment power of a header; false when
// it does not check.
bool header_fields(obk_handle* h, const uint8_t* header, obk_section* s, uint64_t* size,
                   unsigned* power) {
  if (!is_elf(h) || !has_shf_compressed(s)) return false;
  uint64_t align;
  if (!obk_zlib::parse_elf_compression_header(header, is_elf64(h), is_big(h), size, &align))
    return false;
  *power = obk_log2(static_cast<uint32_t>(align));
  return true;
}

}  // namespace

namespace obk_zlib {

bool parse_elf_compression_header(const uint8_t* p, bool is64, bool big, uint64_t* size,
                                  uint64_t* alignment) {
  auto get32 = [big](const uint8_t* q) { return big ? obk_get_be32(q) : obk_get_le32(q); };
  auto get64 = [big](const uint8_t* q) { return big ? obk_get_be64(q) : obk_get_le64(q); };
  uint32_t type = get32(p);
  uint64_t align;
  if (is64) {
    *size = get64(p + 8);
    align = get64(p + 16);
  } else {
    *size = get32(p + 4);
    align = get32(p + 8);
  }
  *alignment = align;
  // Alignments that do not fit the section's 32-bit records are refused
  // with the rest.
  if (type != 1 || align == 0 || align > 0x80000000u) return false;
  return (uint64_t{1} << obk_log2(static_cast<uint32_t>(align))) == align;
}

uint64_t inflate_limit(uint64_t compressed_size) { return compressed_size * 1032 + 258; }

}  // namespace obk_zlib

int obk_compression_header_size(obk_handle* h, obk_section* s) {
  if (!is_elf(h)) return 0;
  if (s == nullptr) {
    if ((h->file_flags & OBK_FILE_COMPRESS_GABI) == 0) return 0;
  } else if (!has_shf_compressed(s)) {
    return 0;
  }
  return is_elf64(h) ? 24 : 12;
}

bool obk_read_compression_header(obk_handle* h, const uint8_t* header, obk_section* s,
                                 uint32_t* size, unsigned* power) {
  uint64_t size64;
  unsigned p;
  // A size beyond the library's 32-bit section sizes cannot be described.
  if (!header_fields(h, header, s, &size64, &p) || size64 > 0xffffffffu) return false;
  *size = static_cast<uint32_t>(size64);
  *power = p;
  return true;
}

bool obk_is_section_compressed_with_header(obk_handle* h, obk_section* s, int* header_size,
                                           uint32_t* uncompressed_size, unsigned* power) {
  unsigned saved = s->compress_status;
  s->compress_status = OBK_COMPRESS_NONE;
  int hs = checked_header_size(h, s, "obk_is_section_compressed_with_header");
  *power = 0;
  uint8_t header[24];
  bool compressed;
  if (hs > 0) {
    compressed = obk_get_section_contents(h, s, header, 0, static_cast<uint32_t>(hs));
    *uncompressed_size = s->size;
    if (compressed && !obk_read_compression_header(h, header, s, uncompressed_size, power))
      hs = -1;
  } else {
    compressed = obk_get_section_contents(h, s, header, 0, kZlibHeaderSize) &&
                 std::memcmp(header, "ZLIB", 4) == 0;
    *uncompressed_size = s->size;
    if (compressed) {
      if (std::strcmp(s->name, ".debug_str") == 0 && char_is_print(header[4])) {
        compressed = false;
      } else {
        uint64_t size64 = obk_get_be64(header + 4);
        if (size64 > 0xffffffffu)
          hs = -1;
        else
          *uncompressed_size = static_cast<uint32_t>(size64);
      }
    }
  }
  s->compress_status = saved;
  *header_size = hs;
  return compressed;
}

bool obk_is_section_compressed(obk_handle* h, obk_section* s) {
  int hs;
  uint32_t size;
  unsigned power;
  return obk_is_section_compressed_with_header(h, s, &hs, &size, &power) && hs >= 0 &&
         size != 0;
}

bool obk_init_section_decompress_status(obk_handle* h, obk_section* s) {
  int hs = checked_header_size(h, s, "obk_init_section_decompress_status");
  uint8_t header[24];
  uint32_t count = hs > 0 ? static_cast<uint32_t>(hs) : kZlibHeaderSize;
  if (s->rawsize != 0 || s->contents != nullptr || s->compress_status != OBK_COMPRESS_NONE ||
      !obk_get_section_contents(h, s, header, 0, count)) {
    obk_set_error(OBK_ERR_INVALID_OP);
    return false;
  }
  uint64_t size64;
  unsigned power = 0;
  if (hs == 0) {
    if (std::memcmp(header, "ZLIB", 4) != 0) {
      obk_set_error(OBK_ERR_WRONG_FORMAT);
      return false;
    }
    size64 = obk_get_be64(header + 4);
  } else if (!header_fields(h, header, s, &size64, &power)) {
    obk_set_error(OBK_ERR_WRONG_FORMAT);
    return false;
  }
  // Sizes are 32-bit here: a larger one would be cut down silently.
  if (size64 > 0xffffffffu) {
    obk_set_error(OBK_ERR_TOO_BIG);
    return false;
  }
  s->compressed_size = s->size;
  s->size = static_cast<uint32_t>(size64);
  s->alignment_power = power;
  s->compress_status = OBK_DECOMPRESS_SIZED;
  return true;
}

bool _obk_decompress_contents(const uint8_t* in, uint32_t in_size, uint8_t* out,
                              uint32_t out_size) {
  std::unique_ptr<obk_zlib::stream_run> run =
      obk_zlib::stream_run::make(in, in_size, out, out_size);
  return run != nullptr && run->fill(out_size) == out_size && run->ends_with_buffer();
}

namespace {

// While one lives, a compressed section reads as its stored bytes, as the
// plain reader reads them.
class as_stored {
 public:
  explicit as_stored(obk_section* s)
      : s_(s), size_(s->size), rawsize_(s->rawsize), stored_(s->compressed_size),
        status_(s->compress_status) {
    s->compress_status = OBK_COMPRESS_NONE;
    s->size = stored_;
    s->rawsize = 0;
    s->compressed_size = 0;
  }
  ~as_stored() {
    s_->compress_status = status_;
    s_->size = size_;
    s_->rawsize = rawsize_;
    s_->compressed_size = stored_;
  }
  as_stored(const as_stored&) = delete;
  as_stored& operator=(const as_stored&) = delete;

 private:
  obk_section* s_;
  uint32_t size_, rawsize_, stored_;
  unsigned status_;
};

// The stored bytes' count and the size of the header before their stream;
// false when they cannot hold the header or could never inflate to n
// bytes (nothing is allocated for such a size).
bool stored_stream(obk_handle* h, obk_section* s, uint32_t n, uint32_t* stored,
                   uint32_t* skip) {
  const int hs = checked_header_size(h, s, "obk_get_full_section_contents");
  *stored = s->compressed_size;
  *skip = hs > 0 ? static_cast<uint32_t>(hs) : kZlibHeaderSize;
  return *stored >= *skip && n <= obk_zlib::inflate_limit(*stored);
}

}  // namespace

// A compressed section's contents inflated whole into a buffer of their
// size, on the reader's thread or on one of its own that starts before the
// reader needs them.  The reader has them only once every byte is there and
// every stream's checksum checked out: nothing of a stream is read before.
// The worker touches nothing of the library: only the stream, the buffer
// and the stored bytes' pages.
struct obk_section_inflater {
  obk_section* section = nullptr;
  std::unique_ptr<obk_zlib::stream_run> run;
  uint8_t* owned = nullptr;           // the stored bytes, when not read in place
  const uint8_t* in_place = nullptr;  // else where they lie in the file's map
  uint8_t* out = nullptr;
  bool made_out = false;  // out is a heap block made here
  uint32_t size = 0;
  uint32_t forgotten = 0;  // stored bytes whose pages were let go
  enum class outcome { pending, whole, failed, stopped };
  // Set by whoever inflates; read by the owner once that is done.
  outcome result = outcome::pending;
  std::thread worker;
  std::atomic<bool> stop{false};
  // In the list of running threads (under its lock).
  bool listed = false;
  obk_section_inflater* prev = nullptr;
  obk_section_inflater* next = nullptr;
};

struct obk_section_prefetch {
  obk_section_inflater z;
};

namespace {

// A compressed section whose contents could not be had fails with the same
// code at every later read, at once: a damaged stream or size claim costs
// one inflation per run however often the section is wanted.  Only what
// the section's bytes cause is kept (a stream that does not inflate to its
// size, bytes the file does not hold), not a failure to read or allocate.
bool failed_before(const obk_section* s) {
  if (s->inflate_error == OBK_ERR_NONE) return false;
  obk_set_error(s->inflate_error);
  return true;
}

void fail(obk_section* s, obk_error code) {
  if (code == OBK_ERR_BAD_VALUE || code == OBK_ERR_TRUNCATED) s->inflate_error = code;
  obk_set_error(code);
}

// Inflated in steps of a megabyte: few calls, and a thread told to stop
// stops soon.
constexpr uint32_t kInflateStep = 1u << 20;

// The stored bytes read in place are needed once: the pages behind the
// stream may leave memory (the file brings them back).
void forget_used_input(obk_section_inflater* z, bool all) {
  if (z->in_place == nullptr) return;
  constexpr uint32_t kForgetStep = 4u << 20;
  const uint32_t used = z->run->input_used();
  const uint32_t upto = all ? used : used & ~(kForgetStep - 1);
  if (upto <= z->forgotten) return;
  _obk_view_forget(z->in_place + z->forgotten, upto - z->forgotten);
  z->forgotten = upto;
}

void inflate_whole(obk_section_inflater* z) {
  uint32_t done = 0;
  while (done < z->size) {
    if (z->stop.load(std::memory_order_relaxed)) {
      z->result = obk_section_inflater::outcome::stopped;
      return;
    }
    const uint32_t want =
        static_cast<uint32_t>(std::min<uint64_t>(z->size, uint64_t{done} + kInflateStep));
    done = z->run->fill(want);
    forget_used_input(z, false);
    if (done < want) break;  // damaged or short: nothing more comes
  }
  const bool whole = done == z->size && z->run->ends_with_buffer();
  forget_used_input(z, true);
  z->result = whole ? obk_section_inflater::outcome::whole : obk_section_inflater::outcome::failed;
}

// Every thread that inflates is listed while it may run, so that the
// process joins them all however it ends (a tool that exits on a fatal
// error, or leaves its files open at the end, included): the exit hook,
// registered with the first thread, tells each to stop at its next step
// and joins it; no thread starts after that.  Owners take their threads
// off the list before they join them, under the same lock.
struct running_threads {
  std::mutex lock;
  obk_section_inflater* first = nullptr;
  bool hooked = false;
  bool ended = false;
};
constinit running_threads running;

void join_all_at_exit() {
  std::lock_guard<std::mutex> hold(running.lock);
  running.ended = true;
  for (obk_section_inflater* z = running.first; z != nullptr; z = z->next)
    z->stop.store(true, std::memory_order_relaxed);
  while (obk_section_inflater* z = running.first) {
    running.first = z->next;
    z->listed = false;
    z->worker.join();
  }
}

// Starts the inflation on a thread of its own; true also when it runs
// already, false when it ran or no thread can be had.
bool start_thread(obk_section_inflater* z) {
  std::lock_guard<std::mutex> hold(running.lock);
  if (z->listed) return true;
  if (running.ended || z->result != obk_section_inflater::outcome::pending) return false;
  if (!running.hooked) {
    if (std::atexit(join_all_at_exit) != 0) return false;
    running.hooked = true;
  }
  try {
    z->worker = std::thread(inflate_whole, z);
  } catch (...) {
    return false;  // no thread (or no memory for one)
  }
  z->listed = true;
  z->next = running.first;
  if (running.first != nullptr) running.first->prev = z;
  running.first = z;
  return true;
}

// Waits for the inflater's thread when it has one (told to stop first, when
// asked); one the exit hook took off the list has been joined already.
void join_thread(obk_section_inflater* z, bool stop) {
  {
    std::lock_guard<std::mutex> hold(running.lock);
    if (!z->listed) return;
    z->listed = false;
    if (z->prev != nullptr)
      z->prev->next = z->next;
    else
      running.first = z->next;
    if (z->next != nullptr) z->next->prev = z->prev;
  }
  if (stop) z->stop.store(true, std::memory_order_relaxed);
  z->worker.join();
}

// Sets up the inflation of a compressed section's n bytes into out, or into
// a heap block made for it when out is null.  Quietly (for a section
// inflated ahead of any need) only where that needs no word: the stored
// bytes read in place, memory had; the error code is then left as it was.
// False otherwise, with the code set (and kept on the section, when its
// bytes are at fault).
bool set_up(obk_section_inflater* z, obk_handle* h, obk_section* s, uint8_t* out, uint32_t n,
            bool quietly) {
  z->section = s;
  z->size = n;
  if (quietly && s->inflate_error != OBK_ERR_NONE) return false;
  if (failed_before(s)) return false;
  uint32_t stored, skip;
  // Nothing is allocated for bytes the file does not hold.
  if (!stored_stream(h, s, n, &stored, &skip)) {
    if (!quietly) fail(s, OBK_ERR_BAD_VALUE);
    return false;
  }
  const uint8_t* bytes;
  {
    as_stored plain(s);
    const obk_error saved = obk_current_error();
    const bool in_file = stored_bytes_in_file(h, s, stored);
    bytes = in_file ? _obk_section_view(h, s, stored) : nullptr;
    if (quietly) {
      obk_set_error(saved);
      if (bytes == nullptr) return false;
    } else if (!in_file) {
      fail(s, OBK_ERR_TRUNCATED);
      return false;
    } else if (bytes == nullptr) {
      z->owned = static_cast<uint8_t*>(obk_checked_malloc(stored));
      if (z->owned == nullptr || !obk_get_section_contents(h, s, z->owned, 0, stored)) return false;
      bytes = z->owned;
    }
  }
  if (z->owned == nullptr) z->in_place = bytes + skip;
  if (out == nullptr) {
    // Inflated ahead, the contents get a NUL after them (the DWARF reader
    // keeps one there); nothing writes past the size.
    out = static_cast<uint8_t*>(quietly ? std::malloc(size_t{n} + 1) : obk_checked_malloc(n));
    if (out == nullptr) return false;
    if (quietly) out[n] = 0;
    z->made_out = true;
  }
  z->out = out;
  z->run = obk_zlib::stream_run::make(bytes + skip, stored - skip, out, n);
  if (z->run == nullptr) {
    if (!quietly) obk_set_error(OBK_ERR_MEMORY);
    return false;
  }
  return true;
}

// Waits for the inflation (or inflates on this thread when no thread took
// it); true with every byte there, else false with the code set and kept.
bool finish(obk_section_inflater* z) {
  join_thread(z, false);
  if (z->result == obk_section_inflater::outcome::pending) inflate_whole(z);
  std::free(z->owned);
  z->owned = nullptr;
  switch (z->result) {
    case obk_section_inflater::outcome::whole: return true;
    case obk_section_inflater::outcome::stopped:
      // Only the process's exit stops a thread: nothing is said of the
      // section.
      obk_set_error(OBK_ERR_INVALID_OP);
      return false;
    default: fail(z->section, OBK_ERR_BAD_VALUE); return false;
  }
}

// Stops and joins the thread, and frees what the inflation holds (the
// contents too when they were made here and not taken).
void release(obk_section_inflater* z) {
  join_thread(z, true);
  std::free(z->owned);
  if (z->made_out) std::free(z->out);
}

// The contents made here, handed to the caller.
uint8_t* take_contents(obk_section_inflater* z) {
  z->made_out = false;
  return z->out;
}

}  // namespace

obk_section_inflater* _obk_section_inflater_open(obk_handle* h, obk_section* s, uint8_t* out,
                                                 uint32_t n) {
  if (s->compress_status != OBK_DECOMPRESS_SIZED || n == 0 || out == nullptr) return nullptr;
  auto* z = new (std::nothrow) obk_section_inflater();
  if (z == nullptr) {
    obk_set_error(OBK_ERR_MEMORY);
    return nullptr;
  }
  if (!set_up(z, h, s, out, n, false)) {
    release(z);
    delete z;
    return nullptr;
  }
  return z;
}

bool _obk_section_inflater_run_ahead(obk_section_inflater* z) { return start_thread(z); }

bool _obk_section_inflater_finish(obk_section_inflater* z) { return finish(z); }

void _obk_section_inflater_close(obk_section_inflater* z) {
  if (z == nullptr) return;
  release(z);
  delete z;
}

obk_section_prefetch* _obk_section_prefetch(obk_handle* h, obk_section* s) {
  if (s->compress_status != OBK_DECOMPRESS_SIZED || writing(h)) return nullptr;
  const uint32_t n = s->rawsize != 0 ? s->rawsize : s->size;
  if (n == 0 || n >= 0x7fffffffu) return nullptr;
  auto* p = new (std::nothrow) obk_section_prefetch();
  if (p == nullptr) return nullptr;
  if (!set_up(&p->z, h, s, nullptr, n, true) || !start_thread(&p->z)) {
    _obk_section_prefetch_drop(p);
    return nullptr;
  }
  return p;
}

bool _obk_section_prefetched(obk_section_prefetch* p, uint8_t** contents, uint32_t* size) {
  const bool ok = finish(&p->z);
  if (ok) {
    *contents = take_contents(&p->z);
    *size = p->z.size;
  }
  _obk_section_prefetch_drop(p);
  return ok;
}

void _obk_section_prefetch_drop(obk_section_prefetch* p) {
  if (p == nullptr) return;
  release(&p->z);
  delete p;
}

bool obk_get_full_section_contents(obk_handle* h, obk_section* s, uint8_t** buffer) {
  uint32_t n = writing(h) || s->rawsize == 0 ? s->size : s->rawsize;
  if (n == 0) {
    *buffer = nullptr;
    return true;
  }
  uint8_t* p = *buffer;
  switch (s->compress_status) {
    case OBK_COMPRESS_NONE: {
      if (!stored_bytes_in_file(h, s, n)) {
        obk_set_error(OBK_ERR_TRUNCATED);
        return false;
      }
      if (p == nullptr) {
        p = static_cast<uint8_t*>(obk_checked_malloc(n));
        if (p == nullptr) {
          if (obk_current_error() == OBK_ERR_MEMORY)
            _obk_error_report("error: %pB(%pA) is too large (%#llx bytes)", h, s,
                              static_cast<unsigned long long>(n));
          return false;
        }
      }
      if (!obk_get_section_contents(h, s, p, 0, n)) {
        if (*buffer == nullptr) std::free(p);
        return false;
      }
      *buffer = p;
      return true;
    }

    case OBK_DECOMPRESS_SIZED: {
      obk_section_inflater z;
      const bool ok = set_up(&z, h, s, p, n, false) && finish(&z);
      if (ok && p == nullptr) p = take_contents(&z);
      release(&z);
      if (!ok) return false;
      *buffer = p;
      return true;
    }

    case OBK_COMPRESS_WRITTEN:
      if (s->contents == nullptr) return false;
      if (p == nullptr) {
        p = static_cast<uint8_t*>(obk_checked_malloc(n));
        if (p == nullptr) return false;
      }
      if (p != s->contents) std::memcpy(p, s->contents, n);
      *buffer = p;
      return true;

    default:
      _obk_abort_internal(kSource, __LINE__, "obk_get_full_section_contents");
  }
}

void obk_cache_section_contents(obk_section* s, uint8_t* contents) {
  if (s->compress_status == OBK_DECOMPRESS_SIZED) s->compress_status = OBK_COMPRESS_WRITTEN;
  s->contents = contents;
  s->flags |= OBK_SEC_IN_MEMORY;
}

void obk_update_compression_header(obk_handle* h, uint8_t* contents, obk_section* s) {
  if ((h->file_flags & OBK_FILE_COMPRESS) == 0)
    _obk_abort_internal(kSource, __LINE__, "obk_update_compression_header");
  if (!is_elf(h)) return;
  if ((h->file_flags & OBK_FILE_COMPRESS_GABI) != 0) {
    set_shf_compressed(s, true);
    const obk_target* t = h->target;
    if (is_elf64(h)) {
      t->data_put_32(1, contents);
      t->data_put_32(0, contents + 4);
      t->data_put_64(s->size, contents + 8);
      t->data_put_64(uint64_t{1} << s->alignment_power, contents + 16);
      s->alignment_power = 3;
    } else {
      t->data_put_32(1, contents);
      t->data_put_32(s->size, contents + 4);
      t->data_put_32(static_cast<uint32_t>(uint64_t{1} << s->alignment_power), contents + 8);
      s->alignment_power = 2;
    }
  } else {
    set_shf_compressed(s, false);
    std::memcpy(contents, "ZLIB", 4);
    obk_put_be64(s->size, contents + 4);
    s->alignment_power = 0;
  }
}

uint32_t obk_compress_section_contents(obk_handle* h, obk_section* s, uint8_t* data,
                                       uint32_t size) {
  int header = obk_compression_header_size(h, nullptr);
  if (header == 0) header = static_cast<int>(kZlibHeaderSize);
  const uint32_t H = static_cast<uint32_t>(header);
  int hs;
  uint32_t recorded;
  unsigned power;
  uint8_t* buffer;
  uint32_t total;

  if (obk_is_section_compressed_with_header(h, s, &hs, &recorded, &power)) {
    if (hs < 0) _obk_abort_internal(kSource, __LINE__, "obk_compress_section_contents");
    uint32_t old_header = hs == 0 ? kZlibHeaderSize : static_cast<uint32_t>(hs);
    if (size < old_header) {
      obk_set_error(OBK_ERR_BAD_VALUE);
      return 0;
    }
    uint32_t stream = size - old_header;
    uint64_t new_total = uint64_t{stream} + H;
    if (new_total > recorded) {
      // The other header would cost more than the stream saves: store the
      // contents uncompressed instead.
      if (recorded > obk_zlib::inflate_limit(stream)) {
        obk_set_error(OBK_ERR_BAD_VALUE);
        return 0;
      }
      auto out = static_cast<uint8_t*>(obk_pool_alloc(h, recorded));
      if (out == nullptr) return 0;
      s->size = recorded;
      if (!_obk_decompress_contents(data + old_header, stream, out, recorded)) {
        obk_set_error(OBK_ERR_BAD_VALUE);
        obk_pool_release(h, out);
        return 0;
      }
      std::free(data);
      s->contents = out;
      s->alignment_power = power;
      s->compress_status = OBK_COMPRESS_WRITTEN;
      return recorded;
    }
    total = static_cast<uint32_t>(new_total);
    buffer = static_cast<uint8_t*>(obk_pool_alloc(h, total));
    if (buffer == nullptr) return 0;
    s->size = recorded;
    obk_update_compression_header(h, buffer, s);
    std::memmove(buffer + H, data + old_header, stream);
  } else {
    uLong bound = compressBound(size);
    if (bound + H > 0xffffffffu) {
      obk_set_error(OBK_ERR_TOO_BIG);
      return 0;
    }
    buffer = static_cast<uint8_t*>(obk_pool_alloc(h, static_cast<uint32_t>(bound + H)));
    if (buffer == nullptr) return 0;
    uLongf length = bound;
    if (compress(buffer + H, &length, data, size) != Z_OK) {
      obk_pool_release(h, buffer);
      obk_set_error(OBK_ERR_BAD_VALUE);
      return 0;
    }
    if (H + length >= size) {
      obk_pool_release(h, buffer);
      s->contents = data;
      s->compress_status = OBK_COMPRESS_NONE;
      return size;
    }
    total = static_cast<uint32_t>(H + length);
    s->size = size;
    obk_update_compression_header(h, buffer, s);
  }
  std::free(data);
  s->contents = buffer;
  s->size = total;
  s->compress_status = OBK_COMPRESS_WRITTEN;
  return size;
}

bool _obk_prepare_section_compression(obk_handle* h, obk_section* s) {
  if (h->direction != OBK_READ_DIRECTION || s->size == 0 || s->rawsize != 0 ||
      s->contents != nullptr || s->compress_status != OBK_COMPRESS_NONE) {
    obk_set_error(OBK_ERR_INVALID_OP);
    return false;
  }
  uint8_t* contents = nullptr;
  if (!obk_get_full_section_contents(h, s, &contents)) return false;
  return obk_compress_section_contents(h, s, contents, s->size) != 0;
}

bool _obk_compress_output_section(obk_handle* h, obk_section* s, uint8_t* contents) {
  if (!writing(h) || s->size == 0 || contents == nullptr || s->contents != nullptr ||
      s->compressed_size != 0 || s->compress_status != OBK_COMPRESS_NONE) {
    obk_set_error(OBK_ERR_INVALID_OP);
    return false;
  }
  return obk_compress_section_contents(h, s, contents, s->size) != 0;
}
