#pragma once

#include <cstdint>

#include "platform/MediaProbe.hpp"
#include "platform/media/LibAv.hpp"

// What the jobs call "the first video track" and "the first audio track" of a file, and the facts of a
// stream in the terms of the media interface.
namespace muvra::platform {

// The first video stream that is not an attached picture (cover art is not video) and has a picture
// size, or null.
const AVStream* firstVideoStream(const AVFormatContext& format);
// The first audio stream, or null.
const AVStream* firstAudioStream(const AVFormatContext& format);

// The stream's display matrix as an affine transform; the identity without one.
AffineTransform displayTransform(const AVStream& stream);

// A time stamp in a time base as a media time (timescale = the base's denominator). An absent time
// stamp (AV_NOPTS_VALUE) or a base that is not positive gives the zero time.
MediaTime toMediaTime(int64_t timestamp, AVRational timeBase);

// The stream's time range: its first time stamp (zero when unknown) and its duration, which falls back
// on the container's duration when the stream has none, and on zero when neither is known.
MediaTime streamStart(const AVStream& stream);
MediaTime streamDuration(const AVStream& stream, const AVFormatContext& format);

}  // namespace muvra::platform
