#pragma once

#include <optional>
#include <string>

#include "capture/CaptureTarget.hpp"

namespace muvra {

// The `select` object of the "select" command. Any `mode` text decodes: "window", "area" and "display"
// pick those; the overlay draws any other like display mode and never answers a target for it.
struct SelectJob {
  std::string mode;
  std::optional<std::string> action;      // the confirm label; "Capture" when absent
  std::optional<CaptureTarget> lastArea;  // the starting area when there is no preset
  std::optional<CaptureTarget> preset;    // the starting selection, answered on its own after 1.5 s

  static SelectJob decode(const nlohmann::json& json);
};

}  // namespace muvra
