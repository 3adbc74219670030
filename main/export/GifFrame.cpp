/*
 * Walks a GIF's bytes from front to back, checking the position against the length before each
 * read, and copies out the colour table, transparency and image data.
 */
#include "export/GifFrame.hpp"

#include "base/ExportFailure.hpp"

namespace muvra {

namespace {

[[noreturn]] void unexpected() { throw ExportFailure("Unexpected GIF structure"); }

// The low three bits N give 2^(N+1) entries of three bytes: N = 7 makes 256 entries, 768 bytes.
std::size_t tableSize(std::uint8_t packed) { return 3 * (std::size_t{2} << (packed & 7)); }

// Follows data sub-blocks from the size byte at `at`; gives the position of the zero terminator.
std::size_t terminatorOf(std::span<const std::uint8_t> b, std::size_t at) {
  while (true) {
    if (at >= b.size()) unexpected();
    if (b[at] == 0) return at;
    at += std::size_t{b[at]} + 1;
  }
}

}  // namespace

GifFrame GifFrame::parse(std::span<const std::uint8_t> b) {
  const std::size_t n = b.size();
  if (n < 14) unexpected();
  GifFrame frame;
  bool hasPalette = false;
  const std::uint8_t screen = b[10];
  std::size_t p = 13;
  if (screen & 0x80) {
    const std::size_t size = tableSize(screen);
    if (p + size > n) unexpected();
    frame.palette.assign(b.begin() + p, b.begin() + p + size);
    frame.paletteBits = screen & 7;
    hasPalette = true;
    p += size;
  }
  if (p >= n) unexpected();

  while (b[p] == 0x21) {
    if (p + 1 >= n) unexpected();
    if (b[p + 1] == 0xF9 && p + 6 < n && b[p + 2] == 4) {
      if (b[p + 3] & 1)
        frame.transparent = b[p + 6];
      else
        frame.transparent.reset();
    }
    // For a graphic control extension the size 4 at p + 2 leads to the terminator at p + 7, so p
    // advances by 8.
    p = terminatorOf(b, p + 2) + 1;
    if (p >= n) unexpected();
  }

  if (b[p] != 0x2C || p + 10 >= n) unexpected();
  const std::uint8_t image = b[p + 9];
  std::size_t q = p + 10;
  if (image & 0x80) {
    const std::size_t size = tableSize(image);
    if (q + size > n) unexpected();
    // A local table replaces the global one, size bits included.
    frame.palette.assign(b.begin() + q, b.begin() + q + size);
    frame.paletteBits = image & 7;
    hasPalette = true;
    q += size;
  }
  if (!hasPalette) unexpected();
  frame.interlaced = (image & 0x40) != 0;

  // The code size byte is at q, so sub-blocks start at q + 1; if q is already the end,
  // terminatorOf() throws.
  const std::size_t end = terminatorOf(b, q + 1);
  frame.pixels.assign(b.begin() + q, b.begin() + end + 1);
  return frame;
}

}  // namespace muvra
