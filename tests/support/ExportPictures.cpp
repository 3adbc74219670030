/*
 * Builds test images in memory and stores them as PNG files; nothing reaches the disk until
 * writePicture() encodes an image and hands the bytes to the folder.
 */
#include "support/ExportPictures.hpp"

#include <string_view>

#include "platform/image/ImageOps.hpp"
#include "platform/image/PngCodec.hpp"

namespace muvra::test {

platform::Image paintedPicture(int width, int height, platform::Rgba colour,
                               const std::vector<std::pair<platform::PixelRect, platform::Rgba>>& parts) {
  platform::Image image(width, height, colour);
  for (const auto& [rect, fill] : parts) platform::fill(image.region(rect), fill);
  return image;
}

platform::Image discPicture(int side, int diameter) {
  platform::Image disc(side, side);
  const double centre = side / 2.0, radius = (diameter > 0 ? diameter : side) / 2.0;
  for (int y = 0; y < side; ++y)
    for (int x = 0; x < side; ++x) {
      // Measures from the middle of the pixel, hence the 0.5. With side 4 and the default diameter
      // the radius is 2: pixel (0, 0) gives 2.25 + 2.25 = 4.5, more than 4, and stays transparent,
      // while (1, 0) gives 2.5 and turns white.
      const double dx = x + 0.5 - centre, dy = y + 0.5 - centre;
      if (dx * dx + dy * dy <= radius * radius) disc.setPixel(x, y, {255, 255, 255, 255});
    }
  return disc;
}

std::string writePicture(const TempDir& dir, const std::string& name, const platform::Image& image) {
  const std::vector<std::uint8_t> bytes = platform::encodePng(image);
  return dir.write(name, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

}  // namespace muvra::test
