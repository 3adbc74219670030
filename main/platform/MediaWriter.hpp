#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/MediaSample.hpp"
#include "platform/VideoPicture.hpp"
#include "platform/image/Image.hpp"

// Writes one media file: an optional H.264 video track and an optional AAC audio track in an MPEG-4
// container. The screen and camera recorders, the audio track writers and the exporter all write
// through it.
namespace muvra::platform {

// Byte order of a 32-bit pixel. The fourth byte is ignored: X11 leaves it undefined, and premultiplied
// pictures are taken as composed over black.
enum class PixelOrder { bgra, rgba };

// A picture already converted into a video track's own form (MediaWriter::prepareVideo).
struct PreparedVideo;

// One picture handed to the writer. The writer keeps `owner` (and so the pixels) until it has
// converted them, on its own thread; the caller must not change the pixels meanwhile.
struct VideoFrame {
  PixelOrder order = PixelOrder::bgra;
  int width = 0;
  int height = 0;
  std::ptrdiff_t stride = 0;  // bytes from one row to the next, at least width × 4
  const std::uint8_t* pixels = nullptr;
  std::shared_ptr<const void> owner;
  int64_t ptsNs = 0;  // presentation time, on any timeline shared with the session start
  // Set by MediaWriter::prepareVideo: the pixels converted ahead, which the writer takes instead of
  // converting them itself. A frame with them needs no pixels.
  std::shared_ptr<const PreparedVideo> prepared;

  // An export or camera raster (premultiplied RGBA), moved into the frame.
  static VideoFrame of(Image image, int64_t ptsNs);
  // A shared raster, held by the frame: one picture may be written as many frames.
  static VideoFrame of(std::shared_ptr<const Image> image, int64_t ptsNs);
  // A caller's raster (premultiplied RGBA), which it keeps alive while the frame is used: for
  // preparing its pixels, not for handing it on.
  static VideoFrame borrowing(ConstImageView image);
  // A copy of a caller's pixels.
  static VideoFrame copyOf(PixelOrder order, const std::uint8_t* pixels, int width, int height,
                           std::ptrdiff_t stride, int64_t ptsNs);
};

// A 4:2:0 picture stretched over part of a frame: its part `cut` over `landing` of the frame, bilinearly,
// as the compositor scales a picture (scaleBilinear). The cut has at least 4 pixels a side.
struct StretchedYuv420 {
  Yuv420View picture;
  PixelRect cut;
  PixelRect landing;
};

// How frames of another size than the picture are placed in it.
enum class FrameFit {
  stretch,      // scaled to fill the picture
  resizeAspect  // scaled to fit inside it, keeping their aspect, centred on black
};

struct VideoTrackSettings {
  // The picture, always 4:2:0 (High), which H.264 crops only in steps of two pixels: an odd side is
  // rounded down to even, and a frame of exactly this size loses its last column or row (unscaled).
  int width = 0;
  int height = 0;
  int expectedFrameRate = 0;              // frames per second; 0 when unknown
  int64_t averageBitRate = 0;             // bits per second; 0 leaves the rate to the encoder
  double maxKeyFrameIntervalSeconds = 0;  // 0 leaves the key frames to the encoder
  std::string preset = "veryfast";        // libx264 preset
  // Key frames at most `maxKeyFrameIntervalSeconds` apart in time, not just in frames: frames that come
  // at a varying rate (a screen that changes now and then) still get one at least that often.
  bool keyFramesByTime = false;
  // Convert with the BT.709 matrix and tag primaries, transfer and matrix as BT.709; otherwise convert
  // with BT.601 and leave the file untagged, which readers take as BT.601.
  bool bt709 = false;
  // B-frames compress better, but the encoder's decoding times suit only frames at a constant rate:
  // after a pause in the frames (an idle screen) they would shorten the track as readers see it.
  bool frameReordering = false;
  FrameFit fit = FrameFit::stretch;
};

struct AudioTrackSettings {
  int channels = 2;  // 1 or 2; chunks of other channel counts are mixed to it
  int64_t bitRate = 160'000;
  // Chunks are placed on the track by their time stamps. A chunk that starts within this tolerance of
  // the end of the one before follows it seamlessly; a later one is preceded by silence, an earlier
  // one loses its overlapping start. So the sound never drifts against the timeline by more than this.
  int64_t toleranceNs = 10'000'000;
};

struct MediaWriterSettings {
  std::string path;
  // The path that errors name when `path` is a temporary stand-in for it (an output that replaces its
  // target once complete); `path` itself when empty.
  std::string shownPath;
  // An open descriptor of the file to write, which the writer then writes (from its start) instead of
  // opening `path`, so that the file may have no name until it is complete; -1 opens `path`. It stays
  // the caller's: open until the writer is done, and never removed by the writer.
  int fd = -1;
  std::string container = "mp4";  // the libavformat muxer: "mp4", or "ipod" for .m4a
  std::optional<VideoTrackSettings> video;
  std::optional<AudioTrackSettings> audio;

  // Live capture: appends never wait; a sample that finds its queue full is dropped. Otherwise appends
  // wait for room, and nothing is dropped.
  bool realTime = false;
  int videoQueueFrames = 4;
  int audioQueueChunks = 64;
  // Whether cancel() and a destruction before finish() remove the file.
  bool removeUnfinished = true;
  // Live recordings: the MPEG-4 file is written in fragments (from each key frame, a second at most),
  // each handed to the system as soon as it is complete, so that a process
  // that dies (or a disk that fills) leaves a file that plays up to its last fragment. finish() then
  // gives it the index of a plain file in place; when that fails (it is logged) the fragmented file
  // stays, playable as it is.
  bool fragmented = false;
  // Tests hold the encoder with it: runs on the encoding thread as it takes each video frame.
  std::function<void()> onVideoDequeued;
};

// The contract, after an asset writer's:
// - Opening creates the file and writes its header; failures throw std::runtime_error with a readable
//   reason ("Cannot create <path>: No such file or directory"). Every reason names the file.
// - startSession fixes the zero of the file: samples before it are dropped (audio is trimmed to the
//   sample), and appends before it are refused. Only the first call counts.
// - Samples are encoded on a thread of the writer's own, each track's in the order they were appended
//   (of two tracks' waiting samples, the earlier first); their times are nanoseconds on the caller's
//   timeline. Video frames keep their own times (there is no fixed frame rate); a frame not later than
//   the one before is dropped.
// - appendVideo and appendAudio answer whether the sample was taken: false before the session, after
//   finish or cancel, once the writer failed, and in real time when the queue is full. They throw
//   std::invalid_argument for a sample that makes no sense (no pixels, no track of its kind).
// - A writer fails when encoding or writing fails; failure() then gives the reason and the writer
//   takes nothing more.
// - finish ends the file: the video track ends at its last frame's time (that frame then has no
//   duration, and readers do not show it), or at `endNs` when that is later; the audio track ends at its last
//   sample, cut at `endNs` when given (sound up to a second past it is cut to the sample). It throws
//   std::runtime_error with the reason when the file cannot be completed. A writer without any sample
//   finishes too.
// - What is written depends only on what was appended, never on how fast the encoder ran. (Tracks
//   appended from two threads more than ten seconds apart may interleave differently in the file.)
// - Appends may come from one thread per track; finish, cancel and the destructor from any thread once
//   the appends have stopped.
class MediaWriter {
 public:
  virtual ~MediaWriter() = default;

  virtual void startSession(int64_t atNs) = 0;

  virtual bool readyForMoreVideo() const = 0;
  virtual bool appendVideo(VideoFrame frame) = 0;
  // Converts the frame into the video track's own form on the caller's thread, ahead of appendVideo():
  // frames made on several threads then convert side by side instead of one after another on the
  // writer's. Any thread, several frames at once; a frame the writer cannot take ahead is left as it is.
  void prepareVideo(VideoFrame& frame) const {
    prepareVideo(frame, {0, 0, frame.width, frame.height}, nullptr);
  }
  // The same for `area` of the frame only (even corners and sides), starting the converted frame when
  // the frame has none yet: a picture drawn band by band converts each band while the processor still
  // holds it. The frame is appended once its areas cover it. With `same`, a frame prepared before whose
  // area holds the same pixels (a still backdrop around the screen), the area is copied from it instead.
  virtual void prepareVideo(VideoFrame& frame, const PixelRect& area, const PreparedVideo* same) const {
    (void)frame;
    (void)area;
    (void)same;
  }

  // Sets `area` of the frame's converted picture (within the source's landing) to the stretched source,
  // straight from its planes, starting the converted picture as prepareVideo() does. False, with
  // nothing done, where the track takes no such picture (another matrix, or a form of its own).
  virtual bool prepareVideoStretched(VideoFrame& frame, const PixelRect& area,
                                     const StretchedYuv420& source) const {
    (void)frame;
    (void)area;
    (void)source;
    return false;
  }

  virtual bool readyForMoreAudio() const = 0;
  virtual bool appendAudio(AudioChunk chunk) = 0;

  virtual void finish(std::optional<int64_t> endNs = std::nullopt) = 0;
  // Stops without finishing; the file is removed unless the settings keep it.
  virtual void cancel() = 0;

  virtual std::optional<std::string> failure() const = 0;
};

using MediaWriterFactory = std::function<std::unique_ptr<MediaWriter>(const MediaWriterSettings&)>;

// The FFmpeg writer (libx264, the native AAC encoder, libavformat's MPEG-4 muxers).
std::unique_ptr<MediaWriter> openMediaWriter(const MediaWriterSettings& settings);

// Whether an H.264 track of ours takes a picture of this size: at most 16384 pixels a side (libx264's
// limit) and the largest frame H.264 carries, 139264 macroblocks (e.g. 8192 x 4352).
bool videoSizeFits(std::int64_t width, std::int64_t height);

}  // namespace muvra::platform
