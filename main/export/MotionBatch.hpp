#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace muvra {

// A motion batch file, written by the desktop application while an export runs: motion frames that it
// painted onto a few large pictures (the sheets), and where each of them lies on its sheet and on the
// output canvas. The file must be complete once it exists under its name: the exporter reads it then.
struct MotionBatch {
  // One motion frame: the rows [sheetY, sheetY + height) of its sheet, from the sheet's left edge,
  // drawn unscaled with its top-left corner at (x, y) of the output canvas.
  struct Place {
    std::int64_t sheet = 0;  // position in `sheets`
    double sheetY = 0;       // pixels from the sheet's top
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;
  };

  std::vector<std::string> sheets;  // picture paths
  std::vector<Place> frames;

  // Every key is required; keys not declared are ignored. Throws DecodeError naming the key at fault,
  // e.g. `frame 3: key "sheetY" is missing`.
  static MotionBatch decode(const nlohmann::json& json);
  // Throws the errors of platform::readInputFile ("Cannot read <path>: <reason>", ...), or DecodeError.
  static MotionBatch load(const std::string& path);
};

}  // namespace muvra
