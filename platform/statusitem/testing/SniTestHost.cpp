/*
 * Plays the tray's side of the StatusNotifierItem protocol for tests: it exports a watcher on a
 * bus connection of its own, records the items that register and the signals they send, and calls
 * items as a panel would. Registrations, signals and replies arrive only while the main context is
 * iterated, so a call to an item is sent asynchronously and callAndWait turns the loop through
 * runUntil until the reply is in. Methods that return a GVariant hand the caller a reference to
 * release, or null when the call failed.
 */
#include "platform/statusitem/testing/SniTestHost.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <thread>

namespace velora::statusitem::testing {

namespace {

// A reply to a call of the host comes within milliseconds; the bound is for a machine busy with other
// test programs under the sanitizers, where a reply has taken over five seconds.
constexpr int callTimeoutMs = 25000;

constexpr const char* watcherXml = R"xml(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>)xml";

}  // namespace

// The object is exported and the signals are subscribed before own() asks for the name, so an item
// that reacts to the name's appearance finds the watcher ready to answer. Without a session bus
// the constructor stops early with a null `bus_`; the methods that talk to the bus need one.
SniTestHost::SniTestHost(Listing listing) : listing_(listing) {
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    // A connection of its own, not the shared one of g_bus_get_sync: the host gets a separate
    // unique name, and the destructor can close it without cutting off other users of the bus in
    // this process.
    bus_ = g_dbus_connection_new_for_address_sync(address,
                                                  GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                                       G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                                                  nullptr, nullptr, nullptr);
    g_free(address);
    if (!bus_) return;
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(watcherXml, nullptr);
    static const GDBusInterfaceVTable vtable = {
        [](GDBusConnection* connection, const gchar* sender, const gchar*, const gchar*, const gchar* method,
           GVariant* parameters, GDBusMethodInvocation* invocation, gpointer self) {
            auto* host = static_cast<SniTestHost*>(self);
            if (std::string(method) == "RegisterStatusNotifierItem") {
                const gchar* service = nullptr;
                g_variant_get(parameters, "(&s)", &service);
                // A bare path means the caller's own name; a bus name stands for itself at the
                // item's usual path.
                const bool path = service[0] == '/';
                // With paths listed, a caller ":1.42" registering "/Custom/Item" is kept as the
                // name ":1.42" and the entry ":1.42/Custom/Item"; one registering
                // "org.example.Item" gets the entry "org.example.Item/StatusNotifierItem". With
                // Listing::busName the entry is the name alone.
                std::string name = path ? sender : service;
                std::string entry =
                    host->listing_ == Listing::busName ? name : name + (path ? service : "/StatusNotifierItem");
                // Registering again adds no second entry, yet it counts in `registrations_` and is
                // announced again.
                if (std::ranges::find(host->items_, name) == host->items_.end()) host->items_.push_back(name);
                if (std::ranges::find(host->listed_, entry) == host->listed_.end()) host->listed_.push_back(entry);
                ++host->registrations_;
                g_dbus_method_invocation_return_value(invocation, nullptr);
                g_dbus_connection_emit_signal(connection, nullptr, "/StatusNotifierWatcher",
                                              "org.kde.StatusNotifierWatcher", "StatusNotifierItemRegistered",
                                              g_variant_new("(s)", name.c_str()), nullptr);
                return;
            }
            // RegisterStatusNotifierHost ends up here and simply succeeds; GDBus itself rejects
            // methods that the XML does not declare.
            g_dbus_method_invocation_return_value(invocation, nullptr);
        },
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property, GError**,
           gpointer self) -> GVariant* {
            auto* host = static_cast<SniTestHost*>(self);
            std::string name(property);
            if (name == "RegisteredStatusNotifierItems") {
                GVariantBuilder builder;
                g_variant_builder_init(&builder, G_VARIANT_TYPE("as"));
                // Clients see `listed_`, in the form the listing mode chose; `items_` holds the
                // bare bus names.
                for (const auto& item : host->listed_) g_variant_builder_add(&builder, "s", item.c_str());
                return g_variant_builder_end(&builder);
            }
            if (name == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
            if (name == "ProtocolVersion") return g_variant_new_int32(0);
            return nullptr;
        },
        nullptr,
        {}};
    registration_ = g_dbus_connection_register_object(bus_, "/StatusNotifierWatcher", info->interfaces[0], &vtable,
                                                      this, nullptr, nullptr);
    // The registration keeps its own reference to the interface description.
    g_dbus_node_info_unref(info);
    // No sender is given, so signals of any item at the usual path are recorded, by name only and
    // in order of arrival.
    itemSignals_ = g_dbus_connection_signal_subscribe(
        bus_, nullptr, "org.kde.StatusNotifierItem", nullptr, "/StatusNotifierItem", nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* signal, GVariant*, gpointer self) {
            static_cast<SniTestHost*>(self)->signals_.emplace_back(signal);
        },
        this, nullptr);
    own();
}

// Both callbacks are given `this`, so they are detached before the connection closes. The bus
// drops the watcher's name along with the connection.
SniTestHost::~SniTestHost() {
    if (!bus_) return;
    g_dbus_connection_signal_unsubscribe(bus_, itemSignals_);
    g_dbus_connection_unregister_object(bus_, registration_);
    g_dbus_connection_close_sync(bus_, nullptr, nullptr);
    g_object_unref(bus_);
}

namespace {
// Only RequestName takes flags; with 0 the caller queues behind a present owner of the name.
void busCall(GDBusConnection* bus, const char* method, const char* name) {
    // The bus daemon answers these itself: a blocking call cannot wait on our own loop.
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", method,
        std::string(method) == "RequestName" ? g_variant_new("(su)", name, 0u) : g_variant_new("(s)", name), nullptr,
        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    if (reply) g_variant_unref(reply);
}
}  // namespace

void SniTestHost::own() {
    busCall(bus_, "RequestName", "org.kde.StatusNotifierWatcher");
    owned_ = true;
}

// To items this looks like a watcher that went away and came back. The lists are emptied before
// the name returns, so only items that register anew are listed; `registrations_` and `signals_`
// carry on across the restart.
void SniTestHost::restart() {
    busCall(bus_, "ReleaseName", "org.kde.StatusNotifierWatcher");
    items_.clear();
    listed_.clear();
    own();
}

// Entries in `listed_` may have a path after the name, hence the match by prefix there and by the
// whole name in `items_`.
void SniTestHost::forget(const std::string& service) {
    std::erase(items_, service);
    std::erase_if(listed_, [&](const std::string& entry) { return entry.starts_with(service); });
    g_dbus_connection_emit_signal(bus_, nullptr, "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher",
                                  "StatusNotifierItemUnregistered", g_variant_new("(s)", service.c_str()), nullptr);
}

// The condition is tested before the deadline, so one that already holds succeeds even with a
// timeout of zero.
bool SniTestHost::runUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        // The iteration does not block, as a blocking one could sleep past the deadline when no
        // event comes; the short sleep keeps an idle wait from spinning.
        if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

GVariant* SniTestHost::callAndWait(const std::string& service, const char* path, const char* interface,
                                   const char* method, GVariant* parameters) {
    struct Reply {
        bool done = false;
        GVariant* value = nullptr;
    };
    // Shared by this frame and the callback: if the wait gives up first, a late reply still writes
    // to live memory.
    auto reply = std::make_shared<Reply>();
    g_dbus_connection_call(
        bus_, service.c_str(), path, interface, method, parameters, nullptr, G_DBUS_CALL_FLAGS_NONE, callTimeoutMs,
        nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            // Takes back the heap-held pointer that was released into the call, so it is freed
            // when the callback ends.
            std::unique_ptr<std::shared_ptr<Reply>> reply(static_cast<std::shared_ptr<Reply>*>(data));
            (*reply)->value = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
            (*reply)->done = true;
        },
        std::make_unique<std::shared_ptr<Reply>>(reply).release());
    // Waits 26 seconds against the call's own 25, so a silent item normally ends in the call's
    // timeout error, with the callback run, before this wait gives up.
    runUntil([&] { return reply->done; }, std::chrono::milliseconds(callTimeoutMs + 1000));
    return reply->value;
}

// Get answers with "(v)": the tuple and then the variant are unwrapped, so the caller gets the
// bare value.
GVariant* SniTestHost::property(const std::string& service, const std::string& name) {
    GVariant* reply = callAndWait(service, "/StatusNotifierItem", "org.freedesktop.DBus.Properties", "Get",
                                  g_variant_new("(ss)", "org.kde.StatusNotifierItem", name.c_str()));
    if (!reply) return nullptr;
    GVariant* boxed = g_variant_get_child_value(reply, 0);
    GVariant* value = g_variant_get_variant(boxed);
    g_variant_unref(boxed);
    g_variant_unref(reply);
    return value;
}

// The dictionary's values stay boxed in variants, unlike what property() returns.
GVariant* SniTestHost::allProperties(const std::string& service) {
    GVariant* reply = callAndWait(service, "/StatusNotifierItem", "org.freedesktop.DBus.Properties", "GetAll",
                                  g_variant_new("(s)", "org.kde.StatusNotifierItem"));
    if (!reply) return nullptr;
    GVariant* all = g_variant_get_child_value(reply, 0);
    g_variant_unref(reply);
    return all;
}

// Fits the item methods that take a screen position, such as Activate and ContextMenu. True means
// the item answered without an error, not that the click had an effect.
bool SniTestHost::click(const std::string& service, const std::string& method, int x, int y) {
    GVariant* reply = callAndWait(service, "/StatusNotifierItem", "org.kde.StatusNotifierItem", method.c_str(),
                                  g_variant_new("(ii)", x, y));
    if (!reply) return false;
    g_variant_unref(reply);
    return true;
}

// Asks for the root (0), all levels below it (-1) and, with an empty list of names, every
// property. The result is the whole reply, revision included.
GVariant* SniTestHost::layout(const std::string& service) {
    const gchar* none[] = {nullptr};
    return callAndWait(service, "/MenuBar", "com.canonical.dbusmenu", "GetLayout",
                       g_variant_new("(ii^as)", 0, -1, none));
}

// The item's answer, whether its layout needs an update, is dropped; waiting for it means a layout
// asked for next comes after the item has dealt with this call.
void SniTestHost::aboutToShow(const std::string& service, int id) {
    GVariant* reply =
        callAndWait(service, "/MenuBar", "com.canonical.dbusmenu", "AboutToShow", g_variant_new("(i)", id));
    if (reply) g_variant_unref(reply);
}

void SniTestHost::event(const std::string& service, int id, const std::string& name) {
    GVariant* reply = callAndWait(service, "/MenuBar", "com.canonical.dbusmenu", "Event",
                                  g_variant_new("(isvu)", id, name.c_str(), g_variant_new_int32(0), 0u));
    if (reply) g_variant_unref(reply);
}

// Sends the events in one message, in the order given, as a host does that batches them; event()
// sends a message for each.
void SniTestHost::eventGroup(const std::string& service, const std::vector<std::pair<int, std::string>>& events) {
    GVariantBuilder group;
    g_variant_builder_init(&group, G_VARIANT_TYPE("a(isvu)"));
    for (const auto& [id, name] : events) {
        g_variant_builder_add(&group, "(isvu)", id, name.c_str(), g_variant_new_int32(0), 0u);
    }
    // Building the parameters uses up the builder, so it needs no clearing.
    GVariant* reply =
        callAndWait(service, "/MenuBar", "com.canonical.dbusmenu", "EventGroup", g_variant_new("(a(isvu))", &group));
    if (reply) g_variant_unref(reply);
}

}  // namespace velora::statusitem::testing
