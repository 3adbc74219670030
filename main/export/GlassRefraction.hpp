#pragma once

#include <array>

#include "export/GlassKernel.hpp"
#include "platform/Geometry.hpp"
#include "platform/image/Image.hpp"

// The refraction of the export's three glass effects (a mask's glass, the camera's glass rim and its
// dome) through the glass kernel. Positions are top-left based, on the pixels of the picture refracted.
namespace muvra {

// What a glass shows: `pixels` for the box of whole pixels whose centres lie in the glass rectangle
// (and on the picture). Callers composite it over the unrefracted picture, so outside the box nothing
// changes.
struct Refraction {
  platform::Image pixels;
  platform::PixelRect box;
};

// The pixels whose centres lie in `rect`; empty for an empty or non-finite rectangle.
platform::PixelRect centresIn(const platform::Rect& rect);

// The offsets of a glass of strength `strength` pixels: (−0.857, −1, −1.143) × strength.
std::array<double, 3> dispersion(double strength);

// The pixels a glass over `rect` reads of the image it refracts: its box grown by the kernel's margin.
platform::PixelRect refractionReach(const platform::Rect& rect, const std::array<double, 3>& offsets);

// `image` bent behind `lens` (stretched over `rect`) with three offsets, one per colour channel. The
// image is clamped to its extent: the kernel's reads beyond it see its edge pixels. When the kernel
// refuses the call, the glass shows the image as it is.
Refraction refract(platform::ConstImageView image, platform::ConstImageView lens,
                   const std::array<double, 3>& offsets, const GlassKernel& kernel,
                   const platform::Rect& rect);

// The same with the offsets of the dispersion rule for `strength`.
Refraction refract(platform::ConstImageView image, platform::ConstImageView lens, double strength,
                   const GlassKernel& kernel, const platform::Rect& rect);

}  // namespace muvra
