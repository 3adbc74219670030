/*
 * Computes a refracted picture pixel by pixel: the lens pixel gives a direction, and each colour
 * channel is sampled from the image at its own distance along it. All arguments and both pictures'
 * extents are checked before the first write, because the loops index memory without further
 * checks. Positions are in one common pixel space, and each picture's origin is subtracted when
 * its bytes are addressed.
 */
#include "platform/glass/RefractGlass.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace {

// Edges are 64-bit so that adding a size or margin to a 32-bit position cannot overflow.
struct Region {
  int64_t left, top, right, bottom;  // right and bottom exclusive
};

bool covers(const MuvraGlassPicture& picture, const Region& region) {
  return picture.pixels != nullptr && picture.width >= 0 && picture.height >= 0 &&
         picture.stride >= int64_t{picture.width} * 4 && picture.x <= region.left &&
         picture.y <= region.top && int64_t{picture.x} + picture.width >= region.right &&
         int64_t{picture.y} + picture.height >= region.bottom;
}

// Bilinear samples of a picture, never outside its region of interest.
class Sampler {
 public:
  Sampler(const MuvraGlassPicture& picture, const Region& region)
      : picture_(picture),
        minX_(float(region.left - picture.x)),
        minY_(float(region.top - picture.y)),
        maxX_(float(region.right - 1 - picture.x)),
        maxY_(float(region.bottom - 1 - picture.y)) {}

  // Channel `channel` at (x, y) of the common space, a pixel's centre being at its corner + 0.5.
  float at(float x, float y, int channel) const {
    // With the picture at x = 10, position 12.5 gives u = 2, exactly pixel 2, while 13.0 gives
    // 2.5, half of pixel 2 and half of pixel 3.
    const float u = std::clamp(x - 0.5f - float(picture_.x), minX_, maxX_);
    const float v = std::clamp(y - 0.5f - float(picture_.y), minY_, maxY_);
    const float u0 = std::floor(u), v0 = std::floor(v);
    const float fu = u - u0, fv = v - v0;
    const int x0 = int(u0), y0 = int(v0);
    // The neighbour is read only when it has weight, so a position clamped to the last column or
    // row does not reach past it.
    const int x1 = fu > 0 ? x0 + 1 : x0, y1 = fv > 0 ? y0 + 1 : y0;
    auto pixel = [&](int px, int py) {
      return float(picture_.pixels[py * picture_.stride + px * 4 + channel]);
    };
    const float top = pixel(x0, y0) + (pixel(x1, y0) - pixel(x0, y0)) * fu;
    const float bottom = pixel(x0, y1) + (pixel(x1, y1) - pixel(x0, y1)) * fu;
    return top + (bottom - top) * fv;
  }

 private:
  // Held by reference, so the picture must outlive the sampler.
  const MuvraGlassPicture& picture_;
  float minX_, minY_, maxX_, maxY_;
};

std::uint8_t byteOf(float value) { return std::uint8_t(std::clamp(std::lround(value), 0L, 255L)); }

}  // namespace

extern "C" int refractGlass(const MuvraGlassPicture* image, const MuvraGlassPicture* lens,
                            const float offsets[3], const MuvraGlassOutput* output) {
  if (image == nullptr || lens == nullptr || offsets == nullptr || output == nullptr) return -1;
  const MuvraGlassOutput& out = *output;
  if (out.width < 0 || out.height < 0 || (out.pixels == nullptr && out.width > 0 && out.height > 0))
    return -1;
  const int32_t margin = muvraGlassMargin(offsets);
  if (margin < 0) return -1;
  // An empty output succeeds before the pictures are checked for coverage.
  if (out.width == 0 || out.height == 0) return 0;
  // For an output at x = 100, 50 wide, with a largest offset of 10.5, the margin is 11 + 2 = 13
  // and the region spans 87 to 163. Directions are at most 1 long, so the lookups and their
  // bilinear neighbours fit inside.
  const Region interest{int64_t{out.x} - margin, int64_t{out.y} - margin, int64_t{out.x} + out.width + margin,
                        int64_t{out.y} + out.height + margin};
  const Region lensArea{int64_t{out.x} - 1, int64_t{out.y} - 1, int64_t{out.x} + out.width + 1,
                        int64_t{out.y} + out.height + 1};
  if (!covers(*image, interest) || !covers(*lens, lensArea)) return -1;

  const Sampler picture(*image, interest);
  for (int32_t j = 0; j < out.height; ++j) {
    std::uint8_t* target = out.pixels + j * out.stride;
    const std::uint8_t* shape =
        lens->pixels + (int64_t{out.y} + j - lens->y) * lens->stride + (int64_t{out.x} - lens->x) * 4;
    for (int32_t i = 0; i < out.width; ++i, target += 4, shape += 4) {
      // The lens's direction, from its colour without alpha, held to a length of 1 and weighted by alpha.
      const float alpha = shape[3];
      float dx = 0, dy = 0;
      // A fully transparent lens pixel keeps direction 0, which also avoids dividing by zero.
      if (alpha > 0) {
        // Dividing by alpha undoes the premultiplication: red 128 at alpha 128 is 255, giving a
        // direction of 1, which the alpha weight then brings to about 0.5.
        dx = (float(shape[0]) * 255.0f / alpha - 128.0f) / 127.0f;
        dy = (float(shape[1]) * 255.0f / alpha - 128.0f) / 127.0f;
        const float length = std::hypot(dx, dy);
        // A diagonal of (1, 1) has length 1.41 and is scaled by 0.71; red 0 gives -1.008 and is
        // held to -1 the same way.
        const float scale = (length > 1 ? 1 / length : 1.0f) * alpha / 255.0f;
        dx *= scale;
        dy *= scale;
      }
      const float x = float(out.x + i) + 0.5f, y = float(out.y + j) + 0.5f;
      const float red = picture.at(x + dx * offsets[0], y + dy * offsets[0], 0);
      const float gx = x + dx * offsets[1], gy = y + dy * offsets[1];
      const float green = picture.at(gx, gy, 1);
      const float opacity = picture.at(gx, gy, 3);
      const float blue = picture.at(x + dx * offsets[2], y + dy * offsets[2], 2);
      // Channels taken from different places may exceed the alpha of one of them: held to it.
      target[3] = byteOf(opacity);
      target[0] = std::min(byteOf(red), target[3]);
      target[1] = std::min(byteOf(green), target[3]);
      target[2] = std::min(byteOf(blue), target[3]);
    }
  }
  return 0;
}
