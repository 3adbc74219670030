/*
 * Checks a timeline of media pieces from its JSON to the picture shown at a given time. A spec
 * holds the canvas size and the pieces; SourceFrames finds the piece for a time, turns the time
 * into one inside the media, and gives the piece's still or a video frame, fitted onto the canvas
 * over black. Readers are opened when a picture is asked for and kept one per media file.
 * ScreenRows then copies such a picture into a target in chunks, as regions are needed. The test
 * videos carry their frame number in the picture, so a test can tell which frame it got.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/ExportFailure.hpp"
#include "base/JsonDecode.hpp"
#include "export/ScreenRows.hpp"
#include "export/SourceTimeline.hpp"
#include "platform/image/ImageOps.hpp"
#include "support/ErrorText.hpp"
#include "support/IndexedVideo.hpp"
#include "support/MediaFixtures.hpp"

namespace muvra {
namespace {

using platform::Image;
using platform::Rgba;
using test::errorOf;
using test::frameIndex;
using test::TempDir;

const Rgba kBlack{0, 0, 0, 255};

// The piece's own width and height stay 0. The default path is for tests that work on times alone.
SourcePiece piece(double atMs, double fromMs, double toMs, std::string path = "a.mp4",
                  std::optional<std::string> image = std::nullopt) {
  return {std::move(path), atMs, fromMs, toMs, 0, 0, std::move(image)};
}

// The default canvas has the size of indexed.mp4, so that video needs no scaling unless a test
// passes another size.
SourceSpec spec(std::vector<SourcePiece> pieces, int64_t width = 64, int64_t height = 48) {
  return {width, height, std::move(pieces), std::nullopt};
}

// Leaves some room for rounding in scaling and colour conversion, but none in alpha.
bool isRed(Rgba p) { return p.r > 240 && p.g < 16 && p.b < 16 && p.a == 255; }

TEST(SourceSpecTest, DecodesTimelines) {
  // Keys that are not known are skipped, a null image counts as none, and 1080.0 passes as an
  // integer because it has no fraction. The 1.5 among the failures does not.
  const std::string full = R"({"width": 1920, "height": 1080.0, "extra": true, "decodeAtMs": [250, 1500.5],
      "pieces": [{"path": "/r/screen.mp4", "atMs": 0, "fromMs": 500, "toMs": 1500.5, "width": 1920,
                  "height": 1080, "image": null, "unknown": 1},
                 {"path": "b.mp4", "atMs": 1000, "fromMs": 0, "toMs": -10, "width": 1, "height": 2,
                  "image": "/r/still.png"}]})";
  SourceSpec decoded = SourceSpec::decode(decode::parse(full));
  EXPECT_EQ(decoded.width, 1920);
  EXPECT_EQ(decoded.height, 1080);
  ASSERT_EQ(decoded.pieces.size(), 2u);
  EXPECT_EQ(decoded.pieces[0].path, "/r/screen.mp4");
  EXPECT_EQ(decoded.pieces[0].toMs, 1500.5);
  EXPECT_FALSE(decoded.pieces[0].image);
  EXPECT_EQ(decoded.pieces[1].image, "/r/still.png");
  // A piece ends at atMs + toMs - fromMs, here 1000 - 10 - 0.
  EXPECT_EQ(decoded.pieces[1].endMs(), 990);  // ends before it starts: not checked
  EXPECT_EQ(decoded.decodeAtMs, (std::vector<double>{250, 1500.5}));

  // Errors inside a piece carry its index in front. The time limit follows from 64 bits of 1/600
  // s, about 1.54e19 ms: -1.6e19 is beyond it on its own. In the last case 1e19 passes for both
  // fields, and it is their sum of 2e19 that fails, so the end has to be checked besides the
  // fields.
  const struct {
    const char* json;
    const char* error;
  } failures[] = {
      {R"({"height": 1, "pieces": []})", R"(key "width" is missing)"},
      {R"({"width": 1.5, "height": 1, "pieces": []})", R"("width" is not an integer in range)"},
      {R"({"width": "1", "height": 1, "pieces": []})", R"("width" is not a number)"},
      {R"({"width": 1, "height": 1})", R"(key "pieces" is missing)"},
      {R"({"width": 1, "height": 1, "pieces": {}})", R"("pieces" is not a list)"},
      {R"({"width": 1, "height": 1, "pieces": [1]})", "piece 0: the piece is not an object"},
      {R"({"width": 1, "height": 1, "pieces": [{"path": "a", "atMs": 0, "fromMs": 0, "toMs": 1, "width": 1,
          "height": 1}, {"path": "b", "atMs": "0", "fromMs": 0, "toMs": 1, "width": 1, "height": 1}]})",
       R"(piece 1: "atMs" is not a number)"},
      {R"({"width": 1, "height": 1, "pieces": [{"atMs": 0, "fromMs": 0, "toMs": 1, "width": 1, "height": 1}]})",
       R"(piece 0: key "path" is missing)"},
      {R"({"width": 1, "height": 1, "pieces": [], "decodeAtMs": [1, "2"]})",
       R"(an element of "decodeAtMs" is not a number)"},
      {R"([])", "the timeline is not an object"},
      // Times that no media time (1/600 s in 64 bits) can stand for.
      {R"({"width": 1, "height": 1, "pieces": [{"path": "a", "atMs": -1.6e19, "fromMs": 0, "toMs": 1,
          "width": 1, "height": 1}]})",
       R"(piece 0: "atMs" is -1.6e+19 ms, beyond any media time)"},
      {R"({"width": 1, "height": 1, "pieces": [{"path": "a", "atMs": 0, "fromMs": 0, "toMs": 1e300,
          "width": 1, "height": 1}]})",
       R"(piece 0: "toMs" is 1e+300 ms, beyond any media time)"},
      {R"({"width": 1, "height": 1, "pieces": [{"path": "a", "atMs": 1e19, "fromMs": 0, "toMs": 1e19,
          "width": 1, "height": 1}]})",
       "piece 0: the piece ends at 2e+19 ms, beyond any media time"},
  };
  for (const auto& f : failures) {
    SCOPED_TRACE(f.json);
    EXPECT_EQ(errorOf([&] { SourceSpec::decode(decode::parse(f.json)); }), f.error);
  }
}

TEST(SourceSpecTest, LoadsFiles) {
  // Files that cannot be read or parsed: ExportJobLoadTest.UnreadableFilesSayWhy.
  TempDir dir;
  const std::string good = dir.write("timeline.json", R"({"width": 2, "height": 3, "pieces": []})");
  EXPECT_EQ(SourceSpec::load(good).height, 3);
  EXPECT_EQ(errorOf([&] { SourceSpec::load(dir.write("shape.json", R"({"width": 2, "height": 3})")); }),
            R"(key "pieces" is missing)");
}

TEST(SourceSpecTest, LastsUntilTheLatestPieceEnd) {
  // The latest end counts, not that of the last piece: 5000 wins over 1000 + 1000. The search must
  // not start from 0 when there are pieces, since the ends -400 and -800 give -400. An empty list
  // lasts 0.
  const struct {
    std::vector<SourcePiece> pieces;
    double durationMs;
  } cases[] = {
      {{}, 0},
      {{piece(0, 0, 1000), piece(1000, 0, 1000)}, 2000},
      {{piece(0, 0, 5000), piece(1000, 0, 1000)}, 5000},
      {{piece(-500, 0, 100), piece(-900, 0, 100)}, -400},
  };
  for (const auto& c : cases) EXPECT_EQ(spec(c.pieces).durationMs(), c.durationMs);
}

TEST(SourceLocateTest, FindsTheCoveringPieceInListOrder) {
  using Location = SourceFrames::Location;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Media time is fromMs plus the time since atMs: 200 + 300 = 500. A piece covers its start but
  // not its end, so 1000 belongs to the one that starts there. After everything has ended the last
  // piece runs on, even past its own toMs: 100 + 5000 - 1500 = 3600. A gap between pieces gives
  // nothing, as do a negative time and one that is not a number.
  const struct {
    const char* name;
    std::vector<SourcePiece> pieces;
    double atMs;
    std::optional<Location> location;
  } cases[] = {
      {"below zero", {piece(0, 0, 1000)}, -1, std::nullopt},
      {"not a number", {piece(0, 0, 1000)}, nan, std::nullopt},
      {"no pieces", {}, 0, std::nullopt},
      {"inside", {piece(0, 200, 1200)}, 300, Location{0, 500}},
      {"boundary goes to the later piece",
       {piece(0, 0, 1000), piece(1000, 300, 1300)},
       1000,
       Location{1, 300}},
      {"gap", {piece(0, 0, 1000), piece(1500, 0, 1000)}, 1200, std::nullopt},
      {"past the last piece", {piece(0, 0, 1000), piece(1500, 100, 1100)}, 5000, Location{1, 3600}},
      {"overlap: the first wins", {piece(0, 0, 2000), piece(500, 7000, 9000)}, 800, Location{0, 800}},
      {"unsorted list", {piece(1000, 0, 1000), piece(0, 5000, 6000)}, 1200, Location{0, 200}},
      {"unsorted, a later piece covers the gap",
       {piece(1000, 0, 1000), piece(0, 5000, 6000)},
       500,
       Location{1, 5500}},
      {"before the first start", {piece(100, 0, 1000)}, 50, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Constructing and locating open no media, so the paths need not exist.
    SourceFrames frames(spec(c.pieces));
    EXPECT_EQ(frames.locate(c.atMs), c.location);
    // piece() must agree with locate(): the same choice, but with the piece itself in place of its
    // index.
    auto found = frames.piece(c.atMs);
    ASSERT_EQ(found.has_value(), c.location.has_value());
    if (found) {
      EXPECT_EQ(found->first.atMs, c.pieces[c.location->index].atMs);
      EXPECT_EQ(found->second, c.location->mediaMs);
    }
  }
}

TEST(AspectFitTest, ScalesToFitAndCentres) {
  // The smaller of the two ratios is used, 1080 / 1920 = 0.5625. The width becomes 1080 × 0.5625 =
  // 607.5, and half of what is left, (1920 - 607.5) / 2 = 656.25, is the shift.
  EXPECT_EQ(aspectFit({1080, 1920}, {1920, 1080}), (platform::Affine{0.5625, 0, 656.25, 0, 0.5625, 0}));
  EXPECT_EQ(aspectFit({1920, 1080}, {1920, 1080}), (platform::Affine{1, 0, 0, 0, 1, 0}));
  // The ratios are 4 and 8. With 4 the height is 200, which leaves 100 above and below.
  EXPECT_EQ(aspectFit({100, 50}, {400, 400}), (platform::Affine{4, 0, 0, 0, 4, 100}));
  // A picture without size gives the default transform rather than a division by zero.
  EXPECT_EQ(aspectFit({0, 0}, {1920, 1080}), platform::Affine{});
}

// The media are made once and shared by all tests of the suite, so a test that adds a file under a
// name another one expects to be missing has to remove it again.
class SourceFramesTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir = std::make_unique<TempDir>();
    test::makeIndexedVideo(*dir, "indexed.mp4", 4);                        // 64 × 48, frame n at n × 40 ms
    // Has to come before portrait.mp4, which is made from it.
    test::makeIndexedVideo(*dir, "narrow.mp4", 1, 25, 32, 48);             // another aspect
    test::makeRotated(*dir, "portrait.mp4", dir->file("narrow.mp4"), 90);  // shows 48 × 32
    test::makeMedia(*dir, "red.png", "-f lavfi -i color=red:s=32x32 -frames:v 1");
    test::makeMedia(*dir, "tall.png", "-f lavfi -i color=red:s=1080x1920 -frames:v 1");
    test::makeMedia(*dir, "wide.mp4", "-f lavfi -i testsrc2=s=300x40:r=25:d=0.2 -pix_fmt yuv420p");
  }
  static void TearDownTestSuite() { dir.reset(); }

  static std::string file(const char* name) { return dir->file(name); }
  // A pointer, so that the folder can be removed when the suite ends rather than at program exit.
  static inline std::unique_ptr<TempDir> dir;
};

TEST_F(SourceFramesTest, ShowsPiecesStillsAndBlackBands) {
  SourceFrames frames(spec({
      piece(0, 2000, 3000, file("indexed.mp4")),                       // [0, 1000)
      piece(1000, 0, 1000, file("indexed.mp4"), file("red.png")),      // [1000, 2000): the still
      piece(2000, 0, 1000, file("indexed.mp4"), file("missing.png")),  // [2000, 3000): video instead
      piece(3000, 400, 1400, file("narrow.mp4")),                      // [3000, 4000): pillarbox
      piece(5000, 0, 1000, file("portrait.mp4")),                      // [5000, 6000): turned, letterbox
  }));
  EXPECT_EQ(frames.frame(), (platform::Rect{0, 0, 64, 48}));

  // Same size as the canvas: the decoded picture itself.
  auto shown = frames.frame(500);
  ASSERT_TRUE(shown);
  ASSERT_EQ(shown->width(), 64);
  // Media time 2000 + 500 = 2500 ms; 2500 / 40 = 62.5, and the frame on show is the one that began
  // last, 62.
  EXPECT_EQ(frameIndex(*shown, 32, 24), 62);
  // Asking again for the same time returns the same object, not an equal copy.
  EXPECT_EQ(frames.frame(500), shown);

  // The still, 32 × 32 scaled by 1.5 to 48 × 48 between bands of 8.
  auto still = frames.frame(1500);
  ASSERT_TRUE(still);
  ASSERT_EQ(still->width(), 64);
  ASSERT_EQ(still->height(), 48);
  EXPECT_EQ(still->pixel(7, 24), kBlack);
  EXPECT_TRUE(isRed(still->pixel(8, 0)));
  EXPECT_TRUE(isRed(still->pixel(55, 47)));
  EXPECT_EQ(still->pixel(56, 24), kBlack);

  // An unreadable still shows the video at the media time.
  auto instead = frames.frame(2480);
  ASSERT_TRUE(instead);
  // The piece starts at 2000, so 2480 is media time 480, and 480 / 40 = 12.
  EXPECT_EQ(frameIndex(*instead, 32, 24), 12);
  // And is not read again for later frames, even once it can be: a broken picture would cost its
  // whole file at every frame.
  std::filesystem::copy_file(file("red.png"), file("missing.png"));
  auto later = frames.frame(2520);
  // Removed before the assertion below, which could leave the test early and let the copy stay for
  // the others.
  std::filesystem::remove(file("missing.png"));
  ASSERT_TRUE(later);
  EXPECT_EQ(frameIndex(*later, 32, 24), 13);

  // 32 × 48 into 64 × 48: bands of 16 left and right.
  auto narrow = frames.frame(3200);
  ASSERT_TRUE(narrow);
  EXPECT_EQ(narrow->pixel(15, 24), kBlack);
  // Columns 16 and 47 are the first and last of the picture, next to the bands. Media time is 400
  // + 200 = 600 ms, frame 15.
  EXPECT_EQ(frameIndex(*narrow, 16, 24), 15);
  EXPECT_EQ(frameIndex(*narrow, 47, 24), 15);
  EXPECT_EQ(narrow->pixel(48, 24), kBlack);

  // Turned upright to 48 × 32, scaled by 4/3 to 64 × 42.67, centred: bands of 2.67 above and below.
  auto portrait = frames.frame(5040);
  ASSERT_TRUE(portrait);
  EXPECT_EQ(portrait->pixel(32, 1), kBlack);
  EXPECT_EQ(frameIndex(*portrait, 32, 24), 1);
  EXPECT_EQ(portrait->pixel(32, 46), kBlack);

  // Nothing in the gap, nor below zero.
  EXPECT_FALSE(frames.frame(4500));
  EXPECT_FALSE(frames.frame(-1));

  // One reader per media file, shared by its pieces.
  EXPECT_EQ(frames.readers().size(), 3u);
  frames.close();
}

TEST_F(SourceFramesTest, PiecesOfOneFileShareTheirReader) {
  SourceFrames frames(
      spec({piece(0, 3000, 4000, file("indexed.mp4")), piece(1000, 0, 1000, file("indexed.mp4"))}));
  auto late = frames.frame(500);
  ASSERT_TRUE(late);
  // 3000 + 500 = 3500 ms falls in frame 87; the second piece's 100 ms below falls in frame 2.
  EXPECT_EQ(frameIndex(*late, 32, 24), 87);
  auto early = frames.frame(1100);
  ASSERT_TRUE(early);
  EXPECT_EQ(frameIndex(*early, 32, 24), 2);
  ASSERT_EQ(frames.readers().size(), 1u);
  // Going back from 3500 ms to 100 ms costs the shared reader a second reading, not a second
  // reader.
  EXPECT_EQ(frames.readers().begin()->second->counts().readings, 2);
}

TEST_F(SourceFramesTest, FitsPicturesOfAnotherAspectOverBlack) {
  // The canvas of a screen recording and a phone's portrait still.
  SourceFrames frames(spec({piece(0, 0, 1000, "", file("tall.png"))}, 1920, 1080));
  auto picture = frames.frame(0);
  ASSERT_TRUE(picture);
  ASSERT_EQ(picture->width(), 1920);
  ASSERT_EQ(picture->height(), 1080);
  // Scaled by 0.5625 to 607.5 wide, bands of 656.25 on both sides.
  EXPECT_EQ(picture->pixel(655, 540), kBlack);
  // The picture spans 656.25 to 656.25 + 607.5 = 1263.75, so columns 657 to 1262 are fully covered
  // and 1264 lies outside.
  EXPECT_TRUE(isRed(picture->pixel(657, 0)));
  EXPECT_TRUE(isRed(picture->pixel(1262, 1079)));
  EXPECT_EQ(picture->pixel(1264, 540), kBlack);
  // The band's edge pixels are partly covered.
  EXPECT_GT(picture->pixel(656, 540).r, 100);
  // Column 656 is covered for three quarters, which puts its red between black and full.
  EXPECT_LT(picture->pixel(656, 540).r, 255);
}

TEST_F(SourceFramesTest, TurnsAPictureStoredAtTheCanvasSize) {
  // Stored 32 × 48 like the canvas, shown 48 × 32: scaled by 2/3 to 32 × 21.33 between black bands.
  SourceFrames frames(spec({piece(0, 0, 1000, file("portrait.mp4"))}, 32, 48));
  auto picture = frames.frame(40);
  ASSERT_TRUE(picture);
  ASSERT_EQ(picture->width(), 32);
  ASSERT_EQ(picture->height(), 48);
  // The picture starts at (48 - 21.33) / 2 = 13.33 and ends at 34.67, so rows 12 and 36 are in the
  // bands.
  EXPECT_EQ(picture->pixel(16, 12), kBlack);
  EXPECT_EQ(frameIndex(*picture, 16, 24), 1);
  EXPECT_EQ(picture->pixel(16, 36), kBlack);
}

TEST_F(SourceFramesTest, ScalesVideoOfTheCanvasAspectEdgeToEdge) {
  SourceFrames frames(spec({piece(0, 0, 4000, file("indexed.mp4"))}, 32, 24));
  auto picture = frames.frame(1000);
  ASSERT_TRUE(picture);
  ASSERT_EQ(picture->width(), 32);
  ASSERT_EQ(picture->height(), 24);
  // Two corners and the middle: the number has to be readable right at the edges, with no black
  // mixed in.
  for (auto [x, y] : {std::pair{0, 0}, std::pair{31, 23}, std::pair{16, 12}})
    EXPECT_EQ(frameIndex(*picture, x, y), 25);
}

TEST_F(SourceFramesTest, ConvertsTheScreenByRowsAsTheyAreNeeded) {
  // Stands for a pixel not written yet. With alpha 4 it cannot be taken for one of the opaque
  // video.
  const Rgba unset{1, 2, 3, 4};
  // Which rows of the target hold the picture's, in their first `columns` pixels (all of them by default).
  const auto rowsShown = [](const Image& target, const Image& whole, int columns = 1 << 30) {
    const std::size_t bytes = std::size_t(std::min(columns, whole.width())) * 4;
    std::string shown;
    for (int y = 0; y < target.height(); ++y)
      shown += std::memcmp(target.view().row(y), whole.view().row(y), bytes) == 0 ? 'x' : '.';
    return shown;
  };
  SourceFrames frames(
      spec({piece(0, 0, 4000, file("indexed.mp4")), piece(4000, 0, 1000, "", file("red.png"))}));
  ScreenRows rows;
  const auto video = frames.picture(1000);
  ASSERT_TRUE(video);
  // A copy of its own to compare with, apart from what the rows are written from.
  const Image whole = Image::copyOf(*video->image());
  Image target(64, 48, unset);
  rows.start(*video, target);
  rows.need({10, 20, 5, 10});  // the chunk of rows 16...31 and of the first columns
  // Starts outside the target. What remains inside is the single pixel at 0, 0, which brings in
  // rows 0 to 15; together with the call before, 32 rows are there and 16 are not.
  rows.need({-5, -5, 6, 6});
  EXPECT_EQ(rowsShown(target, whole, ScreenRows::kChunkColumns), std::string(32, 'x') + std::string(16, '.'));
  if (ScreenRows::kChunkColumns < 64) {
    EXPECT_EQ(target.pixel(63, 20), unset);  // beyond the chunk
  }
  // Rows written once are not written again: the masks work on them in place.
  platform::fill(target.view().region({0, 20, 64, 1}), unset);
  rows.needAll();
  // Row 20 keeps the fill from above, while the last 16 rows, and any columns still missing, are
  // added: 20 + 1 + 27 = 48.
  EXPECT_EQ(rowsShown(target, whole), std::string(20, 'x') + "." + std::string(27, 'x'));
  // A wide picture goes by columns too: the chunks' columns at a time, and the rest.
  SourceFrames wideFrames(spec({piece(0, 0, 200, file("wide.mp4"))}, 300, 40));
  const auto wide = wideFrames.picture(40);
  ASSERT_TRUE(wide);
  const Image wholeWide = Image::copyOf(*wide->image());
  Image wideTarget(300, 40, unset);
  // The same object is started again on another picture and target; nothing it noted about rows
  // done before may carry over.
  rows.start(*wide, wideTarget);
  rows.need({130, 17, 140, 2});
  const int chunk = ScreenRows::kChunkColumns;
  // The columns asked for, 130 to 269, widened to whole chunks and cut at the picture's width.
  // With chunks of 64 columns, for example, that would be 128 to 300.
  const int from = 130 / chunk * chunk, to = std::min((270 + chunk - 1) / chunk * chunk, 300);
  // Of the sampled rows 0, 8, 16, 24 and 32, just 16 and 24 are in the chunk that holds the
  // requested rows 17 and 18.
  for (int y = 0; y < 40; y += 8) {
    std::string shown, want;
    for (int x = 0; x < 300; x += 10) {
      shown += wideTarget.pixel(x, y) == wholeWide.pixel(x, y) ? 'x' : '.';
      want += y >= 16 && y < 32 && x >= from && x < to ? 'x' : '.';
    }
    EXPECT_EQ(shown, want) << "row " << y;
  }
  rows.needAll();
  EXPECT_EQ(std::memcmp(wideTarget.data(), wholeWide.data(), wholeWide.byteCount()), 0);
  // A still fitted onto the canvas goes whole at the start.
  const auto still = frames.picture(4500);
  ASSERT_TRUE(still);
  Image stillTarget(64, 48, unset);
  rows.start(*still, stillTarget);
  // Complete without any call of need().
  EXPECT_EQ(rowsShown(stillTarget, *still->image()), std::string(48, 'x'));
}

TEST_F(SourceFramesTest, KeepsNothingOfAFailedOpening) {
  SourceFrames frames(spec({piece(0, 0, 1000, file("missing.mp4"))}));
  // The second attempt tries to open the file again and fails in the same way. A failed opening
  // must not leave an entry in the map, which close() would then have to deal with.
  for (int attempt = 0; attempt < 2; ++attempt) {
    EXPECT_EQ(errorOf([&] { frames.frame(0); }),
              "Cannot read media from missing.mp4: No such file or directory");
    EXPECT_TRUE(frames.readers().empty());
  }
  frames.close();  // no reader: nothing to stop
}

TEST_F(SourceFramesTest, LoadsItsTimelineFromAFile) {
  const std::string path = dir->write(
      "timeline.json", R"({"width": 64, "height": 48, "pieces": [{"path": ")" + file("indexed.mp4") +
                           R"(", "atMs": 0, "fromMs": 0, "toMs": 4000, "width": 64, "height": 48}]})");
  SourceFrames frames(path);
  auto picture = frames.frame(1000);
  ASSERT_TRUE(picture);
  EXPECT_EQ(frameIndex(*picture, 32, 24), 25);
  // The timeline is read in the constructor, so a missing file shows there and not at the first
  // frame.
  EXPECT_EQ(errorOf([&] { SourceFrames missing(dir->file("none.json")); }),
            "Cannot read " + dir->file("none.json") + ": No such file or directory");
}

}  // namespace
}  // namespace muvra
