#pragma once

#include <cstdint>
#include <vector>

#include "platform/image/Image.hpp"

namespace muvra::platform {

// Encodes one picture as a one-frame GIF89a file: libimagequant reduces the colours to at most 256,
// giflib writes the LZW picture. Pixels of alpha 0 take a transparent colour index, named in a
// graphic control extension (delay 0); every other pixel comes out opaque in its straight colour.
// The colour table is global, of 2^(N+1) entries; the picture is not interlaced. Pictures of 256
// colours or fewer keep their colours exactly; the palette of a larger picture comes from a fixed,
// scattered sample of at most about 2^18 of its opaque pixels, and every pixel is mapped to it, so the
// same picture always gives the same bytes. The work is done on the calling thread (no helper threads
// are started). One encoder keeps its working buffers between pictures; use it from one thread at a
// time.
class GifFrameEncoder {
 public:
  // Throws std::runtime_error with the library's reason; for an empty picture or one wider or
  // taller than 65535 pixels as well.
  std::vector<std::uint8_t> encode(ConstImageView picture);
  // What the viewer sees where a picture lands.
  struct Below {
    ImageView shown;        // the colours shown, of the picture's size; updated to those shown after it
    ConstImageView before;  // the picture's colours a frame before, or empty
    bool over = false;      // something is shown: pixels need not all be written
  };
  // The same, over what is shown. With `over`, an opaque pixel is left clear unless its palette
  // colour brings it closer (in RGB) to its colour than what is shown, by a least gain; and so is
  // one of the same colour as in `before`, whose place is shown as it was. Such pixels still count
  // for the palette, as the colours around those written.
  std::vector<std::uint8_t> encode(ConstImageView picture, const Below& below);

 private:
  std::vector<std::uint8_t> straight_;
  std::vector<std::uint8_t> indices_;
  std::vector<std::uint8_t> held_;
};

}  // namespace muvra::platform
