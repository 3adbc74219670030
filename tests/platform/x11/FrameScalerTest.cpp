#include <gtest/gtest.h>

#include <vector>

#include "platform/image/FramePool.hpp"
#include "platform/x11/FrameScaler.hpp"

namespace muvra::platform::x11 {
namespace {

TEST(FrameScaler, PlacesPicturesInTheOutput) {
  struct Case {
    int width, height, outWidth, outHeight;
    Fit fit;
    Placement expected;
  };
  for (const Case& c : std::vector<Case>{
           {1920, 1080, 960, 540, Fit::stretch, {0, 0, 960, 540}},
           {400, 300, 400, 300, Fit::aspect, {0, 0, 400, 300}},
           {403, 327, 404, 328, Fit::aspect, {0, 0, 404, 328}},  // the even rounding: filled, no black edge
           {403, 328, 404, 328, Fit::aspect, {0, 0, 404, 328}},
           {800, 300, 400, 300, Fit::aspect, {0, 75, 400, 150}},   // wider: bars above and below
           {200, 300, 400, 300, Fit::aspect, {100, 0, 200, 300}},  // narrower: grown, bars at the sides
           {405, 300, 404, 300, Fit::aspect, {0, 0, 404, 299}},    // one pixel too wide: shrunk
       }) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
    EXPECT_EQ(place(c.width, c.height, c.outWidth, c.outHeight, c.fit), c.expected);
  }
}

// A picture of one colour per quarter, BGRA.
std::vector<uint8_t> quarters(int width, int height) {
  std::vector<uint8_t> pixels(size_t(width) * height * 4);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      uint8_t* p = &pixels[(size_t(y) * width + x) * 4];
      p[0] = x < width / 2 ? 200 : 10;
      p[1] = y < height / 2 ? 150 : 20;
      p[2] = 77;
      p[3] = 255;
    }
  }
  return pixels;
}

TEST(FrameScaler, DrawsScaledPicturesOnBlack) {
  auto source = quarters(200, 100);
  PixelView view{source.data(), 200, 100, 200 * 4};
  std::vector<uint8_t> out(100 * 100 * 4, 0xaa);
  FrameScaler::draw(view, out.data(), 100, 100, Fit::aspect);  // 100x50 in the middle
  auto at = [&](int x, int y) { return &out[(size_t(y) * 100 + x) * 4]; };
  EXPECT_EQ(at(50, 10)[0], 0);  // a bar
  EXPECT_EQ(at(50, 10)[3], 0);
  EXPECT_EQ(at(10, 30)[0], 200);  // top-left quarter
  EXPECT_EQ(at(10, 30)[1], 150);
  EXPECT_EQ(at(90, 70)[0], 10);  // bottom-right quarter
  EXPECT_EQ(at(90, 70)[1], 20);
  EXPECT_EQ(at(90, 70)[2], 77);
  EXPECT_EQ(at(50, 90)[1], 0);  // the other bar
}

TEST(FrameScaler, CopiesPicturesOfTheOutputSizeRowByRow) {
  auto source = quarters(8, 4);
  source.resize(source.size() + 64);  // rows padded to 12 pixels: read with the stride
  std::vector<uint8_t> padded(12 * 4 * 4, 0);
  for (int y = 0; y < 4; ++y) std::copy_n(&source[y * 32], 32, &padded[y * 48]);
  std::vector<uint8_t> out(8 * 4 * 4, 0xaa);
  FrameScaler::draw({padded.data(), 8, 4, 48}, out.data(), 8, 4, Fit::stretch);
  EXPECT_EQ(out, std::vector<uint8_t>(source.begin(), source.begin() + 8 * 4 * 4));
}

TEST(FramePool, ReusesBuffersOfTheCurrentSize) {
  FramePool pool(64, 1);
  uint8_t* first = nullptr;
  {
    auto buffer = pool.take();
    first = buffer.get();
  }
  auto again = pool.take();
  EXPECT_EQ(again.get(), first);
  pool.resize(128);
  auto held = std::move(again);
  held.reset();  // of the old size: freed, not kept
  auto fresh = pool.take();
  EXPECT_NE(fresh, nullptr);
  // A buffer may outlive its pool.
  std::shared_ptr<uint8_t> survivor;
  {
    FramePool gone(16);
    survivor = gone.take();
  }
  survivor.reset();
}

}  // namespace
}  // namespace muvra::platform::x11
