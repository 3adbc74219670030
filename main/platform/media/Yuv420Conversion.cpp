/*
 * Converts packed four-byte pixels to 4:2:0 planes in the limited range (luma 16 to 235, chroma 16
 * to 240). Two rows are taken at a time, because each chroma sample comes from a 2 × 2 block. On
 * x86-64 the widest vector code that vectorWidth() allows runs first, narrower code goes on at the
 * column where it stopped, and plain code ends the row. They all work out the same integer sums
 * with the same rounding, so a pixel's result does not depend on which one handled it; a change to
 * the arithmetic of one must be made in the others.
 */
#include "platform/media/Yuv420Conversion.hpp"

#include <cmath>
#include <cstdint>

#include "platform/image/VectorWidth.hpp"

#if defined(__x86_64__)
// GCC 12 takes the undefined upper lanes that AVX-512's own intrinsics start from for uninitialised
// values (its bug 105593).
#if !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <immintrin.h>
#if !defined(__clang__)
#pragma GCC diagnostic pop
#endif
#endif

namespace muvra::platform {

namespace {

// Fixed point: coefficients in 16-bit signed integers (SSE2's multiply-add takes them so).
constexpr int kShift = 15;

// Coefficients by the byte of a pixel they weigh (0, 1, 2; the fourth is alpha).
struct Coefficients {
  std::int32_t luma[3];
  std::int32_t u[3];
  std::int32_t v[3];
};

// Derives the weights from the matrix's red and blue shares. For bt709 the luma weights come to
// 5983, 20127 and 2032 for red, green and blue, together 28142, which is 219/255 of the scale.
// White then gives (255 * 28142 + kLumaBias) >> 15 = 235, and black 16.
Coefficients coefficients(PixelOrder order, YuvMatrix matrix) {
  const double kr = matrix == YuvMatrix::bt709 ? 0.2126 : 0.299;
  const double kb = matrix == YuvMatrix::bt709 ? 0.0722 : 0.114;
  const double kg = 1 - kr - kb;
  // Each weight must stay below 32768 to fit the signed 16-bit lanes of the vector code; the
  // largest is green's luma weight for bt709, 20127.
  auto fixed = [](double value) { return static_cast<std::int32_t>(std::lround(value * (1 << kShift))); };
  // Each row's weights sum to the exact scale (luma) or to zero (chroma), so that greys stay exact.
  const double lumaScale = 219.0 / 255, uScale = 224.0 / 255 / (2 * (1 - kb)),
               vScale = 224.0 / 255 / (2 * (1 - kr));
  const std::int32_t yr = fixed(kr * lumaScale), yb = fixed(kb * lumaScale);
  const std::int32_t yg = fixed(lumaScale) - yr - yb;
  // The last weight is the remainder of the others, not rounded by itself: for bt709, red gets
  // -3298 and green -11094, so blue gets 14392. A grey block then sums to exactly 0 and gives 128.
  const std::int32_t ur = fixed(-kr * uScale), ug = fixed(-kg * uScale), ub = -(ur + ug);
  const std::int32_t vg = fixed(-kg * vScale), vb = fixed(-kb * vScale), vr = -(vg + vb);
  // The weights are put in the order of the bytes in memory, so nothing below needs to know which
  // byte is red.
  if (order == PixelOrder::bgra) return {{yb, yg, yr}, {ub, ug, ur}, {vb, vg, vr}};
  return {{yr, yg, yb}, {ur, ug, ub}, {vr, vg, vb}};
}

// The offset of 16 plus one half, so that the right shift rounds to the nearest value instead of
// down.
constexpr std::int32_t kLumaBias = (16 << kShift) + (1 << (kShift - 1));
// Chroma is worked out from the sum of four pixels.
constexpr std::int32_t kChromaBias = (128 << (kShift + 2)) + (1 << (kShift + 1));

std::uint8_t luma(const Coefficients& c, const std::uint8_t* p) {
  return static_cast<std::uint8_t>((c.luma[0] * p[0] + c.luma[1] * p[1] + c.luma[2] * p[2] + kLumaBias) >>
                                   kShift);
}

// Dividing the sum of four pixels only here, by two more bits of shift, rounds once instead of
// twice. The bias outweighs the most negative sum, so the shifted value stays positive: for bt709,
// u of a pure blue block is (14392 * 1020 + kChromaBias) >> 17 = 240, and of a pure yellow one 16.
std::uint8_t chroma(const std::int32_t (&weights)[3], const std::int32_t (&sums)[3]) {
  return static_cast<std::uint8_t>(
      (weights[0] * sums[0] + weights[1] * sums[1] + weights[2] * sums[2] + kChromaBias) >> (kShift + 2));
}

// Columns [x, width) of two rows.
void convertTail(const Coefficients& c, const std::uint8_t* top, const std::uint8_t* bottom, int x, int width,
                 std::uint8_t* yTop, std::uint8_t* yBottom, std::uint8_t* u, std::uint8_t* v) {
  // Both `x` and `width` must be even, as each step reads and writes two columns and puts their
  // chroma at x / 2.
  for (; x < width; x += 2) {
    const std::uint8_t* p[4] = {top + 4 * x, top + 4 * x + 4, bottom + 4 * x, bottom + 4 * x + 4};
    yTop[x] = luma(c, p[0]);
    yTop[x + 1] = luma(c, p[1]);
    yBottom[x] = luma(c, p[2]);
    yBottom[x + 1] = luma(c, p[3]);
    std::int32_t sums[3];
    for (int k = 0; k < 3; ++k) sums[k] = p[0][k] + p[1][k] + p[2][k] + p[3][k];
    u[x / 2] = chroma(c.u, sums);
    v[x / 2] = chroma(c.v, sums);
  }
}

#if defined(__x86_64__)

// Two 16-bit weights side by side in 32 bits, for multiply-adds.
std::int32_t pairOf(std::int32_t low, std::int32_t high) {
  // The low weight is masked because a negative one would otherwise fill the high half with its
  // sign bits: -1 and 2 become 0x0002FFFF.
  return static_cast<std::int32_t>((static_cast<std::uint32_t>(high) << 16) |
                                   (static_cast<std::uint32_t>(low) & 0xFFFF));
}

// The same sums as the plain code, in the same integers: 16 pixels of two rows at a time.
class Sse2Rows {
 public:
  // Pairs the weights the way the masked pixels are laid out: bytes 0 and 2 of a pixel share one
  // 32-bit lane, bytes 1 and 3 another, where the weight 0 drops alpha.
  explicit Sse2Rows(const Coefficients& c)
      : lumaOuter_(pair(c.luma[0], c.luma[2])),
        lumaMiddle_(pair(c.luma[1], 0)),
        uOuter_(pair(c.u[0], c.u[2])),
        uMiddle_(pair(c.u[1], 0)),
        vOuter_(pair(c.v[0], c.v[2])),
        vMiddle_(pair(c.v[1], 0)) {}

  // Returns the first column left undone.
  int convert(const std::uint8_t* top, const std::uint8_t* bottom, int width, std::uint8_t* yTop,
              std::uint8_t* yBottom, std::uint8_t* u, std::uint8_t* v) const {
    int x = 0;
    // 16 pixels are 64 bytes, four registers a row. Only full groups are taken, so loads and
    // stores stay within the row; a width below 16 returns 0.
    for (; x + 16 <= width; x += 16) {
      __m128i a[4], b[4];
      for (int k = 0; k < 4; ++k) {
        a[k] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(top + 4 * x + 16 * k));
        b[k] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bottom + 4 * x + 16 * k));
      }
      storeLuma(a, yTop + x);
      storeLuma(b, yBottom + x);
      __m128i outer[4], middle[4];
      for (int k = 0; k < 4; ++k) {
        // Bytes 0 and 2, and 1 and alpha, of each pixel summed down the two rows, then with the next
        // pixel: lanes 0 and 2 hold the sums of a 2 × 2 block.
        __m128i o = _mm_add_epi16(_mm_and_si128(a[k], low_), _mm_and_si128(b[k], low_));
        __m128i m = _mm_add_epi16(_mm_and_si128(_mm_srli_epi32(a[k], 8), low_),
                                  _mm_and_si128(_mm_srli_epi32(b[k], 8), low_));
        // The shift by 32 bits lays the right pixel of each pair over the left one. A finished sum
        // is at most 4 * 255 = 1020, well within 16 bits. Lanes 1 and 3 keep sums of a single
        // column, which storeChroma() leaves out.
        outer[k] = _mm_add_epi16(o, _mm_srli_epi64(o, 32));
        middle[k] = _mm_add_epi16(m, _mm_srli_epi64(m, 32));
      }
      storeChroma(outer, middle, uOuter_, uMiddle_, u + x / 2);
      storeChroma(outer, middle, vOuter_, vMiddle_, v + x / 2);
    }
    return x;
  }

 private:
  static __m128i pair(std::int32_t low, std::int32_t high) { return _mm_set1_epi32(pairOf(low, high)); }

  void storeLuma(const __m128i (&pixels)[4], std::uint8_t* out) const {
    __m128i lumas[4];
    for (int k = 0; k < 4; ++k) {
      const __m128i sum =
          _mm_add_epi32(_mm_madd_epi16(_mm_and_si128(pixels[k], low_), lumaOuter_),
                        _mm_madd_epi16(_mm_and_si128(_mm_srli_epi32(pixels[k], 8), low_), lumaMiddle_));
      lumas[k] = _mm_srai_epi32(_mm_add_epi32(sum, lumaBias_), kShift);
    }
    // Narrows to 16 and then to 8 bits, in pixel order. The values lie between 16 and 235, so the
    // saturation of the packs never alters one.
    const __m128i words =
        _mm_packus_epi16(_mm_packs_epi32(lumas[0], lumas[1]), _mm_packs_epi32(lumas[2], lumas[3]));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), words);
  }

  void storeChroma(const __m128i (&outer)[4], const __m128i (&middle)[4], __m128i outerWeights,
                   __m128i middleWeights, std::uint8_t* out) const {
    __m128i sums[4];
    for (int k = 0; k < 4; ++k)
      sums[k] =
          _mm_add_epi32(_mm_madd_epi16(outer[k], outerWeights), _mm_madd_epi16(middle[k], middleWeights));
    // Lanes 0 and 2 of each, in order.
    auto even = [](__m128i first, __m128i second) {
      // SSE2 has no integer shuffle that picks 32-bit lanes from two registers, so the float one
      // is borrowed; the casts change no bits.
      return _mm_castps_si128(
          _mm_shuffle_ps(_mm_castsi128_ps(first), _mm_castsi128_ps(second), _MM_SHUFFLE(2, 0, 2, 0)));
    };
    // sums[0] yields blocks 0 and 1 and sums[1] blocks 2 and 3, so `low` holds blocks 0-3 and
    // `high` blocks 4-7.
    const __m128i low = _mm_srai_epi32(_mm_add_epi32(even(sums[0], sums[1]), chromaBias_), kShift + 2);
    const __m128i high = _mm_srai_epi32(_mm_add_epi32(even(sums[2], sums[3]), chromaBias_), kShift + 2);
    const __m128i words = _mm_packs_epi32(low, high);
    // Stores the low 8 bytes only: 16 columns give 8 chroma samples, and a full register would
    // write past them.
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out), _mm_packus_epi16(words, words));
  }

  // Keeps bytes 0 and 2 of each pixel as 16-bit values; after a right shift by 8 the same mask
  // keeps bytes 1 and 3.
  const __m128i low_ = _mm_set1_epi32(0x00FF00FF);
  const __m128i lumaBias_ = _mm_set1_epi32(kLumaBias);
  const __m128i chromaBias_ = _mm_set1_epi32(kChromaBias);
  __m128i lumaOuter_, lumaMiddle_, uOuter_, uMiddle_, vOuter_, vMiddle_;
};

// The same sums again, 32 pixels of two rows at a time. Each register holds pixels 4k...4k+3 in its
// low half and 16+4k... in its high one, so that packing keeps them in order.
[[gnu::target("avx2")]] int convertAvx2(const Coefficients& c, const std::uint8_t* top,
                                        const std::uint8_t* bottom, int width, std::uint8_t* yTop,
                                        std::uint8_t* yBottom, std::uint8_t* u, std::uint8_t* v) {
  // The target attribute lets this function use AVX2 even when the file is built for less, so it
  // may be called only where the CPU has it; convertToYuv420() tests that. Like
  // Sse2Rows::convert(), it returns the first column left undone.
  const __m256i low = _mm256_set1_epi32(0x00FF00FF);
  const __m256i lumaBias = _mm256_set1_epi32(kLumaBias), chromaBias = _mm256_set1_epi32(kChromaBias);
  const __m256i lumaOuter = _mm256_set1_epi32(pairOf(c.luma[0], c.luma[2]));
  const __m256i lumaMiddle = _mm256_set1_epi32(pairOf(c.luma[1], 0));
  const __m256i chromaOuter[2] = {_mm256_set1_epi32(pairOf(c.u[0], c.u[2])),
                                  _mm256_set1_epi32(pairOf(c.v[0], c.v[2]))};
  const __m256i chromaMiddle[2] = {_mm256_set1_epi32(pairOf(c.u[1], 0)),
                                   _mm256_set1_epi32(pairOf(c.v[1], 0))};
  std::uint8_t* const chromaOut[2] = {u, v};
  int x = 0;
  for (; x + 32 <= width; x += 32) {
    __m256i rows[2][4];
    const std::uint8_t* const from[2] = {top + 4 * x, bottom + 4 * x};
    // For k = 1, the low half gets pixels 4-7 and the high half, 64 bytes further on, pixels
    // 20-23. Plain 32-byte loads would leave the packed bytes out of order, since the packs work
    // within each half.
    for (int r = 0; r < 2; ++r)
      for (int k = 0; k < 4; ++k)
        rows[r][k] = _mm256_inserti128_si256(
            _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(from[r] + 16 * k))),
            _mm_loadu_si128(reinterpret_cast<const __m128i*>(from[r] + 64 + 16 * k)), 1);
    std::uint8_t* const lumaOut[2] = {yTop + x, yBottom + x};
    for (int r = 0; r < 2; ++r) {
      __m256i lumas[4];
      for (int k = 0; k < 4; ++k) {
        const __m256i sum = _mm256_add_epi32(
            _mm256_madd_epi16(_mm256_and_si256(rows[r][k], low), lumaOuter),
            _mm256_madd_epi16(_mm256_and_si256(_mm256_srli_epi32(rows[r][k], 8), low), lumaMiddle));
        lumas[k] = _mm256_srai_epi32(_mm256_add_epi32(sum, lumaBias), kShift);
      }
      // lumas[0] and lumas[1] pack to pixels 0-7 and 16-23, the other two to 8-15 and 24-31; the
      // second pack joins them as 0-15 and 16-31.
      const __m256i bytes =
          _mm256_packus_epi16(_mm256_packs_epi32(lumas[0], lumas[1]), _mm256_packs_epi32(lumas[2], lumas[3]));
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(lumaOut[r]), bytes);
    }
    __m256i outer[4], middle[4];
    for (int k = 0; k < 4; ++k) {
      const __m256i o =
          _mm256_add_epi16(_mm256_and_si256(rows[0][k], low), _mm256_and_si256(rows[1][k], low));
      const __m256i m = _mm256_add_epi16(_mm256_and_si256(_mm256_srli_epi32(rows[0][k], 8), low),
                                         _mm256_and_si256(_mm256_srli_epi32(rows[1][k], 8), low));
      outer[k] = _mm256_add_epi16(o, _mm256_srli_epi64(o, 32));
      middle[k] = _mm256_add_epi16(m, _mm256_srli_epi64(m, 32));
    }
    for (int p = 0; p < 2; ++p) {
      __m256i sums[4];
      for (int k = 0; k < 4; ++k)
        sums[k] = _mm256_add_epi32(_mm256_madd_epi16(outer[k], chromaOuter[p]),
                                   _mm256_madd_epi16(middle[k], chromaMiddle[p]));
      // Lanes 0 and 2 of each half hold the blocks: blocks 0-3 and 8-11, then 4-7 and 12-15.
      const __m256i first = _mm256_castps_si256(_mm256_shuffle_ps(
          _mm256_castsi256_ps(sums[0]), _mm256_castsi256_ps(sums[1]), _MM_SHUFFLE(2, 0, 2, 0)));
      const __m256i second = _mm256_castps_si256(_mm256_shuffle_ps(
          _mm256_castsi256_ps(sums[2]), _mm256_castsi256_ps(sums[3]), _MM_SHUFFLE(2, 0, 2, 0)));
      const __m256i words =
          _mm256_packs_epi32(_mm256_srai_epi32(_mm256_add_epi32(first, chromaBias), kShift + 2),
                             _mm256_srai_epi32(_mm256_add_epi32(second, chromaBias), kShift + 2));
      // Each half now holds its eight blocks twice: 0-7 start in quadword 0 and 8-15 in quadword
      // 2. The permute brings these two together in the low 16 bytes, the only ones stored.
      const __m256i bytes = _mm256_permute4x64_epi64(_mm256_packus_epi16(words, words), 0x08);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(chromaOut[p] + x / 2), _mm256_castsi256_si128(bytes));
    }
  }
  return x;
}

// The same sums once more, 64 pixels of two rows at a time. Each register holds pixels 4k...4k+3 in
// its first quarter, 16+4k... in its second, 32+4k... and 48+4k... in the others, so that packing,
// which works within quarters, keeps them in order.
[[gnu::target("avx512f,avx512bw")]] int convertAvx512(const Coefficients& c, const std::uint8_t* top,
                                                      const std::uint8_t* bottom, int width,
                                                      std::uint8_t* yTop, std::uint8_t* yBottom,
                                                      std::uint8_t* u, std::uint8_t* v) {
  // May run only where the CPU has both AVX-512F and AVX-512BW, which brings the 16-bit
  // multiply-adds and packs on full registers.
  const __m512i low = _mm512_set1_epi32(0x00FF00FF);
  const __m512i lumaBias = _mm512_set1_epi32(kLumaBias), chromaBias = _mm512_set1_epi32(kChromaBias);
  const __m512i lumaOuter = _mm512_set1_epi32(pairOf(c.luma[0], c.luma[2]));
  const __m512i lumaMiddle = _mm512_set1_epi32(pairOf(c.luma[1], 0));
  const __m512i chromaOuter[2] = {_mm512_set1_epi32(pairOf(c.u[0], c.u[2])),
                                  _mm512_set1_epi32(pairOf(c.v[0], c.v[2]))};
  const __m512i chromaMiddle[2] = {_mm512_set1_epi32(pairOf(c.u[1], 0)),
                                   _mm512_set1_epi32(pairOf(c.v[1], 0))};
  // The first 8 bytes of each quarter, in order.
  const __m512i firstHalves = _mm512_setr_epi64(0, 2, 4, 6, 0, 2, 4, 6);
  std::uint8_t* const chromaOut[2] = {u, v};
  int x = 0;
  for (; x + 64 <= width; x += 64) {
    __m512i rows[2][4];
    const std::uint8_t* const from[2] = {top + 4 * x, bottom + 4 * x};
    for (int r = 0; r < 2; ++r) {
      for (int k = 0; k < 4; ++k) {
        // Loads four pixels from column x + 16 * q + 4 * k: q = 2 and k = 1 start at byte 144,
        // which is pixel 36 of the group.
        const auto quarter = [&](int q) {
          return _mm_loadu_si128(reinterpret_cast<const __m128i*>(from[r] + 64 * q + 16 * k));
        };
        const __m256i lower = _mm256_inserti128_si256(_mm256_castsi128_si256(quarter(0)), quarter(1), 1);
        const __m256i upper = _mm256_inserti128_si256(_mm256_castsi128_si256(quarter(2)), quarter(3), 1);
        rows[r][k] = _mm512_inserti64x4(_mm512_castsi256_si512(lower), upper, 1);
      }
    }
    std::uint8_t* const lumaOut[2] = {yTop + x, yBottom + x};
    for (int r = 0; r < 2; ++r) {
      __m512i lumas[4];
      for (int k = 0; k < 4; ++k) {
        const __m512i sum = _mm512_add_epi32(
            _mm512_madd_epi16(_mm512_and_si512(rows[r][k], low), lumaOuter),
            _mm512_madd_epi16(_mm512_and_si512(_mm512_srli_epi32(rows[r][k], 8), low), lumaMiddle));
        lumas[k] = _mm512_srai_epi32(_mm512_add_epi32(sum, lumaBias), kShift);
      }
      // Each quarter packs by itself, so quarter q ends up with pixels 16q to 16q+15 and the whole
      // register can be stored without a permute.
      const __m512i bytes =
          _mm512_packus_epi16(_mm512_packs_epi32(lumas[0], lumas[1]), _mm512_packs_epi32(lumas[2], lumas[3]));
      _mm512_storeu_si512(lumaOut[r], bytes);
    }
    __m512i outer[4], middle[4];
    for (int k = 0; k < 4; ++k) {
      const __m512i o =
          _mm512_add_epi16(_mm512_and_si512(rows[0][k], low), _mm512_and_si512(rows[1][k], low));
      const __m512i m = _mm512_add_epi16(_mm512_and_si512(_mm512_srli_epi32(rows[0][k], 8), low),
                                         _mm512_and_si512(_mm512_srli_epi32(rows[1][k], 8), low));
      outer[k] = _mm512_add_epi16(o, _mm512_srli_epi64(o, 32));
      middle[k] = _mm512_add_epi16(m, _mm512_srli_epi64(m, 32));
    }
    for (int p = 0; p < 2; ++p) {
      __m512i sums[4];
      for (int k = 0; k < 4; ++k)
        sums[k] = _mm512_add_epi32(_mm512_madd_epi16(outer[k], chromaOuter[p]),
                                   _mm512_madd_epi16(middle[k], chromaMiddle[p]));
      // Lanes 0 and 2 of each quarter hold the blocks: quarter q gives blocks 8q...8q+3, then 8q+4....
      const __m512i first = _mm512_castps_si512(_mm512_shuffle_ps(
          _mm512_castsi512_ps(sums[0]), _mm512_castsi512_ps(sums[1]), _MM_SHUFFLE(2, 0, 2, 0)));
      const __m512i second = _mm512_castps_si512(_mm512_shuffle_ps(
          _mm512_castsi512_ps(sums[2]), _mm512_castsi512_ps(sums[3]), _MM_SHUFFLE(2, 0, 2, 0)));
      const __m512i words =
          _mm512_packs_epi32(_mm512_srai_epi32(_mm512_add_epi32(first, chromaBias), kShift + 2),
                             _mm512_srai_epi32(_mm512_add_epi32(second, chromaBias), kShift + 2));
      // Quadwords 0, 2, 4 and 6 hold blocks 0-7, 8-15, 16-23 and 24-31, and the odd ones repeat
      // them. Gathered in the low half, they are the 32 chroma samples of 64 columns.
      const __m512i bytes = _mm512_permutexvar_epi64(firstHalves, _mm512_packus_epi16(words, words));
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(chromaOut[p] + x / 2), _mm512_castsi512_si256(bytes));
    }
  }
  return x;
}

#endif

}  // namespace

// Fills width / 2 by height / 2 chroma samples and twice as many luma samples each way. An odd
// last column or row is left out, and its place in the luma plane is not written.
void convertToYuv420(const std::uint8_t* pixels, std::ptrdiff_t stride, PixelOrder order, int width,
                     int height, YuvMatrix matrix, const Yuv420Planes& out) {
  const Coefficients c = coefficients(order, matrix);
  const VectorWidth vectors = vectorWidth();
#if defined(__x86_64__)
  const Sse2Rows rows(c);
#endif
  // Needs a full pair of rows, so with a height of 5 it runs for y = 0 and 2 and leaves row 4
  // alone.
  for (int y = 0; y + 1 < height; y += 2) {
    const std::uint8_t* top = pixels + y * stride;
    const std::uint8_t* bottom = top + stride;
    std::uint8_t* yTop = out.y + y * out.yStride;
    std::uint8_t* yBottom = yTop + out.yStride;
    std::uint8_t* u = out.u + (y / 2) * out.uStride;
    std::uint8_t* v = out.v + (y / 2) * out.vStride;
    int x = 0;
#if defined(__x86_64__)
    // Each stage starts where the one before stopped, and steps of 64, 32 and 16 keep `x` even, so
    // x / 2 is the matching chroma column. With AVX-512 and a width of 118, `x` goes to 64, 96 and
    // 112, and convertTail() does the last 6 columns.
    if (vectors == VectorWidth::avx512) x = convertAvx512(c, top, bottom, width, yTop, yBottom, u, v);
    // This test and the next rely on VectorWidth being ordered from narrow to wide, so that a
    // wider CPU also runs the narrower stages on what is left.
    if (vectors >= VectorWidth::avx2) {
      x +=
          convertAvx2(c, top + 4 * x, bottom + 4 * x, width - x, yTop + x, yBottom + x, u + x / 2, v + x / 2);
    }
    if (vectors >= VectorWidth::sse2)
      x += rows.convert(top + 4 * x, bottom + 4 * x, width - x, yTop + x, yBottom + x, u + x / 2, v + x / 2);
#endif
    // Does the whole row where no vector code ran. Clearing the lowest bit of the width drops an
    // odd last column, which has no neighbour to share a chroma sample with.
    convertTail(c, top, bottom, x, width & ~1, yTop, yBottom, u, v);
  }
}

}  // namespace muvra::platform
