/*
 * Keeps its position as a count of emitted frames and derives times from it, so rounding errors do
 * not add up. Incoming pieces queue until they are old enough or the timeline is finished, then
 * are padded or trimmed to fit their bound. Sound and silence leave through the same function, the
 * one place that moves the count.
 */
#include "platform/audio/AudioTimeline.hpp"

#include <algorithm>
#include <utility>

namespace muvra::platform {
namespace {

constexpr int64_t kNanosecondsPerSecond = 1'000'000'000;

// a × b / c rounded to nearest, without overflow for timelines of many days.
int64_t scale(int64_t a, int64_t b, int64_t c) {
  // Splitting off whole multiples of c keeps the product small. For 1.5 s at 48000 Hz, whole is 1
  // and rest 500,000,000, giving 48000 + 24000 = 72000 frames.
  int64_t whole = a / c;
  int64_t rest = a % c;
  int64_t scaledRest = rest * b;
  // Integer division cuts toward zero, so negative values are negated, rounded and negated back.
  int64_t roundedRest = scaledRest >= 0 ? (scaledRest + c / 2) / c : -((-scaledRest + c / 2) / c);
  return whole * b + roundedRest;
}

}  // namespace

AudioTimeline::AudioTimeline(int64_t startNs, Emit emit)
    : AudioTimeline(startNs, std::move(emit), Settings{}) {}

AudioTimeline::AudioTimeline(int64_t startNs, Emit emit, Settings settings)
    : settings_(settings), startNs_(startNs), emit_(std::move(emit)) {}

int64_t AudioTimeline::framesOf(const Piece& piece) const {
  return static_cast<int64_t>(piece.samples.size()) / settings_.channels;
}

int64_t AudioTimeline::ptsOf(int64_t frames) const {
  return startNs_ + scale(frames, kNanosecondsPerSecond, settings_.sampleRate);
}

int64_t AudioTimeline::framesIn(int64_t ns) const {
  return scale(ns, settings_.sampleRate, kNanosecondsPerSecond);
}

int64_t AudioTimeline::nsIn(int64_t frames) const {
  return scale(frames, kNanosecondsPerSecond, settings_.sampleRate);
}

void AudioTimeline::add(std::vector<float> samples, int64_t latestStartNs, int64_t nowNs) {
  samples.resize(samples.size() - samples.size() % settings_.channels);
  if (!samples.empty()) waiting_.push_back({std::move(samples), latestStartNs, nowNs});
  advance(nowNs);
}

void AudioTimeline::advance(int64_t nowNs) {
  int64_t ripe = nowNs - settings_.holdbackNs;
  while (!waiting_.empty() && waiting_.front().arrivedNs <= ripe) placeFront(std::nullopt);
  // Silence waits while a piece is queued, since that piece may belong in the same span.
  if (waiting_.empty() && ripe > nextPtsNs()) emitSilence(framesIn(ripe - nextPtsNs()));
}

void AudioTimeline::finish(int64_t endNs) {
  while (!waiting_.empty()) placeFront(endNs);
  if (endNs > nextPtsNs()) emitSilence(framesIn(endNs - nextPtsNs()));
}

void AudioTimeline::placeFront(std::optional<int64_t> endNs) {
  // The tightest bound on the front piece's start: each waiting piece's own bound, carried back over the
  // frames between. A gap between pieces only loosens a carried bound, so the minimum stays a bound.
  int64_t latestStart = waiting_.front().latestStartNs;
  int64_t framesBefore = 0;
  for (const Piece& piece : waiting_) {
    // A front piece of 480 frames bound to 1000 ms, followed by one bound to 1005 ms, must start
    // by 995 ms at 48000 Hz.
    latestStart = std::min(latestStart, piece.latestStartNs - nsIn(framesBefore));
    framesBefore += framesOf(piece);
  }

  Piece front = std::move(waiting_.front());
  waiting_.pop_front();
  int64_t shift = framesIn(latestStart - nextPtsNs());
  int64_t tolerance = framesIn(settings_.toleranceNs);
  if (shift > tolerance) {
    emitSilence(shift);
  } else if (shift < -tolerance) {
    // A piece lying wholly behind the timeline vanishes; the next one works out its own shift.
    int64_t excess = std::min(-shift, framesOf(front));
    front.samples.erase(front.samples.begin(), front.samples.begin() + excess * settings_.channels);
  }
  if (endNs) {
    // Sound laid slightly ahead of its bound must not run past the end.
    int64_t room = std::max<int64_t>(0, framesIn(*endNs - nextPtsNs()));
    if (framesOf(front) > room) front.samples.resize(static_cast<size_t>(room * settings_.channels));
  }
  if (!front.samples.empty()) emitSound(std::move(front.samples));
}

void AudioTimeline::emitSilence(int64_t frames) {
  // At least one frame, or the loop below would never end.
  int64_t longest = std::max<int64_t>(1, framesIn(settings_.longestSilenceNs));
  while (frames > 0) {
    int64_t now = std::min(frames, longest);
    emitSound(std::vector<float>(static_cast<size_t>(now * settings_.channels), 0.0f));
    frames -= now;
  }
}

void AudioTimeline::emitSound(std::vector<float> samples) {
  AudioChunk chunk;
  chunk.sampleRate = settings_.sampleRate;
  chunk.channels = settings_.channels;
  chunk.samples = std::move(samples);
  int64_t frames = chunk.frames();
  chunk.timing.ptsNs = ptsOf(emittedFrames_);
  // Taken between two rounded times, so each chunk ends exactly where the next begins: single
  // frames at 48000 Hz last 20833, 20834, then 20833 ns.
  chunk.timing.durationNs = ptsOf(emittedFrames_ + frames) - chunk.timing.ptsNs;
  // Counted before the handler runs, so nextPtsNs() already gives the following chunk's start
  // there.
  emittedFrames_ += frames;
  emit_(std::move(chunk));
}

}  // namespace muvra::platform
