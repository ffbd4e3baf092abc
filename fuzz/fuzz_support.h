#pragma once
// Helpers shared by the fuzz targets: a private scratch folder per process
// (with a few committed fixtures copied in, so that thin archives have
// members to name), writing an input to a file there, and silencing the
// library's messages so that a run is not dominated by printing.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace fuzz {

// Removes the scratch folder and everything below it (two levels are all
// the targets ever make).
inline void remove_tree(const std::string& path) {
  if (DIR* dir = opendir(path.c_str())) {
    while (dirent* entry = readdir(dir)) {
      if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0)
        continue;
      const std::string child = path + "/" + entry->d_name;
      struct stat st;
      if (lstat(child.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
        remove_tree(child);
      else
        unlink(child.c_str());
    }
    closedir(dir);
  }
  rmdir(path.c_str());
}

inline std::string& scratch_path() {
  static std::string path;
  return path;
}

inline void remove_scratch() {
  if (!scratch_path().empty()) remove_tree(scratch_path());
}

inline bool write_file(const std::string& path, const uint8_t* data, size_t size) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  const bool ok = (size == 0 || std::fwrite(data, 1, size, f) == size);
  return std::fclose(f) == 0 && ok;
}

inline void copy_fixture(const char* relative, const std::string& to) {
  const std::string from = std::string(VT_FUZZ_FIXTURES) + "/" + relative;
  FILE* in = std::fopen(from.c_str(), "rb");
  if (in == nullptr) return;
  std::string bytes;
  char buffer[4096];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, in)) > 0) bytes.append(buffer, n);
  std::fclose(in);
  write_file(to, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

// The process's scratch folder, made on first use and removed at exit.  It
// becomes the working folder, so relative names in inputs (thin-archive
// members, response files) resolve inside it.  It holds the members that
// the committed thin-archive fixtures name.
inline const std::string& scratch() {
  std::string& path = scratch_path();
  if (!path.empty()) return path;
  const char* base = std::getenv("TMPDIR");
  std::string templ = std::string(base != nullptr && *base ? base : "/tmp") + "/vt-fuzz-XXXXXX";
  if (mkdtemp(templ.data()) == nullptr) {
    std::perror("fuzz: cannot make a scratch folder");
    std::abort();
  }
  path = templ;
  std::atexit(remove_scratch);
  if (chdir(path.c_str()) != 0) std::abort();
  mkdir((path + "/sub").c_str(), 0755);
  copy_fixture("size/i386.o", path + "/i386.o");
  copy_fixture("size/ia16.o", path + "/ia16.o");
  copy_fixture("size/lib.a", path + "/lib.a");
  copy_fixture("obk/one.o", path + "/one.o");
  copy_fixture("obk/a-member-with-a-long-name.o", path + "/a-member-with-a-long-name.o");
  copy_fixture("hdrpatch/thin/sub/x.o", path + "/sub/x.o");
  copy_fixture("hdrpatch/thin/sub/y.o", path + "/sub/y.o");
  return path;
}

// Writes the input to a file of the scratch folder and returns its name.
inline std::string input_file(const char* name, const uint8_t* data, size_t size) {
  const std::string path = scratch() + "/" + name;
  if (!write_file(path, data, size)) std::abort();
  return path;
}

// Output that nobody reads goes to the null device (standard error stays,
// so sanitizer reports are seen; run.sh closes it for the fuzzing runs).
inline void quiet_stdout() {
  if (std::freopen("/dev/null", "w", stdout) == nullptr) std::abort();
}

}  // namespace fuzz
