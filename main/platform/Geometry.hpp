/*
 * Plain values that carry no coordinate space, so callers must track which one applies.
 */
#pragma once

namespace muvra::platform {

struct Point {
  double x = 0;
  double y = 0;
  bool operator==(const Point&) const = default;
};

struct Size {
  double width = 0;
  double height = 0;
  bool operator==(const Size&) const = default;
};

struct Rect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  // Exact comparison: a NaN member makes even identical rectangles unequal.
  bool operator==(const Rect&) const = default;
};

}  // namespace muvra::platform
