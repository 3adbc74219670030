#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <mutex>

#include "platform/media/LibAv.hpp"

namespace muvra::platform {

// The frame buffers of a video decoder, laid out as libavcodec's own but each in a mapping of its own
// on huge pages, and not cleared by hand: libavcodec clears every new buffer of its pools, which at
// the start of a 4K video with frame threads is most of a second of one thread, on top of the page
// faults. Fresh mappings come zeroed from the system, so no earlier content shows through a broken
// stream either. Must outlive the codec context it is attached to; buffers still out when it goes
// stay valid until their frames let go of them.
class DecoderFramePool {
 public:
  DecoderFramePool() = default;
  ~DecoderFramePool();
  DecoderFramePool(const DecoderFramePool&) = delete;
  DecoderFramePool& operator=(const DecoderFramePool&) = delete;

  // Gives `codec` its buffers from this pool, before avcodec_open2. Decoders that do not take buffers
  // from outside, palette and hardware formats, and frames of full HD and below keep libavcodec's.
  void attach(AVCodecContext& codec);

 private:
  struct PoolDeleter {
    void operator()(AVBufferPool* pool) const noexcept { av_buffer_pool_uninit(&pool); }
  };
  using Pool = std::unique_ptr<AVBufferPool, PoolDeleter>;

  static int getBuffer(AVCodecContext* codec, AVFrame* frame, int flags);
  // The planes' pools for the frame's format and size, made anew when either changes.
  int layOut(AVCodecContext& codec, const AVFrame& frame);

  std::mutex mutex_;
  int format_ = -1;
  int width_ = 0;
  int height_ = 0;
  std::array<int, 4> linesizes_{};
  std::array<Pool, 4> pools_;
};

}  // namespace muvra::platform
