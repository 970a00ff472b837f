// Single instance on the session bus: the name's owner is the running application, and a second
// launch hands it a Reopen() instead of starting another.
#include <gio/gio.h>

#include <cstdio>
#include <stdexcept>
#include <string>

#include "platform/ui/Application.h"
#include "platform/ui/MainThread.h"

namespace velora::ui {

namespace {

// Limits RequestName and Reopen alike, since both block the main thread while they wait.
constexpr int reopenTimeoutMs = 1000;
// Without this flag the bus would queue a second launch for the name and make it the owner once
// the first one leaves.
constexpr guint32 doNotQueue = 4;  // DBUS_NAME_FLAG_DO_NOT_QUEUE
// The two RequestName answers that mean this connection owns the name: it has just got it, or it
// had it before the call.
constexpr guint32 primaryOwner = 1;
constexpr guint32 alreadyOwner = 4;

// Turns "a.b.c" into "/a/b/c/Application". Both launches derive the path from the same name, so
// the second finds the first one's object.
std::string objectPath(std::string_view busName) {
    std::string path = "/";
    for (char c : busName) path += c == '.' ? '/' : c;
    return path + "/Application";
}

}  // namespace

// The bus connection and the exported object, kept for the rest of the run.
struct Application::SingleInstance {
    GDBusConnection* bus = nullptr;
    GDBusNodeInfo* node = nullptr;
    // 0 means nothing is registered, which the destructor relies on.
    guint registration = 0;

    // Copes with an instance that is only partly set up, as the early returns of
    // claimSingleInstance() leave it. The object is unregistered first because that still needs
    // the connection.
    ~SingleInstance() {
        if (registration) g_dbus_connection_unregister_object(bus, registration);
        if (node) g_dbus_node_info_unref(node);
        if (bus) g_object_unref(bus);
    }
};

// True means this launch should go on, also when the bus cannot be reached or fails, so a missing
// session bus does not keep the application from starting. False means another process owns the
// name. A malformed name throws std::invalid_argument.
bool Application::claimSingleInstance(std::string_view busName) {
    assertMainThread();
    std::string name(busName);
    // g_dbus_is_name() also accepts unique names such as ":1.42", which the bus hands out itself
    // and nobody can request, hence the second test.
    if (!g_dbus_is_name(name.c_str()) || g_dbus_is_unique_name(name.c_str())) {
        throw std::invalid_argument("not a well-known bus name: " + name);
    }
    singleInstance_.reset();  // a second claim replaces the first
    // Stays local until the name is owned, so any return before that takes the object off the bus
    // again.
    auto instance = std::make_shared<SingleInstance>();
    GError* error = nullptr;
    instance->bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!instance->bus) {
        std::fprintf(stderr, "ui: no session bus, no single-instance check: %s\n", error->message);
        g_error_free(error);
        return true;
    }

    // Served before the name is owned, so a Reopen() sent the moment it is finds the object.
    const std::string interface = name + ".Application";
    const std::string path = objectPath(name);
    const std::string xml = "<node><interface name='" + interface + "'><method name='Reopen'/></interface></node>";
    instance->node = g_dbus_node_info_new_for_xml(xml.c_str(), nullptr);
    static const GDBusInterfaceVTable vtable = {
        [](GDBusConnection*, const char*, const char*, const char*, const char*, GVariant*,
           GDBusMethodInvocation* invocation, gpointer) {
            // Answered before the delegate is involved, so the second launch does not wait for
            // windows to open. Null stands for an empty reply, as Reopen has no results.
            g_dbus_method_invocation_return_value(invocation, nullptr);
            Application& app = Application::shared();
            // The delegate and the visible windows are looked up when the posted task runs, not
            // when the call arrives.
            app.executor().post([&app] {
                if (app.delegate_) app.delegate_->applicationShouldHandleReopen(app.hasVisibleWindows());
            });
        },
        nullptr,
        nullptr,
        {}};
    instance->registration = g_dbus_connection_register_object(
        instance->bus, path.c_str(), instance->node->interfaces[0], &vtable, nullptr, nullptr, &error);
    if (!instance->registration) {
        std::fprintf(stderr, "ui: cannot serve %s: %s\n", path.c_str(), error->message);
        g_error_free(error);
        return true;
    }

    GVariant* reply = g_dbus_connection_call_sync(
        instance->bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
        g_variant_new("(su)", name.c_str(), doNotQueue), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, reopenTimeoutMs,
        nullptr, &error);
    if (!reply) {
        std::fprintf(stderr, "ui: cannot own %s: %s\n", name.c_str(), error->message);
        g_error_free(error);
        return true;
    }
    guint32 answer = 0;
    g_variant_get(reply, "(u)", &answer);
    g_variant_unref(reply);
    if (answer == primaryOwner || answer == alreadyOwner) {
        // From here the member keeps the object exported, ready for later launches.
        singleInstance_ = std::move(instance);
        return true;
    }

    // Another instance runs: it decides what a second launch shows.
    reply = g_dbus_connection_call_sync(instance->bus, name.c_str(), path.c_str(), interface.c_str(), "Reopen", nullptr,
                                        nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, reopenTimeoutMs, nullptr, &error);
    if (reply) {
        g_variant_unref(reply);
    } else {
        std::fprintf(stderr, "ui: %s did not take Reopen(): %s\n", name.c_str(), error->message);
        g_error_free(error);
    }
    // Also reached when Reopen() failed: the name is taken all the same.
    return false;
}

}  // namespace velora::ui
