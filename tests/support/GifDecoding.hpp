#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/image/Image.hpp"

// GIF files taken apart by giflib, to check what the writers produced.
namespace muvra::test {

struct DecodedGifFrame {
  platform::PixelRect rect;
  int delay = 0;                      // hundredths of a second
  int disposal = 0;                   // of the graphic control extension
  int transparent = -1;               // the transparent index, -1 without one
  std::vector<std::uint8_t> palette;  // 3 bytes per entry, local or global
  std::vector<std::uint8_t> indices;  // rect.width × rect.height
  // What a viewer shows after this frame: straight RGBA, alpha 0 where no frame has drawn.
  platform::Image canvas;
};

struct DecodedGif {
  int width = 0;
  int height = 0;
  std::optional<int> loopCount;  // of the NETSCAPE2.0 extension
  std::vector<DecodedGifFrame> frames;
};

// Throws std::runtime_error with giflib's reason when the bytes are no GIF.
DecodedGif decodeGif(std::span<const std::uint8_t> bytes);

std::vector<std::uint8_t> readBytes(const std::string& path);

}  // namespace muvra::test
