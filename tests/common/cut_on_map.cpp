// Stands in for the C library's mmap() and read(), which it then calls, in
// a program under test (preloaded) or in a test (linked in): once the
// first map of one file is made, or before its first read, it cuts that
// file short, as another process truncating it under its reader would, at
// the worst moment: after the reader learned the file's size, before it
// read a byte of it.  Armed from the environment of a program
//   VT_CUT_PATH  the file watched
//   VT_CUT_SIZE  the size it is cut to
// or, in a test, by vt_cut_on_map(path, size), which rearms it.
#include <dlfcn.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

using mmap_fn = void* (*)(void*, size_t, int, int, int, off_t);
using read_fn = ssize_t (*)(int, void*, size_t);

char watched[4096];
off_t cut_size = 0;
std::atomic<bool> armed{false};

void arm(const char* path, long long size) {
  armed.store(false);
  std::snprintf(watched, sizeof watched, "%s", path);
  cut_size = static_cast<off_t>(size);
  armed.store(true);
}

// Armed from the environment before the program's first map.
[[gnu::constructor]] void arm_from_environment() {
  const char* path = std::getenv("VT_CUT_PATH");
  const char* size = std::getenv("VT_CUT_SIZE");
  if (path != nullptr && size != nullptr) arm(path, std::atoll(size));
}

void cut_if_watched(int fd) {
  if (fd < 0 || !armed.load()) return;
  struct stat mapped, named;
  if (fstat(fd, &mapped) != 0 || stat(watched, &named) != 0 ||
      mapped.st_dev != named.st_dev || mapped.st_ino != named.st_ino)
    return;
  if (armed.exchange(false)) (void)!truncate(watched, cut_size);
}

}  // namespace

extern "C" void vt_cut_on_map(const char* path, long long size) { arm(path, size); }

extern "C" void* mmap(void* address, size_t length, int protection, int flags, int fd,
                      off_t offset) {
  static const auto real = reinterpret_cast<mmap_fn>(dlsym(RTLD_NEXT, "mmap"));
  void* p = real(address, length, protection, flags, fd, offset);
  if (p != MAP_FAILED) cut_if_watched(fd);
  return p;
}

extern "C" ssize_t read(int fd, void* buffer, size_t count) {
  static const auto real = reinterpret_cast<read_fn>(dlsym(RTLD_NEXT, "read"));
  cut_if_watched(fd);
  return real(fd, buffer, count);
}
