#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "platform/MediaWriter.hpp"
#include "platform/media/AvHandles.hpp"

namespace muvra::platform {

// Turns the pictures a V4L2 camera delivers (packed YUYV 4:2:2, or Motion-JPEG) into BGRA frames.
// One converter per capture, used from one thread.
class CameraPictureConverter {
 public:
  enum class Format { yuyv, mjpeg };

  CameraPictureConverter(Format format, int width, int height, std::ptrdiff_t bytesPerLine);

  // The picture in `data`, or nothing when it cannot be read (a torn JPEG, a short buffer).
  std::optional<VideoFrame> convert(const std::uint8_t* data, std::size_t size);

 private:
  std::optional<VideoFrame> toBgra(const std::uint8_t* const planes[], const int strides[], int width,
                                   int height, AVPixelFormat format);

  Format format_;
  int width_;
  int height_;
  std::ptrdiff_t bytesPerLine_;
  CodecContext decoder_;  // Motion-JPEG only
  Packet packet_;
  Frame decoded_;
  ScaleContext scaler_;
};

}  // namespace muvra::platform
