#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>

#include "platform/MediaWriter.hpp"
#include "platform/media/AudioEncoder.hpp"
#include "platform/media/AvHandles.hpp"
#include "platform/media/PacketMuxer.hpp"
#include "platform/media/VideoEncoder.hpp"

namespace muvra::platform {

// The media writer on libavformat. Appends queue the samples; one thread of the writer's own converts,
// encodes and muxes them, each track's in the order they came. finish drains the queue, the encoders
// and the muxer on the calling thread once that thread has stopped.
class FfmpegMediaWriter final : public MediaWriter {
 public:
  // Creates the file and writes its header; throws std::runtime_error (a bad setting:
  // std::invalid_argument) and leaves no file behind.
  explicit FfmpegMediaWriter(const MediaWriterSettings& settings);
  ~FfmpegMediaWriter() override;
  FfmpegMediaWriter(const FfmpegMediaWriter&) = delete;
  FfmpegMediaWriter& operator=(const FfmpegMediaWriter&) = delete;

  void startSession(int64_t atNs) override;
  bool readyForMoreVideo() const override;
  bool appendVideo(VideoFrame frame) override;
  using MediaWriter::prepareVideo;
  void prepareVideo(VideoFrame& frame, const PixelRect& area, const PreparedVideo* same) const override;
  bool prepareVideoStretched(VideoFrame& frame, const PixelRect& area,
                             const StretchedYuv420& source) const override;
  bool readyForMoreAudio() const override;
  bool appendAudio(AudioChunk chunk) override;
  void finish(std::optional<int64_t> endNs) override;
  void cancel() override;
  std::optional<std::string> failure() const override;

 private:
  enum class State { writing, draining, finished, abandoned };
  using Job = std::variant<VideoFrame, AudioChunk>;

  // Waits for room unless in real time, then queues; false when the job is not taken.
  bool enqueue(Job job, bool video, std::unique_lock<std::mutex>& lock);
  bool takesSamples() const;  // with the lock held
  // With the lock held, jobs queued: each track's first, and of the two the earlier, so that a frame
  // never waits behind sound queued far ahead of it (the muxer puts them in time order anyway).
  std::deque<Job>::iterator nextJob();
  void run();
  // `behind`: a live writer has more frames waiting, or turned some away, since the one before.
  void encode(const Job& job, int64_t startNs, bool behind);
  void fail(const std::string& reason);
  void abandon();
  // Gives a fragmented file its plain index; a failure is logged and leaves the fragments.
  void index();

  MediaWriterSettings settings_;
  OutputFormat output_;
  std::unique_ptr<PacketMuxer> muxer_;
  std::unique_ptr<VideoEncoder> video_;
  std::unique_ptr<AudioEncoder> audio_;

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  State state_ = State::writing;
  std::optional<int64_t> startNs_;
  std::optional<std::string> failure_;
  std::deque<Job> jobs_;
  int videoQueued_ = 0;
  mutable bool videoRefused_ = false;  // in real time, since the last frame taken
  int audioQueued_ = 0;
  std::thread worker_;
};

}  // namespace muvra::platform
