#pragma once

#include <cstdint>
#include <vector>

#include "platform/image/Image.hpp"
#include "platform/matte/PersonSegmenter.hpp"

// The pixel work of the person matte, on planes of values in 0...1. A low-resolution plane covers the
// whole camera picture; full-resolution results are made for one rectangle of the picture only (the
// square that is kept).
namespace muvra::platform {

// width × height values, row 0 the top.
struct MattePlane {
  int width = 0;
  int height = 0;
  std::vector<float> values;
};

// The mask brought to the picture's resolution along the picture's edges, over `area` of `picture`:
// a guided filter (He et al.) computed at the mask's resolution, radius `radius` mask pixels and
// regularisation lumaSigma², whose coefficients are then stretched over the picture and applied to its
// luma (the fast guided filter), so the mask's edges follow the picture's. Values held to 0...1.
MattePlane guidedUpsample(ConstImageView picture, const PersonMask& mask, const PixelRect& area, int radius,
                          double lumaSigma);

// A one-byte plane of width × height (0 or 255) widened by a disc of `radius` pixels, softened by a
// Gaussian of `sigma` (edges repeated), then stretched bilinearly over a picture of pictureWidth ×
// pictureHeight and cut to `area` of it.
MattePlane widenedRegion(const std::vector<std::uint8_t>& region, int width, int height, int radius,
                         double sigma, int pictureWidth, int pictureHeight, const PixelRect& area);

}  // namespace muvra::platform
