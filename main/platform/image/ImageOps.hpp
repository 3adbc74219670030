#pragma once

#include "platform/Geometry.hpp"
#include "platform/image/Image.hpp"

// Operations of the compositor on premultiplied pictures. Coordinates are continuous, y down: pixel
// (i, j) covers [i, i + 1) × [j, j + 1), so its centre is (i + 0.5, j + 0.5). Arithmetic is on the
// sRGB-encoded bytes, rounded to nearest. Sizes that must match and do not give std::invalid_argument;
// degenerate amounts (an opacity ≤ 0, a blur ≤ 0, NaN) change nothing.
namespace muvra::platform {

// x' = xx·x + xy·y + x0, y' = yx·x + yy·y + y0.
struct Affine {
  double xx = 1, xy = 0, x0 = 0;
  double yx = 0, yy = 1, y0 = 0;

  static Affine translation(double dx, double dy) { return {1, 0, dx, 0, 1, dy}; }
  static Affine scaling(double sx, double sy) { return {sx, 0, 0, 0, sy, 0}; }
  // This transform, then `next`.
  Affine then(const Affine& next) const;
  Point apply(Point p) const { return {xx * p.x + xy * p.y + x0, yx * p.x + yy * p.y + y0}; }
  bool operator==(const Affine&) const = default;
};

// Sets every pixel of the view to `colour`.
void fill(ImageView target, Rgba colour);

// A copy resized to width × height (stretched): area averaging when both sides shrink and one of
// them to less than half, bilinear otherwise. An empty size gives an empty picture.
Image scaled(ConstImageView source, int width, int height);
// The same written into `target`, resized to its size; nothing for an empty target.
void scaleInto(ConstImageView source, ImageView target);
// Whether scaleInto() scales `source` to width × height bilinearly, so that any part of the result can
// be made on its own with scaleWindowInto() (else it averages, or the source is too small to sample).
bool scalesBilinearly(ConstImageView source, int width, int height);
bool scalesBilinearly(int sourceWidth, int sourceHeight, int width, int height);
// The part `window` of `source` resized to width × height, the same bytes as that part of scaleInto()'s
// whole, into `target` of the window's size; for sizes that scalesBilinearly() accepts.
void scaleWindowInto(ConstImageView source, int width, int height, const PixelRect& window, ImageView target);

// Each block of fx × fy pixels averaged into one, rounded to nearest: a shrink by whole blocks. The
// sides are whole multiples of the factors, which are 1...63 (else std::invalid_argument); a plane's
// target has the blocks' count.
Image averageBlocks(ConstImageView source, int fx, int fy);
void averageBlocks(ConstBytePlane source, int fx, int fy, BytePlane target);

// `source` clamped to its extent (its edge pixels repeated without limit) and drawn through `transform`
// onto a new width × height picture, bilinear: every pixel of the result is covered. An empty source or
// a transform that cannot be inverted gives a transparent picture.
Image warped(ConstImageView source, const Affine& transform, int width, int height);

// Source over target, pixel for pixel (equal sizes), the source weakened by `opacity` (0...1):
// out = s·o + t·(1 − a_s·o).
void compositeOver(ConstImageView source, ImageView target, double opacity = 1);

// Draws `source` over `target` through `transform` (source coordinates to target coordinates), with
// bilinear sampling, area-averaged first where the transform shrinks. Upright placements (scales,
// mirrors, moves) cover exactly the placed rectangle: edges on whole pixels stay hard, others are
// weighted by coverage. Turned ones fade into transparency at the edges. The target view clips.
void draw(ConstImageView source, ImageView target, const Affine& transform, double opacity = 1);
// The same, stretching the whole source over `into` (target coordinates).
void draw(ConstImageView source, ImageView target, const Rect& into, double opacity = 1);

// Where the mask is 1 `input` shows, where it is 0 `background`, in between a mix; the result replaces
// `background`. All three views have the same size. `alpha` reads the mask's alpha; `luminance` the
// Rec. 709 luma of its colour (a white-on-black matte).
enum class MaskChannel { alpha, luminance };
void blendWithMask(ConstImageView input, ConstImageView mask, ImageView background,
                   MaskChannel channel = MaskChannel::alpha);
// The same into `out`, which may be the input or the background (the same pixels of them).
void blendWithMask(ConstImageView input, ConstImageView mask, ConstImageView background, ImageView out,
                   MaskChannel channel = MaskChannel::alpha);

// Gaussian blur of standard deviation `sigma` (pixels). Only pixels inside `area` change; they see
// their neighbours around it, and the view's edge pixels extend beyond the view (nothing darkens at
// the edges).
void gaussianBlur(ImageView image, const PixelRect& area, double sigma);

// Square cells of `cell` pixels, one with its top-left corner at `origin`, each filled with the average
// of its pixels (inside the view). Only pixels inside `area` change; a cell cut by the area's border
// still averages the whole cell. Cells of one pixel or less change nothing.
void pixelate(ImageView image, const PixelRect& area, double cell, Point origin);

// Moves every colour towards (saturation < 1) or away from (> 1) its Rec. 709 grey; 1 leaves it.
void saturate(ImageView image, double saturation);

// Runs every later operation on its caller's thread alone, for a process that works on several pictures
// at once on threads of its own: the operations' own worker threads would only wait for work, spinning.
// Process-wide.
void runOnCallingThreads();

// Converts straight colour to premultiplied, and back (a pixel of alpha 0 becomes 0, 0, 0, 0).
void premultiply(ImageView image);
void unpremultiply(ImageView image);

}  // namespace muvra::platform
