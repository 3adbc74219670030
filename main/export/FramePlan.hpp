#pragma once

#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "platform/image/Image.hpp"

// Where one frame's base (the screen, the stage, the black of a frame without a screen) comes from, band
// by band, decided before a pixel is drawn. The plan is a plain value made by functions without side
// effects from the frame's geometry; the composer walks it on a canvas. Rectangles are in frame pixels
// and every one the plan hands out to be converted lies on even rows and columns, so that it converts to
// 4:2:0 on its own.
namespace muvra {

// What a frame's plan is made from. The spans point into the stage and must outlive the plan's making.
struct FrameGeometry {
  platform::PixelRect bounds;  // the canvas, at the origin
  // Rows of a band, drawn and converted at once; the canvas's height for a screen drawn whole.
  int bandRows = 0;
  // Where a screen that a sink may take straight from its video's planes lands; absent without one.
  std::optional<platform::PixelRect> landing;
  // Where the screen may show (the stage's screen box, else the canvas): around it the stage's still.
  platform::PixelRect live;
  // For each row of the frame, the card mask's longest opaque run; empty without a stage.
  std::span<const std::pair<int, int>> opaqueRuns;
  // The even rows from the first to the last that the card is opaque on; {0, 0} without.
  std::pair<int, int> opaqueRows;
  std::span<const platform::PixelRect> layers;   // what the layers over the base may change
  std::span<const platform::PixelRect> covered;  // what may lie over a stretched screen, or change it
  std::span<const platform::PixelRect> hidden;   // what the camera hides: nothing is drawn under it
};

// A part of a band (whole rows, whole columns of them) drawn on the canvas: in order, what is drawn
// there, what is converted at once and what waits for the layers above to be converted.
struct PlannedPart {
  platform::PixelRect area;
  std::vector<platform::PixelRect> base;   // drawn: within the live area, outside what is hidden
  std::vector<platform::PixelRect> still;  // show the stage's still
  // Converted as they are drawn, in order; those showing the still are taken from its conversion.
  struct Conversion {
    platform::PixelRect area;
    bool still = false;
    bool operator==(const Conversion&) const = default;
  };
  std::vector<Conversion> convert;
  std::vector<platform::PixelRect> waiting;  // converted once the layers are drawn
};

// Rows of a band taken at once: the parts of them that take the stretched screen straight from the
// planes, and the parts between them that are drawn.
struct PlannedRows {
  platform::PixelRect rows;
  std::vector<platform::PixelRect> stretched;
  std::vector<PlannedPart> parts;
};

// A band, taken in rows: in more than one where a stretched screen's landing or the card's opaque rows
// start or end within it on an even row, as the screen may show alone on those of its rows.
struct PlannedBand {
  platform::PixelRect band;
  std::vector<PlannedRows> rows;
};

struct FramePlan {
  std::vector<PlannedBand> bands;  // from the top, covering the canvas
};

// The plan of a frame of this geometry.
FramePlan planFrame(const FrameGeometry& geometry);

// The plan of a part of a band drawn whole (as when a sink turns the stretched screen down).
PlannedPart planPart(const FrameGeometry& geometry, const platform::PixelRect& part);

// The even columns of `rows` where a stretched screen may show alone: within its landing on all the
// rows and, with a stage, where the card is opaque; empty where there are none, or without a landing.
platform::PixelRect stretchedSpan(const FrameGeometry& geometry, const platform::PixelRect& rows);

// The parts of `bounds` around `inner` (empty, or within it), the non-empty ones: above, left, right
// and below; `bounds` whole when `inner` is empty.
std::vector<platform::PixelRect> partsAround(const platform::PixelRect& bounds,
                                             const platform::PixelRect& inner);

}  // namespace muvra
