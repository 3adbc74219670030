#pragma once

#include <vector>

#include "export/SourceTimeline.hpp"
#include "platform/image/Image.hpp"

namespace muvra {

// A frame's screen picture converted into a raster of the composing canvas a few rows at a time, and
// only the parts of them the drawing reaches: the rows are still in the processor's caches when they
// are scaled, where a whole picture converted first has left them long before, and the parts of the
// screen that go to the encoder straight from the video are not converted at all. A picture that goes
// only whole is written whole at the start.
class ScreenRows {
 public:
  // Rows converted at once; their count on even rows keeps the converters few.
  static constexpr int kChunkRows = 16;
  // Columns converted at once: a whole number of the converters' 16-pixel steps, so that no part is
  // written past; few of them, as the card's soft sides need only a few columns of every row.
  static constexpr int kChunkColumns = 32;

  // Starts on a frame's picture, written into `target` (made of the picture's size).
  void start(const SourcePicture& picture, platform::Image& target);
  // The part of the picture within `area` is in the target after this.
  void need(const platform::PixelRect& area);
  void needAll() { need({0, 0, width_, height_}); }

 private:
  const SourcePicture* picture_ = nullptr;
  platform::Image* target_ = nullptr;
  int width_ = 0;
  int height_ = 0;
  int across_ = 0;          // chunks in a row of them
  std::vector<bool> done_;  // by chunk, row by row; empty once the picture was written whole
  bool any_ = false;        // some chunk written
};

}  // namespace muvra
