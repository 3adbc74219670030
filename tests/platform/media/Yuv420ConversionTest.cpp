/*
 * Checks the conversion of RGBA and BGRA pixels to 4:2:0 Y'CbCr planes in three ways: against
 * fixed values, against a floating-point formula, and against its own output under other vector
 * widths and plane positions. The tests run the converter through a helper that allocates tightly
 * packed planes, and the last one also calls it directly to choose where the planes lie. Noise
 * comes from generators with fixed seeds, so a failure repeats on the next run. The cap on vector
 * width is state shared beyond one call, so the test that changes it puts it back.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "platform/image/VectorWidth.hpp"
#include "platform/media/Yuv420Conversion.hpp"

namespace muvra::platform {
namespace {

struct Yuv {
  double y, u, v;
};

// Limited-range Y'CbCr of a full-range colour, unrounded.
Yuv reference(double r, double g, double b, YuvMatrix matrix) {
  // Green's weight is what remains of 1 after these two. For pure red in bt709 luma is 0.2126 *
  // 255, which gives y = 62.56, u = 102.34 and v = 240; rounded, these are the 63, 102 and 240 of
  // the table below.
  const double kr = matrix == YuvMatrix::bt709 ? 0.2126 : 0.299;
  const double kb = matrix == YuvMatrix::bt709 ? 0.0722 : 0.114;
  const double luma = kr * r + (1 - kr - kb) * g + kb * b;
  return {16 + 219 * luma / 255, 128 + 224 * (b - luma) / (2 * (1 - kb)) / 255,
          128 + 224 * (r - luma) / (2 * (1 - kr)) / 255};
}

struct Converted {
  std::vector<std::uint8_t> y, u, v;
};

// `pixels` holds rows of `stride` bytes.
Converted convert(const std::vector<std::uint8_t>& pixels, std::ptrdiff_t stride, PixelOrder order, int width,
                  int height, YuvMatrix matrix) {
  // A chroma sample covers four pixels, so width and height must both be even for these sizes and
  // the width / 2 strides to fit.
  Converted out{std::vector<std::uint8_t>(std::size_t(width * height)),
                std::vector<std::uint8_t>(std::size_t(width * height / 4)),
                std::vector<std::uint8_t>(std::size_t(width * height / 4))};
  convertToYuv420(pixels.data(), stride, order, width, height, matrix,
                  {out.y.data(), width, out.u.data(), width / 2, out.v.data(), width / 2});
  return out;
}

TEST(Yuv420ConversionTest, PlainColoursTakeTheirStandardValues) {
  struct Case {
    std::uint8_t r, g, b;
    YuvMatrix matrix;
    int y, u, v;
  };
  // Greys have equal channels, so both colour differences are zero and chroma stays at 128. Grey
  // 128 gives 16 + 219 * 128 / 255 = 125.93, hence 126.
  const Case cases[] = {
      {255, 255, 255, YuvMatrix::bt709, 235, 128, 128}, {0, 0, 0, YuvMatrix::bt709, 16, 128, 128},
      {128, 128, 128, YuvMatrix::bt601, 126, 128, 128}, {255, 0, 0, YuvMatrix::bt709, 63, 102, 240},
      {0, 255, 0, YuvMatrix::bt709, 173, 42, 26},       {0, 0, 255, YuvMatrix::bt709, 32, 240, 118},
      {255, 0, 0, YuvMatrix::bt601, 81, 90, 240},       {0, 0, 255, YuvMatrix::bt601, 41, 240, 110},
  };
  for (const Case& c : cases) {
    for (PixelOrder order : {PixelOrder::rgba, PixelOrder::bgra}) {
      const bool bgra = order == PixelOrder::bgra;
      // Wide enough for the 16-pixel steps and a rest.
      const int width = 20, height = 2;
      std::vector<std::uint8_t> pixels;
      // The fourth byte is 7 in each pixel, so a converter that mixed it into a result would miss
      // the expected values.
      for (int i = 0; i < width * height; ++i)
        pixels.insert(pixels.end(), {bgra ? c.b : c.r, c.g, bgra ? c.r : c.b, 7});
      const Converted out = convert(pixels, width * 4, order, width, height, c.matrix);
      SCOPED_TRACE(testing::Message()
                   << int(c.r) << "," << int(c.g) << "," << int(c.b) << (bgra ? " bgra" : " rgba"));
      for (std::uint8_t y : out.y) ASSERT_EQ(y, c.y);
      for (std::uint8_t u : out.u) ASSERT_EQ(u, c.u);
      for (std::uint8_t v : out.v) ASSERT_EQ(v, c.v);
    }
  }
}

// Every luma from its own pixel and every chroma from its own 2 × 2 block, however the width splits into
// the 32- and 16-pixel steps and the rest, in rows with padding.
TEST(Yuv420ConversionTest, NoisePicturesMatchTheFormulaWithinRounding) {
  std::mt19937 random(17);
  // 2 and 14 are all rest, 46 is 32 + 14, and 82 is 2 * 32 + 16 + 2. The widths stay even because
  // chroma is halved.
  for (int width : {2, 14, 16, 18, 46, 64, 82}) {
    for (PixelOrder order : {PixelOrder::rgba, PixelOrder::bgra}) {
      for (YuvMatrix matrix : {YuvMatrix::bt601, YuvMatrix::bt709}) {
        const int height = 6;
        const std::ptrdiff_t stride = width * 4 + 12;
        std::vector<std::uint8_t> pixels(std::size_t(stride * height));
        // Padding and fourth bytes get noise too, so reading them as colour shows up as a
        // mismatch.
        for (std::uint8_t& byte : pixels) byte = static_cast<std::uint8_t>(random());
        const Converted out = convert(pixels, stride, order, width, height, matrix);
        auto rgb = [&](int x, int y, int channel) {
          // In BGRA, red (0) is at byte 2 and blue (2) at byte 0; green is at byte 1 in both
          // orders.
          const int byte = order == PixelOrder::bgra && channel != 1 ? 2 - channel : channel;
          return double(pixels[std::size_t(y * stride + x * 4 + byte)]);
        };
        SCOPED_TRACE(testing::Message() << "width " << width);
        for (int y = 0; y < height; ++y) {
          for (int x = 0; x < width; ++x) {
            const Yuv expected = reference(rgb(x, y, 0), rgb(x, y, 1), rgb(x, y, 2), matrix);
            // Perfect rounding is off by up to 0.5; the other 0.02 is the room left for inexact
            // arithmetic before rounding.
            ASSERT_NEAR(out.y[std::size_t(y * width + x)], expected.y, 0.52) << x << "," << y;
          }
        }
        for (int y = 0; y < height / 2; ++y) {
          for (int x = 0; x < width / 2; ++x) {
            // Averaging the colours first equals averaging four unrounded chroma values, since the
            // formula is linear.
            double mean[3] = {};
            for (int channel = 0; channel < 3; ++channel) {
              for (int dy = 0; dy < 2; ++dy)
                for (int dx = 0; dx < 2; ++dx) mean[channel] += rgb(2 * x + dx, 2 * y + dy, channel) / 4;
            }
            const Yuv expected = reference(mean[0], mean[1], mean[2], matrix);
            const std::size_t at = std::size_t(y * (width / 2) + x);
            ASSERT_NEAR(out.u[at], expected.u, 0.52) << x << "," << y;
            ASSERT_NEAR(out.v[at], expected.v, 0.52) << x << "," << y;
          }
        }
      }
    }
  }
}

TEST(Yuv420ConversionTest, EveryVectorWidthGivesTheSameBytes) {
  std::mt19937 random(5);
  const int width = 178, height = 4;  // 64-, 32- and 16-pixel steps and a rest
  std::vector<std::uint8_t> pixels(std::size_t(width * 4 * height));
  for (std::uint8_t& byte : pixels) byte = static_cast<std::uint8_t>(random());
  for (PixelOrder order : {PixelOrder::rgba, PixelOrder::bgra}) {
    // The call hands back the earlier cap, kept for restoring after the loop.
    const VectorWidth before = capVectorWidth(VectorWidth::none);
    const Converted plain = convert(pixels, width * 4, order, width, height, YuvMatrix::bt709);
    for (VectorWidth widest : {VectorWidth::sse2, VectorWidth::avx2, VectorWidth::avx512}) {
      capVectorWidth(widest);
      const Converted fast = convert(pixels, width * 4, order, width, height, YuvMatrix::bt709);
      // EXPECT lets the test run on to the restoring call; an ASSERT would return early and leave
      // the cap changed for later tests.
      EXPECT_EQ(fast.y, plain.y) << int(widest);
      EXPECT_EQ(fast.u, plain.u) << int(widest);
      EXPECT_EQ(fast.v, plain.v) << int(widest);
    }
    capVectorWidth(before);
  }
}

// The bytes are the same wherever the planes start: on whole vectors, a few pixels off them, or with
// chroma off by half a pixel.
TEST(Yuv420ConversionTest, PlanesAtAnyStartGetTheSameBytes) {
  std::mt19937 random(9);
  const int width = 100, height = 4;
  std::vector<std::uint8_t> pixels(std::size_t(width * 4 * height));
  for (std::uint8_t& byte : pixels) byte = static_cast<std::uint8_t>(random());
  const Converted plain = convert(pixels, width * 4, PixelOrder::rgba, width, height, YuvMatrix::bt709);
  // Rows of 128 bytes in a buffer on whole cache lines; the planes start `offset` bytes in, chroma at
  // half that (lined up for every even offset, not for an odd one).
  constexpr int kStride = 128;
  // Luma takes 4 rows of 128 bytes and each chroma plane 2, together 1024; the extra 64 cover the
  // shift to an aligned start.
  std::vector<std::uint8_t> buffer(kStride * height * 2 + 64);
  // The outer remainder turns a shift of 64 into 0 when the buffer is already aligned. An address
  // 16 past a boundary moves on by 48.
  std::uint8_t* const base = buffer.data() + (64 - reinterpret_cast<std::uintptr_t>(buffer.data()) % 64) % 64;
  // At offset 34 the last luma row ends at byte 518 and u starts at 529, so the planes stay apart.
  for (const int offset : {0, 2, 6, 30, 32, 34, 3}) {
    SCOPED_TRACE(offset);
    std::uint8_t* const y = base + offset;
    std::uint8_t* const u = base + kStride * height + offset / 2;
    std::uint8_t* const v = u + kStride * height / 2;
    convertToYuv420(pixels.data(), width * 4, PixelOrder::rgba, width, height, YuvMatrix::bt709,
                    {y, kStride, u, kStride, v, kStride});
    // Rows are compared one at a time because the strides differ: 128 here, 100 in the packed
    // planes.
    for (int row = 0; row < height; ++row) {
      EXPECT_EQ(
          std::vector<std::uint8_t>(y + row * kStride, y + row * kStride + width),
          std::vector<std::uint8_t>(plain.y.begin() + row * width, plain.y.begin() + (row + 1) * width));
    }
    for (int row = 0; row < height / 2; ++row) {
      const auto want = [&](const std::vector<std::uint8_t>& plane) {
        return std::vector<std::uint8_t>(plane.begin() + row * width / 2,
                                         plane.begin() + (row + 1) * width / 2);
      };
      EXPECT_EQ(std::vector<std::uint8_t>(u + row * kStride, u + row * kStride + width / 2), want(plain.u));
      EXPECT_EQ(std::vector<std::uint8_t>(v + row * kStride, v + row * kStride + width / 2), want(plain.v));
    }
  }
}

}  // namespace
}  // namespace muvra::platform
