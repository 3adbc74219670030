#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/Output.hpp"
#include "export/SourceTimeline.hpp"
#include "platform/Cores.hpp"
#include "platform/Geometry.hpp"
#include "platform/TextRecognition.hpp"

// The "ocr" job: the lines of text on the recorded screen at chosen timeline times, optionally within a
// rectangle of the canvas, with their boxes in canvas pixels (top-left origin).
namespace muvra::ScreenText {

// A rectangle of the canvas, pixels, top-left origin.
using Rect = platform::Rect;

struct Job {
  double atMs = 0;
  std::optional<Rect> rect;  // absent: the whole canvas
};

// The jobs text: a JSON array of {"atMs", "rect"} objects. Throws DecodeError.
std::vector<Job> decodeJobs(const std::string& text);

// Called once by each reader thread, on that thread, at its first frame; may run on several threads at
// once. Each recognizer it makes is used by that thread alone.
using RecognizerFactory = std::function<std::unique_ptr<platform::TextRecognizer>()>;

// {"results": [{"atMs", "lines": [{"text", "x", "y", "width", "height"}]}]}, one entry per job in the
// jobs' order; lines below 0.5 confidence are left out. A frame that cannot be read or a recognition that
// fails gives its job no lines and one log line. Throws only when the jobs text does not decode.
// Frames are decoded on the calling thread in time order and read by up to `workers` threads (no more
// than there are jobs), one recognizer each; the result is the same for any number of them.
Payload run(const SourceSpec& spec, const std::string& jobs,
            const RecognizerFactory& openRecognizer = platform::openTextRecognizer,
            VideoFrames::DecoderFactory openDecoder = platform::openVideoDecoder,
            int workers = platform::usableCores());

}  // namespace muvra::ScreenText
