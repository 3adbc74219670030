/*
 * Turns a frame's geometry into a plan of rectangles without touching a pixel. planFrame() walks
 * the canvas downward in bands, cuts each band into runs of rows and hands them to planRows().
 * That asks stretchedSpan() which columns a scaled screen may fill alone, and gives the columns
 * left over to planPart(), which sorts them by what is drawn and by when it can be converted. The
 * functions share no state beyond the geometry passed in.
 */
#include "export/FramePlan.hpp"

#include <algorithm>
#include <array>
#include <climits>

#include "export/FrameLayers.hpp"

namespace muvra {

using platform::PixelRect;

namespace {

// The columns where the mask of the rows' opaque `runs` is opaque on every row from `top` to before
// `bottom`, narrowed to even ones; first ≥ second where there are none.
std::pair<int, int> evenOpaqueColumns(std::span<const std::pair<int, int>> runs, int top, int bottom) {
  int left = 0, right = INT_MAX;
  for (int y = top; y < bottom; ++y) {
    const auto [from, to] = runs[static_cast<std::size_t>(y)];
    left = std::max(left, from), right = std::min(right, to);
  }
  // The left edge rounds up and the right one down, so the result stays inside the common run:
  // rows opaque on [3, 12) and [5, 11) share [5, 11), which becomes [6, 10).
  return {left + left % 2, right - right % 2};
}

// The part of `area` within the live area, and the parts around it.
void besideLive(const FrameGeometry& geometry, const PixelRect& area, std::vector<PixelRect>& live,
                std::vector<PixelRect>& still) {
  const PixelRect inLive = area.intersected(geometry.live);
  if (!inLive.empty()) live.push_back(inLive);
  // With no overlap inLive is empty and partsAround() returns the area whole, so all of it shows
  // the still.
  for (const PixelRect& around : partsAround(area, inLive)) still.push_back(around);
}

PlannedRows planRows(const FrameGeometry& geometry, const PixelRect& rows) {
  PlannedRows planned{rows, {}, {}};
  if (const PixelRect span = stretchedSpan(geometry, rows); !span.empty()) {
    std::vector<PixelRect> coveredParts;
    // The covered parts are dropped here on purpose: they come back as gaps between the stretched
    // parts and are drawn by planPart() below.
    splitBand(span, geometry.covered, planned.stretched, coveredParts);
  }
  // The first column not yet planned; the walk relies on stretched parts running from left to
  // right. In rows 1920 wide with one at [200, 1700), the drawn parts are [0, 200) and [1700,
  // 1920).
  int x = rows.x;
  for (const PixelRect& part : planned.stretched) {
    if (part.x > x) planned.parts.push_back(planPart(geometry, {x, rows.y, part.x - x, rows.height}));
    x = part.x + part.width;
  }
  if (rows.x + rows.width > x)
    planned.parts.push_back(planPart(geometry, {x, rows.y, rows.x + rows.width - x, rows.height}));
  return planned;
}

}  // namespace

std::vector<PixelRect> partsAround(const PixelRect& bounds, const PixelRect& inner) {
  if (inner.empty()) return {bounds};
  const int right = inner.x + inner.width, bottom = inner.y + inner.height;
  // The parts above and below take the full width, those at the sides only the inner height, so
  // none overlap.
  std::vector<PixelRect> parts;
  for (const PixelRect& around :
       {PixelRect{bounds.x, bounds.y, bounds.width, inner.y - bounds.y},
        PixelRect{bounds.x, inner.y, inner.x - bounds.x, inner.height},
        PixelRect{right, inner.y, bounds.x + bounds.width - right, inner.height},
        PixelRect{bounds.x, bottom, bounds.width, bounds.y + bounds.height - bottom}})
    if (!around.empty()) parts.push_back(around);
  return parts;
}

PixelRect stretchedSpan(const FrameGeometry& geometry, const PixelRect& rows) {
  if (!geometry.landing) return {};
  const PixelRect landed = rows.intersected(*geometry.landing);
  // The landing has to span all the rows, and an odd number of rows cannot be converted to 4:2:0
  // on its own.
  if (landed.y != rows.y || landed.height != rows.height || rows.height % 2 != 0) return {};
  int left = landed.x, right = landed.x + landed.width;
  if (!geometry.opaqueRuns.empty()) {
    const auto [from, to] = evenOpaqueColumns(geometry.opaqueRuns, rows.y, rows.y + rows.height);
    left = std::max(left, from), right = std::min(right, to);
  }
  // Needed for the landing's own edges, which may be odd: [101, 900) becomes [102, 900).
  left += left % 2, right -= right % 2;
  if (right <= left) return {};
  return {left, rows.y, right - left, rows.height};
}

PlannedPart planPart(const FrameGeometry& geometry, const PixelRect& part) {
  PlannedPart planned{part, {}, {}, {}, {}};
  std::vector<PixelRect> live;
  besideLive(geometry, part, live, planned.still);
  for (const PixelRect& area : live) {
    if (geometry.hidden.empty()) {
      planned.base.push_back(area);
      continue;
    }
    std::vector<PixelRect> unseen;
    splitBand(area, geometry.hidden, planned.base, unseen);
  }
  std::vector<PixelRect> now;
  // A second split of the same part, independent of what is drawn: pixels that a layer meets are
  // still drawn as base, but converting them now would miss the layer.
  splitBand(part, geometry.layers, now, planned.waiting);
  for (const PixelRect& area : now) {
    std::vector<PixelRect> inLive, around;
    besideLive(geometry, area, inLive, around);
    for (const PixelRect& drawn : inLive) planned.convert.push_back({drawn, false});
    for (const PixelRect& still : around) planned.convert.push_back({still, true});
  }
  return planned;
}

FramePlan planFrame(const FrameGeometry& geometry) {
  FramePlan plan;
  const int width = geometry.bounds.width, height = geometry.bounds.height;
  // bandRows has to be positive for this loop to advance; the last band may be shorter.
  for (int top = 0; top < height; top += geometry.bandRows) {
    const int bottom = std::min(top + geometry.bandRows, height);
    PlannedBand band{{0, top, width, bottom - top}, {}};
    int from = top;
    if (const std::optional<PixelRect>& landing = geometry.landing) {
      std::array<int, 4> edges{landing->y, landing->y + landing->height, geometry.opaqueRows.first,
                               geometry.opaqueRows.second};
      // Sorted so that the cuts only move downward.
      std::sort(edges.begin(), edges.end());
      for (const int edge : edges) {
        // Skips duplicates, edges outside the band and the {0, 0} of a frame without opaque rows.
        // Band [0, 64) with a landing on [10, 50) and opaque rows [20, 90) is cut at 10, 20 and
        // 50. An odd edge makes no cut, so the rows around it are drawn instead of stretched.
        if (edge <= from || edge >= bottom || edge % 2 != 0) continue;
        band.rows.push_back(planRows(geometry, {0, from, width, edge - from}));
        from = edge;
      }
    }
    band.rows.push_back(planRows(geometry, {0, from, width, bottom - from}));
    plan.bands.push_back(std::move(band));
  }
  return plan;
}

}  // namespace muvra
