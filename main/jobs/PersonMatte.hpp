#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "platform/image/Image.hpp"
#include "platform/matte/PersonSegmenter.hpp"

// The person matte of one camera frame of the "cutout" job: the segmenter's low-resolution mask brought
// to the picture's resolution along its edges, limited to the mask's largest region (widened and
// softened), cut to the kept square, pushed through a steep ramp that makes its edge crisp, and steadied
// by 40 % of the matte written for the previous frame. Mattes are side × side bytes, 0 black (no
// person) to 255 white, row 0 the top.
namespace muvra {

// A mask byte of at least this counts as a person in the region search.
inline constexpr std::uint8_t kPersonThreshold = 40;

// The largest region of person bytes (4-neighbours; of equal regions the one whose first pixel comes
// first in memory order): mask width × height bytes, 255 on it and 0 elsewhere. Nothing when no byte
// counts as a person.
std::optional<std::vector<std::uint8_t>> largestRegion(const platform::PersonMask& mask);

// The matte as written into the previous output frame. One per job run.
class MatteSmoother {
 public:
  const std::vector<std::uint8_t>* previous() const { return previous_ ? &*previous_ : nullptr; }
  void update(std::vector<std::uint8_t> written) { previous_ = std::move(written); }

 private:
  std::optional<std::vector<std::uint8_t>> previous_;
};

// The ramp (c − 0.5) / 0.35 held to 0...1: 0.5 and below give 0, 0.85 and above 1.
double matteRamp(double value);

// The matte of `frame` over `square` (side × side pixels of the frame, top-left based). Black without a
// mask, and wherever the square lies beyond the frame; the smoother's previous matte, when there is
// one, makes 40 % of a matte with a mask.
std::vector<std::uint8_t> personMatte(platform::ConstImageView frame,
                                      const std::optional<platform::PersonMask>& mask,
                                      const platform::PixelRect& square, const MatteSmoother& smoother);

}  // namespace muvra
