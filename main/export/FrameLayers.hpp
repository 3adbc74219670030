#pragma once

#include <climits>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "export/ExportJob.hpp"
#include "export/GlassKernel.hpp"
#include "platform/Geometry.hpp"
#include "platform/image/Image.hpp"
#include "platform/image/ImageOps.hpp"

// The pixel work of the export frame loop. Positions are top-left based, as in the job; rectangles and
// moves take the job's doubles unrounded.
namespace muvra {

// The whole pixels that a rectangle touches; empty for an empty or non-finite one. Held to ±2^30 so
// that absurd positions cannot overflow.
platform::PixelRect outerPixels(const platform::Rect& rect);

// The common part of two rectangles; empty (0 × 0 at the origin) when there is none.
platform::Rect intersection(const platform::Rect& a, const platform::Rect& b);

// A rectangle grown by `margin` pixels on every side.
platform::PixelRect grown(const platform::PixelRect& rect, int margin);

// The smallest rectangle holding both; `a` when `b` is empty.
platform::PixelRect united(const platform::PixelRect& a, const platform::PixelRect& b);

// Copies pixels between views of the same size.
void copyPixels(platform::ConstImageView source, platform::ImageView target);

// Draws the part `cut` of `source` (what of it lies on the source) through `transform` onto `target`:
// nothing of the source outside the cut shows, and nothing lands outside the whole pixels that the
// transformed cut touches. An empty cut draws nothing.
void drawCut(platform::ConstImageView source, const platform::Rect& cut, platform::ImageView target,
             const platform::Affine& transform);

// Sets `target` to the cut drawn as drawCut draws it, transparent wherever nothing lands. A cut and
// a landing place on whole pixels (the usual case: the screen shown whole, or an integral crop on an
// integral card) cost one copy or one resize.
void placeCut(platform::ConstImageView source, const platform::Rect& cut, platform::ImageView target,
              const platform::Affine& transform);
// Whether placeCut() draws the cut by rows (a copy, a bilinear scale, or nothing), so that drawing it
// band by band costs no more than drawing it whole.
bool placesByRows(platform::ConstImageView source, const platform::Rect& cut,
                  const platform::Affine& transform);

// Where placeCut() lands the cut upright on whole pixels by a copy or a bilinear scale, as it does the
// usual screen, for a source of `bounds` (at the origin): the source pixels it reads and the frame
// pixels it covers. Empty otherwise.
struct WholePlacement {
  platform::PixelRect from;
  platform::PixelRect at;
};
WholePlacement wholePlacement(const platform::PixelRect& bounds, const platform::Rect& cut,
                              const platform::Affine& transform);

// Splits `band` (whole rows of a frame, starting and ending on even rows) into the parts that the
// areas `layers` (in frame pixels) leave alone, added to `now`, and those they meet, added to `later`:
// columns widened to even ones, so that each part converts to 4:2:0 on its own.
void splitBand(const platform::PixelRect& band, std::span<const platform::PixelRect> layers,
               std::vector<platform::PixelRect>& now, std::vector<platform::PixelRect>& later);

// The columns [first, second) where `mask` is opaque on every row from `top` to before `bottom`: of
// each row's longest opaque run; first ≥ second where there are none.
std::pair<int, int> opaqueRun(platform::ConstImageView mask, int top, int bottom);

// A mask's alpha cut into runs along its rows, made once for a mask that serves many frames, so that
// blending through it copies where the mask is opaque and skips where it is transparent.
class MaskRuns {
 public:
  MaskRuns() = default;
  explicit MaskRuns(platform::ConstImageView mask);

  // platform::blendWithMask(input, mask, background) with the mask given at construction; all three of
  // its size. The same pixels, in a fraction of the time for the usual card with soft edges.
  void blend(platform::ConstImageView input, platform::ConstImageView mask,
             platform::ImageView background) const;
  // `target` set to `backdrop` and then blended as blend() does, copying the backdrop only where the
  // mask does not hide it. All four of the mask's size; only `area` of them.
  void blendOver(platform::ConstImageView input, platform::ConstImageView mask,
                 platform::ConstImageView backdrop, platform::ImageView target,
                 const platform::PixelRect& area = {0, 0, INT_MAX, INT_MAX}) const;
  // The same where `target` already holds the input wherever the mask is not transparent.
  void blendUnder(platform::ConstImageView mask, platform::ConstImageView backdrop,
                  platform::ImageView target,
                  const platform::PixelRect& area = {0, 0, INT_MAX, INT_MAX}) const;

 private:
  struct Run {
    int y = 0;
    int x = 0;
    int width = 0;
    bool opaque = false;  // else partly transparent; fully transparent runs are not kept
  };
  std::vector<Run>::const_iterator firstRunOf(int row) const;

  std::vector<Run> runs_;
};

// Pixels that one composer keeps from mask to mask and frame to frame: a mask's effect picture is made
// in them, not in fresh memory (a strong blur's at 4K is several megabytes, each page of it a page fault
// when new). Grows to the largest part asked for; a part holds whatever its last user left there.
class MaskBuffer {
 public:
  // width × height pixels of the buffer, valid until the next call.
  platform::ImageView part(int width, int height);

 private:
  platform::Image pixels_;
};

// Applies one mask to the screen picture in place: its effect through its shape (`maskImages`
// [mask.image] with its top-left corner at (mask.x, mask.y)), weakened by its alpha. Only the pixels the
// mask can change are computed: the shape's box, or the whole picture for an inverted mask. Masks with
// an alpha ≤ 0 or a shape outside the list change nothing; so do blurs and pixel cells of an amount
// ≤ 0. A mask's glass refracts its effect within the glass rectangle when `glassKernel` is there, the
// mask is not inverted and the glass's lens and material are in the list; otherwise it is left out.
// The effect picture is made in `buffer` when one is given.
void applyMask(const ExportMask& mask, std::span<const std::shared_ptr<const platform::Image>> maskImages,
               platform::ImageView screen, const GlassKernel* glassKernel = nullptr,
               MaskBuffer* buffer = nullptr);
// The part of a screen of `bounds` that applyMask() reads or changes for the mask; empty for a mask that
// changes nothing.
platform::PixelRect maskReach(const ExportMask& mask,
                              std::span<const std::shared_ptr<const platform::Image>> maskImages,
                              const platform::PixelRect& bounds, const GlassKernel* glassKernel = nullptr);

}  // namespace muvra
