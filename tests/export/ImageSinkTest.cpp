/*
 * Checks a sink that writes a single picture, PNG or JPEG by the job's format. write() may be
 * called many times; finish() writes the last frame handed over, and until then there is no file
 * at the path. The tests decode the result with separate readers and look into the JPEG's
 * quantisation table to see which quality took effect. The failure cases check the message, and
 * most of them that no file is left.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "base/ExportFailure.hpp"
#include "export/ImageSink.hpp"
#include "support/ErrorText.hpp"
#include "support/FileSizeLimit.hpp"
#include "support/GifDecoding.hpp"
#include "support/MediaReadback.hpp"
#include "support/TempDir.hpp"

namespace muvra {
namespace {

using platform::Image;
using platform::Rgba;
using test::errorOf;
using Bytes = std::vector<std::uint8_t>;
using Json = nlohmann::json;

// std::nullopt leaves the quality to the sink. The single frame entry does not limit write(): a
// test below hands over three frames.
ExportJob pictureJob(const std::string& output, const std::string& format, std::optional<double> quality) {
  ExportJob job;
  job.output = output;
  job.format = format;
  job.width = 64;
  job.height = 48;
  job.quality = quality;
  job.frames.resize(1);
  return job;
}

// Detail enough for the quality to show in the size.
Image texture(int width, int height, int seed) {
  Image image(width, height);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      image.setPixel(x, y,
                     {std::uint8_t((x * 37 + y * 11 + seed) % 256), std::uint8_t((x * y + seed) % 256),
                      std::uint8_t((y * 53 + seed * 7) % 256), 255});
    }
  }
  return image;
}

// The texture has the job's own 64 × 48 size, so the result can be compared pixel by pixel with
// the source. An exception from the constructor, write() or finish() passes through to the caller.
std::string exportPicture(const ExportJob& job) {
  ImageSink sink(job);
  sink.write(texture(64, 48, 0), 0);
  sink.finish();
  return job.output;
}

// The first value (the DC step) of the first quantisation table: libjpeg scales the standard luminance
// table, whose DC step is 16, to 16 at quality 50 and 3 at quality 90.
int firstQuantStep(const Bytes& jpeg) {
  // Starts after the two bytes of the start marker and looks for 0xFF 0xDB. Two length bytes and
  // one byte with precision and table number come next, so the first value is at i + 5; the loop
  // bound keeps that index inside the data.
  for (std::size_t i = 2; i + 5 < jpeg.size(); ++i) {
    if (jpeg[i] == 0xFF && jpeg[i + 1] == 0xDB) return jpeg[i + 5];
  }
  // No table found. No step has this value, so the caller's comparison fails.
  return -1;
}

TEST(ImageSinkTest, OnlyTheLastFrameIsWritten) {
  test::TempDir dir;
  const std::string path = dir.file("last.png");
  // PNG is lossless, so the blue of the last frame can be checked exactly.
  ImageSink sink(pictureJob(path, "png", std::nullopt));
  const Rgba colours[] = {{255, 0, 0, 255}, {0, 255, 0, 255}, {0, 0, 255, 255}};
  for (int i = 0; i < 3; ++i) {
    sink.write(Image(64, 48, colours[i]), i);
    EXPECT_FALSE(std::filesystem::exists(path)) << "written before finish";
  }
  sink.finish();
  const auto pictures = test::decodePictures(path);
  ASSERT_EQ(pictures.size(), 1u);
  EXPECT_EQ(pictures[0].width, 64);
  EXPECT_EQ(pictures[0].height, 48);
  EXPECT_EQ(pictures[0].at(10, 10), (std::array<int, 3>{0, 0, 255}));
}

TEST(ImageSinkTest, FormatPicksTheCodecAndQualityOnlyMattersForJpeg) {
  test::TempDir dir;
  const struct {
    const char* name;
    const char* format;
    std::optional<double> quality;
    // The name ffprobe gives the codec; a JPEG picture is reported as mjpeg.
    const char* codec;
  } cases[] = {
      {"half.jpg", "jpg", 0.5, "mjpeg"},
      {"default.jpg", "jpg", std::nullopt, "mjpeg"},
      {"plain.png", "png", std::nullopt, "png"},
      {"half.png", "png", 0.5, "png"},
  };
  std::map<std::string, Bytes> files;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = exportPicture(pictureJob(dir.file(c.name), c.format, c.quality));
    const Json stream = test::firstStream(test::ffprobe(path, {"-show_streams"}), "video");
    EXPECT_EQ(stream["codec_name"], c.codec);
    EXPECT_EQ(stream["width"], 64);
    EXPECT_EQ(stream["height"], 48);
    files[c.name] = test::readBytes(path);
  }
  // libjpeg scales by 200 - 2 × 90 = 20 percent at quality 90, and (16 × 20 + 50) / 100 is 3 in
  // whole numbers. At 50 the scale is 100 percent and the 16 stays. Without a quality the sink has
  // to land on the finer step, which also makes the larger file.
  EXPECT_EQ(firstQuantStep(files["half.jpg"]), 16);
  EXPECT_EQ(firstQuantStep(files["default.jpg"]), 3);
  EXPECT_LT(files["half.jpg"].size(), files["default.jpg"].size());
  // Equal byte for byte: a quality given for a PNG must not even change how it is compressed.
  EXPECT_EQ(files["plain.png"], files["half.png"]);
  // A PNG keeps every pixel.
  const auto png = test::decodePictures(dir.file("plain.png")).at(0);
  const Image source = texture(64, 48, 0);
  for (auto [x, y] : {std::pair{0, 0}, {13, 7}, {63, 47}}) {
    const Rgba p = source.pixel(x, y);
    EXPECT_EQ(png.at(x, y), (std::array<int, 3>{p.r, p.g, p.b}));
  }
}

TEST(ImageSinkTest, Failures) {
  test::TempDir dir;
  EXPECT_EQ(errorOf([&] { ImageSink(pictureJob(dir.file("none.png"), "png", std::nullopt)).finish(); }),
            "No frame to write");
  EXPECT_FALSE(std::filesystem::exists(dir.file("none.png")));

  ExportJob empty = pictureJob(dir.file("empty.png"), "png", std::nullopt);
  // A height no picture can have makes write() fail, and the message names the index it was given.
  empty.height = -1;
  EXPECT_EQ(errorOf([&] { ImageSink(empty).write(Image(4, 4), 7); }), "Cannot render frame 7");

  const std::string missing = dir.file("no/such/folder/out.jpg");
  EXPECT_EQ(errorOf([&] { exportPicture(pictureJob(missing, "jpg", std::nullopt)); }),
            "Cannot write " + missing);
  EXPECT_FALSE(std::filesystem::exists(missing));

  // A write cut short (a full disk) never finishes the picture, and leaves nothing behind.
  const std::string full = dir.file("full.png");
  EXPECT_EQ(errorOf([&] {
              ImageSink sink(pictureJob(full, "png", std::nullopt));
              sink.write(Image(400, 400, {0, 0, 255, 255}), 0);
              // Set after write(), so that the limit is met in finish(), where the file is
              // written. The message says finish because the file was begun; a path that cannot be
              // opened gives the shorter message above.
              test::FileSizeLimit limit(100);
              sink.finish();
            }),
            "Cannot finish " + full + ": File too large");
  EXPECT_FALSE(std::filesystem::exists(full));
  // A device is never replaced by a picture.
  EXPECT_EQ(errorOf([&] { exportPicture(pictureJob("/dev/full", "png", std::nullopt)); }),
            "Cannot write /dev/full");
}

}  // namespace
}  // namespace muvra
