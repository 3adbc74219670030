#pragma once

// The glass kernel: bends a picture behind a lens over a rectangle. It is built as a shared object of
// its own (installed beside the executable as "muvra-glass.metallib") and loaded only when a job asks
// for glass; the program finds the one function below by its name, "refractGlass".
//
// Pictures are premultiplied 8-bit RGBA, rows from the top, each placed in one common pixel space by the
// position of its first pixel.
//
// The lens: each lens pixel says how far, and in which direction, the picture under it is looked up.
// Red is the horizontal direction and green the vertical one, 128 meaning none: (red − 128) / 127 and
// (green − 128) / 127, of the colour without its alpha, give a direction in −1...1 per axis (positive:
// right and down), held to a length of at most 1 and weighted by the lens alpha. Blue is not used. So a
// transparent lens, or one of red = green = 128, bends nothing.
//
// The offsets: the strength in pixels of the output, one per colour channel for dispersion. Output
// pixel p takes its red from the picture at p + direction × offsets[0], its green and alpha from
// p + direction × offsets[1] and its blue from p + direction × offsets[2], sampled bilinearly. With all
// offsets 0, or a neutral lens, the output is the picture itself.

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct MuvraGlassPicture {
  const uint8_t* pixels;
  int32_t x;  // where the first pixel lies in the common space
  int32_t y;
  int32_t width;
  int32_t height;
  int64_t stride;  // bytes from one row to the next
} MuvraGlassPicture;

typedef struct MuvraGlassOutput {
  uint8_t* pixels;
  int32_t x;  // the output rectangle in the common space: the glass
  int32_t y;
  int32_t width;
  int32_t height;
  int64_t stride;
} MuvraGlassOutput;

// The margin of the picture's region of interest around the output rectangle: the largest offset, in
// whole pixels, plus 2. The caller and the kernel both count it with this.
static inline int32_t muvraGlassMargin(const float offsets[3]) {
  float largest = 0;
  for (int k = 0; k < 3; ++k) {
    const float size = offsets[k] < 0 ? -offsets[k] : offsets[k];
    if (!(size <= 1.0e6f)) return -1;  // not a number, or absurd
    if (size > largest) largest = size;
  }
  int32_t whole = (int32_t)largest;
  if ((float)whole < largest) ++whole;
  return whole + 2;
}

// Writes every pixel of `output`, and nothing else. Reads `image` only within the output rectangle
// grown by the margin, which the caller fills (a picture clamped to its extent repeats its edge pixels
// there), and `lens` only within the output rectangle grown by 1 pixel (the lens stretched over the
// rectangle, clamped likewise). Returns 0, or −1 without writing anything when a picture does not cover
// its region, a size is negative or an offset is not a finite number.
__attribute__((visibility("default"))) int refractGlass(const MuvraGlassPicture* image,
                                                        const MuvraGlassPicture* lens, const float offsets[3],
                                                        const MuvraGlassOutput* output);

typedef int RefractGlassFunction(const MuvraGlassPicture* image, const MuvraGlassPicture* lens,
                                 const float offsets[3], const MuvraGlassOutput* output);

#ifdef __cplusplus
}
#endif
