#pragma once

#include <cstdint>
#include <memory>

#include "export/ExportJob.hpp"
#include "platform/image/Image.hpp"

namespace muvra {

// Where the composed frames of an export go: an MP4, a GIF, a contact sheet or one picture. The frame
// loop calls write() once per output frame with indexes 0, 1, 2, ... and then finish() once. Either call
// throws ExportFailure; a partly written output is then left where it is. Used by one thread.
class FrameSink {
 public:
  virtual ~FrameSink() = default;

  // `frame` is the composed picture of the job's width × height (premultiplied RGBA, rows from the
  // top). It is only borrowed: the sink copies what it keeps.
  virtual void write(platform::ConstImageView frame, std::int64_t index) = 0;
  virtual void finish() = 0;

  // For a sink that keeps frames as they come (an encoder's queue): a buffer of width × height pixels,
  // rows width × 4 bytes apart, to compose the next frame in and hand over whole with writeBuffer(),
  // saving a copy. Null when the sink copies what it keeps; then writeBuffer() is never called.
  virtual std::shared_ptr<std::uint8_t> frameBuffer() { return nullptr; }
  virtual void writeBuffer(std::shared_ptr<std::uint8_t> buffer, std::int64_t index);
  // Called on the composing thread once a lent buffer holds its frame, before writeBuffer(), from
  // several threads at once: a sink may do its own work on the frame there, side by side with others.
  virtual void readyBuffer(const std::shared_ptr<std::uint8_t>& buffer) { (void)buffer; }
};

// The sink of the job's format. Throws ExportFailure when the output cannot be started.
std::unique_ptr<FrameSink> makeFrameSink(const ExportJob& job);

}  // namespace muvra
