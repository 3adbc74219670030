#include "platform/image/GifFrameEncoder.hpp"

#include <gif_lib.h>
#include <libimagequant.h>
#include <omp.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

namespace muvra::platform {

namespace {

// Speed 1 (best) to 10 (fastest) of libimagequant. Against 8, 7 brought whole exports 0.0003 to
// 0.0005 closer to their source by SSIM, which keeps busy content at 30 fps ahead of a two-pass
// palette, for 40% more CPU time; 5 gained 0.0001 more for a quarter more time again.
constexpr int quantiseSpeed = 7;
// No error diffusion: it made files larger (by 5 to 15% on whole exports) and further from their
// source by SSIM, on busy content as on desktops: its noise costs more than smoother gradients give.
// Ordered (Bayer) dithering, fixed to the canvas and only between a colour and its neighbour along
// its error, did no better on busy 1080p content exported to 720p: the stronger, the further from the
// source (by up to 0.004 in RGB SSIM) and the larger (by up to 30%).
constexpr float ditheringLevel = 0.0f;

// libimagequant works on OpenMP threads, and OpenMP's idle threads spin on their cores while they
// wait: on a busy or shared machine that doubled the CPU time of an export and made it slower. The
// quantiser keeps to the calling thread for the length of the call.
class SingleThreaded {
 public:
  SingleThreaded() : before_(omp_get_max_threads()) { omp_set_num_threads(1); }
  ~SingleThreaded() { omp_set_num_threads(before_); }
  SingleThreaded(const SingleThreaded&) = delete;
  SingleThreaded& operator=(const SingleThreaded&) = delete;

 private:
  int before_;
};

struct AttrDeleter {
  void operator()(liq_attr* attr) const noexcept { liq_attr_destroy(attr); }
};
struct LiqImageDeleter {
  void operator()(liq_image* image) const noexcept { liq_image_destroy(image); }
};
struct ResultDeleter {
  void operator()(liq_result* result) const noexcept { liq_result_destroy(result); }
};
struct MapDeleter {
  void operator()(ColorMapObject* map) const noexcept { GifFreeMapObject(map); }
};
// Closing also writes the trailer; on an error path it only frees.
struct GifDeleter {
  void operator()(GifFileType* gif) const noexcept { EGifCloseFile(gif, nullptr); }
};

struct Palette {
  GifColorType colours[256] = {};
  int used = 0;
  std::optional<int> transparent;
};

[[noreturn]] void fail(const std::string& what) { throw std::runtime_error("Cannot encode GIF: " + what); }

void check(GifFileType* gif, int result) {
  if (result != GIF_OK) fail(GifErrorString(gif->Error) ? GifErrorString(gif->Error) : "giflib failed");
}

void checkLiq(liq_error error, const char* what) {
  if (error != LIQ_OK) fail(std::string(what) + " (libimagequant error " + std::to_string(int(error)) + ")");
}

int writeToVector(GifFileType* gif, const GifByteType* data, int length) {
  auto* out = static_cast<std::vector<std::uint8_t>*>(gif->UserData);
  try {
    out->insert(out->end(), data, data + length);
  } catch (...) {
    return 0;
  }
  return length;
}

// Picture of straight RGBA, alpha 0 or 255 only.
struct Picture {
  const std::vector<std::uint8_t>& rgba;
  int width;
  int height;
  std::size_t clear;                                // pixels of alpha 0
  bool mayClear = false;                            // pixels may be made clear after mapping
  const std::vector<std::uint8_t>* held = nullptr;  // 1 for each opaque pixel that is never written
  std::size_t heldCount = 0;
  bool anyTransparent() const { return clear > 0 || mayClear; }
  std::size_t count() const { return rgba.size() / 4; }
  bool written(std::size_t i) const { return rgba[i * 4 + 3] != 0 && !(held && (*held)[i]); }
};

// Screen pictures often hold few colours: they need no reduction and keep every colour exactly.
// Collects the colours in an open-addressed table and gives up at the first one too many.
bool exactColours(const Picture& picture, std::vector<std::uint8_t>& indices, Palette& palette) {
  const int limit = picture.anyTransparent() ? 255 : 256;  // one entry for the transparent colour
  constexpr std::uint32_t none = 0xFFFFFFFF, slots = 1024;
  std::uint32_t keys[slots];
  std::uint8_t values[slots];
  std::fill(std::begin(keys), std::end(keys), none);
  std::uint32_t lastKey = none;
  std::uint8_t lastIndex = 0;
  int used = 0;
  for (std::size_t i = 0; i < picture.count(); ++i) {
    const std::uint8_t* p = picture.rgba.data() + i * 4;
    if (p[3] == 0) continue;  // indexed once the table is complete
    const std::uint32_t key = std::uint32_t{p[0]} << 16 | std::uint32_t{p[1]} << 8 | p[2];
    if (key != lastKey) {
      std::uint32_t slot = (key * 2654435761u) >> 22;  // the top 10 bits of a multiplicative hash
      while (keys[slot] != none && keys[slot] != key) slot = (slot + 1) % slots;
      if (keys[slot] == none) {
        if (used == limit) return false;
        keys[slot] = key;
        values[slot] = static_cast<std::uint8_t>(used);
        palette.colours[used++] = {p[0], p[1], p[2]};
      }
      lastKey = key;
      lastIndex = values[slot];
    }
    indices[i] = lastIndex;
  }
  palette.used = used;
  return true;
}

// The palette of a large picture is found from a sample of at most about kSampledPixels of its opaque
// pixels, with its clear pixels as one weighted colour: the histogram and its clustering cost grow with
// the pixels, and a quarter of a 1280 x 720 frame gave a palette as close to the whole frame (by the
// mean and the worst error of the mapped pixels, on busy and on desktop content) for a third of the
// time; a changed part of a frame is mostly clear. Every pixel is still mapped to the palette.
constexpr std::size_t kSampledPixels = std::size_t{1} << 18;

struct HistogramDeleter {
  void operator()(liq_histogram* histogram) const noexcept { liq_histogram_destroy(histogram); }
};

// The opaque pixels, a fraction 2^-shift of them, chosen by a hash of their place rather than on a
// grid: a grid skips every line of one pixel that falls between its rows or columns, while the hash
// keeps about that fraction of any line, in any direction.
std::vector<std::uint32_t> sampleOpaque(const Picture& picture, int shift) {
  // Room for twice the expected count; a hash that kept more would only end the sample early.
  std::vector<std::uint32_t> sample(2 * ((picture.count() - picture.clear) >> shift) + 1);
  std::size_t kept = 0;
  const std::size_t last = sample.size() - 1;
  const int keep = 32 - shift;
  for (int y = 0; y < picture.height && kept < last; ++y) {
    const std::uint8_t* row = picture.rgba.data() + std::size_t(y) * picture.width * 4;
    for (int x = 0; x < picture.width && kept < last; ++x) {
      std::uint32_t h = (std::uint32_t(x) * 0x9E3779B1u) ^ (std::uint32_t(y) * 0x85EBCA77u);
      h ^= h >> 15;
      h *= 0x2C1B3C6Du;
      h ^= h >> 12;
      // Written always and kept by the count: a branch on the hash would be mispredicted at random.
      std::memcpy(&sample[kept], row + x * 4, 4);
      kept += (row[x * 4 + 3] != 0) & ((std::uint64_t{h} >> keep) == 0);
    }
  }
  sample.resize(kept);
  return sample;
}

liq_error quantiseSample(const Picture& picture, liq_attr* attr, liq_result** result) {
  int shift = 0;
  while (((picture.count() - picture.clear) >> shift) > kSampledPixels) ++shift;
  std::vector<std::uint32_t> sample = sampleOpaque(picture, shift);
  const std::unique_ptr<liq_histogram, HistogramDeleter> histogram(liq_histogram_create(attr));
  if (!histogram) fail("out of memory");
  if (!sample.empty()) {
    // One row: the sample has no neighbourhoods for the quantiser to weigh edges and noise by.
    const std::unique_ptr<liq_image, LiqImageDeleter> image(
        liq_image_create_rgba(attr, sample.data(), static_cast<int>(sample.size()), 1, 0));
    if (!image) fail("cannot take the picture");
    checkLiq(liq_histogram_add_image(histogram.get(), attr, image.get()), "cannot take the picture");
  }
  if (picture.clear > 0) {
    // Weighed as if sampled too, so that the quantiser keeps a colour for it as it would for the whole.
    const auto weight = static_cast<unsigned>(std::max<std::size_t>(1, picture.clear >> shift));
    const liq_histogram_entry clear{{0, 0, 0, 0}, weight};
    checkLiq(liq_histogram_add_colors(histogram.get(), attr, &clear, 1, 0), "cannot take the picture");
  }
  return liq_histogram_quantize(histogram.get(), attr, result);
}

// The longest row of packed pixels handed to libimagequant, far within what its sizes in int allow.
constexpr std::size_t kMostPackedPixels = std::size_t{1} << 24;

// Maps the pixels that may be written alone, packed into one row: without dithering each pixel maps
// by itself, so this is the mapping of the whole less the clear and held pixels, which would only
// pull the palette's colours towards them as it is refined (and cost the time of their mapping).
void mapOpaque(const Picture& picture, const liq_attr* attr, liq_result* result,
               std::vector<std::uint8_t>& indices) {
  std::vector<std::uint32_t> opaque(picture.count() - picture.clear - picture.heldCount);
  std::size_t n = 0;
  for (std::size_t i = 0; i < picture.count(); ++i) {
    if (!picture.written(i)) continue;
    std::memcpy(&opaque[n++], picture.rgba.data() + i * 4, 4);
  }
  if (opaque.empty()) return;
  const std::unique_ptr<liq_image, LiqImageDeleter> image(
      liq_image_create_rgba(attr, opaque.data(), static_cast<int>(opaque.size()), 1, 0));
  if (!image) fail("cannot take the picture");
  std::vector<std::uint8_t> mapped(opaque.size());
  checkLiq(liq_write_remapped_image(result, image.get(), mapped.data(), mapped.size()),
           "cannot map the colours");
  n = 0;
  for (std::size_t i = 0; i < picture.count(); ++i)
    if (picture.written(i)) indices[i] = mapped[n++];
}

void quantise(const Picture& picture, std::vector<std::uint8_t>& indices, Palette& palette) {
  const SingleThreaded oneThread;
  const std::unique_ptr<liq_attr, AttrDeleter> attr(liq_attr_create());
  if (!attr) fail("out of memory");
  checkLiq(liq_set_speed(attr.get(), quantiseSpeed), "speed");
  // One entry stays free for a transparent colour of our own should the quantiser not make one.
  checkLiq(liq_set_max_colors(attr.get(), picture.anyTransparent() ? 255 : 256), "colours");
  const std::unique_ptr<liq_image, LiqImageDeleter> image(
      liq_image_create_rgba(attr.get(), picture.rgba.data(), picture.width, picture.height, 0));
  if (!image) fail("cannot take the picture");
  liq_result* quantised = nullptr;
  const liq_error quantiseError = picture.count() > kSampledPixels
                                      ? quantiseSample(picture, attr.get(), &quantised)
                                      : liq_image_quantize(image.get(), attr.get(), &quantised);
  const std::unique_ptr<liq_result, ResultDeleter> result(quantised);
  checkLiq(quantiseError, "cannot reduce the colours");
  checkLiq(liq_set_dithering_level(result.get(), ditheringLevel), "dithering");
  if (((picture.count() > kSampledPixels && picture.clear > 0) || picture.heldCount > 0) &&
      picture.count() - picture.clear - picture.heldCount <= kMostPackedPixels) {
    mapOpaque(picture, attr.get(), result.get(), indices);
  } else {
    checkLiq(liq_write_remapped_image(result.get(), image.get(), indices.data(), indices.size()),
             "cannot map the colours");
  }

  const liq_palette* reduced = liq_get_palette(result.get());
  palette.used = static_cast<int>(reduced->count);
  int clearest = 0;
  for (int i = 0; i < palette.used; ++i) {
    palette.colours[i] = {reduced->entries[i].r, reduced->entries[i].g, reduced->entries[i].b};
    if (reduced->entries[i].a < reduced->entries[clearest].a) clearest = i;
  }
  if (picture.anyTransparent() && palette.used > 0 && reduced->entries[clearest].a < 128)
    palette.transparent = clearest;
}

// Gives the transparent pixels their index, adding a colour for it when there is none yet.
void markTransparent(const Picture& picture, std::vector<std::uint8_t>& indices, Palette& palette) {
  if (!picture.anyTransparent()) return;
  if (!palette.transparent) {
    palette.transparent = palette.used;
    palette.colours[palette.used++] = {0, 0, 0};
  }
  const auto index = static_cast<std::uint8_t>(*palette.transparent);
  // Without a branch: clear and opaque pixels mix at random.
  for (std::size_t i = 0; i < picture.count(); ++i)
    indices[i] = picture.rgba[i * 4 + 3] == 0 ? index : indices[i];
}

// Over what the viewer sees, a pixel is written only when its palette colour brings it closer to
// its colour than what is shown by more than this, in squared RGB distance: smaller gains are not
// worth their bytes. On busy 1080p content exported to 720p at 15 fps, 16 / 24 / 32 gave files of
// 1.008 / 1 / 0.990 the size at RGB SSIM +0.0024 / 0 / -0.0027; on a desktop recording 1.034 / 1 /
// 0.977 at +0.0007 / 0 / -0.0006.
constexpr int kLeastGain = 24;

int distance(const std::uint8_t* a, const GifColorType& b) {
  const int r = a[0] - b.Red, g = a[1] - b.Green, bl = a[2] - b.Blue;
  return r * r + g * g + bl * bl;
}

int distance(const std::uint8_t* a, const std::uint8_t* b) {
  const int r = a[0] - b[0], g = a[1] - b[1], bl = a[2] - b[2];
  return r * r + g * g + bl * bl;
}

// Leaves clear the opaque pixels that their palette colour would not bring closer to their colour
// than what the viewer sees below by more than kLeastGain. Returns the pixels made clear.
std::size_t keepBelow(std::vector<std::uint8_t>& rgba, int width, const std::vector<std::uint8_t>& indices,
                      const std::vector<std::uint8_t>& held, const Palette& palette, ConstImageView shown) {
  std::size_t kept = 0;
  for (int y = 0; y < shown.height(); ++y) {
    const std::uint8_t* under = shown.row(y);
    const std::size_t first = std::size_t(y) * width;
    std::uint8_t* p = rgba.data() + first * 4;
    for (int x = 0; x < width; ++x, p += 4, under += 4) {
      if (p[3] == 0) continue;
      if (!held[first + x] &&
          distance(p, under) > distance(p, palette.colours[indices[first + x]]) + kLeastGain)
        continue;
      std::memset(p, 0, 4);
      ++kept;
    }
  }
  return kept;
}

}  // namespace

std::vector<std::uint8_t> GifFrameEncoder::encode(ConstImageView picture) { return encode(picture, Below{}); }

std::vector<std::uint8_t> GifFrameEncoder::encode(ConstImageView picture, const Below& below) {
  if (picture.empty()) fail("empty picture");
  if (picture.width() > 65535 || picture.height() > 65535) fail("picture too large");
  const int width = picture.width(), height = picture.height();
  const std::size_t count = std::size_t(width) * height;

  // GIF knows only opaque and transparent pixels.
  straight_.resize(count * 4);
  std::size_t clear = 0;
  for (int y = 0; y < height; ++y) {
    const std::uint8_t* in = picture.row(y);
    std::uint8_t* out = straight_.data() + std::size_t(y) * width * 4;
    for (int i = 0; i < width * 4; i += 4) {
      // Opaque and clear pixels mix at random where a frame changed in part: neither takes a branch.
      const unsigned a = in[i + 3];
      std::uint32_t pixel;
      std::memcpy(&pixel, in + i, 4);
      pixel = a == 0 ? 0 : pixel;
      std::memcpy(out + i, &pixel, 4);
      clear += a == 0;
      if (a == 0 || a == 255) continue;
      for (int k = 0; k < 3; ++k)
        out[i + k] = static_cast<std::uint8_t>(std::min(255u, (in[i + k] * 255u + a / 2) / a));
      out[i + 3] = 255;
    }
  }

  const ImageView shown = below.shown;
  const auto sized = [&](ConstImageView view) { return view.width() == width && view.height() == height; };
  if ((!shown.empty() && !sized(shown)) || (!below.before.empty() && !sized(below.before)))
    fail("picture below of another size");
  // Over a picture, one entry stays for a transparent colour: pixels may be left clear after mapping.
  const bool overShown = below.over && !shown.empty();
  // The pixels of the same colour as a frame before stay as shown.
  held_.assign(count, 0);
  std::size_t heldCount = 0;
  if (overShown && !below.before.empty()) {
    for (int y = 0; y < height; ++y) {
      const std::uint8_t* in = picture.row(y);
      const std::uint8_t* before = below.before.row(y);
      for (int x = 0; x < width; ++x) {
        const bool same = in[x * 4 + 3] != 0 && std::memcmp(in + x * 4, before + x * 4, 3) == 0;
        held_[std::size_t(y) * width + x] = same;
        heldCount += same;
      }
    }
  }
  const Picture straight{straight_, width, height, clear, overShown, &held_, heldCount};
  indices_.resize(count);
  Palette palette;
  if (!exactColours(straight, indices_, palette)) {
    palette = Palette();
    quantise(straight, indices_, palette);
  }
  const std::size_t kept = overShown ? keepBelow(straight_, width, indices_, held_, palette, shown) : 0;
  const Picture mapped{straight_, width, height, clear + kept};
  markTransparent(mapped, indices_, palette);
  if (!shown.empty()) {
    // The viewer now sees the palette colour of every pixel written.
    for (int y = 0; y < height; ++y) {
      std::uint8_t* seen = shown.row(y);
      const std::uint8_t* p = straight_.data() + std::size_t(y) * width * 4;
      const std::uint8_t* index = indices_.data() + std::size_t(y) * width;
      for (int x = 0; x < width; ++x) {
        if (p[x * 4 + 3] == 0) continue;
        const GifColorType& c = palette.colours[index[x]];
        seen[x * 4] = c.Red;
        seen[x * 4 + 1] = c.Green;
        seen[x * 4 + 2] = c.Blue;
      }
    }
  }
  int bits = 1;
  while ((1 << bits) < palette.used) ++bits;

  const std::unique_ptr<ColorMapObject, MapDeleter> map(GifMakeMapObject(1 << bits, palette.colours));
  if (!map) fail("out of memory");
  std::vector<std::uint8_t> out;
  int openError = 0;
  std::unique_ptr<GifFileType, GifDeleter> gif(EGifOpen(&out, writeToVector, &openError));
  if (!gif) fail(GifErrorString(openError) ? GifErrorString(openError) : "giflib failed");
  EGifSetGifVersion(gif.get(), true);
  check(gif.get(), EGifPutScreenDesc(gif.get(), width, height, bits, 0, map.get()));
  if (palette.transparent) {
    GraphicsControlBlock control{};
    control.DisposalMode = DISPOSAL_UNSPECIFIED;
    control.TransparentColor = *palette.transparent;
    GifByteType extension[4];
    EGifGCBToExtension(&control, extension);
    check(gif.get(), EGifPutExtension(gif.get(), GRAPHICS_EXT_FUNC_CODE, sizeof extension, extension));
  }
  check(gif.get(), EGifPutImageDesc(gif.get(), 0, 0, width, height, false, nullptr));
  for (int y = 0; y < height; ++y)
    check(gif.get(), EGifPutLine(gif.get(), indices_.data() + std::size_t(y) * width, width));
  int closeError = 0;
  if (EGifCloseFile(gif.release(), &closeError) != GIF_OK)
    fail(GifErrorString(closeError) ? GifErrorString(closeError) : "giflib failed");
  return out;
}

}  // namespace muvra::platform
