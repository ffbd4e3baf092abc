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
//
// An image starts as a heap block.  One that grows past kMapAfter moves
// onto the file itself, mapped shared through a descriptor of its own (the
// cache may close the stream's): a write is then a copy into the file's
// pages, whose room is allocated ahead of the writes (so that a full disk
// is an error of the write, not a fault of the copy) and cut to the
// file's length when the image is committed.  Every kHandBack bytes
// written, the pages go back to the system, which keeps them as the
// file's until it writes them out; a later access takes them again.  A
// large output so costs the process no more memory than a stream writing
// it would, and its bytes are copied once, not twice.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "obk/core/internal.h"
#include "obk/obk.h"

struct obk_output_image {
  uint8_t* bytes;
  uint64_t size;      // the file's length
  uint64_t capacity;  // bytes allocated; when mapped, the file's room
  int fd;             // the mapped file's own descriptor; -1: a heap block
  uint64_t written;   // bytes written since the pages last went back
  // Bytes [dirty_low, dirty_high) may differ from the file's.
  uint64_t dirty_low;
  uint64_t dirty_high;
};

namespace {

constexpr uint64_t kImageLimit = uint64_t{1} << 30;
constexpr uint64_t kMapAfter = uint64_t{4} << 20;
constexpr uint64_t kHandBack = uint64_t{1} << 20;

bool is_mapped(const obk_output_image* m) { return m->fd != -1; }

// The room a mapped file grows to for `end` bytes: half as much again, at
// least a megabyte more, so that growing takes few system calls.
uint64_t grown_room(uint64_t room, uint64_t end) {
  return std::min(std::max({end, room + room / 2, room + (uint64_t{1} << 20)}), kImageLimit);
}

// Allocates the file's bytes [from, to); false when the file system has
// no room or cannot say so ahead (the file is then as it was).
bool allocate_room(int fd, uint64_t from, uint64_t to) {
  int r;
  do {
    r = fallocate(fd, 0, static_cast<off_t>(from), static_cast<off_t>(to - from));
  } while (r != 0 && errno == EINTR);
  return r == 0;
}

// Moves a heap image onto its file, mapped shared, with room for `end`
// bytes; false (the image as it was) when that cannot be had.
bool map_file(obk_output_image* m, int stream_fd, uint64_t end) {
  const int fd = fcntl(stream_fd, F_DUPFD_CLOEXEC, 0);
  if (fd == -1) return false;
  void* pages = mmap(nullptr, kImageLimit, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  const uint64_t room = grown_room(m->size, end);
  if (pages == MAP_FAILED || !allocate_room(fd, 0, room)) {
    if (pages != MAP_FAILED) munmap(pages, kImageLimit);
    close(fd);
    return false;
  }
  // The file may hold an older commit of these bytes; all of them go in.
  if (m->size != 0) std::memcpy(pages, m->bytes, m->size);
  std::free(m->bytes);
  m->bytes = static_cast<uint8_t*>(pages);
  m->capacity = room;
  m->fd = fd;
  m->written = m->size;
  // The file's length is the image's only when committed.
  m->dirty_low = 0;
  m->dirty_high = std::max<uint64_t>(m->size, 1);
  return true;
}

// Room for `end` bytes; false when it cannot be had.  Bytes between the
// file's end and `end` read as zeros, as the gap a seek leaves in a file.
bool reserve(obk_output_image* m, int stream_fd, uint64_t end) {
  if (end <= m->size) return true;
  if (end > kImageLimit) return false;
  if (!is_mapped(m) && end > kMapAfter) map_file(m, stream_fd, end);
  if (is_mapped(m)) {
    // Past the old length the file reads as zeros already.
    if (end > m->capacity) {
      const uint64_t room = grown_room(m->capacity, end);
      if (!allocate_room(m->fd, m->capacity, room)) return false;
      m->capacity = room;
    }
    m->size = end;
    return true;
  }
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
  m->fd = -1;
  h->image = m;
  return true;
}

void image_free(obk_handle* h) {
  if (obk_output_image* m = h->image) {
    if (is_mapped(m)) {
      munmap(m->bytes, kImageLimit);
      close(m->fd);
    } else {
      std::free(m->bytes);
    }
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
  if (!reserve(m, fileno(static_cast<std::FILE*>(h->stream)), end)) return false;
  std::memcpy(m->bytes + at, data, static_cast<size_t>(count));
  if (is_mapped(m)) {
    m->written += static_cast<uint64_t>(count);
    if (m->written >= kHandBack) {
      // On a shared file mapping this loses nothing: the file keeps the
      // bytes, the process only its hold on the pages.
      madvise(m->bytes, (m->size + 4095) & ~uint64_t{4095}, MADV_DONTNEED);
      m->written = 0;
    }
  }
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
  if (is_mapped(m)) {
    // The bytes are the file's already; it loses the room grown ahead.
    if (m->capacity != m->size) {
      if (ftruncate(m->fd, static_cast<off_t>(m->size)) != 0) return false;
      m->capacity = m->size;
    }
    m->dirty_low = m->dirty_high = 0;
    return true;
  }
  if (!write_all(fd, m->bytes + m->dirty_low, m->dirty_high - m->dirty_low, m->dirty_low))
    return false;
  m->dirty_low = m->dirty_high = 0;
  return true;
}

}  // namespace obk_internal
