// The example job files of docs/examples: every one runs through the binary on media made here and
// prints the result line that the documentation shows, and every copy of an example in the
// documentation is that file.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "base/Output.hpp"
#include "support/MediaFixtures.hpp"
#include "support/Process.hpp"
#include "support/TempDir.hpp"

namespace muvra {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// Runs the documentation's example files through the recorder binary and holds their output
// against the pages that quote it. The table in examples() drives this: the fixture builds one
// workspace of generated media, each row runs inside it, and the last line printed is compared
// with the row and searched for in its page. Outputs stay in the workspace, where they can be
// probed afterwards. Two further tests start no job and check the table against the examples
// folder and the JSON in the pages.
const fs::path kSource = MUVRA_SOURCE_DIR;
const fs::path kExamples = kSource / "docs" / "examples";
const char* const kFont = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";

// The bytes are taken as they are, and a file that cannot be opened reads as an empty string
// rather than an error.
std::string readText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The documentation: the README and every page under docs/.
std::vector<fs::path> pages() {
  std::vector<fs::path> found{kSource / "README.md"};
  // The iterator does not go down into subfolders, so pages nested deeper are not looked at.
  for (const auto& entry : fs::directory_iterator(kSource / "docs")) {
    if (entry.path().extension() == ".md") found.push_back(entry.path());
  }
  return found;
}

// A picture of ffmpeg's lavfi `source` (and `filter`), one frame.
void picture(const TempDir& dir, const std::string& name, const std::string& source,
             const std::string& filter = "") {
  std::vector<std::string> args{"-f", "lavfi", "-i", source, "-frames:v", "1"};
  if (!filter.empty()) args.insert(args.end(), {"-vf", filter});
  test::makeMedia(dir, name, args);
}

// The files the examples name, as the application would have them.
void makeWorkspace(const TempDir& dir) {
  for (const char* folder : {"recording", "assets", "motion", "export", "clips"})
    fs::create_directories(dir.path() / folder);
  test::makeMedia(dir, "recording/screen.mp4",
                  {"-f", "lavfi", "-i", "testsrc2=size=640x360:rate=30", "-f", "lavfi", "-i",
                   "sine=frequency=440:sample_rate=48000", "-t", "4", "-c:v", "libx264", "-pix_fmt",
                   "yuv420p", "-c:a", "aac", "-shortest"});
  test::makeVideo(dir, "recording/camera.mp4", 320, 240, 3, 30);
  test::makeSound(dir, "recording/mic.m4a", 3);
  // Opaque inside the ellipse that touches the four sides, clear outside. For 200x120 the halves
  // are 100 and 60: the centre has distance 0 and gets alpha 255, the corner at 0,0 has
  // hypot(-1,-1), about 1.41, and gets 0.
  const std::string disc = "geq=r=255:g=255:b=255:a='if(lt(hypot((X-W/2)/(W/2),(Y-H/2)/(H/2)),1),255,0)'";
  picture(dir, "assets/blur-shape.png", "color=c=white@0.0:size=200x120,format=rgba", disc);
  picture(dir, "assets/camera-mask.png", "color=c=white@0.0:size=64x64,format=rgba", disc);
  picture(dir, "assets/lens.png", "color=c=gray:size=64x64,format=rgba", "geq=r='X*4':g='Y*4':b=128:a=255");
  picture(dir, "assets/material.png", "color=c=white@0.2:size=64x64,format=rgba");
  picture(dir, "assets/dome-light.png", "color=c=white@0.3:size=64x64,format=rgba");
  picture(dir, "assets/backdrop.png", "color=c=0x203040:size=1280x720");
  // between() includes both ends and the product works as a logical and: the opaque card is 1120 x
  // 630, with 80 pixels free left and right, 60 above and 30 below.
  picture(dir, "assets/card-mask.png", "color=c=white@0.0:size=1280x720,format=rgba",
          "geq=r=255:g=255:b=255:a='if(between(X,80,1199)*between(Y,60,689),255,0)'");
  picture(dir, "assets/device.png", "color=c=white@0.0:size=1280x720,format=rgba");
  picture(dir, "assets/title.png", "color=c=blue:size=200x50");
  picture(dir, "assets/slide.png", "color=c=yellow:size=320x200");
  // The ocr row in examples() expects these words back with their box, so text, font, size and
  // position here are tied to that row.
  picture(dir, "assets/text.png", "color=c=white:size=640x360",
          std::string("drawtext=fontfile=") + kFont +
              ":text='Save changes':fontsize=40:fontcolor=black:x=40:y=40");
  picture(dir, "motion/sheet-0.png", "color=c=orange:size=160x240");
  fs::copy_file(kExamples / "motion-batch.json", dir.path() / "motion" / "batch-0.json");
}

// A single closing newline is set aside before the search for the one that precedes the last line.
// For "a\nb\n" end is 3, the search from 2 finds the newline at 1, and "b" is returned. Text
// without a newline comes back whole, and empty text stays empty.
std::string lastLine(const std::string& out) {
  const auto end = out.size() >= 1 && out.back() == '\n' ? out.size() - 1 : out.size();
  const auto start = out.rfind('\n', end == 0 ? 0 : end - 1);
  return out.substr(start == std::string::npos ? 0 : start + 1,
                    end - (start == std::string::npos ? 0 : start + 1));
}

struct Example {
  std::string file;                        // in docs/examples
  std::string job;                         // the command-line job; "" for a file that is no job
  std::optional<std::string> jobsOperand;  // "ocr": the file whose text is the second operand
  std::string result;                      // the exact result line, also shown in `page`
  std::string page;                        // docs/ page showing it; "" when the result is not shown whole
  std::optional<std::string> probed;       // an output to probe, and what the probe prints
  std::string probeLine;
};

// A file added to docs/examples needs a row here, or EveryExampleFileIsRun fails. Results are
// compared as text, so the order of keys and the escaped slashes count.
const std::vector<Example>& examples() {
  static const std::vector<Example> all{
      {"export-minimal.json", "export", std::nullopt, R"({"ok":true,"path":"export\/minimal.mp4"})",
       "export-job.md", "export/minimal.mp4",
       R"({"durationMs":100,"hasAudio":false,"height":360,"ok":true,"width":640})"},
      {"export-rich.json", "export", std::nullopt, R"({"ok":true,"path":"export\/rich.mp4"})",
       "export-job.md", "export/rich.mp4",
       R"({"durationMs":167,"hasAudio":true,"height":720,"ok":true,"width":1280})"},
      {"splice.json", "splice", std::nullopt,
       R"({"ok":true,"stills":[{"height":200,"output":"clips\/slide.mp4","width":320}]})", "media-jobs.md",
       "clips/camera.mp4", R"({"durationMs":4000,"hasAudio":false,"height":480,"ok":true,"width":640})"},
      {"cutout.json", "cutout", std::nullopt, R"({"ok":true,"path":"clips\/camera-cutout.mp4"})",
       "media-jobs.md", "clips/camera-cutout.mp4",
       R"({"durationMs":3000,"hasAudio":false,"height":240,"ok":true,"width":480})"},
      {"timeline.json", "ocr", "ocr-jobs.json",
       R"({"ok":true,"results":[{"atMs":500,"lines":[]},{"atMs":2500,"lines":[{"height":38,"text":"Save changes","width":275,"x":43,"y":40}]}]})",
       "media-jobs.md", std::nullopt, ""},
      // The timeline's activity is shown shortened; its shape is checked below.
      {"timeline.json", "activity", std::nullopt, "", "", std::nullopt, ""},
  };
  return all;
}

class DocsExamplesTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir;
    makeWorkspace(*dir_);
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }

  // Relative paths, such as export/minimal.mp4, resolve against the working directory, which is
  // why jobs and probes both go through here.
  static test::ProcessResult run(std::vector<std::string> arguments) {
    test::ProcessOptions options;
    options.workingDirectory = dir_->path().string();
    options.timeout = std::chrono::minutes(3);
    return test::runRecorder(arguments, options);
  }

  static TempDir* dir_;
};

TempDir* DocsExamplesTest::dir_ = nullptr;

TEST_F(DocsExamplesTest, EveryExampleRunsAndPrintsWhatTheDocumentationShows) {
  for (const Example& example : examples()) {
    SCOPED_TRACE(example.job + " " + example.file);
    std::vector<std::string> arguments{example.job, (kExamples / example.file).string()};
    if (example.jobsOperand) arguments.push_back(readText(kExamples / *example.jobsOperand));
    const test::ProcessResult result = run(arguments);
    // A failed run ends the whole test and leaves the remaining rows untried; the mismatches below
    // let the loop go on.
    ASSERT_EQ(result.status, 0) << result.out << result.err;
    const std::string line = lastLine(result.out);
    if (!example.result.empty()) {
      EXPECT_EQ(line, example.result);
    }
    if (!example.page.empty()) {
      EXPECT_NE(readText(kSource / "docs" / example.page).find(example.result), std::string::npos)
          << example.page << " does not show " << example.result;
    }
    // 4000 ms in steps of 250 ms make 16 entries in both lists.
    if (example.job == "activity") {
      const Payload activity = Payload::parse(line);
      EXPECT_EQ(activity["durationMs"], 4000);
      EXPECT_EQ(activity["stepMs"], 250);
      EXPECT_EQ(activity["changes"].size(), 16u);
      EXPECT_EQ(activity["boxes"].size(), 16u);
    }
    if (example.probed) {
      const test::ProcessResult probe = run({"probe", *example.probed});
      // The whole output is compared here, not its last line, so the probe must print that line
      // and nothing else.
      EXPECT_EQ(probe.out, example.probeLine + "\n");
    }
  }
}

TEST(DocsPagesTest, EveryExampleFileIsRun) {
  std::set<std::string> run;
  for (const Example& example : examples()) {
    run.insert(example.file);
    if (example.jobsOperand) run.insert(*example.jobsOperand);
  }
  run.insert("motion-batch.json");  // read by the rich export
  for (const auto& entry : fs::directory_iterator(kExamples)) {
    EXPECT_TRUE(run.contains(entry.path().filename().string())) << entry.path() << " is run by no case";
  }
}

// A ```json block is valid JSON; one under "<!-- docs/examples/NAME -->" is that file's JSON.
TEST(DocsPagesTest, JsonBlocksAreValidAndCopiesAreTheFiles) {
  int copies = 0;
  for (const fs::path& page : pages()) {
    std::istringstream lines(readText(page));
    std::string line, previous, marker;
    int number = 0;
    while (std::getline(lines, line)) {
      ++number;
      // 19 is the length of the text before the name. With splice.json as the name, the closing
      // part is found at 30, and 30 - 19 = 11 characters are taken.
      if (line.rfind("<!-- docs/examples/", 0) == 0) marker = line.substr(19, line.find(" -->") - 19);
      if (line != "```json") {
        // Blank lines and further HTML comments may stand between marker and block; other text
        // cancels the marker, so it cannot reach a later, unrelated block.
        if (!line.empty() && line.rfind("<!--", 0) != 0) marker.clear();
        continue;
      }
      const int start = number;
      std::string block;
      while (std::getline(lines, line) && line != "```") {
        ++number;
        block += line + "\n";
      }
      // Counts the closing fence, which ended the inner loop before its increment, so that later
      // line numbers stay right.
      ++number;
      SCOPED_TRACE(page.filename().string() + ":" + std::to_string(start));
      Payload parsed;
      ASSERT_NO_THROW(parsed = Payload::parse(block));
      if (!marker.empty()) {
        // Parsed values are compared, so a page may indent its copy differently.
        EXPECT_TRUE(parsed == Payload::parse(readText(kExamples / marker))) << "not a copy of " << marker;
        ++copies;
      }
      marker.clear();
    }
  }
  // Without a lower bound the test would still pass if no marker were recognised any more.
  EXPECT_GE(copies, 7);
}

}  // namespace
}  // namespace muvra
