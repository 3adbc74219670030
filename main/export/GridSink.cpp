/*
 * Collects a rendered copy of each frame, then lays the copies out on one sheet and saves it as a
 * PNG. write only appends, so tiles appear in the order of the calls, and the index is merely
 * passed on to renderStill. finish derives the grid from the job's frame count rather than from
 * the tiles held.
 */
#include "export/GridSink.hpp"

#include <algorithm>
#include <climits>
#include <new>
#include <stdexcept>

#include "base/ExportFailure.hpp"
#include "export/StillPicture.hpp"
#include "platform/image/ImageOps.hpp"
#include "platform/image/PngCodec.hpp"

namespace muvra {

namespace {

constexpr std::int64_t gap = 6;
constexpr platform::Rgba background{22, 24, 29, 255};

// Columns of a sheet of `count` tiles: 1 for one, 3 from five on, else 2.
std::int64_t columns(std::int64_t count) {
  if (count == 1) return 1;
  return count >= 5 ? 3 : 2;
}

}  // namespace

GridSink::GridSink(const ExportJob& job)
    : output_(job.output),
      width_(job.width),
      height_(job.height),
      count_(static_cast<std::int64_t>(job.frames.size())) {}

void GridSink::write(platform::ConstImageView frame, std::int64_t index) {
  tiles_.push_back(renderStill(frame, width_, height_, index));
}

void GridSink::finish() {
  const std::int64_t cols = columns(count_);
  // Rounds up: 7 frames in 3 columns take (7 + 2) / 3 = 3 rows. No frames give 0 rows, which the
  // check below refuses.
  const std::int64_t rows = (count_ + cols - 1) / cols;
  // With every factor below INT_MAX the sizes stay far inside 64 bits.
  if (width_ <= 0 || height_ <= 0 || width_ > INT_MAX || height_ > INT_MAX || rows <= 0 || rows > INT_MAX) {
    throw ExportFailure("Cannot compose the preview");
  }
  // Gaps lie only between tiles: three columns of 100 pixels make 300 + 2 × 6 = 312.
  const std::int64_t sheetWidth = cols * width_ + (cols - 1) * gap;
  const std::int64_t sheetHeight = rows * height_ + (rows - 1) * gap;
  if (sheetWidth > INT_MAX || sheetHeight > INT_MAX) throw ExportFailure("Cannot compose the preview");
  platform::Image sheet;
  // Two sides that each fit an int can still ask for more memory than there is.
  try {
    sheet = platform::Image(static_cast<int>(sheetWidth), static_cast<int>(sheetHeight), background);
  } catch (const std::bad_alloc&) {
    throw ExportFailure("Cannot compose the preview");
  } catch (const std::invalid_argument&) {
    throw ExportFailure("Cannot compose the preview");
  }

  // Tiles past the rows of the job's frame count fall outside the sheet and are clipped away.
  for (std::size_t i = 0; i < tiles_.size(); ++i) {
    const std::int64_t column = std::int64_t(i) % cols;
    const std::int64_t row = std::int64_t(i) / cols;
    const std::int64_t x = column * (width_ + gap);
    const std::int64_t y = row * (height_ + gap);
    // Offsets never shrink as i grows, so no later tile can be on the sheet, and the casts below
    // stay in range.
    if (y >= sheetHeight) break;
    const platform::PixelRect cell{static_cast<int>(x), static_cast<int>(y), static_cast<int>(width_),
                                   static_cast<int>(height_)};
    platform::compositeOver(tiles_[i], sheet.region(cell));
  }

  writeStill(
      output_, [&] { return platform::encodePng(sheet); }, "Cannot finish the preview");
}

}  // namespace muvra
