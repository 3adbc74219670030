#include "export/GifSink.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

#include "base/ExportFailure.hpp"

namespace muvra {

namespace {

// A GIF stores its sides in 16 bits.
int gifSide(std::int64_t value, const ExportJob& job) {
  if (value < 1 || value > 65535) {
    throw ExportFailure("Invalid GIF size " + std::to_string(job.width) + " x " + std::to_string(job.height));
  }
  return static_cast<int>(value);
}

bool moved(const std::uint8_t* a, const std::uint8_t* b) {
  return std::abs(a[0] - b[0]) > GifSink::kTolerance || std::abs(a[1] - b[1]) > GifSink::kTolerance ||
         std::abs(a[2] - b[2]) > GifSink::kTolerance;
}

}  // namespace

std::int64_t GifSink::delay(std::int64_t index, std::int64_t fps) {
  const double step = 100.0 / static_cast<double>(fps);
  return static_cast<std::int64_t>(std::round(static_cast<double>(index + 1) * step) -
                                   std::round(static_cast<double>(index) * step));
}

GifSink::GifSink(const ExportJob& job)
    : width_(gifSide(job.width, job)),
      height_(gifSide(job.height, job)),
      fps_(job.gifFps()),
      writer_(job.output, width_, height_),
      canvas_(width_, height_) {}

void GifSink::write(platform::ConstImageView frame, std::int64_t index) {
  // The part of the frame on the canvas; anything the frame does not cover is transparent.
  platform::Image& canvas = canvas_;
  const platform::ConstImageView part = frame.region(canvas.bounds());
  if (part.width() != width_ || part.height() != height_) std::memset(canvas.data(), 0, canvas.byteCount());
  for (int y = 0; y < part.height(); ++y) {
    std::memcpy(canvas.view().row(y), part.row(y), std::size_t(part.width()) * 4);
  }
  const std::int64_t wait = delay(index, fps_);

  if (!shown_) {
    previous_ = platform::Image::copyOf(canvas);
    shown_ = platform::Image::copyOf(canvas);
    writer_.add(canvas, canvas.bounds(), wait, shown_->view(), {});
    return;
  }

  // Compared with what the viewer sees, the palette colours written, rather than with the frame
  // before: a slow drift is written once it adds up to more than the tolerance, and so is a colour
  // that its reduction left further off than that. Inside the change box the encoder writes the
  // pixels that its palette brings closer to the frame, and holds those that have not moved since
  // the frame before: writing them again would only trade one palette's error for another's.
  int minX = width_, minY = height_, maxX = -1, maxY = -1;
  for (int y = 0; y < height_; ++y) {
    const std::uint8_t* next = canvas.view().row(y);
    const std::uint8_t* before = previous_->view().row(y);
    const std::uint8_t* seen = shown_->view().row(y);
    bool rowChanged = false;
    for (int x = 0; x < width_; ++x) {
      const std::uint8_t* n = next + x * 4;
      if (moved(n, seen + x * 4) && std::memcmp(n, before + x * 4, 3) != 0) {
        minX = std::min(minX, x);
        maxX = std::max(maxX, x);
        rowChanged = true;
      }
    }
    if (rowChanged) {
      minY = std::min(minY, y);
      maxY = y;
    }
  }

  if (maxY < 0) {
    writer_.add(canvas, std::nullopt, wait);
  } else {
    writer_.add(canvas, platform::PixelRect{minX, minY, maxX - minX + 1, maxY - minY + 1}, wait,
                shown_->view(), *previous_);
  }
  std::swap(canvas_, *previous_);
}

void GifSink::finish() { writer_.finish(); }

}  // namespace muvra
