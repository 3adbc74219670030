#include "platform/media/DecoderFramePool.hpp"

#include "platform/memory/HugePages.hpp"

namespace muvra::platform {

namespace {

// libavcodec's own pools add this much past each plane for vector reads beyond its end.
constexpr std::size_t kPlanePadding = 16 + 64 - 1;

constexpr std::uintptr_t kPage = 4096;

// Frames of up to a huge page of pixels (full HD and below) keep libavcodec's buffers: clearing them
// costs little, and they measured no faster from mappings of their own.
constexpr std::int64_t kLargestDefault = std::int64_t{2} << 20;

void unmapBuffer(void* opaque, std::uint8_t* data) {
  unmapZeroed(reinterpret_cast<std::uint8_t*>(reinterpret_cast<std::uintptr_t>(data) & ~(kPage - 1)),
              reinterpret_cast<std::uintptr_t>(opaque));
}

// Each plane starts at its own offset within its first page (the pool's opaque is the plane's number):
// planes read side by side at the same offsets would contend for the same cache sets.
AVBufferRef* mapBuffer(void* opaque, std::size_t size) {
  const std::size_t offset = reinterpret_cast<std::uintptr_t>(opaque) * 1024 + 64;
  std::uint8_t* data = mapZeroed(size + offset);
  if (data == nullptr) return nullptr;
  AVBufferRef* buffer =
      av_buffer_create(data + offset, size, unmapBuffer, reinterpret_cast<void*>(size + offset), 0);
  if (buffer == nullptr) unmapZeroed(data, size + offset);
  return buffer;
}

}  // namespace

DecoderFramePool::~DecoderFramePool() = default;

void DecoderFramePool::attach(AVCodecContext& codec) {
  if (codec.codec == nullptr || (codec.codec->capabilities & AV_CODEC_CAP_DR1) == 0) return;
  codec.opaque = this;
  codec.get_buffer2 = getBuffer;
#if FF_API_THREAD_SAFE_CALLBACKS
  // Otherwise frame threads hand each call to the caller's thread and wait until it next decodes.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  codec.thread_safe_callbacks = 1;
#pragma GCC diagnostic pop
#endif
}

int DecoderFramePool::getBuffer(AVCodecContext* codec, AVFrame* frame, int flags) {
  const AVPixFmtDescriptor* format = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(frame->format));
  if (codec->codec_type != AVMEDIA_TYPE_VIDEO || format == nullptr ||
      (format->flags & (AV_PIX_FMT_FLAG_PAL | AV_PIX_FMT_FLAG_HWACCEL)) != 0 || frame->width <= 0 ||
      frame->height <= 0 || std::int64_t{frame->width} * frame->height < kLargestDefault) {
    return avcodec_default_get_buffer2(codec, frame, flags);
  }
  auto& pool = *static_cast<DecoderFramePool*>(codec->opaque);
  const std::lock_guard lock(pool.mutex_);
  if (const int status = pool.layOut(*codec, *frame); status < 0) return status;
  for (std::size_t i = 0; i < pool.pools_.size() && pool.pools_[i]; ++i) {
    frame->buf[i] = av_buffer_pool_get(pool.pools_[i].get());
    if (frame->buf[i] == nullptr) {
      av_frame_unref(frame);
      return AVERROR(ENOMEM);
    }
    frame->data[i] = frame->buf[i]->data;
    frame->linesize[i] = pool.linesizes_[i];
  }
  frame->extended_data = frame->data;
  return 0;
}

int DecoderFramePool::layOut(AVCodecContext& codec, const AVFrame& frame) {
  if (frame.format == format_ && frame.width == width_ && frame.height == height_) return 0;
  // As avcodec_default_get_buffer2 lays planes out: the codec's aligned size, each row on the
  // alignment its vector code wants.
  const auto pixelFormat = static_cast<AVPixelFormat>(frame.format);
  int width = frame.width, height = frame.height;
  int align[AV_NUM_DATA_POINTERS];
  avcodec_align_dimensions2(&codec, &width, &height, align);
  int linesizes[4];
  for (bool aligned = false; !aligned; width += width & ~(width - 1)) {
    if (const int status = av_image_fill_linesizes(linesizes, pixelFormat, width); status < 0) return status;
    aligned = true;
    for (int i = 0; i < 4; ++i) aligned = aligned && linesizes[i] % align[i] == 0;
  }
  ptrdiff_t strides[4];
  for (int i = 0; i < 4; ++i) strides[i] = linesizes[i];
  std::size_t sizes[4];
  if (const int status = av_image_fill_plane_sizes(sizes, pixelFormat, height, strides); status < 0)
    return status;
  std::array<Pool, 4> pools;
  for (std::size_t i = 0; i < 4 && sizes[i] > 0; ++i) {
    pools[i].reset(
        av_buffer_pool_init2(sizes[i] + kPlanePadding, reinterpret_cast<void*>(i), mapBuffer, nullptr));
    if (!pools[i]) return AVERROR(ENOMEM);
  }
  pools_ = std::move(pools);
  for (int i = 0; i < 4; ++i) linesizes_[std::size_t(i)] = linesizes[i];
  format_ = frame.format, width_ = frame.width, height_ = frame.height;
  return 0;
}

}  // namespace muvra::platform
