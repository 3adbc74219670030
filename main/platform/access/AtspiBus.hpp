#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "platform/AccessibilityService.hpp"
#include "platform/access/GlibHandles.hpp"

namespace muvra::platform::access {

using Deadline = std::chrono::steady_clock::time_point;

// The session bus address from the environment, without its "autolaunch:" entries: launching a bus
// (dbus-launch) is never a recorder's business, and GIO would otherwise do it.
std::optional<std::string> sessionBusAddress();

// Connects to the message bus at `address` and registers with it, all before `deadline`: GIO's own
// connecting and registering have no time limit, so a bus that accepts the connection and then says
// nothing would hold the caller for ever. Nothing when the bus does not answer in time.
ObjectRef<GDBusConnection> connectToBus(const std::string& address, Deadline deadline);

// The one string that a method without arguments answers, when it answers before `deadline`.
std::optional<std::string> askForString(GDBusConnection* bus, const char* name, const char* path,
                                        const char* interface, const char* method, Deadline deadline);

// The accessibility code of a failed bus call: no answer in time or a lost bus is
// ax::cannotComplete, an application or object that is gone ax::invalidElement, a method or property
// the object does not have ax::attributeUnsupported.
int32_t axCode(const GError* error);

// A call's reply body (a tuple), or the code of its failure.
struct BusReply {
  int32_t code = ax::success;
  Variant body;
  bool ok() const { return code == ax::success; }
};

// The accessibility bus (AT-SPI's own bus, whose address the session bus gives). Thread-safe: GDBus
// connections are, and the shared state is under a lock. The connection is made on first use and again
// after it was lost; a failed attempt is not repeated for a few seconds, so that calls without a bus
// fail at once instead of waiting for it each.
class AtspiBus {
 public:
  explicit AtspiBus(std::chrono::milliseconds connectLimit);

  // The longest wait for the answer to each later call.
  void setTimeout(std::chrono::milliseconds timeout);

  // Calls a method; `parameters` (floating or not) is consumed. `replyType` is the reply's tuple type.
  BusReply call(const std::string& name, const std::string& path, const char* interface, const char* method,
                GVariant* parameters, const char* replyType);

  // Reads a property; the body is the property's value itself.
  BusReply property(const std::string& name, const std::string& path, const char* interface,
                    const char* property);

  // The process that owns a connection of the bus; remembered, since a bus never reuses a name.
  AxResult<int32_t> processId(const std::string& name);

 private:
  ObjectRef<GDBusConnection> connection();

  std::chrono::milliseconds connectLimit_;
  std::atomic<int> timeoutMs_;
  std::mutex mutex_;
  ObjectRef<GDBusConnection> bus_;
  std::optional<std::chrono::steady_clock::time_point> failedAt_;
  std::map<std::string, int32_t> pids_;
};

}  // namespace muvra::platform::access
