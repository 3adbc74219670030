// The recording commands of the real binary, driven over standard input as the parent application
// drives them, on the headless test desktop with sound playing into the null sinks.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <thread>

#include "base/Output.hpp"
#include "support/ColourWindow.hpp"
#include "support/MediaReadback.hpp"
#include "support/PrivateXServer.hpp"
#include "support/Process.hpp"
#include "support/RecorderSession.hpp"
#include "support/TempDir.hpp"

namespace muvra {
namespace {

using namespace std::chrono_literals;
using test::ColourWindow;
using test::RootBox;

using test::Animator;
using test::RecorderSession;
using test::Tone;

// The mean colour of a rectangle of every picture of a video, decoded by ffmpeg.
std::vector<std::array<int, 3>> meanColours(const std::string& path, RootBox crop) {
  auto filter = "crop=" + std::to_string(crop.width) + ":" + std::to_string(crop.height) + ":" +
                std::to_string(crop.x) + ":" + std::to_string(crop.y) + ",scale=1:1:flags=area";
  auto result = test::runProcess({"ffmpeg", "-v", "error", "-nostdin", "-i", path, "-vf", filter, "-vsync",
                                  "passthrough", "-f", "rawvideo", "-pix_fmt", "rgb24", "-"});
  EXPECT_EQ(result.status, 0) << result.err;
  std::vector<std::array<int, 3>> colours;
  for (size_t i = 0; i + 3 <= result.out.size(); i += 3) {
    colours.push_back({static_cast<uint8_t>(result.out[i]), static_cast<uint8_t>(result.out[i + 1]),
                       static_cast<uint8_t>(result.out[i + 2])});
  }
  return colours;
}

// Which of red, green and blue a colour clearly is; -1 for none.
int dominant(const std::array<int, 3>& c) {
  for (int i = 0; i < 3; ++i) {
    if (c[i] > 150 && c[(i + 1) % 3] < 90 && c[(i + 2) % 3] < 90) return i;
  }
  return -1;
}

double streamDuration(const std::string& path, const std::string& type) {
  auto probe = test::ffprobe(path, {"-show_streams"});
  auto stream = test::firstStream(probe, type);
  return std::stod(stream["duration"].get<std::string>());
}

std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

double frequencyOf(const std::vector<float>& sound, int channels, int sampleRate, int64_t from, int64_t to) {
  int crossings = 0;
  for (int64_t i = from + 1; i < to; ++i) {
    if ((sound[(i - 1) * channels] < 0) != (sound[i * channels] < 0)) ++crossings;
  }
  return crossings / 2.0 / (static_cast<double>(to - from) / sampleRate);
}

TEST(RecordingDesktop, ADisplayWithPauseGlideSoundAndMicrophone) {
  auto monitors = test::desktopMonitors();
  ASSERT_EQ(monitors.size(), 2u);
  const auto side = monitors[1];
  test::TempDir dir;
  const std::string folder = (dir.path() / "take 1").string();

  RecorderSession recorder;
  // Refusals while idle, before anything is made.
  for (const char* name : {"pause", "resume", "stop"})
    EXPECT_EQ(recorder.error({{"cmd", name}}), "No recording in progress");
  EXPECT_EQ(recorder.error({{"cmd", "cursor"}, {"x", 1}, {"y", 1}}), "No recording in progress");
  EXPECT_EQ(recorder.error({{"cmd", "start"}, {"displayId", 7}, {"output", folder}}), "Display 7 not found");
  EXPECT_EQ(recorder.error({{"cmd", "start"}, {"displayId", side.id}, {"output", ""}}),
            "Cannot create the folder \"\": No such file or directory");
  EXPECT_EQ(
      recorder.error({{"cmd", "start"}, {"displayId", side.id}, {"output", folder}, {"cameraDeviceId", ""}}),
      "No camera found");

  Tone system(dir, "sys_sink", 440);
  Tone voice(dir, "mic_sink", 880);
  Animator animator({side.box.x + 200, side.box.y + 200, 480, 360}, 0xff0000);
  const RootBox inPicture{240, 240, 400, 280};

  auto started = recorder.command({{"cmd", "start"},
                                   {"id", 1},
                                   {"displayId", side.id},
                                   {"output", folder},
                                   {"systemAudio", true},
                                   {"micDeviceId", "virtual_mic"}});
  const std::string screenPath = folder + "/screen.mp4";
  EXPECT_EQ(started,
            Payload({{"id", 1}, {"ok", true}, {"path", screenPath}, {"width", 1920}, {"height", 1080}}));
  // Pictures taken while the start finished report their progress right after "started", never before.
  const auto early = recorder.eventNames();
  ASSERT_FALSE(early.empty());
  EXPECT_EQ(recorder.events[0], Payload({{"event", "started"}, {"path", screenPath}}));
  for (size_t i = 1; i < early.size(); ++i) EXPECT_EQ(early[i], "progress");

  EXPECT_EQ(recorder.error({{"cmd", "start"}, {"displayId", side.id}, {"output", folder}}),
            "Recording already in progress");
  EXPECT_EQ(recorder.error({{"cmd", "resume"}}), "The recording is not paused");
  ASSERT_TRUE(recorder.waitForEvent("progress"));
  std::this_thread::sleep_for(1500ms);

  auto paused = recorder.command({{"cmd", "pause"}});
  ASSERT_EQ(paused["ok"], true) << paused.dump();
  EXPECT_EQ(paused["paused"], true);
  EXPECT_EQ(recorder.error({{"cmd", "pause"}}), "The recording is already paused");
  // What the screen shows while paused is not recorded.
  animator.paint(0x00ff00);
  std::this_thread::sleep_for(1000ms);
  animator.paint(0x0000ff);
  auto resumed = recorder.command({{"cmd", "resume"}});
  EXPECT_EQ(resumed["paused"], false);
  EXPECT_NEAR(resumed["seconds"].get<double>(), paused["seconds"].get<double>(), 1e-6);

  // The middle of the side monitor, in Quartz points (origin at the primary's top-left).
  auto glide =
      recorder.command({{"cmd", "cursor"}, {"x", side.box.x + 960}, {"y", 540}, {"durationMs", 500}});
  EXPECT_EQ(glide, Payload({{"ok", true}, {"x", 960}, {"y", 540}, {"inFrame", true}, {"durationMs", 500}}));
  std::this_thread::sleep_for(1500ms);

  auto stopped = recorder.command({{"cmd", "stop"}, {"id", 9}});
  ASSERT_EQ(stopped["ok"], true) << stopped.dump();
  const double seconds = stopped["seconds"];
  // Recording time: about 1.5 s before the pause and 2 s after it, without the paused second.
  EXPECT_GT(seconds, 2.5);
  EXPECT_LT(seconds, 6.0);
  EXPECT_GT(stopped["frames"].get<int>(), 30);
  EXPECT_GT(stopped["cursorSamples"].get<int>(), 60);
  EXPECT_TRUE(stopped["camera"].is_null());
  ASSERT_EQ(stopped["audio"].size(), 2u) << stopped.dump();
  EXPECT_EQ(stopped["audio"][0]["kind"], "system");
  EXPECT_EQ(stopped["audio"][0]["file"], "system.m4a");
  EXPECT_EQ(stopped["audio"][1]["kind"], "mic");
  EXPECT_EQ(stopped["audio"][1]["file"], "mic.m4a");
  for (const auto& track : stopped["audio"]) {
    EXPECT_GE(track["offsetMs"].get<int>(), 0);
    EXPECT_LT(track["offsetMs"].get<int>(), 500);
    EXPECT_NEAR(track["durationMs"].get<double>() / 1000, seconds, 0.5) << track.dump();
  }

  // The events, in order, with their payloads.
  auto names = recorder.eventNames();
  ASSERT_GE(names.size(), 6u);
  EXPECT_EQ(names.front(), "started");
  EXPECT_EQ(names.back(), "stopped");
  auto stoppedEvent = recorder.events.back();
  stoppedEvent.erase("event");
  auto stoppedReply = stopped;
  stoppedReply.erase("ok");
  stoppedReply.erase("id");
  EXPECT_EQ(stoppedEvent, stoppedReply);
  std::vector<std::string> marks;
  double lastProgress = -1;
  int64_t lastFrames = 0;
  for (const auto& event : recorder.events) {
    const std::string name = event["event"];
    if (name != "progress") {
      marks.push_back(name);
      continue;
    }
    double at = event["seconds"];
    if (lastProgress < 0) {
      EXPECT_EQ(event, Payload({{"event", "progress"}, {"frames", 1}, {"seconds", 0.0}}));
    }
    EXPECT_EQ(std::floor(at), std::floor(lastProgress) + 1) << event.dump();
    EXPECT_GT(event["frames"].get<int64_t>(), lastFrames);
    lastProgress = at;
    lastFrames = event["frames"];
  }
  EXPECT_EQ(marks, (std::vector<std::string>{"started", "paused", "resumed", "stopped"}));
  EXPECT_EQ(recorder.events[std::find(names.begin(), names.end(), "paused") - names.begin()],
            Payload({{"event", "paused"}, {"seconds", paused["seconds"]}}));
  EXPECT_EQ(recorder.events[std::find(names.begin(), names.end(), "resumed") - names.begin()],
            Payload({{"event", "resumed"}, {"seconds", resumed["seconds"]}}));

  // screen.mp4: H.264 High at the monitor's size, as long as the result says within a frame.
  auto video = test::firstStream(test::ffprobe(screenPath, {"-show_streams"}), "video");
  EXPECT_EQ(video["codec_name"], "h264");
  EXPECT_EQ(video["profile"], "High");
  EXPECT_EQ(video["width"], 1920);
  EXPECT_EQ(video["height"], 1080);
  EXPECT_NEAR(streamDuration(screenPath, "video"), seconds, 1.0 / 60 + 0.002);
  // Red before the pause, blue after it, and never the green of the paused second.
  auto colours = meanColours(screenPath, inPicture);
  int reds = 0, greens = 0, blues = 0;
  int lastRed = -1, firstBlue = -1;
  for (size_t i = 0; i < colours.size(); ++i) {
    int d = dominant(colours[i]);
    if (d == 0) {
      ++reds;
      lastRed = static_cast<int>(i);
    } else if (d == 1) {
      ++greens;
    } else if (d == 2) {
      ++blues;
      if (firstBlue < 0) firstBlue = static_cast<int>(i);
    }
  }
  EXPECT_EQ(greens, 0);
  EXPECT_GT(reds, 10);
  EXPECT_GT(blues, 10);
  EXPECT_LT(lastRed, firstBlue);

  // The sound: as long as the video, so the paused second is cut out of it too, and the tone. A null
  // sink's monitor stays silent for a while after it was opened, so the tone is looked for at the end.
  int track = 0;
  for (const auto& [file, frequency] : {std::pair{"system.m4a", 440}, std::pair{"mic.m4a", 880}}) {
    const std::string path = folder + "/" + file;
    ASSERT_TRUE(std::filesystem::exists(path)) << path;
    // From where it starts after the video's start to the stop, as the video does.
    const double offset = stopped["audio"][track++]["offsetMs"].get<double>() / 1000;
    EXPECT_NEAR(streamDuration(path, "audio") + offset, seconds, 0.03) << file;
    auto stream = test::firstStream(test::ffprobe(path, {"-show_streams"}), "audio");
    int channels = stream["channels"];
    int rate = std::stoi(stream["sample_rate"].get<std::string>());
    auto sound = test::decodeSound(path);
    int64_t frames = static_cast<int64_t>(sound.size()) / channels;
    ASSERT_GT(frames, rate * 2);
    const int64_t from = frames - rate * 3 / 4;
    const int64_t to = frames - rate / 4;
    EXPECT_GT(test::rms(sound, channels, 0, from, to), 0.2) << file;
    EXPECT_NEAR(frequencyOf(sound, channels, rate, from, to), frequency, frequency * 0.05) << file;
  }

  // cursor.json: the glide arrives in the middle of the picture.
  auto cursor = Payload::parse(readFile(folder + "/cursor.json"));
  ASSERT_TRUE(cursor.is_array());
  EXPECT_EQ(cursor.size(), stopped["cursorSamples"].get<size_t>());
  EXPECT_EQ(cursor.back(),
            Payload({{"t", cursor.back()["t"]}, {"x", 960}, {"y", 540}, {"down", false}, {"key", false}}));
  int64_t lastT = -1;
  for (const auto& sample : cursor) {
    EXPECT_GE(sample["t"].get<int64_t>(), lastT);
    lastT = sample["t"];
  }
  // Samples end with the recording, also those taken while the stop was on its way.
  EXPECT_LE(lastT, seconds * 1000 + 1500);
  // events.json: the event tracker's file.
  auto events = Payload::parse(readFile(folder + "/events.json"));
  EXPECT_EQ(events["version"], 1);
  EXPECT_TRUE(events["events"].is_array());
}

TEST(RecordingDesktop, AWindowFollowedAsItMovesThenClosed) {
  test::TempDir dir;
  const std::string folder = dir.file("window");
  auto window =
      std::make_unique<ColourWindow>(ColourWindow::Kind::managed, RootBox{300, 300, 320, 240}, 0x0000ff);
  RecorderSession recorder;
  auto started = recorder.command({{"cmd", "start"},
                                   {"target", {{"kind", "window"}, {"windowId", window->xid()}}},
                                   {"output", folder},
                                   {"systemAudio", true}});
  ASSERT_EQ(started["ok"], true) << started.dump();
  const int width = started["width"];
  const int height = started["height"];
  const auto frame = window->frame();
  // The decorated frame, give or take the rounding of its sides to whole pixels.
  EXPECT_NEAR(width, frame.width, 1);
  EXPECT_NEAR(height, frame.height, 1);

  // Moves across the desktop, repainted all along.
  for (int step = 0; step < 30; ++step) {
    window->move(300 + step * 20, 300 + step * 10);
    window->fill(step % 2 ? 0x0000d8 : 0x0000ff);
    std::this_thread::sleep_for(50ms);
  }
  window->close();
  auto error = recorder.waitForEvent("error");
  ASSERT_TRUE(error);
  EXPECT_FALSE((*error)["message"].get<std::string>().empty());
  std::this_thread::sleep_for(500ms);

  auto stopped = recorder.command({{"cmd", "stop"}});
  ASSERT_EQ(stopped["ok"], true) << stopped.dump();
  auto names = recorder.eventNames();
  EXPECT_EQ(std::count(names.begin(), names.end(), "error"), 1);
  EXPECT_GT(stopped["frames"].get<int>(), 5);
  ASSERT_EQ(stopped["audio"].size(), 1u);
  EXPECT_TRUE(std::filesystem::exists(folder + "/system.m4a"));
  EXPECT_TRUE(std::filesystem::exists(folder + "/cursor.json"));

  // The picture is the window's content wherever it went: blue inside its frame.
  const std::string screen = folder + "/screen.mp4";
  EXPECT_NEAR(streamDuration(screen, "video"), stopped["seconds"].get<double>(), 1.0 / 60 + 0.002);
  auto colours = meanColours(screen, {width / 4, height / 2, width / 2, height / 4});
  ASSERT_GT(colours.size(), 5u);
  for (const auto& c : colours) EXPECT_EQ(dominant(c), 2) << c[0] << "," << c[1] << "," << c[2];
}

TEST(RecordingDesktop, AnAreaOfTheSecondMonitor) {
  auto monitors = test::desktopMonitors();
  ASSERT_EQ(monitors.size(), 2u);
  const auto side = monitors[1];
  test::TempDir dir;
  const std::string folder = dir.file("area");
  // Red on the left of the area, blue on the right, white around it.
  ColourWindow around(ColourWindow::Kind::bare, {side.box.x + 50, 50, 440, 360}, 0xffffff);
  ColourWindow left(ColourWindow::Kind::bare, {side.box.x + 100, 100, 160, 240}, 0xff0000);
  ColourWindow right(ColourWindow::Kind::bare, {side.box.x + 260, 100, 160, 240}, 0x0000ff);

  RecorderSession recorder;
  auto started = recorder.command({{"cmd", "start"},
                                   {"target",
                                    {{"kind", "area"},
                                     {"displayId", side.id},
                                     {"rect", {{"x", 100}, {"y", 100}, {"width", 320}, {"height", 240}}}}},
                                   {"output", folder}});
  ASSERT_EQ(started["ok"], true) << started.dump();
  EXPECT_EQ(started["width"], 320);
  EXPECT_EQ(started["height"], 240);
  for (int i = 0; i < 10; ++i) {
    left.fill(i % 2 ? 0xd80000 : 0xff0000);
    std::this_thread::sleep_for(50ms);
  }
  // A pointer far beyond any screen: its pixels are held to the range of the reply's integers.
  auto far = recorder.command({{"cmd", "cursor"}, {"x", 1e300}, {"y", -1e300}, {"durationMs", 0}});
  EXPECT_EQ(far["x"], std::numeric_limits<std::int64_t>::max()) << far.dump();
  EXPECT_EQ(far["y"], std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(far["inFrame"], false);
  auto stopped = recorder.command({{"cmd", "stop"}});
  ASSERT_EQ(stopped["ok"], true) << stopped.dump();
  EXPECT_EQ(stopped["audio"], Payload::array());

  auto pictures = test::decodePictures(folder + "/screen.mp4");
  ASSERT_FALSE(pictures.empty());
  for (const auto& picture : pictures) {
    ASSERT_EQ(picture.width, 320);
    ASSERT_EQ(picture.height, 240);
    // Inside each half, clear of the seam and the edges.
    for (auto [x, y, colour] :
         {std::tuple{20, 20, 0}, std::tuple{140, 220, 0}, std::tuple{180, 20, 2}, std::tuple{300, 220, 2}}) {
      auto px = picture.at(x, y);
      EXPECT_EQ(dominant({px[0], px[1], px[2]}), colour) << x << "," << y;
    }
  }
}

// The pictures of a video shrunk ten times each way, averaged (rgb24, rows from the top).
std::vector<std::vector<uint8_t>> shrunkPictures(const std::string& path, int width, int height) {
  auto result = test::runProcess(
      {"ffmpeg", "-v", "error", "-nostdin", "-i", path, "-vf",
       "scale=" + std::to_string(width / 10) + ":" + std::to_string(height / 10) + ":flags=area", "-vsync",
       "passthrough", "-f", "rawvideo", "-pix_fmt", "rgb24", "-"});
  EXPECT_EQ(result.status, 0) << result.err;
  const size_t size = size_t(width / 10) * size_t(height / 10) * 3;
  std::vector<std::vector<uint8_t>> pictures;
  for (size_t at = 0; at + size <= result.out.size(); at += size)
    pictures.emplace_back(result.out.begin() + long(at), result.out.begin() + long(at + size));
  return pictures;
}

// A red window left out of a display and of an area across its edge, over a blue window and the
// desktop, with a menu above it: it moves, goes and comes back, and no picture shows it.
TEST(RecordingDesktop, AWindowLeftOutOfTheDisplayAndOfAnArea) {
  auto monitors = test::desktopMonitors();
  ASSERT_EQ(monitors.size(), 2u);
  const auto side = monitors[1];
  const int sx = side.box.x;
  ColourWindow under(ColourWindow::Kind::bare, {sx + 100, 100, 500, 400}, 0x0000ff);
  ColourWindow red(ColourWindow::Kind::managed, {sx + 400, 300, 400, 300}, 0xff0000);
  ColourWindow menu(ColourWindow::Kind::bare, {sx + 600, 450, 120, 60}, 0x00c000);
  const RootBox frame = red.frame();
  ASSERT_GT(frame.x, sx + 300);

  struct Case {
    std::string name;
    Payload target;
    RootBox box;  // the picture's part of the monitor
  };
  const std::vector<Case> cases{
      {"display", {{"kind", "display"}, {"displayId", side.id}}, {0, 0, 1920, 1080}},
      {"area",
       {{"kind", "area"},
        {"displayId", side.id},
        {"rect", {{"x", 200}, {"y", 200}, {"width", 400}, {"height", 300}}}},
       {200, 200, 400, 300}},
  };
  test::TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string folder = dir.file(c.name);
    RecorderSession recorder;
    auto started = recorder.command({{"cmd", "start"},
                                     {"target", c.target},
                                     {"output", folder},
                                     {"excludeWindowIds", {red.xid(), 4000000000u}}});
    ASSERT_EQ(started["ok"], true) << started.dump();
    std::this_thread::sleep_for(300ms);
    red.move(sx + 250, 250);
    std::this_thread::sleep_for(300ms);
    red.hide();
    std::this_thread::sleep_for(300ms);
    red.show();
    std::this_thread::sleep_for(300ms);
    red.move(sx + 400, 300);
    std::this_thread::sleep_for(300ms);
    auto stopped = recorder.command({{"cmd", "stop"}});
    ASSERT_EQ(stopped["ok"], true) << stopped.dump();

    const int width = c.box.width / 10;
    auto pictures = shrunkPictures(folder + "/screen.mp4", c.box.width, c.box.height);
    ASSERT_FALSE(pictures.empty());
    // Points of the monitor, whatever lies above them: the blue window, the desktop, the menu.
    const std::vector<std::tuple<int, int, int>> points{
        {450, 350, 2}, {550, 450, 2}, {750, 550, -1}, {650, 470, 1}};
    int redPixels = 0;
    for (const auto& picture : pictures) {
      for (size_t at = 0; at + 3 <= picture.size(); at += 3) {
        if (dominant({picture[at], picture[at + 1], picture[at + 2]}) == 0) ++redPixels;
      }
      for (auto [x, y, colour] : points) {
        const int px = (x - c.box.x) / 10;
        const int py = (y - c.box.y) / 10;
        if (px < 0 || py < 0 || px >= width || py >= c.box.height / 10) continue;
        const size_t at = (size_t(py) * size_t(width) + size_t(px)) * 3;
        EXPECT_EQ(dominant({picture[at], picture[at + 1], picture[at + 2]}), colour) << x << "," << y;
      }
    }
    EXPECT_EQ(redPixels, 0) << "red pixels in " << pictures.size() << " pictures";
  }
}

// A screen that does not change gives one picture, held until the stop: a video as long as the
// recording and as its sound.
TEST(RecordingDesktop, AnUnchangingAreaIsAVideoAsLongAsTheRecording) {
  auto monitors = test::desktopMonitors();
  ASSERT_EQ(monitors.size(), 2u);
  const auto side = monitors[1];
  test::TempDir dir;
  const std::string folder = dir.file("still");
  ColourWindow still(ColourWindow::Kind::bare, {side.box.x + 600, 100, 200, 200}, 0x00ff00);
  RecorderSession recorder;
  auto started = recorder.command({{"cmd", "start"},
                                   {"target",
                                    {{"kind", "area"},
                                     {"displayId", side.id},
                                     {"rect", {{"x", 620}, {"y", 120}, {"width", 160}, {"height", 120}}}}},
                                   {"output", folder},
                                   {"systemAudio", true}});
  ASSERT_EQ(started["ok"], true) << started.dump();
  std::this_thread::sleep_for(1500ms);
  auto stopped = recorder.command({{"cmd", "stop"}});
  ASSERT_EQ(stopped["ok"], true) << stopped.dump();
  const double seconds = stopped["seconds"];
  EXPECT_GT(seconds, 1.0);
  const std::string screen = folder + "/screen.mp4";
  EXPECT_NEAR(streamDuration(screen, "video"), seconds, 1.0 / 60 + 0.002);
  auto pictures = test::decodePictures(screen);
  ASSERT_FALSE(pictures.empty());
  EXPECT_EQ(dominant(pictures.front().at(80, 60)), 1);
  ASSERT_EQ(stopped["audio"].size(), 1u) << stopped.dump();
  const auto& sound = stopped["audio"][0];
  EXPECT_NEAR(sound["offsetMs"].get<double>() + sound["durationMs"].get<double>(), seconds * 1000, 2);
  EXPECT_NEAR(streamDuration(folder + "/system.m4a", "audio") + sound["offsetMs"].get<double>() / 1000,
              seconds, 0.03);
}

// Every recording is H.264 4:2:0 High, the form every player opens: a display of odd pixels records at
// the even size below it, an area at the even size of its rule; the reply says the file's size.
TEST(RecordingDesktop, OddSizesRecordAsEven420High) {
  struct Case {
    const char* name;
    std::string screen;  // of a server of the test's own, for a display; empty for an area of the desktop
    int areaWidth = 0, areaHeight = 0;
    int width, height;  // of the file
  } cases[] = {
      {"odd display", "641x481x24", 0, 0, 640, 480},
      {"display of odd width", "641x480x24", 0, 0, 640, 480},
      {"display of odd height", "640x481x24", 0, 0, 640, 480},
      {"odd area", "", 101, 51, 102, 52},
      {"area of odd width", "", 101, 50, 102, 50},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    const std::string folder = dir.file("take");
    std::optional<test::PrivateXServer> server;
    // On an odd display: red, with green in an odd last column and blue in an odd last row, which a
    // recording that leaves them out (rather than scaling them in) never shows.
    std::vector<std::unique_ptr<ColourWindow>> painted;
    Payload target;
    if (!c.screen.empty()) {
      server.emplace(c.screen);
      const int screenWidth = std::stoi(c.screen), screenHeight = std::stoi(c.screen.substr(4));
      const auto paint = [&](RootBox box, uint32_t colour) {
        painted.push_back(
            std::make_unique<ColourWindow>(ColourWindow::Kind::bare, box, colour, server->displayName()));
      };
      paint({0, 0, screenWidth, screenHeight}, 0xff0000);
      if (screenWidth % 2 != 0) paint({screenWidth - 1, 0, 1, screenHeight}, 0x00ff00);
      if (screenHeight % 2 != 0) paint({0, screenHeight - 1, screenWidth, 1}, 0x0000ff);
    } else {
      const auto side = test::desktopMonitors().at(1);
      target = {{"kind", "area"},
                {"displayId", side.id},
                {"rect", {{"x", 100}, {"y", 100}, {"width", c.areaWidth}, {"height", c.areaHeight}}}};
    }
    RecorderSession recorder(
        server ? std::map<std::string, std::optional<std::string>>{{"DISPLAY", server->displayName()}}
               : std::map<std::string, std::optional<std::string>>{});
    if (server) {
      const auto displays = recorder.command({{"cmd", "list-displays"}});
      ASSERT_EQ(displays["displays"].size(), 1u) << displays.dump();
      target = {{"kind", "display"}, {"displayId", displays["displays"][0]["id"]}};
    }
    const auto started = recorder.command({{"cmd", "start"}, {"target", target}, {"output", folder}});
    ASSERT_EQ(started["ok"], true) << started.dump();
    EXPECT_EQ(started["width"], c.width);
    EXPECT_EQ(started["height"], c.height);
    ASSERT_TRUE(recorder.firstEvent("progress"));
    if (server) {
      // The pointer's place agrees with the file: its last column is the last one in the frame.
      const auto inside =
          recorder.command({{"cmd", "cursor"}, {"x", c.width - 0.75}, {"y", 10}, {"durationMs", 0}});
      EXPECT_EQ(inside["x"], c.width - 1);
      EXPECT_EQ(inside["inFrame"], true);
      const auto beyond =
          recorder.command({{"cmd", "cursor"}, {"x", c.width + 0.25}, {"y", 10}, {"durationMs", 0}});
      EXPECT_EQ(beyond["inFrame"], false) << beyond.dump();
    }
    const auto stopped = recorder.command({{"cmd", "stop"}});
    ASSERT_EQ(stopped["ok"], true) << stopped.dump();

    const test::RgbPicture first = test::expectH264High420(folder + "/screen.mp4", c.width, c.height);
    if (!server || first.width != c.width || first.height != c.height) continue;
    for (auto [x, y] :
         {std::pair{c.width - 1, c.height / 2}, {c.width / 2, c.height - 1}, {c.width - 1, c.height - 1}}) {
      const auto px = first.at(x, y);
      EXPECT_EQ(dominant({px[0], px[1], px[2]}), 0)
          << x << "," << y << ": " << px[0] << " " << px[1] << " " << px[2];
    }
  }
}

// An area or a display that no picture can be made of is refused in words, by "start" and "screenshot"
// alike, before any folder or file is made.
TEST(RecordingDesktop, TargetsThatMakeNoPictureAreRefusedInWords) {
  const auto side = test::desktopMonitors().at(1);
  const auto area = [&](double width, double height) {
    return Payload{{"kind", "area"},
                   {"displayId", side.id},
                   {"rect", {{"x", 0}, {"y", 0}, {"width", width}, {"height", height}}}};
  };
  const std::string display = " (1920 x 1080)";
  const struct Case {
    Payload target;
    std::string error;
  } cases[] = {
      {area(1, 1), "Invalid capture target: the area is too small (1 x 1 points; at least 2 x 2)"},
      {area(0, 0), "Invalid capture target: the area is too small (0 x 0 points; at least 2 x 2)"},
      {area(1e9, 1e9),
       "Invalid capture target: the area (1000000000 x 1000000000 points) is larger than display " +
           std::to_string(side.id) + display},
  };
  test::TempDir dir;
  RecorderSession recorder;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target.dump());
    EXPECT_EQ(recorder.error({{"cmd", "start"}, {"target", c.target}, {"output", dir.file("take")}}),
              c.error);
    EXPECT_EQ(
        recorder.error({{"cmd", "screenshot"}, {"target", c.target}, {"output", dir.file("shot/a.png")}}),
        c.error);
  }
  EXPECT_FALSE(std::filesystem::exists(dir.file("take")));
  EXPECT_FALSE(std::filesystem::exists(dir.file("shot")));

  // A display wider than any H.264 picture is refused by "start", not by the encoder once it opens.
  test::PrivateXServer wide("20000x64x24");
  RecorderSession onWide({{"DISPLAY", wide.displayName()}});
  auto displays = onWide.command({{"cmd", "list-displays"}});
  ASSERT_EQ(displays["displays"].size(), 1u) << displays.dump();
  EXPECT_EQ(
      onWide.error(
          {{"cmd", "start"}, {"displayId", displays["displays"][0]["id"]}, {"output", dir.file("wide")}}),
      "Invalid capture target: a picture of 20000 x 64 pixels is too large to record");
  EXPECT_FALSE(std::filesystem::exists(dir.file("wide")));
}

}  // namespace
}  // namespace muvra
