// The "ocr" job: real Tesseract on timeline frames that show known text, and the job's own rules with a
// recognizer that answers what the test says.
#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "jobs/ScreenText.hpp"
#include "support/CapturedOutput.hpp"
#include "support/ErrorText.hpp"
#include "support/MediaFixtures.hpp"
#include "support/TempDir.hpp"

namespace muvra {
namespace {

using test::TempDir;

// The generated video draws its text with this file, so a machine without the font at this path
// cannot build the clip that ReadsTheTextOfEachTimeWithItsBox reads.
const char* const kFont = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";

// 640 × 360 of white with "Recorder ready" from the start and "Saved 42 files" from 1 s on.
std::string makeTextVideo(const TempDir& dir) {
  // Both drawtext filters start with this prefix; its closing colon lets the text option follow
  // directly.
  const std::string text = std::string("drawtext=fontfile=") + kFont + ":fontcolor=black:";
  return test::makeMedia(dir, "text.mp4",
                         {"-f", "lavfi", "-i", "color=c=white:size=640x360:rate=10:duration=2", "-vf",
                          text + "text='Recorder ready':x=40:y=50:fontsize=32," + text +
                              "text='Saved 42 files':x=300:y=250:fontsize=24:enable='gte(t,1)'",
                          "-c:v", "libx264", "-pix_fmt", "yuv420p"});
}

// One piece lays the whole clip at 0 with a canvas of the clip's own size, so job times equal
// media times and the x and y given to drawtext can be compared with the result's boxes unscaled.
SourceSpec timeline(const std::string& path) {
  return {640, 360, {{path, 0, 0, 2000, 640, 360, std::nullopt}}, std::nullopt};
}

// What a line of the result says, and where.
struct Line {
  std::string text;
  int x, y;
};

std::vector<Line> linesOf(const Payload& entry) {
  std::vector<Line> lines;
  for (const Payload& line : entry["lines"]) lines.push_back({line["text"], line["x"], line["y"]});
  return lines;
}

TEST(ScreenTextTest, ReadsTheTextOfEachTimeWithItsBox) {
  TempDir dir;
  const SourceSpec spec = timeline(makeTextVideo(dir));
  // The times are out of order on purpose, to tell the jobs' order from time order. The rectangle
  // at x 280 ends at 680, past the 640 pixel canvas, and the last one starts at 700, wholly beyond
  // it.
  const char* const jobs =
      R"([{"atMs": 1500}, {"atMs": 500}, {"atMs": -20, "rect": {"x": 280, "y": 230, "width": 400, "height": 60}},
               {"atMs": 1500, "rect": {"x": 280, "y": 230, "width": 400, "height": 60}},
               {"atMs": 1500, "rect": {"x": 700, "y": 0, "width": 100, "height": 100}}])";
  const Payload result =
      ScreenText::run(spec, jobs, platform::openTextRecognizer, platform::openVideoDecoder, 3);
  // Several readers give what one gives.
  EXPECT_EQ(ScreenText::run(spec, jobs, platform::openTextRecognizer, platform::openVideoDecoder, 1), result);
  const Payload& results = result["results"];
  ASSERT_EQ(results.size(), 5u);
  // In the order of the jobs, each repeating its time.
  EXPECT_EQ(results[0]["atMs"], 1500.0);
  EXPECT_EQ(results[1]["atMs"], 500.0);
  EXPECT_EQ(results[2]["atMs"], -20.0);

  // At 1500 ms both texts are drawn. The positions get a few pixels of tolerance because the
  // recognizer's box fits the glyphs, not the drawtext origin.
  const auto both = linesOf(results[0]);
  ASSERT_EQ(both.size(), 2u);
  EXPECT_EQ(both[0].text, "Recorder ready");
  EXPECT_NEAR(both[0].x, 40, 6);
  EXPECT_NEAR(both[0].y, 50, 8);
  EXPECT_EQ(both[1].text, "Saved 42 files");
  EXPECT_NEAR(both[1].x, 300, 6);
  EXPECT_NEAR(both[1].y, 250, 8);
  const Payload& box = results[0]["lines"][0];
  EXPECT_NEAR(box["width"].get<double>(), 230, 30);
  EXPECT_NEAR(box["height"].get<double>(), 30, 8);

  const auto early = linesOf(results[1]);
  ASSERT_EQ(early.size(), 1u);
  EXPECT_EQ(early[0].text, "Recorder ready");
  // A rectangle limits the reading: at 0 ms (a negative time) it holds nothing yet, at 1500 ms one line.
  EXPECT_TRUE(results[2]["lines"].empty());
  const auto inside = linesOf(results[3]);
  ASSERT_EQ(inside.size(), 1u);
  EXPECT_EQ(inside[0].text, "Saved 42 files");
  // Wholly outside the canvas.
  EXPECT_TRUE(results[4]["lines"].empty());
}

// Answers every region with the lines it was given.
class ScriptedRecognizer final : public platform::TextRecognizer {
 public:
  // The regions go to the caller's vector because the recognizer itself is handed over to the job;
  // the vector must outlive it.
  ScriptedRecognizer(std::vector<platform::RecognizedLine> lines, std::vector<platform::PixelRect>& regions)
      : lines_(std::move(lines)), regions_(regions) {}
  std::vector<platform::RecognizedLine> recognize(platform::ConstImageView,
                                                  const platform::PixelRect& region) override {
    regions_.push_back(region);
    return lines_;
  }

 private:
  std::vector<platform::RecognizedLine> lines_;
  std::vector<platform::PixelRect>& regions_;
};

TEST(ScreenTextTest, KeepsConfidentLinesAndGoesOnAfterAFailedFrame) {
  TempDir dir;
  const std::string video = test::makeVideo(dir, "v.mp4", 320, 180, 1);
  // A good piece, then one whose file is missing.
  const SourceSpec spec{320,
                        180,
                        {{video, 0, 0, 1000, 320, 180, std::nullopt},
                         {dir.file("gone.mp4"), 1000, 0, 1000, 320, 180, std::nullopt}},
                        std::nullopt};
  // Filled without a lock: only the job at 200 ms gets as far as a recognizer, since the other
  // one's frame cannot be read.
  std::vector<platform::PixelRect> regions;
  // The two confidences straddle the limit: a line at exactly 0.5 is kept, one at 0.49 is dropped.
  const auto recognizer = [&] {
    return std::make_unique<ScriptedRecognizer>(
        std::vector<platform::RecognizedLine>{{"sure", 0.5, {1, 2, 3, 4}}, {"unsure", 0.49, {5, 6, 7, 8}}},
        regions);
  };
  test::CapturedOutput output;
  // The job at 1500 ms falls in the second piece, whose file is missing. It stands first so that
  // the answer at 200 ms shows the run going on after a failure.
  const Payload result = ScreenText::run(
      spec, R"([{"atMs": 1500}, {"atMs": 200, "rect": {"x": 10.5, "y": -5, "width": 20.2, "height": 30}}])",
      recognizer);
  // The failed job keeps its place with an empty list. The box 1, 2, 3, 4 comes back unchanged,
  // without the region's left edge of 10 added, so a recognizer answers in coordinates of the
  // whole picture.
  EXPECT_EQ(result, Payload::parse(R"({"results": [{"atMs": 1500.0, "lines": []},
      {"atMs": 200.0, "lines": [{"text": "sure", "x": 1, "y": 2, "width": 3, "height": 4}]}]})"));
  // Every pixel the rectangle touches, clipped to the canvas.
  ASSERT_EQ(regions.size(), 1u);
  // Across, 10.5 to 30.7 widens to 10 to 31, which is 21 pixels; down, -5 to 25 is cut at 0, which
  // leaves 25.
  EXPECT_EQ(regions[0], (platform::PixelRect{10, 0, 21, 25}));
  const std::string log = output.err();
  EXPECT_NE(log.find("[recorder] could not read the screen at 1500.0 ms: Cannot read media from gone.mp4"),
            std::string::npos)
      << log;
}

// Names each region by its left edge, and notes the threads it is used on.
class ThreadNotingRecognizer final : public platform::TextRecognizer {
 public:
  explicit ThreadNotingRecognizer(std::set<std::thread::id>& threads) : threads_(threads) {}
  std::vector<platform::RecognizedLine> recognize(platform::ConstImageView,
                                                  const platform::PixelRect& region) override {
    threads_.insert(std::this_thread::get_id());
    // The confidence of 1.0 keeps the line from being dropped as unsure.
    return {{std::to_string(region.x), 1.0, region}};
  }

 private:
  std::set<std::thread::id>& threads_;  // this recognizer's own
};

TEST(ScreenTextTest, ReadersKeepTheirRecognizerToThemselvesAndAnswerInTheJobsOrder) {
  TempDir dir;
  const std::string video = test::makeVideo(dir, "v.mp4", 320, 180, 2);
  const SourceSpec spec{320, 180, {{video, 0, 0, 2000, 320, 180, std::nullopt}}, std::nullopt};
  std::string jobs = "[";
  // The left edges 0 to 39 are whole and distinct, so each answer's text names its job. The last
  // job asks for 39 × 37 = 1443 ms, still inside the 2 s video.
  for (int i = 0; i < 40; ++i)
    jobs += std::string(i ? "," : "") + R"({"atMs": )" + std::to_string((i * 37) % 2000) +
            R"(, "rect": {"x": )" + std::to_string(i) + R"(, "y": 0, "width": 10, "height": 10}})";
  jobs += "]";
  // Several readers may ask for their recognizer at once, so the list grows under a lock.
  std::mutex mutex;
  // Each set lives behind its own pointer, so the reference a recognizer holds stays valid when
  // the vector reallocates.
  std::vector<std::unique_ptr<std::set<std::thread::id>>> threadsOfEach;
  const auto recognizer = [&] {
    const std::lock_guard lock(mutex);
    threadsOfEach.push_back(std::make_unique<std::set<std::thread::id>>());
    return std::make_unique<ThreadNotingRecognizer>(*threadsOfEach.back());
  };
  const Payload result = ScreenText::run(spec, jobs, recognizer, platform::openVideoDecoder, 4);
  const Payload& results = result["results"];
  ASSERT_EQ(results.size(), 40u);
  for (int i = 0; i < 40; ++i) {
    EXPECT_EQ(results[i]["atMs"], static_cast<double>((i * 37) % 2000));
    ASSERT_EQ(results[i]["lines"].size(), 1u) << i;
    EXPECT_EQ(results[i]["lines"][0]["text"], std::to_string(i));
  }
  // Four is the number of readers asked for; fewer recognizers are fine. A set of exactly one
  // thread means its recognizer was used, and by no second thread.
  EXPECT_LE(threadsOfEach.size(), 4u);
  for (const auto& threads : threadsOfEach) EXPECT_EQ(threads->size(), 1u);
}

TEST(ScreenTextTest, TheJobsTextMustBeAListOfJobs) {
  TempDir dir;
  // The file is not created: an empty list has no frame to read. A missing file would only be
  // logged for its job, so the errors below come from the jobs text itself.
  const SourceSpec spec = timeline(dir.file("never-read.mp4"));
  EXPECT_EQ(ScreenText::run(spec, "[]"), Payload::parse(R"({"results": []})"));
  // In turn: an object instead of a list, a job without a time, a time given as text, an element
  // that is no object, and text that does not parse.
  for (const char* bad : {R"({"atMs": 1})", R"([{"rect": null}])", R"([{"atMs": "1"}])", "[1]", "not json"})
    EXPECT_NE(test::errorOf([&] { ScreenText::run(spec, bad); }), "no error") << bad;
}

}  // namespace
}  // namespace muvra
