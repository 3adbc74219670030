// The one-shot jobs against a corpus of broken media (tests/support/broken-media): files cut short,
// flipped bytes, no index, huge declared sizes, sound headers that lie, wrong kinds under media names, a
// FIFO, an endless device, a folder, an unreadable file. Through the real binary: whatever the file, the
// process ends on its own with 0 or 1; a failure is one error line that names the file and leaves no output
// behind.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/Output.hpp"
#include "support/CapturedOutput.hpp"
#include "support/Process.hpp"
#include "support/TempDir.hpp"

namespace muvra {
namespace {

namespace fs = std::filesystem;

class BrokenMediaTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir = std::make_unique<test::TempDir>();
    const test::ProcessResult made =
        test::runProcess({MUVRA_SOURCE_DIR "/tests/support/broken-media", dir->file("corpus")});
    ASSERT_EQ(made.status, 0) << made.err;
    for (const auto& entry : fs::directory_iterator(dir->path() / "corpus")) files.push_back(entry.path());
    std::sort(files.begin(), files.end());
  }
  static void TearDownTestSuite() { dir.reset(); }

  // Runs the recorder with a time limit far beyond any of these jobs: a run that reaches it hangs.
  static test::ProcessResult run(const std::vector<std::string>& arguments, bool asNobody = false) {
    test::ProcessOptions options;
    options.timeout = std::chrono::seconds(60);
    if (!asNobody) return test::runRecorder(arguments, options);
    std::vector<std::string> argv = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                     MUVRA_BINARY};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return test::runProcess(argv, options);
  }

  // The process ended by itself with 0 or 1 and wrote one result line; a failure names the file,
  // unless its text is one of `unnamed`.
  static void expectCleanEnd(const test::ProcessResult& result, const fs::path& file,
                             const std::set<std::string>& unnamed = {}) {
    ASSERT_FALSE(result.timedOut) << "hangs";
    ASSERT_TRUE(result.status == 0 || result.status == 1) << "status " << result.status << "\n" << result.err;
    const std::vector<std::string> lines = test::splitLines(result.out);
    ASSERT_FALSE(lines.empty());
    const Payload answer = Payload::parse(lines.back());
    EXPECT_EQ(answer["ok"], result.status == 0) << lines.back();
    if (result.status == 1 && !unnamed.count(answer["error"].get<std::string>())) {
      EXPECT_NE(answer["error"].get<std::string>().find(file.filename().string()), std::string::npos)
          << lines.back();
    }
  }

  static inline std::unique_ptr<test::TempDir> dir;
  static inline std::vector<fs::path> files;
};

TEST_F(BrokenMediaTest, ProbeAnswersEveryFile) {
  // Those that cannot be media at all must fail; damaged ones may still give their facts.
  const std::set<std::string> failing = {"empty.mp4",    "cut-7.mp4", "cut-40.mp4",    "no-index.mp4",
                                         "text.mp4",     "json.m4a",  "concat.mp4",    "playlist.mp4",
                                         "manifest.mp4", "fifo.mp4",  "zero.mp4",      "folder.mp4",
                                         "cut.png",      "huge.png",  "unreadable.mp4"};
  ASSERT_GT(files.size(), failing.size());
  for (const fs::path& file : files) {
    SCOPED_TRACE(file.filename().string());
    // The superuser reads every file; the unreadable one is probed as nobody.
    const bool unreadable = file.filename() == "unreadable.mp4" && ::geteuid() == 0;
    const test::ProcessResult result = run({"probe", file.string()}, unreadable);
    expectCleanEnd(result, file);
    if (failing.count(file.filename())) {
      EXPECT_EQ(result.status, 1) << result.out;
    }
  }
}

TEST_F(BrokenMediaTest, LevelsSpliceAndCutoutNameTheFileTheyFailOn) {
  // The cutout's own texts for a camera file without pictures.
  const std::set<std::string> cutoutTexts = {"The camera file has no frames", "The camera picture is empty"};
  // Sound that plays, if only up to a cut inside its last sample frame, is measured and spliced.
  const std::set<std::string> playing = {"good.wav", "cut-odd.wav", "good.m4a", "good.mp4"};
  for (const fs::path& file : files) {
    SCOPED_TRACE(file.filename().string());
    const bool unreadable = file.filename() == "unreadable.mp4" && ::geteuid() == 0;
    test::TempDir out;
    const test::ProcessResult levels = run({"levels", file.string()}, unreadable);
    expectCleanEnd(levels, file);
    const nlohmann::json splice = {
        {"width", 64},
        {"height", 48},
        {"audio",
         {{{"output", out.file("out.m4a")},
           {"segments", {{{"path", file}, {"fromMs", 0}, {"toMs", 300}}, {{"silenceMs", 100}}}}}}}};
    // As the superuser, who reads the unreadable file like any other.
    const test::ProcessResult spliced = run({"splice", out.write("splice.json", splice.dump())});
    expectCleanEnd(spliced, file);
    if (playing.count(file.filename())) {
      EXPECT_EQ(levels.status, 0) << levels.out;
      EXPECT_EQ(spliced.status, 0) << spliced.out;
    }
    const nlohmann::json cutout = {{"input", file}, {"output", out.file("out.mp4")}};
    expectCleanEnd(run({"cutout", out.write("cutout.json", cutout.dump())}), file, cutoutTexts);
  }
}

TEST_F(BrokenMediaTest, ExportsEndCleanlyWithNothingLeftBehind) {
  const nlohmann::json crop = {{"x", 0}, {"y", 0}, {"width", 64}, {"height", 48}};
  for (const fs::path& file : files) {
    SCOPED_TRACE(file.filename().string());
    // The file as the screen video and the sound of an MP4, then as an overlay of a PNG.
    nlohmann::json video = {
        {"source",
         {{"width", 64},
          {"height", 48},
          {"pieces",
           {{{"path", file}, {"atMs", 0}, {"fromMs", 0}, {"toMs", 1000}, {"width", 64}, {"height", 48}}}}}},
        {"format", "mp4"},
        {"width", 64},
        {"height", 48},
        {"fps", 10},
        {"audio", {{{"path", file}, {"fileMs", 0}, {"durationMs", 300}, {"atMs", 0}, {"volume", 1}}}},
        {"frames", {{{"sourceMs", 0}, {"crop", crop}}, {{"sourceMs", 900}, {"crop", crop}}}}};
    nlohmann::json overlay = {
        {"source", {{"width", 64}, {"height", 48}, {"pieces", nlohmann::json::array()}}},
        {"format", "png"},
        {"width", 64},
        {"height", 48},
        {"fps", 10},
        {"overlayImages", {{{"path", file}}}},
        {"frames",
         {{{"crop", crop},
           {"overlays", {{{"image", 0}, {"x", 0}, {"y", 0}, {"opacity", 1}, {"scale", 1}}}}}}}};
    // Pictures fail their own way; every other file as an overlay fails like text does.
    const bool picture =
        file.extension() == ".png" || !fs::is_regular_file(file) || file.filename() == "text.mp4";
    for (nlohmann::json& job : {std::ref(video), std::ref(overlay)}) {
      if (&job == &overlay && !picture) continue;
      test::TempDir out;
      job["output"] = out.file("out." + job["format"].get<std::string>());
      const test::ProcessResult result = run({"export", out.write("job.json", job.dump())});
      expectCleanEnd(result, file);
      std::set<std::string> left;
      for (const auto& entry : fs::directory_iterator(out.path())) left.insert(entry.path().filename());
      left.erase("job.json");
      if (result.status == 0) {
        EXPECT_EQ(left, std::set<std::string>{"out." + job["format"].get<std::string>()});
      } else {
        EXPECT_TRUE(left.empty()) << *left.begin();
      }
    }
  }
}

}  // namespace
}  // namespace muvra
