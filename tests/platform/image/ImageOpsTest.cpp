/*
 * Exercises the image container and the pixel operations on small pictures built in memory,
 * comparing results with levels worked out by hand or with a slower reference computed here. Most
 * tests walk a table of cases: each builds a source, runs one operation that writes into a target
 * or returns a new picture, then reads pixels back. changedBox turns two pictures into the
 * rectangle where they differ, which shows both that an operation reached its area and that it
 * left the rest alone. near allows for rounding where an exact level is not promised. Colours are
 * premultiplied by alpha except where a test feeds in random bytes or converts from straight
 * alpha.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <stdexcept>
#include <vector>

#include "platform/image/ImageOps.hpp"

namespace muvra::platform {

// gtest finds this overload through the namespace of its argument, so it stays outside the unnamed
// namespace below. The unary plus promotes each channel to int; without it a std::uint8_t would
// print as a character.
void PrintTo(const Rgba& p, std::ostream* os) {
  *os << "(" << +p.r << ", " << +p.g << ", " << +p.b << ", " << +p.a << ")";
}

namespace {

// A picture whose every pixel differs: colour from the position, opaque.
Image pattern(int width, int height) {
  Image image(width, height);
  // Green separates the rows while y * 5 stays below 256. Within a row x * 7 modulo 256 does not
  // repeat for 256 columns, so the wrap of red in wider pictures does no harm.
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x)
      image.setPixel(x, y, {std::uint8_t(x * 7 + y), std::uint8_t(y * 5), std::uint8_t(x ^ y), 255});
  return image;
}

// The pixels that differ between two pictures of the same size, as a rectangle around them.
PixelRect changedBox(ConstImageView a, ConstImageView b) {
  // The box starts inside out, so the first differing pixel sets all four sides. Only the size of
  // `a` steers the loops, hence the need for equal sizes.
  int minX = a.width(), minY = a.height(), maxX = -1, maxY = -1;
  for (int y = 0; y < a.height(); ++y)
    for (int x = 0; x < a.width(); ++x)
      if (!(a.pixel(x, y) == b.pixel(x, y))) {
        minX = std::min(minX, x), maxX = std::max(maxX, x);
        minY = std::min(minY, y), maxY = std::max(maxY, y);
      }
  // maxX still at -1 means that no pixel differed. Callers compare this empty rectangle with
  // PixelRect{} to assert that nothing changed.
  if (maxX < 0) return {};
  // The maxima are inclusive, so a single changed pixel at x = 5 gives width 5 - 5 + 1 = 1.
  return {minX, minY, maxX - minX + 1, maxY - minY + 1};
}

// The channels promote to int before the subtraction, so a difference may be negative and std::abs
// sees its true size instead of a wrapped byte.
bool near(Rgba a, Rgba b, int tolerance) {
  return std::abs(a.r - b.r) <= tolerance && std::abs(a.g - b.g) <= tolerance &&
         std::abs(a.b - b.b) <= tolerance && std::abs(a.a - b.a) <= tolerance;
}

TEST(ImageTest, RegionsClipToTheViewAndShareItsPixels) {
  Image image = pattern(10, 8);
  // Columns 8 to 12 and rows 6 to 10 are asked for, but the picture ends at column 9 and row 7,
  // which leaves 2 × 2. Pixel (1, 1) of the view is therefore (9, 7) of the picture.
  const ImageView inner = image.region({8, 6, 5, 5});
  EXPECT_EQ(inner.width(), 2);
  EXPECT_EQ(inner.height(), 2);
  inner.setPixel(1, 1, {1, 2, 3, 4});
  EXPECT_EQ(image.pixel(9, 7), (Rgba{1, 2, 3, 4}));
  EXPECT_TRUE(image.region({20, 0, 3, 3}).empty());
  // The rectangle ends at -2 on both axes, before the first pixel, so clipping must yield an empty
  // view and not a negative size.
  EXPECT_TRUE(image.region({-5, -5, 3, 3}).empty());

  const Image copy = Image::copyOf(image.region({2, 3, 4, 2}));
  EXPECT_EQ(copy.width(), 4);
  // A copy packs its rows: 4 pixels of 4 bytes each, without the row distance of the wider picture
  // it came from.
  EXPECT_EQ(copy.stride(), 16);
  EXPECT_EQ(copy.pixel(0, 0), image.pixel(2, 3));
  EXPECT_EQ(copy.pixel(3, 1), image.pixel(5, 4));

  Image moved = std::move(image);
  EXPECT_TRUE(image.empty());  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(moved.width(), 10);
  EXPECT_THROW(Image(-1, 3), std::invalid_argument);
  // Each side fits an int, but together they make 2^60 pixels, so the constructor has to refuse
  // the size before computing with it in int.
  EXPECT_THROW(Image(1 << 30, 1 << 30), std::invalid_argument);
}

TEST(ImageTest, PremultipliedColourClampsAndRounds) {
  // 0.5 · 255 = 127.5 rounds up to 128. In the next line the same factor comes from alpha, which
  // scales the three colours as well.
  EXPECT_EQ(premultipliedColour(1, 0.5, 0, 1), (Rgba{255, 128, 0, 255}));
  EXPECT_EQ(premultipliedColour(1, 1, 1, 0.5), (Rgba{128, 128, 128, 128}));
  // Channels clamp to 0..1 before scaling: 2 and 7 become 1, -1 becomes 0, and NaN, which fails
  // every ordered comparison, must also end as 0.
  EXPECT_EQ(premultipliedColour(2, -1, NAN, 7), (Rgba{255, 0, 0, 255}));
}

TEST(ImageOpsTest, CompositeOverArithmetic) {
  struct Case {
    Rgba source, target;
    double opacity;
    Rgba expected;
  };
  // Opacity scales the source's colours and alpha alike before blending. At 0.5 over blue 200, red
  // gives 200 · 0.5 = 100 and the blue keeps 200 · (1 - 0.5) = 100. In the third case 200 ·
  // 127/255 = 99.6 rounds to 100.
  const Case cases[] = {
      {{200, 100, 0, 255}, {10, 20, 30, 255}, 1, {200, 100, 0, 255}},     // opaque source replaces
      {{0, 0, 0, 0}, {10, 20, 30, 40}, 1, {10, 20, 30, 40}},              // transparent source keeps
      {{100, 0, 0, 128}, {0, 0, 200, 255}, 1, {100, 0, 100, 255}},        // s + t·(1 − 128/255)
      {{100, 0, 0, 128}, {0, 0, 0, 0}, 1, {100, 0, 0, 128}},              // over nothing
      {{200, 100, 0, 255}, {0, 0, 0, 255}, 0.5, {100, 50, 0, 255}},       // half strength
      {{200, 100, 0, 255}, {0, 0, 200, 255}, 0.5, {100, 50, 100, 255}},   // half strength over colour
      {{200, 100, 0, 255}, {1, 2, 3, 4}, 0, {1, 2, 3, 4}},                // no strength
      {{60, 60, 60, 64}, {255, 255, 255, 255}, 1, {251, 251, 251, 255}},  // 60 + 255·191/255
  };
  // Seven pixels wide: runs of four pixels and a rest are worked out apart.
  for (const Case& c : cases) {
    const Image source(7, 1, c.source);
    // compositeOver writes its result into the target, so each case needs a fresh one.
    Image target(7, 1, c.target);
    compositeOver(source, target, c.opacity);
    for (int x = 0; x < 7; ++x)
      EXPECT_EQ(target.pixel(x, 0), c.expected) << "opacity " << c.opacity << " x " << x;
  }
  Image small(2, 2);
  // Source and target must have the same size; a mismatch throws instead of clipping to the
  // smaller picture.
  EXPECT_THROW(compositeOver(Image(3, 2), small), std::invalid_argument);
}

TEST(ImageOpsTest, BlendWithMaskMixesByAlphaOrLuminance) {
  const Image input(7, 1, {200, 0, 0, 255});
  struct Case {
    Rgba mask;
    MaskChannel channel;
    Rgba expected;
  };
  // The result is input · m + background · (1 - m), with m taken from the mask. For alpha 51, m =
  // 51/255 = 0.2: red is 200 · 0.2 = 40 and blue 100 · 0.8 = 80, while alpha stays 255 because
  // both sides are opaque.
  const Case cases[] = {
      {{0, 0, 0, 255}, MaskChannel::alpha, {200, 0, 0, 255}},
      {{0, 0, 0, 0}, MaskChannel::alpha, {0, 0, 100, 255}},
      {{0, 0, 0, 51}, MaskChannel::alpha, {40, 0, 80, 255}},  // a fifth
      {{255, 255, 255, 255}, MaskChannel::luminance, {200, 0, 0, 255}},
      {{0, 0, 0, 255}, MaskChannel::luminance, {0, 0, 100, 255}},
      {{255, 255, 255, 0}, MaskChannel::luminance, {200, 0, 0, 255}},  // alpha is not read
  };
  for (const Case& c : cases) {
    Image background(7, 1, {0, 0, 100, 255});
    blendWithMask(input, Image(7, 1, c.mask), background, c.channel);
    for (int x = 0; x < 7; ++x) EXPECT_EQ(background.pixel(x, 0), c.expected) << "x " << x;
  }
}

// Whole rows give the bytes that the same pixels give one at a time, whatever the colours.
TEST(ImageOpsTest, BlendsOfWholeRowsMatchPixelByPixel) {
  // A fixed seed repeats the same noise on each run with the same C library, so a failure can be
  // reproduced.
  std::srand(5);
  auto noise = [](int width, int height) {
    Image image(width, height);
    for (int y = 0; y < height; ++y)
      for (int x = 0; x < width; ++x)
        image.setPixel(x, y,
                       {std::uint8_t(std::rand()), std::uint8_t(std::rand()), std::uint8_t(std::rand()),
                        std::uint8_t(std::rand())});
    return image;
  };
  // 37 leaves a remainder after runs of 4, 8, 16 or 32 pixels, so both the wide path and the
  // leftover path take part.
  const int width = 37, height = 3;
  const Image input = noise(width, height), mask = noise(width, height), start = noise(width, height);
  // Runs the operation once on whole pictures and once on 1 × 1 regions. The regions of `single`
  // share its pixels, so the small calls add up to a full picture that must equal `whole` byte for
  // byte.
  auto pixelByPixel = [&](auto operation) {
    Image whole = Image::copyOf(start), single = Image::copyOf(start);
    operation(input, mask, whole.view());
    for (int y = 0; y < height; ++y)
      for (int x = 0; x < width; ++x)
        operation(input.region({x, y, 1, 1}), mask.region({x, y, 1, 1}), single.region({x, y, 1, 1}));
    EXPECT_EQ(changedBox(whole, single), PixelRect{});
  };
  for (MaskChannel channel : {MaskChannel::alpha, MaskChannel::luminance})
    pixelByPixel([channel](ConstImageView in, ConstImageView m, ImageView out) {
      blendWithMask(in, m, out, channel);
    });
  // compositeOver takes no mask; the unnamed parameter only keeps the signature that pixelByPixel
  // calls.
  pixelByPixel([](ConstImageView in, ConstImageView, ImageView out) { compositeOver(in, out); });
}

TEST(ImageOpsTest, WholeBlockShrinksGiveTheBlocksMeans) {
  // Odd-looking sizes on purpose: 48 columns by 3 do not fill the four-pixel steps evenly.
  struct Case {
    const char* name;
    int width, height, fx, fy;
    Point at;
  };
  // Each side is a multiple of its factor and each offset is whole, so every target pixel covers
  // exactly one block of source pixels. Only then can the plain mean be demanded without a
  // tolerance.
  const Case cases[] = {
      {"thirds, placed on whole pixels", 48, 27, 3, 3, {5, 2}},
      {"halves across, whole rows down", 22, 7, 2, 1, {0, 0}},
      {"halves both ways, as a camera crop into its bubble", 22, 14, 2, 2, {3, 1}},
      {"a quarter and a fifth", 20, 25, 4, 5, {1, 3}},
      {"halves of a row wider than a vector", 70, 4, 2, 2, {0, 0}},
      {"sevenths across, thirds down", 42, 9, 7, 3, {2, 1}},
  };
  std::srand(7);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Image source(c.width, c.height);
    for (int y = 0; y < c.height; ++y)
      for (int x = 0; x < c.width; ++x) {
        const auto v = [] { return static_cast<std::uint8_t>(std::rand() % 256); };
        source.setPixel(x, y, {v(), v(), v(), v()});
      }
    // A transparent target shows the placed pixels as they are.
    Image target(c.width / c.fx + 8, c.height / c.fy + 8);
    // The scaling comes first, so the offset counts target pixels. Swapping the two would shrink
    // the offset as well.
    draw(source, target, Affine::scaling(1.0 / c.fx, 1.0 / c.fy).then(Affine::translation(c.at.x, c.at.y)));
    for (int y = 0; y < c.height / c.fy; ++y)
      for (int x = 0; x < c.width / c.fx; ++x) {
        int sum[4] = {};
        for (int j = 0; j < c.fy; ++j)
          for (int i = 0; i < c.fx; ++i) {
            const Rgba p = source.pixel(x * c.fx + i, y * c.fy + j);
            sum[0] += p.r, sum[1] += p.g, sum[2] += p.b, sum[3] += p.a;
          }
        const int area = c.fx * c.fy;
        // Adding half the area before the integer division rounds to nearest, with halves going
        // up: a 2 × 2 block summing to 2 gives (2 + 2) / 4 = 1.
        const auto mean = [&](int k) { return static_cast<std::uint8_t>((sum[k] + area / 2) / area); };
        ASSERT_EQ(target.pixel(x + int(c.at.x), y + int(c.at.y)), (Rgba{mean(0), mean(1), mean(2), mean(3)}))
            << "at " << x << ", " << y;
      }
    // Each channel on its own, as a plane of a planar picture, averages to the same means.
    const int width = c.width / c.fx, height = c.height / c.fy;
    // Pulls channel k out of the interleaved rows, where it is every fourth byte, and checks that
    // the single-channel overload agrees with the four-channel one.
    for (int k = 0; k < 4; ++k) {
      std::vector<std::uint8_t> plane(std::size_t(c.width) * c.height), blocks(std::size_t(width) * height);
      for (int y = 0; y < c.height; ++y)
        for (int x = 0; x < c.width; ++x)
          plane[std::size_t(y) * c.width + x] = source.view().row(y)[x * 4 + k];
      // The last member of both planes is the row distance in bytes, here equal to the width
      // because the vectors hold packed rows.
      averageBlocks(ConstBytePlane{plane.data(), c.width, c.height, c.width}, c.fx, c.fy,
                    BytePlane{blocks.data(), width, height, width});
      const Image averaged = averageBlocks(source, c.fx, c.fy);
      for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
          ASSERT_EQ(blocks[std::size_t(y) * width + x], averaged.view().row(y)[x * 4 + k])
              << "channel " << k << " at " << x << ", " << y;
    }
  }
  // Sides that the blocks do not tile are refused.
  EXPECT_THROW(averageBlocks(Image(9, 8), 2, 2), std::invalid_argument);
}

TEST(ImageOpsTest, FillAndScale) {
  Image image(6, 4, {9, 9, 9, 255});
  // The region shares the picture's pixels, so filling it changes `image` itself, and changedBox
  // then proves that nothing outside it was touched.
  fill(image.region({2, 1, 2, 2}), {255, 0, 0, 255});
  EXPECT_EQ(changedBox(image, Image(6, 4, {9, 9, 9, 255})), (PixelRect{2, 1, 2, 2}));

  // Shrinking averages: a 2 × 2 checkerboard of black and white becomes mid grey.
  Image checker(4, 4);
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 4; ++x)
      checker.setPixel(x, y, (x + y) % 2 ? Rgba{255, 255, 255, 255} : Rgba{0, 0, 0, 255});
  // Each output pixel covers two black and two white pixels, a mean of 127.5; the tolerance of 1
  // accepts rounding either way.
  const Image half = scaled(checker, 2, 2);
  EXPECT_TRUE(near(half.pixel(1, 1), {128, 128, 128, 255}, 1)) << half.pixel(1, 1).r;
  // Enlarging a uniform picture must keep its last pixel unchanged. If sampling past the border
  // mixed in transparency, (4, 2) would come out darker.
  const Image big = scaled(Image(2, 2, {10, 20, 30, 255}), 5, 3);
  EXPECT_EQ(big.width(), 5);
  EXPECT_EQ(big.pixel(4, 2), (Rgba{10, 20, 30, 255}));
  // A zero side gives an empty picture, not an exception.
  EXPECT_TRUE(scaled(checker, 0, 3).empty());
}

TEST(ImageOpsTest, MildShrinksStaySharpStrongShrinksAverage) {
  // Grey levels along one axis, resized along it only.
  struct Case {
    const char* name;
    bool vertical;
    std::vector<std::uint8_t> levels;
    std::vector<std::uint8_t> expected;
  };
  const std::vector<std::uint8_t> edge = {0, 0, 0, 0, 0, 255, 255, 255, 255, 255, 255, 255};
  const std::vector<std::uint8_t> stripes = {0, 255, 0, 255, 0, 255, 0, 255, 0, 255, 0, 255};
  // Shrinking 12 to 10 puts the centre of output pixel 4 at 4.5 · 1.2 - 0.5 = 4.9, between level 4
  // (black) and level 5 (white): 0.9 · 255 = 229.5. For the third, columns 0, 255, 0 average to 85
  // and 255, 0, 255 to 170.
  const Case cases[] = {
      // Output pixel 4 samples 0.9 of the way into the white (area averaging would give 212).
      {"an edge shrunk by 5/6", false, edge, {0, 0, 0, 0, 230, 255, 255, 255, 255, 255}},
      {"the same edge across rows", true, edge, {0, 0, 0, 0, 230, 255, 255, 255, 255, 255}},
      {"stripes halved", false, stripes, {128, 128, 128, 128, 128, 128}},
      // Below half, every output pixel averages its three columns; sampling would give 255 and 0.
      {"stripes shrunk to a third", false, stripes, {85, 170, 85, 170}},
      {"the same across rows", true, stripes, {85, 170, 85, 170}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Three equal lines across the axis leave a middle one, index 1, to read the result from.
    const int length = static_cast<int>(c.levels.size()), across = 3;
    Image source(c.vertical ? across : length, c.vertical ? length : across);
    for (int i = 0; i < length; ++i)
      for (int k = 0; k < across; ++k) {
        const std::uint8_t v = c.levels[i];
        source.setPixel(c.vertical ? k : i, c.vertical ? i : k, {v, v, v, 255});
      }
    const int size = static_cast<int>(c.expected.size());
    const Image result = scaled(source, c.vertical ? across : size, c.vertical ? size : across);
    for (int i = 0; i < size; ++i) {
      const std::uint8_t v = c.expected[i];
      const Rgba got = c.vertical ? result.pixel(1, i) : result.pixel(i, 1);
      EXPECT_TRUE(near(got, {v, v, v, 255}, 1)) << "pixel " << i << ": " << +got.r;
    }
  }
}

TEST(ImageOpsTest, DrawPlacesScalesAndClips) {
  const Image red(4, 2, {255, 0, 0, 255});
  const Rgba grey{50, 50, 50, 255};
  struct Case {
    const char* name;
    Affine transform;
    PixelRect covered;  // fully red after drawing
    PixelRect touched;  // changed at all
  };
  // The half-pixel move spans x = 2.5 to 6.5, so pixels 3 to 5 are fully red while 2 and 6 are
  // mixed: covered is 3 wide, touched 5. Mirroring maps x = 0..4 to -4..0, and the move by 6
  // brings it back to 2..6.
  const Case cases[] = {
      {"whole-pixel move", Affine::translation(3, 2), {3, 2, 4, 2}, {3, 2, 4, 2}},
      {"clipped at the edges", Affine::translation(-2, 9), {0, 9, 2, 1}, {0, 9, 2, 1}},
      {"doubled", Affine::scaling(2, 2).then(Affine::translation(1, 1)), {1, 1, 8, 4}, {1, 1, 8, 4}},
      {"half-pixel move blends its edges", Affine::translation(2.5, 3), {3, 3, 3, 2}, {2, 3, 5, 2}},
      {"mirrored", Affine::scaling(-1, 1).then(Affine::translation(6, 0)), {2, 0, 4, 2}, {2, 0, 4, 2}},
  };
  for (const Case& c : cases) {
    Image canvas(12, 10, grey);
    draw(red, canvas, c.transform);
    EXPECT_EQ(changedBox(canvas, Image(12, 10, grey)), c.touched) << c.name;
    for (int y = c.covered.y; y < c.covered.y + c.covered.height; ++y)
      for (int x = c.covered.x; x < c.covered.x + c.covered.width; ++x)
        ASSERT_EQ(canvas.pixel(x, y), (Rgba{255, 0, 0, 255})) << c.name << " at " << x << ", " << y;
  }

  // A pixel half covered by the placed picture shows half of it.
  Image canvas(12, 10, grey);
  draw(red, canvas, Affine::translation(2.5, 3));
  // Half red over grey 50: 0.5 · 255 + 0.5 · 50 = 152.5 for red and 25 for the others.
  EXPECT_TRUE(near(canvas.pixel(2, 3), {153, 25, 25, 255}, 2)) << canvas.pixel(2, 3).r;
  EXPECT_TRUE(near(canvas.pixel(6, 4), {153, 25, 25, 255}, 2)) << canvas.pixel(6, 4).r;

  // A mirrored picture runs backwards.
  Image ramp(3, 1);
  for (int x = 0; x < 3; ++x) ramp.setPixel(x, 0, {std::uint8_t(x * 100), 0, 0, 255});
  Image mirror(3, 1);
  // The mirror image lies at -3..0, so it must move by its full width to land on the target. Pixel
  // 0 then shows source pixel 2, which holds 200.
  draw(ramp, mirror, Affine::scaling(-1, 1).then(Affine::translation(3, 0)));
  EXPECT_EQ(mirror.pixel(0, 0).r, 200);
  EXPECT_EQ(mirror.pixel(2, 0).r, 0);

  // Stretched into a rectangle with half strength; a strong shrink averages instead of skipping.
  Image target(8, 8, {0, 0, 0, 255});
  draw(Image(2, 2, {200, 200, 200, 255}), target, Rect{2, 2, 4, 4}, 0.5);
  EXPECT_EQ(target.pixel(3, 3), (Rgba{100, 100, 100, 255}));
  Image stripes(64, 64);
  for (int y = 0; y < 64; ++y)
    for (int x = 0; x < 64; ++x)
      stripes.setPixel(x, y, x % 2 ? Rgba{255, 255, 255, 255} : Rgba{0, 0, 0, 255});
  Image thumb(4, 4);
  // Each thumb pixel covers 16 columns, 8 of them white, so the mean is 127.5. Reading only a few
  // columns could hit one parity and give pure black or white.
  draw(stripes, thumb, Rect{0, 0, 4, 4});
  EXPECT_TRUE(near(thumb.pixel(1, 2), {128, 128, 128, 255}, 2)) << +thumb.pixel(1, 2).r;
}

TEST(ImageOpsTest, BlurAndPixelateChangeOnlyTheirArea) {
  const Image original = pattern(40, 30);
  const PixelRect area{5, 7, 12, 9};
  // Captureless lambdas convert to this plain function pointer; the extra arguments of each
  // operation are fixed inside the lambda.
  struct Case {
    const char* name;
    void (*apply)(ImageView, const PixelRect&);
  };
  const Case cases[] = {
      {"blur", [](ImageView image, const PixelRect& a) { gaussianBlur(image, a, 2); }},
      {"wide blur", [](ImageView image, const PixelRect& a) { gaussianBlur(image, a, 20); }},
      {"pixelate",
       [](ImageView image, const PixelRect& a) {
         pixelate(image, a, 4, {5, 7});
       }},
  };
  for (const Case& c : cases) {
    Image image = Image::copyOf(original);
    c.apply(image, area);
    // Equality works in both directions: no pixel outside the area may change, and each side of
    // the area must hold at least one pixel that did.
    EXPECT_EQ(changedBox(image, original), area) << c.name;
  }

  // Edge pixels extend outwards: a uniform picture stays uniform up to its border.
  for (const double sigma : {1.5, 12.0}) {
    Image flat(30, 20, {80, 120, 160, 255});
    gaussianBlur(flat, flat.bounds(), sigma);
    EXPECT_EQ(changedBox(flat, Image(30, 20, {80, 120, 160, 255})), PixelRect{}) << sigma;
  }
  Image untouched = Image::copyOf(original);
  // Sigma 0, cells of one pixel and an area wholly outside the 40 × 30 picture must each leave
  // every byte as it was.
  gaussianBlur(untouched, area, 0);
  pixelate(untouched, area, 1, {0, 0});
  gaussianBlur(untouched, {50, 50, 5, 5}, 3);
  EXPECT_EQ(changedBox(untouched, original), PixelRect{});
}

// The Gaussian of `image` in doubles, to 3 sigma, edges extended.
std::vector<double> exactBlur(const Image& image, double sigma) {
  // The Gaussian is separable, so a pass along the rows followed by one along the columns equals
  // the full two-dimensional blur. Sigma 6 gives a reach of 18 and 37 weights.
  const int width = image.width(), height = image.height(), reach = int(std::ceil(3 * sigma));
  std::vector<double> kernel;
  double total = 0;
  // emplace_back returns the new element, so the weights are stored and summed in one step. -i * i
  // is -(i²), since the minus applies to the first factor only.
  for (int i = -reach; i <= reach; ++i) total += kernel.emplace_back(std::exp(-i * i / (2 * sigma * sigma)));
  // Weights that add up to 1 keep the brightness; a uniform picture stays at its level.
  for (double& k : kernel) k /= total;
  std::vector<double> across(std::size_t(width) * height * 4), result(across.size());
  const auto at = [&](int x, int y) { return std::size_t(y * width + x) * 4; };
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x)
      for (int i = -reach; i <= reach; ++i)
        for (int c = 0; c < 4; ++c)
          across[at(x, y) + c] +=
              kernel[i + reach] * image.view().row(y)[4 * std::clamp(x + i, 0, width - 1) + c];
  // This pass reads rows above and below the current one, so the pass along the rows must be
  // finished for the whole picture first.
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x)
      for (int i = -reach; i <= reach; ++i)
        for (int c = 0; c < 4; ++c)
          result[at(x, y) + c] += kernel[i + reach] * across[at(x, std::clamp(y + i, 0, height - 1)) + c];
  return result;
}

TEST(ImageOpsTest, WideBlursStayCloseToTheExactGaussian) {
  // Hard-edged blocks, like text, with areas that reach the picture's edge and areas that do not, and
  // sizes that whole blocks of the shrink do not tile.
  Image picture(131, 97);
  std::uint32_t state = 7;
  for (int y = 0; y < picture.height(); ++y)
    for (int x = 0; x < picture.width(); ++x) {
      // Unsigned arithmetic wraps modulo 2^32 by definition, so this sequence, unlike std::rand,
      // gives the same picture on every platform.
      state = state * 1664525u + 1013904223u;
      // Blocks of 5 × 7 pixels are ink in one diagonal band out of three. On diagonals 11 apart,
      // the generator's top bit decides whether single pixels flip, which adds fine detail.
      const bool ink = ((x / 5 + y / 7) % 3 == 0) != (state >> 31 != 0 && (x + y) % 11 == 0);
      picture.setPixel(x, y, ink ? Rgba{20, 30, 40, 255} : Rgba{250, 240, 230, 255});
    }
  struct Case {
    double sigma;
    PixelRect area;
  };
  // The second area is the whole picture and the fourth ends at its right and bottom edges (10 +
  // 121 = 131, 60 + 37 = 97); the other two lie inside.
  const Case cases[] = {
      {6, {40, 30, 50, 37}}, {12, {0, 0, 131, 97}}, {12, {45, 20, 61, 53}}, {21, {10, 60, 121, 37}}};
  for (const Case& c : cases) {
    Image blurred = Image::copyOf(picture);
    gaussianBlur(blurred, c.area, c.sigma);
    // The reference blurs the untouched picture as a whole. Pixels outside the area still feed the
    // blur inside it, so a reference made from the area alone would disagree near its sides.
    const std::vector<double> exact = exactBlur(picture, c.sigma);
    double worst = 0, sum = 0;
    // Within a few pixels of the picture's edge the exact blur extends the edge pixels themselves, which
    // a blur of shrunk blocks cannot follow; elsewhere it must agree.
    const int edge = int(c.sigma);
    // Limits the comparison to pixels at least int(sigma) away from the picture's edge. For the
    // full area at sigma 12, x runs from 12 to 118.
    for (int y = std::max(c.area.y, edge); y < std::min(c.area.y + c.area.height, 97 - edge); ++y)
      for (int x = std::max(c.area.x, edge); x < std::min(c.area.x + c.area.width, 131 - edge); ++x)
        for (int k = 0; k < 4; ++k) {
          const double off =
              std::abs(blurred.view().row(y)[4 * x + k] - exact[std::size_t(y * 131 + x) * 4 + k]);
          worst = std::max(worst, off), sum += off;
        }
    const double mean = sum / (c.area.width * c.area.height * 4.0);
    // Differences are in levels of 255. The bound on the worst pixel catches local artefacts such
    // as block seams; the bound on the mean catches a general shift in brightness.
    EXPECT_LE(worst, 5.5) << "sigma " << c.sigma;
    EXPECT_LE(mean, 0.5) << "sigma " << c.sigma;
  }
}

TEST(ImageOpsTest, PixelateAveragesWholeCellsAnchoredAtTheOrigin) {
  // Columns alternate 0 and 200; cells of 2 starting at x = 1 hold one of each, cells from x = 0 the same.
  Image image(8, 4);
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 8; ++x) image.setPixel(x, y, {std::uint8_t(x % 2 ? 200 : 0), 0, 0, 255});
  pixelate(image, {2, 0, 4, 4}, 2, {1, 0});
  // Cells [1, 3), [3, 5), [5, 7); the area cuts the first and last, which still average both columns.
  for (int x = 2; x < 6; ++x) EXPECT_EQ(image.pixel(x, 1).r, 100) << x;
  // Columns 1 and 6 belong to the cut cells and count towards their means, but they lie outside
  // the area and keep their own values.
  EXPECT_EQ(image.pixel(1, 1).r, 200);
  EXPECT_EQ(image.pixel(6, 1).r, 0);

  // A 3-pixel cell on a ramp takes the middle value.
  Image ramp(9, 1);
  for (int x = 0; x < 9; ++x) ramp.setPixel(x, 0, {std::uint8_t(x * 10), 0, 0, 255});
  // Cells 0..2, 3..5 and 6..8 hold 0, 10, 20, then 30, 40, 50, then 60, 70, 80, with means 10, 40
  // and 70. The picture is one row high, so the cells average only the rows that exist.
  pixelate(ramp, ramp.bounds(), 3, {0, 0});
  EXPECT_EQ(ramp.pixel(0, 0).r, 10);
  EXPECT_EQ(ramp.pixel(5, 0).r, 40);
  EXPECT_EQ(ramp.pixel(8, 0).r, 70);
}

TEST(ImageOpsTest, SaturationAndAlphaConversions) {
  Image colour(1, 1, {200, 100, 50, 255});
  // Saturation 0 leaves the weighted grey in all three channels: 42.5 + 71.54 + 3.6 = 117.6.
  saturate(colour, 0);
  const Rgba grey = colour.pixel(0, 0);
  EXPECT_EQ(grey.r, grey.g);
  EXPECT_EQ(grey.g, grey.b);
  EXPECT_NEAR(grey.r, 0.2125 * 200 + 0.7154 * 100 + 0.0721 * 50, 1);
  Image half(1, 1, {100, 50, 25, 128});
  // Red lies about 41 above the grey of about 59, so tripling that distance would take it to about
  // 182. It has to stop at alpha 128, as a premultiplied colour cannot exceed its alpha.
  saturate(half, 3);
  EXPECT_LE(half.pixel(0, 0).r, 128);  // stays premultiplied

  Image straight(3, 1);
  straight.setPixel(0, 0, {200, 100, 50, 128});
  straight.setPixel(1, 0, {200, 100, 50, 0});
  straight.setPixel(2, 0, {200, 100, 50, 255});
  // 200 · 128/255 = 100.4 becomes 100. With alpha 0 the colour is wiped out and cannot be
  // recovered later.
  premultiply(straight);
  EXPECT_EQ(straight.pixel(0, 0), (Rgba{100, 50, 25, 128}));
  EXPECT_EQ(straight.pixel(1, 0), (Rgba{0, 0, 0, 0}));
  // The way back loses a little: 100 · 255/128 = 199.2 gives 199, not the original 200. Opaque
  // pixels pass through both steps unchanged.
  unpremultiply(straight);
  EXPECT_EQ(straight.pixel(0, 0), (Rgba{199, 100, 50, 128}));
  EXPECT_EQ(straight.pixel(2, 0), (Rgba{200, 100, 50, 255}));
}

}  // namespace
}  // namespace muvra::platform
