#include "platform/access/AtspiAccessibility.hpp"

#include <gio/gio.h>

#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace muvra::platform {
namespace {

struct ObjectDeleter {
  void operator()(gpointer object) const { g_object_unref(object); }
};
template <class T>
using ObjectRef = std::unique_ptr<T, ObjectDeleter>;

struct ErrorDeleter {
  void operator()(GError* error) const { g_error_free(error); }
};
using Error = std::unique_ptr<GError, ErrorDeleter>;

struct VariantDeleter {
  void operator()(GVariant* variant) const { g_variant_unref(variant); }
};
using Variant = std::unique_ptr<GVariant, VariantDeleter>;

// The session bus address from the environment, without its "autolaunch:" entries: launching a bus
// (dbus-launch) is never a recorder's business, and GIO would otherwise do it.
std::optional<std::string> sessionBusAddress() {
  const char* variable = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (!variable) return std::nullopt;
  std::string kept;
  std::string_view rest = variable;
  while (!rest.empty()) {
    auto end = rest.find(';');
    std::string_view entry = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (entry.empty() || entry.starts_with("autolaunch:")) continue;
    if (!kept.empty()) kept += ';';
    kept += entry;
  }
  if (kept.empty()) return std::nullopt;
  return kept;
}

// A method call with no arguments whose reply is one string; true when the reply came in time.
bool answers(GDBusConnection* bus, const char* name, const char* path, const char* interface,
             const char* method, int timeoutMs, GCancellable* cancel) {
  GError* raw = nullptr;
  Variant reply(g_dbus_connection_call_sync(bus, name, path, interface, method, nullptr,
                                            G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, timeoutMs, cancel,
                                            &raw));
  Error error(raw);
  return reply != nullptr;
}

}  // namespace

AtspiAccessibility::AtspiAccessibility(std::chrono::milliseconds limit) : limit_(limit) {}

bool AtspiAccessibility::trusted() {
  auto address = sessionBusAddress();
  if (!address) return false;
  auto deadline = std::chrono::steady_clock::now() + limit_;
  auto remainingMs = [&] {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return static_cast<int>(std::max<int64_t>(1, left.count()));
  };

  ObjectRef<GCancellable> cancel(g_cancellable_new());
  // Connecting and authenticating have no timeout of their own; a bus that accepts the connection and
  // then says nothing is cut off here.
  std::jthread watchdog([&cancel, deadline](std::stop_token stop) {
    std::mutex mutex;
    std::condition_variable_any wake;
    std::unique_lock lock(mutex);
    if (!wake.wait_until(lock, stop, deadline, [] { return false; }) && !stop.stop_requested()) {
      g_cancellable_cancel(cancel.get());
    }
  });

  GError* raw = nullptr;
  ObjectRef<GDBusConnection> bus(g_dbus_connection_new_for_address_sync(
      address->c_str(), G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT, nullptr, cancel.get(), &raw));
  Error error(raw);
  if (!bus) return false;

  // Hello is sent here rather than by GIO, which would wait for its answer without a limit.
  bool trusted = answers(bus.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                         "Hello", remainingMs(), cancel.get()) &&
                 answers(bus.get(), "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress",
                         remainingMs(), cancel.get());
  g_dbus_connection_close(bus.get(), nullptr, nullptr, nullptr);
  return trusted;
}

ServiceSlot<AccessibilityService>& AccessibilityService::slot() {
  static ServiceSlot<AccessibilityService> slot([] { return std::make_shared<AtspiAccessibility>(); });
  return slot;
}

}  // namespace muvra::platform
