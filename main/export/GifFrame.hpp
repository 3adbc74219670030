#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace muvra {

// The parts of a one-frame GIF that the GIF writer re-wraps as a frame of its own file.
struct GifFrame {
  std::uint8_t paletteBits = 0;  // N: the colour table has 2^(N+1) entries
  bool interlaced = false;
  std::vector<std::uint8_t> palette;        // 3 × 2^(N+1) bytes, from the global or the local table
  std::optional<std::uint8_t> transparent;  // from the graphic control extension
  std::vector<std::uint8_t> pixels;         // LZW minimum code size, data sub-blocks, zero terminator

  // Takes a one-frame GIF apart; anything after its image data is ignored. Throws ExportFailure
  // "Unexpected GIF structure" when the bytes do not hold a colour table and one complete picture.
  static GifFrame parse(std::span<const std::uint8_t> bytes);
};

}  // namespace muvra
