/*
 * Turns coarse masks into float mattes for a rectangle of the full picture. guidedUpsample() fits
 * a local linear relation between luma and mask on the mask's small grid, then applies the
 * enlarged coefficients to the full-resolution luma, so the matte can follow edges that the mask
 * is too coarse to hold. widenedRegion() uses no picture content: it grows a byte region, softens
 * it and enlarges it. Both map coordinates through stretched() and return a plane of the area's
 * size.
 */
#include "platform/matte/MatteFilters.hpp"

#include <algorithm>
#include <opencv2/imgproc.hpp>

#include "platform/image/CvMat.hpp"

namespace muvra::platform {

namespace {

// The luma of opaque RGBA, 0...1.
cv::Mat lumaOf(const cv::Mat& rgba) {
  cv::Mat grey, luma;
  cv::cvtColor(rgba, grey, cv::COLOR_RGBA2GRAY);
  grey.convertTo(luma, CV_32F, 1.0 / 255);
  return luma;
}

// `plane` (covering a picture of pictureWidth × pictureHeight) stretched over it, bilinear, for `area`.
cv::Mat stretched(const cv::Mat& plane, int pictureWidth, int pictureHeight, const PixelRect& area) {
  const double sx = double(plane.cols) / pictureWidth, sy = double(plane.rows) / pictureHeight;
  // Pixel centres: the area's pixel (i, j) is the picture's (area.x + i + 0.5, ...), the plane's
  // (that) × s − 0.5.
  const cv::Matx23d toPlane(sx, 0, (area.x + 0.5) * sx - 0.5, 0, sy, (area.y + 0.5) * sy - 0.5);
  cv::Mat out;
  // The matrix leads from output to plane, hence WARP_INVERSE_MAP. For a plane 256 wide over a
  // picture 1024 wide, sx is 0.25, and with area.x = 100 the first column samples 100.5 × 0.25 −
  // 0.5 = 24.625.
  cv::warpAffine(plane, out, toPlane, cv::Size(area.width, area.height),
                 cv::INTER_LINEAR | cv::WARP_INVERSE_MAP, cv::BORDER_REPLICATE);
  return out;
}

MattePlane planeOf(const cv::Mat& mat) {
  MattePlane plane{mat.cols, mat.rows, std::vector<float>(mat.total())};
  cv::Mat view(mat.rows, mat.cols, CV_32F, plane.values.data());
  // copyTo() writes into the plane's own memory only while size and type match, so mat has to be
  // CV_32F.
  mat.copyTo(view);
  return plane;
}

}  // namespace

MattePlane guidedUpsample(ConstImageView picture, const PersonMask& mask, const PixelRect& area, int radius,
                          double lumaSigma) {
  // Nothing to compute gives zeros; clamping the sides keeps a negative one from becoming a huge
  // element count.
  if (picture.empty() || area.empty() || mask.width <= 0 || mask.height <= 0)
    return {std::max(area.width, 0), std::max(area.height, 0),
            std::vector<float>(std::size_t(std::max(area.width, 0)) * std::max(area.height, 0))};
  const cv::Mat rgba = detail::asMat(picture);
  cv::Mat small;
  cv::resize(rgba, small, cv::Size(mask.width, mask.height), 0, 0, cv::INTER_AREA);
  const cv::Mat guide = lumaOf(small);
  cv::Mat input;
  cv::Mat(mask.height, mask.width, CV_8U, const_cast<std::uint8_t*>(mask.bytes.data()),
          std::size_t(mask.stride))
      .convertTo(input, CV_32F, 1.0 / 255);

  const cv::Size window(2 * radius + 1, 2 * radius + 1);
  auto mean = [&](const cv::Mat& m) {
    cv::Mat out;
    cv::boxFilter(m, out, CV_32F, window, cv::Point(-1, -1), true, cv::BORDER_REPLICATE);
    return out;
  };
  const cv::Mat meanI = mean(guide), meanP = mean(input);
  const cv::Mat varI = mean(guide.mul(guide)) - meanI.mul(meanI);
  const cv::Mat covIP = mean(guide.mul(input)) - meanI.mul(meanP);
  // lumaSigma sets how much contrast counts as an edge: at 0.1, a variance and covariance of 0.09
  // give a = 0.9, while a flat window gives a = 0 and b = the mask's local mean.
  const cv::Mat a = covIP / (varI + lumaSigma * lumaSigma);
  const cv::Mat b = meanP - a.mul(meanI);

  // The picture's own luma over the area; an area reaching beyond the picture repeats its edge.
  const cv::Mat fullLuma = picture.bounds().contains(area)
                               ? lumaOf(rgba(cv::Rect(area.x, area.y, area.width, area.height)))
                               : stretched(lumaOf(rgba), picture.width(), picture.height(), area);
  // Each small pixel lies in many windows with differing fits, so the coefficients are averaged
  // before they are enlarged.
  cv::Mat result = stretched(mean(a), picture.width(), picture.height(), area).mul(fullLuma) +
                   stretched(mean(b), picture.width(), picture.height(), area);
  cv::min(cv::max(result, 0.0), 1.0, result);
  return planeOf(result);
}

MattePlane widenedRegion(const std::vector<std::uint8_t>& region, int width, int height, int radius,
                         double sigma, int pictureWidth, int pictureHeight, const PixelRect& area) {
  if (width <= 0 || height <= 0 || area.empty() || pictureWidth <= 0 || pictureHeight <= 0)
    return {std::max(area.width, 0), std::max(area.height, 0),
            std::vector<float>(std::size_t(std::max(area.width, 0)) * std::max(area.height, 0))};
  // Rows are packed without padding, so region must hold width × height bytes. The radius below
  // counts pixels of this grid, not of the picture.
  const cv::Mat bytes(height, width, CV_8U, const_cast<std::uint8_t*>(region.data()));
  cv::Mat wide;
  cv::dilate(bytes, wide,
             cv::getStructuringElement(cv::MORPH_ELLIPSE, cv::Size(2 * radius + 1, 2 * radius + 1)));
  cv::Mat soft;
  wide.convertTo(soft, CV_32F, 1.0 / 255);
  // The empty size lets OpenCV derive the kernel from sigma.
  cv::GaussianBlur(soft, soft, cv::Size(), sigma, sigma, cv::BORDER_REPLICATE);
  return planeOf(stretched(soft, pictureWidth, pictureHeight, area));
}

}  // namespace muvra::platform
