#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/image/Image.hpp"

namespace muvra::platform {

// `source` stretched over `target` with bilinear sampling, pixel centres mapped onto pixel centres and
// the edge pixels extended (OpenCV's INTER_LINEAR placement). Positions and weights are in 1/128 of a
// pixel, and the sums are integers rounded to nearest, so every machine and every path (SSE2 or plain)
// gives the same bytes. Both views need at least two pixels a side; empty targets are left alone.
void scaleBilinear(ConstImageView source, ImageView target);

// The `window` of `source` stretched over fullWidth × fullHeight, the same bytes as that part of the
// whole: the target is the window's size and the window lies within the whole.
void scaleBilinear(ConstImageView source, int fullWidth, int fullHeight, const PixelRect& window,
                   ImageView target);

// Where the pixels along one side of a target sample the source: pixel i at (i + shift) × scale − 0.5 +
// bias source pixels from the first one's centre. A window of a stretch over a whole is {source side /
// whole side, window start + 0.5}; a bias places samples between the source's own (chroma of an odd
// start).
struct Sampling {
  double scale = 1;
  double shift = 0.5;
  double bias = 0;
  bool operator==(const Sampling&) const = default;
};
// A plane sampled bilinearly so, the edge pixels extended, in the same steps as above: with the samplings
// of a window of a stretch, each byte comes out as each channel of that window of a picture with the
// byte in all four.
void scaleBilinear(ConstBytePlane source, const Sampling& across, const Sampling& down, BytePlane target);

}  // namespace muvra::platform
