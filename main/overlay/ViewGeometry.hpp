#pragma once

#include <algorithm>
#include <cmath>

#include "platform/Geometry.hpp"

// Rectangle arithmetic of the overlay's views, in points.
namespace muvra {

// Containment with the maximum edges left out, so that neighbouring rectangles never both contain a
// point.
inline bool contains(const platform::Rect& r, platform::Point p) {
  return p.x >= r.x && p.x < r.x + r.width && p.y >= r.y && p.y < r.y + r.height;
}

// Whether two rectangles share some area.
inline bool intersects(const platform::Rect& a, const platform::Rect& b) {
  return a.width > 0 && a.height > 0 && b.width > 0 && b.height > 0 && a.x < b.x + b.width &&
         b.x < a.x + a.width && a.y < b.y + b.height && b.y < a.y + a.height;
}

// Shrunk by dx on the left and right and dy at the top and bottom (grown for negative values).
inline platform::Rect insetBy(const platform::Rect& r, double dx, double dy) {
  return {r.x + dx, r.y + dy, r.width - 2 * dx, r.height - 2 * dy};
}

inline double maxX(const platform::Rect& r) { return r.x + r.width; }
inline double maxY(const platform::Rect& r) { return r.y + r.height; }
inline double midX(const platform::Rect& r) { return r.x + r.width / 2; }
inline double midY(const platform::Rect& r) { return r.y + r.height / 2; }

// The smallest rectangle with whole-number edges that contains `r`.
inline platform::Rect integral(const platform::Rect& r) {
  double x0 = std::floor(r.x);
  double y0 = std::floor(r.y);
  return {x0, y0, std::ceil(r.x + r.width) - x0, std::ceil(r.y + r.height) - y0};
}

// Each edge `k` of the way from one rectangle to another.
inline platform::Rect interpolate(const platform::Rect& from, const platform::Rect& to, double k) {
  return {from.x + (to.x - from.x) * k, from.y + (to.y - from.y) * k,
          from.width + (to.width - from.width) * k, from.height + (to.height - from.height) * k};
}

// To the nearest whole number, halves away from zero.
inline double rnd(double value) { return std::round(value); }

}  // namespace muvra
