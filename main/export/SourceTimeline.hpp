#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "export/VideoFrames.hpp"
#include "platform/Geometry.hpp"
#include "platform/image/Image.hpp"
#include "platform/image/ImageOps.hpp"

// The recorded screen as the host has cut it: a canvas and pieces of media files (or stills) placed on
// a timeline. Read by the exporter, the "ocr" job and the "activity" job.
namespace muvra {

// The times a timeline may name, milliseconds either way: media times count 1/600 s in 64 bits.
inline constexpr double kLongestTimelineMs = 9.2e18 / 600 * 1000;

// A span [fromMs, toMs) of a media file's video, shown on the timeline from atMs; or a still picture
// shown for the whole span instead. Only times that no media time can stand for are refused: a piece
// may end before it starts.
struct SourcePiece {
  std::string path;
  double atMs = 0;
  double fromMs = 0;
  double toMs = 0;
  double width = 0;  // as the host describes the picture; the frames use the decoded size
  double height = 0;
  std::optional<std::string> image;

  double endMs() const { return atMs + (toMs - fromMs); }

  // Throws DecodeError, also for a time or an end beyond kLongestTimelineMs.
  static SourcePiece decode(const nlohmann::json& json);
};

// Whether a canvas of width × height pixels (the source's or the output's) may be made: no larger than the
// largest frame H.264 carries (139264 macroblocks, e.g. 8192 × 4352), which every recording and export
// fits in; larger ones are refused rather than allocated, several times over by the composing threads.
bool canvasFits(std::int64_t width, std::int64_t height);

struct SourceSpec {
  std::int64_t width = 0;  // canvas, pixels
  std::int64_t height = 0;
  std::vector<SourcePiece> pieces;  // searched in this order
  std::optional<std::vector<double>> decodeAtMs;

  // The latest piece end, starting from the first piece's; 0 without pieces.
  double durationMs() const;

  // Throws DecodeError naming the key (and the piece) at fault.
  static SourceSpec decode(const nlohmann::json& json);
  // Reads and decodes a timeline file. Throws the errors of platform::readInputFile ("Cannot read
  // <path>: <reason>", ...) when the file cannot be read, DecodeError when it does not decode.
  static SourceSpec load(const std::string& path);
};

// A time as error texts write it: the shortest text that reads back as the same double.
std::string millisecondsText(double ms);

// The transform that scales a picture of `picture` size uniformly to fit inside `canvas` and centres it
// there; the identity for an empty picture.
platform::Affine aspectFit(const platform::Size& picture, const platform::Size& canvas);

class SourceFrames;

// A canvas picture as SourceFrames::frame gives it, with the video frame's conversion and fitting left
// to image(), which any thread may call while the SourceFrames lives.
class SourcePicture {
 public:
  // Throws ExportFailure when the frame cannot be converted.
  std::shared_ptr<const platform::Image> image() const;
  // The picture written into `target`, made of the picture's size first if it is not. A video frame
  // shown as it is goes straight from the decoder's pixels into it. Throws like image().
  void copyInto(platform::Image& target) const;
  // Readies `target` for writeRows(), made of the picture's size, and says so; a picture that goes only
  // whole (a still, a frame turned or fitted) is written into it instead, as by copyInto(), and false
  // returned.
  bool readyRows(platform::Image& target) const;
  // Rows `top`... of the picture from column `left` on into `rows`, as copyInto() writes them; false,
  // with nothing written, where the frame is converted only whole. Throws like image().
  bool writeRows(int top, platform::ImageView rows, int left = 0) const;
  // A video frame shown as it is, in its decoder's own planes where they are limited-range 4:2:0;
  // valid while this picture lives.
  std::optional<platform::Yuv420View> yuv420() const;

 private:
  friend class SourceFrames;
  // A video frame shown as it is, which goes straight from the decoder's pixels into a target.
  bool shownAsItIs() const;
  const SourceFrames* frames_ = nullptr;
  std::shared_ptr<const platform::Image> ready_;  // a still, already fitted
  std::optional<platform::VideoPicture> video_;
  Orientation orientation_ = Orientation::up;
};

// The canvas pictures of a timeline. Keeps one frame reader per media file and one picture per still
// for its life. Used by one thread at a time.
class SourceFrames {
 public:
  // The piece that covers a timeline time, as an index into the timeline's pieces, and the time inside its
  // media file.
  struct Location {
    std::size_t index = 0;
    double mediaMs = 0;
    bool operator==(const Location&) const = default;
  };

  // Opens no file.
  explicit SourceFrames(SourceSpec spec,
                        VideoFrames::DecoderFactory openDecoder = platform::openVideoDecoder);
  // SourceSpec::load, then the above.
  explicit SourceFrames(const std::string& path);

  const SourceSpec& spec() const { return spec_; }
  // The canvas: (0, 0, width, height).
  const platform::Rect& frame() const { return frame_; }

  // The first piece in list order that starts at or before `atMs` and ends after it; the last piece
  // also covers every time past its end. Nothing for a negative time, NaN or no pieces. Opens no file.
  std::optional<Location> locate(double atMs) const;
  std::optional<std::pair<SourcePiece, double>> piece(double atMs) const;

  // The canvas picture at a timeline time, exactly the canvas's size: the covering piece's still or
  // video frame, turned upright, scaled to fit and centred over black. A picture that already has the
  // canvas size is handed out as it is. Null when no piece covers the time or the reader has no
  // frame. Throws ExportFailure when a media file cannot be opened or read; a still that cannot be read
  // is no error (the piece's video shows instead), and is not read again.
  std::shared_ptr<const platform::Image> frame(double atMs);
  // The same, its conversion left to the picture's image(); nothing where frame() gives null.
  std::optional<SourcePicture> picture(double atMs);

  // Stops every reader; the object is not used afterwards.
  void close();
  // The picture of a still's file that the caller has read already, so that the file is not read again;
  // may be called while another thread reads frames. A still read before is kept.
  void addStill(const std::string& path, std::shared_ptr<const platform::Image> picture);

  // The readers opened so far, by media path.
  const std::map<std::string, std::unique_ptr<VideoFrames>>& readers() const { return readers_; }

 private:
  friend class SourcePicture;
  std::shared_ptr<const platform::Image> still(const std::string& path);
  // `opaque`: the picture has no transparent pixels (video frames). The black canvas must be made first
  // when the upright picture is not of the canvas's size.
  std::shared_ptr<const platform::Image> fit(std::shared_ptr<const platform::Image> picture,
                                             Orientation orientation, bool opaque) const;
  // The opaque black canvas; empty when a side is not positive.
  const std::shared_ptr<const platform::Image>& black();

  SourceSpec spec_;
  platform::Rect frame_;
  VideoFrames::DecoderFactory openDecoder_;
  std::map<std::string, std::unique_ptr<VideoFrames>> readers_;
  std::mutex stillsLock_;
  std::map<std::string, std::shared_ptr<const platform::Image>> stills_;  // null: unreadable
  std::shared_ptr<const platform::Image> black_;                          // made at the first fit
};

}  // namespace muvra
