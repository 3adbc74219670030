/*
 * Decodes an audio track once and feeds two measurements from the same pass. The loudest sample of
 * any channel gives each step its level, while the average of the channels goes to the voice
 * detector, which stores only energy and crossings per short frame. When the input ends, the
 * detector judges those stored frames: it sets a loudness threshold from the whole track, tests
 * each step for syllable-like modulation, then joins and filters the steps. That threshold is why
 * segments can be asked for only after the last sample.
 */
#include "jobs/AudioLevels.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <memory>

#include "base/ExportFailure.hpp"
#include "platform/AudioSamples.hpp"
#include "services/MediaInfo.hpp"

namespace muvra {

namespace {

constexpr float kCrossingLevel = 0.0001f;
// Keeps the logarithm finite: digital silence comes out as -100 dB.
constexpr double kFloorEnergy = 1e-10;
constexpr int kBins = 12;

double powerDb(double energy) { return 10 * std::log10(std::max(kFloorEnergy, energy)); }

// The element at index count / 2 of the sorted values (the upper one of an even count).
double median(std::vector<double> values) {
  // Sorts its own copy, so the caller's order is kept. An empty vector would be read out of
  // bounds; validSegments rules that out before calling.
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// The Hann window of the modulation analysis and its cosine and sine bases for bins 1 to 12.
struct ModulationBasis {
  std::array<double, VoiceDetector::windowFrames> window{};
  double windowSum = 0;
  std::array<std::array<double, VoiceDetector::windowFrames>, kBins> cosine{};
  std::array<std::array<double, VoiceDetector::windowFrames>, kBins> sine{};

  ModulationBasis() {
    constexpr int n = VoiceDetector::windowFrames;
    for (int i = 0; i < n; ++i) {
      window[i] = 0.5 - 0.5 * std::cos(2 * M_PI * i / (n - 1));
      windowSum += window[i];
    }
    // The window spans 100 frames of 10 ms, which is one second, so bin k stands for k Hz. The
    // Hann weight is already multiplied in, and bin k is stored at index k - 1.
    for (int k = 1; k <= kBins; ++k) {
      for (int i = 0; i < n; ++i) {
        cosine[k - 1][i] = window[i] * std::cos(2 * M_PI * k * i / n);
        sine[k - 1][i] = window[i] * std::sin(2 * M_PI * k * i / n);
      }
    }
  }
};

const ModulationBasis& basis() {
  static const ModulationBasis instance;
  return instance;
}

}  // namespace

// At 44100 Hz a frame is 441 samples. The minimum of 1 keeps the frame count reachable at very low
// rates.
VoiceDetector::VoiceDetector(double sampleRate)
    : framesPerFrame_(std::max<int64_t>(1, static_cast<int64_t>(sampleRate * frameMs / 1000))) {}

void VoiceDetector::add(float x) {
  frameEnergy_ += double(x) * double(x);
  // The samples 0.01, 0.00005, -0.01 count as one crossing: the middle one leaves previous_ at
  // 0.01. previous_ is not reset between frames, so a crossing on a frame boundary is counted too.
  if ((x > kCrossingLevel && previous_ < -kCrossingLevel) ||
      (x < -kCrossingLevel && previous_ > kCrossingLevel))
    ++frameCrossings_;
  // Small noise around zero neither crosses nor moves the reference.
  if (std::abs(x) > kCrossingLevel) previous_ = x;
  // A frame is stored only when full, so a last part shorter than 10 ms is left out.
  if (++frameCount_ == framesPerFrame_) {
    energies_.push_back(frameEnergy_ / double(framesPerFrame_));
    crossings_.push_back(frameCrossings_);
    frameEnergy_ = 0;
    frameCrossings_ = 0;
    frameCount_ = 0;
  }
}

std::vector<std::pair<int64_t, int64_t>> VoiceDetector::segments(int stepMs) const {
  const int64_t g = std::max(1, stepMs / 10);
  const auto frames = static_cast<int64_t>(energies_.size());
  if (frames < g) return {};
  const int64_t steps = frames / g;

  std::vector<double> frameDb(energies_.size());
  for (std::size_t i = 0; i < energies_.size(); ++i) frameDb[i] = powerDb(energies_[i]);
  std::vector<double> stepDb(steps), rate(steps), depth(steps, 0.0);
  for (int64_t s = 0; s < steps; ++s) {
    double energy = 0;
    int64_t crossings = 0;
    for (int64_t i = s * g; i < s * g + g; ++i) {
      energy += energies_[i];
      crossings += crossings_[i];
    }
    // Energies are averaged before the conversion to decibels; averaging decibels would let one
    // silent frame pull a loud step down.
    stepDb[s] = powerDb(energy / double(g));
    rate[s] = double(crossings) * 1000 / stepMs;
  }
  std::vector<double> sorted = stepDb;
  std::sort(sorted.begin(), sorted.end());
  // The step one fifth of the way up the sorted loudness serves as the background. A background of
  // -60 dB gives a threshold of -51, while -70 would give -61 and is raised to -55.
  const double threshold =
      std::max(sorted[static_cast<std::size_t>(double(steps - 1) * 0.2)] + marginDb, minThresholdDb);

  std::vector<double> floored(frameDb.size());
  // Limits how deep a pause can count: with a threshold of -51, a frame at -95 is taken as -61, so
  // silence does not swamp the modulation depth.
  for (std::size_t i = 0; i < frameDb.size(); ++i) floored[i] = std::max(frameDb[i], threshold - 10);

  std::vector<bool> voiced(steps, false);
  // Tracks shorter than one second cannot fill the window and so yield no voice.
  if (frames >= windowFrames) {
    const ModulationBasis& b = basis();
    std::array<double, windowFrames> x{};
    for (int64_t s = 0; s < steps; ++s) {
      if (!(stepDb[s] > threshold)) continue;
      const int64_t centre = s * g + g / 2;
      // The window is centred on the step but slid inward at the ends. With 1000 frames, step 0
      // uses frames 0 to 99 and step 199, centred on 997, uses 900 to 999.
      const int64_t start = std::max<int64_t>(0, std::min(centre - windowFrames / 2, frames - windowFrames));
      double mean = 0;
      for (int n = 0; n < windowFrames; ++n) {
        x[n] = floored[start + n];
        mean += x[n];
      }
      mean /= windowFrames;
      double band = 0, total = 0;
      for (int k = 1; k <= kBins; ++k) {
        double re = 0, im = 0;
        for (int n = 0; n < windowFrames; ++n) {
          re += b.cosine[k - 1][n] * (x[n] - mean);
          im += b.sine[k - 1][n] * (x[n] - mean);
        }
        const double power = re * re + im * im;
        total += power;
        if (k >= firstSyllableBin && k <= lastSyllableBin) band += power;
      }
      // Twice the magnitude over the window sum turns the spectrum back into a swing in decibels,
      // the unit of minDepthDb. It is kept for unvoiced loud steps as well, because the median
      // test reads it.
      depth[s] = 2 * std::sqrt(band) / b.windowSum;
      // A perfectly even level has no modulation power, so total is tested before it divides.
      voiced[s] = rate[s] >= minCrossings && rate[s] <= maxCrossings && depth[s] >= minDepthDb && total > 0 &&
                  band / total >= minBandShare;
    }
  }

  // With 50 ms steps this is 8: a range ending at step 10 is extended by a voiced step 18, but
  // step 19 starts a new one.
  const int64_t gap = mergeGapMs / stepMs;
  std::vector<std::pair<int64_t, int64_t>> ranges;
  for (int64_t s = 0; s < steps; ++s) {
    if (!voiced[s]) continue;
    if (!ranges.empty() && s - ranges.back().second <= gap) {
      ranges.back().second = s;
    } else {
      ranges.emplace_back(s, s);
    }
  }
  std::vector<std::pair<int64_t, int64_t>> result;
  for (const auto& segment : validSegments(ranges, stepDb, depth, rate, threshold, stepMs)) {
    if (segment.second - segment.first >= minSegmentMs) result.push_back(segment);
  }
  return result;
}

std::vector<std::pair<int64_t, int64_t>> VoiceDetector::validSegments(
    const std::vector<std::pair<int64_t, int64_t>>& ranges, const std::vector<double>& stepDb,
    const std::vector<double>& depth, const std::vector<double>& rate, double threshold, int stepMs) const {
  std::vector<std::pair<int64_t, int64_t>> valid;
  for (const auto& [a, b] : ranges) {
    std::vector<double> depths, rates;
    for (int64_t s = a; s <= b; ++s) {
      // Quiet steps bridged by the merge have depth 0 and would drag the median down, so only loud
      // steps are counted.
      if (!(stepDb[s] > threshold)) continue;
      depths.push_back(depth[s]);
      rates.push_back(rate[s]);
    }
    if (depths.empty()) continue;
    // b is inclusive, hence the + 1: steps 4 to 9 of 50 ms become 200 to 500.
    if (median(depths) >= minMedianDepthDb && median(rates) <= maxMedianCrossings)
      valid.emplace_back(a * stepMs, (b + 1) * stepMs);
  }
  return valid;
}

namespace AudioLevels {

int64_t decibels(float peak) {
  // A peak of 0.5 gives -6, and silence gives -100 instead of minus infinity.
  const double db = 20 * std::log10(std::max(0.00001, double(peak)));
  return static_cast<int64_t>(std::round(std::max(db, floorDb)));
}

Payload run(const std::string& path) {
  const MediaInfo info = MediaInfo::read(path);
  if (!info.audio) throw ExportFailure("No audio track in " + lastPathComponent(path));
  if (info.audio->sampleRate <= 0 || info.audio->channels <= 0)
    throw ExportFailure("Cannot read the audio format of " + path);

  std::unique_ptr<platform::AudioSampleReader> reader;
  try {
    reader = platform::openAudioSampleReader(path);
  } catch (const std::exception& error) {
    throw ExportFailure(reasonOr(error, "Cannot read " + path));
  }
  const int rate = reader->sampleRate();
  const int channels = reader->channels();
  if (rate <= 0 || channels <= 0) throw ExportFailure("Cannot read the audio format of " + path);

  const int64_t stepFrames = std::max<int64_t>(1, static_cast<int64_t>(double(stepMs) * rate / 1000));
  VoiceDetector voice(rate);
  std::vector<int64_t> levels;
  float overall = 0;
  float stepPeak = 0;
  int64_t inStep = 0;
  std::vector<float> samples;
  for (;;) {
    bool more = false;
    try {
      more = reader->read(samples);
    } catch (const std::exception& error) {
      throw ExportFailure(reasonOr(error, "Audio reading failed"));
    }
    if (!more) break;
    const std::size_t n = samples.size();
    // A block too small for one frame is skipped; only a false from read ends the loop.
    if (n < std::size_t(channels)) continue;
    const float* p = samples.data();
    for (std::size_t at = 0; at + channels <= n; at += channels) {
      float sum = 0;
      for (int c = 0; c < channels; ++c) {
        stepPeak = std::max(stepPeak, std::abs(p[at + c]));
        sum += p[at + c];
      }
      voice.add(sum / float(channels));
      if (++inStep == stepFrames) {
        levels.push_back(decibels(stepPeak));
        if (stepPeak >= overall) overall = stepPeak;
        stepPeak = 0;
        inStep = 0;
      }
    }
  }
  // The unfinished last step still gets a level, so 120 ms of sound yields three.
  if (inStep > 0) {
    levels.push_back(decibels(stepPeak));
    if (stepPeak >= overall) overall = stepPeak;
  }

  // Rounded to one decimal, unlike the whole-number levels: 0.5 gives -6.0.
  const double peakDb =
      std::max(floorDb, std::round(20 * std::log10(std::max(0.00001, double(overall))) * 10) / 10);
  Payload voiceList = Payload::array();
  for (const auto& [start, end] : voice.segments(stepMs)) voiceList.push_back({start, end});
  return {{"stepMs", stepMs}, {"peakDb", peakDb}, {"levels", levels}, {"voice", voiceList}};
}

}  // namespace AudioLevels

}  // namespace muvra
