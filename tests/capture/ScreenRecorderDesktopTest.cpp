// The recorder in the test's own process, where a platform service can be swapped for one that fails.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "capture/ScreenRecorder.hpp"
#include "capture/UnfinishedFile.hpp"
#include "platform/HostClock.hpp"
#include "support/CapturedOutput.hpp"
#include "support/ColourWindow.hpp"
#include "support/FakeAudioCapture.hpp"
#include "support/FakeCamera.hpp"
#include "support/FakeCaptureDevices.hpp"
#include "support/FakePlatform.hpp"
#include "support/MediaReadback.hpp"
#include "support/Process.hpp"
#include "support/RunningLoop.hpp"
#include "support/TempDir.hpp"
#include "support/TestClient.hpp"

namespace muvra {
namespace {

using namespace std::chrono_literals;

using test::RunningLoop;

// The real stream, whose start returns only once its first frame was handed on: the recorder then has
// a frame on its way to the writer before it attaches the microphone.
class FirstFrameFirst : public platform::ScreenCaptureStream {
 public:
  explicit FirstFrameFirst(std::unique_ptr<platform::ScreenCaptureStream> real) : real_(std::move(real)) {}

  void start(FrameHandler onFrame, StopHandler onStopped) override {
    auto seen = std::make_shared<std::promise<void>>();
    auto once = std::make_shared<std::once_flag>();
    auto future = seen->get_future();
    real_->start(
        [onFrame, seen, once](platform::CapturedFrame frame) {
          onFrame(std::move(frame));
          std::call_once(*once, [&] { seen->set_value(); });
        },
        std::move(onStopped));
    future.wait_for(10s);
  }
  bool stop() override { return real_->stop(); }

 private:
  std::unique_ptr<platform::ScreenCaptureStream> real_;
};

// A microphone that cannot be attached once the capture has begun leaves nothing running and nothing
// half-written, and the next start begins clean.
TEST(ScreenRecorderDesktop, AMicrophoneThatCannotBeAttachedUndoesTheStart) {
  auto monitors = test::desktopMonitors();
  ASSERT_EQ(monitors.size(), 2u);
  const CaptureTarget side{"display", monitors[1].id, std::nullopt, std::nullopt};
  auto sounds = std::make_shared<test::FakeAudioCaptureFactory>();
  sounds->microphoneScript.failure = "Cannot open the microphone virtual_mic: refused";
  test::SlotOverride<platform::AudioCaptureFactory> fakeSound(sounds);
  test::TempDir dir;
  test::CapturedOutput output;

  RunningLoop running;
  // Screen frames keep coming while the start is undone: a window repainted all along.
  test::ColourWindow window(test::ColourWindow::Kind::bare, {monitors[1].box.x + 10, 10, 200, 200}, 0xff0000);
  std::atomic<bool> painting{true};
  std::thread painter([&] {
    for (int i = 0; painting; ++i) {
      window.fill(i % 2 ? 0xd80000 : 0xff0000);
      std::this_thread::sleep_for(20ms);
    }
  });

  // The pointer tracker reads the clock at every sample.
  std::atomic<int> clockReads{0};
  {
    ScreenRecorder recorder(
        {&running.loop,
         [](const platform::CaptureFilter& filter, const platform::StreamConfiguration& config) {
           return std::make_unique<FirstFrameFirst>(platform::openScreenCapture(filter, config));
         },
         nullptr,
         [&] {
           ++clockReads;
           return platform::hostTimeSeconds();
         }});
    const std::string folder = dir.file("take");
    // A frame or two reach the writer before the microphone is asked for.
    try {
      recorder.start(side, folder, true, std::string("virtual_mic"), std::nullopt, {});
      ADD_FAILURE() << "the start succeeded";
    } catch (const std::runtime_error& error) {
      EXPECT_STREQ(error.what(), "Cannot open the microphone virtual_mic: refused");
    }
    EXPECT_FALSE(recorder.isRecording());
    EXPECT_FALSE(std::filesystem::exists(folder + "/screen.mp4"));
    auto made = sounds->made();
    ASSERT_EQ(made.size(), 2u);
    for (const auto& capture : made) EXPECT_FALSE(capture->running) << capture->source;
    EXPECT_THROW(recorder.pause(), RecorderError);
    const int readsAfterStart = clockReads;
    std::this_thread::sleep_for(500ms);
    EXPECT_LT(clockReads - readsAfterStart, 5);

    // The next start records from scratch.
    auto started = recorder.start(side, folder, true, std::nullopt, std::nullopt, {});
    EXPECT_EQ(started.width, 1920);
    std::this_thread::sleep_for(1s);
    auto result = recorder.stop();
    EXPECT_GT(result["frames"].get<int>(), 5);
    auto video = test::firstStream(test::ffprobe(folder + "/screen.mp4", {"-show_streams"}), "video");
    auto written = std::stoll(video["nb_frames"].get<std::string>());
    EXPECT_GT(written, 5);
    EXPECT_LE(written, result["frames"].get<int64_t>());
    // The cursor file holds this recording's samples only: their times start near zero.
    auto cursor = Payload::parse(test::runProcess({"cat", folder + "/cursor.json"}).out);
    ASSERT_FALSE(cursor.empty());
    EXPECT_LT(cursor[0]["t"].get<int64_t>(), 200);
    EXPECT_GT(result["cursorSamples"].get<int>(), 10);
  }
  auto lines = output.outLines();
  int starts = 0, stops = 0;
  int progress = 0;
  for (const auto& line : lines) {
    auto event = Payload::parse(line);
    if (event["event"] == "started") ++starts;
    if (event["event"] == "stopped") ++stops;
    // The undone start's frame reports nothing; the next start's frames report after its "started".
    if (event["event"] == "progress") {
      EXPECT_EQ(starts, 1) << "progress before a start: " << line;
      ++progress;
    }
  }
  EXPECT_GT(progress, 0);
  EXPECT_EQ(starts, 1);
  EXPECT_EQ(stops, 1);
  painting = false;
  painter.join();
}

// The real writer, except that finishing fails as a full disk would make it.
class FailingFinish : public platform::MediaWriter {
 public:
  explicit FailingFinish(std::unique_ptr<platform::MediaWriter> real) : real_(std::move(real)) {}
  void startSession(int64_t atNs) override { real_->startSession(atNs); }
  bool readyForMoreVideo() const override { return real_->readyForMoreVideo(); }
  bool appendVideo(platform::VideoFrame frame) override { return real_->appendVideo(std::move(frame)); }
  bool readyForMoreAudio() const override { return real_->readyForMoreAudio(); }
  bool appendAudio(platform::AudioChunk chunk) override { return real_->appendAudio(std::move(chunk)); }
  void finish(std::optional<int64_t>) override { throw std::runtime_error("No space left on device"); }
  void cancel() override { real_->cancel(); }
  std::optional<std::string> failure() const override { return real_->failure(); }

 private:
  std::unique_ptr<platform::MediaWriter> real_;
};

// A stop whose screen writer fails answers with that failure, yet ends the recording: the sound is
// finished, the pointer no longer sampled, and the next recording starts afresh.
TEST(ScreenRecorderDesktop, AScreenWriterThatCannotFinishStillEndsTheRecording) {
  auto monitors = test::desktopMonitors();
  ASSERT_EQ(monitors.size(), 2u);
  const CaptureTarget side{"display", monitors[1].id, std::nullopt, std::nullopt};
  test::TempDir dir;
  test::CapturedOutput output;
  RunningLoop running;
  test::ColourWindow window(test::ColourWindow::Kind::bare, {monitors[1].box.x + 10, 10, 200, 200}, 0xff0000);
  std::atomic<bool> failing{true};
  // The pointer tracker reads the clock at every sample.
  std::atomic<int> clockReads{0};
  ScreenRecorder recorder(
      {&running.loop, nullptr,
       [&](const platform::MediaWriterSettings& settings) -> std::unique_ptr<platform::MediaWriter> {
         auto real = platform::openMediaWriter(settings);
         if (failing && settings.video) return std::make_unique<FailingFinish>(std::move(real));
         return real;
       },
       [&] {
         ++clockReads;
         return platform::hostTimeSeconds();
       }});
  const std::string folder = dir.file("full");
  auto record = [&](const std::string& into) {
    recorder.start(side, into, true, std::nullopt, std::nullopt, {});
    for (int i = 0; i < 10; ++i) {
      window.fill(i % 2 ? 0xd80000 : 0xff0000);
      std::this_thread::sleep_for(50ms);
    }
  };
  record(folder);
  try {
    recorder.stop();
    ADD_FAILURE() << "the stop succeeded";
  } catch (const RecorderError& error) {
    const std::string text = error.what();
    EXPECT_EQ(text.rfind("Writer failed: No space left on device; ", 0), 0u) << text;
  }
  EXPECT_FALSE(recorder.isRecording());
  EXPECT_THROW(recorder.stop(), RecorderError);
  // The stop never reached the pointer tracker; a cursor.json kept while recording is whole.
  if (std::filesystem::exists(folder + "/cursor.json")) {
    EXPECT_TRUE(Payload::parse(test::runProcess({"cat", folder + "/cursor.json"}).out).is_array());
  }
  const int readsAfterStop = clockReads;
  std::this_thread::sleep_for(500ms);
  EXPECT_LT(clockReads - readsAfterStop, 5);

  failing = false;
  // The next recording, in another folder, leaves what the failed one wrote as it is.
  const std::string next = dir.file("next");
  record(next);
  EXPECT_TRUE(std::filesystem::exists(folder + "/screen.mp4"));
  auto result = recorder.stop();
  EXPECT_GT(result["frames"].get<int>(), 0);
  EXPECT_TRUE(std::filesystem::exists(folder + "/screen.mp4"));
  auto cursor = Payload::parse(test::runProcess({"cat", next + "/cursor.json"}).out);
  ASSERT_FALSE(cursor.empty());
  EXPECT_LT(cursor[0]["t"].get<int64_t>(), 200);
}

// The real writer until the disk fills: from then on it takes nothing and fails with the reason a full
// disk gives, keeping the fragments already written.
class FillingDisk : public platform::MediaWriter {
 public:
  FillingDisk(std::unique_ptr<platform::MediaWriter> real, std::atomic<bool>& full)
      : real_(std::move(real)), full_(full) {}
  void startSession(int64_t atNs) override { real_->startSession(atNs); }
  bool readyForMoreVideo() const override { return !full_ && real_->readyForMoreVideo(); }
  bool appendVideo(platform::VideoFrame frame) override {
    return !full_ && real_->appendVideo(std::move(frame));
  }
  bool readyForMoreAudio() const override { return !full_ && real_->readyForMoreAudio(); }
  bool appendAudio(platform::AudioChunk chunk) override {
    return !full_ && real_->appendAudio(std::move(chunk));
  }
  void finish(std::optional<int64_t> endNs) override {
    if (!full_) return real_->finish(endNs);
    real_->cancel();
    throw std::runtime_error(kReason);
  }
  void cancel() override { real_->cancel(); }
  std::optional<std::string> failure() const override {
    if (full_) return kReason;
    return real_->failure();
  }

  static constexpr const char* kReason = "Cannot write screen.mp4: No space left on device";

 private:
  std::unique_ptr<platform::MediaWriter> real_;
  std::atomic<bool>& full_;
};

// A file that can no longer be written is told at once by one "error" event while the recording goes
// on, and the stop's error says what of the recording still plays, up to when.
TEST(ScreenRecorderDesktop, AFileThatCannotBeWrittenIsToldAtOnceAndTheStopSaysWhatPlays) {
  const auto side = test::desktopMonitors().at(1);
  test::TempDir dir;
  test::CapturedOutput output;
  RunningLoop running;
  // A window repainted all along, so that fragments keep coming.
  test::ColourWindow window(test::ColourWindow::Kind::bare, {side.box.x + 10, 10, 200, 200}, 0xff0000);
  std::atomic<bool> painting{true};
  std::thread painter([&] {
    for (int i = 0; painting; ++i) {
      window.fill(i % 2 ? 0xd80000 : 0xff0000);
      std::this_thread::sleep_for(50ms);
    }
  });
  std::atomic<bool> full{false};
  ScreenRecorder recorder(
      {&running.loop, nullptr,
       [&](const platform::MediaWriterSettings& settings) -> std::unique_ptr<platform::MediaWriter> {
         return std::make_unique<FillingDisk>(platform::openMediaWriter(settings), full);
       },
       nullptr});
  const std::string folder = dir.file("take");
  recorder.start({"display", side.id, std::nullopt, std::nullopt}, folder, false, std::nullopt, std::nullopt,
                 {});
  const auto errors = [&] {
    std::vector<std::string> messages;
    for (const auto& line : output.outLines()) {
      auto event = Payload::parse(line);
      if (event.value("event", "") == "error") messages.push_back(event["message"]);
    }
    return messages;
  };
  // The disk fills once the file holds a second that plays.
  EXPECT_TRUE(test::waitUntil([&] { return playableMilliseconds(folder + "/screen.mp4").value_or(0) > 1000; },
                              60s, 100ms));
  full = true;
  EXPECT_TRUE(test::waitUntil([&] { return !errors().empty(); }));
  std::this_thread::sleep_for(1500ms);
  painting = false;
  painter.join();
  EXPECT_TRUE(recorder.isRecording());
  try {
    recorder.stop();
    ADD_FAILURE() << "the stop succeeded";
  } catch (const RecorderError& error) {
    const std::string text = error.what();
    const std::string kept =
        "Writer failed: Cannot write screen.mp4: No space left on device; what plays is kept: "
        "screen.mp4 up to ";
    ASSERT_EQ(text.rfind(kept, 0), 0u) << text;
    // Up to where the file plays, give or take the rounding to a tenth.
    const double seconds = std::stod(text.substr(kept.size()));
    const auto format = test::ffprobe(folder + "/screen.mp4", {"-show_format"})["format"];
    EXPECT_NEAR(seconds, std::stod(format["duration"].get<std::string>()), 0.051);
    EXPECT_GE(seconds, 1.0);
  }
  EXPECT_EQ(errors(), std::vector<std::string>{FillingDisk::kReason});
}

// The real writer, noting what each screen frame handed to it still holds.
class NotedFrames : public platform::MediaWriter {
 public:
  NotedFrames(std::unique_ptr<platform::MediaWriter> real, std::atomic<int>& converted, std::atomic<int>& raw)
      : real_(std::move(real)), converted_(converted), raw_(raw) {}
  void startSession(int64_t atNs) override { real_->startSession(atNs); }
  bool readyForMoreVideo() const override { return real_->readyForMoreVideo(); }
  bool appendVideo(platform::VideoFrame frame) override {
    ++(frame.prepared && !frame.pixels && !frame.owner ? converted_ : raw_);
    return real_->appendVideo(std::move(frame));
  }
  void prepareVideo(platform::VideoFrame& frame, const platform::PixelRect& area,
                    const platform::PreparedVideo* same) const override {
    real_->prepareVideo(frame, area, same);
  }
  bool readyForMoreAudio() const override { return real_->readyForMoreAudio(); }
  bool appendAudio(platform::AudioChunk chunk) override { return real_->appendAudio(std::move(chunk)); }
  void finish(std::optional<int64_t> endNs) override { real_->finish(endNs); }
  void cancel() override { real_->cancel(); }
  std::optional<std::string> failure() const override { return real_->failure(); }

 private:
  std::unique_ptr<platform::MediaWriter> real_;
  std::atomic<int>& converted_;
  std::atomic<int>& raw_;
};

// Screen frames reach the writer converted, holding none of the capture's pixels: the capture reads
// into its memory again at once, and the writer's thread only feeds the encoder.
TEST(ScreenRecorderDesktop, ScreenFramesReachTheWriterConverted) {
  auto monitors = test::desktopMonitors();
  ASSERT_EQ(monitors.size(), 2u);
  test::TempDir dir;
  test::CapturedOutput output;
  RunningLoop running;
  test::ColourWindow window(test::ColourWindow::Kind::bare, {monitors[1].box.x + 10, 10, 200, 200}, 0xff0000);
  std::atomic<int> converted{0}, raw{0};
  ScreenRecorder recorder(
      {&running.loop, nullptr,
       [&](const platform::MediaWriterSettings& settings) -> std::unique_ptr<platform::MediaWriter> {
         auto real = platform::openMediaWriter(settings);
         if (!settings.video || settings.path.find("screen.mp4") == std::string::npos) return real;
         return std::make_unique<NotedFrames>(std::move(real), converted, raw);
       },
       nullptr});
  const std::string folder = dir.file("converted");
  recorder.start({"display", monitors[1].id, std::nullopt, std::nullopt}, folder, false, std::nullopt,
                 std::nullopt, {});
  for (int i = 0; i < 20; ++i) {
    window.fill(i % 2 ? 0xd80000 : 0xff0000);
    std::this_thread::sleep_for(50ms);
  }
  auto result = recorder.stop();
  EXPECT_GT(converted.load(), 5);
  EXPECT_EQ(raw.load(), 0);
  auto video = test::firstStream(test::ffprobe(folder + "/screen.mp4", {"-show_streams"}), "video");
  const auto written = std::stoll(video["nb_frames"].get<std::string>());
  EXPECT_GT(written, 5);
  EXPECT_LE(written, result["frames"].get<int64_t>());
}

// The real stream, counting the frames it hands to the recorder.
class CountedDelivery : public platform::ScreenCaptureStream {
 public:
  CountedDelivery(std::unique_ptr<platform::ScreenCaptureStream> real, std::atomic<int>& delivered)
      : real_(std::move(real)), delivered_(delivered) {}

  void start(FrameHandler onFrame, StopHandler onStopped) override {
    real_->start(
        [this, onFrame](platform::CapturedFrame frame) {
          onFrame(std::move(frame));
          ++delivered_;
        },
        std::move(onStopped));
  }
  bool stop() override { return real_->stop(); }

 private:
  std::unique_ptr<platform::ScreenCaptureStream> real_;
  std::atomic<int>& delivered_;
};

// An encoder that stops taking frames for a while costs frames, never the capture: the capture thread
// goes on delivering many more frames than the writer can hold while the encoder waits (a capture that
// waited for it would deliver none), and the recording goes on once the encoder is back.
TEST(ScreenRecorderDesktop, AnEncoderThatFallsBehindLosesFramesNotTheCapture) {
  auto monitors = test::desktopMonitors();
  ASSERT_EQ(monitors.size(), 2u);
  test::TempDir dir;
  test::CapturedOutput output;
  RunningLoop running;
  test::ColourWindow window(test::ColourWindow::Kind::bare, {monitors[1].box.x + 10, 10, 200, 200}, 0xff0000);

  std::atomic<int> delivered{0};
  std::mutex holdLock;
  std::unique_lock hold(holdLock);
  ScreenRecorder recorder(
      {&running.loop,
       [&](const platform::CaptureFilter& filter, const platform::StreamConfiguration& config) {
         return std::make_unique<CountedDelivery>(platform::openScreenCapture(filter, config), delivered);
       },
       [&](platform::MediaWriterSettings settings) {
         // The encoder waits while the test holds the lock.
         settings.onVideoDequeued = [&] { std::lock_guard wait(holdLock); };
         return platform::openMediaWriter(settings);
       },
       nullptr});
  const std::string folder = dir.file("held");
  recorder.start({"display", monitors[1].id, std::nullopt, std::nullopt}, folder, false, std::nullopt,
                 std::nullopt, {});
  int painted = 0;
  auto paintUntil = [&](const std::function<bool()>& done) {
    // However slowly a loaded machine paints and captures: the count matters, not the time.
    for (int i = 0; i < 3000 && !done(); ++i) {
      window.fill(painted++ % 2 ? 0xd80000 : 0xff0000);
      std::this_thread::sleep_for(30ms);
    }
  };
  // Well beyond what the writer's queue and the sample queue hold together.
  constexpr int kWhileHeld = 60;
  paintUntil([&] { return delivered >= kWhileHeld; });
  const int deliveredWhileHeld = delivered;
  hold.unlock();
  EXPECT_GE(deliveredWhileHeld, kWhileHeld);
  const int afterHold = delivered;
  paintUntil([&] { return delivered >= afterHold + 10; });
  auto result = recorder.stop();
  auto video = test::firstStream(test::ffprobe(folder + "/screen.mp4", {"-show_streams"}), "video");
  auto written = std::stoll(video["nb_frames"].get<std::string>());
  // Frames came in before and after the hold; those offered meanwhile beyond the writer's queue were lost.
  EXPECT_GT(written, 10);
  EXPECT_LT(written, deliveredWhileHeld);
  EXPECT_LE(written, result["frames"].get<int64_t>());
}

// A camera that a fake source serves is recorded beside the screen, from the screen's first frame on.
TEST(ScreenRecorderDesktop, RecordsACameraBesideTheScreen) {
  auto monitors = test::desktopMonitors();
  ASSERT_EQ(monitors.size(), 2u);
  auto devices = std::make_shared<test::FakeCaptureDevices<platform::CameraDevices>>();
  devices->list = {{"/dev/v4l/by-id/fake-camera", "Fake Camera"}};
  devices->defaultId = "/dev/v4l/by-id/fake-camera";
  test::SlotOverride<platform::CameraDevices> fakeDevices(devices);
  auto cameras = std::make_shared<test::FakeCameraFactory>();
  test::FakeCamera::Script fullHd;
  fullHd.width = 1920;
  fullHd.height = 1080;
  cameras->cameras["/dev/v4l/by-id/fake-camera"] = fullHd;
  test::SlotOverride<platform::CameraCaptureFactory> fakeCameras(cameras);
  test::TempDir dir;
  test::CapturedOutput output;
  RunningLoop running;
  test::ColourWindow window(test::ColourWindow::Kind::bare, {monitors[1].box.x + 10, 10, 200, 200}, 0xff0000);

  ScreenRecorder recorder({&running.loop, nullptr, nullptr, nullptr});
  const std::string folder = dir.file("camera");
  // A camera that opens but cannot be used fails the start, and the next start into the same folder
  // still gets its own screen.mp4.
  devices->list.push_back({"/dev/video9", "Broken Camera"});
  cameras->cameras["/dev/video9"] = fullHd;
  cameras->unusable.insert("/dev/video9");
  try {
    recorder.start({"display", monitors[1].id, std::nullopt, std::nullopt}, folder, false, std::nullopt,
                   std::string("/dev/video9"), {});
    ADD_FAILURE() << "the start succeeded";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "Writer failed: cannot attach camera");
  }
  EXPECT_FALSE(recorder.isRecording());
  recorder.start({"display", monitors[1].id, std::nullopt, std::nullopt}, folder, false, std::nullopt,
                 std::string("/dev/v4l/by-id/fake-camera"), {});
  for (int i = 0; i < 30; ++i) {
    window.fill(i % 2 ? 0xd80000 : 0xff0000);
    std::this_thread::sleep_for(50ms);
  }
  // A slow machine (or a sanitizer) may take longer to write the camera's first frame: frames taken
  // after the stop are not written.
  EXPECT_TRUE(test::waitUntil([&] { return std::filesystem::exists(folder + "/camera.mp4"); }, 20s));
  auto result = recorder.stop();
  const auto& camera = result["camera"];
  ASSERT_TRUE(camera.is_object()) << result.dump();
  EXPECT_EQ(camera["file"], "camera.mp4");
  EXPECT_EQ(camera["width"], 1280);
  EXPECT_EQ(camera["height"], 720);
  EXPECT_GE(camera["offsetMs"].get<int64_t>(), 0);
  EXPECT_LT(camera["offsetMs"].get<int64_t>(), 1000);
  // A busy machine loses camera frames at either end, never adds any.
  EXPECT_GT(camera["durationMs"].get<int64_t>(), 0);
  EXPECT_LE(camera["durationMs"].get<double>(), result["seconds"].get<double>() * 1000 + 50);
  // The camera's last picture lasts until the stop, like the screen's.
  EXPECT_NEAR(camera["offsetMs"].get<double>() + camera["durationMs"].get<double>(),
              result["seconds"].get<double>() * 1000, 2);
  EXPECT_TRUE(std::filesystem::exists(folder + "/screen.mp4"));
  auto video = test::firstStream(test::ffprobe(folder + "/camera.mp4", {"-show_streams"}), "video");
  EXPECT_EQ(video["codec_name"], "h264");
  EXPECT_EQ(video["width"], 1280);
  EXPECT_EQ(video["height"], 720);
  auto made = cameras->made();
  ASSERT_FALSE(made.empty());
  EXPECT_FALSE(made.back()->running);
}

}  // namespace
}  // namespace muvra
