// The bytes of a file being written, kept in memory: writers seek about and
// put down a few bytes at a time (the ELF writer one input section at a
// time, string tables one string at a time), and a stdio stream turns
// every such seek into a flush, a seek, and a read of the block it lands
// in.  Here a write is a copy; the file gets the bytes that changed since
// the last time in one write when the stream is flushed or closed.
//
// The image covers the whole file: it is made only for a regular file that
// the cache has just created empty.  An image that would grow past
// kImageLimit (a sparse file far larger than its contents, say) or for
// which memory runs out is written out and dropped, and the stream takes
// the writes from then on.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "obk/core/internal.h"
#include "obk/obk.h"

struct obk_output_image {
  uint8_t* bytes;
  uint64_t size;      // the file's length
  uint64_t capacity;  // bytes allocated
  // Bytes [dirty_low, dirty_high) may differ from the file's.
  uint64_t dirty_low;
  uint64_t dirty_high;
};

namespace {

constexpr uint64_t kImageLimit = uint64_t{1} << 30;

// Room for `end` bytes; false when it cannot be had.  Bytes between the
// file's end and `end` read as zeros, as the gap a seek leaves in a file.
bool reserve(obk_output_image* m, uint64_t end) {
  if (end <= m->size) return true;
  if (end > kImageLimit) return false;
  if (end > m->capacity) {
    uint64_t capacity = std::max<uint64_t>({end, m->capacity * 2, 4096});
    capacity = std::min(capacity, kImageLimit);
    auto* bytes = static_cast<uint8_t*>(std::realloc(m->bytes, capacity));
    if (bytes == nullptr) return false;
    m->bytes = bytes;
    m->capacity = capacity;
  }
  std::memset(m->bytes + m->size, 0, end - m->size);
  m->size = end;
  return true;
}

// Writes n bytes at `at` to fd, also when the system takes them in parts.
bool write_all(int fd, const uint8_t* data, uint64_t n, uint64_t at) {
  while (n > 0) {
    const size_t part = static_cast<size_t>(std::min<uint64_t>(n, uint64_t{1} << 30));
    const ssize_t done = pwrite(fd, data, part, static_cast<off_t>(at));
    if (done < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (done == 0) {
      errno = ENOSPC;
      return false;
    }
    data += done;
    at += static_cast<uint64_t>(done);
    n -= static_cast<uint64_t>(done);
  }
  return true;
}

}  // namespace

namespace obk_internal {

bool image_attach(obk_handle* h) {
  auto* m = static_cast<obk_output_image*>(std::calloc(1, sizeof(obk_output_image)));
  if (m == nullptr) return false;
  h->image = m;
  return true;
}

void image_free(obk_handle* h) {
  if (obk_output_image* m = h->image) {
    std::free(m->bytes);
    std::free(m);
    h->image = nullptr;
  }
}

uint64_t image_size(const obk_handle* h) { return h->image->size; }

bool image_dirty(const obk_handle* h) {
  return h->image != nullptr && h->image->dirty_low < h->image->dirty_high;
}

int64_t image_read(obk_handle* h, void* buffer, int64_t count) {
  const obk_output_image* m = h->image;
  const auto at = static_cast<uint64_t>(h->position);
  const uint64_t n = at < m->size ? std::min(static_cast<uint64_t>(count), m->size - at) : 0;
  if (n > 0) std::memcpy(buffer, m->bytes + at, n);
  if (n < static_cast<uint64_t>(count)) obk_set_error(OBK_ERR_TRUNCATED);
  return static_cast<int64_t>(n);
}

bool image_write(obk_handle* h, const void* data, int64_t count) {
  obk_output_image* m = h->image;
  if (count <= 0) return true;
  const auto at = static_cast<uint64_t>(h->position);
  const uint64_t end = at + static_cast<uint64_t>(count);
  if (!reserve(m, end)) return false;
  std::memcpy(m->bytes + at, data, static_cast<size_t>(count));
  if (m->dirty_low >= m->dirty_high) {
    m->dirty_low = at;
    m->dirty_high = end;
  } else {
    m->dirty_low = std::min(m->dirty_low, at);
    m->dirty_high = std::max(m->dirty_high, end);
  }
  return true;
}

bool image_commit(obk_handle* h, int fd) {
  obk_output_image* m = h->image;
  // The image grows only by writes, so the dirty bytes reach its end
  // whenever it outgrew the file.
  if (m->dirty_low >= m->dirty_high) return true;
  if (!write_all(fd, m->bytes + m->dirty_low, m->dirty_high - m->dirty_low, m->dirty_low))
    return false;
  m->dirty_low = m->dirty_high = 0;
  return true;
}

}  // namespace obk_internal
