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

 private:
  std::vector<std::uint8_t> straight_;
  std::vector<std::uint8_t> indices_;
};

}  // namespace muvra::platform
