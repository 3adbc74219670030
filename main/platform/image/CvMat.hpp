#pragma once

#include <opencv2/core.hpp>

#include "platform/image/Image.hpp"

// OpenCV matrices over our pixels, without copies. For the image layer's own sources only.
namespace muvra::platform::detail {

inline cv::Mat asMat(ImageView view) {
  return {view.height(), view.width(), CV_8UC4, view.data(), static_cast<std::size_t>(view.stride())};
}

// OpenCV has no read-only matrix; the callers only read through it.
inline cv::Mat asMat(ConstImageView view) {
  return {view.height(), view.width(), CV_8UC4, const_cast<std::uint8_t*>(view.data()),
          static_cast<std::size_t>(view.stride())};
}

}  // namespace muvra::platform::detail
