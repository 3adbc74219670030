#include "platform/image/BilinearScale.hpp"

#include <array>
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <utility>
#include <vector>

#include "platform/image/VectorWidth.hpp"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace muvra::platform {

namespace {

constexpr int kBits = 7;
constexpr int kOne = 1 << kBits;             // the weight of a whole pixel
constexpr int kHalf = 1 << (2 * kBits - 1);  // rounds the two passes' product
// A row after the horizontal pass: 4 sums a pixel, each less kOffset. The offset lets AVX2 weigh
// pixels as signed bytes (0...255 less 128) against unsigned byte weights; the vertical pass adds it
// back into its rounding, so every path sums the same integers.
constexpr int kOffset = 128 * kOne;
using Line = std::vector<std::int16_t>;

// The pair of source pixels that output pixel i of a side reads, and the weight of the second.
struct Tap {
  int first = 0;
  int weight = 0;  // 0...kOne
};

// `count` output pixels of a side sampling a side of `from` pixels.
std::vector<Tap> tapsOf(int from, const Sampling& sampling, int count) {
  std::vector<Tap> taps;
  taps.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    const double at = (i + sampling.shift) * sampling.scale - 0.5 + sampling.bias;
    int left = static_cast<int>(std::floor(at));
    int weight = static_cast<int>(std::lround((at - left) * kOne));
    if (weight == kOne) ++left, weight = 0;
    if (left < 0) left = 0, weight = 0;
    // The last pixel is read as the second of a pair, so that no pair reaches past the side.
    if (left >= from - 1) left = from - 2, weight = kOne;
    taps.push_back({left, weight});
  }
  return taps;
}

// Each output pixel's pair weights: as words, four channels of the first pixel's then four of the
// second's (SSE2); as bytes, first and second alternating for each channel (AVX2).
struct PairWeights {
  std::vector<std::int16_t> words;
  std::vector<std::uint8_t> bytes;
};

PairWeights pairWeights(const std::vector<Tap>& columns, VectorWidth width) {
  PairWeights weights;
  if (width == VectorWidth::none) return weights;
  if (width >= VectorWidth::avx2) weights.bytes.reserve(columns.size() * 8);
  weights.words.reserve(columns.size() * 8);
  for (const Tap& tap : columns) {
    weights.words.insert(weights.words.end(), 4, static_cast<std::int16_t>(kOne - tap.weight));
    weights.words.insert(weights.words.end(), 4, static_cast<std::int16_t>(tap.weight));
    if (width < VectorWidth::avx2) continue;
    for (int k = 0; k < 4; ++k) {
      weights.bytes.push_back(static_cast<std::uint8_t>(kOne - tap.weight));
      weights.bytes.push_back(static_cast<std::uint8_t>(tap.weight));
    }
  }
  return weights;
}

// The rows a scale samples, kept as its columns are.
struct Rows {
  int from = 0, count = -1;
  Sampling sampling;
  std::vector<Tap> taps;
};

// The columns of a scale with their weights.
struct Columns {
  int from = 0, count = -1;
  Sampling sampling;
  VectorWidth vectors = VectorWidth::none;
  std::vector<Tap> taps;
  PairWeights weights;
};

// The last tap sets made on a thread are kept: a frame drawn band by band scales the same columns
// for every band (a few parts of each band, and three planes), and making them costs as much as a
// band's rows. A screen drawn around a camera bubble takes some twenty sets a frame.
template <class Set, class Matches, class Make>
const Set& keptSet(Matches&& matches, Make&& make) {
  constexpr std::size_t kKept = 64;
  thread_local std::array<Set, kKept> kept;
  thread_local std::size_t next = 0;
  for (const Set& set : kept)
    if (matches(set)) return set;
  Set& set = kept[next];
  next = (next + 1) % kKept;
  make(set);
  return set;
}

const std::vector<Tap>& rowsOf(int from, const Sampling& sampling, int count) {
  return keptSet<Rows>(
             [&](const Rows& r) { return r.from == from && r.sampling == sampling && r.count == count; },
             [&](Rows& r) {
               r.taps = tapsOf(from, sampling, count);
               r.from = from, r.sampling = sampling, r.count = count;
             })
      .taps;
}

const Columns& columnsOf(int from, const Sampling& sampling, int count, VectorWidth vectors) {
  return keptSet<Columns>(
      [&](const Columns& c) {
        return c.from == from && c.sampling == sampling && c.count == count && c.vectors == vectors;
      },
      [&](Columns& c) {
        c.taps = tapsOf(from, sampling, count);
        c.weights = pairWeights(c.taps, vectors);
        c.from = from, c.sampling = sampling, c.count = count, c.vectors = vectors;
      });
}

#if defined(__x86_64__)

// Returns the first output pixel left undone.
[[gnu::target("avx2")]] int horizontalAvx2(const std::uint8_t* row, const Tap* columns,
                                           const std::uint8_t* weights, int width, std::int16_t* out) {
  const __m256i flip = _mm256_set1_epi8(static_cast<char>(0x80));
  // The two pixels of a pair, channel by channel: r0 r1 g0 g1 b0 b1 a0 a1.
  const __m256i interleave = _mm256_setr_epi8(0, 4, 1, 5, 2, 6, 3, 7, 8, 12, 9, 13, 10, 14, 11, 15, 0, 4, 1,
                                              5, 2, 6, 3, 7, 8, 12, 9, 13, 10, 14, 11, 15);
  int x = 0;
  for (; x + 4 <= width; x += 4) {
    const auto pair = [&](int i) {
      return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(row + 4 * columns[x + i].first));
    };
    const __m128i low = _mm_unpacklo_epi64(pair(0), pair(1)), high = _mm_unpacklo_epi64(pair(2), pair(3));
    __m256i pixels = _mm256_inserti128_si256(_mm256_castsi128_si256(low), high, 1);
    pixels = _mm256_shuffle_epi8(_mm256_xor_si256(pixels, flip), interleave);
    const __m256i w = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(weights + 8 * x));
    // Unsigned weights by signed pixels: the sums come out less kOffset, and never saturate.
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 4 * x), _mm256_maddubs_epi16(w, pixels));
  }
  return x;
}

// Returns the first byte left undone.
[[gnu::target("avx2")]] int verticalAvx2(const std::int16_t* top, const std::int16_t* bottom, int weight,
                                         int count, std::uint8_t* out) {
  const __m256i weights = _mm256_set1_epi32(weight << 16 | (kOne - weight));
  const __m256i half = _mm256_set1_epi32(kHalf + kOffset * kOne);
  int i = 0;
  for (; i + 16 <= count; i += 16) {
    const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(top + i));
    const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(bottom + i));
    const __m256i low = _mm256_srai_epi32(
        _mm256_add_epi32(_mm256_madd_epi16(_mm256_unpacklo_epi16(a, b), weights), half), 2 * kBits);
    const __m256i high = _mm256_srai_epi32(
        _mm256_add_epi32(_mm256_madd_epi16(_mm256_unpackhi_epi16(a, b), weights), half), 2 * kBits);
    const __m256i words = _mm256_packs_epi32(low, high);  // in order across the two lanes
    const __m256i bytes = _mm256_permute4x64_epi64(_mm256_packus_epi16(words, words), 0x08);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm256_castsi256_si128(bytes));
  }
  return i;
}

#endif

// The columns of a plane's scale, cut into groups of 8 output pixels: a group whose pairs lie within
// the 16 bytes from its first pair's is gathered from them with one byte shuffle.
struct PlaneColumns {
  static constexpr int kGroup = 8;
  int from = 0, count = -1;
  Sampling sampling;
  std::vector<Tap> taps;
  std::vector<int> bases;              // each group's first byte; -1 for a group done pixel by pixel
  std::vector<std::uint8_t> shuffles;  // each group's 16: the pairs' bytes from its first
  std::vector<std::uint8_t> weights;   // each group's 16: each pair's weights, first and second
};

const PlaneColumns& planeColumnsOf(int from, const Sampling& sampling, int count) {
  return keptSet<PlaneColumns>(
      [&](const PlaneColumns& c) { return c.from == from && c.sampling == sampling && c.count == count; },
      [&](PlaneColumns& c) {
        c.taps = tapsOf(from, sampling, count);
        c.bases.clear(), c.shuffles.clear(), c.weights.clear();
        for (int g = 0; g + PlaneColumns::kGroup <= count; g += PlaneColumns::kGroup) {
          const Tap* group = c.taps.data() + g;
          const int base = group[0].first;
          // The 16 bytes loaded lie within the row.
          const bool gathered = group[PlaneColumns::kGroup - 1].first + 1 - base < 16 && base + 16 <= from;
          c.bases.push_back(gathered ? base : -1);
          for (int k = 0; k < PlaneColumns::kGroup; ++k) {
            c.shuffles.push_back(static_cast<std::uint8_t>(gathered ? group[k].first - base : 0));
            c.shuffles.push_back(static_cast<std::uint8_t>(gathered ? group[k].first + 1 - base : 0));
            c.weights.push_back(static_cast<std::uint8_t>(kOne - group[k].weight));
            c.weights.push_back(static_cast<std::uint8_t>(group[k].weight));
          }
        }
        c.from = from, c.sampling = sampling, c.count = count;
      });
}

void planePixels(const std::uint8_t* row, const Tap* taps, int count, std::int16_t* out) {
  for (int x = 0; x < count; ++x) {
    const std::uint8_t* p = row + taps[x].first;
    const int w = taps[x].weight;
    out[x] = static_cast<std::int16_t>(p[0] * (kOne - w) + p[1] * w - kOffset);
  }
}

#if defined(__x86_64__)

// Two groups at a time; returns the first output pixel left undone.
[[gnu::target("avx2")]] int planeHorizontalAvx2(const std::uint8_t* row, const PlaneColumns& columns,
                                                std::int16_t* out) {
  const __m256i flip = _mm256_set1_epi8(static_cast<char>(0x80));
  const int groups = static_cast<int>(columns.bases.size());
  constexpr int kGroup = PlaneColumns::kGroup;
  int g = 0;
  for (; g + 2 <= groups; g += 2) {
    const int first = columns.bases[std::size_t(g)], second = columns.bases[std::size_t(g) + 1];
    std::int16_t* sums = out + g * kGroup;
    if (first < 0 || second < 0) {
      planePixels(row, columns.taps.data() + g * kGroup, 2 * kGroup, sums);
      continue;
    }
    const __m128i low = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + first));
    const __m128i high = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + second));
    __m256i pixels = _mm256_xor_si256(_mm256_inserti128_si256(_mm256_castsi128_si256(low), high, 1), flip);
    pixels = _mm256_shuffle_epi8(
        pixels, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(columns.shuffles.data() + 16 * g)));
    const __m256i w = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(columns.weights.data() + 16 * g));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(sums), _mm256_maddubs_epi16(w, pixels));
  }
  return g * kGroup;
}

#endif

void horizontal(const std::uint8_t* row, const std::vector<Tap>& columns, const PairWeights& weights,
                VectorWidth vectors, Line& out) {
  const int width = static_cast<int>(columns.size());
  int x = 0;
#if defined(__x86_64__)
  if (vectors >= VectorWidth::avx2)
    x = horizontalAvx2(row, columns.data(), weights.bytes.data(), width, out.data());
  if (vectors >= VectorWidth::sse2) {
    const __m128i zero = _mm_setzero_si128();
    const __m128i offset = _mm_set1_epi16(kOffset);
    const auto weighted = [&](int i) {
      const __m128i pair = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(row + 4 * columns[i].first));
      return _mm_mullo_epi16(_mm_unpacklo_epi8(pair, zero),
                             _mm_loadu_si128(reinterpret_cast<const __m128i*>(weights.words.data() + 8 * i)));
    };
    for (; x + 2 <= width; x += 2) {
      const __m128i a = weighted(x), b = weighted(x + 1);
      const __m128i sums = _mm_add_epi16(_mm_unpacklo_epi64(a, b), _mm_unpackhi_epi64(a, b));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out.data() + 4 * x), _mm_sub_epi16(sums, offset));
    }
  }
#endif
  for (; x < width; ++x) {
    const std::uint8_t* p = row + 4 * columns[x].first;
    const int w = columns[x].weight;
    for (int k = 0; k < 4; ++k)
      out[4 * x + k] = static_cast<std::int16_t>(p[k] * (kOne - w) + p[4 + k] * w - kOffset);
  }
}

void vertical(const Line& top, const Line& bottom, int weight, VectorWidth vectors, std::uint8_t* out) {
  const int count = static_cast<int>(top.size());
  int i = 0;
#if defined(__x86_64__)
  if (vectors >= VectorWidth::avx2) i = verticalAvx2(top.data(), bottom.data(), weight, count, out);
  if (vectors >= VectorWidth::sse2) {
    const __m128i weights = _mm_set1_epi32(weight << 16 | (kOne - weight));
    const __m128i half = _mm_set1_epi32(kHalf + kOffset * kOne);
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
  }
#endif
  for (; i < count; ++i)
    out[i] = static_cast<std::uint8_t>(
        (top[i] * (kOne - weight) + bottom[i] * weight + kHalf + kOffset * kOne) >> (2 * kBits));
}

}  // namespace

void scaleBilinear(ConstImageView source, ImageView target) {
  scaleBilinear(source, target.width(), target.height(), {0, 0, target.width(), target.height()}, target);
}

namespace {

// Output rows from the source rows that `rows` read: `across(y, line)` makes source row y's line,
// `rowOut(i)` is output row i.
template <class Across, class RowOut>
void scaleRows(const std::vector<Tap>& rows, std::size_t lineLength, VectorWidth vectors, Across&& across,
               RowOut&& rowOut) {
  const int height = static_cast<int>(rows.size());
  // The two source rows the current output row reads, kept for the next one when it reads them too.
  thread_local Line lines[2];
  for (Line& line : lines) line.resize(lineLength);
  int held[2] = {-1, -1};
  for (int y = 0; y < height; ++y) {
    const Tap& row = rows[static_cast<std::size_t>(y)];
    if (held[0] != row.first) {
      if (held[1] == row.first) {
        std::swap(lines[0], lines[1]);
        std::swap(held[0], held[1]);
      } else {
        across(row.first, lines[0]);
        held[0] = row.first;
      }
    }
    if (held[1] != row.first + 1) {
      across(row.first + 1, lines[1]);
      held[1] = row.first + 1;
    }
    vertical(lines[0], lines[1], row.weight, vectors, rowOut(y));
  }
}

}  // namespace

void scaleBilinear(ConstImageView source, int fullWidth, int fullHeight, const PixelRect& window,
                   ImageView target) {
  const int width = target.width(), height = target.height();
  if (width <= 0 || height <= 0) return;
  if (source.width() < 2 || source.height() < 2)
    throw std::invalid_argument("scaleBilinear: the source needs two pixels a side");
  if (window.width != width || window.height != height || window.x < 0 || window.y < 0 ||
      std::int64_t{window.x} + width > fullWidth || std::int64_t{window.y} + height > fullHeight)
    throw std::invalid_argument("scaleBilinear: the window must be the target's size, inside the picture");
  const VectorWidth vectors = vectorWidth();
  const Columns& set =
      columnsOf(source.width(), Sampling{double(source.width()) / fullWidth, window.x + 0.5}, width, vectors);
  scaleRows(
      rowsOf(source.height(), Sampling{double(source.height()) / fullHeight, window.y + 0.5}, height),
      std::size_t(width) * 4, vectors,
      [&](int y, Line& line) { horizontal(source.row(y), set.taps, set.weights, vectors, line); },
      [&](int y) { return target.row(y); });
}

void scaleBilinear(ConstBytePlane source, const Sampling& across, const Sampling& down, BytePlane target) {
  const int width = target.width, height = target.height;
  if (width <= 0 || height <= 0) return;
  if (source.width < 2 || source.height < 2)
    throw std::invalid_argument("scaleBilinear: the source needs two pixels a side");
  const VectorWidth vectors = vectorWidth();
  const PlaneColumns& columns = planeColumnsOf(source.width, across, width);
  scaleRows(
      rowsOf(source.height, down, height), std::size_t(width), vectors,
      [&](int y, Line& line) {
        const std::uint8_t* row = source.data + y * source.stride;
        int x = 0;
#if defined(__x86_64__)
        if (vectors >= VectorWidth::avx2) x = planeHorizontalAvx2(row, columns, line.data());
#endif
        planePixels(row, columns.taps.data() + x, width - x, line.data() + x);
      },
      [&](int y) { return target.data + y * target.stride; });
}

}  // namespace muvra::platform
