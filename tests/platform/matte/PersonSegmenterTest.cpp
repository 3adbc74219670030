// The person segmenter: the converted model run by OpenCV's dnn module against the same model computed
// with numpy straight from its TFLite file, and what it finds in a photograph of a person.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <vector>

#include "platform/image/ImageOps.hpp"
#include "platform/matte/PersonSegmenter.hpp"
#include "support/ErrorText.hpp"
#include "support/PersonPhoto.hpp"
#include "support/Process.hpp"
#include "support/TempDir.hpp"

namespace muvra {
namespace {

using platform::Image;

constexpr int kWidth = 256, kHeight = 144;  // the model's input

// The photograph squeezed to the model's input, so the segmenter's own scaling changes nothing.
Image modelInput() { return platform::scaled(test::personPhoto(), kWidth, kHeight); }

std::vector<float> referenceOf(const Image& input) {
  test::TempDir dir;
  std::vector<float> rgb;
  for (int y = 0; y < input.height(); ++y)
    for (int x = 0; x < input.width(); ++x) {
      const platform::Rgba p = input.pixel(x, y);
      for (const std::uint8_t v : {p.r, p.g, p.b}) rgb.push_back(v / 255.0f);
    }
  dir.write("input.f32", std::string_view(reinterpret_cast<const char*>(rgb.data()), rgb.size() * 4));
  test::ProcessOptions options;
  options.timeout = std::chrono::minutes(5);
  const test::ProcessResult run =
      test::runProcess({"/usr/bin/python3", MUVRA_SOURCE_DIR "/tests/platform/matte/selfie_reference.py",
                        MUVRA_MATTE_TFLITE, dir.file("input.f32"), dir.file("output.f32")},
                       options);
  if (run.status != 0) throw std::runtime_error("reference failed: " + run.err);
  std::vector<float> out(std::size_t(kWidth) * kHeight);
  std::ifstream(dir.file("output.f32"), std::ios::binary)
      .read(reinterpret_cast<char*>(out.data()), out.size() * 4);
  return out;
}

TEST(PersonSegmenterTest, TheConvertedModelComputesWhatTheOriginalDoes) {
  const Image input = modelInput();
  const std::vector<float> reference = referenceOf(input);
  const auto segmenter = platform::openPersonSegmenter(MUVRA_PERSON_MODEL);
  const std::optional<platform::PersonMask> mask = segmenter->segment(input);
  ASSERT_TRUE(mask);
  ASSERT_EQ(mask->width, kWidth);
  ASSERT_EQ(mask->height, kHeight);
  int worst = 0, person = 0;
  for (int y = 0; y < kHeight; ++y)
    for (int x = 0; x < kWidth; ++x) {
      const int expected = static_cast<int>(std::lround(reference[std::size_t(y) * kWidth + x] * 255));
      worst = std::max(worst, std::abs(mask->bytes[std::size_t(y) * mask->stride + x] - expected));
      person += expected >= 128;
    }
  EXPECT_LE(worst, 1) << "the model gives the reference's probabilities, to the byte";
  // Not a degenerate reference: the person covers a good part of the photograph, not all of it.
  EXPECT_GT(person, kWidth * kHeight / 5);
  EXPECT_LT(person, kWidth * kHeight * 4 / 5);
}

TEST(PersonSegmenterTest, FindsThePersonInAPhotograph) {
  const auto segmenter = platform::openPersonSegmenter(MUVRA_PERSON_MODEL);
  // At its own size: the segmenter stretches it to the model's input.
  const std::optional<platform::PersonMask> mask = segmenter->segment(test::personPhoto());
  ASSERT_TRUE(mask);
  auto at = [&](double fx, double fy) {
    return mask->bytes[std::size_t(fy * kHeight) * mask->stride + std::size_t(fx * kWidth)];
  };
  EXPECT_GT(at(225 / 512.0, 125 / 512.0), 200) << "her face";
  EXPECT_GT(at(200 / 512.0, 400 / 512.0), 200) << "her suit";
  EXPECT_LT(at(330 / 512.0, 40 / 512.0), 50) << "the wall behind her";
  EXPECT_FALSE(segmenter->segment(Image{}));
}

TEST(PersonSegmenterTest, AMissingModelIsNamed) {
  test::TempDir dir;
  const std::string missing = dir.file("none.onnx");
  const std::string broken = dir.write("broken.onnx", "not a model");
  EXPECT_EQ(test::errorOf([&] { platform::openPersonSegmenter(missing); }),
            "Cannot load the person matte model " + missing + ": no such file");
  EXPECT_EQ(test::errorOf([&] {
              platform::openPersonSegmenter(broken);
            }).rfind("Cannot load the person matte model " + broken + ": ", 0),
            0u);
}

}  // namespace
}  // namespace muvra
