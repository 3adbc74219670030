// The screenshot writer with a capture of its own: what it asks for, what it writes, and its failures.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/ExportFailure.hpp"
#include "capture/Screenshot.hpp"
#include "platform/files/InputFile.hpp"
#include "platform/image/PngCodec.hpp"
#include "support/ErrorText.hpp"
#include "support/FakePlatform.hpp"
#include "support/TempDir.hpp"

namespace muvra {
namespace {

using platform::CaptureFilter;
using platform::StreamConfiguration;

// Offers display 5 of 1440 × 900 and window 8 of 41 × 31 through a fake screen service; the
// window's odd size lets a test see the rounding up to even. Tests hand capture() to
// Screenshot::take, then look at the reply, the recorded requests in asked and the file in dir.
// The screens member must stay declared before guard_, which is built from it.
class ScreenshotTest : public ::testing::Test {
 protected:
  ScreenshotTest() : guard_(screens) {
    screens->content.displays = {{5, 1440, 900, {0, 0, 1440, 900}, true}};
    screens->content.windows = {{8, "Notes", std::string("notes"), "Notes", 40, {100, 100, 41, 31}}};
  }

  // A picture of the configured size: blue-green-red by position, and a fourth byte that means nothing.
  Screenshot::Capture capture() {
    // The lambda keeps a pointer to the fixture and records each request before painting, so a
    // test can tell whether and with what the capture was called.
    return [this](const CaptureFilter& filter, const StreamConfiguration& configuration) {
      asked.push_back({filter, configuration});
      std::vector<uint8_t> pixels(size_t(configuration.width) * configuration.height * 4);
      for (int y = 0; y < configuration.height; ++y) {
        for (int x = 0; x < configuration.width; ++x) {
          uint8_t* p = &pixels[(size_t(y) * configuration.width + x) * 4];
          // Blue holds x and green holds y, both modulo 256, so a pixel's colour tells its
          // position only within the first 256 columns and rows.
          p[0] = uint8_t(x);
          p[1] = uint8_t(y);
          p[2] = 200;
          p[3] = 0;
        }
      }
      return platform::VideoFrame::copyOf(platform::PixelOrder::bgra, pixels.data(), configuration.width,
                                          configuration.height, configuration.width * 4, 0);
    };
  }

  static platform::Image readPng(const std::string& path) {
    auto bytes = platform::readInputFile(path, 64 << 20);
    return platform::decodePng(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
  }

  std::shared_ptr<test::FakeScreenService> screens = std::make_shared<test::FakeScreenService>();
  std::vector<std::pair<CaptureFilter, StreamConfiguration>> asked;
  test::TempDir dir;

 private:
  test::SlotOverride<platform::ScreenService> guard_;
};

TEST_F(ScreenshotTest, WritesTheTargetAsAnOpaquePngWithoutThePointer) {
  std::string output = dir.file("new/folders/shot.png");
  auto reply =
      Screenshot::take({{"area", 5, std::nullopt, CaptureTarget::Rect{10, 20, 101, 51}}, output}, capture());
  // The area of 101 × 51 gives a picture of 102 × 52, as odd sizes go up to the next even number,
  // while the source rectangle asked for keeps its odd size.
  EXPECT_EQ(reply, (Payload{{"path", output}, {"width", 102}, {"height", 52}}));
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_FALSE(asked[0].second.showsCursor);
  EXPECT_EQ(asked[0].second.sourceRect, (platform::Rect{10, 20, 101, 51}));
  EXPECT_EQ(asked[0].first.displayId, 5u);

  auto picture = readPng(output);
  ASSERT_EQ(picture.width(), 102);
  ASSERT_EQ(picture.height(), 52);
  EXPECT_EQ(picture.pixel(0, 0), (platform::Rgba{200, 0, 0, 255}));
  // Decoded as RGBA, the bytes 77, 33, 200, 0 of this position come back as red 200, green 33,
  // blue 77; the alpha of 255 shows that the captured zero was not kept.
  EXPECT_EQ(picture.pixel(77, 33), (platform::Rgba{200, 33, 77, 255}));
}

TEST_F(ScreenshotTest, RepeatsARelativePathAndReplacesWhatWasThere) {
  auto cwd = std::filesystem::current_path();
  // The working directory belongs to the whole process, so it must be put back on both paths, also
  // when take throws, or later tests would run inside a temporary folder.
  std::filesystem::current_path(dir.path());
  std::ofstream("old.png") << "not a picture";
  Payload reply;
  try {
    reply = Screenshot::take({{"window", std::nullopt, 8, std::nullopt}, "old.png"}, capture());
  } catch (...) {
    std::filesystem::current_path(cwd);
    throw;
  }
  std::filesystem::current_path(cwd);
  // The reply repeats the path as given, not made absolute.
  EXPECT_EQ(reply["path"], "old.png");
  EXPECT_EQ(asked.at(0).first.kind, CaptureFilter::Kind::window);
  // Decoding succeeds only if the old text is gone; the width is the window's 41 rounded up to 42.
  EXPECT_EQ(readPng(dir.file("old.png")).width(), 42);
}

TEST_F(ScreenshotTest, FailuresNameTheTargetOrTheFileAndLeaveNothingHalfDone) {
  const std::string missingFolder = dir.file("never/made/shot.png");
  // The capture comes before any folder: its failures create nothing.
  EXPECT_EQ(test::errorOf([&] {
              Screenshot::take({{"window", std::nullopt, 77, std::nullopt}, missingFolder}, capture());
            }),
            "Window 77 not found. It may have been closed");
  // An error thrown by the capture itself reaches the caller with its text unchanged.
  EXPECT_EQ(test::errorOf([&] {
              Screenshot::take({{"display", 5, std::nullopt, std::nullopt}, missingFolder},
                               [](const CaptureFilter&, const StreamConfiguration&) -> platform::VideoFrame {
                                 throw std::runtime_error("Cannot open display :9");
                               });
            }),
            "Cannot open display :9");
  // Both failing calls were given a path below this folder, so one check covers them.
  EXPECT_FALSE(std::filesystem::exists(dir.file("never")));

  // No file can be made where the system keeps none.
  const ScreenshotJob display{{"display", 5, std::nullopt, std::nullopt}, "/proc/muvra-shot.png"};
  // Here the capture succeeds and the failure comes from creating the file.
  EXPECT_EQ(test::errorOf([&] { Screenshot::take(display, capture()); }),
            "Cannot write /proc/muvra-shot.png");

  // A folder in the way of the file: the picture cannot take its place, and the folder stays.
  std::filesystem::create_directories(dir.file("taken/inside"));
  const std::string taken = dir.file("taken");
  EXPECT_EQ(test::errorOf([&] {
              Screenshot::take({display.target, taken}, capture());
            }),
            "Cannot finish " + taken);
  EXPECT_TRUE(std::filesystem::is_directory(dir.file("taken/inside")));
  // Temporary files are recognised by a leading dot, so this check depends on the writer naming
  // them that way in the target's folder.
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    EXPECT_NE(entry.path().filename().string().front(), '.') << "a temporary file stayed: " << entry.path();
  }

  // A file where a folder should be.
  std::ofstream(dir.file("plain")) << "x";
  auto error = test::errorOf([&] {
    Screenshot::take({display.target, dir.file("plain/shot.png")}, capture());
  });
  // A match at position 0 checks only the start of the message, leaving open whatever text follows
  // the folder.
  EXPECT_EQ(error.rfind("Cannot create the folder " + dir.file("plain"), 0), 0u) << error;
}

}  // namespace
}  // namespace muvra
