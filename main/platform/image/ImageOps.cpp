#include "platform/image/ImageOps.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <opencv2/imgproc.hpp>
#include <optional>
#include <stdexcept>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "platform/image/BilinearScale.hpp"
#include "platform/image/CvMat.hpp"

namespace muvra::platform {

namespace {

using detail::asMat;

// x / 255 rounded to nearest, for x in 0...255 × 255.
inline std::uint32_t div255(std::uint32_t x) {
  x += 128;
  return (x + (x >> 8)) >> 8;
}

// Rec. 709 luma weights in 16-bit fixed point, summing to 65536 so that white stays 255.
constexpr std::uint32_t lumaRed = 13926, lumaGreen = 46884, lumaBlue = 4726;

// One pixel of blendWithMask.
inline void blendPixel(const std::uint8_t* in, const std::uint8_t* m, const std::uint8_t* bg,
                       std::uint8_t* out, MaskChannel channel) {
  const std::uint32_t weight = channel == MaskChannel::alpha
                                   ? m[3]
                                   : (lumaRed * m[0] + lumaGreen * m[1] + lumaBlue * m[2] + 32768) >> 16;
  const std::uint32_t rest = 255 - weight;
  for (int k = 0; k < 4; ++k) out[k] = static_cast<std::uint8_t>(div255(in[k] * weight + bg[k] * rest));
}

// One pixel of compositeOver at full opacity.
inline void overPixel(const std::uint8_t* s, std::uint8_t* t) {
  const std::uint32_t keep = 255 - s[3];
  for (int k = 0; k < 4; ++k) t[k] = static_cast<std::uint8_t>(std::min(255u, s[k] + div255(t[k] * keep)));
}

#if defined(__SSE2__)
// The same integer sums as the pixel functions above, four pixels at a time; every product fits in 16
// bits (at most 255 × 255).

inline __m128i div255x8(__m128i x) {
  x = _mm_add_epi16(x, _mm_set1_epi16(128));
  return _mm_srli_epi16(_mm_add_epi16(x, _mm_srli_epi16(x, 8)), 8);
}

// Four pixels' weights (32-bit lanes, at most 255) spread over the channels of the first two pixels and
// of the last two, in 16-bit lanes.
inline void spreadWeights(__m128i weights, __m128i& first, __m128i& second) {
  const __m128i words = _mm_packs_epi32(weights, weights);
  const __m128i pairs = _mm_unpacklo_epi16(words, words);
  first = _mm_unpacklo_epi32(pairs, pairs);
  second = _mm_unpackhi_epi32(pairs, pairs);
}

inline __m128i lumaWeights(__m128i mask) {
  const __m128i bytes = _mm_set1_epi32(0x00FF00FF);
  // Green's weight does not fit a signed 16-bit factor: half of it, twice.
  const __m128i redBlue =
      _mm_madd_epi16(_mm_and_si128(mask, bytes), _mm_set1_epi32((int(lumaBlue) << 16) | int(lumaRed)));
  const __m128i green =
      _mm_madd_epi16(_mm_and_si128(_mm_srli_epi32(mask, 8), bytes), _mm_set1_epi32(int(lumaGreen / 2)));
  return _mm_srli_epi32(
      _mm_add_epi32(_mm_add_epi32(redBlue, _mm_slli_epi32(green, 1)), _mm_set1_epi32(32768)), 16);
}

// Blends the first `width` rounded down to four pixels of a row; returns how many. `out` may be `in`
// or `bg`.
int blendRow(const std::uint8_t* in, const std::uint8_t* m, const std::uint8_t* bg, std::uint8_t* out,
             int width, MaskChannel channel) {
  const __m128i zero = _mm_setzero_si128(), full = _mm_set1_epi16(255);
  int x = 0;
  for (; x + 4 <= width; x += 4) {
    const __m128i input = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 4 * x));
    const __m128i mask = _mm_loadu_si128(reinterpret_cast<const __m128i*>(m + 4 * x));
    const __m128i background = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bg + 4 * x));
    __m128i first, second;
    spreadWeights(channel == MaskChannel::alpha ? _mm_srli_epi32(mask, 24) : lumaWeights(mask), first,
                  second);
    auto mix = [&](__m128i a, __m128i b, __m128i weight) {
      return div255x8(
          _mm_add_epi16(_mm_mullo_epi16(a, weight), _mm_mullo_epi16(b, _mm_sub_epi16(full, weight))));
    };
    const __m128i low = mix(_mm_unpacklo_epi8(input, zero), _mm_unpacklo_epi8(background, zero), first);
    const __m128i high = mix(_mm_unpackhi_epi8(input, zero), _mm_unpackhi_epi8(background, zero), second);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 4 * x), _mm_packus_epi16(low, high));
  }
  return x;
}

// compositeOver at full opacity, as blendRow.
int overRow(const std::uint8_t* s, std::uint8_t* t, int width) {
  const __m128i zero = _mm_setzero_si128();
  int x = 0;
  for (; x + 4 <= width; x += 4) {
    const __m128i source = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 4 * x));
    const __m128i target = _mm_loadu_si128(reinterpret_cast<const __m128i*>(t + 4 * x));
    __m128i first, second;
    spreadWeights(_mm_sub_epi32(_mm_set1_epi32(255), _mm_srli_epi32(source, 24)), first, second);
    // Sums above 255 saturate in the packing, as the pixel function's min does.
    const __m128i low = _mm_add_epi16(_mm_unpacklo_epi8(source, zero),
                                      div255x8(_mm_mullo_epi16(_mm_unpacklo_epi8(target, zero), first)));
    const __m128i high = _mm_add_epi16(_mm_unpackhi_epi8(source, zero),
                                       div255x8(_mm_mullo_epi16(_mm_unpackhi_epi8(target, zero), second)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(t + 4 * x), _mm_packus_epi16(low, high));
  }
  return x;
}
#else
int blendRow(const std::uint8_t*, const std::uint8_t*, const std::uint8_t*, std::uint8_t*, int, MaskChannel) {
  return 0;
}
int overRow(const std::uint8_t*, std::uint8_t*, int) { return 0; }
#endif

void requireSameSize(ConstImageView a, ConstImageView b, const char* operation) {
  if (a.width() != b.width() || a.height() != b.height())
    throw std::invalid_argument(std::string(operation) + ": pictures of different sizes");
}

bool finite(const Affine& t) {
  return std::isfinite(t.xx) && std::isfinite(t.xy) && std::isfinite(t.x0) && std::isfinite(t.yx) &&
         std::isfinite(t.yy) && std::isfinite(t.y0);
}

ConstImageView viewOf(const cv::Mat& mat) {
  return {mat.ptr<std::uint8_t>(), mat.cols, mat.rows, static_cast<std::ptrdiff_t>(mat.step)};
}

// Pixels of a cell row or column: those whose centres lie in [origin + k·cell, origin + (k + 1)·cell).
long long cellOf(int pixel, double origin, double cell) {
  return static_cast<long long>(std::floor((pixel + 0.5 - origin) / cell));
}
double cellStart(long long k, double origin, double cell) {
  return std::ceil(origin + double(k) * cell - 0.5);
}

// Weakens the pixels of `placed` (covering `box` of the target) by how much of each lies inside
// [left, right) × [top, bottom); only border rows and columns can be partly covered.
void cutToCoverage(cv::Mat& placed, const PixelRect& box, double left, double top, double right,
                   double bottom) {
  auto coverage = [](int pixel, double from, double to) {
    return std::clamp(std::min(pixel + 1.0, to) - std::max(double(pixel), from), 0.0, 1.0);
  };
  std::vector<double> columns(box.width);
  for (int i = 0; i < box.width; ++i) columns[i] = coverage(box.x + i, left, right);
  for (int j = 0; j < box.height; ++j) {
    const double rowCoverage = coverage(box.y + j, top, bottom);
    std::uint8_t* p = placed.ptr<std::uint8_t>(j);
    const bool partialRow = rowCoverage < 1;
    for (int i = 0; i < box.width; ++i) {
      if (!partialRow && columns[i] >= 1) {
        if (i > 0 && i < box.width - 1) i = box.width - 2;  // the inside is covered
        continue;
      }
      const double weight = rowCoverage * columns[i];
      for (int k = 0; k < 4; ++k)
        p[i * 4 + k] = static_cast<std::uint8_t>(std::lround(p[i * 4 + k] * weight));
    }
  }
}

// The largest shrink by whole blocks that averageBlocks takes: a column of a block sums in 16 bits and
// the block's sum divides exactly through a 32-bit reciprocal.
constexpr int kMostBlockSide = 63;

// The means of the blocks of a single-byte row from `x` on: each of `fx` neighbouring column sums (a
// block's worth) plus half the block's area, times the area's reciprocal. Known widths unroll.
template <int kFx>
void singleByteMeans(const std::uint16_t* columns, int x, int width, int fx, std::uint32_t half,
                     std::uint64_t reciprocal, std::uint8_t* out) {
  const int step = kFx > 0 ? kFx : fx;
  for (; x < width; ++x) {
    const std::uint16_t* c = columns + static_cast<std::ptrdiff_t>(x) * step;
    std::uint32_t sum = half;
    for (int k = 0; k < step; ++k) sum += c[k];
    out[x] = static_cast<std::uint8_t>((sum * reciprocal) >> 32);
  }
}

// Each block of fx × fy pixels of `channels` bytes (4 or 1) averaged into one, rounded to nearest:
// `width` × `height` pixels of `target` from fx times as many columns and fy times as many rows of
// `source`. The fast case of area averaging (a camera crop of 720 pixels into a bubble of 240): OpenCV's
// takes five times as long for factors other than 2.
void averageBlockBytes(const std::uint8_t* source, std::ptrdiff_t sourceStride, int width, int height,
                       int channels, int fx, int fy, std::uint8_t* target, std::ptrdiff_t targetStride) {
  const int bytes = width * fx * channels;
  std::vector<std::uint16_t> columns(static_cast<std::size_t>(bytes));
  const std::uint32_t area = static_cast<std::uint32_t>(fx * fy);
  const std::uint64_t reciprocal = ((std::uint64_t{1} << 32) + area - 1) / area;
  for (int y = 0; y < height; ++y) {
    // The block rows' sums, column by column, in the row's byte order.
    std::uint16_t* sums = columns.data();
    for (int r = 0; r < fy; ++r) {
      const std::uint8_t* row = source + (std::ptrdiff_t{y} * fy + r) * sourceStride;
      int i = 0;
#if defined(__SSE2__)
      const __m128i zero = _mm_setzero_si128();
      for (; i + 16 <= bytes; i += 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + i));
        __m128i low = _mm_unpacklo_epi8(v, zero), high = _mm_unpackhi_epi8(v, zero);
        if (r > 0) {
          low = _mm_add_epi16(low, _mm_loadu_si128(reinterpret_cast<const __m128i*>(sums + i)));
          high = _mm_add_epi16(high, _mm_loadu_si128(reinterpret_cast<const __m128i*>(sums + i + 8)));
        }
        _mm_storeu_si128(reinterpret_cast<__m128i*>(sums + i), low);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(sums + i + 8), high);
      }
#endif
      for (; i < bytes; ++i) sums[i] = static_cast<std::uint16_t>((r > 0 ? sums[i] : 0) + row[i]);
    }
    std::uint8_t* out = target + std::ptrdiff_t{y} * targetStride;
    int x = 0;
#if defined(__SSE2__)
    if (fx == 2 && fy == 2) {
      // Halving, the usual camera crop into its bubble: a quarter of the sum, rounded, by a shift.
      const __m128i two = _mm_set1_epi16(2);
      if (channels == 4) {
        for (; x + 2 <= width; x += 2) {
          const __m128i pair = _mm_loadu_si128(reinterpret_cast<const __m128i*>(columns.data() + 8 * x));
          const __m128i next = _mm_loadu_si128(reinterpret_cast<const __m128i*>(columns.data() + 8 * x + 8));
          const __m128i total = _mm_add_epi16(_mm_unpacklo_epi64(pair, next), _mm_unpackhi_epi64(pair, next));
          const __m128i means = _mm_srli_epi16(_mm_add_epi16(total, two), 2);
          _mm_storel_epi64(reinterpret_cast<__m128i*>(out + 4 * x), _mm_packus_epi16(means, means));
        }
      } else {
        // Neighbouring column sums added in pairs (each at most 4 × 255).
        const __m128i ones = _mm_set1_epi16(1);
        for (; x + 8 <= width; x += 8) {
          const __m128i first = _mm_loadu_si128(reinterpret_cast<const __m128i*>(columns.data() + 2 * x));
          const __m128i second =
              _mm_loadu_si128(reinterpret_cast<const __m128i*>(columns.data() + 2 * x + 8));
          const __m128i total = _mm_packs_epi32(_mm_madd_epi16(first, ones), _mm_madd_epi16(second, ones));
          const __m128i means = _mm_srli_epi16(_mm_add_epi16(total, two), 2);
          _mm_storel_epi64(reinterpret_cast<__m128i*>(out + x), _mm_packus_epi16(means, means));
        }
      }
    }
    if (channels == 4) {
      // The rounded quotient through single floats: (sum + area / 2 + 1/2) / area lies at least
      // 1/(2 area) from a whole number, far beyond a float's error for sums below 2^20, so truncating it
      // gives the exact quotient, as the reciprocal does below.
      const __m128i zero = _mm_setzero_si128(), bias = _mm_set1_epi32(static_cast<int>(area / 2));
      const __m128 half = _mm_set1_ps(0.5f), inverse = _mm_set1_ps(1.0f / static_cast<float>(area));
      const auto blockMean = [&](int i) {
        const std::uint16_t* c = columns.data() + static_cast<std::ptrdiff_t>(i) * fx * 4;
        __m128i sum = bias;
        for (int k = 0; k < fx * 4; k += 4)
          sum = _mm_add_epi32(
              sum, _mm_unpacklo_epi16(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(c + k)), zero));
        return _mm_cvttps_epi32(_mm_mul_ps(_mm_add_ps(_mm_cvtepi32_ps(sum), half), inverse));
      };
      for (; x + 2 <= width; x += 2) {
        const __m128i words = _mm_packs_epi32(blockMean(x), blockMean(x + 1));
        _mm_storel_epi64(reinterpret_cast<__m128i*>(out + 4 * x), _mm_packus_epi16(words, words));
      }
    }
#endif
    if (channels == 1) {
      const auto means = fx == 2   ? singleByteMeans<2>
                         : fx == 3 ? singleByteMeans<3>
                         : fx == 4 ? singleByteMeans<4>
                                   : singleByteMeans<0>;
      means(columns.data(), x, width, fx, area / 2, reciprocal, out);
      continue;
    }
    for (; x < width; ++x) {
      const std::uint16_t* c = columns.data() + static_cast<std::ptrdiff_t>(x) * fx * channels;
      std::uint32_t sum[4] = {};
      for (int k = 0; k < fx * channels; k += channels)
        for (int ch = 0; ch < channels; ++ch) sum[ch] += c[k + ch];
      for (int ch = 0; ch < channels; ++ch)
        out[x * channels + ch] = static_cast<std::uint8_t>(((sum[ch] + area / 2) * reciprocal) >> 32);
    }
  }
}

void requireBlocks(int width, int height, int fx, int fy) {
  if (fx < 1 || fy < 1 || fx > kMostBlockSide || fy > kMostBlockSide || width % fx != 0 || height % fy != 0)
    throw std::invalid_argument("averageBlocks: the sides are not whole multiples of the blocks");
}

}  // namespace

Image averageBlocks(ConstImageView source, int fx, int fy) {
  requireBlocks(source.width(), source.height(), fx, fy);
  Image result = Image::unfilled(source.width() / fx, source.height() / fy);
  if (!result.empty())
    averageBlockBytes(source.data(), source.stride(), result.width(), result.height(), 4, fx, fy,
                      result.view().data(), result.stride());
  return result;
}

void averageBlocks(ConstBytePlane source, int fx, int fy, BytePlane target) {
  requireBlocks(source.width, source.height, fx, fy);
  if (target.width != source.width / fx || target.height != source.height / fy)
    throw std::invalid_argument("averageBlocks: the target is not of the blocks' count");
  if (target.width > 0 && target.height > 0)
    averageBlockBytes(source.data, source.stride, target.width, target.height, 1, fx, fy, target.data,
                      target.stride);
}

namespace {

// The shrink by whole blocks along a side of `length` pixels drawn at `scale`: the block nearest the
// scale from above (the bilinear pass after it shrinks by less than half), 1 where the side does not
// shrink, 0 where such blocks do not tile the side.
int blockSide(int length, double scale) {
  if (scale >= 1) return 1;
  const double blocks = std::floor(1 / scale + 1e-9);
  if (blocks > kMostBlockSide) return 0;
  const int side = static_cast<int>(blocks);
  return length % side == 0 ? side : 0;
}

// The whole-pixel offset of a transform that only moves (up to the rounding of the arithmetic that
// made it), if it is one.
std::optional<PixelRect> wholeMove(const Affine& t, int width, int height) {
  constexpr double noise = 1e-9;
  const auto whole = [](double v) { return std::abs(v - std::round(v)) < noise && std::abs(v) < 1e9; };
  if (std::abs(t.xx - 1) < noise && std::abs(t.yy - 1) < noise && std::abs(t.xy) < noise &&
      std::abs(t.yx) < noise && whole(t.x0) && whole(t.y0))
    return PixelRect{static_cast<int>(std::round(t.x0)), static_cast<int>(std::round(t.y0)), width, height};
  return std::nullopt;
}

}  // namespace

Affine Affine::then(const Affine& n) const {
  return {n.xx * xx + n.xy * yx, n.xx * xy + n.xy * yy, n.xx * x0 + n.xy * y0 + n.x0,
          n.yx * xx + n.yy * yx, n.yx * xy + n.yy * yy, n.yx * x0 + n.yy * y0 + n.y0};
}

void fill(ImageView target, Rgba colour) {
  if (target.empty()) return;
  asMat(target).setTo(cv::Scalar(colour.r, colour.g, colour.b, colour.a));
}

Image scaled(ConstImageView source, int width, int height) {
  if (width <= 0 || height <= 0) return {};
  if (source.empty()) return Image(width, height);
  Image result = Image::unfilled(width, height);
  scaleInto(source, result);
  return result;
}

void scaleInto(ConstImageView source, ImageView target) {
  const int width = target.width(), height = target.height();
  if (width <= 0 || height <= 0) return;
  if (source.empty()) {
    fill(target, Rgba{});
    return;
  }
  if (scalesBilinearly(source, width, height)) {
    scaleBilinear(source, target);
    return;
  }
  const bool shrinks = width <= source.width() && height <= source.height();
  const bool mild = width * 2 >= source.width() && height * 2 >= source.height();
  const int filter = !shrinks || mild ? cv::INTER_LINEAR : cv::INTER_AREA;
  cv::Mat out = asMat(target);
  cv::resize(asMat(source), out, out.size(), 0, 0, filter);
}

bool scalesBilinearly(ConstImageView source, int width, int height) {
  return scalesBilinearly(source.width(), source.height(), width, height);
}

bool scalesBilinearly(int sourceWidth, int sourceHeight, int width, int height) {
  // Bilinear reads every source pixel while no side shrinks below half, at a tenth of the cost of
  // area averaging (a 1920 × 1080 video frame onto a stage card, every frame); stronger shrinks
  // (thumbnails) would skip pixels, so they average.
  const bool shrinks = width <= sourceWidth && height <= sourceHeight;
  const bool mild = width * 2 >= sourceWidth && height * 2 >= sourceHeight;
  return (!shrinks || mild) && sourceWidth >= 2 && sourceHeight >= 2;
}

void scaleWindowInto(ConstImageView source, int width, int height, const PixelRect& window,
                     ImageView target) {
  if (!scalesBilinearly(source, width, height))
    throw std::invalid_argument("scaleWindowInto: a size that is not scaled bilinearly");
  scaleBilinear(source, width, height, window, target);
}

void compositeOver(ConstImageView source, ImageView target, double opacity) {
  requireSameSize(source, target, "compositeOver");
  if (!(opacity > 0)) return;
  // Opacity in 16-bit fixed point; 1 multiplies exactly.
  const std::uint32_t o = opacity >= 1 ? 65536u : static_cast<std::uint32_t>(std::lround(opacity * 65536));
  for (int y = 0; y < source.height(); ++y) {
    const std::uint8_t* s = source.row(y);
    std::uint8_t* t = target.row(y);
    if (o == 65536) {
      for (int x = overRow(s, t, source.width()); x < source.width(); ++x) overPixel(s + 4 * x, t + 4 * x);
      continue;
    }
    for (int i = 0; i < source.width() * 4; i += 4) {
      std::uint32_t c[4] = {s[i], s[i + 1], s[i + 2], s[i + 3]};
      for (auto& v : c) v = (v * o + 32768) >> 16;
      if (c[3] == 255) {
        for (int k = 0; k < 4; ++k) t[i + k] = static_cast<std::uint8_t>(c[k]);
        continue;
      }
      const std::uint32_t keep = 255 - c[3];
      for (int k = 0; k < 4; ++k)
        t[i + k] = static_cast<std::uint8_t>(std::min(255u, c[k] + div255(t[i + k] * keep)));
    }
  }
}

void draw(ConstImageView source, ImageView target, const Affine& transform, double opacity) {
  if (source.empty() || target.empty() || !(opacity > 0) || !finite(transform)) return;
  const double det = transform.xx * transform.yy - transform.xy * transform.yx;
  if (!(std::abs(det) > 1e-12)) return;

  // Whole-pixel moves are plain copies.
  const auto moved = [&](ConstImageView picture, const Affine& t) {
    const std::optional<PixelRect> placed = wholeMove(t, picture.width(), picture.height());
    if (!placed) return false;
    const PixelRect box = placed->intersected(target.bounds());
    if (!box.empty())
      compositeOver(picture.region({box.x - placed->x, box.y - placed->y, box.width, box.height}),
                    target.region(box), opacity);
    return true;
  };
  if (moved(source, transform)) return;

  cv::Mat src = asMat(source);
  Affine t = transform;
  // Bilinear sampling skips pixels where the picture shrinks; average them away first.
  const double sx = std::hypot(t.xx, t.yx), sy = std::hypot(t.xy, t.yy);
  cv::Mat shrunk;
  Image blocks;
  if (sx < 1 || sy < 1) {
    const int fx = blockSide(source.width(), sx), fy = blockSide(source.height(), sy);
    const int w = std::max(1, static_cast<int>(std::ceil(source.width() * std::min(sx, 1.0))));
    const int h = std::max(1, static_cast<int>(std::ceil(source.height() * std::min(sy, 1.0))));
    if (fx > 0 && fy > 0 && fx * fy > 1) {
      blocks = averageBlocks(source, fx, fy);
      t = Affine::scaling(fx, fy).then(t);
      if (moved(blocks, t)) return;
      src = asMat(blocks.view());
    } else if (w < source.width() || h < source.height()) {
      cv::resize(src, shrunk, cv::Size(w, h), 0, 0, cv::INTER_AREA);
      t = Affine::scaling(double(source.width()) / w, double(source.height()) / h).then(t);
      src = shrunk;
    }
  }

  double minX = INFINITY, minY = INFINITY, maxX = -INFINITY, maxY = -INFINITY;
  for (const Point corner : {Point{0, 0}, Point{double(src.cols), 0}, Point{0, double(src.rows)},
                             Point{double(src.cols), double(src.rows)}}) {
    const Point p = t.apply(corner);
    minX = std::min(minX, p.x), maxX = std::max(maxX, p.x);
    minY = std::min(minY, p.y), maxY = std::max(maxY, p.y);
  }
  const double left = std::max(std::floor(minX), 0.0), top = std::max(std::floor(minY), 0.0);
  const double right = std::min(std::ceil(maxX), double(target.width()));
  const double bottom = std::min(std::ceil(maxY), double(target.height()));
  if (!(right > left && bottom > top)) return;
  const PixelRect box{int(left), int(top), int(right - left), int(bottom - top)};

  // OpenCV puts pixel centres on whole numbers: shift by half a pixel on both sides.
  const cv::Matx23d m(t.xx, t.xy, (t.xx + t.xy) * 0.5 + t.x0 - 0.5 - box.x,  //
                      t.yx, t.yy, (t.yx + t.yy) * 0.5 + t.y0 - 0.5 - box.y);
  // Upright placements sample edge pixels extended and cut the placed rectangle by pixel coverage, so
  // a stretched picture keeps hard edges on whole pixels; turned ones fade into transparency.
  const bool upright = t.xy == 0 && t.yx == 0;
  cv::Mat placed;
  cv::warpAffine(src, placed, m, cv::Size(box.width, box.height), cv::INTER_LINEAR,
                 upright ? cv::BORDER_REPLICATE : cv::BORDER_CONSTANT, cv::Scalar::all(0));
  if (upright) cutToCoverage(placed, box, minX, minY, maxX, maxY);
  compositeOver(viewOf(placed), target.region(box), opacity);
}

Image warped(ConstImageView source, const Affine& t, int width, int height) {
  Image result(std::max(width, 0), std::max(height, 0));
  const double det = t.xx * t.yy - t.xy * t.yx;
  if (result.empty() || source.empty() || !finite(t) || !(std::abs(det) > 1e-12)) return result;
  // OpenCV puts pixel centres on whole numbers: shift by half a pixel on both sides.
  const cv::Matx23d m(t.xx, t.xy, (t.xx + t.xy) * 0.5 + t.x0 - 0.5,  //
                      t.yx, t.yy, (t.yx + t.yy) * 0.5 + t.y0 - 0.5);
  cv::Mat out = asMat(result.view());
  cv::warpAffine(asMat(source), out, m, out.size(), cv::INTER_LINEAR, cv::BORDER_REPLICATE);
  return result;
}

void draw(ConstImageView source, ImageView target, const Rect& into, double opacity) {
  if (source.empty()) return;
  draw(source, target,
       Affine::scaling(into.width / source.width(), into.height / source.height())
           .then(Affine::translation(into.x, into.y)),
       opacity);
}

void blendWithMask(ConstImageView input, ConstImageView mask, ImageView background, MaskChannel channel) {
  blendWithMask(input, mask, background, background, channel);
}

void blendWithMask(ConstImageView input, ConstImageView mask, ConstImageView background, ImageView out,
                   MaskChannel channel) {
  requireSameSize(input, out, "blendWithMask");
  requireSameSize(mask, out, "blendWithMask");
  requireSameSize(background, out, "blendWithMask");
  for (int y = 0; y < out.height(); ++y) {
    const std::uint8_t* in = input.row(y);
    const std::uint8_t* m = mask.row(y);
    const std::uint8_t* bg = background.row(y);
    std::uint8_t* o = out.row(y);
    for (int x = blendRow(in, m, bg, o, out.width(), channel); x < out.width(); ++x)
      blendPixel(in + 4 * x, m + 4 * x, bg + 4 * x, o + 4 * x, channel);
  }
}

void gaussianBlur(ImageView image, const PixelRect& area, double sigma) {
  const PixelRect target = area.intersected(image.bounds());
  if (target.empty() || !(sigma > 0) || !std::isfinite(sigma)) return;
  // OpenCV's 8-bit kernels reach 3 sigma; the area's pixels read that far around it.
  const int reach = static_cast<int>(std::min(std::ceil(sigma * 3) + 1, 1e6));
  const PixelRect around =
      PixelRect{target.x - reach, target.y - reach, target.width + 2 * reach, target.height + 2 * reach}
          .intersected(image.bounds());
  const cv::Mat whole = asMat(image);
  const cv::Mat source = whole(cv::Rect(around.x, around.y, around.width, around.height));
  cv::Mat destination = whole(cv::Rect(target.x, target.y, target.width, target.height));
  const cv::Rect inner(target.x - around.x, target.y - around.y, target.width, target.height);
  // Wide kernels cost their width per pixel: blur a shrunk copy instead, which looks the same.
  constexpr double directLimit = 4;
  if (sigma <= directLimit) {
    cv::Mat blurred;
    cv::GaussianBlur(source, blurred, cv::Size(), sigma, sigma, cv::BORDER_REPLICATE);
    blurred(inner).copyTo(destination);
    return;
  }
  const double factor = std::floor(sigma / (directLimit / 2));
  // Averaging factor × factor pixels already spreads by (factor² − 1) / 12 pixels².
  const double rest = std::sqrt(std::max(sigma * sigma - (factor * factor - 1) / 12, 1.0)) / factor;
  const int side = static_cast<int>(std::min(factor, double(kMostBlockSide)));
  const int smallWidth = (around.width + side - 1) / side, smallHeight = (around.height + side - 1) / side;
  if (factor > kMostBlockSide || smallWidth < 2 || smallHeight < 2) {
    const cv::Size small(std::max(1, static_cast<int>(std::ceil(around.width / factor))),
                         std::max(1, static_cast<int>(std::ceil(around.height / factor))));
    cv::Mat reduced, blurred;
    cv::resize(source, reduced, small, 0, 0, cv::INTER_AREA);
    cv::GaussianBlur(reduced, reduced, cv::Size(), rest, rest, cv::BORDER_REPLICATE);
    cv::resize(reduced, blurred, source.size(), 0, 0, cv::INTER_LINEAR);
    blurred(inner).copyTo(destination);
    return;
  }
  // Most blurs shrink by whole blocks and enlarge only the area back. The last blocks of a side that
  // does not divide take its edge pixels again: the strips along those sides are padded on their own.
  const int paddedWidth = smallWidth * side, paddedHeight = smallHeight * side;
  const int wholeWidth = around.width / side * side, wholeHeight = around.height / side * side;
  Image reduced = Image::unfilled(smallWidth, smallHeight);
  const auto average = [&](ConstImageView blocks, const PixelRect& into) {
    averageBlockBytes(blocks.data(), blocks.stride(), into.width, into.height, 4, side, side,
                      reduced.view().region(into).data(), reduced.stride());
  };
  average(image.region({around.x, around.y, wholeWidth, wholeHeight}),
          {0, 0, wholeWidth / side, wholeHeight / side});
  if (wholeWidth < around.width) {
    Image strip = Image::unfilled(side, wholeHeight);
    cv::Mat stripMat = asMat(strip.view());
    cv::copyMakeBorder(source(cv::Rect(wholeWidth, 0, around.width - wholeWidth, wholeHeight)), stripMat, 0,
                       0, 0, paddedWidth - around.width, cv::BORDER_REPLICATE);
    average(strip, {smallWidth - 1, 0, 1, wholeHeight / side});
  }
  if (wholeHeight < around.height) {
    Image strip = Image::unfilled(paddedWidth, side);
    cv::Mat stripMat = asMat(strip.view());
    cv::copyMakeBorder(source(cv::Rect(0, wholeHeight, around.width, around.height - wholeHeight)), stripMat,
                       0, paddedHeight - around.height, 0, paddedWidth - around.width, cv::BORDER_REPLICATE);
    average(strip, {0, smallHeight - 1, smallWidth, 1});
  }
  cv::Mat reducedMat = asMat(reduced.view());
  cv::GaussianBlur(reducedMat, reducedMat, cv::Size(), rest, rest, cv::BORDER_REPLICATE);
  scaleBilinear(reduced, paddedWidth, paddedHeight, {inner.x, inner.y, inner.width, inner.height},
                image.region(target));
}

void pixelate(ImageView image, const PixelRect& area, double cell, Point origin) {
  const PixelRect target = area.intersected(image.bounds());
  if (target.empty() || !(cell > 1) || !std::isfinite(cell) || !std::isfinite(origin.x) ||
      !std::isfinite(origin.y))
    return;
  // The grid repeats every cell: an origin far away is one within a cell of the picture.
  origin = {std::fmod(origin.x, cell), std::fmod(origin.y, cell)};
  const int width = image.width(), height = image.height();
  auto span = [&](long long k, double start, int limit) {
    const int first = static_cast<int>(std::clamp(cellStart(k, start, cell), 0.0, double(limit)));
    const int end = static_cast<int>(std::clamp(cellStart(k + 1, start, cell), 0.0, double(limit)));
    return std::pair{first, end};
  };
  const long long firstRow = cellOf(target.y, origin.y, cell),
                  lastRow = cellOf(target.y + target.height - 1, origin.y, cell);
  const long long firstCol = cellOf(target.x, origin.x, cell),
                  lastCol = cellOf(target.x + target.width - 1, origin.x, cell);
  for (long long row = firstRow; row <= lastRow; ++row) {
    const auto [y0, y1] = span(row, origin.y, height);
    for (long long col = firstCol; col <= lastCol; ++col) {
      const auto [x0, x1] = span(col, origin.x, width);
      if (x1 <= x0 || y1 <= y0) continue;
      std::uint64_t sum[4] = {0, 0, 0, 0};
      for (int y = y0; y < y1; ++y) {
        const std::uint8_t* p = image.row(y) + x0 * 4;
        for (int i = 0; i < (x1 - x0) * 4; i += 4)
          for (int k = 0; k < 4; ++k) sum[k] += p[i + k];
      }
      const std::uint64_t count = std::uint64_t(x1 - x0) * std::uint64_t(y1 - y0);
      auto average = [&](int k) { return static_cast<std::uint8_t>((sum[k] + count / 2) / count); };
      const Rgba mean{average(0), average(1), average(2), average(3)};
      const PixelRect paint = PixelRect{x0, y0, x1 - x0, y1 - y0}.intersected(target);
      if (!paint.empty()) fill(image.region(paint), mean);
    }
  }
}

void saturate(ImageView image, double saturation) {
  if (!std::isfinite(saturation) || saturation == 1) return;
  for (int y = 0; y < image.height(); ++y) {
    std::uint8_t* p = image.row(y);
    for (int i = 0; i < image.width() * 4; i += 4) {
      const double grey = (lumaRed * p[i] + lumaGreen * p[i + 1] + lumaBlue * p[i + 2]) / 65536.0;
      // Premultiplied colour stays within its alpha.
      const double top = p[i + 3];
      for (int k = 0; k < 3; ++k)
        p[i + k] = static_cast<std::uint8_t>(
            std::round(std::clamp(grey + saturation * (p[i + k] - grey), 0.0, top)));
    }
  }
}

void runOnCallingThreads() { cv::setNumThreads(0); }

void premultiply(ImageView image) {
  for (int y = 0; y < image.height(); ++y) {
    std::uint8_t* p = image.row(y);
    for (int i = 0; i < image.width() * 4; i += 4) {
      const std::uint32_t a = p[i + 3];
      if (a == 255) continue;
      for (int k = 0; k < 3; ++k) p[i + k] = static_cast<std::uint8_t>(div255(p[i + k] * a));
    }
  }
}

void unpremultiply(ImageView image) {
  for (int y = 0; y < image.height(); ++y) {
    std::uint8_t* p = image.row(y);
    for (int i = 0; i < image.width() * 4; i += 4) {
      const std::uint32_t a = p[i + 3];
      if (a == 255) continue;
      for (int k = 0; k < 3; ++k)
        p[i + k] = a == 0 ? 0 : static_cast<std::uint8_t>(std::min(255u, (p[i + k] * 255 + a / 2) / a));
    }
  }
}

}  // namespace muvra::platform
