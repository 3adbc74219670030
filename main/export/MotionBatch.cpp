/*
 * Decodes a motion batch from JSON, sheets before frames, and stops at the first error with a
 * DecodeError. load reads the file under the job file limit and passes the parsed value to decode,
 * which can also be called on its own.
 */
#include "export/MotionBatch.hpp"

#include "base/JsonDecode.hpp"
#include "platform/files/InputFile.hpp"

namespace muvra {

namespace {

using Json = nlohmann::json;

// Returns a reference into `object`, which must outlive its use. A null value counts as a missing
// key.
const Json& requiredList(const Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) throw DecodeError(std::string("key \"") + key + "\" is missing");
  if (!it->is_array()) throw DecodeError(std::string("\"") + key + "\" is not a list");
  return *it;
}

MotionBatch::Place readPlace(const Json& object) {
  MotionBatch::Place place;
  place.sheet = decode::integer(object, "sheet");
  place.sheetY = decode::number(object, "sheetY");
  place.x = decode::number(object, "x");
  place.y = decode::number(object, "y");
  place.width = decode::number(object, "width");
  place.height = decode::number(object, "height");
  return place;
}

}  // namespace

MotionBatch MotionBatch::decode(const Json& json) {
  if (!json.is_object()) throw DecodeError("the motion batch is not an object");
  MotionBatch batch;
  for (const Json& sheet : requiredList(json, "sheets")) {
    if (!sheet.is_string()) throw DecodeError("an element of \"sheets\" is not text");
    batch.sheets.push_back(sheet.get<std::string>());
  }
  const Json& frames = requiredList(json, "frames");
  batch.frames.reserve(frames.size());
  for (std::size_t i = 0; i < frames.size(); ++i) {
    const std::string where = "frame " + std::to_string(i);
    if (!frames[i].is_object()) throw DecodeError(where + " is not an object");
    // readPlace's errors know only the key, so the frame's position, counted from 0, is put in
    // front here.
    try {
      batch.frames.push_back(readPlace(frames[i]));
    } catch (const DecodeError& error) {
      throw DecodeError(where + ": " + error.what());
    }
  }
  return batch;
}

MotionBatch MotionBatch::load(const std::string& path) {
  // Before `::` the name decode can only mean the namespace; the outer call is the member
  // function.
  return decode(decode::parse(platform::readInputFile(path, platform::kJobFileLimit)));
}

}  // namespace muvra
