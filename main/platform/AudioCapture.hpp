#pragma once

#include <functional>
#include <memory>
#include <string>

#include "platform/MediaSample.hpp"
#include "platform/ServiceSlot.hpp"

namespace muvra::platform {

// A live sound source: what the system plays (the default output's monitor) or a microphone.
//
// Sound: `AudioChunk`s of 48000 Hz interleaved float, with the source's own channel count (a mono
// microphone gives one channel), whatever the device's own sample format.
//
// Timeline: once started, the chunks cover the host clock (HostClock.hpp) without holes or overlaps
// from the moment start() returned its stream ready to the moment stop() was called: each chunk begins
// where the one before ended (`timing.ptsNs` + `timing.durationNs`, exact to the nanosecond), the first
// begins inside the start() call and the last ends inside the stop() call. Sound is placed by the time it
// was captured, not by the number of frames delivered so far, so the timeline never drifts against the
// host clock: where the device delivers nothing (a monitor while nothing plays, a suspended source, sound
// lost in an overflow) the capture puts silence, and where the device delivers more than the host clock
// allows it drops the excess. A late burst lands where it belongs, provided it is late by less than
// about 200 ms; chunks therefore reach the handler up to about a quarter of a second after capture.
//
// Threads: the handler runs on the capture's own thread; the last chunks come from within stop() on the
// caller's thread. Calls never overlap, each chunk is handed over once (moved), and no call comes
// after stop() returns. The handler must return quickly (forward the chunk to a queue), must not throw
// and must not call start() or stop() nor destroy the capture. start() and stop() may be called from any
// thread except the handler's.
//
// Ownership: the caller owns the capture; destroying it stops it.
//
// System sound: a device that plays renders its sound ahead of time, up to a second or two, and a new
// capture of it hears only what is rendered after it began. prepareSystemAudio() opens the capture of
// the system's sound ahead of any recording (and captures keep it open after they stop), so that a
// recording hears the sound from its start.
//
// Failures: start() throws std::runtime_error with a readable reason when the source cannot be opened
// (no sound server, one that does not answer, an unknown source); that failure is permanent for this
// object. Once started, trouble is temporary as far as the caller can tell: a source that falls silent,
// suspends or loses sound yields silence; a source that goes away (device unplugged, server gone) is
// logged once and the capture goes on with silence until stop(). start() may be called once.
class AudioCapture {
 public:
  static constexpr int sampleRate = 48000;

  using ChunkHandler = std::function<void(AudioChunk)>;

  virtual ~AudioCapture() = default;

  // Opens the source and starts delivering to `handler`; throws std::runtime_error when it cannot.
  virtual void start(ChunkHandler handler) = 0;

  // Delivers the sound still held, closes the source and returns once no call of the handler runs or
  // will run. Idempotent; a capture that never started has nothing to do.
  virtual void stop() = 0;

  // The sound the system plays: the monitor of the server's default output.
  static std::unique_ptr<AudioCapture> systemAudio();
  // A microphone by its device id (a PulseAudio source name).
  static std::unique_ptr<AudioCapture> microphone(const std::string& sourceName);
  // Gets the capture of the system's sound ready in the background; returns at once.
  static void prepareSystemAudio();
};

// Makes the captures that AudioCapture's factory functions hand out; tests put a fake in the slot.
class AudioCaptureFactory {
 public:
  virtual ~AudioCaptureFactory() = default;
  virtual std::unique_ptr<AudioCapture> systemAudio() = 0;
  virtual std::unique_ptr<AudioCapture> microphone(const std::string& sourceName) = 0;
  virtual void prepareSystemAudio() {}

  static ServiceSlot<AudioCaptureFactory>& slot();
};

inline std::unique_ptr<AudioCapture> AudioCapture::systemAudio() {
  return AudioCaptureFactory::slot().get()->systemAudio();
}

inline std::unique_ptr<AudioCapture> AudioCapture::microphone(const std::string& sourceName) {
  return AudioCaptureFactory::slot().get()->microphone(sourceName);
}

inline void AudioCapture::prepareSystemAudio() { AudioCaptureFactory::slot().get()->prepareSystemAudio(); }

}  // namespace muvra::platform
