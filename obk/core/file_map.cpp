// Read-only maps of whole files for the open-file cache: a regular file
// opened for reading is read by copying from a map of it, so that walking
// thousands of archive members or sections costs no system call each.
// Such a file holds no stdio stream: the map and its descriptor are the
// handle's stream, so that the cache closes and reopens it in constant
// time (closing a stdio stream walks the list of all open streams, and the
// cache closes its oldest, which stands at that list's far end).  When the
// cache closes the stream, only the descriptor goes: the map stays with
// the handle until it is closed, and serves again when the cache reopens
// the same file, so that a link whose inputs outnumber the cache's streams
// reads each input again with one system call, not four: the file's name
// is looked up once, and while it still names the file the map was made
// of, the kept map serves reads and the file's status without a
// descriptor, which is opened again only when a read goes past the bytes
// known to be there.  (Such a map is then read as an open file is: a file
// that takes its name later is not seen, one that changes in place is.)
//
// A file can shrink while it is mapped; touching a page that is gone
// raises SIGBUS.  Copies out of a map therefore run under a guard: the
// library's SIGBUS handler turns a fault inside the guarded range into a
// jump back to the copy, which then learns the file's current size and
// ends the read there, as a short read.  Each thread has a guard of its
// own: the handler runs on the thread that faulted.
//
// Readers of large sections (the debugging information) read them where
// they lie in the map, without a copy (map_view), also on the library's
// own threads (compressed sections are inflated from the map by workers).
// Such a map is lent: it stays mapped, at the same address, until its
// handle is closed (a map made anew, larger or of another file, leaves the
// lent one in place beside it), and a page of it that the file no longer
// holds reads as zeros: the handler, on whichever thread touched it, puts
// a page of zeros there and the read goes on, so a file cut short under a
// reader gives it bytes it can reject, never a crash.  Such zeros are none
// of the file's bytes: the map records that its file shrank, and
// obk_shrunk_file tells the program, which then prints nothing it made
// from them.  Faults anywhere else go to the handler that was there
// before.
//
// The maps themselves are made, changed and dropped by calls into the
// library, one at a time, as the open-file cache is; the workers only read
// pages.  The handler reads the lent ranges (below) on any thread while a
// call changes them, so those are atomics it reads without a lock.
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csetjmp>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "obk/core/internal.h"
#include "obk/obk.h"

// One mapping that readers may hold pointers into: the mapping a lent map
// reads from, or an earlier one of its file kept beside it.  The handler
// looks these up on any thread while calls into the library add and end
// them, so a record is never freed: one whose mapping is gone is empty and
// serves the next.  A change of its fields runs between two steps of its
// version (odd in between), and the handler takes the fields only when
// the same even version stands before and after it read them.
struct lent_range {
  std::atomic<uint32_t> version{0};
  std::atomic<const uint8_t*> base{nullptr};
  std::atomic<uint64_t> length{0};
  std::atomic<obk_file_map*> map{nullptr};  // null: empty
  lent_range* next = nullptr;               // on the list; fixed once there
  lent_range* next_of_map = nullptr;        // the map's, or the free records'
};

struct obk_file_map {
  int fd = -1;  // owned; -1 while the cache has the handle's stream closed
  // With fd closed: the name was found to name this map's file since the
  // cache closed it, so the map serves without a descriptor.
  bool checked = false;
  const uint8_t* base = nullptr;
  uint64_t length = 0;  // bytes mapped
  uint64_t valid = 0;   // bytes that may be touched: less once the file shrank
  struct stat status {};  // as last read from the system
  // Pointers into the map were handed out (map_view): it is never unmapped
  // or moved before the handle goes, and each of its mappings, this one
  // first, has a lent range.
  bool lent = false;
  lent_range* ranges = nullptr;
  // Pages of the map made zeros (by the handler, on any thread): while
  // there are any, reads learn the file's size each time (they no longer
  // fault there), and a file that grows again is mapped anew (the zeros
  // are not its bytes).
  std::atomic<uint32_t> zeroed{0};
  // The file was found shorter than the bytes mapped of it, or a page was
  // made zeros: what was read of it since may be zeros that are none of
  // its bytes.  It stays so until the handle goes.
  bool shrank = false;
  obk_handle* owner = nullptr;
  obk_file_map* previous_map = nullptr;  // every map, for obk_shrunk_file
  obk_file_map* next_map = nullptr;
};

namespace {

// A thread's guarded copy in progress.  Initial-exec: the handler reaches
// its thread's guard without a call that could allocate, and a thread that
// never copied finds it empty (zeros).
struct copy_guard {
  sigjmp_buf jump;
  const uint8_t* volatile low;
  const uint8_t* volatile high;
  const uint8_t* volatile fault;
};
__attribute__((tls_model("initial-exec"))) thread_local copy_guard guard;

struct sigaction previous_bus;

// The lent ranges, newest first, and the empty records ready to serve
// again (calls into the library only).
std::atomic<lent_range*> lent_ranges{nullptr};
lent_range* free_ranges = nullptr;

obk_file_map* all_maps = nullptr;

uint64_t page_size() {
  static const uint64_t size = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
  return size;
}

bool inside(const uint8_t* at, const uint8_t* base, uint64_t length) {
  return at >= base && static_cast<uint64_t>(at - base) < length;
}

// The map whose lent range holds the address, or null.  Safe in the
// handler: atomic loads only.
obk_file_map* lent_map_at(const uint8_t* at) {
  for (lent_range* r = lent_ranges.load(std::memory_order_acquire); r != nullptr; r = r->next) {
    const uint32_t version = r->version.load(std::memory_order_acquire);
    if ((version & 1) != 0) continue;  // being changed: no reader can be in it
    const uint8_t* base = r->base.load(std::memory_order_relaxed);
    const uint64_t length = r->length.load(std::memory_order_relaxed);
    obk_file_map* m = r->map.load(std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_acquire);
    if (r->version.load(std::memory_order_relaxed) != version) continue;
    if (m != nullptr && inside(at, base, length)) return m;
  }
  return nullptr;
}

// A fault in a lent map: the page the file no longer holds becomes a page
// of zeros, and the access that faulted runs again.
bool zero_lent_page(const uint8_t* at) {
  obk_file_map* found = lent_map_at(at);
  if (found == nullptr) return false;
  found->zeroed.fetch_add(1, std::memory_order_acq_rel);
  const auto page = reinterpret_cast<uintptr_t>(at) & ~static_cast<uintptr_t>(page_size() - 1);
  return mmap(reinterpret_cast<void*>(page), page_size(), PROT_READ,
              MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0) != MAP_FAILED;
}

void on_bus_error(int signal, siginfo_t* info, void* context) {
  const auto* at = static_cast<const uint8_t*>(info->si_addr);
  copy_guard& g = guard;
  if (g.low != nullptr && at >= g.low && at < g.high) {
    g.fault = at;
    g.low = nullptr;
    g.high = nullptr;
    siglongjmp(g.jump, 1);
  }
  const int saved_errno = errno;
  const bool zeroed = info->si_code > 0 && zero_lent_page(at);
  errno = saved_errno;
  if (zeroed) return;
  // Not a read of ours: the signal goes where it went before.
  if ((previous_bus.sa_flags & SA_SIGINFO) != 0 && previous_bus.sa_sigaction != nullptr) {
    previous_bus.sa_sigaction(signal, info, context);
    return;
  }
  if ((previous_bus.sa_flags & SA_SIGINFO) == 0 && previous_bus.sa_handler != SIG_DFL &&
      previous_bus.sa_handler != SIG_IGN) {
    previous_bus.sa_handler(signal);
    return;
  }
  // The default action: a fault re-runs the access under it, a signal
  // that was sent is raised again.
  sigaction(SIGBUS, &previous_bus, nullptr);
  if (info->si_code <= 0) raise(signal);
}

// Puts the handler in place when a map is made, also after the program
// put one of its own there since (which then gets the faults that are not
// ours).
bool install_handler() {
  struct sigaction current;
  if (sigaction(SIGBUS, nullptr, &current) != 0) return false;
  if ((current.sa_flags & SA_SIGINFO) != 0 && current.sa_sigaction == on_bus_error) return true;
  struct sigaction action;
  std::memset(&action, 0, sizeof action);
  action.sa_sigaction = on_bus_error;
  sigemptyset(&action.sa_mask);
  // SA_NODEFER: the jump out of the handler leaves SIGBUS unblocked
  // without a system call to restore the signal mask on every copy.
  action.sa_flags = SA_SIGINFO | SA_NODEFER;
  return sigaction(SIGBUS, &action, &previous_bus) == 0;
}

// Copies n bytes from the map; false when a page of the source was gone,
// with the fault's address in the thread's guard.fault.
bool guarded_copy(void* to, const uint8_t* from, size_t n) {
  if (sigsetjmp(guard.jump, 0) != 0) return false;
  guard.low = from;
  guard.high = from + n;
  std::memcpy(to, from, n);
  guard.low = nullptr;
  guard.high = nullptr;
  return true;
}

// Keeps the file's status as the system gave it; a size below the bytes
// mapped means the file shrank under the map.
void note_status(obk_file_map* m, const struct stat& st) {
  m->status = st;
  if (static_cast<uint64_t>(st.st_size) < m->length) m->shrank = true;
}

// The file's size now, and its status kept; false when it cannot be
// learned.
bool current_size(obk_file_map* m, int fd, uint64_t* size) {
  struct stat st;
  if (fstat(fd, &st) != 0 || st.st_size < 0) return false;
  note_status(m, st);
  *size = static_cast<uint64_t>(st.st_size);
  return true;
}

// Gives a record of the mapping [base, base + length) of m to the handler,
// the newest of m's ranges; false when no record can be had.
bool add_range(obk_file_map* m, const uint8_t* base, uint64_t length) {
  lent_range* r = free_ranges;
  const bool fresh = r == nullptr;
  if (fresh) {
    r = new (std::nothrow) lent_range();
    if (r == nullptr) return false;
  } else {
    free_ranges = r->next_of_map;
  }
  const uint32_t version = r->version.load(std::memory_order_relaxed);
  r->version.store(version + 1, std::memory_order_relaxed);
  std::atomic_thread_fence(std::memory_order_release);
  r->base.store(base, std::memory_order_relaxed);
  r->length.store(length, std::memory_order_relaxed);
  r->map.store(m, std::memory_order_relaxed);
  r->version.store(version + 2, std::memory_order_release);
  r->next_of_map = m->ranges;
  m->ranges = r;
  if (fresh) {
    r->next = lent_ranges.load(std::memory_order_relaxed);
    while (!lent_ranges.compare_exchange_weak(r->next, r, std::memory_order_release,
                                              std::memory_order_relaxed)) {
    }
  }
  return true;
}

// Empties a record (before its mapping goes) and keeps it for the next.
void end_range(lent_range* r) {
  const uint32_t version = r->version.load(std::memory_order_relaxed);
  r->version.store(version + 1, std::memory_order_relaxed);
  std::atomic_thread_fence(std::memory_order_release);
  r->map.store(nullptr, std::memory_order_relaxed);
  r->base.store(nullptr, std::memory_order_relaxed);
  r->length.store(0, std::memory_order_relaxed);
  r->version.store(version + 2, std::memory_order_release);
  r->next_of_map = free_ranges;
  free_ranges = r;
}

// Makes [base, base + length), a new mapping of the map's file, the one it
// reads from; the mapping it read from before is unmapped, or kept beside
// it while readers may hold pointers into it.  False, with nothing
// changed, when a lent map cannot give the new mapping a record.
bool take_mapping(obk_file_map* m, const uint8_t* base, uint64_t length) {
  if (m->lent && !add_range(m, base, length)) return false;
  if (!m->lent) munmap(const_cast<uint8_t*>(m->base), m->length);
  m->base = base;
  m->length = length;
  m->valid = length;
  // The new mapping has no page of zeros; those stay in the one before,
  // and so does the record that the file lost them.
  if (m->zeroed.exchange(0, std::memory_order_acq_rel) != 0) m->shrank = true;
  return true;
}

// A read wants bytes past the part of the map that may be touched: the
// file may have grown (map it again, larger) or shrunk (touch less).
void refresh(obk_file_map* m, int fd) {
  uint64_t now;
  if (!current_size(m, fd, &now)) return;
  if (now > m->length || (m->zeroed.load(std::memory_order_acquire) != 0 && now > m->valid)) {
    void* p = mmap(nullptr, now, PROT_READ, MAP_SHARED, fd, 0);
    if (p != MAP_FAILED && !take_mapping(m, static_cast<const uint8_t*>(p), now)) munmap(p, now);
  }
  m->valid = std::min(now, m->length);
}

// Lets the pages under count bytes of a map leave memory: whole pages
// only, widened to cover the bytes (a page shared with a neighbour that is
// still wanted comes back from the file when read).
void forget_pages(const uint8_t* at, uint64_t count) {
  if (at == nullptr || count == 0) return;
  const auto from = reinterpret_cast<uintptr_t>(at) & ~static_cast<uintptr_t>(page_size() - 1);
  const auto to = reinterpret_cast<uintptr_t>(at) + count;
  madvise(reinterpret_cast<void*>(from), to - from, MADV_DONTNEED);
}

// Unmaps the map and every earlier mapping it kept, and frees it.
void unmap_all(obk_file_map* m) {
  if (m->lent) {
    while (lent_range* r = m->ranges) {
      m->ranges = r->next_of_map;
      const uint8_t* base = r->base.load(std::memory_order_relaxed);
      const uint64_t length = r->length.load(std::memory_order_relaxed);
      end_range(r);
      munmap(const_cast<uint8_t*>(base), length);
    }
  } else {
    munmap(const_cast<uint8_t*>(m->base), m->length);
  }
  if (m->previous_map != nullptr) m->previous_map->next_map = m->next_map;
  else all_maps = m->next_map;
  if (m->next_map != nullptr) m->next_map->previous_map = m->previous_map;
  delete m;
}

// Whether the kept map m can serve the file whose status is st: the file
// it was made of (no other file can have its inode number while the map
// holds the old one), no longer than the map; the map then serves up to
// the file's size now.
bool takes_kept_map(obk_file_map* m, const struct stat& st) {
  const auto size = static_cast<uint64_t>(st.st_size);
  if (m == nullptr || m->status.st_dev != st.st_dev || m->status.st_ino != st.st_ino ||
      size > m->length || !install_handler())
    return false;
  note_status(m, st);
  // Pages made zeros read as zeros where the file may have bytes again:
  // those are read from a new map.
  if (m->zeroed.load(std::memory_order_acquire) != 0) {
    m->shrank = true;
    return false;
  }
  m->valid = size;
  return true;
}

}  // namespace

namespace obk_internal {

bool map_serves_closed(obk_handle* h) {
  obk_file_map* m = h->map;
  if (m == nullptr || m->fd >= 0) return false;
  if (m->checked) return true;
  struct stat st;
  m->checked = stat(h->filename, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0 &&
               takes_kept_map(m, st);
  return m->checked;
}

void map_forget(obk_handle* h) {
  if (h->map != nullptr) h->map->checked = false;
}

bool map_open(obk_handle* h, int fd) {
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0) {
    map_drop(h);
    return false;
  }
  const auto size = static_cast<uint64_t>(st.st_size);
  obk_file_map* m = h->map;
  if (takes_kept_map(m, st)) {
    // The file the map was made of, reopened: the map serves again, up to
    // the file's size now.
  } else if (m != nullptr && m->lent) {
    // Another file under the name, or the same one with pages of the map
    // made zeros: readers still hold pointers into the old map, which
    // stays beside the new one.
    void* p = mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
    if (p == MAP_FAILED || !install_handler() ||
        !take_mapping(m, static_cast<const uint8_t*>(p), size)) {
      if (p != MAP_FAILED) munmap(p, size);
      return false;
    }
  } else {
    map_drop(h);
    m = new (std::nothrow) obk_file_map();
    if (m == nullptr) return false;
    void* p = mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
    if (p == MAP_FAILED || !install_handler()) {
      if (p != MAP_FAILED) munmap(p, size);
      delete m;
      return false;
    }
    m->base = static_cast<const uint8_t*>(p);
    m->length = size;
    m->valid = size;
    m->owner = h;
    m->next_map = all_maps;
    if (all_maps != nullptr) all_maps->previous_map = m;
    all_maps = m;
    h->map = m;
  }
  m->fd = fd;
  m->checked = false;
  m->status = st;
  h->stream = m;
  h->map_state = OBK_MAP_MAPPED;
  return true;
}

bool map_close(obk_handle* h) {
  obk_file_map* m = h->map;
  const bool ok = close(m->fd) == 0;
  m->fd = -1;
  m->checked = false;
  h->stream = nullptr;
  h->map_state = OBK_MAP_UNTRIED;
  return ok;
}

void map_drop(obk_handle* h) {
  obk_file_map* m = h->map;
  if (m == nullptr) return;
  if (m->fd >= 0) close(m->fd);
  unmap_all(m);
  h->map = nullptr;
  if (h->map_state == OBK_MAP_MAPPED) {
    h->stream = nullptr;
    h->map_state = OBK_MAP_UNTRIED;
  }
}

void map_stat(const obk_handle* h, struct stat* record) { *record = h->map->status; }

void map_forget_pages(const obk_handle* h, int64_t position, int64_t length) {
  const obk_file_map* m = h->map;
  if (m == nullptr || position < 0 || length <= 0) return;
  const auto from = static_cast<uint64_t>(position);
  if (from >= m->length) return;
  forget_pages(m->base + from, std::min<uint64_t>(m->length - from, static_cast<uint64_t>(length)));
}

void map_prefetch(const obk_handle* h, int64_t position, int64_t length) {
  const obk_file_map* m = h->map;
  if (m == nullptr || position < 0 || length <= 0) return;
  const auto from = static_cast<uint64_t>(position);
  if (from >= m->valid) return;
  const uint64_t to = std::min<uint64_t>(m->valid, from + static_cast<uint64_t>(length));
  for (uint64_t at = from & ~uint64_t{63}; at < to; at += 64) __builtin_prefetch(m->base + at);
}

const uint8_t* map_view(obk_handle* h, uint64_t at, uint64_t count) {
  obk_file_map* m = h->map;
  if (m == nullptr || count == 0) return nullptr;
  auto fits = [m, at, count] { return count <= m->valid && at <= m->valid - count; };
  if (!fits()) {
    // Only the file, through its descriptor, can say whether it grew.
    if (m->fd < 0) return nullptr;
    refresh(m, m->fd);
    if (!fits()) return nullptr;
  }
  if (!m->lent) {
    if (!add_range(m, m->base, m->length)) return nullptr;
    m->lent = true;
  }
  return m->base + at;
}

int64_t map_read(obk_handle* h, void* buffer, int64_t count) {
  if (count <= 0) return 0;
  obk_file_map* m = h->map;
  // The descriptor is needed only to learn the file's size again.
  auto fd = [m] { return m->fd; };
  const auto at = static_cast<uint64_t>(h->position < 0 ? 0 : h->position);
  const auto want = static_cast<uint64_t>(count);
  if (m->zeroed.load(std::memory_order_acquire) != 0) {
    // Pages that read as zeros no longer fault: the file says where it
    // ends, and bytes it has grown by come from a new map.
    if (m->fd < 0) return kMapNeedsDescriptor;
    refresh(m, m->fd);
  }
  const bool beyond = want > m->valid || at > m->valid - want;
  if (beyond && m->fd < 0) return kMapNeedsDescriptor;
  if (beyond) refresh(m, fd());
  bool failed = false;
  uint64_t n;
  for (;;) {
    n = at < m->valid ? std::min(want, m->valid - at) : 0;
    if (n == 0) break;
    const uint32_t zeroed = m->zeroed.load(std::memory_order_acquire);
    if (guarded_copy(buffer, m->base + at, n)) {
      // A page another thread made zeros while this copy ran gave it
      // zeros without a fault: then the file says where it ends.
      if (m->zeroed.load(std::memory_order_acquire) == zeroed) break;
      if (m->fd < 0) return kMapNeedsDescriptor;
      refresh(m, m->fd);
      continue;
    }
    // Only the file, through its descriptor, can say what became of it.
    if (m->fd < 0) return kMapNeedsDescriptor;
    // A page is gone: when the file ends before it, it shrank and the read
    // ends at its new end; otherwise the page could not be read.  Either
    // way less of the map may be touched, so this ends.
    const auto fault = static_cast<uint64_t>(guard.fault - m->base);
    uint64_t now = 0;
    if (!current_size(m, fd(), &now) || now > fault) {
      failed = true;
      now = std::min(now, fault & ~(page_size() - 1));
    }
    m->valid = std::min(m->valid, now);
  }
  if (n < want) {
    if (failed) errno = EIO;
    obk_set_error(failed ? OBK_ERR_SYSTEM : OBK_ERR_TRUNCATED);
  }
  return static_cast<int64_t>(n);
}

}  // namespace obk_internal

void _obk_view_forget(const uint8_t* view, uint64_t count) { forget_pages(view, count); }

namespace {

// Whether the map's file shrank under it, its size asked of the system
// first with sizes_now (see obk_shrunk_file).
bool map_shrank(obk_file_map* m, bool sizes_now) {
  if (m->zeroed.load(std::memory_order_acquire) != 0) m->shrank = true;
  if (sizes_now && !m->shrank) {
    // A kept map without its descriptor asks its name, when that still
    // names the map's file.
    struct stat st;
    const bool known = m->fd >= 0 ? fstat(m->fd, &st) == 0
                                  : stat(m->owner->filename, &st) == 0 &&
                                        st.st_dev == m->status.st_dev &&
                                        st.st_ino == m->status.st_ino;
    if (known && st.st_size >= 0) {
      note_status(m, st);
      m->valid = std::min(m->valid, static_cast<uint64_t>(st.st_size));
    }
  }
  return m->shrank;
}

}  // namespace

obk_handle* obk_shrunk_file(bool sizes_now) {
  for (obk_file_map* m = all_maps; m != nullptr; m = m->next_map)
    if (map_shrank(m, sizes_now)) return m->owner;
  return nullptr;
}

bool _obk_handle_shrank(obk_handle* h, bool sizes_now) {
  return h->map != nullptr && map_shrank(h->map, sizes_now);
}
