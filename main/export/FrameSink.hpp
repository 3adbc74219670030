#pragma once

#include <cstdint>
#include <memory>

#include "export/ExportJob.hpp"
#include "platform/MediaWriter.hpp"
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

  // For a sink that converts frames for an encoder: `area` of `frame` (even corners and sides)
  // converted into `prepared`, which the first area of a frame starts; called on the composing thread
  // (from several threads at once), so that the canvas can take the next frame at once, and band by
  // band as the frame is drawn. With `same`, a frame prepared before whose area holds the same pixels
  // (a still backdrop), the area is copied from it instead. `prepared` stays null when the sink leaves
  // this frame to write().
  virtual void prepare(platform::ConstImageView frame, const platform::PixelRect& area,
                       std::shared_ptr<const platform::PreparedVideo>& prepared,
                       const platform::PreparedVideo* same) {
    (void)frame;
    (void)area;
    (void)prepared;
    (void)same;
  }
  // As prepare() does for `area` of a frame where it shows `source` alone, scaled from its planes instead
  // of converted from the frame; false, with nothing done, where this sink takes no such picture.
  virtual bool prepareStretched(const platform::StretchedYuv420& source, const platform::PixelRect& area,
                                std::shared_ptr<const platform::PreparedVideo>& prepared) {
    (void)source;
    (void)area;
    (void)prepared;
    return false;
  }
  // Writes a frame that prepare() converted, in the frames' order as write() does.
  virtual void writePrepared(std::shared_ptr<const platform::PreparedVideo> frame, std::int64_t index);
};

// The sink of the job's format. Throws ExportFailure when the output cannot be started.
std::unique_ptr<FrameSink> makeFrameSink(const ExportJob& job);

}  // namespace muvra
