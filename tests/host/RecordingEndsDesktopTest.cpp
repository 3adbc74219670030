// Every way a recording can end, with the real binary driven as its parent drives it: what survives
// plays, and what the recorder reports is true.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <sstream>
#include <thread>

#include "base/Output.hpp"
#include "export/ExportAudio.hpp"
#include "export/VideoFrames.hpp"
#include "support/ColourWindow.hpp"
#include "support/MediaReadback.hpp"
#include "support/PrivateXServer.hpp"
#include "support/Process.hpp"
#include "support/RecorderSession.hpp"
#include "support/TempDir.hpp"

namespace muvra {
namespace {

using namespace std::chrono_literals;
using test::RecorderSession;

std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

double number(const nlohmann::json& value) {
  return value.is_string() ? std::stod(value.get<std::string>()) : value.get<double>();
}

// The stream of a kind in a media file as ffprobe reads it.
nlohmann::json streamOf(const std::string& path, const std::string& type) {
  return test::firstStream(test::ffprobe(path, {"-show_streams"}), type);
}

// A microphone of one channel, fed by what plays into "mic_sink", for as long as the test runs.
class MonoMicrophone {
 public:
  MonoMicrophone() {
    auto loaded = test::runProcess({"pactl", "load-module", "module-remap-source", "master=mic_sink.monitor",
                                    "source_name=mono_mic", "channels=1", "channel_map=mono"});
    if (loaded.status != 0) throw std::runtime_error("pactl failed: " + loaded.err);
    module_ = loaded.out.substr(0, loaded.out.find('\n'));
  }
  ~MonoMicrophone() { test::runProcess({"pactl", "unload-module", module_}); }

 private:
  std::string module_;
};

// An area of the second monitor over a window that keeps changing, with the system's sound and the
// mono microphone, recorded until "progress" reports `seconds`.
struct Take {
  explicit Take(RecorderSession& recorder, const std::string& folder, double seconds) {
    auto monitors = test::desktopMonitors();
    const auto side = monitors.at(1);
    animator = std::make_unique<test::Animator>(test::RootBox{side.box.x + 100, 100, 400, 300}, 0xff0000);
    auto started = recorder.command({{"cmd", "start"},
                                     {"target",
                                      {{"kind", "area"},
                                       {"displayId", side.id},
                                       {"rect", {{"x", 120}, {"y", 120}, {"width", 320}, {"height", 240}}}}},
                                     {"output", folder},
                                     {"systemAudio", true},
                                     {"micDeviceId", "mono_mic"}});
    EXPECT_EQ(started["ok"], true) << started.dump();
    for (;;) {
      auto progress = recorder.waitForEvent("progress");
      if (!progress) {
        ADD_FAILURE() << "no progress";
        break;
      }
      if ((*progress)["seconds"].get<double>() >= seconds) break;
    }
  }
  std::unique_ptr<test::Animator> animator;
};

// The rest of what the process wrote, up to its end.
std::vector<Payload> remainingLines(RecorderSession& recorder) {
  std::vector<Payload> lines;
  while (auto text = recorder.client().readLine(30s)) lines.push_back(Payload::parse(*text));
  return lines;
}

// "quit", the end of the input and SIGTERM finish the recording first: every file is complete (a plain
// MPEG-4 index, the tracks as long as the recording says), the "stopped" event tells so, and then the
// process ends as it always did.
TEST(RecordingEndsDesktop, QuitEndOfInputAndSigtermFinishTheRecording) {
  MonoMicrophone microphone;
  const struct Ending {
    const char* name;
    int status;
  } endings[] = {{"quit", 0}, {"end of input", 0}, {"SIGTERM", 128 + SIGTERM}};
  for (const Ending& ending : endings) {
    SCOPED_TRACE(ending.name);
    test::TempDir dir;
    const std::string folder = dir.file("take");
    RecorderSession recorder;
    Take take(recorder, folder, 1.0);
    if (std::string(ending.name) == "quit") {
      ASSERT_TRUE(recorder.client().send(R"({"cmd":"quit","id":4})"));
    } else if (std::string(ending.name) == "end of input") {
      recorder.client().closeInput();
    } else {
      ASSERT_EQ(::kill(recorder.client().pid(), SIGTERM), 0);
    }
    auto lines = remainingLines(recorder);
    EXPECT_EQ(recorder.client().wait(30s), ending.status);

    auto stopped = std::find_if(lines.begin(), lines.end(),
                                [](const Payload& line) { return line.value("event", "") == "stopped"; });
    ASSERT_NE(stopped, lines.end());
    if (std::string(ending.name) == "quit") {
      EXPECT_EQ(lines.back(), Payload({{"id", 4}, {"ok", true}}));
    }
    const double seconds = (*stopped)["seconds"];
    EXPECT_GE(seconds, 1.0);

    const std::string screen = folder + "/screen.mp4";
    auto boxes = test::topLevelBoxes(screen);
    EXPECT_EQ(std::count(boxes.begin(), boxes.end(), "moof"), 0) << "a plain file";
    auto video = streamOf(screen, "video");
    EXPECT_NEAR(number(video["duration"]), seconds, 1.0 / 60 + 0.002);
    EXPECT_GT(std::stoi(video["nb_frames"].get<std::string>()), 10);

    ASSERT_EQ((*stopped)["audio"].size(), 2u) << stopped->dump();
    for (const auto& track : (*stopped)["audio"]) {
      const std::string path = folder + "/" + track["file"].get<std::string>();
      EXPECT_NEAR(number(streamOf(path, "audio")["duration"]) + track["offsetMs"].get<double>() / 1000,
                  seconds, 0.03)
          << path;
    }
    // The microphone's one channel is recorded as one.
    EXPECT_EQ(streamOf(folder + "/mic.m4a", "audio")["channels"], 1);

    auto cursor = Payload::parse(readFile(folder + "/cursor.json"));
    EXPECT_EQ(cursor.size(), (*stopped)["cursorSamples"].get<size_t>());
    EXPECT_EQ(Payload::parse(readFile(folder + "/events.json"))["version"], 1);
  }
}

// The page that tells whether a browser's video element plays a file: it seeks near the end and reads
// a pixel of the picture there.
constexpr const char* kPlayerPage =
    R"(<!doctype html><video id="v" muted preload="auto" src="screen.mp4"></video>
<pre id="out">waiting</pre><script>
const v = document.getElementById('v'), out = document.getElementById('out');
v.addEventListener('error', () => { out.textContent = 'error ' + (v.error && v.error.code); });
v.addEventListener('loadedmetadata', () => { v.currentTime = Math.max(0, v.duration - 0.5); });
v.addEventListener('seeked', () => {
  const c = document.createElement('canvas'); c.width = v.videoWidth; c.height = v.videoHeight;
  const g = c.getContext('2d'); g.drawImage(v, 0, 0);
  const p = g.getImageData(c.width / 2, c.height / 2, 1, 1).data;
  out.textContent = 'played ' + v.duration + ' ' + v.videoWidth + 'x' + v.videoHeight + ' ' + p[0] + ' ' + p[1] + ' ' + p[2];
});
</script>)";

// What headless Chromium's video element makes of the file "screen.mp4" in `folder`. On a loaded
// machine the page's time budget may run out before the video loads ("waiting"); it is asked again.
std::string playInBrowser(const test::TempDir& dir) {
  std::ofstream(dir.file("page.html")) << kPlayerPage;
  test::ProcessOptions options;
  options.timeout = 90s;
  std::string shown;
  for (int attempt = 0; attempt < 3 && (attempt == 0 || shown == "waiting"); ++attempt) {
    auto run = test::runProcess(
        {"chromium", "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
         "--disable-background-networking", "--disable-component-update", "--disable-sync",
         "--allow-file-access-from-files", "--user-data-dir=" + dir.file("profile"),
         "--virtual-time-budget=10000", "--dump-dom", "file://" + dir.file("page.html")},
        options);
    const auto at = run.out.find("<pre id=\"out\">");
    if (at == std::string::npos) return "no page: " + run.err.substr(0, 500);
    const auto begin = at + std::string("<pre id=\"out\">").size();
    shown = run.out.substr(begin, run.out.find('<', begin) - begin);
  }
  return shown;
}

// A recording that nobody could end (SIGKILL) keeps all but its last seconds: ffprobe, the export's own
// readers and a browser's video element play what is there, and the pointer and event files are whole.
TEST(RecordingEndsDesktop, AKilledRecordingPlaysUpToItsLastSeconds) {
  MonoMicrophone microphone;
  test::TempDir dir;
  const std::string folder = dir.path().string();
  test::Tone tone(dir, "sys_sink", 440);
  RecorderSession recorder;
  double recorded = 0;
  {
    Take take(recorder, folder, 5.0);
    recorded = recorder.events.back()["seconds"];
    recorder.client().kill();
  }

  const std::string screen = folder + "/screen.mp4";
  auto video = streamOf(screen, "video");
  EXPECT_EQ(video["width"], 320);
  const double videoSeconds = number(video["duration"]);
  EXPECT_GT(videoSeconds, recorded - 3.0);
  EXPECT_LE(videoSeconds, recorded + 0.5);
  const double soundSeconds = number(streamOf(folder + "/system.m4a", "audio")["duration"]);
  EXPECT_GT(soundSeconds, recorded - 3.0);

  // The pointer and the events as they were a few seconds before the end, each file whole.
  auto cursor = Payload::parse(readFile(folder + "/cursor.json"));
  ASSERT_FALSE(cursor.empty());
  EXPECT_GT(cursor.back()["t"].get<double>() / 1000, recorded - 4.0);
  EXPECT_EQ(Payload::parse(readFile(folder + "/events.json"))["version"], 1);

  // The export's frame reader, at the start and near the end.
  VideoFrames frames(screen);
  for (double ms : {0.0, (videoSeconds - 0.3) * 1000}) {
    auto picture = frames.frame(ms);
    ASSERT_TRUE(picture) << ms;
    EXPECT_EQ(picture->width(), 320);
    EXPECT_EQ(picture->height(), 240);
  }
  // The export's sound mixer hears the tone.
  auto mixer =
      AudioMixFeeder::make({{folder + "/system.m4a", 0, soundSeconds * 1000, 0, 1, {}, {}}}, soundSeconds);
  ASSERT_TRUE(mixer);
  float loudest = 0;
  while (auto chunk = mixer->read())
    for (float sample : chunk->samples) loudest = std::max(loudest, std::abs(sample));
  EXPECT_GT(loudest, 0.3f);

  // A browser's video element: the picture near the end is the red window.
  const std::string played = playInBrowser(dir);
  ASSERT_EQ(played.rfind("played ", 0), 0u) << played;
  std::istringstream fields(played.substr(7));
  double duration = 0;
  std::string size;
  int red = 0, green = 0, blue = 0;
  fields >> duration >> size >> red >> green >> blue;
  EXPECT_NEAR(duration, videoSeconds, 0.05);
  EXPECT_EQ(size, "320x240");
  EXPECT_GT(red, 150);
  EXPECT_LT(green, 90);
  EXPECT_LT(blue, 90);
}

// Starts recording the one display of a display server of the test's own (with the system's sound when
// asked) and waits for its first frame.
void recordTheOnlyDisplay(RecorderSession& recorder, const std::string& folder, bool systemAudio) {
  auto displays = recorder.command({{"cmd", "list-displays"}});
  ASSERT_EQ(displays["displays"].size(), 1u) << displays.dump();
  Payload start{{"cmd", "start"}, {"displayId", displays["displays"][0]["id"]}, {"output", folder}};
  if (systemAudio) start["systemAudio"] = true;
  auto started = recorder.command(start);
  ASSERT_EQ(started["ok"], true) << started.dump();
  ASSERT_TRUE(recorder.firstEvent("progress"));
}

// A display server that stops answering while "stop" runs holds the screen capture for a few seconds at
// most: the sound, pointer and event files are finished whatever it does, the screen video keeps what
// came before, and an "error" event says what happened.
TEST(RecordingEndsDesktop, AStoppedDisplayServerDuringStopLeavesEveryFileFinished) {
  test::PrivateXServer server;
  test::TempDir dir;
  const std::string folder = dir.file("take");
  RecorderSession recorder({{"DISPLAY", server.displayName()}});
  ASSERT_NO_FATAL_FAILURE(recordTheOnlyDisplay(recorder, folder, true));
  std::this_thread::sleep_for(1500ms);

  ASSERT_EQ(::kill(server.pid(), SIGSTOP), 0);
  auto stopped = recorder.command({{"cmd", "stop"}});
  ::kill(server.pid(), SIGCONT);
  ASSERT_EQ(stopped["ok"], true) << stopped.dump();
  auto names = recorder.eventNames();
  ASSERT_GE(names.size(), 2u);
  EXPECT_EQ(names[names.size() - 2], "error");
  EXPECT_EQ(recorder.events[names.size() - 2]["message"],
            "The screen capture did not stop: the display server does not answer");
  EXPECT_EQ(names.back(), "stopped");

  const double seconds = stopped["seconds"];
  EXPECT_NEAR(number(streamOf(folder + "/screen.mp4", "video")["duration"]), seconds, 1.0 / 60 + 0.002);
  ASSERT_EQ(stopped["audio"].size(), 1u);
  EXPECT_NEAR(number(streamOf(folder + "/system.m4a", "audio")["duration"]) +
                  stopped["audio"][0]["offsetMs"].get<double>() / 1000,
              seconds, 0.03);
  auto cursor = Payload::parse(readFile(folder + "/cursor.json"));
  EXPECT_EQ(cursor.size(), stopped["cursorSamples"].get<size_t>());

  // The process goes on, and ends as usual.
  EXPECT_EQ(recorder.command({{"cmd", "ping"}})["pong"], true);
  recorder.client().closeInput();
  EXPECT_EQ(recorder.client().wait(30s), 0);
}

// "cursor" and "window-frame" while the display server does not answer fail within their own limit
// instead of wedging the recorder, and the recording goes on to a stop that finishes it.
TEST(RecordingEndsDesktop, AStoppedDisplayServerFailsCursorAndWindowFrameInTime) {
  test::PrivateXServer server;
  test::TempDir dir;
  const std::string folder = dir.file("take");
  RecorderSession recorder({{"DISPLAY", server.displayName()}});
  ASSERT_NO_FATAL_FAILURE(recordTheOnlyDisplay(recorder, folder, false));

  ASSERT_EQ(::kill(server.pid(), SIGSTOP), 0);
  auto cursor = recorder.command({{"cmd", "cursor"}, {"id", 5}, {"x", 10}, {"y", 10}, {"durationMs", 0}});
  auto frame = recorder.command(
      {{"cmd", "window-frame"}, {"id", 6}, {"target", {{"kind", "window"}, {"windowId", 4242}}}});
  ::kill(server.pid(), SIGCONT);
  EXPECT_EQ(cursor,
            Payload({{"error", "The display server did not answer in 5s"}, {"id", 5}, {"ok", false}}));
  EXPECT_EQ(frame, Payload({{"error", "The display server did not answer in 5s"}, {"id", 6}, {"ok", false}}));

  auto stopped = recorder.command({{"cmd", "stop"}});
  ASSERT_EQ(stopped["ok"], true) << stopped.dump();
  EXPECT_EQ(recorder.eventNames().back(), "stopped");
  EXPECT_NEAR(number(streamOf(folder + "/screen.mp4", "video")["duration"]), stopped["seconds"].get<double>(),
              1.0 / 60 + 0.002);
  recorder.client().closeInput();
  EXPECT_EQ(recorder.client().wait(30s), 0);
}

// A disk that fills during the recording fails the stop with the writer's reason; what is on the disk
// plays as far as it got, and no file is half a JSON document.
TEST(RecordingEndsDesktop, AFullDiskFailsTheStopAndLeavesWhatPlays) {
  MonoMicrophone microphone;
  test::TempDir dir;
  const std::string folder = dir.file("small");
  std::filesystem::create_directories(folder);
  auto mounted = test::runProcess({"mount", "-t", "tmpfs", "-o", "size=1m", "tmpfs", folder});
  if (mounted.status != 0) GTEST_SKIP() << "cannot mount a small file system here: " << mounted.err;
  struct Unmount {
    std::string folder;
    ~Unmount() { test::runProcess({"umount", folder}); }
  } unmount{folder};
  // Room for a few seconds of the recording, whose sound (two tones) takes about 30 KB a second.
  test::Tone system(dir, "sys_sink", 440);
  test::Tone voice(dir, "mic_sink", 880);
  const auto free = [&] { return std::filesystem::space(folder).available; };
  std::ofstream(folder + "/.filler", std::ios::binary) << std::string(free() - 96 * 1024, 'x');
  {
    RecorderSession recorder;
    Take take(recorder, folder, 0.0);
    EXPECT_TRUE(test::waitUntil([&] { return free() == 0; }, 60s, 100ms));
    // The first file that cannot be written is told at once, while the recording goes on.
    auto told = recorder.waitForEvent("error", 30s);
    ASSERT_TRUE(told);
    // Whichever file the disk failed first: a stop that fails says why and what of the recording plays,
    // and every track a stop reports plays as long as it says.
    auto stopped = recorder.command({{"cmd", "stop"}});
    if (stopped["ok"] == false) {
      const std::string error = stopped.value("error", "");
      // The video, or else the pointer file, could not be completed.
      EXPECT_TRUE(std::regex_match(
          error,
          std::regex(R"((Writer failed: Cannot \w+ screen\.mp4|Cannot write .*/cursor\.json): No space left )"
                     R"(on device; what plays is kept: screen\.mp4 up to \d+\.\d s, .*)")))
          << error;
      EXPECT_NE(error.find("system.m4a up to "), std::string::npos) << error;
    }
    // Each file that could not be written is told once, in words that name it.
    const std::regex named(
        R"(Cannot (write|create) (.*/)?(screen\.mp4|system\.m4a|mic\.m4a|cursor\.json|events\.json): No space left on device)");
    std::map<std::string, int> failures;
    for (const auto& event : recorder.events) {
      if (event["event"] != "error") continue;
      const std::string message = event["message"];
      std::smatch match;
      ASSERT_TRUE(std::regex_match(message, match, named)) << message;
      EXPECT_EQ(++failures[match[3]], 1) << message;
    }
    EXPECT_FALSE(failures.empty());
    for (const auto& track : stopped.value("audio", Payload::array())) {
      const std::string path = folder + "/" + track["file"].get<std::string>();
      EXPECT_NEAR(number(streamOf(path, "audio")["duration"]) * 1000, track["durationMs"].get<double>(), 30);
    }
  }
  std::filesystem::remove(folder + "/.filler");
  // The sound and the video as far as they got.
  EXPECT_GT(test::packetTimes(folder + "/screen.mp4", "video").size(), 10u);
  EXPECT_GT(number(streamOf(folder + "/system.m4a", "audio")["duration"]), 0.5);
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    const auto name = entry.path().filename().string();
    SCOPED_TRACE(name);
    if (entry.path().extension() == ".json") {
      EXPECT_NO_THROW({ [[maybe_unused]] const Payload parsed = Payload::parse(readFile(entry.path())); });
    } else {
      EXPECT_TRUE(name == "screen.mp4" || name == "system.m4a" || name == "mic.m4a");
      EXPECT_NO_THROW(test::ffprobe(entry.path().string(), {"-show_streams"}));
    }
  }
}

}  // namespace
}  // namespace muvra
