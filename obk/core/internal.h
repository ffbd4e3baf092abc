#pragma once
// Private helpers of the library core shared between its files.
#include <sys/stat.h>

#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>

#include "obk/obk.h"

namespace obk_internal {

// A bounds-checked reader over bytes that came from a file.  Reads past the
// end give 0 and clear ok(); callers check ok() once after a group.
class ByteCursor {
 public:
  ByteCursor(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  explicit ByteCursor(std::span<const uint8_t> bytes) : data_(bytes.data()), size_(bytes.size()) {}

  bool ok() const { return ok_; }
  size_t pos() const { return pos_; }
  size_t remaining() const { return pos_ < size_ ? size_ - pos_ : 0; }
  const uint8_t* here() const { return data_ + pos_; }

  uint32_t u32(bool big_endian) {
    return u32(big_endian ? obk_get_be32 : obk_get_le32);
  }
  // A 32-bit word through a byte-order reader (a target's slot).
  uint32_t u32(uint32_t (*get)(const void*)) {
    if (!need(4)) return 0;
    const uint8_t* p = data_ + pos_;
    pos_ += 4;
    return get(p);
  }
  // A NUL-terminated string; without its NUL inside the bytes it runs to
  // the end and ok() is cleared.
  const char* cstring(size_t* length = nullptr) {
    if (pos_ >= size_) { ok_ = false; return nullptr; }
    const char* s = reinterpret_cast<const char*>(data_ + pos_);
    const void* nul = std::memchr(s, 0, size_ - pos_);
    size_t n = nul ? static_cast<size_t>(static_cast<const char*>(nul) - s) : size_ - pos_;
    if (length) *length = n;
    pos_ += nul ? n + 1 : n;
    if (!nul) ok_ = false;
    return s;
  }
  void skip(size_t n) { if (need(n)) pos_ += n; }

 private:
  bool need(size_t n) {
    if (!ok_ || n > size_ - (pos_ < size_ ? pos_ : size_) || pos_ > size_) {
      ok_ = false;
      return false;
    }
    return true;
  }
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
  bool ok_ = true;
};

// Overflow test of the array allocators: true when count x size cannot be
// asked for.
inline bool array_size_overflows(uint32_t count, uint32_t size) {
  return (count >= 65536 || size >= 65536) && size != 0 &&
         static_cast<uint64_t>(count) * size > 0xffffffffu;
}

// The section-id counter (process-wide).
uint32_t section_id_counter();
void set_section_id_counter(uint32_t value);

// The section table's entry size and bucket count at creation.
inline constexpr uint32_t SECTION_TABLE_BUCKETS = 13;

// Resets a handle between recognition probes (and after writing).
void reset_handle_for_probe(obk_handle* handle, uint32_t id_start);

// The plain archive check notes the handle whose archive magic it refused
// and how many bytes that read took (the magic depends on no target), so
// that recognition can pass over the other targets sharing the check: their
// probes would read the same bytes and refuse them in the same way.
struct magic_refusal {
  const obk_handle* handle;
  int64_t bytes_read;
};
extern magic_refusal last_archive_magic_refusal;

}  // namespace obk_internal

namespace obk_internal {
// Makes the handle an in-memory file holding a copy of size bytes of data
// (or zeros when data is null).
bool attach_memory_file(obk_handle* handle, const void* data, uint32_t size);
// Makes the handle read through the caller's routines.
bool attach_callbacks(obk_handle* handle, void* stream, obk_pread_fn pread,
                      obk_close_stream_fn close, obk_stat_stream_fn stat);
extern const obk_io_callbacks callback_iovec;
}  // namespace obk_internal

namespace obk_internal {
// Maps of regular files opened for reading (file_map.cpp).  map_open
// maps the regular file behind fd, or takes the handle's kept map again
// when fd is the file it was made of, and makes the map, which then owns
// fd, the handle's stream (map_state OBK_MAP_MAPPED); false, fd untouched,
// when the file cannot be mapped.  map_close closes fd (false when that
// fails) and keeps the map for the next map_open; the handle has no stream
// then.  map_drop unmaps the handle's map, open or kept, if it has one.
// map_serves_closed says whether the handle's kept map, its descriptor
// closed by the cache, may serve reads and status as if the file were
// open: its name still names the map's file (looked up once after each
// close; map_forget makes the next call look again).  map_read serves a
// read at the handle's position as the stream would (a short read at the
// end sets code 18), also when the file shrank; from such a kept map it
// serves what lies inside the bytes known to be there and returns
// kMapNeedsDescriptor for anything else (the caller reopens the file and
// asks again);
// map_stat gives the file's status as last read from the system (when
// mapped, and each time a read finds the file's size changed), so that
// asking for the size of a file per section costs no system call.
bool map_open(obk_handle* handle, int fd);
// Opens the handle's read stream on fd, which it then owns: the map when
// the file can be mapped, else a stdio stream; false (fd left open) when
// neither can be had.
bool open_read_stream(obk_handle* handle, int fd);
bool map_close(obk_handle* handle);
bool map_serves_closed(obk_handle* handle);
void map_forget(obk_handle* handle);
void map_drop(obk_handle* handle);
inline constexpr int64_t kMapNeedsDescriptor = -2;
int64_t map_read(obk_handle* handle, void* buffer, int64_t count);
// The count bytes at a position of the map, read where they lie: the map
// is lent from then on (see file_map.cpp).  Null when the bytes the file
// is known to hold do not cover them (the caller reads them instead).
const uint8_t* map_view(obk_handle* handle, uint64_t at, uint64_t count);
void map_stat(const obk_handle* handle, struct stat* record);
// Lets the pages of the map over [position, position + length) leave
// memory (nothing for a handle without a map).
void map_forget_pages(const obk_handle* handle, int64_t position, int64_t length);
// Asks the processor to fetch bytes of a mapped file that are about to be
// read (nothing for a handle that is not mapped; never a fault).
void map_prefetch(const obk_handle* handle, int64_t position, int64_t length);

// The in-memory image of a file being written (output_image.cpp), which
// reads and writes at the handle's position.  image_write is false when
// the image cannot take the bytes (too large, or memory ran out): the
// caller then commits the image, frees it and writes to the stream.
// image_commit writes the bytes changed since the last commit to fd (false
// with errno set when the system refuses).
bool image_attach(obk_handle* handle);
void image_free(obk_handle* handle);
uint64_t image_size(const obk_handle* handle);
// Whether the handle has an image with bytes the file does not have yet.
bool image_dirty(const obk_handle* handle);
int64_t image_read(obk_handle* handle, void* buffer, int64_t count);
bool image_write(obk_handle* handle, const void* data, int64_t count);
bool image_commit(obk_handle* handle, int fd);
}  // namespace obk_internal
