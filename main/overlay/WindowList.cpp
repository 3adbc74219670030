/*
 * Fetches the on-screen windows and reduces them to pickable entries: list() takes the snapshot
 * and entries() filters, converts and labels it in the given order.
 */
#include "overlay/WindowList.hpp"

#include <unistd.h>

#include <cmath>
#include <exception>

#include "base/Output.hpp"
#include "capture/Screens.hpp"
#include "services/Enumerate.hpp"

namespace muvra::WindowList {

std::vector<Entry> entries(const std::vector<platform::WindowInfo>& windows, int32_t ownPid) {
  std::vector<Entry> list;
  for (const auto& window : windows) {
    if (window.layer != 0 || window.pid == ownPid) continue;
    platform::Rect bounds = Screens::standardised(window.frame);
    // An infinite side would pass the size test below; NaN would fail it anyway.
    if (!std::isfinite(bounds.width) || !std::isfinite(bounds.height)) continue;
    if (!(bounds.width > 40 && bounds.height > 40)) continue;
    std::string owner = window.appName.value_or("");
    const std::string& name = window.title;
    // Owner "Files" with title "Files" or none gives "Files"; title "Notes" gives "Files · Notes".
    std::string label = name.empty() || name == owner ? owner : owner + " \u00B7 " + name;
    list.push_back(Entry{window.id, Screens::flip(bounds), window.pid, std::move(label)});
  }
  return list;
}

std::vector<Entry> list() {
  try {
    return entries(Enumerate::shareableContent().windows, static_cast<int32_t>(::getpid()));
  } catch (const std::exception& error) {
    log(std::string("no windows to pick: ") + error.what());
    return {};
  }
}

}  // namespace muvra::WindowList
