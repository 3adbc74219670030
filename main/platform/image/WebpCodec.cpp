#include "platform/image/WebpCodec.hpp"

#include <webp/decode.h>
#include <webp/demux.h>

#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace muvra::platform {

namespace {

struct DemuxerDeleter {
  void operator()(WebPDemuxer* demuxer) const noexcept { WebPDemuxDelete(demuxer); }
};
struct AnimationDeleter {
  void operator()(WebPAnimDecoder* decoder) const noexcept { WebPAnimDecoderDelete(decoder); }
};

[[noreturn]] void fail(const char* reason) {
  throw std::runtime_error(std::string("Invalid WebP: ") + reason);
}

std::vector<std::uint8_t> profileOf(const WebPDemuxer& demuxer) {
  if ((WebPDemuxGetI(&demuxer, WEBP_FF_FORMAT_FLAGS) & ICCP_FLAG) == 0) return {};
  WebPChunkIterator chunk;
  if (!WebPDemuxGetChunk(&demuxer, "ICCP", 1, &chunk)) return {};
  // The chunk points into the file's bytes, so the profile is copied to outlive them.
  std::vector<std::uint8_t> profile(chunk.chunk.bytes, chunk.chunk.bytes + chunk.chunk.size);
  WebPDemuxReleaseChunkIterator(&chunk);
  return profile;
}

// A lossy picture's mode partition, which the decoder needs whole, spends more than half a bit on each
// macroblock of 16 × 16 pixels (its prediction mode alone, at the fixed probabilities of a key frame).
// Lossless codes may spend no bit at all on a pixel, so lossless pictures and animations are bounded
// by the size limit alone.
constexpr std::uint64_t kMostLossyPixelsPerByte = 16 * 16 * 2 * 8;

}  // namespace

StoredPicture readWebp(std::span<const std::uint8_t> bytes) {
  const WebPData data{bytes.data(), bytes.size()};
  const std::unique_ptr<WebPDemuxer, DemuxerDeleter> demuxer(WebPDemux(&data));
  if (!demuxer) fail("not a WebP file");
  const std::uint32_t width = WebPDemuxGetI(demuxer.get(), WEBP_FF_CANVAS_WIDTH);
  const std::uint32_t height = WebPDemuxGetI(demuxer.get(), WEBP_FF_CANVAS_HEIGHT);
  checkPictureSize(width, height, "Invalid WebP");
  WebPBitstreamFeatures features;
  if (WebPGetFeatures(bytes.data(), bytes.size(), &features) == VP8_STATUS_OK && features.format == 1)
    checkPictureData(width, height, bytes.size(), kMostLossyPixelsPerByte, "Invalid WebP");

  StoredPicture picture;
  picture.profile = profileOf(*demuxer);
  picture.pixels = Image(static_cast<int>(width), static_cast<int>(height));
  const std::size_t size = picture.pixels.byteCount();
  const int stride = static_cast<int>(picture.pixels.stride());
  if ((WebPDemuxGetI(demuxer.get(), WEBP_FF_FORMAT_FLAGS) & ANIMATION_FLAG) == 0) {
    if (WebPDecodeRGBAInto(bytes.data(), bytes.size(), picture.pixels.data(), size, stride) == nullptr)
      fail("cannot decode the picture");
    return picture;
  }
  WebPAnimDecoderOptions options;
  if (!WebPAnimDecoderOptionsInit(&options)) fail("library version mismatch");
  options.color_mode = MODE_RGBA;
  options.use_threads = 0;
  const std::unique_ptr<WebPAnimDecoder, AnimationDeleter> animation(WebPAnimDecoderNew(&data, &options));
  std::uint8_t* frame = nullptr;
  int timestamp = 0;
  if (!animation || !WebPAnimDecoderGetNext(animation.get(), &frame, &timestamp) || frame == nullptr)
    fail("cannot decode the first frame");
  std::memcpy(picture.pixels.data(), frame, size);
  return picture;
}

}  // namespace muvra::platform
