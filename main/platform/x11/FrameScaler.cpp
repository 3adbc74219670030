#include "platform/x11/FrameScaler.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

namespace muvra::platform::x11 {

Placement place(int width, int height, int outWidth, int outHeight, Fit fit) {
  if (fit == Fit::stretch || width <= 0 || height <= 0) return {0, 0, outWidth, outHeight};
  if (width <= outWidth && height <= outHeight && outWidth - width <= 1 && outHeight - height <= 1)
    return {0, 0, outWidth, outHeight};
  double scale = std::min(double(outWidth) / width, double(outHeight) / height);
  int w = std::clamp(int(std::round(width * scale)), 1, outWidth);
  int h = std::clamp(int(std::round(height * scale)), 1, outHeight);
  return {(outWidth - w) / 2, (outHeight - h) / 2, w, h};
}

namespace {

void clearRows(std::uint8_t* out, std::size_t rowBytes, int from, int to) {
  if (to > from) std::memset(out + from * rowBytes, 0, (to - from) * rowBytes);
}

// Black around the placement.
void clearOutside(const Placement& at, std::uint8_t* out, int outWidth, int outHeight) {
  std::size_t rowBytes = std::size_t(outWidth) * 4;
  clearRows(out, rowBytes, 0, at.y);
  clearRows(out, rowBytes, at.y + at.height, outHeight);
  if (at.width == outWidth) return;
  std::size_t left = std::size_t(at.x) * 4;
  std::size_t right = std::size_t(outWidth - at.x - at.width) * 4;
  for (int y = at.y; y < at.y + at.height; ++y) {
    std::uint8_t* row = out + y * rowBytes;
    std::memset(row, 0, left);
    std::memset(row + rowBytes - right, 0, right);
  }
}

}  // namespace

void FrameScaler::draw(const PixelView& source, std::uint8_t* out, int outWidth, int outHeight, Fit fit) {
  Placement at = place(source.width, source.height, outWidth, outHeight, fit);
  clearOutside(at, out, outWidth, outHeight);
  std::size_t rowBytes = std::size_t(outWidth) * 4;
  std::uint8_t* target = out + at.y * rowBytes + std::size_t(at.x) * 4;
  if (at.width == source.width && at.height == source.height) {
    std::size_t bytes = std::size_t(source.width) * 4;
    for (int y = 0; y < source.height; ++y)
      std::memcpy(target + y * rowBytes, source.pixels + y * source.stride, bytes);
    return;
  }
  // OpenCV has no read-only matrix; it only reads the source. The target matrix has the size asked
  // for, so resize writes into our buffer instead of allocating its own.
  cv::Mat from(source.height, source.width, CV_8UC4, const_cast<std::uint8_t*>(source.pixels),
               static_cast<std::size_t>(source.stride));
  cv::Mat to(at.height, at.width, CV_8UC4, target, rowBytes);
  // Area averaging is exact and fast for whole shrink factors, but several times slower than a frame
  // lasts at 60 frames a second for others (1920 to 1280 takes 12 ms), where bilinear takes 2 ms.
  bool wholeShrink = source.width % at.width == 0 && source.height % at.height == 0 &&
                     source.width / at.width == source.height / at.height && at.width < source.width;
  cv::resize(from, to, to.size(), 0, 0, wholeShrink ? cv::INTER_AREA : cv::INTER_LINEAR);
}

}  // namespace muvra::platform::x11
