// Preloaded into a program under test in place of the C library's open(),
// which it then calls: it counts the opens of one path and, before every
// open of that path after the first, puts a FIFO in the path's place, as a
// process flipping a link between a check of the file and a second open of
// it would, at the worst moment.  Set from the environment:
//   VT_WATCH_PATH  the path watched, as the program names it
//   VT_WATCH_FIFO  the FIFO renamed onto that path before its second open
//   VT_WATCH_LOG   a file that gets a line for every open of the path
#include <dlfcn.h>
#include <fcntl.h>
#include <stdarg.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

using open_fn = int (*)(const char*, int, ...);

int opens_seen = 0;

void watch(const char* path, open_fn real) {
  const char* watched = std::getenv("VT_WATCH_PATH");
  if (path == nullptr || watched == nullptr || std::strcmp(path, watched) != 0) return;
  if (++opens_seen > 1)
    if (const char* fifo = std::getenv("VT_WATCH_FIFO")) std::rename(fifo, path);
  if (const char* log = std::getenv("VT_WATCH_LOG")) {
    int fd = real(log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0) {
      (void)!::write(fd, "open\n", 5);
      ::close(fd);
    }
  }
}

}  // namespace

// The programs open files under this name (a build for large files on a
// 32-bit host would call open64, and the watch would see no open at all).
extern "C" int open(const char* path, int flags, ...) {
  static const auto real = reinterpret_cast<open_fn>(dlsym(RTLD_NEXT, "open"));
  mode_t mode = 0;  // given after the flags that create a file
  if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) {
    va_list ap;
    va_start(ap, flags);
    mode = va_arg(ap, mode_t);
    va_end(ap);
  }
  watch(path, real);
  return real(path, flags, mode);
}
