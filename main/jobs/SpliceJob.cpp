/*
 * Turns the splice job's JSON into plain records. load() reads the file and passes the parsed
 * value to decode(), which hands each nested object to its own small reader. The readers check
 * shape and types only, so a segment with a senseless mix of keys passes here and is turned down
 * when the splicer uses it.
 */
#include "jobs/SpliceJob.hpp"

#include "base/JsonDecode.hpp"
#include "platform/files/InputFile.hpp"

namespace muvra {

namespace {

using decode::Json;

SpliceStillJob readStill(const Json& json) {
  const Json& object = decode::object(json, "still");
  return {decode::string(object, "image"), decode::number(object, "durationMs"),
          decode::string(object, "output")};
}

SpliceVideoSegment readVideoSegment(const Json& json) {
  const Json& object = decode::object(json, "video segment");
  // The values fill the record by position, and several neighbours share a type, so this order
  // must follow the struct's fields: a swap would still compile.
  return {decode::optionalString(object, "path"),       decode::optionalNumber(object, "fromMs"),
          decode::optionalNumber(object, "toMs"),       decode::optionalString(object, "image"),
          decode::optionalNumber(object, "durationMs"), decode::optionalNumber(object, "blankMs")};
}

SpliceVideoJob readCamera(const Json& json) {
  const Json& object = decode::object(json, "camera");
  return {decode::string(object, "output"),
          decode::list<SpliceVideoSegment>(object, "segments", readVideoSegment),
          decode::optionalInteger(object, "width"), decode::optionalInteger(object, "height")};
}

SpliceAudioSegment readAudioSegment(const Json& json) {
  const Json& object = decode::object(json, "audio segment");
  // Positional too, in the order of SpliceAudioSegment.
  return {decode::optionalString(object, "path"), decode::optionalNumber(object, "fromMs"),
          decode::optionalNumber(object, "toMs"), decode::optionalNumber(object, "silenceMs")};
}

SpliceAudioJob readAudio(const Json& json) {
  const Json& object = decode::object(json, "audio track");
  return {decode::string(object, "output"),
          decode::list<SpliceAudioSegment>(object, "segments", readAudioSegment)};
}

}  // namespace

SpliceJob SpliceJob::decode(const nlohmann::json& json) {
  const Json& object = decode::object(json, "the splice job");
  SpliceJob job;
  job.width = decode::integer(object, "width");
  job.height = decode::integer(object, "height");
  // A missing or null key leaves the stills unset, which the splicer treats as an empty list.
  if (auto it = object.find("stills"); it != object.end() && !it->is_null())
    job.stills = decode::list<SpliceStillJob>(object, "stills", readStill);
  job.camera = decode::optionalRecord<SpliceVideoJob>(object, "camera", readCamera);
  job.audio = decode::list<SpliceAudioJob>(object, "audio", readAudio);
  return job;
}

SpliceJob SpliceJob::load(const std::string& path) {
  // The size limit is passed to the reader, ahead of any parsing.
  return decode(decode::parse(platform::readInputFile(path, platform::kJobFileLimit)));
}

}  // namespace muvra
