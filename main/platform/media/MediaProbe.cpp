/*
 * Gathers a file's facts from its opened container and its first usable video and audio streams,
 * leaving a track's facts empty when there is no such stream.
 */
#include "platform/MediaProbe.hpp"

#include <limits>

#include "platform/media/AvHandles.hpp"
#include "platform/media/MediaStreams.hpp"

namespace muvra::platform {

namespace {

// A rate of 30000/1001 gives about 29.97; an unknown one, such as 0/0, gives 0.
double framesPerSecond(const AVStream& stream) {
  AVRational rate = stream.avg_frame_rate;
  return rate.num > 0 && rate.den > 0 ? av_q2d(rate) : 0.0;
}

}  // namespace

MediaFileFacts probeMediaFile(const std::string& path) {
  InputFormat input = openInput(path);
  MediaFileFacts facts;
  if (const AVStream* stream = firstVideoStream(*input)) {
    VideoTrackFacts& video = facts.video.emplace();
    video.streamIndex = stream->index;
    // The size before `transform` applies: a 1920x1080 track shown turned by 90 degrees still
    // reports 1920x1080.
    video.naturalWidth = stream->codecpar->width;
    video.naturalHeight = stream->codecpar->height;
    video.transform = displayTransform(*stream);
    video.start = streamStart(*stream);
    video.duration = streamDuration(*stream, *input);
    video.frameRate = framesPerSecond(*stream);
  }
  if (const AVStream* stream = firstAudioStream(*input)) {
    AudioTrackFacts& audio = facts.audio.emplace();
    audio.streamIndex = stream->index;
    audio.sampleRate = stream->codecpar->sample_rate;
    audio.channels = stream->codecpar->ch_layout.nb_channels;
    audio.start = streamStart(*stream);
    audio.duration = streamDuration(*stream, *input);
  }
  // Counted in microseconds, so 2500000 gives 2.5; an unknown duration is NaN, which compares
  // unequal even to itself.
  facts.durationSeconds = input->duration == AV_NOPTS_VALUE
                              ? std::numeric_limits<double>::quiet_NaN()
                              : static_cast<double>(input->duration) / AV_TIME_BASE;
  return facts;
}

}  // namespace muvra::platform
