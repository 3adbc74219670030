#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "export/ExportJob.hpp"
#include "export/FramePlan.hpp"
#include "export/FrameSink.hpp"
#include "export/ScreenRows.hpp"
#include "platform/image/Image.hpp"

// Composing one frame's base on its canvas: the screen's crop placed over the screen area, and the walk
// of the frame's plan that draws each part and hands it to the sink as soon as it holds its final pixels.
namespace muvra {

// A frame's crop of the screen, stretched over the screen area independently in x and y.
class ScreenPlacement {
 public:
  ScreenPlacement(const ExportCrop& crop, const platform::Rect& screenArea);

  // A crop of nothing shows nothing: transparent pixels.
  bool cropsNothing() const { return cropsNothing_; }
  const platform::Rect& cut() const { return cut_; }
  // From the screen onto a target whose top-left pixel is `origin` of the frame.
  platform::Affine placement(platform::Point origin) const;
  // Draws the screen into `target` at `origin`. With `rows`, the screen is converted by parts: first the
  // part that the target's scale reads, and two more pixels each way (all of it where `byRows` is false).
  void draw(const platform::Image& screen, ScreenRows* rows, bool byRows, platform::ImageView target,
            platform::Point origin) const;

 private:
  ExportCrop crop_;
  platform::Rect screenArea_;
  platform::Rect cut_;
  bool cropsNothing_;
};

// Walks a frame's plan on its canvas. Each part is drawn through the callers' drawing (the base where
// the plan draws, the stage's still where it shows) and converted by the sink into the frame's prepared
// picture at once, except the parts that wait for the layers. Parts the plan takes from the screen's
// planes are offered to the sink first; a sink that turns the first one down gets the rest drawn.
class FrameComposer {
 public:
  using Draw = std::function<void(const platform::PixelRect&)>;

  // `prepared` is the frame's prepared picture, null until the sink starts it.
  FrameComposer(FrameSink& sink, platform::ConstImageView frame,
                std::shared_ptr<const platform::PreparedVideo>& prepared);

  // Draws the base of `geometry`'s plan; `stretched` is the screen that the plan's landing is of (null
  // without a landing), `stillPrepared` the still's conversion. Sets `stretchedTaken` once the sink takes
  // a stretched part. Gives the parts that wait for the layers, in order.
  std::vector<platform::PixelRect> drawBase(const FrameGeometry& geometry,
                                            const platform::StretchedYuv420* stretched,
                                            const platform::PreparedVideo* stillPrepared, const Draw& base,
                                            const Draw& still, std::atomic<bool>& stretchedTaken);
  // Converts parts that hold their final pixels.
  void convert(std::span<const platform::PixelRect> parts);

 private:
  void drawPart(const PlannedPart& part, const platform::PreparedVideo* stillPrepared, const Draw& base,
                const Draw& still, std::vector<platform::PixelRect>& waiting);

  FrameSink& sink_;
  platform::ConstImageView frame_;
  std::shared_ptr<const platform::PreparedVideo>& prepared_;
};

}  // namespace muvra
