#include "jobs/PersonMatte.hpp"

#include <algorithm>
#include <cmath>

#include "platform/matte/MatteFilters.hpp"

namespace muvra {

namespace {

constexpr int kUpsampleRadius = 3;  // spatial reach of the edge-preserving upsampling, mask pixels
constexpr double kLumaSigma = 0.15;
constexpr int kRegionWidening = 3;  // pixels of the mask
constexpr double kRegionSoftening = 1.5;
constexpr double kNewShare = 0.6;  // of a matte mixed with the previous one

}  // namespace

std::optional<std::vector<std::uint8_t>> largestRegion(const platform::PersonMask& mask) {
  const int w = mask.width, h = mask.height;
  if (w <= 0 || h <= 0 || mask.bytes.size() < std::size_t(mask.stride) * (h - 1) + w) return std::nullopt;
  const std::size_t count = std::size_t(w) * h;
  auto person = [&](std::size_t i) { return mask.bytes[(i / w) * mask.stride + i % w] >= kPersonThreshold; };
  std::vector<std::int32_t> labels(count, 0);
  std::vector<std::size_t> stack;
  std::int32_t next = 1, best = 0;
  std::size_t bestCount = 0;
  for (std::size_t i = 0; i < count; ++i) {
    if (labels[i] != 0 || !person(i)) continue;
    const std::int32_t label = next++;
    labels[i] = label;
    stack.push_back(i);
    std::size_t size = 0;
    while (!stack.empty()) {
      const std::size_t j = stack.back();
      stack.pop_back();
      ++size;
      const int x = int(j % w), y = int(j / w);
      auto visit = [&](int nx, int ny) {
        if (nx < 0 || nx >= w || ny < 0 || ny >= h) return;
        const std::size_t k = std::size_t(ny) * w + nx;
        if (labels[k] != 0 || !person(k)) return;
        labels[k] = label;
        stack.push_back(k);
      };
      visit(x + 1, y);
      visit(x - 1, y);
      visit(x, y + 1);
      visit(x, y - 1);
    }
    if (size > bestCount) best = label, bestCount = size;
  }
  if (best == 0) return std::nullopt;
  std::vector<std::uint8_t> region(count);
  for (std::size_t i = 0; i < count; ++i) region[i] = labels[i] == best ? 255 : 0;
  return region;
}

double matteRamp(double value) { return std::clamp((value - 0.5) / 0.35, 0.0, 1.0); }

std::vector<std::uint8_t> personMatte(platform::ConstImageView frame,
                                      const std::optional<platform::PersonMask>& mask,
                                      const platform::PixelRect& square, const MatteSmoother& smoother) {
  const std::size_t count = std::size_t(std::max(square.width, 0)) * std::max(square.height, 0);
  std::vector<std::uint8_t> matte(count, 0);
  if (!mask) return matte;
  // Upsampling comes before the region limit, the limit before the cut to the square (both planes are
  // made for the square alone), the ramp after it and the mix with the previous matte last.
  // Without a region the limit is zero everywhere.
  const std::optional<std::vector<std::uint8_t>> region = largestRegion(*mask);
  platform::MattePlane upsampled, limit;
  if (region) {
    upsampled = platform::guidedUpsample(frame, *mask, square, kUpsampleRadius, kLumaSigma);
    limit = platform::widenedRegion(*region, mask->width, mask->height, kRegionWidening, kRegionSoftening,
                                    frame.width(), frame.height(), square);
  }
  const std::vector<std::uint8_t>* previous = smoother.previous();
  if (previous && previous->size() != count) previous = nullptr;
  // The matte ends with the picture: where the square reaches beyond it (a camera turned a quarter),
  // the planes only repeat the picture's edge, and the matte stays black.
  const platform::PixelRect inside = square.intersected(frame.bounds());
  for (int y = inside.y; y < inside.y + inside.height; ++y) {
    std::size_t i = std::size_t(y - square.y) * square.width + (inside.x - square.x);
    for (int x = 0; x < inside.width; ++x, ++i) {
      double value = region ? matteRamp(upsampled.values[i] * limit.values[i]) : 0.0;
      if (previous) value = kNewShare * value + (1 - kNewShare) * ((*previous)[i] / 255.0);
      matte[i] = static_cast<std::uint8_t>(value * 255 + 0.5);
    }
  }
  return matte;
}

}  // namespace muvra
