/*
 * Turns one captured frame into a PNG on disk. The target is resolved and captured first, then the
 * folder is made, the replacement file opened, and the encoded picture written to that file's own
 * path and committed. Failures in the file steps are logged with their cause and rethrown with a
 * shorter message.
 */
#include "capture/Screenshot.hpp"

#include <filesystem>
#include <system_error>

#include "base/ExportFailure.hpp"
#include "platform/files/ReplacedFile.hpp"
#include "platform/image/Image.hpp"
#include "platform/image/OutputFile.hpp"
#include "platform/image/PngCodec.hpp"

namespace muvra::Screenshot {
namespace {

// Screens are opaque: the fourth byte of a captured pixel means nothing.
platform::Image opaquePicture(const platform::VideoFrame& frame) {
  // The image starts without set pixels, so the loops below must write all four bytes of each one.
  platform::Image image = platform::Image::unfilled(frame.width, frame.height);
  const bool bgra = frame.order == platform::PixelOrder::bgra;
  for (int y = 0; y < frame.height; ++y) {
    // Rows are found by stride, not width * 4, because a row may carry padding.
    const uint8_t* in = frame.pixels + y * frame.stride;
    uint8_t* out = image.view().row(y);
    for (int x = 0; x < frame.width; ++x, in += 4, out += 4) {
      out[0] = bgra ? in[2] : in[0];
      out[1] = in[1];
      out[2] = bgra ? in[0] : in[2];
      out[3] = 255;
    }
  }
  return image;
}

void makeFolderFor(const std::string& output) {
  std::filesystem::path folder = std::filesystem::path(output).parent_path();
  // A bare file name has no parent, so there is nothing to create.
  if (folder.empty()) return;
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  if (error) throw std::runtime_error("Cannot create the folder " + folder.string() + ": " + error.message());
}

}  // namespace

Payload take(const ScreenshotJob& job, const Capture& capture) {
  ResolvedTarget resolved = ResolvedTarget::resolve(job.target);
  platform::StreamConfiguration configuration = resolved.configuration();
  configuration.showsCursor = false;
  platform::VideoFrame frame = capture(resolved.filter, configuration);

  makeFolderFor(job.output);
  // Declared outside both try blocks so that opening and completing can fail with different
  // messages while sharing one file.
  std::optional<platform::ReplacedFile> file;
  try {
    file.emplace(job.output);
  } catch (const std::runtime_error& error) {
    log("cannot create " + job.output + ": " + error.what());
    throw ExportFailure("Cannot write " + job.output);
  }
  try {
    auto png = platform::encodePng(opaquePicture(frame));
    platform::writeFile(file->path(), png);
    // Comes last, so an encoding or writing error leaves before anything is committed.
    file->commit();
  } catch (const std::runtime_error& error) {
    log("cannot complete " + job.output + ": " + error.what());
    throw ExportFailure("Cannot finish " + job.output);
  }
  return Payload{{"path", job.output}, {"width", frame.width}, {"height", frame.height}};
}

}  // namespace muvra::Screenshot
