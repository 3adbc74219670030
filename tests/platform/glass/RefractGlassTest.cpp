// The glass kernel's contract, through the shared object the build installs beside the executable:
// what it writes, what it reads and what it gives back unbent.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include "export/GlassKernel.hpp"
#include "platform/image/Image.hpp"
#include "platform/image/ImageOps.hpp"

namespace muvra {
namespace {

using platform::Image;
using platform::PixelRect;
using platform::Rgba;

const Rgba kCanary{255, 0, 255, 255};

const GlassKernel& kernel() {
  static const std::unique_ptr<GlassKernel> loaded = GlassKernel::load(MUVRA_GLASS_LIBRARY);
  if (!loaded) throw std::runtime_error("no glass library at " MUVRA_GLASS_LIBRARY);
  return *loaded;
}

// A picture of `rect` in the common space, its pixels from `colour(x, y)` at common coordinates.
struct Placed {
  Image image;
  PixelRect rect;
  MuvraGlassPicture picture() const {
    return {image.data(), rect.x, rect.y, image.width(), image.height(), image.stride()};
  }
};

template <class Colour>
Placed placed(const PixelRect& rect, Colour colour) {
  Placed p{Image(rect.width, rect.height), rect};
  for (int y = 0; y < rect.height; ++y)
    for (int x = 0; x < rect.width; ++x) p.image.setPixel(x, y, colour(rect.x + x, rect.y + y));
  return p;
}

// A horizontal ramp: every pixel tells its column.
Rgba ramp(int x, int) { return {std::uint8_t(x * 4), std::uint8_t(x * 4), std::uint8_t(x * 4), 255}; }

PixelRect grown(const PixelRect& r, int m) { return {r.x - m, r.y - m, r.width + 2 * m, r.height + 2 * m}; }

struct Refracted {
  int status = 0;
  Image out;
};

// Runs the kernel over `glass` into a picture of `glass` grown by 2 pixels of canary.
Refracted refractInto(const Placed& image, const Placed& lens, std::array<float, 3> offsets,
                const PixelRect& glass) {
  Refracted run{0, Image(glass.width + 4, glass.height + 4, kCanary)};
  const MuvraGlassOutput output{run.out.region({2, 2, glass.width, glass.height}).data(),
                                glass.x,
                                glass.y,
                                glass.width,
                                glass.height,
                                run.out.stride()};
  const MuvraGlassPicture picture = image.picture(), lensPicture = lens.picture();
  run.status = kernel().entry()(&picture, &lensPicture, offsets.data(), &output);
  return run;
}

bool canaryAround(const Image& out) {
  for (int y = 0; y < out.height(); ++y)
    for (int x = 0; x < out.width(); ++x) {
      const bool border = x < 2 || y < 2 || x >= out.width() - 2 || y >= out.height() - 2;
      if (border && out.pixel(x, y) != kCanary) return false;
    }
  return true;
}

const PixelRect kGlass{20, 10, 16, 12};

TEST(RefractGlassTest, UnbentGlassGivesThePictureBack) {
  const std::array<float, 3> strong{-6, -8, -10};
  const Placed picture = placed(grown(kGlass, muvraGlassMargin(strong.data())), ramp);
  const Placed neutral = placed(grown(kGlass, 1), [](int, int) { return Rgba{128, 128, 0, 255}; });
  const Placed clear = placed(grown(kGlass, 1), [](int, int) { return Rgba{}; });
  const Placed bending = placed(grown(kGlass, 1), [](int, int) { return Rgba{255, 0, 0, 255}; });
  const struct {
    const char* name;
    const Placed& lens;
    std::array<float, 3> offsets;
  } cases[] = {{"neutral lens", neutral, strong},
               {"transparent lens", clear, strong},
               {"no offsets", bending, {0, 0, 0}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Refracted run = refractInto(picture, c.lens, c.offsets, kGlass);
    ASSERT_EQ(run.status, 0);
    EXPECT_TRUE(canaryAround(run.out)) << "only the glass rectangle is written";
    for (int y = 0; y < kGlass.height; ++y)
      for (int x = 0; x < kGlass.width; ++x)
        ASSERT_EQ(run.out.pixel(x + 2, y + 2), ramp(kGlass.x + x, 0)) << x << "," << y;
  }
}

TEST(RefractGlassTest, EachChannelLooksItsOwnWay) {
  // Red 255 points right: a negative offset looks left, by its own amount per channel.
  const std::array<float, 3> offsets{-2, -3, -4};
  const Placed picture = placed(grown(kGlass, muvraGlassMargin(offsets.data())), ramp);
  const Placed right = placed(grown(kGlass, 1), [](int, int) { return Rgba{255, 128, 0, 255}; });
  const Refracted run = refractInto(picture, right, offsets, kGlass);
  ASSERT_EQ(run.status, 0);
  EXPECT_TRUE(canaryAround(run.out));
  const int x = kGlass.x + 5;
  const Rgba got = run.out.pixel(5 + 2, 4 + 2);
  EXPECT_EQ(got.r, ramp(x - 2, 0).r);
  EXPECT_EQ(got.g, ramp(x - 3, 0).g);
  EXPECT_EQ(got.b, ramp(x - 4, 0).b);
  EXPECT_EQ(got.a, 255);
}

TEST(RefractGlassTest, ReadsNothingBeyondItsRegionOfInterest) {
  // The region of interest holds a plain grey; beyond it lies canary. The strongest lens, pointing
  // every way across the glass, must never bring the canary in. (Under ASan, a picture of exactly the
  // region shows any read beyond it as well.)
  const std::array<float, 3> offsets{9.5f, -12, 7};
  const int margin = muvraGlassMargin(offsets.data());
  EXPECT_EQ(margin, 14);
  const PixelRect interest = grown(kGlass, margin);
  auto fenced = [&](int x, int y) {
    const bool inside = x >= interest.x && y >= interest.y && x < interest.x + interest.width &&
                        y < interest.y + interest.height;
    return inside ? Rgba{90, 90, 90, 255} : kCanary;
  };
  const Placed wide = placed(grown(interest, 6), fenced);
  const Placed exact = placed(interest, fenced);
  auto corner = [&](int x, int y) {  // every direction at full length, across the lens
    return Rgba{std::uint8_t(x < kGlass.x + kGlass.width / 2 ? 0 : 255),
                std::uint8_t(y < kGlass.y + kGlass.height / 2 ? 0 : 255), 0, 255};
  };
  const Placed lens = placed(grown(kGlass, 1), corner);
  for (const Placed* picture : {&wide, &exact}) {
    const Refracted run = refractInto(*picture, lens, offsets, kGlass);
    ASSERT_EQ(run.status, 0);
    for (int y = 0; y < kGlass.height; ++y)
      for (int x = 0; x < kGlass.width; ++x) ASSERT_EQ(run.out.pixel(x + 2, y + 2), (Rgba{90, 90, 90, 255}));
  }
}

TEST(RefractGlassTest, RefusesPicturesThatDoNotCoverTheirRegion) {
  const std::array<float, 3> offsets{-4, -4, -4};
  const int margin = muvraGlassMargin(offsets.data());
  const Placed lens = placed(grown(kGlass, 1), [](int, int) { return Rgba{255, 128, 0, 255}; });
  const Placed shortPicture = placed(grown(kGlass, margin - 1), ramp);
  const Placed picture = placed(grown(kGlass, margin), ramp);
  const Placed shortLens = placed(kGlass, [](int, int) { return Rgba{255, 128, 0, 255}; });
  for (const auto& [image, shape] : {std::pair{&shortPicture, &lens}, std::pair{&picture, &shortLens}}) {
    const Refracted run = refractInto(*image, *shape, offsets, kGlass);
    EXPECT_EQ(run.status, -1);
    for (int y = 0; y < run.out.height(); ++y)
      for (int x = 0; x < run.out.width(); ++x) ASSERT_EQ(run.out.pixel(x, y), kCanary) << "nothing written";
  }
  const std::array<float, 3> notANumber{0, NAN, 0};
  EXPECT_EQ(refractInto(picture, lens, notANumber, kGlass).status, -1);
}

}  // namespace
}  // namespace muvra
