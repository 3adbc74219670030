/*
 * Opens a camera, settles its format and buffers, and delivers converted pictures from a thread of
 * its own. The constructor does all the negotiation, so a camera that cannot be used fails there;
 * start() then queues the buffers, turns streaming on and launches the thread. That thread waits
 * on the camera and an eventfd together, and each buffer travels from driver to converter and back
 * to the driver before the handler sees the picture. stop() writes to the eventfd, joins the
 * thread and only then turns streaming off. A capture runs once: the flags are not reset, so
 * start() after stop() does nothing.
 */
#include "platform/camera/V4l2Capture.hpp"

#include <fcntl.h>
#include <linux/videodev2.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <utility>

#include "base/Output.hpp"
#include "platform/HostClock.hpp"
#include "platform/camera/CameraPictureConverter.hpp"
#include "platform/camera/V4l2Cameras.hpp"

namespace muvra::platform {

namespace {

constexpr unsigned kBufferCount = 4;
constexpr int kPollMs = 500;

int xioctl(int fd, unsigned long request, void* argument) {
  int result;
  do {
    result = ::ioctl(fd, request, argument);
  } while (result < 0 && errno == EINTR);
  return result;
}

std::string errnoText(int code) { return std::strerror(code); }

// Walks the driver's format list by index; the ioctl fails past the last entry, which ends the
// loop.
bool offers(int fd, uint32_t pixelFormat) {
  v4l2_fmtdesc description{};
  description.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  for (description.index = 0; xioctl(fd, VIDIOC_ENUM_FMT, &description) == 0; ++description.index) {
    if (description.pixelformat == pixelFormat) return true;
  }
  return false;
}

}  // namespace

// Owns one mmap region and unmaps it once. Growing the vector moves the elements, so a moved-from
// mapping holds MAP_FAILED and its destructor leaves the region alone.
class V4l2Capture::Mapping {
 public:
  Mapping(void* start, std::size_t length) : start_(start), length_(length) {}
  ~Mapping() {
    if (start_ != MAP_FAILED) ::munmap(start_, length_);
  }
  Mapping(Mapping&& other) noexcept
      : start_(std::exchange(other.start_, MAP_FAILED)), length_(std::exchange(other.length_, 0)) {}
  Mapping& operator=(Mapping&&) = delete;
  Mapping(const Mapping&) = delete;
  Mapping& operator=(const Mapping&) = delete;
  const std::uint8_t* data() const { return static_cast<const std::uint8_t*>(start_); }

 private:
  void* start_;
  std::size_t length_;
};

V4l2Capture::V4l2Capture(const std::string& deviceId, const std::filesystem::path& byIdFolder,
                         const std::filesystem::path& deviceFolder)
    : deviceId_(deviceId) {
  // The identifier must match a listed one exactly. A camera listed by its by-id link is therefore
  // refused under its /dev/videoN path, with the text for ENODEV.
  const auto cameras = V4l2Cameras(byIdFolder, deviceFolder).devices();
  const bool known = std::any_of(cameras.begin(), cameras.end(), [&](const CaptureDeviceInfo& camera) {
    return camera.uniqueId == deviceId;
  });
  const std::string prefix = "Cannot open camera " + deviceId + ": ";
  if (!known) throw std::runtime_error(prefix + errnoText(ENODEV));

  device_ = std::make_unique<FileDescriptor>(::open(deviceId.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC));
  if (device_->get() < 0) throw std::runtime_error(prefix + errnoText(errno));
  const int fd = device_->get();

  v4l2_capability caps{};
  // From here the device has been opened, and a camera that fails a check is reported as
  // CameraUnusable instead of a plain runtime_error.
  if (xioctl(fd, VIDIOC_QUERYCAP, &caps) < 0) throw CameraUnusable(prefix + errnoText(errno));
  const uint32_t nodeCaps = (caps.capabilities & V4L2_CAP_DEVICE_CAPS) ? caps.device_caps : caps.capabilities;
  if (!(nodeCaps & V4L2_CAP_VIDEO_CAPTURE) || !(nodeCaps & V4L2_CAP_STREAMING)) {
    throw CameraUnusable(prefix + "it does not stream video");
  }

  // Motion-JPEG first: USB cameras offer 1280 x 720 at 30 frames a second mostly in it.
  v4l2_format format{};
  format.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  bool chosen = false;
  for (uint32_t pixelFormat : {V4L2_PIX_FMT_MJPEG, V4L2_PIX_FMT_YUYV}) {
    if (!offers(fd, pixelFormat)) continue;
    // The driver writes its own choice back into the structure, so it is filled afresh for the
    // second attempt.
    format = {};
    format.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    format.fmt.pix.width = 1280;
    format.fmt.pix.height = 720;
    format.fmt.pix.pixelformat = pixelFormat;
    format.fmt.pix.field = V4L2_FIELD_NONE;
    // VIDIOC_S_FMT may succeed with another pixel format put in place of the one asked for, so the
    // returned value is compared. The size may change as well; the converter below is built from
    // the returned width and height.
    if (xioctl(fd, VIDIOC_S_FMT, &format) == 0 && format.fmt.pix.pixelformat == pixelFormat) {
      chosen = true;
      break;
    }
  }
  if (!chosen) throw CameraUnusable(prefix + "it offers neither YUYV nor Motion-JPEG");

  v4l2_streamparm rate{};
  rate.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  rate.parm.capture.timeperframe = {1, 30};
  xioctl(fd, VIDIOC_S_PARM, &rate);  // a camera without frame rate control keeps its own

  v4l2_requestbuffers request{};
  request.count = kBufferCount;
  request.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  request.memory = V4L2_MEMORY_MMAP;
  // The driver writes back how many buffers it really granted, which may differ from kBufferCount,
  // so the loop below goes by request.count.
  if (xioctl(fd, VIDIOC_REQBUFS, &request) < 0 || request.count == 0) {
    throw CameraUnusable(prefix + "no capture buffers");
  }
  for (unsigned index = 0; index < request.count; ++index) {
    v4l2_buffer buffer{};
    buffer.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    buffer.memory = V4L2_MEMORY_MMAP;
    buffer.index = index;
    if (xioctl(fd, VIDIOC_QUERYBUF, &buffer) < 0) throw CameraUnusable(prefix + errnoText(errno));
    void* start = ::mmap(nullptr, buffer.length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, buffer.m.offset);
    if (start == MAP_FAILED) throw CameraUnusable(prefix + errnoText(errno));
    buffers_.emplace_back(start, buffer.length);
  }

  const auto& pix = format.fmt.pix;
  // A driver may report no line length, as is usual for compressed formats. The fallback is two
  // bytes a pixel, 2560 for a width of 1280.
  converter_ = std::make_unique<CameraPictureConverter>(
      pix.pixelformat == V4L2_PIX_FMT_MJPEG ? CameraPictureConverter::Format::mjpeg
                                            : CameraPictureConverter::Format::yuyv,
      static_cast<int>(pix.width), static_cast<int>(pix.height),
      pix.bytesperline > 0 ? std::ptrdiff_t{pix.bytesperline} : std::ptrdiff_t{pix.width} * 2);

  wake_ = std::make_unique<FileDescriptor>(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (wake_->get() < 0) throw std::runtime_error(prefix + errnoText(errno));
}

V4l2Capture::~V4l2Capture() { stop(); }

void V4l2Capture::start(FrameHandler handler) {
  if (started_) return;
  const int fd = device_->get();
  // The driver needs empty buffers to fill, so they are queued before streaming starts. started_
  // is set only after VIDIOC_STREAMON, so stop() ignores a start that failed.
  for (unsigned index = 0; index < buffers_.size(); ++index) {
    v4l2_buffer buffer{};
    buffer.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    buffer.memory = V4L2_MEMORY_MMAP;
    buffer.index = index;
    if (xioctl(fd, VIDIOC_QBUF, &buffer) < 0) {
      throw std::runtime_error("Camera " + deviceId_ + " cannot stream: " + errnoText(errno));
    }
  }
  v4l2_buf_type type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  if (xioctl(fd, VIDIOC_STREAMON, &type) < 0) {
    throw std::runtime_error("Camera " + deviceId_ + " cannot stream: " + errnoText(errno));
  }
  started_ = true;
  thread_ = std::thread([this, handler = std::move(handler)] { run(handler); });
}

// Joins the capture thread, so the handler, which runs on that thread, must not call it. Once it
// returns, no further handler call happens. Repeated calls do nothing, which lets the destructor
// call it as well.
void V4l2Capture::stop() {
  if (!started_ || stopped_) return;
  stopped_ = true;
  const uint64_t one = 1;
  [[maybe_unused]] ssize_t written = ::write(wake_->get(), &one, sizeof one);
  // Joining before VIDIOC_STREAMOFF keeps the thread from dequeuing on a stream that has been
  // turned off.
  if (thread_.joinable()) thread_.join();
  v4l2_buf_type type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  xioctl(device_->get(), VIDIOC_STREAMOFF, &type);
}

void V4l2Capture::run(FrameHandler handler) {
  const int fd = device_->get();
  pollfd waits[2] = {{fd, POLLIN, 0}, {wake_->get(), POLLIN, 0}};
  for (;;) {
    const int ready = ::poll(waits, 2, kPollMs);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) {
      log("camera " + deviceId_ + " stopped delivering: " + errnoText(errno));
      return;
    }
    // Tested before the camera, so a stop wins over a picture that is already waiting. The eventfd
    // is not read, so it stays readable once written.
    if (waits[1].revents != 0) return;
    if (ready == 0) continue;
    if (waits[0].revents & (POLLERR | POLLHUP | POLLNVAL)) {
      log("camera " + deviceId_ + " went away");
      return;
    }
    v4l2_buffer buffer{};
    buffer.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    buffer.memory = V4L2_MEMORY_MMAP;
    if (xioctl(fd, VIDIOC_DQBUF, &buffer) < 0) {
      // The descriptor is non-blocking, and EAGAIN means that no filled buffer is ready after all.
      if (errno == EAGAIN) continue;
      log("camera " + deviceId_ + " stopped delivering: " + errnoText(errno));
      return;
    }
    // Seconds and microseconds are joined into nanoseconds: 12 s and 345,678 us give
    // 12,345,678,000.
    const bool monotonic = (buffer.flags & V4L2_BUF_FLAG_TIMESTAMP_MASK) == V4L2_BUF_FLAG_TIMESTAMP_MONOTONIC;
    const int64_t ptsNs = monotonic ? int64_t{buffer.timestamp.tv_sec} * 1'000'000'000 +
                                          int64_t{buffer.timestamp.tv_usec} * 1'000
                                    : hostTimeNs();
    std::optional<VideoFrame> picture;
    // A buffer marked as damaged is not converted but is still queued again below; holding on to
    // such buffers would leave the driver with none to fill.
    if (!(buffer.flags & V4L2_BUF_FLAG_ERROR) && buffer.index < buffers_.size()) {
      picture = converter_->convert(buffers_[buffer.index].data(), buffer.bytesused);
    }
    // The picture is a copy: the buffer goes straight back to the driver.
    if (xioctl(fd, VIDIOC_QBUF, &buffer) < 0) {
      log("camera " + deviceId_ + " stopped delivering: " + errnoText(errno));
      return;
    }
    // Called after the buffer has gone back, so a slow handler does not keep it from the driver.
    // An unreadable picture is dropped and the loop goes on.
    if (picture)
      handler(CameraFrame{.timing = {.ptsNs = ptsNs, .durationNs = 0}, .picture = std::move(*picture)});
  }
}

std::unique_ptr<CameraCapture> V4l2CaptureFactory::open(const std::string& deviceId) {
  return std::make_unique<V4l2Capture>(deviceId);
}

ServiceSlot<CameraCaptureFactory>& CameraCaptureFactory::slot() {
  static ServiceSlot<CameraCaptureFactory> slot([] { return std::make_shared<V4l2CaptureFactory>(); });
  return slot;
}

}  // namespace muvra::platform
