// The picture work an export does on every frame of a 1920 × 1080 screen with a stage card, a blur mask
// and a camera bubble, one operation at a time.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "platform/image/BilinearScale.hpp"
#include "platform/image/ImageOps.hpp"
#include "platform/image/VectorWidth.hpp"
#include "platform/media/Yuv420Conversion.hpp"

namespace {

using muvra::platform::Affine;
using muvra::platform::Image;

// A picture with detail everywhere, so that no path meets only flat runs.
Image busy(int width, int height) {
  Image image = Image::unfilled(width, height);
  std::uint32_t state = 12345;
  for (int y = 0; y < height; ++y) {
    std::uint8_t* row = image.view().row(y);
    for (int x = 0; x < width * 4; ++x) {
      state = state * 1664525u + 1013904223u;
      row[x] = static_cast<std::uint8_t>((x / 4 + y) / 3 + (state >> 28));
    }
  }
  return image;
}

void ScaleScreenOntoCard(benchmark::State& state) {
  const Image source = busy(int(state.range(0)), int(state.range(1)));
  Image target = Image::unfilled(int(state.range(2)), int(state.range(3)));
  for (auto _ : state) {
    muvra::platform::scaleBilinear(source, target);
    benchmark::DoNotOptimize(target.data());
  }
}
BENCHMARK(ScaleScreenOntoCard)->Args({1920, 1080, 1600, 900})->Args({1280, 720, 1066, 600});

// Within the vector width given (2 AVX2, 3 AVX-512; at most the processor's own).
void ConvertFrameToYuv420(benchmark::State& state) {
  const int width = 1920, height = 1080;
  const Image frame = busy(width, height);
  std::vector<std::uint8_t> planes(std::size_t(width) * height * 3 / 2);
  const muvra::platform::Yuv420Planes out{
      planes.data(), width, planes.data() + width * height, width / 2, planes.data() + width * height * 5 / 4,
      width / 2};
  const auto before = muvra::platform::capVectorWidth(muvra::platform::VectorWidth(state.range(0)));
  for (auto _ : state) {
    muvra::platform::convertToYuv420(frame.data(), frame.view().stride(), muvra::platform::PixelOrder::rgba,
                                     width, height, muvra::platform::YuvMatrix::bt709, out);
    benchmark::DoNotOptimize(planes.data());
  }
  muvra::platform::capVectorWidth(before);
}
BENCHMARK(ConvertFrameToYuv420)
    ->Arg(int(muvra::platform::VectorWidth::avx2))
    ->Arg(int(muvra::platform::VectorWidth::avx512));

// A 720 × 720 camera crop shrunk into a bubble of 360.
void ShrinkCameraIntoBubble(benchmark::State& state) {
  const Image camera = busy(1280, 720);
  for (auto _ : state) {
    Image layer(360, 360);
    muvra::platform::draw(camera.view().region({280, 0, 720, 720}), layer, Affine::scaling(0.5, 0.5));
    benchmark::DoNotOptimize(layer.data());
  }
}
BENCHMARK(ShrinkCameraIntoBubble);

// The luma plane of a 720 × 720 camera crop averaged by blocks of 2 or 3 a side, for bubbles of 360
// and 240, as a camera picture is shrunk before it is converted.
void AverageCameraPlane(benchmark::State& state) {
  const int side = int(state.range(0));
  const Image camera = busy(720 / 4, 720);  // 720 × 720 bytes
  std::vector<std::uint8_t> blocks(std::size_t(720 / side) * std::size_t(720 / side));
  const muvra::platform::ConstBytePlane from{camera.data(), 720, 720, camera.stride()};
  const muvra::platform::BytePlane into{blocks.data(), 720 / side, 720 / side, 720 / side};
  for (auto _ : state) {
    muvra::platform::averageBlocks(from, side, side, into);
    benchmark::DoNotOptimize(blocks.data());
  }
}
BENCHMARK(AverageCameraPlane)->Arg(2)->Arg(3);

// A blur mask of a fifth by a quarter of the screen, amount 12.
void BlurArea(benchmark::State& state) {
  Image area = busy(384 + 2 * 38, 270 + 2 * 38);
  for (auto _ : state) {
    muvra::platform::gaussianBlur(area, {38, 38, 384, 270}, 12);
    benchmark::DoNotOptimize(area.data());
  }
}
BENCHMARK(BlurArea);

}  // namespace
