#pragma once

#include "platform/image/Image.hpp"

namespace muvra::platform {

// `source` stretched over `target` with bilinear sampling, pixel centres mapped onto pixel centres and
// the edge pixels extended (OpenCV's INTER_LINEAR placement). Positions and weights are in 1/128 of a
// pixel, and the sums are integers rounded to nearest, so every machine and every path (SSE2 or plain)
// gives the same bytes. Both views need at least two pixels a side; empty targets are left alone.
void scaleBilinear(ConstImageView source, ImageView target);

}  // namespace muvra::platform
