// GIF export of a 1280 × 720 moving picture: a still gradient backdrop with a textured card gliding
// over it. "ChangedBox" hands the writer what the GIF sink would (the box around the changed pixels,
// unchanged ones cleared); "WholeFrame" encodes the full canvas every frame, as a moving video would.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "ScreenScene.hpp"
#include "export/GifWriter.hpp"
#include "platform/image/ImageOps.hpp"

namespace {

using muvra::platform::Image;
using muvra::platform::PixelRect;
using muvra::platform::Rgba;

constexpr int width = 1280, height = 720, framesPerRun = 30;

Image backdrop() { return muvra::bench::gradientBackdrop(width, height); }

Image card() { return muvra::bench::textCard(); }

// Starts from the whole backdrop again, which wipes out the card's last position and the pixels
// that changes() cleared. `out` must be as large as `back`, since all of its bytes are copied.
void frameAt(int index, const Image& back, const Image& front, Image& out) {
  std::copy(back.data(), back.data() + back.byteCount(), out.data());
  // The position depends on the index alone, so both benchmarks encode the same motion: frame 0
  // puts the card at (480, 460).
  const double t = index * 0.05;
  muvra::platform::draw(
      front, out,
      muvra::platform::Affine::translation(480 + 400 * std::sin(t), 260 + 200 * std::cos(t * 0.7)));
}

// The box of pixels that differ from `shown`, which takes them over; unchanged pixels are cleared.
std::optional<PixelRect> changes(Image& frame, Image& shown) {
  // Inverted limits, so the first changed pixel sets all four; a maxX still at -1 means that
  // nothing changed.
  int minX = width, minY = height, maxX = -1, maxY = -1;
  for (int y = 0; y < height; ++y) {
    std::uint8_t* f = frame.view().row(y);
    std::uint8_t* s = shown.view().row(y);
    for (int x = 0; x < width; ++x, f += 4, s += 4) {
      // A channel may be off by 6 and still count as unchanged. `shown` keeps its old value then,
      // so slow drift adds up: from 100, 104 is skipped, but 108 differs by 8 and is taken.
      if (std::abs(f[0] - s[0]) > 6 || std::abs(f[1] - s[1]) > 6 || std::abs(f[2] - s[2]) > 6) {
        std::copy(f, f + 3, s);
        minX = std::min(minX, x), maxX = std::max(maxX, x), minY = std::min(minY, y),
        maxY = std::max(maxY, y);
      } else {
        std::fill(f, f + 4, 0);
      }
    }
  }
  if (maxX < 0) return std::nullopt;
  // Both limits are inclusive, hence the + 1: columns 10 to 19 make a width of 10.
  return PixelRect{minX, minY, maxX - minX + 1, maxY - minY + 1};
}

// The error_code overload doesn't throw: a missing file yields the largest uintmax_t value instead
// of ending the benchmark.
std::uintmax_t fileSize(const std::string& path) {
  std::error_code ignored;
  return std::filesystem::file_size(path, ignored);
}

// The process id keeps two runs at the same time from writing to one file.
std::string outputPath() { return "/tmp/muvra-gif-bench-" + std::to_string(::getpid()) + ".gif"; }

void ChangedBox(benchmark::State& state) {
  const Image back = backdrop(), front = card();
  Image frame(width, height), shown(width, height);
  const std::string path = outputPath();
  for (auto _ : state) {
    muvra::GifWriter writer(path, width, height);
    for (int i = 0; i < framesPerRun; ++i) {
      frameAt(i, back, front, frame);
      // The first frame has nothing to be compared with, so it goes in whole and fills `shown` for
      // the frames after it.
      if (i == 0) {
        std::copy(frame.data(), frame.data() + frame.byteCount(), shown.data());
        writer.add(frame, PixelRect{0, 0, width, height}, 3);
      } else {
        writer.add(frame, changes(frame, shown), 3);
      }
    }
    writer.finish();
  }
  // The path is reused by each pass, so the size is that of one run and is divided by 30 frames,
  // whatever the number of passes.
  state.counters["bytes/frame"] = double(fileSize(path)) / framesPerRun;
  ::unlink(path.c_str());
  state.counters["frames/s"] =
      benchmark::Counter(double(framesPerRun) * state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(ChangedBox)->Unit(benchmark::kMillisecond);

void WholeFrame(benchmark::State& state) {
  const Image back = backdrop(), front = card();
  Image frame(width, height);
  const std::string path = outputPath();
  for (auto _ : state) {
    muvra::GifWriter writer(path, width, height);
    for (int i = 0; i < framesPerRun; ++i) {
      frameAt(i, back, front, frame);
      // No comparison and no clearing here, so the gap to ChangedBox includes the time changes()
      // takes as well as the encoding it saves.
      writer.add(frame, PixelRect{0, 0, width, height}, 3);
    }
    writer.finish();
  }
  state.counters["bytes/frame"] = double(fileSize(path)) / framesPerRun;
  ::unlink(path.c_str());
  state.counters["frames/s"] =
      benchmark::Counter(double(framesPerRun) * state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(WholeFrame)->Unit(benchmark::kMillisecond);

}  // namespace
