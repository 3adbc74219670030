#include "platform/image/ColourProfile.hpp"

#include <lcms2.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "platform/image/ImageOps.hpp"

namespace muvra::platform {

namespace {

struct ProfileCloser {
  void operator()(void* profile) const noexcept { cmsCloseProfile(profile); }
};
using Profile = std::unique_ptr<void, ProfileCloser>;

struct TransformDeleter {
  void operator()(void* transform) const noexcept { cmsDeleteTransform(transform); }
};
using Transform = std::unique_ptr<void, TransformDeleter>;

}  // namespace

void convertToSrgb(StoredPicture& picture) {
  std::vector<std::uint8_t> bytes = std::move(picture.profile);
  picture.profile.clear();
  if (bytes.empty() || picture.pixels.empty()) return;
  const Profile source(cmsOpenProfileFromMem(bytes.data(), static_cast<cmsUInt32Number>(bytes.size())));
  if (!source) return;
  // The colour space as the header holds it (bytes 16 to 19, big-endian): lcms hands it out as its enum,
  // which cannot hold every value a file may write there.
  if (bytes.size() < 20) return;
  const std::uint32_t space = std::uint32_t{bytes[16]} << 24 | std::uint32_t{bytes[17]} << 16 |
                              std::uint32_t{bytes[18]} << 8 | std::uint32_t{bytes[19]};
  const bool grey = space == static_cast<std::uint32_t>(cmsSigGrayData);
  if (grey ? !picture.grey : space != static_cast<std::uint32_t>(cmsSigRgbData)) return;
  const Profile srgb(cmsCreate_sRGBProfile());
  if (!srgb) return;
  // A grey picture's levels are in each of its red, green and blue; its profile maps one of them.
  const Transform transform(cmsCreateTransform(source.get(), grey ? TYPE_GRAY_8 : TYPE_RGBA_8, srgb.get(),
                                               grey ? TYPE_RGB_8 : TYPE_RGBA_8, INTENT_PERCEPTUAL,
                                               grey ? 0 : cmsFLAGS_COPY_ALPHA));
  if (!transform) return;

  ImageView pixels = picture.pixels.view();
  if (picture.premultiplied) unpremultiply(pixels);
  picture.premultiplied = false;
  const int width = pixels.width();
  std::vector<std::uint8_t> levels(grey ? std::size_t(width) : 0), colours(grey ? std::size_t(width) * 3 : 0);
  for (int y = 0; y < pixels.height(); ++y) {
    std::uint8_t* row = pixels.row(y);
    if (!grey) {
      cmsDoTransform(transform.get(), row, row, static_cast<cmsUInt32Number>(width));
      continue;
    }
    for (int x = 0; x < width; ++x) levels[std::size_t(x)] = row[x * 4];
    cmsDoTransform(transform.get(), levels.data(), colours.data(), static_cast<cmsUInt32Number>(width));
    for (int x = 0; x < width; ++x) {
      for (int k = 0; k < 3; ++k) row[x * 4 + k] = colours[std::size_t(x) * 3 + k];
    }
  }
}

}  // namespace muvra::platform
