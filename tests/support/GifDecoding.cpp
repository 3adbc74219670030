/*
 * Decodes a GIF held in memory with giflib and replays its frames onto one canvas, so that each
 * result frame carries both its raw indices and the picture built up to that point. giflib pulls
 * its input through readFromMemory, which advances the offset of a Source that lives on
 * decodeGif's stack. DGifSlurp parses the whole stream first; loop count, palettes and pixels are
 * then read from giflib's own structures, which are freed on return or throw.
 */
#include "support/GifDecoding.hpp"

#include <gif_lib.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <stdexcept>

namespace muvra::test {

namespace {

struct Source {
  std::span<const std::uint8_t> bytes;
  std::size_t offset = 0;
};

// The offset never passes the end, so the subtraction cannot wrap. Near the end the count falls
// short of the length asked for, and at the end it is 0, which giflib takes as a failed read.
int readFromMemory(GifFileType* gif, GifByteType* out, int length) {
  auto* source = static_cast<Source*>(gif->UserData);
  const std::size_t count = std::min<std::size_t>(std::size_t(length), source->bytes.size() - source->offset);
  std::memcpy(out, source->bytes.data() + source->offset, count);
  source->offset += count;
  return static_cast<int>(count);
}

struct GifCloser {
  void operator()(GifFileType* gif) const { DGifCloseFile(gif, nullptr); }
};

// GifErrorString gives null for a code it has no text for; the number then stands in.
std::string reason(int error) {
  const char* text = GifErrorString(error);
  return text ? text : "giflib error " + std::to_string(error);
}

}  // namespace

DecodedGif decodeGif(std::span<const std::uint8_t> bytes) {
  Source source{bytes};
  int error = 0;
  // Declared after the source it reads from, so it is closed before the source goes.
  std::unique_ptr<GifFileType, GifCloser> gif(DGifOpen(&source, readFromMemory, &error));
  if (!gif) throw std::runtime_error("not a GIF: " + reason(error));
  if (DGifSlurp(gif.get()) != GIF_OK) throw std::runtime_error("broken GIF: " + reason(gif->Error));

  DecodedGif result;
  result.width = gif->SWidth;
  result.height = gif->SHeight;
  // DGifSlurp keeps extensions with the image after them, or with the file when none follows;
  // NETSCAPE2.0 is followed by its sub-block (1, loop count).
  auto findLoop = [&](const ExtensionBlock* blocks, int count) {
    // Stops one short of the end because each match also looks at the following block. The count
    // is little-endian: bytes 5 and 1 give 5 | 256 = 261. Without a match loopCount stays empty,
    // which differs from a stored 0.
    for (int i = 0; i + 1 < count; ++i)
      if (blocks[i].Function == APPLICATION_EXT_FUNC_CODE && blocks[i].ByteCount == 11 &&
          std::memcmp(blocks[i].Bytes, "NETSCAPE2.0", 11) == 0 && blocks[i + 1].ByteCount == 3 &&
          blocks[i + 1].Bytes[0] == 1)
        result.loopCount = blocks[i + 1].Bytes[1] | (blocks[i + 1].Bytes[2] << 8);
  };
  if (gif->ImageCount > 0)
    findLoop(gif->SavedImages[0].ExtensionBlocks, gif->SavedImages[0].ExtensionBlockCount);
  else
    findLoop(gif->ExtensionBlocks, gif->ExtensionBlockCount);

  platform::Image canvas(result.width, result.height);
  for (int n = 0; n < gif->ImageCount; ++n) {
    const SavedImage& image = gif->SavedImages[n];
    DecodedGifFrame frame;
    frame.rect = {image.ImageDesc.Left, image.ImageDesc.Top, image.ImageDesc.Width, image.ImageDesc.Height};
    GraphicsControlBlock control;
    // A frame without a graphic control block keeps its defaults; -1 then matches no index, so all
    // its pixels are drawn.
    if (DGifSavedExtensionToGCB(gif.get(), n, &control) == GIF_OK) {
      frame.delay = control.DelayTime;
      frame.disposal = control.DisposalMode;
      frame.transparent = control.TransparentColor;
    }
    // A frame's own colour table takes precedence over the file's.
    const ColorMapObject* map = image.ImageDesc.ColorMap ? image.ImageDesc.ColorMap : gif->SColorMap;
    if (!map) throw std::runtime_error("frame without colour table");
    for (int c = 0; c < map->ColorCount; ++c)
      frame.palette.insert(frame.palette.end(),
                           {map->Colors[c].Red, map->Colors[c].Green, map->Colors[c].Blue});
    frame.indices.assign(image.RasterBits,
                         image.RasterBits + std::size_t(frame.rect.width) * frame.rect.height);
    for (int y = 0; y < frame.rect.height; ++y)
      for (int x = 0; x < frame.rect.width; ++x) {
        const int index = frame.indices[std::size_t(y) * frame.rect.width + x];
        const int cx = frame.rect.x + x, cy = frame.rect.y + y;
        // Tested before the table bound, so a transparent index may lie outside the table. Pixels
        // beyond the right or bottom edge are clipped.
        if (index == frame.transparent || cx >= result.width || cy >= result.height) continue;
        if (index >= map->ColorCount) throw std::runtime_error("colour index outside the table");
        canvas.setPixel(cx, cy,
                        {map->Colors[index].Red, map->Colors[index].Green, map->Colors[index].Blue, 255});
      }
    // Taken before the next frame draws on the same canvas.
    frame.canvas = platform::Image::copyOf(canvas);
    result.frames.push_back(std::move(frame));
  }
  return result;
}

std::vector<std::uint8_t> readBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace muvra::test
