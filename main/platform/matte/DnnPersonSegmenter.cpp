/*
 * Marks the people in a picture with an ONNX network that OpenCV runs on the CPU. segment()
 * shrinks the picture to the network's fixed input, splits it into colour planes, runs the network
 * and turns its probabilities into bytes, so the mask is 256 × 144 whatever the picture's size.
 * OpenCV's exceptions from loading and segmenting are rethrown as std::runtime_error.
 */
#include <algorithm>
#include <opencv2/dnn.hpp>
#include <opencv2/imgproc.hpp>
#include <stdexcept>
#include <string>
#include <system_error>

#include "platform/image/CvMat.hpp"
#include "platform/matte/PersonSegmenter.hpp"

namespace muvra::platform {

namespace {

// The model: "input" 1 × 3 × H × W RGB in 0...1, "output" 1 × 1 × H × W person probability.
class DnnPersonSegmenter final : public PersonSegmenter {
 public:
  explicit DnnPersonSegmenter(const std::filesystem::path& model) : path_(model.string()) {
    try {
      net_ = cv::dnn::readNetFromONNX(path_);
    } catch (const cv::Exception& error) {
      throw std::runtime_error("Cannot load the person matte model " + path_ + ": " + error.err);
    }
    if (net_.empty())
      throw std::runtime_error("Cannot load the person matte model " + path_ + ": no network");
    net_.setPreferableBackend(cv::dnn::DNN_BACKEND_OPENCV);
    net_.setPreferableTarget(cv::dnn::DNN_TARGET_CPU);
  }

  std::optional<PersonMask> segment(ConstImageView picture) override {
    if (picture.empty()) return std::nullopt;
    try {
      cv::Mat small;
      // The picture is squeezed to the input size without keeping its proportions, so the mask
      // still covers all of it.
      cv::resize(detail::asMat(picture), small, cv::Size(kWidth, kHeight), 0, 0, cv::INTER_AREA);
      const int shape[4] = {1, 3, kHeight, kWidth};
      cv::Mat blob(4, shape, CV_32F);
      float* planes = blob.ptr<float>();
      const std::size_t plane = std::size_t(kWidth) * kHeight;
      for (int y = 0; y < kHeight; ++y) {
        const std::uint8_t* p = small.ptr<std::uint8_t>(y);
        for (int x = 0; x < kWidth; ++x, p += 4) {
          // Interleaved RGBA becomes three planes of 36864 floats: the pixel at x = 2, y = 1 has
          // index 258, its green lands at 37122 and its blue at 73986. Alpha is skipped.
          const std::size_t at = std::size_t(y) * kWidth + x;
          planes[at] = p[0] / 255.0f;
          planes[plane + at] = p[1] / 255.0f;
          planes[2 * plane + at] = p[2] / 255.0f;
        }
      }
      net_.setInput(blob, "input");
      const cv::Mat out = net_.forward("output");
      // The count must match before the raw pointer is read below. This error is not a
      // cv::Exception, so it passes the handler unchanged.
      if (out.total() != plane)
        throw std::runtime_error("the model gave " + std::to_string(out.total()) + " values");
      PersonMask mask{kWidth, kHeight, kWidth, std::vector<std::uint8_t>(plane)};
      const float* probability = out.ptr<float>();
      // Adding 0.5 rounds to the nearest byte: 0.5 gives 128, and 1 gives 255 because the cast
      // cuts 255.5 down.
      for (std::size_t i = 0; i < plane; ++i)
        mask.bytes[i] = static_cast<std::uint8_t>(std::clamp(probability[i], 0.0f, 1.0f) * 255.0f + 0.5f);
      return mask;
    } catch (const cv::Exception& error) {
      throw std::runtime_error("Person segmentation failed: " + error.err);
    }
  }

 private:
  static constexpr int kWidth = 256;  // the landscape model's input
  static constexpr int kHeight = 144;

  std::string path_;
  cv::dnn::Net net_;
};

}  // namespace

std::filesystem::path personModelPath() {
  std::error_code error;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
  // Without a readable link the bare name is returned, which resolves against the working
  // directory.
  if (error) return kPersonModelName;
  return self.parent_path() / kPersonModelName;
}

std::unique_ptr<PersonSegmenter> openPersonSegmenter(const std::filesystem::path& model) {
  std::error_code error;
  if (!std::filesystem::is_regular_file(model, error))
    throw std::runtime_error("Cannot load the person matte model " + model.string() + ": no such file");
  return std::make_unique<DnnPersonSegmenter>(model);
}

}  // namespace muvra::platform
