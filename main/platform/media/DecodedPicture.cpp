#include "platform/media/DecodedPicture.hpp"

#include <cstring>
#include <memory>

#include "platform/image/ImageOps.hpp"
#include "platform/media/AvError.hpp"

extern "C" {
#include <libavutil/pixdesc.h>
}

namespace muvra::platform {

namespace {

const AVPixFmtDescriptor& descriptor(const AVFrame& frame) {
  const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(frame.format));
  return *avCheckNotNull(desc, "Unknown picture format", AVERROR(EINVAL));
}

// YUV formats whose first plane is luma, one byte a pixel (planar and semi-planar 8-bit).
bool hasBytePlaneLuma(const AVPixFmtDescriptor& desc) {
  if ((desc.flags & (AV_PIX_FMT_FLAG_RGB | AV_PIX_FMT_FLAG_PAL | AV_PIX_FMT_FLAG_BITSTREAM |
                     AV_PIX_FMT_FLAG_HWACCEL | AV_PIX_FMT_FLAG_FLOAT)) != 0)
    return false;
  const AVComponentDescriptor& y = desc.comp[0];
  return desc.nb_components >= 3 && y.plane == 0 && y.step == 1 && y.offset == 0 && y.shift == 0 &&
         y.depth == 8;
}

bool isFullRange(const AVFrame& frame, const AVPixFmtDescriptor& desc) {
  // The yuvj formats are full range whatever the tag says.
  return frame.color_range == AVCOL_RANGE_JPEG || std::strncmp(desc.name, "yuvj", 4) == 0;
}

class FramePixels final : public VideoPicture::Pixels {
 public:
  FramePixels(Frame frame, std::shared_ptr<FrameConverter> converter)
      : frame_(std::move(frame)), converter_(std::move(converter)) {}

  Image toImage() const override { return converter_->toImage(*frame_); }
  void writeImage(ImageView target) const override { converter_->writeImage(*frame_, target); }
  bool writeRows(int top, ImageView target, int left) const override {
    return converter_->writeRows(*frame_, top, target, left);
  }

  LumaPlane luma() const override {
    const AVPixFmtDescriptor& desc = descriptor(*frame_);
    if (hasBytePlaneLuma(desc)) {
      return {frame_->data[0], frame_->width, frame_->height, frame_->linesize[0],
              isFullRange(*frame_, desc)};
    }
    std::call_once(converted_, [this] { yuv_ = converter_->toYuv420(*frame_); });
    return {yuv_->data[0], yuv_->width, yuv_->height, yuv_->linesize[0], false};
  }

  std::optional<Yuv420View> yuv420() const override {
    const AVFrame& f = *frame_;
    // Untagged pictures convert as Rec. 601 (swscale's default), so they are taken as such here too.
    const bool bt709 = f.colorspace == AVCOL_SPC_BT709;
    const bool bt601 = f.colorspace == AVCOL_SPC_UNSPECIFIED || f.colorspace == AVCOL_SPC_BT470BG ||
                       f.colorspace == AVCOL_SPC_SMPTE170M;
    if (f.format != AV_PIX_FMT_YUV420P || isFullRange(f, descriptor(f)) || !(bt709 || bt601))
      return std::nullopt;
    return Yuv420View{f.data[0],     f.data[1], f.data[2], f.linesize[0], f.linesize[1],
                      f.linesize[2], f.width,   f.height,  bt709};
  }

  std::optional<Image> reducedImage(const PixelRect& part, int fx, int fy) const override {
    const AVFrame& f = *frame_;
    const bool planar420 = f.format == AV_PIX_FMT_YUV420P || f.format == AV_PIX_FMT_YUVJ420P;
    if (!planar420 || part.empty() || fx < 1 || fy < 1 || part.x % 2 != 0 || part.y % 2 != 0 ||
        part.width % (2 * fx) != 0 || part.height % (2 * fy) != 0)
      return std::nullopt;
    // A picture of the blocks in the same format and colours, converted as the whole would be.
    Frame blocks = allocVideoFrame(part.width / fx, part.height / fy, static_cast<AVPixelFormat>(f.format));
    blocks->colorspace = f.colorspace;
    blocks->color_range = f.color_range;
    for (int plane = 0; plane < 3; ++plane) {
      const int shift = plane == 0 ? 0 : 1;
      const ConstBytePlane from{
          f.data[plane] + std::ptrdiff_t{part.y >> shift} * f.linesize[plane] + (part.x >> shift),
          part.width >> shift, part.height >> shift, f.linesize[plane]};
      averageBlocks(
          from, fx, fy,
          BytePlane{blocks->data[plane], from.width / fx, from.height / fy, blocks->linesize[plane]});
    }
    return converter_->toImage(*blocks);
  }

 private:
  Frame frame_;
  std::shared_ptr<FrameConverter> converter_;
  mutable std::once_flag converted_;
  mutable Frame yuv_;
};

// Rows of a width that swscale writes past (scaledRowBytes) go through a buffer with that room, so that
// nothing beside or after the target is touched.
void convertInto(SwsContext* scaler, const std::uint8_t* const planes[], const int strides[], int rows,
                 ImageView target) {
  const int width = target.width();
  const bool roomy = scaledRowBytes(width) == std::ptrdiff_t{width} * 4;
  const std::ptrdiff_t stride = roomy ? target.stride() : scaledRowBytes(width);
  std::unique_ptr<std::uint8_t[]> buffer;
  if (!roomy)
    buffer = std::make_unique_for_overwrite<std::uint8_t[]>(static_cast<std::size_t>(stride) * rows);
  uint8_t* out[4] = {roomy ? target.data() : buffer.get(), nullptr, nullptr, nullptr};
  const int outStrides[4] = {static_cast<int>(stride), 0, 0, 0};
  avCheck(sws_scale(scaler, planes, strides, 0, rows, out, outStrides), "Cannot convert the picture format");
  if (roomy) return;
  for (int y = 0; y < rows; ++y)
    std::memcpy(target.row(y), buffer.get() + y * stride, std::size_t(width) * 4);
}

}  // namespace

// A scaler taken from the converter for one conversion, and given back after it.
class FrameConverter::Borrowed {
 public:
  Borrowed(FrameConverter& owner, const AVFrame& frame, AVPixelFormat target)
      : Borrowed(owner, frame, frame.width, frame.height, target) {}
  Borrowed(FrameConverter& owner, const AVFrame& frame, int columns, int rows, AVPixelFormat target)
      : owner_(owner), scaler_(owner.take(frame, columns, rows, target)) {}
  ~Borrowed() { owner_.giveBack(std::move(scaler_)); }
  Borrowed(const Borrowed&) = delete;
  Borrowed& operator=(const Borrowed&) = delete;
  SwsContext* get() const { return scaler_.context.get(); }

 private:
  FrameConverter& owner_;
  Scaler scaler_;
};

FrameConverter::Scaler FrameConverter::take(const AVFrame& frame, int columns, int rows,
                                            AVPixelFormat target) {
  const AVPixFmtDescriptor& desc = descriptor(frame);
  const bool yuv = (desc.flags & AV_PIX_FMT_FLAG_RGB) == 0 && desc.nb_components >= 3;
  const int matrix = frame.colorspace == AVCOL_SPC_UNSPECIFIED ? SWS_CS_DEFAULT : frame.colorspace;
  const int fullRange = isFullRange(frame, desc) ? 1 : 0;
  const Key key{columns, rows, frame.format, matrix, fullRange, target};
  std::vector<Scaler>& mine = threadIdle();
  for (auto it = mine.begin(); it != mine.end(); ++it) {
    if (it->key != key) continue;
    Scaler found = std::move(*it);
    mine.erase(it);
    return found;
  }
  {
    std::lock_guard lock(mutex_);
    for (auto it = idle_.begin(); it != idle_.end(); ++it) {
      if (it->key != key) continue;
      Scaler found = std::move(*it);
      idle_.erase(it);
      return found;
    }
  }
  ScaleContext context = makeScaler(columns, rows, static_cast<AVPixelFormat>(frame.format), columns, rows,
                                    target, SWS_BILINEAR);
  const bool toRgb = target == AV_PIX_FMT_RGBA;
  if (yuv) {
    // RGB targets are full range; the YUV target is video range, like the pictures of a '420v' reader.
    sws_setColorspaceDetails(context.get(), sws_getCoefficients(matrix), fullRange,
                             sws_getCoefficients(toRgb ? SWS_CS_DEFAULT : matrix), toRgb ? 1 : 0, 0, 1 << 16,
                             1 << 16);
  }
  return {key, std::move(context)};
}

std::vector<FrameConverter::Scaler>& FrameConverter::threadIdle() {
  thread_local std::vector<Scaler> idle;
  return idle;
}

void FrameConverter::giveBack(Scaler scaler) noexcept {
  // A scaler depends only on its key, so this thread's next conversion of the same form takes it back,
  // whichever converter it comes from, without the lock: a frame's parts convert one after another.
  constexpr std::size_t kMostOwn = 2;
  if (std::vector<Scaler>& mine = threadIdle(); mine.size() < kMostOwn) {
    try {
      mine.push_back(std::move(scaler));
      return;
    } catch (...) {
      // Kept by the converter instead.
    }
  }
  // As many as convert at once, and the format seldom changes within a file.
  constexpr std::size_t kMostIdle = 16;
  std::lock_guard lock(mutex_);
  if (idle_.size() == kMostIdle) idle_.erase(idle_.begin());
  try {
    idle_.push_back(std::move(scaler));
  } catch (...) {
    // Without room to keep it, the scaler goes; the next conversion makes another.
  }
}

Image FrameConverter::toImage(const AVFrame& frame) {
  // The scaler writes every byte, alpha included.
  Image image = Image::unfilled(frame.width, frame.height);
  if (!image.empty()) writeImage(frame, image);
  return image;
}

void FrameConverter::writeImage(const AVFrame& frame, ImageView target) {
  if (target.empty()) return;
  {
    const Borrowed scaler(*this, frame, AV_PIX_FMT_RGBA);
    convertInto(scaler.get(), frame.data, frame.linesize, frame.height, target);
  }
  // A decoded picture is shown opaque: an alpha channel of the video does not reach the compositor.
  if ((descriptor(frame).flags & AV_PIX_FMT_FLAG_ALPHA) != 0) {
    for (int y = 0; y < target.height(); ++y) {
      std::uint8_t* row = target.row(y);
      for (int x = 0; x < target.width(); ++x) row[x * 4 + 3] = 255;
    }
  }
}

bool FrameConverter::writeRows(const AVFrame& frame, int top, ImageView target, int left) {
  // Planar 4:2:0 on even rows and columns converts each 2 x 2 block from its own chroma alone, so a
  // few rows, or a part of them, come out as they do within the whole; other formats may filter across
  // rows.
  const bool planar420 = frame.format == AV_PIX_FMT_YUV420P || frame.format == AV_PIX_FMT_YUVJ420P;
  const int rows = target.height();
  if (!planar420 || frame.height % 2 != 0 || top % 2 != 0 || rows % 2 != 0 || left % 2 != 0 ||
      (left + target.width() != frame.width && target.width() % 2 != 0))
    return false;
  if (rows == 0) return true;
  const std::uint8_t* planes[4] = {frame.data[0] + std::ptrdiff_t{top} * frame.linesize[0] + left,
                                   frame.data[1] + std::ptrdiff_t{top / 2} * frame.linesize[1] + left / 2,
                                   frame.data[2] + std::ptrdiff_t{top / 2} * frame.linesize[2] + left / 2,
                                   nullptr};
  // A part of the rows starts a new run of memory on each row, which the processor does not fetch ahead
  // as it does whole rows: it is asked for all of it before the conversion reads it.
  if (target.width() < frame.width) {
    for (int plane = 0; plane < 3; ++plane) {
      const int bytes = plane == 0 ? target.width() : (target.width() + 1) / 2;
      for (int y = 0; y < (plane == 0 ? rows : rows / 2); ++y)
        for (int x = 0; x < bytes; x += 64)
          __builtin_prefetch(planes[plane] + std::ptrdiff_t{y} * frame.linesize[plane] + x);
    }
  }
  const Borrowed scaler(*this, frame, target.width(), rows, AV_PIX_FMT_RGBA);
  convertInto(scaler.get(), planes, frame.linesize, rows, target);
  return true;
}

Frame FrameConverter::toYuv420(const AVFrame& frame) {
  Frame out = allocVideoFrame(frame.width, frame.height, AV_PIX_FMT_YUV420P);
  const Borrowed scaler(*this, frame, AV_PIX_FMT_YUV420P);
  avCheck(sws_scale(scaler.get(), frame.data, frame.linesize, 0, frame.height, out->data, out->linesize),
          "Cannot convert the picture format");
  return out;
}

VideoPicture makeDecodedPicture(Frame frame, const MediaTime& time,
                                std::shared_ptr<FrameConverter> converter) {
  const int width = frame->width, height = frame->height;
  return VideoPicture(time, width, height,
                      std::make_shared<FramePixels>(std::move(frame), std::move(converter)));
}

}  // namespace muvra::platform
