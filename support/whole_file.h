#pragma once
// A file a program makes that appears whole or not at all.  It is written
// under a unique temporary name in the directory of its target and renamed
// over the target only when every byte went out; until then an earlier
// file of that name stays as it was.  A temporary file that is not
// committed is removed: by discard(), by the destructor, and on any way out
// through exit() (the fatal paths of the programs), so a failed run leaves
// nothing of it behind.
#include <cstdio>
#include <string>

class whole_file {
 public:
  whole_file() = default;
  ~whole_file() { discard(); }
  whole_file(const whole_file&) = delete;
  whole_file& operator=(const whole_file&) = delete;

  // Makes the temporary file beside target, opened for writing.  It gets
  // the permissions that opening the target itself for writing would
  // leave: those of the target when there is one, else 0666 less the
  // umask.  False, with errno set, when it cannot be made, and where that
  // opening would fail: the target is a directory or may not be written.
  bool open(const char* target);
  // The stream to write; null when no file is open.
  FILE* stream() const { return stream_; }
  const std::string& target() const { return target_; }
  // Flushes and closes the stream and renames the file over the target.
  // False, with errno set to the cause (of the first failed write, or of
  // the close or the rename), when anything failed: then the temporary
  // file is gone and the target as it was.
  bool commit();
  // Closes the stream and removes the temporary file, if there is one.
  void discard();

 private:
  friend struct whole_file_access;
  void close_stream();
  void forget();

  FILE* stream_ = nullptr;
  int fd_ = -1;
  int error_ = 0;  // errno of the first write or close that failed
  std::string target_;
  std::string temp_;
  // The files not committed yet, removed at exit.
  whole_file* next_pending_ = nullptr;
  whole_file* previous_pending_ = nullptr;
};
