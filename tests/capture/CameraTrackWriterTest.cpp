/*
 * Runs CameraTrackWriter against fake cameras put in the platform's factory slot, and checks the
 * file it leaves on disk as well as the result it returns. A test scripts a camera, builds a
 * writer on it, lets warmUp start the flow of frames and calls finish, which ends the capture and
 * yields either a result or nothing. Frame times, pauses and the start of the screen video all lie
 * on the host clock, so a test can work out beforehand which frames belong in the file. The
 * recording test then reads the MP4 back with ffprobe and ffmpeg to compare its streams, packet
 * times and colours with that plan.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "capture/CameraTrackWriter.hpp"
#include "capture/PauseClock.hpp"
#include "platform/HostClock.hpp"
#include "platform/loop/SerialQueue.hpp"
#include "support/FakeCamera.hpp"
#include "support/MediaReadback.hpp"
#include "support/Process.hpp"
#include "support/TempDir.hpp"

namespace muvra {
namespace {

using Size = CameraTrackWriter::Size;

constexpr int64_t kMs = 1'000'000;
// Integer division drops a third of a nanosecond per frame, far below the tolerances used on frame
// times.
constexpr int64_t kFrameNs = 1'000'000'000 / 30;

double seconds(int64_t ns) { return static_cast<double>(ns) / 1e9; }

TEST(CameraTrackWriterFit, FitsInto1280x720WithEvenSidesAndNeverScalesUp) {
  struct Case {
    Size camera;
    Size written;
  };
  // The smaller of the two ratios decides: 1080x1920 is scaled by 720/1920 to 405x720, and the odd
  // 405 becomes 406. A camera that already fits keeps its size apart from the evening up, so
  // 641x481 grows by one pixel per side to 642x482.
  for (const Case& c :
       {Case{{1920, 1080}, {1280, 720}}, Case{{640, 480}, {640, 480}}, Case{{1440, 1080}, {960, 720}},
        Case{{1280, 960}, {960, 720}}, Case{{1080, 1920}, {406, 720}}, Case{{641, 481}, {642, 482}},
        Case{{3840, 1080}, {1280, 360}}}) {
    EXPECT_EQ(CameraTrackWriter::fittedSize(c.camera.width, c.camera.height), c.written)
        << c.camera.width << "x" << c.camera.height;
  }
}

// Puts the fake factory in the process-wide slot for the length of one test and empties the slot
// afterwards. Writers are locals of the test bodies, so they are gone before the queue, the pause
// clock and the folder they were given.
class CameraTrackWriterTest : public ::testing::Test {
 protected:
  void SetUp() override { platform::CameraCaptureFactory::slot().set(cameras); }
  void TearDown() override { platform::CameraCaptureFactory::slot().set(nullptr); }

  std::unique_ptr<CameraTrackWriter> writer(const std::string& id,
                                            CameraTrackWriter::VideoStartTime videoStart) {
    return std::make_unique<CameraTrackWriter>(platform::CaptureDeviceInfo{id, "Fake camera"}, path(), queue,
                                               pauses, std::move(videoStart));
  }
  std::filesystem::path path() const { return dir.path() / "camera.mp4"; }

  std::shared_ptr<test::FakeCameraFactory> cameras = std::make_shared<test::FakeCameraFactory>();
  test::TempDir dir;
  platform::SerialQueue queue{"muvra.recorder.samples"};
  PauseClock pauses;
};

struct RecordingCase {
  Size camera;
  Size written;
};

class CameraTrackWriterRecording : public CameraTrackWriterTest,
                                   public ::testing::WithParamInterface<RecordingCase> {};

// Frames 0..54 at 30 a second; the screen video starts at frame 10; frames 26..40 fall into a pause.
TEST_P(CameraTrackWriterRecording, WritesFromTheScreenStartWithThePauseCutOut) {
  const RecordingCase& param = GetParam();
  // The 300 ms of lead let the pause be entered and the writer be built before frame 0 is due.
  const int64_t epoch = platform::hostTimeNs() + 300 * kMs;
  auto at = [&](double frame) { return epoch + static_cast<int64_t>(frame * kFrameNs); };
  cameras->cameras["cam"] = {.width = param.camera.width,
                             .height = param.camera.height,
                             .framesPerSecond = 30,
                             .frameCount = 55,
                             .epochNs = epoch};
  // The pause begins and ends half-way between two frames, so no frame time coincides with an
  // edge. It lasts 15 frames, half a second.
  ASSERT_TRUE(pauses.pause(seconds(at(25.5))));
  ASSERT_TRUE(pauses.resume(seconds(at(40.5))));
  // The screen's first frame time is known once that frame has arrived.
  const int64_t videoStart = at(10);
  auto camera = writer("cam", [videoStart]() -> std::optional<int64_t> {
    // Until frame 10 is due the start is unknown, so the writer receives early frames without
    // being able to tell yet where they belong.
    if (platform::hostTimeNs() < videoStart) return std::nullopt;
    return videoStart;
  });
  camera->warmUp(30);
  // The deadline keeps a stalled camera from hanging the test; the checks below then run on
  // whatever was recorded.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (cameras->made().front()->delivered < 55 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const auto result = camera->finish();

  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->file, "camera.mp4");
  EXPECT_EQ((Size{result->width, result->height}), param.written);
  EXPECT_GE(result->offsetMs, 0);
  // 200 ms leaves room for a first written frame about five frames late, which is 167 ms.
  EXPECT_LT(result->offsetMs, 200);  // frame 10 itself, unless a busy queue lost it

  const auto probe = test::ffprobe(path().string(), {"-show_streams"});
  const auto video = test::firstStream(probe, "video");
  EXPECT_EQ(video.at("codec_name"), "h264");
  EXPECT_EQ(video.at("profile"), "High");
  EXPECT_EQ((Size{video.at("width").get<int>(), video.at("height").get<int>()}), param.written);

  // Frame times: whole frames from 0, frames 41.. following frame 25 without a gap. The encoder may drop
  // a frame when it is busy, so not every frame need be there.
  const auto times = test::packetTimes(path().string(), "video");
  ASSERT_GE(times.size(), 2u);
  // The file's own timeline begins at 0 even when the first frame came after the screen start;
  // that distance is told by offsetMs instead.
  EXPECT_NEAR(times.front(), 0, 0.002);
  const double frame = seconds(kFrameNs);
  // 0.06 of a frame is 2 ms. A pause cut out with the wrong length would push the later frames off
  // the whole-frame grid.
  for (double t : times) EXPECT_NEAR(t / frame, std::round(t / frame), 0.06) << t;
  // Frame 54 lies 44 frames after the screen start, and 15 of those are paused, which leaves 29.
  // Frame 41, the first after the pause, lands on 16 in the same way.
  EXPECT_LE(times.back(), 29 * frame + 0.002);  // 44 frames' worth if the pause were kept
  EXPECT_GT(times.back(), 16 * frame);          // frames after the pause are there
  // The duration runs to the time of the last frame and does not add that frame's own length: 29
  // frames give about 967 ms.
  EXPECT_NEAR(result->durationMs, times.back() * 1000, 1.5);

  // The first picture: the bars, fitted with their aspect kept.
  const auto raw = test::runProcess({"ffmpeg", "-nostdin", "-v", "error", "-i", "file:" + path().string(),
                                     "-frames:v", "1", "-f", "rawvideo", "-pix_fmt", "rgb24", "-"});
  ASSERT_EQ(raw.status, 0) << raw.err;
  const auto& written = param.written;
  // Three bytes a pixel without row padding. This has to stop the test on a mismatch, since the
  // pixel reads below rely on the size.
  ASSERT_EQ(raw.out.size(), std::size_t(written.width) * written.height * 3);
  for (int bar = 0; bar < 8; ++bar) {
    // The middle of the bar, away from edges that scaling and compression blur: at 1280 wide, bar
    // 0 is read at x = 80 and bar 7 at x = 1200.
    const int x = (2 * bar + 1) * written.width / 16;
    const int y = written.height / 3;
    const auto* pixel =
        reinterpret_cast<const std::uint8_t*>(raw.out.data()) + (std::size_t(y) * written.width + x) * 3;
    const auto& expected = test::FakeCamera::barColours()[bar];
    // H.264 and the conversion from RGB and back are lossy, hence a tolerance of 24 out of 255.
    for (int c = 0; c < 3; ++c) EXPECT_NEAR(pixel[c], expected[c], 24) << "bar " << bar << " channel " << c;
  }
}

// One landscape and one portrait camera, so that the width limits the first size no more than the
// height does, while in the second the height alone decides.
INSTANTIATE_TEST_SUITE_P(Sizes, CameraTrackWriterRecording,
                         ::testing::Values(RecordingCase{{1920, 1080}, {1280, 720}},
                                           RecordingCase{{1080, 1920}, {406, 720}}),
                         [](const ::testing::TestParamInfo<RecordingCase>& test) {
                           // The name may hold only letters, digits and underscores and must
                           // differ between cases, which "1920x1080" satisfies.
                           return std::to_string(test.param.camera.width) + "x" +
                                  std::to_string(test.param.camera.height);
                         });

// The constructor itself throws, with the text the caller gets to see. One id is unknown to the
// factory, the other is known to be unusable, and neither attempt may leave a camera or a file
// behind.
TEST_F(CameraTrackWriterTest, CamerasThatCannotBeOpenedFailTheConstruction) {
  cameras->unusable.insert("no-format");
  struct Case {
    std::string id;
    std::string message;
  };
  for (const Case& c : {Case{"/dev/video7", "Cannot open camera /dev/video7: No such device"},
                        Case{"no-format", "Writer failed: cannot attach camera"}}) {
    try {
      writer(c.id, [] { return std::optional<int64_t>(0); });
      ADD_FAILURE() << c.id << " was opened";
    } catch (const std::runtime_error& error) {
      EXPECT_EQ(std::string(error.what()), c.message);
    }
  }
  EXPECT_TRUE(cameras->made().empty());
  EXPECT_FALSE(std::filesystem::exists(path()));
}

// A camera that delivers nothing, or only before the screen video starts, writes no file and removes
// an older one.
TEST_F(CameraTrackWriterTest, NoFrameWrittenLeavesNoFile) {
  struct Case {
    std::string name;
    std::optional<int64_t> frameCount;
    double warmUpSeconds;
  };
  // The silent camera makes warmUp wait out its full 0.3 s. The early one does deliver, but its
  // screen start never becomes known.
  for (const Case& c : {Case{"silent", 0, 0.3}, Case{"early", std::nullopt, 30}}) {
    SCOPED_TRACE(c.name);
    test::FakeCamera::Script script;
    script.frameCount = c.frameCount;
    cameras->cameras[c.name] = script;
    // The temporary stream is closed at the end of this statement, so the old file is complete
    // before the writer is built.
    std::ofstream(path()) << "an older recording";
    auto camera = writer(c.name, [] { return std::optional<int64_t>(); });
    const auto began = std::chrono::steady_clock::now();
    camera->warmUp(c.warmUpSeconds);
    const auto waited = std::chrono::steady_clock::now() - began;
    if (c.frameCount == 0) {
      EXPECT_GE(waited, std::chrono::milliseconds(300));
    } else {
      EXPECT_LT(waited, std::chrono::seconds(20));  // the first frame ended the warm-up
      // Lets further frames arrive while the screen start is still unknown; they must not open a
      // file either.
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    EXPECT_EQ(camera->finish(), std::nullopt);
    EXPECT_FALSE(std::filesystem::exists(path()));
    // Cameras made for earlier cases stay in the list, so the last one belongs to this case.
    EXPECT_FALSE(cameras->made().back()->running);
  }
}

TEST_F(CameraTrackWriterTest, ResultPayloadHasTheStopResultKeys) {
  const CameraTrackResult result{
      .file = "camera.mp4", .offsetMs = 12, .durationMs = 3000, .width = 640, .height = 480};
  // The text is compared whole, so a renamed key, an extra key or a number turned into a fraction
  // fails here.
  EXPECT_EQ(result.payload().dump(),
            R"({"durationMs":3000,"file":"camera.mp4","height":480,"offsetMs":12,"width":640})");
}

}  // namespace
}  // namespace muvra
