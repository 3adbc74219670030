#include "jobs/ScreenText.hpp"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <numeric>
#include <thread>

#include "base/JsonDecode.hpp"

namespace muvra::ScreenText {

namespace {

// Lines at exactly this confidence are kept.
constexpr float kLeastConfidence = 0.5f;

// The shortest text that reads back as the same double, with at least one fractional digit.
std::string shortestMs(double value) {
  std::string text = millisecondsText(value);
  if (std::isfinite(value) && text.find_first_of(".e") == std::string::npos) text += ".0";
  return text;
}

// The numbers are taken as they are; a rectangle with no area or off the canvas drops out later,
// in intersection().
Rect decodeRect(const decode::Json& json) {
  const decode::Json& object = decode::object(json, "rect");
  return {decode::number(object, "x"), decode::number(object, "y"), decode::number(object, "width"),
          decode::number(object, "height")};
}

Job decodeJob(const decode::Json& json) {
  const decode::Json& object = decode::object(json, "job");
  return {decode::number(object, "atMs"), decode::optionalRecord<Rect>(object, "rect", decodeRect)};
}

// The region as whole pixels: every pixel it touches.
platform::PixelRect pixels(const platform::Rect& region) {
  const double x0 = std::floor(region.x), y0 = std::floor(region.y);
  // The far edge is rounded from the sum, not from the width: x 10.8 with width 5.4 ends at 16.2,
  // so pixels 10 to 16 are covered, 7 in all. Rounding the width alone would give 6 and lose the
  // last one.
  const double x1 = std::ceil(region.x + region.width), y1 = std::ceil(region.y + region.height);
  // Keeps the value within int before the cast.
  const auto side = [](double value) { return static_cast<int>(std::clamp(value, -2e9, 2e9)); };
  return {side(x0), side(y0), side(x1 - x0), side(y1 - y0)};
}

// The common part of two rectangles; nothing when they do not overlap.
std::optional<platform::Rect> intersection(const platform::Rect& a, const platform::Rect& b) {
  const double x0 = std::max(a.x, b.x), y0 = std::max(a.y, b.y);
  const double x1 = std::min(a.x + a.width, b.x + b.width), y1 = std::min(a.y + a.height, b.y + b.height);
  // Rectangles that only share an edge do not overlap, and the negated test also turns away a NaN
  // edge.
  if (!(x1 > x0 && y1 > y0)) return std::nullopt;
  return platform::Rect{x0, y0, x1 - x0, y1 - y0};
}

}  // namespace

std::vector<Job> decodeJobs(const std::string& text) {
  const decode::Json json = decode::parse(text);
  if (!json.is_array()) throw DecodeError("the jobs are not a list");
  std::vector<Job> jobs;
  // One bad element fails the whole list, before any video is read.
  for (const decode::Json& element : json) jobs.push_back(decodeJob(element));
  return jobs;
}

namespace {

// One frame's region, waiting for a reader.
struct Reading {
  std::size_t index = 0;
  std::shared_ptr<const platform::Image> picture;
  platform::PixelRect region;
};

// Frames handed from the decoding thread to the readers: at most `capacity` wait, so that pictures do not
// pile up while the readers are busy.
class ReadingQueue {
 public:
  explicit ReadingQueue(std::size_t capacity) : capacity_(capacity) {}

  void push(Reading reading) {
    std::unique_lock lock(mutex_);
    room_.wait(lock, [&] { return waiting_.size() < capacity_; });
    waiting_.push_back(std::move(reading));
    ready_.notify_one();
  }

  // Nothing once the queue is closed and empty.
  std::optional<Reading> pop() {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [&] { return !waiting_.empty() || closed_; });
    if (waiting_.empty()) return std::nullopt;
    Reading reading = std::move(waiting_.front());
    waiting_.pop_front();
    room_.notify_one();
    return reading;
  }

  void close() {
    const std::lock_guard lock(mutex_);
    closed_ = true;
    ready_.notify_all();
  }

 private:
  const std::size_t capacity_;
  std::mutex mutex_;
  std::condition_variable ready_, room_;
  std::deque<Reading> waiting_;
  bool closed_ = false;
};

void couldNotRead(const Job& job, const std::exception& error) {
  log("could not read the screen at " + shortestMs(job.atMs) + " ms: " + error.what());
}

Payload linesOf(const std::vector<platform::RecognizedLine>& found) {
  Payload lines = Payload::array();
  for (const platform::RecognizedLine& line : found) {
    if (static_cast<float>(line.confidence) < kLeastConfidence) continue;
    lines.push_back({{"text", line.text},
                     {"x", line.box.x},
                     {"y", line.box.y},
                     {"width", line.box.width},
                     {"height", line.box.height}});
  }
  return lines;
}

}  // namespace

Payload run(const SourceSpec& spec, const std::string& jobsText, const RecognizerFactory& openRecognizer,
            VideoFrames::DecoderFactory openDecoder, int workers) {
  const std::vector<Job> jobs = decodeJobs(jobsText);
  SourceFrames frames(spec, std::move(openDecoder));
  const platform::Rect canvas = frames.frame();
  std::vector<std::vector<platform::RecognizedLine>> found(jobs.size());

  // The frames are independent: each reader has an engine of its own, opened at its first frame, and
  // every result goes to its job's place, so the answer does not depend on the number of readers.
  const std::size_t readerCount = std::clamp<std::size_t>(static_cast<std::size_t>(std::max(workers, 1)), 1,
                                                          std::max<std::size_t>(jobs.size(), 1));
  ReadingQueue queue(readerCount);
  const auto read = [&] {
    std::unique_ptr<platform::TextRecognizer> recognizer;
    while (std::optional<Reading> reading = queue.pop()) {
      try {
        if (!recognizer) recognizer = openRecognizer();
        found[reading->index] = recognizer->recognize(reading->picture->view(), reading->region);
      } catch (const std::exception& error) {
        couldNotRead(jobs[reading->index], error);
      }
    }
  };
  std::vector<std::thread> readers;
  for (std::size_t i = 0; i < readerCount; ++i) readers.emplace_back(read);

  // Forward through the timeline, so that its readers decode on; the timeline is read on this thread.
  std::vector<std::size_t> order(jobs.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return jobs[a].atMs < jobs[b].atMs; });
  for (std::size_t index : order) {
    const Job& job = jobs[index];
    std::shared_ptr<const platform::Image> picture;
    try {
      picture = frames.frame(std::max(0.0, job.atMs));
    } catch (const std::exception& error) {
      couldNotRead(job, error);
      continue;
    }
    if (!picture) continue;
    const std::optional<platform::Rect> region = intersection(job.rect.value_or(canvas), canvas);
    if (!region) continue;
    queue.push({index, std::move(picture), pixels(*region)});
  }
  queue.close();
  for (std::thread& reader : readers) reader.join();
  frames.close();

  Payload entries = Payload::array();
  for (std::size_t index = 0; index < jobs.size(); ++index)
    entries.push_back({{"atMs", jobs[index].atMs}, {"lines", linesOf(found[index])}});
  return {{"results", std::move(entries)}};
}

}  // namespace muvra::ScreenText
