#pragma once

#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <vector>

#include "export/ExportJob.hpp"
#include "export/GlassKernel.hpp"
#include "export/SourceTimeline.hpp"
#include "export/VideoFrames.hpp"
#include "platform/image/Image.hpp"

namespace muvra {

// The pictures of a camera glass rim, with the rim as a fraction of the camera rectangle's width.
struct CameraGlass {
  std::shared_ptr<const platform::Image> lens;
  std::shared_ptr<const platform::Image> faceMask;
  std::shared_ptr<const platform::Image> material;
  double rim = 0;
};

// The pictures of a camera dome; always 3 scales and a positive size.
struct CameraDome {
  std::shared_ptr<const platform::Image> lens;
  std::shared_ptr<const platform::Image> light;
  std::vector<double> scales;
  double size = 0;
};

// What an export job reads, loaded once before its first frame: the screen timeline's reader, every
// overlay, mask and stage picture, the camera's readers and pictures and, only for a job with glass,
// the glass kernel. Each file is read once however many layers name it, the pictures side by side; the
// screen and the camera start decoding toward the first frame's pictures meanwhile. Pictures are shared
// read-only by the composing threads; the readers are read in frame order on the calling thread.
class ExportResources {
 public:
  using Picture = std::shared_ptr<const platform::Image>;

  // Throws ExportFailure ("Cannot read text overlay <path>", "Cannot read mask <path>", "Cannot read
  // the background stage", "Cannot read the device foreground", "Cannot read the camera mask", "Cannot
  // read the camera glass", "Cannot read the camera dome"), or the camera readers' own errors; the
  // first failure in the job's order ends the set-up. `openDecoder` opens the screen's readers,
  // `openCamera` the camera's and its cutout's; `glassLibrary` is where the glass kernel is looked for.
  ExportResources(const ExportJob& job, VideoFrames::DecoderFactory openDecoder,
                  const std::filesystem::path& glassLibrary, VideoFrames::DecoderFactory openCamera);
  ExportResources(const ExportResources&) = delete;
  ExportResources& operator=(const ExportResources&) = delete;

  // Waits for the decoding toward the first frame's pictures; throws its errors.
  void awaitFirstPictures();

  SourceFrames& screen() { return screen_; }
  const SourceFrames& screen() const { return screen_; }
  double sourceHeight() const { return sourceHeight_; }  // the source canvas's, which flips its positions
  const std::vector<Picture>& overlayImages() const { return overlayImages_; }
  const std::vector<Picture>& maskImages() const { return maskImages_; }
  const Picture& backdrop() const { return backdrop_; }  // null when absent, as the others
  const Picture& cardMask() const { return cardMask_; }
  const Picture& foreground() const { return foreground_; }
  VideoFrames* cameraFrames() { return cameraFrames_.get(); }
  const VideoFrames* cameraFrames() const { return cameraFrames_.get(); }
  const Picture& cameraMask() const { return cameraMask_; }  // without it the camera layer draws nothing
  VideoFrames* cutoutFrames() { return cutoutFrames_.get(); }
  const VideoFrames* cutoutFrames() const { return cutoutFrames_.get(); }
  const std::optional<CameraGlass>& cameraGlass() const { return cameraGlass_; }
  const std::optional<CameraDome>& cameraDome() const { return cameraDome_; }
  // Absent without glass in the job, or without the library.
  const GlassKernel* glassKernel() const { return glassKernel_.get(); }

 private:
  class PictureReads;

  void loadPictures(const ExportJob& job, PictureReads& pictures);
  void loadCamera(const ExportCameraSource& camera, const VideoFrames::DecoderFactory& openDecoder,
                  PictureReads& pictures);

  SourceFrames screen_;
  std::future<void> screenAhead_;  // the screen decoding up to the first frame's picture
  double sourceHeight_;
  std::vector<Picture> overlayImages_;
  std::vector<Picture> maskImages_;
  Picture backdrop_;
  Picture cardMask_;
  Picture foreground_;
  std::unique_ptr<VideoFrames> cameraFrames_;
  Picture cameraMask_;
  std::unique_ptr<VideoFrames> cutoutFrames_;
  std::future<void> cameraAhead_;  // the same for the camera, once it is open
  std::optional<CameraGlass> cameraGlass_;
  std::optional<CameraDome> cameraDome_;
  std::unique_ptr<GlassKernel> glassKernel_;
};

}  // namespace muvra
