/*
 * Runs a short generated film through the libav handles in three ways: pictures decoded and
 * converted to RGB, sound decoded, resampled and queued in a FIFO, and the audio stream copied
 * undecoded into a file of its own. Both decoding passes go through decodeStream, which lends each
 * frame to a callback. A last test checks how libav's error codes turn into exceptions and
 * messages.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "platform/MediaProbe.hpp"
#include "platform/media/AvError.hpp"
#include "platform/media/AvHandles.hpp"
#include "platform/media/MediaStreams.hpp"
#include "support/MediaFixtures.hpp"

namespace muvra::platform {
namespace {

// Feeds every packet of one stream to its decoder, drains it, and hands each frame on.
int decodeStream(AVFormatContext& input, const AVStream& stream,
                 const std::function<void(AVFrame&)>& onFrame) {
  CodecContext decoder = openDecoder(stream);
  Packet packet = allocPacket();
  Frame frame = allocFrame();
  int frames = 0;
  // Takes out frames until the decoder wants more input (EAGAIN) or, after the flush, has no more
  // (EOF). Neither is an error, so both are tested before avCheck would throw.
  auto drain = [&] {
    for (;;) {
      int result = avcodec_receive_frame(decoder.get(), frame.get());
      if (result == AVERROR(EAGAIN) || result == AVERROR_EOF) return;
      avCheck(result, "decode");
      ++frames;
      // The frame is only lent: it is emptied and used again for the next picture or sound, so a
      // callback has to copy what it wants to keep.
      onFrame(*frame);
      av_frame_unref(frame.get());
    }
  };
  for (;;) {
    int result = av_read_frame(&input, packet.get());
    if (result == AVERROR_EOF) break;
    avCheck(result, "read");
    if (packet->stream_index == stream.index)
      avCheck(avcodec_send_packet(decoder.get(), packet.get()), "send");
    // av_read_frame does not release what the packet held before, so packets of the other streams
    // are released here too.
    av_packet_unref(packet.get());
    drain();
  }
  // A null packet starts the flush. Without it the frames the decoder still holds back would be
  // missing from the count.
  avCheck(avcodec_send_packet(decoder.get(), nullptr));
  drain();
  return frames;
}

TEST(AvHandlesTest, DecodesConvertsAndRemuxesAFile) {
  test::TempDir dir;
  std::string source = test::makeVideoWithSound(dir, "av.mp4", 320, 240, 2);

  {
    // Every picture, converted to RGB: testsrc is black near its top left corner, white near the top right.
    InputFormat input = openInput(source);
    const AVStream& video = *firstVideoStream(*input);
    ScaleContext scaler;
    Frame rgb = allocVideoFrame(320, 240, AV_PIX_FMT_RGB24);
    int frames = decodeStream(*input, video, [&](AVFrame& frame) {
      // Made at the first frame, whose own size and pixel format say what to convert from.
      if (!scaler) {
        scaler = makeScaler(frame.width, frame.height, static_cast<AVPixelFormat>(frame.format), 320, 240,
                            AV_PIX_FMT_RGB24);
      }
      avCheck(sws_scale_frame(scaler.get(), rgb.get(), &frame));
    });
    // Two seconds at 25 frames a second.
    EXPECT_EQ(frames, 50);
    // Rows may be padded, so a row starts at a multiple of linesize and not of 320 * 3.
    auto red = [&](int x, int y) { return rgb->data[0][y * rgb->linesize[0] + x * 3]; };
    EXPECT_LT(red(5, 5), 50);
    EXPECT_GT(red(314, 5), 200);
  }

  {
    // All the sound, as mono floats at another rate, through a FIFO of whole frames.
    InputFormat input = openInput(source);
    const AVStream& audio = *firstAudioStream(*input);
    AVChannelLayout mono = AV_CHANNEL_LAYOUT_MONO;
    ResampleContext resampler;
    // 1024 samples is only the room at the start; av_audio_fifo_write enlarges the FIFO when more
    // come in.
    AudioFifo fifo = makeAudioFifo(AV_SAMPLE_FMT_FLT, 1, 1024);
    double peak = 0;
    decodeStream(*input, audio, [&](AVFrame& frame) {
      if (!resampler) {
        resampler = makeResampler(frame.ch_layout, static_cast<AVSampleFormat>(frame.format),
                                  frame.sample_rate, mono, AV_SAMPLE_FMT_FLT, 44100);
      }
      // swr_get_out_samples gives an upper bound. What swr_convert returns is the true count, and
      // only that many samples are measured and queued.
      Frame converted = allocAudioFrame(AV_SAMPLE_FMT_FLT, mono, 44100,
                                        swr_get_out_samples(resampler.get(), frame.nb_samples));
      int samples = avCheck(swr_convert(resampler.get(), converted->data, converted->nb_samples,
                                        const_cast<const uint8_t**>(frame.extended_data), frame.nb_samples));
      const float* values = reinterpret_cast<const float*>(converted->data[0]);
      for (int i = 0; i < samples; ++i) peak = std::max(peak, std::abs(double(values[i])));
      avCheck(av_audio_fifo_write(fifo.get(), reinterpret_cast<void**>(converted->data), samples));
    });
    // Two seconds at 44.1 kHz are 88200 samples. The margin is needed because the resampler is not
    // flushed and may keep a few samples to itself.
    EXPECT_NEAR(av_audio_fifo_size(fifo.get()), 2 * 44100, 512);
    EXPECT_GT(peak, 0.05);
  }

  {
    // The audio stream copied into an .m4a of its own.
    std::string copy = dir.file("copy.m4a");
    {
      InputFormat input = openInput(source);
      const AVStream& audio = *firstAudioStream(*input);
      OutputFormat output = openOutput(copy, "ipod");
      AVStream* stream = avCheckNotNull(avformat_new_stream(output.get(), nullptr));
      avCheck(avcodec_parameters_copy(stream->codecpar, audio.codecpar));
      // The source container's codec tag may not suit the new one; zero lets the muxer choose its
      // own.
      stream->codecpar->codec_tag = 0;
      stream->time_base = audio.time_base;
      avCheck(avformat_write_header(output.get(), nullptr));
      Packet packet = allocPacket();
      while (av_read_frame(input.get(), packet.get()) >= 0) {
        if (packet->stream_index == audio.index) {
          // Writing the header may have changed the stream's time base, so it is read from the
          // stream here and not taken to be the one set above.
          av_packet_rescale_ts(packet.get(), audio.time_base, stream->time_base);
          // The copy has a single stream, whatever index the audio had in the source.
          packet->stream_index = 0;
          // This takes over the packet's data and leaves the packet blank, so the release below
          // does nothing more for packets that were written.
          avCheck(av_interleaved_write_frame(output.get(), packet.get()));
        }
        av_packet_unref(packet.get());
      }
      // An MPEG-4 file gets its index with the trailer; without it the copy could not be probed.
      avCheck(av_write_trailer(output.get()));
    }
    MediaFileFacts facts = probeMediaFile(copy);
    EXPECT_FALSE(facts.video);
    ASSERT_TRUE(facts.audio);
    EXPECT_NEAR(facts.durationSeconds, 2, 0.05);
  }
}

TEST(AvHandlesTest, ErrorsCarryLibavReasons) {
  EXPECT_EQ(averror(AVERROR(ENOENT)), "No such file or directory");
  EXPECT_EQ(averror(AVERROR_INVALIDDATA), "Invalid data found when processing input");
  try {
    avCheck(AVERROR(EACCES), "open the file");
    ADD_FAILURE() << "no error";
  } catch (const AvError& error) {
    EXPECT_EQ(error.code(), AVERROR(EACCES));
    EXPECT_STREQ(error.what(), "open the file: Permission denied");
  }
  // Results that are not errors pass through, which is what lets a call's sample count be used
  // straight from avCheck.
  EXPECT_EQ(avCheck(3), 3);
  EXPECT_THROW(openOutput("/nonexistent-folder/out.mp4"), AvError);
  EXPECT_THROW(allocEncoder("no-such-encoder"), AvError);
}

}  // namespace
}  // namespace muvra::platform
