// The camera layer of the export frame loop: camera and cutout videos made here, the composed frames
// checked at chosen pixels.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "export/Exporter.hpp"
#include "support/CapturedOutput.hpp"
#include "support/CapturingSink.hpp"
#include "support/ExportPictures.hpp"
#include "support/MediaFixtures.hpp"
#include "support/TempDir.hpp"

namespace muvra {
namespace {

using platform::Image;
using platform::Rgba;
using test::TempDir;

const Rgba kGrey{128, 128, 128, 255};
const Rgba kYellow{255, 255, 0, 255};

// Near a colour, allowing for H.264 on the way.
::testing::AssertionResult near(Rgba got, Rgba want, int tolerance = 40) {
  if (std::abs(got.r - want.r) <= tolerance && std::abs(got.g - want.g) <= tolerance &&
      std::abs(got.b - want.b) <= tolerance)
    return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "got " << int(got.r) << "," << int(got.g) << "," << int(got.b);
}

// A grey screen of 192 × 128 with a camera of red and blue halves (64 × 48) in a disc at (32, 16),
// 96 pixels wide; a larger camera of such halves (256 × 192) shrinks into it.
class CameraLayerTest : public ::testing::Test {
 protected:
  CameraLayerTest() {
    camera_ = test::makeMedia(
        dir_, "camera.mp4",
        "-f lavfi -i color=c=red:s=64x48:r=10:d=0.3,drawbox=x=32:y=0:w=32:h=48:color=blue:t=fill "
        "-c:v libx264 -qp 10 -pix_fmt yuv420p");
    largeCamera_ = test::makeMedia(
        dir_, "large.mp4",
        "-f lavfi -i color=c=red:s=256x192:r=10:d=0.3,drawbox=x=128:y=0:w=128:h=192:color=blue:t=fill "
        "-c:v libx264 -qp 10 -pix_fmt yuv420p");
    const std::string still = test::writePicture(dir_, "screen.png", test::paintedPicture(192, 128, kGrey));
    job_.source = SourceSpec{192, 128, {SourcePiece{dir_.file("none.mp4"), 0, 0, 1000, 192, 128, still}}, {}};
    job_.output = dir_.file("out.mp4");
    job_.format = "mp4";
    job_.width = 192;
    job_.height = 128;
    job_.fps = 10;
    job_.camera =
        ExportCameraSource{camera_, test::writePicture(dir_, "disc.png", test::discPicture(96)), {}, {}, {}};
    ExportFrame frame;
    frame.sourceMs = 0;
    frame.crop = {0, 0, 192, 128};
    frame.camera = ExportCameraFrame{0, {32, 16, 96, 96}, {0, 0, 64, 48}, false, 0};
    job_.frames = {frame};
  }

  Image render(const std::filesystem::path& glassLibrary = "/nonexistent/muvra-glass.metallib") {
    test::CapturedOutput output;
    test::CapturingSink sink;
    Exporter exporter(job_, platform::openVideoDecoder, glassLibrary);
    exporter.run(sink);
    notice_ = output.err();
    return std::move(sink.frames.at(0));
  }

  ExportCameraFrame& camera() { return *job_.frames[0].camera; }

  TempDir dir_;
  std::string camera_;
  std::string largeCamera_;
  ExportJob job_;
  std::string notice_;
};

TEST_F(CameraLayerTest, ShowsTheCameraInItsShape) {
  const struct {
    const char* name;
    std::function<void(ExportJob&)> change;
    Rgba left, right;  // left and right of the disc's centre
  } cases[] = {
      {"as it is", [](ExportJob&) {}, {255, 0, 0, 255}, {0, 0, 255, 255}},
      {"mirrored",
       [](ExportJob& j) { j.frames[0].camera->mirror = true; },
       {0, 0, 255, 255},
       {255, 0, 0, 255}},
      {"the right half cropped",
       [](ExportJob& j) {
         j.frames[0].camera->crop = {32, 0, 32, 48};
       },
       {0, 0, 255, 255},
       {0, 0, 255, 255}},
      // What of the crop lies on the picture is stretched over the whole rectangle.
      {"a crop reaching past the picture",
       [](ExportJob& j) {
         j.frames[0].camera->crop = {32, -10, 64, 70};
       },
       {0, 0, 255, 255},
       {0, 0, 255, 255}},
      // Shrunk by whole blocks first (twice, then the rest bilinear), from a crop on odd pixels too.
      {"shrunk from a larger camera",
       [&](ExportJob& j) {
         j.camera->input = largeCamera_;
         j.frames[0].camera->crop = {0, 0, 256, 192};
       },
       {255, 0, 0, 255},
       {0, 0, 255, 255}},
      {"shrunk and mirrored from odd pixels",
       [&](ExportJob& j) {
         j.camera->input = largeCamera_;
         j.frames[0].camera->crop = {33, 3, 190, 180};
         j.frames[0].camera->mirror = true;
       },
       {0, 0, 255, 255},
       {255, 0, 0, 255}},
      {"a frame without camera", [](ExportJob& j) { j.frames[0].camera.reset(); }, kGrey, kGrey},
      {"a job without camera", [](ExportJob& j) { j.camera.reset(); }, kGrey, kGrey},
  };
  const ExportJob plain = job_;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    job_ = plain;
    c.change(job_);
    const Image out = render();
    EXPECT_TRUE(near(out.pixel(60, 64), c.left));
    EXPECT_TRUE(near(out.pixel(116, 64), c.right));
    EXPECT_TRUE(near(out.pixel(35, 19), kGrey)) << "the rectangle's corner lies outside the disc";
    EXPECT_TRUE(near(out.pixel(10, 64), kGrey));
    EXPECT_TRUE(near(out.pixel(80, 124), kGrey));
    EXPECT_EQ(notice_, "");
  }
}

// The composing threads share the bubble of a camera picture shown at one place in several frames.
TEST_F(CameraLayerTest, FramesShowingOneCameraPictureShowTheBubbleOfTheirOwnPlace) {
  const ExportFrame first = job_.frames[0];
  auto at = [&](double ms, platform::Rect rect, bool mirror = false, double cropX = 0) {
    ExportFrame frame = first;
    frame.camera->ms = ms;
    frame.camera->rect = {rect.x, rect.y, rect.width, rect.height};
    frame.camera->mirror = mirror;
    frame.camera->crop.x = cropX;
    return frame;
  };
  const std::vector<ExportFrame> frames = {
      at(0, {32, 16, 96, 96}),       at(0, {32, 16, 96, 96}),      at(0, {40, 16, 96, 96}),
      at(0, {32, 16, 96, 96}, true), at(0, {32, 16, 80, 80}),      at(0, {32, 16, 96, 96}, false, 8),
      at(200, {32, 16, 96, 96}),     at(0, {32.25, 16, 95.5, 96}), at(0, {32, 16, 96, 96}),
  };
  // Each frame alone.
  std::vector<Image> alone;
  for (const ExportFrame& frame : frames) {
    job_.frames = {frame};
    alone.push_back(render());
  }
  job_.frames = frames;
  for (const int threads : {1, 4}) {
    SCOPED_TRACE(threads);
    test::CapturedOutput output;
    test::CapturingSink sink;
    Exporter exporter(job_, platform::openVideoDecoder, "/nonexistent/muvra-glass.metallib");
    exporter.setComposeThreads(threads);
    exporter.run(sink);
    ASSERT_EQ(sink.frames.size(), frames.size());
    for (std::size_t i = 0; i < frames.size(); ++i)
      EXPECT_EQ(std::memcmp(sink.frames[i].data(), alone[i].data(), alone[i].byteCount()), 0)
          << "frame " << i;
  }
}

// Pixels that convert only whole, as the raster of the whole picture.
class WholeOnlyPixels : public platform::VideoPicture::Pixels {
 public:
  explicit WholeOnlyPixels(platform::VideoPicture picture) : picture_(std::move(picture)) {}
  Image toImage() const override { return Image::copyOf(*picture_.image()); }
  void writeImage(platform::ImageView target) const override { picture_.writeImage(target); }
  bool writeRows(int, platform::ImageView, int) const override { return false; }
  platform::LumaPlane luma() const override { return picture_.luma(); }

 private:
  platform::VideoPicture picture_;
};

// Hands out a video's pictures with such pixels.
class WholeOnlyDecoder : public platform::VideoDecoder {
 public:
  explicit WholeOnlyDecoder(std::unique_ptr<platform::VideoDecoder> decoder) : decoder_(std::move(decoder)) {}
  void start(const platform::MediaTime& time) override { decoder_->start(time); }
  std::optional<platform::VideoPicture> next() override {
    std::optional<platform::VideoPicture> picture = decoder_->next();
    if (!picture) return picture;
    return platform::VideoPicture(picture->time(), picture->width(), picture->height(),
                                  std::make_shared<const WholeOnlyPixels>(*picture));
  }
  void cancel() override { decoder_->cancel(); }

 private:
  std::unique_ptr<platform::VideoDecoder> decoder_;
};

TEST_F(CameraLayerTest, ACameraShownAtItsSizeOrLargerIsTheCropOfItsWholePicture) {
  // Crops on odd and fractional pixels, mirrored, at the edge of the picture, from the large camera too.
  struct Case {
    ExportCrop crop;
    platform::Rect rect;
    bool mirror;
    bool large;
  };
  const Case cases[] = {
      {{0, 0, 64, 48}, {32, 16, 96, 96}, false, false},
      {{7, 3, 41, 37.5}, {31.5, 10, 90, 91}, true, false},
      {{20.25, 1, 44, 47}, {40, 20, 60, 60}, false, false},
      {{101, 33, 155, 150}, {10, 5, 160, 120}, true, true},
  };
  for (const Case& c : cases) {
    job_.camera->input = c.large ? largeCamera_ : camera_;
    camera().crop = c.crop;
    camera().rect = {c.rect.x, c.rect.y, c.rect.width, c.rect.height};
    camera().mirror = c.mirror;
    const Image byRows = render();
    test::CapturedOutput output;
    test::CapturingSink sink;
    Exporter exporter(job_, platform::openVideoDecoder, "/nonexistent/muvra-glass.metallib",
                      [](const std::string& path) -> std::unique_ptr<platform::VideoDecoder> {
                        return std::make_unique<WholeOnlyDecoder>(platform::openSmallVideoDecoder(path));
                      });
    exporter.run(sink);
    ASSERT_EQ(sink.frames.size(), 1u);
    EXPECT_EQ(std::memcmp(sink.frames[0].data(), byRows.data(), byRows.byteCount()), 0)
        << "crop at " << c.crop.x << ", " << c.crop.y;
  }
}

TEST_F(CameraLayerTest, SitsBetweenTheOverlaysBelowAndAbove) {
  job_.overlayImages = {{test::writePicture(dir_, "yellow.png", test::paintedPicture(16, 16, kYellow))}};
  job_.frames[0].overlays = {{0, 52, 56, 1, 1}};
  const std::pair<std::int64_t, Rgba> cases[] = {
      {0, kYellow}, {-3, kYellow}, {1, {255, 0, 0, 255}}, {100, {255, 0, 0, 255}}};
  for (const auto& [layer, seen] : cases) {
    SCOPED_TRACE(layer);
    camera().layer = layer;
    EXPECT_TRUE(near(render().pixel(60, 64), seen));
  }
}

TEST_F(CameraLayerTest, TheGlassRimShrinksTheCameraOverTheRefractedScreen) {
  // Light left, dark right under the camera; a lens pointing right, a clear material.
  job_.source.pieces[0].image = test::writePicture(
      dir_, "halves.png",
      test::paintedPicture(192, 128, {200, 200, 200, 255}, {{{80, 0, 112, 128}, {40, 40, 40, 255}}}));
  const std::string lens =
      test::writePicture(dir_, "lens.png", test::paintedPicture(8, 8, {255, 128, 0, 255}));
  const std::string clear = test::writePicture(dir_, "clear.png", test::paintedPicture(8, 8, {}));
  // The face shape: a disc of 80 % of the rectangle, where the shrunk camera is.
  const std::string face = test::writePicture(dir_, "face.png", test::discPicture(10, 8));
  job_.camera->glass = ExportCameraGlass{lens, face, clear, 0.1};
  const Image plain = render();
  EXPECT_EQ(notice_, "glass kernel not available, exporting without the rim\n");
  EXPECT_TRUE(near(plain.pixel(36, 64), {255, 0, 0, 255})) << "without the library: the plain cut";
  EXPECT_TRUE(near(plain.pixel(124, 64), {0, 0, 255, 255}));

  const Image glass = render(MUVRA_GLASS_LIBRARY);
  EXPECT_EQ(notice_, "");
  // The camera shrinks to 80 % about the centre (77 pixels wide); the rim shows the screen, bent.
  EXPECT_TRUE(near(glass.pixel(60, 64), {255, 0, 0, 255}));
  EXPECT_TRUE(near(glass.pixel(110, 64), {0, 0, 255, 255}));
  EXPECT_TRUE(near(glass.pixel(36, 64), {200, 200, 200, 255}, 20)) << "the rim over the light screen";
  EXPECT_TRUE(near(glass.pixel(124, 64), {40, 40, 40, 255}, 20)) << "the rim over the dark screen";
  // Strength 9.6 looks about 10 pixels left: right of the screen's edge the rim still shows light.
  EXPECT_GT(glass.pixel(83, 22).r, 120);
  EXPECT_LT(plain.pixel(83, 10).r, 60);
  EXPECT_EQ(glass.pixel(35, 19), (Rgba{200, 200, 200, 255})) << "outside the disc";
}

TEST_F(CameraLayerTest, TheDomeBendsTheCameraUnderItsLight) {
  const std::string neutral =
      test::writePicture(dir_, "neutral.png", test::paintedPicture(8, 8, {128, 128, 0, 255}));
  const std::string bending =
      test::writePicture(dir_, "bending.png", test::paintedPicture(8, 8, {255, 128, 0, 255}));
  const std::string clear = test::writePicture(dir_, "clear.png", test::paintedPicture(8, 8, {}));
  const Image plain = render();
  const auto same = [](const Image& a, const Image& b) {
    return std::memcmp(a.data(), b.data(), a.byteCount()) == 0;
  };

  // Strengths at a reference width of 48, doubled on the 96-pixel rectangle; the glass rim is ignored.
  job_.camera->glass = ExportCameraGlass{clear, clear, clear, 0.3};
  job_.camera->dome = ExportCameraDome{neutral, clear, {-5, -6, -7}, 48};
  EXPECT_TRUE(same(render(MUVRA_GLASS_LIBRARY), plain)) << "a neutral lens bends nothing";
  job_.camera->dome->lens = bending;
  const Image bent = render(MUVRA_GLASS_LIBRARY);
  EXPECT_TRUE(near(bent.pixel(84, 64), {255, 0, 0, 255}))
      << "the blue right of the middle shows the red left of it";
  EXPECT_TRUE(near(plain.pixel(84, 64), {0, 0, 255, 255}));
  EXPECT_TRUE(near(bent.pixel(35, 19), kGrey)) << "outside the disc";
  EXPECT_TRUE(same(render(), plain)) << "without the library: the plain cut";
  EXPECT_EQ(notice_, "glass kernel not available, exporting without the rim\n");

  // The light is drawn over the dome.
  job_.camera->dome->light =
      test::writePicture(dir_, "light.png", test::paintedPicture(8, 8, {128, 128, 128, 128}));
  const Image lit = render(MUVRA_GLASS_LIBRARY);
  EXPECT_GT(lit.pixel(60, 64).g, 100);
  EXPECT_TRUE(near(lit.pixel(35, 19), kGrey));
}

// Strengths of half a million pixels: the glass would read a region of 10^12 pixels around the frame,
// which is refused as a kernel's refusal is, and the camera shows unbent.
TEST_F(CameraLayerTest, ADomeThatReachesFarBeyondTheFrameBendsNothing) {
  const std::string bending =
      test::writePicture(dir_, "bending.png", test::paintedPicture(8, 8, {255, 128, 0, 255}));
  const std::string clear = test::writePicture(dir_, "clear.png", test::paintedPicture(8, 8, {}));
  const Image plain = render();
  job_.camera->dome = ExportCameraDome{bending, clear, {-5, -6, -7}, 96.0 * 7 / 5e5};
  const Image far = render(MUVRA_GLASS_LIBRARY);
  EXPECT_EQ(std::memcmp(far.data(), plain.data(), plain.byteCount()), 0);
}

// A cutout video of 96 × 48: a green picture on the left, on the right its matte, a person standing
// at x 4...24, y 8...48 of the square.
class CutoutLayerTest : public CameraLayerTest {
 protected:
  // `paint`: filters drawn over the colour first.
  void useCutout(const std::string& background, double blur, const std::string& colour = "green",
                 const std::string& paint = "") {
    const std::string cutout = test::makeMedia(
        dir_, "cutout.mp4",
        "-f lavfi -i color=c=" + colour + ":s=96x48:r=10:d=0.3," + paint +
            "drawbox=x=48:y=0:w=48:h=48:color=black:t=fill,"
            "drawbox=x=52:y=8:w=20:h=40:color=white:t=fill -c:v libx264 -qp 4 -pix_fmt yuv420p");
    job_.camera->cutout = ExportCameraCutout{cutout, background, blur};
  }
};

TEST_F(CutoutLayerTest, RemoveKeepsThePersonWithAShadow) {
  useCutout("remove", 0);
  const Image out = render();
  const Rgba green{0, 128, 0, 255};
  // The square's person at x 4...24 shows at x 40...80 of the canvas, y 32...112.
  EXPECT_TRUE(near(out.pixel(60, 70), green));
  EXPECT_TRUE(near(out.pixel(42, 108), green)) << "outside the disc: the shape is not used";
  EXPECT_TRUE(near(out.pixel(100, 40), kGrey)) << "the background shows the screen";
  EXPECT_TRUE(near(out.pixel(110, 80), kGrey));
  // A soft shadow, lower than the person: beside her and below her.
  EXPECT_LT(out.pixel(82, 80).r, 126);
  EXPECT_LT(out.pixel(60, 114).r, 122);
  EXPECT_LT(out.pixel(60, 114).r + 5, out.pixel(60, 29).r) << "the shadow lies below, not above";

  camera().mirror = true;  // the person and her matte turn together: now at x 80...120
  const Image mirrored = render();
  EXPECT_TRUE(near(mirrored.pixel(100, 70), green));
  EXPECT_TRUE(near(mirrored.pixel(60, 70), kGrey));
  EXPECT_LT(mirrored.pixel(100, 114).r, 122);
}

TEST_F(CutoutLayerTest, BlurSoftensTheBackgroundAlone) {
  // Vertical stripes of 2 pixels, 4 on the canvas; blur 0.1 of 48 is a radius of 4.8.
  useCutout("blur", 0.1, "white", "drawgrid=w=4:h=48:t=2:c=black,");
  // The spread of red over 8 pixels of a row.
  auto contrast = [](const Image& picture, int x0, int y) {
    int low = 255, high = 0;
    for (int x = x0; x < x0 + 8; ++x) {
      low = std::min<int>(low, picture.pixel(x, y).r);
      high = std::max<int>(high, picture.pixel(x, y).r);
    }
    return high - low;
  };
  const Image out = render();
  EXPECT_GT(contrast(out, 52, 70), 150) << "the person stays sharp";
  EXPECT_LT(contrast(out, 90, 50), 40) << "the background is blurred";
  EXPECT_TRUE(near(out.pixel(35, 19), kGrey)) << "and cut to the shape";

  useCutout("something else", 0.1, "white", "drawgrid=w=4:h=48:t=2:c=black,");
  EXPECT_GT(contrast(render(), 90, 50), 150) << "any other text keeps the picture";
}

}  // namespace
}  // namespace muvra
