/*
 * Converts one camera buffer at a time into a BGRA frame that owns its pixels. Raw YUYV goes
 * straight to the scaler, while Motion-JPEG passes through a decoder first; both paths end in
 * toBgra(), which changes the pixel format but not the size. The decoder, packet, decoded frame
 * and scaler are kept between calls, so calls must not overlap.
 */
#include "platform/camera/CameraPictureConverter.hpp"

#include <cstring>
#include <memory>
#include <vector>

#include "platform/media/AvError.hpp"

namespace muvra::platform {

CameraPictureConverter::CameraPictureConverter(Format format, int width, int height,
                                               std::ptrdiff_t bytesPerLine)
    : format_(format), width_(width), height_(height), bytesPerLine_(bytesPerLine) {
  initLibav();
  if (format_ == Format::mjpeg) {
    const AVCodec* codec = avCheckNotNull(avcodec_find_decoder(AV_CODEC_ID_MJPEG), "No Motion-JPEG decoder",
                                          AVERROR_DECODER_NOT_FOUND);
    decoder_.reset(avCheckNotNull(avcodec_alloc_context3(codec)));
    // Frame threading would hold pictures back, while convert() expects the picture right after
    // sending its packet.
    decoder_->thread_count = 1;
    avCheck(avcodec_open2(decoder_.get(), codec, nullptr), "Cannot open the Motion-JPEG decoder");
    packet_ = allocPacket();
    decoded_ = allocFrame();
  }
}

std::optional<VideoFrame> CameraPictureConverter::convert(const std::uint8_t* data, std::size_t size) {
  if (format_ == Format::yuyv) {
    // YUYV takes two bytes a pixel, so a 1280 x 720 picture needs lines of at least 2560 bytes
    // and, at that length, 1,843,200 bytes in all. Longer, padded lines are accepted.
    if (bytesPerLine_ < std::ptrdiff_t{width_} * 2 ||
        size < static_cast<std::size_t>(bytesPerLine_) * static_cast<std::size_t>(height_)) {
      return std::nullopt;
    }
    const std::uint8_t* planes[4] = {data, nullptr, nullptr, nullptr};
    const int strides[4] = {static_cast<int>(bytesPerLine_), 0, 0, 0};
    return toBgra(planes, strides, width_, height_, AV_PIX_FMT_YUYV422);
  }
  // The decoder reads past the end of its input: the packet carries its own padded copy.
  if (size == 0 || av_new_packet(packet_.get(), static_cast<int>(size)) < 0) return std::nullopt;
  std::memcpy(packet_->data, data, size);
  const int sent = avcodec_send_packet(decoder_.get(), packet_.get());
  av_packet_unref(packet_.get());
  if (sent < 0) return std::nullopt;
  if (avcodec_receive_frame(decoder_.get(), decoded_.get()) < 0) return std::nullopt;
  auto picture = toBgra(decoded_->data, decoded_->linesize, decoded_->width, decoded_->height,
                        static_cast<AVPixelFormat>(decoded_->format));
  av_frame_unref(decoded_.get());
  return picture;
}

std::optional<VideoFrame> CameraPictureConverter::toBgra(const std::uint8_t* const planes[],
                                                         const int strides[], int width, int height,
                                                         AVPixelFormat format) {
  if (width <= 0 || height <= 0) return std::nullopt;
  // The call either reuses the context it is given or frees it and makes another, so scaler_ gives
  // up ownership first; keeping it would free the old context twice.
  scaler_.reset(sws_getCachedContext(scaler_.release(), width, height, format, width, height, AV_PIX_FMT_BGRA,
                                     SWS_BILINEAR, nullptr, nullptr, nullptr));
  if (!scaler_) return std::nullopt;
  const std::ptrdiff_t stride = scaledRowBytes(width);
  auto pixels = std::make_shared<std::vector<std::uint8_t>>(static_cast<std::size_t>(stride) * height);
  std::uint8_t* out[4] = {pixels->data(), nullptr, nullptr, nullptr};
  const int outStrides[4] = {static_cast<int>(stride), 0, 0, 0};
  if (sws_scale(scaler_.get(), planes, strides, 0, height, out, outStrides) != height) return std::nullopt;
  VideoFrame frame;
  frame.order = PixelOrder::bgra;
  frame.width = width;
  frame.height = height;
  frame.stride = stride;
  // The frame points into the vector that `owner` keeps alive, so it stays valid after the camera
  // buffer and the converter's own frame are reused.
  frame.pixels = pixels->data();
  frame.owner = std::move(pixels);
  return frame;
}

}  // namespace muvra::platform
