// The fuzz target "export_run": an export job file as the application writes it, run whole (compositor,
// glass, stage, camera, motion, audio and every output kind) on small fixed media made once. Every path
// of the job is pointed at those media and its output at a file of the target's own, so what the input
// chooses is everything else: sizes, times, layers and the format. A run ends with the output written
// or with an error in words (ExportFailure, DecodeError or another std::runtime_error, as the one-shot
// runner reports it); any other exception, a crash, a sanitizer report, a hang or a blow-up of memory is
// a finding, and so is a run reported as done without its output.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>

#include "base/JsonDecode.hpp"
#include "base/Output.hpp"
#include "export/ExportJob.hpp"
#include "export/Exporter.hpp"
#include "fuzz/DecoderFuzz.hpp"

namespace {

struct Media {
  std::filesystem::path folder;
  std::string screen;   // H.264 MP4, 64 × 36, 10 frames a second, 2 s
  std::string camera;   // H.264 MP4, 48 × 36, 10 frames a second, 2 s
  std::string picture;  // PNG, 16 × 16, half transparent
  std::string sound;    // WAV, 1 s
  std::string batch;    // a motion batch with one frame on the picture
};

void make(const std::string& command) {
  if (std::system(command.c_str()) != 0) {
    std::fprintf(stderr, "export_run: cannot make the media: %s\n", command.c_str());
    std::abort();
  }
}

const Media& media();

Media makeMedia() {
  Media made;
  char folder[] = "/tmp/muvra-fuzz-export-XXXXXX";
  if (::mkdtemp(folder) == nullptr) std::abort();
  made.folder = folder;
  std::atexit([] {
    std::error_code ignored;
    std::filesystem::remove_all(media().folder, ignored);
  });
  const auto at = [&](const char* name) { return (made.folder / name).string(); };
  made.screen = at("screen.mp4");
  made.camera = at("camera.mp4");
  made.picture = at("picture.png");
  made.sound = at("sound.wav");
  made.batch = at("batch.json");
  const std::string ffmpeg = "ffmpeg -loglevel error -nostdin -y ";
  make(ffmpeg + "-f lavfi -i testsrc2=size=64x36:rate=10 -t 2 -pix_fmt yuv420p -c:v libx264 " + made.screen);
  make(ffmpeg + "-f lavfi -i testsrc=size=48x36:rate=10 -t 2 -pix_fmt yuv420p -c:v libx264 " + made.camera);
  make(ffmpeg + "-f lavfi -i color=c=red@0.5:s=16x16,format=rgba -frames:v 1 " + made.picture);
  make(ffmpeg + "-f lavfi -i sine=frequency=440:duration=1 " + made.sound);
  make("printf '%s' '{\"sheets\":[\"" + made.picture +
       "\"],\"frames\":[{\"sheet\":0,\"sheetY\":0,\"x\":2,\"y\":3,\"width\":8,\"height\":8}]}' > " +
       made.batch);
  return made;
}

// Never destroyed, so that the folder is still known when it is removed at exit.
const Media& media() {
  static const Media& made = *new Media(makeMedia());
  return made;
}

std::string extensionOf(const std::string& format) {
  if (format == "mp4" || format == "gif" || format == "png" || format == "jpg") return "." + format;
  return format == "frames" ? ".png" : ".out";
}

// Every file of the job is one of the fixed media; its output is the target's own.
void pointAtMedia(muvra::ExportJob& job, const Media& m) {
  for (muvra::SourcePiece& piece : job.source.pieces) {
    piece.path = m.screen;
    if (piece.image) piece.image = m.picture;
  }
  if (job.audio)
    for (auto& item : *job.audio) item.path = m.sound;
  if (job.overlayImages)
    for (auto& picture : *job.overlayImages) picture.path = m.picture;
  if (job.maskImages)
    for (auto& picture : *job.maskImages) picture.path = m.picture;
  if (auto& stage = job.stage) {
    stage->backdrop = stage->mask = m.picture;
    if (stage->foreground) stage->foreground = m.picture;
  }
  if (auto& camera = job.camera) {
    camera->input = m.camera;
    camera->mask = m.picture;
    if (camera->cutout) camera->cutout->input = m.camera;
    if (auto& glass = camera->glass) glass->lens = glass->faceMask = glass->material = m.picture;
    if (auto& dome = camera->dome) dome->lens = dome->light = m.picture;
  }
  for (muvra::ExportFrame& frame : job.frames)
    if (frame.motion) frame.motion->batch = m.batch;
  job.output = (m.folder / ("out" + extensionOf(job.format))).string();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  (void)media();
  // The progress lines and notices of every run would drown the fuzzer's own.
  const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  muvra::redirectOutputForTesting(null, null);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const Media& m = media();
  muvra::ExportJob job;
  try {
    job = muvra::ExportJob::decode(muvra::decode::parse(muvra::fuzz::textOf(data, size)));
  } catch (const muvra::DecodeError&) {
    return 0;
  }
  pointAtMedia(job, m);
  std::filesystem::remove(job.output);
  const std::string output = job.output;
  try {
    muvra::Exporter exporter(std::move(job), muvra::platform::openVideoDecoder, MUVRA_GLASS_LIBRARY);
    exporter.setMotionWait(std::chrono::milliseconds(0));
    exporter.run();
  } catch (const std::runtime_error&) {
    return 0;
  }
  if (!std::filesystem::exists(output)) {
    std::fprintf(stderr, "export_run: reported done without its output %s\n", output.c_str());
    std::abort();
  }
  return 0;
}
