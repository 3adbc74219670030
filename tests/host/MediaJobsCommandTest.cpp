// The media jobs through the real binary: operands, the result line and the exit status.
#include <gtest/gtest.h>

#include <string>

#include "base/Output.hpp"
#include "support/MediaFixtures.hpp"
#include "support/Process.hpp"
#include "support/TempDir.hpp"

namespace muvra {
namespace {

using test::TempDir;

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

}  // namespace
}  // namespace muvra
