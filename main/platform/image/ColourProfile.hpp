#pragma once

#include "platform/image/StoredPicture.hpp"

namespace muvra::platform {

// Converts a picture from the colour space of its ICC profile to sRGB (lcms2, perceptual intent) and
// drops the profile; alpha is kept. A profile that cannot be used (damaged, or of another colour space
// than the pixels, such as a CMYK profile) is ignored, as viewers do: the pixels are taken as sRGB.
void convertToSrgb(StoredPicture& picture);

}  // namespace muvra::platform
