#include <omp.h>
#include <tesseract/baseapi.h>
#include <tesseract/resultiterator.h>

#include <memory>
#include <mutex>
#include <stdexcept>

#include "platform/TextRecognition.hpp"

namespace muvra::platform {

namespace {

struct TextDeleter {
  void operator()(char* text) const noexcept { delete[] text; }
};

// The text of a line without the line break and spaces that end it.
std::string trimmed(const char* text) {
  std::string line = text == nullptr ? std::string() : std::string(text);
  while (!line.empty() && (line.back() == '\n' || line.back() == ' ' || line.back() == '\r')) line.pop_back();
  return line;
}

class TesseractRecognizer final : public TextRecognizer {
 public:
  TesseractRecognizer() {
    // Tesseract writes its messages to standard error unless told otherwise. That setting is one for
    // the whole process, not one per engine: made once, before any engine can read it.
    static std::once_flag quiet;
    std::call_once(quiet, [&] { api_.SetVariable("debug_file", "/dev/null"); });
    if (api_.Init(nullptr, "eng", tesseract::OEM_LSTM_ONLY) != 0)
      throw std::runtime_error("Cannot load the English text model");
    // Screens hold blocks of text anywhere; the page layout is found automatically.
    api_.SetPageSegMode(tesseract::PSM_AUTO);
    // Pictures come from the screen, one pixel a point: no resolution guessing (and no warning).
    api_.SetVariable("user_defined_dpi", "96");
  }

  ~TesseractRecognizer() override { api_.End(); }

  std::vector<RecognizedLine> recognize(ConstImageView picture, const PixelRect& region) override {
    const PixelRect area = region.intersected(picture.bounds());
    if (area.empty()) return {};
    // Tesseract's OpenMP teams (fixed at four threads in its code) wait by spinning: on a busy machine a
    // page took minutes instead of seconds. No active parallel level runs every region on this thread.
    omp_set_max_active_levels(0);
    api_.SetImage(picture.data(), picture.width(), picture.height(), 4, static_cast<int>(picture.stride()));
    api_.SetRectangle(area.x, area.y, area.width, area.height);
    if (api_.Recognize(nullptr) != 0) throw std::runtime_error("Text recognition failed");
    std::vector<RecognizedLine> lines;
    std::unique_ptr<tesseract::ResultIterator> it(api_.GetIterator());
    if (!it) return lines;
    constexpr tesseract::PageIteratorLevel level = tesseract::RIL_TEXTLINE;
    do {
      std::unique_ptr<char, TextDeleter> text(it->GetUTF8Text(level));
      RecognizedLine line;
      line.text = trimmed(text.get());
      if (line.text.empty()) continue;
      line.confidence = it->Confidence(level) / 100.0;
      int left = 0, top = 0, right = 0, bottom = 0;
      if (!it->BoundingBox(level, &left, &top, &right, &bottom)) continue;
      line.box = {left, top, right - left, bottom - top};
      lines.push_back(std::move(line));
    } while (it->Next(level));
    return lines;
  }

 private:
  tesseract::TessBaseAPI api_;
};

}  // namespace

std::unique_ptr<TextRecognizer> openTextRecognizer() { return std::make_unique<TesseractRecognizer>(); }

}  // namespace muvra::platform
