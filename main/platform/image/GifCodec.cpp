/*
 * Decodes the first image of a GIF held in memory into RGBA pixels on a canvas the size of the
 * logical screen, enlarged where the frame reaches past it. giflib pulls its input through a
 * callback, and the cursor that callback advances later tells how many bytes remain to back the
 * frame's claimed size. Records are taken in file order, since a graphic control extension ahead
 * of the image supplies the transparent index used when its pixels are written. An error reported
 * by giflib becomes a std::runtime_error.
 */
#include "platform/image/GifCodec.hpp"

#include <gif_lib.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace muvra::platform {

namespace {

// One LZW code of at least 3 bits stands for at most 4096 pixels.
constexpr std::uint64_t kMostPixelsPerByte = 4096 * 8 / 3;

struct MemoryReader {
  std::span<const std::uint8_t> bytes;
  // Never exceeds bytes.size(), so the unsigned subtraction in readFromMemory cannot wrap.
  std::size_t offset = 0;
};

// Hands over at most what is left: with 3 bytes remaining and 10 asked for, it copies 3 and
// returns 3, and giflib takes the short count as a read error.
int readFromMemory(GifFileType* gif, GifByteType* out, int count) {
  auto* reader = static_cast<MemoryReader*>(gif->UserData);
  const std::size_t taken = std::min<std::size_t>(static_cast<std::size_t>(std::max(count, 0)),
                                                  reader->bytes.size() - reader->offset);
  std::memcpy(out, reader->bytes.data() + reader->offset, taken);
  reader->offset += taken;
  return static_cast<int>(taken);
}

struct GifCloser {
  void operator()(GifFileType* gif) const noexcept { DGifCloseFile(gif, nullptr); }
};

[[noreturn]] void fail(int code) {
  const char* reason = GifErrorString(code);
  throw std::runtime_error(std::string("Invalid GIF: ") + (reason ? reason : "unknown error"));
}

void check(int result, const GifFileType& gif) {
  if (result != GIF_OK) fail(gif.Error);
}

// The transparent colour index that a graphic control extension sets for the next image, or -1.
int transparentIndex(const GifByteType* extension) {
  // giflib puts the block's length in byte 0 and its data after it: flags in 1, the delay in 2 and
  // 3, the index in 4. A block shorter than 4 has no index to read.
  if (extension[0] < 4) return -1;
  return (extension[1] & 0x01) != 0 ? extension[4] : -1;
}

}  // namespace

StoredPicture readGif(std::span<const std::uint8_t> bytes) {
  MemoryReader reader{bytes};
  int error = 0;
  // giflib keeps the pointer to `reader`, which is declared first so that it outlives the handle.
  const std::unique_ptr<GifFileType, GifCloser> gif(DGifOpen(&reader, readFromMemory, &error));
  if (!gif) fail(error);

  int transparent = -1;
  for (;;) {
    GifRecordType record = UNDEFINED_RECORD_TYPE;
    check(DGifGetRecordType(gif.get(), &record), *gif);
    if (record == TERMINATE_RECORD_TYPE) throw std::runtime_error("Invalid GIF: no picture");
    if (record == EXTENSION_RECORD_TYPE) {
      int code = 0;
      GifByteType* extension = nullptr;
      check(DGifGetExtension(gif.get(), &code, &extension), *gif);
      // A later control extension replaces an earlier one, even resetting the index to -1.
      if (code == GRAPHICS_EXT_FUNC_CODE && extension != nullptr) transparent = transparentIndex(extension);
      while (extension != nullptr) check(DGifGetExtensionNext(gif.get(), &extension), *gif);
      continue;
    }
    if (record != IMAGE_DESC_RECORD_TYPE) continue;

    check(DGifGetImageDesc(gif.get()), *gif);
    const GifImageDesc& frame = gif->Image;
    const ColorMapObject* colours = frame.ColorMap != nullptr ? frame.ColorMap : gif->SColorMap;
    if (colours == nullptr) throw std::runtime_error("Invalid GIF: no colour table");
    if (frame.Left < 0 || frame.Top < 0 || frame.Width <= 0 || frame.Height <= 0)
      throw std::runtime_error("Invalid GIF: empty picture");
    // A screen 10 wide with a frame of width 5 at left 8 gives a canvas 13 wide, so the row writes
    // below stay inside it.
    const std::uint64_t width =
        std::max<std::uint64_t>(static_cast<std::uint64_t>(std::max(gif->SWidth, 0)),
                                std::uint64_t(frame.Left) + std::uint64_t(frame.Width));
    const std::uint64_t height =
        std::max<std::uint64_t>(static_cast<std::uint64_t>(std::max(gif->SHeight, 0)),
                                std::uint64_t(frame.Top) + std::uint64_t(frame.Height));
    // The logical screen around the frame is transparent, so it has no data of its own: a screen larger
    // than any frame the file's bytes could hold is refused with them, rather than allocated.
    checkPictureData(width, height, bytes.size(), kMostPixelsPerByte, "Invalid GIF");
    checkPictureData(static_cast<std::uint64_t>(frame.Width), static_cast<std::uint64_t>(frame.Height),
                     bytes.size() - reader.offset, kMostPixelsPerByte, "Invalid GIF");

    StoredPicture picture;
    picture.pixels = Image(static_cast<int>(width), static_cast<int>(height));
    std::vector<GifPixelType> line(static_cast<std::size_t>(frame.Width));
    // Interlaced rows come in four passes: every 8th from 0, every 8th from 4, every 4th from 2, every
    // 2nd from 1.
    static constexpr int kStart[] = {0, 4, 2, 1}, kStep[] = {8, 8, 4, 2};
    const int passes = frame.Interlace ? 4 : 1;
    for (int pass = 0; pass < passes; ++pass) {
      const int step = frame.Interlace ? kStep[pass] : 1;
      // For 10 interlaced rows the passes visit 0 8, then 4, then 2 6, then 1 3 5 7 9.
      for (int y = frame.Interlace ? kStart[pass] : 0; y < frame.Height; y += step) {
        check(DGifGetLine(gif.get(), line.data(), frame.Width), *gif);
        std::uint8_t* row = picture.pixels.view().row(frame.Top + y) + std::size_t(frame.Left) * 4;
        for (int x = 0; x < frame.Width; ++x, row += 4) {
          const int index = line[std::size_t(x)];
          // Skipped pixels keep the canvas's initial value; the second test also prevents reading
          // past a short colour table.
          if (index == transparent || index >= colours->ColorCount) continue;
          const GifColorType& colour = colours->Colors[index];
          row[0] = colour.Red, row[1] = colour.Green, row[2] = colour.Blue, row[3] = 255;
        }
      }
    }
    return picture;
  }
}

}  // namespace muvra::platform
