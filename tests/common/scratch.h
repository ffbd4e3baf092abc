#pragma once
// Scratch space of the tests: a folder of their own, removed with all it
// holds at the end of the scope; one file in such a folder; and a folder
// made the working folder for a while.  Every test that writes files
// writes them here, so none is left behind and no two runs meet.
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

namespace test_common {

// A fresh folder under the temporary folder (TMPDIR, else /tmp).
// Failing to make one throws: the test fails rather than writing elsewhere.
class Scratch {
 public:
  Scratch() {
    std::error_code ec;
    std::filesystem::path base = std::filesystem::temp_directory_path(ec);
    if (ec) base = "/tmp";
    std::string templ = (base / "vt-test-XXXXXX").string();
    if (mkdtemp(templ.data()) == nullptr)
      throw std::runtime_error("cannot make a scratch folder from " + templ);
    dir_ = templ;
  }
  ~Scratch() {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;

  // The folder itself.
  const std::string& path() const { return dir_; }
  // A name in the folder (which need not exist yet).
  std::string path(const std::string& name) const { return dir_ + "/" + name; }

  // Writes the bytes as a file of the folder, making the folders of its
  // name as needed; returns its path.
  std::string write(const std::string& name, const std::vector<uint8_t>& bytes) const {
    const std::string p = path(name);
    std::filesystem::create_directories(std::filesystem::path(p).parent_path());
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error("cannot write " + p);
    return p;
  }
  std::string write(const std::string& name, const std::string& text) const {
    return write(name, std::vector<uint8_t>(text.begin(), text.end()));
  }
  // What a file of the folder holds now (empty when it cannot be read).
  std::string read(const std::string& name) const {
    std::ifstream in(path(name), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

 private:
  std::string dir_;
};

// A file of its own, made with the given bytes (empty unless given), in a
// scratch folder that goes with it.
class ScratchFile {
 public:
  explicit ScratchFile(const std::vector<uint8_t>& bytes = {}) : path_(dir_.write("file", bytes)) {}
  const std::string& path() const { return path_; }
  const char* c_str() const { return path_.c_str(); }

 private:
  Scratch dir_;
  std::string path_;
};

// Makes a folder the working folder for the lifetime of the object.
class WorkingDirectory {
 public:
  explicit WorkingDirectory(const std::string& path) {
    char* cwd = getcwd(nullptr, 0);
    previous_ = cwd != nullptr ? cwd : "/";
    std::free(cwd);
    if (chdir(path.c_str()) != 0) throw std::runtime_error("cannot change to " + path);
  }
  // Going back cannot fail quietly: every later test would run elsewhere.
  ~WorkingDirectory() {
    if (chdir(previous_.c_str()) != 0) std::abort();
  }
  WorkingDirectory(const WorkingDirectory&) = delete;
  WorkingDirectory& operator=(const WorkingDirectory&) = delete;

 private:
  std::string previous_;
};

}  // namespace test_common
