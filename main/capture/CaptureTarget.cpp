/*
 * Turns a client's JSON description of a display, an area or a window into what a capture needs: a
 * filter, a picture size in pixels, an optional crop and a function that tells where the region
 * lies. Decoding checks only the shape of the request; resolution checks it against the displays
 * and windows that exist and refuses it with a text for the client. Two coordinate systems meet
 * here: requests and crops count y down from the top-left, while cursor frames use Cocoa's global
 * space with y up.
 */
#include "capture/CaptureTarget.hpp"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>

#include "base/JsonDecode.hpp"
#include "capture/Screens.hpp"
#include "services/Enumerate.hpp"

namespace muvra {

// The braces evaluate left to right, so with several bad fields the error names the first in the
// order x, y, width, height. Ranges are not checked here; resolve() does that for the sizes.
CaptureTarget::Rect CaptureTarget::Rect::decode(const nlohmann::json& json) {
  const auto& object = decode::object(json, "\"rect\"");
  return Rect{decode::number(object, "x"), decode::number(object, "y"), decode::number(object, "width"),
              decode::number(object, "height")};
}

Payload CaptureTarget::Rect::encode() const {
  return Payload{{"x", x}, {"y", y}, {"width", width}, {"height", height}};
}

// Fields that the kind does not use are decoded all the same, so a wrongly typed `rect` fails even
// a display target. Once decoded, resolve() ignores them.
CaptureTarget CaptureTarget::decode(const nlohmann::json& json) {
  const auto& object = decode::object(json, "the target");
  CaptureTarget target;
  target.kind = decode::string(object, "kind");
  target.displayId = decode::optionalUInt32(object, "displayId");
  target.windowId = decode::optionalUInt32(object, "windowId");
  target.rect = decode::optionalRecord<Rect>(object, "rect", Rect::decode);
  return target;
}

Payload CaptureTarget::encode() const {
  Payload payload = {{"kind", kind}};
  if (displayId) payload["displayId"] = *displayId;
  if (windowId) payload["windowId"] = *windowId;
  if (rect) payload["rect"] = rect->encode();
  return payload;
}

CaptureTargetError::CaptureTargetError(Kind kind, uint32_t id, std::string reason, const std::string& message)
    : std::runtime_error(message), kind_(kind), id_(id), reason_(std::move(reason)) {}

CaptureTargetError CaptureTargetError::displayNotFound(uint32_t displayId) {
  return CaptureTargetError(Kind::displayNotFound, displayId, "",
                            "Display " + std::to_string(displayId) + " not found");
}

CaptureTargetError CaptureTargetError::windowNotFound(uint32_t windowId) {
  return CaptureTargetError(Kind::windowNotFound, windowId, "",
                            "Window " + std::to_string(windowId) + " not found. It may have been closed");
}

CaptureTargetError CaptureTargetError::invalid(const std::string& reason) {
  return CaptureTargetError(Kind::invalid, 0, reason, "Invalid capture target: " + reason);
}

namespace {

using platform::Rect;

// A whole count of pixels, at most `limit`; negative counts give 0. Only a client's absurd numbers
// reach the limit.
int pixelCount(double value, int limit, const std::string& what) {
  // Written as a negation so that NaN, which fails every comparison, is refused too. The check has
  // to precede the cast, because converting a double outside int's range is undefined.
  if (!(value <= limit)) throw CaptureTargetError::invalid(what + " too large");
  return value > 0 ? static_cast<int>(value) : 0;
}

// Whole pixels of a display: points times scale, rounded.
int displayPixels(double points, double scale, const std::string& what) {
  // Odd results are kept: 1365 points at scale 1.25 are 1706.25, which gives 1706 pixels, and 1707
  // points at scale 1 stay 1707.
  return pixelCount(std::round(points * scale), INT_MAX, what);
}

// Areas and windows get even sizes, at least 2, which the encoder needs.
int evenPixels(double points, double scale, const std::string& what) {
  // Rounds half the size and doubles it: 101 points at scale 1.5 are 151.5 pixels, half is 75.75,
  // rounded 76, so 152. The limit is halved as well, so the doubling cannot overflow.
  return std::max(2, 2 * pixelCount(std::round(points * scale * 0.5), INT_MAX / 2, what));
}

// A client's number as a person reads it: 1.5, 1000000000, 1e+300.
std::string shown(double value) {
  // Ten significant digits with sign, point and exponent fit well within 32 characters.
  char text[32];
  std::snprintf(text, sizeof text, "%.10g", value);
  return text;
}

std::string size(double width, double height) { return shown(width) + " x " + shown(height); }

// The pointer leads into `content` and is valid only as long as that list is; nullptr means no
// display has the id.
const platform::DisplayInfo* findDisplay(const platform::ShareableContent& content, uint32_t id) {
  auto found = std::find_if(content.displays.begin(), content.displays.end(),
                            [id](const platform::DisplayInfo& display) { return display.id == id; });
  return found == content.displays.end() ? nullptr : &*found;
}

const platform::WindowInfo* findWindow(const platform::ShareableContent& content, uint32_t id) {
  auto found = std::find_if(content.windows.begin(), content.windows.end(),
                            [id](const platform::WindowInfo& window) { return window.id == id; });
  return found == content.windows.end() ? nullptr : &*found;
}

platform::CaptureFilter displayFilter(uint32_t displayId, std::vector<uint32_t> excluded) {
  platform::CaptureFilter filter;
  filter.kind = platform::CaptureFilter::Kind::display;
  filter.displayId = displayId;
  filter.excludedWindowIds = std::move(excluded);
  return filter;
}

}  // namespace

ResolvedTarget ResolvedTarget::resolve(const CaptureTarget& target, const std::vector<uint32_t>& excluding) {
  // The fetched content is a temporary that lives until the inner call returns, so the result may
  // hold copies of its values but no pointers into it.
  return resolve(target, excluding, Enumerate::shareableContent());
}

ResolvedTarget ResolvedTarget::resolve(const CaptureTarget& target, const std::vector<uint32_t>& excluding,
                                       const platform::ShareableContent& content) {
  // Excluded windows in the content's order; numbers that match no window drop out silently.
  std::vector<uint32_t> excluded;
  // Because the loop runs over the content, an id repeated in `excluding` is still added once for
  // its window.
  for (const auto& window : content.windows) {
    if (std::find(excluding.begin(), excluding.end(), window.id) != excluding.end())
      excluded.push_back(window.id);
  }

  ResolvedTarget resolved;
  // Kinds are compared exactly, so "Display" with a capital ends in the unknown-kind error.
  if (target.kind == "display") {
    if (!target.displayId) throw CaptureTargetError::invalid("display needs displayId");
    const auto* display = findDisplay(content, *target.displayId);
    if (!display) throw CaptureTargetError::displayNotFound(*target.displayId);
    Screens::Info screen = Screens::info(display->id);
    // Moving the list is fine, since at most one branch runs and nothing reads it afterwards.
    resolved.filter = displayFilter(display->id, std::move(excluded));
    resolved.pixelWidth = displayPixels(double(display->width), screen.scale, "display");
    resolved.pixelHeight = displayPixels(double(display->height), screen.scale, "display");
    resolved.scale = screen.scale;
    resolved.cursorFrame = displayCursorFrame(screen.frame);
  } else if (target.kind == "area") {
    // The request itself is checked before the display is looked up, so a malformed area is
    // reported as invalid even when its display does not exist either.
    if (!target.displayId || !target.rect)
      throw CaptureTargetError::invalid("area needs displayId and a rect");
    const CaptureTarget::Rect& rect = *target.rect;
    // Two points a side at least: the picture's even pixel size is never below 2 x 2.
    if (!(rect.width >= 2) || !(rect.height >= 2)) {
      throw CaptureTargetError::invalid("the area is too small (" + size(rect.width, rect.height) +
                                        " points; at least 2 x 2)");
    }
    const auto* display = findDisplay(content, *target.displayId);
    if (!display) throw CaptureTargetError::displayNotFound(*target.displayId);
    // Nothing of a display lies beyond it: such an area is a client's mistake, refused before any
    // file or capture is opened for it.
    if (rect.width > double(display->width) || rect.height > double(display->height)) {
      throw CaptureTargetError::invalid("the area (" + size(rect.width, rect.height) +
                                        " points) is larger than display " + std::to_string(display->id) +
                                        " (" + size(double(display->width), double(display->height)) + ")");
    }
    Screens::Info screen = Screens::info(display->id);
    // Converts the area to Cocoa's space by measuring its bottom edge up from the screen's. On a
    // screen at y 0 and 900 points high, an area at y 100 and 300 high gets y = 0 + 900 - 400 =
    // 500.
    Rect area{screen.frame.x + rect.x, screen.frame.y + screen.frame.height - (rect.y + rect.height),
              rect.width, rect.height};
    resolved.filter = displayFilter(display->id, std::move(excluded));
    resolved.pixelWidth = evenPixels(rect.width, screen.scale, "area");
    resolved.pixelHeight = evenPixels(rect.height, screen.scale, "area");
    // The crop keeps the client's own coordinates, local to the display with y down; only the
    // cursor frame uses the converted rectangle.
    resolved.sourceRect = Rect{rect.x, rect.y, rect.width, rect.height};
    resolved.scale = screen.scale;
    resolved.cursorFrame = areaCursorFrame(area);
  } else if (target.kind == "window") {
    if (!target.windowId) throw CaptureTargetError::invalid("window needs windowId");
    const auto* window = findWindow(content, *target.windowId);
    if (!window) throw CaptureTargetError::windowNotFound(*target.windowId);
    const Rect& frame = window->frame;
    // A window carries no display id here, so its scale is looked up from where its frame lies.
    double scale = Screens::scale(frame);
    resolved.filter.kind = platform::CaptureFilter::Kind::window;
    resolved.filter.windowId = window->id;
    resolved.pixelWidth = evenPixels(frame.width, scale, "window");
    resolved.pixelHeight = evenPixels(frame.height, scale, "window");
    resolved.scale = scale;
    // The fallback is flipped once here because a CursorFrame answers in Cocoa's space, unlike the
    // frame in the content.
    resolved.cursorFrame = windowCursorFrame(window->id, Screens::flip(frame));
  } else {
    throw CaptureTargetError::invalid("unknown kind " + target.kind);
  }
  return resolved;
}

// The picture size is in pixels but the crop is in points: an area of 400 x 300 points at scale 2
// gives a picture of 800 x 600 with a crop of 400 x 300. For displays and windows the crop stays
// empty.
platform::StreamConfiguration ResolvedTarget::configuration() const {
  platform::StreamConfiguration configuration;
  configuration.width = pixelWidth;
  configuration.height = pixelHeight;
  configuration.sourceRect = sourceRect;
  return configuration;
}

CursorFrame ResolvedTarget::displayCursorFrame(Rect frame) {
  return [frame] { return frame; };
}

CursorFrame ResolvedTarget::areaCursorFrame(Rect frame) {
  return [frame] { return frame; };
}

// Looks the window up at each call, so the answer follows a window that is moved or resized, while
// the pixel size stays as resolved. It captures the id and not the WindowInfo, which belongs to
// content that may be gone by then.
CursorFrame ResolvedTarget::windowCursorFrame(uint32_t windowId, Rect fallback) {
  return [windowId, fallback] { return Screens::windowFrame(windowId).value_or(fallback); };
}

}  // namespace muvra
