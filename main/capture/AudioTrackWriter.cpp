#include "capture/AudioTrackWriter.hpp"

#include <algorithm>
#include <cmath>
#include <exception>
#include <limits>
#include <system_error>
#include <utility>

#include "capture/UnfinishedFile.hpp"

namespace muvra {

namespace {

constexpr int64_t kNsPerSecond = 1'000'000'000;

bool usable(const platform::AudioChunk& chunk) {
  return chunk.sampleRate > 0 && chunk.channels > 0 && !chunk.samples.empty() &&
         chunk.samples.size() % static_cast<std::size_t>(chunk.channels) == 0;
}

// The chunk's own duration, or that of its frames when it has none.
int64_t endOf(const platform::AudioChunk& chunk) {
  const int64_t duration =
      chunk.timing.durationNs > 0
          ? chunk.timing.durationNs
          : static_cast<int64_t>(static_cast<double>(chunk.frames()) * kNsPerSecond / chunk.sampleRate);
  int64_t end = 0;
  if (__builtin_add_overflow(chunk.timing.ptsNs, duration, &end)) return std::numeric_limits<int64_t>::max();
  return end;
}

int64_t roundedMs(int64_t fromNs, int64_t toNs) {
  return static_cast<int64_t>(std::round((static_cast<double>(toNs) - static_cast<double>(fromNs)) / 1e6));
}

std::string reason(const std::exception& error) {
  std::string text = error.what();
  return text.empty() ? "unknown" : text;
}

}  // namespace

Payload AudioTrackResult::payload() const {
  return {{"kind", kind}, {"file", file}, {"offsetMs", offsetMs}, {"durationMs", durationMs}};
}

AudioTrackWriter::TrackFormat AudioTrackWriter::trackFormat(int channels) {
  if (channels >= 2) return {2, 160'000};
  return {1, 96'000};
}

AudioTrackWriter::AudioTrackWriter(std::string kind, std::filesystem::path path,
                                   platform::MediaWriterFactory openWriter)
    : kind_(std::move(kind)), path_(std::move(path)), open_(std::move(openWriter)) {}

AudioTrackWriter::~AudioTrackWriter() {
  // Dropped without finish: a recording that never became one.
  if (writer_ && !finished_) {
    writer_->cancel();
    writer_.reset();
    removeFile();
  }
}

void AudioTrackWriter::append(platform::AudioChunk chunk, int64_t hostTimeNs, int64_t videoStartNs) {
  if (finished_ || !usable(chunk)) return;
  const int64_t end = endOf(chunk);
  // A chunk that straddles the video's start is cut there, so that the track starts with the video.
  const int64_t cut = std::max<int64_t>(0, videoStartNs - hostTimeNs);
  if (cut >= end - chunk.timing.ptsNs) return;
  if (!writer_) {
    if (!openWriter(chunk)) return;
    videoStartPts_ = videoStartNs;
    firstHostPts_ = hostTimeNs + cut;
  }
  if (failure_.check(*writer_) || !writer_->readyForMoreAudio()) return;
  if (!firstPts_) {
    // The session's start drops the chunk's sound before it.
    firstPts_ = chunk.timing.ptsNs + cut;
    writer_->startSession(*firstPts_);
  }
  try {
    if (writer_->appendAudio(std::move(chunk))) endPts_ = end;
  } catch (const std::exception&) {
    // A chunk the encoder cannot take is lost like one that finds it busy.
  }
}

bool AudioTrackWriter::openWriter(const platform::AudioChunk& first) {
  removeFile();
  const TrackFormat format = trackFormat(first.channels);
  platform::MediaWriterSettings settings;
  settings.path = path_.string();
  settings.container = "ipod";
  settings.audio = platform::AudioTrackSettings{.channels = format.channels, .bitRate = format.bitRate};
  settings.realTime = true;
  // Whatever ends the process, the file plays up to its last fragment; this writer decides what goes.
  settings.fragmented = true;
  settings.removeUnfinished = false;
  try {
    writer_ = open_(settings);
  } catch (const std::exception& error) {
    log("audio writer " + kind_ + " failed: " + reason(error));
    failure_.report(reason(error));
    writer_.reset();
  }
  return writer_ != nullptr;
}

std::optional<AudioTrackResult> AudioTrackWriter::finish(std::optional<int64_t> endHostNs) {
  if (finished_) return std::nullopt;
  finished_ = true;
  // Without a chunk taken the file has no time range: it counts as nothing written.
  if (writer_ && firstPts_ && endPts_) {
    std::optional<int64_t> end;
    if (endHostNs) {
      // The end in the chunks' own time, which runs alongside the recording's timeline.
      end = std::max(*firstPts_, *endHostNs - *firstHostPts_ + *firstPts_);
      endPts_ = std::min(*endPts_, *end);
    }
    try {
      writer_->finish(end);
    } catch (const std::exception& error) {
      log("audio writer " + kind_ + " did not finish: " + reason(error));
      failure_.report(reason(error));
      writer_.reset();
      // What was written before the failure still plays: it stays, described as it is.
      if (const auto playable = playableMilliseconds(path_.string())) {
        return AudioTrackResult{.kind = kind_,
                                .file = path_.filename().string(),
                                .offsetMs = roundedMs(*videoStartPts_, *firstHostPts_),
                                .durationMs = *playable};
      }
      removeFile();
      return std::nullopt;
    }
    writer_.reset();
    return AudioTrackResult{
        .kind = kind_,
        .file = path_.filename().string(),
        .offsetMs = roundedMs(*videoStartPts_, *firstHostPts_),
        .durationMs = roundedMs(*firstPts_, *endPts_),
    };
  }
  if (writer_) {
    writer_->cancel();
    writer_.reset();
  }
  removeFile();
  return std::nullopt;
}

void AudioTrackWriter::removeFile() const {
  std::error_code ignored;
  std::filesystem::remove(path_, ignored);
}

}  // namespace muvra
