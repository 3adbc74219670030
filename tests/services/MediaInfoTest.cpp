/*
 * Checks how a media file becomes a MediaInfo record, and how runBlocking carries results and
 * exceptions between threads. MediaInfoTest generates small real files once and compares what
 * read() returns, or the message it throws, with tables. MediaInfoFactsTest skips the files and
 * feeds hand-made facts to fromFacts(), which reaches values that are hard to produce in a real
 * file, such as infinite durations. The runBlocking tests need neither.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <stdexcept>
#include <thread>

#include "base/ExportFailure.hpp"
#include "services/MediaInfo.hpp"
#include "support/MediaFixtures.hpp"

namespace muvra {
namespace {

using platform::AffineTransform;
using platform::MediaTime;
using platform::Size;
using test::TempDir;

class MediaInfoTest : public ::testing::Test {
 protected:
  // Runs once for the suite, since generating media is slow compared with reading it. The order
  // matters: the rotated files are made from av.mp4, cover.m4a from sound.m4a and cover.png, and
  // subtitles.mp4 from subtitles.srt.
  static void SetUpTestSuite() {
    dir = std::make_unique<TempDir>();
    test::makeVideoWithSound(*dir, "av.mp4", 320, 240, 2);
    test::makeVideo(*dir, "silent.mp4", 160, 90, 1.2);
    test::makeSound(*dir, "sound.m4a", 1.5);
    test::makeSound(*dir, "sound.wav", 1);
    test::makeRotated(*dir, "upright.mp4", dir->file("av.mp4"), 270);
    test::makeRotated(*dir, "turned.mp4", dir->file("av.mp4"), 90);
    test::makeMedia(*dir, "cover.png", "-f lavfi -i testsrc=size=64x48 -frames:v 1");
    // The picture becomes a video stream flagged as attached_pic, which is how cover art is
    // stored. ReadsFiles expects such a file to count as sound only, with no video and a zero
    // size.
    test::makeMedia(*dir, "cover.m4a",
                    {"-i", dir->file("sound.m4a"), "-i", dir->file("cover.png"), "-map", "0", "-map", "1",
                     "-c:a", "copy", "-c:v", "png", "-disposition:v:0", "attached_pic"});
    dir->write("subtitles.srt", "1\n00:00:00,000 --> 00:00:01,000\nhello\n");
    test::makeMedia(*dir, "subtitles.mp4", {"-i", dir->file("subtitles.srt"), "-c:s", "mov_text"});
    dir->write("garbage.mp4", "this is a text file, not a movie\n");
    std::filesystem::create_directory(dir->path() / "folder");
  }
  // Releases the directory right after the last test of the suite instead of during static
  // destruction at exit.
  static void TearDownTestSuite() { dir.reset(); }

  static inline std::unique_ptr<TempDir> dir;
};

TEST_F(MediaInfoTest, ReadsFiles) {
  const AffineTransform identity;
  // The duration is in milliseconds and the video end in seconds, so silent.mp4 with its 1.2 s has
  // 1200 and 1.2. Files without video keep a zero size and a zero video end, even when they have a
  // duration.
  const struct {
    const char* file;
    bool video;
    bool audio;
    Size size;
    AffineTransform transform;
    int64_t durationMs;
    double videoEnd;
  } cases[] = {
      {"av.mp4", true, true, {320, 240}, identity, 2000, 2},
      {"silent.mp4", true, false, {160, 90}, identity, 1200, 1.2},
      // Portrait recordings: the display size is the turned one, both ways round.
      {"upright.mp4", true, true, {240, 320}, {0, 1, -1, 0, 0, 0}, 2000, 2},
      {"turned.mp4", true, true, {240, 320}, {0, -1, 1, 0, 0, 0}, 2000, 2},
      {"sound.m4a", false, true, {0, 0}, identity, 1500, 0},
      {"sound.wav", false, true, {0, 0}, identity, 1000, 0},
      {"cover.m4a", false, true, {0, 0}, identity, 1500, 0},
      // Readable, but without tracks: a record all the same, the probe reports it.
      {"subtitles.mp4", false, false, {0, 0}, identity, 1000, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    MediaInfo info = MediaInfo::read(dir->file(c.file));
    EXPECT_EQ(info.path, dir->file(c.file));
    EXPECT_EQ(info.video.has_value(), c.video);
    EXPECT_EQ(info.audio.has_value(), c.audio);
    EXPECT_EQ(info.size, c.size);
    EXPECT_EQ(info.transform, c.transform);
    EXPECT_EQ(info.durationMs, c.durationMs);
    EXPECT_NEAR(info.videoEnd.seconds(), c.videoEnd, 1e-9);
    // The check above would also accept a tiny non-zero time; without video the field must equal a
    // default MediaTime.
    if (!c.video) {
      EXPECT_EQ(info.videoEnd, MediaTime{});
    }
  }
}

TEST_F(MediaInfoTest, NamesTheFileInItsErrors) {
  // The messages carry only the last part of the path, also when the folder does not exist or the
  // path ends in a slash.
  const struct {
    std::string path;
    std::string message;
  } cases[] = {
      {dir->file("missing.mp4"), "Cannot read media from missing.mp4: No such file or directory"},
      {"no-such-folder/missing.mov", "Cannot read media from missing.mov: No such file or directory"},
      {dir->file("garbage.mp4"),
       "Cannot read media from garbage.mp4: Invalid data found when processing input"},
      {dir->file("folder") + "/", "Cannot read media from folder: Is a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    try {
      MediaInfo::read(c.path);
      ADD_FAILURE() << "no error";
    } catch (const ExportFailure& failure) {
      EXPECT_EQ(failure.message(), c.message);
    }
  }
  // load() leaves the platform's error as it is.
  EXPECT_THROW(MediaInfo::load(dir->file("missing.mp4")), std::runtime_error);
}

TEST(MediaInfoFactsTest, DerivesTheRecord) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double infinity = std::numeric_limits<double>::infinity();
  // Milliseconds are cut towards zero, not rounded: 1.2349 s is 1234.9 ms and gives 1234, and
  // -0.0015 s is -1.5 ms and gives -1. NaN and the infinities give 0, while huge finite values are
  // limited to 10^15 ms on either side, because converting them to int64_t directly would be
  // undefined.
  const struct {
    double seconds;
    int64_t durationMs;
  } durations[] = {
      {1.2349, 1234},
      {0, 0},
      {-0.0015, -1},
      {nan, 0},
      {infinity, 0},
      {-infinity, 0},
      {1e300, 1'000'000'000'000'000},
      {-1e300, -1'000'000'000'000'000},
  };
  for (const auto& c : durations) {
    SCOPED_TRACE(c.seconds);
    platform::MediaFileFacts facts;
    facts.durationSeconds = c.seconds;
    EXPECT_EQ(MediaInfo::fromFacts("x", facts).durationMs, c.durationMs);
  }

  // A phone video shot upright: 1920x1080 coded, turned a quarter for display.
  platform::MediaFileFacts facts;
  // The video facts are optional and start out empty, so they must be created before their fields
  // are set.
  facts.video.emplace();
  facts.video->naturalWidth = 1920;
  facts.video->naturalHeight = 1080;
  facts.video->transform = {0, 1, -1, 0, 1080, 0};
  facts.video->start = {1000, 600};
  facts.video->duration = {600, 600};
  MediaInfo info = MediaInfo::fromFacts("phone.mov", facts);
  // The quarter turn swaps the sides, and the 1080 in the transform moves the picture without
  // changing its size.
  EXPECT_EQ(info.size, (Size{1080, 1920}));
  EXPECT_EQ(info.transform, (AffineTransform{0, 1, -1, 0, 1080, 0}));
  // Start and duration share the timescale 600, so the end is 1000 + 600 = 1600 units, about 2.67
  // s.
  EXPECT_EQ(info.videoEnd, (MediaTime{1600, 600}));

  // Time stamps from a hostile file saturate instead of overflowing.
  facts.video->start = {std::numeric_limits<int64_t>::max() - 1, 600};
  // The exact sum would lie 599 above the largest int64_t, so the end has to stop at that limit.
  EXPECT_EQ(MediaInfo::fromFacts("x", facts).videoEnd.value, std::numeric_limits<int64_t>::max());
}

TEST(RunBlockingTest, WaitsForTheOperationOnAnotherThread) {
  const std::thread::id caller = std::this_thread::get_id();
  std::thread::id worker;
  EXPECT_EQ(runBlocking([&] {
              worker = std::this_thread::get_id();
              return std::string("done");
            }),
            "done");
  EXPECT_NE(worker, caller);

  bool ran = false;
  // An operation that returns nothing has to work too, and must have finished by the time the call
  // returns.
  runBlocking([&] { ran = true; });
  EXPECT_TRUE(ran);

  // The caller catches the very object the operation threw.
  const std::exception* thrown = nullptr;
  try {
    // The explicit int keeps this a value-returning operation; a lambda that only throws would
    // otherwise be deduced as void.
    runBlocking([&]() -> int {
      try {
        throw ExportFailure("broken");
      } catch (const ExportFailure& failure) {
        // Notes the address of the exception in flight. The bare throw passes on that same object,
        // so the comparison in the outer handler fails if a copy was made on the way between the
        // threads.
        thrown = &failure;
        throw;
      }
    });
    ADD_FAILURE() << "no error";
  } catch (const ExportFailure& failure) {
    EXPECT_EQ(&failure, thrown);
    EXPECT_EQ(failure.message(), "broken");
  }
}

}  // namespace
}  // namespace muvra
