#pragma once

#include <cstdint>
#include <vector>

#include "export/VideoFrames.hpp"
#include "platform/VideoPicture.hpp"

// Small grey pictures of a timeline canvas, compared by the activity job to measure how much the screen
// changes: every thumbnail pixel is the mean luma of the frame pixels under it once the frame is turned
// upright and fitted into the canvas.
namespace muvra {

// A thumbnail: width × height luma bytes, rows from the top.
using Thumbnail = std::vector<std::uint8_t>;

// The thumbnail size of a canvas: its longer side is `side`, the other in proportion (at least 1).
struct ThumbGrid {
  int frameWidth = 0;  // canvas
  int frameHeight = 0;
  int width = 1;  // thumbnail
  int height = 1;

  ThumbGrid(int frameWidth, int frameHeight, int side);
  int count() const { return width * height; }
};

// Turns decoded frames of one stored size and orientation into thumbnails of a grid.
class ThumbSampler {
 public:
  // The stored frame pixels [x0, x1) × [y0, y1) averaged into one thumbnail pixel; all 0 outside the
  // fitted picture.
  struct Cell {
    std::int32_t x0 = 0, x1 = 0, y0 = 0, y1 = 0;
    bool operator==(const Cell&) const = default;
  };

  ThumbSampler(const ThumbGrid& grid, int bufferWidth, int bufferHeight, Orientation orientation);

  bool matches(int width, int height) const { return width == bufferWidth_ && height == bufferHeight_; }
  int bufferWidth() const { return bufferWidth_; }
  int bufferHeight() const { return bufferHeight_; }
  const std::vector<Cell>& cells() const { return cells_; }

  // The thumbnail of a picture of the sampler's size: each cell's mean over every second row, brought
  // from video range to full range when the luma is video range. Zeros where there is no luma.
  Thumbnail sample(const platform::LumaPlane& luma) const;
  Thumbnail sample(const platform::VideoPicture& picture) const { return sample(picture.luma()); }

 private:
  int bufferWidth_;
  int bufferHeight_;
  std::vector<Cell> cells_;
};

}  // namespace muvra
