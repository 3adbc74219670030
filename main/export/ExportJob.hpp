#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "export/ExportAudio.hpp"
#include "export/SourceTimeline.hpp"

// The export job file: everything the compositor needs for one export, laid out frame by frame by the
// desktop application. The records hold what the file says and nothing more: optional keys stay absent,
// and no value is checked or defaulted while decoding. The derived values (defaults, the sink, the
// overlay split) are computed by the functions beside the fields, and bad indexes, sizes and strengths
// are dealt with where they are used.
//
// Lengths are pixels and times milliseconds, all doubles. Positions are top-left based, y down: the
// frame crop, the masks and the mask glass lie on the source canvas (the timeline's width × height);
// the stage card, the overlays, the camera rectangle and the motion frames on the output canvas (the
// job's width × height); the camera crop on the decoded camera picture.
namespace muvra {

// A rectangle, top-left origin.
struct ExportCrop {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
};

struct ExportOverlayImage {
  std::string path;
};

// A shape, glass lens or glass material of the masks.
struct ExportMaskImage {
  std::string path;
};

// A picture drawn over the output canvas.
struct ExportOverlay {
  std::int64_t image = 0;  // position in overlayImages; outside the list, skipped
  double x = 0;            // top-left corner of the unscaled picture
  double y = 0;
  double opacity = 0;  // 0...1; at most 0, skipped
  double scale = 0;    // about the picture's centre
};

// A glass lens over a rectangle of the source canvas, refracting a mask's effect.
struct ExportMaskGlass {
  std::int64_t lens = 0;      // position in maskImages, stretched over the rectangle
  std::int64_t material = 0;  // position in maskImages, drawn over the refraction
  double rim = 0;             // refraction strength, pixels
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
};

// An effect shown through a shape on the source picture.
struct ExportMask {
  std::int64_t image = 0;  // position in maskImages of the shape; its alpha selects the region
  double x = 0;            // top-left corner of the unscaled shape on the source canvas
  double y = 0;
  std::string effect;  // "stamp", "blur", "glass", "pixelate"; any other text fills with `color`
  bool inverted = false;
  double amount = 0;          // blur standard deviation or pixel cell size
  std::vector<double> color;  // straight red, green, blue, alpha in 0...1
  double alpha = 0;           // strength of the whole mask; at most 0, skipped
  std::optional<ExportMaskGlass> glass;

  // `color` when it holds exactly 4 values, else opaque black.
  std::array<double, 4> fillColour() const;
};

// A backdrop behind the screen and a device picture in front of it, all of the output canvas's size.
struct ExportStage {
  std::string backdrop;
  std::string mask;  // its alpha decides where the screen shows over the backdrop
  std::optional<std::string> foreground;
  ExportCrop card;  // where the screen crop is stretched to on the output canvas
};

// A video of the "cutout" job: the camera picture in its left square, the person matte beside it.
struct ExportCameraCutout {
  std::string input;
  std::string background;  // "remove", "blur"; any other text keeps the picture
  double blur = 0;         // fraction of the picture's side
};

struct ExportCameraGlass {
  std::string lens;  // read without colour management
  std::string faceMask;
  std::string material;
  double rim = 0;  // fraction of the camera rectangle's width
};

struct ExportCameraDome {
  std::string lens;  // read without colour management
  std::string light;
  std::vector<double> scales;  // refraction strengths at the reference width `size`
  double size = 0;

  // Exactly 3 scales and a positive size; any other dome is dropped without a word.
  bool usable() const;
};

struct ExportCameraSource {
  std::string input;  // opened even when a cutout replaces it
  std::string mask;   // the camera's shape
  std::optional<ExportCameraGlass> glass;
  std::optional<ExportCameraDome> dome;  // wins over `glass`
  std::optional<ExportCameraCutout> cutout;
};

// The camera in one output frame.
struct ExportCameraFrame {
  double ms = 0;    // time in the camera (and cutout) video
  ExportCrop rect;  // on the output canvas; the picture is stretched to it
  ExportCrop crop;  // of the decoded camera picture; not used with a cutout
  bool mirror = false;
  std::int64_t layer = 0;  // how many overlays go below the camera
};

// A motion frame drawn over everything: frame `frame` of the motion batch file at `batch`.
struct ExportMotion {
  std::string batch;
  std::int64_t frame = 0;
};

struct ExportFrame {
  std::optional<double> sourceMs;  // absent: a black canvas, and `crop` and `masks` are unused
  ExportCrop crop;                 // of the source canvas, stretched over the screen area
  std::optional<std::vector<ExportOverlay>> overlays;
  std::optional<ExportMotion> motion;
  std::optional<std::vector<ExportMask>> masks;
  std::optional<ExportCameraFrame> camera;

  // How many of the overlays, from the first, are drawn below the camera: all of them without a camera,
  // else the camera's `layer` held to 0...overlay count.
  std::size_t overlaysBelowCamera() const;
};

// The output the job's `format` asks for; exact, case-sensitive.
enum class ExportSinkKind {
  mp4,    // any text but the ones below
  gif,    // "gif"
  grid,   // "frames": a contact sheet
  image,  // "png" or "jpg"
};

struct ExportJob {
  SourceSpec source;
  std::string output;  // relative paths from the current directory
  std::string format;
  std::int64_t width = 0;  // output canvas
  std::int64_t height = 0;
  std::int64_t fps = 0;
  std::optional<std::int64_t> bitrate;  // MP4 only, bits per second
  std::optional<double> quality;        // JPEG only, 0...1
  std::optional<std::vector<ExportAudioItem>> audio;
  std::optional<std::vector<ExportOverlayImage>> overlayImages;
  std::optional<std::vector<ExportMaskImage>> maskImages;
  std::optional<ExportStage> stage;
  std::optional<ExportCameraSource> camera;
  std::vector<ExportFrame> frames;

  // Decodes the root object of a job file; keys the records do not declare are ignored. Throws
  // DecodeError naming the first key at fault and where it lies, e.g.
  // `frame 2: mask 0: key "color" is missing`.
  static ExportJob decode(const nlohmann::json& json);
  // Reads and decodes a job file. Throws std::runtime_error when it cannot be read ("Cannot read
  // <path>: <reason>", "<path> is not a regular file", "<path> is too large": platform::readInputFile),
  // DecodeError when it does not decode.
  static ExportJob load(const std::string& path);

  ExportSinkKind sinkKind() const;
  // `bitrate` when present and at least 1; else width × height × fps (an integer product) × 0.1,
  // truncated.
  std::int64_t videoBitRate() const;
  // `quality`, 0.9 when absent.
  double jpegQuality() const;
  // `fps`, at least 1.
  std::int64_t gifFps() const;
  // A mask glass, a camera glass or a usable camera dome: only then is the glass kernel looked for.
  bool usesGlass() const;
  // Every file the job reads that the job file names: the timeline's media and stills, the audio
  // clips, the pictures, the camera videos and the motion batch files, each once. (The sheets that a
  // motion batch names are known only once it is read.)
  std::vector<std::string> inputs() const;
};

// A list that may be absent, absent reading as empty.
template <class T>
std::span<const T> orEmpty(const std::optional<std::vector<T>>& list) {
  if (!list) return {};
  return *list;
}

}  // namespace muvra
