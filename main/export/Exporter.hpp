#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "export/CameraLayerCache.hpp"
#include "export/ExportJob.hpp"
#include "export/ExportResources.hpp"
#include "export/FrameLayers.hpp"
#include "export/FrameSink.hpp"
#include "export/GlassKernel.hpp"
#include "export/MotionBatch.hpp"
#include "export/SourceTimeline.hpp"
#include "export/VideoFrames.hpp"
#include "platform/image/Image.hpp"
#include "platform/image/ImageOps.hpp"

namespace muvra {

class ScreenPlacement;

// The camera's shape stretched over its rectangle on a layer of the rectangle's box, its runs, and the
// parts of the frame's bands (Exporter::kBandRows rows from the top) where it is opaque: there the camera
// alone shows.
struct CameraShape {
  platform::Image layer;
  MaskRuns runs;
  std::vector<platform::PixelRect> opaque;
};

// The one object of an "export" job: it runs the frames (threads, order, progress) over the job's
// resources (ExportResources), each frame's base planned (FramePlan) and drawn (FrameComposer). Its
// set-up opens and reads everything the frames need before the first frame is drawn: the screen timeline
// reader, every overlay, mask and stage picture, the camera readers and pictures and, only when the job asks
// for glass, the glass kernel. So a missing or unreadable file fails the export before any output exists,
// with a message naming what is missing; only the glass kernel may be missing, which costs one notice on
// standard error and the refraction.
//
// Used by one thread. Pictures are read at their natural size and do not change after the set-up; a file
// that several layers name is read once, and they share its picture. The
// readers are read in frame order on the calling thread; the frames are composed on up to
// composeThreads() threads, several at once, and reach the sink in order with the same pixels whatever
// the number of threads.
class Exporter {
 public:
  // Loads the job's resources, throwing their errors (see ExportResources); tests hand in their own
  // glass library.
  explicit Exporter(ExportJob job, VideoFrames::DecoderFactory openDecoder = platform::openVideoDecoder,
                    const std::filesystem::path& glassLibrary = glassLibraryPath(),
                    VideoFrames::DecoderFactory openCamera = platform::openSmallVideoDecoder);
  Exporter(const Exporter&) = delete;
  Exporter& operator=(const Exporter&) = delete;

  // Renders every frame of the job, in order, into the sink of the job's format and finishes it,
  // writing a "progress" event at most every 0.1 s and after the last frame. Throws ExportFailure:
  // "Nothing to export" (before any output exists), "No video frame at <ms> ms", the sink's, the
  // timeline's and the motion frames' errors (see motionBatch). An error ends the run at once and leaves
  // what the sink has written as it is. Called once.
  void run();
  // The same into `sink`, which tests hand in.
  void run(FrameSink& sink);

  // The motion batch file at `path`. The last batch read is kept and handed out again for the same
  // path without touching the file; another path waits for its file to exist, polling every 5 ms for
  // at most the motion wait. Throws ExportFailure "Motion frames did not arrive: <path>", or the read
  // and decoding errors of MotionBatch::load unchanged.
  const MotionBatch& motionBatch(const std::string& path);
  // The motion sheet picture at `path`; the two sheets read last are kept. Throws ExportFailure
  // "Cannot read motion frame <path>".
  std::shared_ptr<const platform::Image> motionSheet(const std::string& path);
  // The longest wait for a motion batch file, kMotionWait unless changed (tests shorten it).
  void setMotionWait(std::chrono::steady_clock::duration wait) { motionWait_ = wait; }

  // How many frames are composed at once, each on a thread of its own; 1 composes on the calling
  // thread. Values below 1 count as 1.
  int composeThreads() const { return composeThreads_; }
  void setComposeThreads(int threads) { composeThreads_ = std::max(1, threads); }
  // Half the usable cores, the encoder wanting the rest, and at most kMostComposeThreads: each thread
  // holds canvases of its own. MUVRA_COMPOSE_THREADS in the environment sets it instead (benchmarks).
  static int defaultComposeThreads();
  static constexpr int kMostComposeThreads = 4;

  // The glass kernel from the library beside this executable; when it cannot be used, writes the
  // notice "glass kernel not available, exporting without the rim" to standard error and gives null.
  static std::unique_ptr<GlassKernel> loadGlassKernel();
  // The same from the library at `library`.
  static std::unique_ptr<GlassKernel> loadGlassKernel(const std::filesystem::path& library);

  const ExportJob& job() const { return job_; }
  const ExportResources& resources() const { return resources_; }
  const SourceFrames& screen() const { return resources_.screen(); }
  double sourceHeight() const { return resources_.sourceHeight(); }
  using Picture = ExportResources::Picture;
  const std::vector<Picture>& overlayImages() const { return resources_.overlayImages(); }
  const std::vector<Picture>& maskImages() const { return resources_.maskImages(); }
  const Picture& backdrop() const { return resources_.backdrop(); }  // null when absent, as the others
  const Picture& cardMask() const { return resources_.cardMask(); }
  const Picture& foreground() const { return resources_.foreground(); }
  const VideoFrames* cameraFrames() const { return resources_.cameraFrames(); }
  const Picture& cameraMask() const { return resources_.cameraMask(); }
  const VideoFrames* cutoutFrames() const { return resources_.cutoutFrames(); }
  const std::optional<CameraGlass>& cameraGlass() const { return resources_.cameraGlass(); }
  const std::optional<CameraDome>& cameraDome() const { return resources_.cameraDome(); }
  const GlassKernel* glassKernel() const { return resources_.glassKernel(); }

  // Longest wait for a motion batch file.
  static constexpr std::chrono::seconds kMotionWait{300};
  // Rows of a band of the canvas drawn and converted at once: small enough that the band and the screen
  // rows it reads are still in the processor's caches when it is converted.
  static constexpr int kBandRows = 32;

 private:
  struct Stage;
  struct Canvas;
  struct FrameInputs;
  ExportJob job_;
  ExportResources resources_;
  // Shared by the composing threads.
  mutable CameraLayerCache<platform::Image> cameraPeople_;
  mutable CameraLayerCache<CameraShape> cameraShapes_;
  // Whether the sink has taken a screen from its video's planes: the screens of later frames are then
  // converted only where they are drawn.
  mutable std::atomic<bool> stretchedTaken_{false};

  // The frame loop. What a frame reads is fetched in frame order (gatherInputs: the screen, camera and
  // motion errors); composing it reads nothing else that changes, so frames compose in parallel.
  FrameInputs gatherInputs(const ExportFrame& frame);
  void makeStage(Stage& stage) const;
  void placeStage(Stage& stage) const;
  // `first` holds what the first frame reads, fetched while the stage was made.
  void runComposers(FrameSink& sink, const Stage& stage, int threads, FrameInputs first);
  // Draws the frame in `canvas` and converts it for the sink where the sink converts frames.
  void composeFrame(const ExportFrame& frame, const FrameInputs& inputs, const Stage& stage, Canvas& canvas,
                    FrameSink& sink) const;
  // The screen's video picture stretched as `placement` draws its cut, where it lands upright on whole
  // pixels and can be taken from its own 4:2:0 planes.
  static std::optional<platform::StretchedYuv420> stretchedScreen(const SourcePicture& picture,
                                                                  const platform::Rect& cut,
                                                                  const platform::Affine& placement);
  // The areas of the frame where something may lie over the stretched screen or change it: the layers,
  // the stage's foreground and the masks' reach.
  std::vector<platform::PixelRect> screenCovers(const ExportFrame& frame,
                                                const platform::StretchedYuv420& stretched,
                                                const Stage& stage,
                                                const std::vector<platform::PixelRect>& layers) const;
  // The areas of the canvas (`bounds`) that the layers over the screen and stage may change.
  std::vector<platform::PixelRect> layerAreas(const ExportFrame& frame, const FrameInputs& inputs,
                                              const platform::PixelRect& bounds) const;
  // The frame's screen picture with its masks applied, or null without a time; converted by parts into
  // the canvas's raster as the drawing reaches them with masks or `byParts`, else shared whole.
  // `source` keeps the picture alive while it is drawn.
  const platform::Image* screenPicture(const ExportFrame& frame, const FrameInputs& inputs, Canvas& canvas,
                                       std::shared_ptr<const platform::Image>& source, bool byParts) const;
  // The picture of an overlay that is drawn, else null; where its pixels go on the canvas.
  const platform::Image* overlayImage(const ExportOverlay& overlay) const;
  static platform::Affine overlayPlacement(const ExportOverlay& overlay, const platform::Image& image);
  void drawOverlays(std::span<const ExportOverlay> overlays, platform::ImageView picture) const;
  // The frame's camera over the picture (CameraLayer.cpp): `frame` is the camera reader's picture for
  // its time, absent without one, which leaves the camera out. Throws the picture's conversion errors.
  void drawCamera(const ExportCameraFrame& camera, const std::optional<platform::VideoPicture>& frame,
                  platform::ImageView picture) const;
  // A camera shown plainly: its crop (within the picture) stretched over its rectangle, through its
  // shape, onto the box of the rectangle (within the frame's `bounds`).
  struct PlainCamera {
    platform::Rect rect;
    platform::PixelRect box;
    platform::Rect cut;
  };
  // The frame's camera where it shows so (not cut out, without glass or dome), else nothing.
  std::optional<PlainCamera> plainCamera(const ExportCameraFrame& camera,
                                         const std::optional<platform::VideoPicture>& frame,
                                         const platform::PixelRect& bounds) const;
  std::shared_ptr<const CameraShape> cameraShape(const platform::Rect& rect,
                                                 const platform::PixelRect& box) const;
  // The parts of the frame's bands that its camera (showing `picture`) hides: what lies under them is not
  // seen.
  std::vector<platform::PixelRect> hiddenByCamera(const ExportFrame& frame,
                                                  const std::optional<platform::VideoPicture>& picture,
                                                  const platform::PixelRect& bounds) const;
  // The part of `bounds` that drawCamera() may read or change.
  platform::PixelRect cameraArea(const ExportCameraFrame& camera, const platform::PixelRect& bounds) const;
  void drawMotion(const FrameInputs& inputs, platform::ImageView picture) const;
  // The screen of a frame as it is drawn: its picture (null without a time; `source` keeps it alive),
  // whether it is drawn by rows, and the screen a sink may take from the video's planes instead.
  struct FrameScreen {
    std::optional<platform::StretchedYuv420> stretched;
    std::shared_ptr<const platform::Image> source;
    const platform::Image* screen = nullptr;
    bool byRows = true;
  };
  FrameScreen frameScreen(const ExportFrame& frame, const FrameInputs& inputs, const ScreenPlacement& place,
                          Canvas& canvas) const;
  // The layers over the base: overlays under the camera, the camera, the overlays over it, the motion.
  void drawLayers(const ExportFrame& frame, const FrameInputs& inputs, platform::ImageView picture) const;
  void reportProgress(std::size_t index, std::size_t count);

  // State of the frame loop.
  std::optional<std::chrono::steady_clock::time_point> lastProgress_;  // absent until the first report
  std::optional<std::pair<std::string, MotionBatch>> lastBatch_;
  std::chrono::steady_clock::duration motionWait_ = kMotionWait;
  int composeThreads_ = defaultComposeThreads();
  std::vector<std::pair<std::string, std::shared_ptr<const platform::Image>>> recentSheets_;  // newest first
};

}  // namespace muvra
