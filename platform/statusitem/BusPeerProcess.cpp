/*
 * Finds a bus peer's process name in two steps: an asynchronous call asks the bus daemon for the
 * process id, then the callback reads the name from /proc. A heap-allocated Pending carries the
 * caller's state across the call.
 */
#include "platform/statusitem/BusPeerProcess.h"

#include <fstream>
#include <utility>

namespace velora::statusitem {

namespace {

struct Pending {
    std::weak_ptr<bool> alive;
    std::function<void(const std::string&)> done;
};

std::string processName(guint32 pid) {
    std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    std::getline(comm, name);
    return name;
}

}  // namespace

void busPeerProcessName(GDBusConnection* bus, const std::string& uniqueName, std::weak_ptr<bool> alive,
                        std::function<void(const std::string& name)> done) {
    g_dbus_connection_call(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetConnectionUnixProcessID",
        g_variant_new("(s)", uniqueName.c_str()), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 1000, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            // Takes back the ownership released when the call was made, so every way out of the
            // callback frees the state.
            std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
            GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
            guint32 pid = 0;
            if (reply) {
                g_variant_get(reply, "(u)", &pid);
                g_variant_unref(reply);
            }
            // Checked only after the reply has been collected and released, so an expired caller
            // leaves nothing behind. A failed call leaves pid at 0, which yields the empty name.
            if (!pending->alive.lock()) return;
            pending->done(pid == 0 ? std::string() : processName(pid));
        },
        std::make_unique<Pending>(Pending{std::move(alive), std::move(done)}).release());
}

}  // namespace velora::statusitem
