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
  height_ = target.height();
  if (byRows) done_.assign(static_cast<std::size_t>((height_ + kChunkRows - 1) / kChunkRows), false);
}

void ScreenRows::need(int top, int bottom) {
  if (done_.empty()) return;
  const int first = std::max(top, 0) / kChunkRows;
  const int last = std::min(bottom, height_);
  for (int chunk = first; chunk * kChunkRows < last; ++chunk) {
    if (done_[static_cast<std::size_t>(chunk)]) continue;
    const int from = chunk * kChunkRows;
    const platform::PixelRect rows{0, from, target_->width(), std::min(kChunkRows, height_ - from)};
    if (!picture_->writeRows(from, target_->view().region(rows))) {
      // The frame's format is converted only whole: known at its first rows.
      if (any_) throw std::logic_error("ScreenRows: a picture stopped converting by rows");
      done_.clear();
      picture_->copyInto(*target_);
      return;
    }
    done_[static_cast<std::size_t>(chunk)] = true;
    any_ = true;
  }
}

}  // namespace muvra
