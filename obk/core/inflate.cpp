// zlib streams inflated with ISA-L's igzip, which takes a stream a piece at
// a time (as the readers that need only the front of a large section ask)
// at about twice the speed of zlib.  The two-byte zlib header is checked
// here by zlib's own rules, so that the same streams are refused; igzip
// inflates the deflate data and checks the Adler-32 trailer.
#include "obk/core/inflate.h"

#include <isa-l/igzip_lib.h>

#include <atomic>
#include <new>

namespace obk_zlib {

namespace {
std::atomic<uint64_t> begun{0};
}  // namespace

uint64_t streams_begun() { return begun.load(std::memory_order_relaxed); }

std::unique_ptr<stream_run> stream_run::make(const uint8_t* in, uint32_t in_size, uint8_t* out,
                                             uint32_t out_size) {
  std::unique_ptr<stream_run> run(new (std::nothrow) stream_run());
  if (run == nullptr) return nullptr;
  run->state_.reset(new (std::nothrow) inflate_state);
  if (run->state_ == nullptr) return nullptr;
  isal_inflate_init(run->state_.get());
  run->state_->next_in = const_cast<uint8_t*>(in);
  run->state_->avail_in = in_size;
  run->in_ = in;
  run->out_ = out;
  run->size_ = out_size;
  return run;
}

stream_run::~stream_run() = default;

uint32_t stream_run::input_used() const {
  return static_cast<uint32_t>(state_->next_in - in_);
}

// Takes the header of the stream at the input position: compression method
// 8 with a window of at most 32 KiB, a header check that divides by 31, and
// no preset dictionary (none is ever given).
bool stream_run::begin_stream() {
  inflate_state* s = state_.get();
  if (s->avail_in < 2) return false;
  const uint32_t cmf = s->next_in[0], flg = s->next_in[1];
  if ((cmf & 0x0f) != 8 || (cmf >> 4) > 7 || ((cmf << 8) | flg) % 31 != 0 || (flg & 0x20) != 0)
    return false;
  uint8_t* next = s->next_in + 2;
  const uint32_t avail = s->avail_in - 2;
  isal_inflate_reset(s);
  s->next_in = next;
  s->avail_in = avail;
  s->crc_flag = ISAL_ZLIB_NO_HDR_VER;
  in_stream_ = true;
  begun.fetch_add(1, std::memory_order_relaxed);
  return true;
}

uint32_t stream_run::fill(uint32_t upto) {
  inflate_state* s = state_.get();
  if (upto > size_) upto = size_;
  while (!broken_ && done_ < upto) {
    if (!in_stream_ && !begin_stream()) {
      broken_ = true;
      break;
    }
    const uint8_t* in_before = s->next_in;
    const isal_block_state state_before = s->block_state;
    s->next_out = out_ + done_;
    s->avail_out = upto - done_;
    const int rc = isal_inflate(s);
    const bool wrote = s->next_out != out_ + done_;
    done_ = static_cast<uint32_t>(s->next_out - out_);
    if (rc != ISAL_DECOMP_OK) {
      broken_ = true;
    } else if (s->block_state == ISAL_BLOCK_FINISH) {
      // The bytes read ahead past the trailer belong to what follows.
      const uint32_t ahead = static_cast<uint32_t>(s->read_in_length) / 8;
      s->next_in -= ahead;
      s->avail_in += ahead;
      s->read_in = 0;
      s->read_in_length = 0;
      in_stream_ = false;
    } else if (!wrote && s->next_in == in_before && s->block_state == state_before) {
      broken_ = true;  // the input ends inside the stream
    }
  }
  return done_;
}

bool stream_run::ends_with_buffer() {
  if (broken_ || done_ != size_) return false;
  if (!in_stream_) return true;
  // The last block's end and the trailer produce no bytes: with no room,
  // the stream either finishes or shows that it holds more.
  inflate_state* s = state_.get();
  s->next_out = out_ + size_;
  s->avail_out = 0;
  const int rc = isal_inflate(s);
  if (rc != ISAL_DECOMP_OK || s->block_state != ISAL_BLOCK_FINISH) return false;
  in_stream_ = false;
  return true;
}

}  // namespace obk_zlib
