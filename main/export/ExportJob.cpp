/*
 * Turns the JSON of an export job into typed records and answers the questions that are derived
 * from them. Loading reads the file, parses it and gives the root value to the decoder, which
 * fills the job through a reader function for each kind of record. Small lookup helpers tell
 * absent keys from faulty ones, and as a DecodeError travels outwards they put the place of the
 * fault before its text. Sizes, indexes and list lengths are taken as found, so the functions that
 * work on a decoded job have to cope with odd ones themselves. No state is kept between calls.
 */
#include "export/ExportJob.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <system_error>
#include <unordered_set>

#include "base/JsonDecode.hpp"
#include "platform/files/InputFile.hpp"

namespace muvra {

namespace {

using Json = nlohmann::json;

// Missing and null are the same: absent.
const Json* present(const Json& object, const char* key) {
  // The pointer leads into `object` itself, so it holds only while that JSON value lives
  // unchanged.
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return nullptr;
  return &*it;
}

std::string quoted(const char* key) { return std::string("\"") + key + "\""; }

// Runs `read`, putting `where` before the text of its DecodeError so that a nested fault says where it
// lies.
template <class Read>
auto inside(const std::string& where, Read&& read) -> decltype(read()) {
  // Nested calls build the path from the inside out: a camera dome without its scales throws `key
  // "scales" is missing`, which becomes `dome: key "scales" is missing` and then `camera: dome:
  // key "scales" is missing`. Exceptions of other types pass through untouched.
  try {
    return read();
  } catch (const DecodeError& error) {
    throw DecodeError(where + ": " + error.what());
  }
}

// A required key whose value must be of `type` (an object or an array).
const Json& required(const Json& object, const char* key, Json::value_t type) {
  const Json* value = present(object, key);
  // A null value ends here too, so it is reported as missing and not as being of the wrong type.
  if (!value) throw DecodeError("key " + quoted(key) + " is missing");
  if (value->type() != type) {
    throw DecodeError(quoted(key) + (type == Json::value_t::array ? " is not a list" : " is not an object"));
  }
  return *value;
}

// What `read` gives for a key that is present; absent otherwise.
template <class Read>
auto ifPresent(const Json& object, const char* key, Read&& read) -> std::optional<decltype(read())> {
  // Decides on presence alone; `read` looks the key up again and judges its value.
  if (!present(object, key)) return std::nullopt;
  return read();
}

template <class T>
T record(const Json& object, const char* key, T (*read)(const Json&)) {
  // Looked up outside `inside`, because the messages of `required` name the key already; only
  // faults within the record get the key put before them.
  const Json& value = required(object, key, Json::value_t::object);
  return inside(key, [&] { return read(value); });
}

// Optional covers absence only: `"glass": null` gives nothing, but `"glass": 5` still throws
// `"glass" is not an object`.
template <class T>
std::optional<T> optionalRecord(const Json& object, const char* key, T (*read)(const Json&)) {
  return ifPresent(object, key, [&] { return record(object, key, read); });
}

// A list of records; a fault in one names it as `element` and its position ("frame 3").
template <class T>
std::vector<T> list(const Json& object, const char* key, const char* element, T (*read)(const Json&)) {
  // An empty array is accepted and gives an empty vector. A job with no frames therefore decodes,
  // and it is Exporter::run that refuses it.
  const Json& value = required(object, key, Json::value_t::array);
  std::vector<T> out;
  out.reserve(value.size());
  for (std::size_t i = 0; i < value.size(); ++i) {
    // Positions count from 0, so the second audio clip is "audio clip 1".
    const std::string where = std::string(element) + " " + std::to_string(i);
    const Json& item = value[i];
    // Thrown outside `inside`, so `where` has to be put into the text by hand.
    if (!item.is_object()) throw DecodeError(where + " is not an object");
    out.push_back(inside(where, [&] { return read(item); }));
  }
  return out;
}

// An empty array stays distinct from an absent key here; orEmpty makes the two read alike.
template <class T>
std::optional<std::vector<T>> optionalList(const Json& object, const char* key, const char* element,
                                           T (*read)(const Json&)) {
  return ifPresent(object, key, [&] { return list(object, key, element, read); });
}

// The count is not checked: ExportMask::fillColour and ExportCameraDome::usable decide later what
// a list of another length means.
std::vector<double> numbers(const Json& object, const char* key) {
  const Json& value = required(object, key, Json::value_t::array);
  std::vector<double> out;
  out.reserve(value.size());
  for (const Json& item : value) out.push_back(decode::asNumber(item, "an element of " + quoted(key)));
  return out;
}

// Each record reads its fields in the order of the file format, so that of several faults the first
// is named.

// The rectangle keys "x", "y", "width", "height" of any record that has them.
template <class Rectangle>
void readRectangle(const Json& object, Rectangle& rect) {
  // A template because ExportCrop and ExportMaskGlass share these field names but no base type.
  // Zero and negative sizes pass; for a frame's crop, composeFrame tests them before dividing by
  // them.
  rect.x = decode::number(object, "x");
  rect.y = decode::number(object, "y");
  rect.width = decode::number(object, "width");
  rect.height = decode::number(object, "height");
}

ExportCrop readCrop(const Json& object) {
  ExportCrop crop;
  readRectangle(object, crop);
  return crop;
}

// An overlay image or a mask image: a picture file and nothing more.
template <class File>
File readPicture(const Json& object) {
  // Fills the aggregate by position, so `path` must stay the first member of both picture types.
  return {decode::string(object, "path")};
}

ExportOverlay readOverlay(const Json& object) {
  ExportOverlay overlay;
  overlay.image = decode::integer(object, "image");
  overlay.x = decode::number(object, "x");
  overlay.y = decode::number(object, "y");
  overlay.opacity = decode::number(object, "opacity");
  overlay.scale = decode::number(object, "scale");
  return overlay;
}

ExportMaskGlass readMaskGlass(const Json& object) {
  ExportMaskGlass glass;
  glass.lens = decode::integer(object, "lens");
  glass.material = decode::integer(object, "material");
  glass.rim = decode::number(object, "rim");
  readRectangle(object, glass);
  return glass;
}

ExportMask readMask(const Json& object) {
  ExportMask mask;
  mask.image = decode::integer(object, "image");
  mask.x = decode::number(object, "x");
  mask.y = decode::number(object, "y");
  mask.effect = decode::string(object, "effect");
  mask.inverted = decode::boolean(object, "inverted");
  mask.amount = decode::number(object, "amount");
  mask.color = numbers(object, "color");
  mask.alpha = decode::number(object, "alpha");
  mask.glass = optionalRecord(object, "glass", readMaskGlass);
  return mask;
}

ExportStage readStage(const Json& object) {
  ExportStage stage;
  stage.backdrop = decode::string(object, "backdrop");
  stage.mask = decode::string(object, "mask");
  stage.foreground = decode::optionalString(object, "foreground");
  // Required as soon as there is a stage, since composeFrame takes it as the screen area.
  stage.card = record(object, "card", readCrop);
  return stage;
}

ExportCameraGlass readCameraGlass(const Json& object) {
  ExportCameraGlass glass;
  glass.lens = decode::string(object, "lens");
  glass.faceMask = decode::string(object, "faceMask");
  glass.material = decode::string(object, "material");
  glass.rim = decode::number(object, "rim");
  return glass;
}

ExportCameraDome readCameraDome(const Json& object) {
  ExportCameraDome dome;
  dome.lens = decode::string(object, "lens");
  dome.light = decode::string(object, "light");
  dome.scales = numbers(object, "scales");
  dome.size = decode::number(object, "size");
  return dome;
}

ExportCameraCutout readCameraCutout(const Json& object) {
  ExportCameraCutout cutout;
  cutout.input = decode::string(object, "input");
  cutout.background = decode::string(object, "background");
  cutout.blur = decode::number(object, "blur");
  return cutout;
}

ExportCameraSource readCameraSource(const Json& object) {
  ExportCameraSource camera;
  camera.input = decode::string(object, "input");
  camera.mask = decode::string(object, "mask");
  // The three are independent of one another, and a job may carry them all at once.
  camera.glass = optionalRecord(object, "glass", readCameraGlass);
  camera.dome = optionalRecord(object, "dome", readCameraDome);
  camera.cutout = optionalRecord(object, "cutout", readCameraCutout);
  return camera;
}

ExportCameraFrame readCameraFrame(const Json& object) {
  ExportCameraFrame camera;
  camera.ms = decode::number(object, "ms");
  camera.rect = record(object, "rect", readCrop);
  camera.crop = record(object, "crop", readCrop);
  camera.mirror = decode::boolean(object, "mirror");
  camera.layer = decode::integer(object, "layer");
  return camera;
}

ExportMotion readMotion(const Json& object) {
  ExportMotion motion;
  motion.batch = decode::string(object, "batch");
  // Can't be checked yet: the length of the batch is known only once Exporter::gatherInputs has
  // loaded its file.
  motion.frame = decode::integer(object, "frame");
  return motion;
}

ExportFrame readFrame(const Json& object) {
  ExportFrame frame;
  frame.sourceMs = decode::optionalNumber(object, "sourceMs");
  // Required even in a frame without `sourceMs`, which makes no use of it.
  frame.crop = record(object, "crop", readCrop);
  frame.overlays = optionalList(object, "overlays", "overlay", readOverlay);
  frame.motion = optionalRecord(object, "motion", readMotion);
  frame.masks = optionalList(object, "masks", "mask", readMask);
  frame.camera = optionalRecord(object, "camera", readCameraFrame);
  return frame;
}

}  // namespace

std::array<double, 4> ExportMask::fillColour() const {
  // Three values do not count as a colour with full alpha; they give opaque black like any other
  // wrong count.
  if (color.size() != 4) return {0, 0, 0, 1};
  return {color[0], color[1], color[2], color[3]};
}

// Exporter::loadCamera and usesGlass both ask this, so a dome that is dropped does not cause the
// glass kernel to be looked for either.
bool ExportCameraDome::usable() const { return scales.size() == 3 && size > 0; }

std::size_t ExportFrame::overlaysBelowCamera() const {
  const std::size_t count = orEmpty(overlays).size();
  if (!camera) return count;
  // Must come before the cast, which would turn a negative layer into a huge count and put every
  // overlay below the camera. With 3 overlays, layer -1 gives 0, layer 2 gives 2 and layer 9 gives
  // 3. composeFrame splits its span at the result, so it must not exceed the count.
  if (camera->layer <= 0) return 0;
  return std::min(count, static_cast<std::size_t>(camera->layer));
}

ExportJob ExportJob::decode(const nlohmann::json& json) {
  if (!json.is_object()) throw DecodeError("the export job is not an object");
  ExportJob job;
  job.source = record(json, "source", &SourceSpec::decode);
  job.output = decode::string(json, "output");
  job.format = decode::string(json, "format");
  job.width = decode::integer(json, "width");
  job.height = decode::integer(json, "height");
  job.fps = decode::integer(json, "fps");
  job.bitrate = decode::optionalInteger(json, "bitrate");
  job.quality = decode::optionalNumber(json, "quality");
  job.audio = optionalList(json, "audio", "audio clip", &ExportAudioItem::decode);
  // The template argument is spelled out because `readPicture` takes only JSON, from which the
  // picture type can't be deduced.
  job.overlayImages = optionalList(json, "overlayImages", "overlay image", readPicture<ExportOverlayImage>);
  job.maskImages = optionalList(json, "maskImages", "mask image", readPicture<ExportMaskImage>);
  job.stage = optionalRecord(json, "stage", readStage);
  job.camera = optionalRecord(json, "camera", readCameraSource);
  // Read last, so a fault in the stage is reported before one in a frame.
  job.frames = list(json, "frames", "frame", readFrame);
  return job;
}

ExportJob ExportJob::load(const std::string& path) {
  // `decode(` is the static member and `decode::` the namespace: lookup of a name before `::`
  // ignores functions.
  return decode(decode::parse(platform::readInputFile(path, platform::kJobFileLimit)));
}

ExportSinkKind ExportJob::sinkKind() const {
  if (format == "gif") return ExportSinkKind::gif;
  if (format == "frames") return ExportSinkKind::grid;
  if (format == "png" || format == "jpg") return ExportSinkKind::image;
  return ExportSinkKind::mp4;
}

std::int64_t ExportJob::videoBitRate() const {
  // A bitrate of 0 or less is treated like an absent one.
  if (bitrate && *bitrate >= 1) return *bitrate;
  std::int64_t area = 0;
  std::int64_t product = 0;
  double rate;
  // The second product is tried only when the first fits in 64 bits. For 1920 × 1080 at 30 fps it
  // is 62208000, which gives 6220800 bits per second.
  if (!__builtin_mul_overflow(width, height, &area) && !__builtin_mul_overflow(area, fps, &product)) {
    rate = static_cast<double>(product) * 0.1;
  } else {
    // Sizes no encoder takes; they must still not overflow.
    rate = static_cast<double>(width) * static_cast<double>(height) * static_cast<double>(fps) * 0.1;
  }
  // Converting a double outside the 64-bit range to an integer is undefined, so the rate is first
  // held just inside that range, which ends near 9.22e18.
  return static_cast<std::int64_t>(std::clamp(std::trunc(rate), -9.0e18, 9.0e18));
}

double ExportJob::jpegQuality() const { return quality.value_or(0.9); }

std::int64_t ExportJob::gifFps() const { return std::max<std::int64_t>(fps, 1); }

bool ExportJob::usesGlass() const {
  // Looks at the job's camera alone, whether or not a frame shows it.
  if (camera && (camera->glass || (camera->dome && camera->dome->usable()))) return true;
  for (const ExportFrame& frame : frames) {
    for (const ExportMask& mask : orEmpty(frame.masks)) {
      // The presence of the record is enough; the mask's effect and alpha are not consulted.
      if (mask.glass) return true;
    }
  }
  return false;
}

std::vector<std::string> ExportJob::inputs() const {
  std::vector<std::string> paths;
  std::unordered_set<std::string> seen;
  auto add = [&](const std::string& path) {
    // The set only answers whether a path is new, while the vector keeps the order of first
    // mention. Paths are compared as text, so "a.png" and "./a.png" are both listed.
    if (seen.insert(path).second) paths.push_back(path);
  };
  for (const SourcePiece& piece : source.pieces) {
    add(piece.path);
    if (piece.image) add(*piece.image);
  }
  for (const ExportAudioItem& item : orEmpty(audio)) add(item.path);
  for (const ExportOverlayImage& picture : orEmpty(overlayImages)) add(picture.path);
  for (const ExportMaskImage& picture : orEmpty(maskImages)) add(picture.path);
  if (stage) {
    add(stage->backdrop);
    add(stage->mask);
    if (stage->foreground) add(*stage->foreground);
  }
  if (camera) {
    add(camera->input);
    add(camera->mask);
    // Added beside the camera's own video, not in place of it, because the exporter opens both.
    // The cutout's `background` is a mode and not a path.
    if (camera->cutout) add(camera->cutout->input);
    if (const auto& glass = camera->glass) {
      add(glass->lens);
      add(glass->faceMask);
      add(glass->material);
    }
    // Listed without asking usable(), so the files of a dome that will be dropped are named as
    // well.
    if (const auto& dome = camera->dome) {
      add(dome->lens);
      add(dome->light);
    }
  }
  // Frames commonly share a batch, and `add` reduces the repeats to one entry.
  // Exporter::motionBatch checks the sheets of a batch against the output when it loads them.
  for (const ExportFrame& frame : frames) {
    if (frame.motion) add(frame.motion->batch);
  }
  return paths;
}

}  // namespace muvra
