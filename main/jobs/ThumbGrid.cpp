/*
 * Works out once, for a stored frame size and orientation, which rectangle of stored pixels each
 * thumbnail pixel averages, so that sampling a frame is only summing and dividing. The constructor
 * goes from grid cell to canvas to upright picture, then maps each rectangle back to the stored
 * layout. Sampling walks that list in the same row-by-row order, so a cell's index is also its
 * thumbnail index.
 */
#include "jobs/ThumbGrid.hpp"

#include <algorithm>
#include <cmath>

namespace muvra {

namespace {

// The floor of 1 keeps a very long canvas from losing its short side: 4000 × 10 at side 32 gives
// 0.08, which rounds to 0.
int roundedSide(double value) { return std::max(1, static_cast<int>(std::round(value))); }

}  // namespace

ThumbGrid::ThumbGrid(int canvasWidth, int canvasHeight, int side)
    : frameWidth(canvasWidth), frameHeight(canvasHeight) {
  const double scale = double(side) / double(std::max(canvasWidth, canvasHeight));
  width = roundedSide(canvasWidth * scale);
  height = roundedSide(canvasHeight * scale);
}

ThumbSampler::ThumbSampler(const ThumbGrid& grid, int bufferWidth, int bufferHeight, Orientation orientation)
    : bufferWidth_(bufferWidth), bufferHeight_(bufferHeight) {
  const int o = static_cast<int>(orientation);
  const bool turned = o >= 5 && o <= 8;
  const int W = bufferWidth, H = bufferHeight;
  const double pictureWidth = turned ? H : W, pictureHeight = turned ? W : H;
  const double fw = grid.frameWidth, fh = grid.frameHeight;
  // The smaller ratio fits the whole picture and centres it: 1080 × 1920 upright in a 1920 × 1080
  // canvas gives s = 0.5625 and ox = 656.25.
  const double s = std::min(fh / pictureHeight, fw / pictureWidth);
  const double ox = (fw - s * pictureWidth) * 0.5, oy = (fh - s * pictureHeight) * 0.5;
  const double cw = fw / grid.width, ch = fh / grid.height;
  const auto edge = [](double value) { return static_cast<std::int32_t>(std::round(value)); };
  cells_.reserve(std::size_t(grid.count()));
  for (int r = 0; r < grid.height; ++r) {
    const std::int32_t b0 = std::max(0, edge((r * ch - oy) / s));
    const std::int32_t b1 = std::min(edge(((r + 1) * ch - oy) / s), static_cast<std::int32_t>(pictureHeight));
    for (int c = 0; c < grid.width; ++c) {
      // Neighbours round the same edge value, so they meet without gap or overlap. With the
      // numbers above and 60-pixel cells, column 10 covers [0, 7) and column 11 [7, 113).
      const std::int32_t a0 = std::max(0, edge((c * cw - ox) / s));
      const std::int32_t a1 =
          std::min(edge(((c + 1) * cw - ox) / s), static_cast<std::int32_t>(pictureWidth));
      // A cell wholly in the bars still takes its place in the list, or later cells would shift.
      if (!(a0 < a1 && b0 < b1)) {
        cells_.push_back({});
        continue;
      }
      // Mirroring swaps the ends of a half-open range: [a0, a1) becomes [W - a1, W - a0). From 5
      // to 8 the upright rows run along stored x, so b gives x and a gives y.
      switch (o) {
        case 2:
          cells_.push_back({W - a1, W - a0, b0, b1});
          break;
        case 3:
          cells_.push_back({W - a1, W - a0, H - b1, H - b0});
          break;
        case 4:
          cells_.push_back({a0, a1, H - b1, H - b0});
          break;
        case 5:
          cells_.push_back({b0, b1, a0, a1});
          break;
        case 6:
          cells_.push_back({b0, b1, H - a1, H - a0});
          break;
        case 7:
          cells_.push_back({W - b1, W - b0, H - a1, H - a0});
          break;
        case 8:
          cells_.push_back({W - b1, W - b0, a0, a1});
          break;
        default:
          cells_.push_back({a0, a1, b0, b1});
          break;
      }
    }
  }
}

Thumbnail ThumbSampler::sample(const platform::LumaPlane& luma) const {
  Thumbnail thumbnail(cells_.size(), 0);
  if (luma.data == nullptr) return thumbnail;
  // A plane smaller than the sampler's size (never from the readers) is read only where it has rows.
  const int width = std::min(luma.width, bufferWidth_), height = std::min(luma.height, bufferHeight_);
  for (std::size_t i = 0; i < cells_.size(); ++i) {
    const Cell& cell = cells_[i];
    const int x1 = std::min<int>(cell.x1, width), y1 = std::min<int>(cell.y1, height);
    if (cell.x0 >= x1) continue;
    std::int64_t sum = 0, n = 0;
    for (int y = cell.y0; y < y1; y += 2) {
      const std::uint8_t* row = luma.data + std::ptrdiff_t(y) * luma.stride;
      for (int x = cell.x0; x < x1; ++x) sum += row[x];
      n += x1 - cell.x0;
    }
    // A cell with no rows inside the plane leaves n at 0, and the floor of 1 avoids dividing by
    // it.
    const std::int64_t mean = sum / std::max<std::int64_t>(n, 1);
    // Video range 16 to 235 becomes 0 to 255, so a mean of 126 gives 128; means outside it are
    // clamped below.
    const std::int64_t value = luma.fullRange ? mean : (mean - 16) * 255 / 219;
    thumbnail[i] = static_cast<std::uint8_t>(std::clamp<std::int64_t>(value, 0, 255));
  }
  return thumbnail;
}

}  // namespace muvra
