#pragma once

// The one place that includes the libav* C headers; the rest of the media layer includes this file.
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/audio_fifo.h>
#include <libavutil/avstring.h>
#include <libavutil/channel_layout.h>
#include <libavutil/cpu.h>
#include <libavutil/display.h>
#include <libavutil/error.h>
#include <libavutil/imgutils.h>
#include <libavutil/mathematics.h>
#include <libavutil/opt.h>
#include <libavutil/samplefmt.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

namespace muvra::platform {

// Silences libav's own logging, once per process: its default handler writes straight to standard
// error, around our writers. Every entry point of the media layer calls it; calling it again is free.
void initLibav();

}  // namespace muvra::platform
