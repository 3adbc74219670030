#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/Output.hpp"
#include "platform/Geometry.hpp"
#include "platform/ScreenCaptureStream.hpp"
#include "platform/ScreenService.hpp"

namespace muvra {

// What to capture: a whole display, a window, or an area of a display. Any `kind` text decodes; the
// resolution refuses the ones it does not know.
struct CaptureTarget {
  // The area in points local to the display, origin top-left, y down.
  struct Rect {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;
    bool operator==(const Rect&) const = default;

    static Rect decode(const nlohmann::json& json);
    Payload encode() const;
  };

  std::string kind;
  std::optional<uint32_t> displayId;
  std::optional<uint32_t> windowId;
  std::optional<Rect> rect;

  bool operator==(const CaptureTarget&) const = default;

  // Throws DecodeError when `kind` is missing, a field has the wrong type, or `rect` lacks a number.
  static CaptureTarget decode(const nlohmann::json& json);
  // Only the fields that are present; never null.
  Payload encode() const;
};

// Why a target cannot be resolved; what() is the text the client receives.
class CaptureTargetError : public std::runtime_error {
 public:
  enum class Kind { displayNotFound, windowNotFound, invalid };

  // "Display 7 not found"
  static CaptureTargetError displayNotFound(uint32_t displayId);
  // "Window 7 not found. It may have been closed"
  static CaptureTargetError windowNotFound(uint32_t windowId);
  // "Invalid capture target: " + reason
  static CaptureTargetError invalid(const std::string& reason);

  Kind kind() const { return kind_; }
  // The display or window id of the not-found cases, 0 for invalid.
  uint32_t id() const { return id_; }
  // The reason of an invalid target, "" for the others.
  const std::string& reason() const { return reason_; }

 private:
  CaptureTargetError(Kind kind, uint32_t id, std::string reason, const std::string& message);

  Kind kind_;
  uint32_t id_;
  std::string reason_;
};

// The captured region in Cocoa global space (points, origin bottom-left of the first screen, y up) at
// the moment of the call. It holds plain values only, so it can be copied anywhere and called from any
// thread any number of times.
using CursorFrame = std::function<platform::Rect()>;

// A target checked against what can be captured right now, made only by resolve().
struct ResolvedTarget {
  platform::CaptureFilter filter;  // what the stream or screenshot shows
  int pixelWidth = 0;              // the output picture
  int pixelHeight = 0;
  std::optional<platform::Rect> sourceRect;  // an area's crop: display points, origin top-left
  double scale = 1;                          // pixels per point of the target's screen
  CursorFrame cursorFrame;                   // where the captured region lies now

  // Fetches the shareable content (its failure, the time limit's included, passes unchanged) and
  // resolves the target against it, leaving the windows of `excluding` out of display and area
  // captures. Throws CaptureTargetError when the target is malformed or names nothing on screen.
  static ResolvedTarget resolve(const CaptureTarget& target, const std::vector<uint32_t>& excluding = {});

  // Resolution against content already fetched; resolve() is this after the fetch.
  static ResolvedTarget resolve(const CaptureTarget& target, const std::vector<uint32_t>& excluding,
                                const platform::ShareableContent& content);

  // The stream settings that follow from the target: the picture size and the crop of an area. The
  // rest stays at its defaults for the caller to complete.
  platform::StreamConfiguration configuration() const;

  // A display's or an area's region, fixed at resolution.
  static CursorFrame displayCursorFrame(platform::Rect frame);
  static CursorFrame areaCursorFrame(platform::Rect frame);
  // A window's current frame, or `fallback` (its frame at resolution) once the window is gone.
  static CursorFrame windowCursorFrame(uint32_t windowId, platform::Rect fallback);
};

}  // namespace muvra
