#pragma once

#include <memory>
#include <mutex>
#include <tuple>
#include <vector>

#include "platform/VideoPicture.hpp"
#include "platform/media/AvHandles.hpp"

namespace muvra::platform {

// Converts decoded frames with scalers that it keeps for the next frames of the same format. Shared by
// the pictures of one decoder; they may be converted on any thread, several at once, each conversion
// with a scaler of its own (a scaler serves one conversion at a time).
class FrameConverter {
 public:
  // Opaque RGBA of the frame's size, in the frame's own colour matrix and range (BT.601 when untagged,
  // as our encoders assume).
  Image toImage(const AVFrame& frame);
  // The same, written into `target` of the frame's size.
  void writeImage(const AVFrame& frame, ImageView target);
  // Rows `top`... of the same from column `left` on into `target`, byte for byte as writeImage() writes
  // them; false, with nothing written, for frames of a format or rows that are converted only whole.
  bool writeRows(const AVFrame& frame, int top, ImageView target, int left);
  // The frame as 8-bit 4:2:0 in video range, for frames whose luma is not a plain byte plane already.
  Frame toYuv420(const AVFrame& frame);

 private:
  using Key = std::tuple<int, int, int, int, int, int>;  // width, height, format, matrix, range, target
  struct Scaler {
    Key key;
    ScaleContext context;
  };
  class Borrowed;
  // An idle scaler for the frame and target, or a new one; given back once the conversion is done.
  // `columns` × `rows` of the frame at a time.
  Scaler take(const AVFrame& frame, int columns, int rows, AVPixelFormat target);
  void giveBack(Scaler scaler) noexcept;
  // The scalers given back last on the calling thread.
  static std::vector<Scaler>& threadIdle();

  std::mutex mutex_;
  std::vector<Scaler> idle_;
};

// A picture of a decoded frame. It keeps a reference to the frame's buffers, not a copy.
VideoPicture makeDecodedPicture(Frame frame, const MediaTime& time,
                                std::shared_ptr<FrameConverter> converter);

}  // namespace muvra::platform
