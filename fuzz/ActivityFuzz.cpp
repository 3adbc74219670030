// The "activity" job on a timeline from fuzz input over the fixed media.
#include "fuzz/DecoderFuzz.hpp"
#include "fuzz/JobFuzz.hpp"
#include "jobs/ScreenActivity.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return muvra::fuzz::job([&] {
    (void)muvra::ScreenActivity::analyze(muvra::fuzz::mediaTimeline(muvra::fuzz::textOf(data, size)));
  });
}
