#include "jobs/CameraCutout.hpp"

#include <cmath>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <functional>
#include <mutex>

#include "base/ExportFailure.hpp"
#include "base/JsonDecode.hpp"
#include "base/Output.hpp"
#include "jobs/PersonMatte.hpp"
#include "platform/files/InputFile.hpp"
#include "platform/files/ReplacedFile.hpp"
#include "platform/loop/SerialQueue.hpp"
#include "platform/memory/LargeBlocks.hpp"
#include "services/MediaInfo.hpp"

namespace muvra {

namespace {

using platform::Image;
using platform::PixelRect;

constexpr auto kProgressInterval = std::chrono::milliseconds(100);
constexpr std::int64_t kTrackTail = 1'000'000'000LL * 20 / 600;  // after the last frame, ns

std::int64_t nanoseconds(const platform::MediaTime& time) {
  if (time.timescale <= 0) return 0;
  return static_cast<std::int64_t>(static_cast<__int128>(time.value) * 1'000'000'000 / time.timescale);
}

// The camera's frame rate in whole frames a second; 30 when the file does not tell.
int expectedRate(double frameRate) {
  if (!(frameRate >= 1 && frameRate <= 1000)) return 30;
  return static_cast<int>(std::lround(frameRate));
}

// The output frame: the square of the camera picture on the left (black where it lies beyond the
// picture), the matte in grey on the right.
Image cutoutFrame(platform::ConstImageView picture, const PixelRect& square,
                  const std::vector<std::uint8_t>& matte) {
  const int side = square.width;
  Image frame(2 * side, side, platform::Rgba{0, 0, 0, 255});
  const PixelRect shown = square.intersected(picture.bounds());
  for (int y = 0; y < shown.height; ++y)
    std::memcpy(frame.view().row(shown.y - square.y + y) + (shown.x - square.x) * 4,
                picture.row(shown.y + y) + shown.x * 4, std::size_t(shown.width) * 4);
  for (int y = 0; y < side; ++y) {
    std::uint8_t* p = frame.view().row(y) + side * 4;
    const std::uint8_t* m = matte.data() + std::size_t(y) * side;
    for (int x = 0; x < side; ++x, p += 4) p[0] = p[1] = p[2] = m[x];
  }
  return frame;
}

// The frames handed to the matte queue: how many wait or run, and the first failure among them.
class MatteStage {
 public:
  // Waits until fewer than two frames are in the stage; false once a frame failed.
  bool enter() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return inside_ < 2 || error_; });
    if (error_) return false;
    ++inside_;
    return true;
  }

  // Runs one frame's work, unless an earlier frame failed, and leaves the stage.
  void run(const std::function<void()>& work) {
    std::exception_ptr error;
    if (!failed()) {
      try {
        work();
      } catch (...) {
        error = std::current_exception();
      }
    }
    std::lock_guard lock(mutex_);
    if (error && !error_) error_ = error;
    --inside_;
    changed_.notify_all();
  }

  // Throws the first failure of a frame, if any.
  void rethrow() {
    std::lock_guard lock(mutex_);
    if (error_) std::rethrow_exception(error_);
  }

 private:
  bool failed() {
    std::lock_guard lock(mutex_);
    return error_ != nullptr;
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  int inside_ = 0;
  std::exception_ptr error_;
};

}  // namespace

CutoutJob CutoutJob::decode(const nlohmann::json& json) {
  const nlohmann::json& object = decode::object(json, "the cutout job");
  CutoutJob job;
  job.input = decode::string(object, "input");
  job.output = decode::string(object, "output");
  return job;
}

CutoutJob CutoutJob::load(const std::string& path) {
  return decode(decode::parse(platform::readInputFile(path, platform::kJobFileLimit)));
}

CameraCutout::CameraCutout(CutoutJob job, Platform platform)
    : job_(std::move(job)), platform_(std::move(platform)) {}

void CameraCutout::run() {
  platform::keepLargeBlocks();
  const std::string& input = job_.input;
  const std::string& output = job_.output;
  const MediaInfo info = MediaInfo::read(input);
  if (!info.video) throw ExportFailure("No video track in " + input);

  // The square: the display size's shorter side, made even, centred (Core Image's bottom-left place,
  // turned into rows from the top of the stored picture).
  const double width = info.size.width, height = info.size.height;
  const double shorter = std::min(width, height);
  const std::int64_t side =
      shorter >= 2 && shorter < 1e6 ? static_cast<std::int64_t>(shorter) & ~std::int64_t{1} : 0;
  if (side <= 0) throw ExportFailure("The camera picture is empty");
  const int v = static_cast<int>(side);
  const int fromLeft = static_cast<int>(std::floor((width - v) * 0.5));
  const int fromBottom = static_cast<int>(std::floor((height - v) * 0.5));
  const PixelRect square{fromLeft, info.video->naturalHeight - fromBottom - v, v, v};
  const double duration = std::max(static_cast<double>(info.durationMs) / 1000, 0.001);

  try {
    platform::refuseOutputAmongInputs(output, {input});
  } catch (const std::exception& error) {
    throw ExportFailure(error.what());
  }
  // The decoder's reasons do not name the file.
  auto cannotRead = [&](const std::exception& error) {
    const std::string reason = error.what();
    return ExportFailure("Cannot read " + input + (reason.empty() ? "" : ": " + reason));
  };
  std::unique_ptr<platform::VideoDecoder> decoder;
  try {
    decoder = platform_.openDecoder(input);
    decoder->start(platform::MediaTime{});
  } catch (const std::exception& error) {
    throw cannotRead(error);
  }

  std::optional<platform::ReplacedFile> file;
  std::unique_ptr<platform::MediaWriter> writer;
  try {
    file.emplace(output);
    platform::MediaWriterSettings settings;
    settings.path = file->path();
    settings.fd = file->fd();
    settings.shownPath = output;
    platform::VideoTrackSettings video;
    video.width = 2 * v;
    video.height = v;
    video.averageBitRate = static_cast<std::int64_t>(static_cast<double>(2 * side * side) * 0.2 * 30);
    video.bt709 = true;
    // x264's rate control spreads the bit rate over the frames of a second: it needs their rate.
    video.expectedFrameRate = expectedRate(info.video->frameRate);
    settings.video = video;
    writer = platform_.openWriter(settings);
  } catch (const std::exception& error) {
    throw ExportFailure("Cannot write " + output + ": " + error.what());
  }

  std::unique_ptr<platform::PersonSegmenter> segmenter = platform_.openSegmenter();
  MatteSmoother smoother;
  // The matte and the output of a frame overlap with the decoding and segmentation of the next: they
  // run in order on a queue of their own, at most two frames behind. The queue is declared last, so it
  // finishes its frames before anything they use goes away.
  MatteStage stage;
  platform::SerialQueue matteQueue("muvra.cutout.matte");
  bool started = false;
  std::int64_t lastNs = 0;
  for (;;) {
    std::optional<platform::VideoPicture> picture;
    try {
      picture = decoder->next();
    } catch (const std::exception& error) {
      throw cannotRead(error);
    }
    if (!picture) break;
    const std::int64_t time = nanoseconds(picture->time());
    // Frames keep their times: the file's zero stays at zero (earlier frames move it back).
    if (!started) writer->startSession(std::min<std::int64_t>(time, 0));
    started = true;
    lastNs = time;
    std::shared_ptr<const Image> frame = picture->image();
    std::optional<platform::PersonMask> mask = segmenter->segment(*frame);
    if (!stage.enter()) break;
    const double progress = picture->time().seconds() / duration;
    matteQueue.async([&, frame = std::move(frame), mask = std::move(mask), time, progress] {
      stage.run([&] {
        std::vector<std::uint8_t> matte = personMatte(*frame, mask, square, smoother);
        Image out = cutoutFrame(*frame, square, matte);
        smoother.update(std::move(matte));
        if (!writer->appendVideo(platform::VideoFrame::of(std::move(out), time)))
          throw ExportFailure(writer->failure().value_or("Cannot write a frame"));
        report(progress);
      });
    });
  }
  matteQueue.sync([] {});
  stage.rethrow();
  if (!started) throw ExportFailure("The camera file has no frames");
  try {
    writer->finish(lastNs + kTrackTail);
  } catch (const std::exception& error) {
    throw ExportFailure(reasonOr(error, "Cannot finish " + output));
  }
  try {
    file->commit();
  } catch (const std::exception& error) {
    throw ExportFailure("Cannot write " + output + ": " + error.what());
  }
  emitEvent("progress", Payload{{"ratio", 1}});
}

void CameraCutout::report(double progress) {
  const auto now = std::chrono::steady_clock::now();
  if (lastProgress_ && now - *lastProgress_ < kProgressInterval) return;
  lastProgress_ = now;
  emitEvent("progress", Payload{{"ratio", std::isnan(progress) ? 0.0 : std::clamp(progress, 0.0, 1.0)}});
}

}  // namespace muvra
