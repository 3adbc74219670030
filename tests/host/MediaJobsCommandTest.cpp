// The media jobs through the real binary: operands, the result line and the exit status.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/Output.hpp"
#include "support/MediaFixtures.hpp"
#include "support/Process.hpp"
#include "support/TempDir.hpp"

namespace muvra {
namespace {

using test::TempDir;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define MUVRA_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define MUVRA_SANITIZED 1
#endif
#endif

// The recorder with its address space capped at 3 GB, so that a job that grows without bound fails
// here instead of filling the machine. Sanitizers reserve more address space than any cap leaves: there
// it runs without one.
test::ProcessResult runCapped(const std::vector<std::string>& arguments) {
#ifdef MUVRA_SANITIZED
  return test::runRecorder(arguments);
#else
  std::vector<std::string> argv{"/bin/sh", "-c", "ulimit -v 3000000 && exec \"$0\" \"$@\"", MUVRA_BINARY};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  return test::runProcess(argv);
#endif
}

// A timeline file of 64 × 48 with the pieces given as JSON objects.
std::string writeTimeline(const TempDir& dir, const std::string& name,
                          const std::vector<std::string>& pieces) {
  std::string list;
  for (const std::string& piece : pieces) list += (list.empty() ? "" : ", ") + piece;
  return dir.write(name, R"({"width": 64, "height": 48, "pieces": [)" + list + "]}");
}

std::string pieceJson(const std::string& path, const std::string& atMs, const std::string& fromMs,
                      const std::string& toMs) {
  return R"({"path": ")" + path + R"(", "atMs": )" + atMs + R"(, "fromMs": )" + fromMs + R"(, "toMs": )" +
         toMs + R"(, "width": 64, "height": 48})";
}

Payload resultOf(const test::ProcessResult& run) {
  const std::string& out = run.out;
  // Finds the newline before the last line, skipping the one that ends the output. For "a\nb\n"
  // the search starts at index 2, finds index 1 and leaves "b\n". With a single line nothing is
  // found and the whole output is parsed.
  const auto last = out.rfind('\n', out.size() >= 2 ? out.size() - 2 : 0);
  return Payload::parse(out.substr(last == std::string::npos ? 0 : last + 1));
}

TEST(MediaJobsCommandTest, EachJobAnswersWithOneResultLine) {
  TempDir dir;
  const std::string video = test::makeVideo(dir, "clip.mp4", 64, 48, 1);
  const std::string sound = test::makeSound(dir, "tone.m4a", 0.2);
  // The only piece runs from 0 to 1000 ms, which is the durationMs expected of the activity job at
  // the end.
  const std::string timeline = dir.write(
      "timeline.json", R"({"width": 64, "height": 48, "pieces": [{"path": ")" + video +
                           R"(", "atMs": 0, "fromMs": 0, "toMs": 1000, "width": 64, "height": 48}]})");
  const std::string splice = dir.write("splice.json", R"({"width": 64, "height": 48, "audio": []})");
  struct Case {
    std::vector<std::string> arguments;
    int status;
    std::string result;  // the exact line, or the keys that must be there
  } cases[] = {
      {{"levels", sound}, 0, ""},
      {{"levels", video}, 1, R"({"error":"No audio track in clip.mp4","ok":false})"},
      {{"activity", timeline}, 0, ""},
      {{"ocr", timeline, "[]"}, 0, R"({"ok":true,"results":[]})"},
      // The usage comes before the timeline file is read.
      {{"ocr", dir.file("missing.json")},
       1,
       R"({"error":"Usage: ocr <source-json> <jobs-json>","ok":false})"},
      {{"splice", splice}, 0, R"({"ok":true,"stills":[]})"},
  };
  for (const Case& c : cases) {
    // Names the job in each failure message, since all cases share the same checks.
    SCOPED_TRACE(c.arguments[0]);
    const test::ProcessResult run = test::runRecorder(c.arguments);
    EXPECT_EQ(run.status, c.status) << run.err;
    if (!c.result.empty()) {
      // Comparing the whole output also proves that the job printed nothing besides its result
      // line.
      EXPECT_EQ(run.out, c.result + "\n");
    } else {
      // An empty expectation marks a job whose result is measured from the media, so only the keys
      // common to these results are checked here.
      const Payload result = resultOf(run);
      EXPECT_EQ(result["ok"], true);
      EXPECT_TRUE(result.contains("stepMs"));
    }
  }
  // Runs both measuring jobs once more to look at the contents that the table leaves open.
  const Payload activity = resultOf(test::runRecorder({"activity", timeline}));
  EXPECT_EQ(activity["changes"].size(), 4u);
  EXPECT_EQ(activity["durationMs"], 1000);
  const Payload levels = resultOf(test::runRecorder({"levels", sound}));
  EXPECT_GE(levels["levels"].size(), 4u);  // and the encoder's last frame
}

// Times no media has end the timeline jobs at once with their reason, whatever memory they would take.
TEST(MediaJobsCommandTest, AbsurdTimelinesEndWithTheirReason) {
  TempDir dir;
  const std::string video = test::makeVideo(dir, "clip.mp4", 64, 48, 1);  // 1000 ms
  const std::string gone = dir.file("gone.mp4");
  const std::string far = "The timeline absurd.json lasts ";
  const std::string beyond = " ms of media its pieces show";
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    std::string error;  // the whole text, or its start when it ends in "…"; empty: the job succeeds
  } cases[] = {
      {"starting at 1e308",
       {pieceJson(video, "1e308", "0", "1000")},
       R"(piece 0: "atMs" is 1e+308 ms, beyond any media time)"},
      {"a span from -1e300",
       {pieceJson(video, "0", "-1e300", "1000")},
       R"(piece 0: "fromMs" is -1e+300 ms, beyond any media time)"},
      {"ending beyond any media time",
       {pieceJson(video, "9e18", "-9e18", "0")},
       "piece 0: the piece ends at 1.8e+19 ms, beyond any media time"},
      {"a span to 1e18",
       {pieceJson(video, "0", "0", "1e18")},
       far + "1e+18 ms (piece 0 ends there), more than 10 minutes beyond the 1000" + beyond},
      {"a second piece far out",
       {pieceJson(video, "0", "0", "1000"), pieceJson(video, "1e15", "0", "1000")},
       far + "1000000000001000 ms (piece 1 ends there), more than 10 minutes beyond the 2000" + beyond},
      {"a last frame held 11 minutes",
       {pieceJson(video, "0", "0", "661000")},
       far + "661000 ms (piece 0 ends there), more than 10 minutes beyond the 1000" + beyond},
      {"held 10 minutes", {pieceJson(video, "0", "0", "601000")}, ""},
      // Half of the file, then all of it held: 1500 ms of media shown.
      {"media counted as the pieces show it",
       {pieceJson(video, "0", "0", "500"), pieceJson(video, "500", "0", "601200")},
       far + "601700 ms (piece 1 ends there), more than 10 minutes beyond the 1500" + beyond},
      {"a long span of missing media",
       {pieceJson(gone, "0", "0", "1e18")},
       "Cannot read media from gone.mp4: …"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string timeline = writeTimeline(dir, "absurd.json", c.pieces);
    const test::ProcessResult run = runCapped({"activity", timeline});
    const Payload result = resultOf(run);
    if (c.error.empty()) {
      EXPECT_EQ(run.status, 0) << run.err;
      EXPECT_EQ(result["changes"].size(), 2404u);
      continue;
    }
    EXPECT_EQ(run.status, 1) << run.err;
    ASSERT_TRUE(result.contains("error")) << run.out;
    const std::string error = result["error"].get<std::string>();
    if (c.error.ends_with("…")) {
      EXPECT_EQ(error.rfind(c.error.substr(0, c.error.size() - std::string("…").size()), 0), 0u) << error;
    } else {
      EXPECT_EQ(error, c.error);
    }
  }

  // "ocr" refuses the same times, and reads a long span only where its jobs ask.
  const std::string refused = writeTimeline(dir, "refused.json", {pieceJson(video, "1e308", "0", "1000")});
  const test::ProcessResult ocr = runCapped({"ocr", refused, R"([{"atMs": 0}])"});
  EXPECT_EQ(ocr.status, 1);
  EXPECT_EQ(ocr.out, R"({"error":"piece 0: \"atMs\" is 1e+308 ms, beyond any media time","ok":false})"
                     "\n");
  const std::string longSpan = writeTimeline(dir, "long.json", {pieceJson(video, "0", "0", "1e18")});
  const test::ProcessResult read = runCapped({"ocr", longSpan, R"([{"atMs": 5e17}, {"atMs": 1e308}])"});
  EXPECT_EQ(read.status, 0) << read.err;
  EXPECT_EQ(resultOf(read)["results"].size(), 2u);
}

// A media file that really is a century long passes the bounds; scanning it runs out of memory, and
// the error says so for its timeline.
TEST(MediaJobsCommandTest, ActivityOutOfMemoryNamesItsTimeline) {
#ifdef MUVRA_SANITIZED
  GTEST_SKIP() << "needs the cap on the address space";
#else
  TempDir dir;
  // Two frames a hundred years apart.
  const std::string century =
      test::makeMedia(dir, "century.mkv",
                      {"-f", "lavfi", "-i", "color=c=gray:size=64x48:rate=1:duration=2", "-vf",
                       "setpts='if(eq(N,1),3153600000/TB,PTS)'", "-c:v", "libx264", "-pix_fmt", "yuv420p"});
  const std::string timeline =
      writeTimeline(dir, "century.json", {pieceJson(century, "0", "0", "3153600001000")});
  const test::ProcessResult run = runCapped({"activity", timeline});
  EXPECT_EQ(run.status, 1) << run.err;
  const std::string error = resultOf(run)["error"].get<std::string>();
  EXPECT_EQ(error.rfind("Not enough memory to scan the timeline century.json, which lasts 3153600", 0), 0u)
      << error;
#endif
}

}  // namespace
}  // namespace muvra
