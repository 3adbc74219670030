#pragma once

#include <memory>
#include <mutex>
#include <tuple>

#include "platform/VideoPicture.hpp"
#include "platform/media/AvHandles.hpp"

namespace muvra::platform {

// Converts decoded frames with one scaler that it keeps while the frames' format stays the same.
// Shared by the pictures of one decoder; they may be converted on any thread.
class FrameConverter {
 public:
  // Opaque RGBA of the frame's size, in the frame's own colour matrix and range (BT.601 when untagged,
  // as our encoders assume).
  Image toImage(const AVFrame& frame);
  // The same, written into `target` of the frame's size.
  void writeImage(const AVFrame& frame, ImageView target);
  // The frame as 8-bit 4:2:0 in video range, for frames whose luma is not a plain byte plane already.
  Frame toYuv420(const AVFrame& frame);

 private:
  using Key = std::tuple<int, int, int, int, int, int>;  // width, height, format, matrix, range, target
  SwsContext* scaler(const AVFrame& frame, AVPixelFormat target);

  std::mutex mutex_;
  Key key_{};
  ScaleContext scaler_;
};

// A picture of a decoded frame. It keeps a reference to the frame's buffers, not a copy.
VideoPicture makeDecodedPicture(Frame frame, const MediaTime& time,
                                std::shared_ptr<FrameConverter> converter);

}  // namespace muvra::platform
