#pragma once
// Inflating the zlib streams that compressed sections store: one stream,
// or several one right after another, front to back into one buffer.
#include <cstdint>
#include <memory>

struct inflate_state;

namespace obk_zlib {

// The zlib streams begun so far by the process, on any thread (a count
// that shows how often sections were inflated).
uint64_t streams_begun();

class stream_run {
 public:
  // Null when memory runs out.
  static std::unique_ptr<stream_run> make(const uint8_t* in, uint32_t in_size, uint8_t* out,
                                          uint32_t out_size);
  ~stream_run();
  stream_run(const stream_run&) = delete;
  stream_run& operator=(const stream_run&) = delete;

  // Inflates until at least `upto` bytes of the buffer are filled (or all
  // of it); returns how many are.  Fewer means the streams are damaged or
  // end too soon: nothing more ever comes.  Bytes past those given mean
  // nothing (a stream that ends inside the buffer may leave a few scratch
  // bytes after its end).
  uint32_t fill(uint32_t upto);
  // The buffer is filled, and the stream that filled it ends there, its
  // checksum right (what follows is not looked at): the streams hold
  // exactly the buffer's bytes.
  bool ends_with_buffer();
  // The input bytes used so far (those before the position of the stream
  // in progress, and the ones it took).
  uint32_t input_used() const;

 private:
  stream_run() = default;
  bool begin_stream();

  std::unique_ptr<inflate_state> state_;
  const uint8_t* in_ = nullptr;
  uint8_t* out_ = nullptr;
  uint32_t size_ = 0;
  uint32_t done_ = 0;
  bool in_stream_ = false;  // a stream's header was taken and its end not reached
  bool broken_ = false;
};

}  // namespace obk_zlib
