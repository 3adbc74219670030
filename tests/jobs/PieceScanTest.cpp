// The piece scanner on generated H.264: what it answers against the frame reader, and what it skips.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "jobs/PieceScan.hpp"
#include "jobs/ScreenActivity.hpp"
#include "support/ErrorText.hpp"
#include "support/MediaFixtures.hpp"
#include "support/TempDir.hpp"

namespace muvra {
namespace {

using test::TempDir;

// H.264 from a lavfi source with a key frame every `gop` frames, no scene-cut key frames.
std::string makeGopVideo(const TempDir& dir, const std::string& name, const std::string& source, int gop) {
  return test::makeMedia(
      dir, name,
      {"-f", "lavfi", "-i", source, "-c:v", "libx264", "-pix_fmt", "yuv420p", "-g", std::to_string(gop),
       "-keyint_min", std::to_string(gop), "-sc_threshold", "0", "-bf", "0"});
}

SourcePiece pieceOf(const std::string& path, double toMs) {
  return {path, 0, 0, toMs, 640, 360, std::nullopt};
}

std::vector<double> steps(double from, double to) {
  std::vector<double> times;
  for (double t = from; t < to; t += 250) times.push_back(t);
  return times;
}

// What the frame reader shows at each time, as thumbnails.
std::vector<std::optional<Thumbnail>> byFrames(const std::string& path, const std::vector<double>& times,
                                               const ThumbGrid& grid) {
  VideoFrames frames(path);
  return ScreenActivity::fallbackThumbs(times, frames, grid);
}

// A packet reader that passes another's samples on, changing what a test needs.
class EditedReader final : public platform::VideoPacketReader {
 public:
  EditedReader(std::unique_ptr<platform::VideoPacketReader> real,
               std::function<void(platform::VideoPacket&)> edit)
      : real_(std::move(real)), edit_(std::move(edit)) {}
  void start(double ms) override { real_->start(ms); }
  std::optional<platform::VideoPacket> next() override {
    auto packet = real_->next();
    if (packet) edit_(*packet);
    return packet;
  }
  std::unique_ptr<platform::VideoPacketDecoder> makeDecoder(const platform::VideoPacket& packet) override {
    return real_->makeDecoder(packet);
  }

 private:
  std::unique_ptr<platform::VideoPacketReader> real_;
  std::function<void(platform::VideoPacket&)> edit_;
};

TEST(PieceScanTest, AnswersWhatTheFrameReaderShows) {
  TempDir dir;
  // Moving content, key frames every 2 s at 30 fps, like a busy recording.
  const std::string busy = makeGopVideo(dir, "busy.mp4", "testsrc2=size=640x360:rate=30:duration=5", 60);
  // Fine detail at a moderate bit rate, where the in-loop deblocking filter moves many pixels.
  const std::string detailed =
      test::makeMedia(dir, "detailed.mp4",
                      {"-f", "lavfi", "-i", "testsrc2=size=640x360:rate=30:duration=5,noise=alls=60:allf=t",
                       "-c:v", "libx264", "-b:v", "400k", "-pix_fmt", "yuv420p", "-g", "60", "-keyint_min",
                       "60", "-sc_threshold", "0"});
  const ThumbGrid grid(640, 360, 160);
  struct Case {
    const char* name;
    std::string path;
    std::vector<double> times;
    std::int64_t gopsRead;
  } cases[] = {
      {"every step", busy, steps(0, 5000), 3},
      // All three go to the GOP at 0; reading stops after the key frame at 2000 ms.
      {"inside one GOP", busy, {1000, 1250, 1500}, 2},
      // Before the first key frame read, at a key frame, and past the end.
      {"edges", busy, {-500, 2000, 60000}, 3},
      {"fine detail", detailed, steps(0, 5000), 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PieceScan scan(pieceOf(c.path, 5000), grid, {});
    const auto thumbnails = scan.scan(c.times);
    const auto expected = byFrames(c.path, c.times, grid);
    ASSERT_EQ(thumbnails.size(), c.times.size());
    for (std::size_t i = 0; i < thumbnails.size(); ++i) {
      ASSERT_TRUE(thumbnails[i]) << i;
      ASSERT_TRUE(expected[i]) << i;
      // The very pixels a full decode shows.
      EXPECT_TRUE(*thumbnails[i] == *expected[i]) << c.times[i];
    }
    EXPECT_EQ(scan.counts().gops, c.gopsRead);
    EXPECT_EQ(scan.counts().keyDecodes, 0);  // 2 s GOPs never take the shortcut
  }
}

TEST(PieceScanTest, StaticShortGopsAreAnsweredByTheirKeyFrames) {
  TempDir dir;
  // An unchanging screen with a key frame every 500 ms, going on past the last request.
  const std::string path =
      makeGopVideo(dir, "still.mp4", "color=c=0x406080:size=320x180:rate=30:duration=4", 15);
  const ThumbGrid grid(320, 180, 160);
  const std::vector<double> times = steps(0, 3000);
  {
    PieceScan scan(pieceOf(path, 4000), grid, {});
    const auto thumbnails = scan.scan(times);
    for (const auto& thumbnail : thumbnails) {
      ASSERT_TRUE(thumbnail);
      EXPECT_EQ(ScreenActivity::compare(*thumbnail, *thumbnails[0], grid.width, grid.height).perMille, 0);
    }
    EXPECT_EQ(scan.counts().frameDecodes, 0);
    EXPECT_GT(scan.counts().keyDecodes, 0);
  }
  {
    // An exact-decode time 300 ms before the key frame at 2000 ms: the GOPs on both sides of it decode
    // their frames; the others still do not.
    PieceScan scan(pieceOf(path, 4000), grid, {1700});
    const auto thumbnails = scan.scan(times);
    EXPECT_EQ(thumbnails.size(), times.size());
    EXPECT_GT(scan.counts().frameDecodes, 0);
    EXPECT_LE(scan.counts().frameDecodes, 30);  // at most the two GOPs' frames
  }
}

TEST(PieceScanTest, FailsWithTheTextOfEachCase) {
  TempDir dir;
  const std::string path = makeGopVideo(dir, "v.mp4", "testsrc2=size=160x90:rate=30:duration=2", 15);
  const ThumbGrid grid(160, 90, 160);

  int opened = 0;
  PieceScan none(pieceOf(path, 2000), grid, {}, [&](const std::string& file) {
    ++opened;
    return platform::openVideoPacketReader(file);
  });
  EXPECT_TRUE(none.scan({}).empty());
  EXPECT_EQ(opened, 0);

  // A sample whose set-up data changes from the second key frame on.
  PieceScan changing(pieceOf(path, 2000), grid, {}, [&](const std::string& file) {
    int keys = 0;
    return std::make_unique<EditedReader>(platform::openVideoPacketReader(file),
                                          [keys](platform::VideoPacket& packet) mutable {
                                            if (packet.key) ++keys;
                                            if (keys > 1) packet.format = 1;
                                          });
  });
  EXPECT_EQ(test::errorOf([&] { changing.scan(steps(0, 2000)); }), "The video format changes inside " + path);

  const std::string sound = test::makeSound(dir, "sound.m4a", 0.5);
  PieceScan noVideo(pieceOf(sound, 500), grid, {});
  EXPECT_EQ(test::errorOf([&] { noVideo.scan({0}); }), "No video track in " + sound);
  PieceScan missing(pieceOf(dir.file("gone.mp4"), 500), grid, {});
  EXPECT_EQ(test::errorOf([&] { missing.scan({0}); }).rfind("Cannot read media from gone.mp4", 0), 0u);
}

}  // namespace
}  // namespace muvra
