#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/image/Image.hpp"

// Reads lines of text from a picture.
namespace muvra::platform {

struct RecognizedLine {
  std::string text;       // UTF-8, without the line break
  double confidence = 0;  // 0...1
  PixelRect box;          // in the picture's pixels, top-left origin
};

// Contract: each recognizer is used by one thread at a time; several may be opened and used on threads
// of their own at once. recognize() throws std::runtime_error with a readable reason when the engine
// cannot run.
class TextRecognizer {
 public:
  virtual ~TextRecognizer() = default;

  // The lines of text inside `region` (clipped to the picture), in reading order.
  virtual std::vector<RecognizedLine> recognize(ConstImageView picture, const PixelRect& region) = 0;
};

// Tesseract 5 with its English model and the LSTM engine. Throws std::runtime_error when the engine or
// its model cannot be loaded.
std::unique_ptr<TextRecognizer> openTextRecognizer();

}  // namespace muvra::platform
