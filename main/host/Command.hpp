#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "capture/CaptureTarget.hpp"
#include "overlay/SelectJob.hpp"

namespace muvra {

// One input line of the long-running mode. Each command reads only the fields it needs.
struct Command {
  std::string cmd;
  std::optional<int64_t> id;
  std::optional<bool> request;
  std::optional<uint32_t> displayId;
  std::optional<CaptureTarget> target;
  std::optional<std::string> output;
  std::optional<SelectJob> select;
  std::optional<bool> systemAudio;
  std::optional<std::string> micDeviceId;
  std::optional<std::string> cameraDeviceId;
  std::optional<std::vector<uint32_t>> excludeWindowIds;
  std::optional<double> x;
  std::optional<double> y;
  std::optional<std::string> action;
  std::optional<double> durationMs;

  // Decodes one trimmed line; throws DecodeError when it is not exactly one JSON object of this shape.
  static Command decode(std::string_view line);
};

}  // namespace muvra
