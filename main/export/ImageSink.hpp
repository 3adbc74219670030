#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "export/ExportJob.hpp"
#include "export/FrameSink.hpp"
#include "platform/image/Image.hpp"

namespace muvra {

// The "png" and "jpg" formats: the last frame of the job as one picture. Keeps one frame at a time and
// writes the file only in finish().
class ImageSink : public FrameSink {
 public:
  // Opens nothing and cannot fail. JPEG exactly for the format "jpg", at the job's JPEG quality.
  explicit ImageSink(const ExportJob& job);

  // Replaces the kept frame. Throws ExportFailure "Cannot render frame " + index when the frame cannot
  // be copied.
  void write(platform::ConstImageView frame, std::int64_t index) override;
  // Throws ExportFailure "No frame to write", "Cannot write " + path or "Cannot finish " + path +
  // ": " + the reason.
  void finish() override;

 private:
  std::string output_;
  std::int64_t width_;
  std::int64_t height_;
  bool jpeg_;
  double quality_;
  std::optional<platform::Image> picture_;
};

}  // namespace muvra
