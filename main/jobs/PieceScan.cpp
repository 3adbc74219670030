/*
 * Finds a thumbnail for each requested time of one piece while decoding as little as it can. The
 * calling thread reads compressed packets and gathers them into GOPs, each opened by a key frame,
 * then resolves these in order. A short GOP whose own key frame and the next one look alike is
 * answered by its key thumbnail; otherwise its samples are decoded up to the last frame wanted.
 * Worker threads do the decoding and fill the two thumbnail maps under lock_, while the calling
 * thread notes in `origins` where each answer will be found. Once the workers are done, collect()
 * looks the answers up.
 */
#include "jobs/PieceScan.hpp"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <exception>
#include <set>
#include <thread>
#include <utility>

#include "base/ExportFailure.hpp"
#include "platform/Cores.hpp"
#include "services/MediaInfo.hpp"

namespace muvra {

namespace {

constexpr int kChangedLevel = 24;  // the activity job's pixel threshold

// Whole microseconds serve as map keys, so that a packet's time and its decoded picture's time
// meet despite small differences in floating point: 33.3333 ms becomes 33333.
std::int64_t microseconds(double ms) { return std::llround(ms * 1000); }

double millisecondsOf(const platform::MediaTime& time) {
  return time.timescale > 0 ? double(time.value) * 1000 / time.timescale : 0;
}

}  // namespace

// A key frame and the samples read after it, up to the next key frame. `index` is the key frame's
// place in Work::keyTimes.
struct PieceScan::Gop {
  std::int64_t index = 0;
  double keyMs = 0;
  std::vector<platform::VideoPacket> samples;  // decoding order, the key frame first
  bool shortcut = false;  // short, with no exact-decode time near it: may be answered by its key frame
};

// Where the answer to one requested time will be found. It is noted before the decoding has
// finished, so it names a map entry instead of holding a thumbnail.
struct PieceScan::Origin {
  bool key = false;  // the key thumbnail of `gop`, else the frame thumbnail at `us`
  std::int64_t gop = 0;
  std::int64_t us = 0;
};

// The decoding threads, one session each. Tasks queue up to twice the thread count; submit() waits for
// room, which bounds the compressed samples held. The first failure stops the rest.
class PieceScan::Workers {
 public:
  using Task = std::function<void(platform::VideoPacketDecoder&)>;

  explicit Workers(std::vector<std::unique_ptr<platform::VideoPacketDecoder>> decoders)
      : decoders_(std::move(decoders)) {
    // The threads start in the constructor's body because they use the mutex and queue, which are
    // declared after threads_ and must exist first. They refer to elements of decoders_, which
    // must therefore not be resized.
    for (auto& decoder : decoders_) threads_.emplace_back([this, &decoder] { run(*decoder); });
  }

  // Tasks still queued are dropped; running ones are finished before the join returns.
  ~Workers() {
    {
      std::lock_guard guard(mutex_);
      stopping_ = true;
    }
    changed_.notify_all();
    for (std::thread& thread : threads_) thread.join();
  }

  // With 4 threads, 8 tasks may wait. After a failure the task is dropped without a word, and the
  // caller learns of it from rethrowFailure() or wait().
  void submit(Task task) {
    std::unique_lock guard(mutex_);
    changed_.wait(guard, [this] { return failure_ || queue_.size() < 2 * threads_.size(); });
    if (failure_) return;
    queue_.push_back(std::move(task));
    changed_.notify_all();
  }

  // Waits for every task, then rethrows the first failure.
  void wait() {
    std::unique_lock guard(mutex_);
    changed_.wait(guard, [this] { return failure_ || (queue_.empty() && running_ == 0); });
    if (failure_) {
      // Tasks already running use the scan's data, so they must end before the exception leaves.
      changed_.wait(guard, [this] { return running_ == 0; });
      std::rethrow_exception(failure_);
    }
  }

  void rethrowFailure() {
    std::lock_guard guard(mutex_);
    if (failure_) std::rethrow_exception(failure_);
  }

  void markKey(std::int64_t gop) {
    std::lock_guard guard(mutex_);
    keysDone_.insert(gop);
    changed_.notify_all();
  }

  // Waits until both key frames are decoded (or tried); false after a failure.
  bool waitKeys(std::int64_t a, std::int64_t b) {
    // Both key frames must have been handed to decodeKey() before, or this would wait for a mark
    // that doesn't come.
    std::unique_lock guard(mutex_);
    changed_.wait(guard, [&] { return failure_ || (keysDone_.contains(a) && keysDone_.contains(b)); });
    return !failure_;
  }

 private:
  void run(platform::VideoPacketDecoder& decoder) {
    std::unique_lock guard(mutex_);
    for (;;) {
      changed_.wait(guard, [this] { return stopping_ || !queue_.empty(); });
      if (stopping_) return;
      Task task = std::move(queue_.front());
      queue_.pop_front();
      ++running_;
      changed_.notify_all();
      // Tasks run without the lock, both to run side by side and because markKey() takes this same
      // mutex.
      guard.unlock();
      std::exception_ptr failed;
      try {
        task(decoder);
      } catch (...) {
        failed = std::current_exception();
      }
      guard.lock();
      --running_;
      // Only the first failure is kept. Clearing the queue lets the other threads go idle, and the
      // notification wakes whoever waits for room, keys or the end.
      if (failed && !failure_) {
        failure_ = failed;
        queue_.clear();
      }
      changed_.notify_all();
    }
  }

  std::vector<std::unique_ptr<platform::VideoPacketDecoder>> decoders_;
  std::vector<std::thread> threads_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Task> queue_;
  std::size_t running_ = 0;
  bool stopping_ = false;
  std::exception_ptr failure_;
  std::set<std::int64_t> keysDone_;
};

struct PieceScan::Work {
  const std::vector<double>& times;
  std::vector<std::optional<Origin>> origins;
  // The first requested time not yet given to a GOP.
  std::size_t cursor = 0;
  std::vector<double> keyTimes;
  std::unique_ptr<platform::VideoPacketReader> reader;
  std::unique_ptr<Workers> workers;
  int format = 0;
  // A key frame can bound two short GOPs; this set keeps it from being decoded twice.
  std::set<std::int64_t> keysAsked;

  explicit Work(const std::vector<double>& requested) : times(requested), origins(requested.size()) {}
};

PieceScan::PieceScan(SourcePiece piece, ThumbGrid grid, std::vector<double> decodeAtMs,
                     ReaderFactory openReader, int threads)
    : piece_(std::move(piece)),
      grid_(grid),
      decodeAtMs_(std::move(decodeAtMs)),
      openReader_(std::move(openReader)),
      threads_(threads > 0 ? threads : platform::usableCores()) {
  // scan() searches these times by bisection.
  std::sort(decodeAtMs_.begin(), decodeAtMs_.end());
}

PieceScan::~PieceScan() = default;

// Counts the bytes that differ by more than the threshold and allows 3 in 1000, rounded down: 6 of
// 2304, and none below 334 bytes.
bool PieceScan::similar(const Thumbnail& a, const Thumbnail& b) {
  const std::size_t length = std::min(a.size(), b.size());
  std::size_t differing = 0;
  for (std::size_t i = 0; i < length; ++i) {
    if (std::abs(int(a[i]) - int(b[i])) > kChangedLevel) ++differing;
  }
  return differing <= a.size() * 3 / 1000;
}

PieceScan::Counts PieceScan::counts() const { return {keyDecodes_.load(), frameDecodes_.load(), gops_}; }

// The times must ascend: the first sets where reading starts, the last where it stops, and
// resolve() walks them once. The result has one entry per time, empty where no picture was
// obtained.
std::vector<std::optional<Thumbnail>> PieceScan::scan(const std::vector<double>& times) {
  if (times.empty()) return {};
  const std::string& path = piece_.path;
  const MediaInfo info = MediaInfo::read(path);
  if (!info.video) throw ExportFailure("No video track in " + path);
  orientation_ = orientation(info.transform);

  Work work(times);
  try {
    work.reader = openReader_(path);
    work.reader->start(std::max(times.front(), 0.0));
  } catch (const ExportFailure&) {
    throw;
  } catch (const std::exception& error) {
    throw ExportFailure(reasonOr(error, "Cannot read " + path));
  }

  std::deque<Gop> closed;
  std::optional<Gop> current;
  // The workers go before the GOPs whose samples they may still hold.
  struct StopWorkers {
    Work& work;
    ~StopWorkers() { work.workers.reset(); }
  } stopWorkers{work};

  for (;;) {
    // submit() doesn't report failures, so they are picked up here before more is read.
    if (work.workers) work.workers->rethrowFailure();
    std::optional<platform::VideoPacket> packet;
    try {
      packet = work.reader->next();
    } catch (const std::exception& error) {
      throw ExportFailure(reasonOr(error, "Reading failed"));
    }
    if (!packet) break;
    if (packet->size == 0 || !std::isfinite(packet->ms)) continue;
    const double t = packet->ms;
    // Samples before the first key frame can't be decoded and are dropped.
    if (!packet->key) {
      if (current) current->samples.push_back(std::move(*packet));
      continue;
    }
    if (work.keyTimes.empty()) work.format = packet->format;
    if (packet->format != work.format) throw ExportFailure("The video format changes inside " + path);
    if (current) {
      // The next key frame's time decides whether the GOP may take the shortcut.
      const double key = current->keyMs;
      // An exact-decode time anywhere from decodeLookBackMs before the key frame up to the next
      // key frame rules the shortcut out. The first such time not before the look-back decides, as
      // the list is sorted.
      auto near = std::lower_bound(decodeAtMs_.begin(), decodeAtMs_.end(), key - decodeLookBackMs);
      current->shortcut = t - key <= maxShortcutSpanMs && !(near != decodeAtMs_.end() && *near <= t);
      closed.push_back(std::move(*current));
    }
    work.keyTimes.push_back(t);
    current = Gop{static_cast<std::int64_t>(work.keyTimes.size()) - 1, t, {std::move(*packet)}, false};
    // The shortcut compares the key frames at both ends of the closed GOP, so both are asked for
    // now. resolve() comes later, which gives the workers time to decode them.
    if (!closed.empty() && closed.back().shortcut) {
      decodeKey(closed.back(), work);
      decodeKey(*current, work);
    }
    while (closed.size() > std::size_t(bufferedGops)) {
      // GOPs are resolved oldest first. The next key frame's time is known, since a GOP is closed
      // only when that frame arrives.
      Gop& oldest = closed.front();
      resolve(oldest, work.keyTimes[std::size_t(oldest.index) + 1], false, work);
      closed.pop_front();
    }
    // This key frame already bounds the last GOP with a requested time, so nothing after it is
    // needed.
    if (t > times.back()) break;
  }
  if (current) closed.push_back(std::move(*current));
  for (Gop& gop : closed) {
    const auto next = std::size_t(gop.index) + 1;
    const bool last = next >= work.keyTimes.size();
    resolve(gop, last ? 0 : work.keyTimes[next], last, work);
  }
  gops_ = static_cast<std::int64_t>(work.keyTimes.size());
  if (work.workers) work.workers->wait();
  // The workers are idle by now; collect() reads the maps they filled.
  std::lock_guard guard(lock_);
  return collect(work.origins);
}

void PieceScan::resolve(Gop& gop, double nextKeyMs, bool last, Work& work) {
  const std::vector<double>& times = work.times;
  // Takes the times before the next key frame. With key frames at 0 and 2000, the times 500 and
  // 1500 go to the first GOP and 2000 to the second. The last GOP takes all that remain, and a
  // time before the first key frame falls to the first GOP.
  const std::size_t begin = work.cursor;
  while (work.cursor < times.size() && (last || nextKeyMs > times[work.cursor])) ++work.cursor;
  const std::size_t end = work.cursor;
  if (begin == end) return;

  if (!last && gop.shortcut && work.workers && work.workers->waitKeys(gop.index, gop.index + 1)) {
    std::unique_lock guard(lock_);
    auto a = keyThumbs_.find(gop.index), b = keyThumbs_.find(gop.index + 1);
    // A key frame is marked as done even if its decoding gave no picture, so both thumbnails are
    // looked for before they are compared. If one is missing or they differ, the GOP is decoded
    // below.
    if (a != keyThumbs_.end() && b != keyThumbs_.end() && similar(a->second, b->second)) {
      for (std::size_t i = begin; i < end; ++i) work.origins[i] = Origin{true, gop.index, 0};
      return;
    }
  }

  // Frames shown before the key frame belong to the GOP before it.
  std::vector<platform::VideoPacket> kept;
  for (const platform::VideoPacket& sample : gop.samples) {
    if (sample.ms >= gop.keyMs) kept.push_back(sample);
  }
  std::vector<double> sorted;
  for (const platform::VideoPacket& sample : kept) sorted.push_back(sample.ms);
  std::sort(sorted.begin(), sorted.end());
  std::set<std::int64_t> wanted;
  for (std::size_t i = begin; i < end; ++i) {
    // The frame shown at a time is the last one at or before it: with frames at 0, 40 and 80, time
    // 70 takes 40. Times before the first frame take the first. The list isn't empty, as it holds
    // at least the key frame.
    auto after = std::upper_bound(sorted.begin(), sorted.end(), times[i]);
    const double shown = after == sorted.begin() ? sorted.front() : *std::prev(after);
    const std::int64_t us = microseconds(shown);
    wanted.insert(us);
    work.origins[i] = Origin{false, gop.index, us};
  }
  // Samples are in decoding order, so what follows the last wanted one isn't needed. For frames
  // decoded as 0, 120, 40, 80 with only 40 wanted, the first three are kept, since 40 may depend
  // on 120.
  std::size_t through = 0;
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (wanted.contains(microseconds(kept[i].ms))) through = i + 1;
  }
  kept.resize(through);
  if (kept.empty()) return;

  startWorkers(kept.front(), work);
  const std::int64_t index = gop.index;
  const std::int64_t keyUs = microseconds(gop.keyMs);
  work.workers->submit([this, index, keyUs, samples = std::move(kept),
                        wanted = std::move(wanted)](platform::VideoPacketDecoder& decoder) {
    const auto out = [&](const platform::VideoPicture& picture) {
      const std::int64_t us = microseconds(millisecondsOf(picture.time()));
      // Frames decoded only as references for others are passed over before any scaling.
      if (!wanted.contains(us)) return;
      Thumbnail thumb = thumbnail(picture);
      std::lock_guard guard(lock_);
      // A wanted key frame also serves as the GOP's key thumbnail, unless one is there already.
      // The copy must come before the move below.
      if (us == keyUs) keyThumbs_.try_emplace(index, thumb);
      frameThumbs_[us] = std::move(thumb);
    };
    try {
      for (const platform::VideoPacket& sample : samples) {
        if (!decoder.accepts(sample)) {
          decoder.finish([](const platform::VideoPicture&) {});
          throw ExportFailure("The video format changes inside " + piece_.path);
        }
        ++frameDecodes_;
        decoder.decode(sample, out);
      }
      // The same callback is passed again, so that pictures the decoder hands out only at the end
      // are kept as well.
      decoder.finish(out);
    } catch (const platform::VideoDecodeError& error) {
      throw ExportFailure("Cannot decode " + piece_.path + " (" + std::to_string(error.status()) + ")");
    }
  });
}

void PieceScan::decodeKey(const Gop& gop, Work& work) {
  if (!work.keysAsked.insert(gop.index).second) return;
  startWorkers(gop.samples.front(), work);
  Workers* workers = work.workers.get();
  work.workers->submit(
      [this, workers, index = gop.index, key = gop.samples.front()](platform::VideoPacketDecoder& decoder) {
        // Marks the key frame when the task ends, by exception too, so that waitKeys() can't hang
        // on it. Declared first, it is destroyed last, after the thumbnail has been stored.
        struct Mark {
          Workers* workers;
          std::int64_t index;
          ~Mark() { workers->markKey(index); }
        } mark{workers, index};
        const auto out = [&](const platform::VideoPicture& picture) {
          Thumbnail thumb = thumbnail(picture);
          std::lock_guard guard(lock_);
          keyThumbs_[index] = std::move(thumb);
        };
        try {
          ++keyDecodes_;
          decoder.decode(key, out);
          decoder.finish(out);
        } catch (const platform::VideoDecodeError& error) {
          throw ExportFailure("Cannot decode " + piece_.path + " (" + std::to_string(error.status()) + ")");
        }
      });
}

void PieceScan::startWorkers(const platform::VideoPacket& packet, Work& work) {
  // Workers start with the first task, because a decoder can be made only from a packet; a scan
  // that decodes nothing starts no threads.
  if (work.workers) return;
  // Every session is of the first key frame's format; the tasks check each sample against it.
  std::vector<std::unique_ptr<platform::VideoPacketDecoder>> decoders;
  try {
    for (int i = 0; i < threads_; ++i) decoders.push_back(work.reader->makeDecoder(packet));
  } catch (const platform::VideoDecodeError& error) {
    throw ExportFailure("Cannot decode " + piece_.path + " (" + std::to_string(error.status()) + ")");
  } catch (const std::exception& error) {
    throw ExportFailure(reasonOr(error, "Cannot decode " + piece_.path));
  }
  work.workers = std::make_unique<Workers>(std::move(decoders));
}

// The caller must hold lock_, since a new picture size adds to the shared list.
ThumbSampler& PieceScan::sampler(int width, int height) {
  for (ThumbSampler& cached : samplers_) {
    if (cached.matches(width, height)) return cached;
  }
  samplers_.emplace_back(grid_, width, height, orientation_);
  return samplers_.back();
}

Thumbnail PieceScan::thumbnail(const platform::VideoPicture& picture) {
  const ThumbSampler* chosen = nullptr;
  {
    // The lock covers the lookup only, so that workers sample side by side. The pointer is used
    // after its release, so samplers_ must keep its elements in place as it grows.
    std::lock_guard guard(lock_);
    chosen = &sampler(picture.width(), picture.height());
  }
  return chosen->sample(picture);
}

// The caller holds lock_. Thumbnails are copied, as several times may share one frame.
std::vector<std::optional<Thumbnail>> PieceScan::collect(const std::vector<std::optional<Origin>>& origins) {
  std::vector<std::optional<Thumbnail>> thumbnails;
  thumbnails.reserve(origins.size());
  for (const std::optional<Origin>& origin : origins) {
    if (!origin) {
      thumbnails.emplace_back();
      continue;
    }
    if (!origin->key) {
      if (auto frame = frameThumbs_.find(origin->us); frame != frameThumbs_.end()) {
        thumbnails.emplace_back(frame->second);
        continue;
      }
    }
    // Reached for shortcut answers, and for a wanted frame the decoder didn't deliver: the GOP's
    // key thumbnail stands in if there is one, else the entry stays empty.
    auto key = keyThumbs_.find(origin->gop);
    thumbnails.push_back(key != keyThumbs_.end() ? std::optional<Thumbnail>(key->second) : std::nullopt);
  }
  return thumbnails;
}

}  // namespace muvra
