/*
 * Each frame passes through renderStill into an optional picture, which stays empty until the
 * first one; finish() then hands writeStill a callback that encodes it.
 */
#include "export/ImageSink.hpp"

#include "base/ExportFailure.hpp"
#include "export/StillPicture.hpp"
#include "platform/image/JpegCodec.hpp"
#include "platform/image/PngCodec.hpp"

namespace muvra {

ImageSink::ImageSink(const ExportJob& job)
    : output_(job.output),
      width_(job.width),
      height_(job.height),
      jpeg_(job.format == "jpg"),
      quality_(job.jpegQuality()) {}

void ImageSink::write(platform::ConstImageView frame, std::int64_t index) {
  picture_ = renderStill(frame, width_, height_, index);
}

void ImageSink::finish() {
  if (!picture_) throw ExportFailure("No frame to write");
  const platform::Image& picture = *picture_;
  // The JPEG encoder returns its bytes for one write, whereas the PNG encoder calls the writer
  // itself.
  writeStill(output_, [&](const WriteBytes& write) {
    if (jpeg_)
      write(platform::encodeJpeg(picture, quality_));
    else
      platform::encodePng(picture, write);
  });
}

}  // namespace muvra
