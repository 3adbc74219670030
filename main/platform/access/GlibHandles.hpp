#pragma once

#include <gio/gio.h>

#include <memory>

namespace muvra::platform::access {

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

// A new reference to a connection, for use outside the lock that guards the shared one.
inline ObjectRef<GDBusConnection> addReference(GDBusConnection* connection) {
  return ObjectRef<GDBusConnection>(connection ? G_DBUS_CONNECTION(g_object_ref(connection)) : nullptr);
}

}  // namespace muvra::platform::access
