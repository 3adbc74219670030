#include "export/Exporter.hpp"

#include "export/ExportFailure.hpp"
#include "host/Output.hpp"
#include "platform/image/ImageFile.hpp"

namespace muvra {

namespace {

using platform::Image;

// The picture at `path`, or an ExportFailure with `failure` when it cannot be read or decoded. Our
// decoders never convert colour, so the lenses that must be read without colour management are read
// the same way as every other picture.
Image readPicture(const std::string& path, const std::string& failure) {
  try {
    return platform::readImage(path);
  } catch (const std::exception&) {
    throw ExportFailure(failure);
  }
}

}  // namespace

Exporter::Exporter(ExportJob job, VideoFrames::DecoderFactory openDecoder)
    : job_(std::move(job)),
      screen_(job_.source, openDecoder),
      sourceHeight_(static_cast<double>(job_.source.height)) {
  for (const ExportOverlayImage& overlay : orEmpty(job_.overlayImages))
    overlayImages_.push_back(readPicture(overlay.path, "Cannot read text overlay " + overlay.path));
  for (const ExportMaskImage& mask : orEmpty(job_.maskImages))
    maskImages_.push_back(readPicture(mask.path, "Cannot read mask " + mask.path));

  if (const auto& stage = job_.stage) {
    backdrop_ = readPicture(stage->backdrop, "Cannot read the background stage");
    cardMask_ = readPicture(stage->mask, "Cannot read the background stage");
    if (stage->foreground) foreground_ = readPicture(*stage->foreground, "Cannot read the device foreground");
  }

  if (job_.camera) {
    loadCamera(*job_.camera, openDecoder);
    // The camera layer is not part of this build: a camera job fails here rather than export without
    // its camera. Its files are checked first, as they will be once the layer exists.
    throw ExportFailure("the camera layer is not available in this build");
  }

  if (job_.usesGlass()) glassKernel_ = loadGlassKernel();
}

void Exporter::loadCamera(const ExportCameraSource& camera, const VideoFrames::DecoderFactory& openDecoder) {
  // Opened even when a cutout replaces its pictures, so that a missing camera video always fails.
  cameraFrames_ = std::make_unique<VideoFrames>(camera.input, openDecoder);
  cameraMask_ = readPicture(camera.mask, "Cannot read the camera mask");
  if (camera.cutout) cutoutFrames_ = std::make_unique<VideoFrames>(camera.cutout->input, openDecoder);
  if (const auto& glass = camera.glass) {
    const std::string failure = "Cannot read the camera glass";
    Image lens = readPicture(glass->lens, failure);
    Image faceMask = readPicture(glass->faceMask, failure);
    Image material = readPicture(glass->material, failure);
    cameraGlass_ = CameraGlass{std::move(lens), std::move(faceMask), std::move(material), glass->rim};
  }
  // A dome without its 3 scales or a positive size is dropped unread.
  if (const auto& dome = camera.dome; dome && dome->usable()) {
    const std::string failure = "Cannot read the camera dome";
    Image lens = readPicture(dome->lens, failure);
    Image light = readPicture(dome->light, failure);
    cameraDome_ = CameraDome{std::move(lens), std::move(light), dome->scales, dome->size};
  }
}

void Exporter::run() {
  // The frame loop is not part of this build yet; it takes the place of this body.
  throw ExportFailure("the export frame loop is not available in this build");
}

std::unique_ptr<GlassKernel> Exporter::loadGlassKernel() { return loadGlassKernel(glassLibraryPath()); }

std::unique_ptr<GlassKernel> Exporter::loadGlassKernel(const std::filesystem::path& library) {
  if (auto kernel = GlassKernel::load(library)) return kernel;
  writeStandardError("glass kernel not available, exporting without the rim\n");
  return nullptr;
}

}  // namespace muvra
