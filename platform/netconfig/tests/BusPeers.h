#pragma once

#include <gio/gio.h>

#include <memory>
#include <string>
#include <vector>

namespace velora::netconfig {

// A GLib connection of a test's own to a bus, closed when dropped.
struct ConnectionRelease {
    void operator()(GDBusConnection* connection) const {
        g_dbus_connection_close_sync(connection, nullptr, nullptr);
        g_object_unref(connection);
    }
};
using PeerConnection = std::unique_ptr<GDBusConnection, ConnectionRelease>;

// The unique names of every connection on the bus but `own`.
inline std::vector<std::string> otherConnections(GDBusConnection* own) {
    std::vector<std::string> names;
    GVariant* reply = g_dbus_connection_call_sync(own, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "ListNames", nullptr, G_VARIANT_TYPE("(as)"),
                                                  G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    if (!reply) return names;
    GVariantIter* iterator = nullptr;
    g_variant_get(reply, "(as)", &iterator);
    const char* name = nullptr;
    while (g_variant_iter_next(iterator, "&s", &name))
        if (name[0] == ':' && g_strcmp0(name, g_dbus_connection_get_unique_name(own)) != 0) names.emplace_back(name);
    g_variant_iter_free(iterator);
    g_variant_unref(reply);
    return names;
}

}  // namespace velora::netconfig
