#include "export/ExportResources.hpp"

#include <map>
#include <string>
#include <utility>

#include "base/ExportFailure.hpp"
#include "export/Exporter.hpp"
#include "platform/image/ImageFile.hpp"

namespace muvra {

namespace {

using platform::Image;
using Picture = ExportResources::Picture;

// The picture of a file, or an ExportFailure with `failure` when it cannot be read or decoded.
Picture takePicture(const std::shared_future<Picture>& read, const std::string& failure) {
  try {
    return read.get();
  } catch (const std::exception&) {
    throw ExportFailure(failure);
  }
}

}  // namespace

// Each file is read once, however many layers name it, on a thread of its own: a large stage picture
// takes a good part of a short export's start, and the pictures of a job decode side by side.
class ExportResources::PictureReads {
 public:
  std::shared_future<Picture> soon(const std::string& path,
                                   platform::ColourManagement colours = platform::ColourManagement::toSrgb) {
    auto [read, added] = reads_.try_emplace({path, colours});
    if (added) {
      read->second = std::async(std::launch::async, [path, colours] {
                       return Picture(std::make_shared<const Image>(platform::readImage(path, colours)));
                     }).share();
    }
    return read->second;
  }
  // Every picture read in colour, by path.
  std::vector<std::pair<std::string, Picture>> colourPictures() const {
    std::vector<std::pair<std::string, Picture>> pictures;
    for (const auto& [key, read] : reads_) {
      if (key.second != platform::ColourManagement::toSrgb) continue;
      try {
        pictures.emplace_back(key.first, read.get());
      } catch (const std::exception&) {
      }
    }
    return pictures;
  }

 private:
  std::map<std::pair<std::string, platform::ColourManagement>, std::shared_future<Picture>> reads_;
};

ExportResources::ExportResources(const ExportJob& job, VideoFrames::DecoderFactory openDecoder,
                                 const std::filesystem::path& glassLibrary,
                                 VideoFrames::DecoderFactory openCamera)
    : screen_(job.source, openDecoder), sourceHeight_(static_cast<double>(job.source.height)) {
  // The screen decodes toward its first picture while the pictures are read: at 4K each takes a good
  // part of a second.
  if (!job.frames.empty() && job.frames.front().sourceMs) {
    screenAhead_ =
        std::async(std::launch::async, [this, ms = *job.frames.front().sourceMs] { screen_.picture(ms); });
  }
  PictureReads pictures;
  loadPictures(job, pictures);
  if (job.camera) loadCamera(*job.camera, openCamera, pictures);
  // A still of the timeline that a layer names too is that layer's picture.
  for (auto& [path, picture] : pictures.colourPictures()) screen_.addStill(path, std::move(picture));
  // So does the camera, as the first frame shows it.
  if (!job.frames.empty() && job.frames.front().camera && cameraMask_) {
    VideoFrames& camera = cutoutFrames_ ? *cutoutFrames_ : *cameraFrames_;
    cameraAhead_ =
        std::async(std::launch::async, [&camera, ms = job.frames.front().camera->ms] { camera.frame(ms); });
  }

  if (job.usesGlass()) glassKernel_ = Exporter::loadGlassKernel(glassLibrary);
}

void ExportResources::awaitFirstPictures() {
  if (screenAhead_.valid()) screenAhead_.get();
  if (cameraAhead_.valid()) cameraAhead_.get();
}

void ExportResources::loadPictures(const ExportJob& job, PictureReads& pictures) {
  // Started together, taken in the job's order, so that a failure names the first picture that fails.
  std::vector<std::shared_future<Picture>> overlays, masks;
  for (const ExportOverlayImage& overlay : orEmpty(job.overlayImages))
    overlays.push_back(pictures.soon(overlay.path));
  for (const ExportMaskImage& mask : orEmpty(job.maskImages)) masks.push_back(pictures.soon(mask.path));
  std::shared_future<Picture> backdrop, cardMask, foreground;
  if (const auto& stage = job.stage) {
    backdrop = pictures.soon(stage->backdrop);
    cardMask = pictures.soon(stage->mask);
    if (stage->foreground) foreground = pictures.soon(*stage->foreground);
  }
  for (std::size_t i = 0; i < overlays.size(); ++i)
    overlayImages_.push_back(
        takePicture(overlays[i], "Cannot read text overlay " + (*job.overlayImages)[i].path));
  for (std::size_t i = 0; i < masks.size(); ++i)
    maskImages_.push_back(takePicture(masks[i], "Cannot read mask " + (*job.maskImages)[i].path));
  if (backdrop.valid()) backdrop_ = takePicture(backdrop, "Cannot read the background stage");
  if (cardMask.valid()) cardMask_ = takePicture(cardMask, "Cannot read the background stage");
  if (foreground.valid()) foreground_ = takePicture(foreground, "Cannot read the device foreground");
}

void ExportResources::loadCamera(const ExportCameraSource& camera,
                                 const VideoFrames::DecoderFactory& openDecoder, PictureReads& pictures) {
  // Opened even when a cutout replaces its pictures, so that a missing camera video always fails.
  cameraFrames_ = std::make_unique<VideoFrames>(camera.input, openDecoder);
  cameraMask_ = takePicture(pictures.soon(camera.mask), "Cannot read the camera mask");
  if (camera.cutout) cutoutFrames_ = std::make_unique<VideoFrames>(camera.cutout->input, openDecoder);
  // A lens holds displacements, not colours.
  constexpr auto asStored = platform::ColourManagement::none;
  if (const auto& glass = camera.glass) {
    const std::string failure = "Cannot read the camera glass";
    Picture lens = takePicture(pictures.soon(glass->lens, asStored), failure);
    Picture faceMask = takePicture(pictures.soon(glass->faceMask), failure);
    Picture material = takePicture(pictures.soon(glass->material), failure);
    cameraGlass_ = CameraGlass{std::move(lens), std::move(faceMask), std::move(material), glass->rim};
  }
  // A dome without its 3 scales or a positive size is dropped unread.
  if (const auto& dome = camera.dome; dome && dome->usable()) {
    const std::string failure = "Cannot read the camera dome";
    Picture lens = takePicture(pictures.soon(dome->lens, asStored), failure);
    Picture light = takePicture(pictures.soon(dome->light), failure);
    cameraDome_ = CameraDome{std::move(lens), std::move(light), dome->scales, dome->size};
  }
}

}  // namespace muvra
