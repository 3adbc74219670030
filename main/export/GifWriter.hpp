#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/files/ReplacedFile.hpp"
#include "platform/image/GifFrameEncoder.hpp"
#include "platform/image/Image.hpp"
#include "platform/image/OutputFile.hpp"

namespace muvra {

// Writes an animated GIF89a that loops forever, one frame rectangle at a time. Each rectangle is
// encoded as a one-frame GIF by the platform encoder, taken apart (GifFrame) and re-wrapped with its
// own position, delay and disposal "leave in place". A frame is written only once its whole display
// time is known: when the next changed frame arrives, or at finish(). The file is written under a
// temporary name and replaces the one at the path only at finish(), so a writer that fails or is
// dropped before leaves an existing file as it was. Errors are ExportFailure ("Cannot write " + path +
// ": " + the system's reason for a failed write). One thread at a time.
class GifWriter {
 public:
  // Creates or empties the file and writes the header. Throws ExportFailure "Cannot write " + path.
  GifWriter(const std::string& path, int width, int height);

  // `pixels` is a canvas (width × height) of premultiplied RGBA. With a rectangle: writes the pending
  // frame and makes the rectangle the new pending frame, shown for `delay` hundredths of a second.
  // Without one: the pending frame shows `delay` longer; before any frame, the top-left pixel becomes
  // a 1 × 1 frame.
  void add(platform::ConstImageView pixels, std::optional<platform::PixelRect> rect, std::int64_t delay);
  // The same, over what the viewer sees: `shown` and `before` (the canvas's size, or empty) are the
  // canvas as shown and the canvas of the frame before; pixels of the rectangle are written only
  // where the encoder finds it worth it (platform::GifFrameEncoder::Below), and `shown` is brought up
  // to what the viewer sees after the frame. The first frame has nothing below it.
  void add(platform::ConstImageView pixels, std::optional<platform::PixelRect> rect, std::int64_t delay,
           platform::ImageView shown, platform::ConstImageView before);

  // The block group of a rectangle of the canvas, with delay 0. Throws ExportFailure "Cannot build a
  // GIF frame" for a rectangle that is empty or not inside the canvas, "Cannot encode a GIF frame"
  // when the encoder fails, "Unexpected GIF structure" when its output does not parse.
  std::vector<std::uint8_t> encodeFrame(platform::ConstImageView pixels, const platform::PixelRect& rect,
                                        platform::ImageView shown = {}, platform::ConstImageView before = {});

  // Writes the pending frame, if any; delays above 65535 take several copies of its group.
  void flushPending();

  // Writes the pending frame and the trailer, closes the file and puts it in place.
  void finish();

 private:
  void put(std::span<const std::uint8_t> bytes);

  struct Pending {
    std::vector<std::uint8_t> blocks;
    std::int64_t delay = 0;
  };

  std::string path_;
  platform::ReplacedFile output_;
  platform::OutputFile file_;
  int width_;
  int height_;
  platform::GifFrameEncoder encoder_;
  std::optional<Pending> pending_;
  bool started_ = false;  // a frame was encoded: the viewer sees a picture below the next
};

}  // namespace muvra
