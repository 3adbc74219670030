// The "activity" job: the comparison rules on hand-made thumbnails, and whole analyses of generated
// timelines (one file, several files with a gap, a recording written by the recorder's own writer).
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "capture/SourceVideo.hpp"
#include "capture/SourceVideoTrack.hpp"
#include "jobs/ScreenActivity.hpp"
#include "platform/MediaWriter.hpp"
#include "support/ErrorText.hpp"
#include "support/MediaFixtures.hpp"
#include "support/TempDir.hpp"

namespace muvra {
namespace {

using test::TempDir;

SourcePiece piece(const std::string& path, double atMs, double fromMs, double toMs) {
  return {path, atMs, fromMs, toMs, 320, 180, std::nullopt};
}

// A grey screen where a white 60 × 40 box appears at 2.1 s and moves right from 3 s on.
std::string makeBoxVideo(const TempDir& dir, const std::string& name) {
  return test::makeMedia(dir, name,
                         {"-f", "lavfi", "-i", "color=c=0x808080:size=320x180:rate=30:duration=4.5", "-f",
                          "lavfi", "-i", "color=c=white:size=60x40:rate=30:duration=4.5", "-filter_complex",
                          "[0][1]overlay=x='if(lt(t,3),40,40+(t-3)*80)':y=60:enable='gte(t,2.1)'", "-c:v",
                          "libx264", "-pix_fmt", "yuv420p", "-g", "60"});
}

TEST(ScreenActivityTest, ComparesThumbnailsByBlocks) {
  struct Case {
    const char* name;
    int width, height;
    std::vector<int> changed;  // indices that change by `by`
    int by;
    std::int64_t perMille;
    std::optional<std::array<double, 4>> box;
  };
  std::vector<int> eight, seven, edgeTwo, edgeOne;
  for (int i = 0; i < 8; ++i) eight.push_back((i % 8) * 160 + i);  // a diagonal in block (0, 0)
  seven.assign(eight.begin(), eight.begin() + 7);
  edgeTwo = {88 * 160 + 0, 89 * 160 + 1};  // the last block row is 2 pixels high
  edgeOne = {89 * 160 + 0};
  const Case cases[] = {
      {"identical", 160, 90, {}, 30, 0, std::nullopt},
      {"one full block", 160, 90, eight, 30, 0, std::array<double, 4>{0, 0, 8.0 / 160, 8.0 / 90}},
      {"too few in a block", 160, 90, seven, 30, 0, std::nullopt},
      {"an edge block", 160, 90, edgeTwo, 30, 0, std::array<double, 4>{0, 88.0 / 90, 8.0 / 160, 2.0 / 90}},
      {"one pixel of an edge block", 160, 90, edgeOne, 30, 0, std::nullopt},
      {"24 apart", 160, 90, eight, 24, 0, std::nullopt},
      {"everything",
       4,
       4,
       {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15},
       25,
       1000,
       std::array<double, 4>{0, 0, 1, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Thumbnail a(std::size_t(c.width) * c.height, 100), b = a;
    for (int i : c.changed) b[i] = static_cast<std::uint8_t>(100 + c.by);
    const ScreenActivity::Change change = ScreenActivity::compare(a, b, c.width, c.height);
    EXPECT_EQ(change.perMille, c.changed.empty() || c.by <= 24
                                   ? 0
                                   : std::int64_t(c.changed.size()) * 1000 / (c.width * c.height));
    ASSERT_EQ(change.box.has_value(), c.box.has_value());
    if (c.box) {
      for (int k = 0; k < 4; ++k) EXPECT_DOUBLE_EQ((*change.box)[k], (*c.box)[k]) << k;
    }
  }
}

TEST(ScreenActivityTest, OnsetsFollowAQuietSecond) {
  EXPECT_EQ(ScreenActivity::onsetCandidates({0, 0, 0, 0, 12, 15, 0, 0, 0, 0, 11}),
            (std::vector<std::size_t>{4, 10}));
  // Quiet is counted from the end of the last significant step, not from the last candidate.
  EXPECT_EQ(ScreenActivity::onsetCandidates({10, 0, 0, 0, 10, 9, 9, 9, 9, 10}),
            (std::vector<std::size_t>{9}));
  EXPECT_TRUE(ScreenActivity::onsetCandidates({}).empty());
}

TEST(ScreenActivityTest, FindsTheBoxAndItsOnset) {
  TempDir dir;
  const std::string path = makeBoxVideo(dir, "box.mp4");
  SourceSpec spec{320, 180, {piece(path, 0, 0, 4500)}, std::nullopt};
  const auto failing = [](const std::string&) -> std::unique_ptr<platform::VideoPacketReader> {
    throw std::runtime_error("no scanner here");
  };
  struct Case {
    const char* name;
    ScreenActivity::Sources sources;
  } cases[] = {{"scanned", {}}, {"read frame by frame", {failing, platform::openVideoDecoder}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Payload result = ScreenActivity::analyze(spec, c.sources);
    EXPECT_EQ(result["stepMs"], 250);
    EXPECT_EQ(result["durationMs"], 4500);
    const auto changes = result["changes"].get<std::vector<std::int64_t>>();
    ASSERT_EQ(changes.size(), 18u);
    for (int i = 0; i <= 8; ++i) EXPECT_EQ(changes[i], 0) << i;    // static up to 2000 ms
    EXPECT_GT(changes[9], 10);                                     // the box is there at 2250 ms
    for (int i = 10; i <= 12; ++i) EXPECT_EQ(changes[i], 0) << i;  // still until 3000 ms
    for (int i = 13; i < 18; ++i) EXPECT_GT(changes[i], 0) << i;   // moving
    // The box around the 60 × 40 box at (40, 60): within one 8-pixel block of the thumbnail.
    const auto box = result["boxes"][9].get<std::vector<double>>();
    ASSERT_EQ(box.size(), 4u);
    EXPECT_NEAR(box[0], 40.0 / 320, 0.05);
    EXPECT_NEAR(box[1], 60.0 / 180, 0.09);
    EXPECT_NEAR(box[0] + box[2], 100.0 / 320, 0.05);
    EXPECT_NEAR(box[1] + box[3], 100.0 / 180, 0.09);
    EXPECT_TRUE(result["boxes"][0].is_null());
    // The onset is the frame at 2100 ms, within one frame.
    ASSERT_EQ(result["onsets"].size(), 1u);
    EXPECT_EQ(result["onsets"][0][0], 2250);
    EXPECT_NEAR(result["onsets"][0][1].get<double>(), 2100, 34);
  }

  // When the onsets cannot be refined, the series stands without them.
  const auto noFrames = [](const std::string&) -> std::unique_ptr<platform::VideoDecoder> {
    throw std::runtime_error("no frames here");
  };
  const Payload partial =
      ScreenActivity::analyze(spec, {platform::openVideoPacketReader, noFrames, noFrames});
  EXPECT_FALSE(partial.contains("onsets"));
  EXPECT_EQ(partial["changes"].size(), 18u);
}

TEST(ScreenActivityTest, MeasuresDetailedContentAsAFullDecodeShowsIt) {
  TempDir dir;
  // Fine, moving detail at a moderate bit rate: the in-loop deblocking filter matters on every frame.
  const std::string path =
      test::makeMedia(dir, "detailed.mp4",
                      {"-f", "lavfi", "-i", "testsrc2=size=640x360:rate=30:duration=4,noise=alls=60:allf=t",
                       "-c:v", "libx264", "-b:v", "400k", "-pix_fmt", "yuv420p", "-g", "60"});
  const SourceSpec spec{640, 360, {{path, 0, 0, 4000, 640, 360, std::nullopt}}, std::nullopt};
  const auto noScanner = [](const std::string&) -> std::unique_ptr<platform::VideoPacketReader> {
    throw std::runtime_error("no scanner here");
  };
  const Payload scanned = ScreenActivity::analyze(spec);
  const Payload decoded = ScreenActivity::analyze(spec, {noScanner, platform::openVideoDecoder});
  EXPECT_EQ(scanned["changes"], decoded["changes"]);
  EXPECT_EQ(scanned["boxes"], decoded["boxes"]);
}

TEST(ScreenActivityTest, TheSameWhateverTheNumberOfThreads) {
  TempDir dir;
  // Short GOPs of a still screen (answered by their key frames), then moving colour bars that stand still
  // from 3 s to 4.5 s: two onsets, refined side by side.
  const std::string path =
      test::makeMedia(dir, "gops.mp4",
                      {"-f", "lavfi", "-i", "color=c=0x606060:size=320x180:rate=30:duration=6", "-f", "lavfi",
                       "-i", "smptehdbars=size=160x90:rate=30:duration=6", "-filter_complex",
                       "[0][1]overlay=x='40+min(t,3)*20+max(t-4.5,0)*20':y=40:enable='gte(t,2)'", "-c:v",
                       "libx264", "-pix_fmt", "yuv420p", "-g", "12"});
  const SourceSpec spec{320, 180, {piece(path, 0, 0, 6000)}, std::vector<double>{3100}};
  const ThumbGrid grid(320, 180, ScreenActivity::thumbSide);
  ScreenActivity::Sources one, several;
  one.threads = 1;
  several.threads = 5;
  const auto alone = ScreenActivity::thumbnails(spec, grid, 6000, one);
  ASSERT_EQ(alone.size(), 24u);
  for (const auto& thumbnail : alone) ASSERT_TRUE(thumbnail.has_value());
  EXPECT_EQ(ScreenActivity::thumbnails(spec, grid, 6000, several), alone);
  const Payload result = ScreenActivity::analyze(spec, one);
  EXPECT_GT(result["changes"][10].get<std::int64_t>(), 0);
  EXPECT_EQ(result["onsets"].size(), 2u);
  EXPECT_EQ(ScreenActivity::analyze(spec, several), result);
}

TEST(ScreenActivityTest, PiecesOfSeveralFilesWithAGap) {
  TempDir dir;
  const std::string dark = test::makeMedia(
      dir, "dark.mp4", "-f lavfi -i color=c=0x202020:size=320x180:rate=30:duration=2 -pix_fmt yuv420p");
  const std::string light = test::makeMedia(
      dir, "light.mp4", "-f lavfi -i color=c=0xe0e0e0:size=160x90:rate=30:duration=2 -pix_fmt yuv420p");
  // dark [0, 1500), nothing [1500, 2500), light [2500, 4000).
  SourceSpec spec{320, 180, {piece(dark, 0, 0, 1500), piece(light, 2500, 0, 1500)}, std::nullopt};
  const Payload result = ScreenActivity::analyze(spec);
  const auto changes = result["changes"].get<std::vector<std::int64_t>>();
  ASSERT_EQ(changes.size(), 16u);
  for (int i = 0; i < 16; ++i) {
    if (i == 10) continue;
    EXPECT_EQ(changes[i], 0) << i;
    EXPECT_TRUE(result["boxes"][i].is_null()) << i;
  }
  // The first step after the gap is compared with the last one before it: everything changed.
  EXPECT_EQ(changes[10], 1000);
  EXPECT_EQ(result["boxes"][10], Payload::parse("[0, 0, 1, 1]"));
  // A candidate at the very first media time of its piece has no window to search.
  EXPECT_EQ(result["onsets"], Payload::array());
}

TEST(ScreenActivityTest, ReadsTheRecordersOwnScreenVideo) {
  TempDir dir;
  // Written as the recorder writes "screen.mp4": 60 fps settings, key frames at most 2 s apart, and only
  // frames that changed (an idle screen sends none).
  const int width = 320, height = 180;
  platform::MediaWriterSettings settings;
  settings.path = dir.file("screen.mp4");
  settings.video = sourceVideoTrack(SourceVideo::settings(width, height, 60));
  auto writer = platform::openMediaWriter(settings);
  writer->startSession(0);
  constexpr std::int64_t kFrameNs = 1'000'000'000 / 60;
  for (int frame = 0; frame < 300; ++frame) {
    const bool moving = frame >= 150;  // a box moves from 2.5 s on; before it, one frame at the start
    if (frame != 0 && !moving) continue;
    platform::Image picture(width, height, platform::Rgba{90, 90, 90, 255});
    if (moving)
      platform::fill(picture.region({(frame - 150) * 2, 40, 40, 40}), platform::Rgba{250, 250, 250, 255});
    ASSERT_TRUE(writer->appendVideo(platform::VideoFrame::of(std::move(picture), frame * kFrameNs)));
  }
  writer->finish(300 * kFrameNs);

  SourceSpec spec{width, height, {piece(settings.path, 0, 0, 5000)}, std::vector<double>{2500}};
  const Payload result = ScreenActivity::analyze(spec);
  const auto changes = result["changes"].get<std::vector<std::int64_t>>();
  ASSERT_EQ(changes.size(), 20u);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(changes[i], 0) << i;
  for (int i = 10; i < 20; ++i) EXPECT_GT(changes[i], 0) << i;
  ASSERT_EQ(result["onsets"].size(), 1u);
  EXPECT_EQ(result["onsets"][0][0], 2500);
  EXPECT_NEAR(result["onsets"][0][1].get<double>(), 2500, 17);
}

TEST(ScreenActivityTest, EmptyAndBadTimelines) {
  TempDir dir;
  const std::string path = test::makeVideo(dir, "v.mp4", 64, 48, 0.5);
  EXPECT_EQ(ScreenActivity::analyze({320, 180, {piece(path, 0, 100, 100)}, std::nullopt}),
            Payload::parse(R"({"stepMs":250,"durationMs":0,"changes":[],"boxes":[],"onsets":[]})"));
  for (const SourceSpec& bad : {SourceSpec{0, 180, {piece(path, 0, 0, 500)}, std::nullopt},
                                SourceSpec{320, -1, {piece(path, 0, 0, 500)}, std::nullopt},
                                SourceSpec{320, 180, {}, std::nullopt}}) {
    EXPECT_EQ(test::errorOf([&] { ScreenActivity::analyze(bad); }), "The recording has no video");
  }
  // A piece without video fails through the frame reader too, with its text.
  const std::string sound = test::makeSound(dir, "sound.m4a", 0.5);
  EXPECT_EQ(test::errorOf([&] {
              ScreenActivity::analyze({320, 180, {piece(sound, 0, 0, 500)}, std::nullopt});
            }),
            "No video track in " + sound);
  // Cover art is no video either.
  const std::string cover =
      test::makeMedia(dir, "cover.png", "-f lavfi -i color=c=red:size=32x32 -frames:v 1");
  const std::string tagged = test::makeMedia(
      dir, "tagged.m4a",
      {"-i", sound, "-i", cover, "-map", "0", "-map", "1", "-c", "copy", "-disposition:v:0", "attached_pic"});
  EXPECT_EQ(test::errorOf([&] {
              ScreenActivity::analyze({320, 180, {piece(tagged, 0, 0, 500)}, std::nullopt});
            }),
            "No video track in " + tagged);
}

}  // namespace
}  // namespace muvra
