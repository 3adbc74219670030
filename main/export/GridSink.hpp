#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "export/ExportJob.hpp"
#include "export/FrameSink.hpp"
#include "platform/image/Image.hpp"

namespace muvra {

// The "frames" format: every frame of the job as a tile of one PNG contact sheet, in reading order
// (left to right, then top to bottom), tiles 6 pixels apart on a dark background. Each frame is drawn
// into the sheet as it comes, so the sheet is all it holds. Writes the file only in finish().
class GridSink : public FrameSink {
 public:
  // Opens nothing and cannot fail; the layout follows from the job's frame count.
  explicit GridSink(const ExportJob& job);

  // Throws ExportFailure "Cannot render frame " + index when the tile size is empty or too large,
  // "Cannot compose the preview" when the sheet cannot be made (at the first frame), with ": a sheet of
  // W × H pixels is too large" beyond 2^29 pixels.
  void write(platform::ConstImageView frame, std::int64_t index) override;
  // Throws ExportFailure "Cannot compose the preview" (as write()), "Cannot write " + path or "Cannot finish
  // " + path +
  // ": " + the reason (such as "No space left on device").
  void finish() override;

 private:
  std::string output_;
  std::int64_t width_;
  std::int64_t height_;
  std::int64_t count_;
  void makeSheet();

  platform::Image sheet_;  // empty until the first frame
  std::int64_t columns_ = 1;
  std::int64_t written_ = 0;
};

}  // namespace muvra
