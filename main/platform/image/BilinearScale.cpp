#include "platform/image/BilinearScale.hpp"

#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <utility>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace muvra::platform {

namespace {

constexpr int kBits = 7;
constexpr int kOne = 1 << kBits;             // the weight of a whole pixel
constexpr int kHalf = 1 << (2 * kBits - 1);  // rounds the two passes' product
using Line = std::vector<std::int16_t>;      // a row after the horizontal pass: 4 sums a pixel

// The pair of source pixels that output pixel i of a side reads, and the weight of the second.
struct Tap {
  int first = 0;
  int weight = 0;  // 0...kOne
};

std::vector<Tap> tapsOf(int from, int to) {
  std::vector<Tap> taps(static_cast<std::size_t>(to));
  const double scale = double(from) / to;
  for (int i = 0; i < to; ++i) {
    const double at = (i + 0.5) * scale - 0.5;
    int first = static_cast<int>(std::floor(at));
    int weight = static_cast<int>(std::lround((at - first) * kOne));
    if (weight == kOne) ++first, weight = 0;
    if (first < 0) first = 0, weight = 0;
    // The last pixel is read as the second of a pair, so that no pair reaches past the side.
    if (first >= from - 1) first = from - 2, weight = kOne;
    taps[static_cast<std::size_t>(i)] = {first, weight};
  }
  return taps;
}

// Each output pixel's pair weights, four channels of the first pixel's then four of the second's.
std::vector<std::int16_t> pairWeights(const std::vector<Tap>& columns) {
  std::vector<std::int16_t> weights;
  weights.reserve(columns.size() * 8);
  for (const Tap& tap : columns) {
    weights.insert(weights.end(), 4, static_cast<std::int16_t>(kOne - tap.weight));
    weights.insert(weights.end(), 4, static_cast<std::int16_t>(tap.weight));
  }
  return weights;
}

void horizontal(const std::uint8_t* row, const std::vector<Tap>& columns,
                const std::vector<std::int16_t>& weights, Line& out) {
  const int width = static_cast<int>(columns.size());
  int x = 0;
#if defined(__SSE2__)
  const __m128i zero = _mm_setzero_si128();
  const auto weighted = [&](int i) {
    const __m128i pair = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(row + 4 * columns[i].first));
    return _mm_mullo_epi16(_mm_unpacklo_epi8(pair, zero),
                           _mm_loadu_si128(reinterpret_cast<const __m128i*>(weights.data() + 8 * i)));
  };
  for (; x + 2 <= width; x += 2) {
    const __m128i a = weighted(x), b = weighted(x + 1);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out.data() + 4 * x),
                     _mm_add_epi16(_mm_unpacklo_epi64(a, b), _mm_unpackhi_epi64(a, b)));
  }
#endif
  for (; x < width; ++x) {
    const std::uint8_t* p = row + 4 * columns[x].first;
    const int w = columns[x].weight;
    for (int k = 0; k < 4; ++k) out[4 * x + k] = static_cast<std::int16_t>(p[k] * (kOne - w) + p[4 + k] * w);
  }
}

void vertical(const Line& top, const Line& bottom, int weight, std::uint8_t* out) {
  const int count = static_cast<int>(top.size());
  int i = 0;
#if defined(__SSE2__)
  const __m128i weights = _mm_set1_epi32(weight << 16 | (kOne - weight));
  const __m128i half = _mm_set1_epi32(kHalf);
  for (; i + 8 <= count; i += 8) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(top.data() + i));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bottom.data() + i));
    const __m128i low =
        _mm_srai_epi32(_mm_add_epi32(_mm_madd_epi16(_mm_unpacklo_epi16(a, b), weights), half), 2 * kBits);
    const __m128i high =
        _mm_srai_epi32(_mm_add_epi32(_mm_madd_epi16(_mm_unpackhi_epi16(a, b), weights), half), 2 * kBits);
    const __m128i words = _mm_packs_epi32(low, high);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out + i), _mm_packus_epi16(words, words));
  }
#endif
  for (; i < count; ++i)
    out[i] =
        static_cast<std::uint8_t>((top[i] * (kOne - weight) + bottom[i] * weight + kHalf) >> (2 * kBits));
}

}  // namespace

void scaleBilinear(ConstImageView source, ImageView target) {
  const int width = target.width(), height = target.height();
  if (width <= 0 || height <= 0) return;
  if (source.width() < 2 || source.height() < 2)
    throw std::invalid_argument("scaleBilinear: the source needs two pixels a side");
  const std::vector<Tap> columns = tapsOf(source.width(), width), rows = tapsOf(source.height(), height);
  const std::vector<std::int16_t> weights = pairWeights(columns);
  // The two source rows the current output row reads, kept for the next one when it reads them too.
  Line lines[2] = {Line(std::size_t(width) * 4), Line(std::size_t(width) * 4)};
  int held[2] = {-1, -1};
  for (int y = 0; y < height; ++y) {
    const Tap& row = rows[static_cast<std::size_t>(y)];
    if (held[0] != row.first) {
      if (held[1] == row.first) {
        std::swap(lines[0], lines[1]);
        std::swap(held[0], held[1]);
      } else {
        horizontal(source.row(row.first), columns, weights, lines[0]);
        held[0] = row.first;
      }
    }
    if (held[1] != row.first + 1) {
      horizontal(source.row(row.first + 1), columns, weights, lines[1]);
      held[1] = row.first + 1;
    }
    vertical(lines[0], lines[1], row.weight, target.row(y));
  }
}

}  // namespace muvra::platform
