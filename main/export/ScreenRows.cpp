/*
 * Converts a picture into its target on demand, in chunks of 128 × 16 pixels with one flag each,
 * so that no chunk is converted twice. start keeps only pointers, so picture and target must stay
 * alive through the need calls that follow. An empty flag list makes need return at once.
 */
#include "export/ScreenRows.hpp"

#include <algorithm>
#include <stdexcept>

namespace muvra {

void ScreenRows::start(const SourcePicture& picture, platform::Image& target) {
  picture_ = &picture;
  target_ = &target;
  done_.clear();
  any_ = false;
  const bool byRows = picture.readyRows(target);
  width_ = target.width();
  height_ = target.height();
  // Rounds up: a width of 1930 gives 16 chunks, the last one 10 pixels wide.
  across_ = (width_ + kChunkColumns - 1) / kChunkColumns;
  if (byRows)
    done_.assign(
        static_cast<std::size_t>(across_) * static_cast<std::size_t>((height_ + kChunkRows - 1) / kChunkRows),
        false);
}

void ScreenRows::need(const platform::PixelRect& area) {
  if (done_.empty()) return;
  const platform::PixelRect part = area.intersected({0, 0, width_, height_});
  if (part.empty()) return;
  // Visits every chunk the area touches: pixel rows 20 to 39 reach chunk rows 1 and 2.
  for (int row = part.y / kChunkRows; row * kChunkRows < part.y + part.height; ++row) {
    for (int column = part.x / kChunkColumns; column * kChunkColumns < part.x + part.width; ++column) {
      const std::size_t chunk = static_cast<std::size_t>(row) * static_cast<std::size_t>(across_) +
                                static_cast<std::size_t>(column);
      if (done_[chunk]) continue;
      const int top = row * kChunkRows, left = column * kChunkColumns;
      const platform::PixelRect pixels{left, top, std::min(kChunkColumns, width_ - left),
                                       std::min(kChunkRows, height_ - top)};
      if (!picture_->writeRows(top, target_->view().region(pixels), left)) {
        // The frame's format is converted only whole: known at its first chunk.
        if (any_) throw std::logic_error("ScreenRows: a picture stopped converting by rows");
        // With the flags gone, later calls for this picture do nothing.
        done_.clear();
        picture_->copyInto(*target_);
        return;
      }
      done_[chunk] = true;
      any_ = true;
    }
  }
}

}  // namespace muvra
