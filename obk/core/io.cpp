// The I/O layer: position arithmetic for archive members, dispatch to the
// handle's callbacks, the open-file cache (a bounded LRU ring of open
// streams that reopens closed files at their saved position), in-memory
// files and caller-supplied callbacks.  A regular file opened for reading
// is served from a map of the file (file_map.cpp), which is its stream
// while it is open; a regular file the cache created for writing keeps its
// bytes in memory until its stream is flushed or closed
// (output_image.cpp).
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "obk/core/internal.h"
#include "obk/obk.h"

namespace {

constexpr const char* SOURCE = "obk/io";

// The handle whose stream serves `handle`, and the sum of the origins on
// the way there: members of ordinary archives read through their parent.
obk_handle* outermost(obk_handle* handle, int64_t* offset) {
  int64_t off = 0;
  while (handle->parent_archive != nullptr && !handle->parent_archive->is_thin_archive) {
    off += handle->origin;
    handle = handle->parent_archive;
  }
  off += handle->origin;
  *offset = off;
  return handle;
}

obk_handle* ring_head = nullptr;  // most recently used

// A seek of a mapped file, as a stream seeks: anywhere at or after the
// start, the end included.
int map_seek(const obk_handle* h, int64_t position, int whence) {
  int64_t target = whence == SEEK_SET ? position
                   : whence == SEEK_CUR ? h->position + position
                                        : -1;
  if (target < 0) {
    errno = EINVAL;
    return -1;
  }
  return 0;
}

// Whether the owner is a file of the cache served from its map, open or
// kept while the cache has its descriptor closed: its reads and seeks then
// need nothing of the descriptor or of the cache's ring, and are done here
// without going through the I/O table.  (A handle with a map holds no
// other stream: when a file cannot be mapped again, its map goes.)  A
// kept map serves reads once its file's name was checked; a seek needs
// nothing of the file.
bool map_serves(const obk_handle* owner) {
  return owner->map != nullptr && owner->io == &_obk_cache_iovec;
}

bool map_serves_reads(obk_handle* owner) {
  return map_serves(owner) &&
         (owner->stream != nullptr || obk_internal::map_serves_closed(owner));
}

// A read of a file served from its map; one the kept map cannot serve
// reopens the file.
int64_t read_mapped(obk_handle* owner, void* buffer, int64_t count) {
  if (count <= 0) return 0;
  const int64_t n = obk_internal::map_read(owner, buffer, count);
  return n != obk_internal::kMapNeedsDescriptor ? n : owner->io->read(owner, buffer, count);
}

}  // namespace

namespace {

// The bytes from `absolute` (a position in the file of the outermost
// handle, which holds the handle at `offset`) to the end of the member, and
// of every archive member that holds it (an archive nested in an archive);
// -1 when the position lies outside one of them.  INT64_MAX for a handle
// that is no member.
int64_t room_in_members(obk_handle* handle, obk_handle* owner, int64_t offset, int64_t absolute) {
  int64_t room = INT64_MAX;
  int64_t start = offset;
  for (obk_handle* x = handle;; x = x->parent_archive) {
    if (x->member_data != nullptr) {
      const int64_t size = x->member_data->parsed_size;
      const int64_t at = absolute - start;
      if (absolute < start || at >= size) return -1;
      room = std::min(room, size - at);
    }
    if (x == owner) break;
    start -= x->origin;
  }
  return room;
}

}  // namespace

int64_t obk_read(void* buffer, int64_t count, obk_handle* handle) {
  int64_t offset;
  obk_handle* owner = outermost(handle, &offset);
  // The read must lie inside the member, and inside every archive member
  // that holds it, measured in the file of the outermost handle.
  const int64_t room = room_in_members(handle, owner, offset, owner->position);
  if (room < 0) {
    obk_set_error(OBK_ERR_INVALID_OP);
    return -1;
  }
  if (count > room) count = room;
  if (owner->io == nullptr) {
    obk_set_error(OBK_ERR_INVALID_OP);
    return -1;
  }
  int64_t n = map_serves_reads(owner) ? read_mapped(owner, buffer, count)
                                      : owner->io->read(owner, buffer, count);
  if (n != -1) owner->position += n;
  return n;
}

const uint8_t* _obk_file_view(obk_handle* handle, int64_t position, uint64_t count) {
  int64_t offset;
  obk_handle* owner = outermost(handle, &offset);
  if (position < 0 || count == 0 || !map_serves_reads(owner)) return nullptr;
  // Inside the member, and inside every member that holds it, as a read.
  const int64_t room = room_in_members(handle, owner, offset, offset + position);
  if (room < 0 || count > static_cast<uint64_t>(room)) return nullptr;
  return obk_internal::map_view(owner, static_cast<uint64_t>(offset + position), count);
}

int64_t obk_write(const void* data, int64_t count, obk_handle* handle) {
  int64_t offset;
  obk_handle* owner = outermost(handle, &offset);
  if (owner->io == nullptr) {
    obk_set_error(OBK_ERR_INVALID_OP);
    return -1;
  }
  int64_t n = owner->io->write(owner, data, count);
  if (n != -1) owner->position += n;
  if (n != count) {
    if (n >= 0) errno = ENOSPC;
    obk_set_error(OBK_ERR_SYSTEM);
  }
  return n;
}

int64_t obk_tell(obk_handle* handle) {
  int64_t offset;
  obk_handle* owner = outermost(handle, &offset);
  if (owner->io == nullptr) return 0;
  int64_t pos = owner->io->tell(owner);
  if (pos != -1) owner->position = pos;
  return pos - offset;
}

namespace {
// obk_seek but for the common case it settles itself.
[[gnu::noinline]] int seek_slowly(obk_handle* owner, int64_t offset, int64_t position,
                                  int whence) {
  if (whence != SEEK_SET && whence != SEEK_CUR) _obk_assert_report(SOURCE, __LINE__);
  if (whence == SEEK_CUR && position == 0) return 0;
  if (whence == SEEK_SET && position + offset == owner->position) return 0;
  if (owner->io == nullptr) {
    obk_set_error(OBK_ERR_INVALID_OP);
    return -1;
  }
  int64_t target = whence == SEEK_SET ? position + offset : position;
  int result = map_serves(owner) ? map_seek(owner, target, whence)
                                 : owner->io->seek(owner, target, whence);
  if (result != 0) {
    obk_set_error(errno == EINVAL ? OBK_ERR_TRUNCATED : OBK_ERR_SYSTEM);
    return result;
  }
  if (whence == SEEK_SET) owner->position = target;
  else owner->position += position;
  return 0;
}
}  // namespace

int obk_seek(obk_handle* handle, int64_t position, int whence) {
  int64_t offset;
  obk_handle* owner = outermost(handle, &offset);
  // A seek from the start in a mapped file is settled here without a call
  // (the readers seek several times per member of an archive).
  if (whence == SEEK_SET) {
    const int64_t target = position + offset;
    if (target == owner->position) return 0;
    if (target >= 0 && map_serves(owner)) {
      owner->position = target;
      return 0;
    }
  }
  return seek_slowly(owner, offset, position, whence);
}

int obk_flush(obk_handle* handle) {
  int64_t offset;
  obk_handle* owner = outermost(handle, &offset);
  return owner->io != nullptr ? owner->io->flush(owner) : 0;
}

int obk_stat(obk_handle* handle, struct stat* record) {
  int64_t offset;
  obk_handle* owner = outermost(handle, &offset);
  if (owner->io == nullptr) {
    obk_set_error(OBK_ERR_INVALID_OP);
    return -1;
  }
  int r = owner->io->stat(owner, record);
  if (r < 0) obk_set_error(OBK_ERR_SYSTEM);
  return r;
}

int64_t obk_get_mtime(obk_handle* handle) {
  if (handle->mtime_set) return handle->mtime;
  struct stat st;
  if (obk_stat(handle, &st) != 0) return 0;
  handle->mtime = st.st_mtime;
  return handle->mtime;
}

int64_t obk_get_size(obk_handle* handle) {
  struct stat st;
  if (obk_stat(handle, &st) != 0) return 0;
  return st.st_size;
}

int64_t obk_file_size(obk_handle* handle) {
  if (handle->member_data != nullptr && handle->parent_archive != nullptr &&
      !handle->parent_archive->is_thin_archive)
    return handle->member_data->parsed_size;
  return obk_get_size(handle);
}

void* obk_mmap(obk_handle* handle, void* address, uint64_t length, int protection, int flags,
               int64_t offset, void** map_address, uint64_t* map_length) {
  int64_t origin;
  obk_handle* owner = outermost(handle, &origin);
  if (owner->io == nullptr) {
    obk_set_error(OBK_ERR_INVALID_OP);
    return reinterpret_cast<void*>(-1);
  }
  return owner->io->mmap(owner, address, length, protection, flags, offset, map_address,
                         map_length);
}

// ---------------------------------------------------------------------------
// Streams.  Positions are 64-bit all the way down (fseeko/ftello).

std::FILE* _obk_stream_open(const char* name, const char* mode) {
  std::FILE* f = std::fopen(name, mode);
  if (f != nullptr) {
    int fd = fileno(f);
    int flags = fcntl(fd, F_GETFD, 0);
    if (flags >= 0) fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
  }
  return f;
}

int64_t _obk_stream_tell(std::FILE* stream) { return static_cast<int64_t>(ftello(stream)); }

int _obk_stream_seek(std::FILE* stream, int64_t position, int whence) {
  return fseeko(stream, static_cast<off_t>(position), whence);
}

// ---------------------------------------------------------------------------
// The open-file cache.

namespace {

uint32_t open_count = 0;
uint32_t cache_limit = 0;  // 0: not computed yet

void ring_insert(obk_handle* h) {
  if (ring_head == nullptr) {
    h->lru_next = h;
    h->lru_prev = h;
  } else {
    h->lru_next = ring_head;
    h->lru_prev = ring_head->lru_prev;
    h->lru_prev->lru_next = h;
    h->lru_next->lru_prev = h;
  }
  ring_head = h;
}

void ring_snip(obk_handle* h) {
  h->lru_prev->lru_next = h->lru_next;
  h->lru_next->lru_prev = h->lru_prev;
  if (ring_head == h) {
    ring_head = h->lru_next;
    if (ring_head == h) ring_head = nullptr;
  }
  h->lru_next = h->lru_prev = nullptr;
}

uint32_t compute_limit() {
  long max = -1;
  struct rlimit rl;
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY)
    max = static_cast<long>(rl.rlim_cur / 8);
  else
    max = sysconf(_SC_OPEN_MAX) / 8;
  return max < 10 ? 10 : static_cast<uint32_t>(std::min<long>(max, 0x7fffffff));
}

// The handle's open stream (reopened when the cache closed it): a map, a
// stdio stream, or a stdio stream behind an image; null when it cannot be
// had.
void* stream_of(obk_handle* h, int mode) {
  if (h == ring_head && h->stream != nullptr) return h->stream;
  return obk_cache_lookup_worker(h, mode);
}

bool mapped(const obk_handle* h) { return h->map_state == OBK_MAP_MAPPED; }

std::FILE* file_of(const obk_handle* h) { return static_cast<std::FILE*>(h->stream); }

int64_t cache_read(obk_handle* h, void* buffer, int64_t count) {
  if (count <= 0) return 0;
  if (h->stream == nullptr && obk_internal::map_serves_closed(h)) {
    const int64_t n = obk_internal::map_read(h, buffer, count);
    if (n != obk_internal::kMapNeedsDescriptor) return n;
  }
  if (stream_of(h, 0) == nullptr) return -1;
  if (mapped(h)) return obk_internal::map_read(h, buffer, count);
  if (h->image != nullptr) return obk_internal::image_read(h, buffer, count);
  std::FILE* f = file_of(h);
  constexpr int64_t CHUNK = 0x800000;
  int64_t done = 0;
  while (done < count) {
    size_t want = static_cast<size_t>(std::min(count - done, CHUNK));
    size_t got = std::fread(static_cast<char*>(buffer) + done, 1, want, f);
    if (got < want) {
      obk_set_error(std::ferror(f) ? OBK_ERR_SYSTEM : OBK_ERR_TRUNCATED);
      if (got > 0 || done == 0) done += static_cast<int64_t>(got);
      break;
    }
    done += static_cast<int64_t>(got);
  }
  return done;
}

// Writes the image's changed bytes to the file; false (code 1) when the
// system refuses them.
bool commit_image(obk_handle* h) {
  if (obk_internal::image_commit(h, fileno(file_of(h)))) return true;
  obk_set_error(OBK_ERR_SYSTEM);
  return false;
}

int64_t cache_write(obk_handle* h, const void* data, int64_t count) {
  if (stream_of(h, 0) == nullptr) return 0;
  std::FILE* f = file_of(h);
  if (h->image != nullptr) {
    if (obk_internal::image_write(h, data, count)) return count;
    // Too large for memory: the file takes these bytes and all that follow.
    const bool committed = commit_image(h);
    obk_internal::image_free(h);
    if (!committed || _obk_stream_seek(f, h->position, SEEK_SET) != 0) {
      obk_set_error(OBK_ERR_SYSTEM);
      return -1;
    }
  }
  size_t n = std::fwrite(data, 1, static_cast<size_t>(count), f);
  if (static_cast<int64_t>(n) < count && std::ferror(f)) {
    obk_set_error(OBK_ERR_SYSTEM);
    return -1;
  }
  return static_cast<int64_t>(n);
}

// Whether the handle's position is kept by the handle alone (its stream's
// own position means nothing).
bool position_is_stored(const obk_handle* h) { return mapped(h) || h->image != nullptr; }

int64_t cache_tell(obk_handle* h) {
  if (stream_of(h, OBK_CACHE_NO_OPEN) == nullptr || position_is_stored(h)) return h->position;
  return _obk_stream_tell(file_of(h));
}

int cache_seek(obk_handle* h, int64_t position, int whence) {
  if (stream_of(h, whence == SEEK_CUR ? 0 : OBK_CACHE_NO_SEEK) == nullptr) return -1;
  if (position_is_stored(h)) return map_seek(h, position, whence);
  return _obk_stream_seek(file_of(h), position, whence);
}

int cache_close(obk_handle* h) {
  if (h->io != &_obk_cache_iovec) return 0;
  int result = 0;
  // Bytes an image still owes the file (the cache closed its stream when
  // writing them failed) are tried once more.
  if (h->stream == nullptr && obk_internal::image_dirty(h) && stream_of(h, 0) == nullptr)
    result = -1;
  if (h->stream != nullptr && !_obk_cache_unlink(h)) result = -1;
  obk_internal::map_drop(h);
  obk_internal::image_free(h);
  return result;
}

int cache_flush(obk_handle* h) {
  // An image with bytes the file lacks needs its stream, open or not.
  const bool owed = obk_internal::image_dirty(h);
  if (stream_of(h, owed ? 0 : OBK_CACHE_NO_OPEN) == nullptr) return owed ? -1 : 0;
  if (mapped(h)) return 0;
  if (h->image != nullptr && !commit_image(h)) return -1;
  int r = std::fflush(file_of(h));
  if (r < 0) obk_set_error(OBK_ERR_SYSTEM);
  return r;
}

int cache_stat(obk_handle* h, struct stat* record) {
  const bool kept = h->stream == nullptr && obk_internal::map_serves_closed(h);
  if (!kept && stream_of(h, OBK_CACHE_NO_SEEK_ERROR) == nullptr) return -1;
  if (kept || mapped(h)) {
    obk_internal::map_stat(h, record);
    return 0;
  }
  int r = fstat(fileno(file_of(h)), record);
  if (r < 0) obk_set_error(OBK_ERR_SYSTEM);
  else if (h->image != nullptr) record->st_size = static_cast<off_t>(obk_internal::image_size(h));
  return r;
}

void* cache_bmmap(obk_handle* h, void*, uint64_t, int, int, int64_t, void**, uint64_t*) {
  if (h->file_flags & OBK_FILE_IN_MEMORY) _obk_abort_internal(SOURCE, __LINE__, "cache_bmmap");
  return reinterpret_cast<void*>(-1);
}

}  // namespace

const obk_io_callbacks _obk_cache_iovec = {cache_read,  cache_write, cache_tell, cache_seek,
                                           cache_close, cache_flush, cache_stat, cache_bmmap};

uint32_t obk_cache_limit() {
  if (cache_limit == 0) cache_limit = compute_limit();
  return cache_limit;
}

void _obk_cache_set_limit(uint32_t limit) { cache_limit = limit; }

uint32_t _obk_cache_open_count() { return open_count; }

void* obk_cache_lookup_worker(obk_handle* h, int mode) {
  if ((h->file_flags & OBK_FILE_IN_MEMORY) != 0 ||
      (h->parent_archive != nullptr && !h->parent_archive->is_thin_archive))
    _obk_abort_internal(SOURCE, __LINE__, "obk_cache_lookup_worker");
  if (h->stream != nullptr) {
    if (h != ring_head) {
      ring_snip(h);
      ring_insert(h);
    }
    return h->stream;
  }
  if (mode & OBK_CACHE_NO_OPEN) return nullptr;
  bool failed = false;
  if (_obk_cache_open_stream(h) == nullptr) {
    failed = true;
  } else if ((mode & OBK_CACHE_NO_SEEK) == 0 && !position_is_stored(h) &&
             _obk_stream_seek(file_of(h), h->position, SEEK_SET) != 0) {
    if ((mode & OBK_CACHE_NO_SEEK_ERROR) == 0) {
      obk_set_error(OBK_ERR_SYSTEM);
      failed = true;
    }
  }
  if (failed) {
    _obk_error_report("reopening %pB: %s\n", h, obk_error_message(obk_current_error()));
    return nullptr;
  }
  return h->stream;
}

namespace obk_internal {

bool open_read_stream(obk_handle* h, int fd) {
  if (map_open(h, fd)) return true;
  std::FILE* f = fdopen(fd, "rb");
  if (f == nullptr) return false;
  h->stream = f;
  h->map_state = OBK_MAP_NONE;
  return true;
}

}  // namespace obk_internal

void* _obk_cache_open_stream(obk_handle* h) {
  h->cacheable = 1;
  if (open_count >= obk_cache_limit() && !_obk_cache_close_lru()) return nullptr;
  if (h->direction == OBK_READ_DIRECTION) {
    // Close-on-exec from the start: no stdio stream to mark afterwards.
    int fd = open(h->filename, O_RDONLY | O_CLOEXEC);
    if (fd < 0 || !obk_internal::open_read_stream(h, fd)) {
      if (fd >= 0) close(fd);
      obk_set_error(OBK_ERR_SYSTEM);
      return nullptr;
    }
  } else {
    std::FILE* f;
    bool created = false;
    if (h->opened_once) {
      f = _obk_stream_open(h->filename, "r+b");
      if (f == nullptr) f = _obk_stream_open(h->filename, "w+b");
    } else {
      f = _obk_stream_open(h->filename, "w+b");
      h->opened_once = 1;
      created = true;
    }
    if (f == nullptr) {
      obk_set_error(OBK_ERR_SYSTEM);
      return nullptr;
    }
    h->stream = f;
    h->map_state = OBK_MAP_NONE;
    // A regular file made empty just now: its bytes can all be kept in
    // memory (devices and pipes take each write as it comes).
    struct stat st;
    if (created && h->image == nullptr && fstat(fileno(f), &st) == 0 && S_ISREG(st.st_mode))
      obk_internal::image_attach(h);
  }
  if (!_obk_cache_register(h)) return nullptr;
  return h->stream;
}

bool _obk_cache_register(obk_handle* h) {
  if (h->stream == nullptr) {
    _obk_assert_report(SOURCE, __LINE__);
    return false;
  }
  if (open_count >= obk_cache_limit() && !_obk_cache_close_lru()) return false;
  h->io = &_obk_cache_iovec;
  ring_insert(h);
  ++open_count;
  return true;
}

bool _obk_cache_close_lru() {
  if (ring_head == nullptr) return true;
  obk_handle* victim = ring_head->lru_prev;
  while (!victim->cacheable) {
    if (victim == ring_head) return true;
    victim = victim->lru_prev;
  }
  if (!position_is_stored(victim)) victim->position = _obk_stream_tell(file_of(victim));
  return _obk_cache_unlink(victim);
}

bool _obk_cache_unlink(obk_handle* h) {
  bool ok;
  if (mapped(h)) {
    ok = obk_internal::map_close(h);
  } else {
    ok = h->image == nullptr || commit_image(h);
    ok = std::fclose(file_of(h)) == 0 && ok;
    h->stream = nullptr;
    if (h->map_state != OBK_MAP_NEVER) h->map_state = OBK_MAP_UNTRIED;
  }
  if (!ok) obk_set_error(OBK_ERR_SYSTEM);
  ring_snip(h);
  --open_count;
  return ok;
}

bool _obk_cache_release(obk_handle* h) {
  if (h->io == &_obk_cache_iovec && h->stream != nullptr) return _obk_cache_unlink(h);
  obk_internal::map_forget(h);
  return true;
}

void _obk_cache_forget_pages(obk_handle* h) {
  int64_t origin;
  obk_handle* owner = outermost(h, &origin);
  if (owner->io != &_obk_cache_iovec) return;
  const int64_t size = h->member_data != nullptr && h != owner ? h->member_data->parsed_size
                                                               : INT64_MAX - origin;
  obk_internal::map_forget_pages(owner, origin, size);
}

bool _obk_cache_release_all() {
  bool ok = true;
  while (ring_head != nullptr) ok = _obk_cache_release(ring_head) && ok;
  return ok;
}

// ---------------------------------------------------------------------------
// In-memory files.

namespace {

struct memory_file {
  uint32_t size;
  uint8_t* buffer;
};

uint32_t round128(uint32_t n) { return (n + 127u) & ~127u; }

memory_file* mem(obk_handle* h) { return static_cast<memory_file*>(h->stream); }

int64_t memory_read(obk_handle* h, void* buffer, int64_t count) {
  memory_file* m = mem(h);
  int64_t avail = h->position < m->size ? m->size - h->position : 0;
  int64_t n = std::min(count, avail);
  if (n < 0) n = 0;
  if (n > 0) std::memcpy(buffer, m->buffer + h->position, static_cast<size_t>(n));
  if (n < count) obk_set_error(OBK_ERR_TRUNCATED);
  return n;
}

// Grows the buffer to hold `size` bytes; bytes beyond the old contents are
// cleared.  False (size 0) when memory runs out.
bool memory_grow(memory_file* m, int64_t size) {
  if (size > 0x7fffffff) {
    m->size = 0;
    return false;
  }
  uint32_t new_size = static_cast<uint32_t>(size);
  uint32_t old_alloc = m->buffer != nullptr ? round128(m->size) : 0;
  uint32_t new_alloc = round128(new_size);
  if (new_alloc > old_alloc) {
    auto* b = static_cast<uint8_t*>(obk_checked_realloc_or_free(m->buffer, new_alloc));
    if (b == nullptr) {
      m->buffer = nullptr;
      m->size = 0;
      return false;
    }
    std::memset(b + old_alloc, 0, new_alloc - old_alloc);
    m->buffer = b;
  }
  m->size = new_size;
  return true;
}

int64_t memory_write(obk_handle* h, const void* data, int64_t count) {
  memory_file* m = mem(h);
  if (h->position + count > m->size && !memory_grow(m, h->position + count)) return 0;
  std::memcpy(m->buffer + h->position, data, static_cast<size_t>(count));
  return count;
}

int64_t memory_tell(obk_handle* h) { return h->position; }

int memory_seek(obk_handle* h, int64_t position, int whence) {
  memory_file* m = mem(h);
  int64_t target = whence == SEEK_SET ? position : h->position + position;
  if (target < 0) {
    h->position = 0;
    errno = EINVAL;
    return -1;
  }
  if (target > m->size) {
    if (h->direction == OBK_WRITE_DIRECTION || h->direction == OBK_BOTH_DIRECTION) {
      if (!memory_grow(m, target)) {
        errno = EINVAL;
        return -1;
      }
    } else {
      h->position = m->size;
      errno = EINVAL;
      obk_set_error(OBK_ERR_TRUNCATED);
      return -1;
    }
  }
  return 0;
}

int memory_close(obk_handle* h) {
  memory_file* m = mem(h);
  if (m != nullptr) {
    std::free(m->buffer);
    std::free(m);
  }
  h->stream = nullptr;
  return 0;
}

int memory_flush(obk_handle*) { return 0; }

int memory_stat(obk_handle* h, struct stat* record) {
  std::memset(record, 0, sizeof *record);
  record->st_size = mem(h)->size;
  return 0;
}

void* memory_mmap(obk_handle*, void*, uint64_t, int, int, int64_t, void**, uint64_t*) {
  return reinterpret_cast<void*>(-1);
}

}  // namespace

const obk_io_callbacks _obk_memory_iovec = {memory_read,  memory_write, memory_tell,
                                            memory_seek,  memory_close, memory_flush,
                                            memory_stat,  memory_mmap};

namespace obk_internal {

bool attach_memory_file(obk_handle* h, const void* data, uint32_t size) {
  auto* m = static_cast<memory_file*>(obk_checked_malloc_zeroed(sizeof(memory_file)));
  if (m == nullptr) return false;
  if (size > 0) {
    if (!memory_grow(m, size)) {
      std::free(m);
      obk_set_error(OBK_ERR_MEMORY);
      return false;
    }
    if (data != nullptr) std::memcpy(m->buffer, data, size);
  }
  h->stream = m;
  h->io = &_obk_memory_iovec;
  h->file_flags |= OBK_FILE_IN_MEMORY;
  h->origin = 0;
  h->position = 0;
  return true;
}

// ---------------------------------------------------------------------------
// Caller-supplied callbacks.

struct callback_record {
  void* stream;
  obk_pread_fn pread;
  obk_close_stream_fn close;
  obk_stat_stream_fn stat;
  int64_t position;
};

namespace {

callback_record* rec(obk_handle* h) { return static_cast<callback_record*>(h->stream); }

int64_t cb_read(obk_handle* h, void* buffer, int64_t count) {
  callback_record* r = rec(h);
  int64_t n = r->pread(h, r->stream, buffer, count, r->position);
  if (n >= 0) r->position += n;
  return n;
}
int64_t cb_write(obk_handle*, const void*, int64_t) { return -1; }
int64_t cb_tell(obk_handle* h) { return rec(h)->position; }
int cb_seek(obk_handle* h, int64_t position, int whence) {
  callback_record* r = rec(h);
  if (whence == SEEK_SET) r->position = position;
  else if (whence == SEEK_CUR) r->position += position;
  else return -1;
  return 0;
}
int cb_close(obk_handle* h) {
  callback_record* r = rec(h);
  int result = r != nullptr && r->close != nullptr ? r->close(h, r->stream) : 0;
  h->stream = nullptr;
  return result;
}
int cb_flush(obk_handle*) { return 0; }
int cb_stat(obk_handle* h, struct stat* record) {
  std::memset(record, 0, sizeof *record);
  callback_record* r = rec(h);
  return r->stat != nullptr ? r->stat(h, r->stream, record) : 0;
}
void* cb_mmap(obk_handle*, void*, uint64_t, int, int, int64_t, void**, uint64_t*) {
  return reinterpret_cast<void*>(-1);
}

}  // namespace

const obk_io_callbacks callback_iovec = {cb_read,  cb_write, cb_tell, cb_seek,
                                         cb_close, cb_flush, cb_stat, cb_mmap};

bool attach_callbacks(obk_handle* h, void* stream, obk_pread_fn pread, obk_close_stream_fn close,
                      obk_stat_stream_fn stat) {
  auto* r = static_cast<callback_record*>(obk_pool_zalloc(h, sizeof(callback_record)));
  if (r == nullptr) return false;
  r->stream = stream;
  r->pread = pread;
  r->close = close;
  r->stat = stat;
  h->stream = r;
  h->io = &callback_iovec;
  return true;
}

}  // namespace obk_internal
