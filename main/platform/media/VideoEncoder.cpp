#include "platform/media/VideoEncoder.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <iterator>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>

#include "platform/Cores.hpp"
#include "platform/image/BilinearScale.hpp"
#include "platform/media/AvError.hpp"
#include "platform/media/Yuv420Conversion.hpp"

namespace muvra::platform {

namespace {

constexpr int64_t kNsPerSecond = 1'000'000'000;
constexpr AVPixelFormat kFormat = AV_PIX_FMT_YUV420P;
constexpr std::size_t kRecentFrames = 1024;
constexpr const char* kEncodeFailed = "Cannot encode the video";
constexpr const char* kOpenFailed = "Cannot open the H.264 encoder";
// x264 holds back a few dozen frames (lookahead, frame threads). Frames that come seldom (a screen that
// changes now and then) would wait for many more to follow; once one has waited this long, a fresh
// encoder takes over and the old one gives up what it held.
constexpr int64_t kLongestHoldNs = 1'000'000'000;
constexpr int64_t kSeldomNs = 100'000'000;  // frames this far apart come seldom

// x264 reports an unknown preset on standard error before libav's logging takes over, so names are
// checked here.
constexpr std::string_view kPresets[] = {"ultrafast", "superfast", "veryfast", "faster",   "fast",
                                         "medium",    "slow",      "slower",   "veryslow", "placebo"};

// 4:2:0 H.264 crops its picture only in steps of two pixels, and many players and hardware decoders
// refuse 4:4:4: an odd side loses its last column or row.
int evenSide(int side) { return side - side % 2; }

AVPixelFormat pixelFormat(PixelOrder order) {
  return order == PixelOrder::bgra ? AV_PIX_FMT_BGRA : AV_PIX_FMT_RGBA;
}

// Black in limited range, where the fitted picture leaves bars.
void fillBlack(AVFrame& picture) {
  for (int y = 0; y < picture.height; ++y)
    std::memset(picture.data[0] + y * picture.linesize[0], 16, picture.width);
  for (int plane = 1; plane < 3; ++plane) {
    for (int y = 0; y < picture.height / 2; ++y)
      std::memset(picture.data[plane] + y * picture.linesize[plane], 128, picture.width / 2);
  }
}

// Colour conversion of a full-size frame takes about as long as x264 spends on it; swscale's slice
// threads keep it from capping the frame rate. A few are plenty: the encoder wants the other cores.
constexpr int kMostScaleThreads = 4;

int scaleThreads() { return std::clamp(usableCores() / 2, 1, kMostScaleThreads); }

ScaleContext makeThreadedScaler(int sourceWidth, int sourceHeight, AVPixelFormat sourceFormat, int width,
                                int height, AVPixelFormat format) {
  initLibav();
  ScaleContext scaler(avCheckNotNull(sws_alloc_context(), "Cannot convert the picture format"));
  SwsContext* raw = scaler.get();
  avCheck(av_opt_set_int(raw, "srcw", sourceWidth, 0), kEncodeFailed);
  avCheck(av_opt_set_int(raw, "srch", sourceHeight, 0), kEncodeFailed);
  avCheck(av_opt_set_int(raw, "src_format", sourceFormat, 0), kEncodeFailed);
  avCheck(av_opt_set_int(raw, "dstw", width, 0), kEncodeFailed);
  avCheck(av_opt_set_int(raw, "dsth", height, 0), kEncodeFailed);
  avCheck(av_opt_set_int(raw, "dst_format", format, 0), kEncodeFailed);
  avCheck(av_opt_set_int(raw, "sws_flags", SWS_BICUBIC, 0), kEncodeFailed);
  avCheck(av_opt_set_int(raw, "threads", scaleThreads(), 0), kEncodeFailed);
  avCheck(sws_init_context(raw, nullptr, nullptr), "Cannot convert the picture format");
  return scaler;
}

// The captured pixels stay the frame's own: the buffer only lends them to swscale, which would copy
// pixels that no buffer holds.
void lendPixels(AVFrame& view, const VideoFrame& frame, int width, int height) {
  view.format = pixelFormat(frame.order);
  view.width = width;
  view.height = height;
  view.data[0] = const_cast<uint8_t*>(frame.pixels);
  view.linesize[0] = static_cast<int>(frame.stride);
  const auto bytes = static_cast<std::size_t>(frame.stride) * static_cast<std::size_t>(height);
  view.buf[0] =
      avCheckNotNull(av_buffer_create(
                         view.data[0], bytes, [](void*, uint8_t*) {}, nullptr, AV_BUFFER_FLAG_READONLY),
                     kEncodeFailed);
}

}  // namespace

int VideoEncoder::timescale(int expectedFrameRate) {
  constexpr int kBase = 90000;
  if (expectedFrameRate <= 0) return kBase;
  if (expectedFrameRate >= kBase) return expectedFrameRate;
  return expectedFrameRate * ((kBase + expectedFrameRate - 1) / expectedFrameRate);
}

VideoEncoder::VideoEncoder(AVFormatContext& output, const VideoTrackSettings& settings)
    : settings_(settings),
      width_(evenSide(settings.width)),
      height_(evenSide(settings.height)),
      timeBase_{1, timescale(settings.expectedFrameRate)},
      stream_(nullptr) {
  if (width_ < 2 || height_ < 2) {
    throw std::invalid_argument("Invalid video size " + std::to_string(settings.width) + " x " +
                                std::to_string(settings.height));
  }
  if (std::find(std::begin(kPresets), std::end(kPresets), settings.preset) == std::end(kPresets)) {
    throw std::invalid_argument("Unknown x264 preset \"" + settings.preset + "\"");
  }
  codec_ = allocEncoder("libx264");
  AVCodecContext& codec = *codec_;
  codec.width = width_;
  codec.height = height_;
  codec.pix_fmt = kFormat;
  codec.sample_aspect_ratio = AVRational{1, 1};
  codec.time_base = timeBase_;
  const int fps = settings.expectedFrameRate;
  if (fps > 0) codec.framerate = AVRational{fps, 1};
  if (settings.averageBitRate > 0) codec.bit_rate = settings.averageBitRate;
  if (settings.maxKeyFrameIntervalSeconds > 0 && fps > 0) {
    codec.gop_size = std::max(1, static_cast<int>(std::round(settings.maxKeyFrameIntervalSeconds * fps)));
  }
  codec.thread_count = 0;  // x264's own frame threads, which keep the output deterministic
  if (settings.bt709) {
    codec.color_primaries = AVCOL_PRI_BT709;
    codec.color_trc = AVCOL_TRC_BT709;
    codec.colorspace = AVCOL_SPC_BT709;
    codec.color_range = AVCOL_RANGE_MPEG;
  }
  if ((output.oformat->flags & AVFMT_GLOBALHEADER) != 0) codec.flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  AvDictionary options;
  options.set("preset", settings.preset);
  options.set("profile", "high");
  if (!settings.frameReordering) options.set("bf", "0");
  if (settings.keyFramesByTime && settings.maxKeyFrameIntervalSeconds > 0) {
    keyInterval_ = static_cast<int64_t>(std::llround(settings.maxKeyFrameIntervalSeconds * timeBase_.den));
    options.set("forced-idr", "1");
  }
#if defined(__x86_64__) || defined(__i386__)
  // x264's AVX-512 routines read bytes it never wrote (with B-frames and mbtree), so the same pictures
  // encoded differently from run to run. Every CPU with AVX-512 has all of these older sets.
  if ((av_get_cpu_flags() & AV_CPU_FLAG_AVX512) != 0)
    options.set("x264-params", "asm=MMX2,SSE,SSE2,SSE3,SSSE3,SSE4.1,SSE4.2,AVX,FMA3,LZCNT,BMI1,BMI2,AVX2");
#endif
  if (keyInterval_ > 0) avCheck(av_dict_copy(openOptions_.out(), options.get(), 0), kOpenFailed);
  avCheck(avcodec_open2(&codec, codec.codec, options.out()), kOpenFailed);

  stream_ = avCheckNotNull(avformat_new_stream(&output, nullptr));
  stream_->time_base = timeBase_;
  avCheck(avcodec_parameters_from_context(stream_->codecpar, &codec));
  picture_ = allocVideoFrame(width_, height_, kFormat);
  preparedView_ = allocFrame();
  packet_ = allocPacket();
  // Prepared frames hold their three planes one after another.
  preparedBuffers_.resize(std::size_t(width_) * std::size_t(height_) * 3 / 2);
}

bool VideoEncoder::encode(const VideoFrame& frame, int64_t startNs, PacketMuxer& muxer, bool behind) {
  int64_t sinceStart = 0;
  if (__builtin_sub_overflow(frame.ptsNs, startNs, &sinceStart) || sinceStart < 0) return false;
  const int64_t pts = av_rescale_rnd(sinceStart, timeBase_.den, kNsPerSecond, AV_ROUND_NEAR_INF);
  if (lastPts_ && pts <= *lastPts_) return false;

  AVFrame& picture = convert(frame);
  picture.pts = pts;
  picture.pict_type = AV_PICTURE_TYPE_NONE;
  // An encoder that is behind holds its frames because it is slow (x264 starting at a large size on a
  // busy machine), not because none follow: a fresh one would start all over, stalling for a second.
  if (keyInterval_ > 0 && lastPts_ && !behind && holdsOldFrames(pts)) {
    // The fresh encoder starts with a key frame.
    drain(muxer);
    codec_ = reopened();
    lastKeyPts_ = pts;
  } else if (keyInterval_ > 0 && (!lastKeyPts_ || pts - *lastKeyPts_ >= keyInterval_)) {
    picture.pict_type = AV_PICTURE_TYPE_I;
    lastKeyPts_ = pts;
  }
  const int sent = avcodec_send_frame(codec_.get(), &picture);
  // The encoder holds its own reference to prepared planes for as long as it needs them.
  av_frame_unref(preparedView_.get());
  avCheck(sent, kEncodeFailed);

  lastPts_ = pts;
  recentPts_.push_back(pts);
  if (recentPts_.size() > kRecentFrames) recentPts_.pop_front();
  receivePackets();
  releasePackets(muxer, std::nullopt);
  return true;
}

bool VideoEncoder::holdsOldFrames(int64_t pts) const {
  if (av_rescale(pts - *lastPts_, kNsPerSecond, timeBase_.den) < kSeldomNs) return false;
  auto oldest = recentPts_.begin();
  if (lastReceivedPts_) oldest = std::upper_bound(recentPts_.begin(), recentPts_.end(), *lastReceivedPts_);
  if (oldest == recentPts_.end()) return false;
  return av_rescale(pts - *oldest, kNsPerSecond, timeBase_.den) >= kLongestHoldNs;
}

void VideoEncoder::drain(PacketMuxer& muxer) {
  avCheck(avcodec_send_frame(codec_.get(), nullptr), kEncodeFailed);
  receivePackets();
  releasePackets(muxer, std::nullopt);
}

CodecContext VideoEncoder::reopened() const {
  const AVCodecContext& old = *codec_;
  CodecContext fresh = allocEncoder("libx264");
  AVCodecContext& codec = *fresh;
  codec.width = old.width;
  codec.height = old.height;
  codec.pix_fmt = old.pix_fmt;
  codec.sample_aspect_ratio = old.sample_aspect_ratio;
  codec.time_base = old.time_base;
  codec.framerate = old.framerate;
  codec.bit_rate = old.bit_rate;
  codec.gop_size = old.gop_size;
  codec.thread_count = old.thread_count;
  codec.color_primaries = old.color_primaries;
  codec.color_trc = old.color_trc;
  codec.colorspace = old.colorspace;
  codec.color_range = old.color_range;
  codec.flags = old.flags;
  // The same settings give the same stream headers, which the file already holds.
  AvDictionary options;
  avCheck(av_dict_copy(options.out(), openOptions_.get(), 0), kOpenFailed);
  avCheck(avcodec_open2(&codec, codec.codec, options.out()), kOpenFailed);
  return fresh;
}

void VideoEncoder::finish(std::optional<int64_t> endNs, int64_t startNs, PacketMuxer& muxer) {
  avCheck(avcodec_send_frame(codec_.get(), nullptr), kEncodeFailed);
  receivePackets();
  int64_t lastDuration = 0;
  int64_t sinceStart = 0;
  if (endNs && lastPts_ && !__builtin_sub_overflow(*endNs, startNs, &sinceStart)) {
    const int64_t end = av_rescale_rnd(sinceStart, timeBase_.den, kNsPerSecond, AV_ROUND_NEAR_INF);
    lastDuration = std::max<int64_t>(0, end - *lastPts_);
  }
  releasePackets(muxer, lastDuration);
}

// The planes of a frame converted ahead, one after another in a pooled buffer.
struct PreparedVideo {
  std::uint64_t serial = 0;  // never the same for two
  std::shared_ptr<std::uint8_t> buffer;
  int width = 0;
  int height = 0;
  Yuv420Planes planes{};
};

namespace {

// The planes from the top-left corner of `area` (even corners) on.
Yuv420Planes planesAt(const Yuv420Planes& p, const PixelRect& area) {
  return {p.y + area.y * p.yStride + area.x,         p.yStride,
          p.u + area.y / 2 * p.uStride + area.x / 2, p.uStride,
          p.v + area.y / 2 * p.vStride + area.x / 2, p.vStride};
}

}  // namespace

void VideoEncoder::checkPreparedArea(const PixelRect& area) const {
  if (!area.empty() && !(area.x % 2 == 0 && area.y % 2 == 0 && area.width % 2 == 0 && area.height % 2 == 0 &&
                         PixelRect{0, 0, width_, height_}.contains(area)))
    throw std::invalid_argument("An area to convert off the 2 x 2 grid of the picture");
}

void VideoEncoder::startPrepared(VideoFrame& frame) const {
  if (frame.prepared) return;
  const std::size_t luma = std::size_t(width_) * std::size_t(height_), chroma = luma / 4;
  auto prepared = std::make_shared<PreparedVideo>();
  prepared->serial = ++preparedCount_;
  bool reused = false;
  prepared->buffer = preparedBuffers_.take(&reused);
  if (!reused) copiedAreas_.fresh(prepared->buffer.get());
  prepared->width = width_;
  prepared->height = height_;
  std::uint8_t* base = prepared->buffer.get();
  prepared->planes = {base, width_, base + luma, width_ / 2, base + luma + chroma, width_ / 2};
  frame.prepared = std::move(prepared);
}

void VideoEncoder::prepare(VideoFrame& frame, const PixelRect& area, const PreparedVideo* same) const {
  if (frame.width != width_ || frame.height != height_ || !frame.pixels) return;
  checkPreparedArea(area);
  startPrepared(frame);
  if (area.empty()) return;
  const Yuv420Planes at = planesAt(frame.prepared->planes, area);
  const std::uint8_t* buffer = frame.prepared->buffer.get();
  const std::uint64_t serial = frame.prepared->serial;
  if (same && same->width == width_ && same->height == height_) {
    // A buffer back from the pool may hold them from a frame before.
    if (copiedAreas_.holds(buffer, same->serial, area)) return;
    copiedAreas_.written(buffer, serial, area);
    const Yuv420Planes from = planesAt(same->planes, area);
    for (int y = 0; y < area.height; ++y)
      std::memcpy(at.y + y * at.yStride, from.y + y * from.yStride, std::size_t(area.width));
    for (int y = 0; y < area.height / 2; ++y) {
      std::memcpy(at.u + y * at.uStride, from.u + y * from.uStride, std::size_t(area.width / 2));
      std::memcpy(at.v + y * at.vStride, from.v + y * from.vStride, std::size_t(area.width / 2));
    }
    copiedAreas_.copied(buffer, same->serial, area);
    return;
  }
  copiedAreas_.written(buffer, serial, area);
  convertToYuv420(frame.pixels + area.y * frame.stride + std::ptrdiff_t{area.x} * 4, frame.stride,
                  frame.order, area.width, area.height, settings_.bt709 ? YuvMatrix::bt709 : YuvMatrix::bt601,
                  at);
}

bool VideoEncoder::prepareStretched(VideoFrame& frame, const PixelRect& area,
                                    const StretchedYuv420& source) const {
  const Yuv420View& picture = source.picture;
  const PixelRect &cut = source.cut, &landing = source.landing;
  if (frame.width != width_ || frame.height != height_ || picture.bt709 != settings_.bt709) return false;
  checkPreparedArea(area);
  // Each plane needs two pixels a side to be sampled.
  if (cut.width < 4 || cut.height < 4 || landing.empty() ||
      !PixelRect{0, 0, picture.width, picture.height}.contains(cut) ||
      (!area.empty() && !landing.contains(area)))
    throw std::invalid_argument("A stretched picture outside itself, or an area outside its landing");
  startPrepared(frame);
  if (area.empty()) return true;
  copiedAreas_.written(frame.prepared->buffer.get(), frame.prepared->serial, area);
  const Yuv420Planes at = planesAt(frame.prepared->planes, area);
  const double sx = double(cut.width) / landing.width, sy = double(cut.height) / landing.height;
  scaleBilinear(
      ConstBytePlane{picture.y + cut.y * picture.yStride + cut.x, cut.width, cut.height, picture.yStride},
      Sampling{sx, area.x - landing.x + 0.5}, Sampling{sy, area.y - landing.y + 0.5},
      BytePlane{at.y, area.width, area.height, at.yStride});
  // A chroma sample covers 2 x 2 pixels, of the frame as of the picture: its centre maps to a place that
  // lies half a sample off the picture's own where the landing or the cut starts on an odd pixel.
  const int left = cut.x / 2, top = cut.y / 2;
  const int columns = (cut.x + cut.width + 1) / 2 - left, rows = (cut.y + cut.height + 1) / 2 - top;
  const Sampling across{sx, area.x / 2 + 0.5 - landing.x / 2.0, cut.x / 2.0 - left};
  const Sampling down{sy, area.y / 2 + 0.5 - landing.y / 2.0, cut.y / 2.0 - top};
  const auto chroma = [&](const std::uint8_t* plane, std::ptrdiff_t stride, std::uint8_t* out,
                          std::ptrdiff_t outStride) {
    scaleBilinear(ConstBytePlane{plane + top * stride + left, columns, rows, stride}, across, down,
                  BytePlane{out, area.width / 2, area.height / 2, outStride});
  };
  chroma(picture.u, picture.uStride, at.u, at.uStride);
  chroma(picture.v, picture.vStride, at.v, at.vStride);
  return true;
}

AVFrame& VideoEncoder::convert(const VideoFrame& frame) {
  if (const std::shared_ptr<const PreparedVideo>& ready = frame.prepared;
      ready && ready->width == width_ && ready->height == height_) {
    // x264 copies a picture in as it takes it: the prepared planes go to it as they are, and stay
    // until the encoder lets go of them.
    AVFrame& view = *preparedView_;
    av_frame_unref(&view);
    view.format = kFormat;
    view.width = width_;
    view.height = height_;
    const Yuv420Planes& p = ready->planes;
    view.data[0] = p.y, view.data[1] = p.u, view.data[2] = p.v;
    view.linesize[0] = static_cast<int>(p.yStride);
    view.linesize[1] = static_cast<int>(p.uStride);
    view.linesize[2] = static_cast<int>(p.vStride);
    using Holder = std::shared_ptr<const PreparedVideo>;
    auto holder = std::make_unique<Holder>(ready);
    view.buf[0] = avCheckNotNull(av_buffer_create(
                                     ready->buffer.get(), preparedBuffers_.bytes(),
                                     [](void* opaque, uint8_t*) { delete static_cast<Holder*>(opaque); },
                                     holder.get(), AV_BUFFER_FLAG_READONLY),
                                 kEncodeFailed);
    holder.release();  // the buffer reference owns it now
    placement_ = {0, 0, width_, height_};
    return view;
  }
  if (!frame.pixels) throw std::invalid_argument("A frame converted for another picture size");
  // The encoder may still hold the last picture.
  avCheck(av_frame_make_writable(picture_.get()), kEncodeFailed);
  int sourceWidth = frame.width;
  int sourceHeight = frame.height;
  // A frame of the track's own odd size leaves out its last column or row, unscaled.
  if (sourceWidth == settings_.width && sourceHeight == settings_.height)
    sourceWidth = width_, sourceHeight = height_;
  Placement place{0, 0, width_, height_};
  if (settings_.fit == FrameFit::resizeAspect && (sourceWidth != width_ || sourceHeight != height_)) {
    // Placed on whole chroma samples.
    const int step = 2;
    const double scale = std::min(double(width_) / sourceWidth, double(height_) / sourceHeight);
    place.width = std::clamp(step * static_cast<int>(std::round(sourceWidth * scale / step)), step, width_);
    place.height =
        std::clamp(step * static_cast<int>(std::round(sourceHeight * scale / step)), step, height_);
    place.x = (width_ - place.width) / 2 / step * step;
    place.y = (height_ - place.height) / 2 / step * step;
  }

  AVFrame& picture = *picture_;
  if (place.width != width_ || place.height != height_) fillBlack(picture);
  // A frame of the picture's size, the usual case, takes the own conversion: several times faster than
  // swscale's path from RGB.
  if (sourceWidth == place.width && sourceHeight == place.height) {
    const auto at = [&](int plane, int shift) {
      return picture.data[plane] + (place.y >> shift) * picture.linesize[plane] + (place.x >> shift);
    };
    convertToYuv420(
        frame.pixels, frame.stride, frame.order, sourceWidth, sourceHeight,
        settings_.bt709 ? YuvMatrix::bt709 : YuvMatrix::bt601,
        {at(0, 0), picture.linesize[0], at(1, 1), picture.linesize[1], at(2, 1), picture.linesize[2]});
    placement_ = place;
    return picture;
  }

  const ScalerKey key{sourceWidth, sourceHeight, pixelFormat(frame.order)};
  if (!scaler_ || key != scalerKey_ || place.width != placement_.width || place.height != placement_.height) {
    scaler_ = makeThreadedScaler(key.width, key.height, key.format, place.width, place.height, kFormat);
    int* inverse = nullptr;
    int* table = nullptr;
    int sourceRange = 0, range = 0, brightness = 0, contrast = 0, saturation = 0;
    avCheck(sws_getColorspaceDetails(scaler_.get(), &inverse, &sourceRange, &table, &range, &brightness,
                                     &contrast, &saturation),
            kEncodeFailed);
    // Limited range, with the matrix the file is tagged with (BT.601 is what readers take for untagged).
    const int* coefficients = sws_getCoefficients(settings_.bt709 ? SWS_CS_ITU709 : SWS_CS_DEFAULT);
    avCheck(sws_setColorspaceDetails(scaler_.get(), inverse, sourceRange, coefficients, 0, brightness,
                                     contrast, saturation),
            kEncodeFailed);
    scalerKey_ = key;
  }
  placement_ = place;

  // Only sws_scale_frame runs the slice threads. The target is a window on the picture, sharing its
  // buffers; both views let go of them before the picture goes to the encoder.
  if (!sourceView_) sourceView_ = allocFrame();
  if (!targetView_) targetView_ = allocFrame();
  AVFrame& target = *targetView_;
  target.format = kFormat;
  target.width = place.width;
  target.height = place.height;
  target.data[0] = picture.data[0] + place.y * picture.linesize[0] + place.x;
  for (int plane = 1; plane < 3; ++plane) {
    target.data[plane] = picture.data[plane] + place.y / 2 * picture.linesize[plane] + place.x / 2;
  }
  for (int plane = 0; plane < 3; ++plane) target.linesize[plane] = picture.linesize[plane];
  int result = 0;
  try {
    for (int i = 0; i < AV_NUM_DATA_POINTERS && picture.buf[i]; ++i)
      target.buf[i] = avCheckNotNull(av_buffer_ref(picture.buf[i]), kEncodeFailed);
    lendPixels(*sourceView_, frame, sourceWidth, sourceHeight);
    result = sws_scale_frame(scaler_.get(), &target, sourceView_.get());
  } catch (...) {
    av_frame_unref(sourceView_.get());
    av_frame_unref(&target);
    throw;
  }
  av_frame_unref(sourceView_.get());
  av_frame_unref(&target);
  avCheck(result, kEncodeFailed);
  return picture;
}

void VideoEncoder::receivePackets() {
  for (;;) {
    const int result = avcodec_receive_packet(codec_.get(), packet_.get());
    if (result == AVERROR(EAGAIN) || result == AVERROR_EOF) return;
    avCheck(result, kEncodeFailed);
    if (!lastReceivedPts_ || packet_->pts > *lastReceivedPts_) lastReceivedPts_ = packet_->pts;
    if (keyInterval_ > 0 && (packet_->flags & AV_PKT_FLAG_KEY) != 0 &&
        (!lastKeyPts_ || packet_->pts > *lastKeyPts_))
      lastKeyPts_ = packet_->pts;
    Packet packet = allocPacket();
    av_packet_move_ref(packet.get(), packet_.get());
    pending_.push_back(std::move(packet));
  }
}

void VideoEncoder::releasePackets(PacketMuxer& muxer, std::optional<int64_t> lastDuration) {
  while (!pending_.empty()) {
    AVPacket& packet = *pending_.front();
    if (packet.pts == lastPts_) {
      if (!lastDuration) return;
      packet.duration = *lastDuration;
    } else {
      packet.duration = successorOf(packet.pts) - packet.pts;
    }
    muxer.write(packet, *stream_, timeBase_);
    pending_.pop_front();
  }
}

int64_t VideoEncoder::successorOf(int64_t pts) const {
  auto next = std::upper_bound(recentPts_.begin(), recentPts_.end(), pts);
  return next == recentPts_.end() ? pts : *next;
}

}  // namespace muvra::platform
