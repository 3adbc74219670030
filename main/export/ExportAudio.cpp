/*
 * Lays audio clips out on lanes and mixes them chunk by chunk into one stereo track for a media
 * writer. make() sorts the clips by time, gives each one it places a segment and volume steps on a
 * lane, and fixes the mix's length. read() sums the lanes over the next frames and moves the
 * cursor on. start() runs pump() on a queue, which carries chunks from read() to the writer until
 * the mix ends, something fails or the feeder is destroyed. A failure is kept as text and thrown
 * by finish() on the caller's side, after the semaphore says the pump is done.
 */
#include "export/ExportAudio.hpp"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <exception>
#include <span>

#include "base/ExportFailure.hpp"
#include "base/JsonDecode.hpp"
#include "services/MediaInfo.hpp"

namespace muvra {

namespace {

// How far a clip may be moved to follow the end of a lane, in milliseconds.
constexpr double kLaneToleranceMs = 0.5;
// About 66 years of frames: any sum of three such times stays inside int64_t, and so does × 62500.
constexpr double kLongestFrames = 1e14;

// A time in milliseconds as a media time at 48 kHz, rounded half away from zero. Times from outside
// any sensible range saturate instead of overflowing.
int64_t mediaTime(double ms) {
  double frames = std::round(ms * (AudioMixFeeder::kTimescale / 1000));
  // Clamping lets NaN through, and casting NaN to an integer is undefined.
  if (std::isnan(frames)) return 0;
  return static_cast<int64_t>(std::clamp(frames, -kLongestFrames, kLongestFrames));
}

// Volumes beyond float's range are nonsense, but must not make the conversion undefined.
float toFloat(double value) {
  return static_cast<float>(std::clamp(value, -double(FLT_MAX), double(FLT_MAX)));
}

// Multiplies before dividing, so only the last step truncates: 4800 frames give exactly
// 100,000,000 ns, and 1 frame gives 20,833.
int64_t framesToNs(int64_t frames) { return frames * 62'500 / 3; }  // × 1e9 / 48000

bool fadesIn(const ExportAudioItem& item) { return item.fadeInMs && *item.fadeInMs > 0; }

// The lane an item joins: the first of its file that the clip can follow without overlapping it by more
// than the tolerance. A clip that fades in must start clearly after the lane's end, so that its ramp
// from silence does not silence the end of the clip before it.
std::optional<size_t> chooseLane(const std::vector<AudioMixFeeder::Lane>& lanes,
                                 const ExportAudioItem& item) {
  auto first = [&](auto&& fits) -> std::optional<size_t> {
    for (size_t i = 0; i < lanes.size(); ++i) {
      if (lanes[i].path == item.path && fits(lanes[i].end)) return i;
    }
    return std::nullopt;
  };
  // A clip at 1000 ms that fades in needs a lane ending before 999.5 ms; one ending at 1000 ms is
  // passed over.
  if (fadesIn(item)) return first([&](double end) { return end < item.atMs - kLaneToleranceMs; });
  // A lane ending right at the clip is preferred to an earlier one that has long been free, so
  // pieces cut from one file stay together.
  if (auto adjoining = first([&](double end) { return std::abs(end - item.atMs) <= kLaneToleranceMs; }))
    return adjoining;
  return first([&](double end) { return end <= item.atMs + kLaneToleranceMs; });
}

std::optional<AudioMixFeeder::Lane> openLane(const std::string& path) {
  MediaInfo info = MediaInfo::read(path);
  // A file without sound gives no lane, and its clip is left out without an error.
  if (!info.audio) return std::nullopt;
  AudioMixFeeder::Lane lane;
  lane.path = path;
  try {
    lane.source = std::make_unique<platform::AudioDecoder>(path);
  } catch (const std::exception& error) {
    throw ExportFailure(reasonOr(error, "Cannot read " + path));
  }
  // Silence from frame 0 until the first clip. A clip that also starts at 0 adds its step later,
  // and among equal starts the later one holds.
  lane.volumes.push_back({0, 0, 0, 0});
  return lane;
}

void place(AudioMixFeeder::Lane& lane, const ExportAudioItem& item, float gain) {
  int64_t start = mediaTime(item.atMs);
  // The tolerance allows an overlap of up to 0.5 ms, which is 24 frames. Moving the segment to the
  // lane's end keeps segments from overlapping; the volume steps keep the unmoved time.
  int64_t at = std::max(start, lane.trackEnd());
  lane.segments.push_back({at, mediaTime(item.fileMs), mediaTime(item.durationMs)});

  float v = toFloat(item.volume / gain);
  // Each fade gets at most half the clip, so the two cannot cross: in a clip of 1000 ms, a fade-in
  // of 800 ms is cut to 500.
  double half = item.durationMs * 0.5;
  double fadeIn = std::min(half, item.fadeInMs.value_or(0));
  double fadeOut = std::min(half, item.fadeOutMs.value_or(0));
  double end = item.atMs + item.durationMs;
  if (fadeIn > 0) {
    lane.volumes.push_back({start, mediaTime(fadeIn), 0, v});
  } else {
    lane.volumes.push_back({start, 0, v, v});
  }
  if (fadeOut > 0) lane.volumes.push_back({mediaTime(end - fadeOut), mediaTime(fadeOut), v, 0});
  lane.end = end;
}

}  // namespace

ExportAudioItem ExportAudioItem::decode(const nlohmann::json& json) {
  const auto& object = decode::object(json, "an audio item");
  ExportAudioItem item;
  item.path = decode::string(object, "path");
  item.fileMs = decode::number(object, "fileMs");
  item.durationMs = decode::number(object, "durationMs");
  item.atMs = decode::number(object, "atMs");
  item.volume = decode::number(object, "volume");
  item.fadeInMs = decode::optionalNumber(object, "fadeInMs");
  item.fadeOutMs = decode::optionalNumber(object, "fadeOutMs");
  return item;
}

float AudioMixFeeder::Lane::volumeAt(int64_t frame) const {
  // `volumes` is sorted by start, settings of equal start in the order they were made.
  auto after = std::upper_bound(volumes.begin(), volumes.end(), frame,
                                [](int64_t t, const VolumeStep& step) { return t < step.start; });
  // No setting has started yet at this frame.
  if (after == volumes.begin()) return 0;
  const VolumeStep& step = *std::prev(after);
  // A finished ramp holds its end value. A fixed volume has 0 frames and returns here too, so the
  // division below never sees zero.
  if (frame >= step.start + step.frames) return step.to;
  // A ramp from 0 to 0.8 over 4800 frames gives 0.4 at its frame 2400.
  double progress = static_cast<double>(frame - step.start) / static_cast<double>(step.frames);
  return static_cast<float>(step.from + (step.to - step.from) * progress);
}

std::unique_ptr<AudioMixFeeder> AudioMixFeeder::make(const std::vector<ExportAudioItem>& items,
                                                     double duration) {
  std::unique_ptr<AudioMixFeeder> feeder(new AudioMixFeeder());
  // Skipped clips count too: the gain depends on the list alone.
  double loudest = 1;
  // With volumes 0.5 and 2 the gain is 2: the lanes play at 0.25 and 1, and read() doubles their
  // sum.
  for (const ExportAudioItem& item : items) loudest = std::max(loudest, item.volume);
  feeder->gain_ = toFloat(loudest);

  std::vector<const ExportAudioItem*> order;
  for (const ExportAudioItem& item : items) order.push_back(&item);
  // chooseLane() compares a clip with lane ends alone, so clips must arrive in time order. Equal
  // times keep the order of the list.
  std::stable_sort(order.begin(), order.end(), [](auto* a, auto* b) { return a->atMs < b->atMs; });

  std::vector<Lane>& lanes = feeder->lanes_;
  for (const ExportAudioItem* item : order) {
    if (!(item->durationMs > 0)) continue;
    std::optional<size_t> index = chooseLane(lanes, *item);
    if (!index) {
      std::optional<Lane> lane = openLane(item->path);
      if (!lane) continue;
      lanes.push_back(std::move(*lane));
      index = lanes.size() - 1;
    }
    place(lanes[*index], *item, feeder->gain_);
  }
  if (lanes.empty()) return nullptr;

  int64_t end = 0;
  for (Lane& lane : lanes) {
    // A clip may start up to 0.5 ms before the previous one ends, and so before a very short
    // fade-out begins; steps can therefore be out of order. volumeAt() searches by start and needs
    // them sorted.
    std::stable_sort(lane.volumes.begin(), lane.volumes.end(),
                     [](const VolumeStep& a, const VolumeStep& b) { return a.start < b.start; });
    end = std::max(end, lane.trackEnd());
  }
  // The duration is in seconds, mediaTime() takes milliseconds. A total of 0 makes the first
  // read() return nothing.
  feeder->total_ = std::max<int64_t>(0, std::min(end, mediaTime(duration * 1000)));
  return feeder;
}

AudioMixFeeder::~AudioMixFeeder() {
  // Set before the queue is destroyed, so that the pump stops after the chunk in hand instead of
  // mixing to the end while its thread is joined.
  stopping_ = true;
  queue_.reset();
}

platform::AudioTrackSettings AudioMixFeeder::inputSettings() {
  platform::AudioTrackSettings settings;
  settings.channels = 2;
  settings.bitRate = 160'000;
  return settings;
}

std::optional<platform::AudioChunk> AudioMixFeeder::read() {
  if (cursor_ >= total_) return std::nullopt;
  const int64_t first = cursor_;
  const int64_t count = std::min(kChunkFrames, total_ - first);
  constexpr int kChannels = platform::AudioDecoder::kChannels;

  platform::AudioChunk chunk;
  chunk.sampleRate = kTimescale;
  chunk.channels = kChannels;
  // The length is the difference of two rounded times, so each chunk ends exactly where the next
  // begins and rounding does not add up.
  chunk.timing = {framesToNs(first), framesToNs(first + count) - framesToNs(first)};
  // Starts as silence: lanes are added onto it, and gaps between clips stay 0.
  chunk.samples.assign(static_cast<size_t>(count * kChannels), 0.0f);

  for (Lane& lane : lanes_) {
    for (const Segment& segment : lane.segments) {
      // The part of the segment within this chunk. For frames 4800 to 9600 and a segment at 6000
      // of 2000 frames, 6000 to 8000 is read from the file's start point and added from frame 1200
      // of the chunk.
      int64_t from = std::max(first, segment.at);
      int64_t to = std::min(first + count, segment.at + segment.frames);
      if (from >= to) continue;
      scratch_.resize(static_cast<size_t>((to - from) * kChannels));
      try {
        lane.source->read(segment.fileStart + (from - segment.at), scratch_);
      } catch (const std::exception& error) {
        throw ExportFailure(reasonOr(error, "Cannot read " + lane.path));
      }
      for (int64_t frame = from; frame < to; ++frame) {
        float volume = lane.volumeAt(frame);
        size_t source = static_cast<size_t>((frame - from) * kChannels);
        size_t target = static_cast<size_t>((frame - first) * kChannels);
        for (int channel = 0; channel < kChannels; ++channel)
          chunk.samples[target + channel] += scratch_[source + channel] * volume;
      }
    }
  }
  if (gain_ != 1.0f) {
    for (float& sample : chunk.samples) sample = std::max(std::min(sample * gain_, 1.0f), -1.0f);
  }
  cursor_ = first + count;
  return chunk;
}

void AudioMixFeeder::start(platform::MediaWriter& writer) {
  // The queue stays set after the pump ends, so a feeder can be started once.
  if (queue_) throw ExportFailure("Cannot read audio");
  queue_ = std::make_unique<platform::SerialQueue>("muvra.export.audio");
  queue_->async([this, &writer] { pump(writer); });
}

void AudioMixFeeder::pump(platform::MediaWriter& writer) {
  while (!stopping_) {
    std::optional<platform::AudioChunk> chunk;
    try {
      chunk = read();
    } catch (const std::exception& error) {
      failure_ = reasonOr(error, "Audio reading failed");
      break;
    } catch (...) {
      failure_ = "Audio reading failed";
      break;
    }
    if (!chunk) break;
    bool taken = false;
    try {
      taken = writer.appendAudio(std::move(*chunk));
    } catch (const std::exception&) {
      // An exception from the writer counts as a refused chunk; its text is not kept.
      taken = false;
    }
    if (!taken) {
      failure_ = "Cannot write audio";
      break;
    }
  }
  // Reached from each break above as well, since finish() waits here without a time limit.
  done_.release();
}

void AudioMixFeeder::finish() {
  if (!queue_) return;
  // The semaphore is released once, so a second acquire would block forever. Later calls skip the
  // wait and throw the same failure again.
  if (!waited_) {
    done_.acquire();
    waited_ = true;
  }
  if (failure_) throw ExportFailure(*failure_);
}

}  // namespace muvra
