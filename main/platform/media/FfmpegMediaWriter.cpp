/*
 * Queues video frames and sound chunks from callers and writes them to one media file through
 * libavformat, on a worker thread that starts once the header is written. Samples offered before
 * startSession() are refused. The worker picks jobs under the mutex and encodes them outside it;
 * its first error is kept, empties the queue and closes it to later samples. finish() lets the
 * worker empty the queue, joins it and only then flushes the encoders and writes the trailer,
 * while cancel() and the destructor drop what is queued. One condition variable wakes both waiting
 * appenders and the worker.
 */
#include "platform/media/FfmpegMediaWriter.hpp"

#include <filesystem>
#include <stdexcept>
#include <utility>

#include "base/Output.hpp"
#include "platform/media/AvError.hpp"
#include "platform/media/FragmentedMp4.hpp"

namespace muvra::platform {

namespace {

constexpr int kMostChannels = 8;
// Fragments start at key frames, and last no longer than this.
constexpr int64_t kLongestFragmentUs = 1'000'000;
constexpr int kHighestRate = 768000;

void validate(const MediaWriterSettings& settings) {
  if (settings.path.empty()) throw std::invalid_argument("No file to write");
  if (!settings.video && !settings.audio)
    throw std::invalid_argument("A media file needs a video or a sound track");
  // With a limit of zero, enqueue() could never see room, and outside real time an append would
  // block until the writer stops.
  if (settings.videoQueueFrames < 1 || settings.audioQueueChunks < 1) {
    throw std::invalid_argument("A media writer needs room for at least one sample");
  }
  if (av_guess_format(settings.container.c_str(), nullptr, nullptr) == nullptr) {
    throw std::invalid_argument("Unknown container format \"" + settings.container + "\"");
  }
}

void validate(const VideoFrame& frame) {
  // A frame converted ahead may come without its pixels.
  const bool pixels = frame.pixels != nullptr && frame.stride >= static_cast<std::ptrdiff_t>(frame.width) * 4;
  if (frame.width <= 0 || frame.height <= 0 || !(pixels || frame.prepared)) {
    throw std::invalid_argument("Invalid video frame of " + std::to_string(frame.width) + " x " +
                                std::to_string(frame.height) + " pixels, " + std::to_string(frame.stride) +
                                " bytes a row");
  }
}

void validate(const AudioChunk& chunk) {
  if (chunk.channels < 1 || chunk.channels > kMostChannels) {
    throw std::invalid_argument("Unsupported channel count " + std::to_string(chunk.channels));
  }
  if (chunk.sampleRate < 1 || chunk.sampleRate > kHighestRate) {
    throw std::invalid_argument("Unsupported sample rate " + std::to_string(chunk.sampleRate));
  }
  // The channel count is checked above, so this never divides by zero. With 2 channels, 2048
  // samples are 1024 whole frames and 2047 are refused; an empty chunk passes.
  if (chunk.samples.size() % static_cast<std::size_t>(chunk.channels) != 0) {
    throw std::invalid_argument("Sound of " + std::to_string(chunk.samples.size()) +
                                " samples is not whole frames of " + std::to_string(chunk.channels) +
                                " channels");
  }
}

void removeFile(const MediaWriterSettings& settings) {
  // A file written through the caller's descriptor is the caller's to remove.
  if (settings.fd >= 0) return;
  const std::string& path = settings.path;
  std::error_code ignored;
  // The overload with an error code does not throw on a file that is missing or locked, so the
  // error already being handled is the one reported.
  std::filesystem::remove(path, ignored);
}

const std::string& shownPath(const MediaWriterSettings& settings) {
  return settings.shownPath.empty() ? settings.path : settings.shownPath;
}

// The muxer's reasons name the file ("Cannot write <file>: ..."); the encoders' get its name in front.
std::string naming(const std::string& fileName, const std::string& reason) {
  if (reason.find(fileName) != std::string::npos) return reason;
  return fileName + ": " + reason;
}

}  // namespace

FfmpegMediaWriter::FfmpegMediaWriter(const MediaWriterSettings& settings) : settings_(settings) {
  validate(settings);
  const std::string fileName = std::filesystem::path(shownPath(settings)).filename().string();
  try {
    // The settings are validated before this, so a bad one is refused without touching the path. A
    // failed open throws past cleanUp(), and nothing is removed.
    output_ = openOutput(settings.path, settings.container.c_str(), settings.fd);
  } catch (const AvError& error) {
    throw AvError(error.code(), "Cannot create " + shownPath(settings) + ": " + error.what());
  }
  const auto cleanUp = [&] {
    output_.reset();
    removeFile(settings);
  };
  try {
    // libavformat needs its streams in place before the header is written, so the encoders are
    // built on the output first.
    if (settings.video) video_ = std::make_unique<VideoEncoder>(*output_, *settings.video);
    if (settings.audio) audio_ = std::make_unique<AudioEncoder>(*output_, *settings.audio);
    AvDictionary options;
    if (settings.fragmented) {
      // The first index is written with the first fragment, once the tracks' starts (the sound's
      // priming among them) are known; fragments reach the file whole, and no closing index is written.
      options.set("movflags", std::string("empty_moov+delay_moov+default_base_moof+skip_trailer") +
                                  (settings.video ? "+frag_keyframe" : ""));
      options.set("frag_duration", std::to_string(kLongestFragmentUs));
      // Makes libavformat flush its I/O buffer after each packet written, so a finished fragment
      // does not linger in memory.
      output_->flush_packets = 1;
    }
    avCheck(avformat_write_header(output_.get(), options.out()), "Cannot write " + fileName);
  } catch (const AvError& error) {
    cleanUp();
    throw AvError(error.code(), naming(fileName, error.what()));
  } catch (...) {
    cleanUp();
    throw;
  }
  muxer_ = std::make_unique<PacketMuxer>(*output_, fileName);
  // Started last: run() uses the muxer and the encoders, and a constructor that threw with the
  // thread running would destroy a joinable std::thread, which ends the process.
  worker_ = std::thread([this] { run(); });
}

FfmpegMediaWriter::~FfmpegMediaWriter() { abandon(); }

void FfmpegMediaWriter::startSession(int64_t atNs) {
  std::lock_guard lock(mutex_);
  // The first start holds; later calls change nothing, so the samples of a file share one origin.
  if (!startNs_) startNs_ = atNs;
}

bool FfmpegMediaWriter::takesSamples() const { return state_ == State::writing && !failure_ && startNs_; }

bool FfmpegMediaWriter::readyForMoreVideo() const {
  std::lock_guard lock(mutex_);
  const bool ready =
      video_ && state_ == State::writing && !failure_ && videoQueued_ < settings_.videoQueueFrames;
  // A caller that is told no drops its frame.
  if (!ready && settings_.realTime) videoRefused_ = true;
  return ready;
}

bool FfmpegMediaWriter::readyForMoreAudio() const {
  std::lock_guard lock(mutex_);
  return audio_ && state_ == State::writing && !failure_ && audioQueued_ < settings_.audioQueueChunks;
}

void FfmpegMediaWriter::prepareVideo(VideoFrame& frame, const PixelRect& area,
                                     const PreparedVideo* same) const {
  // The encoder lives as long as the writer, and preparing reads nothing that encoding changes.
  if (video_) video_->prepare(frame, area, same);
}

bool FfmpegMediaWriter::prepareVideoStretched(VideoFrame& frame, const PixelRect& area,
                                              const StretchedYuv420& source) const {
  return video_ && video_->prepareStretched(frame, area, source);
}

bool FfmpegMediaWriter::appendVideo(VideoFrame frame) {
  if (!video_) throw std::invalid_argument("This media file has no video track");
  validate(frame);
  std::unique_lock lock(mutex_);
  return enqueue(std::move(frame), true, lock);
}

bool FfmpegMediaWriter::appendAudio(AudioChunk chunk) {
  if (!audio_) throw std::invalid_argument("This media file has no sound track");
  validate(chunk);
  std::unique_lock lock(mutex_);
  return enqueue(std::move(chunk), false, lock);
}

bool FfmpegMediaWriter::enqueue(Job job, bool video, std::unique_lock<std::mutex>& lock) {
  int& queued = video ? videoQueued_ : audioQueued_;
  const int room = video ? settings_.videoQueueFrames : settings_.audioQueueChunks;
  // The wait also ends when the writer fails, finishes or is cancelled, so a blocked caller is
  // always let go; the test is then made again below. Before the session starts there is no wait
  // at all, and the sample is refused.
  if (!settings_.realTime) changed_.wait(lock, [&] { return !takesSamples() || queued < room; });
  if (!takesSamples() || queued >= room) {
    if (video && settings_.realTime) videoRefused_ = true;
    return false;
  }
  jobs_.push_back(std::move(job));
  ++queued;
  changed_.notify_all();
  return true;
}

std::deque<FfmpegMediaWriter::Job>::iterator FfmpegMediaWriter::nextJob() {
  const auto isVideo = [](const Job& job) { return std::holds_alternative<VideoFrame>(job); };
  const auto video = std::find_if(jobs_.begin(), jobs_.end(), isVideo);
  const auto audio = std::find_if_not(jobs_.begin(), jobs_.end(), isVideo);
  if (video == jobs_.end()) return audio;
  if (audio == jobs_.end()) return video;
  // Sound goes first only when strictly earlier: a chunk at 20 ms precedes a frame at 33 ms, but
  // at equal times the frame wins.
  return std::get<AudioChunk>(*audio).timing.ptsNs < std::get<VideoFrame>(*video).ptsNs ? audio : video;
}

void FfmpegMediaWriter::run() {
  for (;;) {
    Job job;
    int64_t start = 0;
    bool behind = false;
    {
      std::unique_lock lock(mutex_);
      // While draining, the queued jobs are still taken one by one, and the thread returns once
      // none is left. abandon() clears the queue, so there the thread returns at its next look.
      changed_.wait(lock, [&] { return !jobs_.empty() || state_ != State::writing; });
      if (jobs_.empty()) return;
      const auto next = nextJob();
      job = std::move(*next);
      jobs_.erase(next);
      if (std::holds_alternative<VideoFrame>(job)) {
        --videoQueued_;
        // The count no longer includes this frame: with two queued, one remains and the writer is
        // behind. A refusal counts once, as the flag is cleared for the next frame.
        behind = settings_.realTime && (videoQueued_ > 0 || videoRefused_);
        videoRefused_ = false;
      } else {
        --audioQueued_;
      }
      // A job is only taken once the session has started.
      start = *startNs_;
      changed_.notify_all();
    }
    // Called without the mutex, so the callback may ask the writer for room. It must not throw: it
    // runs outside the try block, and an exception leaving the thread would end the process.
    if (std::holds_alternative<VideoFrame>(job) && settings_.onVideoDequeued) settings_.onVideoDequeued();
    try {
      encode(job, start, behind);
    } catch (const std::exception& error) {
      // The loop goes on after a failure, but with the queue emptied and new samples refused it
      // only waits for finish() or abandon().
      fail(naming(muxer_->fileName(), error.what()));
    }
  }
}

void FfmpegMediaWriter::encode(const Job& job, int64_t startNs, bool behind) {
  if (const auto* frame = std::get_if<VideoFrame>(&job)) {
    video_->encode(*frame, startNs, *muxer_, behind);
  } else {
    audio_->encode(std::get<AudioChunk>(job), startNs, *muxer_);
  }
}

// Takes the mutex itself, so callers must not hold it. The counters are reset along with the queue
// they count, and waiting appenders wake to find their sample refused.
void FfmpegMediaWriter::fail(const std::string& reason) {
  std::lock_guard lock(mutex_);
  if (!failure_) failure_ = reason;
  jobs_.clear();
  videoQueued_ = audioQueued_ = 0;
  changed_.notify_all();
}

void FfmpegMediaWriter::finish(std::optional<int64_t> endNs) {
  {
    std::lock_guard lock(mutex_);
    if (state_ != State::writing)
      throw std::logic_error("The media writer was already finished or cancelled");
    state_ = State::draining;
    changed_.notify_all();
  }
  // From here on the encoders and the muxer belong to the calling thread alone. The mutex is
  // released first, since the worker needs it to drain the queue.
  worker_.join();
  try {
    std::optional<int64_t> start;
    {
      std::lock_guard lock(mutex_);
      if (failure_) throw std::runtime_error(*failure_);
      start = startNs_;
    }
    // Without a session nothing was written and there is nothing to end.
    if (!start) endNs.reset();
    if (video_) video_->finish(endNs, start.value_or(0), *muxer_);
    if (audio_) audio_->finish(endNs, start.value_or(0), *muxer_);
    const std::string failed = "Cannot finish " + muxer_->fileName();
    // Both encoders are flushed before this, because no packet may follow the trailer.
    avCheck(av_write_trailer(output_.get()), failed);
    avCheck(closeOutputFile(*output_), failed);
    // An empty output_ marks the file as complete: abandon(), which the destructor also runs, then
    // leaves it on disk.
    output_.reset();
    if (settings_.fragmented) index();
  } catch (const std::exception& error) {
    // A reason from the worker already carries the file's name, and naming() returns it unchanged.
    // When a step before the reset of output_ fails, a later abandon() can still remove the file.
    const std::string reason = naming(muxer_->fileName(), error.what());
    fail(reason);
    throw std::runtime_error(reason);
  }
  std::lock_guard lock(mutex_);
  state_ = State::finished;
}

void FfmpegMediaWriter::index() {
  try {
    indexFragmentedMp4(settings_.path);
  } catch (const std::exception& error) {
    log(muxer_->fileName() + " keeps its fragments: " + error.what());
  }
}

void FfmpegMediaWriter::cancel() { abandon(); }

void FfmpegMediaWriter::abandon() {
  {
    std::lock_guard lock(mutex_);
    if (state_ != State::finished) state_ = State::abandoned;
    jobs_.clear();
    videoQueued_ = audioQueued_ = 0;
    changed_.notify_all();
  }
  // A job already being encoded is completed before the join returns. The check lets this run
  // again after finish() or an earlier cancel().
  if (worker_.joinable()) worker_.join();
  if (output_) {
    output_.reset();
    if (settings_.removeUnfinished) removeFile(settings_);
  }
}

std::optional<std::string> FfmpegMediaWriter::failure() const {
  std::lock_guard lock(mutex_);
  return failure_;
}

std::unique_ptr<MediaWriter> openMediaWriter(const MediaWriterSettings& settings) {
  return std::make_unique<FfmpegMediaWriter>(settings);
}

bool videoSizeFits(std::int64_t width, std::int64_t height) {
  // The sides are bounded before they are multiplied, so the product cannot overflow. Partial
  // blocks count as whole: 1920 x 1080 is 120 x 68 = 8160. A size of 8192 x 4352 gives 512 x 272 =
  // 139264 and just fits, while 16384 x 16384 passes on its sides but not on its blocks.
  constexpr std::int64_t kLargestSide = 16384, kLargestMacroblocks = 139264;
  return width > 0 && height > 0 && width <= kLargestSide && height <= kLargestSide &&
         ((width + 15) / 16) * ((height + 15) / 16) <= kLargestMacroblocks;
}

}  // namespace muvra::platform
