// A 10-second GIF export of a 1280 × 720 screen-like picture (a still gradient backdrop, a textured
// card gliding over it and a small pointer) through the GIF sink, side by side with ffmpeg's two-pass
// palettegen/paletteuse pipeline fed the same frames on its standard input. Both sides pay for making
// the frames; wall time, since ffmpeg works in another process. "bytes" is the file size.
//
// ffmpeg runs in two settings: its defaults (one palette from every pixel, full frames to the encoder),
// and the one suited to screen content (palette from the changes only, changed rectangles only).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

#include "ScreenScene.hpp"
#include "export/GifSink.hpp"
#include "platform/image/ImageOps.hpp"

namespace {

using muvra::platform::Image;
using muvra::platform::Rgba;

constexpr int width = 1280, height = 720, seconds = 10;

Image backdrop() { return muvra::bench::gradientBackdrop(width, height); }

Image card() { return muvra::bench::textCard(); }

// The card moves during the first half and rests in the second, while the pointer keeps moving:
// an export of a screen recording has long still stretches.
class Frames {
 public:
  explicit Frames(int fps)
      : fps_(fps), back_(backdrop()), card_(card()), pointer_(14, 20, {20, 20, 20, 255}) {}

  int count() const { return seconds * fps_; }

  const Image& at(int index) {
    std::copy(back_.data(), back_.data() + back_.byteCount(), frame_.data());
    const double t = std::min(double(index) / fps_, seconds / 2.0);
    const double u = double(index) / fps_;
    muvra::platform::draw(
        card_, frame_,
        muvra::platform::Affine::translation(480 + 400 * std::sin(t), 260 + 200 * std::cos(t * 0.7)));
    muvra::platform::draw(
        pointer_, frame_,
        muvra::platform::Affine::translation(600 + 300 * std::cos(u), 350 + 150 * std::sin(2 * u)));
    return frame_;
  }

 private:
  int fps_;
  Image back_, card_, pointer_;
  Image frame_{width, height};
};

std::string outputPath() { return "/tmp/muvra-gif-export-bench-" + std::to_string(::getpid()) + ".gif"; }

void report(benchmark::State& state, const std::string& path, int frames) {
  std::error_code ignored;
  state.counters["bytes"] = double(std::filesystem::file_size(path, ignored));
  state.counters["frames/s"] =
      benchmark::Counter(double(frames) * state.iterations(), benchmark::Counter::kIsRate);
  std::filesystem::remove(path, ignored);
}

void GifSinkExport(benchmark::State& state) {
  const int fps = static_cast<int>(state.range(0));
  Frames frames(fps);
  muvra::ExportJob job;
  job.output = outputPath();
  job.format = "gif";
  job.width = width;
  job.height = height;
  job.fps = fps;
  for (auto _ : state) {
    muvra::GifSink sink(job);
    for (int i = 0; i < frames.count(); ++i) sink.write(frames.at(i), i);
    sink.finish();
  }
  report(state, job.output, frames.count());
}
BENCHMARK(GifSinkExport)->Arg(15)->Arg(30)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

struct PipeCloser {
  void operator()(FILE* pipe) const { ::pclose(pipe); }
};

void ffmpegExport(benchmark::State& state, const std::string& filter) {
  const int fps = static_cast<int>(state.range(0));
  Frames frames(fps);
  const std::string path = outputPath();
  const std::string command = "ffmpeg -nostdin -loglevel error -y -f rawvideo -pix_fmt rgba -s " +
                              std::to_string(width) + "x" + std::to_string(height) + " -r " +
                              std::to_string(fps) + " -i - -filter_complex '" + filter + "' " + path;
  for (auto _ : state) {
    std::unique_ptr<FILE, PipeCloser> pipe(::popen(command.c_str(), "w"));
    if (!pipe) throw std::runtime_error("Cannot start ffmpeg");
    for (int i = 0; i < frames.count(); ++i) {
      const Image& frame = frames.at(i);
      std::fwrite(frame.data(), 1, frame.byteCount(), pipe.get());
    }
    if (::pclose(pipe.release()) != 0) state.SkipWithError("ffmpeg failed");
  }
  report(state, path, frames.count());
}

void FfmpegPaletteDefault(benchmark::State& state) {
  ffmpegExport(state, "split[a][b];[a]palettegen[p];[b][p]paletteuse");
}
BENCHMARK(FfmpegPaletteDefault)->Arg(15)->Arg(30)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

void FfmpegPaletteDiff(benchmark::State& state) {
  ffmpegExport(state, "split[a][b];[a]palettegen=stats_mode=diff[p];[b][p]paletteuse=diff_mode=rectangle");
}
BENCHMARK(FfmpegPaletteDiff)->Arg(15)->Arg(30)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

}  // namespace
