/*
 * Makes blocking D-Bus calls with a time limit and turns their failures into accessibility codes.
 * A call first gets the shared connection, which is made on demand: the accessibility bus address
 * is read from the environment or asked of the session bus, then connected to. The steps of one
 * attempt share a single deadline, while later calls each use the configured timeout. The
 * connection, the time of the last failure and the remembered process ids are guarded by one
 * mutex.
 */
#include "platform/access/AtspiBus.hpp"

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <string_view>
#include <thread>

namespace muvra::platform::access {
namespace {

using Clock = std::chrono::steady_clock;

// Calls after a failed connection attempt fail at once for this long.
constexpr auto retryAfter = std::chrono::seconds(5);

// What is left until the deadline, in whole milliseconds, at least 1 (0 would mean GIO's default).
int remainingMs(Deadline deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  // A deadline already passed gives a negative count, and 0.4 ms left truncates to 0; both become
  // 1, so the call still gets a valid, very short limit.
  return static_cast<int>(std::clamp<int64_t>(left.count(), 1, INT32_MAX));
}

// Cancels `cancel` at the deadline unless ended first.
class CancelAt {
 public:
  CancelAt(GCancellable* cancel, Deadline deadline)
      : thread_([cancel, deadline](std::stop_token stop) {
          std::mutex mutex;
          std::condition_variable_any wake;
          std::unique_lock lock(mutex);
          // The predicate is always false, so the wait ends only at the deadline or on a stop
          // request; the second test tells the two apart.
          if (!wake.wait_until(lock, stop, deadline, [] { return false; }) && !stop.stop_requested()) {
            g_cancellable_cancel(cancel);
          }
        }) {}

 private:
  // Destroying a jthread requests stop and joins, so the thread ends with this object. The
  // cancellable must outlive it.
  std::jthread thread_;
};

}  // namespace

// Keeps the order of the remaining entries and drops empty ones: "autolaunch:;unix:a;;unix:b"
// becomes "unix:a;unix:b". Nothing left counts as no address.
std::optional<std::string> sessionBusAddress() {
  const char* variable = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (!variable) return std::nullopt;
  std::string kept;
  std::string_view rest = variable;
  while (!rest.empty()) {
    auto end = rest.find(';');
    std::string_view entry = rest.substr(0, end);
    // The last entry has no separator; without this case npos + 1 would wrap to 0 and the loop
    // would never end.
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (entry.empty() || entry.starts_with("autolaunch:")) continue;
    if (!kept.empty()) kept += ';';
    kept += entry;
  }
  if (kept.empty()) return std::nullopt;
  return kept;
}

std::optional<std::string> askForString(GDBusConnection* bus, const char* name, const char* path,
                                        const char* interface, const char* method, Deadline deadline) {
  GError* raw = nullptr;
  Variant reply(g_dbus_connection_call_sync(bus, name, path, interface, method, nullptr,
                                            G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE,
                                            remainingMs(deadline), nullptr, &raw));
  Error error(raw);
  if (!reply) return std::nullopt;
  const gchar* text = nullptr;
  g_variant_get(reply.get(), "(&s)", &text);
  // "&s" borrows the text from the reply, so it is copied before the reply is released.
  return std::string(text);
}

ObjectRef<GDBusConnection> connectToBus(const std::string& address, Deadline deadline) {
  ObjectRef<GCancellable> cancel(g_cancellable_new());
  // Declared after the cancellable, so it is destroyed, and its thread joined, before that is
  // released.
  CancelAt watchdog(cancel.get(), deadline);
  GError* raw = nullptr;
  ObjectRef<GDBusConnection> bus(g_dbus_connection_new_for_address_sync(
      address.c_str(), G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT, nullptr, cancel.get(), &raw));
  Error error(raw);
  if (!bus) return nullptr;
  // A message bus drops a client whose first message is not Hello. GIO would send it itself, and wait
  // for its answer without a limit.
  if (!askForString(bus.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                    "Hello", deadline)) {
    g_dbus_connection_close(bus.get(), nullptr, nullptr, nullptr);
    return nullptr;
  }
  return bus;
}

// Codes are only meaningful within their domain, so the domain is checked first. A null error or
// an unlisted code is a plain failure.
int32_t axCode(const GError* error) {
  if (!error) return ax::failure;
  if (error->domain == G_IO_ERROR) {
    switch (error->code) {
      case G_IO_ERROR_TIMED_OUT:
      case G_IO_ERROR_CANCELLED:
      case G_IO_ERROR_CLOSED:
      case G_IO_ERROR_BROKEN_PIPE:
      case G_IO_ERROR_NOT_CONNECTED:
        return ax::cannotComplete;
      default:
        return ax::failure;
    }
  }
  if (error->domain == G_DBUS_ERROR) {
    switch (error->code) {
      case G_DBUS_ERROR_NO_REPLY:
      case G_DBUS_ERROR_TIMEOUT:
      case G_DBUS_ERROR_TIMED_OUT:
      case G_DBUS_ERROR_DISCONNECTED:
      case G_DBUS_ERROR_NO_SERVER:
      case G_DBUS_ERROR_LIMITS_EXCEEDED:
        return ax::cannotComplete;
      case G_DBUS_ERROR_SERVICE_UNKNOWN:
      case G_DBUS_ERROR_NAME_HAS_NO_OWNER:
      case G_DBUS_ERROR_UNKNOWN_OBJECT:
        return ax::invalidElement;
      case G_DBUS_ERROR_UNKNOWN_METHOD:
      case G_DBUS_ERROR_UNKNOWN_INTERFACE:
      case G_DBUS_ERROR_UNKNOWN_PROPERTY:
      case G_DBUS_ERROR_INVALID_ARGS:
      case G_DBUS_ERROR_NOT_SUPPORTED:
        return ax::attributeUnsupported;
      default:
        return ax::failure;
    }
  }
  return ax::failure;
}

AtspiBus::AtspiBus(std::chrono::milliseconds connectLimit) : connectLimit_(connectLimit), timeoutMs_(6000) {}

void AtspiBus::setTimeout(std::chrono::milliseconds timeout) {
  timeoutMs_ = static_cast<int>(std::clamp<int64_t>(timeout.count(), 1, INT32_MAX));
}

// The lock is held through the whole attempt, so concurrent callers wait for its outcome instead
// of each starting one. The caller gets its own reference, which stays valid if another thread
// replaces the connection.
ObjectRef<GDBusConnection> AtspiBus::connection() {
  std::lock_guard lock(mutex_);
  if (bus_ && !g_dbus_connection_is_closed(bus_.get())) return addReference(bus_.get());
  bus_.reset();
  // Connection names are unique only within one bus's life, so ids from the lost bus must not
  // answer for the next.
  pids_.clear();
  if (failedAt_ && Clock::now() - *failedAt_ < retryAfter) return nullptr;

  // One deadline covers all steps: with a limit of 1000 ms, 300 ms spent reaching the session bus
  // leave 700 ms for the rest.
  auto deadline = Clock::now() + connectLimit_;
  std::optional<std::string> address;
  if (const char* given = std::getenv("AT_SPI_BUS_ADDRESS"); given && *given) {
    address = given;
  } else if (auto session = sessionBusAddress()) {
    if (auto sessionBus = connectToBus(*session, deadline)) {
      address = askForString(sessionBus.get(), "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress",
                             deadline);
      g_dbus_connection_close(sessionBus.get(), nullptr, nullptr, nullptr);
    }
  }
  if (address) bus_ = connectToBus(*address, deadline);
  if (!bus_) {
    // Taken after the attempt, so the time spent waiting does not shorten the pause.
    failedAt_ = Clock::now();
    return nullptr;
  }
  failedAt_.reset();
  return addReference(bus_.get());
}

BusReply AtspiBus::call(const std::string& name, const std::string& path, const char* interface,
                        const char* method, GVariant* parameters, const char* replyType) {
  auto bus = connection();
  if (!bus) {
    // No call will take over a floating value here, so it is sunk and released.
    if (parameters) g_variant_unref(g_variant_ref_sink(parameters));
    return {ax::cannotComplete, nullptr};
  }
  GError* raw = nullptr;
  // The flag keeps the bus from starting a service for a name without an owner. A reply of another
  // type than `replyType` arrives as an error, so callers can unpack a successful body without
  // checking it.
  Variant reply(g_dbus_connection_call_sync(bus.get(), name.c_str(), path.c_str(), interface, method,
                                            parameters, replyType ? G_VARIANT_TYPE(replyType) : nullptr,
                                            G_DBUS_CALL_FLAGS_NO_AUTO_START, timeoutMs_, nullptr, &raw));
  Error error(raw);
  if (!reply) return {axCode(error.get()), nullptr};
  return {ax::success, std::move(reply)};
}

BusReply AtspiBus::property(const std::string& name, const std::string& path, const char* interface,
                            const char* property) {
  auto reply = call(name, path, "org.freedesktop.DBus.Properties", "Get",
                    g_variant_new("(ss)", interface, property), "(v)");
  if (!reply.ok()) return reply;
  GVariant* value = nullptr;
  g_variant_get(reply.body.get(), "(v)", &value);
  return {ax::success, Variant(value)};
}

AxResult<int32_t> AtspiBus::processId(const std::string& name) {
  {
    // Released before the call below, which locks the same non-recursive mutex in connection().
    // Two threads may therefore both ask for a new name; they store the same answer.
    std::lock_guard lock(mutex_);
    if (auto found = pids_.find(name); found != pids_.end()) return {ax::success, found->second};
  }
  auto reply = call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                    "GetConnectionUnixProcessID", g_variant_new("(s)", name.c_str()), "(u)");
  if (!reply.ok()) return {reply.code, 0};
  guint32 pid = 0;
  g_variant_get(reply.body.get(), "(u)", &pid);
  // The bus sends an unsigned number: 3000000000 would turn negative in an int32_t, so it is
  // refused. Failures are not remembered, and the next call asks again.
  if (pid == 0 || pid > INT32_MAX) return {ax::failure, 0};
  std::lock_guard lock(mutex_);
  pids_[name] = static_cast<int32_t>(pid);
  return {ax::success, static_cast<int32_t>(pid)};
}

}  // namespace muvra::platform::access
