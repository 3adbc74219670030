#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "export/ExportJob.hpp"
#include "export/FrameSink.hpp"
#include "platform/image/Image.hpp"

namespace muvra {

// The "frames" format: every frame of the job as a tile of one PNG contact sheet, in reading order
// (left to right, then top to bottom), tiles 6 pixels apart on a dark background. Holds every frame
// until finish(), so it suits short previews only. Writes the file only in finish().
class GridSink : public FrameSink {
 public:
  // Opens nothing and cannot fail; the layout follows from the job's frame count.
  explicit GridSink(const ExportJob& job);

  // Throws ExportFailure "Cannot render frame " + index when the frame cannot be copied.
  void write(platform::ConstImageView frame, std::int64_t index) override;
  // Throws ExportFailure "Cannot compose the preview", "Cannot write " + path or "Cannot finish the
  // preview".
  void finish() override;

 private:
  std::string output_;
  std::int64_t width_;
  std::int64_t height_;
  std::int64_t count_;
  std::vector<platform::Image> tiles_;
};

}  // namespace muvra
