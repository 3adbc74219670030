/*
 * Reads a SelectJob from a JSON object, taking mode as text without checking its value and leaving
 * the other three fields empty when they are absent.
 */
#include "overlay/SelectJob.hpp"

#include "base/JsonDecode.hpp"

namespace muvra {

SelectJob SelectJob::decode(const nlohmann::json& json) {
  const auto& object = decode::object(json, "\"select\"");
  SelectJob job;
  job.mode = decode::string(object, "mode");
  job.action = decode::optionalString(object, "action");
  job.lastArea = decode::optionalRecord<CaptureTarget>(object, "lastArea", CaptureTarget::decode);
  job.preset = decode::optionalRecord<CaptureTarget>(object, "preset", CaptureTarget::decode);
  return job;
}

}  // namespace muvra
