/*
 * Builds Exporter objects from small jobs and checks what their set-up loads, shares, rejects and
 * reports; no frame is exported. A typical test writes its pictures into its own TempDir, starts
 * from baseJob, changes the parts it cares about and constructs an Exporter, whose constructor
 * does the work being tested. Failures surface as exceptions whose text is compared in full, which
 * also fixes the order in which files are read. An absent glass kernel is no failure: it leaves
 * the kernel empty and puts one notice on the error stream, so captures must begin before the
 * construction.
 */
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "base/ExportFailure.hpp"
#include "export/Exporter.hpp"
#include "platform/image/PngCodec.hpp"
#include "support/CapturedOutput.hpp"
#include "support/ErrorText.hpp"
#include "support/MediaFixtures.hpp"
#include "support/TempDir.hpp"

namespace muvra {
namespace {

using test::errorOf;

using platform::Image;
using platform::Rgba;
using test::CapturedOutput;
using test::TempDir;

// Compared with the whole captured error stream, final newline included, so a second notice or any
// other message fails the test.
constexpr std::string_view kNotice = "glass kernel not available, exporting without the rim\n";
const Rgba kRed{255, 0, 0, 255};
const Rgba kGreen{0, 255, 0, 255};
// Partly transparent on purpose: the tests expect these exact four values back after encoding and
// decoding, so a change to colour or alpha on the way would show.
const Rgba kHalfBlue{0, 0, 128, 128};

std::string writePng(const TempDir& dir, const std::string& name, int width, int height, Rgba colour) {
  const std::vector<std::uint8_t> bytes = platform::encodePng(Image(width, height, colour));
  // PNG data contains zero bytes, so the view is given its length; built from the pointer alone it
  // would end at the first zero.
  return dir.write(name, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// A job whose source names a media file that does not exist: the set-up opens no media of the timeline.
ExportJob baseJob(const TempDir& dir) {
  ExportJob job;
  job.source = SourceSpec{64, 48, {SourcePiece{dir.file("never-opened.mp4"), 0, 0, 1000, 64, 48, {}}}, {}};
  job.output = dir.file("out.png");
  job.format = "png";
  job.width = 32;
  job.height = 24;
  job.fps = 30;
  // The glass cases write to frames[1], so the job needs at least two frames.
  job.frames.resize(2);
  return job;
}

// Counterpart to a default ExportMask, which carries no glass; having the glass member set is what
// the notice cases turn on.
ExportMask maskWithGlass() {
  ExportMask mask;
  mask.effect = "blur";
  mask.glass = ExportMaskGlass{0, 0, 10, 0, 0, 20, 20};
  return mask;
}

// The glass library does not exist in this build; should one be installed beside the tests, the
// notice cannot be seen.
bool glassLibraryInstalled() { return std::filesystem::exists(glassLibraryPath()); }

TEST(ExporterTest, LoadsEveryPictureInOrderAtItsNaturalSize) {
  TempDir dir;
  ExportJob job = baseJob(dir);
  // Sizes and colours differ between the pictures, so layers loaded in the wrong order or scaled
  // to the 32x24 output would be caught.
  job.overlayImages = {{writePng(dir, "o0.png", 10, 4, kRed)}, {writePng(dir, "o1.png", 3, 7, kGreen)}};
  job.maskImages = {{writePng(dir, "m0.png", 5, 6, kHalfBlue)}};
  job.stage =
      ExportStage{writePng(dir, "backdrop.png", 32, 24, kGreen), writePng(dir, "card.png", 32, 24, kHalfBlue),
                  writePng(dir, "device.png", 32, 24, kRed), ExportCrop{1, 2, 30, 20}};
  CapturedOutput output;
  Exporter exporter(job);

  // The height comes from the 64x48 source in baseJob, not from the job's output height of 24.
  EXPECT_EQ(exporter.sourceHeight(), 48.0);
  EXPECT_EQ(exporter.screen().spec().width, 64);
  EXPECT_EQ(exporter.job().overlayImages->size(), 2u);
  ASSERT_EQ(exporter.overlayImages().size(), 2u);
  EXPECT_EQ(exporter.overlayImages()[0]->width(), 10);
  EXPECT_EQ(exporter.overlayImages()[0]->height(), 4);
  // Coordinates count from zero, so (9, 3) is the last pixel of the 10x4 picture; likewise (0, 6)
  // below lies in the last row of the 3x7 one.
  EXPECT_EQ(exporter.overlayImages()[0]->pixel(9, 3), kRed);
  EXPECT_EQ(exporter.overlayImages()[1]->width(), 3);
  EXPECT_EQ(exporter.overlayImages()[1]->pixel(0, 6), kGreen);
  ASSERT_EQ(exporter.maskImages().size(), 1u);
  EXPECT_EQ(exporter.maskImages()[0]->height(), 6);
  EXPECT_EQ(exporter.maskImages()[0]->pixel(4, 5), kHalfBlue);
  ASSERT_TRUE(exporter.backdrop());
  EXPECT_EQ(exporter.backdrop()->pixel(0, 0), kGreen);
  ASSERT_TRUE(exporter.cardMask());
  EXPECT_EQ(exporter.cardMask()->pixel(31, 23), kHalfBlue);
  ASSERT_TRUE(exporter.foreground());
  EXPECT_EQ(exporter.foreground()->pixel(0, 0), kRed);

  // The job sets no camera and no glass mask, so these stay empty and nothing is written to the
  // error stream.
  EXPECT_FALSE(exporter.cameraFrames());
  EXPECT_FALSE(exporter.cameraMask());
  EXPECT_FALSE(exporter.cutoutFrames());
  EXPECT_FALSE(exporter.cameraGlass());
  EXPECT_FALSE(exporter.cameraDome());
  EXPECT_FALSE(exporter.glassKernel());
  EXPECT_EQ(output.err(), "");
}

TEST(ExporterTest, AFileThatSeveralLayersNameIsReadOnce) {
  TempDir dir;
  ExportJob job = baseJob(dir);
  const std::string picture = writePng(dir, "title.png", 10, 4, kRed);
  // Repeated names still yield one entry per layer, three here; only the decoded picture behind
  // them is shared.
  job.overlayImages = {{picture}, {picture}, {picture}};
  job.maskImages = {{picture}};
  job.stage = ExportStage{picture, picture, std::nullopt, ExportCrop{1, 2, 30, 20}};
  Exporter exporter(job);
  ASSERT_EQ(exporter.overlayImages().size(), 3u);
  // Compares addresses, not pixels: equal copies would pass a pixel check although the file had
  // been decoded again. Overlays, masks and stage pictures must therefore share one cache.
  for (const auto& layer : {exporter.overlayImages()[1], exporter.overlayImages()[2],
                            exporter.maskImages()[0], exporter.backdrop(), exporter.cardMask()})
    EXPECT_EQ(layer.get(), exporter.overlayImages()[0].get());
  EXPECT_EQ(exporter.overlayImages()[0]->pixel(9, 3), kRed);
}

TEST(ExporterTest, NothingOptionalLoadsNothing) {
  TempDir dir;
  ExportJob job = baseJob(dir);
  // Backdrop and card mask are given while the foreground is left out, which must load as an empty
  // picture and not as an error.
  job.stage = ExportStage{writePng(dir, "b.png", 32, 24, kGreen), writePng(dir, "c.png", 32, 24, kRed),
                          std::nullopt, ExportCrop{}};
  Exporter withStage(job);
  EXPECT_TRUE(withStage.backdrop());
  EXPECT_FALSE(withStage.foreground());

  Exporter bare(baseJob(dir));
  EXPECT_TRUE(bare.overlayImages().empty());
  EXPECT_TRUE(bare.maskImages().empty());
  EXPECT_FALSE(bare.backdrop());
  EXPECT_FALSE(bare.cardMask());
  EXPECT_FALSE(bare.foreground());
}

TEST(ExporterTest, SetUpFailuresNameWhatIsMissing) {
  TempDir dir;
  const std::string good = writePng(dir, "good.png", 4, 4, kRed);
  const std::string missing = dir.file("missing.png");
  const std::string other = dir.file("other-missing.png");
  const std::string text = dir.write("not-a-picture.png", "plain text");
  // Each case edits a fresh base job. Where a case has two bad files, the expected text tells
  // which one is reached first: overlays, then masks, then the stage, then the foreground. Overlay
  // and mask errors carry the path, while the stage and foreground errors do not.
  const struct {
    const char* name;
    std::function<void(ExportJob&)> edit;
    std::string error;
  } cases[] = {
      {"missing overlay",
       [&](ExportJob& j) {
         j.overlayImages = {{good}, {missing}};
       },
       "Cannot read text overlay " + missing},
      {"the first of two bad overlays",
       [&](ExportJob& j) {
         j.overlayImages = {{other}, {missing}};
       },
       "Cannot read text overlay " + other},
      {"overlay that is no picture", [&](ExportJob& j) { j.overlayImages = {{text}}; },
       "Cannot read text overlay " + text},
      {"missing mask",
       [&](ExportJob& j) {
         j.maskImages = {{good}, {missing}};
       },
       "Cannot read mask " + missing},
      {"overlays before masks",
       [&](ExportJob& j) {
         // The masks are assigned first, yet the overlay error is expected: the order belongs to
         // the Exporter, not to the order in which a job is filled in.
         j.maskImages = {{missing}};
         j.overlayImages = {{other}};
       },
       "Cannot read text overlay " + other},
      {"missing backdrop",
       [&](ExportJob& j) {
         j.stage = ExportStage{missing, good, good, {}};
       },
       "Cannot read the background stage"},
      {"card mask that is no picture",
       [&](ExportJob& j) {
         j.stage = ExportStage{good, text, std::nullopt, {}};
       },
       "Cannot read the background stage"},
      {"missing foreground",
       [&](ExportJob& j) {
         j.stage = ExportStage{good, good, missing, {}};
       },
       "Cannot read the device foreground"},
      {"the stage before the foreground",
       [&](ExportJob& j) {
         // Here the card mask and the foreground are both missing; the card mask counts as part of
         // the background stage, so the stage error wins.
         j.stage = ExportStage{good, missing, other, {}};
       },
       "Cannot read the background stage"},
      {"masks before the stage",
       [&](ExportJob& j) {
         j.maskImages = {{missing}};
         j.stage = ExportStage{other, other, other, {}};
       },
       "Cannot read mask " + missing},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ExportJob job = baseJob(dir);
    c.edit(job);
    // The Exporter is constructed inside the lambda so that an exception from its constructor
    // reaches errorOf.
    EXPECT_EQ(errorOf([&] { Exporter exporter(job); }), c.error);
  }
}

// The camera's files are read at set-up, in their order; the first failure names what is missing.
TEST(ExporterTest, CameraFilesAreCheckedInOrder) {
  TempDir dir;
  const std::string video = test::makeVideo(dir, "camera.mp4", 64, 48, 0.2);
  const std::string good = writePng(dir, "good.png", 8, 8, kRed);
  const std::string missing = dir.file("missing.png");
  const std::string noVideo = dir.file("no-camera.mp4");
  // The text errorOf gives when nothing is thrown, used for the jobs that must load.
  const std::string loaded = "no error";
  // The message holds the bare file name, without the temporary directory.
  const std::string noCamera = "Cannot read media from no-camera.mp4: No such file or directory";
  const ExportCameraGlass glass{good, good, good, 0.1};
  const ExportCameraDome dome{good, good, {12, -3, 5}, 400};
  // The camera video and the cutout video fail with the same text, so each of those cases keeps
  // the other video valid or absent. The dome is read only with three scales and a size above
  // zero: {1, 2, 3} with size 1 reports its missing light, while {1, 2} with size 1, or three
  // scales with size 0, loads although both dome files are missing.
  const struct {
    const char* name;
    ExportCameraSource camera;
    std::string error;
  } cases[] = {
      {"every file there", {video, good, glass, dome, ExportCameraCutout{video, "remove", 0}}, loaded},
      {"missing camera video with a working cutout",
       {noVideo, good, std::nullopt, std::nullopt, ExportCameraCutout{video, "blur", 0.05}},
       noCamera},
      {"camera video before its mask",
       {noVideo, missing, std::nullopt, std::nullopt, std::nullopt},
       noCamera},
      {"missing camera mask",
       {video, missing, glass, std::nullopt, std::nullopt},
       "Cannot read the camera mask"},
      {"missing cutout video",
       {video, good, std::nullopt, std::nullopt, ExportCameraCutout{noVideo, "remove", 0}},
       noCamera},
      {"missing glass lens",
       {video, good, ExportCameraGlass{missing, good, good, 0.1}, std::nullopt, std::nullopt},
       "Cannot read the camera glass"},
      {"missing glass material",
       {video, good, ExportCameraGlass{good, good, missing, 0.1}, std::nullopt, std::nullopt},
       "Cannot read the camera glass"},
      {"glass before dome",
       {video, good, ExportCameraGlass{good, missing, good, 0.1},
        ExportCameraDome{missing, missing, {1, 2, 3}, 1}, std::nullopt},
       "Cannot read the camera glass"},
      {"missing dome light",
       {video, good, std::nullopt, ExportCameraDome{good, missing, {1, 2, 3}, 1}, std::nullopt},
       "Cannot read the camera dome"},
      {"a dome of 2 scales is not read",
       {video, good, std::nullopt, ExportCameraDome{missing, missing, {1, 2}, 1}, std::nullopt},
       loaded},
      {"a dome of size 0 is not read",
       {video, good, std::nullopt, ExportCameraDome{missing, missing, {1, 2, 3}, 0}, std::nullopt},
       loaded},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ExportJob job = baseJob(dir);
    job.camera = c.camera;
    EXPECT_EQ(errorOf([&] { Exporter exporter(job); }), c.error);
  }
}

TEST(ExporterTest, LooksForGlassOnlyWhenAMaskAsksForIt) {
  if (glassLibraryInstalled()) GTEST_SKIP() << "a glass library is installed beside the tests";
  TempDir dir;
  const std::string lens = writePng(dir, "lens.png", 8, 8, kHalfBlue);
  const struct {
    const char* name;
    std::function<void(ExportJob&)> edit;
    bool notice;
  } cases[] = {
      {"no masks", [](ExportJob&) {}, false},
      {"masks without glass", [](ExportJob& j) { j.frames[1].masks = std::vector<ExportMask>(3); }, false},
      {"one mask glass",
       [](ExportJob& j) {
         // The glass sits in the second mask of the second frame, so a search that stopped at the
         // first frame or the first mask would miss it.
         j.frames[1].masks = std::vector<ExportMask>{ExportMask{}, maskWithGlass()};
       },
       true},
      {"glass in every frame",
       [](ExportJob& j) {
         // Two frames with two glass masks each make four requests, yet a single notice is
         // expected.
         for (ExportFrame& frame : j.frames)
           frame.masks = std::vector<ExportMask>{maskWithGlass(), maskWithGlass()};
       },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ExportJob job = baseJob(dir);
    job.maskImages = {{lens}};
    c.edit(job);
    CapturedOutput output;
    Exporter exporter(job);
    EXPECT_FALSE(exporter.glassKernel());
    EXPECT_EQ(output.err(), c.notice ? kNotice : "");
    EXPECT_EQ(output.out(), "");
  }
}

TEST(ExporterTest, UnusableGlassLibrariesGiveTheNotice) {
  TempDir dir;
  Dl_info libc{};
  // Finds the shared object that holds getpid, which gives a real, loadable library that lacks the
  // kernel.
  ASSERT_NE(::dladdr(reinterpret_cast<void*>(&::getpid), &libc), 0);
  std::ifstream library(MUVRA_GLASS_LIBRARY, std::ios::binary);
  const std::string built{std::istreambuf_iterator<char>(library), {}};
  // Stops here if the library could not be read: with an empty string, size() - 1 would wrap
  // round. It also keeps the three cuts distinct, since half of more than 4096 is well above 64.
  ASSERT_GT(built.size(), 4096u);
  // Loading a library cut short was a bus error that killed the process.
  const auto cutShort = [&](std::size_t size) {
    // The size is part of the name, so each cut gets its own file, such as cut-64.metallib.
    return dir.write("cut-" + std::to_string(size) + ".metallib", std::string_view(built).substr(0, size));
  };
  const struct {
    const char* name;
    std::filesystem::path library;
  } cases[] = {
      {"missing", dir.path() / GlassKernel::kLibraryName},
      {"not a library", dir.write(GlassKernel::kLibraryName, "not a shared object")},
      {"a library without the kernel", libc.dli_fname},
      {"no path", {}},
      {"only the header", cutShort(64)},
      {"cut in half", cutShort(built.size() / 2)},
      {"its last byte missing", cutShort(built.size() - 1)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new capture for each case, so every load must print its own notice.
    CapturedOutput output;
    EXPECT_FALSE(Exporter::loadGlassKernel(c.library));
    EXPECT_EQ(output.err(), kNotice);
  }
}

TEST(ExporterTest, GlassLibraryLiesBesideTheRealExecutable) {
  TempDir dir;
  std::filesystem::create_directories(dir.path() / "real" / "bin");
  std::filesystem::create_directories(dir.path() / "links");
  // An empty file is enough, because the program's path is only resolved and the program is never
  // run.
  const std::string program = dir.write("real/bin/muvra-recorder", "");
  std::filesystem::create_symlink(program, dir.path() / "links" / "recorder");
  // A relative target is resolved from the directory holding the link: real/chained leads to
  // links/recorder and from there to real/bin/muvra-recorder. Following one link only would end in
  // links.
  std::filesystem::create_symlink("../links/recorder", dir.path() / "real" / "chained");
  // The temporary directory may itself lie behind a link, so it is made canonical before
  // comparing.
  const std::filesystem::path expected =
      std::filesystem::canonical(dir.path()) / "real" / "bin" / GlassKernel::kLibraryName;

  EXPECT_EQ(glassLibraryPath(program), expected);
  EXPECT_EQ(glassLibraryPath(dir.path() / "links" / "recorder"), expected);
  EXPECT_EQ(glassLibraryPath(dir.path() / "real" / "chained"), expected);
  // Without an argument the path is taken from the running process, here the test program itself.
  EXPECT_EQ(glassLibraryPath(),
            std::filesystem::canonical("/proc/self/exe").parent_path() / GlassKernel::kLibraryName);
}

}  // namespace
}  // namespace muvra
