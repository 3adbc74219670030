#include "jobs/ScreenText.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>

#include "base/JsonDecode.hpp"

namespace muvra::ScreenText {

namespace {

constexpr float kLeastConfidence = 0.5f;

// The shortest text that reads back as the same double, with at least one fractional digit.
std::string shortestMs(double value) {
  std::string text = millisecondsText(value);
  if (std::isfinite(value) && text.find_first_of(".e") == std::string::npos) text += ".0";
  return text;
}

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
  const double x1 = std::ceil(region.x + region.width), y1 = std::ceil(region.y + region.height);
  const auto side = [](double value) { return static_cast<int>(std::clamp(value, -2e9, 2e9)); };
  return {side(x0), side(y0), side(x1 - x0), side(y1 - y0)};
}

// The common part of two rectangles; nothing when they do not overlap.
std::optional<platform::Rect> intersection(const platform::Rect& a, const platform::Rect& b) {
  const double x0 = std::max(a.x, b.x), y0 = std::max(a.y, b.y);
  const double x1 = std::min(a.x + a.width, b.x + b.width), y1 = std::min(a.y + a.height, b.y + b.height);
  if (!(x1 > x0 && y1 > y0)) return std::nullopt;
  return platform::Rect{x0, y0, x1 - x0, y1 - y0};
}

}  // namespace

std::vector<Job> decodeJobs(const std::string& text) {
  const decode::Json json = decode::parse(text);
  if (!json.is_array()) throw DecodeError("the jobs are not a list");
  std::vector<Job> jobs;
  for (const decode::Json& element : json) jobs.push_back(decodeJob(element));
  return jobs;
}

Payload run(const SourceSpec& spec, const std::string& jobsText, const RecognizerFactory& openRecognizer,
            VideoFrames::DecoderFactory openDecoder) {
  const std::vector<Job> jobs = decodeJobs(jobsText);
  SourceFrames frames(spec, std::move(openDecoder));
  const platform::Rect canvas = frames.frame();
  Payload entries = Payload::array();
  for (const Job& job : jobs) entries.push_back({{"atMs", job.atMs}, {"lines", Payload::array()}});

  // Forward through the timeline, so that its readers decode on.
  std::vector<std::size_t> order(jobs.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return jobs[a].atMs < jobs[b].atMs; });

  std::unique_ptr<platform::TextRecognizer> recognizer;
  for (std::size_t index : order) {
    const Job& job = jobs[index];
    const auto failed = [&](const std::exception& error) {
      log("could not read the screen at " + shortestMs(job.atMs) + " ms: " + error.what());
    };
    std::shared_ptr<const platform::Image> picture;
    try {
      picture = frames.frame(std::max(0.0, job.atMs));
    } catch (const std::exception& error) {
      failed(error);
      continue;
    }
    if (!picture) continue;
    const std::optional<platform::Rect> region = intersection(job.rect.value_or(canvas), canvas);
    if (!region) continue;
    std::vector<platform::RecognizedLine> found;
    try {
      if (!recognizer) recognizer = openRecognizer();
      found = recognizer->recognize(picture->view(), pixels(*region));
    } catch (const std::exception& error) {
      failed(error);
      continue;
    }
    Payload lines = Payload::array();
    for (const platform::RecognizedLine& line : found) {
      if (static_cast<float>(line.confidence) < kLeastConfidence) continue;
      lines.push_back({{"text", line.text},
                       {"x", line.box.x},
                       {"y", line.box.y},
                       {"width", line.box.width},
                       {"height", line.box.height}});
    }
    entries[index]["lines"] = std::move(lines);
  }
  frames.close();
  return {{"results", std::move(entries)}};
}

}  // namespace muvra::ScreenText
