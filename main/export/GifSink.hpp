#pragma once

#include <cstdint>
#include <optional>

#include "export/ExportJob.hpp"
#include "export/FrameSink.hpp"
#include "export/GifWriter.hpp"
#include "platform/image/Image.hpp"

namespace muvra {

// The "gif" format. Each frame is compared with what the viewer sees so far (the palette colours
// written): only the box of pixels that moved since the frame before and stand further than the
// tolerance from what is shown is encoded; inside it a pixel is written only where the new palette
// brings it closer to the frame, the rest stay transparent, and a frame without change lengthens the
// frame before it. Delays are whole hundredths of a second, spread so that their sum follows the
// rounded frame clock without drift.
class GifSink : public FrameSink {
 public:
  static constexpr int kTolerance = 6;  // per colour channel, on 0...255

  // Starts the file. Throws ExportFailure "Invalid GIF size W x H" for sides outside 1...65535, or the
  // writer's ("Cannot write " + path).
  explicit GifSink(const ExportJob& job);

  void write(platform::ConstImageView frame, std::int64_t index) override;
  void finish() override;

  // Display time of frame `index` in hundredths of a second at `fps` frames a second (fps ≥ 1).
  static std::int64_t delay(std::int64_t index, std::int64_t fps);

 private:
  int width_;
  int height_;
  std::int64_t fps_;
  GifWriter writer_;
  platform::Image canvas_;                   // the frame being written, reused
  std::optional<platform::Image> shown_;     // the canvas as the viewer sees it; none before frame 0
  std::optional<platform::Image> previous_;  // the colours of the frame before
};

}  // namespace muvra
