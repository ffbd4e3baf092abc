// Files made whole or not at all: a temporary file beside the target,
// written through a stream of our own so that the cause of a failed write
// is known when it is committed, and renamed over the target at the end.
#include "support/whole_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <utility>

#include "support/tempfiles.h"

struct whole_file_access {
  // The stream's writes: all of the bytes, or -1 with the cause kept.
  static ssize_t write(void* cookie, const char* bytes, size_t count) {
    whole_file& file = *static_cast<whole_file*>(cookie);
    for (size_t done = 0; done < count;) {
      const ssize_t n = ::write(file.fd_, bytes + done, count - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        if (file.error_ == 0) file.error_ = n < 0 ? errno : EIO;
        return -1;
      }
      done += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(count);
  }
  static int close(void* cookie) {
    whole_file& file = *static_cast<whole_file*>(cookie);
    const int result = ::close(std::exchange(file.fd_, -1));
    if (result != 0 && file.error_ == 0) file.error_ = errno;
    return result;
  }
  static void remove(const whole_file& file) { unlink(file.temp_.c_str()); }
  static whole_file* next(const whole_file& file) { return file.next_pending_; }
};

namespace {

std::mutex pending_mutex;
whole_file* first_pending = nullptr;

// What is not committed when the process ends goes with it.
void remove_pending_at_exit();

}  // namespace

bool whole_file::open(const char* target) {
  discard();
  struct stat existing;
  const bool exists = stat(target, &existing) == 0;
  if (exists && S_ISDIR(existing.st_mode)) {
    errno = EISDIR;
    return false;
  }
  if (exists && access(target, W_OK) != 0) return false;

  std::string name = temp_template_beside(target);
  const int fd = make_unique_file(name.data(), 0, 0666);
  if (fd < 0) return false;
  // A file replaced keeps its permissions, as when it is written over.
  // The temporary file's own (0666 less the umask) are a sound fallback.
  if (exists && S_ISREG(existing.st_mode)) (void)fchmod(fd, existing.st_mode & 0777);

  fd_ = fd;
  error_ = 0;
  target_ = target;
  temp_ = std::move(name);
  {
    std::lock_guard<std::mutex> lock(pending_mutex);
    static const bool registered = std::atexit(remove_pending_at_exit) == 0;
    (void)registered;
    next_pending_ = first_pending;
    if (first_pending != nullptr) first_pending->previous_pending_ = this;
    first_pending = this;
  }
  static const cookie_io_functions_t kFunctions = {
      .read = nullptr,
      .write = whole_file_access::write,
      .seek = nullptr,
      .close = whole_file_access::close,
  };
  stream_ = fopencookie(this, "w", kFunctions);
  if (stream_ == nullptr) {
    const int error = errno;
    discard();
    errno = error;
    return false;
  }
  return true;
}

void whole_file::close_stream() {
  if (stream_ != nullptr) std::fclose(std::exchange(stream_, nullptr));
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

void whole_file::forget() {
  std::lock_guard<std::mutex> lock(pending_mutex);
  if (previous_pending_ != nullptr)
    previous_pending_->next_pending_ = next_pending_;
  else if (first_pending == this)
    first_pending = next_pending_;
  if (next_pending_ != nullptr) next_pending_->previous_pending_ = previous_pending_;
  next_pending_ = previous_pending_ = nullptr;
  temp_.clear();
}

bool whole_file::commit() {
  if (stream_ == nullptr) {
    errno = EBADF;
    return false;
  }
  const bool written = std::fflush(stream_) == 0 && !std::ferror(stream_);
  close_stream();
  // Every failed write kept its cause; a flush can fail by no other road.
  if (!written && error_ == 0) error_ = EIO;
  if (error_ == 0 && std::rename(temp_.c_str(), target_.c_str()) != 0) error_ = errno;
  if (error_ != 0) {
    const int error = error_;
    unlink(temp_.c_str());
    forget();
    errno = error;
    return false;
  }
  forget();
  return true;
}

void whole_file::discard() {
  close_stream();
  if (temp_.empty()) return;
  unlink(temp_.c_str());
  forget();
}

namespace {

void remove_pending_at_exit() {
  std::lock_guard<std::mutex> lock(pending_mutex);
  for (whole_file* file = first_pending; file != nullptr;) {
    whole_file_access::remove(*file);
    file = whole_file_access::next(*file);
  }
}

}  // namespace
