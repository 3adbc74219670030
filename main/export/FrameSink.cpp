/*
 * Picks the sink class that receives an export's frames, and gives sinks without a prepared path a
 * default that throws.
 */
#include "export/FrameSink.hpp"

#include <stdexcept>

#include "export/GifSink.hpp"
#include "export/GridSink.hpp"
#include "export/ImageSink.hpp"
#include "export/Mp4Sink.hpp"

namespace muvra {

void FrameSink::writePrepared(std::shared_ptr<const platform::PreparedVideo> /*frame*/,
                              std::int64_t /*index*/) {
  throw std::logic_error("This sink prepares no frames");
}

std::unique_ptr<FrameSink> makeFrameSink(const ExportJob& job) {
  switch (job.sinkKind()) {
    case ExportSinkKind::gif:
      return std::make_unique<GifSink>(job);
    case ExportSinkKind::grid:
      return std::make_unique<GridSink>(job);
    case ExportSinkKind::image:
      return std::make_unique<ImageSink>(job);
    case ExportSinkKind::mp4:
      break;
  }
  // Stands after the switch so that a kind outside the enumerators also gets a sink instead of
  // running off the end.
  return std::make_unique<Mp4Sink>(job);
}

}  // namespace muvra
