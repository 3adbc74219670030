#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/ExportFailure.hpp"
#include "export/FrameSink.hpp"
#include "export/GifSink.hpp"
#include "support/GifDecoding.hpp"
#include "support/MediaFixtures.hpp"
#include "support/MediaReadback.hpp"
#include "support/TempDir.hpp"

namespace muvra {
namespace {

using platform::Image;
using platform::PixelRect;
using platform::Rgba;

// Mid-range, so a channel can move up or down without clamping: 106 and 94 both lie exactly 6 away
// from it.
constexpr Rgba grey{100, 100, 100, 255};

ExportJob gifJob(const std::string& output, int width, int height, std::int64_t fps) {
  ExportJob job;
  job.output = output;
  job.format = "gif";
  job.width = width;
  job.height = height;
  job.fps = fps;
  return job;
}

// Exports the frames through the sink of the job's format and decodes the file.
test::DecodedGif exportGif(const ExportJob& job, const std::vector<Image>& frames) {
  std::unique_ptr<FrameSink> sink = makeFrameSink(job);
  // The index is the position in the list, so it starts at 0 and has no gaps, like the frame
  // numbers given to GifSink::delay.
  for (std::size_t i = 0; i < frames.size(); ++i) sink->write(frames[i], static_cast<std::int64_t>(i));
  sink->finish();
  return test::decodeGif(test::readBytes(job.output));
}

// A grey canvas with the given pixels changed.
Image frameWith(std::initializer_list<std::pair<std::pair<int, int>, Rgba>> pixels, int width = 50,
                int height = 30) {
  // An empty list leaves the plain grey canvas. If a position is listed twice, the later colour
  // wins.
  Image image(width, height, grey);
  for (const auto& [at, colour] : pixels) image.setPixel(at.first, at.second, colour);
  return image;
}

// Images cannot be copied out of an initializer list.
template <class... Images>
std::vector<Image> listOf(Images... images) {
  // The comma fold runs from left to right, so the list keeps the order of the arguments.
  std::vector<Image> list;
  (list.push_back(std::move(images)), ...);
  return list;
}

std::vector<int> delaysOf(const test::DecodedGif& gif) {
  std::vector<int> delays;
  for (const auto& frame : gif.frames) delays.push_back(frame.delay);
  return delays;
}

TEST(GifSinkTest, SpreadsTheDelaysOverTheFrameClock) {
  struct Case {
    std::int64_t fps;
    std::vector<std::int64_t> delays;
  };
  // A delay is the difference between two rounded clock times. At 30 fps the frames end at 3.33,
  // 6.67 and 10, rounded to 3, 7 and 10, which gives 3, 4, 3. At 200 fps the half steps round up,
  // so the times 1, 1, 2, 2 give 1, 0, 1, 0.
  const Case cases[] = {
      {30, {3, 4, 3, 3, 4, 3}},
      {60, {2, 1, 2, 2, 1, 2}},
      {25, {4, 4, 4, 4, 4, 4}},
      {200, {1, 0, 1, 0, 1, 0}},
      {1, {100, 100, 100, 100, 100, 100}},
  };
  for (const Case& c : cases) {
    std::vector<std::int64_t> delays;
    for (std::int64_t i = 0; i < 6; ++i) delays.push_back(GifSink::delay(i, c.fps));
    EXPECT_EQ(delays, c.delays) << c.fps;
  }
  // No drift over a long run: the sum follows the rounded clock.
  std::int64_t sum = 0;
  // 3001 frames at 30 fps last 10003.33 hundredths, rounded to 10003. A fixed delay of 3 would
  // reach only 9003.
  for (std::int64_t i = 0; i < 3001; ++i) sum += GifSink::delay(i, 30);
  EXPECT_EQ(sum, 10003);
}

TEST(GifSinkTest, WritesChangingFramesWithTheirDelaysAndLoopsForever) {
  test::TempDir dir;
  struct Case {
    std::int64_t fps;
    std::vector<int> delays;
  };
  // A frame rate of 0 is taken as 1.
  const Case cases[] = {{30, {3, 4, 3, 3}}, {0, {100, 100, 100, 100}}};
  for (const Case& c : cases) {
    std::vector<Image> frames;
    // The red pixel moves one column to the right in each frame and its old place turns grey
    // again, so neighbouring frames differ by far more than the tolerance and none is merged.
    for (int i = 0; i < 4; ++i) frames.push_back(frameWith({{{i, 0}, {250, 0, 0, 255}}}));
    const test::DecodedGif gif = exportGif(gifJob(dir.file("clock.gif"), 50, 30, c.fps), frames);
    EXPECT_EQ(gif.loopCount, 0);
    EXPECT_EQ(delaysOf(gif), c.delays) << c.fps;
  }
}

TEST(GifSinkTest, StoresOnlyTheBoxOfChangedPixels) {
  test::TempDir dir;
  const Rgba red{250, 0, 0, 255};
  const Rgba blue{0, 0, 250, 255};
  const test::DecodedGif gif =
      exportGif(gifJob(dir.file("box.gif"), 50, 30, 25),
                listOf(frameWith({}), frameWith({{{10, 5}, red}, {{40, 20}, blue}})));
  ASSERT_EQ(gif.frames.size(), 2u);
  EXPECT_EQ(gif.frames[0].rect, (PixelRect{0, 0, 50, 30}));
  const test::DecodedGifFrame& box = gif.frames[1];
  // Both ends count: columns 10 to 40 make 40 - 10 + 1 = 31, and rows 5 to 20 make 16.
  EXPECT_EQ(box.rect, (PixelRect{10, 5, 31, 16}));
  ASSERT_GE(box.transparent, 0);
  // Every pixel of the box but the two corners lets the frame below show through.
  for (int y = 0; y < box.rect.height; ++y) {
    for (int x = 0; x < box.rect.width; ++x) {
      // Indices are relative to the box, so the canvas pixel (40, 20) is (30, 15) here.
      const bool corner = (x == 0 && y == 0) || (x == 30 && y == 15);
      EXPECT_EQ(box.indices[y * box.rect.width + x] == box.transparent, !corner) << x << "," << y;
    }
  }
  EXPECT_EQ(box.canvas.pixel(10, 5), red);
  EXPECT_EQ(box.canvas.pixel(40, 20), blue);
  // This pixel lies inside the box but did not change, so its grey has to come from the first
  // frame.
  EXPECT_EQ(box.canvas.pixel(25, 12), grey);
}

TEST(GifSinkTest, FramesWithinTheToleranceLengthenTheOneBefore) {
  test::TempDir dir;
  const std::pair<std::pair<int, int>, Rgba> closing{{49, 29}, {0, 250, 0, 255}};
  struct Case {
    const char* name;
    Image next;                    // after a grey frame
    Image closing;                 // a change that ends the run
    std::vector<PixelRect> rects;  // of the frames written after the first
    std::vector<int> delays;
  };
  // At 25 fps each source frame lasts 4. A second frame that counts as unchanged adds its 4 to the
  // first, giving 8, and the closing change then starts a new frame of 4. In the last case 107 is
  // 7 away from 100, so it is written; the closing image repeats that pixel so that only the
  // corner differs.
  Case cases[] = {
      {"identical", frameWith({}), frameWith({closing}), {{49, 29, 1, 1}}, {8, 4}},
      {"6 in every channel",
       Image(50, 30, {106, 94, 106, 255}),
       frameWith({closing}),
       {{49, 29, 1, 1}},
       {8, 4}},
      {"alpha only",
       frameWith({{{3, 3}, {100, 100, 100, 100}}}),
       frameWith({closing}),
       {{49, 29, 1, 1}},
       {8, 4}},
      {"7 in blue",
       frameWith({{{7, 9}, {100, 100, 107, 255}}}),
       frameWith({{{7, 9}, {100, 100, 107, 255}}, closing}),
       {{7, 9, 1, 1}, {49, 29, 1, 1}},
       {4, 4, 4}},
  };
  for (Case& c : cases) {
    // The images are moved out of the case, which is why the array is not const and a case can run
    // only once.
    const test::DecodedGif gif = exportGif(gifJob(dir.file("still.gif"), 50, 30, 25),
                                           listOf(frameWith({}), std::move(c.next), std::move(c.closing)));
    std::vector<PixelRect> rects;
    for (std::size_t i = 1; i < gif.frames.size(); ++i) rects.push_back(gif.frames[i].rect);
    EXPECT_EQ(rects, c.rects) << c.name;
    EXPECT_EQ(delaysOf(gif), c.delays) << c.name;
  }
}

TEST(GifSinkTest, WritesADriftOnceItExceedsTheTolerance) {
  test::TempDir dir;
  // One pixel grows by 4 a frame: against what is shown, the change exceeds 6 on every second frame.
  std::vector<Image> frames;
  for (std::uint8_t i = 0; i < 5; ++i) {
    frames.push_back(frameWith({{{20, 10}, {static_cast<std::uint8_t>(100 + 4 * i), 100, 100, 255}}}));
  }
  const test::DecodedGif gif = exportGif(gifJob(dir.file("drift.gif"), 50, 30, 25), frames);
  // The red values are 100, 104, 108, 112 and 116. 104 is held back, 108 is 8 above the shown 100
  // and is written, 112 is held back against 108, and 116 is written. Comparing with the previous
  // source frame instead would see steps of 4 and never write the drift.
  EXPECT_EQ(delaysOf(gif), (std::vector<int>{8, 8, 4}));
  ASSERT_EQ(gif.frames.size(), 3u);
  EXPECT_EQ(gif.frames[1].rect, (PixelRect{20, 10, 1, 1}));
  EXPECT_EQ(gif.frames[2].canvas.pixel(20, 10), (Rgba{116, 100, 100, 255}));
}

TEST(GifSinkTest, BusyContentStaysCloseToItsSourceInEveryFrame) {
  test::TempDir dir;
  // Many colours and changes all over every frame: coloured bars, a moving gradient, noise, text.
  const std::string clip = test::makeMedia(
      dir, "busy.nut", "-f lavfi -i testsrc2=size=240x136:rate=10:duration=0.8 -c:v rawvideo -pix_fmt rgb24");
  std::vector<Image> frames;
  for (const test::RgbPicture& picture : test::decodePictures(clip)) {
    Image frame(picture.width, picture.height);
    for (int y = 0; y < picture.height; ++y)
      for (int x = 0; x < picture.width; ++x) {
        const auto [r, g, b] = picture.at(x, y);
        frame.setPixel(x, y, {std::uint8_t(r), std::uint8_t(g), std::uint8_t(b), 255});
      }
    frames.push_back(std::move(frame));
  }
  ASSERT_EQ(frames.size(), 8u);
  const int width = frames[0].width(), height = frames[0].height();
  const test::DecodedGif gif = exportGif(gifJob(dir.file("busy.gif"), width, height, 10), frames);
  // With no frame merged, index i means the same moment in both lists, which the loop below relies
  // on.
  ASSERT_EQ(gif.frames.size(), frames.size());
  for (std::size_t i = 0; i < frames.size(); ++i) {
    double error = 0;
    for (int y = 0; y < height; ++y)
      for (int x = 0; x < width; ++x) {
        const Rgba shown = gif.frames[i].canvas.pixel(x, y), wanted = frames[i].pixel(x, y);
        // The composed canvas has to be opaque everywhere: a transparent hole is allowed only
        // where an earlier frame lies beneath it.
        ASSERT_EQ(shown.a, 255) << i;
        error += std::abs(shown.r - wanted.r) + std::abs(shown.g - wanted.g) + std::abs(shown.b - wanted.b);
      }
    EXPECT_LT(error / (width * height * 3), 1.5) << "frame " << i;  // about 0.35 when written
  }
}

// The mean error per channel of what is shown at each frame's time (`step` hundredths apart) against
// that frame.
std::vector<double> errorsShown(const test::DecodedGif& gif, const std::vector<Image>& frames, int step) {
  std::vector<double> errors;
  std::size_t k = 0;
  int end = gif.frames.empty() ? 0 : gif.frames[0].delay;
  for (std::size_t i = 0; i < frames.size(); ++i) {
    while (static_cast<int>(i) * step >= end && k + 1 < gif.frames.size()) end += gif.frames[++k].delay;
    const Image& shown = gif.frames[k].canvas;
    double error = 0;
    for (int y = 0; y < shown.height(); ++y)
      for (int x = 0; x < shown.width(); ++x) {
        const Rgba a = shown.pixel(x, y), b = frames[i].pixel(x, y);
        error += std::abs(a.r - b.r) + std::abs(a.g - b.g) + std::abs(a.b - b.b);
      }
    errors.push_back(error / (shown.width() * shown.height() * 3));
  }
  return errors;
}

TEST(GifSinkTest, ASlowDriftOfManyColoursKeepsTheErrorOfOneFrame) {
  test::TempDir dir;
  // A gradient of far more than 256 colours that brightens by 2 a frame, then holds still: the drift
  // stays within the tolerance for three frames at a time, and the colours' reduction adds its own
  // error to what is shown.
  const int width = 96, height = 64, drifting = 10, still = 4;
  std::vector<Image> frames;
  for (int i = 0; i < drifting + still; ++i) {
    const int lift = 2 * std::min(i, drifting - 1);
    Image frame(width, height);
    for (int y = 0; y < height; ++y)
      for (int x = 0; x < width; ++x)
        frame.setPixel(x, y,
                       {std::uint8_t(20 + 2 * x + lift), std::uint8_t(30 + 3 * y + lift),
                        std::uint8_t(40 + x + y + lift), 255});
    frames.push_back(std::move(frame));
  }
  const test::DecodedGif gif = exportGif(gifJob(dir.file("drift.gif"), width, height, 10), frames);
  // The still frames lengthen the last one written, although some of its colours lie further than
  // the tolerance from the frame.
  ASSERT_FALSE(gif.frames.empty());
  EXPECT_GE(gif.frames.back().delay, 10 * (still + 1));
  const std::vector<double> errors = errorsShown(gif, frames, 10);
  for (std::size_t i = 1; i < errors.size(); ++i)
    EXPECT_LT(errors[i], errors[0] + 1.0) << "frame " << i << " against " << errors[0];
}

TEST(GifSinkTest, ReportsAFileThatCannotBeWritten) {
  test::TempDir dir;
  const std::string path = dir.file("missing/out.gif");
  try {
    // The file is opened by the constructor, so the failure comes before any frame is written.
    GifSink sink(gifJob(path, 50, 30, 25));
    FAIL() << "no failure";
  } catch (const ExportFailure& failure) {
    EXPECT_EQ(failure.message(), "Cannot write " + path);
  }
  // GIF stores its sizes in 16 bits, so a width above 65535 cannot be expressed.
  EXPECT_THROW(GifSink(gifJob(dir.file("wide.gif"), 70000, 30, 25)), ExportFailure);
}

}  // namespace
}  // namespace muvra
