#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "export/FrameSink.hpp"
#include "platform/image/Image.hpp"

namespace muvra::test {

// Keeps a copy of every frame; `onWrite` runs after a frame is kept, and may throw.
class CapturingSink : public FrameSink {
 public:
  void write(platform::ConstImageView frame, std::int64_t index) override {
    indexes.push_back(index);
    frames.push_back(platform::Image::copyOf(frame));
    if (onWrite) onWrite(index);
  }
  void finish() override { ++finished; }

  std::vector<platform::Image> frames;
  std::vector<std::int64_t> indexes;
  int finished = 0;
  std::function<void(std::int64_t)> onWrite;
};

}  // namespace muvra::test
