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
// ends the read there, as a short read.
//
// Readers of large sections (the debugging information) read them where
// they lie in the map, without a copy (map_view).  Such a map is lent: it
// stays mapped, at the same address, until its handle is closed (a map
// made anew, larger or of another file, leaves the lent one in place
// beside it), and a page of it that the file no longer holds reads as
// zeros: the handler puts a page of zeros there and the read goes on, so
// a file cut short under a reader gives it bytes it can reject, never a
// crash.  Faults anywhere else go to the handler that was there before.
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csetjmp>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "obk/core/internal.h"
#include "obk/obk.h"

// An earlier map of a lent map's file, kept until the handle goes.
struct retired_mapping {
  const uint8_t* base;
  uint64_t length;
  retired_mapping* next;
};

struct obk_file_map {
  int fd;  // owned; -1 while the cache has the handle's stream closed
  // With fd closed: the name was found to name this map's file since the
  // cache closed it, so the map serves without a descriptor.
  bool checked;
  const uint8_t* base;
  uint64_t length;  // bytes mapped
  uint64_t valid;   // bytes that may be touched: less once the file shrank
  struct stat status;  // as last read from the system
  // Pointers into the map were handed out (map_view): it is never unmapped
  // or moved before the handle goes, and is on the list of lent maps.
  bool lent;
  retired_mapping* retired;
  obk_file_map* next_lent;
  // A page of the map was made zeros: reads learn the file's size each time
  // (they no longer fault there), and a file that grows again is mapped
  // anew (the zeros are not its bytes).
  volatile sig_atomic_t zeroed;
};

namespace {

// The guarded copy in progress (the library is single-threaded).
sigjmp_buf guard_jump;
const uint8_t* volatile guard_low = nullptr;
const uint8_t* volatile guard_high = nullptr;
const uint8_t* volatile guard_fault = nullptr;

struct sigaction previous_bus;

// The maps that readers hold pointers into.
obk_file_map* lent_maps = nullptr;

uint64_t page_size() {
  static const uint64_t size = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
  return size;
}

bool inside(const uint8_t* at, const uint8_t* base, uint64_t length) {
  return at >= base && static_cast<uint64_t>(at - base) < length;
}

// A fault in a lent map: the page the file no longer holds becomes a page
// of zeros, and the access that faulted runs again.
bool zero_lent_page(const uint8_t* at) {
  obk_file_map* found = nullptr;
  for (obk_file_map* m = lent_maps; m != nullptr && found == nullptr; m = m->next_lent) {
    if (inside(at, m->base, m->length)) found = m;
    for (const retired_mapping* r = m->retired; r != nullptr && found == nullptr; r = r->next)
      if (inside(at, r->base, r->length)) found = m;
  }
  if (found == nullptr) return false;
  found->zeroed = 1;
  const auto page = reinterpret_cast<uintptr_t>(at) & ~static_cast<uintptr_t>(page_size() - 1);
  return mmap(reinterpret_cast<void*>(page), page_size(), PROT_READ,
              MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0) != MAP_FAILED;
}

void on_bus_error(int signal, siginfo_t* info, void* context) {
  const auto* at = static_cast<const uint8_t*>(info->si_addr);
  if (guard_low != nullptr && at >= guard_low && at < guard_high) {
    guard_fault = at;
    guard_low = nullptr;
    guard_high = nullptr;
    siglongjmp(guard_jump, 1);
  }
  if (info->si_code > 0 && zero_lent_page(at)) return;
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
// with the fault's address in guard_fault.
bool guarded_copy(void* to, const uint8_t* from, size_t n) {
  if (sigsetjmp(guard_jump, 0) != 0) return false;
  guard_low = from;
  guard_high = from + n;
  std::memcpy(to, from, n);
  guard_low = nullptr;
  guard_high = nullptr;
  return true;
}

// The file's size now, and its status kept; false when it cannot be
// learned.
bool current_size(obk_file_map* m, int fd, uint64_t* size) {
  struct stat st;
  if (fstat(fd, &st) != 0 || st.st_size < 0) return false;
  m->status = st;
  *size = static_cast<uint64_t>(st.st_size);
  return true;
}

// Unmaps a mapping of the map's file, or keeps it beside the map while
// readers may hold pointers into it.
void retire(obk_file_map* m, const uint8_t* base, uint64_t length) {
  auto* r = m->lent ? static_cast<retired_mapping*>(std::malloc(sizeof(retired_mapping)))
                    : nullptr;
  if (r == nullptr) {
    // Never unmapped under a reader: without a record, it simply stays.
    if (!m->lent) munmap(const_cast<uint8_t*>(base), length);
    return;
  }
  *r = {base, length, m->retired};
  m->retired = r;
}

void unlink_lent(obk_file_map* m) {
  for (obk_file_map** p = &lent_maps; *p != nullptr; p = &(*p)->next_lent)
    if (*p == m) {
      *p = m->next_lent;
      return;
    }
}

// A read wants bytes past the part of the map that may be touched: the
// file may have grown (map it again, larger) or shrunk (touch less).
void refresh(obk_file_map* m, int fd) {
  uint64_t now;
  if (!current_size(m, fd, &now)) return;
  if (now > m->length || (m->zeroed != 0 && now > m->valid)) {
    void* p = mmap(nullptr, now, PROT_READ, MAP_SHARED, fd, 0);
    if (p != MAP_FAILED) {
      retire(m, m->base, m->length);
      m->base = static_cast<const uint8_t*>(p);
      m->length = now;
      m->zeroed = 0;
    }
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
  if (m->lent) unlink_lent(m);
  munmap(const_cast<uint8_t*>(m->base), m->length);
  while (retired_mapping* r = m->retired) {
    m->retired = r->next;
    munmap(const_cast<uint8_t*>(r->base), r->length);
    std::free(r);
  }
  std::free(m);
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
  m->valid = size;
  m->status = st;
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
    // Another file under the name: readers still hold pointers into the
    // old one's map, which stays beside the new one.
    void* p = mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
    if (p == MAP_FAILED || !install_handler()) {
      if (p != MAP_FAILED) munmap(p, size);
      return false;
    }
    retire(m, m->base, m->length);
    m->base = static_cast<const uint8_t*>(p);
    m->length = size;
    m->valid = size;
  } else {
    map_drop(h);
    m = static_cast<obk_file_map*>(std::malloc(sizeof(obk_file_map)));
    if (m == nullptr) return false;
    void* p = mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
    if (p == MAP_FAILED || !install_handler()) {
      if (p != MAP_FAILED) munmap(p, size);
      std::free(m);
      return false;
    }
    m->base = static_cast<const uint8_t*>(p);
    m->length = size;
    m->valid = size;
    m->lent = false;
    m->retired = nullptr;
    m->next_lent = nullptr;
    m->zeroed = 0;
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
    m->lent = true;
    m->next_lent = lent_maps;
    lent_maps = m;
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
  if (m->zeroed != 0) {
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
    if (n == 0 || guarded_copy(buffer, m->base + at, n)) break;
    // Only the file, through its descriptor, can say what became of it.
    if (m->fd < 0) return kMapNeedsDescriptor;
    // A page is gone: when the file ends before it, it shrank and the read
    // ends at its new end; otherwise the page could not be read.  Either
    // way less of the map may be touched, so this ends.
    const auto fault = static_cast<uint64_t>(guard_fault - m->base);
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
