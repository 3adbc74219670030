#include "export/GridSink.hpp"

#include <algorithm>
#include <climits>
#include <new>
#include <stdexcept>
#include <string>

#include "base/ExportFailure.hpp"
#include "export/StillPicture.hpp"
#include "platform/image/ImageOps.hpp"
#include "platform/image/PngCodec.hpp"

namespace muvra {

namespace {

constexpr std::int64_t gap = 6;
constexpr std::int64_t kLargestSheet = std::int64_t{1} << 29;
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

void GridSink::makeSheet() {
  const std::int64_t cols = columns(count_);
  const std::int64_t rows = (count_ + cols - 1) / cols;
  // With every factor below INT_MAX the sizes stay far inside 64 bits.
  if (width_ <= 0 || height_ <= 0 || width_ > INT_MAX || height_ > INT_MAX || rows <= 0 || rows > INT_MAX) {
    throw ExportFailure("Cannot compose the preview");
  }
  const std::int64_t sheetWidth = cols * width_ + (cols - 1) * gap;
  const std::int64_t sheetHeight = rows * height_ + (rows - 1) * gap;
  // 2^29 pixels (2 GiB) hold 400 frames of 1280 × 720; a larger sheet is refused rather than allocated.
  if (sheetWidth * sheetHeight > kLargestSheet) {
    throw ExportFailure("Cannot compose the preview: a sheet of " + std::to_string(sheetWidth) + " × " +
                        std::to_string(sheetHeight) + " pixels is too large");
  }
  try {
    sheet_ = platform::Image(static_cast<int>(sheetWidth), static_cast<int>(sheetHeight), background);
  } catch (const std::bad_alloc&) {
    throw ExportFailure("Cannot compose the preview");
  } catch (const std::invalid_argument&) {
    throw ExportFailure("Cannot compose the preview");
  }
  columns_ = cols;
}

void GridSink::write(platform::ConstImageView frame, std::int64_t index) {
  if (width_ <= 0 || height_ <= 0 || width_ > INT_MAX || height_ > INT_MAX)
    throw ExportFailure("Cannot render frame " + std::to_string(index));
  if (sheet_.empty()) makeSheet();
  // Drawn into its cell as it comes, so that the sheet is all the sink holds; what the frame does not
  // cover of its cell, and tiles past the rows of the job's frame count, leave the background.
  const std::int64_t x = written_ % columns_ * (width_ + gap);
  const std::int64_t y = written_ / columns_ * (height_ + gap);
  ++written_;
  if (y >= sheet_.height()) return;
  const platform::ConstImageView tile =
      frame.region({0, 0, static_cast<int>(width_), static_cast<int>(height_)});
  platform::compositeOver(
      tile, sheet_.region({static_cast<int>(x), static_cast<int>(y), tile.width(), tile.height()}));
}

void GridSink::finish() {
  if (sheet_.empty()) makeSheet();
  writeStill(output_, [&](const WriteBytes& write) { platform::encodePng(sheet_, write); });
}

}  // namespace muvra
