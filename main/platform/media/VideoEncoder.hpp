#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <optional>

#include "platform/MediaWriter.hpp"
#include "platform/image/FramePool.hpp"
#include "platform/media/AvHandles.hpp"
#include "platform/media/CopiedAreas.hpp"
#include "platform/media/PacketMuxer.hpp"

namespace muvra::platform {

// The H.264 track of a media writer: converts frames to 4:2:0 (swscale where they need scaling) and
// encodes them with libx264 (High) at their own times. Used by the writer's encoding thread only.
class VideoEncoder {
 public:
  // Adds the stream to a muxer whose header is not yet written and opens the encoder. Throws AvError
  // or std::invalid_argument.
  VideoEncoder(AVFormatContext& output, const VideoTrackSettings& settings);

  // Encodes a frame at its time after `startNs`. A frame before the start, or not later than the one
  // before, is skipped (false). `behind`: frames came faster than they were encoded, so a gap before
  // this one is the encoder's and not the content's (see holdsOldFrames).
  bool encode(const VideoFrame& frame, int64_t startNs, PacketMuxer& muxer, bool behind = false);

  // Does encode()'s conversion of a frame of the picture's size in 4:2:0 ahead, on any thread (several
  // at once), and attaches the result to the frame; other frames are left to encode(). Only `area` of
  // the frame (even corners and sides, within the picture) is converted, or copied from `same`, a frame
  // prepared before whose area holds the same pixels (it stays, unchanged, while frames are prepared
  // from it); the first area made attaches the converted frame, which later areas add to.
  void prepare(VideoFrame& frame, const PixelRect& area, const PreparedVideo* same) const;
  // The same for a 4:2:0 picture stretched over the frame, scaled from its planes into `area` (within its
  // landing); false, with nothing done, where its matrix is not the track's, or the frame is not of the
  // picture's size.
  bool prepareStretched(VideoFrame& frame, const PixelRect& area, const StretchedYuv420& source) const;

  // Drains the encoder; the last frame lasts until `endNs` when that is later, else it ends the track.
  void finish(std::optional<int64_t> endNs, int64_t startNs, PacketMuxer& muxer);

  // The time base of the track: 1/90000 when a frame at the expected rate is a whole number of ticks
  // (24, 25, 30, 50, 60, ...), else the multiple of the rate nearest above 90000, so that constant-rate
  // frames keep exact times and captured ones a resolution of about 11 µs.
  static int timescale(int expectedFrameRate);

 private:
  struct ScalerKey {
    int width = 0, height = 0;
    AVPixelFormat format = AV_PIX_FMT_NONE;
    bool operator==(const ScalerKey&) const = default;
  };
  struct Placement {
    int x = 0, y = 0, width = 0, height = 0;
    bool operator==(const Placement&) const = default;
  };

  // Throws std::invalid_argument for an area off the 2 x 2 grid or outside the picture.
  void checkPreparedArea(const PixelRect& area) const;
  // Attaches a converted picture to the frame when it has none.
  void startPrepared(VideoFrame& frame) const;
  // The picture to send for `frame`: the own picture, converted into, or a prepared frame's planes.
  AVFrame& convert(const VideoFrame& frame);
  // Whether frames come seldom and one sent a while before `pts` is still inside the encoder.
  bool holdsOldFrames(int64_t pts) const;
  // Ends the encoder's stream, handing on every frame it held but the last (whose duration waits for
  // its successor).
  void drain(PacketMuxer& muxer);
  // A new encoder with the settings of the current one.
  CodecContext reopened() const;
  void receivePackets();
  void releasePackets(PacketMuxer& muxer, std::optional<int64_t> lastDuration);
  int64_t successorOf(int64_t pts) const;

  VideoTrackSettings settings_;
  int width_;  // the picture: the settings' size, rounded down to even
  int height_;
  AVRational timeBase_;
  AVStream* stream_;
  CodecContext codec_;
  Frame picture_;
  mutable FramePool preparedBuffers_;  // the planes of prepared frames, one after another
  mutable CopiedAreas copiedAreas_;    // what they hold from the frames that others copy from
  mutable std::atomic<std::uint64_t> preparedCount_{0};
  Frame preparedView_;  // a prepared frame's planes as a picture, lent to the encoder
  Packet packet_;
  ScaleContext scaler_;
  Frame sourceView_;  // the captured pixels and the picture's target area, as frames for swscale
  Frame targetView_;
  ScalerKey scalerKey_;
  Placement placement_;
  std::optional<int64_t> lastPts_;
  int64_t keyInterval_ = 0;  // in the time base; 0 when key frames are left to the encoder
  std::optional<int64_t> lastKeyPts_;
  std::optional<int64_t> lastReceivedPts_;  // of the latest packet the encoder gave
  AvDictionary openOptions_;                // for reopening, with key frames by time
  // Recent frame times, for the packets' durations; the encoder holds back far fewer frames.
  std::deque<int64_t> recentPts_;
  // Encoded packets in decoding order, kept until their frame's successor is known: the last frame's
  // duration is decided by finish.
  std::deque<Packet> pending_;
};

}  // namespace muvra::platform
