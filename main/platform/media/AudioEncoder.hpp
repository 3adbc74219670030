#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "platform/MediaWriter.hpp"
#include "platform/media/AudioPlacement.hpp"
#include "platform/media/AvHandles.hpp"
#include "platform/media/PacketMuxer.hpp"

namespace muvra::platform {

// The AAC track of a media writer: places chunks on the track by their times, converts them to the
// track's rate and channels with swresample, and encodes whole encoder frames from a FIFO. Used by the
// writer's encoding thread only.
class AudioEncoder {
 public:
  static constexpr int kSampleRate = 48000;

  // Adds the stream to a muxer whose header is not yet written and opens the encoder. Throws AvError
  // or std::invalid_argument.
  AudioEncoder(AVFormatContext& output, const AudioTrackSettings& settings);

  // The track starts at `startNs`, the same for every call.
  void encode(const AudioChunk& chunk, int64_t startNs, PacketMuxer& muxer);

  // Encodes what is left, cut at `endNs` when given, and drains the encoder. The encoder runs a second
  // behind the sound it was given, so sound appended up to that far past the end is cut to the sample.
  void finish(std::optional<int64_t> endNs, int64_t startNs, PacketMuxer& muxer);

 private:
  void convert(const float* samples, int64_t frames);
  void convertSilence(int64_t frames);
  void flushResampler();
  void storeConverted(int frames);
  void encodeFrames(PacketMuxer& muxer, std::optional<int64_t> limit, bool last);
  void receivePackets(PacketMuxer& muxer);

  AudioTrackSettings settings_;
  AVStream* stream_;
  CodecContext codec_;
  AudioFifo fifo_;
  Frame frame_;
  Packet packet_;
  ResampleContext resampler_;
  int inputChannels_ = 0;
  int inputRate_ = 0;
  std::optional<AudioPlacement> placement_;
  std::vector<std::vector<float>> planes_;  // converted sound on its way into the FIFO
  std::vector<float> silence_;
  int64_t samplesSent_ = 0;  // at the track's rate
};

}  // namespace muvra::platform
