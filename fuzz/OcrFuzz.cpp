// The "ocr" job over the fixed media: the first line of the fuzz input is the jobs text, the rest the
// timeline.
#include <memory>

#include "fuzz/DecoderFuzz.hpp"
#include "fuzz/JobFuzz.hpp"
#include "jobs/ScreenText.hpp"

namespace {

// The engine loads its model once for the whole run; each job gets a handle on it, so the job runs
// one reader.
class SharedRecognizer final : public muvra::platform::TextRecognizer {
 public:
  std::vector<muvra::platform::RecognizedLine> recognize(muvra::platform::ConstImageView picture,
                                                         const muvra::platform::PixelRect& region) override {
    static const std::unique_ptr<muvra::platform::TextRecognizer> engine =
        muvra::platform::openTextRecognizer();
    return engine->recognize(picture, region);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = muvra::fuzz::textOf(data, size);
  const std::size_t end = std::min(input.find('\n'), input.size());
  const std::string jobs(input.substr(0, end));
  const std::string_view timeline = input.substr(std::min(end + 1, input.size()));
  return muvra::fuzz::job([&] {
    (void)muvra::ScreenText::run(
        muvra::fuzz::mediaTimeline(timeline), jobs, [] { return std::make_unique<SharedRecognizer>(); },
        muvra::platform::openVideoDecoder, 1);
  });
}
