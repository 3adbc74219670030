/*
 * Places the screen's crop on a frame's canvas and walks the frame's plan, drawing parts and
 * passing them to the sink. ScreenPlacement turns the crop into a transform and reports the screen
 * rows a target needs before drawing. FrameComposer draws each part before the sink converts it,
 * since conversion reads the canvas. Parts under layers come back from drawBase(), and the caller
 * passes them to convert() once their pixels are final.
 */
#include "export/FrameComposer.hpp"

#include <algorithm>
#include <cmath>

#include "export/FrameLayers.hpp"
#include "platform/image/ImageOps.hpp"

namespace muvra {

using platform::PixelRect;

// The negated test makes a NaN size count as an empty crop too.
ScreenPlacement::ScreenPlacement(const ExportCrop& crop, const platform::Rect& screenArea)
    : crop_(crop),
      screenArea_(screenArea),
      cut_{crop.x, crop.y, crop.width, crop.height},
      cropsNothing_(!(crop.width > 0 && crop.height > 0)) {}

// Divides by the crop's size, so it needs a crop that is not empty. With crop x 100 and width 800,
// area x 50 and width 400, and origin 0, screen x 300 becomes 200, then 100, then 150.
platform::Affine ScreenPlacement::placement(platform::Point origin) const {
  return platform::Affine::translation(-crop_.x, -crop_.y)
      .then(platform::Affine::scaling(screenArea_.width / crop_.width, screenArea_.height / crop_.height))
      .then(platform::Affine::translation(screenArea_.x - origin.x, screenArea_.y - origin.y));
}

void ScreenPlacement::draw(const platform::Image& screen, ScreenRows* rows, bool byRows,
                           platform::ImageView target, platform::Point origin) const {
  if (cropsNothing_) {
    platform::fill(target, platform::Rgba{});
    return;
  }
  if (rows) {
    // Screen pixels per frame pixel. With crop y 0, area y 20, a ratio of 2 and a target 64 high
    // at 120, the rows run from 198 to 330, margins included.
    const double rowsEach = crop_.height / screenArea_.height, columnsEach = crop_.width / screenArea_.width;
    const double top = std::floor(crop_.y + (origin.y - screenArea_.y) * rowsEach) - 2;
    const double bottom = std::ceil(crop_.y + (origin.y + target.height() - screenArea_.y) * rowsEach) + 2;
    const double left = std::floor(crop_.x + (origin.x - screenArea_.x) * columnsEach) - 2;
    const double right = std::ceil(crop_.x + (origin.x + target.width() - screenArea_.x) * columnsEach) + 2;
    // NaN bounds fail these comparisons as well, so they ask for the whole screen.
    if (!byRows || !(top < bottom) || !(left < right)) {
      rows->needAll();
    } else {
      const auto held = [](double value) {
        // The clamp keeps the casts and the differences below within int.
        return static_cast<int>(std::clamp(value, -1.0, double(1 << 30)));
      };
      rows->need({held(left), held(top), held(right) - held(left), held(bottom) - held(top)});
    }
  }
  placeCut(screen, cut_, target, placement(origin));
}

FrameComposer::FrameComposer(FrameSink& sink, platform::ConstImageView frame,
                             std::shared_ptr<const platform::PreparedVideo>& prepared)
    : sink_(sink), frame_(frame), prepared_(prepared) {}

void FrameComposer::drawPart(const PlannedPart& part, const platform::PreparedVideo* stillPrepared,
                             const Draw& base, const Draw& still, std::vector<PixelRect>& waiting) {
  for (const PixelRect& area : part.base) base(area);
  for (const PixelRect& area : part.still) still(area);
  for (const PlannedPart::Conversion& conversion : part.convert)
    sink_.prepare(frame_, conversion.area, prepared_, conversion.still ? stillPrepared : nullptr);
  waiting.insert(waiting.end(), part.waiting.begin(), part.waiting.end());
}

std::vector<PixelRect> FrameComposer::drawBase(const FrameGeometry& geometry,
                                               const platform::StretchedYuv420* stretched,
                                               const platform::PreparedVideo* stillPrepared, const Draw& base,
                                               const Draw& still, std::atomic<bool>& stretchedTaken) {
  std::vector<PixelRect> waiting;
  // Rows whose stretched parts the sink took; it answers for the first part whether it takes any.
  bool refused = false;
  auto taken = [&](const PlannedRows& rows) {
    for (const PixelRect& part : rows.stretched) {
      // An empty list never reaches this, so `stretched` may be null then.
      if (!sink_.prepareStretched(*stretched, part, prepared_)) return false;
      stretchedTaken.store(true, std::memory_order_relaxed);
    }
    return true;
  };
  for (const PlannedBand& band : planFrame(geometry).bands) {
    if (refused) {
      // After a refusal, whole bands are planned afresh without the sink's stretching.
      drawPart(planPart(geometry, band.band), stillPrepared, base, still, waiting);
      continue;
    }
    for (const PlannedRows& rows : band.rows) {
      if (!refused && taken(rows)) {
        for (const PlannedPart& part : rows.parts) drawPart(part, stillPrepared, base, still, waiting);
        continue;
      }
      refused = true;
      // Only these rows are replanned, as earlier rows of the band are already done.
      drawPart(planPart(geometry, rows.rows), stillPrepared, base, still, waiting);
    }
  }
  return waiting;
}

void FrameComposer::convert(std::span<const PixelRect> parts) {
  for (const PixelRect& part : parts) sink_.prepare(frame_, part, prepared_, nullptr);
}

}  // namespace muvra
