#include "export/GlassRefraction.hpp"

#include <algorithm>
#include <cmath>

#include "platform/image/ImageOps.hpp"
#include "platform/image/StoredPicture.hpp"

namespace muvra {

namespace {

using platform::Affine;
using platform::ConstImageView;
using platform::Image;
using platform::PixelRect;

MuvraGlassPicture glassPicture(const Image& image, const PixelRect& at) {
  return {image.data(), at.x, at.y, image.width(), image.height(), image.stride()};
}

}  // namespace

PixelRect centresIn(const platform::Rect& rect) {
  // Written as a negated test so that a NaN side is refused together with zero and negative ones.
  if (!(rect.width > 0 && rect.height > 0)) return {};
  // Pixel i lies in the rectangle when its centre does: x ≤ i + 0.5 < x + width.
  auto edge = [](double v) { return std::clamp(std::ceil(v - 0.5), -1.0e9, 1.0e9); };
  // With x = 10.2 and width 3 the edges are ceil(9.7) = 10 and ceil(12.7) = 13, which gives pixels
  // 10, 11 and 12.
  const double left = edge(rect.x), top = edge(rect.y);
  const double right = edge(rect.x + rect.width), bottom = edge(rect.y + rect.height);
  // NaN fails here as well.
  if (!(right > left && bottom > top)) return {};
  // The clamp to ±1e9 keeps each edge, and each difference of at most 2e9, within an int.
  return {int(left), int(top), int(right - left), int(bottom - top)};
}

std::array<double, 3> dispersion(double strength) {
  return {-0.857 * strength, -strength, -1.143 * strength};
}

namespace {

int marginOf(const std::array<double, 3>& offsets) {
  // Narrowed to float exactly as in refract, so the margin is computed from the same values the
  // kernel receives.
  const float strengths[3] = {float(offsets[0]), float(offsets[1]), float(offsets[2])};
  return muvraGlassMargin(strengths);
}

}  // namespace

PixelRect refractionReach(const platform::Rect& rect, const std::array<double, 3>& offsets) {
  const PixelRect box = centresIn(rect);
  // With a negative margin refract copies the box without running the kernel, so nothing is added
  // around it.
  const int margin = std::max(marginOf(offsets), 0);
  if (box.empty()) return box;
  return {box.x - margin, box.y - margin, box.width + 2 * margin, box.height + 2 * margin};
}

Refraction refract(ConstImageView image, ConstImageView lens, const std::array<double, 3>& offsets,
                   const GlassKernel& kernel, const platform::Rect& rect) {
  Refraction glass;
  glass.box = centresIn(rect).intersected(image.bounds());
  if (glass.box.empty()) return glass;
  const PixelRect& box = glass.box;
  const float strengths[3] = {float(offsets[0]), float(offsets[1]), float(offsets[2])};
  const int margin = marginOf(offsets);
  // The kernel's region of interest: the box grown by the margin, no larger than a picture may be (a
  // strong glass over a large rectangle reaches far beyond the frame), else refused.
  const PixelRect around{box.x - margin, box.y - margin, box.width + 2 * margin, box.height + 2 * margin};
  if (margin >= 0 && !lens.empty() && box.width < (1 << 28) / 4 &&
      std::uint64_t(around.width) * std::uint64_t(around.height) <= platform::kLargestPicture) {
    // The image clamped to its extent over the region of interest; the lens clamped, stretched over the
    // rectangle and clamped again around it.
    const Image source =
        platform::warped(image, Affine::translation(-around.x, -around.y), around.width, around.height);
    const PixelRect lensBox{box.x - 1, box.y - 1, box.width + 2, box.height + 2};
    const Image placedLens =
        platform::warped(lens,
                         Affine::scaling(rect.width / lens.width(), rect.height / lens.height())
                             .then(Affine::translation(rect.x - lensBox.x, rect.y - lensBox.y)),
                         lensBox.width, lensBox.height);
    glass.pixels = Image::unfilled(box.width, box.height);
    const MuvraGlassPicture picture = glassPicture(source, around);
    const MuvraGlassPicture lensPicture = glassPicture(placedLens, lensBox);
    const MuvraGlassOutput output{glass.pixels.data(), box.x,      box.y,
                                  box.width,           box.height, glass.pixels.stride()};
    if (kernel.entry()(&picture, &lensPicture, strengths, &output) == 0) return glass;
  }
  // A refusal shows the image unchanged.
  glass.pixels = Image::copyOf(image.region(box));
  return glass;
}

Refraction refract(ConstImageView image, ConstImageView lens, double strength, const GlassKernel& kernel,
                   const platform::Rect& rect) {
  return refract(image, lens, dispersion(strength), kernel, rect);
}

}  // namespace muvra
