#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/Geometry.hpp"
#include "platform/ScreenService.hpp"

// The windows a person may pick in window mode, front to back, from the screen-capture service's list
// of on-screen windows (the one "list-windows" reads).
namespace muvra::WindowList {

struct Entry {
  uint32_t id = 0;       // the window number
  platform::Rect frame;  // Cocoa global space
  int32_t pid = 0;       // the owner's process
  std::string label;     // the owner's name, or owner + " · " + the window's name
  bool operator==(const Entry&) const = default;
};

// The candidates now, front-most first; none when the window list cannot be had.
std::vector<Entry> list();

// The candidates among windows of the list (front to back): ordinary windows (layer 0) of other
// processes than `ownPid`, more than 40 points wide and high.
std::vector<Entry> entries(const std::vector<platform::WindowInfo>& windows, int32_t ownPid);

}  // namespace muvra::WindowList
