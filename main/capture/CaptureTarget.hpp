#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "host/Output.hpp"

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

}  // namespace muvra
