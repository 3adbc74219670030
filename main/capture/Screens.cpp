/*
 * Answers each question from a fresh reading of the platform's screen service. The lookups by
 * display and by overlap take one list and derive the height from it, so the frames and the height
 * they are flipped with belong to the same reading. Window lookups tidy the service's bounds first
 * and flip them only when the Cocoa form is asked for.
 */
#include "capture/Screens.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include "base/Output.hpp"
#include "platform/ScreenService.hpp"

namespace muvra::Screens {
namespace {

using platform::Rect;
using platform::ScreenInfo;

std::vector<ScreenInfo> currentScreens() { return platform::ScreenService::slot().get()->screens(); }

double heightOfFirst(const std::vector<ScreenInfo>& screens) {
  return screens.empty() ? 0 : standardised(screens.front().frame).height;
}

// Its own inverse for a fixed h: with h 900, y 100 and height 200 give y 600, and flipping that
// gives 100 again.
Rect flipWith(double h, const Rect& rect) {
  Rect r = standardised(rect);
  return Rect{r.x, h - (r.y + r.height), r.width, r.height};
}

// Area of the overlap of two standardised rectangles; 0 when they do not meet.
double overlap(const Rect& a, const Rect& b) {
  double width = std::min(a.x + a.width, b.x + b.width) - std::max(a.x, b.x);
  double height = std::min(a.y + a.height, b.y + b.height) - std::max(a.y, b.y);
  // Both extents are tested before multiplying, since rectangles apart on both axes would
  // otherwise give a positive product of two negatives.
  return width > 0 && height > 0 ? width * height : 0;
}

}  // namespace

// The origin moves before the sign changes: x 10 with width -4 becomes x 6 with width 4.
Rect standardised(Rect r) {
  if (r.width < 0) {
    r.x += r.width;
    r.width = -r.width;
  }
  if (r.height < 0) {
    r.y += r.height;
    r.height = -r.height;
  }
  return r;
}

Info info(uint32_t displayId) {
  auto screens = currentScreens();
  double h = heightOfFirst(screens);
  for (const auto& screen : screens) {
    if (screen.displayId == displayId) return Info{flipWith(h, screen.frame), screen.scale};
  }
  log("no NSScreen matches display " + std::to_string(displayId) + " \u2014 cursor coordinates may be off");
  // The first screen is the main one: it holds the menu bar's place on this desktop.
  if (screens.empty()) return Info{Rect{}, 1};
  return Info{flipWith(h, screens.front().frame), screens.front().scale};
}

Rect flip(const Rect& rect) { return flipWith(primaryHeight(), rect); }

platform::Point flip(platform::Point point) { return platform::Point{point.x, primaryHeight() - point.y}; }

double scale(const Rect& quartz) {
  auto screens = currentScreens();
  if (screens.empty()) return 1;
  double h = heightOfFirst(screens);
  Rect cocoa = flipWith(h, quartz);
  const ScreenInfo* best = &screens.front();
  double bestArea = overlap(flipWith(h, best->frame), cocoa);
  for (size_t i = 1; i < screens.size(); ++i) {
    double area = overlap(flipWith(h, screens[i].frame), cocoa);
    // Strictly greater, so equal areas, or no overlap at all, keep the earlier screen.
    if (area > bestArea) {
      best = &screens[i];
      bestArea = area;
    }
  }
  return best->scale;
}

double primaryHeight() { return heightOfFirst(currentScreens()); }

std::optional<Rect> windowBounds(uint32_t windowId) {
  auto bounds = platform::ScreenService::slot().get()->windowBounds(windowId);
  if (!bounds) return std::nullopt;
  return standardised(*bounds);
}

std::optional<Rect> windowFrame(uint32_t windowId) {
  auto bounds = windowBounds(windowId);
  if (!bounds) return std::nullopt;
  return flip(*bounds);
}

}  // namespace muvra::Screens
