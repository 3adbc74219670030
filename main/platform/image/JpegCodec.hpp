#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "platform/image/Image.hpp"
#include "platform/image/StoredPicture.hpp"

// JPEG through libjpeg-turbo's TurboJPEG API.
namespace muvra::platform {

// An opaque picture of a JPEG (grey, YCbCr or RGB) with its ICC profile. Throws std::runtime_error
// "Invalid JPEG: " + TurboJPEG's reason. Warnings (a file cut short, say) still give the picture.
StoredPicture readJpeg(std::span<const std::uint8_t> bytes);

// The same picture, its stored values taken as sRGB without colour conversion.
Image decodeJpeg(std::span<const std::uint8_t> bytes);

// The ICC profile of a JPEG, joined from its APP2 "ICC_PROFILE" chunks; empty when it has none or
// the chunks are incomplete.
std::vector<std::uint8_t> jpegProfile(std::span<const std::uint8_t> bytes);

// The libjpeg quality (1...100) of a quality in 0...1: round(quality × 100), clamped; NaN gives 1.
int jpegQuality(double quality);

// A baseline JPEG at `quality` (0...1). JPEG has no alpha: the premultiplied colour is written, which
// is the picture over black. Chroma is kept whole from quality 0.9 up, else halved both ways (4:2:0).
// Throws std::runtime_error for an empty picture or when TurboJPEG fails.
std::vector<std::uint8_t> encodeJpeg(ConstImageView image, double quality);

}  // namespace muvra::platform
