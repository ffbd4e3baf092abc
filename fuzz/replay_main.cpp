// The replay driver: runs a fuzz target's entry over every file of the
// folders (or the files) named on the command line, once each, so that the
// committed corpus is checked by the ordinary test run without fuzzing.
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VT_REPLAY_ASAN 1
#endif
#endif

// A single allocation larger than 512 MB ends the replay, as it ends a
// fuzzing run (-malloc_limit_mb): no input of the corpus may make the code
// ask for that much.
#ifdef VT_REPLAY_ASAN
// The sanitizer's allocator enforces the limit.
extern "C" const char* __asan_default_options() {
  return "max_allocation_size_mb=512:allocator_may_return_null=0";
}
#else
// Without the sanitizer, the C library's allocator is wrapped (free stays
// the library's own, which serves blocks from either entry).
extern "C" void* __libc_malloc(size_t size);
extern "C" void* __libc_calloc(size_t count, size_t size);
extern "C" void* __libc_realloc(void* block, size_t size);

constexpr size_t kMallocLimit = size_t{512} << 20;

namespace {
[[noreturn]] void too_large(size_t size) {
  char text[96];
  const int n = std::snprintf(text, sizeof text, "replay: allocation of %zu bytes over the limit\n", size);
  if (n > 0) fwrite(text, 1, static_cast<size_t>(n), stderr);
  std::abort();
}
}  // namespace

extern "C" void* malloc(size_t size) {
  if (size > kMallocLimit) too_large(size);
  return __libc_malloc(size);
}
extern "C" void* calloc(size_t count, size_t size) {
  if (size != 0 && count > kMallocLimit / size) too_large(count * size);
  return __libc_calloc(count, size);
}
extern "C" void* realloc(void* block, size_t size) {
  if (size > kMallocLimit) too_large(size);
  return __libc_realloc(block, size);
}
#endif

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int* argc, char*** argv);

namespace {

bool read_all(const std::string& path, std::vector<uint8_t>& bytes) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return false;
  bytes.clear();
  uint8_t buffer[65536];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) bytes.insert(bytes.end(), buffer, buffer + n);
  const bool ok = !std::ferror(f);
  std::fclose(f);
  return ok;
}

void collect(const std::string& path, std::vector<std::string>& files) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return;
  if (!S_ISDIR(st.st_mode)) {
    files.push_back(path);
    return;
  }
  DIR* dir = opendir(path.c_str());
  if (dir == nullptr) return;
  std::vector<std::string> found;
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    found.push_back(path + "/" + entry->d_name);
  }
  closedir(dir);
  std::sort(found.begin(), found.end());
  for (const std::string& f : found) collect(f, files);
}

}  // namespace

int main(int argc, char** argv) {
  // Names are made absolute before a target changes the working folder.
  std::vector<std::string> files;
  for (int i = 1; i < argc; ++i) {
    std::string path = argv[i];
    if (!path.empty() && path[0] != '/') {
      char* cwd = realpath(".", nullptr);
      if (cwd != nullptr) {
        path = std::string(cwd) + "/" + path;
        free(cwd);
      }
    }
    collect(path, files);
  }
  if (LLVMFuzzerInitialize != nullptr) LLVMFuzzerInitialize(&argc, &argv);
  std::vector<uint8_t> bytes;
  int failures = 0;
  for (const std::string& file : files) {
    if (!read_all(file, bytes)) {
      std::fprintf(stderr, "replay: cannot read %s\n", file.c_str());
      ++failures;
      continue;
    }
    std::fprintf(stderr, "replay: %s\n", file.c_str());
    LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
  }
  std::fprintf(stderr, "replay: %zu inputs run\n", files.size());
  if (files.empty()) {
    std::fprintf(stderr, "replay: no inputs found\n");
    return 1;
  }
  return failures == 0 ? 0 : 1;
}
