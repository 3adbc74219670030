/*
 * Finds cameras by looking through two folders and asking each candidate node what it can do.
 * Links from the by-id folder are considered first and numbered video nodes second; both go
 * through the same check, which resolves the path, drops nodes already seen and reads the card
 * name. The identifier handed out is the path as found, so a linked camera is known by its link
 * and not by its node. Nothing is cached, so the default camera comes from a full listing too.
 */
#include "platform/camera/V4l2Cameras.hpp"

#include <fcntl.h>
#include <linux/videodev2.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <set>
#include <utility>

#include "platform/FileDescriptor.hpp"

namespace muvra::platform {
namespace {

namespace fs = std::filesystem;

// The card name of a video capture device, none for anything else (other nodes, plain files, devices
// that refuse to open).
std::optional<std::string> captureCardName(const fs::path& node) {
  struct stat info {};
  // The type is checked before opening, so plain files and folders are not opened at all.
  if (::stat(node.c_str(), &info) != 0 || !S_ISCHR(info.st_mode)) return std::nullopt;
  FileDescriptor fd(::open(node.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) return std::nullopt;
  v4l2_capability caps{};
  int result;
  do {
    result = ::ioctl(fd.get(), VIDIOC_QUERYCAP, &caps);
  } while (result < 0 && errno == EINTR);
  if (result < 0) return std::nullopt;
  // A node's own capabilities; `capabilities` covers every node of the physical device.
  uint32_t nodeCaps = (caps.capabilities & V4L2_CAP_DEVICE_CAPS) ? caps.device_caps : caps.capabilities;
  if (!(nodeCaps & V4L2_CAP_VIDEO_CAPTURE)) return std::nullopt;
  const char* card = reinterpret_cast<const char*>(caps.card);
  // The card name is a fixed-size array; the bounded length keeps the read inside it even without
  // a terminating zero.
  return std::string(card, ::strnlen(card, sizeof(caps.card)));
}

std::vector<fs::path> sortedEntries(const fs::path& folder) {
  std::vector<fs::path> entries;
  std::error_code error;
  // Errors go into `error` instead of being thrown: a missing folder gives an empty list, and a
  // failure midway keeps the entries read so far.
  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    entries.push_back(it->path());
  }
  std::sort(entries.begin(), entries.end());
  return entries;
}

// The number of a "videoN" file name, none for other names.
std::optional<unsigned long> videoNumber(const std::string& name) {
  constexpr std::string_view prefix = "video";
  if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0) return std::nullopt;
  auto digits = name.substr(prefix.size());
  // Nine digits at most keep the value within 32 bits, so stoul cannot throw. "video10" gives 10,
  // while "video" and "video1a" give nothing.
  if (digits.size() > 9 ||
      !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  return std::stoul(digits);
}

std::vector<fs::path> videoNodes(const fs::path& folder) {
  std::vector<std::pair<unsigned long, fs::path>> numbered;
  for (const auto& path : sortedEntries(folder)) {
    if (auto number = videoNumber(path.filename().string())) numbered.emplace_back(*number, path);
  }
  // Sorting by number puts video2 before video10, which sorting by name would reverse. Equal
  // numbers, as in video1 and video01, fall back to path order.
  std::sort(numbered.begin(), numbered.end());
  std::vector<fs::path> nodes;
  for (auto& entry : numbered) nodes.push_back(std::move(entry.second));
  return nodes;
}

}  // namespace

V4l2Cameras::V4l2Cameras(std::filesystem::path byIdFolder, std::filesystem::path deviceFolder)
    : byIdFolder_(std::move(byIdFolder)), deviceFolder_(std::move(deviceFolder)) {}

std::vector<CaptureDeviceInfo> V4l2Cameras::devices() {
  std::vector<CaptureDeviceInfo> cameras;
  std::set<fs::path> seen;
  auto consider = [&](const fs::path& id) {
    std::error_code error;
    fs::path node = fs::canonical(id, error);
    // The node is marked as seen before it is queried, so one that was rejected through its link
    // is not opened again under its /dev name.
    if (error || !seen.insert(node).second) return;
    if (auto name = captureCardName(node)) cameras.push_back({id.string(), std::move(*name)});
  };
  for (const auto& link : sortedEntries(byIdFolder_)) consider(link);
  for (const auto& node : videoNodes(deviceFolder_)) consider(node);
  return cameras;
}

std::optional<std::string> V4l2Cameras::defaultDeviceId() {
  auto cameras = devices();
  if (cameras.empty()) return std::nullopt;
  return cameras.front().uniqueId;
}

ServiceSlot<CameraDevices>& CameraDevices::slot() {
  static ServiceSlot<CameraDevices> slot([] { return std::make_shared<V4l2Cameras>(); });
  return slot;
}

}  // namespace muvra::platform
