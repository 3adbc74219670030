#pragma once

#include <vector>

#include "export/SourceTimeline.hpp"
#include "platform/image/Image.hpp"

namespace muvra {

// A frame's screen picture converted into a raster of the composing canvas a few rows at a time, as the
// drawing reaches them: the rows are still in the processor's caches when they are scaled, where a
// whole picture converted first has left them long before. A picture that goes only whole is written
// whole at the start.
class ScreenRows {
 public:
  // Rows converted at once; their count on even rows keeps the converters few.
  static constexpr int kChunkRows = 16;

  // Starts on a frame's picture, written into `target` (made of the picture's size).
  void start(const SourcePicture& picture, platform::Image& target);
  // Rows top...bottom - 1 of the picture (those within it) are in the target after this.
  void need(int top, int bottom);
  void needAll() { need(0, height_); }

 private:
  const SourcePicture* picture_ = nullptr;
  platform::Image* target_ = nullptr;
  int height_ = 0;
  std::vector<bool> done_;  // by chunk; empty once the picture was written whole
  bool any_ = false;        // some chunk written
};

}  // namespace muvra
