#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "export/SourceTimeline.hpp"
#include "jobs/ThumbGrid.hpp"
#include "platform/VideoPackets.hpp"

namespace muvra {

// The thumbnails of one recorded piece at a list of media times, from one forward read of its video
// file in compressed form, grouped into GOPs (a key frame and the frames after it up to the next). Every
// GOP that holds requested times is decoded only up to the last frame it must show, and GOPs are decoded
// side by side on worker threads; a short GOP (key to key at most 600 ms) with no exact-decode time near
// it, whose key frame looks like the next one, is answered from its key frame alone, so that static
// stretches cost one decode per GOP.
//
// A request gets the last frame shown at or before its time within the GOP that holds it: a GOP takes
// every remaining request earlier than the next key frame (the last GOP all the rest), so a request
// before the first key frame read gets that key frame, and one past the end the last frame.
//
// One scanner serves one scan() call on one thread; the decoding threads are its own and end with the
// call.
class PieceScan {
 public:
  using ReaderFactory = std::function<std::unique_ptr<platform::VideoPacketReader>(const std::string& path)>;

  static constexpr double maxShortcutSpanMs = 600.0;
  static constexpr double decodeLookBackMs = 400.0;
  static constexpr int bufferedGops = 6;

  // `decodeAtMs`: media times of the piece that must be decoded exactly (no key-frame shortcut near
  // them). `threads`: the GOPs decoded at once, one decoder each; 0: one per core it may use. The
  // thumbnails are the same whatever the number.
  PieceScan(SourcePiece piece, ThumbGrid grid, std::vector<double> decodeAtMs,
            ReaderFactory openReader = platform::openVideoPacketReader, int threads = 0);
  ~PieceScan();
  PieceScan(const PieceScan&) = delete;
  PieceScan& operator=(const PieceScan&) = delete;

  // One thumbnail per requested media time (ascending, milliseconds), in request order; none where no
  // frame could be had. An empty list opens nothing. Throws ExportFailure: MediaInfo::read's text, "No
  // video track in <path>", the reader's reason ("Cannot read <path>", "Reading failed"), "Cannot
  // decode <path> (<status>)", "The video format changes inside <path>".
  std::vector<std::optional<Thumbnail>> scan(const std::vector<double>& times);

  // Two thumbnails are alike when at most length × 3 / 1000 of their bytes differ by more than 24.
  static bool similar(const Thumbnail& a, const Thumbnail& b);

  // What the last scan decoded, for those who check that it skips what it may.
  struct Counts {
    std::int64_t keyDecodes = 0;    // key frames decoded on their own, for the shortcut
    std::int64_t frameDecodes = 0;  // samples decoded for exact frames
    std::int64_t gops = 0;          // GOPs read
  };
  Counts counts() const;

 private:
  struct Gop;
  struct Origin;
  struct Work;
  class Workers;

  void resolve(Gop& gop, double nextKeyMs, bool last, Work& work);
  void decodeKey(const Gop& gop, Work& work);
  void startWorkers(const platform::VideoPacket& packet, Work& work);
  ThumbSampler& sampler(int width, int height);
  Thumbnail thumbnail(const platform::VideoPicture& picture);
  std::vector<std::optional<Thumbnail>> collect(const std::vector<std::optional<Origin>>& origins);

  SourcePiece piece_;
  ThumbGrid grid_;
  std::vector<double> decodeAtMs_;
  ReaderFactory openReader_;
  int threads_;
  Orientation orientation_ = Orientation::up;

  std::mutex lock_;  // guards the maps and the samplers, which the decoding threads fill
  std::map<std::int64_t, Thumbnail> keyThumbs_;
  std::map<std::int64_t, Thumbnail> frameThumbs_;
  std::deque<ThumbSampler> samplers_;  // kept in place: users sample outside the lock

  std::atomic<std::int64_t> keyDecodes_ = 0;
  std::atomic<std::int64_t> frameDecodes_ = 0;
  std::int64_t gops_ = 0;
};

}  // namespace muvra
