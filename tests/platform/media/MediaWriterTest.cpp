/*
 * Feeds generated pictures and tones to a media writer and reads the resulting files back with
 * ffprobe and a decoder, so that what is checked is what a player would meet. The usual path is
 * openMediaWriter, then startSession, which sets the file's zero, then appends, then finish with
 * or without an end time; several tests leave out or repeat a step to fix what happens then. The
 * helpers at the top make pictures and sound that depend only on their arguments, which lets two
 * runs be compared byte for byte. Where the order of events between the test and the encoder
 * matters, the onVideoDequeued hook holds the encoder on a frame until the test lets it go.
 */
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/MediaWriter.hpp"
#include "platform/media/VideoEncoder.hpp"
#include "support/MediaReadback.hpp"
#include "support/TempDir.hpp"

namespace muvra::platform {
namespace {

using test::TempDir;

// Times are whole nanoseconds. Expressions such as i * kSecond / 30 multiply first and divide
// last, so the rounding never adds up over frames: frame 1 lies at 33'333'333 ns and frame 30 at
// exactly one second.
constexpr int64_t kSecond = 1'000'000'000;

// A gradient that moves with the frame index, with grain, so that the encoder has something to spend
// its bits on.
VideoFrame movingFrame(PixelOrder order, int width, int height, int index, int64_t ptsNs) {
  std::vector<std::uint8_t> pixels(std::size_t(width) * height * 4);
  // The seed comes from the index alone, so the same index gives the same picture again, which the
  // test that compares files byte for byte relies on. The 1 is added because this generator turns
  // a seed of 0 into 1, and frames 0 and 1 would share their grain.
  std::minstd_rand grain(index + 1);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      std::uint8_t* p = &pixels[(std::size_t(y) * width + x) * 4];
      const int noise = static_cast<int>(grain() % 8);
      // The pattern goes in by byte position whatever the order, so one index shows red and blue
      // exchanged between rgba and bgra. Tests that compare colours use solidFrame, which places
      // each channel by the order.
      p[0] = static_cast<std::uint8_t>((x + index * 4 + noise) & 255);
      p[1] = static_cast<std::uint8_t>((y * 2 + index * 3 + noise) & 255);
      p[2] = static_cast<std::uint8_t>(((x ^ y) + noise) & 255);
      p[3] = 255;
    }
  }
  return VideoFrame::copyOf(order, pixels.data(), width, height, width * 4, ptsNs);
}

VideoFrame solidFrame(PixelOrder order, int width, int height, std::array<std::uint8_t, 3> rgb,
                      int64_t ptsNs) {
  std::vector<std::uint8_t> pixels(std::size_t(width) * height * 4);
  for (std::size_t i = 0; i < pixels.size(); i += 4) {
    // The colour is given as red, green, blue and only the outer two bytes depend on the order:
    // {220, 30, 40} is stored as 220, 30, 40, 255 for rgba and as 40, 30, 220, 255 for bgra.
    pixels[i] = order == PixelOrder::rgba ? rgb[0] : rgb[2];
    pixels[i + 1] = rgb[1];
    pixels[i + 2] = order == PixelOrder::rgba ? rgb[2] : rgb[0];
    pixels[i + 3] = 255;
  }
  return VideoFrame::copyOf(order, pixels.data(), width, height, width * 4, ptsNs);
}

// A 440 Hz tone with some hiss: frames [first, first + count) of an endless stream.
AudioChunk toneChunk(int64_t ptsNs, int64_t first, int count, int channels = 2, int rate = 48000) {
  AudioChunk chunk;
  chunk.timing.ptsNs = ptsNs;
  chunk.sampleRate = rate;
  chunk.channels = channels;
  std::minstd_rand hiss(static_cast<unsigned>(first + 1));
  for (int i = 0; i < count; ++i) {
    // The phase comes from the position in the endless stream, not in the chunk, so chunks whose
    // `first` continues where the last one ended join without a click. The hiss adds at most 0.05
    // either way, which keeps the peak near 0.45, well short of clipping.
    const double tone = 0.4 * std::sin(2 * M_PI * 440.0 * double(first + i) / rate);
    for (int c = 0; c < channels; ++c)
      chunk.samples.push_back(float(tone + 0.1 * (hiss() / 2147483647.0 - 0.5)));
  }
  return chunk;
}

// ffprobe's JSON gives some numbers as strings, such as durations and bit rates, and others as
// plain numbers; this takes both. A string that holds no number makes std::stod throw, and the
// test fails.
double number(const nlohmann::json& value) {
  return value.is_string() ? std::stod(value.get<std::string>()) : value.get<double>();
}

// Only the path, the size and the expected rate are set here; the rest keeps its defaults, and
// each test changes just the settings it is about.
MediaWriterSettings videoSettings(const std::string& path, int width, int height, int fps) {
  MediaWriterSettings settings;
  settings.path = path;
  settings.video = VideoTrackSettings{.width = width, .height = height, .expectedFrameRate = fps};
  return settings;
}

TEST(MediaWriterTest, WritesH264AndAacThatFfmpegReadsBack) {
  TempDir dir;
  MediaWriterSettings settings = videoSettings(dir.file("export.mp4"), 320, 240, 30);
  settings.video->averageBitRate = 1'000'000;
  settings.video->maxKeyFrameIntervalSeconds = 1;
  settings.video->bt709 = true;
  settings.video->frameReordering = true;
  settings.audio = AudioTrackSettings{.channels = 2, .bitRate = 160'000};
  settings.videoQueueFrames = 1;  // appends wait for the encoder, and lose nothing
  settings.audioQueueChunks = 1;
  auto writer = openMediaWriter(settings);

  // Any timeline: the session's start is the file's zero.
  const int64_t start = 7 * kSecond;
  writer->startSession(start);
  for (int i = 0; i < 60; ++i) {
    ASSERT_TRUE(writer->appendVideo(movingFrame(PixelOrder::rgba, 320, 240, i, start + i * kSecond / 30)));
  }
  // 200 chunks of 480 frames at 48 kHz are two seconds, as long as the 60 pictures. The sound
  // follows only after the last picture went in, and with room for one picture in the queue that
  // works only if the writer takes pictures without waiting for sound of the same time.
  for (int i = 0; i < 200; ++i)
    ASSERT_TRUE(writer->appendAudio(toneChunk(start + i * kSecond / 100, i * 480, 480)));
  writer->finish(start + 2 * kSecond);

  const nlohmann::json probe = test::ffprobe(settings.path, {"-show_streams", "-show_format"});
  const nlohmann::json video = test::firstStream(probe, "video");
  test::expectH264HighBt709(video, 320, 240);
  EXPECT_EQ(video["pix_fmt"], "yuv420p");
  EXPECT_EQ(video["color_range"], "tv");
  EXPECT_NEAR(number(video["duration"]), 2.0, 1e-3);  // the last frame lasts until the end given

  const nlohmann::json audio = test::firstStream(probe, "audio");
  EXPECT_EQ(audio["codec_name"], "aac");
  EXPECT_EQ(audio["sample_rate"], "48000");
  EXPECT_EQ(audio["channels"], 2);
  EXPECT_NEAR(number(audio["duration"]), 2.0, 1e-3);
  EXPECT_NEAR(number(audio["bit_rate"]), 160'000, 32'000);

  const std::vector<double> times = test::packetTimes(settings.path, "video");
  ASSERT_EQ(times.size(), 60u);
  // The times count from the session's start, so the seven seconds are gone. Frames are reordered
  // for encoding here, and the check needs the list in order of presentation.
  for (int i = 0; i < 60; ++i) EXPECT_NEAR(times[i], i / 30.0, 1e-6) << i;

  const nlohmann::json packets =
      test::ffprobe(settings.path, {"-select_streams", "v:0", "-show_entries", "packet=pts_time,flags"});
  double lastKey = -1, longestGap = 0;
  for (const auto& packet : packets["packets"]) {
    if (packet["flags"].get<std::string>().find('K') == std::string::npos) continue;
    const double at = std::stod(packet["pts_time"].get<std::string>());
    if (lastKey >= 0) longestGap = std::max(longestGap, at - lastKey);
    lastKey = at;
  }
  // With a single key frame at 0 the longest gap would stay 0 and the next check would pass for
  // nothing; a last key frame at 1 s or later rules that out. It also bounds the stretch after it,
  // as the track ends at 2 s.
  EXPECT_GE(lastKey, 1.0);
  EXPECT_LE(longestGap, 1.0 + 1e-6);
}

TEST(MediaWriterTest, KeepsEachFramesOwnTimeAndEndsAtTheLastFrame) {
  TempDir dir;
  MediaWriterSettings settings = videoSettings(dir.file("screen.mp4"), 64, 48, 60);
  auto writer = openMediaWriter(settings);
  const int64_t start = 1000 * kSecond;
  EXPECT_FALSE(writer->appendVideo(movingFrame(PixelOrder::bgra, 64, 48, 0, start)));  // no session yet

  writer->startSession(start);
  writer->startSession(start + kSecond);  // only the first counts
  // Seven frames go in and four come out. Those before the session, at the time of the frame
  // before or earlier than it leave no packet, yet their append returns true: skipping them is not
  // a refusal, unlike the append before the session, which returns false.
  const int64_t sent[] = {
      start - kSecond / 100,  // before the session
      start,
      start + 16'666'667,
      start + 50'000'000,
      start + 50'000'000,  // the same time again
      start + 40'000'000,  // earlier than the one before
      start + 1'200'000'000,
  };
  int index = 0;
  for (int64_t pts : sent)
    EXPECT_TRUE(writer->appendVideo(movingFrame(PixelOrder::bgra, 64, 48, index++, pts)));
  // No end is given, so the track ends at the time of its last frame, 1.2 s, and that frame adds
  // no length of its own.
  writer->finish();

  const std::vector<double> times = test::packetTimes(settings.path, "video");
  const std::vector<double> expected = {0, 0.016667, 0.05, 1.2};
  ASSERT_EQ(times.size(), expected.size());
  for (std::size_t i = 0; i < times.size(); ++i) EXPECT_NEAR(times[i], expected[i], 1e-5) << i;
  // Readers see the track end at the last frame, also after the long pause before it.
  const nlohmann::json video = test::firstStream(test::ffprobe(settings.path, {"-show_streams"}), "video");
  EXPECT_NEAR(number(video["duration"]), 1.2, 1e-3);
}

TEST(MediaWriterTest, FitsFramesOfOtherSizesIntoThePicture) {
  const std::array<std::uint8_t, 3> red{220, 30, 30};
  // The width and height are those asked for in the settings, and the file's are what must come
  // out, rounded down to even. The frame's size differs from both where the fit is put to the
  // test.
  struct Case {
    const char* name;
    int width, height;  // of the picture
    int frameWidth, frameHeight;
    FrameFit fit;
    int fileWidth, fileHeight;
    bool barsAboveAndBelow;
  } cases[] = {
      {"odd sides rounded down", 321, 241, 321, 241, FrameFit::stretch, 320, 240, false},
      {"fitted into odd sides", 321, 241, 160, 40, FrameFit::resizeAspect, 320, 240, true},
      {"stretched", 320, 240, 160, 40, FrameFit::stretch, 320, 240, false},
      {"fitted", 320, 240, 160, 40, FrameFit::resizeAspect, 320, 240, true},
      {"fitted, larger", 320, 240, 1280, 320, FrameFit::resizeAspect, 320, 240, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    MediaWriterSettings settings = videoSettings(dir.file("fit.mp4"), c.width, c.height, 30);
    settings.video->fit = c.fit;
    auto writer = openMediaWriter(settings);
    writer->startSession(0);
    ASSERT_TRUE(writer->appendVideo(solidFrame(PixelOrder::rgba, c.frameWidth, c.frameHeight, red, 0)));
    writer->finish(kSecond / 30);  // a frame at the very end of the track would not be shown

    const std::vector<test::RgbPicture> pictures = test::decodePictures(settings.path);
    ASSERT_EQ(pictures.size(), 1u);
    const test::RgbPicture& picture = pictures[0];
    EXPECT_EQ(picture.width, c.fileWidth);
    EXPECT_EQ(picture.height, c.fileHeight);
    const auto centre = picture.at(picture.width / 2, picture.height / 2);
    EXPECT_NEAR(centre[0], red[0], 12);
    EXPECT_NEAR(centre[1], red[1], 12);
    // A 4:1 frame fitted into a 4:3 picture fills the middle 80 of its 240 rows.
    const auto top = picture.at(picture.width / 2, 10);
    // A frame of 160 x 40 is doubled and one of 1280 x 320 is quartered; both become 320 x 80 and
    // cover rows 80 to 159. Row 10 is therefore in the black bar and row 125 in the red, while a
    // stretched frame is red at row 10 too.
    if (c.barsAboveAndBelow) {
      EXPECT_LT(top[0], 12);
      EXPECT_NEAR(picture.at(picture.width / 2, 125)[0], red[0], 12);
    } else {
      EXPECT_NEAR(top[0], red[0], 12);
    }
  }
}

// 4:2:0 H.264 crops only in steps of two pixels, and players refuse 4:4:4: an odd side is rounded down
// to even, the frame's last column or row left out rather than scaled in.
TEST(MediaWriterTest, AnOddSideLosesItsLastColumnOrRowUnscaled) {
  const std::array<std::uint8_t, 3> red{220, 30, 30}, green{30, 200, 40}, blue{30, 40, 220};
  struct Case {
    int width, height;
    int fileWidth, fileHeight;
  } cases[] = {
      {321, 241, 320, 240}, {320, 241, 320, 240}, {321, 240, 320, 240}, {5, 3, 4, 2}, {320, 240, 320, 240}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.width << "x" << c.height);
    TempDir dir;
    MediaWriterSettings settings = videoSettings(dir.file("even.mp4"), c.width, c.height, 30);
    auto writer = openMediaWriter(settings);
    writer->startSession(0);
    // Red, with a green last column where the width is odd and a blue last row where the height is.
    std::vector<std::uint8_t> pixels(std::size_t(c.width) * c.height * 4);
    for (int y = 0; y < c.height; ++y) {
      for (int x = 0; x < c.width; ++x) {
        // The row is tested before the column, so where both sides are odd the corner pixel is
        // blue. For 5 x 3 the column x = 4 is green and the row y = 2 is blue, and the 4 x 2
        // pixels that must remain are all red.
        const auto& colour = y == c.height - 1 && c.height % 2 != 0 ? blue
                             : x == c.width - 1 && c.width % 2 != 0 ? green
                                                                    : red;
        std::uint8_t* p = &pixels[(std::size_t(y) * c.width + x) * 4];
        p[0] = colour[0], p[1] = colour[1], p[2] = colour[2], p[3] = 255;
      }
    }
    ASSERT_TRUE(writer->appendVideo(
        VideoFrame::copyOf(PixelOrder::rgba, pixels.data(), c.width, c.height, c.width * 4, 0)));
    writer->finish(kSecond / 30);

    const nlohmann::json video = test::firstStream(test::ffprobe(settings.path, {"-show_streams"}), "video");
    EXPECT_EQ(video["width"], c.fileWidth);
    EXPECT_EQ(video["height"], c.fileHeight);
    EXPECT_EQ(video["profile"], "High");
    EXPECT_EQ(video["pix_fmt"], "yuv420p");
    const std::vector<test::RgbPicture> pictures = test::decodePictures(settings.path);
    ASSERT_EQ(pictures.size(), 1u);
    const test::RgbPicture& picture = pictures[0];
    ASSERT_EQ(picture.width, c.fileWidth);
    ASSERT_EQ(picture.height, c.fileHeight);
    // With both sides even there is no marked column or row to look for, so this case checks only
    // the size and the format.
    if (c.width % 2 == 0 && c.height % 2 == 0) continue;
    // What is kept is red up to its edges: nothing of the green column or the blue row came in.
    for (const auto& [x, y] : {std::pair{c.fileWidth - 1, c.fileHeight / 2},
                               {c.fileWidth / 2, c.fileHeight - 1},
                               {c.fileWidth - 1, c.fileHeight - 1},
                               {0, 0}}) {
      const auto decoded = picture.at(x, y);
      // The tolerance allows for the codec but not for scaling: green mixed into the edge by just
      // a quarter would lower red from 220 by (220 - 30) / 4, about 47, twice what is allowed.
      EXPECT_NEAR(decoded[0], red[0], 24) << x << "," << y;
      EXPECT_NEAR(decoded[1], red[1], 24) << x << "," << y;
      EXPECT_NEAR(decoded[2], red[2], 24) << x << "," << y;
    }
  }
}

TEST(MediaWriterTest, ConvertsColoursInEitherByteOrder) {
  struct Case {
    PixelOrder order;
    bool bt709;
  } cases[] = {{PixelOrder::bgra, false},
               {PixelOrder::rgba, false},
               {PixelOrder::bgra, true},
               {PixelOrder::rgba, true}};
  // The saturated colours show a wrong matrix or exchanged channels. The grey has no colour
  // difference and shows a wrong range instead: 200 is stored as about 188 in the limited range of
  // video, and reading that as full range would miss by 12, more than the 8 allowed below.
  const std::array<std::uint8_t, 3> colours[] = {
      {230, 20, 20}, {20, 200, 40}, {30, 40, 220}, {200, 200, 200}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << (c.order == PixelOrder::bgra ? "bgra" : "rgba") << (c.bt709 ? " bt709" : ""));
    TempDir dir;
    MediaWriterSettings settings = videoSettings(dir.file("colour.mp4"), 64, 64, 10);
    settings.video->bt709 = c.bt709;
    auto writer = openMediaWriter(settings);
    writer->startSession(0);
    int index = 0;
    for (const auto& colour : colours) {
      ASSERT_TRUE(writer->appendVideo(solidFrame(c.order, 64, 64, colour, index++ * kSecond / 10)));
    }
    // The index is 4 by now, so the track ends at 400 ms and the last colour gets its 100 ms like
    // the others. Without that the last picture would have no length and might not be decoded.
    writer->finish(index * kSecond / 10);

    const std::vector<test::RgbPicture> pictures = test::decodePictures(settings.path);
    ASSERT_EQ(pictures.size(), std::size(colours));
    for (std::size_t i = 0; i < pictures.size(); ++i) {
      const auto decoded = pictures[i].at(32, 32);
      for (int channel = 0; channel < 3; ++channel)
        EXPECT_NEAR(decoded[channel], colours[i][channel], 8) << i;
    }
  }
}

// Four seconds at 1.5 Mbit/s come to about 750 kB, and the file may miss that rate by a fifth. The
// grain in the frames matters here: a plain gradient could be too cheap to use up the bits, and
// the rate would fall short whatever the rate control does.
TEST(MediaWriterTest, HitsTheAverageBitRate) {
  TempDir dir;
  MediaWriterSettings settings = videoSettings(dir.file("rate.mp4"), 640, 360, 30);
  settings.video->averageBitRate = 1'500'000;
  auto writer = openMediaWriter(settings);
  writer->startSession(0);
  for (int i = 0; i < 120; ++i) {
    ASSERT_TRUE(writer->appendVideo(movingFrame(PixelOrder::bgra, 640, 360, i, i * kSecond / 30)));
  }
  writer->finish(4 * kSecond);
  const nlohmann::json video = test::firstStream(test::ffprobe(settings.path, {"-show_streams"}), "video");
  EXPECT_NEAR(number(video["bit_rate"]), 1'500'000, 300'000);
}

TEST(MediaWriterTest, WritesTheSameBytesHoweverFastTheEncoderRunsAndWhereverFramesConvert) {
  TempDir dir;
  // The steady way is the yardstick. Stumbling delays the encoder by 20 ms at every fourth frame
  // so the queue fills up, and the two prepared ways convert the pictures before they are
  // appended, whole or in parts. None of this may reach the file, so anything that depends on
  // timing or differs between runs, such as a creation time, would break the comparison.
  enum class Way { steady, stumbling, preparedAhead, preparedInParts };
  auto write = [&](const std::string& name, Way way) {
    MediaWriterSettings settings = videoSettings(dir.file(name), 160, 120, 30);
    settings.video->frameReordering = true;
    settings.audio = AudioTrackSettings{};
    settings.videoQueueFrames = 3;
    // The hook keeps a reference to this counter, so it is declared ahead of the writer and is
    // destroyed after it.
    int taken = 0;
    if (way == Way::stumbling) {
      settings.onVideoDequeued = [&taken] {
        if (++taken % 4 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      };
    }
    auto writer = openMediaWriter(settings);
    writer->startSession(0);
    for (int i = 0; i < 30; ++i) {
      VideoFrame frame = movingFrame(PixelOrder::bgra, 160, 120, i, i * kSecond / 30);
      if (way == Way::preparedAhead) {
        // On another thread, as the export's composers do.
        std::async(std::launch::async, [&] { writer->prepareVideo(frame); }).wait();
        EXPECT_TRUE(frame.prepared);
      }
      if (way == Way::preparedInParts) {
        // Band by band, the second band in two, as a frame drawn in bands converts; the middle part
        // copied from an earlier conversion of the same picture.
        VideoFrame twin = movingFrame(PixelOrder::bgra, 160, 120, i, 0);
        writer->prepareVideo(twin);
        // The three rectangles cover the 160 x 120 picture once: 64 rows, then 56 rows split at
        // column 98 into 98 and 62. Their edges are all even, so no 2 x 2 block that shares its
        // colour in 4:2:0 is divided between two parts. The twin has another time stamp but the
        // same pixels, so the part copied from it must come out as if converted from the frame
        // itself.
        writer->prepareVideo(frame, PixelRect{0, 0, 160, 64}, nullptr);
        writer->prepareVideo(frame, PixelRect{0, 64, 98, 56}, twin.prepared.get());
        writer->prepareVideo(frame, PixelRect{98, 64, 62, 56}, nullptr);
        EXPECT_TRUE(frame.prepared);
      }
      writer->appendVideo(std::move(frame));
      // Three chunks go with each picture, 90 a second. A ninetieth of a second is 533.33 frames,
      // so each chunk of 533 falls a third of a frame short of the next one's time, and the writer
      // has to deal with such small gaps in the same way on every run.
      for (int j = 0; j < 3; ++j)
        writer->appendAudio(toneChunk((i * 3 + j) * kSecond / 90, (i * 3 + j) * 533, 533));
    }
    writer->finish(kSecond);
    std::ifstream file(settings.path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), {});
  };
  const std::string steady = write("steady.mp4", Way::steady);
  EXPECT_GT(steady.size(), 1000u);
  // The strings are compared inside EXPECT_TRUE, since EXPECT_EQ would print both whole binary
  // files on a mismatch. The size check before it makes sure that the files are not equal merely
  // by being empty.
  EXPECT_TRUE(steady == write("stumbling.mp4", Way::stumbling));
  EXPECT_TRUE(steady == write("prepared.mp4", Way::preparedAhead));
  EXPECT_TRUE(steady == write("parts.mp4", Way::preparedInParts));
}

// Frames copying part of themselves from a picture converted ahead (as an export's still stage around
// its screen), in buffers that the writer reuses: each shows what the picture holds there, also after
// frames that were converted there from their own pixels, and after the picture itself changed there.
TEST(MediaWriterTest, FramesCopiedFromAPictureShowWhatItHolds) {
  TempDir dir;
  const MediaWriterSettings settings = videoSettings(dir.file("copies.mp4"), 64, 32, 30);
  auto writer = openMediaWriter(settings);
  writer->startSession(0);
  using Colour = std::array<std::uint8_t, 3>;
  const Colour red{255, 0, 0}, blue{0, 0, 255}, green{0, 255, 0};
  VideoFrame still = solidFrame(PixelOrder::rgba, 64, 32, blue, 0);
  writer->prepareVideo(still);
  const PixelRect left{0, 0, 32, 32}, right{32, 0, 32, 32};
  std::vector<Colour> lefts;
  for (int i = 0; i < 30; ++i) {
    if (i == 15) {
      VideoFrame repaint = solidFrame(PixelOrder::rgba, 64, 32, green, 0);
      // The repaint shares the conversion of the still picture, so preparing its left half in
      // green overwrites what later frames copy from. Frames before 15 were given the blue before
      // this and must stay blue, even if the encoder has not reached them yet.
      repaint.prepared = still.prepared;
      writer->prepareVideo(repaint, left, nullptr);
    }
    VideoFrame frame = solidFrame(PixelOrder::rgba, 64, 32, red, i * kSecond / 30);
    // Every fourth frame converts its left half from its own red pixels, so that a reused buffer
    // can hold something other than the still picture. The left halves run blue, blue, blue, red
    // and so on; frame 15 is one of the red ones, so the first green is frame 16.
    const bool own = i % 4 == 3;
    writer->prepareVideo(frame, left, own ? nullptr : still.prepared.get());
    writer->prepareVideo(frame, right, nullptr);
    lefts.push_back(own ? red : i < 15 ? blue : green);
    writer->appendVideo(std::move(frame));
  }
  writer->finish(kSecond);
  const std::vector<test::RgbPicture> pictures = test::decodePictures(settings.path);
  ASSERT_EQ(pictures.size(), lefts.size());
  auto near = [](const std::uint8_t* got, const Colour& want) {
    for (int k = 0; k < 3; ++k)
      if (std::abs(got[k] - want[k]) > 40) return false;
    return true;
  };
  for (std::size_t i = 0; i < pictures.size(); ++i) {
    const test::RgbPicture& p = pictures[i];
    // The bytes are packed RGB, so row 16, column 16 starts at (16 * 64 + 16) * 3 = 3120. That is
    // the middle of the left half, and column 48 is the middle of the right half, both far from
    // the seam where the codec blends the colours.
    EXPECT_TRUE(near(&p.bytes[(16 * std::size_t(p.width) + 16) * 3], lefts[i])) << "frame " << i;
    EXPECT_TRUE(near(&p.bytes[(16 * std::size_t(p.width) + 48) * 3], red)) << "frame " << i;
  }
}

TEST(MediaWriterTest, RealTimeDropsFramesWhileTheEncoderIsBusy) {
  // The encoder is held on the first frame until the test lets it go.
  std::mutex mutex;
  std::condition_variable changed;
  bool busy = false, released = false;
  TempDir dir;
  MediaWriterSettings settings = videoSettings(dir.file("live.mp4"), 64, 48, 60);
  settings.realTime = true;
  settings.videoQueueFrames = 2;
  settings.onVideoDequeued = [&] {
    std::unique_lock lock(mutex);
    busy = true;
    changed.notify_all();
    changed.wait(lock, [&] { return released; });
  };
  auto writer = openMediaWriter(settings);
  writer->startSession(0);
  ASSERT_TRUE(writer->appendVideo(movingFrame(PixelOrder::bgra, 64, 48, 0, 0)));
  {
    std::unique_lock lock(mutex);
    // The first frame must have left the queue before more are appended. Otherwise it could still
    // fill one of the two places, and the count below would depend on how the threads ran.
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(60), [&] { return busy; }));
  }
  int taken = 0;
  for (int i = 1; i < 10; ++i)
    taken += writer->appendVideo(movingFrame(PixelOrder::bgra, 64, 48, i, i * kSecond / 60));
  // Frames 1 and 2 fill the queue and the seven after them are turned away at once, as a live
  // writer does not wait. Once released, finish still encodes the queued two, which makes three
  // packets with the frame that was held.
  EXPECT_EQ(taken, 2);
  EXPECT_FALSE(writer->readyForMoreVideo());
  {
    std::lock_guard lock(mutex);
    released = true;
  }
  changed.notify_all();
  writer->finish();
  EXPECT_EQ(test::packetTimes(settings.path, "video").size(), 3u);
}

// Frames 150 ms apart, which the encoder holds back by the dozen: a live writer that is fed one frame at
// a time hands them on through a fresh encoder (a key frame) once it has held one a second, but one that
// is behind (the next frame already queued) keeps its encoder, whose frames the next ones push out.
TEST(MediaWriterTest, ALiveWriterThatIsBehindKeepsItsEncoder) {
  for (const bool behind : {false, true}) {
    SCOPED_TRACE(behind ? "behind" : "fed one at a time");
    std::mutex mutex;
    std::condition_variable changed;
    int dequeued = 0;
    // Fed one at a time, the encoder is never held and the hook only counts. When behind, it is
    // held on the first frame until all 16 are queued, and the queue of 32 has room for them, so
    // none is dropped.
    bool released = !behind;
    TempDir dir;
    MediaWriterSettings settings = videoSettings(dir.file("live.mp4"), 64, 48, 60);
    settings.video->maxKeyFrameIntervalSeconds = 2;
    settings.video->keyFramesByTime = true;
    settings.realTime = true;
    settings.videoQueueFrames = 32;
    settings.onVideoDequeued = [&] {
      std::unique_lock lock(mutex);
      ++dequeued;
      changed.notify_all();
      changed.wait(lock, [&] { return released; });
    };
    auto writer = openMediaWriter(settings);
    writer->startSession(0);
    // The last frame follows closely: no gap before it.
    constexpr int kFrames = 16;
    for (int i = 0; i < kFrames; ++i) {
      // Frames 0 to 14 lie 150 ms apart, up to 2.1 s, and the last follows 50 ms later, at 2.15 s.
      const int64_t at =
          i + 1 < kFrames ? i * kSecond * 15 / 100 : (kFrames - 2) * kSecond * 15 / 100 + kSecond / 20;
      ASSERT_TRUE(writer->appendVideo(movingFrame(PixelOrder::bgra, 64, 48, i, at)));
      if (behind) continue;
      std::unique_lock lock(mutex);
      // Waiting until this frame has been taken means that the next one is never in the queue
      // already, which is what sets this case apart from being behind. The count can be compared
      // exactly, as nothing else is queued that could push it further.
      ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(60), [&] { return dequeued == i + 1; }));
    }
    {
      std::lock_guard lock(mutex);
      released = true;
    }
    changed.notify_all();
    writer->finish();
    const nlohmann::json packets =
        test::ffprobe(settings.path, {"-select_streams", "v:0", "-show_entries", "packet=pts_time,flags"});
    std::vector<double> keys;
    for (const auto& packet : packets["packets"]) {
      if (packet["flags"].get<std::string>().find('K') != std::string::npos)
        keys.push_back(std::round(std::stod(packet["pts_time"].get<std::string>()) * 100) / 100);
    }
    // Fed one at a time, the encoder is renewed at 1.05 s; behind, key frames come only as scheduled.
    const std::vector<double> expected =
        behind ? std::vector<double>{0, 2.1} : std::vector<double>{0, 1.05, 2.1};
    EXPECT_EQ(keys, expected);
  }
}

TEST(MediaWriterTest, AFrameDoesNotWaitBehindSoundQueuedAheadOfIt) {
  // The encoder is held on each frame until the test lets it go. While it holds the first, a full
  // queue of sound after the second frame's time and then that frame are appended: the frame comes
  // next, with the sound still queued.
  std::mutex mutex;
  std::condition_variable changed;
  int held = 0, released = 0;
  TempDir dir;
  MediaWriterSettings settings = videoSettings(dir.file("order.mp4"), 64, 48, 60);
  settings.audio = AudioTrackSettings{};
  settings.audioQueueChunks = 8;
  settings.onVideoDequeued = [&] {
    std::unique_lock lock(mutex);
    // Each frame takes a number and waits until that many releases have been given, so one release
    // lets exactly one frame go, even if it is given before the frame arrives.
    const int frame = ++held;
    changed.notify_all();
    changed.wait(lock, [&] { return released >= frame; });
  };
  const auto holding = [&](int frame) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(60), [&] { return held >= frame; });
  };
  const auto release = [&] {
    {
      std::lock_guard lock(mutex);
      ++released;
    }
    changed.notify_all();
  };
  auto writer = openMediaWriter(settings);
  writer->startSession(0);
  ASSERT_TRUE(writer->appendVideo(movingFrame(PixelOrder::bgra, 64, 48, 0, 0)));
  ASSERT_TRUE(holding(1));
  // The eight chunks fill the sound queue and start at 33 ms, after the second frame's 17 ms. They
  // are appended first, so a writer that went by order of arrival would take them before the
  // frame.
  for (int i = 0; i < 8; ++i)
    ASSERT_TRUE(writer->appendAudio(toneChunk(kSecond / 30 + i * kSecond / 100, i * 480, 480)));
  ASSERT_TRUE(writer->appendVideo(movingFrame(PixelOrder::bgra, 64, 48, 1, kSecond / 60)));
  EXPECT_FALSE(writer->readyForMoreAudio());
  release();
  ASSERT_TRUE(holding(2));
  // The encoder is held again, on the second frame, so the queue cannot change during this check.
  // It is still full, which shows that no chunk was taken between the two frames.
  EXPECT_FALSE(writer->readyForMoreAudio());
  release();
  writer->finish();
  EXPECT_EQ(test::packetTimes(settings.path, "video").size(), 2u);
  EXPECT_FALSE(test::packetTimes(settings.path, "audio").empty());
}

TEST(MediaWriterTest, RefusesBadSettingsAndSamplesClearly) {
  TempDir dir;
  // The settings are taken by value, so adding a sound track leaves the caller's copy as it was,
  // and `none` can be used again further down.
  auto withSound = [](MediaWriterSettings settings, int channels) {
    settings.audio = AudioTrackSettings{.channels = channels};
    return settings;
  };
  const MediaWriterSettings video = videoSettings(dir.file("bad.mp4"), 64, 48, 30);
  MediaWriterSettings none;
  none.path = dir.file("bad.mp4");
  MediaWriterSettings container = video;
  container.container = "nonsense";
  MediaWriterSettings preset = video;
  preset.video->preset = "warp";
  const struct Case {
    MediaWriterSettings settings;
    std::string message;
  } cases[] = {
      {none, "A media file needs a video or a sound track"},
      {videoSettings(dir.file("missing/bad.mp4"), 64, 48, 30),
       "Cannot create " + dir.file("missing/bad.mp4") + ": No such file or directory"},
      {container, "Unknown container format \"nonsense\""},
      {videoSettings(dir.file("bad.mp4"), 0, 48, 30), "Invalid video size 0 x 48"},
      {preset, "Unknown x264 preset \"warp\""},
      {withSound(none, 3), "Invalid channel count 3 for the sound track"},
  };
  for (const Case& c : cases) {
    try {
      openMediaWriter(c.settings);
      ADD_FAILURE() << "opened: " << c.message;
    } catch (const std::exception& error) {
      EXPECT_EQ(error.what(), c.message);
    }
    // Refused settings must leave no file behind, whether they are checked before it is created or
    // it is removed again. This also means that each case starts without a leftover of the one
    // before.
    EXPECT_FALSE(std::filesystem::exists(dir.file("bad.mp4"))) << c.message;
  }

  auto writer = openMediaWriter(video);
  writer->startSession(0);
  // Broken samples throw, while false is the answer for good frames that cannot be taken, as
  // before the session, in a full live queue or after the end.
  EXPECT_THROW(writer->appendVideo(VideoFrame{}), std::invalid_argument);
  EXPECT_THROW(writer->appendVideo(VideoFrame::copyOf(PixelOrder::rgba, nullptr, 64, 48, 256, 0)),
               std::invalid_argument);
  EXPECT_THROW(writer->appendAudio(toneChunk(0, 0, 480)), std::invalid_argument);  // no sound track

  auto sound = openMediaWriter(withSound(none, 2));
  sound->startSession(0);
  AudioChunk ragged = toneChunk(0, 0, 480);
  // 480 frames of two channels are 960 samples; with 959 the last frame lacks its right half, and
  // the chunk cannot be split into whole frames.
  ragged.samples.pop_back();
  EXPECT_THROW(sound->appendAudio(ragged), std::invalid_argument);
  EXPECT_THROW(sound->appendAudio(toneChunk(0, 0, 480, 12)), std::invalid_argument);
  EXPECT_THROW(sound->appendAudio(toneChunk(0, 0, 480, 2, 0)), std::invalid_argument);
}

TEST(MediaWriterTest, RemovesTheFileUnlessFinished) {
  TempDir dir;
  const std::string path = dir.file("file.mp4");
  {
    auto writer = openMediaWriter(videoSettings(path, 64, 48, 30));
    writer->startSession(0);
    writer->appendVideo(movingFrame(PixelOrder::bgra, 64, 48, 0, 0));
    EXPECT_TRUE(std::filesystem::exists(path));
  }
  EXPECT_FALSE(std::filesystem::exists(path)) << "dropped without finish";

  auto cancelled = openMediaWriter(videoSettings(path, 64, 48, 30));
  cancelled->cancel();
  EXPECT_FALSE(std::filesystem::exists(path)) << "cancelled";
  EXPECT_FALSE(cancelled->readyForMoreVideo());
  EXPECT_THROW(cancelled->finish(), std::logic_error);

  MediaWriterSettings kept = videoSettings(path, 64, 48, 30);
  kept.removeUnfinished = false;
  // The writer is a temporary, cancelled and then destroyed within this statement, so the check
  // that follows covers both ways of giving up a file.
  openMediaWriter(kept)->cancel();
  EXPECT_TRUE(std::filesystem::exists(path)) << "kept";

  // A recording that never saw a frame still finishes, and its file can be read.
  auto empty = openMediaWriter(videoSettings(path, 64, 48, 30));
  // No session was started, and an end time is given all the same. The file kept by the case
  // before is still at this path, so opening also has to replace an existing file.
  empty->finish(5 * kSecond);
  EXPECT_FALSE(empty->appendVideo(movingFrame(PixelOrder::bgra, 64, 48, 0, 0)));
  EXPECT_THROW(empty->finish(), std::logic_error);
  // The writer is destroyed before the file is read, which shows that only unfinished files are
  // removed.
  empty.reset();
  EXPECT_TRUE(test::packetTimes(path, "video").empty());
}

TEST(MediaWriterTest, CutsSoundAtTheStartAndTheEnd) {
  TempDir dir;
  MediaWriterSettings settings;
  settings.path = dir.file("cut.m4a");
  settings.container = "ipod";
  settings.audio = AudioTrackSettings{.channels = 2};
  auto writer = openMediaWriter(settings);
  writer->startSession(kSecond);
  // From half a second before the start to a second past the end.
  for (int i = 0; i < 350; ++i) {
    // Of the 350 chunks the first 50 lie before the start at 1 s, 200 lie inside and the last 100
    // lie past the end at 3 s. All are accepted, since the end is not known until finish.
    ASSERT_TRUE(writer->appendAudio(toneChunk(kSecond / 2 + i * kSecond / 100, i * 480, 480)));
  }
  writer->finish(3 * kSecond);

  const nlohmann::json audio = test::firstStream(test::ffprobe(settings.path, {"-show_streams"}), "audio");
  EXPECT_NEAR(number(audio["duration"]), 2.0, 1e-3);
  // ffmpeg decodes the whole of the last encoder frame; players stop at the track's end.
  const std::vector<float> sound = test::decodeSound(settings.path);
  EXPECT_GE(sound.size(), 2u * 96000);
  // AAC frames hold 1024 samples a channel, and 96000 is 93.75 of them, so the decoded sound may
  // run past the end by less than one such frame.
  EXPECT_LT(sound.size(), 2u * (96000 + 1024));
  // A sine of amplitude 0.4 has an rms of about 0.28. The limit leaves room for the codec's loss,
  // but silence at the start would pull the value below it.
  EXPECT_GT(test::rms(sound, 2, 0, 0, 480), 0.2);  // the sound begins at once
}

// The expected values are the smallest multiple of the rate that is at least 90000, so each frame
// lasts a whole number of ticks. 90000 / 7 is not whole, but 7 * 12858 = 90006 is the next
// multiple; 96000 exceeds 90000 and stands for itself. A rate of 0 gives plain 90000.
TEST(MediaWriterTest, TimescaleKeepsConstantRatesExact) {
  const struct Case {
    int fps, timescale;
  } cases[] = {{0, 90000}, {24, 90000},  {25, 90000},   {30, 90000},   {60, 90000},
               {7, 90006}, {144, 90000}, {1000, 90000}, {96000, 96000}};
  for (const Case& c : cases) EXPECT_EQ(VideoEncoder::timescale(c.fps), c.timescale) << c.fps;
}

}  // namespace
}  // namespace muvra::platform
