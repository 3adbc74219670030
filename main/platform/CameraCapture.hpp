#pragma once

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

#include "platform/MediaSample.hpp"
#include "platform/MediaWriter.hpp"
#include "platform/ServiceSlot.hpp"

namespace muvra::platform {

// One picture from a camera. `timing.ptsNs` is the moment it was captured on the host clock
// (HostClock.hpp); its duration is not known (0). `picture` holds BGRA pixels that nobody changes any
// more; its own `ptsNs` is left for the consumer to set.
struct CameraFrame {
  SampleTiming timing;
  VideoFrame picture;
};

// The device opened but cannot deliver pictures this capture can take (it does not stream, or offers
// no picture format that can be converted).
class CameraUnusable : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A live camera, after WebRTC's desktop capturers: one device, its frames on a thread of its own.
//
// Making the capture opens the device and chooses its format (a picture of up to 1280 x 720 when the
// camera offers one, else the camera's own); nothing is captured before start().
//
// Threads: the handler runs on the capture's own thread, one call at a time, each frame handed over once
// (moved). The handler must return quickly (forward the frame to a queue), must not throw and must not
// call start() or stop() nor destroy the capture. start() and stop() may be called from any thread
// except the handler's.
//
// Frames: a camera that falls behind loses frames rather than delivering them late; a camera may
// deliver nothing at all (covered, taken by another program). Trouble after start() is logged and ends
// the frames, never the caller.
//
// Ownership: the caller owns the capture; destroying it stops it.
class CameraCapture {
 public:
  using FrameHandler = std::function<void(CameraFrame)>;

  virtual ~CameraCapture() = default;

  // Starts delivering to `handler`. May be called once; throws std::runtime_error with a readable reason
  // when the device refuses to stream.
  virtual void start(FrameHandler handler) = 0;

  // Returns once no call of the handler runs or will run. Idempotent; a capture that never started has
  // nothing to do.
  virtual void stop() = 0;

  // The camera with this device id (CaptureDeviceInfo::uniqueId of a camera). Throws std::runtime_error
  // with a readable reason when the device cannot be opened ("Cannot open camera /dev/video7: No such
  // device"), CameraUnusable when it opens but cannot deliver pictures.
  static std::unique_ptr<CameraCapture> open(const std::string& deviceId);
};

// Makes the captures that CameraCapture::open hands out; tests put a fake in the slot.
class CameraCaptureFactory {
 public:
  virtual ~CameraCaptureFactory() = default;
  virtual std::unique_ptr<CameraCapture> open(const std::string& deviceId) = 0;

  static ServiceSlot<CameraCaptureFactory>& slot();
};

inline std::unique_ptr<CameraCapture> CameraCapture::open(const std::string& deviceId) {
  return CameraCaptureFactory::slot().get()->open(deviceId);
}

}  // namespace muvra::platform
