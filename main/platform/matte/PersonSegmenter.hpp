#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "platform/image/Image.hpp"

// Person segmentation of camera pictures: where in a picture a person is. The Linux stand-in runs the
// selfie segmentation model (converted to ONNX at build time) with OpenCV's dnn module.
namespace muvra::platform {

// A low-resolution person mask over the whole picture: width × height bytes, row 0 the top, `stride`
// bytes per row; 0 is background and 255 surely a person.
struct PersonMask {
  int width = 0;
  int height = 0;
  std::ptrdiff_t stride = 0;
  std::vector<std::uint8_t> bytes;
};

// Contract: used by one thread; one segmenter serves a whole job and keeps nothing between pictures.
class PersonSegmenter {
 public:
  virtual ~PersonSegmenter() = default;

  // The mask of an opaque picture of any size (it is stretched to the model's input), or nothing when
  // there is no result (an empty picture). Throws std::runtime_error when the model fails.
  virtual std::optional<PersonMask> segment(ConstImageView picture) = 0;
};

// The model's file name; the build places it beside the executable.
inline constexpr const char* kPersonModelName = "selfie_segmentation_landscape.onnx";

// Where the model lies for this process: beside the real executable (/proc/self/exe).
std::filesystem::path personModelPath();

// Loads the model. Throws std::runtime_error "Cannot load the person matte model <path>: <reason>".
std::unique_ptr<PersonSegmenter> openPersonSegmenter(const std::filesystem::path& model);

}  // namespace muvra::platform
