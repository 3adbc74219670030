// The person matte of one 1280 × 720 camera frame (a photograph of a person over a plain wall): the
// segmentation by the model and the matte chain after it, per frame. bench/cutout.sh times the whole
// job and uses these to tell the matte's share of it.
#include <benchmark/benchmark.h>

#include <filesystem>

#include "jobs/PersonMatte.hpp"
#include "platform/image/ImageFile.hpp"
#include "platform/image/ImageOps.hpp"
#include "platform/matte/PersonSegmenter.hpp"
#include "platform/memory/LargeBlocks.hpp"

namespace {

using muvra::platform::Image;

const std::string kPhoto = "/usr/lib/python3/dist-packages/skimage/data/astronaut.png";

// As the cutout job does, so the matte's buffers cost what they cost there.
Image cameraFrame() {
  muvra::platform::keepLargeBlocks();
  Image frame(1280, 720, {90, 122, 154, 255});
  const Image photo = muvra::platform::readImage(kPhoto);
  muvra::platform::draw(photo, frame, muvra::platform::Rect{370, 180, 540, 540});
  return frame;
}

std::unique_ptr<muvra::platform::PersonSegmenter> segmenter() {
  return muvra::platform::openPersonSegmenter(std::filesystem::path(MUVRA_BINARY).parent_path() /
                                              muvra::platform::kPersonModelName);
}

void Segment(benchmark::State& state) {
  const Image frame = cameraFrame();
  const auto model = segmenter();
  for (auto _ : state) benchmark::DoNotOptimize(model->segment(frame));
}
BENCHMARK(Segment)->Unit(benchmark::kMillisecond)->UseRealTime();

void MatteChain(benchmark::State& state) {
  const Image frame = cameraFrame();
  const auto mask = segmenter()->segment(frame);
  const muvra::platform::PixelRect square{280, 0, 720, 720};
  muvra::MatteSmoother smoother;
  smoother.update(muvra::personMatte(frame, mask, square, smoother));
  for (auto _ : state) benchmark::DoNotOptimize(muvra::personMatte(frame, mask, square, smoother));
}
BENCHMARK(MatteChain)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
