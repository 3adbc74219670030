#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/ExportFailure.hpp"
#include "export/VideoFrames.hpp"
#include "platform/image/ImageOps.hpp"
#include "support/IndexedVideo.hpp"
#include "support/MediaFixtures.hpp"

namespace muvra {
namespace {

using platform::AffineTransform;
using test::frameIndex;
using test::TempDir;

std::string errorOf(auto&& call) {
  try {
    call();
  } catch (const ExportFailure& e) {
    return e.what();
  } catch (const std::exception& e) {
    return std::string("not an ExportFailure: ") + e.what();
  }
  return "no error";
}

class VideoFramesTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir = std::make_unique<TempDir>();
    // 100 frames, 40 ms apart, key frames every second.
    test::makeIndexedVideo(*dir, "indexed.mp4", 4);
    // Its first frame is stamped at 0.04 s.
    test::makeIndexedVideo(*dir, "late.mp4", 1, 25, 64, 48, {"-output_ts_offset", "0.04"});
    // Four flat quadrants: yellow, green / red, black.
    test::makeMedia(
        *dir, "quadrants.mp4",
        {"-f", "lavfi", "-i",
         "nullsrc=s=64x48:r=25:d=0.2,format=rgb24,geq=r='if(lt(X,32),255,0)':g='if(lt(Y,24),255,0)':b=0",
         "-c:v", "libx264", "-pix_fmt", "yuv420p"});
    // Busy pictures in 4:2:0, of a width that no vector width divides, and in 4:4:4.
    for (const auto& [name, format] :
         {std::pair{"busy420.mp4", "yuv420p"}, std::pair{"busy444.mp4", "yuv444p"}})
      test::makeMedia(
          *dir, name,
          {"-f", "lavfi", "-i", "testsrc2=s=234x130:r=25:d=0.2", "-c:v", "libx264", "-pix_fmt", format});
    // The same busy pictures in pale colours, which convert without clipping.
    test::makeMedia(*dir, "pale420.mp4",
                    {"-f", "lavfi", "-i", "testsrc2=s=234x130:r=25:d=0.2,hue=s=0.35", "-c:v", "libx264",
                     "-pix_fmt", "yuv420p"});
    test::makeRotated(*dir, "left.mp4", dir->file("quadrants.mp4"), 90);
    test::makeRotated(*dir, "right.mp4", dir->file("quadrants.mp4"), 270);
    test::makeRotated(*dir, "down.mp4", dir->file("quadrants.mp4"), 180);
    test::makeSound(*dir, "sound.m4a", 1);
    // 0.4 s of red at 2048 x 1088, then 0.4 s at 2560 x 1440, blue on the left and green on the right:
    // the stream's headers change the size. Both are large enough for the decoder's own frame buffers.
    for (const auto& [name, source] :
         {std::pair{"red.mp4", "color=red:s=2048x1088:r=25:d=0.4"},
          std::pair{"blue.mp4",
                    "color=blue:s=2560x1440:r=25:d=0.4,drawbox=x=1280:w=1280:h=1440:c=lime:t=fill"}})
      test::makeMedia(*dir, name,
                      {"-f", "lavfi", "-i", source, "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt",
                       "yuv420p", "-x264-params", "repeat-headers=1"});
    std::ofstream(dir->file("parts.txt")) << "file red.mp4\nfile blue.mp4\n";
    test::makeMedia(*dir, "resized.mkv",
                    {"-f", "concat", "-safe", "0", "-i", dir->file("parts.txt"), "-c", "copy"});
    // The index video with its moov first, cut in the middle of its frames.
    test::makeMedia(*dir, "whole.mp4",
                    {"-i", dir->file("indexed.mp4"), "-c", "copy", "-movflags", "+faststart"});
    std::filesystem::copy_file(dir->file("whole.mp4"), dir->file("cut.mp4"));
    std::filesystem::resize_file(dir->file("cut.mp4"),
                                 std::filesystem::file_size(dir->file("cut.mp4")) * 3 / 4);
  }
  static void TearDownTestSuite() { dir.reset(); }

  static inline std::unique_ptr<TempDir> dir;
};

TEST_F(VideoFramesTest, HandsOutThePictureShownAtEachTime) {
  // After each request: the frame handed out and the number of readings started so far.
  struct Step {
    double ms;
    int index;
    int readings;
  };
  const struct {
    const char* name;
    const char* file;
    std::vector<Step> steps;
  } cases[] = {
      {"frame by frame through one reading", "indexed.mp4", {{0, 0, 1}, {40, 1, 1}, {80, 2, 1}, {120, 3, 1}}},
      {"between frames", "indexed.mp4", {{1010, 25, 1}, {1039, 25, 1}, {1041, 26, 1}}},
      {"10 ms back keeps the frame", "indexed.mp4", {{1000, 25, 1}, {990, 25, 1}}},
      {"100 ms back reads again", "indexed.mp4", {{1000, 25, 1}, {900, 22, 2}}},
      {"1.9 s ahead decodes forward", "indexed.mp4", {{1000, 25, 1}, {2900, 72, 1}}},
      {"2.5 s ahead reads again", "indexed.mp4", {{1000, 25, 1}, {3500, 87, 2}}},
      {"far back", "indexed.mp4", {{3500, 87, 1}, {100, 2, 2}}},
      // Past the end: nothing from 4.9 s on, so the last second is read again, and only once.
      {"past the end", "indexed.mp4", {{5000, 99, 2}, {5040, 99, 2}, {60000, 99, 2}, {3000, 75, 3}}},
      {"forward into the end", "indexed.mp4", {{3960, 99, 1}, {4000, 99, 1}, {7000, 99, 1}}},
      {"below zero", "indexed.mp4", {{-500, 0, 1}}},
      {"before a late first frame", "late.mp4", {{0, 0, 1}, {40, 0, 1}, {80, 1, 1}}},
  };
  // Decoded ahead on frame threads, and on the reading thread alone as a small video is.
  const std::pair<const char*, VideoFrames::DecoderFactory> decoders[] = {
      {"ahead", platform::openVideoDecoder}, {"on the caller's thread", platform::openSmallVideoDecoder}};
  for (const auto& [decoding, open] : decoders) {
    SCOPED_TRACE(decoding);
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      VideoFrames frames(dir->file(c.file), open);
      for (const Step& step : c.steps) {
        SCOPED_TRACE(step.ms);
        auto picture = frames.frame(step.ms);
        ASSERT_TRUE(picture);
        EXPECT_EQ(frameIndex(*picture), step.index);
        EXPECT_EQ(frames.counts().readings, step.readings);
      }
    }
  }
}

TEST_F(VideoFramesTest, WritesPicturesStraightIntoViewsOfTheirSize) {
  VideoFrames frames(dir->file("quadrants.mp4"));
  const auto picture = frames.frame(40);
  ASSERT_TRUE(picture);
  const platform::Image converted = platform::Image::copyOf(*picture->image());
  const auto same = [&](platform::ConstImageView view) {
    for (int y = 0; y < view.height(); ++y)
      for (int x = 0; x < view.width(); ++x)
        if (view.pixel(x, y) != converted.pixel(x, y)) return false;
    return true;
  };
  // Into a picture of its own, and into a part of a larger one (rows further apart than its width).
  platform::Image own(64, 48);
  picture->writeImage(own);
  EXPECT_TRUE(same(own));
  platform::Image larger(80, 60);
  picture->writeImage(larger.view().region({8, 6, 64, 48}));
  EXPECT_TRUE(same(larger.view().region({8, 6, 64, 48})));
  EXPECT_EQ(larger.pixel(7, 6), (platform::Rgba{}));
  // A picture made of a raster copies it.
  platform::Image copy(64, 48);
  platform::VideoPicture::of(platform::Image::copyOf(converted)).writeImage(copy);
  EXPECT_TRUE(same(copy));

  platform::Image wrong(64, 47);
  EXPECT_THROW(picture->writeImage(wrong), std::invalid_argument);
}

TEST_F(VideoFramesTest, WritesRowsOfAPictureAsTheWholePictureHasThem) {
  VideoFrames frames(dir->file("busy420.mp4"));
  const auto picture = frames.frame(80);
  ASSERT_TRUE(picture);
  const platform::Image whole = platform::Image::copyOf(*picture->image());
  // Rows 16 at a time and the short rest, then two at a time, each into a raster of its own.
  for (const int step : {16, 2}) {
    platform::Image rows(234, 130, platform::Rgba{1, 2, 3, 4});
    for (int top = 0; top < 130; top += step)
      ASSERT_TRUE(picture->writeRows(top, rows.view().region({0, top, 234, std::min(step, 130 - top)})));
    EXPECT_EQ(std::memcmp(rows.data(), whole.data(), whole.byteCount()), 0) << step;
  }
  // Parts of rows, 128 columns at a time and the rest (an odd number of 16-pixel steps), or 2 at a time.
  for (const int step : {128, 2}) {
    platform::Image parts(234, 130, platform::Rgba{1, 2, 3, 4});
    for (int top = 0; top < 130; top += 16)
      for (int left = 0; left < 234; left += step)
        ASSERT_TRUE(picture->writeRows(
            top, parts.view().region({left, top, std::min(step, 234 - left), std::min(16, 130 - top)}),
            left));
    EXPECT_EQ(std::memcmp(parts.data(), whole.data(), whole.byteCount()), 0) << step;
  }
  // Into a part of a larger raster, whole and by rows: the pixels beside it stay as they were.
  for (const bool byRows : {false, true}) {
    platform::Image larger(250, 132, platform::Rgba{1, 2, 3, 4});
    const platform::ImageView part = larger.view().region({0, 0, 234, 130});
    if (byRows) {
      for (int top = 0; top < 130; top += 16)
        ASSERT_TRUE(picture->writeRows(top, part.region({0, top, 234, std::min(16, 130 - top)})));
    } else {
      picture->writeImage(part);
    }
    int changed = 0;
    for (int y = 0; y < 132; ++y)
      for (int x = y < 130 ? 234 : 0; x < 250; ++x)
        changed += larger.pixel(x, y) != platform::Rgba{1, 2, 3, 4};
    EXPECT_EQ(changed, 0) << byRows;
  }
  platform::Image untouched(234, 16, platform::Rgba{1, 2, 3, 4});
  const platform::Image before = platform::Image::copyOf(untouched);
  // Off even rows, and in a format whose rows the converter may filter across: only whole.
  EXPECT_FALSE(picture->writeRows(15, untouched.view()));
  EXPECT_FALSE(picture->writeRows(16, untouched.view().region({0, 0, 234, 15})));
  VideoFrames full(dir->file("busy444.mp4"));
  const auto fullPicture = full.frame(80);
  ASSERT_TRUE(fullPicture);
  EXPECT_FALSE(fullPicture->writeRows(16, untouched.view()));
  EXPECT_EQ(std::memcmp(untouched.data(), before.data(), before.byteCount()), 0);
  // A picture made of a raster copies its rows.
  platform::Image copied(234, 16);
  EXPECT_TRUE(platform::VideoPicture::of(platform::Image::copyOf(whole)).writeRows(32, copied.view()));
  EXPECT_EQ(std::memcmp(copied.data(), whole.view().row(32), copied.byteCount()), 0);
  EXPECT_THROW(picture->writeRows(120, untouched.view()), std::invalid_argument);
  EXPECT_FALSE(picture->writeRows(0, untouched.view().region({0, 0, 100, 16}), 1));
  EXPECT_THROW(picture->writeRows(0, untouched.view().region({0, 0, 200, 16}), 40), std::invalid_argument);
}

// A part shrunk by whole blocks is averaged on the 4:2:0 planes where it lies on whole chroma blocks:
// each pixel's luma as the raster's blocks average it, within the conversion's rounding, and the colours
// of each 2 × 2 block of the result too (they share their chroma); elsewhere the raster is averaged.
TEST_F(VideoFramesTest, ShrinksAPartByBlocksAsItsRasterAverages) {
  VideoFrames frames(dir->file("pale420.mp4"));
  const auto picture = frames.frame(80);
  ASSERT_TRUE(picture);
  const std::shared_ptr<const platform::Image> whole = picture->image();
  const auto luma = [](platform::Rgba p) { return (77 * p.r + 150 * p.g + 29 * p.b + 128) >> 8; };
  const struct {
    platform::PixelRect part;
    int fx, fy;
    bool onPlanes;
  } cases[] = {
      {{10, 4, 120, 96}, 2, 2, true},  {{6, 2, 216, 120}, 3, 2, true},
      {{0, 0, 234, 128}, 1, 2, true},  {{1, 2, 120, 96}, 2, 2, false},  // an odd column
      {{10, 4, 122, 96}, 2, 2, false},  // a side of an odd count of chroma blocks
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.part.x << "," << c.part.y << " " << c.fx << "x" << c.fy);
    const platform::Image reduced = picture->reduced(c.part, c.fx, c.fy);
    const platform::Image averaged = platform::averageBlocks(whole->region(c.part), c.fx, c.fy);
    ASSERT_EQ(reduced.width(), averaged.width());
    ASSERT_EQ(reduced.height(), averaged.height());
    if (!c.onPlanes) {
      EXPECT_EQ(std::memcmp(reduced.data(), averaged.data(), averaged.byteCount()), 0);
      continue;
    }
    int worstLuma = 0, worstBlock = 0;
    for (int y = 0; y + 1 < reduced.height(); y += 2)
      for (int x = 0; x + 1 < reduced.width(); x += 2) {
        int sums[2][3] = {};
        for (int j = 0; j < 2; ++j)
          for (int i = 0; i < 2; ++i) {
            const platform::Rgba got = reduced.pixel(x + i, y + j), want = averaged.pixel(x + i, y + j);
            worstLuma = std::max(worstLuma, std::abs(luma(got) - luma(want)));
            EXPECT_EQ(got.a, 255);
            const int g[3] = {got.r, got.g, got.b}, w[3] = {want.r, want.g, want.b};
            for (int k = 0; k < 3; ++k) sums[0][k] += g[k], sums[1][k] += w[k];
          }
        for (int k = 0; k < 3; ++k) worstBlock = std::max(worstBlock, std::abs(sums[0][k] - sums[1][k]) / 4);
      }
    EXPECT_LE(worstLuma, 6);
    EXPECT_LE(worstBlock, 10);
  }
  EXPECT_TRUE(picture->reduced({4, 4, 0, 0}, 2, 2).empty());
  EXPECT_THROW(picture->reduced({200, 0, 40, 16}, 2, 2), std::invalid_argument);
  EXPECT_THROW(picture->reduced({0, 0, 30, 16}, 4, 2), std::invalid_argument);
}

TEST_F(VideoFramesTest, FollowsASizeChangeAndItsPicturesOutliveTheReader) {
  std::optional<platform::VideoPicture> red, blue;
  {
    VideoFrames frames(dir->file("resized.mkv"));
    red = frames.frame(200);
    blue = frames.frame(600);
    // Read past the change and back, so that buffers of both sizes come and go.
    ASSERT_TRUE(frames.frame(100));
  }
  ASSERT_TRUE(red && blue);
  EXPECT_EQ(std::pair(red->width(), red->height()), std::pair(2048, 1088));
  EXPECT_EQ(std::pair(blue->width(), blue->height()), std::pair(2560, 1440));
  const struct {
    const platform::VideoPicture& picture;
    int x, y;
    platform::Rgba colour;
  } points[] = {{*red, 0, 0, {255, 0, 0, 255}},      {*red, 2047, 1087, {255, 0, 0, 255}},
                {*blue, 0, 0, {0, 0, 255, 255}},     {*blue, 1270, 1430, {0, 0, 255, 255}},
                {*blue, 1290, 10, {0, 255, 0, 255}}, {*blue, 2559, 1439, {0, 255, 0, 255}}};
  for (const auto& point : points) {
    SCOPED_TRACE(testing::Message() << point.picture.width() << " wide at " << point.x << ", " << point.y);
    const platform::Rgba pixel = point.picture.image()->pixel(point.x, point.y);
    EXPECT_NEAR(pixel.r, point.colour.r, 6);
    EXPECT_NEAR(pixel.g, point.colour.g, 6);
    EXPECT_NEAR(pixel.b, point.colour.b, 6);
  }
}

TEST_F(VideoFramesTest, PastTheEndDecodesNothingMore) {
  VideoFrames frames(dir->file("indexed.mp4"));
  frames.frame(3000);
  frames.frame(4500);
  const VideoFrames::Counts settled = frames.counts();
  // An export at 60 frames a second over a piece that outlasts its video.
  for (double ms = 4500; ms < 9000; ms += 1000.0 / 60) {
    auto picture = frames.frame(ms);
    ASSERT_TRUE(picture);
    ASSERT_EQ(frameIndex(*picture), 99);
  }
  EXPECT_EQ(frames.counts().readings, settled.readings);
  EXPECT_EQ(frames.counts().frames, settled.frames);
}

TEST_F(VideoFramesTest, HandsOutTheFileTimesAndSizes) {
  VideoFrames frames(dir->file("late.mp4"));
  auto picture = frames.frame(0);
  ASSERT_TRUE(picture);
  EXPECT_DOUBLE_EQ(picture->time().seconds(), 0.04);
  EXPECT_EQ(picture->width(), 64);
  EXPECT_EQ(picture->height(), 48);
  EXPECT_NEAR(frames.videoEnd().seconds(), 1.04, 1e-9);
  // The colours of the same frame.
  auto image = picture->image();
  EXPECT_EQ(frameIndex(*image, 10, 10), 0);
  EXPECT_EQ(image->pixel(10, 10).a, 255);
  EXPECT_EQ(picture->image(), image);  // converted once
}

TEST_F(VideoFramesTest, TurnsRotatedVideoUprightAsPlayersDo) {
  const struct {
    const char* file;
    Orientation orientation;
  } cases[] = {
      {"quadrants.mp4", Orientation::up},
      {"left.mp4", Orientation::left},
      {"right.mp4", Orientation::right},
      {"down.mp4", Orientation::down},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    VideoFrames frames(dir->file(c.file));
    EXPECT_EQ(frames.orientation(), c.orientation);
    auto picture = frames.frame(0);
    ASSERT_TRUE(picture);
    platform::Image turned = upright(*picture->image(), frames.orientation());
    platform::Image expected = test::uprightFrameByFfmpeg(dir->file(c.file));
    ASSERT_EQ(turned.width(), expected.width());
    ASSERT_EQ(turned.height(), expected.height());
    // The centres of the four quadrants, away from the soft chroma edges.
    for (double fx : {0.25, 0.75}) {
      for (double fy : {0.25, 0.75}) {
        const int x = static_cast<int>(fx * turned.width()), y = static_cast<int>(fy * turned.height());
        const platform::Rgba a = turned.pixel(x, y), b = expected.pixel(x, y);
        EXPECT_NEAR(a.r, b.r, 8) << x << "," << y;
        EXPECT_NEAR(a.g, b.g, 8) << x << "," << y;
        EXPECT_NEAR(a.b, b.b, 8) << x << "," << y;
      }
    }
  }
}

TEST(OrientationTest, FollowsExactQuarterTurnsAndMirrors) {
  const struct {
    AffineTransform transform;
    Orientation orientation;
  } cases[] = {
      {{1, 0, 0, 1, 0, 0}, Orientation::up},          {{0, 1, -1, 0, 1080, 0}, Orientation::right},
      {{0, -1, 1, 0, 0, 1920}, Orientation::left},    {{-1, 0, 0, -1, 0, 0}, Orientation::down},
      {{-1, 0, 0, 1, 0, 0}, Orientation::upMirrored}, {{1, 0, 0, -1, 0, 0}, Orientation::downMirrored},
      {{0.99, 0, 0, 1, 0, 0}, Orientation::up},       {{0, 1, 1, 0, 0, 0}, Orientation::up},
  };
  for (const auto& c : cases) EXPECT_EQ(orientation(c.transform), c.orientation);
}

TEST(UprightTest, PlacesTheFirstRowAsExifSays) {
  // A 3 × 2 picture; where its first row's ends (top-left, top-right) land once turned upright.
  platform::Image stored(3, 2, {0, 0, 0, 255});
  stored.setPixel(0, 0, {255, 0, 0, 255});
  stored.setPixel(2, 0, {0, 0, 255, 255});
  const struct {
    Orientation orientation;
    int width, height;
    int leftX, leftY, rightX, rightY;
  } cases[] = {
      {Orientation::up, 3, 2, 0, 0, 2, 0},
      {Orientation::upMirrored, 3, 2, 2, 0, 0, 0},
      {Orientation::down, 3, 2, 2, 1, 0, 1},
      {Orientation::downMirrored, 3, 2, 0, 1, 2, 1},
      {Orientation::leftMirrored, 2, 3, 0, 0, 0, 2},
      {Orientation::right, 2, 3, 1, 0, 1, 2},
      {Orientation::rightMirrored, 2, 3, 1, 2, 1, 0},
      {Orientation::left, 2, 3, 0, 2, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.orientation));
    platform::Image turned = upright(stored, c.orientation);
    ASSERT_EQ(turned.width(), c.width);
    ASSERT_EQ(turned.height(), c.height);
    EXPECT_EQ(turned.pixel(c.leftX, c.leftY), (platform::Rgba{255, 0, 0, 255}));
    EXPECT_EQ(turned.pixel(c.rightX, c.rightY), (platform::Rgba{0, 0, 255, 255}));
  }
}

TEST_F(VideoFramesTest, ReportsFilesItCannotRead) {
  EXPECT_EQ(errorOf([] { VideoFrames frames(dir->file("missing.mp4")); }),
            "Cannot read media from missing.mp4: No such file or directory");
  EXPECT_EQ(errorOf([] { VideoFrames frames(dir->file("sound.m4a")); }),
            "No video track in " + dir->file("sound.m4a"));

  // The reader's own reason with the file's path, once the reading reaches the missing quarter.
  VideoFrames cut(dir->file("cut.mp4"));
  ASSERT_TRUE(cut.frame(0));
  double failedAt = 0;
  const std::string failure = errorOf([&] {
    for (failedAt = 0; failedAt < 4000; failedAt += 40) cut.frame(failedAt);
  });
  EXPECT_EQ(failure, "Cannot read " + dir->file("cut.mp4") + ": Invalid data found when processing input");
  // No stale picture afterwards: the next request reads again, and fails again.
  const int readings = cut.counts().readings;
  EXPECT_EQ(errorOf([&] { cut.frame(failedAt + 40); }), failure);
  EXPECT_EQ(cut.counts().readings, readings + 1);
}

// A decoder that cannot start, or fails after its first picture, without saying why.
class SilentFailures final : public platform::VideoDecoder {
 public:
  explicit SilentFailures(bool failToStart) : failToStart_(failToStart) {}
  void start(const platform::MediaTime&) override {
    if (failToStart_) throw std::runtime_error("");
    given_ = false;
  }
  std::optional<platform::VideoPicture> next() override {
    if (given_) throw std::runtime_error("");
    given_ = true;
    return platform::VideoPicture::of(platform::Image(4, 4, {0, 0, 0, 255}));
  }
  void cancel() override {}

 private:
  bool failToStart_;
  bool given_ = false;
};

TEST_F(VideoFramesTest, NamesSilentFailuresItself) {
  const std::string path = dir->file("indexed.mp4");
  VideoFrames unstartable(path, [](const std::string&) { return std::make_unique<SilentFailures>(true); });
  EXPECT_EQ(errorOf([&] { unstartable.frame(0); }), "Cannot read " + path);
  VideoFrames failing(path, [](const std::string&) { return std::make_unique<SilentFailures>(false); });
  EXPECT_EQ(errorOf([&] { failing.frame(0); }), "Reading failed");
}

}  // namespace
}  // namespace muvra
