#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "base/Output.hpp"

// The "levels" job: the peak level of every 50 ms of a file's first audio track, its overall peak, and
// the stretches that sound like speech.
namespace muvra {

// Finds speech in a mono signal: loud 50 ms steps whose zero-crossing rate suits a voice and whose
// loudness rises and falls at syllable rate (3 to 7 Hz), joined into segments of at least 300 ms. Fed
// one sample at a time, in order, then asked once.
class VoiceDetector {
 public:
  static constexpr int frameMs = 10;
  static constexpr double marginDb = 9.0;
  static constexpr double minThresholdDb = -55.0;
  static constexpr double minCrossings = 150.0;  // per second
  static constexpr double maxCrossings = 5000.0;
  static constexpr int windowFrames = 100;
  static constexpr int firstSyllableBin = 3;
  static constexpr int lastSyllableBin = 7;
  static constexpr double minDepthDb = 3.0;
  static constexpr double minBandShare = 0.25;
  static constexpr double minMedianDepthDb = 6.5;
  static constexpr double maxMedianCrossings = 2500.0;
  static constexpr int mergeGapMs = 400;
  static constexpr int minSegmentMs = 300;

  explicit VoiceDetector(double sampleRate);

  void add(float sample);

  // [startMs, endMs) of each voice segment, ascending.
  std::vector<std::pair<int64_t, int64_t>> segments(int stepMs) const;

  // Per finished 10 ms frame: mean-square energy and zero crossings.
  const std::vector<double>& energies() const { return energies_; }
  const std::vector<int64_t>& crossings() const { return crossings_; }

 private:
  // The voiced ranges [a, b] of steps that pass the median tests, as milliseconds.
  std::vector<std::pair<int64_t, int64_t>> validSegments(
      const std::vector<std::pair<int64_t, int64_t>>& ranges, const std::vector<double>& stepDb,
      const std::vector<double>& depth, const std::vector<double>& rate, double threshold, int stepMs) const;

  int64_t framesPerFrame_;
  double frameEnergy_ = 0;
  int64_t frameCrossings_ = 0;
  int64_t frameCount_ = 0;
  float previous_ = 0;
  std::vector<double> energies_;
  std::vector<int64_t> crossings_;
};

namespace AudioLevels {

inline constexpr int stepMs = 50;
inline constexpr double floorDb = -100.0;

// round(max(20 log10(max(0.00001, peak)), -100)), halves away from zero.
int64_t decibels(float peak);

// {"stepMs": 50, "peakDb", "levels", "voice"}. Throws ExportFailure: the media-open text of
// MediaInfo::read, "No audio track in <file name>", "Cannot read the audio format of <path>",
// "Cannot read <path>" (or the decoder's reason) when reading cannot start, the decoder's reason (or
// "Audio reading failed") when it fails midway.
Payload run(const std::string& path);

}  // namespace AudioLevels

}  // namespace muvra
