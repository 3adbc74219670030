/*
 * Feeds camera buffers in two formats to the converter and reads single pixels back from the BGRA
 * frame. The YUYV bytes are written by hand, while the JPEG is made by ffmpeg, which must
 * therefore be installed. Both tests also pass a buffer cut short and expect no frame.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/camera/CameraPictureConverter.hpp"
#include "support/Process.hpp"

namespace muvra::platform {
namespace {

// Rows are found by the frame's own stride, which may exceed width * 4; the fourth byte of the
// pixel is left out.
std::array<int, 3> bgrAt(const VideoFrame& frame, int x, int y) {
  const std::uint8_t* pixel = frame.pixels + y * frame.stride + x * 4;
  return {pixel[0], pixel[1], pixel[2]};
}

// Colour conversion and JPEG loss shift values a little, so each channel may be off by up to 12.
void expectNear(std::array<int, 3> actual, std::array<int, 3> expected) {
  for (int c = 0; c < 3; ++c) EXPECT_NEAR(actual[c], expected[c], 12) << "channel " << c;
}

TEST(CameraPictureConverterTest, YuyvRowsWithPaddingBecomeBgra) {
  // 4 x 2 pixels, rows padded to 12 bytes: video-range white on the left half, black on the right.
  const std::vector<std::uint8_t> yuyv = {235, 128, 235, 128, 16, 128, 16, 128, 0, 0, 0, 0,
                                          235, 128, 235, 128, 16, 128, 16, 128, 0, 0, 0, 0};
  // Four pixels take 8 bytes, so 4 of each 12 are padding. Row 1 is checked below because a
  // converter ignoring the stride would start it inside the padding at byte 8.
  CameraPictureConverter converter(CameraPictureConverter::Format::yuyv, 4, 2, 12);
  auto frame = converter.convert(yuyv.data(), yuyv.size());
  ASSERT_TRUE(frame.has_value());
  EXPECT_EQ(frame->width, 4);
  EXPECT_EQ(frame->height, 2);
  expectNear(bgrAt(*frame, 0, 1), {255, 255, 255});
  expectNear(bgrAt(*frame, 3, 1), {0, 0, 0});
  EXPECT_FALSE(converter.convert(yuyv.data(), yuyv.size() - 1).has_value());  // a short buffer
}

TEST(CameraPictureConverterTest, MotionJpegIsDecodedAndTornPicturesAreSkipped) {
  const auto jpeg = test::runProcess({"ffmpeg", "-nostdin", "-v", "error", "-f", "lavfi", "-i",
                                      "color=c=0x2040E0:s=64x48", "-frames:v", "1", "-f", "mjpeg", "-"});
  ASSERT_EQ(jpeg.status, 0) << jpeg.err;
  const auto* data = reinterpret_cast<const std::uint8_t*>(jpeg.out.data());
  CameraPictureConverter converter(CameraPictureConverter::Format::mjpeg, 64, 48, 0);
  auto frame = converter.convert(data, jpeg.out.size());
  ASSERT_TRUE(frame.has_value());
  EXPECT_EQ(frame->width, 64);
  EXPECT_EQ(frame->height, 48);
  // The colour was given as red 0x20, green 0x40, blue 0xE0, and comes back blue first.
  expectNear(bgrAt(*frame, 32, 24), {0xE0, 0x40, 0x20});
  EXPECT_FALSE(converter.convert(data, 20).has_value());
}

}  // namespace
}  // namespace muvra::platform
