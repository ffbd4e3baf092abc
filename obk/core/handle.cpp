// Handles: making, opening (by name, descriptor, stream, callbacks, in
// memory), and closing, which frees everything read for the handle.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "obk/core/internal.h"
#include "obk/obk.h"
#include "support/alloc.h"

namespace {

// The id the next handle gets. take_id hands out the current value and then steps it, so ids run
// 0, 1, 2 in the order handles are made. An id taken by a handle whose making then fails is not
// given back, which leaves a gap.
uint32_t next_id = 0;
uint32_t reserved_ids = 0;  // ids to hand out from the top (nothing sets it)
uint32_t reserved_counter = 0xffffffffu;

uint32_t take_id() {
  if (reserved_ids > 0) {
    --reserved_ids;
    return reserved_counter--;
  }
  return next_id++;
}

// A new handle with its target looked up, named by a copy of name and
// opened in the given direction; null (nothing left behind) when the
// target is unknown.
obk_handle* new_named_handle(const char* name, const char* target, obk_direction direction) {
  obk_handle* h = _obk_new_handle();
  if (h == nullptr) return nullptr;
  if (obk_lookup_target(target, h) == nullptr) {
    _obk_delete_handle(h);
    return nullptr;
  }
  h->filename = strdup_or_exit(name);
  h->direction = direction;
  return h;
}

// Deletes a handle whose opening failed; always null.
obk_handle* fail_open(obk_handle* h) {
  _obk_delete_handle(h);
  return nullptr;
}

}  // namespace

int obk_init() { return OBK_INIT_MAGIC; }

// Looks at the counter without stepping it, so asking twice gives the same number until another
// handle is made.
uint32_t _obk_next_handle_id() { return next_id; }

// Each failure undoes the steps before it, so the caller gets null or a handle with both a pool
// and a section table. The memory comes zeroed, so fields not set here start out as zero;
// _obk_delete_handle counts on that when it tests and frees pointers of a half-opened handle.
obk_handle* _obk_new_handle() {
  auto* h = static_cast<obk_handle*>(obk_checked_malloc_zeroed(sizeof(obk_handle)));
  if (h == nullptr) return nullptr;
  h->id = take_id();
  h->memory = chunk_pool_create();
  if (h->memory == nullptr) {
    std::free(h);
    obk_set_error(OBK_ERR_MEMORY);
    return nullptr;
  }
  h->arch_info = &obk_default_arch_info;
  // The section table has a pool and a bucket array of its own, apart from h->memory. A failed
  // init leaves neither behind, so only the handle's pool and the handle itself are freed here.
  if (!obk_hash_table_init_sized(&h->section_htab, _obk_section_entry_new,
                                 sizeof(obk_section_hash_entry),
                                 obk_internal::SECTION_TABLE_BUCKETS)) {
    chunk_pool_free(h->memory);
    std::free(h);
    return nullptr;
  }
  return h;
}

// A member works through its archive's target and io. The stream is copied only for callback
// archives; with another io it stays null here. Setting parent_archive is what later keeps
// obk_close_no_write from closing a stream that belongs to the archive.
obk_handle* _obk_new_member_handle(obk_handle* archive) {
  obk_handle* h = _obk_new_handle();
  if (h == nullptr) return nullptr;
  h->target = archive->target;
  h->io = archive->io;
  if (archive->io == &obk_internal::callback_iovec) h->stream = archive->stream;
  h->parent_archive = archive;
  h->direction = OBK_READ_DIRECTION;
  h->target_defaulted = archive->target_defaulted;
  h->no_export = archive->no_export;
  h->lto_output = archive->lto_output;
  return h;
}

// Frees the memory a handle owns but does not close h->stream, so a caller that must close the
// stream does it first.
void _obk_delete_handle(obk_handle* h) {
  obk_internal::map_drop(h);
  obk_internal::image_free(h);
  // Both tests matter after _obk_release_cached_info, which has already freed the table and the
  // pool and left null in their places.
  if (h->section_htab.memory != nullptr) obk_hash_table_free(&h->section_htab);
  if (h->memory != nullptr) chunk_pool_free(h->memory);
  // The name is freed as heap memory, so whatever is stored in filename must be a malloc'd copy,
  // as strdup_or_exit gives.
  std::free(const_cast<char*>(h->filename));
  std::free(h->member_data);
  std::free(h);
}

// An fd of -1 means open by name. With another value the handle takes the descriptor over, so the
// failures before a stream exists close it here and the caller must not.
obk_handle* _obk_open(const char* name, const char* target, const char* mode, int fd) {
  obk_handle* h = _obk_new_handle();
  if (h == nullptr) {
    if (fd != -1) close(fd);
    return nullptr;
  }
  if (obk_lookup_target(target, h) == nullptr) {
    if (fd != -1) close(fd);
    _obk_delete_handle(h);
    return nullptr;
  }
  // "r+", "r+b", "w+b", "a+" and the like open for both; "rb+" too.
  bool update = mode[0] != '\0' && (mode[1] == '+' || (mode[1] == 'b' && mode[2] == '+'));
  // Writing is what remains when no other case fits: "wb" and "ab" keep it. "r+b" has its plus at
  // index 1 and opens for both, while "rb" has none and opens for reading.
  obk_direction direction = OBK_WRITE_DIRECTION;
  if (update && (mode[0] == 'r' || mode[0] == 'w' || mode[0] == 'a'))
    direction = OBK_BOTH_DIRECTION;
  else if (mode[0] == 'r')
    direction = OBK_READ_DIRECTION;
  // Noted now because the read branch stores the newly opened descriptor in fd, after which the
  // two cases look alike. Only a handle opened by name is marked cacheable below.
  const bool by_name = fd == -1;
  bool opened;
  if (direction == OBK_READ_DIRECTION) {
    // A map where the file allows one, else a stdio stream.
    if (fd == -1) fd = open(name, O_RDONLY | O_CLOEXEC);
    opened = fd != -1 && obk_internal::open_read_stream(h, fd);
  } else {
    std::FILE* f = fd != -1 ? fdopen(fd, mode) : _obk_stream_open(name, mode);
    h->stream = f;
    // If registering with the cache fails, map_state decides between dropping a map and fclose, so
    // it must say here that the handle has a stdio stream.
    h->map_state = OBK_MAP_NONE;
    opened = f != nullptr;
  }
  if (!opened) {
    obk_set_error(OBK_ERR_SYSTEM);
    if (fd != -1) {  // the handle would have owned it
      // close may overwrite errno, which still holds the reason the open failed and belongs to the
      // OBK_ERR_SYSTEM just set.
      int saved = errno;
      close(fd);
      errno = saved;
    }
    _obk_delete_handle(h);
    return nullptr;
  }
  h->filename = strdup_or_exit(name);
  h->direction = direction;
  if (!_obk_cache_register(h)) {
    // _obk_delete_handle would leave the stdio stream open, so it is closed here before the handle
    // goes.
    if (h->map_state == OBK_MAP_MAPPED) obk_internal::map_drop(h);
    else std::fclose(static_cast<std::FILE*>(h->stream));
    h->stream = nullptr;
    _obk_delete_handle(h);
    return nullptr;
  }
  h->opened_once = 1;
  if (by_name) h->cacheable = 1;
  return h;
}

obk_handle* obk_open_read(const char* name, const char* target) {
  return _obk_open(name, target, "rb", -1);
}

// The mode comes from the descriptor itself, not from the caller. The descriptor is taken over
// even on failure: when its flags cannot be read it is closed here, with errno kept for the
// caller.
obk_handle* obk_fdopenr(const char* name, const char* target, int fd) {
  int flags = fcntl(fd, F_GETFL);
  if (flags == -1) {
    int saved = errno;
    close(fd);
    errno = saved;
    obk_set_error(OBK_ERR_SYSTEM);
    return nullptr;
  }
  const char* mode;
  // F_GETFL returns the access mode mixed with status flags such as O_APPEND, so it has to be
  // masked out before it is compared.
  switch (flags & O_ACCMODE) {
    case O_RDONLY: mode = "rb"; break;
    case O_WRONLY:
    case O_RDWR: mode = "r+b"; break;
    default: _obk_abort_internal("obk/handle", __LINE__, "obk_fdopenr");
  }
  return _obk_open(name, target, mode, fd);
}

obk_handle* obk_open_stream(const char* name, const char* target, std::FILE* stream) {
  obk_handle* h = new_named_handle(name, target, OBK_READ_DIRECTION);
  if (h == nullptr) return nullptr;
  h->stream = stream;
  h->map_state = OBK_MAP_NEVER;  // the caller's stream keeps its own position
  if (!_obk_cache_register(h)) {
    // On failure the stream stays open and remains the caller's; the handle just forgets it before
    // it is deleted.
    h->stream = nullptr;
    return fail_open(h);
  }
  return h;
}

obk_handle* obk_open_write(const char* name, const char* target) {
  obk_handle* h = new_named_handle(name, target, OBK_WRITE_DIRECTION);
  if (h == nullptr) return nullptr;
  // The cache is given nothing but the handle, so the name and direction must already be in place.
  if (_obk_cache_open_stream(h) == nullptr) {
    obk_set_error(OBK_ERR_SYSTEM);
    return fail_open(h);
  }
  return h;
}

obk_handle* obk_open_with_callbacks(const char* name, const char* target, obk_open_fn open,
                                    void* open_arg, obk_pread_fn pread,
                                    obk_close_stream_fn close_fn, obk_stat_stream_fn stat_fn) {
  obk_handle* h = new_named_handle(name, target, OBK_READ_DIRECTION);
  if (h == nullptr) return nullptr;
  // The callback sees a handle that already has its name, target and direction. If it returns
  // null, no error is set here, so one it set itself stands.
  void* stream = open(h, open_arg);
  if (stream == nullptr || !obk_internal::attach_callbacks(h, stream, pread, close_fn, stat_fn))
    return fail_open(h);
  return h;
}

obk_handle* obk_open_memory(const char* name, const char* target, const void* data,
                            uint32_t size) {
  obk_handle* h = new_named_handle(name, target, OBK_READ_DIRECTION);
  if (h == nullptr) return nullptr;
  if (!obk_internal::attach_memory_file(h, data, size)) return fail_open(h);
  return h;
}

// Makes a handle with no file behind it. Its direction stays OBK_NO_DIRECTION, the state
// obk_make_writable_in_memory insists on.
obk_handle* obk_create(const char* name, obk_handle* templ) {
  obk_handle* h = _obk_new_handle();
  if (h == nullptr) return nullptr;
  h->filename = strdup_or_exit(name);
  if (templ != nullptr) h->target = templ->target;
  else obk_lookup_target(nullptr, h);
  // Covers a failed default lookup as well as a template without a target, before the format is
  // assigned.
  if (h->target == nullptr) h->target = obk_default_target();
  h->direction = OBK_NO_DIRECTION;
  obk_assign_format(h, obk_object);
  return h;
}

bool obk_make_writable_in_memory(obk_handle* h) {
  if (h->direction != OBK_NO_DIRECTION) {
    obk_set_error(OBK_ERR_INVALID_OP);
    return false;
  }
  if (!obk_internal::attach_memory_file(h, nullptr, 0)) return false;
  // Changed only once the memory file is attached, so a failed call leaves the direction as it
  // was.
  h->direction = OBK_WRITE_DIRECTION;
  return true;
}

bool obk_reopen_written_for_reading(obk_handle* h) {
  if ((h->file_flags & OBK_FILE_IN_MEMORY) == 0 || h->direction != OBK_WRITE_DIRECTION) {
    obk_set_error(OBK_ERR_INVALID_OP);
    return false;
  }
  // Writing and cleanup come before the reset, since write_contents is picked by the format that
  // the reset clears. If either fails, the handle is still a writing one.
  if (!h->target->write_contents[h->format](h)) return false;
  if (!h->target->close_and_cleanup(h)) return false;
  h->arch_info = &obk_default_arch_info;
  h->position = 0;
  h->format = obk_unknown;
  h->direction = OBK_READ_DIRECTION;
  h->parent_archive = nullptr;
  h->origin = 0;
  h->opened_once = 0;
  h->output_begun = 0;
  h->cacheable = 0;
  h->mtime_set = 0;
  h->target_defaulted = 1;
  h->usrdata = nullptr;
  h->format_data = nullptr;
  h->outsymbols = nullptr;
  h->symcount = 0;
  // The sections described the output; they are dropped so that obk_detect_format starts from an
  // empty list and finds them again in the written bytes.
  _obk_section_list_clear(h);
  return obk_detect_format(h, obk_object);
}

bool obk_close(obk_handle* h) {
  if (h->direction == OBK_WRITE_DIRECTION || h->direction == OBK_BOTH_DIRECTION) {
    if (!h->target->write_contents[h->format](h)) return false;
    // Bytes the cache keeps in memory go to the file here, so that a
    // failure to write them fails the close as a failed write does: the
    // handle stays, for obk_close_no_write.
    if (h->image != nullptr && obk_flush(h) != 0) return false;
  }
  return obk_close_no_write(h);
}

bool obk_close_no_write(obk_handle* h) {
  if (!h->target->close_and_cleanup(h)) return false;
  bool ok = true;
  // Members of ordinary archives share their archive's stream; only a
  // handle that owns its stream closes it.
  bool owns_stream = h->parent_archive == nullptr || h->parent_archive->is_thin_archive ||
                     h->io == &_obk_memory_iovec;
  // An ordinary archive member closes nothing and keeps ok true. A member of a thin archive closes
  // its own stream, except with callbacks: that stream was copied from the archive, so only a
  // handle without a parent closes it.
  if (h->io != nullptr && owns_stream && h->io != &obk_internal::callback_iovec)
    ok = h->io->close(h) == 0;
  else if (h->io == &obk_internal::callback_iovec && h->parent_archive == nullptr)
    ok = h->io->close(h) == 0;
  // Adds execute permission where the umask allows it. A file of mode 0644 becomes 0755 under
  // umask 022, and 0744 under umask 077.
  if (ok && h->direction == OBK_WRITE_DIRECTION &&
      (h->file_flags & (OBK_FILE_EXECUTABLE | OBK_FILE_DYNAMIC)) != 0) {
    struct stat st;
    if (stat(h->filename, &st) == 0 && S_ISREG(st.st_mode)) {
      // umask can be read only by setting it, so the old value is put back at once.
      mode_t mask = umask(0);
      umask(mask);
      chmod(h->filename, (st.st_mode & 0777) | (0111 & ~mask));
    }
  }
  // The handle is freed even if closing its stream failed; only a failed cleanup above returns
  // with it intact.
  _obk_delete_handle(h);
  return ok;
}

// Drops what was read but keeps the handle, its name and its stream. Pointers to pool data are
// cleared so that none outlives the pool.
bool _obk_release_cached_info(obk_handle* h) {
  if (h->section_htab.memory != nullptr) obk_hash_table_free(&h->section_htab);
  if (h->memory != nullptr) chunk_pool_free(h->memory);
  h->memory = nullptr;
  h->sections = h->section_last = nullptr;
  h->section_count = 0;
  h->outsymbols = nullptr;
  h->format_data = nullptr;
  h->usrdata = nullptr;
  return true;
}
